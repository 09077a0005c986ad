// The shell commands each window may call: the effective grants per window label, pinned in
// full, and the HTTP plugin's scope.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "shell/detail/acl.hpp"
#include "shell/detail/permissions.hpp"

namespace orvi::test {
namespace {

// Checks which shell commands each window label may call, first in the program's own permission
// table and then in the resolver and the label patterns by themselves. groups() holds the expected
// grants as full command keys, and the first test walks it against shell_command_allowed for every
// sample label. The next two look at the resolved records: their order, windows, origins and scope
// ids, and the scope check_access returns for a call. The remaining tests give small hand-made
// manifests and capabilities to resolve_permissions, and try LabelPattern alone, so they do not
// depend on the program's table.
std::vector<std::string> keys(const std::string& component, const std::vector<std::string>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back("plugin:" + component + "|" + c);
    return out;
}

// One row of the expected table: command keys and the windows that share them. A component whose
// commands differ by window takes several rows, as `window` does with three. A key must stand in
// one row only, because that row alone decides what is expected for it.
struct Group {
    std::vector<std::string> keys;
    bool main, chat, pill;
};

// Every command some window is granted, with the windows that have it.
const std::vector<Group>& groups() {
    // The rows add up to the totals the grants test checks. The ten rows open to all three windows
    // hold 106 keys; `main` adds the 5 HTTP commands (111), the pill adds 4 window commands (110),
    // and the application windows have every row (127). Adding, removing or moving a command here
    // changes those totals too.
    static const std::vector<Group> table{
        {keys("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                      "supports_multiple_windows", "version", "shell_version"}),
         true, true, true},
        {keys("event", {"emit", "emit_to", "listen", "unlisten"}), true, true, true},
        {keys("image", {"from_bytes", "from_path", "new", "rgba", "size"}), true, true, true},
        {keys("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                       "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                       "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                       "set_checked", "set_enabled", "set_icon", "set_text", "text"}),
         true, true, true},
        {keys("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                       "resolve_directory"}),
         true, true, true},
        {keys("resources", {"close"}), true, true, true},
        {keys("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                       "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                       "set_title", "set_tooltip", "set_visible"}),
         true, true, true},
        {keys("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}), true,
         true, true},
        {keys("window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                         "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                         "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                         "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                         "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                         "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}),
         true, true, true},
        {keys("window", {"hide", "set_position", "show", "start_dragging"}), false, true, true},
        {keys("window", {"close", "minimize", "set_always_on_top", "set_focus", "set_size", "start_resize_dragging"}),
         false, true, false},
        {keys("store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
                        "reset", "save", "set", "values"}),
         true, true, true},
        {keys("http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}), true, true,
         false},
        {keys("deep-link", {"get_current"}), false, true, false},
        {keys("process", {"restart"}), false, true, false},
        {keys("updater", {"check", "download", "download_and_install", "install"}), false, true, false},
    };
    return table;
}

// Keys no window is granted: commands of the same components, another plugin's, and keys not
// of the "plugin:{component}|{command}" form.
const std::vector<std::string> kNeverGranted{
    "plugin:window|maximize",         "plugin:window|set_title",        "plugin:window|set_fullscreen",
    "plugin:window|create",           "plugin:process|exit",            "plugin:global-shortcut|register",
    "plugin:global-shortcut|unregister", "plugin:global-shortcut|is_registered", "plugin:updater|uninstall",
    "plugin:app|app_show",            "plugin:fs|read_file",            "plugin:shell|execute",
    "plugin:Window|hide",             "plugin:window|Hide",             "window|hide",
    "plugin:window",                  "plugin:|hide",                   "plugin:window|",
    "plugin:window|hide ",            "",
};

// The effective grants, for every label: the application windows' pattern takes any label that
// begins "chat-" (the bare "chat-" too); other labels get nothing, case and spacing counting.
TEST(WindowPermissions, EveryWindowHasExactlyItsGrants) {
    // At most one flag is set per label; a label with none must be refused every key.
    struct Case {
        const char* label;
        bool main, chat, pill;
    };
    const std::vector<Case> cases{
        {"main", true, false, false},    {"chat-1", false, true, false},  {"chat-42", false, true, false},
        {"chat-", false, true, false},   {"chat-main", false, true, false}, {"pill", false, false, true},
        {"chat", false, false, false},   {"overlay-1", false, false, false}, {"Main", false, false, false},
        {"main ", false, false, false},  {"pill-1", false, false, false}, {"xchat-1", false, false, false},
        {"", false, false, false},
    };
    // The set sorts the keys and drops repeats. The rows hold 127 entries, so a set of 127 also
    // proves that no key is listed twice.
    std::set<std::string> all;
    for (const auto& g : groups()) all.insert(g.keys.begin(), g.keys.end());
    ASSERT_EQ(all.size(), 127u);
    // Order counts in this comparison: granted_shell_commands() must give its keys sorted and
    // without repeats, as the set does.
    EXPECT_EQ(shell::granted_shell_commands(), std::vector<std::string>(all.begin(), all.end()));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("window \"") + c.label + "\"");
        std::size_t granted = 0;
        for (const auto& g : groups()) {
            // A row applies to a label only where both have the same flag. For "pill" the HTTP row
            // gives (false && true) || (false && true) || (true && false), so its five commands
            // must be refused.
            const bool expected = (c.main && g.main) || (c.chat && g.chat) || (c.pill && g.pill);
            for (const auto& key : g.keys) {
                EXPECT_EQ(shell::shell_command_allowed(key, c.label), expected) << key;
                granted += expected ? 1 : 0;
            }
        }
        // This counts the expected grants, not the answers received, so it pins the table itself
        // against an accidental edit; the answers are checked key by key in the loop above.
        EXPECT_EQ(granted, c.main ? 111u : c.chat ? 127u : c.pill ? 110u : 0u);
        for (const auto& key : kNeverGranted) EXPECT_FALSE(shell::shell_command_allowed(key, c.label)) << key;
    }
}

// Arrays compare element by element, so a scope must list these four entries in this very order to
// be equal.
const Json kUrlScope = Json::array({Json{{"url", "https://**"}}, Json{{"url", "https://**:*"}},
                                    Json{{"url", "http://localhost:*"}}, Json{{"url", "http://127.0.0.1:*"}}});

// Turns a scope's list into one JSON array, so that a test can compare it whole with an expected
// array.
Json as_json(const std::vector<Json>& values) { return Json(values); }

std::vector<std::string> patterns(const std::vector<shell::LabelPattern>& compiled) {
    std::vector<std::string> out;
    for (const auto& p : compiled) out.push_back(p.text());
    return out;
}

// The grant records of the program's table: one per capability and permission that allows a
// command, the HTTP commands' scopes numbered by capability and set order, nothing denied.
TEST(WindowPermissions, TheResolvedTableHoldsTheGrantRecordsAndScopes) {
    const auto& manifests = shell::program_permission_manifests();
    std::vector<std::string> names;
    std::size_t permissions = 0;
    for (const auto& m : manifests) {
        names.push_back(m.name);
        permissions += m.permissions.size();
        for (const auto& p : m.permissions) {
            // The prefix picks the list to inspect: an `allow-` permission must carry exactly one
            // allowed command and no denied one, a `deny-` permission the reverse.
            const bool allow = p.identifier.starts_with("allow-");
            EXPECT_TRUE(allow || p.identifier.starts_with("deny-")) << m.name << ":" << p.identifier;
            EXPECT_EQ((allow ? p.commands_allowed : p.commands_denied).size(), 1u) << p.identifier;
            EXPECT_TRUE((allow ? p.commands_denied : p.commands_allowed).empty()) << p.identifier;
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                               "core:resources", "core:tray", "core:webview", "core:window",
                                               "deep-link", "global-shortcut", "http", "process", "store", "updater"}));
    // Holds when each allow permission has its deny counterpart. It looks at the total only and
    // does not pair the two by name.
    EXPECT_EQ(permissions % 2, 0u);
    EXPECT_EQ(shell::program_capabilities().size(), 4u);

    // Resolves the program's manifests and capabilities afresh, to compare with the table the
    // program serves. Only the number of allowed keys is compared; the records themselves are
    // examined below.
    auto resolved = shell::resolve_permissions(manifests, shell::program_capabilities());
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    const auto& table = shell::program_permissions();
    EXPECT_EQ(table.allowed.size(), resolved->allowed.size());
    EXPECT_TRUE(table.denied.empty());

    // Scope ids follow this order, which is not alphabetical. For id 8, (8 - 1) % 5 is 2, so the
    // key is `plugin:http|fetch_send`; as 8 is above 5, the second of its grants, the one for
    // `main`, must carry the id.
    const std::vector<std::string> http_order{"fetch", "fetch_cancel", "fetch_send", "fetch_read_body",
                                              "fetch_cancel_body"};
    ASSERT_EQ(table.scopes.size(), 10u);
    for (std::uint64_t id = 1; id <= 10; ++id) {
        SCOPED_TRACE("scope " + std::to_string(id));
        ASSERT_TRUE(table.scopes.contains(id));
        EXPECT_EQ(as_json(table.scopes.at(id).allow), kUrlScope);
        EXPECT_TRUE(table.scopes.at(id).deny.empty());
        // Ids 1 to 5 are the application windows', 6 to 10 the controller's, in the set's order.
        const auto& grants = table.allowed.at("plugin:http|" + http_order[(id - 1) % 5]);
        // The next line indexes grant 0 or 1, so any other number of grants ends the test here.
        ASSERT_EQ(grants.size(), 2u);
        const auto& grant = grants[id <= 5 ? 0 : 1];
        EXPECT_EQ(grant.scope_id, id);
        EXPECT_EQ(patterns(grant.windows), std::vector<std::string>{id <= 5 ? "chat-*" : "main"});
    }

    struct Count {
        const char* key;
        std::vector<std::string> windows;  // the window pattern of each grant record, in order
    };
    // Records stand in capability order. `plugin:event|listen` shows all four capabilities with
    // one record each: main, chat-*, main, pill. `plugin:store|get` has no leading "main" because
    // only the second capability of `main` grants it, and that one comes after the application
    // windows'.
    for (const Count& c : std::vector<Count>{
             // `main` has core:default from two capabilities; the application windows and the pill
             // have this query from core:default and from an entry of their own.
             {"plugin:window|outer_position", {"main", "chat-*", "chat-*", "main", "pill", "pill"}},
             {"plugin:event|listen", {"main", "chat-*", "main", "pill"}},
             {"plugin:window|set_size", {"chat-*"}},
             {"plugin:store|get", {"chat-*", "main", "pill"}},
             {"plugin:updater|install", {"chat-*"}},
         }) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(table.allowed.contains(c.key));
        std::vector<std::string> windows;
        for (const auto& grant : table.allowed.at(c.key)) {
            EXPECT_EQ(grant.windows.size(), 1u);
            EXPECT_TRUE(grant.webviews.empty());
            EXPECT_EQ(grant.context, shell::PageOrigin::Local);
            // The size check above does not stop the test, so this guard keeps an empty list from
            // being indexed. The pattern left out then makes the comparison of `windows` fail as
            // well.
            if (!grant.windows.empty()) windows.push_back(grant.windows[0].text());
            // HTTP grants carry scope ids, so a row for one would be exempt; a grant of any other
            // command here must have none.
            if (!std::string(c.key).starts_with("plugin:http|")) {
                EXPECT_EQ(grant.scope_id, std::nullopt);
            }
        }
        EXPECT_EQ(windows, c.windows);
    }
    // The global shortcuts have permissions, but no capability names them.
    EXPECT_FALSE(table.allowed.contains("plugin:global-shortcut|register"));
}

// The scope a call runs with is the union of the scopes of the grants that matched it.
TEST(WindowPermissions, AccessCheckMergesTheScopesOfTheMatchingGrants) {
    const auto& table = shell::program_permissions();
    const auto main_fetch = shell::check_access(table, "plugin:http|fetch", {"main", "main", shell::PageOrigin::Local});
    ASSERT_TRUE(main_fetch);
    // `fetch` has two grants, but only the one for `main` matches this label, so the result is
    // that grant's four patterns and nothing from the application windows' scope.
    EXPECT_EQ(as_json(main_fetch->allow), kUrlScope);
    const auto chat_fetch = shell::check_access(table, "plugin:http|fetch_send", {"chat-7", "chat-7", shell::PageOrigin::Local});
    ASSERT_TRUE(chat_fetch);
    EXPECT_EQ(as_json(chat_fetch->allow), kUrlScope);
    EXPECT_FALSE(shell::check_access(table, "plugin:http|fetch", {"pill", "pill", shell::PageOrigin::Local}));
    const auto listen = shell::check_access(table, "plugin:event|listen", {"main", "main", shell::PageOrigin::Local});
    ASSERT_TRUE(listen);
    // Two grants match `main` here and neither has a scope, so the call is let through with an
    // empty allow list. An empty scope is therefore not a refusal; a refusal is a result that
    // tests false.
    EXPECT_TRUE(listen->allow.empty());
    // Only the program's own pages hold the capabilities.
    EXPECT_FALSE(shell::check_access(table, "plugin:event|listen", {"main", "main", shell::PageOrigin::Remote}));
    EXPECT_FALSE(shell::check_access(table, "plugin:nothing|listen", {"main", "main", shell::PageOrigin::Local}));
}

// A small manifest pair for the resolution's own cases.
std::vector<shell::PermissionManifest> tiny_manifests() {
    using shell::Permission;
    // The fields are filled by position: in the manifest its name, the component used in command
    // keys, the permissions and the default set; in a permission its identifier, the allowed
    // commands, the denied commands and the scope. Hide and show are left out of the default set,
    // so only an entry that names them grants them.
    shell::PermissionManifest window{"core:window", "window",
                                     {Permission{"allow-hide", {"hide"}, {}, std::nullopt},
                                      Permission{"deny-hide", {}, {"hide"}, std::nullopt},
                                      Permission{"allow-show", {"show"}, {}, std::nullopt},
                                      Permission{"allow-title", {"title"}, {}, std::nullopt}},
                                     {"allow-title"}};
    // Has no permissions of its own, only a default set that names another manifest's set in full.
    // This gives `core:default` a second level to expand, whereas `allow-title` above is a name
    // within its own manifest.
    shell::PermissionManifest core{"core", "core", {}, {"core:window:default"}};
    shell::PermissionManifest store{"store", "store",
                                    {Permission{"allow-get", {"get"}, {}, shell::PermissionScope{{Json("own")}, {}}}},
                                    {"allow-get"}};
    // The refusal test changes these by index, so the order is fixed: core 0, window 1, store 2.
    return {core, window, store};
}

// Builds a capability whose entries carry no scope of their own; a test that needs one sets it on
// the entry afterwards.
shell::Capability capability(std::vector<std::string> windows, std::vector<std::string> identifiers) {
    shell::Capability c;
    c.windows = std::move(windows);
    for (auto& id : identifiers) c.permissions.push_back(shell::PermissionEntry{std::move(id), std::nullopt});
    return c;
}

// Identifiers that name nothing the manifests hold fail the resolution with the identifier;
// so do a manifest given twice and a set that contains itself.
TEST(WindowPermissions, ResolutionRefusesWhatTheManifestsDoNotHold) {
    struct Case {
        const char* name;
        std::vector<shell::PermissionManifest> manifests;
        std::vector<std::string> identifiers;
        std::string error;
    };
    auto looping = tiny_manifests();
    // Makes `core:default` lead back to itself directly. Its first member, `core:window:default`,
    // still resolves, so the failure comes from the added one.
    looping[0].default_set.push_back("core:default");
    auto twice = tiny_manifests();
    const auto store_again = twice[2];
    twice.push_back(store_again);
    auto bad_member = tiny_manifests();
    // The bad name sits one level down, in the window manifest's set, and is reached through
    // `core:default`. The expected error gives it with its manifest's name in front,
    // `core:window:allow-fly`, although the set holds only `allow-fly`.
    bad_member[1].default_set.push_back("allow-fly");
    const std::vector<Case> cases{
        {"unknown permission", tiny_manifests(), {"core:default", "core:window:allow-fly"},
         "unknown permission `core:window:allow-fly`"},
        {"unknown manifest", tiny_manifests(), {"fs:default"}, "unknown permission `fs:default`"},
        {"no manifest named", tiny_manifests(), {"default"}, "unknown permission `default`"},
        {"a command name, not a permission", tiny_manifests(), {"core:window:hide"},
         "unknown permission `core:window:hide`"},
        {"unknown set member", bad_member, {"core:default"}, "unknown permission `core:window:allow-fly`"},
        {"a set containing itself", looping, {"core:default"}, "the permission set `core:default` contains itself"},
        {"a manifest twice", twice, {"store:default"}, "the permission manifest `store` is given twice"},
    };
    for (const Case& c : cases) {
        auto resolved = shell::resolve_permissions(c.manifests, {capability({"main"}, c.identifiers)});
        // Ends the test if the resolution succeeds, so that error() is read only from a failed
        // result.
        ASSERT_FALSE(resolved.ok()) << c.name;
        EXPECT_EQ(resolved.error(), c.error) << c.name;
    }
}

// Sets expand recursively, a scope takes the next id, a window without a grant and a label no
// pattern matches are refused, and a matching denial refuses what another grant allows.
TEST(WindowPermissions, ResolutionAndCheckOverSmallManifests) {
    shell::Capability scoped = capability({"chat-*"}, {"store:default"});
    scoped.permissions[0].scope = shell::PermissionScope{{Json("entry")}, {Json("never")}};
    // The order fixes the scope ids checked below. `core:default` brings no scope and takes no id,
    // the first `store:default` takes 1 and the scoped one takes 2; swapping the first two
    // capabilities would swap the ids.
    const std::vector<shell::Capability> capabilities{
        capability({"main", "tool-*"}, {"core:default", "store:default"}),
        scoped,
        capability({"chat-*"}, {"core:window:allow-hide", "core:window:allow-show"}),
        capability({"chat-9"}, {"core:window:deny-hide"}),
    };
    auto resolved = shell::resolve_permissions(tiny_manifests(), capabilities);
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    const auto& t = *resolved;
    // core:default -> core:window:default -> allow-title; store's permission carries a scope of
    // its own (id 1), and the entry's scope replaces it for the application windows (id 2).
    EXPECT_EQ(t.allowed.at("plugin:window|title").size(), 1u);
    ASSERT_EQ(t.scopes.size(), 2u);
    EXPECT_EQ(as_json(t.scopes.at(1).allow), Json::array({"own"}));
    EXPECT_EQ(as_json(t.scopes.at(2).allow), Json::array({"entry"}));
    EXPECT_EQ(as_json(t.scopes.at(2).deny), Json::array({"never"}));
    // Denials are kept apart from the grants, under the same form of key, so `plugin:window|hide`
    // has an entry in both maps.
    EXPECT_EQ(t.denied.at("plugin:window|hide").size(), 1u);

    struct Case {
        const char* key;
        const char* window;
        bool allowed;
    };
    // For `hide`, "chat-1" matches only the grant to "chat-*" and passes, while "chat-9" also
    // matches the denial and is refused. The denial covers that command alone, so "chat-9" may
    // still `show`. "main" is refused `hide` because `core:default` expands to `allow-title` only.
    for (const Case& c : std::vector<Case>{
             {"plugin:window|title", "main", true},   {"plugin:window|title", "tool-2", true},
             {"plugin:window|title", "chat-1", false}, {"plugin:window|hide", "chat-1", true},
             {"plugin:window|hide", "chat-9", false},  {"plugin:window|show", "chat-9", true},
             {"plugin:window|hide", "main", false},    {"plugin:store|get", "pill", false},
             {"plugin:window|title", "pill", false},   {"plugin:store|get", "tool-", true},
         }) {
        EXPECT_EQ(shell::check_access(t, c.key, {c.window, c.window, shell::PageOrigin::Local}).has_value(), c.allowed)
            << c.key << " from " << c.window;
    }
    const auto chat_get = shell::check_access(t, "plugin:store|get", {"chat-1", "chat-1", shell::PageOrigin::Local});
    ASSERT_TRUE(chat_get);
    // Just the entry's scope comes back: it replaced the permission's own "own" rather than adding
    // to it, and the grant to "main" and "tool-*" does not match this label.
    EXPECT_EQ(as_json(chat_get->allow), Json::array({"entry"}));
    const auto main_get = shell::check_access(t, "plugin:store|get", {"main", "main", shell::PageOrigin::Local});
    ASSERT_TRUE(main_get);
    EXPECT_EQ(as_json(main_get->allow), Json::array({"own"}));
}

// A pattern must cover the whole label, and `*` stands for any run of characters, the empty one
// included. The literal parts must occur in order without overlapping: "a*b*c" refuses "acb"
// because no c follows the b, and "a*a" refuses "a" because one letter cannot serve as both ends.
TEST(WindowPermissions, LabelPatterns) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    };
    for (const Case& c : std::vector<Case>{
             {"chat-*", "chat-1", true},   {"chat-*", "chat-", true},    {"chat-*", "chat", false},
             {"chat-*", "xchat-1", false}, {"main", "main", true},       {"main", "main2", false},
             {"main", "", false},          {"*", "", true},              {"*", "anything", true},
             {"a*b*c", "abc", true},       {"a*b*c", "aXbYc", true},     {"a*b*c", "acb", false},
             {"a*a", "a", false},          {"a*a", "aa", true},          {"*-1", "chat-1", true},
             {"**", "x", true},
         }) {
        EXPECT_EQ(shell::LabelPattern(c.pattern).matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
    }
}

}  // namespace
}  // namespace orvi::test
