// The recording manager: the one process-wide state every recording passes through, and the
// microphone worker that owns the input stream for one recording.
//
//   capture recording: none → capturing ⇄ paused → stopping → finished → taken (none)
//   cancel, a device error or a new start return it to none from any state before finished;
//   a finished recording is only taken out by its stop.
//
// Generations: the stream callback tags every sample with the value of the shared generation
// cell; a recording accepts its own generation, and while stopping also up to `tail_budget`
// samples of the next one (the adaptive stop tail). Lock order: manager, then capture state;
// the stream callback takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/detail/capture_ring.hpp"
#include "audio/detail/pipeline/chain.hpp"
#include "audio/detail/recording_config.hpp"
#include "audio/detail/spectrum.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "base/run_names.hpp"
#include "base/time.hpp"
#include "platform/platform.hpp"
#include "settings_state/settings_state.hpp"

namespace orvi::shell {
class Shell;
}

namespace orvi::audio {

using SteadyTime = std::chrono::steady_clock::time_point;

struct MicrophoneStreamInfo {
    std::string device_name;
    std::optional<std::string> requested_microphone;
    platform::InputDeviceConfig config;
    std::shared_ptr<platform::CaptureDevice> device;
};

struct CaptureRecording {
    CaptureRecording(std::string recording_id, LevelMeter level_meter)
        : id(std::move(recording_id)), meter(std::move(level_meter)) {}

    enum class Mode { Capturing, Stopping } mode = Mode::Capturing;
    std::uint64_t generation = 0;
    std::uint64_t next_generation = 0;
    std::uint64_t tail_budget = 0;
    std::optional<std::promise<Status>> stop_waiter;
    std::optional<std::int64_t> triggered_at_ms;
    std::optional<std::int64_t> first_sample_latency_ms;
    std::string id;
    LevelMeter meter;
    std::optional<SteadyTime> stop_requested_at;
    std::optional<SteadyTime> stop_deadline;
    bool paused = false;
    bool adaptive_stop_tail = true;
    bool finished = false;
    bool watchdog_fired = false;
};

struct CaptureState {
    std::optional<std::uint64_t> silence_limit;
    std::optional<CaptureRecording> recording;
    std::optional<std::string> failure;
    SteadyTime next_level_tick{};
    // The manager's clocks: level ticks and the stop tail (monotonic), first-sample latency (wall).
    const MonotonicClock* monotonic = &system_monotonic_clock();
    const WallClock* wall = &system_wall_clock();
    std::shared_ptr<CaptureRing> ring;
    std::uint64_t generation_counter = 0;
    std::uint32_t capture_rate = 0;
    std::shared_ptr<CaptureCells> cells;
};
using SharedCaptureState = std::shared_ptr<Poisonable<CaptureState>>;

// Messages of the worker to the windows and the dictation run.
struct LevelsMessage {
    std::string id;
    std::array<double, 16> levels{};
    double level = 0.0;
    std::uint64_t durationMs = 0;
    bool paused = false;
};

class RecordingEvents {
public:
    virtual ~RecordingEvents() = default;
    virtual void on_levels(const LevelsMessage& message) = 0;
    // The recording ended with a device error (the run fails and shows it).
    virtual void on_failed(const std::string& id, const std::string& message) = 0;
    // Digital silence after real audio: the recording should be stopped as the user would.
    virtual void on_route_lost(const std::string& id) = 0;
};

// Levels to the visible "pill" window (`pill:levels`) and visible "chat-" windows
// (`recording:level`); failures and lost routes go to the given handlers (the dictation run).
class ShellRecordingEvents final : public RecordingEvents {
public:
    ShellRecordingEvents(shell::Shell& shell, std::function<void(const std::string&, const std::string&)> on_failed,
                         std::function<void(const std::string&)> on_route_lost);
    void on_levels(const LevelsMessage& message) override;
    void on_failed(const std::string& id, const std::string& message) override;
    void on_route_lost(const std::string& id) override;

private:
    shell::Shell& shell_;
    std::function<void(const std::string&, const std::string&)> failed_;
    std::function<void(const std::string&)> route_lost_;
};

OrderedJson pill_levels_payload(const LevelsMessage& message);
OrderedJson recording_level_payload(const LevelsMessage& message);

// Held while recording (other programs' audio muted or paused); released by destruction.
class AudioSuppressionGuard {
public:
    virtual ~AudioSuppressionGuard() = default;
};

struct StopChannel;

class MicrophoneWorkerHandle {
public:
    MicrophoneWorkerHandle(std::shared_ptr<StopChannel> stop, std::string device_name, SharedCaptureState capture);
    ~MicrophoneWorkerHandle();  // stops the worker
    MicrophoneWorkerHandle(const MicrophoneWorkerHandle&) = delete;
    MicrophoneWorkerHandle& operator=(const MicrophoneWorkerHandle&) = delete;
    const std::string& device_name() const { return device_name_; }
    const SharedCaptureState& capture() const { return capture_; }

private:
    std::shared_ptr<StopChannel> stop_;
    std::string device_name_;
    SharedCaptureState capture_;
};

// What the start asked for, kept with the recording until its stop.
struct RecordingRequest {
    SlotName slot = Slot::Transcription;
    std::optional<std::string> recipe_id;
    std::optional<std::string> language;
    std::optional<std::vector<std::string>> languages;
    std::optional<std::string> target_app;
    bool save_audio = true;
};

struct ActiveRecording {
    std::string id;
    RecordingRequest request;
    SteadyTime started_at{};
    RecordingConfig config;
};

struct FinishedRecording {
    std::optional<SteadyTime> finished_at;
    std::optional<SteadyTime> stop_requested_at;
    OpusArchive archive;
    std::uint64_t duration_ms = 0;
    std::uint32_t sample_rate = 16000;
};

struct PreparedRecording {
    ActiveRecording recording;
    std::optional<SteadyTime> stop_requested_at;
    SteadyTime finished_at{};
    std::optional<std::int64_t> first_sample_latency_ms;
    std::uint64_t duration_ms = 0;
    std::uint32_t sample_rate = 16000;
    OpusArchive archive;
    std::unique_ptr<MicrophoneWorkerHandle> worker;
    std::unique_ptr<AudioSuppressionGuard> suppression;
};

struct BeginCapture {
    ActiveRecording recording;
    std::optional<std::int64_t> triggered_at_ms;
    std::unique_ptr<AudioSuppressionGuard> suppression;
    // Where the recording's processed audio is journalled; none keeps it in memory only.
    std::unique_ptr<RecordingJournal> journal;
};

// The answers of a stop, a cancel or a pause that finds no recording to act on.
inline constexpr const char* kMicrophoneUnavailableText = "Microphone is unavailable.";
inline constexpr const char* kNoActiveRecordingText = "No recording is active.";
inline constexpr const char* kRecordingIdMismatchText = "The recording id does not match the active recording.";
inline constexpr const char* kRecordingStoppingText = "The recording is already stopping.";

// The mock delay of a fresh manager's transcription switches.
inline constexpr std::uint32_t kDefaultMockDelayMs = 1200;

struct ManagerOptions {
    std::shared_ptr<platform::CaptureHost> host;
    std::shared_ptr<RecordingEvents> events;
    SuppressorFactory make_suppressor = &new_rnnoise_suppressor;
    std::chrono::milliseconds open_limit{5000};
    // Digital-silence watchdog length; nothing turns it off.
    std::chrono::milliseconds silence_limit{1500};
    const MonotonicClock* monotonic = &system_monotonic_clock();
    const WallClock* wall = &system_wall_clock();
    // A seam for tests: runs on the stopping thread once the capture is finalised, before the
    // recording is handed over.
    std::function<void(const std::string& id)> before_handover;
};

class RecordingManager : public std::enable_shared_from_this<RecordingManager> {
public:
    static std::shared_ptr<RecordingManager> create(ManagerOptions options, RecordingConfig initial);

    // Opens the microphone when no worker runs and starts feeding a new recording.
    Status begin_capture(BeginCapture request);
    // Requests the stop, waits for the finalisation (stop tail) and takes the result out; the
    // outcome is logged ("stopped" or "stop_failed").
    Result<PreparedRecording> stop_recording(const std::string& id);
    // Ends the recording without a result; answers its configuration (for the cancel cue) once
    // the microphone is closed and other audio is restored. Logged as "cancelled", with the
    // error when it fails.
    Result<RecordingConfig> cancel_recording(const std::string& id);
    // Ends the recording as a cancel does but leaves its journal on disk, as a killed process
    // would: the program ends while the user speaks, and the next start offers the recording for
    // a retry. Logged as "kept_at_exit".
    Result<RecordingConfig> end_keeping_journal(const std::string& id);
    Status set_paused(const std::string& id, bool paused);
    Status apply_config(RecordingConfig config);
    // The developer transcription switches of `register_hotkeys`, read by the dictation run.
    Status set_transcription_settings(settings_state::TranscriptionRuntimeSettings settings);
    Result<settings_state::TranscriptionRuntimeSettings> transcription_settings();
    Result<std::optional<std::string>> active_recording_id();
    RecordingConfig config();
    // Stores a finished recording or prepared import under its id (at most 8 kept).
    Status remember_finished_recording(const std::string& id, FinishedRecording finished);
    std::optional<std::uint64_t> finished_duration_ms(const std::string& id);
    std::vector<std::string> finished_ids();
    bool has_worker();

    struct Inner {
        std::optional<ActiveRecording> active;
        std::unique_ptr<MicrophoneWorkerHandle> worker;
        RecordingConfig config;
        settings_state::TranscriptionRuntimeSettings transcription;
        std::deque<std::string> finished_order;
        std::map<std::string, FinishedRecording> finished_results;
        std::optional<MicrophoneStreamInfo> stream_info;
        std::unique_ptr<AudioSuppressionGuard> suppression;
    };

    const ManagerOptions& options() const { return options_; }
    Poisonable<Inner>& inner() { return inner_; }

private:
    RecordingManager(ManagerOptions options, RecordingConfig initial);
    Result<PreparedRecording> stop_and_finish(const std::string& id);
    Result<RecordingConfig> cancel_capture(const std::string& id, bool keep_journal);
    ManagerOptions options_;
    Poisonable<Inner> inner_;
};

// round(samples ÷ rate × 1000), saturating; a non-number gives 0.
std::uint64_t rounded_duration_ms(std::uint64_t samples, std::uint32_t rate);

// The program's manager: the default recording options, levels to the shell's windows, and a
// capture that ends a recording (a failed device, digital silence) reported to `on_failed` with
// the recording id, one that went digitally silent after real audio to `on_route_lost` (both on
// the capture worker). Making it never opens the microphone: the worker starts with a recording.
std::shared_ptr<RecordingManager> new_shell_recording_manager(
    shell::Shell& shell, std::shared_ptr<platform::CaptureHost> host,
    std::function<void(const std::string&, const std::string&)> on_failed = nullptr,
    std::function<void(const std::string&)> on_route_lost = nullptr,
    std::function<void(const std::string& id)> before_handover = nullptr);

// The audio of a WAV file played as the only microphone, repeated for up to ten minutes (for runs
// on machines without audio hardware); none when the file is not a readable WAV file.
std::shared_ptr<platform::CaptureHost> simulated_microphone_host(const std::string& wav_path);

// Pieces of the worker, exposed for tests.
Status drain_capture_ring(CaptureState& capture);
Status stop_capture(CaptureState& capture);
struct DeviceErrorOutcome {
    std::optional<std::string> id;
    bool first = false;
};
// Stores the first failure and ends the capture recording with it. A recording that is already
// finished has all its samples and belongs to the stop that finalised it: it is kept.
DeviceErrorOutcome record_device_error(CaptureState& capture, const std::string& error);

// "recording {status}: {id} {note}" through the diagnostics log.
void log_recording_event(const std::string& status, const std::string& id, std::chrono::duration<double> elapsed,
                         const std::string& note, const std::optional<std::string>& error);

// Device selection and stream opening (on the worker thread).
Result<std::shared_ptr<platform::CaptureDevice>> select_input_device(platform::CaptureHost& host,
                                                                     const std::optional<std::string>& microphone);

}  // namespace orvi::audio
