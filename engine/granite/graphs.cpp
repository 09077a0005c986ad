// Granite speech graphs: the conformer encoder over blocks/granite_conformer's layers, the
// windowed Q-Former projector, and the decoder's prefill and step graphs (single and batched)
// on the shared causal blocks with the family's multipliers.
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

namespace transcribe::granite {
namespace {

// ggml_norm only normalises each row to zero mean and unit variance, so the learned scale and bias
// are applied here; both broadcast over the rows.
ggml_tensor * ln(ggml_context * ctx, ggml_tensor * x, const Affine & a, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), a.w), a.b);
}

ggml_tensor * lin(ggml_context * ctx, const Affine & a, ggml_tensor * x) { return graph_linear(ctx, a.w, a.b, x); }

// Lets a tensor stored in another type enter float arithmetic; one that is already F32 adds no
// node to the graph.
ggml_tensor * as_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// One Q-Former layer in post-norm form: each of the three parts adds its input back and normalises
// the sum afterwards. The third dimension of `x` and `frames` is the window, so the queries of a
// window meet only the frames of that window.
ggml_tensor * qformer_layer(ggml_context * ctx, ggml_tensor * x, ggml_tensor * frames, const QFormerBlock & l, int H,
                            int hd, float eps) {
    ggml_tensor * a = qformer_mha(ctx, lin(ctx, l.self_q, x), lin(ctx, l.self_k, x), lin(ctx, l.self_v, x), H, hd);
    x = ln(ctx, ggml_add(ctx, lin(ctx, l.self_out, a), x), l.norm_self, eps);
    // Queries come from `x`, keys and values from the encoder frames. The frames may have another
    // width than the queries; cross_k and cross_v bring them to the Q-Former's.
    ggml_tensor * c =
        qformer_mha(ctx, lin(ctx, l.cross_q, x), lin(ctx, l.cross_k, frames), lin(ctx, l.cross_v, frames), H, hd);
    x = ln(ctx, ggml_add(ctx, lin(ctx, l.cross_out, c), x), l.norm_cross, eps);
    // The exact GELU, computed with the error function and not with the tanh approximation.
    ggml_tensor * f = lin(ctx, l.ffn_down, ggml_gelu_erf(ctx, lin(ctx, l.ffn_up, x)));
    return ln(ctx, ggml_add(ctx, f, x), l.norm_ffn, eps);
}

// Carries two of the four multipliers, attention and residual, into the shared decoder blocks. The
// other two are applied in this file: the embedding multiplier by each graph builder, the logits
// scaling by `project`.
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
    // Kept apart from the head so that the prefill graph can tap the normed rows before they are
    // projected.
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.out_norm);
}

// Head (the token embedding when tied) and 1 / logits_scaling over normed rows.
ggml_tensor * project(ggml_context * ctx, const Weights & w, const Hparams & hp, ggml_tensor * x) {
    ggml_tensor * logits = blocks_detail::mul_mat_f32acc(ctx, w.head != nullptr ? w.head : w.tok_emb, x);
    // A scaling of 1 would change nothing and one of 0 or less cannot be used as a divisor, so
    // both leave the logits as they are. A scaling of 8 multiplies them by 0.125.
    return hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f ? ggml_scale(ctx, logits, 1.0f / hp.logits_scaling)
                                                                  : logits;
}

// Output norm, then the head.
ggml_tensor * head(ggml_context * ctx, const Weights & w, const Hparams & hp, ggml_tensor * x) {
    return project(ctx, w, hp, out_norm(ctx, w, hp, x));
}

// Returns the caller's own buffer, so the pointer is good only as long as that buffer. Longer
// names are cut to fit 48 bytes with the terminator.
char * layer_name(char (&buf)[48], const char * pattern, int i) {
    std::snprintf(buf, sizeof buf, pattern, i);
    return buf;
}

}  // namespace

// Builds the encoder over blocks of `context_size` frames, the unit within which attention works.
// On failure the returned struct has a null `graph`, though other fields may be set, so `graph` is
// the one to test. The flash argument has no effect here.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, int32_t T, bool /*flash*/) {
    EncoderGraph g;
    const int32_t L = hp.context_size;
    if (ctx == nullptr || T < 1 || L < 1) {
        engine_log(LOG_ERROR, "granite encoder: invalid arg (T=%d)", T);
        return g;
    }
    // Rounds up to whole blocks, and `rem` is the number of real frames in the last one. T = 450
    // with L = 200 gives 3 blocks, rem = 50 and T_pad = 600; T = 400 gives 2 blocks with rem =
    // 200, a full block and not 0.
    g.n_blocks = (T + L - 1) / L;
    g.rem = T - L * (g.n_blocks - 1);
    const int32_t T_pad = g.n_blocks * L, H = hp.hidden;
    g.mel_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.input_dim, T), "enc.mel_in");
    // One L by L table serves all blocks, since relative distances do not depend on where a block
    // starts.
    g.dists = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(L) * L), "enc.attention_dists");
    g.mask = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, L, L, g.n_blocks), "enc.last_block_mask");
    // Created only when the last block is short, and null otherwise, so whoever uploads the inputs
    // must test it first. For T = 450 and L = 200 it has 150 rows.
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
        // The listed layers count from 1: an entry of 3 collects the output of w.enc[2].
        // Collection comes before the CTC bypass, so the middle layer, if listed, is collected
        // without the bypass added.
        if (std::find(cat.begin(), cat.end(), j + 1) != cat.end()) collected.push_back(x);
        // Once half of the layers have run, the CTC probabilities are mapped back to the hidden
        // width and added to the stream. With 16 layers this follows index 7. With a single layer
        // `mid` is 0 and the bypass is never applied.
        if (j + 1 == mid) {
            ggml_tensor * p = ggml_soft_max(ctx, graph_linear(ctx, w.ctc_proj_w, w.ctc_proj_b, x));
            x = ggml_add(ctx, x, graph_linear(ctx, w.ctc_bypass_w, w.ctc_bypass_b, p));
        }
        char name[48];
        if (j == 0) g.block_first = graph_tap(x, "enc.block.0.out");
        // The tap after layer index `mid` sits one layer past the bypass. The conditions keep it
        // apart from the first and last taps: with 2 layers index 1 is the last, so no middle tap
        // is made.
        if (j == mid && j > 0 && j < n - 1) g.block_mid = graph_tap(x, layer_name(name, "enc.block.%d.out", j));
        if (j == n - 1 && j > 0) g.block_last = graph_tap(x, layer_name(name, "enc.block.%d.out", j));
    }
    ggml_tensor * out = nullptr;
    // Joins along the feature dimension, collected layers first and the final output last. The
    // projector's input width must match: a hidden size of 1024 with one collected layer gives
    // 2048 per frame. Another order would feed the projector features in the wrong places.
    for (ggml_tensor * c : collected) out = out == nullptr ? c : ggml_concat(ctx, out, c, 0);
    out = out == nullptr ? x : ggml_concat(ctx, out, x, 0);
    // With nothing collected the output would be the very tensor tapped as the last block; the
    // copy gives the graph output a tensor of its own.
    if (out == x) out = ggml_cont(ctx, x);
    g.out = graph_tap(out, "enc.out");
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    // Expanding a tensor that the graph already holds adds nothing, so the taps can be listed
    // without checking which ones the output reaches.
    for (ggml_tensor * t : {g.input_linear, g.block_first, g.block_mid, g.block_last})
        if (t != nullptr) ggml_build_forward_expand(g.graph, t);
    return g;
}

// Turns encoder frames into decoder rows, a fixed number per window whatever the audio holds. As
// with the encoder, a null `graph` in the result means failure.
ProjectorGraph build_projector_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, int32_t T_enc) {
    ProjectorGraph g;
    const int32_t ph = hp.prj_hidden, H = hp.prj_n_heads, ws = hp.window_size, ds = hp.downsample_rate;
    if (H < 1 || ph % H != 0) {
        engine_log(LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", ph, H);
        return g;
    }
    // The queries per window, ws / ds, must be a multiple of 3, because the three learned queries
    // are repeated a whole number of times to fill them. A window of 15 with a rate of 5 gives
    // exactly 3.
    if (ctx == nullptr || T_enc < 1 || ws < 1 || ds < 1 || ws / ds < 1 || (ws / ds) % 3 != 0) {
        engine_log(LOG_ERROR, "granite projector: invalid arg (T_enc=%d, window_size=%d, downsample_rate=%d)", T_enc,
                   ws, ds);
        return g;
    }
    const int32_t hd = ph / H, E = hp.prj_encoder_hidden_size, qpw = ws / ds;
    // The last window is completed with padding. T_enc = 100 with windows of 15 gives 7 windows, 5
    // padded frames and, at 3 queries each, 21 audio rows. This count decides how many places the
    // prompt must reserve.
    g.n_windows = (T_enc + ws - 1) / ws;
    g.pad = g.n_windows * ws - T_enc;
    g.n_audio = qpw * g.n_windows;
    g.enc_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T_enc), "proj.enc_in");
    ggml_tensor * frames = g.enc_in;
    // No mask is passed to the attention, so the padded frames take part in it like real ones and
    // their uploaded content matters. When the frames fill the windows exactly, `enc_pad` stays
    // null.
    if (g.pad > 0) {
        g.enc_pad = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, g.pad), "proj.enc_pad");
        frames = ggml_concat(ctx, frames, g.enc_pad, 1);
    }
    // Cuts the frame sequence into consecutive windows without moving data; it works only because
    // the padding made the count a multiple of ws.
    frames = ggml_reshape_3d(ctx, frames, E, ws, g.n_windows);
    const float eps = hp.prj_layer_norm_eps;
    ggml_tensor * q = ggml_reshape_2d(ctx, as_f32(ctx, w.query), ph, 3);
    // Despite the name of its weights, this norm is applied to the learned queries before the
    // first layer, not to the output of the last.
    q = ln(ctx, q, Affine{w.final_norm_w, w.final_norm_b}, eps);
    // The new tensor serves only as the target shape, and its data is never read. Every window
    // starts from the same queries and differs from then on through its own frames.
    q = ggml_repeat(ctx, q, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ph, qpw, g.n_windows));
    for (const QFormerBlock & l : w.qformer) q = qformer_layer(ctx, q, frames, l, H, hd, eps);
    g.qformer_out = graph_tap(q, "proj.qformer.out");
    // Lines the windows up one after another, so the rows stay in time order, and then maps each
    // to the width the decoder expects.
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

// Prefill of the single run: processes the whole prompt, stores its keys and values in the cache
// and yields the logits that choose the first token. The checks come first because the cache must
// exist and be long enough for the prompt; a failed one returns a null `graph`.
DecoderGraph build_decoder_graph(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                 const causal_lm::KvCache & cache, int32_t T_prompt, int32_t n_audio, int32_t prefix,
                                 int32_t suffix, bool flash) {
    DecoderGraph g;
    if (ctx == nullptr || T_prompt <= 0 || n_audio <= 0) {
        engine_log(LOG_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", T_prompt, n_audio);
        return g;
    }
    // The three parts are concatenated below to form the prompt rows, so their lengths must add up
    // to T_prompt or the positions and the mask would not fit.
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
    // All ids are looked up, the audio placeholders too, but the views below pass over those rows,
    // so the placeholder id has no influence.
    ggml_tensor * e = graph_tap(int8_get_rows(ctx, w.tok_emb, g.input_ids), "dec.token_emb");
    g.token_emb = e;
    ggml_tensor * x = g.audio;
    if (prefix > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, e, h, prefix, e->nb[1], 0), x, 1);
    // The suffix view starts behind the skipped audio places. With a prefix of 5 and 30 audio rows
    // it begins at row 35 of the embeddings.
    if (suffix > 0)
        x = ggml_concat(ctx, x,
                        ggml_view_2d(ctx, e, h, suffix, e->nb[1], static_cast<size_t>(prefix + n_audio) * e->nb[1]), 1);
    g.audio_injected = graph_tap(x, "dec.audio_injected");
    // Scales after the audio has been put in, so projector rows are multiplied as well as text.
    // The batched prefill keeps the same order; changing one alone would make the two paths
    // disagree.
    x = ggml_scale(ctx, x, hp.embedding_multiplier);
    const causal_lm::LmHparams lh = lm_hparams(hp);
    const int32_t n = hp.dec_n_layers, mid = n / 2;
    // The first token depends only on the last prompt row, so the last layer may drop the others.
    // When dumping they are kept, so that the taps show the full sequence.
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
    // Returns the logits of one position as a flat vector, unlike the step graph, which chooses
    // the token itself.
    g.logits = ggml_reshape_1d(ctx, project(ctx, w, hp, x), hp.dec_vocab_size);
    graph_tap(g.logits, "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
    for (ggml_tensor * t : {g.token_emb, g.audio_injected, g.block_first, g.block_mid, g.block_last, g.out_before_head})
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    g.graph = gf;
    return g;
}

// Built once and computed again for each new token, which is why its shapes are fixed: attention
// spans n_kv columns at every step, and the mask input must hide those not yet written. `position`
// gives the place in the text and `kv_idx` the cache column that receives the new key and value.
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
    // Choosing the token inside the graph means that one integer is read back per step in place of
    // a row of logits as long as the vocabulary.
    g.argmax = argmax_rows(ctx, logits, stored_on_host(w.tok_emb));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.n_kv = n_kv;
    g.graph = gf;
    return g;
}

// Runs B prompts of equal padded length T through the decoder together. The sequence count of the
// cache must equal B exactly, while its length may exceed T. Flash attention is required.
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
    // Positions and mask have no batch dimension: all prompts start at column 0, so column t means
    // position t in each of them.
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "prefill.positions");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "prefill.mask");
    g.kv_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B), "prefill.kv_idx");
    g.last = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B), "prefill.last_idx");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) return PrefillBatchGraph{};
    // Audio lengths differ between utterances, so the rows cannot be joined by concatenation as in
    // the single run. Arithmetic chooses instead: a text row is embedding * 1 + 0, an audio row is
    // embedding * 0 + projector row. This relies on the audio input being zero at text and padding
    // rows.
    ggml_tensor * x = ggml_add(ctx, ggml_mul(ctx, int8_get_rows(ctx, w.tok_emb, g.ids), g.selector), g.audio);
    // The lookup worked on one flat list of T * B rows; from here on the utterance is the third
    // dimension.
    x = ggml_reshape_3d(ctx, ggml_scale(ctx, x, hp.embedding_multiplier), h, T, B);
    const causal_lm::LmHparams lh = lm_hparams(hp);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, w.dec[static_cast<size_t>(i)].lm, lh, cache, i, T, B, g.mask,
                                             g.positions, g.kv_idx, flash);
        if (x == nullptr) return PrefillBatchGraph{};
    }
    // Prompts end at different columns, so the row to continue from is taken per utterance, by its
    // index in `last`, and not from column T - 1, which may be padding.
    ggml_tensor * picked = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last), h, B);
    // Projecting after the selection spares most of the work: with T = 500 and B = 8 the head sees
    // 8 rows in place of 4000.
    g.logits = head(ctx, w, hp, picked);
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    g.T = T, g.n_audio_max = n_audio_max, g.B = B;
    return g;
}

// The batched counterpart of the single step, advancing all B utterances by one token per compute.
// It has the same demands on the cache and on flash attention as the batched prefill.
StepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                   const causal_lm::KvCache & cache, int32_t n_kv, int32_t B, bool flash) {
    StepGraph g;
    if (ctx == nullptr || n_kv <= 0 || B <= 0 || !flash || cache.k == nullptr || cache.n_seq != B ||
        cache.n_ctx < n_kv) {
        engine_log(LOG_ERROR, "granite step(batched): invalid arg");
        return g;
    }
    ggml_tensor * ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.input_ids");
    // Unlike in the prefill, each utterance needs its own position, cache row and mask, because
    // the prompts have different lengths. After prompts of 45 and 60 tokens, the first step stands
    // at positions 45 and 60.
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
    // The handles are filled in only after everything has been built, so a result from an earlier
    // return carries no graph and no half-set inputs.
    g.tokens = ids;
    g.positions = pos;
    g.kv_rows = rows;
    g.kq_mask = mask;
    g.next_tokens = argmax;
    g.graph = gf;
    return g;
}

}  // namespace transcribe::granite
