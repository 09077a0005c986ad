// Long recordings: the recording arrives cut into 300-second Ogg/Opus parts; each part is one
// chunk of the run's transcription operation, uploaded with at most three in flight and joined
// in index order. A chunk the service refuses as too long is halved at a quiet point and each
// half sent as a chunk of its own ("0" -> "0.0", "0.1" -> "0.1.0", "0.1.1" ...).
//
// Invariants: a chunk's final outcome (a response, an empty-audio failure or "audio_too_long")
// is stored under (operation id, part key) and reused by every later attempt, so a resumed
// operation sends only the chunks that have no stored outcome; the first pin of a chunk's
// upload format holds for every later attempt. Other failures are not stored.
// A part that fails for good stops the parts not yet started ("A previous part failed."); a
// rate-limited part gets one more attempt, alone, after every part has finished once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.hpp"
#include "http/http.hpp"
#include "base/time.hpp"
#include "runtime/cancel.hpp"
#include "runtime/task.hpp"
#include "transport/detail/cloud_request.hpp"
#include "transport/detail/transcribe_records.hpp"
#include "transport/detail/transcribe_request.hpp"

namespace orvi::database {
class DatabaseState;
}

namespace orvi::transport {

// The stored recording as the dictation run hands it over.
struct PreparedAudio {
    audio::SharedBytes archive;                 // the complete Ogg/Opus archive
    std::vector<audio::OpusArchivePart> parts;  // one per 300 s, in order
    std::uint64_t samples = 0;                  // 16 kHz samples sent
    std::int64_t raw_duration_ms = 0;           // before silence cut and speed change
    std::optional<std::chrono::steady_clock::time_point> tail_complete_at;
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
};

// Where the client's own stages go: the run's working stage and `transcribe:stage`.
using StagePublisher = std::function<void(const TranscribeStage&)>;

// What all parts of one transcription share.
struct PartsContext {
    TranscribeRecordingRequest request;  // with its operation identity
    const PreparedAudio* audio = nullptr;
    std::string endpoint_url;  // empty on the own-key route
    std::shared_ptr<http::HttpClient> client;
    UploadFormatMode format = UploadFormatMode::Auto;
    std::shared_ptr<database::DatabaseState> database;
    runtime::CancelToken cancel;
    StagePublisher publish_stage;
    // The service's "stage" events of every cloud upload.
    std::function<void(const StageReport&)> stage_sink;
    // The run's stage trace, handed to every cloud upload.
    std::function<void(std::string_view, std::chrono::steady_clock::time_point)> timing_mark;
    std::function<void(std::uint64_t)> timing_value;
    std::chrono::milliseconds unsent_retry_delay_ms{400};
    const MonotonicClock* clock = &system_monotonic_clock();
    std::atomic<bool> previous_part_failed{false};
};

// The longest Retry-After a rate-limited part waits for before its second attempt.
inline constexpr std::chrono::milliseconds kRetryAfterLimitMs{30'000};

runtime::Task<TranscribeResult<TranscribeResponse>> transcribe_parts(std::shared_ptr<PartsContext> context);

// One response unchanged; several: trimmed non-empty texts joined with one space, recipe and
// slot of the first, credits and totals summed, the first raw reply, all stages in order.
TranscribeResponse join_part_results(std::vector<TranscribeResponse> responses);

// "no_speech" and "audio_too_short".
bool is_empty_audio_error(std::string_view code);

// Process-wide: set once the service asked for WAV; later auto-mode chunks start as WAV.
bool prefer_wav_uploads();
void forget_prefer_wav_uploads();  // tests

}  // namespace orvi::transport
