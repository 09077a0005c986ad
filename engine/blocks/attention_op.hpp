// Attention without a mask as one CPU op of ours: softmax(scale · Q Kᵀ) V for every head, in
// single precision, with the products register-tiled. ggml's CPU flash attention takes one key
// at a time per query row, at about half the processor's multiply-add rate on long windows.
#pragma once

#include <ggml.h>

namespace transcribe {

// q [d, Nq, H], k and v [d, Nk, H] -> [d, H, Nq], as ggml_flash_attn_ext(q, k, v, nullptr, scale,
// 0, 0) gives it. The op of ours where on_cpu, the processor has AVX2/FMA and q, k, v are F32
// with each row's d <= 256 values adjacent (views of the heads of a product's output need no
// copy); ggml's flash attention of contiguous copies otherwise.
ggml_tensor * unmasked_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, float scale,
                                 bool on_cpu);

// Operations (a multiply-add counting 2) of a node when it is that op of ours, else 0.
double unmasked_attention_flop(const ggml_tensor * node);

}  // namespace transcribe
