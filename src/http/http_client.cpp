// HTTP client: the curl multi loop on the client's thread, the transfers it drives and the task
// side that waits on them.
// Invariants:
//   - Every CURL easy handle and the multi handle are touched only on the client's thread
//     (curl_multi_wakeup excepted); other threads reach it through the command queue.
//   - A transfer ends once: `finished` (body complete) or `failure` is set, never both, never
//     undone. Whoever ends it wakes its waiter; every state change a waiter may wait for
//     (head in, body bytes, end) wakes it.
//   - `paused` is true exactly while curl holds the transfer paused for a full buffer; at most
//     one resume command is queued for it (`resume_queued`).
#include "http/detail/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <pthread.h>
#include <sys/socket.h>

#include "base/unicode.hpp"
#include "http/url.hpp"
#include "runtime/resume.hpp"
#include "platform/platform.hpp"

namespace orvi::http {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Given both to a request refused because the client had already stopped and to transfers still
// active or queued when the client's thread ends.
constexpr const char* kClosedText = "HTTP client closed";
constexpr const char* kCancelledText = "request cancelled";
constexpr const char* kDroppedText = "response dropped before its body ended";
constexpr const char* kNotResentText =
    "the connection was lost before the response; the request may have reached the server and is not sent again";

// Folds only A to Z, so the result does not depend on the locale, and other bytes must match
// exactly. "Content-Type" equals "content-type"; two texts of different length fail before a byte
// is compared.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// RFC 9110 token characters.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also matches the terminating zero of its string, so without the last test a NUL byte
    // would count as a token character.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// The two named headers count as sensitive even when the caller left them unmarked.
// describe_request and the error texts of prepare rely on this to keep values out of messages.
bool is_sensitive(const HttpHeader& header) {
    return header.privacy == HeaderPrivacy::Sensitive || equals_ascii_nocase(header.name, "Authorization") ||
           equals_ascii_nocase(header.name, "Proxy-Authorization");
}

// The result points into `text` and owns nothing. Line ends are cut only at the back, blanks at
// both ends.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Codes not listed become Other. That includes CURLE_ABORTED_BY_CALLBACK, so a refused resend and
// a failed body source share that kind and differ only in the text failure_from picks.
HttpFailureKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpFailureKind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpFailureKind::Dns;
        case CURLE_COULDNT_CONNECT:
            return HttpFailureKind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return HttpFailureKind::Tls;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpFailureKind::InvalidRequest;
        default:
            return HttpFailureKind::Other;
    }
}

bool is_loopback_host(std::string_view host) {
    const std::string lower = unicode::ascii_lower(host);
    if (lower == "localhost" || lower == "[::1]") return true;
    if (!lower.starts_with("127.")) return false;
    int dots = 0;
    for (char c : lower) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

// Other 3xx codes, such as 300 and 304, are not followed; send returns them as ordinary responses
// even if they carry a Location.
bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The last field, not_sent, is false because a server has already answered at least one request by
// the time a redirect is handled.
HttpFailure redirect_failure(std::string text) { return HttpFailure{HttpFailureKind::Redirect, std::move(text), false}; }

// Headers that may carry a credential, dropped when a redirect leaves the origin.
bool carries_credentials(const HttpHeader& header) {
    return header.privacy == HeaderPrivacy::Sensitive || equals_ascii_nocase(header.name, "Authorization") ||
           equals_ascii_nocase(header.name, "Proxy-Authorization") || equals_ascii_nocase(header.name, "Cookie");
}


}  // namespace

// Each view covers a string literal and is therefore zero-terminated, which ClientCore::add relies
// on when it passes data() to curl as a C string.
std::string_view method_name(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get: return "GET";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Patch: return "PATCH";
        case HttpMethod::Delete: return "DELETE";
        case HttpMethod::Head: return "HEAD";
    }
    // Reached only for a value outside the enum. The switch has no default, so a compiler can warn
    // when a new method is not handled.
    return "GET";
}

std::string_view failure_kind_name(HttpFailureKind kind) {
    switch (kind) {
        case HttpFailureKind::Timeout: return "timeout";
        case HttpFailureKind::Dns: return "dns";
        case HttpFailureKind::Connect: return "connect";
        case HttpFailureKind::Tls: return "tls";
        case HttpFailureKind::Cancelled: return "cancelled";
        case HttpFailureKind::InvalidRequest: return "invalid_request";
        case HttpFailureKind::BodyTooLarge: return "body_too_large";
        case HttpFailureKind::Redirect: return "redirect";
        case HttpFailureKind::Other: return "other";
    }
    return "other";
}

// Appends without looking for an earlier header of the same name. Names and values are checked
// later, in prepare. Returning the request lets calls be chained.
HttpRequest& HttpRequest::header(std::string name, std::string value, HeaderPrivacy privacy) {
    headers.push_back(HttpHeader{std::move(name), std::move(value), privacy});
    return *this;
}

// Replaces the body but appends the content type, so the header list grows with each call.
HttpRequest& HttpRequest::bytes_body(std::string bytes, std::string content_type) {
    body = std::move(bytes);
    return header("Content-Type", std::move(content_type));
}

HttpRequest& HttpRequest::json_body(std::string json_text) {
    return bytes_body(std::move(json_text), "application/json");
}

// Gives the method and URL on one line, then one line per header. Header names stay readable when
// their values are hidden, and the body is left out.
std::string describe_request(const HttpRequest& request) {
    std::string text = fmt::format("{} {}", method_name(request.method), request.url);
    for (const HttpHeader& h : request.headers) {
        // Both branches are string_view so the conditional has one type and the header value is
        // not copied.
        text += fmt::format("\n{}: {}", h.name, is_sensitive(h) ? std::string_view("[redacted]") : std::string_view(h.value));
    }
    return text;
}

// Compares scheme, host and effective port. An address that does not parse has no origin in common
// with anything, so send drops credentials in that case.
bool same_origin(std::string_view a, std::string_view b) {
    auto ua = parse_absolute_url(a);
    auto ub = parse_absolute_url(b);
    if (!ua || !ub) return false;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST}) {
        auto pa = url_part(ua, part), pb = url_part(ub, part);
        if (!pa || !pb || unicode::ascii_lower(*pa) != unicode::ascii_lower(*pb)) return false;
    }
    char* pa = nullptr;
    char* pb = nullptr;
    curl_url_get(ua.get(), CURLUPART_PORT, &pa, CURLU_DEFAULT_PORT);
    curl_url_get(ub.get(), CURLUPART_PORT, &pb, CURLU_DEFAULT_PORT);
    const bool same = pa != nullptr && pb != nullptr && std::string_view(pa) == std::string_view(pb);
    curl_free(pa);
    curl_free(pb);
    return same;
}

HttpResult<std::string> redirect_target(std::string_view from, std::string_view location) {
    auto url = parse_absolute_url(from);
    if (!url) return fail(redirect_failure("redirect from an invalid address"));
    const std::string owned(location);
    // A NUL inside the value would cut the C string short and a different address would be
    // followed, so it is refused. CURLU_NON_SUPPORT_SCHEME lets unknown schemes parse, so they get
    // the more exact message of the scheme check below.
    if (owned.empty() || owned.find('\0') != std::string::npos ||
        curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return fail(redirect_failure("redirect to an invalid address"));
    }
    // A fragment is not part of what goes to a server, so it is cleared before the address becomes
    // the next request's URL.
    curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
    auto text = url_part(url, CURLUPART_URL);
    auto scheme = url_part(url, CURLUPART_SCHEME);
    auto host = url_part(url, CURLUPART_HOST);
    if (!text || !scheme || !host || (*scheme != "http" && *scheme != "https")) {
        return fail(redirect_failure("redirect to an address that is not http or https"));
    }
    // `url` now holds the target, so the starting address has to be parsed again to read its
    // scheme and host.
    auto from_url = parse_absolute_url(from);
    const std::string from_scheme = url_part(from_url, CURLUPART_SCHEME).value_or("");
    const std::string from_host = url_part(from_url, CURLUPART_HOST).value_or("");
    if (*scheme == "http") {
        // The host only: a target's path and query may hold a signed token.
        if (from_scheme == "https") return fail(redirect_failure("redirect from https to plain http refused (" + *host + ")"));
        if (!is_loopback_host(from_host) || !is_loopback_host(*host)) {
            return fail(redirect_failure("redirect to plain http refused (" + *host + ")"));
        }
    }
    return std::move(*text);
}

namespace detail {

// Zero switches a limit off; a zero `connect` leaves curl's own default in force. `connect` is
// handed to curl, the other three are checked by ClientCore::enforce_limits.
struct Limits {
    milliseconds total{0}, connect{0}, head{0}, read_idle{0};
};

// One request on the wire, shared by the client's thread and the task that waits on it. Shared
// pointers in `active`, in queued commands, in the response and in the cancel callback keep it
// alive. The destructor does not free `easy`: remove() or a failing add() has done that before the
// last reference goes.
struct Transfer {
    // Fixed before the transfer reaches the client's thread.
    HttpRequest request;
    Limits limits;
    // Bound on unread body bytes before curl is paused. A single delivery into an empty buffer may
    // exceed it, see on_body.
    std::size_t buffer_limit_bytes = 0;
    std::vector<std::string> curl_headers;  // "Name: value" lines
    bool may_resend = false;                // safe to send again after a reused connection died

    // Client thread only.
    CURL* easy = nullptr;
    // curl keeps a pointer to this list and does not copy it, so it is freed only with the
    // transfer, after the easy handle is gone.
    curl_slist* header_list = nullptr;
    // curl writes its error detail straight into this array, so the transfer must stay at its
    // address while the handle lives. An empty text means curl gave no detail.
    char error_text[CURL_ERROR_SIZE] = {};
    Clock::time_point started{};
    // Start of the read-idle countdown; moved forward when the transfer is added, when the head is
    // complete, when body bytes arrive and when a paused transfer resumes.
    Clock::time_point last_data{};
    // Header lines are gathered here without the lock and moved into `headers` in one step once
    // the head is complete, so a waiter does not see half a head.
    std::vector<std::pair<std::string, std::string>> pending_headers;
    std::string source_error;
    // Tells a resend stopped by on_prereq apart from a failing body source, since curl reports the
    // same code for both.
    bool resend_refused = false;

    // Set once the connection stands and the request starts going out.
    std::atomic<bool> sent{false};

    // Guarded by `mutex`.
    std::mutex mutex;
    bool head_ready = false;
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string buffer;
    bool finished = false;
    std::optional<HttpFailure> failure;
    bool paused = false;
    bool resume_queued = false;
    // There is one slot, so only one task may wait on a transfer at a time; a second waiter would
    // replace the first. It is called even when nobody waits, so calling an empty Resume has to be
    // harmless.
    runtime::detail::Resume waiter;

    ~Transfer() {
        if (header_list) curl_slist_free_all(header_list);
    }

    // The caller must hold `mutex`.
    bool ended_locked() const { return finished || failure.has_value(); }

    // Ends the transfer with `outcome` (none: body complete) unless it has ended already.
    void end(std::optional<HttpFailure> outcome) {
        std::unique_lock lock(mutex);
        // The first outcome wins. If a cancellation ends the transfer and curl then reports
        // completion, the second call returns here and the cancellation stands.
        if (ended_locked()) return;
        if (outcome) {
            failure = std::move(outcome);
        } else {
            finished = true;
        }
        // The waiter is taken out under the lock but called after unlocking, because a task that
        // continues at once locks this mutex again in take_body or send_once.
        runtime::detail::Resume r = std::move(waiter);
        lock.unlock();
        r();
    }

    // Must be called with `lock` held and returns with it released, so the caller may not touch
    // guarded fields afterwards.
    void wake_locked(std::unique_lock<std::mutex>& lock) {
        runtime::detail::Resume r = std::move(waiter);
        lock.unlock();
        r();
    }
};

enum class WaitFor { Head, Body };

// An ended transfer is ready for either wait, otherwise a waiter would sleep on something that can
// no longer change. Ready for Head therefore does not mean a head arrived; send_once checks that
// itself.
bool ready_locked(const Transfer& t, WaitFor what) {
    if (t.ended_locked()) return true;
    return what == WaitFor::Head ? t.head_ready : !t.buffer.empty();
}

// The shared pointer keeps the transfer alive while the command waits in the queue, even if the
// task that posted it is gone.
struct Command {
    enum class Kind { Add, Resume, Abort } kind;
    std::shared_ptr<Transfer> transfer;
    std::optional<HttpFailure> reason;  // for Abort
};

// State shared by the HttpClient, its responses and the client's thread. Responses may outlive the
// HttpClient and keep this object alive; by then the thread has ended and post() refuses new
// commands.
struct ClientCore {
    explicit ClientCore(HttpClientOptions opts) : options(std::move(opts)) {}
    ~ClientCore() {
        // No other thread uses the multi handle here: either the HttpClient's destructor has
        // joined the thread through stop(), or the thread never started.
        if (multi) curl_multi_cleanup(multi);
    }

    // Queues a command for the client's thread; false once the client is closed.
    bool post(Command command) {
        std::lock_guard lock(commands_mutex);
        // Checked under the same lock that guards the queue, so a command is either refused or
        // seen by run(), at the latest in its closing sweep.
        if (stopping) return false;
        commands.push_back(std::move(command));
        // Without the wakeup the client's thread could sleep in curl_multi_poll for up to a second
        // before it saw the command.
        curl_multi_wakeup(multi);
        return true;
    }

    void abort(const std::shared_ptr<Transfer>& t, HttpFailure reason) {
        // Ending comes first and on the calling thread, so the waiter does not depend on the
        // client's thread to wake. The queued command then frees the curl handle. A refused post
        // needs no handling, because run() removes the active transfers itself when it closes.
        t->end(reason);
        post(Command{Command::Kind::Abort, t, std::move(reason)});
    }

    void stop() {
        {
            std::lock_guard lock(commands_mutex);
            // Only the first call joins the thread; later calls return at once. It must not run on
            // the client's own thread, which cannot join itself.
            if (stopping) return;
            stopping = true;
            curl_multi_wakeup(multi);
        }
        // The lock is released before joining because run() needs it to see `stopping`.
        if (thread.joinable()) thread.join();
    }

    void run();
    void add(const std::shared_ptr<Transfer>& t);
    void resume(const std::shared_ptr<Transfer>& t);
    void remove(Transfer* t);
    void finish(CURL* easy, CURLcode code);
    std::optional<Clock::time_point> enforce_limits();

    HttpClientOptions options;
    // Set by HttpClient::create before the thread starts, since run() uses it from its first pass.
    CURLM* multi = nullptr;
    std::thread thread;

    std::mutex commands_mutex;
    std::vector<Command> commands;  // guarded
    bool stopping = false;          // guarded

    // Client thread only.
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;
};

namespace {

// Called when the connection stands and the request is about to go out. A second call means
// curl is about to send the request again on a new connection, because the kept-alive one it
// went out on died before any answer; the server may have acted on it, so a request that is
// not safe to repeat ends here instead.
// Connections are opened close-on-exec, so that no program this one starts holds them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    // Setting the flag in the socket call itself leaves no moment in which another thread could
    // start a program that inherits the descriptor.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_prereq(void* data, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(data);
    // exchange returns the earlier value, so the first call sees false and lets the request go. On
    // a second call a GET passes by default, while a POST not marked repeatable is aborted.
    if (t->sent.exchange(true) && !t->may_resend) {
        t->resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Every path returns the full byte count, because any other value makes curl fail the
    // transfer.
    const size_t total = size * count;
    {
        std::lock_guard lock(t->mutex);
        if (t->head_ready) return total;  // trailers
    }
    std::string_view line(data, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A new status line starts a new head, so lines collected for an earlier one are dropped.
    if (line.starts_with("HTTP/")) {
        t->pending_headers.clear();
        return total;
    }
    if (line.empty()) {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200) {  // an interim answer; the real head follows
            t->pending_headers.clear();
            return total;
        }
        // Status, headers and `head_ready` change under one lock, so send_once finds them all in
        // place once it is woken.
        std::unique_lock lock(t->mutex);
        t->head_ready = true;
        t->status = code;
        t->headers = std::move(t->pending_headers);
        t->pending_headers.clear();
        // The read-idle limit counts from the head on, so the time the server took to answer does
        // not use it up.
        t->last_data = Clock::now();
        t->wake_locked(lock);
        return total;
    }
    // A line that starts with a blank continues the previous header: "X-Note: a" followed by "  b"
    // is stored as "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !t->pending_headers.empty()) {
        t->pending_headers.back().second += ' ';
        t->pending_headers.back().second += trim_blanks(line);
        return total;
    }
    const size_t colon = line.find(':');
    // A line without a colon is skipped yet reported as consumed, so it does not end the transfer.
    if (colon == std::string_view::npos) return total;
    // Repeated headers are kept as separate entries in order of arrival.
    t->pending_headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                    std::string(trim_blanks(line.substr(colon + 1))));
    return total;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t total = size * count;
    std::unique_lock lock(t->mutex);
    // Another thread can end the transfer before its Abort command is handled. Taking none of the
    // bytes makes curl stop with an error, and the end() that follows changes nothing because the
    // failure is already set.
    if (t->failure) return 0;  // abandoned: stop the transfer
    // With a limit of 100 and 60 bytes waiting, a delivery of 50 pauses the transfer. An empty
    // buffer takes even 150 bytes; otherwise a delivery larger than the limit could never get
    // through.
    if (!t->buffer.empty() && t->buffer.size() + total > t->buffer_limit_bytes) {
        t->paused = true;
        // curl keeps the refused bytes and delivers them again after the resume, so nothing may be
        // appended here.
        return CURL_WRITEFUNC_PAUSE;
    }
    t->buffer.append(data, total);
    t->last_data = Clock::now();
    t->wake_locked(lock);
    return total;
}

// Runs on the client's thread, so a source that blocks holds up all transfers of this client. A
// result of 0 bytes tells curl that the body is complete. add() installs this callback only for
// BodySource bodies, which the std::get needs.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto& source = std::get<std::shared_ptr<BodySource>>(t->request.body);
    Result<std::size_t> got = source->read(std::span<char>(buffer, size * count));
    if (!got.ok()) {
        // Kept because curl reports only that a callback aborted; failure_from puts this text into
        // the failure.
        t->source_error = std::move(got).error();
        return CURL_READFUNC_ABORT;
    }
    // Clamped so that curl is never told of more bytes than its buffer holds.
    return std::min(*got, size * count);
}

// curl calls this when it has to send the body again. Only a return to the very start is
// supported, and only if the source can rewind.
int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    auto& source = std::get<std::shared_ptr<BodySource>>(t->request.body);
    if (offset == 0 && origin == SEEK_SET && source->rewind()) return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_CANTSEEK;
}

template <class V>
void set(CURL* easy, CURLoption option, V value, CURLcode& first_error) {
    // curl_easy_setopt is variadic and converts nothing, so `value` must already have the type the
    // option expects; that is why callers write 1L or curl_off_t{0}. Only the first error is kept,
    // and add() checks it once after all options.
    const CURLcode rc = curl_easy_setopt(easy, option, value);
    if (rc != CURLE_OK && first_error == CURLE_OK) first_error = rc;
}

// The causes this code knows are tried before curl's own text, because for an aborted callback
// curl can only say that it was aborted.
HttpFailure failure_from(CURLcode code, const Transfer& t) {
    HttpFailure f;
    f.kind = kind_of(code);
    // `sent` is set by on_prereq, so a failure before that point, such as a name that does not
    // resolve, is reported as not sent.
    f.not_sent = !t.sent.load();
    if (code == CURLE_ABORTED_BY_CALLBACK && t.resend_refused) {
        f.text = kNotResentText;
    } else if (code == CURLE_ABORTED_BY_CALLBACK && !t.source_error.empty()) {
        f.text = "request body failed: " + t.source_error;
    } else if (t.error_text[0] != '\0') {
        f.text = fmt::format("{}: {}", curl_easy_strerror(code), t.error_text);
    } else {
        f.text = curl_easy_strerror(code);
    }
    return f;
}

HttpFailure timeout_failure(const Transfer& t, std::string text) {
    return HttpFailure{HttpFailureKind::Timeout, std::move(text), !t.sent.load()};
}

}  // namespace

// Puts a queued transfer on the multi handle. On success it enters `active`, and remove() must
// take it out again. On failure it ends here as not sent, with `easy` null, and never enters
// `active`.
void ClientCore::add(const std::shared_ptr<Transfer>& t) {
    CURL* easy = curl_easy_init();
    if (!easy) {
        t->end(HttpFailure{HttpFailureKind::Other, "could not create a curl handle", true});
        return;
    }
    t->easy = easy;
    CURLcode err = CURLE_OK;
    // Refers to the transfer's own copy on purpose: curl keeps pointers to the body bytes instead
    // of copying them, so the request must stay unchanged while the handle lives. Redirects are
    // switched off in curl because HttpClient::send follows them with its own rules.
    const HttpRequest& rq = t->request;
    set(easy, CURLOPT_URL, rq.url.c_str(), err);
    set(easy, CURLOPT_PRIVATE, static_cast<void*>(t.get()), err);
    set(easy, CURLOPT_ERRORBUFFER, t->error_text, err);
    set(easy, CURLOPT_NOSIGNAL, 1L, err);
    set(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket, err);
    set(easy, CURLOPT_PROTOCOLS_STR, "http,https", err);
    set(easy, CURLOPT_FOLLOWLOCATION, 0L, err);
    set(easy, CURLOPT_SSL_VERIFYPEER, 1L, err);
    set(easy, CURLOPT_SSL_VERIFYHOST, 2L, err);
    set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, err);
    set(easy, CURLOPT_HEADERFUNCTION, &on_header, err);
    set(easy, CURLOPT_HEADERDATA, static_cast<void*>(t.get()), err);
    set(easy, CURLOPT_WRITEFUNCTION, &on_body, err);
    set(easy, CURLOPT_WRITEDATA, static_cast<void*>(t.get()), err);
    set(easy, CURLOPT_PREREQFUNCTION, &on_prereq, err);
    set(easy, CURLOPT_PREREQDATA, static_cast<void*>(t.get()), err);
    if (t->limits.connect.count() > 0) set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->limits.connect.count()), err);
    if (options.idle_connection_limit_ms.count() > 0) {
        // curl takes whole seconds here, so the value is rounded down but kept at 1 or more: 1999
        // ms gives 1, and 400 ms gives 1 instead of 0.
        const long seconds = std::max<long>(1, static_cast<long>(options.idle_connection_limit_ms.count() / 1000));
        set(easy, CURLOPT_MAXAGE_CONN, seconds, err);
    }
    if (options.tcp_keepalive_ms.count() > 0) {
        // The same rounding as above. With 30000 ms the first probe goes out after 30 idle seconds
        // and further ones follow at 30 second intervals.
        const long seconds = std::max<long>(1, static_cast<long>(options.tcp_keepalive_ms.count() / 1000));
        set(easy, CURLOPT_TCP_KEEPALIVE, 1L, err);
        set(easy, CURLOPT_TCP_KEEPIDLE, seconds, err);
        set(easy, CURLOPT_TCP_KEEPINTVL, seconds, err);
    }
    // Left alone, curl picks up a proxy from environment variables.
    if (options.proxy == ProxyUse::None) set(easy, CURLOPT_PROXY, "", err);
    if (!options.user_agent.empty()) set(easy, CURLOPT_USERAGENT, options.user_agent.c_str(), err);
    if (!options.ca_file.empty()) set(easy, CURLOPT_CAINFO, options.ca_file.c_str(), err);

    const bool has_body = !std::holds_alternative<std::monostate>(rq.body) && rq.method != HttpMethod::Head;
    // The order of these branches matters: HEAD comes first, so a body set on such a request is
    // ignored. A POST without a body gets an explicit length of zero, since curl would otherwise
    // look for data through its read callback.
    if (rq.method == HttpMethod::Head) {
        set(easy, CURLOPT_NOBODY, 1L, err);
    } else if (auto* bytes = std::get_if<std::string>(&rq.body)) {
        set(easy, CURLOPT_POSTFIELDS, bytes->data(), err);
        set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()), err);
    } else if (auto* source = std::get_if<std::shared_ptr<BodySource>>(&rq.body)) {
        set(easy, CURLOPT_POST, 1L, err);
        set(easy, CURLOPT_READFUNCTION, &on_read, err);
        set(easy, CURLOPT_READDATA, static_cast<void*>(t.get()), err);
        set(easy, CURLOPT_SEEKFUNCTION, &on_seek, err);
        set(easy, CURLOPT_SEEKDATA, static_cast<void*>(t.get()), err);
        // An unknown size is passed as -1; prepare has then asked for chunked encoding, unless the
        // caller set Transfer-Encoding itself.
        const auto size = (*source)->size_bytes();
        set(easy, CURLOPT_POSTFIELDSIZE_LARGE, size ? static_cast<curl_off_t>(*size) : curl_off_t{-1}, err);
    } else if (rq.method == HttpMethod::Post) {
        set(easy, CURLOPT_POSTFIELDS, "", err);
        set(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}, err);
    } else if (rq.method == HttpMethod::Get) {
        set(easy, CURLOPT_HTTPGET, 1L, err);
    }
    // The body options above make curl send POST, so other methods must have their name put back:
    // a PUT with bytes would otherwise go out as POST. A DELETE without a body matches no branch
    // above and gets its name only here. A plain GET, POST or HEAD needs no override.
    if (rq.method != HttpMethod::Post && rq.method != HttpMethod::Head && (has_body || rq.method != HttpMethod::Get)) {
        set(easy, CURLOPT_CUSTOMREQUEST, method_name(rq.method).data(), err);
    }

    for (const std::string& line : t->curl_headers) {
        // On failure curl_slist_append returns null and leaves the old list intact. Keeping the
        // result apart preserves the pointer the destructor has to free.
        curl_slist* grown = curl_slist_append(t->header_list, line.c_str());
        if (!grown) {
            err = CURLE_OUT_OF_MEMORY;
            break;
        }
        t->header_list = grown;
    }
    if (t->header_list) set(easy, CURLOPT_HTTPHEADER, t->header_list, err);

    if (err == CURLE_OK) {
        const CURLMcode added = curl_multi_add_handle(multi, easy);
        if (added != CURLM_OK) {
            t->end(HttpFailure{HttpFailureKind::Other, curl_multi_strerror(added), true});
            // The handle never joined the multi handle, so it is cleaned up directly instead of
            // through remove().
            curl_easy_cleanup(easy);
            t->easy = nullptr;
            return;
        }
    } else {
        t->end(HttpFailure{HttpFailureKind::InvalidRequest, fmt::format("request setup failed: {}", curl_easy_strerror(err)), true});
        curl_easy_cleanup(easy);
        t->easy = nullptr;
        return;
    }
    // Limits count from here, so time spent in the command queue is not included.
    t->started = Clock::now();
    t->last_data = t->started;
    // The callbacks hold only a raw pointer to the transfer; this entry keeps it valid until
    // remove() has destroyed the handle.
    active.emplace(t.get(), t);
}

// Does nothing for a transfer that is not active, so a late Abort or a second removal is harmless.
// It does not end the transfer: callers do that, or no waiter would wake.
void ClientCore::remove(Transfer* t) {
    auto it = active.find(t);
    if (it == active.end()) return;
    // Erasing the entry may drop the last other reference, so this one holds the transfer until
    // its handle is gone.
    std::shared_ptr<Transfer> keep = std::move(it->second);
    active.erase(it);
    // A handle must leave the multi handle before it is cleaned up. If its transfer was still
    // running, curl closes the connection or ends its stream.
    curl_multi_remove_handle(multi, keep->easy);
    curl_easy_cleanup(keep->easy);
    keep->easy = nullptr;
}

void ClientCore::resume(const std::shared_ptr<Transfer>& t) {
    // The transfer may have finished or been aborted while the command was queued; its handle is
    // then already gone.
    if (!active.contains(t.get())) return;
    {
        std::lock_guard lock(t->mutex);
        // Cleared before the check below, so that a later pause can queue a new resume even if
        // this one finds nothing to do.
        t->resume_queued = false;
        if (!t->paused) return;
        t->paused = false;
    }
    // The time spent paused was the reader's, not the server's. Without this reset the read-idle
    // limit could expire right after resuming.
    t->last_data = Clock::now();
    // curl may call on_body from inside this call, which locks the same mutex and may pause again.
    // So the lock must be released and `paused` cleared beforehand.
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
}

void ClientCore::finish(CURL* easy, CURLcode code) {
    void* data = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
    auto* t = static_cast<Transfer*>(data);
    // The pointer is looked up in `active` before it is used, and `keep` then holds the transfer
    // across remove(), which drops the map's reference.
    auto it = active.find(t);
    if (it == active.end()) return;
    std::shared_ptr<Transfer> keep = it->second;
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        {
            std::lock_guard lock(t->mutex);
            if (!t->head_ready) {  // a head without the closing blank line
                t->head_ready = true;
                t->status = status;
                t->headers = std::move(t->pending_headers);
            }
        }
        remove(t);
        keep->end(std::nullopt);
    } else {
        HttpFailure failure = failure_from(code, *t);
        remove(t);
        keep->end(std::move(failure));
    }
}

// Aborts the transfers whose limits ran out; answers when the next limit falls due.
std::optional<Clock::time_point> ClientCore::enforce_limits() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    auto consider = [&next](Clock::time_point due) {
        if (!next || due < *next) next = due;
    };
    // Collected first and handled after the loop, because remove() erases from `active` and would
    // invalidate the iteration.
    std::vector<std::pair<std::shared_ptr<Transfer>, HttpFailure>> expired;
    for (auto& [raw, t] : active) {
        bool head_ready, paused;
        {
            std::lock_guard lock(t->mutex);
            head_ready = t->head_ready;
            paused = t->paused;
        }
        const Limits& l = t->limits;
        // The limits are tested in the order total, head, read idle, and the first one passed
        // names the failure. Each limit still running offers its due time as the next wakeup.
        if (l.total.count() > 0) {
            const auto due = t->started + l.total;
            if (now >= due) {
                expired.emplace_back(t, timeout_failure(*t, fmt::format("request timed out after {} ms", l.total.count())));
                continue;
            }
            consider(due);
        }
        if (l.head.count() > 0 && !head_ready) {
            const auto due = t->started + l.head;
            if (now >= due) {
                expired.emplace_back(t, timeout_failure(*t, fmt::format("no response head within {} ms", l.head.count())));
                continue;
            }
            consider(due);
        }
        // Applies only between the head and the end of the body, and not while paused, since a
        // slow reader is not a silent server. With a limit of 5000 ms and the last bytes at second
        // 12 it falls due at second 17; bytes at second 14 move that to 19.
        if (l.read_idle.count() > 0 && head_ready && !paused) {
            const auto due = t->last_data + l.read_idle;
            if (now >= due) {
                expired.emplace_back(t, timeout_failure(*t, fmt::format("no body data for {} ms", l.read_idle.count())));
                continue;
            }
            consider(due);
        }
    }
    for (auto& [t, failure] : expired) {
        remove(t.get());
        t->end(std::move(failure));
    }
    return next;
}

// Each pass handles queued commands, lets curl work, finishes completed transfers, applies the
// limits and sleeps until something can happen. All curl handles are driven from this loop.
void ClientCore::run() {
    platform::set_current_thread_name("orvi-http");
    for (;;) {
        std::vector<Command> batch;
        {
            std::lock_guard lock(commands_mutex);
            if (stopping) break;
            // Swapped out so the commands run without the lock: handling one can wake a task that
            // posts another, and post() takes this mutex.
            batch.swap(commands);
        }
        for (Command& c : batch) {
            switch (c.kind) {
                case Command::Kind::Add:
                    add(c.transfer);
                    break;
                case Command::Kind::Resume:
                    resume(c.transfer);
                    break;
                case Command::Kind::Abort:
                    // Commands run in queue order, so the Add of this transfer has been handled
                    // already. If that add failed, there is nothing to remove.
                    remove(c.transfer.get());
                    // Changes nothing when the command came from abort(), which has already ended
                    // the transfer.
                    if (c.reason) c.transfer->end(std::move(*c.reason));
                    break;
            }
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            // The fields are passed on by value because finish() removes the handle, after which
            // `msg` is no longer valid.
            if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
        }
        const auto next = enforce_limits();
        // Upper bound on the sleep, also used when no limit is running.
        int wait_ms = 1000;
        if (next) {
            // Rounded up so that 0.4 ms left becomes a wait of 1 ms; rounded down it would be 0,
            // and the loop would spin until the limit fell due. A due time already past is clamped
            // to 0.
            const auto left = std::chrono::ceil<milliseconds>(*next - Clock::now()).count();
            wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
        }
        // Returns early on socket activity or on curl_multi_wakeup.
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    // Closed: fail what is still in flight or queued.
    std::vector<Command> left;
    {
        // `stopping` is set by now, so post() adds nothing more and this swap takes the last
        // commands.
        std::lock_guard lock(commands_mutex);
        left.swap(commands);
    }
    // Marked as possibly sent, because an active transfer may already have reached the server.
    // Requests still in the queue are reported as not sent below.
    const HttpFailure closed{HttpFailureKind::Other, kClosedText, false};
    while (!active.empty()) {
        // Starts from the beginning each time because remove() erases the entry.
        std::shared_ptr<Transfer> t = active.begin()->second;
        remove(t.get());
        t->end(closed);
    }
    for (Command& c : left) {
        // Resume and Abort need no answer: their transfers were ended by the loop above or before
        // the command was queued.
        if (c.kind == Command::Kind::Add) c.transfer->end(HttpFailure{HttpFailureKind::Other, kClosedText, true});
    }
}

namespace {

// A transfer ready for the client's thread, or why the request cannot be sent.
HttpResult<std::shared_ptr<Transfer>> prepare(HttpRequest request, const HttpClientOptions& options) {
    // Everything refused in prepare is marked as not sent, since no connection has been touched.
    auto invalid = [](std::string text) { return fail(HttpFailure{HttpFailureKind::InvalidRequest, std::move(text), true}); };
    CURLU* url = curl_url();
    if (!url) return fail(HttpFailure{HttpFailureKind::Other, "out of memory", true});
    // Parsed only as a check; curl later reads the URL from the text again. With no flags a scheme
    // is required, so "example.com/x" is refused.
    const CURLUcode parsed = curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0);
    char* scheme = nullptr;
    const bool scheme_ok = parsed == CURLUE_OK && curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
    // Copied before curl_free releases it; the null case is handled because a std::string cannot
    // be built from a null pointer.
    const std::string scheme_text = scheme ? scheme : "";
    curl_free(scheme);
    curl_url_cleanup(url);
    if (parsed != CURLUE_OK) return invalid(fmt::format("invalid URL: {}", curl_url_strerror(parsed)));
    if (!scheme_ok || (scheme_text != "http" && scheme_text != "https")) {
        return invalid(fmt::format("unsupported URL scheme `{}`", scheme_text));
    }

    auto t = std::make_shared<Transfer>();
    bool has_content_type = false, has_expect = false, has_transfer_encoding = false;
    for (const HttpHeader& h : request.headers) {
        // The token rule excludes blanks, colons and line breaks, so a name cannot spill into the
        // value or into another header line.
        if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_token_char)) {
            return invalid(fmt::format("invalid header name `{}`", is_sensitive(h) ? "[redacted]" : h.name));
        }
        // A line break would start a new header line, and a NUL would cut the value short when the
        // line is passed to curl as a C string.
        const bool bad_value = std::any_of(h.value.begin(), h.value.end(), [](char c) {
            return c == '\r' || c == '\n' || c == '\0';
        });
        if (bad_value) return invalid(fmt::format("invalid value for header `{}`", h.name));
        has_content_type = has_content_type || equals_ascii_nocase(h.name, "Content-Type");
        has_expect = has_expect || equals_ascii_nocase(h.name, "Expect");
        has_transfer_encoding = has_transfer_encoding || equals_ascii_nocase(h.name, "Transfer-Encoding");
        // curl drops a header written "Name:"; "Name;" sends it empty.
        t->curl_headers.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    const bool has_body = !std::holds_alternative<std::monostate>(request.body);
    // curl would add a form content type and "Expect: 100-continue" of its own.
    if ((has_body || request.method == HttpMethod::Post) && !has_content_type) {
        t->curl_headers.emplace_back("Content-Type:");
    }
    if (!has_expect) t->curl_headers.emplace_back("Expect:");
    if (auto* source = std::get_if<std::shared_ptr<BodySource>>(&request.body)) {
        // add() and on_read dereference the source without a check, so a null pointer has to be
        // stopped here.
        if (!*source) return invalid("empty body source");
        // Only a missing size calls for chunked encoding; a known size of 0 is sent as a length.
        if (!(*source)->size_bytes() && !has_transfer_encoding) t->curl_headers.emplace_back("Transfer-Encoding: chunked");
    }

    // A value in the request replaces the client's default even when it is 0, which switches that
    // limit off for this request.
    t->limits.total = request.total_time_limit_ms.value_or(options.total_time_limit_ms);
    t->limits.connect = request.connect_time_limit_ms.value_or(options.connect_time_limit_ms);
    t->limits.head = request.head_time_limit_ms.value_or(options.head_time_limit_ms);
    t->limits.read_idle = request.read_idle_limit_ms.value_or(options.read_idle_limit_ms);
    // A configured 0 becomes 1, which in on_body means one delivery at a time.
    t->buffer_limit_bytes = std::max<std::size_t>(1, options.body_buffer_limit_bytes);
    const bool idempotent = request.method == HttpMethod::Get || request.method == HttpMethod::Head ||
                            request.method == HttpMethod::Put || request.method == HttpMethod::Delete;
    // By default GET, HEAD, PUT and DELETE may be sent again and POST and PATCH may not;
    // `repeatable` overrides this in both directions.
    t->may_resend = request.repeatable.value_or(idempotent);
    // Moved last, since all the checks above still read the request.
    t->request = std::move(request);
    return t;
}

// Ends the transfer as cancelled (waking its waiter) and has the client drop its connection.
void cancel_transfer(const std::shared_ptr<ClientCore>& core, const std::shared_ptr<Transfer>& t) {
    core->abort(t, HttpFailure{HttpFailureKind::Cancelled, kCancelledText, !t->sent.load()});
}

runtime::CancelRegistration watch_cancel(const runtime::CancelToken& cancel, std::shared_ptr<ClientCore> core,
                                         std::shared_ptr<Transfer> t) {
    // The callback holds shared pointers to the core and the transfer, so both stay valid whenever
    // the cancellation arrives.
    if (!cancel.cancellable()) return {};
    auto on_cancel = [core = std::move(core), t = std::move(t)] { cancel_transfer(core, t); };
    return cancel.on_cancel(std::move(on_cancel));
}

// Suspends until the transfer is ready for `what` (or has ended).
runtime::Task<void> wait_ready(std::shared_ptr<Transfer> t, WaitFor what) {
    auto arm = [t, what](runtime::detail::Resume r) {
        // Checking and storing the waiter happen under one lock. Otherwise the transfer could
        // change between the two steps, find no waiter to wake, and leave the task suspended for
        // good.
        std::unique_lock lock(t->mutex);
        if (ready_locked(*t, what)) {
            lock.unlock();
            r();
            return;
        }
        t->waiter = std::move(r);
    };
    co_await runtime::detail::suspend(std::move(arm));
}

// The answer of a body read, when one is ready without waiting.
std::optional<HttpResult<std::optional<BodyChunk>>> take_body(ClientCore& core, const std::shared_ptr<Transfer>& t) {
    // The order of the answers matters: a cancellation wins over waiting bytes, but bytes received
    // before any other failure are delivered first and the failure follows on a later read. An
    // outer nullopt means wait; an empty inner optional means the body is complete.
    std::unique_lock lock(t->mutex);
    if (t->failure && t->failure->kind == HttpFailureKind::Cancelled) return HttpResult<std::optional<BodyChunk>>(fail(*t->failure));
    if (!t->buffer.empty()) {
        BodyChunk chunk = std::move(t->buffer);
        // A moved-from string has unspecified content, so it is cleared explicitly before on_body
        // appends again.
        t->buffer.clear();
        // The buffer is empty now, so a paused transfer can go on. The flag keeps a second read
        // from queuing another resume before the first is handled.
        const bool resume = t->paused && !t->resume_queued;
        if (resume) t->resume_queued = true;
        lock.unlock();
        if (resume) core.post(Command{Command::Kind::Resume, t, std::nullopt});
        return HttpResult<std::optional<BodyChunk>>(std::optional<BodyChunk>(std::move(chunk)));
    }
    if (t->failure) return HttpResult<std::optional<BodyChunk>>(fail(*t->failure));
    if (t->finished) return HttpResult<std::optional<BodyChunk>>(std::optional<BodyChunk>());
    return std::nullopt;
}

}  // namespace
}  // namespace detail

// --- HttpResponse ---

HttpResponse::HttpResponse(std::shared_ptr<detail::ClientCore> core, std::shared_ptr<detail::Transfer> transfer,
                           long status, std::vector<std::pair<std::string, std::string>> headers, std::string url)
    : core_(std::move(core)),
      transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(headers)),
      url_(std::move(url)) {}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
    if (this != &other) {
        // Ends the response held so far, which would otherwise run on with no reader. The
        // self-assignment test above keeps a response from abandoning itself.
        abandon();
        core_ = std::move(other.core_);
        transfer_ = std::move(other.transfer_);
        status_ = other.status_;
        headers_ = std::move(other.headers_);
        url_ = std::move(other.url_);
    }
    return *this;
}

HttpResponse::~HttpResponse() { abandon(); }

// Taking the pointers out of the members makes a second call, or a call on a moved-from response,
// do nothing. A transfer that has ended needs no abort; its unread bytes go away with it.
void HttpResponse::abandon() {
    auto t = std::move(transfer_);
    auto core = std::move(core_);
    if (!t || !core) return;
    {
        std::lock_guard lock(t->mutex);
        if (t->ended_locked()) return;
    }
    core->abort(t, HttpFailure{HttpFailureKind::Other, kDroppedText, false});
}

// Returns the first match when a header is repeated. The view points into this response and must
// not outlive it.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers_) {
        if (equals_ascii_nocase(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

runtime::Task<HttpResult<std::optional<BodyChunk>>> HttpResponse::next_body_chunk(runtime::CancelToken cancel) {
    // From here on the coroutine works with these copies and not with the members, so the transfer
    // stays alive while it is suspended.
    std::shared_ptr<detail::Transfer> t = transfer_;
    std::shared_ptr<detail::ClientCore> core = core_;
    if (!t || !core) {
        HttpFailure gone{HttpFailureKind::Other, "response was moved from", false};
        co_return fail(std::move(gone));
    }
    // With a token cancelled beforehand the transfer ends now, so take_body reports the
    // cancellation instead of handing out buffered bytes.
    if (cancel.cancelled()) detail::cancel_transfer(core, t);
    runtime::CancelRegistration registration = detail::watch_cancel(cancel, core, t);
    for (;;) {
        auto ready = detail::take_body(*core, t);
        if (ready) co_return std::move(*ready);
        co_await detail::wait_ready(t, detail::WaitFor::Body);
    }
}

runtime::Task<HttpResult<std::string>> HttpResponse::read_all(std::size_t limit_bytes, runtime::CancelToken cancel) {
    std::string body;
    for (;;) {
        HttpResult<std::optional<BodyChunk>> chunk = co_await next_body_chunk(cancel);
        if (!chunk.ok()) co_return fail(std::move(chunk).error());
        if (!*chunk) co_return body;
        // Checked before appending, so the body never grows past the limit. With a limit of 10,
        // chunks of 6 and 4 bytes fit, while 6 and 5 fail.
        if (body.size() + (*chunk)->size() > limit_bytes) {
            HttpFailure too_large{HttpFailureKind::BodyTooLarge, fmt::format("response body exceeds {} bytes", limit_bytes), false};
            // The rest will not be read, so the transfer is stopped instead of being left paused
            // on a full buffer.
            if (transfer_ && core_) core_->abort(transfer_, too_large);
            co_return fail(std::move(too_large));
        }
        body += **chunk;
    }
}

// --- HttpClient ---

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    // libcurl's global setup runs once per process, and its result is kept so that each later call
    // reports the same failure.
    static std::once_flag global_once;
    static CURLcode global_result = CURLE_OK;
    std::call_once(global_once, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_result != CURLE_OK) return fail(fmt::format("libcurl could not start: {}", curl_easy_strerror(global_result)));

    auto core = std::make_shared<detail::ClientCore>(std::move(options));
    core->multi = curl_multi_init();
    if (!core->multi) return fail("libcurl could not create a multi handle");
    try {
        // Captures a raw pointer so that the thread does not own the core. The HttpClient's
        // destructor joins the thread before giving up its reference, so the pointer stays valid.
        core->thread = std::thread([raw = core.get()] { raw->run(); });
    } catch (const std::exception& e) {
        return fail(fmt::format("the HTTP client thread could not start: {}", e.what()));
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(core)));
}

HttpClient::HttpClient(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}

// Blocks until the client's thread has ended. Transfers in flight fail as closed, but a response
// that is still held can hand out the bytes already buffered.
HttpClient::~HttpClient() { core_->stop(); }

const HttpClientOptions& HttpClient::options() const { return core_->options; }

// Sends one request without following redirects: prepare checks it, the Add command hands it to
// the client's thread, and the task sleeps until the head is in or the transfer has ended. The
// body is read later through the returned response.
runtime::Task<HttpResult<HttpResponse>> HttpClient::send_once(HttpRequest request, runtime::CancelToken cancel) {
    std::shared_ptr<detail::ClientCore> core = core_;
    // Copied first because `request` is moved into prepare on the next line.
    std::string url = request.url;
    HttpResult<std::shared_ptr<detail::Transfer>> prepared = detail::prepare(std::move(request), core->options);
    if (!prepared.ok()) co_return fail(std::move(prepared).error());
    std::shared_ptr<detail::Transfer> t = std::move(prepared).value();
    if (cancel.cancelled()) {
        HttpFailure cancelled{HttpFailureKind::Cancelled, kCancelledText, true};
        co_return fail(std::move(cancelled));
    }
    detail::Command add{detail::Command::Kind::Add, t, std::nullopt};
    if (!core->post(std::move(add))) {
        HttpFailure closed{HttpFailureKind::Other, kClosedText, true};
        co_return fail(std::move(closed));
    }
    // Registered after the Add command is queued, so that an Abort always comes behind it. The
    // other way round, the Abort would find nothing to remove and the Add would then start a
    // cancelled request.
    runtime::CancelRegistration registration = detail::watch_cancel(cancel, core, t);
    co_await detail::wait_ready(t, detail::WaitFor::Head);

    std::unique_lock lock(t->mutex);
    // A failure after the head still yields a response, and reading the body then reports it. A
    // cancellation is reported at once in either case.
    if (t->failure && (t->failure->kind == HttpFailureKind::Cancelled || !t->head_ready)) {
        HttpFailure failure = *t->failure;
        lock.unlock();
        co_return fail(std::move(failure));
    }
    const long status = t->status;
    std::vector<std::pair<std::string, std::string>> headers = t->headers;
    lock.unlock();
    HttpResponse response(core, t, status, std::move(headers), std::move(url));
    co_return std::move(response);
}

// Repeats send_once for each redirect, rewriting method, body, headers and address in between.
// With following switched off, a redirect answer is returned like any other.
runtime::Task<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request, runtime::CancelToken cancel) {
    if (!request.follow_redirects.value_or(core_->options.follow_redirects)) {
        co_return co_await send_once(std::move(request), cancel);
    }
    for (std::uint32_t followed = 0;; ++followed) {
        // Passes a copy, because the next round may need the request again. A streamed body is
        // shared by both copies and not duplicated.
        HttpResult<HttpResponse> sent = co_await send_once(request, cancel);
        if (!sent) co_return std::move(sent);
        const long status = sent->status();
        const auto location = sent->header("Location");
        if (!is_redirect_status(status) || !location) co_return std::move(sent);
        // `followed` counts the redirects already taken, so exactly kMaxRedirects are allowed;
        // with a maximum of 3 the fourth would fail.
        if (followed == kMaxRedirects) {
            co_return fail(redirect_failure(fmt::format("more than {} redirects", kMaxRedirects)));
        }
        HttpResult<std::string> target = redirect_target(request.url, *location);
        if (!target) co_return fail(std::move(target).error());
        // A 303 turns every method but HEAD into GET; 301 and 302 do so only for POST. A PUT
        // answered with 302 stays a PUT, and 307 and 308 keep method and body.
        const bool to_get = status == 303 ? request.method != HttpMethod::Head
                                          : (status == 301 || status == 302) && request.method == HttpMethod::Post;
        if (to_get) {
            request.method = HttpMethod::Get;
            request.body = std::monostate{};
            // These headers describe the body that was just dropped.
            std::erase_if(request.headers, [](const HttpHeader& h) {
                return equals_ascii_nocase(h.name, "Content-Type") || equals_ascii_nocase(h.name, "Content-Length");
            });
        } else if (auto* source = std::get_if<std::shared_ptr<BodySource>>(&request.body)) {
            // The previous send may have consumed the source, so it must start over. A body held
            // as a string is simply sent again.
            if (!*source || !(*source)->rewind()) {
                co_return fail(redirect_failure("the redirect needs the streamed request body again, which cannot start over"));
            }
        }
        // Must run before the URL is replaced below, since it compares the old address with the
        // new one. Headers dropped here stay gone, even if a later redirect leads back to the
        // first origin.
        if (!same_origin(request.url, *target)) std::erase_if(request.headers, carries_credentials);
        request.url = std::move(target).value();
        // The redirect's response goes here; a body not yet ended closes its connection.
    }
}

}  // namespace orvi::http
