/*
 * Reacts to a failure reported while the transcription service is being prepared. It remembers the
 * failure and, if a recording is running with a local model chosen, starts activating that model.
 * State and snapshot are made under the flow lock, and the snapshot is published after the lock is
 * released.
 */
#include "dictation_flow/detail/prewarm_failure.hpp"

#include "base/ignore_result.hpp"
#include "dictation_flow/detail/service_memory.hpp"

namespace orvi::dictation_flow {

Status apply_prewarm_failure(FlowHost& host, RecordingFlowServices& services, const transport::TranscribeError& error) {
    State& flow = host.flow_state();
    Json snapshot;
    {
        ORVI_TRY(auto guard, lock_flow(flow));
        FlowInner& inner = *guard;
        ignore_result(remember_service_failure(inner, error.code),
                      "only the memory of the failure is wanted, not its epoch");
        RunSlot& slot = inner.current;
        // A pending lease means activation is already under way, so a second failure starts no
        // other one.
        if (phase_is(slot.state, RunPhase::Recording) && !inner.pending_lease && inner.local_model_code &&
            services.spawn_model_activation) {
            inner.pending_lease = services.spawn_model_activation(*inner.local_model_code);
            if (inner.pending_lease) slot.state["localFallbackStatus"] = "offline";
        }
        snapshot = stamp_current_run(flow, inner);
    }
    return publish_dictation_state(host, snapshot);
}

}  // namespace orvi::dictation_flow
