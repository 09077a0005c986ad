// The local transcription run: decoding the stored archive into 16 kHz samples, and running the
// leased model over them: invalid and silent audio answered without the engine, long audio cut
// at quiet points into segments the engine accepts, dictionary terms as the initial prompt of
// models that take the Whisper run extension, one engine run per segment under a cancel flag.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio.hpp"
#include "base/result.hpp"
#include "local_models/detail/manager.hpp"

namespace orvi::local_models {

inline constexpr std::uint32_t kLocalSampleRate = 16'000;
inline constexpr double kSilenceRms = 0.0005;
inline constexpr std::int64_t kSegmentCapMs = 30'000;
inline constexpr std::int64_t kParakeetSegmentCapMs = 90'000;

struct PreparedAudio {
    audio::SharedBytes archive;  // Opus in Ogg, as the dictation's audio is stored
    std::uint32_t sample_rate = kLocalSampleRate;
};

Result<std::vector<float>> decode_prepared_audio(const PreparedAudio& audio, const CancelFlag& cancel, LocalModelId id);

struct LocalTranscriptionRequest {
    std::span<const float> samples;
    std::vector<std::string> terms;
    std::optional<std::string> language;
    std::shared_ptr<LoadedModel> model;
    CancelFlag cancel;
};

struct LocalTranscript {
    std::string text;
    std::optional<std::string> language;
};

Result<LocalTranscript> run_local_transcription(const LocalTranscriptionRequest& request);

// Segments [begin, end) of `samples` no longer than `segment_ms`, each cut at the end of the
// quietest 20 ms frame of its last 2 s.
std::vector<std::pair<std::size_t, std::size_t>> plan_segments(std::span<const float> samples, std::int64_t segment_ms);
// The dictionary terms as one prompt: trimmed, deduplicated without regard to case, at most 24
// of at most 120 characters, within a budget of 600; none when no term is taken.
std::optional<std::string> build_term_prompt(const std::vector<std::string>& terms);

}  // namespace orvi::local_models
