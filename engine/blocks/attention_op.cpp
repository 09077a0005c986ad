// Attention and per-head row product ops; see attention_op.hpp.
#include "blocks/attention_op.hpp"

#include "blocks/fused_ops.hpp"
#include "blocks/simd_math.hpp"
#include "blocks/step_attention.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace transcribe {

namespace {

constexpr int kQueries = 16;      // queries of one job: two vectors
constexpr int kRows = 6;          // keys (or value columns) of one register tile
constexpr int64_t kKeySpan = 64;  // keys of one pass over the values, kept in the first-level cache
constexpr int64_t kMaxWidth = 256;

static_assert(kQueries == 16, "the register tile holds 16 lanes");

// s[r * 16 + lane] = key r · query lane for R keys (rows of d values at k, `stride` floats
// apart); qt holds the job's scaled queries by value, qt[c * 16 + lane].
template <int R>
__attribute__((target("avx2,fma"))) void scores_tile(const float * k, int64_t stride, int64_t d, const float * qt,
                                                     float * s) {
    simd::rows_by_16_lanes<R>(k, stride, d, qt, s, false);
}

// o[r * 16 + lane] += Σ over keys j of v[j * stride + r] · p[j * 16 + lane], for R value columns.
template <int R>
__attribute__((target("avx2,fma"))) void values_tile(const float * v, int64_t stride, const float * p, int64_t keys,
                                                     float * o) {
    __m256 acc[R][2];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        acc[r][0] = _mm256_loadu_ps(o + r * kQueries);
        acc[r][1] = _mm256_loadu_ps(o + r * kQueries + 8);
    }
    for (int64_t j = 0; j < keys; ++j) {
        const __m256 p0 = _mm256_loadu_ps(p + j * kQueries);
        const __m256 p1 = _mm256_loadu_ps(p + j * kQueries + 8);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256 vv = _mm256_broadcast_ss(v + j * stride + r);
            acc[r][0] = _mm256_fmadd_ps(vv, p0, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(vv, p1, acc[r][1]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        _mm256_storeu_ps(o + r * kQueries, acc[r][0]);
        _mm256_storeu_ps(o + r * kQueries + 8, acc[r][1]);
    }
}

using ScoresFn = void (*)(const float *, int64_t, int64_t, const float *, float *);
using ValuesFn = void (*)(const float *, int64_t, const float *, int64_t, float *);
constexpr ScoresFn kScores[kRows] = {scores_tile<1>, scores_tile<2>, scores_tile<3>,
                                     scores_tile<4>, scores_tile<5>, scores_tile<6>};
constexpr ValuesFn kValues[kRows] = {values_tile<1>, values_tile<2>, values_tile<3>,
                                     values_tile<4>, values_tile<5>, values_tile<6>};

// Turns the scores p[j * 16 + lane] of `keys` keys into exp(score - the lane's largest), and
// returns each lane's sum in sums.
__attribute__((target("avx2,fma"))) void softmax_columns(float * p, int64_t keys, float * sums) {
    __m256 m0 = _mm256_set1_ps(-INFINITY), m1 = m0;
    for (int64_t j = 0; j < keys; ++j) {
        m0 = _mm256_max_ps(m0, _mm256_loadu_ps(p + j * kQueries));
        m1 = _mm256_max_ps(m1, _mm256_loadu_ps(p + j * kQueries + 8));
    }
    const __m256 floor = _mm256_set1_ps(-87.0f);
    __m256 s0 = _mm256_setzero_ps(), s1 = s0;
    for (int64_t j = 0; j < keys; ++j) {
        float * row = p + j * kQueries;
        const __m256 e0 = simd::exp_nonpos(_mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(row), m0), floor));
        const __m256 e1 = simd::exp_nonpos(_mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(row + 8), m1), floor));
        _mm256_storeu_ps(row, e0);
        _mm256_storeu_ps(row + 8, e1);
        s0 = _mm256_add_ps(s0, e0);
        s1 = _mm256_add_ps(s1, e1);
    }
    _mm256_storeu_ps(sums, s0);
    _mm256_storeu_ps(sums + 8, s1);
}

// A head's rows: row i at data + i * row floats.
struct Rows {
    const float * data;
    int64_t row;
};

// qt[c * 16 + i] = scale · row i of q for the job's `count` queries, zero for the rest.
void transpose_queries(Rows q, int64_t d, int64_t count, float scale, float * qt) {
    for (int64_t c = 0; c < d; ++c)
        for (int i = 0; i < kQueries; ++i) qt[c * kQueries + i] = i < count ? scale * q.data[i * q.row + c] : 0.0f;
}

// p[j * 16 + lane] = key j · query lane for nk keys of d values.
void score_rows(Rows k, int64_t nk, int64_t d, const float * qt, float * p) {
    for (int64_t j = 0; j < nk; j += kRows) {
        const int rows = static_cast<int>(std::min<int64_t>(kRows, nk - j));
        kScores[rows - 1](k.data + j * k.row, k.row, d, qt, p + j * kQueries);
    }
}

// The 8 x 8 floats at v[j * 16 + i] (j, i < 8), transposed: t[i] holds value i of each row j.
__attribute__((target("avx2,fma"))) inline void transpose_8x8(const float * v, __m256 * t) {
    __m256 r[8], u[8];
    for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(v + j * kQueries);
    for (int j = 0; j < 8; j += 2) {
        u[j] = _mm256_unpacklo_ps(r[j], r[j + 1]);
        u[j + 1] = _mm256_unpackhi_ps(r[j], r[j + 1]);
    }
    for (int j = 0; j < 8; j += 4) {
        r[j] = _mm256_shuffle_ps(u[j], u[j + 2], 0x44);
        r[j + 1] = _mm256_shuffle_ps(u[j], u[j + 2], 0xEE);
        r[j + 2] = _mm256_shuffle_ps(u[j + 1], u[j + 3], 0x44);
        r[j + 3] = _mm256_shuffle_ps(u[j + 1], u[j + 3], 0xEE);
    }
    for (int j = 0; j < 4; ++j) {
        t[j] = _mm256_permute2f128_ps(r[j], r[j + 4], 0x20);
        t[j + 4] = _mm256_permute2f128_ps(r[j], r[j + 4], 0x31);
    }
}

// Row i of out = o[c * 16 + i] / sums[i] over the d values c, for the job's `count` queries:
// eight values of a row a store, through register transposes (a store a value stalled on the
// output's cache lines).
__attribute__((target("avx2,fma"))) void normalise_rows(const float * o, const float * sums, int64_t d, int64_t count,
                                                        float * out, int64_t out_stride) {
    float inv[kQueries];
    for (int64_t i = 0; i < count; ++i) inv[i] = 1.0f / sums[i];
    const int64_t whole = d / 8 * 8;
    for (int64_t i0 = 0; i0 < count; i0 += 8)
        for (int64_t c0 = 0; c0 < whole; c0 += 8) {
            __m256 t[8];
            transpose_8x8(o + c0 * kQueries + i0, t);
            for (int64_t i = i0; i < std::min<int64_t>(count, i0 + 8); ++i)
                _mm256_storeu_ps(out + i * out_stride + c0, _mm256_mul_ps(t[i - i0], _mm256_set1_ps(inv[i])));
        }
    for (int64_t i = 0; i < count; ++i)
        for (int64_t c = whole; c < d; ++c) out[i * out_stride + c] = o[c * kQueries + i] * inv[i];
}

// One job: 16 queries (fewer at the end) of one head against all its nk keys, d values a row;
// bias (data null for none) adds row i's nk values to query i's scaled scores.
void attention_job(Rows q, Rows k, Rows v, Rows bias, int64_t d, int64_t nk, int64_t count, float scale, float * out,
                   int64_t out_stride, std::vector<float> & scratch) {
    scratch.resize(static_cast<size_t>((2 * d + nk + 1) * kQueries));
    float * qt = scratch.data();
    float * o = qt + d * kQueries;
    float * p = o + d * kQueries;
    float * sums = p + nk * kQueries;
    transpose_queries(q, d, count, scale, qt);
    score_rows(k, nk, d, qt, p);
    if (bias.data != nullptr)
        for (int64_t i = 0; i < count; ++i)
            for (int64_t j = 0; j < nk; ++j) p[j * kQueries + i] += bias.data[i * bias.row + j];
    softmax_columns(p, nk, sums);
    std::fill(o, o + d * kQueries, 0.0f);
    for (int64_t j0 = 0; j0 < nk; j0 += kKeySpan) {
        const int64_t keys = std::min(kKeySpan, nk - j0);
        for (int64_t c = 0; c < d; c += kRows) {
            const int rows = static_cast<int>(std::min<int64_t>(kRows, d - c));
            kValues[rows - 1](v.data + j0 * v.row + c, v.row, p + j0 * kQueries, keys, o + c * kQueries);
        }
    }
    normalise_rows(o, sums, d, count, out, out_stride);
}

// Clears the job counter the attention node after it takes jobs from (ggml's barrier between
// the two nodes orders the clearing before the first job).
void clear_counter_op(ggml_tensor * dst, int /*ith*/, int /*nth*/, void * /*userdata*/) {
    std::memset(dst->data, 0, ggml_nbytes(dst));
}

// Head h of t [d, rows, heads, batch] from row `first` on, of batch entry n.
Rows head_rows(const ggml_tensor * t, int64_t h, int64_t first, int64_t n = 0) {
    const auto * base = static_cast<const uint8_t *>(t->data) + n * t->nb[3] + h * t->nb[2] + first * t->nb[1];
    return {reinterpret_cast<const float *>(base), static_cast<int64_t>(t->nb[1] / sizeof(float))};
}

// out [P, T, H, N]: out[p, t, h, n] = a[:, t, h, n] · b[:, p, h, n] (b's batch may be 1), as
// ggml_mul_mat(b, a); each thread takes its share of the 16-row blocks.
void row_products_op(ggml_tensor * dst, int /*ith*/, int /*nth*/, void * /*userdata*/) {
    const ggml_tensor * a = dst->src[0];
    const ggml_tensor * b = dst->src[1];
    const int64_t d = a->ne[0], t = a->ne[1], heads = a->ne[2], batch = a->ne[3], np = b->ne[1];
    const int64_t blocks = (t + kQueries - 1) / kQueries;
    thread_local std::vector<float> scratch;
    scratch.resize(static_cast<size_t>((d + np) * kQueries));
    float * qt = scratch.data();
    float * p = qt + d * kQueries;
    // Taken in turn, as the attention's jobs: the threads of one node may run at twice each
    // other's pace on a busy machine.
    std::atomic_ref<int64_t> next(*static_cast<int64_t *>(dst->src[2]->data));
    for (int64_t job = next.fetch_add(1, std::memory_order_relaxed); job < batch * heads * blocks;
         job = next.fetch_add(1, std::memory_order_relaxed)) {
        const int64_t block = job % blocks, h = job / blocks % heads, n = job / blocks / heads;
        const int64_t t0 = block * kQueries, count = std::min<int64_t>(kQueries, t - t0);
        transpose_queries(head_rows(a, h, t0, n), d, count, 1.0f, qt);
        score_rows(head_rows(b, h, 0, b->ne[3] == 1 ? 0 : n), np, d, qt, p);
        float * out = static_cast<float *>(dst->data) + ((n * heads + h) * t + t0) * np;
        for (int64_t i = 0; i < count; ++i)
            for (int64_t j = 0; j < np; ++j) out[i * np + j] = p[j * kQueries + i];
    }
}

void attention_op(ggml_tensor * dst, int /*ith*/, int /*nth*/, void * userdata) {
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2];
    const ggml_tensor * bias = dst->src[4];
    const int64_t d = q->ne[0], nq = q->ne[1], heads = q->ne[2], batch = q->ne[3], nk = k->ne[1];
    const float scale = unpack_factor(userdata);
    const int64_t blocks = (nq + kQueries - 1) / kQueries;
    thread_local std::vector<float> scratch;
    // Jobs are taken in turn, so that a thread held up elsewhere does not hold up the others;
    // neighbouring jobs share a head, so the threads read the same keys and values at a time.
    std::atomic_ref<int64_t> next(*static_cast<int64_t *>(dst->src[3]->data));
    for (int64_t job = next.fetch_add(1, std::memory_order_relaxed); job < batch * heads * blocks;
         job = next.fetch_add(1, std::memory_order_relaxed)) {
        const int64_t i0 = job % blocks * kQueries, h = job / blocks % heads, n = job / blocks / heads;
        float * out = static_cast<float *>(dst->data) + ((n * nq + i0) * heads + h) * d;
        const Rows b = bias != nullptr ? head_rows(bias, h, i0, n) : Rows{nullptr, 0};
        attention_job(head_rows(q, h, i0, n), head_rows(k, h, 0, n), head_rows(v, h, 0, n), b, d, nk,
                      std::min<int64_t>(kQueries, nq - i0), scale, out, heads * d, scratch);
    }
}

// Whether t [d, rows, heads, batch] has its values of a row adjacent and whole floats between rows and
// heads (a permuted view of a product's output qualifies).
bool float_rows(const ggml_tensor * t) {
    return t != nullptr && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->nb[1] % sizeof(float) == 0 &&
           t->nb[2] % sizeof(float) == 0 && t->nb[3] % sizeof(float) == 0;
}

bool fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v, const ggml_tensor * bias) {
    for (const ggml_tensor * t : {q, k, v})
        if (!float_rows(t) || t->ne[3] != q->ne[3]) return false;
    if (bias != nullptr && (!float_rows(bias) || bias->ne[0] != k->ne[1] || bias->ne[1] != q->ne[1] ||
                            bias->ne[2] != q->ne[2] || bias->ne[3] != q->ne[3]))
        return false;
    return q->ne[0] > 0 && q->ne[0] <= kMaxWidth && k->ne[0] == q->ne[0] && v->ne[0] == q->ne[0] && k->ne[1] > 0 &&
           v->ne[1] == k->ne[1] && k->ne[2] == q->ne[2] && v->ne[2] == q->ne[2];
}

// One cache line for a job counter, made after `after` so that it is cleared late.
ggml_tensor * job_counter(ggml_context * ctx, ggml_tensor * after) {
    ggml_tensor * args[] = {after};
    return ggml_custom_4d(ctx, GGML_TYPE_I64, 8, 1, 1, 1, args, 1, clear_counter_op, 1, nullptr);
}

ggml_tensor * attention_node(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * bias,
                             float scale) {
    ggml_tensor * counter = job_counter(ctx, q);
    ggml_tensor * args[] = {q, k, v, counter, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[2], q->ne[1], q->ne[3], args, bias != nullptr ? 5 : 4,
                          attention_op, GGML_N_TASKS_MAX, pack_factor(scale));
}

}  // namespace

ggml_tensor * unmasked_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, float scale,
                                 bool on_cpu) {
    if (!on_cpu || !simd::have_avx2() || !fits(q, k, v, nullptr)) {
        auto whole = [&](ggml_tensor * t) { return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t); };
        return ggml_flash_attn_ext(ctx, whole(q), whole(k), whole(v), nullptr, scale, 0.0f, 0.0f);
    }
    return attention_node(ctx, q, k, v, nullptr, scale);
}

ggml_tensor * biased_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                               ggml_tensor * bias, float scale, bool on_cpu) {
    if (!on_cpu || !simd::have_avx2() || bias == nullptr || !fits(q, k, v, bias)) return nullptr;
    return attention_node(ctx, q, k, v, bias, scale);
}

ggml_tensor * head_row_products(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, bool on_cpu) {
    const bool fit = float_rows(a) && float_rows(b) && a->ne[0] > 0 && a->ne[0] <= kMaxWidth && b->ne[0] == a->ne[0] &&
                     b->ne[1] > 0 && b->ne[2] == a->ne[2] && (b->ne[3] == 1 || b->ne[3] == a->ne[3]);
    if (!on_cpu || !simd::have_avx2() || !fit) return ggml_mul_mat(ctx, b, a);
    ggml_tensor * args[] = {a, b, job_counter(ctx, a)};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, b->ne[1], a->ne[1], a->ne[2], a->ne[3], args, 3, row_products_op,
                          GGML_N_TASKS_MAX, nullptr);
}

double attention_ops_flop(const ggml_tensor * node) {
    if (is_custom_op(node, row_products_op))
        return 2.0 * static_cast<double>(node->src[0]->ne[0]) * ggml_nelements(node);
    if (!is_custom_op(node, attention_op)) return step_attention_flop(node);
    const ggml_tensor * q = node->src[0];
    const ggml_tensor * k = node->src[1];
    return 4.0 * static_cast<double>(q->ne[0]) * static_cast<double>(q->ne[1]) * static_cast<double>(q->ne[2]) *
           static_cast<double>(k->ne[1]);
}

}  // namespace transcribe
