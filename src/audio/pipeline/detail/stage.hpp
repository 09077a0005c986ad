// One stage of the audio processing chain: takes a block, appends its output.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace orvi::audio {

class ProcessingStage {
public:
    virtual ~ProcessingStage() = default;
    // Appends the output for `input` to `output`; with `finish` set the stage flushes all it holds.
    virtual Status process(std::span<const float> input, bool finish, std::vector<float>& output) = 0;
    // How long the audio has been quiet since the last speech; only the denoiser knows.
    virtual std::optional<std::chrono::milliseconds> trailing_silence() const { return std::nullopt; }
};

}  // namespace orvi::audio
