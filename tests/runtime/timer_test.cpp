// Timers and cancellation: sleeps, time limits, tokens and their callbacks.
#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "runtime/cancel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"

namespace orvi::runtime {
namespace {

using testing::error_of;
using testing::Reports;
using testing::small_runtime;
using namespace std::chrono_literals;

// Checks that sleeps, time limits and tokens end in the right way and tell the caller how.
// with_timeout runs a task against a limit and folds value, exception and time-out into one Result
// or Status; given a source, it also cancels that source when the limit passes. A CancelSource
// hands out tokens that can be slept on, awaited, waited for on a thread or given callbacks.
// Sleeps of 10 s or 1 h stand for work that must be cut short.
class TimerTest : public ::testing::Test {
protected:
    Reports reports;
    Runtime rt{small_runtime(reports)};
};

Task<int> answer_after(std::chrono::milliseconds delay, int value) {
    co_await sleep_for(delay);
    co_return value;
}
Task<void> sleep_then_throw() {
    co_await sleep_for(1ms);
    throw std::runtime_error("socket reset");
}
Task<Result<int>> failing_lookup() { co_return fail("no such model"); }

Task<void> time_limits() {
    Result<int> late = co_await with_timeout(answer_after(10s, 1), 20ms);
    EXPECT_EQ(error_of(late), "timed out after 20 ms");

    Result<int> quick = co_await with_timeout(answer_after(0ms, 7), 10s);
    EXPECT_EQ(quick.value_or(-1), 7);

    Status failed = co_await with_timeout(sleep_then_throw(), 10s);
    EXPECT_EQ(error_of(failed), "task failed: socket reset");

    Result<int> flat = co_await with_timeout(failing_lookup(), 10s);  // Result<int>, not Result<Result<int>>
    EXPECT_EQ(error_of(flat), "no such model");
}

TEST_F(TimerTest, WithTimeoutAnswersTheResultOrTheTimeOut) {
    Status run = rt.block_on(time_limits());
    EXPECT_TRUE(run.ok()) << run.error();
    // The time-out and the exception went back to the awaiting caller; neither may also reach the
    // failure sink.
    EXPECT_TRUE(reports.texts().empty());
}

// Sleeps until cancelled and tells through `done` how the sleep ended.
Task<void> cancellable_sleeper(CancelToken token, OneshotSender<SleepEnd> done) {
    SleepEnd end = co_await sleep_for(1h, token);
    (void)done.send(end);
}

TEST_F(TimerTest, CancelWakesASleepingTask) {
    CancelSource source;
    auto [tx, rx] = make_oneshot<SleepEnd>();
    rt.spawn(cancellable_sleeper(source.token(), std::move(tx)));
    EXPECT_FALSE(rx.try_recv().has_value());
    EXPECT_TRUE(source.cancel());
    EXPECT_FALSE(source.cancel());  // only the first call cancels
    // Whether cancel() came before or during the sleep does not matter, since a sleep on a
    // cancelled token ends at once with Cancelled.
    Result<SleepEnd> end = rx.recv_for(10s);
    ASSERT_TRUE(end.ok()) << end.error();
    EXPECT_EQ(*end, SleepEnd::Cancelled);
}

Task<void> sleep_outcomes(CancelSource* source) {
    EXPECT_EQ(co_await sleep_for(1ms, source->token()), SleepEnd::Elapsed);
    // A default token has no source, so this is a plain timed sleep.
    EXPECT_EQ(co_await sleep_for(1ms, CancelToken{}), SleepEnd::Elapsed);
    source->cancel();
    EXPECT_EQ(co_await sleep_for(1h, source->token()), SleepEnd::Cancelled);  // already cancelled
    co_await source->token().until_cancelled();                              // returns at once
}

TEST_F(TimerTest, SleepEndsByTimeOrByAnEarlierCancel) {
    CancelSource source;
    EXPECT_TRUE(rt.block_on(sleep_outcomes(&source)).ok());
}

Task<void> wait_for_cancel(CancelToken token, OneshotSender<bool> done) {
    co_await token.until_cancelled();
    (void)done.send(token.cancelled());
}
Task<int> listening_work(CancelToken token) {
    co_await sleep_for(1h, token);
    // If the work gets here after the limit has cancelled the token, this 1 must not replace the
    // time-out as the outcome.
    co_return 1;
}
// The source is taken by value, yet copies share one state: the test's own object reads as
// cancelled afterwards.
Task<Result<int>> time_limit_with_cancel(CancelSource source) {
    co_return co_await with_timeout(listening_work(source.token()), 10ms, source);
}

TEST_F(TimerTest, TokensWakeWaitersAndRunCallbacksOnce) {
    CancelSource source;
    CancelToken token = source.token();
    auto [tx, rx] = make_oneshot<bool>();
    rt.spawn(wait_for_cancel(token, std::move(tx)));

    std::atomic<int> kept{0};
    std::atomic<int> dropped{0};
    // The registration has to be kept: destroying it removes the callback, as the `dropped` count
    // of 0 shows below.
    CancelRegistration keep = token.on_cancel([&] { ++kept; });
    { CancelRegistration gone = token.on_cancel([&] { ++dropped; }); }

    std::thread waiter_thread([&] { EXPECT_TRUE(token.wait_for(10s)); });
    EXPECT_FALSE(token.wait_for(1ms));  // not yet
    source.cancel();
    // A repeated cancel must not run the callback again, so `kept` stays at 1.
    source.cancel();
    waiter_thread.join();

    Result<bool> woke = rx.recv_for(10s);
    ASSERT_TRUE(woke.ok()) << woke.error();
    EXPECT_TRUE(*woke);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);

    std::atomic<int> late{0};
    CancelRegistration after = token.on_cancel([&] { ++late; });  // runs at once
    EXPECT_EQ(late, 1);
    EXPECT_FALSE(CancelToken{}.cancellable());
}

TEST_F(TimerTest, TimeOutCancelsTheGivenSource) {
    CancelSource source;
    Result<int> outcome = rt.block_on(time_limit_with_cancel(source));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "timed out after 10 ms");
    EXPECT_TRUE(source.cancelled());
}

}  // namespace
}  // namespace orvi::runtime
