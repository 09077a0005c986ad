#include "hotkey/detail/shortcut_capture.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "support/fake_shell.hpp"

namespace orvi::hotkey {
namespace {

class CaptureTest : public ::testing::Test {
protected:
    // Ctrl+Alt+R pressed anywhere; answers whether R was taken.
    bool press_ctrl_alt_r() {
        input.set_down(0xA2, true);
        input.set_down(0xA4, true);
        bool taken = hook.process(0, KeyEvent{'R', kKeyDown, 0});
        taken = hook.process(0, KeyEvent{'R', kKeyUp, 0}) && taken;
        input.set_down(0xA2, false);
        input.set_down(0xA4, false);
        hook.drain();
        return taken;
    }
    std::vector<std::string> captured_events() {
        std::vector<std::string> out;
        for (const auto& e : shell.events()) {
            if (e.event == "shortcut-captured") out.push_back(e.target.label + " " + json::compact(e.payload));
        }
        return out;
    }

    testing::FakeShell shell;
    testing::FakeKeyboardInput input;
    KeyboardHook hook{input};
    CaptureSessionSlot slot;
};

TEST_F(CaptureTest, SessionReportsToItsWindowAndEndsOnlyByItsOwnStop) {
    ASSERT_TRUE(set_shortcut_capture(shell, hook, slot, "chat-1", true, "s-a"));
    EXPECT_TRUE(press_ctrl_alt_r());
    EXPECT_EQ(captured_events(), (std::vector<std::string>{R"(chat-1 {"sessionId":"s-a","accelerator":"CmdOrCtrl+Alt+R"})"}));

    // Window B takes over; A's late stop leaves B's session running.
    ASSERT_TRUE(set_shortcut_capture(shell, hook, slot, "chat-2", true, "s-b"));
    ASSERT_TRUE(set_shortcut_capture(shell, hook, slot, "chat-1", false, "s-a"));
    ASSERT_TRUE(set_shortcut_capture(shell, hook, slot, "chat-2", false, "s-other"));
    EXPECT_TRUE(press_ctrl_alt_r());
    auto events = captured_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], R"(chat-2 {"sessionId":"s-b","accelerator":"CmdOrCtrl+Alt+R"})");

    ASSERT_TRUE(set_shortcut_capture(shell, hook, slot, "chat-2", false, "s-b"));
    EXPECT_FALSE(slot.lock().value()->has_value());
    EXPECT_FALSE(press_ctrl_alt_r());  // capture is off: R reaches the application
    EXPECT_EQ(captured_events().size(), 2u);
}

TEST_F(CaptureTest, SessionIdsOutsideOneTo128BytesAreRefused) {
    EXPECT_EQ(set_shortcut_capture(shell, hook, slot, "chat-1", true, "").error(), kInvalidCaptureSessionText);
    EXPECT_EQ(set_shortcut_capture(shell, hook, slot, "chat-1", true, std::string(129, 'x')).error(),
              kInvalidCaptureSessionText);
    EXPECT_TRUE(set_shortcut_capture(shell, hook, slot, "chat-1", true, std::string(128, 'x')));
}

TEST_F(CaptureTest, FailuresKeepTheStoredSession) {
    ASSERT_TRUE(set_shortcut_capture(shell, hook, slot, "chat-1", true, "s-a"));
    hook.mark_unavailable();
    EXPECT_EQ(set_shortcut_capture(shell, hook, slot, "chat-2", true, "s-b").error(), kCaptureUnavailableText);
    EXPECT_EQ(slot.lock().value()->value().window_label, "chat-1");
    slot.lock().value().poison();
    EXPECT_EQ(set_shortcut_capture(shell, hook, slot, "chat-1", false, "s-a").error(), kCaptureLockText);
}

TEST_F(CaptureTest, ClosingTheCapturingWindowLeavesNoCaptureInstalled) {
    ASSERT_TRUE(set_shortcut_capture(shell, hook, slot, "chat-1", true, "s-a"));
    end_shortcut_capture_for_window(hook, slot, "chat-2");
    EXPECT_TRUE(slot.lock().value()->has_value());
    end_shortcut_capture_for_window(hook, slot, "chat-1");
    EXPECT_FALSE(slot.lock().value()->has_value());
    EXPECT_FALSE(hook.state().lock().value()->capture);
}

}  // namespace
}  // namespace orvi::hotkey
