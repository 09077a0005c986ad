// The step attention ops; see step_attention.hpp.
#include "blocks/step_attention.hpp"

#include "blocks/fused_ops.hpp"
#include "blocks/simd_math.hpp"

#include <cpuid.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace transcribe {
namespace step_attn {
namespace {

constexpr int64_t kMaxWidth = 256;
constexpr int64_t kBlock = 8;  // keys scored together
// Keys of a span. Spans start at multiples of it whatever the cache's length and the threads, so
// that keys a mask hides past the end change no sum: a step gives the same numbers in a batch
// of any size and on any number of threads.
constexpr int64_t kSpan = 64;

// Where a job's rows are: head `h` of batch entry `n` of t [d, rows, heads, batch].
const uint8_t * head_base(const ggml_tensor * t, int64_t h, int64_t n) {
    return static_cast<const uint8_t *>(t->data) + (t->ne[3] == 1 ? 0 : n) * t->nb[3] + h * t->nb[2];
}

// Eight values of a row at index i, as single precision.
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const uint8_t * row, bool half, int64_t i) {
    if (half) return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i * 2)));
    return _mm256_loadu_ps(reinterpret_cast<const float *>(row) + i);
}

// The sums of each of eight vectors, as one vector.
__attribute__((target("avx2,fma,f16c"))) inline __m256 sums8(const __m256 * a) {
    const __m256 t0 = _mm256_hadd_ps(a[0], a[1]), t1 = _mm256_hadd_ps(a[2], a[3]);
    const __m256 t2 = _mm256_hadd_ps(a[4], a[5]), t3 = _mm256_hadd_ps(a[6], a[7]);
    const __m256 u0 = _mm256_hadd_ps(t0, t1), u1 = _mm256_hadd_ps(t2, t3);
    return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

struct Job {
    const ggml_tensor * q;
    const ggml_tensor * k;
    const ggml_tensor * v;
    const ggml_tensor * mask;
    float scale;
    int64_t d, nq, group;  // query rows of a key head: group heads × nq queries
};

// Scores of one query row against eight keys (rows at key[u], `half` precision or single).
__attribute__((target("avx2,fma,f16c"))) inline __m256 eight_scores(const float * qr, const uint8_t * const * key,
                                                                    bool half, int64_t d) {
    __m256 acc[kBlock];
    for (auto & a : acc) a = _mm256_setzero_ps();
    for (int64_t c = 0; c < d; c += 8) {
        const __m256 qv = _mm256_loadu_ps(qr + c);
#pragma GCC unroll 8
        for (int u = 0; u < kBlock; ++u) acc[u] = _mm256_fmadd_ps(qv, load8(key[u], half, c), acc[u]);
    }
    return sums8(acc);
}

// The mask of query row (h, i) of batch entry n for eight keys from j (count of them real; the
// rest hidden), zeros without a mask.
__attribute__((target("avx2,fma,f16c"))) inline __m256 eight_mask(const ggml_tensor * m, int64_t n, int64_t h,
                                                                  int64_t i, int64_t j, int64_t count) {
    const float ninf = -std::numeric_limits<float>::infinity();
    if (m == nullptr && count == kBlock) return _mm256_setzero_ps();
    alignas(32) float mv[kBlock];
    std::fill(mv, mv + kBlock, ninf);
    if (m == nullptr) {
        std::fill(mv, mv + count, 0.0f);
        return _mm256_load_ps(mv);
    }
    const auto * mp = reinterpret_cast<const ggml_fp16_t *>(static_cast<const uint8_t *>(m->data) + i * m->nb[1] +
                                                            (h % m->ne[2]) * m->nb[2] + (n % m->ne[3]) * m->nb[3]) +
                      j;
    if (count == kBlock) return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(mp)));
    for (int64_t u = 0; u < count; ++u) mv[u] = ggml_fp16_to_fp32(mp[u]);
    return _mm256_load_ps(mv);
}

// Whether a mask vector lets any of its keys be seen.
__attribute__((target("avx2,fma,f16c"))) inline bool sees_any(__m256 m) {
    return _mm256_movemask_ps(_mm256_cmp_ps(m, _mm256_set1_ps(-std::numeric_limits<float>::infinity()), _CMP_NEQ_OQ)) !=
           0;
}

// Scaled, masked scores of `rows` query rows (row r: query r % nq of head h0 + r / nq) against
// the keys [j, j + count) of key head g (j0 the span's first): s[r * span + (j - j0)], -inf past
// the span's end and where masked. Keys that every row's mask hides are not read (a step's
// window past the tokens so far); one row reads the keys where they are, more rows read them
// once converted.
__attribute__((target("avx2,fma,f16c"))) void block_scores(const Job & job, int64_t n, int64_t g, int64_t j0, int64_t j,
                                                           int64_t count, int64_t span, std::vector<float> & keys,
                                                           float * s) {
    const ggml_tensor * k = job.k;
    const bool half = k->type == GGML_TYPE_F16;
    const int64_t d = job.d, rows = job.group * job.nq, h0 = g * job.group;
    const __m256 scale = _mm256_set1_ps(job.scale);
    bool open = false;
    for (int64_t r = 0; r < rows; ++r) {
        const __m256 m = eight_mask(job.mask, n, h0 + r / job.nq, r % job.nq, j, count);
        _mm256_storeu_ps(s + r * span + (j - j0), m);
        open = open || sees_any(m);
    }
    if (!open) return;
    const uint8_t * kb = head_base(k, g, n);
    const uint8_t * key[kBlock];
    const bool in_place = rows == 1 && count == kBlock;
    for (int64_t u = 0; u < kBlock; ++u) key[u] = kb + (j + u) * k->nb[1];
    // The next block's keys are asked for now, whether read in place or converted: a head's
    // slices of rows far apart are not followed by the processor's prefetchers.
    if (j + 2 * kBlock <= k->ne[1]) {
        const int64_t bytes = d * static_cast<int64_t>(ggml_type_size(k->type));
        for (int64_t u = 0; u < kBlock; ++u) {
            const auto * ahead = reinterpret_cast<const char *>(key[u] + kBlock * k->nb[1]);
            for (int64_t b = 0; b < bytes; b += 64) _mm_prefetch(ahead + b, _MM_HINT_T0);
        }
    }
    if (!in_place) {
        keys.resize(static_cast<size_t>(kBlock * d));
        for (int64_t u = 0; u < kBlock; ++u) {
            float * dst = keys.data() + u * d;
            if (u >= count) {
                std::fill(dst, dst + d, 0.0f);
            } else {
                for (int64_t c = 0; c < d; c += 8) _mm256_storeu_ps(dst + c, load8(key[u], half, c));
            }
            key[u] = reinterpret_cast<const uint8_t *>(dst);
        }
    }
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t h = h0 + r / job.nq, i = r % job.nq;
        const float * qr = reinterpret_cast<const float *>(head_base(job.q, h, n) + i * job.q->nb[1]);
        float * sr = s + r * span + (j - j0);
        const __m256 sc = _mm256_mul_ps(eight_scores(qr, key, half && in_place, d), scale);
        _mm256_storeu_ps(sr, _mm256_add_ps(sc, _mm256_loadu_ps(sr)));
    }
}

// The partial softmax of one score row in place: p = exp(s - max), 0 where s is -inf. Returns
// {max, sum}; {-inf, 0} when every key is masked.
__attribute__((target("avx2,fma,f16c"))) std::pair<float, float> span_softmax(float * s, int64_t n) {
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t j = 0; j < n; ++j) m = std::max(m, s[j]);
    if (m == -std::numeric_limits<float>::infinity()) {
        std::fill(s, s + n, 0.0f);
        return {m, 0.0f};
    }
    const __m256 vm = _mm256_set1_ps(m), lo = _mm256_set1_ps(-87.0f);
    __m256 sum = _mm256_setzero_ps();
    for (int64_t j = 0; j < n; j += 8) {  // n is a multiple of 8
        const __m256 y = _mm256_sub_ps(_mm256_loadu_ps(s + j), vm);
        const __m256 keep = _mm256_cmp_ps(y, lo, _CMP_GE_OQ);
        const __m256 p = _mm256_and_ps(simd::exp_nonpos(_mm256_max_ps(y, lo)), keep);
        _mm256_storeu_ps(s + j, p);
        sum = _mm256_add_ps(sum, p);
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, sum);
    float total = 0.0f;
    for (float l : lanes) total += l;
    return {m, total};
}

constexpr int64_t kValuesAhead = 8;  // rows between a value slice's prefetch and its use

// acc[0, d) = Σ_j p[j] · value row j0 + j of key head g, for `count` keys.
__attribute__((target("avx2,fma,f16c"))) void span_values(const ggml_tensor * v, int64_t n, int64_t g, int64_t j0,
                                                          int64_t count, int64_t d, const float * p, float * acc) {
    const bool half = v->type == GGML_TYPE_F16;
    const uint8_t * vb = head_base(v, g, n) + j0 * v->nb[1];
    for (int64_t c0 = 0; c0 < d; c0 += 64) {
        const int width = static_cast<int>(std::min<int64_t>(64, d - c0) / 8);
        __m256 a[8];
        for (auto & x : a) x = _mm256_setzero_ps();
        for (int64_t j = 0; j < count; ++j) {
            // A head's slices of rows far apart are not followed by the processor's prefetchers:
            // each is asked for rows ahead.
            if (j + kValuesAhead < count) {
                const auto * ahead =
                    reinterpret_cast<const char *>(vb + (j + kValuesAhead) * v->nb[1]) + c0 * (half ? 2 : 4);
                _mm_prefetch(ahead, _MM_HINT_T0);
                _mm_prefetch(ahead + 64, _MM_HINT_T0);
            }
            if (p[j] == 0.0f) continue;
            const __m256 pj = _mm256_set1_ps(p[j]);
            const uint8_t * row = vb + j * v->nb[1];
            if (width == 8) {
#pragma GCC unroll 8
                for (int u = 0; u < 8; ++u) a[u] = _mm256_fmadd_ps(pj, load8(row, half, c0 + u * 8), a[u]);
            } else {
                for (int u = 0; u < width; ++u) a[u] = _mm256_fmadd_ps(pj, load8(row, half, c0 + u * 8), a[u]);
            }
        }
        for (int u = 0; u < width; ++u) _mm256_storeu_ps(acc + c0 + u * 8, a[u]);
    }
}

// The values of key heads [g0, g1) over a span, row by row, for cache rows that hold every head
// side by side: acc[((g - g0) * rows + r) * d + c] = Σ_j p[j] · value row j0 + j of head g, p the
// weights of that head's row r (s, rows of `span`). Each row is read once from its start, where a
// head at a time reads a slice of every row; each sum is formed in span_values' order.
__attribute__((target("avx2,fma,f16c"))) void rows_values(const ggml_tensor * v, int64_t n, int64_t g0, int64_t g1,
                                                          int64_t rows, int64_t j0, int64_t count, int64_t d,
                                                          int64_t span, const float * s, float * acc) {
    const bool half = v->type == GGML_TYPE_F16;
    std::fill(acc, acc + (g1 - g0) * rows * d, 0.0f);
    // As in span_values, each row's slice is asked for rows ahead.
    const int64_t slice = (g1 - g0) * d * (half ? 2 : 4);
    for (int64_t j = 0; j < count; ++j) {
        if (j + kValuesAhead < count) {
            const auto * ahead =
                reinterpret_cast<const char *>(head_base(v, g0, n) + (j0 + j + kValuesAhead) * v->nb[1]);
            for (int64_t b = 0; b < slice; b += 64) _mm_prefetch(ahead + b, _MM_HINT_T0);
        }
        for (int64_t g = g0; g < g1; ++g) {
            const uint8_t * row = head_base(v, g, n) + (j0 + j) * v->nb[1];
            for (int64_t r = 0; r < rows; ++r) {
                const int64_t l = (g - g0) * rows + r;
                const float pj = s[l * span + j];
                if (pj == 0.0f) continue;
                const __m256 pv = _mm256_set1_ps(pj);
                float * a = acc + l * d;
                for (int64_t c = 0; c < d; c += 8)
                    _mm256_storeu_ps(a + c, _mm256_fmadd_ps(pv, load8(row, half, c), _mm256_loadu_ps(a + c)));
            }
        }
    }
}

// Whether any query row of batch entry n sees a key of span sp (any head: the mask's planes).
__attribute__((target("avx2,fma,f16c"))) bool span_open(const Job & job, int64_t n, int64_t sp, int64_t nk) {
    if (job.mask == nullptr) return true;
    const int64_t j0 = sp * kSpan, j1 = std::min(nk, j0 + kSpan);
    const int64_t planes = std::min(job.mask->ne[2], job.q->ne[2]);
    for (int64_t h = 0; h < planes; ++h)
        for (int64_t i = 0; i < job.nq; ++i)
            for (int64_t j = j0; j < j1; j += kBlock)
                if (sees_any(eight_mask(job.mask, n, h, i, j, std::min(kBlock, j1 - j)))) return true;
    return false;
}

// dst [d + 2, spans, nq · Hq, B]: for every query row and span of keys its max score, the sum
// of its exponentials and the values they weigh. A job is a span of one batch entry and a range
// of key heads, its keys read row by row: a cache row holds every head's key side by side, so a
// job reads whole rows in order where one head at a time would read a slice of each. The ranges
// are as wide as keeps the threads' shares of the spans some row sees even; spans no row sees
// are only marked empty.
void partials_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    Job job{dst->src[0], dst->src[1], dst->src[2], dst->src[3], unpack_factor(userdata), 0, 0, 0};
    job.d = job.q->ne[0];
    job.nq = job.q->ne[1];
    job.group = job.q->ne[2] / job.k->ne[2];
    const int64_t hkv = job.k->ne[2], hq = job.q->ne[2], batch = job.q->ne[3], nk = job.k->ne[1];
    const int64_t spans = dst->ne[1], span = kSpan, rows = job.group * job.nq, d = job.d;
    auto part_of = [&](int64_t n, int64_t h, int64_t i, int64_t sp) {
        return static_cast<float *>(dst->data) + (((n * hq + h) * job.nq + i) * spans + sp) * (d + 2);
    };
    thread_local std::vector<int64_t> open;
    open.clear();
    int64_t closed = 0;
    for (int64_t n = 0; n < batch; ++n) {
        for (int64_t sp = 0; sp < spans; ++sp) {
            if (span_open(job, n, sp, nk)) {
                open.push_back(n * spans + sp);
                continue;
            }
            if (closed++ % nth != ith) continue;
            for (int64_t h = 0; h < hq; ++h)
                for (int64_t i = 0; i < job.nq; ++i) {
                    float * part = part_of(n, h, i, sp);
                    part[0] = -std::numeric_limits<float>::infinity();
                    part[1] = 0.0f;
                }
        }
    }
    const int64_t count = static_cast<int64_t>(open.size());
    // The widest range whose slowest thread has no more spans and heads to read than any other.
    auto load = [&](int64_t w) { return (count * ((hkv + w - 1) / w) + nth - 1) / nth * w; };
    int64_t width = hkv;
    for (int64_t w = hkv - 1; w >= 1; --w)
        if (load(w) < load(width)) width = w;
    const int64_t ranges = (hkv + width - 1) / width;
    thread_local std::vector<float> keys, scores, values;
    scores.resize(static_cast<size_t>(width * rows * span));
    values.resize(static_cast<size_t>(width * rows * d));
    const bool side_by_side = job.v->nb[2] < job.v->nb[1];
    for (int64_t id = ith; id < count * ranges; id += nth) {
        const int64_t g0 = id % ranges * width, g1 = std::min(hkv, g0 + width);
        const int64_t n = open[static_cast<size_t>(id / ranges)] / spans,
                      sp = open[static_cast<size_t>(id / ranges)] % spans;
        const int64_t j0 = sp * span, j1 = std::min(nk, j0 + span);
        const int64_t padded = (j1 - j0 + kBlock - 1) / kBlock * kBlock;
        float * s = scores.data();
        for (int64_t j = j0; j < j1; j += kBlock)
            for (int64_t g = g0; g < g1; ++g)
                block_scores(job, n, g, j0, j, std::min(kBlock, j1 - j), span, keys, s + (g - g0) * rows * span);
        for (int64_t g = g0; g < g1; ++g)
            for (int64_t r = 0; r < rows; ++r) {
                float * part = part_of(n, g * job.group + r / job.nq, r % job.nq, sp);
                const auto [m, sum] = span_softmax(s + ((g - g0) * rows + r) * span, padded);
                part[0] = m;
                part[1] = sum;
                // Otherwise the values a head at a time over the whole span: the sums stay in
                // registers.
                if (!side_by_side) span_values(job.v, n, g, j0, j1 - j0, d, s + ((g - g0) * rows + r) * span, part + 2);
            }
        if (side_by_side) {
            // Summed apart and written once: the partials of neighbouring spans, other threads'
            // jobs, share cache lines.
            rows_values(job.v, n, g0, g1, rows, j0, j1 - j0, d, span, s, values.data());
            for (int64_t g = g0; g < g1; ++g)
                for (int64_t r = 0; r < rows; ++r)
                    std::memcpy(part_of(n, g * job.group + r / job.nq, r % job.nq, sp) + 2,
                                values.data() + ((g - g0) * rows + r) * d, static_cast<size_t>(d) * sizeof(float));
        }
    }
}

// Values of query row i of head h of batch entry n, every span's values weighed by exp(its max
// - the max), from the partials of Hq heads.
void join_head(const ggml_tensor * parts, int64_t n, int64_t h, int64_t i, int64_t hq, float * out) {
    const int64_t d = parts->ne[0] - 2, spans = parts->ne[1], nq = parts->ne[2] / hq;
    const float * part = static_cast<const float *>(parts->data) + ((n * hq + h) * nq + i) * spans * (d + 2);
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t s = 0; s < spans; ++s)
        if (part[s * (d + 2) + 1] > 0.0f) m = std::max(m, part[s * (d + 2)]);
    std::fill(out, out + d, 0.0f);
    float total = 0.0f;
    for (int64_t s = 0; s < spans; ++s) {
        const float * ps = part + s * (d + 2);
        if (ps[1] <= 0.0f) continue;
        const float w = std::exp(ps[0] - m);
        total += w * ps[1];
        for (int64_t c = 0; c < d; ++c) out[c] += w * ps[2 + c];
    }
    const float inv = total > 0.0f ? 1.0f / total : 0.0f;
    for (int64_t c = 0; c < d; ++c) out[c] *= inv;
}

// dst [d, Hq, nq, B] from the partials, a query row of a head a job.
void join_op(ggml_tensor * dst, int ith, int nth, void * /*userdata*/) {
    const int64_t d = dst->ne[0], hq = dst->ne[1], nq = dst->ne[2], batch = dst->ne[3];
    for (int64_t id = ith; id < batch * hq * nq; id += nth) {
        const int64_t i = id % nq, h = id / nq % hq, n = id / nq / hq;
        join_head(dst->src[0], n, h, i, hq, static_cast<float *>(dst->data) + ((n * nq + i) * hq + h) * d);
    }
}

bool adjacent_rows(const ggml_tensor * t) {
    if (t == nullptr || (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16)) return false;
    const size_t es = ggml_type_size(t->type);
    return t->nb[0] == es && t->nb[1] % es == 0 && t->nb[2] % es == 0 && t->nb[3] % es == 0;
}

bool fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v, const ggml_tensor * mask) {
    if (!adjacent_rows(q) || q->type != GGML_TYPE_F32 || !adjacent_rows(k) || !adjacent_rows(v) || k->type != v->type)
        return false;
    const int64_t d = q->ne[0];
    if (d <= 0 || d > kMaxWidth || d % 8 != 0 || k->ne[0] != d || v->ne[0] != d) return false;
    if (q->ne[1] < 1 || q->ne[1] > kStepAttentionMaxQueries || k->ne[1] < 1 || v->ne[1] != k->ne[1]) return false;
    if (k->ne[2] < 1 || v->ne[2] != k->ne[2] || q->ne[2] % k->ne[2] != 0) return false;
    for (const ggml_tensor * t : {k, v})
        if (t->ne[3] != 1 && t->ne[3] != q->ne[3]) return false;
    if (mask == nullptr) return true;
    return mask->type == GGML_TYPE_F16 && mask->nb[0] == sizeof(ggml_fp16_t) && mask->ne[0] >= k->ne[1] &&
           mask->ne[1] >= q->ne[1] && q->ne[2] % mask->ne[2] == 0 && q->ne[3] % mask->ne[3] == 0;
}

bool is_partials(const ggml_tensor * t) { return is_custom_op(t, partials_op); }

}  // namespace

}  // namespace step_attn

const ggml_tensor * step_attention_output(const ggml_tensor * t) {
    const int64_t count = t != nullptr ? ggml_nelements(t) : 0;
    while (t != nullptr && (t->op == GGML_OP_RESHAPE || (t->op == GGML_OP_VIEW && t->view_offs == 0)) &&
           ggml_is_contiguous(t))
        t = t->src[0];
    if (t == nullptr || !is_custom_op(t, step_attn::join_op) || ggml_nelements(t) != count) return nullptr;
    return t;
}

void step_attention_join_head(const ggml_tensor * parts, int64_t n, int64_t h, int64_t i, int64_t hq, float * out) {
    step_attn::join_head(parts, n, h, i, hq, out);
}

bool step_attention_supported() {
    // F16C is leaf 1's ECX bit 29 (not every compiler's __builtin_cpu_supports names it).
    static const bool yes = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return simd::have_avx2() && __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1u << 29)) != 0;
    }();
    return yes;
}

bool stored_on_host(const ggml_tensor * t) {
    while (t != nullptr && t->view_src != nullptr) t = t->view_src;
    return t != nullptr && t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer);
}

ggml_tensor * step_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                             float scale, bool on_cpu) {
    using namespace step_attn;
    if (!on_cpu || !step_attention_supported() || !fits(q, k, v, mask))
        return ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    const int64_t d = q->ne[0], nq = q->ne[1], hq = q->ne[2], batch = q->ne[3], spans = (k->ne[1] + kSpan - 1) / kSpan;
    ggml_tensor * args[] = {q, k, v, mask};
    ggml_tensor * parts = ggml_custom_4d(ctx, GGML_TYPE_F32, d + 2, spans, nq * hq, batch, args,
                                         mask != nullptr ? 4 : 3, partials_op, GGML_N_TASKS_MAX, pack_factor(scale));
    ggml_tensor * join_args[] = {parts};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, d, hq, nq, batch, join_args, 1, join_op, GGML_N_TASKS_MAX, nullptr);
}

double step_attention_flop(const ggml_tensor * node) {
    if (!step_attn::is_partials(node)) return 0.0;
    const ggml_tensor * q = node->src[0];
    const ggml_tensor * k = node->src[1];
    return 4.0 * static_cast<double>(q->ne[0]) * static_cast<double>(ggml_nelements(q) / q->ne[0]) *
           static_cast<double>(k->ne[1]);
}

}  // namespace transcribe
