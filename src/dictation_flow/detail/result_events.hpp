// The run's result announcement: `transcribe:done` once a recognition result was committed to
// the history. The controller window makes the dictation's title and wakes the learning
// scheduler on it; every application window ends its dictation-active mark, may offer the
// offline hint and runs its activity update check. The status window does not listen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "shell/shell.hpp"
#include "transport/transport.hpp"

namespace orvi::dictation_flow {

inline constexpr const char* kTranscribeDoneEvent = "transcribe:done";

struct TranscribeDone {
    std::string dictation_id;
    transport::TranscribeResponse response;
    std::optional<std::int64_t> duration_ms_raw;
    std::optional<std::int64_t> duration_ms_sent;
    std::optional<std::string> cut_ranges_json;
};

// {text, recipe_id, slot, credits_used (null when not finite), total_ms, stages [{name, kind,
// model, provider, ms, text, error}], raw_response_json only when present}.
OrderedJson run_record_json(const transport::TranscribeResponse& response);
// {dictationId, response, durationMsRaw, durationMsSent, cutRangesJson}, the last three only
// when known.
OrderedJson transcribe_done_json(const TranscribeDone& done);

// Sends `transcribe:done` to the controller and every application window. A failed emission
// is not reported.
void emit_transcribe_done(shell::Shell& shell, const TranscribeDone& done);

}  // namespace orvi::dictation_flow
