// The step flash attention; see flash_step.hpp. For one head, in ggml's order:
//   s = K[j] · q (F16 keys: q rounded to F16 first), then s = s * scale + 0;
//   a larger s becomes the maximum M and the values so far are scaled by exp(M_old - M), else the
//   key's weight is exp(s - M); the values += V[j] * weight (fused); S = S * factor + weight (fused);
//   at the end the values times 1 / S.
// A product K[j] · q: four vector sums over the blocks of 32 values (fused), joined
// ((a0 + a2) + (a1 + a3)), the halves of that added and the four lanes summed pairwise; then the
// values past the last block, each product rounded and added in turn (in double precision for
// F16 rows). F16 values accumulate in F16, each step rounded back.
#include "blocks/flash_step.hpp"

#include "blocks/fused_ops.hpp"
#include "blocks/simd_math.hpp"
#include "blocks/step_attention.hpp"

#include <ggml-backend.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace transcribe {
namespace flash_step {
namespace {

constexpr int64_t kMaxWidth = 256;
// The node's scale, kept past ggml's own parameters of a custom op (a function, a task count and
// a pointer), for a node that takes the attention's place.
constexpr int kScaleParam = 8;
static_assert(3 * sizeof(void *) <= kScaleParam * sizeof(int32_t));
constexpr int64_t kKeys = 8;  // keys scored together

__attribute__((target("avx2,fma,f16c"))) inline float half_to_float(ggml_fp16_t h) { return _cvtsh_ss(h); }

// Rounds eight values to F16 and back.
__attribute__((target("avx2,fma,f16c"))) inline __m256 round_half(__m256 x) {
    return _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT));
}

// Lanes [0, count) of a mask.
__attribute__((target("avx2,fma,f16c"))) inline __m256i lanes(int64_t count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Eight values of a row from index i (`count` of them real, the rest zero), as single precision.
template <bool kHalf>
__attribute__((target("avx2,fma,f16c"))) inline __m256 load_part(const uint8_t * row, int64_t i, int64_t count) {
    if constexpr (kHalf) {
        const auto * h = reinterpret_cast<const ggml_fp16_t *>(row) + i;
        if (count >= 8) return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)));
        alignas(16) ggml_fp16_t part[8] = {};
        std::memcpy(part, h, static_cast<size_t>(count) * sizeof(ggml_fp16_t));
        return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(part)));
    } else {
        const float * f = reinterpret_cast<const float *>(row) + i;
        if (count >= 8) return _mm256_loadu_ps(f);
        return _mm256_maskload_ps(f, lanes(count));
    }
}

// Asks for the cache lines of `bytes` bytes from p, into the first-level cache (or the second's).
template <bool kFirstLevel>
inline void prefetch_span(const uint8_t * p, size_t bytes) {
    const auto first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
    for (uintptr_t line = first; line < reinterpret_cast<uintptr_t>(p) + bytes; line += 64) {
        if constexpr (kFirstLevel) _mm_prefetch(reinterpret_cast<const char *>(line), _MM_HINT_T0);
        else _mm_prefetch(reinterpret_cast<const char *>(line), _MM_HINT_T1);
    }
}

// The blocks' part of a row's product with q (vector sums joined, before the horizontal sum).
template <bool kHalf>
__attribute__((target("avx2,fma,f16c"))) inline __m256 block_sums(const uint8_t * row, const float * q, int64_t np) {
    __m256 a[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int64_t i = 0; i < np; i += 32)
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j)
            a[j] = _mm256_fmadd_ps(load_part<kHalf>(row, i + 8 * j, 8), _mm256_loadu_ps(q + i + 8 * j), a[j]);
    return _mm256_add_ps(_mm256_add_ps(a[0], a[2]), _mm256_add_ps(a[1], a[3]));
}

// The scores of eight keys (rows at row[u]) against q (its values as the keys' product takes
// them: rounded to F16 for F16 keys): the products, times scale, plus zero.
template <bool kHalf>
__attribute__((target("avx2,fma,f16c"))) __m256 eight_scores(const uint8_t * const * row, const float * q, int64_t d,
                                                             float scale) {
    const int64_t np = d & ~int64_t{31};
    __m256 sums[kKeys], cols[kKeys];
#pragma GCC unroll 8
    for (int u = 0; u < kKeys; ++u) sums[u] = block_sums<kHalf>(row[u], q, np);
    simd::transpose8(sums, cols);
    // lo + hi halves, then the two pairwise sums: ((c0 + c4) + (c1 + c5)) + ((c2 + c6) + (c3 + c7)).
    const __m256 h01 = _mm256_add_ps(_mm256_add_ps(cols[0], cols[4]), _mm256_add_ps(cols[1], cols[5]));
    const __m256 h23 = _mm256_add_ps(_mm256_add_ps(cols[2], cols[6]), _mm256_add_ps(cols[3], cols[7]));
    __m256 s = _mm256_add_ps(h01, h23);
    if constexpr (kHalf) {
        // The tail in double precision; the products of two F16 values are exact in single.
        __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(s)), hi = _mm256_cvtps_pd(_mm256_extractf128_ps(s, 1));
        for (int64_t c0 = np; c0 < d; c0 += 8) {
            const int64_t count = d - c0 < 8 ? d - c0 : 8;
            __m256 part[kKeys];
#pragma GCC unroll 8
            for (int u = 0; u < kKeys; ++u) part[u] = load_part<true>(row[u], c0, count);
            simd::transpose8(part, cols);
            for (int64_t c = 0; c < count; ++c) {
                const __m256 p = _mm256_mul_ps(cols[c], _mm256_set1_ps(q[c0 + c]));
                lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(p)));
                hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(p, 1)));
            }
        }
        s = _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
    } else {
        for (int64_t c0 = np; c0 < d; c0 += 8) {
            const int64_t count = d - c0 < 8 ? d - c0 : 8;
            __m256 part[kKeys];
#pragma GCC unroll 8
            for (int u = 0; u < kKeys; ++u) part[u] = load_part<false>(row[u], c0, count);
            simd::transpose8(part, cols);
            for (int64_t c = 0; c < count; ++c) {
                __m256 p = _mm256_mul_ps(cols[c], _mm256_set1_ps(q[c0 + c]));
                __asm__("" : "+x"(p));  // rounded before the sum, as ggml's tail
                s = _mm256_add_ps(s, p);
            }
        }
    }
    __m256 scaled = _mm256_mul_ps(s, _mm256_set1_ps(scale));
    __asm__("" : "+x"(scaled));  // rounded before the mask's zero is added, as ggml's
    return _mm256_add_ps(scaled, _mm256_setzero_ps());
}

struct Head {
    const uint8_t * q;
    const uint8_t * k;
    const uint8_t * v;
    size_t k_row, v_row;  // bytes between a head's rows
    size_t row_bytes;     // bytes of a head's row
    int64_t d, n;
    float scale;
    float * out;
};

// A key's part in the running softmax: the factor of the values so far (1 but where the key is
// a new maximum) and the key's weight (1 where it is).
struct Step {
    float factor, weight;
};

// The running maximum and sum over a head's scores: each key's factor and weight, 1 / S at the
// end. The value rows are asked for on the way, for the accumulation after it.
__attribute__((target("avx2,fma,f16c"))) float softmax_steps(const float * s, int64_t n, Step * steps,
                                                             const uint8_t * v, size_t v_row, size_t v_bytes) {
    float S = 0.0f, M = -INFINITY;
    for (int64_t ic = 0; ic < n; ++ic) {
        prefetch_span<false>(v + static_cast<size_t>(ic) * v_row, v_bytes);
        const float m_old = M;
        float ms = 1.0f, vs = 1.0f;
        if (s[ic] > M) {
            M = s[ic];
            ms = expf(m_old - M);
        } else {
            vs = expf(s[ic] - M);
        }
        steps[ic] = {ms, vs};
        S = std::fma(S, ms, vs);
    }
    return S == 0.0f ? 0.0f : 1.0f / S;
}

// The value rows under the softmax's steps, nv vectors of a head's values in registers (kNv of
// them where that is known, else nv <= kMaxWidth / 8), times inv into out.
template <bool kHalf, int kNv>
__attribute__((target("avx2,fma,f16c"))) void accumulate(const Head & h, const Step * steps, float inv, int64_t nv) {
    constexpr int kSlots = kNv > 0 ? kNv : kMaxWidth / 8;
    const int64_t count = kNv > 0 ? kNv : nv;
    __m256 acc[kSlots];
#pragma GCC unroll 8
    for (int64_t j = 0; j < count; ++j) acc[j] = _mm256_setzero_ps();
    const int64_t tail = h.d - (count - 1) * 8;
    for (int64_t ic = 0; ic < h.n; ++ic) {
        const uint8_t * row = h.v + static_cast<size_t>(ic) * h.v_row;
        prefetch_span<true>(row + 4 * h.v_row, h.row_bytes);
        if (steps[ic].factor != 1.0f) {
            const __m256 f = _mm256_set1_ps(steps[ic].factor);
#pragma GCC unroll 8
            for (int64_t j = 0; j < count; ++j) {
                acc[j] = _mm256_mul_ps(acc[j], f);
                if constexpr (kHalf) acc[j] = round_half(acc[j]);
            }
        }
        const __m256 w = _mm256_set1_ps(steps[ic].weight);
#pragma GCC unroll 8
        for (int64_t j = 0; j < count; ++j) {
            acc[j] = _mm256_fmadd_ps(load_part<kHalf>(row, 8 * j, j + 1 < count ? 8 : tail), w, acc[j]);
            if constexpr (kHalf) acc[j] = round_half(acc[j]);
        }
    }
    const __m256 scale = _mm256_set1_ps(inv);
#pragma GCC unroll 8
    for (int64_t j = 0; j < count; ++j) {
        const __m256 o = _mm256_mul_ps(acc[j], scale);
        if (j + 1 < count) _mm256_storeu_ps(h.out + 8 * j, o);
        else _mm256_maskstore_ps(h.out + 8 * j, lanes(tail), o);
    }
}

// q as a head's keys' product reads it (rounded to F16 for F16 keys).
template <bool kHalf>
__attribute__((target("avx2,fma,f16c"))) void query_of(const Head & h, float * qv) {
    const auto * qf = reinterpret_cast<const float *>(h.q);
    for (int64_t i = 0; i < h.d; ++i)
        qv[i] = kHalf ? half_to_float(_cvtss_sh(qf[i], _MM_FROUND_TO_NEAREST_INT)) : qf[i];
}

template <bool kHalf>
void accumulate_head(const Head & h, const Step * steps, float inv) {
    const int64_t nv = (h.d + 7) / 8;
    switch (nv) {
        case 1: accumulate<kHalf, 1>(h, steps, inv, nv); break;
        case 2: accumulate<kHalf, 2>(h, steps, inv, nv); break;
        case 3: accumulate<kHalf, 3>(h, steps, inv, nv); break;
        case 4: accumulate<kHalf, 4>(h, steps, inv, nv); break;
        case 5: accumulate<kHalf, 5>(h, steps, inv, nv); break;
        case 6: accumulate<kHalf, 6>(h, steps, inv, nv); break;
        case 7: accumulate<kHalf, 7>(h, steps, inv, nv); break;
        case 8: accumulate<kHalf, 8>(h, steps, inv, nv); break;
        default: accumulate<kHalf, 0>(h, steps, inv, nv); break;
    }
}

// Heads taken together: their rows' slices lie side by side, so each key row is read as one span.
constexpr int64_t kGroupHeads = 8;

// The heads of a group, n of them (at most kGroupHeads), adjacent in the cache rows: the scores of
// all of them, key block by key block, then each head's softmax and values.
template <bool kHalf>
__attribute__((target("avx2,fma,f16c"))) void head_group(const Head * heads, int64_t n) {
    alignas(32) float qv[kGroupHeads][kMaxWidth];
    alignas(32) float s[kGroupHeads][kFlashStepMaxKeys + kKeys];
    const Head & first = heads[0];
    // The group's span of a row, from its first head's slice to its last one's end, where its
    // heads lie along the row (else the first head's slice alone).
    auto span = [&](const uint8_t * h0, const uint8_t * h1, size_t row) {
        const size_t bytes = static_cast<size_t>(h1 - h0) + first.row_bytes;
        return h1 >= h0 && bytes <= row ? bytes : first.row_bytes;
    };
    const size_t k_span = span(first.k, heads[n - 1].k, first.k_row);
    const size_t v_span = span(first.v, heads[n - 1].v, first.v_row);
    for (int64_t g = 0; g < n; ++g) query_of<kHalf>(heads[g], qv[g]);
    const int64_t keys = first.n;
    // Eight keys at a time; a last block of fewer repeats its last key in the lanes past the end
    // (the lanes' scores are not kept: s has room for them).
    for (int64_t ic = 0; ic < keys; ic += kKeys) {
        for (int u = 0; u < kKeys; ++u)
            prefetch_span<true>(first.k + static_cast<size_t>(ic + u + 2 * kKeys) * first.k_row, k_span);
        for (int64_t g = 0; g < n; ++g) {
            const Head & h = heads[g];
            const uint8_t * rows[kKeys];
            for (int u = 0; u < kKeys; ++u)
                rows[u] = h.k + static_cast<size_t>(std::min<int64_t>(ic + u, keys - 1)) * h.k_row;
            _mm256_store_ps(s[g] + ic, eight_scores<kHalf>(rows, qv[g], h.d, h.scale));
        }
    }
    Step steps[kFlashStepMaxKeys];
    for (int64_t g = 0; g < n; ++g) {
        const Head & h = heads[g];
        // The first head's walk asks for the value rows of the whole group.
        const float inv = softmax_steps(s[g], keys, steps, first.v, first.v_row, g == 0 ? v_span : 0);
        accumulate_head<kHalf>(h, steps, inv);
    }
}

// n values rounded to F16, as ggml's F32 to F16 copy rounds them (to nearest, ties to even).
__attribute__((target("avx2,fma,f16c"))) void put_half_row(const float * x, ggml_fp16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(y + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < n; ++i) y[i] = _cvtss_sh(x[i], _MM_FROUND_TO_NEAREST_INT);
}

// The attention of sources src (q, k, v, then the new key and value rows or none) into out
// (head h's d values at out + h·d): each thread a range of adjacent heads; with the new rows
// those heads' parts of them written into the last rows of k and v first.
void attend_heads(const ggml_tensor * const * src, float scale, float * out, int ith, int nth) {
    const ggml_tensor * q = src[0];
    const ggml_tensor * k = src[1];
    const ggml_tensor * v = src[2];
    const bool half = k->type == GGML_TYPE_F16;
    const int64_t d = q->ne[0], heads = q->ne[2], h0 = heads * ith / nth, h1 = heads * (ith + 1) / nth;
    if (src[3] != nullptr) {
        // The new rows, this thread's heads' values of them, into the caches' last rows.
        const int64_t last = k->ne[1] - 1;
        for (const int j : {1, 2}) {
            const ggml_tensor * cache = src[j];
            const auto * from = static_cast<const float *>(src[j + 2]->data);
            for (int64_t h = h0; h < h1; ++h) {
                uint8_t * row = static_cast<uint8_t *>(cache->data) + last * cache->nb[1] + h * cache->nb[2];
                if (half) put_half_row(from + h * d, reinterpret_cast<ggml_fp16_t *>(row), d);
                else std::memcpy(row, from + h * d, static_cast<size_t>(d) * sizeof(float));
            }
        }
    }
    Head group[kGroupHeads];
    for (int64_t g0 = h0; g0 < h1; g0 += kGroupHeads) {
        const int64_t n = std::min(kGroupHeads, h1 - g0);
        for (int64_t g = 0; g < n; ++g) {
            const int64_t h = g0 + g;
            group[g] = {static_cast<const uint8_t *>(q->data) + h * q->nb[2],
                        static_cast<const uint8_t *>(k->data) + h * k->nb[2],
                        static_cast<const uint8_t *>(v->data) + h * v->nb[2],
                        k->nb[1],
                        v->nb[1],
                        static_cast<size_t>(d) * k->nb[0],
                        d,
                        k->ne[1],
                        scale,
                        out + h * d};
        }
        if (half) head_group<true>(group, n);
        else head_group<false>(group, n);
    }
}

// dst [d, H, 1], contiguous: attend_heads of its sources.
void flash_step_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    attend_heads(dst->src, unpack_factor(userdata), static_cast<float *>(dst->data), ith, nth);
}

}  // namespace
}  // namespace flash_step

const ggml_tensor * flash_step_node(const ggml_tensor * t) {
    if (t != nullptr && t->op == GGML_OP_RESHAPE) t = t->src[0];
    return is_custom_op(t, flash_step::flash_step_op) ? t : nullptr;
}

float flash_step_scale(const ggml_tensor * node) {
    float scale = 0.0f;
    std::memcpy(&scale, node->op_params + flash_step::kScaleParam, sizeof(scale));
    return scale;
}

void flash_step_compute(const ggml_tensor * const * src, float scale, float * out, int ith, int nth) {
    flash_step::attend_heads(src, scale, out, ith, nth);
}

bool flash_step_supported() { return step_attention_supported() && ggml_cpu_avx2_build(); }

bool flash_step_fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v) {
    if (q == nullptr || k == nullptr || v == nullptr) return false;
    const int64_t d = q->ne[0], heads = q->ne[2];
    const bool types =
        q->type == GGML_TYPE_F32 && k->type == v->type && (k->type == GGML_TYPE_F32 || k->type == GGML_TYPE_F16);
    // Single-precision rows of other widths end in values ggml's sums take otherwise.
    const bool width = k->type == GGML_TYPE_F16 || d % 4 == 0;
    const bool shapes = q->ne[1] == 1 && q->ne[3] == 1 && d >= 1 && d <= flash_step::kMaxWidth && width &&
                        k->ne[0] == d && v->ne[0] == d && k->ne[1] >= 1 && k->ne[1] < kFlashStepMaxKeys &&
                        v->ne[1] == k->ne[1] && k->ne[2] == heads && v->ne[2] == heads && k->ne[3] == 1 && v->ne[3] == 1;
    return types && shapes && q->nb[0] == sizeof(float) && k->nb[0] == ggml_type_size(k->type) &&
           v->nb[0] == ggml_type_size(v->type);
}

ggml_tensor * flash_step_attention_after_rows(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                              ggml_tensor * k_new, ggml_tensor * v_new, float scale, bool on_cpu) {
    const auto row_of = [&](const ggml_tensor * t) {
        return t != nullptr && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) &&
               ggml_nelements(t) == q->ne[0] * q->ne[2] && (ggml_nrows(t) == 1 || ggml_is_contiguous(t));
    };
    if (!on_cpu || !flash_step_supported() || !flash_step_fits(q, k, v) || !row_of(k_new) || !row_of(v_new))
        return nullptr;
    ggml_tensor * args[] = {q, k, v, k_new, v_new};
    ggml_tensor * out = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[2], 1, 1, args, 5, flash_step::flash_step_op,
                                       GGML_N_TASKS_MAX, pack_factor(scale));
    std::memcpy(out->op_params + flash_step::kScaleParam, &scale, sizeof(scale));
    return out;
}

ggml_tensor * flash_step_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, float scale,
                                   bool on_cpu) {
    if (!on_cpu || !flash_step_supported() || !flash_step_fits(q, k, v)) {
        ggml_tensor * out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        return out;
    }
    ggml_tensor * args[] = {q, k, v};
    ggml_tensor * out = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[2], 1, 1, args, 3, flash_step::flash_step_op,
                                       GGML_N_TASKS_MAX, pack_factor(scale));
    std::memcpy(out->op_params + flash_step::kScaleParam, &scale, sizeof(scale));
    return out;
}

}  // namespace transcribe
