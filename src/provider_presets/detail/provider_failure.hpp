// Provider failure classification: turns an own-key provider's failed answer (HTTP status and
// error body) into one failure code, using the failure signal groups of the provider presets.
// Stateless; the groups come from the presets table unless a caller passes its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "provider_presets/detail/provider_presets.hpp"

namespace orvi::provider_presets {

enum class ProviderFailureCode {
    Redirect,
    QuotaExhausted,
    KeyInvalid,
    ModelMissing,
    FormatRejected,
    EndpointMissing,
    TooLarge,
    RateLimited,
    ProviderFailed,
};

// "redirect", "quota_exhausted", "key_invalid", "model_missing", "format_rejected",
// "endpoint_missing", "too_large", "rate_limited", "provider_failed".
std::string_view failure_code_name(ProviderFailureCode code);

struct ProviderFailure {
    ProviderFailureCode code = ProviderFailureCode::ProviderFailed;
    bool retryable = false;
    std::uint16_t status = 0;  // the classified status; 0 when there was none
};

// What one error body says: its candidate codes and its message text, both lower case.
struct ErrorSignals {
    std::vector<std::string> codes;
    std::string text;
};

// Only this many characters (Unicode scalar values) of an error body are looked at.
inline constexpr std::size_t kErrorBodyScanChars = 4096;

// Signals of a parsed body (`body` nullptr when the text is not JSON) and its raw text.
ErrorSignals collect_failure_signals(const Json* body, std::string_view raw_text);
// Signals of a body text: its first 4096 characters, parsed as JSON when they parse.
ErrorSignals read_failure_signals(std::string_view body_text);

enum class WordGroups { Use, Ignore };
// A code equal to one of the group's codes; or, with word groups in use and a non-empty text,
// one non-empty word group whose every part occurs in the text.
bool failure_group_matches(const ErrorSignals& signals, const FailureSignalGroup& group, WordGroups words);

// The classification table, first row that applies (status 0: no status).
ProviderFailure classify_provider_failure(std::uint16_t status, const ErrorSignals& signals,
                                          const FailureSignals& groups);
ProviderFailure classify_provider_failure(std::uint16_t status, const ErrorSignals& signals);

// Status and raw body bytes (invalid UTF-8 read as U+FFFD) classified with the presets'
// groups; an empty body is decided by the status alone.
ProviderFailure parse_service_error_body(std::uint16_t status, std::string_view body_bytes);

}  // namespace orvi::provider_presets
