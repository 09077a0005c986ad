#include "shell/detail/shell_fetch.hpp"

#include <algorithm>
#include <array>

#include "base/unicode.hpp"
#include "http/url.hpp"
#include "shell/detail/acl.hpp"

namespace orvi::shell {
namespace {


Result<http::HttpMethod> method_of(std::string_view name) {
    const std::string lower = unicode::ascii_lower(name);
    static constexpr std::array<std::pair<std::string_view, http::HttpMethod>, 6> kMethods{{
        {"get", http::HttpMethod::Get},
        {"post", http::HttpMethod::Post},
        {"put", http::HttpMethod::Put},
        {"patch", http::HttpMethod::Patch},
        {"delete", http::HttpMethod::Delete},
        {"head", http::HttpMethod::Head},
    }};
    for (const auto& [text, method] : kMethods) {
        if (lower == text) return method;
    }
    return fail("unsupported request method " + std::string(name));
}

bool is_http_url(std::string_view text) {
    auto url = http::parse_absolute_url(text);
    if (!url) return false;
    auto scheme = http::url_part(url, CURLUPART_SCHEME);
    return scheme && (*scheme == "http" || *scheme == "https");
}

std::string scheme_of(std::string_view text) {
    auto url = http::parse_absolute_url(text);
    if (!url) return {};
    return http::url_part(url, CURLUPART_SCHEME).value_or("");
}

// Headers kept when a redirect leaves the origin: none of them carries a credential.
bool survives_origin_change(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kKept{"accept", "accept-language", "content-language",
                                                           "content-type", "user-agent"};
    const std::string lower = unicode::ascii_lower(name);
    return std::find(kKept.begin(), kKept.end(), lower) != kKept.end();
}

// Headers whose values may be credentials are kept out of every log and debug text.
http::HeaderPrivacy privacy_of(std::string_view name) {
    const std::string lower = unicode::ascii_lower(name);
    for (std::string_view word : {"auth", "key", "token", "secret", "cookie", "session"}) {
        if (lower.find(word) != std::string::npos) return http::HeaderPrivacy::Sensitive;
    }
    return http::HeaderPrivacy::Plain;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string failure_text(const http::HttpFailure& failure) {
    if (failure.kind == http::HttpFailureKind::Cancelled) return kFetchCancelledText;
    return "error sending request (" + std::string(http::failure_kind_name(failure.kind)) + "): " + failure.text;
}

}  // namespace

http::HttpRequest to_http_request(const FetchRequest& request) {
    http::HttpRequest out;
    out.method = request.method;
    out.url = request.url;
    for (const auto& [name, value] : request.headers) out.header(name, value, privacy_of(name));
    if (request.body) out.body = *request.body;
    // The page keeps its own deadlines; the body may stream for as long as it reads.
    out.total_time_limit_ms = std::chrono::milliseconds(0);
    if (request.connect_timeout_ms) out.connect_time_limit_ms = request.connect_timeout_ms;
    return out;
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
    auto url = http::parse_absolute_url(base);
    if (!url) return std::nullopt;
    const std::string owned(location);
    if (owned.empty() || owned.find('\0') != std::string::npos) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    // The fragment of a redirect target never goes on the wire.
    curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
    auto text = http::url_part(url, CURLUPART_URL);
    if (!text || !is_http_url(*text)) return std::nullopt;
    return text;
}

Result<FetchRequest> read_fetch_request(const Json& record, BodyDecoder decode_body) {
    if (!record.is_object()) return fail("the request must be an object");
    FetchRequest out;
    auto member = [&](const char* key) -> const Json* {
        auto it = record.find(key);
        return it == record.end() || it->is_null() ? nullptr : &*it;
    };
    if (member("danger") != nullptr) return fail(kFetchDangerText);
    if (member("proxy") != nullptr) return fail(kFetchProxyText);

    if (const Json* method = member("method")) {
        if (!method->is_string()) return fail("the request method must be a text");
        ORVI_TRY(out.method, method_of(method->get<std::string>()));
    }
    const Json* url = member("url");
    if (url == nullptr || !url->is_string() || !is_http_url(url->get<std::string>()))
        return fail("the request needs an http or https URL");
    out.url = url->get<std::string>();
    if (!http_url_in_scope(out.url)) return fail(http_scope_refusal_text(out.url));

    if (const Json* headers = member("headers")) {
        if (!headers->is_array()) return fail("the request headers must be a list of [name, value] pairs");
        for (const Json& pair : *headers) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return fail("the request headers must be a list of [name, value] pairs");
            out.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
    }
    if (const Json* body = member("body")) {
        if (!body->is_string()) return fail("the request body must be base64 text");
        auto bytes = decode_body(body->get<std::string>());
        if (!bytes) return fail("the request body is not valid base64: " + bytes.error());
        if (!bytes->empty()) out.body = std::move(bytes).value();
    }
    if (const Json* limit = member("maxRedirections")) {
        if (json::number_kind(*limit) != json::NumberKind::Unsigned) return fail("maxRedirections must be a whole number of 0 or more");
        out.max_redirections = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit->get<std::uint64_t>(),
                                                                                   kMaxRedirectionsCap));
    }
    if (const Json* connect = member("connectTimeout")) {
        if (json::number_kind(*connect) != json::NumberKind::Unsigned || connect->get<std::uint64_t>() == 0)
            return fail("connectTimeout must be a positive number of milliseconds");
        out.connect_timeout_ms = std::chrono::milliseconds(connect->get<std::uint64_t>());
    }
    return out;
}

Result<std::uint64_t> FetchRegistry::open(const std::string& window, FetchRequest request) {
    std::lock_guard<std::mutex> lk(mutex_);
    const auto now = clock_.now();
    std::size_t mine = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->second->busy && now - it->second->touched > kIdleLimit) {
            it->second->cancel.cancel();
            it = entries_.erase(it);
            continue;
        }
        if (it->first.first == window) ++mine;
        ++it;
    }
    if (mine >= kMaxOpenPerWindow) return fail(kFetchTooManyText);
    auto entry = std::make_shared<Entry>();
    entry->window = window;
    entry->request = std::move(request);
    entry->touched = now;
    const std::uint64_t id = next_id_++;
    entries_.emplace(Key{window, id}, std::move(entry));
    return id;
}

Result<std::shared_ptr<FetchRegistry::Entry>> FetchRegistry::claim(const std::string& window, std::uint64_t id) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = entries_.find(Key{window, id});
    if (it == entries_.end()) return fail(kFetchUnknownText);
    if (it->second->busy) return fail(kFetchBusyText);
    it->second->busy = true;
    it->second->touched = clock_.now();
    return it->second;
}

void FetchRegistry::release(const std::string& window, std::uint64_t id, const std::shared_ptr<Entry>& entry,
                            bool ended) {
    std::lock_guard<std::mutex> lk(mutex_);
    entry->busy = false;
    entry->touched = clock_.now();
    auto it = entries_.find(Key{window, id});
    if (ended && it != entries_.end() && it->second == entry) entries_.erase(it);
}

bool FetchRegistry::cancel(const std::string& window, std::uint64_t id) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = entries_.find(Key{window, id});
        if (it == entries_.end()) return false;
        entry = it->second;
        entries_.erase(it);
    }
    entry->cancel.cancel();
    return true;
}

std::size_t FetchRegistry::open_count() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return entries_.size();
}

runtime::Task<Result<std::pair<http::HttpResponse, std::string>>> FetchRegistry::send_following(
    FetchRequest request, runtime::CancelToken cancel) {
    std::uint32_t left = request.max_redirections;
    for (;;) {
        auto sent = co_await client_.send(to_http_request(request), cancel);
        if (!sent) co_return fail(failure_text(sent.error()));
        http::HttpResponse response = std::move(sent).value();
        const long status = response.status();
        auto location = response.header("location");
        if (left == 0 || !is_redirect(status) || !location) {
            co_return std::pair<http::HttpResponse, std::string>(std::move(response), request.url);
        }
        auto target = resolve_location(request.url, *location);
        // An unusable target, or one that would drop TLS, is answered as it stands.
        if (!target || !http_url_in_scope(*target) ||
            (scheme_of(request.url) == "https" && scheme_of(*target) != "https")) {
            co_return std::pair<http::HttpResponse, std::string>(std::move(response), request.url);
        }
        --left;
        if (status == 303 || ((status == 301 || status == 302) && request.method == http::HttpMethod::Post)) {
            if (request.method != http::HttpMethod::Head) request.method = http::HttpMethod::Get;
            request.body.reset();
            std::erase_if(request.headers, [](const auto& h) {
                const std::string lower = unicode::ascii_lower(h.first);
                return lower == "content-type" || lower == "content-length";
            });
        }
        if (!same_origin(request.url, *target)) {
            std::erase_if(request.headers, [](const auto& h) { return !survives_origin_change(h.first); });
        }
        request.url = std::move(*target);
        // `response` goes out of scope here, which abandons the redirect's body.
    }
}

runtime::Task<Result<FetchHead>> FetchRegistry::send(std::string window, std::uint64_t id) {
    auto claimed = claim(window, id);
    if (!claimed) co_return fail(std::move(claimed).error());
    std::shared_ptr<Entry> entry = std::move(claimed).value();
    if (!entry->request) {
        release(window, id, entry, false);
        co_return fail(kFetchAlreadySentText);
    }
    FetchRequest request = std::move(*entry->request);
    entry->request.reset();
    auto sent = co_await send_following(std::move(request), entry->cancel.token());
    if (!sent) {
        release(window, id, entry, true);
        co_return fail(std::move(sent).error());
    }
    if (entry->cancel.cancelled()) {
        release(window, id, entry, true);
        co_return fail(kFetchCancelledText);
    }
    FetchHead head;
    head.status = sent->first.status();
    head.url = sent->second;
    head.headers = sent->first.headers();
    entry->response.emplace(std::move(sent->first));
    release(window, id, entry, false);
    co_return head;
}

runtime::Task<Result<std::optional<std::string>>> FetchRegistry::read_body(std::string window, std::uint64_t id) {
    auto claimed = claim(window, id);
    if (!claimed) co_return fail(std::move(claimed).error());
    std::shared_ptr<Entry> entry = std::move(claimed).value();
    if (!entry->response) {
        release(window, id, entry, false);
        co_return fail(entry->request ? kFetchNotSentText : kFetchUnknownText);
    }
    auto chunk = co_await entry->response->next_body_chunk(entry->cancel.token());
    if (!chunk) {
        release(window, id, entry, true);
        co_return fail(failure_text(chunk.error()));
    }
    const bool ended = !chunk->has_value();
    release(window, id, entry, ended);
    co_return std::move(chunk).value();
}

}  // namespace orvi::shell
