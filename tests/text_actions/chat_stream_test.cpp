// The route of a text action, its request, the stream reader and the failure codes.
#include <gtest/gtest.h>

#include "http/detail/http_client.hpp"
#include "text_action_transport/detail/chat_transport.hpp"
#include "text_actions/detail/failure_kinds.hpp"

namespace orvi::text_action_transport {
namespace {

// Exercises the parts of a chat-completions call that need no network: settings are resolved to a
// route, the route becomes a request body and headers, reply bytes go through the stream reader,
// and statuses and codes are mapped to failure codes and then to kinds. The small Json and event
// builders make the inputs, so that a case spells out little more than what it varies. The tests
// share no state. This base ends with a slash, and the vendor URL expected below still has a
// single one before chat/completions.
constexpr const char* kBase = "https://api.example.test/v1/";

// Own-key settings with exactly one provider and one "text" slot. The default slot names "p1", the
// id that provider() gives, and pads the model with blanks, so that an expected "m1" also shows
// the trimming.
Json own_key_settings(Json provider, Json slot = Json{{"provider", "p1"}, {"model", " m1 "}}) {
    return Json{{"modelSource", "byok"}, {"providers", Json::array({std::move(provider)})}, {"byokSlots", {{"text", std::move(slot)}}}};
}
// The resolver learns of a key only through the keyPresent flag; the key itself is handed to
// build_chat_request later.
Json provider(const char* preset, const char* url, bool key = true) {
    return Json{{"id", "p1"}, {"preset", preset}, {"baseUrl", url}, {"keyPresent", key}};
}

TEST(TextActionRoute, VendorUnlessByok) {
    // A missing source, another name and a value that is not even a string all lead to the vendor;
    // the number 3 must neither throw nor make the route fail.
    for (const Json& settings : {Json::object(), Json{{"modelSource", "orviki"}}, Json{{"modelSource", 3}}}) {
        auto route = resolve_text_action_route(settings, kBase);
        ASSERT_TRUE(route.ok());
        EXPECT_TRUE(route->vendor);
        EXPECT_EQ(route->url, "https://api.example.test/v1/chat/completions");
        EXPECT_EQ(route->model, "typing-text");
        // The base body holds the fields that chat_request_body puts in front of the model and the
        // messages.
        EXPECT_EQ(json::compact(route->base_body), R"({"app_id":"orvi-typing"})");
    }
}

TEST(TextActionRoute, OwnKeyChecks) {
    struct Case {
        const char* name;
        Json settings;
        bool usable;
    };
    // The two copies differ only in the "enabled" field: false refuses the provider, while a
    // missing field counts as enabled.
    Json disabled = provider("openai", "https://x.test/v1");
    disabled["enabled"] = false;
    Json enabled_missing = provider("openai", "https://x.test/v1");
    const Case cases[] = {
        {"no provider", own_key_settings(provider("openai", "https://x.test/v1"), Json{{"model", "m"}}), false},
        {"blank provider", own_key_settings(provider("openai", "https://x.test/v1"), Json{{"provider", " "}, {"model", "m"}}), false},
        {"unknown provider", own_key_settings(provider("openai", "https://x.test/v1"), Json{{"provider", "p2"}, {"model", "m"}}), false},
        {"disabled", own_key_settings(disabled), false},
        {"enabled missing", own_key_settings(enabled_missing), true},
        {"no model", own_key_settings(provider("openai", "https://x.test/v1"), Json{{"provider", "p1"}, {"model", " "}}), false},
        {"http remote", own_key_settings(provider("openai", "http://x.test/v1")), false},
        {"query", own_key_settings(provider("openai", "https://x.test/v1?a=1")), false},
        {"key required", own_key_settings(provider("openai", "https://x.test/v1", false)), false},
        {"loopback optional", own_key_settings(provider("custom", "http://127.0.0.1:9/v1", false)), true},
        {"loopback optional remote", own_key_settings(provider("custom", "https://x.test/v1", false)), false},
        {"unknown preset is custom", own_key_settings(provider("nope", "http://localhost:9/v1", false)), true},
        {"no chat", own_key_settings(provider("deepgram", "https://x.test/v1")), false},
    };
    for (const auto& c : cases) {
        auto route = resolve_text_action_route(c.settings, kBase);
        EXPECT_EQ(route.ok(), c.usable) << c.name;
        // The refusals share one error code, so only the case name in the message tells which
        // check went wrong.
        if (!route.ok()) {
            EXPECT_EQ(route.error(), kNotConfigured) << c.name;
        }
    }
    // Both trailing slashes go before the path is appended, the unknown preset "nope" is reported
    // as "custom", and the model " m1 " of the default slot arrives trimmed.
    auto custom = resolve_text_action_route(own_key_settings(provider("nope", "http://localhost:9/v1//", false)), kBase);
    EXPECT_EQ(custom->url, "http://localhost:9/v1/chat/completions");
    EXPECT_EQ(custom->preset_id, "custom");
    EXPECT_EQ(custom->model, "m1");
}

TEST(TextActionRoute, ReasoningParametersOfListedLevelsOnly) {
    // Gives the base body for a preset and a level. The address is loopback so that plain http is
    // accepted for each preset.
    auto level = [](const char* preset, const char* reasoning) {
        auto route = resolve_text_action_route(
            own_key_settings(provider(preset, "http://127.0.0.1:1/v1"), Json{{"provider", "p1"}, {"model", "m"}, {"reasoning", reasoning}}),
            kBase);
        return json::compact(route->base_body);
    };
    // A level that the preset does not list is left out without an error: ollama sends "medium"
    // but drops "low", and custom drops "high".
    EXPECT_EQ(level("ollama", "medium"), R"({"reasoning_effort":"medium"})");
    EXPECT_EQ(level("ollama", "low"), "{}");
    EXPECT_EQ(level("custom", "high"), "{}");
}

TEST(ChatRequest, BodiesAndHeadersOfBothRoutes) {
    auto vendor = resolve_text_action_route(Json::object(), kBase).value();
    // The dictation id "d-1" becomes the group id "dictation.d-1" and the action "improve" becomes
    // the task "chip:improve". The text is compared as a whole, so the order of the fields is
    // checked too.
    EXPECT_EQ(json::compact(chat_request_body(vendor, "SYS", "src", "d-1", "improve")),
              R"({"app_id":"orvi-typing","model":"typing-text","stream":true,"messages":[{"role":"system","content":"SYS"},)"
              R"({"role":"user","content":"src"}],"request_group_id":"dictation.d-1","typing_task":"chip:improve"})");
    // An id of 81 characters costs only the group id; the body is still built.
    EXPECT_EQ(chat_request_body(vendor, "S", "u", std::string(81, 'a'), "x").count("request_group_id"), 0u);

    auto ollama = resolve_text_action_route(
        own_key_settings(provider("ollama", "http://127.0.0.1:1/v1"), Json{{"provider", "p1"}, {"model", "llama"}, {"reasoning", "high"}}),
        kBase).value();
    // An own-key provider gets neither the app id nor the group id nor the task, though the same
    // dictation id and action are passed in.
    EXPECT_EQ(json::compact(chat_request_body(ollama, "S", "u", "d-1", "improve")),
              R"({"reasoning_effort":"high","model":"llama","stream":true,"messages":[{"role":"system","content":"S"},)"
              R"({"role":"user","content":"u"}]})");

    const auto vendor_request = build_chat_request(vendor, "{}", std::string("tok-123"));
    // The description keeps the names and plain values of headers but must not show the token,
    // since it is text meant for reading.
    const std::string described = http::describe_request(vendor_request);
    EXPECT_NE(described.find("X-Orvi-App: typing"), std::string::npos);
    EXPECT_EQ(described.find("tok-123"), std::string::npos);
}

TEST(ChatRequest, EveryKeyHeaderIsSensitive) {
    // Filled in by hand, without the resolver, so that the loop can set each kind of
    // authentication directly.
    TextActionRoute route;
    route.vendor = false;
    route.url = "https://x.test/v1/chat/completions";
    const std::pair<provider_presets::ProviderAuthKind, const char*> kinds[] = {
        {provider_presets::ProviderAuthKind::Bearer, "authorization"},
        {provider_presets::ProviderAuthKind::Token, "authorization"},
        {provider_presets::ProviderAuthKind::XiApiKey, "xi-api-key"}};
    for (const auto& [kind, name] : kinds) {
        route.auth_kind = kind;
        const auto request = build_chat_request(route, "{}", std::string("sk-secret"));
        bool found = false;
        // Looks for the header by its exact lower-case name. The found flag is needed because a
        // missing header would otherwise pass without a single check.
        for (const auto& header : request.headers) {
            if (header.name != name) continue;
            found = true;
            EXPECT_EQ(header.privacy, http::HeaderPrivacy::Sensitive) << name;
        }
        EXPECT_TRUE(found) << name;
        EXPECT_EQ(http::describe_request(request).find("sk-secret"), std::string::npos) << name;
    }
    // The route still has the XiApiKey kind from the last round of the loop, so this shows that a
    // kind without a key adds no header.
    EXPECT_EQ(build_chat_request(route, "{}", std::nullopt).headers.size(), 1u);  // Content-Type only
}

// --- the reader ------------------------------------------------------------------------------

std::string sse_line(const std::string& json) { return "data: " + json + "\n\n"; }
std::string content_line(const std::string& text) { return sse_line(R"({"choices":[{"delta":{"content":")" + text + R"("}}]})"); }
std::string finish_line(const std::string& reason) { return sse_line(R"({"choices":[{"delta":{},"finish_reason":")" + reason + R"("}]})"); }

// Feeds the body to a new reader, whole when piece is 0 and otherwise in pieces of that many
// bytes. A failing push ends the reading at once; if none fails, finish() decides whether the
// answer is complete. Callers therefore see one result, whichever step refused the body.
Result<std::string> read_whole(const std::string& body, bool own_key, std::size_t piece = 0) {
    ChatStreamReader reader(own_key);
    if (piece == 0) {
        if (Status s = reader.push(body); !s) return fail(s.error());
    } else {
        // The last piece may be shorter, as substr clips it: ten bytes with a piece of 7 are
        // pushed as 7 and 3.
        for (std::size_t at = 0; at < body.size(); at += piece) {
            if (Status s = reader.push(body.substr(at, piece)); !s) return fail(s.error());
            if (reader.done()) break;
        }
    }
    return reader.finish();
}

TEST(ChatStream, AnyByteSplitGivesTheSameAnswer) {
    // The comment and the event field must be skipped, and the content after [DONE] must not
    // count. With piece 0 all of it arrives in one push, so there the reader itself has to drop
    // "ignored".
    const std::string body = ": comment\nevent: x\n" + content_line("Hal") + content_line("lo \\u00fcber") + finish_line("stop") + "data: [DONE]\n" + content_line("ignored");
    // Size 1 cuts through every field name, escape and pair of line breaks.
    for (std::size_t piece : {0, 1, 2, 3, 7}) {
        auto answer = read_whole(body, false, piece);
        ASSERT_TRUE(answer.ok()) << piece << " " << answer.error();
        EXPECT_EQ(*answer, "Hallo über");
    }
    // Split inside a multi-byte character at every position.
    const std::string utf8 = content_line("\xC3\xBC\xE2\x82\xAC") + "data: [DONE]\n";
    // The content is a character of two bytes and one of three. Starting at 1 and stopping before
    // the full size keeps both halves non-empty.
    for (std::size_t cut = 1; cut < utf8.size(); ++cut) {
        ChatStreamReader reader(false);
        ASSERT_TRUE(reader.push(utf8.substr(0, cut)).ok());
        ASSERT_TRUE(reader.push(utf8.substr(cut)).ok());
        EXPECT_EQ(reader.finish().value(), "\xC3\xBC\xE2\x82\xAC");
    }
}

TEST(ChatStream, EndingsAndFailures) {
    struct Case {
        const char* name;
        std::string body;
        bool own_key;
        const char* error;  // nullptr: accepted
    };
    // Either [DONE] or the finish reason "stop" completes an answer; with neither it is
    // incomplete, and "length" or "tool_calls" makes it incomplete even when [DONE] follows. A
    // last data line without a newline is still read. An error object gives the vendor route one
    // general code, while with an own key its code or message is classified: 429 becomes
    // "rate_limited" and an unknown code "provider_failed".
    const Case cases[] = {
        {"done without finish reason", content_line("a") + "data: [DONE]\n", false, nullptr},
        {"stop without done", content_line("a") + finish_line("stop"), false, nullptr},
        {"stop without done, no final newline", content_line("a") + "data: {\"choices\":[{\"finish_reason\":\"stop\"}]}", false, nullptr},
        {"cut stream", content_line("a"), false, kIncomplete},
        {"length", content_line("a") + finish_line("length") + "data: [DONE]\n", false, kIncomplete},
        {"tool calls", content_line("a") + finish_line("tool_calls") + "data: [DONE]\n", false, kIncomplete},
        {"blank", content_line("  ") + "data: [DONE]\n", false, kEmptyResponse},
        {"not json", "data: {nope\n", false, kInvalidResponse},
        {"not utf-8", "data: \xFF\n", false, kInvalidResponse},
        {"vendor error after content", content_line("a") + sse_line(R"({"error":{"message":"boom"}})"), false, kStreamFailed},
        {"own-key error 429", sse_line(R"({"error":{"code":429,"message":"slow down"}})"), true, "rate_limited"},
        {"own-key error text code", sse_line(R"({"error":{"code":"weird","message":"x"}})"), true, "provider_failed"},
        {"own-key quota message", sse_line(R"({"error":{"message":"insufficient credits left"}})"), true, "byok_quota_exhausted"},
        {"null deltas and no choices", sse_line(R"({"choices":[{"delta":{"content":null}}]})") + sse_line("{}") + content_line("x") + "data: [DONE]\n", false, nullptr},
    };
    for (const auto& c : cases) {
        auto answer = read_whole(c.body, c.own_key);
        if (c.error == nullptr) {
            EXPECT_TRUE(answer.ok()) << c.name << ": " << (answer.ok() ? "" : answer.error());
        } else {
            ASSERT_FALSE(answer.ok()) << c.name;
            EXPECT_EQ(answer.error(), c.error) << c.name;
        }
    }
}

TEST(ChatStream, LengthAndConfigurationLimits) {
    ChatStreamReader reader(false);
    ASSERT_TRUE(reader.push(sse_line(R"({"type":"orvi.action","configurationId":"cfg-1"})")).ok());
    EXPECT_EQ(reader.configuration(), "cfg-1");
    // A malformed id is no error for the stream, but it clears the earlier "cfg-1" instead of
    // leaving it in force.
    ASSERT_TRUE(reader.push(sse_line(R"({"type":"orvi.action","configurationId":"bad id"})")).ok());
    EXPECT_FALSE(reader.configuration());
    // Exactly 200,000 characters of text are accepted; the next single one is refused by push,
    // before finish() is called.
    ASSERT_TRUE(reader.push(content_line(std::string(200'000, 'a'))).ok());
    EXPECT_EQ(reader.push(content_line("b")).error(), kTooLarge);

    ChatStreamReader bytes(false);
    // Newlines carry no text, so here only the count of raw bytes can trip the limit. A new reader
    // is used because the first one has already failed.
    EXPECT_EQ(bytes.push(std::string(kMaxBodyBytes + 1, '\n')).error(), kTooLarge);
}

TEST(FailureCodes, StatusClassification) {
    struct Case {
        std::uint16_t status;
        const char* body;
        const char* code;
    };
    // The body can outweigh the status: 401 alone means a bad key, but with "insufficient_quota"
    // it means used-up quota. A 404 is split by whether the message speaks of a missing model. The
    // error code is matched without regard to case, and under 403 the same words in the message do
    // not count as that code.
    const Case cases[] = {
        {401, R"({"error":{"code":"insufficient_quota"}})", "byok_quota_exhausted"},
        {401, "", "byok_key_invalid"},
        {404, R"({"error":{"message":"The model gpt-x does not exist"}})", "byok_model_missing"},
        {404, "<html>not here</html>", "byok_endpoint_not_found"},
        {403, R"({"error":{"code":"INVALID_API_KEY"}})", "byok_key_invalid"},
        {403, R"({"error":{"message":"invalid api key"}})", "provider_failed"},
        {400, R"({"error":{"message":"unsupported audio format"}})", "byok_format_rejected"},
        {415, "", "byok_format_rejected"},
        {302, "", "byok_endpoint_invalid"},
        {413, "", "audio_too_long"},
        {429, "", "rate_limited"},
        {500, "", "provider_failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(own_key_failure_code(c.status, c.body), c.code) << c.status << " " << c.body;
    EXPECT_EQ(vendor_status_code(401), "unauthorized");
    EXPECT_EQ(vendor_status_code(402), "no_credits");
    EXPECT_EQ(vendor_status_code(429), "rate_limited");
    // A vendor status without a code of its own keeps its number: 503 gives "http_503".
    EXPECT_EQ(vendor_status_code(503), "http_503");
}

TEST(FailureKinds, KindsAndLoggedCodes) {
    using text_actions::logged_failure_code;
    using text_actions::text_action_failure_kind;
    // Codes are matched with their case, so "Rate_limited" falls to the general "action_failed",
    // as do unknown codes and free text. Codes that are already kinds, such as "insert_failed" and
    // "action_stalled", come back unchanged.
    const std::pair<const char*, const char*> kinds[] = {
        {"no_credits", "action_no_credits"},
        {"rate_limited", "action_rate_limited"},
        {"Rate_limited", "action_failed"},
        {"unauthorized", "action_signed_out"},
        {"byok_quota_exhausted", "action_provider_no_credits"},
        {"byok_endpoint_not_found", "action_provider_address"},
        {"byok_unreachable", "action_failed"},
        {"http_503", "action_failed"},
        {"Dictation run unavailable", "action_failed"},
        {"insert_failed", "insert_failed"},
        {"action_offline", "action_offline"},
        {"action_stalled", "action_stalled"},
    };
    for (const auto& [code, kind] : kinds) EXPECT_EQ(text_action_failure_kind(code), kind) << code;
    EXPECT_EQ(logged_failure_code("action_stalled"), "action_stalled");
    EXPECT_EQ(logged_failure_code("http_503"), "http_503");
    // Three digits after "http_" pass and four do not. The prefix "byok_" is enough by itself,
    // while free text is replaced and so stays out of the logged code.
    EXPECT_EQ(logged_failure_code("http_5030"), "action_failed");
    EXPECT_EQ(logged_failure_code("byok_unreachable"), "byok_unreachable");
    EXPECT_EQ(logged_failure_code("byok_"), "byok_");
    EXPECT_EQ(logged_failure_code("Dictation unavailable"), "action_failed");
    EXPECT_EQ(logged_failure_code("rate_limited"), "rate_limited");
}

}  // namespace
}  // namespace orvi::text_action_transport
