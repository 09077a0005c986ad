/*
 * Turns a stream of samples into levels for 16 frequency bands and hands the same samples to a
 * processing chain. meter_sample gathers blocks of rate / 50 samples; a full block goes to the
 * analysis buffer first and to the chain second. Each 512 samples of that buffer pass through
 * spectrum_band_levels, and analyse_spectrum smooths the result into meter.bands. The FFT plan,
 * window and band ranges are built once, in the constructor.
 */
#include "audio/detail/spectrum.hpp"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvi::audio {

// Owns the kiss_fft state and its scratch buffers. A copy would free the same config twice, so the
// meter holds the plan by pointer.
struct FftPlan {
    kiss_fft_cfg config = nullptr;
    std::array<kiss_fft_cpx, 512> in{};
    std::array<kiss_fft_cpx, 512> out{};
    FftPlan() : config(kiss_fft_alloc(512, 0, nullptr, nullptr)) {}
    ~FftPlan() { kiss_fft_free(config); }
};

std::array<float, 512> hann_window_512() {
    std::array<float, 512> w{};
    // Dividing by 512, not 511, makes the window periodic: w[0] is 0 and w[256] is 1.
    for (std::size_t i = 0; i < 512; ++i)
        w[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 512.0)));
    return w;
}

BandRanges compute_band_ranges(std::uint32_t rate) {
    const float r = static_cast<float>(rate);
    const float low = std::min(r / 2.0f, 80.0f);
    const float high = std::min(r / 2.0f, 6000.0f);
    const float span = high - low;
    BandRanges ranges{};
    for (std::size_t i = 0; i < 16; ++i) {
        const float a = static_cast<float>(i) / 16.0f;
        const float b = static_cast<float>(i + 1) / 16.0f;
        // Squaring the position keeps low bands narrow and high ones wide: at 16000 Hz band 0
        // covers 80 to 103 Hz and band 15 ends at 6000 Hz, bin 192.
        const float f0 = low + span * a * a;
        const float f1 = low + span * b * b;
        const auto bin = [r](float f) {
            const float v = std::floor(512.0f * f / r);
            return v < 0.0f ? 0u : static_cast<std::uint32_t>(v);
        };
        const std::uint32_t b0 = bin(f0);
        const std::uint32_t b1 = bin(f1);
        // The end is exclusive. A band narrower than one bin still gets one: at 48000 Hz band 1
        // has b0 = b1 = 1 and becomes {1, 2}.
        ranges[i] = {std::min(b0, 256u), std::min(b1 > b0 ? b1 : b0 + 1, 256u)};
    }
    return ranges;
}

LevelMeter::LevelMeter(std::uint32_t capture_rate, ProcessingChain processing)
    : rate(capture_rate),
      window(hann_window_512()),
      fft(std::make_unique<FftPlan>()),
      band_ranges(compute_band_ranges(capture_rate)),
      chain(std::move(processing)) {
    block.reserve(std::max<std::uint32_t>(rate / 50, 1));
    analysis.reserve(1024);
}
// Defaulted here, where FftPlan is complete, because destroying the owned plan needs its full
// type.
LevelMeter::~LevelMeter() = default;
LevelMeter::LevelMeter(LevelMeter&&) noexcept = default;
LevelMeter& LevelMeter::operator=(LevelMeter&&) noexcept = default;

std::array<float, 16> spectrum_band_levels(LevelMeter& meter, const float* x) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < 512; ++j) sum += x[j];
    // Without removing the mean, a constant offset would leak through the window into the lowest
    // bands.
    const float mean = sum / 512.0f;
    FftPlan& plan = *meter.fft;
    for (std::size_t j = 0; j < 512; ++j) plan.in[j] = {(x[j] - mean) * meter.window[j], 0.0f};
    kiss_fft(plan.config, plan.in.data(), plan.out.data());
    std::array<float, 16> bands{};
    for (std::size_t k = 0; k < 16; ++k) {
        const auto [first, end] = meter.band_ranges[k];
        double power = 0.0;
        for (std::uint32_t b = first; b < end; ++b) power += plan.out[b].r * plan.out[b].r + plan.out[b].i * plan.out[b].i;
        const double p = end > first ? power / (end - first) : 0.0;
        // -68 dB maps to 0 and -30 dB to 1 before the curve. For sqrt(p) / 512 = 0.01, d is 28, v
        // is 0.74 and the level about 0.97.
        const double d = p > 1e-12 ? 20.0 * std::log10(std::sqrt(p) / 512.0) + 68.0 : -12.0;
        const double v = std::clamp(d / 38.0, 0.0, 1.0);
        bands[k] = static_cast<float>(std::clamp(std::pow(v * 1.3, 0.7), 0.0, 1.0));
    }
    return bands;
}

void analyse_spectrum(LevelMeter& meter, const float* x) {
    std::array<float, 16> bands = spectrum_band_levels(meter, x);
    for (std::size_t k = 1; k < 15; ++k) bands[k] = 0.15f * bands[k - 1] + 0.7f * bands[k] + 0.15f * bands[k + 1];
    meter.bands = bands;
}

Status meter_sample(LevelMeter& meter, float sample) {
    ++meter.samples_seen;
    if (sample == 0.0f) {
        ++meter.zero_run;
    } else {
        meter.zero_run = 0;
        meter.real_audio = true;
    }
    const float magnitude = std::fabs(sample);
    if (magnitude > meter.peak) meter.peak = magnitude;
    meter.block.push_back(sample);
    if (meter.block.size() < std::max<std::uint32_t>(meter.rate / 50, 1)) return {};
    meter.analysis.insert(meter.analysis.end(), meter.block.begin(), meter.block.end());
    std::size_t consumed = 0;
    // Windows do not overlap, and a rest under 512 waits for the next block: at 16000 Hz two
    // blocks of 320 give one window and leave 128.
    while (meter.analysis.size() - consumed >= 512) {
        analyse_spectrum(meter, meter.analysis.data() + consumed);
        consumed += 512;
    }
    meter.analysis.erase(meter.analysis.begin(), meter.analysis.begin() + static_cast<std::ptrdiff_t>(consumed));
    ORVI_CHECK(push_chain_samples(meter.chain, meter.block, false));
    meter.block.clear();
    return {};
}

}  // namespace orvi::audio
