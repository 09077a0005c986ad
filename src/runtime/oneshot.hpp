// One-shot channel: one value, sent once, received once, by a task or a plain thread.
// States:  empty --send--> full --recv--> taken
//          empty --sender dropped--> closed
// Receiving from a closed or taken channel answers "channel closed"; a dropped sender wakes a
// waiting receiver with it. Sending after the receiver is gone answers "channel receiver gone".
// At most one receive may wait at a time (the receiver is not shared).
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/resume.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

namespace orvi::runtime {

inline constexpr const char* kChannelClosedText = "channel closed";
inline constexpr const char* kReceiverGoneText = "channel receiver gone";

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::condition_variable changed;  // for thread receivers
    std::optional<T> value;
    bool sender_done = false;  // sent, or dropped
    bool receiver_gone = false;
    Resume waiter;

    // Called with the lock held; the caller wakes the returned resume after unlocking.
    Resume settle() {
        changed.notify_all();
        return std::move(waiter);
    }
    bool ready() const { return value.has_value() || sender_done; }
    Result<T> take() {
        if (!value) return fail(kChannelClosedText);
        T out = std::move(*value);
        value.reset();
        return out;
    }
};

template <class T>
Task<Result<T>> oneshot_recv(std::shared_ptr<OneshotState<T>> state) {
    auto wait = [state](Resume r) {
        std::unique_lock lock(state->mutex);
        assert(!state->waiter && "one receive at a time");
        if (state->ready()) {
            lock.unlock();
            r();
            return;
        }
        state->waiter = std::move(r);
    };
    co_await suspend(std::move(wait));
    std::lock_guard lock(state->mutex);
    co_return state->take();
}

}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    // True once the receiver is gone (a send would fail); false also for a used-up sender.
    bool receiver_gone() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }
    // Sends the value; the sender is used up either way.
    Status send(T value) {
        auto state = std::move(state_);
        if (!state) return fail("oneshot sender already used");
        std::unique_lock lock(state->mutex);
        if (state->receiver_gone) return fail(kReceiverGoneText);
        state->value.emplace(std::move(value));
        state->sender_done = true;
        detail::Resume waiter = state->settle();
        lock.unlock();
        waiter();
        return {};
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    void close() {
        auto state = std::move(state_);
        if (!state) return;
        std::unique_lock lock(state->mutex);
        state->sender_done = true;
        detail::Resume waiter = state->settle();
        lock.unlock();
        waiter();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { leave(); }

    // Waits for the value in a task.
    Task<Result<T>> recv() {
        if (!state_) return closed_task();
        return detail::oneshot_recv(state_);
    }

    // Waits for the value on a plain thread, up to `timeout` ("timed out after {} ms").
    Result<T> recv_for(std::chrono::milliseconds timeout) {
        if (!state_) return fail(kChannelClosedText);
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, timeout, [&] { return state_->ready(); })) {
            return fail(timed_out_text(timeout));
        }
        return state_->take();
    }

    // The value if it is already there ("channel closed" if it never will be); no waiting.
    std::optional<Result<T>> try_recv() {
        if (!state_) return Result<T>(fail(kChannelClosedText));
        std::lock_guard lock(state_->mutex);
        if (!state_->ready()) return std::nullopt;
        return state_->take();
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    static Task<Result<T>> closed_task() { co_return fail(kChannelClosedText); }

    void leave() {
        auto state = std::move(state_);
        if (!state) return;
        std::lock_guard lock(state->mutex);
        state->receiver_gone = true;
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace orvi::runtime
