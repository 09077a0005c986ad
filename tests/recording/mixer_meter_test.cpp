// Channel mixer, capture ring and level meter.
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "audio/detail/capture_ring.hpp"
#include "audio/detail/mic_mix.hpp"
#include "audio/detail/spectrum.hpp"

namespace orvi::audio {
namespace {

// Checks the steps between the microphone callback and the level display, each on its own and with
// fixed input. The mixer takes interleaved samples one at a time and returns a mono value when a
// frame is complete, so mix_all yields one value per whole frame. With two channels an aligner
// inside the mixer also searches for the delay between them. The capture callbacks mix in the same
// way and put the result into a bounded ring. The level meter gathers samples into blocks and
// turns windows of 512 samples into sixteen bands.
std::vector<float> mix_all(ChannelMixer& mixer, const std::vector<float>& interleaved) {
    std::vector<float> out;
    for (float x : interleaved)
        if (auto m = mix_input_sample(mixer, x)) out.push_back(*m);
    return out;
}

TEST(ChannelMixer, AveragesFramesAndSanitisesSamples) {
    struct Case {
        std::uint16_t channels;
        std::vector<float> in;
        std::vector<float> out;
    };
    const float nan = std::nanf("");
    const float inf = INFINITY;
    // Finite values are clamped to -1 and 1, while NaN and infinity become 0. In the six-channel
    // row the first frame gives 0.6 / 6 = 0.1 and the second (5 - 1) / 6.
    const std::vector<Case> cases = {
        {1, {0.5f, 2.0f, -3.0f, nan, inf}, {0.5f, 1.0f, -1.0f, 0.0f, 0.0f}},
        {0, {0.25f, -0.25f}, {0.25f, -0.25f}},  // 0 channels is mono
        {6, {0.6f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1, 1, 1, 1, 1, -1}, {0.1f, 4.0f / 6.0f}},
        {3, {0.3f, 0.3f, 0.3f, 0.9f}, {0.3f}},  // a partial frame gives nothing yet
    };
    for (const auto& c : cases) {
        ChannelMixer mixer(c.channels, 48000);
        // None of these channel counts gets an aligner; the stereo mixers below do.
        EXPECT_EQ(mixer.aligner, nullptr);
        const auto out = mix_all(mixer, c.in);
        ASSERT_EQ(out.size(), c.out.size()) << c.channels;
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-6) << c.channels << " @" << i;
    }
}

TEST(ChannelAligner, SettlesOnTheDelayOfALateLeftChannel) {
    const std::uint32_t rate = 48000;
    ChannelMixer mixer(2, rate);
    ASSERT_NE(mixer.aligner, nullptr);
    const int k = mixer.aligner->max_lag;
    // Half a millisecond at 48000 Hz; the 8 frames at 16000 Hz further down are the same time.
    EXPECT_EQ(k, 24);
    // Noise-like voice stand-in; the left channel is 3 samples late.
    std::vector<float> right(rate);
    // A fixed seed gives the same noise on every run, and the unsigned multiplication may wrap.
    std::uint32_t seed = 7;
    for (auto& x : right) {
        seed = seed * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly; the result lies from -0.4 up to
        // but not including 0.4.
        x = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.8f;
    }
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < right.size(); ++i) {
        interleaved.push_back(i >= 3 ? right[i - 3] : 0.0f);
        interleaved.push_back(right[i]);
    }
    const auto out = mix_all(mixer, interleaved);
    // A negative lag means that the left channel is late. Reading left 21 frames back and right 24
    // frames back meets the same sound, as left is already 3 late. Only the last 2000 frames are
    // compared, since earlier ones were mixed before the lag settled.
    EXPECT_EQ(mixer.aligner->lag, -3);  // lag index K - 3
    // Once settled, the output is the right channel delayed by K frames.
    for (std::size_t i = out.size() - 2000; i < out.size(); ++i) ASSERT_NEAR(out[i], right[i - k], 1e-5) << i;
}

TEST(ChannelAligner, ACrossFadeStartsOnThePreviousLagAndEndsOnTheNew) {
    // Serves only to show the sizes at 16000 Hz; the mixer below has an aligner of its own.
    ChannelAligner a(16000);
    ASSERT_EQ(a.max_lag, 8);
    ASSERT_EQ(a.block, 160u);
    ChannelMixer mixer(2, 16000);
    // Equal smoothed values: the larger lag index wins, and a switch needs a positive best.
    mixer.aligner->smoothed.fill(0.0f);
    // 160 frames of two samples make one block, at the end of which the aligner chooses its lag.
    for (int i = 0; i < 160; ++i) {
        (void)mix_input_sample(mixer, 0.0f);
        (void)mix_input_sample(mixer, 0.0f);
    }
    EXPECT_EQ(mixer.aligner->lag, 0);  // best value 0 never switches
    // Two equal peaks at indexes 2 and 4. The silent block that follows favours neither, so index
    // 4 wins and the lag becomes 4 - 8 = -4.
    mixer.aligner->smoothed[2] = 5.0f;
    mixer.aligner->smoothed[4] = 5.0f;
    for (int i = 0; i < 160; ++i) {
        (void)mix_input_sample(mixer, 0.0f);
        (void)mix_input_sample(mixer, 0.0f);
    }
    EXPECT_EQ(mixer.aligner->lag, 4 - 8);
    EXPECT_EQ(mixer.aligner->previous_lag, 0);
    // The fade is still at its full length of one block, because no frame has been mixed since the
    // switch.
    EXPECT_EQ(mixer.aligner->fade, 160u);
}

TEST(CaptureRing, AFullRingDropsAndSetsOverflow) {
    CaptureRing ring(4);
    CaptureCells cells;
    // The state works on this ring and these cells, not on copies, so both are declared first and
    // outlive it.
    CallbackState state{ring, cells, ChannelMixer(1, 4)};
    const std::vector<float> five = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    // Set before the callback runs, as entries carry the generation that was current when they
    // were pushed.
    cells.generation = 9;
    capture_callback_f32(state, five);
    EXPECT_TRUE(cells.overflow.load());
    EXPECT_FALSE(cells.callback_busy.load());
    // The fifth sample is the one lost: a full ring keeps what it holds and drops the newcomer.
    ASSERT_EQ(ring.available(), 4u);
    for (float want : {0.1f, 0.2f, 0.3f, 0.4f}) {
        auto entry = ring.pop();
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->generation, 9u);
        EXPECT_FLOAT_EQ(entry->sample, want);
    }
    EXPECT_FALSE(ring.pop());
    // Integer formats convert around zero.
    const std::vector<std::int16_t> i16 = {-32768, 16384};
    // The ring was emptied above, so the four integer samples fit. Signed values are divided by
    // 32768, and unsigned ones have 32768 subtracted first, so 0 becomes -1 and 32768 becomes 0.
    capture_callback_i16(state, i16);
    const std::vector<std::uint16_t> u16 = {0, 32768};
    capture_callback_u16(state, u16);
    for (float want : {-1.0f, 0.5f, -1.0f, 0.0f}) EXPECT_FLOAT_EQ(ring.pop()->sample, want);
}

TEST(LevelMeter, BandRangesSpan80HzTo6kHz) {
    // Ranges are bins with the end excluded. A bin of the 512-sample window is 93.75 Hz wide here,
    // so 80 Hz falls into bin 0 and 6 kHz is bin 64. Low bands may share a bin, but none is empty.
    const BandRanges at48 = compute_band_ranges(48000);
    const BandRanges want48 = {{{0, 1}, {1, 2}, {1, 3}, {3, 4}, {4, 7}, {7, 9}, {9, 12}, {12, 16}, {16, 20}, {20, 25},
                                {25, 30}, {30, 36}, {36, 42}, {42, 49}, {49, 56}, {56, 64}}};
    EXPECT_EQ(at48, want48);
    // Bins are 31.25 Hz wide at this rate: 80 Hz falls into bin 2 and 6 kHz is bin 192.
    const BandRanges at16 = compute_band_ranges(16000);
    const BandRanges want16 = {{{2, 3}, {3, 5}, {5, 9}, {9, 14}, {14, 21}, {21, 29}, {29, 38}, {38, 49}, {49, 62},
                                {62, 76}, {76, 92}, {92, 109}, {109, 127}, {127, 147}, {147, 169}, {169, 192}}};
    EXPECT_EQ(at16, want16);
    // At 8 kHz the top edge is half the rate: bin 256.
    EXPECT_EQ(compute_band_ranges(8000)[15].second, 256u);
}

TEST(LevelMeter, OneKilohertzSineLightsBandSixAndSilenceNone) {
    LevelMeter meter(48000, ProcessingChain{});
    std::vector<float> sine(512);
    for (std::size_t i = 0; i < 512; ++i) sine[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / 48000));
    const auto raw = spectrum_band_levels(meter, sine.data());
    // Full scale clamps: band 6 (bins 9–11, 1 kHz at bin 10.7) reaches the top, and so do
    // band 7 (its window leakage) and band 0 (the windowed remainder of the mean); nothing
    // above 1.5 kHz lights.
    EXPECT_FLOAT_EQ(raw[6], 1.0f);
    EXPECT_FLOAT_EQ(*std::max_element(raw.begin(), raw.end()), raw[6]);
    EXPECT_LT(raw[3], 0.01f);
    for (std::size_t k = 8; k < 16; ++k) EXPECT_LT(raw[k], 0.01f) << k;
    // At a tenth of full scale band 6 stands above its neighbours.
    std::vector<float> quiet(512);
    for (std::size_t i = 0; i < 512; ++i) quiet[i] = sine[i] * 0.1f;
    const auto low = spectrum_band_levels(meter, quiet.data());
    EXPECT_GT(low[6], low[5]);
    EXPECT_GT(low[6], low[8]);
    analyse_spectrum(meter, sine.data());
    // Smoothing mixes neighbours, never the edge bands.
    EXPECT_FLOAT_EQ(meter.bands[0], raw[0]);
    EXPECT_FLOAT_EQ(meter.bands[15], raw[15]);
    // Smoothing runs upwards in place: the lower neighbour is already smoothed, while the upper
    // one is still raw.
    EXPECT_NEAR(meter.bands[6], 0.15f * meter.bands[5] + 0.7f * raw[6] + 0.15f * raw[7], 1e-6);
    for (std::size_t k = 9; k < 16; ++k) EXPECT_LT(meter.bands[k], meter.bands[6]) << k;
    const std::vector<float> silence(512, 0.0f);
    // The bands fall to exactly zero at once, so nothing of the sine before is carried over.
    analyse_spectrum(meter, silence.data());
    for (float b : meter.bands) EXPECT_EQ(b, 0.0f);
}

TEST(LevelMeter, CountsZeroRunsPeakAndRealAudio) {
    // A real chain is needed here, as the samples below fill a block that is passed through it.
    auto chain = build_processing_chain(16000, normalize_recording_config(RecordingConfig{}));
    ASSERT_TRUE(chain.ok()) << chain.error();
    LevelMeter meter(16000, std::move(chain).value());
    for (float x : {0.0f, 0.0f, -0.7f, 0.2f, 0.0f, 0.0f, 0.0f}) ASSERT_TRUE(meter_sample(meter, x).ok());
    EXPECT_EQ(meter.samples_seen, 7u);
    // Only the zeros at the end count: the first two were cancelled by -0.7. The peak takes the
    // absolute value.
    EXPECT_EQ(meter.zero_run, 3u);
    EXPECT_TRUE(meter.real_audio);
    EXPECT_FLOAT_EQ(meter.peak, 0.7f);
    // A 20 ms block (320 samples at 16 kHz) leaves for the chain.
    for (int i = 0; i < 313; ++i) ASSERT_TRUE(meter_sample(meter, 0.1f).ok());
    EXPECT_TRUE(meter.block.empty());
    EXPECT_EQ(meter.analysis.size(), 320u);
}

}  // namespace
}  // namespace orvi::audio

#include "audio/audio_fixture.hpp"
#include "audio/detail/wav.hpp"
#include "support/temp_dir.hpp"

namespace orvi::audio {
namespace {

// A stereo file whose left channel sox delays by 5 samples: the aligner finds the lag and the
// mix matches the right channel.
TEST(ChannelAligner, AlignsASoxDelayedChannel) {
    if (!testing::have_tool("sox")) GTEST_SKIP() << "sox missing";
    orvi::testing::TempDir dir;
    const auto mono = dir.path() / "voice.wav";
    const auto stereo = dir.path() / "stereo.wav";
    ASSERT_EQ(testing::run_tool("sox -n -r 48000 -b 16 -c 1 '" + mono.string() + "' synth 1 pinknoise vol 0.5").exit_code, 0);
    // In sox the s after the number means samples, so the left channel starts 5 samples late, not
    // 5 seconds.
    ASSERT_EQ(testing::run_tool("sox '" + mono.string() + "' '" + stereo.string() + "' remix 1 1 delay 5s 0").exit_code, 0);
    std::ifstream in(stereo, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto header = read_wav_header(bytes);
    ASSERT_TRUE(header.ok()) << header.error();
    ASSERT_EQ(header.value().channels, 2);
    // The count covers both channels, hence the halving to frames further down.
    std::vector<float> interleaved(header.value().sample_count);
    for (std::size_t i = 0; i < interleaved.size(); ++i) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + header.value().data_offset + 2 * i, 2);
        interleaved[i] = static_cast<float>(s) / 32768.0f;
    }
    ChannelMixer mixer(2, 48000);
    std::vector<float> out;
    for (float x : interleaved)
        if (auto m = mix_input_sample(mixer, x)) out.push_back(*m);
    EXPECT_EQ(mixer.aligner->lag, -5);
    // The mix lags by 24 frames, the largest lag at 48000 Hz, so output i is compared with the
    // right sample of frame i - 24.
    const std::size_t frames = interleaved.size() / 2;
    for (std::size_t i = frames - 1000; i < frames; ++i)
        ASSERT_NEAR(out[i], interleaved[2 * (i - 24) + 1], 1e-5) << i;
}

}  // namespace
}  // namespace orvi::audio
