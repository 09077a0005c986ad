// SANM encoder layers; see sanm.hpp.
#include "blocks/sanm.hpp"

#include <cmath>

#include "blocks/conformer_blocks.hpp"
#include "blocks/family_kit.hpp"
#include "encoder_family.hpp"

namespace transcribe {

using namespace blocks_detail;

namespace {

// Turns a layer's weights into graph nodes. build_sanm_layer_weights fills SanmLayerWeights first;
// both layer builders then chain normalisation, attention, normalisation and feed-forward,
// differing only in whether the input is added back around the attention. Inside the attention one
// joint projection yields queries, keys and values, and the values feed both the softmax attention
// and the memory convolution. sinusoid_position_table stands apart: it fills a plain vector at
// once and adds nothing to a graph.
const std::vector<ggml_type> & f32_only() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32};
    return t;
}

// One of the three [d_model, T, B] thirds of the joint projection.
ggml_tensor * third(ggml_context * ctx, ggml_tensor * qkv, int64_t d, int index) {
    // A view, not a copy: rows keep the stride of the full 3·d projection, so the result is not
    // contiguous. With d = 512 in F32 the thirds start at bytes 0, 2048 and 4096 of each row.
    return ggml_view_3d(ctx, qkv, d, qkv->ne[1], qkv->ne[2], qkv->nb[1], qkv->nb[2],
                        index * d * ggml_element_size(qkv));
}

// [d_model, T, B] -> contiguous [d_head, T, heads, B].
ggml_tensor * split_heads(ggml_context * ctx, ggml_tensor * t, int64_t d_head, int64_t heads) {
    // ggml_reshape_4d accepts only contiguous tensors, hence the copy of the strided view first.
    t = ggml_reshape_4d(ctx, ggml_cont(ctx, t), d_head, heads, t->ne[1], t->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
}

}  // namespace

ggml_tensor * build_sanm_attention(ggml_context * ctx, ggml_tensor * n, const SanmLayerWeights & w,
                                   const SanmAttentionParams & params) {
    // n_heads must be set (its default 0 would divide by zero) and must divide d_model, or the
    // reshapes into heads fail.
    const int64_t d = params.d_model, heads = params.n_heads, d_head = d / heads;
    const int64_t t = n->ne[1], b = n->ne[2];
    const float scale = 1.0f / std::sqrt(static_cast<float>(d_head));

    ggml_tensor * qkv = ggml_add(ctx, mul_mat_f32acc(ctx, w.attn_qkv_w, n), w.attn_qkv_b);
    ggml_tensor * q = third(ctx, qkv, d, 0);
    ggml_tensor * k = third(ctx, qkv, d, 1);
    ggml_tensor * vc = ggml_cont(ctx, third(ctx, qkv, d, 2));

    // Memory block: FSMN(V) + V, the kernel centred (padding (kernel - 1) / 2 on both sides).
    ggml_tensor * in = params.conv_mask ? ggml_mul(ctx, vc, params.conv_mask) : vc;
    in = ggml_cont(ctx, ggml_transpose(ctx, in));  // [T, d, B]
    // An odd kernel keeps the frame count: 11 gives pad 5 and T frames out. A width of 10 would
    // give pad 4 and T - 1 frames, which the reshape to t below rejects.
    const int pad = (params.kernel_size - 1) / 2;
    // Padding frames were zeroed by conv_mask so they cannot leak into valid neighbours; the vc
    // added back afterwards is unmasked.
    ggml_tensor * mem = conv1d_depthwise(ctx, w.attn_fsmn_w, in, 1, pad, 1);  // [T, d, B]
    mem = ggml_reshape_3d(ctx, mem, t, d, b);
    mem = ggml_add(ctx, ggml_cont(ctx, ggml_transpose(ctx, mem)), vc);

    q = split_heads(ctx, q, d_head, heads);
    k = split_heads(ctx, k, d_head, heads);
    ggml_tensor * v = split_heads(ctx, vc, d_head, heads);

    ggml_tensor * att;
    // Both branches compute softmax(scale · q·k) · v and leave the same layout; a mask forces the
    // explicit one.
    if (params.use_flash && params.attn_mask == nullptr) {
        att = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [d_head, H, T, B]
    } else {
        ggml_tensor * scores = ggml_mul_mat(ctx, k, q);  // [T_key, T_query, H, B]
        // Added before the softmax applies scale, which is harmless because a positive factor
        // leaves 0 and -inf as they are. The mask broadcasts over queries and heads.
        if (params.attn_mask) scores = ggml_add(ctx, scores, params.attn_mask);
        ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        // ggml_mul_mat sums over the first dimension, so the keys' axis has to come first in the
        // values too.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_key, d_head, H, B]
        att = ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3);    // [d_head, H, T, B]
    }
    att = ggml_reshape_3d(ctx, ggml_cont(ctx, att), d, t, b);
    ggml_tensor * y = ggml_add(ctx, mul_mat_f32acc(ctx, w.attn_out_w, att), w.attn_out_b);
    // The memory joins after the output projection, so attn_out_w never acts on it.
    return ggml_add(ctx, y, mem);
}

// The slots are addresses of fields inside w, so w must stay in place for as long as they are
// used.
void append_sanm_matrix_slots(SanmLayerWeights & w, std::vector<ggml_tensor **> & slots) {
    for (ggml_tensor ** slot : {&w.attn_qkv_w, &w.attn_out_w, &w.ffn_fc1_w, &w.ffn_fc2_w}) slots.push_back(slot);
}

ggml_tensor * layer_norm_eps12(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias) {
    return add_opt(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-12f), weight), bias);
}

ggml_tensor * build_sanm_ffn(ggml_context * ctx, ggml_tensor * x, const SanmLayerWeights & w) {
    // Unlike the norm biases, those of the attention and feed-forward go straight to ggml_add and
    // must be bound.
    ggml_tensor * h = ggml_add(ctx, mul_mat_f32acc(ctx, w.ffn_fc1_w, x), w.ffn_fc1_b);
    h = ggml_relu(ctx, h);
    return ggml_add(ctx, mul_mat_f32acc(ctx, w.ffn_fc2_w, h), w.ffn_fc2_b);
}

ggml_tensor * build_sanm_layer_in(ggml_context * ctx, ggml_tensor * x, const SanmLayerWeights & w,
                                  const SanmAttentionParams & params) {
    ggml_tensor * n = layer_norm_eps12(ctx, x, w.norm_attn_w, w.norm_attn_b);
    ggml_tensor * a = build_sanm_attention(ctx, n, w, params);
    ggml_tensor * m = layer_norm_eps12(ctx, a, w.norm_ffn_w, w.norm_ffn_b);
    // The residual starts from the attention output, which already has width d_model.
    return ggml_add(ctx, a, build_sanm_ffn(ctx, m, w));
}

ggml_tensor * build_sanm_layer(ggml_context * ctx, ggml_tensor * x, const SanmLayerWeights & w,
                               const SanmAttentionParams & params) {
    ggml_tensor * n = layer_norm_eps12(ctx, x, w.norm_attn_w, w.norm_attn_b);
    // x must already be d_model wide for this sum.
    ggml_tensor * x1 = ggml_add(ctx, x, build_sanm_attention(ctx, n, w, params));
    ggml_tensor * m = layer_norm_eps12(ctx, x1, w.norm_ffn_w, w.norm_ffn_b);
    return ggml_add(ctx, x1, build_sanm_ffn(ctx, m, w));
}

void sinusoid_position_table(std::vector<float> & table, int dim, int count) {
    // Zeroing comes before the early return, so small sizes still get a table of the right size.
    table.assign(count > 0 && dim > 0 ? static_cast<size_t>(count) * dim : 0, 0.0f);
    const int half = dim / 2;
    // half = 1 would make the divisor half - 1 zero.
    if (dim < 2 || count < 1 || half < 2) return;
    // Frequencies fall geometrically from 1 to 1/10000: dim = 8 gives about 1, 0.0464, 0.00215 and
    // 0.0001.
    const double step = std::log(10000.0) / (half - 1);
    std::vector<double> inv(half);
    for (int i = 0; i < half; ++i) inv[i] = std::exp(-i * step);
    // Positions start at 1, so with dim = 4 the first row is about 0.8415, 0.0001, 0.5403, 1.
    for (int q = 1; q <= count; ++q) {
        float * row = table.data() + static_cast<size_t>(q - 1) * dim;
        for (int i = 0; i < half; ++i) {
            row[i] = static_cast<float>(std::sin(q * inv[i]));
            row[half + i] = static_cast<float>(std::cos(q * inv[i]));
        }
    }
}

transcribe_status build_sanm_layer_weights(ggml_context * ctx, const std::string & p, int64_t in, int64_t d, int64_t ff,
                                           int64_t kernel, SanmLayerWeights & w, const char * family) {
    const auto & mt = weight_matrix_types();
    const auto & f32 = f32_only();
    // The chain stops at the first failure and leaves the later fields untouched, so w is usable
    // only after TRANSCRIBE_OK. Only the first norm and the joint projection see width in;
    // everything after works at d.
    const bool ok = bind_weight(ctx, w.norm_attn_w, p + ".norm_attn.weight", f32, {in}, family) &&
                    bind_weight(ctx, w.norm_attn_b, p + ".norm_attn.bias", f32, {in}, family) &&
                    bind_weight(ctx, w.attn_qkv_w, p + ".attn.qkv.weight", mt, {in, 3 * d}, family) &&
                    bind_weight(ctx, w.attn_qkv_b, p + ".attn.qkv.bias", f32, {3 * d}, family) &&
                    bind_weight(ctx, w.attn_out_w, p + ".attn.out.weight", mt, {d, d}, family) &&
                    bind_weight(ctx, w.attn_out_b, p + ".attn.out.bias", f32, {d}, family) &&
                    bind_weight(ctx, w.attn_fsmn_w, p + ".attn.fsmn.weight", {GGML_TYPE_F32, GGML_TYPE_F16},
                                {kernel, 1, d}, family) &&
                    bind_weight(ctx, w.norm_ffn_w, p + ".norm_ffn.weight", f32, {d}, family) &&
                    bind_weight(ctx, w.norm_ffn_b, p + ".norm_ffn.bias", f32, {d}, family) &&
                    bind_weight(ctx, w.ffn_fc1_w, p + ".ffn.fc1.weight", mt, {d, ff}, family) &&
                    bind_weight(ctx, w.ffn_fc1_b, p + ".ffn.fc1.bias", f32, {ff}, family) &&
                    bind_weight(ctx, w.ffn_fc2_w, p + ".ffn.fc2.weight", mt, {ff, d}, family) &&
                    bind_weight(ctx, w.ffn_fc2_b, p + ".ffn.fc2.bias", f32, {d}, family);
    return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe
