// Denoising stage with a stand-in suppressor: one-frame lag, voice decision, gain and the
// silence cut. The stand-in passes audio through one frame late and calls a frame voiced when
// the frame it puts out carries any signal, so word and pause boundaries are exact.
#include <gtest/gtest.h>

#include <cstring>

#include "audio/pipeline/detail/denoise.hpp"
#include "audio_fixture.hpp"

namespace orvi::audio {
namespace {

class DelayingSuppressor final : public NoiseSuppressor {
public:
    float process_frame(const float* in, float* out) override {
        std::memcpy(out, previous_, sizeof previous_);
        std::memcpy(previous_, in, sizeof previous_);
        double energy = 0;
        for (std::size_t i = 0; i < kDenoiseFrame; ++i) energy += double(out[i]) * out[i];
        return energy > 0 ? 0.9f : 0.0f;
    }

private:
    float previous_[kDenoiseFrame] = {};
};

std::unique_ptr<DenoiseStage> stage(bool cut, std::uint32_t pause_ms = 1000) {
    DenoiseOptions options;
    options.threshold = voice_threshold_for(50);
    options.cut_silence = cut;
    options.minimum_pause_ms = pause_ms;
    return std::make_unique<DenoiseStage>(std::make_unique<DelayingSuppressor>(), options);
}

std::vector<float> run(DenoiseStage& s, const std::vector<float>& input, std::size_t block = 960) {
    return testing::run_stage(s, input, block);
}

// 317 Hz: not periodic in a 10 ms frame, so a one-frame slip would show.
std::vector<float> word(std::size_t samples) { return testing::sine(317, 48000, samples, 0.1); }
std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(DenoiseTest, ThresholdsFollowTheSensitivity) {
    EXPECT_FLOAT_EQ(voice_threshold_for(50).base, 0.45f);
    EXPECT_FLOAT_EQ(voice_threshold_for(50).speech, 0.225f);
    EXPECT_FLOAT_EQ(voice_threshold_for(0).base, 0.6f);
    EXPECT_FLOAT_EQ(voice_threshold_for(200).base, voice_threshold_for(100).base);
}

TEST(DenoiseTest, WithoutTheCutTheOutputIsTheInputLengthAndInStep) {
    for (std::size_t n : {0u, 1u, 479u, 480u, 481u, 48000u + 17}) {
        auto s = stage(false);
        EXPECT_EQ(run(*s, word(n), 333).size(), n) << n;
    }
    // The suppressor's lag is taken out: the output follows the input sample for sample
    // times a gain that rises slowly from 1 towards 0.1 / RMS = 1.41.
    auto s = stage(false);
    const auto input = word(48000);
    const auto out = run(*s, input);
    for (std::size_t i = 0; i < 48000; i += 97) {
        if (std::abs(input[i]) < 0.02) continue;
        const double ratio = out[i] / input[i];
        EXPECT_GE(ratio, 0.999) << i;
        EXPECT_LE(ratio, 1.0 + 0.42 * (1.0 - std::exp(-double(i) / 80000))) << i;
    }
}

TEST(DenoiseTest, LongPausesKeepTheirEdgesShortOnesStayWhole) {
    struct Case {
        std::size_t pause;
        std::uint32_t limit_ms;
        std::size_t kept;
    };
    // 3 s with a 1 s limit keeps 150 ms at each end; 0.8 s stays; with a 100 ms limit pauses
    // still keep 300 ms; a 5 s limit keeps a 4.9 s pause whole.
    for (const Case c : {Case{144000, 1000, 14400}, {38400, 1000, 38400}, {48000, 100, 14400}, {235200, 5000, 235200}}) {
        auto s = stage(true, c.limit_ms);
        const auto out = run(*s, concat({word(24000), std::vector<float>(c.pause, 0.0f), word(24000)}));
        EXPECT_EQ(out.size(), 48000 + c.kept) << c.pause << " with " << c.limit_ms;
        // The first word, the kept pause, the second word: in that order.
        ASSERT_GE(out.size(), 48000u);
        for (std::size_t i = 24000; i < 24000 + c.kept; ++i) ASSERT_EQ(out[i], 0.0f) << i;
        EXPECT_NE(out[24000 + c.kept + 100], 0.0f);
    }
}

TEST(DenoiseTest, AudioWithoutSpeechComesOutEmptyWhenCutAndTrailingPauseIsKept) {
    auto quiet = stage(true);
    EXPECT_TRUE(run(*quiet, std::vector<float>(96000, 0.0f)).empty());
    // After the last word the quiet tail is kept (up to the pause rule).
    auto tail = stage(true);
    EXPECT_EQ(run(*tail, concat({word(4800), std::vector<float>(9600, 0.0f)})).size(), 4800u + 9600u);
}

TEST(DenoiseTest, TrailingSilenceCountsQuietFramesAfterSpeech) {
    auto s = stage(false);
    std::vector<float> out;
    auto push_frames = [&](std::size_t frames, bool voiced) {
        const auto block = voiced ? word(frames * kDenoiseFrame) : std::vector<float>(frames * kDenoiseFrame, 0.0f);
        EXPECT_TRUE(s->process(block, false, out).ok());
    };
    push_frames(10, false);
    EXPECT_FALSE(s->trailing_silence().has_value());  // nothing spoken yet
    push_frames(10, true);
    EXPECT_FALSE(s->trailing_silence().has_value());  // in speech
    // The stand-in reports a frame one call late; the first quiet frame out is the 2nd pushed.
    push_frames(4, false);
    EXPECT_FALSE(s->trailing_silence().has_value());  // 3 quiet frames: still in speech
    push_frames(2, false);
    ASSERT_TRUE(s->trailing_silence().has_value());
    EXPECT_EQ(*s->trailing_silence(), std::chrono::milliseconds(50));
    push_frames(1, false);
    EXPECT_EQ(*s->trailing_silence(), std::chrono::milliseconds(60));
    push_frames(1, true);
    push_frames(1, true);
    EXPECT_FALSE(s->trailing_silence().has_value());
}

TEST(DenoiseTest, LoudSpeechIsPulledDownFastAndNeverClips) {
    const double fall = 1.0 - std::exp(-1.0 / 960), rise = 1.0 - std::exp(-1.0 / 96000);
    // A click of 1.0 every 10 ms: the RMS target would lift it, the peak rule caps the target
    // at 0.8 at once and the gain falls with the 20 ms time constant.
    std::vector<float> clicks(48000, 0.0f);
    for (std::size_t i = 0; i < clicks.size(); i += kDenoiseFrame) clicks[i] = 1.0f;
    auto s = stage(false);
    std::vector<float> out;
    ASSERT_TRUE(s->process(std::span(clicks).first(960), false, out).ok());
    EXPECT_NEAR(s->gain(), 1.0 - 0.2 * (1.0 - std::pow(1.0 - fall, 480)), 1e-9);
    ASSERT_TRUE(s->process(std::span(clicks).subspan(960), true, out).ok());
    EXPECT_NEAR(s->gain(), 0.8, 1e-3);

    // A full-scale tone is levelled towards RMS 0.1 and the limiter keeps every sample below 0.99.
    auto loud = stage(false);
    const auto tone = run(*loud, testing::sine(317, 48000, 48000, 1.0));
    double peak = 0;
    for (float v : tone) peak = std::max(peak, double(std::abs(v)));
    EXPECT_LT(peak, 0.99);
    EXPECT_GT(peak, 0.8);  // the first frame passes near full gain, through the limiter
    EXPECT_NEAR(loud->gain(), 0.1 / std::sqrt(0.5), 1e-3);

    // Quiet speech is lifted only slowly (2 s time constant) and at most 4×.
    auto lifted = stage(false);
    const auto soft_out = run(*lifted, testing::sine(317, 48000, 48000 * 4, 0.01));
    EXPECT_NEAR(lifted->gain(), 1.0 + 3.0 * (1.0 - std::pow(1.0 - rise, 48000 * 4 - 480)), 0.01);
    double early = 0;
    for (std::size_t i = 0; i < 4800; ++i) early = std::max(early, double(std::abs(soft_out[i])));
    EXPECT_LT(early, 0.01 * (1.0 + 3.0 * (1.0 - std::exp(-4800.0 / 96000))) + 1e-4);
}

TEST(DenoiseTest, RnnoiseIsAvailableAndSeparatesSpeechFromSilence) {
    auto suppressor = new_rnnoise_suppressor();
    ASSERT_TRUE(suppressor.ok()) << suppressor.error();
    float in[kDenoiseFrame] = {}, out[kDenoiseFrame];
    float probability = (*suppressor)->process_frame(in, out);
    EXPECT_GE(probability, 0.0f);
    EXPECT_LT(probability, 0.5f);  // digital silence is not speech
}

}  // namespace
}  // namespace orvi::audio
