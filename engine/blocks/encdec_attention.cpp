// Encoder-decoder attention operations and the decoder key/value cache.
#include "blocks/encdec_attention.hpp"

#include "api.hpp"
#include "backend.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/step_attention.hpp"

#include <cmath>
#include <cstring>

namespace transcribe::encdec {
namespace {

// Picks the matrix product for one projection. When own_product accepts the pair, int8_linear
// takes the bias as part of the same op; otherwise a ggml product is built and the bias, which may
// be null, follows as a separate add.
ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    if (own_product(w, x)) return int8_linear(ctx, w, x, b);
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    // Must act on the product node itself, before the add below wraps it, because ggml asserts
    // that the node is a matrix product.
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// q [dh, H, n, U]; K and V [dh, rows, H, U] views -> [D, n, U] (U = 1 collapses to [D, n]).
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * K, ggml_tensor * V, ggml_tensor * mask,
                     int n_heads, int D, bool flash) {
    // D has to be a multiple of n_heads, or the closing reshape finds a different element count
    // and asserts. D = 512 with 8 heads gives dh = 64 and scale = 1/8.
    const int64_t dh = D / n_heads, n = q->ne[2], U = q->ne[3];
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    ggml_tensor * qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [dh, n, H, U]
    ggml_tensor * out;
    if (flash) {
        out = step_attention(ctx, qp, K, V, mask, scale, stored_on_host(K));  // [dh, H, n, U]
        // step_attention may hand back a node of another kind, and ggml's precision setter asserts
        // on anything but its own flash attention op, hence the test.
        if (out->op == GGML_OP_FLASH_ATTN_EXT) ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    } else {
        // Both operands hold dh in dimension 0, which the product sums over, leaving one score per
        // cache row and query. The softmax then multiplies by scale, adds the mask if there is
        // one, and normalises over the rows.
        ggml_tensor * kq = ggml_mul_mat(ctx, K, qp);  // [rows, n, H, U]
        kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
        // The next product has to sum over rows, so rows move to dimension 0. The copy is needed
        // because ggml refuses a transposed first operand.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, V, 1, 0, 2, 3));  // [rows, dh, H, U]
        out = ggml_mul_mat(ctx, vt, kq);                                      // [dh, n, H, U]
        // Brings each query's heads next to each other again, so that the reshape below joins them
        // into one row of D. Reshape needs contiguous data, hence the copy.
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [dh, H, n, U]
    }
    return U > 1 ? ggml_reshape_3d(ctx, out, D, n, U) : ggml_reshape_2d(ctx, out, D, n);
}

// Layer l's rows [0, rows) of a cache tensor as [dh, rows, H].
ggml_tensor * head_view(ggml_context * ctx, ggml_tensor * t, int64_t rows, int64_t per_layer, int n_heads, int D,
                        int layer) {
    // A view without a copy: a cache row holds all heads side by side, so stepping a row costs D
    // elements and stepping a head only dh. per_layer is the row capacity of a layer, not the
    // number of rows read; mixing them up would shift every layer after the first. With D = 512, 8
    // heads and F16, a row is 1024 bytes and a head 128, and layer 2 at 448 rows a layer starts at
    // byte 917504.
    const size_t es = ggml_element_size(t);
    const int64_t dh = D / n_heads;
    return ggml_view_3d(ctx, t, dh, rows, n_heads, static_cast<size_t>(D) * es, static_cast<size_t>(dh) * es,
                        static_cast<size_t>(layer) * per_layer * D * es);
}

// Projects x and splits each row into heads as [dh, H, n, U]; attend does the permutation, so
// callers pass this on as it is.
ggml_tensor * queries(ggml_context * ctx, ggml_tensor * x, ggml_tensor * wq, ggml_tensor * bq, int n_heads, int D,
                      int64_t n, int64_t U) {
    return ggml_reshape_4d(ctx, linear(ctx, wq, bq, x), D / n_heads, n_heads, n, U);
}

bool valid_type(int32_t type) { return type == GGML_TYPE_F32 || type == GGML_TYPE_F16; }

// Creates the four cache tensors and one backend buffer behind them. The handles in c are
// overwritten without being released, so a cache already in use has to go through kv_cache_free
// first. On failure ctx, buffer and tensor pointers are all null again; n_ctx, T_enc and n_batch
// are left to the callers.
bool allocate(EncDecKvCache & c, ggml_backend_t backend, int64_t self_n, int64_t cross_n, int32_t type,
              const char * family, bool quiet) {
    ggml_init_params p{};
    // Room for the headers of exactly the four tensors below, as no_alloc keeps their data out of
    // the context. Another tensor here needs a larger count.
    p.mem_size = 4 * ggml_tensor_overhead() + 256;
    p.no_alloc = true;
    c.ctx = ggml_init(p);
    if (c.ctx == nullptr) {
        if (!quiet) engine_log(LOG_ERROR, "%s kv_cache: ggml_init failed", family);
        return false;
    }
    const auto t = static_cast<ggml_type>(type);
    c.kv_self_k = ggml_set_name(ggml_new_tensor_1d(c.ctx, t, self_n), "kv_self_k");
    c.kv_self_v = ggml_set_name(ggml_new_tensor_1d(c.ctx, t, self_n), "kv_self_v");
    c.kv_cross_k = ggml_set_name(ggml_new_tensor_1d(c.ctx, t, cross_n), "kv_cross_k");
    c.kv_cross_v = ggml_set_name(ggml_new_tensor_1d(c.ctx, t, cross_n), "kv_cross_v");
    // A missing backend takes the same failure path as a refused allocation.
    c.buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(c.ctx, backend) : nullptr;
    if (c.buffer == nullptr) {
        if (!quiet) engine_log(LOG_ERROR, "%s kv_cache: buffer alloc failed", family);
        ggml_free(c.ctx);
        c.ctx = nullptr;
        // The tensor headers lived in the context just freed, so the pointers must go with it.
        c.kv_self_k = c.kv_self_v = c.kv_cross_k = c.kv_cross_v = nullptr;
        return false;
    }
    advise_huge_pages(c.buffer);
    // Rows not yet written then read as zeros instead of leftover memory.
    ggml_backend_buffer_clear(c.buffer, 0);
    c.n_past = c.n_filled = 0;
    c.cross_ready = false;
    return true;
}

}  // namespace

// The scheduler is released before the compute context is freed. enc_out is only dropped, not
// freed here.
EncDecSession::~EncDecSession() {
    kv_cache_free(cache);
    release_backend_sched(sched);
    sched = nullptr;
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
    enc_out = nullptr;
}

// Checks type and sizes before anything is allocated, and sets n_ctx and T_enc only on success. It
// leaves n_batch as it was; kv_cache_init_batched sets it to 1 after calling here.
bool kv_cache_init(EncDecKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                   int32_t n_layers, int32_t type, const char * family) {
    if (!valid_type(type)) {
        engine_log(LOG_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", family, type);
        return false;
    }
    if (n_ctx < 1 || T_enc < 1 || d < 1 || n_layers < 1) return false;
    // The cast on the first factor makes the whole product 64-bit. With n_ctx = 448, T_enc = 1500,
    // d = 512 and 6 layers, self_n is 1376256 and cross_n 4608000; doubled for keys and values, at
    // 2 bytes each in F16, the log shows 22.8 MB.
    const int64_t self_n = static_cast<int64_t>(n_ctx) * d * n_layers;
    const int64_t cross_n = static_cast<int64_t>(T_enc) * d * n_layers;
    if (!allocate(cache, backend, self_n, cross_n, type, family, false)) return false;
    cache.n_ctx = n_ctx;
    cache.T_enc = T_enc;
    const double mb =
        static_cast<double>(2 * (self_n + cross_n)) * ggml_type_size(static_cast<ggml_type>(type)) / 1048576.0;
    engine_log(LOG_INFO,
               "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
               family, mb, ggml_type_name(static_cast<ggml_type>(type)), n_ctx, n_layers, T_enc, n_layers);
    return true;
}

bool kv_cache_init_batched(EncDecKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                           int32_t n_layers, int32_t n, int32_t type, const char * family) {
    if (n <= 1) {
        if (!kv_cache_init(cache, backend, n_ctx, T_enc, d, n_layers, type, family)) return false;
        cache.n_batch = 1;
        return true;
    }
    if (!valid_type(type)) {
        engine_log(LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", family);
        return false;
    }
    if (n_ctx < 1 || T_enc < 1 || d < 1 || n_layers < 1) return false;
    // The factor n sits inside each layer's block: a layer spans n * n_ctx rows, one run of n_ctx
    // rows per utterance, which the batched attention offsets rely on.
    const int64_t self_n = static_cast<int64_t>(n_ctx) * d * n_layers * n;
    const int64_t cross_n = static_cast<int64_t>(T_enc) * d * n_layers * n;
    // The quiet flag silences allocation failures only; an unsupported type has been logged above.
    if (!allocate(cache, backend, self_n, cross_n, type, family, true)) return false;
    cache.n_ctx = n_ctx;
    cache.T_enc = T_enc;
    cache.n_batch = n;
    return true;
}

// The session destructor calls this without asking whether a cache was ever allocated. Everything
// is reset to null or its starting value, so a second call finds nothing left to free.
void kv_cache_free(EncDecKvCache & cache) {
    release_backend_buffer(cache.buffer);
    cache.buffer = nullptr;
    if (cache.ctx != nullptr) ggml_free(cache.ctx);
    cache.ctx = nullptr;
    cache.kv_self_k = cache.kv_self_v = cache.kv_cross_k = cache.kv_cross_v = nullptr;
    cache.n_past = cache.n_filled = 0;
    cache.n_batch = 1;
    cache.cross_ready = false;
}

// Keeps the allocation, the sizes and n_batch. Self and cross parts share one buffer, so the cross
// rows are wiped too and cross_ready has to fall with them.
void kv_cache_clear(EncDecKvCache & cache) {
    if (cache.buffer != nullptr) ggml_backend_buffer_clear(cache.buffer, 0);
    cache.n_past = cache.n_filled = 0;
    cache.cross_ready = false;
}

// The old context goes first, so every tensor pointer made in it is dead after this call, even
// when it fails. On failure ctx is null, which the next call accepts.
bool new_compute_ctx(ggml_context *& ctx, size_t bytes) {
    if (ctx != nullptr) ggml_free(ctx);
    ggml_init_params p{};
    p.mem_size = bytes;
    p.no_alloc = true;
    ctx = ggml_init(p);
    return ctx != nullptr;
}

int32_t subsampled_length(int32_t n, int32_t s) {
    if (n <= 0 || s <= 0) return 0;
    // s & (s - 1) is zero only for powers of two; other factors take a plain rounded-down
    // division, so n = 101 with s = 6 gives 16.
    if ((s & (s - 1)) != 0) return n / s;
    for (int32_t f = s; f > 1; f /= 2) {
        // Each halving rounds up: 101 frames at s = 4 go to 51 and then 26, where a single
        // division would give 25. With s = 1 the loop does not run and n comes back unchanged.
        n = (n - 1) / 2 + 1;
        if (n <= 0) return 0;
    }
    return n;
}

// Only the query is projected here; keys and values are read from the cache as they stand. T is
// both the number of rows read and the layer stride, so it must be the length the cross rows were
// laid out with, or layers after the first read the wrong rows.
ggml_tensor * cross_attention(ggml_context * ctx, ggml_tensor * x, const EncDecKvCache & cache, ggml_tensor * wq,
                              ggml_tensor * bq, ggml_tensor * wo, ggml_tensor * bo, int n_heads, int D, int layer,
                              int T, bool flash) {
    ggml_tensor * q = queries(ctx, x, wq, bq, n_heads, D, x->ne[1], 1);
    ggml_tensor * K = head_view(ctx, cache.kv_cross_k, T, T, n_heads, D, layer);
    ggml_tensor * V = head_view(ctx, cache.kv_cross_v, T, T, n_heads, D, layer);
    return linear(ctx, wo, bo, attend(ctx, q, K, V, nullptr, n_heads, D, flash));
}

ggml_tensor * self_attention_kv(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const EncDecKvCache & cache,
                                ggml_tensor * mask, ggml_tensor * wq, ggml_tensor * bq, ggml_tensor * wk,
                                ggml_tensor * bk, ggml_tensor * wv, ggml_tensor * bv, ggml_tensor * wo,
                                ggml_tensor * bo, int n_heads, int D, int layer, int n_past, int n, bool flash) {
    ggml_tensor * q = queries(ctx, x, wq, bq, n_heads, D, n, 1);
    ggml_tensor * k = linear(ctx, wk, bk, x);
    ggml_tensor * v = linear(ctx, wv, bv, x);
    const size_t es = ggml_element_size(cache.kv_self_k);
    // n_past + n must not exceed n_ctx, or the write runs past the layer's block. For layer 2,
    // n_ctx = 448, n_past = 10, D = 512 and F16 the offset is 906 * 1024 = 927744 bytes. The cache
    // is const here, so advancing n_past is up to the caller.
    const size_t off = (static_cast<size_t>(layer) * cache.n_ctx + n_past) * D * es;
    // The views read below come from the cache tensor, not from the result of this copy, so the
    // graph holds no edge between write and read. Adding the copies to gf before the attention is
    // what makes them run first. The copy also converts to the cache's type.
    ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.kv_self_k, static_cast<int64_t>(n) * D, off)));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.kv_self_v, static_cast<int64_t>(n) * D, off)));
    ggml_tensor * K = head_view(ctx, cache.kv_self_k, n_past + n, cache.n_ctx, n_heads, D, layer);
    ggml_tensor * V = head_view(ctx, cache.kv_self_v, n_past + n, cache.n_ctx, n_heads, D, layer);
    return linear(ctx, wo, bo, attend(ctx, q, K, V, mask, n_heads, D, flash));
}

// The write position comes in as the tensor row_index and the read length is fixed at n_kv, so the
// graph's shape does not depend on the position. The mask has to hide the rows among the first
// n_kv that hold nothing yet, and row_index must stay below n_kv for the token to see itself.
ggml_tensor * self_attention_step(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const EncDecKvCache & cache,
                                  ggml_tensor * mask, ggml_tensor * row_index, ggml_tensor * wq, ggml_tensor * bq,
                                  ggml_tensor * wk, ggml_tensor * bk, ggml_tensor * wv, ggml_tensor * bv,
                                  ggml_tensor * wo, ggml_tensor * bo, int n_heads, int D, int layer, int n_kv,
                                  bool flash, ggml_tensor * bqkv) {
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
    // The joined product is tried only for a single row and a bias of exactly 3 * D values. It may
    // still yield null, and then the three separate projections below are built.
    ggml_tensor * qkv = bqkv != nullptr && ggml_nrows(x) == 1 && bqkv->ne[0] == 3 * static_cast<int64_t>(D)
                            ? int8_mul_mat_joined(ctx, {wq, wk, wv}, x, bqkv)
                            : nullptr;
    if (qkv != nullptr) {
        // The joined result holds q, k and v one after another as floats: with D = 512, k starts
        // at byte 2048 and v at byte 4096.
        auto part = [&](int64_t i) { return ggml_view_1d(ctx, qkv, D, static_cast<size_t>(i * D) * sizeof(float)); };
        q = ggml_reshape_4d(ctx, part(0), D / n_heads, n_heads, 1, 1);
        k = part(1);
        v = part(2);
    } else {
        q = queries(ctx, x, wq, bq, n_heads, D, 1, 1);
        k = linear(ctx, wk, bk, x);
        v = linear(ctx, wv, bv, x);
    }
    const size_t es = ggml_element_size(cache.kv_self_k);
    const size_t off = static_cast<size_t>(layer) * cache.n_ctx * D * es;
    // These views start at the layer's block and cover its full capacity, so row_index counts from
    // the start of the layer.
    ggml_tensor * kl = ggml_view_2d(ctx, cache.kv_self_k, D, cache.n_ctx, static_cast<size_t>(D) * es, off);
    ggml_tensor * vl = ggml_view_2d(ctx, cache.kv_self_v, D, cache.n_ctx, static_cast<size_t>(D) * es, off);
    // Like the copies in self_attention_kv, these writes must enter gf before the attention that
    // reads the same memory.
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, kl, k, row_index));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, vl, v, row_index));
    ggml_tensor * K = head_view(ctx, cache.kv_self_k, n_kv, cache.n_ctx, n_heads, D, layer);
    ggml_tensor * V = head_view(ctx, cache.kv_self_v, n_kv, cache.n_ctx, n_heads, D, layer);
    return linear(ctx, wo, bo, attend(ctx, q, K, V, mask, n_heads, D, flash));
}

// Without flash it returns null before adding anything to gf, so the caller can still build
// something else. Each utterance writes its own row, but all of them read n_kv rows and depend on
// the mask to hide unfilled ones.
ggml_tensor * self_attention_step_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x,
                                          const EncDecKvCache & cache, ggml_tensor * mask, ggml_tensor * rows,
                                          ggml_tensor * wq, ggml_tensor * bq, ggml_tensor * wk, ggml_tensor * bk,
                                          ggml_tensor * wv, ggml_tensor * bv, ggml_tensor * wo, ggml_tensor * bo,
                                          int n_heads, int D, int layer, int n_kv, int U, bool flash) {
    if (!flash) return nullptr;
    ggml_tensor * q = queries(ctx, x, wq, bq, n_heads, D, 1, U);
    // The one-row middle dimension lets set_rows pair utterance u's row with the index in column u
    // of rows.
    ggml_tensor * k = ggml_reshape_3d(ctx, linear(ctx, wk, bk, x), D, 1, U);
    ggml_tensor * v = ggml_reshape_3d(ctx, linear(ctx, wv, bv, x), D, 1, U);
    const size_t es = ggml_element_size(cache.kv_self_k);
    const size_t row = static_cast<size_t>(D) * es, utt = row * cache.n_ctx;
    // With U = 4, n_ctx = 64, D = 512 and F16, a row is 1024 bytes, an utterance 65536 and a layer
    // 262144, which is where layer 1 begins.
    const size_t off = static_cast<size_t>(layer) * U * utt;
    ggml_tensor * kl = ggml_view_3d(ctx, cache.kv_self_k, D, cache.n_ctx, U, row, utt, off);
    ggml_tensor * vl = ggml_view_3d(ctx, cache.kv_self_v, D, cache.n_ctx, U, row, utt, off);
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, kl, k, rows));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, vl, v, rows));
    const int64_t dh = D / n_heads;
    // Heads lie within a row and utterances a whole n_ctx block apart, so the head stride is
    // smaller than the row stride. That is valid for a view and saves a permutation.
    ggml_tensor * K = ggml_view_4d(ctx, cache.kv_self_k, dh, n_kv, n_heads, U, row, dh * es, utt, off);
    ggml_tensor * V = ggml_view_4d(ctx, cache.kv_self_v, dh, n_kv, n_heads, U, row, dh * es, utt, off);
    // attend returns [D, 1, U], or [D, 1] for a single utterance; the reshape gives the output
    // projection [D, U] in both cases.
    return linear(ctx, wo, bo, ggml_reshape_2d(ctx, attend(ctx, q, K, V, mask, n_heads, D, true), D, U));
}

ggml_tensor * build_mha_with_kv(ggml_context * ctx, ggml_tensor * x, ggml_tensor * cross_k, ggml_tensor * cross_v,
                                ggml_tensor * mask, ggml_tensor * q_w, ggml_tensor * q_b, ggml_tensor * out_w,
                                ggml_tensor * out_b, int n_heads, int d_model, int layer, int t_cross, int n_batch) {
    const int d_h = d_model / n_heads;
    // Calls int8_linear directly, without the own_product test and ggml fallback that linear has.
    ggml_tensor * q = int8_linear(ctx, q_w, x, q_b);
    // The permutation turns [dh, H, B] into [dh, 1, H, B], a single query row per head and
    // utterance.
    q = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, q, d_h, n_heads, n_batch), 0, 2, 3, 1));
    // The layer offset includes n_batch, so the cache must have been laid out for this same batch
    // size and t_cross. With d_model = 512, t_cross = 1500, 4 utterances and F16, an utterance
    // takes 1536000 bytes and layer 1 starts at 6144000.
    auto view = [&](ggml_tensor * cache) {
        const size_t e = ggml_element_size(cache);
        return ggml_view_4d(ctx, cache, d_h, t_cross, n_heads, n_batch, d_model * e, d_h * e,
                            static_cast<size_t>(d_model) * e * t_cross,
                            static_cast<size_t>(d_model) * t_cross * layer * n_batch * e);
    };
    const float scale = 1.0f / std::sqrt(static_cast<float>(d_model / n_heads));
    ggml_tensor * o = step_attention(ctx, q, view(cross_k), view(cross_v), mask, scale, stored_on_host(cross_k));
    o = ggml_reshape_2d(ctx, o, d_model, n_batch);
    return int8_linear(ctx, out_w, o, out_b);
}

}  // namespace transcribe::encdec
