#include "blocks/int8_product.hpp"

#include "api.hpp"
#include "blocks/fused_ops.hpp"
#include "blocks/gelu.hpp"
#include "blocks/step_attention.hpp"
#include "debug.hpp"
#include "threads.hpp"

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ORVI_INT8_X86 1
#else
#define ORVI_INT8_X86 0
#endif

namespace transcribe {
namespace int8 {
namespace {

// A weight block of one group: 8 scales, then 16 steps of 8 rows x 2 values (pairs: as 16-bit
// integers; bytes: as bytes), or 8 steps of 8 rows x 4 bytes (bytes x bytes).
constexpr size_t kWeightBlockBytes = kGroup * sizeof(float) + kGroup * kBlock * sizeof(int16_t);
constexpr size_t kByteBlockBytes = kGroup * sizeof(float) + kGroup * kBlock;
// A nibbles group block: 8 half-precision scales, then 4 steps of 8 rows x 4 bytes; byte i of
// row r at step j holds Q4_0's byte 4j + i of the row's block: value 4j + i in its low nibble,
// 16 + 4j + i in its high one. As many bytes as the Q4_0 blocks.
constexpr size_t kNibbleBlockBytes = kGroup * sizeof(ggml_fp16_t) + kGroup * kBlock / 2;
constexpr int kNibbleSteps = 4;
constexpr int32_t kNibbleZero = 8;  // a Q4_0 value is its nibble less 8
constexpr int kNibbleTileCols = 2;
constexpr int kSteps = static_cast<int>(kBlock / 2);
constexpr int kByteSteps = static_cast<int>(kBlock / 4);
constexpr int kByteTileCols = 2;  // activation rows of one bytes tile (a third would spill its sums)
constexpr int kPanelGroups = 4;   // weight groups of one tile
constexpr int kTileCols = 3;      // activation rows of one tile
// Activation rows of one job: at least kMinChunk where that leaves the threads enough jobs, at
// most kMaxChunk; a multiple of kChunkStep (the tiles' widths) but for the last chunk.
constexpr int64_t kMinChunk = 48;
constexpr int64_t kMaxChunk = 144;
constexpr int64_t kChunkStep = 6;
constexpr int64_t kJobsPerThread = 4;
constexpr int64_t kBlockChunk = 8;  // blocks of one pass over a tile row (the panel's part stays in L1)
// Weights are the Q8_0 blocks' 8 bits; activations take 16, whose products with 8-bit weights
// still sum exactly in 32 bits over a block (32 x 128 x 32767 < 2^31).
constexpr float kActivationLevels = 32767.0f;
constexpr float kByteLevels = 127.0f;

int64_t blocks_of(int64_t k) { return (k + kBlock - 1) / kBlock; }
int64_t groups_of(int64_t n) { return (n + kGroup - 1) / kGroup; }
int64_t panels_of(int64_t n) { return (groups_of(n) + kPanelGroups - 1) / kPanelGroups; }

size_t group_bytes(int64_t k) { return static_cast<size_t>(blocks_of(k)) * kWeightBlockBytes; }
size_t byte_group_bytes(int64_t k) { return static_cast<size_t>(blocks_of(k)) * kByteBlockBytes; }
size_t group_bytes(int64_t k, Layout layout) {
    switch (layout) {
        case Layout::Pairs16: return group_bytes(k);
        case Layout::Nibbles4x8: return static_cast<size_t>(blocks_of(k)) * kNibbleBlockBytes;
        case Layout::Halves16: return static_cast<size_t>(kGroup * k) * sizeof(ggml_fp16_t);
        case Layout::Bytes8:
        case Layout::Bytes8x8: break;
    }
    return byte_group_bytes(k);
}

// Where a weight block's values start, and the step of one group's blocks.
template <bool kBytes>
constexpr size_t block_stride() {
    return kBytes ? kByteBlockBytes : kWeightBlockBytes;
}

struct Row {
    const int16_t * values;
    const float * scales;
};

Row activation_row(const void * xq, int64_t k, int64_t c) {
    const auto * base =
        static_cast<const uint8_t *>(xq) + static_cast<size_t>(c) * quantised_row_bytes(k, Layout::Pairs16);
    const int64_t nb = blocks_of(k);
    return {reinterpret_cast<const int16_t *>(base),
            reinterpret_cast<const float *>(base + static_cast<size_t>(nb * kBlock) * sizeof(int16_t))};
}

// An activation row of the bytes layout: 8-bit values, then a scale per block.
struct ByteRow {
    const int8_t * values;
    const float * scales;
};

ByteRow byte_row(const void * xq, int64_t k, int64_t c) {
    const auto * base =
        static_cast<const uint8_t *>(xq) + static_cast<size_t>(c) * quantised_row_bytes(k, Layout::Bytes8x8);
    return {reinterpret_cast<const int8_t *>(base),
            reinterpret_cast<const float *>(base + static_cast<size_t>(blocks_of(k) * kBlock))};
}

// An activation row of the nibbles layout: a bytes row, then 8 times each block's sum of values.
struct NibbleRow {
    const int8_t * values;
    const float * scales;
    const int32_t * offsets;
};

NibbleRow nibble_row(const void * xq, int64_t k, int64_t c) {
    const auto * base =
        static_cast<const uint8_t *>(xq) + static_cast<size_t>(c) * quantised_row_bytes(k, Layout::Nibbles4x8);
    const auto nb = static_cast<size_t>(blocks_of(k));
    return {reinterpret_cast<const int8_t *>(base), reinterpret_cast<const float *>(base + nb * kBlock),
            reinterpret_cast<const int32_t *>(base + nb * (kBlock + sizeof(float)))};
}

// Quantises one block of up to 32 values (the rest zero) to +-levels: scale amax / levels,
// values rounded to the nearest (ties to even), saturated to T as the packing instructions do.
template <typename T>
float quantise_block_scalar(const float * x, int64_t count, float levels, T * q) {
    float amax = 0.0f;
    for (int64_t i = 0; i < count; ++i) amax = std::max(amax, std::fabs(x[i]));
    const float d = amax / levels;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    constexpr float lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    for (int64_t i = 0; i < kBlock; ++i) {
        const float v = i < count ? std::nearbyint(x[i] * id) : 0.0f;
        q[i] = static_cast<T>(std::clamp(v, lo, hi));
    }
    return d;
}

// Writes row r of a group's block b from its 32 values: value 2s + j at step s, row r, place j,
// as T (16-bit integers or bytes).
template <typename T, typename Q>
void put_group_row(uint8_t * group, int r, int64_t b, float d, const Q * q) {
    uint8_t * blk = group + static_cast<size_t>(b) * block_stride<sizeof(T) == 1>();
    std::memcpy(blk + static_cast<size_t>(r) * sizeof(float), &d, sizeof(d));
    auto * v = reinterpret_cast<T *>(blk + kGroup * sizeof(float));
    for (int s = 0; s < kSteps; ++s) {
        v[(s * kGroup + r) * 2] = q[2 * s];
        v[(s * kGroup + r) * 2 + 1] = q[2 * s + 1];
    }
}

// Writes row r of a bytes group's block b: value 4s + j at step s, row r, place j.
void put_byte_group_row(uint8_t * group, int r, int64_t b, float d, const int8_t * q) {
    uint8_t * blk = group + static_cast<size_t>(b) * kByteBlockBytes;
    std::memcpy(blk + static_cast<size_t>(r) * sizeof(float), &d, sizeof(d));
    auto * v = reinterpret_cast<int8_t *>(blk + kGroup * sizeof(float));
    for (int s = 0; s < kByteSteps; ++s) std::memcpy(v + (s * kGroup + r) * 4, q + 4 * s, 4);
}

// Out-of-range weight rows and trailing values stay zero.
void clear_packed(void * dst, int64_t n, int64_t k, Layout layout) {
    std::memset(dst, 0, packed_weight_bytes(n, k, layout));
}

// The bytes layout's tile: R weight groups x C activation rows over all blocks, as tile_scalar.
void byte_tile_scalar(const uint8_t * wg, size_t gbytes, int groups, const ByteRow * rows, int cols, int64_t nb,
                      float * const * out) {
    for (int g = 0; g < groups; ++g) {
        for (int c = 0; c < cols; ++c) {
            for (int r = 0; r < kGroup; ++r) {
                float acc = 0.0f;
                for (int64_t b = 0; b < nb; ++b) {
                    const uint8_t * blk = wg + g * gbytes + static_cast<size_t>(b) * kByteBlockBytes;
                    float dw;
                    std::memcpy(&dw, blk + static_cast<size_t>(r) * sizeof(float), sizeof(dw));
                    const auto * v = reinterpret_cast<const int8_t *>(blk + kGroup * sizeof(float));
                    const int8_t * x = rows[c].values + b * kBlock;
                    int32_t sum = 0;
                    for (int s = 0; s < kByteSteps; ++s)
                        for (int j = 0; j < 4; ++j) sum += int32_t{v[(s * kGroup + r) * 4 + j]} * x[4 * s + j];
                    acc = std::fma(static_cast<float>(sum), dw * rows[c].scales[b], acc);
                }
                out[c][g * kGroup + r] = acc;
            }
        }
    }
}

// The nibbles layout's tile, as tile_scalar.
void nibble_tile_scalar(const uint8_t * wg, size_t gbytes, int groups, const NibbleRow * rows, int cols, int64_t nb,
                        float * const * out) {
    for (int g = 0; g < groups; ++g) {
        for (int c = 0; c < cols; ++c) {
            for (int r = 0; r < kGroup; ++r) {
                float acc = 0.0f;
                for (int64_t b = 0; b < nb; ++b) {
                    const uint8_t * blk = wg + g * gbytes + static_cast<size_t>(b) * kNibbleBlockBytes;
                    ggml_fp16_t half;
                    std::memcpy(&half, blk + static_cast<size_t>(r) * sizeof(half), sizeof(half));
                    const uint8_t * v = blk + kGroup * sizeof(ggml_fp16_t);
                    const int8_t * x = rows[c].values + b * kBlock;
                    int32_t sum = 0;
                    for (int j = 0; j < kNibbleSteps; ++j)
                        for (int i = 0; i < 4; ++i) {
                            const int32_t byte = v[(j * kGroup + r) * 4 + i];
                            sum += (byte & 0x0F) * x[4 * j + i] + (byte >> 4) * x[16 + 4 * j + i];
                        }
                    sum -= rows[c].offsets[b];
                    acc = std::fma(static_cast<float>(sum), ggml_fp16_to_fp32(half) * rows[c].scales[b], acc);
                }
                out[c][g * kGroup + r] = acc;
            }
        }
    }
}

// One tile: R weight groups x C activation rows over all blocks; weight row r of group g of
// activation row c goes to out[c][g * 8 + r].
template <bool kBytes>
void tile_scalar(const uint8_t * wg, size_t gbytes, int groups, const Row * rows, int cols, int64_t nb,
                 float * const * out) {
    using W = std::conditional_t<kBytes, int8_t, int16_t>;
    for (int g = 0; g < groups; ++g) {
        for (int c = 0; c < cols; ++c) {
            for (int r = 0; r < kGroup; ++r) {
                float acc = 0.0f;
                for (int64_t b = 0; b < nb; ++b) {
                    const uint8_t * blk = wg + g * gbytes + static_cast<size_t>(b) * block_stride<kBytes>();
                    float dw;
                    std::memcpy(&dw, blk + static_cast<size_t>(r) * sizeof(float), sizeof(dw));
                    const auto * v = reinterpret_cast<const W *>(blk + kGroup * sizeof(float));
                    const int16_t * x = rows[c].values + b * kBlock;
                    int32_t sum = 0;
                    for (int s = 0; s < kSteps; ++s)
                        sum += int32_t{v[(s * kGroup + r) * 2]} * x[2 * s] +
                               int32_t{v[(s * kGroup + r) * 2 + 1]} * x[2 * s + 1];
                    acc = std::fma(static_cast<float>(sum), dw * rows[c].scales[b], acc);
                }
                out[c][g * kGroup + r] = acc;
            }
        }
    }
}

#if ORVI_INT8_X86
constexpr int kVnniCols = 6;  // activation rows of one AVX-512 VNNI tile

// The block pointers of one block b of a tile: R weight groups and C activation rows.
template <int R, int C, bool kBytes = false>
[[gnu::always_inline]] inline void block_pointers(const uint8_t * wg, size_t gbytes, const Row * rows, int64_t b,
                                                  const uint8_t ** blk, const int16_t ** x) {
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) blk[r] = wg + r * gbytes + static_cast<size_t>(b) * block_stride<kBytes>();
#pragma GCC unroll 6
    for (int c = 0; c < C; ++c) x[c] = rows[c].values + b * kBlock;
}

// Against a few activation rows a tile reads its weight groups faster than the processor's
// prefetchers follow so many short streams: each group's block kPrefetchBlocks ahead is fetched.
constexpr size_t kPrefetchBlocks = 4;
template <int R, size_t kStride>
[[gnu::always_inline]] inline void prefetch_ahead(const uint8_t * const * blk) {
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 9
        for (size_t at = 0; at < kStride; at += 64)
            _mm_prefetch(reinterpret_cast<const char *>(blk[r]) + kPrefetchBlocks * kStride + at, _MM_HINT_T0);
}

// The blocks before the first that prefetch_ahead fetches: a job's start, all its groups at once.
void prefetch_start(const uint8_t * wg, size_t gbytes, int pg, int64_t nb, size_t block_bytes = kByteBlockBytes) {
    const size_t bytes = static_cast<size_t>(std::min<int64_t>(nb, kPrefetchBlocks)) * block_bytes;
    for (int g = 0; g < pg; ++g)
        for (size_t at = 0; at < bytes; at += 64)
            _mm_prefetch(reinterpret_cast<const char *>(wg + g * gbytes) + at, _MM_HINT_T0);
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

// Adds block b's exact integer sums of weight groups [G0, G0 + G), scaled by the weight rows'
// and activation row's scales, to the float sums of activation row c at out[c] (group g's 8
// rows at out[c] + 8 g).
template <int C, int G0, int G, typename Rows>
[[gnu::always_inline]] __attribute__((target("avx2,fma"))) inline void add_block_sums(const uint8_t * const * blk,
                                                                                      const Rows * rows, int64_t b,
                                                                                      const __m256i (&sum)[G][C],
                                                                                      float * const * out) {
    // Read before the first store: a store could be one of the scales or pointers, and each
    // would be read again after every store.
    __m256 xs[C];
    float * to[C];
#pragma GCC unroll 6
    for (int c = 0; c < C; ++c) {
        xs[c] = _mm256_set1_ps(rows[c].scales[b]);
        to[c] = out[c];
    }
#pragma GCC unroll 4
    for (int r = 0; r < G; ++r) {
        const __m256 dw = _mm256_loadu_ps(reinterpret_cast<const float *>(blk[G0 + r]));
#pragma GCC unroll 6
        for (int c = 0; c < C; ++c) {
            float * o = to[c] + (G0 + r) * kGroup;
            const __m256 scale = _mm256_mul_ps(dw, xs[c]);
            _mm256_storeu_ps(o, _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum[r][c]), scale, _mm256_loadu_ps(o)));
        }
    }
}

// Step s of a block's weights as 16-bit pairs: loaded, or widened from bytes (vpmovsxbw).
template <bool kBytes>
[[gnu::always_inline]] __attribute__((target("avx2,fma"))) inline __m256i step_weights(const uint8_t * blk, int s) {
    const uint8_t * v = blk + kGroup * sizeof(float);
    if constexpr (kBytes) return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v) + s));
    else return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(v) + s);
}

// Block b's integer sums of weight groups [G0, G0 + G) of a tile, added to out.
template <int G0, int G, int C, bool kBytes>
[[gnu::always_inline]] __attribute__((target("avx2,fma"))) inline void block_part(const uint8_t * const * blk,
                                                                                  const int16_t * const * x,
                                                                                  const Row * rows, int64_t b,
                                                                                  float * const * out) {
    __m256i sum[G][C];
#pragma GCC unroll 16
    for (int s = 0; s < kSteps; ++s) {
        __m256i xv[C];
        broadcast_pairs<C>(x, s, xv);
#pragma GCC unroll 4
        for (int r = 0; r < G; ++r) {
            const __m256i w = step_weights<kBytes>(blk[G0 + r], s);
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
    add_block_sums<C, G0, G>(blk, rows, b, sum, out);
}

// Adds blocks [b0, b1) to the tile's sums (row c's at out[c]); the sums of each output are
// formed in the same order as tile_scalar's. AVX2: R weight groups x C <= 3 activation rows.
// Weights widened from bytes need a register each: four groups by three rows would need more
// registers than there are, and the compiler would keep sums on the stack, so such a block is
// taken as two halves of two groups. Pairs are read as they are, from the first-level cache.
template <int R, int C, bool kBytes>
__attribute__((target("avx2,fma"))) void tile_avx2(const uint8_t * wg, size_t gbytes, const Row * rows, int64_t b0,
                                                   int64_t b1, float * const * out) {
    constexpr bool kHalves = kBytes && R * C + R + C >= 16;
    for (int64_t b = b0; b < b1; ++b) {
        const uint8_t * blk[R];
        const int16_t * x[C];
        block_pointers<R, C, kBytes>(wg, gbytes, rows, b, blk, x);
        if constexpr (kBytes) prefetch_ahead<R, kByteBlockBytes>(blk);
        if constexpr (kHalves) {
            block_part<0, R / 2, C, kBytes>(blk, x, rows, b, out);
            block_part<R / 2, R - R / 2, C, kBytes>(blk, x, rows, b, out);
        } else {
            block_part<0, R, C, kBytes>(blk, x, rows, b, out);
        }
    }
}

// The same sums with vpdpwssd, whose pair products and 32-bit add are one instruction (exact
// as vpmaddwd's and vpaddd's: no sum leaves the 32-bit range), on the 32 vector registers of
// AVX-512VL: R weight groups x C <= 6 activation rows.
template <int R, int C>
__attribute__((target("avx2,fma,avx512f,avx512vl,avx512vnni"))) void tile_vnni(const uint8_t * wg, size_t gbytes,
                                                                               const Row * rows, int64_t b0, int64_t b1,
                                                                               float * const * out) {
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
        add_block_sums<C, 0, R>(blk, rows, b, sum, out);
    }
}

using TileFn = void (*)(const uint8_t *, size_t, const Row *, int64_t, int64_t, float * const *);
template <bool kBytes>
constexpr TileFn kAvx2Tiles[4][3] = {{tile_avx2<1, 1, kBytes>, tile_avx2<1, 2, kBytes>, tile_avx2<1, 3, kBytes>},
                                     {tile_avx2<2, 1, kBytes>, tile_avx2<2, 2, kBytes>, tile_avx2<2, 3, kBytes>},
                                     {tile_avx2<3, 1, kBytes>, tile_avx2<3, 2, kBytes>, tile_avx2<3, 3, kBytes>},
                                     {tile_avx2<4, 1, kBytes>, tile_avx2<4, 2, kBytes>, tile_avx2<4, 3, kBytes>}};
template <int R>
constexpr std::array<TileFn, kVnniCols> vnni_row() {
    return {tile_vnni<R, 1>, tile_vnni<R, 2>, tile_vnni<R, 3>, tile_vnni<R, 4>, tile_vnni<R, 5>, tile_vnni<R, 6>};
}
constexpr std::array<TileFn, kVnniCols> kVnniTiles[4] = {vnni_row<1>(), vnni_row<2>(), vnni_row<3>(), vnni_row<4>()};

// The bytes layout on AVX2: per step each weight register holds 8 rows x 4 values; their
// magnitudes meet the activations carrying the weights' signs in vpmaddubsw, and vpmaddwd
// with ones widens the pair sums to 32 bits. Adds blocks [b0, b1) of R weight groups x C <= 2
// activation rows to the sums (row c's at out[c]), in tile_scalar's order.
template <int R, int C>
__attribute__((target("avx2,fma"))) void byte_tile_avx2(const uint8_t * wg, size_t gbytes, const ByteRow * rows,
                                                        int64_t b0, int64_t b1, float * const * out) {
    const __m256i ones = _mm256_set1_epi16(1);
    for (int64_t b = b0; b < b1; ++b) {
        const uint8_t * blk[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) blk[r] = wg + r * gbytes + static_cast<size_t>(b) * kByteBlockBytes;
        __m256i sum[R][C];
#pragma GCC unroll 8
        for (int s = 0; s < kByteSteps; ++s) {
            __m256i xv[C];
#pragma GCC unroll 2
            for (int c = 0; c < C; ++c) {
                int32_t quad;
                std::memcpy(&quad, rows[c].values + b * kBlock + 4 * s, sizeof(quad));
                xv[c] = _mm256_set1_epi32(quad);
            }
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const __m256i w =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(blk[r] + kGroup * sizeof(float)) + s);
                const __m256i magnitude = _mm256_abs_epi8(w);
#pragma GCC unroll 2
                for (int c = 0; c < C; ++c) {
                    const __m256i pairs = _mm256_maddubs_epi16(magnitude, _mm256_sign_epi8(xv[c], w));
                    const __m256i p = _mm256_madd_epi16(pairs, ones);
                    sum[r][c] = s == 0 ? p : _mm256_add_epi32(sum[r][c], p);
                    __asm__("" : "+x"(sum[r][c]));  // one chain a sum, as in tile_avx2
                }
            }
        }
        add_block_sums<C, 0, R>(blk, rows, b, sum, out);
    }
}

using ByteTileFn = void (*)(const uint8_t *, size_t, const ByteRow *, int64_t, int64_t, float * const *);
constexpr ByteTileFn kByteTiles[4][kByteTileCols] = {{byte_tile_avx2<1, 1>, byte_tile_avx2<1, 2>},
                                                     {byte_tile_avx2<2, 1>, byte_tile_avx2<2, 2>},
                                                     {byte_tile_avx2<3, 1>, byte_tile_avx2<3, 2>},
                                                     {byte_tile_avx2<4, 1>, byte_tile_avx2<4, 2>}};

// The nibbles layout on AVX2: a load of a step gives two, its low nibbles (8 rows x values
// 4j..4j+3) and its high ones (values 16 + 4j..), each against the activation row's four values
// in every 32-bit lane in vpmaddubsw. A block's eight pair sums add up in 16 bits
// (8 x 2 x 15 x 127 < 2^15); vpmaddwd with ones widens them to a lane a row, less the offset.
// Adds blocks [b0, b1) of R weight groups x C <= 2 activation rows, in nibble_tile_scalar's order.
template <int R, int C>
__attribute__((target("avx2,fma,f16c"))) void nibble_tile_avx2(const uint8_t * wg, size_t gbytes, const NibbleRow * rows,
                                                               int64_t b0, int64_t b1, float * const * out) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    const __m256i ones = _mm256_set1_epi16(1);
    for (int64_t b = b0; b < b1; ++b) {
        const uint8_t * blk[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) blk[r] = wg + r * gbytes + static_cast<size_t>(b) * kNibbleBlockBytes;
        prefetch_ahead<R, kNibbleBlockBytes>(blk);
        __m256i sum[R][C];
#pragma GCC unroll 4
        for (int j = 0; j < kNibbleSteps; ++j) {
            __m256i xl[C], xh[C];
#pragma GCC unroll 2
            for (int c = 0; c < C; ++c) {
                int32_t quad;
                std::memcpy(&quad, rows[c].values + b * kBlock + 4 * j, sizeof(quad));
                xl[c] = _mm256_set1_epi32(quad);
                std::memcpy(&quad, rows[c].values + b * kBlock + 16 + 4 * j, sizeof(quad));
                xh[c] = _mm256_set1_epi32(quad);
            }
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const __m256i v =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(blk[r] + kGroup * sizeof(ggml_fp16_t)) + j);
                const __m256i wl = _mm256_and_si256(v, low);
                const __m256i wh = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
#pragma GCC unroll 2
                for (int c = 0; c < C; ++c) {
                    const __m256i p = _mm256_add_epi16(_mm256_maddubs_epi16(wl, xl[c]), _mm256_maddubs_epi16(wh, xh[c]));
                    sum[r][c] = j == 0 ? p : _mm256_add_epi16(sum[r][c], p);
                    __asm__("" : "+x"(sum[r][c]));  // one chain a sum, as in tile_avx2
                }
            }
        }
        // Read before the first store, as in add_block_sums.
        __m256 xs[C];
        __m256i offset[C];
        float * to[C];
#pragma GCC unroll 2
        for (int c = 0; c < C; ++c) {
            xs[c] = _mm256_set1_ps(rows[c].scales[b]);
            offset[c] = _mm256_set1_epi32(rows[c].offsets[b]);
            to[c] = out[c];
        }
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m256 dw = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blk[r])));
#pragma GCC unroll 2
            for (int c = 0; c < C; ++c) {
                const __m256i exact = _mm256_sub_epi32(_mm256_madd_epi16(sum[r][c], ones), offset[c]);
                float * o = to[c] + r * kGroup;
                const __m256 scale = _mm256_mul_ps(dw, xs[c]);
                _mm256_storeu_ps(o, _mm256_fmadd_ps(_mm256_cvtepi32_ps(exact), scale, _mm256_loadu_ps(o)));
            }
        }
    }
}

using NibbleTileFn = void (*)(const uint8_t *, size_t, const NibbleRow *, int64_t, int64_t, float * const *);
constexpr NibbleTileFn kNibbleTiles[4][kNibbleTileCols] = {{nibble_tile_avx2<1, 1>, nibble_tile_avx2<1, 2>},
                                                           {nibble_tile_avx2<2, 1>, nibble_tile_avx2<2, 2>},
                                                           {nibble_tile_avx2<3, 1>, nibble_tile_avx2<3, 2>},
                                                           {nibble_tile_avx2<4, 1>, nibble_tile_avx2<4, 2>}};

// Widens blocks [b0, b1) of a bytes panel's pg groups to the pairs layout at dst (each group's
// blocks together, kBlockChunk apart).
__attribute__((target("avx2,fma"))) void widen_panel_part(const uint8_t * wg, size_t gbytes, int pg, int64_t b0,
                                                          int64_t b1, uint8_t * dst) {
    for (int g = 0; g < pg; ++g)
        for (int64_t b = b0; b < b1; ++b) {
            const uint8_t * from = wg + g * gbytes + static_cast<size_t>(b) * kByteBlockBytes;
            uint8_t * to =
                dst + (static_cast<size_t>(g) * kBlockChunk + static_cast<size_t>(b - b0)) * kWeightBlockBytes;
            std::memcpy(to, from, kGroup * sizeof(float));
            const auto * v = reinterpret_cast<const __m128i *>(from + kGroup * sizeof(float));
            auto * w = reinterpret_cast<__m256i *>(to + kGroup * sizeof(float));
            for (int s = 0; s < kSteps; ++s) _mm256_storeu_si256(w + s, _mm256_cvtepi8_epi16(_mm_loadu_si128(v + s)));
        }
}

// The finish's additions, sum = residual + scale · (sum + bias), eight lanes at a time: the reads
// of the row that follow (GELU, quantising, copying; 32 bytes each) then take their values from
// stores of their own width, where a read across two narrower stores waits for both to reach the
// cache. The same operations in the same order as the portable loops.
__attribute__((target("avx2,fma"))) int64_t finish_sums_avx2(float * sum, const float * bias, const float * from,
                                                             float scale, int64_t n) {
    const __m256 sc = _mm256_set1_ps(scale);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(sum + i);
        if (bias != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + i));
        if (from != nullptr) {
            if (scale != 1.0f) {
                v = _mm256_mul_ps(v, sc);
                __asm__("" : "+x"(v));  // two roundings, as the portable loops: no fused multiply-add
            }
            v = _mm256_add_ps(_mm256_loadu_ps(from + i), v);
        }
        _mm256_storeu_ps(sum + i, v);
    }
    return i;
}

// Rounds and packs 32 floats times inv to bytes in order (vpackssdw and vpacksswb saturate).
__attribute__((target("avx2,fma"))) inline __m256i pack_block_bytes(const __m256 * v, __m256 inv) {
    __m256i n[4];
    for (int i = 0; i < 4; ++i)
        n[i] =
            _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v[i], inv), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(n[0], n[1]), _mm256_packs_epi32(n[2], n[3]));
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

template <typename T>
__attribute__((target("avx2,fma"))) void quantise_row_avx2(const float * x, int64_t k, T * q, float * d) {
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
        const float scale = amax / (sizeof(T) == 1 ? kByteLevels : kActivationLevels);
        const float inv = scale != 0.0f ? 1.0f / scale : 0.0f;
        d[b] = scale;
        const __m256 iv = _mm256_set1_ps(inv);
        if constexpr (sizeof(T) == 1) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + b * kBlock), pack_block_bytes(v, iv));
            continue;
        }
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

// The halves layout on AVX2: one weight row (k values) against C activation rows in single
// precision, four sums a pair of rows over every fourth run of eight values, joined the same way
// for every C: an output's sum does not depend on the rows beside it, so a batch of utterances
// gets each one's numbers. The weight row is read as one stream through memory, rows one after
// another as they lie (rows side by side would be streams each a page's prefetching of its own).
// The hardware prefetcher alone keeps too few lines of one stream in flight for a core to read at
// the memory's rate: each line is also fetched kHalfPrefetchBytes ahead.
constexpr size_t kHalfPrefetchBytes = 4096;
template <int C>
__attribute__((target("avx2,fma,f16c"))) void half_row_avx2(const ggml_fp16_t * w, int64_t k, const float * const * x,
                                                            float * const * out) {
    __m256 acc[C][4];
#pragma GCC unroll 2
    for (int c = 0; c < C; ++c)
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) acc[c][j] = _mm256_setzero_ps();
    for (int64_t i = 0; i < k; i += 32) {
        _mm_prefetch(reinterpret_cast<const char *>(w + i) + kHalfPrefetchBytes, _MM_HINT_T0);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            const __m256 wv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i + 8 * j)));
#pragma GCC unroll 2
            for (int c = 0; c < C; ++c) acc[c][j] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x[c] + i + 8 * j), acc[c][j]);
        }
    }
#pragma GCC unroll 2
    for (int c = 0; c < C; ++c) {
        const __m256 v = _mm256_add_ps(_mm256_add_ps(acc[c][0], acc[c][1]), _mm256_add_ps(acc[c][2], acc[c][3]));
        const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
        *out[c] = _mm_cvtss_f32(_mm_add_ss(q, _mm_movehdup_ps(q)));
    }
}

using HalfRowFn = void (*)(const ggml_fp16_t *, int64_t, const float * const *, float * const *);
constexpr int kHalfTileCols = 2;
constexpr HalfRowFn kHalfRows[kHalfTileCols] = {half_row_avx2<1>, half_row_avx2<2>};
#endif

template <typename T>
void quantise_row_scalar(const float * x, int64_t k, T * q, float * d) {
    const int64_t nb = blocks_of(k);
    const float levels = sizeof(T) == 1 ? kByteLevels : kActivationLevels;
    for (int64_t b = 0; b < nb; ++b)
        d[b] = quantise_block_scalar(x + b * kBlock, std::min(kBlock, k - b * kBlock), levels, q + b * kBlock);
}

}  // namespace

bool avx2_available() {
#if ORVI_INT8_X86
    // F16C (the nibbles' half-precision scales) is CPUID leaf 1's ECX bit 29; not every compiler
    // takes it as a feature name.
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        const bool f16c = __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1u << 29)) != 0;
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
    }();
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

Layout default_layout() {
    static const Layout layout = [] {
        if (env_flag("TRANSCRIBE_INT8_PAIRS") || default_isa() == Isa::Vnni) return Layout::Pairs16;
        return env_flag("TRANSCRIBE_INT8_ACTIVATIONS8") ? Layout::Bytes8x8 : Layout::Bytes8;
    }();
    return layout;
}

size_t packed_weight_bytes(int64_t n, int64_t k, Layout layout) {
    if (layout == Layout::Halves16) return static_cast<size_t>(n * k) * sizeof(ggml_fp16_t);
    return static_cast<size_t>(groups_of(n)) * group_bytes(k, layout);
}

size_t quantised_row_bytes(int64_t k, Layout layout) {
    const auto nb = static_cast<size_t>(blocks_of(k));
    switch (layout) {
        case Layout::Bytes8x8: return nb * (kBlock + sizeof(float));
        case Layout::Nibbles4x8: return nb * (kBlock + sizeof(float) + sizeof(int32_t));
        case Layout::Halves16: return nb * kBlock * sizeof(float);
        case Layout::Pairs16:
        case Layout::Bytes8: break;
    }
    return nb * (kBlock * sizeof(int16_t) + sizeof(float));
}

void pack_q8_0(const void * rows, int64_t n, int64_t k, void * dst, Layout layout) {
    clear_packed(dst, n, k, layout);
    constexpr size_t kQ8Block = sizeof(ggml_fp16_t) + kBlock;
    const int64_t nb = k / kBlock;
    const auto * src = static_cast<const uint8_t *>(rows);
    for (int64_t row = 0; row < n; ++row) {
        uint8_t * group = static_cast<uint8_t *>(dst) + static_cast<size_t>(row / kGroup) * group_bytes(k, layout);
        for (int64_t b = 0; b < nb; ++b) {
            const uint8_t * blk = src + static_cast<size_t>(row * nb + b) * kQ8Block;
            ggml_fp16_t half;
            std::memcpy(&half, blk, sizeof(half));
            const float d = ggml_fp16_to_fp32(half);
            const auto * q = reinterpret_cast<const int8_t *>(blk + sizeof(half));
            const int r = static_cast<int>(row % kGroup);
            switch (layout) {
                case Layout::Pairs16: put_group_row<int16_t>(group, r, b, d, q); break;
                case Layout::Bytes8: put_group_row<int8_t>(group, r, b, d, q); break;
                case Layout::Bytes8x8: put_byte_group_row(group, r, b, d, q); break;
                case Layout::Nibbles4x8: GGML_ABORT("Q8_0 weights are not packed as nibbles");
                case Layout::Halves16: GGML_ABORT("Q8_0 weights are not packed as halves");
            }
        }
    }
}

void pack_q4_0(const void * rows, int64_t n, int64_t k, void * dst) {
    clear_packed(dst, n, k, Layout::Nibbles4x8);
    constexpr size_t kQ4Block = sizeof(ggml_fp16_t) + kBlock / 2;
    const int64_t nb = k / kBlock;
    const size_t gbytes = group_bytes(k, Layout::Nibbles4x8);
    const auto * src = static_cast<const uint8_t *>(rows);
    for (int64_t row = 0; row < n; ++row) {
        uint8_t * group = static_cast<uint8_t *>(dst) + static_cast<size_t>(row / kGroup) * gbytes;
        const auto r = static_cast<size_t>(row % kGroup);
        for (int64_t b = 0; b < nb; ++b) {
            const uint8_t * from = src + static_cast<size_t>(row * nb + b) * kQ4Block;
            uint8_t * blk = group + static_cast<size_t>(b) * kNibbleBlockBytes;
            std::memcpy(blk + r * sizeof(ggml_fp16_t), from, sizeof(ggml_fp16_t));
            for (int j = 0; j < kNibbleSteps; ++j)
                std::memcpy(blk + kGroup * sizeof(ggml_fp16_t) + (j * kGroup + r) * 4,
                            from + sizeof(ggml_fp16_t) + 4 * j, 4);
        }
    }
}

void unpack_row(const void * packed, int64_t k, int64_t row, float * out, Layout layout) {
    if (layout == Layout::Halves16) {
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t *>(packed) + static_cast<size_t>(row * k), out, k);
        return;
    }
    const auto * group =
        static_cast<const uint8_t *>(packed) + static_cast<size_t>(row / kGroup) * group_bytes(k, layout);
    const int r = static_cast<int>(row % kGroup);
    if (layout == Layout::Nibbles4x8) {
        for (int64_t b = 0; b < blocks_of(k); ++b) {
            const uint8_t * blk = group + static_cast<size_t>(b) * kNibbleBlockBytes;
            ggml_fp16_t half;
            std::memcpy(&half, blk + static_cast<size_t>(r) * sizeof(half), sizeof(half));
            const float d = ggml_fp16_to_fp32(half);
            const uint8_t * v = blk + kGroup * sizeof(ggml_fp16_t);
            for (int i = 0; i < kBlock; ++i) {
                const int byte = v[((i % 16) / 4 * kGroup + r) * 4 + i % 4];
                out[b * kBlock + i] = static_cast<float>((i < 16 ? byte & 0x0F : byte >> 4) - kNibbleZero) * d;
            }
        }
        return;
    }
    const size_t stride = layout == Layout::Pairs16 ? kWeightBlockBytes : kByteBlockBytes;
    for (int64_t b = 0; b < blocks_of(k); ++b) {
        const uint8_t * blk = group + static_cast<size_t>(b) * stride;
        float d;
        std::memcpy(&d, blk + static_cast<size_t>(r) * sizeof(float), sizeof(d));
        const uint8_t * v = blk + kGroup * sizeof(float);
        float * o = out + b * kBlock;
        for (int64_t i = 0; i < std::min(kBlock, k - b * kBlock); ++i) {
            // Value i sits at step i / 2 (pairs) or i / 4 (bytes x bytes), row r, place i % 2 or i % 4.
            switch (layout) {
                case Layout::Pairs16: {
                    int16_t q;
                    std::memcpy(&q, v + ((i / 2 * kGroup + r) * 2 + i % 2) * sizeof(int16_t), sizeof(q));
                    o[i] = static_cast<float>(q) * d;
                    break;
                }
                case Layout::Bytes8:
                    o[i] = static_cast<float>(static_cast<int8_t>(v[(i / 2 * kGroup + r) * 2 + i % 2])) * d;
                    break;
                case Layout::Bytes8x8:
                    o[i] = static_cast<float>(static_cast<int8_t>(v[(i / 4 * kGroup + r) * 4 + i % 4])) * d;
                    break;
                case Layout::Nibbles4x8:
                case Layout::Halves16: break;  // above
            }
        }
    }
}

namespace {

// Quantises `count` values at x into row c of dst (a quantised input of rows of k values) from
// its block b on.
template <typename RowOf>
void quantise_into(const float * x, int64_t count, void * dst, int64_t k, int64_t c, int64_t b, Isa isa, RowOf row_at) {
    const auto row = row_at(dst, k, c);
    auto * q = const_cast<std::remove_const_t<std::remove_pointer_t<decltype(row.values)>> *>(row.values) + b * kBlock;
    auto * d = const_cast<float *>(row.scales) + b;
#if ORVI_INT8_X86
    if (isa != Isa::Scalar) {
        quantise_row_avx2(x, count, q, d);
        return;
    }
#else
    (void)isa;  // the portable form only, off x86
#endif
    quantise_row_scalar(x, count, q, d);
}

// Quantises rows [first, last) of x into the activation rows that row_at(dst, k, i) gives.
template <typename RowOf>
void quantise_rows_as(const float * x, size_t stride, int64_t k, int64_t first, int64_t last, void * dst, Isa isa,
                      RowOf row_at) {
    for (int64_t i = first; i < last; ++i)
        quantise_into(x + static_cast<size_t>(i) * stride, k, dst, k, i, 0, isa, row_at);
}

// Quantises `count` values at x (a multiple of 32 but at the row's end) as row c of dst from its
// block b on.
void quantise_part(const float * x, int64_t count, void * dst, int64_t k, int64_t c, int64_t b, Isa isa, Layout layout) {
    switch (layout) {
        case Layout::Halves16:
            std::memcpy(static_cast<float *>(dst) + static_cast<size_t>(c * k + b * kBlock), x,
                        static_cast<size_t>(count) * sizeof(float));
            return;
        case Layout::Bytes8x8: quantise_into(x, count, dst, k, c, b, isa, byte_row); return;
        case Layout::Nibbles4x8: {
            quantise_into(x, count, dst, k, c, b, isa, nibble_row);
            const NibbleRow row = nibble_row(dst, k, c);
            auto * offsets = const_cast<int32_t *>(row.offsets);
            for (int64_t i = b; i < b + blocks_of(count); ++i) {
                int32_t sum = 0;
                for (int64_t j = 0; j < kBlock; ++j) sum += row.values[i * kBlock + j];
                offsets[i] = kNibbleZero * sum;
            }
            return;
        }
        case Layout::Pairs16:
        case Layout::Bytes8: break;
    }
    quantise_into(x, count, dst, k, c, b, isa, activation_row);
}

// Quantises the 32 values at x as block b of row c of dst.
void quantise_block(const float * x, void * dst, int64_t k, int64_t c, int64_t b, Isa isa, Layout layout) {
    quantise_part(x, kBlock, dst, k, c, b, isa, layout);
}

}  // namespace

void quantise_rows(const float * x, size_t stride, int64_t k, int64_t first, int64_t last, void * dst, Isa isa,
                   Layout layout) {
    if (layout == Layout::Nibbles4x8 || layout == Layout::Halves16) {
        for (int64_t i = first; i < last; ++i)
            quantise_part(x + static_cast<size_t>(i) * stride, k, dst, k, i, 0, isa, layout);
        return;
    }
    if (layout == Layout::Bytes8x8) quantise_rows_as(x, stride, k, first, last, dst, isa, byte_row);
    else quantise_rows_as(x, stride, k, first, last, dst, isa, activation_row);
}

namespace {

// How a product's activation rows are cut into chunks: a job is a panel of four weight groups
// against one chunk. Fewer, longer chunks read and widen each panel fewer times; shorter ones
// give the threads more jobs to share. The jobs of the last round are cut into `parts` across
// their rows: where the jobs do not share out evenly (32 panels on six threads leave two for a
// round that four threads sit out), two panels cut into parts give all six threads a share; where
// they do, a thread that other work or its caches slowed would end the product late with a
// whole job. A decoder step's rows are too few to cut: its last round's panels are cut into
// their groups instead.
struct Chunks {
    int64_t count, rows;
    int64_t whole = 0;       // jobs before the cut ones
    int64_t parts = 1;       // jobs each later one is cut into
    bool by_groups = false;  // across the panel's weight groups rather than its rows
};

// A part more of a job reads its panel once more: about this share of the job's time.
constexpr double kPartCost = 0.04;
constexpr int64_t kLeastParts = 3;
// Parts a cut job takes where its rows allow. A product's jobs do not take equal times (caches,
// other work), and the threads done first wait at the node's end for the last part: in sixths
// rather than thirds, the threads of products of a few rounds (126 frames on eight threads:
// four) wait about a fifth less.
constexpr int64_t kTailParts = 6;

Chunks chunks_of(int64_t n, int64_t m, int threads, bool whole_blocks = false) {
    const int64_t panels = panels_of(n);
    const int64_t fewest = (m + kMaxChunk - 1) / kMaxChunk;
    const int64_t most = std::max(fewest, (m + kMinChunk - 1) / kMinChunk);
    const int64_t nth = std::max(threads, 1);
    const int64_t wanted = (kJobsPerThread * nth + panels - 1) / panels;
    const int64_t count = std::clamp(wanted, fewest, most);
    const int64_t rows = ((m + count - 1) / count + kChunkStep - 1) / kChunkStep * kChunkStep;
    const int64_t n_chunks = (m + rows - 1) / rows, jobs = panels * n_chunks;
    const int64_t last = jobs % nth == 0 ? nth : jobs % nth;
    Chunks c{n_chunks, rows, jobs};
    auto fits = [&](int64_t parts) { return (rows + parts - 1) / parts >= kChunkStep; };
    if (nth == 1 || jobs < 2 * nth) return c;
    if (!fits(kLeastParts)) {
        // Too few rows to cut: a group a job, where the product's outputs need not be whole
        // blocks of 32 (quantised for the next product).
        if (whole_blocks) return c;
        c.parts = kPanelGroups;
        c.by_groups = true;
        c.whole = jobs - last;
        return c;
    }
    // A thread's time in the last round, in jobs: its share of the parts and what cutting costs.
    auto round_time = [&](int64_t parts) {
        const double share = static_cast<double>((last * parts + nth - 1) / nth) / static_cast<double>(parts);
        return share + kPartCost * static_cast<double>(last * (parts - 1)) / static_cast<double>(nth);
    };
    c.parts = kLeastParts;
    while (c.parts < kTailParts && fits(c.parts + 1)) ++c.parts;
    for (int64_t parts = c.parts + 1; parts <= nth && fits(parts); ++parts)
        if (round_time(parts) < round_time(c.parts)) c.parts = parts;
    c.whole = jobs - last;
    return c;
}

int64_t jobs_of(const Chunks & c, int64_t panels) { return c.whole + (panels * c.count - c.whole) * c.parts; }

// Calls tile(rows, cols, at) for the activation rows [c_begin, c_end) kCols at a time (rows from
// row_at, `at` the first one's place in the chunk).
template <int kCols, typename RowOf, typename Tile>
void for_tiles(const void * xq, int64_t k, int64_t c_begin, int64_t c_end, RowOf row_at, Tile tile) {
    for (int64_t c0 = c_begin; c0 < c_end; c0 += kCols) {
        const int cols = static_cast<int>(std::min<int64_t>(kCols, c_end - c0));
        decltype(row_at(xq, k, 0)) rows[kCols];
        for (int c = 0; c < cols; ++c) rows[c] = row_at(xq, k, c0 + c);
        tile(rows, cols, c0 - c_begin);
    }
}

// The bytes layout's sums of one job: the panel against every tile of the chunk.
void byte_job_sums(const uint8_t * wg, size_t gbytes, int pg, const void * xq, int64_t k, int64_t c_begin,
                   int64_t c_end, int64_t nb, float * const * out, Isa isa) {
#if ORVI_INT8_X86
    if (isa != Isa::Scalar) {
        for (int64_t b0 = 0; b0 < nb; b0 += kBlockChunk) {
            const int64_t b1 = std::min(nb, b0 + kBlockChunk);
            for_tiles<kByteTileCols>(xq, k, c_begin, c_end, byte_row, [&](const ByteRow * rows, int cols, int64_t at) {
                kByteTiles[pg - 1][cols - 1](wg, gbytes, rows, b0, b1, out + at);
            });
        }
        return;
    }
#endif
    (void)isa;  // the portable kernel only, off x86
    for_tiles<kTileCols>(xq, k, c_begin, c_end, byte_row, [&](const ByteRow * rows, int cols, int64_t at) {
        byte_tile_scalar(wg, gbytes, pg, rows, cols, nb, out + at);
    });
}

// The nibbles layout's sums of one job, as byte_job_sums.
void nibble_job_sums(const uint8_t * wg, size_t gbytes, int pg, const void * xq, int64_t k, int64_t c_begin,
                     int64_t c_end, int64_t nb, float * const * out, Isa isa) {
#if ORVI_INT8_X86
    if (isa != Isa::Scalar) {
        prefetch_start(wg, gbytes, pg, nb, kNibbleBlockBytes);
        for (int64_t b0 = 0; b0 < nb; b0 += kBlockChunk) {
            const int64_t b1 = std::min(nb, b0 + kBlockChunk);
            for_tiles<kNibbleTileCols>(xq, k, c_begin, c_end, nibble_row,
                                       [&](const NibbleRow * rows, int cols, int64_t at) {
                                           kNibbleTiles[pg - 1][cols - 1](wg, gbytes, rows, b0, b1, out + at);
                                       });
        }
        return;
    }
#endif
    (void)isa;  // the portable kernel only, off x86
    for_tiles<kTileCols>(xq, k, c_begin, c_end, nibble_row, [&](const NibbleRow * rows, int cols, int64_t at) {
        nibble_tile_scalar(wg, gbytes, pg, rows, cols, nb, out + at);
    });
}

// The halves layout's sums of one job: weight rows [r0, r0 + rows) against activation rows
// [c_begin, c_end), each weight row against every activation row while it is in the first-level
// cache.
void half_job_sums(const void * w, int64_t k, int64_t r0, int64_t rows, const void * xq, int64_t c_begin, int64_t c_end,
                   float * const * out, Isa isa) {
    const auto * wr = static_cast<const ggml_fp16_t *>(w) + static_cast<size_t>(r0 * k);
    const auto * x = static_cast<const float *>(xq);
#if ORVI_INT8_X86
    if (isa != Isa::Scalar) {
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t c0 = c_begin; c0 < c_end; c0 += kHalfTileCols) {
                const int cols = static_cast<int>(std::min<int64_t>(kHalfTileCols, c_end - c0));
                const float * xs[kHalfTileCols];
                float * os[kHalfTileCols];
                for (int c = 0; c < cols; ++c) {
                    xs[c] = x + static_cast<size_t>((c0 + c) * k);
                    os[c] = out[c0 + c - c_begin] + r;
                }
                kHalfRows[cols - 1](wr + static_cast<size_t>(r * k), k, xs, os);
            }
        return;
    }
#endif
    (void)isa;  // the portable kernel only, off x86
    thread_local std::vector<float> row;
    row.resize(static_cast<size_t>(k));
    for (int64_t r = 0; r < rows; ++r) {
        ggml_fp16_to_fp32_row(wr + static_cast<size_t>(r * k), row.data(), k);
        for (int64_t c = c_begin; c < c_end; ++c) {
            const float * xc = x + static_cast<size_t>(c * k);
            float sum = 0.0f;
            for (int64_t i = 0; i < k; ++i) sum += row[static_cast<size_t>(i)] * xc[i];
            out[c - c_begin][r] = sum;
        }
    }
}

// The weight groups [g0, g0 + pg) (pg <= 4) against activation rows [c_begin, c_end) (at most
// kMaxChunk of them).
void run_groups(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride,
                int64_t g0, int pg, int64_t c_begin, int64_t c_end, Isa isa, Layout layout, int64_t head_rows,
                Finish finish) {
    const int64_t nb = blocks_of(k);
    const size_t gbytes = group_bytes(k, layout);
    constexpr int64_t kPanelRows = kPanelGroups * kGroup;
    const int64_t r0 = g0 * kGroup;
    const int64_t rows_here = std::min<int64_t>(pg * kGroup, n - r0);
    const uint8_t * wg = static_cast<const uint8_t *>(w) + static_cast<size_t>(g0) * gbytes;
    // By heads, a panel's rows lie within one head: they go to that head's row of column c.
    auto out_at = [&](int64_t c) {
        if (head_rows == 0) return dst + static_cast<size_t>(c) * dst_stride + r0;
        return dst + static_cast<size_t>(((r0 / head_rows) * m + c) * head_rows + r0 % head_rows);
    };
    // The sums of each activation row: kept together here, as rows of dst a power of two apart
    // would all fall in the same sets of the first-level cache.
    alignas(32) float sums[kMaxChunk * kPanelRows];
    float * out[kMaxChunk];
    for (int64_t c = c_begin; c < c_end; ++c) {
        out[c - c_begin] = sums + (c - c_begin) * kPanelRows;
        std::fill(out[c - c_begin], out[c - c_begin] + pg * kGroup, 0.0f);
    }
    if (layout == Layout::Halves16) {
        half_job_sums(w, k, r0, rows_here, xq, c_begin, c_end, out, isa);
    } else if (layout == Layout::Bytes8x8) {
        byte_job_sums(wg, gbytes, pg, xq, k, c_begin, c_end, nb, out, isa);
    } else if (layout == Layout::Nibbles4x8) {
        nibble_job_sums(wg, gbytes, pg, xq, k, c_begin, c_end, nb, out, isa);
    } else
#if ORVI_INT8_X86
        if (isa != Isa::Scalar) {
        const bool vnni = isa == Isa::Vnni && layout == Layout::Pairs16;
        // Bytes against more than two tiles: each part of the panel is widened once to pairs
        // on the stack and multiplied as pairs; against fewer, the kernel widens as it reads.
        const bool widen_once = layout == Layout::Bytes8 && c_end - c_begin > 2 * kTileCols;
        const bool bytes = layout == Layout::Bytes8 && !widen_once;
        const int64_t step = vnni ? kVnniCols : kTileCols;
        alignas(32) uint8_t widened[kPanelGroups * kBlockChunk * kWeightBlockBytes];
        if (bytes) prefetch_start(wg, gbytes, pg, nb);
        // A few blocks of the panel at a time against every tile of the chunk, so that part of
        // the panel stays in the first-level cache.
        for (int64_t b0 = 0; b0 < nb; b0 += kBlockChunk) {
            const int64_t b1 = std::min(nb, b0 + kBlockChunk);
            const uint8_t * panel_part = wg;
            size_t part_bytes = gbytes;
            int64_t first = b0;
            if (widen_once) {
                widen_panel_part(wg, gbytes, pg, b0, b1, widened);
                panel_part = widened;
                part_bytes = kBlockChunk * kWeightBlockBytes;
                first = 0;
            }
            for (int64_t c0 = c_begin; c0 < c_end; c0 += step) {
                const int cols = static_cast<int>(std::min<int64_t>(step, c_end - c0));
                Row rows[kVnniCols];
                for (int c = 0; c < cols; ++c) {
                    const Row row = activation_row(xq, k, c0 + c);
                    rows[c] = {row.values + (b0 - first) * kBlock, row.scales + (b0 - first)};
                }
                const TileFn tile = vnni    ? kVnniTiles[pg - 1][static_cast<size_t>(cols - 1)]
                                    : bytes ? kAvx2Tiles<true>[pg - 1][cols - 1]
                                            : kAvx2Tiles<false>[pg - 1][cols - 1];
                tile(panel_part, part_bytes, rows, first, first + (b1 - b0), out + (c0 - c_begin));
            }
        }
    } else
#endif
    {
        for_tiles<kTileCols>(xq, k, c_begin, c_end, activation_row, [&](const Row * rows, int cols, int64_t at) {
            if (layout == Layout::Bytes8) tile_scalar<true>(wg, gbytes, pg, rows, cols, nb, out + at);
            else tile_scalar<false>(wg, gbytes, pg, rows, cols, nb, out + at);
        });
    }
    const float * bias = finish.bias != nullptr ? finish.bias + r0 : nullptr;
    for (int64_t c = c_begin; c < c_end; ++c) {
        float * sum = out[c - c_begin];
        const float * from =
            finish.residual != nullptr ? finish.residual + static_cast<size_t>(c) * dst_stride + r0 : nullptr;
        int64_t done = 0;
#if ORVI_INT8_X86
        if (isa != Isa::Scalar && (bias != nullptr || from != nullptr))
            done = finish_sums_avx2(sum, bias, from, finish.residual_scale, rows_here);
#endif
        if (bias != nullptr)
            for (int64_t i = done; i < rows_here; ++i) sum[i] += bias[i];
        if (from != nullptr) {
            if (finish.residual_scale != 1.0f)
                for (int64_t i = done; i < rows_here; ++i) sum[i] *= finish.residual_scale;
            for (int64_t i = done; i < rows_here; ++i) sum[i] = from[i] + sum[i];
        }
        if (finish.quantised != nullptr) {
            if (finish.gelu) gelu_erf_row(sum, sum, rows_here);
            quantise_block(sum, finish.quantised, n, c, r0 / kBlock, isa, finish.quantised_layout);
        } else if (finish.gelu) {
            gelu_erf_row(sum, out_at(c), rows_here);
        } else {
            std::memcpy(out_at(c), sum, static_cast<size_t>(rows_here) * sizeof(float));
        }
    }
    (void)isa;
}

// One job: a panel of four weight groups against a chunk of activation rows.
void run_job(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride,
             int64_t job, Chunks chunks, Isa isa, Layout layout, int64_t head_rows, Finish finish) {
    // A cut job: part `part` of the job `base` of the uncut list.
    const bool cut = job >= chunks.whole;
    const int64_t base = cut ? chunks.whole + (job - chunks.whole) / chunks.parts : job;
    const int64_t part = cut ? (job - chunks.whole) % chunks.parts : 0;
    const int64_t panel = base / chunks.count, chunk = base % chunks.count;
    const int64_t span = cut && chunks.by_groups ? kPanelGroups / chunks.parts : kPanelGroups;
    const int64_t g0 = panel * kPanelGroups + (cut && chunks.by_groups ? part * span : 0);
    const int64_t groups = groups_of(n);
    if (g0 >= groups) return;
    const int pg = static_cast<int>(std::min<int64_t>(span, groups - g0));
    int64_t c_begin = chunk * chunks.rows, c_end = std::min(m, c_begin + chunks.rows);
    if (cut && !chunks.by_groups) {
        const int64_t share =
            ((c_end - c_begin + chunks.parts - 1) / chunks.parts + kChunkStep - 1) / kChunkStep * kChunkStep;
        c_begin += part * share;
        c_end = std::min(c_end, c_begin + share);
        if (c_begin >= c_end) return;
    }
    run_groups(w, xq, n, k, m, dst, dst_stride, g0, pg, c_begin, c_end, isa, layout, head_rows, finish);
}


}  // namespace

void gemm(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride, int ith,
          int nth, Isa isa, Layout layout) {
    const Chunks chunks = chunks_of(n, m, nth);
    const int64_t jobs = jobs_of(chunks, panels_of(n));
    for (int64_t job = jobs * ith / nth; job < jobs * (ith + 1) / nth; ++job)
        run_job(w, xq, n, k, m, dst, dst_stride, job, chunks, isa, layout, 0, {});
}

bool owns_ranges(int64_t m, int threads) { return m <= kOwnedRows && threads > 1 && threads <= kOwners; }

// A product of few activation rows (a decoder step's) reads each weight once and is bound by
// memory. Each thread owns a range of the weight rows, the same every time the product runs, so
// that what its own caches kept of them from the last step is read from there: where threads
// take the next job in turn, a job's weights lie in another core's cache as often as not, and
// on a processor whose last-level cache is split between groups of cores that costs more than
// reading memory. A thread done with its own range takes jobs from the others' ranges (a thread
// other work slowed leaves its rest to them). A range is cut into jobs of four groups; with
// outputs by heads or quantised, whose jobs must be whole panels, ranges are whole panels too.
void gemm_owned(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride,
                int ith, int threads, int64_t * counters, Isa isa, Layout layout, int64_t head_rows, Finish finish) {
    if (!owns_ranges(m, threads)) {
        gemm_shared(w, xq, n, k, m, dst, dst_stride, threads, counters[0], isa, layout, head_rows, finish);
        return;
    }
    const int64_t unit = head_rows > 0 || finish.quantised != nullptr ? kPanelGroups : 1;
    const int64_t groups = groups_of(n), units = (groups + unit - 1) / unit;
    auto range = [&](int64_t t) {
        const int64_t begin = std::min(groups, units * t / threads * unit);
        return std::pair{begin, std::min(groups, units * (t + 1) / threads * unit)};
    };
    for (int64_t i = 0; i < threads; ++i) {
        const int64_t t = (ith + i) % threads;
        const auto [begin, end] = range(t);
        std::atomic_ref<int64_t> next(counters[static_cast<size_t>(t) * kOwnedCounterStride]);
        for (int64_t g0 = begin + kPanelGroups * next.fetch_add(1, std::memory_order_relaxed); g0 < end;
             g0 = begin + kPanelGroups * next.fetch_add(1, std::memory_order_relaxed))
            run_groups(w, xq, n, k, m, dst, dst_stride, g0, static_cast<int>(std::min<int64_t>(kPanelGroups, end - g0)),
                       0, m, isa, layout, head_rows, finish);
    }
}

void gemm_shared(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride,
                 int threads, int64_t & next, Isa isa, Layout layout, int64_t head_rows, Finish finish) {
    const Chunks chunks = chunks_of(n, m, threads, finish.quantised != nullptr);
    const int64_t jobs = jobs_of(chunks, panels_of(n));
    std::atomic_ref<int64_t> counter(next);
    for (int64_t job = counter.fetch_add(1, std::memory_order_relaxed); job < jobs;
         job = counter.fetch_add(1, std::memory_order_relaxed))
        run_job(w, xq, n, k, m, dst, dst_stride, job, chunks, isa, layout, head_rows, finish);
}

bool head_rows_fit(int64_t n, int64_t head_rows) {
    return head_rows > 0 && head_rows % (kPanelGroups * kGroup) == 0 && n % head_rows == 0;
}

}  // namespace int8

namespace {

constexpr int32_t kWeightTag = 0x38494d4d;  // "MMI8"

// A half-precision matrix in a CPU buffer that the halves layout reads as it is (a device's
// host-visible buffer is left to its backend).
bool is_half_weight(const ggml_tensor * w) {
    return w != nullptr && w->type == GGML_TYPE_F16 && ggml_is_contiguous(w) && w->ne[2] == 1 && w->ne[3] == 1 &&
           w->ne[0] % int8::kBlock == 0 && w->ne[1] > 0 && w->ne[1] <= std::numeric_limits<int32_t>::max() &&
           on_host(w) && ggml_backend_buffer_get_type(w->buffer) == ggml_backend_cpu_buffer_type();
}

int64_t weight_rows(const ggml_tensor * w) { return is_half_weight(w) ? w->ne[1] : w->op_params[1]; }
int64_t weight_cols(const ggml_tensor * w) { return is_half_weight(w) ? w->ne[0] : w->op_params[2]; }
int8::Layout weight_layout(const ggml_tensor * w) {
    return is_half_weight(w) ? int8::Layout::Halves16 : static_cast<int8::Layout>(w->op_params[3]);
}
// The repacked bytes of an 8-bit weight (its nominal extent may be a little longer).
size_t packed_bytes(const ggml_tensor * w) {
    return int8::packed_weight_bytes(weight_rows(w), weight_cols(w), weight_layout(w));
}

// A quantised input: its rows, then one tile counter per product that reads it, each on a
// cache line of its own. The quantising node clears the counters; ggml's barrier after it
// orders that before the products.
constexpr int kReaders = 8;
constexpr size_t kCounterStride = 64;

static_assert(int8::kOwnedCounterStride * sizeof(int64_t) == kCounterStride);

// Each product reader's counters: a line, or for a product whose jobs are owned by the threads
// (int8::gemm_owned), a line a thread.
size_t reader_stride(int64_t rows) {
    return rows <= int8::kOwnedRows ? int8::kOwners * kCounterStride : kCounterStride;
}
size_t counters_bytes(int64_t rows) { return kReaders * reader_stride(rows); }

size_t counters_offset(int64_t k, int64_t rows, int8::Layout layout) {
    const size_t bytes = int8::quantised_row_bytes(k, layout) * static_cast<size_t>(rows);
    return (bytes + kCounterStride - 1) / kCounterStride * kCounterStride;
}

// The quantising node's userdata: its layout, and whether it takes the LayerNorm of its rows
// first (then its sources are those of the fused_layer_norm node it stands for), ggml's RMS norm
// times a weight (its sources: the norm's input and the weight; ε in the upper 32 bits), the
// join of a step attention's spans (its source: the partials; the row length in the upper 32
// bits) or ggml's SwiGLU of the halves of its source's rows (the row length in the upper bits).
constexpr uintptr_t kNormaliseFlag = uintptr_t{1} << 8;
constexpr uintptr_t kRmsFlag = uintptr_t{1} << 9;
constexpr uintptr_t kJoinFlag = uintptr_t{1} << 10;
constexpr uintptr_t kGluFlag = uintptr_t{1} << 11;
constexpr int kEpsShift = 32;

enum class RowNorm { None, Layer, Rms, Join, Glu };

RowNorm norm_of_params(uintptr_t params) {
    if ((params & kJoinFlag) != 0) return RowNorm::Join;
    if ((params & kGluFlag) != 0) return RowNorm::Glu;
    if ((params & kRmsFlag) != 0) return RowNorm::Rms;
    return (params & kNormaliseFlag) != 0 ? RowNorm::Layer : RowNorm::None;
}

void * layout_param(int8::Layout layout, RowNorm norm, float eps = 0.0f, int64_t k = 0) {
    uint32_t bits = 0;
    std::memcpy(&bits, &eps, sizeof(bits));
    uintptr_t flags = 0;
    switch (norm) {
        case RowNorm::Layer: flags = kNormaliseFlag; break;
        case RowNorm::Rms: flags = kRmsFlag | uintptr_t{bits} << kEpsShift; break;
        case RowNorm::Join: flags = kJoinFlag | static_cast<uintptr_t>(k) << kEpsShift; break;
        case RowNorm::Glu: flags = kGluFlag | static_cast<uintptr_t>(k) << kEpsShift; break;
        case RowNorm::None: break;
    }
    return reinterpret_cast<void *>(static_cast<uintptr_t>(layout) | flags);
}

// The rows of k values the join of `parts` gives: each head's values joined and quantised by a
// job of its own, as quantise_rows would quantise the joined rows (a head's values are whole
// blocks).
void quantise_joined(const ggml_tensor * parts, int64_t k, void * dst, int ith, int nth, int8::Layout layout) {
    const int64_t d = parts->ne[0] - 2, hq = k / d, nq = parts->ne[2] / hq, rows = nq * parts->ne[3];
    thread_local std::vector<float> head;
    head.resize(static_cast<size_t>(d));
    for (int64_t id = ith; id < rows * hq; id += nth) {
        const int64_t r = id / hq, h = id % hq;
        step_attention_join_head(parts, r / nq, h, r % nq, hq, head.data());
        int8::quantise_part(head.data(), d, dst, k, r, h * d / int8::kBlock, int8::default_isa(), layout);
    }
}

// A quantising node's rows, kept in its op parameters past ggml's own for a custom op (a
// function, a task count and a pointer): its source need not have them (a join's partials).
constexpr int kRowsParam = 12;
static_assert(3 * sizeof(void *) <= kRowsParam * sizeof(int32_t) &&
              (kRowsParam + 1) * sizeof(int32_t) <= GGML_MAX_OP_PARAMS);

int64_t quantised_rows(const ggml_tensor * xq) { return xq->op_params[kRowsParam]; }

// A product node's scale of its sum before the residual is added, in the same way.
constexpr int kScaleParam = kRowsParam;

// Values [c0, c1) (whole blocks but at the row's end) of row r of a quantising node's input,
// after its norm or SwiGLU, quantised into dst.
void quantise_span(ggml_tensor * dst, int64_t r, int64_t k, int64_t c0, int64_t c1, RowNorm norm, uintptr_t params,
                   int8::Layout layout) {
    const ggml_tensor * x = dst->src[0];
    const auto * xd = static_cast<const float *>(x->data);
    const int64_t block = c0 / int8::kBlock;
    if (norm == RowNorm::None) {
        int8::quantise_part(xd + r * k + c0, c1 - c0, dst->data, k, r, block, int8::default_isa(), layout);
        return;
    }
    thread_local std::vector<float> row;
    row.resize(static_cast<size_t>(c1 - c0));
    if (norm == RowNorm::Glu) {
        const float * gate = xd + r * 2 * k;
        swiglu_row(gate + c0, gate + k + c0, row.data(), c1 - c0);
    } else {
        const auto * w = static_cast<const float *>(dst->src[1]->data);
        if (norm == RowNorm::Rms) {
            const auto eps_bits = static_cast<uint32_t>(params >> kEpsShift);
            float eps = 0.0f;
            std::memcpy(&eps, &eps_bits, sizeof(eps));
            rms_norm_part(xd + r * k, row.data(), k, w, eps, c0, c1);
        } else {
            const float * b = dst->src[2] != nullptr ? static_cast<const float *>(dst->src[2]->data) : nullptr;
            layer_norm_part(xd + r * k, row.data(), k, w, b, c0, c1);
        }
    }
    int8::quantise_part(row.data(), c1 - c0, dst->data, k, r, block, int8::default_isa(), layout);
}

// A quantising node's row cut across threads: its parts are at least this many blocks, and a
// norm's row is cut only from this many values.
constexpr int64_t kLeastPartBlocks = 4;
constexpr int64_t kLeastNormedRow = 2048;

void quantise_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const auto params = reinterpret_cast<uintptr_t>(userdata);
    const RowNorm norm = norm_of_params(params);
    const int64_t k =
        norm == RowNorm::Join || norm == RowNorm::Glu ? static_cast<int64_t>(params >> kEpsShift) : dst->src[0]->ne[0];
    const int64_t m = quantised_rows(dst);
    const auto layout = static_cast<int8::Layout>(params & (kNormaliseFlag - 1));
    if (norm == RowNorm::Join) {
        quantise_joined(dst->src[0], k, dst->data, ith, nth, layout);
    } else {
        // Fewer rows than threads are cut into parts of whole blocks, one a thread: a step's one
        // row would leave the other threads waiting. A norm's part reads its whole row for the
        // norm, which for short rows costs more than the part saves (measured: LayerNorms of 768
        // and 1,024 values are quantised sooner by one thread, RMS norms of 2,048 cut).
        const int64_t blocks = (k + int8::kBlock - 1) / int8::kBlock;
        const bool norm_of_row = norm == RowNorm::Layer || norm == RowNorm::Rms;
        const int64_t most = norm_of_row && k < kLeastNormedRow ? 1 : std::max<int64_t>(1, blocks / kLeastPartBlocks);
        const int64_t parts = m >= nth ? 1 : std::clamp<int64_t>(nth / std::max<int64_t>(m, 1), 1, most);
        const int64_t jobs = m * parts;
        for (int64_t id = jobs * ith / nth; id < jobs * (ith + 1) / nth; ++id) {
            const int64_t r = id / parts, p = id % parts;
            const int64_t c0 = blocks * p / parts * int8::kBlock;
            const int64_t c1 = std::min(k, blocks * (p + 1) / parts * int8::kBlock);
            quantise_span(dst, r, k, c0, c1, norm, params, layout);
        }
    }
    if (ith == 0) std::memset(static_cast<uint8_t *>(dst->data) + counters_offset(k, m, layout), 0, counters_bytes(m));
}

// What a product node does besides the product: where it writes (by heads of head_rows, or
// quantised as an input of a product with weights of its layout), a bias row to add, the GELU,
// and a tensor of the output's shape to add the result to (residual + (w · x + bias)).
struct ProductOptions {
    int64_t head_rows = 0;
    ggml_tensor * bias = nullptr;
    bool gelu = false;
    bool quantised = false;
    ggml_tensor * residual = nullptr;
    float residual_scale = 1.0f;
};

// A product's parameters in its userdata: the reader slot of its input, the flags of its options
// and the rows of a head (0 when not by heads). Its sources: the weight, the quantised input,
// then the bias and the residual where it has them.
constexpr int kHeadShift = 16;
constexpr uintptr_t kGeluFlag = uintptr_t{1} << 8;
constexpr uintptr_t kQuantisedFlag = uintptr_t{1} << 9;
constexpr uintptr_t kBiasFlag = uintptr_t{1} << 10;
constexpr uintptr_t kResidualFlag = uintptr_t{1} << 11;

void * product_params(int reader, const ProductOptions & o) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(reader) | (o.gelu ? kGeluFlag : 0) |
                                    (o.quantised ? kQuantisedFlag : 0) | (o.bias != nullptr ? kBiasFlag : 0) |
                                    (o.residual != nullptr ? kResidualFlag : 0) |
                                    static_cast<uintptr_t>(o.head_rows) << kHeadShift);
}

// The activation rows of a product writing quantised outputs: its quantised input's.
int64_t quantised_product_rows(const ggml_tensor * node) { return quantised_rows(node->src[1]); }

void gemm_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * w = dst->src[0];
    const ggml_tensor * xq = dst->src[1];
    const int64_t n = weight_rows(w), k = weight_cols(w);
    const auto params = reinterpret_cast<uintptr_t>(userdata);
    const auto reader = static_cast<size_t>(params & (kGeluFlag - 1));
    const auto head_rows = static_cast<int64_t>(params >> kHeadShift);
    const bool quantised = (params & kQuantisedFlag) != 0;
    const int8::Layout layout = weight_layout(w);
    const bool has_bias = (params & kBiasFlag) != 0;
    const ggml_tensor * residual = (params & kResidualFlag) != 0 ? dst->src[has_bias ? 3 : 2] : nullptr;
    float residual_scale = 1.0f;
    std::memcpy(&residual_scale, dst->op_params + kScaleParam, sizeof(residual_scale));
    const int8::Finish finish{has_bias ? static_cast<const float *>(dst->src[2]->data) : nullptr,
                              (params & kGeluFlag) != 0,
                              quantised ? dst->data : nullptr,
                              layout,
                              residual != nullptr ? static_cast<const float *>(residual->data) : nullptr,
                              residual_scale};
    const int64_t m = quantised       ? quantised_product_rows(dst)
                      : head_rows > 0 ? dst->ne[1]
                                      : dst->ne[1] * dst->ne[2] * dst->ne[3];
    // The next product's job counters; ggml's barrier after this node orders the clearing first.
    if (quantised && ith == 0)
        std::memset(static_cast<uint8_t *>(dst->data) + counters_offset(n, m, layout), 0, counters_bytes(m));
    auto * counters = reinterpret_cast<int64_t *>(static_cast<uint8_t *>(xq->data) + counters_offset(k, m, layout) +
                                                  reader * reader_stride(m));
    int8::gemm_owned(w->data, xq->data, n, k, m, static_cast<float *>(dst->data), static_cast<size_t>(n), ith, nth,
                     counters, int8::default_isa(), layout, head_rows, finish);
}

// Whether x is ggml's RMS norm of contiguous F32 rows times one F32 row of weights, which the
// quantising node can take itself.
bool is_rms_norm_times_weight(const ggml_tensor * x) {
    if (x->op != GGML_OP_MUL || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return false;
    const ggml_tensor * norm = x->src[0];
    const ggml_tensor * w = x->src[1];
    if (norm == nullptr || w == nullptr || norm->op != GGML_OP_RMS_NORM || !ggml_are_same_shape(norm, x)) return false;
    const ggml_tensor * in = norm->src[0];
    return in != nullptr && in->type == GGML_TYPE_F32 && ggml_is_contiguous(in) && w->type == GGML_TYPE_F32 &&
           ggml_is_contiguous(w) && ggml_nelements(w) == x->ne[0];
}

// The partials of a step attention whose joined rows x is, where each head's values are whole
// blocks of 32; null otherwise.
const ggml_tensor * joined_partials(const ggml_tensor * x) {
    const ggml_tensor * join = step_attention_output(x);
    if (join == nullptr || join->ne[0] % int8::kBlock != 0 || x->ne[0] != join->ne[0] * join->ne[1]) return nullptr;
    return join->src[0];
}

// Whether x is ggml's SwiGLU of the two halves of contiguous F32 rows (the silu of the first
// half times the second), which the quantising node can take itself.
bool is_swiglu_of_halves(const ggml_tensor * x) {
    if (x->op != GGML_OP_GLU || ggml_get_glu_op(x) != GGML_GLU_OP_SWIGLU || x->src[1] != nullptr ||
        x->op_params[1] != 0 || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x))
        return false;
    const ggml_tensor * in = x->src[0];
    return in != nullptr && in->type == GGML_TYPE_F32 && ggml_is_contiguous(in) && in->ne[0] == 2 * x->ne[0];
}

RowNorm row_norm_of(const ggml_tensor * x) {
    if (is_fused_layer_norm(x)) return RowNorm::Layer;
    if (is_rms_norm_times_weight(x)) return RowNorm::Rms;
    if (is_swiglu_of_halves(x)) return RowNorm::Glu;
    return joined_partials(x) != nullptr ? RowNorm::Join : RowNorm::None;
}

// What a quantising node of x reads: a norm node's input, as it takes the norm itself, or the
// partials a join would read.
const ggml_tensor * quantised_source(const ggml_tensor * x) {
    switch (row_norm_of(x)) {
        case RowNorm::Layer: return x->src[0];
        case RowNorm::Rms: return x->src[0]->src[0];
        case RowNorm::Join: return joined_partials(x);
        case RowNorm::Glu: return x->src[0];
        case RowNorm::None: break;
    }
    return x;
}

bool is_quantise_of(const ggml_tensor * t, const ggml_tensor * x) {
    return is_custom_op(t, quantise_op) && t->src[0] == quantised_source(x);
}

// The last inputs quantised on this thread; an entry counts only while its tensor lies in the
// used part of the same context and still quantises the same input.
struct QuantisedInput {
    const ggml_context * ctx = nullptr;
    const ggml_tensor * x = nullptr;
    ggml_tensor * xq = nullptr;
    int readers = 0;
    int8::Layout layout = int8::Layout::Bytes8x8;
};
thread_local QuantisedInput g_recent[4];
thread_local int g_recent_next = 0;

QuantisedInput * find_quantised(ggml_context * ctx, const ggml_tensor * x, int8::Layout layout) {
    const auto * base = static_cast<const uint8_t *>(ggml_get_mem_buffer(ctx));
    const size_t used = ggml_used_mem(ctx);
    for (QuantisedInput & e : g_recent) {
        if (e.ctx != ctx || e.x != x || e.xq == nullptr || e.readers >= kReaders || e.layout != layout) continue;
        const auto * p = reinterpret_cast<const uint8_t *>(e.xq);
        if (p >= base && p + sizeof(ggml_tensor) <= base + used && is_quantise_of(e.xq, x)) return &e;
    }
    return nullptr;
}

}  // namespace

bool is_int8_weight(const ggml_tensor * w) {
    return w != nullptr && w->type == GGML_TYPE_I8 && w->op == GGML_OP_NONE && w->op_params[0] == kWeightTag;
}

namespace {

std::atomic<int> & half_products_state() {
    static std::atomic<int> state{env_flag("TRANSCRIBE_NO_HALF_STEPS") ? 0 : 1};
    return state;
}

}  // namespace

bool half_products_on() { return half_products_state().load(std::memory_order_relaxed) != 0; }

void set_half_products(bool on) { half_products_state().store(on ? 1 : 0, std::memory_order_relaxed); }

bool takes_half_product(const ggml_tensor * w, const ggml_tensor * x) {
    return is_half_weight(w) && x != nullptr && x->ne[0] == w->ne[0] && ggml_nrows(x) <= int8::kOwnedRows &&
           int8::avx2_available() && half_products_on();
}

bool own_product(const ggml_tensor * w, const ggml_tensor * x) { return is_int8_weight(w) || takes_half_product(w, x); }

int64_t int8_product_columns(const ggml_tensor * node) {
    if (node == nullptr || !is_custom_op(node, gemm_op) ||
        !(is_int8_weight(node->src[0]) || is_half_weight(node->src[0])))
        return 0;
    if (node->type == GGML_TYPE_I8) return quantised_product_rows(node);
    return ggml_nelements(node) / std::max<int64_t>(1, weight_rows(node->src[0]));
}

double int8_product_flop(const ggml_tensor * node) {
    const int64_t columns = node != nullptr && is_int8_weight(node->src[0]) ? int8_product_columns(node) : 0;
    if (columns == 0) return 0.0;
    return 2.0 * static_cast<double>(weight_cols(node->src[0])) * static_cast<double>(weight_rows(node->src[0])) *
           static_cast<double>(columns);
}

namespace {

// The product node of w and xq, a quantised input of x's rows (x gives the output's shape),
// reading xq's counter `reader`.
ggml_tensor * product_of_quantised(ggml_context * ctx, ggml_tensor * w, ggml_tensor * xq, const ggml_tensor * x,
                                   int reader, const ProductOptions & o) {
    ggml_tensor * args[4] = {w, xq, nullptr, nullptr};
    int n_args = 2;
    if (o.bias != nullptr) args[n_args++] = o.bias;
    if (o.residual != nullptr) args[n_args++] = o.residual;
    void * params = product_params(reader, o);
    ggml_tensor * node = nullptr;
    if (o.quantised) {
        const int64_t bytes = static_cast<int64_t>(counters_offset(weight_rows(w), ggml_nrows(x), weight_layout(w)) +
                                                   counters_bytes(ggml_nrows(x)));
        node = ggml_custom_4d(ctx, GGML_TYPE_I8, bytes, 1, 1, 1, args, n_args, gemm_op, GGML_N_TASKS_MAX, params);
    } else if (o.head_rows > 0) {
        node = ggml_custom_4d(ctx, GGML_TYPE_F32, o.head_rows, ggml_nrows(x), weight_rows(w) / o.head_rows, 1, args,
                              n_args, gemm_op, GGML_N_TASKS_MAX, params);
    } else {
        node = ggml_custom_4d(ctx, GGML_TYPE_F32, weight_rows(w), x->ne[1], x->ne[2], x->ne[3], args, n_args, gemm_op,
                              GGML_N_TASKS_MAX, params);
    }
    std::memcpy(node->op_params + kScaleParam, &o.residual_scale, sizeof(o.residual_scale));
    return node;
}

// The product node of an 8-bit weight w and x (F32, its rows w's row length): dst [n, x's rows],
// or by heads [head_rows, x's rows, n / head_rows], or quantised.
ggml_tensor * product_node(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, const ProductOptions & o = {}) {
    const int64_t k = weight_cols(w);
    GGML_ASSERT(x->ne[0] == k);
    if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    const int8::Layout layout = weight_layout(w);
    QuantisedInput * q = find_quantised(ctx, x, layout);
    if (q == nullptr) {
        // The norm before a product is taken by the quantising node: its single-precision output
        // is computed only where another node reads it.
        const RowNorm norm = row_norm_of(x);
        ggml_tensor * args[3] = {x, nullptr, nullptr};
        int n_args = 1;
        float eps = 0.0f;
        if (norm == RowNorm::Layer) {
            args[0] = x->src[0];
            args[1] = x->src[1];
            n_args = 2;
            if (x->src[2] != nullptr) args[n_args++] = x->src[2];
        } else if (norm == RowNorm::Rms) {
            args[0] = x->src[0]->src[0];
            args[1] = x->src[1];
            n_args = 2;
            std::memcpy(&eps, x->src[0]->op_params, sizeof(eps));
        } else if (norm == RowNorm::Join) {
            // The join's node is left out: a node and a barrier fewer.
            args[0] = const_cast<ggml_tensor *>(joined_partials(x));
        } else if (norm == RowNorm::Glu) {
            args[0] = x->src[0];
        }
        const int64_t bytes =
            static_cast<int64_t>(counters_offset(k, ggml_nrows(x), layout) + counters_bytes(ggml_nrows(x)));
        ggml_tensor * xq = ggml_custom_4d(ctx, GGML_TYPE_I8, bytes, 1, 1, 1, args, n_args, quantise_op,
                                          GGML_N_TASKS_MAX, layout_param(layout, norm, eps, k));
        xq->op_params[kRowsParam] = static_cast<int32_t>(ggml_nrows(x));
        q = &g_recent[g_recent_next];
        *q = {ctx, x, xq, 0, layout};
        g_recent_next = (g_recent_next + 1) % 4;
    }
    return product_of_quantised(ctx, w, q->xq, x, q->readers++, o);
}

// Whether b can be added by the product of w itself: F32, one contiguous row of w's rows, in host
// memory (the product reads it from its own threads).
bool bias_fits(const ggml_tensor * w, const ggml_tensor * b) {
    return b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == weight_rows(w) &&
                            b->ne[0] == weight_rows(w) && on_host(b));
}

// Whether r can be added by the product of w and x itself: F32, contiguous, of the output's
// shape, on the CPU backend (or not yet placed: an activation of the graph).
bool residual_fits(const ggml_tensor * w, const ggml_tensor * x, const ggml_tensor * r) {
    return r == nullptr ||
           (r->type == GGML_TYPE_F32 && ggml_is_contiguous(r) && r->ne[0] == weight_rows(w) && r->ne[1] == x->ne[1] &&
            r->ne[2] == x->ne[2] && r->ne[3] == x->ne[3] && (r->buffer == nullptr || on_host(r)));
}

}  // namespace

namespace {

// dst [k, ids' shape] = the rows ids of the 8-bit weight src[0], a share of them a thread.
void rows_op(ggml_tensor * dst, int ith, int nth, void * /*userdata*/) {
    const ggml_tensor * w = dst->src[0];
    const int64_t k = weight_cols(w), n = weight_rows(w), count = ggml_nelements(dst->src[1]);
    const auto * ids = static_cast<const int32_t *>(dst->src[1]->data);
    for (int64_t i = count * ith / nth; i < count * (ith + 1) / nth; ++i) {
        GGML_ASSERT(ids[i] >= 0 && ids[i] < n);  // as ggml_get_rows
        int8::unpack_row(w->data, k, ids[i], static_cast<float *>(dst->data) + i * k, weight_layout(w));
    }
}

}  // namespace

bool is_int8_rows(const ggml_tensor * node) { return is_custom_op(node, rows_op); }

ggml_tensor * int8_get_rows(ggml_context * ctx, ggml_tensor * w, ggml_tensor * ids) {
    if (!is_int8_weight(w)) return ggml_get_rows(ctx, w, ids);
    GGML_ASSERT(ids->type == GGML_TYPE_I32 && ids->ne[3] == 1 && ggml_n_dims(w) == 2);
    if (!ggml_is_contiguous(ids)) ids = ggml_cont(ctx, ids);
    ggml_tensor * args[2] = {w, ids};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, weight_cols(w), ids->ne[0], ids->ne[1], ids->ne[2], args, 2, rows_op,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor * int8_mul_mat(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    if (!own_product(w, x)) return ggml_mul_mat(ctx, w, x);
    return product_node(ctx, w, x);
}

ggml_tensor * int8_linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b, bool gelu) {
    if (own_product(w, x) && bias_fits(w, b)) return product_node(ctx, w, x, {.bias = b, .gelu = gelu});
    ggml_tensor * y = int8_mul_mat(ctx, w, x);
    if (b != nullptr) y = ggml_add(ctx, y, b);
    return gelu ? gelu_erf(ctx, y, on_host(w)) : y;
}

ggml_tensor * int8_linear_residual(ggml_context * ctx, ggml_tensor * residual, ggml_tensor * w, ggml_tensor * x,
                                   ggml_tensor * b, float scale) {
    if (own_product(w, x) && bias_fits(w, b) && residual_fits(w, x, residual))
        return product_node(ctx, w, x, {.bias = b, .residual = residual, .residual_scale = scale});
    ggml_tensor * y = int8_linear(ctx, w, x, b);
    return ggml_add(ctx, residual, scale != 1.0f ? ggml_scale(ctx, y, scale) : y);
}

ggml_tensor * int8_feed_forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w1, ggml_tensor * b1,
                                ggml_tensor * w2, ggml_tensor * b2, ggml_tensor * residual) {
    const bool fused = own_product(w1, x) && (is_int8_weight(w2) || is_half_weight(w2)) &&
                       weight_layout(w1) == weight_layout(w2) && weight_rows(w1) % int8::kBlock == 0 &&
                       weight_cols(w2) == weight_rows(w1) && bias_fits(w1, b1) && bias_fits(w2, b2);
    if (!fused) {
        ggml_tensor * h = int8_linear(ctx, w1, x, b1, true);
        return residual != nullptr ? int8_linear_residual(ctx, residual, w2, h, b2) : int8_linear(ctx, w2, h, b2);
    }
    // The first product's output takes the place of the second's quantising node.
    ggml_tensor * hq = product_node(ctx, w1, x, {.bias = b1, .gelu = true, .quantised = true});
    if (!residual_fits(w2, x, residual))
        return ggml_add(ctx, residual, product_of_quantised(ctx, w2, hq, x, 0, {.bias = b2}));
    return product_of_quantised(ctx, w2, hq, x, 0, {.bias = b2, .residual = residual});
}

ggml_tensor * int8_linear_heads(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b,
                                int64_t head_rows) {
    if (own_product(w, x) && x->ne[2] == 1 && x->ne[3] == 1 && int8::head_rows_fit(weight_rows(w), head_rows) &&
        bias_fits(w, b))
        return product_node(ctx, w, x, {.head_rows = head_rows, .bias = b});
    ggml_tensor * y = int8_mul_mat_heads(ctx, w, x, head_rows);
    return b != nullptr ? ggml_add(ctx, y, ggml_reshape_3d(ctx, b, head_rows, 1, ggml_nelements(b) / head_rows)) : y;
}

bool int8_weights_join(const std::vector<const ggml_tensor *> & ws) {
    if (ws.empty()) return false;
    const ggml_tensor * first = ws.front();
    int64_t rows = 0;
    for (size_t i = 0; i < ws.size(); ++i) {
        const ggml_tensor * w = ws[i];
        if (!(is_int8_weight(w) || is_half_weight(w)) || weight_cols(w) != weight_cols(first) ||
            weight_layout(w) != weight_layout(first) || w->buffer != first->buffer)
            return false;
        const bool whole_groups = weight_layout(w) == int8::Layout::Halves16 || weight_rows(w) % int8::kGroup == 0;
        if (i + 1 < ws.size() &&
            (!whole_groups || static_cast<const uint8_t *>(w->data) + packed_bytes(w) != ws[i + 1]->data))
            return false;
        rows += weight_rows(w);
    }
    return rows <= std::numeric_limits<int32_t>::max();
}

ggml_tensor * int8_mul_mat_joined(ggml_context * ctx, const std::vector<ggml_tensor *> & ws, ggml_tensor * x,
                                  ggml_tensor * bias) {
    if (ctx == nullptr || x == nullptr || !int8_weights_join({ws.begin(), ws.end()}) ||
        x->ne[0] != weight_cols(ws.front()))
        return nullptr;
    int64_t rows = 0;
    size_t bytes = 0;
    for (const ggml_tensor * w : ws) {
        rows += weight_rows(w);
        bytes += packed_bytes(w);
    }
    const ggml_tensor * first = ws.front();
    if (weight_layout(first) == int8::Layout::Halves16) {
        // A matrix header over the parts' rows, as for the 8-bit weights below.
        ggml_tensor * rows_of_all = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, weight_cols(first), rows);
        if (rows_of_all == nullptr) return nullptr;
        rows_of_all->data = first->data;
        rows_of_all->buffer = first->buffer;
        ggml_format_name(rows_of_all, "%s (joined)", first->name);
        if (!takes_half_product(rows_of_all, x) || !bias_fits(rows_of_all, bias)) return nullptr;
        return product_node(ctx, rows_of_all, x, {.bias = bias});
    }
    // A weight header over the parts' memory: allocated already, so the graph's allocator leaves it.
    ggml_tensor * joined = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, static_cast<int64_t>(bytes));
    if (joined == nullptr) return nullptr;
    joined->data = first->data;
    joined->buffer = first->buffer;
    std::memcpy(joined->op_params, first->op_params, sizeof(joined->op_params));
    joined->op_params[1] = static_cast<int32_t>(rows);
    ggml_format_name(joined, "%s (joined)", first->name);
    if (!bias_fits(joined, bias)) return nullptr;
    return product_node(ctx, joined, x, {.bias = bias});
}

namespace {

// A new buffer of the primary backend holding the copies one after another, each right after the
// previous one's `used` bytes (rounded to the alignment), so that they can be read as one matrix;
// a copy's nominal extent may reach a few bytes into the next copy. Null when it cannot be had.
ggml_backend_buffer_t alloc_one_after_another(const BackendSet & set, const std::vector<ggml_tensor *> & copies,
                                              size_t (*used)(const ggml_tensor *)) {
    const size_t align = std::max<size_t>(1, ggml_backend_get_alignment(set.primary));
    std::vector<size_t> offsets;
    size_t end = 0, extent = 0;
    for (const ggml_tensor * c : copies) {
        offsets.push_back(end);
        extent = std::max(extent, end + ggml_nbytes(c));
        end += (used(c) + align - 1) / align * align;
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_buffer(set.primary, std::max<size_t>({end, extent, 1}));
    auto * base = buf != nullptr ? static_cast<uint8_t *>(ggml_backend_buffer_get_base(buf)) : nullptr;
    for (size_t i = 0; buf != nullptr && i < copies.size(); ++i) {
        if (ggml_backend_tensor_alloc(buf, copies[i], base + offsets[i]) != GGML_STATUS_SUCCESS) {
            release_backend_buffer(buf);
            buf = nullptr;
        }
    }
    if (buf != nullptr && !ggml_backend_buffer_is_host(buf)) {
        release_backend_buffer(buf);
        buf = nullptr;
    }
    if (buf == nullptr) return nullptr;
    advise_huge_pages(buf);
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return buf;
}

}  // namespace

transcribe_status join_half_matrices(const BackendSet & set, const std::vector<std::vector<ggml_tensor **>> & groups,
                                     const char * family, PromotedMatrices & out) {
    if (set.primary == nullptr || set.primary_kind != BACKEND_KIND_CPU || !int8::avx2_available() ||
        !half_products_on() || out.halves_ctx != nullptr || groups.empty())
        return TRANSCRIBE_OK;
    WeightSlotGroups slots;
    for (const auto & group : groups) {
        for (ggml_tensor ** slot : group) {
            const bool taken = slot != nullptr && *slot != nullptr && slots.add(slot, [&](const ggml_tensor * t) {
                return is_half_weight(t) && t->ne[0] == (*group.front())->ne[0];
            });
            if (!taken) return TRANSCRIBE_OK;
        }
    }
    const std::vector<ggml_tensor *> & originals = slots.originals;
    size_t bytes = 0;
    for (const ggml_tensor * t : originals) bytes += ggml_nbytes(t);
    // The copies live beside the originals until all are made, as the 8-bit repacking's do.
    if (const int64_t available = available_memory_bytes();
        available >= 0 && static_cast<int64_t>(bytes) > available / 4) {
        engine_log(LOG_INFO, "%s: half-precision matrices left as stored (%zu MB to copy, %lld MB available)", family,
                   bytes >> 20, static_cast<long long>(available >> 20));
        return TRANSCRIBE_OK;
    }
    ggml_context * ctx = ggml_init({ggml_tensor_overhead() * originals.size() + 256, nullptr, true});
    if (ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
    std::vector<ggml_tensor *> copies;
    for (const ggml_tensor * t : originals) {
        copies.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t->ne[0], t->ne[1]));
        ggml_set_name(copies.back(), t->name);
    }
    ggml_backend_buffer_t buf =
        alloc_one_after_another(set, copies, [](const ggml_tensor * c) { return ggml_nbytes(c); });
    if (buf == nullptr) {
        engine_log(LOG_ERROR, "%s: half-precision matrix buffer alloc failed", family);
        ggml_free(ctx);
        return TRANSCRIBE_ERR_BACKEND;
    }
    size_t released = 0;
    const auto copy = [](const ggml_tensor * from, ggml_tensor * to) {
        std::memcpy(to->data, from->data, ggml_nbytes(from));
        return true;
    };
    ORVI_ENGINE_TRY(
        swap_in_weight_copies(family, "half-precision matrix joining", slots, copies, ctx, buf, copy, released));
    out.halves_ctx = ctx;
    out.halves_buffer = buf;
    engine_log(LOG_INFO, "%s: %zu half-precision matrices laid out to join in %zu products (%zu MB released)", family,
               originals.size(), groups.size(), released >> 20);
    return TRANSCRIBE_OK;
}

transcribe_status join_int8_biases(const BackendSet & set, const std::vector<std::vector<BiasedWeight>> & groups,
                                   const char * family, PromotedMatrices & out, std::vector<ggml_tensor *> & rows) {
    rows.clear();
    auto bias_of_rows = [](const BiasedWeight & p) {
        return p.b == nullptr ||
               (p.b->type == GGML_TYPE_F32 && ggml_is_contiguous(p.b) && ggml_nelements(p.b) == weight_rows(p.w));
    };
    for (const auto & group : groups) {
        std::vector<const ggml_tensor *> ws;
        for (const BiasedWeight & p : group) {
            if (!bias_of_rows(p)) return TRANSCRIBE_OK;
            ws.push_back(p.w);
        }
        if (!int8_weights_join(ws)) return TRANSCRIBE_OK;
    }
    if (groups.empty() || out.joined_ctx != nullptr) return TRANSCRIBE_OK;
    out.joined_ctx = ggml_init({ggml_tensor_overhead() * groups.size() + 256, nullptr, true});
    if (out.joined_ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
    std::vector<ggml_tensor *> made;
    for (const auto & group : groups) {
        int64_t n = 0;
        for (const BiasedWeight & p : group) n += weight_rows(p.w);
        made.push_back(ggml_new_tensor_1d(out.joined_ctx, GGML_TYPE_F32, n));
    }
    out.joined_buffer = ggml_backend_alloc_ctx_tensors(out.joined_ctx, set.primary);
    if (out.joined_buffer == nullptr) {
        engine_log(LOG_ERROR, "%s: joined bias buffer alloc failed", family);
        ggml_free(out.joined_ctx);
        out.joined_ctx = nullptr;
        return TRANSCRIBE_ERR_BACKEND;
    }
    std::vector<float> row;
    for (size_t g = 0; g < groups.size(); ++g) {
        row.assign(static_cast<size_t>(ggml_nelements(made[g])), 0.0f);
        size_t at = 0;
        for (const BiasedWeight & p : groups[g]) {
            if (p.b != nullptr) ggml_backend_tensor_get(p.b, row.data() + at, 0, ggml_nbytes(p.b));
            at += static_cast<size_t>(weight_rows(p.w));
        }
        ggml_backend_tensor_set(made[g], row.data(), 0, row.size() * sizeof(float));
    }
    rows = std::move(made);
    return TRANSCRIBE_OK;
}

ggml_tensor * int8_mul_mat_heads(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, int64_t head_rows) {
    if (own_product(w, x) && x->ne[2] == 1 && x->ne[3] == 1 && int8::head_rows_fit(weight_rows(w), head_rows))
        return product_node(ctx, w, x, {.head_rows = head_rows});
    ggml_tensor * y = int8_mul_mat(ctx, w, x);  // [n, T]
    return ggml_cont(ctx,
                     ggml_permute(ctx, ggml_reshape_3d(ctx, y, head_rows, y->ne[0] / head_rows, y->ne[1]), 0, 2, 1, 3));
}

namespace {

// A weight's rows: its last dimension of at least two (a matrix of one row has one dimension).
int64_t rows_of(const ggml_tensor * t) { return t->ne[std::max(2, ggml_n_dims(t)) - 1]; }

bool pack_tensor(const ggml_tensor * from, ggml_tensor * to) {
    const int64_t n = rows_of(from), k = ggml_nelements(from) / n;
    if (from->type == GGML_TYPE_Q4_0 && weight_layout(to) == int8::Layout::Nibbles4x8) {
        int8::pack_q4_0(from->data, n, k, to->data);
        return true;
    }
    if (from->type != GGML_TYPE_Q8_0 || weight_layout(to) == int8::Layout::Nibbles4x8) return false;
    int8::pack_q8_0(from->data, n, k, to->data, weight_layout(to));
    return true;
}

// The layout a weight of this type is repacked in.
int8::Layout layout_of(ggml_type type) {
    return type == GGML_TYPE_Q4_0 ? int8::Layout::Nibbles4x8 : int8::default_layout();
}

}  // namespace

bool int8_repacks_heads() { return int8::default_layout() != int8::Layout::Pairs16; }

transcribe_status repack_int8_matrices(const BackendSet & set, const std::vector<ggml_tensor **> & slots,
                                       const char * family, PromotedMatrices & out, bool take_q4_0) {
    if (set.primary == nullptr || set.primary_kind != BACKEND_KIND_CPU || env_flag("TRANSCRIBE_KEEP_QUANTISED") ||
        env_flag("TRANSCRIBE_NO_INT8") || out.int8_ctx != nullptr)
        return TRANSCRIBE_OK;
    WeightSlotGroups groups;
    // Q4_0 only where its AVX2 kernels run: elsewhere ggml's own are faster than the portable one.
    const bool q4_0 = take_q4_0 && int8::avx2_available() && !env_flag("TRANSCRIBE_NO_INT4");
    size_t bytes = 0;
    for (ggml_tensor ** slot : slots) {
        // Only what the file stores in Q8_0 (or Q4_0): a weight stored in F32 or F16 keeps its
        // precision.
        const bool taken = groups.add(slot, [q4_0](const ggml_tensor * t) {
            return (t->type == GGML_TYPE_Q8_0 || (q4_0 && t->type == GGML_TYPE_Q4_0)) && usable_host_weight(t);
        });
        if (!taken) continue;
        const ggml_tensor * t = *slot;
        const int64_t n = rows_of(t);
        bytes += int8::packed_weight_bytes(n, ggml_nelements(t) / n, layout_of(t->type));
    }
    if (groups.originals.empty()) return TRANSCRIBE_OK;
    const std::vector<ggml_tensor *> & originals = groups.originals;
    if (const int64_t available = available_memory_bytes();
        available >= 0 && static_cast<int64_t>(bytes) > available / 4) {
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
        const int dims = std::max(2, ggml_n_dims(t));
        const int64_t n = rows_of(t), k = ggml_nelements(t) / n;
        const int8::Layout layout = layout_of(t->type);
        ggml_tensor * c = ggml_new_tensor(ctx, GGML_TYPE_I8, dims, t->ne);
        const size_t packed = int8::packed_weight_bytes(n, k, layout);
        const size_t stride =
            n == 1 ? packed
                   : (packed - static_cast<size_t>(k) + static_cast<size_t>(n) - 2) / static_cast<size_t>(n - 1);
        c->nb[dims - 1] = stride;
        for (int i = dims; i < GGML_MAX_DIMS; ++i) c->nb[i] = c->nb[i - 1] * static_cast<size_t>(c->ne[i - 1]);
        c->op_params[0] = kWeightTag;
        c->op_params[1] = static_cast<int32_t>(n);
        c->op_params[2] = static_cast<int32_t>(k);
        c->op_params[3] = static_cast<int32_t>(layout);
        ggml_set_name(c, t->name);
        copies.push_back(c);
    }
    // Weights repacked one after another can be read as one matrix (int8_mul_mat_joined); the
    // bytes a copy's nominal extent reaches into the next are read by no product.
    ggml_backend_buffer_t buf = alloc_one_after_another(set, copies, packed_bytes);
    if (buf == nullptr) {
        engine_log(LOG_ERROR, "%s: 8-bit matrix buffer alloc failed", family);
        ggml_free(ctx);
        return TRANSCRIBE_ERR_BACKEND;
    }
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
