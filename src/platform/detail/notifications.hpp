// Desktop notifications (toasts): a title and a body under the program's identifier, with a
// handler for the user's click. `SimulatedNotifier` keeps them in memory for tests.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orvi::platform {

struct Notification {
    std::string app_id;
    std::string title;
    std::string body;
    // Runs when the user clicks the notification; may be empty.
    std::function<void()> on_activated;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Error: the notification service's text.
    virtual Status show(Notification notification) = 0;
};

// No notification service (a session without a desktop): every show fails.
class UnavailableNotifier final : public Notifier {
public:
    Status show(Notification) override { return fail("no desktop notification service is available"); }
};

class SimulatedNotifier final : public Notifier {
public:
    Status show(Notification notification) override {
        std::lock_guard<std::mutex> lk(mutex_);
        if (error_) return fail(*error_);
        shown_.push_back(std::move(notification));
        return {};
    }
    // Every later show fails with this text, until told otherwise.
    void fail_with(std::optional<std::string> error) {
        std::lock_guard<std::mutex> lk(mutex_);
        error_ = std::move(error);
    }
    std::vector<Notification> shown() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return shown_;
    }
    // The user clicks the notification at `index`; answers whether it had a handler.
    bool activate(std::size_t index) {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (index >= shown_.size()) return false;
            handler = shown_[index].on_activated;
        }
        if (!handler) return false;
        handler();
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
    std::vector<Notification> shown_;
};

}  // namespace orvi::platform
