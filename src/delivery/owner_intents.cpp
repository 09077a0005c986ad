/*
 * Carries out one JSON intent that a window sends about the current dictation run.
 * handle_owner_intent copies the flow state into a Snapshot under the flow lock, picks a handler
 * by the intent's "kind", and the handler decides from that copy. The flow can move on meanwhile,
 * so most changes are made through update_run or update_run_state with the snapshot's run number
 * rather than written to the copy. Slow work such as clipboard, reset and recording starts goes to
 * the blocking pool. The import functions open a run of their own, keep what it replaced and can
 * put that back. The functions that take the flow lock directly are plain functions, so that guard
 * is never held across a co_await.
 */
#include "delivery/detail/owner_intents.hpp"

#include <chrono>
#include <filesystem>

#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "database/database.hpp"
#include "delivery/detail/action_jobs.hpp"
#include "delivery/detail/deliver.hpp"
#include "delivery/detail/offers.hpp"
#include "dictation_flow/dictation_flow.hpp"

namespace orvi::delivery {

namespace {

using dictation_flow::RunTarget;
using dictation_flow::text_member;

// What the dispatcher keeps of the state snapshot taken when the intent arrived.
struct Snapshot {
    // A copy of its own, not a view: it stays readable without the lock, but is out of date as
    // soon as the flow changes.
    Json state;
    // Empty when the state has no readable "/run" number. run_delivery refuses that case, while
    // other handlers pass the empty target on.
    RunTarget run;
    // Empty when the state names no dictation, so an empty id in an intent would compare equal to
    // it; code that cares checks the state member too.
    std::string dictation_id;

    // A missing member and one that is not text both read as "", which lets handlers test for
    // "nothing there" with a single empty() call.
    std::string text(const char* key) const {
        const std::string* value = text_member(state, key);
        return value ? *value : std::string();
    }
    bool phase_is(dictation_flow::RunPhase phase) const { return dictation_flow::phase_is(state, phase); }
};

// The guard lives until the return, so state, run and dictation id all describe the same moment.
// Nothing keeps the flow from changing afterwards.
Result<Snapshot> take_snapshot(const DeliveryContext& ctx) {
    ORVI_TRY(auto guard, dictation_flow::lock_flow(ctx.host->flow_state()));
    Snapshot out;
    out.state = dictation_flow::build_state_snapshot(*guard);
    out.run = dictation_flow::json_u64(json::pointer(out.state, "/run"));
    out.dictation_id = out.text("dictationId");
    return out;
}

// Folds a missing pointer into "", so a caller sees an intent without the value as one with an
// empty id.
std::string intent_text(const Json& intent, const char* pointer) {
    return dictation_flow::pointer_text(intent, pointer).value_or("");
}

Status emit_action(const DeliveryContext& ctx, const std::string& window, const OrderedJson& payload) {
    return ctx.host->emit_json_event_to(window, "dictation:action", payload);
}

Status arm(const DeliveryContext& ctx, std::uint64_t ms, RunTarget run) {
    return dictation_flow::arm_auto_close(*ctx.host, ms, run);
}

// The handlers here take their context and snapshot by reference and may suspend, so the caller
// must keep both alive until the task has finished. They do so by awaiting the task in the frame
// that owns the objects.
runtime::Task<Status> run_delivery(const DeliveryContext& ctx, const Snapshot& snap, bool only_if_active) {
    if (!snap.run) co_return fail(kMissingRunText);
    DeliverOptions options;
    options.run = *snap.run;
    options.account_epoch = ctx.account_epoch();
    // The "insert" intent passes true, the retry of a failed insertion passes false.
    options.only_if_active = only_if_active;
    auto delivery = deliver_dictation(ctx, options);
    ORVI_CO_TRY(bool delivered, co_await std::move(delivery));
    // The closing timer starts only after a real delivery. A call that reports false leaves the
    // timer as it was and still succeeds.
    if (delivered) ORVI_CO_CHECK(arm(ctx, dictation_flow::kResultAutoCloseMs, snap.run));
    co_return Status{};
}

runtime::Task<Status> handle_copy(const DeliveryContext& ctx, const Snapshot& snap) {
    const std::string text = snap.text("text");
    // Copying before a result is ready, or with no text in it, is a quiet success and not an error
    // to show.
    if (!snap.phase_is(dictation_flow::RunPhase::Ready) || text.empty()) co_return Status{};
    if (!ctx.copy_text) co_return fail("The clipboard is unavailable.");
    // The job holds copies of the callback and the text, so on the pool thread it needs nothing
    // from this coroutine's frame.
    auto job = [copy = ctx.copy_text, text] { return copy(text); };
    auto copied = co_await ctx.runtime->spawn_blocking(std::move(job));
    ORVI_CO_CHECK(copied);
    // The notice is emptied first and then set. With two copies in a row the state goes "copied",
    // "", "copied", so the second one is a visible change too.
    ORVI_CO_CHECK(publish_notice_reset(ctx, snap.run));
    ORVI_CO_CHECK(publish_copied_notice(ctx, snap.run));
    co_return arm(ctx, dictation_flow::kResultAutoCloseMs, snap.run);
}

Status load_retry_result_into_run(const DeliveryContext& ctx, const database::DictationDetail& detail) {
    // No run number is given, so this update is not tied to the run the snapshot was taken from.
    return update_run(ctx, std::nullopt, [&](FlowInner& inner) {
        write_stored_texts(inner.current.state, detail);
        // With the error gone, a further "retry" intent stops at the check in handle_retry.
        inner.current.state["error"] = "";
    });
}

// Takes a dictation of the history up again on the snapshot's run.
Status prepare_retranscription_owner(const DeliveryContext& ctx, RunTarget run, const std::string& sender,
                                     const std::string& dictation_id) {
    // Runs once the database checks have passed and before the transcription starts, and clears
    // what earlier attempts left in the flow.
    return update_run(ctx, run, [&](FlowInner& inner) {
        // The pill leaves the origin as it is; a request from another window makes the run one of
        // the app.
        if (sender != "pill") inner.current.origin = Origin::App;
        // An offer still open for this dictation belongs to the earlier result, so it goes before
        // a new one is made.
        inner.open_offers.erase(dictation_id);
        inner.service_down_until.reset();
        dictation_flow::lift_credit_block(inner);
    });
}

// The start stores what a full disk kept back and publishes: on the blocking pool, in a job
// that owns the recordings it starts the run on.
runtime::Task<Status> start_transcription(const DeliveryContext& ctx, dictation_flow::RunRequest request, RunTarget run) {
    auto recordings = ctx.recordings();
    if (!recordings) co_return fail(dictation_flow::kHistoryUnavailableCode);
    // Without a runtime there is no pool, so the start runs right here and blocks the caller until
    // it returns.
    if (!ctx.runtime) co_return recordings->start_transcription_run(request, run);
    auto job = [recordings = std::move(recordings), request = std::move(request), run] {
        return recordings->start_transcription_run(request, run);
    };
    auto start = ctx.runtime->spawn_blocking(std::move(job));
    auto started = co_await std::move(start);
    co_return started;
}

// Repeats the step that failed, as named by the state's "retryAction": "insert" delivers again,
// "load" reads the stored texts back, "transcribe" starts the transcription anew. An action not
// listed here succeeds without doing anything.
runtime::Task<Status> retry_by_action(const DeliveryContext& ctx, const Snapshot& snap) {
    const std::string action = snap.text("retryAction");
    // Nothing can be repeated, so the answer is the error the run already shows.
    if (action == "none") co_return fail(snap.text("error"));
    if (action == "insert") {
        auto delivery = run_delivery(ctx, snap, false);
        co_return co_await std::move(delivery);
    }
    if (action == "load") {
        ORVI_CO_TRY(auto db, require_database(ctx));
        ORVI_CO_TRY(auto detail, database::load_dictation_detail(*db, snap.dictation_id));
        if (!detail) co_return fail(dictation_flow::kHistoryUnavailableCode);
        co_return load_retry_result_into_run(ctx, *detail);
    }
    if (action == "transcribe") {
        // The remembered service failure and the credit block are cleared before the start. The
        // hook is optional, but when it is set and fails, the retry ends here.
        if (ctx.forget_service_failure) ORVI_CO_CHECK(ctx.forget_service_failure());
        ORVI_CO_CHECK(update_run(ctx, std::nullopt, [](FlowInner& inner) { dictation_flow::lift_credit_block(inner); }));
        ORVI_CO_TRY(auto db, require_database(ctx));
        ORVI_CO_TRY(bool resume, database::transcription_job_resumable(*db, snap.dictation_id));
        // The request is built from the snapshot's state; only whether an earlier job can be
        // resumed comes from the database.
        dictation_flow::RunRequest request = dictation_flow::run_request_from_json(snap.state);
        request.resume = resume;
        auto start = start_transcription(ctx, request, snap.run);
        co_return co_await std::move(start);
    }
    co_return Status{};
}

runtime::Task<Status> handle_retry(const DeliveryContext& ctx, const Snapshot& snap) {
    // A retry needs a finished run that carries an error. Otherwise, for example after a second
    // click once the error has been cleared, it is a quiet success.
    if (!snap.phase_is(dictation_flow::RunPhase::Ready) || snap.text("error").empty()) co_return Status{};
    auto retry = retry_by_action(ctx, snap);
    co_return co_await std::move(retry);
}

// Serves "appRetry" and, with cloud set, "cloudUpgrade". A plain retry of the failed dictation on
// show repeats its own failed step through retry_by_action; all other requests are rebuilt from
// the stored dictation and transcribe it again.
runtime::Task<Status> handle_history_retry(const DeliveryContext& ctx, const Snapshot& snap, const std::string& sender,
                                           const Json& intent, bool cloud) {
    if (!snap.phase_is(dictation_flow::RunPhase::Ready)) co_return fail(kRecordingBusyText);
    const std::string id = intent_text(intent, "/dictationId");
    if (!cloud && id == snap.dictation_id && !snap.text("error").empty()) {
        auto retry = retry_by_action(ctx, snap);
        co_return co_await std::move(retry);
    }
    // The pill may ask for an upgrade only of the dictation it shows. A different id means the run
    // changed between the click and this call.
    if (cloud && sender == "pill" && id != snap.dictation_id) co_return fail(kRequestConflictText);
    // A dictation a full disk kept out of the history goes there first ("disk_full" while the
    // disk has no room), so that it can be taken up like any other. The job owns the recordings.
    if (auto recordings = ctx.recordings(); recordings && ctx.runtime) {
        auto job = [recordings = std::move(recordings), id] { return recordings->store_unstored_dictation(id); };
        auto store = ctx.runtime->spawn_blocking(std::move(job));
        auto stored = co_await std::move(store);
        ORVI_CO_CHECK(stored);
    }
    ORVI_CO_TRY(auto db, require_database(ctx));
    ORVI_CO_TRY(auto detail, database::load_dictation_detail(*db, id));
    if (!detail) co_return fail(dictation_flow::kHistoryUnavailableCode);
    const bool upgrade = detail->summary.cloud_upgrade;
    // A cloud request needs the upgrade flag; a plain retry needs retry_action "transcribe" or
    // that flag. For example, retry_action "insert" without the flag gives false for both, and the
    // stored error code is the answer.
    const bool may = cloud ? upgrade : (detail->summary.retry_action == "transcribe" || upgrade);
    if (!may) {
        const auto& code = detail->dictation.error_code;
        co_return fail(code && !code->empty() ? *code : std::string(dictation_flow::kHistoryUnavailableCode));
    }
    // Read before the flow is touched, so a database error here leaves origin, offers and blocks
    // unchanged.
    ORVI_CO_TRY(bool resume, database::transcription_job_resumable(*db, id));
    ORVI_CO_CHECK(prepare_retranscription_owner(ctx, snap.run, sender, detail->dictation.id));
    const database::Dictation& stored = detail->dictation;
    // Slot, recipe, language and length come from the stored dictation, not from the run on show.
    // cloud_only is also set for a plain retry when the dictation carries the upgrade flag.
    const dictation_flow::RunRequest request{.dictation_id = stored.id,
                                             .slot = SlotName::parse(stored.slot),
                                             .recipe_id = stored.recipe_id,
                                             .recipe_name = stored.recipe_name,
                                             .language = stored.language,
                                             .audio_ms = stored.duration_ms_raw,
                                             .resume = resume,
                                             .cloud_only = cloud || upgrade};
    auto start = start_transcription(ctx, request, snap.run);
    co_return co_await std::move(start);
}

const char* text_action_drop_text(TextActionDrop drop) {
    switch (drop) {
        case TextActionDrop::RunBusy: return kRecordingBusyText;
        case TextActionDrop::NotReady: return kTextActionRunGoneText;
        case TextActionDrop::AlreadyApplied: return kTextActionAppliedText;
        case TextActionDrop::NothingToUndo: return kTextActionOriginalText;
    }
    // Reached only with a value outside the listed enumerators; the switch has no default.
    return kTextActionRunGoneText;
}

// Works in three stages: it settles the action and its prompt, lets queue_or_start_text_action
// decide on the live state, then runs the payload if one came back. The intent is taken by value
// because the prompt and the id in it are edited.
runtime::Task<Status> handle_text_action(const DeliveryContext& ctx, const Snapshot& snap, const std::string& sender,
                                         Json intent, bool undo) {
    ORVI_CO_TRY(Json settings, ctx.host->load_settings());
    // The pill acts only on the dictation it shows, with the prompt the settings give the action.
    const bool from_pill = sender == dictation_flow::kPillLabel;
    if (from_pill && intent.is_object()) {
        intent.erase("prompt");
        intent.erase("dictationId");
    }
    TextActionRequest request;
    if (!undo) {
        const std::string* action_id = text_member(intent, "actionId");
        if (action_id == nullptr) co_return fail(kMissingTextActionText);
        // The action must be present and enabled in the settings loaded just now, whatever the
        // window that asked still lists.
        const Json* action = find_enabled_text_action(settings, *action_id);
        if (action == nullptr) co_return fail(kTextActionUnavailableText);
        request.action_id = *action_id;
        // A prompt in the intent wins over the one in the settings. For the pill that member was
        // erased above, so its prompt comes from the settings.
        if (const std::string* prompt = text_member(intent, "prompt")) {
            request.prompt = *prompt;
        } else if (const std::string* own = text_member(*action, "prompt")) {
            request.prompt = *own;
            // Written back because request.intent is copied from this object below and would
            // otherwise lack the prompt.
            if (from_pill) intent["prompt"] = *own;
        }
    }
    request.intent = intent;
    const std::string* named = text_member(intent, "dictationId");
    // Without an id in the intent, which holds for the pill, the action applies to the dictation
    // of the snapshot.
    request.dictation_id = named ? *named : snap.dictation_id;
    request.snapshot_dictation_id = snap.dictation_id;
    ORVI_CO_TRY(auto db, require_database(ctx));
    // Read from the database before the flow is updated, so the callback below works on values
    // already in memory.
    ORVI_CO_TRY(request.confirmed_insert_text, database::load_confirmed_insert_text(*db, request.dictation_id));
    // Without a runner a started job would never end; nothing is changed.
    if (!ctx.run_text_action) co_return fail(kTextActionUnavailableText);
    const std::uint64_t epoch = ctx.account_epoch();
    ORVI_CO_TRY(bool applied, dictation_flow::update_run_state(*ctx.host, snap.run, [&](FlowInner& inner) {
        // The outcome comes back in the request itself: either "dropped" with a reason, or a
        // payload to run, or neither.
        queue_or_start_text_action(inner, request, epoch);
    }));
    // An action that was neither started, nor queued, nor taken up by the job running it is
    // refused: the window that asked shows why.
    if (!applied) co_return fail(kTextActionRunGoneText);
    if (request.dropped) co_return fail(text_action_drop_text(*request.dropped));
    // No payload and no drop means that the action was queued or taken up by a job already
    // running, so there is nothing to start here.
    if (!request.payload) co_return Status{};
    if (Status ran = ctx.run_text_action(*request.payload); !ran) {
        // The generation tells this start from a later one for the same dictation. If this job had
        // generation 4 and the entry now says 5, the entry belongs to the newer job and must stay.
        const auto generation = dictation_flow::json_u64(json::pointer(json::to_free(*request.payload), "/actionGeneration"));
        ignore_result(dictation_flow::update_run_state(
                          *ctx.host, std::nullopt,
                          [&](FlowInner& inner) {
                              auto job = inner.delivery_owners.find(request.dictation_id);
                              if (job != inner.delivery_owners.end() &&
                                  dictation_flow::json_u64(json::pointer(job->second, "/generation")) == generation) {
                                  inner.delivery_owners.erase(job);
                              }
                          }),
                      "a poisoned flow lock fails every later command; the next publish carries this state");
        co_return ran;
    }
    co_return Status{};
}

// "titleStream" puts a title preview into the state, "titleChanged" replaces it with the title
// read from the database. Both are accepted from the controller window only.
runtime::Task<Status> handle_title(const DeliveryContext& ctx, const Snapshot& snap, const std::string& sender,
                                   const Json& intent, bool changed) {
    if (sender != kControllerWindow) co_return fail(kControllerTitlesText);
    const Json* named = json::pointer(intent, "/dictationId");
    const Json* shown = json::pointer(snap.state, "/dictationId");
    // A title for a dictation that is no longer on show is dropped without an error. A missing id
    // is compared as null.
    if (!json::same_value(named ? *named : Json(), shown ? *shown : Json())) co_return Status{};
    const std::string id = snap.dictation_id;
    if (!changed) {
        const std::string* text = text_member(intent, "text");
        if (text == nullptr) co_return fail(kInvalidTitlePreviewText);
        co_return update_run(ctx, snap.run, [&](FlowInner& inner) {
                      inner.current.state["titleStream"] = Json{{"id", id}, {"text", *text}};
                  });
    }
    // Starts out as a failure, so a missing database takes the same path below as a failed load.
    Result<std::optional<database::DictationDetail>> loaded = fail(dictation_flow::kHistoryUnavailableCode);
    if (auto db = ctx.database ? ctx.database() : nullptr) loaded = database::load_dictation_detail(*db, id);
    // The preview is removed and the title marked as settled even if the load failed; the error is
    // returned only after that. Otherwise the preview would stay in the state.
    ORVI_CO_CHECK(dictation_flow::update_run_state(*ctx.host, snap.run, [&](FlowInner& inner) {
        Json& state = inner.current.state;
        state.erase("titleStream");
        state["titleSettled"] = id;
        // Two checks: the load may have failed, or it may have succeeded without finding the
        // dictation. In both cases the title in the state stays.
        if (loaded && *loaded) {
            state["dictationTitle"] = (*loaded)->summary.title;
            state["dictationTitleKind"] = (*loaded)->summary.title_kind;
        }
    }));
    if (!loaded) co_return fail(loaded.error());
    // The new title may arrive shortly before the window closes, so the time left is raised to the
    // ready delay if it is shorter.
    co_return ensure_auto_close_remaining(ctx, snap.run, dictation_flow::kReadyAutoCloseMs);
}

runtime::Task<Status> handle_action_report(const DeliveryContext& ctx, const Snapshot& snap, const std::string& sender,
                                           const Json& intent, bool stream) {
    if (sender != kControllerWindow) co_return fail(kControllerActionsText);
    const std::string* id = text_member(intent, "dictationId");
    if (id == nullptr) co_return fail(kMissingDictationIdText);
    // A stream report is only stored. It does not reach the closing timer below.
    if (stream) co_return store_action_stream(ctx, sender, intent);
    ORVI_CO_CHECK(apply_action_state_report(ctx, sender, intent));
    const Json* busy = json::pointer(intent, "/actionBusy");
    const Json* owner = json::pointer(intent, "/ownerRun");
    // The timer starts only when the report names no busy action and no owner run, and concerns
    // the dictation on show. With "actionBusy" null and "ownerRun" missing it starts; with any
    // text in "actionBusy" it does not.
    if ((busy == nullptr || !busy->is_string()) && (owner == nullptr || owner->is_null()) && snap.dictation_id == *id &&
        text_member(snap.state, "dictationId")) {
        ORVI_CO_CHECK(arm(ctx, dictation_flow::kResultAutoCloseMs, snap.run));
    }
    co_return Status{};
}

runtime::Task<Status> handle_accept(const DeliveryContext& ctx, const Json& intent) {
    const std::string* id = text_member(intent, "dictationId");
    if (id == nullptr) co_return fail(kMissingDictationIdText);
    ORVI_CO_TRY(OfferAcceptance accepted, accept_delivery_offer(ctx, *id));
    // An offer that is gone is logged and counts as success, so the window gets no error for a
    // late click.
    if (!accepted.offer) {
        log_offer_not_applied(accepted.reason.value_or("offer_missing"));
        co_return Status{};
    }
    OrderedJson payload = OrderedJson::object();
    payload["kind"] = "acceptDelivery";
    payload["dictationId"] = *id;
    payload["offer"] = json::to_ordered(*accepted.offer);
    // Accepting only claims the offer here; the controller window receives it together with the
    // dictation id to act on.
    co_return emit_action(ctx, kControllerWindow, payload);
}

runtime::Task<Status> handle_dismiss(const DeliveryContext& ctx, const Snapshot& snap, const Json& intent) {
    const std::string* id = text_member(intent, "dictationId");
    if (id == nullptr) co_return fail(kMissingDictationIdText);
    ORVI_CO_TRY(bool changed, dismiss_delivery_offer(ctx, *id));
    // A delay of zero is used only if an offer was really dismissed. A repeated dismissal leaves
    // the timer alone.
    if (changed) ORVI_CO_CHECK(arm(ctx, 0, snap.run));
    co_return Status{};
}

runtime::Task<Status> handle_paused(const DeliveryContext& ctx, const Snapshot& snap, const Json& intent) {
    const Json* value = json::pointer(intent, "/paused");
    // A "paused" member that is missing or not a boolean counts as false, which means the
    // recording resumes.
    const bool paused = value && value->is_boolean() && value->get<bool>();
    auto recordings = ctx.recordings();
    if (!recordings) co_return fail("No recording is active.");
    // The recording is switched first. If that fails, the state is left alone and does not claim a
    // pause that never happened.
    ORVI_CO_CHECK(recordings->set_recording_paused(snap.dictation_id, paused));
    co_return update_run(ctx, snap.run, [paused](FlowInner& inner) {
                  inner.current.state["paused"] = paused;
              });
}

}  // namespace

// A plain, case-sensitive prefix test: "appRetry" and "appImportFile" match, "openApp" does not. A
// new kind starting with "app" is covered without a change here.
bool intent_needs_app_window(const Json& intent) {
    const std::string* kind = text_member(intent, "kind");
    return kind != nullptr && kind->starts_with("app");
}

Status publish_notice_reset(const DeliveryContext& ctx, RunTarget run) {
    return update_run(ctx, run, [](FlowInner& inner) { inner.current.state["notice"] = ""; });
}

Status publish_copied_notice(const DeliveryContext& ctx, RunTarget run) {
    return update_run(ctx, run, [](FlowInner& inner) {
               Json& state = inner.current.state;
               state["notice"] = "copied";
               Json delivery = Json::object();
               // Without a dictation in the state the id is null, so the member is present in
               // either case.
               delivery["id"] = state.contains("dictationId") ? state["dictationId"] : Json();
               delivery["state"] = "copied";
               state["delivery"] = std::move(delivery);
           });
}

namespace {
// The state members begin_import_run overwrites and end_unstarted_import_run puts back. A further
// member written there must be added here, or undoing the import would leave it changed.
constexpr const char* kImportRunKeys[] = {"source", "sourceFile", "phase", "stageStep", "workingStartedAt"};
}  // namespace

// Makes a new run current for an import and returns its number. If replaced is given, it receives
// what end_unstarted_import_run needs to undo this, so the caller must keep it unchanged until
// then.
Result<std::uint64_t> begin_import_run(const DeliveryContext& ctx, const std::string& path, Json* replaced) {
    dictation_flow::State& flow = ctx.host->flow_state();
    const std::int64_t now = ctx.now_unix_ms();
    const auto name = std::filesystem::path(path).filename();
    // A path ending in a separator has no file name and gives null; "/audio/talk.wav" gives
    // "talk.wav". File names need not be valid UTF-8, hence the cleaning before the name enters
    // the JSON state.
    const Json file_name = name.empty() ? Json() : Json(unicode::sanitize_utf8(name.string()));
    Json snapshot;
    std::uint64_t run = 0;
    {
        ORVI_TRY(auto guard, dictation_flow::lock_flow(flow));
        FlowInner& inner = *guard;
        if (replaced != nullptr) *replaced = Json::object();
        if (dictation_flow::flow_is_busy(inner)) {
            // Copied before park_current_run changes the flow. A run that is still working is
            // parked as well, but gets no copy, because its state would be out of date by the time
            // it was put back.
            if (replaced != nullptr && !dictation_flow::phase_is(inner.current.state, dictation_flow::RunPhase::Working)) {
                (*replaced)["parked"] = Json{{"run", inner.current.run},
                                             {"origin", std::string(inner.current.origin.text())},
                                             {"state", inner.current.state}};
            }
            dictation_flow::park_current_run(inner);
        }
        dictation_flow::release_run_ownership(inner);
        run = dictation_flow::next_run_number(inner);
        inner.current.run = run;
        inner.current.origin = Origin::App;
        Json& state = inner.current.state;
        if (replaced != nullptr) {
            // Has to come before the assignments below, which overwrite these members. A member
            // the state lacks is kept as null.
            for (const char* key : kImportRunKeys) {
                (*replaced)[key] = state.is_object() && state.contains(key) ? state[key] : Json();
            }
        }
        state["source"] = "file";
        state["sourceFile"] = file_name;
        dictation_flow::set_run_phase(state, dictation_flow::RunPhase::Working);
        state["stageStep"] = "prepare";
        state["workingStartedAt"] = now;
        // Stamped under the lock, so the snapshot matches exactly this change; it is published
        // after the block, with the lock released.
        snapshot = dictation_flow::stamp_current_run(flow, inner);
    }
    ORVI_CHECK(dictation_flow::publish_dictation_state(*ctx.host, snapshot));
    return run;
}

namespace {

// A failed import ends its run, while that run is still the current one, with the failure as
// its error. The run never named a dictation of its own: a dictation that an earlier run left
// in the state is dropped so that it does not appear to have failed.
Status end_failed_import(const DeliveryContext& ctx, std::uint64_t run, const std::string& message) {
    {
        ORVI_TRY(auto guard, dictation_flow::lock_flow(ctx.host->flow_state()));
        dictation_flow::RunSlot& slot = guard->current;
        // Another run has taken over in the meantime. Its dictation and texts must not be cleared,
        // so the failure is not shown in the state.
        if (slot.run != run) return {};
        Json& state = slot.state;
        state["dictationId"] = nullptr;
        state["dictation"] = nullptr;
        state["text"] = "";
        state["textOriginal"] = "";
        state["dictationTitle"] = "";
    }
    return dictation_flow::publish_ready_or_error(*ctx.host, message, run);
}

// "appImportFile": the request read, the sender still open, the import's own run opened, then
// the previewed file imported into it. A failed import is shown in that run's state (the reply
// is null); a run that could not start answers its error.
runtime::Task<Status> handle_app_import(const DeliveryContext& ctx, const Snapshot& snap, std::string sender,
                                        const Json& intent) {
    // This check and the ones down to the open window come before begin_import_run, so a refused
    // import leaves the current run as it is.
    if (dictation_flow::phase_is_active(snap.state)) co_return fail(kRecordingBusyText);
    auto recordings = ctx.recordings();
    if (!recordings) co_return fail(kImportUnavailableText);
    const Json* member = json::pointer(intent, "/request");
    Json request = member ? *member : Json();
    ORVI_CO_TRY(std::string path, recordings->read_import_request(request));
    // Without a callback to ask, the window counts as closed.
    if (!ctx.window_alive || !ctx.window_alive(sender)) co_return fail(kWindowUnavailableText);
    ORVI_CO_TRY(std::uint64_t run, begin_import_run(ctx, path));
    // The import takes over request and sender, so neither may be used after this line.
    auto import = recordings->import_file(std::move(request), std::move(sender), run);
    auto imported = co_await std::move(import);
    if (imported) co_return Status{};
    const ImportFailure failure = std::move(imported).error();
    // The run is ended for both kinds of failure, so it does not stay in the working phase.
    // Whether that update worked matters only if the import had got past its start.
    const Status ended = end_failed_import(ctx, run, failure.message);
    if (failure.step == ImportFailure::Step::Start) co_return fail(failure.message);
    co_return ended;
}

}  // namespace

// Undoes begin_import_run for an import that never got going. It expects the replaced object
// filled by that call and acts only while the run is current, working and still at the "prepare"
// step; otherwise it succeeds without a change.
Status end_unstarted_import_run(const DeliveryContext& ctx, std::uint64_t run, const Json& replaced) {
    dictation_flow::State& flow = ctx.host->flow_state();
    Json snapshot;
    {
        ORVI_TRY(auto guard, dictation_flow::lock_flow(flow));
        FlowInner& inner = *guard;
        Json& state = inner.current.state;
        if (inner.current.run != run || !dictation_flow::phase_is(state, dictation_flow::RunPhase::Working) ||
            !dictation_flow::is_text(state, "stageStep", "prepare")) {
            return {};
        }
        // Copied by value, because the parked state may replace the whole object below. The
        // restored state then gets this revision instead of the older one in its copy.
        const Json revision = state.contains("revision") ? state["revision"] : Json();
        const Json* parked = json::pointer(replaced, "/parked");
        if (parked != nullptr && parked->is_object()) {
            // The finished run the import parked comes back as it was (the flow may have
            // settled its parked record meanwhile).
            const std::uint64_t back = (*parked)["run"].get<std::uint64_t>();
            // The run becomes current again, so its parked entry has to go, or the same run would
            // exist twice.
            if (auto index = dictation_flow::find_parked_run(inner, back)) {
                ignore_result(dictation_flow::take_parked_run(inner.parked, *index), "the parked run is dropped");
            }
            inner.current.run = back;
            inner.current.origin = RunOrigin::parse((*parked)["origin"].get<std::string>());
            inner.current.state = (*parked)["state"];
            inner.owner_run = back;
            inner.current.state["revision"] = revision;
        } else {
            // Here the import's run stays current under its own number and only the overwritten
            // members go back. One that is missing from replaced becomes null.
            for (const char* key : kImportRunKeys) state[key] = replaced.contains(key) ? replaced[key] : Json();
            // A null phase, or one that says working, would describe work nobody is doing, so the
            // run is set to ready instead.
            if (!state["phase"].is_string() || dictation_flow::phase_is(state, dictation_flow::RunPhase::Working))
                dictation_flow::set_run_phase(state, dictation_flow::RunPhase::Ready);
        }
        snapshot = dictation_flow::stamp_current_run(flow, inner);
    }
    return dictation_flow::publish_dictation_state(*ctx.host, snapshot);
}

// Lengthens a closing delay but never shortens or starts one. With ms at 5000, a timer with 2000
// ms left is armed again for 5000, one with 8000 ms left is not touched, and a run without a
// deadline stays open.
Status ensure_auto_close_remaining(const DeliveryContext& ctx, RunTarget run, std::uint64_t ms) {
    bool short_left = false;
    {
        ORVI_TRY(auto guard, dictation_flow::lock_flow(ctx.host->flow_state()));
        const dictation_flow::RunSlot& slot = guard->current;
        // An empty run target matches whichever run is current.
        if ((!run || slot.run == *run) && slot.auto_close_deadline) {
            short_left = *slot.auto_close_deadline - guard->now() < std::chrono::milliseconds(ms);
        }
    }
    if (!short_left) return {};
    return arm(ctx, ms, run);
}

// Takes its arguments by value, so they live in this coroutine's frame across each suspension. The
// handlers borrow them from here, which is why each task is awaited before the function returns.
runtime::Task<Status> handle_owner_intent(DeliveryContext ctx, std::string sender, Json intent) {
    ORVI_CO_TRY(Snapshot snap, take_snapshot(ctx));
    const std::string* kind_text = text_member(intent, "kind");
    // A copy, because kind_text points into the intent, and the text action branch moves the
    // intent while it still compares the kind.
    const std::string kind = kind_text ? *kind_text : std::string();
    if (kind == "hover") {
        // The hover state is applied before the timer is started, so the timer meets the new
        // state.
        ORVI_CO_CHECK(apply_pill_hover(ctx, intent));
        co_return dictation_flow::spawn_auto_close_timer(*ctx.host);
    }
    if (kind == "stop") {
        auto recordings = ctx.recordings();
        if (!recordings) co_return fail("No recording is active.");
        auto stop = recordings->stop_recording(snap.dictation_id);
        co_return co_await std::move(stop);
    }
    if (kind == "cancel" || kind == "dismiss") {
        // Without a reset callback there is nothing to undo, and the intent succeeds.
        if (!ctx.reset_flow) co_return Status{};
        auto job = [reset = ctx.reset_flow] { return reset(); };
        auto reset = co_await ctx.runtime->spawn_blocking(std::move(job));
        co_return reset;
    }
    if (kind == "setPaused") {
        auto paused = handle_paused(ctx, snap, intent);
        co_return co_await std::move(paused);
    }
    if (kind == "copy") {
        auto copy = handle_copy(ctx, snap);
        co_return co_await std::move(copy);
    }
    if (kind == "insert") {
        // Unlike "retry", this inserts only a result without an error. In any other state it is a
        // quiet success.
        if (!snap.phase_is(dictation_flow::RunPhase::Ready) || !snap.text("error").empty() || snap.text("text").empty())
            co_return Status{};
        auto delivery = run_delivery(ctx, snap, true);
        co_return co_await std::move(delivery);
    }
    if (kind == "retry") {
        auto retry = handle_retry(ctx, snap);
        co_return co_await std::move(retry);
    }
    if (kind == "appRetry" || kind == "cloudUpgrade") {
        auto retry = handle_history_retry(ctx, snap, sender, intent, kind == "cloudUpgrade");
        co_return co_await std::move(retry);
    }
    if (kind == "runAction" || kind == "undoAction") {
        auto action = handle_text_action(ctx, snap, sender, std::move(intent), kind == "undoAction");
        co_return co_await std::move(action);
    }
    if (kind == "openApp") {
        std::optional<std::string> shown;
        // The callback names the window it showed, or none. The controller is told in either case.
        if (ctx.show_app_window) shown = ctx.show_app_window();
        OrderedJson payload = OrderedJson::object();
        payload["kind"] = "openApp";
        const Json* target = json::pointer(intent, "/target");
        payload["target"] = target ? json::to_ordered(*target) : OrderedJson();
        payload["dictationId"] = json::to_ordered(snap.state.contains("dictationId") ? snap.state["dictationId"] : Json());
        ORVI_CO_CHECK(emit_action(ctx, kControllerWindow, payload));
        // The place to open (the account page for a sign-in) is the shown window's to open: the
        // controller's page cannot reach it.
        if (shown && *shown != kControllerWindow) co_return emit_action(ctx, *shown, payload);
        co_return Status{};
    }
    if (kind == "acceptDelivery") {
        auto accept = handle_accept(ctx, intent);
        co_return co_await std::move(accept);
    }
    if (kind == "dismissDelivery") {
        auto dismiss = handle_dismiss(ctx, snap, intent);
        co_return co_await std::move(dismiss);
    }
    if (kind == "titleStream" || kind == "titleChanged") {
        auto title = handle_title(ctx, snap, sender, intent, kind == "titleChanged");
        co_return co_await std::move(title);
    }
    if (kind == "actionState" || kind == "actionStream") {
        auto report = handle_action_report(ctx, snap, sender, intent, kind == "actionStream");
        co_return co_await std::move(report);
    }
    if (kind == "appStartRecording") {
        auto recordings = ctx.recordings();
        if (!recordings) co_return fail("Recording could not be started.");
        // The job gets its own copy of the request, null if the intent has none, since the start
        // may block and runs on the pool.
        auto job = [recordings, request = json::pointer(intent, "/request")
                                              ? *json::pointer(intent, "/request")
                                              : Json()] { return recordings->start_recording(request); };
        auto started = co_await ctx.runtime->spawn_blocking(std::move(job));
        co_return started;
    }
    if (kind == "appImportFile") {
        auto import = handle_app_import(ctx, snap, std::move(sender), intent);
        co_return co_await std::move(import);
    }
    // A kind not handled above is passed on unchanged: from the pill to the controller window,
    // from another window back to that window itself.
    co_return emit_action(ctx, sender == "pill" ? std::string(kControllerWindow) : sender, json::to_ordered(intent));
}

}  // namespace orvi::delivery
