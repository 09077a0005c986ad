// Conformer encoder building blocks: 1-D convolutions over time (ordinary and depthwise) through
// ggml's im2col and matrix product or its direct depthwise kernel, a 2-D depthwise convolution,
// LayerNorm, a per-channel affine transform, the half-step feed-forward module, a naming helper
// and the convolutional pre-encode subsampling (one eighth of the frame rate).
// Every builder only appends nodes to the caller's graph context; nothing is computed here.
// Shapes are ggml extents, fastest first: T time, C channels, N utterances.
#pragma once

#include <ggml.h>

namespace transcribe {

// Convolution switches a family computes once per graph build.
struct ConvOptions {
    bool direct_pw = true;              // pointwise convolutions as a plain matrix product
    bool direct_dw = true;              // conformer module's fused GLU/depthwise op where it fits
    bool direct_dw_subsampling = true;  // subsampling depthwise convolutions on the direct kernel
    bool causal_subsampling = false;    // causal padding in the subsampling
    bool fused_subsampling = true;      // the subsampling's convolutions as CPU ops of ours where they fit
};

// Pre-encode subsampling weights (biases may be null).
struct SubsamplingWeights {
    ggml_tensor * conv0_w = nullptr;  // [3, 3, 1, C]
    ggml_tensor * conv0_b = nullptr;  // [C]
    ggml_tensor * conv2_w = nullptr;  // depthwise [3, 3, 1, C]
    ggml_tensor * conv2_b = nullptr;
    ggml_tensor * conv3_w = nullptr;  // pointwise [1, 1, C, C]
    ggml_tensor * conv3_b = nullptr;
    ggml_tensor * conv5_w = nullptr;  // depthwise
    ggml_tensor * conv5_b = nullptr;
    ggml_tensor * conv6_w = nullptr;  // pointwise
    ggml_tensor * conv6_b = nullptr;
    ggml_tensor * out_w = nullptr;  // [F'·C, d_model]
    ggml_tensor * out_b = nullptr;  // [d_model]
};

// Validity-mask inputs the subsampling creates (F32 [1, T_stage, 1, N], 1 valid, 0 padding).
struct SubsamplingMasks {
    ggml_tensor * s1 = nullptr;
    ggml_tensor * s2 = nullptr;
    ggml_tensor * s3 = nullptr;
};

// kernel [K, C_in, C_out], input [T, C_in, N] -> [T_out, C_out, N].
ggml_tensor * conv1d_im2col(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride, int padding,
                            int dilation);

// kernel [K, 1, C], input [T, C, N] -> [T_out, C, N]; padding on both sides.
ggml_tensor * conv1d_depthwise(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride, int padding,
                               int dilation);

// kernel [KW, KH, 1, C], input [W, H, C, N] -> [W_out, H_out, C, N].
ggml_tensor * conv2d_dw_im2col(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0,
                               int p1, int d0, int d1);

// With the flag: 2 zeros before and 1 after along each of the first two axes (a 3×3 kernel
// with stride 2 then sees only the past). Without it: the input unchanged.
ggml_tensor * causal_pad_2d(bool causal, ggml_context * ctx, ggml_tensor * input);

// mel [T, n_mels, 1, N] -> [d_model, T', N], or null (logged) when out_w does not fit F'·C.
// Stage tensors are named "<prefix>.<stage>" when a prefix is given.
ggml_tensor * build_conformer_subsampling(ggml_context * ctx, const SubsamplingWeights & w, ggml_tensor * mel,
                                          const ConvOptions & options, const char * name_prefix,
                                          const char * model_name, SubsamplingMasks * masks);

// Whether pointwise convolutions run as a plain matrix product on this backend.
bool use_direct_pw_conv(const char * backend_name);

// LayerNorm over the first axis (ε = 1e-5), times weight, plus bias when given.
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias);

// x [T, C, …] × scale[C] + shift[C] per channel (a folded batch norm).
ggml_tensor * apply_channel_affine(ggml_context * ctx, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift);

// x + 0.5 · (w2 · SiLU(w1 · LayerNorm(x) + b1) + b2); biases may be null.
ggml_tensor * build_conformer_ffn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                                  ggml_tensor * w1, ggml_tensor * b1, ggml_tensor * w2, ggml_tensor * b2);

// Names the tensor (when not null) and returns it.
ggml_tensor * name_tensor(ggml_tensor * tensor, const char * name);

// Flags an input that is uploaded once and read by every later run of its graph. The graph
// allocator hands an input's memory to other nodes after its last reader; flagged as an output
// as well, it keeps it. Returns the tensor.
ggml_tensor * keep_input(ggml_tensor * tensor);

namespace blocks_detail {
// w · x, accumulated in single precision when w is half precision.
ggml_tensor * mul_mat_f32acc(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x);
// x + b when b is given.
ggml_tensor * add_opt(ggml_context * ctx, ggml_tensor * x, ggml_tensor * b);
// The kernel in single precision (a cast node when it is not F32 already).
ggml_tensor * as_f32(ggml_context * ctx, ggml_tensor * t);
}  // namespace blocks_detail

// x + alpha · h; on the CPU one op of ours, which also takes in h's bias add.
ggml_tensor * add_residual(ggml_context * ctx, ggml_tensor * x, ggml_tensor * h, float alpha, bool on_cpu);

}  // namespace transcribe
