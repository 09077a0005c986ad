/*
 * Turns transcription responses, errors and stage records into JSON and back, and supplies small
 * helpers for building requests and reporting progress. Text from the service goes through parsers
 * that answer malformed input with an error value or with defaults. The only lasting state is one
 * pair of origin records, shared by the whole process and reached under a single mutex. The
 * remaining helpers work on their arguments alone: they reduce URLs to origins, clean vocabulary
 * terms, and walk language lists.
 */
#include "transport/detail/transcribe_records.hpp"

#include <limits>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "audio/audio.hpp"
#include "base/json_read.hpp"
#include "base/unicode.hpp"
#include "http/url.hpp"
#include "provider_presets/provider_presets.hpp"

namespace orvi {
using transport::TranscribeResponse;
using transport::TranscribeStage;

Result<TranscribeStage> JsonReader<TranscribeStage>::read(const Json& value) {
    return read_record<TranscribeStage>(value, "struct TranscribeStage", field("name", &TranscribeStage::name),
                                        field("kind", &TranscribeStage::kind), field("model", &TranscribeStage::model),
                                        field("provider", &TranscribeStage::provider), field("ms", &TranscribeStage::ms),
                                        field("error", &TranscribeStage::error), field("text", &TranscribeStage::text));
}

Result<TranscribeResponse> JsonReader<TranscribeResponse>::read(const Json& value) {
    return read_record<TranscribeResponse>(
        value, "struct TranscribeResponse", field("text", &TranscribeResponse::text),
        field("recipe_id", &TranscribeResponse::recipe_id), field("slot", &TranscribeResponse::slot),
        field("credits_used", &TranscribeResponse::credits_used), field("total_ms", &TranscribeResponse::total_ms),
        field("stages", &TranscribeResponse::stages), field("raw_response_json", &TranscribeResponse::raw_response_json));
}

// Reads the same three fields that to_json writes. The failure class, the not_sent mark and the
// retry delay are not part of the JSON, so an error read back does not carry them over.
Result<transport::TranscribeError> JsonReader<transport::TranscribeError>::read(const Json& value) {
    using transport::TranscribeError;
    return read_record<TranscribeError>(value, "struct TranscribeError", field("code", &TranscribeError::code),
                                        field("message", &TranscribeError::message),
                                        field("retryable", &TranscribeError::retryable));
}
}  // namespace orvi

namespace orvi::transport {

using namespace orvi::unicode;

OrderedJson to_json(const TranscribeError& error) {
    OrderedJson out = OrderedJson::object();
    out["code"] = error.code;
    out["message"] = error.message;
    out["retryable"] = error.retryable;
    return out;
}

// An absent text becomes JSON null, so the key is still written and differs from an empty string.
OrderedJson text_or_null(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); }

OrderedJson to_json(const TranscribeStage& stage) {
    OrderedJson out = OrderedJson::object();
    out["name"] = stage.name;
    out["kind"] = stage.kind;
    out["model"] = stage.model;
    out["provider"] = stage.provider;
    out["ms"] = stage.ms;
    out["error"] = text_or_null(stage.error);
    out["text"] = text_or_null(stage.text);
    return out;
}

OrderedJson to_json(const TranscribeResponse& response) {
    OrderedJson out = OrderedJson::object();
    out["text"] = response.text;
    out["recipe_id"] = response.recipe_id;
    out["slot"] = response.slot;
    out["credits_used"] = response.credits_used;
    out["total_ms"] = response.total_ms;
    // Starts as an array so that a response without stages gives [] and not null.
    OrderedJson stages = OrderedJson::array();
    for (const TranscribeStage& stage : response.stages) stages.push_back(to_json(stage));
    out["stages"] = std::move(stages);
    out["raw_response_json"] = text_or_null(response.raw_response_json);
    return out;
}

Result<TranscribeResponse> read_transcribe_response(const Json& value) { return read_json<TranscribeResponse>(value); }

Result<TranscribeError> read_transcribe_error(const Json& value) { return read_json<TranscribeError>(value); }

TranscribeError cancelled_error() { return TranscribeError::of("cancelled", std::string(kCancelledMessage), false); }

// Broken JSON and JSON of the wrong shape end in the same "internal" error, which is not retryable
// and carries the reader's own message.
TranscribeResult<TranscribeResponse> parse_transcribe_response(std::string_view data) {
    auto parsed = json::parse_strict(data);
    Result<TranscribeResponse> read = parsed.ok() ? read_transcribe_response(*parsed) : Result<TranscribeResponse>(fail(parsed.error()));
    if (!read.ok()) {
        return fail(TranscribeError::of("internal", "The transcription response was invalid: " + read.error(), false));
    }
    return std::move(read).value();
}

// Never fails: whatever the event lacks keeps its default. The fields may sit at the top level or
// inside an "error" object, so {"error":{"code":"rate_limited","retryable":true}} gives that code,
// marked retryable, with the default message.
TranscribeError parse_stream_error_event(std::string_view data) {
    TranscribeError error = TranscribeError::of("internal", std::string(kDefaultServiceErrorMessage), false);
    auto parsed = json::parse(data);
    if (!parsed.ok() || !parsed->is_object()) return error;
    const Json* object = &*parsed;
    if (auto it = parsed->find("error"); it != parsed->end()) object = &*it;
    // An "error" that is a plain string or null ends here with the defaults; the outer object's
    // fields are not tried instead.
    if (!object->is_object()) return error;
    if (auto it = object->find("code"); it != object->end() && it->is_string()) error.code = it->get<std::string>();
    if (auto it = object->find("message"); it != object->end() && it->is_string() && !is_blank(it->get<std::string>())) {
        error.message = it->get<std::string>();
    }
    if (auto it = object->find("retryable"); it != object->end() && it->is_boolean()) error.retryable = it->get<bool>();
    return error;
}

// Without a key there is nothing to confirm, and the data is not even parsed. With one, the
// response must repeat it exactly in "request_id".
TranscribeResult<void> check_operation_identity(std::string_view data, const std::optional<std::string>& key) {
    if (!key) return {};
    auto parsed = json::parse(data);
    if (!parsed.ok()) return fail(TranscribeError::of("internal", "Invalid transcription response.", false));
    if (parsed->is_object()) {
        auto it = parsed->find("request_id");
        if (it != parsed->end() && it->is_string() && it->get<std::string>() == *key) return {};
    }
    // Readable JSON with a missing or different id is kept apart from unreadable data: it yields
    // "result_uncertain", not "internal".
    return fail(TranscribeError::of("result_uncertain", "The service did not confirm the operation identity.", false));
}

// Also accepts unreadable data, which still gives a report with the recording id, so a bad
// progress event cannot fail the transcription through this function.
StageReport stage_report_from_event(std::string_view recording_id, std::string_view data) {
    StageReport report;
    report.recording_id = std::string(recording_id);
    auto parsed = json::parse(data);
    if (parsed.ok() && parsed->is_object()) {
        if (auto it = parsed->find("kind"); it != parsed->end() && it->is_string()) report.kind = it->get<std::string>();
        if (auto it = parsed->find("ms"); it != parsed->end()) {
            // The sign decides which integer type is read. Numbers of another kind, such as
            // fractions, leave ms as it was.
            const auto kind = json::number_kind(*it);
            if (kind == json::NumberKind::Negative) {
                report.ms = it->get<std::int64_t>();
            } else if (kind == json::NumberKind::Unsigned) {
                const auto ms = it->get<std::uint64_t>();
                // The largest signed value is 9223372036854775807; anything above it becomes 0,
                // where a plain cast would turn it negative.
                report.ms = ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(ms);
            }
        }
    }
    report.label = report.kind == "asr" ? "Transcribing" : report.kind;
    return report;
}

// Marks each network failure as retryable and keeps the transport's text in the message. Kinds
// without a case of their own fall under Unknown.
TranscribeError classify_network_failure(const http::HttpFailure& failure) {
    TranscribeError error = TranscribeError::of("service_unreachable", "The transcription connection failed: " + failure.text, true);
    switch (failure.kind) {
        case http::HttpFailureKind::Timeout: error.failure_class = NetworkFailureClass::Timeout; break;
        case http::HttpFailureKind::Dns: error.failure_class = NetworkFailureClass::Dns; break;
        case http::HttpFailureKind::Tls: error.failure_class = NetworkFailureClass::Tls; break;
        case http::HttpFailureKind::Connect: error.failure_class = NetworkFailureClass::Connect; break;
        default: error.failure_class = NetworkFailureClass::Unknown; break;
    }
    // Only a failure while connecting leaves the request unsent, whatever its class.
    error.not_sent = failure.not_sent;
    return error;
}

// The status matters only for HttpStatus, where 503 gives "http_status(503)"; other classes ignore
// it.
std::string network_failure_class_name(NetworkFailureClass failure_class, std::uint16_t status) {
    switch (failure_class) {
        case NetworkFailureClass::Timeout: return "timeout";
        case NetworkFailureClass::Dns: return "dns";
        case NetworkFailureClass::Connect: return "connect";
        case NetworkFailureClass::Tls: return "tls";
        case NetworkFailureClass::HttpStatus: return fmt::format("http_status({})", status);
        case NetworkFailureClass::Unknown: break;
    }
    return "unknown";
}

// Keeps scheme, host and a port that is not the default, so URLs that differ only in path or
// letter case of the host compare equal. For https, port 443 is dropped and 8443 stays. Text that
// cannot be taken apart comes back unchanged, so the result is not always an origin.
std::string url_origin(std::string_view url) {
    const auto parsed = http::parse_absolute_url(url);
    if (!parsed) return std::string(url);
    const auto scheme = http::url_part(parsed, CURLUPART_SCHEME);
    const auto host = http::url_part(parsed, CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::string(url);
    std::string origin = ascii_lower(*scheme) + "://" + ascii_lower(*host);
    // CURLUPART_PORT without CURLU_DEFAULT_PORT is only present when written and not the default.
    if (const auto port = http::url_part(parsed, CURLUPART_PORT)) {
        const bool is_default = (*scheme == "https" && *port == "443") || (*scheme == "http" && *port == "80");
        if (!is_default) origin += ":" + *port;
    }
    return origin;
}

namespace {
struct OriginRecords {
    std::mutex mutex;
    std::optional<WarmOrigin> warm;
    std::optional<std::string> verified;
};
// Created on first use; the language makes that initialisation safe when several threads arrive
// together.
OriginRecords& origin_records() {
    static OriginRecords records;
    return records;
}
}  // namespace

// The URL is parsed before the lock is taken, which keeps the locked section to a single move. The
// steady clock lets the record's age be measured even if the wall clock is changed.
void remember_warm_origin(std::string_view url) {
    WarmOrigin record{url_origin(url), std::chrono::steady_clock::now()};
    auto& records = origin_records();
    std::lock_guard lock(records.mutex);
    records.warm = std::move(record);
}
std::optional<WarmOrigin> warm_origin() {
    auto& records = origin_records();
    std::lock_guard lock(records.mutex);
    // The copy is made while the lock is still held, so the caller can use it freely afterwards.
    return records.warm;
}
void remember_verified_origin(std::string_view url) {
    std::string origin = url_origin(url);
    auto& records = origin_records();
    std::lock_guard lock(records.mutex);
    records.verified = std::move(origin);
}
std::optional<std::string> verified_origin() {
    auto& records = origin_records();
    std::lock_guard lock(records.mutex);
    return records.verified;
}
void forget_transcription_origins() {
    auto& records = origin_records();
    std::lock_guard lock(records.mutex);
    records.warm.reset();
    records.verified.reset();
}

// Does no resampling: the samples must already be at 16000 per second. The string holds binary
// data with zero bytes in it, so its length must come from size().
std::string encode_wav_16k(const std::vector<float>& samples) {
    const std::vector<std::uint8_t> bytes = audio::encode_wav_pcm16(std::span<const float>(samples), 16000);
    return std::string(bytes.begin(), bytes.end());
}

// Cleans each term, then drops empty ones and repeats that differ only in case, keeping the first
// spelling and the input order. "Foo<Bar" becomes "Foo Bar", and a later " foo   bar " is dropped
// as its repeat.
std::vector<std::string> clean_vocabulary_terms(const std::vector<std::string>& terms) {
    std::vector<std::string> kept;
    std::vector<std::string> seen_lower;
    for (const std::string& term : terms) {
        std::string spaced;
        spaced.reserve(term.size());
        // Must come first, because the loops below take each character's length from its lead byte
        // alone and would cut broken UTF-8 in the wrong places.
        const std::string valid = sanitize_utf8(term);
        for (std::size_t i = 0; i < valid.size();) {
            const unsigned char lead = static_cast<unsigned char>(valid[i]);
            // The lead byte gives the length: 0x41 means one byte, 0xC3 two, 0xE2 three and 0xF0
            // four.
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            const std::string_view piece(valid.data() + i, std::min(length, valid.size() - i));
            i += piece.size();
            const bool ascii_control = lead < 0x20 || lead == 0x7F || lead == '<' || lead == '>';
            // The control characters U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to
            // 0x9F.
            const bool c1_control = piece.size() == 2 && lead == 0xC2 && static_cast<unsigned char>(piece[1]) >= 0x80 &&
                                    static_cast<unsigned char>(piece[1]) <= 0x9F;
            const bool separator = piece == "\u2028" || piece == "\u2029" || piece == "\uFEFF";
            // Unwanted characters become a space instead of vanishing, so the words on either side
            // do not run together.
            spaced += (ascii_control || c1_control || separator) ? std::string_view(" ") : piece;
        }
        // Collapse white space runs: trim_white_space handles Unicode white space at the ends,
        // inner runs are split on ASCII and Unicode spaces alike.
        std::string joined;
        std::string word;
        // Adds a space only between words. Blank runs find word empty after the first flush, so
        // they add nothing.
        auto flush = [&] {
            if (word.empty()) return;
            if (!joined.empty()) joined += ' ';
            joined += word;
            word.clear();
        };
        for (std::size_t i = 0; i < spaced.size();) {
            const unsigned char lead = static_cast<unsigned char>(spaced[i]);
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            const std::string piece = spaced.substr(i, length);
            i += length;
            if (is_blank(piece)) {
                flush();
            } else {
                word += piece;
            }
        }
        // The last word has no blank after it to trigger the flush.
        flush();
        if (joined.empty()) continue;
        std::string lower = to_lower(joined);
        if (std::find(seen_lower.begin(), seen_lower.end(), lower) != seen_lower.end()) continue;
        seen_lower.push_back(std::move(lower));
        kept.push_back(std::move(joined));
    }
    return kept;
}

// Puts the single language first, then the comma-separated ones, trimmed and without blanks: " en
// " with "de,,fr" gives en, de, fr. Repeats are kept, and so is "auto", unlike in
// next_language_code.
std::vector<std::string> collect_language_codes(std::string_view language, std::string_view languages) {
    std::vector<std::string> codes;
    if (std::string code = trim_white_space(language); !code.empty()) codes.push_back(std::move(code));
    std::size_t start = 0;
    // start is at most one past the last comma, so it never exceeds the size and substr cannot
    // throw, even after a trailing comma.
    while (start <= languages.size()) {
        const std::size_t comma = languages.find(',', start);
        const std::string_view piece = languages.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (std::string code = trim_white_space(piece); !code.empty()) codes.push_back(std::move(code));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return codes;
}

std::optional<std::string> first_nonblank(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        if (std::string trimmed = trim_white_space(entry); !trimmed.empty()) return trimmed;
    }
    return std::nullopt;
}

// Hands out the pieces between commas one per call, blank ones included: "en,,de" gives "en", "",
// "de" and then nothing. Pieces are views, so the underlying text must outlive them.
std::optional<std::string_view> LanguagePieces::next_piece() {
    if (done_) return std::nullopt;
    const std::size_t comma = rest_.find(',');
    const std::string_view piece = rest_.substr(0, comma);
    if (comma == std::string_view::npos) {
        // The last piece leaves rest_ as it is, so without this mark the next call would return it
        // again.
        done_ = true;
    } else {
        rest_.remove_prefix(comma + 1);
    }
    return piece;
}

// Advances the given pieces, so repeated calls walk the list: "auto, en ,de" gives "en", then
// "de". Only lower-case "auto" is skipped.
std::optional<std::string> next_language_code(LanguagePieces& pieces) {
    while (auto piece = pieces.next_piece()) {
        std::string code = trim_white_space(*piece);
        if (!code.empty() && code != "auto") return code;
    }
    return std::nullopt;
}

Json strings_to_json_array(const std::vector<std::string>& texts) {
    Json out = Json::array();
    for (const std::string& text : texts) out.push_back(text);
    return out;
}

// A given name wins even when it is empty; an id without a preset is shown as it stands.
std::string provider_display_name(const std::optional<std::string>& given_name, std::string_view preset_id) {
    if (given_name) return *given_name;
    if (const auto* preset = provider_presets::find_provider_preset(preset_id)) return preset->name;
    return std::string(preset_id);
}

std::function<void(const StageReport&)> stage_callback(TranscriptionStagePublisher publish, std::optional<std::string> run_id,
                                                       std::optional<std::string> detail) {
    // The callback owns the publisher, run id and detail, so it may outlive this call, and it
    // passes the same two values with every report.
    return [publish = std::move(publish), run_id = std::move(run_id), detail = std::move(detail)](const StageReport& report) {
        publish(run_id, detail, report);
    };
}

}  // namespace orvi::transport
