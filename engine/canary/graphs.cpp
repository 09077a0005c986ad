// Canary graphs: encoder, cross-attention keys and values (single and batched), the decoder over
// a block of new tokens, the reusable one-token step graph and its batched form, and the
// key/value cache allocation. The batched graphs use the batched cache layout (layer l,
// utterance u in block l*n + u) and refuse a cache of another shape.
#include "api.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/int8_product.hpp"
#include "canary/canary.hpp"
#include "debug.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace transcribe::canary {
namespace {

// Builds the compute graphs that take mel frames to token ids. The graph builders calculate
// nothing themselves: each one makes named input tensors, chains operations on them and returns
// handles for filling the inputs and reading the results. The encoder graph's final output is the
// input of the cross graphs, which store keys and values per decoder layer in the cache. The
// decoder and step graphs read those rows while they extend the self-attention rows, so the cross
// graph has to be computed before them. A builder that refuses its arguments returns a struct
// whose graph pointer is null.
ggml_tensor * input(ggml_tensor * t, const char * name) {
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Affine map over the columns of x. The bias is a single vector that ggml_add broadcasts over
// every column, and a null bias leaves the bare product.
ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    ggml_tensor * y = int8_mul_mat(ctx, w, x);
    // int8_mul_mat may hand back a node that is not a plain matrix product, and
    // ggml_mul_mat_set_prec asserts on such a node, hence the test of the op first. For
    // half-precision weights the F32 request keeps a backend from accumulating the product in half
    // precision, where large sums lose digits or overflow.
    if (y->op == GGML_OP_MUL_MAT && w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Picks the first, middle and last layer as points worth naming: with L = 24 these are 0, 12 and
// 23. In a one-layer decoder all three coincide. Layers from index 64 on are not picked.
bool named_layer(int32_t l, int32_t L) { return l < 64 && (l == 0 || l == L / 2 || l == L - 1); }

// Token and position rows are looked up by separate id inputs, so the caller decides each token's
// position and can give every utterance of a batch its own. Both id tensors need the same length
// n, and position ids must stay below the row count of pos_enc. The sum is normalised once before
// the first layer, giving [D, n].
ggml_tensor * embed(ggml_context * ctx, const CanaryWeights & w, ggml_tensor * ids, ggml_tensor * pos, bool names) {
    ggml_tensor * te = ggml_get_rows(ctx, w.tok_emb, ids);
    ggml_tensor * pe = ggml_get_rows(ctx, w.pos_enc, pos);
    if (names) {
        ggml_set_name(te, "dec.token_emb");
        ggml_set_name(pe, "dec.pos_emb");
    }
    ggml_tensor * x = layer_norm(ctx, ggml_add(ctx, te, pe), w.emb_norm_w, w.emb_norm_b);
    if (names) ggml_set_name(x, "dec.embed_norm");
    return x;
}

// Residual branch in pre-norm form: the norm applies to the branch's input only, and x itself is
// added back untouched.
ggml_tensor * feed_forward(ggml_context * ctx, const CanaryDecoderLayer & l, const CanaryHParams & hp, ggml_tensor * x) {
    ggml_tensor * h = linear(ctx, l.up_w, l.up_b, layer_norm(ctx, x, l.norm3_w, l.norm3_b));
    // read_hparams admits only relu, silu and swish. The last two are names of the same function,
    // so the second arm serves both.
    h = hp.activation == "relu" ? ggml_relu(ctx, h) : ggml_silu(ctx, h);
    return ggml_add(ctx, x, linear(ctx, l.down_w, l.down_b, h));
}

// Final norm, head and the greedy choice per column of x [D, n]: "step.argmax" I32 [n], the
// graph's output.
ggml_tensor * step_argmax(ggml_context * ctx, ggml_cgraph * gf, const CanaryWeights & w, ggml_tensor * x) {
    // The head's raw scores are enough here, since a softmax would not change which one is
    // largest. ggml_argmax yields one index per column, so n columns give n token ids.
    ggml_tensor * logits = linear(ctx, w.head_w, w.head_b, layer_norm(ctx, x, w.norm_w, w.norm_b));
    ggml_tensor * argmax = ggml_argmax(ctx, logits);
    ggml_set_name(argmax, "step.argmax");
    // The output flag keeps the graph allocator from reusing this tensor's memory before the
    // caller has read it.
    ggml_set_output(argmax);
    ggml_build_forward_expand(gf, argmax);
    return argmax;
}

}  // namespace

// Two of T frames can lie at most T - 1 apart in either direction, which takes 2T - 1 rows: T = 3
// gives the positions 2, 1, 0, -1, -2. T is the encoder length after subsampling, not the count of
// mel frames, and the table then has the shape of the encoder graph's pos_in.
void fill_relative_positions(std::vector<float> & table, int32_t T, int32_t d) {
    // Row r stands for the relative position T - 1 - r; sine and cosine interleaved.
    fill_position_rows(table, 2 * T - 1, d, T - 1);
}

// The graph's shapes are fixed by n_mel_frames, so another audio length needs another graph. The
// caller fills mel_in and, when it is not null, pos_in, then reads final_out. The tensors belong
// to ctx and the returned pointers die with it.
EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                 int32_t n_mel_frames, int32_t kv_type_code, bool flash, const char * backend_name) {
    EncoderGraph g;
    ConvOptions opts;
    opts.direct_pw = use_direct_pw_conv(backend_name != nullptr ? backend_name : "");
    opts.direct_dw = direct_conv(current_options().load.conv_depthwise, true);
    opts.direct_dw_subsampling = opts.direct_dw;
    opts.causal_subsampling = false;
    if (ctx == nullptr || n_mel_frames < 1) {
        engine_log(LOG_ERROR, "canary encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                   n_mel_frames);
        return g;
    }
    // The mel input below is created with 128 bins, so a model with another bin count would not
    // match its own input tensor.
    if (hp.enc.subsampling_factor != 8 || hp.num_mels != 128) {
        engine_log(LOG_ERROR,
                   "canary encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                   hp.enc.subsampling_factor, hp.num_mels);
        return g;
    }
    // Time is the adjacent axis here: the values of one mel bin over all frames lie next to each
    // other, and the bins follow one after another.
    ggml_tensor * mel = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, 128), "mel.in");
    dump_mark_output(mel);
    ggml_tensor * x = build_conformer_subsampling(ctx, w.pre_encode, mel, opts, "enc.pre_encode", "canary", nullptr);
    if (x == nullptr) return EncoderGraph{};
    g.pre_encode_out = x;
    dump_mark_output(x);
    // The encoded length comes from the subsampling's actual output shape, so its padding and
    // rounding need not be worked out again here. With T = 100 the position table below has 199
    // rows.
    const int64_t T = x->ne[1];
    // With no encoder layers nothing would read the positions. An input outside the graph gets no
    // memory from the allocator, so the handle stays null instead.
    if (hp.enc.n_layers > 0) g.pos_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc.d_model, 2 * T - 1), "pos_emb.in");

    ConformerContext cc;
    cc.d_model = hp.enc.d_model;
    cc.n_head = hp.enc.n_heads;
    cc.conv_kernel = hp.enc.conv_kernel;
    cc.flash_kv_type = kv_type_code;
    cc.use_flash = flash;
    cc.direct_pw = opts.direct_pw;
    cc.direct_dw = opts.direct_dw;
    const int32_t L = hp.enc.n_layers;
    for (int32_t i = 0; i < L; ++i) {
        const ConformerLayer view = conformer_view(w.enc_layers[static_cast<size_t>(i)], false);
        x = build_conformer_block(ctx, x, g.pos_in, view, cc, nullptr);
        if (x == nullptr) return EncoderGraph{};
        // The first, middle and last layer are kept for inspection. In short encoders these
        // indices coincide, but the single test still records a layer once: L = 2 gives layers 0
        // and 1.
        if (i == 0 || i == L / 2 || i == L - 1) {
            char name[48];
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            ggml_set_name(x, name);
            dump_mark_output(x);
            g.layer_outs.emplace_back(i, x);
        }
    }
    // This is the encoder output in its own width. Without the projection it is the same tensor as
    // final_out; with it, final_out has the decoder's width.
    g.native = x;
    ggml_tensor * out = x;
    if (hp.encoder_decoder_proj) {
        // With layers present the tensor already carries the name of the last block, so only an
        // encoder without layers needs this one.
        if (L == 0) ggml_set_name(x, "enc.native");
        dump_mark_output(x);
        out = linear(ctx, w.proj_w, w.proj_b, x);
    }
    // A ggml tensor holds one name. Without the projection this replaces the last block's
    // "enc.block" name, so that tensor is then found by name as "enc.final" only, while layer_outs
    // still points to it.
    ggml_set_name(out, "enc.final");
    ggml_set_output(out);
    g.final_out = out;
    // The number is the graph's node capacity, and ggml asserts when a graph outgrows it. More
    // nodes per layer or many more layers need a larger value.
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "canary encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    ggml_build_forward_expand(g.graph, out);
    // The projection's product may take the last layer's output norm itself.
    dump_expand(g.graph, {g.native});
    g.mel_in = mel;
    return g;
}

// The result is a side effect: the keys and values of every decoder layer are written into the
// cache, and the returned struct has no output tensor. They depend on the encoder output alone, so
// one run per utterance serves all of its decoding steps.
DecoderGraph build_cross_kv_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                  const CanaryKvCache & cache, int32_t T_enc) {
    DecoderGraph g;
    if (ctx == nullptr || T_enc < 1) {
        engine_log(LOG_ERROR, "canary cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void *>(ctx), T_enc);
        return g;
    }
    const int64_t D = hp.dec_d_model;
    ggml_tensor * enc = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T_enc), "dec.encoder_out");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 4096, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "canary cross_kv: ggml_new_graph_custom failed");
        return g;
    }
    const size_t es = ggml_element_size(cache.kv_cross_k);
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        const CanaryDecoderLayer & dl = w.dec_layers[static_cast<size_t>(l)];
        // Layers lie back to back, with a stride set by this call's T_enc. With D = 1024, T_enc =
        // 100 and 2-byte elements, layer 3 starts at byte 3 * 100 * 1024 * 2 = 614400.
        const size_t off = static_cast<size_t>(l) * T_enc * D * es;
        ggml_tensor * k = linear(ctx, dl.ca_k_w, dl.ca_k_b, enc);
        ggml_tensor * v = linear(ctx, dl.ca_v_w, dl.ca_v_b, enc);
        // No later node uses the copy, so it has to be expanded as a root of its own or it would
        // not be in the graph at all. ggml_cpy also converts the product to the cache's element
        // type.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.kv_cross_k, T_enc * D, off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.kv_cross_v, T_enc * D, off)));
    }
    g.encoder_out = enc;
    g.graph = gf;
    return g;
}

// Encodes the cross keys and values of n utterances in one pass over [D, T_enc, n]. All utterances
// share the length T_enc, and the cross mask of the batched step graph is what later hides the
// padding of shorter ones.
DecoderGraph build_cross_kv_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                          const CanaryKvCache & cache, int32_t T_enc, int32_t n) {
    DecoderGraph g;
    if (ctx == nullptr || T_enc < 1 || n < 1) return g;
    // The slot stride is the cache's own T_enc: any other length would write across slots.
    if (cache.kv_cross_k == nullptr || cache.n_batch != n || cache.T_enc != T_enc) {
        engine_log(LOG_ERROR, "canary cross_kv(batched): %d x %d frames do not match the cache (%d x %d)", n, T_enc,
                   cache.n_batch, cache.T_enc);
        return g;
    }
    const int64_t D = hp.dec_d_model;
    ggml_tensor * enc = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T_enc, n), "dec.encoder_out");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) return g;
    const size_t es = ggml_element_size(cache.kv_cross_k);
    // Byte strides of one frame and of one utterance's block. With D = 1024, T_enc = 100 and
    // 2-byte elements, row is 2048 and slot 204800.
    const size_t row = static_cast<size_t>(D) * es, slot = row * static_cast<size_t>(T_enc);
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        const CanaryDecoderLayer & dl = w.dec_layers[static_cast<size_t>(l)];
        // Each layer owns n consecutive blocks. With n = 4 and the slot above, layer 3 starts at
        // block 12, byte 2457600.
        const size_t off = static_cast<size_t>(l) * static_cast<size_t>(n) * slot;
        ggml_tensor * k = linear(ctx, dl.ca_k_w, dl.ca_k_b, enc);
        ggml_tensor * v = linear(ctx, dl.ca_v_w, dl.ca_v_b, enc);
        // The three-dimensional view spans all n blocks of the layer, so a single copy puts
        // utterance u in block l*n + u.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_3d(ctx, cache.kv_cross_k, D, T_enc, n, row, slot, off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_3d(ctx, cache.kv_cross_v, D, T_enc, n, row, slot, off)));
    }
    g.encoder_out = enc;
    g.graph = gf;
    return g;
}

// Runs n_tokens new tokens on top of n_past cached ones. Both counts are built into the shapes, so
// the graph serves one position only; the step graph takes its position as an input instead. The
// caller fills pos_ids, normally counting on from n_past.
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                    const CanaryKvCache & cache, int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                    bool argmax_mode, bool flash) {
    DecoderGraph g;
    if (ctx == nullptr || n_tokens < 1 || T_enc < 1) {
        engine_log(LOG_ERROR, "canary decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   static_cast<void *>(ctx), n_tokens, T_enc);
        return g;
    }
    // The cache holds n_ctx rows per layer; a block past its end would write outside it.
    if (n_past < 0 || n_past + n_tokens > cache.n_ctx || T_enc > cache.T_enc) {
        engine_log(LOG_ERROR, "canary decoder_kv: %d + %d positions or %d frames exceed the cache (%d, %d)", n_past,
                   n_tokens, T_enc, cache.n_ctx, cache.T_enc);
        return g;
    }
    const int D = hp.dec_d_model, H = hp.dec_n_heads, L = hp.dec_n_layers;
    g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    ggml_tensor * x = embed(ctx, w, g.token_ids, g.pos_ids, true);
    ggml_tensor * mask = nullptr;
    // A single new token may see all earlier rows and itself, so it needs no mask. causal_mask
    // then stays null and must not be filled.
    if (n_tokens > 1) {
        // One row per new token and one column per cached or new position: 4 cached and 3 new
        // tokens give 7 columns by 3 rows. The host fills it in F32, and the graph converts it to
        // the half precision that the step graphs take directly.
        g.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_past + n_tokens, n_tokens), "dec.causal_mask");
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "canary decoder_kv: ggml_new_graph_custom failed");
        return DecoderGraph{};
    }
    for (int32_t l = 0; l < L; ++l) {
        const CanaryDecoderLayer & dl = w.dec_layers[static_cast<size_t>(l)];
        ggml_tensor * sa = encdec::self_attention_kv(ctx, gf, layer_norm(ctx, x, dl.norm1_w, dl.norm1_b), cache, mask,
                                                     dl.sa_q_w, dl.sa_q_b, dl.sa_k_w, dl.sa_k_b, dl.sa_v_w, dl.sa_v_b,
                                                     dl.sa_o_w, dl.sa_o_b, H, D, l, n_past, n_tokens, flash);
        // The cross attention's norm below reads this sum, so the order of the two residual
        // additions is part of the model and cannot be swapped.
        x = ggml_add(ctx, x, sa);
        ggml_tensor * ca = encdec::cross_attention(ctx, layer_norm(ctx, x, dl.norm2_w, dl.norm2_b), cache, dl.ca_q_w,
                                                   dl.ca_q_b, dl.ca_o_w, dl.ca_o_b, H, D, l, T_enc, flash);
        x = ggml_add(ctx, x, ca);
        if (named_layer(l, L)) {
            char name[64];
            std::snprintf(name, sizeof name, "dec.layer.%d.self_attn.out", l);
            ggml_set_name(sa, name);
            std::snprintf(name, sizeof name, "dec.layer.%d.cross_attn.out", l);
            ggml_set_name(ca, name);
            dump_mark_output(sa);
            dump_mark_output(ca);
            g.layer_outs.emplace_back(ggml_get_name(sa), sa);
            g.layer_outs.emplace_back(ggml_get_name(ca), ca);
        }
        x = feed_forward(ctx, dl, hp, x);
        if (named_layer(l, L)) {
            char name[64];
            std::snprintf(name, sizeof name, "dec.layer.%d.ffn.out", l);
            ggml_set_name(x, name);
            dump_mark_output(x);
            g.layer_outs.emplace_back(name, x);
        }
    }
    x = layer_norm(ctx, x, w.norm_w, w.norm_b);
    ggml_set_name(x, "dec.out_before_head");
    ggml_tensor * raw = linear(ctx, w.head_w, w.head_b, x);
    ggml_set_name(raw, "dec.logits_raw");
    if (argmax_mode) {
        g.logits = raw;
        // Replaces the name given just above, so that "dec.logits" exists in both modes. Here it
        // holds raw scores; in the other mode it holds log probabilities.
        ggml_set_name(raw, "dec.logits");
        ggml_tensor * last = raw;
        // Only the last token's scores choose the next token. With 9 tokens the view starts at row
        // 8, and ggml_cont makes a compact copy of it. A single token's scores are that row
        // already.
        if (n_tokens > 1) last = ggml_cont(ctx, ggml_view_1d(ctx, raw, raw->ne[0], (n_tokens - 1) * raw->nb[1]));
        g.argmax = ggml_argmax(ctx, last);
        ggml_set_name(g.argmax, "dec.argmax");
        ggml_set_output(g.argmax);
        ggml_build_forward_expand(gf, g.argmax);
    } else {
        // This mode gives log probabilities for every new token rather than only the last. A
        // probability that underflows to zero becomes minus infinity.
        g.logits = ggml_log(ctx, ggml_soft_max(ctx, raw));
        ggml_set_name(g.logits, "dec.logits");
        ggml_set_output(g.logits);
        ggml_build_forward_expand(gf, g.logits);
    }
    g.graph = gf;
    return g;
}

// Position, cache row and visible rows are all inputs, so one graph can be computed again for
// token after token without a rebuild. It stays usable while the row to be written is below n_kv;
// beyond that a graph with a larger window is needed.
StepGraph build_step_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                           const CanaryKvCache & cache, int32_t n_kv, int32_t T_enc, bool flash) {
    StepGraph g;
    if (ctx == nullptr || n_kv < 1 || T_enc < 1) {
        engine_log(LOG_ERROR, "canary step: invalid arg (max_n_kv=%d, T_enc=%d)", n_kv, T_enc);
        return g;
    }
    if (n_kv > cache.n_ctx) {
        engine_log(LOG_ERROR, "canary step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.n_ctx);
        return g;
    }
    const int D = hp.dec_d_model, H = hp.dec_n_heads, L = hp.dec_n_layers;
    g.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    g.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    g.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // Covers the whole window, including rows not written yet, which the caller must close. With
    // n_kv = 64 and the new token in row 9, columns 0 to 9 are open and 10 to 63 closed. The
    // values are written as F16, with no cast in the graph.
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "canary step: ggml_new_graph_custom failed");
        return StepGraph{};
    }
    ggml_tensor * x = embed(ctx, w, g.token_id, g.pos_id, false);
    for (int32_t l = 0; l < L; ++l) {
        const CanaryDecoderLayer & dl = w.dec_layers[static_cast<size_t>(l)];
        // Of the three decoder forms only this one hands on sa_qkv_b, which lets the three
        // self-attention projections run as one product where the matrices were joined. It is null
        // for layers without the join.
        x = ggml_add(ctx, x,
                     encdec::self_attention_step(ctx, gf, layer_norm(ctx, x, dl.norm1_w, dl.norm1_b), cache, g.mask,
                                                 g.kv_idx, dl.sa_q_w, dl.sa_q_b, dl.sa_k_w, dl.sa_k_b, dl.sa_v_w,
                                                 dl.sa_v_b, dl.sa_o_w, dl.sa_o_b, H, D, l, n_kv, flash, dl.sa_qkv_b));
        x = ggml_add(ctx, x,
                     encdec::cross_attention(ctx, layer_norm(ctx, x, dl.norm2_w, dl.norm2_b), cache, dl.ca_q_w,
                                             dl.ca_q_b, dl.ca_o_w, dl.ca_o_b, H, D, l, T_enc, flash));
        x = feed_forward(ctx, dl, hp, x);
    }
    g.argmax = step_argmax(ctx, gf, w, x);
    // Returned so that the caller can size the mask it fills and see when the window is used up.
    g.n_kv = n_kv;
    g.graph = gf;
    return g;
}

// Advances n utterances by one token each in lock step. Every utterance has its own position,
// cache row and masks, so prompts of different lengths can share the graph; only the window n_kv
// and the length T_enc are common to all.
StepGraph build_step_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                   const CanaryKvCache & cache, int32_t n_kv, int32_t T_enc, int32_t n, bool flash) {
    StepGraph g;
    if (!flash) {
        engine_log(LOG_ERROR, "canary step(batched): requires flash path");
        return g;
    }
    if (ctx == nullptr || n_kv < 1 || T_enc < 1 || n < 1) return g;
    // n and T_enc must equal the cache's own values because they determine where each utterance's
    // block lies. The window may be shorter than n_ctx, as it only limits how many rows are read.
    if (cache.kv_self_k == nullptr || cache.n_batch != n || cache.T_enc != T_enc || n_kv > cache.n_ctx) {
        engine_log(LOG_ERROR, "canary step(batched): window %d for %d x %d frames does not fit the cache (%d, %d x %d)",
                   n_kv, n, T_enc, cache.n_ctx, cache.n_batch, cache.T_enc);
        return g;
    }
    const int D = hp.dec_d_model, H = hp.dec_n_heads, L = hp.dec_n_layers;
    g.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.token_ids");
    g.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.pos_ids");
    g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
    // The last axis is the utterance, and the axes of size 1 let one mask row serve all heads of
    // that utterance.
    g.mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, n), "step.self_mask");
    // Hides the padding frames of shorter utterances: one with 80 frames in a batch of T_enc = 100
    // has its last 20 columns closed.
    g.cross_mask = keep_input(input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T_enc, 1, 1, n), "step.cross_mask"));
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) return StepGraph{};
    ggml_tensor * x = embed(ctx, w, g.token_id, g.pos_id, false);  // [D, n]
    for (int32_t l = 0; l < L; ++l) {
        const CanaryDecoderLayer & dl = w.dec_layers[static_cast<size_t>(l)];
        ggml_tensor * sa =
            encdec::self_attention_step_batched(ctx, gf, layer_norm(ctx, x, dl.norm1_w, dl.norm1_b), cache, g.mask,
                                                g.kv_idx, dl.sa_q_w, dl.sa_q_b, dl.sa_k_w, dl.sa_k_b, dl.sa_v_w,
                                                dl.sa_v_b, dl.sa_o_w, dl.sa_o_b, H, D, l, n_kv, n, true);
        // An empty struct goes back rather than the half-filled one, so no input handles survive
        // without a graph.
        if (sa == nullptr) return StepGraph{};
        x = ggml_add(ctx, x, sa);
        x = ggml_add(ctx, x,
                     encdec::build_mha_with_kv(ctx, layer_norm(ctx, x, dl.norm2_w, dl.norm2_b), cache.kv_cross_k,
                                               cache.kv_cross_v, g.cross_mask, dl.ca_q_w, dl.ca_q_b, dl.ca_o_w,
                                               dl.ca_o_b, H, D, l, T_enc, n));
        x = feed_forward(ctx, dl, hp, x);
    }
    g.argmax = step_argmax(ctx, gf, w, x);
    g.n_kv = n_kv;
    g.n_batch = n;
    g.graph = gf;
    return g;
}

// T_enc fixes the room for the cross rows and n_ctx the room for the self rows; the builders above
// check many of their arguments against these two.
bool init_kv_cache(CanaryKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t D, int32_t L,
                   int32_t type) {
    return encdec::kv_cache_init(cache, backend, n_ctx, T_enc, D, L, type, "canary");
}

bool init_kv_cache_batched(CanaryKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t D,
                           int32_t L, int32_t n, int32_t type) {
    return encdec::kv_cache_init_batched(cache, backend, n_ctx, T_enc, D, L, n, type, "canary");
}

}  // namespace transcribe::canary
