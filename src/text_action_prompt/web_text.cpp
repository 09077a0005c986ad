/*
 * Decodes UTF-8 into scalars that remember their byte positions, and tests, trims, splits and
 * joins text by one fixed set of white-space characters. Every text function rests on
 * decode_scalars, some through web_split. Scalars decide only where to cut, and the results are
 * copied from the input's own bytes, so a malformed byte inside a word comes out unchanged.
 */
#include "text_action_prompt/detail/web_text.hpp"

namespace orvi::text_action_prompt {

bool is_web_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

std::vector<Scalar> decode_scalars(std::string_view s) {
    std::vector<Scalar> out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t c = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            len = 1;
            c = b0;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
            c = b0 & 0x1F;
            min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            c = b0 & 0x0F;
            min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            c = b0 & 0x07;
            min = 0x10000;
        }
        // The length test comes first so that the loop never reads past the end of a cut-off
        // sequence.
        bool valid = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) valid = false;
            c = (c << 6) | (b & 0x3F);
        }
        // The minimum rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
        if (valid && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
        if (!valid) {
            // Only one byte is given up, so E2 82 41 yields two U+FFFD and then the letter A.
            out.push_back({0xFFFD, i, 1});
            ++i;
            continue;
        }
        out.push_back({c, i, len});
        i += len;
    }
    return out;
}

std::string web_trim(std::string_view s) {
    const auto scalars = decode_scalars(s);
    std::size_t first = 0, last = scalars.size();
    while (first < last && is_web_space(scalars[first].value)) ++first;
    while (last > first && is_web_space(scalars[last - 1].value)) --last;
    // All-white and empty input both end here, before scalars[first] could be read out of range.
    if (first == last) return {};
    const std::size_t begin = scalars[first].offset;
    const std::size_t end = scalars[last - 1].offset + scalars[last - 1].length;
    return std::string(s.substr(begin, end - begin));
}

bool is_web_blank(std::string_view s) {
    for (const Scalar& c : decode_scalars(s)) {
        if (!is_web_space(c.value)) return false;
    }
    return true;
}

std::vector<std::string> web_split(std::string_view s) {
    std::vector<std::string> pieces;
    std::string piece;
    for (const Scalar& c : decode_scalars(s)) {
        if (is_web_space(c.value)) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            // A moved-from string has no guaranteed content, so it is cleared before reuse.
            piece.clear();
        } else {
            piece.append(s.substr(c.offset, c.length));
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

std::string collapse_web_space(std::string_view s) {
    std::string out;
    for (const std::string& piece : web_split(s)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

}  // namespace orvi::text_action_prompt
