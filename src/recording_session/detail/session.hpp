// The recording session: start, stop and cancel of a recording through the recording
// manager and the dictation flow, for the shortcut, the keyboard hook and the recording
// commands, and the services of the run driver that transcribes a stopped recording (the
// vendor's cloud or the user's own provider, raced against a local worker when one is set) and
// inserts its text into the application in front.
//
//   start:  recording lock -> one active recording? -> microphone (manager) -> logged -> start cue
//           -> prewarms, the text actions' dictionary -> pill -> flow run "recording"
//           -> `recording:started`
//   stop:   recording lock -> manager stop (tail) -> stop cue -> settings -> finalisation
//           (history row, run start) -> `recording:stopped`; any failure marks the run failed
//   cancel: recording lock -> manager cancel -> cancel cue -> flow "ready" -> `recording:cancelled`
//   capture: a lost route (digital silence after real audio) -> the stop above; a failed
//           device -> flow "ready" with the error -> `recording:error`
//   run:    the run driver over the cloud leg (refusals, token, transcription and commit), the
//           local worker and the insertion service
//
// The session's recording lock serialises start, stop and cancel; the start and
// the cancel take it blocking (never on an async worker), the stop awaits it.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "audio/audio.hpp"
#include "database/database.hpp"
#include "delivery/delivery.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "hotkey/hotkey.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "transport/transport.hpp"

namespace orvi::recording_session {

inline constexpr const char* kRecordingActiveText = "A recording is already active.";
inline constexpr const char* kNoRuntimeText = "the async runtime is not running";
inline constexpr const char* kRecordingsMissingText = "the recording manager is not set up";

// What a start asks for (the start command's request, or the shortcut's).
struct StartRecordingRequest {
    std::optional<std::string> recipe_id;
    std::optional<std::string> language;
    std::optional<std::vector<std::string>> languages;
    std::optional<std::string> target_app;
    std::optional<audio::RecordingConfig> recording;
    std::optional<std::int64_t> triggered_at_ms;
    std::optional<bool> save_audio;
};

struct ImportAudioFileRequest {
    std::string path;
    SlotName slot = SlotName::parse("");
    std::optional<std::string> preview_id;
    bool confirmed = false;
    std::optional<audio::RecordingConfig> recording;
    std::optional<std::string> language;
    std::optional<std::string> recipe_id;
    std::optional<bool> save_audio;
};

struct AudioImportServices {
    std::shared_ptr<app::AppState> app_state;  // none: "AppState is unavailable."
    std::function<Result<Json>()> load_settings;
    std::function<std::uint64_t()> account_epoch;
    std::shared_ptr<database::DatabaseState> database;  // none: "Dictation database is unavailable."
    std::shared_ptr<audio::RecordingManager> recordings;
    dictation_flow::FlowHost* host = nullptr;  // the first stage's event
    runtime::Runtime* runtime = nullptr;
    std::uint32_t process_id = 0;
    const MonotonicClock* monotonic = &system_monotonic_clock();
    const WallClock* wall = &system_wall_clock();
};

// What the session reaches of the program above it; each is looked up when it is used.
struct SessionReach {
    // The delivery context and the inserter over the states the program has now.
    std::function<delivery::DeliveryContext()> delivery_context;
    std::function<delivery::Inserter()> inserter;
    // Opens the text actions' connection while the user speaks (none: nothing to open).
    std::function<void(const Json& settings)> prewarm_text_connection;
    // The runner of text-action jobs; an empty function while none is installed.
    std::function<std::function<Status(Json)>()> text_action_runner;
    // The window gate of the application windows.
    std::function<Status(const std::string& window)> check_app_window;
    // The audio import run: the previewed file becomes a stored recording.
    std::function<runtime::Task<Result<dictation_flow::StoppedRecording, audio::ImportError>>(
        AudioImportServices services, std::string window, ImportAudioFileRequest request)>
        run_import;
};

// The run side's sink of a transcription: the flow's gate and stages, the commit into the
// history, the failed-run record and the result events.
class SessionRunSink final : public dictation_flow::FlowRunSink {
public:
    SessionRunSink(const app::Application& app, std::shared_ptr<const SessionReach> reach,
                   dictation_flow::FlowHost& host, dictation_flow::StageTraceRegistry& traces,
                   const MonotonicClock& clock)
        : FlowRunSink(host, traces, clock), app_(app), reach_(std::move(reach)) {}

    Status commit_transcription_run(database::DatabaseState& database, std::string_view dictation_id,
                                    const transport::TranscribeResponse& response, std::int64_t sent_duration_ms,
                                    std::string_view operation_id) override;
    Status save_transcription_run(database::DatabaseState& database, std::string_view dictation_id,
                                  std::string_view code, std::string_view message) override;
    void emit_transcribe_done(std::string_view dictation_id, const transport::TranscribeResponse& response,
                              std::int64_t raw_duration_ms, std::int64_t sent_duration_ms) override;
    void emit_transcribe_failed(std::string_view dictation_id, const transport::TranscribeError& error) override;
    void emit_dictations_changed(std::string_view dictation_id) override;

private:
    const app::Application& app_;
    std::shared_ptr<const SessionReach> reach_;
};

class RecordingSession final : public hotkey::RecordingControl,
                               public delivery::DeliveryRecordings,
                               public std::enable_shared_from_this<RecordingSession> {
public:
    RecordingSession(const app::Application& app, std::shared_ptr<dictation_flow::FlowHost> host,
                     std::shared_ptr<app::AppState> app_state, std::shared_ptr<audio::RecordingManager> recordings,
                     SessionReach reach);

    // Who asks for a start: the shortcut has no window of its own to answer a failure in.
    enum class StartedBy : std::uint8_t { Window, Shortcut };
    // Blocking: never on an async worker.
    Result<dictation_flow::StartedRecording> start_session(const StartRecordingRequest& request, RunOrigin origin,
                                                           StartedBy by = StartedBy::Window);
    runtime::Task<Result<dictation_flow::StoppedRecording>> stop_session(std::string recording_id, MonoTime origin);
    // Blocking: never on an async worker.
    Status cancel_session(const std::string& recording_id);
    // Ends the recording's capture and plays the cancel cue; the flow is the caller's. Blocking.
    Status cancel_capture(const std::string& recording_id);
    // The window's previewed file becomes a stored dictation whose run starts as a stopped
    // recording's; refused with "Recording is busy" while another dictation records or works and
    // with "Window unavailable" once `window` has closed. The failure is the caller's to show: the
    // flow is given back as it was before the file's run opened.
    runtime::Task<Result<dictation_flow::StoppedRecording, audio::ImportError>> import_session(
        std::string window, ImportAudioFileRequest request);
    // The two halves of it: the file stored as a recording (the caller has refused a busy flow
    // and opened the import's own run), then its transcription started in `run`.
    runtime::Task<Result<dictation_flow::StoppedRecording, audio::ImportError>> import_recording(
        std::string window, ImportAudioFileRequest request);
    runtime::Task<Status> start_imported_run(dictation_flow::StoppedRecording stopped, std::optional<std::uint64_t> run);

    // The owner intents of the pill and the application windows. The start of an intent marked
    // with the onboarding's practice origin is never parked and always inserts; an import's
    // failure carries the import error's code (its message for "internal").
    Status start_recording(const Json& request) override;
    runtime::Task<Status> stop_recording(std::string id) override;
    Status set_recording_paused(const std::string& id, bool paused) override;
    Result<std::string> read_import_request(const Json& request) override;
    runtime::Task<Result<Unit, delivery::ImportFailure>> import_file(Json request, std::string window,
                                                                     std::uint64_t run) override;
    Status start_transcription_run(const dictation_flow::RunRequest& request, std::optional<std::uint64_t> run) override;

    // The keyboard hook and the shortcut handler.
    hotkey::ActiveRecording try_active_recording_id() override;
    std::optional<std::string> recording_state_snapshot() override;
    Result<std::string> start_recording_session(const hotkey::ShortcutStartRequest& request) override;
    void stop_recording_session(const std::string& recording_id, MonoTime stop_time) override;
    void cancel_active_recording(const std::string& recording_id) override;
    std::uint64_t escape_marker() override;
    void cancel_run_on_escape(std::uint64_t run) override;
    void emit_recording_error(const std::string& message) override;

    // Recordings a killed process left in its journals become failed dictations with their
    // audio, offered for a retry; answers how many. Blocking: never on an async worker.
    Result<std::size_t> recover_interrupted_recordings();
    // The same on the blocking pool (inline without a runtime).
    void recover_interrupted_recordings_later();
    // Dictations a full disk kept from being stored (in memory, or in journals an earlier process
    // left) go to the history once there is room: tried now and again every few seconds while
    // any wait. Returns at once.
    void store_unstored_later();
    // Stores the kept dictation `id` now (nothing when none is kept): "disk_full" while there is
    // still no room. Blocking.
    Status store_unstored_dictation(const std::string& id) override;

    // The program ends: a stop under way finishes first (its dictation reaches the history), a
    // recording in progress ends with its journal kept, and from now on no run's end removes a
    // journal, so the next start offers what the exit cut short for a retry, as after a crash.
    // Blocking: never on an async worker.
    void end_for_exit();

    // The capture ended a recording (a failed device, digital silence): its run fails and the
    // controller hears `recording:error`.
    void on_capture_failed(const std::string& recording_id, const std::string& message);
    // The capture went digitally silent after real audio: the recording, if it is still the
    // active one, stops as at the shortcut's release and its audio is transcribed. Returns at once.
    void on_route_lost(const std::string& recording_id);

    // The local recognition of the runs; none until the local models are set up, and then a
    // run routed to a local model finds the local engine unavailable.
    std::shared_ptr<dictation_flow::LocalWorker> local_worker;

    // Mutes or pauses other audio for a recording's lifetime (none: nothing to suppress).
    std::function<std::unique_ptr<audio::AudioSuppressionGuard>(audio::AudioWhileRecording)> suppress_audio;

    // Serialises starting, stopping and cancelling a recording; waiters queue in arrival order.
    runtime::AsyncMutex<Unit>& recording_lock() { return recording_lock_; }

    dictation_flow::RecordingFlowServices& flow_services() { return services_; }
    transport::TranscriptionServices& transcription_services() { return transcription_; }

private:
    // The account, history, events and speech side of every run, made once.
    class RunServices;

    // Under the recording lock: refuses a second recording, opens the microphone (when none is
    // open) and starts feeding the new recording; answers its normalised configuration.
    Result<audio::RecordingConfig> open_microphone(const StartRecordingRequest& request,
                                                   dictation_flow::StartedRecording& started, bool save_audio);
    // The start's two records: the recording's ("started" or "start_failed") and the microphone's.
    void log_recording_start(const dictation_flow::StartedRecording& started,
                             const Result<audio::RecordingConfig>& opened, std::chrono::duration<double> elapsed);
    // Refreshes the text actions' dictionary snapshot on the blocking pool; returns at once.
    void refresh_action_dictionary();
    // A recording's cue with its sound settings, on the program's cue output; returns at once.
    void play_cue(audio::SignalCue cue, const audio::RecordingConfig& config);
    // Opens the vendor connection while the user speaks (none for an own-key provider or a
    // connection verified less than 900 s ago); a failure prepares the local route.
    void prewarm_connection();
    // The window that is to receive the text, captured at the stop (none without the insertion).
    std::optional<dictation_flow::CapturedTarget> capture_stop_target();
    void spawn_run(dictation_flow::RunTaskStart start);
    runtime::Task<void> run_task(dictation_flow::RunTaskStart start);
    // The services every run shares, made once with the session, and a run's copy of them.
    void build_run_services();
    std::shared_ptr<dictation_flow::RunDriverServices> driver_services();
    runtime::Task<dictation_flow::CloudLegResult> cloud_leg(dictation_flow::CloudTaskStart start);
    std::optional<transport::PreparedAudio> take_audio(const std::string& recording_id);
    void keep_stopped_audio(const std::string& recording_id, transport::PreparedAudio audio);
    // A journal for a new recording in the private audio folder; none without a database, when
    // the user keeps no audio, or when it cannot be made (logged).
    std::unique_ptr<audio::RecordingJournal> open_journal(const dictation_flow::StartedRecording& started,
                                                          const audio::RecordingConfig& config, bool save_audio);
    // Removes the journal of a recording whose run has ended, and makes the reserve the next
    // journal starts in.
    void forget_journal(const std::string& recording_id);
    // The journal of a dictation a full disk kept from being stored stays for the next start,
    // marked as such; one whose writes ran out of space gets the encoded audio in their place.
    void keep_unstored_journal(const std::string& recording_id, const std::optional<std::string>& audio,
                               std::int64_t duration_ms_raw);
    // The stored dictation's run has started: its journal is a run's again (a kill during the run
    // leaves it interrupted, not unstored).
    void unmark_unstored_journal(const std::string& recording_id);
    // Makes the reserve the next journal starts in, where there is room and none is there.
    void refill_journal_reserve();
    // One pass of the stores `store_unstored_later` repeats; answers whether any still wait.
    bool store_unstored_once();
    Status recover_journal(database::DatabaseState& database, const std::filesystem::path& journal);

    const app::Application& app_;
    std::shared_ptr<dictation_flow::FlowHost> host_;
    std::shared_ptr<app::AppState> app_state_;
    std::shared_ptr<audio::RecordingManager> recordings_;
    std::shared_ptr<const SessionReach> reach_;
    runtime::AsyncMutex<Unit> recording_lock_;
    dictation_flow::RecordingFlowServices services_;
    std::unique_ptr<SessionRunSink> sink_;
    std::shared_ptr<RunServices> run_services_;
    dictation_flow::RunDriverServices run_template_;
    transport::TranscriptionServices transcription_;
    // When this process's recordings began to be journalled.
    WallTime began_{};
    // A pass of `store_unstored_later` is due or running.
    std::atomic<bool> storing_unstored_{false};
    // The program is ending (`end_for_exit`): journals stay for the next start.
    std::atomic<bool> exiting_{false};
    std::mutex audio_mutex_;
    // The prepared audio of the last stopped recordings, for their runs and retries.
    std::map<std::string, transport::PreparedAudio> stopped_audio_;
    std::deque<std::string> stopped_order_;
    static constexpr std::size_t kStoppedAudioKept = 8;
};

}  // namespace orvi::recording_session
