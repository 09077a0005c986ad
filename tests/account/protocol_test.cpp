// The protocol helpers: base64url and PKCE (RFC 7636 appendix B), lifetimes, refresh address,
// token identity and the session record text.
#include <gtest/gtest.h>

#include <array>

#include "account/detail/account.hpp"
#include "vendor_peer.hpp"

namespace orvi::account {
namespace {

// Checks the published example in both directions: 32 octets encode to 43 characters without
// padding, the challenge is derived from that text, and decoding restores the same octets.
TEST(PkceTest, MatchesTheRfc7636AppendixBVector) {
    const std::array<std::uint8_t, 32> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                                 125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                                 191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    const std::string verifier = base64url_encode(octets);
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(pkce_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    auto back = base64url_decode(verifier);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), std::string(octets.begin(), octets.end()));
}

// 43 characters are what 32 bytes need: 256 bits at 6 bits each make 42 full characters and one
// partial. The fixed seed makes the run repeatable, and both values come from one generator, so
// the second must differ because the generator has moved on.
TEST(PkceTest, LoginValuesAre43UrlSafeCharactersAndDiffer) {
    platform::SeededRandom random(3);
    auto a = random_login_value(random);
    auto b = random_login_value(random);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value().size(), 43u);
    EXPECT_NE(a.value(), b.value());
    EXPECT_EQ(a.value().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

// Each refused text breaks one rule: padding, characters outside the URL alphabet, and a length of
// 5, whose last character carries 6 bits and so no whole byte.
TEST(Base64UrlTest, RefusesPaddingForeignCharactersAndImpossibleLengths) {
    EXPECT_FALSE(base64url_decode("YQ==").ok());
    EXPECT_FALSE(base64url_decode("a+b/").ok());
    EXPECT_FALSE(base64url_decode("abcde").ok());
    // Two characters carry 12 bits for one byte, so the last four must be zero. Q is 16, or
    // 010000, and passes; R is 17, or 010001, and leaves a bit set.
    EXPECT_FALSE(base64url_decode("YR").ok());  // leftover bits set
    EXPECT_EQ(base64url_decode("YQ").value(), "a");
}

// Non-negative integers are clamped to 60 through 3600, so 0 and 30 become 60, 600 stays and 7200
// becomes 3600. Negative, fractional and text values, like a missing one, give 3600. The largest
// unsigned 64-bit number must give 3600 too; turned into a signed value it would be negative.
TEST(ProtocolTest, TokenLifetimeClampsOnlyNonNegativeIntegers) {
    const std::vector<std::pair<Json, std::int64_t>> cases = {
        {Json(30), 60},    {Json(7200), 3600}, {Json(-5), 3600},      {Json(12.5), 3600},
        {Json("60"), 3600}, {Json(600), 600},  {Json(0), 60},         {Json(18446744073709551615ull), 3600},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(token_lifetime_seconds(&value), want) << value.dump();
    EXPECT_EQ(token_lifetime_seconds(nullptr), 3600);
}

// The second column holds either the address or the error text, since one comparison below covers
// both. The first row shows that outer spaces and repeated trailing slashes are removed before the
// path is appended, and a bare question mark already counts as a query.
TEST(ProtocolTest, RefreshAddressChecks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" https://api.example.org/v1// ", "https://api.example.org/v1/auth/refresh"},
        {"http://localhost:8080/v1", "http://localhost:8080/v1/auth/refresh"},
        {"http://127.0.0.1:9/v1/", "http://127.0.0.1:9/v1/auth/refresh"},
        {"http://[::1]:9/v1", "http://[::1]:9/v1/auth/refresh"},
        {"http://api.example.org/v1", "http ist nur für localhost erlaubt"},
        {"ftp://api.example.org/v1", "Nur http(s)-Basis-URLs sind erlaubt"},
        {"https://user:pw@api.example.org/v1", "Basis-URL darf keine Zugangsdaten enthalten"},
        {"https://api.example.org/v1?", "Basis-URL darf keine Query/Fragment enthalten"},
        {"https://api.example.org/v1#x", "Basis-URL darf keine Query/Fragment enthalten"},
        {"not a url", "Ungültige Basis-URL"},
    };
    for (const auto& [base, want] : cases) {
        auto got = auth_refresh_url(base);
        EXPECT_EQ(got.ok() ? got.value() : got.error(), want) << base;
    }
    EXPECT_EQ(normalize_base_url(" https://x.example/v1/ \n"), "https://x.example/v1");
    // The address in use by default has to pass the same checks.
    EXPECT_TRUE(auth_refresh_url(service_base_url()).ok());
}

// An override counts only for plain http to a loopback host without credentials or query;
// everything else yields no value. The row with 127.0.0.1.example.org shows that the whole host is
// compared, not its beginning. The host keeps its spelling, as LOCALHOST does, while spaces and
// the trailing slash go.
TEST(ProtocolTest, ServiceOverrideOnlyForLoopbackHttp) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {" http://127.0.0.1:4100/v1/ ", "http://127.0.0.1:4100/v1"},
        {"http://LOCALHOST:9/v1", "http://LOCALHOST:9/v1"},
        {"https://127.0.0.1:9/v1", std::nullopt},
        {"http://api.example.org/v1", std::nullopt},
        {"http://127.0.0.1.example.org/v1", std::nullopt},
        {"http://user:pw@127.0.0.1/v1", std::nullopt},
        {"http://127.0.0.1/v1?x=1", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(loopback_service_override(value), want) << value.value_or("(none)");
}

// The email is trimmed but sub is taken as it stands, with its leading space. An empty sub still
// counts as present, whereas an email of spaces counts as missing.
TEST(ProtocolTest, TokenIdentity) {
    using testing::make_token;
    auto both = read_token_identity(make_token(Json{{"email", "  ada@example.org "}, {"sub", " s1"}}));
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(both.value().email, "ada@example.org");
    EXPECT_EQ(both.value().sub, " s1");
    auto empty_sub = read_token_identity(make_token(Json{{"sub", ""}}));
    ASSERT_TRUE(empty_sub.ok());
    EXPECT_EQ(empty_sub.value().sub, "");
    // Two parts still carry a payload for the core.
    const std::string two_parts = make_token(Json{{"sub", "x"}}).substr(0, make_token(Json{{"sub", "x"}}).rfind('.'));
    // Cutting at the last dot removes the signature part, so reading the identity does not depend
    // on one.
    EXPECT_TRUE(read_token_identity(two_parts).ok());

    // A payload that is no object, or a sub that is a number, ends in the same error as a payload
    // naming nobody.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"no-dots", "Token hat kein JWT-Payload"},
        {make_token(Json{{"email", "  "}}), "Access-Token enthält weder E-Mail noch sub."},
        {make_token(Json::array({1})), "Access-Token enthält weder E-Mail noch sub."},
        {make_token(Json{{"sub", 5}}), "Access-Token enthält weder E-Mail noch sub."},
    };
    for (const auto& [token, want] : failures) EXPECT_EQ(read_token_identity(token).error(), want) << token;
    EXPECT_FALSE(read_token_identity("a.e30=.b").ok());     // padding refused
    EXPECT_FALSE(read_token_identity("a.bm90IGpzb24.b").ok());  // "not json"
}

// The exact text is compared, so the key order and the lack of spaces are part of the expectation.
// An empty email and an absent sub leave their keys out instead of writing empty or null values.
TEST(ProtocolTest, SessionRecordKeysAscendingAndOmissions) {
    EXPECT_EQ(session_record_json("a@x", "rt", std::string("s")), R"({"email":"a@x","refresh_token":"rt","sub":"s"})");
    EXPECT_EQ(session_record_json("", "rt", std::nullopt), R"({"refresh_token":"rt"})");
}

}  // namespace
}  // namespace orvi::account
