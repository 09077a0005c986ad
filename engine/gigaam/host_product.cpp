// The head's host matrices at their stored types, their row products and the decoder's team of
// threads. A row's product is one thread's, its sums in one order whatever the thread count.
#include "blocks/int8_product.hpp"
#include "gigaam.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Stores the decoder head's matrices in their file types, multiplies rows of them by a vector, and
// supplies the threads that share such work. host_matrix fetches a tensor once; host_rows then
// picks a vector kernel by stored type, or widens each row and sums it in scalar order. DecodeTeam
// publishes a job through a generation counter and waits on a count of unfinished workers. A row
// is computed whole by one call, so splitting a range among threads does not alter its value.
#define ORVI_GIGAAM_X86 1
#else
#define ORVI_GIGAAM_X86 0
#endif

namespace transcribe::gigaam {
namespace {

constexpr int64_t kQ8Block = 32;
constexpr size_t kQ8BlockBytes = sizeof(ggml_fp16_t) + kQ8Block;  // scale, then 32 values

// For 640 columns: 1280 bytes as F16, 20 blocks of 34 or 680 bytes as Q8_0, and 2560 as F32. The
// Q8_0 figure is right only when cols is a multiple of 32.
size_t stored_row_bytes(ggml_type type, int64_t cols) {
    if (type == GGML_TYPE_F16) return static_cast<size_t>(cols) * sizeof(ggml_fp16_t);
    if (type == GGML_TYPE_Q8_0) return static_cast<size_t>(cols / kQ8Block) * kQ8BlockBytes;
    return static_cast<size_t>(cols) * sizeof(float);
}

// Sums in k order, as the portable path has always taken them.
float dot_in_order(const float * w, const float * x, int64_t n) {
    float acc = 0.0f;
    for (int64_t k = 0; k < n; ++k) acc += w[k] * x[k];
    return acc;
}

#if ORVI_GIGAAM_X86
// Adds the upper four lanes to the lower four, then folds twice more. This fixed order is part of
// the rounding of each dot product.
__attribute__((target("avx2,fma"))) float hsum8(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Four accumulators let multiply-adds overlap instead of each waiting for the last. With n = 43,
// the first loop takes 32 values, the second 8 and the scalar tail 3. Regrouping the sums would
// change the low bits of results.
__attribute__((target("avx2,fma"))) float dot_f32_avx2(const float * w, const float * x, int64_t n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    int64_t k = 0;
    for (; k + 32 <= n; k += 32) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + k), _mm256_loadu_ps(x + k), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + k + 8), _mm256_loadu_ps(x + k + 8), a1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(w + k + 16), _mm256_loadu_ps(x + k + 16), a2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(w + k + 24), _mm256_loadu_ps(x + k + 24), a3);
    }
    for (; k + 8 <= n; k += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + k), _mm256_loadu_ps(x + k), a0);
    float acc = hsum8(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    for (; k < n; ++k) acc += w[k] * x[k];
    return acc;
}

// Half-precision values widen to single precision exactly.
__attribute__((target("avx2,fma,f16c"))) __m256 load_half(const ggml_fp16_t * p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

__attribute__((target("avx2,fma,f16c"))) float dot_f16_avx2(const ggml_fp16_t * w, const float * x, int64_t n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    int64_t k = 0;
    for (; k + 32 <= n; k += 32) {
        a0 = _mm256_fmadd_ps(load_half(w + k), _mm256_loadu_ps(x + k), a0);
        a1 = _mm256_fmadd_ps(load_half(w + k + 8), _mm256_loadu_ps(x + k + 8), a1);
        a2 = _mm256_fmadd_ps(load_half(w + k + 16), _mm256_loadu_ps(x + k + 16), a2);
        a3 = _mm256_fmadd_ps(load_half(w + k + 24), _mm256_loadu_ps(x + k + 24), a3);
    }
    for (; k + 8 <= n; k += 8) a0 = _mm256_fmadd_ps(load_half(w + k), _mm256_loadu_ps(x + k), a0);
    float acc = hsum8(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    for (; k < n; ++k) acc += ggml_fp16_to_fp32(w[k]) * x[k];
    return acc;
}

// Eight Q8_0 values: the bytes times the block's scale, exact in single precision (an 11-bit by
// 8-bit product), as ggml dequantises them.
__attribute__((target("avx2,fma,f16c"))) __m256 q8_values(__m128i bytes, __m256 d) {
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes)), d);
}

// There is no tail loop: n must be a multiple of 32, which host_matrix ensures before keeping Q8_0
// bytes.
__attribute__((target("avx2,fma,f16c"))) float dot_q8_0_avx2(const uint8_t * row, const float * x, int64_t n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int64_t b = 0; b < n / kQ8Block; ++b, row += kQ8BlockBytes) {
        ggml_fp16_t half;
        // Blocks are 34 bytes long within a byte buffer, so the scale is copied out and the values
        // are read with unaligned loads.
        std::memcpy(&half, row, sizeof half);
        const __m256 d = _mm256_set1_ps(ggml_fp16_to_fp32(half));
        const auto * q = reinterpret_cast<const __m128i *>(row + sizeof half);
        const __m128i lo = _mm_loadu_si128(q), hi = _mm_loadu_si128(q + 1);
        const float * xb = x + b * kQ8Block;
        a0 = _mm256_fmadd_ps(q8_values(lo, d), _mm256_loadu_ps(xb), a0);
        // The widening reads only the low eight bytes, so the shift brings the upper eight down.
        a1 = _mm256_fmadd_ps(q8_values(_mm_srli_si128(lo, 8), d), _mm256_loadu_ps(xb + 8), a1);
        a2 = _mm256_fmadd_ps(q8_values(hi, d), _mm256_loadu_ps(xb + 16), a2);
        a3 = _mm256_fmadd_ps(q8_values(_mm_srli_si128(hi, 8), d), _mm256_loadu_ps(xb + 24), a3);
    }
    return hsum8(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
}
#endif

bool vector_kernels() {
#if ORVI_GIGAAM_X86
    // The processor is queried once, on first use; initialising a local static is thread-safe, so
    // workers may get here together.
    static const bool on = int8::avx2_available();
    return on;
#else
    return false;
#endif
}

}  // namespace

// Rows come from integer division, so 7 values with 3 columns count as 2 rows. A column count of
// zero or less gives an empty matrix.
HostMatrix HostMatrix::of_f32(std::vector<float> values, int64_t cols) {
    HostMatrix m;
    m.cols = cols;
    m.rows = cols > 0 ? static_cast<int64_t>(values.size()) / cols : 0;
    m.f32 = std::move(values);
    return m;
}

// The caller ensures that r is in range and that out has room for cols values. Stored rows are
// taken to lie back to back.
void HostMatrix::row(int64_t r, float * out) const {
    if (type == GGML_TYPE_F32) {
        std::copy_n(f32.data() + r * cols, cols, out);
        return;
    }
    const uint8_t * p = raw.data() + static_cast<size_t>(r) * stored_row_bytes(type, cols);
    if (type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t *>(p), out, cols);
        return;
    }
    for (int64_t b = 0; b < cols / kQ8Block; ++b, p += kQ8BlockBytes) {
        ggml_fp16_t half;
        std::memcpy(&half, p, sizeof half);
        const float d = ggml_fp16_to_fp32(half);
        const auto * q = reinterpret_cast<const int8_t *>(p + sizeof half);
        for (int64_t i = 0; i < kQ8Block; ++i) out[b * kQ8Block + i] = static_cast<float>(q[i]) * d;
    }
}

std::vector<float> HostMatrix::to_f32() const {
    if (type == GGML_TYPE_F32) return f32;
    std::vector<float> out(static_cast<size_t>(rows * cols));
    for (int64_t r = 0; r < rows; ++r) row(r, out.data() + r * cols);
    return out;
}

// A null tensor gives an empty matrix. Dimensions past the first are flattened into rows.
HostMatrix host_matrix(const ggml_tensor * t) {
    HostMatrix m;
    if (t == nullptr) return m;
    m.cols = t->ne[0];
    m.rows = ggml_nrows(t);
    if (t->type == GGML_TYPE_F16 || (t->type == GGML_TYPE_Q8_0 && m.cols % kQ8Block == 0)) {
        m.type = t->type;
        m.raw.resize(ggml_nbytes(t));
        ggml_backend_tensor_get(t, m.raw.data(), 0, m.raw.size());
        return m;
    }
    tensor_to_host_f32(t, m.f32);
    // If nothing was converted, the sizes are cleared too, so that empty() reports it and no row
    // is read from an empty buffer.
    if (m.f32.empty()) m.rows = m.cols = 0;
    return m;
}

// Writes only out[first] to out[last - 1], so threads with disjoint ranges can share out, but each
// needs its own scratch. Scratch is touched only on the scalar path for types other than F32. The
// vector and scalar paths sum in different orders and may differ in the last bits.
void host_rows(const HostMatrix & w, const float * bias, const float * x, int64_t first, int64_t last, float * out,
               float * scratch) {
    const int64_t n = w.cols;
    for (int64_t r = first; r < last; ++r) {
        float acc = 0.0f;
#if ORVI_GIGAAM_X86
        if (vector_kernels()) {
            if (w.type == GGML_TYPE_F32) acc = dot_f32_avx2(w.f32.data() + r * n, x, n);
            else if (w.type == GGML_TYPE_F16)
                acc = dot_f16_avx2(reinterpret_cast<const ggml_fp16_t *>(w.raw.data()) + r * n, x, n);
            else acc = dot_q8_0_avx2(w.raw.data() + static_cast<size_t>(r) * stored_row_bytes(w.type, n), x, n);
            out[r] = (bias != nullptr ? bias[r] : 0.0f) + acc;
            continue;
        }
#endif
        const float * row = w.f32.data() + r * n;
        if (w.type != GGML_TYPE_F32) {
            w.row(r, scratch);
            row = scratch;
        }
        acc = dot_in_order(row, x, n);
        out[r] = (bias != nullptr ? bias[r] : 0.0f) + acc;
    }
}

// Starts one thread fewer than the size, since the caller is member 0; a count below 1 becomes 1.
// The other members are initialised before this body runs, so a worker can use them at once.
DecodeTeam::DecodeTeam(int threads) : size_(std::max(1, threads)) {
    for (int i = 1; i < size_; ++i) workers_.emplace_back([this, i] { work(i); });
}

DecodeTeam::~DecodeTeam() {
    // The flag is set before the counter moves: a worker that sees the new generation with acquire
    // order also sees the flag.
    stop_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (std::thread & t : workers_) t.join();
}

// For one calling thread at a time, because job_ and pending_ hold a single job. Only the job's
// address is kept, which is enough because run does not return until each worker has finished with
// it.
void DecodeTeam::run(const std::function<void(int, int)> & job) {
    if (size_ == 1) {
        job(0, 1);
        return;
    }
    job_ = &job;
    // Must come before the generation changes, or a quick worker could decrement the count before
    // it is set.
    pending_.store(size_ - 1, std::memory_order_relaxed);
    // Publishes job_ and pending_: the release here pairs with the acquire load in work.
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    job(0, size_);
    while (pending_.load(std::memory_order_acquire) != 0) pause();
}

void DecodeTeam::pause() {
#if ORVI_GIGAAM_X86
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Each worker remembers the last generation it served and compares only for inequality, so counter
// wrap-around does not matter. No generation is skipped, because run waits for all workers before
// the next can begin.
void DecodeTeam::work(int ith) {
    uint32_t seen = 0;
    for (;;) {
        uint32_t now = generation_.load(std::memory_order_acquire);
        // A short spin keeps a worker ready between the steps of one frame; then it sleeps.
        for (int spin = 0; now == seen; ++spin) {
            if (spin < kSpins) pause();
            else generation_.wait(seen, std::memory_order_acquire);
            now = generation_.load(std::memory_order_acquire);
        }
        seen = now;
        // Checked before the job is used, since the destructor raises the generation without
        // supplying one.
        if (stop_.load(std::memory_order_relaxed)) return;
        (*job_)(ith, size_);
        // The release makes this worker's results visible to the caller once it reads zero. The
        // job may be gone after this, so nothing below may use it.
        pending_.fetch_sub(1, std::memory_order_release);
    }
}

}  // namespace transcribe::gigaam
