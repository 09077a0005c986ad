// FunASR-Nano graphs: the SANM encoder, the adaptor, the prefill with the audio rows spliced into
// the prompt, the one-token step, and the batched prefill and step.
#include "api.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "funasr_nano/funasr_nano.hpp"

#include <cmath>
#include <cstdio>
#include <string>

namespace transcribe::funasr_nano {
namespace {

using Taps = std::vector<GraphTap>;

// Builds the ggml graphs for the stages of a transcription; nothing is computed here, the
// functions only describe tensors and operations. The encoder and adaptor are separate graphs, so
// the caller runs one, then fills the input tensor of the next with its rows. The prefill graphs
// turn prompt ids and audio rows into logits and are given the KV cache that the step graphs then
// continue from, so prefill must run before any step. Tensors worth dumping pass through a small
// helper that records them in build order and hands them back. When an argument check fails, the
// returned struct has a null graph, which callers must test before use.
ggml_tensor * tap(Taps & taps, ggml_tensor * t, const std::string & name, const std::string & stage) {
    graph_tap(t, name.c_str());
    taps.push_back({t, name, stage});
    return t;
}

// SANM layers of one stack; layer 0, the middle (n / 2) and the last are named for dumps.
ggml_tensor * sanm_stack(ggml_context * ctx, Taps & taps, ggml_tensor * x, const std::vector<SanmLayerWeights> & layers,
                         const SanmAttentionParams & ap, const char * prefix, const char * stage) {
    // The tests run from left to right, so a layer that fits several labels gets the first. With n
    // = 5, layers 0, 2 and 4 become .0, .mid and .last; with n = 2, layer 1 is .mid and there is
    // no .last; with n = 1 there is only .0. An empty stack returns x unchanged.
    const int n = static_cast<int>(layers.size());
    for (int i = 0; i < n; ++i) {
        x = build_sanm_layer(ctx, x, layers[static_cast<size_t>(i)], ap);
        const char * which = i == 0 ? ".0" : i == n / 2 ? ".mid" : i == n - 1 ? ".last" : nullptr;
        // The tensor name carries the real layer index while the stage carries the label, so stage
        // names stay the same for models of different depth.
        if (which != nullptr)
            tap(taps, x, std::string(prefix) + "." + std::to_string(i) + ".out", std::string(stage) + which);
    }
    return x;
}

// LayerNorm without affine (ε = eps), then weight and bias.
ggml_tensor * norm_affine(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    // ggml_norm normalizes over the first dimension, the row width, so w and b hold one value per
    // feature and are broadcast over the frames. A null b leaves the result scaled only.
    ggml_tensor * y = ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

}  // namespace

// Gathers the decoder's tensors and settings in the form the shared language model code takes. It
// stores the address of w.dec_layers, so w must outlive the result. The inner values are matched
// by position: two swapped head counts would still compile.
LmDecoder decoder(const FunAsrNanoWeights & w, const FunAsrNanoHparams & hp) {
    return {w.tok_emb, &w.dec_layers, w.out_norm,
            {hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_max_position_embeddings, hp.dec_rms_norm_eps, hp.dec_rope_theta}};
}

// The widths and counts used to bind and pack the decoder weights, again matched by position.
// Unlike decoder(), it needs no tensors, so it can be called before any weight is bound.
LmDecoderDims decoder_dims(const FunAsrNanoHparams & hp) {
    return {hp.dec_hidden_size, hp.dec_intermediate_size, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_vocab_size, hp.dec_n_layers};
}

// Takes stacked filter-bank rows plus a position table of the same shape and gives one row of
// enc_d_model floats per input row, so the frame count T_lfr never changes on the way. The caller
// fills both inputs before computing.
EncoderGraph build_encoder_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHparams & hp,
                                 int32_t T_lfr) {
    EncoderGraph g;
    if (ctx == nullptr || T_lfr <= 0) {
        engine_log(LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)", static_cast<void *>(ctx),
                   T_lfr);
        return g;
    }
    const int64_t din = hp.enc_d_input;
    g.features = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, din, T_lfr), "frontend.in");
    // From here on this is the tensor's ggml name, so a lookup by name has to use it and not
    // "frontend.in".
    ggml_set_name(g.features, "frontend.fbank.lfr.cmvn.out");
    dump_mark_output(g.features);
    g.pos = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, din, T_lfr), "pe.in");
    // The scale uses the model width, although the rows still have the input width here: with
    // enc_d_model = 512 the features are multiplied by about 22.6. The positions are added after
    // scaling and so are not scaled themselves.
    ggml_tensor * x = ggml_add(ctx, ggml_scale(ctx, g.features, std::sqrt(static_cast<float>(hp.enc_d_model))), g.pos);
    tap(g.taps, x, "enc.embed.out", "encoder.embed.pos_added");
    // The layers take a third dimension for the batch, which is 1 here.
    x = ggml_reshape_3d(ctx, x, din, T_lfr, 1);

    SanmAttentionParams ap;
    ap.n_heads = hp.enc_n_heads;
    ap.d_model = hp.enc_d_model;
    ap.kernel_size = hp.enc_kernel_size;
    ap.use_flash = true;
    // The first layer has its own builder because it changes the row width from enc_d_input to
    // enc_d_model; the later layers keep the width, which lets them be stacked in a loop.
    x = tap(g.taps, build_sanm_layer_in(ctx, x, w.encoders0, ap), "enc.encoders0.0.out", "encoder.encoders0.0");
    x = sanm_stack(ctx, g.taps, x, w.encoders, ap, "enc.encoders", "encoder.encoders");
    x = tap(g.taps, layer_norm_eps12(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out",
            "encoder.after_norm");
    x = sanm_stack(ctx, g.taps, x, w.tp_encoders, ap, "enc.tp_encoders", "encoder.tp_encoders");
    g.output = tap(g.taps, layer_norm_eps12(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out", "encoder.tp_norm");
    // Marking the output keeps the allocator from reusing its memory for later nodes, so the rows
    // can still be read after the graph has run.
    ggml_set_output(g.output);
    // 8192 is the node capacity of the graph, not a tensor size; a much deeper encoder would need
    // more. The last argument leaves out gradients.
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

// Multi-head self-attention over the T rows of h, without a mask, so a frame sees both earlier and
// later frames. It needs n_heads * d_head == width, which the settings check at load enforces;
// otherwise the reshapes would abort.
ggml_tensor * build_adaptor_attention(ggml_context * ctx, ggml_tensor * h, const AdaptorBlockWeights & w,
                                      int32_t n_heads, int32_t d_head, int32_t width) {
    const int64_t T = h->ne[1];
    auto heads = [&](ggml_tensor * wt, ggml_tensor * b) {
        // Splits a projected row into heads, giving [d_head, heads, T]; the permute then swaps the
        // last two so that attention runs over T within a head. The permuted view is not
        // contiguous, hence the copy.
        ggml_tensor * t = ggml_reshape_3d(ctx, graph_linear(ctx, wt, b, h), d_head, n_heads, T);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [d_head, T, heads]
    };
    ggml_tensor *q = heads(w.q_w, w.q_b), *k = heads(w.k_w, w.k_b), *v = heads(w.v_w, w.v_b);
    ggml_tensor * att =
        ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f / std::sqrt(static_cast<float>(d_head)), 0.0f, 0.0f);
    // Asks the backend for 32-bit precision inside the attention, at some cost in speed.
    ggml_flash_attn_ext_set_prec(att, GGML_PREC_F32);
    // Flash attention returns [d_head, heads, T], with the heads already next to each other, so a
    // plain reshape joins them and no second permute is needed.
    att = ggml_reshape_2d(ctx, ggml_cont(ctx, att), width, T);
    return graph_linear(ctx, w.out_w, w.out_b, att);
}

// Maps encoder rows to rows of the language model's width, one for one: T_in rows go in and T_in
// come out. Thinning to the prompt's audio rows happens later, in select_audio_rows, so the blocks
// here still attend over the full frame rate.
AdaptorGraph build_adaptor_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHparams & hp,
                                 int32_t T_in) {
    AdaptorGraph g;
    if (ctx == nullptr || T_in <= 0) {
        engine_log(LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", T_in);
        return g;
    }
    const float eps = hp.adaptor_layer_norm_eps;
    const int32_t M = hp.adaptor_llm_dim;
    g.input = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.adaptor_encoder_dim, T_in), "adaptor.enc_in");
    ggml_tensor * x = tap(g.taps, graph_linear(ctx, w.linear1_w, w.linear1_b, g.input), "adaptor.linear1.out",
                          "adaptor.linear1");
    // ReLU sits between the two linear layers only; the second one's output enters the blocks
    // without an activation.
    x = tap(g.taps, graph_linear(ctx, w.linear2_w, w.linear2_b, ggml_relu(ctx, x)), "adaptor.linear2.out",
            "adaptor.linear2");
    for (size_t j = 0; j < w.adaptor_blocks.size(); ++j) {
        const AdaptorBlockWeights & b = w.adaptor_blocks[j];
        // Pre-norm order: the normalized copy feeds the attention while the untouched x is carried
        // past it and added back. The feed-forward part below follows the same pattern on the
        // updated x.
        ggml_tensor * h = norm_affine(ctx, x, b.norm_attn_w, b.norm_attn_b, eps);
        x = ggml_add(ctx, x, build_adaptor_attention(ctx, h, b, hp.adaptor_n_heads, hp.adaptor_d_head, M));
        ggml_tensor * u = norm_affine(ctx, x, b.norm_ffn_w, b.norm_ffn_b, eps);
        u = graph_linear(ctx, b.fc2_w, b.fc2_b, ggml_relu(ctx, graph_linear(ctx, b.fc1_w, b.fc1_b, u)));
        x = ggml_add(ctx, x, u);
        if (j == 0) tap(g.taps, x, "adaptor.blocks.0.out", "adaptor.blocks.0");
    }
    g.output = tap(g.taps, x, "adaptor.out", "adaptor.out");
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, 2048, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

// Builds the single-utterance prefill: the prompt is embedded, the audio rows take the place of
// the placeholder rows, the layers run while filling the cache, and only the last position's
// logits come out. The caller must fill the ids, positions, mask and, when T_audio > 0, the audio
// rows.
PrefillGraph build_decoder_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHparams & hp,
                                 const causal_lm::KvCache & cache, int32_t T_prompt, int32_t T_audio,
                                 int32_t prefix_len, int32_t suffix_len, bool flash, bool last_row_only) {
    PrefillGraph g;
    if (ctx == nullptr || T_prompt <= 0 || T_audio < 0) {
        engine_log(LOG_ERROR, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)", T_prompt, T_audio);
        return g;
    }
    // The three parts must cover the prompt exactly, since the splice below cuts the embeddings by
    // these lengths. For example, a prefix of 20, 10 audio rows and a suffix of 5 need T_prompt =
    // 35.
    if (prefix_len < 0 || suffix_len < 0 || prefix_len + T_audio + suffix_len != T_prompt) {
        engine_log(LOG_ERROR, "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
                   prefix_len, T_audio, suffix_len, T_prompt);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        engine_log(LOG_ERROR, "funasr_nano decoder: kv_cache not initialized");
        return g;
    }
    // The layers write one cache cell per prompt position, so the cache must already be large
    // enough; it is not grown here.
    if (T_prompt > cache.n_ctx) {
        engine_log(LOG_ERROR, "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt, cache.n_ctx);
        return g;
    }
    const int64_t h = hp.dec_hidden_size;
    g.T_prompt = T_prompt, g.T_audio = T_audio, g.prefix_len = prefix_len, g.suffix_len = suffix_len;
    g.input_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.input_ids");
    // Without audio the tensor is not created and audio_in stays null, so a caller must not write
    // to it.
    if (T_audio > 0) g.audio_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, T_audio), "dec.audio_in");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.positions");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T_prompt, T_prompt), "dec.attn_mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "funasr_nano decoder: ggml_new_graph_custom failed");
        return PrefillGraph{};
    }
    ggml_tensor * emb = tap(g.taps, int8_get_rows(ctx, w.tok_emb, g.input_ids), "dec.token_emb", "dec.token_emb");
    ggml_tensor * x = emb;
    if (T_audio > 0) {
        // The sequence is rebuilt as prefix embeddings, audio rows, suffix embeddings along
        // dimension 1. With prefix 20 and audio 10, the suffix view starts at row 30, past the
        // placeholders, whose embeddings are dropped. Empty parts are skipped, as a view of zero
        // rows has nothing to join.
        x = g.audio_in;
        if (prefix_len > 0) x = ggml_concat(ctx, ggml_cont(ctx, ggml_view_2d(ctx, emb, h, prefix_len, emb->nb[1], 0)), x, 1);
        if (suffix_len > 0)
            x = ggml_concat(ctx, x,
                            ggml_cont(ctx, ggml_view_2d(ctx, emb, h, suffix_len, emb->nb[1],
                                                        static_cast<size_t>(prefix_len + T_audio) * emb->nb[1])),
                            1);
    }
    tap(g.taps, x, "dec.inputs_embeds.with_audio", "dec.audio_injected");
    const LmDecoder dec = decoder(w, hp);
    const int32_t L = hp.dec_n_layers;
    for (int32_t i = 0; i < L; ++i) {
        causal_lm::PrefillOptions opt;
        opt.flash = flash;
        // Only the last layer may narrow its output to the final position: the layers before it
        // must pass on the full sequence, because the next one computes keys and values from it
        // for the cache.
        opt.last_only = last_row_only && i == L - 1;
        x = causal_lm::block_prefill(ctx, gf, x, w.dec_layers[static_cast<size_t>(i)].lm, dec.hp, cache, i, T_prompt,
                                     g.mask, g.positions, opt);
        // Returns an empty struct and not g, so that no half-built inputs reach the caller.
        if (x == nullptr) return PrefillGraph{};
        if (i == 0 || i == L - 1) {
            char name[48];
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            tap(g.taps, x, name, i == 0 ? "dec.block.0" : "dec.block.last");
        }
    }
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.out_norm);
    // With last_row_only the last layer may already have left one row; otherwise the final row is
    // cut out here, so the head multiplies one row by the vocabulary matrix and not T_prompt of
    // them.
    if (x->ne[1] > 1) x = ggml_cont(ctx, ggml_view_2d(ctx, x, h, 1, x->nb[1], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]));
    tap(g.taps, x, "dec.out_before_head", "dec.out_before_head");
    g.logits = ggml_reshape_1d(ctx, int8_mul_mat(ctx, w.tok_emb, x), w.tok_emb->ne[1]);
    tap(g.taps, g.logits, "dec.logits_raw.prefill", "decoder.logits.prefill");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
    // Expanding a tensor already in the graph adds nothing. The loop matters for a tap that the
    // logits do not depend on, such as the token embeddings when prefix and suffix are both empty.
    for (const GraphTap & t : g.taps) ggml_build_forward_expand(gf, t.tensor);
    g.graph = gf;
    return g;
}

SingleStepGraph build_step_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHparams & hp,
                                 const causal_lm::KvCache & cache, int32_t max_n_kv, bool flash) {
    return build_lm_step_graph(ctx, decoder(w, hp), cache, max_n_kv, flash, "funasr_nano");
}

// Prefills n utterances at once, with inputs laid out for a common length T. Positions and mask
// are shared, while ids, audio, cache indices and last positions are per utterance. The cache must
// have been made for exactly n sequences, and only flash attention is accepted.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const FunAsrNanoWeights & w,
                                                const FunAsrNanoHparams & hp, const causal_lm::KvCache & cache,
                                                int32_t T, int32_t audio_rows, int32_t n, bool flash) {
    BatchedPrefillGraph g;
    if (ctx == nullptr || T <= 0 || audio_rows <= 0 || n <= 0 || !flash || cache.k == nullptr || cache.n_seq != n ||
        T > cache.n_ctx) {
        engine_log(LOG_ERROR, "funasr_nano prefill(batched): invalid arg");
        return g;
    }
    const int64_t h = hp.dec_hidden_size, rows = static_cast<int64_t>(T) * n;
    g.T = T, g.audio_rows = audio_rows, g.n = n;
    g.input_ids = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, n), "prefill.input_ids");
    g.audio = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, rows), "prefill.audio");
    g.weights = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, rows), "prefill.token_weights");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "prefill.positions");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "prefill.mask");
    g.kv_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, n), "prefill.kv_idx");
    g.last_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, n), "prefill.last_idx");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "funasr_nano prefill(batched): invalid arg");
        return BatchedPrefillGraph{};
    }
    ggml_tensor * x = int8_get_rows(ctx, w.tok_emb, ggml_reshape_1d(ctx, g.input_ids, rows));
    // Utterances may have their audio at different places, so the mix is done by arithmetic and
    // not by cutting. A weight of 1 keeps the token embedding and 0 erases the placeholder's; the
    // audio is then added. The audio tensor must therefore hold zeros on token rows, or it would
    // shift their embeddings.
    x = ggml_reshape_3d(ctx, ggml_add(ctx, ggml_mul(ctx, x, g.weights), g.audio), h, T, n);
    const LmDecoder dec = decoder(w, hp);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, w.dec_layers[static_cast<size_t>(i)].lm, dec.hp, cache, i, T, n,
                                             g.mask, g.positions, g.kv_idx, flash);
        if (x == nullptr) {
            engine_log(LOG_ERROR, "funasr_nano prefill(batched): block %d failed", i);
            return BatchedPrefillGraph{};
        }
    }
    // Takes one row per utterance at its own last_idx, since a prompt shorter than T does not end
    // at row T - 1. The result [h, 1, n] is flattened to [h, n] for the head.
    ggml_tensor * last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), h, n);
    g.logits = lm_tied_head(ctx, dec, last);
    ggml_set_name(g.logits, "prefill.logits");
    // Choosing the best id inside the graph lets the caller read n integers and not n rows of
    // vocabulary size.
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "prefill.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

// One decoding step for n utterances together. max_n_kv bounds the cache cells a step can see and
// may not exceed the cache's size.
StepGraph build_step_graph_batched(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHparams & hp,
                                   const causal_lm::KvCache & cache, int32_t max_n_kv, int32_t n, bool flash) {
    if (ctx == nullptr || max_n_kv <= 0 || n <= 0 || !flash || cache.k == nullptr || cache.n_seq != n ||
        max_n_kv > cache.n_ctx) {
        engine_log(LOG_ERROR, "funasr_nano step(batched): invalid arg");
        return StepGraph{};
    }
    // Filled by the builder with the block that failed; it stays -1 if the builder sets no block.
    int32_t failed = -1;
    StepGraph g = build_lm_step_graph_batched(ctx, decoder(w, hp), cache, max_n_kv, n, flash, &failed);
    if (g.graph == nullptr) engine_log(LOG_ERROR, "funasr_nano step(batched): block %d failed", failed);
    return g;
}

}  // namespace transcribe::funasr_nano
