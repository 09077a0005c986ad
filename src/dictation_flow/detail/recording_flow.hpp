// The flow's side of a recording's life: the new run opened when a recording starts (route
// choice and the fresh "recording" state), the stop's finalisation (history row, stage trace,
// hand-over to transcription), the start of the transcription run and its error end, and the
// failure and cancel of a recording.
//
//   (start) begin_recording_route -> "recording" under a new run number
//   (stop)  finish_recording_stop -> start_transcription_run -> "working" under a new run number
//   (stop on a full disk) -> "ready" with "disk_full"; the dictation waits in memory (its audio
//           also where a restart finds it) for the retry or a store once there is room
//   (fail)  fail_active_recording -> "ready" with "recording:<reason>", run number advanced
//   (cancel) cancel_active_recording -> "ready" without error, run number advanced
//
// A stop, failure or cancel that finds the flow on another recording (or no longer recording)
// changes nothing but the revision: a late result for an old run number matches no run.
// Locks: the recording lock (start, stop, cancel), then the flow lock, each taken and released
// in turn; the flow lock is never held across a call into the recording or the database.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/run_names.hpp"
#include "base/time.hpp"
#include "credentials/credential_store.hpp"
#include "database/database.hpp"
#include "dictation_flow/detail/account_access.hpp"
#include "dictation_flow/detail/publish.hpp"
#include "dictation_flow/detail/run_request.hpp"
#include "dictation_flow/detail/stage_trace.hpp"
#include "dictation_flow/detail/working_phase.hpp"
#include "runtime/async_mutex.hpp"

namespace orvi::dictation_flow {

inline constexpr const char* kRecordingStartedEvent = "recording:started";
inline constexpr const char* kRecordingStoppedEvent = "recording:stopped";
inline constexpr const char* kRecordingErrorEvent = "recording:error";
inline constexpr const char* kRecordingCancelledEvent = "recording:cancelled";
inline constexpr const char* kMissingDictationText = "Missing dictation";
inline constexpr const char* kDefaultTranscriptTitle = "Transkription";
inline constexpr const char* kDatabaseUnavailableText = "Dictation database is unavailable.";
// The error of a run whose dictation could not be stored because the disk is full.
inline constexpr const char* kDiskFullCode = "disk_full";

// Whether a store's error text says that the disk (or the user's quota) is full.
bool is_disk_full_text(std::string_view error);

// The title of a recording without a recipe.
std::string default_transcript_title();

struct StartedRecording {
    std::string id;
    std::string started_at;
    SlotName slot = Slot::Transcription;
    std::optional<std::string> recipe_id;
    std::optional<std::string> language;
    std::optional<std::vector<std::string>> languages;
    std::optional<std::string> target_app;
    std::uint32_t audio_sample_rate = 16000;

    // {id, startedAt, slot, recipeId, language, languages (only when present), audioSampleRate, targetApp}
    OrderedJson to_json() const;
};

struct StoppedRecording {
    std::string id;
    SlotName slot = Slot::Transcription;
    std::optional<std::string> audio_path;
    std::optional<std::string> recipe_id;
    std::optional<std::string> language;
    std::optional<std::vector<std::string>> languages;
    std::optional<std::string> target_app;
    std::int64_t duration_ms_raw = 0;
    std::uint32_t audio_sample_rate = 16000;
    bool save_audio = true;
    bool target_found = false;
    std::optional<bool> target_caret;
    std::optional<std::uint64_t> first_sample_latency_ms;

    // {id, durationMsRaw, audioSampleRate, audioPath, slot, recipeId, language, languages?,
    //  saveAudio, targetFound, targetApp, targetCaret, firstSampleLatencyMs?}
    OrderedJson to_json() const;
};

// The window captured at the stop to receive the text.
struct CapturedTarget {
    std::optional<std::string> process_name;  // file name of the process image
    std::optional<bool> caret;
    Json record = Json::object();  // kept for the insertion
};

struct FinishedAudio {
    std::optional<MonoTime> ready_at;
    std::optional<MonoTime> stop_requested_at;
    std::optional<std::string> archive;  // the encoded Ogg/Opus bytes
    std::uint32_t sample_rate = 16000;
};

struct StopTiming {
    MonoTime origin{};
    std::optional<MonoTime> owner_reached;
    std::optional<MonoTime> microphone_released;
    std::optional<MonoTime> target_probed;
};

// Dictations whose stop found the disk full: the history row, the audio bytes to store with it
// and the run request of the stop, kept in memory (the newest eight) until a store succeeds; the
// program keeps their audio on disk besides (`unstored_kept`).
class UnstoredDictations {
public:
    static constexpr std::size_t kKept = 8;
    struct Entry {
        database::Dictation row;
        std::optional<std::string> audio;
        RunRequest request;
    };
    void keep(Entry entry);
    std::optional<Entry> find(std::string_view id) const;
    // Stores the entries, `first` before the others, through `store`; a stored entry is
    // forgotten. The others are stored with the error code "disk_full" so that the history
    // offers them again. Answers the failure of `first`'s store (none when it has no entry).
    Status store_all(std::string_view first,
                     const std::function<Status(const database::Dictation&, const std::optional<std::string>&)>& store);
    bool empty() const;
    // The audio bytes the entries hold together.
    std::uint64_t audio_bytes() const;

private:
    mutable std::mutex mutex_;
    std::mutex store_mutex_;  // one pass of stores at a time
    std::deque<Entry> entries_;
};

// What a started run task gets (it reports through the flow state).
struct RunTaskStart {
    std::string dictation_id;
    std::string flow_run_id;
    RunRequest request;
    Json base_state;
    std::uint64_t run = 0;
    std::optional<std::uint8_t> local_model;
    std::optional<runtime::OneshotReceiver<LeaseDelivery>> lease;
};

// The recording side's reach into the program.
struct RecordingFlowServices {
    // Connectivity (never blocking) and the session; none: online, an unknown session.
    std::shared_ptr<AccountAccess> account;
    // The selected installed local model; none without a model manager. An error is the
    // manager's text.
    std::function<Result<std::optional<std::uint8_t>>()> selected_local_model = [] {
        return Result<std::optional<std::uint8_t>>(std::nullopt);
    };
    // Starts activating a local model; none when no manager can take it.
    std::function<std::optional<runtime::OneshotReceiver<LeaseDelivery>>(std::uint8_t)> spawn_model_activation;
    // Keeps the account's access token warm while `recording_id` records (never awaited).
    std::function<void(const std::string& recording_id)> keep_access_token_warm;
    // Given the settings the start read: opens the text actions' vendor connection ahead.
    std::function<void(const Json& settings)> prewarm_text_connection;
    // The stored dictation with its details; none when it does not exist.
    std::function<Result<std::optional<LoadedDictation>>(std::string_view dictation_id)> load_dictation;
    // Starts the run task; its handle is not kept.
    std::function<void(RunTaskStart)> spawn_run_task;
    // Stores the history row (with audio bytes when given) and answers the stored row; unset
    // when there is no database ("Dictation database is unavailable.").
    std::function<Result<database::Dictation>(const database::Dictation&, const std::optional<std::string>&)> store_audio;
    // The dictations a full disk kept from being stored; stored before any later run starts.
    std::shared_ptr<UnstoredDictations> unstored = std::make_shared<UnstoredDictations>();
    // A dictation a full disk kept from being stored: its audio is to be kept where the next start
    // finds it (the encoded archive, when the recording keeps its audio, and the raw length).
    std::function<void(const std::string& id, const std::optional<std::string>& audio, std::int64_t duration_ms_raw)>
        unstored_kept;
    // A kept dictation is in the history now; `runs`: its transcription starts right away.
    std::function<void(const std::string& id, bool runs)> unstored_stored;
    // Remembers (or, without a target, forgets) the captured target of a recording.
    std::function<Status(const std::string& recording_id, const std::optional<CapturedTarget>&)> remember_target;
    StageTraceRegistry* traces = &stage_trace_registry();
    const WallClock* wall = &system_wall_clock();
};

// --- Recording start ------------------------------------------------------------------------

struct RoutePlan {
    Json local_fallback_status;  // null, "offline" or "local"
    RunOrigin origin;
    bool prepare_local = false;
    std::optional<std::uint8_t> local_model;
    StartedRecording recording;
};

// Chooses the route and opens the run in phase "recording"; starts the token keep-alive when
// the vendor's cloud is the likely recogniser.
Status begin_recording_route(FlowHost& host, RecordingFlowServices& services, const StartedRecording& recording,
                             const RunOrigin& origin);
Status publish_recording_phase(FlowHost& host, RecordingFlowServices& services, const RoutePlan& plan);

// A recording that could not start (no microphone, one that does not open) shown in the status
// window: a run of its own, at once "ready" with "recording:" and `reason` as its error, shown
// with the result's auto-close. While another run holds the flow (recording or working) nothing
// changes: that run keeps the window. Answers whether it was shown.
Result<bool> show_recording_start_failure(FlowHost& host, const RunOrigin& origin, std::string_view reason);

Status emit_recording_started(FlowHost& host, const StartedRecording& recording);
// {id, message} to the controller window.
Status emit_recording_error(FlowHost& host, std::string_view id, std::string_view message);

// --- Transcription run start and error end --------------------------------------------------

// dictation id + "-run-" + a process-wide counter from 0.
std::string next_flow_run_id(std::string_view dictation_id);

// Stores the dictations kept in `services.unstored`, `first` (none: "") without an error and
// the others with "disk_full"; answers the failure of `first`'s store.
Status store_unstored_dictations(RecordingFlowServices& services, std::string_view first);

// A dictation kept in `services.unstored` is stored first (a full disk still fails with
// "disk_full", changing nothing); the request's missing members come from its stop's request.
Status start_transcription_run(FlowHost& host, RecordingFlowServices& services, const RunRequest& request,
                               std::optional<std::uint64_t> owner_run);
// Ends the current run as "ready" with `message` as its error and publishes; with `only_run`,
// only while that run is still the current one (otherwise nothing changes).
Status publish_ready_or_error(FlowHost& host, std::string_view message,
                              std::optional<std::uint64_t> only_run = std::nullopt);
// The request that starts the transcription of a stopped recording.
RunRequest transcription_run_request(const StoppedRecording& recording);

// --- Stop, failure and cancel ---------------------------------------------------------------

// The history row of a stopped recording, before its audio is stored.
database::Dictation stopped_dictation_row(const StoppedRecording& recording, std::uint32_t sample_rate,
                                          std::string created_at);

// A store that fails because the disk is full keeps the dictation (row, audio, run request) in
// `unstored` and ends the run as "ready" with the error "disk_full" and the retry action
// "transcribe"; the stop itself succeeds. The retry's `start_transcription_run` stores it first.
Result<StoppedRecording> finish_recording_stop(FlowHost& host, RecordingFlowServices& services,
                                               StoppedRecording recording, const FinishedAudio& audio,
                                               const std::optional<CapturedTarget>& target, const StopTiming& timing);

// Never fails: a missing or poisoned flow ends it silently.
void fail_active_recording(FlowHost& host, std::string_view recording_id, std::string_view reason);

// Takes `recording_lock` (blocking: never on an async worker), cancels the capture through
// `cancel_capture`, returns the flow to "ready", emits `recording:cancelled`, clears the latest
// pill state and hides the pill.
Status cancel_active_recording(FlowHost& host, runtime::AsyncMutex<Unit>& recording_lock,
                               const std::function<Status(const std::string&)>& cancel_capture,
                               const std::string& recording_id);

}  // namespace orvi::dictation_flow
