// Async mutex: exclusion across tasks and threads, arrival order, poisoning.
#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "support.hpp"

namespace orvi::runtime {
namespace {

using testing::error_of;
using testing::eventually;
using testing::Reports;
using testing::small_runtime;
using namespace std::chrono_literals;

// Drives one mutex from coroutines and plain threads together and checks that no update is lost,
// that waiters are served first come first served, and that a failing holder leaves an error
// behind. Coroutines wait in lock(), threads in lock_blocking(), and both get a Result whose guard
// gives the lock back when destroyed. Tests that depend on who is queued watch waiting() before
// they go on. Spawned tasks cannot be joined, so their effects are polled with eventually().
class AsyncMutexTest : public ::testing::Test {
protected:
    Reports reports;
    // Must come after `reports`: the failure sink holds a plain pointer to that object, and
    // members are destroyed in reverse order, so the runtime goes first.
    Runtime rt{small_runtime(reports)};
};

// Lets other tasks run in the middle of a read-modify-write, so that a lost update shows.
Task<void> yield_now() {
    auto executor = co_await boost::asio::this_coro::executor;
    // Suspends and queues the rest of the task behind work already posted; the caller keeps its
    // guard meanwhile and may resume on another worker.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

Task<Status> add_in_task(AsyncMutex<long>* counter, int times) {
    for (int i = 0; i < times; ++i) {
        Result<AsyncMutex<long>::Guard> guard = co_await counter->lock();
        if (!guard.ok()) co_return fail(guard.error());
        const long before = **guard;
        // With the lock held across this suspension, an intruder would read the same `before`: two
        // tasks reading 10 would both store 11, and one increment would be missing from the final
        // sum.
        co_await yield_now();
        **guard = before + 1;
    }
    co_return Status{};
}

TEST_F(AsyncMutexTest, TasksAndThreadsExcludeEachOther) {
    AsyncMutex<long> counter(0);
    constexpr int kTasks = 6, kThreads = 3, kTimes = 150;
    std::vector<std::thread> callers;
    for (int t = 0; t < kTasks; ++t) {
        callers.emplace_back([&] { EXPECT_TRUE(rt.block_on(add_in_task(&counter, kTimes)).ok()); });
    }
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < kTimes; ++i) {
                auto guard = counter.lock_blocking();
                ASSERT_TRUE(guard.ok());
                const long before = **guard;
                std::this_thread::yield();
                **guard = before + 1;
            }
        });
    }
    for (std::thread& t : callers) t.join();
    auto guard = counter.lock_blocking();
    ASSERT_TRUE(guard.ok());
    // Six tasks and three threads add 150 each: 9 * 150 = 1350.
    EXPECT_EQ(**guard, long{kTasks + kThreads} * kTimes);
    EXPECT_EQ(error_of(counter.try_lock()), "");  // held by `guard`: busy
}

Task<void> append_when_locked(AsyncMutex<std::vector<int>>* order, int id) {
    auto guard = co_await order->lock();
    if (guard.ok()) (*guard)->push_back(id);
}

TEST_F(AsyncMutexTest, WaitersAreServedInArrivalOrder) {
    AsyncMutex<std::vector<int>> order;
    auto held = order.lock_blocking();
    ASSERT_TRUE(held.ok());
    std::vector<std::thread> threads;
    for (int id = 0; id < 6; ++id) {
        if (id % 2 == 0) {
            rt.spawn(append_when_locked(&order, id));
        } else {
            threads.emplace_back([&order, id] {
                auto guard = order.lock_blocking();
                if (guard.ok()) (*guard)->push_back(id);
            });
        }
        // Waits until this id is queued before starting the next; otherwise scheduling would
        // decide the arrival order, and 0 to 5 could not be expected below.
        ASSERT_TRUE(eventually([&] { return order.waiting() == static_cast<std::size_t>(id + 1); }));
    }
    { auto release = std::move(*held); }
    for (std::thread& t : threads) t.join();
    // The joins cover the odd ids alone. An empty queue may still leave the last waiter inside the
    // lock, so try_lock must succeed as well; its guard is a temporary and is released at once.
    ASSERT_TRUE(eventually([&] { return order.waiting() == 0 && order.try_lock().ok(); }));
    auto guard = order.lock_blocking();
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(**guard, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

Task<void> fail_inside(AsyncMutex<int>* value) {
    auto guard = co_await value->lock();
    if (!guard.ok()) co_return;
    **guard = -1;  // half-done change
    co_await sleep_for(1ms);
    throw std::runtime_error("parse error");
}
Task<std::string> lock_error(AsyncMutex<int>* value) {
    auto guard = co_await value->lock();
    co_return error_of(guard);
}

TEST_F(AsyncMutexTest, AHolderFailingByExceptionPoisonsForTasksAndThreads) {
    AsyncMutex<int> value(1);
    rt.spawn(fail_inside(&value));
    ASSERT_TRUE(eventually([&] { return value.poisoned(); }));
    EXPECT_EQ(rt.block_on(lock_error(&value)).value_or(""), "poisoned lock: another task failed inside");
    EXPECT_EQ(error_of(value.lock_blocking()), "poisoned lock: another task failed inside");
    EXPECT_EQ(error_of(value.try_lock()), "poisoned lock: another task failed inside");
    // The lock is poisoned while the stack unwinds, before the runtime can catch and report the
    // exception, so the report needs a wait of its own.
    ASSERT_TRUE(eventually([&] { return !reports.texts().empty(); }));
    EXPECT_EQ(reports.texts(), std::vector<std::string>{"task failed: parse error"});

    // A thread failing inside poisons too, and the owner's text replaces the default one.
    AsyncMutex<int> settings(0, "settings lock poisoned");
    std::thread failing([&] {
        try {
            auto guard = settings.lock_blocking();
            throw std::runtime_error("disk full");
        } catch (const std::exception&) {
        }
    });
    failing.join();
    EXPECT_EQ(rt.block_on(lock_error(&settings)).value_or(""), "settings lock poisoned");

    // Leaving normally does not poison; poison() does.
    AsyncMutex<int> plain(0);
    { auto guard = plain.lock_blocking(); }
    EXPECT_FALSE(plain.poisoned());
    {
        auto guard = plain.lock_blocking();
        ASSERT_TRUE(guard.ok());
        guard->poison();
    }
    EXPECT_EQ(error_of(plain.lock_blocking()), "poisoned lock: another task failed inside");
}

TEST_F(AsyncMutexTest, WaitersQueuedBehindAFailingHolderGetThePoisonText) {
    AsyncMutex<int> value(0);
    Result<std::string> queued = fail("not run");
    {
        auto held = value.lock_blocking();
        ASSERT_TRUE(held.ok());
        std::thread waiter([&] { queued = rt.block_on(lock_error(&value)); });
        ASSERT_TRUE(eventually([&] { return value.waiting() == 1; }));
        try {
            // Moves ownership inside the try block, so that unwinding releases the lock. If `held`
            // kept it, the join below would wait forever, since `held` is still in scope there.
            auto guard = std::move(*held);
            throw std::runtime_error("interrupted");
        } catch (const std::exception&) {
        }
        waiter.join();
    }
    EXPECT_EQ(queued.value_or("<none>"), "poisoned lock: another task failed inside");
    EXPECT_EQ(value.waiting(), 0u);
}

}  // namespace
}  // namespace orvi::runtime
