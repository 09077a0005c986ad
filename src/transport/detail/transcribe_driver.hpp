// The transcription driver: one finished, stored recording becomes committed text, through the
// vendor's service or the user's own provider, or a lab mock.
//
// One call moves through:
//   preparing (account key, audio hash, job, own-key route) -> registered (cancel signal)
//   -> checking the service (vendor route, unverified origin) -> uploading (parts)
//   -> settling (signal removed) -> committing (pre-commit wait, account check, commit,
//   trimmed audio) -> done.
// A failure while preparing is returned as it is. Every later failure is settled by its code:
// "cancelled" is returned; "audio_too_short" deletes a dictation that has no text yet and is
// always announced; any other failure is recorded on the dictation when the caller asks for it.
// Once the upload has returned, a late cancel no longer stops the commit; an account change
// does.
//
// The dictation run owns the flow state, the stage trace and the commit of runs; it reaches
// them here through `TranscriptionRunSink`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "http/http.hpp"
#include "base/time.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "transport/detail/cloud_request.hpp"
#include "transport/detail/service_check.hpp"
#include "transport/detail/operation_store.hpp"
#include "transport/detail/transcribe_parts.hpp"
#include "transport/detail/transcribe_records.hpp"
#include "transport/detail/transcribe_request.hpp"
#include "transport/detail/transcribe_selection.hpp"

namespace orvi::database {
class DatabaseState;
}

namespace orvi::transport {

inline constexpr std::uint64_t kMinimumTranscribeSamples = 8000;  // 0.5 s at 16 kHz
inline constexpr std::uint32_t kMockDelayCapMs = 60'000;
inline constexpr std::string_view kMockTranscriptionText = "This is a mock transcription.";
inline constexpr std::string_view kPoisonedFlowMessage = "poisoned lock: another task failed inside";

// What the run's stage trace holds after the response (for the finishing log line).
struct TimingSnapshot {
    std::optional<std::uint64_t> send_to_headers_ms;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> marks;
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
};

// The dictation run's side of a transcription. Every method is called from the driver's task
// and must not block for long.
// The flow gate (`run_unless_superseded`) guards the job preparation, the removal of a too
// short dictation, the record of a failure and the commit, so that none of them happens for a
// run that was superseded, and none is half done when a run is superseded.
class TranscriptionRunSink : public FlowRunGate {
public:
    // Commits the response as a transcription run of the dictation (called under the flow
    // gate); an error text fails the transcription.
    virtual Status commit_transcription_run(database::DatabaseState& database, std::string_view dictation_id,
                                            const TranscribeResponse& response, std::int64_t sent_duration_ms,
                                            std::string_view operation_id) = 0;
    // Stores a failed run on the dictation.
    virtual Status save_transcription_run(database::DatabaseState& database, std::string_view dictation_id,
                                          std::string_view code, std::string_view message) = 0;
    // Sets "retryAction" to "load" in the current run's state when `run_id` is the current run;
    // the implementation sets it under the flow lock, which guards the run's state.
    virtual void mark_retry_load(std::string_view run_id) = 0;

    // The run's working stage and `transcribe:stage` (dropped when the run moved on).
    virtual void publish_transcription_stage(std::string_view recording_id, const std::optional<std::string>& run_id,
                                             const TranscribeStage& stage) = 0;
    // `transcribe:stage` only, without a state change.
    virtual void emit_transcribe_stage(std::string_view recording_id, const TranscribeStage& stage) = 0;
    virtual void emit_transcribe_done(std::string_view dictation_id, const TranscribeResponse& response,
                                      std::int64_t raw_duration_ms, std::int64_t sent_duration_ms) = 0;
    virtual void emit_transcribe_failed(std::string_view dictation_id, const TranscribeError& error) = 0;
    virtual void emit_dictations_changed(std::string_view dictation_id) = 0;

    // Stage trace of the recording (nothing happens when it has no entry).
    virtual void record_timing_mark(std::string_view recording_id, std::string_view name,
                                    std::chrono::steady_clock::time_point at) = 0;
    virtual void set_timing_value(std::string_view recording_id, std::uint64_t ms) = 0;
    virtual void set_transcription_start(std::string_view recording_id, std::chrono::steady_clock::time_point at) = 0;
    // Adds "responseCompleted" (first one wins), the server total and the stage timings; answers
    // a copy of the entry, none without one.
    virtual std::optional<TimingSnapshot> record_response_completed(std::string_view recording_id,
                                                                    std::optional<std::uint64_t> server_total_ms,
                                                                    const std::vector<TranscribeStage>& stages) = 0;
};

// What the driver reaches of the rest of the program. The references must outlive the call.
struct TranscriptionServices {
    runtime::Runtime* runtime = nullptr;                // its blocking pool takes the database work
    std::shared_ptr<database::DatabaseState> database;  // none: "Dictation database is unavailable."
    std::function<Result<Json>()> load_settings;        // the typing settings document
    // The stored key of an own-key provider, none when none is stored.
    std::function<runtime::Task<Result<std::optional<std::string>>>(std::string provider_id)> read_provider_key;
    std::function<std::uint64_t()> account_epoch;
    std::string service_base_url;                        // ends in "/v1"
    const platform::Environment* environment = nullptr;  // ORVI_TYPING_AUDIO_FORMAT
    runtime::CancelRegistry* cancel_signals = nullptr;
    TranscriptionRunSink* run = nullptr;
    // The shared transcription client unless set (tests pass one without a proxy).
    std::shared_ptr<http::HttpClient> client;
    std::chrono::milliseconds unsent_retry_delay_ms{400};
    // Durations and stage marks of the call are read on this clock.
    const MonotonicClock* clock = &system_monotonic_clock();
};

struct TranscribeRecordingCall {
    // Awaited before any audio is sent when set (the run's release of the cloud call); the run
    // fires it or drops it, also when it cancels.
    std::function<runtime::Task<void>()> release_wait;
    // Awaited before the commit when set; its outcome does not matter.
    std::function<runtime::Task<void>()> pre_commit_wait;
    PreparedAudio audio;
    TranscribeRecordingRequest request;
    std::uint64_t account_epoch = 0;  // read when the run started
    bool report_failures = false;
};

struct TranscribeOutcome {
    TranscribeResponse response;
    std::uint64_t elapsed_ms = 0;
};

runtime::Task<TranscribeResult<TranscribeOutcome>> transcribe_recording(TranscriptionServices& services,
                                                                        TranscribeRecordingCall call);

// ORVI_TYPING_AUDIO_FORMAT, compared exactly: unset or "auto", "opus", "wav"; anything else
// "internal", "Invalid internal audio format setting.".
TranscribeResult<UploadFormatMode> internal_audio_format(const platform::Environment& environment);

// "mock"; "byok:{provider}" for an own-key run; else "sub:{sub}" or "email:{lower-cased e-mail}"
// from the access token.
TranscribeResult<std::string> transcription_account_key(const TranscribeRecordingRequest& request,
                                                        bool settings_select_byok);

// The cloud route's access token, trimmed; "unauthorized" when there is none.
TranscribeResult<std::string> require_access_token(const TranscribeRecordingRequest& request);

// Samples x 0.0625, rounded half away from zero, saturating.
std::int64_t sent_duration_ms(std::uint64_t samples);

// True when the URL's origin is the verified origin of the vendor service.
bool matches_prewarmed_origin(std::string_view url);

}  // namespace orvi::transport
