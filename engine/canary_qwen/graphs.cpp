// Canary-Qwen graphs: the conformer encoder with its projection into the language model's width,
// the prefill over the chat prompt with the audio frames spliced in (single and batched) and the
// one-token step graphs over a fixed cache window (single and batched).
#include "api.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/fused_ops.hpp"
#include "blocks/lm_family.hpp"
#include "blocks/step_attention.hpp"
#include "canary_qwen/canary_qwen.hpp"
#include "debug.hpp"

#include <cmath>
#include <cstdio>

namespace transcribe::canary_qwen {
namespace {

// All four decoder graph builders take their attention and rotary settings from here. The prefill
// and the steps share one cache, so both must use the same head layout and rotary base, or a
// step's query would not match the keys stored by the prefill.
causal_lm::LmHparams lm_hparams(const CanaryQwenHParams & hp) {
    causal_lm::LmHparams h;
    h.n_head = hp.dec_n_heads;
    h.n_head_kv = hp.dec_n_kv_heads;
    h.head_dim = hp.dec_head_dim;
    h.rope_n_ctx_orig = hp.dec_max_positions;
    h.rms_eps = hp.dec_rms_eps;
    h.rope_freq_base = hp.dec_rope_theta;
    return h;
}

// ggml_rms_norm has no learned part, so the scale is a separate multiply by out_norm, broadcast
// over the rows of x. It has to run before the head in each decoder graph.
ggml_tensor * output_norm(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                          ggml_tensor * x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_eps), w.out_norm);
}

// The input flag makes the graph allocator give the tensor its own memory, which the caller fills
// after allocation and before compute.
ggml_tensor * input(ggml_tensor * t) {
    ggml_set_input(t);
    return t;
}

// Without the output flag the allocator may reuse the tensor's memory for later nodes, and the
// values read back after compute would be overwritten.
ggml_tensor * output(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
}

}  // namespace

// Builds the graph without computing it: the caller still has to allocate it and fill mel_in, and
// pos_in when it exists. Failure is reported through the returned record, not by an exception or a
// status.
CanaryQwenEncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryQwenWeights & w,
                                           const CanaryQwenHParams & hp, int32_t n_mel_frames, int32_t kv_type_code,
                                           bool flash, const char * backend_name) {
    CanaryQwenEncoderGraph g;
    if (ctx == nullptr || n_mel_frames <= 0) {
        engine_log(LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                   n_mel_frames);
        return g;
    }
    // The mel input below is created with a literal 128 bands, so a model with another band count
    // or subsampling factor is refused here instead of failing inside the convolutions.
    if (hp.enc.subsampling_factor != 8 || hp.num_mels != 128) {
        engine_log(LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                   hp.enc.subsampling_factor, hp.num_mels);
        return g;
    }
    ConvOptions opts;
    opts.direct_pw = use_direct_pw_conv(backend_name != nullptr ? backend_name : "");
    opts.direct_dw = direct_conv(current_options().load.conv_depthwise, true);
    opts.direct_dw_subsampling = false;
    opts.causal_subsampling = false;
    // ggml lists the fastest dimension first, so all frames of one band lie together: band b,
    // frame t is at index b * n_mel_frames + t.
    g.mel_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, 128), "mel.in");
    g.tap_mel = graph_tap(g.mel_in, nullptr);
    ggml_tensor * x =
        build_conformer_subsampling(ctx, w.pre_encode, g.mel_in, opts, "enc.pre_encode", "canary_qwen", nullptr);
    if (x == nullptr) return CanaryQwenEncoderGraph{};
    g.tap_subsampling = graph_tap(x, nullptr);
    // The frame count is read from the subsampled tensor, not worked out from n_mel_frames, so the
    // position table below follows whatever rounding the strided convolutions apply.
    const int64_t T = x->ne[1];
    const int32_t L = hp.enc.n_layers;
    // Relative offsets run from T - 1 down to -(T - 1), which takes 2T - 1 rows: T = 4 gives 7
    // rows for offsets 3 to -3. With no layers nothing would read the table, so it is not created
    // and pos_in must not be filled.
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
    // With L = 32 the taps are blocks 0, 16 and 31. With L = 2 block 1 is both middle and last,
    // and with L = 1 only the first tap is set.
    const int32_t middle = L / 2;
    for (int32_t i = 0; i < L; ++i) {
        x = build_conformer_block(ctx, x, g.pos_in, to_conformer_block_weights(w.enc_layers[static_cast<size_t>(i)]),
                                  cc, nullptr);
        if (x == nullptr) return CanaryQwenEncoderGraph{};
        char name[48];
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        if (i == 0) g.tap_first = graph_tap(x, name);
        if (i >= 1 && i == middle) g.tap_middle = graph_tap(x, name);
        if (i >= 1 && i == L - 1) g.tap_last = graph_tap(x, name);
    }
    // The tap is laid out as [T, D]. A transpose only swaps strides, so ggml_cont copies it into
    // contiguous memory that can be read straight through.
    g.tap_final = graph_tap(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");
    g.output = graph_tap(graph_linear(ctx, w.proj_w, w.proj_b, x), "perception.proj.out");
    g.tap_proj = g.output;
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    // The output and the taps are already set at this point, so the null graph is the one sign of
    // this failure; test graph, not output.
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    // The projection reads x directly and does not depend on the transposed copy, so the copy
    // needs its own expansion to be computed at all.
    ggml_build_forward_expand(g.graph, g.tap_final);
    return g;
}

// Prefill for a single utterance: runs the whole prompt through the layers against the cache and
// yields logits for the last prompt row, from which the first token is chosen. On failure the
// returned record has a null graph.
CanaryQwenDecoderGraph build_decoder_graph(ggml_context * ctx, const CanaryQwenWeights & w,
                                           const CanaryQwenHParams & hp, const causal_lm::KvCache & cache,
                                           int32_t T_prompt, int32_t T_audio, int32_t prefix_len, int32_t suffix_len,
                                           bool flash, bool trim_in_last_layer) {
    CanaryQwenDecoderGraph g;
    if (ctx == nullptr || T_prompt <= 0 || T_audio < 0) {
        engine_log(LOG_ERROR, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", T_prompt, T_audio);
        return g;
    }
    // The splice below relies on this sum. With a prefix of 10, 50 audio frames and a suffix of 5,
    // T_prompt must be 65, otherwise the suffix view could leave the embedding rows or the joined
    // rows would not match the positions and the mask.
    if (prefix_len < 0 || suffix_len < 0 || prefix_len + T_audio + suffix_len != T_prompt) {
        engine_log(LOG_ERROR, "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
                   prefix_len, T_audio, suffix_len, T_prompt);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        engine_log(LOG_ERROR, "canary_qwen decoder: kv_cache not initialized");
        return g;
    }
    if (cache.n_ctx < T_prompt) {
        engine_log(LOG_ERROR, "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt, cache.n_ctx);
        return g;
    }
    const int64_t D = hp.dec_hidden;
    g.T_prompt = T_prompt, g.T_audio = T_audio, g.prefix_len = prefix_len, g.suffix_len = suffix_len;
    g.input_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.input_ids");
    // Without audio this stays null, so the caller has to check it before uploading frames.
    if (T_audio > 0) g.audio_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T_audio), "dec.audio_in");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.positions");
    g.attn_mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T_prompt, T_prompt), "dec.attn_mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "canary_qwen decoder: ggml_new_graph_custom failed");
        return CanaryQwenDecoderGraph{};
    }
    // The lookup covers all T_prompt ids, including the locator ids in the audio span, whose
    // embeddings are then left out of the splice.
    ggml_tensor * E = int8_get_rows(ctx, w.tok_emb, g.input_ids);
    ggml_tensor * x = E;
    if (T_audio > 0) {
        x = g.audio_in;
        // Joined along dimension 1, the row dimension. An empty prefix or suffix is skipped, so no
        // view with zero rows is made.
        if (prefix_len > 0) x = ggml_concat(ctx, ggml_cont(ctx, ggml_view_2d(ctx, E, D, prefix_len, E->nb[1], 0)), x, 1);
        // The suffix is taken from behind the audio span: with a prefix of 10 and 50 frames the
        // view starts at embedding row 60.
        if (suffix_len > 0)
            x = ggml_concat(ctx, x,
                            ggml_cont(ctx, ggml_view_2d(ctx, E, D, suffix_len, E->nb[1],
                                                        static_cast<size_t>(prefix_len + T_audio) * E->nb[1])),
                            1);
    }
    g.audio_injected = graph_tap(x, "dec.audio_injected");
    const causal_lm::LmHparams lh = lm_hparams(hp);
    const int32_t L = hp.dec_n_layers;
    bool trimmed = false;
    for (int32_t i = 0; i < L; ++i) {
        causal_lm::PrefillOptions opt;
        opt.flash = flash;
        // Earlier layers must keep all rows, because the next layer attends to them. After the
        // last layer the head needs the final row alone, so the others can be dropped there. The
        // last block's tap and dec.out_before_head are then trimmed too.
        opt.last_only = trim_in_last_layer && i == L - 1;
        trimmed = trimmed || opt.last_only;
        x = causal_lm::block_prefill(ctx, gf, x, w.dec_layers[static_cast<size_t>(i)].lm, lh, cache, i, T_prompt,
                                     g.attn_mask, g.positions, opt);
        if (x == nullptr) return CanaryQwenDecoderGraph{};
        char name[48];
        std::snprintf(name, sizeof name, "dec.block.%d.out", i);
        // Because of the else branches a block fills one tap at most: with L = 2 block 1 counts as
        // the middle and block_last stays null, unlike in the encoder. Readers of the taps must
        // accept null.
        if (i == 0) g.block_first = graph_tap(x, name);
        else if (i == L / 2) g.block_middle = graph_tap(x, name);
        else if (i == L - 1) g.block_last = graph_tap(x, name);
    }
    x = output_norm(ctx, w, hp, x);
    g.out_before_head = graph_tap(x, "dec.out_before_head");
    // Cuts out the last row when no layer has done so, which also covers a model with zero layers.
    // A second cut after trimming would be pointless, hence the flag.
    if (!trimmed && x->ne[1] > 1)
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, 1, x->nb[1], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]));
    // The head is the embedding matrix itself: [D, vocab] times one row of width D gives one score
    // per token. The size comes from the tensor's row count, not from hp.vocab_size.
    g.logits = graph_tap(ggml_reshape_1d(ctx, int8_mul_mat(ctx, w.tok_emb, x), w.tok_emb->ne[1]), "dec.logits_raw.gen0");
    ggml_set_output(g.logits);
    g.logits_raw = g.logits;
    ggml_build_forward_expand(gf, g.logits);
    // Expanding a tensor that is already in the graph adds nothing, so listing the taps again is
    // harmless and guarantees that each one present is computed.
    for (ggml_tensor * t : {g.audio_injected, g.block_first, g.block_middle, g.block_last, g.out_before_head})
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    g.graph = gf;
    return g;
}

// Prefill for n utterances padded to T rows each. It needs flash attention and a cache made for
// exactly n sequences, so a cache from another batch size is refused. T_audio_max is checked and
// recorded but does not shape any tensor.
CanaryQwenBatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const CanaryQwenWeights & w,
                                                          const CanaryQwenHParams & hp,
                                                          const causal_lm::KvCache & cache, int32_t T, int32_t T_audio_max,
                                                          int32_t n, bool flash) {
    CanaryQwenBatchedPrefillGraph g;
    if (ctx == nullptr || T <= 0 || T_audio_max <= 0 || n <= 0 || !flash || cache.k == nullptr || cache.n_seq != n ||
        cache.n_ctx < T) {
        engine_log(LOG_ERROR, "canary_qwen prefill(batched): invalid arg");
        return g;
    }
    const int64_t D = hp.dec_hidden, rows = static_cast<int64_t>(T) * n;
    g.input_ids = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, n));
    // Rows of all utterances are laid end to end: with T = 100, position 5 of utterance 2 is row
    // 205. The selector and the flattened ids use the same order.
    g.audio_rows = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, rows));
    g.selector = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, rows));
    // Positions and mask are shared by the whole batch and cannot differ between utterances, while
    // cache rows and last rows are given for each one.
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T));
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T));
    g.kv_rows = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, n));
    g.last_rows = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, n));
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) return CanaryQwenBatchedPrefillGraph{};
    ggml_tensor * ids = ggml_reshape_1d(ctx, g.input_ids, rows);
    // Audio spans differ in length, so rows are chosen by arithmetic instead of concatenation. A
    // token row needs selector 1 and zeros in audio_rows; an audio row needs selector 0 and the
    // frame's vector. Input memory is not cleared, so the caller must write those zeros too.
    ggml_tensor * x = ggml_add(ctx, ggml_mul(ctx, int8_get_rows(ctx, w.tok_emb, ids), g.selector), g.audio_rows);
    x = ggml_reshape_3d(ctx, x, D, T, n);
    const causal_lm::LmHparams lh = lm_hparams(hp);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, w.dec_layers[static_cast<size_t>(i)].lm, lh, cache, i, T, n,
                                             g.mask, g.positions, g.kv_rows, flash);
        if (x == nullptr) return CanaryQwenBatchedPrefillGraph{};
    }
    // Each utterance's last real row, indexed within its own T rows.
    ggml_tensor * picked = ggml_get_rows(ctx, x, g.last_rows);  // [D, 1, n]
    // Picking the rows before the norm and the head keeps the costly vocabulary product small:
    // with T = 100 and n = 4 it runs on 4 rows instead of 400.
    picked = output_norm(ctx, w, hp, ggml_reshape_2d(ctx, picked, D, n));
    g.logits = int8_mul_mat(ctx, w.tok_emb, picked);
    g.argmax = output(ggml_argmax(ctx, g.logits), "prefill.argmax");
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.T_padded = T, g.T_audio_max = T_audio_max, g.n_batch = n;
    g.graph = gf;
    return g;
}

// The graph's shape depends on the window max_n_kv, not on how many tokens are cached, so it can
// serve successive tokens by changing input values alone. A larger window needs a new graph.
CanaryQwenStepGraph build_step_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                     const causal_lm::KvCache & cache, int32_t max_n_kv, bool flash) {
    CanaryQwenStepGraph g;
    if (ctx == nullptr || max_n_kv <= 0) {
        engine_log(LOG_ERROR, "canary_qwen step: invalid arg (max_n_kv=%d)", max_n_kv);
        return g;
    }
    if (cache.k == nullptr) {
        engine_log(LOG_ERROR, "canary_qwen step: kv_cache not initialized");
        return g;
    }
    if (cache.n_ctx < max_n_kv) {
        engine_log(LOG_ERROR, "canary_qwen step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return g;
    }
    g.input_id = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    g.position = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    g.kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // Attention spans the whole window, so the mask must hide slots not yet written. In a window
    // of 1024 with 65 cached rows, the new token goes to slot 65, slots 0 to 65 are visible and 66
    // to 1023 are masked.
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "canary_qwen step: ggml_new_graph_custom failed");
        return CanaryQwenStepGraph{};
    }
    const causal_lm::LmHparams lh = lm_hparams(hp);
    ggml_tensor * x = int8_get_rows(ctx, w.tok_emb, g.input_id);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_step(ctx, gf, x, w.dec_layers[static_cast<size_t>(i)].lm, lh, cache, i, max_n_kv, g.mask,
                                  g.position, g.kv_idx, flash);
        if (x == nullptr) return CanaryQwenStepGraph{};
    }
    ggml_tensor * head = int8_mul_mat(ctx, w.tok_emb, output_norm(ctx, w, hp, x));
    g.logits = output(ggml_reshape_1d(ctx, head, w.tok_emb->ne[1]), "step.logits");
    // Taking the argmax inside the graph lets a greedy loop read back a single id instead of the
    // whole row of logits. It works on the two-dimensional head, not on the flattened logits.
    g.argmax = output(argmax_rows(ctx, head, stored_on_host(w.tok_emb)), "step.argmax");
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.max_n_kv = max_n_kv;
    g.graph = gf;
    return g;
}

// One step for n utterances at once, each feeding one token. The batch size is fixed in the tensor
// shapes, so an utterance that has finished still occupies its row and its inputs must stay valid.
CanaryQwenBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const CanaryQwenWeights & w,
                                                    const CanaryQwenHParams & hp, const causal_lm::KvCache & cache,
                                                    int32_t max_n_kv, int32_t n, bool flash) {
    CanaryQwenBatchedStepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || n <= 0 || !flash || cache.k == nullptr || cache.n_seq != n ||
        cache.n_ctx < max_n_kv) {
        engine_log(LOG_ERROR, "canary_qwen step(batched): invalid arg");
        return g;
    }
    StepGraph & s = g.step;
    s.tokens = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n));
    // Prompts can differ in length, so each utterance carries its own position and its own cache
    // row, unlike the shared positions of the batched prefill.
    s.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n));
    s.kv_rows = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n));
    // The fourth dimension separates the utterances, so each can hide its own unwritten slots; the
    // third has size one and is broadcast over the heads.
    s.kq_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n));
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) return CanaryQwenBatchedStepGraph{};
    const causal_lm::LmHparams lh = lm_hparams(hp);
    ggml_tensor * x = int8_get_rows(ctx, w.tok_emb, s.tokens);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_step_batched(ctx, gf, x, w.dec_layers[static_cast<size_t>(i)].lm, lh, cache, i, max_n_kv,
                                          n, s.kq_mask, s.positions, s.kv_rows, flash);
        // An empty record is returned instead of the partly filled one, so its null graph tells
        // the caller not to use it.
        if (x == nullptr) return CanaryQwenBatchedStepGraph{};
    }
    g.logits = int8_mul_mat(ctx, w.tok_emb, output_norm(ctx, w, hp, x));
    s.next_tokens = output(argmax_rows(ctx, g.logits, stored_on_host(w.tok_emb)), "step.argmax");
    ggml_build_forward_expand(gf, s.next_tokens);
    ggml_build_forward_expand(gf, g.logits);
    s.graph = gf;
    g.max_n_kv = max_n_kv, g.n_batch = n;
    return g;
}

}  // namespace transcribe::canary_qwen
