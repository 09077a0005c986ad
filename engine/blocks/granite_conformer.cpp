// The Granite conformer shared by the Granite speech families: block-local attention with
// learned relative positions, the convolution module, the conformer layer, the encoder's
// uploads, the mel-pair stacking, the Q-Former's attention, and at load the layer binding and
// the batch-norm folding.
#include "blocks/granite_conformer.hpp"

#include "api.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/f32_product.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/fused_ops.hpp"
#include "blocks/gelu.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::granite_conformer {
namespace {

// Types accepted per kind of tensor when a layer is bound. kV allows F32 alone: fuse_batch_norm
// reads the batch-norm vectors as raw floats, n · 4 bytes each, so a wider list here would make it
// misread them.
const std::vector<ggml_type> kV = {GGML_TYPE_F32};
const std::vector<ggml_type> kC = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> & kM = weight_matrix_types();

}  // namespace

// The entries are row numbers into the relative-position table of 2·max_pos_emb + 1 rows, with
// max_pos_emb standing for distance 0. For L = 3 and max_pos_emb = 5, row 0 is 5, 4, 3 and row 2
// is 7, 6, 5. The clamp bounds by L and not by the table, so L − 1 must not exceed max_pos_emb.
std::vector<int32_t> build_attention_dists(int L, int max_pos_emb) {
    std::vector<int32_t> d(static_cast<size_t>(L) * static_cast<size_t>(L));
    for (int i = 0; i < L; ++i)
        for (int j = 0; j < L; ++j) d[static_cast<size_t>(i) * L + j] = max_pos_emb + std::clamp(i - j, -L, L);
    return d;
}

// The mask is added to the scores before the softmax, where −inf becomes a weight of 0. With L = 4
// and rem = 3 every row is 0, 0, 0, −inf. Rows of padded queries are masked like the others, so
// each row keeps at least one finite column and the softmax gives no NaN. A rem of 0 stands for a
// full last block.
std::vector<float> build_last_block_mask(int L, int rem) {
    std::vector<float> m(static_cast<size_t>(L) * static_cast<size_t>(L), 0.0f);
    if (rem > 0 && rem < L)
        for (int i = 0; i < L; ++i)
            for (int j = rem; j < L; ++j) m[static_cast<size_t>(i) * L + j] = -INFINITY;
    return m;
}

std::vector<float> block_mask_planes(int L, int n_blocks, int rem) {
    const size_t plane = static_cast<size_t>(L) * static_cast<size_t>(L);
    std::vector<float> m(plane * static_cast<size_t>(n_blocks), 0.0f);
    if (n_blocks > 0 && rem > 0 && rem < L) {
        const std::vector<float> last = build_last_block_mask(L, rem);
        // Only the last block can be short, so one plane is replaced. For L = 4 and three blocks
        // that is floats 32 to 47 of 48.
        std::copy(last.begin(), last.end(), m.begin() + static_cast<std::ptrdiff_t>(plane * (n_blocks - 1)));
    }
    return m;
}

// The scores are (q·k + q·R) / √d, where R holds a learned vector for each query-key distance. All
// blocks go through as one batch in the fourth dimension, so a frame never attends outside its own
// block.
ggml_tensor * shaw_block_attn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * zero_pad, ggml_tensor * dists,
                              ggml_tensor * mask, const AttnWeights & w, int H, int d, int L, int N, int T, float eps) {
    const int64_t D = static_cast<int64_t>(H) * d, T_pad = static_cast<int64_t>(L) * N;
    ggml_tensor * h = ggml_mul(ctx, ggml_norm(ctx, x, eps), w.norm_w);
    if (w.norm_b != nullptr) h = ggml_add(ctx, h, w.norm_b);
    // Blocks must be whole for the reshapes below. With T = 450, L = 200 and N = 3, 150 zero
    // frames are appended. Padding after the norm and its bias keeps those frames exactly zero at
    // the query and key/value products; the mask then hides them as keys, and the view at the end
    // drops them as queries.
    if (T < T_pad) {
        if (zero_pad == nullptr) {
            engine_log(LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
            return nullptr;
        }
        h = ggml_concat(ctx, h, zero_pad, 1);
    }
    ggml_tensor * q = blocks_detail::mul_mat_f32acc(ctx, w.q, h);    // [D, T_pad]
    ggml_tensor * kv = blocks_detail::mul_mat_f32acc(ctx, w.kv, h);  // [2D, T_pad]
    // Each row of kv holds D key values, then D value values. The two views keep the stride of 2D,
    // so they are copied to be contiguous before the reshape into heads.
    ggml_tensor * k = ggml_cont(ctx, ggml_view_2d(ctx, kv, D, T_pad, kv->nb[1], 0));
    ggml_tensor * v = ggml_cont(ctx, ggml_view_2d(ctx, kv, D, T_pad, kv->nb[1], static_cast<size_t>(D) * kv->nb[0]));
    auto blocks = [&](ggml_tensor * t) {  // [D, T_pad] -> [d, L, H, N]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, d, H, L, N), 0, 2, 1, 3));
    };
    q = blocks(q);
    k = blocks(k);
    v = blocks(v);
    // Relative term: for query i, R_i [d, L_j] against the queries of every head and block.
    ggml_tensor * table = ggml_get_rows(ctx, w.rel_pos, dists);           // [d, L·L], entry i·L + j
    ggml_tensor * R = ggml_reshape_3d(ctx, table, d, L, L);               // [d, j, i]
    // The query position moves to the last dimension, where ggml_mul_mat treats it as a batch
    // index. Each query i is thus multiplied with its own plane R_i, and one product covers all
    // heads and blocks.
    ggml_tensor * qi = ggml_cont(ctx, ggml_permute(ctx, q, 0, 3, 1, 2));  // [d, H, N, L_i]
    qi = ggml_reshape_3d(ctx, qi, d, static_cast<int64_t>(H) * N, L);     // [d, H·N, L_i]
    ggml_tensor * P = ggml_mul_mat(ctx, R, qi);                           // [L_j, H·N, L_i]
    // Back to the layout of S, so that the two terms can be added element by element.
    P = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, P, L, H, N, L), 0, 2, 3, 1));  // [L_j, L_i, H, N]
    ggml_tensor * S = ggml_mul_mat(ctx, k, q);                                               // [L_j, L_i, H, N]
    ggml_tensor * scores = ggml_scale(ctx, ggml_add(ctx, S, P), 1.0f / std::sqrt(static_cast<float>(d)));
    // The third dimension of 1 broadcasts each block's plane over all heads.
    scores = ggml_add(ctx, scores, ggml_reshape_4d(ctx, mask, L, L, 1, N));
    ggml_tensor * probs = ggml_soft_max(ctx, scores);
    // ggml_mul_mat sums over the first dimension of both operands, so the key position has to come
    // first in the values as it does in probs.
    ggml_tensor * vt = ggml_cont(ctx, ggml_transpose(ctx, v));  // [L_j, d, H, N]
    ggml_tensor * out = ggml_mul_mat(ctx, vt, probs);           // [d, L_i, H, N]
    out = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)), D, T_pad);
    if (T < T_pad) out = ggml_cont(ctx, ggml_view_2d(ctx, out, D, T, out->nb[1], 0));
    out = blocks_detail::mul_mat_f32acc(ctx, w.out_w, out);
    return w.out_b != nullptr ? ggml_add(ctx, out, w.out_b) : out;
}

// The frontend's buffer is laid out band by band, while the encoder wants it frame by frame, so
// this transposes as it pairs. With 101 frames of 80 bands the odd last frame is dropped and out
// gets 50 rows of 160 floats. T is written only on success.
transcribe_status stack_mel_frames(const MelFrontend & fe, const float * samples, int32_t n_samples, int32_t n_threads,
                                   std::vector<float> & out, int32_t & T, const char * family) {
    if (samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    ORVI_ENGINE_TRY(fe.compute(samples, static_cast<uint64_t>(n_samples), mel, n_mels, frames, n_threads));
    frames -= frames % 2;
    const int32_t t = frames / 2;
    if (t < 1 || n_mels < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The distance between bands comes from the buffer's size, as a band may hold more frames than
    // are used. 8,080 floats in 80 bands give a stride of 101, even when frames is 100; stepping
    // by frames would shift every band after the first.
    const int64_t stride = static_cast<int64_t>(mel.size()) / n_mels;
    if (stride <= 0 || stride < frames) {
        engine_log(LOG_ERROR, "%s: mel buffer stride (%d) < expected frames (%d)", family, static_cast<int>(stride),
                   frames);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    out.assign(static_cast<size_t>(t) * 2 * n_mels, 0.0f);
    for (int32_t r = 0; r < t; ++r)
        for (int32_t b = 0; b < n_mels; ++b) {
            const float * row = mel.data() + static_cast<size_t>(b) * static_cast<size_t>(stride);
            // For r = 1 and 80 bands, frame 2 fills out[160..239] and frame 3 fills out[240..319].
            out[(static_cast<size_t>(r) * 2) * n_mels + b] = row[2 * r];
            out[(static_cast<size_t>(r) * 2 + 1) * n_mels + b] = row[2 * r + 1];
        }
    T = t;
    return TRANSCRIBE_OK;
}

// A pointwise convolution over the frames x [C_in, T], its kernel taken as [C_in, C_out]: a
// kernel kept in single precision takes the op of ours on the CPU.
ggml_tensor * pointwise(ggml_context * ctx, ggml_tensor * kernel, int64_t c_in, int64_t c_out, ggml_tensor * b,
                        ggml_tensor * x) {
    // The kernel is stored as [1, C_in, C_out]. With a width of 1 the convolution is a plain
    // matrix product per frame, so the leading dimension can be dropped.
    ggml_tensor * w = ggml_reshape_2d(ctx, kernel, c_in, c_out);
    if (kernel->type != GGML_TYPE_F32 || !on_host(kernel)) return graph_linear(ctx, w, b, x);
    ggml_tensor * y = f32_mul_mat(ctx, w, x, true);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// K must be odd: padding (K − 1) / 2 on both sides then keeps the length, e.g. 7 each side for K =
// 15. An even K would yield T − 1 frames, and the reshape to [T, C] after the convolution would
// fail.
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const ConvWeights & w, int K, int64_t C) {
    const int64_t H = x->ne[0], T = x->ne[1];
    ggml_tensor * y = layer_norm(ctx, x, w.norm_w, w.norm_b);
    y = pointwise(ctx, w.pw1_w, H, 2 * C, w.pw1_b, y);  // [2C, T]
    ggml_tensor * a = ggml_cont(ctx, ggml_view_2d(ctx, y, C, T, y->nb[1], 0));
    ggml_tensor * g = ggml_cont(ctx, ggml_view_2d(ctx, y, C, T, y->nb[1], static_cast<size_t>(C) * y->nb[0]));
    // A gated linear unit: the first C channels are scaled by the sigmoid of the second C, which
    // is why the first pointwise convolution puts out 2C.
    y = ggml_mul(ctx, a, ggml_sigmoid(ctx, g));               // [C, T]
    y = ggml_cont(ctx, ggml_transpose(ctx, y));               // [T, C]
    y = conv1d_depthwise(ctx, w.dw_w, y, 1, (K - 1) / 2, 1);  // [T, C, 1]
    // The folded batch norm stands here as a scale and a shift per channel. fuse_batch_norm must
    // have filled both before a graph is built, since binding a layer leaves them null.
    y = ggml_silu(ctx, apply_channel_affine(ctx, ggml_reshape_2d(ctx, y, T, C), w.bn_scale, w.bn_shift));
    y = ggml_cont(ctx, ggml_transpose(ctx, y));  // [C, T]
    return pointwise(ctx, w.pw2_w, C, w.pw2_w->ne[2], w.pw2_b, y);
}

// D must equal H · hd. The groups B move to the fourth dimension, so the products run once per
// head and group and no group sees another's keys.
ggml_tensor * qformer_mha(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, int H, int hd) {
    const int64_t D = q->ne[0], nq = q->ne[1], B = q->ne[2], nk = k->ne[1];
    auto heads = [&](ggml_tensor * t, int64_t n) {  // [D, n, B] -> [hd, n, H, B]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, n, B), 0, 2, 1, 3));
    };
    ggml_tensor * qh = heads(q, nq);
    ggml_tensor * kh = heads(k, nk);
    ggml_tensor * vh = heads(v, nk);
    ggml_tensor * probs =
        ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, kh, qh), nullptr, 1.0f / std::sqrt(static_cast<float>(hd)), 0.0f);
    ggml_tensor * vt = ggml_cont(ctx, ggml_transpose(ctx, vh));  // [nk, hd, H, B]
    ggml_tensor * out = ggml_mul_mat(ctx, vt, probs);            // [hd, nq, H, B]
    return ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)), D, nq, B);
}

ggml_tensor * conformer_layer(ggml_context * ctx, ggml_tensor * x, const EncoderBlock & b, ggml_tensor * zero_pad,
                              ggml_tensor * dists, ggml_tensor * mask, int n_heads, int head_dim, int L, int n_blocks,
                              int T, int kernel, int64_t C, ggml_tensor ** post) {
    static const char * const names[4] = {"enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv",
                                          "enc.block.0.post_ff2"};
    // x is captured by reference, so each tap records the sum as it stands at that point. The
    // names say block 0 whichever layer is passed.
    auto tap = [&](int i) {
        if (post != nullptr) post[i] = graph_tap(x, names[i]);
    };
    x = build_conformer_ffn(ctx, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_up_w, b.ff1_up_b, b.ff1_down_w, b.ff1_down_b);
    tap(0);
    const granite_conformer::AttnWeights aw{b.norm_attn_w,  b.norm_attn_b, b.attn_q,    b.attn_kv,
                                            b.attn_rel_pos, b.attn_out_w,  b.attn_out_b};
    ggml_tensor * a =
        granite_conformer::shaw_block_attn(ctx, x, zero_pad, dists, mask, aw, n_heads, head_dim, L, n_blocks, T, 1e-5f);
    // Passed on before the add, which cannot take a null tensor; callers have to check the layer's
    // result too.
    if (a == nullptr) return nullptr;
    x = ggml_add(ctx, x, a);
    tap(1);
    const ConvWeights cw{b.norm_conv_w, b.norm_conv_b, b.pw1_w,          b.pw1_b,         b.dw_w,
                         b.pw2_w,       b.pw2_b,       b.fused_bn_scale, b.fused_bn_shift};
    x = ggml_add(ctx, x, conv_module(ctx, x, cw, kernel, C));
    tap(2);
    x = build_conformer_ffn(ctx, x, b.norm_ff2_w, b.norm_ff2_b, b.ff2_up_w, b.ff2_up_b, b.ff2_down_w, b.ff2_down_b);
    tap(3);
    return layer_norm(ctx, x, b.norm_post_w, b.norm_post_b);
}

// The tensors must already be allocated, and L, n_blocks and rem must be those the graph was built
// with, since the sizes written here are derived from them: L² indices and L² · n_blocks mask
// values.
void upload_encoder_inputs(ggml_tensor * mel_in, ggml_tensor * dists, ggml_tensor * mask, ggml_tensor * zero_pad,
                           const std::vector<float> & features, int L, int max_pos_emb, int n_blocks, int rem) {
    // The byte count is the tensor's, so features must hold at least that many bytes.
    ggml_backend_tensor_set(mel_in, features.data(), 0, static_cast<size_t>(ggml_nbytes(mel_in)));
    const std::vector<int32_t> d = granite_conformer::build_attention_dists(L, max_pos_emb);
    ggml_backend_tensor_set(dists, d.data(), 0, d.size() * sizeof(int32_t));
    const std::vector<float> m = granite_conformer::block_mask_planes(L, n_blocks, rem);
    ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
    if (zero_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(zero_pad)), 0.0f);
        ggml_backend_tensor_set(zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
}

// Batch norm at inference, γ·(x − μ)/√(σ² + ε) + β, is linear in x, so it equals x·scale + shift.
// With γ = 2, σ² = 4, μ = 3 and β = 1, scale is about 1 and shift about −2; x = 5 gives 3 either
// way.
transcribe_status fuse_batch_norm(ggml_backend_t backend, int64_t n, const std::vector<BatchNormSlots> & layers,
                                  OwnedTensors & store, const char * family) {
    if (layers.empty()) return TRANSCRIBE_OK;
    ggml_init_params ip{};
    // Room for two tensor headers per layer and some slack. The values themselves live in the
    // backend buffer, hence no_alloc.
    ip.mem_size = layers.size() * 2 * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    store.ctx = ggml_init(ip);
    if (store.ctx == nullptr) {
        engine_log(LOG_ERROR, "%s: BatchNorm-fusion context allocation failed — out of memory.", family);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // All tensors are created before the allocation below, which places only those already in the
    // context.
    for (const BatchNormSlots & l : layers) {
        *l.scale = ggml_new_tensor_1d(store.ctx, GGML_TYPE_F32, n);
        *l.shift = ggml_new_tensor_1d(store.ctx, GGML_TYPE_F32, n);
    }
    store.buffer = ggml_backend_alloc_ctx_tensors(store.ctx, backend);
    if (store.buffer == nullptr) {
        engine_log(LOG_ERROR, "%s: BatchNorm-fusion buffer allocation failed — out of memory.", family);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const size_t bytes = static_cast<size_t>(n) * sizeof(float);
    std::vector<float> g(static_cast<size_t>(n)), b(g.size()), mu(g.size()), var(g.size()), sc(g.size()), sh(g.size());
    for (const BatchNormSlots & l : layers) {
        ggml_backend_tensor_get(l.gamma, g.data(), 0, bytes);
        ggml_backend_tensor_get(l.beta, b.data(), 0, bytes);
        ggml_backend_tensor_get(l.mean, mu.data(), 0, bytes);
        ggml_backend_tensor_get(l.var, var.data(), 0, bytes);
        for (size_t c = 0; c < g.size(); ++c) {
            // The added constant keeps the root above zero for a channel whose variance is 0.
            sc[c] = g[c] / std::sqrt(var[c] + 1e-5f);
            sh[c] = b[c] - mu[c] * sc[c];
        }
        ggml_backend_tensor_set(*l.scale, sc.data(), 0, bytes);
        ggml_backend_tensor_set(*l.shift, sh.data(), 0, bytes);
    }
    return TRANSCRIBE_OK;
}

// The slots point into b itself, so a caller can swap a weight in place. They dangle if b is moved
// or destroyed, for instance when a vector holding it grows.
void append_encoder_matrix_slots(EncoderBlock & b, std::vector<ggml_tensor **> & slots) {
    for (ggml_tensor ** slot :
         {&b.ff1_up_w, &b.ff1_down_w, &b.attn_q, &b.attn_kv, &b.attn_out_w, &b.ff2_up_w, &b.ff2_down_w})
        slots.push_back(slot);
}

// Shapes are in ggml's order, the input width first: {H, F} maps H values to F. A must be heads ·
// hd, as shaw_block_attn splits the rows that way.
void bind_encoder_block(const BindFn & bind, const std::string & p, bool u, int64_t H, int64_t F, int64_t A, int64_t hd,
                        int64_t P, int64_t C, int64_t K, EncoderBlock & l) {
    auto n = [&](const char * dotted) {
        std::string name = p + dotted;
        // "ff1.up.weight" -> "ff1_up.weight": only the separator after the module name changes.
        if (u) {
            // The search starts after the prefix, whose own dots stay. "conv.bn.running_mean"
            // becomes "conv_bn.running_mean", while "norm_ff1.weight" has a single dot, so first
            // equals last and it is left alone.
            const size_t first = name.find('.', p.size()), last = name.rfind('.');
            if (first != last) name[first] = '_';
        }
        return name;
    };
    l.norm_ff1_w = bind(n("norm_ff1.weight"), kV, {H});
    l.norm_ff1_b = bind(n("norm_ff1.bias"), kV, {H});
    l.ff1_up_w = bind(n("ff1.up.weight"), kM, {H, F});
    l.ff1_up_b = bind(n("ff1.up.bias"), kV, {F});
    l.ff1_down_w = bind(n("ff1.down.weight"), kM, {F, H});
    l.ff1_down_b = bind(n("ff1.down.bias"), kV, {H});
    l.norm_attn_w = bind(n("norm_attn.weight"), kV, {H});
    l.norm_attn_b = bind(n("norm_attn.bias"), kV, {H});
    l.attn_q = bind(n("attn.q.weight"), kM, {H, A});
    l.attn_kv = bind(n("attn.kv.weight"), kM, {H, 2 * A});
    l.attn_out_w = bind(n("attn.out.weight"), kM, {A, H});
    l.attn_out_b = bind(n("attn.out.bias"), kV, {H});
    // One row for each distance from −P to P, indexed by build_attention_dists.
    l.attn_rel_pos = bind(n("attn.rel_pos_emb.weight"), kM, {hd, 2 * P + 1});
    l.norm_conv_w = bind(n("norm_conv.weight"), kV, {H});
    l.norm_conv_b = bind(n("norm_conv.bias"), kV, {H});
    l.pw1_w = bind(n("conv.pointwise1.weight"), kC, {1, H, 2 * C});
    l.pw1_b = bind(n("conv.pointwise1.bias"), kV, {2 * C});
    l.dw_w = bind(n("conv.depthwise.weight"), kC, {K, 1, C});
    // These four are the inputs of the batch-norm folding; conv_module reads only the folded pair.
    l.bn_w = bind(n("conv.bn.weight"), kV, {C});
    l.bn_b = bind(n("conv.bn.bias"), kV, {C});
    l.bn_mean = bind(n("conv.bn.running_mean"), kV, {C});
    l.bn_var = bind(n("conv.bn.running_var"), kV, {C});
    l.pw2_w = bind(n("conv.pointwise2.weight"), kC, {1, C, H});
    l.pw2_b = bind(n("conv.pointwise2.bias"), kV, {H});
    l.norm_ff2_w = bind(n("norm_ff2.weight"), kV, {H});
    l.norm_ff2_b = bind(n("norm_ff2.bias"), kV, {H});
    l.ff2_up_w = bind(n("ff2.up.weight"), kM, {H, F});
    l.ff2_up_b = bind(n("ff2.up.bias"), kV, {F});
    l.ff2_down_w = bind(n("ff2.down.weight"), kM, {F, H});
    l.ff2_down_b = bind(n("ff2.down.bias"), kV, {H});
    l.norm_post_w = bind(n("norm_post.weight"), kV, {H});
    l.norm_post_b = bind(n("norm_post.bias"), kV, {H});
}

}  // namespace transcribe::granite_conformer
