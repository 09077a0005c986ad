// Causal language-model decoder blocks; see causal_lm.hpp.
#include "blocks/causal_lm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/fused_ops.hpp"
#include "backend.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/step_attention.hpp"
#include "model.hpp"

namespace transcribe {

// The data buffer goes first, then the context holding the tensor headers. Both pointers are
// cleared, so `owned` keeps no dangling handle.
void release_ctx_and_buffer(OwnedTensors & owned) {
    release_backend_buffer(owned.buffer);
    owned.buffer = nullptr;
    if (owned.ctx) ggml_free(owned.ctx);
    owned.ctx = nullptr;
}

namespace causal_lm {

// The pointers lead into `layer` itself, so a tensor can be swapped through them, but they hold
// only while the layer stays at its address: growing a vector of layers would invalidate them.
std::vector<ggml_tensor **> product_matrix_slots(LmLayer & layer) {
    return {&layer.attn_q, &layer.attn_k, &layer.attn_v, &layer.attn_o, &layer.ffn_gate_up, &layer.ffn_down};
}

using blocks_detail::mul_mat_f32acc;

namespace {

// CopyFromRow0 fills T adjacent rows of one sequence from its row 0. SetRows scatters to the rows
// named in kv_rows, for B sequences at once.
enum class CacheWrite { CopyFromRow0, SetRows };

// What distinguishes the five block variants.
struct BlockSpec {
    const char * name;
    int64_t T;          // tokens per utterance
    int64_t B;          // utterances
    int64_t n_attend;   // cache rows attended (from row 0)
    bool batched_step;  // x [n_embd, B], one position per utterance
    CacheWrite write;
    ggml_tensor * kv_rows;  // I64, for SetRows
    int64_t seq;            // sequence of a single-utterance write
    int64_t n_seq;          // sequences per layer used for the layer offset
    ggml_tensor * mask;
    // One entry per token: T of them, shared by all utterances of a batched prefill, or B in a
    // batched step.
    ggml_tensor * positions;
    bool flash;
    bool last_only;
};

bool fail(const BlockSpec & s, const char * why) {
    engine_log(LOG_ERROR, "causal_lm %s: %s", s.name, why);
    return false;
}

// Everything ggml would assert on, checked before a node is added.
bool check_block(ggml_tensor * x, const LmLayer & l, const LmHparams & hp, const KvCache & c, int il,
                 const BlockSpec & s) {
    // Has to come first, since the checks below dereference these tensors. The head norms,
    // ffn_scale and the mask are optional and not required here.
    if (!x || !l.norm_attn || !l.norm_ffn || !l.attn_q || !l.attn_k || !l.attn_v || !l.attn_o || !l.ffn_gate_up ||
        !l.ffn_down || !s.positions) {
        return fail(s, "missing tensor");
    }
    // Rotary embedding turns values in pairs, hence the even head_dim. Each key/value head serves
    // a whole group of query heads, so 16 query heads over 8 key/value heads pass (groups of 2)
    // and 16 over 6 fail.
    if (hp.n_head <= 0 || hp.n_head_kv <= 0 || hp.head_dim <= 0 || hp.head_dim % 2 != 0 ||
        hp.n_head % hp.n_head_kv != 0) {
        return fail(s, "invalid head layout");
    }
    if (!c.k || !c.v || c.n_ctx <= 0) return fail(s, "cache not allocated");
    if (s.T < 1 || s.B < 1 || s.n_attend < 1 || s.n_attend > c.n_ctx || s.T > c.n_ctx) {
        return fail(s, "token or row count outside the cache");
    }
    if (il < 0 || s.n_seq < 1 || s.seq < 0 || s.seq >= s.n_seq) return fail(s, "invalid layer or sequence");
    const int64_t w = static_cast<int64_t>(hp.n_head_kv) * hp.head_dim;
    // Sequences lie layer by layer in the cache. With il = 2, n_seq = 4 and seq = 0 the block
    // starts at sequence 8; a SetRows write with B = 4 then needs the cache to hold at least 12
    // sequences of n_ctx · w elements.
    const int64_t first_seq = static_cast<int64_t>(il) * s.n_seq + s.seq;
    const int64_t seqs = s.write == CacheWrite::SetRows ? s.B : 1;
    if ((first_seq + seqs) * c.n_ctx * w > ggml_nelements(c.k) || ggml_nelements(c.v) != ggml_nelements(c.k)) {
        return fail(s, "layer outside the cache");
    }
    const int64_t n_embd = l.attn_q->ne[0];
    const int64_t tokens = s.batched_step ? s.B : s.T;
    // Only the first axis and the total count are compared, so x may come as [n_embd, T], [n_embd,
    // B] or [n_embd, T, B]; block() reshapes it.
    if (x->ne[0] != n_embd || ggml_nelements(x) != n_embd * s.T * s.B) return fail(s, "input shape");
    // The gate/up matrix must put out twice what ffn_down takes in, because swiglu halves the
    // width.
    if (l.attn_q->ne[1] != static_cast<int64_t>(hp.n_head) * hp.head_dim || l.attn_k->ne[1] != w ||
        l.attn_v->ne[1] != w || l.attn_o->ne[0] != l.attn_q->ne[1] || l.attn_o->ne[1] != n_embd ||
        l.ffn_gate_up->ne[0] != n_embd || l.ffn_gate_up->ne[1] != 2 * l.ffn_down->ne[0] ||
        l.ffn_down->ne[1] != n_embd) {
        return fail(s, "weight shapes disagree");
    }
    if (s.positions->type != GGML_TYPE_I32 || ggml_nelements(s.positions) != tokens) {
        return fail(s, "positions must be I32 with one entry per token");
    }
    if (s.write == CacheWrite::SetRows && (!s.kv_rows || s.kv_rows->type != GGML_TYPE_I64 || s.kv_rows->ne[0] != s.T ||
                                           ggml_nelements(s.kv_rows) != s.T * s.B)) {
        return fail(s, "KV rows must be I64 [T, B]");
    }
    // The mask must be exactly n_attend wide but may have more rows than the tokens use. The F16
    // type is demanded only by the fused attention.
    if (s.mask) {
        const int64_t mask_rows = s.batched_step ? 1 : s.T;
        if (s.mask->ne[0] != s.n_attend || s.mask->ne[1] < mask_rows || (s.flash && s.mask->type != GGML_TYPE_F16)) {
            return fail(s, "mask shape");
        }
    }
    return true;
}

// The rotation spans the whole head. An extension factor of 0 turns YaRN scaling off, so the two
// beta values at the end have no effect.
ggml_tensor * rope(ggml_context * ctx, ggml_tensor * t, ggml_tensor * positions, const LmHparams & hp) {
    return ggml_rope_ext(ctx, t, positions, nullptr, hp.head_dim, GGML_ROPE_TYPE_NEOX, hp.rope_n_ctx_orig,
                         hp.rope_freq_base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Adds one pre-norm decoder layer to the graph; nothing is computed here. Control runs from
// normalised input to q, k and v, then the cache write, attention over the cached rows, the
// residual sum and the gated feed-forward with its own residual. Returns null, with no node added,
// when check_block refuses the input. Only the cache writes are expanded into gf; the returned
// tensor is not.
ggml_tensor * block(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LmLayer & l, const LmHparams & hp,
                    const KvCache & c, int il, const BlockSpec & s) {
    if (!check_block(x, l, hp, c, il, s)) return nullptr;
    const int64_t hd = hp.head_dim, H = hp.n_head, Hkv = hp.n_head_kv, W = Hkv * hd;
    const int64_t n_embd = x->ne[0], T = s.T, B = s.B, N = s.n_attend;
    const size_t es = ggml_element_size(c.k);
    // Byte strides: a cache row holds all key/value heads of one position, a sequence n_ctx such
    // rows. With 8 heads of 128 values in F16 a row is 2048 bytes, and 4096 rows make a sequence
    // of 8 MiB.
    const size_t row = W * es, seq_stride = static_cast<size_t>(c.n_ctx) * row;
    // Without a positive attn_scale the usual 1/sqrt(head_dim) applies, e.g. 0.125 for heads of 64
    // values.
    const float scale = hp.attn_scale > 0.0f ? hp.attn_scale : 1.0f / std::sqrt(static_cast<float>(hd));
    auto branch = [&](ggml_tensor * t) { return hp.residual_scale != 1.0f ? ggml_scale(ctx, t, hp.residual_scale) : t; };
    // r + branch(w · in), the sum taken in the 8-bit product's writes where it can be.
    auto add_product = [&](ggml_tensor * r, ggml_tensor * w, ggml_tensor * in) {
        if (own_product(w, in)) return int8_linear_residual(ctx, r, w, in, nullptr, hp.residual_scale);
        return ggml_add(ctx, r, branch(mul_mat_f32acc(ctx, w, in)));
    };

    // From here on every variant has the shape [n_embd, T, B]; a batched step becomes [n_embd, 1,
    // B].
    ggml_tensor * x3 = ggml_reshape_3d(ctx, x, n_embd, T, B);
    ggml_tensor * h = ggml_mul(ctx, ggml_rms_norm(ctx, x3, hp.rms_eps), l.norm_attn);
    // The rotary embedding reads one position per entry of axis 2.
    const int64_t rope_t = s.batched_step ? B : T, rope_b = s.batched_step ? 1 : B;
    // One token's q, k and v rows from one product where the 8-bit weights lie one after another.
    ggml_tensor * qkv = T * B == 1 ? int8_mul_mat_joined(ctx, {l.attn_q, l.attn_k, l.attn_v}, h) : nullptr;
    // `first` is an offset in floats into the joined product and is unused when w gets its own
    // product. The joined order is q, k, v: with H = 16, Hkv = 8 and hd = 64 they start at 0, 1024
    // and 1536. The result is [hd, heads, 4, 1] for a batched step of 4 utterances and [hd, heads,
    // 7, 3] for a prefill of 3 utterances with 7 tokens each.
    auto project = [&](ggml_tensor * w, int64_t first, int64_t heads) {
        ggml_tensor * y = qkv != nullptr ? ggml_view_1d(ctx, qkv, hd * heads, static_cast<size_t>(first) * sizeof(float))
                                         : mul_mat_f32acc(ctx, w, h);
        return ggml_reshape_4d(ctx, y, hd, heads, rope_t, rope_b);
    };
    ggml_tensor *q = nullptr, *k = nullptr;
    // One token's q and k heads lie together: their norms take one node and their rotation one.
    if (qkv != nullptr && (l.attn_q_norm != nullptr) == (l.attn_k_norm != nullptr)) {
        ggml_tensor * qk = ggml_view_2d(ctx, qkv, hd, H + Hkv, hd * sizeof(float), 0);
        if (l.attn_q_norm != nullptr) qk = fused_head_rms_norms(ctx, qk, H, l.attn_q_norm, l.attn_k_norm, hp.rms_eps);
        // A null from the fused norm leaves q null, which selects the separate path below.
        if (qk != nullptr) {
            qk = rope(ctx, ggml_reshape_4d(ctx, qk, hd, H + Hkv, 1, 1), s.positions, hp);
            q = ggml_view_4d(ctx, qk, hd, H, 1, 1, qk->nb[1], qk->nb[1] * H, qk->nb[1] * H, 0);
            // The key heads follow the H query heads, so their view starts H head strides in.
            k = ggml_view_4d(ctx, qk, hd, Hkv, 1, 1, qk->nb[1], qk->nb[1] * Hkv, qk->nb[1] * Hkv, qk->nb[1] * H);
        }
    }
    if (q == nullptr) {
        q = project(l.attn_q, 0, H);
        k = project(l.attn_k, H * hd, Hkv);
        // The first axis is a single head, so each head is normalised on its own, not the full
        // row.
        if (l.attn_q_norm) q = ggml_mul(ctx, ggml_rms_norm(ctx, q, hp.rms_eps), l.attn_q_norm);
        if (l.attn_k_norm) k = ggml_mul(ctx, ggml_rms_norm(ctx, k, hp.rms_eps), l.attn_k_norm);
        q = rope(ctx, q, s.positions, hp);
        k = rope(ctx, k, s.positions, hp);
    }
    // Values are neither normalised nor rotated; position enters attention through q and k alone.
    ggml_tensor * v = project(l.attn_v, (H + Hkv) * hd, Hkv);
    // Back from the rotary layout: a batched step had its B utterances on axis 2, where T belongs
    // now.
    q = ggml_reshape_4d(ctx, q, hd, H, T, B);

    // Write the new rows, then read the attended rows through the written views so the reads
    // come after the writes in the graph.
    const size_t layer_off = (static_cast<size_t>(il) * s.n_seq + s.seq) * seq_stride;
    ggml_tensor *k_written, *v_written;
    // The copy converts the F32 rows to the cache's type. Its destination covers just T rows,
    // which suffices because block_prefill, the one user of this mode, attends exactly those T
    // rows.
    if (s.write == CacheWrite::CopyFromRow0) {
        k_written = ggml_cpy(ctx, k, ggml_view_1d(ctx, c.k, T * W, layer_off));
        v_written = ggml_cpy(ctx, v, ggml_view_1d(ctx, c.v, T * W, layer_off));
    } else {
        // The view spans all n_ctx rows of B neighbouring sequences, so kv_rows counts rows from
        // the start of each utterance's own sequence. The result is again a view of the whole
        // block, which lets the reads below reach older rows too.
        ggml_tensor * kl = ggml_view_3d(ctx, c.k, W, c.n_ctx, B, row, seq_stride, layer_off);
        ggml_tensor * vl = ggml_view_3d(ctx, c.v, W, c.n_ctx, B, row, seq_stride, layer_off);
        k_written = ggml_set_rows(ctx, kl, ggml_reshape_3d(ctx, k, W, T, B), s.kv_rows);
        v_written = ggml_set_rows(ctx, vl, ggml_reshape_3d(ctx, v, W, T, B), s.kv_rows);
    }
    ggml_build_forward_expand(gf, k_written);
    ggml_build_forward_expand(gf, v_written);
    // The offset is 0 because k_written already begins at this layer's sequence. Strides alone put
    // heads on axis 2 and rows on axis 1, without a copy. A view taken from c.k would carry no
    // dependency on the write, and the new rows could be read too early.
    ggml_tensor * K = ggml_view_4d(ctx, k_written, hd, N, Hkv, B, row, hd * es, seq_stride, 0);
    ggml_tensor * V = ggml_view_4d(ctx, v_written, hd, N, Hkv, B, row, hd * es, seq_stride, 0);

    // [hd, T, H, B]; one token's rows already lie so.
    ggml_tensor * qp = T == 1 && ggml_is_contiguous(q) ? ggml_reshape_4d(ctx, q, hd, T, H, B)
                                                       : ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));
    ggml_tensor * out;
    if (s.flash) {
        // K and V go in with their Hkv heads as they are, while qp has H. The result has the heads
        // next to each other, so no permutation follows.
        out = step_attention(ctx, qp, K, V, s.mask, scale, stored_on_host(c.k));  // [hd, H, T, B]
    } else {
        // Query head j reads key/value head j / (H / Hkv).
        const int64_t group = H / Hkv;
        // The axis of length 1 sits before the head axis so that copies of a head become
        // neighbours: Hkv = 2 and H = 4 give the order 0, 0, 1, 1, where repeating along the head
        // axis would give 0, 1, 0, 1. The copy is needed because the view's rows are strided and
        // reshape wants contiguous data. The batch axis is dropped, so this path holds for B = 1
        // only; batched_ready keeps larger batches out.
        auto repeat_heads = [&](ggml_tensor * t) {
            t = ggml_reshape_4d(ctx, ggml_cont(ctx, t), hd, N, 1, Hkv);
            return ggml_reshape_3d(ctx, ggml_repeat_4d(ctx, t, hd, N, group, Hkv), hd, N, H);
        };
        ggml_tensor * kr = repeat_heads(K);
        ggml_tensor * vr = repeat_heads(V);
        ggml_tensor * scores = ggml_mul_mat(ctx, kr, ggml_reshape_3d(ctx, qp, hd, T, H));  // [N, T, H]
        // Scores are multiplied by scale, then the mask is added, and softmax runs over the N
        // cache rows on axis 0.
        ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, s.mask, scale, 0.0f);
        // ggml_mul_mat sums over axis 0 of both operands, so the rows must come first in the
        // values. It refuses a transposed first operand, hence the copy.
        ggml_tensor * vt = ggml_cont(ctx, ggml_transpose(ctx, vr));  // [N, hd, H]
        out = ggml_mul_mat(ctx, vt, probs);                          // [hd, T, H]
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));    // [hd, H, T]
    }
    ggml_tensor * a = ggml_reshape_3d(ctx, out, H * hd, T, B);
    // The residual is the input before normalisation, not h.
    ggml_tensor * x1 = add_product(x3, l.attn_o, a);
    int64_t t_out = T;
    // Cutting comes after attention because all T rows had to reach the cache. The feed-forward
    // then works on one row per utterance: with T = 10 the view starts 9 rows in.
    if (s.last_only) {
        x1 = ggml_cont(ctx, ggml_view_3d(ctx, x1, n_embd, 1, B, x1->nb[1], x1->nb[2], (T - 1) * x1->nb[1]));
        t_out = 1;
    }

    ggml_tensor * h2 = ggml_mul(ctx, ggml_rms_norm(ctx, x1, hp.rms_eps), l.norm_ffn);
    if (l.ffn_scale) h2 = ggml_mul(ctx, h2, l.ffn_scale);
    // swiglu passes one half of the row through SiLU and multiplies it with the other, leaving the
    // width ffn_down expects. The halves are not interchangeable, so the order in which
    // pack_gate_up joins them matters.
    ggml_tensor * m = ggml_swiglu(ctx, mul_mat_f32acc(ctx, l.ffn_gate_up, h2));
    ggml_tensor * y = add_product(x1, l.ffn_down, m);

    // A batched step gives [n_embd, B] and a two-dimensional x a two-dimensional result; otherwise
    // the shape is [n_embd, t_out, B].
    if (s.batched_step) return ggml_reshape_2d(ctx, y, n_embd, B);
    if (ggml_n_dims(x) <= 2 && B == 1) return ggml_reshape_2d(ctx, y, n_embd, t_out);
    return y;
}

// The batched blocks exist only in the fused form and need one cache sequence per utterance.
bool batched_ready(const char * name, const char * no_flash, bool flash, const KvCache & cache, int B) {
    if (!flash) {
        engine_log(LOG_ERROR, "causal_lm %s: %s", name, no_flash);
        return false;
    }
    // The counts must be equal, not just large enough, since layer offsets are il · B sequences.
    // With 8 sequences per layer and B = 4, layer 1 would start at sequence 4, still inside layer
    // 0.
    if (cache.n_seq != B) {
        engine_log(LOG_ERROR, "causal_lm %s: cache holds %d sequences, batch is %d", name, cache.n_seq, B);
        return false;
    }
    return true;
}

}  // namespace

// Writes rows 0 to T - 1 of sequence opt.seq and attends to just those. opt.n_seq has to be the
// number of sequences per layer the cache was allocated with, or the offsets disagree with those
// of the step blocks.
ggml_tensor * block_prefill(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LmLayer & layer,
                            const LmHparams & hp, const KvCache & cache, int il, int T, ggml_tensor * mask,
                            ggml_tensor * positions, const PrefillOptions & opt) {
    BlockSpec s{"block_prefill", T,    1,         T,         false,        CacheWrite::CopyFromRow0, nullptr, opt.seq,
                opt.n_seq,       mask, positions, opt.flash, opt.last_only};
    return block(ctx, gf, x, layer, hp, cache, il, s);
}

ggml_tensor * block_prefill_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LmLayer & layer,
                                    const LmHparams & hp, const KvCache & cache, int il, int T, int B,
                                    ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * kv_rows, bool flash) {
    if (!batched_ready("block_prefill_batched", "non-flash unsupported", flash, cache, B)) return nullptr;
    BlockSpec s{
        "block_prefill_batched", T, B, T, false, CacheWrite::SetRows, kv_rows, 0, B, mask, positions, true, false};
    return block(ctx, gf, x, layer, hp, cache, il, s);
}

// One token of one utterance, in sequence 0 of each layer even if the cache holds more. Rows 0 to
// n_kv - 1 are attended, so the token sees itself only if its row is below n_kv.
ggml_tensor * block_step(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LmLayer & layer,
                         const LmHparams & hp, const KvCache & cache, int il, int n_kv, ggml_tensor * mask,
                         ggml_tensor * positions, ggml_tensor * kv_row, bool flash) {
    BlockSpec s{"block_step", 1,         1,     n_kv, false, CacheWrite::SetRows, kv_row, 0, std::max(cache.n_seq, 1),
                mask,         positions, flash, false};
    return block(ctx, gf, x, layer, hp, cache, il, s);
}

// Each utterance writes the row given by its own kv_rows entry, so utterances may stand at
// different positions in the same step.
ggml_tensor * block_step_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LmLayer & layer,
                                 const LmHparams & hp, const KvCache & cache, int il, int n_kv, int B,
                                 ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * kv_rows, bool flash) {
    if (!batched_ready("block_step_batched", "non-flash path unsupported", flash, cache, B)) return nullptr;
    BlockSpec s{
        "block_step_batched", 1, B, n_kv, true, CacheWrite::SetRows, kv_rows, 0, B, mask, positions, true, false};
    return block(ctx, gf, x, layer, hp, cache, il, s);
}

// Several tokens of one utterance in one pass, at any rows. All t_verify rows are written before
// attention reads them, so the mask has to hide the later ones from each token.
ggml_tensor * block_verify(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LmLayer & layer,
                           const LmHparams & hp, const KvCache & cache, int il, int t_verify, int n_kv,
                           ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * kv_rows, bool flash) {
    BlockSpec s{"block_verify",           t_verify, 1,         n_kv,  false, CacheWrite::SetRows, kv_rows, 0,
                std::max(cache.n_seq, 1), mask,     positions, flash, false};
    return block(ctx, gf, x, layer, hp, cache, il, s);
}

namespace {

// Overwrites the handles in `cache`, so an earlier allocation must go through kv_free first. Type
// 0 stores F32 and type 1 F16.
bool kv_alloc(KvCache & cache, ggml_backend_t backend, int n_ctx, int64_t elements, int n_seq, int type,
              const char * fn, const char * k_name, const char * v_name) {
    if (type >= 2 || type < 0) {
        engine_log(LOG_ERROR, "causal_lm %s: unsupported kv_type=%d", fn, type);
        return false;
    }
    // Also catches the -1 that element_count gives for a bad factor or an overflow.
    if (!backend || n_ctx <= 0 || elements <= 0) {
        engine_log(LOG_ERROR, "causal_lm %s: invalid size (n_ctx=%d elements=%lld)", fn, n_ctx,
                   static_cast<long long>(elements));
        return false;
    }
    // The context has room for the two tensor headers only; no_alloc leaves the data to the
    // backend buffer made below.
    ggml_init_params params{2 * ggml_tensor_overhead() + 256, nullptr, true};
    cache.ctx = ggml_init(params);
    if (!cache.ctx) {
        engine_log(LOG_ERROR, "causal_lm %s: ggml_init failed", fn);
        return false;
    }
    const ggml_type t = type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    cache.k = ggml_new_tensor_1d(cache.ctx, t, elements);
    cache.v = ggml_new_tensor_1d(cache.ctx, t, elements);
    ggml_set_name(cache.k, k_name);
    ggml_set_name(cache.v, v_name);
    cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
    if (!cache.buffer) {
        engine_log(LOG_ERROR, "causal_lm %s: buffer alloc failed", fn);
        ggml_free(cache.ctx);
        cache.ctx = nullptr;
        cache.k = cache.v = nullptr;
        return false;
    }
    // The advice precedes the clear, which is the first write to this memory here. Clearing makes
    // rows not yet written read as zero.
    advise_huge_pages(cache.buffer);
    ggml_backend_buffer_clear(cache.buffer, 0);
    cache.n_ctx = n_ctx;
    cache.n_filled = 0;
    cache.next_row = 0;
    cache.n_seq = n_seq;
    return true;
}

// n_ctx·f1·f2·f3·n_seq, or -1 when a factor is not positive or the product overflows.
int64_t element_count(int n_ctx, int f1, int f2, int f3, int n_seq) {
    int64_t total = 1;
    for (int64_t f : {int64_t{n_ctx}, int64_t{f1}, int64_t{f2}, int64_t{f3}, int64_t{n_seq}}) {
        // Dividing the limit first tests for overflow without causing one. The spare factor of 16
        // leaves room for byte sizes: two F32 tensors take 8 bytes per element.
        if (f <= 0 || total > INT64_MAX / 16 / f) return -1;
        total *= f;
    }
    return total;
}

}  // namespace

// The order of f1, f2 and f3 does not matter, only their product, which has to cover head_dim ·
// n_head_kv · layers for check_block to accept every layer.
bool kv_init(KvCache & cache, ggml_backend_t backend, int n_ctx, int f1, int f2, int f3, int type) {
    return kv_alloc(cache, backend, n_ctx, element_count(n_ctx, f1, f2, f3, 1), 1, type, "kv_init", "kv_self_k",
                    "kv_self_v");
}

bool kv_init_batched(KvCache & cache, ggml_backend_t backend, int n_ctx, int f1, int f2, int f3, int n_seq, int type) {
    // A count of 1 or less, zero included, gives an ordinary single-sequence cache.
    if (n_seq <= 1) return kv_init(cache, backend, n_ctx, f1, f2, f3, type);
    return kv_alloc(cache, backend, n_ctx, element_count(n_ctx, f1, f2, f3, n_seq), n_seq, type, "kv_init_batched",
                    "kv_self_k_batched", "kv_self_v_batched");
}

// n_ctx and n_seq keep their values, but with k and v null check_block rejects the cache until it
// is allocated again.
void kv_free(KvCache & cache) {
    release_backend_buffer(cache.buffer);
    if (cache.ctx) ggml_free(cache.ctx);
    cache.buffer = nullptr;
    cache.ctx = nullptr;
    cache.k = cache.v = nullptr;
    cache.n_filled = 0;
    cache.next_row = 0;
}

// Joins each gate and up matrix into one of 2 · n_ff rows, so a layer needs a single product for
// both. Destinations are set before the data is copied: after a false return they may already
// point into `store`, which keeps whatever was created, so neither may be used as weights.
bool pack_gate_up(ggml_backend_t backend, int n_embd, int n_ff, const std::vector<GateUpEntry> & entries,
                  OwnedTensors & store, const char * name) {
    if (!backend || n_embd <= 0 || n_ff <= 0 || entries.empty()) {
        engine_log(LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name, n_embd, n_ff,
                   entries.size());
        return false;
    }
    ggml_init_params params{entries.size() * ggml_tensor_overhead() + 1024, nullptr, true};
    store.ctx = ggml_init(params);
    if (!store.ctx) {
        engine_log(LOG_ERROR, "%s: pack_gate_up ggml_init failed", name);
        return false;
    }
    std::vector<ggml_tensor *> packed(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry & e = entries[i];
        if (!e.gate || !e.up || !e.dest) {
            engine_log(LOG_ERROR, "%s: pack_gate_up entry %zu has null member", name, i);
            return false;
        }
        // The matrices are joined as raw bytes, which makes sense only within one type.
        if (e.gate->type != e.up->type) {
            engine_log(LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i,
                       static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
            return false;
        }
        packed[i] = ggml_new_tensor_2d(store.ctx, e.gate->type, n_embd, 2 * static_cast<int64_t>(n_ff));
        if (!packed[i]) {
            engine_log(LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
            return false;
        }
        *e.dest = packed[i];
    }
    store.buffer = ggml_backend_alloc_ctx_tensors(store.ctx, backend);
    if (!store.buffer) {
        engine_log(LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", name);
        return false;
    }
    // Marking the buffer as weights lets the scheduler place operations on the backend that holds
    // them.
    ggml_backend_buffer_set_usage(store.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<uint8_t> staging;
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t gate_bytes = ggml_nbytes(entries[i].gate), up_bytes = ggml_nbytes(entries[i].up);
        // Guards the copies below: a gate or up of another size would leave a gap or run past the
        // end of the joined tensor.
        if (ggml_nbytes(packed[i]) != gate_bytes + up_bytes) {
            engine_log(LOG_ERROR, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", name, ggml_nbytes(packed[i]),
                       gate_bytes, up_bytes);
            return false;
        }
        // The staging buffer only grows, so one allocation serves all layers of equal size.
        staging.resize(std::max({staging.size(), gate_bytes, up_bytes}));
        ggml_backend_tensor_get(entries[i].gate, staging.data(), 0, gate_bytes);
        ggml_backend_tensor_set(packed[i], staging.data(), 0, gate_bytes);
        ggml_backend_tensor_get(entries[i].up, staging.data(), 0, up_bytes);
        // Rows lie one after another, so the up matrix simply follows the gate's bytes. For 1024
        // by 4096 values in F16 the gate takes 8 MiB and up starts there.
        ggml_backend_tensor_set(packed[i], staging.data(), gate_bytes, up_bytes);
    }
    return true;
}

namespace {

// Counts must match exactly, because decode_batched writes and reads each tensor over its full
// length. The mask's first axis is checked as well, since n · n_ctx alone would accept a swapped
// shape.
bool step_graph_fits(const StepGraph & g, int n, int n_ctx) {
    auto is = [](const ggml_tensor * t, ggml_type type, int64_t count) {
        return t != nullptr && t->type == type && ggml_nelements(t) == count;
    };
    return g.graph != nullptr && is(g.tokens, GGML_TYPE_I32, n) && is(g.positions, GGML_TYPE_I32, n) &&
           is(g.kv_rows, GGML_TYPE_I64, n) && is(g.next_tokens, GGML_TYPE_I32, n) &&
           is(g.kq_mask, GGML_TYPE_F16, static_cast<int64_t>(n) * n_ctx) && g.kq_mask->ne[0] == n_ctx;
}

}  // namespace

// Decodes n utterances in lockstep: each step feeds every lane's last token at its position and
// takes the next token from the graph. The starting tokens in `state` are fed but not added to
// `outputs`; generated ones are, the closing eos included.
int decode_batched(transcribe_session * session, ggml_backend_sched_t sched, const StepGraph & graph, int n, int n_ctx,
                   int32_t eos, int max_new, const BatchDecodeState & state,
                   std::vector<std::vector<int32_t>> & outputs, int32_t * out_steps, int64_t * out_elapsed_us,
                   std::vector<uint8_t> * out_truncated, int32_t n_vocab) {
    const size_t un = n > 0 ? static_cast<size_t>(n) : 0;
    if (n_ctx < 1 || state.active.size() != un || state.tokens.size() != un || state.positions.size() != un) {
        engine_log(LOG_ERROR, "causal_lm decode_batched: %d utterances with %zu/%zu/%zu state entries, n_ctx=%d", n,
                   state.active.size(), state.tokens.size(), state.positions.size(), n_ctx);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // Inactive lanes are skipped here; their values are forced into range when they are fed.
    for (size_t u = 0; u < un; ++u) {
        if (!state.active[u]) continue;
        const int32_t t = state.tokens[u], p = state.positions[u];
        if (t < 0 || (n_vocab > 0 && t >= n_vocab) || p < 0 || p >= n_ctx) {
            engine_log(LOG_ERROR, "causal_lm decode_batched: utterance %zu has token %d at position %d (n_ctx=%d)", u,
                       t, p, n_ctx);
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
    }
    if (n > 0 && (!sched || !step_graph_fits(graph, n, n_ctx))) {
        engine_log(LOG_ERROR, "causal_lm decode_batched: step graph does not fit %d utterances of %d rows", n, n_ctx);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Entries already in `outputs` are kept, and they count towards max_new.
    outputs.resize(un);

    std::vector<int32_t> tokens = state.tokens, positions = state.positions;
    std::vector<uint8_t> done(un, 1);
    // An utterance whose starting token is eos is finished before the first step and gets no
    // output.
    for (size_t u = 0; u < un; ++u) done[u] = state.active[u] ? tokens[u] == eos : 1;

    std::vector<int32_t> in_tokens(un), in_positions(un), next(un, 0);
    std::vector<int64_t> kv_rows(un);
    const ggml_fp16_t neg_inf = ggml_fp32_to_fp16(-INFINITY), zero = ggml_fp32_to_fp16(0.0f);
    // One row of n_ctx entries per lane, open from 0 up to and including the current position: at
    // position 5 with n_ctx = 8, entries 0 to 5 are zero and 6 and 7 stay at minus infinity.
    // Inactive lanes stay fully masked, and their result is not read.
    std::vector<ggml_fp16_t> mask(un * n_ctx, neg_inf);
    for (size_t u = 0; u < un; ++u) {
        if (!state.active[u] || positions[u] < 0) continue;
        const int last = std::min(positions[u], n_ctx - 1);
        std::fill(mask.begin() + u * n_ctx, mask.begin() + u * n_ctx + last + 1, zero);
    }

    const int64_t start_us = ggml_time_us();
    int32_t steps = 0;
    for (;;) {
        // Checked before every step, so an abort keeps the tokens decoded so far in `outputs`.
        if (check_abort(session)) {
            if (out_steps) *out_steps = steps;
            if (out_elapsed_us) *out_elapsed_us = ggml_time_us() - start_us;
            return TRANSCRIBE_ERR_ABORTED;
        }
        if (n <= 0) break;
        for (size_t u = 0; u < un; ++u) {
            // Finished and inactive utterances still occupy a lane: keep what they feed inside the
            // cache and the vocabulary (a finished one may sit at n_ctx).
            const int32_t p = std::clamp(positions[u], 0, n_ctx - 1);
            int32_t t = tokens[u];
            if (t < 0 || (n_vocab > 0 && t >= n_vocab)) t = 0;
            in_tokens[u] = t;
            in_positions[u] = p;
            // Cache row and position are the same number, which is what lets the mask be opened by
            // position.
            kv_rows[u] = p;
        }
        ggml_backend_tensor_set(graph.tokens, in_tokens.data(), 0, un * sizeof(int32_t));
        ggml_backend_tensor_set(graph.positions, in_positions.data(), 0, un * sizeof(int32_t));
        ggml_backend_tensor_set(graph.kv_rows, kv_rows.data(), 0, un * sizeof(int64_t));
        ggml_backend_tensor_set(graph.kq_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (const ggml_status cs = ggml_backend_sched_graph_compute(sched, graph.graph); cs != GGML_STATUS_SUCCESS) {
            engine_log(LOG_ERROR, "causal_lm decode_batched: graph compute failed");
            return compute_stage(cs);
        }
        ggml_backend_tensor_get(graph.next_tokens, next.data(), 0, un * sizeof(int32_t));
        ++steps;
        bool all_done = true;
        for (size_t u = 0; u < un; ++u) {
            if (state.active[u] && !done[u]) {
                const int32_t t = next[u];
                tokens[u] = t;
                outputs[u].push_back(t);
                positions[u] += 1;
                // Opens the row that the new token will occupy in the next step. At n_ctx there is
                // no such row, and writing would touch the next lane's mask or run past the end.
                if (positions[u] < n_ctx) mask[u * n_ctx + positions[u]] = zero;
                // The last test stops a lane whose new token has no cache row left. With n_ctx =
                // 8, the step at position 7 still yields a token, the position becomes 8 and the
                // lane ends.
                if (t == eos || static_cast<int>(outputs[u].size()) >= max_new || positions[u] + 1 > n_ctx) {
                    done[u] = 1;
                }
            }
            all_done = all_done && done[u];
        }
        if (all_done) break;
    }
    if (out_steps) *out_steps = steps;
    if (out_elapsed_us) *out_elapsed_us = ggml_time_us() - start_us;
    // An active lane counts as truncated when its last token is not eos. With no output the
    // starting token decides, so a lane that began with eos is not truncated.
    if (out_truncated) {
        out_truncated->assign(un, 0);
        for (size_t u = 0; u < un; ++u) {
            (*out_truncated)[u] = state.active[u] && (outputs[u].empty() ? tokens[u] != eos : outputs[u].back() != eos);
        }
    }
    return TRANSCRIBE_OK;
}

}  // namespace causal_lm
}  // namespace transcribe
