/*
 * Gives the dictation flow its effects on the running program: it reads settings, keeps the latest
 * pill state, emits events, drives the pill window and schedules delayed work. Window calls and
 * events go through the shell of `app_`, while the pill state and the cancel signals live in the
 * shared `app_state_`. The two recording hooks are filled by `join_recordings` during set-up, and
 * the methods that use them also work while they are empty.
 */
#include "program/detail/flow_host.hpp"

#include <chrono>

#include "base/ignore_result.hpp"
#include "app/app.hpp"
#include "runtime/timer.hpp"
#include "settings_state/settings_state.hpp"
#include "shell/shell.hpp"

namespace orvi::program {

ProgramFlowHost::ProgramFlowHost(const app::Application& app, std::shared_ptr<dictation_flow::State> flow,
                                 std::shared_ptr<app::AppState> app_state)
    : app_(app), flow_(std::move(flow)), app_state_(std::move(app_state)) {}

Result<Json> ProgramFlowHost::load_settings() { return settings_state::load_settings_snapshot(app_.shell()); }

Status ProgramFlowHost::store_latest_pill_state(const Json& payload) {
    ORVI_TRY(auto slot, app_state_->latest_pill_state.lock());
    *slot = payload;
    return {};
}

// Empties the slot rather than storing a JSON null, so "no pill state" stays distinct from a
// stored payload.
Status ProgramFlowHost::clear_latest_pill_state() {
    ORVI_TRY(auto slot, app_state_->latest_pill_state.lock());
    slot->reset();
    return {};
}

Status ProgramFlowHost::run_pill_window_task(bool expanded) {
    return app::resize_pill_window(app_.shell(), *app_state_, expanded);
}

Status ProgramFlowHost::emit_json_event(std::string_view event, const OrderedJson& payload) {
    app_.shell().emit(shell::EventTarget::all(), event, payload);
    return {};
}

Status ProgramFlowHost::emit_json_event_to(std::string_view label, std::string_view event, const OrderedJson& payload) {
    app_.shell().emit(shell::EventTarget::one(std::string(label)), event, payload);
    return {};
}

Status ProgramFlowHost::hide_pill_window() {
    app::hide_pill_window(app_.shell(), *app_state_);
    return {};
}

// An empty result means "unknown", not "outside": the cursor position or the pill's frame could
// not be read.
std::optional<bool> ProgramFlowHost::pointer_over_pill() {
    const shell::Shell& shell = app_.shell();
    auto pointer = shell.cursor_position();
    if (!pointer) return std::nullopt;
    auto frame = shell.window_frame(shell::kStatusLabel);
    if (!frame) return std::nullopt;
    return frame->outer.contains(*pointer);
}

Status ProgramFlowHost::schedule_recording_pill() { return app::show_pill(app_, *app_state_); }

void ProgramFlowHost::run_at(MonoTime deadline, std::function<void()> work) {
    runtime::Runtime* rt = app_.runtime();
    // Without a runtime the work is dropped, not run inline.
    if (rt == nullptr) return;
    const auto now = app_.platform().monotonic_clock.now();
    // Rounded up so that the conversion does not bring the work forward: 10.2 ms left becomes 11
    // ms. A deadline already past gives 0 and still goes through the runtime.
    const auto wait = deadline > now ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now) : std::chrono::milliseconds(0);
    // The work publishes, which waits on the main thread: it runs on the blocking pool.
    auto task = [](runtime::Runtime* rt, std::chrono::milliseconds wait, std::function<void()> work) -> runtime::Task<void> {
        co_await runtime::sleep_for(wait);
        // Named before the co_await: g++ 12 destroys a capturing lambda written inside it twice.
        auto job = [work = std::move(work)] { work(); };
        ignore_result(co_await rt->spawn_blocking(std::move(job)),
                      "a delayed job refused at shutdown has nothing left to do");
    };
    // The coroutine lambda captures nothing; its values travel as parameters, which live in the
    // coroutine's frame and so outlast this function.
    rt->spawn(task(rt, wait, std::move(work)));
}

// An unset hook reads as "no recording is active", not as a failure.
Result<std::optional<std::string>> ProgramFlowHost::active_recording_id() {
    if (!active_recording) return std::optional<std::string>();
    return active_recording();
}

Status ProgramFlowHost::cancel_recording_session(const std::string& recording_id) {
    if (!cancel_recording) return {};
    return cancel_recording(recording_id);
}

void ProgramFlowHost::cancel_transcription(const std::string& run_id) { app_state_->cancel_signals.cancel(run_id); }

}  // namespace orvi::program
