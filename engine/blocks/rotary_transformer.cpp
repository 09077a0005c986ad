// The rotary transformer of the Moonshine families; see rotary_transformer.hpp.
#include "blocks/rotary_transformer.hpp"

#include "api.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/fused_ops.hpp"
#include "blocks/flash_step.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/step_attention.hpp"
#include "debug.hpp"

#include <cmath>
#include <cstdio>

namespace transcribe::rotary_transformer {
namespace {

// Element types the two binders accept: kMatrix for projection and feed-forward matrices, kF32 for
// norms and biases.
const std::vector<ggml_type> & kMatrix = weight_matrix_types();
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};

// YaRN ramp bounds, which ggml_rope_ext takes as arguments. rope passes an extension factor of 0,
// so they do not change the angles.
constexpr float kRopeBetaFast = 32.0f, kRopeBetaSlow = 1.0f;

// Widens the first dimension from hd to hp with zeros at the end. Zeros in q and K add nothing to
// a dot product, so the scores stay the same; zeros in V give zero output columns, which attend
// cuts off again.
ggml_tensor * pad_to(ggml_context * ctx, ggml_tensor * t, int32_t hd, int32_t hp) {
    if (hp <= hd) return t;
    // The padding works on a dense F32 copy: a cache view strides across the other heads of a row,
    // and rows of another type are converted here.
    ggml_tensor * f = t->type == GGML_TYPE_F32 ? ggml_cont(ctx, t) : ggml_cast(ctx, t, GGML_TYPE_F32);
    return ggml_pad(ctx, f, hp - hd, 0, 0, 0);
}

// Layer l's first `rows` rows of a single-utterance cache tensor as [hd, rows, H].
ggml_tensor * layer_rows(ggml_context * ctx, ggml_tensor * t, int64_t rows, int64_t per_layer, int32_t H, int32_t D,
                         int32_t layer) {
    const size_t es = ggml_element_size(t);
    const int64_t hd = D / H;
    // The next row lies D elements on and the next head hd elements on, so the heads are split
    // without a copy: with D = 8 and H = 2, head 1 of row 0 starts at element 4 and row 1 at
    // element 8. The layer offset counts per_layer, the stored rows of a layer, and not `rows`,
    // which may be fewer.
    return ggml_view_3d(ctx, t, hd, rows, H, static_cast<size_t>(D) * es, static_cast<size_t>(hd) * es,
                        static_cast<size_t>(layer) * per_layer * D * es);
}

// Layer l's rows of a batched cache tensor as [hd, rows, H, n] (utterance stride per_utt rows).
ggml_tensor * layer_rows_batched(ggml_context * ctx, ggml_tensor * t, int64_t rows, int64_t per_utt, int32_t H,
                                 int32_t D, int32_t layer, int32_t n) {
    const size_t es = ggml_element_size(t);
    const int64_t hd = D / H;
    // The order in memory is layer, then utterance, then row. A layer takes n * per_utt rows, so n
    // has to be the batch size the cache was laid out for; another n would land in the wrong
    // layer.
    const size_t row = static_cast<size_t>(D) * es, utt = row * static_cast<size_t>(per_utt);
    return ggml_view_4d(ctx, t, hd, rows, H, n, row, static_cast<size_t>(hd) * es, utt,
                        static_cast<size_t>(layer) * n * utt);
}

ggml_tensor * head_of(const DecoderWeights & w) { return w.lm_head != nullptr ? w.lm_head : w.token_embd; }

// w · x + b (b may be null): the bias added by a product of ours as it writes, the same sums.
ggml_tensor * linear_bias(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b) {
    if (own_product(w, x)) return int8_linear(ctx, w, x, b);
    ggml_tensor * y = linear(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// residual + (w · x + b): the sum taken by a product of ours as it writes, with the numbers of
// the separate addition.
ggml_tensor * plus_linear(ggml_context * ctx, ggml_tensor * residual, ggml_tensor * w, ggml_tensor * x,
                          ggml_tensor * b = nullptr) {
    if (own_product(w, x)) return int8_linear_residual(ctx, residual, w, x, b);
    return ggml_add(ctx, residual, linear_bias(ctx, w, x, b));
}

// Names t, marks it for dumping and returns it, so a call can wrap an expression inside the graph
// building.
ggml_tensor * mark(ggml_tensor * t, const char * name) {
    name_tensor(t, name);
    dump_mark_output(t);
    return t;
}

// What a builder hands to its per-layer helpers. It holds references to the weights, sizes and
// cache, so it must not outlive the arguments of the builder that made it.
struct DecCtx {
    ggml_context * ctx;
    const DecoderWeights & w;
    const DecoderHParams & hp;
    const encdec::EncDecKvCache & cache;
    HeadGeometry g;
    int32_t D, H;
    bool flash;
};

DecCtx dec_ctx(ggml_context * ctx, const DecoderWeights & w, const DecoderHParams & hp,
               const encdec::EncDecKvCache & cache, bool flash) {
    return DecCtx{ctx,
                  w,
                  hp,
                  cache,
                  head_geometry(hp.dec_d_model, hp.dec_n_heads, hp.pad_head_dim_to_multiple_of, hp.partial_rotary_factor),
                  hp.dec_d_model,
                  hp.dec_n_heads,
                  flash};
}

// q [D, n(, U)] -> rotated (when pos) [hd, n, H(, U)].
ggml_tensor * heads_of(const DecCtx & c, ggml_tensor * x, ggml_tensor * pos, int64_t n, int64_t U) {
    // Unrotated rows of one utterance: the heads' view in one node.
    if (pos == nullptr && U == 1 && ggml_is_contiguous(x))
        return ggml_view_3d(c.ctx, x, c.g.hd, n, c.H, x->nb[1], static_cast<size_t>(c.g.hd) * x->nb[0], 0);
    // Positions go to dimension 2 because ggml_rope_ext matches that dimension with the length of
    // pos. After the rotation the permute swaps heads and positions into the [hd, n, H, U] order
    // that attend reads. Where pos is given, the callers pass U = 1.
    ggml_tensor * t = ggml_reshape_4d(c.ctx, x, c.g.hd, c.H, n, U);
    if (pos != nullptr) t = rope(c.ctx, t, pos, c.g.n_rot, c.hp.rope_theta);
    return ggml_permute(c.ctx, t, 0, 2, 1, 3);
}

// The self-attention's projections of n tokens: q rotated, as heads [hd, n, H]; k rotated and v,
// each [D, n]. Where the three matrices lie one after another (a step's halves or 8-bit
// weights), one product and one rotation of q's and k's heads together: a row's sums and a
// head's rotation are the same wherever the row lies.
struct SelfProjections {
    ggml_tensor *q, *k, *v;
};

SelfProjections self_projections(const DecCtx & c, ggml_tensor * x, ggml_tensor * pos, const DecoderLayerWeights & l,
                                 int64_t n) {
    // The prepared joint matrix is used where the layer has one that our product takes; otherwise
    // the three separate matrices are offered for joining. A null result means they cannot be
    // joined, and the three products further down are used.
    ggml_tensor * qkv = l.self_qkv != nullptr && own_product(l.self_qkv, x)
                            ? int8_mul_mat(c.ctx, l.self_qkv, x)
                            : int8_mul_mat_joined(c.ctx, {l.self_q, l.self_k, l.self_v}, x);
    if (qkv != nullptr) {
        const size_t es = ggml_element_size(qkv), head = static_cast<size_t>(c.g.hd) * es;
        const size_t width = static_cast<size_t>(c.D) * es;
        // A row of qkv holds q, k and v side by side, D elements apiece. With D = 8 and H = 2 that
        // is q at 0, k at 8 and v at 16, and this view takes the first 2 * H = 4 heads, elements 0
        // to 15, leaving v unrotated.
        ggml_tensor * qk = ggml_view_3d(c.ctx, qkv, c.g.hd, 2 * c.H, n, head, qkv->nb[1], 0);
        qk = rope(c.ctx, qk, pos, c.g.n_rot, c.hp.rope_theta);
        // q is regrouped by swapping strides: one token on is nb[2], one head on is nb[1]. k
        // starts one width into the same rows, and v is read from the unrotated product. The
        // strides come from qk itself because rope gives a new tensor, or the view unchanged when
        // n_rot is below 2, and the two can differ in row stride.
        return {ggml_view_3d(c.ctx, qk, c.g.hd, n, c.H, qk->nb[2], qk->nb[1], 0),
                ggml_view_2d(c.ctx, qk, c.D, n, qk->nb[2], width),
                ggml_view_2d(c.ctx, qkv, c.D, n, qkv->nb[1], 2 * width)};
    }
    ggml_tensor * q = heads_of(c, linear(c.ctx, l.self_q, x), pos, n, 1);
    // k is rotated as heads but returned as flat D-wide rows, the form in which the cache stores
    // it. The cached keys are therefore already rotated for their own positions and are not turned
    // again on later passes.
    ggml_tensor * k =
        rope(c.ctx, ggml_reshape_3d(c.ctx, linear(c.ctx, l.self_k, x), c.g.hd, c.H, n), pos, c.g.n_rot, c.hp.rope_theta);
    return {q, ggml_reshape_2d(c.ctx, k, c.D, n), linear(c.ctx, l.self_v, x)};
}

ggml_tensor * self_attention_kv(const DecCtx & c, ggml_cgraph * gf, ggml_tensor * x, ggml_tensor * pos,
                                ggml_tensor * mask, const DecoderLayerWeights & l, int32_t layer, int32_t n_past,
                                int32_t n) {
    const SelfProjections p = self_projections(c, x, pos, l, n);
    // The views cover the cached rows and the new ones together: with n_past = 5 and n = 3 they
    // span rows 0 to 7, of which 5 to 7 are written in this pass.
    const int64_t n_kv = n_past + n;
    ggml_tensor * K = layer_rows(c.ctx, c.cache.kv_self_k, n_kv, c.cache.n_ctx, c.H, c.D, layer);
    ggml_tensor * V = layer_rows(c.ctx, c.cache.kv_self_v, n_kv, c.cache.n_ctx, c.H, c.D, layer);
    // One token without padded heads: the step's attention writes the new rows itself, two nodes
    // fewer than the copies.
    if (c.flash && mask == nullptr && n == 1 && c.g.hp == c.g.hd) {
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.g.hd));
        // A null result sends control on to the copies below. When the call succeeds no copy is
        // added, since the node stores p.k and p.v into the last rows of K and V itself. Padded
        // heads are kept out because attend would then read widened copies of K and V and not the
        // cache rows.
        if (ggml_tensor * o = flash_step_attention_after_rows(c.ctx, p.q, K, V, p.k, p.v, scale,
                                                              stored_on_host(K) && stored_on_host(V)))
            return ggml_reshape_2d(c.ctx, o, c.D, n);
    }
    const size_t es = ggml_element_size(c.cache.kv_self_k);
    // Byte offset of the first new row: with layer = 2, n_ctx = 100, n_past = 5 and D = 8 it is
    // row 205, element 1640, times the element size. The same offset serves the values, so both
    // cache tensors need the same element size.
    const size_t off = (static_cast<size_t>(layer) * c.cache.n_ctx + n_past) * c.D * es;
    const int64_t len = static_cast<int64_t>(n) * c.D;
    // The copies are expanded into the graph before the attention is built. K and V are plain
    // views of the cache with no dependency on these nodes, so the order of insertion is what
    // makes the new rows present when the attention reads them.
    ggml_build_forward_expand(gf, ggml_cpy(c.ctx, p.k, ggml_view_1d(c.ctx, c.cache.kv_self_k, len, off)));
    ggml_build_forward_expand(gf, ggml_cpy(c.ctx, p.v, ggml_view_1d(c.ctx, c.cache.kv_self_v, len, off)));
    return attend(c.ctx, p.q, K, V, mask, c.g.hd, c.g.hp, c.flash);
}

// Self-attention for one token in a graph whose shape does not depend on the position. The row to
// write comes from the input kv_idx and the attention reads a fixed window of max_n_kv rows, so
// the mask has to hide the rows that are not filled yet.
ggml_tensor * self_attention_step(const DecCtx & c, ggml_cgraph * gf, ggml_tensor * x, ggml_tensor * pos,
                                  ggml_tensor * kv_idx, ggml_tensor * mask, const DecoderLayerWeights & l,
                                  int32_t layer, int32_t max_n_kv) {
    const SelfProjections p = self_projections(c, x, pos, l, 1);
    const size_t es = ggml_element_size(c.cache.kv_self_k);
    const size_t off = static_cast<size_t>(layer) * c.cache.n_ctx * c.D * es;
    // The write view spans all n_ctx rows of the layer, while the read below stops at max_n_kv. An
    // index at or beyond max_n_kv would be stored but not attended to, so kv_idx has to stay below
    // the window.
    ggml_tensor * kl = ggml_view_2d(c.ctx, c.cache.kv_self_k, c.D, c.cache.n_ctx, static_cast<size_t>(c.D) * es, off);
    ggml_tensor * vl = ggml_view_2d(c.ctx, c.cache.kv_self_v, c.D, c.cache.n_ctx, static_cast<size_t>(c.D) * es, off);
    // As in self_attention_kv, the writes are expanded first, because the views K and V carry no
    // dependency on them.
    ggml_build_forward_expand(gf, ggml_set_rows(c.ctx, kl, p.k, kv_idx));
    ggml_build_forward_expand(gf, ggml_set_rows(c.ctx, vl, p.v, kv_idx));
    ggml_tensor * K = layer_rows(c.ctx, c.cache.kv_self_k, max_n_kv, c.cache.n_ctx, c.H, c.D, layer);
    ggml_tensor * V = layer_rows(c.ctx, c.cache.kv_self_v, max_n_kv, c.cache.n_ctx, c.H, c.D, layer);
    return attend(c.ctx, p.q, K, V, mask, c.g.hd, c.g.hp, c.flash);
}

ggml_tensor * self_attention_step_batched(const DecCtx & c, ggml_cgraph * gf, ggml_tensor * x, ggml_tensor * pos,
                                          ggml_tensor * kv_idx, ggml_tensor * mask, const DecoderLayerWeights & l,
                                          int32_t layer, int32_t max_n_kv, int32_t n) {
    // Rotary positions are per utterance: rotate [hd, H, n] with one position per column.
    ggml_tensor * qr =
        rope(c.ctx, ggml_reshape_3d(c.ctx, linear(c.ctx, l.self_q, x), c.g.hd, c.H, n), pos, c.g.n_rot, c.hp.rope_theta);
    // The utterance moves from dimension 2 to dimension 3, giving [hd, 1, H, n]: one query per
    // utterance, with the batch outermost as in the cache views.
    ggml_tensor * q = ggml_permute(c.ctx, ggml_reshape_4d(c.ctx, qr, c.g.hd, c.H, 1, n), 0, 2, 1, 3);
    ggml_tensor * kr =
        rope(c.ctx, ggml_reshape_3d(c.ctx, linear(c.ctx, l.self_k, x), c.g.hd, c.H, n), pos, c.g.n_rot, c.hp.rope_theta);
    // One row per utterance in its own slab, matching the [D, n_ctx, n] write views and the [1, n]
    // index, so that every utterance can write to a different row.
    ggml_tensor * k = ggml_reshape_3d(c.ctx, kr, c.D, 1, n);
    ggml_tensor * v = ggml_reshape_3d(c.ctx, linear(c.ctx, l.self_v, x), c.D, 1, n);
    const size_t es = ggml_element_size(c.cache.kv_self_k);
    const size_t row = static_cast<size_t>(c.D) * es, utt = row * c.cache.n_ctx;
    // The layer offset counts n utterance slabs per layer, the same layout as in
    // layer_rows_batched.
    const size_t off = static_cast<size_t>(layer) * n * utt;
    ggml_tensor * kl = ggml_view_3d(c.ctx, c.cache.kv_self_k, c.D, c.cache.n_ctx, n, row, utt, off);
    ggml_tensor * vl = ggml_view_3d(c.ctx, c.cache.kv_self_v, c.D, c.cache.n_ctx, n, row, utt, off);
    ggml_build_forward_expand(gf, ggml_set_rows(c.ctx, kl, k, kv_idx));
    ggml_build_forward_expand(gf, ggml_set_rows(c.ctx, vl, v, kv_idx));
    ggml_tensor * K = layer_rows_batched(c.ctx, c.cache.kv_self_k, max_n_kv, c.cache.n_ctx, c.H, c.D, layer, n);
    ggml_tensor * V = layer_rows_batched(c.ctx, c.cache.kv_self_v, max_n_kv, c.cache.n_ctx, c.H, c.D, layer, n);
    // attend gives [D, 1, n], or [D, 1] for a batch of one. The reshape returns both to the [D, n]
    // columns that the residual sum and the next product work on.
    return ggml_reshape_2d(c.ctx, attend(c.ctx, q, K, V, mask, c.g.hd, c.g.hp, true), c.D, n);
}

ggml_tensor * cross_attention(const DecCtx & c, ggml_tensor * x, const DecoderLayerWeights & l, int32_t layer,
                              int32_t T_enc) {
    const int64_t n = x->ne[1];
    ggml_tensor * q = heads_of(c, linear(c.ctx, l.cross_q, x), nullptr, n, 1);
    // The cross cache is packed with T_enc rows per layer, not n_ctx. T_enc serves here as row
    // count and as layer stride, so it has to equal the encoder length with which the cache was
    // filled. No mask is needed, since all T_enc rows belong to the one utterance.
    ggml_tensor * K = layer_rows(c.ctx, c.cache.kv_cross_k, T_enc, T_enc, c.H, c.D, layer);
    ggml_tensor * V = layer_rows(c.ctx, c.cache.kv_cross_v, T_enc, T_enc, c.H, c.D, layer);
    return attend(c.ctx, q, K, V, nullptr, c.g.hd, c.g.hp, c.flash);
}

ggml_tensor * cross_attention_batched(const DecCtx & c, ggml_tensor * x, ggml_tensor * mask,
                                      const DecoderLayerWeights & l, int32_t layer, int32_t T_enc_max, int32_t n) {
    // The columns of x are utterances here, not positions, hence one query row and a batch of n.
    // The queries of the cross-attention are not rotated.
    ggml_tensor * q = heads_of(c, linear(c.ctx, l.cross_q, x), nullptr, 1, n);
    // All utterances share the stride T_enc_max, and the shorter ones depend on the mask to hide
    // their unused rows.
    ggml_tensor * K = layer_rows_batched(c.ctx, c.cache.kv_cross_k, T_enc_max, T_enc_max, c.H, c.D, layer, n);
    ggml_tensor * V = layer_rows_batched(c.ctx, c.cache.kv_cross_v, T_enc_max, T_enc_max, c.H, c.D, layer, n);
    return ggml_reshape_2d(c.ctx, attend(c.ctx, q, K, V, mask, c.g.hd, c.g.hp, true), c.D, n);
}

// x + feed-forward(norm(x)).
ggml_tensor * ffn_block(const DecCtx & c, ggml_tensor * x, const DecoderLayerWeights & l) {
    return build_decoder_ffn(c.ctx, layer_norm(c.ctx, x, l.norm_ffn, nullptr), l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b,
                             c.hp.dec_ffn_dim, x);
}

// "<fmt with %d>" for layer i, formatted into a 128-byte buffer.
std::string layer_name(const char * fmt, int i) {
    char name[128];
    // fmt must hold exactly one %d. snprintf terminates the text and would cut it at 127
    // characters, well above the longest name built in the binders.
    std::snprintf(name, sizeof name, fmt, i);
    return name;
}

}  // namespace

ggml_tensor * rope(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, int32_t n_rot, float theta) {
    if (n_rot < 2) return x;
    // Mode 0 turns neighbouring dimensions as pairs, 0 with 1, 2 with 3. Dimensions from n_rot up
    // are passed through unchanged, which gives the partly rotated heads. The frequency scale of 1
    // and the extension factor of 0 leave plain rotary angles with base theta.
    return ggml_rope_ext(ctx, x, pos, nullptr, n_rot, 0, 0, theta, 1.0f, 0.0f, 1.0f, kRopeBetaFast, kRopeBetaSlow);
}

int32_t padded_head_width(int32_t hd, int32_t m) {
    if (m <= 0 || hd <= 0) return hd;
    // Integer rounding up: hd = 36 with m = 8 gives 43 / 8 = 5, times 8 = 40, while hd = 40 gives
    // 47 / 8 = 5 and stays 40.
    return (hd + m - 1) / m * m;
}

int32_t rotary_dims(int32_t hd, float factor) {
    // The rotation works on pairs, so an odd count drops to the even number below: hd = 37 with
    // factor 0.9 gives 33.3, then 33, then 32.
    const auto r = static_cast<int32_t>(std::floor(static_cast<double>(hd) * static_cast<double>(factor)));
    return r & ~1;
}

HeadGeometry head_geometry(int32_t D, int32_t H, int32_t pad_multiple, float factor) {
    HeadGeometry g;
    // Zero heads give width 0, and with it hp = 0 and n_rot = 0, instead of a division by zero. D
    // has to be a multiple of H, because the attention reshapes D-wide rows into H heads of hd.
    g.hd = H > 0 ? D / H : 0;
    g.hp = padded_head_width(g.hd, pad_multiple);
    g.n_rot = rotary_dims(g.hd, factor);
    return g;
}

ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    ggml_tensor * y = int8_mul_mat(ctx, w, x);
    // int8_mul_mat may return a node of another kind, and ggml_mul_mat_set_prec asserts that it is
    // given a matrix product, so the op is checked first. F32 weights do not need the request.
    if (y->op == GGML_OP_MUL_MAT && w->type != GGML_TYPE_F32) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return y;
}

ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * K, ggml_tensor * V, ggml_tensor * mask,
                     int32_t hd, int32_t hp, bool flash) {
    const int64_t n = q->ne[1], H = q->ne[2], U = q->ne[3];
    // The scale comes from the true head width, not the padded one: the added zeros do not enlarge
    // the dot products, so hp here would flatten the scores.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    q = pad_to(ctx, q, hd, hp);
    K = pad_to(ctx, K, hd, hp);
    V = pad_to(ctx, V, hd, hp);
    ggml_tensor * out;  // [hp, H, n, U]
    if (flash && mask == nullptr && n == 1 && U == 1) {
        out = flash_step_attention(ctx, q, K, V, scale, stored_on_host(K) && stored_on_host(V));
    } else if (flash) {
        // This node already delivers [hp, H, n, U], the order that the trimming below expects and
        // that the path without flash has to produce with a permute.
        out = ggml_flash_attn_ext(ctx, q, K, V, mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    } else {
        ggml_tensor * kq = ggml_mul_mat(ctx, K, q);  // [rows, n, H, U]
        // The scores are multiplied by scale first and the mask is added afterwards, so a mask
        // entry of minus infinity removes a row whatever the scale.
        kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
        // ggml_mul_mat sums over the first dimension, so V is turned to have its rows there. The
        // copy is needed because a product does not accept a transposed first operand.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, V, 1, 0, 2, 3));  // [rows, hp, H, U]
        out = ggml_mul_mat(ctx, vt, kq);                                      // [hp, n, H, U]
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
    }
    // Keeps the first hd entries of each padded head, dropping 4 of 40 for hd = 36 and hp = 40.
    // The strides are still those of the padded tensor, so the view has gaps and must be copied
    // before the heads can be merged by a reshape.
    if (hp > hd) out = ggml_cont(ctx, ggml_view_4d(ctx, out, hd, H, n, U, out->nb[1], out->nb[2], out->nb[3], 0));
    return U > 1 ? ggml_reshape_3d(ctx, out, hd * H, n, U) : ggml_reshape_2d(ctx, out, hd * H, n);
}

ggml_tensor * build_decoder_ffn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * fc1_w, ggml_tensor * fc1_b,
                                ggml_tensor * fc2_w, ggml_tensor * fc2_b, int32_t Fd, ggml_tensor * residual) {
    ggml_tensor * h = linear_bias(ctx, fc1_w, x, fc1_b);
    const int64_t m = h->ne[1];
    const size_t es = ggml_element_size(h);
    // Row views: SiLU and the product read rows in place, with the values a copy would give.
    ggml_tensor * value = ggml_view_2d(ctx, h, Fd, m, h->nb[1], 0);
    // fc1 yields rows of 2 * Fd. With Fd = 4, elements 0 to 3 are the value and 4 to 7 the gate;
    // swapping the halves would put the SiLU on the wrong one without any shape error.
    ggml_tensor * gate = ggml_view_2d(ctx, h, Fd, m, h->nb[1], static_cast<size_t>(Fd) * es);
    ggml_tensor * g = ggml_mul(ctx, ggml_silu(ctx, gate), value);
    return residual != nullptr ? plus_linear(ctx, residual, fc2_w, g, fc2_b) : linear_bias(ctx, fc2_w, g, fc2_b);
}

void append_matrix_slots(EncoderLayerWeights & l, std::vector<ggml_tensor **> & slots) {
    // The slots are addresses of the fields in l, so a caller can replace a weight through them.
    // They stay valid only while l keeps its place; a vector of layers must not grow after its
    // slots are collected.
    for (ggml_tensor ** slot : {&l.q, &l.k, &l.v, &l.out, &l.fc1_w, &l.fc2_w}) slots.push_back(slot);
}

void append_matrix_slots(DecoderLayerWeights & l, std::vector<ggml_tensor **> & slots) {
    // self_qkv is not among the slots, so replacing q, k or v through them leaves the joint matrix
    // as it was.
    for (ggml_tensor ** slot : {&l.self_q, &l.self_k, &l.self_v, &l.self_out, &l.cross_q, &l.cross_k, &l.cross_v,
                                &l.cross_out, &l.fc1_w, &l.fc2_w})
        slots.push_back(slot);
}

bool bind_encoder_layer(ggml_context * ctx, const char * family, int i, int64_t E, int64_t Q, int64_t Fe,
                        EncoderLayerWeights & l) {
    WeightBinder binder{ctx, family};
    auto bind = [&](ggml_tensor *& slot, const char * fmt, const std::vector<ggml_type> & types,
                    const std::vector<int64_t> & ne) { return binder.bind(slot, layer_name(fmt, i), types, ne); };
    // Shapes are given as input width, then output width: q, k and v map E to Q, and out maps Q
    // back to E. The chain stops at the first refusal, so after false the earlier slots are bound
    // and the later ones untouched.
    return bind(l.norm_attn, "enc.blocks.%d.norm_attn.weight", kF32, {E}) &&
           bind(l.q, "enc.blocks.%d.attn.q.weight", kMatrix, {E, Q}) &&
           bind(l.k, "enc.blocks.%d.attn.k.weight", kMatrix, {E, Q}) &&
           bind(l.v, "enc.blocks.%d.attn.v.weight", kMatrix, {E, Q}) &&
           bind(l.out, "enc.blocks.%d.attn.out.weight", kMatrix, {Q, E}) &&
           bind(l.norm_ffn, "enc.blocks.%d.norm_ffn.weight", kF32, {E}) &&
           bind(l.fc1_w, "enc.blocks.%d.ffn.fc1.weight", kMatrix, {E, Fe}) &&
           bind(l.fc1_b, "enc.blocks.%d.ffn.fc1.bias", kF32, {Fe}) &&
           bind(l.fc2_w, "enc.blocks.%d.ffn.fc2.weight", kMatrix, {Fe, E}) &&
           bind(l.fc2_b, "enc.blocks.%d.ffn.fc2.bias", kF32, {E});
}

bool bind_decoder_layer(ggml_context * ctx, const char * family, int i, int64_t D, int64_t Fd, DecoderLayerWeights & l) {
    WeightBinder binder{ctx, family};
    auto bind = [&](ggml_tensor *& slot, const char * fmt, const std::vector<ggml_type> & types,
                    const std::vector<int64_t> & ne) { return binder.bind(slot, layer_name(fmt, i), types, ne); };
    // fc1 is twice as wide as fc2's input because build_decoder_ffn splits its output into value
    // and gate. self_qkv is not bound here and keeps the value it had.
    return bind(l.norm_self, "dec.blocks.%d.norm_self.weight", kF32, {D}) &&
           bind(l.self_q, "dec.blocks.%d.self_attn.q.weight", kMatrix, {D, D}) &&
           bind(l.self_k, "dec.blocks.%d.self_attn.k.weight", kMatrix, {D, D}) &&
           bind(l.self_v, "dec.blocks.%d.self_attn.v.weight", kMatrix, {D, D}) &&
           bind(l.self_out, "dec.blocks.%d.self_attn.out.weight", kMatrix, {D, D}) &&
           bind(l.norm_cross, "dec.blocks.%d.norm_cross.weight", kF32, {D}) &&
           bind(l.cross_q, "dec.blocks.%d.cross_attn.q.weight", kMatrix, {D, D}) &&
           bind(l.cross_k, "dec.blocks.%d.cross_attn.k.weight", kMatrix, {D, D}) &&
           bind(l.cross_v, "dec.blocks.%d.cross_attn.v.weight", kMatrix, {D, D}) &&
           bind(l.cross_out, "dec.blocks.%d.cross_attn.out.weight", kMatrix, {D, D}) &&
           bind(l.norm_ffn, "dec.blocks.%d.norm_ffn.weight", kF32, {D}) &&
           bind(l.fc1_w, "dec.blocks.%d.ffn.fc1.weight", kMatrix, {D, 2 * Fd}) &&
           bind(l.fc1_b, "dec.blocks.%d.ffn.fc1.bias", kF32, {2 * Fd}) &&
           bind(l.fc2_w, "dec.blocks.%d.ffn.fc2.weight", kMatrix, {Fd, D}) &&
           bind(l.fc2_b, "dec.blocks.%d.ffn.fc2.bias", kF32, {D});
}

void kv_cache_free(encdec::EncDecKvCache & cache) {
    encdec::kv_cache_free(cache);
    cache.T_enc = 0;
}

// Builds a graph for exactly n_tokens new tokens after n_past cached ones, so a new one is needed
// when either count changes. A null graph in the result means failure; other fields may already be
// set by then.
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const DecoderWeights & w, const DecoderHParams & hp,
                                    const encdec::EncDecKvCache & cache, int32_t n_tokens, int32_t n_past,
                                    int32_t T_enc, bool want_argmax, bool flash) {
    DecoderGraph r;
    if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0) {
        engine_log(LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", hp.log_name.c_str(),
                   static_cast<void *>(ctx), n_tokens, T_enc);
        return r;
    }
    const int32_t n_kv = n_past + n_tokens;
    // Checked before any view is made: rows beyond n_ctx would fall into the next layer's part of
    // the cache.
    if (n_past < 0 || n_kv > cache.n_ctx) {
        engine_log(LOG_ERROR, "%s decoder_kv: n_kv=%d exceeds n_ctx=%d", hp.log_name.c_str(), n_kv, cache.n_ctx);
        return r;
    }
    const DecCtx c = dec_ctx(ctx, w, hp, cache, flash);
    // The first pass is the one that starts from an empty cache. Later passes name their tensors
    // but neither mark them for dumping nor collect the blocks.
    const bool taps = n_past == 0;
    auto tap = [&](ggml_tensor * t, const char * name) { return taps ? mark(t, name) : name_tensor(t, name); };
    r.token_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    ggml_set_input(r.token_ids);
    r.pos_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    ggml_set_input(r.pos_ids);
    ggml_tensor * mask = nullptr;
    // A single token may see all cached rows and itself, so it needs no mask, and the null mask is
    // also what opens the one-token attention paths. For more tokens the caller fills one row of
    // n_kv entries per new token.
    if (n_tokens > 1) {
        r.causal_mask = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens), "dec.causal_mask");
        ggml_set_input(r.causal_mask);
        // The caller fills the mask in F32, while the CPU implementation of ggml's flash attention
        // reads it as F16.
        mask = ggml_cast(ctx, r.causal_mask, GGML_TYPE_F16);
    }
    r.token_emb = tap(int8_get_rows(ctx, w.token_embd, r.token_ids), "dec.token_emb");
    // Scaled by one: the same values, so only a pass with taps (which dumps the sum) has the node.
    r.embed_sum = taps ? tap(ggml_scale(ctx, r.token_emb, 1.0f), "dec.embed_sum") : r.token_emb;
    r.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (r.graph == nullptr) {
        engine_log(LOG_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", hp.log_name.c_str());
        return r;
    }
    // Puts the positions into the graph even if no layer refers to them, which happens when rope
    // returns early for n_rot below 2; the caller can then fill the input in either case.
    ggml_build_forward_expand(r.graph, r.pos_ids);
    ggml_tensor * x = r.embed_sum;
    char name[64];
    for (size_t i = 0; i < w.dec_layers.size(); ++i) {
        const DecoderLayerWeights & l = w.dec_layers[i];
        const auto li = static_cast<int32_t>(i);
        // Pre-norm order: the layer works on the normalised x while the sum takes x as it was.
        // Self-attention, cross-attention and feed-forward must follow in this order, as each
        // starts from the previous sum.
        x = plus_linear(ctx, x, l.self_out,
                        self_attention_kv(c, r.graph, layer_norm(ctx, x, l.norm_self, nullptr), r.pos_ids, mask, l, li,
                                          n_past, n_tokens));
        x = plus_linear(ctx, x, l.cross_out, cross_attention(c, layer_norm(ctx, x, l.norm_cross, nullptr), l, li, T_enc));
        x = ffn_block(c, x, l);
        std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
        x = tap(x, name);
        if (taps) r.blocks.push_back(x);
    }
    r.out_before_head = tap(layer_norm(ctx, x, w.dec_final_norm, nullptr), "dec.out_before_head");
    r.logits_raw = tap(linear(ctx, head_of(w), r.out_before_head), "dec.logits_raw");
    // The head's product may take the final norm itself: its dump needs the norm on its own.
    if (taps) dump_expand(r.graph, {r.out_before_head});
    if (!want_argmax) {
        // Log-probabilities for all n_tokens rows, made only when the caller does not ask for the
        // argmax.
        r.logits_tap = tap(ggml_log(ctx, ggml_soft_max(ctx, r.logits_raw)), "dec.logits");
        r.logits = r.logits_tap;
        ggml_set_output(r.logits);
        ggml_build_forward_expand(r.graph, r.logits);
        return r;
    }
    // In this branch logits are the raw scores, not log-probabilities. The log-softmax keeps the
    // order within a row, so the argmax does not need it.
    r.logits = r.logits_raw;
    ggml_set_output(r.logits);
    ggml_tensor * last = r.logits_raw;
    // After a prompt only the last token's row predicts the next token: with n_tokens = 4 the view
    // starts three rows in. The argmax then has a single entry whatever the prompt length.
    if (n_tokens > 1)
        last = ggml_cont(ctx, ggml_view_2d(ctx, last, last->ne[0], 1, last->nb[1], last->nb[1] * (n_tokens - 1)));
    r.argmax = name_tensor(argmax_rows(ctx, last, stored_on_host(head_of(w))), "dec.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(r.graph, r.argmax);
    return r;
}

// Builds a one-token graph that can be run again for later positions: token, position, cache row
// and mask are all inputs, so nothing in its shape depends on how many tokens came before.
StepGraph build_step_graph(ggml_context * ctx, const DecoderWeights & w, const DecoderHParams & hp,
                           const encdec::EncDecKvCache & cache, int32_t max_n_kv, int32_t T_enc, bool flash) {
    StepGraph r;
    // Set before the checks, so a non-zero max_n_kv does not show success; the graph pointer does.
    r.max_n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0) {
        engine_log(LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", hp.log_name.c_str(), max_n_kv, T_enc);
        return r;
    }
    if (max_n_kv > cache.n_ctx) {
        engine_log(LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", hp.log_name.c_str(), max_n_kv,
                   cache.n_ctx);
        return r;
    }
    const DecCtx c = dec_ctx(ctx, w, hp, cache, flash);
    auto input = [&](ggml_tensor * x, const char * name) {
        ggml_set_input(name_tensor(x, name));
        return x;
    };
    r.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    r.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    r.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // Created as F16 from the start, unlike the causal mask of the exact-size graph, so the caller
    // writes half-precision values and no cast is run at each step.
    r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    r.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (r.graph == nullptr) {
        engine_log(LOG_ERROR, "%s step: ggml_new_graph_custom failed", hp.log_name.c_str());
        return r;
    }
    ggml_build_forward_expand(r.graph, r.pos_id);
    ggml_tensor * x = int8_get_rows(ctx, w.token_embd, r.token_id);
    for (size_t i = 0; i < w.dec_layers.size(); ++i) {
        const DecoderLayerWeights & l = w.dec_layers[i];
        const auto li = static_cast<int32_t>(i);
        x = plus_linear(ctx, x, l.self_out,
                        self_attention_step(c, r.graph, layer_norm(ctx, x, l.norm_self, nullptr), r.pos_id, r.kv_idx,
                                            r.mask, l, li, max_n_kv));
        x = plus_linear(ctx, x, l.cross_out, cross_attention(c, layer_norm(ctx, x, l.norm_cross, nullptr), l, li, T_enc));
        x = ffn_block(c, x, l);
    }
    // The logits stay inside the graph; only the argmax is marked as an output to be read back.
    ggml_tensor * logits = linear(ctx, head_of(w), layer_norm(ctx, x, w.dec_final_norm, nullptr));
    r.argmax = name_tensor(argmax_rows(ctx, logits, stored_on_host(head_of(w))), "step.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(r.graph, r.argmax);
    return r;
}

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const DecoderWeights & w, const DecoderHParams & hp,
                                          const encdec::EncDecKvCache & cache, int32_t max_n_kv, int32_t T_enc_max,
                                          int32_t n, bool flash) {
    BatchedStepGraph r;
    if (ctx == nullptr || max_n_kv <= 0 || T_enc_max <= 0 || n <= 0) return r;
    // The batched attention helpers pass flash = true to attend regardless of the setting, so a
    // caller that has flash turned off is refused here.
    if (!flash) {
        engine_log(LOG_ERROR, "%s step(batched): requires flash path", hp.log_name.c_str());
        return r;
    }
    if (max_n_kv > cache.n_ctx) return r;
    r.max_n_kv = max_n_kv;
    r.n = n;
    const DecCtx c = dec_ctx(ctx, w, hp, cache, true);
    r.token_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.token_ids");
    r.pos_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.pos_ids");
    // One cache row index per utterance, so utterances of different lengths can advance side by
    // side in the same graph.
    r.kv_idx = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
    // Both masks have the size 1 in the head dimension and n in the last, so one row per utterance
    // applies to all of its heads.
    r.self_mask = name_tensor(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n), "step.self_mask");
    r.cross_mask = name_tensor(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T_enc_max, 1, 1, n), "step.cross_mask");
    for (ggml_tensor * t : {r.token_ids, r.pos_ids, r.kv_idx, r.self_mask, r.cross_mask}) ggml_set_input(t);
    keep_input(r.cross_mask);
    r.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (r.graph == nullptr) return r;
    ggml_build_forward_expand(r.graph, r.pos_ids);
    ggml_tensor * x = int8_get_rows(ctx, w.token_embd, r.token_ids);
    for (size_t i = 0; i < w.dec_layers.size(); ++i) {
        const DecoderLayerWeights & l = w.dec_layers[i];
        const auto li = static_cast<int32_t>(i);
        x = plus_linear(ctx, x, l.self_out,
                        self_attention_step_batched(c, r.graph, layer_norm(ctx, x, l.norm_self, nullptr), r.pos_ids,
                                                    r.kv_idx, r.self_mask, l, li, max_n_kv, n));
        x = plus_linear(ctx, x, l.cross_out,
                        cross_attention_batched(c, layer_norm(ctx, x, l.norm_cross, nullptr), r.cross_mask, l, li,
                                                T_enc_max, n));
        x = ffn_block(c, x, l);
    }
    // The columns of x are utterances, so the argmax taken from these logits holds one next token
    // for each of the n.
    ggml_tensor * logits = linear(ctx, head_of(w), layer_norm(ctx, x, w.dec_final_norm, nullptr));
    r.argmax = name_tensor(argmax_rows(ctx, logits, stored_on_host(head_of(w))), "step.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(r.graph, r.argmax);
    return r;
}

}  // namespace transcribe::rotary_transformer
