// SenseVoice encoder graph: query rows in front of the features, the SANM stack, the CTC head.
#include "api.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/int8_product.hpp"
#include "debug.hpp"
#include "sensevoice.hpp"

#include <cmath>
#include <string>

namespace transcribe::sensevoice {
namespace {

// Describes, without computing it, the graph from stacked filter-bank frames to CTC
// log-probabilities. Embedding rows picked by index go in front of the frames, positions are
// added, and the SANM layers run in two stacks, each closed by a norm, before the output head. The
// returned struct hands the caller the input tensors to fill once the graph is allocated, the
// tapped stages for dumps, and the output. A null graph member means the build failed.
ggml_tensor * input(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Returns its argument, so a stage can be wrapped in place without changing the data flow.
ggml_tensor * tap(SenseVoiceEncoderGraph & g, ggml_tensor * t, const std::string & name, const char * stage) {
    ggml_set_name(t, name.c_str());
    dump_mark_output(t);
    g.taps.emplace_back(t, stage);
    return t;
}

// Layers of one stack; the first, middle and last outputs are named "<prefix>.<i>.out".
ggml_tensor * stack(ggml_context * ctx, SenseVoiceEncoderGraph & g, ggml_tensor * x,
                    const std::vector<SanmLayerWeights> & layers, const SanmAttentionParams & ap, const char * prefix,
                    const char * stage) {
    const int n = static_cast<int>(layers.size());
    for (int i = 0; i < n; ++i) {
        x = build_sanm_layer(ctx, x, layers[static_cast<size_t>(i)], ap);
        // The tests run in order, so short stacks get fewer labels: 49 layers tap 0, 24 and 48,
        // two layers tap .0 and .mid, and a single layer only .0. An empty stack returns x
        // untouched.
        const char * which = i == 0 ? ".0" : i == n / 2 ? ".mid" : i == n - 1 ? ".last" : nullptr;
        if (which != nullptr)
            tap(g, x, std::string(prefix) + "." + std::to_string(i) + ".out", (std::string(stage) + which).c_str());
    }
    return x;
}

}  // namespace

SenseVoiceEncoderGraph build_encoder_graph(ggml_context * ctx, const SenseVoiceWeights & w,
                                           const SenseVoiceHParams & hp, int32_t T, int32_t B, bool padded) {
    SenseVoiceEncoderGraph g;
    if (ctx == nullptr || T < 1 || B < 1) {
        engine_log(LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                   static_cast<void *>(ctx), T, B);
        return g;
    }
    // The query rows lengthen the time axis, so positions and masks are sized Tp: 100 frames
    // become 104.
    const int64_t Tp = T + kPrefix, din = hp.d_input;
    // Masks exist only for a padded batch of more than one; otherwise the caller has no mask
    // tensors to fill.
    const bool masks = padded && B > 1;

    ggml_tensor * feats = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, din, T, B), "frontend.in");
    ggml_set_name(feats, "frontend.fbank.lfr.cmvn.out");
    dump_mark_output(feats);
    g.features = feats;
    g.taps.emplace_back(feats, "frontend.lfr.cmvn");
    if (masks) {
        g.attn_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tp, 1, 1, B), "batch.attn_pad_mask");
        g.conv_mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, Tp, B), "batch.conv_pad_mask");
    }
    g.lid_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.lid_idx");
    g.event_emo_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "prefix.event_emo_idx");
    g.textnorm_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.textnorm_idx");
    g.pos = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, din, Tp), "pe.in");

    ggml_tensor * lid = tap(g, ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb", "encoder.prefix.lid");
    ggml_tensor * ee =
        tap(g, ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb", "encoder.prefix.event_emo");
    ggml_tensor * tn =
        tap(g, ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb", "encoder.prefix.textnorm");
    ggml_tensor * x;
    // Both branches keep the order language, event and emotion, text norm, frames. In a batch the
    // four query rows are built once and repeated, so its utterances share the same queries.
    if (B == 1) {
        x = ggml_concat(ctx, ggml_concat(ctx, lid, ee, 1), ggml_concat(ctx, tn, ggml_reshape_2d(ctx, feats, din, T), 1),
                        1);
        x = ggml_reshape_3d(ctx, x, din, Tp, 1);
    } else {
        ggml_tensor * q = ggml_concat(ctx, ggml_concat(ctx, lid, ee, 1), tn, 1);  // [din, 4]
        ggml_tensor * shape = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, din, kPrefix, B);
        x = ggml_concat(ctx, ggml_repeat(ctx, ggml_reshape_3d(ctx, q, din, kPrefix, 1), shape), feats, 1);
    }
    tap(g, x, "enc.input.with_prefix", "encoder.input.with_prefix");
    // Scaling comes before the addition, so the positions go in unscaled. It covers the query rows
    // too; d_model = 512 gives a factor of about 22.6.
    x = ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), g.pos);
    tap(g, x, "enc.embed.out", "encoder.embed.pos_added");

    SanmAttentionParams ap;
    ap.n_heads = hp.n_heads;
    ap.d_model = hp.d_model;
    ap.kernel_size = hp.kernel_size;
    ap.attn_mask = g.attn_mask;
    ap.conv_mask = g.conv_mask;
    ap.use_flash = !masks;

    // The first layer stands apart because it takes rows of width d_input and hands on d_model.
    x = tap(g, build_sanm_layer_in(ctx, x, w.encoders0, ap), "enc.encoders0.0.out", "encoder.encoders0.0");
    x = stack(ctx, g, x, w.encoders, ap, "enc.encoders", "encoder.encoders");
    x = tap(g, layer_norm_eps12(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out", "encoder.after_norm");
    x = stack(ctx, g, x, w.tp_encoders, ap, "enc.tp_encoders", "encoder.tp_encoders");
    x = tap(g, layer_norm_eps12(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out", "encoder.tp_norm");
    ggml_tensor * logits =
        tap(g, ggml_add(ctx, int8_mul_mat(ctx, w.ctc_w, x), w.ctc_b), "ctc.logits.raw", "ctc.logits.raw");
    g.log_probs = ggml_log(ctx, ggml_soft_max(ctx, logits));
    ggml_set_name(g.log_probs, "ctc.log_probs");
    // The output flag keeps the allocator from reusing this tensor's memory before the caller has
    // read it.
    ggml_set_output(g.log_probs);

    // 8192 is the graph's node capacity, which has to grow if many more layers or taps are added;
    // false leaves out gradients.
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.log_probs);
    return g;
}

}  // namespace transcribe::sensevoice
