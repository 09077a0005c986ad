/*
 * Turns settings into a route, builds the chat request for it, sends it and assembles the streamed
 * reply into one answer. The route's vendor flag steers everything after it: body fields, auth
 * header, idle limit, the 401 retry and the set of error codes. fetch_route_secret pairs the
 * secret with the account epoch, and send_chat_request gives up when that epoch no longer holds.
 * Body chunks pass through ChatStreamReader, whose finish() decides whether the text counts as a
 * complete answer. Failures travel as codes in Result or Status.
 */
#include "text_action_transport/detail/chat_transport.hpp"

#include <charconv>

#include "base/unicode.hpp"
#include "http/http.hpp"
#include "provider_presets/provider_presets.hpp"

namespace orvi::text_action_transport {
namespace {

namespace pp = provider_presets;

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::uint64_t elapsed_ms(const MonotonicClock* clock, MonoTime since) {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - since).count();
    // A negative span would turn into a huge number in the unsigned cast, so it counts as 0.
    return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// The member pointer picks which mark to set, as milliseconds since marks->start. Callers may pass
// null marks when no timing is wanted, and a repeated call overwrites the earlier value.
void mark(TransportMarks* marks, std::optional<std::uint64_t> TransportMarks::*field, const MonotonicClock* clock) {
    if (marks != nullptr) marks->*field = elapsed_ms(clock, marks->start);
}

// Null for a non-object as well as for a missing key, so callers need one test. The pointer refers
// into `object` and lives no longer than it does.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string_view byok_code(pp::ProviderFailureCode code) {
    switch (code) {
        case pp::ProviderFailureCode::KeyInvalid: return "byok_key_invalid";
        case pp::ProviderFailureCode::QuotaExhausted: return "byok_quota_exhausted";
        case pp::ProviderFailureCode::ModelMissing: return "byok_model_missing";
        case pp::ProviderFailureCode::FormatRejected: return "byok_format_rejected";
        case pp::ProviderFailureCode::EndpointMissing: return "byok_endpoint_not_found";
        case pp::ProviderFailureCode::Redirect: return "byok_endpoint_invalid";
        case pp::ProviderFailureCode::TooLarge: return "audio_too_long";
        case pp::ProviderFailureCode::RateLimited: return "rate_limited";
        case pp::ProviderFailureCode::ProviderFailed: break;
    }
    // ProviderFailed and any value outside the enumerators end here.
    return "provider_failed";
}

bool key_needed(pp::ProviderKeyPolicy policy, bool loopback) {
    switch (policy) {
        case pp::ProviderKeyPolicy::Required: return true;
        case pp::ProviderKeyPolicy::Optional: return false;
        case pp::ProviderKeyPolicy::LoopbackOptional: return !loopback;
    }
    // A policy value that matches no case is treated as needing a key.
    return true;
}

bool is_configuration_id(const std::string& text) {
    if (text.size() > 64) return false;
    for (char c : text) {
        // The cast is needed because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
}

}  // namespace

Result<TextActionRoute> resolve_text_action_route(const Json& settings, std::string_view vendor_api_base) {
    const Json* source = json::pointer(settings, "/modelSource");
    // Only the exact string "byok" selects the own-key route; a missing or mistyped setting falls
    // back to the vendor.
    if (source == nullptr || !source->is_string() || source->get_ref<const std::string&>() != "byok") {
        TextActionRoute route;
        // Stripping first keeps a single slash at the joint, so a base ending in "/v1/" becomes
        // "/v1/chat/completions".
        route.url = strip_trailing_slashes(std::string(vendor_api_base)) + "/chat/completions";
        route.model = kVendorTextModel;
        route.base_body = OrderedJson{{"app_id", "orvi-typing"}};
        route.vendor = true;
        return route;
    }
    const Json* provider_id = json::pointer(settings, "/byokSlots/text/provider");
    if (provider_id == nullptr || !provider_id->is_string() || unicode::trim_white_space(provider_id->get_ref<const std::string&>()).empty())
        return fail(kNotConfigured);
    const std::string& id = provider_id->get_ref<const std::string&>();

    const Json* provider = nullptr;
    if (const Json* providers = member(settings, "providers"); providers && providers->is_array()) {
        for (const Json& entry : *providers) {
            const Json* entry_id = member(entry, "id");
            const Json* enabled = member(entry, "enabled");
            // A provider is off only when "enabled" is the boolean false; a missing or non-boolean
            // value leaves it on. A disabled entry doesn't end the search, so a later enabled one
            // with the same id is still found.
            if (entry_id && entry_id->is_string() && entry_id->get_ref<const std::string&>() == id &&
                !(enabled && enabled->is_boolean() && !enabled->get<bool>())) {
                provider = &entry;
                break;
            }
        }
    }
    if (provider == nullptr) return fail(kNotConfigured);
    const Json* base_url = member(*provider, "baseUrl");
    if (base_url == nullptr || !base_url->is_string()) return fail(kNotConfigured);
    const std::string trimmed_base = unicode::trim_white_space(base_url->get_ref<const std::string&>());
    // The parsed endpoint proves the address usable and supplies the loopback flag; the URL below
    // is built from the trimmed text.
    auto endpoint = http::parse_provider_endpoint(trimmed_base);
    if (!endpoint) return fail(kNotConfigured);

    const Json* preset_name = member(*provider, "preset");
    const pp::PresetEntry* preset = nullptr;
    if (preset_name && preset_name->is_string()) preset = pp::find_provider_preset(preset_name->get_ref<const std::string&>());
    // An absent or unknown preset name is handled as "custom".
    if (preset == nullptr) preset = pp::find_provider_preset("custom");
    if (preset == nullptr) return fail(kNotConfigured);

    if (key_needed(preset->auth.key_policy, endpoint->loopback)) {
        // Settings hold only a flag that a key exists. It must be the boolean true, and the secret
        // is fetched separately before sending.
        const Json* present = member(*provider, "keyPresent");
        if (!(present && present->is_boolean() && present->get<bool>())) return fail(kNotConfigured);
    }
    const Json* model = json::pointer(settings, "/byokSlots/text/model");
    if (model == nullptr || !model->is_string() || unicode::trim_white_space(model->get_ref<const std::string&>()).empty())
        return fail(kNotConfigured);
    const Json* reasoning = json::pointer(settings, "/byokSlots/text/reasoning");
    const std::string level = reasoning && reasoning->is_string() ? reasoning->get<std::string>() : "low";

    if (!preset->chat || !preset->endpoints || !preset->endpoints->chat) return fail(kNotConfigured);
    std::string path = *preset->endpoints->chat;
    // Leading slashes of the preset path are skipped because the joint below adds its own.
    std::size_t lead = 0;
    while (lead < path.size() && path[lead] == '/') ++lead;

    TextActionRoute route;
    route.vendor = false;
    route.url = strip_trailing_slashes(trimmed_base) + "/" + path.substr(lead);
    route.model = unicode::trim_white_space(model->get_ref<const std::string&>());
    route.provider_id = id;
    route.preset_id = preset->id;
    route.auth_kind = preset->auth.kind;
    // "low" is also the level used when none is set, and it adds nothing to the body. Another
    // level counts only if the preset both lists it and has an object of parameters for it;
    // otherwise it is dropped without an error.
    if (level != "low") {
        bool listed = false;
        for (const auto& offered : preset->reasoning_levels) listed = listed || offered == level;
        auto parameters = preset->reasoning_parameters.find(level);
        if (listed && parameters != preset->reasoning_parameters.end() && parameters->is_object())
            route.base_body = json::to_ordered(*parameters);
    }
    return route;
}

OrderedJson chat_request_body(const TextActionRoute& route, std::string_view system_message,
                              std::string_view source_text, std::string_view dictation_id, std::string_view action_id) {
    // Starts from the route's extra parameters, or from an empty object if there are none. The
    // model, stream and messages fields are set afterwards, so they win over parameters of the
    // same name.
    OrderedJson body = route.base_body.is_object() ? route.base_body : OrderedJson::object();
    body["model"] = route.model;
    body["stream"] = true;
    body["messages"] = OrderedJson::array({OrderedJson{{"role", "system"}, {"content", std::string(system_message)}},
                                           OrderedJson{{"role", "user"}, {"content", std::string(source_text)}}});
    // Own-key providers don't get these two fields. The group id is left out when none can be made
    // from the dictation id.
    if (route.vendor) {
        if (auto group = http::dictation_request_group_id(dictation_id)) body["request_group_id"] = *group;
        body["typing_task"] = "chip:" + std::string(action_id);
    }
    return body;
}

http::HttpRequest build_chat_request(const TextActionRoute& route, const std::string& body_json,
                                     const std::optional<std::string>& secret) {
    http::HttpRequest request;
    request.method = http::HttpMethod::Post;
    request.url = route.url;
    request.json_body(body_json);
    if (route.vendor) {
        request.header("X-Orvi-App", "typing");
        // Marked sensitive, like the own-key header below, so that the HTTP layer can tell the
        // secret from ordinary headers.
        if (secret) request.header("Authorization", "Bearer " + *secret, http::HeaderPrivacy::Sensitive);
    } else if (secret) {
        // The preset's auth kind decides name and value of the header; if it yields no field, the
        // request goes out without one.
        if (auto field = pp::own_key_auth_header(route.auth_kind, *secret))
            request.header(field->name, field->value, http::HeaderPrivacy::Sensitive);
    }
    return request;
}

std::string own_key_failure_code(std::uint16_t status, std::string_view body) {
    const auto signals = pp::read_failure_signals(body);
    return std::string(byok_code(pp::classify_provider_failure(status, signals).code));
}

std::string classify_stream_error_event(const Json& event) {
    // 0 stands for "no usable status"; a code sent as a string also leaves it at 0, and the
    // classification then rests on the signals.
    std::uint16_t status = 0;
    if (const Json* code = json::pointer(event, "/error/code"); code && code->is_number_unsigned()) {
        const auto value = code->get<std::uint64_t>();
        // The range is checked before narrowing, because 65936 cut to 16 bits would pass for 400.
        if (value >= 100 && value <= 599) status = static_cast<std::uint16_t>(value);
    } else if (code && code->is_number_integer()) {
        const auto value = code->get<std::int64_t>();
        if (value >= 100 && value <= 599) status = static_cast<std::uint16_t>(value);
    }
    const auto signals = pp::collect_failure_signals(&event, "");
    return std::string(byok_code(pp::classify_provider_failure(status, signals).code));
}

std::string vendor_status_code(long status) {
    if (status == 401) return kUnauthorized;
    if (status == 402) return "no_credits";
    if (status == 429) return "rate_limited";
    // Any other status keeps its number, so 503 becomes "http_503".
    return "http_" + std::to_string(status);
}

// --- the stream --------------------------------------------------------------------------

Status ChatStreamReader::push(std::string_view chunk) {
    // The sum sticks at SIZE_MAX if it would wrap, so an overflow can't slip under the limit
    // below. Bytes count even after the stream is done.
    bytes_ = bytes_ + chunk.size() < bytes_ ? SIZE_MAX : bytes_ + chunk.size();
    if (bytes_ > kMaxBodyBytes) return fail(kTooLarge);
    if (done_) return {};
    buffer_.append(chunk);
    std::size_t start = 0;
    for (;;) {
        // A chunk may end anywhere, even inside a character. Only full lines are parsed, and the
        // unfinished tail waits in buffer_ for the next chunk.
        const std::size_t feed = buffer_.find('\n', start);
        if (feed == std::string::npos) break;
        Status parsed = parse_line(std::string_view(buffer_).substr(start, feed + 1 - start));
        start = feed + 1;
        if (!parsed) return parsed;
        // Nothing after the [DONE] line is parsed.
        if (done_) break;
    }
    // Erased once after the loop, as parse_line receives views into buffer_ that must stay valid
    // until then.
    buffer_.erase(0, start);
    return {};
}

Status ChatStreamReader::parse_line(std::string_view raw) {
    if (!unicode::is_valid_utf8(raw)) return fail(kInvalidResponse);
    const std::string line = unicode::trim_white_space(raw);
    // Blank lines, comments and other event-stream fields are skipped; only data lines carry
    // events.
    if (line.size() < 5 || line.compare(0, 5, "data:") != 0) return {};
    const std::string payload = unicode::trim_white_space(std::string_view(line).substr(5));
    if (payload == "[DONE]") {
        done_ = true;
        return {};
    }
    auto parsed = json::parse(payload);
    if (!parsed) return fail(kInvalidResponse);
    const Json& event = parsed.value();
    if (!own_key_) {
        if (const Json* type = member(event, "type"); type && type->is_string() && *type == "orvi.action") {
            const Json* id = member(event, "configurationId");
            // Each such event replaces the earlier id, so one with a missing or malformed id
            // leaves none. The reader accepts this event only on the vendor route.
            configuration_.reset();
            if (id && id->is_string() && is_configuration_id(id->get_ref<const std::string&>())) configuration_ = id->get<std::string>();
            return {};
        }
    }
    // An error inside the stream ends the read although the HTTP status was a success; "error":
    // null is an ordinary event. Own-key errors are classified further, vendor errors share one
    // code.
    if (const Json* error = member(event, "error"); error && !error->is_null()) {
        if (!own_key_) return fail(kStreamFailed);
        return fail(classify_stream_error_event(event));
    }
    if (const Json* reason = json::pointer(event, "/choices/0/finish_reason");
        reason && reason->is_string() && !reason->get_ref<const std::string&>().empty()) {
        const std::string& text = reason->get_ref<const std::string&>();
        // A reason such as "length" means a truncated answer, so it fails at once and the partial
        // text is not returned.
        if (text != "stop" && text != "tool_calls") return fail(kIncomplete);
        finish_reason_ = text;
    }
    // Read after the finish reason on purpose of order: content in the same event as "stop" is
    // still added to the answer.
    if (const Json* content = json::pointer(event, "/choices/0/delta/content"); content && content->is_string()) {
        const std::string& piece = content->get_ref<const std::string&>();
        text_ += piece;
        // Counts scalars, not bytes, so the limit is the same for every script. Adding up per
        // piece avoids recounting the whole text for each event.
        characters_ += unicode::scalar_count(piece);
        if (characters_ > kMaxAnswerChars) return fail(kTooLarge);
    }
    return {};
}

Result<std::string> ChatStreamReader::finish() {
    if (!done_ && !buffer_.empty()) {
        // The last line may arrive without a line feed. Taking it out of buffer_ means that it
        // can't be parsed twice.
        std::string last = std::exchange(buffer_, {});
        ORVI_CHECK(parse_line(last));
    }
    // Complete means a final reason of "stop", or [DONE] with no reason at all. A connection that
    // just closes without either is incomplete, even if text has arrived.
    const bool complete = finish_reason_ == "stop" || (done_ && !finish_reason_);
    if (!complete) return fail(kIncomplete);
    if (unicode::is_blank(text_)) return fail(kEmptyResponse);
    return text_;
}

// --- sending -----------------------------------------------------------------------------

runtime::Task<Result<RouteSecret>> fetch_route_secret(const TextActionRoute& route, ChatCredentials credentials,
                                                      TransportMarks* marks, const MonotonicClock* clock) {
    // Read before the first suspension, so that an account change during the fetch shows up in the
    // comparison below.
    const std::uint64_t epoch = credentials.account_epoch();
    auto fetched = co_await credentials.fetch(false);
    if (!fetched) co_return fail(std::move(fetched).error());
    if (credentials.account_epoch() != epoch) co_return fail(kCancelled);
    // An own-key route may go on without a secret, since some providers need none; the vendor
    // route can't.
    if (route.vendor && !fetched.value()) co_return fail(kUnauthorized);
    mark(marks, &TransportMarks::auth, clock);
    // The epoch travels with the secret, so the sender can later check that both still belong to
    // the current account.
    co_return RouteSecret{std::move(fetched).value(), epoch};
}

namespace {

runtime::Task<Result<std::string>> read_chat_stream(ChatCall& call, http::HttpResponse& response) {
    ChatStreamReader reader(!call.route.vendor);
    std::size_t preview_length = 0;
    std::optional<MonoTime> preview_at;
    for (;;) {
        auto chunk = co_await response.next_body_chunk(call.cancel);
        if (!chunk) {
            // The response has already begun, so a timeout here means the stream stalled and gets
            // its own code; failures other than a cancel count as offline.
            const http::HttpFailureKind kind = chunk.error().kind;
            co_return fail(kind == http::HttpFailureKind::Cancelled ? kCancelled
                           : kind == http::HttpFailureKind::Timeout ? kStalled
                                                                    : kOffline);
        }
        // An empty optional is the regular end of the body.
        if (!chunk.value()) break;
        // Comparing lengths around push() tells chunks that brought text from those with only
        // other events or half a line.
        const std::size_t before = reader.text().size();
        if (Status pushed = reader.push(*chunk.value()); !pushed) co_return fail(std::move(pushed).error());
        if (reader.text().size() > before) {
            // first_text is set once, while last_text moves with each chunk that adds text.
            if (call.marks && !call.marks->first_text) mark(call.marks, &TransportMarks::first_text, call.clock);
            mark(call.marks, &TransportMarks::last_text, call.clock);
        }
        const MonoTime now = call.clock->now();
        // The first text is shown at once, later text only after the spacing has passed, and
        // [DONE] forces out what was held back. If the stream ends without [DONE], the rest
        // appears only in the final result.
        if (reader.text().size() > preview_length &&
            (!preview_at || now - *preview_at >= kPreviewSpacingMs || reader.done())) {
            if (call.preview) {
                // A preview that reports failure stops the read, and its error becomes the result.
                if (Status shown = call.preview(reader.text()); !shown) co_return fail(std::move(shown).error());
            }
            preview_length = reader.text().size();
            preview_at = now;
        }
        // Leaves at [DONE] without waiting for the server to close the connection.
        if (reader.done()) break;
    }
    mark(call.marks, &TransportMarks::stream_end, call.clock);
    if (call.marks) call.marks->configuration = reader.configuration();
    co_return reader.finish();
}

// The vendor's limit or the own-key provider's.
std::chrono::milliseconds stream_idle_limit(const ChatCall& call) {
    return call.route.vendor ? call.vendor_idle_limit_ms : call.own_key_idle_limit_ms;
}

}  // namespace

// Takes the call by value, so the coroutine owns its data across suspensions and doesn't depend on
// the caller's copy.
runtime::Task<Result<std::string>> send_chat_request(ChatCall call) {
    if (!call.client) co_return fail(kTransportUnavailable);
    bool retried = false;
    std::optional<std::string> secret = call.secret.secret;
    for (;;) {
        // Checked on every pass, so a secret fetched for one account is not sent after a switch to
        // another.
        if (call.credentials.account_epoch() != call.secret.epoch) co_return fail(kCancelled);
        http::HttpRequest request = build_chat_request(call.route, call.body_json, secret);
        request.head_time_limit_ms = call.head_limit_ms;
        request.total_time_limit_ms = std::chrono::milliseconds(0);
        // A stream that stops arriving ends as a failed read, never as a hang.
        request.read_idle_limit_ms = stream_idle_limit(call);
        auto sent = co_await call.client->send(std::move(request), call.cancel);
        if (!sent) {
            // Before the response headers arrive, a timeout is reported as offline too, unlike in
            // read_chat_stream.
            co_return fail(sent.error().kind == http::HttpFailureKind::Cancelled ? kCancelled : kOffline);
        }
        http::HttpResponse response = std::move(sent).value();
        mark(call.marks, &TransportMarks::headers, call.clock);
        const long status = response.status();
        // Any vendor response will do, even an error status, because it shows that the connection
        // was made.
        if (call.route.vendor && call.mark_warm) call.mark_warm();
        // A rejected vendor token is refreshed once. A second 401 falls through to
        // vendor_status_code, so the loop can't repeat endlessly.
        if (call.route.vendor && status == 401 && !retried) {
            retried = true;
            auto refreshed = co_await call.credentials.fetch(true);
            // The epoch comes before the fetch result, so an account switch is reported as a
            // cancel even if the refresh failed as well.
            if (call.credentials.account_epoch() != call.secret.epoch) co_return fail(kCancelled);
            if (!refreshed) co_return fail(std::move(refreshed).error());
            if (!refreshed.value()) co_return fail(kUnauthorized);
            secret = std::move(refreshed).value();
            // Goes back through the epoch check and builds a new request, since the old one was
            // moved into send().
            continue;
        }
        // The reader takes references to `call` and `response`; awaiting it here keeps both alive
        // in this frame until it ends.
        if (status >= 200 && status <= 299) co_return co_await read_chat_stream(call, response);
        if (call.route.vendor) co_return fail(vendor_status_code(status));
        // A status that doesn't fit 16 bits becomes 0 instead of being cut to some other valid
        // code.
        const auto code = static_cast<std::uint16_t>(status < 0 || status > 65535 ? 0 : status);
        // For a redirect the status alone is enough, so its body isn't read.
        if (status >= 300 && status <= 399) co_return fail(own_key_failure_code(code, ""));
        std::string body;
        for (;;) {
            auto chunk = co_await response.next_body_chunk(call.cancel);
            if (!chunk) {
                if (chunk.error().kind == http::HttpFailureKind::Cancelled) co_return fail(kCancelled);
                // A broken error body is not an error of its own; what has arrived is still used
                // for the classification.
                break;
            }
            if (!chunk.value()) break;
            body += *chunk.value();
            // The chunk that crosses the limit is kept whole, so the body can end up somewhat
            // longer than kErrorBodyReadBytes.
            if (body.size() > kErrorBodyReadBytes) break;
        }
        // The body may stop in the middle of a character or not be UTF-8 at all, so it is
        // sanitised before the signals are read.
        co_return fail(own_key_failure_code(code, unicode::sanitize_utf8(body)));
    }
}

}  // namespace orvi::text_action_transport
