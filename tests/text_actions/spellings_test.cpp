// Choosing the spellings of a prompt from the dictionary and the replacement pairs.
#include <gtest/gtest.h>

#include "database/detail/history.hpp"
#include "text_action_spellings/spellings.hpp"

namespace orvi::text_action_spellings {
namespace {

using database::ActionDictionaryTerm;

// The key comes from the same function the dictionary uses, so matching by key works as it does
// for stored terms. An origin of "manual" gets a term chosen even when the text doesn't hold it.
ActionDictionaryTerm term(const std::string& text, const std::string& origin = "learned") {
    ActionDictionaryTerm t;
    t.entry.term = text;
    t.entry.origin = origin;
    t.key = database::dict_term_key(text);
    return t;
}

// Keeps the order of the list, which matters because chosen pairs come out by their place in the
// array.
Json pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
    Json out = Json::array();
    for (const auto& [from, to] : list) out.push_back(Json{{"from", from}, {"to", to}});
    return out;
}

TEST(PromptSpellings, EmptyInputsGiveNothing) {
    // A default Json is null rather than an array, and is taken as having no pairs.
    const auto chosen = select_prompt_spellings("any text", {}, Json());
    EXPECT_TRUE(chosen.spellings.empty());
    EXPECT_EQ(chosen.dropped, 0u);
}

TEST(PromptSpellings, TiersOrderPairsConfirmedFoundAndNearMisses) {
    const std::vector<ActionDictionaryTerm> terms = {term("Zebra", "manual"), term("Köln"), term("Kubernetes"),
                                                     term("Unused")};
    Json replace = pairs({{"gmbh", "GmbH"}, {"acme", "ACME"}});
    replace.push_back(42);  // malformed entries keep their index
    // Both pairs match and come in array order, although "acme" stands first in the text. Zebra
    // follows as a manual term, then Köln as a found word, then Kubernetes, one letter away from
    // "Kubernetis". Unused matches nothing and isn't counted as dropped.
    const auto chosen = select_prompt_spellings("Die acme gmbh in köln nutzt Kubernetis.", terms, replace);
    EXPECT_EQ(chosen.spellings, (std::vector<std::string>{"GmbH", "ACME", "Zebra", "Köln", "Kubernetes"}));
    EXPECT_EQ(chosen.dropped, 0u);
}

TEST(PromptSpellings, WholeWordsOnly) {
    const std::vector<ActionDictionaryTerm> terms = {term("Köln")};
    EXPECT_TRUE(select_prompt_spellings("Die Kölner Dom", terms, Json()).spellings.empty());
    EXPECT_TRUE(select_prompt_spellings("Hausmeister", {}, pairs({{"haus", "Haus"}})).spellings.empty());
    EXPECT_TRUE(contains_whole_word("a köln, b", "köln"));
    EXPECT_TRUE(contains_whole_word("kölner köln", "köln"));  // the second occurrence stands alone
    EXPECT_FALSE(contains_whole_word("x", ""));
}

TEST(PromptSpellings, NearMissNeedsFiveCharactersAndOneMatch) {
    // "Baum" is one edit from "Bauma", but the word in the text has only four characters, so it is
    // never compared as a near miss.
    EXPECT_TRUE(select_prompt_spellings("Dass Baum", {term("Dass!"), term("Bauma")}, Json()).spellings.empty());
    // "Mayer" is one edit from both "Meyer" and "Mayers": neither is taken.
    EXPECT_TRUE(select_prompt_spellings("Herr Mayer", {term("Meyer"), term("Mayers")}, Json()).spellings.empty());
    EXPECT_EQ(select_prompt_spellings("Herr Mayer", {term("Meyer")}, Json()).spellings, std::vector<std::string>{"Meyer"});
    EXPECT_TRUE(is_one_edit_apart("abcde", "abxde"));
    EXPECT_TRUE(is_one_edit_apart("abcde", "abde"));
    // Equal words are zero edits apart and give false; a true near miss needs exactly one change,
    // insertion or removal.
    EXPECT_FALSE(is_one_edit_apart("abcde", "abcde"));
    EXPECT_FALSE(is_one_edit_apart("abcde", "abc"));
}

TEST(PromptSpellings, LargeDictionariesAreSampledByStride) {
    std::vector<ActionDictionaryTerm> terms;
    // Starting at 100000 gives every filler the same length and its own key, and none is close to
    // a word of the text.
    for (int i = 0; i < 1200; ++i) terms.push_back(term("filler" + std::to_string(100000 + i)));
    terms[3] = term("Wolkenkratzer");
    terms[4] = term("Regenbogen");
    // Each of the two words lacks one "e", so both terms would be near misses if all 1200 were
    // compared. Index 3 is visited and index 4 is passed over, as with a step of three from 0.
    const auto chosen = select_prompt_spellings("Wolkenkratzr und Regenbogn", terms, Json());
    EXPECT_EQ(chosen.spellings, std::vector<std::string>{"Wolkenkratzer"});  // index 4 is not sampled
}

TEST(PromptSpellings, CapsByCountAndBudget) {
    std::vector<ActionDictionaryTerm> terms;
    for (int i = 0; i < 51; ++i) terms.push_back(term("t" + std::to_string(i), "manual"));
    // Manual terms need no match, so the empty text still yields 51 candidates. The first 50 are
    // kept in order and the last is counted as dropped.
    const auto counted = select_prompt_spellings("", terms, Json());
    EXPECT_EQ(counted.spellings.size(), 50u);
    EXPECT_EQ(counted.spellings.back(), "t49");
    EXPECT_EQ(counted.dropped, 1u);

    // A 121-character spelling is never a candidate; spellings up to 120 are.
    const std::string long_one(120, 'x');
    const auto budget = select_prompt_spellings("", {term(long_one, "manual"), term(std::string(121, 'y'), "manual")}, Json());
    EXPECT_EQ(budget.spellings.size(), 1u);
    // The overlong spelling was refused before the caps applied, so it doesn't show up in this
    // count.
    EXPECT_EQ(budget.dropped, 0u);
}

TEST(PromptSpellings, ABudgetDropDoesNotEndTheWalk) {
    // 49 spellings of 120 characters cost 5976 with their separators: a 50th does not fit, a
    // later one of 3 characters still does.
    std::vector<ActionDictionaryTerm> terms;
    // Numbers from 100 to 149 keep three digits, so each term is exactly 3 + 117 = 120 characters.
    for (int i = 0; i < 50; ++i) terms.push_back(term(std::to_string(100 + i) + std::string(117, 'a'), "manual"));
    terms.push_back(term("abc", "manual"));
    const auto chosen = select_prompt_spellings("", terms, Json());
    // These are 49 long spellings and "abc". With a separator of two, the 50th long one would
    // bring the cost to 5976 + 122 = 6098, while "abc" brings it to 5981.
    EXPECT_EQ(chosen.spellings.size(), 50u);
    EXPECT_EQ(chosen.spellings.back(), "abc");
    EXPECT_EQ(chosen.dropped, 1u);
}

TEST(PromptSpellings, OneCandidatePerKey) {
    SpellingCandidates candidates;
    add_spelling_candidate(candidates, " Acme ", SpellingTier::InText, false, 3);
    // Trimmed and compared without case, this is the same key as " Acme ". The entry takes the
    // stronger tier and the confirmed flag, but keeps the text and the order 3 of the first call.
    add_spelling_candidate(candidates, "ACME", SpellingTier::Confirmed, true, 1);
    ASSERT_EQ(candidates.size(), 1u);
    const auto& c = candidates.begin()->second;
    EXPECT_EQ(c.text, "Acme");
    EXPECT_EQ(c.tier, SpellingTier::Confirmed);
    EXPECT_TRUE(c.confirmed);
    EXPECT_EQ(c.order, 3u);
}

}  // namespace
}  // namespace orvi::text_action_spellings
