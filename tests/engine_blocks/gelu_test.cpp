// The vectorised erf GELU against the erff formula: single values over a table, whole rows with
// vector lanes and a tail, and the graph op on several threads beside ggml's own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "blocks/gelu.hpp"
#include "engine_blocks/harness.hpp"

namespace {

float reference(float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); }

// Within a few ulp of the reference, plus what rounding 1 + erf to single precision may move
// (the reference itself is that coarse where erf is near -1).
void expect_close(float got, float want, float x) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << "x=" << x << " got " << got;
        return;
    }
    if (std::isinf(want)) {
        EXPECT_EQ(got, want) << "x=" << x;
        return;
    }
    const float ulp = std::nextafter(std::fabs(want), std::numeric_limits<float>::infinity()) - std::fabs(want);
    const double tol = 4.0 * ulp + std::fabs(static_cast<double>(x)) * std::ldexp(1.0, -23);
    EXPECT_LE(std::fabs(static_cast<double>(got) - want), tol) << "x=" << x << " got " << got << " want " << want;
}

std::vector<float> sweep() {
    std::vector<float> xs;
    for (int i = -4000; i <= 4000; ++i) xs.push_back(static_cast<float>(i) * 0.0031f);  // |x| <= 12.4
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    // Zeros, tiny values, both sides of |x/√2| = 1 and 4, large values, infinities and NaN.
    const float table[] = {0.0f,        -0.0f,       1e-30f,     -1e-30f,     1e-7f,  0.5f,  -0.5f,
                           1.4142135f,  -1.4142135f, 1.4142137f, -1.4142137f, 3.0f,   -3.0f, 5.6568542f,
                           -5.6568542f, 7.0f,        -7.0f,      30.0f,       -30.0f, 1e30f, -1e30f,
                           inf,         -inf,        nan,        tiny};
    xs.insert(xs.end(), std::begin(table), std::end(table));
    return xs;
}

TEST(GeluErf, ValuesMatchTheErfFormula) {
    const std::vector<float> xs = sweep();
    std::vector<float> row(xs.size());
    transcribe::gelu_erf_row(xs.data(), row.data(), static_cast<int64_t>(xs.size()));
    for (size_t i = 0; i < xs.size(); ++i) {
        expect_close(transcribe::gelu_erf_value(xs[i]), reference(xs[i]), xs[i]);
        expect_close(row[i], reference(xs[i]), xs[i]);
    }
    // Exact where the formula is: 0 stays 0, large positive values pass through, large
    // negative ones give (negative) zero.
    EXPECT_EQ(transcribe::gelu_erf_value(0.0f), 0.0f);
    EXPECT_EQ(transcribe::gelu_erf_value(30.0f), 30.0f);
    EXPECT_EQ(transcribe::gelu_erf_value(-30.0f), 0.0f);
}

TEST(GeluErf, GraphOpMatchesGgmlOnThreads) {
    blocks_test::Harness h(3);
    // 1000 values: not a multiple of the lanes or of the threads' blocks.
    ggml_tensor * x = h.random("x", GGML_TYPE_F32, {40, 25}, 6.0f);
    h.allocate();
    ggml_tensor * ours = transcribe::gelu_erf(h.ctx(), x, true);
    ggml_tensor * theirs = transcribe::gelu_erf(h.ctx(), x, false);
    ASSERT_EQ(ours->op, GGML_OP_MAP_CUSTOM1);
    ASSERT_EQ(theirs->op, GGML_OP_UNARY);
    const auto out = h.compute({ours, theirs}, {}, 3);
    const std::vector<float> & in = h.host("x");
    ASSERT_EQ(out[0].size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        expect_close(out[0][i], reference(in[i]), in[i]);
        expect_close(out[1][i], reference(in[i]), in[i]);
    }
}

TEST(GeluErf, StridedRowsTakeGgmlsOp) {
    blocks_test::Harness h;
    ggml_tensor * x = h.random("x", GGML_TYPE_F32, {8, 4}, 3.0f);
    h.allocate();
    EXPECT_TRUE(transcribe::on_host(x));
    // The first half of each row: rows contiguous, the tensor not.
    ggml_tensor * half = ggml_view_2d(h.ctx(), x, 4, 4, x->nb[1], 0);
    ggml_tensor * y = transcribe::gelu_erf(h.ctx(), half, true);
    EXPECT_EQ(y->op, GGML_OP_UNARY);
    const auto out = h.compute({y});
    const std::vector<float> & in = h.host("x");
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) expect_close(out[0][r * 4 + c], reference(in[r * 8 + c]), in[r * 8 + c]);
}

}  // namespace
