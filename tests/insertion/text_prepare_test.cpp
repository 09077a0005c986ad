// Text preparation for insertion: the seams, the punctuation, the continuing sentence and the
// letter case, table-driven over before-text, after-text and language.
#include <gtest/gtest.h>

#include "insertion/detail/text_prepare.hpp"

namespace orvi::insertion {
namespace {

struct Case {
    const char* name;
    const char* before;
    const char* after;
    const char* text;
    std::uint8_t language;
    const char* expected;
    bool at_start = false;
    bool at_end = false;
    const char* selection = "";
};

constexpr std::uint8_t de = 0, en = 1, tr = 8, unknown = 255;

class Prepare : public ::testing::TestWithParam<Case> {};

TEST_P(Prepare, FitsTheTextToItsSurroundings) {
    const Case& c = GetParam();
    InsertionTextContext context{c.before, c.after, c.selection, c.at_start, c.at_end, c.language};
    EXPECT_EQ(prepare_text_for_context(c.text, context), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Prepare,
    ::testing::Values(
        Case{"space_after_word", "Hallo", "", "welt", de, " welt", false, true},
        Case{"space_before_word", "", "Welt", "schöne", de, "schöne ", true},
        Case{"inside_a_word", "Hal", "lo", "xx", de, "xx"},
        Case{"comma_dropped", "Eins,", "", ", zwei", unknown, " zwei", false, true},
        Case{"ellipsis_keeps_both", "Eins...", "", ". zwei", unknown, ". zwei", false, true},
        Case{"full_stop_before_lower_case", "", "und dann", "Ende.", unknown, "Ende ", true},
        Case{"full_stop_after_abbreviation", "", "weiter", "bei Dr.", unknown, "bei Dr. ", true},
        Case{"full_stop_after_number", "", "weiter", "Seite 12.", unknown, "Seite 12. ", true},
        Case{"german_clause_lower_cases_und", "ich war müde,", "", "Und dann", de, " und dann", false, true},
        Case{"german_sie_keeps_its_capital", "ich war müde,", "", "Sie kam", de, " Sie kam", false, true},
        Case{"english_hello_at_start", "", "", "hello there", en, "Hello there", true, true},
        Case{"english_i_at_start", "Done. ", "", "i agree", en, "I agree", false, true},
        Case{"english_table_stays", "", "", "table talk", en, "table talk", true, true},
        Case{"turkish_lower_dotted_capital", "evet,", "", "İçin", tr, " için", false, true},
        Case{"turkish_upper_dotted_i", "", "", "için", tr, "İçin", true, true},
        Case{"unknown_language_keeps_case", "war müde,", "", "Und dann", unknown, " Und dann", false, true},
        Case{"mail_address_as_dictated", "Schreib an", "", " max@example.org ", de, " max@example.org ", false, true},
        Case{"path_as_dictated", "Öffne", "", "/usr/bin", de, "/usr/bin", false, true},
        Case{"url_as_dictated", "Siehe", "", "example.org", de, "example.org", false, true},
        Case{"snake_case_as_dictated", "Name", "", "snake_case", de, "snake_case", false, true},
        Case{"line_break_as_dictated", "Eins", "", "zwei\ndrei", de, "zwei\ndrei", false, true},
        Case{"after_hyphen_as_dictated", "Ober-", "", "Arzt", de, "Arzt", false, true},
        Case{"unknown_after_side", "Hallo", "", "welt", de, "welt"},
        Case{"combining_mark_at_seam", "Hallo", "", "\xCC\x81x", de, "\xCC\x81x", false, true},
        Case{"selection_part_of_a_word", "Hal", "", "xx", de, "xx", false, true, "lo"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Abbreviation, LastWordRules) {
    EXPECT_TRUE(is_abbreviation("bei Dr."));
    EXPECT_TRUE(is_abbreviation("z.B."));
    EXPECT_TRUE(is_abbreviation("Seite 3."));
    EXPECT_TRUE(is_abbreviation("Punkt A."));
    EXPECT_TRUE(is_abbreviation("Mlle."));
    EXPECT_FALSE(is_abbreviation("Ende."));
}

TEST(NeedsSpace, BetweenWordsAndAfterPunctuation) {
    EXPECT_TRUE(needs_space(U'a', U'b'));
    EXPECT_TRUE(needs_space(U',', U'b'));
    EXPECT_TRUE(needs_space(U')', U'7'));
    EXPECT_FALSE(needs_space(U'a', U','));
    EXPECT_FALSE(needs_space(0, U'a'));
    EXPECT_FALSE(needs_space(U'(', U'a'));
}

TEST(FallbackText, TrimsOnlyForTheContextlessCodes) {
    EXPECT_EQ(context_fallback_text("context_unavailable", " Hallo "), "Hallo");
    EXPECT_EQ(context_fallback_text("truncated_range", "  Hallo"), "  Hallo");
    EXPECT_EQ(context_fallback_text("selection_unavailable", " a_b "), " a_b ");
    EXPECT_EQ(context_fallback_text("selection_unavailable", "   "), "   ");
    EXPECT_EQ(context_fallback_text("ok", " Hallo "), " Hallo ");
}

}  // namespace
}  // namespace orvi::insertion
