#include "hotkey/detail/keyboard_hook.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes.hpp"
#include "platform/detail/keys.hpp"

namespace orvi::hotkey {
namespace {

using testing::FakeKeyboardInput;
using testing::FakeRecording;

constexpr std::uint32_t kLWin = 0x5B, kLAlt = 0xA4, kLCtrl = 0xA2, kLShift = 0xA0;
constexpr std::uint32_t kD = 'D', kK = 'K', kF5 = 0x74, kF9 = 0x78, kEnter = 0x0D;

struct Step {
    std::uint32_t key;
    bool down;
    bool taken;
};

// Reports of the hook as text: "press 7", "release 7", "captured X".
struct Reports {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard<std::mutex> lk(mutex);
        lines.push_back(std::move(line));
    }
    ShortcutEventHandler handler(const std::string& tag = "") {
        return std::make_shared<const std::function<void(std::uint32_t, bool)>>([this, tag](std::uint32_t id, bool p) {
            add(tag + (p ? "press " : "release ") + std::to_string(id));
        });
    }
    CaptureCallback capture() {
        return std::make_shared<const std::function<void(const std::string&)>>(
            [this](const std::string& accelerator) { add("captured " + accelerator); });
    }
};

class HookTest : public ::testing::Test {
protected:
    // Feeds the steps, keeping the system's key state in line with them.
    void play(const std::vector<Step>& steps) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const auto& s = steps[i];
            input.set_down(static_cast<platform::keys::VirtualKey>(s.key), s.down);
            bool taken = hook.process(0, KeyEvent{s.key, s.down ? kKeyDown : kKeyUp, 0});
            EXPECT_EQ(taken, s.taken) << "step " << i << " key " << s.key << (s.down ? " down" : " up");
        }
        hook.drain();
    }
    void bind(const char* accelerator, const std::string& tag = "") {
        auto parsed = platform::keys::parse_hook_accelerator(accelerator);
        ASSERT_TRUE(parsed);
        hook.install_bindings({WinKeyBinding{parsed->key, parsed->modifiers, platform::keys::shortcut_id(*parsed)}},
                              reports.handler(tag));
    }
    static std::uint32_t id(const char* accelerator) {
        return platform::keys::shortcut_id(*platform::keys::parse_hook_accelerator(accelerator));
    }

    FakeKeyboardInput input;
    KeyboardHook hook{input};
    Reports reports;
};

TEST_F(HookTest, BoundWindowsKeyShortcutIsTakenReportedOnceAndReleased) {
    bind("Super+Alt+D");
    play({{kLWin, true, false},
          {kLAlt, true, false},
          {kD, true, true},
          {kD, true, true},  // repeat: taken, not reported
          {kD, true, true},
          {kD, false, true},
          {kLAlt, false, false},
          {kLWin, false, false}});
    const auto d = std::to_string(id("Super+Alt+D"));
    EXPECT_EQ(reports.lines, (std::vector<std::string>{"press " + d, "release " + d}));
    // The Start menu mask went out once, marked as ours.
    ASSERT_EQ(input.injections(), 1u);
    auto mask = input.last_injection();
    ASSERT_EQ(mask.size(), 2u);
    EXPECT_EQ(mask[0].key, platform::keys::kStartMenuMask);
    EXPECT_TRUE(mask[0].down);
    EXPECT_FALSE(mask[1].down);
    EXPECT_EQ(mask[0].extra_info, kInjectedInputMarker);
}

TEST_F(HookTest, CombinationsWithoutAnExactBindingPassOn) {
    bind("Super+Alt+D");
    // Win+D (no Alt), Win+Alt+Shift+D (one modifier more), Alt+D (no Win).
    play({{kLWin, true, false}, {kD, true, false}, {kD, false, false}, {kLWin, false, false}});
    play({{kLWin, true, false},
          {kLAlt, true, false},
          {kLShift, true, false},
          {kD, true, false},
          {kD, false, false},
          {kLShift, false, false},
          {kLAlt, false, false},
          {kLWin, false, false}});
    play({{kLAlt, true, false}, {kD, true, false}, {kD, false, false}, {kLAlt, false, false}});
    EXPECT_TRUE(reports.lines.empty());
    EXPECT_EQ(input.injections(), 0u);
}

TEST_F(HookTest, WithNothingInstalledEveryKeyPassesOn) {
    play({{kLCtrl, true, false}, {kK, true, false}, {kK, false, false}, {kLCtrl, false, false}});
    EXPECT_TRUE(reports.lines.empty());
}

struct CaptureCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> reports;
    std::size_t injections;
};

TEST_F(HookTest, CaptureNamesQualifyingCombinationsAndLetOthersThrough) {
    const std::vector<CaptureCase> cases = {
        {"Ctrl+Shift+K",
         {{kLCtrl, true, false}, {kLShift, true, false}, {kK, true, true}, {kK, false, true},
          {kLShift, false, false}, {kLCtrl, false, false}},
         {"captured CmdOrCtrl+Shift+K"},
         0},
        {"Win+Alt+F5",
         {{kLWin, true, true}, {kLAlt, true, false}, {kF5, true, true}, {kF5, false, true}, {kLAlt, false, false},
          {kLWin, false, true}},
         {"captured Super+Alt+F5"},
         1},
        {"Shift+K", {{kLShift, true, false}, {kK, true, false}, {kK, false, false}, {kLShift, false, false}}, {}, 0},
        {"F9 alone", {{kF9, true, true}, {kF9, true, true}, {kF9, false, true}}, {"captured F9"}, 0},
        {"Ctrl+Enter", {{kLCtrl, true, false}, {kEnter, true, true}, {kEnter, false, true}, {kLCtrl, false, false}},
         {"captured CmdOrCtrl+Enter"},
         0},
        {"Win alone", {{kLWin, true, true}, {kLWin, false, true}}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyboardInput case_input;
        KeyboardHook case_hook(case_input);
        Reports case_reports;
        ASSERT_TRUE(case_hook.install_shortcut_capture(case_reports.capture()));
        for (const auto& s : c.steps) {
            case_input.set_down(static_cast<platform::keys::VirtualKey>(s.key), s.down);
            EXPECT_EQ(case_hook.process(0, KeyEvent{s.key, s.down ? kKeyDown : kKeyUp, 0}), s.taken)
                << "key " << s.key << (s.down ? " down" : " up");
        }
        case_hook.drain();
        EXPECT_EQ(case_reports.lines, c.reports);
        EXPECT_EQ(case_input.injections(), c.injections);
    }
}

TEST_F(HookTest, CaptureCountsModifiersHeldBeforeTheHookSawThem) {
    ASSERT_TRUE(hook.install_shortcut_capture(reports.capture()));
    input.set_down(kLCtrl, true);  // no event for it ever reached the hook
    input.set_down(kLAlt, true);
    play({{kK, true, true}, {kK, false, true}});
    EXPECT_EQ(reports.lines, (std::vector<std::string>{"captured CmdOrCtrl+Alt+K"}));
}

TEST_F(HookTest, BindingsAreNotMatchedWhileCapturing) {
    bind("Super+Alt+D");
    ASSERT_TRUE(hook.install_shortcut_capture(reports.capture()));
    play({{kLWin, true, true}, {kLAlt, true, false}, {kD, true, true}, {kD, false, true}, {kLAlt, false, false},
          {kLWin, false, true}});
    EXPECT_EQ(reports.lines, (std::vector<std::string>{"captured Super+Alt+D"}));
    ASSERT_TRUE(hook.install_shortcut_capture(nullptr));
    play({{kLWin, true, false}, {kLAlt, true, false}, {kD, true, true}, {kD, false, true}, {kLAlt, false, false},
          {kLWin, false, false}});
    EXPECT_EQ(reports.lines.size(), 3u);
}

TEST_F(HookTest, ReRegisteringWhileHeldReleasesThroughTheOldHandler) {
    bind("Super+Alt+D", "old ");
    play({{kLWin, true, false}, {kLAlt, true, false}, {kD, true, true}});
    bind("Super+Alt+D", "new ");
    play({{kD, true, true}, {kD, false, true}, {kLAlt, false, false}, {kLWin, false, false}});
    const auto d = std::to_string(id("Super+Alt+D"));
    EXPECT_EQ(reports.lines, (std::vector<std::string>{"old press " + d, "old release " + d}));
}

TEST_F(HookTest, InjectedAndForeignMessagesPassUnseen) {
    bind("Super+Alt+D");
    input.set_down(kLWin, true);
    input.set_down(kLAlt, true);
    EXPECT_FALSE(hook.process(0, KeyEvent{kD, kKeyDown, kInjectedInputMarker}));
    EXPECT_FALSE(hook.process(0, KeyEvent{kD, 0x0200, 0}));      // not a key message
    EXPECT_FALSE(hook.process(0, KeyEvent{0x10044, kKeyDown, 0}));  // code out of range
    EXPECT_FALSE(hook.process(-1, KeyEvent{kD, kKeyDown, 0}));
    EXPECT_TRUE(hook.process(0, KeyEvent{kD, kSysKeyDown, 0}));  // system key-down counts
    hook.drain();
    EXPECT_EQ(reports.lines.size(), 1u);
}

TEST_F(HookTest, EscapeCancelsTheRunOrTheRecordingAndOtherwisePassesOn) {
    struct Case {
        const char* name;
        std::uint64_t marker;
        std::optional<std::string> active;
        bool busy;
        bool taken;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"run working", 8, std::nullopt, false, true, {"cancel-run:7"}},
        {"recording", 0, "rec-1", false, true, {"cancel:rec-1"}},
        {"locks busy", 0, "rec-2", true, true, {"snapshot", "cancel:rec-2"}},
        {"nothing running", 0, std::nullopt, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyboardInput case_input;
        KeyboardHook case_hook(case_input);
        auto recording = std::make_shared<FakeRecording>();
        recording->marker = c.marker;
        recording->active = c.active;
        recording->locks_busy = c.busy;
        // Before the Escape slot is filled, Escape always passes on.
        EXPECT_FALSE(case_hook.process(0, KeyEvent{0x1B, kKeyDown, 0}));
        case_hook.set_escape_target(recording);
        EXPECT_EQ(case_hook.process(0, KeyEvent{0x1B, kKeyDown, 0}), c.taken);
        case_hook.drain();
        EXPECT_EQ(recording->taken_calls(), c.calls);
    }
}

TEST_F(HookTest, UnusableStateOrDeliveryRefusesCapture) {
    {
        FakeKeyboardInput case_input;
        KeyboardHook case_hook(case_input);
        case_hook.mark_unavailable();
        EXPECT_EQ(case_hook.install_shortcut_capture(reports.capture()).error(), kCaptureUnavailableText);
        EXPECT_TRUE(case_hook.install_shortcut_capture(nullptr));  // ending capture still works
    }
    {
        FakeKeyboardInput case_input;
        KeyboardHook case_hook(case_input);
        case_hook.refuse_delivery_thread();
        EXPECT_EQ(case_hook.install_shortcut_capture(reports.capture()).error(), kDeliveryUnavailableText);
    }
    {
        bind("Super+Alt+D");
        hook.state().lock().value().poison();
        EXPECT_EQ(hook.install_shortcut_capture(reports.capture()).error(), kCaptureLockText);
        input.set_down(kLWin, true);
        input.set_down(kLAlt, true);
        EXPECT_FALSE(hook.process(0, KeyEvent{kD, kKeyDown, 0}));  // a poisoned state passes everything
    }
}

}  // namespace
}  // namespace orvi::hotkey
