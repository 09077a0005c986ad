// Element-wise steps of the encoder layers as single CPU ops of ours: LayerNorm with its weight
// and bias, and a residual sum with the product's bias and a factor. ggml spends a node (a pass
// over the frames and a barrier of every thread) on each part of them.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <cstring>

namespace transcribe {

// A factor of a custom op carried in its user pointer, as its bits.
inline void * pack_factor(float alpha) {
    uint32_t bits = 0;
    std::memcpy(&bits, &alpha, sizeof bits);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(bits));
}

// Whether t is a custom op node running op.
inline bool is_custom_op(const ggml_tensor * t, ggml_custom_op_t op) {
    if (t == nullptr || t->op != GGML_OP_CUSTOM) return false;
    ggml_custom_op_t fun = nullptr;
    std::memcpy(&fun, t->op_params, sizeof(fun));
    return fun == op;
}

inline float unpack_factor(void * userdata) {
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
    float alpha = 0;
    std::memcpy(&alpha, &bits, sizeof alpha);
    return alpha;
}

// LayerNorm over the first dimension, ε = 1e-5, times weight plus bias (may be null); x F32
// contiguous, weight and bias F32 [ne0]. Null when they do not fit.
ggml_tensor * fused_layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias);

// One row of fused_layer_norm's arithmetic: y = LayerNorm(x) · w + b (b may be null), n values.
void layer_norm_row(const float * x, float * y, int64_t n, const float * w, const float * b);
// Its values [i0, i1) of the row at y (y[0] the value i0), the norm taken over all n.
void layer_norm_part(const float * x, float * y, int64_t n, const float * w, const float * b, int64_t i0, int64_t i1);
// Whether t is a node of fused_layer_norm (its sources: x, weight, bias or none).
bool is_fused_layer_norm(const ggml_tensor * t);

// One row of ggml's RMS norm times a weight: y = x / sqrt(mean(x²) + eps) · w, n values, the
// squares summed in double. ggml sums them in order, here in lanes: the two sums differ in their
// last bits only, which the mean's rounding to single precision all but always takes away.
void rms_norm_row(const float * x, float * y, int64_t n, const float * w, float eps);
// Its values [i0, i1) at y (y[0] the value i0), the norm taken over all n.
void rms_norm_part(const float * x, float * y, int64_t n, const float * w, float eps, int64_t i0, int64_t i1);

// y = silu(g) · u over n values: ggml's SwiGLU, its exponential our own (relative error about
// 1e-7).
void swiglu_row(const float * g, const float * u, float * y, int64_t n);

// Whether ggml's CPU backend runs its vector functions on 256-bit vectors here (built for AVX2,
// FMA and F16C, not for AVX-512, on a processor with AVX2 and FMA): the ops of ours that repeat
// ggml's numbers to the bit take that form of them.
bool ggml_cpu_avx2_build();

// y = silu(g) · u over n values as ggml_mul(ggml_silu(g), u) gives them on the CPU, to the bit:
// ggml's SiLU on eight values at a time (its exponential and division) and on the rest one at a
// time (x / (1 + expf(-x))). g, u and y start at the same offset from a multiple of eight of the
// row. Callers check ggml_cpu_avx2_build().
void ggml_silu_times_row(const float * g, const float * u, float * y, int64_t n);

// The heads of x [n, Ha + Hb] (F32, contiguous) by RMS norm, the first Ha rows times wa and the
// rest times wb (F32 [n] each), as rms_norm_row does each: ggml's RMS norms and weight products
// of both sets in one node. Null when they do not fit.
ggml_tensor * fused_head_rms_norms(ggml_context * ctx, ggml_tensor * x, int64_t heads_a, ggml_tensor * wa,
                                   ggml_tensor * wb, float eps);

// x + alpha · h. Where h is a product plus a bias row (ggml_add of a [ne0] vector), the sum reads
// the product and the bias itself, and the bias node is not computed. Null when the shapes do not
// fit (x and h F32, contiguous, the same shape).
ggml_tensor * fused_residual(ggml_context * ctx, ggml_tensor * x, ggml_tensor * h, float alpha);

// SiLU of h, with h's bias add taken in the same way. Null when h is not F32 and contiguous.
ggml_tensor * fused_silu(ggml_context * ctx, ggml_tensor * h);

// The two query sets of relative-position attention from the projected queries q [d, T, N]
// (with q's bias add taken in): [hd, T, H, 2N], utterance n's q + u at n and its (q + v) · scale
// at N + n, each head's frames contiguous. u and v are [hd, H] F32. Null when they do not fit.
ggml_tensor * fused_rel_queries(ggml_context * ctx, ggml_tensor * q, ggml_tensor * u, ggml_tensor * v, int64_t heads,
                                float scale);

// ggml_argmax of x (F32 rows): each row's index of its largest value, the last of equal ones, I32
// [rows], the same index as ggml's for rows without NaN. For rows of a vocabulary on the CPU two
// nodes of ours, where ggml's argmax reads a row on one thread: every thread takes shares of the
// rows, and a second node joins the shares' results. ggml's argmax elsewhere and for shorter rows.
ggml_tensor * argmax_rows(ggml_context * ctx, ggml_tensor * x, bool on_cpu);

}  // namespace transcribe
