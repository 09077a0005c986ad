/*
 * Gathers spelling candidates into a map, adds near misses for words of the text that have no
 * candidate yet, then sorts everything and fills the result until the caps are met. Each candidate
 * enters through add_spelling_candidate, which holds one entry per key and can only improve its
 * rank. The near-miss step must follow the others, because it skips words whose key is already
 * present. Matching is done on dictionary keys, while the result carries the trimmed original
 * spelling.
 */
#include "text_action_spellings/spellings.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_set>

#include "base/unicode.hpp"
#include "database/database.hpp"
#include "text_action_prompt/text_action_prompt.hpp"

namespace orvi::text_action_spellings {
namespace {

using text_action_prompt::decode_scalars;
using text_action_prompt::Scalar;

// Judges the borders of a match. Outside ASCII it is wider than is_word_start, since the
// alphabetic property also covers combining vowel signs.
bool is_letter_or_digit(char32_t c) {
    if (c < 0x80) return std::isalnum(static_cast<unsigned char>(c)) != 0;
    const auto v = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(v, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(v);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// \p{L} or \p{N}.
bool is_word_start(char32_t c) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}
bool is_word_part(char32_t c) { return is_word_start(c) || c == U'\u2019' || c == U'\'' || c == U'-'; }

// The words of `text`: [\p{L}\p{N}][\p{L}\p{N}’'-]*, left to right.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    const auto scalars = decode_scalars(text);
    std::size_t i = 0;
    while (i < scalars.size()) {
        if (!is_word_start(scalars[i].value)) {
            ++i;
            continue;
        }
        // Only the first scalar has to be a letter or number, so "don't" is one word and a
        // trailing hyphen, as in "pre-", stays attached.
        std::size_t j = i + 1;
        while (j < scalars.size() && is_word_part(scalars[j].value)) ++j;
        const std::size_t begin = scalars[i].offset;
        const std::size_t end = scalars[j - 1].offset + scalars[j - 1].length;
        words.emplace_back(text.substr(begin, end - begin));
        i = j;
    }
    return words;
}

std::u16string utf16_of(std::string_view s) {
    std::u16string out;
    for (const Scalar& c : decode_scalars(s)) {
        if (c.value >= 0x10000) {
            // Values above the basic plane become a surrogate pair: U+1F600 leaves 0xF600, which
            // gives D83D and DE00.
            const char32_t v = c.value - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c.value));
        }
    }
    return out;
}

// The scalar just before byte offset `at`, or none at the start.
std::optional<char32_t> scalar_before(std::string_view text, std::size_t at) {
    if (at == 0) return std::nullopt;
    // Walks back over continuation bytes to the lead byte, through at most four bytes in total, so
    // the cost doesn't grow with the text. The last scalar decoded from that window is the one
    // touching `at`.
    std::size_t begin = at - 1;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && at - begin < 4) --begin;
    const auto scalars = decode_scalars(text.substr(begin, at - begin));
    return scalars.empty() ? std::nullopt : std::optional<char32_t>(scalars.back().value);
}
std::optional<char32_t> scalar_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::nullopt;
    // Four bytes hold the longest sequence. The window may cut a later character in half, which
    // does no harm because only the first scalar is used.
    const auto scalars = decode_scalars(text.substr(at, std::min<std::size_t>(4, text.size() - at)));
    return scalars.empty() ? std::nullopt : std::optional<char32_t>(scalars.front().value);
}

bool is_learned(const database::ActionDictionaryTerm& term) { return term.entry.origin == "learned"; }

}  // namespace

void add_spelling_candidate(SpellingCandidates& candidates, std::string_view text, SpellingTier tier, bool confirmed,
                            std::uint64_t order) {
    std::string trimmed = unicode::trim_white_space(text);
    if (trimmed.empty() || unicode::scalar_count(trimmed) > kMaxSpellingChars) return;
    std::string key = database::dict_term_key(trimmed);
    // The first sighting of a key fixes its text and order; later ones leave both alone.
    auto [it, inserted] = candidates.try_emplace(std::move(key), SpellingCandidate{trimmed, tier, confirmed, order});
    if (inserted) return;
    SpellingCandidate& existing = it->second;
    // A lower tier value ranks higher. A confirmed term that is also the target of a matching pair
    // moves from Confirmed to ReplacementPair but keeps its place from the term list.
    if (tier < existing.tier || (tier == existing.tier && confirmed && !existing.confirmed)) {
        existing.tier = tier;
        existing.confirmed = confirmed;
    }
}

bool contains_whole_word(std::string_view text, std::string_view key) {
    if (key.empty()) return false;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t at = text.find(key, from);
        if (at == std::string_view::npos) return false;
        const auto before = scalar_before(text, at);
        const auto after = scalar_at(text, at + key.size());
        // With key "cat" and text "concat cat", the match at 3 fails because of the n before it,
        // and the one at 7 passes between a space and the end.
        if (!(before && is_letter_or_digit(*before)) && !(after && is_letter_or_digit(*after))) return true;
        from = at + key.size();
    }
    return false;
}

bool is_one_edit_apart(std::string_view a_text, std::string_view b_text) {
    if (a_text == b_text) return false;
    std::u16string a = utf16_of(a_text), b = utf16_of(b_text);
    // With the shorter string in `a`, an insertion and a deletion are the same case below.
    if (a.size() > b.size()) std::swap(a, b);
    if (b.size() - a.size() > 1) return false;
    std::size_t i = 0;
    while (i < a.size() && a[i] == b[i]) ++i;
    if (a.size() == b.size()) return a.compare(i + 1, std::u16string::npos, b, i + 1, std::u16string::npos) == 0;
    // Past the common prefix, the extra unit of `b` is skipped and the rest must agree: "color"
    // and "colour" part at index 4, and "r" equals "r".
    return a.compare(i, std::u16string::npos, b, i + 1, std::u16string::npos) == 0;
}

PromptSpellings select_prompt_spellings(std::string_view source_text,
                                        const std::vector<database::ActionDictionaryTerm>& terms,
                                        const Json& replace_pairs) {
    SpellingCandidates candidates;
    const std::string text_key = database::dict_term_key(source_text);

    for (std::size_t i = 0; i < terms.size(); ++i) {
        // Terms that were not learned are candidates even when the text doesn't contain them.
        if (!is_learned(terms[i])) add_spelling_candidate(candidates, terms[i].entry.term, SpellingTier::Confirmed, true, i);
    }
    if (replace_pairs.is_array()) {
        for (std::size_t i = 0; i < replace_pairs.size(); ++i) {
            const Json& pair = replace_pairs[i];
            if (!pair.is_object()) continue;
            auto from = pair.find("from");
            auto to = pair.find("to");
            if (from == pair.end() || to == pair.end() || !from->is_string() || !to->is_string()) continue;
            const std::string from_key = database::dict_term_key(from->get_ref<const std::string&>());
            // A pair counts only if its "from" side stands in the text as a whole word; what is
            // offered is the "to" side.
            if (!contains_whole_word(text_key, from_key)) continue;
            add_spelling_candidate(candidates, to->get_ref<const std::string&>(), SpellingTier::ReplacementPair, true, i);
        }
    }
    for (std::size_t i = 0; i < terms.size(); ++i) {
        // This matters for learned terms. The others already hold the better Confirmed tier, which
        // InText can't lower.
        if (contains_whole_word(text_key, terms[i].key))
            add_spelling_candidate(candidates, terms[i].entry.term, SpellingTier::InText, !is_learned(terms[i]), i);
    }

    // Near misses of the text's words, against a sample of the longer terms.
    std::unordered_set<std::string> seen;
    for (const auto& [key, candidate] : candidates) seen.insert(key);
    // Rounds up so that at most kFuzzySampleTerms are compared per word: 1200 terms give a stride
    // of 3 and 400 samples, spread over the whole list.
    const std::size_t stride = std::max<std::size_t>(1, (terms.size() + kFuzzySampleTerms - 1) / kFuzzySampleTerms);
    std::vector<std::size_t> sampled;
    for (std::size_t i = 0; i < terms.size(); i += stride) {
        if (unicode::scalar_count(terms[i].key) >= kMinFuzzyChars) sampled.push_back(i);
    }
    for (const std::string& word : words_of(source_text)) {
        const std::string word_key = database::dict_term_key(word);
        // In short words a single edit too often leads to an unrelated word, and a word whose key
        // is in `seen` needs no correction.
        if (unicode::scalar_count(word_key) < kMinFuzzyChars || seen.contains(word_key)) continue;
        std::optional<std::size_t> match;
        bool several = false;
        for (std::size_t index : sampled) {
            if (!is_one_edit_apart(word_key, terms[index].key)) continue;
            // A second sampled term one edit away makes the word ambiguous, so neither is offered.
            if (match) {
                several = true;
                break;
            }
            match = index;
        }
        if (!match || several) continue;
        const auto& term = terms[*match];
        if (!candidates.contains(term.key)) {
            const std::string trimmed = unicode::trim_white_space(term.entry.term);
            add_spelling_candidate(candidates, trimmed, SpellingTier::NearMiss, !is_learned(term), *match);
        }
        // A later word with exactly this key is then not searched again.
        seen.insert(term.key);
    }

    std::vector<SpellingCandidate> ordered;
    ordered.reserve(candidates.size());
    for (auto& [key, candidate] : candidates) ordered.push_back(std::move(candidate));
    // The map has no dependable order, so ties are broken down to the text itself to make equal
    // input give equal output.
    std::stable_sort(ordered.begin(), ordered.end(), [](const SpellingCandidate& a, const SpellingCandidate& b) {
        if (a.tier != b.tier) return a.tier < b.tier;
        if (a.confirmed != b.confirmed) return a.confirmed;
        if (a.order != b.order) return a.order < b.order;
        return a.text < b.text;
    });

    PromptSpellings out;
    std::size_t cost = 0;
    for (const SpellingCandidate& candidate : ordered) {
        // From the second spelling on, two characters are charged for the separator.
        const std::size_t chars = unicode::scalar_count(candidate.text) + (out.spellings.empty() ? 0 : 2);
        // Skips instead of stopping, since a shorter candidate may still fit: at cost 5990 one of
        // 20 characters needs 22 and is passed over, while one of 8 needs 10 and lands on 6000.
        if (out.spellings.size() >= kMaxSpellings || cost + chars > kMaxSpellingBudgetChars) continue;
        cost += chars;
        out.spellings.push_back(candidate.text);
    }
    // Counts only what the caps left out, not texts that add_spelling_candidate refused.
    out.dropped = ordered.size() - out.spellings.size();
    return out;
}

}  // namespace orvi::text_action_spellings
