// Conformer encoder building blocks; see conformer_blocks.hpp.
#include "blocks/conformer_blocks.hpp"

#include "blocks/f32_product.hpp"
#include "blocks/fused_ops.hpp"
#include "blocks/gelu.hpp"

#include <cstdio>
#include <cstring>

#include "api.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/subsampling_op.hpp"
#include "debug.hpp"

namespace transcribe {

namespace blocks_detail {

// int8_mul_mat may hand back a node other than GGML_OP_MUL_MAT. ggml_mul_mat_set_prec asserts on
// that op, so the kind is checked first; an F16 weight in a plain product is then accumulated in
// F32.
ggml_tensor * mul_mat_f32acc(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    ggml_tensor * r = int8_mul_mat(ctx, w, x);
    if (r->op == GGML_OP_MUL_MAT && w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(r, GGML_PREC_F32);
    return r;
}

ggml_tensor * add_opt(ggml_context * ctx, ggml_tensor * x, ggml_tensor * b) {
    return b ? ggml_add(ctx, x, b) : x;
}

ggml_tensor * as_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

}  // namespace blocks_detail

using namespace blocks_detail;

namespace {

// ggml_reshape_* asserts contiguous memory, so a permuted or strided view has to be copied before
// it; a contiguous tensor passes through with no extra node.
ggml_tensor * contiguous(ggml_context * ctx, ggml_tensor * t) {
    return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

// A null prefix turns naming off. snprintf cuts a name that does not fit GGML_MAX_NAME, terminator
// included.
void stage_name(ggml_tensor * t, const char * prefix, const char * stage) {
    if (prefix == nullptr || t == nullptr) return;
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof name, "%s.%s", prefix, stage);
    ggml_set_name(t, name);
}

// The C biases become [1, 1, C, 1], so the add broadcasts over width, height and batch. Channels
// must therefore sit on axis 2 of x.
ggml_tensor * channel_bias_4d(ggml_context * ctx, ggml_tensor * x, ggml_tensor * b) {
    if (b == nullptr) return x;
    return ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, ggml_nelements(b), 1));
}

// Creates a graph input of shape [1, T, 1, N], which broadcasts over features and channels. T is
// read from x, so this has to run after the strided convolution that sets the stage's length. The
// values are not set here: the caller fills them before computing the graph.
ggml_tensor * stage_mask(ggml_context * ctx, ggml_tensor * x, const char * name) {
    ggml_tensor * m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, x->ne[3]);
    ggml_set_name(m, name);
    ggml_set_input(m);
    return m;
}

}  // namespace

// 1-D convolution as a matrix product: im2col lays out the K·C_in inputs of each output frame as a
// column, and the kernel, flattened to [K·C_in, C_out], is multiplied with them.
ggml_tensor * conv1d_im2col(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride, int padding,
                            int dilation) {
    ggml_tensor * cols = ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false,
                                     kernel->type);  // [K·C_in, T_out, N]
    const int64_t kc = cols->ne[0], t_out = cols->ne[1], n = cols->ne[2];
    ggml_tensor * w = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
    ggml_tensor * r;
    // With one utterance the columns go first, so the product comes out as [T_out, C_out] and
    // needs no transpose. A larger batch cannot do this: ggml_mul_mat broadcasts only its first
    // operand over the batch axes, so there the kernel goes first and the result is permuted and
    // copied.
    if (n == 1) {
        r = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, kc, t_out), w);  // [T_out, C_out]
        if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(r, GGML_PREC_F32);
        return ggml_reshape_3d(ctx, r, t_out, w->ne[1], 1);
    }
    r = ggml_mul_mat(ctx, w, cols);  // [C_out, T_out, N]
    if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(r, GGML_PREC_F32);
    return ggml_cont(ctx, ggml_permute(ctx, r, 1, 0, 2, 3));
}

// Runs the 1-D depthwise case through the 2-D direct op, with time as width and a height of 1. The
// height axis gets stride 1, padding 0 and dilation 1, so it stays 1. The kernel is cast to F32
// when it has another type and must hold K taps for each of the input's C channels.
ggml_tensor * conv1d_depthwise(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride, int padding,
                               int dilation) {
    input = contiguous(ctx, input);
    const int64_t t = input->ne[0], c = input->ne[1], n = input->ne[2];
    ggml_tensor * k = ggml_reshape_4d(ctx, as_f32(ctx, kernel), kernel->ne[0], 1, 1, c);
    ggml_tensor * r =
        ggml_conv_2d_dw_direct(ctx, k, ggml_reshape_4d(ctx, input, t, 1, c, n), stride, 1, padding, 0, dilation, 1);
    return ggml_reshape_3d(ctx, r, r->ne[0], c, n);
}

ggml_tensor * conv2d_dw_im2col(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0,
                               int p1, int d0, int d1) {
    input = contiguous(ctx, input);
    const int64_t kw = kernel->ne[0], kh = kernel->ne[1];
    const int64_t c = input->ne[2], n = input->ne[3];
    // This view supplies im2col with the window size and a single input channel, matching x below;
    // the taps themselves enter in the product.
    ggml_tensor * k = ggml_reshape_4d(ctx, kernel, kw, kh, 1, c);
    // Channels are folded into the batch axis, so im2col cuts windows from each channel separately
    // instead of stacking all channels into one column.
    ggml_tensor * x = ggml_reshape_4d(ctx, input, input->ne[0], input->ne[1], 1, c * n);
    ggml_tensor * cols = ggml_im2col(ctx, k, x, s0, s1, p0, p1, d0, d1, true, kernel->type);
    const int64_t w_out = cols->ne[1], h_out = cols->ne[2];
    cols = ggml_reshape_4d(ctx, cols, kw * kh, w_out * h_out, c, n);
    // Axis 2 is C on both sides, which pairs each channel's windows with that channel's own taps,
    // while the kernel's last extent of 1 broadcasts over N. The product is [1, W_out·H_out, C,
    // N], so the reshape only splits the positions again.
    ggml_tensor * r = ggml_mul_mat(ctx, ggml_reshape_4d(ctx, kernel, kw * kh, 1, c, 1), cols);
    return ggml_reshape_4d(ctx, r, w_out, h_out, c, n);
}

namespace {

// A 2-D convolution of one input channel (a few taps per output): im2col and the product in
// single precision with the taps padded to 16 by zeros. With 9 taps the half-precision product
// fell off the tiled kernel onto a dot product per output, 30 ms of a 10 s encoder pass.
ggml_tensor * conv2d_few_taps(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0,
                              int p1) {
    ggml_tensor * cols = ggml_im2col(ctx, kernel, input, s0, s1, p0, p1, 1, 1, true, GGML_TYPE_F32);  // [K, OW, OH, N]
    const int64_t taps = cols->ne[0], ow = cols->ne[1], oh = cols->ne[2], n = cols->ne[3];
    const int64_t oc = kernel->ne[3];
    // Rounds up to a multiple of 16: 9 taps give 24 / 16 * 16 = 16, and 16 taps stay 16.
    const int64_t padded = (taps + 15) / 16 * 16;
    ggml_tensor * x = ggml_reshape_2d(ctx, cols, taps, ow * oh * n);
    ggml_tensor * w = ggml_reshape_2d(ctx, as_f32(ctx, kernel), taps, oc);
    // Windows and taps get the same number of trailing zeros, so the extra terms add nothing to
    // the dot products.
    if (padded > taps) {
        x = ggml_pad(ctx, x, static_cast<int>(padded - taps), 0, 0, 0);
        w = ggml_pad(ctx, w, static_cast<int>(padded - taps), 0, 0, 0);
    }
    // With the windows as first operand the positions end up on the fastest axis, one run per
    // output channel. The permute afterwards only has to swap N and OC.
    ggml_tensor * r = ggml_mul_mat(ctx, x, w);  // [OW·OH·N, OC]
    r = ggml_reshape_4d(ctx, r, ow, oh, n, oc);
    return ggml_cont(ctx, ggml_permute(ctx, r, 0, 1, 3, 2));  // [OW, OH, OC, N]
}

// A pointwise convolution [1, 1, C, C] of x [C, P] (channels adjacent): [C_out, P]; an F32
// kernel in host memory takes the single-precision op of ours.
ggml_tensor * pointwise_positions(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x) {
    ggml_tensor * w = ggml_reshape_2d(ctx, kernel, kernel->ne[2], kernel->ne[3]);
    return kernel->type == GGML_TYPE_F32 ? f32_mul_mat(ctx, w, x, on_host(kernel)) : ggml_mul_mat(ctx, w, x);
}

// The subsampling on the CPU ops of ours, its pointwise convolutions as products over the
// positions; null where the weights do not fit them.
ggml_tensor * fused_subsampling(ggml_context * ctx, const SubsamplingWeights & w, ggml_tensor * mel, bool causal,
                                SubsamplingMasks * masks) {
    const int64_t channels = w.conv0_w->ne[3];
    // Both pointwise kernels must be 1×1 and map the stem's channel count onto itself, because the
    // reshapes below use that one count throughout.
    for (ggml_tensor * pw : {w.conv3_w, w.conv6_w})
        if (pw->ne[0] != 1 || pw->ne[1] != 1 || pw->ne[2] != channels || pw->ne[3] != channels) return nullptr;
    if (!subsampling_taps_fit(w.conv0_w, w.conv0_b, channels) ||
        !subsampling_taps_fit(w.conv2_w, w.conv2_b, channels) || !subsampling_taps_fit(w.conv5_w, w.conv5_b, channels))
        return nullptr;
    for (ggml_tensor * b : {w.conv3_b, w.conv6_b})
        if (b != nullptr && (b->type != GGML_TYPE_F32 || ggml_nelements(b) != channels)) return nullptr;
    // Padding before and after each axis, the same amounts as causal_pad_2d and the symmetric pad
    // of ggml_subsampling, so both paths have to yield equal shapes.
    const int before = causal ? 2 : 1, after = 1;
    const int64_t n = mel->ne[3];
    int64_t frames[4] = {mel->ne[0], 0, 0, 0};
    // The ops take their masks as arguments, so the length after each stage is worked out here,
    // before the tensors it describes exist. mel carries time on axis 0.
    for (int i = 1; i < 4; ++i) frames[i] = subsampling_length(frames[i - 1], before, after);
    SubsamplingMasks made;
    if (masks != nullptr) {
        ggml_tensor ** slots[3] = {&made.s1, &made.s2, &made.s3};
        const char * names[3] = {"pre_encode.valid_mask.s1", "pre_encode.valid_mask.s2", "pre_encode.valid_mask.s3"};
        for (int i = 0; i < 3; ++i) {
            *slots[i] = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, frames[i + 1], 1, n);
            ggml_set_name(*slots[i], names[i]);
            ggml_set_input(*slots[i]);
        }
    }
    ggml_tensor * mel_f = ggml_permute(ctx, mel, 1, 0, 2, 3);  // [n_mels, T, 1, N], read in place
    ggml_tensor * x = subsampling_stem(ctx, mel_f, w.conv0_w, w.conv0_b, made.s1, w.conv2_w, w.conv2_b, before, after);
    if (x == nullptr) return nullptr;
    const int64_t f2 = x->ne[1], t2 = x->ne[2];
    // Channels are adjacent here, so frequency, time and batch collapse into one axis of positions
    // and the 1×1 convolution becomes a single [C, C] product. Its bias and mask are left to the
    // next op.
    ggml_tensor * y = pointwise_positions(ctx, w.conv3_w, ggml_reshape_2d(ctx, x, channels, f2 * t2 * n));
    y = ggml_reshape_4d(ctx, y, channels, f2, t2, n);
    x = subsampling_middle(ctx, y, w.conv3_b, made.s2, w.conv5_w, w.conv5_b, before, after);
    if (x == nullptr) return nullptr;
    const int64_t f3 = x->ne[1], t3 = x->ne[2];
    y = pointwise_positions(ctx, w.conv6_w, ggml_reshape_2d(ctx, x, channels, f3 * t3 * n));
    y = ggml_reshape_4d(ctx, y, channels, f3, t3, n);
    x = subsampling_flatten(ctx, y, w.conv6_b, made.s3);
    // The caller's masks are written only on success. After a null return ggml_subsampling fills
    // them with the inputs its own graph uses.
    if (x != nullptr && masks != nullptr) *masks = made;
    return x;
}

}  // namespace

// Pads frequency as well as time, 2 before and 1 after, and the convolution that follows must then
// use padding 0. With a 3-tap kernel and stride 2, 100 frames become 103 and yield (103 - 3) / 2 +
// 1 = 51; symmetric padding of 1 yields 50.
ggml_tensor * causal_pad_2d(bool causal, ggml_context * ctx, ggml_tensor * input) {
    if (!causal) return input;
    return ggml_pad_ext(ctx, input, 2, 1, 2, 1, 0, 0, 0, 0);
}

namespace {

// The subsampling on ggml's nodes: [F'·C, T', N], the output projection's input.
ggml_tensor * ggml_subsampling(ggml_context * ctx, const SubsamplingWeights & w, ggml_tensor * mel,
                               const ConvOptions & options, const char * prefix, SubsamplingMasks * masks) {
    const bool causal = options.causal_subsampling;
    const int pad = causal ? 0 : 1;

    // Puts frequency on axis 0 and time on axis 1, where stage_mask looks for the frame count.
    ggml_tensor * x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [n_mels, T, 1, N]
    stage_name(x, prefix, "mel_t");

    // Stage 1: full 3×3 convolution, stride 2.
    x = causal_pad_2d(causal, ctx, x);
    // A 3×3 kernel with one input channel has 9 taps and takes the padded product; several input
    // channels or 16 taps and more go to ggml's own convolution.
    ggml_tensor * conv0 = w.conv0_w->ne[2] == 1 && w.conv0_w->ne[0] * w.conv0_w->ne[1] < 16
                              ? conv2d_few_taps(ctx, w.conv0_w, x, 2, 2, pad, pad)
                              : ggml_conv_2d(ctx, w.conv0_w, x, 2, 2, pad, pad, 1, 1);
    x = channel_bias_4d(ctx, conv0, w.conv0_b);
    stage_name(x, prefix, "conv0");
    x = ggml_relu(ctx, x);
    stage_name(x, prefix, "relu0");
    if (masks) {
        masks->s1 = stage_mask(ctx, x, "pre_encode.valid_mask.s1");
        // Masking after every stage keeps frames the caller has zeroed from leaking into their
        // neighbours through the next 3-tap window.
        x = ggml_mul(ctx, x, masks->s1);
    }

    // Stages 2 and 3: depthwise 3×3 stride 2, then pointwise, then ReLU.
    struct Stage {
        ggml_tensor *dw_w, *dw_b, *pw_w, *pw_b;
        const char *dw_name, *pw_name, *relu_name, *mask_name;
        ggml_tensor ** mask_out;
    };
    const Stage stages[2] = {
        {w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, "conv2", "conv3", "relu3", "pre_encode.valid_mask.s2",
         masks ? &masks->s2 : nullptr},
        {w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, "conv5", "conv6", "relu6", "pre_encode.valid_mask.s3",
         masks ? &masks->s3 : nullptr},
    };
    // Each pass halves both axes, roughly, in the depthwise step; the pointwise step mixes
    // channels and keeps the size.
    for (const Stage & s : stages) {
        x = causal_pad_2d(causal, ctx, x);
        if (options.direct_dw_subsampling) {
            x = ggml_conv_2d_dw_direct(ctx, as_f32(ctx, s.dw_w), x, 2, 2, pad, pad, 1, 1);
        } else {
            x = conv2d_dw_im2col(ctx, s.dw_w, x, 2, 2, pad, pad, 1, 1);
        }
        x = channel_bias_4d(ctx, x, s.dw_b);
        stage_name(x, prefix, s.dw_name);
        x = channel_bias_4d(ctx, ggml_conv_2d(ctx, s.pw_w, x, 1, 1, 0, 0, 1, 1), s.pw_b);
        stage_name(x, prefix, s.pw_name);
        x = ggml_relu(ctx, x);
        stage_name(x, prefix, s.relu_name);
        if (s.mask_out) {
            *s.mask_out = stage_mask(ctx, x, s.mask_name);
            x = ggml_mul(ctx, x, *s.mask_out);
        }
    }

    // x: [F', T', C, N]; the output projection reads feature f + F'·c.
    const int64_t f = x->ne[0], t = x->ne[1], c = x->ne[2], n = x->ne[3];
    // Channels must move next to frequency before flattening, and the permuted view must be copied
    // before the reshape. With symmetric padding 80 mels shrink to 40, 20 and 10, so 256 channels
    // give 2560 features per frame; causal padding gives 41, 21 and 11, hence 2816.
    x = ggml_permute(ctx, x, 0, 2, 1, 3);  // [F', C, T', N]
    stage_name(x, prefix, "permuted");
    x = ggml_cont(ctx, x);
    stage_name(x, prefix, "flat_pre");
    return ggml_reshape_3d(ctx, x, f * c, t, n);
}

}  // namespace

// Tries the fused ops when the first kernel is in host memory and falls back to ggml nodes when
// they decline. The fused path names none of the inner stages, so those names exist only after the
// fallback. Returns null when the flattened width does not match the output projection, which
// callers must check.
ggml_tensor * build_conformer_subsampling(ggml_context * ctx, const SubsamplingWeights & w, ggml_tensor * mel,
                                          const ConvOptions & options, const char * prefix, const char * model_name,
                                          SubsamplingMasks * masks) {
    ggml_tensor * x = nullptr;
    if (options.fused_subsampling && on_host(w.conv0_w))
        x = fused_subsampling(ctx, w, mel, options.causal_subsampling, masks);
    if (x == nullptr) x = ggml_subsampling(ctx, w, mel, options, prefix, masks);
    stage_name(x, prefix, "flat");
    if (w.out_w != nullptr && w.out_w->ne[0] != x->ne[0]) {
        engine_log(LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
                   model_name ? model_name : "conformer", static_cast<long long>(x->ne[0]),
                   static_cast<long long>(w.out_w->ne[0]));
        return nullptr;
    }
    ggml_tensor * y = int8_mul_mat(ctx, w.out_w, x);
    stage_name(y, prefix, "linear");
    if (w.out_b) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, w.out_b, ggml_nelements(w.out_b), 1, 1, 1));
    stage_name(y, prefix, "out");
    return y;
}

// The default passed on is true unless the name contains "Vulkan", matched case-sensitively; a
// null name counts as not Vulkan.
bool use_direct_pw_conv(const char * backend_name) {
    const bool vulkan = backend_name != nullptr && std::strstr(backend_name, "Vulkan") != nullptr;
    return direct_conv(current_options().load.conv_pointwise, !vulkan);
}

// The fused op is tried only for a weight in host memory and may decline with null. The fallback
// normalises over axis 0 with epsilon 1e-5; it needs a weight, while the bias may be null.
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias) {
    if (ggml_tensor * fused = on_host(weight) ? fused_layer_norm(ctx, x, weight, bias) : nullptr) return fused;
    ggml_tensor * y = ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), weight);
    return add_opt(ctx, y, bias);
}

// Computes x + alpha · h; an alpha of exactly 1 saves the scale node.
ggml_tensor * add_residual(ggml_context * ctx, ggml_tensor * x, ggml_tensor * h, float alpha, bool on_cpu) {
    if (ggml_tensor * fused = on_cpu ? fused_residual(ctx, x, h, alpha) : nullptr) return fused;
    return ggml_add(ctx, x, alpha == 1.0f ? h : ggml_scale(ctx, h, alpha));
}

// Expects channels on axis 1, as in [T, C, N], unlike channel_bias_4d. Scale and shift are both
// required and hold one value per channel.
ggml_tensor * apply_channel_affine(ggml_context * ctx, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift) {
    const int64_t c = ggml_nelements(scale);
    x = ggml_mul(ctx, x, ggml_reshape_4d(ctx, scale, 1, c, 1, 1));
    return ggml_add(ctx, x, ggml_reshape_4d(ctx, shift, 1, c, 1, 1));
}

// The result already contains the residual, x + 0.5 · h, so callers must not add x again. Each
// fused op is chosen by where the weight of the product just before it lives: w1 for the SiLU, w2
// for the residual.
ggml_tensor * build_conformer_ffn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                                  ggml_tensor * w1, ggml_tensor * b1, ggml_tensor * w2, ggml_tensor * b2) {
    ggml_tensor * h = layer_norm(ctx, x, norm_w, norm_b);
    h = add_opt(ctx, int8_mul_mat(ctx, w1, h), b1);
    ggml_tensor * act = on_host(w1) ? fused_silu(ctx, h) : nullptr;
    h = act != nullptr ? act : ggml_silu(ctx, h);
    h = add_opt(ctx, int8_mul_mat(ctx, w2, h), b2);
    return add_residual(ctx, x, h, 0.5f, on_host(w2));
}

ggml_tensor * name_tensor(ggml_tensor * tensor, const char * name) {
    if (tensor != nullptr) ggml_set_name(tensor, name);
    return tensor;
}

// The input flag gives the tensor its own place at the start of the graph's allocation, and the
// output flag stops the allocator from reusing that memory, so the contents survive a compute.
ggml_tensor * keep_input(ggml_tensor * tensor) {
    if (tensor == nullptr) return nullptr;
    ggml_set_input(tensor);
    ggml_set_output(tensor);
    return tensor;
}

}  // namespace transcribe
