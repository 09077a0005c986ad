// The tray icon with its three items: "Open", "Settings", "Quit".
#pragma once

#include <string_view>

#include "base/result.hpp"

namespace orvi::app {

class Application;

// Creates the icon (default window icon, tooltip "Orvi Daruza") with its menu; error: the
// tray's text.
Status build_tray_menu(const Application& app);
// What choosing an item does; unknown ids are ignored.
void on_tray_menu_item(const Application& app, std::string_view item_id);

}  // namespace orvi::app
