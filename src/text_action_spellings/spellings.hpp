// Spellings for text-action prompts: the user's preferred spellings that matter for one text,
// chosen from the replacement pairs, the terms the user confirmed, the terms found in the text
// and the terms a word of the text misses by one letter, in that order of preference, and capped
// (50 spellings, 6000 characters with 2 per separator) so that the prompt stays small.
// Candidates are keyed by the dictionary's normalised key, so two spellings that differ only in
// letter case are one candidate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "database/database.hpp"

namespace orvi::text_action_spellings {

inline constexpr std::size_t kMaxSpellingChars = 120;
inline constexpr std::size_t kMinFuzzyChars = 5;
inline constexpr std::size_t kFuzzySampleTerms = 500;
inline constexpr std::size_t kMaxSpellings = 50;
inline constexpr std::size_t kMaxSpellingBudgetChars = 6000;

enum class SpellingTier : std::uint8_t { ReplacementPair = 0, Confirmed = 1, InText = 2, NearMiss = 4 };

struct SpellingCandidate {
    std::string text;
    SpellingTier tier = SpellingTier::InText;
    bool confirmed = false;
    std::uint64_t order = 0;
};
using SpellingCandidates = std::unordered_map<std::string, SpellingCandidate>;

struct PromptSpellings {
    std::vector<std::string> spellings;
    std::size_t dropped = 0;
};

// `terms` in dictionary order (the index is the term's order); `replace_pairs` the settings
// value /text/replacePairs (anything that is not a list counts as none).
PromptSpellings select_prompt_spellings(std::string_view source_text,
                                        const std::vector<database::ActionDictionaryTerm>& terms,
                                        const Json& replace_pairs);

void add_spelling_candidate(SpellingCandidates& candidates, std::string_view text, SpellingTier tier, bool confirmed,
                            std::uint64_t order);

// The key occurs in the text with neither a letter nor a digit right before or after it.
bool contains_whole_word(std::string_view text, std::string_view key);
// Exactly one substituted, inserted or deleted UTF-16 code unit apart.
bool is_one_edit_apart(std::string_view a, std::string_view b);

}  // namespace orvi::text_action_spellings
