// Input callbacks and the channel mixer: interleaved device samples become one mono float
// signal, each sample tagged with the recording generation and pushed into the capture ring.
// Stereo devices pass through a time aligner that follows the inter-channel delay (±0.5 ms) by
// cross-correlation, with hysteresis, and cross-fades over one 10 ms block when it switches.
// Nothing here locks or allocates after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio/detail/capture_ring.hpp"

namespace orvi::audio {

struct ChannelAligner {
    explicit ChannelAligner(std::uint32_t rate);

    std::array<float, 64> left{};
    std::array<float, 64> right{};
    std::size_t index = 0;
    int max_lag = 1;  // K
    std::size_t block = 1;
    std::size_t block_fill = 0;
    std::array<float, 63> accumulator{};
    std::array<float, 63> smoothed{};
    int lag = 0;
    int previous_lag = 0;
    std::size_t fade = 0;
};

struct ChannelMixer {
    ChannelMixer(std::uint16_t device_channels, std::uint32_t rate);

    std::size_t channels = 1;
    std::size_t position = 0;
    float sum = 0.0f;
    std::unique_ptr<ChannelAligner> aligner;  // exactly two device channels
};

// The mono sample of a completed frame, or nothing mid-frame.
std::optional<float> mix_input_sample(ChannelMixer& mixer, float sample);

// Answers true when the ring was full and the entry was dropped.
bool push_capture_sample(CaptureRing& ring, std::uint64_t generation, float sample);

struct CallbackState {
    CaptureRing& ring;
    CaptureCells& cells;
    ChannelMixer mixer;
};

void capture_callback_f32(CallbackState& state, std::span<const float> samples);
void capture_callback_i16(CallbackState& state, std::span<const std::int16_t> samples);
void capture_callback_u16(CallbackState& state, std::span<const std::uint16_t> samples);

}  // namespace orvi::audio
