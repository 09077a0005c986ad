// The codes a dictation run ends with, one enum per domain, each with its wire text. The texts
// are fixed: the front end decides on them, the history keeps them in its rows and the logs
// show them. A code that arrives from outside (a server's reply, a stored row) is parsed once
// where it enters; a text no enum names stays a text and compares unequal to every member.
#pragma once

#include <optional>
#include <string_view>

namespace orvi {

// The transcription road: the cloud service, a provider of the user's choosing, the local engine.
enum class TranscribeErrorCode {
    Cancelled,           // "cancelled"
    Internal,            // "internal"
    NoSpeech,            // "no_speech"
    NoCredits,           // "no_credits"
    Unauthorized,        // "unauthorized"
    RateLimited,         // "rate_limited"
    AudioTooLong,        // "audio_too_long"
    AudioTooShort,       // "audio_too_short"
    AudioUnavailable,    // "audio_unavailable"
    ProviderFailed,      // "provider_failed"
    RequestConflict,     // "request_conflict"
    RequestInProgress,   // "request_in_progress"
    ResultUncertain,     // "result_uncertain"
    ServiceUnreachable,  // "service_unreachable"
};

// The insertion of a run's text into the focused application, as the run's error.
enum class InsertErrorCode {
    InsertFailed,       // "insert_failed"
    InsertNoTarget,     // "insert_no_target"
    InsertUnavailable,  // "insert_unavailable"
};

// The notice a finished run carries beside its text ("notice"); a text action's failure kind
// is a notice too and stays a text.
enum class RunNotice {
    Copied,                  // "copied"
    Dispatched,              // "dispatched"
    DispatchedCopied,        // "dispatched_copied"
    InsertUncertain,         // "insert_uncertain"
    InsertUncertainCopied,   // "insert_uncertain_copied"
    InsertFailed,            // "insert_failed"
    ClipboardRestoreFailed,  // "clipboard_restore_failed"
    HistorySaveFailed,       // "history_save_failed"
    QueuedFailed,            // "queued_failed"
    OriginalUsed,            // "original_used"
    ActionOffline,           // "action_offline"
};

std::string_view code_text(TranscribeErrorCode code);
std::string_view code_text(InsertErrorCode code);
std::string_view code_text(RunNotice code);

std::optional<TranscribeErrorCode> parse_transcribe_error_code(std::string_view text);
std::optional<InsertErrorCode> parse_insert_error_code(std::string_view text);
std::optional<RunNotice> parse_run_notice(std::string_view text);

// A run that ended with this code (trimmed; the empty one too) offers no retry: nothing was
// said, the service already holds the request or its answer is in doubt, or no field took text.
bool offers_no_retry(std::string_view code);

// Whether `text` is the wire text of `code`.
template <class Code>
bool is_code(std::string_view text, Code code) {
    return text == code_text(code);
}

}  // namespace orvi
