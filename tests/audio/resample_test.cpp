// Resampling: exact output counts, alignment with the input, and agreement with sox.
#include <gtest/gtest.h>

#include "audio/pipeline/detail/resample.hpp"
#include "audio_fixture.hpp"

namespace orvi::audio {
namespace {

std::vector<float> resample(const std::vector<float>& input, std::uint32_t from, std::uint32_t to,
                            std::size_t block = 0) {
    auto stage = new_resample_stage(from, to);
    EXPECT_TRUE(stage.ok());
    return testing::run_stage(**stage, input, block == 0 ? std::max<std::size_t>(1, from / 50) : block);
}

// A logarithmic sweep from `low` to `high` Hz.
std::vector<float> sweep(std::uint32_t rate, double seconds, double low, double high) {
    const std::size_t n = static_cast<std::size_t>(rate * seconds);
    std::vector<float> out(n);
    const double k = std::log(high / low);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double phase = 2 * std::numbers::pi * low * seconds / k * (std::exp(t / seconds * k) - 1);
        out[i] = static_cast<float>(0.5 * std::sin(phase));
    }
    return out;
}

TEST(ResampleTest, FinishedOutputHasExactlyTheRatioOfTheInput) {
    struct Case {
        std::uint32_t from, to;
        std::size_t count;
    };
    for (const Case c : {Case{44100, 48000, 44100}, {48000, 16000, 48000}, {48000, 16000, 48001}, {8000, 48000, 1},
                         {22050, 16000, 12345}, {96000, 48000, 0}, {11025, 48000, 11025 * 3 + 7},
                         // below 50 Hz a 20 ms chunk would be empty; the stage still finishes
                         {40, 16000, 10}}) {
        const auto out = resample(std::vector<float>(c.count, 0.25f), c.from, c.to);
        EXPECT_EQ(out.size(), c.count * c.to / c.from) << c.from << " -> " << c.to << " of " << c.count;
    }
    EXPECT_FALSE(new_resample_stage(0, 16000).ok());
}

TEST(ResampleTest, BlockSizeDoesNotChangeTheOutput) {
    const auto input = testing::sine(997, 44100, 30000);
    const auto chunked = resample(input, 44100, 48000);
    for (std::size_t block : {1u, 333u, 30000u}) {
        const auto other = resample(input, 44100, 48000, block);
        ASSERT_EQ(other.size(), chunked.size());
        for (std::size_t i = 0; i < other.size(); ++i) ASSERT_EQ(other[i], chunked[i]) << block << " at " << i;
    }
}

TEST(ResampleTest, OutputIsAlignedWithTheInputAndHasUnitGain) {
    // The converter's delay is removed: output k lies at input time k / ratio.
    struct Case {
        std::uint32_t from, to;
        double hz;
    };
    for (const Case c : {Case{48000, 16000, 1000}, {44100, 48000, 3000}, {16000, 48000, 440}}) {
        const auto out = resample(testing::sine(c.hz, c.from, c.from), c.from, c.to);
        const auto ideal = testing::sine(c.hz, c.to, out.size());
        double worst = 0;
        for (std::size_t i = c.to / 20; i + c.to / 20 < out.size(); ++i) worst = std::max(worst, double(std::abs(out[i] - ideal[i])));
        EXPECT_LT(worst, 2e-3) << c.from << " -> " << c.to;
    }
    // Above the band nothing passes: 9 kHz would alias to 7 kHz at 16 kHz.
    const auto out = resample(testing::sine(9000, 48000, 48000), 48000, 16000);
    double peak = 0;
    for (std::size_t i = 800; i + 800 < out.size(); ++i) peak = std::max(peak, double(std::abs(out[i])));
    EXPECT_LT(peak, 1e-5);
}

// Residual against sox's very-high-quality converter on a sweep through our passband.
// Method: both convert the same sweep; the residual is the energy of their difference over the
// energy of sox's output, away from the first and last 50 ms, in dB.
TEST(ResampleTest, ResidualAgainstSoxOnASineSweep) {
    if (!testing::have_tool("sox")) GTEST_SKIP() << "sox is not installed";
    struct Case {
        std::uint32_t from, to;
        double high_hz;     // top of the sweep: 80 % of the lower Nyquist frequency
        double bound_db;
    };
    orvi::testing::TempDir folder;
    for (const Case c : {Case{44100, 48000, 17640, -90.0}, {48000, 16000, 6400, -90.0}, {16000, 48000, 6400, -90.0}}) {
        const auto input = sweep(c.from, 3.0, 50, c.high_hz);
        testing::write_f32(folder / "in.raw", input);
        auto run = testing::run_tool("sox -t f32 -r " + std::to_string(c.from) + " -c 1 " + (folder / "in.raw").string() +
                                     " -t f32 " + (folder / "out.raw").string() + " rate -v " + std::to_string(c.to));
        ASSERT_EQ(run.exit_code, 0) << run.output;
        const auto reference = testing::read_f32(folder / "out.raw");
        const auto ours = resample(input, c.from, c.to);
        const std::size_t n = std::min(reference.size(), ours.size());
        double error = 0, energy = 0;
        for (std::size_t i = c.to / 20; i + c.to / 20 < n; ++i) {
            error += std::pow(double(ours[i]) - reference[i], 2);
            energy += std::pow(double(reference[i]), 2);
        }
        const double residual_db = 10 * std::log10(error / energy);
        RecordProperty("residual_db_" + std::to_string(c.from) + "_" + std::to_string(c.to), std::to_string(residual_db));
        std::printf("residual against sox rate -v, %u -> %u Hz, sweep 50-%.0f Hz: %.1f dB\n", c.from, c.to, c.high_hz,
                    residual_db);
        EXPECT_LT(residual_db, c.bound_db) << c.from << " -> " << c.to;
    }
}

}  // namespace
}  // namespace orvi::audio
