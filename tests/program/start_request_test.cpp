// The start request of a recording as the front end writes it.
#include <gtest/gtest.h>

#include <string>

#include "commands/detail/recording_commands.hpp"

namespace orvi::commands {
namespace {

// Start requests are parsed from JSON text and handed to read_start_request, whose result holds
// either the request or an error text. The first test runs a table of accepted and refused shapes,
// the second checks the values that come out. These recording options are the nested object of the
// second test; they leave out some members on purpose, so that the defaults show.
const char* kOptions = R"({"accelerator":"Ctrl+Space","mode":"toggle","prebufferMs":300,"cutSilence":true,
    "silenceSensitivity":50,"minimumPauseMs":800,"soundEnabled":true,"soundStyle":"clean","soundVolume":40})";

TEST(StartRequest, ReadsTheFieldsAndRefusesWhatTheFrontEndNeverSends) {
    struct Case {
        std::string json;
        std::string error;  // empty: read
    };
    // Null passes for optional members but not for the slot. A request may also be an array read
    // by position: eight elements are read, a ninth is refused by its length.
    const Case cases[] = {
        {R"({"slot":"transcription"})", ""},
        {R"({"slot":"transcription","source":"tray","recording":null,"triggeredAtMs":null})", ""},
        {R"({"recipeId":"r1"})", "missing field `slot`"},
        {R"({"slot":null})", "invalid type: null, expected a string"},
        {R"({"slot":"transcription","triggeredAtMs":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"slot":"transcription","triggeredAtMs":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"slot":"transcription","languages":"de"})", "invalid type: string \"de\", expected a sequence"},
        {R"({"slot":"transcription","saveAudio":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"slot":"transcription","recording":{"mode":"toggle"}})", "missing field `accelerator`"},
        {R"(["transcription",null,"de",null,null,null,5,true])", ""},
        {R"(["transcription",null,"de",null,null,null,5,true,1])",
         "invalid length 9, expected struct StartRecordingRequest with 8 elements"},
        {R"("transcription")", "invalid type: string \"transcription\", expected struct StartRecordingRequest"},
    };
    for (const Case& c : cases) {
        auto read = read_start_request(Json::parse(c.json));
        if (c.error.empty()) {
            EXPECT_TRUE(read.ok()) << c.json << ": " << read.error();
        } else {
            // A request that is read by mistake becomes the word "read", so the comparison fails
            // with a clear text and error() is not asked of a success.
            EXPECT_EQ(read.ok() ? std::string("read") : read.error(), c.error) << c.json;
        }
    }
}

TEST(StartRequest, KeepsWhatItRead) {
    Json value = Json::parse(R"({"slot":"transcription","recipeId":"r1","language":"de","languages":["de","en"],
        "targetApp":"gedit","triggeredAtMs":1700000000000,"saveAudio":false})");
    // Attached as a parsed object; a string here would be another JSON type.
    value["recording"] = Json::parse(kOptions);
    auto read = read_start_request(value);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->recipe_id, "r1");
    EXPECT_EQ(read->language, "de");
    EXPECT_EQ(read->languages, (std::vector<std::string>{"de", "en"}));
    EXPECT_EQ(read->target_app, "gedit");
    EXPECT_EQ(read->triggered_at_ms, 1700000000000);
    EXPECT_EQ(read->save_audio, false);
    ASSERT_TRUE(read->recording);
    EXPECT_EQ(read->recording->prebufferMs, 300u);
    // Speed factor, stop tail and audio handling are absent from kOptions, so these three lines
    // check defaults.
    EXPECT_DOUBLE_EQ(read->recording->speedFactor, 1.0);
    EXPECT_TRUE(read->recording->adaptiveStopTail);
    EXPECT_EQ(read->recording->audioWhileRecording, audio::AudioWhileRecording::Off);

    auto bare = read_start_request(Json::parse(R"({"slot":"transcription"})"));
    ASSERT_TRUE(bare.ok());
    EXPECT_FALSE(bare->recording);
    EXPECT_FALSE(bare->triggered_at_ms);
    EXPECT_FALSE(bare->save_audio);
}

}  // namespace
}  // namespace orvi::commands
