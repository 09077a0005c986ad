// The single-precision product op against the product in double precision, over shapes that
// leave partial register tiles, depth passes, row chunks, activation blocks and groups of them,
// a batched and a non-contiguous input and several threads; the convolution over time built on
// it against the convolution in double precision; and the cases it leaves to ggml_mul_mat.
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "blocks/f32_product.hpp"
#include "blocks/gelu.hpp"

using namespace transcribe;

namespace {

std::vector<float> uniform(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float & x : v) x = u(rng);
    return v;
}

struct Case {
    int64_t k, n, t, batch;
    bool transposed_input;  // x given as a transposed view, not contiguous
    int threads;
};

TEST(F32Product, GivesTheProductInSinglePrecision) {
    const Case cases[] = {
        {1, 1, 1, 1, false, 1},
        {37, 13, 5, 1, false, 2},
        {256, 48, 16, 1, false, 3},
        {300, 50, 35, 2, false, 3},
        {513, 25, 17, 1, true, 2},
        {64, 7, 33, 3, false, 4},
        // Few weight rows over many activation rows: the blocks are cut into groups, the last short,
        // and the weight rows into wide chunks, the last short.
        {48, 20, 1000, 1, false, 2},
        {130, 100, 400, 1, false, 3},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << "k " << c.k << " n " << c.n << " t " << c.t << " batch " << c.batch);
        ggml_context * ctx = ggml_init({size_t{64} << 20, nullptr, false});
        ASSERT_NE(ctx, nullptr);
        ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, c.n);
        const auto wv = uniform(static_cast<size_t>(c.k * c.n), 1);
        std::copy(wv.begin(), wv.end(), static_cast<float *>(w->data));
        const auto xv = uniform(static_cast<size_t>(c.k * c.t * c.batch), 2);
        ggml_tensor * x = nullptr;
        if (c.transposed_input) {
            // Stored [t, k]; the transposed view is [k, t] with its values a row apart.
            ggml_tensor * stored = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.t, c.k);
            auto * d = static_cast<float *>(stored->data);
            for (int64_t j = 0; j < c.t; ++j)
                for (int64_t i = 0; i < c.k; ++i) d[i * c.t + j] = xv[static_cast<size_t>(j * c.k + i)];
            x = ggml_transpose(ctx, stored);
        } else {
            x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.k, c.t, c.batch);
            std::copy(xv.begin(), xv.end(), static_cast<float *>(x->data));
        }
        ggml_tensor * y = f32_mul_mat(ctx, w, x, true);
        EXPECT_EQ(y->op, GGML_OP_CUSTOM);
        EXPECT_EQ(y->ne[0], c.n);
        EXPECT_EQ(y->ne[1], c.t);
        EXPECT_EQ(y->ne[2], c.batch);
        EXPECT_DOUBLE_EQ(f32_product_flop(y), 2.0 * static_cast<double>(c.k * c.n * c.t * c.batch));
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, y);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g, c.threads), GGML_STATUS_SUCCESS);
        const auto * got = static_cast<const float *>(y->data);
        for (int64_t col = 0; col < c.t * c.batch; ++col)
            for (int64_t r = 0; r < c.n; ++r) {
                double want = 0, magnitude = 0;
                for (int64_t i = 0; i < c.k; ++i) {
                    const double p = static_cast<double>(wv[static_cast<size_t>(r * c.k + i)]) *
                                     xv[static_cast<size_t>(col * c.k + i)];
                    want += p;
                    magnitude += std::fabs(p);
                }
                ASSERT_NEAR(got[col * c.n + r], want, 1e-5 * magnitude + 1e-30) << "row " << r << " column " << col;
            }
        ggml_free(ctx);
    }
}

struct ConvCase {
    int64_t width, c_in, c_out, frames;
    int stride, padding;
    bool bias, gelu;
    int threads;
};

// Frames that leave partial blocks of 16, both ends padded, strides 1 and 2, a kernel wider than
// its padding; the bias and the GELU taken in the product's writes.
TEST(F32Product, ConvolutionOverTimeGivesTheConvolutionInSinglePrecision) {
    const ConvCase cases[] = {
        {3, 80, 48, 37, 1, 1, true, true, 3},   {3, 48, 40, 37, 2, 1, true, true, 2},
        {3, 16, 24, 16, 2, 1, false, false, 1}, {5, 8, 7, 20, 1, 1, true, false, 4},
        {1, 32, 30, 9, 1, 0, false, true, 2},
    };
    for (const ConvCase & c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " c_in " << c.c_in << " frames " << c.frames
                                        << " stride " << c.stride);
        ggml_context * ctx = ggml_init({size_t{64} << 20, nullptr, false});
        ASSERT_NE(ctx, nullptr);
        ggml_tensor * kernel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.width, c.c_in, c.c_out);
        const auto kv = uniform(static_cast<size_t>(ggml_nelements(kernel)), 3);
        std::copy(kv.begin(), kv.end(), static_cast<float *>(kernel->data));
        ggml_tensor * bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.c_out);
        const auto bv = uniform(static_cast<size_t>(c.c_out), 4);
        std::copy(bv.begin(), bv.end(), static_cast<float *>(bias->data));
        ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.c_in, c.frames);
        const auto xv = uniform(static_cast<size_t>(ggml_nelements(x)), 5);
        std::copy(xv.begin(), xv.end(), static_cast<float *>(x->data));
        ggml_tensor * y = f32_conv1d(ctx, kernel, c.bias ? bias : nullptr, x, c.stride, c.padding, c.gelu, true);
        ASSERT_NE(y, nullptr);
        const int64_t out_frames = (c.frames + 2 * c.padding - c.width) / c.stride + 1;
        EXPECT_EQ(y->ne[0], c.c_out);
        EXPECT_EQ(y->ne[1], out_frames);
        EXPECT_DOUBLE_EQ(f32_product_flop(y), 2.0 * static_cast<double>(c.width * c.c_in * c.c_out * out_frames));
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, y);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g, c.threads), GGML_STATUS_SUCCESS);
        const auto * got = static_cast<const float *>(y->data);
        for (int64_t t = 0; t < out_frames; ++t)
            for (int64_t o = 0; o < c.c_out; ++o) {
                double sum = c.bias ? bv[static_cast<size_t>(o)] : 0.0, magnitude = std::fabs(sum);
                for (int64_t ch = 0; ch < c.c_in; ++ch)
                    for (int64_t j = 0; j < c.width; ++j) {
                        const int64_t from = t * c.stride + j - c.padding;
                        if (from < 0 || from >= c.frames) continue;
                        const double p = static_cast<double>(kv[static_cast<size_t>((o * c.c_in + ch) * c.width + j)]) *
                                         xv[static_cast<size_t>(from * c.c_in + ch)];
                        sum += p;
                        magnitude += std::fabs(p);
                    }
                const double want = c.gelu ? gelu_erf_value(static_cast<float>(sum)) : sum;
                ASSERT_NEAR(got[t * c.c_out + o], want, 2e-5 * magnitude + 1e-6) << "frame " << t << " channel " << o;
            }
        ggml_free(ctx);
    }
}

// The convolution is left to the caller off the CPU, for other kernel types and for a kernel
// whose channels are not the input's.
TEST(F32Product, ConvolutionLeavesOtherCasesToTheCaller) {
    ggml_context * ctx = ggml_init({ggml_tensor_overhead() * 16, nullptr, true});
    ggml_tensor * kernel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 16, 8);
    ggml_tensor * half = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 3, 16, 8);
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 10);
    ggml_tensor * other = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 12, 10);
    EXPECT_EQ(f32_conv1d(ctx, kernel, nullptr, x, 1, 1, false, false), nullptr);
    EXPECT_EQ(f32_conv1d(ctx, half, nullptr, x, 1, 1, false, true), nullptr);
    EXPECT_EQ(f32_conv1d(ctx, kernel, nullptr, other, 1, 1, false, true), nullptr);
    EXPECT_NE(f32_conv1d(ctx, kernel, nullptr, x, 2, 1, true, true), nullptr);
    ggml_free(ctx);
}

// Off the CPU and for weights of other types the product is ggml's.
TEST(F32Product, LeavesOtherCasesToGgml) {
    ggml_context * ctx = ggml_init({ggml_tensor_overhead() * 16, nullptr, true});
    ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 8);
    ggml_tensor * h = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 8);
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 5);
    EXPECT_EQ(f32_mul_mat(ctx, w, x, false)->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(f32_mul_mat(ctx, h, x, true)->op, GGML_OP_MUL_MAT);
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    EXPECT_EQ(f32_product_flop(y), 0.0);
    ggml_free(ctx);
}

}  // namespace
