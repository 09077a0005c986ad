// The window lifecycle: every creation, show, hide, minimise and destruction of the
// application windows (chat-1, chat-2, …), the hiding of the controller window and the exit go
// through one unbounded queue to one thread, `orvi-window-lifecycle`. Callers queue and return
// at once; the worker coalesces per label, performs the actions one after another with a 16 ms
// pause, keeps at most one hidden chat window, and logs what fails.
//
// Invariants: once the exit action is scheduled nothing else is performed; a label's state
// only steers the scheduling of later actions; callers see queueing errors only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"

namespace orvi::app {

class Application;

inline constexpr const char* kLifecycleNotInitializedText = "Window lifecycle worker is not initialized.";
inline constexpr const char* kLifecycleGoneText = "Window lifecycle worker is no longer available.";

// A new chat window: label, full address ("index.html" with its query and startup_ms=) and the
// always-on-top flag.
struct CreateWindowRequest {
    std::string label;
    std::string url;
    bool always_on_top = false;
};

struct WindowAction {
    enum class Kind { Hide, Show, Minimize, Destroy, Open, Exit };
    Kind kind = Kind::Show;
    std::string label;
    bool chat = false;  // hide only: set for chat-* windows, clear for main
    CreateWindowRequest open;

    static WindowAction hide(std::string label, bool chat) { return {Kind::Hide, std::move(label), chat, {}}; }
    static WindowAction show(std::string label) { return {Kind::Show, std::move(label), false, {}}; }
    static WindowAction minimize(std::string label) { return {Kind::Minimize, std::move(label), false, {}}; }
    static WindowAction destroy(std::string label) { return {Kind::Destroy, std::move(label), false, {}}; }
    static WindowAction create(CreateWindowRequest request) {
        std::string label = request.label;
        return {Kind::Open, std::move(label), false, std::move(request)};
    }
    static WindowAction exit() { return {Kind::Exit, {}, false, {}}; }
};

// "hide", "show", "minimize", "destroy", "open", "exit"
std::string_view action_word(WindowAction::Kind kind);
// The label written in log records: the action's label, "app" for exit.
std::string action_log_label(const WindowAction& action);

// The queue between callers and the worker. Managed state: its presence is the sending end.
class WindowLifecycleQueue {
public:
    WindowLifecycleQueue() = default;
    WindowLifecycleQueue(const WindowLifecycleQueue&) = delete;
    WindowLifecycleQueue& operator=(const WindowLifecycleQueue&) = delete;
    ~WindowLifecycleQueue();

    // Error `kLifecycleGoneText` (and a log record) when the worker has ended.
    Status send(WindowAction action);

    // Worker side: the next action, waiting without limit; nothing once closed.
    std::optional<WindowAction> receive();
    std::optional<WindowAction> try_receive();

    // Starts the worker thread for `app`. Error: the system's text.
    Status start_worker(Application& app);
    // Closes the queue and waits for the worker to end (at the end of the process).
    void close_and_join();

private:
    friend void window_lifecycle_worker(Application& app, WindowLifecycleQueue& queue);
    void receiver_gone();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<WindowAction> items_;
    bool closed_ = false;
    bool receiver_alive_ = false;
    std::thread thread_;
};

// Puts one action on the worker's queue.
Status queue_window_action(WindowLifecycleQueue& queue, WindowAction action);
// The managed queue (missing: `kLifecycleNotInitializedText`), then the action.
Status queue_window_action(const Application& app, WindowAction action);
// Queues the show action for `label`.
Status queue_window_action_for(const Application& app, std::string_view label);

// Label states of the scheduling table.
enum class LabelState : std::uint8_t {
    Settled = 0,
    OpenQueued = 1,
    HideQueued = 2,
    Hidden = 3,
    ShowQueued = 4,
    MinimizeQueued = 5,
    Minimized = 6,
    DestroyQueued = 7,
    Destroyed = 8,
};

// The worker's scheduling: pending actions in order, the label states and the closing flag.
class WindowScheduler {
public:
    // Appends, drops or cancels as the scheduling table says.
    void schedule(WindowAction action);
    std::optional<WindowAction> next();
    void settle(const std::string& label, LabelState state) { states_[label] = state; }
    std::optional<LabelState> state_of(const std::string& label) const;
    bool closing() const { return closing_; }
    const std::deque<WindowAction>& pending() const { return pending_; }

private:
    void cancel(const std::string& label);

    std::deque<WindowAction> pending_;
    std::map<std::string, LabelState, std::less<>> states_;
    bool closing_ = false;
};

// The thread body: runs until the queue is closed.
void window_lifecycle_worker(Application& app, WindowLifecycleQueue& queue);

// Performs one action now, on the calling thread; answers the label's new state, or the error
// (already logged). Actions it schedules (the destroy of an older hidden window) go to
// `scheduler`.
Result<LabelState> perform_window_action(Application& app, WindowScheduler& scheduler, const WindowAction& action);

// Whether a chat window other than `label` is visible.
bool other_chat_window_visible(const Application& app, const std::string& label);

}  // namespace orvi::app
