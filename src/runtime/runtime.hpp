// The async runtime: worker threads ("orvi-worker") that run tasks, and a pool of threads
// ("orvi-blocking") for blocking work such as database and file operations.
//
// Lifecycle:  running --shutdown()--> draining --(jobs done or limit)--> stopped
//   running:  spawn, spawn_blocking and block_on are accepted.
//   draining: new work is refused with "runtime is shut down"; queued and running blocking jobs
//             get up to `blocking_drain_limit_ms` to finish while the workers keep going.
//   stopped:  workers are joined and tasks that never finished are destroyed. Blocking threads
//             still busy after the limit are left to finish alone (they keep the runtime's
//             internals alive); the failure sink hears of them.
// Channels, mutexes and cancel sources that tasks wait on must not outlive the runtime while a
// task still waits on them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "runtime/resume.hpp"
#include "runtime/task.hpp"

namespace orvi::runtime {

inline constexpr const char* kShutDownText = "runtime is shut down";

// Hears what no caller can be told: tasks that failed by an exception, refused spawns, jobs
// left behind at shutdown. Called from any thread.
using FailureSink = std::function<void(const std::string& text)>;

struct RuntimeOptions {
    std::size_t worker_threads = 0;  // 0: one per processor, at least 2
    std::size_t blocking_threads = 16;
    std::chrono::milliseconds blocking_drain_limit_ms{10'000};
    FailureSink failure_sink;  // empty: a line on stderr
};

namespace detail {

// A job for the blocking pool: move-only, runs at most once.
class BlockingJob {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, BlockingJob>>>
    explicit BlockingJob(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()() { impl_->run(); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F f) : fn(std::move(f)) {}
        void run() override { fn(); }
        F fn;
    };
    std::unique_ptr<Base> impl_;
};

// Runs `fn` on a blocking thread and wakes the awaiting task with its folded result. Destroyed
// without running (refused, or dropped at shutdown), it wakes the task with "runtime is shut down".
template <class F, class R>
class BlockingCall {
public:
    BlockingCall(F fn, std::shared_ptr<std::optional<R>> slot, Resume resume)
        : fn_(std::move(fn)), slot_(std::move(slot)), resume_(std::move(resume)) {}
    BlockingCall(BlockingCall&&) = default;
    ~BlockingCall() {
        if (resume_) {
            slot_->emplace(fail(kShutDownText));
            resume_();
        }
    }
    void operator()() {
        slot_->emplace(run_folded(fn_, "blocking task failed: "));
        resume_();
    }

private:
    F fn_;
    std::shared_ptr<std::optional<R>> slot_;
    Resume resume_;
};

}  // namespace detail

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();  // shutdown()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The workers' executor, for Asio objects (sockets, timers) used by tasks. Valid until shutdown.
    boost::asio::any_io_executor executor() const;
    std::size_t worker_count() const;
    // True on one of this runtime's worker threads.
    bool on_worker_thread() const;

    // Runs `task` detached on the workers. An exception escaping it reaches the failure sink as
    // "task failed: <what>"; after shutdown the task is dropped and the sink hears of it.
    void spawn(Task<void> task);

    // Runs `fn` on the blocking pool; the awaiting task resumes on a worker. `fn`'s result is
    // folded (see AsResultT); an exception becomes "blocking task failed: <what>".
    template <class F>
    Task<AsResultT<std::invoke_result_t<F&>>> spawn_blocking(F fn) {
        using R = AsResultT<std::invoke_result_t<F&>>;
        auto slot = std::make_shared<std::optional<R>>();
        auto submit = [this, &fn, slot](detail::Resume resume) {
            submit_blocking(detail::BlockingJob(detail::BlockingCall<F, R>(std::move(fn), slot, std::move(resume))));
        };
        co_await detail::suspend(std::move(submit));
        co_return std::move(**slot);
    }

    // Runs `task` on the workers and waits for it, for callers outside the runtime. Must not be
    // called on a worker thread (it could starve the task it waits for): debug builds abort,
    // release builds answer an error. An escaping exception becomes "task failed: <what>".
    template <class T>
    AsResultT<T> block_on(Task<T> task) {
        using R = AsResultT<T>;
        if (Status admitted = admit_block_on(); !admitted.ok()) return fail(std::move(admitted).error());
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        if (!launch(fulfil<T>(std::move(task), std::move(promise)))) return fail(kShutDownText);
        try {
            return future.get();
        } catch (const std::future_error&) {  // the task was destroyed by shutdown
            return fail(kShutDownText);
        }
    }

    // Stops accepting work, lets blocking jobs drain (up to the limit) and joins the threads.
    // Idempotent; safe to call from any thread, including the runtime's own.
    void shutdown();

private:
    struct Core;

    template <class T, class R>
    static Task<void> fulfil(Task<T> task, std::shared_ptr<std::promise<R>> promise) {
        R outcome = co_await detail::folded(std::move(task), "task failed: ");
        promise->set_value(std::move(outcome));
    }

    // Starts `task` on the workers unless the runtime no longer accepts work; `task` must not throw.
    bool launch(Task<void> task);
    // Queues `job`, or destroys it at once when the runtime no longer accepts work.
    void submit_blocking(detail::BlockingJob job);
    Status admit_block_on() const;

    std::shared_ptr<Core> core_;
};

}  // namespace orvi::runtime
