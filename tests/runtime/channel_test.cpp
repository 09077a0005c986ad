// Channels: one-shot delivery and closing, watch values and versions, from tasks and threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "support.hpp"

namespace orvi::runtime {
namespace {

using testing::error_of;
using testing::Reports;
using testing::small_runtime;
using namespace std::chrono_literals;

// Checks both channel kinds from coroutines and plain threads. A oneshot carries a single value,
// and dropping either end shows up as an error text at the other. A watch keeps the newest value
// and a version, and its receivers remember the version they last saw, so values may be skipped
// but are not reported as new twice. Tests drop an end by moving it into a local in an inner
// block, whose end destroys it.
class ChannelTest : public ::testing::Test {
protected:
    Reports reports;
    Runtime rt{small_runtime(reports)};
};

// Takes the receiver by value, so it lives in the coroutine frame. block_on flattens the nested
// Result: the channel's own error arrives as the error of `got`.
Task<Result<std::string>> receive(OneshotReceiver<std::string> rx) { co_return co_await rx.recv(); }

TEST_F(ChannelTest, OneshotDeliversToATaskAndClosesWhenTheSenderIsDropped) {
    {
        auto [tx, rx] = make_oneshot<std::string>();
        std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("hello").ok()); });
        Result<std::string> got = rt.block_on(receive(std::move(rx)));
        sender.join();
        EXPECT_EQ(got.value_or("<none>"), "hello");
    }
    {
        auto [tx, rx] = make_oneshot<std::string>();
        std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
        Result<std::string> got = rt.block_on(receive(std::move(rx)));
        dropper.join();
        EXPECT_EQ(error_of(got), "channel closed");
    }
}

TEST_F(ChannelTest, OneshotOnPlainThreads) {
    auto [tx, rx] = make_oneshot<int>();
    // Timing out does not use up the receiver: the same `rx` takes the 5 below.
    EXPECT_EQ(error_of(rx.recv_for(5ms)), "timed out after 5 ms");
    std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(5).ok()); });
    EXPECT_EQ(rx.recv_for(10s).value_or(-1), 5);
    sender.join();
    EXPECT_EQ(error_of(rx.recv_for(1ms)), "channel closed");  // the value was taken

    auto [tx2, rx2] = make_oneshot<int>();
    { auto gone = std::move(tx2); }
    EXPECT_EQ(error_of(rx2.recv_for(10s)), "channel closed");

    auto [tx3, rx3] = make_oneshot<int>();
    { auto gone = std::move(rx3); }
    EXPECT_EQ(error_of(tx3.send(1)), "channel receiver gone");
    // The failed send above used the sender up, so the error changes although the receiver is gone
    // in both cases.
    EXPECT_EQ(error_of(tx3.send(2)), "oneshot sender already used");
}

// Reads the watch until it shows `last`, recording every value seen.
Task<std::vector<int>> follow(WatchReceiver<int> rx, int last) {
    std::vector<int> seen;
    // empty() is tested first because back() on an empty vector is undefined. Skipped values do no
    // harm, as the watch keeps the last one sent.
    while (seen.empty() || seen.back() != last) {
        Result<int> value = co_await rx.changed();
        if (!value.ok()) break;
        seen.push_back(*value);
    }
    co_return seen;
}

TEST_F(ChannelTest, WatchReceiversSeeOnlyNewerValues) {
    auto [tx, rx] = make_watch<int>(0);
    // Values sent before a receiver looks are skipped: it sees the newest only.
    tx.send(1);
    tx.send(2);
    tx.send(3);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.version(), 3u);
    // Copied before `rx` marks version 3 as seen, so the copy still has it to report.
    WatchReceiver<int> copy = rx;
    EXPECT_EQ(rx.changed_for(10s).value_or(-1), 3);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(error_of(rx.changed_for(2ms)), "timed out after 2 ms");
    EXPECT_TRUE(copy.has_changed());  // copies keep their own place
    // subscribe() starts at the current version, so the 3 can be borrowed but does not count as a
    // change.
    WatchReceiver<int> late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(late.borrow(), 3);

    // A racing producer: the follower never goes back and ends on the last value.
    constexpr int kLast = 2000;
    Result<std::vector<int>> followed = fail("not run");
    std::thread follower([&, rx = rx] { followed = rt.block_on(follow(rx, kLast)); });
    for (int i = 4; i <= kLast; ++i) tx.send(i);
    follower.join();
    ASSERT_TRUE(followed.ok()) << followed.error();
    ASSERT_FALSE(followed->empty());
    EXPECT_EQ(followed->back(), kLast);
    // Strictly less: 4, 9, 2000 passes, while a repeated or older value fails.
    for (std::size_t i = 1; i < followed->size(); ++i) EXPECT_LT((*followed)[i - 1], (*followed)[i]);
}

TEST_F(ChannelTest, WatchClosesAfterTheLastValueOnceTheSenderIsGone) {
    auto [tx, rx] = make_watch<std::string>("idle");
    tx.modify([](std::string& s) { s += "/recording"; });
    EXPECT_EQ(tx.borrow(), "idle/recording");
    { auto gone = std::move(tx); }
    // The unseen value is still delivered, then the channel reads as closed.
    EXPECT_EQ(rx.changed_for(10s).value_or("<none>"), "idle/recording");
    EXPECT_EQ(error_of(rx.changed_for(10s)), "channel closed");
    EXPECT_EQ(rx.borrow_and_mark(), "idle/recording");
}

// Works on the caller's receiver through the pointer, so the seen mark stays there: after the 9, a
// second call on `rx` waits for something newer or for the close.
Task<Result<int>> next_value(WatchReceiver<int>* rx) { co_return co_await rx->changed(); }

TEST_F(ChannelTest, WatchWakesWaitingTasksOnSendAndOnClose) {
    auto [tx, rx] = make_watch<int>(0);
    WatchReceiver<int> second = rx;
    auto [ready_tx, ready_rx] = make_oneshot<Result<int>>();
    Result<int> first_seen = fail("not run");
    std::thread waiter([&] { first_seen = rt.block_on(next_value(&rx)); });
    std::thread closer([&] { Result<int> r = rt.block_on(next_value(&second)); (void)ready_tx.send(r); });
    tx.send(9);
    waiter.join();
    EXPECT_EQ(first_seen.value_or(-1), 9);
    // The outer Result is the oneshot's, the inner one the watch's.
    Result<Result<int>> second_seen = ready_rx.recv_for(10s);
    closer.join();
    ASSERT_TRUE(second_seen.ok());
    EXPECT_EQ(second_seen->value_or(-1), 9);

    Result<int> after_close = fail("not run");
    std::thread last([&] { after_close = rt.block_on(next_value(&rx)); });
    { auto gone = std::move(tx); }
    last.join();
    EXPECT_EQ(error_of(after_close), "channel closed");
}

}  // namespace
}  // namespace orvi::runtime
