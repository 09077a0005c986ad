// Review-result rules: the token diff, the placement of spelling changes and the acceptance
// rules of one reviewed observation. All pure; the message order is part of the behaviour.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "base/unicode.hpp"
#include "dictionary/detail/dictionary.hpp"

namespace orvi::dictionary {

namespace {

// Word and Space characters merge into runs when the text is split, while each Other character
// stays a token of its own.
enum class TokenClass { Word, Space, Other };

// Digits and other numeric characters count as Word, so "mp3" stays one token, while an apostrophe
// is Other and splits "don't" into three.
TokenClass classify(UChar32 c) {
    // U8_NEXT yields a negative value for ill-formed UTF-8, which must be caught before the
    // property lookups.
    if (c < 0) return TokenClass::Other;
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return TokenClass::Space;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return TokenClass::Word;
    auto cat = u_charType(c);
    if (cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER) return TokenClass::Word;
    return TokenClass::Other;
}

// Non-overlapping occurrences, left to right.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view needle) {
    std::vector<std::size_t> out;
    // An empty needle matches at every position and would never advance pos, so the loop would not
    // end.
    if (needle.empty()) return out;
    std::size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string_view::npos) {
        out.push_back(pos);
        pos += needle.size();
    }
    return out;
}

constexpr const char* kInvalidReview = "Invalid dictionary review result.";

}  // namespace

// Counts runs of non-white-space, a looser notion of word than classify uses: "don't stop" is 2,
// and a lone "-" between spaces counts as one. Malformed bytes count as non-space.
std::size_t count_words(std::string_view text) {
    std::size_t count = 0;
    bool in_word = false;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0, n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        bool space = c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
        if (!space && !in_word) ++count;
        in_word = !space;
    }
    return count;
}

// Cuts the text into consecutive tokens that cover it without gaps, each with its byte offset.
// "a--b" gives "a", "-", "-", "b" at 0, 1, 2, 3. Empty text gives no tokens.
std::vector<DiffToken> split_diff_tokens(std::string_view text) {
    std::vector<DiffToken> out;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0, n = static_cast<int32_t>(text.size());
    std::size_t start = 0;
    std::optional<TokenClass> current;
    while (i < n) {
        int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        TokenClass cls = classify(c);
        // Excluding Other here keeps punctuation apart, so the diff can match or replace one mark
        // without dragging in its neighbours.
        bool joins = current && *current == cls && cls != TokenClass::Other;
        if (!joins) {
            if (current) out.push_back({text.substr(start, static_cast<std::size_t>(at) - start), start});
            start = static_cast<std::size_t>(at);
            current = cls;
        }
    }
    // The loop emits a token only when the next one begins, so the last one is still pending here.
    if (current) out.push_back({text.substr(start), start});
    return out;
}

// Token diff based on the longest common subsequence. Each span pairs a byte range of before with
// the range of after that replaced it; "the cat sat" against "the dog sat" gives one span, 4 to 7
// on both sides. One side may be empty for a pure insertion or deletion, and equal texts give no
// spans.
std::vector<ChangedSpan> diff_text_spans(std::string_view before, std::string_view after) {
    auto b = split_diff_tokens(before);
    auto a = split_diff_tokens(after);
    const std::size_t n = b.size(), m = a.size();
    // at(i, j) holds the length of the longest common subsequence of the tokens from i in before
    // and from j in after. The extra row and column stay zero as the base case, which is why the
    // fill runs backwards.
    std::vector<std::uint16_t> cell((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return cell[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            at(i, j) = b[i].text == a[j].text ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1)
                                              : std::max(at(i + 1, j), at(i, j + 1));
        }
    }
    std::vector<ChangedSpan> spans;
    std::optional<ChangedSpan> open;
    std::size_t i = 0, j = 0;
    while (true) {
        if (i == n && j == m) {
            // A change that reaches the end of the texts has no later match to close it, so it is
            // closed at both full lengths.
            if (open) {
                open->before_end = before.size();
                open->after_end = after.size();
                spans.push_back(*open);
            }
            break;
        }
        // A common token ends the open span at the start of that token on both sides, so
        // neighbouring unmatched tokens share one span and matched text is never inside it.
        if (i < n && j < m && b[i].text == a[j].text) {
            if (open) {
                open->before_end = b[i].start;
                open->after_end = a[j].start;
                spans.push_back(*open);
                open.reset();
            }
            ++i;
            ++j;
            continue;
        }
        if (!open) {
            open = ChangedSpan{};
            open->before_start = i < n ? b[i].start : before.size();
            open->after_start = j < m ? a[j].start : after.size();
        }
        if (i == n) {
            ++j;
        } else if (j == m) {
            ++i;
        } else if (at(i + 1, j) < at(i, j + 1)) {
            ++j;
        } else {
            ++i;
        }
    }
    return spans;
}

// Applies all changes to before and returns the new text, or the first error in list order. Each
// source is looked up in the original text, never in the output of another change. Style changes
// may have an empty replacement, which deletes the source; an empty list returns before unchanged.
Result<std::string> locate_spelling_change(std::string_view before, const std::vector<DictSpellingChangeDto>& changes) {
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, const DictSpellingChangeDto*>> ranges;
    for (const auto& change : changes) {
        if (change.before.empty() || (change.kind == "spelling" && change.after.empty()) ||
            change.before == change.after)
            return fail("Dictionary change must alter nonempty text.");
        if (change.kind == "spelling") {
            if (unicode::scalar_count(change.before) > 120 || count_words(change.before) > 3)
                return fail("Spelling changes are too large.");
        } else if (change.kind != "style") {
            return fail("Unknown dictionary change kind.");
        }
        auto found = occurrences(before, change.before);
        if (found.size() != 1) return fail("Each dictionary change must match exactly once.");
        std::size_t start = found[0], end = start + change.before.size();
        for (const auto& [range, _] : ranges) {
            // Ranges are half-open, so changes that merely touch, such as 0 to 3 and 3 to 5, are
            // accepted.
            if (start < range.second && range.first < end) return fail("Dictionary changes overlap.");
        }
        ranges.push_back({{start, end}, &change});
    }
    // Replacing from the rightmost range back keeps the remaining offsets valid. In "a bb c",
    // turning "a" into "xyz" first would move "c" from 5 to 7.
    std::sort(ranges.begin(), ranges.end(), [](const auto& x, const auto& y) { return x.first.first > y.first.first; });
    std::string out(before);
    for (const auto& [range, change] : ranges) out.replace(range.first, range.second - range.first, change->after);
    return out;
}

// Returns nullopt when the review is acceptable, otherwise the message of the first rule broken,
// so reordering checks changes which message callers get.
std::optional<std::string> validate_spelling_change(const DictObservationDto& observation,
                                                    const DictObservationReviewDto& review) {
    if (unicode::scalar_count(review.reason) > 1000) return kInvalidReview;
    if (review.status == "uncertain") {
        if (review.changes.empty()) return std::nullopt;
        if (review.changes.size() <= 8) return std::string("Uncertain observations cannot contain changes.");
        return kInvalidReview;
    }
    if (review.status != "reviewed" || review.changes.size() > 8) return kInvalidReview;
    // Only success matters here; the rewritten text is dropped. Passing also guarantees that every
    // change.before is nonempty and occurs exactly once, which the front() call below relies on.
    if (auto located = locate_spelling_change(observation.before, review.changes); !located) return located.error();
    if (review.changes.empty()) return std::nullopt;

    const std::string_view before = observation.before;
    const std::string_view after = observation.after;
    const auto spans = diff_text_spans(before, after);
    std::set<std::string> term_keys;
    for (const auto& change : review.changes) {
        if (unicode::scalar_count(change.reason) > 1000) return std::string("Dictionary change reason is too long.");
        if (change.kind == "style") {
            if (change.dictionary || change.term) return std::string("Style changes cannot enter the dictionary.");
            continue;
        }
        if (unicode::scalar_count(change.after) > 120 || count_words(change.after) > 3)
            return std::string("Spelling replacement is too large.");
        auto after_hits = occurrences(after, change.after);
        if (after_hits.empty()) return std::string("Spelling replacement is absent from the observed result.");
        const std::size_t p = occurrences(before, change.before).front();
        if (after_hits.size() != 1) return std::string("Spelling replacement must match exactly once.");
        const std::size_t e = after_hits.front();
        const std::size_t p_end = p + change.before.size(), e_end = e + change.after.size();
        // Source and replacement must both lie inside one changed span, which ties them to the
        // same edit. For "teh cat" against "the cat" the span is 0 to 3 on both sides, so "teh" to
        // "the" passes, but "teh cat" to "the cat" fails because the unchanged word reaches past
        // it.
        bool same_span = std::any_of(spans.begin(), spans.end(), [&](const ChangedSpan& s) {
            return s.before_start <= p && s.before_end >= p_end && s.after_start <= e && s.after_end >= e_end;
        });
        if (!same_span) return std::string("Spelling replacement is not in the same changed text span.");
        if (!is_whole_word_span(before, p, p_end)) return std::string("Spelling source must be a complete word span.");
        if (!is_whole_word_span(after, e, e_end)) return std::string("Spelling replacement must be a complete word span.");
        if (change.dictionary) {
            if (!change.term) return std::string("Dictionary spelling change needs a term.");
            const std::string& term = *change.term;
            auto term_hits = occurrences(after, term);
            if (term.empty() || unicode::scalar_count(term) > 120 || count_words(term) > 3 || term_hits.empty())
                return std::string("Dictionary term is invalid.");
            // The term may be wider than the replacement but must enclose it as whole words. With
            // "New York" observed and "York" at 4 to 8 as the replacement, the term "New York" at
            // 0 to 8 qualifies.
            bool around = std::any_of(term_hits.begin(), term_hits.end(), [&](std::size_t t) {
                return t <= e && t + term.size() >= e_end && is_whole_word_span(after, t, t + term.size());
            });
            if (!around) return std::string("Duplicate or invalid dictionary term.");
            // Uniqueness is judged by key across the whole review, so differently written terms
            // with the same key collide. Terms without a key share the empty one.
            auto key = make_term_key(term).value_or(std::string());
            if (!term_keys.insert(key).second) return std::string("Duplicate or invalid dictionary term.");
        } else if (change.term) {
            return std::string("Non-dictionary spelling changes cannot name a term.");
        }
    }
    return std::nullopt;
}

// Derives a dictionary change from a correction by diffing the first variant against the
// suggestion. For "Jon Smth", "Jon Smith" and observed "Smth", it yields "Smth" to "Smith" with
// the term "Jon Smith". An empty optional means nothing could be derived, which is not an error.
Result<std::optional<DictSpellingChangeDto>> spelling_observation_from_correction(std::string_view observed,
                                                                                  std::string_view suggested,
                                                                                  std::string_view variants_json) {
    using Out = std::optional<DictSpellingChangeDto>;
    ORVI_TRY(auto variants, parse_string_list_json(variants_json));
    if (variants.empty()) return Out();
    const std::string& first = variants.front();
    auto spans = diff_text_spans(first, suggested);
    // Zero spans means nothing changed, and several would leave the observed text without a single
    // counterpart.
    if (spans.size() != 1) return Out();
    const auto& span = spans.front();
    std::string_view from = std::string_view(first).substr(span.before_start, span.before_end - span.before_start);
    // The changed text must equal the observed text exactly, so a partial overlap yields nothing.
    if (from != observed) return Out();
    DictSpellingChangeDto change;
    change.before = std::string(observed);
    change.after = std::string(suggested.substr(span.after_start, span.after_end - span.after_start));
    change.kind = "spelling";
    // The term keeps the whole suggestion, while after holds just the part that differs.
    change.term = std::string(suggested);
    change.dictionary = true;
    return Out(std::move(change));
}

}  // namespace orvi::dictionary
