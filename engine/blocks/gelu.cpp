// Vectorised erf GELU; see gelu.hpp.
#include "blocks/gelu.hpp"

#include "blocks/simd_math.hpp"

#include <ggml-backend.h>

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transcribe {

namespace {

// erf(a) = a·P(a²) for 0 <= a < 1 (Chebyshev fit, abs. error < 6e-8).
constexpr float kSmall[] = {1.1283791658483504f,   -0.3761262666671963f,   0.11283594715152362f,
                            -0.02685421201027641f, 0.0051890874227800456f, -0.0008016864281817755f,
                            7.875875046790626e-05f};
// erfc(a)·exp(a²) = Q(s), s = (2a − 5)/3, for 1 <= a <= 4 (abs. error of erfc < 4e-9). From
// a = 4 on, erf rounds to 1 in single precision.
constexpr float kLarge[] = {0.21080635774313622f,     -0.1115210179372282f,    0.056110947556979214f,
                            -0.027005458212878f,      0.012484123148493155f,   -0.005568837645393824f,
                            0.002425638938043262f,    -0.0010136625984194698f, 0.00036815109778132177f,
                            -0.00014741614272484327f, 9.629120197847858e-05f,  -3.5664178823206306e-05f};
// GELU here is x/2 · (1 + erf(x / √2)); this factor turns x into erf's argument.
constexpr float kInvSqrt2 = 0.70710678118654752f;
constexpr float kLog2e = 1.44269504088896341f;
// ln 2 in two parts: n · kLn2Hi is taken off first and the small rest afterwards, which keeps
// digits in r that a single float for ln 2 would lose.
constexpr float kLn2Hi = 0.693145751953125f;
constexpr float kLn2Lo = 1.42860682030941723212e-6f;

// exp(y) for -16 <= y <= -1: 2^n · e^r with |r| <= ln2/2, r's series to the 7th power.
float exp_neg(float y) {
    // For y = -1, n = round(-1.443) = -1 and r = -1 + 0.693 = -0.307; e^r is 0.736, and ldexp
    // halves it to 0.368.
    const float n = std::nearbyint(y * kLog2e);
    float r = std::fma(n, -kLn2Hi, y);
    r = std::fma(n, -kLn2Lo, r);
    float p = 1.0f / 5040.0f;
    p = std::fma(p, r, 1.0f / 720.0f);
    p = std::fma(p, r, 1.0f / 120.0f);
    p = std::fma(p, r, 1.0f / 24.0f);
    p = std::fma(p, r, 1.0f / 6.0f);
    p = std::fma(p, r, 0.5f);
    p = std::fma(p, r, 1.0f);
    p = std::fma(p, r, 1.0f);
    return std::ldexp(p, static_cast<int>(n));
}

// Expects a >= 0; callers put the sign back, as erf is odd. Both polynomials are evaluated from
// the highest coefficient down.
float erf_abs(float a) {
    if (a < 1.0f) {
        const float u = a * a;
        float p = kSmall[6];
        for (int i = 5; i >= 0; --i) p = std::fma(p, u, kSmall[i]);
        return a * p;
    }
    // The clamp keeps s within the fit's range, -1 at a = 1 and 1 at a = 4, and the exponent at or
    // above -16 as exp_neg requires.
    a = std::min(a, 4.0f);
    const float s = (2.0f * a - 5.0f) * (1.0f / 3.0f);
    float q = kLarge[11];
    for (int i = 10; i >= 0; --i) q = std::fma(q, s, kLarge[i]);
    return 1.0f - exp_neg(-(a * a)) * q;
}

// The vector form of gelu_erf_value: every lane computes both the small and the large branch, and
// a blend picks one. The branch not picked may be far outside its fit's range, which does no harm
// as its value is dropped.
__attribute__((target("avx2,fma"))) __m256 gelu8(__m256 x) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 z = _mm256_mul_ps(x, _mm256_set1_ps(kInvSqrt2));
    const __m256 a = _mm256_andnot_ps(sign, z);
    const __m256 u = _mm256_mul_ps(a, a);
    __m256 p = _mm256_set1_ps(kSmall[6]);
    for (int i = 5; i >= 0; --i) p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(kSmall[i]));
    const __m256 small = _mm256_mul_ps(a, p);
    // NaN lanes compare false everywhere and come out of the final blend as they went in.
    const __m256 ac = _mm256_min_ps(a, _mm256_set1_ps(4.0f));
    const __m256 s =
        _mm256_mul_ps(_mm256_sub_ps(_mm256_add_ps(ac, ac), _mm256_set1_ps(5.0f)), _mm256_set1_ps(1.0f / 3.0f));
    __m256 q = _mm256_set1_ps(kLarge[11]);
    for (int i = 10; i >= 0; --i) q = _mm256_fmadd_ps(q, s, _mm256_set1_ps(kLarge[i]));
    const __m256 ey = _mm256_max_ps(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(ac, ac)), _mm256_set1_ps(-16.0f));
    const __m256 large = _mm256_fnmadd_ps(simd::exp_nonpos(ey), q, _mm256_set1_ps(1.0f));
    const __m256 is_small = _mm256_cmp_ps(a, _mm256_set1_ps(1.0f), _CMP_LT_OQ);
    __m256 e = _mm256_blendv_ps(large, small, is_small);
    // e is not negative here, so OR-ing in z's sign bit is enough to give erf(z) the sign of x.
    e = _mm256_or_ps(e, _mm256_and_ps(z, sign));
    const __m256 y = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), x), _mm256_add_ps(_mm256_set1_ps(1.0f), e));
    return _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

// Returns how many values it wrote, a multiple of eight; gelu_erf_row finishes from there.
__attribute__((target("avx2,fma"))) int64_t gelu_avx2(const float * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, gelu8(_mm256_loadu_ps(x + i)));
    return i;
}

void gelu_op(ggml_tensor * dst, const ggml_tensor * a, int ith, int nth, void * /*userdata*/) {
    const int64_t n = ggml_nelements(dst);
    // Blocks of 64 values per thread keep each one's lanes whole and its writes apart.
    const int64_t blocks = (n + 63) / 64;
    // For 1000 values on 4 threads there are 16 blocks, 4 per thread: three ranges of 256 values
    // and a last one of [768, 1000). With 100 values the third and fourth threads get empty ranges
    // and return.
    const int64_t per = (blocks + nth - 1) / nth;
    const int64_t begin = std::min(n, ith * per * 64);
    const int64_t end = std::min(n, (ith + 1) * per * 64);
    if (begin >= end) return;
    gelu_erf_row(static_cast<const float *>(a->data) + begin, static_cast<float *>(dst->data) + begin, end - begin);
}

}  // namespace

float gelu_erf_value(float x) {
    // Returning early also keeps NaN away from exp_neg, where it would be cast to int.
    if (std::isnan(x)) return x;
    const float z = x * kInvSqrt2;
    const float e = std::copysign(erf_abs(std::fabs(z)), z);
    // Once erf reaches -1, for x below about -5.66, the bracket is 0 and so is the result.
    return 0.5f * x * (1.0f + e);
}

void gelu_erf_row(const float * x, float * y, int64_t n) {
    int64_t i = simd::have_avx2() ? gelu_avx2(x, y, n) : 0;
    for (; i < n; ++i) y[i] = gelu_erf_value(x[i]);
}

// A tensor without a buffer yet, such as one not allocated, counts as not on the host.
bool on_host(const ggml_tensor * t) {
    return t != nullptr && t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer);
}

ggml_tensor * gelu_erf(ggml_context * ctx, ggml_tensor * x, bool on_cpu) {
    // gelu_op reads x as one flat float array on the CPU; whatever does not meet that goes to
    // ggml's own erf GELU node.
    if (!on_cpu || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return ggml_gelu_erf(ctx, x);
    return ggml_map_custom1(ctx, x, gelu_op, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe
