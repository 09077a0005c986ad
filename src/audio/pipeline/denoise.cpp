// Denoising stage: suppressor, voice decision, gain and silence cut.
#include "audio/pipeline/detail/denoise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <rnnoise.h>

namespace orvi::audio {

namespace {

constexpr double kTargetRms = 0.1;
constexpr double kMinGain = 0.1;
constexpr double kMaxGain = 4.0;
constexpr double kPeakCeiling = 0.8;
constexpr double kMinSpeechPower = 1e-8;
// Per-sample smoothing for a falling (20 ms) and a rising (2 s) gain at 48 kHz.
const double kFallRate = 1.0 - std::exp(-1.0 / 960.0);
// The rise is a hundred times slower than the fall, so loud passages are caught quickly while
// short quiet ones barely lift the gain.
const double kRiseRate = 1.0 - std::exp(-1.0 / 96000.0);
constexpr std::uint32_t kQuietFramesToEnd = 5;
constexpr std::size_t kKeptPauseEdge = 7200;  // 150 ms at 48 kHz, at each end of a long pause
constexpr float kScale16 = 32768.0f;

// Owns the rnnoise state and destroys it, hence no copying. The wrapper takes input before output,
// the reverse of rnnoise's own argument order.
class RnnoiseSuppressor final : public NoiseSuppressor {
public:
    explicit RnnoiseSuppressor(DenoiseState* state) : state_(state) {}
    ~RnnoiseSuppressor() override { rnnoise_destroy(state_); }
    RnnoiseSuppressor(const RnnoiseSuppressor&) = delete;
    RnnoiseSuppressor& operator=(const RnnoiseSuppressor&) = delete;
    float process_frame(const float* in, float* out) override { return rnnoise_process_frame(state_, out, in); }

private:
    DenoiseState* state_;
};

// The soft limiter: identity up to 0.8, then approaching 0.99.
float limit(double y) {
    if (std::isnan(y)) return static_cast<float>(y);
    const double a = std::abs(y);
    if (a <= kPeakCeiling) return static_cast<float>(y);
    const double d = a - kPeakCeiling;
    // The curve leaves 0.8 with slope 1, so there is no kink at the ceiling. An input of 1.0 has d
    // = 0.2 and comes out near 0.897.
    const double limited = kPeakCeiling + 0.19 * d / (d + 0.19);
    return static_cast<float>(std::copysign(limited, y));
}

}  // namespace

Result<std::unique_ptr<NoiseSuppressor>> new_rnnoise_suppressor() {
    // The frame buffers are fixed arrays of kDenoiseFrame samples, so a library built for another
    // frame size would read and write outside them.
    if (rnnoise_get_frame_size() != static_cast<int>(kDenoiseFrame))
        return fail("The noise suppressor uses an unexpected frame size.");
    DenoiseState* state = rnnoise_create(nullptr);
    if (state == nullptr) return fail("The noise suppressor could not be created.");
    return std::unique_ptr<NoiseSuppressor>(new RnnoiseSuppressor(state));
}

// Higher sensitivity lowers both thresholds: 0 gives 0.6 and 0.3, 50 gives 0.45 and 0.225, 100
// gives 0.3 and 0.15.
VoiceThreshold voice_threshold_for(std::uint8_t sensitivity) {
    const float s = static_cast<float>(std::min<std::uint8_t>(sensitivity, 100));
    VoiceThreshold t;
    t.base = 0.6f + (-0.3f * s) / 100.0f;
    t.speech = 0.5f * t.base;
    return t;
}

DenoiseStage::DenoiseStage(std::unique_ptr<NoiseSuppressor> suppressor, const DenoiseOptions& options)
    : suppressor_(std::move(suppressor)),
      threshold_(options.threshold),
      cut_silence_(options.cut_silence),
      pause_limit_(static_cast<std::uint64_t>(std::clamp<std::uint32_t>(options.minimum_pause_ms, 100, 5000)) * 48) {
    // Room for the longest pause held plus the frame that triggers trimming, so later appends do
    // not reallocate. With a 1000 ms limit that is 48,000 + 480 samples.
    if (cut_silence_) silence_.reserve(std::max<std::uint64_t>(pause_limit_, 2 * kKeptPauseEdge) + kDenoiseFrame);
}

Status DenoiseStage::process(std::span<const float> input, bool finish, std::vector<float>& output) {
    // Counted before the loop because run_frame uses the difference to total_out_ to decide how
    // many samples it may still emit.
    total_in_ += input.size();
    for (float sample : input) {
        frame_[frame_fill_++] = sample * kScale16;
        if (frame_fill_ == kDenoiseFrame) run_frame(output);
    }
    if (finish) {
        if (frame_fill_ > 0) run_frame(output);
        // Pushes out the frame the suppressor still holds. For 1000 input samples, two full frames
        // emit 480, the padded third another 480, and this zero frame the last 40.
        if (total_out_ < total_in_) run_frame(output);
        if (cut_silence_) {
            // A pause at the end is written as held, already shortened if it was long. Without any
            // speech the held audio is dropped, which makes the result empty.
            if (speech_seen_) output.insert(output.end(), silence_.begin(), silence_.end());
            else silence_run_ = 0;
            silence_.clear();
        }
    }
    return {};
}

void DenoiseStage::run_frame(std::vector<float>& output) {
    // The unfilled tail of a last partial frame is zero.
    std::fill(frame_ + frame_fill_, frame_ + kDenoiseFrame, 0.0f);
    const float probability = suppressor_->process_frame(frame_, cleaned_);
    std::fill(frame_, frame_ + kDenoiseFrame, 0.0f);
    frame_fill_ = 0;
    // The first output belongs to no input yet because of the one-frame lag, so it is discarded
    // without touching the counters or the voice state.
    if (!primed_) {
        primed_ = true;
        return;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(total_in_ - total_out_, kDenoiseFrame));
    for (std::size_t i = 0; i < n; ++i) cleaned_[i] *= 1.0f / kScale16;

    // Once in speech the lower threshold applies, so a voice that dips for a moment is not taken
    // for a pause.
    const float threshold = in_speech_ ? threshold_.speech : threshold_.base;
    const bool voice = probability >= threshold;  // false for NaN
    if (voice) {
        in_speech_ = true;
        speech_seen_ = true;
        quiet_frames_ = 0;
        trailing_quiet_frames_ = 0;
    } else {
        const std::uint32_t quiet = quiet_frames_ + 1;
        quiet_frames_ = std::min(quiet, kQuietFramesToEnd);
        // Unlike quiet_frames_, this count does not stop at five; trailing_silence derives its
        // time from it. Quiet before the first speech is not counted.
        if (speech_seen_ && trailing_quiet_frames_ < std::numeric_limits<std::uint64_t>::max()) ++trailing_quiet_frames_;
        if (quiet >= kQuietFramesToEnd) in_speech_ = false;
    }
    if (n > 0) apply_gain(cleaned_, n, voice);
    if (cut_silence_) cut(cleaned_, n, voice, output);
    else output.insert(output.end(), cleaned_, cleaned_ + n);
    // Counts samples before the cut, so removing silence does not make the flush at the end
    // believe that audio is missing.
    total_out_ += n;
}

// Needs n above 0, since the power is a mean. Only voiced frames with enough power update the
// loudness estimate; in other frames the gain keeps its value unless the peak forces it down.
void DenoiseStage::apply_gain(float* samples, std::size_t n, bool voice) {
    double power = 0.0;
    for (std::size_t i = 0; i < n; ++i) power += static_cast<double>(samples[i]) * samples[i];
    power /= static_cast<double>(n);
    double target = gain_;
    if (voice && power >= kMinSpeechPower) {
        const double a = 1.0 - std::exp(-static_cast<double>(n) / 48000.0);
        // The first voiced frame sets the estimate directly; climbing from 0 would ask for the
        // maximum gain at the start. Later frames blend in with a time constant of one second.
        power_ = power_valid_ ? power_ + a * (power - power_) : power;
        power_valid_ = true;
        // A smoothed RMS of 0.05 asks for a gain of 2, and 0.01 would ask for 10 but is held at 4.
        target = std::clamp(kTargetRms / std::sqrt(power_), kMinGain, kMaxGain);
    }
    double peak = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = std::abs(static_cast<double>(samples[i]));
        if (v > peak) peak = v;  // NaN never compares greater
    }
    // A frame peaking at 0.5 may get at most 1.6. The gain needs time to fall that far, and the
    // limiter catches what exceeds the ceiling until then.
    if (peak > 0.0) target = std::min(target, kPeakCeiling / peak);
    const double k = gain_ > target ? kFallRate : kRiseRate;
    for (std::size_t i = 0; i < n; ++i) {
        // Moving the gain sample by sample avoids audible steps at frame borders.
        gain_ += k * (target - gain_);
        samples[i] = limit(static_cast<double>(samples[i]) * gain_);
    }
}

// Quiet frames are held back until voice returns, because only then is the length of the pause
// known. The held part goes out before the voiced frame to keep the order.
void DenoiseStage::cut(const float* samples, std::size_t n, bool voice, std::vector<float>& output) {
    if (voice) {
        output.insert(output.end(), silence_.begin(), silence_.end());
        silence_.clear();
        silence_run_ = 0;
        output.insert(output.end(), samples, samples + n);
        return;
    }
    silence_.insert(silence_.end(), samples, samples + n);
    // The run counts the whole pause, whereas silence_ shrinks when trimmed and could no longer
    // show that the limit was passed.
    if (silence_run_ < std::numeric_limits<std::uint64_t>::max() - n) silence_run_ += n;
    else silence_run_ = std::numeric_limits<std::uint64_t>::max();
    // Erasing the middle leaves the first and the latest 7200 samples. Each further quiet frame
    // grows the buffer to 14,880 and is trimmed again, so the end part follows the pause. Pauses
    // under 300 ms stay whole even with a lower limit.
    if (silence_run_ > pause_limit_ && silence_.size() > 2 * kKeptPauseEdge)
        silence_.erase(silence_.begin() + kKeptPauseEdge, silence_.end() - kKeptPauseEdge);
}

std::optional<std::chrono::milliseconds> DenoiseStage::trailing_silence() const {
    // There is no answer before the first speech or while speech lasts. The first answer comes
    // after five quiet frames and is 50 ms, as those five are included.
    if (!speech_seen_ || in_speech_) return std::nullopt;
    // The cap keeps the multiplication by 10 within the signed 64-bit range.
    const std::uint64_t max_frames = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 10);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(trailing_quiet_frames_, max_frames)) * 10);
}

}  // namespace orvi::audio
