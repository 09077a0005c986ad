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

// Operations (a multiply-add counting 2) of a node when it is this op, else 0.
double f32_product_flop(const ggml_tensor * node);

}  // namespace transcribe
