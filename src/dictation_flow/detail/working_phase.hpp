// The state updates that open and close the recognition of a run: `enter_working_phase` turns
// the slot of a stopped recording (or of a stored dictation transcribed again) into a run in
// phase "working" under a new run number; the three ends put it back into "ready".
//
//   recording --enter_working_phase--> working --apply_quiet_end / apply_error_end--> ready
//   ready (stored dictation) --enter_working_phase--> working --restore_run_state--> ready
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "dictation_flow/detail/publish.hpp"
#include "dictation_flow/detail/run_request.hpp"

namespace orvi::dictation_flow {

// The stored dictation whose result keys the working phase rebuilds.
struct LoadedDictation {
    Json record;  // the history's dictation record as JSON
    std::string text;
    std::string text_original;
    std::string title;
    std::optional<std::string> title_kind;
    std::optional<std::string> recognition_source;
    std::optional<std::string> source_file;
    bool cloud_upgrade = false;
    std::optional<std::string> preferred_run_id = std::nullopt;
    Json text_actions = nullptr;  // the selected run's actions
};

struct WorkingPhaseInputs {
    std::optional<std::uint8_t> local_model;  // for a repeated transcription
    RunRequest request;
    std::string flow_run_id;
    std::string dictation_id;
    std::optional<LoadedDictation> dictation;
    // The new run number, taken over every run by a caller that swapped a parked run in (the
    // current run is then outside the flow state); else 1 + the largest known.
    std::optional<std::uint64_t> run_number;
};

struct WorkingPhaseOutputs {
    std::uint64_t run = 0;
    std::optional<std::uint8_t> local_model;
    std::optional<runtime::OneshotReceiver<LeaseDelivery>> lease;
};

// Called under the flow lock on the current slot (or a parked run swapped in).
void enter_working_phase(FlowInner& inner, WorkingPhaseInputs inputs, WorkingPhaseOutputs& out);

// Back to the stored result `base` after a failed cloud upgrade, with `message` as
// "cloudUpgradeError"; addressed to `run`.
Result<bool> restore_run_state(FlowHost& host, std::uint64_t run, const Json& base, std::string_view message);
void apply_restore(Json& state, const Json& base, std::string_view message);
void apply_quiet_end(Json& state, std::string_view notice_code);
void apply_error_end(Json& state, std::string_view code);

// The retry of a failed transcription's code: "none", "insert" or "transcribe".
std::string transcription_retry_for_code(std::string_view code);

}  // namespace orvi::dictation_flow
