// Classification of failed own-key provider answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider_presets/detail/provider_failure.hpp"

namespace orvi::provider_presets {
namespace {

using C = ProviderFailureCode;

// A failed answer, given as status and body, is turned into a failure code and a retry flag. The
// table tests send each row through expect_cases to parse_service_error_body, which covers the
// whole path from raw body to result. The later tests take the path apart: first the collecting of
// codes and lower-case text from a body, then the matching of these signals against word groups
// built by hand. In a row, the status and body are the input, the code and the flag the expected
// output.
struct Case {
    const char* what;
    std::uint16_t status;
    std::string body;
    C code;
    bool retryable;
};

// The trace puts the row's description into each failure message. Codes are compared by name so
// that a mismatch prints as words, and the status has to come back unchanged, even when it is 0.
void expect_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProviderFailure f = parse_service_error_body(c.status, c.body);
        EXPECT_EQ(failure_code_name(f.code), failure_code_name(c.code));
        EXPECT_EQ(f.retryable, c.retryable);
        EXPECT_EQ(f.status, c.status);
    }
}

TEST(ProviderFailureClassification, ByStatusAlone) {
    // With an empty body the status alone decides. The retryable ones are 408, 429 and the 5xx
    // range; 599 is its last member, as 600 is no longer retryable. 301 and 399 stand for the
    // redirect range.
    expect_cases({
        {"301 empty", 301, "", C::Redirect, false},
        {"399 empty", 399, "", C::Redirect, false},
        {"401 empty", 401, "", C::KeyInvalid, false},
        {"402 empty", 402, "", C::QuotaExhausted, false},
        {"403 empty", 403, "", C::ProviderFailed, false},
        {"404 empty", 404, "", C::EndpointMissing, false},
        {"400 empty", 400, "", C::ProviderFailed, false},
        {"408 empty", 408, "", C::ProviderFailed, true},
        {"413 empty", 413, "", C::TooLarge, false},
        {"415 empty", 415, "", C::FormatRejected, false},
        {"422 empty", 422, "", C::ProviderFailed, false},
        {"429 empty", 429, "", C::RateLimited, true},
        {"500 empty", 500, "", C::ProviderFailed, true},
        {"503 empty", 503, "", C::ProviderFailed, true},
        {"599 empty", 599, "", C::ProviderFailed, true},
        {"418 empty", 418, "", C::ProviderFailed, false},
        {"600 empty", 600, "", C::ProviderFailed, false},
        {"no status", 0, "", C::ProviderFailed, false},
    });
}

TEST(ProviderFailureClassification, BySignalGroups) {
    // The rows with mixed signals fix the order of the groups. A quota code at 401 gives
    // QuotaExhausted, so quota goes before key; model words at 401 give KeyInvalid, so key goes
    // before model; model and format words together at 400 give ModelMissing, so model goes before
    // format. Changing the order of the checks changes these results. The quota code also takes
    // the retry flag away from a 500.
    expect_cases({
        // Redirects win over everything.
        {"302 naming a quota code", 302, R"({"error":{"code":"insufficient_quota"}})", C::Redirect, false},
        // quota: by code at any status, by message words.
        {"401 with quota code", 401, R"({"error":{"code":"insufficient_quota","message":"bad key"}})",
         C::QuotaExhausted, false},
        {"500 with quota code is not retryable", 500, R"({"error":{"code":"insufficient_quota"}})", C::QuotaExhausted,
         false},
        {"429 quota words", 429, R"({"error":{"message":"You exceeded your current quota, please check"}})",
         C::QuotaExhausted, false},
        {"quota code as top-level type", 400, R"({"type":"Insufficient_Credits"})", C::QuotaExhausted, false},
        {"error member as a string", 400, R"({"error":"Insufficient credits on this account"})", C::QuotaExhausted,
         false},
        {"body that is a JSON string", 400, R"("Insufficient balance")", C::QuotaExhausted, false},
        {"numeric code is no code", 403, R"({"code":402})", C::ProviderFailed, false},
        // key: 401 by status, 403 only by code.
        {"403 key code in capitals", 403, R"({"error":{"code":"INVALID_API_KEY"}})", C::KeyInvalid, false},
        {"403 key type", 403, R"({"error":{"type":"authentication_error"}})", C::KeyInvalid, false},
        {"403 key words without code", 403, R"({"error":{"message":"invalid_api_key: your key is wrong"}})",
         C::ProviderFailed, false},
        {"401 with model words", 401, R"({"message":"model not found"})", C::KeyInvalid, false},
        // model: 400, 404 and 422.
        {"404 model does not exist", 404, R"({"error":{"message":"The model `gpt-9` does not exist"}})",
         C::ModelMissing, false},
        {"400 model code", 400, R"({"code":"unknown_model"})", C::ModelMissing, false},
        {"422 model in detail list", 422, R"({"detail":[{"msg":"Unknown model whisper-9"}]})", C::ModelMissing,
         false},
        {"404 plain-text model not found", 404, "Model not found", C::ModelMissing, false},
        {"404 not found without model", 404, "<html><body>404 Not Found</body></html>", C::EndpointMissing, false},
        {"500 model words", 500, R"({"message":"unknown model"})", C::ProviderFailed, true},
        {"400 decommissioned", 400, R"({"error":{"message":"The model x has been decommissioned"}})",
         C::ModelMissing, false},
        // format: 415 always, 400 and 422 by signals.
        {"400 failed to read audio", 400, R"({"error":{"message":"Failed to read audio file"}})", C::FormatRejected,
         false},
        {"422 unsupported file format in detail", 422, R"({"detail":"Unsupported file format: ogg"})",
         C::FormatRejected, false},
        {"400 format code", 400, R"({"error":{"code":"invalid_file_format"}})", C::FormatRejected, false},
        {"400 plain-text format", 400, "could not decode the upload", C::FormatRejected, false},
        {"404 format words", 404, R"({"message":"unsupported audio format"})", C::EndpointMissing, false},
        {"400 with model and format words", 400, R"({"message":"invalid model; unsupported file format"})",
         C::ModelMissing, false},
        {"400 other words", 400, R"({"error":{"message":"bad request"}})", C::ProviderFailed, false},
    });
}

TEST(ProviderFailureClassification, LooksAtTheFirst4096CharactersOnly) {
    // Exactly as long as the limit, so the phrase appended to it starts at the first character
    // that is no longer looked at.
    const std::string padding(4096, 'x');
    // 4000 characters plus the 21 of the phrase make 4021, which leaves the whole phrase inside
    // the 4096.
    const std::string within = std::string(4000, 'y') + " insufficient credits";
    // 4000 two-byte characters: 8000 bytes, but still within 4096 characters.
    std::string umlauts;
    // Each step adds one "ä", which is two bytes in UTF-8. A limit counted in bytes would end
    // inside this run and lose the phrase behind it.
    for (int i = 0; i < 4000; ++i) umlauts += "\xC3\xA4";
    // The quota code stands near the start, but the 5000 characters of padding push the closing
    // brackets past the limit. What is left does not parse, the code is not read as a code, and at
    // 429 the status decides: RateLimited, retryable.
    const std::string long_json = R"({"error":{"code":"insufficient_quota","pad":")" + std::string(5000, 'p') + "\"}}";
    // Words still count after a cut, because the remaining text is searched as it is:
    // "Insufficient balance" is found in the broken JSON, whereas a key code at 403 is lost, since
    // key words are not looked for. Bytes that are not valid UTF-8 must not disturb the decision
    // by status.
    expect_cases({
        {"signal beyond the limit", 400, padding + " insufficient credits", C::ProviderFailed, false},
        {"signal within the limit", 400, within, C::QuotaExhausted, false},
        {"limit counted in characters", 400, umlauts + " insufficient credits", C::QuotaExhausted, false},
        // Cut at 4096 characters the JSON no longer parses: the code is only plain text now.
        {"cut JSON loses its codes", 403, R"({"error":{"code":"invalid_api_key","pad":")" + std::string(5000, 'p') +
                                              "\"}}",
         C::ProviderFailed, false},
        {"cut JSON matched as text", 400,
         R"({"error":{"message":"Insufficient balance","pad":")" + std::string(5000, 'p') + "\"}}",
         C::QuotaExhausted, false},
        {"long JSON at 429", 429, long_json, C::RateLimited, true},
        {"invalid UTF-8", 401, "\xFF\xFE garbage", C::KeyInvalid, false},
    });
}

TEST(ProviderFailureSignals, CollectsCodesAndTextInOrder) {
    // Holds one example of each odd value: a code with spaces around it, a blank type, a number as
    // code, and a detail object instead of a string.
    auto body = json::parse(
        R"({"code":"  Top_Code ","type":" ","message":" First ","error":{"code":5,"type":"Nested_Type","message":"Second"},"detail":{"b":1,"a":"Ä"}})");
    ASSERT_TRUE(body);
    ErrorSignals s = collect_failure_signals(&*body, "");
    // Codes are trimmed and put in lower case, the top level before the nested error. The blank
    // type and the number 5 leave no entry, not even an empty one.
    EXPECT_EQ(s.codes, (std::vector<std::string>{"top_code", "nested_type"}));
    // The messages are joined by single spaces in the same order. The detail object is written out
    // as JSON with its keys sorted, a before b, and "Ä" becomes "ä", so lower case is not limited
    // to ASCII.
    EXPECT_EQ(s.text, "first second {\"a\":\"ä\",\"b\":1}");

    // The space after the comma survives, so the text of an array is the body as it was sent and
    // not a rewritten form.
    EXPECT_EQ(read_failure_signals("[1, 2]").text, "[1, 2]");
    EXPECT_TRUE(read_failure_signals("[1, 2]").codes.empty());
    EXPECT_EQ(read_failure_signals("Plain TEXT").text, "plain text");
    EXPECT_EQ(read_failure_signals("").text, "");
}

TEST(ProviderFailureSignals, WordGroupsNeedEveryPartAndAreNeverUsedForTheKeyGroup) {
    FailureSignals groups;
    // One word group with two parts; the parts need not be adjacent, as "model xyz not found"
    // matches it.
    groups.model.messages = {{"model", "not found"}};
    groups.format.messages = {{}};                    // an empty word group never hits
    groups.key.messages = {{"invalid", "key"}};       // never used, even where present
    const ErrorSignals both{{}, "model xyz not found"};
    const ErrorSignals half{{}, "route not found"};
    const ErrorSignals key_words{{}, "invalid key"};
    EXPECT_EQ(classify_provider_failure(404, both, groups).code, C::ModelMissing);
    // "not found" alone is half of the group. The model group does not hit, and 404 falls back to
    // EndpointMissing.
    EXPECT_EQ(classify_provider_failure(404, half, groups).code, C::EndpointMissing);
    // 400 is a status at which format signals count. If the empty word group hit, this would be
    // FormatRejected.
    EXPECT_EQ(classify_provider_failure(400, half, groups).code, C::ProviderFailed);
    EXPECT_EQ(classify_provider_failure(403, key_words, groups).code, C::ProviderFailed);
    EXPECT_FALSE(failure_group_matches(half, groups.format, WordGroups::Use));
    // The same text and group match or not depending on the last argument alone. That argument is
    // how classification can leave out words for the key group while the other groups use them.
    EXPECT_TRUE(failure_group_matches(key_words, groups.key, WordGroups::Use));
    EXPECT_FALSE(failure_group_matches(key_words, groups.key, WordGroups::Ignore));
    // Without codes or text there is nothing to match, even though the model group has words.
    EXPECT_FALSE(failure_group_matches(ErrorSignals{}, groups.model, WordGroups::Use));
}

}  // namespace
}  // namespace orvi::provider_presets
