// Tempo change: output length, continuity, bounded memory and refusal after the end.
#include <gtest/gtest.h>

#include "audio/pipeline/detail/tempo.hpp"
#include "audio_fixture.hpp"

namespace orvi::audio {
namespace {

std::vector<float> run(TempoStage& stage, const std::vector<float>& input, std::size_t block = 320) {
    return testing::run_stage(stage, input, block);
}

TEST(TempoTest, FinishedOutputIsTheInputDividedByTheFactor) {
    struct Case {
        double speed;
        std::size_t input, output;
    };
    for (const Case c : {Case{1.25, 160000, 128000}, {1.1, 16000, 14545}, {1.4, 16001, 11429}, {1.25, 100, 80},
                         {1.25, 0, 0}}) {
        TempoStage stage(c.speed);
        EXPECT_EQ(run(stage, testing::sine(200, 16000, c.input)).size(), c.output) << c.speed << " " << c.input;
    }
    // In one push or in blocks, the same samples come out.
    TempoStage whole(1.25), blocks(1.25);
    const auto input = testing::sine(233, 16000, 48000);
    EXPECT_EQ(run(whole, input, input.size()), run(blocks, input, 160));
}

TEST(TempoTest, ATonePassesWithoutClicksAndKeepsItsPitch) {
    TempoStage stage(1.25);
    const auto out = run(stage, testing::sine(250, 16000, 64000, 0.5));
    // Segments are placed where they continue the waveform: no jumps larger than the tone's
    // own slope, and the zero crossings keep the 250 Hz period.
    const double max_step = 0.5 * 2 * std::numbers::pi * 250 / 16000 * 1.05;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i + 800 < out.size(); ++i) {
        EXPECT_LE(std::abs(out[i] - out[i - 1]), max_step) << i;
        if ((out[i - 1] < 0) != (out[i] < 0)) ++crossings;
    }
    const double seconds = double(out.size() - 801) / 16000;
    EXPECT_NEAR(crossings / seconds, 500.0, 5.0);
}

TEST(TempoTest, MemoryStaysBoundedAndAudioAfterTheEndIsRefused) {
    TempoStage stage(1.4);
    std::vector<float> out;
    const auto block = testing::sine(300, 16000, 320);
    for (int i = 0; i < 1000; ++i) {  // 20 s
        ASSERT_TRUE(stage.process(block, false, out).ok());
        ASSERT_LT(stage.buffered(), 2000u) << i;
    }
    ASSERT_TRUE(stage.process({}, true, out).ok());
    EXPECT_EQ(stage.process(block, false, out).error(), "Tempo received audio after completion.");
    EXPECT_TRUE(stage.process({}, true, out).ok());
}

}  // namespace
}  // namespace orvi::audio
