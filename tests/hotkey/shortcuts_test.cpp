#include "hotkey/detail/shortcuts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>

#include "fakes.hpp"
#include "platform/detail/keys.hpp"
#include "platform/detail/x11_global_shortcuts.hpp"
#include "support/eventually.hpp"

namespace orvi::hotkey {
namespace {

using testing::FakeKeyboardInput;
using testing::FakeRecording;
using namespace std::chrono_literals;

std::uint32_t id(const char* accelerator) {
    return platform::keys::shortcut_id(*platform::keys::parse_hook_accelerator(accelerator));
}

TEST(CheckAccelerator, AppliesTheProgramsRulesInOrder) {
    struct Case {
        const char* accelerator;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"F5", nullptr},
        {"F24", nullptr},
        {"Ctrl+Space", nullptr},
        {"Super+Alt+D", nullptr},
        {"CmdOrCtrl+Shift+K", nullptr},
        {"F25", kNeedsModifierText},
        {"F0", kNeedsModifierText},
        {"f5", kNeedsModifierText},
        {"Space", kNeedsModifierText},
        {"ctrl+space", kNeedsModifierText},  // tokens are case-sensitive here
        {"Ctrl + Space", kNeedsModifierText},  // and not trimmed
        {"Ctrl+esc", kEscapeRefusedText},
        {"Alt+ESCAPE", kEscapeRefusedText},
        {"Ctrl+Bogus", "Unsupported shortcut key combination: Ctrl+Bogus"},
        {"Ctrl+Numpad10", "Unsupported shortcut key combination: Ctrl+Numpad10"},
    };
    for (const auto& c : cases) {
        auto checked = check_accelerator(c.accelerator);
        if (c.error == nullptr) {
            EXPECT_TRUE(checked) << c.accelerator << ": " << (checked ? "" : checked.error());
        } else {
            ASSERT_FALSE(checked) << c.accelerator;
            EXPECT_EQ(checked.error(), c.error) << c.accelerator;
        }
    }
}

TEST(HookAccelerator, ParsesTheKeyTableAndRefusesWhatItLacks) {
    using platform::keys::kAlt;
    using platform::keys::kCtrl;
    using platform::keys::kWin;
    auto parsed = platform::keys::parse_hook_accelerator("Win+Numpad3");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->key, 0x63);
    EXPECT_EQ(parsed->modifiers, kWin);
    parsed = platform::keys::parse_hook_accelerator("Meta+Option+f12");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->key, 0x7B);
    EXPECT_EQ(parsed->modifiers, kWin | kAlt);
    parsed = platform::keys::parse_hook_accelerator(" commandorcontrol + numpadenter ");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->key, 0x0D);
    EXPECT_EQ(parsed->modifiers, kCtrl);
    EXPECT_FALSE(platform::keys::parse_hook_accelerator("Win+numpad3"));
    EXPECT_FALSE(platform::keys::parse_hook_accelerator("Ctrl+Numpad10"));
    EXPECT_FALSE(platform::keys::parse_hook_accelerator("Hyper+K"));
    EXPECT_FALSE(platform::keys::parse_hook_accelerator("+"));
    // Reverse lookups take the first entry with the code.
    EXPECT_EQ(platform::keys::capture_key_name(0x0D), "Enter");
    EXPECT_EQ(id("Ctrl+Space"), id("Control+Space"));
    EXPECT_NE(id("Ctrl+Space"), id("Alt+Space"));
}

TEST(DecideShortcutAction, FollowsTheModeTable) {
    struct Case {
        const char* mode;
        bool pressed;
        std::optional<std::string> active;
        ShortcutAction action;
    };
    const ShortcutAction start{ShortcutActionKind::Start, {}};
    const ShortcutAction stop{ShortcutActionKind::Stop, "r1"};
    const ShortcutAction nothing{};
    const Case cases[] = {
        {"toggle", true, std::nullopt, start},        {"toggle", true, "r1", stop},
        {"toggle", false, std::nullopt, nothing},     {"toggle", false, "r1", nothing},
        {"push-to-talk", true, std::nullopt, start},  {"push-to-talk", true, "r1", nothing},
        {"push-to-talk", false, "r1", stop},          {"push-to-talk", false, std::nullopt, nothing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_shortcut_action(c.mode, c.pressed, c.active), c.action)
            << c.mode << (c.pressed ? " pressed" : " released") << (c.active ? " active" : " none");
    }
    EXPECT_EQ(normalize_shortcut_mode(std::string("hold")), "toggle");
    EXPECT_EQ(normalize_shortcut_mode(std::nullopt), "toggle");
    EXPECT_EQ(normalize_shortcut_mode(std::string("push-to-talk")), "push-to-talk");
}

class ShortcutsTest : public ::testing::Test {
protected:
    ShortcutsTest() {
        handler = std::make_shared<ShortcutHandler>(book, recording, [this] { ++shown; }, clock.monotonic(), clock);
        registrar = std::make_unique<ShortcutRegistrar>(service, hook, handler);
    }
    void settle() {
        handler->join_workers();
        hook.drain();
        handler->join_workers();
    }

    ManualClock clock;
    std::shared_ptr<ShortcutBook> book = ShortcutBook::standalone();
    std::shared_ptr<FakeRecording> recording = std::make_shared<FakeRecording>();
    int shown = 0;
    platform::SimulatedGlobalShortcuts service;
    FakeKeyboardInput input;
    KeyboardHook hook{input};
    std::shared_ptr<ShortcutHandler> handler;
    std::unique_ptr<ShortcutRegistrar> registrar;
};

TEST_F(ShortcutsTest, RegistersBothAndSendsWindowsKeyOnesToTheHook) {
    auto warnings = registrar->register_shortcuts(std::string("Alt+5"), std::string("Super+Alt+D"), std::nullopt);
    ASSERT_TRUE(warnings);
    EXPECT_FALSE(warnings->any());
    EXPECT_EQ(service.registered(), (std::vector<std::string>{"Alt+5"}));
    ASSERT_EQ(hook.state().lock().value()->bindings.size(), 1u);
    EXPECT_EQ(hook.state().lock().value()->bindings[0].id, id("Super+Alt+D"));
    // The hook's press of the binding starts a recording.
    input.set_down(0x5B, true);
    input.set_down(0xA4, true);
    EXPECT_TRUE(hook.process(0, KeyEvent{'D', kKeyDown, 0}));
    settle();
    EXPECT_EQ(recording->taken_calls(), (std::vector<std::string>{"start"}));
}

TEST_F(ShortcutsTest, OccupiedCombinationsGetAWarningAndTheOtherStillRegisters) {
    service.occupy("Ctrl+Space");
    auto warnings = registrar->register_shortcuts(std::string("Alt+5"), std::string("Ctrl+Space"), std::nullopt);
    ASSERT_TRUE(warnings);
    EXPECT_FALSE(warnings->show_window);
    EXPECT_EQ(warnings->recording, "occupied");
    EXPECT_EQ(service.registered(), (std::vector<std::string>{"Alt+5"}));
    EXPECT_EQ(json::compact(warnings->to_json()), R"({"recording":"occupied"})");
}

TEST_F(ShortcutsTest, RefusalsLeaveThePreviousRegistrationsInPlace) {
    ASSERT_TRUE(registrar->register_shortcuts(std::string("Alt+5"), std::string("Ctrl+Space"), std::nullopt));
    struct Case {
        std::optional<std::string> show, rec;
        const char* error;
    };
    const Case cases[] = {
        {"Ctrl+Space", "Control+Space", kDuplicateText},
        {"Alt+5", "ctrl+space", kNeedsModifierText},
        {"Ctrl+Esc", "Ctrl+Space", kEscapeRefusedText},
    };
    for (const auto& c : cases) {
        auto result = registrar->register_shortcuts(c.show, c.rec, std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(service.registered(), (std::vector<std::string>{"Alt+5", "Ctrl+Space"}));
    }
    // A duplicate across the service and the hook is found after the service step.
    auto result = registrar->register_shortcuts(std::string("Super+K"), std::string("Command+K"), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kDuplicateText);
}

TEST_F(ShortcutsTest, WindowsKeyShortcutsWarnWhenTheHookIsUnavailable) {
    hook.mark_unavailable();
    auto warnings = registrar->register_shortcuts(std::string("Alt+5"), std::string("Super+Alt+D"), std::nullopt);
    ASSERT_TRUE(warnings);
    EXPECT_FALSE(warnings->show_window);
    EXPECT_EQ(warnings->recording, kWinKeyUnavailableWarning);
}

TEST_F(ShortcutsTest, AnUnavailableServiceReportsNoCombinationAsTaken) {
    platform::UnavailableGlobalShortcuts unavailable(platform::kNoDisplayShortcutsText);
    ShortcutRegistrar without_display(unavailable, hook, handler);
    auto warnings = without_display.register_shortcuts(std::string("Alt+5"), std::string("Ctrl+Space"), std::nullopt);
    ASSERT_TRUE(warnings);
    EXPECT_FALSE(warnings->any()) << json::compact(warnings->to_json());
}

TEST_F(ShortcutsTest, ToggleStartsAndStopsAndIgnoresKeyRepeat) {
    ASSERT_TRUE(registrar->register_shortcuts(std::nullopt, std::string("Ctrl+Space"), std::string("toggle")));
    clock.set_wall(time::from_unix_millis(1'700'000'000'123));
    service.press("Ctrl+Space");
    service.press("Ctrl+Space");  // held down: repeats do nothing
    settle();
    service.release("Ctrl+Space");
    settle();
    EXPECT_EQ(recording->taken_calls(), (std::vector<std::string>{"start"}));
    ASSERT_TRUE(recording->last_request);
    EXPECT_EQ(recording->last_request->triggered_at_ms, 1'700'000'000'123);
    EXPECT_EQ(recording->last_request->slot.text(), "transcription");
    EXPECT_EQ(recording->last_request->origin.text(), "shortcut");
    service.press("Ctrl+Space");
    service.release("Ctrl+Space");
    settle();
    EXPECT_EQ(recording->taken_calls(), (std::vector<std::string>{"stop:rec-1"}));
}

TEST_F(ShortcutsTest, PushToTalkReleaseDuringTheStartStopsTheNewRecording) {
    ASSERT_TRUE(registrar->register_shortcuts(std::nullopt, std::string("Ctrl+Space"), std::string("push-to-talk")));
    recording->hold_start = true;
    service.press("Ctrl+Space");
    // The start blocks on its own thread; the handler went on.
    ASSERT_TRUE(orvi::testing::eventually([&] { return !recording->taken_calls().empty(); }));
    service.release("Ctrl+Space");  // no recording yet: nothing to stop
    recording->release_start();
    settle();
    EXPECT_EQ(recording->taken_calls(), (std::vector<std::string>{"stop:rec-1"}));
}

TEST_F(ShortcutsTest, PushToTalkReleaseRightAfterTheStartStopsTheRecordingOnce) {
    ASSERT_TRUE(registrar->register_shortcuts(std::nullopt, std::string("Ctrl+Space"), std::string("push-to-talk")));
    // The key comes up after the recording exists and before the start path looks at it: both
    // the release and the start path see the key up.
    recording->on_started = [this] { service.release("Ctrl+Space"); };
    service.press("Ctrl+Space");
    settle();
    EXPECT_EQ(recording->taken_calls(), (std::vector<std::string>{"start", "stop:rec-1"}));
}

TEST_F(ShortcutsTest, ARecordingShortcutReplacedWhileHeldDoesNotSwallowItsLaterPresses) {
    ASSERT_TRUE(registrar->register_shortcuts(std::nullopt, std::string("Ctrl+Space"), std::string("toggle")));
    service.press("Ctrl+Space");
    settle();
    // Replaced while its key is down: the release goes to nobody.
    ASSERT_TRUE(registrar->register_shortcuts(std::nullopt, std::string("Ctrl+Alt+R"), std::string("toggle")));
    service.release("Ctrl+Space");
    ASSERT_TRUE(registrar->register_shortcuts(std::nullopt, std::string("Ctrl+Space"), std::string("toggle")));
    EXPECT_EQ(recording->taken_calls(), (std::vector<std::string>{"start"}));
    service.press("Ctrl+Space");
    settle();
    EXPECT_EQ(recording->taken_calls(), (std::vector<std::string>{"stop:rec-1"}));
}

TEST_F(ShortcutsTest, FailedToggleStartStopsTheRecordingThatWonOrReportsTheError) {
    ASSERT_TRUE(registrar->register_shortcuts(std::nullopt, std::string("Ctrl+Space"), std::string("toggle")));
    recording->start_error = "Aufnahme läuft bereits.";
    recording->active_after_failed_start = "rec-other";
    service.press("Ctrl+Space");
    settle();
    EXPECT_EQ(recording->taken_calls(), (std::vector<std::string>{"start", "snapshot", "stop:rec-other"}));
    service.release("Ctrl+Space");
    recording->active_after_failed_start.reset();
    service.press("Ctrl+Space");
    settle();
    EXPECT_EQ(recording->taken_calls(),
              (std::vector<std::string>{"start", "snapshot", "error:Aufnahme läuft bereits."}));
}

TEST_F(ShortcutsTest, BusyRecordingLocksMoveTheDecisionToAWorker) {
    ASSERT_TRUE(registrar->register_shortcuts(std::nullopt, std::string("Ctrl+Space"), std::string("push-to-talk")));
    recording->locks_busy = true;
    recording->active = "rec-9";
    service.press("Ctrl+Space");
    settle();
    service.release("Ctrl+Space");
    settle();
    // The press found rec-9 active (nothing to do); the release stopped it.
    EXPECT_EQ(recording->taken_calls(), (std::vector<std::string>{"snapshot", "snapshot", "stop:rec-9"}));
    // A release whose key is down again by the time the worker runs is dropped.
    book->held_recording_shortcuts->lock().value()->insert(std::to_string(id("Ctrl+Space")));
    recording->active = "rec-10";
    handler->on_shortcut_event(ShortcutHandlerContext{"push-to-talk", std::nullopt, id("Ctrl+Space")},
                               id("Ctrl+Space"), false);
    book->held_recording_shortcuts->lock().value()->insert(std::to_string(id("Ctrl+Space")));
    settle();
    auto calls = recording->taken_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop:rec-10"), 0) << ::testing::PrintToString(calls);
}

TEST_F(ShortcutsTest, ShowWindowShowsOnReleaseAndDebouncesQuickReleases) {
    ASSERT_TRUE(registrar->register_shortcuts(std::string("Alt+5"), std::nullopt, std::nullopt));
    service.press("Alt+5");
    EXPECT_EQ(shown, 0);
    service.release("Alt+5");
    EXPECT_EQ(shown, 1);
    clock.advance(200ms);
    service.release("Alt+5");
    EXPECT_EQ(shown, 1);
    clock.advance(400ms);
    service.release("Alt+5");
    EXPECT_EQ(shown, 2);
    // A poisoned bookkeeping lock still shows.
    book->show_window_release_times->lock().value().poison();
    service.release("Alt+5");
    EXPECT_EQ(shown, 3);
}

TEST_F(ShortcutsTest, WhileCaptureRunsTheServiceLeavesWhatCaptureTakesToIt) {
    ASSERT_TRUE(registrar->register_shortcuts(std::string("Alt+5"), std::string("Shift+F"), std::string("toggle")));
    ASSERT_TRUE(hook.install_shortcut_capture(
        std::make_shared<const std::function<void(const std::string&)>>([](const std::string&) {})));
    service.press("Alt+5");
    service.press("Alt+5");  // repeat
    service.release("Alt+5");
    // Shift alone is not captured: that shortcut still works.
    service.press("Shift+F");
    settle();
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(recording->taken_calls(), (std::vector<std::string>{"start"}));
    // A press taken by capture keeps its release, even when capture has ended in between.
    service.press("Alt+5");
    ASSERT_TRUE(hook.install_shortcut_capture(nullptr));
    service.release("Alt+5");
    EXPECT_EQ(shown, 0);
    service.press("Alt+5");
    service.release("Alt+5");
    EXPECT_EQ(shown, 1);
}

TEST(ConfiguredShortcuts, ReadsTheSettingsLikeTheRegistrationExpects) {
    auto document = json::parse(R"({"shortcuts":{"showWindow":{"enabled":false,"accelerator":"Alt+5"}},
                                    "recording":{"accelerator":"Ctrl+Space","mode":"hold"}})");
    auto configured = read_configured_shortcuts(document.value());
    EXPECT_FALSE(configured.show_window);
    EXPECT_EQ(configured.recording, "Ctrl+Space");
    EXPECT_EQ(configured.mode, "hold");  // registration then treats it as toggle
    document = json::parse(R"({"shortcuts":{"showWindow":{"enabled":"yes","accelerator":"Alt+5"}},
                               "recording":{"accelerator":"","mode":7}})");
    configured = read_configured_shortcuts(document.value());
    EXPECT_EQ(configured.show_window, "Alt+5");
    EXPECT_FALSE(configured.recording);
    EXPECT_EQ(configured.mode, "toggle");
    configured = read_configured_shortcuts(Result<Json>(fail("broken")));
    EXPECT_FALSE(configured.show_window);
    EXPECT_FALSE(configured.recording);
}

TEST(StartupShortcutMessage, NamesTheDefaultsOrTheError) {
    EXPECT_FALSE(startup_shortcut_message(ShortcutWarnings{}));
    EXPECT_EQ(startup_shortcut_message(ShortcutWarnings{"occupied", "occupied"}),
              "hotkey: shortcut could not be registered yet: Alt+5, Ctrl+Space; a retry runs in the background");
    EXPECT_EQ(startup_shortcut_message(ShortcutWarnings{std::nullopt, "occupied"}),
              "hotkey: shortcut could not be registered yet: Ctrl+Space; a retry runs in the background");
    EXPECT_EQ(startup_shortcut_message(Result<ShortcutWarnings>(fail(std::string(kNeedsModifierText)))),
              "hotkey: default global shortcut registration failed; global shortcuts are unavailable, but the "
              "application will continue: Shortcut must include a modifier.");
}

TEST_F(ShortcutsTest, RetryRecoversOnceTheOtherProgramLetsGo) {
    service.occupy("Ctrl+Space");
    ConfiguredShortcuts configured{std::string("Alt+5"), std::string("Ctrl+Space"), "toggle"};
    std::chrono::milliseconds waited{0};
    std::vector<std::chrono::milliseconds> delays;
    auto outcome = shortcut_retry_worker(*registrar, configured, [&](std::chrono::milliseconds delay) {
        delays.push_back(delay);
        waited += delay;
        if (waited >= 10s) service.vacate("Ctrl+Space");
    });
    EXPECT_EQ(outcome.outcome, "recovered");
    EXPECT_EQ(outcome.attempt, 4);
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{750ms, 1500ms, 3000ms, 5000ms}));
    EXPECT_EQ(retry_outcome_message(configured.recording, outcome),
              "shortcut registration retry for Ctrl+Space: recovered (attempt 4)");
    EXPECT_EQ(service.registered(), (std::vector<std::string>{"Alt+5", "Ctrl+Space"}));
}

TEST_F(ShortcutsTest, RetryEndsExhaustedOrFailed) {
    service.occupy("Ctrl+Space");
    std::chrono::milliseconds total{0};
    ConfiguredShortcuts configured{std::nullopt, std::string("Ctrl+Space"), "toggle"};
    auto outcome = shortcut_retry_worker(*registrar, configured, [&](auto delay) { total += delay; });
    EXPECT_EQ(outcome.outcome, "exhausted");
    EXPECT_EQ(outcome.attempt, 8);
    EXPECT_EQ(total, 60250ms);
    configured.recording = "Ctrl+Esc";
    outcome = shortcut_retry_worker(*registrar, configured, [](auto) {});
    EXPECT_EQ(outcome.outcome, "failed");
    EXPECT_EQ(outcome.attempt, 1);
    EXPECT_EQ(outcome.error, kEscapeRefusedText);
    EXPECT_EQ(retry_outcome_message(std::nullopt, outcome), "shortcut registration retry for (none): failed (attempt 1)");
}

}  // namespace
}  // namespace orvi::hotkey

namespace orvi::hotkey {
namespace {

TEST(WorkerThreads, FinishedWorkersAreJoinedAtTheNextStart) {
    WorkerThreads workers;
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(workers.spawn(nullptr, [&ran] { ++ran; }));
        ASSERT_TRUE(orvi::testing::eventually([&] { return ran.load() == i + 1; }));
    }
    // Without the joins at each start every one of them would still be held.
    EXPECT_LE(workers.size(), 2u);
}

}  // namespace
}  // namespace orvi::hotkey

namespace orvi::hotkey {
namespace {

TEST(ShortcutRegistrarClose, EndsTheRetryAtOnceAndRefusesLaterCalls) {
    platform::SimulatedGlobalShortcuts service;
    testing::FakeKeyboardInput input;
    KeyboardHook hook(input);
    ManualClock clock;
    auto handler = std::make_shared<ShortcutHandler>(ShortcutBook::standalone(), nullptr, nullptr, clock.monotonic(), clock);
    ShortcutRegistrar registrar(service, hook, handler);
    service.occupy("Ctrl+Space");
    std::atomic<bool> waiting{false};
    std::thread closer([&] {
        EXPECT_TRUE(orvi::testing::eventually([&] { return waiting.load(); }));
        registrar.close();
    });
    auto outcome = shortcut_retry_worker(registrar, ConfiguredShortcuts{std::nullopt, std::string("Ctrl+Space"), "toggle"},
                                         [&](std::chrono::milliseconds delay) {
                                             waiting = true;
                                             registrar.wait_unless_closed(delay);
                                         });
    closer.join();
    EXPECT_EQ(outcome.outcome, "failed");
    EXPECT_EQ(outcome.error, "shortcut registration has ended");
    // Closed: no wait at all.
    EXPECT_FALSE(registrar.wait_unless_closed(std::chrono::hours(1)));
}

}  // namespace
}  // namespace orvi::hotkey
