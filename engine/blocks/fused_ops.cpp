// LayerNorm and residual ops; see fused_ops.hpp.
#include "blocks/fused_ops.hpp"

#include "blocks/simd_math.hpp"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace transcribe {

namespace {

// Builds ggml graph nodes that do several element-wise steps in one pass over the rows, and holds
// the row kernels those nodes run. A builder checks type, contiguity and lengths, then creates a
// custom node whose sources and packed user pointer are the only arguments its op callback gets,
// so the source order in a builder and in its callback must change together. ggml calls the
// callback once per thread; the thread takes its share of the rows and hands each to an AVX2 or a
// plain kernel. A fused builder returns null where the inputs do not fit, while argmax_rows falls
// back to ggml's own node.
constexpr float kEps = 1e-5f;

// Rows [r0, r1) of a task split over nth threads.
void row_range(int64_t rows, int ith, int nth, int64_t & r0, int64_t & r1) {
    // Rounds up, so the last threads may get fewer rows or none. With 5 rows on 4 threads per is
    // 2: the ranges are [0, 2), [2, 4), [4, 5) and, as both ends are clamped to rows, the empty
    // [5, 5).
    const int64_t per = (rows + nth - 1) / nth;
    r0 = std::min(rows, ith * per);
    r1 = std::min(rows, r0 + per);
}

// The ops index a vector's data as a plain float array, hence the demand for F32 and contiguity;
// the length is compared as a count of elements. Null is answered with false, so callers need no
// check of their own for a required vector.
bool f32_row(const ggml_tensor * t, int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

// Sum of (x - mean), or of its squares. layer_norm_part calls it twice: with mean 0 and squares
// off for the plain sum, then with the real mean for the variance. The eight lanes accumulate in
// single precision and are widened to double only when joined.
__attribute__((target("avx2,fma"))) double sum_avx2(const float * x, int64_t n, float mean, bool squares) {
    __m256 acc = _mm256_setzero_ps();
    const __m256 m = _mm256_set1_ps(mean);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_sub_ps(_mm256_loadu_ps(x + i), m);
        acc = squares ? _mm256_fmadd_ps(v, v, acc) : _mm256_add_ps(acc, v);
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, acc);
    double s = 0;
    for (float l : lanes) s += l;
    // The n mod 8 values left over go straight into the double: for n = 19 the vector loop covers
    // 0 to 15 and this one 16 to 18.
    for (; i < n; ++i) s += squares ? static_cast<double>(x[i] - mean) * (x[i] - mean) : x[i] - mean;
    return s;
}

// The sum for processors without AVX2, in order and wholly in double, so its last bits can differ
// from those of the lanes.
double sum_plain(const float * x, int64_t n, float mean, bool squares) {
    double s = 0;
    for (int64_t i = 0; i < n; ++i) s += squares ? static_cast<double>(x[i] - mean) * (x[i] - mean) : x[i] - mean;
    return s;
}

// y = (x - mean) · inv · w + b.
__attribute__((target("avx2,fma"))) void affine_avx2(const float * x, float * y, int64_t n, float mean, float inv,
                                                     const float * w, const float * b) {
    const __m256 m = _mm256_set1_ps(mean), s = _mm256_set1_ps(inv);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), m), s);
        // A missing bias becomes a zero vector, which keeps a single fmadd for both cases; b is
        // never read when null.
        const __m256 bv = b != nullptr ? _mm256_loadu_ps(b + i) : _mm256_setzero_ps();
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(v, _mm256_loadu_ps(w + i), bv));
    }
    for (; i < n; ++i) y[i] = (x[i] - mean) * inv * w[i] + (b != nullptr ? b[i] : 0.0f);
}

void affine_plain(const float * x, float * y, int64_t n, float mean, float inv, const float * w, const float * b) {
    for (int64_t i = 0; i < n; ++i) y[i] = (x[i] - mean) * inv * w[i] + (b != nullptr ? b[i] : 0.0f);
}

// Sources are x, weight and an optional bias. fused_layer_norm passes only two arguments when
// there is no bias, which leaves src[2] null. Rows are packed n floats apart in x and dst alike,
// so r * n finds both, and threads write disjoint rows.
void layer_norm_op(ggml_tensor * dst, int ith, int nth, void * /*userdata*/) {
    const ggml_tensor * x = dst->src[0];
    const float * w = static_cast<const float *>(dst->src[1]->data);
    const float * b = dst->src[2] != nullptr ? static_cast<const float *>(dst->src[2]->data) : nullptr;
    const int64_t n = x->ne[0], rows = ggml_nrows(x);
    int64_t r0 = 0, r1 = 0;
    row_range(rows, ith, nth, r0, r1);
    for (int64_t r = r0; r < r1; ++r)
        layer_norm_row(static_cast<const float *>(x->data) + r * n, static_cast<float *>(dst->data) + r * n, n, w, b);
}

// out = x + alpha · (h + b).
__attribute__((target("avx2,fma"))) void residual_avx2(const float * x, const float * h, const float * b, float * y,
                                                       int64_t n, float alpha) {
    const __m256 a = _mm256_set1_ps(alpha);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(h + i);
        if (b != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(b + i));
        _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(x + i), _mm256_mul_ps(v, a)));
    }
    for (; i < n; ++i) y[i] = x[i] + (h[i] + (b != nullptr ? b[i] : 0.0f)) * alpha;
}

void residual_plain(const float * x, const float * h, const float * b, float * y, int64_t n, float alpha) {
    for (int64_t i = 0; i < n; ++i) y[i] = x[i] + (h[i] + (b != nullptr ? b[i] : 0.0f)) * alpha;
}

// Sources are x, the product and an optional bias row; alpha arrives as float bits in the user
// pointer. The same b is added to every row, before the scaling: x = 1, h = 2, b = 0.5 and alpha =
// 0.5 give 1 + 2.5 · 0.5 = 2.25.
void residual_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * x = dst->src[0];
    const ggml_tensor * h = dst->src[1];
    const float * b = dst->src[2] != nullptr ? static_cast<const float *>(dst->src[2]->data) : nullptr;
    const float alpha = unpack_factor(userdata);
    const int64_t n = x->ne[0], rows = ggml_nrows(x);
    int64_t r0 = 0, r1 = 0;
    row_range(rows, ith, nth, r0, r1);
    const bool avx2 = simd::have_avx2();
    for (int64_t r = r0; r < r1; ++r) {
        const float * xr = static_cast<const float *>(x->data) + r * n;
        const float * hr = static_cast<const float *>(h->data) + r * n;
        float * yr = static_cast<float *>(dst->data) + r * n;
        if (avx2) {
            residual_avx2(xr, hr, b, yr, n, alpha);
        } else {
            residual_plain(xr, hr, b, yr, n, alpha);
        }
    }
}

// out = silu(h + b).
__attribute__((target("avx2,fma"))) void silu_avx2(const float * h, const float * b, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(h + i);
        if (b != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(b + i));
        // silu(v) = v · sigmoid(v). The leftover values below use std::exp and a division instead,
        // so the last bits of a result can depend on whether its position falls in a full group of
        // eight.
        _mm256_storeu_ps(y + i, _mm256_mul_ps(v, simd::sigmoid(v)));
    }
    for (; i < n; ++i) {
        const float v = h[i] + (b != nullptr ? b[i] : 0.0f);
        y[i] = v / (1.0f + std::exp(-v));
    }
}

void silu_plain(const float * h, const float * b, float * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const float v = h[i] + (b != nullptr ? b[i] : 0.0f);
        // For a strongly negative v the exponential overflows to infinity and the quotient becomes
        // a zero: v = -100 gives -100 / inf = -0, the right limit.
        y[i] = v / (1.0f + std::exp(-v));
    }
}

// The bias sits at src[1] here, not at src[2] as in the ops that also read an x or a weight.
void silu_op(ggml_tensor * dst, int ith, int nth, void * /*userdata*/) {
    const ggml_tensor * h = dst->src[0];
    const float * b = dst->src[1] != nullptr ? static_cast<const float *>(dst->src[1]->data) : nullptr;
    const int64_t n = h->ne[0], rows = ggml_nrows(h);
    int64_t r0 = 0, r1 = 0;
    row_range(rows, ith, nth, r0, r1);
    const bool avx2 = simd::have_avx2();
    for (int64_t r = r0; r < r1; ++r) {
        const float * hr = static_cast<const float *>(h->data) + r * n;
        float * yr = static_cast<float *>(dst->data) + r * n;
        if (avx2) {
            silu_avx2(hr, b, yr, n);
        } else {
            silu_plain(hr, b, yr, n);
        }
    }
}

// h as a product and its bias row when h is ggml_add(product, [ne0] vector).
void split_bias(ggml_tensor * h, ggml_tensor *& inner, ggml_tensor *& bias) {
    // The defaults stand for "nothing to peel off": the caller then reads h itself and passes no
    // bias.
    inner = h;
    bias = nullptr;
    // The first operand must have h's own shape and the second exactly ne0 values, since the ops
    // add one bias row to each row of the product. With inner as the new node's source, the add
    // node is no longer among its inputs and is computed only if something else in the graph needs
    // it.
    if (h->op == GGML_OP_ADD && h->src[0] != nullptr && h->src[0]->type == GGML_TYPE_F32 &&
        ggml_is_contiguous(h->src[0]) && ggml_are_same_shape(h->src[0], h) && f32_row(h->src[1], h->ne[0])) {
        inner = h->src[0];
        bias = h->src[1];
    }
}

void rel_queries_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * q = dst->src[0];
    const float * u = static_cast<const float *>(dst->src[1]->data);
    const float * v = static_cast<const float *>(dst->src[2]->data);
    const float * b = dst->src[3] != nullptr ? static_cast<const float *>(dst->src[3]->data) : nullptr;
    const float scale = unpack_factor(userdata);
    // The last dimension holds both query sets, so the number of utterances is half of it.
    const int64_t hd = dst->ne[0], t = dst->ne[1], heads = dst->ne[2], n = dst->ne[3] / 2;
    int64_t r0 = 0, r1 = 0;
    row_range(t * n, ith, nth, r0, r1);  // one source frame per row
    for (int64_t r = r0; r < r1; ++r) {
        // Rows run through the frames of utterance 0, then of utterance 1 and so on. With t = 5,
        // row 7 is frame 2 of utterance 1.
        const int64_t frame = r % t, utt = r / t;
        const float * src = static_cast<const float *>(q->data) + r * hd * heads;
        for (int64_t h = 0; h < heads; ++h) {
            // Moves from a frame's heads lying side by side to each head's frames lying side by
            // side. With t = 5, heads = 4 and n = 2, row 7 and head 0 write qu at (4 · 5 + 2) · hd
            // = 22 · hd and qv at (12 · 5 + 2) · hd = 62 · hd. Each source row has destinations of
            // its own, so threads never write the same values.
            float * qu = static_cast<float *>(dst->data) + ((utt * heads + h) * t + frame) * hd;
            float * qv = static_cast<float *>(dst->data) + (((n + utt) * heads + h) * t + frame) * hd;
            for (int64_t i = 0; i < hd; ++i) {
                const int64_t c = h * hd + i;
                // The peeled bias belongs to the query itself and so goes in before u and v. Only
                // the v set is scaled; the u set is left as it is.
                const float x = src[c] + (b != nullptr ? b[c] : 0.0f);
                qu[i] = x + u[c];
                qv[i] = (x + v[c]) * scale;
            }
        }
    }
}

}  // namespace

ggml_tensor * fused_rel_queries(ggml_context * ctx, ggml_tensor * q, ggml_tensor * u, ggml_tensor * v, int64_t heads,
                                float scale) {
    // heads must divide ne0, as the op steps through u, v and the bias by h * hd + i. The op
    // splits a row number into frame and utterance only, which is why a fourth dimension other
    // than 1 is refused.
    if (q == nullptr || heads < 1 || q->type != GGML_TYPE_F32 || !ggml_is_contiguous(q) || q->ne[3] != 1 ||
        q->ne[0] % heads != 0 || !f32_row(u, q->ne[0]) || !f32_row(v, q->ne[0]))
        return nullptr;
    ggml_tensor * inner = nullptr;
    ggml_tensor * bias = nullptr;
    split_bias(q, inner, bias);
    ggml_tensor * args[] = {inner, u, v, bias};
    // The bias comes last in args, so leaving it out only shortens the count and the op finds
    // src[3] null.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] / heads, q->ne[1], heads, 2 * q->ne[2], args,
                          bias != nullptr ? 4 : 3, rel_queries_op, GGML_N_TASKS_MAX, pack_factor(scale));
}

ggml_tensor * fused_silu(ggml_context * ctx, ggml_tensor * h) {
    if (h == nullptr || h->type != GGML_TYPE_F32 || !ggml_is_contiguous(h)) return nullptr;
    ggml_tensor * inner = nullptr;
    ggml_tensor * bias = nullptr;
    split_bias(h, inner, bias);
    ggml_tensor * args[] = {inner, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, h->ne[0], h->ne[1], h->ne[2], h->ne[3], args, bias != nullptr ? 2 : 1,
                          silu_op, GGML_N_TASKS_MAX, nullptr);
}

void layer_norm_row(const float * x, float * y, int64_t n, const float * w, const float * b) {
    layer_norm_part(x, y, n, w, b, 0, n);
}

// Mean and variance come from all n values even when only [i0, i1) is written. Callers that split
// one row between them therefore each repeat the two sums, get the same mean and inv, and produce
// slices that join into the full row. n must be above 0, as both sums are divided by it.
void layer_norm_part(const float * x, float * y, int64_t n, const float * w, const float * b, int64_t i0, int64_t i1) {
    const bool avx2 = simd::have_avx2();
    const float mean = static_cast<float>((avx2 ? sum_avx2(x, n, 0.0f, false) : sum_plain(x, n, 0.0f, false)) / n);
    const double var = (avx2 ? sum_avx2(x, n, mean, true) : sum_plain(x, n, mean, true)) / n;
    // The epsilon goes under the root, so a constant row, whose variance is 0, does not divide by
    // zero. For x = {1, 3} the mean is 2, the variance 1 (divided by n, not n - 1), and the normed
    // values are about -1 and 1.
    const float inv = 1.0f / std::sqrt(static_cast<float>(var) + kEps);
    if (avx2) {
        // x, w and b are shifted to i0 but y is not: its first element is the slice's first value.
        affine_avx2(x + i0, y, i1 - i0, mean, inv, w + i0, b != nullptr ? b + i0 : nullptr);
    } else {
        affine_plain(x + i0, y, i1 - i0, mean, inv, w + i0, b != nullptr ? b + i0 : nullptr);
    }
}

// Recognises the node by its callback, so a LayerNorm node built with any other function is not
// matched.
bool is_fused_layer_norm(const ggml_tensor * t) { return is_custom_op(t, layer_norm_op); }

void rms_norm_row(const float * x, float * y, int64_t n, const float * w, float eps) {
    rms_norm_part(x, y, n, w, eps, 0, n);
}

namespace {

// Σ x² in double, each square rounded to single precision first as ggml's RMS norm has it, in
// eight lanes: a decoder step's row is normed by every thread, and the sum in order is a chain
// of n dependent additions.
__attribute__((target("avx2,fma"))) double squares_avx2(const float * x, int64_t n) {
    // Four accumulators of four doubles take 16 floats a pass. Each group of eight squares is
    // split into halves, as a 256-bit vector holds only four doubles: h = 0 feeds acc[0] and
    // acc[1], h = 1 feeds acc[2] and acc[3].
    __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int h = 0; h < 2; ++h) {
            const __m256 v = _mm256_loadu_ps(x + i + 8 * h);
            const __m256 sq = _mm256_mul_ps(v, v);
            acc[2 * h] = _mm256_add_pd(acc[2 * h], _mm256_cvtps_pd(_mm256_castps256_ps128(sq)));
            acc[2 * h + 1] = _mm256_add_pd(acc[2 * h + 1], _mm256_cvtps_pd(_mm256_extractf128_ps(sq, 1)));
        }
    const __m256d all = _mm256_add_pd(_mm256_add_pd(acc[0], acc[1]), _mm256_add_pd(acc[2], acc[3]));
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, all);
    double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    // The product is formed in float and only then widened, the same rounding as in the vector
    // loop; casting x[i] first would change the sum.
    for (; i < n; ++i) sum += static_cast<double>(x[i] * x[i]);
    return sum;
}

}  // namespace

void rms_norm_part(const float * x, float * y, int64_t n, const float * w, float eps, int64_t i0, int64_t i1) {
    double sum = 0.0;
    if (simd::have_avx2()) {
        sum = squares_avx2(x, n);
    } else {
        for (int64_t i = 0; i < n; ++i) sum += static_cast<double>(x[i] * x[i]);
    }
    // The mean is rounded to float before eps is added, which hides nearly all differences between
    // the two ways of summing. For x = {3, 4} the sum is 25, the mean 12.5 and scale about 0.283,
    // giving about 0.85 and 1.13 before the weight.
    const auto mean = static_cast<float>(sum / static_cast<double>(n));
    const float scale = 1.0f / std::sqrt(mean + eps);
    for (int64_t i = i0; i < i1; ++i) y[i - i0] = x[i] * scale * w[i];
}

namespace {

__attribute__((target("avx2,fma"))) void swiglu_avx2(const float * g, const float * u, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(g + i);
        _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_mul_ps(v, simd::sigmoid(v)), _mm256_loadu_ps(u + i)));
    }
    for (; i < n; ++i) y[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
}

}  // namespace

bool ggml_cpu_avx2_build() {
    // Worked out once, on the first call, and kept for the life of the process; C++ makes the
    // initialisation of a function's static thread-safe.
    static const bool yes = [] {
        ggml_backend_reg_t reg = ggml_backend_reg_by_name("CPU");
        auto features = reg != nullptr ? reinterpret_cast<ggml_backend_get_features_t>(
                                             ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"))
                                       : nullptr;
        // Without a feature list the build cannot be known, so the answer is no and callers stay
        // off the bit-exact path.
        if (features == nullptr || !simd::have_avx2()) return false;
        bool avx2 = false, fma = false, f16c = false, wider = false;
        for (const ggml_backend_feature * f = features(reg); f != nullptr && f->name != nullptr; ++f) {
            const std::string name = f->name;
            avx2 = avx2 || name == "AVX2";
            fma = fma || name == "FMA";
            f16c = f16c || name == "F16C";
            // Matches every feature whose name begins with AVX512. One such entry turns the answer
            // to no, because a wider build computes its vector functions in another form, with
            // other last bits.
            wider = wider || name.rfind("AVX512", 0) == 0;
        }
        return avx2 && fma && f16c && !wider;
    }();
    return yes;
}

namespace {

// ggml's exponential of its 256-bit SiLU: 2^(x / ln 2) as a power of two times a polynomial, with
// the same constants and operations, over- and underflow taken apart as ggml takes them.
__attribute__((target("avx2,fma"))) inline __m256 ggml_expf8(__m256 x) {
    const __m256 r = _mm256_set1_ps(0x1.8p23f);
    // Adding 1.5 · 2^23 pushes the fraction out of the mantissa, so z holds x / ln 2 rounded to an
    // integer in its low bits and n is that integer as a float. For x = 1, n = 1 and the remainder
    // b is 1 - 0.693 = 0.307, so the result is 2 · e^0.307 = 2.718.
    const __m256 z = _mm256_fmadd_ps(x, _mm256_set1_ps(0x1.715476p+0f), r);
    const __m256 n = _mm256_sub_ps(z, r);
    const __m256 b =
        _mm256_fnmadd_ps(n, _mm256_set1_ps(0x1.7f7d1cp-20f), _mm256_fnmadd_ps(n, _mm256_set1_ps(0x1.62e4p-1f), x));
    // Shifting by 23 moves the integer from z's low bits into the exponent field and drops the
    // rest; adding the bits of 1.0 supplies the exponent bias, so k = 2^n.
    const __m256i e = _mm256_slli_epi32(_mm256_castps_si256(z), 23);
    const __m256 k = _mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_castps_si256(_mm256_set1_ps(1))));
    const __m256i c =
        _mm256_castps_si256(_mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), n), _mm256_set1_ps(126), _CMP_GT_OQ));
    const __m256 u = _mm256_mul_ps(b, b);
    const __m256 j = _mm256_fmadd_ps(
        _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_set1_ps(0x1.0e4020p-7f), b, _mm256_set1_ps(0x1.573e2ep-5f)), u,
                        _mm256_fmadd_ps(_mm256_set1_ps(0x1.555e66p-3f), b, _mm256_set1_ps(0x1.fffdb6p-2f))),
        u, _mm256_mul_ps(_mm256_set1_ps(0x1.ffffecp-1f), b));
    // The usual way out: with |n| at most 126 in all lanes, k is a normal float and k + k · j is
    // the result. One lane beyond that sends the whole vector through the split scaling below.
    if (_mm256_movemask_ps(_mm256_castsi256_ps(c)) == 0) return _mm256_fmadd_ps(j, k, k);
    const __m256i g = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(n, _mm256_setzero_ps(), _CMP_LE_OQ)),
                                       _mm256_set1_epi32(static_cast<int>(0x82000000u)));
    // 2^n is built as s1 · s2 where one exponent field cannot hold it. For n = 130, s1 = 2^127 and
    // s2 = 2^3, and the product overflows to infinity; for n = -130, s1 = 2^-125 and s2 = 2^-5,
    // which reaches the subnormals.
    const __m256 s1 = _mm256_castsi256_ps(_mm256_add_epi32(g, _mm256_set1_epi32(0x7f000000)));
    const __m256 s2 = _mm256_castsi256_ps(_mm256_sub_epi32(e, g));
    const __m256i d =
        _mm256_castps_si256(_mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), n), _mm256_set1_ps(192), _CMP_GT_OQ));
    // Beyond |n| = 192 the result is s1 · s1, infinity for positive n and 0 for negative. Lanes
    // with |n| above 126 take the two-step scaling, and the rest keep the plain form.
    return _mm256_or_ps(
        _mm256_and_ps(_mm256_castsi256_ps(d), _mm256_mul_ps(s1, s1)),
        _mm256_andnot_ps(_mm256_castsi256_ps(d),
                         _mm256_or_ps(_mm256_and_ps(_mm256_castsi256_ps(c), _mm256_mul_ps(_mm256_fmadd_ps(s2, j, s2), s1)),
                                      _mm256_andnot_ps(_mm256_castsi256_ps(c), _mm256_fmadd_ps(k, j, k)))));
}

__attribute__((target("avx2,fma"))) void ggml_silu_times_avx2(const float * g, const float * u, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(g + i);
        const __m256 e = ggml_expf8(_mm256_sub_ps(_mm256_setzero_ps(), x));
        // A true division, not a product with a sigmoid as in swiglu_avx2: the two round
        // differently, and this path has to match ggml to the bit. The SiLU is likewise rounded
        // before the product with u, as it would be when stored by a node of its own.
        const __m256 s = _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
        _mm256_storeu_ps(y + i, _mm256_mul_ps(s, _mm256_loadu_ps(u + i)));
    }
    for (; i < n; ++i) {
        const float s = g[i] / (1.0f + expf(-g[i]));
        y[i] = s * u[i];
    }
}

}  // namespace

// Unlike swiglu_row, there is no check of the processor here and no plain fallback.
void ggml_silu_times_row(const float * g, const float * u, float * y, int64_t n) { ggml_silu_times_avx2(g, u, y, n); }

void swiglu_row(const float * g, const float * u, float * y, int64_t n) {
    if (simd::have_avx2()) {
        swiglu_avx2(g, u, y, n);
        return;
    }
    for (int64_t i = 0; i < n; ++i) y[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
}

ggml_tensor * fused_layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias) {
    if (x == nullptr || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || !f32_row(weight, x->ne[0]) ||
        (bias != nullptr && !f32_row(bias, x->ne[0])))
        return nullptr;
    ggml_tensor * args[] = {x, weight, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, bias != nullptr ? 3 : 2,
                          layer_norm_op, GGML_N_TASKS_MAX, nullptr);
}

namespace {

// userdata: the first set's row count in the low 32 bits, eps's bits in the upper ones.
void head_rms_norms_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * x = dst->src[0];
    const auto packed = reinterpret_cast<uintptr_t>(userdata);
    const auto heads_a = static_cast<int64_t>(packed & 0xffffffffu);
    // unpack_factor reads the low 32 bits of a pointer, so eps's half is shifted down first.
    const float eps = unpack_factor(reinterpret_cast<void *>(static_cast<uintptr_t>(packed >> 32)));
    const float * wa = static_cast<const float *>(dst->src[1]->data);
    const float * wb = static_cast<const float *>(dst->src[2]->data);
    const int64_t n = x->ne[0], rows = ggml_nrows(x);
    int64_t r0 = 0, r1 = 0;
    row_range(rows, ith, nth, r0, r1);
    // r counts over the whole tensor, not from the thread's own start, so the choice between wa
    // and wb does not depend on how the rows were split.
    for (int64_t r = r0; r < r1; ++r)
        rms_norm_row(static_cast<const float *>(x->data) + r * n, static_cast<float *>(dst->data) + r * n, n,
                     r < heads_a ? wa : wb, eps);
}

}  // namespace

ggml_tensor * fused_head_rms_norms(ggml_context * ctx, ggml_tensor * x, int64_t heads_a, ggml_tensor * wa,
                                   ggml_tensor * wb, float eps) {
    static_assert(sizeof(uintptr_t) >= 8, "the op's arguments fill a 64-bit pointer");
    // heads_a may be 0 or the full row count, in which case a single weight serves all rows. It
    // must also fit in 32 bits, or it would run into eps's half of the packed word.
    if (x == nullptr || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || !f32_row(wa, x->ne[0]) ||
        !f32_row(wb, x->ne[0]) || heads_a < 0 || heads_a > ggml_nrows(x) || heads_a > 0xffffffffll)
        return nullptr;
    // For eps = 1.0 (bits 0x3f800000) and heads_a = 8 the word is 0x3f80000000000008.
    const uintptr_t packed = reinterpret_cast<uintptr_t>(pack_factor(eps)) << 32 | static_cast<uintptr_t>(heads_a);
    ggml_tensor * args[] = {x, wa, wb};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3, head_rms_norms_op,
                          GGML_N_TASKS_MAX, reinterpret_cast<void *>(packed));
}

ggml_tensor * fused_residual(ggml_context * ctx, ggml_tensor * x, ggml_tensor * h, float alpha) {
    if (x == nullptr || h == nullptr || x->type != GGML_TYPE_F32 || h->type != GGML_TYPE_F32 ||
        !ggml_is_contiguous(x) || !ggml_are_same_shape(x, h))
        return nullptr;
    ggml_tensor * inner = nullptr;
    ggml_tensor * bias = nullptr;
    split_bias(h, inner, bias);
    // Tests what the op will read: h itself, or the product once the bias is peeled off.
    // Contiguity of the add node does not matter when it is bypassed.
    if (!ggml_is_contiguous(inner)) return nullptr;
    ggml_tensor * args[] = {x, inner, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, bias != nullptr ? 3 : 2,
                          residual_op, GGML_N_TASKS_MAX, pack_factor(alpha));
}

namespace {

constexpr int64_t kArgmaxShares = 32;       // shares of a row
constexpr int64_t kArgmaxMinRow = 1 << 15;  // shorter rows: ggml's node reads one fast enough

// The largest value of x[0, n) (n > 0) and the last index that holds it.
__attribute__((target("avx2"))) std::pair<float, int64_t> share_max_avx2(const float * x, int64_t n) {
    __m256 m = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(x + i));
    float lanes[8];
    _mm256_storeu_ps(lanes, m);
    float top = lanes[0];
    for (float l : lanes) top = std::max(top, l);
    for (; i < n; ++i) top = std::max(top, x[i]);
    // Searching from the end finds the last of equal maxima first and can stop there. Index 0
    // needs no test, being the only one left.
    for (int64_t j = n - 1; j > 0; --j)
        if (x[j] == top) return {top, j};
    return {top, 0};
}

std::pair<float, int64_t> share_max_plain(const float * x, int64_t n) {
    float top = -std::numeric_limits<float>::infinity();
    int64_t at = 0;
    for (int64_t i = 0; i < n; ++i) {
        top = std::max(top, x[i]);
        // Equality also holds for a repeat of the maximum, so at moves on to the later one: {3, 5,
        // 5, 1} gives index 2.
        if (x[i] == top) at = i;
    }
    return {top, at};
}

// dst [2, shares, rows] I32: each share's largest value (its bits) and its index in the row.
void argmax_shares_op(ggml_tensor * dst, int ith, int nth, void * /*userdata*/) {
    const ggml_tensor * x = dst->src[0];
    const int64_t n = x->ne[0], rows = ggml_nrows(x);
    const bool avx2 = simd::have_avx2();
    // One id numbers a share of a row, and threads take every nth id. Even a single row is thus
    // spread over up to kArgmaxShares threads, where a split by rows would leave it to one.
    for (int64_t id = ith; id < rows * kArgmaxShares; id += nth) {
        const int64_t r = id / kArgmaxShares, sh = id % kArgmaxShares;
        // Neighbouring shares use the same formula for their common border, so they cover the row
        // without gap or overlap even when n is not a multiple of 32. For n = 32770 share 15 is
        // [15360, 16385), 1025 values, and share 0 is [0, 1024).
        const int64_t lo = n * sh / kArgmaxShares, hi = n * (sh + 1) / kArgmaxShares;
        auto * out = static_cast<int32_t *>(dst->data) + 2 * id;
        const float * row = reinterpret_cast<const float *>(static_cast<const uint8_t *>(x->data) + r * x->nb[1]);
        const auto [top, at] = avx2 ? share_max_avx2(row + lo, hi - lo) : share_max_plain(row + lo, hi - lo);
        // The float's bits travel in an I32 tensor, so they are copied, not converted;
        // argmax_join_op copies them back the same way.
        std::memcpy(&out[0], &top, sizeof(top));
        out[1] = static_cast<int32_t>(lo + at);
    }
}

// dst [rows] I32 from the shares, in order: a later share's maximum wins a tie.
void argmax_join_op(ggml_tensor * dst, int ith, int nth, void * /*userdata*/) {
    const auto * shares = static_cast<const int32_t *>(dst->src[0]->data);
    for (int64_t r = ith; r < dst->ne[0]; r += nth) {
        float top = -std::numeric_limits<float>::infinity();
        int32_t at = 0;
        for (int64_t sh = 0; sh < kArgmaxShares; ++sh) {
            const int32_t * s = shares + 2 * (r * kArgmaxShares + sh);
            float v = 0;
            std::memcpy(&v, &s[0], sizeof(v));
            // Not a strict comparison: shares come in rising index order, so an equal maximum in a
            // later one replaces the earlier. It also lets a row of nothing but -infinity take an
            // index from its shares.
            if (v >= top) {
                top = v;
                at = s[1];
            }
        }
        static_cast<int32_t *>(dst->data)[r] = at;
    }
}

}  // namespace

ggml_tensor * argmax_rows(ggml_context * ctx, ggml_tensor * x, bool on_cpu) {
    // Rows may lie apart, since the op steps by nb[1], but the values within one must be packed
    // floats. The upper limit keeps indices within I32, and the row count must equal ne[1] because
    // the result has one dimension.
    if (!on_cpu || x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || ggml_nrows(x) != x->ne[1] ||
        x->ne[0] < kArgmaxMinRow || x->ne[0] > std::numeric_limits<int32_t>::max())
        return ggml_argmax(ctx, x);
    ggml_tensor * args[] = {x};
    ggml_tensor * shares = ggml_custom_4d(ctx, GGML_TYPE_I32, 2, kArgmaxShares, x->ne[1], 1, args, 1, argmax_shares_op,
                                          GGML_N_TASKS_MAX, nullptr);
    // The shares node is the join's source, so ggml finishes all shares before any row is joined.
    ggml_tensor * join_args[] = {shares};
    return ggml_custom_4d(ctx, GGML_TYPE_I32, x->ne[1], 1, 1, 1, join_args, 1, argmax_join_op, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe
