// The vendor account protocol helpers: addresses, base64url, token identity, lifetimes.
#include "account/detail/account_protocol.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "base/unicode.hpp"
#include "http/url.hpp"

namespace orvi::account {
namespace {

using http::UrlHandle;

// Maps one character to its 6-bit value, so '-' gives 62 and '_' gives 63; anything else,
// including '+', '/' and the padding '=', gives -1. The order must match kAlphabet in
// base64url_encode, or encoded text no longer decodes to the same bytes.
int alphabet_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

// Trims white space first, so slashes hidden behind trailing blanks are found too, then drops
// every trailing slash: " a/b// " becomes "a/b". Text of slashes alone ends up empty.
std::string normalize_base_url(std::string_view text) {
    std::string out = unicode::trim_white_space(text);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::optional<std::string> loopback_service_override(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string base = normalize_base_url(*value);
    if (base.find('?') != std::string::npos || base.find('#') != std::string::npos) return std::nullopt;
    UrlHandle url = http::parse_absolute_url(base);
    if (!url) return std::nullopt;
    // A missing scheme or host becomes an empty string, which the comparison below then refuses.
    const std::string scheme = unicode::ascii_lower(http::url_part(url, CURLUPART_SCHEME).value_or(""));
    const std::string host = unicode::ascii_lower(http::url_part(url, CURLUPART_HOST).value_or(""));
    const std::optional<std::string> user = http::url_part(url, CURLUPART_USER);
    // An empty user name is tolerated, but a password part refuses the address whatever it
    // contains.
    if ((user && !user->empty()) || http::url_part(url, CURLUPART_PASSWORD)) return std::nullopt;
    if (scheme != "http" || (host != "localhost" && host != "127.0.0.1")) return std::nullopt;
    return base;
}

std::string service_base_url() {
    const char* value = std::getenv(std::string(kServiceBaseUrlVariable).c_str());
    // An unset variable and a refused value end the same way, with the built-in address.
    if (auto local = loopback_service_override(value ? std::optional<std::string>(value) : std::nullopt)) return *local;
    return normalize_base_url(kBuiltInServiceBaseUrl);
}

// Checks the base step by step and answers with the message of the first rule broken. The base's
// own path is kept, so "/v1/" ends in "/v1/auth/refresh".
Result<std::string> auth_refresh_url(std::string_view base) {
    const std::string trimmed = unicode::trim_white_space(base);
    UrlHandle url = http::parse_absolute_url(trimmed);
    if (!url) return fail("Ungültige Basis-URL");
    const std::optional<std::string> host = http::url_part(url, CURLUPART_HOST);
    const std::optional<std::string> scheme = http::url_part(url, CURLUPART_SCHEME);
    if (!host || host->empty() || !scheme) return fail("Ungültige Basis-URL");
    const std::optional<std::string> user = http::url_part(url, CURLUPART_USER);
    if ((user && !user->empty()) || http::url_part(url, CURLUPART_PASSWORD)) {
        return fail("Basis-URL darf keine Zugangsdaten enthalten");
    }
    // curl drops an empty query or fragment, so their markers are looked for in the text.
    if (trimmed.find('?') != std::string::npos || trimmed.find('#') != std::string::npos) {
        return fail("Basis-URL darf keine Query/Fragment enthalten");
    }
    const std::string lowered_scheme = unicode::ascii_lower(*scheme);
    if (lowered_scheme == "http") {
        const std::string lowered_host = unicode::ascii_lower(*host);
        // curl returns an IPv6 host with its brackets, hence "[::1]".
        if (lowered_host != "localhost" && lowered_host != "127.0.0.1" && lowered_host != "[::1]") {
            return fail("http ist nur für localhost erlaubt");
        }
    } else if (lowered_scheme != "https") {
        return fail("Nur http(s)-Basis-URLs sind erlaubt");
    }
    // Trailing slashes go before the suffix is added, otherwise the path would hold a double
    // slash.
    return normalize_base_url(trimmed) + "/auth/refresh";
}

// Gives nullopt only when the text does not parse; a part that is absent comes back as an empty
// string.
std::optional<UrlParts> url_parts(std::string_view text) {
    UrlHandle url = http::parse_absolute_url(text);
    if (!url) return std::nullopt;
    UrlParts out;
    out.host = http::url_part(url, CURLUPART_HOST).value_or("");
    out.path = http::url_part(url, CURLUPART_PATH).value_or("");
    return out;
}

// Clamps the lifetime to 60 to 3600 seconds: 10 gives 60, 900 stays 900, 86400 gives 3600. A
// missing, negative or non-integer value gives 3600.
std::int64_t token_lifetime_seconds(const Json* expires_in) {
    constexpr std::int64_t kMin = 60, kMax = 3600;
    if (expires_in == nullptr) return kMax;
    // Tested before the signed case because is_number_integer is also true for unsigned numbers,
    // and a value above the int64 range would be misread there. The comparison is done unsigned,
    // so the cast happens only once the value is known to fit.
    if (expires_in->is_number_unsigned()) {
        const auto v = expires_in->get<std::uint64_t>();
        return v < static_cast<std::uint64_t>(kMin) ? kMin : v > static_cast<std::uint64_t>(kMax) ? kMax
                                                                                                  : static_cast<std::int64_t>(v);
    }
    if (expires_in->is_number_integer()) {
        const auto v = expires_in->get<std::int64_t>();
        if (v < 0) return kMax;
        return v < kMin ? kMin : v > kMax ? kMax : v;
    }
    return kMax;
}

// Writes base64url without '=' padding: three bytes give four characters, a last single byte two,
// and a last pair three. The single byte 0xFF becomes "_w".
std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // This is the exact output length, 4n/3 rounded up: 1, 2 and 3 bytes give 2, 3 and 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // The missing low bytes count as zero, which gives the zero leftover bits that
    // base64url_decode insists on.
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t(bytes[i]) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
    }
    return out;
}

// Strict inverse of base64url_encode: all symbols are checked first, so the decoding loop never
// meets a -1.
Result<std::string> base64url_decode(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (alphabet_value(text[i]) < 0) {
            // The cast to unsigned char keeps bytes above 127 from being reported as negative
            // numbers.
            return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
                        std::to_string(i) + ".");
        }
    }
    // One character beyond a group of four carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return fail("Invalid input length.");
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        // Older bits fall off the top of the unsigned accumulator harmlessly, since at most 12
        // bits are pending at any time. "QQ" gives 0x41 with four zero bits left; "QR" leaves 0001
        // and is refused below.
        acc = (acc << 6) | static_cast<std::uint32_t>(alphabet_value(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero, or the text is not the encoding of any bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text.back())) + ", offset " +
                    std::to_string(text.size() - 1) + ".");
    }
    return out;
}

// Reads email and sub from the token's second dot-separated part; the header and the signature are
// not examined here.
Result<TokenIdentity> read_token_identity(std::string_view access_token) {
    const std::size_t first_dot = access_token.find('.');
    if (first_dot == std::string_view::npos) return fail("Token hat kein JWT-Payload");
    std::string_view payload = access_token.substr(first_dot + 1);
    // Without a second dot, find returns npos and the whole remainder is the payload.
    payload = payload.substr(0, payload.find('.'));
    ORVI_TRY(auto bytes, base64url_decode(payload));
    ORVI_TRY(auto claims, json::parse(bytes));
    TokenIdentity identity;
    // A payload that is not an object, or claims that are not strings, leave the identity empty
    // and so reach the failure below.
    if (claims.is_object()) {
        if (auto it = claims.find("email"); it != claims.end() && it->is_string()) {
            identity.email = unicode::trim_white_space(it->get<std::string>());
        }
        if (auto it = claims.find("sub"); it != claims.end() && it->is_string()) identity.sub = it->get<std::string>();
    }
    // One of the two is enough. The email was trimmed above, so a blank one counts as absent,
    // whereas an empty sub string still counts as present.
    if (!identity.sub && identity.email.empty()) return fail("Access-Token enthält weder E-Mail noch sub.");
    return identity;
}

// Builds the compact JSON record; email and sub are left out when absent rather than written as
// empty or null, while refresh_token is always written.
std::string session_record_json(std::string_view email, std::string_view refresh_token,
                                const std::optional<std::string>& sub) {
    Json record = Json::object();
    if (!email.empty()) record["email"] = std::string(email);
    record["refresh_token"] = std::string(refresh_token);
    if (sub) record["sub"] = *sub;
    return json::compact(record);
}

}  // namespace orvi::account
