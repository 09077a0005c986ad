// The 8-bit matrix product in both layouts: the kernels against a reference computed from the
// same integer values, the AVX2 and portable kernels against each other, the values that come
// closest to saturating, and the graph helper with weights repacked at load against ggml's
// products.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "backend.hpp"
#include "blocks/flash_step.hpp"
#include "blocks/fused_ops.hpp"
#include "blocks/gelu.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/step_attention.hpp"
#include "support/engine_fixture.hpp"
#include "support/engine_log.hpp"
#include "support/relative_l2.hpp"

using namespace transcribe;

namespace {

constexpr size_t kQ8Bytes = sizeof(ggml_fp16_t) + 32;
constexpr size_t kQ4Bytes = sizeof(ggml_fp16_t) + 16;

std::vector<float> uniform(size_t n, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float & x : v) x = u(rng);
    return v;
}

// Q8_0 and Q4_0 rows of the values (ggml's own quantisers).
std::vector<uint8_t> q8_rows(const std::vector<float> & values, int64_t n, int64_t k) {
    std::vector<uint8_t> q(static_cast<size_t>(n * k / 32) * kQ8Bytes);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), q.data(), 0, n, k, nullptr);
    return q;
}
std::vector<uint8_t> q4_rows(const std::vector<float> & values, int64_t n, int64_t k) {
    std::vector<uint8_t> q(static_cast<size_t>(n * k / 32) * kQ4Bytes);
    ggml_quantize_chunk(GGML_TYPE_Q4_0, values.data(), q.data(), 0, n, k, nullptr);
    return q;
}

// The product from the integer values themselves, in double precision, with the sum of the
// blocks' magnitudes (the scale of the float rounding a kernel may add).
struct Reference {
    std::vector<double> value, magnitude;
};
// Activation value i of a quantised row and the scales behind the values.
struct QuantisedRow {
    const uint8_t * row;
    int8::Layout layout;
    int64_t nb;
    bool bytes() const { return layout == int8::Layout::Bytes8x8 || layout == int8::Layout::Nibbles4x8; }
    int value(int64_t i) const {
        return bytes() ? reinterpret_cast<const int8_t *>(row)[i] : reinterpret_cast<const int16_t *>(row)[i];
    }
    const float * scales() const {
        const size_t width = bytes() ? 1 : 2;
        return reinterpret_cast<const float *>(row + static_cast<size_t>(nb * 32) * width);
    }
    // The nibbles layout's 8 times each block's sum of values.
    const int32_t * offsets() const { return reinterpret_cast<const int32_t *>(scales() + nb); }
};

constexpr int8::Layout kLayouts[] = {int8::Layout::Pairs16, int8::Layout::Bytes8, int8::Layout::Bytes8x8};
const char * name_of(int8::Layout layout) {
    switch (layout) {
        case int8::Layout::Pairs16: return "pairs";
        case int8::Layout::Bytes8: return "bytes";
        case int8::Layout::Bytes8x8: return "bytes x bytes";
        case int8::Layout::Nibbles4x8: return "nibbles x bytes";
        case int8::Layout::Halves16: return "halves x singles";
    }
    return "?";
}

Reference reference(const std::vector<uint8_t> & wq, const std::vector<uint8_t> & xq, int64_t n, int64_t k, int64_t m,
                    int8::Layout layout) {
    const int64_t nb = (k + 31) / 32;
    const size_t row_bytes = int8::quantised_row_bytes(k, layout);
    Reference out;
    out.value.resize(static_cast<size_t>(n * m));
    out.magnitude.resize(static_cast<size_t>(n * m));
    for (int64_t c = 0; c < m; ++c) {
        const QuantisedRow xr{xq.data() + static_cast<size_t>(c) * row_bytes, layout, nb};
        const float * xs = xr.scales();
        for (int64_t r = 0; r < n; ++r) {
            double acc = 0, mag = 0;
            for (int64_t b = 0; b < nb; ++b) {
                const uint8_t * blk = wq.data() + static_cast<size_t>(r * nb + b) * kQ8Bytes;
                ggml_fp16_t half;
                std::memcpy(&half, blk, sizeof(half));
                int64_t sum = 0;
                for (int i = 0; i < 32; ++i) sum += int64_t{static_cast<int8_t>(blk[2 + i])} * xr.value(b * 32 + i);
                const double term = static_cast<double>(ggml_fp16_to_fp32(half)) * xs[b] * static_cast<double>(sum);
                acc += term;
                mag += std::fabs(term);
            }
            out.value[static_cast<size_t>(c * n + r)] = acc;
            out.magnitude[static_cast<size_t>(c * n + r)] = mag;
        }
    }
    return out;
}

std::vector<float> run_gemm(const std::vector<uint8_t> & packed, const std::vector<uint8_t> & xq, int64_t n, int64_t k,
                            int64_t m, int nth, int8::Isa isa, int8::Layout layout) {
    std::vector<float> out(static_cast<size_t>(n * m), std::nanf(""));
    for (int ith = 0; ith < nth; ++ith)
        int8::gemm(packed.data(), xq.data(), n, k, m, out.data(), n, ith, nth, isa, layout);
    return out;
}

std::vector<int8::Isa> isas() {
    std::vector<int8::Isa> v{int8::Isa::Scalar};
    if (int8::avx2_available()) v.push_back(int8::Isa::Avx2);
    if (int8::vnni_available()) v.push_back(int8::Isa::Vnni);
    return v;
}

struct Shape {
    int64_t n, k, m;
};

}  // namespace

// Every output of every tile shape and tail (rows not a multiple of the 8-row groups or the
// 16-row panels, one activation row, column tails of the 3- and 6-wide tiles, whole panels
// against a chunk the kernel widens the bytes for, several thread shares, more activation rows
// than one chunk takes, cut into other chunks for other thread counts, a last round of jobs
// cut into parts across its rows, one of them empty, or into the panels' groups where the rows
// are too few, a partial panel among them) equals the product of
// the 8-bit values; in each layout every kernel this processor runs agrees to the bit, and the
// bytes layout gives the pairs layout's numbers.
TEST(Int8Product, KernelsEqualTheReferenceOverShapes) {
    const Shape shapes[] = {{1, 32, 1},    {7, 32, 5},     {8, 64, 3},   {16, 96, 4},   {17, 544, 7},
                            {24, 128, 1},  {40, 1024, 50}, {3, 2048, 2}, {130, 64, 97}, {64, 96, 6},
                            {40, 64, 300}, {264, 96, 2},   {200, 64, 1}};
    for (const Shape & s : shapes) {
        std::vector<float> pairs;
        for (const int8::Layout layout : kLayouts) {
            SCOPED_TRACE(testing::Message() << name_of(layout) << " " << s.n << "x" << s.k << "x" << s.m);
            const auto wq = q8_rows(uniform(static_cast<size_t>(s.n * s.k), 3, 1.5f), s.n, s.k);
            std::vector<uint8_t> packed(int8::packed_weight_bytes(s.n, s.k, layout));
            int8::pack_q8_0(wq.data(), s.n, s.k, packed.data(), layout);
            const auto x = uniform(static_cast<size_t>(s.m * s.k), 5, 4.0f);
            std::vector<uint8_t> xq(int8::quantised_row_bytes(s.k, layout) * static_cast<size_t>(s.m));
            int8::quantise_rows(x.data(), static_cast<size_t>(s.k), s.k, 0, s.m, xq.data(), int8::Isa::Scalar, layout);
            const auto want = reference(wq, xq, s.n, s.k, s.m, layout);
            std::vector<float> first;
            for (const int8::Isa isa : isas()) {
                for (const int nth : {1, 3, 6}) {
                    const auto got = run_gemm(packed, xq, s.n, s.k, s.m, nth, isa, layout);
                    for (size_t i = 0; i < got.size(); ++i)
                        ASSERT_NEAR(got[i], want.value[i], 1e-6 * want.magnitude[i] + 1e-9) << "output " << i;
                    if (first.empty()) first = got;
                    EXPECT_EQ(std::memcmp(first.data(), got.data(), got.size() * sizeof(float)), 0);
                }
            }
            if (layout == int8::Layout::Pairs16) pairs = first;
            if (layout == int8::Layout::Bytes8) {
                EXPECT_EQ(std::memcmp(pairs.data(), first.data(), pairs.size() * sizeof(float)), 0);
            }
        }
    }
}

// A product of few activation rows whose threads own ranges of the weight rows gives the shared
// jobs' numbers to the bit in every layout, plainly, by heads and with a bias and the GELU,
// whatever order the threads come in: one alone (the others kept from coming, it takes their
// ranges too), all in the reverse order, or all at once. More rows than the owned products
// take, or a single thread, are the shared jobs themselves.
TEST(Int8Product, OwnedRangesGiveTheSharedJobsNumbers) {
    struct Case {
        int64_t n, k, m, head_rows;
        int threads;
    };
    const Case cases[] = {{200, 96, 1, 0, 6},  {1024, 64, 1, 0, 16}, {17, 64, 3, 0, 2},  {264, 128, 16, 0, 3},
                          {256, 64, 2, 64, 6}, {96, 32, 1, 32, 4},   {64, 64, 17, 0, 6}, {40, 64, 1, 0, 1}};
    const int8::Isa isa = isas().back();
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << "x" << c.k << "x" << c.m << " heads " << c.head_rows << ", "
                                        << c.threads << " threads");
        EXPECT_EQ(int8::owns_ranges(c.m, c.threads), c.m <= int8::kOwnedRows && c.threads > 1);
        for (const int8::Layout layout : kLayouts) {
            SCOPED_TRACE(name_of(layout));
            const auto wq = q8_rows(uniform(static_cast<size_t>(c.n * c.k), 11, 1.5f), c.n, c.k);
            std::vector<uint8_t> packed(int8::packed_weight_bytes(c.n, c.k, layout));
            int8::pack_q8_0(wq.data(), c.n, c.k, packed.data(), layout);
            const auto x = uniform(static_cast<size_t>(c.m * c.k), 12, 4.0f);
            std::vector<uint8_t> xq(int8::quantised_row_bytes(c.k, layout) * static_cast<size_t>(c.m));
            int8::quantise_rows(x.data(), static_cast<size_t>(c.k), c.k, 0, c.m, xq.data(), isa, layout);
            const auto bias = uniform(static_cast<size_t>(c.n), 13, 1.0f);
            for (const bool gelu : {false, true}) {
                const int8::Finish finish{gelu ? bias.data() : nullptr, gelu};
                const size_t outputs = static_cast<size_t>(c.n * c.m);
                std::vector<float> want(outputs, std::nanf(""));
                int64_t next = 0;
                for (int t = 0; t < c.threads; ++t)
                    int8::gemm_shared(packed.data(), xq.data(), c.n, c.k, c.m, want.data(), static_cast<size_t>(c.n),
                                      c.threads, next, isa, layout, c.head_rows, finish);
                for (const float v : want) ASSERT_FALSE(std::isnan(v));
                for (const int order : {0, 1, 2}) {
                    SCOPED_TRACE(testing::Message() << "order " << order << (gelu ? ", bias and GELU" : ""));
                    std::vector<float> got(outputs, std::nanf(""));
                    std::vector<int64_t> counters(int8::kOwners * int8::kOwnedCounterStride, 0);
                    auto call = [&](int ith) {
                        int8::gemm_owned(packed.data(), xq.data(), c.n, c.k, c.m, got.data(), static_cast<size_t>(c.n),
                                         ith, c.threads, counters.data(), isa, layout, c.head_rows, finish);
                    };
                    if (order == 0) {
                        call(c.threads - 1);
                    } else if (order == 1) {
                        for (int t = c.threads - 1; t >= 0; --t) call(t);
                    } else {
                        std::vector<std::thread> pool;
                        for (int t = 0; t < c.threads; ++t) pool.emplace_back(call, t);
                        for (auto & t : pool) t.join();
                    }
                    ASSERT_EQ(std::memcmp(want.data(), got.data(), outputs * sizeof(float)), 0);
                }
            }
        }
    }
}

// The largest products of one sign: 8-bit weights 127 and -128 times the largest activations
// (+-32767 in 16 bits, far beyond vpmaddubsw's 16-bit sums; +-127 in bytes x bytes, where
// |-128| x 127 in pairs is the closest its sums come to saturating). Every sum stays exact, so the outputs are
// the exact integers.
TEST(Int8Product, ExtremeValuesDoNotSaturate) {
    const int64_t n = 9, k = 64, m = 4;
    std::vector<uint8_t> wq(static_cast<size_t>(n * k / 32) * kQ8Bytes);
    const ggml_fp16_t one = ggml_fp32_to_fp16(1.0f);
    for (int64_t r = 0; r < n; ++r)
        for (int64_t b = 0; b < k / 32; ++b) {
            uint8_t * blk = wq.data() + static_cast<size_t>(r * (k / 32) + b) * kQ8Bytes;
            std::memcpy(blk, &one, sizeof(one));
            for (int i = 0; i < 32; ++i) blk[2 + i] = static_cast<uint8_t>(r % 2 == 0 ? 127 : -128);
        }
    for (const int8::Layout layout : kLayouts) {
        SCOPED_TRACE(name_of(layout));
        const double top = layout == int8::Layout::Bytes8x8 ? 127 : 32767;
        std::vector<uint8_t> packed(int8::packed_weight_bytes(n, k, layout));
        int8::pack_q8_0(wq.data(), n, k, packed.data(), layout);
        std::vector<float> x(static_cast<size_t>(m * k));
        for (int64_t c = 0; c < m; ++c)
            for (int64_t i = 0; i < k; ++i)
                x[static_cast<size_t>(c * k + i)] = static_cast<float>(c % 2 == 0 ? top : -top);
        for (const int8::Isa isa : isas()) {
            std::vector<uint8_t> xq(int8::quantised_row_bytes(k, layout) * m);
            int8::quantise_rows(x.data(), k, k, 0, m, xq.data(), isa, layout);
            const auto got = run_gemm(packed, xq, n, k, m, 2, isa, layout);
            for (int64_t c = 0; c < m; ++c)
                for (int64_t r = 0; r < n; ++r) {
                    const double want = static_cast<double>(k) * (r % 2 == 0 ? 127 : -128) * (c % 2 == 0 ? top : -top);
                    EXPECT_EQ(got[static_cast<size_t>(c * n + r)], want) << "row " << r << " column " << c;
                }
        }
    }
}

// The activation quantiser of each layout: the AVX2 and portable forms give the same bytes
// (ties round to even, an all-zero block has scale 0, a short last block is zero-filled), and
// every value is within half a step of its input.
TEST(Int8Product, QuantisedActivationsAgreeAcrossKernels) {
    const int64_t k = 75, m = 3, nb = 3;
    for (const int8::Layout layout :
         {int8::Layout::Pairs16, int8::Layout::Bytes8, int8::Layout::Bytes8x8, int8::Layout::Nibbles4x8}) {
        SCOPED_TRACE(name_of(layout));
        const float top = QuantisedRow{nullptr, layout, nb}.bytes() ? 127.0f : 32767.0f;
        auto x = uniform(static_cast<size_t>(m * k), 9, 2.0f);
        for (int64_t i = 32; i < 64; ++i) x[static_cast<size_t>(i)] = 0.0f;  // row 0, block 1
        // Row 1, block 0: amax at the top level (scale 1), so values x.5 are ties.
        for (int64_t i = 0; i < 32; ++i) x[static_cast<size_t>(k + i)] = i == 0 ? top : static_cast<float>(i) - 15.5f;
        std::vector<std::vector<uint8_t>> outs;
        for (const int8::Isa isa : isas()) {
            std::vector<uint8_t> xq(int8::quantised_row_bytes(k, layout) * m, 0xAB);
            int8::quantise_rows(x.data(), k, k, 0, m, xq.data(), isa, layout);
            outs.push_back(xq);
        }
        for (size_t i = 1; i < outs.size(); ++i) EXPECT_EQ(outs[0], outs[i]);
        const auto & xq = outs[0];
        for (int64_t c = 0; c < m; ++c) {
            const QuantisedRow row{xq.data() + c * int8::quantised_row_bytes(k, layout), layout, nb};
            const float * d = row.scales();
            for (int64_t i = 0; i < nb * 32; ++i) {
                const float want = i < k ? x[static_cast<size_t>(c * k + i)] : 0.0f;
                EXPECT_LE(std::fabs(static_cast<float>(row.value(i)) * d[i / 32] - want), 0.5f * d[i / 32] + 1e-6f)
                    << c << "," << i;
                if (i >= k) {
                    EXPECT_EQ(row.value(i), 0);
                }
            }
            for (int64_t b = 0; layout == int8::Layout::Nibbles4x8 && b < nb; ++b) {
                int32_t sum = 0;
                for (int64_t i = 0; i < 32; ++i) sum += row.value(b * 32 + i);
                EXPECT_EQ(row.offsets()[b], 8 * sum) << c << "," << b;
            }
        }
        const QuantisedRow row1{xq.data() + int8::quantised_row_bytes(k, layout), layout, nb};
        EXPECT_EQ(row1.value(1), -14);  // -14.5 to even
        EXPECT_EQ(row1.value(2), -14);  // -13.5 to even
        EXPECT_EQ(row1.value(31), 16);  // 15.5 to even
        EXPECT_EQ(QuantisedRow({xq.data(), layout, nb}).scales()[1], 0.0f);
    }
}

namespace {

// A CPU backend with weights in one buffer and a graph context.
struct CpuGraph {
    BackendSet set;
    ggml_context * weights = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_context * ctx = nullptr;

    CpuGraph() {
        EXPECT_EQ(select_backend(1, 0, "test", set), 0);
        weights = ggml_init({ggml_tensor_overhead() * 8, nullptr, true});
        ctx = ggml_init({ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true});
    }
    ~CpuGraph() {
        repacked.reset();
        ggml_free(ctx);
        release_backend_buffer(buffer);
        ggml_free(weights);
        release_backend_set(set);
    }
    CpuGraph(const CpuGraph &) = delete;
    CpuGraph & operator=(const CpuGraph &) = delete;

    // Computes the outputs with the graph's inputs set by `fill`; `runs` times, the outputs set to
    // NaN before each run after the first (then the inputs again: the allocator may have given
    // their memory to the outputs).
    std::vector<std::vector<float>> compute(const std::vector<ggml_tensor *> & outs,
                                            const std::vector<std::pair<ggml_tensor *, std::vector<float>>> & inputs,
                                            int threads, int runs = 1) {
        ggml_cgraph * g = ggml_new_graph(ctx);
        for (ggml_tensor * o : outs) {
            ggml_set_output(o);
            ggml_build_forward_expand(g, o);
        }
        ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(set.primary));
        EXPECT_TRUE(ggml_gallocr_alloc_graph(alloc, g));
        ggml_backend_cpu_set_n_threads(set.primary, threads);
        for (int run = 0; run < runs; ++run) {
            for (ggml_tensor * o : outs)
                if (run > 0) {
                    const std::vector<float> nan(static_cast<size_t>(ggml_nelements(o)), std::nanf(""));
                    ggml_backend_tensor_set(o, nan.data(), 0, nan.size() * sizeof(float));
                }
            for (const auto & [t, v] : inputs) ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
            EXPECT_EQ(ggml_backend_graph_compute(set.primary, g), GGML_STATUS_SUCCESS);
        }
        std::vector<std::vector<float>> got;
        for (ggml_tensor * o : outs) {
            got.emplace_back(static_cast<size_t>(ggml_nelements(o)));
            ggml_backend_tensor_get(o, got.back().data(), 0, got.back().size() * sizeof(float));
        }
        nodes = ggml_graph_n_nodes(g);
        ggml_gallocr_free(alloc);
        return got;
    }
    int nodes = 0;

    // Fills each Q8_0 or Q4_0 matrix [k, n] (allocated with the weights) with values of seed,
    // seed + 1, … and repacks them for the 8-bit product; the repacked tensors, in order.
    std::vector<ggml_tensor *> repack(std::vector<ggml_tensor *> matrices, uint32_t seed) {
        std::vector<ggml_tensor **> slots;
        for (ggml_tensor *& w : matrices) {
            const auto values = uniform(static_cast<size_t>(w->ne[0] * w->ne[1]), seed++, 0.2f);
            const auto wq =
                w->type == GGML_TYPE_Q4_0 ? q4_rows(values, w->ne[1], w->ne[0]) : q8_rows(values, w->ne[1], w->ne[0]);
            ggml_backend_tensor_set(w, wq.data(), 0, wq.size());
            slots.push_back(&w);
        }
        repacked = std::make_unique<PromotedMatrices>();
        EXPECT_EQ(repack_int8_matrices(set, slots, "fam", *repacked), TRANSCRIBE_OK);
        for (const ggml_tensor * w : matrices) EXPECT_TRUE(is_int8_weight(w));
        return matrices;
    }
    std::unique_ptr<PromotedMatrices> repacked;
};

}  // namespace

// At load a Q8_0 matrix (in two slots) is repacked, while an F16 pointwise weight of shape
// [1, K, N] and an F32 matrix beside it keep their type and their slots; the graph helper then
// gives the product of the dequantised weights over a 3-D input, quantises an input read by two
// products once, and leaves other weights to ggml_mul_mat.
TEST(Int8Product, RepackedWeightsGiveGgmlsProductInAGraph) {
    const int64_t k = 96, n = 40, t = 13, batch = 2;
    CpuGraph cg;
    ggml_tensor * w = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, k, n);
    ggml_tensor * w_q8 = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, k, n);  // stays for ggml's product
    ggml_tensor * ref = ggml_new_tensor_2d(cg.weights, GGML_TYPE_F32, k, n);
    ggml_tensor * pw = ggml_new_tensor_3d(cg.weights, GGML_TYPE_F16, 1, k, n);
    ggml_tensor * plain = ggml_new_tensor_2d(cg.weights, GGML_TYPE_F32, k, 5);
    cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
    ASSERT_NE(cg.buffer, nullptr);
    const auto wq = q8_rows(uniform(static_cast<size_t>(n * k), 21, 0.2f), n, k);
    ggml_backend_tensor_set(w, wq.data(), 0, wq.size());
    ggml_backend_tensor_set(w_q8, wq.data(), 0, wq.size());
    std::vector<float> dequantised(static_cast<size_t>(n * k));
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(wq.data(), dequantised.data(), n * k);
    ggml_backend_tensor_set(ref, dequantised.data(), 0, dequantised.size() * sizeof(float));
    const auto pw_values = uniform(static_cast<size_t>(n * k), 22, 0.3f);
    std::vector<ggml_fp16_t> half(pw_values.size());
    ggml_fp32_to_fp16_row(pw_values.data(), half.data(), static_cast<int64_t>(half.size()));
    ggml_backend_tensor_set(pw, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(plain, pw_values.data(), 0, static_cast<size_t>(k * 5) * sizeof(float));

    ggml_tensor *a = w, *b = w, *p = pw, *f = plain;
    PromotedMatrices out;
    orvi::testing::EngineLogCapture log;
    ASSERT_EQ(repack_int8_matrices(cg.set, {&a, &b, &p, &f}, "fam", out), TRANSCRIBE_OK);
    EXPECT_EQ(out.int8_count, 1u);
    EXPECT_TRUE(is_int8_weight(a));
    EXPECT_EQ(a, b);
    EXPECT_EQ(p, pw);     // stored in F16: not rounded to 8 bits
    EXPECT_EQ(f, plain);  // nor an F32 matrix
    EXPECT_TRUE(ggml_are_same_shape(a, w));
    EXPECT_TRUE(log.contains("fam: repacked 1 matrix weights for the 8-bit product on the CPU")) << log.all();

    ggml_tensor * x = ggml_new_tensor_3d(cg.ctx, GGML_TYPE_F32, k, t, batch);
    ggml_set_input(x);
    ggml_tensor * y = int8_mul_mat(cg.ctx, a, x);
    ggml_tensor * y2 = int8_mul_mat(cg.ctx, b, x);
    ggml_tensor * yf = int8_mul_mat(cg.ctx, f, x);
    ggml_tensor * want = ggml_mul_mat(cg.ctx, ref, x);
    ggml_tensor * want_f = ggml_mul_mat(cg.ctx, plain, x);
    ggml_tensor * want_q8 = ggml_mul_mat(cg.ctx, w_q8, x);
    EXPECT_EQ(y->ne[0], n);
    EXPECT_EQ(y->ne[1], t);
    EXPECT_EQ(y->ne[2], batch);
    EXPECT_EQ(y->src[1], y2->src[1]);  // one quantised input
    EXPECT_EQ(yf->op, GGML_OP_MUL_MAT);
    const auto xv = uniform(static_cast<size_t>(k * t * batch), 23, 3.0f);
    const auto got = cg.compute({y, y2, yf, want, want_f, want_q8}, {{x, xv}}, 3);
    if (int8::default_layout() != int8::Layout::Bytes8x8) {
        EXPECT_LT(orvi::test::relative_l2(got[0], got[3]), 1e-4);  // the Q8_0 weights exactly, 16-bit inputs
    } else {
        // 8-bit inputs rounded as ggml's own Q8_0 product rounds them (its scales in F16).
        EXPECT_LT(orvi::test::relative_l2(got[0], got[5]), 1e-3);
        EXPECT_LT(orvi::test::relative_l2(got[0], got[3]), 2e-2);
    }
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[2], got[4]);
}

// By heads the product writes each head's rows together (also over more activation rows than
// one job takes); a head size that splits its 32-row panels takes the product and a copy; both
// equal the plain product's rows to the bit.
TEST(Int8Product, ByHeadsGivesThePlainProductsRowsPerHead) {
    const int64_t k = 64, n = 96, t = 157;
    CpuGraph cg;
    ggml_tensor * w = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, k, n);
    cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
    ASSERT_NE(cg.buffer, nullptr);
    ggml_tensor * a = cg.repack({w}, 31)[0];

    ggml_tensor * x = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, k, t);
    ggml_set_input(x);
    ggml_tensor * plain = int8_mul_mat(cg.ctx, a, x);
    std::vector<ggml_tensor *> outputs;
    for (const int64_t head : {32, 48}) {
        ggml_tensor * by_heads = int8_mul_mat_heads(cg.ctx, a, x, head);
        EXPECT_EQ(by_heads->op, head == 32 ? GGML_OP_CUSTOM : GGML_OP_CONT) << head;
        EXPECT_EQ(by_heads->ne[0], head);
        EXPECT_EQ(by_heads->ne[1], t);
        EXPECT_EQ(by_heads->ne[2], n / head);
        outputs.push_back(by_heads);
    }
    outputs.push_back(plain);
    const auto got = cg.compute(outputs, {{x, uniform(static_cast<size_t>(k * t), 32, 2.0f)}}, 3);
    for (size_t o = 0; o < 2; ++o) {
        const int64_t head = o == 0 ? 32 : 48;
        for (int64_t c = 0; c < t; ++c)
            for (int64_t r = 0; r < n; ++r)
                ASSERT_EQ(got[o][static_cast<size_t>(((r / head) * t + c) * head + r % head)],
                          got[2][static_cast<size_t>(c * n + r)])
                    << "head " << head << " row " << r << " column " << c;
    }
}

// The bias, the GELU and a residual sum taken in the product's own writes give the separate
// nodes' numbers to the bit, plainly and by heads; a bias the product cannot read, or a residual
// it cannot, keeps the separate addition.
TEST(Int8Product, BiasAndGeluInTheProductEqualTheSeparateNodes) {
    const int64_t k = 64, n = 96, t = 157, head = 32;
    CpuGraph cg;
    ggml_tensor * w = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, k, n);
    ggml_tensor * bias = ggml_new_tensor_1d(cg.weights, GGML_TYPE_F32, n);
    ggml_tensor * short_bias = ggml_new_tensor_1d(cg.weights, GGML_TYPE_F32, n / 2);
    cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
    ASSERT_NE(cg.buffer, nullptr);
    const auto bv = uniform(static_cast<size_t>(n), 42, 3.0f);
    ggml_backend_tensor_set(bias, bv.data(), 0, bv.size() * sizeof(float));
    ggml_backend_tensor_set(short_bias, bv.data(), 0, bv.size() / 2 * sizeof(float));
    ggml_tensor * a = cg.repack({w}, 41)[0];

    ggml_tensor * x = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, k, t);
    ggml_set_input(x);
    ggml_tensor * res = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, n, t);
    ggml_set_input(res);
    ggml_tensor * summed = int8_linear_residual(cg.ctx, res, a, x, bias);
    ggml_tensor * summed_plain = int8_linear_residual(cg.ctx, res, a, x, nullptr);
    EXPECT_EQ(summed->op, GGML_OP_CUSTOM);
    EXPECT_EQ(summed->src[3], res);
    EXPECT_EQ(summed_plain->src[2], res);
    EXPECT_EQ(int8_linear_residual(cg.ctx, ggml_transpose(cg.ctx, ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, t, n)), a,
                                   x, bias)
                  ->op,
              GGML_OP_ADD);  // not contiguous: ggml's addition
    ggml_tensor * added = int8_linear(cg.ctx, a, x, bias);
    ggml_tensor * gelu = int8_linear(cg.ctx, a, x, bias, true);
    ggml_tensor * heads = int8_linear_heads(cg.ctx, a, x, bias, head);
    for (ggml_tensor * fused : {added, gelu, heads}) {
        EXPECT_EQ(fused->op, GGML_OP_CUSTOM);
        EXPECT_EQ(fused->src[2], bias);
    }
    ggml_tensor * want_added = ggml_add(cg.ctx, int8_mul_mat(cg.ctx, a, x), bias);
    ggml_tensor * want_gelu = gelu_erf(cg.ctx, want_added, true);
    ggml_tensor * want_heads =
        ggml_add(cg.ctx, int8_mul_mat_heads(cg.ctx, a, x, head), ggml_reshape_3d(cg.ctx, bias, head, 1, n / head));
    // Half a row of bias per head, repeated: not one the product can add.
    ggml_tensor * repeated = int8_linear(cg.ctx, a, x, ggml_reshape_2d(cg.ctx, short_bias, n / 2, 1));
    EXPECT_EQ(repeated->op, GGML_OP_ADD);
    ggml_tensor * want_summed = ggml_add(cg.ctx, res, want_added);
    ggml_tensor * want_summed_plain = ggml_add(cg.ctx, res, int8_mul_mat(cg.ctx, a, x));
    // A branch scaled before the residual (Granite's): the scale taken in the product too.
    ggml_tensor * scaled = int8_linear_residual(cg.ctx, res, a, x, nullptr, 0.22f);
    EXPECT_EQ(scaled->op, GGML_OP_CUSTOM);
    ggml_tensor * want_scaled = ggml_add(cg.ctx, res, ggml_scale(cg.ctx, int8_mul_mat(cg.ctx, a, x), 0.22f));
    const auto got = cg.compute(
        {added, gelu, heads, want_added, want_gelu, want_heads, summed, want_summed, summed_plain, want_summed_plain,
         scaled, want_scaled},
        {{x, uniform(static_cast<size_t>(k * t), 43, 2.0f)}, {res, uniform(static_cast<size_t>(n * t), 44, 5.0f)}}, 3);
    EXPECT_EQ(got[0], got[3]);
    EXPECT_EQ(got[1], got[4]);
    EXPECT_EQ(got[2], got[5]);
    EXPECT_EQ(got[6], got[7]);
    EXPECT_EQ(got[8], got[9]);
    EXPECT_EQ(got[10], got[11]);
    size_t negative = 0, large = 0;
    for (const float v : got[3]) {
        negative += v < 0.0f ? 1 : 0;
        large += std::fabs(v) > 3.0f ? 1 : 0;
    }
    EXPECT_GT(negative, got[3].size() / 4);  // both sides of the GELU, and the erf's far range
    EXPECT_GT(large, got[3].size() / 20);
}

// A feed-forward pair whose first product quantises its GELU outputs for the second gives the
// numbers of the two products with the single-precision outputs between them, on every run of
// its graph, also for one row whose first product's jobs are many; with a second weight that
// takes ggml's product, the outputs between stay. Q8_0 weights and, where the AVX2 kernels take
// them, Q4_0 ones.
TEST(Int8Product, FeedForwardQuantisingInTheFirstProductEqualsTheTwoProducts) {
    std::vector<ggml_type> types = {GGML_TYPE_Q8_0};
    if (int8::avx2_available()) types.push_back(GGML_TYPE_Q4_0);
    for (const ggml_type type : types) {
        SCOPED_TRACE(ggml_type_name(type));
        const int64_t k = 64, n1 = 96, n2 = 40, t = 157;
        CpuGraph cg;
        ggml_tensor * w1 = ggml_new_tensor_2d(cg.weights, type, k, n1);
        ggml_tensor * w2 = ggml_new_tensor_2d(cg.weights, type, n1, n2);
        ggml_tensor * half = ggml_new_tensor_2d(cg.weights, GGML_TYPE_F16, n1, n2);
        ggml_tensor * b1 = ggml_new_tensor_1d(cg.weights, GGML_TYPE_F32, n1);
        ggml_tensor * b2 = ggml_new_tensor_1d(cg.weights, GGML_TYPE_F32, n2);
        // A one-row pair wide enough that its first product's last round would be cut into groups.
        const int64_t wide = 768;
        ggml_tensor * w3 = ggml_new_tensor_2d(cg.weights, type, k, wide);
        ggml_tensor * w4 = ggml_new_tensor_2d(cg.weights, type, wide, n2);
        cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
        ASSERT_NE(cg.buffer, nullptr);
        uint32_t seed = 53;
        for (ggml_tensor * b : {b1, b2}) {
            const auto bv = uniform(static_cast<size_t>(b->ne[0]), seed++, 1.0f);
            ggml_backend_tensor_set(b, bv.data(), 0, bv.size() * sizeof(float));
        }
        std::vector<ggml_fp16_t> hv(static_cast<size_t>(n1 * n2));
        const auto hf = uniform(hv.size(), seed++, 0.2f);
        ggml_fp32_to_fp16_row(hf.data(), hv.data(), static_cast<int64_t>(hv.size()));
        ggml_backend_tensor_set(half, hv.data(), 0, hv.size() * sizeof(ggml_fp16_t));
        const auto repacked = cg.repack({w1, w2, w3, w4}, 51);
        ggml_tensor *a1 = repacked[0], *a2 = repacked[1], *a3 = repacked[2], *a4 = repacked[3];

        ggml_tensor * x = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, k, t);
        ggml_set_input(x);
        ggml_tensor * fused = int8_feed_forward(cg.ctx, x, a1, b1, a2, b2);
        EXPECT_EQ(fused->src[1]->src[0], a1);  // the first product is the second's quantised input
        EXPECT_EQ(int8_product_columns(fused->src[1]), t);
        EXPECT_EQ(int8_product_flop(fused->src[1]), 2.0 * k * n1 * t);
        ggml_tensor * want = int8_linear(cg.ctx, a2, int8_linear(cg.ctx, a1, x, b1, true), b2);
        ggml_tensor * res = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, n2, t);
        ggml_set_input(res);
        ggml_tensor * fused_sum = int8_feed_forward(cg.ctx, x, a1, b1, a2, b2, res);
        EXPECT_EQ(fused_sum->src[3], res);
        ggml_tensor * want_sum = ggml_add(cg.ctx, res, want);
        ggml_tensor * kept = int8_feed_forward(cg.ctx, x, a1, nullptr, half, nullptr);
        EXPECT_EQ(kept->op, GGML_OP_MUL_MAT);
        ggml_tensor * want_kept = ggml_mul_mat(cg.ctx, half, gelu_erf(cg.ctx, int8_mul_mat(cg.ctx, a1, x), true));
        ggml_tensor * row = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, k, 1);
        ggml_set_input(row);
        ggml_tensor * fused_row = int8_feed_forward(cg.ctx, row, a3, nullptr, a4, nullptr);
        ggml_tensor * want_row = int8_linear(cg.ctx, a4, int8_linear(cg.ctx, a3, row, nullptr, true), nullptr);
        const auto got = cg.compute({fused, want, kept, want_kept, fused_sum, want_sum, fused_row, want_row},
                                    {{x, uniform(static_cast<size_t>(k * t), seed, 2.0f)},
                                     {res, uniform(static_cast<size_t>(n2 * t), seed + 1, 3.0f)},
                                     {row, uniform(static_cast<size_t>(k), seed + 2, 2.0f)}},
                                    3, 2);
        EXPECT_EQ(got[0], got[1]);
        EXPECT_EQ(got[2], got[3]);
        EXPECT_EQ(got[4], got[5]);
        EXPECT_EQ(got[6], got[7]);
    }
}

// A LayerNorm read by 8-bit products is taken by their quantising node, which reads the norm's
// input: the products equal those of the norm's own output to the bit, and the norm's node is
// computed only where something else reads it.
TEST(Int8Product, LayerNormBeforeTheProductsIsTakenByTheirQuantising) {
    const int64_t k = 96, n = 64, t = 23;
    CpuGraph cg;
    ggml_tensor * w = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, k, n);
    ggml_tensor * gain = ggml_new_tensor_1d(cg.weights, GGML_TYPE_F32, k);
    ggml_tensor * shift = ggml_new_tensor_1d(cg.weights, GGML_TYPE_F32, k);
    cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
    ASSERT_NE(cg.buffer, nullptr);
    for (ggml_tensor * v : {gain, shift}) {
        const auto values = uniform(static_cast<size_t>(k), v == gain ? 62 : 63, 1.5f);
        ggml_backend_tensor_set(v, values.data(), 0, values.size() * sizeof(float));
    }
    ggml_tensor * a = cg.repack({w}, 61)[0];

    ggml_tensor * x = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, k, t);
    ggml_set_input(x);
    ggml_tensor * norm = fused_layer_norm(cg.ctx, x, gain, shift);
    ggml_tensor * plain_norm = fused_layer_norm(cg.ctx, x, gain, nullptr);
    ASSERT_TRUE(norm != nullptr && plain_norm != nullptr);
    ggml_tensor * y = int8_mul_mat(cg.ctx, a, norm);
    ggml_tensor * y_plain = int8_mul_mat(cg.ctx, a, plain_norm);
    EXPECT_EQ(y->src[1]->src[0], x);
    EXPECT_EQ(y->src[1], int8_mul_mat(cg.ctx, a, norm)->src[1]);  // one quantising node for its readers
    // The same numbers through a copy of the norm's output, quantised on their own.
    ggml_tensor * want = int8_mul_mat(cg.ctx, a, ggml_scale(cg.ctx, norm, 1.0f));
    ggml_tensor * want_plain = int8_mul_mat(cg.ctx, a, ggml_scale(cg.ctx, plain_norm, 1.0f));
    EXPECT_NE(want->src[1]->src[0], x);
    const auto got = cg.compute({y, want, y_plain, want_plain}, {{x, uniform(static_cast<size_t>(k * t), 64, 3.0f)}}, 3);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[2], got[3]);
}

// ggml's RMS norm times a weight row before 8-bit products is taken by their quantising node in
// the same way: the products equal those of ggml's own norm output to the bit. A norm times a
// factor per row keeps ggml's nodes.
TEST(Int8Product, RmsNormBeforeTheProductsIsTakenByTheirQuantising) {
    const int64_t k = 96, n = 64;
    for (const int64_t t : {int64_t{1}, int64_t{23}}) {
        SCOPED_TRACE(t);
        CpuGraph cg;
        ggml_tensor * w = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, k, n);
        ggml_tensor * gain = ggml_new_tensor_1d(cg.weights, GGML_TYPE_F32, k);
        cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
        ASSERT_NE(cg.buffer, nullptr);
        const auto g = uniform(static_cast<size_t>(k), 72, 1.5f);
        ggml_backend_tensor_set(gain, g.data(), 0, g.size() * sizeof(float));
        ggml_tensor * a = cg.repack({w}, 71)[0];
        ggml_tensor * x = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, k, t);
        ggml_set_input(x);
        ggml_tensor * h = ggml_mul(cg.ctx, ggml_rms_norm(cg.ctx, x, 1e-6f), gain);
        ggml_tensor * y = int8_mul_mat(cg.ctx, a, h);
        EXPECT_EQ(y->src[1]->src[0], x);
        EXPECT_EQ(y->src[1], int8_mul_mat(cg.ctx, a, h)->src[1]);
        ggml_tensor * want = int8_mul_mat(cg.ctx, a, ggml_scale(cg.ctx, h, 1.0f));
        EXPECT_NE(want->src[1]->src[0], x);
        ggml_tensor * per_row = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, 1, t);
        ggml_tensor * by_rows = ggml_mul(cg.ctx, ggml_rms_norm(cg.ctx, x, 1e-6f), per_row);
        EXPECT_EQ(int8_mul_mat(cg.ctx, a, by_rows)->src[1]->src[0], by_rows);
        const auto got = cg.compute({y, want}, {{x, uniform(static_cast<size_t>(k * t), 73, 3.0f)}}, 3);
        EXPECT_EQ(got[0], got[1]);
    }
}

// ggml's SwiGLU of the halves of a product's rows, read by 8-bit products, is taken by their
// quantising node, for one row (cut across the threads) and for several: the products are those
// of ggml's own SwiGLU output to within its exponential's rounding, and the SwiGLU's node is left
// out. The swapped halves keep ggml's node.
TEST(Int8Product, SwiGluBeforeTheProductsIsTakenByTheirQuantising) {
    const int64_t k = 160, n = 64;
    for (const int64_t t : {int64_t{1}, int64_t{2}, int64_t{23}}) {
        SCOPED_TRACE(t);
        CpuGraph cg;
        ggml_tensor * w = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, k, n);
        cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
        ASSERT_NE(cg.buffer, nullptr);
        ggml_tensor * a = cg.repack({w}, 91)[0];
        ggml_tensor * x = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, 2 * k, t);
        ggml_set_input(x);
        ggml_tensor * y = int8_mul_mat(cg.ctx, a, ggml_swiglu(cg.ctx, x));
        EXPECT_EQ(y->src[1]->src[0], x);
        ggml_tensor * want = int8_mul_mat(cg.ctx, a, ggml_scale(cg.ctx, ggml_swiglu(cg.ctx, x), 1.0f));
        ggml_tensor * swapped = int8_mul_mat(cg.ctx, a, ggml_swiglu_swapped(cg.ctx, x));
        EXPECT_NE(swapped->src[1]->src[0], x);
        ggml_tensor * want_swapped = int8_mul_mat(cg.ctx, a, ggml_scale(cg.ctx, ggml_swiglu_swapped(cg.ctx, x), 1.0f));
        const auto got =
            cg.compute({y, want, swapped, want_swapped}, {{x, uniform(static_cast<size_t>(2 * k * t), 92, 4.0f)}}, 4);
        for (const size_t pair : {size_t{0}, size_t{2}}) {
            float top = 0.0f, worst = 0.0f;
            for (size_t i = 0; i < got[pair + 1].size(); ++i) {
                top = std::max(top, std::abs(got[pair + 1][i]));
                worst = std::max(worst, std::abs(got[pair][i] - got[pair + 1][i]));
            }
            // A value rounded to the next 8-bit level moves its products by about 3e-3 of the
            // largest; the other half, or a wrong silu, by its whole size.
            EXPECT_GT(top, 1.0f);
            EXPECT_LE(worst, 1e-2f * top) << pair;
        }
    }
}

// A decoder step's one row is quantised by the threads in parts of its blocks, plain, after an
// RMS norm, a LayerNorm or a SwiGLU: each product is ggml's product of the same activations
// (computed by ggml's own nodes) to within the rounding of the 8-bit inputs.
TEST(Int8Product, AStepsOneRowIsQuantisedInPartsAcrossTheThreads) {
    const int64_t k = 2048, n = 40;
    CpuGraph cg;
    ggml_tensor * w = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, k, n);
    ggml_tensor * w_q8 = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, k, n);
    ggml_tensor * ref = ggml_new_tensor_2d(cg.weights, GGML_TYPE_F32, k, n);
    ggml_tensor * gain = ggml_new_tensor_1d(cg.weights, GGML_TYPE_F32, k);
    cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
    ASSERT_NE(cg.buffer, nullptr);
    const auto wq = q8_rows(uniform(static_cast<size_t>(n * k), 101, 0.2f), n, k);
    ggml_backend_tensor_set(w, wq.data(), 0, wq.size());
    ggml_backend_tensor_set(w_q8, wq.data(), 0, wq.size());
    std::vector<float> dequantised(static_cast<size_t>(n * k));
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(wq.data(), dequantised.data(), n * k);
    ggml_backend_tensor_set(ref, dequantised.data(), 0, dequantised.size() * sizeof(float));
    const auto g = uniform(static_cast<size_t>(k), 102, 1.5f);
    ggml_backend_tensor_set(gain, g.data(), 0, g.size() * sizeof(float));
    ggml_tensor * a = w;
    PromotedMatrices out;
    ASSERT_EQ(repack_int8_matrices(cg.set, {&a}, "fam", out), TRANSCRIBE_OK);
    ASSERT_TRUE(is_int8_weight(a));

    ggml_tensor * x = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, 2 * k, 1);
    ggml_set_input(x);
    ggml_tensor * row = ggml_cont(cg.ctx, ggml_view_2d(cg.ctx, x, k, 1, x->nb[1], 0));
    ggml_tensor * layer = fused_layer_norm(cg.ctx, row, gain, nullptr);
    ASSERT_NE(layer, nullptr);
    struct Input {
        ggml_tensor * h;
        const ggml_tensor * quantised_from;  // the norm's or the SwiGLU's input where taken
    };
    std::vector<ggml_tensor *> outs;
    for (const Input & in : {Input{row, row}, Input{ggml_mul(cg.ctx, ggml_rms_norm(cg.ctx, row, 1e-6f), gain), row},
                             Input{layer, row}, Input{ggml_swiglu(cg.ctx, x), x}}) {
        ggml_tensor * y = int8_mul_mat(cg.ctx, a, in.h);
        EXPECT_EQ(y->src[1]->src[0], in.quantised_from);
        outs.push_back(y);
        // 8-bit inputs are rounded as ggml's own Q8_0 product rounds them (its scales in F16);
        // 16-bit ones give the product of the Q8_0 weights all but exactly.
        const bool bytes = int8::default_layout() == int8::Layout::Bytes8x8;
        outs.push_back(ggml_mul_mat(cg.ctx, bytes ? w_q8 : ref, in.h));
    }
    const auto got = cg.compute(outs, {{x, uniform(static_cast<size_t>(2 * k), 103, 3.0f)}}, 4);
    for (size_t i = 0; i < outs.size(); i += 2) {
        SCOPED_TRACE(i / 2);
        EXPECT_LT(orvi::test::relative_l2(got[i], got[i + 1]), 1e-3);
    }
}

// A step attention's output read by 8-bit products is joined by their quantising node from the
// attention's partials, each head's values quantised by a job of their own: the products equal
// those of the joined output to the bit, on every run, for one query row and for two over a
// batch (also where the first of a feed-forward pair quantises its outputs for the second), and
// the join's node is left out. Heads of a width that is not whole blocks of 32, or
// rows cut otherwise than the join's, keep the join's node.
TEST(Int8Product, StepAttentionBeforeTheProductsIsJoinedByTheirQuantising) {
    if (!step_attention_supported()) GTEST_SKIP() << "the step attention op needs AVX2, FMA and F16C";
    struct Shape {
        int64_t d, nq, batch;
        bool joined;
    };
    for (const Shape & s : {Shape{64, 1, 1, true}, Shape{32, 2, 2, true}, Shape{48, 1, 1, false}}) {
        SCOPED_TRACE(testing::Message() << "d " << s.d << " queries " << s.nq << " batch " << s.batch);
        const int64_t hq = 4, hkv = 2, nk = 150, k = s.d * hq, n = 64;
        CpuGraph cg;
        ggml_tensor * w = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, k, n);
        ggml_tensor * half = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, k / 2, n);
        ggml_tensor * down = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, n, 32);
        cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
        ASSERT_NE(cg.buffer, nullptr);
        const auto repacked = cg.repack({w, half, down}, 81);
        ggml_tensor * a = repacked[0];
        ggml_tensor * q = ggml_new_tensor_4d(cg.ctx, GGML_TYPE_F32, s.d, s.nq, hq, s.batch);
        ggml_tensor * kc = ggml_new_tensor_4d(cg.ctx, GGML_TYPE_F32, s.d, nk, hkv, s.batch);
        ggml_tensor * vc = ggml_new_tensor_4d(cg.ctx, GGML_TYPE_F32, s.d, nk, hkv, s.batch);
        for (ggml_tensor * t : {q, kc, vc}) ggml_set_input(t);
        ggml_tensor * o = step_attention(cg.ctx, q, kc, vc, nullptr, 0.125f, true);
        ggml_tensor * rows = ggml_reshape_2d(cg.ctx, o, k, s.nq * s.batch);
        ggml_tensor * y = int8_mul_mat(cg.ctx, a, rows);
        EXPECT_EQ(y->src[1], int8_mul_mat(cg.ctx, a, rows)->src[1]);  // one quantising node
        EXPECT_EQ(y->src[1]->src[0] == o->src[0], s.joined);
        ggml_tensor * want = int8_mul_mat(cg.ctx, a, ggml_scale(cg.ctx, rows, 1.0f));
        // Rows of half a query's heads are not the join's rows: the join's node stays.
        ggml_tensor * halves = ggml_reshape_2d(cg.ctx, o, k / 2, 2 * s.nq * s.batch);
        ggml_tensor * y_halves = int8_mul_mat(cg.ctx, repacked[1], halves);
        EXPECT_NE(y_halves->src[1]->src[0], o->src[0]);
        ggml_tensor * want_halves = int8_mul_mat(cg.ctx, repacked[1], ggml_scale(cg.ctx, halves, 1.0f));
        // A feed-forward pair whose first product quantises its outputs reads the joined rows too.
        ggml_tensor * ff = int8_feed_forward(cg.ctx, rows, a, nullptr, repacked[2], nullptr);
        ggml_tensor * want_ff =
            int8_feed_forward(cg.ctx, ggml_scale(cg.ctx, rows, 1.0f), a, nullptr, repacked[2], nullptr);
        const auto inputs = std::vector<std::pair<ggml_tensor *, std::vector<float>>>{
            {q, uniform(static_cast<size_t>(ggml_nelements(q)), 82, 1.0f)},
            {kc, uniform(static_cast<size_t>(ggml_nelements(kc)), 83, 1.0f)},
            {vc, uniform(static_cast<size_t>(ggml_nelements(vc)), 84, 2.0f)}};
        const auto got = cg.compute({y, want, y_halves, want_halves, ff, want_ff}, inputs, 3, 2);
        EXPECT_EQ(got[0], got[1]);
        EXPECT_EQ(got[2], got[3]);
        EXPECT_EQ(got[4], got[5]);
    }
}

// Weights repacked one after another are read as one matrix: one product whose rows are the
// parts' products to the bit, for one row and for several, with a joined bias as with each
// part's own. Parts out of their repacked order, of other row lengths, or with a part's rows not
// in whole groups are not joined.
TEST(Int8Product, WeightsRepackedTogetherJoinIntoOneProduct) {
    const int64_t k = 96;
    const std::vector<int64_t> rows = {64, 40, 20};
    for (const int64_t t : {int64_t{1}, int64_t{5}}) {
        SCOPED_TRACE(t);
        CpuGraph cg;
        std::vector<ggml_tensor *> m, biases;
        for (const int64_t n : rows) m.push_back(ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, k, n));
        m.push_back(ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, 2 * k, 32));
        for (const int64_t n : rows) biases.push_back(ggml_new_tensor_1d(cg.weights, GGML_TYPE_F32, n));
        ggml_tensor * joined_bias = ggml_new_tensor_1d(cg.weights, GGML_TYPE_F32, 124);
        cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
        ASSERT_NE(cg.buffer, nullptr);
        const auto all_bias = uniform(124, 86, 1.0f);
        ggml_backend_tensor_set(joined_bias, all_bias.data(), 0, all_bias.size() * sizeof(float));
        for (size_t p = 0, at = 0; p < rows.size(); at += static_cast<size_t>(rows[p]), ++p)
            ggml_backend_tensor_set(biases[p], all_bias.data() + at, 0, ggml_nbytes(biases[p]));
        const auto w = cg.repack(m, 81);
        EXPECT_TRUE(int8_weights_join({w[0], w[1], w[2]}));
        ggml_tensor * x = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, k, t);
        ggml_set_input(x);
        ggml_tensor * joined = int8_mul_mat_joined(cg.ctx, {w[0], w[1], w[2]}, x);
        ggml_tensor * joined_b = int8_mul_mat_joined(cg.ctx, {w[0], w[1], w[2]}, x, joined_bias);
        ASSERT_TRUE(joined != nullptr && joined_b != nullptr);
        EXPECT_EQ(joined->ne[0], 124);
        EXPECT_EQ(joined->ne[1], t);
        EXPECT_FALSE(int8_weights_join({w[1], w[0]}));
        EXPECT_FALSE(int8_weights_join({w[2], w[3]}));                                  // 20 rows, then another length
        EXPECT_EQ(int8_mul_mat_joined(cg.ctx, {w[0], w[1]}, x, joined_bias), nullptr);  // a bias of other rows
        std::vector<ggml_tensor *> outs = {joined, joined_b};
        for (size_t p = 0; p < rows.size(); ++p) outs.push_back(int8_mul_mat(cg.ctx, w[p], x));
        for (size_t p = 0; p < rows.size(); ++p) outs.push_back(int8_linear(cg.ctx, w[p], x, biases[p]));
        const auto got = cg.compute(outs, {{x, uniform(static_cast<size_t>(k * t), 85, 2.0f)}}, 3);
        for (size_t with_bias = 0; with_bias < 2; ++with_bias)
            for (int64_t r = 0; r < t; ++r) {
                std::vector<float> want;
                for (size_t p = 0; p < rows.size(); ++p) {
                    const auto & part = got[2 + with_bias * rows.size() + p];
                    want.insert(want.end(), part.begin() + r * rows[p], part.begin() + (r + 1) * rows[p]);
                }
                const auto & one = got[with_bias];
                EXPECT_EQ(std::vector<float>(one.begin() + r * 124, one.begin() + (r + 1) * 124), want)
                    << with_bias << "," << r;
            }
    }
}

// A tied token table read by rows from its repacked copy gives the Q8_0 original's dequantised
// rows to the bit, in every layout (a last group of 5 rows included), and in a graph the same rows
// as ggml_get_rows of the original, beside the head product of the same copy.
TEST(Int8Product, RowsOfARepackedTableEqualTheOriginalsRows) {
    const int64_t k = 96, n = 21;
    const auto wq = q8_rows(uniform(static_cast<size_t>(n * k), 91, 0.7f), n, k);
    std::vector<float> want(static_cast<size_t>(n * k));
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(wq.data(), want.data(), n * k);
    for (const int8::Layout layout : {int8::Layout::Pairs16, int8::Layout::Bytes8, int8::Layout::Bytes8x8}) {
        SCOPED_TRACE(static_cast<int>(layout));
        std::vector<uint8_t> packed(int8::packed_weight_bytes(n, k, layout));
        int8::pack_q8_0(wq.data(), n, k, packed.data(), layout);
        std::vector<float> got(static_cast<size_t>(n * k), std::nanf(""));
        for (int64_t r = 0; r < n; ++r) int8::unpack_row(packed.data(), k, r, got.data() + r * k, layout);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
    }

    CpuGraph cg;
    ggml_tensor * table = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, k, n);
    ggml_tensor * original = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, k, n);
    cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
    ASSERT_NE(cg.buffer, nullptr);
    ggml_backend_tensor_set(original, wq.data(), 0, wq.size());
    ggml_backend_tensor_set(table, wq.data(), 0, wq.size());
    ggml_tensor * packed = table;
    PromotedMatrices out;
    ASSERT_EQ(repack_int8_matrices(cg.set, {&packed}, "fam", out), TRANSCRIBE_OK);
    ASSERT_TRUE(is_int8_weight(packed));
    ggml_tensor * ids = ggml_new_tensor_1d(cg.ctx, GGML_TYPE_I32, 6);
    ggml_set_input(ids);
    ggml_tensor * rows = int8_get_rows(cg.ctx, packed, ids);
    ggml_tensor * rows_q8 = int8_get_rows(cg.ctx, original, ids);  // not repacked: ggml's own
    EXPECT_TRUE(is_int8_rows(rows));
    EXPECT_EQ(rows_q8->op, GGML_OP_GET_ROWS);
    EXPECT_TRUE(ggml_are_same_shape(rows, rows_q8));
    ggml_tensor * x = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, k, 2);
    ggml_set_input(x);
    ggml_tensor * head = int8_mul_mat(cg.ctx, packed, x);
    EXPECT_EQ(int8_product_flop(rows), 0.0);
    EXPECT_EQ(int8_product_flop(head), 2.0 * k * n * 2);
    const std::vector<int32_t> id_values = {20, 0, 7, 8, 20, 13};
    ggml_cgraph * g = ggml_new_graph(cg.ctx);
    for (ggml_tensor * o : {rows, rows_q8, head}) {
        ggml_set_output(o);
        ggml_build_forward_expand(g, o);
    }
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cg.set.primary));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g));
    ggml_backend_cpu_set_n_threads(cg.set.primary, 4);
    ggml_backend_tensor_set(ids, id_values.data(), 0, id_values.size() * sizeof(int32_t));
    const auto xv = uniform(static_cast<size_t>(k * 2), 92, 1.0f);
    ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_graph_compute(cg.set.primary, g), GGML_STATUS_SUCCESS);
    std::vector<float> got(static_cast<size_t>(ggml_nelements(rows))), ggmls(got.size());
    ggml_backend_tensor_get(rows, got.data(), 0, got.size() * sizeof(float));
    ggml_backend_tensor_get(rows_q8, ggmls.data(), 0, ggmls.size() * sizeof(float));
    EXPECT_EQ(std::memcmp(got.data(), ggmls.data(), got.size() * sizeof(float)), 0);
    EXPECT_EQ(got[5 * k + 3], want[13 * k + 3]);
    ggml_gallocr_free(alloc);
}

// Nothing is repacked off the CPU, with either switch, or without a Q8_0 matrix among the slots
// (F16 weights keep their path).
TEST(Int8Product, RepackingHappensOnlyWhereItApplies) {
    CpuGraph cg;
    ggml_tensor * w = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, 64, 16);
    ggml_tensor * h = ggml_new_tensor_2d(cg.weights, GGML_TYPE_F16, 64, 16);
    cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
    ASSERT_NE(cg.buffer, nullptr);
    ggml_tensor *a = w, *p = h;
    BackendSet gpu = cg.set;
    gpu.primary_kind = BACKEND_KIND_VULKAN;
    PromotedMatrices none;
    EXPECT_EQ(repack_int8_matrices(gpu, {&a, &p}, "fam", none), TRANSCRIBE_OK);
    for (const char * env : {"TRANSCRIBE_NO_INT8", "TRANSCRIBE_KEEP_QUANTISED"}) {
        setenv(env, "1", 1);
        EXPECT_EQ(repack_int8_matrices(cg.set, {&a, &p}, "fam", none), TRANSCRIBE_OK);
        unsetenv(env);
    }
    EXPECT_EQ(repack_int8_matrices(cg.set, {&p}, "fam", none), TRANSCRIBE_OK);
    EXPECT_EQ(a, w);
    EXPECT_EQ(p, h);
    EXPECT_EQ(none.int8_ctx, nullptr);
}

// A matrix of one output row (a scalar head) is repacked and multiplied like any other.
TEST(Int8Product, AMatrixOfOneRowIsRepackedAndMultiplied) {
    const int64_t k = 64, t = 3;
    CpuGraph cg;
    ggml_tensor * w = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, k, 1);
    ggml_tensor * ref = ggml_new_tensor_2d(cg.weights, GGML_TYPE_F32, k, 1);
    cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
    ASSERT_NE(cg.buffer, nullptr);
    const auto wq = q8_rows(uniform(static_cast<size_t>(k), 61, 0.2f), 1, k);
    ggml_backend_tensor_set(w, wq.data(), 0, wq.size());
    std::vector<float> dequantised(static_cast<size_t>(k));
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(wq.data(), dequantised.data(), k);
    ggml_backend_tensor_set(ref, dequantised.data(), 0, dequantised.size() * sizeof(float));
    ggml_tensor * a = w;
    cg.repacked = std::make_unique<PromotedMatrices>();
    ASSERT_EQ(repack_int8_matrices(cg.set, {&a}, "fam", *cg.repacked), TRANSCRIBE_OK);
    ASSERT_TRUE(is_int8_weight(a));
    EXPECT_TRUE(ggml_are_same_shape(a, w));
    std::vector<float> row(static_cast<size_t>(k));
    int8::unpack_row(a->data, k, 0, row.data(), int8::default_layout());
    EXPECT_EQ(row, dequantised);

    ggml_tensor * x = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, k, t);
    ggml_set_input(x);
    const auto got = cg.compute({int8_mul_mat(cg.ctx, a, x), ggml_mul_mat(cg.ctx, ref, x)},
                                {{x, uniform(static_cast<size_t>(k * t), 62, 3.0f)}}, 2);
    ASSERT_EQ(got[0].size(), static_cast<size_t>(t));
    EXPECT_LT(orvi::test::relative_l2(got[0], got[1]), 2e-2);
}

namespace {

// Q4_0 value i of a block: byte i % 16's low nibble for the first half, its high one for the
// second, less 8.
int q4_value(const uint8_t * blk, int i) {
    const int byte = blk[sizeof(ggml_fp16_t) + i % 16];
    return (i < 16 ? byte & 0x0F : byte >> 4) - 8;
}

Reference q4_reference(const std::vector<uint8_t> & wq, const std::vector<uint8_t> & xq, int64_t n, int64_t k,
                       int64_t m) {
    const int64_t nb = k / 32;
    const size_t row_bytes = int8::quantised_row_bytes(k, int8::Layout::Nibbles4x8);
    Reference out;
    out.value.resize(static_cast<size_t>(n * m));
    out.magnitude.resize(static_cast<size_t>(n * m));
    for (int64_t c = 0; c < m; ++c) {
        const QuantisedRow xr{xq.data() + static_cast<size_t>(c) * row_bytes, int8::Layout::Nibbles4x8, nb};
        for (int64_t r = 0; r < n; ++r) {
            double acc = 0, mag = 0;
            for (int64_t b = 0; b < nb; ++b) {
                const uint8_t * blk = wq.data() + static_cast<size_t>(r * nb + b) * kQ4Bytes;
                ggml_fp16_t half;
                std::memcpy(&half, blk, sizeof(half));
                int64_t sum = 0;
                for (int i = 0; i < 32; ++i) sum += int64_t{q4_value(blk, i)} * xr.value(b * 32 + i);
                const double term =
                    static_cast<double>(ggml_fp16_to_fp32(half)) * xr.scales()[b] * static_cast<double>(sum);
                acc += term;
                mag += std::fabs(term);
            }
            out.value[static_cast<size_t>(c * n + r)] = acc;
            out.magnitude[static_cast<size_t>(c * n + r)] = mag;
        }
    }
    return out;
}

}  // namespace

// Q4_0 weights in the nibbles layout: over tile shapes and tails (one activation row, with its
// last round cut into the panels' groups; rows short of a group or a panel; more rows than one
// chunk) every kernel equals the product of the 4-bit and 8-bit values and agrees with the others
// to the bit at every thread count; the extreme values (nibbles 0 and 15 against +-127) stay exact.
TEST(Int4Product, KernelsEqualTheReferenceOverShapes) {
    constexpr int8::Layout kNibbles = int8::Layout::Nibbles4x8;
    const Shape shapes[] = {{1, 32, 1},   {7, 64, 1},    {40, 1024, 1}, {264, 96, 1}, {17, 544, 7},
                            {3, 2048, 2}, {130, 64, 97}, {40, 64, 300}, {9, 64, 4}};
    for (const Shape & s : shapes) {
        SCOPED_TRACE(testing::Message() << s.n << "x" << s.k << "x" << s.m);
        auto weights = uniform(static_cast<size_t>(s.n * s.k), 41, 1.5f);
        auto x = uniform(static_cast<size_t>(s.m * s.k), 43, 4.0f);
        const bool extreme = s.n == 9;
        if (extreme) {
            // Rows of -8 (scale 1, nibbles 0) and rows whose blocks are -8 then 31 sevens (nibbles
            // 15), against +-127.
            for (int64_t i = 0; i < s.n * s.k; ++i)
                weights[static_cast<size_t>(i)] = (i / s.k) % 2 == 0 || i % 32 == 0 ? -8.0f : 7.0f;
            for (int64_t i = 0; i < s.m * s.k; ++i) x[static_cast<size_t>(i)] = (i / s.k) % 2 == 0 ? 127.0f : -127.0f;
        }
        const auto wq = q4_rows(weights, s.n, s.k);
        std::vector<uint8_t> packed(int8::packed_weight_bytes(s.n, s.k, kNibbles));
        int8::pack_q4_0(wq.data(), s.n, s.k, packed.data());
        std::vector<uint8_t> xq(int8::quantised_row_bytes(s.k, kNibbles) * static_cast<size_t>(s.m));
        int8::quantise_rows(x.data(), static_cast<size_t>(s.k), s.k, 0, s.m, xq.data(), int8::Isa::Scalar, kNibbles);
        const auto want = q4_reference(wq, xq, s.n, s.k, s.m);
        std::vector<float> first;
        for (const int8::Isa isa : isas()) {
            for (const int nth : {1, 3, 8}) {
                const auto got = run_gemm(packed, xq, s.n, s.k, s.m, nth, isa, kNibbles);
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_NEAR(got[i], want.value[i], 1e-6 * want.magnitude[i] + 1e-9) << "output " << i;
                if (first.empty()) first = got;
                EXPECT_EQ(std::memcmp(first.data(), got.data(), got.size() * sizeof(float)), 0);
            }
        }
        for (int64_t c = 0; extreme && c < s.m; ++c)
            for (int64_t r = 0; r < s.n; ++r)
                EXPECT_EQ(first[static_cast<size_t>(c * s.n + r)],
                          static_cast<double>(s.k / 32) * (r % 2 == 0 ? -256 : 209) * (c % 2 == 0 ? 127 : -127))
                    << "row " << r << " column " << c;
    }
}

// Q4_0 matrices are repacked as nibbles only where asked and not with
// TRANSCRIBE_NO_INT4; the copy's rows are the original's dequantised rows to the bit, its products
// (one row and several, and three weights joined into one product) stay within ggml's own Q4_0
// product's rounding, and the joined product gives the parts' numbers to the bit.
TEST(Int4Product, RepackedQ4WeightsGiveGgmlsProductInAGraph) {
    if (!int8::avx2_available()) GTEST_SKIP() << "Q4_0 weights take the 4-bit product only with the AVX2 kernels";
    const int64_t k = 128;
    const std::vector<int64_t> rows = {64, 32, 40};
    CpuGraph cg;
    std::vector<ggml_tensor *> ws, originals;
    for (const int64_t n : rows) ws.push_back(ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q4_0, k, n));
    for (const int64_t n : rows) originals.push_back(ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q4_0, k, n));
    cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
    ASSERT_NE(cg.buffer, nullptr);
    std::vector<std::vector<float>> dequantised;
    for (size_t p = 0; p < rows.size(); ++p) {
        const auto wq =
            q4_rows(uniform(static_cast<size_t>(rows[p] * k), 51 + static_cast<uint32_t>(p), 0.3f), rows[p], k);
        ggml_backend_tensor_set(ws[p], wq.data(), 0, wq.size());
        ggml_backend_tensor_set(originals[p], wq.data(), 0, wq.size());
        dequantised.emplace_back(static_cast<size_t>(rows[p] * k));
        ggml_get_type_traits(GGML_TYPE_Q4_0)->to_float(wq.data(), dequantised.back().data(), rows[p] * k);
    }
    std::vector<ggml_tensor **> slots;
    for (ggml_tensor *& w : ws) slots.push_back(&w);
    {
        PromotedMatrices none;
        ASSERT_EQ(repack_int8_matrices(cg.set, slots, "fam", none, false), TRANSCRIBE_OK);  // not asked for
        orvi::testing::ScopedEnvVar off("TRANSCRIBE_NO_INT4", "1");
        ASSERT_EQ(repack_int8_matrices(cg.set, slots, "fam", none, true), TRANSCRIBE_OK);
        EXPECT_EQ(none.int8_ctx, nullptr);
        EXPECT_EQ(ws[0]->type, GGML_TYPE_Q4_0);
    }
    cg.repacked = std::make_unique<PromotedMatrices>();
    ASSERT_EQ(repack_int8_matrices(cg.set, slots, "fam", *cg.repacked, true), TRANSCRIBE_OK);
    EXPECT_EQ(cg.repacked->int8_count, rows.size());
    for (size_t p = 0; p < rows.size(); ++p) {
        ASSERT_TRUE(is_int8_weight(ws[p]));
        EXPECT_TRUE(ggml_are_same_shape(ws[p], originals[p]));
        std::vector<float> row(static_cast<size_t>(k));
        for (int64_t r = 0; r < rows[p]; r += 13) {
            int8::unpack_row(ws[p]->data, k, r, row.data(), int8::Layout::Nibbles4x8);
            EXPECT_EQ(std::memcmp(row.data(), dequantised[p].data() + r * k, row.size() * sizeof(float)), 0)
                << p << "," << r;
        }
    }
    ASSERT_TRUE(int8_weights_join({ws[0], ws[1], ws[2]}));

    // One graph for one activation row and for five.
    const int64_t ts[] = {1, 5};
    std::vector<ggml_tensor *> outs;
    std::vector<std::pair<ggml_tensor *, std::vector<float>>> inputs;
    for (const int64_t t : ts) {
        ggml_tensor * x = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, k, t);
        ggml_set_input(x);
        inputs.emplace_back(x, uniform(static_cast<size_t>(k * t), 57 + static_cast<uint32_t>(t), 2.0f));
        outs.push_back(int8_mul_mat_joined(cg.ctx, ws, x));
        ASSERT_NE(outs.back(), nullptr);
        for (size_t p = 0; p < rows.size(); ++p) outs.push_back(int8_mul_mat(cg.ctx, ws[p], x));
        for (size_t p = 0; p < rows.size(); ++p) outs.push_back(ggml_mul_mat(cg.ctx, originals[p], x));
    }
    const auto all = cg.compute(outs, inputs, 4);
    for (size_t i = 0; i < 2; ++i) {
        const int64_t t = ts[i];
        SCOPED_TRACE(t);
        const auto * got = all.data() + i * 7;
        std::vector<float> parts;
        for (int64_t c = 0; c < t; ++c)
            for (size_t p = 0; p < rows.size(); ++p)
                parts.insert(parts.end(), got[1 + p].begin() + c * rows[p], got[1 + p].begin() + (c + 1) * rows[p]);
        EXPECT_EQ(got[0], parts);
        // Both round the activations to 8 bits per block (ggml keeps the scales in F16).
        for (size_t p = 0; p < rows.size(); ++p) EXPECT_LT(orvi::test::relative_l2(got[1 + p], got[4 + p]), 1e-3) << p;
    }
}

namespace {

std::vector<ggml_fp16_t> halves_of(const std::vector<float> & values) {
    std::vector<ggml_fp16_t> h(values.size());
    ggml_fp32_to_fp16_row(values.data(), h.data(), static_cast<int64_t>(h.size()));
    return h;
}

}  // namespace

// The halves layout's kernels over row tails (fewer rows than a tile, a group or a panel), one
// to sixteen activation rows and row lengths from one block to 3,072 values: every output is
// the single-precision product of the half-precision weights within the rounding of its sums;
// each kernel gives the same bits for every thread count, shared or owned jobs, and for an
// activation row alone, and the AVX2 kernel stays within that rounding of the portable one.
TEST(HalfProduct, KernelsEqualTheProductOfTheHalfPrecisionWeights) {
    const Shape shapes[] = {{1, 32, 1}, {3, 64, 2}, {7, 96, 16}, {37, 768, 1}, {130, 256, 5}, {264, 3072, 3}};
    constexpr int8::Layout kHalves = int8::Layout::Halves16;
    for (const Shape & s : shapes) {
        SCOPED_TRACE(testing::Message() << s.n << "x" << s.k << "x" << s.m);
        const auto w = halves_of(uniform(static_cast<size_t>(s.n * s.k), 71, 0.5f));
        const auto x = uniform(static_cast<size_t>(s.m * s.k), 72, 3.0f);
        ASSERT_EQ(int8::packed_weight_bytes(s.n, s.k, kHalves), w.size() * sizeof(ggml_fp16_t));
        std::vector<uint8_t> xq(int8::quantised_row_bytes(s.k, kHalves) * static_cast<size_t>(s.m));
        int8::quantise_rows(x.data(), static_cast<size_t>(s.k), s.k, 0, s.m, xq.data(), int8::Isa::Scalar, kHalves);
        ASSERT_EQ(std::memcmp(xq.data(), x.data(), x.size() * sizeof(float)), 0);  // kept as they are
        std::vector<float> want(static_cast<size_t>(s.n * s.m)), magnitude(want.size());
        for (int64_t c = 0; c < s.m; ++c)
            for (int64_t r = 0; r < s.n; ++r) {
                double acc = 0, mag = 0;
                for (int64_t i = 0; i < s.k; ++i) {
                    const double term = static_cast<double>(ggml_fp16_to_fp32(w[static_cast<size_t>(r * s.k + i)])) *
                                        x[static_cast<size_t>(c * s.k + i)];
                    acc += term;
                    mag += std::fabs(term);
                }
                want[static_cast<size_t>(c * s.n + r)] = static_cast<float>(acc);
                magnitude[static_cast<size_t>(c * s.n + r)] = static_cast<float>(mag);
            }
        std::vector<std::vector<float>> by_isa;
        for (const int8::Isa isa : isas()) {
            std::vector<float> first;
            for (const int nth : {1, 3, 6}) {
                std::vector<float> shared(want.size(), std::nanf("")), owned(want.size(), std::nanf(""));
                int64_t next = 0;
                std::vector<int64_t> counters(int8::kOwners * int8::kOwnedCounterStride, 0);
                std::vector<std::thread> pool;
                for (int t = 0; t < nth; ++t) {
                    int8::gemm_shared(w.data(), xq.data(), s.n, s.k, s.m, shared.data(), static_cast<size_t>(s.n), nth,
                                      next, isa, kHalves);
                    pool.emplace_back([&, t] {
                        int8::gemm_owned(w.data(), xq.data(), s.n, s.k, s.m, owned.data(), static_cast<size_t>(s.n), t,
                                         nth, counters.data(), isa, kHalves);
                    });
                }
                for (auto & t : pool) t.join();
                for (size_t i = 0; i < want.size(); ++i)
                    ASSERT_NEAR(shared[i], want[i], 1e-6 * magnitude[i] + 1e-30) << "output " << i;
                EXPECT_EQ(std::memcmp(shared.data(), owned.data(), owned.size() * sizeof(float)), 0);
                if (first.empty()) first = shared;
                EXPECT_EQ(std::memcmp(first.data(), shared.data(), shared.size() * sizeof(float)), 0);
            }
            // Each activation row alone gives its bits among the others (a batch's utterance its own).
            for (int64_t c = 0; c < s.m; ++c) {
                std::vector<float> alone(static_cast<size_t>(s.n));
                int8::gemm(w.data(), xq.data() + static_cast<size_t>(c * s.k) * sizeof(float), s.n, s.k, 1,
                           alone.data(), static_cast<size_t>(s.n), 0, 1, isa, kHalves);
                EXPECT_EQ(std::memcmp(alone.data(), first.data() + c * s.n, alone.size() * sizeof(float)), 0)
                    << "activation row " << c;
            }
            by_isa.push_back(first);
        }
        for (const auto & got : by_isa) EXPECT_LT(orvi::test::relative_l2(got, by_isa.front()), 1e-5);
    }
}

// In a graph, half-precision weights against a step's rows (one, and three of two utterances)
// take the halves layout with everything the 8-bit products fuse: the LayerNorm before them, a
// bias with the GELU, a residual, outputs by heads and a feed-forward pair whose first product
// writes the second's input; each equals the separate nodes to the bit on every run of the
// graph. The products are within the sums' rounding of ggml's single-precision product of the
// same values and within the inputs' rounding of ggml's F16 product, which seventeen rows or
// the layout turned off keep.
TEST(HalfProduct, StepRowsTakeTheHalvesLayoutWithTheProductsFusions) {
    if (!int8::avx2_available()) GTEST_SKIP() << "the halves layout runs where the AVX2 kernels do";
    const int64_t k = 96, n1 = 128, n2 = 40, head = 32;
    CpuGraph cg;
    ggml_tensor * w1 = ggml_new_tensor_2d(cg.weights, GGML_TYPE_F16, k, n1);
    ggml_tensor * w2 = ggml_new_tensor_2d(cg.weights, GGML_TYPE_F16, n1, n2);
    ggml_tensor * w1_single = ggml_new_tensor_2d(cg.weights, GGML_TYPE_F32, k, n1);
    ggml_tensor * b1 = ggml_new_tensor_1d(cg.weights, GGML_TYPE_F32, n1);
    ggml_tensor * b2 = ggml_new_tensor_1d(cg.weights, GGML_TYPE_F32, n2);
    ggml_tensor * gain = ggml_new_tensor_1d(cg.weights, GGML_TYPE_F32, k);
    cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
    ASSERT_NE(cg.buffer, nullptr);
    uint32_t seed = 81;
    for (ggml_tensor * w : {w1, w2}) {
        const auto h = halves_of(uniform(static_cast<size_t>(ggml_nelements(w)), seed++, 0.3f));
        ggml_backend_tensor_set(w, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        if (w == w1) {
            std::vector<float> single(h.size());
            ggml_fp16_to_fp32_row(h.data(), single.data(), static_cast<int64_t>(h.size()));
            ggml_backend_tensor_set(w1_single, single.data(), 0, single.size() * sizeof(float));
        }
    }
    for (ggml_tensor * v : {b1, b2, gain}) {
        const auto values = uniform(static_cast<size_t>(v->ne[0]), seed++, 1.5f);
        ggml_backend_tensor_set(v, values.data(), 0, values.size() * sizeof(float));
    }

    ggml_tensor * x = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, k, 1);
    ggml_tensor * xb = ggml_new_tensor_3d(cg.ctx, GGML_TYPE_F32, k, 3, 2);
    ggml_tensor * wide = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, k, int8::kOwnedRows + 1);
    ggml_tensor * res = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, n2, 1);
    for (ggml_tensor * t : {x, xb, wide, res}) ggml_set_input(t);
    ggml_tensor * y = int8_mul_mat(cg.ctx, w1, x);
    ggml_tensor * yb = int8_mul_mat(cg.ctx, w1, xb);
    EXPECT_TRUE(takes_half_product(w1, x));
    EXPECT_EQ(y->op, GGML_OP_CUSTOM);
    EXPECT_EQ(int8_product_columns(y), 1);
    EXPECT_EQ(int8_product_flop(y), 0.0);  // not an 8-bit product
    EXPECT_TRUE(ggml_are_same_shape(yb, ggml_mul_mat(cg.ctx, w1, xb)));
    EXPECT_EQ(int8_mul_mat(cg.ctx, w1, wide)->op, GGML_OP_MUL_MAT);
    set_half_products(false);
    EXPECT_EQ(int8_mul_mat(cg.ctx, w1, x)->op, GGML_OP_MUL_MAT);
    set_half_products(true);
    ggml_tensor * norm = fused_layer_norm(cg.ctx, x, gain, nullptr);
    ASSERT_NE(norm, nullptr);
    ggml_tensor * normed = int8_mul_mat(cg.ctx, w1, norm);
    EXPECT_EQ(normed->src[1]->src[0], x);  // the norm taken by the product's input node
    ggml_tensor * want_normed = int8_mul_mat(cg.ctx, w1, ggml_scale(cg.ctx, norm, 1.0f));
    ggml_tensor * gelu = int8_linear(cg.ctx, w1, x, b1, true);
    EXPECT_EQ(gelu->src[2], b1);
    ggml_tensor * want_gelu = gelu_erf(cg.ctx, ggml_add(cg.ctx, int8_mul_mat(cg.ctx, w1, x), b1), true);
    ggml_tensor * heads = int8_linear_heads(cg.ctx, w1, x, b1, head);
    EXPECT_EQ(heads->op, GGML_OP_CUSTOM);
    ggml_tensor * want_heads =
        ggml_add(cg.ctx, int8_mul_mat_heads(cg.ctx, w1, x, head), ggml_reshape_3d(cg.ctx, b1, head, 1, n1 / head));
    ggml_tensor * ffn = int8_feed_forward(cg.ctx, x, w1, b1, w2, b2, res);
    EXPECT_EQ(ffn->src[1]->src[0], w1);  // the first product writes the second's input
    EXPECT_EQ(ffn->src[3], res);
    ggml_tensor * want_ffn = ggml_add(cg.ctx, res, int8_linear(cg.ctx, w2, int8_linear(cg.ctx, w1, x, b1, true), b2));
    ggml_tensor * single = ggml_mul_mat(cg.ctx, w1_single, x);
    ggml_tensor * ggml_half = ggml_mul_mat(cg.ctx, w1, x);
    const auto got = cg.compute({y, yb, normed, want_normed, gelu, want_gelu, heads, want_heads, ffn, want_ffn, single,
                                 ggml_half, ggml_mul_mat(cg.ctx, w1, xb)},
                                {{x, uniform(static_cast<size_t>(k), seed, 2.0f)},
                                 {xb, uniform(static_cast<size_t>(k * 6), seed + 1, 2.0f)},
                                 {res, uniform(static_cast<size_t>(n2), seed + 2, 3.0f)}},
                                4, 2);
    EXPECT_EQ(got[2], got[3]);
    EXPECT_EQ(got[4], got[5]);
    EXPECT_EQ(got[6], got[7]);
    EXPECT_EQ(got[8], got[9]);
    EXPECT_LT(orvi::test::relative_l2(got[0], got[10]), 1e-6);
    EXPECT_LT(orvi::test::relative_l2(got[0], got[11]), 2e-3);
    EXPECT_LT(orvi::test::relative_l2(got[1], got[12]), 2e-3);
}

// A step's flash attention of ours before a product in the halves layout is computed by the
// product's input node itself (whose row is the attention's output as it is), with and without
// the step's new rows written into the caches: the product's numbers are those over the
// attention's own node. In the 8-bit layout, whose input node rounds whole blocks across the
// heads, the attention keeps its node.
TEST(HalfProduct, AStepAttentionIsTakenByTheProductsInputNode) {
    if (!int8::avx2_available() || !flash_step_supported()) GTEST_SKIP() << "the ops of ours need AVX2";
    const int64_t d = 52, heads = 8, keys = 30, D = d * heads, n = 64;
    CpuGraph cg;
    ggml_tensor * w = ggml_new_tensor_2d(cg.weights, GGML_TYPE_F16, D, n);
    ggml_tensor * w8 = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, D, n);
    ggml_tensor * kc = ggml_new_tensor_2d(cg.weights, GGML_TYPE_F32, D, keys);
    ggml_tensor * vc = ggml_new_tensor_2d(cg.weights, GGML_TYPE_F32, D, keys);
    cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
    ASSERT_NE(cg.buffer, nullptr);
    const auto wh = halves_of(uniform(static_cast<size_t>(D * n), 101, 0.3f));
    ggml_backend_tensor_set(w, wh.data(), 0, wh.size() * sizeof(ggml_fp16_t));
    ggml_tensor * a8 = cg.repack({w8}, 102)[0];
    for (ggml_tensor * c : {kc, vc}) {
        const auto values = uniform(static_cast<size_t>(ggml_nelements(c)), c == kc ? 103 : 104, 1.5f);
        ggml_backend_tensor_set(c, values.data(), 0, ggml_nbytes(c));
    }
    ggml_tensor * qa = ggml_new_tensor_3d(cg.ctx, GGML_TYPE_F32, d, heads, 1);
    ggml_tensor * k_new = ggml_new_tensor_1d(cg.ctx, GGML_TYPE_F32, D);
    ggml_tensor * v_new = ggml_new_tensor_1d(cg.ctx, GGML_TYPE_F32, D);
    for (ggml_tensor * t : {qa, k_new, v_new}) ggml_set_input(t);
    ggml_tensor * q = ggml_permute(cg.ctx, qa, 0, 2, 1, 3);
    auto heads_of = [&](ggml_tensor * c) {
        return ggml_view_3d(cg.ctx, c, d, keys, heads, c->nb[1], static_cast<size_t>(d) * sizeof(float), 0);
    };
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    ggml_tensor * att = flash_step_attention(cg.ctx, q, heads_of(kc), heads_of(vc), scale, true);
    ggml_tensor * att_rows =
        flash_step_attention_after_rows(cg.ctx, q, heads_of(kc), heads_of(vc), k_new, v_new, scale, true);
    ASSERT_NE(att_rows, nullptr);
    std::vector<ggml_tensor *> outs;
    for (ggml_tensor * o : {att, att_rows}) {
        ggml_tensor * row = ggml_reshape_2d(cg.ctx, o, D, 1);
        ggml_tensor * y = int8_mul_mat(cg.ctx, w, row);
        EXPECT_EQ(y->src[1]->src[0], q);  // the input node reads the attention's sources
        ggml_tensor * y8 = int8_mul_mat(cg.ctx, a8, row);
        EXPECT_NE(y8->src[1]->src[0], q);
        outs.insert(outs.end(), {y, int8_mul_mat(cg.ctx, w, ggml_scale(cg.ctx, row, 1.0f)), y8,
                                 int8_mul_mat(cg.ctx, a8, ggml_scale(cg.ctx, row, 1.0f))});
    }
    const auto got = cg.compute(outs,
                                {{qa, uniform(static_cast<size_t>(d * heads), 105, 1.0f)},
                                 {k_new, uniform(static_cast<size_t>(D), 106, 1.0f)},
                                 {v_new, uniform(static_cast<size_t>(D), 107, 1.0f)}},
                                3);
    for (const size_t pair : {size_t{0}, size_t{2}, size_t{4}, size_t{6}}) EXPECT_EQ(got[pair], got[pair + 1]) << pair;
}

// ggml's SiLU of the second half of a row times its first half, before a product in either
// layout, is computed by the product's input node to the bit of ggml's two nodes; the SiLU of the
// first half times the second is not taken.
TEST(HalfProduct, SiluOfTheGateTimesTheValueIsTakenByTheProductsInputNode) {
    if (!int8::avx2_available() || !ggml_cpu_avx2_build()) GTEST_SKIP() << "the ops of ours need AVX2";
    const int64_t f = 96, n = 40;
    CpuGraph cg;
    ggml_tensor * w = ggml_new_tensor_2d(cg.weights, GGML_TYPE_F16, f, n);
    ggml_tensor * w8 = ggml_new_tensor_2d(cg.weights, GGML_TYPE_Q8_0, f, n);
    cg.buffer = ggml_backend_alloc_ctx_tensors(cg.weights, cg.set.primary);
    ASSERT_NE(cg.buffer, nullptr);
    const auto wh = halves_of(uniform(static_cast<size_t>(f * n), 111, 0.3f));
    ggml_backend_tensor_set(w, wh.data(), 0, wh.size() * sizeof(ggml_fp16_t));
    ggml_tensor * a8 = cg.repack({w8}, 112)[0];
    ggml_tensor * h = ggml_new_tensor_2d(cg.ctx, GGML_TYPE_F32, 2 * f, 1);
    ggml_set_input(h);
    ggml_tensor * value = ggml_view_2d(cg.ctx, h, f, 1, h->nb[1], 0);
    ggml_tensor * gate = ggml_view_2d(cg.ctx, h, f, 1, h->nb[1], static_cast<size_t>(f) * sizeof(float));
    ggml_tensor * gated = ggml_mul(cg.ctx, ggml_silu(cg.ctx, gate), value);
    ggml_tensor * swapped = ggml_mul(cg.ctx, ggml_silu(cg.ctx, value), gate);
    std::vector<ggml_tensor *> outs;
    for (ggml_tensor * weight : {w, a8}) {
        ggml_tensor * y = int8_mul_mat(cg.ctx, weight, gated);
        EXPECT_EQ(y->src[1]->src[0], h);
        EXPECT_NE(int8_mul_mat(cg.ctx, weight, swapped)->src[1]->src[0], h);
        outs.insert(outs.end(), {y, int8_mul_mat(cg.ctx, weight, ggml_scale(cg.ctx, gated, 1.0f))});
    }
    const auto got = cg.compute(outs, {{h, uniform(static_cast<size_t>(2 * f), 113, 12.0f)}}, 3);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[2], got[3]);
}
