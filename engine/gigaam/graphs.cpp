// GigaAM encoder graph: two stride-2 convolutions, then conformer layers with rotary
// self-attention (the rotation applied to the normalised input of the query and key
// projections) and a layer-normalised convolution module.
#include "api.hpp"
#include "blocks/conformer.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/int8_product.hpp"
#include "debug.hpp"
#include "gigaam.hpp"

#include <cmath>
#include <cstring>
#include <algorithm>
#include <string>

namespace transcribe::gigaam {
namespace {

// Builds the encoder as a ggml graph; nothing is computed here, and the caller fills the input
// tensors before running it. Mel frames pass through two subsample steps, then each layer adds a
// half of feed-forward work, rotary attention, convolution and a second feed-forward step before a
// final norm. In a masked batch, separate mask tensors follow the frame count through each halving
// and into attention and convolution. The returned record holds the tensors a caller must fill or
// read.
ggml_tensor * add_bias(ggml_context * ctx, ggml_tensor * x, ggml_tensor * b) { return b ? ggml_add(ctx, x, b) : x; }

// Names the tensor and hands it to the debug dump, returning the same tensor so that the call can
// wrap an expression.
ggml_tensor * mark(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    dump_mark_output(t);
    return t;
}

// One stride-2 convolution with bias and ReLU. The bias becomes {1, d, 1} so that it broadcasts
// over time and batch. The mask, one value per output frame, zeroes padded frames before the next
// convolution can mix them into the real frames of a shorter utterance.
ggml_tensor * subsample(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, int pad,
                        ggml_tensor * mask) {
    x = conv1d_im2col(ctx, w, x, 2, pad, 1);  // {T_out, d, B}
    x = ggml_add(ctx, x, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1));
    x = ggml_relu(ctx, x);
    return mask != nullptr ? ggml_mul(ctx, x, mask) : x;
}

// The conformer record the shared convolution module reads.
ConformerLayer conv_layer(const GigaamBlockWeights & w) {
    ConformerLayer l;
    l.pointwise1_w = w.pointwise1_w;
    l.pointwise1_b = w.pointwise1_b;
    l.depthwise_w = w.depthwise_w;
    l.depthwise_b = w.depthwise_b;
    l.conv_ln_w = w.conv_ln_w;
    l.conv_ln_b = w.conv_ln_b;
    l.pointwise2_w = w.pointwise2_w;
    l.pointwise2_b = w.pointwise2_b;
    return l;
}

}  // namespace

// Takes x as {d, T, B} and returns the same shape. d_model must divide evenly by n_heads, or the
// reshapes fail. The key mask is additive and may be null.
ggml_tensor * rotary_self_attention(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions,
                                    const GigaamBlockWeights & w, int32_t d_model, int32_t n_heads, bool accelerated,
                                    ggml_tensor * key_mask) {
    const int64_t d = d_model, H = n_heads, hd = d / H, T = x->ne[1], B = x->ne[2];
    // The usual attention scaling by head width: d_model 768 with 16 heads gives hd 48 and a scale
    // of about 0.144.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    // ggml's rotary operation takes positions along the third dimension, so x is split into heads
    // with time there, one position per frame. The rotation happens before the query and key
    // projections, so the result is folded back to {d, T, B} for them.
    ggml_tensor * r =
        ggml_rope_ext(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, x), hd, H, T, B), positions, nullptr,
                      static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, 5000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    r = ggml_reshape_3d(ctx, ggml_cont(ctx, r), d, T, B);
    auto heads = [&](ggml_tensor * t) {
        // Permuting only changes the strides of a view; the copy makes the data contiguous for the
        // products and reshapes that follow.
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, T, B), 0, 2, 1, 3));  // {hd, T, H, B}
    };
    ggml_tensor * q = heads(add_bias(ctx, int8_mul_mat(ctx, w.linear_q_w, r), w.linear_q_b));
    ggml_tensor * k = heads(add_bias(ctx, int8_mul_mat(ctx, w.linear_k_w, r), w.linear_k_b));
    // Values are projected from the unrotated x, so position affects the attention weights but not
    // the content being summed.
    ggml_tensor * v = heads(add_bias(ctx, int8_mul_mat(ctx, w.linear_v_w, x), w.linear_v_b));
    ggml_tensor * out;
    // The fused operation is used only off the CPU and without a mask. Its output has heads before
    // time, so it is permuted to the layout of the other branch and both share the merge below.
    if (accelerated && key_mask == nullptr) {
        out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // {hd, H, T, B}
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // {hd, T, H, B}
    } else {
        ggml_tensor * scores = ggml_mul_mat(ctx, k, q);  // {T_k, T_q, H, B}
        // The {T', 1, 1, B} mask broadcasts over queries and heads. It is added before the softmax
        // applies the scale, so mask values are scaled along with the scores.
        if (key_mask != nullptr) scores = ggml_add(ctx, scores, key_mask);
        scores = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        // ggml_mul_mat does not accept a transposed first operand, hence the contiguous copy of v.
        out = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, v)), scores);  // {hd, T_q, H, B}
    }
    out = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)), d, T, B);
    return add_bias(ctx, int8_mul_mat(ctx, w.linear_out_w, out), w.linear_out_b);
}

// A returned record with a null graph means failure, so callers must check that field. The context
// must have room for the tensors and the graph.
GigaamEncoderGraph build_encoder_graph(ggml_context * ctx, const GigaamWeights & w, const GigaamHParams & hp, int32_t T,
                                       const char * backend_name, int32_t batch, bool masks) {
    GigaamEncoderGraph g;
    if (ctx == nullptr || T <= 0) {
        engine_log(LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx), T);
        return g;
    }
    // A single utterance has no padding to hide, so masks are made only for a batch above one;
    // otherwise every mask field stays null.
    const bool masked = masks && batch > 1;
    const int64_t B = std::max(batch, 1);
    g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T, hp.num_mels, B);
    if (g.mel_in == nullptr) {
        engine_log(LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
        return {};
    }
    ggml_set_name(g.mel_in, "mel.in");
    ggml_set_input(g.mel_in);
    // Frame counts after one and two halvings: T = 101 gives 51, then 26. They match the
    // convolutions when the kernel is odd and padded by half its width, and the mask and position
    // tensors depend on that agreement.
    const int64_t T1 = (T - 1) / 2 + 1, Tp = (T - 1) / 4 + 1;
    if (masked) {
        g.mask_s1 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T1, 1, B);
        ggml_set_name(g.mask_s1, "enc.pre_encode.mask_s1");
        ggml_set_input(g.mask_s1);
        g.mask_s2 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Tp, 1, B);
        ggml_set_name(g.mask_s2, "enc.pre_encode.mask_s2");
        ggml_set_input(g.mask_s2);
    }
    const int pad = (hp.subs_kernel_size - 1) / 2;
    ggml_tensor * x = subsample(ctx, g.mel_in, w.conv0_w, w.conv0_b, pad, g.mask_s1);
    x = subsample(ctx, x, w.conv2_w, w.conv2_b, pad, g.mask_s2);
    x = mark(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.subsample.out");  // {d, T', B}
    g.subsample_out = x;
    // With no layers the subsampled features are the result, and positions, the padding masks and
    // rnnt_encoded stay null.
    if (hp.n_layers == 0) {
        g.enc_out = x;
        g.graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(g.graph, x);
        return g;
    }
    if (masked) {
        g.attn_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tp, 1, 1, B);
        ggml_set_name(g.attn_pad_mask, "enc.attn_pad_mask");
        ggml_set_input(g.attn_pad_mask);
        g.conv_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tp, 1, B, 1);
        ggml_set_name(g.conv_pad_mask, "enc.conv_pad_mask");
        ggml_set_input(g.conv_pad_mask);
    }
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, Tp);
    ggml_set_name(g.positions, "enc.positions");
    ggml_set_input(g.positions);

    // A missing backend name counts as CPU and selects the explicit attention path.
    const bool accelerated = backend_name != nullptr && std::strstr(backend_name, "CPU") == nullptr;
    ConformerContext cc;
    cc.d_model = hp.d_model;
    cc.n_head = hp.n_heads;
    cc.conv_kernel = hp.conv_kernel;
    cc.direct_pw = use_direct_pw_conv(backend_name);
    cc.direct_dw = true;
    cc.conv_norm_ln = true;
    cc.conv_mask = g.conv_pad_mask;
    // With 16 layers these are 7 and 15. A single layer gives a mid index of -1, which no layer
    // matches, so mid_out stays null.
    g.mid_index = hp.n_layers / 2 - 1;
    g.last_index = hp.n_layers - 1;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        const GigaamBlockWeights & l = w.blocks[static_cast<size_t>(i)];
        ggml_tensor * y = build_conformer_ffn(ctx, x, l.norm_ff1_w, l.norm_ff1_b, l.ff1_linear1_w, l.ff1_linear1_b,
                                              l.ff1_linear2_w, l.ff1_linear2_b);
        y = ggml_add(ctx, y,
                     rotary_self_attention(ctx, layer_norm(ctx, y, l.norm_attn_w, l.norm_attn_b), g.positions, l,
                                           hp.d_model, hp.n_heads, accelerated, g.attn_pad_mask));
        if (i == 0) g.after_attn = mark(y, "enc.block.0.after_attn");
        y = ggml_add(ctx, y,
                     build_conformer_conv_module(ctx, layer_norm(ctx, y, l.norm_conv_w, l.norm_conv_b), conv_layer(l),
                                                 cc));
        if (i == 0) g.after_conv = mark(y, "enc.block.0.after_conv");
        y = build_conformer_ffn(ctx, y, l.norm_ff2_w, l.norm_ff2_b, l.ff2_linear1_w, l.ff2_linear1_b, l.ff2_linear2_w,
                                l.ff2_linear2_b);
        x = layer_norm(ctx, y, l.norm_out_w, l.norm_out_b);
        g.layer_outs.push_back(x);
        if (i == 0) g.block0_out = mark(x, "enc.block.0.out");
        // Layer 0 is excluded because the line above has already marked it.
        if (i > 0 && (i == g.mid_index || i == g.last_index))
            mark(x, ("enc.block." + std::to_string(i) + ".out").c_str());
        if (i == g.mid_index) g.mid_out = x;
        if (i == g.last_index) g.last_out = x;
    }
    g.rnnt_encoded = mark(x, "rnnt.encoded");
    ggml_set_output(g.rnnt_encoded);  // the decoders read it after the compute
    g.enc_out = mark(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.out");  // {T', d, B}
    // Room for 8192 nodes, above ggml's default, and no gradients. A deeper encoder needs a larger
    // figure if its nodes outgrow this.
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    ggml_build_forward_expand(g.graph, g.enc_out);
    return g;
}

}  // namespace transcribe::gigaam
