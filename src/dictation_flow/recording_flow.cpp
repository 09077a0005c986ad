/*
 * Carries a dictation from the start of its recording to the start of its transcription run, and
 * handles recordings that fail or are cancelled. The start chooses between cloud and local model
 * and puts a fresh recording state in the current slot. The stop stores the audio first and only
 * then starts the run, so the run finds its dictation in the history; on a full disk the dictation
 * waits in memory for a retry. Steps that change the run state lock the flow, check which run is
 * current, take a snapshot and publish it once the lock is released.
 */
#include "dictation_flow/detail/recording_flow.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/ignore_result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictation_flow/detail/auto_close.hpp"
#include "dictation_flow/detail/payloads.hpp"
#include "dictation_flow/detail/service_memory.hpp"
#include "dictation_flow/detail/stage_reporting.hpp"

namespace orvi::dictation_flow {

namespace {

// The settings pointer holds the boolean true.
bool setting_true(const Json& settings, const char* pointer) {
    const Json* value = json::pointer(settings, pointer);
    return value && value->is_boolean() && value->get<bool>();
}

// Settings below version 8, or without an integer version, never count as own key, whatever the
// source says. Signed and unsigned versions are compared in their own type, so a negative version
// is not read as a huge one.
bool uses_byok_model_source(const Json& settings) {
    const Json* version = json::pointer(settings, "/version");
    const Json* source = json::pointer(settings, "/modelSource");
    const bool recent = version && version->is_number_integer() &&
                        (version->is_number_unsigned() ? version->get<std::uint64_t>() >= 8 : version->get<std::int64_t>() >= 8);
    return recent && source && source->is_string() && source->get<std::string>() == "byok";
}

// The run number that no current or parked run has.
void advance_run_number(FlowInner& inner) { inner.current.run = next_run_number(inner); }

// Shared by all dictations and counted from 0 again in each process.
std::atomic<std::uint64_t> g_flow_run_counter{0};

// As publish_ready_or_error; `extra` adds its own members to the state.
Status end_run_with_error(FlowHost& host, std::string_view message, std::optional<std::uint64_t> only_run,
                          const std::function<void(Json&)>& extra) {
    // With `only_run` set, a run that is no longer current is left untouched, and the call
    // succeeds without publishing.
    State& flow = host.flow_state();
    Json snapshot;
    {
        ORVI_TRY(auto guard, lock_flow(flow));
        FlowInner& inner = *guard;
        RunSlot& slot = inner.current;
        if (only_run && slot.run != *only_run) return {};
        inner.pending_lease.reset();
        inner.owner_run.reset();
        inner.local_model_code.reset();
        // The stop is taken out of the slot before it fires, so it cannot be fired from there a
        // second time.
        if (auto stop = std::exchange(slot.local_stop, std::nullopt)) stop->fire();
        release_run_ownership(inner);
        if (!slot.state.is_object()) slot.state = Json::object();
        set_run_phase(slot.state, RunPhase::Ready);
        slot.state["error"] = message;
        slot.state["errorShort"] = message;
        slot.state["stage"] = "";
        slot.state["progress"] = 0;
        slot.auto_close_ms.reset();
        slot.auto_close_deadline.reset();
        // The slot and the state must carry the same close sequence, so it is raised before it is
        // copied into the state.
        ++slot.close_seq;
        slot.state["closeSeq"] = slot.close_seq;
        slot.state["autoCloseMs"] = nullptr;
        // Runs after the defaults, so it can replace them, and before the stamp, so its members
        // are part of the snapshot.
        if (extra) extra(slot.state);
        snapshot = stamp_current_run(flow, inner);
    }
    return publish_dictation_state(host, snapshot);
}

}  // namespace

// Succeeds without doing anything when there is no memory of unstored dictations, no way to store
// them or nothing waiting. `first` names the dictation whose failure the caller wants to hear
// about; with an empty `first`, failures of dictations that have an id stay unreported.
Status store_unstored_dictations(RecordingFlowServices& services, std::string_view first) {
    if (!services.unstored || !services.store_audio || services.unstored->empty()) return {};
    return services.unstored->store_all(
        first, [&](const database::Dictation& row, const std::optional<std::string>& audio) -> Status {
            ORVI_CHECK(services.store_audio(row, audio));
            // Called only after the store succeeded. The second argument tells whether this is the
            // dictation the caller asked for; an empty `first` makes it false.
            if (services.unstored_stored) services.unstored_stored(row.id, !first.empty() && row.id == first);
            return {};
        });
}

// The error arrives as text, so the decision rests on its wording. The closing bracket belongs to
// the search: without it, code 28 would also match 280.
bool is_disk_full_text(std::string_view error) {
    return error.find("(os error 28)") != std::string_view::npos ||   // ENOSPC
           error.find("(os error 122)") != std::string_view::npos ||  // EDQUOT
           error.find("database or disk is full") != std::string_view::npos;
}

// Keeping an id again replaces its earlier entry and moves it to the end, where it counts as the
// newest. Beyond `kKept` entries the oldest are dropped from the front, and their audio goes with
// them.
void UnstoredDictations::keep(Entry entry) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.row.id == entry.row.id; });
    entries_.push_back(std::move(entry));
    while (entries_.size() > kKept) entries_.pop_front();
}

// Returns a copy, so the caller can go on using it after the lock is released, even when a store
// removes the entry meanwhile.
std::optional<UnstoredDictations::Entry> UnstoredDictations::find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.row.id == id) return e;
    }
    return std::nullopt;
}

bool UnstoredDictations::empty() const {
    std::lock_guard lock(mutex_);
    return entries_.empty();
}

std::uint64_t UnstoredDictations::audio_bytes() const {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    // An entry kept without audio adds 0.
    for (const Entry& e : entries_) total += e.audio ? e.audio->size() : 0;
    return total;
}

Status UnstoredDictations::store_all(
    std::string_view first,
    const std::function<Status(const database::Dictation&, const std::optional<std::string>&)>& store) {
    // This lock lets one pass run at a time, so two passes do not store the same entry twice. The
    // list has its own lock, which is held only for the copy and for each removal; a slow store
    // therefore does not block `keep` or `find`.
    std::lock_guard pass(store_mutex_);
    std::vector<Entry> pending;
    {
        std::lock_guard lock(mutex_);
        pending.assign(entries_.begin(), entries_.end());
    }
    // Moves the wanted dictation to the front and leaves the others in their order: with a, b, c
    // waiting and c wanted, the pass stores c, a, b. The wanted one thus gets the free space
    // first.
    std::stable_partition(pending.begin(), pending.end(), [&](const Entry& e) { return e.row.id == first; });
    Status outcome;
    for (Entry& entry : pending) {
        const bool own = entry.row.id == first;
        database::Dictation row = entry.row;
        // Only the wanted dictation goes in unmarked. The others enter the history with the full
        // disk as their error, on a copy of the row, so the entry in memory stays as it was.
        if (!own) row.error_code = kDiskFullCode;
        Status stored = store(row, entry.audio);
        // A failed entry stays in memory for a later pass, and the loop goes on with the rest.
        // Only the failure of the wanted dictation becomes the result; with three entries of which
        // another one fails, the pass still reports success.
        if (!stored) {
            if (own) outcome = std::move(stored);
            continue;
        }
        std::lock_guard lock(mutex_);
        // Removal comes after the store, so an entry whose store fails is never lost here. It goes
        // by id, because the list may have changed since the copy was made.
        std::erase_if(entries_, [&](const Entry& e) { return e.row.id == entry.row.id; });
    }
    return outcome;
}

std::string default_transcript_title() { return kDefaultTranscriptTitle; }

OrderedJson StartedRecording::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["startedAt"] = started_at;
    out["slot"] = slot;
    out["recipeId"] = text_or_null(recipe_id);
    out["language"] = text_or_null(language);
    // Left out when absent, whereas the optional texts around it are written through
    // `text_or_null`.
    if (languages) out["languages"] = *languages;
    out["audioSampleRate"] = audio_sample_rate;
    out["targetApp"] = text_or_null(target_app);
    return out;
}

OrderedJson StoppedRecording::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["durationMsRaw"] = duration_ms_raw;
    out["audioSampleRate"] = audio_sample_rate;
    out["audioPath"] = text_or_null(audio_path);
    out["slot"] = slot;
    out["recipeId"] = text_or_null(recipe_id);
    out["language"] = text_or_null(language);
    if (languages) out["languages"] = *languages;
    out["saveAudio"] = save_audio;
    out["targetFound"] = target_found;
    out["targetApp"] = text_or_null(target_app);
    // An absent caret is written as null, but an absent first sample latency below leaves its
    // member out.
    out["targetCaret"] = target_caret ? OrderedJson(*target_caret) : OrderedJson();
    if (first_sample_latency_ms) out["firstSampleLatencyMs"] = *first_sample_latency_ms;
    return out;
}

// --- Recording start ------------------------------------------------------------------------

Status begin_recording_route(FlowHost& host, RecordingFlowServices& services, const StartedRecording& recording,
                             const RunOrigin& origin) {
    // Without an account service the start counts as online.
    const bool online = services.account ? services.account->online() : true;
    bool service_down = false;
    bool cloud_blocked = false;
    {
        ORVI_TRY(auto guard, lock_flow(host.flow_state()));
        // Both answers come from one hold of the lock, so they describe the same moment. The lock
        // is released before the account, the settings and the publish are used; publishing locks
        // the flow again.
        service_down = service_failure_recheck_ms(*guard).has_value();
        cloud_blocked = cloud_block_active(*guard);
    }
    // A missing session blocks the cloud just like a remembered block does.
    cloud_blocked = cloud_blocked ||
                    (services.account && services.account->session_presence() == credentials::SessionPresence::Absent);
    std::optional<std::uint8_t> local_model;
    // A failed lookup counts as no local model, so the recording still starts.
    if (auto selected = services.selected_local_model()) local_model = *selected;

    RoutePlan plan;
    plan.origin = origin;
    plan.local_model = local_model;
    plan.recording = recording;
    // Being offline or having a failed service comes first and is reported even without a local
    // model. A cloud block is reported as "local" only if there is a model to fall back on.
    if (!online || service_down) {
        plan.local_fallback_status = "offline";
    } else if (cloud_blocked && local_model) {
        plan.local_fallback_status = "local";
    }

    Json settings = Json::object();
    // Settings that fail to load or are no object leave the empty object, so the flags read from
    // it below are false.
    if (auto loaded = host.load_settings(); loaded && loaded->is_object()) {
        settings = std::move(loaded).value();
        if (services.prewarm_text_connection) services.prewarm_text_connection(settings);
    }
    const bool practice = origin == Origin::Practice;
    const bool mock = setting_true(settings, "/lab/mockTranscription");
    // The lab switch for local first has no effect in practice or with mocked transcription.
    const bool force_local = !practice && !mock && setting_true(settings, "/lab/forceLocalFirst");
    const bool own_key = !practice && !mock && uses_byok_model_source(settings);

    // A cloud block matters only to runs that use the account. Online, with a working service, a
    // block and no forced local run, an own key gives false and no own key gives true. The model
    // itself is checked later, when the phase is published.
    plan.prepare_local = !practice && (!online || service_down || (force_local && local_model) ||
                                       (cloud_blocked && !own_key));
    ORVI_CHECK(publish_recording_phase(host, services, plan));

    // The token is kept warm only for a run that can use the account's cloud. This comes after the
    // publish, so a start that failed there does not reach it.
    if (online && !practice && !cloud_blocked && !own_key && services.keep_access_token_warm) {
        services.keep_access_token_warm(recording.id);
    }
    return {};
}

Status publish_recording_phase(FlowHost& host, RecordingFlowServices& services, const RoutePlan& plan) {
    State& flow = host.flow_state();
    Json snapshot;
    {
        ORVI_TRY(auto guard, lock_flow(flow));
        FlowInner& inner = *guard;
        // A busy run is parked so it can finish in the background while the new recording takes
        // the slot. This must happen before the slot is changed below. Practice neither parks a
        // run nor is parked.
        if (plan.origin != Origin::Practice && inner.current.origin != Origin::Practice && flow_is_busy(inner))
            park_current_run(inner);
        RunSlot& slot = inner.current;
        if (auto stop = std::exchange(slot.local_stop, std::nullopt)) stop->fire();

        // The old lease is given up before a new one is requested. The pending lease may stay
        // empty afterwards, when no local model is needed, chosen or able to be activated.
        inner.pending_lease.reset();
        if (plan.prepare_local && plan.local_model && services.spawn_model_activation) {
            inner.pending_lease = services.spawn_model_activation(*plan.local_model);
        }
        // Remembered even when no activation starts now, because a service failure during the
        // recording can still start it from this value.
        inner.local_model_code = plan.local_model;
        release_run_ownership(inner);

        const std::uint64_t run = next_run_number(inner);
        ++slot.close_seq;
        slot.auto_close_deadline.reset();
        slot.auto_close_ms.reset();
        slot.hovered = false;
        slot.origin = plan.origin;
        slot.run = run;

        const StartedRecording& r = plan.recording;
        // The state is built from nothing, so no text, error or offer of the last run shows in the
        // new one. Only the revision is taken over; without it the stamp would start again at 1.
        Json state = Json::object();
        if (slot.state.is_object() && slot.state.contains("revision")) state["revision"] = slot.state["revision"];
        state["dictationId"] = r.id;
        set_run_phase(state, RunPhase::Recording);
        state["paused"] = false;
        state["slot"] = r.slot;
        state["recipeId"] = r.recipe_id ? Json(*r.recipe_id) : Json();
        // No language is written as "auto", while a missing recipe is written as null.
        state["language"] = r.language ? *r.language : std::string("auto");
        state["elapsedMs"] = 0;
        for (const char* key : {"text", "textOriginal", "dictationTitle", "error", "errorShort", "notice", "stage"}) {
            state[key] = "";
        }
        state["progress"] = 0;
        state["dictation"] = nullptr;
        state["closeSeq"] = slot.close_seq;
        state["deliveryOffer"] = nullptr;
        state["localFallbackStatus"] = plan.local_fallback_status;
        slot.state = std::move(state);
        snapshot = stamp_current_run(flow, inner);
    }
    return publish_dictation_state(host, snapshot);
}

// Shows a recording that never began as a finished run with an error. False means a busy or
// recording run holds the slot; it is left as it was and nothing is published.
Result<bool> show_recording_start_failure(FlowHost& host, const RunOrigin& origin, std::string_view reason) {
    State& flow = host.flow_state();
    Json snapshot;
    std::uint64_t run = 0;
    {
        ORVI_TRY(auto guard, lock_flow(flow));
        FlowInner& inner = *guard;
        if (flow_is_busy(inner) || phase_is(inner.current.state, RunPhase::Recording)) return false;
        RunSlot& slot = inner.current;
        // The failure gets a run number of its own, so the timer armed below belongs to it and not
        // to the run shown before.
        run = next_run_number(inner);
        ++slot.close_seq;
        slot.auto_close_deadline.reset();
        slot.auto_close_ms.reset();
        slot.hovered = false;
        slot.origin = origin;
        slot.run = run;

        Json state = Json::object();
        if (slot.state.is_object() && slot.state.contains("revision")) state["revision"] = slot.state["revision"];
        state["dictationId"] = nullptr;
        set_run_phase(state, RunPhase::Ready);
        state["paused"] = false;
        state["slot"] = Slot::Transcription;
        for (const char* key : {"text", "textOriginal", "dictationTitle", "notice", "stage"}) state[key] = "";
        // The prefix marks where the error came from: the reason "denied" is shown as
        // "recording:denied".
        const std::string text = "recording:" + std::string(reason);
        state["error"] = text;
        state["errorShort"] = text;
        // No dictation exists, so the state has no id and offers no retry.
        state["retryAction"] = "none";
        state["progress"] = 0;
        state["dictation"] = nullptr;
        state["closeSeq"] = slot.close_seq;
        state["deliveryOffer"] = nullptr;
        slot.state = std::move(state);
        snapshot = stamp_current_run(flow, inner);
    }
    ORVI_CHECK(publish_dictation_state(host, snapshot));
    ORVI_CHECK(host.schedule_recording_pill());
    // Uses the number noted under the lock, since another run may be current by now.
    ignore_result(arm_auto_close(host, kResultAutoCloseMs, run),
                  "without the timer the pill stays until the user closes it");
    return true;
}

Status emit_recording_started(FlowHost& host, const StartedRecording& recording) {
    return host.emit_json_event_to(kControllerLabel, kRecordingStartedEvent, recording.to_json());
}

Status emit_recording_error(FlowHost& host, std::string_view id, std::string_view message) {
    OrderedJson payload = OrderedJson::object();
    payload["id"] = id;
    payload["message"] = message;
    return host.emit_json_event_to(kControllerLabel, kRecordingErrorEvent, payload);
}

// --- Transcription run start and error end --------------------------------------------------

std::string next_flow_run_id(std::string_view dictation_id) {
    // The first run of a process for dictation "d1" gets "d1-run-0". If "d2" is next it gets
    // "d2-run-1", and a retry of "d1" then gets "d1-run-2", so runs of one dictation stay
    // distinct.
    return std::string(dictation_id) + "-run-" + std::to_string(g_flow_run_counter.fetch_add(1));
}

// Puts a dictation into the working phase and hands it to the run task. Without `owner_run` the
// current run is used. With one that is neither current nor parked any more, the call succeeds but
// starts nothing.
Status start_transcription_run(FlowHost& host, RecordingFlowServices& services, const RunRequest& request,
                               std::optional<std::uint64_t> owner_run) {
    const std::string dictation_id = request.dictation_id;
    if (dictation_id.empty()) return fail(kMissingDictationText);
    RunRequest run_request = request;
    if (services.unstored) {
        // The lookup has to come before the store: a successful store removes the entry, and the
        // request kept with it would be gone.
        if (auto kept = services.unstored->find(dictation_id)) run_request.fill_from(kept->request);
        if (Status stored = store_unstored_dictations(services, dictation_id); !stored) {
            // A full disk is reported as its code, other failures with their own text. Either way
            // the run does not start, since its dictation is not in the history.
            return fail(is_disk_full_text(stored.error()) ? std::string(kDiskFullCode) : stored.error());
        }
    }

    Json base;
    {
        ORVI_TRY(auto guard, lock_flow(host.flow_state()));
        // A copy of the state before the working phase changes it; the run task receives it as its
        // starting point.
        base = guard->current.state;
    }
    std::optional<LoadedDictation> loaded;
    if (services.load_dictation) {
        ORVI_TRY(loaded, services.load_dictation(dictation_id));
    }
    // The current state belongs to another dictation, as when an older one is run again. Its
    // texts, record and delivery are replaced with those of the loaded dictation, so the task does
    // not mix the two.
    if (!is_text(base, "dictationId", dictation_id) && loaded) {
        if (!base.is_object()) base = Json::object();
        base["text"] = loaded->text;
        base["textOriginal"] = loaded->text_original;
        base["dictation"] = loaded->record;
        base["recognitionSource"] = loaded->recognition_source ? Json(*loaded->recognition_source) : Json();
        base["cloudUpgrade"] = loaded->cloud_upgrade;
        base["textActions"] = loaded->text_actions;
        base["insertedAt"] = nullptr;
        base["delivery"] = nullptr;
        base["retryAction"] = "insert";
        base["error"] = "";
        base["errorShort"] = "";
    }
    const std::string flow_run_id = next_flow_run_id(dictation_id);
    std::optional<std::uint8_t> local_model;
    // Unlike at the start of a recording, a failed lookup ends the call here.
    if (services.selected_local_model) {
        ORVI_TRY(local_model, services.selected_local_model());
    }

    State& flow = host.flow_state();
    WorkingPhaseOutputs out;
    WorkingPhaseInputs inputs{local_model, run_request, flow_run_id, dictation_id, loaded, std::nullopt};
    Json snapshot;
    bool publish = false;
    {
        ORVI_TRY(auto guard, lock_flow(flow));
        FlowInner& inner = *guard;
        if (owner_run && *owner_run != inner.current.run) {
            auto index = find_parked_run(inner, *owner_run);
            if (!index) return {};
            // The new number is taken while the record is still in the parked list, so the numbers
            // in use there are taken into account.
            inputs.run_number = next_run_number(inner);
            ParkedRun record = take_parked_run(inner.parked, *index);
            // The working phase acts on the current slot, so the parked run is swapped in for it
            // and out again. All of this happens under one lock, and the windows keep showing the
            // current run.
            swap_current_and_parked_run(inner, record);
            enter_working_phase(inner, std::move(inputs), out);
            swap_current_and_parked_run(inner, record);
            insert_parked_run(inner.parked, *index, std::move(record));
        } else {
            enter_working_phase(inner, std::move(inputs), out);
            snapshot = stamp_current_run(flow, inner);
            publish = true;
        }
    }
    if (publish) ORVI_CHECK(publish_dictation_state(host, snapshot));
    // The task starts after the lock is released and takes over the request, the base state and
    // the lease.
    if (services.spawn_run_task) {
        services.spawn_run_task(RunTaskStart{dictation_id, flow_run_id, std::move(run_request), std::move(base), out.run,
                                             out.local_model, std::move(out.lease)});
    }
    return {};
}

Status publish_ready_or_error(FlowHost& host, std::string_view message, std::optional<std::uint64_t> only_run) {
    return end_run_with_error(host, message, only_run, nullptr);
}

// Serves both the run that starts right after the stop and the request kept in memory on a full
// disk, so a later retry has the same recipe, language and target.
RunRequest transcription_run_request(const StoppedRecording& recording) {
    return RunRequest{.dictation_id = recording.id,
                      .slot = recording.slot,
                      .recipe_id = recording.recipe_id,
                      .language = recording.language,
                      .audio_ms = recording.duration_ms_raw,
                      .target_app = recording.target_app,
                      .target_found = recording.target_found};
}

// --- Stop, failure and cancel ---------------------------------------------------------------

database::Dictation stopped_dictation_row(const StoppedRecording& recording, std::uint32_t sample_rate,
                                          std::string created_at) {
    database::Dictation row;
    row.id = recording.id;
    row.created_at = std::move(created_at);
    // Copied from the row and not from the parameter, which the line above has moved from.
    row.updated_at = row.created_at;
    row.slot = recording.slot.text();
    // Without a recipe the id is built from the slot, "offline-" plus its text, and the name is
    // the default title. With one, its id also serves as the name.
    row.recipe_id = recording.recipe_id ? *recording.recipe_id : "offline-" + std::string(recording.slot.text());
    row.recipe_name = recording.recipe_id ? *recording.recipe_id : default_transcript_title();
    row.language = recording.language ? *recording.language : std::string("auto");
    row.duration_ms_raw = recording.duration_ms_raw;
    row.target_app = recording.target_app;
    row.audio_sample_rate = sample_rate;
    return row;
}

// Ends a stopped recording: notes target and timings, stores the row, starts the run and reports
// the stop. Success does not mean that a run started or that the row was stored; on a full disk
// the recording is returned too, with the dictation kept in memory. `services.traces` and
// `services.wall` must be set.
Result<StoppedRecording> finish_recording_stop(FlowHost& host, RecordingFlowServices& services,
                                               StoppedRecording recording, const FinishedAudio& audio,
                                               const std::optional<CapturedTarget>& target, const StopTiming& timing) {
    recording.target_found = target.has_value();
    recording.target_app = target ? target->process_name : std::nullopt;
    recording.target_caret = target ? target->caret : std::nullopt;
    // Noted under the dictation's id before the run starts. A failure here ends the stop before
    // anything is stored.
    if (services.remember_target) ORVI_CHECK(services.remember_target(recording.id, target));

    StageTraceRegistry& traces = *services.traces;
    const std::uint64_t audio_bytes = audio.archive ? audio.archive->size() : 0;
    traces.open_timing_entry(TimingEntryOpening{recording.id, recording.slot, timing.origin, audio.ready_at,
                                                recording.duration_ms_raw, audio_bytes, recording.target_app});
    // Moments that were not measured leave no mark, instead of one with a made-up time.
    auto mark = [&](const char* name, const std::optional<MonoTime>& at) {
        if (at) traces.record_timing_mark(recording.id, name, *at);
    };
    mark("ownerReached", timing.owner_reached);
    mark("audioStopRequested", audio.stop_requested_at);
    mark("audioReady", audio.ready_at);
    mark("microphoneReleased", timing.microphone_released);
    mark("targetProbed", timing.target_probed);
    if (audio.ready_at) {
        // Audio ready 240 ms after the stop request gives 240. Without a request time the present
        // stands in; it is normally later than the ready time, so the difference is negative and
        // is logged as 0.
        const MonoTime requested = audio.stop_requested_at.value_or(host.flow_state().env().monotonic->now());
        const auto finalized =
            std::chrono::duration_cast<std::chrono::milliseconds>(*audio.ready_at - requested).count();
        diagnostics::CommandFields fields;
        fields.name = "audio_finalize";
        fields.duration_ms = finalized < 0 ? 0 : static_cast<std::uint64_t>(finalized);
        diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Debug, "dictation",
                               fmt::format("recording stopped, audio finalized in {} ms (raw audio: {} ms, bytes: {})",
                                           fields.duration_ms, recording.duration_ms_raw, audio_bytes),
                               fields);
    }

    if (!services.store_audio) return fail(kDatabaseUnavailableText);
    const database::Dictation row =
        stopped_dictation_row(recording, audio.sample_rate, time::rfc3339_utc(services.wall->now()));
    // With audio saving off, the row is still stored, but without the recording.
    const std::optional<std::string> kept_audio = recording.save_audio ? audio.archive : std::nullopt;
    auto stored = services.store_audio(row, kept_audio);
    // Only a full disk takes this path, and only if there is a memory to keep the dictation in.
    // Other store errors end the stop with a failure further down.
    if (!stored && services.unstored && is_disk_full_text(stored.error())) {
        // Nothing is lost: the dictation waits in memory for the retry (or a later store).
        services.unstored->keep({row, kept_audio, transcription_run_request(recording)});
        if (services.unstored_kept) services.unstored_kept(recording.id, kept_audio, recording.duration_ms_raw);
        ignore_result(traces.take_stage_trace(recording.id), "the trace of a run that ends here is not wanted");
        std::optional<std::uint64_t> owner;
        // The run is ended with an error only if it is still the current one and still recording
        // this dictation. If the lock cannot be taken, no run is touched.
        if (auto guard = lock_flow(host.flow_state())) {
            const Json& state = (*guard)->current.state;
            if (is_text(state, "dictationId", recording.id) && phase_is(state, RunPhase::Recording)) {
                owner = (*guard)->current.run;
            }
        }
        // The error state offers a new transcription and carries the length of the audio. Passing
        // the owner makes the call do nothing if another run became current since the check above.
        if (owner) {
            ignore_result(end_run_with_error(host, kDiskFullCode, owner,
                                             [&](Json& state) {
                                                 state["retryAction"] = "transcribe";
                                                 state["audioMs"] = recording.duration_ms_raw;
                                             }),
                          "a poisoned flow lock fails every later command; the next publish carries this state");
            ignore_result(arm_auto_close(host, kResultAutoCloseMs, *owner),
                          "without the timer the pill stays until the user closes it");
        }
        // The controller hears of the stop on this path too, since the recording itself has ended.
        ignore_result(host.emit_json_event_to(kControllerLabel, kRecordingStoppedEvent, recording.to_json()),
                      "a window that is gone misses the event");
        return recording;
    }
    if (!stored) {
        ignore_result(traces.take_stage_trace(recording.id), "the trace of a run that ends here is not wanted");
        return fail(std::move(stored).error());
    }
    // Marked only after the store has returned, so it covers the time spent writing.
    traces.record_timing_mark(recording.id, "pendingSaved", host.flow_state().env().monotonic->now());
    recording.audio_path = stored->audio_path;
    // There is room again: dictations an earlier full disk kept in memory go to the history.
    ignore_result(store_unstored_dictations(services, ""),
                  "dictations that still cannot be stored stay in memory for the next try");

    std::optional<std::uint64_t> owner;
    bool poisoned = false;
    {
        // The guard lives only in this block, because starting the run and publishing an error
        // both lock the flow again.
        auto guard = lock_flow(host.flow_state());
        if (!guard) {
            poisoned = true;
        } else {
            const Json& state = (*guard)->current.state;
            // The store took time, and the recording may have been cancelled or replaced
            // meanwhile. Then no owner is found: the dictation stays in the history, but no run
            // starts and no state is changed.
            if (is_text(state, "dictationId", recording.id) && phase_is(state, RunPhase::Recording)) {
                owner = (*guard)->current.run;
            }
        }
    }
    if (poisoned) {
        ignore_result(traces.take_stage_trace(recording.id), "the trace of a run that ends here is not wanted");
        ignore_result(publish_ready_or_error(host, kFlowPoisonedText),
                      "a poisoned flow lock fails every later command; the next publish carries this state");
    } else if (!owner) {
        ignore_result(traces.take_stage_trace(recording.id), "the trace of a run that ends here is not wanted");
    } else {
        const RunRequest request = transcription_run_request(recording);
        // A run that cannot start shows its error to the user, but the stop still succeeds,
        // because the dictation is already stored.
        if (Status started = start_transcription_run(host, services, request, owner); !started) {
            ignore_result(traces.take_stage_trace(recording.id), "the trace of a run that ends here is not wanted");
            ignore_result(publish_ready_or_error(host, started.error()),
                          "a poisoned flow lock fails every later command; the next publish carries this state");
        }
    }
    ignore_result(host.emit_json_event_to(kControllerLabel, kRecordingStoppedEvent, recording.to_json()),
                  "a window that is gone misses the event");
    return recording;
}

// Ends a recording that broke off by itself. If the id no longer names the current recording,
// phase and error stay as they are, but the state is still stamped and published with a new
// revision.
void fail_active_recording(FlowHost& host, std::string_view recording_id, std::string_view reason) {
    State& flow = host.flow_state();
    Json snapshot;
    std::optional<std::uint64_t> ended;
    {
        auto guard = lock_flow(flow);
        if (!guard) return;
        FlowInner& inner = **guard;
        Json& state = inner.current.state;
        if (is_text(state, "dictationId", recording_id) && phase_is(state, RunPhase::Recording)) {
            // A new number cuts the run off from work that still holds the old one: a check such
            // as `is_active_run` with the old number now gives false.
            advance_run_number(inner);
            ended = inner.current.run;
            const std::string text = "recording:" + std::string(reason);
            set_run_phase(state, RunPhase::Ready);
            state["error"] = text;
            state["errorShort"] = text;
        }
        snapshot = stamp_current_run(flow, inner);
    }
    ignore_result(publish_dictation_state(host, snapshot),
                  "a poisoned flow lock fails every later command; the next publish carries this state");
    // The timer is armed only for a run that was ended here, so a late failure does not close the
    // result of another run.
    if (ended)
        ignore_result(arm_auto_close(host, kResultAutoCloseMs, *ended),
                      "without the timer the pill stays until the user closes it");
}

// Holds the recording lock to the end, so other work that takes this lock waits until capture,
// state and pill have all been dealt with. The wait blocks the calling thread.
Status cancel_active_recording(FlowHost& host, runtime::AsyncMutex<Unit>& recording_lock,
                               const std::function<Status(const std::string&)>& cancel_capture,
                               const std::string& recording_id) {
    ORVI_TRY(auto held, recording_lock.lock_blocking());
    // Comes before any change of state: if the capture cannot be cancelled, the run goes on
    // showing as recording.
    ORVI_CHECK(cancel_capture(recording_id));
    State& flow = host.flow_state();
    Json snapshot;
    {
        ORVI_TRY(auto guard, lock_flow(flow));
        FlowInner& inner = *guard;
        Json& state = inner.current.state;
        // Unlike a failure, a cancel leaves the error texts alone and arms no timer, since the
        // pill is hidden below.
        if (is_text(state, "dictationId", recording_id) && phase_is(state, RunPhase::Recording)) {
            advance_run_number(inner);
            set_run_phase(state, RunPhase::Ready);
            state["paused"] = false;
            state["elapsedMs"] = 0;
        }
        snapshot = stamp_current_run(flow, inner);
    }
    ORVI_CHECK(publish_dictation_state(host, snapshot));
    OrderedJson payload = OrderedJson::object();
    payload["id"] = recording_id;
    ignore_result(host.emit_json_event_to(kControllerLabel, kRecordingCancelledEvent, payload),
                  "a window that is gone misses the event");
    // Has to follow the publish, which stores a pill state of its own; cleared earlier, that state
    // would be left behind.
    ignore_result(host.clear_latest_pill_state(), "a stale pill state is replaced by the next one");
    ignore_result(host.hide_pill_window(), "a pill left shown is hidden by the next state it receives");
    return {};
}

}  // namespace orvi::dictation_flow
