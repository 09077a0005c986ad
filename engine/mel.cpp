// Log-mel front end. A power-of-two frame runs in double precision through fft_pow2; any
// other length runs in single precision through fft_mixed with tables built at init.
// Frames are spread over worker threads (frame w, w + T, ...); each worker writes only its own
// rows, and the calling thread joins every worker before it reads them.
#include "mel.hpp"

#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

namespace transcribe {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Added to a band's energy before the natural log when no log floor is set, so silence gives
// ln(2^-24), about -16.64, and not minus infinity.
constexpr double kLogOffset = 5.9604644775390625e-8;  // 2^-24
// Added to the standard deviation in per-feature normalisation, so a band that never varies
// divides by 1e-5 and not by zero.
constexpr float kNormEpsilon = 1e-5f;

// n & (n - 1) clears the lowest set bit, which leaves zero only when there was one bit: 512 & 511
// is 0, while 400 & 399 is 384. Zero would pass the bit test, hence n > 0.
bool is_pow2(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

enum class Pad { None, Constant, Reflect };
enum class Norm { PerUtterance, Global, None, PerFeature };

// An unrecognised mode is not an error; it falls through to Reflect. init compares pad_mode with
// "none" itself when it places a supplied window, so a change to that spelling has to be made in
// both places.
Pad pad_of(const std::string & s) {
    if (s == "none") return Pad::None;
    if (s == "constant") return Pad::Constant;
    return Pad::Reflect;
}

Norm norm_of(const std::string & s) {
    if (s == "per_utterance") return Norm::PerUtterance;
    if (s == "global") return Norm::Global;
    if (s == "none") return Norm::None;
    return Norm::PerFeature;
}

// Linear below 1000 Hz (66.67 Hz per mel) and logarithmic above. The two pieces meet at 1000 /
// f_sp = 15 mel, and a factor of 6.4 in frequency spans 27 mel, so 6400 Hz maps to 42.
double hz_to_mel_slaney(double f) {
    const double f_sp = 200.0 / 3.0;
    const double min_log_mel = 1000.0 / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    return f < 1000.0 ? f / f_sp : min_log_mel + std::log(f / 1000.0) / logstep;
}

// Exact inverse of hz_to_mel_slaney, so the three constants must stay the same in both: 42 mel
// gives 1000 * exp(ln 6.4) = 6400 Hz.
double mel_to_hz_slaney(double m) {
    const double f_sp = 200.0 / 3.0;
    const double min_log_mel = 1000.0 / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    return m < min_log_mel ? m * f_sp : 1000.0 * std::exp((m - min_log_mel) * logstep);
}

// Plain O(n^2) sum, used for the odd factor that fft_mixed cannot halve further. The tables cover
// one turn in table_size steps, so stride turns an n-point angle into a table index: n = 25 with a
// table of 400 gives stride 16.
void dft_direct(const float * x, std::size_t n, std::complex<float> * out, const float * cos_table,
                const float * sin_table, std::size_t table_size) {
    const std::size_t stride = table_size / n;
    for (std::size_t k = 0; k < n; ++k) {
        float re = 0.0f;
        float im = 0.0f;
        for (std::size_t j = 0; j < n; ++j) {
            // The angle repeats every full turn, so the index wraps. With n = 25 and stride 16, j
            // = k = 24 gives 9216 % 400 = 16, one 25th of a turn; without the modulo it would read
            // far past the table.
            const std::size_t r = (j * k * stride) % table_size;
            re += x[j] * cos_table[r];
            im -= x[j] * sin_table[r];
        }
        out[k] = {re, im};
    }
}

// Starts T - 1 threads for workers 1..T-1, runs worker 0 itself and joins them all. A thread
// that cannot be started ends the workers already running before the error leaves.
template <typename Work> void run_workers(int n_workers, Work work) {
    std::vector<std::thread> threads;
    // Reserving before the try means a failure here leaves no thread running, and emplace_back
    // never has to move threads already started.
    threads.reserve(static_cast<std::size_t>(n_workers > 0 ? n_workers - 1 : 0));
    try {
        // Each thread gets its own copy of work, but the lambdas passed in capture by reference,
        // so the caller's locals must outlive every thread. The joins below ensure that on the
        // normal path.
        for (int w = 1; w < n_workers; ++w) threads.emplace_back(work, w);
    } catch (...) {
        // Destroying a std::thread that is still joinable ends the process, so the started workers
        // are joined before the exception goes on.
        for (auto & t : threads) t.join();
        throw;
    }
    work(0);
    for (auto & t : threads) t.join();
}

}  // namespace

namespace {

// The twiddles of every stage of an n-point transform, stage len's len / 2 of them from index
// len / 2 - 1, made by the recurrence the butterflies run on (w from 1, times the stage's step
// each time), so the values are the same bits; kept for the thread's last n.
const std::complex<double> * stage_twiddles(std::size_t n) {
    // One table per thread, so the workers need no lock. The returned pointer holds only until the
    // same thread asks for another n. Threads started by run_workers are new each time and build
    // their table once per compute, while the calling thread's table survives between calls.
    thread_local std::vector<std::complex<double>> table;
    thread_local std::size_t table_n = 0;
    if (table_n != n) {
        // The stages need 1 + 2 + 4 + ... + n / 2 = n - 1 values. For n = 8, stage 2 sits at index
        // 0, stage 4 at 1 to 2 and stage 8 at 3 to 6.
        table.assign(n > 1 ? n - 1 : 0, std::complex<double>());
        for (std::size_t len = 2; len <= n; len <<= 1) {
            const double angle = -2.0 * kPi / static_cast<double>(len);
            const std::complex<double> step(std::cos(angle), std::sin(angle));
            std::complex<double> w(1.0, 0.0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                table[len / 2 - 1 + k] = w;
                w *= step;
            }
        }
        table_n = n;
    }
    return table.data();
}

}  // namespace

// Puts the input in bit-reversed order first, which lets the butterfly stages then work in place
// and leave the result in natural order.
void fft_pow2(std::complex<double> * x, std::size_t n) {
    if (n > 1) {
        std::size_t j = 0;
        for (std::size_t i = 1; i < n; ++i) {
            std::size_t b = n >> 1;
            // j counts in bit-reversed order: adding one starts at the top bit and the carry runs
            // downwards. For n = 8 it takes the values 4, 2, 6, 1, 5, 3, 7 as i goes from 1 to 7.
            while (j & b) {
                j &= ~b;
                b >>= 1;
            }
            j |= b;
            // Each pair comes up twice, once from either side; swapping only when i < j keeps the
            // second visit from undoing the first.
            if (i < j) std::swap(x[i], x[j]);
        }
    }
    const std::complex<double> * twiddles = stage_twiddles(n);
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t half = len / 2;
        // Stage len's factors begin at len / 2 - 1, the layout that stage_twiddles writes.
        const std::complex<double> * w = twiddles + half - 1;
        for (std::size_t start = 0; start < n; start += len) {
            for (std::size_t k = 0; k < half; ++k) {
                // u and v are copies because the two writes below overwrite the very elements they
                // were read from.
                const std::complex<double> u = x[start + k];
                const std::complex<double> v = x[start + k + half] * w[k];
                x[start + k] = u + v;
                x[start + k + half] = u - v;
            }
        }
    }
}

// Halves n until it is odd and hands the rest to dft_direct: 400 goes 200, 100, 50, 25, so sixteen
// 25-point sums are merged in four levels. The first n values of in are left unchanged at every
// level, which the second gathering of samples relies on.
void fft_mixed(float * in, std::size_t n, std::complex<float> * out, const float * cos_table,
               const float * sin_table, std::size_t table_size) {
    if (n == 1) {
        out[0] = {in[0], 0.0f};
        return;
    }
    if (n % 2 == 1) {
        dft_direct(in, n, out, cos_table, sin_table, table_size);
        return;
    }
    const std::size_t h = n / 2;
    // The half-length call needs 2h = n floats, its samples and its own scratch, which is exactly
    // the second half of in.
    float * half = in + n;
    for (std::size_t i = 0; i < h; ++i) half[i] = in[2 * i];
    // The even half must come first. Its result lands in out[n, n + h) while its scratch runs on
    // to 3n, over the place where the odd half goes. The odd call then starts at n + h and ends at
    // 3.5n, so it leaves the even result intact and stays within the 4n of room.
    fft_mixed(half, h, out + n, cos_table, sin_table, table_size);
    for (std::size_t i = 0; i < h; ++i) half[i] = in[2 * i + 1];
    fft_mixed(half, h, out + n + h, cos_table, sin_table, table_size);
    const std::complex<float> * even = out + n;
    const std::complex<float> * odd = out + n + h;
    // The same full-length tables serve every level; a step of table_size / n picks the n-point
    // angles out of them.
    const std::size_t stride = table_size / n;
    for (std::size_t k = 0; k < h; ++k) {
        const std::complex<float> w(cos_table[k * stride], -sin_table[k * stride]);
        const std::complex<float> t = w * odd[k];
        // Moving k by half a turn only flips the sign of the twiddle, so one product gives both
        // outputs.
        out[k] = even[k] + t;
        out[k + h] = even[k] - t;
    }
}

std::vector<float> slaney_mel_filterbank(int sample_rate, int n_fft, int num_mels, double f_min, double f_max) {
    const int n_bins = n_fft / 2 + 1;
    std::vector<float> bank(static_cast<std::size_t>(num_mels) * n_bins, 0.0f);
    const double mel_lo = hz_to_mel_slaney(f_min);
    const double mel_hi = hz_to_mel_slaney(f_max);
    // Edges are evenly spaced in mel, not in Hz. Band m uses edges m, m + 1 and m + 2 as lower
    // foot, peak and upper foot, so neighbouring bands overlap and num_mels bands need two extra
    // points.
    std::vector<double> edges(static_cast<std::size_t>(num_mels) + 2);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        edges[i] = mel_to_hz_slaney(mel_lo + static_cast<double>(i) * (mel_hi - mel_lo) / (num_mels + 1));
    }
    for (int m = 0; m < num_mels; ++m) {
        const double lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
        // A triangle of this height has area 1 over its width in Hz, so wide high bands do not
        // outweigh narrow low ones.
        const double area = 2.0 / (hi - lo);
        for (int k = 0; k < n_bins; ++k) {
            const double f = static_cast<double>(k) * sample_rate / n_fft;
            const double rise = (f - lo) / (mid - lo);
            const double fall = (hi - f) / (hi - mid);
            // Outside the triangle one slope is negative and the clamp gives an exact zero, which
            // init relies on to find each band's extent. With edges 100, 200 and 300 Hz, a bin at
            // 250 Hz has rise 1.5 and fall 0.5, so its weight is 0.5 * 0.01 = 0.005.
            bank[static_cast<std::size_t>(m) * n_bins + k] =
                static_cast<float>(std::max(0.0, std::min(rise, fall)) * area);
        }
    }
    return bank;
}

transcribe_status MelFrontend::init(MelFrontendConfig config) {
    config_ = std::move(config);
    // Cleared before the checks and set again only at the very end, so a refused configuration
    // cannot run on an earlier set-up's tables.
    ready_ = false;
    window_.clear();
    filterbank_.clear();
    band_first_.clear();
    band_end_.clear();
    cos_table_.clear();
    sin_table_.clear();
    const MelFrontendConfig & c = config_;
    // An FFT of over 65,536 points or over 1,024 mel bands is no speech front end: its tables
    // would take gigabytes.
    constexpr int kMaxFft = 1 << 16, kMaxMels = 1024;
    // win_length > n_fft has to be refused here: the centring offset below would be negative and
    // wrap to a huge index.
    if (c.sample_rate <= 0 || c.num_mels <= 0 || c.num_mels > kMaxMels || c.n_fft <= 0 || c.n_fft > kMaxFft ||
        c.win_length <= 0 || c.hop_length <= 0 || c.win_length > c.n_fft) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    n_bins_ = c.n_fft / 2 + 1;
    if (!c.mel_filterbank.empty() &&
        c.mel_filterbank.size() != static_cast<std::size_t>(c.num_mels) * static_cast<std::size_t>(n_bins_)) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    pow2_ = is_pow2(c.n_fft);

    window_.assign(static_cast<std::size_t>(c.n_fft), 0.0);
    // Zeros on both sides centre a short window in the frame: n_fft 512 and win_length 400 give an
    // offset of 56.
    const std::size_t centre_offset = static_cast<std::size_t>((c.n_fft - c.win_length) / 2);
    if (c.window_values.empty()) {
        const bool periodic = c.window == "hann_periodic";
        // The symmetric form divides by win_length - 1, so both its first and last values are 0.
        // The periodic form divides by win_length, and its closing zero would fall one sample past
        // the end.
        const double denom = periodic ? c.win_length : c.win_length - 1;
        for (int e = 0; e < c.win_length; ++e) {
            // A one-sample symmetric window has no span to divide; its only value is 1.
            window_[centre_offset + e] = denom > 0 ? 0.5 - 0.5 * std::cos(2.0 * kPi * e / denom) : 1.0;
        }
    } else {
        // Without padding, a supplied window starts at the frame's first sample; in the other
        // modes it is centred. Surplus values are ignored, and a short list leaves zeros after it.
        const std::size_t offset = c.pad_mode == "none" ? 0 : centre_offset;
        const std::size_t count = std::min(c.window_values.size(), static_cast<std::size_t>(c.win_length));
        for (std::size_t i = 0; i < count; ++i) window_[offset + i] = c.window_values[i];
    }

    filterbank_ = c.mel_filterbank.empty()
                      ? slaney_mel_filterbank(c.sample_rate, c.n_fft, c.num_mels, c.f_min, c.f_max)
                      : c.mel_filterbank;
    band_first_.assign(static_cast<std::size_t>(c.num_mels), 0);
    band_end_.assign(static_cast<std::size_t>(c.num_mels), 0);
    for (std::size_t m = 0; m < static_cast<std::size_t>(c.num_mels); ++m) {
        const float * bank = filterbank_.data() + m * static_cast<std::size_t>(n_bins_);
        std::size_t first = static_cast<std::size_t>(n_bins_), end = 0;
        for (std::size_t k = 0; k < static_cast<std::size_t>(n_bins_); ++k) {
            if (bank[k] == 0.0f) continue;
            first = std::min(first, k);
            end = k + 1;
        }
        // A band with no weight at all keeps first = end = 0, so the energy loop in compute runs
        // zero times for it and its energy is 0. That can happen when a triangle is narrower than
        // the spacing of the bins.
        if (end > 0) {
            band_first_[m] = first;
            band_end_[m] = end;
        }
    }

    // fft_pow2 makes its own twiddles, so only the mixed path needs these. Every length it
    // recurses to divides n_fft, as its table lookup requires.
    if (!pow2_) {
        cos_table_.resize(static_cast<std::size_t>(c.n_fft));
        sin_table_.resize(static_cast<std::size_t>(c.n_fft));
        for (int i = 0; i < c.n_fft; ++i) {
            cos_table_[i] = static_cast<float>(std::cos(2.0 * kPi * i / c.n_fft));
            sin_table_[i] = static_cast<float>(std::sin(2.0 * kPi * i / c.n_fft));
        }
    }
    ready_ = true;
    return TRANSCRIBE_OK;
}

namespace {

// The pre-emphasised, padded signal, long enough for every frame (an odd n_fft in a centred
// mode needs one value past the mirrored tail; it is zero).
template <typename T>
std::vector<T> work_signal(const float * x, std::size_t n, const MelFrontendConfig & c, Pad pad, std::size_t frames) {
    const std::size_t P = static_cast<std::size_t>(c.n_fft / 2);
    const std::size_t front = pad == Pad::None ? 0 : P;
    const std::size_t needed = (frames - 1) * static_cast<std::size_t>(c.hop_length) + static_cast<std::size_t>(c.n_fft);
    const std::size_t natural = pad == Pad::None ? n + static_cast<std::size_t>(c.n_fft - c.win_length) : n + 2 * P;
    // The larger of the two lengths is taken because either can win. For an odd n_fft of 401 with
    // 1600 samples and hop 160, 11 frames need 1600 + 401 = 2001 values, while the padded signal
    // has only 2000.
    std::vector<T> s(std::max(needed, natural), T(0));
    const T coef = static_cast<T>(c.pre_emphasis);
    T * y = s.data() + front;
    // The first sample has no predecessor and passes without pre-emphasis. compute has already
    // made sure that n is at least 1.
    y[0] = static_cast<T>(x[0]);
    for (std::size_t j = 1; j < n; ++j) {
        y[j] = c.pre_emphasis == 0.0f ? static_cast<T>(x[j]) : static_cast<T>(x[j]) - coef * static_cast<T>(x[j - 1]);
    }
    // Mirrors the pre-emphasised signal around its end samples without repeating them: s[P - 1] is
    // y[1] and s[P + n] is y[n - 2]. The farthest reads are y[P] and y[n - 1 - P], which is why
    // compute demands n >= P + 1. Constant padding simply keeps the zeros.
    if (pad == Pad::Reflect) {
        for (std::size_t j = 0; j < P; ++j) s[j] = y[P - j];
        for (std::size_t k = 0; k < P; ++k) s[P + n + k] = y[n - 2 - k];
    }
    return s;
}

}  // namespace

transcribe_status MelFrontend::compute(const float * samples, uint64_t n_samples, std::vector<float> & features,
                                       int32_t & out_num_mels, int32_t & out_n_frames, int32_t n_threads) const {
    if (!ready_ || samples == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const MelFrontendConfig & c = config_;
    const Pad pad = pad_of(c.pad_mode);
    const Norm norm = norm_of(c.normalize);
    const uint64_t n = n_samples;
    const uint64_t hop = static_cast<uint64_t>(c.hop_length);
    const uint64_t P = static_cast<uint64_t>(c.n_fft / 2);

    uint64_t frames64 = 0;
    if (pad == Pad::None) {
        // The length is tested before the subtraction because the values are unsigned and would
        // wrap. 16000 samples with window 400 and hop 160 give 15600 / 160 + 1 = 98 frames; the
        // padded modes give 16000 / 160 + 1 = 101.
        frames64 = n < static_cast<uint64_t>(c.win_length) ? 0 : (n - c.win_length) / hop + 1;
        if (frames64 < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    } else {
        frames64 = n / hop + 1;
        if (frames64 < 2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        if (pad == Pad::Reflect && n < P + 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (frames64 > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const bool drops_last = norm == Norm::PerUtterance || norm == Norm::Global;
    // Those two normalisations discard the last frame, so an unpadded signal with a single frame
    // would leave nothing to return.
    if (drops_last && frames64 - 1 < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

    const std::size_t F = static_cast<std::size_t>(frames64);
    const std::size_t M = static_cast<std::size_t>(c.num_mels);
    const std::size_t B = static_cast<std::size_t>(n_bins_);
    const std::size_t N = static_cast<std::size_t>(c.n_fft);
    const std::size_t hop_sz = static_cast<std::size_t>(c.hop_length);

    int workers = n_threads >= 1 ? n_threads : default_thread_count(8);
    // More workers than frames would only start threads with nothing to do. F is at least 1 here,
    // so one worker remains.
    workers = std::max(1, static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(workers), F)));

    std::vector<float> logmel(M * F);
    // Called from several workers at once without a lock: each call writes only column t, and no
    // two workers share a t.
    auto store_log = [&](std::size_t t, const float * power) {
        for (std::size_t m = 0; m < M; ++m) {
            const float * bank = filterbank_.data() + m * B;
            // Only the band's non-zero weights: the zeros outside add nothing to the sum.
            double e = 0.0;
            for (std::size_t k = band_first_[m]; k < band_end_[m]; ++k) e += static_cast<double>(power[k]) * bank[k];
            double v;
            if (norm == Norm::PerUtterance || norm == Norm::Global) {
                // The floor of 1e-10 bounds the result at -10.
                v = std::log10(std::max(e, 1e-10));
            } else if (c.log_floor > 0.0f) {
                v = std::log(std::max(e, static_cast<double>(c.log_floor)));
            } else {
                v = std::log(e + kLogOffset);
            }
            logmel[m * F + t] = static_cast<float>(v);
        }
    };

    if (pow2_) {
        const std::vector<double> s = work_signal<double>(samples, static_cast<std::size_t>(n), c, pad, F);
        run_workers(workers, [&](int w) {
            std::vector<std::complex<double>> frame(N);
            std::vector<float> row(B);
            for (std::size_t t = static_cast<std::size_t>(w); t < F; t += static_cast<std::size_t>(workers)) {
                const double * src = s.data() + t * hop_sz;
                for (std::size_t i = 0; i < N; ++i) frame[i] = {src[i] * window_[i], 0.0};
                fft_pow2(frame.data(), N);
                // std::norm is the squared magnitude, so row holds power. Bins above n_fft / 2
                // mirror the lower ones for real input and are left out.
                for (std::size_t k = 0; k < B; ++k) row[k] = static_cast<float>(std::norm(frame[k]));
                store_log(t, row.data());
            }
        });
    } else {
        const std::vector<float> s = work_signal<float>(samples, static_cast<std::size_t>(n), c, pad, F);
        std::vector<float> window_f(window_.begin(), window_.end());
        run_workers(workers, [&](int w) {
            // The sizes are what fft_mixed demands: N samples plus N of scratch, and 4N for the
            // output. Both buffers are reused for every frame of the worker.
            std::vector<float> frame(2 * N);
            std::vector<std::complex<float>> spectrum(4 * N);
            std::vector<float> row(B);
            for (std::size_t t = static_cast<std::size_t>(w); t < F; t += static_cast<std::size_t>(workers)) {
                const float * src = s.data() + t * hop_sz;
                for (std::size_t i = 0; i < N; ++i) frame[i] = src[i] * window_f[i];
                fft_mixed(frame.data(), N, spectrum.data(), cos_table_.data(), sin_table_.data(), N);
                for (std::size_t k = 0; k < B; ++k) row[k] = std::norm(spectrum[k]);
                store_log(t, row.data());
            }
        });
    }

    std::size_t out_frames = F;
    switch (norm) {
    case Norm::PerUtterance:
    case Norm::Global: {
        out_frames = F - 1;
        double g = -std::numeric_limits<double>::infinity();
        if (norm == Norm::Global) {
            g = c.global_log_mel_max;
        } else {
            for (std::size_t m = 0; m < M; ++m) {
                // The peak is taken over the kept frames only; the dropped last frame must not
                // raise it.
                for (std::size_t t = 0; t < out_frames; ++t) g = std::max(g, static_cast<double>(logmel[m * F + t]));
            }
        }
        std::vector<float> out(M * out_frames);
        for (std::size_t m = 0; m < M; ++m) {
            for (std::size_t t = 0; t < out_frames; ++t) {
                const double v = logmel[m * F + t];
                // Values more than 8 decades below g are lifted to that floor, then shifted and
                // scaled. With g = 1.5 the output runs from (-6.5 + 4) / 4 = -0.625 up to 1.375 at
                // the peak; under Global, a value above g stays above that.
                out[m * out_frames + t] = static_cast<float>((std::max(v, g - 8.0) + 4.0) * 0.25);
            }
        }
        logmel.swap(out);
        break;
    }
    case Norm::None:
        if (pad != Pad::None) {
            // In a padded mode F is n / hop + 1, so this clears exactly the last frame, which
            // stays in the output.
            const std::size_t first_cleared = static_cast<std::size_t>(n / hop);
            for (std::size_t m = 0; m < M; ++m) {
                for (std::size_t t = first_cleared; t < F; ++t) logmel[m * F + t] = 0.0f;
            }
        }
        break;
    case Norm::PerFeature: {
        // With constant padding the last frame is kept out of the mean and variance and is zeroed
        // afterwards. F is at least 2 in that mode, so V never reaches zero.
        const std::size_t V = pad == Pad::Constant ? F - 1 : F;
        const double inv_eps = kNormEpsilon;
        for (std::size_t m = 0; m < M; ++m) {
            float * row = logmel.data() + m * F;
            double sum = 0.0;
            for (std::size_t t = 0; t < V; ++t) sum += row[t];
            const double mean = sum / static_cast<double>(V);
            double sq = 0.0;
            for (std::size_t t = 0; t < V; ++t) sq += (row[t] - mean) * (row[t] - mean);
            // A single valid frame has no spread; its value becomes 0.
            const double var = V > 1 ? sq / static_cast<double>(V - 1) : 0.0;
            const double scale = 1.0 / (std::sqrt(var) + inv_eps);
            for (std::size_t t = 0; t < V; ++t) row[t] = static_cast<float>((row[t] - mean) * scale);
            if (pad == Pad::Constant) row[F - 1] = 0.0f;
        }
        break;
    }
    }

    // The outputs are written only here, after the last possible refusal.
    features.swap(logmel);
    out_num_mels = c.num_mels;
    out_n_frames = static_cast<int32_t>(out_frames);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
