// Granite speech non-autoregressive graphs: the self-conditioned conformer encoder with its two
// CTC heads and layer captures, the windowed projector with pooled queries, and the one-pass
// bidirectional decoder.
#include "api.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "blocks/granite_conformer.hpp"
#include "granite_nar/granite_nar.hpp"

#include <cmath>
#include <cstdio>

namespace transcribe::granite_nar {
namespace {

// Layer norm with learned scale and shift: each row is normalised over its first dimension, then w
// and b are broadcast across the rows.
ggml_tensor * ln(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// Tensors already in F32 pass through without adding a node to the graph.
ggml_tensor * as_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// One pre-norm decoder layer over n rows: attention, then a gated feed-forward, each branch
// multiplied by residual_multiplier before it is added back. Input and output have the same shape,
// so the caller can chain layers.
ggml_tensor * decoder_block(ggml_context * ctx, ggml_tensor * x, const DecoderBlock & l, const Hparams & hp, int64_t n,
                            ggml_tensor * positions) {
    const int64_t nh = hp.text_n_heads, nkv = hp.text_n_kv_heads, hd = hp.text_head_dim;
    ggml_tensor * a = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.text_rms_norm_eps), l.norm_attn);
    // The order [hd, heads, n] is needed by the rotary step, which takes its positions along the
    // third dimension; only afterwards are heads and rows swapped for the attention product.
    ggml_tensor * q = ggml_reshape_4d(ctx, blocks_detail::mul_mat_f32acc(ctx, l.q, a), hd, nh, n, 1);
    ggml_tensor * k = ggml_reshape_4d(ctx, blocks_detail::mul_mat_f32acc(ctx, l.k, a), hd, nkv, n, 1);
    ggml_tensor * v = ggml_reshape_4d(ctx, blocks_detail::mul_mat_f32acc(ctx, l.v, a), hd, nkv, n, 1);
    const int rope_ctx = hp.text_max_position_embeddings;
    // Queries and keys are rotated with the same positions, values are not. The extrapolation
    // factor of 0 leaves plain rotary embedding at frequency scale 1.
    q = ggml_rope_ext(ctx, q, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, rope_ctx,
                      hp.text_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    k = ggml_rope_ext(ctx, k, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, rope_ctx,
                      hp.text_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    auto heads = [&](ggml_tensor * t) { return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); };  // [hd, n, heads]
    q = heads(q);
    k = heads(k);
    v = heads(v);
    if (nh != nkv) {
        // Each key/value head serves g neighbouring query heads, and nh must be a multiple of nkv.
        // With 12 query and 4 key/value heads g is 3, and query heads 0 to 2 share head 0. The
        // length-1 dimension sits inside the head dimension so that copies of a head end up side
        // by side; repeating the whole set instead would pair queries with the wrong keys.
        const int64_t g = nh / nkv;
        auto repeat = [&](ggml_tensor * t) {
            t = ggml_reshape_4d(ctx, t, hd, n, 1, nkv);
            return ggml_reshape_3d(ctx, ggml_repeat_4d(ctx, t, hd, n, g, nkv), hd, n, nh);
        };
        k = repeat(k);
        v = repeat(v);
    }
    // The null mask lets every row attend to all others, audio and text in both directions.
    // attention_multiplier stands where the usual one over square root of head size would be.
    ggml_tensor * probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, hp.attention_multiplier, 0.0f);
    // ggml_mul_mat sums over the first dimension of both operands, so the values need their n rows
    // there to meet the key axis of probs.
    ggml_tensor * vt = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_3d(ctx, v, hd, n, nh)));  // [n, hd, nh]
    ggml_tensor * o = ggml_mul_mat(ctx, vt, probs);                                              // [hd, n, nh]
    // Puts the heads of a row next to each other again and flattens them to hd * nh, which l.o
    // maps back to the model width.
    o = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), hd * nh, n);
    x = ggml_add(ctx, x, ggml_scale(ctx, blocks_detail::mul_mat_f32acc(ctx, l.o, o), hp.residual_multiplier));
    ggml_tensor * b = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.text_rms_norm_eps), l.norm_ffn);
    ggml_tensor * f = ggml_mul(ctx, ggml_silu(ctx, blocks_detail::mul_mat_f32acc(ctx, l.gate, b)),
                               blocks_detail::mul_mat_f32acc(ctx, l.up, b));
    return ggml_add(ctx, x, ggml_scale(ctx, blocks_detail::mul_mat_f32acc(ctx, l.down, f), hp.residual_multiplier));
}

// The tanh form of GELU, computed in single precision (ggml's own GELU reads a half-precision
// table): 0.5·x·(1 + tanh(√(2/π)·(x + 0.044715·x³))).
ggml_tensor * gelu_tanh(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * x3 = ggml_mul(ctx, ggml_sqr(ctx, x), x);
    ggml_tensor * inner = ggml_scale(ctx, ggml_add(ctx, x, ggml_scale(ctx, x3, 0.044715f)), 0.7978845608028654f);
    // Scale and bias turn tanh into the gate 0.5 * t + 0.5. For x = 1, inner is about 0.834, its
    // tanh about 0.682, and the result about 0.841.
    return ggml_mul(ctx, x, ggml_scale_bias(ctx, ggml_tanh(ctx, inner), 0.5f, 0.5f));
}

}  // namespace

// Describes the encoder for T frames in ctx without computing anything. Rows stay [hidden, T]
// between layers. On a failure the returned graph pointer is null, which is what a caller has to
// test.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, int32_t T) {
    EncoderGraph g;
    const int32_t C = hp.context_size, H = hp.hidden;
    if (ctx == nullptr || T < 1 || C < 1) {
        engine_log(LOG_ERROR, "granite_nar encoder: invalid arg (T=%d)", T);
        return g;
    }
    // Attention works on blocks of C frames. With T = 450 and C = 200 there are 3 blocks and rem
    // is 50; with T = 400 there are 2 and rem is 200, so rem lies between 1 and C.
    g.n_blocks = (T + C - 1) / C;
    g.rem = T - C * (g.n_blocks - 1);
    g.mel_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.input_dim, T), "enc.mel_in");
    g.dists = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(C) * C), "enc.attention_dists");
    g.mask = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, C, C, g.n_blocks), "enc.last_block_mask");
    // Fills the last block, 150 rows in the first example. When T is an exact multiple the pointer
    // stays null, so whoever uploads the inputs must test it.
    if (T < C * g.n_blocks)
        g.zero_pad = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, C * g.n_blocks - T), "enc.zero_pad");
    ggml_tensor * x = graph_linear(ctx, w.input_linear_w, w.input_linear_b, g.mel_in);
    g.input_linear = graph_tap(x, "enc.input_linear.out");
    const int32_t n = hp.n_layers, m = n / 2;
    std::vector<int32_t> capture_layer;
    // Positive indices count layers from 1, negative ones from the end, and 0 gives the first
    // layer. With 16 layers, 4 becomes 3 and -1 becomes 15. An index outside the stack matches no
    // layer and is reported after the loop.
    for (int32_t v : hp.layer_indices) capture_layer.push_back(v >= 1 ? v - 1 : v < 0 ? n + v : 0);
    std::vector<ggml_tensor *> captured(capture_layer.size(), nullptr);
    const int64_t E = static_cast<int64_t>(hp.conv_expansion) * H;
    char name[48];
    for (int32_t i = 0; i < n; ++i) {
        x = granite_conformer::conformer_layer(ctx, x, w.enc[static_cast<size_t>(i)], g.zero_pad, g.dists, g.mask,
                                               hp.n_heads, hp.head_dim, C, g.n_blocks, T, hp.conv_kernel_size, E,
                                               i == 0 ? g.post : nullptr);
        if (x == nullptr) return EncoderGraph{};
        if (i == 0) g.block0 = graph_tap(x, "enc.block.0.out");
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        if (i + 1 == m && i > 0) g.before_cond = graph_tap(x, name);
        // The conditions here and on the neighbouring taps keep one layer output from being tapped
        // under two roles. With 16 layers, before_cond is layer 7, after_cond layer 8 and last
        // layer 15.
        if (i + 1 == n && i > 0 && i != m) g.last = graph_tap(x, name);
        if (i + 1 == m) {
            g.ctc_logits = graph_tap(graph_linear(ctx, w.ctc_proj_w, w.ctc_proj_b, x), "enc.ctc_logits");
            // Without the output flag the allocator may hand this memory to later nodes once the
            // softmax has used it.
            ggml_set_output(g.ctc_logits);
            ggml_tensor * p = ggml_soft_max(ctx, g.ctc_logits);
            // Takes class 0 of each frame. The view steps over whole rows, so it is made
            // contiguous before being reshaped to T values.
            ggml_tensor * blank = ggml_cont(ctx, ggml_view_2d(ctx, p, 1, T, p->nb[1], 0));
            g.mid_blank = ggml_reshape_1d(ctx, blank, T);
            ggml_set_name(g.mid_blank, "enc.mid_blank_probs");
            ggml_set_output(g.mid_blank);
            // Feeds the class probabilities back into the stream, so the upper layers see the
            // character guess made halfway.
            x = ggml_add(ctx, x, graph_linear(ctx, w.ctc_bypass_w, w.ctc_bypass_b, p));
        }
        // Runs after the feedback, so capturing the middle layer yields its conditioned output.
        // Each slot is compared separately, so an index listed twice fills both of its slots.
        for (size_t c = 0; c < capture_layer.size(); ++c)
            if (capture_layer[c] == i) captured[c] = x;
        if (i == m && i > 0) g.after_cond = graph_tap(x, name);
    }
    if (w.ctc_bpe_w != nullptr) {
        g.bpe_logits = graph_linear(ctx, w.ctc_bpe_w, w.ctc_bpe_b, x);
        ggml_set_name(g.bpe_logits, "enc.ctc_bpe_logits");
        ggml_set_output(g.bpe_logits);
    }
    ggml_tensor * cat = nullptr;
    for (size_t c = 0; c < captured.size(); ++c) {
        if (captured[c] == nullptr) {
            engine_log(LOG_ERROR, "granite_nar encoder: missing capture for layer index %d", hp.layer_indices[c]);
            return EncoderGraph{};
        }
        // Joined along the feature dimension in the order of layer_indices. The projector cuts the
        // rows apart by the same order to apply its per-layer norms.
        cat = cat == nullptr ? captured[c] : ggml_concat(ctx, cat, captured[c], 0);
    }
    if (cat == nullptr) {
        engine_log(LOG_ERROR, "granite_nar encoder: no layer is captured");
        return EncoderGraph{};
    }
    // With a single captured layer cat is the layer output itself, so the copy gives the name and
    // output flag a node of their own.
    g.cat_out = ggml_cont(ctx, cat);
    ggml_set_name(g.cat_out, "enc.cat_out");
    ggml_set_output(g.cat_out);
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
        return g;
    }
    // Each result is a root of its own: the BPE logits, for one, are not needed to compute cat_out
    // and would be left out of the graph otherwise.
    for (ggml_tensor * t : {g.cat_out, g.ctc_logits, g.bpe_logits, g.mid_blank, g.input_linear, g.block0, g.post[0],
                            g.post[1], g.post[2], g.post[3], g.before_cond, g.after_cond, g.last})
        if (t != nullptr) ggml_build_forward_expand(g.graph, t);
    return g;
}

// Condenses windows of B frames to Q query rows each by cross-attention. With T = 100, B = 15 and
// ds = 5 there are 3 queries per window, 7 windows, 21 audio rows and 5 padding frames.
ProjectorGraph build_projector_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, int32_t T) {
    ProjectorGraph g;
    const int32_t P = hp.prj_hidden, heads = hp.prj_n_heads, B = hp.prj_block_size, ds = hp.prj_downsample_rate;
    if (heads < 1 || P % heads != 0) {
        engine_log(LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", P, heads);
        return g;
    }
    if (ctx == nullptr || T < 1 || B < 1 || ds < 1 || B % ds != 0) {
        engine_log(LOG_ERROR, "granite_nar projector: invalid arg (T=%d, block_size=%d, downsample_rate=%d)", T, B, ds);
        return g;
    }
    const int32_t Q = B / ds, Le = hp.prj_encoder_dim, N = hp.prj_num_encoder_layers;
    const float eps = hp.prj_layernorm_eps;
    g.n_windows = (T + B - 1) / B;
    g.n_audio = Q * g.n_windows;
    g.pad = B * g.n_windows - T;
    g.enc_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, static_cast<int64_t>(N) * Le, T), "proj.enc_in");
    ggml_tensor * joined = nullptr;
    for (int32_t i = 0; i < N; ++i) {
        // Layer i occupies Le floats of each row starting at i * Le, hence the byte offset; each
        // layer is normalised with its own weights before they are mixed.
        ggml_tensor * s = ggml_cont(
            ctx, ggml_view_2d(ctx, g.enc_in, Le, T, g.enc_in->nb[1], static_cast<size_t>(i) * Le * sizeof(float)));
        s = ln(ctx, s, w.layer_norm_w[static_cast<size_t>(i)], w.layer_norm_b[static_cast<size_t>(i)], eps);
        joined = joined == nullptr ? s : ggml_concat(ctx, joined, s, 0);
    }
    ggml_tensor * y = gelu_tanh(ctx, graph_linear(ctx, w.layer_projector_w, w.layer_projector_b, joined));  // [P, T]
    if (g.pad > 0) {
        // Padding comes after the projection, since zeros sent through it would pick up its bias.
        // The caller must upload the zeros, and only when t_pad is set.
        g.t_pad = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, P, g.pad), "proj.t_pad_zero");
        y = ggml_concat(ctx, y, g.t_pad, 1);
    }
    ggml_tensor * win = ggml_reshape_3d(ctx, y, P, B, g.n_windows);
    // The same B learned positions are broadcast over all windows. Only keys and values get them;
    // the pooling below reads the frames without.
    ggml_tensor * kv = ggml_add(ctx, win, ggml_reshape_2d(ctx, as_f32(ctx, w.window_positions), P, B));
    ggml_tensor * pooled = ggml_reshape_4d(ctx, win, P, ds, Q, g.n_windows);
    // The permute brings the ds frames of each group to the front, where ggml_mean averages. Each
    // query thus starts as the mean of its own frames plus a learned vector.
    pooled = ggml_mean(ctx, ggml_cont(ctx, ggml_permute(ctx, pooled, 1, 0, 2, 3)));  // [1, P, Q, nw]
    ggml_tensor * h = ggml_reshape_3d(ctx, pooled, P, Q, g.n_windows);
    h = ggml_add(ctx, h, ggml_reshape_2d(ctx, as_f32(ctx, w.query), P, Q));
    const int hd = P / heads;
    // kv stays the same through the layers and only h is refined. Queries attend to their window's
    // frames, with no attention step among the queries themselves.
    for (const ProjectorBlock & l : w.prj) {
        ggml_tensor * a = ln(ctx, h, l.norm_attn_w, l.norm_attn_b, eps);
        ggml_tensor * q = graph_linear(ctx, l.q_w, l.q_b, a);
        ggml_tensor * k = graph_linear(ctx, l.k_w, l.k_b, kv);
        ggml_tensor * v = graph_linear(ctx, l.v_w, l.v_b, kv);
        h = ggml_add(ctx, h, graph_linear(ctx, l.o_w, l.o_b, granite_conformer::qformer_mha(ctx, q, k, v, heads, hd)));
        ggml_tensor * f = ln(ctx, h, l.norm_ffn_w, l.norm_ffn_b, eps);
        f = graph_linear(ctx, l.fc2_w, l.fc2_b, ggml_silu(ctx, graph_linear(ctx, l.fc1_w, l.fc1_b, f)));
        h = ggml_add(ctx, h, f);
    }
    g.qformer_out = graph_tap(h, "proj.qformer.out");
    // Windows are the outermost dimension, so flattening keeps the audio rows in time order.
    ggml_tensor * o = ggml_reshape_2d(ctx, ln(ctx, h, w.out_norm_w, w.out_norm_b, eps), P, g.n_audio);
    g.out = graph_tap(graph_linear(ctx, w.out_linear_w, w.out_linear_b, o), "proj.out");
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

// One pass over n_audio audio rows followed by S text slots, with scores produced for the slots
// alone.
DecoderGraph build_decoder_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, int32_t n_audio,
                                 int32_t S) {
    DecoderGraph g;
    if (ctx == nullptr || n_audio <= 0 || S <= 0) {
        engine_log(LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, S);
        return g;
    }
    const int64_t D = hp.text_hidden, n = static_cast<int64_t>(n_audio) + S;
    g.n_audio = n_audio, g.S = S, g.n = static_cast<int32_t>(n);
    g.audio_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, n_audio), "dec.audio_in");
    g.text_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, S), "dec.text_ids");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.positions");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "granite_nar decoder: ggml_new_graph_custom failed");
        return DecoderGraph{};
    }
    // Cast because the looked-up rows must have the same type as the audio rows they are joined
    // to.
    ggml_tensor * t = as_f32(ctx, int8_get_rows(ctx, w.tok_emb, g.text_ids));
    g.flat = graph_tap(ggml_concat(ctx, g.audio_in, t, 1), "dec.flat_embeds");
    // The multiplier reaches the audio rows too, so audio_in has to be supplied on the scale
    // before it. The tap above shows the values before multiplication.
    ggml_tensor * x = ggml_scale(ctx, g.flat, hp.embedding_multiplier);
    for (const DecoderBlock & l : w.dec) x = decoder_block(ctx, x, l, hp, n, g.positions);
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.text_rms_norm_eps), w.out_norm);
    // Skips the first n_audio rows by byte offset, which spares the vocabulary product for rows
    // whose predictions are not used.
    ggml_tensor * slots = ggml_cont(ctx, ggml_view_2d(ctx, x, D, S, x->nb[1], static_cast<size_t>(n_audio) * x->nb[1]));
    // The token table doubles as the output head, giving one row of vocabulary scores per slot.
    ggml_tensor * logits = blocks_detail::mul_mat_f32acc(ctx, w.tok_emb, slots);
    // A positive divisor does not change which token wins a slot; zero, negative or unit values
    // add no node, which also avoids dividing by zero.
    if (hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f) logits = ggml_scale(ctx, logits, 1.0f / hp.logits_scaling);
    g.logits = graph_tap(logits, "dec.text_logits");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
    ggml_build_forward_expand(gf, g.flat);
    g.graph = gf;
    return g;
}

}  // namespace transcribe::granite_nar
