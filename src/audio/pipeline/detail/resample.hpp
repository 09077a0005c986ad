// Sample-rate conversion for one channel.
//
// `SincResampler` is a band-limited windowed-sinc interpolator with a fixed ratio: 256 taps,
// oversampled 256 times, a Blackman-Harris-squared window, cutoff at 0.9 of the input Nyquist
// frequency (times the ratio when downsampling), and cubic interpolation between neighbouring
// oversampled kernels. It takes fixed input chunks and lags by `output_delay()` samples:
// converter output m stands for input time (m - delay) / ratio exactly.
//
// `ResampleStage` wraps it as a processing stage: it removes the delay and, once finished, has
// produced exactly floor(input length × output rate / input rate) samples.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/pipeline/detail/stage.hpp"
#include "base/result.hpp"

namespace orvi::audio {

class SincResampler {
public:
    static constexpr int kTaps = 256;
    static constexpr int kOversample = 256;

    static Result<std::unique_ptr<SincResampler>> create(std::uint32_t input_rate, std::uint32_t output_rate,
                                                         std::size_t chunk_size);

    std::size_t chunk_size() const { return chunk_size_; }
    std::uint64_t output_delay() const { return delay_; }
    // Converts exactly one chunk, appending its output (about ratio × chunk samples).
    void process_chunk(std::span<const float> chunk, std::vector<float>& out);

private:
    SincResampler(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t chunk_size);
    float interpolate(std::int64_t index, std::int64_t remainder) const;

    std::int64_t in_step_;   // input rate / gcd
    std::int64_t out_step_;  // output rate / gcd
    std::size_t chunk_size_;
    std::uint64_t delay_;
    // Kernel phases -1 … kOversample + 1, each kTaps long: phase p, tap j weighs input
    // (index + j - 127) for an output at index + p / kOversample.
    std::vector<float> kernels_;
    // When the reduced output step is small, the interpolated kernel of every remainder is
    // made once (one dot product per output instead of four); empty otherwise.
    std::vector<float> by_remainder_;
    // Input history: history_[i] is input sample history_start_ + i (negative indexes are zero).
    std::vector<float> history_;
    std::int64_t history_start_ = -(kTaps / 2);
    std::int64_t received_ = 0;
    std::int64_t next_output_ = 0;
};

class ResampleStage final : public ProcessingStage {
public:
    Status process(std::span<const float> input, bool finish, std::vector<float>& output) override;

    std::uint32_t input_rate() const { return input_rate_; }
    std::uint32_t output_rate() const { return output_rate_; }

private:
    friend Result<std::unique_ptr<ResampleStage>> new_resample_stage(std::uint32_t, std::uint32_t);
    ResampleStage(std::unique_ptr<SincResampler> converter, std::uint32_t input_rate, std::uint32_t output_rate);
    void take(std::vector<float>& output, std::uint64_t expected);

    std::unique_ptr<SincResampler> converter_;
    std::size_t chunk_size_;
    std::vector<float> pending_;
    std::vector<float> block_;
    std::uint64_t total_in_ = 0;
    std::uint64_t total_out_ = 0;
    std::uint64_t delay_left_;
    std::uint32_t input_rate_;
    std::uint32_t output_rate_;
};

// Error: "The resampler needs positive sample rates." for a rate of 0.
Result<std::unique_ptr<ResampleStage>> new_resample_stage(std::uint32_t input_rate, std::uint32_t output_rate);

}  // namespace orvi::audio
