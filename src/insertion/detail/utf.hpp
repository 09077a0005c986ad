// UTF-8 and UTF-32 conversions of the insertion code (invalid UTF-8 reads as U+FFFD).
#pragma once

#include <string>
#include <string_view>

namespace orvi::insertion {

std::u32string utf32_of(std::string_view utf8);
std::string utf8_of(std::u32string_view chars);

}  // namespace orvi::insertion
