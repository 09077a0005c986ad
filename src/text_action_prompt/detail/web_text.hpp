// Text helpers that agree with the web front end: trimming and splitting with the web
// platform's white-space set (U+0009-U+000D, U+0020, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000, U+FEFF; not U+0085), and a lenient UTF-8 walk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::text_action_prompt {

bool is_web_space(char32_t c);

struct Scalar {
    char32_t value = 0;      // U+FFFD for an invalid sequence
    std::size_t offset = 0;  // byte offset of its first byte
    std::size_t length = 0;  // bytes it takes
};
// The scalar values of a UTF-8 text, invalid bytes read as U+FFFD one at a time.
std::vector<Scalar> decode_scalars(std::string_view utf8);

std::string web_trim(std::string_view utf8);
bool is_web_blank(std::string_view utf8);
// The pieces between runs of web white space, empty pieces dropped.
std::vector<std::string> web_split(std::string_view utf8);
// The pieces joined with single spaces.
std::string collapse_web_space(std::string_view utf8);

}  // namespace orvi::text_action_prompt
