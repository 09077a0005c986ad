// WAV files in memory and the cut ranges older versions stored beside raw WAV audio.
//
// The reader takes RIFF/WAVE files with PCM integer samples of 8 to 32 bits (unsigned for
// 8 bits and below, signed above), IEEE float samples of 32 or 64 bits, and the extensible
// header form of both. Samples are scaled to full range: 8-bit audio reads (v - 128) / 128,
// wider integers divide by half their container's range, floats pass unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orvi::audio {

enum class WavSampleFormat : std::uint8_t { Int, Float };

struct WavHeader {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;  // valid bits
    std::uint16_t container_bytes = 0;  // bytes per sample in the data chunk
    WavSampleFormat format = WavSampleFormat::Int;
    std::uint64_t data_offset = 0;   // of the first sample byte
    std::uint64_t sample_count = 0;  // interleaved samples in the data chunk
};

// Reads the RIFF header and the "fmt " and "data" chunks; refuses anything else with its own
// text (for example "WAV header: no \"data\" chunk").
Result<WavHeader> read_wav_header(std::span<const std::uint8_t> bytes);

struct DecodedAudio {
    std::vector<float> samples;  // mono
    std::uint32_t sample_rate = 0;
};

// Whole file → one channel (channels averaged, a trailing partial frame averaged over what it
// has). A file without samples: "The WAV file contains no audio samples.".
Result<DecodedAudio> decode_wav_bytes(std::span<const std::uint8_t> bytes);

// Mono 16-bit PCM WAV image (used by tests and by uploads that send WAV).
std::vector<std::uint8_t> encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate);

struct CutRange {
    std::uint32_t startMs = 0;
    std::uint32_t endMs = 0;
    auto operator<=>(const CutRange&) const = default;
};

// A JSON array of {"startMs","endMs"} objects or [start, end] pairs; the JSON reader's error
// text otherwise.
Result<std::vector<CutRange>> parse_cut_ranges(std::string_view text);

}  // namespace orvi::audio
