// The GPT-2 byte-to-character map of byte-level BPE vocabularies, for the tiny test models.
#pragma once

#include <string>

namespace orvi::testing {

// The character that stands for byte b in a byte-level BPE piece, as UTF-8.
inline std::string byte_char(int b) {
    int cp = b;
    const bool direct = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    if (!direct) {
        int n = 0;
        for (int x = 0; x < b; ++x)
            if (!((x >= '!' && x <= '~') || (x >= 0xA1 && x <= 0xAC) || (x >= 0xAE && x <= 0xFF))) ++n;
        cp = 256 + n;
    }
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Text as the characters of its bytes.
inline std::string chars(const std::string & text) {
    std::string out;
    for (unsigned char c : text) out += byte_char(c);
    return out;
}

}  // namespace orvi::testing
