// The middle of the conformer convolution module as one CPU op of ours, in the frame layout
// [C, T, N] the pointwise products use: GLU (first half times the sigmoid of the second), the
// optional time mask, the depthwise convolution over time with its bias, the folded batch norm
// and SiLU. ggml's path for the same needs transposes, a padding copy and a node per step.
#pragma once

#include <ggml.h>

namespace transcribe {

// z [2C, T, N] F32; kernel [K, 1, C] F32 or F16; bias, scale, shift [C] F32; mask F32
// [T, 1, 1, 1] or [T, 1, N, 1] or null; `left` and `right` zero frames around each utterance.
// Returns [C, T + left + right - K + 1, N], or null when the shapes or types do not fit.
ggml_tensor * glu_depthwise_bn_silu(ggml_context * ctx, ggml_tensor * z, ggml_tensor * kernel, ggml_tensor * bias,
                                    ggml_tensor * scale, ggml_tensor * shift, ggml_tensor * mask, int left, int right);

}  // namespace transcribe
