// The vendor's transcription protocol: one authenticated multipart POST (metadata JSON and the
// audio file) answered by a server-sent event stream of stages ending in a result or an error.
//
// One call:  token check -> attempt (convert to WAV if needed, build, send) -> response head
//   -> event stream | whole body -> result | failure.
// A call starts a new attempt at most twice: once after a connection that failed before sending
// (after 400 ms, unless the request forbids it), and once when the service answers 415
// "unsupported_format" to an Ogg upload in auto mode (the recording is resent as WAV under the
// same request id). Nothing else is retried here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.hpp"
#include "base/json.hpp"
#include "http/http.hpp"
#include "base/time.hpp"
#include "runtime/cancel.hpp"
#include "runtime/task.hpp"
#include "transport/detail/multipart_body.hpp"
#include "transport/detail/transcribe_records.hpp"
#include "transport/detail/transcribe_request.hpp"

namespace orvi::transport {

// The upload format setting; read by the driver (`internal_audio_format`).
enum class UploadFormatMode { Auto, Opus, Wav };

struct CloudTranscriptionCall {
    std::shared_ptr<http::HttpClient> client;
    std::string endpoint_url;      // the API base followed by "/transcribe"
    audio::SharedBytes ogg_bytes;  // the stored recording (or part), shared, never copied
    std::uint64_t sample_count = 0;
    double raw_audio_seconds = 0;
    TranscribeRecordingRequest request;  // with a resolved own-key route the provider is called instead
    UploadFormatMode mode = UploadFormatMode::Auto;
    // Read in auto mode, set when the service demands WAV; owned by the caller.
    std::shared_ptr<std::atomic<bool>> prefer_wav;
    // Asked before an upload switches from Ogg to WAV: none allows, a text refuses.
    std::function<std::optional<std::string>()> wav_fallback_check;
    // Each "stage" event, in stream order, on the request's task; must not block.
    std::function<void(const StageReport&)> stage_sink;
    // The run's stage trace: the marks "uploadSent" and "headersReceived", and the milliseconds
    // from sending to the reply head. Either may be empty.
    std::function<void(std::string_view mark, std::chrono::steady_clock::time_point at)> timing_mark;
    std::function<void(std::uint64_t send_to_headers_ms)> timing_value;
    std::optional<std::chrono::steady_clock::time_point> tail_complete_at;
    runtime::CancelToken cancel;
    std::chrono::milliseconds unsent_retry_delay_ms{400};
    std::chrono::milliseconds stream_deadline_ms{120'000};
    // Durations and stage marks of the call are read on this clock.
    const MonotonicClock* clock = &system_monotonic_clock();
};


// The metadata part: keys in ascending byte order.
Json transcription_metadata(const TranscribeRecordingRequest& request, std::uint64_t sample_count,
                            double raw_audio_seconds, const std::optional<std::string>& request_id);
// "{operation id}.{sha-256 of the stored Ogg bytes}", none without an operation identity.
std::optional<std::string> transcription_request_id(const TranscribeRecordingRequest& request,
                                                    std::string_view ogg_bytes);

struct MultipartBody {
    std::string content_type;                 // "multipart/form-data; boundary=..."
    std::shared_ptr<MultipartSource> source;  // the audio part views the given bytes
};
MultipartBody transcription_form(const std::string& metadata_json, bool wav, SharedView audio, std::string_view boundary);

// A non-2xx reply's failure (the 415 switch is decided by the caller before this).
TranscribeError classify_error_reply(long status, std::string_view body);

// A Retry-After value in delta-seconds ("7", " 2 "); none for a date, a fraction or anything else.
std::optional<std::chrono::milliseconds> retry_after_delay(std::optional<std::string_view> value);

runtime::Task<TranscribeResult<TranscribeResponse>> request_transcription(CloudTranscriptionCall call);

}  // namespace orvi::transport
