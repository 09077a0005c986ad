// Level metering of a recording: counts samples and runs of digital silence, keeps the peak
// since the last level message, analyses the spectrum into 16 display bands (80 Hz–6 kHz,
// quadratic spacing) and pushes the audio through the processing chain in 20 ms blocks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "audio/detail/pipeline/chain.hpp"
#include "base/result.hpp"

namespace orvi::audio {

using BandRanges = std::array<std::pair<std::uint32_t, std::uint32_t>, 16>;

std::array<float, 512> hann_window_512();
BandRanges compute_band_ranges(std::uint32_t rate);

struct FftPlan;  // kissfft's 512-point forward plan

struct LevelMeter {
    LevelMeter(std::uint32_t rate, ProcessingChain chain);
    ~LevelMeter();
    LevelMeter(LevelMeter&&) noexcept;
    LevelMeter& operator=(LevelMeter&&) noexcept;

    std::uint32_t rate = 0;
    std::uint64_t samples_seen = 0;
    std::uint64_t zero_run = 0;
    bool real_audio = false;
    float peak = 0.0f;
    std::vector<float> block;
    std::vector<float> analysis;
    std::array<float, 512> window{};
    std::unique_ptr<FftPlan> fft;
    BandRanges band_ranges{};
    std::array<float, 16> bands{};
    ProcessingChain chain;
};

// The 16 band values of 512 samples before smoothing across bands.
std::array<float, 16> spectrum_band_levels(LevelMeter& meter, const float* samples);
// The smoothed band values of 512 samples (replaces `meter.bands`).
void analyse_spectrum(LevelMeter& meter, const float* samples);
// Feeds one accepted sample; a full block goes to the chain. Error: the chain's text.
Status meter_sample(LevelMeter& meter, float sample);

}  // namespace orvi::audio
