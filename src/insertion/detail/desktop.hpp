// What the text insertion works with: the desktop's windows, clipboard and key input, the
// clock it reads and sleeps on, and this process's id. Tests hand in the simulated desktop and
// a clock that moves when slept on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/time.hpp"
#include "platform/platform.hpp"

namespace orvi::insertion {

using platform::NativeWindow;

// The insertion's clock: every delay of the insertion (settle times, the confirmation
// schedule, the deferred restore) is a sleep on it.
class InsertionClock {
public:
    virtual ~InsertionClock() = default;
    virtual MonoTime now() const = 0;
    virtual void sleep_until(MonoTime deadline) = 0;
    void sleep_for(std::chrono::milliseconds duration) { sleep_until(now() + duration); }
};

class SystemInsertionClock final : public InsertionClock {
public:
    MonoTime now() const override { return std::chrono::steady_clock::now(); }
    void sleep_until(MonoTime deadline) override;
};

// For tests: time moves only by sleeping, at once to the deadline.
class SteppingClock final : public InsertionClock {
public:
    MonoTime now() const override {
        std::lock_guard<std::mutex> lk(mutex_);
        return now_;
    }
    void sleep_until(MonoTime deadline) override {
        std::lock_guard<std::mutex> lk(mutex_);
        if (deadline > now_) now_ = deadline;
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard<std::mutex> lk(mutex_);
        now_ += by;
    }

private:
    mutable std::mutex mutex_;
    MonoTime now_{std::chrono::seconds(1000)};
};

struct Desktop {
    platform::DesktopWindows& windows;
    platform::Clipboard& clipboard;
    platform::KeyInput& keys;
    InsertionClock& clock;
    std::uint32_t own_process_id = 0;
};

// Whole milliseconds from `since` to now.
std::uint64_t elapsed_ms(const InsertionClock& clock, MonoTime since);

}  // namespace orvi::insertion
