// The X server going away while several threads hold connections to it: the process ends once,
// with its text, instead of running its exit handlers from each of those threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/detail/x11_desktop.hpp"
#include "platform_x11/xvfb.hpp"

namespace orvi::platform {
namespace {

using namespace std::chrono_literals;

void lose_the_display_under_two_threads() {
    std::optional<test::Xvfb> xvfb(std::in_place);
    if (xvfb->display.empty()) ::_exit(2);
    auto clipboard = open_x11_clipboard(xvfb->display);
    auto windows = open_x11_desktop_windows(xvfb->display);
    if (!clipboard || !windows) ::_exit(3);
    if (!(*windows)->watch_foreground([](NativeWindow) {})) ::_exit(4);
    xvfb.reset();
    std::this_thread::sleep_for(20s);
    ::_exit(5);
}

TEST(LostDisplay, EndsTheProcessOnceWithItsText) {
    {
        test::Xvfb probe;
        if (probe.display.empty()) GTEST_SKIP() << "Xvfb could not start on this machine";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(lose_the_display_under_two_threads(), ::testing::ExitedWithCode(1),
                "The connection to the X display was lost");
}

}  // namespace
}  // namespace orvi::platform
