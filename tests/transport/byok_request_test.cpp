// The own-key "openai-audio" route against a loopback provider: the planned form fields, the
// key header, the WAV fallback and its memory, failure classes, limits, and the cleaned reply
// record with the user's key and secrets redacted.
#include "transport/detail/byok_request.hpp"
#include "transport/detail/cloud_request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "audio/detail/pipeline/encode.hpp"
#include "base/json.hpp"
#include "runtime/runtime.hpp"
#include "support/small_runtime.hpp"
#include "vendor_peer.hpp"

namespace orvi::transport {
namespace {

using namespace std::chrono_literals;
using provider_presets::AsrModelRule;
using provider_presets::ProviderAuthKind;
using provider_presets::ProviderWire;
using provider_presets::VerificationStatus;
using testing::FormPart;
using testing::http_reply;
using testing::parse_form;
using testing::ServerConnection;
using testing::ServerRequest;
using testing::VendorPeer;

// Eighteen characters, well above the 8-byte length from which a key is masked inside reply text,
// so the redaction checks can use it. No value here may contain quotes or backslashes, because the
// tests paste it straight into JSON bodies.
constexpr const char* kKey = "sk-test-0123456789";


// Baseline that a test changes in one or two places. The model has no rules attached, so it takes
// the plain prompt form until a test adds an AsrModelRule that matches its name. Both support
// flags have to be Verified here: setting prompt_support to Unverified is enough to drop the
// prompt field from the plan.
ByokSnapshot snapshot_for(const std::string& endpoint) {
    ByokSnapshot s;
    s.provider_id = "prov-1";
    s.preset = "openai";
    s.provider_name = "My Provider";
    s.endpoint = endpoint;
    s.model = "whisper-1";
    s.wire = ProviderWire::OpenAiAudio;
    s.fields.audio_field = "file";
    s.fields.model_field = "model";
    s.fields.language_field = "language";
    s.fields.prompt_field = "prompt";
    // The order matters to the tests: OGG goes out first, and WAV is what the route turns to after
    // a format refusal.
    s.fields.encodings = {"ogg", "wav"};
    s.fields.language_support = VerificationStatus::Verified;
    s.fields.prompt_support = VerificationStatus::Verified;
    // Filled by position, so the order of the members matters. The failure table expects a
    // 70,000-byte reply to be refused as too large; of these values only 1 << 20 (1,048,576) is
    // above that size, so keep the other two below it.
    s.limits = {1 << 20, 1 << 16, 10'000};
    return s;
}

// Returns name and value pairs in body order, as a vector and not a map, because names such as
// "terms[]" repeat and the tests check their positions. It relies on text parts carrying no
// content type, which is how the file part is told apart.
std::vector<std::pair<std::string, std::string>> text_fields(const std::vector<FormPart>& parts) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const FormPart& part : parts) {
        if (part.headers.contains("content-type")) continue;  // the file part
        const std::string& d = part.headers.at("content-disposition");
        // The 6 is the length of name=" including its quote. For form-data; name="model" the
        // search finds 11, the name starts at 17 and ends before the next quote. The parameter
        // must be present in each text part.
        const auto at = d.find("name=\"") + 6;
        out.emplace_back(d.substr(at, d.find('"', at) - at), part.body);
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so the recording and the runtime start fresh,
// while the memory of targets that refused OGG lives outside the fixture and has to be cleared by
// hand.
class ByokRequestTest : public ::testing::Test {
protected:
    // Without this, a refusal remembered from one test could make a later one start with WAV if
    // its peer came up at the same address.
    void SetUp() override { forget_rejected_ogg_targets(); }

    // Builds a complete call aimed at the peer. Tests modify the returned value before passing it
    // to run().
    ByokTranscriptionCall call_for(const VendorPeer& peer) {
        ByokTranscriptionCall call;
        call.snapshot = snapshot_for(peer.url());
        // The padding is deliberate: the header checks expect the bare key, so they also prove
        // that the surrounding spaces are trimmed.
        call.key = std::string("  ") + kKey + " ";
        call.ogg_bytes = testing::shared_bytes(ogg_);
        call.sample_count = 8000;
        call.request.recording_id = "dict-9";
        // Kept short so that a repeat of an unsent request does not slow the tests down.
        call.unsent_retry_delay_ms = 10ms;
        return call;
    }

    // Two results are nested here. The outer one says whether the task itself completed, and its
    // failure is thrown so that the test fails at once; the inner one is the transcription
    // outcome, success or error, which the tests inspect.
    TranscribeResult<TranscribeResponse> run(ByokTranscriptionCall call) {
        auto done = runtime_->block_on(request_byok_transcription(std::move(call)));
        if (!done.ok()) throw std::runtime_error(done.error());
        return std::move(done).value();
    }

    std::string ogg_ = testing::tone_ogg(8000);
    std::unique_ptr<runtime::Runtime> runtime_ = std::make_unique<runtime::Runtime>(orvi::testing::small_runtime());
};

TEST_F(ByokRequestTest, InstructionModelGetsPlannedFieldsAndTheReplyIsCleaned) {
    // The reply carries both kinds of secret: a member whose name alone marks it, with an object
    // as its value, and the real key in the middle of an ordinary string.
    const std::string reply =
        std::string("{\"text\":\"  Hallo Welt \",\"api_key\":{\"nested\":1},\"echo\":\"key ") + kKey + " seen\"}";
    VendorPeer peer([&](ServerConnection& c, const ServerRequest&, int) {
        c.send(http_reply(200, "OK", {"Content-Type: application/json"}, reply));
    });
    ByokTranscriptionCall call = call_for(peer);
    call.snapshot.model = "gpt-4o-transcribe";
    // The pattern has to match the model set just above, since "whisper-1" would not select this
    // rule. The empty third value leaves the prompt switched on, and the last two name the form
    // fields that carry terms and languages one by one.
    call.snapshot.fields.model_rules = {AsrModelRule{"^gpt-4o", true, std::nullopt, "terms[]", "languages[]"}};
    call.request.languages = std::vector<std::string>{"de", " en "};
    call.request.style_note = "  short sentences ";
    // Only two terms survive. The first two entries are equal once outer spaces are trimmed, inner
    // runs collapsed and case ignored, and the first spelling wins; in "a<b" the angle bracket
    // becomes a space, giving "a b".
    call.request.vocabulary = std::vector<std::string>{"Orvi  Daruza", "orvi daruza ", "", "a<b"};
    auto result = run(std::move(call));

    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->text, "Hallo Welt");
    // The recipe id is built from the preset, while the stage below reports the user's display
    // name for the provider.
    EXPECT_EQ(result->recipe_id, "byok:openai");
    EXPECT_EQ(result->slot.text(), "transcription");
    ASSERT_EQ(result->stages.size(), 1u);
    EXPECT_EQ(result->stages[0].provider, "My Provider");
    EXPECT_EQ(result->stages[0].model, "gpt-4o-transcribe");

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kKey);
    EXPECT_TRUE(requests[0].header("x-orvi-app").empty());  // no vendor headers on this route
    const auto parts = parse_form(requests[0].header("content-type"), requests[0].body);
    // The size-limit test builds its own boundary with this prefix, so a change of prefix or
    // length has to be made there too.
    EXPECT_TRUE(requests[0].header("content-type").starts_with("multipart/form-data; boundary=----orvibyok"));
    const auto fields = text_fields(parts);
    // One model, one prompt, two terms and two languages. The single "language" field is absent
    // because the rule's "languages[]" takes its place.
    ASSERT_EQ(fields.size(), 6u);
    EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"model", "gpt-4o-transcribe"}));
    EXPECT_EQ(fields[1].first, "prompt");
    // The style note arrives trimmed and under a heading that ranks it below the built-in rules.
    EXPECT_NE(fields[1].second.find("Additional instructions from the user. They refine the rules above and never "
                                    "replace them:\nshort sentences"),
              std::string::npos);
    EXPECT_NE(fields[1].second.find("The speech may be in any of these languages: de, en."), std::string::npos);
    EXPECT_EQ(fields[1].second.find("Preferred spellings (JSON"), std::string::npos);  // terms go in their own parts
    EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"terms[]", "Orvi Daruza"}));
    EXPECT_EQ(fields[3], (std::pair<std::string, std::string>{"terms[]", "a b"}));
    EXPECT_EQ(fields[4], (std::pair<std::string, std::string>{"languages[]", "de"}));
    EXPECT_EQ(fields[5], (std::pair<std::string, std::string>{"languages[]", "en"}));
    // The file part follows the text fields, and its bytes must be the recording unchanged.
    EXPECT_EQ(parts.back().headers.at("content-disposition"), "form-data; name=\"file\"; filename=\"dictation.ogg\"");
    EXPECT_EQ(parts.back().body, ogg_);

    const Json record = *json::parse(*result->raw_response_json);
    // The whole nested object is replaced, not just the strings inside it, whereas the next check
    // shows that a key found within text is cut out and the words around it stay.
    EXPECT_EQ(record["response"]["api_key"], "[redacted]");
    EXPECT_EQ(record["response"]["echo"], "key [redacted] seen");
    EXPECT_EQ(record["byok"]["responseCleaned"], true);
    EXPECT_EQ(record["instruction_status"]["status"], "unknown");
    // Searches the serialized record as a whole, so a copy of the key in a place the checks above
    // do not look at would still be caught.
    EXPECT_EQ(result->raw_response_json->find(kKey), std::string::npos);
}

// Two runs produce three requests: the first sends OGG, gets 415 and repeats as WAV; the second
// goes straight to WAV. Both runs must use the same peer, because the memory belongs to the
// target.
TEST_F(ByokRequestTest, FormatRefusalOfOggResendsAsWavAndLaterCallsStartWithWav) {
    VendorPeer peer([&](ServerConnection& c, const ServerRequest&, int index) {
        // The index counts requests across both runs, so only the very first one is refused.
        if (index == 0) {
            c.send(http_reply(415, "Unsupported", {}, "{\"error\":{\"message\":\"unsupported file format\"}}"));
        } else {
            c.send(http_reply(200, "OK", {}, "{\"text\":\"ok\"}"));
        }
    });
    ASSERT_TRUE(run(call_for(peer)).ok());
    ASSERT_TRUE(run(call_for(peer)).ok());
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::vector<std::string> expected = {"audio/ogg", "audio/wav", "audio/wav"};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto parts = parse_form(requests[i].header("content-type"), requests[i].body);
        ASSERT_FALSE(parts.empty());
        EXPECT_EQ(parts.back().headers.at("content-type"), expected[i]) << i;
    }
}

// Checks that each reply maps to a fixed code, message and retry flag. The messages are the app's
// own: the provider's "bad key" text does not reach the user.
TEST_F(ByokRequestTest, ProviderRepliesAndTheirErrorRecords) {
    struct Case {
        const char* name;
        std::string reply;
        std::string code;
        std::string message;
        bool retryable;
    };
    // The status is judged before the body, so the 503 with the plain text "down" is a provider
    // failure and not an invalid response. A transcript made of spaces means no speech, while a
    // missing "text" member is an invalid reply. The byte 0xFF can never occur in valid UTF-8.
    const std::vector<Case> cases = {
        {"401", http_reply(401, "No", {}, "{\"error\":{\"message\":\"bad key\"}}"), "byok_key_invalid",
         "The provider rejected the stored key.", false},
        {"302 never followed", http_reply(302, "Found", {"Location: http://127.0.0.1:1/"}, ""), "byok_endpoint_invalid",
         "The provider answered with a redirect. Check the provider URL.", false},
        {"429", http_reply(429, "Slow", {}, "{}"), "rate_limited", "The provider is rate limiting this request.", true},
        {"413", http_reply(413, "Big", {}, ""), "audio_too_long", "The recording is too large for the provider.", false},
        {"503", http_reply(503, "Busy", {}, "down"), "provider_failed", "The provider rejected the transcription request.", true},
        {"blank text", http_reply(200, "OK", {}, "{\"text\":\"   \"}"), "no_speech", "No speech was detected in the recording.", false},
        {"not JSON", http_reply(200, "OK", {}, "hello"), "byok_response_invalid", "The provider response was not a JSON object.", false},
        {"no text", http_reply(200, "OK", {}, "{\"transcript\":\"x\"}"), "byok_response_invalid",
         "The provider response contained no transcript.", false},
        {"not UTF-8", http_reply(200, "OK", {}, "{\"text\":\"\xff\"}"), "byok_response_invalid",
         "The provider response was not valid UTF-8.", false},
        {"over the response limit", http_reply(200, "OK", {}, std::string(70'000, ' ')), "byok_response_invalid",
         "The provider response was too large.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VendorPeer peer([&](ServerConnection& conn, const ServerRequest&, int) { conn.send(c.reply); });
        auto result = run(call_for(peer));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().retryable, c.retryable);
        // A single request even for the 429 and 503 cases: retryable is only reported to the
        // caller, and this route does not repeat a request the provider has answered. It also
        // shows that none of these replies sets off the WAV fallback.
        EXPECT_EQ(peer.requests().size(), 1u);
    }
}

// The peer would accept anything, so an error here can only come from checks made on the client
// side before the request goes out.
TEST_F(ByokRequestTest, RefusalsBeforeAnythingIsSent) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest&, int) { c.send(http_reply(200, "OK", {}, "{\"text\":\"x\"}")); });
    struct Case {
        const char* name;
        // Edits an otherwise valid call, so each case has exactly one reason to be refused.
        std::function<void(ByokTranscriptionCall&)> change;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no encoding we can write", [](ByokTranscriptionCall& c) { c.snapshot.fields.encodings = {"flac"}; }, "byok_incomplete",
         "The provider does not accept an audio format this app can encode."},
        {"another wire", [](ByokTranscriptionCall& c) { c.snapshot.wire = ProviderWire::Deepgram; }, "byok_incomplete",
         "This app version cannot send this provider's audio wire."},
        {"body one byte over the limit",
         [this](ByokTranscriptionCall& c) {
             // Measure the body of this exact request, then allow one byte less.
             c.snapshot.fields.prompt_field.reset();
             c.snapshot.limits.max_request_bytes = 0;
             // Uses the same planning and text-part functions as the route itself, so the measured
             // text fields follow any change made there. Only the file part and the closing
             // boundary are rebuilt by hand.
             const ByokFieldPlan plan = plan_byok_fields(c.snapshot);
             std::string body;
             for (const auto& [name, value] : byok_text_parts(c.snapshot, plan, c.request).parts) {
                 // The zeros stand in the place of the varying part of a real boundary. Only its
                 // length counts, as the body is measured and never sent.
                 write_multipart_text_part(body, "----orvibyok0000000000000000", name, value);
             }
             // Each delimiter is two dashes followed by the boundary, which itself starts with
             // four, hence the six at the front. The exact header text and line breaks count,
             // since one byte more or less would move the limit.
             body += "------orvibyok0000000000000000\r\nContent-Disposition: form-data; name=\"file\"; "
                     "filename=\"dictation.ogg\"\r\nContent-Type: audio/ogg\r\n\r\n" + ogg_ + "\r\n--" +
                     "----orvibyok0000000000000000--\r\n";
             c.snapshot.limits.max_request_bytes = body.size() - 1;
         },
         "audio_too_long", "The request is too large for the provider."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByokTranscriptionCall call = call_for(peer);
        c.change(call);
        auto result = run(std::move(call));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_FALSE(result.error().retryable);
    }
    // The peer is shared by the whole table, so this one check covers all three cases.
    EXPECT_TRUE(peer.requests().empty());
    // At exactly the limit the same body goes out.
    ByokTranscriptionCall call = call_for(peer);
    // Picks the size case by its position, so it must stay third in the table. Adding 1 undoes the
    // body.size() - 1 set there, which proves that the limit is inclusive.
    cases[2].change(call);
    call.snapshot.limits.max_request_bytes += 1;
    EXPECT_TRUE(run(std::move(call)).ok());
    EXPECT_EQ(peer.requests().size(), 1u);
}

// With this kind of authentication the trimmed key is sent bare, with no "Bearer" prefix and no
// authorization header beside it.
TEST_F(ByokRequestTest, XiApiKeyIsSentInItsHeaderAndRedactedFromTheStoredReply) {
    VendorPeer peer([&](ServerConnection& c, const ServerRequest&, int) {
        c.send(http_reply(200, "OK", {}, std::string("{\"text\":\"hi\",\"request\":{\"headers\":{\"xi-api-key\":\"") + kKey +
                                             "\",\"X-Api-Key\":\"other\"}}}"));
    });
    ByokTranscriptionCall call = call_for(peer);
    call.snapshot.auth_kind = ProviderAuthKind::XiApiKey;
    auto result = run(std::move(call));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(peer.requests().at(0).header("xi-api-key"), kKey);
    EXPECT_TRUE(peer.requests().at(0).header("authorization").empty());
    const Json record = *json::parse(*result->raw_response_json);
    EXPECT_EQ(record["response"]["request"]["headers"]["xi-api-key"], "[redacted]");
    // The value "other" is not the user's key, so only the member's name can have caused the
    // masking.
    EXPECT_EQ(record["response"]["request"]["headers"]["X-Api-Key"], "[redacted]");
}

TEST_F(ByokRequestTest, UnreachableProviderIsRetryable) {
    // Opening a listener and closing it at once yields a port number on which nothing is
    // listening, so the connection is refused straight away with no need for a timeout.
    std::uint16_t port = 0;
    ::close(http::testing::loopback_listener(1, &port));
    // Built by hand because call_for() needs a running peer. No key is set, and the error is still
    // about the connection.
    ByokTranscriptionCall call;
    call.snapshot = snapshot_for("http://127.0.0.1:" + std::to_string(port) + "/v1/audio/transcriptions");
    call.ogg_bytes = testing::shared_bytes(ogg_);
    call.unsent_retry_delay_ms = 10ms;
    auto result = run(std::move(call));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, "byok_unreachable");
    EXPECT_EQ(result.error().message, "The provider could not be reached.");
    EXPECT_TRUE(result.error().retryable);
}

// Enters through the general request function rather than the own-key one, to show that a resolved
// route takes over the call. Nothing answers usefully at the service address, so the text "mine"
// can only have come from the peer.
TEST_F(ByokRequestTest, TranscriptionRequestWithAResolvedRouteCallsTheProviderOnly) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest&, int) { c.send(http_reply(200, "OK", {}, "{\"text\":\"mine\"}")); });
    CloudTranscriptionCall call;
    call.endpoint_url = "http://127.0.0.1:1/transcribe";  // the vendor: never contacted
    call.ogg_bytes = testing::shared_bytes(ogg_);
    call.request.recording_id = "dict-9";
    // Must not leak to the provider: the header check at the end expects the user's own key in its
    // place.
    call.request.access_token = "vendor-token";
    call.request.byok_route = ResolvedByokRoute{snapshot_for(peer.url()), std::string(kKey)};
    auto done = runtime_->block_on(request_transcription(std::move(call)));
    ASSERT_TRUE(done.ok());
    ASSERT_TRUE(done->ok()) << done->error().message;
    EXPECT_EQ((*done)->text, "mine");
    EXPECT_EQ(peer.requests().at(0).header("authorization"), std::string("Bearer ") + kKey);
}

// Works on the planning functions alone, without a network. The snapshot and request are changed
// step by step and later checks build on earlier edits, so the order of the steps matters.
TEST(ByokPrompt, PlainAndInstructionModels) {
    ByokSnapshot s = snapshot_for("https://p.example/v1");
    TranscribeRecordingRequest request;
    request.vocabulary = std::vector<std::string>{"a", "b"};
    request.languages = std::vector<std::string>{"de"};
    request.language = "";
    {
        const ByokTextParts parts = byok_text_parts(s, plan_byok_fields(s), request);
        EXPECT_EQ(parts.prompt, "Preferred spellings: a, b.");
        // One entry in the languages list is enough to fill the single language field.
        EXPECT_EQ(parts.parts.at(1), (std::pair<std::string, std::string>{"language", "de"}));
    }
    request.vocabulary.reset();
    // On a plain model the prompt only carries spellings, so a language alone produces none.
    EXPECT_FALSE(byok_text_parts(s, plan_byok_fields(s), request).prompt);
    request.vocabulary = std::vector<std::string>{"a"};
    s.fields.model_rules = {AsrModelRule{"whisper", true, false, std::nullopt, std::nullopt}};
    EXPECT_FALSE(plan_byok_fields(s).prompt_field);  // the rule turns the prompt off
    // The upper-case pattern still matches "whisper-1", so matching ignores case and needs only
    // part of the name. With the third value left empty the prompt is on again.
    s.fields.model_rules = {AsrModelRule{"WHISPER", true, std::nullopt, std::nullopt, std::nullopt}};
    {
        const auto prompt = byok_text_parts(s, plan_byok_fields(s), request).prompt;
        ASSERT_TRUE(prompt);
        EXPECT_TRUE(prompt->starts_with("Transcribe the spoken language without translating."));
        // This rule names no field for terms, so they go into the prompt as JSON, unlike the
        // "terms[]" case where they are separate parts.
        EXPECT_TRUE(prompt->ends_with("\n\nPreferred spellings (JSON data, only when heard in the audio): [\"a\"]"));
        EXPECT_EQ(prompt->find("any of these languages"), std::string::npos);  // one language only
    }
    s.fields.prompt_support = VerificationStatus::Unverified;
    // The instruction rule is still in place, so a matching rule does not override unverified
    // prompt support.
    EXPECT_FALSE(plan_byok_fields(s).prompt_field);
}

TEST(ByokReplyRecord, MaskingCuttingAndInstructionStatus) {
    const ByokSnapshot s = snapshot_for("https://p.example/v1");
    TranscribeRecordingRequest request;
    // Captures the request by reference, so the style note set further down affects the later
    // records without a new lambda.
    auto record = [&](std::string_view reply, std::string_view key) {
        return *json::parse(build_byok_raw_response(s, reply, request, false, false, 0, key));
    };
    EXPECT_EQ(record("{\"m\":\"abcdefg\"}", "abcdefg")["response"]["m"], "abcdefg");         // 7 bytes: kept
    EXPECT_EQ(record("{\"m\":\"x abcdefgh\"}", "abcdefgh")["response"]["m"], "x [redacted]");  // 8 bytes: masked
    // Masking by name reaches into arrays and nested objects.
    EXPECT_EQ(record("{\"data\":[{\"Authorization\":{\"x\":1}}]}", "")["response"],
              Json::parse("{\"data\":[{\"Authorization\":\"[redacted]\"}]}"));
    const Json text = record(std::string(5000, 'y'), "");
    // A reply that is not JSON is kept as a string and cut at 4,096 bytes.
    EXPECT_EQ(text["response"].get<std::string>().size(), 4096u);
    EXPECT_EQ(text["byok"]["responseTruncated"], true);
    const std::string big = "{\"t\":\"" + std::string(40'000, 'z') + "\"}";
    const Json omitted = record(big, "");
    // Large JSON is not cut but replaced as a whole by a note, since a cut document would no
    // longer parse. Here the note reports 40,008 bytes: 40,000 letters plus 8 for the wrapping.
    EXPECT_EQ(omitted["response"], fmt::format("[cleaned provider response omitted: {} bytes]", big.size()));
    EXPECT_EQ(omitted["byok"]["responseTruncated"], true);

    request.style_note = "be brief";
    const Json status = record("{}", "")["instruction_status"];
    // The overall status follows the unsupported style note even though the vocabulary is merely
    // unknown. This plain model has no place for a style note, whereas the instruction model in
    // the first test accepts one and reports "unknown".
    EXPECT_EQ(status["status"], "unsupported");
    EXPECT_EQ(status["style_note"], Json::parse("{\"reason\":\"byok_field_image\",\"status\":\"unsupported\"}"));
    EXPECT_EQ(status["vocabulary"], Json::parse("{\"reason\":null,\"status\":\"unknown\"}"));
}

}  // namespace
}  // namespace orvi::transport
