// Timers for tasks: sleeping (optionally cut short by a cancel token) and time limits.
// `with_timeout` races the task against a timer. Asio 1.74 cannot stop a running coroutine, so a
// task that runs out of time goes on in the background and its result is dropped: it must own
// what it uses (take arguments by value). Pass a `CancelSource` the task listens to in order to
// have it told on time-out.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "runtime/cancel.hpp"
#include "runtime/resume.hpp"
#include "runtime/task.hpp"

namespace orvi::runtime {

enum class SleepEnd { Elapsed, Cancelled };

Task<void> sleep_for(std::chrono::milliseconds duration);
// Wakes early when `cancel` fires; answers which of the two ended the sleep.
Task<SleepEnd> sleep_for(std::chrono::milliseconds duration, CancelToken cancel);

std::string timed_out_text(std::chrono::milliseconds timeout);  // "timed out after {} ms"

namespace detail {

// The outcome of a race between a task and a timer: the first to finish wins.
template <class R>
struct Race {
    std::mutex mutex;
    std::optional<R> outcome;
    bool timed_out = false;
    Resume resume;

    void arm(Resume r) {
        std::unique_lock lock(mutex);
        if (outcome) {
            lock.unlock();
            r();
            return;
        }
        resume = std::move(r);
    }
    void finish(R value, bool by_timer) {
        std::unique_lock lock(mutex);
        if (outcome) return;
        outcome.emplace(std::move(value));
        timed_out = by_timer;
        Resume r = std::move(resume);
        lock.unlock();
        r();
    }
};

template <class T>
Task<void> run_into_race(Task<T> task, std::shared_ptr<Race<AsResultT<T>>> race) {
    race->finish(co_await folded(std::move(task), "task failed: "), false);
}

template <class T>
Task<AsResultT<T>> with_timeout_impl(Task<T> task, std::chrono::milliseconds timeout,
                                     std::optional<CancelSource> cancel_on_timeout) {
    using R = AsResultT<T>;
    auto executor = co_await boost::asio::this_coro::executor;
    auto race = std::make_shared<Race<R>>();
    boost::asio::co_spawn(executor, run_into_race(std::move(task), race), boost::asio::detached);
    boost::asio::steady_timer timer(executor, timeout);
    timer.async_wait([race, timeout](const boost::system::error_code& ec) {
        if (!ec) race->finish(R(fail(timed_out_text(timeout))), true);
    });
    auto wait = [race](Resume r) { race->arm(std::move(r)); };
    co_await suspend(std::move(wait));
    timer.cancel();
    std::unique_lock lock(race->mutex);
    const bool timed_out = race->timed_out;
    R outcome = std::move(*race->outcome);
    lock.unlock();
    if (timed_out && cancel_on_timeout) cancel_on_timeout->cancel();
    co_return outcome;
}

}  // namespace detail

// Answers the task's result, or "timed out after {} ms" when the timer comes first. An exception
// escaping the task becomes "task failed: <what>".
template <class T>
Task<AsResultT<T>> with_timeout(Task<T> task, std::chrono::milliseconds timeout) {
    return detail::with_timeout_impl(std::move(task), timeout, std::nullopt);
}
template <class T>
Task<AsResultT<T>> with_timeout(Task<T> task, std::chrono::milliseconds timeout, CancelSource cancel_on_timeout) {
    return detail::with_timeout_impl(std::move(task), timeout, std::optional<CancelSource>(std::move(cancel_on_timeout)));
}

}  // namespace orvi::runtime
