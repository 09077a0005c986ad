/*
 * Translates error codes in two directions: into the notice kind kept for the user and into the
 * code written to the log. Both compare whole codes, case included, and the log function falls
 * back on the notice mapping for codes it does not know.
 */
#include "text_actions/detail/failure_kinds.hpp"

#include <array>
#include <utility>

namespace orvi::text_actions {

// Different codes may share a kind, as the two endpoint codes do; a code without an entry becomes
// action_failed. The array size is part of its type and has to grow with a new pair.
std::string text_action_failure_kind(std::string_view code) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kKinds{{
        {"no_credits", "action_no_credits"},
        {"rate_limited", "action_rate_limited"},
        {"unauthorized", "action_signed_out"},
        {"insert_failed", "insert_failed"},
        {"action_offline", "action_offline"},
        {"action_stalled", "action_stalled"},
        {"byok_key_invalid", "action_key_invalid"},
        {"byok_model_missing", "action_model_missing"},
        {"byok_quota_exhausted", "action_provider_no_credits"},
        {"byok_endpoint_invalid", "action_provider_address"},
        {"byok_endpoint_not_found", "action_provider_address"},
        {"text_action_not_configured", "text_action_not_configured"},
    }};
    for (const auto& [from, kind] : kKinds) {
        if (code == from) return std::string(kind);
    }
    return "action_failed";
}

std::string logged_failure_code(std::string_view code) {
    static constexpr std::array<std::string_view, 15> kLogged{
        "action_offline",        "action_stalled",     "database_failed",    "empty_response",
        "incomplete_response",   "insert_failed",      "invalid_response",   "no_credits",
        "rate_limited",          "response_too_large", "text_action_failed", "text_action_not_configured",
        "transport_unavailable", "unauthorized",       "provider_failed"};
    for (std::string_view fixed : kLogged) {
        if (code == fixed) return std::string(code);
    }
    // Lets through exactly three digits: http_503 is logged as it is, while http_50 and http_abc
    // end up as action_failed.
    if (code.size() == 8 && code.substr(0, 5) == "http_") {
        bool digits = true;
        for (char c : code.substr(5)) digits = digits && c >= '0' && c <= '9';
        if (digits) return std::string(code);
    }
    if (code.size() >= 5 && code.substr(0, 5) == "byok_") return std::string(code);
    // Free error text, such as a message from the database, is reduced to a fixed kind here
    // instead of being copied into the log.
    return text_action_failure_kind(code);
}

}  // namespace orvi::text_actions
