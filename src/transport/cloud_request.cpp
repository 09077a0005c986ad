/*
 * Uploads a recording to the transcription service as a multipart POST and turns the reply, a
 * plain JSON body or an event stream, into a response or a classified error. Calls with a
 * byok_route are handed on at once; the others go through a loop whose passes each build the
 * metadata and form, send them and read the answer. A pass is repeated only when unsent_retry
 * accepts a send failure, or once to switch from Ogg to WAV after a 415. The request id is
 * computed once before the loop, so all passes carry the same one.
 */
#include "transport/detail/cloud_request.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <span>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "audio/audio.hpp"
#include "base/digest.hpp"
#include "base/error_codes.hpp"
#include "base/unicode.hpp"
#include "diagnostics/diagnostics.hpp"
#include "http/http.hpp"
#include "http/url.hpp"
#include "platform/platform.hpp"
#include "runtime/timer.hpp"
#include "transport/detail/byok_request.hpp"
#include "transport/detail/event_stream.hpp"
#include "transport/detail/service_check.hpp"

namespace orvi::transport {

using namespace orvi::unicode;
using orvi::digest::sha256_hex;

namespace {

using Clock = std::chrono::steady_clock;

// Sent with the request and looked for in the reply, with the value 1 in both directions.
constexpr std::string_view kIdempotencyHeader = "X-Orvi-Transcription-Idempotency";

// An absent list and a list of blanks both give an empty vector, so callers need a single test.
// For example, " en " and "" together give just "en".
std::vector<std::string> trimmed_nonblank(const std::optional<std::vector<std::string>>& entries) {
    std::vector<std::string> out;
    if (!entries) return out;
    for (const std::string& entry : *entries) {
        if (std::string trimmed = trim_white_space(entry); !trimmed.empty()) out.push_back(std::move(trimmed));
    }
    return out;
}

std::string trimmed(const std::optional<std::string>& text) { return text ? trim_white_space(*text) : std::string(); }

// Decides for both the metadata and the log line whether a recipe id is mentioned.
bool sendable_recipe(const std::optional<std::string>& recipe) {
    return recipe && !recipe->empty() && !recipe->starts_with("offline-");
}

// Header values made only of visible ASCII and tabs.
bool visible_ascii(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126)) return false;
    }
    return true;
}

// Rounds down to whole milliseconds. The start must come from the same clock and not lie in its
// future, because a negative difference would wrap to a huge unsigned value.
std::uint64_t elapsed_ms(const MonotonicClock& clock, MonoTime since) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count());
}

// Takes only the origin and the path from the URL, so a query does not reach these fields. A URL
// that cannot be parsed leaves the host unset and gets a fixed path.
diagnostics::NetworkFields http_summary(const std::string& url, std::uint64_t elapsed, std::optional<long> status) {
    diagnostics::NetworkFields fields;
    fields.method = "POST";
    fields.duration_ms = elapsed;
    const auto parsed = http::parse_absolute_url(url);
    const auto path = parsed ? http::url_part(parsed, CURLUPART_PATH) : std::nullopt;
    if (parsed && path) {
        fields.host = url_origin(url);
        fields.path = *path;
    } else {
        fields.path = "/transcribe";
    }
    if (status) fields.status_code = static_cast<std::uint16_t>(*status);
    return fields;
}

// The identity is checked before the payload is parsed, so a reply that fails this check is
// refused whatever else it holds. Both the plain body and the stream's result event end here.
TranscribeResult<TranscribeResponse> handle_result(std::string_view payload, const std::optional<std::string>& request_id) {
    if (auto identity = check_operation_identity(payload, request_id); !identity.ok()) return fail(identity.error());
    auto response = parse_transcribe_response(payload);
    if (!response.ok()) return fail(response.error());
    response->slot = Slot::Transcription;
    // Keeps the exact text received beside the parsed fields.
    response->raw_response_json = std::string(payload);
    return response;
}

TranscribeError too_large() { return TranscribeError::of("internal", "The transcription response is too large.", false); }

runtime::Task<TranscribeResult<std::string>> read_whole_body(http::HttpResponse& response, runtime::CancelToken cancel) {
    auto body = co_await response.read_all(kTranscriptionBodyLimitBytes, cancel);
    if (!body.ok()) {
        // A cancelled read also comes back as a failed one, so the token is asked first; otherwise
        // a cancel would be reported as a network failure.
        if (cancel.cancelled()) co_return fail(cancelled_error());
        if (body.error().kind == http::HttpFailureKind::BodyTooLarge) co_return fail(too_large());
        co_return fail(classify_network_failure(body.error()));
    }
    if (!is_valid_utf8(*body)) {
        co_return fail(TranscribeError::of("internal", "Invalid transcription response encoding.", false));
    }
    co_return std::move(body).value();
}

// One body chunk, waited for until `deadline` and raced against the run's cancellation.
runtime::Task<Result<std::optional<std::string>, TranscribeError>> next_chunk_until(http::HttpResponse& response,
                                                                                      runtime::CancelToken cancel,
                                                                                      Clock::time_point deadline) {
    // A separate source that either the run's cancel or the timer can fire. It lets the deadline
    // stop this read without cancelling the run itself.
    runtime::CancelSource wait;
    auto on_run_cancel = [wait]() mutable { wait.cancel(); };
    const runtime::CancelRegistration registration = cancel.on_cancel(std::move(on_run_cancel));
    auto executor = co_await boost::asio::this_coro::executor;
    // The deadline is a fixed point in time, not an allowance per chunk: if 50 of 60 seconds have
    // passed, this read gets at most the remaining 10.
    boost::asio::steady_timer timer(executor, deadline);
    auto on_deadline = [wait](const boost::system::error_code& ec) mutable {
        // The error code is set when the timer was cancelled because the chunk came first; only a
        // real expiry may stop the read.
        if (!ec) wait.cancel();
    };
    timer.async_wait(std::move(on_deadline));
    auto chunk = co_await response.next_body_chunk(wait.token());
    timer.cancel();
    if (cancel.cancelled()) co_return fail(cancelled_error());
    if (!chunk.ok()) {
        // The run's own cancel was ruled out just above, so a cancelled read can only mean that
        // the deadline passed.
        if (chunk.error().kind == http::HttpFailureKind::Cancelled) {
            co_return fail(TranscribeError::of("internal", "The transcription did not finish in time.", true));
        }
        co_return fail(classify_network_failure(chunk.error()));
    }
    co_return std::move(chunk).value();
}

// Handles every complete event in the reader before waiting for more bytes. A result or error
// event ends the call even if more data would follow, and events with other names are skipped.
runtime::Task<TranscribeResult<TranscribeResponse>> read_event_stream(http::HttpResponse& response,
                                                                     const CloudTranscriptionCall& call,
                                                                     const std::optional<std::string>& request_id,
                                                                     Clock::time_point head_at) {
    // Counted from the response head for the whole stream, so a steady flow of stage events cannot
    // extend it.
    const Clock::time_point deadline = head_at + call.stream_deadline_ms;
    EventStreamReader reader;
    for (;;) {
        if (call.cancel.cancelled()) co_return fail(cancelled_error());
        if (Clock::now() >= deadline || reader.buffered_bytes() > kTranscriptionBodyLimitBytes) {
            co_return fail(TranscribeError::of("internal", "The transcription stream exceeded its limit.", true));
        }
        for (;;) {
            auto event = reader.next();
            if (!event.ok()) co_return fail(event.error());
            // No complete event is left; the reader needs another chunk.
            if (!*event) break;
            // Refers into the event of this pass and must not be used after it.
            const StreamEvent& e = **event;
            if (e.name == "stage") {
                if (call.stage_sink) call.stage_sink(stage_report_from_event(call.request.recording_id, e.data));
            } else if (e.name == "error") {
                co_return fail(parse_stream_error_event(e.data));
            } else if (e.name == "result") {
                co_return handle_result(e.data, request_id);
            }
        }
        auto chunk = co_await next_chunk_until(response, call.cancel, deadline);
        if (!chunk.ok()) co_return fail(chunk.error());
        // An empty optional marks the end of the body. Reaching it without a result event is an
        // error, which is marked as retryable.
        if (!*chunk) {
            co_return fail(TranscribeError::of("internal", "The transcription stream ended before a result.", true));
        }
        reader.push(**chunk);
        if (reader.buffered_bytes() > kTranscriptionBodyLimitBytes) co_return fail(too_large());
    }
}

// The error object of a reply body: its member `error` when it has one, else the body.
std::optional<Json> error_object(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed.ok()) return std::nullopt;
    if (parsed->is_object()) {
        // Returns a copy, since the parsed document is local. The member need not be an object, so
        // callers check its type before looking inside.
        if (auto it = parsed->find("error"); it != parsed->end()) return *it;
    }
    return std::move(parsed).value();
}

// Each type is tested before use, so a reply of an unexpected shape just does not match.
bool has_code(const std::optional<Json>& object, std::string_view code) {
    if (!object || !object->is_object()) return false;
    auto it = object->find("code");
    return it != object->end() && it->is_string() && it->get<std::string>() == code;
}

}  // namespace

// Joins the operation id and the hash of the Ogg bytes with a dot. The same audio in the same
// operation always gives the same id, while a change in either gives a new one. Without an
// operation id there is none, and the request is then not marked repeatable.
std::optional<std::string> transcription_request_id(const TranscribeRecordingRequest& request, std::string_view ogg_bytes) {
    if (!request.operation_id) return std::nullopt;
    return *request.operation_id + "." + sha256_hex(ogg_bytes);
}

// Optional values that are missing or blank are left out of the object instead of being sent as
// empty. The exception is audio_seconds_raw, which is always present and may be null.
Json transcription_metadata(const TranscribeRecordingRequest& request, std::uint64_t sample_count, double raw_audio_seconds,
                            const std::optional<std::string>& request_id) {
    Json metadata = Json::object();
    metadata["app_id"] = "orvi-typing";
    // The sample count is at 16 kHz, so 40,000 samples are sent as 2.5 seconds.
    metadata["audio_seconds"] = static_cast<double>(sample_count) / 16000.0;
    // JSON has no form for NaN or infinity, so such a length is sent as null.
    metadata["audio_seconds_raw"] = std::isfinite(raw_audio_seconds) ? Json(raw_audio_seconds) : Json();
    const std::vector<std::string> languages = trimmed_nonblank(request.languages);
    std::string language = trimmed(request.language);
    // An explicit language wins over the list. With a blank language and the list "", "de", "en",
    // the language sent is "de" and the list is "de", "en".
    if (language.empty() && !languages.empty()) language = languages.front();
    if (!language.empty()) metadata["language"] = language;
    if (!languages.empty()) metadata["languages"] = languages;
    metadata["progress"] = true;
    if (sendable_recipe(request.recipe_id)) metadata["recipe_id"] = *request.recipe_id;
    if (auto group = http::dictation_request_group_id(request.recording_id)) metadata["request_group_id"] = *group;
    if (request_id) metadata["request_id"] = *request_id;
    metadata["return_stages"] = true;
    metadata["slot"] = Slot::Transcription;
    if (std::string note = trimmed(request.style_note); !note.empty()) metadata["style_note"] = note;
    if (auto vocabulary = trimmed_nonblank(request.vocabulary); !vocabulary.empty()) metadata["vocabulary"] = vocabulary;
    return metadata;
}

// Builds the body from three pieces: the text up to the audio, the audio itself and the closing
// delimiter. The audio is handed over as a view, not pasted into the text. The boundary must not
// occur in the metadata or the audio, which is why the caller passes a random one.
MultipartBody transcription_form(const std::string& metadata_json, bool wav, SharedView audio, std::string_view boundary) {
    std::string head = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"metadata\"\r\n"
                                   "Content-Type: application/json\r\n\r\n",
                                   boundary);
    head += metadata_json;
    // The line break before each boundary belongs to the delimiter and not to the part before it,
    // so it adds no bytes to the metadata or the audio. The empty line ends the part's headers.
    head += fmt::format("\r\n--{}\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"{}\"\r\n"
                        "Content-Type: {}\r\n\r\n",
                        boundary, wav ? "dictation.wav" : "dictation.ogg", wav ? "audio/wav" : "audio/ogg");
    MultipartBody form;
    form.content_type = fmt::format("multipart/form-data; boundary={}", boundary);
    form.source = std::make_shared<MultipartSource>(std::move(head), std::move(audio), fmt::format("\r\n--{}--\r\n", boundary));
    return form;
}

// Reads only the form in whole seconds: " 12 " gives 12,000 ms. A Retry-After with an HTTP date is
// too long for the limit below and gives no delay, as does any sign or fraction.
std::optional<std::chrono::milliseconds> retry_after_delay(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    const std::string text = trim_white_space(*value);
    // More than seven digits is beyond any wait this program would honour.
    if (text.empty() || text.size() > 7) return std::nullopt;
    std::int64_t seconds = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Cannot overflow, because seven digits reach 9,999,999 at most.
        seconds = seconds * 10 + (c - '0');
    }
    return std::chrono::seconds(seconds);
}

// Starts from what the status implies and lets well-formed members of the body override it one by
// one. A 429 with an unlisted code becomes RateLimited and is retryable, unless the body carries a
// boolean retryable that says otherwise.
TranscribeError classify_error_reply(long status, std::string_view body) {
    // The codes the service may name; any other is classified by the status.
    static constexpr TranscribeErrorCode kServiceCodes[] = {
        TranscribeErrorCode::Internal,         TranscribeErrorCode::NoSpeech,
        TranscribeErrorCode::NoCredits,        TranscribeErrorCode::Unauthorized,
        TranscribeErrorCode::RateLimited,      TranscribeErrorCode::AudioTooLong,
        TranscribeErrorCode::AudioTooShort,    TranscribeErrorCode::ProviderFailed,
        TranscribeErrorCode::RequestConflict,  TranscribeErrorCode::ResultUncertain,
        TranscribeErrorCode::RequestInProgress};
    // Empty when the body is not JSON; the status alone then decides the code and the retry flag.
    const std::optional<Json> object = error_object(body);
    const bool is_object = object && object->is_object();
    std::string code;
    if (is_object) {
        if (auto it = object->find("code"); it != object->end() && it->is_string()) {
            const auto given = parse_transcribe_error_code(it->get_ref<const std::string&>());
            if (given &&
                std::find(std::begin(kServiceCodes), std::end(kServiceCodes), *given) != std::end(kServiceCodes)) {
                code = code_text(*given);
            }
        }
    }
    // Reached when the body has no code, one that is not a string, or one that is not in the list.
    // A 404 then ends as Internal.
    if (code.empty()) {
        code = code_text(status == 401                      ? TranscribeErrorCode::Unauthorized
                         : status == 402                    ? TranscribeErrorCode::NoCredits
                         : status == 429                    ? TranscribeErrorCode::RateLimited
                         : status == 413                    ? TranscribeErrorCode::AudioTooLong
                         : (status >= 500 && status <= 599) ? TranscribeErrorCode::ProviderFailed
                                                            : TranscribeErrorCode::Internal);
    }
    // A 408 is retryable although its status has no code of its own above.
    TranscribeError error = TranscribeError::of(std::move(code), std::string(kDefaultServiceErrorMessage),
                                                status == 408 || status == 429 || (status >= 500 && status <= 599));
    if (is_object) {
        // A blank message keeps the default text, so the user is not shown an empty error.
        if (auto it = object->find("message"); it != object->end() && it->is_string() && !is_blank(it->get<std::string>())) {
            error.message = it->get<std::string>();
        }
        if (auto it = object->find("retryable"); it != object->end() && it->is_boolean()) error.retryable = it->get<bool>();
    }
    error.failure_class = NetworkFailureClass::HttpStatus;
    error.status = static_cast<std::uint16_t>(status);
    return error;
}

// Takes the call by value, so that its data lives in the coroutine across all passes. Past the
// byok branch the clock must be set, since it is read without a test; the timing hooks,
// stage_sink, prefer_wav and wav_fallback_check may be empty.
runtime::Task<TranscribeResult<TranscribeResponse>> request_transcription(CloudTranscriptionCall call) {
    if (call.request.byok_route) {
        ByokTranscriptionCall byok;
        byok.snapshot = call.request.byok_route->snapshot;
        byok.key = call.request.byok_route->key;
        byok.ogg_bytes = std::move(call.ogg_bytes);
        byok.sample_count = call.sample_count;
        // Moved only after the snapshot and the key have been read from it above.
        byok.request = std::move(call.request);
        byok.cancel = call.cancel;
        byok.unsent_retry_delay_ms = call.unsent_retry_delay_ms;
        byok.timing_mark = call.timing_mark;
        byok.clock = call.clock;
        co_return co_await request_byok_transcription(std::move(byok));
    }
    const std::string token = trimmed(call.request.access_token);
    if (token.empty()) co_return fail(TranscribeError::of("unauthorized", "No active account session is available.", false));
    if (!call.client) co_return fail(TranscribeError::of("internal", "No HTTP client is available for transcription.", false));

    // Auto mode starts with Ogg unless the shared flag says that an earlier call already had to
    // fall back to WAV. A fixed Wav mode ignores the flag.
    bool send_wav = call.mode == UploadFormatMode::Wav ||
                    (call.mode == UploadFormatMode::Auto && call.prefer_wav && call.prefer_wav->load());
    {
        // The log line names the recipe, the language and the audio length, but not the style note
        // or the vocabulary entries.
        const std::string recipe = sendable_recipe(call.request.recipe_id) ? trim_white_space(*call.request.recipe_id) : "";
        const std::string language = trimmed(call.request.language);
        diagnostics::CommandFields fields;
        fields.name = "transcribe_metadata";
        diagnostics::log_event(
            diagnostics::LogCategory::Command, diagnostics::LogLevel::Debug, "audio.transcribe",
            fmt::format("transcription upload started (slot: transcription, recipe: {}, language: {}, languages: {}, "
                        "audio: {:.1f} s)",
                        recipe.empty() ? "-" : recipe, language.empty() ? "-" : language,
                        trimmed_nonblank(call.request.languages).size(),
                        static_cast<double>(call.sample_count) / 16000.0),
            fields);
    }

    // One id for every attempt of this recording and operation, WAV resend included.
    const std::optional<std::string> request_id = transcription_request_id(call.request, bytes_view(call.ogg_bytes));
    std::optional<SharedView> wav_bytes;  // converted once, shared by every later attempt
    // Keeps the log of the delay after the audio tail to one entry; later passes would count the
    // earlier attempt as part of that delay.
    bool first_attempt = true;
    bool unsent_retried = false;

    for (;;) {
        if (call.cancel.cancelled()) co_return fail(cancelled_error());
        // The WAV is decoded from the Ogg only when a pass first needs it. The request id stays
        // based on the Ogg bytes, so both formats are sent under one id.
        if (send_wav && !wav_bytes) {
            auto samples = audio::decode_opus_archive(bytes_span(call.ogg_bytes));
            if (!samples.ok()) co_return fail(TranscribeError::of("internal", samples.error(), false));
            wav_bytes = share_bytes(encode_wav_16k(*samples));
        }

        const std::string metadata =
            json::compact(transcription_metadata(call.request, call.sample_count, call.raw_audio_seconds, request_id));
        auto boundary = platform::random_hex(platform::system_random(), 16);
        if (!boundary.ok()) co_return fail(TranscribeError::of("internal", boundary.error(), false));
        // The Ogg bytes stay in the call, because a later pass may send them again or decode them
        // to WAV.
        MultipartBody form = transcription_form(metadata, send_wav, send_wav ? *wav_bytes : share_bytes(call.ogg_bytes),
                                                "orvi-" + *boundary);

        http::HttpRequest request;
        request.method = http::HttpMethod::Post;
        request.url = call.endpoint_url;
        request.header("Authorization", "Bearer " + token, http::HeaderPrivacy::Sensitive);
        request.header("X-Orvi-App", "typing");
        request.header(std::string(kIdempotencyHeader), "1");
        request.header("Content-Type", std::move(form.content_type));
        // The form has been emptied by these moves, so each pass must build a new one.
        request.body = std::move(form.source);
        // The service deduplicates by the request id: safe to send again if a kept-alive
        // connection dies before the answer.
        request.repeatable = request_id.has_value();

        if (first_attempt && call.tail_complete_at) {
            diagnostics::CommandFields fields;
            fields.name = send_wav ? "transcribe_wav" : "transcribe_opus";
            fields.duration_ms = elapsed_ms(*call.clock, *call.tail_complete_at);
            diagnostics::log_event(diagnostics::LogCategory::Command, diagnostics::LogLevel::Info, "audio.transcribe",
                                   "Audio tail complete to request", fields);
        }

        const MonoTime started = call.clock->now();
        // The mark is set just before the send starts, not when the upload is complete. The head
        // time below counts from the same moment and so includes connecting, uploading and the
        // service's time to answer.
        if (call.timing_mark) call.timing_mark("uploadSent", started);
        auto sent = co_await call.client->send(std::move(request), call.cancel);
        if (!sent.ok()) {
            if (call.cancel.cancelled()) co_return fail(cancelled_error());
            TranscribeError failure = classify_network_failure(sent.error());
            // Only failures that unsent_retry accepts go round again, and it also takes care of
            // the delay. Any other send failure ends the call.
            if (co_await unsent_retry(failure, unsent_retried, call.request.run_has_local_model, call.cancel,
                                      call.unsent_retry_delay_ms)) {
                first_attempt = false;
                continue;  // a cancel during the wait is seen at the top of the attempt
            }
            co_return fail(std::move(failure));
        }

        http::HttpResponse response = std::move(sent).value();
        const MonoTime head_at = call.clock->now();
        // The stream deadline runs on an asio steady timer, so it starts from the steady clock.
        const Clock::time_point stream_started = Clock::now();
        const std::uint64_t head_ms = elapsed_ms(*call.clock, started);
        const long status = response.status();
        if (call.timing_mark) call.timing_mark("headersReceived", head_at);
        if (call.timing_value) call.timing_value(head_ms);
        // Any status counts here, since an answer of any kind shows that the origin was reached.
        // Being verified needs the confirming header further down.
        remember_warm_origin(call.endpoint_url);
        diagnostics::log_event(diagnostics::LogCategory::Network, diagnostics::LogLevel::Debug, "audio.transcribe",
                               fmt::format("audio upload to {} answered after {} ms (status: {})", call.endpoint_url,
                                           head_ms, status),
                               http_summary(call.endpoint_url, head_ms, status));

        const bool success = status >= 200 && status <= 299;
        bool event_stream = false;
        // Only a successful reply is read as a stream. An error reply is read whole whatever its
        // content type, so that its code and message can be used.
        if (success) {
            const std::string_view content_type = response.header("Content-Type").value_or("");
            // Compared in lower case and as a substring, so "Text/Event-Stream; charset=utf-8" is
            // recognised too.
            event_stream = visible_ascii(content_type) && ascii_lower(content_type).find("text/event-stream") != std::string::npos;
        }
        const auto confirmed = response.header(kIdempotencyHeader);
        // The header is accepted with an error status as well. If it is missing from a successful
        // reply, the result is still used and only a warning is logged.
        if (confirmed && visible_ascii(*confirmed) && trim_white_space(*confirmed) == "1") {
            remember_verified_origin(call.endpoint_url);
        } else if (success) {
            diagnostics::log_event(diagnostics::LogCategory::Network, diagnostics::LogLevel::Warn, "audio.transcribe",
                                   "transcription response without idempotency header; result kept, capability not renewed",
                                   http_summary(call.endpoint_url, head_ms, status));
        }

        // Awaited here because the reader holds references to the response, the call and the id,
        // which must stay alive in this coroutine until it ends.
        if (event_stream) co_return co_await read_event_stream(response, call, request_id, stream_started);

        auto body = co_await read_whole_body(response, call.cancel);
        if (!body.ok()) co_return fail(body.error());
        if (success) co_return handle_result(*body, request_id);

        // The test on send_wav allows the switch to happen only once: a second 415, now for a WAV
        // upload, falls through to the error below. A fixed Ogg mode never switches.
        if (status == 415 && call.mode == UploadFormatMode::Auto && !send_wav && has_code(error_object(*body), "unsupported_format")) {
            // Asked before the format changes. With the function from chunk_wav_fallback_check,
            // the chunk is marked as WAV in the database before any WAV is sent, and a refusal
            // ends the call.
            if (call.wav_fallback_check) {
                if (auto refusal = call.wav_fallback_check()) co_return fail(TranscribeError::of("internal", *refusal, false));
            }
            send_wav = true;
            // Lets later Auto calls that share the flag start with WAV and skip the refused Ogg
            // upload.
            if (call.prefer_wav) call.prefer_wav->store(true);
            first_attempt = false;
            continue;
        }
        TranscribeError refused = classify_error_reply(status, *body);
        // The delay is only handed to the caller; this function does not wait for it or send
        // again.
        refused.retry_after_ms = retry_after_delay(response.header("Retry-After"));
        co_return fail(std::move(refused));
    }
}

}  // namespace orvi::transport
