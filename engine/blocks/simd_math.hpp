// Small AVX2/FMA helpers shared by the CPU ops of ours. Callers check have_avx2() first.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace transcribe::simd {

inline bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

// exp(y) for -87 <= y <= 0 (callers clamp): 2^n · e^r with |r| <= ln2/2, r's series to the
// 7th power (relative error about 1e-7).
__attribute__((target("avx2,fma"))) inline __m256 exp_nonpos(__m256 y) {
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(y, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(-0.693145751953125f), y);
    r = _mm256_fmadd_ps(n, _mm256_set1_ps(-1.42860682030941723212e-6f), r);
    __m256 p = _mm256_set1_ps(1.0f / 5040.0f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 720.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 120.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 24.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 6.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    // 2^n for -126 <= n <= 0: the exponent field built directly.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

// 1 / (1 + exp(-x)), from exp(-|x|) so that nothing overflows.
__attribute__((target("avx2,fma"))) inline __m256 sigmoid(__m256 x) {
    const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
    const __m256 e = exp_nonpos(_mm256_max_ps(_mm256_sub_ps(_mm256_setzero_ps(), a), _mm256_set1_ps(-87.0f)));
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 pos = _mm256_div_ps(one, _mm256_add_ps(one, e));
    const __m256 neg = _mm256_sub_ps(one, pos);
    return _mm256_blendv_ps(neg, pos, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GE_OQ));
}

// The 16-lane register tile of our single-precision products: s[r * 16 + lane] (+)= row r ·
// lane over `depth` values, for R rows (row r at w + r * stride); xt holds the 16 lanes by
// value, xt[c * 16 + lane]. With `accumulate` false the sums start at zero. `next`, where not
// null, is the start of the rows (same stride, kPrefetchRows of them) the caller takes next:
// their first `depth` values are prefetched along the way, one line a row every 16 values, so
// that rows read for the first time arrive before they are needed. Each sum is the same chain
// of multiply-adds either way.
inline constexpr int kPrefetchRows = 6;

// One value of rows_by_16_lanes: acc[r] += w[r * stride + c] · xt's lanes of value c.
template <int R>
__attribute__((target("avx2,fma"), always_inline)) inline void lanes_step(const float * w, int64_t stride, int64_t c,
                                                                          const float * xt, __m256 (&acc)[R][2]) {
    const __m256 x0 = _mm256_loadu_ps(xt + c * 16);
    const __m256 x1 = _mm256_loadu_ps(xt + c * 16 + 8);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        const __m256 wv = _mm256_broadcast_ss(w + r * stride + c);
        acc[r][0] = _mm256_fmadd_ps(wv, x0, acc[r][0]);
        acc[r][1] = _mm256_fmadd_ps(wv, x1, acc[r][1]);
    }
}

template <int R>
__attribute__((target("avx2,fma"))) inline void rows_by_16_lanes(const float * w, int64_t stride, int64_t depth,
                                                                 const float * xt, float * s, bool accumulate,
                                                                 const float * next = nullptr) {
    constexpr int kLanes = 16;
    constexpr int64_t kLineValues = 16;
    __m256 acc[R][2];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        acc[r][0] = accumulate ? _mm256_loadu_ps(s + r * kLanes) : _mm256_setzero_ps();
        acc[r][1] = accumulate ? _mm256_loadu_ps(s + r * kLanes + 8) : _mm256_setzero_ps();
    }
    int64_t c = 0;
    if (next != nullptr)
        for (; c + kLineValues <= depth; c += kLineValues) {
#pragma GCC unroll 6
            for (int r = 0; r < kPrefetchRows; ++r)
                _mm_prefetch(reinterpret_cast<const char *>(next + r * stride + c), _MM_HINT_T0);
            for (int64_t i = c; i < c + kLineValues; ++i) lanes_step<R>(w, stride, i, xt, acc);
        }
    for (; c < depth; ++c) lanes_step<R>(w, stride, c, xt, acc);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        _mm256_storeu_ps(s + r * kLanes, acc[r][0]);
        _mm256_storeu_ps(s + r * kLanes + 8, acc[r][1]);
    }
}

// Rows of eight vectors to columns: out[l] lane u = in[u] lane l (out may be in: every row is
// read before the first is written).
__attribute__((target("avx2,fma"))) inline void transpose8(const __m256 * in, __m256 * out) {
    const __m256 t0 = _mm256_unpacklo_ps(in[0], in[1]), t1 = _mm256_unpackhi_ps(in[0], in[1]);
    const __m256 t2 = _mm256_unpacklo_ps(in[2], in[3]), t3 = _mm256_unpackhi_ps(in[2], in[3]);
    const __m256 t4 = _mm256_unpacklo_ps(in[4], in[5]), t5 = _mm256_unpackhi_ps(in[4], in[5]);
    const __m256 t6 = _mm256_unpacklo_ps(in[6], in[7]), t7 = _mm256_unpackhi_ps(in[6], in[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    out[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    out[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    out[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    out[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    out[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    out[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    out[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    out[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

}  // namespace transcribe::simd
