// The tray icon with its three items: "Open", "Settings", "Quit", in the interface language
// ("Öffnen", "Einstellungen", "Beenden" in German). The labels follow every saved change of
// the settings' interface language while the program runs.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/tray.hpp"

namespace orvi::app {

class Application;

// The three items for the interface language of `settings` (`general.language`; German for a
// German tag, English otherwise, as the pages decide).
std::vector<shell::TrayMenuItem> tray_menu_items(const Json& settings);

// Creates the icon (default window icon, tooltip "Orvi Daruza") with its menu in the language
// of the current settings, and has its labels follow later saves; error: the tray's text.
Status build_tray_menu(const Application& app);
// What choosing an item does; unknown ids are ignored.
void on_tray_menu_item(const Application& app, std::string_view item_id);

}  // namespace orvi::app
