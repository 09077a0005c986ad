// Qwen3-ASR graphs: the chunk layout, the chunked encoder (single and batched), the prefill with
// the encoder frames spliced into the prompt (single and batched), and the one-token step graphs.
#include "api.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "qwen3_asr/qwen3_asr.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace transcribe::qwen3_asr {
namespace {

// Length after three halvings that round up, one per stride-2 convolution of the stem: 100 becomes
// 50, 25, then 13. A single frame still gives 1, and 0 stays 0. The builders compare the real
// convolution output with this value.
int32_t after_cnn(int32_t x) { return (((x + 1) / 2 + 1) / 2 + 1) / 2; }

// The bias has one value per channel, and shaping it as [1, 1, channels, 1] lets the addition
// repeat it over time, frequency and chunks.
ggml_tensor * add_conv_bias(ggml_context * ctx, ggml_tensor * x, ggml_tensor * b) {
    return ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
}

// The stem of every chunk: mel [C, bins, 1, chunks] -> [D, P, chunks].
ggml_tensor * stem(ggml_context * ctx, const QwenAsrWeights & w, ggml_tensor * mel) {
    ggml_tensor * x = mel;
    // The biases are paired with their kernels so that one loop can apply convolution, bias and
    // GELU three times.
    const std::pair<ggml_tensor *, ggml_tensor *> convs[3] = {
        {w.conv0_w, w.conv0_b}, {w.conv1_w, w.conv1_b}, {w.conv2_w, w.conv2_b}};
    for (const auto & [k, b] : convs) x = ggml_gelu_erf(ctx, add_conv_bias(ctx, ggml_conv_2d(ctx, k, x, 2, 2, 1, 1, 1, 1), b));
    // [P, F3, H, chunks] -> [F3, H, P, chunks]: feature index channel * F3 + frequency.
    const int64_t P = x->ne[0], F3 = x->ne[1], H = x->ne[2], N = x->ne[3];
    // The permuted tensor is only a view with changed strides; it has to be made contiguous before
    // the reshape can merge frequency and channel into one feature axis.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));
    x = ggml_reshape_3d(ctx, x, F3 * H, P, N);
    return int8_mul_mat(ctx, w.conv_out_w, x);
}

// ggml_norm only normalises, so the learned scale and bias are applied separately here.
ggml_tensor * layer_norm_b(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w), b);
}

// Pre-norm transformer layer over x [D, T, B] with an additive mask [T, T, 1, B].
ggml_tensor * encoder_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mask, const QwenAsrEncoderLayer & l,
                            int D, int H, bool flash) {
    // A two-dimensional x from the single graph has B = 1, so both encoder graphs share this code.
    // D has to be a multiple of H, or the reshape into heads would not match the element count.
    const int64_t T = x->ne[1], B = x->ne[2], hd = D / H;
    ggml_tensor * a = layer_norm_b(ctx, x, l.norm_attn_w, l.norm_attn_b);
    // Splits a projection of the normalised input into heads: [D, T, B] becomes [hd, H, T, B],
    // then the permute puts time before heads, as both attention paths expect.
    auto heads = [&](ggml_tensor * w, ggml_tensor * b) {
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, graph_linear(ctx, w, b, a), hd, H, T, B), 0, 2, 1, 3));
    };
    ggml_tensor *q = heads(l.q_w, l.q_b), *k = heads(l.k_w, l.k_b), *v = heads(l.v_w, l.v_b);  // [hd, T, H, B]
    // The usual scaling by the root of the head width; a width of 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor * out;
    if (flash) {
        // The result already has heads before time, so this path needs no permute, unlike the one
        // below. The mask has size 1 on the head axis and is shared by all heads.
        out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, T, B]
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    } else {
        // ggml_mul_mat multiplies along the first axis, which puts the keys on axis 0 of the
        // scores. The softmax runs over that axis, so a mask column stands for the frame being
        // looked at and a mask row for the frame looking.
        ggml_tensor * probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);  // [T, T, H, B]
        // Values are transposed so that their time axis comes first and meets the key axis of
        // probs in the product.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                       // [T, hd, H, B]
        out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3));         // [hd, H, T, B]
    }
    // Both paths deliver contiguous [hd, H, T, B], so the heads can be joined back to width D by a
    // reshape before the output projection and the residual addition.
    x = ggml_add(ctx, x, graph_linear(ctx, l.out_w, l.out_b, ggml_reshape_3d(ctx, out, D, T, B)));
    ggml_tensor * f = layer_norm_b(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
    f = graph_linear(ctx, l.fc2_w, l.fc2_b, ggml_gelu_erf(ctx, graph_linear(ctx, l.fc1_w, l.fc1_b, f)));
    return ggml_add(ctx, x, f);
}

// Layers, ln_post and the projector over x [D, T, B].
ggml_tensor * encoder_tail(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp, ggml_tensor * x,
                           ggml_tensor * mask, bool flash, QwenAsrEncoderGraph * g) {
    const int32_t L = hp.enc_n_layers;
    for (int32_t i = 0; i < L; ++i) {
        x = encoder_block(ctx, x, mask, w.enc_layers[static_cast<size_t>(i)], hp.enc_d_model, hp.enc_n_heads, flash);
        // The batched graph passes null and so skips the taps on intermediate tensors, which the
        // single graph records in g.
        if (g == nullptr) continue;
        char name[48];
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        if (i == 0) g->block_first = graph_tap(x, name);
        // With a single layer only block_first is set, so one tensor is not tapped under two
        // roles.
        if (i > 0 && i == L - 1) g->block_last = graph_tap(x, name);
    }
    x = layer_norm_b(ctx, x, w.ln_post_w, w.ln_post_b);
    if (g != nullptr) g->ln_post = graph_tap(x, "enc.ln_post.out");
    x = graph_linear(ctx, w.proj1_w, w.proj1_b, x);
    return graph_linear(ctx, w.proj2_w, w.proj2_b, ggml_gelu_erf(ctx, x));
}

ggml_tensor * rms_norm_mul(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

}  // namespace

// The result points into w rather than copying the layers, so the weights have to outlive it.
LmDecoder decoder(const QwenAsrWeights & w, const QwenAsrHParams & hp) {
    return {w.tok_emb, &w.dec_layers, w.out_norm,
            {hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_max_positions, hp.dec_rms_eps, hp.dec_rope_theta}};
}

LmDecoderDims decoder_dims(const QwenAsrHParams & hp) {
    return {hp.dec_hidden, hp.dec_intermediate, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_vocab_size, hp.dec_n_layers};
}

// Splits n mel frames into chunks and counts the tokens they give. With n = 250 and a window of
// 50, C is 100: 3 chunks, the last with 50 frames; 13 tokens per full chunk and 7 for the last;
// padded_tokens 39 and T_enc 2 * 13 + 7 = 33. whole_tokens is 32, because rounding up once per
// chunk differs from rounding once over the whole length.
QwenAsrChunkLayout chunk_layout(int32_t n, const QwenAsrHParams & hp) {
    QwenAsrChunkLayout l;
    l.n_frames = n;
    l.chunk_frames = 2 * hp.enc_n_window;
    // Leaves before the division by C. Callers recognise this case by n_chunks <= 0.
    if (n <= 0 || hp.enc_n_window <= 0) return l;
    const int32_t C = l.chunk_frames;
    l.n_chunks = (n + C - 1) / C;
    // Lies between 1 and C: an exact multiple such as 200 frames gives two chunks with 100 in the
    // last, not an empty third.
    l.last_chunk_frames = n - (l.n_chunks - 1) * C;
    l.per_chunk_aftercnn = after_cnn(C);
    l.last_chunk_tokens = after_cnn(l.last_chunk_frames);
    l.padded_tokens = l.n_chunks * l.per_chunk_aftercnn;
    l.T_enc = (l.n_chunks - 1) * l.per_chunk_aftercnn + l.last_chunk_tokens;
    l.whole_tokens = after_cnn(n);
    return l;
}

// Each row holds width / 2 sines followed by as many cosines, with frequencies falling
// geometrically from 1 to 1 / max_timescale. For width 4 and a timescale of 10000, row 1 is
// sin(1), sin(0.0001), cos(1), cos(0.0001).
std::vector<float> sinusoid_table(int32_t width, int32_t rows, double max_timescale) {
    // Negative sizes are clamped first, since they would turn into huge values when cast to
    // size_t.
    std::vector<float> t(static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(rows, 0)), 0.0f);
    // An odd or too small width cannot be split into sine and cosine halves, and the table stays
    // zero.
    if (width < 2 || rows < 1 || width % 2 != 0) return t;
    const int32_t half = width / 2;
    // Width 2 has a single frequency; the test avoids dividing by zero.
    const double step = half > 1 ? std::log(max_timescale) / (half - 1) : 0.0;
    for (int32_t p = 0; p < rows; ++p)
        for (int32_t j = 0; j < half; ++j) {
            const double a = p * std::exp(-j * step);
            t[static_cast<size_t>(p) * width + j] = static_cast<float>(std::sin(a));
            t[static_cast<size_t>(p) * width + j + half] = static_cast<float>(std::cos(a));
        }
    return t;
}

// Reorders features, stored as n consecutive frames per mel bin, into chunks that each hold C
// frames per bin. Missing frames of the last chunk are not written, so the caller must pass a
// zeroed buffer with room for all chunks.
void pack_chunks(const std::vector<float> & features, int32_t rows, const QwenAsrChunkLayout & layout, float * out) {
    const int32_t C = layout.chunk_frames, n = layout.n_frames;
    for (int32_t i = 0; i < layout.n_chunks; ++i) {
        const int32_t frames = i == layout.n_chunks - 1 ? layout.last_chunk_frames : C;
        // For C = 100, n = 250 and 128 bins, bin 1 of chunk 2 is read from offset 1 * 250 + 200 =
        // 450 and written to (2 * 128 + 1) * 100 = 25700, with 50 frames copied.
        for (int32_t r = 0; r < rows; ++r)
            std::memcpy(out + (static_cast<size_t>(i) * rows + r) * C,
                        features.data() + static_cast<size_t>(r) * n + static_cast<size_t>(i) * C,
                        static_cast<size_t>(frames) * sizeof(float));
    }
}

// Encoder graph for one utterance. On failure the returned struct has no graph, though other
// fields may be set, so callers have to test graph before using the inputs.
QwenAsrEncoderGraph build_encoder_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                        const QwenAsrChunkLayout & layout, bool flash) {
    QwenAsrEncoderGraph g;
    g.layout = layout;
    if (ctx == nullptr || layout.n_chunks <= 0) {
        engine_log(LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void *>(ctx),
                   layout.n_chunks);
        return g;
    }
    const int32_t C = layout.chunk_frames, P = layout.per_chunk_aftercnn, D = hp.enc_d_model, T = layout.T_enc;
    // Chunks sit on the batch axis of the convolution, so no frame influences a neighbouring chunk
    // in the stem; they first meet in the attention layers.
    g.mel_in = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, C, hp.enc_num_mel_bins, 1, layout.n_chunks), "enc.mel_in");
    g.pos_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, P), "enc.pos_emb.in");
    // Sized by T_enc and not by padded_tokens, since the padding is cut off before the layers.
    g.mask_in = graph_input(ggml_new_tensor_2d(ctx, flash ? GGML_TYPE_F16 : GGML_TYPE_F32, T, T), "enc.attn_mask.in");
    ggml_tensor * x = stem(ctx, w, g.mel_in);
    // Guards against kernels whose output length differs from after_cnn; the reshape and the
    // position table below depend on that length.
    if (x->ne[1] != P) {
        engine_log(LOG_ERROR, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                   static_cast<long long>(x->ne[1]), static_cast<long long>(P));
        return g;
    }
    g.subsample = graph_tap(x, "enc.subsample.out");
    // The position table is repeated for each chunk by the addition, then the chunks are laid end
    // to end as one sequence.
    x = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_add(ctx, x, g.pos_in)), D, layout.padded_tokens);
    // Padding tokens can only be at the end, because all chunks but the last are full, so keeping
    // the first T rows removes exactly those. In the example of 250 frames, 39 rows shrink to 33.
    if (T < layout.padded_tokens) x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, T, x->nb[1], 0));
    g.pos_add = graph_tap(x, "enc.pos_add.out");
    g.output = graph_tap(encoder_tail(ctx, w, hp, x, g.mask_in, flash, &g), "enc.proj.out");
    // Marked as an output so that the allocator does not reuse its memory before it has been read.
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "qwen3_asr encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

// Encoder graph for n utterances, all padded to chunks_max chunks. It differs from the single
// graph in keeping the padding rows and hiding them through a mask per utterance.
QwenAsrEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const QwenAsrWeights & w,
                                                const QwenAsrHParams & hp, int32_t chunks_max, int32_t n, bool flash) {
    QwenAsrEncoderGraph g;
    if (ctx == nullptr || chunks_max <= 0 || n <= 0) {
        engine_log(LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)", chunks_max, n);
        return g;
    }
    const int32_t C = 2 * hp.enc_n_window, P = after_cnn(C), D = hp.enc_d_model, G = chunks_max * P;
    // Chunks of all utterances share one batch axis, with utterance j at chunks j * chunks_max
    // onwards. encode_batch packs its buffer in this order.
    g.mel_in = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, C, hp.enc_num_mel_bins, 1, n * chunks_max), "enc.mel_in");
    g.pos_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, P), "enc.pos_emb.in");
    // The last axis gives each utterance its own mask, and the 1 before it is repeated over the
    // heads.
    g.mask_in = graph_input(ggml_new_tensor_4d(ctx, flash ? GGML_TYPE_F16 : GGML_TYPE_F32, G, G, 1, n), "enc.attn_mask.in");
    ggml_tensor * x = stem(ctx, w, g.mel_in);
    if (x->ne[1] != P) {
        engine_log(LOG_ERROR, "qwen3_asr encoder(batched): post-conv W=%lld != per_chunk_aftercnn=%lld",
                   static_cast<long long>(x->ne[1]), static_cast<long long>(P));
        return g;
    }
    // Groups the chunks by utterance again, which relies on the order of mel_in. Nothing is
    // trimmed, since the real lengths differ while a tensor has one length for all; the reader
    // drops the extra rows.
    x = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_add(ctx, x, g.pos_in)), D, G, n);
    g.output = encoder_tail(ctx, w, hp, x, g.mask_in, flash, nullptr);
    ggml_set_name(g.output, "enc.proj.out");
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

// Prefill graph for one prompt made of prefix tokens, T_enc encoder frames and suffix tokens. The
// graph field is set last, so any earlier return is seen by the caller as a null graph.
QwenAsrPrefillGraph build_decoder_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                        const causal_lm::KvCache & cache, int32_t T_prompt, int32_t T_enc,
                                        int32_t prefix_len, int32_t suffix_len, bool flash, bool last_row_only) {
    QwenAsrPrefillGraph g;
    if (ctx == nullptr || T_prompt <= 0 || T_enc <= 0) {
        engine_log(LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt, T_enc);
        return g;
    }
    // The three parts must fill the prompt exactly, otherwise the concatenated input would not
    // match the positions and the mask, which are sized by T_prompt.
    if (prefix_len < 0 || suffix_len < 0 || prefix_len + T_enc + suffix_len != T_prompt) {
        engine_log(LOG_ERROR, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)",
                   prefix_len, T_enc, suffix_len, T_prompt);
        return g;
    }
    if (cache.k == nullptr) {
        engine_log(LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized");
        return g;
    }
    if (T_prompt > cache.n_ctx) {
        engine_log(LOG_ERROR, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt, cache.n_ctx);
        return g;
    }
    const int64_t h = hp.dec_hidden;
    g.T_prompt = T_prompt, g.T_enc = T_enc, g.prefix_len = prefix_len, g.suffix_len = suffix_len;
    g.input_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.input_ids");
    // The width must equal dec_hidden, because the frames are concatenated with token embeddings
    // along the time axis.
    g.enc_out = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_output_dim, T_enc), "dec.enc_out");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.positions");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T_prompt, T_prompt), "dec.attn_mask");
    // Created before the layers, as block_prefill takes the graph as an argument.
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "qwen3_asr decoder: ggml_new_graph_custom failed");
        return QwenAsrPrefillGraph{};
    }
    // All prompt ids are looked up, including those at the audio positions, whose embeddings are
    // then left out by the two views below.
    g.token_emb = graph_tap(int8_get_rows(ctx, w.tok_emb, g.input_ids), "dec.token_emb");
    ggml_tensor * x = g.enc_out;
    if (prefix_len > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, g.token_emb, h, prefix_len, g.token_emb->nb[1], 0), x, 1);
    // The suffix starts after the audio positions: with a prefix of 5 and 33 frames it is read
    // from row 38. Empty parts are skipped, so no view or concatenation of zero rows is made.
    if (suffix_len > 0)
        x = ggml_concat(ctx, x,
                        ggml_view_2d(ctx, g.token_emb, h, suffix_len, g.token_emb->nb[1],
                                     static_cast<size_t>(prefix_len + T_enc) * g.token_emb->nb[1]),
                        1);
    g.audio_injected = graph_tap(x, "dec.audio_injected");
    const LmDecoder dec = decoder(w, hp);
    const int32_t L = hp.dec_n_layers;
    for (int32_t i = 0; i < L; ++i) {
        causal_lm::PrefillOptions opt;
        opt.flash = flash;
        // Only the last row is needed for the next token, but the layers before the last must keep
        // all rows, since later layers attend to them.
        opt.last_only = last_row_only && i == L - 1;
        x = causal_lm::block_prefill(ctx, gf, x, w.dec_layers[static_cast<size_t>(i)].lm, dec.hp, cache, i, T_prompt,
                                     g.mask, g.positions, opt);
        if (x == nullptr) return QwenAsrPrefillGraph{};
        char name[48];
        std::snprintf(name, sizeof name, "dec.block.%d.out", i);
        if (i == 0) g.block_first = graph_tap(x, name);
        if (i > 0 && i == L - 1) g.block_last = graph_tap(x, name);
    }
    x = rms_norm_mul(ctx, x, w.out_norm, hp.dec_rms_eps);
    // Reduces the output to its last row if the final layer returned all of them, so the head
    // computes a single row of logits in both modes.
    if (x->ne[1] > 1) x = ggml_cont(ctx, ggml_view_2d(ctx, x, h, 1, x->nb[1], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]));
    g.out_before_head = graph_tap(x, "dec.out_before_head");
    // The token embedding also serves as the output matrix, so there is one logit per embedding
    // row.
    g.logits = ggml_reshape_1d(ctx, int8_mul_mat(ctx, w.tok_emb, x), w.tok_emb->ne[1]);
    ggml_set_name(g.logits, "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

QwenAsrStepGraph build_step_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                  const causal_lm::KvCache & cache, int32_t max_n_kv, bool flash) {
    return build_lm_step_graph(ctx, decoder(w, hp), cache, max_n_kv, flash, "qwen3_asr");
}

// Prefill graph for n prompts right-padded to T tokens. Where the single graph concatenates
// prefix, audio and suffix, this one blends them row by row, as the audio length differs per slot
// but the tensor shape cannot.
QwenAsrBatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const QwenAsrWeights & w,
                                                       const QwenAsrHParams & hp, const causal_lm::KvCache & cache,
                                                       int32_t T, int32_t n, bool flash) {
    QwenAsrBatchedPrefillGraph g;
    if (ctx == nullptr || T <= 0 || n <= 0) {
        engine_log(LOG_ERROR, "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", T,
                   1, n);
        return g;
    }
    // The cache must have been made for exactly n sequences, since the blocks are built for that
    // many.
    if (cache.k == nullptr || cache.n_seq != n) {
        engine_log(LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
        return g;
    }
    if (!flash) {
        engine_log(LOG_ERROR, "qwen3_asr prefill(batched): requires use_flash");
        return g;
    }
    if (T > cache.n_ctx) {
        engine_log(LOG_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", T, cache.n_ctx);
        return g;
    }
    const int64_t h = hp.dec_hidden;
    // Ids are flat because a row lookup takes a plain list; the embeddings are shaped back to [h,
    // T, n] after it.
    g.input_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(T) * n), "prefill.input_ids");
    g.audio_dense = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, h, T, n), "prefill.audio_dense");
    // One value per row, repeated over the hidden width by the multiplication.
    g.keep_mask = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, T, n), "prefill.keep_mask");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "prefill.positions");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "prefill.mask");
    g.kv_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, n), "prefill.kv_idx");
    g.last_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "prefill.last_idx");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) return QwenAsrBatchedPrefillGraph{};
    ggml_tensor * x = ggml_reshape_3d(ctx, int8_get_rows(ctx, w.tok_emb, g.input_ids), h, T, n);
    // A text row gives embedding * 1 + 0, an audio row embedding * 0 + frame. This holds only if
    // audio_dense is zero wherever keep_mask is 1.
    x = ggml_add(ctx, ggml_mul(ctx, x, g.keep_mask), g.audio_dense);
    const LmDecoder dec = decoder(w, hp);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, w.dec_layers[static_cast<size_t>(i)].lm, dec.hp, cache, i, T, n,
                                             g.mask, g.positions, g.kv_idx, flash);
        if (x == nullptr) {
            engine_log(LOG_ERROR, "qwen3_asr prefill(batched): block %d failed", i);
            return QwenAsrBatchedPrefillGraph{};
        }
    }
    // "prefill.last_idx" holds each slot's last prompt row within the flattened [h, T * n] rows.
    ggml_tensor * flat = ggml_reshape_2d(ctx, x, h, static_cast<int64_t>(T) * n);
    // Picked before the head, so logits are computed for one row per slot: with T 50 and n 4 that
    // is 4 rows instead of 200.
    ggml_tensor * picked = ggml_get_rows(ctx, flat, g.last_idx);
    ggml_tensor * logits = lm_tied_head(ctx, dec, picked);
    ggml_set_name(logits, "prefill.logits");
    // Taking the maximum inside the graph means that n integers are read back and not n rows of
    // logits.
    g.argmax = ggml_argmax(ctx, logits);
    ggml_set_name(g.argmax, "prefill.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

// Builds the graph that advances all n sequences by one token. The checks run before the shared
// builder, and each failure returns the empty g.
StepGraph build_step_graph_batched(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                   const causal_lm::KvCache & cache, int32_t max_n_kv, int32_t n, bool flash) {
    const StepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || n <= 0) {
        engine_log(LOG_ERROR, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv, n);
        return g;
    }
    if (cache.k == nullptr) {
        engine_log(LOG_ERROR, "qwen3_asr step(batched): kv_cache not initialized");
        return g;
    }
    if (cache.n_seq != n) {
        engine_log(LOG_ERROR, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", cache.n_seq, n);
        return g;
    }
    // The step graph sees max_n_kv cache positions, so the cache has to be at least that long.
    if (max_n_kv > cache.n_ctx) {
        engine_log(LOG_ERROR, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", max_n_kv, cache.n_ctx);
        return g;
    }
    if (!flash) {
        engine_log(LOG_ERROR, "qwen3_asr step(batched): requires use_flash");
        return g;
    }
    // Stays -1 unless the builder reports a block, so the message below is logged only when there
    // is a block index to name.
    int32_t failed = -1;
    StepGraph built = build_lm_step_graph_batched(ctx, decoder(w, hp), cache, max_n_kv, n, flash, &failed);
    if (built.graph == nullptr && failed >= 0)
        engine_log(LOG_ERROR, "qwen3_asr step(batched): block %d build failed", failed);
    return built;
}

}  // namespace transcribe::qwen3_asr
