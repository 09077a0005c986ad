// Conformer layer; see conformer.hpp.
#include "blocks/conformer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "api.hpp"
#include "blocks/attention_op.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/conv_module_op.hpp"
#include "blocks/f32_product.hpp"
#include "blocks/fused_ops.hpp"
#include "blocks/gelu.hpp"

namespace transcribe {

using namespace blocks_detail;

namespace {

// A [cols, like.ne1, like.ne2, like.ne3] block of -infinity.
ggml_tensor * neg_inf_columns(ggml_context * ctx, int64_t cols, const ggml_tensor * like) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, cols, like->ne[1], like->ne[2], like->ne[3]);
    return ggml_fill(ctx, t, -INFINITY);
}

// Columns [first, first + count) of a 4-D tensor, as a contiguous copy.
ggml_tensor * columns(ggml_context * ctx, ggml_tensor * t, int64_t first, int64_t count) {
    ggml_tensor * v =
        ggml_view_4d(ctx, t, count, t->ne[1], t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3], first * t->nb[0]);
    return ggml_cont(ctx, v);
}

// t itself when it is contiguous already, else a contiguous copy.
ggml_tensor * as_contiguous(ggml_context * ctx, ggml_tensor * t) {
    return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

// Frames [first, first + count) along axis 1.
ggml_tensor * frames(ggml_context * ctx, ggml_tensor * t, int64_t first, int64_t count) {
    return ggml_view_4d(ctx, t, t->ne[0], count, t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3], first * t->nb[1]);
}

ggml_tensor * transpose01(ggml_context * ctx, ggml_tensor * t) {
    return ggml_cont(ctx, ggml_permute(ctx, t, 1, 0, 2, 3));
}

// A pointwise convolution's kernel [1, C_in, C_out] and bias as a product over frames
// x [C_in, T, N]: the 8-bit product for a repacked kernel, the single-precision op of ours for
// an F32 kernel in host memory, ggml's product otherwise.
ggml_tensor * pointwise_frames(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * bias, ggml_tensor * x) {
    if (is_int8_weight(kernel)) return int8_linear(ctx, kernel, x, bias);
    ggml_tensor * w = ggml_reshape_2d(ctx, kernel, kernel->ne[1], kernel->ne[2]);
    ggml_tensor * y =
        kernel->type == GGML_TYPE_F32 ? f32_mul_mat(ctx, w, x, on_host(kernel)) : mul_mat_f32acc(ctx, w, x);
    return add_opt(ctx, y, bias);
}

// The second pointwise convolution as a product over frames y [d, T, N].
ggml_tensor * pointwise2_frames(ggml_context * ctx, const ConformerLayer & layer, ggml_tensor * y) {
    return pointwise_frames(ctx, layer.pointwise2_w, layer.pointwise2_b, y);
}

void run_hook(const TensorHook * hook, const char * stage, ggml_tensor * t) {
    if (hook != nullptr && hook->fn != nullptr) hook->fn(hook->user, stage, t);
}

}  // namespace

void update_attention_cache(ggml_context * ctx, const ConformerContext & cc, ggml_tensor * old_cache,
                            ggml_tensor * fresh, ggml_tensor * dst) {
    if (cc.graph == nullptr) return;
    const int64_t l = old_cache->ne[1], t = fresh->ne[1];
    ggml_tensor * kept;
    if (t < l) {
        kept = ggml_concat(ctx, ggml_cont(ctx, frames(ctx, old_cache, t, l - t)), fresh, 1);
    } else {
        kept = frames(ctx, fresh, t - l, l);
    }
    ggml_build_forward_expand(cc.graph, ggml_cpy(ctx, kept, dst));
}

ggml_tensor * build_rel_pos_mhsa(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos_emb,
                                 const ConformerLayer & layer, const ConformerContext & cc, ggml_tensor * query_in,
                                 ggml_tensor * keys, ggml_tensor * values) {
    const int64_t d = cc.d_model, h = cc.n_head, hd = d / h;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));

    const bool precomputed = keys != nullptr && values != nullptr;
    const bool separate_query = !precomputed && query_in != nullptr && query_in != x;
    const bool rectangular = precomputed || separate_query;
    ggml_tensor * q_src = separate_query ? query_in : x;
    const int64_t t_q = q_src->ne[1];
    const int64_t t_kv = precomputed ? keys->ne[1] : x->ne[1];
    const int64_t n = q_src->ne[2];
    const int64_t p = cc.pos_proj ? cc.pos_proj->ne[1] : pos_emb->ne[1];
    if (rectangular && t_q + t_kv != p + 1) {
        std::fprintf(stderr,
                     "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = "
                     "%lld\n",
                     static_cast<long long>(p), static_cast<long long>(t_q + t_kv - 1));
        return nullptr;
    }
    // The relative shift reads T_kv columns of the (windowed) positional scores: refuse a
    // positional table too short for that before any node is added.
    const bool windowed = !cc.chunked && cc.att_context_left >= 0 && cc.att_context_right >= 0;
    const int64_t before = windowed ? t_q - cc.att_context_left - 1 : 0;
    const int64_t after = windowed ? t_q - cc.att_context_right - 1 : 0;
    const int64_t kept = p + std::min<int64_t>(before, 0) + std::min<int64_t>(after, 0);
    const int64_t p2 = p + before + after;
    if (kept < 1 || p2 < t_kv) {
        engine_log(LOG_ERROR, "conformer rel_pos_mhsa: pos_emb length %lld too short for %lld key frames",
                   static_cast<long long>(p), static_cast<long long>(t_kv));
        return nullptr;
    }
    const bool flash = cc.use_flash && !rectangular;

    ggml_tensor * q = add_opt(ctx, int8_mul_mat(ctx, layer.linear_q_w, q_src), layer.linear_q_b);
    ggml_tensor * k = precomputed ? keys : add_opt(ctx, int8_mul_mat(ctx, layer.linear_k_w, x), layer.linear_k_b);
    ggml_tensor * v = precomputed ? values : add_opt(ctx, int8_mul_mat(ctx, layer.linear_v_w, x), layer.linear_v_b);
    ggml_tensor * pk = cc.pos_proj;
    if (pk == nullptr) {
        pk = int8_mul_mat(ctx, layer.linear_pos_w, pos_emb);  // [d, P]
        pk = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, pk, hd, h, p, 1), 0, 2, 1, 3));
    }

    // Flash attention takes the positional scores as its bias after the scale; without masks to
    // add first, the scale goes into q_v and the shifted scores are read in place.
    const bool masked = (cc.chunked == 1 && cc.chunk_mask != nullptr) || cc.pad_mask != nullptr;
    const bool prescaled = flash && !masked;
    ggml_tensor * q_u = nullptr;
    ggml_tensor * q_v = nullptr;
    // On the CPU both query sets come from one op of ours, head-major, with q's bias.
    ggml_tensor * both = prescaled && on_host(layer.linear_q_w)
                             ? fused_rel_queries(ctx, q, layer.pos_bias_u, layer.pos_bias_v, h, scale)
                             : nullptr;
    if (both != nullptr) {
        q_u = ggml_view_4d(ctx, both, hd, t_q, h, n, both->nb[1], both->nb[2], both->nb[3], 0);
        q_v = ggml_view_4d(ctx, both, hd, t_q, h, n, both->nb[1], both->nb[2], both->nb[3], n * both->nb[3]);
    } else {
        q = ggml_reshape_4d(ctx, q, hd, h, t_q, n);
        q_u = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q, layer.pos_bias_u), 0, 2, 1, 3));
        ggml_tensor * qv = ggml_add(ctx, q, layer.pos_bias_v);
        if (prescaled) qv = ggml_scale(ctx, qv, scale);
        q_v = ggml_cont(ctx, ggml_permute(ctx, qv, 0, 2, 1, 3));
    }
    k = ggml_permute(ctx, ggml_reshape_4d(ctx, as_contiguous(ctx, k), hd, h, t_kv, n), 0, 2, 1, 3);
    v = ggml_permute(ctx, ggml_reshape_4d(ctx, as_contiguous(ctx, v), hd, h, t_kv, n), 0, 2, 1, 3);

    ggml_tensor * bd = head_row_products(ctx, q_v, pk, on_host(layer.linear_q_w));  // [P, T_q, H, N]

    if (windowed) {  // entries run from distance left down to -right; pad to 2·T_q - 1 columns
        if (before > 0) bd = ggml_concat(ctx, neg_inf_columns(ctx, before, bd), bd, 0);
        if (before < 0) bd = columns(ctx, bd, -before, bd->ne[0] + before);
        if (after > 0) bd = ggml_concat(ctx, bd, neg_inf_columns(ctx, after, bd), 0);
        if (after < 0) bd = columns(ctx, bd, 0, bd->ne[0] + after);
    }

    // Relative shift: shifted[j][i] = bd[T_q - 1 - i + j][i] for query i, key j. Row i starts at
    // column T_q - 1 - i of bd's row i, so a view with rows one column shorter than bd's reads
    // them in place (the last one ends at column T_q - 1 - (T_q - 1) + T_kv - 1 < P2).
    bd = as_contiguous(ctx, bd);
    ggml_tensor * shifted = ggml_view_4d(ctx, bd, t_kv, t_q, h, n, (p2 - 1) * bd->nb[0], bd->nb[2], bd->nb[3],
                                         (t_q - 1) * bd->nb[0]);  // [T_kv, T_q, H, N]

    if (cc.chunked == 1 && cc.chunk_mask != nullptr) shifted = ggml_add(ctx, shifted, cc.chunk_mask);
    if (cc.pad_mask != nullptr) shifted = ggml_add(ctx, shifted, cc.pad_mask);

    ggml_tensor * out;
    if (flash) {
        ggml_tensor * bias = prescaled ? shifted : ggml_scale(ctx, shifted, scale);
        int kv_type = cc.flash_kv_type;
        if (kv_type == kFlashKvAuto) kv_type = layer.linear_k_w->type == GGML_TYPE_F32 ? kFlashKvKeep : kFlashKvF16;
        // On the CPU an op of ours reads the keys, values and scores in place (unless half-precision
        // keys and values were asked for): in single precision where the keys stay F32, else with
        // products of 16-bit values, where the path it stands for rounds them to F16.
        out = cc.flash_kv_type == kFlashKvF16 ? nullptr
                                              : biased_attention(ctx, q_u, k, v, bias, scale, on_host(layer.linear_q_w),
                                                                 kv_type == kFlashKvKeep);  // [hd, H, T_q, N]
        if (out == nullptr) {
            if (kv_type == kFlashKvF16) {
                k = ggml_cast(ctx, k, GGML_TYPE_F16);
                v = ggml_cast(ctx, v, GGML_TYPE_F16);
            }
            out = ggml_flash_attn_ext(ctx, q_u, k, v, ggml_cast(ctx, bias, GGML_TYPE_F16), scale, 0.0f, 0.0f);
        }
    } else {
        ggml_tensor * scores = ggml_add(ctx, ggml_mul_mat(ctx, k, q_u), shifted);  // [T_kv, T_q, H, N]
        ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_kv, hd, H, N]
        out = ggml_mul_mat(ctx, vt, probs);                                   // [hd, T_q, H, N]
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [hd, H, T_q, N]
    }
    out = ggml_reshape_3d(ctx, out, d, t_q, n);
    return add_opt(ctx, int8_mul_mat(ctx, layer.linear_out_w, out), layer.linear_out_b);
}

ggml_tensor * build_conformer_conv_module(ggml_context * ctx, ggml_tensor * x, const ConformerLayer & layer,
                                          const ConformerContext & cc) {
    const int64_t d = x->ne[0], n = x->ne[2];
    const int kernel = static_cast<int>(layer.depthwise_w->ne[0]);
    int left = (kernel - 1) / 2, right = left;
    if (cc.conv_pad_left >= 0 && cc.conv_pad_right >= 0) {
        left = cc.conv_pad_left;
        right = cc.conv_pad_right;
    }

    // On the CPU with the folded batch norm, GLU to SiLU is one op of ours in the frame layout.
    // A kernel repacked for the 8-bit product is only read as a product over frames.
    const bool direct_pw = cc.direct_pw || is_int8_weight(layer.pointwise1_w);
    const bool fused = direct_pw && cc.direct_dw && !cc.conv_norm_ln && cc.conv_cache_in == nullptr &&
                       layer.depthwise_b != nullptr && layer.bn_scale != nullptr && layer.bn_shift != nullptr &&
                       on_host(layer.depthwise_w) && on_host(layer.pointwise1_w);

    // Pointwise 1 and GLU (first half times the sigmoid of the second), time first.
    ggml_tensor * y;
    if (direct_pw) {
        ggml_tensor * z = pointwise_frames(ctx, layer.pointwise1_w, layer.pointwise1_b, x);  // [2d, T, N]
        ggml_tensor * f = fused ? glu_depthwise_bn_silu(ctx, z, layer.depthwise_w, layer.depthwise_b, layer.bn_scale,
                                                        layer.bn_shift, cc.conv_mask, left, right)
                                : nullptr;
        if (f != nullptr) return pointwise2_frames(ctx, layer, f);
        ggml_tensor * a = ggml_view_3d(ctx, z, d, z->ne[1], n, z->nb[1], z->nb[2], 0);
        ggml_tensor * g = ggml_view_3d(ctx, z, d, z->ne[1], n, z->nb[1], z->nb[2], d * z->nb[0]);
        y = ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));
        y = transpose01(ctx, y);  // [T, d, N]
    } else {
        ggml_tensor * z = conv1d_im2col(ctx, layer.pointwise1_w, transpose01(ctx, x), 1, 0, 1);
        if (layer.pointwise1_b) z = ggml_add(ctx, z, ggml_reshape_2d(ctx, layer.pointwise1_b, 1, 2 * d));
        ggml_tensor * a = ggml_view_3d(ctx, z, z->ne[0], d, z->ne[2], z->nb[1], z->nb[2], 0);
        ggml_tensor * g = ggml_view_3d(ctx, z, z->ne[0], d, z->ne[2], z->nb[1], z->nb[2], d * z->nb[1]);
        y = ggml_cont(ctx, ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g))));
    }

    if (cc.conv_mask != nullptr) y = ggml_mul(ctx, y, cc.conv_mask);

    int dw_pad = left;
    if (cc.conv_cache_in != nullptr) {
        // A stream: the cache's frames (the convolution inputs before the chunk) stand in for the
        // left padding, and its last frames of cache and chunk go out for the next chunk, whatever
        // the padding; the frames after the chunk are not there yet and count as zeros.
        dw_pad = 0;
        const int64_t kept = cc.conv_cache_in->ne[0];
        y = ggml_concat(ctx, cc.conv_cache_in, y, 0);
        if (cc.conv_cache_out != nullptr && cc.graph != nullptr) {
            ggml_tensor * last =
                ggml_view_3d(ctx, y, kept, y->ne[1], y->ne[2], y->nb[1], y->nb[2], (y->ne[0] - kept) * y->nb[0]);
            ggml_build_forward_expand(cc.graph, ggml_cpy(ctx, last, cc.conv_cache_out));
        }
        if (kept > left) {
            y = ggml_cont(ctx, ggml_view_3d(ctx, y, y->ne[0] - (kept - left), y->ne[1], y->ne[2], y->nb[1], y->nb[2],
                                            (kept - left) * y->nb[0]));
        } else if (kept < left) {
            y = ggml_pad_ext(ctx, y, static_cast<int>(left - kept), 0, 0, 0, 0, 0, 0, 0);
        }
        if (right > 0) y = ggml_pad_ext(ctx, y, 0, right, 0, 0, 0, 0, 0, 0);
    } else if (left != right) {
        dw_pad = 0;
        if (left > 0) y = ggml_pad_ext(ctx, y, left, 0, 0, 0, 0, 0, 0, 0);
        if (right > 0) y = ggml_pad_ext(ctx, y, 0, right, 0, 0, 0, 0, 0, 0);
    }

    y = conv1d_depthwise(ctx, layer.depthwise_w, y, 1, dw_pad, 1);
    if (layer.depthwise_b) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, layer.depthwise_b, 1, d));

    if (cc.conv_norm_ln) {
        ggml_tensor * t = ggml_mul(ctx, ggml_norm(ctx, transpose01(ctx, y), 1e-5f), layer.conv_ln_w);
        y = transpose01(ctx, add_opt(ctx, t, layer.conv_ln_b));
    } else {
        y = apply_channel_affine(ctx, y, layer.bn_scale, layer.bn_shift);
    }
    y = ggml_silu(ctx, y);

    if (direct_pw) return pointwise2_frames(ctx, layer, transpose01(ctx, y));
    y = conv1d_im2col(ctx, layer.pointwise2_w, y, 1, 0, 1);
    if (layer.pointwise2_b) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, layer.pointwise2_b, 1, d));
    return transpose01(ctx, y);
}

ggml_tensor * build_conformer_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos_emb,
                                    const ConformerLayer & l, const ConformerContext & cc, const TensorHook * hook) {
    ggml_tensor * x1 = build_conformer_ffn(ctx, x, l.norm_ff1_w, l.norm_ff1_b, l.ff1_linear1_w, l.ff1_linear1_b,
                                           l.ff1_linear2_w, l.ff1_linear2_b);
    run_hook(hook, "after_ff1", x1);

    ggml_tensor * a = layer_norm(ctx, x1, l.norm_attn_w, l.norm_attn_b);
    ggml_tensor * att;
    if (cc.att_cache_in != nullptr && cc.k_cache_in != nullptr && cc.v_cache_in != nullptr) {
        ggml_tensor * k_new = add_opt(ctx, int8_mul_mat(ctx, l.linear_k_w, a), l.linear_k_b);
        ggml_tensor * v_new = add_opt(ctx, int8_mul_mat(ctx, l.linear_v_w, a), l.linear_v_b);
        ggml_tensor * keys = ggml_concat(ctx, cc.k_cache_in, k_new, 1);
        ggml_tensor * values = ggml_concat(ctx, cc.v_cache_in, v_new, 1);
        if (cc.k_cache_out != nullptr && cc.v_cache_out != nullptr) {
            update_attention_cache(ctx, cc, cc.k_cache_in, k_new, cc.k_cache_out);
            update_attention_cache(ctx, cc, cc.v_cache_in, v_new, cc.v_cache_out);
        }
        att = build_rel_pos_mhsa(ctx, a, pos_emb, l, cc, nullptr, keys, values);
    } else if (cc.att_cache_in != nullptr) {
        if (cc.att_cache_out != nullptr) update_attention_cache(ctx, cc, cc.att_cache_in, a, cc.att_cache_out);
        ggml_tensor * full = ggml_concat(ctx, cc.att_cache_in, a, 1);
        att = build_rel_pos_mhsa(ctx, full, pos_emb, l, cc, a, nullptr, nullptr);
    } else {
        att = build_rel_pos_mhsa(ctx, a, pos_emb, l, cc, nullptr, nullptr, nullptr);
    }
    if (att == nullptr) return nullptr;
    ggml_tensor * x2 = add_residual(ctx, x1, att, 1.0f, on_host(l.linear_out_w));
    run_hook(hook, "after_attn", x2);

    ggml_tensor * c = build_conformer_conv_module(ctx, layer_norm(ctx, x2, l.norm_conv_w, l.norm_conv_b), l, cc);
    ggml_tensor * x3 = add_residual(ctx, x2, c, 1.0f, on_host(l.pointwise2_w));
    run_hook(hook, "after_conv", x3);

    ggml_tensor * x4 = build_conformer_ffn(ctx, x3, l.norm_ff2_w, l.norm_ff2_b, l.ff2_linear1_w, l.ff2_linear1_b,
                                           l.ff2_linear2_w, l.ff2_linear2_b);
    run_hook(hook, "after_ff2", x4);

    ggml_tensor * out = layer_norm(ctx, x4, l.norm_out_w, l.norm_out_b);
    run_hook(hook, "out", out);
    return out;
}

}  // namespace transcribe
