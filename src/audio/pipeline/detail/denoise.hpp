// Noise suppression, voice decision, loudness and the silence cut, on 48 kHz audio in 10 ms
// frames.
//
// Per frame: the suppressor cleans it and says how likely it is to hold voice; a hysteresis
// turns that into speech / quiet (speech ends after 5 quiet frames); a slowly rising, quickly
// falling gain levels speech towards an RMS of 0.1 under a soft limiter (|y| < 0.99); with the
// cut on, pauses longer than the limit keep only their first and last 150 ms, and audio with
// no speech at all comes out empty.
//
// The suppressor's output lags its input by one frame; the first frame out is dropped, and at
// the end one extra zero frame pushes the last real frame out, so output length = input length
// (before the cut).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "audio/pipeline/detail/stage.hpp"

namespace orvi::audio {

inline constexpr std::size_t kDenoiseFrame = 480;

// The noise suppressor: 480 samples at 48 kHz in the 16-bit range in, the same out (one frame
// late), and the voice probability 0…1 of the frame.
class NoiseSuppressor {
public:
    virtual ~NoiseSuppressor() = default;
    virtual float process_frame(const float* in, float* out) = 0;
};

// rnnoise with its built-in model. Error: "The noise suppressor could not be created."
Result<std::unique_ptr<NoiseSuppressor>> new_rnnoise_suppressor();

struct VoiceThreshold {
    float base = 0.45f;
    float speech = 0.225f;
};

// The thresholds for a silence sensitivity (capped at 100): base = 0.6 - 0.3 s / 100, speech = base / 2.
VoiceThreshold voice_threshold_for(std::uint8_t sensitivity);

struct DenoiseOptions {
    VoiceThreshold threshold;
    bool cut_silence = false;
    std::uint32_t minimum_pause_ms = 1000;  // clamped to 100…5000
};

class DenoiseStage final : public ProcessingStage {
public:
    DenoiseStage(std::unique_ptr<NoiseSuppressor> suppressor, const DenoiseOptions& options);

    Status process(std::span<const float> input, bool finish, std::vector<float>& output) override;
    std::optional<std::chrono::milliseconds> trailing_silence() const override;

    double gain() const { return gain_; }

private:
    void run_frame(std::vector<float>& output);
    void apply_gain(float* samples, std::size_t n, bool voice);
    void cut(const float* samples, std::size_t n, bool voice, std::vector<float>& output);

    std::unique_ptr<NoiseSuppressor> suppressor_;
    float frame_[kDenoiseFrame] = {};
    float cleaned_[kDenoiseFrame] = {};
    std::size_t frame_fill_ = 0;
    std::uint64_t total_in_ = 0;
    std::uint64_t total_out_ = 0;
    bool primed_ = false;

    VoiceThreshold threshold_;
    bool in_speech_ = false;
    bool speech_seen_ = false;
    std::uint32_t quiet_frames_ = 0;
    std::uint64_t trailing_quiet_frames_ = 0;

    double gain_ = 1.0;
    double power_ = 0.0;
    bool power_valid_ = false;

    bool cut_silence_;
    std::uint64_t pause_limit_;
    // The pause being held back (capacity fixed at construction).
    std::vector<float> silence_;
    std::uint64_t silence_run_ = 0;
};

}  // namespace orvi::audio
