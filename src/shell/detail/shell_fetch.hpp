// Shell fetch: HTTP requests that a page hands to the core, so that they leave through the
// core's HTTP client instead of the web engine (no cross-origin rules for the page, and a key
// in a header never follows a redirect it did not ask for).
//
// A request moves through the registry:
//   open --send--> head in --read_body...--> ended (removed)
//     \--cancel (at any point) --> removed; a send or read in progress fails "Request cancelled"
// Each request belongs to the window that opened it; another window's id is unknown to it.
// Invariants: an entry is removed once its body ended, failed or was cancelled; at most one
// operation works on an entry at a time (a second one is refused); a window holds at most
// `kMaxOpenPerWindow` entries, and entries left untouched for `kIdleLimit` are dropped when the
// next request opens.
// Redirects are answered as responses unless the request allows some (`max_redirections`);
// then they are followed, a POST turned into a GET where HTTP says so, never from https to
// http, and headers that could carry credentials are dropped once the origin changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "http/http.hpp"
#include "runtime/cancel.hpp"
#include "runtime/task.hpp"

namespace orvi::shell {

inline constexpr std::size_t kMaxOpenPerWindow = 32;
inline constexpr std::chrono::minutes kIdleLimit{5};
inline constexpr std::uint32_t kMaxRedirectionsCap = 20;

inline constexpr const char* kFetchCancelledText = "Request cancelled";
inline constexpr const char* kFetchUnknownText = "unknown request id";
inline constexpr const char* kFetchBusyText = "the request is busy with another operation";
inline constexpr const char* kFetchAlreadySentText = "the request was already sent";
inline constexpr const char* kFetchNotSentText = "the request has not been sent";
inline constexpr const char* kFetchDangerText = "turning off TLS certificate checks is not allowed";
inline constexpr const char* kFetchProxyText = "a proxy per request is not supported";
inline constexpr const char* kFetchTooManyText = "too many open requests in this window";

struct FetchRequest {
    http::HttpMethod method = http::HttpMethod::Get;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::uint32_t max_redirections = 0;
    std::optional<std::chrono::milliseconds> connect_timeout_ms;
};

// The request record a page sends: {method, url, headers: [[name, value], ...], body (bytes as
// URL-safe base64 without padding, or null), maxRedirections, connectTimeout (ms), proxy,
// danger}. `decode_body` turns the body text into bytes. Refuses a non-http(s) URL or one outside
// the scope (`http_url_in_scope`), an unknown method, a `danger` record (certificate checks stay on)
// and a `proxy`.
using BodyDecoder = Result<std::string> (*)(std::string_view);
Result<FetchRequest> read_fetch_request(const Json& record, BodyDecoder decode_body);

struct FetchHead {
    long status = 0;
    std::string url;  // the address that answered (after followed redirects)
    std::vector<std::pair<std::string, std::string>> headers;
};

class FetchRegistry {
public:
    explicit FetchRegistry(http::HttpClient& client, const MonotonicClock& clock = system_monotonic_clock())
        : client_(client), clock_(clock) {}

    Result<std::uint64_t> open(const std::string& window, FetchRequest request);
    // Sends the request; answers once the head is in (redirects followed as allowed).
    runtime::Task<Result<FetchHead>> send(std::string window, std::uint64_t id);
    // The next body bytes; none at the end (the entry is then removed).
    runtime::Task<Result<std::optional<std::string>>> read_body(std::string window, std::uint64_t id);
    // False when the id is unknown to the window (already ended or never opened).
    bool cancel(const std::string& window, std::uint64_t id);

    std::size_t open_count() const;

private:
    struct Entry {
        std::string window;
        runtime::CancelSource cancel;
        std::optional<FetchRequest> request;         // until sent
        std::optional<http::HttpResponse> response;  // once the head is in
        bool busy = false;
        MonoTime touched;
    };
    using Key = std::pair<std::string, std::uint64_t>;

    // Takes the entry for one operation; refuses unknown and busy ones.
    Result<std::shared_ptr<Entry>> claim(const std::string& window, std::uint64_t id);
    void release(const std::string& window, std::uint64_t id, const std::shared_ptr<Entry>& entry, bool ended);
    runtime::Task<Result<std::pair<http::HttpResponse, std::string>>> send_following(FetchRequest request,
                                                                                     runtime::CancelToken cancel);

    http::HttpClient& client_;
    const MonotonicClock& clock_;
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<Key, std::shared_ptr<Entry>> entries_;
};

// The request as the HTTP client sends it: no total limit (the page keeps its own deadlines),
// headers that may carry credentials marked sensitive.
http::HttpRequest to_http_request(const FetchRequest& request);

// For tests and the redirect rule: whether two absolute URLs share scheme, host and port.
using http::same_origin;
// The target of a redirect: `location` resolved against `base`; none when it does not resolve
// to an http(s) URL.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

}  // namespace orvi::shell
