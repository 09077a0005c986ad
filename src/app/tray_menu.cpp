#include "app/tray_menu.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "app/window_requests.hpp"
#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "settings_state/settings_state.hpp"

namespace orvi::app {

namespace {

// The pages' rule: the tag's base before "-" or "_", trimmed and lower-cased, "de" is German.
bool german_interface(const Json& settings) {
    const Json* language = json::pointer(settings, "/general/language");
    if (language == nullptr || !language->is_string()) return false;
    std::string tag = unicode::ascii_lower(unicode::trim_white_space(language->get_ref<const std::string&>()));
    return tag.substr(0, tag.find_first_of("-_")) == "de";
}

Json current_settings(const Application& app) {
    auto settings = settings_state::load_settings_snapshot(app.shell());
    return settings ? std::move(settings).value() : Json::object();
}

}  // namespace

std::vector<shell::TrayMenuItem> tray_menu_items(const Json& settings) {
    const bool german = german_interface(settings);
    return {shell::TrayMenuItem::action("open", german ? "Öffnen" : "Open"),
            shell::TrayMenuItem::action("settings", german ? "Einstellungen" : "Settings"),
            shell::TrayMenuItem::action("quit", german ? "Beenden" : "Quit")};
}

void on_tray_menu_item(const Application& app, std::string_view item_id) {
    if (item_id == "open") {
        show_app_window(app);
    } else if (item_id == "settings") {
        ignore_result(request_settings_window(app), "the window queue refuses only once the program is ending");
    } else if (item_id == "quit") {
        ignore_result(queue_app_exit(app), "the window queue refuses only once the program is ending");
    }
}

Status build_tray_menu(const Application& app) {
    shell::TrayIconSpec spec;
    spec.id = "main";
    spec.tooltip = "Orvi Daruza";
    spec.menu = tray_menu_items(current_settings(app));
    const Application* handle = &app;
    Status created = fail(std::string("tray icon was not created"));
    ORVI_CHECK(app.shell().run_on_main_thread(
        [&] {
            created = app.desktop().tray.create(spec, [handle](const std::string& id) { on_tray_menu_item(*handle, id); });
        },
        std::chrono::seconds(5)));
    ORVI_CHECK(created);
    if (auto settings = app.try_state<settings_state::SettingsState>(Presence::Optional)) {
        settings->set_saved_listener([handle](const Json& saved) {
            auto items = std::make_shared<std::vector<shell::TrayMenuItem>>(tray_menu_items(saved));
            handle->shell().post_to_main_thread([handle, items] {
                shell::Tray& tray = handle->desktop().tray;
                if (!tray.exists()) return;
                for (auto& item : *items) {
                    ignore_result(tray.set_item_text(item.id, item.text), "the items are the tray's own");
                }
            });
        });
    }
    return {};
}

}  // namespace orvi::app
