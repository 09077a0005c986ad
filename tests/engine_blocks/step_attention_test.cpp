// The step attention op against a double-precision reference: a few queries over caches laid out
// as the decoders keep them (every head's row side by side) and head by head, with grouped heads,
// masks that hide single keys, whole spans or everything, batches, and spans with tails, on
// several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "blocks/simd_math.hpp"
#include "blocks/step_attention.hpp"
#include "engine_blocks/harness.hpp"

namespace {

using transcribe::step_attention;

enum class Mask { None, Tail, Window, Causal, FirstQuerySeesTwenty, FirstHalfOfSecondEntry, AllOfFirstEntry };

struct StepShape {
    int64_t d, nq, hq, hkv, nk, batch;
    ggml_type cache;
    Mask mask;
};


// mask [nk, nq, 1, batch]: 0 or -inf.
std::vector<float> mask_values(const StepShape & s) {
    std::vector<float> m(static_cast<size_t>(s.nk * s.nq * s.batch), 0.0f);
    for (int64_t b = 0; b < s.batch; ++b)
        for (int64_t i = 0; i < s.nq; ++i)
            for (int64_t j = 0; j < s.nk; ++j) {
                bool hidden = false;
                switch (s.mask) {
                    case Mask::None: break;
                    case Mask::Tail: hidden = j >= s.nk - 7; break;
                    case Mask::Window: hidden = j >= 301; break;
                    case Mask::Causal: hidden = j > s.nk - s.nq + i; break;
                    case Mask::FirstQuerySeesTwenty: hidden = i == 0 && j >= 20; break;
                    case Mask::FirstHalfOfSecondEntry: hidden = b == 1 && j < s.nk / 2; break;
                    case Mask::AllOfFirstEntry: hidden = b == 0; break;
                }
                if (hidden) m[static_cast<size_t>((b * s.nq + i) * s.nk + j)] = -INFINITY;
            }
    return m;
}

// softmax(scale · q kᵀ + mask) v in double, out[((b * nq + i) * hq + h) * d + c]; rows whose keys
// are all masked give zeros, as ggml's flash attention does. k and v hold [hkv · d, nk, batch].
std::vector<double> step_reference(const std::vector<float> & q, const std::vector<float> & k,
                                   const std::vector<float> & v, const std::vector<float> & mask, const StepShape & s,
                                   float scale) {
    std::vector<double> out(static_cast<size_t>(s.d * s.hq * s.nq * s.batch), 0.0);
    std::vector<double> w(static_cast<size_t>(s.nk));
    const int64_t group = s.hq / s.hkv, row = s.hkv * s.d;
    for (int64_t b = 0; b < s.batch; ++b)
        for (int64_t h = 0; h < s.hq; ++h)
            for (int64_t i = 0; i < s.nq; ++i) {
                const int64_t g = h / group;
                double top = -INFINITY;
                for (int64_t j = 0; j < s.nk; ++j) {
                    double dot = 0;
                    for (int64_t c = 0; c < s.d; ++c)
                        dot += static_cast<double>(q[static_cast<size_t>(((b * s.hq + h) * s.nq + i) * s.d + c)]) *
                               k[static_cast<size_t>((b * s.nk + j) * row + g * s.d + c)];
                    const float m = mask.empty() ? 0.0f : mask[static_cast<size_t>((b * s.nq + i) * s.nk + j)];
                    w[static_cast<size_t>(j)] = dot * scale + m;
                    top = std::max(top, w[static_cast<size_t>(j)]);
                }
                if (top == -INFINITY) continue;
                double sum = 0;
                for (double & x : w) sum += (x = std::exp(x - top));
                for (int64_t c = 0; c < s.d; ++c) {
                    double acc = 0;
                    for (int64_t j = 0; j < s.nk; ++j)
                        acc += w[static_cast<size_t>(j)] * v[static_cast<size_t>((b * s.nk + j) * row + g * s.d + c)];
                    out[static_cast<size_t>(((b * s.nq + i) * s.hq + h) * s.d + c)] = acc / sum;
                }
            }
    return out;
}

// Whisper's cross attention (1,500 keys, the last span short), its self attention over a cache
// with hidden rows, a grouped-query decoder with two queries and one whose window of 1,024 rows
// holds 301 tokens, one key head for four query
// heads in single precision and the same where only the first query's keys end early, one key, a batch whose second entry hides a whole span and one
// whose first entry hides every key.
TEST(StepAttention, MatchesTheReferenceOverShapes) {
    if (!transcribe::step_attention_supported()) GTEST_SKIP() << "the op needs AVX2, FMA and F16C";
    const StepShape shapes[] = {
        {64, 1, 12, 12, 1500, 1, GGML_TYPE_F16, Mask::None},
        {64, 1, 12, 12, 45, 1, GGML_TYPE_F16, Mask::Tail},
        {128, 2, 16, 8, 301, 1, GGML_TYPE_F16, Mask::Causal},
        {128, 1, 16, 8, 1024, 1, GGML_TYPE_F16, Mask::Window},
        {40, 3, 4, 1, 70, 1, GGML_TYPE_F32, Mask::Causal},
        {40, 3, 4, 1, 70, 1, GGML_TYPE_F16, Mask::FirstQuerySeesTwenty},
        {8, 1, 2, 2, 1, 1, GGML_TYPE_F16, Mask::None},
        {64, 1, 4, 2, 600, 2, GGML_TYPE_F16, Mask::FirstHalfOfSecondEntry},
        {32, 1, 2, 1, 90, 2, GGML_TYPE_F32, Mask::AllOfFirstEntry},
    };
    for (const StepShape & s : shapes) {
        for (const auto & [scale, apart] : {std::pair{0.125f, false}, std::pair{30.0f, false}, std::pair{0.125f, true}}) {
            SCOPED_TRACE(testing::Message()
                         << "d " << s.d << " nq " << s.nq << " heads " << s.hq << "/" << s.hkv << " keys " << s.nk
                         << " batch " << s.batch << " scale " << scale << (apart ? " head by head" : ""));
            blocks_test::Harness h(11);
            const int64_t row = s.hkv * s.d;
            ggml_tensor * q = h.random("q", GGML_TYPE_F32, {s.d, s.nq, s.hq, s.batch}, 1.0f);
            auto cache = [&](const char * name, float range) {
                return apart ? h.random(name, s.cache, {s.d, s.nk, s.hkv, s.batch}, range)
                             : h.random(name, s.cache, {row, s.nk, s.batch}, range);
            };
            ggml_tensor * kc = cache("k", 1.0f);
            ggml_tensor * vc = cache("v", 2.0f);
            const std::vector<float> mv = s.mask == Mask::None ? std::vector<float>{} : mask_values(s);
            ggml_tensor * mask = mv.empty() ? nullptr : h.values("mask", GGML_TYPE_F16, {s.nk, s.nq, 1, s.batch}, mv);
            h.allocate();
            const size_t es = ggml_type_size(s.cache);
            auto heads = [&](ggml_tensor * c) {
                if (apart) return c;
                return ggml_view_4d(h.ctx(), c, s.d, s.nk, s.hkv, s.batch, c->nb[1], s.d * es, c->nb[2], 0);
            };
            // The reference reads rows that hold every head side by side.
            auto rows_of = [&](const std::vector<float> & c) {
                if (!apart) return c;
                std::vector<float> out(c.size());
                for (int64_t b = 0; b < s.batch; ++b)
                    for (int64_t g = 0; g < s.hkv; ++g)
                        for (int64_t j = 0; j < s.nk; ++j)
                            std::copy_n(c.begin() + ((b * s.hkv + g) * s.nk + j) * s.d, s.d,
                                        out.begin() + (b * s.nk + j) * row + g * s.d);
                return out;
            };
            const auto want = step_reference(h.host("q"), rows_of(h.host("k")), rows_of(h.host("v")), mv, s, scale);
            std::vector<float> first;  // the first thread count's outputs: every count gives them exactly
            for (const int threads : {1, 3, 8}) {
                ggml_tensor * out = step_attention(h.ctx(), q, heads(kc), heads(vc), mask, scale, true);
                ASSERT_EQ(out->op, GGML_OP_CUSTOM);
                ASSERT_EQ(out->ne[0], s.d);
                ASSERT_EQ(out->ne[1], s.hq);
                ASSERT_EQ(out->ne[2], s.nq);
                ASSERT_EQ(out->ne[3], s.batch);
                const auto got = h.compute({out}, {}, threads)[0];
                ASSERT_EQ(got.size(), want.size());
                // Scores near 100 (scale 30) carry the single-precision dot products' rounding
                // into the exponentials' weights.
                const double tolerance = scale > 1.0f ? 2e-4 : 3e-5;
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_NEAR(got[i], want[i], tolerance * (1.0 + std::fabs(want[i]))) << "output " << i;
                if (first.empty()) first = got;
                else EXPECT_EQ(got, first) << threads << " threads";
                h.new_graph();
            }
        }
    }
}

// Queries beyond a step's few, or a graph that does not run on the CPU, keep ggml's node.
TEST(StepAttention, LeavesOtherShapesToGgml) {
    blocks_test::Harness h(3);
    ggml_tensor * q = h.random("q", GGML_TYPE_F32, {64, 9, 2}, 1.0f);
    ggml_tensor * q1 = h.random("q1", GGML_TYPE_F32, {64, 1, 2}, 1.0f);
    ggml_tensor * k = h.random("k", GGML_TYPE_F16, {64, 50, 2}, 1.0f);
    ggml_tensor * v = h.random("v", GGML_TYPE_F16, {64, 50, 2}, 1.0f);
    h.allocate();
    EXPECT_EQ(step_attention(h.ctx(), q, k, v, nullptr, 0.125f, true)->op, GGML_OP_FLASH_ATTN_EXT);
    EXPECT_EQ(step_attention(h.ctx(), q1, k, v, nullptr, 0.125f, false)->op, GGML_OP_FLASH_ATTN_EXT);
    EXPECT_TRUE(transcribe::stored_on_host(ggml_view_1d(h.ctx(), k, 10, 0)));
}

}  // namespace
