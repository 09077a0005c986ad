// Reading the frames of each window off the thread that serves every window: each window has a
// worker of its own that takes the window's jobs one after the other, so that what one window
// sends holds only that window's frames. A worker's thread starts with the window's first job
// and ends after a spell without any.
// Invariants: a window's jobs run in the order they were posted, never two at once; after
// `stop()` no job starts and the jobs not yet run are dropped (destroyed in `stop()`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace orvi::shell {

class WindowWorkers {
public:
    explicit WindowWorkers(std::chrono::milliseconds idle_end = std::chrono::seconds(5)) : idle_end_(idle_end) {}
    ~WindowWorkers() { stop(); }
    WindowWorkers(const WindowWorkers&) = delete;
    WindowWorkers& operator=(const WindowWorkers&) = delete;

    // Runs `job` on the window's worker after the window's earlier jobs. False once stopped or
    // when no thread could be started (the job is dropped then).
    bool post(std::uint64_t window_id, std::function<void()> job);
    // Waits for the jobs under way, drops the others and ends every worker. Idempotent.
    void stop();

private:
    struct Worker {
        std::deque<std::function<void()>> jobs;
        std::thread thread;
        bool running = false;
    };

    void serve(std::uint64_t window_id);

    const std::chrono::milliseconds idle_end_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::uint64_t, Worker> workers_;
};

}  // namespace orvi::shell
