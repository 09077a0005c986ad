// Unicode helpers. UTF-8 is decoded here by hand, with the "maximal subpart" rule for
// invalid input (each maximal ill-formed subsequence is one U+FFFD, as WHATWG decoders and
// Rust's from_utf8_lossy do); case mapping, normalisation and White_Space come from ICU.
#include "base/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace orvi::unicode {
namespace {

// Walks UTF-8 one unit at a time, a unit being a scalar value or an ill-formed subpart, and builds
// validation, repair, counting, trimming and cutting on that walk. `decode` takes at least one
// byte whenever it is called, so the loops always come to an end. Helpers that hand text to ICU or
// slice it repair it first through `valid_copy`; the counting ones take the raw bytes and count
// each ill-formed subpart as one scalar, as if it were already replaced. The marker for ill-formed
// input lies above U+10FFFF, so no decoded scalar can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
    char32_t scalar;     // kInvalid for an ill-formed subsequence
    std::size_t length;  // bytes taken, at least 1
};

// Decodes the scalar value or ill-formed subpart that starts at `pos`.
Decoded decode(std::string_view s, std::size_t pos) {
    // `char` may be signed; without the cast, bytes from 0x80 up could compare as negative
    // numbers.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1};

    std::size_t need;
    char32_t scalar;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;       // no overlong forms
        else if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;        // no overlong forms
        else if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // Continuation bytes without a lead, 0xC0 and 0xC1 (which could only start overlong forms)
        // and everything above 0xF4 end up here, one byte at a time.
        return {kInvalid, 1};
    }

    std::size_t taken = 1;
    for (std::size_t k = 0; k < need; ++k) {
        std::size_t i = pos + taken;
        if (i >= s.size()) return {kInvalid, taken};
        unsigned char b = byte(i);
        unsigned char lo = k == 0 ? low : 0x80;
        unsigned char hi = k == 0 ? high : 0xBF;
        // The byte that does not fit is not taken, so the next call starts on it: E2 82 41 gives
        // one ill-formed unit of length 2 and then "A".
        if (b < lo || b > hi) return {kInvalid, taken};
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 = 0xE9.
        scalar = (scalar << 6) | (b & 0x3F);
        ++taken;
    }
    return {scalar, taken};
}

// Calls `fn(decoded, start)` for every scalar or ill-formed subpart in order.
template <class Fn>
void for_each_unit(std::string_view s, Fn&& fn) {
    for (std::size_t pos = 0; pos < s.size();) {
        Decoded d = decode(s, pos);
        fn(d, pos);
        pos += d.length;
    }
}

// The input itself when valid, else its lossy repair: the helpers below work on valid text.
std::string valid_copy(std::string_view s) { return is_valid_utf8(s) ? std::string(s) : sanitize_utf8(s); }

icu::UnicodeString to_icu(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
}

std::string from_icu(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        Decoded d = decode(bytes, pos);
        if (d.scalar == kInvalid) return false;
        pos += d.length;
    }
    return true;
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    // Only a first guess at the size: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for_each_unit(bytes, [&](const Decoded& d, std::size_t start) {
        if (d.scalar == kInvalid) out += kReplacement;
        else out.append(bytes.substr(start, d.length));
    });
    return out;
}

std::size_t scalar_count(std::string_view utf8) {
    std::size_t count = 0;
    for_each_unit(utf8, [&](const Decoded&, std::size_t) { ++count; });
    return count;
}

std::size_t utf16_count(std::string_view utf8) {
    std::size_t count = 0;
    for_each_unit(utf8, [&](const Decoded& d, std::size_t) {
        // Scalars from U+10000 up need a surrogate pair. The marker is a larger number still, so
        // it is excluded by name to count as 1, like the U+FFFD that replaces it.
        count += (d.scalar != kInvalid && d.scalar >= 0x10000) ? 2 : 1;
    });
    return count;
}

// `begin` is set once and `end` moves with every unit that is not white space, so inner spaces
// survive: "  a b " gives begin 2, end 5 and "a b". Text of white space alone gives an empty
// string.
std::string trim_white_space(std::string_view utf8) {
    std::string text = valid_copy(utf8);
    std::size_t begin = std::string::npos, end = 0;
    for_each_unit(text, [&](const Decoded& d, std::size_t start) {
        if (u_isUWhiteSpace(static_cast<UChar32>(d.scalar))) return;
        if (begin == std::string::npos) begin = start;
        end = start + d.length;
    });
    if (begin == std::string::npos) return {};
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view utf8) {
    bool blank = true;
    for_each_unit(utf8, [&](const Decoded& d, std::size_t) {
        // An ill-formed subpart counts as content, and the marker is tested first so that it never
        // reaches ICU. Empty text is blank.
        if (d.scalar == kInvalid || !u_isUWhiteSpace(static_cast<UChar32>(d.scalar))) blank = false;
    });
    return blank;
}

std::string to_lower(std::string_view utf8) {
    icu::UnicodeString text = to_icu(valid_copy(utf8));
    // The root locale keeps the result the same on every system; under Turkish rules "I" would
    // become a dotless i.
    text.toLower(icu::Locale::getRoot());
    return from_icu(text);
}

std::string nfc(std::string_view utf8) {
    std::string valid = valid_copy(utf8);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    // When ICU fails, the repaired but not normalised text is returned, so callers get valid UTF-8
    // either way. The normaliser belongs to ICU and must not be deleted.
    if (U_FAILURE(status) || normalizer == nullptr) return valid;
    icu::UnicodeString out = normalizer->normalize(to_icu(valid), status);
    if (U_FAILURE(status)) return valid;
    return from_icu(out);
}

// Works byte by byte, yet leaves other UTF-8 text intact, because the bytes of multi-byte
// sequences are all 0x80 or above.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string truncate_scalars(std::string_view utf8, std::size_t max_scalars) {
    std::string out;
    std::size_t taken = 0;
    // The limit counts scalars, not bytes, and a replaced subpart uses up one. Decoding stops at
    // the limit, so the rest of a long text is not read.
    for (std::size_t pos = 0; pos < utf8.size() && taken < max_scalars; ++taken) {
        Decoded d = decode(utf8, pos);
        if (d.scalar == kInvalid) out += kReplacement;
        else out.append(utf8.substr(pos, d.length));
        pos += d.length;
    }
    return out;
}

// Expects a scalar value and does not check it. The size of `c` picks one to four bytes, each
// continuation byte carrying six bits: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace orvi::unicode
