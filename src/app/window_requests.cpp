#include "app/detail/window_requests.hpp"

#include <algorithm>
#include <vector>

#include "app/detail/app_state.hpp"
#include "app/detail/application.hpp"
#include "app/detail/window_lifecycle.hpp"
#include "base/ignore_result.hpp"
#include "shell/shell.hpp"

namespace orvi::app {

std::string window_address(WindowMode mode, std::int64_t now_unix_ms) {
    std::string base = "index.html";
    if (mode == WindowMode::Settings) base += "?mode=settings";
    if (mode == WindowMode::Onboarding) base += "?mode=onboarding";
    base += base.find('?') == std::string::npos ? '?' : '&';
    return base + "startup_ms=" + std::to_string(std::max<std::int64_t>(now_unix_ms, 0));
}

std::optional<platform::NativeWindow> remember_foreground_window(const Application& app) {
    // For `restore_focus`; the insertion target is kept by the text insertion's foreground
    // tracking, which sees every change of the window in front.
    return app.desktop().foreground.foreground_window();
}

Result<std::string> create_app_window(const Application& app, WindowMode mode,
                                      std::optional<std::string> startup_request) {
    auto foreground = remember_foreground_window(app);
    auto state = app.try_state<AppState>();
    if (!state) return fail(std::string("AppState is unavailable."));
    const std::uint64_t n = state->window_counter.fetch_add(1) + 1;
    std::string label = shell::application_window_label(n);
    if (auto targets = state->restore_targets.lock()) {
        if (foreground) {
            (**targets)[label] = *foreground;
        } else {
            (*targets)->erase(label);
        }
    }
    if (startup_request) {
        if (auto startup = state->pending_startup.lock()) (**startup)[label] = std::move(*startup_request);
    }
    const bool on_top = state->chat_always_on_top.load();
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            app.platform().wall_clock.now().time_since_epoch())
                            .count();
    ORVI_CHECK(queue_window_action(app, WindowAction::create({label, window_address(mode, now_ms), on_top})));
    return label;
}

std::optional<std::string> show_app_window(const Application& app) {
    std::optional<std::string> last;
    if (auto state = app.try_state<AppState>()) {
        if (auto guard = state->last_focused_chat_window.lock()) last = **guard;
    }
    std::vector<std::string> labels;
    for (const auto& w : app.shell().windows()) {
        if (is_chat_label(w.label)) labels.push_back(w.label);
    }
    std::sort(labels.begin(), labels.end());
    if (labels.empty()) {
        ignore_result(create_app_window(app, WindowMode::Normal),
                      "the window queue refuses only once the program is ending");
        return std::nullopt;
    }
    std::string target = labels.front();
    if (last && std::find(labels.begin(), labels.end(), *last) != labels.end()) target = *last;
    ignore_result(queue_window_action_for(app, target), "the window queue refuses only once the program is ending");
    return target;
}

std::string request_settings_window(const Application& app) {
    auto label = create_app_window(app, WindowMode::Settings);
    return label ? *label : std::string();
}

std::string request_onboarding_window(const Application& app) {
    auto label = create_app_window(app, WindowMode::Onboarding);
    return label ? *label : std::string();
}

Status queue_app_exit(const Application& app) { return queue_window_action(app, WindowAction::exit()); }

}  // namespace orvi::app
