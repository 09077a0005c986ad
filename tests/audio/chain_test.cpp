// The whole processing chain: its stages, lengths, failures, and real speech through rnnoise.
#include <gtest/gtest.h>

#include "audio/detail/pipeline/chain.hpp"
#include "audio/pipeline/detail/resample.hpp"
#include "audio/pipeline/detail/tempo.hpp"
#include "audio/detail/wav.hpp"
#include "audio_fixture.hpp"

namespace orvi::audio {
namespace {

RecordingConfig options(bool cut, double speed = 1.0, std::uint32_t pause_ms = 1000) {
    RecordingConfig config;
    config.accelerator = "CmdOrCtrl+Space";
    config.mode = "toggle";
    config.cutSilence = cut;
    config.speedFactor = speed;
    config.minimumPauseMs = pause_ms;
    config.silenceSensitivity = 50;
    return config;
}

Result<OpusArchive> process(std::uint32_t rate, const std::vector<float>& input, const RecordingConfig& config) {
    ORVI_TRY(auto chain, build_processing_chain(rate, config));
    const std::size_t block = rate / 50;
    for (std::size_t i = 0; i < input.size(); i += block)
        ORVI_CHECK(push_chain_samples(chain, std::span(input).subspan(i, std::min(block, input.size() - i)), false));
    ORVI_CHECK(push_chain_samples(chain, {}, true));
    return finish_processing_chain(std::move(chain));
}

TEST(ChainTest, StagesFollowTheCaptureRateAndTempo) {
    auto at48 = build_processing_chain(48000, options(false));
    ASSERT_TRUE(at48.ok()) << at48.error();
    ASSERT_EQ(at48->stages.size(), 2u);
    EXPECT_NE(dynamic_cast<DenoiseStage*>(at48->stages[0].get()), nullptr);
    auto* down = dynamic_cast<ResampleStage*>(at48->stages[1].get());
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->output_rate(), 16000u);

    auto at44 = build_processing_chain(44100, options(false, 1.25));
    ASSERT_TRUE(at44.ok());
    ASSERT_EQ(at44->stages.size(), 4u);
    EXPECT_EQ(dynamic_cast<ResampleStage*>(at44->stages[0].get())->output_rate(), 48000u);
    EXPECT_EQ(dynamic_cast<TempoStage*>(at44->stages[3].get())->speed(), 1.25);

    // A factor near an allowed one snaps to it; any other factor means no tempo stage.
    EXPECT_EQ(build_processing_chain(48000, options(false, 1.3))->stages.size(), 2u);
    EXPECT_EQ(build_processing_chain(7999, options(false)).error(), "The microphone reported an unsupported sample rate.");
    EXPECT_TRUE(build_processing_chain(8000, options(false)).ok());
}

TEST(ChainTest, WithoutTheCutLengthsAreExact) {
    struct Case {
        std::uint32_t rate;
        std::size_t count;
        double speed;
        std::uint64_t expected;
    };
    for (const Case c : {Case{44100, 44100, 1.0, 16000}, {48000, 48001, 1.0, 16000}, {16000, 16000, 1.0, 16000},
                         {48000, 480000, 1.25, 128000}, {8000, 4000, 1.0, 8000}}) {
        auto archive = process(c.rate, testing::sine(440, c.rate, c.count, 0.3), options(false, c.speed));
        ASSERT_TRUE(archive.ok()) << archive.error();
        EXPECT_EQ(archive->samples, c.expected) << c.rate << " " << c.count;
        auto decoded = decode_opus_archive(*archive->bytes);
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded->size(), c.expected);
    }
    // The 8 kHz case above: 4000 samples are half a second, 8000 at 16 kHz.
}

TEST(ChainTest, InvalidSamplesAndLatePushesAreRefused) {
    auto chain = build_processing_chain(48000, options(false));
    ASSERT_TRUE(chain.ok());
    ASSERT_TRUE(push_chain_samples(*chain, std::vector<float>(960, 0.1f), false).ok());
    for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
        std::vector<float> block(960, 0.1f);
        block[500] = bad;
        EXPECT_EQ(push_chain_samples(*chain, block, false).error(), "Audio contains invalid samples.");
    }
    // The refused blocks left nothing behind: 960 samples in, 320 out.
    ASSERT_TRUE(push_chain_samples(*chain, {}, true).ok());
    EXPECT_EQ(push_chain_samples(*chain, {}, true).error(), "Audio processing is already complete.");
    auto archive = finish_processing_chain(std::move(*chain));
    ASSERT_TRUE(archive.ok());
    EXPECT_EQ(archive->samples, 320u);

    auto open = build_processing_chain(48000, options(false));
    ASSERT_TRUE(push_chain_samples(*open, std::vector<float>(960, 0.1f), false).ok());
    EXPECT_EQ(finish_processing_chain(std::move(*open)).error(), "The Opus stream has not been finalized.");
}

// Speech from espeak-ng with pauses inserted by sox, through the real chain (rnnoise, cut on).
//
// Method: every phrase is synthesised on its own, so its voiced length is known; the
// recording is phrase 1, a 3 s pause, phrase 2, a 0.6 s pause, phrase 3, a 2 s pause, with
// faint white noise in the pauses. The words are kept when the level contour (dB per 10 ms)
// of every phrase reappears in the output's contour, in order, with a correlation above 0.85,
// at the place the cut rule predicts; voiced time (frames within 30 dB of the loudest) is
// compared as well. The pauses follow the cut rule when each pause longer than
// the 1 s limit comes out at about 300 ms and the 0.6 s pause stays whole.
class SpeechChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"espeak-ng", "sox"})
            if (!testing::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    }

    std::vector<float> read_wav(const std::filesystem::path& path, std::uint32_t& rate) {
        auto decoded = decode_wav_bytes(testing::read_bytes(path));
        EXPECT_TRUE(decoded.ok()) << path << ": " << (decoded.ok() ? "" : decoded.error());
        if (!decoded.ok()) return {};
        rate = decoded->sample_rate;
        return decoded->samples;
    }

    // Voiced 10 ms frames of a signal (relative to its loudest frame), and the gaps between them.
    struct Envelope {
        std::size_t voiced_frames = 0;
        std::vector<std::size_t> gaps;  // in frames, between voiced runs
    };
    static Envelope envelope(const std::vector<float>& x, std::uint32_t rate) {
        const std::size_t frame = rate / 100;
        std::vector<double> rms;
        for (std::size_t i = 0; i + frame <= x.size(); i += frame) {
            double e = 0;
            for (std::size_t k = 0; k < frame; ++k) e += double(x[i + k]) * x[i + k];
            rms.push_back(std::sqrt(e / frame));
        }
        const double peak = *std::max_element(rms.begin(), rms.end());
        Envelope out;
        std::size_t gap = 0;
        bool seen = false;
        for (double r : rms) {
            if (r > peak * 0.0316) {
                ++out.voiced_frames;
                if (seen && gap > 0) out.gaps.push_back(gap);
                gap = 0;
                seen = true;
            } else if (seen) {
                ++gap;
            }
        }
        return out;
    }

    // Level in dB per 10 ms frame, floored 50 dB below the loudest frame.
    static std::vector<double> levels(const std::vector<float>& x, std::uint32_t rate) {
        const std::size_t frame = rate / 100;
        std::vector<double> out;
        for (std::size_t i = 0; i + frame <= x.size(); i += frame) {
            double e = 1e-12;
            for (std::size_t k = 0; k < frame; ++k) e += double(x[i + k]) * x[i + k];
            out.push_back(10 * std::log10(e / frame));
        }
        const double top = *std::max_element(out.begin(), out.end());
        for (double& v : out) v = std::max(v, top - 50);
        return out;
    }
    // The best Pearson correlation of `part` against `whole` at offsets from `from` on.
    static std::pair<double, std::size_t> best_match(const std::vector<double>& part, const std::vector<double>& whole,
                                                     std::size_t from) {
        std::pair<double, std::size_t> best{-1, 0};
        for (std::size_t at = from; at + part.size() <= whole.size(); ++at) {
            double ma = 0, mb = 0;
            for (std::size_t i = 0; i < part.size(); ++i) ma += part[i], mb += whole[at + i];
            ma /= part.size(), mb /= part.size();
            double ab = 0, aa = 0, bb = 0;
            for (std::size_t i = 0; i < part.size(); ++i) {
                ab += (part[i] - ma) * (whole[at + i] - mb);
                aa += (part[i] - ma) * (part[i] - ma);
                bb += (whole[at + i] - mb) * (whole[at + i] - mb);
            }
            const double r = ab / std::sqrt(aa * bb + 1e-12);
            if (r > best.first) best = {r, at};
        }
        return best;
    }

    orvi::testing::TempDir folder_;
};

TEST_F(SpeechChainTest, PausesAreCutWithinTheLimitsAndTheWordsSurvive) {
    const char* phrases[] = {"the quick brown fox jumps over the lazy dog", "dictation keeps every single word",
                             "silence is removed"};
    std::size_t phrase_voiced = 0;
    std::vector<std::vector<double>> phrase_levels;
    std::uint32_t rate = 0;
    std::string parts;
    for (int i = 0; i < 3; ++i) {
        const auto path = folder_ / ("p" + std::to_string(i) + ".wav");
        const auto raw = folder_ / ("raw" + std::to_string(i) + ".wav");
        auto run = testing::run_tool("espeak-ng -w " + raw.string() + " \"" + phrases[i] + "\"");
        ASSERT_EQ(run.exit_code, 0) << run.output;
        // espeak-ng pads its speech with silence; trim both ends so the pauses are exactly ours.
        run = testing::run_tool("sox " + raw.string() + " " + path.string() +
                                " silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse");
        ASSERT_EQ(run.exit_code, 0) << run.output;
        const auto phrase = read_wav(path, rate);
        phrase_voiced += envelope(phrase, rate).voiced_frames;
        phrase_levels.push_back(levels(phrase, rate));
        const char* pause = i == 0 ? "3" : i == 1 ? "0.6" : "2";
        const auto gap = folder_ / ("g" + std::to_string(i) + ".wav");
        run = testing::run_tool("sox -n -r " + std::to_string(rate) + " -c 1 -b 16 " + gap.string() + " synth " + pause +
                                " whitenoise vol 0.002");
        ASSERT_EQ(run.exit_code, 0) << run.output;
        parts += path.string() + " " + gap.string() + " ";
    }
    const auto recording = folder_ / "recording.wav";
    auto run = testing::run_tool("sox " + parts + recording.string());
    ASSERT_EQ(run.exit_code, 0) << run.output;
    std::uint32_t recording_rate = 0;
    const auto input = read_wav(recording, recording_rate);
    ASSERT_EQ(recording_rate, rate);

    auto archive = process(rate, input, options(true, 1.0, 1000));
    ASSERT_TRUE(archive.ok()) << archive.error();
    auto output = decode_opus_archive(*archive->bytes);
    ASSERT_TRUE(output.ok()) << output.error();

    const double input_s = double(input.size()) / rate, output_s = double(output->size()) / 16000;
    const Envelope out = envelope(*output, 16000);
    std::printf("speech: %.2f s in, %.2f s out; voiced %zu frames in the phrases, %zu out\n", input_s, output_s,
                phrase_voiced, out.voiced_frames);
    // The words: each phrase's level contour is found in the output, in order, closely matched,
    // where the cut rule puts it (the 3 s pause shortened to about 0.3 s, the 0.6 s kept).
    const auto out_levels = levels(*output, 16000);
    std::size_t from = 0, expected_at = 0;
    for (std::size_t i = 0; i < phrase_levels.size(); ++i) {
        const auto [r, at] = best_match(phrase_levels[i], out_levels, from);
        std::printf("phrase %zu: correlation %.3f at %.2f s\n", i, r, at / 100.0);
        EXPECT_GT(r, 0.85) << "phrase " << i;
        EXPECT_NEAR(double(at), double(expected_at), 12.0) << "phrase " << i;
        from = at + phrase_levels[i].size();
        expected_at = from + (i == 0 ? 30 : 60);
    }
    // Denoising may thin out the faintest sounds, but the voiced time stays within 15 %.
    EXPECT_NEAR(double(out.voiced_frames), double(phrase_voiced), 0.15 * phrase_voiced);
    // The pauses: 3 s → about 0.3 s, 0.6 s kept, the trailing 2 s → about 0.3 s; short gaps
    // between words inside a phrase stay as they were.
    const double removed_s = input_s - output_s;
    EXPECT_NEAR(removed_s, (3.0 - 0.3) + (2.0 - 0.3), 0.25);
    std::size_t long_gaps = 0;
    for (std::size_t gap : out.gaps) {
        EXPECT_LE(gap, 90u) << "a pause of " << gap * 10 << " ms survived";
        if (gap >= 25) ++long_gaps;
    }
    EXPECT_GE(long_gaps, 2u);  // the cut 3 s pause and the kept 0.6 s pause are still pauses
}

}  // namespace
}  // namespace orvi::audio
