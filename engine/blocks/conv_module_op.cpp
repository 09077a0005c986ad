// GLU, depthwise convolution, batch norm and SiLU in one op; see conv_module_op.hpp.
#include "blocks/conv_module_op.hpp"

#include "blocks/simd_math.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace transcribe {

namespace {

// Runs the middle of the conformer convolution module as a single ggml custom node. While the
// graph is built, glu_depthwise_bn_silu checks types and shapes and returns null if they do not
// fit, so a caller needs another route ready. At compute time each thread enters fused_op with its
// own range of channels, copies the kernel into single-precision taps, gates the frames into
// scratch memory and convolves them straight into the output. The AVX2 and plain functions follow
// the same formula, and the choice between them is made at run time.
enum Arg { kZ, kKernel, kBias, kScale, kShift, kMask };

// Taking exp of -|x| keeps it within 0 and 1, where exp(-x) would overflow for a large negative x.
// Negative inputs use sigmoid(x) = 1 - sigmoid(-x): for x = -2, p is about 0.881 and the result
// 0.119.
float sigmoid1(float x) {
    const float e = std::exp(-std::fabs(x));
    const float p = 1.0f / (1.0f + e);
    return x >= 0.0f ? p : 1.0f - p;
}

// Gated frames of channels [c0, c1) of utterance n: g[tau * width + (c - c0)].
__attribute__((target("avx2,fma"))) void gate_avx2(const float * a, const float * b, const float * m, float * g,
                                                   int64_t width, int64_t t, size_t row) {
    for (int64_t tau = 0; tau < t; ++tau) {
        // row counts floats, not bytes, and spans a whole input frame, whereas g is packed to this
        // thread's width.
        const float * ar = a + tau * static_cast<int64_t>(row);
        const float * br = b + tau * static_cast<int64_t>(row);
        float * gr = g + tau * width;
        const __m256 mv = _mm256_set1_ps(m != nullptr ? m[tau] : 1.0f);
        int64_t c = 0;
        for (; c + 8 <= width; c += 8) {
            const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(ar + c), simd::sigmoid(_mm256_loadu_ps(br + c)));
            _mm256_storeu_ps(gr + c, _mm256_mul_ps(v, mv));
        }
        // Handles the last width % 8 channels. Threads get whole blocks of 8, so only the range
        // that ends at the final channel can have such a rest.
        for (; c < width; ++c) gr[c] = ar[c] * sigmoid1(br[c]) * (m != nullptr ? m[tau] : 1.0f);
    }
}

void gate_plain(const float * a, const float * b, const float * m, float * g, int64_t width, int64_t t, size_t row) {
    for (int64_t tau = 0; tau < t; ++tau)
        for (int64_t c = 0; c < width; ++c)
            g[tau * width + c] = a[tau * static_cast<int64_t>(row) + c] *
                                 sigmoid1(b[tau * static_cast<int64_t>(row) + c]) * (m != nullptr ? m[tau] : 1.0f);
}

// out[c, t] = silu(scale[c] · (bias[c] + sum_k w[k, c] · g[t + k - left, c]) + shift[c]).
struct Taps {
    // Taps are stored row by row across channels, so one load fetches the same tap for 8
    // neighbouring channels. The other three pointers already start at the thread's first channel.
    const float * w;  // [K][width]
    const float * bias;
    const float * scale;
    const float * shift;
    int64_t k, width;
};

__attribute__((target("avx2,fma"))) void conv_avx2(const Taps & p, const float * g, int64_t t_in, float * out,
                                                   int64_t t_out, size_t row, int left) {
    for (int64_t t = 0; t < t_out; ++t) {
        // Clips the taps to frames that exist, which amounts to zero padding without storing
        // zeros. With K = 9, left = 4 and 100 frames, t = 0 uses taps 4 to 8 on frames 0 to 4, and
        // t = 99 uses taps 0 to 4 on frames 95 to 99.
        const int64_t k0 = std::max<int64_t>(0, left - t), k1 = std::min<int64_t>(p.k, t_in + left - t);
        float * o = out + t * static_cast<int64_t>(row);
        int64_t c = 0;
        for (; c + 8 <= p.width; c += 8) {
            __m256 acc = _mm256_loadu_ps(p.bias + c);
            for (int64_t k = k0; k < k1; ++k)
                acc = _mm256_fmadd_ps(_mm256_loadu_ps(p.w + k * p.width + c),
                                      _mm256_loadu_ps(g + (t + k - left) * p.width + c), acc);
            const __m256 y = _mm256_fmadd_ps(acc, _mm256_loadu_ps(p.scale + c), _mm256_loadu_ps(p.shift + c));
            _mm256_storeu_ps(o + c, _mm256_mul_ps(y, simd::sigmoid(y)));
        }
        for (; c < p.width; ++c) {
            float acc = p.bias[c];
            for (int64_t k = k0; k < k1; ++k) acc += p.w[k * p.width + c] * g[(t + k - left) * p.width + c];
            const float y = acc * p.scale[c] + p.shift[c];
            o[c] = y * sigmoid1(y);
        }
    }
}

// Results may differ from conv_avx2 in the last bits, since a fused multiply-add rounds once.
void conv_plain(const Taps & p, const float * g, int64_t t_in, float * out, int64_t t_out, size_t row, int left) {
    for (int64_t t = 0; t < t_out; ++t) {
        const int64_t k0 = std::max<int64_t>(0, left - t), k1 = std::min<int64_t>(p.k, t_in + left - t);
        for (int64_t c = 0; c < p.width; ++c) {
            float acc = p.bias[c];
            for (int64_t k = k0; k < k1; ++k) acc += p.w[k * p.width + c] * g[(t + k - left) * p.width + c];
            const float y = acc * p.scale[c] + p.shift[c];
            out[t * static_cast<int64_t>(row) + c] = y * sigmoid1(y);
        }
    }
}

void fused_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * z = dst->src[kZ];
    const ggml_tensor * kernel = dst->src[kKernel];
    // Null when the node was built with five sources.
    const ggml_tensor * mask = dst->src[kMask];
    const int left = static_cast<int>(reinterpret_cast<intptr_t>(userdata));
    const int64_t channels = dst->ne[0], t_out = dst->ne[1], n = dst->ne[2];
    const int64_t t_in = z->ne[1], k = kernel->ne[0];
    // Whole blocks of 8 channels per thread.
    const int64_t blocks = (channels + 7) / 8, per = (blocks + nth - 1) / nth;
    // With 100 channels and 4 threads there are 13 blocks, 4 to a thread: 0–32, 32–64, 64–96 and
    // 96–100. The ranges never overlap, so the threads write without locking.
    const int64_t c0 = std::min(channels, ith * per * 8), c1 = std::min(channels, (ith + 1) * per * 8);
    // Threads beyond the last block have nothing to do.
    if (c0 >= c1) return;
    const int64_t width = c1 - c0;

    thread_local std::vector<float> scratch;
    // The buffer keeps its capacity between runs. Its old contents do not matter, because the taps
    // and the gated frames are written before they are read; g is refilled for each utterance.
    scratch.resize(static_cast<size_t>(k * width + t_in * width));
    float * w = scratch.data();
    float * g = w + k * width;
    for (int64_t c = 0; c < width; ++c)
        for (int64_t j = 0; j < k; ++j) {
            const char * at = static_cast<const char *>(kernel->data) + j * kernel->nb[0] + (c0 + c) * kernel->nb[2];
            w[j * width + c] = kernel->type == GGML_TYPE_F16
                                   ? ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t *>(at))
                                   : *reinterpret_cast<const float *>(at);
        }
    const Taps taps{w,
                    static_cast<const float *>(dst->src[kBias]->data) + c0,
                    static_cast<const float *>(dst->src[kScale]->data) + c0,
                    static_cast<const float *>(dst->src[kShift]->data) + c0,
                    k,
                    width};
    const bool avx2 = simd::have_avx2();
    const size_t z_row = z->nb[1] / sizeof(float), out_row = dst->nb[1] / sizeof(float);
    for (int64_t u = 0; u < n; ++u) {
        const float * a = reinterpret_cast<const float *>(static_cast<const char *>(z->data) + u * z->nb[2]) + c0;
        // The gate half starts a full channels further on, not width: with 512 channels and c0 =
        // 128, a begins at 128 and b at 640.
        const float * b = a + channels;
        const float * m = nullptr;
        // A mask with a single utterance entry is shared by the whole batch.
        if (mask != nullptr)
            m = reinterpret_cast<const float *>(static_cast<const char *>(mask->data) +
                                                (mask->ne[2] > 1 ? u * mask->nb[2] : 0));
        float * out = reinterpret_cast<float *>(static_cast<char *>(dst->data) + u * dst->nb[2]) + c0;
        if (avx2) {
            gate_avx2(a, b, m, g, width, t_in, z_row);
            conv_avx2(taps, g, t_in, out, t_out, out_row, left);
        } else {
            gate_plain(a, b, m, g, width, t_in, z_row);
            conv_plain(taps, g, t_in, out, t_out, out_row, left);
        }
    }
}

// Contiguity matters because fused_op indexes these as plain float arrays. Null fails too, so a
// module without a bias is turned down.
bool f32_vector(const ggml_tensor * t, int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_nelements(t) == n && ggml_is_contiguous(t);
}

}  // namespace

ggml_tensor * glu_depthwise_bn_silu(ggml_context * ctx, ggml_tensor * z, ggml_tensor * kernel, ggml_tensor * bias,
                                    ggml_tensor * scale, ggml_tensor * shift, ggml_tensor * mask, int left, int right) {
    if (z == nullptr || kernel == nullptr || z->type != GGML_TYPE_F32 || !ggml_is_contiguous(z) || z->ne[0] % 2 != 0 ||
        z->ne[3] != 1 || left < 0 || right < 0)
        return nullptr;
    const int64_t c = z->ne[0] / 2, t = z->ne[1], n = z->ne[2];
    if ((kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16) || kernel->ne[1] != 1 || kernel->ne[2] != c ||
        !f32_vector(bias, c) || !f32_vector(scale, c) || !f32_vector(shift, c))
        return nullptr;
    // With 100 frames and K = 9, padding of 4 and 4 or of 8 and 0 keeps 100 frames. The right
    // padding lives on only in this length, which is why the node carries just left.
    const int64_t t_out = t + left + right - kernel->ne[0] + 1;
    if (t_out < 1) return nullptr;
    if (mask != nullptr && (mask->type != GGML_TYPE_F32 || !ggml_is_contiguous(mask) || mask->ne[0] != t ||
                            mask->ne[1] != 1 || mask->ne[3] != 1 || (mask->ne[2] != 1 && mask->ne[2] != n)))
        return nullptr;
    ggml_tensor * args[] = {z, kernel, bias, scale, shift, mask};
    // left travels as the pointer's value, so no memory has to stay alive until the graph runs.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, c, t_out, n, 1, args, mask != nullptr ? 6 : 5, fused_op, GGML_N_TASKS_MAX,
                          reinterpret_cast<void *>(static_cast<intptr_t>(left)));
}

}  // namespace transcribe
