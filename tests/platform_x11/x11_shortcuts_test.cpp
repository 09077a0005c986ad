// Global shortcuts on a real X server: the test starts its own Xvfb and presses keys with
// xdotool, as a user would.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hotkey/detail/shortcuts.hpp"
#include "platform/detail/x11_global_shortcuts.hpp"
#include "../hotkey/fakes.hpp"
#include "xvfb.hpp"
#include "support/eventually.hpp"

// Last: Xlib's macros (None, Status, True) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace orvi::platform {
namespace {

using namespace std::chrono_literals;
using test::xdotool;

class X11ShortcutsTest : public test::XvfbServiceTest {
protected:
    // Waits until `count` events arrived.
    bool wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lk(mutex);
        return cv.wait_for(lk, 5s, [&] { return events.size() >= count; });
    }
    platform::ShortcutHandler collect() {
        return [this](const std::string& accelerator, platform::ShortcutState state) {
            std::lock_guard<std::mutex> lk(mutex);
            events.push_back(accelerator + (state == platform::ShortcutState::Pressed ? " pressed" : " released"));
            cv.notify_all();
        };
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;
};

TEST_F(X11ShortcutsTest, AKeyPressReachesTheRegisteredShortcutAndOthersDoNot) {
    ASSERT_TRUE(service->register_all({"Ctrl+Alt+K", "Alt+5"}, collect()));
    ASSERT_EQ(xdotool(xvfb.display, {"key", "ctrl+alt+k"}), 0) << "xdotool is needed (scripts/setup.sh)";
    ASSERT_TRUE(wait_for(2));
    ASSERT_EQ(xdotool(xvfb.display, {"key", "ctrl+k", "alt+5"}), 0);
    ASSERT_TRUE(wait_for(4));
    std::lock_guard<std::mutex> lk(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"Ctrl+Alt+K pressed", "Ctrl+Alt+K released", "Alt+5 pressed",
                                                "Alt+5 released"}));
}

// Registrations from another thread while shortcut keys keep arriving: neither side waits
// for the other for good, and every press reaches its handler.
TEST_F(X11ShortcutsTest, RegisteringWhileKeysArriveNeitherHangsNorLosesAPress) {
    ASSERT_TRUE(service->register_shortcut("Alt+5", collect()));
    auto churn = std::async(std::launch::async, [this] {
        for (int i = 0; i < 300; ++i) {
            if (!service->register_shortcut("Alt+6", [](const std::string&, platform::ShortcutState) {})) return false;
            if (!service->unregister("Alt+6")) return false;
        }
        return true;
    });
    Display* typist = XOpenDisplay(xvfb.display.c_str());
    ASSERT_NE(typist, nullptr);
    const KeyCode alt = XKeysymToKeycode(typist, XK_Alt_L);
    const KeyCode five = XKeysymToKeycode(typist, XK_5);
    constexpr int kPresses = 100;
    for (int i = 0; i < kPresses; ++i) {
        XTestFakeKeyEvent(typist, alt, True, CurrentTime);
        XTestFakeKeyEvent(typist, five, True, CurrentTime);
        XTestFakeKeyEvent(typist, five, False, CurrentTime);
        XTestFakeKeyEvent(typist, alt, False, CurrentTime);
        XSync(typist, False);
    }
    XCloseDisplay(typist);
    if (churn.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "registration and the event thread wait for each other";
        std::abort();  // the fixture could not be torn down
    }
    EXPECT_TRUE(churn.get());
    ASSERT_TRUE(wait_for(2 * kPresses));
    std::lock_guard<std::mutex> lk(mutex);
    EXPECT_EQ(std::count(events.begin(), events.end(), "Alt+5 pressed"), kPresses);
}

// The shortcuts are registered anew whenever their settings are applied; a key held across
// that still reports its release, to the handler its press went to.
TEST_F(X11ShortcutsTest, AKeyHeldWhileTheShortcutsAreRegisteredAnewReportsItsRelease) {
    ASSERT_TRUE(service->register_shortcut("Ctrl+Space", collect()));
    ASSERT_EQ(xdotool(xvfb.display, {"keydown", "ctrl+space"}), 0);
    ASSERT_TRUE(wait_for(1));
    ASSERT_TRUE(service->unregister_all());
    ASSERT_EQ(xdotool(xvfb.display, {"keyup", "space", "ctrl"}), 0);
    EXPECT_TRUE(wait_for(2)) << "the release was lost";
    ASSERT_TRUE(service->register_shortcut("Ctrl+Space", [](const std::string&, platform::ShortcutState) {}));
    std::lock_guard<std::mutex> lk(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"Ctrl+Space pressed", "Ctrl+Space released"}));
}

TEST_F(X11ShortcutsTest, ACombinationAnotherClientGrabbedIsRefusedUntilReleased) {
    auto other = X11GlobalShortcuts::open(xvfb.display);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other.value()->register_shortcut("Ctrl+Space", collect()));
    auto refused = service->register_shortcut("Control+Space", collect());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Control+Space is held by another program");
    ASSERT_TRUE(other.value()->unregister("Ctrl+Space"));
    EXPECT_TRUE(service->register_shortcut("Control+Space", collect()));
}

TEST_F(X11ShortcutsTest, TheRecordingShortcutStartsAndStopsADictation) {
    testing::FakeKeyboardInput input;
    hotkey::KeyboardHook hook(input);
    auto recording = std::make_shared<testing::FakeRecording>();
    ManualClock clock;
    auto handler = std::make_shared<hotkey::ShortcutHandler>(hotkey::ShortcutBook::standalone(), recording,
                                                             [] {}, clock.monotonic(), clock);
    hotkey::ShortcutRegistrar registrar(*service, hook, handler);
    auto warnings = registrar.register_shortcuts(std::nullopt, std::string("Ctrl+Space"), std::string("push-to-talk"));
    ASSERT_TRUE(warnings);
    EXPECT_FALSE(warnings->any());
    ASSERT_EQ(xdotool(xvfb.display, {"keydown", "ctrl+space"}), 0);
    const bool started = orvi::testing::eventually([&] { return static_cast<bool>(recording->active); });
    // The keys come up whatever happened, so no press is left held for the teardown.
    ASSERT_EQ(xdotool(xvfb.display, {"keyup", "space", "ctrl"}), 0);
    ASSERT_TRUE(started) << "the press did not start a recording";
    EXPECT_TRUE(orvi::testing::eventually([&] { return !recording->active; })) << "the release did not stop it";
    auto joined = std::async(std::launch::async, [&] { handler->join_workers(); });
    if (joined.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "a shortcut worker never finished";
        std::abort();  // the handler could not be torn down
    }
    EXPECT_EQ(recording->taken_calls(), (std::vector<std::string>{"start", "stop:rec-1"}));
}

}  // namespace
}  // namespace orvi::platform
