// Attention without a mask as one CPU op of ours: softmax(scale · Q Kᵀ) V for every head, with
// the products register-tiled, as exact 32-bit sums of 16-bit values where the file's matrices
// are F16 or quantised (whose own path rounds keys and values to F16), in single precision where
// they are F32 (`single`) or TRANSCRIBE_F32_ATTENTION=1 asks for it. ggml's CPU flash attention takes one key at a time per query row, at
// about half the processor's multiply-add rate on long windows. The single-precision score tiles
// give the per-head row products of relative-position attention.
#pragma once

#include <ggml.h>

namespace transcribe {

// q [d, Nq, H], k and v [d, Nk, H] -> [d, H, Nq], as ggml_flash_attn_ext(q, k, v, nullptr, scale,
// 0, 0) gives it. The op of ours where on_cpu, the processor has AVX2/FMA and q, k, v are F32
// with each row's d <= 256 values adjacent (views of the heads of a product's output need no
// copy); ggml's flash attention of contiguous copies otherwise. `single`: in single precision.
ggml_tensor * unmasked_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, float scale,
                                 bool on_cpu, bool single);

// The same with a batch (q [d, Nq, H, N], k and v [d, Nk, H, N] -> [d, H, Nq, N]) and bias
// [Nk, Nq, H, N] added to the scaled scores, as flash attention's mask (rows of adjacent F32
// values, read in place). Null where the op of ours does not apply.
ggml_tensor * biased_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                               ggml_tensor * bias, float scale, bool on_cpu, bool single);

// a [d, T, H, N] against b [d, P, H, N or 1] -> [P, T, H, N], as ggml_mul_mat(b, a) gives it:
// every row of a head of a times every row of the same head of b. The op of ours under the same
// conditions as above (rows of adjacent F32 values, d <= 256); ggml_mul_mat otherwise.
ggml_tensor * head_row_products(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, bool on_cpu);

// Operations (a multiply-add counting 2) of a node when it is one of these ops of ours or the
// step attention's, else 0.
double attention_ops_flop(const ggml_tensor * node);

}  // namespace transcribe
