// Text machinery the tokenizer needs before BPE: UTF-8 decoding and encoding, a class flag
// word per code point (from Unicode 15.1 character data, see unicode_data.cpp), the byte-level
// table of GPT-2 style BPE, and the "gpt2", "granite" and "qwen2" word splitters with the
// pre-tokenizers built on them.
// Invariants: every table is read-only once built; the dense and byte-level tables are built
// on first use under one-time initialisation, so every function here may run on many threads.
// Malformed UTF-8 and values above U+10FFFF are reported by std::invalid_argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe::unicode {

enum : std::uint16_t {
    FLAG_UNASSIGNED = 0x0001,   // Cn
    FLAG_NUMBER = 0x0002,       // Nd Nl No
    FLAG_LETTER = 0x0004,       // Lu Ll Lt Lm Lo
    FLAG_SEPARATOR = 0x0008,    // Zs Zl Zp
    FLAG_MARK = 0x0010,         // Mn Mc Me
    FLAG_PUNCTUATION = 0x0020,  // Pc Pd Ps Pe Pi Pf Po
    FLAG_SYMBOL = 0x0040,       // Sm Sc Sk So
    FLAG_OTHER = 0x0080,        // Cc Cf Cs Co
    FLAG_WHITESPACE = 0x0100,   // White_Space, added to the class bit
};

struct CodepointFlagRange {
    std::uint32_t first;  // first code point of the run; the run ends where the next begins
    std::uint16_t flags;
};

// Generated table: maximal runs in ascending order, closed by the sentinel {0x110000, 0}.
extern const CodepointFlagRange codepoint_flag_ranges[];
extern const std::size_t codepoint_flag_range_count;
extern const std::uint32_t whitespace_codepoint_list[];
extern const std::size_t whitespace_codepoint_count;

// Reads one code point at pos and moves pos past it. Accepts overlong forms, surrogates and
// values up to 0x1FFFFF; throws std::invalid_argument on a bad lead or missing continuation.
std::uint32_t utf8_decode_one(std::string_view text, std::size_t& pos);
std::vector<std::uint32_t> utf8_to_codepoints(std::string_view text);
// Standard encoding of 0..0x10FFFF (surrogates included); throws above that.
std::string utf8_encode(std::uint32_t cp);
// Sequence length told by a first byte's high four bits (a stray continuation byte gives 1).
std::size_t utf8_sequence_length(unsigned char first_byte);

std::uint16_t codepoint_flags(std::uint32_t cp);
bool is_whitespace_codepoint(std::uint32_t cp);

// Byte-level table: the printable code point's UTF-8 text of each byte value.
const std::string& byte_level_text(unsigned char byte);
// The byte a piece character stands for: text must be exactly one well-formed code point of
// the byte-level map; -1 otherwise (empty, malformed, longer, or unmapped).
int byte_of_piece_char(std::string_view text);

// Splitters over cps[start, end): ascending end positions (absolute indices), one per piece,
// the last equal to end. An empty range gives an empty list.
std::vector<std::size_t> split_gpt2(const std::vector<std::uint32_t>& cps, std::size_t start,
                                                                        std::size_t end);
std::vector<std::size_t> split_qwen2(const std::vector<std::uint32_t>& cps, std::size_t start,
                                                                         std::size_t end);
std::vector<std::size_t> split_granite(const std::vector<std::uint32_t>& cps, std::size_t start,
                                                                             std::size_t end);

// Words in byte-level form (each byte of each re-encoded code point replaced by its text).
std::vector<std::string> pretokenize_gpt2(std::string_view text);
std::vector<std::string> pretokenize_granite(std::string_view text);
std::vector<std::string> pretokenize_qwen2(std::string_view text);
// Words as plain UTF-8, cut by the gpt2 rules.
std::vector<std::string> pretokenize_raw(std::string_view text);

}  // namespace transcribe::unicode
