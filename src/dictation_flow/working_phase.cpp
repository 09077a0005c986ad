/*
 * Moves the current run slot and its JSON state into the working phase and out of it again.
 * Entering settles the local model and its lease, stops the previous local run, claims a run
 * number and then resets the state members for the new attempt. The ways out all end in the ready
 * phase: restoring an earlier state, a quiet end with a notice, or an error end that picks the
 * retry action.
 */
#include "dictation_flow/detail/working_phase.hpp"

#include <utility>

#include "base/error_codes.hpp"
#include "base/unicode.hpp"

namespace orvi::dictation_flow {

namespace {

Json member_copy(const Json& object, std::string_view key) {
    // A missing member reads as null, so apply_restore overwrites a key that the base lacks
    // instead of keeping the failed attempt's value.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

Json plain_text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

}  // namespace

void enter_working_phase(FlowInner& inner, WorkingPhaseInputs inputs, WorkingPhaseOutputs& out) {
    RunSlot& slot = inner.current;
    Json& state = slot.state;
    if (!state.is_object()) state = Json::object();
    // Read before the phase is set to working below; the choices about lease and ownership depend
    // on the old phase.
    const bool from_recording = phase_is(state, RunPhase::Recording);

    std::optional<std::uint8_t> model = inputs.local_model;
    std::optional<runtime::OneshotReceiver<LeaseDelivery>> lease;
    // A run that follows a recording takes the model and the lease kept in FlowInner. Any other
    // start uses the model from its inputs and drops a leftover lease, so that no later run picks
    // it up.
    if (from_recording) {
        model = inner.local_model_code;
        lease = std::exchange(inner.pending_lease, std::nullopt);
    } else {
        inner.pending_lease.reset();
    }
    out.local_model = model;
    out.lease = std::move(lease);

    // The exchange empties the slot before firing, so the same stop cannot fire a second time.
    if (auto stop = std::exchange(slot.local_stop, std::nullopt)) stop->fire();

    // Comes after the lease was taken out of FlowInner, so a cloud-only run leaves none pending
    // there and hands none to its caller.
    if (inputs.request.cloud_only) {
        out.local_model.reset();
        out.lease.reset();
        state["localFallbackStatus"] = nullptr;
    }

    // A start from recording or from the prepare step continues the ownership already held. Every
    // other start releases it here, before owner_run takes the new number.
    const bool preparing = phase_is(state, RunPhase::Working) && is_text(state, "stageStep", "prepare");
    if (!from_recording && !preparing) release_run_ownership(inner);

    const std::uint64_t run = inputs.run_number ? *inputs.run_number : next_run_number(inner);
    slot.run = run;
    out.run = run;
    inner.owner_run = run;
    slot.recognition_id = inputs.flow_run_id;

    ++slot.close_seq;
    // Deadline, length and the copy in the state are cleared together, so an auto close set for
    // the previous result does not carry over to this run.
    slot.auto_close_deadline.reset();
    slot.auto_close_ms.reset();
    state["autoCloseMs"] = nullptr;

    // Must run before the new id is stored below. A retry of the same dictation keeps its texts
    // and title; another dictation loads them from its record, or blanks them when there is none.
    if (!is_text(state, "dictationId", inputs.dictation_id)) {
        if (inputs.dictation) {
            const LoadedDictation& d = *inputs.dictation;
            state["recognitionSource"] = plain_text_or_null(d.recognition_source);
            state["dictation"] = d.record;
            state["text"] = d.text;
            state["textOriginal"] = d.text_original;
            state["dictationTitle"] = d.title;
            state["dictationTitleKind"] = plain_text_or_null(d.title_kind);
            state["sourceFile"] = plain_text_or_null(d.source_file);
        } else {
            for (const char* key : {"text", "textOriginal", "dictationTitle"}) state[key] = "";
            for (const char* key : {"recognitionSource", "dictation", "dictationTitleKind", "sourceFile"}) state[key] = nullptr;
        }
        state["source"] = state["sourceFile"].is_null() ? Json() : Json("file");
    }
    state["dictationId"] = inputs.dictation_id;
    state["notice"] = "";
    state["cloudUpgradeError"] = nullptr;
    state["textActions"] = nullptr;
    state["insertedAt"] = nullptr;
    state["audioMs"] = audio_ms_json(inputs.request);
    state["elapsedMs"] = audio_ms_json(inputs.request);
    state["paused"] = false;
    set_run_phase(state, RunPhase::Working);
    state["retryAction"] = "transcribe";
    state["slot"] = inputs.request.slot ? Json(*inputs.request.slot) : Json();
    state["recipeId"] = plain_text_or_null(inputs.request.recipe_id);
    state["language"] = plain_text_or_null(inputs.request.language);
    state["workingStartedAt"] = time::unix_millis(inner.env.wall->now());
    state["stage"] = "Uploading";
    state["stageStep"] = "upload";
    state["error"] = "";
    state["errorShort"] = "";
}

void apply_restore(Json& state, const Json& base, std::string_view message) {
    for (const char* key : {"text", "textOriginal", "dictation", "recognitionSource", "cloudUpgrade", "textActions",
                            "insertedAt", "delivery", "error", "errorShort", "retryAction"}) {
        state[key] = member_copy(base, key);
    }
    set_run_phase(state, RunPhase::Ready);
    state["cloudUpgradeError"] = std::string(message);
    state["autoCloseMs"] = nullptr;
}

Result<bool> restore_run_state(FlowHost& host, std::uint64_t run, const Json& base, std::string_view message) {
    return update_run_state(host, run, [&](FlowInner& inner) { apply_restore(inner.current.state, base, message); });
}

void apply_quiet_end(Json& state, std::string_view notice_code) {
    set_run_phase(state, RunPhase::Ready);
    state["error"] = std::string(notice_code);
    state["errorShort"] = std::string(notice_code);
    state["retryAction"] = "none";
}

// Codes without a retry and lost audio give "none", a failed insertion gives "insert", and all
// others, unknown codes included, give "transcribe". Trimming affects only this choice; the state
// keeps the code as received.
std::string transcription_retry_for_code(std::string_view code) {
    const std::string trimmed = unicode::trim_white_space(code);
    if (offers_no_retry(trimmed) || is_code(trimmed, TranscribeErrorCode::AudioUnavailable)) return "none";
    if (is_code(trimmed, InsertErrorCode::InsertFailed)) return "insert";
    return "transcribe";
}

void apply_error_end(Json& state, std::string_view code) {
    set_run_phase(state, RunPhase::Ready);
    state["error"] = std::string(code);
    state["errorShort"] = std::string(code);
    const std::string* retry = text_member(state, "retryAction");
    // A "load" or "insert" set earlier in the run, for instance by mark_retry_load, outranks the
    // choice by code. Other values, such as the "transcribe" set on entering, are replaced.
    if (!(retry && (*retry == "load" || *retry == "insert"))) state["retryAction"] = transcription_retry_for_code(code);
    state["autoCloseMs"] = nullptr;
}

}  // namespace orvi::dictation_flow
