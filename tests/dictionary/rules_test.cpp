// Review-result rules: the token diff, placing changes, and accepting a reviewed observation.
#include <gmock/gmock.h>

#include "dictionary/detail/dictionary.hpp"

namespace orvi::dictionary {
namespace {

using Span = ChangedSpan;

// Checks the path from a reviewed observation to dictionary changes. Text is split into tokens,
// the tokens are diffed into changed spans, and each proposed change must be placed in the text
// before the edit and found again in the text after it. Validation answers with the first
// refusal's message or nothing, so the tests compare exact strings. Offsets are in bytes
// throughout, while word boundaries follow Unicode letters and digits.
TEST(Diff, SpansOfTypicalEdits) {
    struct Case {
        const char* before;
        const char* after;
        // Each span is before start, before end, after start, after end, with exclusive ends. An
        // insertion has an empty before range: "ab" to "ab!" gives {2, 2, 2, 3}. A move becomes a
        // deletion and an insertion: for "a b" to "b a" the kept "b" separates {0, 2, 0, 0} from
        // {3, 3, 1, 3}.
        std::vector<Span> spans;
    };
    for (const auto& c : std::vector<Case>{{"a b c", "a x c", {{2, 3, 2, 3}}},
                                           {"ab", "ab!", {{2, 2, 2, 3}}},
                                           {"!!", "!", {{1, 2, 1, 1}}},
                                           {"same", "same", {}},
                                           {"", "x", {{0, 0, 0, 1}}},
                                           {"a b", "b a", {{0, 2, 0, 0}, {3, 3, 1, 3}}}}) {
        EXPECT_EQ(diff_text_spans(c.before, c.after), c.spans) << c.before << " -> " << c.after;
    }
}

TEST(Diff, TokensSplitWordsSpacesAndEachOtherCharacter) {
    // The two spaces form one token, but the two exclamation marks stay separate. The comma starts
    // at 7 because ü and ß take two bytes each.
    auto tokens = split_diff_tokens("Grüße,  42!!");
    std::vector<std::string> texts;
    for (const auto& t : tokens) texts.emplace_back(t.text);
    EXPECT_THAT(texts, ::testing::ElementsAre("Grüße", ",", "  ", "42", "!", "!"));
    EXPECT_EQ(tokens[1].start, 7u);  // byte offsets
}

// Builds a spelling change with an empty reason. By default it names no term and is not meant for
// the dictionary, so a test that wants a dictionary entry has to pass both.
DictSpellingChangeDto spelling(std::string before, std::string after, std::optional<std::string> term = std::nullopt,
                               bool dictionary = false) {
    return {std::move(before), std::move(after), "spelling", std::move(term), dictionary, ""};
}

TEST(Locate, PlacesAndRefusesChanges) {
    EXPECT_EQ(*locate_spelling_change("abcd", {spelling("ab", "x"), spelling("cd", "y")}), "xy");
    // Both changes claim the byte at offset 1. The changes on "abcd" above merely touch at offset
    // 2, which is allowed.
    EXPECT_EQ(locate_spelling_change("abc", {spelling("ab", "x"), spelling("bc", "y")}).error(),
              "Dictionary changes overlap.");
    // "aa" also occurs at offset 1, but that occurrence overlaps the first and does not count as a
    // second match.
    EXPECT_EQ(*locate_spelling_change("aaa", {spelling("aa", "b")}), "ba");
    DictSpellingChangeDto style{"drop ", "", "style", std::nullopt, false, ""};
    // A style change may delete text, whereas the spelling change with an empty replacement below
    // is refused.
    EXPECT_EQ(*locate_spelling_change("please drop this", {style}), "please this");
    EXPECT_EQ(locate_spelling_change("x", {spelling("x", "")}).error(), "Dictionary change must alter nonempty text.");
    EXPECT_EQ(locate_spelling_change("x", {spelling("x", "x")}).error(), "Dictionary change must alter nonempty text.");
    auto capital = spelling("x", "y");
    // Kinds are compared with their case, so the capital letter makes this one unknown.
    capital.kind = "Spelling";
    EXPECT_EQ(locate_spelling_change("x", {capital}).error(), "Unknown dictionary change kind.");
    EXPECT_EQ(locate_spelling_change("x y x", {spelling("x", "z")}).error(),
              "Each dictionary change must match exactly once.");
    // "a b c d" is as long as "Florbin", which passes elsewhere, so the limit is on the pieces of
    // a change and not on its bytes.
    EXPECT_EQ(locate_spelling_change("a b c d", {spelling("a b c d", "z")}).error(), "Spelling changes are too large.");
}

// Runs one observation through validation under matching ids, so a refusal comes from the status,
// reason or changes under test. An empty optional means the review was accepted.
std::optional<std::string> check(const std::string& before, const std::string& after,
                                 std::vector<DictSpellingChangeDto> changes, std::string status = "reviewed",
                                 std::string reason = "") {
    DictObservationDto observation{"o1", "inapp", before, after, std::nullopt};
    DictObservationReviewDto review{"o1", std::move(status), std::move(reason), std::move(changes)};
    return validate_spelling_change(observation, review);
}

TEST(Validate, StatusReasonAndCountRules) {
    EXPECT_EQ(check("a", "b", {}, "uncertain"), std::nullopt);
    EXPECT_EQ(check("a", "b", {spelling("a", "b")}, "uncertain"), "Uncertain observations cannot contain changes.");
    EXPECT_EQ(check("a", "b", {}, "Uncertain"), "Invalid dictionary review result.");
    // The status is not trimmed or case-folded before it is compared.
    EXPECT_EQ(check("a", "b", {}, "reviewed "), "Invalid dictionary review result.");
    // Reasons are limited to 1000 characters, not bytes: this string takes 2000 bytes and passes,
    // and one more ü is refused.
    std::string umlauts;
    for (int i = 0; i < 1000; ++i) umlauts += "ü";
    EXPECT_EQ(check("a", "b", {}, "reviewed", umlauts), std::nullopt);
    EXPECT_EQ(check("a", "b", {}, "reviewed", umlauts + "ü"), "Invalid dictionary review result.");
    std::vector<DictSpellingChangeDto> nine;
    std::string before, after;
    for (int i = 0; i < 9; ++i) {
        before += "w" + std::to_string(i) + " ";
        after += "v" + std::to_string(i) + " ";
        nine.push_back(spelling("w" + std::to_string(i), "v" + std::to_string(i)));
    }
    EXPECT_EQ(check(before, after, nine), "Invalid dictionary review result.");
    // With eight changes the review passes, although the texts still differ at w8 and v8. A
    // difference that no change mentions does not invalidate the review.
    nine.pop_back();
    EXPECT_EQ(check(before, after, nine), std::nullopt);
}

TEST(Validate, SpellingAndTermRules) {
    const std::string b = "ask Florbin today", a = "ask Florben today";
    EXPECT_EQ(check(b, a, {spelling("Florbin", "Florben", "Florben", true)}), std::nullopt);
    // The term may be wider than the replacement, as long as it stands in the text after the edit.
    // "lorben" below fails because it starts inside a word.
    EXPECT_EQ(check(b, a, {spelling("Florbin", "Florben", "ask Florben", true)}), std::nullopt);
    EXPECT_EQ(check(b, a, {spelling("Florbin", "Florben", "lorben", true)}), "Duplicate or invalid dictionary term.");
    EXPECT_EQ(check(b, a, {spelling("Florbin", "Florben", std::nullopt, true)}), "Dictionary spelling change needs a term.");
    EXPECT_EQ(check(b, a, {spelling("Florbin", "Florben", "Florben", false)}),
              "Non-dictionary spelling changes cannot name a term.");
    EXPECT_EQ(check(b, a, {spelling("Florbin", "Florben", "absent", true)}), "Dictionary term is invalid.");
    // Each source matches once because the search respects case, yet the two terms collide because
    // they differ only in case.
    EXPECT_EQ(check("Florbin and florbin", "Florben and florben",
                    {spelling("Florbin", "Florben", "Florben", true), spelling("florbin", "florben", "florben", true)}),
              "Duplicate or invalid dictionary term.");
    // The replacement is found inside "Florbenx", where the next letter continues the word. The
    // following case fails on the source side in the same way, and the comma after that is
    // accepted as a boundary.
    EXPECT_EQ(check("ask Florbin", "ask Florbenx", {spelling("Florbin", "Florben")}),
              "Spelling replacement must be a complete word span.");
    EXPECT_EQ(check("ask Florbin", "ask Florbenx", {spelling("Florbi", "Florbe")}),
              "Spelling source must be a complete word span.");
    EXPECT_EQ(check("ask Florbin", "ask Florben,", {spelling("Florbin", "Florben")}), std::nullopt);
    // Both words occur exactly once, but "Alpha" was replaced by "Gamma". "Delta" belongs to the
    // other changed span, so the pair must not be learned.
    EXPECT_EQ(check("Alpha x Beta", "Gamma x Delta", {spelling("Alpha", "Delta")}),
              "Spelling replacement is not in the same changed text span.");
    EXPECT_EQ(check("a x", "b b", {spelling("a", "b")}), "Spelling replacement must match exactly once.");
    EXPECT_EQ(check("a x", "c x", {spelling("a", "b")}), "Spelling replacement is absent from the observed result.");
    EXPECT_EQ(check("a", "one two three four", {spelling("a", "one two three four")}), "Spelling replacement is too large.");
    DictSpellingChangeDto style{"a", "b", "style", std::string("b"), false, ""};
    EXPECT_EQ(check("a", "b", {style}), "Style changes cannot enter the dictionary.");
    auto long_reason = spelling("a", "b");
    long_reason.reason = std::string(1001, 'r');
    EXPECT_EQ(check("a", "b", {long_reason}), "Dictionary change reason is too long.");
}

TEST(SpellingFromCorrection, DerivesOneChangeOrNone) {
    // The result has two layers: the outer one fails on JSON that does not parse, the inner one is
    // empty when no change can be derived. Dereferencing takes off only the outer one, so callers
    // must check both.
    auto change = *spelling_observation_from_correction("Florbin", "Florben", R"(["Florbin"])");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->before, "Florbin");
    EXPECT_EQ(change->after, "Florben");
    EXPECT_EQ(change->term, "Florben");
    EXPECT_TRUE(change->dictionary);
    EXPECT_FALSE(*spelling_observation_from_correction("Florbin", "Florben", "[]"));
    EXPECT_FALSE(*spelling_observation_from_correction("x", "Florben", R"(["Florbin"])"));
    EXPECT_FALSE(*spelling_observation_from_correction("a", "x y", R"(["a b c"])"));  // two spans
    EXPECT_FALSE(spelling_observation_from_correction("a", "b", "{").ok());
}

TEST(WholeWord, Boundaries) {
    EXPECT_FALSE(is_whole_word_span("Barcelona", 0, 3));
    EXPECT_TRUE(is_whole_word_span("Bar, Café", 0, 3));
    // The end is exclusive and in bytes: é occupies 8 and 9, so the word ends at 10, the end of
    // the text.
    EXPECT_TRUE(is_whole_word_span("Bar, Café", 5, 10));
    // The neighbour before offset 2 is a two-byte letter. A boundary check that knew only ASCII
    // letters would wrongly accept this span.
    EXPECT_FALSE(is_whole_word_span("éBar", 2, 5));
    EXPECT_FALSE(is_whole_word_span("x٣", 0, 1));  // Arabic-Indic digit is a number
}

}  // namespace
}  // namespace orvi::dictionary
