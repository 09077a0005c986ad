// GigaAM log-mel front end: frames inside the audio (no centring), the file's window at the
// start of each FFT input, power spectrum, the file's filterbank, natural log clamped to
// [1e-9, 1e9]. The FFT splits even lengths and transforms odd ones directly.
#include "backend.hpp"
#include "gigaam.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::gigaam {
namespace {

// Setup copies sizes and tables into the GigaamFrontend, which each later computation only reads,
// so frontend_init must run before frontend_compute. The computation then cuts the samples into
// overlapping frames and passes each through fft, the squared magnitudes and the filterbank. fft
// recurses inside buffers its caller supplies and allocates nothing itself.
constexpr double kPi = 3.14159265358979323846;

}  // namespace

// Both tables start as zeros, so an absent tensor leaves its table zero. The bin count is the
// non-redundant half of a real spectrum: n_fft 320 gives 161.
void frontend_init(GigaamFrontend & fe, const GigaamHParams & hp, const GigaamWeights & w) {
    fe.n_mels = hp.num_mels;
    fe.n_fft = hp.n_fft;
    fe.win_length = hp.win_length;
    fe.hop_length = hp.hop_length;
    fe.n_bins = hp.n_fft / 2 + 1;
    fe.window.assign(static_cast<size_t>(fe.win_length), 0.0f);
    fe.filterbank.assign(static_cast<size_t>(fe.n_bins) * fe.n_mels, 0.0f);
    if (w.window != nullptr) ggml_backend_tensor_get(w.window, fe.window.data(), 0, fe.window.size() * sizeof(float));
    if (w.mel_filterbank != nullptr)
        ggml_backend_tensor_get(w.mel_filterbank, fe.filterbank.data(), 0, fe.filterbank.size() * sizeof(float));
}

// Needs n of at least 1, since zero counts as even and would recurse without end. Length 320
// halves six times to 5, which the direct sum handles.
void fft(float * in, int n, std::complex<float> * out) {
    if (n == 1) {
        out[0] = {in[0], 0.0f};
        return;
    }
    if (n % 2 != 0) {
        for (int k = 0; k < n; ++k) {
            double re = 0.0, im = 0.0;
            for (int j = 0; j < n; ++j) {
                const double theta = j * (k * -2.0 * kPi) / n;
                re += std::cos(theta) * in[j];
                im += std::sin(theta) * in[j];
            }
            out[k] = {static_cast<float>(re), static_cast<float>(im)};
        }
        return;
    }
    const int half = n / 2;
    float * sub_in = in + n;
    std::complex<float> * even = out + n;
    std::complex<float> * odd = out + n + half;
    // The scratch slot serves both halves in turn: the even samples are already transformed when
    // the odd ones overwrite them. The first n inputs stay intact, which the second gather relies
    // on.
    for (int j = 0; j < half; ++j) sub_in[j] = in[2 * j];
    fft(sub_in, half, even);
    for (int j = 0; j < half; ++j) sub_in[j] = in[2 * j + 1];
    fft(sub_in, half, odd);
    for (int k = 0; k < half; ++k) {
        const double phi = -2.0 * kPi * k / n;
        const std::complex<float> w(static_cast<float>(std::cos(phi)), static_cast<float>(std::sin(phi)));
        const std::complex<float> e = even[k], o = w * odd[k];
        out[k] = e + o;
        // The twiddle at k + half is the negative of the one at k, so one product serves two
        // outputs. For n = 4 and k = 1 it is -i, giving out[1] and out[3].
        out[k + half] = e - o;
    }
}

transcribe_status frontend_compute(const GigaamFrontend & fe, const float * samples, int64_t n_samples,
                                   std::vector<float> & out, int32_t & n_frames) {
    if (samples == nullptr || fe.n_fft < 1 || fe.hop_length < 1 || fe.win_length < 1 || fe.win_length > fe.n_fft ||
        n_samples < fe.win_length)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Counts only whole windows: 16100 samples with window 320 and hop 160 give 15780 / 160 + 1 =
    // 99 frames, and the last 100 samples go unused.
    const int64_t frames = (n_samples - fe.win_length) / fe.hop_length + 1;
    if (frames <= 0 || frames > INT32_MAX) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    n_frames = static_cast<int32_t>(frames);
    out.assign(static_cast<size_t>(frames) * fe.n_mels, 0.0f);
    // Scratch behind the FFT input and output: n_fft more values each level needs at most.
    std::vector<float> frame(2 * static_cast<size_t>(fe.n_fft));
    std::vector<std::complex<float>> spec(4 * static_cast<size_t>(fe.n_fft));
    std::vector<float> power(static_cast<size_t>(fe.n_bins));
    for (int64_t i = 0; i < frames; ++i) {
        std::fill(frame.begin(), frame.begin() + fe.n_fft, 0.0f);
        const float * src = samples + i * fe.hop_length;
        for (int j = 0; j < fe.win_length; ++j) frame[static_cast<size_t>(j)] = src[j] * fe.window[static_cast<size_t>(j)];
        fft(frame.data(), fe.n_fft, spec.data());
        for (int k = 0; k < fe.n_bins; ++k) power[static_cast<size_t>(k)] = std::norm(spec[static_cast<size_t>(k)]);
        for (int m = 0; m < fe.n_mels; ++m) {
            const float * row = fe.filterbank.data() + static_cast<size_t>(m) * fe.n_bins;
            float e = 0.0f;
            for (int k = 0; k < fe.n_bins; ++k) e += row[k] * power[static_cast<size_t>(k)];
            // The floor keeps silence finite: log(1e-9) is about -20.7, where log(0) would be
            // minus infinity.
            e = std::min(std::max(e, 1e-9f), 1e9f);
            out[static_cast<size_t>(m) * static_cast<size_t>(frames) + static_cast<size_t>(i)] = std::log(e);
        }
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
