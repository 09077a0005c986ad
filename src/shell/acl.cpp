#include "shell/acl.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/unicode.hpp"
#include "http/url.hpp"
#include "shell/window_kind.hpp"

namespace orvi::shell {
namespace {

struct Row {
    const char* component;
    std::vector<const char*> commands;
    bool main;
    bool chat;
    bool pill;
};

// The resolved grants of the four capabilities, by component.
const std::vector<Row>& rows() {
    static const std::vector<Row> table{
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "shell_version"},
         true, true, true},
        {"event", {"emit", "emit_to", "listen", "unlisten"}, true, true, true},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, true, true, true},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
          "text"},
         true, true, true},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}, true,
         true, true},
        {"resources", {"close"}, true, true, true},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         true, true, true},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, true, true,
         true},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
         true, true, true},
        {"window", {"hide", "set_position", "show", "start_dragging"}, false, true, true},
        {"window", {"close", "minimize", "set_always_on_top", "set_focus", "set_size", "start_resize_dragging"}, false,
         true, false},
        {"store",
         {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
          "set", "values"},
         true, true, true},
        {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}, true, true, false},
        {"deep-link", {"get_current"}, false, true, false},
        {"process", {"restart"}, false, true, false},
        {"updater", {"check", "download", "download_and_install", "install"}, false, true, false},
    };
    return table;
}

}  // namespace

bool shell_command_allowed(std::string_view key, std::string_view label) {
    if (!key.starts_with("plugin:")) return false;
    key.remove_prefix(7);
    const auto bar = key.find('|');
    if (bar == std::string_view::npos) return false;
    const std::string_view component = key.substr(0, bar);
    const std::string_view command = key.substr(bar + 1);
    const WindowKind kind = window_kind(label);
    const bool main = kind == WindowKind::Controller;
    const bool chat = kind == WindowKind::Application;
    const bool pill = kind == WindowKind::Status;
    for (const auto& row : rows()) {
        if (component != row.component) continue;
        if (!((main && row.main) || (chat && row.chat) || (pill && row.pill))) continue;
        for (const char* c : row.commands) {
            if (command == c) return true;
        }
    }
    return false;
}

std::string acl_refusal_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

std::vector<std::string> granted_shell_commands() {
    std::vector<std::string> keys;
    for (const auto& row : rows()) {
        for (const char* c : row.commands) keys.push_back("plugin:" + std::string(row.component) + "|" + c);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

bool http_url_in_scope(std::string_view url) {
    // Scheme and host as libcurl parses them, so user information never passes for the host.
    auto parsed = http::parse_absolute_url(url);
    if (!parsed) return false;
    const std::string scheme = unicode::ascii_lower(http::url_part(parsed, CURLUPART_SCHEME).value_or(""));
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    const std::string host = unicode::ascii_lower(http::url_part(parsed, CURLUPART_HOST).value_or(""));
    return host == "localhost" || host == "127.0.0.1";
}

std::string http_scope_refusal_text(std::string_view url) {
    return "url not allowed on the configured scope: " + std::string(url);
}

}  // namespace orvi::shell
