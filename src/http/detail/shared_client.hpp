// The process-wide HTTP client of the account requests, and the request group id that ties the
// requests of one dictation together.
// The shared client is built on the first call (concurrent first callers wait for that one
// build) and kept until the process exits; it is never destroyed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/detail/http_client.hpp"

namespace orvi::http {

inline constexpr std::chrono::milliseconds kSharedClientTotalLimitMs{15'000};

// The shared client (total limit 15 s per request, all else curl's defaults). A failure to build
// it ends the process.
HttpClient& shared_http_client();

// "dictation." followed by the id, for ids of 1 to 80 ASCII letters, digits, ".", "_" or "-";
// none otherwise (the request then goes without a group id).
std::optional<std::string> dictation_request_group_id(std::string_view dictation_id);

}  // namespace orvi::http
