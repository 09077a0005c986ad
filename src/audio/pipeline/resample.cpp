// Windowed-sinc resampler and the resampling stage.
#include "audio/pipeline/detail/resample.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <numeric>

namespace orvi::audio {

namespace {

// An output at input index i reads the taps from i - (kHalf - 1) to i + kHalf.
constexpr int kHalf = SincResampler::kTaps / 2;
// The extra phases let the cubic read p0 - 1 to p0 + 2 without bounds checks, as p0 runs from 0 to
// kOversample - 1.
constexpr int kPhases = SincResampler::kOversample + 3;  // -1 … kOversample + 1

// Floor division for a positive divisor.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // C++ division rounds towards zero, but positions before the first sample are negative. For -1
    // / 3 the quotient 0 becomes -1, which leaves the remainder 2, a valid fraction.
    std::int64_t q = a / b;
    if ((a % b != 0) && (a < 0)) --q;
    return q;
}

double blackman_harris(double u) {
    const double t = 2.0 * std::numbers::pi * u;
    // Over u from 0 to 1 the window rises from about 0.00006 to 1 at the middle and falls again.
    return 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2.0 * t) - 0.01168 * std::cos(3.0 * t);
}

// The continuous kernel at x input samples from the output position.
double kernel_at(double x, double cutoff) {
    if (x <= -kHalf || x >= kHalf) return 0.0;
    const double w = blackman_harris((x + kHalf) / SincResampler::kTaps);
    const double arg = std::numbers::pi * cutoff * x;
    // The limit of sin(x)/x at zero, where the division is undefined.
    const double sinc = x == 0.0 ? 1.0 : std::sin(arg) / arg;
    return cutoff * sinc * w * w;
}

float dot(const float* a, const float* b) {
    // Four partial sums let the compiler keep several multiply-adds in flight.
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    // Steps by four without a tail loop, so `kTaps` has to be a multiple of 4.
    for (int j = 0; j < SincResampler::kTaps; j += 4) {
        s0 += a[j] * b[j];
        s1 += a[j + 1] * b[j + 1];
        s2 += a[j + 2] * b[j + 2];
        s3 += a[j + 3] * b[j + 3];
    }
    return (s0 + s1) + (s2 + s3);
}

// Lagrange cubic through phases p0-1 … p0+2, evaluated at p0 + mu.
std::array<double, 4> lagrange_weights(double mu) {
    // The weights sum to 1. For mu = 0 they are 0, 1, 0, 0; for mu = 0.5 they are -0.0625, 0.5625,
    // 0.5625, -0.0625.
    return {-mu * (mu - 1.0) * (mu - 2.0) / 6.0, (mu + 1.0) * (mu - 1.0) * (mu - 2.0) / 2.0,
            -(mu + 1.0) * mu * (mu - 2.0) / 2.0, (mu + 1.0) * mu * (mu - 1.0) / 6.0};
}

}  // namespace

SincResampler::SincResampler(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t chunk_size)
    : chunk_size_(chunk_size) {
    const std::int64_t g = std::gcd<std::int64_t, std::int64_t>(input_rate, output_rate);
    // Output n lies n × in_step_ / out_step_ inputs along, kept in integers so that no rounding
    // error builds up. 48000 to 16000 gives steps 3 and 1; 44100 to 16000 gives 441 and 160.
    in_step_ = input_rate / g;
    out_step_ = output_rate / g;
    const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
    // Half the kernel's length, counted in output samples; `ResampleStage::take` drops this many
    // from the start.
    delay_ = static_cast<std::uint64_t>(std::trunc(kTaps * ratio / 2.0));
    // Relative to half the input rate. When the rate goes down it shrinks with the ratio, to
    // suppress what the output rate cannot carry: 48000 to 16000 gives 0.3.
    const double cutoff = ratio < 1.0 ? 0.9 * ratio : 0.9;

    kernels_.resize(static_cast<std::size_t>(kPhases) * kTaps);
    for (int p = -1; p <= kOversample + 1; ++p) {
        // Phase -1 is stored in row 0, hence the p + 1 here and in each lookup.
        float* phase = kernels_.data() + static_cast<std::size_t>(p + 1) * kTaps;
        for (int j = 0; j < kTaps; ++j)
            phase[j] = static_cast<float>(kernel_at(static_cast<double>(p) / kOversample + (kHalf - 1) - j, cutoff));
    }
    // Unit gain at DC for the zero phase; every phase shares the scale.
    double sum = 0.0;
    // Row 1 is phase 0, so the sum starts at `kTaps`.
    for (int j = 0; j < kTaps; ++j) sum += kernels_[kTaps + j];
    for (float& k : kernels_) k = static_cast<float>(k / sum);

    // Output positions fall on out_step_ distinct fractions; for few of them (any ratio between
    // common rates) the interpolation is done once here, at most 4 MiB.
    if (out_step_ <= 4096) {
        by_remainder_.resize(static_cast<std::size_t>(out_step_) * kTaps);
        for (std::int64_t r = 0; r < out_step_; ++r) {
            float* kernel = by_remainder_.data() + static_cast<std::size_t>(r) * kTaps;
            const std::int64_t scaled = r * kOversample;
            const std::int64_t p0 = scaled / out_step_;
            auto phase = [&](std::int64_t p) { return kernels_.data() + static_cast<std::size_t>(p + 1) * kTaps; };
            // The fraction falls exactly on a stored phase, so no interpolation is needed.
            if (scaled % out_step_ == 0) {
                std::copy(phase(p0), phase(p0) + kTaps, kernel);
                continue;
            }
            const auto w = lagrange_weights(static_cast<double>(scaled - p0 * out_step_) / static_cast<double>(out_step_));
            for (int j = 0; j < kTaps; ++j)
                kernel[j] = static_cast<float>(w[0] * phase(p0 - 1)[j] + w[1] * phase(p0)[j] + w[2] * phase(p0 + 1)[j] +
                                               w[3] * phase(p0 + 2)[j]);
        }
    }

    // Inputs before the first sample are zero; the earliest output reaches about 2 × kHalf back.
    history_start_ = -2 * kHalf;
    history_.assign(2 * kHalf, 0.0f);
}

Result<std::unique_ptr<SincResampler>> SincResampler::create(std::uint32_t input_rate, std::uint32_t output_rate,
                                                             std::size_t chunk_size) {
    // A zero rate would lead to a division by zero in the constructor.
    if (input_rate == 0 || output_rate == 0) return fail("The resampler needs positive sample rates.");
    // With a chunk size of zero the loop in `ResampleStage::process` would never advance.
    if (chunk_size == 0) return fail("The resampler needs a positive chunk size.");
    return std::unique_ptr<SincResampler>(new SincResampler(input_rate, output_rate, chunk_size));
}

float SincResampler::interpolate(std::int64_t index, std::int64_t remainder) const {
    // Points at the first tap. The caller guarantees that `history_` covers all `kTaps` inputs and
    // that `remainder` is from 0 to out_step_ - 1.
    const float* x = history_.data() + (index - (kHalf - 1) - history_start_);
    if (!by_remainder_.empty()) return dot(by_remainder_.data() + static_cast<std::size_t>(remainder) * kTaps, x);
    const std::int64_t scaled = remainder * kOversample;
    const std::int64_t p0 = scaled / out_step_;
    auto phase = [&](std::int64_t p) { return kernels_.data() + static_cast<std::size_t>(p + 1) * kTaps; };
    if (scaled % out_step_ == 0) return dot(phase(p0), x);
    const double mu = static_cast<double>(scaled - p0 * out_step_) / static_cast<double>(out_step_);
    // Interpolates between four filter results, which equals filtering with an interpolated
    // kernel; `by_remainder_` holds such kernels ready when the fractions are few.
    const double ym1 = dot(phase(p0 - 1), x), y0 = dot(phase(p0), x);
    const double y1 = dot(phase(p0 + 1), x), y2 = dot(phase(p0 + 2), x);
    const auto w = lagrange_weights(mu);
    return static_cast<float>(w[0] * ym1 + w[1] * y0 + w[2] * y1 + w[3] * y2);
}

void SincResampler::process_chunk(std::span<const float> chunk, std::vector<float>& out) {
    history_.insert(history_.end(), chunk.begin(), chunk.end());
    received_ += static_cast<std::int64_t>(chunk.size());
    const std::int64_t delay = static_cast<std::int64_t>(delay_);
    for (;;) {
        const std::int64_t num = (next_output_ - delay) * in_step_;
        const std::int64_t index = floor_div(num, out_step_);
        // The last tap must already have arrived. Otherwise the output waits for the next chunk,
        // so one call may add no output at all.
        if (index + kHalf > received_ - 1) break;
        out.push_back(interpolate(index, num - index * out_step_));
        ++next_output_;
    }
    // Keep what the next output reads: from its first tap onwards.
    const std::int64_t next_index = floor_div((next_output_ - delay) * in_step_, out_step_);
    const std::int64_t keep_from = next_index - (kHalf - 1);
    if (keep_from > history_start_) {
        // At a strong reduction the next output may start beyond everything received; then the
        // whole history goes, and the rest is dropped from later chunks.
        const auto drop = static_cast<std::size_t>(std::min<std::int64_t>(keep_from - history_start_,
                                                                          static_cast<std::int64_t>(history_.size())));
        history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
        history_start_ += static_cast<std::int64_t>(drop);
    }
}

ResampleStage::ResampleStage(std::unique_ptr<SincResampler> converter, std::uint32_t input_rate,
                             std::uint32_t output_rate)
    : converter_(std::move(converter)),
      chunk_size_(converter_->chunk_size()),
      delay_left_(converter_->output_delay()),
      input_rate_(input_rate),
      output_rate_(output_rate) {}

Result<std::unique_ptr<ResampleStage>> new_resample_stage(std::uint32_t input_rate, std::uint32_t output_rate) {
    // 20 ms of input per chunk.
    const std::size_t chunk = std::max<std::size_t>(1, input_rate / 50);
    ORVI_TRY(auto converter, SincResampler::create(input_rate, output_rate, chunk));
    return std::unique_ptr<ResampleStage>(new ResampleStage(std::move(converter), input_rate, output_rate));
}

void ResampleStage::take(std::vector<float>& output, std::uint64_t expected) {
    const std::uint64_t c = block_.size();
    // The delay may span several blocks, so what this one cannot cover stays in `delay_left_`.
    const std::uint64_t skip = std::min(c, delay_left_);
    delay_left_ -= skip;
    // Caps the total at `expected`, so the zeros fed in at the finish do not lengthen the
    // recording.
    const std::uint64_t room = expected > total_out_ ? expected - total_out_ : 0;
    const std::uint64_t keep = std::min(c - skip, room);
    output.insert(output.end(), block_.begin() + static_cast<std::ptrdiff_t>(skip),
                  block_.begin() + static_cast<std::ptrdiff_t>(skip + keep));
    total_out_ += keep;
}

Status ResampleStage::process(std::span<const float> input, bool finish, std::vector<float>& output) {
    pending_.insert(pending_.end(), input.begin(), input.end());
    total_in_ += input.size();
    // total_in × output_rate stays far below 2^64 for any recording (hours at 192 kHz).
    const std::uint64_t expected = total_in_ * output_rate_ / input_rate_;
    std::size_t offset = 0;
    while (pending_.size() - offset >= chunk_size_) {
        block_.clear();
        converter_->process_chunk(std::span<const float>(pending_.data() + offset, chunk_size_), block_);
        take(output, expected);
        offset += chunk_size_;
    }
    // Erased once after the loop; what stays is shorter than a chunk and waits for the next call.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
    // Meant for the last call, as the padding enters the converter's history like real input.
    if (finish) {
        pending_.resize(chunk_size_, 0.0f);
        // The converter lags behind its input, so chunks of zeros push out the remaining outputs
        // until the count is reached.
        while (total_out_ < expected) {
            block_.clear();
            converter_->process_chunk(pending_, block_);
            take(output, expected);
            std::fill(pending_.begin(), pending_.end(), 0.0f);
        }
        pending_.clear();
    }
    return {};
}

}  // namespace orvi::audio
