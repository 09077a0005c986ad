/*
 * Decides which shell commands a window's pages may call and which addresses are in scope for
 * their HTTP requests. Command lists become permission manifests, capabilities hand those
 * permissions to window labels, and both are resolved into one table on first use. Command checks
 * then only read that table. A new command needs a place in a list and, unless it joins a default
 * set the window already has, an entry in a capability. The URL check stands apart: it repeats in
 * code the scope that the capabilities attach to http:default, so the two have to change together.
 */
#include "shell/detail/acl.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "base/unicode.hpp"
#include "http/url.hpp"

namespace orvi::shell {
namespace {

using Commands = std::vector<std::string>;

// "set_size" -> "set-size"
std::string kebab(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// A manifest with an allow and a deny permission per command, and its default set.
PermissionManifest manifest(std::string name, const Commands& commands, const Commands& default_commands) {
    // Each default command has to be in commands as well, since the default set only names allow
    // permissions and the loop over commands creates them. For app_show that loop makes
    // allow-app-show and deny-app-show.
    PermissionManifest m;
    m.name = std::move(name);
    // Drops the five characters of "core:", so core:window serves the component window, while
    // store keeps its name.
    m.component = m.name.starts_with("core:") ? m.name.substr(5) : m.name;
    for (const std::string& command : commands) {
        m.permissions.push_back(Permission{"allow-" + kebab(command), {command}, {}, std::nullopt});
        m.permissions.push_back(Permission{"deny-" + kebab(command), {}, {command}, std::nullopt});
    }
    for (const std::string& command : default_commands) m.default_set.push_back("allow-" + kebab(command));
    return m;
}

Commands joined(Commands a, const Commands& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// These lists are globals initialised at run time, and the tables copy them on first call. A call
// from another file's static initialiser could come before they are built.
const Commands kAppDefault{"version", "name", "shell_version", "identifier", "bundle_type",
                           "supports_multiple_windows", "register_listener", "remove_listener"};
const Commands kEvent{"listen", "unlisten", "emit", "emit_to"};
const Commands kImage{"new", "from_bytes", "from_path", "rgba", "size"};
const Commands kMenu{"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                     "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                     "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
                     "is_checked", "set_checked", "set_icon"};
const Commands kPath{"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"};
const Commands kTray{"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                     "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                     "set_show_menu_on_left_click"};
const Commands kWebviewDefault{"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};
// Each capability below includes core:default, so a name added here opens to all the windows they
// cover. A name in kWindowOther stays closed until a capability lists its allow permission.
const Commands kWindowDefault{
    "get_all_windows", "scale_factor",    "inner_position",   "outer_position",   "inner_size",
    "outer_size",      "is_fullscreen",   "is_minimized",     "is_maximized",     "is_focused",
    "is_decorated",    "is_resizable",    "is_maximizable",   "is_minimizable",   "is_closable",
    "is_visible",      "is_enabled",      "title",            "current_monitor",  "primary_monitor",
    "monitor_from_point", "available_monitors", "cursor_position", "theme",     "is_always_on_top",
    "activity_name",   "scene_identifier", "internal_toggle_maximize"};
const Commands kWindowOther{"create",          "center",          "request_user_attention", "set_resizable",
                            "set_maximizable", "set_minimizable", "set_closable",           "set_title",
                            "maximize",        "unmaximize",      "toggle_maximize",        "minimize",
                            "unminimize",      "show",            "hide",                   "close",
                            "destroy",         "set_decorations", "set_shadow",             "set_always_on_top",
                            "set_always_on_bottom", "set_size",   "set_min_size",           "set_max_size",
                            "set_position",    "set_fullscreen",  "set_focus",              "set_skip_taskbar",
                            "set_cursor_grab", "set_cursor_visible", "set_cursor_icon",     "set_cursor_position",
                            "set_ignore_cursor_events", "start_dragging", "start_resize_dragging", "set_icon",
                            "set_progress_bar", "set_title_bar_style", "set_theme",          "set_enabled"};
const Commands kWebviewOther{"create_webview", "create_webview_window", "webview_close", "set_webview_size",
                             "set_webview_position", "set_webview_focus", "set_webview_zoom", "reparent", "print"};
const Commands kAppOther{"app_show", "app_hide", "default_window_icon", "set_app_theme"};
// Serves as its own default set, so store:default also covers writes such as set, clear and reset.
const Commands kStore{"load", "get_store", "set", "get", "has", "delete", "clear", "reset",
                      "keys", "values", "entries", "length", "reload", "save"};
const Commands kHttp{"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"};
const Commands kUpdater{"check", "download", "install", "download_and_install"};

// The permission manifests of the shell's components and plugins.
std::vector<PermissionManifest> make_manifests() {
    std::vector<PermissionManifest> out;
    // Holds no commands of its own: core:default stands for the default sets of these nine
    // manifests, each of which has to be added below under the same name. Its entries are full
    // names, unlike the bare allow- names that manifest() writes.
    PermissionManifest core;
    core.name = "core";
    core.default_set = {"core:path:default",    "core:event:default", "core:window:default",
                        "core:webview:default", "core:app:default",   "core:image:default",
                        "core:resources:default", "core:menu:default", "core:tray:default"};
    out.push_back(std::move(core));
    // Both lists get permissions, but only the first is granted by default. No capability below
    // lists an allow permission from kAppOther, so set_app_theme, for example, is not granted.
    out.push_back(manifest("core:app", joined(kAppDefault, kAppOther), kAppDefault));
    out.push_back(manifest("core:event", kEvent, kEvent));
    out.push_back(manifest("core:image", kImage, kImage));
    out.push_back(manifest("core:menu", kMenu, kMenu));
    out.push_back(manifest("core:path", kPath, kPath));
    out.push_back(manifest("core:resources", {"close"}, {"close"}));
    out.push_back(manifest("core:tray", kTray, kTray));
    out.push_back(manifest("core:webview", joined(kWebviewDefault, kWebviewOther), kWebviewDefault));
    out.push_back(manifest("core:window", joined(kWindowDefault, kWindowOther), kWindowDefault));
    // Only get_current comes with the default set; register, unregister and is_registered would
    // each need their own allow entry.
    out.push_back(manifest("deep-link", {"get_current", "register", "unregister", "is_registered"}, {"get_current"}));
    // The empty default set grants nothing, and no capability below names one of these
    // permissions, so the table gives pages no access to them.
    out.push_back(manifest("global-shortcut", {"register", "register_all", "unregister", "unregister_all", "is_registered"}, {}));
    out.push_back(manifest("http", kHttp, kHttp));
    out.push_back(manifest("process", {"exit", "restart"}, {"exit", "restart"}));
    out.push_back(manifest("store", kStore, kStore));
    out.push_back(manifest("updater", kUpdater, kUpdater));
    return out;
}

// Any https address with or without a port; plain http to the loopback host only.
PermissionScope http_url_scope() {
    return PermissionScope{{Json{{"url", "https://**"}}, Json{{"url", "https://**:*"}},
                            Json{{"url", "http://localhost:*"}}, Json{{"url", "http://127.0.0.1:*"}}},
                           {}};
}

std::vector<PermissionEntry> entries(std::initializer_list<const char*> identifiers) {
    std::vector<PermissionEntry> out;
    // No scope is attached here; a permission that carries one, such as http:default, is pushed
    // separately.
    for (const char* id : identifiers) out.push_back(PermissionEntry{id, std::nullopt});
    return out;
}

// The program's capabilities, in the order in which they are resolved (it numbers the scopes).
std::vector<Capability> make_capabilities() {
    std::vector<Capability> out;
    // The label main appears again further down, where the controller capability adds the store
    // and http, so its grants come from two entries.
    out.push_back(Capability{{"main"}, {}, PageOrigin::Local, entries({"core:default"})});
    // Close, hide, minimize, show, the dragging entries and the set- entries come from
    // kWindowOther and hold only because they are listed. The monitor, cursor and outer- entries
    // are already part of core:default.
    Capability chat{{"chat-*"}, {}, PageOrigin::Local,
                    entries({"core:default", "core:window:allow-available-monitors",
                             "core:window:allow-current-monitor", "core:window:allow-cursor-position",
                             "core:window:allow-monitor-from-point", "core:window:allow-outer-position",
                             "core:window:allow-outer-size", "core:window:allow-close", "core:window:allow-hide",
                             "core:window:allow-minimize", "core:window:allow-set-always-on-top",
                             "core:window:allow-set-focus", "core:window:allow-set-position",
                             "core:window:allow-set-size", "core:window:allow-show",
                             "core:window:allow-start-dragging", "core:window:allow-start-resize-dragging",
                             "store:default"})};
    chat.permissions.push_back(PermissionEntry{"http:default", http_url_scope()});
    // Naming allow-restart rather than process:default leaves exit ungranted.
    for (auto& e : entries({"deep-link:default", "process:allow-restart", "updater:default"}))
        chat.permissions.push_back(std::move(e));
    out.push_back(std::move(chat));
    Capability controller{{"main"}, {}, PageOrigin::Local, entries({"core:default", "store:default"})};
    controller.permissions.push_back(PermissionEntry{"http:default", http_url_scope()});
    out.push_back(std::move(controller));
    // The pill gets no http permission. Beyond the core defaults it may only use the store and
    // hide, show, move or drag its window.
    out.push_back(Capability{{"pill"}, {}, PageOrigin::Local,
                             entries({"core:default", "store:default", "core:window:allow-hide",
                                      "core:window:allow-show", "core:window:allow-set-position",
                                      "core:window:allow-start-dragging", "core:window:allow-outer-position"})});
    return out;
}

}  // namespace

const std::vector<PermissionManifest>& program_permission_manifests() {
    // Built on the first call; the language guards local statics, so concurrent first callers wait
    // for one build. The reference stays valid until program exit.
    static const std::vector<PermissionManifest> manifests = make_manifests();
    return manifests;
}

const std::vector<Capability>& program_capabilities() {
    static const std::vector<Capability> capabilities = make_capabilities();
    return capabilities;
}

const ResolvedPermissions& program_permissions() {
    // Resolved once; the built-in data resolves (its tests say so), and a table that did not
    // would grant nothing rather than something unintended.
    static const ResolvedPermissions table = [] {
        // Calling both accessors here builds their tables first, whatever ran before. A failed
        // resolve is kept too: the empty table then stays for the whole run.
        auto resolved = resolve_permissions(program_permission_manifests(), program_capabilities());
        return resolved ? std::move(resolved).value() : ResolvedPermissions{};
    }();
    return table;
}

bool shell_command_allowed(std::string_view key, std::string_view label) {
    // The program's pages are its own (local) and each window has one web view of its label.
    return check_access(program_permissions(), key, PageCaller{label, label, PageOrigin::Local}).has_value();
}

std::string acl_refusal_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

// A key is listed once it has at least one grant, whichever window that is for; whether a given
// window may use it is for shell_command_allowed to say.
std::vector<std::string> granted_shell_commands() {
    std::vector<std::string> keys;
    for (const auto& [key, grants] : program_permissions().allowed) {
        if (!grants.empty()) keys.push_back(key);
    }
    return keys;
}

bool http_url_in_scope(std::string_view url) {
    // Scheme and host as libcurl parses them, so user information never passes for the host.
    auto parsed = http::parse_absolute_url(url);
    if (!parsed) return false;
    // Lower-cased so that HTTPS matches like https. A missing scheme becomes an empty string and
    // is refused below.
    const std::string scheme = unicode::ascii_lower(http::url_part(parsed, CURLUPART_SCHEME).value_or(""));
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    const std::string host = unicode::ascii_lower(http::url_part(parsed, CURLUPART_HOST).value_or(""));
    // The whole host has to match, so localhost.example is refused, and so is the IPv6 loopback.
    // The port is not looked at, so any port passes.
    return host == "localhost" || host == "127.0.0.1";
}

std::string http_scope_refusal_text(std::string_view url) {
    return "url not allowed on the configured scope: " + std::string(url);
}

}  // namespace orvi::shell
