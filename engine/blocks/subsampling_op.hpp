// The steps of the 8x convolution subsampling between its products as CPU ops of ours, in the
// layout [C, F, T, N] (a position's channels adjacent), where the pointwise convolutions are
// plain products. ggml's path writes the first convolution's whole output (C times the mel
// frames), transposes it, adds the bias and takes the ReLU in passes of their own, and copies
// every pointwise convolution's input through im2col.
#pragma once

#include <ggml.h>

namespace transcribe {

// Whether a 3x3 kernel [3, 3, 1, C] (F32 or F16) and bias [C] (F32, may be null) fit these ops.
bool subsampling_taps_fit(const ggml_tensor * kernel, const ggml_tensor * bias, int64_t channels);

// Output length of a stride-2 3x3 convolution with `before` and `after` zeros.
int64_t subsampling_length(int64_t in, int before, int after);

// mel [F, T, 1, N] (F32, any strides): the 3x3 stride-2 convolution of the one input channel
// with conv_w and conv_b, its ReLU times mask [1, T1, 1, N] (may be null), then the depthwise
// 3x3 stride-2 convolution with dw_w and dw_b. Zeros pad `before` and `after` each axis of both.
// Returns [C, F2, T2, N], or null when the shapes or types do not fit or the processor has no
// AVX2/FMA.
ggml_tensor * subsampling_stem(ggml_context * ctx, ggml_tensor * mel, ggml_tensor * conv_w, ggml_tensor * conv_b,
                               ggml_tensor * mask, ggml_tensor * dw_w, ggml_tensor * dw_b, int before, int after);

// y [C, F, T, N] (F32, contiguous): the ReLU of y plus bias [C] (may be null) times mask
// [1, T, 1, N] (may be null), then the depthwise 3x3 stride-2 convolution with dw_w and dw_b.
// Returns [C, F', T', N], or null as above.
ggml_tensor * subsampling_middle(ggml_context * ctx, ggml_tensor * y, ggml_tensor * bias, ggml_tensor * mask,
                                 ggml_tensor * dw_w, ggml_tensor * dw_b, int before, int after);

// y [C, F, T, N] (F32, contiguous): the ReLU of y plus bias times mask as above, each frame's
// values in the order the output projection reads them: [F·C, T, N] with (c, f) at f + F·c.
ggml_tensor * subsampling_flatten(ggml_context * ctx, ggml_tensor * y, ggml_tensor * bias, ggml_tensor * mask);

}  // namespace transcribe
