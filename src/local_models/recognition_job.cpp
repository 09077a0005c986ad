/*
 * Takes one local dictation from prepared audio to corrected text. Model activation and audio
 * decoding run side by side, and the worker sleeps until both are done, one has failed or the job
 * is cancelled. It then transcribes on a blocking thread while holding a lease on the model,
 * applies the replacement pairs from the settings and returns the text with JSON details.
 * Replacements are made only at word borders and outside tokens that look like web or mail
 * addresses.
 */
#include "local_models/detail/recognition_job.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "diagnostics/diagnostics.hpp"
#include "runtime/resume.hpp"

namespace orvi::local_models {

namespace {

// The two results the job waits for, and the cancellation, whichever decides first.
struct Gather {
    // Guards all fields below, which are touched by the two helper tasks, the cancel callback and
    // the worker.
    std::mutex mutex;
    std::optional<ActivationOutcome> activation;
    std::optional<Result<std::vector<float>>> samples;
    std::optional<std::string> first_error;
    bool cancelled = false;
    // Empty until the worker has suspended, and empty again once it has been woken.
    runtime::detail::Resume resume;

    // One error or a cancellation is enough, but success needs both results.
    bool decided() const { return cancelled || first_error || (activation && samples); }
    // Expects the lock to be held. The resume function is moved out, so it runs at most once, and
    // the lock is released first because the resumed worker takes the same mutex and could
    // otherwise block itself.
    void wake(std::unique_lock<std::mutex>& lock) {
        if (!decided() || !resume) return;
        auto r = std::move(resume);
        lock.unlock();
        r();
    }
};

// Tells a failure of the runtime from an error returned by the job itself. This works by the start
// of the text, so the prefixes must stay equal to those the runtime writes.
bool is_task_failure(const std::string& text) {
    return text.rfind("blocking task failed: ", 0) == 0 || text.rfind("task failed: ", 0) == 0 ||
           text == runtime::kShutDownText;
}

// A receiver that fails is turned into a failed activation, so the worker has only one kind of
// error to handle.
runtime::Task<void> await_activation(std::shared_ptr<Gather> gather, ActivationReceiver receiver) {
    auto outcome = co_await receiver.recv();
    ActivationOutcome value = outcome ? std::move(outcome).value()
                                      : ActivationOutcome(fail("Modell-Vorbereitung ist fehlgeschlagen: " + outcome.error()));
    std::unique_lock lock(gather->mutex);
    // The error has to be copied before the value is moved away in the next step. Only the
    // earliest error is kept.
    if (!value && !gather->first_error) gather->first_error = value.error();
    gather->activation.emplace(std::move(value));
    gather->wake(lock);
}

runtime::Task<void> await_decoding(std::shared_ptr<Gather> gather, runtime::Runtime* rt, PreparedAudio audio,
                                   CancelFlag cancel, LocalModelId id) {
    auto job = [audio, cancel, id] { return decode_prepared_audio(audio, cancel, id); };
    auto decoded = co_await rt->spawn_blocking(std::move(job));
    // Only runtime failures get the worker prefix; errors from the decoder pass through unchanged.
    if (!decoded && is_task_failure(decoded.error())) {
        decoded = fail("Lokaler Audioarbeiter ist fehlgeschlagen: " + decoded.error());
    }
    std::unique_lock lock(gather->mutex);
    if (!decoded && !gather->first_error) gather->first_error = decoded.error();
    gather->samples.emplace(std::move(decoded));
    gather->wake(lock);
}

// A code point with its byte range in the text, where end is exclusive.
struct Scalar {
    char32_t c;
    std::size_t begin, end;
};

// Reads the code point that ends at byte offset at, or nothing at the start of the text. For a
// two-byte letter on bytes 1 and 2 and at = 3, the range is 1 to 3. Malformed bytes come back as
// U+FFFD instead of a negative value.
std::optional<Scalar> scalar_before(std::string_view s, std::size_t at) {
    if (at == 0) return std::nullopt;
    std::int32_t i = static_cast<std::int32_t>(at);
    UChar32 c;
    U8_PREV(reinterpret_cast<const std::uint8_t*>(s.data()), 0, i, c);
    return Scalar{static_cast<char32_t>(c < 0 ? 0xFFFD : c), static_cast<std::size_t>(i), at};
}
std::optional<Scalar> scalar_at(std::string_view s, std::size_t at) {
    if (at >= s.size()) return std::nullopt;
    std::int32_t i = static_cast<std::int32_t>(at);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
    return Scalar{static_cast<char32_t>(c < 0 ? 0xFFFD : c), at, static_cast<std::size_t>(i)};
}

// Covers letters in any script and all three Unicode number categories, so a superscript two
// counts as well. Hyphen and underscore do not, which makes them word borders for replacements.
bool alphanumeric(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Commas, dots and slashes are missing on purpose from the view of the token search: they can
// occur inside an address and must not cut it apart.
bool stop_char(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) || c == '"' || c == '\'' || c == '(' || c == ')' || c == '<' ||
           c == '>';
}

// Widens from start in both directions up to a stop character or the edge of the text, then judges
// that token. If the search text has several words, only the token around its first byte is
// examined.
bool looks_like_address(std::string_view t, std::size_t start) {
    std::size_t token_begin = 0;
    for (std::size_t p = start; p > 0;) {
        auto prev = scalar_before(t, p);
        if (stop_char(prev->c)) {
            token_begin = p;
            break;
        }
        p = prev->begin;
    }
    std::size_t token_end = t.size();
    for (std::size_t p = start; p < t.size();) {
        auto next = scalar_at(t, p);
        if (stop_char(next->c)) {
            token_end = p;
            break;
        }
        p = next->end;
    }
    const std::string_view token = t.substr(token_begin, token_end - token_begin);
    if (token.find("://") != std::string_view::npos) return true;
    if (token.size() >= 4 && token.rfind("www.", 0) == 0) return true;
    return token.find('@') != std::string_view::npos && token.find('.') != std::string_view::npos;
}

// The first accepted occurrence of `from` in `t` at or after `p`.
std::optional<std::size_t> find_accepted(std::string_view t, std::string_view from, std::size_t p) {
    // from must not be empty, which apply_local_correction ensures; otherwise a match at the very
    // end would leave no character to step over. For "cat" in "concat cat", the match at 3 is
    // refused because of the letter before it, the search goes on from 4 and accepts 7.
    while (p <= t.size()) {
        const std::size_t at = t.find(from, p);
        if (at == std::string_view::npos) return std::nullopt;
        const auto before = scalar_before(t, at);
        const auto after = scalar_at(t, at + from.size());
        const bool ok = !(before && alphanumeric(before->c)) && !(after && alphanumeric(after->c)) &&
                        !looks_like_address(t, at);
        if (ok) return at;
        p = scalar_at(t, at)->end;  // one character on
    }
    return std::nullopt;
}

}  // namespace

// Returns nothing unless both members are present and are strings, so the worker can skip
// malformed entries without failing.
std::optional<std::pair<std::string, std::string>> read_replace_pair(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto from = value.find("from");
    auto to = value.find("to");
    if (from == value.end() || to == value.end() || !from->is_string() || !to->is_string()) return std::nullopt;
    return std::make_pair(from->get<std::string>(), to->get<std::string>());
}

CorrectionMap build_correction_map(const std::vector<std::pair<std::string, std::string>>& pairs) {
    CorrectionMap map;
    for (const auto& [from, to] : pairs) {
        if (unicode::is_blank(from)) continue;
        auto [it, inserted] = map.emplace(from, to);
        // An empty target marks an ambiguous source. After a to x and a to y the entry is empty,
        // and another a to x does not bring it back. Repeating an identical pair changes nothing.
        if (!inserted && it->second && *it->second != to) it->second.reset();
    }
    return map;
}

CorrectedText apply_local_correction(std::string_view t, const CorrectionMap& map) {
    struct Entry {
        // These views point into the map, which therefore has to stay unchanged while the entries
        // are used.
        std::string_view from, to;
        std::size_t chars;
    };
    std::vector<Entry> entries;
    for (const auto& [from, to] : map) {
        // Ambiguous sources have no target and are left out, so their text stays as it was spoken.
        if (from.empty() || !to) continue;
        entries.push_back({from, *to, unicode::scalar_count(from)});
    }
    // Longer sources come first, measured in code points, with ties broken by byte order, so the
    // outcome does not depend on the order in the settings.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.chars != b.chars) return a.chars > b.chars;
        return a.from < b.from;
    });
    CorrectedText out;
    std::size_t p = 0;
    while (true) {
        std::optional<std::size_t> best_at;
        const Entry* best = nullptr;
        for (const auto& e : entries) {
            auto at = find_accepted(t, e.from, p);
            // The comparison is strict, so at the same position the earlier and thus longer entry
            // wins: "New York City" is preferred to "New York".
            if (at && (!best_at || *at < *best_at)) {
                best_at = at;
                best = &e;
            }
        }
        if (!best) {
            out.text.append(t.substr(p));
            break;
        }
        out.text.append(t.substr(p, *best_at - p));
        out.text.append(best->to);
        out.replacements += 1;
        // The search goes on behind the match in the original text, so inserted text is never
        // replaced again. With a to b and b to a, "a b" becomes "b a" with two replacements.
        p = *best_at + best->from.size();
        if (p >= t.size()) break;
    }
    return out;
}

runtime::Task<Result<LocalRecognitionOutcome>> local_recognition_worker(LocalJobInput input) {
    auto manager = input.manager;
    if (!manager) co_return fail("Lokale Modelle sind nicht eingerichtet");
    if (input.cancel->load() != 0) co_return fail("cancelled");
    // The caller may have started the activation earlier; otherwise it starts here, before
    // decoding, so that neither waits for the other.
    ActivationReceiver activation =
        input.activation ? std::move(*input.activation) : spawn_model_activation(manager, input.model);
    runtime::Runtime& rt = manager->runtime();
    auto gather = std::make_shared<Gather>();
    rt.spawn(await_activation(gather, std::move(activation)));
    rt.spawn(await_decoding(gather, &rt, input.audio, input.cancel, input.model));
    // The callback shares ownership of gather, so it can still run after the worker has moved on.
    auto registration = input.cancellation.on_cancel([gather] {
        std::unique_lock lock(gather->mutex);
        gather->cancelled = true;
        gather->wake(lock);
    });
    auto arm = [gather](runtime::detail::Resume r) {
        std::unique_lock lock(gather->mutex);
        // Everything may be decided before the worker is suspended, and wake() then finds no
        // resume function to call. Checking under the same mutex closes that gap; without it the
        // worker could sleep forever.
        if (gather->decided()) {
            lock.unlock();
            r();
            return;
        }
        gather->resume = std::move(r);
    };
    co_await runtime::detail::suspend(std::move(arm));
    registration = {};
    std::unique_ptr<ModelLease> lease;
    std::vector<float> samples;
    {
        std::lock_guard lock(gather->mutex);
        // A real error takes precedence over a cancellation. Past these two checks both results
        // are present and successful, so the value() calls below cannot meet a failure.
        if (gather->cancelled && !gather->first_error) co_return fail("cancelled");
        if (gather->first_error) co_return fail(*gather->first_error);
        lease = std::move(*gather->activation).value();
        samples = std::move(*gather->samples).value();
    }
    // The flag may have been set while the results were being collected, so it is checked again
    // before the expensive step.
    if (input.cancel->load() != 0) co_return fail("cancelled");
    if (input.on_start) input.on_start();
    const auto start = std::chrono::steady_clock::now();
    const auto model = lease->model();
    const bool whisper_extension = model_supports_extension(*model->engine, 0, "WHRN");
    // Models without this extension get no terms, and preferred_spellings reports whether any were
    // really passed on.
    std::vector<std::string> terms = whisper_extension ? input.terms : std::vector<std::string>{};
    const bool preferred_spellings = whisper_extension && !input.terms.empty();
    LocalTranscriptionRequest request{samples, std::move(terms), input.language, model, input.cancel};
    // Capturing by reference works because request lives in the coroutine frame, which stays
    // suspended here until the blocking job has finished.
    auto job = [&request] { return run_local_transcription(request); };
    auto transcript = co_await rt.spawn_blocking(std::move(job));
    if (!transcript) {
        if (is_task_failure(transcript.error())) co_return fail("Lokaler Erkennungsarbeiter ist fehlgeschlagen: " + transcript.error());
        co_return fail(transcript.error());
    }
    const std::string text = unicode::trim_white_space(transcript->text);
    if (text.empty()) co_return fail("no_speech");

    // Settings are loaded only now, so changes made during the recognition still apply. If they
    // cannot be loaded, the job fails instead of returning uncorrected text.
    if (!input.load_settings) co_return fail("settings are unavailable");
    auto settings = input.load_settings();
    if (!settings) co_return fail(settings.error());
    std::vector<std::pair<std::string, std::string>> pairs;
    // A missing list or one of another type just means no replacements.
    if (const Json* list = json::pointer(*settings, "/text/replacePairs"); list && list->is_array()) {
        for (const auto& element : *list) {
            if (auto pair = read_replace_pair(element)) pairs.push_back(std::move(*pair));
        }
    }
    const CorrectionMap map = build_correction_map(pairs);
    const CorrectedText corrected = apply_local_correction(text, map);
    for (const auto& [from, to] : map) {
        // Only ambiguous sources get past this line; each one is logged as skipped.
        if (to) continue;
        diagnostics::PlatformCallFields fields;
        fields.name = "local_spelling:" + from;
        fields.duration_ms = 0;
        fields.status = diagnostics::OperationStatus::failed("ambiguous_pair");
        diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Warn, "local_correction",
                               "ambiguous_replacement_skipped", std::move(fields));
    }
    OrderedJson capabilities = OrderedJson::object();
    // This key appears only when true, while the other two are written in every case.
    if (input.own_instructions) capabilities["own_instructions"] = true;
    capabilities["preferred_spellings"] = preferred_spellings;
    capabilities["spelling_corrections"] = corrected.replacements;
    OrderedJson details = OrderedJson::object();
    details["capabilities"] = std::move(capabilities);
    details["dictationId"] = input.dictation_id;
    details["mode"] = model_id_text(input.model);
    details["source"] = "local";

    LocalRecognitionOutcome outcome;
    outcome.text = corrected.text;
    outcome.model = fmt::format("local:{}", model_id_text(input.model));
    outcome.details = json::compact(details);
    // Counts from after the activation and decoding, so it covers transcription, loading the
    // settings and correction, but not the preparation.
    outcome.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    // Held until here so that the model stays leased through the transcription. The early returns
    // above release it through the unique_ptr.
    lease.reset();
    co_return outcome;
}

}  // namespace orvi::local_models
