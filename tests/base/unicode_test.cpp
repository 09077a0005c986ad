// Unicode helpers: validity and lossy repair by maximal subparts, counts, trimming, case
// mapping, NFC and truncation.
#include "base/unicode.hpp"

#include <gtest/gtest.h>

namespace orvi {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidityAndLossyRepair) {
    struct Case {
        std::string bytes;
        std::string repaired;
        std::size_t scalars;
    };
    const std::string R = kFffd;
    const Case cases[] = {
        {"", "", 0},
        {"abc", "abc", 3},
        {"Stra\xC3\x9F" "e", "Stra\xC3\x9F" "e", 6},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1},
        {"a\xFF" "b", "a" + R + "b", 3},
        {"\x80\x80", R + R, 2},                          // lone continuation bytes: one each
        {"\xC0\xAF", R + R, 2},                          // overlong lead is never valid
        {"\xE0\x80\xAF", R + R + R, 3},                  // overlong three-byte form
        {"\xED\xA0\x80", R + R + R, 3},                  // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R, 4},          // above U+10FFFF
        {"\xF5\x80", R + R, 2},
        {"\xE2\x82", R, 1},                              // truncated: one maximal subpart
        {"\xE2\x82" "a", R + "a", 2},
        {"\xF0\x9F\x98", R, 1},
        {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80", 2},
        {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + R, 2},
        {std::string("a\0b", 3), std::string("a\0b", 3), 3},
    };
    for (const auto& c : cases) {
        bool valid = c.bytes == c.repaired;
        EXPECT_EQ(unicode::is_valid_utf8(c.bytes), valid) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(unicode::sanitize_utf8(c.bytes), c.repaired) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(unicode::scalar_count(c.bytes), c.scalars) << ::testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, Utf16Count) {
    EXPECT_EQ(unicode::utf16_count(""), 0u);
    EXPECT_EQ(unicode::utf16_count("abc"), 3u);
    EXPECT_EQ(unicode::utf16_count("\xC3\xA4\xE2\x82\xAC"), 2u);            // ä €
    EXPECT_EQ(unicode::utf16_count("\xF0\x9F\x98\x80"), 2u);                 // 😀: a surrogate pair
    EXPECT_EQ(unicode::utf16_count("a\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), 5u);  // 👍🏽
    EXPECT_EQ(unicode::utf16_count("\xFF\xF0\x9F\x98"), 2u);                 // two U+FFFD
}

TEST(Unicode, TrimsWhiteSpaceProperty) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"  a b \t\n", "a b"},
        {"\xC2\xA0\xE3\x80\x80text\xE2\x80\xA8", "text"},  // NBSP, ideographic space, line separator
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not White_Space
        {"\x85x\x0B", kFffd + "x"},                           // a bare 0x85 byte is invalid, not NEL
        {"\xC2\x85x\x0B", "x"},
        {" \xFF ", kFffd},
        {" \t ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::trim_white_space(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(Unicode, TrimRepairsInvalidBytesInside) {
    EXPECT_EQ(unicode::trim_white_space(" a\xFF "), "a" + kFffd);
}

TEST(Unicode, IsBlank) {
    EXPECT_TRUE(unicode::is_blank(""));
    EXPECT_TRUE(unicode::is_blank(" \t\r\n\xE3\x80\x80\xC2\xA0"));
    EXPECT_FALSE(unicode::is_blank(" . "));
    EXPECT_FALSE(unicode::is_blank("\xE2\x80\x8B"));
    EXPECT_FALSE(unicode::is_blank(" \xFF "));
}

TEST(Unicode, LowerCaseUsesFullRootMapping) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"HALLO Welt", "hallo welt"},
        {"STRASSE", "strasse"},
        {"\xE1\xBA\x9E", "\xC3\x9F"},                    // ẞ -> ß
        {"\xC3\x9F", "\xC3\x9F"},                        // ß stays
        {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
        {"\xC4\xB0", "i\xCC\x87"},                       // İ -> i + combining dot (not Turkish rules)
        {"I", "i"},                                      // no dotless ı in the root locale
        {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},        // ΟΣ: final sigma
        {"A\xFF", "a" + kFffd},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::to_lower(c.in), c.out) << c.in;
}

TEST(Unicode, AsciiLowerTouchesOnlyAToZ) {
    EXPECT_EQ(unicode::ascii_lower("ABC xyz \xC3\x84 [@]"), "abc xyz \xC3\x84 [@]");
    EXPECT_EQ(unicode::ascii_lower("\xFF" "A"), "\xFF" "a");
}

TEST(Unicode, NfcComposes) {
    EXPECT_EQ(unicode::nfc("a\xCC\x88"), "\xC3\xA4");                  // a + combining diaeresis -> ä
    EXPECT_EQ(unicode::nfc("\xC3\xA4"), "\xC3\xA4");
    EXPECT_EQ(unicode::nfc("e\xCC\x81\xCC\xA3"), "\xE1\xBA\xB9\xCC\x81");  // reordered: ẹ + acute
    EXPECT_EQ(unicode::nfc("\xE2\x84\xAB"), "\xC3\x85");               // Angstrom sign -> Å
    EXPECT_EQ(unicode::nfc("\xEF\xAC\x81"), "\xEF\xAC\x81");           // ﬁ ligature: NFC keeps it
    EXPECT_EQ(unicode::nfc("\x41\xFF"), "A" + kFffd);
    EXPECT_EQ(unicode::nfc(""), "");
}

TEST(Unicode, TruncateKeepsWholeScalars) {
    const std::string text = "a\xC3\xA4\xF0\x9F\x98\x80" "b";  // a ä 😀 b
    EXPECT_EQ(unicode::truncate_scalars(text, 0), "");
    EXPECT_EQ(unicode::truncate_scalars(text, 2), "a\xC3\xA4");
    EXPECT_EQ(unicode::truncate_scalars(text, 3), "a\xC3\xA4\xF0\x9F\x98\x80");
    EXPECT_EQ(unicode::truncate_scalars(text, 4), text);
    EXPECT_EQ(unicode::truncate_scalars(text, 100), text);
    EXPECT_EQ(unicode::truncate_scalars("\xFF\xFFz", 2), kFffd + kFffd);
}

}  // namespace
}  // namespace orvi
