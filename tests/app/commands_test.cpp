// The shell's commands through the dispatcher: links and folders, the nudge and start-up texts,
// the sign-in callback queue, window commands, capabilities and the settings broadcast.
#include <gtest/gtest.h>

#include <fstream>

#include "app/detail/app_state.hpp"
#include "app/detail/restart.hpp"
#include "app_fixture.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "database/detail/database.hpp"
#include "support/small_runtime.hpp"

namespace orvi::test {
namespace {

using testing::CapturedReply;

// Sends commands through the real command table and dispatcher against the simulated services of
// `AppFixture`. The base is built first, so the shell and platform exist when the dispatcher takes
// them; `rt` is declared before `dispatcher` because the context holds its address. On teardown
// the runtime is shut down first, then the base closes the window worker.
struct CommandFixture : AppFixture {
    runtime::Runtime rt{testing::small_runtime()};
    commands::Dispatcher dispatcher{commands::command_table(), commands::CommandContext{shell, platform.get(), &rt}};

    CommandFixture() {
        // The application is a member of the fixture, so the pointer handed to the shell's state
        // has a deleter that does nothing; a normal one would free memory that was never allocated
        // on its own.
        shell.state().manage(std::shared_ptr<app::Application>(&app, [](app::Application*) {}));
        // Window commands are carried out by this worker, which is why the tests below poll with
        // `eventually` for their effects.
        start_worker();
    }
    // Runs before the members are destroyed, while the dispatcher and the simulated services still
    // exist.
    ~CommandFixture() { rt.shutdown(); }

    // Invokes and waits for the answer: {ok, value}.
    std::pair<bool, OrderedJson> call(const std::string& command, Json args = Json::object(),
                                      const std::string& window = "chat-1") {
        // Shared with the reply, which may be answered after `dispatch` has returned; the loop
        // below polls it for up to 20 seconds. The calling window is only a label here: many tests
        // call as "chat-1" without creating such a window.
        auto captured = std::make_shared<CapturedReply>();
        std::mutex m;
        shell::Invocation inv{command, std::move(args), window, captured->make()};
        EXPECT_TRUE(dispatcher.dispatch(std::move(inv))) << command;
        EXPECT_TRUE(eventually([&] { return captured->answered; })) << command;
        return {captured->ok, captured->value};
    }
};

// Checks both the answer and what reached the opener, since a refused link must leave no trace
// there.
TEST(LinkCommands, OnlyAllowedLinksReachTheOpener) {
    CommandFixture f;
    struct Case {
        const char* url;
        bool opened;
    };
    const std::vector<Case> cases{{"https://example.org/a?b", true}, {"  http://example.org  ", true},
                                  {"orviki://ask#id=1", true},       {"mailto:", true},
                                  {"HTTPS://example.org", false},    {"ftp://example.org", false},
                                  {"file:///etc/passwd", false},     {"javascript:alert(1)", false},
                                  {"-https://x", false},             {"", false}};
    for (const auto& c : cases) {
        auto [ok, value] = f.call("open_external_url", {{"url", c.url}});
        EXPECT_EQ(ok, c.opened) << c.url;
        if (!c.opened) {
            EXPECT_EQ(value, "Only http://, https://, orviki:// and mailto: links can be opened.") << c.url;
        }
    }
    // Four of the ten cases pass, in call order; the second shows the address without its blanks.
    EXPECT_EQ(f.opener.opened(), (std::vector<std::string>{"https://example.org/a?b", "http://example.org",
                                                           "orviki://ask#id=1", "mailto:"}));
    // A link that passes the check can still fail in the opener; the answer then carries the
    // opener's reason after a fixed text.
    f.opener.fail_with("xdg-open failed with code 3");
    auto [ok, value] = f.call("open_external_url", {{"url", "https://example.org"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "The link could not be opened: xdg-open failed with code 3");
    // The pill may open links; the gate still refuses overlays.
    EXPECT_FALSE(f.call("open_external_url", {{"url", "https://x"}}, "overlay-1").first);
}

// A path to an existing file is refused with the same text as a missing folder, so the check asks
// for a directory and not just for existence.
TEST(LinkCommands, Folders) {
    CommandFixture f;
    std::ofstream(f.folder / "file.txt") << "x";
    auto [ok, value] = f.call("open_folder", {{"path", (f.folder / "file.txt").string()}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "Folder does not exist.");
    EXPECT_TRUE(f.call("open_folder", {{"path", f.folder.path().string()}}).first);
    EXPECT_TRUE(f.call("open_config_folder").first);
    // Worked out from the simulated platform, whose folders lie under the fixture's temporary
    // folder, so the test does not depend on the user's own configuration.
    auto roaming = *platform::app_folder(f.platform.folders(), platform::KnownFolder::RoamingAppData);
    EXPECT_TRUE(std::filesystem::is_directory(roaming));
    // Two entries for three calls: the refused file path never got to the opener.
    EXPECT_EQ(f.opener.opened(), (std::vector<std::string>{f.folder.path().string(), roaming.string()}));
}

// A fresh installation has no audio folder yet: the command makes it before opening it, where
// `open_folder` refuses a folder that is not there.
TEST(LinkCommands, AudioFolderIsMadeBeforeItIsOpened) {
    CommandFixture f;
    auto opened = database::open_dictation_database(f.folder / "data");
    ASSERT_TRUE(opened.ok()) << opened.error();
    const std::shared_ptr<database::DatabaseState> db = *opened;
    // The command finds the audio folder through the database state, so that state has to be
    // managed by the shell before the call.
    f.shell.state().manage(db);
    const std::filesystem::path audio = db->audio_folder;
    // Puts the folder in the state of a fresh installation whether or not opening the database
    // made it; removing a missing folder is no error.
    std::filesystem::remove_all(audio);
    ASSERT_FALSE(std::filesystem::exists(audio));
    // The same path that `open_audio_folder` accepts below is refused here, which shows that the
    // difference lies in the command and not in the path.
    EXPECT_EQ(f.call("open_folder", {{"path", audio.string()}}).second, "Folder does not exist.");

    auto [ok, value] = f.call("open_audio_folder");
    EXPECT_TRUE(ok) << value;
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(audio));
    // One entry only, from the successful call; the refused `open_folder` added none.
    EXPECT_EQ(f.opener.opened(), std::vector<std::string>{audio.string()});

    // The folder exists by now, so this failure can only come from the opener.
    f.opener.fail_with("xdg-open failed with code 4");
    std::tie(ok, value) = f.call("open_audio_folder");
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "The folder could not be opened: xdg-open failed with code 4");
}

// A symbolic link anywhere in the path counts as no folder, whatever it points to.
TEST(LinkCommands, FolderPathsThroughSymbolicLinksAreNotOpened) {
    namespace fs = std::filesystem;
    // The link targets are chosen so that following them would succeed: a folder inside the
    // fixture, one outside it, and the file system root. A refusal therefore comes from the link
    // itself.
    CommandFixture f;
    testing::TempDir outside;
    const fs::path root = f.folder.path();
    fs::create_directories(root / "real" / "sub");
    std::ofstream(root / "file.txt") << "x";
    fs::create_directory_symlink(root / "real", root / "to-real");
    fs::create_directory_symlink(outside.path(), root / "to-outside");
    fs::create_directory_symlink("/", root / "to-root");
    fs::create_symlink(root / "file.txt", root / "to-file");
    fs::create_symlink(root / "missing", root / "dangling");
    // A trailing "/" or "/." makes the system resolve the link, so checking only the last name as
    // written would miss it. In "to-real/sub" and "to-root/tmp" the link is in the middle and the
    // last name is no link. The file link, the dangling link, the missing name and the empty path
    // complete the list.
    const std::vector<std::string> refused{
        (root / "to-real").string(),          (root / "to-real/").string(), (root / "to-real/.").string(),
        (root / "to-real/sub").string(),      (root / "to-outside").string(), (root / "to-root").string(),
        (root / "to-root/tmp").string(),      (root / "to-file").string(), (root / "dangling").string(),
        (root / "missing").string(),          "",
    };
    for (const auto& path : refused) {
        auto [ok, value] = f.call("open_folder", {{"path", path}});
        EXPECT_FALSE(ok) << path;
        // One text for all of them, so the caller cannot tell a link from a missing folder.
        EXPECT_EQ(value, "Folder does not exist.") << path;
    }
    EXPECT_TRUE(f.opener.opened().empty());
    // A real folder opens in its plain form.
    for (const std::string& path : {(root / "real/").string(), (root / "real/sub/..").string()}) {
        EXPECT_TRUE(f.call("open_folder", {{"path", path}}).first) << path;
    }
    // Both "real/" and "real/sub/.." arrive as "real": the trailing slash is dropped and the ".."
    // is resolved before opening.
    EXPECT_EQ(f.opener.opened(), (std::vector<std::string>{(root / "real").string(), (root / "real").string()}));
}

// Follows a nudge from the command through the notification and the click to the new window, which
// then collects the text once.
TEST(NudgeCommands, NotificationOpensAWindowWithTheText) {
    CommandFixture f;
    // The arguments are valid, so the refusal comes from the window gate alone; "main" is the
    // caller that is let through below.
    EXPECT_EQ(f.call("show_retention_nudge", {{"language", "de"}, {"text", "x"}}, "chat-1").second,
              "Fenster-Gate: chat-1 darf diesen Command nicht aufrufen (ControllerOnly)");
    const std::string limit = "Retention context must contain between 1 and 20000 characters.";
    EXPECT_EQ(f.call("show_retention_nudge", {{"language", "de"}, {"text", ""}}, "main").second, limit);
    std::string many;
    // The umlaut takes two bytes in UTF-8, so this text passes only if the limit counts
    // characters. One more letter makes 20001 and is refused.
    for (int i = 0; i < 20000; ++i) many += "\xc3\xa4";  // 20000 characters, 40000 bytes
    EXPECT_TRUE(f.call("show_retention_nudge", {{"language", "DE"}, {"text", many}}, "main").first);
    EXPECT_EQ(f.call("show_retention_nudge", {{"language", "de"}, {"text", many + "a"}}, "main").second, limit);
    // "DE" above gives the German text, while "de-DE" gives the English one: case is ignored, but
    // a region suffix is not matched.
    EXPECT_TRUE(f.call("show_retention_nudge", {{"language", "de-DE"}, {"text", "copied"}}, "main").first);
    auto shown = f.notifier.shown();
    // Only the two accepted calls produced a notification. The assertion stops the test before the
    // indexing below if there are fewer.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Orvi Daruza");
    EXPECT_EQ(shown[0].body, "Längeren Text kopiert? Orvi Daruza kann ihn übernehmen.");
    EXPECT_EQ(shown[1].body, "Copied a longer text? Orvi Daruza can take it from here.");
    EXPECT_EQ(shown[1].app_id, "de.orvi.typing");

    // Index 1 is the second notification, so the window must receive "copied" and not the long
    // text of the first.
    ASSERT_TRUE(f.notifier.activate(1));
    ASSERT_TRUE(AppFixture::eventually([&] { return f.shell.window("chat-1").has_value(); }));
    EXPECT_EQ(f.shell.events().back().event, "retention-nudge-opened");
    EXPECT_EQ(f.call("take_pending_startup", Json::object(), "chat-1").second.dump(),
              R"({"kind":"retention","text":"copied"})");
    // Taking the start-up text removes it, so a second call, for instance after a reload of the
    // page, gets null.
    EXPECT_TRUE(f.call("take_pending_startup", Json::object(), "chat-1").second.is_null());

    // Set last, since it makes showing notifications fail from here on.
    f.notifier.fail_with("no notification daemon");
    EXPECT_EQ(f.call("show_retention_nudge", {{"language", "en"}, {"text", "x"}}, "main").second,
              "Windows notification could not be shown: no notification daemon");
}

// Pending links leave the queue in two ways: by name through discard, or all at once through take.
TEST(DeepLinkCommands, TakeAndDiscard) {
    CommandFixture f;
    // "a" is there twice on purpose. Discarding an empty list changes nothing; discarding "a" and
    // "x" removes both copies of "a" and ignores the unknown "x", which leaves "b" and "c" in
    // their order.
    put(f.state->pending_deep_links, std::vector<std::string>{"a", "b", "a", "c"});
    EXPECT_TRUE(f.call("discard_pending_deep_links", {{"urls", Json::array()}}).first);
    EXPECT_TRUE(f.call("discard_pending_deep_links", {{"urls", {"a", "x"}}}).first);
    EXPECT_EQ(f.call("take_pending_deep_links").second.dump(), R"(["b","c"])");
    // The first take emptied the queue; an empty queue gives an empty array, not null.
    EXPECT_EQ(f.call("take_pending_deep_links").second.dump(), "[]");
    EXPECT_FALSE(f.call("take_pending_deep_links", Json::object(), "pill").first);
}

// The windows are set up so that exactly one chat window, chat-1, is visible; the exit at the end
// of the test depends on that. "main" and "pill" are there to show that they do not count as chat
// windows.
TEST(WindowCommands, HideDecisionsAndSettings) {
    CommandFixture f;
    ASSERT_TRUE(f.shell.create_window(f.chat("main")));
    ASSERT_TRUE(f.shell.create_window(f.chat("chat-1")));
    ASSERT_TRUE(f.shell.create_window(f.chat("chat-2", false)));
    ASSERT_TRUE(f.shell.create_window(f.chat("pill")));

    // Settings that are not an object, or values that are not booleans, change nothing.
    for (Json bad : {Json("x"), Json::array(), Json(nullptr), Json{{"alwaysOnTop", "yes"}}}) {
        // Bad settings are answered as success and ignored, unlike `set_always_on_top`, which
        // refuses a value that is not a boolean.
        EXPECT_TRUE(f.call("apply_chat_window_settings", {{"settings", bad}}).first);
    }
    EXPECT_FALSE(f.state->chat_always_on_top.load());
    EXPECT_TRUE(f.call("apply_chat_window_settings",
                       {{"settings", {{"alwaysOnTop", true}, {"keepRunningInTray", false}}}})
                    .first);
    EXPECT_TRUE(f.state->chat_always_on_top.load());
    // The setting and the flag have opposite meanings: keepRunningInTray false turns quitting on
    // the last chat window on.
    EXPECT_TRUE(f.state->quit_on_last_chat_close.load());
    // Applies to hidden chat windows too, so chat-2 would appear on top when shown, but not to
    // "main".
    EXPECT_TRUE(f.shell.window("chat-2")->always_on_top);
    EXPECT_FALSE(f.shell.window("main")->always_on_top);

    // "main" always only hides.
    f.shell.exit(4);
    EXPECT_TRUE(f.call("hide_chat_window", Json::object(), "main").first);
    // Hiding is done by the worker after the command has answered, so the window has to be polled.
    ASSERT_TRUE(AppFixture::eventually([&] { return !f.shell.window("main")->visible; }));
    // chat-2 is hidden, so chat-1 is the last visible chat window: hiding it exits.
    EXPECT_TRUE(f.call("hide_chat_window", Json::object(), "chat-1").first);
    // The exit code was set to 4 before, so 0 here shows that hiding chat-1 asked for an exit of
    // its own. It relies on keepRunningInTray having been turned off above.
    ASSERT_TRUE(AppFixture::eventually([&] { return f.shell.run() == 0; }));
}

// The commands act on the window that calls them, so chat-2 is the caller throughout and the last
// to go.
TEST(WindowCommands, AlwaysOnTopAndClosingOthers) {
    CommandFixture f;
    for (const char* label : {"chat-1", "chat-2", "chat-3", "pill"}) ASSERT_TRUE(f.shell.create_window(f.chat(label)));
    EXPECT_TRUE(f.call("set_always_on_top", {{"value", true}}, "chat-2").first);
    EXPECT_TRUE(f.state->chat_always_on_top.load());
    EXPECT_TRUE(f.shell.window("chat-2")->always_on_top);
    // A string is refused, not read as true.
    EXPECT_FALSE(f.call("set_always_on_top", {{"value", "on"}}, "chat-2").first);

    EXPECT_TRUE(f.call("close_other_chat_windows", Json::object(), "chat-2").first);
    // The pill is only hidden and remains a window, while the other chat windows are removed
    // altogether. Its state is read without waiting because it is already hidden when the command
    // answers.
    EXPECT_FALSE(f.shell.window("pill")->visible);
    ASSERT_TRUE(AppFixture::eventually([&] { return !f.shell.window("chat-1") && !f.shell.window("chat-3"); }));
    // The caller is spared; the two commands below need it.
    EXPECT_TRUE(f.shell.window("chat-2"));

    EXPECT_TRUE(f.call("minimize_chat_window", Json::object(), "chat-2").first);
    ASSERT_TRUE(AppFixture::eventually([&] { return f.shell.window("chat-2")->minimized; }));
    EXPECT_TRUE(f.call("discard_chat_window", Json::object(), "chat-2").first);
    // Discarding removes the window, where hiding would leave it in the shell.
    ASSERT_TRUE(AppFixture::eventually([&] { return !f.shell.window("chat-2"); }));
}

// Both refusals come first because `restart_requested` takes no argument and reads a process-wide
// flag: once the accepted call has set it, a refused call that set it too would go unnoticed.
TEST(WindowCommands, RestartIsAskedForByApplicationWindowsOnly) {
    CommandFixture f;
    for (const char* window : {"pill", "main"}) {
        auto [refused_ok, refused] = f.call("restart_app", Json::object(), window);
        EXPECT_FALSE(refused_ok) << window;
        EXPECT_EQ(refused, "Fenster-Gate: " + std::string(window) +
                               " darf diesen Command nicht aufrufen (ApplicationWindowOnly)");
    }
    // Holds only if nothing earlier in the same process has asked for a restart; another test that
    // calls `restart_app` would have to take this into account.
    EXPECT_FALSE(app::restart_requested());
    auto [ok, value] = f.call("restart_app");
    EXPECT_TRUE(ok) << value.dump();
    EXPECT_TRUE(app::restart_requested());
    // A program file that cannot run leaves this process running with the reason.
    EXPECT_NE(app::exec_program("/nonexistent/orvi-daruza", {"/nonexistent/orvi-daruza", "--hidden"})
                  .find("could not be started again"),
              std::string::npos);
}

// Some commands answer the pill with a harmless fallback and others are refused by the gate; this
// test covers both kinds.
TEST(SystemCommands, CapabilitiesAndDesktopServices) {
    CommandFixture f;
    auto [ok, record] = f.call("platform_capabilities");
    EXPECT_TRUE(ok);
    EXPECT_EQ(record["os"], "linux");
    // The record keeps the order in which its members were added, so the first and last key and
    // the dumps below fix that order as well as the values.
    EXPECT_EQ(record.begin().key(), "os");
    EXPECT_EQ(std::prev(record.end()).key(), "defaultShortcuts");
    EXPECT_EQ(record["defaultShortcuts"].dump(), R"({"showWindow":"Alt+5","recording":"Ctrl+Space"})");
    // The pill gets a successful answer, but with a fallback in which global shortcuts are
    // unavailable and the reason says that the capabilities have not been determined yet.
    auto [pill_ok, fallback] = f.call("platform_capabilities", Json::object(), "pill");
    EXPECT_TRUE(pill_ok);
    EXPECT_EQ(fallback["globalShortcutsState"].dump(),
              R"({"state":"unavailable","reason":"Plattform-Fähigkeiten wurden noch nicht ermittelt.","blocked":false,"needsInstall":false})");
    // The refusal is part of a normal record here, so a caller must read the reason and not only
    // the success flag.
    EXPECT_EQ(f.call("taskbar_pin_status", Json::object(), "pill").second.dump(),
              R"({"supported":false,"pinned":false,"reason":"Window is not allowed to inspect taskbar pinning."})");
    // The indicator needs no set-up and the portal no update; the pill is refused by the gate.
    EXPECT_EQ(f.call("set_up_tray_icon", Json::object()).second, "This desktop always shows the tray icon.");
    EXPECT_EQ(f.call("update_linux_portal", Json::object()).second, "This desktop's portal needs no update from Orvi Daruza.");
    // `rfind` with position 0 can match only at the start, so this tests for the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(f.call("set_up_tray_icon", Json::object(), "pill").second.get<std::string>().rfind("Fenster-Gate: pill", 0), 0u);
}

// A payload is broadcast whole or not at all: one member outside the known groups refuses
// everything, and nothing is filtered out.
TEST(SystemCommands, SettingsBroadcastCarriesOnlyTheDocumentsGroups) {
    CommandFixture f;
    // Adding a group to the settings document means adding its name to this list as well, or the
    // test will not show whether the new group gets through.
    Json every_group = Json::object();
    for (const char* group :
         {"version", "modelSource", "general", "shortcuts", "providers", "byokSlots", "recording", "models",
          "text", "dictionary", "insert", "service", "advanced", "history", "statsRange", "lab", "textActions",
          "actionLists", "diagnostics", "migrationNotices", "legacyUninstallHintShown", "onboardingCompleted",
          "readyNoticeShown", "introductionHintsShown"}) {
        every_group[group] = Json::object();
    }
    // {"general":"…"} is 14 bytes of JSON around the text.
    const std::string fits(524288 - 14, 'a');
    // The 14 bytes are the braces, the quoted name, the colon and the two quotes of the value.
    // 524274 letters plus 14 give exactly 524288 bytes, which is still allowed; the "too large"
    // case adds one letter and is refused.
    constexpr const char* kUnknown = "Payload enthält unbekannte Top-Level-Gruppen";
    struct Case {
        const char* name;
        Json payload;
        const char* refusal;  // nullptr: broadcast unchanged
    };
    // The refused cases include former groups, alone and beside every current one, and "General"
    // with a capital, since names are compared with their case. An empty object is allowed, an
    // empty array is not.
    const std::vector<Case> cases{
        {"every group", every_group, nullptr},
        {"some groups", {{"version", 9}, {"general", {{"language", "de"}}}}, nullptr},
        {"empty", Json::object(), nullptr},
        {"largest", {{"general", fits}}, nullptr},
        {"unknown member", {{"futureGroup", {{"a", 1}}}}, kUnknown},
        {"former group", {{"promptChips", 1}}, kUnknown},
        {"allowed and unknown", {{"version", 9}, {"general", Json::object()}, {"futureGroup", 1}}, kUnknown},
        {"every group and a former one", [&] { Json j = every_group; j["modelSlots"] = Json::array(); return j; }(),
         kUnknown},
        {"other case", {{"General", Json::object()}}, kUnknown},
        {"not an object", Json::array(), "Payload muss ein Objekt sein"},
        {"too large", {{"general", fits + "a"}}, "Payload ist zu groß"},
    };
    for (const auto& c : cases) {
        // The cases share one shell, whose event list keeps growing, so each case is judged by the
        // difference from this count.
        const auto before = f.shell.events().size();
        auto [ok, value] = f.call("emit_settings_changed", {{"payload", c.payload}});
        const auto events = f.shell.events();
        if (c.refusal == nullptr) {
            EXPECT_TRUE(ok) << c.name << ": " << value.dump();
            EXPECT_TRUE(value.is_null()) << c.name;
            // An assertion, because `back()` below must look at the event of this case and not at
            // an older one.
            ASSERT_EQ(events.size(), before + 1) << c.name;
            EXPECT_EQ(events.back().event, "settings-changed") << c.name;
            EXPECT_EQ(events.back().target.kind, shell::EventTarget::Kind::All) << c.name;
            // The event holds the ordered JSON type, so it is converted to the type of `c.payload`
            // before the two are compared.
            EXPECT_EQ(json::to_free(events.back().payload), c.payload) << c.name;
        } else {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(value, c.refusal) << c.name;
            // A refusal must happen before anything is sent, otherwise windows would get settings
            // whose sender was told they were rejected.
            EXPECT_EQ(events.size(), before) << c.name;
        }
    }
}

}  // namespace
}  // namespace orvi::test
