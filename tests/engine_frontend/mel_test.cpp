// Log-mel front end: its transforms against a direct DFT, its features against a NumPy
// reference for the conventions of the families, and the framing and refusal rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "mel.hpp"
#include "support/python_oracle.hpp"

using transcribe::MelFrontend;
using transcribe::MelFrontendConfig;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Two steady tones with noise on top. The generator is seeded anew on each call, so equal lengths
// give equal signals.
std::vector<float> test_signal(std::size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = 0.4f * static_cast<float>(std::sin(2 * kPi * 440.0 * i / 16000.0)) +
               0.2f * static_cast<float>(std::sin(2 * kPi * 3100.0 * i / 16000.0)) + noise(rng);
    }
    return x;
}

std::vector<std::complex<double>> direct_dft(const std::vector<double>& x) {
    const std::size_t n = x.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> acc = 0;
        // The factor repeats after n steps, so j * k is reduced modulo n to keep the angle within
        // one turn and the rounding error small. For n = 512, 511 * 511 becomes 1.
        for (std::size_t j = 0; j < n; ++j) acc += x[j] * std::polar(1.0, -2 * kPi * double(j * k % n) / n);
        out[k] = acc;
    }
    return out;
}

struct Computed {
    transcribe_status status = TRANSCRIBE_OK;
    std::vector<float> features;
    // The -1 in mels and frames survives when compute refuses its input, which tells a refusal
    // from a count of zero.
    int32_t mels = -1;
    int32_t frames = -1;
};

Computed compute(const MelFrontendConfig& config, const std::vector<float>& x, int32_t threads = 1) {
    MelFrontend fe(config);
    Computed c;
    c.status = fe.compute(x.data(), x.size(), c.features, c.mels, c.frames, threads);
    return c;
}

// Leaves the window and hop lengths at their defaults; the frame counts expected below rest on 400
// and 160 samples.
MelFrontendConfig config_with(const std::string& pad_mode, const std::string& normalize, int n_fft = 512) {
    MelFrontendConfig c;
    c.num_mels = 40;
    c.n_fft = n_fft;
    c.pad_mode = pad_mode;
    c.normalize = normalize;
    return c;
}

}  // namespace

TEST(MelFft, Pow2AndMixedMatchADirectTransform) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uni(-1, 1);
    std::vector<double> x(512);
    for (auto& v : x) v = uni(rng);
    std::vector<std::complex<double>> y(x.begin(), x.end());
    // Works in place on doubles, hence the far tighter bound than for the single-precision
    // transform below.
    transcribe::fft_pow2(y.data(), y.size());
    const auto ref = direct_dft(x);
    for (std::size_t k = 0; k < x.size(); ++k) ASSERT_NEAR(std::abs(y[k] - ref[k]), 0.0, 1e-10) << k;

    // 400 = 16 * 25 mixes halving with an odd remainder, 25 is odd from the start, 6 leaves 3
    // after one halving, and 1 has nothing to split.
    for (std::size_t n : {400u, 25u, 6u, 1u}) {
        std::vector<double> xd(n);
        for (auto& v : xd) v = uni(rng);
        // The samples fill the first n places of a buffer twice that long, and the output has room
        // for 4n values, of which the first n are the result.
        std::vector<float> in(2 * n);
        for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>(xd[i]);
        std::vector<float> cos_t(n), sin_t(n);
        // The tables hold one full turn in n steps and have the length passed as the last
        // argument.
        for (std::size_t i = 0; i < n; ++i) {
            cos_t[i] = static_cast<float>(std::cos(2 * kPi * i / n));
            sin_t[i] = static_cast<float>(std::sin(2 * kPi * i / n));
        }
        std::vector<std::complex<float>> out(4 * n);
        transcribe::fft_mixed(in.data(), n, out.data(), cos_t.data(), sin_t.data(), n);
        const auto r = direct_dft(xd);
        for (std::size_t k = 0; k < n; ++k) {
            // The bound grows with the square root of n, as the size of the sums does for random
            // input: 2e-4 for n = 1 and 4e-3 for n = 400.
            ASSERT_NEAR(std::abs(std::complex<double>(out[k]) - r[k]), 0.0, 2e-4 * std::sqrt(double(n))) << n << " " << k;
        }
    }
}

TEST(MelFilterbank, SlaneyScaleAndAreaNormalisation) {
    // 40 bands up to 8 kHz on a 512-point frame at 16 kHz: each triangle has area 1 in Hz.
    const auto bank = transcribe::slaney_mel_filterbank(16000, 512, 40, 0.0, 8000.0);
    const int bins = 257;
    ASSERT_EQ(bank.size(), 40u * bins);
    for (int m = 2; m < 40; ++m) {
        double area = 0;
        // Sums the weights times the bin width, 16000 / 512 = 31.25 Hz. A triangle sampled at so
        // few bins misses its exact area a little, hence the tolerance of 8 percent.
        for (int k = 0; k < bins; ++k) area += bank[m * bins + k] * (16000.0 / 512);
        EXPECT_NEAR(area, 1.0, 0.08) << m;
    }
    // One band's peak sits at the mid-point of its edges on the mel scale: linear below
    // 1000 Hz (0..1000 Hz peaks at 500 Hz), logarithmic above (1000..2000 Hz peaks at
    // 1000 * sqrt(2) Hz). A 16000-point frame at 16 kHz has 1 Hz bins.
    const struct {
        double lo, hi, peak;
    } bands[] = {{0.0, 1000.0, 500.0}, {1000.0, 2000.0, 1000.0 * std::sqrt(2.0)}};
    for (const auto& b : bands) {
        const auto one = transcribe::slaney_mel_filterbank(16000, 16000, 1, b.lo, b.hi);
        // With 1 Hz bins the index of the largest weight is its frequency in Hz. Both bands are
        // 1000 Hz wide, so both peaks are 0.002 high although they lie at different places in
        // their bands.
        const auto peak = std::max_element(one.begin(), one.end()) - one.begin();
        EXPECT_NEAR(double(peak), b.peak, 1.0) << b.lo;
        // area normalisation: height 2 / (hi - lo)
        EXPECT_NEAR(one[peak], 2.0 / (b.hi - b.lo), 2.0 / (b.hi - b.lo) * 0.01);
    }
}

TEST(MelFrontend, MatchesNumpyReferenceForEachConvention) {
    struct Case {
        const char* name;
        MelFrontendConfig config;
        double tolerance;
        // Cases that name no length take 16123 samples, which do not end on a hop. The two minimal
        // cases override it.
        std::size_t n = 16000 + 123;
    };
    auto make = [](int n_fft, int mels, float pre, const char* pad, const char* window, const char* norm,
                   float floor = 0.0f, float f_max = 8000.0f) {
        MelFrontendConfig c;
        c.n_fft = n_fft;
        c.num_mels = mels;
        c.pre_emphasis = pre;
        c.pad_mode = pad;
        c.window = window;
        c.normalize = norm;
        c.log_floor = floor;
        c.f_max = f_max;
        return c;
    };
    // The lengths 512 and 400 lead through the power-of-two and the mixed transform. 257 samples
    // are n_fft / 2 + 1, and 160 are one hop; FrameCountsAndRefusals shows that one sample less is
    // refused in these two modes.
    const std::vector<Case> cases = {
        {"whisper", make(400, 80, 0.0f, "reflect", "hann_periodic", "per_utterance"), 2e-5},
        {"parakeet", make(512, 128, 0.97f, "constant", "hann_symmetric", "per_feature"), 2e-5},
        {"per_feature_mixed", make(400, 64, 0.97f, "reflect", "hann_symmetric", "per_feature", 0.0f, 7600.0f), 1e-3},
        {"global", make(400, 128, 0.0f, "reflect", "hann_periodic", "global"), 5e-5},
        {"raw_none", make(512, 80, 0.0f, "none", "hann_symmetric", "none"), 1e-5},
        {"floor_centred", make(512, 80, 0.5f, "reflect", "hann_periodic", "none", 1e-3f), 1e-5},
        // the shortest reflect input: the mirrored ends reach the first and the last sample
        {"reflect_minimal", make(512, 40, 0.97f, "reflect", "hann_symmetric", "none"), 1e-5, 257},
        {"constant_minimal", make(400, 40, 0.97f, "constant", "hann_periodic", "none"), 1e-4, 160},
    };
    orvi::testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> x = test_signal(c.n);
        orvi::testing::write_binary(dir.file("x.f32"), x);
        // Three threads, so the comparison with the reference also covers frames computed in
        // separate shares.
        const Computed got = compute(c.config, x, 3);
        ASSERT_EQ(got.status, TRANSCRIBE_OK);
        const MelFrontendConfig& k = c.config;
        std::vector<std::string> args = {"mel", dir.file("x.f32").string(), dir.file("ref.f32").string()};
        // std::to_string writes floats with six decimals. That is enough for the values here, such
        // as 0.97 and 0.001, but a floor below 5e-7 would reach the reference as zero.
        auto kv = [&](const std::string& key, const std::string& value) { args.push_back(key + "=" + value); };
        kv("sample_rate", std::to_string(k.sample_rate));
        kv("num_mels", std::to_string(k.num_mels));
        kv("n_fft", std::to_string(k.n_fft));
        kv("win_length", std::to_string(k.win_length));
        kv("hop_length", std::to_string(k.hop_length));
        kv("pre_emphasis", std::to_string(k.pre_emphasis));
        kv("f_min", std::to_string(k.f_min));
        kv("f_max", std::to_string(k.f_max));
        kv("pad_mode", k.pad_mode);
        kv("window", k.window);
        kv("normalize", k.normalize);
        kv("global_log_mel_max", std::to_string(k.global_log_mel_max));
        kv("log_floor", std::to_string(k.log_floor));
        ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "frontend_oracle.py", args))
            << orvi::testing::oracle_log(dir);
        const auto ref = orvi::testing::read_binary<float>(dir.file("ref.f32"));
        ASSERT_EQ(got.features.size(), ref.size());
        ASSERT_EQ(got.mels, k.num_mels);
        // The features lie band by band, frames side by side within a band. That is why the
        // message below gets the band from at / frames and the frame from at % frames.
        ASSERT_EQ(static_cast<std::size_t>(got.mels) * got.frames, ref.size());
        double worst = 0;
        std::size_t at = 0;
        for (std::size_t i = 0; i < ref.size(); ++i) {
            const double d = std::abs(double(got.features[i]) - ref[i]);
            if (d > worst) worst = d, at = i;
        }
        EXPECT_LE(worst, c.tolerance) << "at band " << at / got.frames << " frame " << at % got.frames
                                      << ": " << got.features[at] << " vs " << ref[at];
    }
}

TEST(MelFrontend, FrameCountsAndRefusals) {
    // The centred modes give n / 160 + 1 frames: 160 samples make 2 and 480000 make 3001. Mode
    // none gives (n - 400) / 160 + 1, so 559 samples make 1 and 560 make 2. per_utterance drops
    // the last frame: 3001 becomes 3000, 2 becomes 1, and the single frame of 400 samples becomes
    // none, which is refused. Reflection needs more than n_fft / 2 = 256 samples to mirror.
    const struct {
        const char* pad;
        const char* norm;
        std::size_t n;
        transcribe_status status;
        int32_t frames;
    } cases[] = {
        {"constant", "per_feature", 159, TRANSCRIBE_ERR_INVALID_ARGUMENT, -1},
        {"constant", "per_feature", 160, TRANSCRIBE_OK, 2},
        {"reflect", "per_feature", 256, TRANSCRIBE_ERR_INVALID_ARGUMENT, -1},  // n = n_fft/2
        {"reflect", "per_feature", 257, TRANSCRIBE_OK, 2},
        {"none", "none", 399, TRANSCRIBE_ERR_INVALID_ARGUMENT, -1},
        {"none", "none", 400, TRANSCRIBE_OK, 1},
        {"none", "none", 559, TRANSCRIBE_OK, 1},
        {"none", "none", 560, TRANSCRIBE_OK, 2},
        {"none", "per_utterance", 560, TRANSCRIBE_OK, 1},
        {"none", "per_utterance", 400, TRANSCRIBE_ERR_INVALID_ARGUMENT, -1},  // F' = 0
        {"reflect", "per_utterance", 480000, TRANSCRIBE_OK, 3000},
        {"reflect", "per_feature", 480000, TRANSCRIBE_OK, 3001},
        {"reflect", "none", 480000, TRANSCRIBE_OK, 3001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pad) + " " + c.norm + " n=" + std::to_string(c.n));
        const std::vector<float> x = test_signal(c.n);
        MelFrontend fe(config_with(c.pad, c.norm));
        // A marker: a refusal must leave the output as it was, unlike the filter-bank front end,
        // which empties it.
        std::vector<float> features = {42.0f};
        int32_t mels = -1, frames = -1;
        // A thread count of 0 is accepted too and gives the same frames.
        EXPECT_EQ(fe.compute(x.data(), x.size(), features, mels, frames, 0), c.status);
        EXPECT_EQ(frames, c.frames);
        if (c.status != TRANSCRIBE_OK) {
            EXPECT_EQ(features, std::vector<float>{42.0f});  // untouched
            EXPECT_EQ(mels, -1);
        } else {
            EXPECT_EQ(features.size(), 40u * static_cast<std::size_t>(frames));
            // constant padding with two frames leaves one valid frame for the statistics
            for (float v : features) ASSERT_TRUE(std::isfinite(v));
        }
    }
    MelFrontend fe(config_with("reflect", "per_feature"));
    std::vector<float> features;
    int32_t mels = 0, frames = 0;
    // A null pointer is refused whatever length comes with it.
    EXPECT_EQ(fe.compute(nullptr, 1000, features, mels, frames, 1), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(MelFrontend, NormalisationInvariants) {
    const std::vector<float> x = test_signal(16000);
    {  // per_utterance: clamped at max - 8, scaled: every value in [(G-4)/4, (G+4)/4]
        const Computed c = compute(config_with("reflect", "per_utterance"), x);
        const float top = *std::max_element(c.features.begin(), c.features.end());
        for (float v : c.features) {
            // Clamping keeps values within 8 of the maximum, and the division by 4 turns that span
            // into 2.
            ASSERT_GE(v, top - 2.0f - 1e-6f);
            ASSERT_LE(v, top);
        }
    }
    {  // global: never below (1.5 - 8 + 4) / 4
        // Silence lies far below the fixed limit, so the smallest value is the limit itself: (1.5
        // - 8 + 4) / 4 = -0.625.
        const Computed c = compute(config_with("reflect", "global"), std::vector<float>(16000, 0.0f));
        for (float v : c.features) ASSERT_GE(v, -0.625f - 1e-6f);
        EXPECT_FLOAT_EQ(*std::min_element(c.features.begin(), c.features.end()), -0.625f);
    }
    {  // none, centred: the last column is zero; mode none clears nothing
        // Row m starts at m * frames, so its last column is at m * frames + frames - 1. The signal
        // does not fade out, so a zero there comes from clearing the column and not from the
        // audio.
        const Computed c = compute(config_with("reflect", "none"), x);
        for (int m = 0; m < c.mels; ++m) EXPECT_EQ(c.features[m * c.frames + c.frames - 1], 0.0f);
        const Computed d = compute(config_with("none", "none"), x);
        for (int m = 0; m < d.mels; ++m) EXPECT_NE(d.features[m * d.frames + d.frames - 1], 0.0f);
    }
    {  // per_feature: reflect rows have mean 0; constant leaves out and zeroes the last frame
        const Computed r = compute(config_with("reflect", "per_feature"), x);
        for (int m = 0; m < r.mels; ++m) {
            double sum = 0;
            // Here the last frame is part of the mean; leaving it out would move the sum away from
            // zero.
            for (int t = 0; t < r.frames; ++t) sum += r.features[m * r.frames + t];
            EXPECT_NEAR(sum / r.frames, 0.0, 1e-4) << m;
        }
        const Computed c = compute(config_with("constant", "per_feature"), x);
        for (int m = 0; m < c.mels; ++m) {
            double sum = 0;
            // Stops one frame early: the statistics come from the valid frames only, and the last
            // one is set to zero afterwards.
            for (int t = 0; t < c.frames - 1; ++t) sum += c.features[m * c.frames + t];
            EXPECT_NEAR(sum / (c.frames - 1), 0.0, 1e-4) << m;
            EXPECT_EQ(c.features[m * c.frames + c.frames - 1], 0.0f);
        }
    }
    {  // silence with normalize none: ln(2^-24), or ln(floor) with a floor, for any n_fft
        // Both transforms must give exact zeros for silence, so that only the guard inside the
        // logarithm remains: about -16.64 without a floor and -0.69 with a floor of 0.5.
        for (int n_fft : {512, 400}) {
            MelFrontendConfig cfg = config_with("none", "none", n_fft);
            const Computed a = compute(cfg, std::vector<float>(2000, 0.0f));
            for (float v : a.features) ASSERT_FLOAT_EQ(v, std::log(5.9604644775390625e-8f));
            cfg.log_floor = 0.5f;
            const Computed b = compute(cfg, std::vector<float>(2000, 0.0f));
            for (float v : b.features) ASSERT_FLOAT_EQ(v, std::log(0.5f));
        }
    }
}

TEST(MelFrontend, SameOutputForAnyThreadCount) {
    const std::vector<float> x = test_signal(8000);
    for (int n_fft : {512, 400}) {
        const MelFrontendConfig cfg = config_with("reflect", "per_feature", n_fft);
        const Computed one = compute(cfg, x, 1);
        for (int threads : {0, 3, 100}) {
            // Compared for equality, not closeness: how frames are shared among threads must not
            // change a single bit. 8000 samples make 51 frames, so 100 threads already outnumber
            // them here.
            EXPECT_EQ(compute(cfg, x, threads).features, one.features) << n_fft << " " << threads;
        }
        // more threads than frames: three frames
        const std::vector<float> tiny = test_signal(320);
        EXPECT_EQ(compute(cfg, tiny, 100).features, compute(cfg, tiny, 1).features);
    }
}

TEST(MelFrontend, WindowPlacementAndGivenTables) {
    MelFrontendConfig cfg;
    // The 400 window values sit in the middle of the 512-point frame, at 56 to 455, with zeros on
    // both sides.
    cfg.window = "hann";  // anything but "hann_periodic" is symmetric
    MelFrontend symmetric(cfg);
    EXPECT_EQ(symmetric.window()[56], 0.0);          // (512 - 400) / 2 = 56: first value
    EXPECT_NEAR(symmetric.window()[56 + 399], 0.0, 1e-15);
    EXPECT_EQ(symmetric.window()[55], 0.0);
    cfg.window = "hann_periodic";
    MelFrontend periodic(cfg);
    // The periodic form divides by 400 where the symmetric one divides by 399, so its last value
    // is small but not zero.
    EXPECT_GT(periodic.window()[56 + 399], 0.0);

    // Mode none puts the window at the start of the frame, the centred modes at 56. That offset
    // follows from win_length and not from the number of values given: three values centred by
    // their own length would start at 254.
    cfg.window_values = {1.0f, 2.0f, 3.0f};  // shorter than win_length: the rest stays zero
    cfg.pad_mode = "none";
    MelFrontend given_none(cfg);
    EXPECT_EQ(given_none.window()[0], 1.0);
    EXPECT_EQ(given_none.window()[2], 3.0);
    EXPECT_EQ(given_none.window()[3], 0.0);
    cfg.pad_mode = "constant";
    MelFrontend given_centred(cfg);
    EXPECT_EQ(given_centred.window()[56], 1.0);
    EXPECT_EQ(given_centred.window()[0], 0.0);

    // A given filter bank replaces the computed one: sample rate and band edges are ignored.
    MelFrontendConfig fb;
    fb.num_mels = 2;
    // Two bands of 512 / 2 + 1 = 257 bins, with a single weight in each. Computing a bank from a
    // sample rate of 1 Hz and a lower edge of 5000 Hz could not give this table, so equality shows
    // that it was taken as given.
    fb.mel_filterbank.assign(2 * 257, 0.0f);
    fb.mel_filterbank[10] = 1.0f;
    fb.mel_filterbank[257 + 20] = 1.0f;
    fb.sample_rate = 1;
    fb.f_min = 5000;
    MelFrontend given(fb);
    EXPECT_EQ(given.filterbank(), fb.mel_filterbank);

    // An unrecognised pad mode is reflect; an unrecognised normalisation is per-feature.
    const std::vector<float> x = test_signal(4000);
    MelFrontendConfig odd = config_with("mirror", "zscore");
    EXPECT_EQ(compute(odd, x).features, compute(config_with("reflect", "per_feature"), x).features);
}

TEST(MelFrontend, BrokenSettingsAreRefusedNotRead) {
    const std::vector<float> x = test_signal(4000);
    // Starts from default settings and changes one thing. Both calls must refuse: a front end
    // whose init failed must not go on to compute with tables that were never filled.
    auto broken = [&](auto mutate) {
        MelFrontendConfig cfg;
        mutate(cfg);
        MelFrontend fe;
        const transcribe_status init = fe.init(cfg);
        std::vector<float> f;
        int32_t m = 0, t = 0;
        return init == TRANSCRIBE_ERR_INVALID_ARGUMENT &&
               fe.compute(x.data(), x.size(), f, m, t, 1) == TRANSCRIBE_ERR_INVALID_ARGUMENT;
    };
    EXPECT_TRUE(broken([](MelFrontendConfig& c) { c.hop_length = 0; }));
    // Longer than the default 512-point frame, so the window would not fit into it.
    EXPECT_TRUE(broken([](MelFrontendConfig& c) { c.win_length = 600; }));
    EXPECT_TRUE(broken([](MelFrontendConfig& c) { c.num_mels = -1; }));
    // A given bank must hold num_mels rows of 257 weights; ten values would be read past their
    // end.
    EXPECT_TRUE(broken([](MelFrontendConfig& c) { c.mel_filterbank.assign(10, 1.0f); }));
    // Tables a model file could make gigabytes long.
    EXPECT_TRUE(broken([](MelFrontendConfig& c) { c.n_fft = 1 << 30; }));
    // 2^20 bands of 257 bins are about 269 million weights, over a gigabyte as floats.
    EXPECT_TRUE(broken([](MelFrontendConfig& c) { c.num_mels = 1 << 20; }));
    // An odd n_fft in a centred mode with hop dividing n reads one zero past the tail.
    MelFrontendConfig odd = config_with("constant", "none", 401);
    // 1600 samples with 200 zeros on each side are 2000 values. The eleventh frame starts at 10 *
    // 160 = 1600 and needs 401 values, up to 2001, so its last one has to be taken as zero and not
    // read from memory.
    odd.win_length = 401;
    const Computed c = compute(odd, test_signal(1600));
    EXPECT_EQ(c.status, TRANSCRIBE_OK);
    EXPECT_EQ(c.frames, 11);
    // A one-sample symmetric window is 1, not a division by zero.
    MelFrontendConfig one;
    one.win_length = 1;
    MelFrontend fe(one);
    // A window of one sample is centred at (512 - 1) / 2 = 255.
    EXPECT_EQ(fe.window()[255], 1.0);
}
