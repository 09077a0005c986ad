// Suspension of a task until some other party (a thread, a timer, another task) wakes it.
// `Resume` owns the suspended task's continuation. Calling it posts the task back onto its own
// executor, so a wake from any thread never runs the task inline on the waker's thread.
// Dropping an uncalled `Resume` destroys the suspended task (its frames unwind on its executor).
//
// A `Resume` made on a runtime's worker joins that runtime's `ResumeRegistry`. Before the workers'
// context goes away the registry closes: it destroys every task still held by a `Resume` while the
// context exists, and a `Resume` called or dropped later (by a process-wide HTTP client's thread,
// say) does nothing instead of posting into freed memory.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/task.hpp"

#include <boost/asio/async_result.hpp>

namespace orvi::runtime::detail {

class ResumeRegistry {
public:
    struct Entry {
        virtual ~Entry() = default;
        // Destroys the held task; runs under the registry's lock.
        virtual void drop() = 0;
        Entry* prev = nullptr;
        Entry* next = nullptr;
        bool linked = false;
    };

    // False once closed: the entry is not taken in.
    bool add(Entry* entry) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        entry->next = head_;
        if (head_) head_->prev = entry;
        head_ = entry;
        entry->linked = true;
        return true;
    }
    // Takes the entry out and runs `use` (under the lock) unless the registry is closed.
    template <class Use>
    void leave(Entry* entry, Use use) {
        std::lock_guard lock(mutex_);
        unlink(entry);
        if (!closed_) use();
    }
    // Drops every task still held. Only posts happen under the lock: a dropped task's frames
    // unwind through its executor, never inline.
    void close() {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        while (head_) {
            Entry* entry = head_;
            unlink(entry);
            entry->drop();
        }
    }

private:
    void unlink(Entry* entry) {
        if (!entry->linked) return;
        if (entry->prev) entry->prev->next = entry->next;
        if (entry->next) entry->next->prev = entry->prev;
        if (head_ == entry) head_ = entry->next;
        entry->prev = entry->next = nullptr;
        entry->linked = false;
    }

    std::mutex mutex_;
    bool closed_ = false;
    Entry* head_ = nullptr;
};

// The registry of the runtime whose worker the calling thread is; empty elsewhere.
std::shared_ptr<ResumeRegistry> current_resume_registry();

class Resume {
public:
    Resume() = default;
    template <class Handler, class = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, Resume>>>
    explicit Resume(Handler handler)
        : impl_(std::make_unique<Impl<Handler>>(std::move(handler), current_resume_registry())) {}

    explicit operator bool() const { return impl_ != nullptr; }

    // Wakes the task once; later calls do nothing.
    void operator()() {
        if (auto impl = std::move(impl_)) impl->post();
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void post() = 0;
    };
    template <class Handler>
    struct Impl final : Base, ResumeRegistry::Entry {
        Impl(Handler h, std::shared_ptr<ResumeRegistry> r) : registry(std::move(r)), handler(std::move(h)) {
            if (registry && !registry->add(this)) registry.reset();
        }
        ~Impl() override {
            if (registry) registry->leave(this, [this] { handler.reset(); });
        }
        void post() override {
            if (!registry) {
                boost::asio::post(std::move(*handler));
                return;
            }
            registry->leave(this, [this] {
                if (handler) boost::asio::post(std::move(*handler));
                handler.reset();
            });
        }
        void drop() override { handler.reset(); }

        std::shared_ptr<ResumeRegistry> registry;
        std::optional<Handler> handler;
    };
    std::unique_ptr<Base> impl_;
};

// Suspends the calling task and hands its `Resume` to `arm`, which runs after the suspension is
// complete (so an immediate wake from another thread is safe).
template <class Arm>
Task<void> suspend(Arm arm) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [arm = std::move(arm)](auto handler) mutable { arm(Resume(std::move(handler))); }, boost::asio::use_awaitable);
}

}  // namespace orvi::runtime::detail
