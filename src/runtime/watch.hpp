// Watch channel: one sender publishes the latest value; any number of receivers read it or wait
// for a newer one. Receivers see only the newest value: values replaced before a receiver looks
// are skipped.
// Invariants: `version` starts at 0 and grows by one per send; each receiver remembers the
// version it has seen (a new receiver has seen the current one). Once the sender is gone,
// waiting receivers that have seen the last value get "channel closed".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/resume.hpp"
#include "runtime/oneshot.hpp"  // kChannelClosedText
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

namespace orvi::runtime {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    std::mutex mutex;
    std::condition_variable changed;  // for thread receivers
    T value;
    std::uint64_t version = 0;
    bool sender_gone = false;
    std::vector<Resume> waiters;

    // With the lock held: wakes threads and hands back the tasks to wake after unlocking.
    std::vector<Resume> publish() {
        changed.notify_all();
        return std::exchange(waiters, {});
    }
    bool settled_for(std::uint64_t seen) const { return version != seen || sender_gone; }
    Result<T> take_newer(std::uint64_t& seen) {
        if (version == seen) return fail(kChannelClosedText);
        seen = version;
        return value;
    }
};

template <class T>
Task<Result<T>> watch_changed(std::shared_ptr<WatchState<T>> state, std::uint64_t* seen) {
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->settled_for(*seen)) co_return state->take_newer(*seen);
        }
        auto wait = [state, seen](Resume r) {
            std::unique_lock lock(state->mutex);
            if (state->settled_for(*seen)) {
                lock.unlock();
                r();
                return;
            }
            state->waiters.push_back(std::move(r));
        };
        co_await suspend(std::move(wait));
    }
}

}  // namespace detail

template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    void send(T value) {
        modify([&](T& current) { current = std::move(value); });
    }
    // Changes the value in place under the channel's lock; counts as one send.
    template <class F>
    void modify(F&& change) {
        std::unique_lock lock(state_->mutex);
        change(state_->value);
        ++state_->version;
        std::vector<detail::Resume> waiters = state_->publish();
        lock.unlock();
        for (detail::Resume& w : waiters) w();
    }

    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    void close() {
        auto state = std::move(state_);
        if (!state) return;
        std::unique_lock lock(state->mutex);
        state->sender_gone = true;
        std::vector<detail::Resume> waiters = state->publish();
        lock.unlock();
        for (detail::Resume& w : waiters) w();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

// Copies share the channel and start from the copied receiver's seen version.
template <class T>
class WatchReceiver {
public:
    // The current value; does not count as seeing it.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // The current value, marked as seen.
    T borrow_and_mark() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    std::uint64_t version() const {
        std::lock_guard lock(state_->mutex);
        return state_->version;
    }
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    // Waits in a task for a value this receiver has not seen and answers the newest one.
    // The receiver must stay in place until the wait ends.
    Task<Result<T>> changed() { return detail::watch_changed(state_, &seen_); }

    // The same for plain threads, up to `timeout` ("timed out after {} ms").
    Result<T> changed_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, timeout, [&] { return state_->settled_for(seen_); })) {
            return fail(timed_out_text(timeout));
        }
        return state_->take_newer(seen_);
    }

private:
    friend class WatchSender<T>;
    friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace orvi::runtime
