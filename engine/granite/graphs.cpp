// Granite speech graphs: mel-pair stacking, the conformer encoder with block-local attention
// and learned relative positions, the windowed Q-Former projector, and the decoder's prefill and
// step graphs (single and batched) on the shared causal blocks with the family's multipliers.
#include "api.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/f32_product.hpp"
#include "blocks/fused_ops.hpp"
#include "blocks/gelu.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/lm_family.hpp"
#include "blocks/step_attention.hpp"
#include "debug.hpp"
#include "granite/granite.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace transcribe {
namespace granite_conformer {

std::vector<int32_t> build_attention_dists(int L, int max_pos_emb) {
    std::vector<int32_t> d(static_cast<size_t>(L) * static_cast<size_t>(L));
    for (int i = 0; i < L; ++i)
        for (int j = 0; j < L; ++j) d[static_cast<size_t>(i) * L + j] = max_pos_emb + std::clamp(i - j, -L, L);
    return d;
}

std::vector<float> build_last_block_mask(int L, int rem) {
    std::vector<float> m(static_cast<size_t>(L) * static_cast<size_t>(L), 0.0f);
    if (rem > 0 && rem < L)
        for (int i = 0; i < L; ++i)
            for (int j = rem; j < L; ++j) m[static_cast<size_t>(i) * L + j] = -INFINITY;
    return m;
}

std::vector<float> block_mask_planes(int L, int n_blocks, int rem) {
    const size_t plane = static_cast<size_t>(L) * static_cast<size_t>(L);
    std::vector<float> m(plane * static_cast<size_t>(n_blocks), 0.0f);
    if (n_blocks > 0 && rem > 0 && rem < L) {
        const std::vector<float> last = build_last_block_mask(L, rem);
        std::copy(last.begin(), last.end(), m.begin() + static_cast<std::ptrdiff_t>(plane * (n_blocks - 1)));
    }
    return m;
}

ggml_tensor * shaw_block_attn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * zero_pad, ggml_tensor * dists,
                              ggml_tensor * mask, const AttnWeights & w, int H, int d, int L, int N, int T, float eps) {
    const int64_t D = static_cast<int64_t>(H) * d, T_pad = static_cast<int64_t>(L) * N;
    ggml_tensor * h = ggml_mul(ctx, ggml_norm(ctx, x, eps), w.norm_w);
    if (w.norm_b != nullptr) h = ggml_add(ctx, h, w.norm_b);
    if (T < T_pad) {
        if (zero_pad == nullptr) {
            engine_log(LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
            return nullptr;
        }
        h = ggml_concat(ctx, h, zero_pad, 1);
    }
    ggml_tensor * q = blocks_detail::mul_mat_f32acc(ctx, w.q, h);    // [D, T_pad]
    ggml_tensor * kv = blocks_detail::mul_mat_f32acc(ctx, w.kv, h);  // [2D, T_pad]
    ggml_tensor * k = ggml_cont(ctx, ggml_view_2d(ctx, kv, D, T_pad, kv->nb[1], 0));
    ggml_tensor * v = ggml_cont(ctx, ggml_view_2d(ctx, kv, D, T_pad, kv->nb[1], static_cast<size_t>(D) * kv->nb[0]));
    auto blocks = [&](ggml_tensor * t) {  // [D, T_pad] -> [d, L, H, N]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, d, H, L, N), 0, 2, 1, 3));
    };
    q = blocks(q);
    k = blocks(k);
    v = blocks(v);
    // Relative term: for query i, R_i [d, L_j] against the queries of every head and block.
    ggml_tensor * table = ggml_get_rows(ctx, w.rel_pos, dists);                     // [d, L·L], entry i·L + j
    ggml_tensor * R = ggml_reshape_3d(ctx, table, d, L, L);                         // [d, j, i]
    ggml_tensor * qi = ggml_cont(ctx, ggml_permute(ctx, q, 0, 3, 1, 2));            // [d, H, N, L_i]
    qi = ggml_reshape_3d(ctx, qi, d, static_cast<int64_t>(H) * N, L);               // [d, H·N, L_i]
    ggml_tensor * P = ggml_mul_mat(ctx, R, qi);                                     // [L_j, H·N, L_i]
    P = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, P, L, H, N, L), 0, 2, 3, 1));  // [L_j, L_i, H, N]
    ggml_tensor * S = ggml_mul_mat(ctx, k, q);                                      // [L_j, L_i, H, N]
    ggml_tensor * scores = ggml_scale(ctx, ggml_add(ctx, S, P), 1.0f / std::sqrt(static_cast<float>(d)));
    scores = ggml_add(ctx, scores, ggml_reshape_4d(ctx, mask, L, L, 1, N));
    ggml_tensor * probs = ggml_soft_max(ctx, scores);
    ggml_tensor * vt = ggml_cont(ctx, ggml_transpose(ctx, v));  // [L_j, d, H, N]
    ggml_tensor * out = ggml_mul_mat(ctx, vt, probs);           // [d, L_i, H, N]
    out = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)), D, T_pad);
    if (T < T_pad) out = ggml_cont(ctx, ggml_view_2d(ctx, out, D, T, out->nb[1], 0));
    out = blocks_detail::mul_mat_f32acc(ctx, w.out_w, out);
    return w.out_b != nullptr ? ggml_add(ctx, out, w.out_b) : out;
}

}  // namespace granite_conformer

namespace granite {
namespace {

ggml_tensor * ln(ggml_context * ctx, ggml_tensor * x, const Affine & a, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), a.w), a.b);
}

ggml_tensor * lin(ggml_context * ctx, const Affine & a, ggml_tensor * x) { return graph_linear(ctx, a.w, a.b, x); }

ggml_tensor * as_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

ggml_tensor * qformer_layer(ggml_context * ctx, ggml_tensor * x, ggml_tensor * frames, const QFormerBlock & l, int H,
                            int hd, float eps) {
    ggml_tensor * a = qformer_mha(ctx, lin(ctx, l.self_q, x), lin(ctx, l.self_k, x), lin(ctx, l.self_v, x), H, hd);
    x = ln(ctx, ggml_add(ctx, lin(ctx, l.self_out, a), x), l.norm_self, eps);
    ggml_tensor * c =
        qformer_mha(ctx, lin(ctx, l.cross_q, x), lin(ctx, l.cross_k, frames), lin(ctx, l.cross_v, frames), H, hd);
    x = ln(ctx, ggml_add(ctx, lin(ctx, l.cross_out, c), x), l.norm_cross, eps);
    ggml_tensor * f = lin(ctx, l.ffn_down, ggml_gelu_erf(ctx, lin(ctx, l.ffn_up, x)));
    return ln(ctx, ggml_add(ctx, f, x), l.norm_ffn, eps);
}

causal_lm::LmHparams lm_hparams(const Hparams & hp) {
    causal_lm::LmHparams h;
    h.n_head = hp.dec_n_heads;
    h.n_head_kv = hp.dec_n_kv_heads;
    h.head_dim = hp.dec_head_dim;
    h.rope_n_ctx_orig = hp.dec_max_position_embeddings;
    h.rms_eps = hp.dec_rms_norm_eps;
    h.rope_freq_base = hp.dec_rope_theta;
    h.attn_scale = hp.attention_multiplier;
    h.residual_scale = hp.residual_multiplier;
    return h;
}

// The decoder's output norm.
ggml_tensor * out_norm(ggml_context * ctx, const Weights & w, const Hparams & hp, ggml_tensor * x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.out_norm);
}

// Head (the token embedding when tied) and 1 / logits_scaling over normed rows.
ggml_tensor * project(ggml_context * ctx, const Weights & w, const Hparams & hp, ggml_tensor * x) {
    ggml_tensor * logits = blocks_detail::mul_mat_f32acc(ctx, w.head != nullptr ? w.head : w.tok_emb, x);
    return hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f ? ggml_scale(ctx, logits, 1.0f / hp.logits_scaling)
                                                                  : logits;
}

// Output norm, then the head.
ggml_tensor * head(ggml_context * ctx, const Weights & w, const Hparams & hp, ggml_tensor * x) {
    return project(ctx, w, hp, out_norm(ctx, w, hp, x));
}

char * layer_name(char (&buf)[48], const char * pattern, int i) {
    std::snprintf(buf, sizeof buf, pattern, i);
    return buf;
}

}  // namespace

transcribe_status stack_mel_frames(const MelFrontend & fe, const float * samples, int32_t n_samples, int32_t n_threads,
                                   std::vector<float> & out, int32_t & T, const char * family) {
    if (samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    ORVI_ENGINE_TRY(fe.compute(samples, static_cast<uint64_t>(n_samples), mel, n_mels, frames, n_threads));
    frames -= frames % 2;
    const int32_t t = frames / 2;
    if (t < 1 || n_mels < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t stride = static_cast<int64_t>(mel.size()) / n_mels;
    if (stride <= 0 || stride < frames) {
        engine_log(LOG_ERROR, "%s: mel buffer stride (%d) < expected frames (%d)", family, static_cast<int>(stride),
                   frames);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    out.assign(static_cast<size_t>(t) * 2 * n_mels, 0.0f);
    for (int32_t r = 0; r < t; ++r)
        for (int32_t b = 0; b < n_mels; ++b) {
            const float * row = mel.data() + static_cast<size_t>(b) * static_cast<size_t>(stride);
            out[(static_cast<size_t>(r) * 2) * n_mels + b] = row[2 * r];
            out[(static_cast<size_t>(r) * 2 + 1) * n_mels + b] = row[2 * r + 1];
        }
    T = t;
    return TRANSCRIBE_OK;
}

// A pointwise convolution over the frames x [C_in, T], its kernel taken as [C_in, C_out]: a
// kernel kept in single precision takes the op of ours on the CPU.
ggml_tensor * pointwise(ggml_context * ctx, ggml_tensor * kernel, int64_t c_in, int64_t c_out, ggml_tensor * b,
                        ggml_tensor * x) {
    ggml_tensor * w = ggml_reshape_2d(ctx, kernel, c_in, c_out);
    if (kernel->type != GGML_TYPE_F32 || !on_host(kernel)) return graph_linear(ctx, w, b, x);
    ggml_tensor * y = f32_mul_mat(ctx, w, x, true);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const ConvWeights & w, int K, int64_t C) {
    const int64_t H = x->ne[0], T = x->ne[1];
    ggml_tensor * y = layer_norm(ctx, x, w.norm_w, w.norm_b);
    y = pointwise(ctx, w.pw1_w, H, 2 * C, w.pw1_b, y);  // [2C, T]
    ggml_tensor * a = ggml_cont(ctx, ggml_view_2d(ctx, y, C, T, y->nb[1], 0));
    ggml_tensor * g = ggml_cont(ctx, ggml_view_2d(ctx, y, C, T, y->nb[1], static_cast<size_t>(C) * y->nb[0]));
    y = ggml_mul(ctx, a, ggml_sigmoid(ctx, g));                 // [C, T]
    y = ggml_cont(ctx, ggml_transpose(ctx, y));                 // [T, C]
    y = conv1d_depthwise(ctx, w.dw_w, y, 1, (K - 1) / 2, 1);    // [T, C, 1]
    y = ggml_silu(ctx, apply_channel_affine(ctx, ggml_reshape_2d(ctx, y, T, C), w.bn_scale, w.bn_shift));
    y = ggml_cont(ctx, ggml_transpose(ctx, y));                 // [C, T]
    return pointwise(ctx, w.pw2_w, C, w.pw2_w->ne[2], w.pw2_b, y);
}

ggml_tensor * qformer_mha(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, int H, int hd) {
    const int64_t D = q->ne[0], nq = q->ne[1], B = q->ne[2], nk = k->ne[1];
    auto heads = [&](ggml_tensor * t, int64_t n) {  // [D, n, B] -> [hd, n, H, B]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, n, B), 0, 2, 1, 3));
    };
    ggml_tensor * qh = heads(q, nq);
    ggml_tensor * kh = heads(k, nk);
    ggml_tensor * vh = heads(v, nk);
    ggml_tensor * probs =
        ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, kh, qh), nullptr, 1.0f / std::sqrt(static_cast<float>(hd)), 0.0f);
    ggml_tensor * vt = ggml_cont(ctx, ggml_transpose(ctx, vh));  // [nk, hd, H, B]
    ggml_tensor * out = ggml_mul_mat(ctx, vt, probs);            // [hd, nq, H, B]
    return ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)), D, nq, B);
}

ggml_tensor * conformer_layer(ggml_context * ctx, ggml_tensor * x, const EncoderBlock & b, ggml_tensor * zero_pad,
                              ggml_tensor * dists, ggml_tensor * mask, int n_heads, int head_dim, int L, int n_blocks,
                              int T, int kernel, int64_t C, ggml_tensor ** post) {
    static const char * const names[4] = {"enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv",
                                           "enc.block.0.post_ff2"};
    auto tap = [&](int i) {
        if (post != nullptr) post[i] = graph_tap(x, names[i]);
    };
    x = build_conformer_ffn(ctx, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_up_w, b.ff1_up_b, b.ff1_down_w, b.ff1_down_b);
    tap(0);
    const granite_conformer::AttnWeights aw{b.norm_attn_w, b.norm_attn_b, b.attn_q,    b.attn_kv,
                                            b.attn_rel_pos, b.attn_out_w, b.attn_out_b};
    ggml_tensor * a = granite_conformer::shaw_block_attn(ctx, x, zero_pad, dists, mask, aw, n_heads, head_dim, L,
                                                         n_blocks, T, 1e-5f);
    if (a == nullptr) return nullptr;
    x = ggml_add(ctx, x, a);
    tap(1);
    const ConvWeights cw{b.norm_conv_w, b.norm_conv_b, b.pw1_w,          b.pw1_b,         b.dw_w,
                         b.pw2_w,       b.pw2_b,       b.fused_bn_scale, b.fused_bn_shift};
    x = ggml_add(ctx, x, conv_module(ctx, x, cw, kernel, C));
    tap(2);
    x = build_conformer_ffn(ctx, x, b.norm_ff2_w, b.norm_ff2_b, b.ff2_up_w, b.ff2_up_b, b.ff2_down_w, b.ff2_down_b);
    tap(3);
    return layer_norm(ctx, x, b.norm_post_w, b.norm_post_b);
}

void upload_encoder_inputs(ggml_tensor * mel_in, ggml_tensor * dists, ggml_tensor * mask, ggml_tensor * zero_pad,
                           const std::vector<float> & features, int L, int max_pos_emb, int n_blocks, int rem) {
    ggml_backend_tensor_set(mel_in, features.data(), 0, static_cast<size_t>(ggml_nbytes(mel_in)));
    const std::vector<int32_t> d = granite_conformer::build_attention_dists(L, max_pos_emb);
    ggml_backend_tensor_set(dists, d.data(), 0, d.size() * sizeof(int32_t));
    const std::vector<float> m = granite_conformer::block_mask_planes(L, n_blocks, rem);
    ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
    if (zero_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(zero_pad)), 0.0f);
        ggml_backend_tensor_set(zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, int32_t T, bool /*flash*/) {
    EncoderGraph g;
    const int32_t L = hp.context_size;
    if (ctx == nullptr || T < 1 || L < 1) {
        engine_log(LOG_ERROR, "granite encoder: invalid arg (T=%d)", T);
        return g;
    }
    g.n_blocks = (T + L - 1) / L;
    g.rem = T - L * (g.n_blocks - 1);
    const int32_t T_pad = g.n_blocks * L, H = hp.hidden;
    g.mel_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.input_dim, T), "enc.mel_in");
    g.dists = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(L) * L), "enc.attention_dists");
    g.mask = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, L, L, g.n_blocks), "enc.last_block_mask");
    if (T < T_pad) g.zero_pad = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T_pad - T), "enc.zero_pad");
    ggml_tensor * x = graph_linear(ctx, w.input_linear_w, w.input_linear_b, g.mel_in);
    g.input_linear = graph_tap(x, "enc.input_linear.out");
    std::vector<ggml_tensor *> collected;
    const int32_t n = hp.n_layers, mid = n / 2;
    const int64_t C = static_cast<int64_t>(H) * hp.conv_expansion;
    for (int32_t j = 0; j < n; ++j) {
        x = conformer_layer(ctx, x, w.enc[static_cast<size_t>(j)], g.zero_pad, g.dists, g.mask, hp.n_heads,
                            hp.head_dim, L, g.n_blocks, T, hp.conv_kernel_size, C, nullptr);
        if (x == nullptr) return EncoderGraph{};
        const auto & cat = hp.cat_hidden_layers;
        if (std::find(cat.begin(), cat.end(), j + 1) != cat.end()) collected.push_back(x);
        if (j + 1 == mid) {
            ggml_tensor * p = ggml_soft_max(ctx, graph_linear(ctx, w.ctc_proj_w, w.ctc_proj_b, x));
            x = ggml_add(ctx, x, graph_linear(ctx, w.ctc_bypass_w, w.ctc_bypass_b, p));
        }
        char name[48];
        if (j == 0) g.block_first = graph_tap(x, "enc.block.0.out");
        if (j == mid && j > 0 && j < n - 1) g.block_mid = graph_tap(x, layer_name(name, "enc.block.%d.out", j));
        if (j == n - 1 && j > 0) g.block_last = graph_tap(x, layer_name(name, "enc.block.%d.out", j));
    }
    ggml_tensor * out = nullptr;
    for (ggml_tensor * c : collected) out = out == nullptr ? c : ggml_concat(ctx, out, c, 0);
    out = out == nullptr ? x : ggml_concat(ctx, out, x, 0);
    if (out == x) out = ggml_cont(ctx, x);
    g.out = graph_tap(out, "enc.out");
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    for (ggml_tensor * t : {g.input_linear, g.block_first, g.block_mid, g.block_last})
        if (t != nullptr) ggml_build_forward_expand(g.graph, t);
    return g;
}

ProjectorGraph build_projector_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, int32_t T_enc) {
    ProjectorGraph g;
    const int32_t ph = hp.prj_hidden, H = hp.prj_n_heads, ws = hp.window_size, ds = hp.downsample_rate;
    if (H < 1 || ph % H != 0) {
        engine_log(LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", ph, H);
        return g;
    }
    if (ctx == nullptr || T_enc < 1 || ws < 1 || ds < 1 || ws / ds < 1 || (ws / ds) % 3 != 0) {
        engine_log(LOG_ERROR, "granite projector: invalid arg (T_enc=%d, window_size=%d, downsample_rate=%d)", T_enc,
                   ws, ds);
        return g;
    }
    const int32_t hd = ph / H, E = hp.prj_encoder_hidden_size, qpw = ws / ds;
    g.n_windows = (T_enc + ws - 1) / ws;
    g.pad = g.n_windows * ws - T_enc;
    g.n_audio = qpw * g.n_windows;
    g.enc_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T_enc), "proj.enc_in");
    ggml_tensor * frames = g.enc_in;
    if (g.pad > 0) {
        g.enc_pad = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, g.pad), "proj.enc_pad");
        frames = ggml_concat(ctx, frames, g.enc_pad, 1);
    }
    frames = ggml_reshape_3d(ctx, frames, E, ws, g.n_windows);
    const float eps = hp.prj_layer_norm_eps;
    ggml_tensor * q = ggml_reshape_2d(ctx, as_f32(ctx, w.query), ph, 3);
    q = ln(ctx, q, Affine{w.final_norm_w, w.final_norm_b}, eps);
    q = ggml_repeat(ctx, q, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ph, qpw, g.n_windows));
    for (const QFormerBlock & l : w.qformer) q = qformer_layer(ctx, q, frames, l, H, hd, eps);
    g.qformer_out = graph_tap(q, "proj.qformer.out");
    g.out = graph_linear(ctx, w.proj_linear_w, w.proj_linear_b, ggml_reshape_2d(ctx, q, ph, g.n_audio));
    graph_tap(g.out, "proj.out");
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "granite projector: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

DecoderGraph build_decoder_graph(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                 const causal_lm::KvCache & cache, int32_t T_prompt, int32_t n_audio, int32_t prefix,
                                 int32_t suffix, bool flash) {
    DecoderGraph g;
    if (ctx == nullptr || T_prompt <= 0 || n_audio <= 0) {
        engine_log(LOG_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", T_prompt, n_audio);
        return g;
    }
    if (prefix < 0 || suffix < 0 || prefix + n_audio + suffix != T_prompt) {
        engine_log(LOG_ERROR, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", prefix, n_audio,
                   suffix, T_prompt);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        engine_log(LOG_ERROR, "granite decoder: kv_cache not initialized");
        return g;
    }
    if (cache.n_ctx < T_prompt) {
        engine_log(LOG_ERROR, "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt, cache.n_ctx);
        return g;
    }
    const int64_t h = hp.dec_hidden_size;
    g.T_prompt = T_prompt, g.n_audio = n_audio, g.prefix = prefix, g.suffix = suffix;
    g.input_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.input_ids");
    g.audio = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, n_audio), "dec.audio_features");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.positions");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T_prompt, T_prompt), "dec.attn_mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "granite decoder: ggml_new_graph_custom failed");
        return DecoderGraph{};
    }
    ggml_tensor * e = graph_tap(int8_get_rows(ctx, w.tok_emb, g.input_ids), "dec.token_emb");
    g.token_emb = e;
    ggml_tensor * x = g.audio;
    if (prefix > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, e, h, prefix, e->nb[1], 0), x, 1);
    if (suffix > 0)
        x = ggml_concat(ctx, x,
                        ggml_view_2d(ctx, e, h, suffix, e->nb[1], static_cast<size_t>(prefix + n_audio) * e->nb[1]), 1);
    g.audio_injected = graph_tap(x, "dec.audio_injected");
    x = ggml_scale(ctx, x, hp.embedding_multiplier);
    const causal_lm::LmHparams lh = lm_hparams(hp);
    const int32_t n = hp.dec_n_layers, mid = n / 2;
    const bool last_only = !dump_enabled();
    for (int32_t i = 0; i < n; ++i) {
        causal_lm::PrefillOptions opt;
        opt.flash = flash;
        opt.last_only = last_only && i == n - 1;
        x = causal_lm::block_prefill(ctx, gf, x, w.dec[static_cast<size_t>(i)].lm, lh, cache, i, T_prompt, g.mask,
                                     g.positions, opt);
        if (x == nullptr) return DecoderGraph{};
        char name[48];
        if (i == 0) g.block_first = graph_tap(x, "dec.block.0.out");
        if (i == mid && i >= 1 && i < n - 1) g.block_mid = graph_tap(x, layer_name(name, "dec.block.%d.out", i));
        if (i == n - 1 && i > 0) g.block_last = graph_tap(x, layer_name(name, "dec.block.%d.out", i));
    }
    // Every row when dumping (the last layer kept them all); the head reads the last one.
    x = g.out_before_head = graph_tap(out_norm(ctx, w, hp, x), "dec.out_before_head");
    if (x->ne[1] > 1)
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, h, 1, x->nb[1], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]));
    g.logits = ggml_reshape_1d(ctx, project(ctx, w, hp, x), hp.dec_vocab_size);
    graph_tap(g.logits, "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
    for (ggml_tensor * t : {g.token_emb, g.audio_injected, g.block_first, g.block_mid, g.block_last, g.out_before_head})
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    g.graph = gf;
    return g;
}

StepGraphSingle build_step_graph(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                 const causal_lm::KvCache & cache, int32_t n_kv, bool flash) {
    StepGraphSingle g;
    if (ctx == nullptr || n_kv <= 0) {
        engine_log(LOG_ERROR, "granite step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    if (cache.k == nullptr) {
        engine_log(LOG_ERROR, "granite step: kv_cache not initialized");
        return g;
    }
    if (cache.n_ctx < n_kv) {
        engine_log(LOG_ERROR, "granite step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.n_ctx);
        return g;
    }
    g.input_id = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    g.position = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    g.kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "granite step: ggml_new_graph_custom failed");
        return StepGraphSingle{};
    }
    const causal_lm::LmHparams lh = lm_hparams(hp);
    ggml_tensor * x = ggml_scale(ctx, int8_get_rows(ctx, w.tok_emb, g.input_id), hp.embedding_multiplier);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_step(ctx, gf, x, w.dec[static_cast<size_t>(i)].lm, lh, cache, i, n_kv, g.mask,
                                  g.position, g.kv_idx, flash);
        if (x == nullptr) return StepGraphSingle{};
    }
    ggml_tensor * logits = ggml_reshape_2d(ctx, head(ctx, w, hp, x), hp.dec_vocab_size, 1);
    ggml_set_name(logits, "step.logits");
    g.argmax = argmax_rows(ctx, logits, stored_on_host(w.tok_emb));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.n_kv = n_kv;
    g.graph = gf;
    return g;
}

PrefillBatchGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                              const causal_lm::KvCache & cache, int32_t T, int32_t n_audio_max,
                                              int32_t B, bool flash) {
    PrefillBatchGraph g;
    if (ctx == nullptr || T <= 0 || n_audio_max <= 0 || B <= 0 || !flash || cache.k == nullptr || cache.n_seq != B ||
        cache.n_ctx < T) {
        engine_log(LOG_ERROR, "granite prefill(batched): invalid arg");
        return g;
    }
    const int64_t h = hp.dec_hidden_size, TB = static_cast<int64_t>(T) * B;
    g.ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, TB), "prefill.input_ids");
    g.audio = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, TB), "prefill.audio");
    g.selector = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, TB), "prefill.selector");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "prefill.positions");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "prefill.mask");
    g.kv_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B), "prefill.kv_idx");
    g.last = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B), "prefill.last_idx");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) return PrefillBatchGraph{};
    ggml_tensor * x = ggml_add(ctx, ggml_mul(ctx, int8_get_rows(ctx, w.tok_emb, g.ids), g.selector), g.audio);
    x = ggml_reshape_3d(ctx, ggml_scale(ctx, x, hp.embedding_multiplier), h, T, B);
    const causal_lm::LmHparams lh = lm_hparams(hp);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, w.dec[static_cast<size_t>(i)].lm, lh, cache, i, T, B, g.mask,
                                             g.positions, g.kv_idx, flash);
        if (x == nullptr) return PrefillBatchGraph{};
    }
    ggml_tensor * picked = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last), h, B);
    g.logits = head(ctx, w, hp, picked);
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    g.T = T, g.n_audio_max = n_audio_max, g.B = B;
    return g;
}

StepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                   const causal_lm::KvCache & cache, int32_t n_kv, int32_t B, bool flash) {
    StepGraph g;
    if (ctx == nullptr || n_kv <= 0 || B <= 0 || !flash || cache.k == nullptr || cache.n_seq != B ||
        cache.n_ctx < n_kv) {
        engine_log(LOG_ERROR, "granite step(batched): invalid arg");
        return g;
    }
    ggml_tensor * ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.input_ids");
    ggml_tensor * pos = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.position");
    ggml_tensor * rows = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.kv_idx");
    ggml_tensor * mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B), "step.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) return g;
    const causal_lm::LmHparams lh = lm_hparams(hp);
    ggml_tensor * x = ggml_scale(ctx, int8_get_rows(ctx, w.tok_emb, ids), hp.embedding_multiplier);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_step_batched(ctx, gf, x, w.dec[static_cast<size_t>(i)].lm, lh, cache, i, n_kv, B, mask,
                                          pos, rows, flash);
        if (x == nullptr) return StepGraph{};
    }
    ggml_tensor * argmax = argmax_rows(ctx, head(ctx, w, hp, x), stored_on_host(w.tok_emb));
    ggml_set_output(argmax);
    ggml_build_forward_expand(gf, argmax);
    g.tokens = ids;
    g.positions = pos;
    g.kv_rows = rows;
    g.kq_mask = mask;
    g.next_tokens = argmax;
    g.graph = gf;
    return g;
}

}  // namespace granite
}  // namespace transcribe
