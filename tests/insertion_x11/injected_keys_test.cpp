// The keyboard hook on a real X server tells the insertion's key input from a user's keys: the
// chords and characters the insertion sends reach the hook procedure marked as injected, keys
// from another XTest client (xdotool, standing in for the user) do not.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/detail/keyboard_hook_source.hpp"
#include "platform/detail/x11_desktop.hpp"
#include "platform/detail/x11_keyboard_hook.hpp"
#include "support/eventually.hpp"
#include "desktop_session.hpp"

namespace orvi::platform {
namespace {

using namespace std::chrono_literals;

// One call of the hook procedure; `marked` records whether the event's extra info equalled the
// injected-input marker.
struct Seen {
    std::uint32_t key;
    std::uint32_t message;
    bool marked;
};

TEST(InjectedKeys, TheHookPassesTheInsertionsKeysMarked) {
    test::Xvfb xvfb;
    if (xvfb.display.empty()) GTEST_SKIP() << "Xvfb could not start on this machine";
    X11KeyboardHook hook(xvfb.display);
    std::mutex mutex;
    std::vector<Seen> seen;
    std::promise<void> installed;
    HookCallbacks callbacks;
    // Runs while the hook runs on the runner thread, as the test thread polls the count, so both
    // take the mutex around `seen`.
    callbacks.proc = [&](int, const KeyEvent& event) {
        std::lock_guard<std::mutex> lk(mutex);
        seen.push_back({event.key, event.message, event.extra_info == kInjectedInputMarker});
        return false;
    };
    // Keys sent before the hook is in place would be missed, so the test waits for this promise
    // before it sends any.
    callbacks.installed = [&] { installed.set_value(); };
    std::thread runner([&] { ASSERT_TRUE(hook.run(callbacks)); });
    ASSERT_EQ(installed.get_future().wait_for(10s), std::future_status::ready);

    auto keys = open_x11_key_input(xvfb.display);
    ASSERT_TRUE(keys) << keys.error();
    // Control goes down first and up last around V: four events, in the order they are checked
    // below.
    ASSERT_TRUE((*keys)->send({{vk::kControl, 0, true}, {vk::kV, 0, true}, {vk::kV, 0, false}, {vk::kControl, 0, false}}));
    ASSERT_EQ(test::xdotool(xvfb.display, {"key", "b"}), 0) << "xdotool is needed (scripts/setup.sh)";
    auto count = [&] {
        std::lock_guard<std::mutex> lk(mutex);
        return seen.size();
    };
    // Four events from the chord plus press and release of b make six. A timeout here does not
    // leave the test, so the hook is still stopped and its thread joined.
    EXPECT_TRUE(testing::eventually([&] { return count() >= 6; }, 10s));
    hook.stop();
    runner.join();

    std::lock_guard<std::mutex> lk(mutex);
    std::vector<Seen> ours;
    std::vector<Seen> users;
    // Split by key (0x42 is B), not by mark, so that a wrong mark shows up in the checks below.
    for (const auto& s : seen) (s.key == 0x42 ? users : ours).push_back(s);
    ASSERT_EQ(ours.size(), 4u);
    // The chord was sent with the general Control code; the hook reports the left one.
    EXPECT_EQ(ours[0].key, vk::kLeftControl);
    EXPECT_EQ(ours[1].key, vk::kV);
    for (const auto& s : ours) EXPECT_TRUE(s.marked) << s.key;
    ASSERT_EQ(users.size(), 2u);
    for (const auto& s : users) EXPECT_FALSE(s.marked);
}

}  // namespace
}  // namespace orvi::platform

namespace orvi::platform {
namespace {

TEST(InsertionSession, WaylandAndNoDisplayAnswerUnavailable) {
    {
        // Overridden for this block only; the case without a display follows with its own values.
        test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
        const InsertionDesktop desktop = open_insertion_desktop();
        EXPECT_TRUE(desktop.wayland);
        EXPECT_FALSE(desktop.x11);
        EXPECT_EQ(desktop.unavailable_reason, kWaylandInsertionText);
        // Without a desktop the parts can still be called: they answer with the reason or an empty
        // value.
        EXPECT_EQ(desktop.keys->send({{vk::kV, 0, true}}).error(), kWaylandInsertionText);
        EXPECT_EQ(desktop.clipboard->sequence_number(), 0u);
        EXPECT_FALSE(desktop.windows->watch_foreground([](NativeWindow) {}));
    }
    test::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
    test::ScopedEnv session("XDG_SESSION_TYPE", nullptr);
    test::ScopedEnv no_display("DISPLAY", nullptr);
    const InsertionDesktop desktop = open_insertion_desktop();
    EXPECT_FALSE(desktop.x11);
    EXPECT_EQ(desktop.unavailable_reason, kNoDisplayInsertionText);
    // The clipboard puts its own prefix before the reason, whereas key input above returns the
    // bare text.
    EXPECT_EQ(desktop.clipboard->write({}).error(), std::string("Clipboard could not be written: ") + kNoDisplayInsertionText);
}

}  // namespace
}  // namespace orvi::platform
