// The shell's main loop and its task queue (see main_loop.hpp): posted tasks run in batches
// from one idle source, a failing task is logged and the rest still run.
#include "shell/desktop/detail/main_loop.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include "shell/detail/main_handoff.hpp"

namespace orvi::shell::desktop {

gboolean MainLoop::pump(gpointer data) {
    auto* self = static_cast<MainLoop*>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lk(self->mutex_);
        // Reset under the same lock as the swap, so a task that posts another finds 0 and arms a
        // new source; that task runs in the next batch, not this one.
        self->pump_source_ = 0;
        batch.swap(self->queue_);
    }
    for (auto& task : batch) {
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "main-thread task failed: %s\n", e.what());
        }
        // Frees what the task captured before the next one runs, instead of at the end of the
        // batch.
        task = nullptr;
    }
    return G_SOURCE_REMOVE;
}

void MainLoop::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (exit_requested_) return;  // destroyed below, outside the lock
        queue_.push_back(std::move(task));
        task = nullptr;
        // One source serves the whole queue: of three posts before the loop turns, the first adds
        // it and the others only queue. The default priority keeps tasks ahead of ordinary idle
        // work.
        if (pump_source_ == 0) pump_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, pump, this, nullptr);
    }
}

Status MainLoop::on_main_wait(std::function<void()> task, std::chrono::milliseconds limit) {
    // Waiting here for a posted task would block the very thread that has to run it. Run directly,
    // the task is not bound by `limit` and its exceptions reach the caller.
    if (on_main()) {
        task();
        return {};
    }
    return run_posted_and_wait([this](std::function<void()> t) { post(std::move(t)); }, std::move(task), limit);
}

int MainLoop::run() {
    main_thread_ = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // An exit asked for before the loop exists leaves only the flag and the code, so it is
        // honoured here.
        if (exit_requested_) return exit_code_;
        if (!loop_) loop_ = g_main_loop_new(nullptr, FALSE);
    }
    g_main_loop_run(loop_);
    std::deque<std::function<void()>> pending;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        pending.swap(queue_);
    }
    // Tasks left over are dropped without running, outside the lock because destroying their
    // captures may call `post`, which takes the mutex.
    pending.clear();
    return exit_code_;
}

void MainLoop::exit(int code) {
    std::lock_guard<std::mutex> lk(mutex_);
    // The first call wins: after exit(0), exit(3) changes nothing and `run` returns 0.
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
    if (loop_) g_main_loop_quit(loop_);
}

void MainLoop::close() {
    std::deque<std::function<void()>> pending;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        exit_requested_ = true;
        pending.swap(queue_);
        // The source holds a bare pointer to this object, so it must not outlive it.
        if (pump_source_ != 0) g_source_remove(pump_source_);
        pump_source_ = 0;
    }
    pending.clear();
    if (loop_) g_main_loop_unref(loop_);
    loop_ = nullptr;
}

}  // namespace orvi::shell::desktop
