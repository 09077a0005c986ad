// The portable kernels of the 8-bit product: each layout's tile of weight groups against
// activation rows, and the quantising of a row, in plain C++. The x86 kernels give the same
// numbers (their sums formed in the same order); these run elsewhere and where
// TRANSCRIBE_INT8_SCALAR asks for them.
#include "blocks/int8_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace transcribe::int8 {
namespace {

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

}  // namespace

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

template void tile_scalar<false>(const uint8_t *, size_t, int, const Row *, int, int64_t, float * const *);
template void tile_scalar<true>(const uint8_t *, size_t, int, const Row *, int, int64_t, float * const *);

template <typename T>
void quantise_row_scalar(const float * x, int64_t k, T * q, float * d) {
    const int64_t nb = blocks_of(k);
    const float levels = sizeof(T) == 1 ? kByteLevels : kActivationLevels;
    for (int64_t b = 0; b < nb; ++b)
        d[b] = quantise_block_scalar(x + b * kBlock, std::min(kBlock, k - b * kBlock), levels, q + b * kBlock);
}

template void quantise_row_scalar<int8_t>(const float *, int64_t, int8_t *, float *);
template void quantise_row_scalar<int16_t>(const float *, int64_t, int16_t *, float *);

}  // namespace transcribe::int8
