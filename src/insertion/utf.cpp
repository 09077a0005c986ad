/*
 * Converts between UTF-8 bytes and UTF-32 code points. Decoding has no failure result: a byte that
 * starts no valid sequence becomes U+FFFD.
 */
#include "insertion/detail/utf.hpp"

#include "base/unicode.hpp"

namespace orvi::insertion {

std::u32string utf32_of(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        bool valid = length != 0 && i + length <= s.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto cont = static_cast<unsigned char>(s[i + k]);
            if ((cont >> 6) != 0x2) valid = false;
            c = (c << 6) | (cont & 0x3F);
        }
        if (valid) {
            // Overlong forms, surrogates and values past U+10FFFF are invalid.
            static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            // kMin is indexed by sequence length, so C0 80 decodes to 0, falls below kMin[2] =
            // 0x80 and is refused.
            valid = c >= kMin[length] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        }
        if (!valid) {
            out.push_back(0xFFFD);
            // Advancing by one byte, not by the claimed length, keeps readable bytes that follow:
            // E2 82 41 gives U+FFFD, U+FFFD and 'A'.
            ++i;
            continue;
        }
        out.push_back(c);
        i += static_cast<std::size_t>(length);
    }
    return out;
}

std::string utf8_of(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) unicode::append_utf8(out, c);
    return out;
}

}  // namespace orvi::insertion
