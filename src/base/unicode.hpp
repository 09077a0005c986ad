// Unicode helpers over ICU. Inputs are UTF-8; invalid sequences are read as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvi::unicode {

bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid sequence by U+FFFD (as a lossy UTF-8 decoder does).
std::string sanitize_utf8(std::string_view bytes);

std::size_t scalar_count(std::string_view utf8);
std::size_t utf16_count(std::string_view utf8);

// Removes characters with the Unicode White_Space property from both ends.
std::string trim_white_space(std::string_view utf8);
bool is_blank(std::string_view utf8);

// Full lower-case mapping (root locale; "ẞ" -> "ß", "İ" -> "i̇").
std::string to_lower(std::string_view utf8);
std::string nfc(std::string_view utf8);

// Only A-Z changed.
std::string ascii_lower(std::string_view text);

// The first `max_scalars` scalar values (whole characters, never a cut sequence).
std::string truncate_scalars(std::string_view utf8, std::size_t max_scalars);

// Appends the UTF-8 bytes of one scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace orvi::unicode
