// Window commands: windows hide, show, minimise and discard themselves, close the other
// application windows and apply the always-on-top and keep-running-in-tray settings. They only
// queue actions for the window lifecycle worker and answer once queued; the always-on-top
// state and the hiding of the status window are changed directly.
#include <memory>

#include "app/app.hpp"
#include "base/ignore_result.hpp"
#include "commands/detail/command_table.hpp"
#include "shell/shell.hpp"

namespace orvi::commands {
namespace {

using G = WindowGate;
using app::AppState;
using app::Application;
using app::WindowAction;

Result<std::shared_ptr<Application>, OrderedJson> find_app(const Call& call) {
    return find_managed<Application>(call, kAppStateMissingText);
}

// Hiding the last visible chat window may end the program. With `quit_on_last_chat_close` set and
// two chat windows visible, the first call hides its window; once that one is hidden, a call from
// the second queues the exit instead.
Outcome hide_chat_window(const Call& call) {
    ORVI_TRY(auto application, find_app(call));
    const bool chat = app::is_chat_label(call.window);
    auto state = application->try_state<AppState>();
    // Has to come first, as the next test dereferences `state`. Windows that are not chat windows
    // are only ever hidden and never lead to an exit.
    if (!state || !chat) return outcome_of(app::queue_window_action(*application, WindowAction::hide(call.window, chat)));
    // The other windows are looked at only when the quit setting is on.
    if (!state->quit_on_last_chat_close.load() || app::other_chat_window_visible(*application, call.window)) {
        return outcome_of(app::queue_window_action(*application, WindowAction::hide(call.window, true)));
    }
    return outcome_of(app::queue_app_exit(*application));
}

Outcome show_chat_window(const Call& call) {
    ORVI_TRY(auto application, find_app(call));
    return outcome_of(app::queue_window_action_for(*application, call.window));
}

Outcome minimize_chat_window(const Call& call) {
    ORVI_TRY(auto application, find_app(call));
    return outcome_of(app::queue_window_action(*application, WindowAction::minimize(call.window)));
}

Outcome discard_chat_window(const Call& call) {
    ORVI_TRY(auto application, find_app(call));
    return outcome_of(app::queue_window_action(*application, WindowAction::destroy(call.window)));
}

// Leaves the calling window and all windows without a chat label alone. The first action that
// cannot be queued ends the loop with an error; those queued before it stay queued, and the status
// window is then not hidden.
Outcome close_other_chat_windows(const Call& call) {
    ORVI_TRY(auto application, find_app(call));
    for (const auto& w : call.context.shell.windows()) {
        if (!app::is_chat_label(w.label) || w.label == call.window) continue;
        if (auto queued = app::queue_window_action(*application, WindowAction::destroy(w.label)); !queued) {
            return fail(OrderedJson(queued.error()));
        }
    }
    if (call.context.shell.window(shell::kStatusLabel))
        ignore_result(call.context.shell.hide_window(shell::kStatusLabel),
                      "a status window that cannot be reached is not shown either");
    return OrderedJson();
}

// The shared state is changed before the window, so the new value stays stored even if the window
// call fails. Only the calling window is changed here; `apply_chat_window_settings` reaches all
// chat windows.
Outcome set_always_on_top(const Call& call, bool value) {
    if (auto state = call.context.shell.state().try_get<AppState>()) state->chat_always_on_top = value;
    return outcome_of(call.context.shell.set_always_on_top(call.window, value));
}

// The two settings are handled independently: a key that is missing or not a boolean leaves its
// setting as it was. A payload that is not an object changes nothing and still answers null.
Outcome apply_chat_window_settings(const Call& call, Json settings) {
    if (!settings.is_object()) return OrderedJson();
    auto state = call.context.shell.state().try_get<AppState>();
    std::optional<std::string> first_error;
    if (auto on_top = settings.find("alwaysOnTop"); on_top != settings.end() && on_top->is_boolean()) {
        const bool v = on_top->get<bool>();
        if (state) state->chat_always_on_top = v;
        for (const auto& w : call.context.shell.windows()) {
            if (!app::is_chat_label(w.label)) continue;
            // A failing window does not stop the loop, so the remaining windows still get the
            // value. Only the first error is kept, and it is reported after the tray setting has
            // been applied too.
            if (auto set = call.context.shell.set_always_on_top(w.label, v); !set && !first_error) first_error = set.error();
        }
    }
    if (auto keep = settings.find("keepRunningInTray"); keep != settings.end() && keep->is_boolean()) {
        // The stored flag is the opposite of the setting: keepRunningInTray true stores false, and
        // `hide_chat_window` then hides even the last chat window instead of ending the program.
        if (state) state->quit_on_last_chat_close = !keep->get<bool>();
    }
    if (first_error) return fail(OrderedJson(*first_error));
    return OrderedJson();
}

}  // namespace

std::vector<CommandEntry> window_commands() {
    std::vector<CommandEntry> out;
    out.push_back(sync_command<>("hide_chat_window", G::AppOnly, {}, hide_chat_window));
    out.push_back(sync_command<>("show_chat_window", G::AppOnly, {}, show_chat_window));
    out.push_back(sync_command<>("minimize_chat_window", G::AppOnly, {}, minimize_chat_window));
    out.push_back(sync_command<>("discard_chat_window", G::AppOnly, {}, discard_chat_window));
    out.push_back(sync_command<>("close_other_chat_windows", G::AppOnly, {}, close_other_chat_windows));
    out.push_back(sync_command<bool>("set_always_on_top", G::AppOnly, {"value"}, set_always_on_top));
    out.push_back(sync_command<Json>("apply_chat_window_settings", G::AppOnly, {"settings"}, apply_chat_window_settings));
    return out;
}

}  // namespace orvi::commands
