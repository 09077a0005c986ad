// The exit watch: a step that hangs never holds the process, on the exit path's own thread or
// on one of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/detail/shutdown.hpp"

namespace orvi::test {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void hang() {
    for (;;) std::this_thread::sleep_for(1h);
}

TEST(ExitWatchDeathTest, AHangingStepEndsTheProcessWithTheExitCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // On the path's thread: the process ends once the step's limit has passed.
    EXPECT_EXIT(
        {
            app::ExitWatch watch(5, 60s);
            watch.step("stuck", 200ms, [] { hang(); });
        },
        ::testing::ExitedWithCode(5), "");
    // Still within its limit at the total limit: the total wins.
    EXPECT_EXIT(
        {
            app::ExitWatch watch(6, 300ms);
            watch.step("slow", 60s, [] { hang(); });
        },
        ::testing::ExitedWithCode(6), "");
    // On a thread of its own: the path goes on without it and ends the process at `finish`
    // rather than releasing what the step may still use.
    EXPECT_EXIT(
        {
            app::ExitWatch watch(7, 60s);
            const bool ended = watch.step_apart("stuck", 200ms, [] { hang(); });
            bool later = false;
            watch.step("later", 1s, [&] { later = true; });
            if (!ended && watch.left_steps_behind() && later) watch.finish();
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(ExitWatch, StepsWithinTheirLimitsLeaveTheProcessAlone) {
    app::ExitWatch watch(3, 10s);
    int ran = 0;
    watch.step("quick", 5s, [&] { ++ran; });
    EXPECT_TRUE(watch.step_apart("apart", 5s, [&] { ++ran; }));
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(watch.left_steps_behind());
    watch.finish();  // returns: nothing was left behind
    EXPECT_EQ(watch.code(), 3);
}

}  // namespace
}  // namespace orvi::test
