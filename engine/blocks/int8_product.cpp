#include "blocks/int8_product.hpp"

#include "api.hpp"
#include "debug.hpp"
#include "threads.hpp"

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVI_INT8_X86 1
#else
#define ORVI_INT8_X86 0
#endif

namespace transcribe {
namespace int8 {
namespace {

// A weight block of one group: 8 scales, then 16 steps of 8 rows x 2 values.
constexpr size_t kWeightBlockBytes = kGroup * sizeof(float) + kGroup * kBlock * sizeof(int16_t);
constexpr int kSteps = static_cast<int>(kBlock / 2);
constexpr int kPanelGroups = 4;  // weight groups of one tile
constexpr int kTileCols = 3;     // activation rows of one tile
constexpr int64_t kColChunk = 48;
constexpr int64_t kBlockChunk = 8;  // blocks of one pass over a tile row (the panel's part stays in L1)
// Weights are the Q8_0 blocks' 8 bits; activations take 16, whose products with 8-bit weights
// still sum exactly in 32 bits over a block (32 x 128 x 32767 < 2^31).
constexpr float kActivationLevels = 32767.0f;

int64_t blocks_of(int64_t k) { return (k + kBlock - 1) / kBlock; }
int64_t groups_of(int64_t n) { return (n + kGroup - 1) / kGroup; }

size_t group_bytes(int64_t k) { return static_cast<size_t>(blocks_of(k)) * kWeightBlockBytes; }

struct Row {
    const int16_t * values;
    const float * scales;
};

Row activation_row(const void * xq, int64_t k, int64_t c) {
    const auto * base = static_cast<const uint8_t *>(xq) + static_cast<size_t>(c) * quantised_row_bytes(k);
    const int64_t nb = blocks_of(k);
    return {reinterpret_cast<const int16_t *>(base),
            reinterpret_cast<const float *>(base + static_cast<size_t>(nb * kBlock) * sizeof(int16_t))};
}

// Quantises one block of up to 32 values (the rest zero) to +-levels: scale amax / levels,
// values rounded to the nearest (ties to even).
float quantise_block_scalar(const float * x, int64_t count, float levels, int16_t * q) {
    float amax = 0.0f;
    for (int64_t i = 0; i < count; ++i) amax = std::max(amax, std::fabs(x[i]));
    const float d = amax / levels;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    for (int64_t i = 0; i < kBlock; ++i) {
        const float v = i < count ? std::nearbyint(x[i] * id) : 0.0f;
        q[i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));  // as vpackssdw saturates
    }
    return d;
}

// Writes row r of a group's blocks from 32 values per block.
void put_group_row(uint8_t * group, int64_t nb, int r, int64_t b, float d, const int16_t * q) {
    uint8_t * blk = group + static_cast<size_t>(b) * kWeightBlockBytes;
    reinterpret_cast<float *>(blk)[r] = d;
    auto * v = reinterpret_cast<int16_t *>(blk + kGroup * sizeof(float));
    for (int s = 0; s < kSteps; ++s) {
        v[(s * kGroup + r) * 2] = q[2 * s];
        v[(s * kGroup + r) * 2 + 1] = q[2 * s + 1];
    }
    (void)nb;
}

// Out-of-range weight rows and trailing values stay zero.
void clear_packed(void * dst, int64_t n, int64_t k) { std::memset(dst, 0, packed_weight_bytes(n, k)); }

// One tile: R weight groups x C activation rows over all blocks; out[c * R * 8 + r].
void tile_scalar(const uint8_t * wg, size_t gbytes, int groups, const Row * rows, int cols, int64_t nb, float * out) {
    for (int g = 0; g < groups; ++g) {
        for (int c = 0; c < cols; ++c) {
            for (int r = 0; r < kGroup; ++r) {
                float acc = 0.0f;
                for (int64_t b = 0; b < nb; ++b) {
                    const uint8_t * blk = wg + g * gbytes + static_cast<size_t>(b) * kWeightBlockBytes;
                    const float dw = reinterpret_cast<const float *>(blk)[r];
                    const auto * v = reinterpret_cast<const int16_t *>(blk + kGroup * sizeof(float));
                    const int16_t * x = rows[c].values + b * kBlock;
                    int32_t sum = 0;
                    for (int s = 0; s < kSteps; ++s)
                        sum += int32_t{v[(s * kGroup + r) * 2]} * x[2 * s] +
                               int32_t{v[(s * kGroup + r) * 2 + 1]} * x[2 * s + 1];
                    acc = std::fma(static_cast<float>(sum), dw * rows[c].scales[b], acc);
                }
                out[(c * groups + g) * kGroup + r] = acc;
            }
        }
    }
}

#if ORVI_INT8_X86
constexpr int kVnniCols = 6;  // activation rows of one AVX-512 VNNI tile

// Where a tile's sums of weight row group r and activation row c go: tile c / 3 of the chunk,
// place c % 3 within it (out[(c * R + r) * 8 + lane] for the 3-wide tiles).
template <int R>
constexpr int64_t sum_place(int c, int r) {
    return (c / kTileCols) * (kTileCols * kPanelGroups * kGroup) + ((c % kTileCols) * R + r) * kGroup;
}

// The block pointers of one block b of a tile: R weight groups and C activation rows.
template <int R, int C>
[[gnu::always_inline]] inline void block_pointers(const uint8_t * wg, size_t gbytes, const Row * rows, int64_t b,
                                                  const uint8_t ** blk, const int16_t ** x) {
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) blk[r] = wg + r * gbytes + static_cast<size_t>(b) * kWeightBlockBytes;
#pragma GCC unroll 6
    for (int c = 0; c < C; ++c) x[c] = rows[c].values + b * kBlock;
}

// Each activation row's pair of values of step s, in every 32-bit lane.
template <int C>
[[gnu::always_inline]] __attribute__((target("avx2,fma"))) inline void broadcast_pairs(const int16_t * const * x, int s,
                                                                                       __m256i * xv) {
#pragma GCC unroll 6
    for (int c = 0; c < C; ++c) {
        int32_t pair;
        std::memcpy(&pair, x[c] + 2 * s, sizeof(pair));
        xv[c] = _mm256_set1_epi32(pair);
    }
}

// Adds block b's exact integer sums, scaled by the weight rows' and activation row's scales, to
// the tile's float sums in out.
template <int R, int C>
[[gnu::always_inline]] __attribute__((target("avx2,fma"))) inline void add_block_sums(const uint8_t * const * blk,
                                                                                      const Row * rows, int64_t b,
                                                                                      const __m256i (&sum)[R][C],
                                                                                      float * out) {
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        const __m256 dw = _mm256_loadu_ps(reinterpret_cast<const float *>(blk[r]));
#pragma GCC unroll 6
        for (int c = 0; c < C; ++c) {
            float * o = out + sum_place<R>(c, r);
            const __m256 scale = _mm256_mul_ps(dw, _mm256_set1_ps(rows[c].scales[b]));
            _mm256_storeu_ps(o, _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum[r][c]), scale, _mm256_loadu_ps(o)));
        }
    }
}

// Adds blocks [b0, b1) to the tile's sums in out (at sum_place); the sums of each output are
// formed in the same order as tile_scalar's. AVX2: R weight groups x C <= 3 activation rows.
template <int R, int C>
__attribute__((target("avx2,fma"))) void tile_avx2(const uint8_t * wg, size_t gbytes, const Row * rows, int64_t b0,
                                                   int64_t b1, float * out) {
    for (int64_t b = b0; b < b1; ++b) {
        const uint8_t * blk[R];
        const int16_t * x[C];
        block_pointers<R, C>(wg, gbytes, rows, b, blk, x);
        __m256i sum[R][C];
#pragma GCC unroll 16
        for (int s = 0; s < kSteps; ++s) {
            __m256i xv[C];
            broadcast_pairs<C>(x, s, xv);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const __m256i w =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(blk[r] + kGroup * sizeof(float)) + s);
#pragma GCC unroll 4
                for (int c = 0; c < C; ++c) {
                    const __m256i p = _mm256_madd_epi16(w, xv[c]);
                    sum[r][c] = s == 0 ? p : _mm256_add_epi32(sum[r][c], p);
                    // Keeps each sum one chain in registers: the compiler would otherwise
                    // reassociate the integer additions into a tree of spilled products.
                    __asm__("" : "+x"(sum[r][c]));
                }
            }
        }
        add_block_sums<R, C>(blk, rows, b, sum, out);
    }
}

// The same sums with vpdpwssd, whose pair products and 32-bit add are one instruction (exact
// as vpmaddwd's and vpaddd's: no sum leaves the 32-bit range), on the 32 vector registers of
// AVX-512VL: R weight groups x C <= 6 activation rows.
template <int R, int C>
__attribute__((target("avx2,fma,avx512f,avx512vl,avx512vnni"))) void tile_vnni(const uint8_t * wg, size_t gbytes,
                                                                               const Row * rows, int64_t b0, int64_t b1,
                                                                               float * out) {
    for (int64_t b = b0; b < b1; ++b) {
        const uint8_t * blk[R];
        const int16_t * x[C];
        block_pointers<R, C>(wg, gbytes, rows, b, blk, x);
        __m256i sum[R][C];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 6
            for (int c = 0; c < C; ++c) sum[r][c] = _mm256_setzero_si256();
#pragma GCC unroll 16
        for (int s = 0; s < kSteps; ++s) {
            __m256i xv[C];
            broadcast_pairs<C>(x, s, xv);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const __m256i w =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(blk[r] + kGroup * sizeof(float)) + s);
#pragma GCC unroll 6
                for (int c = 0; c < C; ++c) sum[r][c] = _mm256_dpwssd_epi32(sum[r][c], w, xv[c]);
            }
        }
        add_block_sums<R, C>(blk, rows, b, sum, out);
    }
}

using TileFn = void (*)(const uint8_t *, size_t, const Row *, int64_t, int64_t, float *);
constexpr TileFn kAvx2Tiles[4][3] = {{tile_avx2<1, 1>, tile_avx2<1, 2>, tile_avx2<1, 3>},
                                     {tile_avx2<2, 1>, tile_avx2<2, 2>, tile_avx2<2, 3>},
                                     {tile_avx2<3, 1>, tile_avx2<3, 2>, tile_avx2<3, 3>},
                                     {tile_avx2<4, 1>, tile_avx2<4, 2>, tile_avx2<4, 3>}};
template <int R>
constexpr std::array<TileFn, kVnniCols> vnni_row() {
    return {tile_vnni<R, 1>, tile_vnni<R, 2>, tile_vnni<R, 3>, tile_vnni<R, 4>, tile_vnni<R, 5>, tile_vnni<R, 6>};
}
constexpr std::array<TileFn, kVnniCols> kVnniTiles[4] = {vnni_row<1>(), vnni_row<2>(), vnni_row<3>(), vnni_row<4>()};

__attribute__((target("avx2,fma"))) void quantise_row_avx2(const float * x, int64_t k, int16_t * q, float * d) {
    const int64_t nb = blocks_of(k);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    alignas(32) float tail[kBlock];
    for (int64_t b = 0; b < nb; ++b) {
        const float * src = x + b * kBlock;
        const int64_t count = std::min(kBlock, k - b * kBlock);
        if (count < kBlock) {
            std::memset(tail, 0, sizeof(tail));
            std::memcpy(tail, src, static_cast<size_t>(count) * sizeof(float));
            src = tail;
        }
        __m256 v[4];
        __m256 m = _mm256_setzero_ps();
        for (int i = 0; i < 4; ++i) {
            v[i] = _mm256_loadu_ps(src + 8 * i);
            m = _mm256_max_ps(m, _mm256_andnot_ps(sign, v[i]));
        }
        __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
        h = _mm_max_ps(h, _mm_movehl_ps(h, h));
        h = _mm_max_ss(h, _mm_movehdup_ps(h));
        const float amax = _mm_cvtss_f32(h);
        const float scale = amax / kActivationLevels;
        const float inv = scale != 0.0f ? 1.0f / scale : 0.0f;
        d[b] = scale;
        const __m256 iv = _mm256_set1_ps(inv);
        __m256i n[4];
        for (int i = 0; i < 4; ++i)
            n[i] = _mm256_cvtps_epi32(
                _mm256_round_ps(_mm256_mul_ps(v[i], iv), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        const __m256i lo = _mm256_permute4x64_epi64(_mm256_packs_epi32(n[0], n[1]), 0xD8);
        const __m256i hi = _mm256_permute4x64_epi64(_mm256_packs_epi32(n[2], n[3]), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + b * kBlock), lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + b * kBlock + 16), hi);
    }
}
#endif

void quantise_row_scalar(const float * x, int64_t k, int16_t * q, float * d) {
    const int64_t nb = blocks_of(k);
    for (int64_t b = 0; b < nb; ++b)
        d[b] =
            quantise_block_scalar(x + b * kBlock, std::min(kBlock, k - b * kBlock), kActivationLevels, q + b * kBlock);
}

}  // namespace

bool avx2_available() {
#if ORVI_INT8_X86
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
#else
    return false;
#endif
}

bool vnni_available() {
#if ORVI_INT8_X86
    static const bool has = avx2_available() && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
    return has;
#else
    return false;
#endif
}

Isa default_isa() {
    static const bool scalar = env_flag("TRANSCRIBE_INT8_SCALAR");
    static const bool avx2_only = env_flag("TRANSCRIBE_INT8_AVX2");
    if (scalar || !avx2_available()) return Isa::Scalar;
    return vnni_available() && !avx2_only ? Isa::Vnni : Isa::Avx2;
}

size_t packed_weight_bytes(int64_t n, int64_t k) { return static_cast<size_t>(groups_of(n)) * group_bytes(k); }

size_t quantised_row_bytes(int64_t k) {
    return static_cast<size_t>(blocks_of(k)) * (kBlock * sizeof(int16_t) + sizeof(float));
}

void pack_q8_0(const void * rows, int64_t n, int64_t k, void * dst) {
    clear_packed(dst, n, k);
    constexpr size_t kQ8Block = sizeof(ggml_fp16_t) + kBlock;
    const int64_t nb = k / kBlock;
    const auto * src = static_cast<const uint8_t *>(rows);
    int16_t q[kBlock];
    for (int64_t row = 0; row < n; ++row) {
        uint8_t * group = static_cast<uint8_t *>(dst) + static_cast<size_t>(row / kGroup) * group_bytes(k);
        for (int64_t b = 0; b < nb; ++b) {
            const uint8_t * blk = src + static_cast<size_t>(row * nb + b) * kQ8Block;
            ggml_fp16_t half;
            std::memcpy(&half, blk, sizeof(half));
            for (int64_t i = 0; i < kBlock; ++i) q[i] = static_cast<int8_t>(blk[sizeof(half) + i]);
            put_group_row(group, nb, static_cast<int>(row % kGroup), b, ggml_fp16_to_fp32(half), q);
        }
    }
}

void quantise_rows(const float * x, size_t stride, int64_t k, int64_t first, int64_t last, void * dst, Isa isa) {
    for (int64_t i = first; i < last; ++i) {
        const Row row = activation_row(dst, k, i);
        auto * q = const_cast<int16_t *>(row.values);
        auto * d = const_cast<float *>(row.scales);
#if ORVI_INT8_X86
        if (isa != Isa::Scalar) {
            quantise_row_avx2(x + static_cast<size_t>(i) * stride, k, q, d);
            continue;
        }
#endif
        quantise_row_scalar(x + static_cast<size_t>(i) * stride, k, q, d);
    }
}

namespace {

// One job: a panel of two weight groups against a chunk of 48 activation rows.
void run_job(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride,
             int64_t job, Isa isa, int64_t head_rows) {
    const int64_t groups = groups_of(n);
    const int64_t chunks = (m + kColChunk - 1) / kColChunk;
    const int64_t nb = blocks_of(k);
    const size_t gbytes = group_bytes(k);
    constexpr int64_t kTileFloats = kTileCols * kPanelGroups * kGroup;
    float sums[kColChunk / kTileCols * kTileFloats];
    const int64_t panel = job / chunks, chunk = job % chunks;
    const int64_t g0 = panel * kPanelGroups;
    const int pg = static_cast<int>(std::min<int64_t>(kPanelGroups, groups - g0));
    const int64_t r0 = g0 * kGroup;
    const int64_t rows_here = std::min<int64_t>(pg * kGroup, n - r0);
    const uint8_t * wg = static_cast<const uint8_t *>(w) + static_cast<size_t>(g0) * gbytes;
    const int64_t c_begin = chunk * kColChunk, c_end = std::min(m, c_begin + kColChunk);
    auto cols_at = [&](int64_t c0) { return static_cast<int>(std::min<int64_t>(kTileCols, c_end - c0)); };
    auto rows_at = [&](int64_t c0, Row * rows) {
        for (int c = 0; c < cols_at(c0); ++c) rows[c] = activation_row(xq, k, c0 + c);
    };
#if ORVI_INT8_X86
    if (isa != Isa::Scalar) {
        std::fill(sums, sums + (c_end - c_begin + kTileCols - 1) / kTileCols * kTileFloats, 0.0f);
        const bool vnni = isa == Isa::Vnni;
        const int64_t step = vnni ? kVnniCols : kTileCols;
        // A few blocks of the panel at a time against every tile of the chunk, so that part of
        // the panel stays in the first-level cache.
        for (int64_t b0 = 0; b0 < nb; b0 += kBlockChunk) {
            const int64_t b1 = std::min(nb, b0 + kBlockChunk);
            for (int64_t c0 = c_begin; c0 < c_end; c0 += step) {
                const int cols = static_cast<int>(std::min<int64_t>(step, c_end - c0));
                Row rows[kVnniCols];
                for (int c = 0; c < cols; ++c) rows[c] = activation_row(xq, k, c0 + c);
                float * out = sums + (c0 - c_begin) / kTileCols * kTileFloats;
                const TileFn tile =
                    vnni ? kVnniTiles[pg - 1][static_cast<size_t>(cols - 1)] : kAvx2Tiles[pg - 1][cols - 1];
                tile(wg, gbytes, rows, b0, b1, out);
            }
        }
    } else
#endif
    {
        for (int64_t c0 = c_begin; c0 < c_end; c0 += kTileCols) {
            Row rows[kTileCols];
            rows_at(c0, rows);
            tile_scalar(wg, gbytes, pg, rows, cols_at(c0), nb, sums + (c0 - c_begin) / kTileCols * kTileFloats);
        }
    }
    // By heads, a panel's rows lie within one head: they go to that head's row of column c.
    auto out_at = [&](int64_t c) {
        if (head_rows == 0) return dst + static_cast<size_t>(c) * dst_stride + r0;
        return dst + static_cast<size_t>(((r0 / head_rows) * m + c) * head_rows + r0 % head_rows);
    };
    for (int64_t c0 = c_begin; c0 < c_end; c0 += kTileCols) {
        const float * tile = sums + (c0 - c_begin) / kTileCols * kTileFloats;
        for (int c = 0; c < cols_at(c0); ++c)
            std::memcpy(out_at(c0 + c), tile + c * pg * kGroup, static_cast<size_t>(rows_here) * sizeof(float));
    }
    (void)isa;
}

}  // namespace

int64_t gemm_jobs(int64_t n, int64_t m) {
    const int64_t panels = (groups_of(n) + kPanelGroups - 1) / kPanelGroups;
    return panels * ((m + kColChunk - 1) / kColChunk);
}

void gemm(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride, int ith,
          int nth, Isa isa) {
    const int64_t jobs = gemm_jobs(n, m);
    for (int64_t job = jobs * ith / nth; job < jobs * (ith + 1) / nth; ++job)
        run_job(w, xq, n, k, m, dst, dst_stride, job, isa, 0);
}

void gemm_shared(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride,
                 int64_t & next, Isa isa, int64_t head_rows) {
    const int64_t jobs = gemm_jobs(n, m);
    std::atomic_ref<int64_t> counter(next);
    for (int64_t job = counter.fetch_add(1, std::memory_order_relaxed); job < jobs;
         job = counter.fetch_add(1, std::memory_order_relaxed))
        run_job(w, xq, n, k, m, dst, dst_stride, job, isa, head_rows);
}

bool head_rows_fit(int64_t n, int64_t head_rows) {
    return head_rows > 0 && head_rows % (kPanelGroups * kGroup) == 0 && n % head_rows == 0;
}

}  // namespace int8

namespace {

constexpr int32_t kWeightTag = 0x38494d4d;  // "MMI8"

int64_t weight_rows(const ggml_tensor * w) { return w->op_params[1]; }
int64_t weight_cols(const ggml_tensor * w) { return w->op_params[2]; }

// A quantised input: its rows, then one tile counter per product that reads it, each on a
// cache line of its own. The quantising node clears the counters; ggml's barrier after it
// orders that before the products.
constexpr int kReaders = 8;
constexpr size_t kCounterStride = 64;

size_t counters_offset(int64_t k, int64_t rows) {
    const size_t bytes = int8::quantised_row_bytes(k) * static_cast<size_t>(rows);
    return (bytes + kCounterStride - 1) / kCounterStride * kCounterStride;
}

void quantise_op(ggml_tensor * dst, int ith, int nth, void * /*userdata*/) {
    const ggml_tensor * x = dst->src[0];
    const int64_t k = x->ne[0], m = ggml_nrows(x);
    int8::quantise_rows(static_cast<const float *>(x->data), static_cast<size_t>(k), k, m * ith / nth,
                        m * (ith + 1) / nth, dst->data, int8::default_isa());
    if (ith == 0) std::memset(static_cast<uint8_t *>(dst->data) + counters_offset(k, m), 0, kReaders * kCounterStride);
}

// A product's parameters in its userdata: the reader slot of its input, and the rows of a head
// when it writes by heads (0 when not).
constexpr int kHeadShift = 16;

void * product_params(int reader, int64_t head_rows) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(reader) | static_cast<uintptr_t>(head_rows) << kHeadShift);
}

void gemm_op(ggml_tensor * dst, int /*ith*/, int /*nth*/, void * userdata) {
    const ggml_tensor * w = dst->src[0];
    const ggml_tensor * xq = dst->src[1];
    const int64_t n = weight_rows(w), k = weight_cols(w);
    const auto params = reinterpret_cast<uintptr_t>(userdata);
    const auto reader = static_cast<size_t>(params & ((uintptr_t{1} << kHeadShift) - 1));
    const auto head_rows = static_cast<int64_t>(params >> kHeadShift);
    const int64_t m = head_rows > 0 ? dst->ne[1] : dst->ne[1] * dst->ne[2] * dst->ne[3];
    auto * next =
        reinterpret_cast<int64_t *>(static_cast<uint8_t *>(xq->data) + counters_offset(k, m) + reader * kCounterStride);
    int8::gemm_shared(w->data, xq->data, n, k, m, static_cast<float *>(dst->data), static_cast<size_t>(n), *next,
                      int8::default_isa(), head_rows);
}

// The custom operation's function as ggml keeps it in the node's parameters.
bool is_quantise_of(const ggml_tensor * t, const ggml_tensor * x) {
    if (t->op != GGML_OP_CUSTOM || t->src[0] != x) return false;
    ggml_custom_op_t fun = nullptr;
    std::memcpy(&fun, t->op_params, sizeof(fun));
    return fun == &quantise_op;
}

// The last inputs quantised on this thread; an entry counts only while its tensor lies in the
// used part of the same context and still quantises the same input.
struct QuantisedInput {
    const ggml_context * ctx = nullptr;
    const ggml_tensor * x = nullptr;
    ggml_tensor * xq = nullptr;
    int readers = 0;
};
thread_local QuantisedInput g_recent[4];
thread_local int g_recent_next = 0;

QuantisedInput * find_quantised(ggml_context * ctx, const ggml_tensor * x) {
    const auto * base = static_cast<const uint8_t *>(ggml_get_mem_buffer(ctx));
    const size_t used = ggml_used_mem(ctx);
    for (QuantisedInput & e : g_recent) {
        if (e.ctx != ctx || e.x != x || e.xq == nullptr || e.readers >= kReaders) continue;
        const auto * p = reinterpret_cast<const uint8_t *>(e.xq);
        if (p >= base && p + sizeof(ggml_tensor) <= base + used && is_quantise_of(e.xq, x)) return &e;
    }
    return nullptr;
}

}  // namespace

bool is_int8_weight(const ggml_tensor * w) {
    return w != nullptr && w->type == GGML_TYPE_I8 && w->op == GGML_OP_NONE && w->op_params[0] == kWeightTag;
}

double int8_product_flop(const ggml_tensor * node) {
    if (node == nullptr || node->op != GGML_OP_CUSTOM || !is_int8_weight(node->src[0])) return 0.0;
    return 2.0 * static_cast<double>(weight_cols(node->src[0])) * static_cast<double>(ggml_nelements(node));
}

namespace {

// The product node of an 8-bit weight w and x (F32, its rows w's row length): dst [n, x's rows],
// or by heads [head_rows, x's rows, n / head_rows].
ggml_tensor * product_node(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, int64_t head_rows) {
    const int64_t k = weight_cols(w);
    GGML_ASSERT(x->ne[0] == k);
    if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    QuantisedInput * q = find_quantised(ctx, x);
    if (q == nullptr) {
        ggml_tensor * args[1] = {x};
        const int64_t bytes = static_cast<int64_t>(counters_offset(k, ggml_nrows(x)) + kReaders * kCounterStride);
        ggml_tensor * xq =
            ggml_custom_4d(ctx, GGML_TYPE_I8, bytes, 1, 1, 1, args, 1, quantise_op, GGML_N_TASKS_MAX, nullptr);
        q = &g_recent[g_recent_next];
        *q = {ctx, x, xq, 0};
        g_recent_next = (g_recent_next + 1) % 4;
    }
    ggml_tensor * args[2] = {w, q->xq};
    void * params = product_params(q->readers++, head_rows);
    if (head_rows > 0)
        return ggml_custom_4d(ctx, GGML_TYPE_F32, head_rows, ggml_nrows(x), weight_rows(w) / head_rows, 1, args, 2,
                              gemm_op, GGML_N_TASKS_MAX, params);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, weight_rows(w), x->ne[1], x->ne[2], x->ne[3], args, 2, gemm_op,
                          GGML_N_TASKS_MAX, params);
}

}  // namespace

ggml_tensor * int8_mul_mat(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    if (!is_int8_weight(w)) return ggml_mul_mat(ctx, w, x);
    return product_node(ctx, w, x, 0);
}

ggml_tensor * int8_mul_mat_heads(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, int64_t head_rows) {
    if (is_int8_weight(w) && x->ne[2] == 1 && x->ne[3] == 1 && int8::head_rows_fit(weight_rows(w), head_rows))
        return product_node(ctx, w, x, head_rows);
    ggml_tensor * y = int8_mul_mat(ctx, w, x);  // [n, T]
    return ggml_cont(ctx,
                     ggml_permute(ctx, ggml_reshape_3d(ctx, y, head_rows, y->ne[0] / head_rows, y->ne[1]), 0, 2, 1, 3));
}

namespace {

int64_t available_bytes() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    int64_t kib = 0;
    std::string unit;
    while (in >> key >> kib) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return kib * 1024;
    }
    return -1;
}

bool usable_host_weight(const ggml_tensor * t) {
    return t != nullptr && t->data != nullptr && t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer) &&
           ggml_is_contiguous(t) && t->ne[ggml_n_dims(t) - 1] >= 2;
}

bool pack_tensor(const ggml_tensor * from, ggml_tensor * to) {
    if (from->type != GGML_TYPE_Q8_0) return false;
    const int64_t n = from->ne[ggml_n_dims(from) - 1];
    int8::pack_q8_0(from->data, n, ggml_nelements(from) / n, to->data);
    return true;
}

}  // namespace

transcribe_status repack_int8_matrices(const BackendSet & set, const std::vector<ggml_tensor **> & slots,
                                       const char * family, PromotedMatrices & out) {
    if (set.primary == nullptr || set.primary_kind != BACKEND_KIND_CPU || env_flag("TRANSCRIBE_KEEP_QUANTISED") ||
        env_flag("TRANSCRIBE_NO_INT8") || out.int8_ctx != nullptr)
        return TRANSCRIBE_OK;
    WeightSlotGroups groups;
    size_t bytes = 0;
    for (ggml_tensor ** slot : slots) {
        // Only what the file stores in Q8_0: a weight stored in F32 or F16 keeps its precision.
        const bool taken =
            groups.add(slot, [](const ggml_tensor * t) { return t->type == GGML_TYPE_Q8_0 && usable_host_weight(t); });
        if (!taken) continue;
        const ggml_tensor * t = *slot;
        const int64_t n = t->ne[ggml_n_dims(t) - 1];
        bytes += int8::packed_weight_bytes(n, ggml_nelements(t) / n);
    }
    if (groups.originals.empty()) return TRANSCRIBE_OK;
    const std::vector<ggml_tensor *> & originals = groups.originals;
    if (const int64_t available = available_bytes(); available >= 0 && static_cast<int64_t>(bytes) > available / 4) {
        engine_log(LOG_INFO, "%s: matrix weights left for ggml's product (%zu MB in 8-bit form, %lld MB available)",
                   family, bytes >> 20, static_cast<long long>(available >> 20));
        return TRANSCRIBE_OK;
    }

    ggml_init_params ip{};
    ip.mem_size = ggml_tensor_overhead() * originals.size() + 256;
    ip.no_alloc = true;
    ggml_context * ctx = ggml_init(ip);
    if (ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
    std::vector<ggml_tensor *> copies;
    for (const ggml_tensor * t : originals) {
        // The logical shape stays the original's; the rows' stride is widened so that the
        // tensor's extent covers the repacked bytes.
        const int dims = ggml_n_dims(t);
        const int64_t n = t->ne[dims - 1], k = ggml_nelements(t) / n;
        ggml_tensor * c = ggml_new_tensor(ctx, GGML_TYPE_I8, dims, t->ne);
        const size_t packed = int8::packed_weight_bytes(n, k);
        const size_t stride =
            (packed - static_cast<size_t>(k) + static_cast<size_t>(n) - 2) / static_cast<size_t>(n - 1);
        c->nb[dims - 1] = stride;
        for (int i = dims; i < GGML_MAX_DIMS; ++i) c->nb[i] = c->nb[i - 1] * static_cast<size_t>(c->ne[i - 1]);
        c->op_params[0] = kWeightTag;
        c->op_params[1] = static_cast<int32_t>(n);
        c->op_params[2] = static_cast<int32_t>(k);
        ggml_set_name(c, t->name);
        copies.push_back(c);
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, set.primary);
    if (buf == nullptr || !ggml_backend_buffer_is_host(buf)) {
        engine_log(LOG_ERROR, "%s: 8-bit matrix buffer alloc failed", family);
        release_backend_buffer(buf);
        ggml_free(ctx);
        return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    size_t released = 0;
    if (const transcribe_status st =
            swap_in_weight_copies(family, "8-bit matrix repacking", groups, copies, ctx, buf, pack_tensor, released);
        st != TRANSCRIBE_OK)
        return st;
    out.int8_ctx = ctx;
    out.int8_buffer = buf;
    out.int8_count = originals.size();
    engine_log(LOG_INFO, "%s: repacked %zu matrix weights for the 8-bit product on the CPU (%zu MB, %zu MB released)",
               family, originals.size(), bytes >> 20, released >> 20);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
