#include "app/detail/window_lifecycle.hpp"

#include <algorithm>
#include <chrono>

#include "app/detail/app_state.hpp"
#include "app/detail/application.hpp"
#include "base/ignore_result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "platform/platform.hpp"

namespace orvi::app {
namespace {

using diagnostics::LogCategory;
using diagnostics::LogLevel;
using Kind = WindowAction::Kind;
using S = LabelState;

constexpr auto kActionPause = std::chrono::milliseconds(16);
constexpr auto kBuildRetryPause = std::chrono::milliseconds(25);
// Window work that must happen on the event loop's thread waits this long for it.
constexpr auto kMainThreadLimit = std::chrono::seconds(10);
constexpr double kChatWidth = 420;
constexpr double kChatHeight = 640;

bool in(std::optional<S> s, std::initializer_list<S> set) {
    return s && std::find(set.begin(), set.end(), *s) != set.end();
}

std::string window_missing_text(std::string_view label, bool chat) {
    return std::string(chat ? "Chat window " : "Window ") + std::string(label) + " no longer exists.";
}

shell::WindowSpec chat_window_spec(const CreateWindowRequest& request) {
    shell::WindowSpec spec;
    spec.label = request.label;
    spec.url = request.url;
    spec.title = "Orvi";
    spec.width = kChatWidth;
    spec.height = kChatHeight;
    spec.min_width = 420;
    spec.min_height = 420;
    // The page draws the title bar, its buttons and the resize edges itself.
    spec.decorations = false;
    spec.visible = true;
    spec.focus = true;
    spec.always_on_top = request.always_on_top;
    return spec;
}

Status build_chat_window(Application& app, const CreateWindowRequest& request) {
    Status built = fail(std::string("window was not built"));
    ORVI_CHECK(app.shell().run_on_main_thread([&] { built = app.shell().create_window(chat_window_spec(request)); },
                                              kMainThreadLimit));
    return built;
}

void forget_chat_window(Application& app, const std::string& label) {
    auto state = app.try_state<AppState>();
    if (!state) return;
    if (auto targets = state->restore_targets.lock()) (*targets)->erase(label);
    if (auto pending = state->pending_activation_window.lock()) {
        if (**pending && ***pending == label) (**pending).reset();
    }
    if (auto last = state->last_focused_chat_window.lock()) {
        if (**last && ***last == label) (**last).reset();
    }
    if (auto startup = state->pending_startup.lock()) (*startup)->erase(label);
}

Result<S> perform_hide(Application& app, WindowScheduler& scheduler, const WindowAction& action) {
    auto& shell = app.shell();
    if (!shell.window(action.label)) return fail(window_missing_text(action.label, action.chat));
    ORVI_CHECK(shell.hide_window(action.label));
    if (action.chat) {
        if (auto state = app.try_state<AppState>()) {
            remember_focused_chat_window(*state, action.label);
            std::optional<std::string> older;
            if (auto pending = state->pending_activation_window.lock()) {
                older = **pending;
                **pending = action.label;
            }
            if (older && *older != action.label) scheduler.schedule(WindowAction::destroy(*older));
        }
    }
    return S::Hidden;
}

Result<S> perform_show(Application& app, const WindowAction& action) {
    auto& shell = app.shell();
    if (!shell.window(action.label)) return fail(window_missing_text(action.label, false));
    bool visible = false;
    auto asked = shell.run_on_main_thread(
        [&] {
            auto info = shell.window(action.label);
            visible = info && info->visible;
        },
        kMainThreadLimit);
    if (!asked || !visible) ORVI_CHECK(shell.set_window_size(action.label, kChatWidth, kChatHeight));
    ORVI_CHECK(shell.unminimize_window(action.label));
    ORVI_CHECK(shell.show_window(action.label));
    ORVI_CHECK(shell.focus_window(action.label));
    if (auto state = app.try_state<AppState>()) remember_focused_chat_window(*state, action.label);
    return S::Settled;
}

Result<S> perform_destroy(Application& app, const WindowAction& action) {
    if (is_chat_label(action.label)) forget_chat_window(app, action.label);
    auto& shell = app.shell();
    if (!shell.window(action.label)) return S::Destroyed;
    if (auto destroyed = shell.destroy_window(action.label); !destroyed) {
        return fail("Could not destroy window " + action.label + ": " + destroyed.error());
    }
    return S::Destroyed;
}

Result<S> perform_open(Application& app, const WindowAction& action) {
    auto first = build_chat_window(app, action.open);
    if (first) {
        app.announce_window(action.label);
        return S::Settled;
    }
    if (app.shell().window(action.label))
        ignore_result(app.shell().destroy_window(action.label), "the retry builds the window anew either way");
    std::this_thread::sleep_for(kBuildRetryPause);
    auto second = build_chat_window(app, action.open);
    if (second) {
        app.announce_window(action.label);
        return S::Settled;
    }

    if (auto state = app.try_state<AppState>()) {
        if (auto startup = state->pending_startup.lock()) (*startup)->erase(action.label);
    }
    diagnostics::log_event(LogCategory::Window, LogLevel::Error, "window", "chat window build failed after retry",
                           diagnostics::WindowFields{"build-failed", action.label});
    ignore_result(
        app.desktop().notifier.show(platform::Notification{
            platform::kAppIdentifier, "Orvi Daruza", "Orvi Daruza could not open. Please press the shortcut again.", {}}),
        "the failure is logged just above; the notice is a courtesy");
    return fail(first.error() + "; retry: " + second.error());
}

}  // namespace

std::string_view action_word(Kind kind) {
    switch (kind) {
        case Kind::Hide: return "hide";
        case Kind::Show: return "show";
        case Kind::Minimize: return "minimize";
        case Kind::Destroy: return "destroy";
        case Kind::Open: return "open";
        case Kind::Exit: return "exit";
    }
    return "unknown";
}

std::string action_log_label(const WindowAction& action) {
    return action.kind == Kind::Exit ? std::string("app") : action.label;
}

// --- Queue ------------------------------------------------------------------------------------

WindowLifecycleQueue::~WindowLifecycleQueue() { close_and_join(); }

Status WindowLifecycleQueue::send(WindowAction action) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (receiver_alive_ && !closed_) {
            items_.push_back(std::move(action));
            changed_.notify_one();
            return {};
        }
    }
    diagnostics::log_event(LogCategory::Window, LogLevel::Error, "window_lifecycle",
                           "window action could not be queued because the lifecycle worker stopped",
                           diagnostics::WindowFields{std::string(action_word(action.kind)), action_log_label(action)});
    return fail(std::string(kLifecycleGoneText));
}

std::optional<WindowAction> WindowLifecycleQueue::receive() {
    std::unique_lock<std::mutex> lk(mutex_);
    changed_.wait(lk, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    WindowAction action = std::move(items_.front());
    items_.pop_front();
    return action;
}

std::optional<WindowAction> WindowLifecycleQueue::try_receive() {
    std::lock_guard<std::mutex> lk(mutex_);
    if (closed_ || items_.empty()) return std::nullopt;
    WindowAction action = std::move(items_.front());
    items_.pop_front();
    return action;
}

void WindowLifecycleQueue::receiver_gone() {
    std::lock_guard<std::mutex> lk(mutex_);
    receiver_alive_ = false;
    items_.clear();
}

Status WindowLifecycleQueue::start_worker(Application& app) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (thread_.joinable()) return {};
    receiver_alive_ = true;
    try {
        thread_ = std::thread([this, &app] {
            platform::set_current_thread_name("orvi-window-lifecycle");
            window_lifecycle_worker(app, *this);
        });
    } catch (const std::system_error& e) {
        receiver_alive_ = false;
        return fail(std::string(e.what()));
    }
    return {};
}

void WindowLifecycleQueue::close_and_join() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        closed_ = true;
        worker = std::move(thread_);
    }
    changed_.notify_all();
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) {
        worker.join();
    } else if (worker.joinable()) {
        worker.detach();
    }
}

Status queue_window_action(WindowLifecycleQueue& queue, WindowAction action) { return queue.send(std::move(action)); }

Status queue_window_action(const Application& app, WindowAction action) {
    auto queue = app.try_state<WindowLifecycleQueue>();
    if (!queue) return fail(std::string(kLifecycleNotInitializedText));
    return queue->send(std::move(action));
}

Status queue_window_action_for(const Application& app, std::string_view label) {
    return queue_window_action(app, WindowAction::show(std::string(label)));
}

// --- Scheduling -------------------------------------------------------------------------------

std::optional<S> WindowScheduler::state_of(const std::string& label) const {
    auto it = states_.find(label);
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

void WindowScheduler::cancel(const std::string& label) {
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [&](const WindowAction& a) { return a.kind != Kind::Exit && a.label == label; }),
                   pending_.end());
}

void WindowScheduler::schedule(WindowAction action) {
    if (closing_) return;
    if (action.kind == Kind::Exit) {
        pending_.clear();
        closing_ = true;
        pending_.push_back(std::move(action));
        return;
    }
    const auto s = state_of(action.label);
    S next = S::Settled;
    switch (action.kind) {
        case Kind::Hide:
            if (in(s, {S::HideQueued, S::Hidden, S::DestroyQueued, S::Destroyed})) return;
            if (in(s, {S::ShowQueued, S::MinimizeQueued})) cancel(action.label);
            next = S::HideQueued;
            break;
        case Kind::Show:
            if (in(s, {S::ShowQueued, S::DestroyQueued, S::Destroyed})) return;
            if (in(s, {S::HideQueued, S::MinimizeQueued})) cancel(action.label);
            next = S::ShowQueued;
            break;
        case Kind::Minimize:
            if (in(s, {S::HideQueued, S::Hidden, S::MinimizeQueued, S::DestroyQueued, S::Destroyed})) return;
            if (in(s, {S::ShowQueued})) cancel(action.label);
            next = S::MinimizeQueued;
            break;
        case Kind::Destroy:
            if (in(s, {S::DestroyQueued, S::Destroyed})) return;
            cancel(action.label);
            next = S::DestroyQueued;
            break;
        case Kind::Open:
            cancel(action.label);
            next = S::OpenQueued;
            break;
        case Kind::Exit: break;
    }
    states_[action.label] = next;
    pending_.push_back(std::move(action));
}

std::optional<WindowAction> WindowScheduler::next() {
    if (pending_.empty()) return std::nullopt;
    WindowAction action = std::move(pending_.front());
    pending_.pop_front();
    return action;
}

// --- Worker -----------------------------------------------------------------------------------

Result<S> perform_window_action(Application& app, WindowScheduler& scheduler, const WindowAction& action) {
    Result<S> outcome = S::Settled;
    switch (action.kind) {
        case Kind::Hide: outcome = perform_hide(app, scheduler, action); break;
        case Kind::Show: outcome = perform_show(app, action); break;
        case Kind::Minimize:
            if (!app.shell().window(action.label)) {
                outcome = fail(window_missing_text(action.label, false));
            } else if (auto done = app.shell().minimize_window(action.label); !done) {
                outcome = fail(done.error());
            } else {
                outcome = S::Minimized;
            }
            break;
        case Kind::Destroy: outcome = perform_destroy(app, action); break;
        case Kind::Open: outcome = perform_open(app, action); break;
        case Kind::Exit:
            app.exit(0);
            outcome = S::Settled;
            break;
    }
    if (!outcome) {
        diagnostics::log_event(LogCategory::Window, LogLevel::Error, "window_lifecycle",
                               "deferred window action failed: " + outcome.error(),
                               diagnostics::WindowFields{std::string(action_word(action.kind)), action_log_label(action)});
    }
    return outcome;
}

void window_lifecycle_worker(Application& app, WindowLifecycleQueue& queue) {
    WindowScheduler scheduler;
    while (auto first = queue.receive()) {
        scheduler.schedule(std::move(*first));
        while (auto more = queue.try_receive()) scheduler.schedule(std::move(*more));
        while (auto action = scheduler.next()) {
            auto outcome = perform_window_action(app, scheduler, *action);
            if (action->kind != Kind::Exit) scheduler.settle(action->label, outcome ? *outcome : S::Settled);
            std::this_thread::sleep_for(kActionPause);
        }
    }
    queue.receiver_gone();
}

bool other_chat_window_visible(const Application& app, const std::string& label) {
    for (const auto& w : app.shell().windows()) {
        if (w.label != label && is_chat_label(w.label) && w.visible) return true;
    }
    return false;
}

}  // namespace orvi::app
