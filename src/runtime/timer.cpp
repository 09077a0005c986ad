// Timers for tasks.
#include "runtime/timer.hpp"

namespace orvi::runtime {

std::string timed_out_text(std::chrono::milliseconds timeout) {
    return fmt::format("timed out after {} ms", timeout.count());
}

Task<void> sleep_for(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace {

// Whichever of timer and cancel comes first wakes the sleeper; the other finds nothing to do.
struct SleepWake {
    std::mutex mutex;
    std::optional<SleepEnd> end;
    detail::Resume resume;

    void arm(detail::Resume r) {
        std::unique_lock lock(mutex);
        if (end) {
            lock.unlock();
            r();
            return;
        }
        resume = std::move(r);
    }
    void fire(SleepEnd why) {
        std::unique_lock lock(mutex);
        if (end) return;
        end = why;
        detail::Resume r = std::move(resume);
        lock.unlock();
        r();
    }
};

}  // namespace

Task<SleepEnd> sleep_for(std::chrono::milliseconds duration, CancelToken cancel) {
    if (cancel.cancelled()) co_return SleepEnd::Cancelled;
    auto wake = std::make_shared<SleepWake>();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    timer.async_wait([wake](const boost::system::error_code& ec) {
        if (!ec) wake->fire(SleepEnd::Elapsed);
    });
    CancelRegistration registration = cancel.on_cancel([wake] { wake->fire(SleepEnd::Cancelled); });
    auto arm = [wake](detail::Resume r) { wake->arm(std::move(r)); };
    co_await detail::suspend(std::move(arm));
    timer.cancel();
    std::lock_guard lock(wake->mutex);
    co_return *wake->end;
}

}  // namespace orvi::runtime
