// UTF-8 codec, code-point classes, the byte-level table and the pre-tokenizer splitters.
// The splitters return end positions rather than strings; each step of a splitter ends one
// piece at the position where the next one starts.
#include "unicode.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

namespace transcribe::unicode {
namespace {

// Largest value utf8_encode accepts. kNoCodepoint lies above anything the decoder can yield, so
// comparing it with a character is false.
constexpr std::uint32_t kMaxCodepoint = 0x10FFFF;
constexpr std::uint32_t kNoCodepoint = 0xFFFFFFFFu;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Direct look-up for code points below 0x10000, which spares codepoint_flags a search. The
// function-local static is built once, on the first call, even when several threads arrive
// together.
const std::vector<std::uint16_t>& dense_flags() {
    static const std::vector<std::uint16_t> table = [] {
        std::vector<std::uint16_t> t(0x10000, 0);
        // Stops one entry early because each run needs its successor's first as an end, and the
        // final entry is only the closing sentinel.
        for (std::size_t i = 0; i + 1 < codepoint_flag_range_count; ++i) {
            const std::uint32_t first = codepoint_flag_ranges[i].first;
            if (first >= 0x10000) break;
            // A run that crosses 0x10000 is clipped here; the fill would otherwise write past the
            // table.
            const std::uint32_t last = std::min<std::uint32_t>(codepoint_flag_ranges[i + 1].first, 0x10000);
            std::fill(t.begin() + first, t.begin() + last, codepoint_flag_ranges[i].flags);
        }
        // Must follow the fills, which assign whole flag words and would erase a whitespace bit
        // set earlier.
        for (std::size_t i = 0; i < whitespace_codepoint_count; ++i) {
            if (whitespace_codepoint_list[i] <= 0xFFFF) t[whitespace_codepoint_list[i]] |= FLAG_WHITESPACE;
        }
        return t;
    }();
    return table;
}

// Both directions of one mapping: text serves encoding, byte_of serves byte_of_piece_char. It is
// one-to-one over all 256 byte values.
struct ByteLevelTable {
    std::array<std::string, 256> text;
    std::unordered_map<std::uint32_t, int> byte_of;
};

const ByteLevelTable& byte_level_table() {
    static const ByteLevelTable table = [] {
        ByteLevelTable t;
        t.byte_of.reserve(256);
        std::uint32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            // These 188 byte values stand for themselves. The other 68 take 0x100 upwards in byte
            // order, so 0x00 becomes U+0100, space (0x20) becomes U+0120 and 0xAD, the last,
            // becomes U+0143. Changing the ranges or the loop order would shift these and break
            // the match with vocabulary pieces.
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
            const std::uint32_t cp = printable ? static_cast<std::uint32_t>(b) : next++;
            t.text[b] = utf8_encode(cp);
            t.byte_of.emplace(cp, b);
        }
        return t;
    }();
    return table;
}

// View of cps[start, end): look-ups outside the range see flags 0 and no code point.
class Range {
 public:
    // Keeps a reference, so the vector must outlive the Range. An end beyond the vector is clipped
    // to its size.
    Range(const std::vector<std::uint32_t>& cps, std::size_t start, std::size_t end)
            : cps_(cps), start_(start), end_(std::min(end, cps.size())) {}
    std::size_t start() const { return start_; }
    std::size_t end() const { return end_; }
    bool inside(std::size_t i) const { return i >= start_ && i < end_; }
    std::uint32_t cp(std::size_t i) const { return inside(i) ? cps_[i] : kNoCodepoint; }
    std::uint16_t flags(std::size_t i) const { return inside(i) ? codepoint_flags(cps_[i]) : 0; }
    bool letter(std::size_t i) const { return flags(i) & FLAG_LETTER; }
    bool number(std::size_t i) const { return flags(i) & FLAG_NUMBER; }
    bool whitespace(std::size_t i) const { return flags(i) & FLAG_WHITESPACE; }
    // Neither letter, number nor whitespace, but a real class (rules out flags 0).
    bool other(std::size_t i) const {
        const std::uint16_t f = flags(i);
        return (f & (FLAG_LETTER | FLAG_NUMBER | FLAG_WHITESPACE)) == 0 && (f & 0xFF) != 0;
    }
    // First index from i on where pred fails, or the range end. Returns i itself when pred already
    // fails there, so callers must cope with an empty run.
    std::size_t run_end(std::size_t i, bool (Range::*pred)(std::size_t) const) const {
        while (i < end_ && (this->*pred)(i)) ++i;
        return i;
    }

 private:
    const std::vector<std::uint32_t>& cps_;
    std::size_t start_;
    std::size_t end_;
};

std::uint32_t ascii_fold(std::uint32_t cp) { return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp; }

// Length of an English contraction ('s 't 're ...) at pos, or 0.
std::size_t contraction_length(const Range& r, std::size_t pos, bool fold_case) {
    // What follows the suffix is not examined: "'sail" still gives 2 and is cut into "'s" and
    // "ail".
    if (r.cp(pos) != '\'' || pos + 1 >= r.end()) return 0;
    auto at = [&](std::size_t i) { return fold_case ? ascii_fold(r.cp(i)) : r.cp(i); };
    const std::uint32_t c1 = at(pos + 1);
    if (c1 == 'd' || c1 == 'm' || c1 == 's' || c1 == 't') return 2;
    if (pos + 2 < r.end()) {
        const std::uint32_t c2 = at(pos + 2);
        if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) return 3;
    }
    return 0;
}

// Calls step at each piece start and collects the ends. A step may look past its piece, but the
// next call always resumes exactly at the returned end, so the pieces cover the range without gaps
// or overlaps.
template <typename Step>
std::vector<std::size_t> split_with(const Range& r, Step step) {
    std::vector<std::size_t> ends;
    std::size_t pos = r.start();
    std::size_t last = r.start();
    while (pos < r.end()) {
        std::size_t piece_end = step(pos);
        if (piece_end <= pos) piece_end = pos + 1;  // every step makes progress
        if (piece_end > last) {
            ends.push_back(piece_end);
            last = piece_end;
        }
        pos = piece_end;
    }
    return ends;
}

std::size_t gpt2_step(const Range& r, std::size_t pos) {
    // Tested before the punctuation run, which would otherwise take the apostrophe away from its
    // suffix. Case matters here: "'S" is no contraction.
    if (std::size_t n = contraction_length(r, pos, false)) return pos + n;
    // One leading space joins the run after it, so " cat" is a single piece. Only U+0020 does
    // this; a tab stays separate.
    const std::size_t p = r.cp(pos) == ' ' ? pos + 1 : pos;
    if (r.letter(p)) return r.run_end(p, &Range::letter);
    if (r.number(p)) return r.run_end(p, &Range::number);
    if (p < r.end() && r.other(p)) return r.run_end(p, &Range::other);
    if (r.whitespace(pos)) {
        const std::size_t q = r.run_end(pos, &Range::whitespace);
        // Leaves the last whitespace of a longer run for the next word: "a  b" gives "a", " ", "
        // b". A run reaching the end is kept whole, and a run of one must return q, since q - 1
        // would be pos and make no progress.
        if (q == r.end() || q - pos == 1) return q;
        return q - 1;
    }
    // Reached for code points with no class flags; each becomes its own piece.
    return pos + 1;
}

// The two enums hold what separates the callers of qwen_step: digits per piece, and whether line
// breaks directly after punctuation stay with it.
enum class Numbers { One, UpToThree };
enum class TrailingNewlines { Keep, Drop };

bool is_cr_or_lf(std::uint32_t cp) { return cp == '\r' || cp == '\n'; }

// Cuts a whitespace run after its last line break if it has one, otherwise before its last
// character when text follows. "\n\n  x" ends a piece after the second newline; the next call
// returns " ", leaving " x" for the letter rule.
std::size_t whitespace_step(const Range& r, std::size_t pos) {
    const std::size_t q = r.run_end(pos, &Range::whitespace);
    // Zero can mean "none found" because a real hit is at least pos + 1.
    std::size_t after_last_newline = 0;
    for (std::size_t i = pos; i < q; ++i) {
        if (is_cr_or_lf(r.cp(i))) after_last_newline = i + 1;
    }
    if (after_last_newline != 0) return after_last_newline;
    const std::size_t n = q - pos;
    if (n >= 2 && q < r.end()) return q - 1;
    if (n >= 1) return q;
    return pos + 1;
}

std::size_t qwen_step(const Range& r, std::size_t pos, Numbers numbers, TrailingNewlines newlines) {
    // Must come first: the letter rule below accepts any non-number as a prefix and would glue a
    // newline to the following word.
    if (is_cr_or_lf(r.cp(pos))) return whitespace_step(r, pos);
    // Also has to precede the letter rule, which would take "'sail" as one piece, apostrophe
    // included.
    if (std::size_t n = contraction_length(r, pos, true)) return pos + n;
    const std::uint16_t f = r.flags(pos);
    // One leading character that is not a number joins the letters, so "(foo" and "\tfoo" are
    // single pieces. When pos is itself a letter, the run simply continues from pos + 1.
    if (!(f & FLAG_NUMBER) && ((f & FLAG_LETTER) || r.letter(pos + 1))) {
        return r.run_end(pos + 1, &Range::letter);
    }
    if (f & FLAG_NUMBER) {
        // "12345" gives five pieces with One, and "123", "45" with UpToThree. A space before
        // digits is never attached; it falls through to whitespace_step.
        if (numbers == Numbers::One) return pos + 1;
        std::size_t e = pos;
        while (e < r.end() && e - pos < 3 && r.number(e)) ++e;
        return e;
    }
    const bool space = r.cp(pos) == ' ';
    // Looks through a single space at the character behind it, so " !?" is one piece. For a space
    // at the very end g is 0 and the run is empty, which still returns pos + 1.
    const std::uint16_t g = space ? r.flags(pos + 1) : f;
    if ((g & (FLAG_WHITESPACE | FLAG_LETTER | FLAG_NUMBER)) == 0 && (f & 0xFF) != 0) {
        std::size_t e = r.run_end(space ? pos + 1 : pos, &Range::other);
        // With Keep, "!\n\n" is one piece; with Drop it becomes "!" and "\n\n".
        if (newlines == TrailingNewlines::Keep) {
            while (e < r.end() && is_cr_or_lf(r.cp(e))) ++e;
        }
        return e;
    }
    return whitespace_step(r, pos);
}

using Splitter = std::vector<std::size_t> (*)(const std::vector<std::uint32_t>&, std::size_t,
                                                                                            std::size_t);

// Decodes, splits by code point index, then re-encodes each piece, so an overlong input sequence
// comes out in its shortest form. Exceptions from decoding or encoding pass to the caller.
std::vector<std::string> pretokenize_with(std::string_view text, Splitter split, bool byte_level) {
    std::vector<std::string> words;
    if (text.empty()) return words;
    const std::vector<std::uint32_t> cps = utf8_to_codepoints(text);
    const std::vector<std::size_t> ends = split(cps, 0, cps.size());
    words.reserve(ends.size());
    const ByteLevelTable* table = byte_level ? &byte_level_table() : nullptr;
    std::size_t begin = 0;
    for (std::size_t end : ends) {
        std::string word;
        word.reserve((end - begin) * (byte_level ? 2 : 1));
        for (std::size_t i = begin; i < end; ++i) {
            const std::string utf8 = utf8_encode(cps[i]);
            if (!table) {
                word += utf8;
                continue;
            }
            // Maps bytes, not code points: "é" is 0xC3 0xA9 and becomes the two characters U+00C3
            // and U+00A9.
            for (unsigned char b : utf8) word += table->text[b];
        }
        words.push_back(std::move(word));
        begin = end;
    }
    return words;
}

}  // namespace

// pos moves only after the whole sequence has been checked, so it is unchanged when this throws.
std::uint32_t utf8_decode_one(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) throw std::invalid_argument("transcribe::unicode: position past the end of the text");
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    const std::size_t left = text.size() - pos - 1;
    const auto continued = [&](std::size_t n) {
        // The length test comes before any read, so a sequence cut off by the end of the text is
        // reported rather than read past.
        if (left < n) return false;
        for (std::size_t i = 1; i <= n; ++i) {
            if (!is_continuation(byte(pos + i))) return false;
        }
        return true;
    };
    std::uint32_t cp = 0;
    if (b0 < 0x80) {
        pos += 1;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        if (!continued(1)) throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (2-byte)");
        // Example: 0xC3 0xA9 gives 3 << 6 | 0x29 = 0xE9.
        cp = (b0 & 0x1Fu) << 6 | (byte(pos + 1) & 0x3Fu);
        pos += 2;
        return cp;
    }
    if ((b0 & 0xF0) == 0xE0) {
        if (!continued(2)) throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (3-byte)");
        cp = (b0 & 0x0Fu) << 12 | (byte(pos + 1) & 0x3Fu) << 6 | (byte(pos + 2) & 0x3Fu);
        pos += 3;
        return cp;
    }
    if ((b0 & 0xF8) == 0xF0) {
        if (!continued(3)) throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (4-byte)");
        cp = (b0 & 0x07u) << 18 | (byte(pos + 1) & 0x3Fu) << 12 | (byte(pos + 2) & 0x3Fu) << 6 |
                 (byte(pos + 3) & 0x3Fu);
        pos += 4;
        return cp;
    }
    // Stray continuation bytes (0x80 to 0xBF) and leads from 0xF8 up end here.
    throw std::invalid_argument("transcribe::unicode: malformed UTF-8 lead byte");
}

std::vector<std::uint32_t> utf8_to_codepoints(std::string_view text) {
    std::vector<std::uint32_t> cps;
    // An upper bound, since every code point takes at least one byte.
    cps.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) cps.push_back(utf8_decode_one(text, pos));
    return cps;
}

std::string utf8_encode(std::uint32_t cp) {
    std::string out;
    if (cp <= 0x7F) {
        out += static_cast<char>(cp);
    } else if (cp <= 0x7FF) {
        // Example: U+0120 gives 0xC0 | 4 = 0xC4, then 0x80 | 0x20 = 0xA0.
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0xFFFF) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= kMaxCodepoint) {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        throw std::invalid_argument("transcribe::unicode: codepoint out of range");
    }
    return out;
}

std::size_t utf8_sequence_length(unsigned char first_byte) {
    static constexpr std::size_t lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lengths[first_byte >> 4];
}

bool is_whitespace_codepoint(std::uint32_t cp) {
    const std::uint32_t* begin = whitespace_codepoint_list;
    const std::uint32_t* end = whitespace_codepoint_list + whitespace_codepoint_count;
    // Depends on the list being in ascending order.
    return std::binary_search(begin, end, cp);
}

std::uint16_t codepoint_flags(std::uint32_t cp) {
    if (cp < 0x10000) return dense_flags()[cp];
    std::size_t lo = 0;
    std::size_t hi = codepoint_flag_range_count;
    // Keeps the first of run lo at or below cp and, while hi is a valid index, the first of run hi
    // above it; lo ends on the run containing cp. Values from 0x110000 up land on the sentinel and
    // get flags 0.
    while (lo + 1 < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (cp < codepoint_flag_ranges[mid].first) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    std::uint16_t flags = codepoint_flag_ranges[lo].flags;
    if (is_whitespace_codepoint(cp)) flags |= FLAG_WHITESPACE;
    return flags;
}

const std::string& byte_level_text(unsigned char byte) { return byte_level_table().text[byte]; }

int byte_of_piece_char(std::string_view text) {
    if (text.empty()) return -1;
    std::uint32_t cp = 0;
    try {
        std::size_t pos = 0;
        cp = utf8_decode_one(text, pos);
        // Leftover bytes mean more than one code point, which no single byte maps to.
        if (pos != text.size()) return -1;
    } catch (const std::invalid_argument&) {
        return -1;
    }
    const auto& map = byte_level_table().byte_of;
    const auto it = map.find(cp);
    return it == map.end() ? -1 : it->second;
}

std::vector<std::size_t> split_gpt2(const std::vector<std::uint32_t>& cps, std::size_t start,
                                                                        std::size_t end) {
    const Range r(cps, start, end);
    return split_with(r, [&](std::size_t pos) { return gpt2_step(r, pos); });
}

std::vector<std::size_t> split_qwen2(const std::vector<std::uint32_t>& cps, std::size_t start,
                                                                         std::size_t end) {
    const Range r(cps, start, end);
    return split_with(r, [&](std::size_t pos) {
        return qwen_step(r, pos, Numbers::One, TrailingNewlines::Keep);
    });
}

std::vector<std::size_t> split_granite(const std::vector<std::uint32_t>& cps, std::size_t start,
                                                                             std::size_t end) {
    const Range r(cps, start, end);
    return split_with(r, [&](std::size_t pos) {
        return qwen_step(r, pos, Numbers::UpToThree, TrailingNewlines::Drop);
    });
}

std::vector<std::string> pretokenize_gpt2(std::string_view text) {
    return pretokenize_with(text, split_gpt2, true);
}
std::vector<std::string> pretokenize_granite(std::string_view text) {
    return pretokenize_with(text, split_granite, true);
}
std::vector<std::string> pretokenize_qwen2(std::string_view text) {
    return pretokenize_with(text, split_qwen2, true);
}
// Same cuts as pretokenize_gpt2, but " a" keeps its real space instead of U+0120.
std::vector<std::string> pretokenize_raw(std::string_view text) {
    return pretokenize_with(text, split_gpt2, false);
}

}  // namespace transcribe::unicode
