/*
 * Puts the current run back into phase ready and stops the recording session, local recognition or
 * service recognition that belongs to it. The phase is read under the flow lock, which is let go
 * for the recording and pill calls and taken again to clear the slot and stamp a snapshot. That
 * snapshot is published after the lock is released. reset_to_ready does not take the operation
 * lock itself, so both callers here take it first.
 */
#include "dictation_flow/detail/flow_reset.hpp"

#include <utility>

#include "base/ignore_result.hpp"

namespace orvi::dictation_flow {

namespace {

struct RecordingPhase {
    bool recording = false;
    std::optional<std::string> dictation_id;
};

Result<RecordingPhase> read_recording_phase(State& flow) {
    ORVI_TRY(auto guard, lock_flow(flow));
    const Json& state = guard->current.state;
    RecordingPhase out;
    out.recording = phase_is(state, RunPhase::Recording);
    if (const std::string* id = text_member(state, "dictationId")) out.dictation_id = *id;
    return out;
}

}  // namespace

Status reset_to_ready(FlowHost& host) {
    State& flow = host.flow_state();
    ORVI_TRY(RecordingPhase phase, read_recording_phase(flow));
    if (phase.recording && phase.dictation_id) {
        // The session is cancelled only when the host's active recording is this very dictation. A
        // failure here returns before any flow state has changed.
        ORVI_TRY(auto active, host.active_recording_id());
        if (active && *active == *phase.dictation_id) ORVI_CHECK(host.cancel_recording_session(*active));
    }
    ignore_result(host.hide_pill_window(), "a pill left shown is hidden by the next state it receives");

    Json snapshot;
    {
        ORVI_TRY(auto guard, lock_flow(flow));
        FlowInner& inner = *guard;
        RunSlot& slot = inner.current;
        // Taking the stop out of the slot before firing it means a second reset finds none to
        // fire.
        if (auto stop = std::exchange(slot.local_stop, std::nullopt)) stop->fire();
        release_run_ownership(inner);
        inner.owner_run.reset();
        // A fresh number makes later comparisons with the old one fail, as in escape_cancel.
        slot.run = next_run_number(inner);
        ++inner.generation;
        slot.auto_close_deadline.reset();
        slot.hovered = false;
        if (!slot.state.is_object()) slot.state = Json::object();
        set_run_phase(slot.state, RunPhase::Ready);
        slot.state["paused"] = false;
        slot.state["stage"] = "";
        slot.state["autoCloseMs"] = nullptr;
        // The id is noted as superseded before the cancel request, both under the flow lock, so
        // whoever locks next already sees it.
        if (auto cancelled = std::exchange(slot.recognition_id, std::nullopt)) {
            inner.superseded_runs.insert(*cancelled);
            host.cancel_transcription(*cancelled);
        }
        snapshot = stamp_current_run(flow, inner);
    }
    return publish_dictation_state(host, snapshot);
}

Status reset_flow_blocking(FlowHost& host) {
    ORVI_TRY(auto operation, host.flow_state().operation_lock.lock_blocking());
    return reset_to_ready(host);
}

void escape_cancel(FlowHost& host, std::uint64_t run) {
    State& flow = host.flow_state();
    auto operation = flow.operation_lock.lock_blocking();
    if (!operation) return;
    {
        auto guard = lock_flow(flow);
        if (!guard) return;
        const ActivePhase active = is_active_phase(**guard);
        if (!active.active || active.run != run) return;
    }
    Status reset = reset_to_ready(host);
    if (reset) return;
    ignore_result(update_run_state_if(host, std::nullopt,
                                      [&](FlowInner& inner) {
                                          // If the reset got as far as renumbering, say from 7 to
                                          // 8, and only publishing failed, the error is not
                                          // written.
                                          if (inner.current.run != run) return false;
                                          inner.current.state["error"] = reset.error();
                                          inner.current.state["errorShort"] = reset.error();
                                          return true;
                                      }),
                  "a poisoned flow lock fails every later command; the next publish carries this state");
}

bool is_still_recording(State& flow, std::string_view dictation_id) {
    auto guard = lock_flow(flow);
    if (!guard) return false;
    const Json& state = (*guard)->current.state;
    const std::string* id = text_member(state, "dictationId");
    return id && *id == dictation_id && phase_is(state, RunPhase::Recording);
}

}  // namespace orvi::dictation_flow
