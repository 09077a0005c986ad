// Whisper compute graphs: encoder, cross-attention keys and values, the decoder over new tokens
// with the self cache, the full decoder without cache and the one-token step graph. Builders only
// add nodes to the caller's no-alloc context. Every tensor the callers read back after a compute
// is flagged as a graph output, so the allocator never reuses its memory.
#include "whisper.hpp"

#include "blocks/attention_op.hpp"
#include "blocks/step_attention.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/encdec_attention.hpp"
#include "blocks/f32_product.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/gelu.hpp"
#include "debug.hpp"

#include <cmath>
#include <cstdio>

namespace transcribe::whisper {
namespace {

// Turns loaded weights and a key/value cache into ggml graphs that do no arithmetic until the
// caller computes them. Mel frames pass through the encoder, the cross graphs project its output
// into one slot per decoder layer, and the cached decoder and step graphs read those slots while
// they store their own keys and values in the self cache. A cross graph must therefore be computed
// before a cached decoder graph; the full decoder needs neither cache and takes the encoder output
// as an input. Writers and readers of a cache must agree on the layer offsets, which depend on
// n_ctx, the cross width and the batch size. A builder that rejects its arguments returns early,
// before it sets graph.
ggml_tensor * linear(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    return int8_linear(ctx, w, x, b);
}

// With residual given, the result already contains it, which the cached decoders rely on. With
// null the caller adds the input itself, as the encoder and the full decoder do; doing both would
// count the skip path twice.
ggml_tensor * ffn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w1, ggml_tensor * b1, ggml_tensor * w2,
                  ggml_tensor * b2, ggml_tensor * residual = nullptr) {
    return int8_feed_forward(ctx, x, w1, b1, w2, b2, residual);
}

// [D, N] -> [d_h, N, H]
ggml_tensor * split_heads(ggml_context * ctx, ggml_tensor * x, int n_heads) {
    // n_heads must divide D, or the reshape's element count no longer matches. D = 512 with 8
    // heads gives 64 values per head.
    const int64_t d_h = x->ne[0] / n_heads;
    // The permutation only changes strides. In memory the heads of one token still lie side by
    // side, so callers that need each head packed copy the view with ggml_cont.
    return ggml_permute(ctx, ggml_reshape_3d(ctx, x, d_h, n_heads, x->ne[1]), 0, 2, 1, 3);
}

// split_heads made contiguous; one row already is, so it is only reshaped.
ggml_tensor * heads_of(ggml_context * ctx, ggml_tensor * x, int n_heads) {
    // A single token's D values already run head after head, so [d_h, 1, H] describes the same
    // bytes and the copy is saved. The contiguity test is needed because ggml_reshape_3d asserts
    // it.
    if (x->ne[1] == 1 && ggml_is_contiguous(x)) return ggml_reshape_3d(ctx, x, x->ne[0] / n_heads, 1, n_heads);
    return ggml_cont(ctx, split_heads(ctx, x, n_heads));
}

// One token's self-attention q, k and v, [d] each: one product where the layer's 8-bit matrices
// join (their biases joined at load), else three.
struct SelfProjections {
    ggml_tensor * q;
    ggml_tensor * k;
    ggml_tensor * v;
};

SelfProjections self_projections(ggml_context * ctx, ggml_tensor * hx, const WhisperDecoderBlock & b) {
    // ggml_nrows also counts dimensions 2 and 3, so a batch is turned away along with several
    // tokens. The views below cover d floats each, which is enough for one token only.
    if (hx->ne[1] == 1 && ggml_nrows(hx) == 1 && b.self_qkv_b != nullptr) {
        // The joined bias holds the q, k and v parts end to end, so a third of its length is the
        // model width.
        const int64_t d = b.self_qkv_b->ne[0] / 3;
        // The joined product may return null; control then falls through to the three separate
        // products, which give the same three results.
        if (ggml_tensor * qkv = int8_mul_mat_joined(ctx, {b.self_q_w, b.self_k_w, b.self_v_w}, hx, b.self_qkv_b)) {
            // The parts are views into qkv, not copies. With d = 384 they start at bytes 0, 1536
            // and 3072.
            auto part = [&](int64_t i) { return ggml_view_1d(ctx, qkv, d, static_cast<size_t>(i * d) * sizeof(float)); };
            return {part(0), part(1), part(2)};
        }
    }
    // The key projection has no bias in this model, so k is a bare product while q and v go
    // through linear.
    return {linear(ctx, hx, b.self_q_w, b.self_q_b), int8_mul_mat(ctx, b.self_k_w, hx),
            linear(ctx, hx, b.self_v_w, b.self_v_b)};
}

// The factor 1/sqrt(d_h) keeps the spread of the scores independent of the head width. d_model =
// 512 with 8 heads gives d_h = 64 and a scale of 0.125.
float attn_scale(int d_model, int n_heads) {
    const int d_h = d_model / n_heads;
    return 1.0f / std::sqrt(static_cast<float>(d_h));
}

// Q [d_h, Nq, H]; K, V [d_h, Nk, H]; mask F16 [Nk, Nq] or null -> [D, Nq].
ggml_tensor * attention_core(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                             ggml_tensor * mask, float scale, bool flash) {
    // Width, query count and head count are read from q alone, so k and v must be split with the
    // same n_heads.
    const int64_t d_h = q->ne[0], nq = q->ne[1], h = q->ne[2];
    ggml_tensor * out;
    // Both branches must end in [d_h, H, Nq], with the heads of one query adjacent, because the
    // final reshape joins them without moving data. The fused op delivers that order directly; the
    // manual path needs the last permute and copy.
    if (flash) {
        out = step_attention(ctx, q, k, v, mask, scale, stored_on_host(k));  // [d_h, H, Nq]
    } else {
        ggml_tensor * scores = ggml_mul_mat(ctx, k, q);                    // [Nk, Nq, H]
        // The softmax runs over dimension 0, the keys, on scores * scale + mask. A mask entry of 0
        // keeps a key and minus infinity drops it; a null mask keeps them all. The trailing 0.0f
        // turns the ALiBi bias off.
        ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
        // ggml_mul_mat sums over dimension 0 of both operands, so the values need their key axis
        // there to meet probs. The copy is required because its first operand may not be a
        // transposed view.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Nk, d_h, H]
        out = ggml_mul_mat(ctx, vt, probs);                                    // [d_h, Nq, H]
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));              // [d_h, H, Nq]
    }
    return ggml_reshape_2d(ctx, out, d_h * h, nq);
}

// x · wᵀ + b by heads, [d_h, N, H] with each head's rows contiguous.
ggml_tensor * heads_linear(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, int n_heads) {
    return int8_linear_heads(ctx, w, x, b, x->ne[0] / n_heads);
}

// Attention over the audio frames in both directions: every path runs without a mask, so each
// frame sees all the frames in the graph.
ggml_tensor * encoder_self_attention(ggml_context * ctx, ggml_tensor * x, const WhisperEncoderBlock & b,
                                     int n_heads, bool flash) {
    const int d = static_cast<int>(x->ne[0]);
    const float scale = attn_scale(d, n_heads);
    if (flash && on_host(b.q_w)) {
        // On the CPU the products write each head's rows together, as the attention op reads them;
        // a file of F32 matrices keeps single precision.
        ggml_tensor * o =
            unmasked_attention(ctx, heads_linear(ctx, x, b.q_w, b.q_b, n_heads),
                               heads_linear(ctx, x, b.k_w, nullptr, n_heads),
                               heads_linear(ctx, x, b.v_w, b.v_b, n_heads), scale, true, b.k_w->type == GGML_TYPE_F32);
        // The reshape only reinterprets memory, so it relies on o holding the heads of one frame
        // side by side.
        return linear(ctx, ggml_reshape_2d(ctx, o, d, x->ne[1]), b.out_w, b.out_b);
    }
    ggml_tensor * q = ggml_cont(ctx, split_heads(ctx, linear(ctx, x, b.q_w, b.q_b), n_heads));
    ggml_tensor * k = ggml_cont(ctx, split_heads(ctx, int8_mul_mat(ctx, b.k_w, x), n_heads));
    // Without flash, attention_core makes its own contiguous, transposed copy of v, so packing it
    // here would copy the values twice. Only the fused op gets v packed.
    ggml_tensor * v = split_heads(ctx, linear(ctx, x, b.v_w, b.v_b), n_heads);
    if (flash) v = ggml_cont(ctx, v);
    return linear(ctx, attention_core(ctx, q, k, v, nullptr, scale, flash), b.out_w, b.out_b);
}

// Self- or cross-attention without cache: keys and values from src (x when null).
ggml_tensor * attention_uncached(ggml_context * ctx, ggml_tensor * x, ggml_tensor * src, ggml_tensor * q_w,
                                 ggml_tensor * q_b, ggml_tensor * k_w, ggml_tensor * v_w, ggml_tensor * v_b,
                                 ggml_tensor * o_w, ggml_tensor * o_b, ggml_tensor * mask, int n_heads,
                                 bool flash) {
    // The number of keys may differ from the number of queries: 4 tokens attending to 1500 encoder
    // frames give scores of [1500, 4, H]. For self-attention both counts are equal.
    if (src == nullptr) src = x;
    const int d = static_cast<int>(x->ne[0]);
    ggml_tensor * q = ggml_cont(ctx, split_heads(ctx, linear(ctx, x, q_w, q_b), n_heads));
    ggml_tensor * k = ggml_cont(ctx, split_heads(ctx, int8_mul_mat(ctx, k_w, src), n_heads));
    ggml_tensor * v = ggml_cont(ctx, split_heads(ctx, linear(ctx, src, v_w, v_b), n_heads));
    ggml_tensor * o = attention_core(ctx, q, k, v, mask, attn_scale(d, n_heads), flash);
    return linear(ctx, o, o_w, o_b);
}

// The cache stores one row of d values per position with the heads side by side. Stepping d
// elements per position and d_h per head shows it as [d_h, len, H] without a copy. With d = 512
// and 8 heads, position 3 of head 2 starts at start_elem + 3 * 512 + 2 * 64 elements.
ggml_tensor * cache_view_3d(ggml_context * ctx, ggml_tensor * cache, int d, int n_heads, int64_t len,
                            int64_t start_elem) {
    const size_t es = ggml_element_size(cache);
    const int d_h = d / n_heads;
    return ggml_view_3d(ctx, cache, d_h, len, n_heads, static_cast<size_t>(d) * es, static_cast<size_t>(d_h) * es,
                        static_cast<size_t>(start_elem) * es);
}

// The cross-attention's output added to residual.
ggml_tensor * cross_attention_cached(ggml_context * ctx, ggml_tensor * x, const WhisperDecoderBlock & b,
                                     const WhisperKVCache & kv, int layer, int t_enc, int n_heads, ggml_tensor * mask,
                                     bool flash, ggml_tensor * residual) {
    const int d = static_cast<int>(x->ne[0]);
    // Layer slots are spaced by the capacity when one is set, else by t_enc, exactly as
    // build_cross_kv_graph wrote them. With a capacity the view spans the full slot, including
    // frames past t_enc that this audio never wrote, and mask has to hide those.
    const int64_t xc = kv.cross_capacity > 0 ? kv.cross_capacity : t_enc;
    ggml_tensor * q = heads_of(ctx, linear(ctx, x, b.cross_q_w, b.cross_q_b), n_heads);
    ggml_tensor * k = cache_view_3d(ctx, kv.kv_cross_k, d, n_heads, xc, int64_t{layer} * xc * d);
    // This path is chosen by the presence of the transposed values alone; flash plays no part in
    // it.
    if (kv.kv_cross_vt != nullptr) {
        // A few queries against the whole window: the products split over every key, where the
        // fused kernel would give each thread whole heads to walk key by key.
        const size_t es = ggml_element_size(kv.kv_cross_vt);
        const int64_t d_h = d / n_heads, nq = q->ne[1];
        // Here a row is one value channel across all xc frames, so heads lie d_h rows apart rather
        // than d_h elements. A slot still holds xc * d elements, which keeps the layer offset
        // equal to that of the keys.
        ggml_tensor * vt = ggml_view_3d(ctx, kv.kv_cross_vt, xc, d_h, n_heads, static_cast<size_t>(xc) * es,
                                        static_cast<size_t>(xc * d_h) * es, static_cast<size_t>(int64_t{layer} * xc * d) * es);
        ggml_tensor * scores = ggml_mul_mat(ctx, k, q);  // [xc, Nq, H]
        ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, mask, attn_scale(d, n_heads), 0.0f);
        // The stored transpose already has the key axis first, so the copy that attention_core
        // makes of v on each compute is not needed here.
        ggml_tensor * o = ggml_mul_mat(ctx, vt, probs);  // [d_h, Nq, H]
        o = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), d_h * n_heads, nq);
        return int8_linear_residual(ctx, residual, b.cross_out_w, o, b.cross_out_b);
    }
    ggml_tensor * v = cache_view_3d(ctx, kv.kv_cross_v, d, n_heads, xc, int64_t{layer} * xc * d);
    ggml_tensor * o = attention_core(ctx, q, k, v, mask, attn_scale(d, n_heads), flash);
    return int8_linear_residual(ctx, residual, b.cross_out_w, o, b.cross_out_b);
}

void mark(ggml_tensor * t) { dump_mark_output(t); }

// Formats into the caller's buffer and returns it, so the text lasts until the next call with the
// same buffer. Pattern "enc.block.%d.out" with i = 3 gives "enc.block.3.out"; longer text is cut
// at 63 characters.
char * block_name(char (&buf)[64], const char * pattern, int i) {
    std::snprintf(buf, sizeof buf, pattern, i);
    return buf;
}

// Final norm and the tied head: raw logits [V, N], and log-probabilities unless raw_only.
void decoder_head(ggml_context * ctx, const WhisperWeights & w, ggml_tensor * x, WhisperDecoderGraph & g,
                  bool raw_only) {
    g.out_before_head = name_tensor(layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b), "dec.out_before_head");
    // The head has no matrix of its own: a token's logit is the dot product of the normalised
    // state with that token's embedding row.
    g.logits_raw = name_tensor(int8_mul_mat(ctx, w.token_embd, g.out_before_head), "dec.logits_raw");
    ggml_set_output(g.logits_raw);
    if (!raw_only) {
        // The softmax runs over the vocabulary separately for each position. Four equal logits
        // give 0.25 each and a log of about -1.386; a probability that underflows to zero becomes
        // minus infinity.
        g.logits = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
        ggml_set_output(g.logits);
    }
    // With raw_only, logits is not set here, so callers that handle both cases should read output.
    g.output = raw_only ? g.logits_raw : g.logits;
}

}  // namespace

WhisperEncoderGraph build_encoder_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                        int n_f, bool flash) {
    WhisperEncoderGraph g;
    if (ctx == nullptr || n_f <= 0) {
        engine_log(LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx), n_f);
        return g;
    }
    // The second convolution halves the time axis, so 3000 mel frames become 1500 encoder
    // positions. The same halving is assumed when t is computed below.
    if (n_f % 2 != 0) {
        engine_log(LOG_ERROR, "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                   n_f);
        return g;
    }
    const int t = n_f / 2;
    // The position table has one row per encoder position, and the view taken further down must
    // stay inside it. With a table of 1500 rows, 3002 frames give t = 1501 and are refused.
    if (t > hp.enc_max_source_positions) {
        engine_log(LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", t,
                   hp.enc_max_source_positions);
        return g;
    }
    const int d = hp.enc_d_model;
    // Mel bins are the fastest axis, so the caller uploads whole frames one after another.
    g.mel_in = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, n_f), "enc.mel.in");
    ggml_set_input(g.mel_in);
    g.dbg_mel = g.mel_in;
    mark(g.mel_in);

    // On the CPU, with the kernels in F32, both convolutions read the frames as they lie.
    ggml_tensor * conv1 = f32_conv1d(ctx, w.conv0_w, w.conv0_b, g.mel_in, 1, 1, true, on_host(w.conv0_w));
    // The fast path counts only if both convolutions could be built. If the second returns null,
    // the fallback starts again from mel_in, and an already built conv1 stays out of the graph
    // because final_out does not depend on it.
    ggml_tensor * conv2 =
        conv1 != nullptr ? f32_conv1d(ctx, w.conv1_w, w.conv1_b, conv1, 2, 1, true, on_host(w.conv1_w)) : nullptr;
    if (conv2 != nullptr) {
        g.conv1_out = name_tensor(conv1, "enc.conv1.out");
        mark(g.conv1_out);
        g.conv2_out = name_tensor(conv2, "enc.conv2.out");
        mark(g.conv2_out);
    } else {
        // conv1d_im2col wants time as dimension 0, while the mel input and the encoder blocks keep
        // channels there; hence the transposes around each convolution.
        ggml_tensor * x = ggml_cont(ctx, ggml_transpose(ctx, g.mel_in));  // [n_f, mels]
        x = conv1d_im2col(ctx, w.conv0_w, x, 1, 1, 1);                    // [n_f, D]
        // Shaped as [1, d], the bias broadcasts along time and adds one value per channel.
        x = ggml_add(ctx, x, ggml_reshape_4d(ctx, w.conv0_b, 1, d, 1, 1));
        x = gelu_erf(ctx, x, on_host(w.conv0_w));
        // Turned back to [D, n_f] so that conv1_out has the same layout on both paths; the next
        // convolution then transposes it again.
        g.conv1_out = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv1.out");
        mark(g.conv1_out);
        x = ggml_cont(ctx, ggml_transpose(ctx, g.conv1_out));
        // With Whisper's kernel width of 3, padding 1 and stride 2 give (3000 + 2 - 3) / 2 + 1 =
        // 1500 positions, matching t.
        x = conv1d_im2col(ctx, w.conv1_w, x, 2, 1, 1);  // [T, D]
        x = ggml_add(ctx, x, ggml_reshape_4d(ctx, w.conv1_b, 1, d, 1, 1));
        x = gelu_erf(ctx, x, on_host(w.conv1_w));
        g.conv2_out = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv2.out");
        mark(g.conv2_out);
    }

    // Shorter audio uses the first t rows of the position table through a view. Only that view is
    // renamed below, so the weight tensor keeps its own name.
    g.pos_emb = t == hp.enc_max_source_positions ? w.enc_pos_emb
                                                 : ggml_view_2d(ctx, w.enc_pos_emb, d, t, w.enc_pos_emb->nb[1], 0);
    if (g.pos_emb != w.enc_pos_emb) name_tensor(g.pos_emb, "enc.pos_emb");
    mark(g.pos_emb);
    ggml_tensor * x = name_tensor(ggml_add(ctx, g.conv2_out, g.pos_emb), "enc.embed.out");
    g.embed_out = x;
    mark(x);

    char buf[64];
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        const WhisperEncoderBlock & b = w.enc_blocks[static_cast<size_t>(l)];
        // Normalisation applies to the branch input only; the sum takes the unnormalised x, so the
        // skip path runs unchanged through all the blocks.
        x = add_residual(ctx, x,
                         encoder_self_attention(ctx, layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b), b,
                                                hp.enc_n_heads, flash),
                         1.0f, on_host(b.out_w));
        x = add_residual(ctx, x,
                         ffn(ctx, layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b),
                         1.0f, on_host(b.fc2_w));
        name_tensor(x, block_name(buf, "enc.block.%d.out", l));
        mark(x);
        g.block_outs.push_back(x);
    }
    // With zero layers the vector is empty, and front() or back() on it would be undefined.
    if (!g.block_outs.empty()) {
        g.first_block_out = g.block_outs.front();
        g.last_block_out = g.block_outs.back();
    }
    g.final_out = name_tensor(layer_norm(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b), "enc.final");
    ggml_set_output(g.final_out);
    g.output = g.final_out;
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "whisper encoder: ggml_new_graph_custom failed");
        return g;
    }
    // Expansion follows the inputs back from final_out, which reaches the convolution and block
    // outputs, so they need no expansion of their own.
    ggml_build_forward_expand(g.graph, g.final_out);
    return g;
}

WhisperDecoderGraph build_cross_kv_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                         const WhisperKVCache & kv, ggml_tensor * encoder_out, int t_enc) {
    WhisperDecoderGraph g;
    if (ctx == nullptr || encoder_out == nullptr || t_enc <= 0) {
        engine_log(LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                   static_cast<void *>(ctx), static_cast<void *>(encoder_out), t_enc);
        return g;
    }
    const int d = hp.dec_d_model;
    // Only the first t_enc frames are projected; the view keeps the row stride of encoder_out and
    // copies nothing.
    g.encoder_out = name_tensor(ggml_view_2d(ctx, encoder_out, d, t_enc, encoder_out->nb[1], 0), "dec.encoder_out");
    g.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "whisper cross_kv: ggml_new_graph_custom failed");
        return g;
    }
    const int64_t xc = kv.cross_capacity > 0 ? kv.cross_capacity : t_enc;
    const size_t es = ggml_element_size(kv.kv_cross_k);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const WhisperDecoderBlock & b = w.dec_blocks[static_cast<size_t>(l)];
        ggml_tensor * k = int8_mul_mat(ctx, b.cross_k_w, g.encoder_out);
        ggml_tensor * v = linear(ctx, g.encoder_out, b.cross_v_w, b.cross_v_b);
        const int64_t n = int64_t{d} * t_enc;
        // Slots are xc rows apart even when fewer are filled. With d = 512, xc = 1500 and t_enc =
        // 700, layer 2 starts at element 1,536,000 and 358,400 of its 768,000 elements are
        // written.
        const size_t off = static_cast<size_t>(int64_t{l} * d * xc) * es;
        // Nothing in this graph consumes the copies, so each must be expanded itself or it would
        // never run.
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.kv_cross_k, n, off)));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.kv_cross_v, n, off)));
        if (kv.kv_cross_vt != nullptr) {
            // Rows are xc elements apart but only t_enc long, so each channel fills the start of
            // its row. The offset and stride use the element size of kv_cross_k, so both caches
            // must share it.
            ggml_tensor * dst = ggml_view_2d(ctx, kv.kv_cross_vt, t_enc, d, static_cast<size_t>(xc) * es, off);
            ggml_build_forward_expand(g.graph, ggml_cpy(ctx, ggml_transpose(ctx, v), dst));
        }
    }
    return g;
}

WhisperDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                           const WhisperKVCache & kv, int n, int p, int t_enc, int pad,
                                           bool raw_only, bool flash) {
    WhisperDecoderGraph g;
    if (ctx == nullptr || n <= 0 || t_enc <= 0) {
        engine_log(LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   static_cast<void *>(ctx), n, t_enc);
        return g;
    }
    const int c = kv.n_ctx;
    const int k0 = n + p;
    // The n new rows go in directly after the p cached ones, so their end must stay within the
    // layer's n_ctx rows; past it they would overwrite the next layer's slot.
    if (k0 > c) {
        engine_log(LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", k0, c);
        return g;
    }
    int span = k0;
    if (pad >= 2) {
        // Rounds up to a multiple of pad, which works only for a power of two. With k0 = 37 and
        // pad = 32, 68 & -32 gives 64, so the key width stays the same for k0 from 33 to 64. The
        // cap at n_ctx keeps the view inside the layer.
        const int rounded = (k0 + pad - 1) & (-pad);
        span = std::min(c, std::max(pad, rounded));
    }
    const int d = hp.dec_d_model, h = hp.dec_n_heads;
    const int xc = kv.cross_capacity > 0 ? kv.cross_capacity : t_enc;

    g.token_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.token_ids");
    ggml_set_input(g.token_ids);
    // The positions are absolute, p to p + n - 1. This tensor is not stored in g here, so a caller
    // has to find it by name.
    ggml_tensor * pos_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.pos_ids");
    ggml_set_input(pos_ids);
    ggml_tensor * causal = nullptr;
    // A single token with an exact span may see every row in view, itself included, and needs no
    // mask. Otherwise the mask must hide later tokens and the padding rows, which can hold old
    // data. With n = 2, p = 3 and span = 8, row 0 opens keys 0 to 3 and row 1 opens keys 0 to 4.
    if (n > 1 || span > k0) {
        g.causal_mask = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, span, n), "dec.causal_mask");
        ggml_set_input(g.causal_mask);
        // The caller uploads plain floats; the cast inside the graph yields the F16 mask that
        // attention_core expects.
        causal = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_tensor * cross = nullptr;
    // Needed only when the audio is shorter than the slot: it hides frames t_enc up to the
    // capacity for each of the n queries.
    if (kv.cross_capacity > 0 && t_enc < kv.cross_capacity) {
        g.cross_mask = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kv.cross_capacity, n), "dec.cross_mask");
        ggml_set_input(g.cross_mask);
        cross = ggml_cast(ctx, g.cross_mask, GGML_TYPE_F16);
    }
    ggml_tensor * tok = name_tensor(int8_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
    ggml_tensor * pos = name_tensor(ggml_get_rows(ctx, w.dec_pos_emb, pos_ids), "dec.pos_emb");
    ggml_tensor * x = name_tensor(ggml_add(ctx, tok, pos), "dec.embed_sum");

    // Created before the layers, since the loop expands cache writes into it as it goes.
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "whisper decoder_kv: ggml_new_graph_custom failed");
        return g;
    }
    const size_t es = ggml_element_size(kv.kv_self_k);
    char buf[64];
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const WhisperDecoderBlock & b = w.dec_blocks[static_cast<size_t>(l)];
        // Self-attention: write the new keys and values first, then attend over the first span rows.
        ggml_tensor * hx = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        const SelfProjections p3 = self_projections(ctx, hx, b);
        ggml_tensor * q = heads_of(ctx, p3.q, h);
        ggml_tensor * kn = p3.k;
        ggml_tensor * vn = p3.v;
        // Skips l whole layers and then the p cached rows. With c = 448, d = 512, l = 1 and p = 4
        // that is (448 + 4) * 512 = 231,424 elements.
        const size_t off = static_cast<size_t>((int64_t{l} * c + p) * d) * es;
        // The attention reads the cache through separate views that do not depend on these copies,
        // so only node order makes it see the new rows. Both copies must be expanded before
        // anything that uses kk or vv, and the attention is expanded only later, by the next
        // layer's copies or by the output.
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, kn, ggml_view_1d(ctx, kv.kv_self_k, int64_t{n} * d, off)));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, vn, ggml_view_1d(ctx, kv.kv_self_v, int64_t{n} * d, off)));
        ggml_tensor * kk = cache_view_3d(ctx, kv.kv_self_k, d, h, span, int64_t{l} * c * d);
        ggml_tensor * vv = cache_view_3d(ctx, kv.kv_self_v, d, h, span, int64_t{l} * c * d);
        ggml_tensor * o = attention_core(ctx, q, kk, vv, causal, attn_scale(d, h), flash);
        x = int8_linear_residual(ctx, x, b.self_out_w, o, b.self_out_b);
        x = cross_attention_cached(ctx, layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b), b, kv, l, t_enc, h, cross,
                                   flash, x);
        x = ffn(ctx, layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, x);
        name_tensor(x, block_name(buf, "dec.block.%d.out", l));
        // Block outputs are collected only on the first pass, when nothing is cached yet.
        if (p == 0) g.block_outs.push_back(x);
    }
    (void)xc;
    decoder_head(ctx, w, x, g, raw_only);
    ggml_build_forward_expand(g.graph, g.output);
    if (raw_only) ggml_build_forward_expand(g.graph, g.logits_raw);
    if (p == 0) {
        g.token_emb = tok;
        g.pos_emb = pos;
        // By now x is the last block's output, so the embedding sum is fetched back by its name.
        g.embed_sum = x == nullptr ? nullptr : ggml_get_tensor(ctx, "dec.embed_sum");
        // The final norm may be taken by the head's product: computed on its own for its dump.
        dump_expand(g.graph, {tok, pos, g.embed_sum, g.out_before_head, g.logits_raw, g.logits});
        dump_expand(g.graph, g.block_outs);
    }
    return g;
}

// Keys and values are recomputed for the whole sequence on each compute, so no cache has to be
// filled or kept in step. The cost is that every earlier token is processed again.
WhisperDecoderGraph build_decoder_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                        int n, int t_enc, bool flash) {
    WhisperDecoderGraph g;
    if (ctx == nullptr || n <= 0 || t_enc <= 0) {
        engine_log(LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)", static_cast<void *>(ctx),
                   n, t_enc);
        return g;
    }
    if (n > hp.dec_max_target_positions) {
        engine_log(LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", n,
                   hp.dec_max_target_positions);
        return g;
    }
    const int d = hp.dec_d_model, h = hp.dec_n_heads;
    g.token_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.token_ids");
    ggml_set_input(g.token_ids);
    g.encoder_out = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_enc), "dec.encoder_out");
    ggml_set_input(g.encoder_out);
    ggml_tensor * causal = nullptr;
    // One token has nothing to hide. For longer input, row i of the mask must open keys 0 to i and
    // block the rest.
    if (n > 1) {
        g.causal_mask = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n), "dec.causal_mask");
        ggml_set_input(g.causal_mask);
        causal = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    g.token_emb = name_tensor(int8_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
    g.pos_emb = n == hp.dec_max_target_positions ? w.dec_pos_emb
                                                 : ggml_view_2d(ctx, w.dec_pos_emb, d, n, w.dec_pos_emb->nb[1], 0);
    if (g.pos_emb != w.dec_pos_emb) name_tensor(g.pos_emb, "dec.pos_emb");
    ggml_tensor * x = name_tensor(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum");
    g.embed_sum = x;
    char buf[64];
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const WhisperDecoderBlock & b = w.dec_blocks[static_cast<size_t>(l)];
        // A null src makes this self-attention under the causal mask.
        x = ggml_add(ctx, x, attention_uncached(ctx, layer_norm(ctx, x, b.norm_self_w, b.norm_self_b), nullptr,
                                                b.self_q_w, b.self_q_b, b.self_k_w, b.self_v_w, b.self_v_b,
                                                b.self_out_w, b.self_out_b, causal, h, flash));
        // encoder_out is exactly t_enc frames wide, with no padding to hide, so cross-attention
        // runs without a mask.
        x = ggml_add(ctx, x, attention_uncached(ctx, layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b),
                                                g.encoder_out, b.cross_q_w, b.cross_q_b, b.cross_k_w, b.cross_v_w,
                                                b.cross_v_b, b.cross_out_w, b.cross_out_b, nullptr, h, flash));
        x = ggml_add(ctx, x, ffn(ctx, layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b), b.fc1_w, b.fc1_b, b.fc2_w,
                                 b.fc2_b));
        name_tensor(x, block_name(buf, "dec.block.%d.out", l));
        g.block_outs.push_back(x);
    }
    decoder_head(ctx, w, x, g, false);
    for (ggml_tensor * t : {g.token_emb, g.pos_emb, g.embed_sum, g.out_before_head, g.logits_raw, g.logits}) mark(t);
    for (ggml_tensor * t : g.block_outs) mark(t);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "whisper decoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.logits);
    ggml_build_forward_expand(g.graph, g.logits_raw);
    dump_expand(g.graph, {g.out_before_head});
    return g;
}

// The shape is fixed at max_n_kv keys, and the token, its position, its cache row and the mask are
// all inputs. One built graph can therefore be computed again for each new token.
WhisperStepGraph build_step_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                  const WhisperKVCache & kv, int max_n_kv, int t_enc, bool flash) {
    WhisperStepGraph g;
    g.n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv <= 0 || t_enc <= 0) {
        engine_log(LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
        return g;
    }
    if (max_n_kv > kv.n_ctx) {
        engine_log(LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
        return g;
    }
    const int d = hp.dec_d_model, h = hp.dec_n_heads, c = kv.n_ctx;
    const int xc = kv.cross_capacity > 0 ? kv.cross_capacity : t_enc;
    g.token_id = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    g.pos_id = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    g.kv_idx = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // Declared F16 and used without a cast, so the caller must upload half floats, unlike
    // cross_mask below. With max_n_kv = 64 and kv_idx = 10, entries 0 to 10 are open and the other
    // 53 blocked, since those rows may hold old data.
    g.mask = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    for (ggml_tensor * t : {g.token_id, g.pos_id, g.kv_idx, g.mask}) ggml_set_input(t);
    ggml_tensor * cross = nullptr;
    if (t_enc < xc) {
        g.cross_mask = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, xc, 1), "step.cross_mask");
        keep_input(g.cross_mask);  // uploaded once per graph
        cross = ggml_cast(ctx, g.cross_mask, GGML_TYPE_F16);
    }
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "whisper step: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor * x =
        ggml_add(ctx, int8_get_rows(ctx, w.token_embd, g.token_id), ggml_get_rows(ctx, w.dec_pos_emb, g.pos_id));
    const size_t es = ggml_element_size(kv.kv_self_k);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const WhisperDecoderBlock & b = w.dec_blocks[static_cast<size_t>(l)];
        ggml_tensor * hx = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        const SelfProjections p3 = self_projections(ctx, hx, b);
        ggml_tensor * q = heads_of(ctx, p3.q, h);
        ggml_tensor * kn = ggml_reshape_2d(ctx, p3.k, d, 1);
        ggml_tensor * vn = ggml_reshape_2d(ctx, p3.v, d, 1);
        const size_t off = static_cast<size_t>(int64_t{l} * c * d) * es;
        // The view covers all n_ctx rows of the layer and kv_idx picks the row at compute time. A
        // fixed byte offset, as in build_decoder_graph_kv, would tie the graph to one position.
        ggml_tensor * ks = ggml_view_2d(ctx, kv.kv_self_k, d, c, d * es, off);
        ggml_tensor * vs = ggml_view_2d(ctx, kv.kv_self_v, d, c, d * es, off);
        // As with the copies in build_decoder_graph_kv, node order alone puts this write ahead of
        // the attention's read.
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, ks, kn, g.kv_idx));
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, vs, vn, g.kv_idx));
        // Only the first max_n_kv rows are read, so kv_idx must stay below max_n_kv, or the token
        // would not see its own key.
        ggml_tensor * kk = cache_view_3d(ctx, kv.kv_self_k, d, h, max_n_kv, int64_t{l} * c * d);
        ggml_tensor * vv = cache_view_3d(ctx, kv.kv_self_v, d, h, max_n_kv, int64_t{l} * c * d);
        ggml_tensor * o = attention_core(ctx, q, kk, vv, g.mask, attn_scale(d, h), flash);
        x = int8_linear_residual(ctx, x, b.self_out_w, o, b.self_out_b);
        x = cross_attention_cached(ctx, layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b), b, kv, l, t_enc, h, cross,
                                   flash, x);
        x = ffn(ctx, layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, x);
    }
    x = layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    // Only raw logits are produced; any softmax is left to the caller.
    g.logits_raw = name_tensor(int8_mul_mat(ctx, w.token_embd, x), "step.logits_raw");
    ggml_set_output(g.logits_raw);
    ggml_build_forward_expand(g.graph, g.logits_raw);
    return g;
}

}  // namespace transcribe::whisper

namespace transcribe::whisper {

// Utterances are packed as [d, t_enc, n_batch] within a layer, spaced by t_enc itself and not by
// cross_capacity. kv_cross_vt is not written, and the batched step hands on only kv_cross_k and
// kv_cross_v.
WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context * ctx, const WhisperWeights & w,
                                                 const WhisperHParams & hp, const WhisperKVCache & kv, int t_enc,
                                                 int n_batch) {
    WhisperDecoderGraph g;
    if (ctx == nullptr || t_enc <= 0 || n_batch <= 0) return g;
    const int d = hp.dec_d_model;
    g.encoder_out = name_tensor(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, t_enc, n_batch), "dec.encoder_out");
    ggml_set_input(g.encoder_out);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) return g;
    const size_t es = ggml_element_size(kv.kv_cross_k);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const WhisperDecoderBlock & b = w.dec_blocks[static_cast<size_t>(l)];
        ggml_tensor * k = int8_mul_mat(ctx, b.cross_k_w, g.encoder_out);
        ggml_tensor * v = int8_linear(ctx, b.cross_v_w, g.encoder_out, b.cross_v_b);
        // A layer slot holds the frames of the whole batch: with t_enc = 1500, n_batch = 4 and d =
        // 512, layer 2 starts at element 6,144,000.
        const size_t off = static_cast<size_t>(int64_t{l} * t_enc * n_batch * d) * es;
        auto view = [&](ggml_tensor * cache) {
            return ggml_view_3d(ctx, cache, d, t_enc, n_batch, d * es, static_cast<size_t>(t_enc) * d * es, off);
        };
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, view(kv.kv_cross_k)));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, view(kv.kv_cross_v)));
    }
    return g;
}

// Returns the attention output without a residual, which the caller adds. t_cross and n_batch must
// equal the values given to build_cross_kv_graph_batched, because the layer slots in kv were
// spaced by them.
ggml_tensor * build_mha_with_kv(ggml_context * ctx, ggml_tensor * x, const WhisperKVCache & kv, ggml_tensor * mask,
                                ggml_tensor * q_w, ggml_tensor * q_b, ggml_tensor * out_w, ggml_tensor * out_b,
                                int n_heads, int d_model, int layer, int t_cross, int n_batch) {
    return encdec::build_mha_with_kv(ctx, x, kv.kv_cross_k, kv.kv_cross_v, mask, q_w, q_b, out_w, out_b, n_heads,
                                     d_model, layer, t_cross, n_batch);
}

WhisperBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const WhisperWeights & w,
                                                 const WhisperHParams & hp, const WhisperKVCache & kv, int max_n_kv,
                                                 int t_cross, int n_batch, bool flash) {
    WhisperBatchedStepGraph g;
    g.n_kv = max_n_kv;
    g.n_batch = n_batch;
    if (ctx == nullptr || max_n_kv <= 0 || t_cross <= 0 || n_batch <= 0) return g;
    // Self-attention below is built on step_attention alone, so there is no manual path to fall
    // back to.
    if (!flash) {
        engine_log(LOG_ERROR, "whisper step(batched): requires flash path");
        return g;
    }
    const int d = hp.dec_d_model, h = hp.dec_n_heads, c = kv.n_ctx, d_h = d / h;
    g.token_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), "step.token_ids");
    g.pos_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), "step.pos_ids");
    // Each sequence has its own row index, so sequences of different lengths can advance in the
    // same step.
    g.kv_idx = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n_batch), "step.kv_idx");
    // Dimension 3 gives each sequence its own mask, and the size 1 in dimension 2 lets all heads
    // share it.
    g.self_mask = name_tensor(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n_batch), "step.self_mask");
    g.cross_mask = name_tensor(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_cross, 1, 1, n_batch), "step.cross_mask");
    for (ggml_tensor * t : {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask}) ggml_set_input(t);
    keep_input(g.cross_mask);  // uploaded once per graph
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) return g;
    ggml_tensor * x =
        ggml_add(ctx, int8_get_rows(ctx, w.token_embd, g.token_ids), ggml_get_rows(ctx, w.dec_pos_emb, g.pos_ids));
    const size_t es = ggml_element_size(kv.kv_self_k);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d_h));
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const WhisperDecoderBlock & b = w.dec_blocks[static_cast<size_t>(l)];
        ggml_tensor * hx = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor * q = linear(ctx, hx, b.self_q_w, b.self_q_b);
        // Dimension 1 of q counts sequences here, not tokens. The permutation moves the batch to
        // dimension 3 and leaves a single query: [d_h, h, n_batch] becomes [d_h, 1, h, n_batch].
        q = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, q, d_h, h, n_batch), 0, 2, 3, 1));
        ggml_tensor * kn = ggml_reshape_3d(ctx, int8_mul_mat(ctx, b.self_k_w, hx), d, 1, n_batch);
        ggml_tensor * vn = ggml_reshape_3d(ctx, linear(ctx, hx, b.self_v_w, b.self_v_b), d, 1, n_batch);
        // Each layer holds n_batch blocks of c rows. With c = 448, n_batch = 4 and d = 512, layer
        // 1 starts at element 917,504.
        const size_t off = static_cast<size_t>(int64_t{l} * n_batch * c * d) * es;
        auto slice = [&](ggml_tensor * cache) {
            return ggml_view_3d(ctx, cache, d, c, n_batch, d * es, static_cast<size_t>(c) * d * es, off);
        };
        // Writes one row per sequence into that sequence's own block. It must be expanded before
        // the attention, whose views of the cache carry no dependency on it.
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, slice(kv.kv_self_k), kn, g.kv_idx));
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, slice(kv.kv_self_v), vn, g.kv_idx));
        // The same memory seen by heads: positions step by d elements, heads by d_h and sequences
        // by c * d. The last stride uses c although only max_n_kv rows are read, since the blocks
        // are laid out at full length.
        auto span = [&](ggml_tensor * cache) {
            return ggml_view_4d(ctx, cache, d_h, max_n_kv, h, n_batch, d * es, d_h * es,
                                static_cast<size_t>(c) * d * es, off);
        };
        ggml_tensor * o = step_attention(ctx, q, span(kv.kv_self_k), span(kv.kv_self_v), g.self_mask, scale,
                                         stored_on_host(kv.kv_self_k));
        // With a single query per sequence the heads are already adjacent, so the reshape alone
        // joins them into one row of d per sequence.
        o = ggml_reshape_2d(ctx, o, d, n_batch);
        x = int8_linear_residual(ctx, x, b.self_out_w, o, b.self_out_b);
        x = ggml_add(ctx, x, build_mha_with_kv(ctx, layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b), kv, g.cross_mask,
                                               b.cross_q_w, b.cross_q_b, b.cross_out_w, b.cross_out_b, h, d, l, t_cross,
                                               n_batch));
        x = ffn(ctx, layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, x);
    }
    x = layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    // The result is one row of vocabulary logits per sequence, in the order of token_ids.
    g.logits_raw = name_tensor(int8_mul_mat(ctx, w.token_embd, x), "step.logits_raw_b");
    ggml_set_output(g.logits_raw);
    ggml_build_forward_expand(g.graph, g.logits_raw);
    return g;
}

}  // namespace transcribe::whisper
