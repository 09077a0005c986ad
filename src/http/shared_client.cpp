// The shared HTTP client and the request group id.
#include "http/detail/shared_client.hpp"

#include <algorithm>
#include <memory>

#include "diagnostics/diagnostics.hpp"

namespace orvi::http {

HttpClient& shared_http_client() {
    // A function-local static: the first caller builds it, concurrent first callers wait.
    static const std::shared_ptr<HttpClient>* const client = [] {
        HttpClientOptions options;
        options.total_time_limit_ms = kSharedClientTotalLimitMs;
        Result<std::shared_ptr<HttpClient>> built = HttpClient::create(std::move(options));
        if (!built.ok()) diagnostics::panic("the shared HTTP client could not be built: " + built.error());
        // Kept for the whole process: no teardown races with tasks still using it at exit.
        return new std::shared_ptr<HttpClient>(std::move(built).value());
    }();
    return **client;
}

std::optional<std::string> dictation_request_group_id(std::string_view dictation_id) {
    constexpr std::size_t kMaxIdChars = 80;
    if (dictation_id.empty() || dictation_id.size() > kMaxIdChars) return std::nullopt;
    const bool allowed = std::all_of(dictation_id.begin(), dictation_id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
    if (!allowed) return std::nullopt;
    return "dictation." + std::string(dictation_id);
}

}  // namespace orvi::http
