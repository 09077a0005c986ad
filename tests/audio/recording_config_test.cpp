// Recording options: reading the front end's record and normalising it.
#include <gtest/gtest.h>

#include "audio/detail/recording_config.hpp"
#include "base/time.hpp"
#include "platform/detail/process.hpp"
#include "support/json_text.hpp"

namespace orvi::audio {
namespace {

using orvi::testing::j;

// Returns a fresh record by value, so a test can edit its copy freely. The optional keys
// adaptiveStopTail, speedFactor, audioWhileRecording, bluetoothMicrophone and microphone stay out
// on purpose: the defaults test depends on their absence.
Json minimal() {
    return j(R"({"accelerator":"CmdOrCtrl+Space","mode":"toggle","prebufferMs":0,"cutSilence":true,
                 "silenceSensitivity":50,"minimumPauseMs":1000,"soundEnabled":true,"soundStyle":"clean",
                 "soundVolume":50})");
}

// Sets or adds one key, then reads and normalises in the order both steps need. The value must be
// one the reader accepts: a soundVolume of 200 fits a u8 and gets as far as normalising, while 300
// is already refused on reading.
RecordingConfig normalized_with(const char* key, const Json& value) {
    Json record = minimal();
    record[key] = value;
    auto config = read_recording_config(record);
    EXPECT_TRUE(config.ok()) << config.error();
    return normalize_recording_config(*config);
}

TEST(RecordingConfigTest, NormalisationSnapsClampsAndFallsBack) {
    struct SpeedCase {
        double given, expected;
    };
    // 1.2505 and 1.0995 lie 0.0005 from a step and snap to it; 1.402 is 0.002 from 1.4 and drops
    // to 1.0 instead. The comparison is exact, so the result has to be the step itself and not a
    // rounded neighbour.
    for (const SpeedCase c : {SpeedCase{1.3, 1.0}, {1.2505, 1.25}, {1.0995, 1.1}, {1.4, 1.4}, {1.402, 1.0}, {0.0, 1.0}})
        EXPECT_EQ(normalized_with("speedFactor", c.given).speedFactor, c.expected) << c.given;

    EXPECT_EQ(normalized_with("minimumPauseMs", 50).minimumPauseMs, 100u);
    EXPECT_EQ(normalized_with("minimumPauseMs", 9000).minimumPauseMs, 5000u);
    EXPECT_EQ(normalized_with("minimumPauseMs", 700).minimumPauseMs, 700u);
    EXPECT_EQ(normalized_with("mode", "Toggle").mode, "toggle");
    EXPECT_EQ(normalized_with("mode", "push-to-talk").mode, "push-to-talk");
    EXPECT_EQ(normalized_with("soundStyle", "").soundStyle, "clean");
    EXPECT_EQ(normalized_with("soundStyle", "water").soundStyle, "water");
    // Both values fit in a byte, so reading lets them through and normalising brings them down to
    // 100.
    EXPECT_EQ(normalized_with("soundVolume", 200).soundVolume, 100);
    EXPECT_EQ(normalized_with("silenceSensitivity", 255).silenceSensitivity, 100);
    // No clamping to a nearest limit here: 1500 turns into 0.
    EXPECT_EQ(normalized_with("prebufferMs", 1500).prebufferMs, 0u);
}

TEST(RecordingConfigTest, DefaultsRequiredFieldsAndUnknownKeys) {
    Json record = minimal();
    record["somethingNew"] = 3;
    auto config = read_recording_config(record);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_TRUE(config->adaptiveStopTail);
    EXPECT_EQ(config->speedFactor, 1.0);
    EXPECT_EQ(config->audioWhileRecording, AudioWhileRecording::Off);
    EXPECT_FALSE(config->bluetoothMicrophone);
    EXPECT_FALSE(config->microphone.has_value());

    // Each pass starts from a full record and drops a single key, so the error can only name that
    // key.
    for (const char* required : {"accelerator", "mode", "cutSilence", "soundVolume"}) {
        Json missing = minimal();
        missing.erase(required);
        auto refused = read_recording_config(missing);
        ASSERT_FALSE(refused.ok()) << required;
        EXPECT_EQ(refused.error(), std::string("missing field `") + required + "`");
    }
    Json bad = minimal();
    bad["soundVolume"] = 300;
    EXPECT_EQ(read_recording_config(bad).error(), "invalid value: integer `300`, expected u8");
    // Starts over because the previous record still holds the refused volume of 300, which would
    // hide the result for audioWhileRecording.
    bad = minimal();
    bad["audioWhileRecording"] = "pause";
    EXPECT_EQ(read_recording_config(bad)->audioWhileRecording, AudioWhileRecording::Pause);
    bad["audioWhileRecording"] = "loud";
    EXPECT_FALSE(read_recording_config(bad).ok());
}

TEST(RecordingConfigTest, TheRecordRoundTripsThroughItsJsonForm) {
    Json record = minimal();
    // Two optional fields get values other than their defaults; if writing lost one, it would read
    // back as the default and the final comparison would fail.
    record["microphone"] = "USB Mic";
    record["audioWhileRecording"] = "mute";
    auto config = read_recording_config(record);
    ASSERT_TRUE(config.ok());
    auto again = read_recording_config(json::to_free(recording_config_to_json(*config)));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *config);
}

TEST(RecordingConfigTest, RecordingIdsAreProcessIdAndUnixNanoseconds) {
    platform::SimulatedProcess process(4242, std::filesystem::path("/bin/x"));
    // Returns whatever the test last stored in at, so one clock object serves several moments.
    struct FixedClock final : WallClock {
        WallTime at;
        WallTime now() const override { return at; }
    } clock;
    clock.at = WallTime(std::chrono::nanoseconds(1'700'000'000'123'456'789));
    EXPECT_EQ(new_recording_id(process, clock), "4242-1700000000123456789");
    // A time before the epoch counts as 0, which keeps a second minus sign out of the id.
    clock.at = WallTime(std::chrono::nanoseconds(-5));
    EXPECT_EQ(new_recording_id(process, clock), "4242-0");
    EXPECT_NE(new_recording_id().find('-'), std::string::npos);
}

}  // namespace
}  // namespace orvi::audio
