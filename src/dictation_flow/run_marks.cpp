/*
 * Picks which dictionary terms go into the recognition vocabulary, writes marks into a run's
 * state, looks up a run's origin and reduces text to a form for comparison. Terms are filtered by
 * eligible and ranked by term_score only when too many remain. Marks go through set_run_key and so
 * through update_run_state, while run_origin reads the flow under its lock. comparison_form
 * lower-cases what collapsed_text returns.
 */
#include "dictation_flow/detail/run_marks.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "base/error_codes.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"

namespace orvi::dictation_flow {

namespace {

constexpr double kMsPerDay = 86'400'000.0;

// Adds recency (up to 1000, halving every 14 days), use (up to 2000, reached at 15 uses) and 400
// for terms that were not learned. A learned term used 3 times, last 14 days ago, scores 500 +
// 1000 + 0 = 1500. A missing or unparsable date gives no recency, and a date in the future counts
// as today.
double term_score(const dictionary::DictTermEntry& term, std::int64_t now_ms) {
    double recency = 0;
    if (term.last_used_at) {
        if (auto used = time::parse_rfc3339(*term.last_used_at)) {
            const double days = std::max(0.0, static_cast<double>(now_ms - time::unix_millis(*used)) / kMsPerDay);
            recency = 1000.0 * std::exp2(-days / 14.0);
        }
    }
    const double use = std::min(500.0 * std::log2(static_cast<double>(std::max<std::int64_t>(term.use_count, 0)) + 1.0), 2000.0);
    const double origin = term.origin == "learned" ? 0.0 : 400.0;
    return recency + use + origin;
}

// A learned term needs at least one use to qualify, while terms of other origins qualify with
// none. Length is measured in Unicode scalars, not bytes.
bool eligible(const dictionary::DictTermEntry& term) {
    if (term.archived_at) return false;
    if (unicode::is_blank(term.term)) return false;
    if (unicode::scalar_count(term.term) > kVocabularyTermChars) return false;
    return !(term.origin == "learned" && term.use_count <= 0);
}

// Decodes one UTF-8 sequence at `i` (invalid bytes count as one character of their own).
char32_t decode_at(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut short by the end of the string falls back to one byte, which keeps the loop
    // below from reading past the end.
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

Result<bool> set_run_key(FlowHost& host, std::uint64_t run, const char* key, Json value) {
    return update_run_state(host, run, [&](FlowInner& inner) { inner.current.state[key] = value; });
}

}  // namespace

// Up to the limit, eligible terms keep their input order. Above it, the best-scoring ones come out
// in descending score order and omitted counts the rest; ineligible terms are not counted there.
// The pointers refer into terms, so that vector must stay untouched until the texts are copied
// out.
RecognitionVocabulary build_recognition_vocabulary(const std::vector<dictionary::DictTermEntry>& terms,
                                                   std::int64_t now_ms) {
    std::vector<const dictionary::DictTermEntry*> kept;
    for (const auto& term : terms) {
        if (eligible(term)) kept.push_back(&term);
    }
    RecognitionVocabulary out;
    if (kept.size() > kVocabularyTermLimit) {
        std::vector<std::pair<double, const dictionary::DictTermEntry*>> scored;
        for (const auto* term : kept) scored.emplace_back(term_score(*term, now_ms), term);
        // Equal scores keep their input order, so the cut at the limit is repeatable for the same
        // input and time.
        std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
            return std::strong_order(a.first, b.first) > 0;
        });
        out.omitted = kept.size() - kVocabularyTermLimit;
        kept.clear();
        for (std::size_t i = 0; i < kVocabularyTermLimit; ++i) kept.push_back(scored[i].second);
    }
    for (const auto* term : kept) out.terms.push_back(term->term);
    return out;
}

Result<bool> set_vocabulary_omitted(FlowHost& host, std::uint64_t run, std::uint64_t omitted) {
    return set_run_key(host, run, "vocabularyOmitted", omitted);
}

Result<bool> mark_local_fallback(FlowHost& host, std::uint64_t run) {
    return set_run_key(host, run, "localFallbackStatus", "local");
}

Result<RunOrigin> run_origin(State& flow, std::uint64_t run) {
    ORVI_TRY(auto guard, lock_flow(flow));
    if (guard->current.run == run) return guard->current.origin;
    if (auto index = find_parked_run(*guard, run)) return guard->parked[*index].origin;
    return RunOrigin::parse(code_text(TranscribeErrorCode::Cancelled));
}

// Only an explicit boolean false turns the pill off; a failed read, a non-object or a missing or
// mistyped member leaves it on.
bool pill_appearance_enabled(const Result<Json>& appearance) {
    if (!appearance || !appearance->is_object()) return true;
    auto it = appearance->find("enabled");
    if (it == appearance->end() || !it->is_boolean()) return true;
    return it->get<bool>();
}

// Turns "  Hi \n there!… " into "Hi there": blank runs become one space, outer blanks vanish, then
// closing marks are peeled off in any mix. Text made only of such marks becomes empty.
std::string collapsed_text(std::string_view text) {
    std::string joined;
    std::size_t i = 0;
    bool pending_blank = false;
    while (i < text.size()) {
        const std::size_t start = i;
        if (is_white_space(decode_at(text, i))) {
            // A space is only noted here and written when more text follows, which is how leading
            // and trailing blanks disappear.
            pending_blank = !joined.empty();
            continue;
        }
        if (pending_blank) joined += ' ';
        pending_blank = false;
        joined.append(text.substr(start, i - start));
    }
    for (;;) {
        if (!joined.empty() && (joined.back() == '.' || joined.back() == '!' || joined.back() == '?')) {
            joined.pop_back();
        } else if (joined.size() >= 3 && joined.compare(joined.size() - 3, 3, "\xE2\x80\xA6") == 0) {
            joined.resize(joined.size() - 3);
        } else {
            break;
        }
    }
    return joined;
}

std::string comparison_form(std::string_view text) { return unicode::to_lower(collapsed_text(text)); }

}  // namespace orvi::dictation_flow
