// Voxtral real-time graphs. The encoder: the causal stem, the sliding-window rotary layers and
// the projector over one clip, over a batch of clips, and streamed (the stem over a chunk with
// two small caches, the layers over a chunk with every layer's keys and values in a ring). The
// decoder: token embedding plus the audio embedding of the same position, the shared causal
// blocks with the time-conditioning scale in place of each layer's feed-forward norm, the final
// norm and the tied head; as a prefill, a step, a verify pass over several positions, and
// batched prefill and step.
#include "api.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/gelu.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "voxtral_realtime/voxtral_realtime.hpp"

#include <cmath>
#include <cstdio>

namespace transcribe::voxtral_realtime {
namespace {

using blocks_detail::mul_mat_f32acc;

// x [T, C, ...] padded with p zero steps before its first time step, then convolved.
ggml_tensor * causal_conv1d(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, int stride, int p) {
    // Padding goes only in front, so an output step never depends on later input. With a kernel of
    // 3, stride 1 and p = 2, T steps stay T steps.
    if (p > 0) x = ggml_pad_ext(ctx, x, p, 0, 0, 0, 0, 0, 0, 0);
    return conv1d_im2col(ctx, w, x, stride, 0, 1);
}

// [T, D, B] + bias over D, then exact GELU.
ggml_tensor * bias_gelu(ggml_context * ctx, ggml_tensor * x, ggml_tensor * b) {
    // Without a bias there is nothing to add and ggml's exact GELU is applied directly.
    if (b == nullptr) return ggml_gelu_erf(ctx, x);
    // The bias [D] becomes [1, D, 1, 1] so that ggml_add spreads it over time and batch; left as
    // [D] it would line up with the time axis instead.
    return gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, b->ne[0], 1, 1)), on_host(b));
}

// ggml_rms_norm only normalises along the first axis; w [D] is the learned gain, spread over all
// steps and clips. x must therefore have its features first.
ggml_tensor * rms_mul(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// t must be [head_dim, heads, T, ...], because ggml matches pos against axis 2 and asserts that
// the lengths agree. Rotation therefore comes before heads and time are swapped. The scale of 1
// and extension factor of 0 give plain rotary embedding, which leaves the last two beta values
// without effect.
ggml_tensor * rope(ggml_context * ctx, ggml_tensor * t, ggml_tensor * pos, const HParams & hp) {
    return ggml_rope_ext(ctx, t, pos, nullptr, hp.enc_head_dim, GGML_ROPE_TYPE_NEOX, hp.enc_max_position,
                         hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// A gated feed-forward: the SiLU branch g decides element by element how much of u passes before
// the projection back down. Only that last projection has a bias, and it must be present.
ggml_tensor * encoder_ffn(ggml_context * ctx, ggml_tensor * h, const EncoderLayer & l) {
    ggml_tensor * g = ggml_silu(ctx, mul_mat_f32acc(ctx, l.gate, h));
    ggml_tensor * u = mul_mat_f32acc(ctx, l.up, h);
    return ggml_add(ctx, mul_mat_f32acc(ctx, l.down_w, ggml_mul(ctx, g, u)), l.down_b);
}

// q [hd, T, nh, B], k and v [hd, Tk, nh, B] (v may be a strided view) -> [hd, nh, T, B].
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     float scale, bool flash) {
    // Both branches return the same contiguous layout, so callers can reshape the result without
    // knowing which one ran. The flash operator already puts heads before time in its output.
    if (flash) {
        ggml_tensor * out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        return out;
    }
    // k is made contiguous first because it may be a strided view into the ring. The scores are
    // [Tk, T, nh, B]; the softmax multiplies by scale, adds the mask and normalises over the Tk
    // keys.
    ggml_tensor * s = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, ggml_cont(ctx, k), q), mask, scale, 0.0f);
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, hd, nh, B]
    // The product is [hd, T, nh, B]; the swap of axes 1 and 2 brings it to the layout of the flash
    // branch.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, s), 0, 2, 1, 3));
}

// Whole-clip (or batched) attention over h [D, T, B].
ggml_tensor * encoder_attention(ggml_context * ctx, ggml_tensor * h, const EncoderLayer & l, ggml_tensor * pos,
                                ggml_tensor * mask, const HParams & hp, bool flash) {
    // hd * nh need not equal D: the query, key and value weights map D to hd * nh, and out_w maps
    // back.
    const int64_t hd = hp.enc_head_dim, nh = hp.enc_n_heads, T = h->ne[1], B = h->ne[2];
    auto heads = [&](ggml_tensor * w, ggml_tensor * b) {
        ggml_tensor * y = mul_mat_f32acc(ctx, w, h);
        if (b != nullptr) y = ggml_add(ctx, y, b);
        return ggml_reshape_4d(ctx, y, hd, nh, T, B);
    };
    ggml_tensor * q = heads(l.q_w, l.q_b);
    // The key projection has no bias in this encoder; the ring version below leaves it out as
    // well.
    ggml_tensor * k = heads(l.k_w, nullptr);
    ggml_tensor * v = heads(l.v_w, l.v_b);
    // One position per entry of axis 2, the same for every clip of the batch.
    q = rope(ctx, q, pos, hp);
    k = rope(ctx, k, pos, hp);
    // Attention wants [hd, T, nh, B], while rope needed heads on axis 1, hence the swap only now.
    auto perm = [&](ggml_tensor * t) { return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); };
    // The usual 1 / sqrt(hd): a head of 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor * o = attend(ctx, perm(q), perm(k), perm(v), mask, scale, flash);
    return ggml_add(ctx, mul_mat_f32acc(ctx, l.out_w, ggml_reshape_3d(ctx, o, hd * nh, T, B)), l.out_b);
}

// Streaming attention for n_new steps. The new keys and values are written to this layer's part of
// the ring, then the queries attend over read_len rows that include them. It does no range checks
// of its own and relies on those in build_encoder_chunk_graph.
ggml_tensor * encoder_attention_ring(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * h, const EncoderLayer & l,
                                     ggml_tensor * pos, ggml_tensor * mask, const causal_lm::KvCache & ring, int il,
                                     int32_t n_new, int32_t write_row, int32_t read_start, int32_t read_len,
                                     const HParams & hp, bool flash) {
    const int64_t hd = hp.enc_head_dim, nh = hp.enc_n_heads, Q = hd * nh;
    ggml_tensor * q = ggml_add(ctx, mul_mat_f32acc(ctx, l.q_w, h), l.q_b);
    ggml_tensor * k = mul_mat_f32acc(ctx, l.k_w, h);
    ggml_tensor * v = ggml_add(ctx, mul_mat_f32acc(ctx, l.v_w, h), l.v_b);
    q = rope(ctx, ggml_reshape_3d(ctx, q, hd, nh, n_new), pos, hp);
    // Keys are rotated before they are stored and read back as they are by later chunks. The
    // positions must therefore keep counting from chunk to chunk; restarting them at 0 would give
    // old and new keys wrong distances.
    k = rope(ctx, ggml_reshape_3d(ctx, k, hd, nh, n_new), pos, hp);
    const size_t es = ggml_element_size(ring.k);
    const size_t layer = static_cast<size_t>(il) * static_cast<size_t>(ring.n_ctx);
    // Each layer owns n_ctx consecutive rows of Q values. With n_ctx = 100, layer 2 and write_row
    // 10, the write starts at row 210. The n_new rows are written in one run, without wrapping.
    const size_t w_off = (layer + static_cast<size_t>(write_row)) * Q * es;
    // The views K and V below have no graph edge to these copies. Expanding the copies into gf
    // now, ahead of the attention, is what makes them run first; otherwise the queries could read
    // the rows before the new steps arrive.
    ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, ring.k, Q * n_new, w_off)));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, ring.v, Q * n_new, w_off)));
    const size_t r_off = (layer + static_cast<size_t>(read_start)) * Q * es;
    // A stored row is [hd, nh] for one time step. Stepping Q * es between rows and hd * es between
    // heads presents the ring as [hd, read_len, nh] with no copy or permute.
    ggml_tensor * K = ggml_view_3d(ctx, ring.k, hd, read_len, nh, Q * es, hd * es, r_off);
    ggml_tensor * V = ggml_view_3d(ctx, ring.v, hd, read_len, nh, Q * es, hd * es, r_off);
    ggml_tensor * qp = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, n_new, nh]
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor * o = attend(ctx, qp, K, V, mask, scale, flash);
    return ggml_add(ctx, mul_mat_f32acc(ctx, l.out_w, ggml_reshape_2d(ctx, o, Q, n_new)), l.out_b);
}

// Pre-norm layer: attention(h) through `attn`, then the feed-forward.
template <class Attn>
ggml_tensor * layer(ggml_context * ctx, ggml_tensor * x, const EncoderLayer & l, const HParams & hp, Attn attn) {
    // attn gets the normalised input and must return the shape of x, since the result is added
    // back to the unnormalised x. The feed-forward below then works on that sum, not on the
    // original input.
    x = ggml_add(ctx, x, attn(rms_mul(ctx, x, l.norm_attn, hp.enc_rms_eps)));
    return ggml_add(ctx, x, encoder_ffn(ctx, rms_mul(ctx, x, l.norm_ffn, hp.enc_rms_eps), l));
}

// Final norm, the cut to whole positions, frame stacking and the projector: [D, T, B] -> [H, n, B].
ggml_tensor * project(ggml_context * ctx, const Weights & w, const HParams & hp, ggml_tensor * x, int32_t n_audio,
                      ggml_tensor ** enc_out) {
    const int64_t D = hp.enc_d_model, ds = hp.downsample_factor, B = x->ne[2];
    ggml_tensor * y = ggml_cont(ctx, rms_mul(ctx, x, w.enc_final_norm, hp.enc_rms_eps));
    // Handed out before the cut, so the caller sees every encoder step, including those that do
    // not fill a whole audio position.
    if (enc_out != nullptr) *enc_out = y;
    // Steps past the last full group are dropped: 50 steps with a factor of 4 give n_audio = 12
    // and keep 48. For a batch the cut leaves gaps between clips, and the reshape needs contiguous
    // data, hence the copy.
    if (y->ne[1] != n_audio * ds) y = ggml_cont(ctx, ggml_view_3d(ctx, y, D, n_audio * ds, B, y->nb[1], y->nb[2], 0));
    // Because D is the first axis, this reshape joins ds neighbouring time steps into one long
    // vector; no data moves.
    ggml_tensor * stacked = ggml_reshape_3d(ctx, y, D * ds, n_audio, B);
    ggml_tensor * z = gelu_erf(ctx, mul_mat_f32acc(ctx, w.proj_1, stacked), on_host(w.proj_1));
    return mul_mat_f32acc(ctx, w.proj_2, z);
}

// The stem over mel [M, n, B]: [D, T_enc, B].
ggml_tensor * stem(ggml_context * ctx, const Weights & w, ggml_tensor * mel) {
    // The convolutions run along the first axis, so time is brought there and swapped back at the
    // end.
    ggml_tensor * x = ggml_cont(ctx, ggml_transpose(ctx, mel));  // [n, M, B]
    x = bias_gelu(ctx, causal_conv1d(ctx, w.conv0_w, x, 1, 2), w.conv0_b);
    // The paddings 2 and 1 are the kernel length 3 minus each stride. The second convolution
    // halves the rate, so 100 mel frames become 50 steps. The streamed stem replaces these zeros
    // with its two caches, so a change here must be made there too.
    x = bias_gelu(ctx, causal_conv1d(ctx, w.conv1_w, x, 2, 1), w.conv1_b);
    return ggml_cont(ctx, ggml_transpose(ctx, x));
}

// Shared builder for one clip and for a batch. All clips have the same n and share one position
// list and one [T_enc, T_enc] mask, so the graph has no input for separate clip lengths. The
// intermediate taps are made only for the single clip; in a batch those fields are not assigned.
EncoderGraph whole(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n, int32_t B, bool flash,
                   bool batched) {
    EncoderGraph g;
    // Worked out before the argument check, so short input skips encoder_frames and the max avoids
    // dividing by zero.
    const int32_t T_enc = n > 4 ? encoder_frames(n) : 0, n_audio = T_enc / std::max(hp.downsample_factor, 1);
    if (ctx == nullptr || n <= 4 || B < 1) {
        if (batched)
            engine_log(LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)", n, B);
        else engine_log(LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n);
        return g;
    }
    // A clip can pass the length check and still not fill one audio position: 3 encoder steps with
    // a factor of 4 give 0.
    if (n_audio < 1) {
        engine_log(LOG_ERROR,
                   batched ? "voxtral_realtime encoder(batched): T_enc=%d too small"
                           : "voxtral_realtime encoder: T_enc=%d too small",
                   T_enc);
        return g;
    }
    const int64_t M = hp.enc_num_mel_bins;
    g.mel_in =
        graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, M, n, B), batched ? "enc.mel.in.batched" : "enc.mel.in");
    // T_enc must equal the length the stem really produces, because rope asserts one position for
    // each step.
    g.positions =
        graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_enc), batched ? "enc.positions.batched" : "enc.positions");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T_enc, T_enc),
                         batched ? "enc.attn_mask.batched" : "enc.attn_mask");
    ggml_tensor * x = stem(ctx, w, g.mel_in);
    if (!batched) g.embedder_out = graph_tap(x, "enc.embedder.out");
    for (size_t i = 0; i < w.enc_layers.size(); ++i) {
        const EncoderLayer & l = w.enc_layers[i];
        x = layer(ctx, x, l, hp,
                  [&](ggml_tensor * h) { return encoder_attention(ctx, h, l, g.positions, g.mask, hp, flash); });
        if (!batched) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            g.blocks.push_back(graph_tap(x, name));
        }
    }
    ggml_tensor * enc_out = nullptr;
    g.proj_out = project(ctx, w, hp, x, n_audio, &enc_out);
    if (!batched) {
        g.enc_out = graph_tap(enc_out, "enc.out");
        g.proj_out = graph_tap(g.proj_out, "proj.out");
    } else {
        ggml_set_name(g.proj_out, "proj.out.batched");
    }
    ggml_set_output(g.proj_out);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, batched ? "voxtral_realtime encoder(batched): ggml_new_graph_custom failed"
                                      : "voxtral_realtime encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(gf, g.proj_out);
    if (!batched) {
        // The taps are added to the graph explicitly, and not only while dumping as in the
        // decoder's prefill. Expanding a tensor that is already in the graph adds nothing.
        ggml_build_forward_expand(gf, g.embedder_out);
        ggml_build_forward_expand(gf, g.enc_out);
        for (ggml_tensor * b : g.blocks) ggml_build_forward_expand(gf, b);
    }
    g.graph = gf;
    g.T_enc = T_enc;
    g.n_audio = n_audio;
    g.B = B;
    return g;
}

}  // namespace

// A batch of one with the taps switched on.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_mel, bool flash) {
    return whole(ctx, w, hp, n_mel, 1, flash, false);
}

// B = 1 is accepted, but still takes the batched names and leaves out the taps.
EncoderGraph build_encoder_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_mel,
                                         int32_t B, bool flash) {
    return whole(ctx, w, hp, n_mel, B, flash, true);
}

// Streams the stem over c new mel frames. The caches stand in for the zero padding of the
// whole-clip stem, so zero-filled caches on the first chunk give the same start. The graph returns
// the next conv1 cache but none for conv0: the caller has to keep the last two mel frames itself.
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t c) {
    EmbedderChunkGraph g;
    // c must be even so that the stride-2 convolution ends each chunk in phase and the next one
    // starts on the right step. At least 2 frames also means the next conv0 cache comes wholly
    // from this chunk.
    if (ctx == nullptr || c < 2 || c % 2 != 0) {
        engine_log(LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", c);
        return g;
    }
    const int64_t M = hp.enc_num_mel_bins, D = hp.enc_d_model;
    g.mel_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, c), "enc.mel.chunk.in");
    g.conv0_cache = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, 2), "enc.conv0.cache");
    g.conv1_cache = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 1), "enc.conv1.cache");
    ggml_tensor * x = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, g.conv0_cache, g.mel_in, 1)));  // [2+c, M]
    ggml_tensor * a = bias_gelu(ctx, conv1d_im2col(ctx, w.conv0_w, x, 1, 0, 1), w.conv0_b);               // [c, D]
    // a is [c, D] with time first, so its last step is one element from each of the D rows,
    // starting c - 1 elements in. The transpose gives [D, 1], the shape of conv1_cache, so it can
    // be fed straight back.
    g.conv1_next = ggml_cont(ctx, ggml_transpose(ctx, ggml_view_2d(ctx, a, 1, D, a->nb[1], (c - 1) * a->nb[0])));
    ggml_set_name(g.conv1_next, "enc.conv1.cache.next");
    ggml_set_output(g.conv1_next);
    ggml_tensor * u = ggml_concat(ctx, ggml_cont(ctx, ggml_transpose(ctx, g.conv1_cache)), a, 0);  // [1+c, D]
    // For c = 8, u has 9 steps and the windows start at 0, 2, 4 and 6, giving 4 outputs. The last
    // window ends on step 8, the one saved as the next cache, where the next chunk's first window
    // begins.
    ggml_tensor * b = bias_gelu(ctx, conv1d_im2col(ctx, w.conv1_w, u, 2, 0, 1), w.conv1_b);        // [c/2, D]
    g.out = ggml_cont(ctx, ggml_transpose(ctx, b));
    ggml_set_name(g.out, "enc.embedder.chunk.out");
    ggml_set_output(g.out);
    g.n_out = c / 2;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 2048, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
        return g;
    }
    ggml_build_forward_expand(gf, g.out);
    // Nothing on the way to out depends on conv1_next, so it needs its own expansion or it would
    // never be computed.
    ggml_build_forward_expand(gf, g.conv1_next);
    g.graph = gf;
    return g;
}

// Runs the encoder layers and projector over n_new steps from the stem, with earlier context read
// from the ring. The rows are fixed into the graph as view offsets, so another write_row or read
// window needs another graph.
EncoderChunkGraph build_encoder_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                            const causal_lm::KvCache & ring, int32_t n_new, int32_t write_row,
                                            int32_t read_start, int32_t read_len, bool flash) {
    EncoderChunkGraph g;
    const int32_t ds = std::max(hp.downsample_factor, 1);
    // n_new must be whole groups of ds, so project drops nothing between chunks. Neither range may
    // run past n_ctx, and the read window must cover the rows being written, or the new steps
    // could not attend to themselves. With n_ctx = 100 and n_new = 8, write_row 40 with rows 0 to
    // 47 read passes; write_row 96 fails.
    if (ctx == nullptr || n_new < 1 || n_new % ds != 0 || write_row < 0 || read_start < 0 || read_len < 1 ||
        ring.k == nullptr || read_start + read_len > ring.n_ctx || write_row + n_new > ring.n_ctx ||
        write_row < read_start || write_row + n_new > read_start + read_len) {
        engine_log(LOG_ERROR,
                   "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
                   n_new, write_row, read_start, read_len, ring.n_ctx);
        return g;
    }
    const int64_t D = hp.enc_d_model;
    g.embed_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, n_new), "enc.chunk.embed_in");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_new), "enc.chunk.positions");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, read_len, n_new), "enc.chunk.mask");
    // Needed before the layers, since each one expands its ring writes into gf while it is being
    // built.
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
        return g;
    }
    // layer and project work on [D, T, B], so the chunk is given a batch axis of 1, which the ring
    // attention strips and the lambda restores.
    ggml_tensor * x = ggml_reshape_3d(ctx, g.embed_in, D, n_new, 1);
    for (size_t i = 0; i < w.enc_layers.size(); ++i) {
        const EncoderLayer & l = w.enc_layers[i];
        x = layer(ctx, x, l, hp, [&](ggml_tensor * h) {
            return ggml_reshape_3d(ctx,
                                   encoder_attention_ring(ctx, gf, ggml_reshape_2d(ctx, h, D, n_new), l, g.positions,
                                                          g.mask, ring, static_cast<int>(i), n_new, write_row,
                                                          read_start, read_len, hp, flash),
                                   D, n_new, 1);
        });
    }
    ggml_tensor * enc_out = nullptr;
    ggml_tensor * z = project(ctx, w, hp, x, n_new / ds, &enc_out);
    g.enc_out = name_tensor(enc_out, "enc.chunk.enc_out");
    g.proj_out = name_tensor(z, "enc.chunk.proj_out");
    ggml_set_output(g.proj_out);
    ggml_build_forward_expand(gf, g.proj_out);
    ggml_build_forward_expand(gf, g.enc_out);
    g.graph = gf;
    g.n_new = n_new;
    g.read_len = read_len;
    g.n_audio = n_new / ds;
    return g;
}

}  // namespace transcribe::voxtral_realtime

namespace transcribe::voxtral_realtime {
namespace {

using blocks_detail::mul_mat_f32acc;

// Built once per graph and shared by all its layers. The encoder does not use it: its functions
// read the enc_ fields of HParams directly.
causal_lm::LmHparams lm_hparams(const HParams & hp) {
    causal_lm::LmHparams h;
    h.n_head = hp.dec_n_heads;
    h.n_head_kv = hp.dec_n_kv_heads;
    h.head_dim = hp.dec_head_dim;
    h.rope_n_ctx_orig = hp.dec_max_position;
    h.rms_eps = hp.dec_rms_eps;
    h.rope_freq_base = hp.dec_rope_theta;
    return h;
}

// Layer l as the shared block takes it: row l of the ada scale replaces the feed-forward norm.
causal_lm::LmLayer layer_of(ggml_context * ctx, const Weights & w, ggml_tensor * ada, int32_t l, int64_t H) {
    causal_lm::LmLayer lm = w.dec_layers[static_cast<size_t>(l)].lm;
    // The view is H elements long and starts at l * H, so ada needs one packed row for each
    // decoder layer: for H = 8 in 4-byte floats, layer 3 starts at byte 96. Without ada the
    // layer's own norm stays in place.
    if (ada != nullptr) lm.norm_ffn = ggml_view_1d(ctx, ada, H, static_cast<size_t>(l) * H * ggml_element_size(ada));
    lm.ffn_scale = nullptr;
    return lm;
}

// Ids and audio must agree in count and order, as column i of the result is token i plus audio i.
// The token rows come through int8_get_rows, from the same table that head multiplies by.
ggml_tensor * embed(ggml_context * ctx, const Weights & w, ggml_tensor * ids, ggml_tensor * audio) {
    return ggml_add(ctx, int8_get_rows(ctx, w.tok_emb, ids), audio);
}

// Used by every decoder graph except the prefill, which writes out the same steps so it can tap
// the state before the product.
ggml_tensor * head(ggml_context * ctx, const Weights & w, const HParams & hp, ggml_tensor * x) {
    return mul_mat_f32acc(ctx, w.tok_emb, ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_eps), w.out_norm));
}

// Capacity test only: it says nothing about which rows already hold data.
bool cache_ok(const causal_lm::KvCache & c, int32_t rows) { return c.k != nullptr && c.n_ctx >= rows; }

}  // namespace

// The caller fills the ids, audio, positions and mask, then runs the graph. T is limited by the
// cache's n_ctx. The empty result returned on failure has no inputs either, so nothing half built
// gets out.
PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const causal_lm::KvCache & cache, ggml_tensor * ada, int32_t T, bool flash,
                                 bool all_rows) {
    PrefillGraph g;
    if (ctx == nullptr || T < 1 || !cache_ok(cache, T)) {
        engine_log(LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", T);
        return g;
    }
    const int64_t H = hp.dec_hidden, V = hp.dec_vocab_size;
    g.input_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    g.audio_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T), "dec.audio_in");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral_realtime prefill: graph alloc failed");
        return PrefillGraph{};
    }
    const bool dumping = dump_enabled();
    g.token_emb = graph_tap(int8_get_rows(ctx, w.tok_emb, g.input_ids), "dec.token_emb");
    g.audio_injected = graph_tap(ggml_add(ctx, g.token_emb, g.audio_in), "dec.audio_injected");
    ggml_tensor * x = g.audio_injected;
    const causal_lm::LmHparams lh = lm_hparams(hp);
    const int32_t L = hp.dec_n_layers, mid = L / 2;
    for (int32_t i = 0; i < L; ++i) {
        causal_lm::PrefillOptions opt;
        opt.flash = flash;
        // Lets the final layer return just the last position, when neither all_rows nor a dump
        // asks for the rest.
        opt.last_only = !all_rows && !dumping && i == L - 1;
        x = causal_lm::block_prefill(ctx, gf, x, layer_of(ctx, w, ada, i, H), lh, cache, i, T, g.mask, g.positions, opt);
        if (x == nullptr) return PrefillGraph{};
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%d.out", i);
        if (i == 0) g.block_first = graph_tap(x, name);
        if (i == mid && i != 0) g.block_mid = graph_tap(x, name);
        if (i == L - 1 && i != mid && i != 0) g.block_last = graph_tap(x, name);
    }
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_eps), w.out_norm);
    g.out_before_head = graph_tap(x, "dec.out_before_head");
    if (all_rows) {
        g.logits = name_tensor(mul_mat_f32acc(ctx, w.tok_emb, x), "dec.logits_all");
    } else {
        // Skipped when the last layer has already cut its output to one row; otherwise the last of
        // the rows is copied out, so both routes give the head [H, 1].
        if (x->ne[1] > 1)
            x = ggml_cont(ctx, ggml_view_2d(ctx, x, H, 1, x->nb[1], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]));
        g.logits = name_tensor(ggml_reshape_1d(ctx, mul_mat_f32acc(ctx, w.tok_emb, x), V), "dec.logits_raw");
    }
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
    // Dump only. block_mid is null with one layer and block_last with one or two, hence the test.
    for (ggml_tensor * t : {g.token_emb, g.audio_injected, g.block_first, g.block_mid, g.block_last, g.out_before_head})
        if (t != nullptr && dumping) ggml_build_forward_expand(gf, t);
    g.graph = gf;
    return g;
}

StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const causal_lm::KvCache & cache,
                           ggml_tensor * ada, int32_t K, bool flash) {
    StepGraph g;
    // K is the number of cache rows the token can look at, and it may be smaller than n_ctx but
    // not larger.
    if (ctx == nullptr || K < 1 || !cache_ok(cache, K)) {
        engine_log(LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", K);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.input_id = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    g.audio_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, 1), "step.audio_in");
    g.position = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    // The target cache row is an input, not an offset fixed at build time as in the encoder ring,
    // so one graph can write to a different row on each run.
    g.kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, 1), "step.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral_realtime step: graph alloc failed");
        return StepGraph{};
    }
    ggml_tensor * x = embed(ctx, w, g.input_id, g.audio_in);
    const causal_lm::LmHparams lh = lm_hparams(hp);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_step(ctx, gf, x, layer_of(ctx, w, ada, i, H), lh, cache, i, K, g.mask, g.position,
                                  g.kv_idx, flash);
        if (x == nullptr) return StepGraph{};
    }
    g.logits = name_tensor(head(ctx, w, hp, x), "step.logits");
    g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "step.argmax");
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    // argmax has the logits as its source, so expanding it brings in the whole chain.
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

VerifyGraph build_verify_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                               const causal_lm::KvCache & cache, ggml_tensor * ada, int32_t T, int32_t K, bool flash) {
    VerifyGraph g;
    // Both counts are bounded by the cache: K as the rows looked at, T as the number of tokens
    // passed in.
    if (ctx == nullptr || T < 1 || K < 1 || !cache_ok(cache, K) || T > cache.n_ctx) {
        engine_log(LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", T, K);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.input_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "verify.input_ids");
    g.audio = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T), "verify.audio");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "verify.positions");
    g.kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, T), "verify.kv_idx");
    // One mask row of K entries per token: T = 4 and K = 128 give 4 rows of 128, so each token can
    // be allowed a different stretch of the cache.
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, T), "verify.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral_realtime verify: graph alloc failed");
        return VerifyGraph{};
    }
    ggml_tensor * x = embed(ctx, w, g.input_ids, g.audio);
    const causal_lm::LmHparams lh = lm_hparams(hp);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_verify(ctx, gf, x, layer_of(ctx, w, ada, i, H), lh, cache, i, T, K, g.mask, g.positions,
                                    g.kv_idx, flash);
        if (x == nullptr) return VerifyGraph{};
    }
    g.logits = name_tensor(head(ctx, w, hp, x), "verify.logits");
    g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "verify.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                const causal_lm::KvCache & cache, ggml_tensor * ada, int32_t T,
                                                int32_t B, bool flash) {
    BatchedPrefillGraph g;
    // flash = false is an error here, not a slower route, and B must match the cache's n_seq
    // exactly.
    if (ctx == nullptr || T < 1 || B < 1 || !flash || !cache_ok(cache, T) || cache.n_seq != B) {
        engine_log(LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", T, B);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.input_ids = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, B), "dec.batched.input_ids");
    g.audio_dense =
        graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, static_cast<int64_t>(T) * B), "dec.batched.audio_dense");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.batched.positions");
    // One mask for the whole batch, so it cannot differ between prompts of unequal length;
    // last_idx is what separates them.
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.batched.mask");
    g.kv_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B), "dec.batched.kv_idx");
    g.last_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B), "dec.batched.last_idx");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral_realtime prefill(batched): graph alloc failed");
        return BatchedPrefillGraph{};
    }
    ggml_tensor * ids = ggml_reshape_1d(ctx, g.input_ids, static_cast<int64_t>(T) * B);
    // T * B columns in, [H, T, B] out: column b * T + t becomes step t of sequence b, the order in
    // which the caller must fill audio_dense.
    ggml_tensor * x = ggml_reshape_3d(ctx, embed(ctx, w, ids, g.audio_dense), H, T, B);
    const causal_lm::LmHparams lh = lm_hparams(hp);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, layer_of(ctx, w, ada, i, H), lh, cache, i, T, B, g.mask,
                                             g.positions, g.kv_idx, flash);
        if (x == nullptr) return BatchedPrefillGraph{};
    }
    // ggml_get_rows pairs sequence b of x with entry b of last_idx and returns [H, 1, B]; the
    // reshape drops the middle axis so that head sees B columns.
    ggml_tensor * picked = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), H, B);
    g.logits = name_tensor(head(ctx, w, hp, picked), "dec.batched.logits");
    g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "dec.batched.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const causal_lm::KvCache & cache, ggml_tensor * ada, int32_t K, int32_t B,
                                          bool flash) {
    BatchedStepGraph g;
    if (ctx == nullptr || K < 1 || B < 1 || !flash || !cache_ok(cache, K) || cache.n_seq != B) {
        engine_log(LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", K, B);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.input_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.batched.input_ids");
    g.audio_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, B), "step.batched.audio_in");
    // One position per sequence, so prompts of different lengths can go on side by side, each from
    // its own place.
    g.position = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.batched.position");
    g.kv_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.batched.kv_idx");
    g.mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, K, 1, 1, B), "step.batched.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral_realtime step(batched): graph alloc failed");
        return BatchedStepGraph{};
    }
    ggml_tensor * x = embed(ctx, w, g.input_ids, g.audio_in);
    const causal_lm::LmHparams lh = lm_hparams(hp);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_step_batched(ctx, gf, x, layer_of(ctx, w, ada, i, H), lh, cache, i, K, B, g.mask,
                                          g.position, g.kv_idx, flash);
        if (x == nullptr) return BatchedStepGraph{};
    }
    g.logits = name_tensor(head(ctx, w, hp, x), "step.batched.logits");
    // Gives B token ids, one per column of the [V, B] logits.
    g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "step.batched.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

}  // namespace transcribe::voxtral_realtime
