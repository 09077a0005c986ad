// Filter-bank front end of the sensevoice and funasr_nano families: Kaldi-style log mel
// filter-bank energies over frames kept inside the audio, stacked at a lower frame rate
// (lfr_m consecutive frames every lfr_n frames), optionally mapped by a per-dimension CMVN.
// Invariants: after init the front end never changes; compute only reads it (safe to call
// concurrently) and runs on the calling thread. A settings record that breaks the geometry
// (non-positive sizes, out_dim != num_mels * lfr_m, CMVN arrays shorter than out_dim) leaves
// the front end unusable: init reports 1 and compute refuses every input.
#pragma once

#include "transcribe.h"

#include <cstdint>
#include <vector>

namespace transcribe {

struct FbankFrontendConfig {
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
    int32_t out_dim = 0;           // num_mels * lfr_m
    bool upscale_samples = true;   // scale samples by 32768 before analysis
    bool apply_cmvn = false;       // y[d] = (y[d] + shift[d]) * scale[d]
    std::vector<float> cmvn_shift;
    std::vector<float> cmvn_scale;
};

// Triangular filters, straight in Hz between edges evenly spaced on the mel scale
// 1127 ln(1 + f/700); num_mels x (fft_size/2 + 1), band-major. high <= 0 means sample_rate/2.
std::vector<float> make_kaldi_mel_banks(int sample_rate, int fft_size, int num_mels, double low_hz, double high_hz);

class FbankFrontend {
public:
    FbankFrontend() = default;
    explicit FbankFrontend(FbankFrontendConfig config) { init(std::move(config)); }

    // Takes the settings over (their arrays are moved in); replaces an earlier set-up.
    transcribe_status init(FbankFrontendConfig config);

    // Replaces `out` with N_out x out_dim values, frame after frame, and returns N_out; empties
    // `out` and returns 0 when the input is refused (null samples, fewer than one frame).
    int32_t compute(const float * samples, uint64_t n_samples, std::vector<float> & out) const;

    bool ready() const { return ready_; }
    const FbankFrontendConfig & config() const { return config_; }
    int fft_size() const { return fft_size_; }
    const std::vector<float> & mel_banks() const { return banks_; }
    const std::vector<float> & window() const { return window_; }

private:
    FbankFrontendConfig config_;
    bool ready_ = false;
    int fft_size_ = 0;
    int n_bins_ = 0;
    std::vector<float> banks_;   // num_mels x n_bins
    std::vector<float> window_;  // Hamming, win_length values
};

}  // namespace transcribe
