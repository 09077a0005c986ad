/*
 * Answers whether the program can be pinned to the taskbar and already is, and carries out a pin
 * request. Both paths get their manager from the source passed in. The status query stays on the
 * calling thread, while a request starts on the main thread, hands the started operation back
 * through a shared channel and is finished by the caller.
 */
#include "desktop/detail/taskbar.hpp"

#include <condition_variable>
#include <mutex>

namespace orvi::desktop {

OrderedJson TaskbarPinStatus::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["supported"] = supported;
    out["pinned"] = pinned;
    out["reason"] = reason ? OrderedJson(*reason) : OrderedJson();
    return out;
}

Result<std::shared_ptr<TaskbarManager>> system_taskbar_manager() { return fail(kTaskbarUnavailableText); }

TaskbarPinStatus query_taskbar_pin_status(const TaskbarManagerSource& source) {
    auto manager = source();
    if (!manager) return {false, false, kTaskbarUnavailableText};
    auto allowed = manager.value()->is_pinning_allowed();
    // A failed permission check counts as a refusal, so its own error text is not passed on.
    if (!allowed || !allowed.value()) return {false, false, kPinningNotAllowedText};
    auto pinned = manager.value()->is_current_app_pinned();
    if (!pinned) return {false, false, "Windows taskbar pin status could not be read: " + pinned.error()};
    return {true, pinned.value(), std::nullopt};
}

namespace {

// The one message from the main thread, shared so that a late send finds it still alive.
struct PinChannel {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<PendingPin>> message;
    bool receiver_gone = false;
};

}  // namespace

Result<bool> request_taskbar_pin(shell::Shell& shell, const std::string& window, const TaskbarManagerSource& source,
                                 std::chrono::milliseconds start_limit) {
    auto info = shell.window(window);
    if (!info) return fail("Window " + window + " no longer exists.");
    if (!info->visible) return fail(kPinWindowHiddenText);

    // The posted work shares ownership of the channel and copies the source, because it may run
    // after this function has timed out and returned.
    auto channel = std::make_shared<PinChannel>();
    shell.post_to_main_thread([channel, source] {
        Result<PendingPin> outcome = [&]() -> Result<PendingPin> {
            ORVI_TRY(auto manager, source());
            ORVI_TRY(bool allowed, manager->is_pinning_allowed());
            if (!allowed) return fail(kPinningNotAllowedText);
            return manager->request_pin_current_app();
        }();
        std::lock_guard<std::mutex> lk(channel->mutex);
        if (channel->receiver_gone) return;  // nobody listens any more
        channel->message = std::move(outcome);
        channel->cv.notify_all();
    });

    std::unique_lock<std::mutex> lk(channel->mutex);
    // The predicate is tested once more at the limit with the lock held, so a message that just
    // made it still counts. Otherwise `receiver_gone` is set under the same lock and a later
    // result is discarded.
    if (!channel->cv.wait_for(lk, start_limit, [&] { return channel->message.has_value(); })) {
        channel->receiver_gone = true;
        return fail(kPinNotStartedText);
    }
    Result<PendingPin> message = std::move(*channel->message);
    lk.unlock();
    if (!message) return fail(std::move(message).error());
    // The pending pin runs here, after unlocking; `start_limit` does not bound it.
    return message.value()();
}

}  // namespace orvi::desktop
