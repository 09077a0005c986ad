// Text-action requests and action jobs. A request from the pill or the application window is
// queued on a run that still records or transcribes, dropped when it would change nothing, or
// started as the dictation's action job (at most one per dictation, in the flow's action-job
// map). A job belongs to the controller window; work it does for a job (an accepted delivery
// offer) is reported back as previews (`actionStream`) and busy or end reports (`actionState`).
// The end report removes the job, may leave its notice in its place and wakes a run waiting
// for the action; generation, owner run and account epoch make late reports harmless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "delivery/detail/context.hpp"

namespace orvi::delivery {

// The job start: {actionId, window "main", run, generation, accountEpoch} replaces the
// dictation's job; the current run's auto close is disarmed and, when it shows the dictation,
// its notice cleared. Answers the new generation.
std::uint64_t start_action_job(FlowInner& inner, const std::string& dictation_id, const std::string& action_id,
                               std::optional<std::uint64_t> owner_run, std::uint64_t account_epoch);

// True when the dictation's job runs `action_id`; its scope is then set.
bool set_matching_job_scope(FlowInner& inner, const std::string& dictation_id, const std::string& action_id,
                            const std::string& scope);

// The settings entry of an enabled text action with that id.
const Json* find_enabled_text_action(const Json& settings, const std::string& action_id);

// Why a request was neither queued, nor started, nor taken up by the job already running it.
enum class TextActionDrop {
    RunBusy,         // the run records or transcribes another dictation
    NotReady,        // the run is in no phase an action can act on
    AlreadyApplied,  // the text already is this action's result
    NothingToUndo,   // undo of a text that is still the original
};

struct TextActionRequest {
    std::optional<std::string> action_id;  // none: undo
    std::optional<std::string> prompt;
    Json intent;
    std::string dictation_id;
    std::optional<std::string> confirmed_insert_text;
    std::string snapshot_dictation_id;
    // Filled when a job was started: the runner's payload.
    std::optional<OrderedJson> payload;
    // Filled when the request was dropped.
    std::optional<TextActionDrop> dropped;
};

// Applied to the target run's state (swapped into the current slot), with the flow lock held.
void queue_or_start_text_action(FlowInner& inner, TextActionRequest& request, std::uint64_t account_epoch);

// `actionStream` from the controller: the job's preview when its identity matches; publishes.
Status store_action_stream(const DeliveryContext& ctx, const std::string& sender, const Json& intent);

// `actionState` from the controller: a busy report is refused with "cancelled" when the job is
// no longer current; an end report removes a matching job (leaving its notice) and wakes the
// run waiting for it. Publishes in every case; the refusal is the error.
Status apply_action_state_report(const DeliveryContext& ctx, const std::string& sender, const Json& intent);

}  // namespace orvi::delivery
