// Command-line switches, sign-in callback links, tray menu, and the crash records and restart
// budget.
#include <gtest/gtest.h>

#include "app/detail/deep_link_events.hpp"
#include "app/detail/switches.hpp"
#include "app/detail/tray_menu.hpp"
#include "app_fixture.hpp"
#include "base/json.hpp"
#include "crash_report/crash_report.hpp"
#include "shell/detail/acl.hpp"
#include "shell/detail/app_config.hpp"

namespace orvi::test {
namespace {

// The process id is the argument right after the switch, wherever the switch stands. It must be a
// whole unsigned 32-bit decimal number: a leading plus is accepted, while a minus, trailing
// letters, an empty text or 4294967296 give nothing. The first switch decides, so a bad value
// there is not rescued by a good one later. The switch itself is case-sensitive.
TEST(Switches, CrashSupervisorArgument) {
    using V = std::vector<std::string>;
    struct Case {
        V args;
        std::optional<std::uint32_t> pid;
    };
    const std::vector<Case> cases{
        {{"--crash-supervisor", "1234"}, 1234},
        {{"x", "--crash-supervisor", "+1234"}, 1234},
        {{"--crash-supervisor", "4294967295"}, 4294967295u},
        {{"--crash-supervisor"}, std::nullopt},
        {{"--crash-supervisor", "-5"}, std::nullopt},
        {{"--crash-supervisor", "+"}, std::nullopt},
        {{"--crash-supervisor", ""}, std::nullopt},
        {{"--crash-supervisor", "4294967296"}, std::nullopt},
        {{"--crash-supervisor", "12a"}, std::nullopt},
        {{"--crash-supervisor", "x", "--crash-supervisor", "5"}, std::nullopt},
        {{"--Crash-Supervisor", "5"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app::find_crash_supervisor_arg(c.args), c.pid) << json::to_ordered(c.args).dump();
}

// What a later start's list does to the windows: the labels of the chat windows it opened, and
// whether it asked for the exit.
struct Dispatched {
    std::vector<std::string> urls;
    bool exited = false;
};

// Builds a fresh application for each argument list, so windows and exit codes of one case cannot
// leak into the next.
Dispatched dispatch(std::vector<std::string> args) {
    AppFixture f;
    f.start_worker();
    // Sets a non-zero exit code beforehand. A quit replaces it with 0, so run() returns 0 after a
    // quit and 9 otherwise.
    f.shell.exit(9);
    app::dispatch_second_instance_args(f.app, args);
    // Wait until the worker is idle: one more show of a label nobody has.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Dispatched d;
    // The startup time differs on each run, so the address is cut before it:
    // "index.html?startup_ms=..." becomes "index.html?". An address without that text is kept
    // whole, because substr takes npos as the rest.
    for (const auto& w : f.shell.windows()) d.urls.push_back(w.url.substr(0, w.url.find("startup_ms")));
    d.exited = f.shell.run() == 0;
    return d;
}

TEST(Switches, SecondInstanceDispatch) {
    using V = std::vector<std::string>;
    struct Case {
        V args;
        V urls;
        bool exited;
    };
    const std::string exe = "/usr/bin/orvi-daruza";
    // A quit wins even after --settings, and --hidden suppresses the settings window. Between
    // --settings and --show the first one decides, which is why swapping them changes the address.
    // An empty list, an unknown switch and the bare scheme all open the plain window, while a
    // sign-in callback opens none.
    const std::vector<Case> cases{
        {{exe}, {"index.html?"}, false},
        {{}, {"index.html?"}, false},
        {{exe, "--hidden", "--settings"}, {}, false},
        {{exe, "--settings", "--quit"}, {}, true},
        {{exe, "--settings", "--show"}, {"index.html?mode=settings&"}, false},
        {{exe, "--show", "--settings"}, {"index.html?"}, false},
        {{exe, "--onboarding"}, {"index.html?mode=onboarding&"}, false},
        {{exe, "orvityping://"}, {"index.html?"}, false},
        {{exe, "orvityping://auth/callback?code=1&state=2"}, {}, false},
        {{exe, "ORVITYPING://auth/callback?code=1&state=2"}, {}, false},
        {{exe, "OrviTyping://"}, {"index.html?"}, false},
        {{exe, "--unknown"}, {"index.html?"}, false},
    };
    for (const auto& c : cases) {
        auto d = dispatch(c.args);
        EXPECT_EQ(d.urls, c.urls) << json::to_ordered(c.args).dump();
        EXPECT_EQ(d.exited, c.exited) << json::to_ordered(c.args).dump();
    }
}

TEST(DeepLinks, CallbackLinksAreQueuedAndAnnounced) {
    struct Case {
        const char* link;
        bool callback;
    };
    // The path has to match in full and may be followed by a query or a fragment, so "callbacks"
    // and "callbac" both fail. Upper case is accepted in the scheme and host, but not in the path.
    for (const auto& c : std::vector<Case>{{"orvityping://auth/callback", true},
                                           {"orvityping://auth/callback?code=1&state=2", true},
                                           {"orvityping://auth/callback#x", true},
                                           {"orvityping://auth/callbacks?code=1", false},
                                           {"orvityping://auth/other", false},
                                           {"orvityping://auth/callbac", false},
                                           {"ORVITYPING://auth/callback?code=1", true},
                                           {"orvityping://AUTH/callback", true},
                                           {"orvityping://auth/CALLBACK", false}}) {
        EXPECT_EQ(app::is_auth_callback_url(c.link), c.callback) << c.link;
    }

    AppFixture f;
    // The payload must be a JSON array; an object is ignored even if it holds a valid link.
    app::handle_deep_link_event(f.app, R"({"a":"orvityping://auth/callback"})");
    // An entry that is not a URL makes the whole list void, including the valid callback before
    // it.
    app::handle_deep_link_event(f.app, R"(["orvityping://auth/callback?code=1", "not a url"])");
    EXPECT_TRUE(f.shell.events().empty());
    // A well-formed link that is not a callback is merely left out, unlike the unparsable entry
    // above, and the rest of the list goes through.
    app::handle_deep_link_event(f.app, R"(["orvityping://other/x", "orvityping://auth/callback?code=1&state=s"])");
    auto events = f.shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "deep-link-opened");
    EXPECT_EQ(events[0].target.kind, shell::EventTarget::Kind::All);
    EXPECT_EQ(events[0].payload.dump(), R"(["orvityping://auth/callback?code=1&state=s"])");
    // The link is also kept in the state, besides being sent to all windows as an event.
    EXPECT_EQ(get(f.state->pending_deep_links), std::vector<std::string>{"orvityping://auth/callback?code=1&state=s"});

    // An upper-case link is one of ours as well.
    app::handle_deep_link_event(f.app, R"(["ORVITYPING://auth/callback?code=2"])");
    // The list of events is cumulative, so the new one is at index 1.
    events = f.shell.events();
    ASSERT_EQ(events.size(), 2u);
    // The link is passed on in its normalised form, with the scheme in lower case, so receivers
    // can compare it without regard to how it was typed.
    EXPECT_EQ(events[1].payload.dump(), R"(["orvityping://auth/callback?code=2"])");
}

TEST(TrayMenu, ItemsAndActions) {
    AppFixture f;
    // The menu actions take effect later on the worker, so the results below are polled for and
    // not read at once.
    f.start_worker();
    ASSERT_TRUE(app::build_tray_menu(f.app));
    auto icon = f.tray.icon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->tooltip, "Orvi Daruza");
    ASSERT_EQ(icon->menu.size(), 3u);
    EXPECT_EQ(icon->menu[0], shell::TrayMenuItem::action("open", "Open"));
    EXPECT_EQ(icon->menu[1], shell::TrayMenuItem::action("settings", "Settings"));
    EXPECT_EQ(icon->menu[2], shell::TrayMenuItem::action("quit", "Quit"));

    // Window labels are numbered in order of creation, so the next two choices give chat-1 and
    // chat-2.
    EXPECT_TRUE(f.tray.choose("open"));
    ASSERT_TRUE(AppFixture::eventually([&] { return f.shell.window("chat-1").has_value(); }));
    // Settings always opens a new window, even with one open.
    EXPECT_TRUE(f.tray.choose("settings"));
    ASSERT_TRUE(AppFixture::eventually([&] { return f.shell.window("chat-2").has_value(); }));
    EXPECT_TRUE(f.shell.window("chat-2")->url.starts_with("index.html?mode=settings"));
    // A non-zero code is set first, so the 0 seen below can come from the quit item alone.
    f.shell.exit(3);
    EXPECT_TRUE(f.tray.choose("quit"));
    ASSERT_TRUE(AppFixture::eventually([&] { return f.shell.run() == 0; }));

    f.tray.fail_next_create("no tray");
    // The existing icon is removed so that the next build has to create one and meets the failure
    // prepared above.
    ASSERT_TRUE(f.tray.remove());
    auto failed = app::build_tray_menu(f.app);
    ASSERT_FALSE(failed);
    // The tray's own message is passed on unchanged.
    EXPECT_EQ(failed.error(), "no tray");
}

// The formatter writes into a caller's buffer and returns the number of bytes used. The string is
// built from that length, so no terminating zero is needed.
std::string record_of(const crash_report::CrashFacts& facts) {
    char buffer[crash_report::kRecordBufferBytes];
    return std::string(buffer, crash_report::format_exception_record(buffer, sizeof buffer, facts));
}

TEST(CrashRecord, FormatsCodesParametersFramesAndTexts) {
    // Three parameters go in, but the record below holds two, "0x0" and "0x5"; the zero appears
    // once.
    const std::uint64_t parameters[] = {0, 0, 5};
    // A frame marked as the program's own is written as an offset under "self" and needs no module
    // name. Another frame is written with its module and address.
    const crash_report::CrashFacts::Frame frames[] = {{true, 0x1234, nullptr}, {false, 0x7f0011, "libc.so.6"}};
    crash_report::CrashFacts facts;
    facts.at_ms = 1700000000123;
    facts.pid = 42;
    facts.code = 0xC0000005;
    facts.address = 0x401000;
    facts.has_module = true;
    // The accented letter is two bytes in UTF-8, and each becomes a question mark; the quotation
    // mark is escaped. Both keep the record plain ASCII and valid JSON.
    facts.module = "caf\xc3\xa9\"x.so";
    facts.rva = 0x1000;
    // The facts hold pointers to the arrays above and do not copy them, so the arrays must live as
    // long as the facts are used.
    facts.parameters = parameters;
    facts.parameter_count = 3;
    facts.thread = 43;
    facts.frames = frames;
    facts.frame_count = 2;
    const std::string line = record_of(facts);
    // The whole text is compared, so field order, lower-case hexadecimal and the closing line feed
    // are all fixed. The line feed lets records be appended to a file one per line.
    EXPECT_EQ(line,
              R"({"kind":"unhandled_exception","at_ms":1700000000123,"pid":42,"code":"0xc0000005",)"
              R"("code_name":"access_violation","exception_address":"0x401000","exception_module":"caf??\"x.so",)"
              R"("exception_rva":"0x1000","parameters":["0x0","0x5"],"thread":43,)"
              R"("frames":[{"self":"0x1234"},{"module":"libc.so.6","address":"0x7f0011"}]})"
              "\n");
    // The line feed is cut off before parsing, which then confirms that the escaping gives valid
    // JSON.
    ASSERT_TRUE(json::parse(line.substr(0, line.size() - 1)));

    facts.code = 0x12345;
    // The module name and offset are still set in the facts, but the cleared flag alone removes
    // both fields from the record.
    facts.has_module = false;
    facts.address = 0;
    const std::string other = record_of(facts);
    // A zero address is still written as "0x0"; it is not treated as missing.
    EXPECT_NE(other.find(R"("code_name":"unknown","exception_address":"0x0","parameters")"), std::string::npos) << other;

    // A record larger than the buffer is cut, never overrun.
    char small[64];
    // The result is the number of bytes really written, 64, and not the length the full record
    // would need.
    EXPECT_EQ(crash_report::format_exception_record(small, sizeof small, facts), sizeof small);
}

TEST(CrashRecord, SignalsMapToExceptionCodes) {
    EXPECT_STREQ(crash_report::exception_code_name(crash_report::exception_code_for_signal(SIGSEGV, 1)), "access_violation");
    // The signal's detail code matters as well: SIGFPE is reported as an integer division by zero
    // because FPE_INTDIV is given with it.
    EXPECT_STREQ(crash_report::exception_code_name(crash_report::exception_code_for_signal(SIGFPE, FPE_INTDIV)),
                 "int_divide_by_zero");
    EXPECT_STREQ(crash_report::exception_code_name(crash_report::exception_code_for_signal(SIGILL, 0)),
                 "illegal_instruction");
    EXPECT_EQ(crash_report::format_supervisor_record(true, 5, 0xC0000409, 1),
              "{\"kind\":\"restarting\",\"at_ms\":5,\"exit_code\":\"0xc0000409\",\"attempt\":1}\n");
    // An abandoned restart has no attempt field, so the last argument does not show in the record.
    EXPECT_EQ(crash_report::format_supervisor_record(false, 6, 0xC0000005, 0),
              "{\"kind\":\"restart_abandoned\",\"at_ms\":6,\"exit_code\":\"0xc0000005\"}\n");
}

TEST(CrashSupervisor, RestartBudgetHoldsAcrossGenerations) {
    orvi::testing::TempDir folder;
    const auto file = folder / "supervisor-state.json";
    // The time is passed in by the test, so the ten-minute window needs no waiting.
    std::uint64_t now = 1000000;
    std::vector<std::optional<std::uint32_t>> attempts;
    for (int i = 0; i < 6; ++i) {
        // Each crash is decided by a new supervisor that reads the file its predecessor wrote.
        auto budget = crash_report::read_restart_budget(file);
        // In the first round the file does not exist yet; that must give an empty budget and not
        // an error.
        ASSERT_TRUE(budget) << budget.error();
        // Takes one restart from the budget in memory and returns its number, or nothing when it
        // is used up. The change has to be written back below, otherwise the next supervisor would
        // start again at 1.
        attempts.push_back(crash_report::take_restart(*budget, now));
        ASSERT_TRUE(crash_report::write_restart_budget(file, *budget));
        now += 5000;
    }
    // Six crashes come 5 seconds apart, all within one window, so the sixth finds the five
    // restarts spent.
    EXPECT_EQ(attempts, (std::vector<std::optional<std::uint32_t>>{1, 2, 3, 4, 5, std::nullopt}));
    auto budget = *crash_report::read_restart_budget(file);
    // The window began at the first crash; 600000 ms after it still counts, later starts anew.
    EXPECT_EQ(crash_report::take_restart(budget, 1000000 + 600000), std::nullopt);
    // One millisecond later the count starts again at 1. The refused call just before used the
    // same budget and did not prolong the window.
    EXPECT_EQ(crash_report::take_restart(budget, 1000000 + 600001), 1u);
}

TEST(CrashSupervisor, RecordedCrashOfThatProcessOnly) {
    orvi::testing::TempDir folder;
    const auto file = folder / "crash-reports.ndjson";
    crash_report::append_crash_line(file, R"({"kind":"unhandled_exception","at_ms":50,"pid":7,"code":"0xc0000005"})" "\n");
    // A line that is not JSON must be skipped without hiding the records around it.
    crash_report::append_crash_line(file, "garbage\n");
    crash_report::append_crash_line(file, R"({"kind":"unhandled_exception","at_ms":200,"pid":8,"code":"0xc0000409"})" "\n");
    // Finds the record by process id and by a time not before the given start. Process 8 crashed
    // at 200, after 100, so its code is returned. The time check matters because the system may
    // reuse process ids.
    EXPECT_EQ(crash_report::recorded_crash(file, 8, 100), 0xC0000409u);
    EXPECT_EQ(crash_report::recorded_crash(file, 7, 100), std::nullopt);  // older than that process
    EXPECT_EQ(crash_report::recorded_crash(file, 9, 0), std::nullopt);
}

TEST(CrashSupervisor, InstalledCopies) {
    // The home folder is passed in, so the result does not depend on the account that runs the
    // test.
    const std::optional<std::string> home = "/home/u";
    struct Case {
        const char* path;
        bool installed;
    };
    // Under /opt a folder has to stand between it and bin, so /opt/bin does not count. The
    // .local/bin folder counts just for the given home: the same path under another user's home is
    // refused, as are downloads and build folders.
    for (const auto& c : std::vector<Case>{{"/usr/bin/orvi-daruza", true},
                                           {"/usr/local/bin/orvi-daruza", true},
                                           {"/opt/orvi/bin/orvi-daruza", true},
                                           {"/home/u/.local/bin/orvi-daruza", true},
                                           {"/home/u/Downloads/orvi-daruza", false},
                                           {"/home/v/.local/bin/orvi-daruza", false},
                                           {"/opt/bin/orvi-daruza", false},
                                           {"/work/build/orvi-daruza", false}}) {
        EXPECT_EQ(crash_report::is_installed_copy(c.path, home), c.installed) << c.path;
    }
}

}  // namespace
}  // namespace orvi::test

namespace orvi::test {
namespace {

TEST(ShellAcl, GrantsByWindow) {
    struct Case {
        const char* key;
        const char* label;
        bool allowed;
    };
    // Grants depend on both the command and the window label. Any label starting with "chat-"
    // counts as a chat window, even with nothing after the dash, while "chat" does not. A key
    // without the "plugin:" prefix or without a command after the bar is refused even for a chat
    // window.
    const std::vector<Case> cases{
        {"plugin:window|hide", "main", false},          {"plugin:window|hide", "chat-3", true},
        {"plugin:window|hide", "pill", true},           {"plugin:window|set_size", "pill", false},
        {"plugin:window|close", "pill", false},         {"plugin:window|set_focus", "chat-1", true},
        {"plugin:updater|check", "main", false},        {"plugin:updater|install", "chat-1", true},
        {"plugin:deep-link|get_current", "main", false}, {"plugin:process|restart", "chat-2", true},
        {"plugin:http|fetch", "pill", false},           {"plugin:http|fetch", "main", true},
        {"plugin:event|listen", "pill", true},          {"plugin:store|set", "pill", true},
        {"plugin:event|listen", "chat", false},         {"plugin:event|listen", "overlay-1", false},
        {"plugin:global-shortcut|register", "chat-1", false}, {"plugin:window|title", "chat-", true},
        {"window|hide", "chat-1", false},               {"plugin:window", "chat-1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::shell_command_allowed(c.key, c.label), c.allowed) << c.key << " " << c.label;
    // The number of grants is fixed here, so adding or removing one fails this test until the
    // count is changed too.
    EXPECT_EQ(shell::granted_shell_commands().size(), 127u);
    EXPECT_EQ(shell::acl_refusal_text("plugin:window|hide"), "Command plugin:window|hide not allowed by ACL");
}

TEST(ShellAcl, HttpScope) {
    struct Case {
        const char* url;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{{"https://example.org/a?b#c", true}, {"https://example.org:8443/", true},
                                           {"http://localhost:5173/x", true},   {"http://127.0.0.1:9/", true},
                                           {"http://localhost/", true},         {"http://example.org/", false},
                                           {"http://localhost@evil.example/", false}, {"ftp://localhost/", false},
                                           {"not a url", false}}) {
        EXPECT_EQ(shell::http_url_in_scope(c.url), c.allowed) << c.url;
    }
    EXPECT_EQ(shell::http_scope_refusal_text("http://x/"), "url not allowed on the configured scope: http://x/");
}

TEST(AppConfig, DeclaredWindowPolicyScopeAndPlugins) {
    const auto& config = shell::app_config();
    EXPECT_EQ(config.identifier, "de.orvi.typing");
    // The description and the content policy below are checked by length alone, so an edit that
    // keeps the length passes unnoticed.
    EXPECT_EQ(config.package.description.size(), 39u);
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& main = config.windows[0].spec;
    EXPECT_EQ(main.label, "main");
    // The declared window starts hidden, so something else has to show it.
    EXPECT_FALSE(main.visible);
    EXPECT_FALSE(main.decorations);
    EXPECT_TRUE(main.always_on_top);
    EXPECT_EQ(main.width, 420);
    EXPECT_EQ(main.height, 640);
    EXPECT_EQ(*main.min_height, 420);
    EXPECT_FALSE(config.windows[0].maximizable);
    EXPECT_EQ(config.content_security_policy.size(), 309u);
    // The settings are compared as text, which fixes the scheme that the callback links above rely
    // on.
    EXPECT_EQ(shell::plugin_settings("deep-link")->dump(), R"({"desktop":{"schemes":["orvityping"]}})");
    auto updater = *shell::plugin_settings("updater");
    const std::string endpoint = updater["endpoints"][0];
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_TRUE(endpoint.ends_with("/releases/typing/latest.json"));
    EXPECT_EQ(updater["windows"]["installMode"], "quiet");
    // A plugin without settings gives an empty result, so callers must check before they
    // dereference.
    EXPECT_FALSE(shell::plugin_settings("store"));
    // The variable is replaced by the given data folder and the trailing pattern is dropped,
    // leaving the plain folder.
    EXPECT_EQ(shell::asset_scope_folder("$APPDATA/audio/**", "/r/de.orvi.typing"), "/r/de.orvi.typing/audio");
    // A path that climbs out of the data folder gives no folder at all and is not shortened to its
    // parent.
    EXPECT_EQ(shell::asset_scope_folder("$APPDATA/../**", "/r"), std::nullopt);
}

}  // namespace
}  // namespace orvi::test
