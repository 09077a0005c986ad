/*
 * Passes the reports of a running transcription on to two places: the flow state behind the host,
 * and the per-recording timing traces. Stage and retry updates are best effort, so their failures
 * are dropped and the caller gets no sign of them. Timing calls gather in a trace until the
 * response completes, which hands back a snapshot of that trace.
 */
#include "dictation_flow/detail/run_sink.hpp"

#include "base/ignore_result.hpp"
#include "dictation_flow/detail/stage_reporting.hpp"

namespace orvi::dictation_flow {

// The work runs while the flow guard is held, so a run cannot become superseded between the check
// and the call. False means the work was skipped; if the lock fails, the error is returned and the
// work has not run either.
Result<bool> FlowRunSink::run_unless_superseded(std::string_view run_id, const std::function<void()>& work) {
    ORVI_TRY(auto guard, lock_flow(host_.flow_state()));
    if (guard->superseded_runs.contains(run_id)) return false;
    work();
    return true;
}

void FlowRunSink::mark_retry_load(std::string_view run_id) {
    ignore_result(update_run_state_if(host_, std::nullopt,
                                      [run_id](FlowInner& inner) {
                                          // A late report from an earlier run must not change the
                                          // retry action of the run now shown.
                                          if (inner.current.recognition_id != run_id) return false;
                                          // A delivery inserting the shown text keeps its mark: the
                                          // delivery's guard sends nothing once it is gone.
                                          if (is_text(inner.current.state, "retryAction", "inserting")) return false;
                                          inner.current.state["retryAction"] = "load";
                                          return true;
                                      }),
                  "a poisoned flow lock fails every later command; the next publish carries this state");
}

void FlowRunSink::publish_transcription_stage(std::string_view recording_id, const std::optional<std::string>& run_id,
                                              const transport::TranscribeStage& stage) {
    ignore_result(dictation_flow::publish_transcription_stage(host_, recording_id, run_id, stage),
                  "the stage shows again with the next stage or the result");
}

void FlowRunSink::emit_transcribe_stage(std::string_view recording_id, const transport::TranscribeStage& stage) {
    ignore_result(dictation_flow::emit_transcribe_stage(host_, recording_id, stage),
                  "a window that is gone misses the event");
}

void FlowRunSink::record_timing_mark(std::string_view recording_id, std::string_view name, MonoTime at) {
    traces_.record_timing_mark(recording_id, name, at);
}

void FlowRunSink::set_timing_value(std::string_view recording_id, std::uint64_t ms) {
    traces_.set_timing_value(recording_id, ms);
}

void FlowRunSink::set_transcription_start(std::string_view recording_id, MonoTime at) {
    traces_.set_request_instant(recording_id, at);
}

std::optional<transport::TimingSnapshot> FlowRunSink::record_response_completed(
    std::string_view recording_id, std::optional<std::uint64_t> server_total_ms,
    const std::vector<transport::TranscribeStage>& stages) {
    auto trace = traces_.record_response_completed(recording_id, clock_.now(), server_total_ms, stages);
    if (!trace) return std::nullopt;
    transport::TimingSnapshot out;
    out.marks = trace->marks;
    // The marks are absolute instants; the trace origin goes with them as the zero point for
    // turning them into offsets.
    out.stopped_at = trace->origin;
    // Stays unset unless set_timing_value was called for this recording.
    if (trace->value) out.send_to_headers_ms = trace->value;
    return out;
}

}  // namespace orvi::dictation_flow
