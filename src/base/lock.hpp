// Locks that report poisoning. A holder that leaves its guard's scope by an exception poisons
// the lock: the guarded value may be half-changed, so every later `lock()` answers the lock's
// poison text instead of the value. Subsystems give their own texts; the default is the
// system-wide one.
//
//   Poisonable<State> state;
//   ORVI_TRY(auto guard, state.lock());
//   guard->field = 1;
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace orvi {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class Poisonable {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        // Marks the value as unusable, as a failure inside the holder would.
        void poison() { owner_->poisoned_ = true; }

    private:
        friend class Poisonable;
        Guard(Poisonable* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}
        Poisonable* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    explicit Poisonable(T value = T{}, std::string poison_text = kPoisonedLockText)
        : value_(std::move(value)), poison_text_(std::move(poison_text)) {}

    Result<Guard> lock() {
        std::unique_lock<std::mutex> lk(mutex_);
        if (poisoned_) return fail(poison_text_);
        return Guard(this, std::move(lk));
    }

    // Does not wait: answers "busy" (an empty text) when another holder has it.
    Result<Guard> try_lock() {
        std::unique_lock<std::mutex> lk(mutex_, std::try_to_lock);
        if (!lk.owns_lock()) return fail(std::string());
        if (poisoned_) return fail(poison_text_);
        return Guard(this, std::move(lk));
    }

    // Takes the lock briefly: never call it while this thread holds a guard.
    bool poisoned() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return poisoned_;
    }
    const std::string& poison_text() const { return poison_text_; }

private:
    mutable std::mutex mutex_;
    T value_;
    bool poisoned_ = false;
    std::string poison_text_;
};

// A lock that guards no value of its own (for example a file), with the same poisoning rules.
struct Unit {};
using PoisonableLock = Poisonable<Unit>;

}  // namespace orvi
