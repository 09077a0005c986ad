// Filter-bank front end: features against a NumPy reference on the HTK mel scale, the
// low-frame-rate stacking, CMVN, the floors and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "fbank.hpp"
#include "support/python_oracle.hpp"

using transcribe::FbankFrontend;
using transcribe::FbankFrontendConfig;

namespace {

constexpr double kPi = 3.14159265358979323846;
// About -15.94: the value of a band whose energy is at or below the floor.
const float kFloorLog = std::log(1.1920929e-7f);

// out_dim has to equal num_mels * lfr_m, 560 for 7 stacked rows and 80 for one, or init refuses
// the settings. Windows are 25 ms long and 10 ms apart; lfr_m rows are joined into one and the
// next starts lfr_n rows later.
FbankFrontendConfig sensevoice_like(int lfr_m = 7, int lfr_n = 6) {
    FbankFrontendConfig c;
    c.num_mels = 80;
    c.sample_rate = 16000;
    c.win_length = 400;
    c.hop_length = 160;
    c.lfr_m = lfr_m;
    c.lfr_n = lfr_n;
    c.out_dim = 80 * lfr_m;
    return c;
}

// A tone whose frequency rises as 200 + 3000 t Hz (the derivative of the phase), so one second
// sweeps from 200 to 3200 Hz. The fixed seed gives the same samples on each call, which lets tests
// compare two runs made from separate calls.
std::vector<float> chirp(std::size_t n, unsigned seed = 5) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / 16000.0;
        x[i] = 0.3f * static_cast<float>(std::sin(2 * kPi * (200.0 + 1500.0 * t) * t)) + noise(rng);
    }
    return x;
}

std::vector<float> run(const FbankFrontendConfig& config, const std::vector<float>& x, int32_t* n_out = nullptr) {
    FbankFrontend fe(config);
    // Starts with a stray value: compute must replace the contents, not append to them, and leave
    // the vector empty when there is no frame.
    std::vector<float> out = {42.0f};
    const int32_t n = fe.compute(x.data(), x.size(), out);
    if (n_out) *n_out = n;
    return out;
}

}  // namespace

TEST(Fbank, MatchesNumpyReference) {
    // 16077 samples do not end on a hop: (16077 - 400) / 160 + 1 gives 98 frames, and the samples
    // left over make no further one.
    const std::vector<float> x = chirp(16000 + 77);
    orvi::testing::TempDir dir;
    orvi::testing::write_binary(dir.file("x.f32"), x);
    for (bool upscale : {true, false}) {
        for (auto [m, n] : {std::pair{7, 6}, std::pair{1, 1}}) {
            SCOPED_TRACE("upscale " + std::to_string(upscale) + " lfr " + std::to_string(m) + "/" + std::to_string(n));
            FbankFrontendConfig cfg = sensevoice_like(m, n);
            cfg.upscale_samples = upscale;
            int32_t n_out = 0;
            const std::vector<float> got = run(cfg, x, &n_out);
            ASSERT_TRUE(orvi::testing::run_python(
                dir, orvi::testing::test_source_dir() / "frontend_oracle.py",
                {"fbank", dir.file("x.f32").string(), dir.file("ref.f32").string(), "sample_rate=16000",
                 "num_mels=80", "win_length=400", "hop_length=160", "lfr_m=" + std::to_string(m),
                 "lfr_n=" + std::to_string(n), std::string("upscale_samples=") + (upscale ? "1" : "0")}))
                << orvi::testing::oracle_log(dir);
            const auto ref = orvi::testing::read_binary<float>(dir.file("ref.f32"));
            ASSERT_EQ(got.size(), ref.size());
            // n_out counts stacked rows, not the frames before stacking, hence the factor out_dim.
            ASSERT_EQ(static_cast<std::size_t>(n_out) * cfg.out_dim, ref.size());
            double worst = 0;
            for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(double(got[i]) - ref[i]));
            EXPECT_LT(worst, 2e-3);
        }
    }
}

TEST(Fbank, LowFrameRateStacksClampedRows) {
    // T = 7 frames: (n - 400) / 160 + 1 = 7 with n = 1360.
    const std::vector<float> x = chirp(1360);
    int32_t single_n = 0;
    const std::vector<float> rows = run(sensevoice_like(1, 1), x, &single_n);
    ASSERT_EQ(single_n, 7);
    int32_t n_out = 0;
    const std::vector<float> stacked = run(sensevoice_like(7, 6), x, &n_out);
    ASSERT_EQ(n_out, 2);
    // Output row i takes the frames 6i - 3 to 6i + 3, clamped to 0..6. Row 0 wants -3..3 and
    // repeats frame 0; row 1 wants 3..9 and repeats frame 6.
    const int expected_rows[2][7] = {{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 6, 6, 6}};
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 7; ++j) {
            for (int b = 0; b < 80; ++b) {
                // Stacking only copies, so the values must be equal to the bit. For i = 1, j = 2
                // the block at 9 * 80 is compared with frame 5 at 5 * 80.
                ASSERT_EQ(stacked[(i * 7 + j) * 80 + b], rows[expected_rows[i][j] * 80 + b]) << i << " " << j;
            }
        }
    }
}

TEST(Fbank, ShortInputAndSingleFrame) {
    int32_t n_out = -1;
    // One sample short of a window gives no frame; the input is not padded.
    EXPECT_TRUE(run(sensevoice_like(), chirp(399), &n_out).empty());
    EXPECT_EQ(n_out, 0);
    FbankFrontend fe(sensevoice_like());
    std::vector<float> out = {1.0f};
    // A null pointer counts as no input even with a length beside it, and the old contents are
    // cleared.
    EXPECT_EQ(fe.compute(nullptr, 1000, out), 0);
    EXPECT_TRUE(out.empty());

    const std::vector<float> one = run(sensevoice_like(), chirp(400), &n_out);
    ASSERT_EQ(n_out, 1);
    ASSERT_EQ(one.size(), 7u * 80);
    // With a single frame the clamping leads to frame 0 from both sides, so the seven blocks are
    // copies of one.
    for (int j = 1; j < 7; ++j) {
        for (int b = 0; b < 80; ++b) ASSERT_EQ(one[j * 80 + b], one[b]);
    }
}

TEST(Fbank, TransformLengthIsNextPowerOfTwo) {
    // A power of two stays as it is, and one more sample doubles it: 512 gives 512, 513 gives
    // 1024. A bank row has fft / 2 + 1 bins, so 257 for a window of 400.
    const struct {
        int win, fft;
    } cases[] = {{400, 512}, {512, 512}, {513, 1024}, {1, 1}, {2, 2}};
    for (const auto& c : cases) {
        FbankFrontendConfig cfg = sensevoice_like(1, 1);
        cfg.win_length = c.win;
        FbankFrontend fe(cfg);
        EXPECT_EQ(fe.fft_size(), c.fft) << c.win;
        EXPECT_EQ(fe.mel_banks().size(), 80u * (c.fft / 2 + 1)) << c.win;
    }
    FbankFrontendConfig cfg = sensevoice_like(1, 1);
    cfg.win_length = 1;
    // The usual window formula divides by length - 1, which is zero here; the single weight must
    // come out as 1.
    EXPECT_EQ(FbankFrontend(cfg).window(), std::vector<float>{1.0f});
}

TEST(Fbank, FloorsScalingAndCmvn) {
    // Silence and a constant (removed with the DC offset) both give the floor in every band.
    for (float level : {0.0f, 0.25f}) {
        for (bool upscale : {true, false}) {
            FbankFrontendConfig cfg = sensevoice_like(1, 1);
            cfg.upscale_samples = upscale;
            for (float v : run(cfg, std::vector<float>(2000, level))) ASSERT_FLOAT_EQ(v, kFloorLog) << level;
        }
    }
    // Upscaling multiplies energies by 32768^2 wherever the floor does not apply.
    const std::vector<float> x = chirp(4000);
    FbankFrontendConfig plain = sensevoice_like(1, 1);
    plain.upscale_samples = false;
    const std::vector<float> lo = run(plain, x);
    const std::vector<float> hi = run(sensevoice_like(1, 1), x);
    ASSERT_EQ(lo.size(), hi.size());
    int compared = 0;
    for (std::size_t i = 0; i < lo.size(); ++i) {
        // Near the floor the quiet run is clamped and the loud one may not be, so their difference
        // says nothing there.
        if (lo[i] <= kFloorLog + 1.0f) continue;
        // Energy grows with the square of the samples: ln(32768^2) = 30 ln 2 = 20.794415.
        EXPECT_NEAR(hi[i] - lo[i], 20.794415, 2e-3) << i;
        ++compared;
    }
    // Keeps the test from passing with nearly everything skipped: 23 frames of 80 bands are 1840
    // values, and more than 920 must have been compared.
    EXPECT_GT(compared, static_cast<int>(lo.size() / 2));

    FbankFrontendConfig cmvn = sensevoice_like(1, 1);
    cmvn.apply_cmvn = true;
    for (int d = 0; d < 80; ++d) {
        // The shift is added before the scale is applied. Band 3 has shift 1.5 and scale 1/4, so a
        // value v becomes (v + 1.5) / 4; the other order would give v / 4 + 1.5.
        cmvn.cmvn_shift.push_back(0.5f * d);
        cmvn.cmvn_scale.push_back(1.0f / (d + 1));
    }
    const std::vector<float> mapped = run(cmvn, x);
    ASSERT_EQ(mapped.size(), hi.size());
    for (std::size_t i = 0; i < hi.size(); ++i) {
        const int d = static_cast<int>(i % 80);
        ASSERT_FLOAT_EQ(mapped[i], (hi[i] + 0.5f * d) * (1.0f / (d + 1)));
    }
}

TEST(Fbank, BrokenSettingsAreRefusedNotRead) {
    const std::vector<float> x = chirp(4000);
    // Each entry breaks settings that are valid otherwise. Where num_mels changes, out_dim changes
    // with it, so the refusal is due to the band count and not to a mismatch of the two. The last
    // one gives 3 scales for 560 dimensions.
    const std::vector<void (*)(FbankFrontendConfig&)> breakers = {
        [](FbankFrontendConfig& c) { c.out_dim = 81; },
        [](FbankFrontendConfig& c) { c.hop_length = 0; },
        [](FbankFrontendConfig& c) { c.lfr_n = 0; },
        [](FbankFrontendConfig& c) { c.num_mels = 0; c.out_dim = 0; },
        [](FbankFrontendConfig& c) { c.win_length = 1 << 28; },
        [](FbankFrontendConfig& c) { c.num_mels = 1 << 20; c.out_dim = c.num_mels * c.lfr_m; },
        [](FbankFrontendConfig& c) { c.apply_cmvn = true; c.cmvn_shift.assign(c.out_dim, 0.0f); c.cmvn_scale.assign(3, 1.0f); },
    };
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        FbankFrontendConfig cfg = sensevoice_like();
        breakers[i](cfg);
        FbankFrontend fe;
        EXPECT_EQ(fe.init(cfg), TRANSCRIBE_ERR_INVALID_ARGUMENT) << i;
        std::vector<float> out = {1.0f};
        // After a failed init the object must still be callable: it yields no rows and empties the
        // output.
        EXPECT_EQ(fe.compute(x.data(), x.size(), out), 0) << i;
        EXPECT_TRUE(out.empty()) << i;
    }
}
