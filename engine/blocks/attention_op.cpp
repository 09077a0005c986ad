// Attention and per-head row product ops; see attention_op.hpp.
#include "blocks/attention_op.hpp"

#include "blocks/fused_ops.hpp"
#include "blocks/simd_math.hpp"
#include "blocks/step_attention.hpp"
#include "debug.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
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

// Adds row i of bias (none where its data is null) to query i's scores p[j * 16 + i] of nk keys.
void add_bias(Rows bias, int64_t count, int64_t nk, float * p) {
    if (bias.data == nullptr) return;
    for (int64_t i = 0; i < count; ++i)
        for (int64_t j = 0; j < nk; ++j) p[j * kQueries + i] += bias.data[i * bias.row + j];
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
    add_bias(bias, count, nk, p);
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

// The integer attention: the scores and the weighted values as exact 32-bit sums of 16-bit
// products (vpmaddwd, sixteen multiply-adds an instruction where single precision takes eight).
// Queries and keys take a scale a row and as many levels as d products of them leave within 32
// bits; the softmax weights, at most 1, take a fixed scale; the values a scale per column and
// span of kSpan keys, whose sums are exact for kSpan x kWeightLevels x kValueLevels < 2^31.
constexpr int64_t kSpan = 32;
constexpr int64_t kSpanPairs = kSpan / 2;
constexpr float kWeightLevels = 16383.0f;
constexpr float kValueLevels = 4095.0f;
static_assert(kSpan * 16383LL * 4095LL < (1LL << 31), "a span's value sums stay within 32 bits");

int64_t pairs_of(int64_t d) { return (d + 1) / 2; }
int64_t spans_of(int64_t nk) { return (nk + kSpan - 1) / kSpan; }

// Levels of queries and keys: d of their products stay within 32 bits.
float score_levels(int64_t d) {
    const double most = std::floor(std::sqrt(2147483647.0 / static_cast<double>(2 * pairs_of(d))));
    return static_cast<float>(std::min(most, 32767.0));
}

// One head's quantised keys and values in the buffer the quantising node fills: nk key rows of
// pairs_of(d) 16-bit pairs and their scales; for each span, its kSpanPairs pairs of keys of every
// column (a 32-bit word: the even key's value low, the odd key's high) and the columns' scales.
struct QuantisedHead {
    int32_t * keys;
    float * key_scales;
    int32_t * values;
    float * value_scales;
};

size_t aligned(size_t bytes) { return (bytes + 63) / 64 * 64; }

// The bytes of a head's four parts (keys, their scales, values, their scales), each aligned.
std::array<size_t, 4> head_parts(int64_t d, int64_t nk) {
    const auto n = static_cast<size_t>(nk), p = static_cast<size_t>(pairs_of(d)), c = static_cast<size_t>(d),
               s = static_cast<size_t>(spans_of(nk));
    return {aligned(n * p * 4), aligned(n * 4), aligned(s * kSpanPairs * c * 4), aligned(s * c * 4)};
}

size_t head_bytes(int64_t d, int64_t nk) {
    const std::array<size_t, 4> parts = head_parts(d, nk);
    return parts[0] + parts[1] + parts[2] + parts[3];
}

QuantisedHead quantised_head(const ggml_tensor * t, int64_t d, int64_t nk, int64_t index) {
    const std::array<size_t, 4> parts = head_parts(d, nk);
    uint8_t * at = static_cast<uint8_t *>(t->data) + static_cast<size_t>(index) * head_bytes(d, nk);
    uint8_t * values = at + parts[0] + parts[1];
    return {reinterpret_cast<int32_t *>(at), reinterpret_cast<float *>(at + parts[0]),
            reinterpret_cast<int32_t *>(values), reinterpret_cast<float *>(values + parts[2])};
}

int32_t pair_of(int32_t even, int32_t odd) {
    return static_cast<int32_t>((static_cast<uint32_t>(odd) << 16) | (static_cast<uint32_t>(even) & 0xFFFFu));
}

// The largest magnitude of n values; NaN where one is NaN, so that the scale made from it
// carries the NaN to the outputs as single precision would.
__attribute__((target("avx2,fma"))) float largest(const float * x, int64_t n) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 m = _mm256_setzero_ps(), nan = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        m = _mm256_max_ps(m, _mm256_andnot_ps(sign, v));
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m);
    float top = 0.0f;
    for (const float l : lanes) top = std::max(top, l);
    bool any_nan = _mm256_movemask_ps(nan) != 0;
    for (; i < n; ++i) {
        top = std::max(top, std::fabs(x[i]));
        any_nan = any_nan || std::isnan(x[i]);
    }
    return any_nan ? std::numeric_limits<float>::quiet_NaN() : top;
}

// Row x of d values times `factor`, to `levels` levels a scale: pairs of 16-bit values at out
// (the last pair's odd value zero for an odd d); returns the scale.
__attribute__((target("avx2,fma"))) float quantise_pairs(const float * x, int64_t d, float factor, float levels,
                                                         int32_t * out) {
    const float scale = largest(x, d) * std::fabs(factor) / levels;
    const float inv = scale != 0.0f ? factor / scale : 0.0f;
    const __m256 by = _mm256_set1_ps(inv);
    int64_t p = 0;
    // Sixteen values a step: packed to 16 bits (no value saturates) and put back in order.
    for (; 2 * p + 16 <= d; p += 8) {
        const __m256i lo = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + 2 * p), by));
        const __m256i hi = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + 2 * p + 8), by));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + p),
                            _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8));
    }
    for (; p < pairs_of(d); ++p) {
        const auto even = static_cast<int32_t>(std::nearbyint(x[2 * p] * inv));
        const auto odd = 2 * p + 1 < d ? static_cast<int32_t>(std::nearbyint(x[2 * p + 1] * inv)) : 0;
        out[p] = pair_of(even, odd);
    }
    return scale;
}

// The largest magnitude of column c of rows [j0, j1) of v, NaN as largest() gives it.
float largest_in_column(Rows v, int64_t c, int64_t j0, int64_t j1) {
    float top = 0.0f;
    for (int64_t j = j0; j < j1; ++j) {
        const float x = v.data[j * v.row + c];
        if (std::isnan(x)) return x;
        top = std::max(top, std::fabs(x));
    }
    return top;
}

// Span `span` of one head's values v (nk rows of d): each column's scale over the span's keys,
// and the span's key pairs of every column (keys past nk zero).
__attribute__((target("avx2,fma"))) void quantise_value_span(Rows v, int64_t d, int64_t nk, int64_t span,
                                                             int32_t * pairs, float * scales) {
    const int64_t j0 = span * kSpan, j1 = std::min(nk, j0 + kSpan);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    int64_t c = 0;
    for (; c + 8 <= d; c += 8) {
        __m256 m = _mm256_setzero_ps(), nan = _mm256_setzero_ps();
        for (int64_t j = j0; j < j1; ++j) {
            const __m256 x = _mm256_loadu_ps(v.data + j * v.row + c);
            m = _mm256_max_ps(m, _mm256_andnot_ps(sign, x));
            nan = _mm256_or_ps(nan, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
        }
        // A column with a NaN takes a NaN scale (NaN bits or'ed in), as largest() gives.
        const __m256 scale = _mm256_or_ps(_mm256_div_ps(m, _mm256_set1_ps(kValueLevels)), nan);
        _mm256_storeu_ps(scales + c, scale);
        const __m256 inv = _mm256_blendv_ps(_mm256_div_ps(_mm256_set1_ps(1.0f), scale), _mm256_setzero_ps(),
                                            _mm256_cmp_ps(scale, _mm256_setzero_ps(), _CMP_EQ_OQ));
        for (int64_t p = 0; p < kSpanPairs; ++p) {
            const int64_t j = j0 + 2 * p;
            const __m256i even = j < j1 ? _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v.data + j * v.row + c), inv))
                                        : _mm256_setzero_si256();
            const __m256i odd =
                j + 1 < j1 ? _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v.data + (j + 1) * v.row + c), inv))
                           : _mm256_setzero_si256();
            const __m256i word =
                _mm256_or_si256(_mm256_and_si256(even, _mm256_set1_epi32(0xFFFF)), _mm256_slli_epi32(odd, 16));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(pairs + p * d + c), word);
        }
    }
    for (; c < d; ++c) {
        const float scale = largest_in_column(v, c, j0, j1) / kValueLevels;
        const float inv = scale != 0.0f ? 1.0f / scale : 0.0f;
        scales[c] = scale;
        for (int64_t p = 0; p < kSpanPairs; ++p) {
            const int64_t j = j0 + 2 * p;
            const auto even = j < j1 ? static_cast<int32_t>(std::nearbyint(v.data[j * v.row + c] * inv)) : 0;
            const auto odd = j + 1 < j1 ? static_cast<int32_t>(std::nearbyint(v.data[(j + 1) * v.row + c] * inv)) : 0;
            pairs[p * d + c] = pair_of(even, odd);
        }
    }
}

// Quantises the keys and values of every head (src 0 and 1, [d, nk, H, N]); a job is one span
// of one head.
void quantise_keys_values_op(ggml_tensor * dst, int ith, int nth, void * /*userdata*/) {
    const ggml_tensor * k = dst->src[0];
    const ggml_tensor * v = dst->src[1];
    const int64_t d = k->ne[0], nk = k->ne[1], heads = k->ne[2], batch = k->ne[3], spans = spans_of(nk);
    const float levels = score_levels(d);
    const int64_t jobs = batch * heads * spans;
    for (int64_t job = jobs * ith / nth; job < jobs * (ith + 1) / nth; ++job) {
        const int64_t span = job % spans, h = job / spans % heads, n = job / spans / heads;
        const QuantisedHead q = quantised_head(dst, d, nk, n * heads + h);
        const Rows kr = head_rows(k, h, 0, n);
        for (int64_t j = span * kSpan; j < std::min(nk, (span + 1) * kSpan); ++j)
            q.key_scales[j] = quantise_pairs(kr.data + j * kr.row, d, 1.0f, levels, q.keys + j * pairs_of(d));
        quantise_value_span(head_rows(v, h, 0, n), d, nk, span, q.values + span * kSpanPairs * d,
                            q.value_scales + span * d);
    }
}

// acc[r][half] = Σ over p < pairs of row r's pair a[r * row_step + p * pair_step] times the
// lanes' pairs lanes[p * 16 + lane], as exact 32-bit sums, for R rows.
template <int R>
[[gnu::always_inline]] __attribute__((target("avx2,fma"))) inline void pair_sums(const int32_t * a, int64_t row_step,
                                                                                 int64_t pair_step, int64_t pairs,
                                                                                 const int32_t * lanes,
                                                                                 __m256i (&acc)[R][2]) {
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_si256();
    for (int64_t p = 0; p < pairs; ++p) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lanes + p * kQueries));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lanes + p * kQueries + 8));
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256i ar = _mm256_set1_epi32(a[r * row_step + p * pair_step]);
            acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(ar, x0));
            acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(ar, x1));
            // One chain a sum, kept in registers (as the 8-bit product's tiles do).
            __asm__("" : "+x"(acc[r][0]), "+x"(acc[r][1]));
        }
    }
}

// s[r * 16 + lane] = key r · query lane for R keys (rows of `pairs` pairs at k, `stride` pairs
// apart, scales ks): the exact sums times both scales; qt holds the queries' pairs by pair,
// qt[p * 16 + lane], and their scales.
template <int R>
__attribute__((target("avx2,fma"))) void int_scores_tile(const int32_t * k, int64_t stride, int64_t pairs,
                                                         const float * ks, const int32_t * qt, const float * qs,
                                                         float * s) {
    __m256i acc[R][2];
    pair_sums<R>(k, stride, 1, pairs, qt, acc);
    const __m256 q0 = _mm256_loadu_ps(qs), q1 = _mm256_loadu_ps(qs + 8);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        const __m256 kr = _mm256_set1_ps(ks[r]);
        _mm256_storeu_ps(s + r * kQueries, _mm256_mul_ps(_mm256_cvtepi32_ps(acc[r][0]), _mm256_mul_ps(q0, kr)));
        _mm256_storeu_ps(s + r * kQueries + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(acc[r][1]), _mm256_mul_ps(q1, kr)));
    }
}

// o[r * 16 + lane] += (Σ over the span's keys of value r · weight lane) · vs[r] for R columns:
// vt holds the span's key pairs of the columns, vt[p * stride + r], wt the weights' pairs by
// key pair, wt[p * 16 + lane].
template <int R>
__attribute__((target("avx2,fma"))) void int_values_tile(const int32_t * vt, int64_t stride, const float * vs,
                                                         const int32_t * wt, float * o) {
    __m256i acc[R][2];
    pair_sums<R>(vt, 1, stride, kSpanPairs, wt, acc);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        const __m256 scale = _mm256_set1_ps(vs[r]);
        float * at = o + r * kQueries;
        _mm256_storeu_ps(at, _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[r][0]), scale, _mm256_loadu_ps(at)));
        _mm256_storeu_ps(at + 8, _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[r][1]), scale, _mm256_loadu_ps(at + 8)));
    }
}

using IntScoresFn = void (*)(const int32_t *, int64_t, int64_t, const float *, const int32_t *, const float *, float *);
using IntValuesFn = void (*)(const int32_t *, int64_t, const float *, const int32_t *, float *);
constexpr IntScoresFn kIntScores[kRows] = {int_scores_tile<1>, int_scores_tile<2>, int_scores_tile<3>,
                                           int_scores_tile<4>, int_scores_tile<5>, int_scores_tile<6>};
constexpr IntValuesFn kIntValues[kRows] = {int_values_tile<1>, int_values_tile<2>, int_values_tile<3>,
                                           int_values_tile<4>, int_values_tile<5>, int_values_tile<6>};

// The softmax weights p[j * 16 + lane] (keys past nk zero) as pairs of levels by key pair,
// wt[p * 16 + lane]; sums[lane] = the lane's sum of levels.
__attribute__((target("avx2,fma"))) void quantise_weights(const float * p, int64_t spans, int32_t * wt, float * sums) {
    const __m256 levels = _mm256_set1_ps(kWeightLevels);
    __m256i s0 = _mm256_setzero_si256(), s1 = s0;
    for (int64_t pair = 0; pair < spans * kSpanPairs; ++pair) {
        const float * even = p + 2 * pair * kQueries;
        const float * odd = even + kQueries;
        for (int half = 0; half < 2; ++half) {
            const __m256i e = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(even + 8 * half), levels));
            const __m256i o = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(odd + 8 * half), levels));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(wt + pair * kQueries + 8 * half),
                                _mm256_or_si256(e, _mm256_slli_epi32(o, 16)));
            __m256i & sum = half == 0 ? s0 : s1;
            sum = _mm256_add_epi32(sum, _mm256_add_epi32(e, o));
        }
    }
    _mm256_storeu_ps(sums, _mm256_cvtepi32_ps(s0));
    _mm256_storeu_ps(sums + 8, _mm256_cvtepi32_ps(s1));
}

// The integer attention's scratch of one thread.
struct IntScratch {
    std::vector<int32_t> qt, wt, row;
    std::vector<float> p, o;
};

// One job of the integer attention, as attention_job.
void int_attention_job(Rows q, const QuantisedHead & kv, Rows bias, int64_t d, int64_t nk, int64_t count, float scale,
                       float * out, int64_t out_stride, IntScratch & scratch) {
    const int64_t pairs = pairs_of(d), spans = spans_of(nk), padded = spans * kSpan;
    scratch.qt.assign(static_cast<size_t>(pairs * kQueries), 0);
    scratch.wt.resize(static_cast<size_t>(padded / 2 * kQueries));
    scratch.p.resize(static_cast<size_t>(padded * kQueries));
    scratch.o.assign(static_cast<size_t>(d * kQueries), 0.0f);
    float qs[kQueries] = {}, sums[kQueries];
    std::vector<int32_t> & row = scratch.row;
    row.resize(static_cast<size_t>(pairs));
    const float levels = score_levels(d);
    for (int64_t i = 0; i < count; ++i) {
        qs[i] = quantise_pairs(q.data + i * q.row, d, scale, levels, row.data());
        for (int64_t p = 0; p < pairs; ++p)
            scratch.qt[static_cast<size_t>(p * kQueries + i)] = row[static_cast<size_t>(p)];
    }
    float * p = scratch.p.data();
    for (int64_t j = 0; j < nk; j += kRows) {
        const int rows = static_cast<int>(std::min<int64_t>(kRows, nk - j));
        kIntScores[rows - 1](kv.keys + j * pairs, pairs, pairs, kv.key_scales + j, scratch.qt.data(), qs,
                             p + j * kQueries);
    }
    add_bias(bias, count, nk, p);
    softmax_columns(p, nk, sums);
    std::fill(p + nk * kQueries, p + padded * kQueries, 0.0f);
    quantise_weights(p, spans, scratch.wt.data(), sums);
    float * o = scratch.o.data();
    for (int64_t span = 0; span < spans; ++span) {
        const int32_t * vt = kv.values + span * kSpanPairs * d;
        const int32_t * wt = scratch.wt.data() + span * kSpanPairs * kQueries;
        for (int64_t c = 0; c < d; c += kRows) {
            const int rows = static_cast<int>(std::min<int64_t>(kRows, d - c));
            kIntValues[rows - 1](vt + c, d, kv.value_scales + span * d + c, wt, o + c * kQueries);
        }
    }
    normalise_rows(o, sums, d, count, out, out_stride);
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

// Calls job(i0, h, n, out) for the attention node's jobs (16 queries from i0 on of head h of
// batch entry n, out their first output row) as they are taken from its counter (src 3). Jobs are
// taken in turn, so that a thread held up elsewhere does not hold up the others; neighbouring
// jobs share a head, so the threads read the same keys and values at a time.
template <typename Job>
void take_jobs(ggml_tensor * dst, Job job) {
    const ggml_tensor * q = dst->src[0];
    const int64_t d = q->ne[0], nq = q->ne[1], heads = q->ne[2], batch = q->ne[3];
    const int64_t blocks = (nq + kQueries - 1) / kQueries;
    std::atomic_ref<int64_t> next(*static_cast<int64_t *>(dst->src[3]->data));
    for (int64_t id = next.fetch_add(1, std::memory_order_relaxed); id < batch * heads * blocks;
         id = next.fetch_add(1, std::memory_order_relaxed)) {
        const int64_t i0 = id % blocks * kQueries, h = id / blocks % heads, n = id / blocks / heads;
        job(i0, h, n, static_cast<float *>(dst->data) + ((n * nq + i0) * heads + h) * d);
    }
}

void attention_op(ggml_tensor * dst, int /*ith*/, int /*nth*/, void * userdata) {
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2];
    const ggml_tensor * bias = dst->src[4];
    const int64_t d = q->ne[0], nq = q->ne[1], heads = q->ne[2], nk = k->ne[1];
    const float scale = unpack_factor(userdata);
    thread_local std::vector<float> scratch;
    take_jobs(dst, [&](int64_t i0, int64_t h, int64_t n, float * out) {
        const Rows b = bias != nullptr ? head_rows(bias, h, i0, n) : Rows{nullptr, 0};
        attention_job(head_rows(q, h, i0, n), head_rows(k, h, 0, n), head_rows(v, h, 0, n), b, d, nk,
                      std::min<int64_t>(kQueries, nq - i0), scale, out, heads * d, scratch);
    });
}

// The integer attention: src 3 the job counter, src 4 the quantised keys and values, src 5 the
// bias if any.
void int_attention_op(ggml_tensor * dst, int /*ith*/, int /*nth*/, void * userdata) {
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * kv = dst->src[4];
    const ggml_tensor * bias = dst->src[5];
    const int64_t d = q->ne[0], nq = q->ne[1], heads = q->ne[2], nk = k->ne[1];
    const float scale = unpack_factor(userdata);
    thread_local IntScratch scratch;
    take_jobs(dst, [&](int64_t i0, int64_t h, int64_t n, float * out) {
        const Rows b = bias != nullptr ? head_rows(bias, h, i0, n) : Rows{nullptr, 0};
        int_attention_job(head_rows(q, h, i0, n), quantised_head(kv, d, nk, n * heads + h), b, d, nk,
                          std::min<int64_t>(kQueries, nq - i0), scale, out, heads * d, scratch);
    });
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

// The integer attention unless the caller or the load parameters ask for single precision.
ggml_tensor * attention_node(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * bias,
                             float scale, bool single) {
    ggml_tensor * counter = job_counter(ctx, q);
    if (single || current_options().load.f32_attention) {
        ggml_tensor * args[] = {q, k, v, counter, bias};
        return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[2], q->ne[1], q->ne[3], args, bias != nullptr ? 5 : 4,
                              attention_op, GGML_N_TASKS_MAX, pack_factor(scale));
    }
    const int64_t d = k->ne[0], nk = k->ne[1], heads = k->ne[2] * k->ne[3];
    ggml_tensor * sources[] = {k, v};
    ggml_tensor * kv = ggml_custom_4d(ctx, GGML_TYPE_I8, static_cast<int64_t>(head_bytes(d, nk)), heads, 1, 1, sources,
                                      2, quantise_keys_values_op, GGML_N_TASKS_MAX, nullptr);
    ggml_tensor * args[] = {q, k, v, counter, kv, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[2], q->ne[1], q->ne[3], args, bias != nullptr ? 6 : 5,
                          int_attention_op, GGML_N_TASKS_MAX, pack_factor(scale));
}

}  // namespace

ggml_tensor * unmasked_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, float scale,
                                 bool on_cpu, bool single) {
    if (!on_cpu || !simd::have_avx2() || !fits(q, k, v, nullptr)) {
        auto whole = [&](ggml_tensor * t) { return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t); };
        return ggml_flash_attn_ext(ctx, whole(q), whole(k), whole(v), nullptr, scale, 0.0f, 0.0f);
    }
    return attention_node(ctx, q, k, v, nullptr, scale, single);
}

ggml_tensor * biased_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                               ggml_tensor * bias, float scale, bool on_cpu, bool single) {
    if (!on_cpu || !simd::have_avx2() || bias == nullptr || !fits(q, k, v, bias)) return nullptr;
    return attention_node(ctx, q, k, v, bias, scale, single);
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
    if (!is_custom_op(node, attention_op) && !is_custom_op(node, int_attention_op)) return step_attention_flop(node);
    const ggml_tensor * q = node->src[0];
    const ggml_tensor * k = node->src[1];
    return 4.0 * static_cast<double>(q->ne[0]) * static_cast<double>(q->ne[1]) * static_cast<double>(q->ne[2]) *
           static_cast<double>(k->ne[1]);
}

}  // namespace transcribe
