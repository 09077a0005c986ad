/*
 * Carries a dictation from the open microphone, or from an imported file, to a finished
 * recognition run. A start opens the capture and then the flow's route; a stop ends the capture,
 * keeps its audio in memory and hands the result to dictation_flow together with the callbacks the
 * constructor fills in, one of which spawns the run. An import joins the same path at the run.
 * recording_lock_ keeps a start and a stop from overlapping, and audio_mutex_ guards the audio
 * kept for a run or its retry.
 */
#include "recording_session/detail/session.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/error_codes.hpp"
#include "account/account.hpp"
#include "app/app.hpp"
#include "audio/audio.hpp"
#include "base/ignore_result.hpp"
#include "credentials/credential_store.hpp"
#include "database/database.hpp"
#include "delivery/delivery.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictation_edits/dictation_edits.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "insertion/insertion.hpp"
#include "platform/platform.hpp"
#include "recording_session/detail/requests.hpp"
#include "runtime/blocking_prefixed.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/timer.hpp"
#include "settings_state/settings_state.hpp"
#include "transport/transport.hpp"

namespace orvi::recording_session {

namespace {

using dictation_flow::FlowInner;
using dictation_flow::RunTaskStart;
using dictation_flow::StartedRecording;
using dictation_flow::StoppedRecording;

constexpr const char* kNoAppStateText = "AppState is unavailable.";
constexpr const char* kEmptyIdText = "Recording id must not be empty.";
constexpr const char* kRecordingBusyText = "Recording is busy";
constexpr const char* kTargetCaptureFailedPrefix = "Target capture failed: ";
constexpr const char* kFinalizationFailedPrefix = "Recording finalization failed: ";

// Builds the id from the process id and the wall clock in nanoseconds: process 412 at one second
// past the epoch gives "recording-412-1000000000". A clock set before the epoch counts as 0, which
// keeps a minus sign out of the id. Two ids of one process differ as long as the clock moved
// between them.
std::string recording_id(const platform::Platform& platform) {
    const auto since = platform.wall_clock.now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return "recording-" + std::to_string(platform.process.process_id()) + "-" + std::to_string(ns < 0 ? 0 : ns);
}

// A store whose answer is not needed here: only whether it worked.
template <typename T>
Status stored_or_failed(Result<T> stored) {
    if (!stored) return fail(std::move(stored).error());
    return {};
}

// The pending edit of a dictation whose delivered text a cloud result may replace is written
// before the result is shown.
runtime::Task<Status> flush_before_cloud_result(const app::Application& app, const SessionReach& reach, std::string id) {
    // Without a database there is no stored edit to write, so the flush counts as done and the
    // cloud result may go on. The same holds below for a dictation that is not in the history.
    auto database = app.try_state<database::DatabaseState>(Presence::Optional);
    if (!database) co_return Status{};
    auto loaded = database::load_dictation_detail(*database, id);
    if (!loaded) co_return fail(loaded.error());
    if (!*loaded) co_return Status{};
    const database::DictationDetail& detail = **loaded;
    // A flush needs a delivered dictation with both a preferred and a selected run. In any other
    // state this returns success and writes nothing.
    if (detail.recognition_state != database::RecognitionState::DeliveryAvailable || !detail.preferred_run_id ||
        !detail.selected_run_id) {
        co_return Status{};
    }
    const auto selected = std::find_if(detail.runs.begin(), detail.runs.end(),
                                       [&](const database::DictationRun& r) { return r.id == *detail.selected_run_id; });
    // The flush goes ahead only while the dictation's text still equals what the selected run
    // recognised. If the selected run is missing from the list or the two texts differ, the
    // function ends with success and touches nothing.
    if (selected == detail.runs.end() || selected->text_original != detail.dictation.text) co_return Status{};
    delivery::DeliveryContext ctx = reach.delivery_context();
    if (!ctx.edits || !ctx.runtime) co_return Status{};
    // The revision and the preferred run come from the detail loaded above, so the flush is told
    // which state of the dictation it was decided on.
    auto flush = delivery::flush_pending_edit(ctx, id, detail.work_revision, *detail.preferred_run_id);
    auto wrote = co_await std::move(flush);
    if (!wrote) co_return fail(wrote.error());
    // The answer tells whether an edit was written. Windows are told to reload just in that case;
    // a flush that found nothing to write sends no event.
    if (*wrote) ignore_result(delivery::emit_content_changed(ctx, id), "a window that is gone misses the event");
    co_return Status{};
}

}  // namespace

// --- the run's sink --------------------------------------------------------------------------

Status SessionRunSink::commit_transcription_run(database::DatabaseState& database, std::string_view dictation_id,
                                                const transport::TranscribeResponse& response,
                                                std::int64_t sent_duration_ms, std::string_view operation_id) {
    dictation_flow::RunCommit commit;
    commit.dictation_id = std::string(dictation_id);
    commit.response = response;
    commit.duration_ms_sent = sent_duration_ms;
    // An empty operation id means there is none, so the field stays unset and no empty string is
    // stored as an id.
    if (!operation_id.empty()) commit.operation_id = std::string(operation_id);
    return stored_or_failed(dictation_flow::commit_transcription_run(database, commit));
}

Status SessionRunSink::save_transcription_run(database::DatabaseState& database, std::string_view dictation_id,
                                              std::string_view code, std::string_view message) {
    // Called on a blocking worker: waits there for the edit write lock, so the failure never
    // lands between an edit's read and its write.
    std::optional<runtime::AsyncMutex<Unit>::Guard> held;
    // If no edit state is registered there are no edits to collide with, and the failed run is
    // saved without a lock. If the lock itself cannot be taken, the method returns that error and
    // saves nothing.
    if (auto edits = app_.try_state<dictation_edits::State>(Presence::Optional)) {
        ORVI_TRY(auto guard, edits->write_lock.lock_blocking());
        // The guard is moved into the outer optional so that it outlives this block. Left as a
        // local here, it would be released before save_failed_run writes.
        held.emplace(std::move(guard));
    }
    return stored_or_failed(database::save_failed_run(database, dictation_id, code, message));
}

void SessionRunSink::emit_transcribe_done(std::string_view dictation_id, const transport::TranscribeResponse& response,
                                          std::int64_t raw_duration_ms, std::int64_t sent_duration_ms) {
    dictation_flow::TranscribeDone done;
    done.dictation_id = std::string(dictation_id);
    done.response = response;
    done.duration_ms_raw = raw_duration_ms;
    done.duration_ms_sent = sent_duration_ms;
    dictation_flow::emit_transcribe_done(app_.shell(), done);
}

void SessionRunSink::emit_transcribe_failed(std::string_view dictation_id, const transport::TranscribeError& error) {
    // The delivery context is asked for at the time of the event and is not stored in the sink.
    delivery::emit_transcribe_failed(reach_->delivery_context(), dictation_id, error);
}

void SessionRunSink::emit_dictations_changed(std::string_view dictation_id) {
    app_.shell().emit(shell::EventTarget::all(), "dictations-changed",
                      OrderedJson{{"kind", "content"}, {"id", dictation_id}});
}

// --- recordings ------------------------------------------------------------------------------

// The interfaces of a run over the application: the history is looked up at each use (none
// before it is opened), failed runs and the pending-edit flush go through the delivery's edit
// write lock.
class RecordingSession::RunServices final : public dictation_flow::AccountAccess,
                                            public dictation_flow::RunHistory,
                                            public dictation_flow::RunEvents,
                                            public dictation_flow::RunSpeech {
public:
    // The session is held by plain reference, so this object is usable only while the session
    // lives. The run services share it by pointer, but that does not keep the session alive; the
    // shared pointer held by the task in spawn_run does.
    explicit RunServices(RecordingSession& session) : session_(session) {}

    std::uint64_t account_epoch() const override { return session_.transcription_.account_epoch(); }
    bool online() const override { return platform::network_available(); }
    credentials::SessionPresence session_presence() const override {
        auto credentials = session_.app_.try_state<credentials::CredentialStore>(Presence::Optional);
        // With no credential store the answer is Unknown, so a run can tell "cannot say" from a
        // definite answer of the store.
        return credentials ? credentials->session_presence() : credentials::SessionPresence::Unknown;
    }

    Result<std::optional<dictation_flow::LoadedDictation>> load_dictation(std::string_view dictation_id) override {
        return session_.services_.load_dictation(dictation_id);
    }
    Result<std::optional<std::vector<dictionary::DictTermEntry>>> dictionary_terms() override {
        auto database = this->database();
        // No database gives an absent list, which differs from a present but empty one: the first
        // means the terms could not be looked up, the second that the lookup found none.
        if (!database) return std::optional<std::vector<dictionary::DictTermEntry>>();
        ORVI_TRY(auto terms, database::list_dict_terms_locked(*database, true));
        return std::optional<std::vector<dictionary::DictTermEntry>>(std::move(terms));
    }
    // Rebuilds the prepared audio from the stored file, for a run whose audio is not in memory. A
    // missing database and a dictation without stored audio fail with different texts, and an
    // error of the reload itself is passed on.
    Result<transport::PreparedAudio> reload_audio(const std::string& dictation_id) override {
        auto database = this->database();
        if (!database) return fail(dictation_flow::kDatabaseUnavailableText);
        ORVI_TRY(auto stored, database::load_dictation_audio_info(*database, dictation_id));
        if (!stored) return fail(dictation_flow::kStoredAudioUnavailableText);
        audio::StoredAudioInput input;
        input.path = stored->path;
        input.bytes.assign(stored->bytes.begin(), stored->bytes.end());
        input.cut_ranges_json = stored->cut_ranges_json;
        input.recorded_sample_rate = stored->sample_rate;
        ORVI_TRY(auto reloaded, audio::reload_stored_audio(std::move(input)));
        transport::PreparedAudio out;
        out.archive = reloaded.archive.bytes;
        out.parts = reloaded.archive.parts;
        out.samples = reloaded.archive.samples;
        // The length comes from the stored row and is not measured on the reloaded samples. The
        // row also holds cut ranges, so the samples need not add up to the raw length of the
        // recording.
        out.raw_duration_ms = stored->duration_ms_raw;
        return out;
    }
    Status commit_run(const dictation_flow::RunCommit& commit) override {
        auto database = this->database();
        // No history to write to counts as success here, unlike in reload_audio: the recognised
        // text is still usable, so the run is not failed for it.
        if (!database) return {};
        return stored_or_failed(dictation_flow::commit_transcription_run(*database, commit));
    }
    // Saves through the delivery code and drops its answer, since the run needs just success or
    // failure. The id and the error are taken by value because a coroutine's reference parameters
    // could dangle once it is suspended.
    runtime::Task<Status> save_failed_run(std::string dictation_id, transport::TranscribeError error) override {
        auto save =
            delivery::save_failed_run(session_.reach_->delivery_context(), dictation_id, error.code, error.message);
        auto saved = co_await std::move(save);
        if (!saved) co_return fail(saved.error());
        co_return Status{};
    }
    runtime::Task<Status> flush_pending_edit(std::string dictation_id) override {
        auto flush = flush_before_cloud_result(session_.app_, *session_.reach_, std::move(dictation_id));
        co_return co_await std::move(flush);
    }

    void transcribe_failed(std::string_view dictation_id, const transport::TranscribeError& error) override {
        session_.sink_->emit_transcribe_failed(dictation_id, error);
    }
    void dictations_changed(std::string_view dictation_id) override {
        session_.sink_->emit_dictations_changed(dictation_id);
    }
    void transcribe_done(const dictation_flow::TranscribeDone& done) override {
        dictation_flow::emit_transcribe_done(session_.app_.shell(), done);
    }
    void timing_mark(std::string_view dictation_id, std::string_view mark) override {
        // The clock is read at the moment of the call, so a mark must be set when its event
        // happens and not collected for later.
        session_.services_.traces->record_timing_mark(dictation_id, mark, session_.app_.platform().monotonic_clock.now());
    }
    void drop_stage_trace(std::string_view dictation_id) override {
        ignore_result(session_.services_.traces->take_stage_trace(dictation_id),
                      "the trace of a run that ends here is not wanted");
    }

    std::optional<transport::PreparedAudio> take_audio(const std::string& dictation_id) override {
        return session_.take_audio(dictation_id);
    }
    runtime::Task<dictation_flow::CloudLegResult> cloud(dictation_flow::CloudTaskStart start) override {
        auto leg_task = session_.cloud_leg(std::move(start));
        co_return co_await std::move(leg_task);
    }
    runtime::Task<dictation_flow::CloudLegResult> transcribe(transport::TranscribeRecordingCall call) override {
        auto call_task = transport::transcribe_recording(session_.transcription_, std::move(call));
        co_return co_await std::move(call_task);
    }
    void abort_cloud(const std::string& run_id) override { session_.host_->cancel_transcription(run_id); }
    std::optional<runtime::OneshotReceiver<dictation_flow::LeaseDelivery>> start_local_preparation(
        std::uint8_t model) override {
        // The hook that loads a local model is optional. Without it the run gets no receiver at
        // all, which differs from a receiver whose preparation later fails.
        const auto& spawn = session_.services_.spawn_model_activation;
        if (!spawn) return std::nullopt;
        return spawn(model);
    }

private:
    std::shared_ptr<database::DatabaseState> database() const {
        return session_.app_.try_state<database::DatabaseState>(Presence::Optional);
    }

    RecordingSession& session_;
};

RecordingSession::RecordingSession(const app::Application& app, std::shared_ptr<dictation_flow::FlowHost> host,
                                   std::shared_ptr<app::AppState> app_state,
                                   std::shared_ptr<audio::RecordingManager> recordings, SessionReach reach)
    : app_(app),
      host_(std::move(host)),
      app_state_(std::move(app_state)),
      recordings_(std::move(recordings)),
      reach_(std::make_shared<const SessionReach>(std::move(reach))) {
    const platform::Platform& platform = app_.platform();
    // This store is looked up once and captured for the account epoch below. If none is registered
    // by the time the session is made, transcription_.account_epoch keeps answering 0. The lookups
    // made inside the other callbacks happen at each call instead.
    auto credentials = app_.try_state<credentials::CredentialStore>(Presence::Optional);
    services_.wall = &platform.wall_clock;
    began_ = platform.wall_clock.now();
    // An absent result covers two cases, no database and no dictation with this id, while a failed
    // read is an error. The detail is split here into the fields the flow works with, next to the
    // serialised record of the dictation itself.
    services_.load_dictation = [this](std::string_view id) -> Result<std::optional<dictation_flow::LoadedDictation>> {
        auto database = app_.try_state<database::DatabaseState>(Presence::Optional);
        if (!database) return std::optional<dictation_flow::LoadedDictation>();
        ORVI_TRY(auto detail, database::load_dictation_detail(*database, id));
        if (!detail) return std::optional<dictation_flow::LoadedDictation>();
        dictation_flow::LoadedDictation out;
        out.record = json::to_free(database::serialize_dictation(detail->dictation));
        out.text = detail->dictation.text;
        out.text_original = detail->dictation.text_original;
        out.title = detail->summary.title;
        out.title_kind = detail->summary.title_kind;
        out.recognition_source = detail->summary.recognition_source;
        out.source_file = detail->dictation.source_file;
        out.cloud_upgrade = detail->summary.cloud_upgrade;
        out.preferred_run_id = detail->preferred_run_id;
        return std::optional<dictation_flow::LoadedDictation>(std::move(out));
    };
    // This callback and several below capture the bare session pointer. They are kept in the
    // session's own members, so a copy that leaves the session must not be called after it is
    // gone.
    services_.spawn_run_task = [this](RunTaskStart start) { spawn_run(std::move(start)); };
    services_.keep_access_token_warm = [this](const std::string& id) {
        runtime::Runtime* rt = app_.runtime();
        auto account = app_state_->account;
        // Keeping the token warm is a speed-up, so without a runtime or an account it is simply
        // left out and the recording goes on.
        if (rt == nullptr || !account) return;
        dictation_flow::KeepWarmServices warm;
        warm.access_token = [account, rt]() -> runtime::Task<Result<account::RefreshOutcome>> {
            auto fetch = account::cached_access_token(account, *rt);
            co_return co_await std::move(fetch);
        };
        // These closures hold the host and not the session, so the spawned loop can finish by
        // itself even if the session is released first. The recording id ties it to one recording:
        // once that one is no longer recording, the check turns false.
        warm.still_recording = [host = host_, id] { return dictation_flow::is_still_recording(host->flow_state(), id); };
        // The same check is handed to the wait, which sleeps on the flow's changes as well as the
        // clock. A recording that ends during a long wait can therefore end it early.
        warm.wait = [host = host_, clock = &app_.platform().monotonic_clock,
                     still = warm.still_recording](std::chrono::milliseconds ms) {
            return dictation_flow::sleep_until_flow_change(host->flow_state(), *clock, ms, still);
        };
        rt->spawn(dictation_flow::keep_access_token_warm(std::move(warm)));
    };
    services_.prewarm_text_connection = [this](const Json& settings) {
        if (reach_->prewarm_text_connection) reach_->prewarm_text_connection(settings);
    };
    services_.store_audio = [this](const database::Dictation& row,
                                   const std::optional<std::string>& bytes) -> Result<database::Dictation> {
        auto database = app_.try_state<database::DatabaseState>(Presence::Optional);
        if (!database) return fail(dictation_flow::kDatabaseUnavailableText);
        return database::store_audio_file(*database, row, bytes);
    };
    // A dictation the full disk kept out of the history: its journal stays for the next start,
    // and it is stored by itself once there is room.
    services_.unstored_kept = [this](const std::string& id, const std::optional<std::string>& audio,
                                     std::int64_t duration_ms_raw) {
        // The journal is kept before the later attempt is scheduled, so that attempt finds this
        // recording among those waiting to be stored.
        keep_unstored_journal(id, audio, duration_ms_raw);
        store_unstored_later();
    };
    services_.unstored_stored = [this](const std::string& id, bool runs) {
        // A dictation whose run starts keeps its journal until the run has ended.
        if (runs) {
            unmark_unstored_journal(id);
        } else {
            forget_journal(id);
        }
        // Sent on both paths, since in either case the history now holds a dictation the windows
        // have not listed yet.
        sink_->emit_dictations_changed(id);
    };
    services_.remember_target = [this](const std::string& id,
                                       const std::optional<dictation_flow::CapturedTarget>& target) -> Status {
        ORVI_TRY(auto targets, app_state_->insertion.lock());
        // A stop without a target removes the entry instead of leaving it, so nothing recorded
        // earlier under this id can be used as the place for the text. A lock that cannot be taken
        // fails the call and changes nothing.
        if (target) {
            (*targets)[id] = target->record;
        } else {
            targets->erase(id);
        }
        return {};
    };

    // The sink is given references to the host, the traces and the clock, so it must not outlive
    // them. It is created before the transcription setup below, which stores a plain pointer to
    // it.
    sink_ = std::make_unique<SessionRunSink>(app_, reach_, *host_, *services_.traces, platform.monotonic_clock);
    // Has to come after the callbacks above: it copies services_.load_dictation into the result
    // queue, and a copy taken earlier would be an empty function.
    build_run_services();
    transcription_.runtime = app_.runtime();
    transcription_.load_settings = [host = host_] { return host->load_settings(); };
    transcription_.read_provider_key = [this](std::string provider) -> runtime::Task<Result<std::optional<std::string>>> {
        auto store = app_.try_state<credentials::CredentialStore>(Presence::Optional);
        // A missing store or runtime is reported as "no key", not as an error, so the caller sees
        // the same answer as for a provider without a stored key.
        if (!store || app_.runtime() == nullptr) co_return std::optional<std::string>();
        auto read = credentials::provider_credential(store, app_.shell().state(), *app_.runtime(), provider);
        co_return co_await std::move(read);
    };
    transcription_.account_epoch = [credentials] { return credentials ? credentials->account_epoch() : 0; };
    transcription_.service_base_url = account::service_base_url();
    transcription_.environment = &platform.env;
    // This and the next two pointers are not owning. They stay valid because the session shares
    // app_state_, owns the sink and uses the application's platform for as long as it lives.
    transcription_.cancel_signals = &app_state_->cancel_signals;
    transcription_.run = sink_.get();
    transcription_.clock = &platform.monotonic_clock;
}

// Opens the microphone, then prepares what the dictation will need, then shows and routes the
// recording. A step that fails after the capture began cancels the capture before returning, so no
// failed start leaves the microphone open. The call blocks on locks, so it belongs on a thread
// that may wait.
Result<StartedRecording> RecordingSession::start_session(const StartRecordingRequest& request, RunOrigin origin,
                                                         StartedBy by) {
    const platform::Platform& platform = app_.platform();
    // Read before the lock is taken, so the logged start time includes any wait for a stop that is
    // still finishing.
    const MonoTime began = platform.monotonic_clock.now();
    // Held until the method returns. A stop asked for in the meantime waits until the route is set
    // up, and a second start cannot slip in between the check for an active recording and the
    // capture.
    ORVI_TRY(auto held, recording_lock_.lock_blocking());
    bool save_audio = true;
    if (request.save_audio) {
        save_audio = *request.save_audio;
    } else {
        // The request's own choice comes first, then the one held in the application's state, then
        // true. With nothing in the request and false in the state the audio is not saved; with
        // nothing in either it is.
        ORVI_TRY(auto chosen, app_state_->save_audio.lock());
        if (*chosen) save_audio = **chosen;
    }

    StartedRecording started;
    // The id is made before the microphone opens because the journal and the capture are both
    // created under it.
    started.id = recording_id(platform);
    started.recipe_id = request.recipe_id;
    started.language = request.language;
    started.languages = request.languages;
    started.target_app = request.target_app;
    Result<audio::RecordingConfig> opened = open_microphone(request, started, save_audio);
    // Logged before the result is looked at, so a failed start leaves its time and error in the
    // log as well.
    log_recording_start(started, opened, platform.monotonic_clock.now() - began);
    if (!opened) {
        // The shortcut has no window of its own to answer in: a start of it that found no
        // microphone (or one that would not open) says so in the status window. A start refused
        // for a recording already running is not a failure the user needs to see there.
        if (by == StartedBy::Shortcut && opened.error() != kRecordingActiveText) {
            ignore_result(dictation_flow::show_recording_start_failure(*host_, origin, opened.error()),
                          "the controller window hears of the failure either way");
        }
        return fail(opened.error());
    }
    // Played after the capture has opened, so the user hears it only for a recording that really
    // runs. It uses the normalised configuration that open_microphone returned.
    play_cue(audio::SignalCue::Start, *opened);
    prewarm_connection();
    refresh_action_dictionary();

    // A recording started from the application window needs no pill, so one left over is hidden.
    // For the other origins the pill is the sign that the microphone is open, and a recording that
    // cannot show it is not allowed to go on.
    if (origin == Origin::App) {
        ignore_result(host_->hide_pill_window(), "a pill left shown is hidden by the next state it receives");
    } else if (Status shown = host_->schedule_recording_pill(); !shown) {
        // The capture is ended first, so the microphone is closed before anything is reported. The
        // error event follows under this recording's id, and the caller gets the original cause
        // without the added text.
        ignore_result(cancel_capture(started.id), "the capture ends with the recording's error either way");
        ignore_result(host_->hide_pill_window(), "a pill left shown is hidden by the next state it receives");
        ignore_result(dictation_flow::emit_recording_error(*host_, started.id,
                                                           "Recording status could not be shown: " + shown.error()),
                      "a window that is gone misses the event");
        return fail(shown.error());
    }
    // The route makes the flow treat this recording as its current run. If it is refused, the
    // capture would run with nobody to stop it, so it is cancelled here.
    if (Status routed = dictation_flow::begin_recording_route(*host_, services_, started, origin); !routed) {
        ignore_result(cancel_capture(started.id), "the capture ends with the recording's error either way");
        return fail(routed.error());
    }
    // Sent last, when capture and route both exist, so a window that reacts at once by stopping or
    // cancelling finds a recording to act on.
    ignore_result(dictation_flow::emit_recording_started(*host_, started), "a window that is gone misses the event");
    return started;
}

Result<audio::RecordingConfig> RecordingSession::open_microphone(const StartRecordingRequest& request,
                                                                 StartedRecording& started, bool save_audio) {
    // The answer stays true up to begin_capture because the caller holds recording_lock_. Called
    // without that lock, two starts could both see no recording here.
    ORVI_TRY(auto active, recordings_->active_recording_id());
    if (active) return fail(kRecordingActiveText);
    // The wall-clock text is meant for the record, while recording.started_at below uses the
    // steady clock, which does not jump when the system time is changed.
    started.started_at = time::rfc3339_utc(app_.platform().wall_clock.now());

    audio::ActiveRecording recording;
    recording.id = started.id;
    recording.config = request.recording ? *request.recording : recordings_->config();
    recording.started_at = std::chrono::steady_clock::now();
    // The request is stored with the capture because stop_session is given just an id: it reads
    // the recipe, the languages and the save choice back from here.
    recording.request.slot = started.slot;
    recording.request.recipe_id = started.recipe_id;
    recording.request.language = started.language;
    recording.request.languages = started.languages;
    recording.request.target_app = started.target_app;
    recording.request.save_audio = save_audio;
    audio::BeginCapture begin;
    // The journal is opened from recording.config before the next line moves the recording away;
    // in the other order it would read a moved-from value.
    begin.journal = open_journal(started, recording.config, save_audio);
    begin.recording = std::move(recording);
    begin.triggered_at_ms = request.triggered_at_ms;
    // A copy is normalised before begin is moved into the manager. It decides how other sound is
    // suppressed and is also what the method returns, so the start cue follows the same values.
    const audio::RecordingConfig normalized = audio::normalize_recording_config(begin.recording.config);
    if (suppress_audio) begin.suppression = suppress_audio(normalized.audioWhileRecording);
    ORVI_CHECK(recordings_->begin_capture(std::move(begin)));
    {
        // The rate is known once the stream is open, so it is read back from the manager. If the
        // lock or the stream information is not available, the field keeps its default and the
        // start still succeeds.
        auto inner = recordings_->inner().lock();
        if (inner && (*inner)->stream_info) started.audio_sample_rate = (*inner)->stream_info->config.sample_rate;
    }
    return normalized;
}

void RecordingSession::log_recording_start(const StartedRecording& started, const Result<audio::RecordingConfig>& opened,
                                           std::chrono::duration<double> elapsed) {
    if (opened) {
        audio::log_recording_event("started", started.id, elapsed,
                                   fmt::format("slot={} sample_rate={}", started.slot.text(), started.audio_sample_rate),
                                   std::nullopt);
    } else {
        // A failed start is logged with "-" in place of an id, since no recording exists under the
        // one that was made.
        audio::log_recording_event("start_failed", "-", elapsed, "", opened.error());
    }
    diagnostics::PlatformCallFields fields;
    fields.name = "microphone_open";
    // The cast to whole milliseconds cuts off the fraction: 0.0429 seconds is reported as 42.
    fields.duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    fields.status = opened ? diagnostics::OperationStatus::ok() : diagnostics::OperationStatus::failed(opened.error());
    diagnostics::log_event(diagnostics::LogCategory::PlatformCall,
                           opened ? diagnostics::LogLevel::Info : diagnostics::LogLevel::Error, "audio",
                           opened ? "microphone opened and recording started" : "microphone could not start",
                           std::move(fields));
}

// The text actions' cached term list, read again while the user speaks, so the actions on this
// dictation find it fresh.
void RecordingSession::refresh_action_dictionary() {
    runtime::Runtime* rt = app_.runtime();
    auto database = app_.try_state<database::DatabaseState>(Presence::Optional);
    if (rt == nullptr || !database) return;
    // The coroutine takes its values as parameters, not captures. Captures live in the lambda
    // object, which is gone after this method returns, while parameters are copied into the
    // coroutine's own frame. The same pattern is used for the other spawned lambdas.
    auto refresh = [](runtime::Runtime* rt, std::shared_ptr<database::DatabaseState> database) -> runtime::Task<void> {
        // The shared pointer in the job keeps the database alive until the read has finished, even
        // if the application drops it meanwhile.
        auto job = [database] { return database::dictionary_snapshot_for_actions(*database); };
        ignore_result(co_await rt->spawn_blocking(std::move(job)), "a failed read leaves the cache to the next reader");
    };
    rt->spawn(refresh(rt, std::move(database)));
}

// Opens the connection to the transcription service while the user is still speaking. The method
// just spawns the work and returns, and a failure reaches the flow through the callback.
void RecordingSession::prewarm_connection() {
    runtime::Runtime* rt = app_.runtime();
    if (rt == nullptr) return;
    // A settings read failure does not keep the prewarm back.
    auto settings = host_->load_settings();
    // Settings that cannot be read count as "no own key", so the decision below is made as for the
    // service's own route.
    const bool own_key = settings && transport::uses_byok_model_source(*settings);
    const std::string endpoint = transport::transcription_endpoint_url(transcription_.service_base_url);
    if (!transport::prewarm_needed(endpoint, own_key)) return;
    // A weak pointer, so a slow connection attempt does not keep the session alive. If the session
    // is gone when the attempt fails, the failure is dropped.
    std::weak_ptr<RecordingSession> weak = weak_from_this();
    auto on_failure = [weak, rt](const transport::TranscribeError& error) {
        // It publishes, which waits on the main thread: on the blocking pool.
        auto job = [weak, error] {
            if (auto self = weak.lock())
                ignore_result(dictation_flow::apply_prewarm_failure(*self->host_, self->services_, error),
                              "the failure shows when the dictation reaches the service");
        };
        // The callback is an ordinary function and cannot wait, so it spawns a small coroutine
        // that puts the job on the blocking pool. The callback itself returns at once to the
        // connection code.
        rt->spawn([](runtime::Runtime* rt, std::function<void()> job) -> runtime::Task<void> {
            ignore_result(co_await rt->spawn_blocking(std::move(job)), "the job reports its own outcome");
        }(rt, std::move(job)));
    };
    auto prewarm = [](std::string endpoint,
                      std::function<void(const transport::TranscribeError&)> on_failure) -> runtime::Task<void> {
        ignore_result(co_await transport::run_transcription_prewarm(std::move(endpoint), std::move(on_failure)),
                      "a failed prewarm reports through its callback");
    };
    rt->spawn(prewarm(endpoint, std::move(on_failure)));
}

// Stops the capture, keeps its audio, waits for the insertion target and lets dictation_flow store
// and route the result. The target probe and the stop run side by side, and both must succeed
// before the recording is finalised. A failure inside the locked part goes into outcome, so the
// cleanup and the flow's error state below cover its different causes in one place.
runtime::Task<Result<StoppedRecording>> RecordingSession::stop_session(std::string id, MonoTime origin) {
    runtime::Runtime* rt = app_.runtime();
    if (rt == nullptr) co_return fail(kNoRuntimeText);
    Result<StoppedRecording> outcome = fail(kNoAppStateText);
    {
        // Held across the awaits until the dictation has been finalised, so a new recording cannot
        // start in between. end_for_exit relies on this too: once it gets the lock, no stop is
        // half done.
        auto held = co_await recording_lock_.lock();
        if (!held) co_return fail(held.error());
        // Taken after the lock was reached, so the gap to origin shows how long the stop had to
        // wait for its turn.
        const MonoTime owner_reached = app_.platform().monotonic_clock.now();
        // The jobs below run on other threads and hold this pointer, so the session stays alive
        // until the last of them has ended.
        auto self = shared_from_this();
        // The window in front is taken now, while the audio's tail is still recorded: a window
        // the user switches to in that moment is not the target.
        struct ProbedTarget {
            std::optional<dictation_flow::CapturedTarget> target;
            MonoTime at;
        };
        // Carries the probe's result from its own task to this one. It is received further down,
        // after the capture has stopped, so a slow probe never delays closing the microphone.
        auto [target_sender, target_receiver] = runtime::make_oneshot<Result<ProbedTarget>>();
        rt->spawn([](runtime::Runtime* rt, std::shared_ptr<RecordingSession> self,
                     runtime::OneshotSender<Result<ProbedTarget>> sender) -> runtime::Task<void> {
            auto job = [self] {
                auto target = self->capture_stop_target();
                // The target was captured in the line before, so the time read here marks the end
                // of the probe and not its start.
                return ProbedTarget{std::move(target), self->app_.platform().monotonic_clock.now()};
            };
            auto probed = co_await runtime::spawn_blocking_prefixed(*rt, kTargetCaptureFailedPrefix, std::move(job));
            ignore_result(sender.send(std::move(probed)), "a stop that failed no longer waits for its target");
        }(rt, self, std::move(target_sender)));
        // The capture stops first, whatever else fails, so the microphone never keeps recording.
        auto stop_job = [self, id] { return self->recordings_->stop_recording(id); };
        // Stopping waits for the capture to finish, so it runs on the blocking pool and this
        // coroutine is suspended meanwhile instead of holding up its thread.
        auto prepared = co_await rt->spawn_blocking(std::move(stop_job));
        if (!prepared) {
            outcome = fail(prepared.error());
        } else {
            audio::PreparedRecording done = std::move(prepared).value();
            done.suppression.reset();
            done.worker.reset();
            // After the suppression: a muted output would swallow the cue.
            play_cue(audio::SignalCue::Stop, done.recording.config);
            const MonoTime microphone_released = app_.platform().monotonic_clock.now();
            const audio::RecordingRequest& asked = done.recording.request;
            StoppedRecording stopped;
            stopped.id = id;
            stopped.recipe_id = asked.recipe_id;
            stopped.language = asked.language;
            stopped.languages = asked.languages;
            stopped.duration_ms_raw = static_cast<std::int64_t>(done.duration_ms);
            stopped.audio_sample_rate = done.sample_rate;
            stopped.save_audio = asked.save_audio;
            // A negative latency is left out because the target type is unsigned: -3 would turn
            // into 18446744073709551613.
            if (done.first_sample_latency_ms && *done.first_sample_latency_ms >= 0) {
                stopped.first_sample_latency_ms = static_cast<std::uint64_t>(*done.first_sample_latency_ms);
            }
            dictation_flow::FinishedAudio audio;
            audio.stop_requested_at = done.stop_requested_at;
            audio.ready_at = done.finished_at;
            // The archive bytes are copied into a string for storing. A null pointer means there
            // is no archive, which is kept apart from an archive of zero bytes.
            if (done.archive.bytes) audio.archive = std::string(done.archive.bytes->begin(), done.archive.bytes->end());
            // This is the rate given with the finished audio. stopped.audio_sample_rate keeps the
            // rate the capture reported, and the two may differ.
            audio.sample_rate = 16000;
            {
                // The audio has to be in the map before finish_recording_stop is called: that call
                // receives the callback that spawns the run, and the run asks take_audio for this
                // id. The bytes are shared here, not copied again.
                transport::PreparedAudio kept;
                kept.archive = done.archive.bytes;
                kept.parts = done.archive.parts;
                kept.samples = done.archive.samples;
                kept.raw_duration_ms = stopped.duration_ms_raw;
                keep_stopped_audio(id, std::move(kept));
            }
            dictation_flow::StopTiming timing;
            timing.origin = origin;
            timing.owner_reached = owner_reached;
            timing.microphone_released = microphone_released;
            // Starts as a failure and is overwritten by each of the three branches below.
            Result<std::optional<dictation_flow::CapturedTarget>> target = fail(kTargetCaptureFailedPrefix);
            // Two results are nested here. The outer one fails if the probe's task ended without
            // sending, the inner one if the capture job failed. When both are good, the target may
            // still be empty, which means that no insertion target was found and is not an error.
            if (auto probed = co_await target_receiver.recv(); !probed) {
                target = fail(kTargetCaptureFailedPrefix + probed.error());
            } else if (!*probed) {
                target = fail(probed->error());
            } else {
                timing.target_probed = (*probed)->at;
                target = std::move((*probed)->target);
            }
            if (!target) {
                outcome = fail(target.error());
            } else {
                // Everything is captured by value because the job runs on another thread. The
                // outcome it returns becomes the outcome of the whole stop.
                auto finish_job = [self, stopped, audio, target = std::move(target).value(), timing] {
                    return dictation_flow::finish_recording_stop(*self->host_, self->services_, stopped, audio, target,
                                                                 timing);
                };
                outcome =
                    co_await runtime::spawn_blocking_prefixed(*rt, kFinalizationFailedPrefix, std::move(finish_job));
            }
            if (!outcome) {
                // The audio was kept above in the expectation of a run. A stop that failed has
                // none, so the entry leaves the map and the order list together; the two must hold
                // the same ids.
                std::lock_guard lock(audio_mutex_);
                stopped_audio_.erase(id);
                std::erase(stopped_order_, id);
            }
        }
    }
    // Runs after the block above has ended, so the recording lock is already free when the flow is
    // told of the failure.
    if (!outcome) dictation_flow::fail_active_recording(*host_, id, outcome.error());
    co_return outcome;
}

// Describes the window and field in front as the place for the text. It runs on the blocking pool
// while the capture is ending. An empty answer means no insertion service or no usable target, and
// the stop goes on without one.
std::optional<dictation_flow::CapturedTarget> RecordingSession::capture_stop_target() {
    auto service = app_.try_state<insertion::InsertionService>(Presence::Optional);
    if (!service) return std::nullopt;
    // A settings read failure counts as the default, adaptation on.
    auto settings = host_->load_settings();
    const auto identity = service->capture_insert_target(!settings || insertion::adapt_to_context_setting(*settings));
    if (!identity) return std::nullopt;
    dictation_flow::CapturedTarget target;
    target.process_name = identity->process_name;
    target.caret = identity->has_caret;
    target.record = {{"window", identity->window}, {"hasCaret", identity->has_caret}};
    // Facts that could not be found out are written as null instead of being left out, so the
    // record has the same keys for every target.
    target.record["processName"] = identity->process_name ? Json(*identity->process_name) : Json();
    target.record["processId"] = identity->process_id ? Json(*identity->process_id) : Json();
    target.record["fieldCapture"] = identity->field_capture ? Json(*identity->field_capture) : Json();
    return target;
}

// The lock is passed on and not taken here; the flow's function gets it together with
// cancel_capture as the step that ends the microphone. start_session calls cancel_capture directly
// because it already holds that lock.
Status RecordingSession::cancel_session(const std::string& recording_id) {
    return dictation_flow::cancel_active_recording(
        *host_, recording_lock_, [this](const std::string& id) { return cancel_capture(id); }, recording_id);
}

Status RecordingSession::cancel_capture(const std::string& recording_id) {
    // If the manager has no such recording to cancel, the error is returned here, so neither the
    // cue nor the refill of the reserve happens for it.
    ORVI_TRY(audio::RecordingConfig config, recordings_->cancel_recording(recording_id));
    play_cue(audio::SignalCue::Cancel, config);
    // The cancelled recording's journal took the reserve with it.
    refill_journal_reserve();
    return {};
}

void RecordingSession::play_cue(audio::SignalCue cue, const audio::RecordingConfig& config) {
    auto output = app_.try_state<audio::SignalOutput>(Presence::Optional);
    // When no output is registered, a default one is passed, so the cue needs no special case.
    audio::play_signal_sound(cue, config, output ? *output : audio::SignalOutput{});
}

// Never waits: if another thread has the manager, the answer is "unknown" at once. The caller must
// not read that as "none", since a recording may well be running.
hotkey::ActiveRecording RecordingSession::try_active_recording_id() {
    auto inner = recordings_->inner().try_lock();
    if (!inner) return hotkey::ActiveRecording::unknown();
    if (!(*inner)->active) return hotkey::ActiveRecording::none();
    return hotkey::ActiveRecording::active((*inner)->active->id);
}

// An absent id can mean that nothing records or that the state could not be read; this snapshot
// does not tell the two apart.
std::optional<std::string> RecordingSession::recording_state_snapshot() {
    auto active = recordings_->active_recording_id();
    if (!active) return std::nullopt;
    return *active;
}

// Only the time of the key press is taken from the shortcut. The recording configuration therefore
// comes from the manager, and the choice to save audio from the application's state.
Result<std::string> RecordingSession::start_recording_session(const hotkey::ShortcutStartRequest& request) {
    StartRecordingRequest start;
    start.triggered_at_ms = request.triggered_at_ms;
    // The practice card asks the user to press the shortcut: while it is on the screen, the
    // recording is its run.
    RunOrigin origin = request.origin;
    // Only a plain shortcut origin is looked at again; an origin already decided by the caller is
    // kept.
    if (origin == Origin::Shortcut) origin = app::shortcut_run_origin(*app_state_, app_.shell());
    // The start stays marked as the shortcut's even if the origin has become practice, so a
    // microphone failure is still shown in the status window.
    ORVI_TRY(StartedRecording started, start_session(start, origin, StartedBy::Shortcut));
    return started.id;
}

// Returns at once; the stop runs in a spawned task that holds the session. stop_time is when the
// user asked, so the stop's timings count from there and not from when the task got its turn.
void RecordingSession::stop_recording_session(const std::string& recording_id, MonoTime stop_time) {
    runtime::Runtime* rt = app_.runtime();
    if (rt == nullptr) return;
    auto task = [](std::shared_ptr<RecordingSession> self, std::string id, MonoTime at) -> runtime::Task<void> {
        auto stop_task = self->stop_session(std::move(id), at);
        ignore_result(co_await std::move(stop_task), "a failed stop ends the run with its error in stop_session");
    };
    rt->spawn(task(shared_from_this(), recording_id, stop_time));
}

void RecordingSession::cancel_active_recording(const std::string& recording_id) {
    ignore_result(cancel_session(recording_id), "a recording that already ended has nothing to cancel");
}

std::uint64_t RecordingSession::escape_marker() { return host_->flow_state().active_run_marker.load(); }

void RecordingSession::cancel_run_on_escape(std::uint64_t run) { dictation_flow::escape_cancel(*host_, run); }

void RecordingSession::emit_recording_error(const std::string& message) {
    // The empty id says that the message belongs to no particular recording.
    ignore_result(dictation_flow::emit_recording_error(*host_, "", message), "a window that is gone misses the event");
}

void RecordingSession::end_for_exit() {
    // Set before waiting for the lock, so it already holds while a stop is still finishing.
    exiting_ = true;
    // A stop holds the lock until its dictation is stored; a poisoned lock holds nothing.
    auto held = recording_lock_.lock_blocking();
    ignore_result(held, "with or without the lock, the recording's journal is kept below");
    // Looked up once the wait for the lock is over. A recording found now was not taken by a stop,
    // for example one still running when the application is closed.
    auto active = recordings_->active_recording_id();
    if (!active || !*active) return;
    // Ended in a way that keeps the journal, not cancelled: the user did not throw this recording
    // away.
    ignore_result(recordings_->end_keeping_journal(**active), "a recording that already ended has nothing to keep");
}

void RecordingSession::on_capture_failed(const std::string& recording_id, const std::string& message) {
    // The flow's run is failed first and the event is sent after it, so a window that asks for the
    // state on hearing of the error finds the run already ended.
    dictation_flow::fail_active_recording(*host_, recording_id, message);
    ignore_result(dictation_flow::emit_recording_error(*host_, recording_id, message),
                  "a window that is gone misses the event");
}

void RecordingSession::on_route_lost(const std::string& recording_id) {
    runtime::Runtime* rt = app_.runtime();
    if (rt == nullptr) return;
    // The capture worker calls this: the manager is asked on the blocking pool, never from it.
    auto task = [](std::shared_ptr<RecordingSession> self, runtime::Runtime* rt, std::string id) -> runtime::Task<void> {
        auto lookup = [self] { return self->recordings_->active_recording_id(); };
        auto active = co_await rt->spawn_blocking(std::move(lookup));
        // Another recording may have started meanwhile: it is not this one's to stop.
        if (!active || !*active || **active != id) co_return;
        // The time is read after the lookup, so this stop's timings count from here and not from
        // the moment the route was lost.
        self->stop_recording_session(id, self->app_.platform().monotonic_clock.now());
    };
    rt->spawn(task(shared_from_this(), rt, recording_id));
}

// --- the run task ----------------------------------------------------------------------------

void RecordingSession::keep_stopped_audio(const std::string& recording_id, transport::PreparedAudio audio) {
    std::lock_guard lock(audio_mutex_);
    // Storing again under the same id replaces the earlier audio.
    stopped_audio_[recording_id] = std::move(audio);
    // The id is moved to the newest end, so a renewed entry is not the next to be dropped. With a
    // limit of 2 and the order a, b, keeping a gives b, a; keeping c then drops b. Without the
    // erase, a would stand in the list twice and its audio could be dropped too early.
    std::erase(stopped_order_, recording_id);
    stopped_order_.push_back(recording_id);
    while (stopped_order_.size() > kStoppedAudioKept) {
        stopped_audio_.erase(stopped_order_.front());
        stopped_order_.pop_front();
    }
}

// A copy that shares the samples: the entry stays for a retry of the same dictation.
std::optional<transport::PreparedAudio> RecordingSession::take_audio(const std::string& recording_id) {
    {
        // The block ends this lock before the manager's lock is taken below, so the two are never
        // held together here.
        std::lock_guard lock(audio_mutex_);
        auto it = stopped_audio_.find(recording_id);
        if (it != stopped_audio_.end()) return it->second;
    }
    // An imported file's prepared audio waits among the manager's finished results.
    auto inner = recordings_->inner().lock();
    if (!inner) return std::nullopt;
    auto found = (*inner)->finished_results.find(recording_id);
    if (found == (*inner)->finished_results.end()) return std::nullopt;
    // Built from the manager's result, which stays where it is, so a retry of an imported file
    // finds it again too.
    transport::PreparedAudio out;
    out.archive = found->second.archive.bytes;
    out.parts = found->second.archive.parts;
    out.samples = found->second.archive.samples;
    out.raw_duration_ms = static_cast<std::int64_t>(found->second.duration_ms);
    return out;
}

// Collects what the import needs into one bundle, runs it through the hook in reach_, and opens
// the timing entry for the run that follows. An import error is returned as it came. No run is
// started here; that is left to start_imported_run.
runtime::Task<Result<StoppedRecording, audio::ImportError>> RecordingSession::import_recording(
    std::string window, ImportAudioFileRequest request) {
    runtime::Runtime* rt = app_.runtime();
    if (rt == nullptr) co_return fail(audio::internal_import_error(kNoRuntimeText));
    const platform::Platform& platform = app_.platform();
    AudioImportServices s;
    s.app_state = app_state_;
    s.load_settings = [host = host_] { return host->load_settings(); };
    s.account_epoch = transcription_.account_epoch;
    s.database = app_.try_state<database::DatabaseState>(Presence::Optional);
    s.recordings = recordings_;
    s.host = host_.get();
    s.runtime = rt;
    s.process_id = platform.process.process_id();
    s.monotonic = &platform.monotonic_clock;
    s.wall = &platform.wall_clock;
    // Taken before the import starts, so the timing entry below spans the whole preparation of the
    // file.
    const MonoTime began = platform.monotonic_clock.now();
    if (!reach_->run_import) co_return fail(audio::internal_import_error(kRecordingsMissingText));
    auto import_task = reach_->run_import(std::move(s), std::move(window), std::move(request));
    auto imported = co_await std::move(import_task);
    if (!imported) co_return imported;
    const StoppedRecording& stopped = *imported;
    // Computed in a lambda so that the manager's lock is released before the trace is opened. A
    // result that cannot be found or has no archive counts as 0 bytes, which affects just the
    // timing entry and not the import.
    const std::uint64_t bytes = [&] {
        auto inner = recordings_->inner().lock();
        if (!inner) return std::uint64_t{0};
        auto found = (*inner)->finished_results.find(stopped.id);
        if (found == (*inner)->finished_results.end() || !found->second.archive.bytes) return std::uint64_t{0};
        return static_cast<std::uint64_t>(found->second.archive.bytes->size());
    }();
    services_.traces->open_timing_entry(dictation_flow::TimingEntryOpening{
        stopped.id, stopped.slot, began, platform.monotonic_clock.now(), stopped.duration_ms_raw, bytes, std::nullopt});
    co_return imported;
}

runtime::Task<Status> RecordingSession::start_imported_run(StoppedRecording stopped, std::optional<std::uint64_t> run) {
    runtime::Runtime* rt = app_.runtime();
    if (rt == nullptr) co_return fail(kNoRuntimeText);
    // The imported recording goes on as a stopped one.
    const dictation_flow::RunRequest request = dictation_flow::transcription_run_request(stopped);
    // The job uses the session's host and services on another thread, so it holds the session
    // until it is done.
    auto self = shared_from_this();
    auto start_job = [self, request, run] {
        return dictation_flow::start_transcription_run(*self->host_, self->services_, request, run);
    };
    auto started = co_await rt->spawn_blocking(std::move(start_job));
    if (!started) {
        // import_recording opened this entry. With no run to close it, it would stay behind, so it
        // is taken out here.
        ignore_result(services_.traces->take_stage_trace(stopped.id), "the trace of a run that ends here is not wanted");
        co_return fail(started.error());
    }
    co_return Status{};
}

// Imports a file from the application window and starts its run. The checks come first, so a
// refused import leaves the flow untouched. After them a run is opened, and each later failure has
// to end that run again.
runtime::Task<Result<StoppedRecording, audio::ImportError>> RecordingSession::import_session(
    std::string window, ImportAudioFileRequest request) {
    {
        // A file does not start while another dictation records or is being recognised.
        auto guard = dictation_flow::lock_flow(host_->flow_state());
        if (!guard) co_return fail(audio::internal_import_error(guard.error()));
        if (dictation_flow::is_active_phase(**guard).active)
            co_return fail(audio::internal_import_error(kRecordingBusyText));
    }
    // The gate is optional; without one, any window name passes this step and the check that the
    // window exists still follows.
    if (Status gate = reach_->check_app_window ? reach_->check_app_window(window) : Status{}; !gate) {
        co_return fail(audio::internal_import_error(gate.error()));
    }
    // As for the application window's intent: a window that closed before its file's run opens
    // gets no run, and its preview stays for a window that asks again.
    if (!app_.shell().window(window)) co_return fail(audio::internal_import_error(delivery::kWindowUnavailableText));
    // The file gets a run of its own, started from the application window: its text is offered
    // there, never typed into whatever window happens to be in front.
    const delivery::DeliveryContext flow_ctx = reach_->delivery_context();
    // Filled by begin_import_run and handed back to end_unstarted_import_run if the import comes
    // to nothing, so that the flow can return to what the new run replaced.
    Json replaced;
    auto opened = delivery::begin_import_run(flow_ctx, request.path, &replaced);
    if (!opened) co_return fail(audio::internal_import_error(opened.error()));
    const std::uint64_t import_run = *opened;
    // The window and the request are moved away here, which is why the path had to be used for
    // opening the run before this line.
    auto import_task = import_recording(std::move(window), std::move(request));
    auto imported = co_await std::move(import_task);
    if (!imported) {
        ignore_result(delivery::end_unstarted_import_run(flow_ctx, import_run, replaced),
                      "a poisoned flow lock fails every later command; the next publish carries this state");
        co_return imported;
    }
    // The recording is copied into the task and not moved, because it is also this method's
    // answer.
    auto start_task = start_imported_run(*imported, import_run);
    // The file was imported but no run took it up. The opened run is ended in the same way as
    // after a failed import, so the flow does not stay on a run that nobody works on.
    if (Status started = co_await std::move(start_task); !started) {
        ignore_result(delivery::end_unstarted_import_run(flow_ctx, import_run, replaced),
                      "a poisoned flow lock fails every later command; the next publish carries this state");
        co_return fail(audio::internal_import_error(started.error()));
    }
    co_return imported;
}

Status RecordingSession::start_recording(const Json& value) {
    ORVI_TRY(auto request, read_start_request(value));
    // The origin is not one of the fields read_start_request knows, so it is looked up in the raw
    // value. Only practice is honoured; a missing origin, one that is not a string or any other
    // name counts as the application window.
    const Json* origin = json::pointer(value, "/origin");
    const bool practice = origin != nullptr && origin->is_string() &&
                          RunOrigin::parse(origin->get_ref<const std::string&>()) == Origin::Practice;
    ORVI_TRY(auto started, start_session(request, practice ? Origin::Practice : Origin::App));
    (void)started;
    return {};
}

runtime::Task<Status> RecordingSession::stop_recording(std::string id) {
    auto stop = stop_session(std::move(id), app_.platform().monotonic_clock.now());
    auto stopped = co_await std::move(stop);
    if (!stopped) co_return fail(stopped.error());
    co_return Status{};
}

Status RecordingSession::set_recording_paused(const std::string& id, bool paused) {
    return recordings_->set_paused(id, paused);
}

// Checks the complete request although just the path is returned, so a malformed command fails
// here, before import_file reads the same value again.
Result<std::string> RecordingSession::read_import_request(const Json& value) {
    ORVI_TRY(auto request, read_import_audio_file_request(value));
    return std::move(request.path);
}

// Imports a file for a run the caller has already opened. Unlike import_session it neither opens
// nor ends a run: a failure is returned with the step it happened in, and what becomes of the run
// is up to the caller.
runtime::Task<Result<Unit, delivery::ImportFailure>> RecordingSession::import_file(Json value, std::string window,
                                                                                   std::uint64_t run) {
    using Step = delivery::ImportFailure::Step;
    auto request = read_import_audio_file_request(value);
    if (!request) co_return fail(delivery::ImportFailure{Step::Import, std::move(request).error()});
    auto import = import_recording(std::move(window), std::move(request).value());
    auto imported = co_await std::move(import);
    if (!imported) {
        // An internal error has no code that says more than "internal", so its message is passed
        // on. For other errors the code is the more useful text.
        const audio::ImportError& error = imported.error();
        co_return fail(delivery::ImportFailure{
            Step::Import, is_code(error.code, TranscribeErrorCode::Internal) ? error.message : error.code});
    }
    auto start = start_imported_run(std::move(imported).value(), run);
    if (Status started = co_await std::move(start); !started) {
        co_return fail(delivery::ImportFailure{Step::Start, started.error()});
    }
    co_return Unit{};
}

Status RecordingSession::start_transcription_run(const dictation_flow::RunRequest& request,
                                                 std::optional<std::uint64_t> run) {
    return dictation_flow::start_transcription_run(*host_, services_, request, run);
}

// This is what services_.spawn_run_task calls. It returns before the run has begun; the task holds
// the session until the run has ended, which also covers the services that refer to the session by
// plain pointer or reference.
void RecordingSession::spawn_run(RunTaskStart start) {
    runtime::Runtime* rt = app_.runtime();
    if (rt == nullptr) return;
    auto task = [](std::shared_ptr<RecordingSession> self, RunTaskStart start) -> runtime::Task<void> {
        auto run = self->run_task(std::move(start));
        co_await std::move(run);
    };
    rt->spawn(task(shared_from_this(), std::move(start)));
}

// Fills run_template_ once with what stays the same for the session's life. driver_services copies
// it for each run and adds what may be set later.
void RecordingSession::build_run_services() {
    const platform::Platform& platform = app_.platform();
    // One object serves as account, history, events and speech. It refers back to the session
    // without owning it, so storing it in the session's members makes no ownership cycle.
    run_services_ = std::make_shared<RunServices>(*this);
    services_.account = run_services_;
    dictation_flow::RunDriverServices& s = run_template_;
    s.host = host_.get();
    s.runtime = app_.runtime();
    s.clock = &platform.monotonic_clock;
    s.wall_clock = &platform.wall_clock;
    s.random = &platform.random;
    s.account = run_services_;
    s.history = run_services_;
    s.events = run_services_;
    s.speech = run_services_;
    // The queue's callbacks share this pointer and do not capture the session. The application is
    // captured as a plain address, so it has to outlive the callbacks.
    std::shared_ptr<const SessionReach> reach = reach_;
    const app::Application* app = &app_;
    dictation_flow::ResultQueueServices& queue = s.queue;
    queue.host = host_.get();
    queue.clock = &platform.monotonic_clock;
    queue.wall = &platform.wall_clock;
    queue.account = run_services_;
    queue.load_dictation = services_.load_dictation;
    queue.timing_mark = [events = run_services_](std::string_view id, std::string_view mark) {
        events->timing_mark(id, mark);
    };
    queue.run_at = [host = host_](MonoTime deadline, std::function<void()> work) {
        host->run_at(deadline, std::move(work));
    };
    // The delivery context is built for each delivery, so it reflects what is available at that
    // time and not when the template was filled.
    queue.deliver_run = [reach](std::uint64_t run, std::uint64_t epoch, bool copy_only) -> runtime::Task<Result<bool>> {
        auto deliver_task = delivery::deliver_dictation(reach->delivery_context(),
                                                        delivery::DeliverOptions{run, epoch, false, copy_only});
        co_return co_await std::move(deliver_task);
    };
    queue.consider_offer = [reach](std::string_view id, std::uint64_t run, const std::string& text) {
        return delivery::consider_delivery_offer(reach->delivery_context(), std::string(id), run, text);
    };
    queue.register_action_job = [](dictation_flow::FlowInner& inner, const std::string& id, const std::string& action,
                                   std::uint64_t run, std::uint64_t epoch) {
        return delivery::start_action_job(inner, id, action, run, epoch);
    };
    queue.replace_with_cloud_text =
        [app, reach](dictation_flow::CloudReplacement job) -> runtime::Task<Result<dictation_flow::DeliveryOutcome>> {
        // The runtime is looked up when the replacement happens. Without one the blocking inserter
        // cannot be called, and the job fails with the insertion error code instead of a free
        // text.
        runtime::Runtime* rt = app->runtime();
        if (rt == nullptr) co_return fail(std::string(code_text(InsertErrorCode::InsertUnavailable)));
        // Named before the co_await: g++ 12 destroys a capturing temporary there twice.
        auto replace = [reach, job = std::move(job)] { return reach->inserter().replace_with_cloud_text(job); };
        auto replaced = co_await rt->spawn_blocking(std::move(replace));
        if (!replaced) co_return fail(replaced.error());
        co_return std::move(replaced).value();
    };
}

std::shared_ptr<dictation_flow::RunDriverServices> RecordingSession::driver_services() {
    // Looked up again for each run, because the database may have been opened after the session
    // was made.
    transcription_.database = app_.try_state<database::DatabaseState>(Presence::Optional);
    // A copy, so a run keeps its own set of services and the template is not changed by the lines
    // below.
    auto s = std::make_shared<dictation_flow::RunDriverServices>(run_template_);
    // Set after the session is made: the account (the recording's), the local worker and the
    // text actions' runner.
    s->account = services_.account;
    s->queue.account = services_.account;
    s->local_worker = local_worker;
    // Without a runner the queue's text-action hook stays as it is in the template.
    if (reach_->text_action_runner) s->queue.request_text_action = reach_->text_action_runner();
    return s;
}

// Prepares the cloud part of a run: which route it takes, how it gets a token and how it sends the
// audio. The retry rules are in start_cloud_leg; this method just supplies the means.
runtime::Task<dictation_flow::CloudLegResult> RecordingSession::cloud_leg(dictation_flow::CloudTaskStart start) {
    dictation_flow::CloudStartRequest leg;
    leg.own_key_route = start.own_key;
    leg.cloud_block_active = start.cloud_blocked;
    leg.cloud_block_code = std::move(start.cloud_block_code);
    // The epoch and the recording id are read out of the call before it is moved two lines below.
    leg.account_epoch = start.call.account_epoch;
    leg.recording_id = start.call.request.recording_id;
    leg.call = std::move(start.call);
    dictation_flow::CloudLegServices services;
    auto account = app_state_->account;
    runtime::Runtime* rt = app_.runtime();
    services.access_token = [account, rt]() -> runtime::Task<Result<account::RefreshOutcome>> {
        if (!account || rt == nullptr) co_return fail("the account is not set up");
        auto fetch = account::cached_access_token(account, *rt);
        co_return co_await std::move(fetch);
    };
    // The first callback may answer with a cached token, this one asks for a new one. The leg gets
    // both, so it can go on with a fresh token when the cached one no longer serves.
    services.force_access_token = [account, rt]() -> runtime::Task<Result<account::RefreshOutcome>> {
        if (!account || rt == nullptr) co_return fail("the account is not set up");
        auto fetch = account::force_refresh_access_token(account, *rt);
        co_return co_await std::move(fetch);
    };
    services.session_presence = [account = services_.account] { return account->session_presence(); };
    services.account_epoch = transcription_.account_epoch;
    // Captures the session by bare pointer. That holds because the leg is awaited inside a run
    // task, and the task has a shared pointer to the session.
    services.transcribe = [this](transport::TranscribeRecordingCall c) -> runtime::Task<dictation_flow::CloudLegResult> {
        auto call_task = transport::transcribe_recording(transcription_, std::move(c));
        co_return co_await std::move(call_task);
    };
    services.timing_mark = [traces = services_.traces](std::string_view id, std::string_view mark, MonoTime at) {
        traces->record_timing_mark(id, mark, at);
    };
    services.clock = &app_.platform().monotonic_clock;
    // services is a local of this coroutine and stays in its frame until the leg has been awaited,
    // so its callbacks remain valid for the whole leg.
    auto leg_task = dictation_flow::start_cloud_leg(services, std::move(leg));
    co_return co_await std::move(leg_task);
}

runtime::Task<void> RecordingSession::run_task(RunTaskStart start) {
    dictation_flow::RunDriverInputs inputs;
    inputs.dictation_id = std::move(start.dictation_id);
    inputs.run_id = std::move(start.flow_run_id);
    inputs.request = std::move(start.request);
    inputs.base_state = std::move(start.base_state);
    inputs.run = start.run;
    inputs.local_model = start.local_model;
    inputs.pending_preparation = std::move(start.lease);
    // Copied before inputs is moved into the run below; it is needed again once the run is over,
    // to find the journal.
    const std::string id = inputs.dictation_id;
    auto task = dictation_flow::run_dictation_task(driver_services(), std::move(inputs));
    co_await std::move(task);
    // The run has ended (its result or failure is stored): the recording's journal is done.
    forget_journal(id);
}

}  // namespace orvi::recording_session
