// The span rules of the field observer, table-driven: locating an inserted text, following a
// tracked range through edits, finding the earlier text again, and the correction rule, with
// combining marks, emoji and CR LF line endings (characters are scalar values, not bytes).
#include <gtest/gtest.h>

#include "insertion/detail/text_spans.hpp"

namespace orvi::insertion {
namespace {

struct LocateCase {
    const char* name;
    std::string baseline, now, inserted;
    std::optional<CharRange> replacement;
    ObserveVerdict verdict;
    CharRange range;
    // Where the keys went: the baseline's selection at the insertion.
    std::optional<CharRange> point = std::nullopt;
};

TEST(TextSpans, LocatesTheInsertedTextOnlyWhenOnePositionExplainsTheEdit) {
    const std::vector<LocateCase> cases{
        {"appended", "Hallo ", "Hallo Welt", "Welt", {}, ObserveVerdict::Found, {6, 10}},
        {"unchanged", "Hallo", "Hallo", "Welt", {}, ObserveVerdict::Unchanged, {}},
        {"other edit", "Hallo", "Hallo!", "Welt", {}, ObserveVerdict::NotFound, {}},
        {"replaces a selection", "ein xx Wort", "ein gutes Wort", "gutes", {}, ObserveVerdict::Found, {4, 9}},
        {"ok next to ok: two positions", "ok", "okok", "ok", {}, ObserveVerdict::NotFound, {}},
        {"ok inside the prefix, one position", "ok, ", "ok, ok", "ok", {}, ObserveVerdict::Found, {4, 6}},
        {"emoji counted as one", "😀 ", "😀 Grüße", "Grüße", {}, ObserveVerdict::Found, {2, 7}},
        {"combining mark is its own character", "e\u0301", "e\u0301 Café", " Café", {}, ObserveVerdict::Found, {2, 7}},
        {"text shorter than the insertion", "a", "ab", "abc", {}, ObserveVerdict::NotFound, {}},
        {"replacement already in place", "x gut y", "x gut y", "gut", CharRange{2, 5}, ObserveVerdict::Found, {2, 5}},
        {"replacement range holds other text", "x gut y", "x gut y", "neu", CharRange{2, 5}, ObserveVerdict::Unchanged, {}},
        // The sentence dictated again after itself, with the space the adaptation put in front.
        {"same sentence again at the caret",
         "Hallo Welt. Hallo Welt.",
         "Hallo Welt. Hallo Welt. Hallo Welt.",
         " Hallo Welt.",
         {},
         ObserveVerdict::Found,
         {23, 35},
         CharRange{23, 23}},
        {"same sentence again, caret unknown",
         "Hallo Welt. Hallo Welt.",
         "Hallo Welt. Hallo Welt. Hallo Welt.",
         " Hallo Welt.",
         {},
         ObserveVerdict::NotFound,
         {}},
        {"ok next to ok, caret in front", "ok", "okok", "ok", {}, ObserveVerdict::Found, {0, 2}, CharRange{0, 0}},
        {"ok next to ok, caret behind", "ok", "okok", "ok", {}, ObserveVerdict::Found, {2, 4}, CharRange{2, 2}},
        {"selected word replaced by itself and more",
         "ein ein Wort",
         "ein ein ein Wort",
         "ein ein",
         {},
         ObserveVerdict::Found,
         {4, 11},
         CharRange{4, 7}},
        // The edit cannot have been made at the caret: the rule without it stands.
        {"text elsewhere than the caret", "ok", "okok", "ok", {}, ObserveVerdict::NotFound, {}, CharRange{1, 1}},
        {"caret beyond the baseline", "ok", "okok", "ok", {}, ObserveVerdict::NotFound, {}, CharRange{5, 5}},
    };
    for (const auto& c : cases) {
        const LocatedInsert got = locate_inserted_text(c.baseline, c.now, c.inserted, c.replacement, c.point);
        EXPECT_EQ(got.verdict, c.verdict) << c.name;
        if (c.verdict == ObserveVerdict::Found) {
            EXPECT_EQ(got.range, c.range) << c.name;
        }
    }
}

struct MapCase {
    const char* name;
    std::string old_text, new_text;
    CharRange range;
    std::optional<CharRange> mapped;
};

TEST(TextSpans, TrackedRangeFollowsEditsAroundItAndRefusesStraddlingOnes) {
    // "Hallo Welt heute" with the tracked word "Welt" at [6, 10).
    const std::vector<MapCase> cases{
        {"typing before shifts it", "Hallo Welt heute", "Na, Hallo Welt heute", {6, 10}, CharRange{10, 14}},
        {"typing after leaves it", "Hallo Welt heute", "Hallo Welt heute abend", {6, 10}, CharRange{6, 10}},
        {"retyping inside resizes it", "Hallo Welt heute", "Hallo Erde!! heute", {6, 10}, CharRange{6, 12}},
        {"an emoji before counts once", "Hallo Welt heute", "😀Hallo Welt heute", {6, 10}, CharRange{7, 11}},
        {"selection across the start retyped", "Hallo Welt heute", "HalXlt heute", {6, 10}, std::nullopt},
        {"deleting all of it", "Hallo Welt heute", "Hallo  heute", {6, 10}, CharRange{6, 6}},
        {"equal texts", "abc", "abc", {1, 2}, CharRange{1, 2}},
        {"range beyond the old text stays", "abc", "abcd", {1, 9}, CharRange{1, 9}},
    };
    for (const auto& c : cases) EXPECT_EQ(map_tracked_range(c.old_text, c.new_text, c.range), c.mapped) << c.name;
}

TEST(TextSpans, EarlierTextIsFoundAgainByMappingOrAsTheOnlyOccurrence) {
    // Mapped and still there.
    EXPECT_EQ(locate_tracked_text("a Welt b", {2, 6}, "xx a Welt b"), (CharRange{5, 9}));
    // Mapped but changed: none.
    EXPECT_EQ(locate_tracked_text("a Welt b", {2, 6}, "a Welx b"), std::nullopt);
    // An edit across the range, but the text occurs once in both.
    EXPECT_EQ(locate_tracked_text("a Welt b", {2, 6}, "Xelt Welt"), (CharRange{5, 9}));
    // Twice in the new text: ambiguous.
    EXPECT_EQ(locate_tracked_text("a Welt b", {2, 6}, "Welt Welt X"), std::nullopt);
    EXPECT_EQ(locate_tracked_text("a Welt b", {3, 3}, "a Welt b"), std::nullopt);
}

TEST(TextSpans, TheReplacementRangeIsTheOccurrenceAfterTheExpectedText) {
    std::string many;
    for (int i = 0; i < 40; ++i) many += "ok ";
    struct Case {
        const char* name;
        std::string document;
        std::string expected;
        CharRange range;
        std::string result;  // "start-end" or the failure code
    };
    const Case cases[] = {
        {"only occurrence", "Hallo Welt", "Hallo Welt", {6, 10}, "6-10"},
        {"the second of two", "ok, ok", "ok, ok", {4, 6}, "4-6"},
        {"CR LF in the document", "Zeile\r\nok ok", "Zeile\nok ok", {9, 11}, "9-11"},
        {"emoji before it", "\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok", {2, 4}, "2-4"},
        {"a missing final line feed", "Hallo Welt", "Hallo Welt\n", {6, 10}, "6-10"},
        {"the 32nd occurrence", many, many, {93, 95}, "93-95"},
        {"the 33rd occurrence", many, many, {96, 98}, "replacement_range_ambiguous"},
        {"text gone", "Hallo", "Hallo Welt", {6, 10}, "replacement_range_unavailable"},
        {"prefix changed", "Hi Welt", "Hallo Welt", {6, 10}, "replacement_range_ambiguous"},
        {"range beyond the text", "Hallo", "Hallo", {3, 9}, "replacement_range_invalid"},
    };
    for (const Case& c : cases) {
        auto found = find_replacement_range(c.document, c.expected, c.range);
        const std::string got = found ? std::to_string(found->start) + "-" + std::to_string(found->end) : found.error();
        EXPECT_EQ(got, c.result) << c.name;
    }
}

TEST(TextSpans, FieldTextsUseLfAndAreLimited) {
    EXPECT_EQ(normalize_field_text("a\r\nb\rc\n"), "a\nb\nc\n");
    EXPECT_EQ(normalize_field_text("x\r\r\ny"), "x\n\ny");
    // CR LF typed in one application and LF in another compare equal.
    EXPECT_EQ(normalize_field_text("eins\r\nzwei"), normalize_field_text("eins\nzwei"));
    EXPECT_TRUE(field_text(std::string(kFieldTextLimitChars, 'a')));
    EXPECT_EQ(field_text(std::string(kFieldTextLimitChars + 1, 'a')).error(), "field_too_large");
    // The limit counts characters: 32,768 emoji pass.
    std::string emoji;
    for (std::size_t i = 0; i < kFieldTextLimitChars; ++i) emoji += "😀";
    EXPECT_TRUE(field_text(emoji));
    EXPECT_EQ(range_text("a😀b", 1, 2), "😀");
    EXPECT_EQ(range_text("abc", 2, 1), std::nullopt);
    EXPECT_EQ(range_text("abc", 1, 4), std::nullopt);
}

TEST(TextSpans, CorrectionIsAChangedTextThatIsNotBlank) {
    EXPECT_TRUE(is_correction("Welt", "Welten"));
    EXPECT_TRUE(is_correction("Cafe", "Cafe\u0301"));
    EXPECT_FALSE(is_correction("Welt", "Welt"));
    EXPECT_FALSE(is_correction("Welt", ""));
    EXPECT_FALSE(is_correction("Welt", " \n\u00a0"));
}

}  // namespace
}  // namespace orvi::insertion
