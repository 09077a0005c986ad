/*
 * Translates error and notice codes to their wire texts and back, and decides which codes rule out
 * a retry. The code_text switches hold the texts; the parsers search them through parse_code
 * instead of keeping a second table. offers_no_retry tries the transcription codes first and the
 * insertion codes after them.
 */
#include "base/error_codes.hpp"

namespace orvi {

namespace {

// Walks the members from the first to `last`; the switches of `code_text` are the one table.
template <class Code>
std::optional<Code> parse_code(std::string_view text, Code last) {
    // Relies on members numbered from 0 without gaps and on `last` being the final one; a member
    // added behind `last` would have a text but never parse.
    for (int i = 0; i <= static_cast<int>(last); ++i) {
        const auto code = static_cast<Code>(i);
        if (code_text(code) == text) return code;
    }
    return std::nullopt;
}

}  // namespace

std::string_view code_text(TranscribeErrorCode code) {
    switch (code) {
        case TranscribeErrorCode::Cancelled: return "cancelled";
        case TranscribeErrorCode::Internal: return "internal";
        case TranscribeErrorCode::NoSpeech: return "no_speech";
        case TranscribeErrorCode::NoCredits: return "no_credits";
        case TranscribeErrorCode::Unauthorized: return "unauthorized";
        case TranscribeErrorCode::RateLimited: return "rate_limited";
        case TranscribeErrorCode::AudioTooLong: return "audio_too_long";
        case TranscribeErrorCode::AudioTooShort: return "audio_too_short";
        case TranscribeErrorCode::AudioUnavailable: return "audio_unavailable";
        case TranscribeErrorCode::ProviderFailed: return "provider_failed";
        case TranscribeErrorCode::RequestConflict: return "request_conflict";
        case TranscribeErrorCode::RequestInProgress: return "request_in_progress";
        case TranscribeErrorCode::ResultUncertain: return "result_uncertain";
        case TranscribeErrorCode::ServiceUnreachable: return "service_unreachable";
    }
    // Reached only by a value outside the enum. Leaving out a default case lets the compiler warn
    // when a new member has no text.
    return "internal";
}

std::string_view code_text(InsertErrorCode code) {
    switch (code) {
        case InsertErrorCode::InsertFailed: return "insert_failed";
        case InsertErrorCode::InsertNoTarget: return "insert_no_target";
        case InsertErrorCode::InsertUnavailable: return "insert_unavailable";
    }
    return "insert_failed";
}

// "insert_failed" is also an InsertErrorCode text, so the text alone does not tell the domain; the
// caller picks the parser.
std::string_view code_text(RunNotice code) {
    switch (code) {
        case RunNotice::Copied: return "copied";
        case RunNotice::Dispatched: return "dispatched";
        case RunNotice::DispatchedCopied: return "dispatched_copied";
        case RunNotice::InsertUncertain: return "insert_uncertain";
        case RunNotice::InsertUncertainCopied: return "insert_uncertain_copied";
        case RunNotice::InsertFailed: return "insert_failed";
        case RunNotice::ClipboardRestoreFailed: return "clipboard_restore_failed";
        case RunNotice::HistorySaveFailed: return "history_save_failed";
        case RunNotice::QueuedFailed: return "queued_failed";
        case RunNotice::OriginalUsed: return "original_used";
        case RunNotice::ActionOffline: return "action_offline";
    }
    return "";
}

// The text is compared as it stands, so the caller trims it first.
bool offers_no_retry(std::string_view code) {
    if (code.empty()) return true;
    if (const auto transcribe = parse_transcribe_error_code(code)) {
        switch (*transcribe) {
            case TranscribeErrorCode::NoSpeech:
            case TranscribeErrorCode::AudioTooShort:
            case TranscribeErrorCode::RequestConflict:
            case TranscribeErrorCode::ResultUncertain: return true;
            // A transcription code added later lands here and offers a retry until it is listed
            // above.
            default: return false;
        }
    }
    const auto insert = parse_insert_error_code(code);
    // An empty optional equals no member, so an unknown text returns false and keeps the retry, as
    // "insert_failed" does.
    return insert == InsertErrorCode::InsertNoTarget || insert == InsertErrorCode::InsertUnavailable;
}

std::optional<TranscribeErrorCode> parse_transcribe_error_code(std::string_view text) {
    // Must name the enum's final member; the same holds for the two parsers below.
    return parse_code(text, TranscribeErrorCode::ServiceUnreachable);
}

std::optional<InsertErrorCode> parse_insert_error_code(std::string_view text) {
    return parse_code(text, InsertErrorCode::InsertUnavailable);
}

std::optional<RunNotice> parse_run_notice(std::string_view text) { return parse_code(text, RunNotice::ActionOffline); }

}  // namespace orvi
