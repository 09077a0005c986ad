#include "shell/detail/window_workers.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace orvi::shell {

bool WindowWorkers::post(std::uint64_t window_id, std::function<void()> job) {
    std::thread finished;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (stopping_) return false;
        Worker& w = workers_[window_id];
        if (!w.running) {
            // A worker that ended after its idle spell is joined before its next one starts.
            finished = std::move(w.thread);
            try {
                w.thread = std::thread([this, window_id] { serve(window_id); });
            } catch (const std::system_error&) {
                return false;
            }
            w.running = true;
        }
        w.jobs.push_back(std::move(job));
    }
    changed_.notify_all();
    if (finished.joinable()) finished.join();
    return true;
}

void WindowWorkers::serve(std::uint64_t window_id) {
    platform::set_current_thread_name("orvi-frames");
    std::unique_lock<std::mutex> lk(mutex_);
    while (true) {
        Worker& w = workers_[window_id];
        if (!changed_.wait_for(lk, idle_end_, [&] { return stopping_ || !w.jobs.empty(); })) {
            w.running = false;
            return;
        }
        if (stopping_) return;
        std::function<void()> job = std::move(w.jobs.front());
        w.jobs.pop_front();
        lk.unlock();
        job();
        job = nullptr;
        lk.lock();
    }
}

void WindowWorkers::stop() {
    std::vector<std::thread> threads;
    std::map<std::uint64_t, Worker> dropped;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (stopping_) return;
        stopping_ = true;
        for (auto& [id, w] : workers_) threads.push_back(std::move(w.thread));
    }
    changed_.notify_all();
    for (auto& t : threads) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
    {
        std::lock_guard<std::mutex> lk(mutex_);
        dropped.swap(workers_);
    }
}

}  // namespace orvi::shell
