// Moonshine streaming graphs: the frame embedder and sliding-window encoder, the position
// adapter, and the cross-attention graphs (whole cache, batched cache, the per-frame projection
// kept on the host, and the upload of the host store into the cache).
#include "api.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/gelu.hpp"
#include "debug.hpp"
#include "moonshine_streaming/moonshine_streaming.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace transcribe::moonshine_streaming {
namespace {

// Returns the tensor it was given, so a call can wrap an expression in the middle of a graph
// without changing the data flow.
ggml_tensor * mark(ggml_tensor * t, const char * name) {
    name_tensor(t, name);
    dump_mark_output(t);
    return t;
}

// [C, L] frame-major -> 4 zeros of history -> causal stride-2 convolution -> [C_out, L_out].
ggml_tensor * causal_conv(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kernel, ggml_tensor * bias) {
    // The transpose is only a view with swapped strides, so it is made contiguous before the
    // padding and the convolution read it.
    ggml_tensor * t = ggml_cont(ctx, ggml_transpose(ctx, x));  // [L, C]
    // The zeros go on the left of the time axis only. The kernels are bound 5 wide, so 4 zeros let
    // output step 0 see frame 0 and nothing later. The length becomes (L + 4 - 5) / 2 + 1, which
    // is L / 2 rounded up: 5 frames pad to 9 and give 3. encoder_frames counts on exactly this
    // rounding.
    t = ggml_pad_ext(ctx, t, 4, 0, 0, 0, 0, 0, 0, 0);
    ggml_tensor * y = conv1d_im2col(ctx, kernel, t, 2, 0, 1);  // [L_out, C_out]
    // The bias has one value per output channel; shaped [1, C_out] it broadcasts over the time
    // steps.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    // The result is still time-major, which is why build_encoder_graph transposes it after both
    // convolutions.
    return y;
}

// Queries, keys and values all come from the same normalised states h, and the mask alone limits
// which frames see each other. The projections are H * hd wide, which may be narrower than the
// model width, and l.out maps the result back so that the caller can add it to the residual.
ggml_tensor * encoder_self_attention(ggml_context * ctx, ggml_tensor * h, ggml_tensor * mask,
                                     const MoonshineStreamingEncoderLayerWeights & l,
                                     const MoonshineStreamingHParams & hp, bool flash) {
    const int32_t H = hp.enc_n_heads, hd = hp.enc_head_dim;
    const int32_t hp_w = rotary_transformer::padded_head_width(hd, hp.pad_head_dim_to_multiple_of);
    const int64_t T = h->ne[1];
    auto heads = [&](ggml_tensor * w) {
        ggml_tensor * t = ggml_reshape_3d(ctx, rotary_transformer::linear(ctx, w, h), hd, H, T);
        // Swapping the head and time axes makes the head a batch axis for the attention product;
        // the permuted view is then copied to contiguous memory.
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [hd, T, H]
    };
    // ggml's flash attention takes a half-precision mask. Both values in use, 0 and minus
    // infinity, survive the cast unchanged.
    ggml_tensor * m16 = ggml_cast(ctx, mask, GGML_TYPE_F16);
    ggml_tensor * o = rotary_transformer::attend(ctx, heads(l.q), heads(l.k), heads(l.v), m16, hd, hp_w, flash);
    return rotary_transformer::linear(ctx, l.out, o);
}

// Projects the adapted encoder states through the cross-attention matrices of the decoder layers
// and writes the results straight into the cache. The cache is packed by layer, then utterance,
// then frame, using the T and B of this call and not the capacity of the cache. With D=4, T=3, B=2
// and 4-byte elements, a row is 16 bytes, an utterance 48, and layer 1 starts at byte 96. A reader
// has to use the same T and B.
void project_into(ggml_context * ctx, ggml_cgraph * gf, const MoonshineStreamingModel & m, ggml_tensor * input,
                  const MoonshineKvCache & cache, int64_t T, int64_t B) {
    const int64_t D = m.hparams.dec_d_model;
    // The strides computed from the key tensor are also used for the value tensor, so the two must
    // share one element type.
    const size_t es = ggml_element_size(cache.kv_cross_k);
    const size_t row = static_cast<size_t>(D) * es, utt = row * static_cast<size_t>(T);
    for (size_t l = 0; l < m.weights.dec_layers.size(); ++l) {
        const size_t off = l * utt * static_cast<size_t>(B);
        ggml_tensor * k = rotary_transformer::linear(ctx, m.weights.dec_layers[l].cross_k, input);
        ggml_tensor * v = rotary_transformer::linear(ctx, m.weights.dec_layers[l].cross_v, input);
        // No later node reads the copies, so they are added to the graph by hand; otherwise they
        // would not run. The copy also converts to the element type of the cache.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_3d(ctx, cache.kv_cross_k, D, T, B, row, utt, off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_3d(ctx, cache.kv_cross_v, D, T, B, row, utt, off)));
    }
}

}  // namespace

// Counts whole frames of N samples, then halves twice, rounding up, once for each stride-2
// convolution. With N=80, 800 samples give 10 frames, then 5, then 3. Fewer than N samples give 0,
// which build_encoder_graph treats as too short.
int32_t encoder_frames(int32_t n, int32_t N) {
    if (N < 1 || n < 1) return 0;
    const int32_t A = n / N;
    if (A < 1) return 0;
    const int32_t T1 = (A + 1) / 2;
    return T1 < 1 ? 0 : (T1 + 1) / 2;
}

// Fills a T x T additive mask, row i being the frame that looks and column j the frame looked at.
// The left window counts the frame itself, while the right window is an exclusive bound: left=2,
// right=2 lets frame 1 see frames 0, 1 and 2 but not 3. A right window of 0 or 1 means no
// look-ahead, and left must be at least 1 for a frame to see itself.
void fill_swa_mask(int32_t T, int32_t left, int32_t right, float * mask) {
    const float neg_inf = -std::numeric_limits<float>::infinity();
    for (int32_t i = 0; i < T; ++i)
        for (int32_t j = 0; j < T; ++j) {
            const int32_t back = i - j, ahead = j - i;
            const bool open = (back >= 0 && back < left) || (ahead > 0 && ahead < right);
            // The cast comes before the product, so the index is computed in size_t and not in 32
            // bits.
            mask[static_cast<size_t>(i) * T + j] = open ? 0.0f : neg_inf;
        }
}

bool should_dump_block(int32_t i, int32_t n) {
    if (n <= 8 || i == 0 || i == n - 1) return true;
    const double q = n - 1;
    for (double f : {q / 4.0, q / 2.0, 3.0 * q / 4.0})
        if (i == static_cast<int32_t>(std::nearbyint(f))) return true;
    return false;
}

// Builds the graph from raw samples to encoder states without computing anything. Before the
// compute, the caller has to fill audio_in and one mask per layer. r.graph and r.T are set last,
// so the early returns on bad input carry neither.
EncoderGraph build_encoder_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int32_t n, bool flash) {
    EncoderGraph r;
    if (ctx == nullptr || n <= 0) {
        engine_log(LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                   static_cast<void *>(ctx), n);
        return r;
    }
    // encoder_frames returns 0 for N < 1, so it can run before N is checked. The check below must
    // stay ahead of n % N, which would otherwise divide by zero.
    const int32_t N = hp.frame_len, T = encoder_frames(n, N);
    if (N < 1 || T < 1) {
        engine_log(LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d \xE2\x86\x92 T_enc=0)", n);
        return r;
    }
    if (n % N != 0) {
        engine_log(LOG_ERROR,
                   "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                   "before calling)",
                   n, N);
        return r;
    }
    const int32_t A = n / N, L = hp.enc_n_layers;
    r.audio_in = mark(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n), "enc.audio.in");
    ggml_set_input(r.audio_in);
    // The samples become A rows of N, and ggml_norm works along a row, so a frame is centred and
    // scaled by its own mean and variance. The epsilon keeps a silent frame, whose variance is 0,
    // from dividing by zero.
    ggml_tensor * x = ggml_norm(ctx, ggml_reshape_2d(ctx, r.audio_in, N, A), hp.cmvn_eps);
    r.cmvn = mark(x, "enc.embedder.cmvn.out");
    // The gain is stored as a logarithm, a single value; the exponential keeps it positive.
    ggml_tensor * y = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
    // This is asinh(y) written as log(y + sqrt(y * y + 1)): close to linear near 0 and logarithmic
    // for large values. For example, 0 stays 0 and 10 becomes about 3.0.
    x = ggml_log(ctx, ggml_add(ctx, y, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, y), 1.0f, 1.0f))));
    r.comp = mark(x, "enc.embedder.comp.out");
    r.linear = mark(ggml_silu(ctx, rotary_transformer::linear(ctx, w.linear, x)), "enc.embedder.linear.out");
    x = ggml_silu(ctx, causal_conv(ctx, r.linear, w.conv1_w, w.conv1_b));
    r.conv1 = mark(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.embedder.conv1.out");
    // The first convolution doubles the channels and is followed by SiLU; the second brings them
    // back to the encoder width and has no activation.
    x = causal_conv(ctx, r.conv1, w.conv2_w, w.conv2_b);
    r.conv2 = mark(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.embedder.conv2.out");
    x = r.conv2;
    char name[64];
    // The window sizes are given per layer, so the layers get separate masks instead of sharing
    // one.
    for (int32_t i = 0; i < L; ++i) {
        std::snprintf(name, sizeof name, "enc.swa_mask.%d", i);
        ggml_tensor * mask = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, T, T), name);
        ggml_set_input(mask);
        r.masks.push_back(mask);
    }
    for (int32_t i = 0; i < L; ++i) {
        const MoonshineStreamingEncoderLayerWeights & l = w.enc_layers[static_cast<size_t>(i)];
        // Both halves of the layer normalise their input first and add their result to the
        // unnormalised x, so x runs through the stack as a plain residual sum.
        ggml_tensor * h = layer_norm(ctx, x, l.norm_attn, nullptr);
        x = ggml_add(ctx, x, encoder_self_attention(ctx, h, r.masks[static_cast<size_t>(i)], l, hp, flash));
        ggml_tensor * g = layer_norm(ctx, x, l.norm_ffn, nullptr);
        ggml_tensor * f =
            gelu_erf(ctx, ggml_add(ctx, rotary_transformer::linear(ctx, l.fc1_w, g), l.fc1_b), on_host(l.fc1_w));
        x = ggml_add(ctx, x, ggml_add(ctx, rotary_transformer::linear(ctx, l.fc2_w, f), l.fc2_b));
        if (should_dump_block(i, L)) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            mark(x, name);
        }
        // The states of all the layers are kept here, whether or not the block was marked for
        // dumping.
        r.blocks.push_back(x);
    }
    r.output = mark(layer_norm(ctx, x, w.enc_final_norm, nullptr), "enc.final");
    // Marked as an output so that the graph allocator does not reuse its memory before the caller
    // has read it.
    ggml_set_output(r.output);
    r.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (r.graph == nullptr) {
        engine_log(LOG_ERROR, "moonshine_streaming encoder: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(r.graph, r.output);
    r.T = T;
    return r;
}

// Adds a learned position row to each encoder frame and, if the model has one, applies a
// projection to the decoder width. The position ids are a graph input, so a chunk from the middle
// of a stream can carry its absolute positions. They must be below the number of rows in pos_emb.
AdapterGraph build_adapter_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int32_t T) {
    AdapterGraph r;
    if (ctx == nullptr || T <= 0) {
        engine_log(LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)", static_cast<void *>(ctx), T);
        return r;
    }
    // Without a projection the sum goes to the decoder as it is, so both widths have to agree.
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
        engine_log(LOG_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
                   hp.enc_d_model, hp.dec_d_model);
        return r;
    }
    r.encoder_in = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, T), "adapter.encoder_in");
    ggml_set_input(r.encoder_in);
    r.pos_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "adapter.pos_ids");
    ggml_set_input(r.pos_ids);
    ggml_tensor * pe = ggml_get_rows(ctx, w.pos_emb, r.pos_ids);
    if (pe->type != GGML_TYPE_F32) pe = ggml_cast(ctx, pe, GGML_TYPE_F32);
    r.pos_emb = mark(pe, "adapter.pos_emb");
    ggml_tensor * s = ggml_add(ctx, r.encoder_in, r.pos_emb);
    // The position rows have the encoder width, so the sum has to come before the projection.
    if (hp.adapter_has_proj) s = rotary_transformer::linear(ctx, w.adapter_proj, s);
    r.output = mark(s, "adapter.out");
    ggml_set_output(r.output);
    r.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (r.graph == nullptr) {
        engine_log(LOG_ERROR, "moonshine_streaming adapter: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(r.graph, r.pos_emb);
    ggml_build_forward_expand(r.graph, r.output);
    return r;
}

bool kv_cache_init(MoonshineKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t D, int32_t L,
                   int32_t type) {
    return encdec::kv_cache_init(cache, backend, n_ctx, T, D, L, type, "moonshine_streaming");
}

bool kv_cache_init_batched(MoonshineKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t D,
                           int32_t L, int32_t B, int32_t type) {
    return encdec::kv_cache_init_batched(cache, backend, n_ctx, T, D, L, B, type, "moonshine_streaming");
}

// Projects one whole utterance. The graph has no output tensor: its effect is the copy into the
// cache, which must be initialised and large enough for T frames in all decoder layers.
CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const MoonshineStreamingModel & m, const MoonshineKvCache & cache,
                                  int32_t T) {
    CrossKvGraph r;
    if (ctx == nullptr || T <= 0) {
        engine_log(LOG_ERROR, "moonshine_streaming cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void *>(ctx),
                   T);
        return r;
    }
    r.input = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m.hparams.dec_d_model, T), "dec.encoder_in_adapted");
    ggml_set_input(r.input);
    r.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (r.graph == nullptr) {
        engine_log(LOG_ERROR, "moonshine_streaming cross_kv: ggml_new_graph_custom failed");
        return r;
    }
    project_into(ctx, r.graph, m, r.input, cache, T, 1);
    return r;
}

// Same projection for B utterances that share one length T. Invalid arguments return an empty
// result without a log line.
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineStreamingModel & m,
                                          const MoonshineKvCache & cache, int32_t T, int32_t B) {
    CrossKvGraph r;
    if (ctx == nullptr || T <= 0 || B <= 0) return r;
    r.input = name_tensor(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, m.hparams.dec_d_model, T, B), "dec.encoder_out");
    ggml_set_input(r.input);
    r.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (r.graph == nullptr) return r;
    project_into(ctx, r.graph, m, r.input, cache, T, B);
    return r;
}

// Projects n frames and leaves the keys and values as outputs, without touching a cache. The
// projection treats frames independently, so a stream can run it on new frames only and append the
// rows to those it already has; build_cross_kv_commit_graph then uploads the collected rows.
CrossKvProjGraph build_cross_kv_proj_graph(ggml_context * ctx, const MoonshineStreamingModel & m, int32_t n) {
    CrossKvProjGraph r;
    if (ctx == nullptr || n <= 0) {
        engine_log(LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                   static_cast<void *>(ctx), n);
        return r;
    }
    r.input = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m.hparams.dec_d_model, n), "dec.encoder_in_adapted.proj");
    ggml_set_input(r.input);
    r.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (r.graph == nullptr) {
        engine_log(LOG_ERROR, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
        return r;
    }
    char name[64];
    for (size_t l = 0; l < m.weights.dec_layers.size(); ++l) {
        std::snprintf(name, sizeof name, "xkv.proj.k.%zu", l);
        ggml_tensor * k = name_tensor(rotary_transformer::linear(ctx, m.weights.dec_layers[l].cross_k, r.input), name);
        std::snprintf(name, sizeof name, "xkv.proj.v.%zu", l);
        ggml_tensor * v = name_tensor(rotary_transformer::linear(ctx, m.weights.dec_layers[l].cross_v, r.input), name);
        // Without the output flag the allocator could give this memory to a later layer before the
        // caller reads it back.
        ggml_set_output(k);
        ggml_set_output(v);
        ggml_build_forward_expand(r.graph, k);
        ggml_build_forward_expand(r.graph, v);
        r.k.push_back(k);
        r.v.push_back(v);
    }
    return r;
}

// Contains only copies, from host-filled inputs into the cache. The layers are packed by the
// current T, as project_into does for one utterance, so a larger T moves the start of every layer
// but the first. All layers must therefore be filled again on each commit, not just the new
// frames.
CrossKvCommitGraph build_cross_kv_commit_graph(ggml_context * ctx, const MoonshineStreamingModel & m,
                                               const MoonshineKvCache & cache, int32_t T) {
    CrossKvCommitGraph r;
    const bool cache_ok = cache.kv_cross_k != nullptr && cache.kv_cross_v != nullptr;
    // T may be smaller than the capacity T_enc, but not larger, or the views would run past the
    // cache.
    if (ctx == nullptr || T <= 0 || !cache_ok || cache.T_enc < T) {
        engine_log(LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                   static_cast<void *>(ctx), T, cache_ok ? "ok" : "null");
        return r;
    }
    r.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (r.graph == nullptr) {
        engine_log(LOG_ERROR, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
        return r;
    }
    const int64_t D = m.hparams.dec_d_model;
    const size_t es = ggml_element_size(cache.kv_cross_k);
    char name[64];
    for (size_t l = 0; l < m.weights.dec_layers.size(); ++l) {
        // With D=4, T=3 and 2-byte elements, layer 2 starts at byte 2 * 3 * 4 * 2 = 48.
        const size_t off = l * static_cast<size_t>(T) * D * es;
        std::snprintf(name, sizeof name, "xkv.commit.k_in.%zu", l);
        // The inputs are F32 whatever the cache holds; ggml_cpy converts them on the way in.
        ggml_tensor * k = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T), name);
        std::snprintf(name, sizeof name, "xkv.commit.v_in.%zu", l);
        ggml_tensor * v = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T), name);
        ggml_set_input(k);
        ggml_set_input(v);
        ggml_build_forward_expand(r.graph, ggml_cpy(ctx, k, ggml_view_2d(ctx, cache.kv_cross_k, D, T, D * es, off)));
        ggml_build_forward_expand(r.graph, ggml_cpy(ctx, v, ggml_view_2d(ctx, cache.kv_cross_v, D, T, D * es, off)));
        r.k_in.push_back(k);
        r.v_in.push_back(v);
    }
    return r;
}

}  // namespace transcribe::moonshine_streaming
