// Tempo change at 16 kHz without a pitch change: overlap-add of 20 ms segments, each placed
// where it best continues the previous one (a similarity search ±10 ms around its nominal
// position), cross-faded over 20 ms. A factor above 1 shortens the audio; once finished the
// output holds floor(input / factor) samples (unless the last whole segment had run past it).
//
// Memory: input before the next search window is dropped after every push.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/pipeline/detail/stage.hpp"

namespace orvi::audio {

class TempoStage final : public ProcessingStage {
public:
    explicit TempoStage(double speed);

    Status process(std::span<const float> input, bool finish, std::vector<float>& output) override;

    double speed() const { return speed_; }
    std::size_t buffered() const { return buffer_.size(); }

private:
    float at(std::uint64_t index) const { return buffer_[index - consumed_]; }
    std::uint64_t best_position(std::uint64_t nominal) const;

    double speed_;
    std::vector<float> buffer_;
    std::uint64_t consumed_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t produced_ = 0;
    std::uint64_t last_position_ = 0;
    std::vector<float> overlap_;
    bool finished_ = false;
};

}  // namespace orvi::audio
