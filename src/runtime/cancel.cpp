// Cancellation tokens: waits built on stop callbacks.
#include "runtime/cancel.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/resume.hpp"

namespace orvi::runtime {

CancelRegistration CancelToken::on_cancel(std::function<void()> callback) const {
    return CancelRegistration(std::make_unique<CancelRegistration::Callback>(token_, std::move(callback)));
}

namespace {

// The wake-up of one waiting task; shared by the stop callback and the task's frame.
struct CancelWait {
    std::mutex mutex;
    detail::Resume resume;
    bool fired = false;

    void arm(detail::Resume r) {
        std::unique_lock lock(mutex);
        if (fired) {
            lock.unlock();
            r();
            return;
        }
        resume = std::move(r);
    }
    void fire() {
        std::unique_lock lock(mutex);
        fired = true;
        detail::Resume r = std::move(resume);
        lock.unlock();
        r();
    }
};

Task<void> wait_cancelled(std::stop_token token) {
    if (token.stop_requested()) co_return;
    auto wait = std::make_shared<CancelWait>();
    // The registration must outlive the suspension and go before the frame does.
    std::stop_callback<std::function<void()>> registration(token, [wait] { wait->fire(); });
    auto arm = [wait](detail::Resume r) { wait->arm(std::move(r)); };
    co_await detail::suspend(std::move(arm));
}

}  // namespace

Task<void> CancelToken::until_cancelled() const { return wait_cancelled(token_); }

bool CancelToken::wait_for(std::chrono::milliseconds timeout) const {
    if (!token_.stop_possible()) {
        // Nothing can cancel it: the wait simply runs out.
        std::this_thread::sleep_for(timeout);
        return false;
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;
    std::stop_callback<std::function<void()>> registration(token_, [&] {
        std::lock_guard lock(mutex);
        fired = true;
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return fired; });
}

std::shared_ptr<CancelSource> CancelRegistry::register_signal(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto it = signals_.begin(); it != signals_.end();) {
        it = (it->first != key && it->second.use_count() == 1) ? signals_.erase(it) : std::next(it);
    }
    auto& entry = signals_[key];
    if (!entry) entry = std::make_shared<CancelSource>();
    return entry;
}

void CancelRegistry::remove_signal(const std::string& key) {
    std::lock_guard lock(mutex_);
    signals_.erase(key);
}

void CancelRegistry::cancel(const std::string& key) {
    std::shared_ptr<CancelSource> source;
    {
        std::lock_guard lock(mutex_);
        auto& entry = signals_[key];
        if (!entry) entry = std::make_shared<CancelSource>();
        source = entry;
    }
    source->cancel();  // outside the lock: callbacks of waiters run here
}

}  // namespace orvi::runtime
