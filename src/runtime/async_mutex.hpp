// A mutex for tasks and threads alike, guarding a value, with the poisoning rules of
// base/lock.hpp: a holder that leaves its guard's scope by an exception poisons the mutex, and
// every later lock answers the mutex's poison text instead of the value.
// Invariants: waiters are served strictly in arrival order, tasks and threads in one queue;
// releasing with waiters hands the lock straight to the first of them (`locked` stays true),
// so no late comer can overtake. A task woken with the lock owns it even if it never runs:
// the guard waits in its slot and releases when the task is destroyed.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/lock.hpp"
#include "runtime/resume.hpp"
#include "runtime/task.hpp"

namespace orvi::runtime {

template <class T>
class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poison();
            owner_->release();
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        // Marks the value as unusable, as a failure inside the holder would.
        void poison() { owner_->poison(); }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
        AsyncMutex* owner_;
        int exceptions_at_entry_;
    };

    explicit AsyncMutex(T value = T{}, std::string poison_text = kPoisonedLockText)
        : value_(std::move(value)), poison_text_(std::move(poison_text)) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits in a task for the lock. The mutex must outlive the wait.
    Task<Result<Guard>> lock() {
        auto slot = std::make_shared<std::optional<Guard>>();
        {
            std::lock_guard state(mutex_);
            if (poisoned_) co_return fail(poison_text_);
            if (!locked_ && queue_.empty()) {
                locked_ = true;
                slot->emplace(Guard(this));
            }
        }
        if (!*slot) {
            auto enqueue = [this, slot](detail::Resume resume) {
                std::unique_lock state(mutex_);
                if (!locked_ && queue_.empty()) {  // released meanwhile
                    locked_ = true;
                    slot->emplace(Guard(this));
                    state.unlock();
                    resume();
                    return;
                }
                queue_.push_back(Waiter{std::move(resume), slot, nullptr});
            };
            co_await detail::suspend(std::move(enqueue));
        }
        Guard guard = std::move(**slot);
        slot->reset();
        guard.exceptions_at_entry_ = std::uncaught_exceptions();  // the guard was made on the granting thread
        if (poisoned()) co_return fail(poison_text_);
        co_return std::move(guard);
    }

    // Waits on a plain thread for the lock.
    Result<Guard> lock_blocking() {
        std::unique_lock state(mutex_);
        if (poisoned_) return fail(poison_text_);
        if (!locked_ && queue_.empty()) {
            locked_ = true;
        } else {
            bool granted = false;
            queue_.push_back(Waiter{{}, nullptr, &granted});
            granted_.wait(state, [&] { return granted; });
        }
        Guard guard(this);
        if (poisoned_) {
            state.unlock();
            return fail(poison_text_);  // `guard` hands the lock on
        }
        return guard;
    }

    // Does not wait: answers "busy" (an empty text) when the lock is held or wanted.
    Result<Guard> try_lock() {
        std::lock_guard state(mutex_);
        if (locked_ || !queue_.empty()) return fail(std::string());
        if (poisoned_) return fail(poison_text_);
        locked_ = true;
        return Guard(this);
    }

    bool poisoned() const {
        std::lock_guard state(mutex_);
        return poisoned_;
    }
    const std::string& poison_text() const { return poison_text_; }
    // How many tasks and threads wait for the lock now.
    std::size_t waiting() const {
        std::lock_guard state(mutex_);
        return queue_.size();
    }

private:
    // A task waiter has `resume` and `slot`; a thread waiter has `granted`.
    struct Waiter {
        detail::Resume resume;
        std::shared_ptr<std::optional<Guard>> slot;
        bool* granted;
    };

    void poison() {
        std::lock_guard state(mutex_);
        poisoned_ = true;
    }

    void release() {
        std::unique_lock state(mutex_);
        if (queue_.empty()) {
            locked_ = false;
            return;
        }
        Waiter next = std::move(queue_.front());
        queue_.pop_front();
        if (next.granted) {
            *next.granted = true;
            granted_.notify_all();
            return;
        }
        next.slot->emplace(Guard(this));
        state.unlock();
        next.resume();
    }

    mutable std::mutex mutex_;
    std::condition_variable granted_;
    bool locked_ = false;
    bool poisoned_ = false;
    std::deque<Waiter> queue_;
    T value_;
    std::string poison_text_;
};

}  // namespace orvi::runtime
