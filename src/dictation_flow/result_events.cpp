/*
 * Turns a finished transcription into the JSON that app windows receive. emit_transcribe_done
 * sends the event, whose body transcribe_done_json builds around the run record from
 * run_record_json, which in turn adds one object per stage. Nothing is kept between calls.
 */
#include "dictation_flow/detail/result_events.hpp"

#include <cmath>

#include "dictation_flow/detail/flow_state.hpp"

namespace orvi::dictation_flow {

namespace {

OrderedJson stage_json(const transport::TranscribeStage& stage) {
    OrderedJson out = OrderedJson::object();
    out["name"] = stage.name;
    out["kind"] = stage.kind;
    out["model"] = stage.model;
    out["provider"] = stage.provider;
    out["ms"] = stage.ms;
    out["text"] = text_or_null(stage.text);
    out["error"] = text_or_null(stage.error);
    return out;
}

}  // namespace

OrderedJson run_record_json(const transport::TranscribeResponse& response) {
    OrderedJson out = OrderedJson::object();
    out["text"] = response.text;
    out["recipe_id"] = response.recipe_id;
    out["slot"] = response.slot;
    // JSON has no form for NaN or infinity, so such a value goes out as null; 1.5 stays 1.5.
    out["credits_used"] = std::isfinite(response.credits_used) ? OrderedJson(response.credits_used) : OrderedJson();
    out["total_ms"] = response.total_ms;
    OrderedJson stages = OrderedJson::array();
    for (const auto& stage : response.stages) stages.push_back(stage_json(stage));
    out["stages"] = std::move(stages);
    // Without a raw response the key is left out, not set to null.
    if (response.raw_response_json) out["raw_response_json"] = *response.raw_response_json;
    return out;
}

OrderedJson transcribe_done_json(const TranscribeDone& done) {
    OrderedJson out = OrderedJson::object();
    out["dictationId"] = done.dictation_id;
    out["response"] = run_record_json(done.response);
    // These three keys also appear just when a value is there, so a reader must test for the key.
    if (done.duration_ms_raw) out["durationMsRaw"] = *done.duration_ms_raw;
    if (done.duration_ms_sent) out["durationMsSent"] = *done.duration_ms_sent;
    if (done.cut_ranges_json) out["cutRangesJson"] = *done.cut_ranges_json;
    return out;
}

void emit_transcribe_done(shell::Shell& shell, const TranscribeDone& done) {
    shell.emit(shell::EventTarget::app_windows(), kTranscribeDoneEvent, transcribe_done_json(done));
}

}  // namespace orvi::dictation_flow
