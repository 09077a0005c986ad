// Runtime: tasks on workers, the blocking pool, block_on and shutdown.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "runtime/blocking_prefixed.hpp"
#include "runtime/timer.hpp"
#include "support.hpp"

namespace orvi::runtime {
namespace {

using testing::eventually;
using testing::Reports;
using testing::small_runtime;
using namespace std::chrono_literals;

// Takes a Runtime through its life: tasks meeting on the workers, jobs on the blocking pool,
// failures turned into texts, and shutdown with work still open. A failure goes to the sink for
// spawned tasks and into the returned Result for block_on and spawn_blocking. Gate, Seen and
// JobSignals let tests wait for a known state shared between threads. Weak pointers show that
// shutdown destroys suspended coroutine frames together with what they own.
std::string thread_name() {
    // Zeroed, so a failed call yields an empty name instead of stray bytes. Linux thread names
    // take at most 16 bytes with the terminator.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// A gate threads wait at until `width` of them have arrived (or a limit passes).
class Gate {
public:
    explicit Gate(int width) : width_(width) {}
    bool arrive_and_wait() {
        std::unique_lock lock(mutex_);
        // With a width of 4 the fourth arrival wakes the others; its own wait returns at once, as
        // the condition already holds. A later arrival would pass too, because the test is >=.
        if (++arrived_ == width_) cv_.notify_all();
        return cv_.wait_for(lock, 10s, [&] { return arrived_ >= width_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int width_;
    int arrived_ = 0;
};

struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::set<std::string> names;
    int met = 0;
};

// The gate opens in time only if four tasks sit on four threads at once; with fewer workers `met`
// would turn false after 10 seconds. There is no suspension point, so the recorded id and name
// belong to the thread that waited.
Task<void> meet_at(Gate* gate, Seen* seen) {
    const bool met = gate->arrive_and_wait();  // blocks this worker until all tasks are running
    std::lock_guard lock(seen->mutex);
    seen->threads.insert(std::this_thread::get_id());
    seen->names.insert(thread_name());
    if (met) ++seen->met;
    co_return;
}

TEST(Runtime, TasksRunConcurrentlyOnNamedWorkers) {
    Reports reports;
    Runtime rt(small_runtime(reports));
    ASSERT_EQ(rt.worker_count(), 4u);
    Gate gate(4);
    Seen seen;
    for (int i = 0; i < 4; ++i) rt.spawn(meet_at(&gate, &seen));
    // A task adds its id, name and `met` under one lock, so four ids mean that all four records
    // are complete.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seen.mutex);
        return seen.threads.size() == 4;
    }));
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.met, 4);
    EXPECT_EQ(seen.names, std::set<std::string>{"orvi-worker"});
}

Task<std::string> blocking_calls(Runtime* rt) {
    auto name = co_await rt->spawn_blocking([] { return thread_name(); });
    auto failed = co_await rt->spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    auto odd = co_await rt->spawn_blocking([]() -> int { throw 42; });
    Status done = co_await rt->spawn_blocking([] {});
    Result<int> flat = co_await rt->spawn_blocking([]() -> Result<int> { return fail("no row"); });
    EXPECT_TRUE(done.ok());
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "blocking task failed: disk gone");
    EXPECT_EQ(odd.error(), "blocking task failed: unknown exception");
    EXPECT_EQ(flat.error(), "no row");
    // Told apart: the job's own failure stays as it is, a job ending abnormally gets the prefix.
    Result<int> own =
        co_await spawn_blocking_prefixed(*rt, "Job failed: ", []() -> Result<int> { return fail("no row"); });
    Result<int> thrown = co_await spawn_blocking_prefixed(*rt, "Job failed: ", []() -> Result<int> {
        throw std::runtime_error("disk gone");
    });
    // An optional is wrapped like a plain value; a returned Result is passed on flat.
    Result<std::optional<int>> value =
        co_await spawn_blocking_prefixed(*rt, "Job failed: ", [] { return std::optional<int>(7); });
    EXPECT_EQ(own.error(), "no row");
    EXPECT_EQ(thrown.error(), "Job failed: blocking task failed: disk gone");
    EXPECT_EQ(value.value(), std::optional<int>(7));
    EXPECT_TRUE(rt->on_worker_thread());  // resumed on a worker, not on the pool
    co_return name.value();
}

TEST(Runtime, BlockingJobsRunOnThePoolAndFailuresBecomeTexts) {
    Reports reports;
    Runtime rt(small_runtime(reports));
    Result<std::string> name = rt.block_on(blocking_calls(&rt));
    ASSERT_TRUE(name.ok()) << name.error();
    EXPECT_EQ(*name, "orvi-blocking");
    EXPECT_FALSE(rt.on_worker_thread());
}

Task<void> throw_after_sleep() {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
}
Task<int> answer() { co_return 42; }
Task<void> nothing() { co_return; }
Task<int> throwing_answer() {
    throw std::logic_error("bad state");
    // Unreachable, but co_return makes this a coroutine. Without it the call itself would throw,
    // before block_on could turn the exception into a result.
    co_return 0;
}

TEST(Runtime, FailuresOfTasksAreReportedNotFatal) {
    Reports reports;
    Runtime rt(small_runtime(reports));
    rt.spawn(throw_after_sleep());
    ASSERT_TRUE(eventually([&] { return !reports.texts().empty(); }));
    EXPECT_EQ(reports.texts(), std::vector<std::string>{"task failed: boom"});

    // The runtime goes on working after a failed task.
    Result<int> value = rt.block_on(answer());
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, 42);
    Result<int> failed = rt.block_on(throwing_answer());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "task failed: bad state");
}

TEST(Runtime, WorkAfterShutdownIsRefused) {
    Reports reports;
    Runtime rt(small_runtime(reports));
    rt.shutdown();
    rt.shutdown();  // idempotent
    Result<int> value = rt.block_on(answer());
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error(), kShutDownText);
    rt.spawn(nothing());
    // There is no polling here: spawn must report the refusal before it returns.
    EXPECT_EQ(reports.texts(), std::vector<std::string>{"runtime is shut down: task dropped"});
}

// What a blocking job and the test share; owned jointly, as a job may outlive the test's scope.
struct JobSignals {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool released = false;
    bool finished = false;

    void set(bool JobSignals::*flag) {
        std::lock_guard lock(mutex);
        this->*flag = true;
        // Wakes all waiters, because one condition variable serves three flags: a single wake-up
        // could reach a thread waiting for a different flag.
        cv.notify_all();
    }
    bool wait(bool JobSignals::*flag) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return this->*flag; });
    }
};

Task<void> run_job(Runtime* rt, std::shared_ptr<JobSignals> signals) {
    // The job holds its own share of the signals, so they stay valid even if this coroutine's
    // frame is destroyed while the job still runs.
    auto job = [signals] {
        signals->set(&JobSignals::started);
        signals->wait(&JobSignals::released);
        signals->set(&JobSignals::finished);
    };
    Status done = co_await rt->spawn_blocking(std::move(job));
    EXPECT_TRUE(done.ok());
}

TEST(Runtime, ShutdownWaitsForBlockingJobs) {
    Reports reports;
    Runtime rt(small_runtime(reports));
    auto signals = std::make_shared<JobSignals>();
    rt.spawn(run_job(&rt, signals));
    ASSERT_TRUE(signals->wait(&JobSignals::started));
    // shutdown() blocks the test's thread until the job ends, so another one has to release it.
    // The 20 ms delay usually lets shutdown begin first.
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        signals->set(&JobSignals::released);
    });
    rt.shutdown();
    {
        std::lock_guard lock(signals->mutex);
        // Checked without a wait: the job must be finished by the time shutdown() returns.
        EXPECT_TRUE(signals->finished);
    }
    releaser.join();
    EXPECT_TRUE(reports.texts().empty());
}

TEST(Runtime, ShutdownLeavesAHungJobBehindAfterTheLimit) {
    Reports reports;
    RuntimeOptions options = small_runtime(reports);
    options.blocking_drain_limit_ms = 10ms;
    auto signals = std::make_shared<JobSignals>();
    {
        Runtime rt(std::move(options));
        rt.spawn(run_job(&rt, signals));
        // The job must be running before the scope ends, so that the limit expires on a started
        // job that nobody has released.
        ASSERT_TRUE(signals->wait(&JobSignals::started));
    }  // the destructor shuts down
    EXPECT_EQ(reports.texts(),
              std::vector<std::string>{"1 blocking jobs unfinished after 10 ms at shutdown; left behind"});
    signals->set(&JobSignals::released);
    EXPECT_TRUE(signals->wait(&JobSignals::finished));
}

Task<void> hold_forever(std::shared_ptr<int> resource) {
    co_await sleep_for(1h);
    (void)resource;
}
Task<int> never_answer(std::atomic<bool>* started) {
    *started = true;
    co_await sleep_for(1h);
    co_return 0;
}

TEST(Runtime, ShutdownDestroysUnfinishedTasksAndWakesBlockOn) {
    Reports reports;
    Runtime rt(small_runtime(reports));
    auto resource = std::make_shared<int>(1);
    std::weak_ptr<int> watch = resource;
    // Moved in, so the coroutine frame becomes the sole owner; an expired `watch` then proves that
    // shutdown destroyed the frame.
    rt.spawn(hold_forever(std::move(resource)));
    Result<int> waited = fail("not run");
    std::atomic<bool> started{false};
    std::thread caller([&] { waited = rt.block_on(never_answer(&started)); });
    // Without this wait shutdown could come first, and block_on would be refused outright instead
    // of being woken; the error text is the same, so the test could not tell the two apart.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    rt.shutdown();
    caller.join();
    EXPECT_TRUE(watch.expired());
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(), kShutDownText);
}

// Parks until woken; the waker goes to whoever asked for it, as a transfer's waker goes to an
// HTTP client's thread.
Task<void> park(std::shared_ptr<int> resource, std::promise<detail::Resume>* waker) {
    co_await detail::suspend([waker](detail::Resume r) { waker->set_value(std::move(r)); });
    // Runs only after a real resumption. A wake after the runtime's end must not get here, since
    // the frame and `resource` no longer exist.
    ++*resource;
}

// A waker held outside the runtime may be called or dropped after the runtime ended (a
// process-wide HTTP client finishing a transfer of a program run that is over).
TEST(Runtime, AWakeAfterTheRuntimeEndedDoesNothing) {
    for (const bool call : {true, false}) {
        SCOPED_TRACE(call ? "called" : "dropped");
        Reports reports;
        auto rt = std::make_unique<Runtime>(small_runtime(reports));
        auto resource = std::make_shared<int>(1);
        std::weak_ptr<int> watch = resource;
        std::promise<detail::Resume> parked;
        auto waker_future = parked.get_future();
        rt->spawn(park(std::move(resource), &parked));
        detail::Resume waker = waker_future.get();
        rt.reset();
        EXPECT_TRUE(watch.expired()) << "the parked task outlived its runtime";
        std::thread([&] {
            if (call) {
                waker();
            } else {
                // Assigning an empty Resume destroys the old waker without calling it.
                waker = detail::Resume();
            }
        }).join();
    }
}

#ifndef NDEBUG
Task<void> block_on_inside(Runtime* rt) {
    (void)rt->block_on(answer());
    co_return;
}

TEST(RuntimeDeathTest, BlockOnAWorkerThreadAborts) {
    // The threadsafe style runs the test program anew for the child instead of merely forking,
    // which matters because the runtime starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The runtime is built inside the statement, so its threads belong to the child process, which
    // is the one that aborts.
    EXPECT_DEATH(
        {
            Runtime rt;
            (void)rt.block_on(block_on_inside(&rt));
        },
        "block_on called on a worker thread");
}
#endif

}  // namespace
}  // namespace orvi::runtime
