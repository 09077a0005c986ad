// The shell's main loop and the queue of tasks other threads hand to it: the tasks run on the
// loop's thread (the one that calls `run`, before that the one that made the shell) in the
// order they were posted. After `exit` or `close` no task is taken and queued ones are dropped.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/result.hpp"

namespace orvi::shell::desktop {

class MainLoop {
public:
    MainLoop() : main_thread_(std::this_thread::get_id()) {}
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Any thread.
    void post(std::function<void()> task);
    bool on_main() const { return main_thread_.load() == std::this_thread::get_id(); }
    // Runs the task here on the main thread, else posts it and waits up to `limit` for it.
    Status on_main_wait(std::function<void()> task, std::chrono::milliseconds limit);

    // Runs the loop on the calling thread, which becomes the main thread, until `exit`.
    int run();
    void exit(int code);
    // The shell's teardown: takes no more tasks, drops the queued ones and the loop.
    void close();

private:
    static gboolean pump(gpointer data);

    std::atomic<std::thread::id> main_thread_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    guint pump_source_ = 0;
    bool exit_requested_ = false;
    int exit_code_ = 0;
    GMainLoop* loop_ = nullptr;
};

}  // namespace orvi::shell::desktop
