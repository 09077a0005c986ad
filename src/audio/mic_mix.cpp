/*
 * Turns interleaved device samples into a mono stream and puts it in the capture ring. Each
 * callback converts its format to float and feeds the samples one at a time to the mixer, which
 * returns a mono value once a frame is complete. Stereo goes through an aligner that keeps
 * estimating the delay between the two channels and averages them after compensating for it; other
 * channel counts are averaged directly. Mixer and aligner state lives on between callbacks, so
 * samples must arrive in order and without gaps.
 */
#include "audio/detail/mic_mix.hpp"

#include <algorithm>
#include <cmath>

namespace orvi::audio {
namespace {

// The % operator keeps the sign in C++, so 64 is added before the second modulo: -3 becomes 61.
std::size_t wrap(std::ptrdiff_t at) { return static_cast<std::size_t>(((at % 64) + 64) % 64); }

float aligned_mix(ChannelAligner& a, float left, float right) {
    a.index = (a.index + 1) % 64;
    a.left[a.index] = left;
    a.right[a.index] = right;
    const auto index = static_cast<std::ptrdiff_t>(a.index);
    const int k = a.max_lag;
    const float r = a.right[wrap(index - k)];
    // Slot i collects the product of the left sample i steps back and the right sample k steps
    // back, so it stands for a lag of i - k. Delaying right by k lets negative lags be tested
    // without future samples.
    for (int i = 0; i <= 2 * k; ++i) a.accumulator[static_cast<std::size_t>(i)] += a.left[wrap(index - i)] * r;

    float aligned = a.left[wrap(index - k - a.lag)];
    if (a.fade > 0) {
        // After a lag change the old position fades out over one block. The fade ends just as the
        // next block is evaluated, so two fades never overlap.
        const float w = static_cast<float>(a.fade) / static_cast<float>(a.block);
        --a.fade;
        aligned = aligned * (1.0f - w) + a.left[wrap(index - k - a.previous_lag)] * w;
    }

    if (++a.block_fill >= a.block) {
        a.block_fill = 0;
        std::size_t best = 0;
        for (std::size_t i = 0; i <= static_cast<std::size_t>(2 * k); ++i) {
            // Old blocks decay by 3 % each, so the estimate follows a changing delay without
            // jumping on one block.
            a.smoothed[i] = a.smoothed[i] * 0.97f + a.accumulator[i];
            a.accumulator[i] = 0.0f;
            // Total order of floats, a later equal value wins.
            if (i == 0 || !(a.smoothed[i] < a.smoothed[best])) best = i;
        }
        const float best_value = a.smoothed[best];
        const int candidate = static_cast<int>(best) - k;
        const float current = a.smoothed[static_cast<std::size_t>(a.lag + k)];
        // A new lag must beat the current one by 10 %, which stops flipping between near-equal
        // peaks; silence, with no positive score, changes nothing.
        if (best_value > 0.0f && candidate != a.lag && best_value > 1.1f * std::max(current, 0.0f)) {
            a.previous_lag = a.lag;
            a.lag = candidate;
            a.fade = a.block;
        }
    }
    return (r + aligned) * 0.5f;
}

template <class T, class Convert>
void run_callback(CallbackState& state, std::span<const T> samples, Convert convert) {
    state.cells.callback_busy.store(true);
    // The generation is read once, so all samples of one callback carry the same tag.
    const std::uint64_t generation = state.cells.generation.load();
    for (const T raw : samples) {
        if (auto mono = mix_input_sample(state.mixer, convert(raw))) {
            if (push_capture_sample(state.ring, generation, *mono)) state.cells.overflow.store(true);
        }
    }
    state.cells.callback_busy.store(false);
}

}  // namespace

ChannelAligner::ChannelAligner(std::uint32_t rate) {
    // Half a millisecond, rounded up: 48,000 Hz gives 24. The cap of 31 keeps the furthest
    // look-back, 2 * 31 = 62, inside the 64-sample rings.
    max_lag = std::clamp(static_cast<int>((rate + 1999) / 2000), 1, 31);
    block = std::max<std::size_t>(rate / 100, 1);
}

ChannelMixer::ChannelMixer(std::uint16_t device_channels, std::uint32_t rate)
    : channels(std::max<std::size_t>(device_channels, 1)) {
    if (device_channels == 2) aligner = std::make_unique<ChannelAligner>(rate);
}

std::optional<float> mix_input_sample(ChannelMixer& mixer, float sample) {
    // NaN and infinities become silence here; a single one would otherwise stay in the aligner's
    // running sums.
    sample = std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
    if (mixer.aligner) {
        if (mixer.position == 0) {
            mixer.sum = sample;
            mixer.position = 1;
            return std::nullopt;
        }
        mixer.position = 0;
        return aligned_mix(*mixer.aligner, mixer.sum, sample);
    }
    mixer.sum += sample;
    if (++mixer.position < mixer.channels) return std::nullopt;
    const float mono = mixer.sum / static_cast<float>(mixer.channels);
    mixer.sum = 0.0f;
    mixer.position = 0;
    return mono;
}

// Returns true when the push reports false, which run_callback turns into the overflow flag.
bool push_capture_sample(CaptureRing& ring, std::uint64_t generation, float sample) {
    return !ring.push(CaptureEntry{generation, sample});
}

void capture_callback_f32(CallbackState& state, std::span<const float> samples) {
    run_callback(state, samples, [](float x) { return x; });
}

void capture_callback_i16(CallbackState& state, std::span<const std::int16_t> samples) {
    run_callback(state, samples, [](std::int16_t x) { return static_cast<float>(x) / 32768.0f; });
}

void capture_callback_u16(CallbackState& state, std::span<const std::uint16_t> samples) {
    run_callback(state, samples, [](std::uint16_t x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; });
}

}  // namespace orvi::audio
