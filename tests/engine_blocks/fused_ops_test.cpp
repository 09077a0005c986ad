// LayerNorm and the residual sum as CPU ops of ours against ggml's nodes for the same steps, on
// rows with vector lanes and a tail, on several threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

#include "blocks/conformer_blocks.hpp"
#include "blocks/fused_ops.hpp"
#include "engine_blocks/harness.hpp"

namespace {

using transcribe::fused_layer_norm;
using transcribe::fused_residual;

void expect_near_all(const std::vector<float> & got, const std::vector<float> & want, float tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << "at " << i;
}

TEST(FusedOps, LayerNormMatchesGgmlsNodes) {
    for (const int64_t d : {8, 13, 1024}) {
        SCOPED_TRACE(d);
        blocks_test::Harness h(5);
        // A large offset: the variance must come from the centred values.
        ggml_tensor * x = h.random("x", GGML_TYPE_F32, {d, 7, 2}, 3.0f);
        ggml_tensor * shift = h.values("shift", GGML_TYPE_F32, {1}, {100.0f});
        ggml_tensor * w = h.random("w", GGML_TYPE_F32, {d});
        ggml_tensor * b = h.random("b", GGML_TYPE_F32, {d});
        h.allocate();
        ggml_tensor * xs = ggml_add(h.ctx(), x, shift);
        ggml_tensor * ours = fused_layer_norm(h.ctx(), xs, w, b);
        ggml_tensor * ours_nb = fused_layer_norm(h.ctx(), xs, w, nullptr);
        ASSERT_NE(ours, nullptr);
        ASSERT_NE(ours_nb, nullptr);
        ggml_tensor * norm = ggml_mul(h.ctx(), ggml_norm(h.ctx(), xs, 1e-5f), w);
        const auto out = h.compute({ours, ours_nb, ggml_add(h.ctx(), norm, b), norm}, {}, 3);
        expect_near_all(out[0], out[2], 2e-5f);
        expect_near_all(out[1], out[3], 2e-5f);
    }
    // Shapes it does not take: a weight of another width, a half-precision input.
    blocks_test::Harness h;
    ggml_tensor * x = h.random("x", GGML_TYPE_F32, {8, 2});
    ggml_tensor * w7 = h.random("w7", GGML_TYPE_F32, {7});
    ggml_tensor * x16 = h.random("x16", GGML_TYPE_F16, {8, 2});
    ggml_tensor * w8 = h.random("w8", GGML_TYPE_F32, {8});
    EXPECT_EQ(fused_layer_norm(h.ctx(), x, w7, nullptr), nullptr);
    EXPECT_EQ(fused_layer_norm(h.ctx(), x16, w8, nullptr), nullptr);
}

TEST(FusedOps, ResidualTakesTheBiasOfItsInput) {
    blocks_test::Harness h(9);
    ggml_tensor * x = h.random("x", GGML_TYPE_F32, {13, 5, 2});
    ggml_tensor * p = h.random("p", GGML_TYPE_F32, {13, 5, 2});
    ggml_tensor * b = h.random("b", GGML_TYPE_F32, {13});
    ggml_tensor * full = h.random("full", GGML_TYPE_F32, {13, 5, 2});
    h.allocate();
    ggml_tensor * biased = ggml_add(h.ctx(), p, b);
    ggml_tensor * with_bias = fused_residual(h.ctx(), x, biased, 0.5f);
    // A sum of two full tensors is no bias row: it stays a node of its own.
    ggml_tensor * sum = ggml_add(h.ctx(), p, full);
    ggml_tensor * plain = fused_residual(h.ctx(), x, sum, 1.0f);
    ASSERT_NE(with_bias, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(with_bias->src[1], p);
    EXPECT_EQ(with_bias->src[2], b);
    EXPECT_EQ(plain->src[1], sum);
    const auto out = h.compute(
        {with_bias, plain, ggml_add(h.ctx(), x, ggml_scale(h.ctx(), biased, 0.5f)), ggml_add(h.ctx(), x, sum)}, {}, 3);
    expect_near_all(out[0], out[2], 1e-6f);
    expect_near_all(out[1], out[3], 1e-6f);
    // The generic builder falls back to ggml's nodes off the CPU.
    EXPECT_EQ(transcribe::add_residual(h.ctx(), x, biased, 0.5f, false)->op, GGML_OP_ADD);
    EXPECT_EQ(fused_residual(h.ctx(), x, ggml_view_3d(h.ctx(), p, 13, 5, 1, p->nb[1], p->nb[2], 0), 1.0f), nullptr);
}

}  // namespace

namespace {

TEST(FusedOps, SiluTakesTheBiasOfItsInput) {
    blocks_test::Harness h(11);
    ggml_tensor * p = h.random("p", GGML_TYPE_F32, {21, 6}, 12.0f);  // into both tails of the sigmoid
    ggml_tensor * b = h.random("b", GGML_TYPE_F32, {21});
    h.allocate();
    ggml_tensor * biased = ggml_add(h.ctx(), p, b);
    ggml_tensor * ours = transcribe::fused_silu(h.ctx(), biased);
    ggml_tensor * plain = transcribe::fused_silu(h.ctx(), p);
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(ours->src[0], p);
    EXPECT_EQ(ours->src[1], b);
    const auto out = h.compute({ours, plain, ggml_silu(h.ctx(), biased), ggml_silu(h.ctx(), p)}, {}, 2);
    expect_near_all(out[0], out[2], 1e-6f);
    expect_near_all(out[1], out[3], 1e-6f);
}

// ggml's SiLU of a gate times a value, by the row function of ours, is ggml's silu and product
// nodes to the bit: values across the exponential's range and past it either way, the signed
// zeros, infinities and NaN, a row of whole vectors and one with a tail.
TEST(FusedOps, SiluTimesRowGivesGgmlsNodesToTheBit) {
    if (!transcribe::ggml_cpu_avx2_build()) GTEST_SKIP() << "ggml's CPU backend runs other vectors here";
    const float specials[] = {0.0f,   -0.0f,  INFINITY, -INFINITY, NAN,   88.7f,
                              -88.7f, 104.0f, -104.0f,  1e-40f,    3e38f, -3e38f};
    for (const int64_t n : {int64_t{1664}, int64_t{45}}) {
        SCOPED_TRACE(n);
        blocks_test::Harness h(13);
        ggml_tensor * g = h.random("g", GGML_TYPE_F32, {n}, 30.0f);
        ggml_tensor * u = h.random("u", GGML_TYPE_F32, {n}, 2.0f);
        std::vector<float> gv = h.host("g");
        for (size_t i = 0; i < std::size(specials); ++i) gv[i * 3 % static_cast<size_t>(n)] = specials[i];
        h.allocate();
        ggml_backend_tensor_set(g, gv.data(), 0, gv.size() * sizeof(float));
        const auto want = h.compute({ggml_mul(h.ctx(), ggml_silu(h.ctx(), g), u)}, {}, 1)[0];
        std::vector<float> got(static_cast<size_t>(n));
        transcribe::ggml_silu_times_row(gv.data(), h.host("u").data(), got.data(), n);
        for (size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << "at " << i;
            else
                EXPECT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
                    << "at " << i << ": " << got[i] << " vs " << want[i];
        }
    }
}

// The argmax over shares of a row gives ggml's index: rows of random values, a maximum held in
// several shares and twice in one (the last of them, as ggml takes it), and a row of -inf only,
// for rows of a vocabulary that do and do not split evenly into the shares, on several threads;
// off the CPU and for short rows it is ggml's node.
TEST(FusedOps, ArgmaxRowsGivesGgmlsIndex) {
    for (const int64_t n : {int64_t{40001}, int64_t{151936}}) {
        SCOPED_TRACE(n);
        blocks_test::Harness h(12);
        ggml_tensor * x = h.random("x", GGML_TYPE_F32, {n, 4}, 3.0f);
        h.allocate();
        std::vector<float> v = h.host("x");
        // Row 1: its maximum at a quarter, the middle and twice near the end; row 2: -inf only.
        for (const int64_t at : {n / 4, n / 2, n - 3, n - 2}) v[static_cast<size_t>(n + at)] = 7.0f;
        std::fill(v.begin() + 2 * n, v.begin() + 3 * n, -INFINITY);
        ggml_backend_tensor_set(x, v.data(), 0, v.size() * sizeof(float));
        ggml_tensor * ours = transcribe::argmax_rows(h.ctx(), x, true);
        EXPECT_EQ(ours->op, GGML_OP_CUSTOM);
        EXPECT_EQ(transcribe::argmax_rows(h.ctx(), x, false)->op, GGML_OP_ARGMAX);
        EXPECT_EQ(transcribe::argmax_rows(h.ctx(), ggml_view_2d(h.ctx(), x, 1000, 4, x->nb[1], 0), true)->op,
                  GGML_OP_ARGMAX);
        for (const int threads : {1, 3, 8}) {
            const auto out = h.compute({ours, ggml_argmax(h.ctx(), x)}, {}, threads);
            EXPECT_EQ(out[0], out[1]) << threads << " threads";
            EXPECT_EQ(out[0][1], static_cast<float>(n - 2)) << threads << " threads";
            EXPECT_EQ(out[0][2], static_cast<float>(n - 1)) << threads << " threads";
            h.new_graph();
            ours = transcribe::argmax_rows(h.ctx(), x, true);
        }
    }
}

}  // namespace
