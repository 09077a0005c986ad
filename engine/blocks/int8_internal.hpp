// What the sources of the 8-bit product share and its callers do not see: the sizes of the
// layouts' blocks and groups, the activation rows of each layout, the portable and x86 kernels
// (the tiles, the quantising of rows, the finish's sums) as the jobs call them, and the weight
// header of a repacked or half-precision matrix (its tag, rows, row length and layout).
#pragma once

#include "backend.hpp"
#include "blocks/gelu.hpp"
#include "blocks/int8_product.hpp"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVI_INT8_X86 1
#else
#define ORVI_INT8_X86 0
#endif

namespace transcribe {
namespace int8 {

// A weight block of one group: 8 scales, then 16 steps of 8 rows x 2 values (pairs: as 16-bit
// integers; bytes: as bytes), or 8 steps of 8 rows x 4 bytes (bytes x bytes).
inline constexpr size_t kWeightBlockBytes = kGroup * sizeof(float) + kGroup * kBlock * sizeof(int16_t);
inline constexpr size_t kByteBlockBytes = kGroup * sizeof(float) + kGroup * kBlock;
// A nibbles group block: 8 half-precision scales, then 4 steps of 8 rows x 4 bytes; byte i of
// row r at step j holds Q4_0's byte 4j + i of the row's block: value 4j + i in its low nibble,
// 16 + 4j + i in its high one. As many bytes as the Q4_0 blocks.
inline constexpr size_t kNibbleBlockBytes = kGroup * sizeof(ggml_fp16_t) + kGroup * kBlock / 2;
inline constexpr int kNibbleSteps = 4;
inline constexpr int32_t kNibbleZero = 8;  // a Q4_0 value is its nibble less 8
inline constexpr int kNibbleTileCols = 2;
inline constexpr int kSteps = static_cast<int>(kBlock / 2);
inline constexpr int kByteSteps = static_cast<int>(kBlock / 4);
inline constexpr int kByteTileCols = 2;  // activation rows of one bytes tile (a third would spill its sums)
inline constexpr int kPanelGroups = 4;   // weight groups of one tile
inline constexpr int kTileCols = 3;      // activation rows of one tile
// Activation rows of one job: at least kMinChunk where that leaves the threads enough jobs, at
// most kMaxChunk; a multiple of kChunkStep (the tiles' widths) but for the last chunk.
inline constexpr int64_t kMinChunk = 48;
inline constexpr int64_t kMaxChunk = 144;
inline constexpr int64_t kChunkStep = 6;
inline constexpr int64_t kJobsPerThread = 4;
inline constexpr int64_t kBlockChunk = 8;  // blocks of one pass over a tile row (the panel's part stays in L1)
// Weights are the Q8_0 blocks' 8 bits; activations take 16, whose products with 8-bit weights
// still sum exactly in 32 bits over a block (32 x 128 x 32767 < 2^31).
inline constexpr float kActivationLevels = 32767.0f;
inline constexpr float kByteLevels = 127.0f;

inline int64_t blocks_of(int64_t k) { return (k + kBlock - 1) / kBlock; }
inline int64_t groups_of(int64_t n) { return (n + kGroup - 1) / kGroup; }
inline int64_t panels_of(int64_t n) { return (groups_of(n) + kPanelGroups - 1) / kPanelGroups; }

inline size_t group_bytes(int64_t k) { return static_cast<size_t>(blocks_of(k)) * kWeightBlockBytes; }
inline size_t byte_group_bytes(int64_t k) { return static_cast<size_t>(blocks_of(k)) * kByteBlockBytes; }
inline size_t group_bytes(int64_t k, Layout layout) {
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

inline Row activation_row(const void * xq, int64_t k, int64_t c) {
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

inline ByteRow byte_row(const void * xq, int64_t k, int64_t c) {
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

inline NibbleRow nibble_row(const void * xq, int64_t k, int64_t c) {
    const auto * base =
        static_cast<const uint8_t *>(xq) + static_cast<size_t>(c) * quantised_row_bytes(k, Layout::Nibbles4x8);
    const auto nb = static_cast<size_t>(blocks_of(k));
    return {reinterpret_cast<const int8_t *>(base), reinterpret_cast<const float *>(base + nb * kBlock),
            reinterpret_cast<const int32_t *>(base + nb * (kBlock + sizeof(float)))};
}

// ---- portable kernels (int8_kernels_portable.cpp) ----

// The bytes layout's tile: R weight groups x C activation rows over all blocks, as tile_scalar.
void byte_tile_scalar(const uint8_t * wg, size_t gbytes, int groups, const ByteRow * rows, int cols, int64_t nb,
                      float * const * out);
// The nibbles layout's tile, as tile_scalar.
void nibble_tile_scalar(const uint8_t * wg, size_t gbytes, int groups, const NibbleRow * rows, int cols, int64_t nb,
                        float * const * out);
// One tile: R weight groups x C activation rows over all blocks; weight row r of group g of
// activation row c goes to out[c][g * 8 + r]. kBytes: the bytes layout, else pairs.
template <bool kBytes>
void tile_scalar(const uint8_t * wg, size_t gbytes, int groups, const Row * rows, int cols, int64_t nb,
                 float * const * out);
// A row of k values quantised per block of 32 to bytes (amax / 127) or 16-bit integers
// (amax / 32767): the values at q, a scale a block at d.
template <typename T>
void quantise_row_scalar(const float * x, int64_t k, T * q, float * d);

// ---- quantising into the activation rows (int8_layouts.cpp) ----

// Quantises `count` values at x (a multiple of 32 but at the row's end) as row c of dst from its
// block b on.
void quantise_part(const float * x, int64_t count, void * dst, int64_t k, int64_t c, int64_t b, Isa isa, Layout layout);
// Quantises the 32 values at x as block b of row c of dst.
void quantise_block(const float * x, void * dst, int64_t k, int64_t c, int64_t b, Isa isa, Layout layout);

#if ORVI_INT8_X86
// ---- x86 kernels (int8_kernels_x86.cpp) ----

inline constexpr int kVnniCols = 6;  // activation rows of one AVX-512 VNNI tile
inline constexpr int kHalfTileCols = 2;

// A tile's sums over blocks [b0, b1) of R weight groups x C activation rows, added to out[c]:
// [R - 1][C - 1] of each table.
using TileFn = void (*)(const uint8_t *, size_t, const Row *, int64_t, int64_t, float * const *);
using ByteTileFn = void (*)(const uint8_t *, size_t, const ByteRow *, int64_t, int64_t, float * const *);
using NibbleTileFn = void (*)(const uint8_t *, size_t, const NibbleRow *, int64_t, int64_t, float * const *);
// One half-precision weight row against C activation rows: [C - 1].
using HalfRowFn = void (*)(const ggml_fp16_t *, int64_t, const float * const *, float * const *);
// AVX2, pairs [0] or weights widened from bytes as read [1].
extern const TileFn kAvx2Tiles[2][4][3];
extern const std::array<TileFn, kVnniCols> kVnniTiles[4];
extern const ByteTileFn kByteTiles[4][kByteTileCols];
extern const NibbleTileFn kNibbleTiles[4][kNibbleTileCols];
extern const HalfRowFn kHalfRows[kHalfTileCols];

// The blocks before the first that a tile prefetches: a job's start, all its groups at once.
void prefetch_start(const uint8_t * wg, size_t gbytes, int pg, int64_t nb, size_t block_bytes = kByteBlockBytes);
// Fetches the lines of blocks [b0, b1) of a bytes panel's pg groups a few at a time, in order.
class PartPrefetch {
public:
    PartPrefetch(const uint8_t * wg, size_t gbytes, int pg, int64_t b0, int64_t b1)
        : at_(wg + static_cast<size_t>(b0) * kByteBlockBytes),
          gbytes_(gbytes),
          bytes_(static_cast<size_t>(b1 - b0) * kByteBlockBytes),
          groups_(pg) {}
    int64_t lines() const { return groups_ * static_cast<int64_t>((bytes_ + 63) / 64); }
    void fetch(int64_t n) {
        for (; n > 0 && group_ < groups_; --n) {
            _mm_prefetch(reinterpret_cast<const char *>(at_ + offset_), _MM_HINT_T0);
            offset_ += 64;
            if (offset_ >= bytes_) {
                offset_ = 0;
                at_ += gbytes_;
                ++group_;
            }
        }
    }

private:
    const uint8_t * at_;
    size_t gbytes_, bytes_, offset_ = 0;
    int groups_, group_ = 0;
};
// Widens blocks [b0, b1) of a bytes panel's pg groups to the pairs layout at dst (each group's
// blocks together, kBlockChunk apart).
__attribute__((target("avx2,fma"))) void widen_panel_part(const uint8_t * wg, size_t gbytes, int pg, int64_t b0,
                                                          int64_t b1, uint8_t * dst);
// The finish's additions, sum = residual + scale · (sum + bias), eight lanes at a time; the
// values done (the rest are left to the portable loops).
__attribute__((target("avx2,fma"))) int64_t finish_sums_avx2(float * sum, const float * bias, const float * from,
                                                             float scale, int64_t n);
// quantise_row_scalar's numbers on AVX2.
template <typename T>
__attribute__((target("avx2,fma"))) void quantise_row_avx2(const float * x, int64_t k, T * q, float * d);
#endif

}  // namespace int8

// ---- the weight header ----

inline constexpr int32_t kWeightTag = 0x38494d4d;  // "MMI8"

// A half-precision matrix in a CPU buffer that the halves layout reads as it is (a device's
// host-visible buffer is left to its backend).
inline bool is_half_weight(const ggml_tensor * w) {
    return w != nullptr && w->type == GGML_TYPE_F16 && ggml_is_contiguous(w) && w->ne[2] == 1 && w->ne[3] == 1 &&
           w->ne[0] % int8::kBlock == 0 && w->ne[1] > 0 && w->ne[1] <= std::numeric_limits<int32_t>::max() &&
           on_host(w) && ggml_backend_buffer_get_type(w->buffer) == ggml_backend_cpu_buffer_type();
}

inline int64_t weight_rows(const ggml_tensor * w) { return is_half_weight(w) ? w->ne[1] : w->op_params[1]; }
inline int64_t weight_cols(const ggml_tensor * w) { return is_half_weight(w) ? w->ne[0] : w->op_params[2]; }
inline int8::Layout weight_layout(const ggml_tensor * w) {
    return is_half_weight(w) ? int8::Layout::Halves16 : static_cast<int8::Layout>(w->op_params[3]);
}
// The repacked bytes of an 8-bit weight (its nominal extent may be a little longer).
inline size_t packed_bytes(const ggml_tensor * w) {
    return int8::packed_weight_bytes(weight_rows(w), weight_cols(w), weight_layout(w));
}

}  // namespace transcribe
