// Moonshine graphs: the convolution stem and encoder layers, the decoder key/value cache and the
// cross-attention projection (the decoder's graphs are blocks/rotary_transformer's).
#include "api.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/gelu.hpp"
#include "debug.hpp"
#include "moonshine/moonshine.hpp"

#include <cstdio>

namespace transcribe::moonshine {

using rotary_transformer::attend;
using rotary_transformer::linear;
using rotary_transformer::rope;

namespace {

// Returns the tensor it was given, so that naming it and marking it for a dump can be wrapped
// around an expression while the graph is being built.
ggml_tensor * mark(ggml_tensor * t, const char * name) {
    name_tensor(t, name);
    dump_mark_output(t);
    return t;
}

// Takes x channels first, [D, T], and returns the result projected by wo. The caller adds the
// residual and has already normalised x.
ggml_tensor * encoder_self_attention(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, ggml_tensor * wq,
                                     ggml_tensor * wk, ggml_tensor * wv, ggml_tensor * wo, const MoonshineHParams & hp,
                                     int32_t H, int32_t D, bool flash) {
    const HeadGeometry g = head_geometry(D, H, hp.pad_head_dim_to_multiple_of, hp.partial_rotary_factor);
    const int64_t T = x->ne[1];
    // Splits one projection into H heads. The rotation comes before the permute because ggml's
    // rotary operation takes its positions along the third dimension, which is still time there.
    // Values are not rotated: only queries and keys carry position. The permuted tensor is a
    // strided view, so ggml_cont makes it contiguous.
    auto heads = [&](ggml_tensor * w, bool rotate) {
        ggml_tensor * t = ggml_reshape_3d(ctx, linear(ctx, w, x), g.hd, H, T);
        if (rotate) t = rope(ctx, t, pos, g.n_rot, hp.rope_theta);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [hd, T, H]
    };
    ggml_tensor * o = attend(ctx, heads(wq, true), heads(wk, true), heads(wv, false), nullptr, g.hd, g.hp, flash);
    return linear(ctx, wo, o);
}

ggml_tensor * stem_conv(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * bias, ggml_tensor * x_time_major,
                        int stride) {
    // Input and output are time first. The stem is unpadded, as encoder_length assumes; if the two
    // disagreed, pos_ids would no longer match the number of frames.
    ggml_tensor * y = conv1d_im2col(ctx, kernel, x_time_major, stride, 0, 1);  // [L, C]
    // Reshaped to [1, C], the bias broadcasts one value per channel over all frames.
    if (bias != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    return y;
}

}  // namespace

// Frames left after the three unpadded convolutions, or 0 when the parameters are unusable or the
// audio is too short. With kernels 127, 7, 3 and strides 64, 3, 2, 16000 samples give 249, then
// 81, then 40 frames; 895 samples are the fewest that give one frame.
int32_t encoder_length(const MoonshineHParams & hp, int64_t N) {
    if (hp.conv_kernel_sizes.size() < 3 || hp.conv_strides.size() < 3) return 0;
    const int64_t k0 = hp.conv_kernel_sizes[0], k1 = hp.conv_kernel_sizes[1], k2 = hp.conv_kernel_sizes[2];
    const int64_t s0 = hp.conv_strides[0], s1 = hp.conv_strides[1], s2 = hp.conv_strides[2];
    if (k0 <= 0 || k1 <= 0 || k2 <= 0 || s0 <= 0 || s1 <= 0 || s2 <= 0) return 0;
    // Each length is compared with its kernel before dividing: C++ division truncates toward zero,
    // so (126 - 127) / 64 + 1 would report one frame where there is none.
    if (N < k0) return 0;
    const int64_t L1 = (N - k0) / s0 + 1;
    if (L1 < k1) return 0;
    const int64_t L2 = (L1 - k1) / s1 + 1;
    const int64_t T = L2 >= k2 ? (L2 - k2) / s2 + 1 : 0;
    return T >= 1 && T <= INT32_MAX ? static_cast<int32_t>(T) : 0;
}

// Only builds the graph; the caller allocates it, fills audio_in and pos_ids and computes it.
// T_enc is set last, so every early return leaves it and the graph unset.
MoonshineEncoderGraph build_encoder_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          int32_t N, bool flash) {
    MoonshineEncoderGraph r;
    if (ctx == nullptr || N <= 0) {
        engine_log(LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void *>(ctx), N);
        return r;
    }
    const int32_t T = encoder_length(hp, N);
    if (T < 1) {
        engine_log(LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", N);
        return r;
    }
    const int32_t De = hp.enc_d_model;
    r.audio_in = mark(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N), "enc.audio.in");
    ggml_set_input(r.audio_in);
    r.pos_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "enc.pos_ids");
    ggml_set_input(r.pos_ids);

    // The stem switches layout at each stage: stem_conv works time first, while the norm weights
    // and the encoder layers need channels first. Hence the transposes, each made contiguous by
    // ggml_cont.
    ggml_tensor * x = stem_conv(ctx, w.conv0_w, nullptr, ggml_reshape_2d(ctx, r.audio_in, N, 1), hp.conv_strides[0]);
    x = ggml_tanh(ctx, x);
    r.conv1 = mark(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv1.out");  // [c0, L1]
    const int64_t c0 = r.conv1->ne[0], L1 = r.conv1->ne[1];
    // ggml forms groups along the third dimension, which is 1 here, so one mean and variance cover
    // all channels and frames. Every output frame therefore depends on the whole clip, and padding
    // the audio changes all of them.
    ggml_tensor * gn = ggml_group_norm(ctx, ggml_reshape_4d(ctx, r.conv1, c0, L1, 1, 1), hp.groupnorm_num_groups,
                                       hp.groupnorm_eps);
    gn = ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, gn, c0, L1), w.norm_w), w.norm_b);
    r.groupnorm = mark(gn, "enc.groupnorm.out");
    x = stem_conv(ctx, w.conv1_w, w.conv1_b, ggml_cont(ctx, ggml_transpose(ctx, r.groupnorm)), hp.conv_strides[1]);
    r.conv2 = mark(ggml_cont(ctx, ggml_transpose(ctx, gelu_erf(ctx, x, on_host(w.conv1_w)))), "enc.conv2.out");
    x = stem_conv(ctx, w.conv2_w, w.conv2_b, ggml_cont(ctx, ggml_transpose(ctx, r.conv2)), hp.conv_strides[2]);
    r.conv3 = mark(ggml_cont(ctx, ggml_transpose(ctx, gelu_erf(ctx, x, on_host(w.conv2_w)))), "enc.conv3.out");
    x = r.conv3;

    char name[64];
    for (size_t i = 0; i < w.enc_layers.size(); ++i) {
        const MoonshineEncoderLayerWeights & l = w.enc_layers[i];
        // Attention and feed-forward each read a normalised copy and add their result to the
        // unnormalised x, which is why a final norm follows the last layer.
        ggml_tensor * a = layer_norm(ctx, x, l.norm_attn, nullptr);
        x = ggml_add(ctx, x, encoder_self_attention(ctx, a, r.pos_ids, l.q, l.k, l.v, l.out, hp, hp.enc_n_heads, De, flash));
        ggml_tensor * b = layer_norm(ctx, x, l.norm_ffn, nullptr);
        ggml_tensor * h = linear(ctx, l.fc1_w, b);
        if (l.fc1_b != nullptr) h = ggml_add(ctx, h, l.fc1_b);
        h = linear(ctx, l.fc2_w, gelu_erf(ctx, h, on_host(l.fc1_w)));
        if (l.fc2_b != nullptr) h = ggml_add(ctx, h, l.fc2_b);
        x = ggml_add(ctx, x, h);
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        r.blocks.push_back(mark(x, name));
    }
    r.output = mark(layer_norm(ctx, x, w.enc_final_norm, nullptr), "enc.final");
    // Marking it as an output keeps the graph allocator from reusing its memory before the caller
    // reads it.
    ggml_set_output(r.output);
    r.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (r.graph == nullptr) {
        engine_log(LOG_ERROR, "moonshine encoder: ggml_new_graph_custom failed");
        return r;
    }
    // Without this, pos_ids could be unreachable from the output, would get no memory at
    // allocation, and the caller could not write the positions.
    ggml_build_forward_expand(r.graph, r.pos_ids);  // an input even when no dimension rotates
    ggml_build_forward_expand(r.graph, r.output);
    r.T_enc = T;
    return r;
}

// T_enc, D and L must cover what build_cross_kv_graph later writes: T_enc * D elements per decoder
// layer, in both cross tensors.
bool kv_cache_init(MoonshineKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t D, int32_t L,
                   int32_t type) {
    return encdec::kv_cache_init(cache, backend, n_ctx, T_enc, D, L, type, "moonshine");
}

bool kv_cache_init_batched(MoonshineKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc_max,
                           int32_t D, int32_t L, int32_t n, int32_t type) {
    return encdec::kv_cache_init_batched(cache, backend, n_ctx, T_enc_max, D, L, n, type, "moonshine");
}

// Projects the encoder output into each decoder layer's cross-attention keys and values and stores
// them in the cache, which must be initialised first. Heads are not split here.
MoonshineCrossKvGraph build_cross_kv_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                           const MoonshineKvCache & cache, int32_t T_enc) {
    MoonshineCrossKvGraph r;
    if (ctx == nullptr || T_enc <= 0) {
        engine_log(LOG_ERROR, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void *>(ctx), T_enc);
        return r;
    }
    const int32_t D = hp.dec_d_model;
    r.encoder_out = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T_enc), "dec.encoder_out");
    ggml_set_input(r.encoder_out);
    r.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (r.graph == nullptr) {
        engine_log(LOG_ERROR, "moonshine cross_kv: ggml_new_graph_custom failed");
        return r;
    }
    const size_t es = ggml_element_size(cache.kv_cross_k);
    const int64_t len = static_cast<int64_t>(T_enc) * D;
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        // Layers are packed by this T_enc, so a reader must use the same value. With D = 288,
        // T_enc = 40 and 2-byte elements a layer takes 23040 bytes, and layer 2 starts at 46080.
        const size_t off = l * static_cast<size_t>(len) * es;
        ggml_tensor * k = linear(ctx, w.dec_layers[l].cross_k, r.encoder_out);
        ggml_tensor * v = linear(ctx, w.dec_layers[l].cross_v, r.encoder_out);
        // Nothing in this graph consumes the copies, so each must be expanded as a root or it
        // would never run.
        ggml_build_forward_expand(r.graph, ggml_cpy(ctx, k, ggml_view_2d(ctx, cache.kv_cross_k, D, T_enc, D * es, off)));
        ggml_build_forward_expand(r.graph, ggml_cpy(ctx, v, ggml_view_2d(ctx, cache.kv_cross_v, D, T_enc, D * es, off)));
    }
    return r;
}

// The graph has no per-utterance lengths: rows past the end of a shorter utterance are projected
// and stored like the rest, so whatever reads the cache must leave them out.
MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineWeights & w,
                                                   const MoonshineHParams & hp, const MoonshineKvCache & cache,
                                                   int32_t T_enc_max, int32_t n) {
    MoonshineCrossKvGraph r;
    if (ctx == nullptr || T_enc_max <= 0 || n <= 0) return r;
    const int32_t D = hp.dec_d_model;
    r.encoder_out = name_tensor(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T_enc_max, n), "dec.encoder_out");
    ggml_set_input(r.encoder_out);
    r.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (r.graph == nullptr) return r;
    const size_t es = ggml_element_size(cache.kv_cross_k);
    const size_t row = static_cast<size_t>(D) * es, utt = row * T_enc_max;
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        // Layer is the outer index and utterance the inner one. With D = 288, T_enc_max = 40, n =
        // 4 and 2-byte elements, utterance u of layer l starts at l * 92160 + u * 23040, so n and
        // T_enc_max must match those the cache is read with.
        const size_t off = l * utt * n;
        ggml_tensor * k = linear(ctx, w.dec_layers[l].cross_k, r.encoder_out);
        ggml_tensor * v = linear(ctx, w.dec_layers[l].cross_v, r.encoder_out);
        ggml_build_forward_expand(r.graph,
                                  ggml_cpy(ctx, k, ggml_view_3d(ctx, cache.kv_cross_k, D, T_enc_max, n, row, utt, off)));
        ggml_build_forward_expand(r.graph,
                                  ggml_cpy(ctx, v, ggml_view_3d(ctx, cache.kv_cross_v, D, T_enc_max, n, row, utt, off)));
    }
    return r;
}

}  // namespace transcribe::moonshine
