// The vendor account protocol as the core speaks it: the service base address, the refresh
// address check, URL-safe base64, the access token's identity claims, the `expires_in` rule and
// the session record text. Pure functions; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orvi::account {

// The vendor's API root built into the program.
inline constexpr std::string_view kBuiltInServiceBaseUrl = "https://api.orvi-daruza.de/v1";

// White space trimmed at both ends, then every trailing "/" removed.
std::string normalize_base_url(std::string_view text);

// The environment variable that may point the service at a peer on this machine (tests).
inline constexpr std::string_view kServiceBaseUrlVariable = "ORVI_SERVICE_BASE_URL";

// The override, normalised, when it is an http address on localhost or 127.0.0.1 without
// credentials, query or fragment; none for anything else (including an absent value).
std::optional<std::string> loopback_service_override(const std::optional<std::string>& value);

// The built-in base, normalised, or the loopback override read from the environment.
std::string service_base_url();

// The refresh address for a base: https, or http for localhost / 127.0.0.1 / [::1] only; no
// credentials, query or fragment. Errors are the user-facing texts.
Result<std::string> auth_refresh_url(std::string_view base);

// Host and path of an address, for log fields; none when it does not parse.
struct UrlParts {
    std::string host;
    std::string path;
};
std::optional<UrlParts> url_parts(std::string_view url);

// A token lifetime in seconds: a non-negative integer clamped to 60..3600, anything else
// (absent, negative, fractional, not a number) 3600.
std::int64_t token_lifetime_seconds(const Json* expires_in);

// URL-safe base64 without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Refuses "=" and every character outside the URL-safe alphabet, and impossible lengths.
Result<std::string> base64url_decode(std::string_view text);

struct TokenIdentity {
    std::string email;               // trimmed; may be empty
    std::optional<std::string> sub;  // untrimmed; may be empty
};

// The `email` and `sub` claims of an access token's payload (no signature check).
Result<TokenIdentity> read_token_identity(std::string_view access_token);

// The stored session record: compact, keys ascending; `email` left out when empty, `sub` when
// none.
std::string session_record_json(std::string_view email, std::string_view refresh_token,
                                const std::optional<std::string>& sub);

}  // namespace orvi::account
