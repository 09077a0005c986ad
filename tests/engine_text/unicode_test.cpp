// Code-point classes, UTF-8 codec, byte-level table and the word splitters, checked on the
// documented cases and against the regex module on the published split patterns.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/python_oracle.hpp"
#include "unicode.hpp"

namespace u = transcribe::unicode;
using orvi::testing::TempDir;

namespace {

// Reads two hex digits per byte, so "6120" becomes "a" and a space. An odd digit at the end is
// dropped, an empty string gives an empty result, and std::stoi throws if a pair does not start
// with a number.
std::string hex_decode(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// The pieces of text under a splitter, as UTF-8 strings.
std::vector<std::string> pieces(decltype(&u::split_gpt2) split, const std::string& text) {
    const auto cps = u::utf8_to_codepoints(text);
    std::vector<std::string> out;
    std::size_t begin = 0;
    // Splitters return end offsets only; each piece starts where the last one ended. For "a   b"
    // the gpt2 ends 1, 3, 5 give "a", two spaces, " b".
    for (std::size_t end : split(cps, 0, cps.size())) {
        std::string piece;
        // utf8_encode throws above U+10FFFF, so this helper suits only text whose values can be
        // encoded again. Tests with larger values compare the offsets instead.
        for (std::size_t i = begin; i < end; ++i) piece += u::utf8_encode(cps[i]);
        out.push_back(piece);
        begin = end;
    }
    return out;
}

// Turns the outcome into a string, so a decode that wrongly succeeds shows up as "no error" in the
// comparison. Other exception types pass through and fail the test.
std::string decode_error(const std::string& bytes) {
    try {
        u::utf8_to_codepoints(bytes);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(UnicodeTable, RunsAreMaximalAscendingAndClosedBySentinel) {
    // Fatal on mismatch, because the lines below index the table with count - 1 and loop up to it.
    ASSERT_EQ(u::codepoint_flag_range_count, 2273u);
    const auto* r = u::codepoint_flag_ranges;
    EXPECT_EQ(r[0].first, 0u);
    // The closing entry starts one past the last code point and carries no flags, which agrees
    // with the zero flags expected for 0x110000 and 0x1FFFFF in the next test.
    EXPECT_EQ(r[u::codepoint_flag_range_count - 1].first, 0x110000u);
    EXPECT_EQ(r[u::codepoint_flag_range_count - 1].flags, 0);
    // Stops before the closing entry, whose zero flags would fail the one-bit check.
    for (std::size_t i = 1; i + 1 < u::codepoint_flag_range_count; ++i) {
        ASSERT_LT(r[i - 1].first, r[i].first) << i;
        // Two neighbours with equal flags would be one run cut in two, so this is what makes the
        // runs maximal.
        ASSERT_NE(r[i - 1].flags, r[i].flags) << i;
        // exactly one class bit per run
        ASSERT_EQ(__builtin_popcount(r[i].flags), 1) << i;
    }
    // Whitespace is counted apart from the runs: a run holds a single bit, yet U+3000 must report
    // both separator and whitespace.
    EXPECT_EQ(u::whitespace_codepoint_count, 25u);
}

TEST(UnicodeFlags, DocumentedCodepoints) {
    // Space, tab and no-break space are given as plain numbers, which pins the bit values
    // themselves; the named constants alone would still match after a renumbering.
    const struct {
        std::uint32_t cp;
        std::uint16_t flags;
    } cases[] = {
        {0x0020, 0x0108}, {0x0009, 0x0180}, {0x00A0, 0x0108}, {0x00AD, u::FLAG_OTHER},
        {0x0378, u::FLAG_UNASSIGNED}, {0x2EBF0, u::FLAG_LETTER}, {0x1FAE9, u::FLAG_UNASSIGNED},
        {0x0041, u::FLAG_LETTER}, {0x0030, u::FLAG_NUMBER}, {0x0301, u::FLAG_MARK},
        {0x3000, u::FLAG_SEPARATOR | u::FLAG_WHITESPACE}, {0x0085, u::FLAG_OTHER | u::FLAG_WHITESPACE},
        {0x1F600, u::FLAG_SYMBOL}, {0x10FFFD, u::FLAG_OTHER}, {0x10FFFF, u::FLAG_UNASSIGNED},
        {0x110000, 0}, {0x1FFFFF, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(u::codepoint_flags(c.cp), c.flags) << std::hex << c.cp;
}

TEST(UnicodeFlags, MatchRegexModuleOverEveryCodepoint) {
    std::vector<std::uint16_t> flags(0x110000);
    // The index in the vector is the code point, so the dump needs no keys, but it must cover the
    // range without gaps and in order.
    for (std::uint32_t cp = 0; cp < 0x110000; ++cp) flags[cp] = u::codepoint_flags(cp);
    TempDir dir;
    orvi::testing::write_binary(dir.file("flags.bin"), flags);
    EXPECT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "unicode_oracle.py",
                                          {"classes", dir.file("flags.bin").string()}))
        << orvi::testing::oracle_log(dir);
}

TEST(Utf8, DecodeAndEncode) {
    EXPECT_EQ(u::utf8_to_codepoints(""), std::vector<std::uint32_t>{});
    // One sequence of each length, 1 to 4 bytes. For C3 A9 the payload bits are 0x03 and 0x29, and
    // (0x03 << 6) | 0x29 is 0xE9.
    EXPECT_EQ(u::utf8_to_codepoints("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
              (std::vector<std::uint32_t>{0x61, 0xE9, 0x20AC, 0x1F600}));
    // Overlong forms and surrogates are read as they are.
    EXPECT_EQ(u::utf8_to_codepoints("\xC1\x81"), std::vector<std::uint32_t>{0x41});
    EXPECT_EQ(u::utf8_to_codepoints("\xED\xA0\x80"), std::vector<std::uint32_t>{0xD800});
    // One past the Unicode limit: 4 << 18 plus 0x10 << 12 is 0x110000. Decoding lets it through
    // while utf8_encode refuses it below, and the Pretokenize test relies on that difference.
    EXPECT_EQ(u::utf8_to_codepoints("\xF4\x90\x80\x80"), std::vector<std::uint32_t>{0x110000});
    // Both sides of each point where the encoded length grows, plus the two ends of the range.
    // Zero also checks that a NUL byte survives in the string.
    for (std::uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        EXPECT_EQ(u::utf8_to_codepoints(u::utf8_encode(cp)), std::vector<std::uint32_t>{cp});
    }
    EXPECT_EQ(u::utf8_encode(0xD800), "\xED\xA0\x80");
    EXPECT_THROW(u::utf8_encode(0x110000), std::invalid_argument);

    // A continuation byte and 0xF8 both fail as lead bytes, before any following byte matters.
    EXPECT_EQ(decode_error("\x80"), "transcribe::unicode: malformed UTF-8 lead byte");
    EXPECT_EQ(decode_error("\xF8\x80\x80\x80\x80"), "transcribe::unicode: malformed UTF-8 lead byte");
    // From here the message names the length the lead byte promised. Input that ends early and a
    // wrong continuation byte, such as 0x41 after 0xC3, give the same text.
    EXPECT_EQ(decode_error("\xC3"), "transcribe::unicode: malformed UTF-8 (2-byte)");
    EXPECT_EQ(decode_error("\xC3\x41"), "transcribe::unicode: malformed UTF-8 (2-byte)");
    EXPECT_EQ(decode_error("\xE2\x82"), "transcribe::unicode: malformed UTF-8 (3-byte)");
    EXPECT_EQ(decode_error("\xF0\x9F\x98"), "transcribe::unicode: malformed UTF-8 (4-byte)");

    // The length comes from the byte alone and is no validity check: 0x80 yields 1 and 0xFF yields
    // 4, although the decoder rejects 0x80 as a lead byte.
    const struct {
        unsigned char byte;
        std::size_t length;
    } lengths[] = {{0x41, 1}, {0x80, 1}, {0xBF, 1}, {0xC3, 2}, {0xDF, 2}, {0xE2, 3}, {0xF0, 4}, {0xFF, 4}};
    for (const auto& l : lengths) EXPECT_EQ(u::utf8_sequence_length(l.byte), l.length) << int(l.byte);
}

TEST(ByteLevel, TableIsABijectionOntoPrintableCodepoints) {
    EXPECT_EQ(u::byte_level_text(0x20), "\xC4\xA0");  // U+0120
    EXPECT_EQ(u::byte_level_text(0x0A), "\xC4\x8A");  // U+010A
    EXPECT_EQ(u::byte_level_text(0x41), "A");
    // Bytes without a printable form of their own take 0x100 plus their rank among such bytes.
    // 0x00-0x20 are 33 bytes and 0x7F-0xA0 are 34, so 0xAD has rank 67 (0x43) and maps to 0x143.
    EXPECT_EQ(u::byte_level_text(0xAD), u::utf8_encode(0x143));
    // Getting every byte back proves that no two bytes share a character.
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(u::byte_of_piece_char(u::byte_level_text(static_cast<unsigned char>(b))), b);
    }
    // -1 lies outside 0..255, so it cannot be mistaken for a byte. The argument must be exactly
    // one mapped character; malformed input also returns -1 here instead of throwing.
    EXPECT_EQ(u::byte_of_piece_char(""), -1);
    EXPECT_EQ(u::byte_of_piece_char("AB"), -1);
    EXPECT_EQ(u::byte_of_piece_char(" "), -1);        // 0x20 is not a mapped code point
    EXPECT_EQ(u::byte_of_piece_char("\xC3"), -1);     // malformed
    EXPECT_EQ(u::byte_of_piece_char("\xE2\x82\xAC"), -1);
}

TEST(Split, DocumentedCases) {
    // Digits separate the three columns: gpt2 keeps a run whole, qwen2 cuts after each digit,
    // granite after at most three, so "12345" ends as "123", "45". Only gpt2 lets a space join
    // digits, and only gpt2 needs contractions in lower case.
    const struct {
        const char* text;
        std::vector<std::string> gpt2, qwen2, granite;
    } cases[] = {
        {"a   b", {"a", "  ", " b"}, {"a", "  ", " b"}, {"a", "  ", " b"}},
        {"12345 x", {"12345", " x"}, {"1", "2", "3", "4", "5", " x"}, {"123", "45", " x"}},
        {"abc!!\n\ndef", {"abc", "!!", "\n", "\n", "def"}, {"abc", "!!\n\n", "def"}, {"abc", "!!", "\n\n", "def"}},
        {"I'M HERE", {"I", "'", "M", " HERE"}, {"I", "'M", " HERE"}, {"I", "'M", " HERE"}},
        {"'hello", {"'", "hello"}, {"'hello"}, {"'hello"}},
        {"  \n  y", {"  \n ", " y"}, {"  \n", " ", " y"}, {"  \n", " ", " y"}},
        {"\t\tx", {"\t", "\t", "x"}, {"\t", "\tx"}, {"\t", "\tx"}},
        {"x  ", {"x", "  "}, {"x", "  "}, {"x", "  "}},
        {" 12", {" 12"}, {" ", "1", "2"}, {" ", "12"}},
        {"we're it's", {"we", "'re", " it", "'s"}, {"we", "'re", " it", "'s"}, {"we", "'re", " it", "'s"}},
        {"WE'RE", {"WE", "'", "RE"}, {"WE", "'RE"}, {"WE", "'RE"}},
    };
    // In each column a blank run before a word gives its last space to that word, hence two spaces
    // and then " b" for "a   b".
    for (const auto& c : cases) {
        EXPECT_EQ(pieces(u::split_gpt2, c.text), c.gpt2) << c.text;
        EXPECT_EQ(pieces(u::split_qwen2, c.text), c.qwen2) << c.text;
        EXPECT_EQ(pieces(u::split_granite, c.text), c.granite) << c.text;
    }
}

TEST(Split, SubrangeAndEmptyRange) {
    const auto cps = u::utf8_to_codepoints("ab cd");
    // An empty range gives no ends at all, not a single end equal to its start.
    EXPECT_TRUE(u::split_gpt2(cps, 2, 2).empty());
    EXPECT_TRUE(u::split_qwen2(cps, 0, 0).empty());
    // Look-ups outside [2, 5) see nothing: the leading space still joins "cd".
    EXPECT_EQ(u::split_gpt2(cps, 2, 5), (std::vector<std::size_t>{5}));
    // The range cuts the word: the end is 1 even though "b" follows at index 1. Ends are offsets
    // into the whole vector, which is why the range starting at 2 above reports 5 and not 3.
    EXPECT_EQ(u::split_qwen2(cps, 0, 1), (std::vector<std::size_t>{1}));
}

TEST(Split, EveryRangeIsPartitioned) {
    // Random code points, values past U+10FFFF included, over random sub-ranges: the ends rise
    // strictly, stay inside the range and close it, so no code point is lost or repeated.
    std::mt19937 rng(12);
    // Characters the split rules treat differently, with the space listed twice to make blank runs
    // more likely. Uniform draws over the code space would rarely hit them.
    const std::uint32_t pool[] = {'a', 'Z', '1', ' ', ' ', '\t', '\n', '\r', '\'', 's', 'L', '!', 0xA0, 0x301,
                                  0x2028, 0x4E2D, 0x1F600, 0x110000, 0x1FFFFF, 0xD800};
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::uint32_t> cps(rng() % 20);
        // A quarter of the values come from 0..0x1FFFFF, and nearly half of those lie above
        // U+10FFFF.
        for (auto& cp : cps) cp = (rng() % 4 == 0) ? rng() % 0x200000 : pool[rng() % std::size(pool)];
        // The + 1 lets start equal the size, and lets end equal start below, so empty ranges occur
        // too.
        const std::size_t start = cps.empty() ? 0 : rng() % (cps.size() + 1);
        const std::size_t end = start + (cps.size() > start ? rng() % (cps.size() - start + 1) : 0);
        for (auto split : {u::split_gpt2, u::split_qwen2, u::split_granite}) {
            const auto ends = split(cps, start, end);
            // Starting from start makes the first end prove a non-empty piece, and lets an empty
            // range pass the closing check with no ends.
            std::size_t last = start;
            for (std::size_t e : ends) {
                ASSERT_GT(e, last);
                last = e;
            }
            ASSERT_EQ(last, end);
            ASSERT_EQ(ends.empty(), start == end);
        }
    }
}

TEST(Split, MatchesPublishedPatternsOnRandomText) {
    TempDir dir;
    // Here the script writes the cases and the C++ side reads them. The check is fatal because
    // there is nothing to read if the script fails.
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "unicode_oracle.py",
                                          {"splits", dir.file("splits.txt").string()}))
        << orvi::testing::oracle_log(dir);
    std::istringstream in(orvi::testing::read_file(dir.file("splits.txt")));
    std::string line;
    // Kept outside the loop: a "text" line sets them, and the splitter lines after it are checked
    // against them.
    std::vector<std::uint32_t> cps;
    std::string text;
    int cases = 0;
    int failures = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name == "text") {
            std::string hex;
            // Hex keeps blanks and newlines in the text from upsetting the line and field layout.
            // For an empty text the field is missing and hex stays empty, which decodes to "".
            fields >> hex;
            text = hex_decode(hex);
            cps = u::utf8_to_codepoints(text);
            ++cases;
            continue;
        }
        std::vector<std::size_t> expected;
        for (std::size_t end; fields >> end;) expected.push_back(end);
        // Any name other than "gpt2" or "qwen2" is run as granite.
        const auto split = name == "gpt2" ? u::split_gpt2 : name == "qwen2" ? u::split_qwen2 : u::split_granite;
        const auto got = split(cps, 0, cps.size());
        // The counter rises on each mismatch, but only the first ten are printed; the total is
        // checked after the loop.
        if (got != expected && ++failures <= 10) {
            ADD_FAILURE() << name << " differs on text (hex) " << line << " / " << text;
        }
    }
    // An empty or shortened case file would leave failures at zero, so the number of texts is
    // checked as well.
    EXPECT_EQ(cases, 3000);
    EXPECT_EQ(failures, 0);
}

TEST(Pretokenize, ByteLevelAndRawWords) {
    EXPECT_EQ(u::pretokenize_gpt2(" hello\n"), (std::vector<std::string>{"\xC4\xA0hello", "\xC4\x8A"}));
    EXPECT_EQ(u::pretokenize_qwen2(""), std::vector<std::string>{});
    // each byte of a multi-byte character becomes its own byte-level character
    EXPECT_EQ(u::pretokenize_granite("\xC3\xA9"), (std::vector<std::string>{u::byte_level_text(0xC3) + u::byte_level_text(0xA9)}));
    // The raw variant keeps the space as it is, where the byte-level ones turn it into U+0120.
    EXPECT_EQ(u::pretokenize_raw("Hi there!"), (std::vector<std::string>{"Hi", " there", "!"}));
    // overlong input comes out in its shortest form
    EXPECT_EQ(u::pretokenize_raw("\xC1\x81"), std::vector<std::string>{"A"});
    EXPECT_EQ(u::pretokenize_qwen2("\xC1\x81"), std::vector<std::string>{"A"});
    // a decoded value above U+10FFFF is its own piece, and re-encoding refuses it
    const auto cps = u::utf8_to_codepoints("a\xF4\x90\x80\x80" "b");
    EXPECT_EQ(u::split_gpt2(cps, 0, cps.size()), (std::vector<std::size_t>{1, 2, 3}));
    // under qwen2 any one code point other than CR, LF, letter or number may lead letters
    EXPECT_EQ(u::split_qwen2(cps, 0, cps.size()), (std::vector<std::size_t>{1, 3}));
    // Written out instead of EXPECT_THROW to check the message, which shows that re-encoding
    // raised the error and not the decoder, since both throw std::invalid_argument.
    try {
        u::pretokenize_gpt2("a\xF4\x90\x80\x80");
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "transcribe::unicode: codepoint out of range");
    }
    EXPECT_THROW(u::pretokenize_raw("\x80"), std::invalid_argument);
}
