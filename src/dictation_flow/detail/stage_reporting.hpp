// Stage reporting: a stage of the transcription (the upload, or a "stage" event of the
// service) becomes the run's visible working stage ("stage", "stageStep") and the event
// `transcribe:stage` for the controller window; reports for a run that moved on are dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "dictation_flow/detail/publish.hpp"
#include "transport/transport.hpp"

namespace orvi::dictation_flow {

inline constexpr const char* kTranscribeStageEvent = "transcribe:stage";
inline constexpr const char* kControllerLabel = "main";

// {dictationId, name, kind, model, provider, ms, text, error}, in this order.
OrderedJson write_transcribe_stage_payload(std::string_view dictation_id, const transport::TranscribeStage& stage);

// `transcribe:stage` to the controller window.
Status emit_transcribe_stage(FlowHost& host, std::string_view dictation_id, const transport::TranscribeStage& stage);

// Applies the report to the current run when it is working on `dictation_id` (and, with a run
// id, when that is the run's recognition), publishes, then emits the event. Otherwise nothing.
// Answers whether the report was applied.
bool publish_transcription_stage(FlowHost& host, std::string_view dictation_id,
                                 const std::optional<std::string>& run_id, const transport::TranscribeStage& stage);

}  // namespace orvi::dictation_flow
