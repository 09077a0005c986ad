// HTTP client: libcurl's multi interface driven by one thread per client ("orvi-http").
// Tasks never block on the network: `send` and the body reads suspend the calling task and the
// client's thread wakes it through the runtime (the task resumes on its own executor).
//
// One request moves through:  queued --added--> connecting --sent--> head in --> body streaming
//   --> done | failed. `send` answers at "head in" (status and headers, 1xx skipped; 3xx is the
//   answer unless the request follows redirects, see below). The body is then read chunk by chunk; while the
//   reader falls behind by more than the client's buffer limit the transfer is paused (curl
//   stops reading the socket, so the server's sends block) and it resumes once the reader
//   drains the buffer.
// Every wait races its cancel token: a cancel aborts the transfer and closes its connection.
// A response dropped before its body ended aborts it too; a body read to its end hands the
// connection back to the client's pool for reuse.
// A request that went out on a kept-alive connection which then died before any answer is sent
// again on a new connection only when that is safe (`HttpRequest::repeatable`); otherwise it
// fails, not flagged `not_sent`.
// Header values marked sensitive (and every Authorization header) never appear in error texts
// or in `describe_request`.
// Redirects are followed only where asked for (`HttpRequest::follow_redirects`, else the
// client's option; off by default): at most `kMaxRedirects` answers 301, 302, 303, 307 and 308
// with a Location, each hop a request of its own with the request's limits. A 303, and a 301 or
// 302 to a POST, goes on as GET without the body. Leaving the origin drops the headers that carry
// credentials (Authorization, Proxy-Authorization, Cookie and those marked sensitive); the others
// (a Range among them) go along. `redirect_target` says where a hop may go.
// Like every object tasks wait on, a client must not outlive the runtime of a task still waiting
// on it; destroying the client fails every request still in flight with "HTTP client closed".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "runtime/cancel.hpp"
#include "runtime/task.hpp"

namespace orvi::http {

enum class HttpMethod { Get, Post, Put, Patch, Delete, Head };
std::string_view method_name(HttpMethod method);

enum class HeaderPrivacy { Plain, Sensitive };

struct HttpHeader {
    std::string name;
    std::string value;
    HeaderPrivacy privacy = HeaderPrivacy::Plain;
};

// A request body streamed from a source, for uploads not held in memory at once. `read` runs
// on the client's thread and must not wait on the network or on tasks.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The body's length when known (sent with Content-Length); none sends it chunked.
    virtual std::optional<std::uint64_t> size_bytes() const = 0;
    // Fills the front of `into`; 0 ends the body. An error aborts the request with its text.
    virtual Result<std::size_t> read(std::span<char> into) = 0;
    // Starts over from the first byte (curl asks when it must resend); false when it cannot.
    virtual bool rewind() { return false; }
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    std::vector<HttpHeader> headers;
    // No body, the body's bytes, or a source that streams them.
    std::variant<std::monostate, std::string, std::shared_ptr<BodySource>> body;
    // Limits of this request; none takes the client's default, zero means no limit.
    // total: from the start until the body has been read; connect: until the connection stands;
    // head: until the response head is in; read_idle: the longest wait for more body bytes
    // while the reader keeps up.
    std::optional<std::chrono::milliseconds> total_time_limit_ms;
    std::optional<std::chrono::milliseconds> connect_time_limit_ms;
    std::optional<std::chrono::milliseconds> head_time_limit_ms;
    std::optional<std::chrono::milliseconds> read_idle_limit_ms;
    // Whether the request may go out a second time when the kept-alive connection it was sent
    // on dies before any answer (the server may have acted on it). None: only idempotent
    // methods (GET, HEAD, PUT, DELETE); true for a request the server deduplicates (an
    // idempotency key). A request that may not is failed instead.
    std::optional<bool> repeatable;
    // Whether redirects are followed; none takes the client's option.
    std::optional<bool> follow_redirects;

    HttpRequest& header(std::string name, std::string value, HeaderPrivacy privacy = HeaderPrivacy::Plain);
    // Sets the body and its Content-Type header.
    HttpRequest& bytes_body(std::string bytes, std::string content_type);
    HttpRequest& json_body(std::string json_text);
};

// The method, URL and headers for logs and debug output; sensitive values read "[redacted]".
std::string describe_request(const HttpRequest& request);

enum class HttpFailureKind {
    Timeout,         // a time limit of the request or the client ran out
    Dns,             // the host name could not be resolved
    Connect,         // no connection could be made (refused, unreachable)
    Tls,             // TLS handshake or certificate check failed
    Cancelled,       // the caller's cancel token fired
    InvalidRequest,  // bad URL, unsupported scheme, invalid header name or value
    BodyTooLarge,    // the body exceeded the reader's limit
    Redirect,        // a redirect not followed: too many, or to an address `redirect_target` refuses
    Other,           // anything else curl reports (connection lost, empty reply, ...)
};
std::string_view failure_kind_name(HttpFailureKind kind);  // "timeout", "dns", "connect", ...

struct HttpFailure {
    HttpFailureKind kind = HttpFailureKind::Other;
    std::string text;       // curl's text (never a sensitive header value)
    bool not_sent = false;  // ended before any of the request went out (while connecting)
};

template <class T>
using HttpResult = Result<T, HttpFailure>;

using BodyChunk = std::string;  // raw body bytes

namespace detail {
struct Transfer;
struct ClientCore;
}  // namespace detail

// A response whose head is in. Move-only; not for concurrent use by several tasks.
class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept = default;
    HttpResponse& operator=(HttpResponse&& other) noexcept;
    ~HttpResponse();  // aborts the transfer when the body has not ended

    long status() const { return status_; }
    // The address that answered: the request's, or the last redirect's target.
    const std::string& url() const { return url_; }
    // Headers in arrival order, names as the server wrote them.
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;

    // The next bytes of the body, none at its end. Failures stay: every later read answers the
    // same failure.
    runtime::Task<HttpResult<std::optional<BodyChunk>>> next_body_chunk(runtime::CancelToken cancel = {});
    // The rest of the body; more than `limit_bytes` aborts with BodyTooLarge.
    runtime::Task<HttpResult<std::string>> read_all(std::size_t limit_bytes, runtime::CancelToken cancel = {});

private:
    friend class HttpClient;
    HttpResponse(std::shared_ptr<detail::ClientCore> core, std::shared_ptr<detail::Transfer> transfer, long status,
                 std::vector<std::pair<std::string, std::string>> headers, std::string url);
    void abandon();

    std::shared_ptr<detail::ClientCore> core_;
    std::shared_ptr<detail::Transfer> transfer_;
    long status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string url_;
};

enum class ProxyUse { FromEnvironment, None };

struct HttpClientOptions {
    // Defaults for requests that set none; zero means no limit (connect: curl's own 300 s).
    std::chrono::milliseconds total_time_limit_ms{0};
    std::chrono::milliseconds connect_time_limit_ms{0};
    std::chrono::milliseconds head_time_limit_ms{0};
    std::chrono::milliseconds read_idle_limit_ms{0};
    // Pooled connections idle longer than this are not reused; zero: curl's default (118 s).
    std::chrono::milliseconds idle_connection_limit_ms{0};
    // TCP keep-alive probes after this idle time; zero: off.
    std::chrono::milliseconds tcp_keepalive_ms{0};
    // Body bytes buffered for a reader before the transfer pauses.
    std::size_t body_buffer_limit_bytes = 256 * 1024;
    ProxyUse proxy = ProxyUse::FromEnvironment;
    std::string user_agent;  // empty: no User-Agent header
    // Default for requests that do not say; off: a 3xx is the answer.
    bool follow_redirects = false;
    // Certificates to trust instead of the system's (a PEM file); empty: the system's.
    std::string ca_file;
};

inline constexpr std::uint32_t kMaxRedirects = 10;

// The next address of a redirect from `from`: `location` resolved against it, without its
// fragment. Refused (kind Redirect): a target that is no http(s) URL, https to plain http, and
// plain http anywhere but between loopback hosts (127.0.0.0/8, ::1, localhost).
HttpResult<std::string> redirect_target(std::string_view from, std::string_view location);
// Whether two absolute URLs share scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

class HttpClient {
public:
    // Fails when libcurl or the client's thread cannot start.
    static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientOptions& options() const;

    // Sends the request; answers once the response head is in.
    runtime::Task<HttpResult<HttpResponse>> send(HttpRequest request, runtime::CancelToken cancel = {});

private:
    explicit HttpClient(std::shared_ptr<detail::ClientCore> core);
    runtime::Task<HttpResult<HttpResponse>> send_once(HttpRequest request, runtime::CancelToken cancel);
    std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace orvi::http
