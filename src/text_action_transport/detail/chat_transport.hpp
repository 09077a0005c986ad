// Chat-completions transport of the text actions: the route of an action (the vendor's service
// with the user's account, or an own-key provider of the settings), the one streamed request,
// the reading of its server-sent events with throttled previews, and the failure codes.
//
// One action:  route -> credentials (epoch E read first) -> send (15 s to the response head;
//   the vendor route retries a 401 once with a forced token refresh) -> status check -> stream
//   (previews at most every 40 ms; 8 MiB body, 200,000 characters of text; at most 30 s
//   without a byte from the vendor, 120 s from an own-key provider, then `action_stalled`; a
//   lost connection `action_offline`) -> finish.
// Every header that carries a token or key is sensitive: it never reaches an error text, a log
// or `describe_request`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "http/http.hpp"
#include "provider_presets/provider_presets.hpp"
#include "runtime/cancel.hpp"
#include "runtime/task.hpp"

namespace orvi::text_action_transport {

// Failure codes of this module.
inline constexpr const char* kNotConfigured = "text_action_not_configured";
inline constexpr const char* kTransportUnavailable = "transport_unavailable";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kUnauthorized = "unauthorized";
inline constexpr const char* kOffline = "action_offline";
// The server answered, then its stream stopped: no connection problem of this machine.
inline constexpr const char* kStalled = "action_stalled";
inline constexpr const char* kInvalidResponse = "invalid_response";
inline constexpr const char* kStreamFailed = "text_action_failed";
inline constexpr const char* kIncomplete = "incomplete_response";
inline constexpr const char* kTooLarge = "response_too_large";
inline constexpr const char* kEmptyResponse = "empty_response";

inline constexpr std::chrono::milliseconds kHeadLimitMs{15'000};
// The longest wait for more of a streamed reply; the stream as a whole has no limit. An own-key
// provider's reasoning model may think for a while without sending anything.
inline constexpr std::chrono::milliseconds kVendorStreamIdleLimitMs{30'000};
inline constexpr std::chrono::milliseconds kOwnKeyStreamIdleLimitMs{120'000};
inline constexpr std::size_t kMaxBodyBytes = 8'388'608;
inline constexpr std::size_t kMaxAnswerChars = 200'000;
inline constexpr std::size_t kErrorBodyReadBytes = 65'535;
inline constexpr std::chrono::milliseconds kPreviewSpacingMs{40};
inline constexpr const char* kVendorTextModel = "typing-text";

struct TextActionRoute {
    std::string url;
    std::string model;
    std::optional<std::string> provider_id;
    std::string preset_id;  // empty on the vendor route
    OrderedJson base_body = OrderedJson::object();
    bool vendor = true;
    // How the own-key route sends its key; Bearer also for a preset id no preset has.
    provider_presets::ProviderAuthKind auth_kind = provider_presets::ProviderAuthKind::Bearer;
};

// The vendor route unless `modelSource` is "byok"; `text_action_not_configured` for an own-key
// set-up that cannot be used. `vendor_api_base` is the service's base (path ending in "/v1").
Result<TextActionRoute> resolve_text_action_route(const Json& settings, std::string_view vendor_api_base);

// The request body: the route's base body, then `model`, `stream`, `messages`, and on the
// vendor route `request_group_id` (for a usable dictation id) and `typing_task`.
OrderedJson chat_request_body(const TextActionRoute& route, std::string_view system_message,
                              std::string_view source_text, std::string_view dictation_id, std::string_view action_id);

// The POST with its headers; `secret` is the access token (vendor) or the provider key.
http::HttpRequest build_chat_request(const TextActionRoute& route, const std::string& body_json,
                                     const std::optional<std::string>& secret);

// Own-key classification of a refused reply (status, body) or of a stream error event, as the
// failure code of the class ("byok_key_invalid", "rate_limited", ...).
std::string own_key_failure_code(std::uint16_t status, std::string_view body);
std::string classify_stream_error_event(const Json& event);
// The vendor's code for a refused status: 401 unauthorized, 402 no_credits, 429 rate_limited,
// else "http_" and the status.
std::string vendor_status_code(long status);

// Marks of one request in milliseconds since `start` (the start of route resolution).
struct TransportMarks {
    MonoTime start{};
    std::optional<std::uint64_t> auth, headers, first_text, last_text, stream_end;
    std::optional<std::string> configuration;
};

// The incremental reader of one streamed reply.
class ChatStreamReader {
public:
    explicit ChatStreamReader(bool own_key) : own_key_(own_key) {}
    // One body chunk; a failure code ends the reply.
    Status push(std::string_view chunk);
    // After the body ended (or "[DONE]"): the answer, or its failure code.
    Result<std::string> finish();

    bool done() const { return done_; }
    const std::string& text() const { return text_; }
    std::size_t characters() const { return characters_; }
    const std::optional<std::string>& configuration() const { return configuration_; }

private:
    Status parse_line(std::string_view line);

    bool own_key_;
    std::string buffer_;
    std::string text_;
    std::size_t characters_ = 0;
    std::size_t bytes_ = 0;
    bool done_ = false;
    std::optional<std::string> finish_reason_;
    std::optional<std::string> configuration_;
};

// What a request needs of the account and the credential store.
struct ChatCredentials {
    // Vendor: the cached access token (none when signed out) or the refresh's failure code;
    // with `force` a refresh in any case. Own key: the stored key or none; `force` is unused.
    std::function<runtime::Task<Result<std::optional<std::string>>>(bool force)> fetch;
    std::function<std::uint64_t()> account_epoch = [] { return std::uint64_t{0}; };
};

// Route credentials: reads the epoch, fetches, and checks the epoch again. Records `auth`.
struct RouteSecret {
    std::optional<std::string> secret;
    std::uint64_t epoch = 0;
};
runtime::Task<Result<RouteSecret>> fetch_route_secret(const TextActionRoute& route, ChatCredentials credentials,
                                                      TransportMarks* marks, const MonotonicClock* clock);

struct ChatCall {
    std::shared_ptr<http::HttpClient> client;  // none: the shared client failed to build
    TextActionRoute route;
    std::string body_json;
    RouteSecret secret;
    ChatCredentials credentials;
    // Each grown text to publish; a failure ends the action with its text as the code.
    std::function<Status(const std::string& text)> preview;
    // Called on every vendor reply (the connection is known to be warm).
    std::function<void()> mark_warm;
    TransportMarks* marks = nullptr;
    const MonotonicClock* clock = &system_monotonic_clock();
    runtime::CancelToken cancel;
    std::chrono::milliseconds head_limit_ms = kHeadLimitMs;
    std::chrono::milliseconds vendor_idle_limit_ms = kVendorStreamIdleLimitMs;
    std::chrono::milliseconds own_key_idle_limit_ms = kOwnKeyStreamIdleLimitMs;
};

// Sends the request and reads the reply: the raw answer text or a failure code.
runtime::Task<Result<std::string>> send_chat_request(ChatCall call);

}  // namespace orvi::text_action_transport
