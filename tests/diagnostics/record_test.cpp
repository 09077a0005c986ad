// Record format: field shapes with sorted keys and optional keys, and the fixed-order line.
#include <gtest/gtest.h>

#include "diagnostics/detail/log_record.hpp"

namespace orvi::diagnostics {
namespace {

// The expected value is text and not parsed JSON, since a comparison of parsed objects would not
// notice a wrong key order.
struct ShapeCase {
    const char* name;
    LogFields fields;
    const char* expected;
};

TEST(LogFieldsTest, ShapesWriteSortedKeysAndOnlyPresentOptionals) {
    // Only the fields without a usable default are set. The counts come out as 0 and
    // `serverStages` as an empty list, while `phases`, `insertMs`, `targetApp` and `serverTotalMs`
    // are left out altogether. An empty list and an absent one are therefore different things in
    // the record.
    DictationFields bare;
    bare.audio_format = "opus";
    bare.recording_id = "recording-1";
    bare.slot = "transcription";
    bare.status = OperationStatus::failed("boom");

    DictationFields full = bare;
    full.status = OperationStatus::ok();
    // These entries are filled by position, so the order of the struct members matters: time then
    // name for a phase, and kind, milliseconds, name for a stage. Swapping two members of the same
    // type would still compile and would show up only in the expected text.
    full.phases = {{5, "stop"}, {9, "upload"}};
    full.server_stages = {{"asr", 40, "decode"}};
    full.insert_ms = 3;
    full.target_app = "editor";
    // A negative total is passed through as it is, neither clamped to 0 nor treated as absent.
    full.server_total_ms = -1;

    StartupFields startup;
    startup.app_version = "2.1.0";
    startup.arch = "x86_64";
    startup.build_date = "2026-10-04T06:08:12.373Z";
    startup.os = "linux";
    // Handed over in unsorted order on purpose of the check: the nested object must come out with
    // `appIdentifier` first, so sorting reaches below the top level.
    startup.platform_facts = Json{{"distributionChannel", "direct"}, {"appIdentifier", "de.orvi.typing"}};
    // By position this is height, scale factor, width, the same order as the sorted keys.
    startup.screens = {{1080, 1.5, 1920}};
    startup.session_type = "wayland";

    InsertionFields insertion;
    insertion.result = "inserted";
    // A value of false has to be written; leaving out whatever converts to false would lose the
    // key.
    insertion.caret = false;
    insertion.window_class = "Edit";

    // A status takes two shapes throughout: the plain string "ok", or an object whose `error`
    // holds the text. The network pair differs only in `statusCode`, which vanishes when unset
    // instead of being written as null. In the capabilities case "A" is given after "b" and comes
    // out before it.
    const std::vector<ShapeCase> cases = {
        {"dictation without phases", bare,
         R"({"audioBytes":0,"audioDurationMs":0,"audioFormat":"opus","recordingId":"recording-1",)"
         R"("serverStages":[],"slot":"transcription","status":{"error":"boom"},"stopToRequestMs":0})"},
        {"dictation with everything", full,
         R"({"audioBytes":0,"audioDurationMs":0,"audioFormat":"opus","insertMs":3,)"
         R"("phases":[{"atMs":5,"name":"stop"},{"atMs":9,"name":"upload"}],"recordingId":"recording-1",)"
         R"("serverStages":[{"kind":"asr","ms":40,"name":"decode"}],"serverTotalMs":-1,)"
         R"("slot":"transcription","status":"ok","stopToRequestMs":0,"targetApp":"editor"})"},
        {"startup", startup,
         R"({"appVersion":"2.1.0","arch":"x86_64","buildDate":"2026-10-04T06:08:12.373Z","os":"linux",)"
         R"("platformFacts":{"appIdentifier":"de.orvi.typing","distributionChannel":"direct"},)"
         R"("screens":[{"height":1080,"scaleFactor":1.5,"width":1920}],"sessionType":"wayland"})"},
        {"network without status code", NetworkFields{.duration_ms = 7, .host = "h", .method = "GET", .path = "/p", .status_code = std::nullopt},
         R"({"durationMs":7,"host":"h","method":"GET","path":"/p"})"},
        {"network with status code",
         NetworkFields{.duration_ms = 7, .host = "h", .method = "GET", .path = "/p", .status_code = 503},
         R"({"durationMs":7,"host":"h","method":"GET","path":"/p","statusCode":503})"},
        {"insertion", insertion, R"({"caret":false,"result":"inserted","windowClass":"Edit"})"},
        {"update", UpdateFields{.operation = "check", .status = OperationStatus::ok(), .version = "2.2.0"},
         R"({"operation":"check","status":"ok","version":"2.2.0"})"},
        {"capabilities", CapabilitiesFields{.capabilities = Json{{"b", 1}, {"A", 2}}, .disabled_reasons = Json::object()},
         R"({"capabilities":{"A":2,"b":1},"disabledReasons":{}})"},
        {"hotkey", HotkeyFields{.action = "register", .shortcut = "Alt+5", .status = OperationStatus::failed("occupied")},
         R"({"action":"register","shortcut":"Alt+5","status":{"error":"occupied"}})"},
        {"window", WindowFields{.event = "exit", .label = "app"}, R"({"event":"exit","label":"app"})"},
    };
    for (const auto& c : cases) {
        // `dump()` without arguments gives the compact form with no spaces, so the expected
        // strings must contain none between tokens either.
        EXPECT_EQ(log_fields_json(c.fields).dump(), c.expected) << c.name;
    }
}

// The outer keys follow a fixed order that is not alphabetical, `timestamp` before `level` before
// `category`, while the keys inside `fields` are still sorted. Putting the whole record through a
// sorting JSON object would break the first half of that.
TEST(LogRecordTest, LineKeepsFixedKeyOrderAndEscapes) {
    LogRecord record;
    record.timestamp = "2026-10-04T06:08:12.373Z";
    record.level = LogLevel::Warn;
    record.category = LogCategory::PlatformCall;
    record.module = "audio.transcribe";
    record.app_version = "2.1.0";
    record.platform = "linux";
    record.session_id = "00112233445566778899aabbccddeeff";
    // Three different treatments in one message: the quotes and the line feed are escaped, so the
    // record stays on one line, and the byte 0xFF, which is not valid UTF-8, is replaced by
    // U+FFFD.
    record.message = "say \"hi\"\nbad:\xff";
    record.fields = PlatformCallFields{.duration_ms = 12, .name = "open", .status = OperationStatus::ok()};

    auto line = serialize_log_record(record);
    ASSERT_TRUE(line.ok());
    // The raw string is interrupted for the replacement character because escapes such as `\xEF`
    // are not processed inside raw literals. The text ends at the last brace: the serializer adds
    // no line feed of its own.
    EXPECT_EQ(*line,
              R"({"timestamp":"2026-10-04T06:08:12.373Z","level":"warn","category":"platform_call",)"
              R"("module":"audio.transcribe","app_version":"2.1.0","platform":"linux",)"
              R"("session_id":"00112233445566778899aabbccddeeff","message":"say \"hi\"\nbad:)"
              "\xEF\xBF\xBD"
              R"(","fields":{"durationMs":12,"name":"open","status":"ok"}})");
}

// Reading a level is case-sensitive and has no fallback: "WARN" and the empty string both give no
// level, so the caller has to choose what to do with an unknown word.
TEST(LogLevelTest, WordsAndCategories) {
    EXPECT_EQ(log_level_word(LogLevel::Trace), "trace");
    EXPECT_EQ(log_category_word(LogCategory::PlatformCall), "platform_call");
    EXPECT_EQ(log_category_word(LogCategory::Dictation), "dictation");
    EXPECT_EQ(log_level_from_word("warn"), LogLevel::Warn);
    EXPECT_EQ(log_level_from_word("WARN"), std::nullopt);
    EXPECT_EQ(log_level_from_word(""), std::nullopt);
}

}  // namespace
}  // namespace orvi::diagnostics
