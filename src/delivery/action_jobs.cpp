/*
 * Keeps track of the text actions that run on dictations, with at most one entry per dictation in
 * delivery_owners. A request is queued behind an active run, dropped with a reason, or started,
 * which stores a job with a fresh generation and builds the payload for the controller. Streamed
 * text and the final report count only if their window, action, owner run and generation match the
 * stored job, so reports of a replaced job have no effect. The final report removes the job,
 * leaves its notice if it has one, and resets the sender of the owner run's pending action. The
 * functions that take a FlowInner change it directly, while the two report handlers do so inside
 * update_run_state.
 */
#include "delivery/detail/action_jobs.hpp"

#include "base/error_codes.hpp"
#include "base/ignore_result.hpp"
#include "dictation_flow/dictation_flow.hpp"

namespace orvi::delivery {

namespace {

using dictation_flow::json_u64;
using dictation_flow::text_member;

// The shared null is static, so the returned reference stays valid even when the key is missing. A
// reference to a found member lives only as long as the object passed in.
const Json& member_or_null(const Json& object, const char* key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// Clears the deadline together with the copy in state, so that state does not announce a countdown
// that no longer exists. The raised close_seq sets this moment apart from a close planned under
// the earlier number.
void disarm_auto_close(dictation_flow::RunSlot& slot) {
    ++slot.close_seq;
    slot.auto_close_deadline.reset();
    slot.auto_close_ms.reset();
    slot.state["autoCloseMs"] = nullptr;
}

// The job's identity against a controller report: window, action, owner run and generation.
bool job_matches(const Json& job, const std::string& sender, const Json& intent) {
    const std::string* window = text_member(job, "window");
    if (window == nullptr || *window != sender) return false;
    // Missing members read as null on both sides, so a job without an owner run matches a report
    // that names none. An entry that holds only a notice has no window and has already failed
    // above.
    return json::same_value(member_or_null(job, "actionId"), member_or_null(intent, "actionId")) &&
           json::same_value(member_or_null(job, "run"), member_or_null(intent, "ownerRun")) &&
           json::same_value(member_or_null(job, "generation"), member_or_null(intent, "actionGeneration"));
}

}  // namespace

std::uint64_t start_action_job(FlowInner& inner, const std::string& dictation_id, const std::string& action_id,
                               std::optional<std::uint64_t> owner_run, std::uint64_t account_epoch) {
    // Raised before use, so each job gets a new number. Storing the job replaces an earlier one
    // for the dictation, whose reports then fail job_matches.
    const std::uint64_t generation = ++inner.action_generation;
    Json job = Json::object();
    job["actionId"] = action_id;
    job["window"] = kControllerWindow;
    job["run"] = owner_run ? Json(*owner_run) : Json();
    job["generation"] = generation;
    job["accountEpoch"] = account_epoch;
    inner.delivery_owners[dictation_id] = std::move(job);
    disarm_auto_close(inner.current);
    if (dictation_flow::is_text(inner.current.state, "dictationId", dictation_id)) inner.current.state["notice"] = "";
    return generation;
}

// Returns false when the dictation has no job or its job runs another action. The caller below
// uses it both to detect that the same action is already running and to fill in the scope of a new
// job.
bool set_matching_job_scope(FlowInner& inner, const std::string& dictation_id, const std::string& action_id,
                            const std::string& scope) {
    auto it = inner.delivery_owners.find(dictation_id);
    if (it == inner.delivery_owners.end() || !dictation_flow::is_text(it->second, "actionId", action_id)) return false;
    it->second["scope"] = scope;
    return true;
}

// Only a boolean true counts as enabled; a missing or differently typed value does not. The result
// points into settings and must not outlive it.
const Json* find_enabled_text_action(const Json& settings, const std::string& action_id) {
    const Json* actions = json::pointer(settings, "/textActions");
    if (actions == nullptr || !actions->is_array()) return nullptr;
    for (const Json& entry : *actions) {
        const Json* enabled = json::pointer(entry, "/enabled");
        if (dictation_flow::is_text(entry, "id", action_id) && enabled && enabled->is_boolean() && enabled->get<bool>()) {
            return &entry;
        }
    }
    return nullptr;
}

// The outcome is left in request and slot: a payload when a job was started, dropped when the
// request was refused, or queued_action during an active run. If the same action is already
// running, only its scope is updated and neither payload nor dropped is set.
void queue_or_start_text_action(FlowInner& inner, TextActionRequest& request, std::uint64_t account_epoch) {
    dictation_flow::RunSlot& slot = inner.current;
    Json& state = slot.state;
    if (const Json* offer = json::pointer(state, "/deliveryOffer"); offer && offer->is_object()) {
        if (dictation_flow::is_text(*offer, "dictationId", request.snapshot_dictation_id)) state["deliveryOffer"] = nullptr;
    }
    const std::string* run_dictation = text_member(state, "dictationId");
    const bool shows_target = run_dictation != nullptr && *run_dictation == request.dictation_id;
    if (dictation_flow::phase_is_active(state)) {
        const Json& named = member_or_null(request.intent, "dictationId");
        // An intent that names no dictation is taken to mean the active run.
        const bool ours = named.is_null() || (named.is_string() && run_dictation && named.get<std::string>() == *run_dictation);
        if (!ours) {
            request.dropped = TextActionDrop::RunBusy;
            return;
        }
        if (request.action_id) {
            // There is one place in the queue, so a later request replaces an earlier one. Without
            // an action id the request is an undo.
            slot.queued_action = dictation_flow::QueuedAction{*request.action_id, request.prompt};
        } else {
            slot.queued_action = dictation_flow::QueuedAction{"undo", std::nullopt, true};
        }
        return;
    }
    if (!dictation_flow::phase_is(state, dictation_flow::RunPhase::Ready)) {
        request.dropped = TextActionDrop::NotReady;
        return;
    }
    std::optional<std::uint64_t> owner_run;
    // The owner run is passed on only when the current slot shows the requested dictation;
    // otherwise the job has no owner.
    if (inner.owner_run && shows_target) owner_run = *inner.owner_run;
    const bool intent_app_scope = dictation_flow::is_text(request.intent, "scope", "app");
    // "pill" needs all four: a confirmed inserted text, no owner run, the target on show, and an
    // intent that does not ask for "app".
    const std::string scope =
        !request.confirmed_insert_text || owner_run || !shows_target || intent_app_scope ? "app" : "pill";
    const std::string action = request.action_id.value_or("undo");
    if (set_matching_job_scope(inner, request.dictation_id, action, scope)) return;
    bool start = false;
    if (shows_target) {
        auto job = inner.delivery_owners.find(request.dictation_id);
        const std::string* text = text_member(state, "text");
        const Json& applied = member_or_null(member_or_null(state, "textActions"), "applied");
        // The same action has already returned above, so this job runs a different one and gets
        // replaced. An entry with only a notice has no actionId and does not count.
        if (job != inner.delivery_owners.end() && text_member(job->second, "actionId")) {
            // When the confirmed inserted text and the shown text differ, or only one exists, what
            // state says about applied actions does not settle the matter, so the job starts.
            start = true;
        } else if (!intent_app_scope && ((request.confirmed_insert_text.has_value() != (text != nullptr)) ||
                                         (request.confirmed_insert_text && text && *request.confirmed_insert_text != *text))) {
            start = true;
        } else if (action == "undo") {
            const std::string* original = text_member(state, "textOriginal");
            const bool unchanged = text && original && *text == *original;
            // Undo is dropped only if no action is applied and the text equals the original. If
            // either text is missing they do not count as equal, and the undo starts.
            start = !(applied.is_null() && unchanged);
            if (!start) request.dropped = TextActionDrop::NothingToUndo;
        } else {
            start = !(applied.is_string() && applied.get<std::string>() == action);
            if (!start) request.dropped = TextActionDrop::AlreadyApplied;
        }
    } else {
        // Nothing on show describes this dictation, so there is nothing to check the request
        // against.
        start = true;
    }
    if (!start) return;
    const std::uint64_t generation = start_action_job(inner, request.dictation_id, action, owner_run, account_epoch);
    // A new job carries no scope yet, so it is added here, once the job exists.
    ignore_result(set_matching_job_scope(inner, request.dictation_id, action, scope),
                  "a job that moved on keeps its scope");
    OrderedJson payload = json::to_ordered(request.intent.is_object() ? request.intent : Json::object());
    // These members overwrite those of the intent. ownerRun and actionGeneration are the values a
    // report has to bring back to pass job_matches.
    payload["dictationId"] = request.dictation_id;
    payload["ownerRun"] = owner_run ? OrderedJson(*owner_run) : OrderedJson();
    payload["actionGeneration"] = generation;
    payload["scope"] = scope;
    request.payload = std::move(payload);
}

// Each matching report replaces the stored text, and one without text stores null. A report that
// matches no job is ignored and still returns success.
Status store_action_stream(const DeliveryContext& ctx, const std::string& sender, const Json& intent) {
    const std::string* id = text_member(intent, "dictationId");
    ORVI_CHECK(dictation_flow::update_run_state(*ctx.host, std::nullopt, [&](FlowInner& inner) {
        if (id == nullptr) return;
        auto job = inner.delivery_owners.find(*id);
        if (job != inner.delivery_owners.end() && job_matches(job->second, sender, intent)) {
            job->second["stream"] = member_or_null(intent, "text");
        }
    }));
    return {};
}

// Handles two kinds of report. One with a string in actionBusy only asks whether its job is still
// current and changes nothing; the others end the job. A late final report is ignored without an
// error, whereas a busy report that is no longer current gets "cancelled".
Status apply_action_state_report(const DeliveryContext& ctx, const std::string& sender, const Json& intent) {
    const std::string* id_text = text_member(intent, "dictationId");
    if (id_text == nullptr) return fail("Missing dictation id");
    const std::string id = *id_text;
    bool refused = false;
    ORVI_CHECK(dictation_flow::update_run_state(*ctx.host, std::nullopt, [&](FlowInner& inner) {
        const Json& busy = member_or_null(intent, "actionBusy");
        if (busy.is_string()) {
            const auto owner = json_u64(&member_or_null(intent, "ownerRun"));
            const auto generation = json_u64(&member_or_null(intent, "actionGeneration"));
            refused = !dictation_flow::delivery_owner_is_current(inner, id, owner, generation);
            return;
        }
        auto job = inner.delivery_owners.find(id);
        if (job == inner.delivery_owners.end() || !job_matches(job->second, sender, intent)) return;
        // The match is done with the entry before it goes, as erase invalidates the iterator. The
        // notice that may follow is stored without job members, so it cannot be mistaken for a
        // running job.
        inner.delivery_owners.erase(job);
        const std::string* notice = text_member(intent, "notice");
        if (notice) inner.delivery_owners[id] = Json{{"notice", *notice}};
        if (const auto owner = json_u64(&member_or_null(intent, "ownerRun"))) {
            // Run and dictation both have to fit, and parked slots are searched too, since the
            // owner run need not be the current one.
            auto wakes = [&](dictation_flow::RunSlot& slot) {
                if (slot.run != *owner || !dictation_flow::is_text(slot.state, "dictationId", id)) return;
                if (slot.pending_action && slot.pending_action->run == *owner) slot.pending_action->sender.reset();
            };
            wakes(inner.current);
            for (auto& parked : inner.parked) wakes(parked);
        }
        dictation_flow::RunSlot& slot = inner.current;
        if (dictation_flow::is_text(slot.state, "dictationId", id)) {
            if (notice) {
                const std::string* current = text_member(slot.state, "notice");
                // A notice that saving the history failed stays on show; the notice of an action
                // must not hide it.
                slot.state["notice"] = current && is_code(*current, RunNotice::HistorySaveFailed) ? *current : *notice;
            }
            ++slot.close_seq;
            slot.auto_close_deadline.reset();
        }
    }));
    if (refused) return fail("cancelled");
    return {};
}

}  // namespace orvi::delivery
