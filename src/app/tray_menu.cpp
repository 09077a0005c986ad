#include "app/detail/tray_menu.hpp"

#include "app/detail/application.hpp"
#include "app/detail/window_requests.hpp"
#include "base/ignore_result.hpp"

namespace orvi::app {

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
    spec.menu = {shell::TrayMenuItem::action("open", "Open"), shell::TrayMenuItem::action("settings", "Settings"),
                 shell::TrayMenuItem::action("quit", "Quit")};
    const Application* handle = &app;
    Status created = fail(std::string("tray icon was not created"));
    ORVI_CHECK(app.shell().run_on_main_thread(
        [&] {
            created = app.desktop().tray.create(spec, [handle](const std::string& id) { on_tray_menu_item(*handle, id); });
        },
        std::chrono::seconds(5)));
    return created;
}

}  // namespace orvi::app
