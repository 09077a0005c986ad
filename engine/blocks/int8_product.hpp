// 8-bit matrix products for the CPU backend. Q8_0 weights are repacked once at load into groups
// of eight rows with one scale per row and block of 32 (the Q8_0 blocks kept as they are);
// activations are quantised to 16 bits in blocks of 32
// by one custom graph operation and multiplied by a second, register-tiled over the graph's
// threads. Both are held as 16-bit integers and multiplied in pairs (vpmaddwd): a pair of
// products cannot saturate as vpmaddubsw's 16-bit sums would, and a block's sum is exact in 32
// bits, so the result differs from the dequantised weights' product only by the activations'
// 16-bit rounding and the order of the float additions.
#pragma once

#include "backend.hpp"

#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe {

namespace int8 {

constexpr int64_t kBlock = 32;  // values per scale
constexpr int64_t kGroup = 8;   // weight rows interleaved

enum class Isa { Scalar, Avx2, Vnni };

// Whether this processor and build run the AVX2 kernels, and the AVX-512 VNNI ones (vpdpwssd on
// 256-bit registers). default_isa() takes the best of them; TRANSCRIBE_INT8_SCALAR forces the
// portable kernels and TRANSCRIBE_INT8_AVX2 the AVX2 ones, which all give the same numbers.
bool avx2_available();
bool vnni_available();
Isa default_isa();

// Bytes of n weight rows of k values repacked.
size_t packed_weight_bytes(int64_t n, int64_t k);
// Bytes of one quantised activation row of k values.
size_t quantised_row_bytes(int64_t k);

// Repacks n rows of k values given as Q8_0 blocks (k a multiple of 32).
void pack_q8_0(const void * rows, int64_t n, int64_t k, void * dst);

// Quantises rows [first, last) of x (row i at x + i * stride floats) to 16 bits per block of 32
// (amax / 32767) into dst.
void quantise_rows(const float * x, size_t stride, int64_t k, int64_t first, int64_t last, void * dst, Isa isa);

// dst[c * dst_stride + r] = row r of the weights · activation row c, for r < n and c < m; the
// share ith of nth of the tiles.
void gemm(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride, int ith,
          int nth, Isa isa);
// The same with the tiles taken in turn by whoever calls: each call takes tiles from `next`
// (zero before the first call, 8-byte aligned) until none is left.
// With head_rows > 0 (head_rows_fit), dst is by heads instead: row r of column c at
// ((r / head_rows) * m + c) * head_rows + r % head_rows.
void gemm_shared(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride,
                 int64_t & next, Isa isa, int64_t head_rows = 0);
// Whether n rows can be written by heads of head_rows (whole panels in each head).
bool head_rows_fit(int64_t n, int64_t head_rows);
int64_t gemm_jobs(int64_t n, int64_t m);

}  // namespace int8

// Whether w is a weight repacked for the 8-bit product.
bool is_int8_weight(const ggml_tensor * w);

// Operations (a multiply-add counting 2) of a node when it is an 8-bit product, else 0.
double int8_product_flop(const ggml_tensor * node);

// w · x as ggml_mul_mat(ctx, w, x) gives it: through the 8-bit product when w was repacked for
// it (x F32, its first axis the weights' row length), else ggml_mul_mat itself. Inputs
// quantised once are shared by the products that read the same tensor of one graph.
ggml_tensor * int8_mul_mat(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x);

// The same product by heads for x [k, T]: [head_rows, T, n / head_rows], each head's rows
// contiguous, written so by the 8-bit product itself (a copy after the product otherwise).
ggml_tensor * int8_mul_mat_heads(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, int64_t head_rows);

// The weights of `slots` that take the 8-bit product on a CPU primary: those stored as Q8_0
// (weights of other types are left as they are). Each is repacked into out.int8_ctx /
// out.int8_buffer, its slots repointed and the original's pages released. Nothing happens
// elsewhere, with TRANSCRIBE_KEEP_QUANTISED or TRANSCRIBE_NO_INT8 set, or when the copies would
// take more than a quarter of the memory available.
transcribe_status repack_int8_matrices(const BackendSet & set, const std::vector<ggml_tensor **> & slots,
                                       const char * family, PromotedMatrices & out);

}  // namespace transcribe
