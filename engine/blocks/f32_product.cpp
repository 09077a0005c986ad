// The single-precision product op; see f32_product.hpp.
#include "blocks/f32_product.hpp"

#include "blocks/simd_math.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace transcribe {

// Named, as the sources of a unity batch share their anonymous namespace.
namespace f32_op {

constexpr int kCols = 16;            // activation rows of one job: two vectors
constexpr int kRows = 6;             // weight rows of one register tile
constexpr int64_t kRowChunk = 24;    // weight rows of one job
constexpr int64_t kDepthSpan = 256;  // values of a row taken in one pass (the job's part stays in L1)

static_assert(kCols == 16, "the register tile holds 16 lanes");

// s[r * 16 + lane] (+)= weight row r · activation row lane, for R weight rows.
template <int R>
__attribute__((target("avx2,fma"))) void tile(const float * w, int64_t stride, int64_t depth, const float * xt,
                                              float * s, bool accumulate) {
    simd::rows_by_16_lanes<R>(w, stride, depth, xt, s, accumulate);
}

using TileFn = void (*)(const float *, int64_t, int64_t, const float *, float *, bool);
constexpr TileFn kTiles[kRows] = {tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};

// xt[c * 16 + i] = value c of activation row i for `count` rows of k values (row i at
// x + i * k), zero for the rest.
void pack_columns(const float * x, int64_t k, int64_t count, float * xt) {
    for (int64_t i = 0; i < kCols; ++i) {
        if (i < count) {
            const float * row = x + i * k;
            for (int64_t c = 0; c < k; ++c) xt[c * kCols + i] = row[c];
        } else {
            for (int64_t c = 0; c < k; ++c) xt[c * kCols + i] = 0.0f;
        }
    }
}

// The activation rows x [k, m] (m the rows of all of x's outer dimensions) packed by blocks of
// 16 (pack_columns), block b at b * k * 16 floats; the blocks shared among the threads.
void pack_op(ggml_tensor * dst, int ith, int nth, void * /*userdata*/) {
    const ggml_tensor * x = dst->src[0];
    const int64_t k = x->ne[0], m = ggml_nrows(x), blocks = (m + kCols - 1) / kCols;
    const auto * xd = static_cast<const float *>(x->data);
    auto * xt = static_cast<float *>(dst->data);
    for (int64_t b = ith; b < blocks; b += nth)
        pack_columns(xd + b * kCols * k, k, std::min<int64_t>(kCols, m - b * kCols), xt + b * k * kCols);
}

// dst = w · x for w [k, n] and the packed rows of x. A job is a chunk of weight rows over all
// activation rows (its weights stay in the second-level cache), taken by the threads in turn.
void f32_product_op(ggml_tensor * dst, int ith, int nth, void * /*userdata*/) {
    const ggml_tensor * w = dst->src[0];
    const ggml_tensor * x = dst->src[1];
    const int64_t k = w->ne[0], n = w->ne[1], m = ggml_nrows(x);
    const auto * wd = static_cast<const float *>(w->data);
    const auto * xt = static_cast<const float *>(dst->src[2]->data);
    auto * out = static_cast<float *>(dst->data);
    const int64_t chunks = (n + kRowChunk - 1) / kRowChunk, blocks = (m + kCols - 1) / kCols;
    float s[kRowChunk * kCols];
    for (int64_t chunk = ith; chunk < chunks; chunk += nth) {
        const int64_t r0 = chunk * kRowChunk, r_end = std::min(n, r0 + kRowChunk);
        for (int64_t b = 0; b < blocks; ++b) {
            const float * xb = xt + b * k * kCols;
            for (int64_t c = 0; c < k; c += kDepthSpan)
                for (int64_t r = r0; r < r_end; r += kRows)
                    kTiles[std::min<int64_t>(kRows, r_end - r) - 1](wd + r * k + c, k, std::min(kDepthSpan, k - c),
                                                                    xb + c * kCols, s + (r - r0) * kCols, c > 0);
            const int64_t c0 = b * kCols, count = std::min<int64_t>(kCols, m - c0);
            for (int64_t i = 0; i < count; ++i)
                for (int64_t r = r0; r < r_end; ++r) out[(c0 + i) * n + r] = s[(r - r0) * kCols + i];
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
    ggml_tensor * packed = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0] * f32_op::kCols, blocks, 1, 1, pack_args, 1,
                                          f32_op::pack_op, GGML_N_TASKS_MAX, nullptr);
    ggml_tensor * args[] = {w, x, packed};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 3, f32_op::f32_product_op,
                          GGML_N_TASKS_MAX, nullptr);
}

double f32_product_flop(const ggml_tensor * node) {
    if (node == nullptr || node->op != GGML_OP_CUSTOM) return 0.0;
    ggml_custom_op_t fun = nullptr;
    std::memcpy(&fun, node->op_params, sizeof(fun));
    if (fun != f32_op::f32_product_op) return 0.0;
    return 2.0 * static_cast<double>(node->src[0]->ne[0]) * static_cast<double>(ggml_nelements(node));
}

}  // namespace transcribe
