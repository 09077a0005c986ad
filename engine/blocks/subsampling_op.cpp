// The subsampling's convolutions between its products; see subsampling_op.hpp.
#include "blocks/subsampling_op.hpp"

#include "blocks/simd_math.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace transcribe {

namespace {

// Builds three custom ggml nodes and runs them across threads: a stem (3x3 stride-2 convolution,
// ReLU, depthwise 3x3 stride-2 convolution), a middle stage (bias, ReLU, the same depthwise step)
// and a closing bias, ReLU and reorder. The builders check types and shapes and return null for
// what the ops do not take; the ops then read their sources unchecked. Paddings and flags for
// optional sources travel in the userdata pointer, so builder and op must agree on source order.
// Stem and middle share dw_run, which makes each ReLU'd input row on demand. Threads write
// disjoint parts of the output, so nothing locks.
constexpr int64_t kDwLanes = 16;  // channels of one job: a cache line of output per position
constexpr int64_t kDwChunk = 8;   // output frames of one job
// Four positions of two registers each make 8 running sums; with two registers of taps this fits
// the 16 vector registers of AVX2, which a wider tile would soon exceed.
constexpr int kDwPositions = 4;   // output positions of one register tile
// The flags start at bit 16, above the two bytes that hold the paddings.
constexpr uint32_t kDwConvBias = 1u << 16, kDwMask = 1u << 17, kDwBias = 1u << 18;

struct DwParams {
    int before = 1, after = 1;
    bool conv_bias = false, mask = false, dw_bias = false;
};

// Packs the parameters into the pointer's own bits, so there is no allocation to own or free and
// the pointer must never be dereferenced. With before 1, after 2, a convolution bias and a mask,
// the bits are 0x30201.
void * dw_pack(const DwParams & p) {
    uint32_t bits = static_cast<uint32_t>(p.before) | static_cast<uint32_t>(p.after) << 8;
    if (p.conv_bias) bits |= kDwConvBias;
    if (p.mask) bits |= kDwMask;
    if (p.dw_bias) bits |= kDwBias;
    return reinterpret_cast<void *>(static_cast<uintptr_t>(bits));
}

// Inverse of dw_pack; each padding comes back from 8 bits, which holds because the builders admit
// only 0 to 2.
DwParams dw_unpack(void * userdata) {
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
    DwParams p;
    p.before = static_cast<int>(bits & 0xFF);
    p.after = static_cast<int>((bits >> 8) & 0xFF);
    p.conv_bias = (bits & kDwConvBias) != 0;
    p.mask = (bits & kDwMask) != 0;
    p.dw_bias = (bits & kDwBias) != 0;
    return p;
}

// A 3x3 kernel's taps and the bias for the channels [c0, c0 + width), zero in the lanes past.
struct DwTaps {
    // Taps are indexed ky * 3 + kx, then by lane, so one tap of 16 channels is two registers. The
    // alignment is required by the aligned loads that read both arrays.
    alignas(32) float w[9][kDwLanes];
    alignas(32) float b[kDwLanes];
};

// Reads any type other than F16 as F32, so it relies on subsampling_taps_fit having refused the
// rest.
float dw_kernel_value(const ggml_tensor * t, size_t offset) {
    const char * at = static_cast<const char *>(t->data) + offset;
    return t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t *>(at))
                                    : *reinterpret_cast<const float *>(at);
}

void dw_load_taps(const ggml_tensor * kernel, const ggml_tensor * bias, int64_t c0, int64_t width, DwTaps & out) {
    // Clearing first gives the lanes past width zero taps and zero bias, so a partial block can
    // run the full 16-lane arithmetic.
    std::memset(&out, 0, sizeof out);
    for (int64_t l = 0; l < width; ++l) {
        const int64_t c = c0 + l;
        // The kernel is read through its byte strides and may be a view with gaps; the bias below
        // is indexed as plain floats and must be contiguous.
        for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx)
                out.w[ky * 3 + kx][l] =
                    dw_kernel_value(kernel, kx * kernel->nb[0] + ky * kernel->nb[1] + c * kernel->nb[3]);
        if (bias != nullptr) out.b[l] = static_cast<const float *>(bias->data)[c];
    }
}

// A padded row of one job's channels: position p of the row at p + before, kDwLanes values each,
// zeros around. Rows of the input of a depthwise convolution are kept three at a time.
class DwRing {
public:
    // Lays four rows out in the caller's scratch: three slots and one row that stays zero. The
    // ring only points into scratch, so the vector must outlive it and not be resized meanwhile.
    // Fills write just the real positions, which keeps the padding on both sides zero when a slot
    // is reused.
    DwRing(int64_t length, int before, int after, std::vector<float> & scratch)
        : stride_((length + before + after + 2) * kDwLanes), before_(before) {
        scratch.assign(static_cast<size_t>(4 * stride_), 0.0f);
        for (int i = 0; i < 3; ++i) rows_[i] = scratch.data() + i * stride_;
        zero_ = scratch.data() + 3 * stride_;
    }
    // The row of frame t, made by fill(t, row) into the row's positions when it is not kept.
    template <class Fill>
    const float * row(int64_t t, int64_t frames, Fill && fill) {
        // Frames in the time padding, before 0 or from frames on, share the zero row and never
        // call fill; this also keeps negative t away from the modulo below.
        if (t < 0 || t >= frames) return zero_;
        // Three consecutive frames fall in three different slots, so filling one leaves the other
        // two pointers of a window valid. After frames 3, 4, 5 the next window 5, 6, 7 finds 5 in
        // slot 2 and overwrites slots 0 and 1.
        const int slot = static_cast<int>(t % 3);
        if (tags_[slot] != t) {
            fill(t, rows_[slot] + before_ * kDwLanes);
            tags_[slot] = t;
        }
        return rows_[slot];
    }
    // Must be called when the utterance or channel block changes, since the tags record the frame
    // alone and would otherwise match rows of other channels. No real frame has the tag -1.
    void forget() { tags_[0] = tags_[1] = tags_[2] = -1; }

private:
    int64_t stride_;
    int before_;
    float * rows_[3] = {};
    float * zero_ = nullptr;
    int64_t tags_[3] = {-1, -1, -1};
};

// Output positions [f, f + P) of dw_frame, the taps loaded once for all of them; each sum is the
// chain of multiply-adds of one position at a time.
template <int P>
__attribute__((target("avx2,fma"), always_inline)) inline void dw_positions(const float * const rows[3],
                                                                            const DwTaps & taps, int64_t f, float * out,
                                                                            size_t position_stride, int64_t width) {
    // The sums start from the bias rather than adding it at the end. Taps are applied in the same
    // order for every P, so a position's result does not depend on which tile size computed it.
    __m256 a[P][2];
    for (auto & x : a) {
        x[0] = _mm256_load_ps(taps.b);
        x[1] = _mm256_load_ps(taps.b + 8);
    }
    for (int ky = 0; ky < 3; ++ky)
        for (int kx = 0; kx < 3; ++kx) {
            const __m256 w0 = _mm256_load_ps(taps.w[ky * 3 + kx]), w1 = _mm256_load_ps(taps.w[ky * 3 + kx] + 8);
            for (int q = 0; q < P; ++q) {
                // Rows are indexed from their padded start, so output position f covers padded
                // positions 2f to 2f + 2. With before = 1, position 0 reads one zero column and
                // then real positions 0 and 1.
                const float * x = rows[ky] + (2 * (f + q) + kx) * kDwLanes;
                a[q][0] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x), a[q][0]);
                a[q][1] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + 8), a[q][1]);
            }
        }
    for (int q = 0; q < P; ++q) {
        float * o = out + (f + q) * position_stride;
        if (width == kDwLanes) {
            _mm256_storeu_ps(o, a[q][0]);
            _mm256_storeu_ps(o + 8, a[q][1]);
        } else {
            // A partial block is the last one of the channels, so storing 16 lanes would run into
            // the next position's first channels, which may belong to another thread's job, or
            // past the end of the tensor. Only width floats are copied out.
            alignas(32) float lanes[kDwLanes];
            _mm256_store_ps(lanes, a[q][0]);
            _mm256_store_ps(lanes + 8, a[q][1]);
            std::memcpy(o, lanes, static_cast<size_t>(width) * sizeof(float));
        }
    }
}

// One output frame of the depthwise stride-2 convolution from three padded rows.
__attribute__((target("avx2,fma"))) void dw_frame(const float * const rows[3], const DwTaps & taps, int64_t f_out,
                                                  float * out, size_t position_stride, int64_t width) {
    int64_t f = 0;
    // Full tiles first, then single positions: with f_out = 10 the tiles start at 0 and 4, and
    // positions 8 and 9 go one by one.
    for (; f + kDwPositions <= f_out; f += kDwPositions)
        dw_positions<kDwPositions>(rows, taps, f, out, position_stride, width);
    for (; f < f_out; ++f) dw_positions<1>(rows, taps, f, out, position_stride, width);
}

// Positions [0, count) of a row: max(x + bias, 0) · scale, x read from `src` with the channels
// adjacent and `position_stride` floats between positions.
__attribute__((target("avx2,fma"))) void dw_relu_row(const float * src, size_t position_stride, const float * bias,
                                                     float scale, int64_t count, int64_t width, float * row) {
    const __m256 s = _mm256_set1_ps(scale), zero = _mm256_setzero_ps();
    // The bias must be 32-byte aligned, hold 16 values and be zero past width.
    const __m256 b0 = _mm256_load_ps(bias), b1 = _mm256_load_ps(bias + 8);
    for (int64_t f = 0; f < count; ++f) {
        const float * x = src + f * position_stride;
        __m256 x0, x1;
        if (width == kDwLanes) {
            x0 = _mm256_loadu_ps(x);
            x1 = _mm256_loadu_ps(x + 8);
        } else {
            // Loading 16 floats here would pick up the next position's channels, or read past the
            // tensor at its last position, so the real channels go through a zeroed buffer.
            alignas(32) float lanes[kDwLanes] = {};
            std::memcpy(lanes, x, static_cast<size_t>(width) * sizeof(float));
            x0 = _mm256_load_ps(lanes);
            x1 = _mm256_load_ps(lanes + 8);
        }
        // Lanes past the channels stay zero: their bias is zero.
        _mm256_storeu_ps(row + f * kDwLanes, _mm256_mul_ps(_mm256_max_ps(_mm256_add_ps(x0, b0), zero), s));
        _mm256_storeu_ps(row + f * kDwLanes + 8, _mm256_mul_ps(_mm256_max_ps(_mm256_add_ps(x1, b1), zero), s));
    }
}

// Positions [f, f + P) of dw_first_conv_row, the taps loaded once for all of them; each sum is
// the chain of multiply-adds of one position at a time.
template <int P>
__attribute__((target("avx2,fma"), always_inline)) inline void first_conv_positions(const float * const mel[3],
                                                                                    const DwTaps & taps, __m256 s,
                                                                                    int64_t f, float * row) {
    __m256 a[P][2];
    for (auto & x : a) {
        x[0] = _mm256_load_ps(taps.b);
        x[1] = _mm256_load_ps(taps.b + 8);
    }
    for (int ky = 0; ky < 3; ++ky)
        for (int kx = 0; kx < 3; ++kx) {
            const __m256 w0 = _mm256_load_ps(taps.w[ky * 3 + kx]), w1 = _mm256_load_ps(taps.w[ky * 3 + kx] + 8);
            for (int q = 0; q < P; ++q) {
                // The input has a single channel, so one mel value is spread over all lanes and
                // each lane multiplies it by its own channel's tap. The mel rows therefore hold
                // one float per position, while the output row holds 16.
                const __m256 v = _mm256_broadcast_ss(mel[ky] + 2 * (f + q) + kx);
                a[q][0] = _mm256_fmadd_ps(w0, v, a[q][0]);
                a[q][1] = _mm256_fmadd_ps(w1, v, a[q][1]);
            }
        }
    const __m256 zero = _mm256_setzero_ps();
    for (int q = 0; q < P; ++q) {
        _mm256_storeu_ps(row + (f + q) * kDwLanes, _mm256_mul_ps(_mm256_max_ps(a[q][0], zero), s));
        _mm256_storeu_ps(row + (f + q) * kDwLanes + 8, _mm256_mul_ps(_mm256_max_ps(a[q][1], zero), s));
    }
}

// One row of the first convolution (one input channel) from three padded mel rows: its ReLU
// times scale at positions [0, count).
__attribute__((target("avx2,fma"))) void dw_first_conv_row(const float * const mel[3], const DwTaps & taps, float scale,
                                                           int64_t count, float * row) {
    const __m256 s = _mm256_set1_ps(scale);
    int64_t f = 0;
    for (; f + kDwPositions <= count; f += kDwPositions) first_conv_positions<kDwPositions>(mel, taps, s, f, row);
    for (; f < count; ++f) first_conv_positions<1>(mel, taps, s, f, row);
}

// The factor for frame t of utterance n, read through the mask's byte strides; without a mask it
// is 1 and the scaling changes nothing.
float dw_mask(const ggml_tensor * mask, int64_t t, int64_t n) {
    if (mask == nullptr) return 1.0f;
    return *reinterpret_cast<const float *>(static_cast<const char *>(mask->data) + t * mask->nb[1] + n * mask->nb[3]);
}

// The jobs of a depthwise stage: (utterance, block of kDwLanes channels, chunk of kDwChunk frames),
// frames fastest so that a share's consecutive jobs keep their rows.
struct DwJobs {
    int64_t blocks, chunks, n;
    int64_t count() const { return n * blocks * chunks; }
};

// Runs the share ith of nth of the depthwise stage into dst [C, F_out, T_out, N]; make_fill(u,
// c0, width) gives the fill of the input rows of one utterance and block.
template <class MakeFill>
void dw_run(ggml_tensor * dst, const ggml_tensor * dw_w, const ggml_tensor * dw_b, int64_t f_in, int64_t t_in,
            const DwParams & p, int ith, int nth, MakeFill && make_fill) {
    const int64_t channels = dst->ne[0], f_out = dst->ne[1], t_out = dst->ne[2], n = dst->ne[3];
    // Both counts round up. With 40 channels and 20 output frames there are 3 blocks (16, 16 and 8
    // channels) and 3 chunks (8, 8 and 4 frames), so 9 jobs per utterance.
    const DwJobs jobs{(channels + kDwLanes - 1) / kDwLanes, (t_out + kDwChunk - 1) / kDwChunk, n};
    // Neighbouring shares meet exactly, with no gap or overlap: 10 jobs over 4 threads split into
    // [0, 2), [2, 5), [5, 7) and [7, 10). With fewer jobs than threads some shares are empty.
    const int64_t first = jobs.count() * ith / nth, last = jobs.count() * (ith + 1) / nth;
    if (first >= last) return;
    // Kept per thread so that its memory is reused by later calls; the ring clears it on
    // construction, so no values carry over.
    thread_local std::vector<float> scratch;
    DwRing ring(f_in, p.before, p.after, scratch);
    DwTaps taps;
    int64_t held = -1;  // the (utterance, block) the ring and taps are for
    const size_t position_stride = static_cast<size_t>(channels);
    for (int64_t job = first; job < last; ++job) {
        // Undoes the job order, chunk fastest, then block, then utterance. With 3 chunks and 3
        // blocks, job 7 is chunk 1 of block 2 in utterance 0: frames 8 to 15 of the channels from
        // 32.
        const int64_t chunk = job % jobs.chunks, block = (job / jobs.chunks) % jobs.blocks,
                      u = job / (jobs.chunks * jobs.blocks);
        const int64_t c0 = block * kDwLanes, width = std::min(kDwLanes, channels - c0);
        // Chunks of the same utterance and block keep the taps and the ring. Going from output
        // frame 7 to 8 with before = 1, row 15 is still held and just rows 16 and 17 are made.
        if (held != job / jobs.chunks) {
            held = job / jobs.chunks;
            ring.forget();
            dw_load_taps(dw_w, dw_b, c0, width, taps);
        }
        // Made for every job, before any row is requested, because the callers use this call to
        // bring their own per-block state up to date.
        auto fill = make_fill(u, c0, width);
        for (int64_t t = chunk * kDwChunk; t < std::min(t_out, (chunk + 1) * kDwChunk); ++t) {
            const float * rows[3];
            // Output frame t covers input frames 2t - before to 2t - before + 2; those outside [0,
            // t_in) come back as the zero row.
            for (int ky = 0; ky < 3; ++ky) rows[ky] = ring.row(2 * t - p.before + ky, t_in, fill);
            float * out = static_cast<float *>(dst->data) + ((u * t_out + t) * f_out) * channels + c0;
            dw_frame(rows, taps, f_out, out, position_stride, width);
        }
    }
}

enum DwStemArg { kStemMel, kStemConvW, kStemDwW };

void dw_stem_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const DwParams p = dw_unpack(userdata);
    const ggml_tensor * mel = dst->src[kStemMel];
    const ggml_tensor * conv_w = dst->src[kStemConvW];
    const ggml_tensor * dw_w = dst->src[kStemDwW];
    // The optional sources follow the fixed ones without gaps, so each index depends on the flags
    // before it. This order must match the list in subsampling_stem: without conv_b, the mask
    // moves to index 3.
    int next = kStemDwW + 1;
    const ggml_tensor * conv_b = p.conv_bias ? dst->src[next++] : nullptr;
    const ggml_tensor * mask = p.mask ? dst->src[next++] : nullptr;
    const ggml_tensor * dw_b = p.dw_bias ? dst->src[next++] : nullptr;
    const int64_t f0 = mel->ne[0], t0 = mel->ne[1];
    // Sizes after the first convolution, which are the input sizes of the depthwise one. The mask
    // is applied between the two, so its frames count in t1.
    const int64_t f1 = subsampling_length(f0, p.before, p.after), t1 = subsampling_length(t0, p.before, p.after);
    // Every padded mel row of the utterance the jobs are in, then one of zeros: each block of
    // channels reads them all, and the values of one row may lie a frame apart in the mel.
    thread_local std::vector<float> mel_rows;
    const int64_t mel_stride = f0 + p.before + p.after + 2;
    int64_t mel_u = -1;  // the utterance mel_rows hold
    auto hold_mel = [&](int64_t u) {
        // The copy is made once per utterance and thread. mel_u is local while the vector outlives
        // the call, so every run of the op copies afresh and cannot use a previous run's mel.
        if (mel_u == u) return;
        mel_u = u;
        // Clearing supplies the frequency padding and the extra row t0 that stands for frames
        // outside the mel.
        mel_rows.assign(static_cast<size_t>((t0 + 1) * mel_stride), 0.0f);
        const char * base = static_cast<const char *>(mel->data) + u * mel->nb[3];
        auto at = [&](int64_t f, int64_t tm) {
            return *reinterpret_cast<const float *>(base + f * mel->nb[0] + tm * mel->nb[1]);
        };
        float * rows = mel_rows.data() + p.before;
        // Keeps the inner loop on the smaller stride of the mel, whichever way round it is stored;
        // both branches write the same values.
        if (mel->nb[0] > mel->nb[1]) {
            for (int64_t f = 0; f < f0; ++f)
                for (int64_t tm = 0; tm < t0; ++tm) rows[tm * mel_stride + f] = at(f, tm);
        } else {
            for (int64_t tm = 0; tm < t0; ++tm)
                for (int64_t f = 0; f < f0; ++f) rows[tm * mel_stride + f] = at(f, tm);
        }
    };
    DwTaps conv;
    int64_t conv_block = -1;  // the first channel the taps are for
    dw_run(dst, dw_w, dw_b, f1, t1, p, ith, nth, [&](int64_t u, int64_t c0, int64_t width) {
        // The taps depend on the channels alone, so with a single block they carry over from one
        // utterance to the next.
        if (conv_block != c0) {
            conv_block = c0;
            dw_load_taps(conv_w, conv_b, c0, width, conv);
        }
        hold_mel(u);
        // u is captured by value because it is a parameter of the outer lambda and is gone once
        // that returns; the rest refers to variables that live until dw_run finishes.
        return [&, u](int64_t t, float * row) {
            const float * rows[3];
            for (int ky = 0; ky < 3; ++ky) {
                const int64_t tm = 2 * t - p.before + ky;
                rows[ky] = mel_rows.data() + (tm < 0 || tm >= t0 ? t0 : tm) * mel_stride;
            }
            dw_first_conv_row(rows, conv, dw_mask(mask, t, u), f1, row);
        };
    });
}

enum DwMiddleArg { kMiddleY, kMidDwW };

void dw_middle_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const DwParams p = dw_unpack(userdata);
    const ggml_tensor * y = dst->src[kMiddleY];
    const ggml_tensor * dw_w = dst->src[kMidDwW];
    int next = kMidDwW + 1;
    const ggml_tensor * bias = p.conv_bias ? dst->src[next++] : nullptr;
    const ggml_tensor * mask = p.mask ? dst->src[next++] : nullptr;
    const ggml_tensor * dw_b = p.dw_bias ? dst->src[next++] : nullptr;
    const int64_t channels = y->ne[0], f_in = y->ne[1], t_in = y->ne[2];
    // Shared by the fills of this call and overwritten for each job, so a fill may only be used
    // until the next one is made; dw_run keeps to that.
    alignas(32) float b[kDwLanes];
    dw_run(dst, dw_w, dw_b, f_in, t_in, p, ith, nth, [&](int64_t u, int64_t c0, int64_t width) {
        std::fill(b, b + kDwLanes, 0.0f);
        if (bias != nullptr)
            std::memcpy(b, static_cast<const float *>(bias->data) + c0, static_cast<size_t>(width) * sizeof(float));
        // This stage's input row is the source row with bias, ReLU and mask applied, so the mask
        // counts in frames of y, before the stride halves them.
        return [&, u, c0, width](int64_t t, float * row) {
            // Plain index arithmetic over [channels, f_in, t_in, N], which is why the builder
            // insists on a contiguous y.
            const float * src = static_cast<const float *>(y->data) + ((u * t_in + t) * f_in) * channels + c0;
            dw_relu_row(src, static_cast<size_t>(channels), b, dw_mask(mask, t, u), f_in, width, row);
        };
    });
}

// Turns each frame from channels adjacent to frequencies adjacent, applying bias, ReLU and mask on
// the way. It uses no vector intrinsics, so its builder does not ask for AVX2.
void dw_flatten_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const DwParams p = dw_unpack(userdata);
    const ggml_tensor * y = dst->src[0];
    int next = 1;
    const ggml_tensor * bias = p.conv_bias ? dst->src[next++] : nullptr;
    const ggml_tensor * mask = p.mask ? dst->src[next++] : nullptr;
    const int64_t channels = y->ne[0], f = y->ne[1], t = y->ne[2], n = y->ne[3];
    const int64_t frames = t * n;
    const float * b = bias != nullptr ? static_cast<const float *>(bias->data) : nullptr;
    // Threads share out whole frames counted across utterances: with t = 50, frame 120 is frame 20
    // of utterance 2.
    for (int64_t frame = frames * ith / nth; frame < frames * (ith + 1) / nth; ++frame) {
        const float scale = dw_mask(mask, frame % t, frame / t);
        const float * src = static_cast<const float *>(y->data) + frame * f * channels;
        float * out = static_cast<float *>(dst->data) + frame * f * channels;
        for (int64_t c = 0; c < channels; ++c) {
            const float bc = b != nullptr ? b[c] : 0.0f;
            // With 2 channels and 3 frequencies, the value of channel 1 at frequency 2 moves from
            // index 2 * 2 + 1 = 5 to 1 * 3 + 2 = 5, and that of channel 1 at frequency 0 from 1 to
            // 3.
            for (int64_t i = 0; i < f; ++i) out[c * f + i] = std::max(src[i * channels + c] + bc, 0.0f) * scale;
        }
    }
}

// One F32 factor per frame and utterance, shape [1, frames, 1, n]. The strides are free because
// dw_mask goes through them.
bool dw_mask_fits(const ggml_tensor * mask, int64_t frames, int64_t n) {
    return mask == nullptr || (mask->type == GGML_TYPE_F32 && mask->ne[0] == 1 && mask->ne[1] == frames &&
                               mask->ne[2] == 1 && mask->ne[3] == n);
}

bool dw_pads_fit(int before, int after) { return before >= 0 && before <= 2 && after >= 0 && after <= 2; }

// The args of an op in the order the op reads them, the optional ones where present.
struct DwArgs {
    // Six entries are exactly what the stem needs with all its optional sources. Nulls are
    // skipped, so the op can tell which are present only from the packed flags.
    ggml_tensor * list[6] = {};
    int count = 0;
    void add(ggml_tensor * t) {
        if (t != nullptr) list[count++] = t;
    }
};

}  // namespace

// Output length of a width-3, stride-2 window over the padded input: 80 with paddings 1 and 1
// gives (82 - 3) / 2 + 1 = 40.
int64_t subsampling_length(int64_t in, int before, int after) { return (in + before + after - 3) / 2 + 1; }

// Serves both the first convolution and the depthwise ones, as each has one input channel per
// output channel's kernel. A null kernel is refused, a null bias accepted.
bool subsampling_taps_fit(const ggml_tensor * kernel, const ggml_tensor * bias, int64_t channels) {
    if (kernel == nullptr || (kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16) || kernel->ne[0] != 3 ||
        kernel->ne[1] != 3 || kernel->ne[2] != 1 || kernel->ne[3] != channels)
        return false;
    return bias == nullptr ||
           (bias->type == GGML_TYPE_F32 && ggml_nelements(bias) == channels && ggml_is_contiguous(bias));
}

ggml_tensor * subsampling_stem(ggml_context * ctx, ggml_tensor * mel, ggml_tensor * conv_w, ggml_tensor * conv_b,
                               ggml_tensor * mask, ggml_tensor * dw_w, ggml_tensor * dw_b, int before, int after) {
    // The mel needs no contiguity check because it is read through its strides, so a transposed
    // view is accepted. conv_w is tested here since its channel count is read next.
    if (!simd::have_avx2() || mel == nullptr || mel->type != GGML_TYPE_F32 || mel->ne[2] != 1 || conv_w == nullptr ||
        !dw_pads_fit(before, after))
        return nullptr;
    const int64_t channels = conv_w->ne[3];
    const int64_t f1 = subsampling_length(mel->ne[0], before, after), t1 = subsampling_length(mel->ne[1], before, after);
    if (f1 < 1 || t1 < 1 || !subsampling_taps_fit(conv_w, conv_b, channels) ||
        !subsampling_taps_fit(dw_w, dw_b, channels) || !dw_mask_fits(mask, t1, mel->ne[3]))
        return nullptr;
    // Both convolutions use the same paddings. A mel of 80 x 100 with paddings of 1 becomes 40 x
    // 50 and then 20 x 25, and the mask must have 50 frames.
    const int64_t f2 = subsampling_length(f1, before, after), t2 = subsampling_length(t1, before, after);
    if (f2 < 1 || t2 < 1) return nullptr;
    DwArgs args;
    for (ggml_tensor * t : {mel, conv_w, dw_w, conv_b, mask, dw_b}) args.add(t);
    const DwParams p{before, after, conv_b != nullptr, mask != nullptr, dw_b != nullptr};
    // Only adds the node; dw_stem_op runs when the graph is computed, so the source tensors' data
    // must be in place by then and readable by the CPU.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, channels, f2, t2, mel->ne[3], args.list, args.count, dw_stem_op,
                          GGML_N_TASKS_MAX, dw_pack(p));
}

ggml_tensor * subsampling_middle(ggml_context * ctx, ggml_tensor * y, ggml_tensor * bias, ggml_tensor * mask,
                                 ggml_tensor * dw_w, ggml_tensor * dw_b, int before, int after) {
    if (!simd::have_avx2() || y == nullptr || y->type != GGML_TYPE_F32 || !ggml_is_contiguous(y) ||
        !dw_pads_fit(before, after))
        return nullptr;
    const int64_t channels = y->ne[0];
    const int64_t f = subsampling_length(y->ne[1], before, after), t = subsampling_length(y->ne[2], before, after);
    const bool bias_fits =
        bias == nullptr || (bias->type == GGML_TYPE_F32 && ggml_nelements(bias) == channels && ggml_is_contiguous(bias));
    // The mask is checked against the frames of y, not the halved count t, because it scales the
    // input of the convolution.
    if (f < 1 || t < 1 || !bias_fits || !subsampling_taps_fit(dw_w, dw_b, channels) ||
        !dw_mask_fits(mask, y->ne[2], y->ne[3]))
        return nullptr;
    DwArgs args;
    // The order dw_middle_op reads: y and the kernel at fixed places, then whichever of bias, mask
    // and dw_b exist.
    for (ggml_tensor * a : {y, dw_w, bias, mask, dw_b}) args.add(a);
    const DwParams p{before, after, bias != nullptr, mask != nullptr, dw_b != nullptr};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, channels, f, t, y->ne[3], args.list, args.count, dw_middle_op,
                          GGML_N_TASKS_MAX, dw_pack(p));
}

ggml_tensor * subsampling_flatten(ggml_context * ctx, ggml_tensor * y, ggml_tensor * bias, ggml_tensor * mask) {
    if (y == nullptr || y->type != GGML_TYPE_F32 || !ggml_is_contiguous(y)) return nullptr;
    const int64_t channels = y->ne[0];
    const bool bias_fits =
        bias == nullptr || (bias->type == GGML_TYPE_F32 && ggml_nelements(bias) == channels && ggml_is_contiguous(bias));
    if (!bias_fits || !dw_mask_fits(mask, y->ne[2], y->ne[3])) return nullptr;
    DwArgs args;
    for (ggml_tensor * a : {y, bias, mask}) args.add(a);
    // The paddings keep their defaults and are packed along, but dw_flatten_op reads just the two
    // flags.
    DwParams p;
    p.conv_bias = bias != nullptr;
    p.mask = mask != nullptr;
    // Frequencies and channels merge into one dimension: 256 channels of 10 frequencies give rows
    // of 2560 values, one row per frame, with the utterances in the third dimension.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[1] * channels, y->ne[2], y->ne[3], 1, args.list, args.count,
                          dw_flatten_op, GGML_N_TASKS_MAX, dw_pack(p));
}

}  // namespace transcribe
