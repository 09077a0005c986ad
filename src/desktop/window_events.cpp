/*
 * Translates native window events into program actions: closing hides a window or ends the
 * program, focus changes update state or finish edits, and file drags reach the window's page as
 * "native-drop" events. `on_window_event` is the entry point and picks the action by event kind.
 * Application state is looked up for each event and may be absent, in which case the steps that
 * need it are skipped.
 */
#include "desktop/detail/window_events.hpp"

#include "base/ignore_result.hpp"
#include "app/app.hpp"
#include "base/unicode.hpp"
#include "desktop/detail/integration.hpp"
#include "hotkey/hotkey.hpp"
#include "shell/shell.hpp"

namespace orvi::desktop {

using namespace orvi::app;
namespace {

using Kind = shell::WindowEvent::Kind;

// Stops a shortcut capture that this window started.
void end_capture_of(const Application& app, const std::string& label) {
    auto state = app.try_state<AppState>();
    if (!state) return;
    // With the desktop integration present, the capture must be ended through its hook. Without
    // it, only the shared capture state has to be cleared.
    if (auto desktop = app.try_state<desktop::DesktopIntegration>()) {
        hotkey::end_shortcut_capture_for_window(desktop->hook(), state->shortcut_capture, label);
        return;
    }
    auto capture = state->shortcut_capture.lock();
    // The capture is cleared only if this window started it, so closing one window leaves
    // another's capture running. The guard is held from the check through the reset.
    if (!capture || !**capture || (**capture)->window_label != label) return;
    (**capture).reset();
}

void on_close_requested(const Application& app, const std::string& label, shell::WindowEvent& event,
                        const WindowEditsFinisher& finish_edits) {
    // Capture and edits are finished before any outcome is chosen, so they are settled whether the
    // window is hidden, closed or the program exits. Labels that are neither controller nor chat
    // fall through and close normally.
    end_capture_of(app, label);
    if (finish_edits) finish_edits(label);
    if (shell::window_kind(label) == shell::WindowKind::Controller) {
        event.prevent_close = true;
        ignore_result(queue_window_action(app, WindowAction::hide(label, false)),
                      "the window queue refuses only once the program is ending");
        return;
    }
    if (is_chat_label(label)) {
        auto state = app.try_state<AppState>();
        const bool quit_on_last = state && state->quit_on_last_chat_close.load();
        // On the last visible chat window the close is not prevented and an exit is queued. If
        // another chat window is visible, or the state is absent, this window is only hidden.
        if (quit_on_last && !other_chat_window_visible(app, label)) {
            ignore_result(queue_app_exit(app), "the window queue refuses only once the program is ending");
            return;
        }
        event.prevent_close = true;
        ignore_result(queue_window_action(app, WindowAction::hide(label, true)),
                      "the window queue refuses only once the program is ending");
    }
}

}  // namespace

OrderedJson native_drop_payload(const std::vector<std::string>& paths, const char* type) {
    OrderedJson list = OrderedJson::array();
    // Paths may hold bytes that are not valid UTF-8, which JSON text cannot carry.
    for (const auto& p : paths) list.push_back(unicode::sanitize_utf8(p));
    OrderedJson payload = OrderedJson::object();
    payload["paths"] = std::move(list);
    payload["type"] = type;
    return payload;
}


void on_window_event(const Application& app, const std::string& label, shell::WindowEvent& event,
                     const WindowEditsFinisher& finish_edits) {
    switch (event.kind) {
        case Kind::CloseRequested: on_close_requested(app, label, event, finish_edits); break;
        case Kind::Destroyed:
            // Repeated here because a window can be destroyed without a close request.
            end_capture_of(app, label);
            if (auto state = app.try_state<AppState>()) set_practice_step_showing(*state, label, false);
            break;
        case Kind::Focused:
            if (auto state = app.try_state<AppState>()) remember_focused_chat_window(*state, label);
            break;
        case Kind::Unfocused:
            if (finish_edits) finish_edits(label);
            break;
        case Kind::DragEnter:
            app.shell().emit(shell::EventTarget::one(label), "native-drop", native_drop_payload(event.paths, "enter"));
            break;
        case Kind::Drop: {
            // Copies at most `kMaxDroppedFiles` paths; the rest are neither offered nor reported.
            // The "enter" event above still lists every path.
            std::vector<std::string> paths(event.paths.begin(),
                                           event.paths.begin() + std::min(event.paths.size(), kMaxDroppedFiles));
            if (auto state = app.try_state<AppState>()) {
                for (const auto& p : paths) {
                    // Offers are registered before the page hears of the drop, and under the same
                    // sanitized text that it receives, so a path sent back by the page matches its
                    // offer.
                    register_audio_file_offer(*state, label, unicode::sanitize_utf8(p),
                                              app.platform().monotonic_clock.now());
                }
            }
            app.shell().emit(shell::EventTarget::one(label), "native-drop", native_drop_payload(paths, "drop"));
            break;
        }
        case Kind::DragOver:
        case Kind::DragLeave:
        case Kind::Other: break;
    }
}

}  // namespace orvi::desktop
