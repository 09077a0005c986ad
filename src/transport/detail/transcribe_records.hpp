// Records of the transcription road and the small checks applied to each reply: the result and
// stage records of the vendor's event stream, the error record, failure classes of the network
// layer, request-text cleaning and the process-wide origin records.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"
#include "base/run_names.hpp"
#include "http/http.hpp"

namespace orvi::transport {

struct TranscribeStage {
    std::string name;
    std::string kind;
    std::string model;
    std::string provider;
    std::uint64_t ms = 0;
    std::optional<std::string> error;
    std::optional<std::string> text;
};

struct TranscribeResponse {
    std::string text;
    std::string recipe_id;
    SlotName slot = SlotName::parse("");
    double credits_used = 0;
    std::uint64_t total_ms = 0;
    std::vector<TranscribeStage> stages;
    std::optional<std::string> raw_response_json;
};

// Network failure classes; `HttpStatus` carries the status beside it.
enum class NetworkFailureClass : std::uint16_t {
    Timeout = 0,
    Dns = 1,
    Connect = 2,
    Tls = 3,
    HttpStatus = 4,
    Unknown = 5
};

// The failure record of the transcription road. Its JSON form has exactly `code`, `message` and
// `retryable`; a network failure also carries its class and whether the request never left.
struct TranscribeError {
    std::string code;
    std::string message;
    bool retryable = false;
    std::optional<NetworkFailureClass> failure_class;
    std::uint16_t status = 0;
    bool not_sent = false;
    // The failure came from this machine (the history database, the flow lock, a resume whose
    // identity no longer matches), not from the service; it says nothing about an outage.
    bool local_cause = false;
    // The service refused the token and the session check that followed ended the session: the
    // run reports the failure although the account epoch moved on because of it.
    bool session_ended = false;
    // A refused reply's Retry-After (delta-seconds), when it names one: the earliest resend.
    std::optional<std::chrono::milliseconds> retry_after_ms;

    static TranscribeError of(std::string code, std::string message, bool retryable) {
        TranscribeError error;
        error.code = std::move(code);
        error.message = std::move(message);
        error.retryable = retryable;
        return error;
    }
    static TranscribeError local(std::string code, std::string message) {
        TranscribeError error = of(std::move(code), std::move(message), false);
        error.local_cause = true;
        return error;
    }
};

inline TranscribeError transcribe_error(std::string code, std::string message, bool retryable = false) {
    return TranscribeError::of(std::move(code), std::move(message), retryable);
}
inline TranscribeError internal_error(std::string message) { return transcribe_error("internal", std::move(message)); }

template <class T>
using TranscribeResult = Result<T, TranscribeError>;

// The text, or null.
OrderedJson text_or_null(const std::optional<std::string>& text);

OrderedJson to_json(const TranscribeError& error);
OrderedJson to_json(const TranscribeStage& stage);
OrderedJson to_json(const TranscribeResponse& response);

// Readers: an object in any member order (other members skipped, a repeated one refused) or an
// array of the values in field order. Errors name the field ("missing field `stages`").
Result<TranscribeResponse> read_transcribe_response(const Json& value);
// All three members required; the network class is not part of the record.
Result<TranscribeError> read_transcribe_error(const Json& value);

inline constexpr std::string_view kCancelledMessage = "The transcription was cancelled.";
inline constexpr std::string_view kDefaultServiceErrorMessage = "The transcription service returned an error.";
inline constexpr std::size_t kTranscriptionBodyLimitBytes = 4'194'304;

TranscribeError cancelled_error();

// The "result" data as a response; "The transcription response was invalid: {}" on failure.
TranscribeResult<TranscribeResponse> parse_transcribe_response(std::string_view data);
// The "error" event's record (the object, or its member `error`), defaults filled in.
TranscribeError parse_stream_error_event(std::string_view data);
// With a key sent, the result must echo it as `request_id`.
TranscribeResult<void> check_operation_identity(std::string_view data, const std::optional<std::string>& key);

// A vendor "stage" event as the run's stage callback sees it.
struct StageReport {
    std::string recording_id;
    std::string label;  // "Transcribing" for kind "asr", else the kind
    std::string kind;
    std::string model = "server";
    std::string provider = "server";
    std::int64_t ms = 0;
};
StageReport stage_report_from_event(std::string_view recording_id, std::string_view data);

// A send or body failure without an HTTP status, classified from the client's failure kind.
TranscribeError classify_network_failure(const http::HttpFailure& failure);
// "timeout", "dns", "connect", "tls", "http_status(404)", "unknown".
std::string network_failure_class_name(NetworkFailureClass failure_class, std::uint16_t status);

// Scheme, "://", host and a non-default port; a text that is no URL comes back unchanged.
std::string url_origin(std::string_view url);

// The last live contact with the transcription service, and the origin that confirmed
// idempotency. Process-wide; each update replaces the record.
struct WarmOrigin {
    std::string origin;
    std::chrono::steady_clock::time_point at;
};
void remember_warm_origin(std::string_view url);
std::optional<WarmOrigin> warm_origin();
void remember_verified_origin(std::string_view url);
std::optional<std::string> verified_origin();
void forget_transcription_origins();  // tests

// 16 kHz mono 16-bit PCM WAV of the samples.
std::string encode_wav_16k(const std::vector<float>& samples);

// Vocabulary terms: control characters, "<", ">" and line separators become spaces, white space
// runs collapse, blanks and case-insensitive repeats are dropped.
std::vector<std::string> clean_vocabulary_terms(const std::vector<std::string>& terms);
// The language, then each comma-separated piece of the list, trimmed, blanks dropped.
std::vector<std::string> collect_language_codes(std::string_view language, std::string_view languages);
// The first entry non-blank after trimming, trimmed.
std::optional<std::string> first_nonblank(const std::vector<std::string>& entries);

// The comma-separated pieces of a language text, read one at a time.
class LanguagePieces {
public:
    explicit LanguagePieces(std::string_view text) : rest_(text) {}
    // The next raw piece between commas, none after the last.
    std::optional<std::string_view> next_piece();

private:
    std::string_view rest_;
    bool done_ = false;
};
// The next piece, trimmed, that is neither blank nor "auto"; none at the end.
std::optional<std::string> next_language_code(LanguagePieces& pieces);

// The texts as a JSON array, in order.
Json strings_to_json_array(const std::vector<std::string>& texts);

// A provider's display name: the given name, else the name of the preset, else the preset id.
std::string provider_display_name(const std::optional<std::string>& given_name, std::string_view preset_id);

// The stage sink of one transcription: every report goes to the run's stage publisher with
// the run id and detail text the command captured. The publisher belongs to the dictation run.
using TranscriptionStagePublisher = std::function<void(const std::optional<std::string>& run_id,
                                                       const std::optional<std::string>& detail, const StageReport&)>;
std::function<void(const StageReport&)> stage_callback(TranscriptionStagePublisher publish,
                                                       std::optional<std::string> run_id,
                                                       std::optional<std::string> detail);

}  // namespace orvi::transport

namespace orvi {
template <>
struct JsonReader<transport::TranscribeStage> {
    static Result<transport::TranscribeStage> read(const Json& value);
};
template <>
struct JsonReader<transport::TranscribeResponse> {
    static Result<transport::TranscribeResponse> read(const Json& value);
};
template <>
struct JsonReader<transport::TranscribeError> {
    static Result<transport::TranscribeError> read(const Json& value);
};
}  // namespace orvi
