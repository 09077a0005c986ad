// Transcription records and the small checks around them: reply readers, the event-stream line
// reader, error replies, request records and their frozen form, term and language cleaning,
// origins.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "transport/detail/cloud_request.hpp"
#include "transport/detail/event_stream.hpp"
#include "transport/detail/transcribe_records.hpp"
#include "transport/detail/transcribe_request.hpp"

namespace orvi::transport {
namespace {

TEST(TranscribeRecords, ResponseReading) {
    struct Case {
        const char* name;
        std::string data;
        std::string error;  // empty: reads
    };
    const std::string stage = R"({"name":"n","kind":"asr","model":"m","provider":"p","ms":3})";
    const std::vector<Case> cases = {
        {"object without raw reply", R"({"text":"t","recipe_id":"r","slot":"s","credits_used":0.5,"total_ms":9,"stages":[)" + stage + "]}", ""},
        {"array form", R"(["t","r","s",1,9,[]])", ""},
        {"missing stages", R"({"text":"t","recipe_id":"r","slot":"s","credits_used":1,"total_ms":9})", "missing field `stages`"},
        {"duplicate member", R"({"text":"t","text":"u","recipe_id":"r","slot":"s","credits_used":1,"total_ms":9,"stages":[]})",
         "duplicate field `text`"},
        {"negative total", R"({"text":"t","recipe_id":"r","slot":"s","credits_used":1,"total_ms":-1,"stages":[]})", "u64"},
        {"trailing characters", R"(["t","r","s",1,9,[]] x)", "parse error"},
        {"short array", R"(["t","r"])", "invalid length"},
    };
    // The array form gives members by position, so ["t","r"] fails on its length, while the object
    // form is checked by field name: a missing stages and a repeated text are both refused. A
    // total of -1 fails because the number must fit an unsigned 64-bit integer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse_transcribe_response(c.data);
        if (c.error.empty()) {
            ASSERT_TRUE(read.ok()) << read.error().message;
            EXPECT_FALSE(read->raw_response_json.has_value());
            continue;
        }
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().code, "internal");
        EXPECT_TRUE(read.error().message.starts_with("The transcription response was invalid: ")) << read.error().message;
        EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    }
    // The written form is compared as exact text, so member order counts. Values the reply did not
    // carry are written as null, not left out: error and text in the stage, raw_response_json at
    // the end.
    auto read = parse_transcribe_response(R"({"text":"t","recipe_id":"r","slot":"s","credits_used":0.5,"total_ms":9,"stages":[)" +
                                          stage + "]}");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(json::compact(to_json(*read)),
              R"({"text":"t","recipe_id":"r","slot":"s","credits_used":0.5,"total_ms":9,"stages":[{"name":"n","kind":"asr","model":"m","provider":"p","ms":3,"error":null,"text":null}],"raw_response_json":null})");
    EXPECT_EQ(json::compact(to_json(TranscribeError::of("c", "m", true))), R"({"code":"c","message":"m","retryable":true})");
}

TEST(TranscribeRecords, StageReportsAndIdentityCheck) {
    struct Case {
        std::string data;
        std::string label;
        std::int64_t ms;
    };
    // Unusable event data gives no error but an empty label or 0. Kind asr becomes Transcribing,
    // polish stays as it is, and the number 7 is no kind. The time must be a whole number within a
    // signed 64-bit integer: -2 passes, while 1.5 and 18446744073709551615 (the limit is
    // 9223372036854775807) give 0.
    for (const Case& c : std::vector<Case>{{R"({"kind":"asr","ms":5})", "Transcribing", 5},
                                           {R"({"kind":"polish","ms":-2})", "polish", -2},
                                           {R"({"kind":7,"ms":1.5})", "", 0},
                                           {R"({"ms":18446744073709551615})", "", 0},
                                           {"not json", "", 0}}) {
        SCOPED_TRACE(c.data);
        const StageReport report = stage_report_from_event("rec", c.data);
        EXPECT_EQ(report.label, c.label);
        EXPECT_EQ(report.ms, c.ms);
        EXPECT_EQ(report.model, "server");
    }
    // With no expected id, even text that is not JSON passes. With one, a different id and an id
    // that is not a string both give result_uncertain, and a body that does not parse fails with
    // its own message.
    EXPECT_TRUE(check_operation_identity("not json", std::nullopt).ok());
    EXPECT_TRUE(check_operation_identity(R"({"request_id":"a.b"})", std::string("a.b")).ok());
    EXPECT_EQ(check_operation_identity(R"({"request_id":"a.c"})", std::string("a.b")).error().code, "result_uncertain");
    EXPECT_EQ(check_operation_identity(R"({"request_id":5})", std::string("a.b")).error().code, "result_uncertain");
    EXPECT_EQ(check_operation_identity("{", std::string("a.b")).error().message, "Invalid transcription response.");
}

TEST(EventStream, LinesBecomeEvents) {
    EventStreamReader reader;
    // One push mixes LF and CRLF line ends and stops in the middle of a line. The blank line after
    // the second data line is what completes the stage event.
    reader.push("event: stage\ndata:one\ndata:  two\r\n\r\nevent: result\n\n\ndata: x");
    auto first = reader.next();
    ASSERT_TRUE(first.ok() && *first);
    EXPECT_EQ((*first)->name, "stage");
    EXPECT_EQ((*first)->data, "one\n two");  // one space removed, a second kept; lines joined
    // An ok result that holds no event means more input is needed; a caller must tell it apart
    // from an error.
    auto none = reader.next();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);  // "data: x" has no line end yet
    reader.push("\n\n");
    auto second = reader.next();
    ASSERT_TRUE(second.ok() && *second);
    EXPECT_EQ((*second)->name, "result");  // kept across blank lines without data
    EXPECT_EQ((*second)->data, "x");
    EXPECT_EQ(reader.buffered_bytes(), 0u);
}

TEST(CloudErrorReplies, StatusAndBodyGiveTheCode) {
    struct Case {
        long status;
        std::string body;
        std::string code;
        bool retryable;
    };
    // Without a usable code in the body the status decides: 401, 429 and 413 have codes of their
    // own, 408 is internal but retryable. A code in the body, at the top level or inside error,
    // can take over: 502 with no_credits reports that code and is still retryable. Not every body
    // code is taken over, as unsupported_format with a 400 gives internal.
    for (const Case& c : std::vector<Case>{{401, "", "unauthorized", false},
                                           {429, "[]", "rate_limited", true},
                                           {413, "{}", "audio_too_long", false},
                                           {408, "", "internal", true},
                                           {502, R"({"error":{"code":"no_credits"}})", "no_credits", true},
                                           {409, R"({"code":"request_conflict","retryable":false})", "request_conflict", false},
                                           {400, R"({"code":"unsupported_format"})", "internal", false}}) {
        SCOPED_TRACE(c.status);
        const TranscribeError error = classify_error_reply(c.status, c.body);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.retryable, c.retryable);
    }
}

TEST(CloudUpload, MetadataWithoutOptionalMembers) {
    TranscribeRecordingRequest request;
    request.recording_id = "id with spaces";  // no group id for it
    request.recipe_id = "offline-x";
    // 8000 samples at 16 kHz give 0.5 seconds. NaN has no JSON form, so the raw length is written
    // as null, whereas the offline-x recipe does not appear in the metadata at all.
    const Json metadata = transcription_metadata(request, 8000, std::nan(""), std::nullopt);
    EXPECT_EQ(json::compact(metadata),
              R"({"app_id":"orvi-typing","audio_seconds":0.5,"audio_seconds_raw":null,"progress":true,"return_stages":true,"slot":"transcription"})");
}

TEST(TranscriptionRequestRecords, FrozenFormRoundTrip) {
    const std::string stored =
        R"({"recordingId":"d1","runId":"run-1","resume":true,"accessToken":"tok","slot":"transcription","recipeId":null,)"
        R"("language":"de","languages":["de","en"],"vocabulary":["Orvi"],"styleNote":"kurz","mockTranscription":false,)"
        R"("mockDelayMs":1200,"byokSnapshot":{"version":1,"providerId":"p","preset":"openai","providerName":"P",)"
        R"("endpoint":"https://x.example/v1/audio/transcriptions","model":"m","wire":"none","authKind":"xi-api-key",)"
        R"("keyPolicy":"optional","fields":{"modelField":"model","encodings":["ogg"],"languageSupport":"verified","promptSupport":"unverified","modelRules":[]},)"
        R"("limits":{"maxRequestBytes":10,"maxResponseBytes":20,"timeoutMs":0}}})";
    // The stored text carries resume, runId and accessToken, which the frozen form must lose, and
    // a null recipeId, which it must keep.
    auto read = read_json<TranscribeRecordingRequest>(*json::parse(stored));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_TRUE(read->resume);
    EXPECT_FALSE(read->artificial_error);
    const std::string frozen = write_frozen_request_json(*read);
    EXPECT_EQ(frozen.find("accessToken"), std::string::npos);
    EXPECT_EQ(frozen.find("runId"), std::string::npos);
    // This start shows that resume is gone too, since slot follows recordingId directly.
    EXPECT_TRUE(frozen.starts_with(R"({"recordingId":"d1","slot":"transcription","recipeId":null,"language":"de",)"));
    auto again = read_json<TranscribeRecordingRequest>(*json::parse(frozen));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(again->resume);
    EXPECT_FALSE(again->access_token);
    EXPECT_EQ(again->mock_delay_ms, 1200u);
    ASSERT_TRUE(again->byok_snapshot);
    EXPECT_EQ(again->byok_snapshot->wire, provider_presets::ProviderWire::None);
    // Freezing is stable: reading the frozen text and writing it again gives the same bytes, so a
    // request can be stored repeatedly without drifting.
    EXPECT_EQ(write_frozen_request_json(*again), frozen);

    // Each variant starts from a fresh parse of the stored text, so erasing one member does not
    // affect the other variant. The slot is required, while recipeId may be null and the snapshot
    // may be absent.
    Json no_slot = *json::parse(stored);
    no_slot.erase("slot");
    auto missing = read_json<TranscribeRecordingRequest>(no_slot);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "missing field `slot`");
    Json plain = *json::parse(stored);
    plain.erase("byokSnapshot");
    EXPECT_EQ(write_frozen_request_json(*read_json<TranscribeRecordingRequest>(plain)).find("byokSnapshot"), std::string::npos);
}

TEST(RequestText, TermsLanguagesAndOrigins) {
    // Terms are trimmed, runs of white space shrink to one space, and < as well as U+2028 and
    // U+0085 (bytes c2 85) become a space. Duplicates are found after that cleaning and without
    // regard to case, and the first spelling wins, so six inputs leave three terms.
    EXPECT_EQ(clean_vocabulary_terms({"  Orvi   Daruza ", "orvi daruza", "a<b", "", "x\u2028y\xc2\x85z", "ORVI DARUZA"}),
              (std::vector<std::string>{"Orvi Daruza", "a b", "x y z"}));
    EXPECT_EQ(collect_language_codes(" de ", "en, ,fr ,"), (std::vector<std::string>{"de", "en", "fr"}));
    EXPECT_EQ(first_nonblank({" ", " x "}), "x");
    // The host is lower-cased and a port that is the scheme's default is dropped, so :443 goes
    // while :8080 stays. Text that is no URL comes back unchanged.
    EXPECT_EQ(url_origin("https://API.example.com:443/v1/transcribe?x=1"), "https://api.example.com");
    EXPECT_EQ(url_origin("http://127.0.0.1:8080/t"), "http://127.0.0.1:8080");
    EXPECT_EQ(url_origin("not a url"), "not a url");
    EXPECT_EQ(network_failure_class_name(NetworkFailureClass::HttpStatus, 404), "http_status(404)");
    const std::string wav = encode_wav_16k({1.5f, -1.0f});
    // A 44-byte header plus two samples of two bytes each, low byte first. The sample 1.5 is
    // limited to full scale, 32767, and -1.0 becomes -32767, not -32768.
    ASSERT_EQ(wav.size(), 48u);
    EXPECT_EQ(static_cast<unsigned char>(wav[44]) | (static_cast<unsigned char>(wav[45]) << 8), 32767);
    // The two bytes join to 32769 as an int; the cast to 16 bits turns that into -32767.
    EXPECT_EQ(static_cast<std::int16_t>(static_cast<unsigned char>(wav[46]) | (static_cast<unsigned char>(wav[47]) << 8)), -32767);
}

}  // namespace
}  // namespace orvi::transport

namespace orvi::transport {
namespace {

TEST(TranscribeRecords, LanguagePiecesNamesAndStageCallback) {
    // The object holds the reading position, so each call below continues where the previous one
    // stopped, and an exhausted list keeps answering nullopt.
    LanguagePieces pieces(" de ,,auto, Auto ,  ,en");
    EXPECT_EQ(next_language_code(pieces), std::optional<std::string>("de"));
    EXPECT_EQ(next_language_code(pieces), std::optional<std::string>("Auto"));  // only the exact "auto" is skipped
    EXPECT_EQ(next_language_code(pieces), std::optional<std::string>("en"));
    EXPECT_EQ(next_language_code(pieces), std::nullopt);
    EXPECT_EQ(next_language_code(pieces), std::nullopt);

    EXPECT_EQ(json::compact(strings_to_json_array({"b", "a", "\""})), R"(["b","a","\""])");

    // A given name wins; without one the preset's own name is used, and an unknown preset id is
    // shown as it is.
    EXPECT_EQ(provider_display_name(std::string("Mein Server"), "openai"), "Mein Server");
    EXPECT_EQ(provider_display_name(std::nullopt, "openai"), "OpenAI");
    EXPECT_EQ(provider_display_name(std::nullopt, "unknown-preset"), "unknown-preset");

    std::vector<std::string> seen;
    // The run id and detail are fixed when the callback is made, and each report supplies the
    // rest. The lambda holds seen by reference, so seen must outlive sink.
    auto sink = stage_callback(
        [&](const std::optional<std::string>& run_id, const std::optional<std::string>& detail, const StageReport& report) {
            seen.push_back(run_id.value_or("-") + "|" + detail.value_or("-") + "|" + report.recording_id + "|" + report.label);
        },
        "d1-run-3", std::nullopt);
    sink(stage_report_from_event("d1", R"({"kind":"asr","ms":5})"));
    sink(stage_report_from_event("d1", R"({"kind":"polish"})"));
    EXPECT_EQ(seen, (std::vector<std::string>{"d1-run-3|-|d1|Transcribing", "d1-run-3|-|d1|polish"}));
}

}  // namespace
}  // namespace orvi::transport
