#include "app/detail/shutdown.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/ignore_result.hpp"
#include "crash_report/crash_report.hpp"
#include "diagnostics/diagnostics.hpp"

namespace orvi::app {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
    const auto ms = std::chrono::duration_cast<milliseconds>(to - from).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A flag that one thread raises and another waits for with a limit.
struct Latch {
    std::mutex mutex;
    std::condition_variable raised_cv;
    bool raised = false;

    void raise() {
        {
            std::lock_guard<std::mutex> lk(mutex);
            raised = true;
        }
        raised_cv.notify_all();
    }
    bool wait_for(milliseconds limit) {
        std::unique_lock<std::mutex> lk(mutex);
        return raised_cv.wait_for(lk, limit, [&] { return raised; });
    }
};

// Runs `work` on a detached thread and waits for it at most `limit`; answers whether it ended.
bool run_bounded(std::function<void()> work, milliseconds limit) {
    auto latch = std::make_shared<Latch>();
    std::thread([work = std::move(work), latch] {
        try {
            work();
        } catch (...) {
        }
        latch->raise();
    }).detach();
    return latch->wait_for(limit);
}

void log_overrun(const std::string& name, std::uint64_t took_ms, milliseconds limit) {
    diagnostics::log_event(diagnostics::LogCategory::Startup, diagnostics::LogLevel::Warn, "lifecycle", "exit step overran",
                           diagnostics::PlatformCallFields{
                               took_ms, name,
                               diagnostics::OperationStatus::failed("did not end within " + std::to_string(limit.count()) +
                                                                    " ms")});
}

void flush_log() {
    if (diagnostics::installed_diagnostics_log()) diagnostics::flush_diagnostics_log();
}

}  // namespace

struct ExitWatch::State {
    std::mutex mutex;
    std::condition_variable changed;
    int code = 0;
    Ender end;
    Clock::time_point started;
    Clock::time_point deadline;
    std::optional<std::string> step;
    Clock::time_point step_began;
    milliseconds step_limit{0};
    std::uint64_t generation = 0;
    bool watching = true;
    // The watch outlives its object, and then the process's own end has begun.
    bool cover = false;
    bool process_end = false;
    bool left_behind = false;
    bool ending = false;

    // Logs (unless the process is already ending on its own), flushes the log and ends the
    // process; never returns. Called with the lock held.
    [[noreturn]] void end_process(std::unique_lock<std::mutex>& lk, const std::string& name, std::uint64_t took_ms,
                                  milliseconds limit) {
        ending = true;
        const bool quiet = process_end;
        const Ender ender = end;
        const int exit_code = code;
        lk.unlock();
        if (!quiet) {
            // The log itself may be what hangs: neither the record nor the flush may hold the end.
            ignore_result(run_bounded(
                              [name, took_ms, limit] {
                                  // An end that cuts the path short is still no crash.
                                  crash_report::write_supervisor_stop_marker();
                                  log_overrun(name, took_ms, limit);
                                  flush_log();
                              },
                              exit_limits::kLogFlush),
                          "a log that hangs may not hold the end back");
        }
        // The log may be lost with the process: the reason goes to the standard error as well.
        std::fprintf(stderr, "orvi-daruza: the exit step \"%s\" did not end within %lld ms (%llu ms); the process ends\n",
                     name.c_str(), static_cast<long long>(limit.count()), static_cast<unsigned long long>(took_ms));
        if (ender) ender(exit_code);
        std::_Exit(exit_code);
    }

    void watch() {
        std::unique_lock<std::mutex> lk(mutex);
        while (watching) {
            Clock::time_point wake = deadline;
            if (step) wake = std::min(wake, step_began + step_limit);
            const std::uint64_t seen = generation;
            changed.wait_until(lk, wake, [&] { return !watching || generation != seen; });
            if (!watching) return;
            if (generation != seen) continue;
            const auto now = Clock::now();
            if (step && now >= step_began + step_limit) end_process(lk, *step, ms_between(step_began, now), step_limit);
            if (now >= deadline) {
                end_process(lk, step.value_or("exit"), ms_between(started, now),
                            std::chrono::duration_cast<milliseconds>(deadline - started));
            }
        }
    }

    void open(std::optional<std::string> name, milliseconds limit) {
        {
            std::lock_guard<std::mutex> lk(mutex);
            step = std::move(name);
            step_began = Clock::now();
            step_limit = limit;
            ++generation;
        }
        changed.notify_all();
    }
};

ExitWatch::ExitWatch(int code, milliseconds total, Ender end) : state_(std::make_shared<State>()) {
    state_->code = code;
    state_->end = std::move(end);
    state_->started = Clock::now();
    state_->deadline = state_->started + total;
    // Detached, holding the state: it may have to outlive this object (`cover_process_end`).
    std::thread([state = state_] { state->watch(); }).detach();
}

ExitWatch::~ExitWatch() {
    bool cover = false;
    {
        std::lock_guard<std::mutex> lk(state_->mutex);
        cover = state_->cover;
        state_->process_end = cover;
        if (!cover) state_->watching = false;
        state_->step = cover ? std::optional<std::string>("process_end") : std::nullopt;
        state_->step_began = Clock::now();
        state_->step_limit = std::chrono::duration_cast<milliseconds>(state_->deadline - state_->step_began);
        ++state_->generation;
    }
    state_->changed.notify_all();
}

int ExitWatch::code() const {
    std::lock_guard<std::mutex> lk(state_->mutex);
    return state_->code;
}

void ExitWatch::step(const std::string& name, milliseconds limit, const std::function<void()>& run) {
    begin(name, limit);
    try {
        run();
    } catch (...) {
    }
    state_->open(std::nullopt, milliseconds{0});
}

bool ExitWatch::step_apart(const std::string& name, milliseconds limit, std::function<void()> run) {
    const auto began = Clock::now();
    if (run_bounded(std::move(run), limit)) return true;
    {
        std::lock_guard<std::mutex> lk(state_->mutex);
        state_->left_behind = true;
    }
    const std::uint64_t took = ms_between(began, Clock::now());
    std::fprintf(stderr, "orvi-daruza: the exit step \"%s\" did not end within %lld ms and is left behind\n", name.c_str(),
                 static_cast<long long>(limit.count()));
    log_overrun(name, took, limit);
    return false;
}

void ExitWatch::begin(const std::string& name, milliseconds limit) { state_->open(name, limit); }

bool ExitWatch::left_steps_behind() const {
    std::lock_guard<std::mutex> lk(state_->mutex);
    return state_->left_behind;
}

void ExitWatch::finish() {
    state_->open(std::nullopt, milliseconds{0});
    std::unique_lock<std::mutex> lk(state_->mutex);
    if (!state_->left_behind) return;
    const Ender ender = state_->end;
    const int exit_code = state_->code;
    lk.unlock();
    // What the steps left behind still use must not be released under them.
    ignore_result(run_bounded(flush_log, exit_limits::kLogFlush), "a log that hangs may not hold the end back");
    if (ender) ender(exit_code);
    std::_Exit(exit_code);
}

void ExitWatch::cover_process_end() {
    std::lock_guard<std::mutex> lk(state_->mutex);
    state_->cover = true;
}

void shutdown_on_exit(ExitWatch& watch, const ExitWork& work) {
    // First, so that a crash during the rest of the exit causes no restart.
    watch.step("stop_marker", exit_limits::kStopMarker, [] { crash_report::write_supervisor_stop_marker(); });
    auto apart = [&watch](const char* name, milliseconds limit, const std::function<void()>& stop) {
        if (stop) watch.step_apart(name, limit, stop);
    };
    apart("dictation", exit_limits::kDictation, work.stop_dictation);
    apart("local_model", exit_limits::kLocalModel, work.release_local_model);
    apart("insertion_context", exit_limits::kInsertionContext, work.stop_insertion_context);
    apart("post_read", exit_limits::kPostRead, work.stop_post_read);
    apart("foreground_tracker", exit_limits::kForegroundTracker, work.stop_foreground_tracker);
    watch.step("log_flush", exit_limits::kLogFlush, [] {
        diagnostics::log_event(diagnostics::LogCategory::Startup, diagnostics::LogLevel::Info, "lifecycle", "app exiting",
                               diagnostics::WindowFields{"exit", "app"});
        flush_log();
    });
}

}  // namespace orvi::app
