// The audio processing chain: source-rate mono float audio in, 16 kHz Opus in Ogg out.
//
//   [resample → 48 kHz] → denoise (voice decision, gain, silence cut) → resample → 16 kHz
//   → [tempo] → Opus stream encoder
//
// Audio is pushed in 20 ms blocks while it is captured; the push with `finish` flushes every
// stage and the encoder, after which `finish_processing_chain` yields the archive. A chain is
// used by one thread at a time and holds no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/pipeline/detail/denoise.hpp"
#include "audio/detail/pipeline/encode.hpp"
#include "audio/detail/pipeline/journal.hpp"
#include "audio/pipeline/detail/stage.hpp"
#include "audio/detail/recording_config.hpp"
#include "base/result.hpp"

namespace orvi::audio {

inline constexpr std::uint32_t kProcessingRate = 48000;
inline constexpr std::uint32_t kMinimumCaptureRate = 8000;

struct ProcessingChain {
    std::vector<std::unique_ptr<ProcessingStage>> stages;
    std::vector<float> input_buffer;
    std::vector<float> output_buffer;
    std::unique_ptr<OpusStreamEncoder> encoder;
    // Receives the 16 kHz audio as it goes to the encoder; none without a journal.
    std::unique_ptr<RecordingJournal> journal;
    bool finished = false;
};

// Makes the noise suppressor of a chain; tests replace rnnoise through it.
using SuppressorFactory = Result<std::unique_ptr<NoiseSuppressor>> (*)();

// Error: "The microphone reported an unsupported sample rate." below 8 kHz, or the component's text.
Result<ProcessingChain> build_processing_chain(std::uint32_t capture_rate, const RecordingConfig& config,
                                               SuppressorFactory make_suppressor = &new_rnnoise_suppressor);

Status push_chain_samples(ProcessingChain& chain, std::span<const float> samples, bool finish);
Result<OpusArchive> finish_processing_chain(ProcessingChain chain);
// The first stage's answer (only the denoiser has one).
std::optional<std::chrono::milliseconds> chain_trailing_silence(const ProcessingChain& chain);

}  // namespace orvi::audio
