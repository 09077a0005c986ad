// One step of an LSTM layer as a CPU op of ours: the gate products read half-precision weights
// as they are stored (ggml's product would round the state to half precision too), and the
// cell follows in the same pass, where ggml spends a node and a barrier on each of its steps.
#include "parakeet.hpp"

#include "blocks/simd_math.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace transcribe::parakeet {

namespace {

// Threads divide the work by whole blocks, so lstm_op rounds the block count up and clips the last
// block to the real unit count.
constexpr int64_t kLstmBlock = 8;  // hidden units of one job

// Indices into dst->src; they must keep the order of args in lstm_step.
enum LstmArg { kLstmWx, kLstmWh, kLstmBias, kLstmX, kLstmH, kLstmC };

// F16C from CPUID leaf 1 (ECX bit 29): not every compiler's __builtin_cpu_supports names it.
bool lstm_cpu() {
    // A static local, so CPUID is queried on the first call and the answer is reused afterwards.
    static const bool yes = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return simd::have_avx2() && __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1u << 29)) != 0;
    }();
    return yes;
}

// Adds all eight lanes by folding: 8 to 4, 4 to 2, then 2 to 1.
__attribute__((target("avx2,fma"))) inline float lstm_hsum(__m256 v) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

// Eight weights widened to floats. i counts elements, not bytes, hence the doubling for the
// two-byte half type; rows need no alignment.
template <bool Half>
__attribute__((target("avx2,fma,f16c"))) inline __m256 lstm_load(const char * row, int64_t i) {
    if constexpr (Half) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i * 2)));
    } else {
        return _mm256_loadu_ps(reinterpret_cast<const float *>(row) + i);
    }
}

template <bool Half>
float lstm_value(const char * row, int64_t i) {
    if constexpr (Half) {
        return ggml_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t *>(row)[i]);
    } else {
        return reinterpret_cast<const float *>(row)[i];
    }
}

// out[q] += rows[q] · x over k values, for the four rows of one unit's gates.
template <bool Half>
__attribute__((target("avx2,fma,f16c"))) void lstm_dot4(const char * const rows[4], const float * x, int64_t k,
                                                        float out[4]) {
    // Two accumulators per row let the two multiply-adds of a 16-value step run without waiting on
    // each other.
    __m256 a[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    __m256 b[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    int64_t i = 0;
    for (; i + 16 <= k; i += 16) {
        const __m256 x0 = _mm256_loadu_ps(x + i), x1 = _mm256_loadu_ps(x + i + 8);
        for (int q = 0; q < 4; ++q) {
            a[q] = _mm256_fmadd_ps(lstm_load<Half>(rows[q], i), x0, a[q]);
            b[q] = _mm256_fmadd_ps(lstm_load<Half>(rows[q], i + 8), x1, b[q]);
        }
    }
    // Runs at most once. With k = 29 the loop above covers 0-15, this one 16-23, and the scalar
    // tail the last 5.
    for (; i + 8 <= k; i += 8) {
        const __m256 x0 = _mm256_loadu_ps(x + i);
        for (int q = 0; q < 4; ++q) a[q] = _mm256_fmadd_ps(lstm_load<Half>(rows[q], i), x0, a[q]);
    }
    for (int q = 0; q < 4; ++q) {
        float s = lstm_hsum(_mm256_add_ps(a[q], b[q]));
        // One value at a time, since a full vector load here would read past the end of the row.
        for (int64_t j = i; j < k; ++j) s += lstm_value<Half>(rows[q], j) * x[j];
        // Adding rather than assigning lets bias, the x product and the h product pile up in the
        // same four sums.
        out[q] += s;
    }
}

// For very negative v the exponential overflows to infinity and the result is 0, not NaN.
float lstm_sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// Called once per thread with its own ith. Each call writes only its own units but reads all of h,
// so the output must not overlap the inputs.
void lstm_op(ggml_tensor * dst, int ith, int nth, void * /*userdata*/) {
    const ggml_tensor * wx = dst->src[kLstmWx];
    const ggml_tensor * wh = dst->src[kLstmWh];
    const auto * bias = static_cast<const float *>(dst->src[kLstmBias]->data);
    const auto * x = static_cast<const float *>(dst->src[kLstmX]->data);
    const auto * h = static_cast<const float *>(dst->src[kLstmH]->data);
    const auto * c = static_cast<const float *>(dst->src[kLstmC]->data);
    const int64_t units = dst->ne[0], k_x = wx->ne[0];
    auto * h_out = static_cast<float *>(dst->data);
    float * c_out = h_out + units;
    const int64_t blocks = (units + kLstmBlock - 1) / kLstmBlock;
    // Contiguous shares without gaps or overlap: 20 units make 3 blocks, and two threads take
    // block 0 and blocks 1-2. With more threads than blocks, some get an empty range.
    for (int64_t block = blocks * ith / nth; block < blocks * (ith + 1) / nth; ++block) {
        for (int64_t j = block * kLstmBlock; j < std::min(units, (block + 1) * kLstmBlock); ++j) {
            float g[4];
            const char * rx[4];
            const char * rh[4];
            for (int q = 0; q < 4; ++q) {
                g[q] = bias[q * units + j];
                // The 4H rows are grouped by gate, then by unit: with 640 units, gate 2 of unit 3
                // is row 1283. Stepping by nb[1] respects the tensor's own row stride.
                rx[q] = static_cast<const char *>(wx->data) + (q * units + j) * wx->nb[1];
                rh[q] = static_cast<const char *>(wh->data) + (q * units + j) * wh->nb[1];
            }
            // Tested separately for each matrix, so wx and wh may differ in type.
            if (wx->type == GGML_TYPE_F16) {
                lstm_dot4<true>(rx, x, k_x, g);
            } else {
                lstm_dot4<false>(rx, x, k_x, g);
            }
            if (wh->type == GGML_TYPE_F16) {
                lstm_dot4<true>(rh, h, units, g);
            } else {
                lstm_dot4<false>(rh, h, units, g);
            }
            // Gates in the order input, forget, cell, output.
            const float cell = lstm_sigmoid(g[1]) * c[j] + lstm_sigmoid(g[0]) * std::tanh(g[2]);
            c_out[j] = cell;
            // The output gate scales the new cell value, not the previous c[j].
            h_out[j] = lstm_sigmoid(g[3]) * std::tanh(cell);
        }
    }
}

// Contiguity matters because lstm_op indexes the data as a flat float array; the shape itself is
// free.
bool lstm_vector(const ggml_tensor * t, int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_nelements(t) == n && ggml_is_contiguous(t);
}

// Elements within a row must be adjacent for the vector loads; the row stride is left unchecked
// because lstm_op reads it from nb[1].
bool lstm_weight(const ggml_tensor * t, int64_t k, int64_t rows) {
    return t != nullptr && (t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_F32) && ggml_n_dims(t) == 2 &&
           t->ne[0] == k && t->ne[1] == rows && t->nb[0] == ggml_type_size(t->type);
}

}  // namespace

bool lstm_step_available() { return lstm_cpu(); }

// Only adds a node to the graph; the arithmetic happens when the graph is computed, and lstm_op
// then reads the inputs through their data pointers without further checks.
ggml_tensor * lstm_step(ggml_context * ctx, ggml_tensor * wx, ggml_tensor * wh, ggml_tensor * bias, ggml_tensor * x,
                        ggml_tensor * h, ggml_tensor * c) {
    // h and x are tested here because their element counts are taken next, before lstm_vector can
    // reject a null.
    if (!lstm_cpu() || h == nullptr || x == nullptr) return nullptr;
    const int64_t units = ggml_nelements(h), k_x = ggml_nelements(x);
    if (units < 1 || !lstm_vector(h, units) || !lstm_vector(c, units) || !lstm_vector(x, k_x) ||
        !lstm_vector(bias, 4 * units) || !lstm_weight(wx, k_x, 4 * units) || !lstm_weight(wh, units, 4 * units))
        return nullptr;
    ggml_tensor * args[] = {wx, wh, bias, x, h, c};
    // Two columns of H values, h first. The task maximum leaves the thread count to ggml, which
    // passes it to lstm_op as nth.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, units, 2, 1, 1, args, 6, lstm_op, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe::parakeet
