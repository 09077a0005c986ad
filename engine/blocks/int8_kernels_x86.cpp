// The x86 kernels of the 8-bit product: the register tiles of each layout on AVX2 (pairs with
// vpmaddwd, bytes widened as read or once a panel part, bytes x bytes and nibbles x bytes with
// vpmaddubsw), the pairs' tiles with vpdpwssd on AVX-512 VNNI, the halves' rows in single
// precision with F16C, the row quantising and the finish's sums, and whether the processor
// runs them. Each forms its sums in the portable kernels' order, so all give the same numbers.
#include "blocks/int8_internal.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if ORVI_INT8_X86
#include <cpuid.h>
#endif

namespace transcribe::int8 {

#if ORVI_INT8_X86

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
void prefetch_start(const uint8_t * wg, size_t gbytes, int pg, int64_t nb, size_t block_bytes) {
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

// [0] pairs, [1] bytes widened as read.
constexpr TileFn kAvx2Tiles[2][4][3] = {{{tile_avx2<1, 1, false>, tile_avx2<1, 2, false>, tile_avx2<1, 3, false>},
                                         {tile_avx2<2, 1, false>, tile_avx2<2, 2, false>, tile_avx2<2, 3, false>},
                                         {tile_avx2<3, 1, false>, tile_avx2<3, 2, false>, tile_avx2<3, 3, false>},
                                         {tile_avx2<4, 1, false>, tile_avx2<4, 2, false>, tile_avx2<4, 3, false>}},
                                        {{tile_avx2<1, 1, true>, tile_avx2<1, 2, true>, tile_avx2<1, 3, true>},
                                         {tile_avx2<2, 1, true>, tile_avx2<2, 2, true>, tile_avx2<2, 3, true>},
                                         {tile_avx2<3, 1, true>, tile_avx2<3, 2, true>, tile_avx2<3, 3, true>},
                                         {tile_avx2<4, 1, true>, tile_avx2<4, 2, true>, tile_avx2<4, 3, true>}}};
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

template void quantise_row_avx2<int8_t>(const float *, int64_t, int8_t *, float *);
template void quantise_row_avx2<int16_t>(const float *, int64_t, int16_t *, float *);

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

constexpr HalfRowFn kHalfRows[kHalfTileCols] = {half_row_avx2<1>, half_row_avx2<2>};
#endif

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

}  // namespace transcribe::int8
