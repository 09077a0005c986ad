// Kaldi-style filter-bank features with low-frame-rate stacking. Single-threaded; buffers are
// allocated once per call. Frames never reach past the audio (no edge padding).
#include "fbank.hpp"

#include "mel.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

namespace transcribe {
namespace {

// Turns audio into stacked log-mel rows in two passes. init checks the settings, builds the mel
// filters and the Hamming window and sets ready_ last; compute reads these tables to fill a matrix
// with one log-mel row per frame, then joins neighbouring frames into wider output rows and
// applies the optional CMVN. The FFT works in double precision, while tables and results are
// floats. Without a successful init, compute returns no rows.
constexpr double kPi = 3.14159265358979323846;
constexpr float kPreEmphasis = 0.97f;
constexpr float kEnergyFloor = 1.1920929e-7f;  // 2^-23, single-precision epsilon

double kaldi_mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }
double kaldi_hz(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

}  // namespace

// Bin k stands for k * sample_rate / fft_size Hz: 16,000 Hz and 512 points give 257 bins 31.25 Hz
// apart. Band m spans mel edges m to m + 2 and peaks at m + 1, so adjacent bands overlap by half
// on the mel scale.
std::vector<float> make_kaldi_mel_banks(int sample_rate, int fft_size, int num_mels, double low_hz, double high_hz) {
    const int n_bins = fft_size / 2 + 1;
    if (high_hz <= 0.0) high_hz = sample_rate * 0.5;
    const double mel_lo = kaldi_mel(low_hz);
    const double delta = (kaldi_mel(high_hz) - mel_lo) / (num_mels + 1);
    const double bin_hz = static_cast<double>(sample_rate) / fft_size;
    std::vector<float> banks(static_cast<std::size_t>(num_mels) * n_bins, 0.0f);
    for (int m = 0; m < num_mels; ++m) {
        const double left = kaldi_hz(mel_lo + m * delta);
        const double centre = kaldi_hz(mel_lo + (m + 1) * delta);
        const double right = kaldi_hz(mel_lo + (m + 2) * delta);
        for (int k = 0; k < n_bins; ++k) {
            const double f = bin_hz * k;
            // The strict bounds leave bins on an outer edge at zero and guarantee that the divisor
            // used below is positive.
            if (!(left < f && f < right)) continue;
            const double w = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
            banks[static_cast<std::size_t>(m) * n_bins + k] = static_cast<float>(std::max(0.0, w));
        }
    }
    return banks;
}

transcribe_status FbankFrontend::init(FbankFrontendConfig config) {
    config_ = std::move(config);
    // From here until init succeeds compute refuses input, so a rejected record cannot run on the
    // tables of an earlier set-up.
    ready_ = false;
    banks_.clear();
    window_.clear();
    const FbankFrontendConfig & c = config_;
    // A window of over 65,536 samples or over 1,024 mel bands is no filter bank: its tables
    // would take gigabytes (and a window past 2^30 would overflow the FFT size).
    constexpr int kMaxWindow = 1 << 16, kMaxMels = 1024;
    // The product is taken in 64 bits so that a huge lfr_m cannot wrap round and match out_dim.
    if (c.num_mels <= 0 || c.num_mels > kMaxMels || c.sample_rate <= 0 || c.win_length <= 0 ||
        c.win_length > kMaxWindow || c.hop_length <= 0 || c.lfr_m <= 0 ||
        c.lfr_n <= 0 || static_cast<int64_t>(c.out_dim) != static_cast<int64_t>(c.num_mels) * c.lfr_m) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const std::size_t dim = static_cast<std::size_t>(c.out_dim);
    if (c.apply_cmvn && (c.cmvn_shift.size() < dim || c.cmvn_scale.size() < dim)) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // The next power of two, as the FFT needs: a window of 400 gives 512 points and 257 bins.
    // compute fills the rest of the frame with zeros.
    fft_size_ = 1;
    while (fft_size_ < c.win_length) fft_size_ <<= 1;
    n_bins_ = fft_size_ / 2 + 1;
    banks_ = make_kaldi_mel_banks(c.sample_rate, fft_size_, c.num_mels, 20.0, c.sample_rate * 0.5);
    window_.resize(static_cast<std::size_t>(c.win_length));
    // A one-sample window would make the step below divide by zero.
    if (c.win_length == 1) {
        window_[0] = 1.0f;
    } else {
        const double step = 2.0 * kPi / (c.win_length - 1);
        for (int i = 0; i < c.win_length; ++i) window_[i] = static_cast<float>(0.54 - 0.46 * std::cos(i * step));
    }
    ready_ = true;
    return TRANSCRIBE_OK;
}

int32_t FbankFrontend::compute(const float * samples, uint64_t n_samples, std::vector<float> & out) const {
    out.clear();
    const FbankFrontendConfig & c = config_;
    if (!ready_ || samples == nullptr || n_samples < static_cast<uint64_t>(c.win_length)) return 0;
    // The length test above keeps this unsigned subtraction from wrapping. With a window of 400
    // and a hop of 160, 16,000 samples give 15,600 / 160 + 1 = 98 frames, and the last 80 samples
    // are dropped.
    const uint64_t frames64 = (n_samples - c.win_length) / static_cast<uint64_t>(c.hop_length) + 1;
    if (frames64 < 1 || frames64 > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return 0;

    const std::size_t T = static_cast<std::size_t>(frames64);
    const std::size_t W = static_cast<std::size_t>(c.win_length);
    const std::size_t M = static_cast<std::size_t>(c.num_mels);
    const std::size_t B = static_cast<std::size_t>(n_bins_);
    const float gain = c.upscale_samples ? 32768.0f : 1.0f;

    std::vector<float> logmel(T * M);
    std::vector<float> a(W);
    std::vector<std::complex<double>> spectrum(static_cast<std::size_t>(fft_size_));
    std::vector<float> power(B);
    for (std::size_t t = 0; t < T; ++t) {
        const float * x = samples + t * static_cast<std::size_t>(c.hop_length);
        double sum = 0.0;
        for (std::size_t i = 0; i < W; ++i) {
            a[i] = gain * x[i];
            sum += a[i];
        }
        const float mean = static_cast<float>(sum / static_cast<double>(W));
        for (std::size_t i = 0; i < W; ++i) a[i] -= mean;
        // Runs backwards so that a[i - 1] is still the unfiltered sample. a[0] has no predecessor
        // and uses itself, which leaves 0.03 of its value.
        for (std::size_t i = W - 1; i >= 1; --i) a[i] -= kPreEmphasis * a[i - 1];
        a[0] *= 1.0f - kPreEmphasis;
        std::fill(spectrum.begin(), spectrum.end(), std::complex<double>(0.0, 0.0));
        for (std::size_t i = 0; i < W; ++i) spectrum[i] = {static_cast<double>(a[i] * window_[i]), 0.0};
        fft_pow2(spectrum.data(), spectrum.size());
        // Squared magnitudes of the lower half are enough: for real input the upper half mirrors
        // it.
        for (std::size_t k = 0; k < B; ++k) power[k] = static_cast<float>(std::norm(spectrum[k]));
        for (std::size_t m = 0; m < M; ++m) {
            const float * bank = banks_.data() + m * B;
            float e = 0.0f;
            for (std::size_t k = 0; k < B; ++k) e += power[k] * bank[k];
            // The floor keeps the logarithm finite in silence, at about -15.94.
            logmel[t * M + m] = std::log(std::max(e, kEnergyFloor));
        }
    }

    const std::size_t lfr_m = static_cast<std::size_t>(c.lfr_m);
    const std::size_t lfr_n = static_cast<std::size_t>(c.lfr_n);
    const int64_t left = (c.lfr_m - 1) / 2;
    // Rounds T / lfr_n up. For T = 98, lfr_m = 7 and lfr_n = 6 there are 17 rows and left is 3:
    // row 0 stacks frames 0, 0, 0, 0, 1, 2, 3 and row 16 stacks 93, 94, 95, 96, 97, 97, 97. The
    // clamp repeats the first or last frame where the stack passes the ends.
    const std::size_t n_out = (T - 1 + lfr_n) / lfr_n;
    const std::size_t dim = static_cast<std::size_t>(c.out_dim);
    out.assign(n_out * dim, 0.0f);
    for (std::size_t i = 0; i < n_out; ++i) {
        float * dst = out.data() + i * dim;
        for (std::size_t j = 0; j < lfr_m; ++j) {
            const int64_t row = std::clamp<int64_t>(static_cast<int64_t>(i * lfr_n) - left + static_cast<int64_t>(j), 0,
                                                    static_cast<int64_t>(T) - 1);
            std::copy_n(logmel.data() + static_cast<std::size_t>(row) * M, M, dst + j * M);
        }
        // Applied after stacking because the arrays are indexed by stacked dimension, so the same
        // mel band can have a different shift and scale at each stack position.
        if (c.apply_cmvn) {
            for (std::size_t d = 0; d < dim; ++d) dst[d] = (dst[d] + c.cmvn_shift[d]) * c.cmvn_scale[d];
        }
    }
    return static_cast<int32_t>(n_out);
}

}  // namespace transcribe
