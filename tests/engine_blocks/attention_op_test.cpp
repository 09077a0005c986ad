// Unmasked attention and the per-head row products as CPU ops of ours against a double-precision
// reference and ggml's own nodes, over shapes with tails of every tile, on several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "blocks/attention_op.hpp"
#include "blocks/simd_math.hpp"
#include "engine_blocks/harness.hpp"
#include "support/engine_fixture.hpp"

namespace {

using transcribe::unmasked_attention;

struct AttentionShape {
    int64_t d, nq, nk, heads;
};

// softmax(scale · q kᵀ) v per head, in double: out[(i * heads + h) * d + c].
std::vector<double> reference(const std::vector<float> & q, const std::vector<float> & k, const std::vector<float> & v,
                              const AttentionShape & s, float scale) {
    std::vector<double> out(static_cast<size_t>(s.d * s.nq * s.heads));
    std::vector<double> w(static_cast<size_t>(s.nk));
    for (int64_t h = 0; h < s.heads; ++h)
        for (int64_t i = 0; i < s.nq; ++i) {
            double top = -INFINITY;
            for (int64_t j = 0; j < s.nk; ++j) {
                double dot = 0;
                for (int64_t c = 0; c < s.d; ++c)
                    dot += static_cast<double>(q[static_cast<size_t>((h * s.nq + i) * s.d + c)]) *
                           k[static_cast<size_t>((h * s.nk + j) * s.d + c)];
                w[static_cast<size_t>(j)] = dot * scale;
                top = std::max(top, w[static_cast<size_t>(j)]);
            }
            double sum = 0;
            for (double & x : w) sum += (x = std::exp(x - top));
            for (int64_t c = 0; c < s.d; ++c) {
                double acc = 0;
                for (int64_t j = 0; j < s.nk; ++j)
                    acc += w[static_cast<size_t>(j)] * v[static_cast<size_t>((h * s.nk + j) * s.d + c)];
                out[static_cast<size_t>((i * s.heads + h) * s.d + c)] = acc / sum;
            }
        }
    return out;
}

// Query blocks of 16 with a tail, key tiles of 6 with a tail, value spans of 32 keys with a
// tail, widths that are no multiple of the 6-column tiles or of 8 (and an odd one), one key, one
// query; large scores (scale 40) that must not overflow the exponential. Single precision
// throughout to float rounding; the integer sums (the default) to their levels' rounding: the
// 16-bit queries and keys move a score by about 1e-4 of its size, which the scale-40 scores turn
// into a visible shift of the weights between near ties.
TEST(UnmaskedAttention, MatchesTheReferenceOverShapes) {
    if (!transcribe::simd::have_avx2()) GTEST_SKIP() << "the op needs AVX2";
    const AttentionShape shapes[] = {{64, 37, 53, 3}, {8, 16, 6, 1},    {1, 1, 1, 1},  {80, 5, 130, 2},
                                     {64, 17, 1, 2},  {20, 33, 300, 1}, {7, 18, 64, 2}};
    struct Path {
        const char * name;
        bool f32;
        double tolerance[2];  // at scale 0.125 and 40, relative to 1 + |reference|
    };
    const Path paths[] = {{"single precision", true, {2e-5, 2e-5}}, {"integer sums", false, {3e-4, 2e-2}}};
    for (const Path & path : paths) {
        for (const AttentionShape & s : shapes) {
            for (const int big : {0, 1}) {
                const float scale = big ? 40.0f : 0.125f;
                SCOPED_TRACE(testing::Message() << path.name << " " << s.d << "x" << s.nq << "x" << s.nk << "x"
                                                << s.heads << " scale " << scale);
                blocks_test::Harness h(7);
                ggml_tensor * q = h.random("q", GGML_TYPE_F32, {s.d, s.nq, s.heads}, 1.0f);
                ggml_tensor * k = h.random("k", GGML_TYPE_F32, {s.d, s.nk, s.heads}, 1.0f);
                ggml_tensor * v = h.random("v", GGML_TYPE_F32, {s.d, s.nk, s.heads}, 2.0f);
                h.allocate();
                ggml_tensor * ours = unmasked_attention(h.ctx(), q, k, v, scale, true, path.f32);
                ASSERT_EQ(ours->op, GGML_OP_CUSTOM);
                EXPECT_EQ(ours->ne[0], s.d);
                EXPECT_EQ(ours->ne[1], s.heads);
                EXPECT_EQ(ours->ne[2], s.nq);
                std::vector<float> first;
                for (const int threads : {1, 3}) {
                    const auto got = h.compute({ours}, {}, threads)[0];
                    const auto want = reference(h.host("q"), h.host("k"), h.host("v"), s, scale);
                    ASSERT_EQ(got.size(), want.size());
                    double worst = 0;
                    for (size_t i = 0; i < got.size(); ++i)
                        worst = std::max(worst, std::fabs(got[i] - want[i]) / (1.0 + std::fabs(want[i])));
                    EXPECT_LE(worst, path.tolerance[big]);
                    // The threads take the jobs in any order: the numbers do not depend on it.
                    if (first.empty()) first = got;
                    else EXPECT_EQ(got, first);
                    h.new_graph();
                    ours = unmasked_attention(h.ctx(), q, k, v, scale, true, path.f32);
                }
            }
        }
    }
}

// Through the integer sums a NaN in the inputs reaches the outputs it feeds and no others: a NaN
// value of one key and column makes that column's outputs of its head NaN, as in single
// precision; a NaN in one query makes that query's outputs NaN (rounded to 16 bits it would
// otherwise pass for a number).
TEST(UnmaskedAttention, ANaNInTheInputsReachesTheOutputsItFeeds) {
    if (!transcribe::simd::have_avx2()) GTEST_SKIP() << "the op needs AVX2";
    const int64_t d = 24, nq = 20, nk = 40, heads = 2;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto values = [&](int64_t n) {
        std::vector<float> x(static_cast<size_t>(n));
        for (float & e : x) e = u(rng);
        return x;
    };
    std::vector<float> qv = values(d * nq * heads), kv = values(d * nk * heads), vv = values(d * nk * heads);
    const int64_t nan_query = 3, nan_key = 33, nan_column = 19;  // query 3 of head 0; key 33, column 19 of head 1
    qv[static_cast<size_t>(nan_query * d + 5)] = NAN;
    vv[static_cast<size_t>((nk + nan_key) * d + nan_column)] = NAN;
    blocks_test::Harness h;
    ggml_tensor * q = h.values("q", GGML_TYPE_F32, {d, nq, heads}, qv);
    ggml_tensor * k = h.values("k", GGML_TYPE_F32, {d, nk, heads}, kv);
    ggml_tensor * v = h.values("v", GGML_TYPE_F32, {d, nk, heads}, vv);
    h.allocate();
    const auto out = h.compute({unmasked_attention(h.ctx(), q, k, v, 0.2f, true, false)}, {}, 2)[0];
    ASSERT_EQ(out.size(), static_cast<size_t>(d * heads * nq));
    for (int64_t i = 0; i < nq; ++i)
        for (int64_t hd = 0; hd < heads; ++hd)
            for (int64_t c = 0; c < d; ++c) {
                const bool fed = (hd == 0 && i == nan_query) || (hd == 1 && c == nan_column);
                EXPECT_EQ(std::isnan(out[static_cast<size_t>((i * heads + hd) * d + c)]), fed)
                    << "query " << i << " head " << hd << " column " << c;
            }
}

// Beside ggml's flash attention, which is what it answers where it does not apply (another
// backend, or half-precision keys).
TEST(UnmaskedAttention, AgreesWithGgmlsFlashAttentionAndFallsBackToIt) {
    blocks_test::Harness h(11);
    ggml_tensor * q = h.random("q", GGML_TYPE_F32, {64, 40, 4}, 1.0f);
    ggml_tensor * k = h.random("k", GGML_TYPE_F32, {64, 75, 4}, 1.0f);
    ggml_tensor * v = h.random("v", GGML_TYPE_F32, {64, 75, 4}, 1.0f);
    ggml_tensor * k16 = h.random("k16", GGML_TYPE_F16, {64, 75, 4}, 1.0f);
    h.allocate();
    EXPECT_EQ(unmasked_attention(h.ctx(), q, k, v, 0.125f, false, false)->op, GGML_OP_FLASH_ATTN_EXT);
    EXPECT_EQ(unmasked_attention(h.ctx(), q, k16, v, 0.125f, true, false)->op, GGML_OP_FLASH_ATTN_EXT);
    if (!transcribe::simd::have_avx2()) GTEST_SKIP() << "the op needs AVX2";
    ggml_tensor * ours = unmasked_attention(h.ctx(), q, k, v, 0.125f, true, false);
    ggml_tensor * theirs = ggml_flash_attn_ext(h.ctx(), q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(theirs, GGML_PREC_F32);
    const auto out = h.compute({ours, theirs}, {}, 2);
    ASSERT_EQ(out[0].size(), out[1].size());
    for (size_t i = 0; i < out[0].size(); ++i) ASSERT_NEAR(out[0][i], out[1][i], 2e-3) << "output " << i;
}

// The heads as views of a product's output [d·H, N], as the encoder passes them: no copy is
// made and the result is that of contiguous copies.
TEST(UnmaskedAttention, TakesHeadViewsOfAProductsOutput) {
    if (!transcribe::simd::have_avx2()) GTEST_SKIP() << "the op needs AVX2";
    blocks_test::Harness h(13);
    ggml_tensor * qf = h.random("qf", GGML_TYPE_F32, {32 * 3, 21}, 1.0f);
    ggml_tensor * kf = h.random("kf", GGML_TYPE_F32, {32 * 3, 19}, 1.0f);
    ggml_tensor * vf = h.random("vf", GGML_TYPE_F32, {32 * 3, 19}, 1.0f);
    h.allocate();
    auto heads = [&](ggml_tensor * t) {
        return ggml_permute(h.ctx(), ggml_reshape_3d(h.ctx(), t, 32, 3, t->ne[1]), 0, 2, 1, 3);
    };
    ggml_tensor * views = unmasked_attention(h.ctx(), heads(qf), heads(kf), heads(vf), 0.2f, true, false);
    ASSERT_EQ(views->op, GGML_OP_CUSTOM);
    EXPECT_EQ(views->src[0]->op, GGML_OP_PERMUTE);
    auto copy = [&](ggml_tensor * t) { return ggml_cont(h.ctx(), heads(t)); };
    ggml_tensor * copies = unmasked_attention(h.ctx(), copy(qf), copy(kf), copy(vf), 0.2f, true, false);
    const auto out = h.compute({views, copies}, {}, 2);
    EXPECT_EQ(out[0], out[1]);
}

// Every row of a head of a times every row of the same head of b, as ggml_mul_mat(b, a): row
// blocks of 16 with a tail, b shared by the batch or one per entry, a view of a permuted input.
TEST(HeadRowProducts, MatchGgmlsProduct) {
    if (!transcribe::simd::have_avx2()) GTEST_SKIP() << "the op needs AVX2";
    struct Case {
        int64_t d, t, p, heads, batch, b_batch;
    };
    const Case cases[] = {{128, 126, 251, 2, 1, 1}, {7, 17, 5, 3, 2, 1}, {16, 3, 1, 1, 2, 2}};
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.d << "x" << c.t << "x" << c.p << "x" << c.heads << "x" << c.batch);
        blocks_test::Harness h(17);
        ggml_tensor * a = h.random("a", GGML_TYPE_F32, {c.d, c.heads, c.t, c.batch}, 1.0f);
        ggml_tensor * b = h.random("b", GGML_TYPE_F32, {c.d, c.p, c.heads, c.b_batch}, 1.0f);
        h.allocate();
        ggml_tensor * av = ggml_permute(h.ctx(), a, 0, 2, 1, 3);  // [d, t, heads, batch], rows in place
        ggml_tensor * ours = transcribe::head_row_products(h.ctx(), av, b, true);
        ASSERT_EQ(ours->op, GGML_OP_CUSTOM);
        ggml_tensor * theirs = ggml_mul_mat(h.ctx(), b, ggml_cont(h.ctx(), av));
        const auto out = h.compute({ours, theirs}, {}, 3);
        ASSERT_EQ(out[0].size(), out[1].size());
        for (size_t i = 0; i < out[0].size(); ++i)
            ASSERT_NEAR(out[0][i], out[1][i], 1e-5 * (1.0 + std::fabs(out[1][i]))) << "output " << i;
    }
    blocks_test::Harness h;
    ggml_tensor * a = h.random("a", GGML_TYPE_F32, {8, 4, 2});
    ggml_tensor * b16 = h.random("b16", GGML_TYPE_F16, {8, 5, 2});
    EXPECT_EQ(transcribe::head_row_products(h.ctx(), a, b16, true)->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(transcribe::head_row_products(h.ctx(), a, a, false)->op, GGML_OP_MUL_MAT);
}

}  // namespace
