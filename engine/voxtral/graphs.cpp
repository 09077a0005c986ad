// Voxtral graphs: the chunk encoder with its projector (one chunk, or many in one graph), the
// decoder prefill with the audio rows spliced into the prompt (one prompt, or several
// right-padded ones), and the one-token step graphs.
#include "api.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/fused_ops.hpp"
#include "blocks/gelu.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/lm_family.hpp"
#include "blocks/step_attention.hpp"
#include "debug.hpp"
#include "voxtral/voxtral.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace transcribe::voxtral {
namespace {

// The prefill and step builders all take their settings from here, so keys cached by one and
// queries made by another use the same rotary parameters.
causal_lm::LmHparams lm_hparams(const VoxtralHParams & hp) {
    causal_lm::LmHparams h;
    h.n_head = hp.dec_n_heads;
    h.n_head_kv = hp.dec_n_kv_heads;
    h.head_dim = hp.dec_head_dim;
    h.rope_n_ctx_orig = hp.dec_max_positions;
    h.rms_eps = hp.dec_rms_eps;
    h.rope_freq_base = hp.dec_rope_theta;
    return h;
}

// Self-attention of every frame over the frames of its own chunk; a [d, T, C].
ggml_tensor * encoder_attention(ggml_context * ctx, ggml_tensor * a, const VoxtralEncoderLayer & l, int H, bool flash) {
    // H has to divide d, because the heads are cut out of the d values by a reshape. C stays the
    // outermost dimension of the products and acts as a batch, which keeps chunks from seeing each
    // other.
    const int64_t d = a->ne[0], T = a->ne[1], C = a->ne[2], e = d / H;
    const float scale = 1.0f / std::sqrt(static_cast<float>(e));
    auto heads = [&](ggml_tensor * y) {  // [d, T, C] -> [e, T, H, C]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, e, H, T, C), 0, 2, 1, 3));
    };
    ggml_tensor * q = heads(graph_linear(ctx, l.q_w, l.q_b, a));
    ggml_tensor * k = heads(graph_linear(ctx, l.k_w, nullptr, a));
    ggml_tensor * v = heads(graph_linear(ctx, l.v_w, l.v_b, a));
    ggml_tensor * out;
    if (flash) {
        // No mask is passed, so every frame sees the whole chunk, later frames and padded silence
        // included.
        out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [e, H, T, C]
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    } else {
        // Scores lie as keys by queries, so the softmax, which runs along the first dimension,
        // normalises over the keys.
        ggml_tensor * probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f);  // [T, T, H, C]
        // ggml_mul_mat sums over the first dimension of both operands, so the values need their
        // frames there to be averaged by probs. The last permute restores the layout of the flash
        // branch, and one reshape then joins the heads for both.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                          // [T, e, H, C]
        out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3));            // [e, H, T, C]
    }
    return graph_linear(ctx, l.o_w, l.o_b, ggml_reshape_3d(ctx, out, d, T, C));
}

// w2 · GELU(w1 · x + b1) + b2, added to residual when given: over 8-bit weights one pass whose
// first product takes the GELU and quantises its outputs for the second as it writes them.
ggml_tensor * gelu_mlp(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w1, ggml_tensor * b1, ggml_tensor * w2,
                       ggml_tensor * b2, ggml_tensor * residual = nullptr) {
    // The one-pass form needs a first weight that own_product accepts and a second that is 8-bit
    // or F16. It is handed the residual, as the plain path adds it below, so callers must not add
    // it again.
    if (own_product(w1, x) && (is_int8_weight(w2) || w2->type == GGML_TYPE_F16))
        return int8_feed_forward(ctx, x, w1, b1, w2, b2, residual);
    ggml_tensor * h = graph_linear(ctx, w2, b2, gelu_erf(ctx, graph_linear(ctx, w1, b1, x), on_host(w1)));
    return residual != nullptr ? ggml_add(ctx, residual, h) : h;
}

// Stem, positions, layers and ln_post over mel [bins, F, C]; the [d, P, C] encoder output. With a
// record the block outputs are named and kept for dumping.
ggml_tensor * encoder_body(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp, ggml_tensor * mel,
                           bool flash, VoxtralEncoderGraph * g) {
    const int64_t d = hp.enc_d_model;
    // The convolutions run along the first dimension, so frames have to come before bands.
    ggml_tensor * x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [F, bins, C]
    x = conv1d_im2col(ctx, w.conv0_w, x, 1, 1, 1);                        // [F, d, C]
    x = gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_4d(ctx, w.conv0_b, 1, d, 1, 1)), on_host(w.conv0_w));
    // Stride 2 halves the frames, 3000 to 1500 for example. This is why the builders insist on an
    // even F with F / 2 equal to the encoder's number of positions.
    x = conv1d_im2col(ctx, w.conv1_w, x, 2, 1, 1);  // [P, d, C]
    x = gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_4d(ctx, w.conv1_b, 1, d, 1, 1)), on_host(w.conv1_w));
    // Channels go first again for the layers. The same position table is added to every chunk, so
    // each starts from position 0 wherever it lies in the audio.
    x = ggml_add(ctx, ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), w.pos_emb);  // [d, P, C]
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        const VoxtralEncoderLayer & l = w.enc_layers[static_cast<size_t>(i)];
        // Normalisation comes before each sublayer and the sum uses the unnormalised x. Here the
        // add is explicit, while gelu_mlp below gets x as its residual.
        x = ggml_add(ctx, x, encoder_attention(ctx, layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b), l, hp.enc_n_heads,
                                               flash));
        x = gelu_mlp(ctx, layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b), l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b, x);
        if (g == nullptr) continue;
        char name[48];
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        g->block_outs.push_back(graph_tap(x, name));
    }
    return layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
}

// k consecutive frames per row, then the two linear layers: [d, P, C] -> [h, P / k, C].
ggml_tensor * projector(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp, ggml_tensor * x) {
    // k must divide P. With d = 1280, k = 4 and P = 1500, the reshape lays 4 neighbouring frames
    // end to end and gives 375 rows of 5120 values per chunk. The copy provides the contiguous
    // memory a reshape needs.
    const int64_t k = hp.proj_downsample, P = x->ne[1], C = x->ne[2];
    ggml_tensor * y = ggml_reshape_3d(ctx, ggml_cont(ctx, x), hp.enc_d_model * k, P / k, C);
    return gelu_mlp(ctx, y, w.proj1_w, nullptr, w.proj2_w, nullptr);
}

// Final norm and vocabulary projection, applied to each row of x on its own. build_decoder_graph
// spells out the same steps because it taps the normalised state in between.
ggml_tensor * head(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp, ggml_tensor * x) {
    return graph_linear(ctx, w.output, nullptr, ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_eps), w.out_norm));
}

}  // namespace

// Turns features stored by band into one row of bins values per frame. The caller must ensure
// first + count <= frames. With bins = 2, frames = 4, first = 1 and count = 2 the output is
// mel[1], mel[5], mel[2], mel[6].
void frames_to_rows(const std::vector<float> & mel, int32_t bins, int32_t frames, int32_t first, int32_t count,
                    float * out) {
    for (int32_t t = 0; t < count; ++t)
        for (int32_t b = 0; b < bins; ++b)
            out[static_cast<size_t>(t) * bins + b] = mel[static_cast<size_t>(b) * frames + first + t];
}

// Graph for one chunk, with the block outputs recorded. A failure is logged and leaves the graph
// member null, so callers must test that before using the other members.
VoxtralEncoderGraph build_encoder_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                        int32_t F, bool flash) {
    VoxtralEncoderGraph g;
    if (ctx == nullptr || F < 1 || F % 2 != 0) {
        engine_log(LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", F);
        return g;
    }
    const int32_t P = hp.enc_max_source_positions;
    if (F / 2 != P) {
        engine_log(LOG_ERROR, "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
                   F / 2, P, 2 * P);
        return g;
    }
    g.mel_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, F), "enc.mel.in");
    g.enc_out = graph_tap(encoder_body(ctx, w, hp, g.mel_in, flash, &g), "enc.out");
    g.output = projector(ctx, w, hp, g.enc_out);
    // The projector's result has a chunk dimension of 1, dropped here to leave [h, tokens].
    g.output = ggml_reshape_2d(ctx, g.output, g.output->ne[0], g.output->ne[1]);
    ggml_set_name(g.output, "proj.out");
    ggml_set_output(g.output);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral encoder: ggml_new_graph_custom failed");
        return VoxtralEncoderGraph{};
    }
    ggml_build_forward_expand(gf, g.output);
    ggml_build_forward_expand(gf, g.enc_out);
    for (ggml_tensor * t : g.block_outs) ggml_build_forward_expand(gf, t);
    g.graph = gf;
    return g;
}

// The same network over C chunks at once: C adds a dimension to the input, not layers to the
// graph. Block outputs are not recorded, and flash attention is required.
VoxtralEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const VoxtralWeights & w,
                                                const VoxtralHParams & hp, int32_t F, int32_t C, bool flash) {
    VoxtralEncoderGraph g;
    if (ctx == nullptr || F < 1 || F % 2 != 0 || C < 1 || !flash) {
        engine_log(LOG_ERROR, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)", F, C,
                   flash ? 1 : 0);
        return g;
    }
    if (F / 2 != hp.enc_max_source_positions) {
        engine_log(LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", F / 2,
                   hp.enc_max_source_positions);
        return g;
    }
    g.mel_in = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, F, C), "enc.mel.in.batched");
    g.output = projector(ctx, w, hp, encoder_body(ctx, w, hp, g.mel_in, flash, nullptr));
    ggml_set_name(g.output, "proj.out.batched");
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "voxtral encoder(batched): ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

// Prefill of a single prompt: text rows before the audio, the audio rows, then the text rows after
// it. They are joined by concatenation, so no token embedding from the audio positions reaches the
// layers.
VoxtralPrefillGraph build_decoder_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                        const causal_lm::KvCache & cache, int32_t T_prompt, int32_t n_audio,
                                        int32_t prefix, int32_t suffix, bool flash, bool last_only) {
    VoxtralPrefillGraph g;
    if (ctx == nullptr || T_prompt < 1 || n_audio < 1) {
        engine_log(LOG_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt, n_audio);
        return g;
    }
    // The three parts must cover the prompt exactly: prefix 3, audio 375 and suffix 5 call for
    // T_prompt = 383. Otherwise the spliced input would not match the positions and the mask in
    // length.
    if (prefix < 0 || suffix < 0 || prefix + n_audio + suffix != T_prompt) {
        engine_log(LOG_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", prefix, n_audio,
                   suffix, T_prompt);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        engine_log(LOG_ERROR, "voxtral decoder: kv_cache not initialized");
        return g;
    }
    if (T_prompt > cache.n_ctx) {
        engine_log(LOG_ERROR, "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt, cache.n_ctx);
        return g;
    }
    const int64_t h = hp.dec_hidden;
    g.T_prompt = T_prompt, g.n_audio = n_audio, g.prefix = prefix, g.suffix = suffix;
    g.input_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.input_ids");
    g.enc_out = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, n_audio), "dec.enc_out");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.positions");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T_prompt, T_prompt), "dec.attn_mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
        return VoxtralPrefillGraph{};
    }
    // All ids are looked up, those at the audio positions among them, but only the prefix and
    // suffix rows go into the spliced input.
    g.token_emb = graph_tap(ggml_get_rows(ctx, w.tok_emb, g.input_ids), "dec.token_emb");
    ggml_tensor * x = g.enc_out;
    if (prefix > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, g.token_emb, h, prefix, g.token_emb->nb[1], 0), x, 1);
    // Suffix rows start after prefix and audio, hence the byte offset of prefix + n_audio rows. An
    // empty part is skipped, as there are no rows to view.
    if (suffix > 0)
        x = ggml_concat(ctx, x,
                        ggml_view_2d(ctx, g.token_emb, h, suffix, g.token_emb->nb[1],
                                     static_cast<size_t>(prefix + n_audio) * g.token_emb->nb[1]),
                        1);
    g.audio_injected = graph_tap(x, "dec.audio_injected");
    const causal_lm::LmHparams lh = lm_hparams(hp);
    const int32_t L = hp.dec_n_layers;
    for (int32_t i = 0; i < L; ++i) {
        causal_lm::PrefillOptions opt;
        opt.flash = flash;
        // Only the final block may drop all but the last row; after an earlier block the next
        // layer still needs every row for its keys and values.
        opt.last_only = last_only && i == L - 1;
        x = causal_lm::block_prefill(ctx, gf, x, w.dec_layers[static_cast<size_t>(i)].lm, lh, cache, i, T_prompt,
                                     g.mask, g.positions, opt);
        if (x == nullptr) return VoxtralPrefillGraph{};
        char name[48];
        std::snprintf(name, sizeof name, "dec.block.%d.out", i);
        // First, middle and last blocks are tapped: with L = 4 these are 0, 2 and 3. With L = 1
        // only block_first is set, and the null members are skipped when the graph is expanded.
        if (i == 0) g.block_first = graph_tap(x, name);
        if (i > 0 && i == L / 2) g.block_mid = graph_tap(x, name);
        if (i > 0 && i == L - 1) g.block_last = graph_tap(x, name);
    }
    x = graph_tap(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_eps), w.out_norm), "dec.out_before_head");
    g.out_before_head = x;
    // If the last block has already cut x down to one row this is skipped; otherwise the last row
    // is taken here, so the logits belong to the last prompt token either way.
    if (x->ne[1] > 1) x = ggml_cont(ctx, ggml_view_2d(ctx, x, h, 1, x->nb[1], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]));
    g.logits = ggml_reshape_1d(ctx, graph_linear(ctx, w.output, nullptr, x), w.output->ne[1]);
    ggml_set_name(g.logits, "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
    for (ggml_tensor * t : {g.token_emb, g.audio_injected, g.block_first, g.block_mid, g.block_last, g.out_before_head})
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    g.graph = gf;
    return g;
}

// One graph for any step of a single sequence: its shape is fixed by max_n_kv, while token,
// position, cache row and mask are inputs to be set anew each time. The mask must hide cache rows
// that hold nothing yet.
VoxtralStepGraph build_step_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                  const causal_lm::KvCache & cache, int32_t max_n_kv, bool flash) {
    VoxtralStepGraph g;
    if (ctx == nullptr || max_n_kv < 1) {
        engine_log(LOG_ERROR, "voxtral step: invalid arg (max_n_kv=%d)", max_n_kv);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        engine_log(LOG_ERROR, "voxtral step: kv_cache not initialized");
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        engine_log(LOG_ERROR, "voxtral step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return g;
    }
    g.input_id = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    g.position = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    g.kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral step: ggml_new_graph_custom failed");
        return VoxtralStepGraph{};
    }
    const causal_lm::LmHparams lh = lm_hparams(hp);
    ggml_tensor * x = ggml_get_rows(ctx, w.tok_emb, g.input_id);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_step(ctx, gf, x, w.dec_layers[static_cast<size_t>(i)].lm, lh, cache, i, max_n_kv, g.mask,
                                  g.position, g.kv_idx, flash);
        if (x == nullptr) return VoxtralStepGraph{};
    }
    g.logits = ggml_reshape_1d(ctx, head(ctx, w, hp, x), w.output->ne[1]);
    ggml_set_name(g.logits, "step.logits");
    ggml_set_output(g.logits);
    // Computed in the graph so that greedy decoding can read one index instead of the whole score
    // vector; the logits stay an output as well.
    g.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, g.logits->ne[0], 1));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.max_n_kv = max_n_kv;
    g.graph = gf;
    return g;
}

// Prefill of n prompts padded on the right to T. They share positions and causal mask, which works
// because each starts at 0; cache rows and last positions are given per sequence.
VoxtralBatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const VoxtralWeights & w,
                                                       const VoxtralHParams & hp, const causal_lm::KvCache & cache,
                                                       int32_t T, int32_t max_audio, int32_t n, bool flash) {
    VoxtralBatchedPrefillGraph g;
    // The cache has to be laid out for exactly n sequences, with at least T rows each.
    if (ctx == nullptr || T < 1 || max_audio < 1 || n < 1 || !flash || cache.k == nullptr || cache.n_seq != n ||
        T > cache.n_ctx) {
        engine_log(LOG_ERROR, "voxtral prefill(batched): invalid arg");
        return g;
    }
    const int64_t h = hp.dec_hidden;
    g.input_ids = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, n), "prefill.input_ids");
    // Covers every prompt position, not just the audio ones, so that placing the audio is plain
    // arithmetic and no sequence needs views of its own.
    g.audio = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, static_cast<int64_t>(T) * n), "prefill.audio");
    g.text_mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, static_cast<int64_t>(T) * n), "prefill.text_mask");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "prefill.positions");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "prefill.mask");
    g.kv_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, n), "prefill.kv_idx");
    g.last_pos = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, n), "prefill.last_pos");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral prefill(batched): ggml_new_graph_custom failed");
        return VoxtralBatchedPrefillGraph{};
    }
    ggml_tensor * ids = ggml_reshape_1d(ctx, g.input_ids, static_cast<int64_t>(T) * n);
    // Where text_mask is 1 the token embedding passes and the audio input is expected to be 0;
    // where it is 0 the audio row takes its place. The mask's first dimension is 1 and spreads
    // over the h values.
    ggml_tensor * x = ggml_add(ctx, ggml_mul(ctx, ggml_get_rows(ctx, w.tok_emb, ids), g.text_mask), g.audio);
    x = ggml_reshape_3d(ctx, x, h, T, n);
    const causal_lm::LmHparams lh = lm_hparams(hp);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, w.dec_layers[static_cast<size_t>(i)].lm, lh, cache, i, T, n,
                                             g.mask, g.positions, g.kv_idx, flash);
        if (x == nullptr) return VoxtralBatchedPrefillGraph{};
    }
    // Picks one row in each sequence, that of its own last real token: prompts of 5 and 8 tokens
    // padded to 8 use rows 4 and 7. Only these go through the head, which saves T - 1 rows of
    // vocabulary scores per sequence.
    ggml_tensor * last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_pos), h, n);  // [h, 1, n] -> [h, n]
    ggml_tensor * logits = head(ctx, w, hp, last);
    ggml_set_name(logits, "prefill.logits");
    g.argmax = ggml_argmax(ctx, logits);
    ggml_set_name(g.argmax, "prefill.argmax");
    // Only the token index is kept as an output; the memory of the logits may be reused once
    // argmax has read them.
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

// One token for each of n sequences in lock step. The members of the result are filled at the very
// end, so an early return carries a null graph and no half-built inputs.
StepGraph build_step_graph_batched(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                   const causal_lm::KvCache & cache, int32_t max_n_kv, int32_t n, bool flash) {
    StepGraph g;
    if (ctx == nullptr || max_n_kv < 1 || n < 1 || !flash || cache.k == nullptr || cache.n_seq != n ||
        max_n_kv > cache.n_ctx) {
        engine_log(LOG_ERROR, "voxtral step(batched): invalid arg");
        return g;
    }
    ggml_tensor * ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.input_ids");
    ggml_tensor * pos = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.position");
    ggml_tensor * rows = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
    // Each sequence has a mask of its own, as well as its own position and cache row, because
    // prompts differ in length: after prefill a shorter one has padding in cache rows where a
    // longer one has tokens.
    ggml_tensor * mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n), "step.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral step(batched): ggml_new_graph_custom failed");
        return g;
    }
    const causal_lm::LmHparams lh = lm_hparams(hp);
    ggml_tensor * x = ggml_get_rows(ctx, w.tok_emb, ids);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_step_batched(ctx, gf, x, w.dec_layers[static_cast<size_t>(i)].lm, lh, cache, i, max_n_kv,
                                          n, mask, pos, rows, flash);
        if (x == nullptr) return StepGraph{};
    }
    ggml_tensor * logits = head(ctx, w, hp, x);
    ggml_set_name(logits, "step.logits");
    ggml_set_output(logits);
    ggml_tensor * argmax = argmax_rows(ctx, logits, stored_on_host(w.tok_emb));
    ggml_set_name(argmax, "step.argmax");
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

}  // namespace transcribe::voxtral
