// The async runtime: thread set-up, the blocking pool's bookkeeping and the shutdown sequence.
// Invariants: `jobs_in_flight` counts blocking jobs queued or running; every thread holds a
// reference to the core, so a thread left behind at shutdown never outlives what it touches.
// The blocking context is declared after the workers' context, so on teardown jobs dropped
// unrun wake their tasks into a context that still exists.
#include "runtime/runtime.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>

namespace orvi::runtime {

namespace {

// The core of the runtime whose worker (or blocking) thread this is, if any.
thread_local const void* tls_worker_of = nullptr;
thread_local const void* tls_blocking_of = nullptr;
thread_local std::weak_ptr<detail::ResumeRegistry> tls_resumes;


void report_to(const FailureSink& sink, const std::string& text) {
    try {
        if (sink) {
            sink(text);
        } else {
            std::fprintf(stderr, "orvi runtime: %s\n", text.c_str());
        }
    } catch (...) {
        // A failing sink has nowhere left to report to.
    }
}

}  // namespace

struct Runtime::Core {
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    explicit Core(const RuntimeOptions& options)
        : sink(std::make_shared<const FailureSink>(options.failure_sink)),
          drain_limit(options.blocking_drain_limit_ms) {}
    // Left-behind blocking threads may free the core long after the shutdown.
    ~Core() { resumes->close(); }

    void report(const std::string& text) const { report_to(*sink, text); }

    // Runs a context until stopped; an exception thrown by a handler is reported, not fatal.
    void run(boost::asio::io_context& context) {
        for (;;) {
            try {
                context.run();
                return;
            } catch (...) {
                report("runtime handler failed: " + exception_text(std::current_exception()));
            }
        }
    }

    void job_done() {
        std::lock_guard lock(mutex);
        --jobs_in_flight;
        jobs_idle.notify_all();
    }

    std::shared_ptr<const FailureSink> sink;
    std::chrono::milliseconds drain_limit;

    std::optional<boost::asio::io_context> workers{std::in_place};
    // The wakers of tasks suspended on the workers; closed before `workers` goes away.
    std::shared_ptr<detail::ResumeRegistry> resumes = std::make_shared<detail::ResumeRegistry>();
    boost::asio::io_context blocking;
    std::optional<Guard> workers_guard;
    std::optional<Guard> blocking_guard;
    std::vector<std::thread> worker_threads;
    std::vector<std::thread> blocking_threads;

    // Guards `accepting` and `jobs_in_flight`; held while work is handed to a context, so a
    // context is never used once `accepting` turned false.
    std::mutex mutex;
    bool accepting = true;
    std::condition_variable jobs_idle;
    std::size_t jobs_in_flight = 0;

    std::mutex shutdown_mutex;
    bool stopped = false;
};

Runtime::Runtime(RuntimeOptions options) : core_(std::make_shared<Core>(options)) {
    std::size_t workers = options.worker_threads;
    if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    const std::size_t blocking = std::max<std::size_t>(1, options.blocking_threads);

    core_->workers_guard.emplace(core_->workers->get_executor());
    core_->blocking_guard.emplace(core_->blocking.get_executor());
    for (std::size_t i = 0; i < workers; ++i) {
        core_->worker_threads.emplace_back([core = core_] {
            platform::set_current_thread_name("orvi-worker");
            tls_worker_of = core.get();
            tls_resumes = core->resumes;
            core->run(*core->workers);
        });
    }
    for (std::size_t i = 0; i < blocking; ++i) {
        core_->blocking_threads.emplace_back([core = core_] {
            platform::set_current_thread_name("orvi-blocking");
            tls_blocking_of = core.get();
            core->run(core->blocking);
        });
    }
}

Runtime::~Runtime() { shutdown(); }

boost::asio::any_io_executor Runtime::executor() const {
    assert(core_->workers && "executor() after shutdown");
    return core_->workers->get_executor();
}

std::size_t Runtime::worker_count() const { return core_->worker_threads.size(); }

bool Runtime::on_worker_thread() const { return tls_worker_of == core_.get(); }

namespace {

Task<void> reporting_failures(Task<void> task, std::shared_ptr<const FailureSink> sink) {
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) report_to(*sink, "task failed: " + exception_text(error));
}

}  // namespace

std::shared_ptr<detail::ResumeRegistry> detail::current_resume_registry() { return tls_resumes.lock(); }

bool Runtime::launch(Task<void> task) {
    std::lock_guard lock(core_->mutex);
    if (!core_->accepting) return false;
    boost::asio::co_spawn(*core_->workers, std::move(task), boost::asio::detached);
    return true;
}

void Runtime::spawn(Task<void> task) {
    if (!launch(reporting_failures(std::move(task), core_->sink))) {
        core_->report(std::string(kShutDownText) + ": task dropped");
    }
}

void Runtime::submit_blocking(detail::BlockingJob job) {
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->accepting) return;  // `job` goes out of scope and wakes its task with the refusal
        ++core_->jobs_in_flight;
    }
    boost::asio::post(core_->blocking, [core = core_.get(), job = std::move(job)]() mutable {
        job();
        core->job_done();
    });
}

Status Runtime::admit_block_on() const {
    if (tls_worker_of != nullptr) {
#ifndef NDEBUG
        std::fprintf(stderr, "orvi runtime: block_on called on a worker thread\n");
        std::abort();
#else
        return fail("block_on called on a worker thread");
#endif
    }
    return {};
}

void Runtime::shutdown() {
    Core& core = *core_;
    std::lock_guard shutdown_lock(core.shutdown_mutex);
    if (core.stopped) return;
    core.stopped = true;

    {
        std::unique_lock lock(core.mutex);
        core.accepting = false;
    }
    // A blocking job calling shutdown counts itself; it cannot wait for its own end.
    const std::size_t own_jobs = tls_blocking_of == &core ? 1 : 0;
    bool drained = false;
    {
        std::unique_lock lock(core.mutex);
        drained = core.jobs_idle.wait_for(lock, core.drain_limit, [&] { return core.jobs_in_flight <= own_jobs; });
    }

    const auto self = std::this_thread::get_id();
    bool self_left = false;
    auto finish = [&](std::vector<std::thread>& threads, bool join) {
        for (std::thread& t : threads) {
            if (!t.joinable()) continue;
            if (t.get_id() == self) {
                t.detach();
                self_left = true;
            } else if (join) {
                t.join();
            } else {
                t.detach();
            }
        }
    };

    core.workers_guard.reset();
    core.workers->stop();
    finish(core.worker_threads, true);

    core.blocking_guard.reset();
    core.blocking.stop();
    std::size_t left_behind = 0;
    if (!drained) {
        std::lock_guard lock(core.mutex);
        left_behind = core.jobs_in_flight;
    }
    finish(core.blocking_threads, drained);
    if (left_behind > 0) {
        core.report(fmt::format("{} blocking jobs unfinished after {} ms at shutdown; left behind",
                                left_behind, core.drain_limit.count()));
    }

    // Destroy what never finished (tasks waiting on timers, queued tasks) now, so that block_on
    // callers wake; not while a left-behind job or this very thread may still use the context.
    if (drained && !self_left) {
        core.resumes->close();
        core.workers.reset();
    }
}

}  // namespace orvi::runtime
