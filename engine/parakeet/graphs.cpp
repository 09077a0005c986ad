// Parakeet FastConformer encoder graph for whole utterances and padded batches.
#include "api.hpp"
#include "debug.hpp"
#include "parakeet.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace transcribe::parakeet {
namespace {

// The block convolutions and the subsampling ask direct_conv with the same load option but
// different second arguments: true for the blocks, and true for the subsampling only when the
// backend is not Metal. Causal subsampling follows the attention style, and build_encoder_graph
// reads that switch again when it decides whether stage masks are needed.
ConvOptions conv_switches(const ParakeetHParams & hp, const char * backend_name) {
    ConvOptions o;
    // strstr must not be given a null pointer, so a missing backend name becomes an empty string,
    // which matches neither spelling of Metal.
    const char * name = backend_name != nullptr ? backend_name : "";
    o.direct_pw = use_direct_pw_conv(name);
    o.direct_dw = direct_conv(current_options().load.conv_depthwise, true);
    const bool metal = std::strstr(name, "Metal") != nullptr || std::strstr(name, "metal") != nullptr;
    o.direct_dw_subsampling = direct_conv(current_options().load.conv_depthwise, !metal);
    o.causal_subsampling = hp.att_style == ATT_CHUNKED_LIMITED;
    return o;
}

// Null passes straight through, so callers can wrap a ggml_new_tensor call directly. The input
// flag makes ggml's allocator give the tensor its own place at the start of the graph, where the
// caller can write data before compute.
ggml_tensor * input(ggml_tensor * t, const char * name) {
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Called with each stage tensor while block 0 is built; user must be the EncoderGraph being
// filled. Each stage gets a name, but only the five in kStages are kept, and their order there
// fixes the index in g->block0. ggml_set_name copies the text, so the local buffer may go out of
// scope.
void tap_block0_cb(void * user, const char * stage, ggml_tensor * tensor) {
    auto * g = static_cast<EncoderGraph *>(user);
    char name[64];
    std::snprintf(name, sizeof name, "enc.block.0.%s", stage);
    ggml_set_name(tensor, name);
    static const char * const kStages[5] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};
    for (int i = 0; i < 5; ++i) {
        if (std::strcmp(stage, kStages[i]) == 0) {
            g->block0[i] = tensor;
            dump_mark_output(tensor);
        }
    }
}

// Block settings both graphs share.
ConformerContext block_context(const ParakeetHParams & hp, const ConvOptions & opts, int32_t kv_type_code) {
    // Only settings that do not depend on the attention window or on caches are set here. Each
    // builder then adds its own context sizes, masks and convolution padding, and the streaming
    // one adds its cache tensors per layer.
    ConformerContext cc;
    cc.d_model = hp.d_model;
    cc.n_head = hp.n_heads;
    cc.conv_kernel = hp.conv_kernel;
    cc.flash_kv_type = kv_type_code;
    // Flash attention starts as on, and flash_attn_override receives it by reference so that it
    // can change it. The second flag is needed for the call but has no use here.
    bool flash = true, unused = true;
    flash_attn_override(flash, unused);
    cc.use_flash = flash;
    cc.direct_pw = opts.direct_pw;
    cc.direct_dw = opts.direct_dw;
    return cc;
}

// The prompt MLP over the features with a per-frame one-hot prompt appended; null on failure.
ggml_tensor * apply_prompt(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp, ggml_tensor * x,
                           int64_t T, int64_t B, EncoderGraph & g, const char * who) {
    // x is also handed out as final_out, although the MLP consumes it. Without the output flag the
    // allocator could reuse its memory for later nodes before the caller reads it.
    ggml_set_output(x);
    ggml_tensor * prompt = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_prompts, T, B, 1);
    if (prompt == nullptr) {
        engine_log(LOG_ERROR, "%s: failed to allocate prompt.one_hot.in tensor", who);
        return nullptr;
    }
    g.prompt_in = input(prompt, "prompt.one_hot.in");
    // Joining along dimension 0 widens each frame and leaves T and B alone, so both tensors must
    // agree on those. With d_model 1024 and 128 prompts, w.prompt_w0 must take 1152 values per
    // frame. The caller has to fill prompt_in before compute.
    ggml_tensor * cat = ggml_concat(ctx, x, prompt, 0);
    ggml_tensor * y = ggml_add(ctx, ggml_mul_mat(ctx, w.prompt_w0, cat), w.prompt_b0);
    y = ggml_relu(ctx, y);
    y = ggml_add(ctx, ggml_mul_mat(ctx, w.prompt_w2, y), w.prompt_b2);
    ggml_set_name(y, "enc.prompted");
    dump_mark_output(y);
    return y;
}

}  // namespace

// Fills an S by S mask that is added to attention scores: 0 lets row i see column j, minus
// infinity hides it. Frames are grouped in chunks of right + 1, and a frame sees its whole chunk
// plus left / w earlier chunks. With left 2, right 1 and S 6, w is 2 and k is 1, so frame 4 is in
// chunk 2 and sees columns 2 to 5, and frame 5 sees the same.
void fill_chunked_mask(std::vector<float> & mask, int32_t S, int32_t left, int32_t right) {
    const float neg = -std::numeric_limits<float>::infinity();
    mask.assign(static_cast<size_t>(S) * S, neg);
    const int32_t w = right + 1;
    if (w <= 0) return;  // refused at load; every cell stays hidden
    // Integer division drops a partial chunk: left 3 with w 2 still gives one earlier chunk.
    const int32_t k = left / w;
    for (int32_t i = 0; i < S; ++i) {
        const int32_t b = i / w;
        const int32_t lo = std::max(b - k, 0) * w;
        // The last chunk may be short, so its end is clamped to S. The start is clamped to chunk 0
        // in the same way for the first frames.
        const int32_t hi = std::min((b + 1) * w, S);
        for (int32_t j = lo; j < hi; ++j) mask[static_cast<size_t>(i) * S + j] = 0.0f;
    }
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                                 int32_t n_mel_frames, int32_t kv_type_code, const char * backend_name,
                                 const ChunkConfig * chunk, int32_t batch, bool batched) {
    EncoderGraph g;
    const ConvOptions opts = conv_switches(hp, backend_name);
    if (ctx == nullptr || n_mel_frames <= 0) {
        engine_log(LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                   n_mel_frames);
        return g;
    }
    // This check must come before the mel check, which divides by the factor; past this point it
    // is known to be 8.
    if (hp.subsampling_factor != 8) {
        engine_log(LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                   hp.subsampling_factor);
        return g;
    }
    // For example 80 or 128 mels pass, while 100 is refused because it leaves a remainder of 4.
    if (hp.num_mels < 1 || hp.num_mels % hp.subsampling_factor != 0) {
        engine_log(LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.num_mels,
                   hp.subsampling_factor);
        return g;
    }
    // A batch of zero or less is built as a single utterance.
    const int32_t B = std::max(batch, 1);
    ggml_tensor * mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, B);
    if (mel == nullptr) {
        engine_log(LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
        return g;
    }
    input(mel, "mel.in");
    dump_mark_output(mel);
    // Stage masks are requested only for a padded batch with non-causal subsampling. In the causal
    // case masks keeps its default value, and that is what stage_masks receives below.
    const bool want_masks = batched && B > 1 && !opts.causal_subsampling;
    SubsamplingMasks masks;
    ggml_tensor * x = build_conformer_subsampling(ctx, w.pre_encode, mel, opts, "enc.pre_encode", "parakeet",
                                                  want_masks ? &masks : nullptr);
    if (x == nullptr) return g;
    g.pre_encode_out = x;
    dump_mark_output(x);
    if (hp.xscaling) {
        // The factor is the square root of the model width, for instance 32 for d_model 1024.
        // pre_encode_out was stored before this step and therefore stays unscaled.
        x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
        ggml_set_name(x, "enc.pre_encode.xscaled");
    }
    // The frame count is read from the subsampled tensor, so the input shapes below follow
    // whatever the subsampling really produced.
    const int32_t T = static_cast<int32_t>(x->ne[1]);
    g.n_frames = T;
    // The plain chunked style uses the chunk mask in every case. The style with right context uses
    // it only when a ChunkConfig is given, and otherwise falls back to the left and right window.
    const bool chunked = hp.att_style == ATT_CHUNKED_LIMITED || (hp.att_style == ATT_CHUNKED_LIMITED_WITH_RC && chunk);
    // Number of relative positions. With full or chunk-masked attention over T frames the offsets
    // run from -(T - 1) to T - 1, so T 50 needs 99. A limited window needs one per reachable
    // offset, so left 128 and right 128 need 257.
    const int64_t P = (chunked || hp.att_context_left < 0 || hp.att_context_right < 0)
                          ? 2 * static_cast<int64_t>(T) - 1
                          : static_cast<int64_t>(hp.att_context_left) + hp.att_context_right + 1;
    g.pos_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_model, P), "pos_emb.in");
    if (chunked) g.chunk_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, T, 1, 1), "attn.chunked_mask.in");
    // A mask is needed only if part of the window is padding. With T 40 and valid_frames 32 it is
    // created; a negative count, or one of 40 or more, leaves conv_mask unset.
    if (chunk != nullptr && chunk->valid_frames >= 0 && chunk->valid_frames < T)
        g.conv_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, 1, 1), "conv.pad_mask.in");
    // In a real batch each utterance has its own length, so both masks gain a batch dimension: the
    // fourth for attention, the third for convolution. The batch mask replaces a conv_mask made
    // just above.
    if (batched && B > 1) {
        g.stage_masks = masks;
        g.att_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, 1, B), "attn.pad_mask.in");
        g.conv_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, B, 1), "conv.pad_mask.batch.in");
    }

    ConformerContext cc = block_context(hp, opts, kv_type_code);
    cc.att_context_left = hp.att_context_left;
    cc.att_context_right = hp.att_context_right;
    cc.chunked = chunked ? 1 : 0;
    cc.chunk_mask = g.chunk_mask;
    cc.pad_mask = g.att_pad_mask;
    cc.conv_pad_left = hp.conv_context_left;
    cc.conv_pad_right = hp.conv_context_right;
    cc.conv_mask = g.conv_mask;
    cc.conv_norm_ln = hp.conv_norm == CONV_NORM_LAYER;
    if (chunked) {
        // The chunk mask replaces the left/right window.
        cc.att_context_left = -1;
        cc.att_context_right = -1;
    }

    const int32_t L = hp.n_layers;
    g.layer_outs.assign(static_cast<size_t>(L), nullptr);
    // The hook holds the address of the local g and is passed for block 0 only, so g must stay in
    // place while that block is built.
    TensorHook hook{tap_block0_cb, &g};
    for (int32_t i = 0; i < L; ++i) {
        const ConformerLayer view = conformer_view(w.layers[static_cast<size_t>(i)], cc.conv_norm_ln);
        x = build_conformer_block(ctx, x, g.pos_in, view, cc, i == 0 ? &hook : nullptr);
        // A fresh EncoderGraph is returned so that the caller does not see the inputs and layer
        // outputs gathered so far.
        if (x == nullptr) return EncoderGraph{};
        g.layer_outs[static_cast<size_t>(i)] = x;
        // Reference points for checking the middle and the end of the stack. With 17 layers they
        // are blocks 8 and 16; with 2 layers both are block 1; with a single layer neither is set.
        if (i >= 1 && i == L / 2) {
            g.mid_out = x;
            g.mid_index = i;
            dump_mark_output(x);
        }
        if (i >= 1 && i == L - 1) {
            g.last_out = x;
            g.last_index = i;
            dump_mark_output(x);
        }
    }
    ggml_set_name(x, "enc.final");
    dump_mark_output(x);
    g.final_out = x;
    ggml_tensor * out = x;
    if (hp.has_prompt) {
        out = apply_prompt(ctx, w, hp, x, T, B, g, "parakeet encoder");
        if (out == nullptr) return EncoderGraph{};
    }
    ggml_set_output(out);
    g.output = out;
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    // Expanding from the output walks back through its sources, so every node the result depends
    // on enters the graph in compute order. mel_in is assigned last, once nothing can fail any
    // more.
    ggml_build_forward_expand(g.graph, out);
    if (hp.has_prompt) ggml_build_forward_expand(g.graph, g.final_out);
    g.mel_in = mel;
    return g;
}

EncoderGraph build_stream_encoder_graph(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                                        int32_t n_mel_frames, int32_t drop, StreamCacheIO & io, int32_t kv_type_code,
                                        const char * backend_name) {
    EncoderGraph g;
    const ConvOptions opts = conv_switches(hp, backend_name);
    if (ctx == nullptr || n_mel_frames <= 0) {
        engine_log(LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                   static_cast<void *>(ctx), n_mel_frames);
        return g;
    }
    if (hp.subsampling_factor != 8) {
        engine_log(LOG_ERROR, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                   hp.subsampling_factor);
        return g;
    }
    // conv_switches turns on causal subsampling for this style only, and the blocks below are set
    // to chunked attention unconditionally.
    if (hp.att_style != ATT_CHUNKED_LIMITED) {
        engine_log(LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return g;
    }
    const size_t n_layers = static_cast<size_t>(hp.n_layers);
    // Each layer reads its own pair of cache tensors by index, so the vectors must match the layer
    // count before anything is built.
    if (io.channel_in.size() != n_layers || io.time_in.size() != n_layers) {
        engine_log(LOG_ERROR,
                   "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
                   "time=%zu)",
                   hp.n_layers, io.channel_in.size(), io.time_in.size());
        return g;
    }
    ggml_tensor * mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels);
    if (mel == nullptr) return g;
    input(mel, "stream.mel.in");
    ggml_tensor * x =
        build_conformer_subsampling(ctx, w.pre_encode, mel, opts, "stream.enc.pre_encode", "parakeet stream", nullptr);
    if (x == nullptr) return g;
    if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
    // Removes the first drop subsampled frames. With 10 frames and drop 2, the view starts two
    // rows in and keeps 8; ggml_cont copies it into contiguous memory for the blocks. A drop that
    // would leave no frame is refused.
    if (drop > 0) {
        if (drop >= x->ne[1]) {
            engine_log(LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop,
                       static_cast<long long>(x->ne[1]));
            return g;
        }
        x = ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], x->ne[1] - drop, x->ne[2], x->nb[1], x->nb[2],
                                        static_cast<size_t>(drop) * x->nb[1]));
    }
    const int32_t T = static_cast<int32_t>(x->ne[1]);
    g.n_frames = T;
    const int64_t Lc = io.channel_in[0]->ne[1];
    const int64_t Kt = io.time_in[0]->ne[0];
    // Keys and values are cached directly only if both vectors cover all layers and dumping is
    // off. Otherwise the layers use the channel cache, so the caller must read back the outputs of
    // the mode that was chosen.
    const bool kv_mode = !dump_enabled() && io.k_in.size() == n_layers && io.v_in.size() == n_layers;
    // T queries look at Lc cached plus T new frames, so offsets run from -(T - 1) to T - 1 + Lc.
    // With T 2 and Lc 70 that makes 73 positions.
    const int64_t P = 2 * static_cast<int64_t>(T) + Lc - 1;
    const bool memo = io.pos_len == P && io.pos_proj.size() == n_layers;
    // Projections kept for the same P replace the position input. In that case pos_in stays unset
    // and the caller has nothing to upload for it.
    if (!memo) g.pos_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_model, P), "stream.pos_emb.in");
    // One row per new frame, one column per cached or new frame.
    g.chunk_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T + Lc, T, 1, 1), "stream.attn.chunked_mask.in");
    // The graph is created before the blocks here because they receive it through cc.graph. The
    // cache outputs are not expanded anywhere in this function, so they have to enter the graph
    // while the blocks are built.
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }

    ConformerContext cc = block_context(hp, opts, kv_type_code);
    cc.att_context_left = -1;
    cc.att_context_right = -1;
    cc.chunked = 1;
    cc.chunk_mask = g.chunk_mask;
    cc.conv_pad_left = hp.conv_context_left;
    cc.conv_pad_right = hp.conv_context_right;
    cc.conv_norm_ln = hp.conv_norm == CONV_NORM_LAYER;
    cc.graph = g.graph;

    // Entries start as null and are set only after their block is built. In key/value mode
    // channel_out therefore stays null for all layers.
    io.channel_out.assign(n_layers, nullptr);
    io.time_out.assign(n_layers, nullptr);
    if (kv_mode) {
        io.k_out.assign(n_layers, nullptr);
        io.v_out.assign(n_layers, nullptr);
    }
    char name[64];
    // Creates one named cache tensor for layer i. The output flag keeps its memory from being
    // reused, so the caller can read it after compute and feed it to the next chunk. The shared
    // name buffer is fine because ggml copies the name.
    auto output = [&](int64_t a, int64_t b, const char * fmt, size_t i) {
        ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b);
        if (t == nullptr) return t;
        std::snprintf(name, sizeof name, fmt, static_cast<int>(i));
        ggml_set_name(t, name);
        ggml_set_output(t);
        return t;
    };
    for (size_t i = 0; i < n_layers; ++i) {
        ggml_tensor * tm = output(Kt, hp.d_model, "stream.cache_tm_out.%d", i);
        ggml_tensor *ko = nullptr, *vo = nullptr, *ch = nullptr;
        if (kv_mode) {
            ko = output(hp.d_model, Lc, "stream.cache_k_out.%d", i);
            vo = output(hp.d_model, Lc, "stream.cache_v_out.%d", i);
            if (ko == nullptr || vo == nullptr) return EncoderGraph{};
        } else {
            ch = output(hp.d_model, Lc, "stream.cache_ch_out.%d", i);
            if (ch == nullptr) return EncoderGraph{};
        }
        if (tm == nullptr) return EncoderGraph{};
        // A copy per layer keeps one layer's cache pointers out of the next one's context.
        ConformerContext lc = cc;
        lc.att_cache_in = io.channel_in[i];
        lc.att_cache_out = ch;
        lc.conv_cache_in = io.time_in[i];
        lc.conv_cache_out = tm;
        if (kv_mode) {
            lc.k_cache_in = io.k_in[i];
            lc.v_cache_in = io.v_in[i];
            lc.k_cache_out = ko;
            lc.v_cache_out = vo;
        }
        if (memo) lc.pos_proj = io.pos_proj[i];
        const ConformerLayer view = conformer_view(w.layers[i], cc.conv_norm_ln);
        x = build_conformer_block(ctx, x, g.pos_in, view, lc, nullptr);
        if (x == nullptr) return EncoderGraph{};
        io.time_out[i] = tm;
        if (kv_mode) {
            io.k_out[i] = ko;
            io.v_out[i] = vo;
        } else {
            io.channel_out[i] = ch;
        }
    }
    ggml_set_name(x, "enc.final");
    g.final_out = x;
    ggml_tensor * out = x;
    if (hp.has_prompt) {
        out = apply_prompt(ctx, w, hp, x, T, 1, g, "parakeet streaming encoder");
        if (out == nullptr) return EncoderGraph{};
    }
    ggml_set_output(out);
    g.output = out;
    ggml_build_forward_expand(g.graph, out);
    // With a prompt, both the prompted output and the encoder result before it belong to the
    // graph.
    if (hp.has_prompt) ggml_build_forward_expand(g.graph, g.final_out);
    g.mel_in = mel;
    return g;
}

}  // namespace transcribe::parakeet
