// MedASR encoder graph: the subsampling stage, the conformer blocks with rotary attention on the
// projected queries and keys, the output norm and the CTC projection.
#include "api.hpp"
#include "blocks/conformer.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/int8_product.hpp"
#include "debug.hpp"
#include "medasr.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace transcribe::medasr {
namespace {

using blocks_detail::mul_mat_f32acc;

// Describes the encoder's computation as a ggml graph without running it. Mel frames pass through
// a subsampling stage that shortens time, then through the conformer blocks, and end in class
// scores per remaining frame, offered in two memory layouts. The caller allocates the graph and
// must then fill every tensor made as an input: the mel frames, the positions, the padding masks
// if present, and a normalisation scale and shift for each block. Small helpers build the repeated
// pieces and name intermediate tensors for dumps, returning the tensor so they can wrap an
// expression.
ggml_tensor * input(ggml_tensor * t, const std::string & name) {
    ggml_set_name(t, name.c_str());
    ggml_set_input(t);
    return t;
}

// An empty name leaves the tensor unnamed but still marks it, which the subsampling taps use.
ggml_tensor * tap(ggml_tensor * t, const std::string & name) {
    if (!name.empty()) ggml_set_name(t, name.c_str());
    dump_mark_output(t);
    return t;
}

// Normalises each frame over its features, the first dimension, then applies a learned scale;
// there is no additive bias.
ggml_tensor * ln(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, float eps) {
    return ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
}

// A factor of exactly 1 adds no node to the graph.
ggml_tensor * scaled(ggml_context * ctx, ggml_tensor * x, float a) { return a == 1.0f ? x : ggml_scale(ctx, x, a); }

ggml_tensor * ffn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * up, ggml_tensor * down) {
    return mul_mat_f32acc(ctx, down, ggml_silu(ctx, mul_mat_f32acc(ctx, up, x)));
}

// Multi-head attention over {d, T, B}. The hidden size must be divisible by the number of heads,
// as h = d / H is used to reshape: d = 512 with 8 heads gives h = 64 and a scale of 1/8.
ggml_tensor * self_attention(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, const MedAsrLayerWeights & w,
                             const MedAsrHParams & hp, bool flash, ggml_tensor * mask) {
    const int64_t d = hp.hidden, H = hp.n_heads, h = d / H, T = x->ne[1], B = x->ne[2];
    const float scale = 1.0f / std::sqrt(static_cast<float>(h));
    auto project = [&](ggml_tensor * wt) { return ggml_reshape_4d(ctx, mul_mat_f32acc(ctx, wt, x), h, H, T, B); };
    auto rope = [&](ggml_tensor * t) {
        // Rotation happens before the heads are permuted because ggml matches positions against
        // the third dimension, which is T in {h, H, T, B} and would be H afterwards. Values are
        // not rotated.
        return ggml_rope_ext(ctx, t, positions, nullptr, static_cast<int>(h), GGML_ROPE_TYPE_NEOX, hp.max_pos_emb,
                             hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    auto heads = [&](ggml_tensor * t) { return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); };  // {h, T, H, B}
    ggml_tensor * q = heads(rope(project(w.attn_q)));
    ggml_tensor * k = heads(rope(project(w.attn_k)));
    ggml_tensor * v = heads(project(w.attn_v));
    ggml_tensor * o;
    // The fused operation serves only the unmasked case; a padded batch takes the explicit product
    // below even when flash attention is on.
    if (flash && mask == nullptr) {
        o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // {h, H, T, B}
        // Brings the fused result into the layout the other branch produces, so the merge of heads
        // below serves both.
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));               // {h, T, H, B}
    } else {
        ggml_tensor * s = ggml_mul_mat(ctx, k, q);  // {T_k, T_q, H, B}
        // The mask goes in before the softmax applies its scale, so its values are scaled too:
        // minus infinity is unaffected, but with h = 64 a finite value shrinks to an eighth.
        if (mask != nullptr) s = ggml_add(ctx, s, mask);
        s = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
        // ggml multiplies along the first dimension of both operands, so the values are turned to
        // have time first, and made contiguous because a transposed left operand is refused.
        o = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)), s);  // {h, T_q, H, B}
    }
    o = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), d, T, B);
    return mul_mat_f32acc(ctx, w.attn_o, o);
}

// Fills the shared conformer convolution's records from this model's weights. The batch
// normalisation comes in as a ready scale and shift per channel instead of running statistics.
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const MedAsrLayerWeights & w, ggml_tensor * scale,
                          ggml_tensor * shift, const MedAsrHParams & hp, bool direct_pw, ggml_tensor * conv_mask) {
    ConformerLayer l;
    l.pointwise1_w = w.conv_pointwise1;
    l.depthwise_w = w.conv_depthwise;
    l.pointwise2_w = w.conv_pointwise2;
    l.bn_scale = scale;
    l.bn_shift = shift;
    ConformerContext cc;
    cc.d_model = hp.hidden;
    cc.conv_kernel = hp.conv_kernel;
    cc.direct_pw = direct_pw;
    cc.direct_dw = true;
    // The two sides add up to kernel - 1, which keeps the length at stride 1. An even kernel puts
    // the extra frame on the right: 32 gives 15 and 16, while 31 gives 15 and 15.
    cc.conv_pad_left = (hp.conv_kernel - 1) / 2;
    cc.conv_pad_right = hp.conv_kernel - 1 - cc.conv_pad_left;
    cc.conv_mask = conv_mask;
    cc.conv_norm_ln = false;
    return build_conformer_conv_module(ctx, x, l, cc);
}

}  // namespace

MedAsrEncoderGraph build_encoder_graph(ggml_context * ctx, const MedAsrWeights & w, const MedAsrHParams & hp, int32_t T,
                                       const char * backend_name, int32_t batch, bool padded) {
    MedAsrEncoderGraph g;
    if (ctx == nullptr || T < 1) {
        engine_log(LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx), T);
        return g;
    }
    const int64_t B = std::max(batch, 1), d = hp.hidden;
    // Masks are built only for a padded batch of more than one item, so a single utterance keeps
    // the flash attention path.
    const bool masks = padded && B > 1;
    g.mel_in = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_mels, T, 1, B), "mel.in");
    const bool direct_pw = use_direct_pw_conv(backend_name);

    // Subsampling: dense, two stride-2 convolutions over time, dense.
    ggml_tensor * x = ggml_reshape_3d(ctx, g.mel_in, hp.num_mels, T, B);
    ggml_tensor * h = ggml_relu(ctx, ggml_add(ctx, mul_mat_f32acc(ctx, w.dense0_w, x), w.dense0_b));
    g.sub_taps[0] = tap(h, "");
    // The convolutions run along the first dimension, so time and features trade places here and
    // are swapped back after the second one.
    h = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3));  // {T, d, B}
    // Without padding each convolution loses edge frames besides the stride: a kernel of 5 and a
    // stride of 2 take 100 frames to 48 and then 22. That is why T_enc is later read from the
    // tensor rather than computed from T.
    h = conv1d_im2col(ctx, w.conv0_w, h, hp.sub_stride, 0, 1);
    // The bias is reshaped to one value per channel so that it broadcasts along time.
    h = ggml_relu(ctx, ggml_add(ctx, h, ggml_reshape_3d(ctx, w.conv0_b, 1, d, 1)));
    g.sub_taps[1] = tap(h, "");
    h = conv1d_im2col(ctx, w.conv1_w, h, hp.sub_stride, 0, 1);
    h = ggml_relu(ctx, ggml_add(ctx, h, ggml_reshape_3d(ctx, w.conv1_b, 1, hp.sub_channels, 1)));
    g.sub_taps[2] = tap(h, "");
    h = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3));  // {C, T_enc, B}
    // Float and 8-bit repacked weights are used as they are; any other quantised type is expanded
    // to F32 in the graph first.
    ggml_tensor * w1 = w.dense1_w;
    if (!is_int8_weight(w1) && w1->type != GGML_TYPE_F32 && w1->type != GGML_TYPE_F16)
        w1 = ggml_cast(ctx, w1, GGML_TYPE_F32);
    x = ggml_add(ctx, mul_mat_f32acc(ctx, w1, h), w.dense1_b);
    g.subsampling_out = tap(x, "enc.subsampling.out");
    const int64_t T_enc = x->ne[1];

    // A model without blocks returns the subsampled features as its output, with no positions,
    // masks or logits created.
    if (hp.n_layers < 1) {
        g.output = x;
        g.graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(g.graph, x);
        return g;
    }
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_enc), "enc.positions");
    if (masks) {
        // The masks differ only in where the batch sits: attention scores have heads in the third
        // dimension and batch in the fourth, while the convolution has batch in the third. Both
        // have T_enc entries per item, counted after subsampling.
        g.attn_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T_enc, 1, 1, B), "enc.attn_pad_mask");
        g.conv_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T_enc, 1, B, 1), "enc.conv_pad_mask");
    }
    for (int32_t l = 0; l < hp.n_layers; ++l) {
        const std::string p = "enc.block." + std::to_string(l) + ".conv_bn.";
        g.bn_scale.push_back(input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d), p + "scale"));
        g.bn_shift.push_back(input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d), p + "bias"));
    }
    // Flash attention is on unless overridden. The second flag only satisfies the call, as this
    // graph has no decoder.
    bool flash = true, unused = true;
    flash_attn_override(flash, unused);
    const float eps = hp.layer_norm_eps;
    static const char * const kTaps[4] = {"enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv",
                                          "enc.block.0.post_ff2"};
    for (int32_t l = 0; l < hp.n_layers; ++l) {
        const MedAsrLayerWeights & lw = w.layers[static_cast<size_t>(l)];
        // Gives names to the four stages of the first block only; for later blocks it passes the
        // tensor through.
        auto step = [&](ggml_tensor * t, int i) {
            if (l == 0) g.block0_taps[i] = tap(t, kTaps[i]);
            return t;
        };
        ggml_tensor * f = ffn(ctx, ln(ctx, x, lw.norm_ff1, eps), lw.ff1_up, lw.ff1_down);
        // Both the incoming signal and the branch have their own weight in the feed-forward and
        // convolution residuals, whereas attention is added plainly. The branch must be built from
        // x before x is reassigned.
        x = step(ggml_add(ctx, scaled(ctx, x, hp.ff_residual_w0), scaled(ctx, f, hp.ff_residual_w1)), 0);
        x = step(
            ggml_add(ctx, x,
                     self_attention(ctx, ln(ctx, x, lw.norm_attn, eps), g.positions, lw, hp, flash, g.attn_pad_mask)),
            1);
        ggml_tensor * c = conv_module(ctx, ln(ctx, x, lw.norm_conv, eps), lw, g.bn_scale[static_cast<size_t>(l)],
                                      g.bn_shift[static_cast<size_t>(l)], hp, direct_pw, g.conv_pad_mask);
        x = step(ggml_add(ctx, scaled(ctx, x, hp.conv_residual_w0), scaled(ctx, c, hp.conv_residual_w1)), 2);
        f = ffn(ctx, ln(ctx, x, lw.norm_ff2, eps), lw.ff2_up, lw.ff2_down);
        x = step(ggml_add(ctx, scaled(ctx, x, hp.ff_residual_w0), scaled(ctx, f, hp.ff_residual_w1)), 3);
        x = ln(ctx, x, lw.norm_post, eps);
        g.block_outs.push_back(tap(x, "enc.block." + std::to_string(l) + ".out"));
    }
    g.out_norm = tap(ln(ctx, x, w.out_norm, eps), "enc.out_norm.out");
    // Viewed as a plain matrix whatever dimensions it is stored with; it must hold exactly d *
    // vocab_size elements.
    ggml_tensor * W = ggml_reshape_2d(ctx, w.ctc_w, d, hp.vocab_size);
    g.logits_raw = ggml_add(ctx, mul_mat_f32acc(ctx, W, g.out_norm), w.ctc_b);
    ggml_set_name(g.logits_raw, "enc.ctc_logits.raw");
    // Marking both forms as outputs keeps the allocator from reusing their memory before the
    // caller reads them.
    ggml_set_output(g.logits_raw);
    // The raw form holds the classes of one frame side by side, {vocab, T_enc, B}; this copy holds
    // the frames of one class side by side.
    g.logits = ggml_cont(ctx, ggml_permute(ctx, g.logits_raw, 1, 0, 2, 3));
    ggml_set_name(g.logits, "enc.ctc_logits");
    ggml_set_output(g.logits);
    g.output = g.logits_raw;
    // The graph has room for 8192 nodes and no gradients. The node count grows with the number of
    // blocks, and ggml aborts when a graph overflows.
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "medasr encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.logits_raw);
    // Since this tensor derives from the raw logits, expanding it adds only the permute and the
    // copy to the nodes already there.
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

}  // namespace transcribe::medasr
