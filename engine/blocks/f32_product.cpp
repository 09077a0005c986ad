// The single-precision product op; see f32_product.hpp.
#include "blocks/f32_product.hpp"

#include "blocks/fused_ops.hpp"
#include "blocks/gelu.hpp"
#include "blocks/simd_math.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace transcribe {

// Named, as the sources of a unity batch share their anonymous namespace.
namespace f32_op {

constexpr int kCols = 16;            // activation rows of one job: two vectors
constexpr int kRows = 6;             // weight rows of one register tile
constexpr int64_t kRowChunk = 24;    // weight rows of one job (wide chunks aside)
constexpr int64_t kDepthSpan = 256;  // values of a row taken in one pass (the job's part stays in L1)
// Below this many chunks of weight rows a thread, a job takes a group of the activation blocks
// only, and the groups give the threads about kSplitJobsPerThread jobs each. Its chunk is then
// as wide as kWideChunkBytes of weights allow, up to kWideRowChunk rows.
constexpr int64_t kJobsPerThread = 4;
constexpr int64_t kSplitJobsPerThread = 16;
constexpr int64_t kWideRowChunk = 96;
constexpr int64_t kWideChunkBytes = 128 * 1024;
// The product's userdata when it takes the GELU of its sums (null when not).
void * const kGelu = reinterpret_cast<void *>(uintptr_t{1});

static_assert(kCols == 16, "the register tile holds 16 lanes");

// s[r * 16 + lane] (+)= weight row r · activation row lane, for R weight rows.
// `next`: the weight rows to prefetch meanwhile (null: none).
template <int R>
__attribute__((target("avx2,fma"))) void tile(const float * w, int64_t stride, int64_t depth, const float * xt,
                                              float * s, bool accumulate, const float * next) {
    simd::rows_by_16_lanes<R>(w, stride, depth, xt, s, accumulate, next);
}

using TileFn = void (*)(const float *, int64_t, int64_t, const float *, float *, bool, const float *);
static_assert(simd::kPrefetchRows == kRows, "a prefetch covers one register tile of rows");
constexpr TileFn kTiles[kRows] = {tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};

// xt[c * 16 + i] = value c of activation row i for `count` rows of k values (row i at
// x + i * k), zero for the rest.
__attribute__((target("avx2,fma"))) void pack_columns(const float * x, int64_t k, int64_t count, float * xt) {
    int64_t c = 0;
    if (count == kCols)
        for (; c + 8 <= k; c += 8)
            for (int64_t i = 0; i < kCols; i += 8) {
                __m256 v[8];
                for (int j = 0; j < 8; ++j) v[j] = _mm256_loadu_ps(x + (i + j) * k + c);
                simd::transpose8(v, v);
                for (int l = 0; l < 8; ++l) _mm256_storeu_ps(xt + (c + l) * kCols + i, v[l]);
            }
    for (int64_t i = 0; i < kCols; ++i) {
        if (i < count) {
            const float * row = x + i * k;
            for (int64_t j = c; j < k; ++j) xt[j * kCols + i] = row[j];
        } else {
            for (int64_t j = c; j < k; ++j) xt[j * kCols + i] = 0.0f;
        }
    }
}

// After the packed blocks, the product's job counter (the packing node clears it; ggml's barrier
// after that node orders the clearing before the product).
int64_t * job_counter(float * xt, int64_t k, int64_t blocks) {
    return reinterpret_cast<int64_t *>(xt + blocks * k * kCols);
}

// The activation rows x [k, m] (m the rows of all of x's outer dimensions) packed by blocks of
// 16 (pack_columns), block b at b * k * 16 floats; the blocks shared among the threads.
void pack_op(ggml_tensor * dst, int ith, int nth, void * /*userdata*/) {
    const ggml_tensor * x = dst->src[0];
    const int64_t k = x->ne[0], m = ggml_nrows(x), blocks = (m + kCols - 1) / kCols;
    const auto * xd = static_cast<const float *>(x->data);
    auto * xt = static_cast<float *>(dst->data);
    if (ith == 0) *job_counter(xt, k, blocks) = 0;
    for (int64_t b = ith; b < blocks; b += nth)
        pack_columns(xd + b * kCols * k, k, std::min<int64_t>(kCols, m - b * kCols), xt + b * k * kCols);
}

// A convolution's activation rows packed as pack_op packs rows: row t holds x[c, t * stride + j -
// padding] at c * width + j (zero outside x) for x [c_in, t_in]; the kernel (src[1]) gives the
// width. The stride, padding and output frames are in the userdata (conv_params).
constexpr int kConvShift = 8;
constexpr int kFramesShift = 16;

void * conv_params(int stride, int padding, int64_t frames) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(stride) | static_cast<uintptr_t>(padding) << kConvShift |
                                    static_cast<uintptr_t>(frames) << kFramesShift);
}

void conv_pack_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * x = dst->src[0];
    const auto params = reinterpret_cast<uintptr_t>(userdata);
    const auto stride = static_cast<int64_t>(params & 0xff),
               padding = static_cast<int64_t>((params >> kConvShift) & 0xff);
    const auto frames = static_cast<int64_t>(params >> kFramesShift);
    const int64_t width = dst->src[1]->ne[0], c_in = x->ne[0], t_in = x->ne[1], k = width * c_in;
    const int64_t blocks = (frames + kCols - 1) / kCols;
    const auto * xd = static_cast<const float *>(x->data);
    auto * xt = static_cast<float *>(dst->data);
    if (ith == 0) *job_counter(xt, k, blocks) = 0;
    for (int64_t b = ith; b < blocks; b += nth) {
        float * block = xt + b * k * kCols;
        for (int64_t i = 0; i < kCols; ++i) {
            const int64_t t = b * kCols + i;
            for (int64_t j = 0; j < width; ++j) {
                const int64_t from = t * stride + j - padding;
                const bool inside = t < frames && from >= 0 && from < t_in;
                const float * frame = inside ? xd + from * c_in : nullptr;
                for (int64_t c = 0; c < c_in; ++c) block[(c * width + j) * kCols + i] = inside ? frame[c] : 0.0f;
            }
        }
    }
}

// A product's jobs: chunks of `rows` weight rows, each over groups of `per_group` activation
// blocks. One group where the chunks give the threads enough jobs or the weights are the larger
// operand (each group reads them again); where few weight rows meet more activation rows, wider
// chunks read the activations fewer times and the blocks are cut.
struct Jobs {
    int64_t rows, chunks, groups, per_group;
};

Jobs jobs_of(int64_t n, int64_t k, int64_t blocks, int nth) {
    const int64_t threads = std::max(nth, 1);
    Jobs j{kRowChunk, (n + kRowChunk - 1) / kRowChunk, 1, blocks};
    if (j.chunks >= kJobsPerThread * threads || blocks * kCols <= n) return j;
    const int64_t fit = kWideChunkBytes / (static_cast<int64_t>(sizeof(float)) * k) / kRows * kRows;
    j.rows = std::clamp(fit, kRowChunk, kWideRowChunk);
    j.chunks = (n + j.rows - 1) / j.rows;
    j.groups = std::clamp((kSplitJobsPerThread * threads + j.chunks - 1) / j.chunks, int64_t{1}, blocks);
    j.per_group = (blocks + j.groups - 1) / j.groups;
    return j;
}

// out[lane * n + r] = s[r * 16 + lane] (+ bias[r]) for 16 lanes and `rows` rows (a multiple of
// 8), by 8 x 8 transposes: the sums leave the tile as whole output rows.
__attribute__((target("avx2,fma"))) void store_transposed(const float * s, int64_t rows, const float * bias,
                                                          float * out, int64_t n) {
    for (int64_t r = 0; r < rows; r += 8) {
        for (int64_t lane = 0; lane < kCols; lane += 8) {
            __m256 v[8];
            for (int j = 0; j < 8; ++j) v[j] = _mm256_loadu_ps(s + (r + j) * kCols + lane);
            simd::transpose8(v, v);
            if (bias != nullptr) {
                const __m256 bv = _mm256_loadu_ps(bias + r);
                for (auto & x : v) x = _mm256_add_ps(x, bv);
            }
            for (int l = 0; l < 8; ++l) _mm256_storeu_ps(out + (lane + l) * n + r, v[l]);
        }
    }
}

// The weight rows a job's first block takes after the tile at row r and depth c: the next tile of
// the chunk [r0, r_end) at the same depth, else the chunk's first tile at the next depth, else
// the next chunk's first rows. That block reads the chunk for the first time (from memory, as a
// run's weights outgrow the caches); the later blocks find it in the second-level cache.
const float * next_tile(const float * wd, int64_t k, int64_t n, int64_t r0, int64_t r_end, int64_t r, int64_t c) {
    if (r + kRows < r_end) return wd + (r + kRows) * k + c;
    if (c + kDepthSpan < k) return wd + r0 * k + c + kDepthSpan;
    return r_end < n ? wd + r_end * k : nullptr;
}

// dst = w · x for w [k, n] and the packed rows of x, dst's rows; plus the bias (src[3], when
// there) and through the GELU when the userdata is set. A job is a chunk of weight rows over a
// group of activation blocks (its weights stay in the second-level cache); each thread takes
// the next job left, so one that loses its core holds up no more than the job it has.
void f32_product_op(ggml_tensor * dst, int /*ith*/, int nth, void * userdata) {
    const ggml_tensor * w = dst->src[0];
    const int64_t k = w->ne[0], n = w->ne[1], m = ggml_nrows(dst);
    const auto * wd = static_cast<const float *>(w->data);
    auto * xt = static_cast<float *>(dst->src[2]->data);
    const float * bias = dst->src[3] != nullptr ? static_cast<const float *>(dst->src[3]->data) : nullptr;
    const bool gelu = userdata != nullptr;
    auto * out = static_cast<float *>(dst->data);
    const int64_t blocks = (m + kCols - 1) / kCols;
    const Jobs jobs = jobs_of(n, k, blocks, nth);
    float s[kWideRowChunk * kCols];
    float row[kWideRowChunk];
    std::atomic_ref<int64_t> next(*job_counter(xt, k, blocks));
    // Jobs running side by side take the groups of one chunk: their writes share no cache line.
    for (int64_t job = next.fetch_add(1, std::memory_order_relaxed); job < jobs.chunks * jobs.groups;
         job = next.fetch_add(1, std::memory_order_relaxed)) {
        const int64_t chunk = job / jobs.groups, group = job % jobs.groups;
        const int64_t r0 = chunk * jobs.rows, r_end = std::min(n, r0 + jobs.rows);
        const int64_t b_end = std::min(blocks, (group + 1) * jobs.per_group);
        const int64_t b_first = group * jobs.per_group;
        for (int64_t b = b_first; b < b_end; ++b) {
            const float * xb = xt + b * k * kCols;
            for (int64_t c = 0; c < k; c += kDepthSpan)
                for (int64_t r = r0; r < r_end; r += kRows)
                    kTiles[std::min<int64_t>(kRows, r_end - r) - 1](
                        wd + r * k + c, k, std::min(kDepthSpan, k - c), xb + c * kCols, s + (r - r0) * kCols, c > 0,
                        b == b_first ? next_tile(wd, k, n, r0, r_end, r, c) : nullptr);
            const int64_t c0 = b * kCols, count = std::min<int64_t>(kCols, m - c0);
            if (!gelu && count == kCols && (r_end - r0) % 8 == 0) {
                store_transposed(s, r_end - r0, bias != nullptr ? bias + r0 : nullptr, out + c0 * n + r0, n);
                continue;
            }
            if (bias == nullptr && !gelu) {
                for (int64_t i = 0; i < count; ++i)
                    for (int64_t r = r0; r < r_end; ++r) out[(c0 + i) * n + r] = s[(r - r0) * kCols + i];
                continue;
            }
            for (int64_t i = 0; i < count; ++i) {
                for (int64_t r = r0; r < r_end; ++r)
                    row[r - r0] = s[(r - r0) * kCols + i] + (bias != nullptr ? bias[r] : 0.0f);
                if (gelu) gelu_erf_row(row, out + (c0 + i) * n + r0, r_end - r0);
                else std::memcpy(out + (c0 + i) * n + r0, row, static_cast<size_t>(r_end - r0) * sizeof(float));
            }
        }
    }
}

}  // namespace f32_op

ggml_tensor * f32_mul_mat(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, bool on_cpu) {
    const bool fit = w->type == GGML_TYPE_F32 && ggml_is_contiguous(w) && ggml_n_dims(w) <= 2 &&
                     x->type == GGML_TYPE_F32 && x->ne[0] == w->ne[0] && w->ne[0] > 0;
    if (!on_cpu || !simd::have_avx2() || !fit) return ggml_mul_mat(ctx, w, x);
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    const int64_t blocks = (ggml_nrows(x) + f32_op::kCols - 1) / f32_op::kCols;
    ggml_tensor * pack_args[] = {x};
    ggml_tensor * packed = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0] * f32_op::kCols, blocks + 1, 1, 1, pack_args, 1,
                                          f32_op::pack_op, GGML_N_TASKS_MAX, nullptr);
    ggml_tensor * args[] = {w, x, packed};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 3, f32_op::f32_product_op,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor * f32_conv1d(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * bias, ggml_tensor * x, int stride,
                         int padding, bool gelu, bool on_cpu) {
    if (!on_cpu || !simd::have_avx2() || kernel->type != GGML_TYPE_F32 || !ggml_is_contiguous(kernel) ||
        ggml_n_dims(kernel) > 3 || x->type != GGML_TYPE_F32 || ggml_n_dims(x) > 2 || x->ne[0] != kernel->ne[1] ||
        stride < 1 || stride > 0xff || padding < 0 || padding > 0xff)
        return nullptr;
    const int64_t c_out = kernel->ne[2];
    if (bias != nullptr && (bias->type != GGML_TYPE_F32 || ggml_nelements(bias) != c_out || !ggml_is_contiguous(bias)))
        return nullptr;
    const int64_t frames = (x->ne[1] + 2 * padding - kernel->ne[0]) / stride + 1;
    if (frames < 1) return nullptr;
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    const int64_t k = kernel->ne[0] * kernel->ne[1], blocks = (frames + f32_op::kCols - 1) / f32_op::kCols;
    ggml_tensor * pack_args[] = {x, kernel};
    ggml_tensor * packed =
        ggml_custom_4d(ctx, GGML_TYPE_F32, k * f32_op::kCols, blocks + 1, 1, 1, pack_args, 2, f32_op::conv_pack_op,
                       GGML_N_TASKS_MAX, f32_op::conv_params(stride, padding, frames));
    ggml_tensor * args[] = {ggml_reshape_2d(ctx, kernel, k, c_out), x, packed, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, c_out, frames, 1, 1, args, bias != nullptr ? 4 : 3,
                          f32_op::f32_product_op, GGML_N_TASKS_MAX, gelu ? f32_op::kGelu : nullptr);
}

double f32_product_flop(const ggml_tensor * node) {
    if (!is_custom_op(node, f32_op::f32_product_op)) return 0.0;
    return 2.0 * static_cast<double>(node->src[0]->ne[0]) * static_cast<double>(ggml_nelements(node));
}

}  // namespace transcribe
