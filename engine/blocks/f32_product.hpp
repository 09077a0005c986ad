// The single-precision matrix product as one CPU op of ours, for weights kept in F32 (the
// conformer's pointwise convolutions): register tiles of six weight rows by sixteen activation
// rows, every product and sum in single precision. ggml's F32 product reaches about half the
// processor's multiply-add rate at these shapes.
#pragma once

#include <ggml.h>

namespace transcribe {

// w [k, n] · x [k, m, ...] -> [n, m, ...], as ggml_mul_mat(w, x) gives it. The op of ours where
// on_cpu, the processor has AVX2/FMA, w is F32 and contiguous and x is F32 (made contiguous when
// it is not); ggml_mul_mat otherwise.
ggml_tensor * f32_mul_mat(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, bool on_cpu);

// A convolution over time of x [c_in, t] (each frame's channels together) with kernel
// [width, c_in, c_out] F32, bias [c_out] F32 (may be null), zero padding on both ends:
// [c_out, t_out], t_out = (t + 2 * padding - width) / stride + 1, through the erf GELU when gelu
// is set. The frames are gathered straight into the product's packed rows (no im2col, no
// transposes). Null where the op of ours cannot run it (not on_cpu, no AVX2/FMA, other types or
// shapes); the caller keeps its own path then.
ggml_tensor * f32_conv1d(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * bias, ggml_tensor * x, int stride,
                         int padding, bool gelu, bool on_cpu);

// Operations (a multiply-add counting 2) of a node when it is this op, else 0.
double f32_product_flop(const ggml_tensor * node);

}  // namespace transcribe
