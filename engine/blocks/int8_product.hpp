// 8-bit matrix products for the CPU backend. Q8_0 weights are repacked once at load into groups
// of eight rows with one scale per row and block of 32 (the Q8_0 blocks kept as they are);
// activations are quantised in blocks of 32 by one custom graph operation and multiplied by a
// second, register-tiled over the graph's threads. Five layouts:
// - pairs: weights and activations held as 16-bit integers (activations amax / 32767),
//   multiplied in pairs (vpmaddwd, or vpdpwssd with AVX-512 VNNI);
// - bytes: the same products with the weights kept as bytes and widened in the kernel
//   (vpmovsxbw), half the weight bytes to read, the same numbers as pairs;
// - bytes x bytes: activations rounded to 8 bits as Q8_0 rounds them (amax / 127), multiplied
//   with vpmaddubsw after moving the weights' signs onto the activations (|w| <= 128 times
//   |x| <= 127 in pairs cannot saturate its 16-bit sums). Further from the single-precision
//   values (about 1 % of the encoders' output on the test models), so only on request.
// - nibbles x bytes: Q4_0 weights (where the file stores them so) kept as their
//   4-bit values with half-precision scales, the bytes of Q4_0 itself, times activations rounded
//   as for bytes x bytes, as ggml's own Q4_0 product rounds them: the unsigned nibbles meet the
//   activations in vpmaddubsw, and each block's sum less 8 times the activations' sum is the
//   product with the Q4_0 values (nibble - 8).
// - halves x singles: half-precision weights as the file stores them (rows one after another,
//   not repacked) times activations kept in single precision, for products of at most
//   kOwnedRows activation rows (a decoder step's), which read each weight once and are bound by
//   memory: what the layouts above bring them is the jobs, fusions and owned ranges around the
//   kernel. Its sums are single-precision ones, in another order than ggml's F16 product (which
//   rounds the activations to half precision first).
// In the integer layouts a block's sum is exact in 32 bits, so the result differs from the
// dequantised weights' product only by the activations' rounding and the order of the float
// additions.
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
enum class Layout { Pairs16, Bytes8, Bytes8x8, Nibbles4x8, Halves16 };

// Whether this processor and build run the AVX2 kernels, and the AVX-512 VNNI ones (vpdpwssd on
// 256-bit registers). default_isa() takes the best of them; TRANSCRIBE_INT8_SCALAR forces the
// portable kernels and TRANSCRIBE_INT8_AVX2 the AVX2 ones, which all give the same numbers (in
// the halves layout, but for the order of the single-precision sums).
bool avx2_available();
bool vnni_available();
Isa default_isa();
// The layout weights are repacked in: pairs where the VNNI kernels run, bytes elsewhere;
// TRANSCRIBE_INT8_PAIRS forces pairs, TRANSCRIBE_INT8_ACTIVATIONS8 bytes x bytes. The byte
// layouts run the AVX2 or portable kernels.
Layout default_layout();

// Bytes of n weight rows of k values repacked.
size_t packed_weight_bytes(int64_t n, int64_t k, Layout layout);
// Bytes of one quantised activation row of k values.
size_t quantised_row_bytes(int64_t k, Layout layout);

// Repacks n rows of k values given as Q8_0 blocks (k a multiple of 32).
void pack_q8_0(const void * rows, int64_t n, int64_t k, void * dst, Layout layout);
// Repacks n rows of k values given as Q4_0 blocks (k a multiple of 32) in the nibbles layout.
void pack_q4_0(const void * rows, int64_t n, int64_t k, void * dst);

// Row `row` of n rows of k values repacked by pack_q8_0 or pack_q4_0, as single precision: each
// value times its block's scale, as ggml dequantises the original.
void unpack_row(const void * packed, int64_t k, int64_t row, float * out, Layout layout);

// Quantises rows [first, last) of x (row i at x + i * stride floats) per block of 32 into dst:
// to 8 bits (amax / 127) for bytes x bytes and nibbles x bytes (whose rows also keep 8 times
// each block's sum of values), 16 bits (amax / 32767) for the others.
void quantise_rows(const float * x, size_t stride, int64_t k, int64_t first, int64_t last, void * dst, Isa isa,
                   Layout layout);

// dst[c * dst_stride + r] = row r of the weights · activation row c, for r < n and c < m; the
// share ith of nth of the jobs.
void gemm(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride, int ith,
          int nth, Isa isa, Layout layout);
// What a product does to each sum before writing it: adds bias[r] (when not null), then takes the
// erf GELU (gelu_erf_row's arithmetic) when gelu is set.
// With quantised set, the sums are not written to dst: each job quantises its rows (n a multiple
// of 32, so a job's rows are one block) into row c of quantised, an input of the next product
// in quantised_layout, as quantise_rows would quantise the written rows.
// With residual set (plain rows only, not with gelu or quantised), each sum (with its bias) is
// added to residual's value at its place in dst, as residual + sum, the sum first times
// residual_scale where that is not 1.
struct Finish {
    const float * bias = nullptr;
    bool gelu = false;
    void * quantised = nullptr;
    Layout quantised_layout = Layout::Bytes8;
    const float * residual = nullptr;
    float residual_scale = 1.0f;
};

// The same with the jobs taken in turn by the `threads` callers: each call takes jobs from
// `next` (zero before the first call, 8-byte aligned) until none is left. Every caller passes
// the same `threads`; the outputs do not depend on it.
// With head_rows > 0 (head_rows_fit), dst is by heads instead: row r of column c at
// ((r / head_rows) * m + c) * head_rows + r % head_rows.
void gemm_shared(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride,
                 int threads, int64_t & next, Isa isa, Layout layout, int64_t head_rows = 0, Finish finish = {});
// Products of at most kOwnedRows activation rows on 2 to kOwners threads: each thread first takes
// the jobs of a range of the weight rows of its own (the same range every time), then what the
// others left of theirs. counters: kOwners counters kOwnedCounterStride apart (zero before the
// first call); each caller passes its own ith. Any other product is gemm_shared's with
// counters[0]. The outputs are gemm_shared's.
constexpr int64_t kOwnedRows = 16;
constexpr int kOwners = 16;
constexpr size_t kOwnedCounterStride = 8;  // int64_t: a cache line each
bool owns_ranges(int64_t m, int threads);
void gemm_owned(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride,
                int ith, int threads, int64_t * counters, Isa isa, Layout layout, int64_t head_rows = 0,
                Finish finish = {});
// Whether n rows can be written by heads of head_rows (whole panels in each head).
bool head_rows_fit(int64_t n, int64_t head_rows);

}  // namespace int8

// Whether w is a weight repacked for the 8-bit product.
bool is_int8_weight(const ggml_tensor * w);

// Whether the product of w and x runs in the halves layout: w a half-precision matrix in a CPU
// buffer (rows a multiple of 32 values), x at most int8::kOwnedRows rows, the AVX2 kernels
// available and the layout on. The products below take it as they take an 8-bit weight.
bool takes_half_product(const ggml_tensor * w, const ggml_tensor * x);
// Whether the halves layout is on: unless TRANSCRIBE_NO_HALF_STEPS was set at the first call
// (which keeps ggml's F16 products). set_half_products turns it on or off for the graphs built
// after, for comparisons; the environment is read once, as other threads may build graphs.
bool half_products_on();
void set_half_products(bool on);
// Whether int8_mul_mat(ctx, w, x) is a product of ours: an 8-bit w, or one that takes the halves
// layout (not a ggml_mul_mat node, so not one to give ggml's precision options).
bool own_product(const ggml_tensor * w, const ggml_tensor * x);

// Operations (a multiply-add counting 2) of a node when it is an 8-bit product, else 0.
double int8_product_flop(const ggml_tensor * node);

// The activation rows (columns of the output) an 8-bit product node multiplies, else 0.
int64_t int8_product_columns(const ggml_tensor * node);

// w · x as ggml_mul_mat(ctx, w, x) gives it: through the 8-bit product when w was repacked for
// it (x F32, its first axis the weights' row length) or takes the halves layout, else
// ggml_mul_mat itself. Inputs quantised once are shared by the products that read the same
// tensor of one graph.
ggml_tensor * int8_mul_mat(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x);

// Rows ids (I32) of a table w [k, n] as ggml_get_rows(ctx, w, ids) gives them: [k, ids' shape]
// F32. When w was repacked for the 8-bit product (a tied embedding that is also a model's
// output head), read from the repacked rows, the same values as from the Q8_0 original.
ggml_tensor * int8_get_rows(ggml_context * ctx, ggml_tensor * w, ggml_tensor * ids);

// Whether node is such a read of rows.
bool is_int8_rows(const ggml_tensor * node);

// Whether 8-bit weights were repacked one after another in one buffer, so that they can be read
// as one matrix: the same row length and layout, every weight's rows but the last in whole groups.
// Half-precision matrices join where they lie one after another (join_half_matrices).
bool int8_weights_join(const std::vector<const ggml_tensor *> & ws);

// The products of such weights with the same x as one product node: [n1 + n2 + …, x's rows],
// each weight's rows after the previous one's, plus bias ([n1 + n2 + …] F32, may be null); null
// when the weights do not join. One node and one barrier instead of one a weight.
ggml_tensor * int8_mul_mat_joined(ggml_context * ctx, const std::vector<ggml_tensor *> & ws, ggml_tensor * x,
                                  ggml_tensor * bias = nullptr);
// The weight header such a product reads (the joined rows as one weight), made in ctx (no data:
// it points at the weights' own), which int8_mul_mat and the products below take as any weight of
// theirs; a model makes it once at load. Null when the weights do not join.
ggml_tensor * int8_joined_weight(ggml_context * ctx, const std::vector<ggml_tensor *> & ws);

// On a CPU primary where the halves layout runs, copies each group's half-precision matrices
// (of one row length) one after another into out.halves_ctx / out.halves_buffer, repoints their
// slots and releases the originals' pages, so that each group joins (int8_weights_join) into one
// product of a step. Nothing happens where a group's matrices do not all qualify or one of them
// is in two slots, or when the copies would take more than a quarter of the memory available;
// an error only when the buffer cannot be had.
transcribe_status join_half_matrices(const BackendSet & set, const std::vector<std::vector<ggml_tensor **>> & groups,
                                     const char * family, PromotedMatrices & out);

// A weight with its bias (may be null).
struct BiasedWeight {
    ggml_tensor * w;
    ggml_tensor * b;
};

// The bias of each group's joined product (int8_mul_mat_joined): its weights' biases one after
// another, zeros for a missing one, made once at load in out.joined_ctx / out.joined_buffer.
// rows stays empty, and nothing is made, where some group's weights do not join or one of its
// biases is not one F32 row of its weight's rows; an error only when the buffer cannot be had.
transcribe_status join_int8_biases(const BackendSet & set, const std::vector<std::vector<BiasedWeight>> & groups,
                                   const char * family, PromotedMatrices & out, std::vector<ggml_tensor *> & rows);

// The same product by heads for x [k, T]: [head_rows, T, n / head_rows], each head's rows
// contiguous, written so by the 8-bit product itself (a copy after the product otherwise).
ggml_tensor * int8_mul_mat_heads(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, int64_t head_rows);

// w · x + b, through the erf GELU when gelu is set: the same numbers as int8_mul_mat, then
// ggml_add of b ([n] F32, may be null), then gelu_erf. With an 8-bit w the product adds the bias
// and takes the GELU as it writes its sums, so neither is a pass of its own.
ggml_tensor * int8_linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b, bool gelu = false);

// residual + scale (w · x + b): ggml_add(residual, int8_linear(w, x, b)) (through ggml_scale
// where scale is not 1), with the sum taken in the 8-bit product's writes where residual is F32,
// contiguous and of the product's shape.
ggml_tensor * int8_linear_residual(ggml_context * ctx, ggml_tensor * residual, ggml_tensor * w, ggml_tensor * x,
                                   ggml_tensor * b, float scale = 1.0f);

// w2 · GELU(w1 · x + b1) + b2 (the biases may be null): int8_linear(w2, int8_linear(w1, x, b1,
// true), b2), added to residual as int8_linear_residual adds when it is not null. With both
// weights 8-bit in one layout and w1's rows a multiple of 32, the first product quantises its
// outputs for the second as it writes them, and they are never stored in single precision.
ggml_tensor * int8_feed_forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w1, ggml_tensor * b1,
                                ggml_tensor * w2, ggml_tensor * b2, ggml_tensor * residual = nullptr);

// int8_mul_mat_heads plus b ([n] F32, may be null), added to each head's rows in the same way.
ggml_tensor * int8_linear_heads(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b, int64_t head_rows);

// Whether a decoder's output head (its own matrix, or the token table where the two are tied) is
// repacked with the decoder matrices: where weights are kept as bytes. A step reads the head
// whole, and in pairs it would take twice the bytes of ggml's own Q8_0 product.
bool int8_repacks_heads();

// The weights of `slots` that take the 8-bit product on a CPU primary: those stored as Q8_0, and
// with take_q4_0 those stored as Q4_0 where the AVX2 kernels run (in the nibbles layout; not
// with TRANSCRIBE_NO_INT4 set), whose inputs are rounded as ggml's Q4_0 product rounds them:
// a caller that gives the Q4_0 weights left a product of more precision after (F16 copies)
// passes false. Weights of other types are left as they are. Each is repacked into
// out.int8_ctx / out.int8_buffer, its slots repointed and the original's pages released.
// Nothing happens elsewhere, with TRANSCRIBE_KEEP_QUANTISED or TRANSCRIBE_NO_INT8 set, or when
// the copies would take more than a quarter of the memory available.
// Weights stored in F32 or F16 keep their precision.
transcribe_status repack_int8_matrices(const BackendSet & set, const std::vector<ggml_tensor **> & slots,
                                       const char * family, PromotedMatrices & out, bool take_q4_0 = true);

}  // namespace transcribe
