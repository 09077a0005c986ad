// Short-lived worker threads of the shortcut handler and the keyboard hook (decisions that
// must wait for the recording locks, recording starts, Escape cancellations). Each worker
// runs detached from its caller; the owner joins the ones still running when it ends, so a
// worker never outlives the objects it uses.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "platform/process.hpp"

namespace orvi::hotkey {

class WorkerThreads {
public:
    WorkerThreads() = default;
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads() { join_all(); }

    // Answers false when the thread could not be created (the work is then not done).
    bool spawn(const char* name, std::function<void()> work) {
        std::lock_guard<std::mutex> lk(mutex_);
        try {
            threads_.emplace_back([name, work = std::move(work)] {
                if (name) platform::set_current_thread_name(name);
                work();
            });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // Waits for every worker started so far (and for the ones they start meanwhile).
    void join_all() {
        while (true) {
            std::list<std::thread> done;
            {
                std::lock_guard<std::mutex> lk(mutex_);
                if (threads_.empty()) return;
                done.swap(threads_);
            }
            for (auto& t : done) {
                if (t.joinable()) t.join();
            }
        }
    }

private:
    std::mutex mutex_;
    std::list<std::thread> threads_;
};

}  // namespace orvi::hotkey
