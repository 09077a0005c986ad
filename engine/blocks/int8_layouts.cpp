// The layouts of the 8-bit product: which layout weights are repacked in and which kernels run,
// the bytes of a repacked matrix and of a quantised activation row, the repacking of Q8_0 and
// Q4_0 rows into groups of eight, a repacked row read back in single precision, and the
// quantising of activation rows into each layout's rows (the portable or the x86 kernel).
#include "blocks/int8_internal.hpp"

#include "debug.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace transcribe::int8 {
namespace {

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

}  // namespace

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

}  // namespace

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

}  // namespace transcribe::int8
