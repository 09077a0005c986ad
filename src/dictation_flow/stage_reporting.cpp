/*
 * Writes a transcription stage into the current run's state and sends the same stage as an event
 * to the controller window. The state change comes first and decides: if the stage no longer fits
 * the current run, no event goes out.
 */
#include "dictation_flow/detail/stage_reporting.hpp"

#include "base/ignore_result.hpp"

namespace orvi::dictation_flow {

OrderedJson write_transcribe_stage_payload(std::string_view dictation_id, const transport::TranscribeStage& stage) {
    OrderedJson out = OrderedJson::object();
    out["dictationId"] = std::string(dictation_id);
    out["name"] = stage.name;
    out["kind"] = stage.kind;
    out["model"] = stage.model;
    out["provider"] = stage.provider;
    out["ms"] = static_cast<std::int64_t>(stage.ms);
    // Absent text and error are written as null, so the payload has the same keys for every stage.
    out["text"] = stage.text ? OrderedJson(*stage.text) : OrderedJson();
    out["error"] = stage.error ? OrderedJson(*stage.error) : OrderedJson();
    return out;
}

Status emit_transcribe_stage(FlowHost& host, std::string_view dictation_id, const transport::TranscribeStage& stage) {
    return host.emit_json_event_to(kControllerLabel, kTranscribeStageEvent,
                                   write_transcribe_stage_payload(dictation_id, stage));
}

bool publish_transcription_stage(FlowHost& host, std::string_view dictation_id, const std::optional<std::string>& run_id,
                                 const transport::TranscribeStage& stage) {
    auto applies = [&](FlowInner& inner) {
        Json& state = inner.current.state;
        const std::string* id = text_member(state, "dictationId");
        // Stages that arrive after the run left the working phase, or for another dictation, are
        // dropped.
        if (id == nullptr || *id != dictation_id || !phase_is(state, RunPhase::Working)) return false;
        // Without a run id, any current run of this dictation accepts the stage.
        if (run_id && inner.current.recognition_id != run_id) return false;
        state["stage"] = stage.name;
        // Every kind other than "asr" is shown as the upload step.
        state["stageStep"] = stage.kind == "asr" ? "transcribe" : "upload";
        return true;
    };
    auto applied = update_run_state_if(host, std::nullopt, applies);
    // A failed publish still changed the state; the event follows it.
    const bool changed = applied.ok() ? *applied : !host.flow_state().inner.poisoned();
    if (!changed) return false;
    ignore_result(emit_transcribe_stage(host, dictation_id, stage), "a window that is gone misses the event");
    return true;
}

}  // namespace orvi::dictation_flow
