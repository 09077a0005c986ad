// Cohere graphs: the encoder (subsampling, conformer layers, projection into the decoder width),
// the cross-attention keys and values (single and batched), the decoder over a block of new
// tokens, and the one-token step graphs over a fixed cache window (single and batched).
#include "api.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/fused_ops.hpp"
#include "blocks/lm_family.hpp"
#include "blocks/step_attention.hpp"
#include "cohere/cohere.hpp"
#include "debug.hpp"

#include <cmath>
#include <cstdio>

namespace transcribe::cohere {
namespace {

// x0 = LN(token rows + position rows) with the embedding norm.
ggml_tensor * embed(ggml_context * ctx, const CohereWeights & w, ggml_tensor * ids, ggml_tensor * pos,
                    CohereDecoderGraph * names) {
    ggml_tensor * te = int8_get_rows(ctx, w.tok_emb, ids);
    ggml_tensor * pe = ggml_get_rows(ctx, w.pos_enc, pos);
    ggml_tensor * x = layer_norm(ctx, ggml_add(ctx, te, pe), w.emb_norm_w, w.emb_norm_b);
    // The block decoder passes its graph record here so that these three tensors are named and
    // marked as outputs, which keeps the allocator from reusing their memory before they are read.
    // The step graphs pass null, so their embeddings stay ordinary intermediates.
    if (names != nullptr) {
        names->token_emb = te;
        names->pos_emb = pe;
        names->embed_norm = x;
        for (auto [t, n] : {std::pair{te, "dec.token_emb"}, std::pair{pe, "dec.pos_emb"}, std::pair{x, "dec.embed_norm"}}) {
            ggml_set_name(t, n);
            ggml_set_output(t);
        }
    }
    return x;
}

// Pre-norm residual block: the norm is applied to the branch alone, and the untouched x is added
// back at the end, so the caller must not add x again as it does around the attention calls.
ggml_tensor * feed_forward(ggml_context * ctx, const CohereDecoderLayerWeights & l, const CohereHParams & hp,
                           ggml_tensor * x) {
    ggml_tensor * h = graph_linear(ctx, l.ff_in_w, l.ff_in_b, layer_norm(ctx, x, l.norm_ff_w, l.norm_ff_b));
    // Any string other than exactly "relu", the empty default included, selects SiLU.
    h = hp.activation == "relu" ? ggml_relu(ctx, h) : ggml_silu(ctx, h);
    return ggml_add(ctx, x, graph_linear(ctx, l.ff_out_w, l.ff_out_b, h));
}

// Final norm and the head tied to the token embedding: raw logits [V, n].
ggml_tensor * head(ggml_context * ctx, const CohereWeights & w, ggml_tensor * x, ggml_tensor ** normed) {
    // The embedding matrix is [D, V], so using it as a linear weight multiplies each normalized
    // column by all V token rows and yields one score per token.
    ggml_tensor * h = layer_norm(ctx, x, w.final_norm_w, w.final_norm_b);
    if (normed != nullptr) *normed = h;
    return graph_linear(ctx, w.tok_emb, w.head_b, h);
}

// Ends a step graph: one winning token id per column of x, so one id for a single step and U ids
// for a batch. It works on raw logits because a log-softmax keeps their order and could not change
// the winner. It also expands the graph, so it has to run after the last layer has been built.
ggml_tensor * step_argmax(ggml_context * ctx, ggml_cgraph * gf, const CohereWeights & w, ggml_tensor * x) {
    ggml_tensor * argmax = argmax_rows(ctx, head(ctx, w, x, nullptr), stored_on_host(w.tok_emb));
    ggml_set_name(argmax, "step.argmax");
    ggml_set_output(argmax);
    ggml_build_forward_expand(gf, argmax);
    return argmax;
}

}  // namespace

// The table has 2T - 1 rows, since two of T frames can lie up to T - 1 apart in either direction.
// For T = 3 the five rows stand for positions 2, 1, 0, -1, -2.
void fill_relative_positions(std::vector<float> & table, int32_t T, int32_t d) {
    fill_position_rows(table, 2 * T - 1, d, T - 1);
}

// Builds mel -> subsampling -> conformer layers -> projection without computing anything. The
// caller fills mel_in and, when there are layers, pos_in. Success is told by a non-null graph:
// some error paths return a record whose input tensors are already set.
CohereEncoderGraph build_encoder_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                       int32_t n_mel_frames, int32_t kv_type_code, bool flash,
                                       const char * backend_name) {
    ConvOptions opts;
    opts.direct_pw = use_direct_pw_conv(backend_name != nullptr ? backend_name : "");
    // A null backend name becomes an empty string, which matches none of the searches below and so
    // leaves the direct depthwise default off.
    const std::string backend = backend_name != nullptr ? backend_name : "";
    // The CPU's im2col path runs a single utterance's depthwise convolution on one thread.
    const bool direct_dw = backend.find("Vulkan") != std::string::npos || backend.find("CUDA") != std::string::npos ||
                           backend.find("CPU") != std::string::npos;
    opts.direct_dw = direct_conv(current_options().load.conv_depthwise, direct_dw);
    opts.direct_dw_subsampling = opts.direct_dw;
    opts.causal_subsampling = false;
    CohereEncoderGraph g;
    if (ctx == nullptr || n_mel_frames <= 0) {
        engine_log(LOG_ERROR, "cohere encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                   n_mel_frames);
        return g;
    }
    // The input tensor below is created with a literal 128 bands, so a model with another geometry
    // has to be turned away before that point.
    if (hp.enc.subsampling_factor != 8 || hp.num_mels != 128) {
        engine_log(LOG_ERROR,
                   "cohere encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                   hp.enc.subsampling_factor, hp.num_mels);
        return g;
    }
    // Frames are the fastest-moving dimension: the buffer holds all frames of band 0, then all
    // frames of band 1, and so on.
    g.mel_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, 128), "mel.in");
    g.tap_mel = graph_tap(g.mel_in, nullptr);
    ggml_tensor * x = build_conformer_subsampling(ctx, w.pre_encode, g.mel_in, opts, "enc.pre_encode", "cohere", nullptr);
    if (x == nullptr) return g;
    g.tap_subsampling = graph_tap(x, nullptr);
    // The frame count is read from the subsampled tensor rather than computed again, so the
    // position input always agrees with what the convolutions produced.
    const int64_t T = x->ne[1];
    const int32_t L = hp.enc.n_layers;
    // Without layers nothing would read the positions, and an input outside the graph gets no
    // memory from the allocator, so the tensor is not created.
    if (L > 0) {
        g.pos_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc.d_model, 2 * T - 1), "pos_emb.in");
        g.tap_pos = g.pos_in;
    }
    ConformerContext cc;
    cc.d_model = hp.enc.d_model;
    cc.n_head = hp.enc.n_heads;
    cc.conv_kernel = hp.enc.conv_kernel;
    cc.flash_kv_type = kv_type_code;
    cc.use_flash = flash;
    cc.direct_pw = opts.direct_pw;
    cc.direct_dw = opts.direct_dw;
    // With L = 4 this is block 1 and with L = 48 block 23. Below four layers it is 0 or -1, which
    // the i >= 1 test further down rejects, so no middle tap is made.
    const int32_t middle = L / 2 - 1;
    for (int32_t i = 0; i < L; ++i) {
        x = build_conformer_block(ctx, x, g.pos_in, to_conformer_block_weights(w.enc_layers[static_cast<size_t>(i)]),
                                  cc, nullptr);
        if (x == nullptr) return CohereEncoderGraph{};
        char name[48];
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        // The i >= 1 conditions below keep block 0 from being tapped a second time: a one-layer
        // encoder sets the first tap and leaves the middle and last ones unset.
        if (i == 0) g.tap_first = graph_tap(x, name);
        if (i >= 1 && i == middle) g.tap_middle = graph_tap(x, name);
        if (i >= 1 && i == L - 1) g.tap_last = graph_tap(x, name);
    }
    g.tap_final = graph_tap(x, "enc.final");
    g.output = graph_tap(graph_linear(ctx, w.proj_w, w.proj_b, x), "enc_dec_proj.out");
    g.tap_proj = g.output;
    ggml_set_output(g.output);
    // The size is the graph's node capacity. ggml aborts when it is exceeded, so a deeper encoder
    // or more nodes per layer may need a larger number.
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "cohere encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    // The projection's product may take the last layer's output norm itself.
    dump_expand(g.graph, {g.tap_first, g.tap_middle, g.tap_last, g.tap_final});
    return g;
}

// Projects the encoder output once per utterance into every decoder layer's cross-attention keys
// and values. The decoder graphs get no cross K or V weights and read these from the cache, so
// this graph must have been computed before any of them runs.
CohereDecoderGraph build_cross_kv_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                        const EncDecKvCache & cache, int32_t T) {
    CohereDecoderGraph g;
    if (ctx == nullptr || T <= 0) {
        engine_log(LOG_ERROR, "cohere cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void *>(ctx), T);
        return g;
    }
    if (cache.kv_cross_k == nullptr || T > cache.T_enc) {
        engine_log(LOG_ERROR, "cohere cross_kv: %d frames exceed the cache (%d)", T, cache.T_enc);
        return g;
    }
    const int64_t D = hp.dec_hidden;
    g.encoder_out = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T), "dec.encoder_out");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 4096, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "cohere cross_kv: ggml_new_graph_custom failed");
        return g;
    }
    // The element size of the key tensor serves for the value views too, so both cache tensors
    // must have the same type.
    const size_t es = ggml_element_size(cache.kv_cross_k);
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        const CohereDecoderLayerWeights & dl = w.dec_layers[static_cast<size_t>(l)];
        // Layers are packed by the actual T, not by the cache's capacity. With D = 1024, T = 100
        // and 2-byte elements, layer 2 starts at byte 2 * 100 * 1024 * 2 = 409600. A decoder graph
        // reading this cache must be given the same T.
        const size_t off = static_cast<size_t>(l) * static_cast<size_t>(T * D) * es;
        ggml_tensor * k = graph_linear(ctx, dl.ca_k_w, dl.ca_k_b, g.encoder_out);
        ggml_tensor * v = graph_linear(ctx, dl.ca_v_w, dl.ca_v_b, g.encoder_out);
        // Nothing in this graph consumes the copies, so each must be expanded explicitly or it
        // would be left out. The copy also converts the projection to the cache's element type.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.kv_cross_k, T * D, off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.kv_cross_v, T * D, off)));
    }
    g.graph = gf;
    return g;
}

// Batched form of build_cross_kv_graph: one projection covers U utterances of T frames each,
// shorter ones included. Hiding the frames past an utterance's end is left to the cross mask of
// the batched step graph.
CohereDecoderGraph build_cross_kv_graph_batched(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                                const EncDecKvCache & cache, int32_t T, int32_t U) {
    CohereDecoderGraph g;
    if (ctx == nullptr || T <= 0 || U <= 0) return g;
    // Slots are packed by the cache's own T_enc: another length would write across them.
    if (cache.kv_cross_k == nullptr || cache.n_batch != U || cache.T_enc != T) {
        engine_log(LOG_ERROR, "cohere cross_kv(batched): %d x %d frames do not match the cache (%d x %d)", U, T,
                   cache.n_batch, cache.T_enc);
        return g;
    }
    const int64_t D = hp.dec_hidden;
    g.encoder_out = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T, U), "dec.encoder_out");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) return g;
    const size_t es = ggml_element_size(cache.kv_cross_k);
    // The nesting from inside out is D values, T frames, U utterances, layers. With D = 1024, T =
    // 100, U = 4 and 2-byte elements, a row is 2048 bytes, a slot 204800 and a layer 819200.
    const size_t row = static_cast<size_t>(D) * es, slot = row * static_cast<size_t>(T);
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        const CohereDecoderLayerWeights & dl = w.dec_layers[static_cast<size_t>(l)];
        const size_t off = static_cast<size_t>(l) * static_cast<size_t>(U) * slot;
        ggml_tensor * k = graph_linear(ctx, dl.ca_k_w, dl.ca_k_b, g.encoder_out);
        ggml_tensor * v = graph_linear(ctx, dl.ca_v_w, dl.ca_v_b, g.encoder_out);
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_3d(ctx, cache.kv_cross_k, D, T, U, row, slot, off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_3d(ctx, cache.kv_cross_v, D, T, U, row, slot, off)));
    }
    g.graph = gf;
    return g;
}

// Runs n new tokens whose keys and values go to cache positions n_past to n_past + n - 1. With
// argmax_only it yields the id that follows the last token; otherwise it yields logits for all n
// positions.
CohereDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                          const EncDecKvCache & cache, int32_t n, int32_t n_past, int32_t T,
                                          bool argmax_only, bool flash) {
    CohereDecoderGraph g;
    if (ctx == nullptr || n <= 0 || T <= 0) {
        engine_log(LOG_ERROR, "cohere decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   static_cast<void *>(ctx), n, T);
        return g;
    }
    // A block past the cache's end would write outside it.
    if (n_past < 0 || n_past + n > cache.n_ctx || T > cache.T_enc) {
        engine_log(LOG_ERROR, "cohere decoder_kv: %d + %d positions or %d frames exceed the cache (%d, %d)", n_past, n,
                   T, cache.n_ctx, cache.T_enc);
        return g;
    }
    const int D = hp.dec_hidden, H = hp.dec_n_heads, L = hp.dec_n_layers;
    g.token_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.token_ids");
    g.pos_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.pos_ids");
    ggml_tensor * x = embed(ctx, w, g.token_ids, g.pos_ids, &g);
    ggml_tensor * mask = nullptr;
    // A single new token may look at everything cached before it and at itself, so it needs no
    // mask and causal_mask stays null; the caller must then skip filling it. For a ten-token
    // prompt with n_past = 0 the mask is 10 x 10, and row i may see the first n_past + i + 1
    // positions.
    if (n > 1) {
        g.causal_mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_past + n, n), "dec.causal_mask");
        // ggml's flash attention reads its mask as F16, while the caller fills plain F32.
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "cohere decoder_kv: ggml_new_graph_custom failed");
        return CohereDecoderGraph{};
    }
    for (int32_t l = 0; l < L; ++l) {
        const CohereDecoderLayerWeights & dl = w.dec_layers[static_cast<size_t>(l)];
        x = ggml_add(ctx, x,
                     self_attention_kv(ctx, gf, layer_norm(ctx, x, dl.norm_self_w, dl.norm_self_b), cache, mask,
                                       dl.sa_q_w, dl.sa_q_b, dl.sa_k_w, dl.sa_k_b, dl.sa_v_w, dl.sa_v_b, dl.sa_o_w,
                                       dl.sa_o_b, H, D, l, n_past, n, flash));
        // Only the query and output weights are passed: keys and values come from the cache that
        // the cross K/V graph filled.
        x = ggml_add(ctx, x,
                     cross_attention(ctx, layer_norm(ctx, x, dl.norm_cross_w, dl.norm_cross_b), cache, dl.ca_q_w,
                                     dl.ca_q_b, dl.ca_o_w, dl.ca_o_b, H, D, l, T, flash));
        x = feed_forward(ctx, dl, hp, x);
        char name[48];
        std::snprintf(name, sizeof name, "dec.block.%d.out", l);
        ggml_set_name(x, name);
        ggml_set_output(x);
        // Layers past the array's slots are still computed and named, but not recorded here.
        if (l < kDecoderLayerSlots) g.layer_out[static_cast<size_t>(l)] = x;
    }
    g.logits_raw = head(ctx, w, x, &g.out_before_head);
    ggml_set_name(g.out_before_head, "dec.out_before_head");
    ggml_set_name(g.logits_raw, "dec.logits_raw");
    ggml_set_output(g.logits_raw);
    // Greedy choice does not need normalized scores, so argmax_only skips the log-softmax. logits
    // and logits_raw are then the same tensor, and the name set next replaces "dec.logits_raw".
    g.logits = hp.log_softmax && !argmax_only ? ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)) : g.logits_raw;
    ggml_set_name(g.logits, "dec.logits");
    ggml_set_output(g.logits);
    if (argmax_only) {
        ggml_tensor * last = g.logits;
        // Only the last position predicts a new token. For n = 10 the view starts nine columns in,
        // at 9 * nb[1], and is copied into a tensor of its own before the argmax.
        if (n > 1) last = ggml_cont(ctx, ggml_view_1d(ctx, g.logits, g.logits->ne[0], (n - 1) * g.logits->nb[1]));
        g.argmax = ggml_argmax(ctx, last);
        ggml_set_name(g.argmax, "dec.argmax");
        ggml_set_output(g.argmax);
        ggml_build_forward_expand(gf, g.argmax);
    } else {
        ggml_build_forward_expand(gf, g.logits);
    }
    // The head's product may take the final norm itself.
    dump_expand(gf, {g.out_before_head});
    g.graph = gf;
    return g;
}

// One-token decoder whose shape depends on the window and not on the current position. Token,
// position, cache cell and mask all arrive as input data, so the same graph can serve successive
// steps as long as the cell index stays below max_n_kv.
CohereStepGraph build_step_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                 const EncDecKvCache & cache, int32_t max_n_kv, int32_t T, bool flash) {
    CohereStepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || T <= 0) {
        engine_log(LOG_ERROR, "cohere step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        engine_log(LOG_ERROR, "cohere step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return g;
    }
    const int D = hp.dec_hidden, H = hp.dec_n_heads, L = hp.dec_n_layers;
    g.token_id = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    g.pos_id = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    g.kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // Attention spans the whole window, including cells not yet written, so the mask has to hide
    // those. When cell 10 of a 64-cell window is being written, cells 0 to 10 are open and 11 to
    // 63 are blocked. The tensor is F16 already, so the caller writes half floats and no cast is
    // needed.
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "cohere step: ggml_new_graph_custom failed");
        return CohereStepGraph{};
    }
    ggml_tensor * x = embed(ctx, w, g.token_id, g.pos_id, nullptr);
    for (int32_t l = 0; l < L; ++l) {
        const CohereDecoderLayerWeights & dl = w.dec_layers[static_cast<size_t>(l)];
        x = ggml_add(ctx, x,
                     self_attention_step(ctx, gf, layer_norm(ctx, x, dl.norm_self_w, dl.norm_self_b), cache, g.mask,
                                         g.kv_idx, dl.sa_q_w, dl.sa_q_b, dl.sa_k_w, dl.sa_k_b, dl.sa_v_w, dl.sa_v_b,
                                         dl.sa_o_w, dl.sa_o_b, H, D, l, max_n_kv, flash, dl.sa_qkv_b));
        // T must be the frame count the cross cache was filled with, because it determines where
        // each layer's keys and values lie.
        x = ggml_add(ctx, x,
                     cross_attention(ctx, layer_norm(ctx, x, dl.norm_cross_w, dl.norm_cross_b), cache, dl.ca_q_w,
                                     dl.ca_q_b, dl.ca_o_w, dl.ca_o_b, H, D, l, T, flash));
        x = feed_forward(ctx, dl, hp, x);
    }
    g.argmax = step_argmax(ctx, gf, w, x);
    g.max_n_kv = max_n_kv;
    g.graph = gf;
    return g;
}

// Lock-step form of build_step_graph: each of U utterances advances by one token. The hidden state
// is [D, U], so embedding, norms and feed-forward treat utterances as they would treat tokens;
// only the two attention calls are told about the batch.
CohereBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                                const EncDecKvCache & cache, int32_t max_n_kv, int32_t T, int32_t U,
                                                bool flash) {
    CohereBatchedStepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || T <= 0 || U <= 0) return g;
    if (!flash) {
        engine_log(LOG_ERROR, "cohere step(batched): requires flash path");
        return g;
    }
    // Batch size and frame count must equal the cache's, since its slots are laid out by them; the
    // self-attention window may be shorter than the cache.
    if (cache.kv_self_k == nullptr || cache.n_batch != U || cache.T_enc != T || max_n_kv > cache.n_ctx) {
        engine_log(LOG_ERROR, "cohere step(batched): window %d for %d x %d frames does not fit the cache (%d, %d x %d)",
                   max_n_kv, U, T, cache.n_ctx, cache.n_batch, cache.T_enc);
        return g;
    }
    const int D = hp.dec_hidden, H = hp.dec_n_heads, L = hp.dec_n_layers;
    g.token_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, U), "step.token_ids");
    g.pos_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, U), "step.pos_ids");
    // Each utterance has its own cell index, position and mask row, so utterances may stand at
    // different positions within the same step.
    g.kv_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, U), "step.kv_idx");
    // The batch sits in the fourth dimension; the third has size 1 so that one mask row is
    // broadcast over all heads of its utterance.
    g.self_mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, U), "step.self_mask");
    // Which encoder frames count does not change between the steps of a batch, unlike the four
    // inputs above; this is the one input passed through keep_input.
    g.cross_mask = keep_input(graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T, 1, 1, U), "step.cross_mask"));
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) return CohereBatchedStepGraph{};
    ggml_tensor * x = embed(ctx, w, g.token_ids, g.pos_ids, nullptr);
    for (int32_t l = 0; l < L; ++l) {
        const CohereDecoderLayerWeights & dl = w.dec_layers[static_cast<size_t>(l)];
        ggml_tensor * sa = self_attention_step_batched(ctx, gf, layer_norm(ctx, x, dl.norm_self_w, dl.norm_self_b),
                                                       cache, g.self_mask, g.kv_idx, dl.sa_q_w, dl.sa_q_b, dl.sa_k_w,
                                                       dl.sa_k_b, dl.sa_v_w, dl.sa_v_b, dl.sa_o_w, dl.sa_o_b, H, D, l,
                                                       max_n_kv, U, true);
        // A failed attention build drops the whole record, so the caller sees a null graph instead
        // of a partly built one.
        if (sa == nullptr) return CohereBatchedStepGraph{};
        x = ggml_add(ctx, x, sa);
        // The single-utterance graphs call cross_attention, which takes no mask. Here utterances
        // of different lengths share T, so the masked form is called directly.
        x = ggml_add(ctx, x,
                     encdec::build_mha_with_kv(ctx, layer_norm(ctx, x, dl.norm_cross_w, dl.norm_cross_b),
                                               cache.kv_cross_k, cache.kv_cross_v, g.cross_mask, dl.ca_q_w, dl.ca_q_b,
                                               dl.ca_o_w, dl.ca_o_b, H, D, l, T, U));
        x = feed_forward(ctx, dl, hp, x);
    }
    // Yields U ids, in the same order as token_ids.
    g.argmax = step_argmax(ctx, gf, w, x);
    g.max_n_kv = max_n_kv;
    g.n_batch = U;
    g.graph = gf;
    return g;
}

}  // namespace transcribe::cohere
