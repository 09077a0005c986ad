// Short-lived worker threads of the shortcut handler and the keyboard hook (decisions that
// must wait for the recording locks, recording starts, Escape cancellations). Each worker
// runs apart from its caller; finished ones are joined at the next start, and the owner joins
// the ones still running when it ends, so a worker never outlives the objects it uses.
#pragma once

#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <list>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"

namespace orvi::hotkey {

class WorkerThreads {
public:
    WorkerThreads() = default;
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads() { join_all(); }

    // Answers false when the thread could not be created (the work is then not done).
    bool spawn(const char* name, std::function<void()> work) {
        std::list<Worker> finished;
        std::lock_guard<std::mutex> lk(mutex_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            auto next = std::next(it);
            if (it->done->load()) finished.splice(finished.end(), threads_, it);
            it = next;
        }
        for (auto& worker : finished) worker.thread.join();
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread thread([name, work = std::move(work), done] {
                if (name) platform::set_current_thread_name(name);
                work();
                done->store(true);
            });
            threads_.push_back(Worker{std::move(thread), std::move(done)});
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // Waits for every worker started so far (and for the ones they start meanwhile).
    void join_all() {
        while (true) {
            std::list<Worker> running;
            {
                std::lock_guard<std::mutex> lk(mutex_);
                if (threads_.empty()) return;
                running.swap(threads_);
            }
            for (auto& worker : running) {
                if (worker.thread.joinable()) worker.thread.join();
            }
        }
    }

    std::size_t size() {
        std::lock_guard<std::mutex> lk(mutex_);
        return threads_.size();
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Worker> threads_;
};

}  // namespace orvi::hotkey
