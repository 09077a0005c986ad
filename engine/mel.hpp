// Log-mel front end: mono float PCM to a band-major matrix of log-mel features, with the
// framing, window, filter bank, logarithm and normalisation conventions of the families that
// use it (settings in MelFrontendConfig). It has its own FFTs: a radix-2 transform for
// power-of-two lengths and a mixed transform (radix-2 levels over a direct odd-length DFT).
// Invariants: after init the front end never changes; compute only reads it, so concurrent
// computes on one front end are safe. A settings record that breaks the geometry (a
// non-positive size, a window longer than the frame, a filter bank of the wrong size) leaves
// the front end unusable: init reports 1 and every compute refuses with 1.
#pragma once

#include "transcribe.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

struct MelFrontendConfig {
    int32_t sample_rate = 16000;
    int32_t num_mels = 128;
    int32_t n_fft = 512;
    int32_t win_length = 400;
    int32_t hop_length = 160;
    float pre_emphasis = 0.97f;             // exactly 0: off
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";       // "none", "constant", anything else: reflect
    std::string window = "hann_symmetric";  // "hann_periodic", anything else: symmetric
    std::string normalize = "per_feature";  // "per_utterance", "global", "none", else per-feature
    float global_log_mel_max = 1.5f;
    std::vector<float> mel_filterbank;      // num_mels x (n_fft/2 + 1), band-major; empty: computed
    float log_floor = 0.0f;                 // > 0: ln(max(E, floor)); else ln(E + 2^-24)
    std::vector<float> window_values;       // win_length values; empty: computed Hann
};

// In-place radix-2 DFT of n complex values, n a power of two.
void fft_pow2(std::complex<double> * x, std::size_t n);

// Area-normalised triangular filters on the Slaney mel scale, num_mels x (n_fft/2 + 1).
std::vector<float> slaney_mel_filterbank(int sample_rate, int n_fft, int num_mels, double f_min, double f_max);

// Mixed-radix DFT of n real values (single precision). `in` holds n values followed by n of
// scratch; `out` has room for 4n values, the first n receive the transform. The tables hold
// cos and sin of 2*pi*i/table_size, and n must divide table_size.
void fft_mixed(float * in, std::size_t n, std::complex<float> * out, const float * cos_table,
               const float * sin_table, std::size_t table_size);

class MelFrontend {
public:
    MelFrontend() = default;
    explicit MelFrontend(MelFrontendConfig config) { init(std::move(config)); }

    // Prepares window, filter bank and tables; replaces an earlier set-up. 0, or 1 when the
    // record breaks the geometry (the front end then refuses every compute).
    transcribe_status init(MelFrontendConfig config);

    // Replaces `features` with the num_mels x frames matrix (band m, frame t at m*frames + t).
    // n_threads < 1 asks for the default count. 1 on refused input; outputs then untouched.
    transcribe_status compute(const float * samples, uint64_t n_samples, std::vector<float> & features,
                              int32_t & out_num_mels, int32_t & out_n_frames, int32_t n_threads) const;

    bool ready() const { return ready_; }
    const MelFrontendConfig & config() const { return config_; }
    const std::vector<double> & window() const { return window_; }
    const std::vector<float> & filterbank() const { return filterbank_; }

private:
    MelFrontendConfig config_;
    bool ready_ = false;
    bool pow2_ = false;
    int n_bins_ = 0;
    std::vector<double> window_;     // n_fft values, zero outside the window's span
    std::vector<float> filterbank_;  // num_mels x n_bins
    std::vector<std::size_t> band_first_, band_end_;  // per band: its non-zero weights lie in [first, end)
    std::vector<float> cos_table_;   // n_fft values, only when n_fft is not a power of two
    std::vector<float> sin_table_;
};

}  // namespace transcribe
