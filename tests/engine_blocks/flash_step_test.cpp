// The step flash attention of ours against ggml's CPU flash attention in the same graph, to the
// bit: caches laid out as a decoder keeps them (every head's row side by side) in both
// precisions, head widths with and without a tail past the blocks of 32, one key up to the
// longest cache the op takes, flat and peaked softmaxes, on one and several threads; the new rows
// it writes against ggml's copies; and the shapes it leaves to ggml.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "blocks/flash_step.hpp"
#include "engine_blocks/harness.hpp"

namespace {

using transcribe::flash_step_attention;
using transcribe::flash_step_attention_after_rows;

struct FlashCase {
    int64_t d, heads, keys;
    ggml_type cache;
};

bool same_bits(const std::vector<float> & a, const std::vector<float> & b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Head views [d, rows, H] of a cache of rows [d·H, rows].
ggml_tensor * heads_of(ggml_context * ctx, ggml_tensor * cache, int64_t d, int64_t heads, int64_t rows) {
    const size_t es = ggml_type_size(cache->type);
    return ggml_view_3d(ctx, cache, d, rows, heads, cache->nb[1], static_cast<size_t>(d) * es, 0);
}

// Moonshine base's cross attention in both precisions, one key, the longest cache, a width with a
// tail of 20 values and a key past the blocks of eight, a width of no whole block, an odd width
// (F16 rows only), the widest head.
TEST(FlashStep, GivesGgmlsFlashAttentionToTheBit) {
    if (!transcribe::flash_step_supported()) GTEST_SKIP() << "the op needs ggml's 256-bit build and AVX2";
    const FlashCase cases[] = {
        {52, 8, 207, GGML_TYPE_F32}, {52, 8, 207, GGML_TYPE_F16}, {16, 2, 1, GGML_TYPE_F32},
        {64, 3, 511, GGML_TYPE_F16}, {36, 4, 33, GGML_TYPE_F32},  {20, 5, 64, GGML_TYPE_F16},
        {33, 2, 40, GGML_TYPE_F16},  {256, 1, 9, GGML_TYPE_F32},
    };
    for (const FlashCase & c : cases) {
        for (const float peak : {1.0f, 30.0f}) {
            SCOPED_TRACE(testing::Message() << "d " << c.d << " heads " << c.heads << " keys " << c.keys << " "
                                            << ggml_type_name(c.cache) << " peak " << peak);
            blocks_test::Harness h(7);
            ggml_tensor * qa = h.random("q", GGML_TYPE_F32, {c.d, c.heads, 1}, 1.0f);
            ggml_tensor * kc = h.random("k", c.cache, {c.d * c.heads, c.keys}, 1.0f);
            ggml_tensor * vc = h.random("v", c.cache, {c.d * c.heads, c.keys}, 2.0f);
            h.allocate();
            const float scale = peak / std::sqrt(static_cast<float>(c.d));
            std::vector<float> first;
            for (const int threads : {1, 3}) {
                ggml_tensor * q = ggml_permute(h.ctx(), qa, 0, 2, 1, 3);
                ggml_tensor * k = heads_of(h.ctx(), kc, c.d, c.heads, c.keys);
                ggml_tensor * v = heads_of(h.ctx(), vc, c.d, c.heads, c.keys);
                ggml_tensor * ours = flash_step_attention(h.ctx(), q, k, v, scale, true);
                ASSERT_EQ(ours->op, GGML_OP_CUSTOM);
                ggml_tensor * ggml = ggml_flash_attn_ext(h.ctx(), q, k, v, nullptr, scale, 0.0f, 0.0f);
                ggml_flash_attn_ext_set_prec(ggml, GGML_PREC_F32);
                const auto out = h.compute({ours, ggml}, {}, threads);
                EXPECT_TRUE(same_bits(out[0], out[1])) << threads << " threads";
                if (first.empty()) first = out[0];
                else EXPECT_TRUE(same_bits(out[0], first)) << threads << " threads";
                h.new_graph();
            }
        }
    }
}

// The step's new key and value rows, written by the op into the caches' last rows, hold what
// ggml's copies write (rounded to F16 for an F16 cache), and the attention over them is ggml's.
TEST(FlashStep, WritesTheNewRowsAsTheCopiesWould) {
    if (!transcribe::flash_step_supported()) GTEST_SKIP() << "the op needs ggml's 256-bit build and AVX2";
    for (const ggml_type cache : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(cache));
        const int64_t d = 52, heads = 8, keys = 21;
        std::vector<std::vector<float>> results[2];  // [ours, ggml's]: output, key cache, value cache
        for (const bool ours : {true, false}) {
            blocks_test::Harness h(19);
            ggml_tensor * qa = h.random("q", GGML_TYPE_F32, {d, heads, 1}, 1.0f);
            ggml_tensor * kc = h.random("k", cache, {d * heads, keys}, 1.0f);
            ggml_tensor * vc = h.random("v", cache, {d * heads, keys}, 2.0f);
            ggml_tensor * k_new = h.random("k_new", GGML_TYPE_F32, {d * heads}, 1.0f);
            ggml_tensor * v_new = h.random("v_new", GGML_TYPE_F32, {d * heads}, 2.0f);
            h.allocate();
            ggml_tensor * q = ggml_permute(h.ctx(), qa, 0, 2, 1, 3);
            ggml_tensor * k = heads_of(h.ctx(), kc, d, heads, keys);
            ggml_tensor * v = heads_of(h.ctx(), vc, d, heads, keys);
            const float scale = 1.0f / std::sqrt(static_cast<float>(d));
            std::vector<ggml_tensor *> outs;
            if (ours) {
                ggml_tensor * o = flash_step_attention_after_rows(h.ctx(), q, k, v, k_new, v_new, scale, true);
                ASSERT_NE(o, nullptr);
                outs = {o};
            } else {
                const size_t last = kc->nb[1] * static_cast<size_t>(keys - 1);
                outs = {ggml_cpy(h.ctx(), k_new, ggml_view_1d(h.ctx(), kc, d * heads, last)),
                        ggml_cpy(h.ctx(), v_new, ggml_view_1d(h.ctx(), vc, d * heads, last)),
                        ggml_flash_attn_ext(h.ctx(), q, k, v, nullptr, scale, 0.0f, 0.0f)};
            }
            const auto out = h.compute(outs, {}, 3);
            std::vector<float> kv[2];
            for (int j = 0; j < 2; ++j) {
                ggml_tensor * t = j == 0 ? kc : vc;
                kv[j].resize(static_cast<size_t>(ggml_nelements(t)));
                std::vector<ggml_fp16_t> halves(kv[j].size());
                if (cache == GGML_TYPE_F16) {
                    ggml_backend_tensor_get(t, halves.data(), 0, ggml_nbytes(t));
                    ggml_fp16_to_fp32_row(halves.data(), kv[j].data(), static_cast<int64_t>(kv[j].size()));
                } else {
                    ggml_backend_tensor_get(t, kv[j].data(), 0, ggml_nbytes(t));
                }
            }
            results[ours ? 0 : 1] = {out.back(), kv[0], kv[1]};
        }
        EXPECT_TRUE(same_bits(results[0][0], results[1][0])) << "attention";
        EXPECT_TRUE(same_bits(results[0][1], results[1][1])) << "key cache";
        EXPECT_TRUE(same_bits(results[0][2], results[1][2])) << "value cache";
    }
}

// From 512 keys ggml's CPU flash attention splits the keys across its threads (numbers that depend
// on their count), single-precision rows of widths not a multiple of four end in other sums, a
// second query, grouped heads and a graph off the CPU are ggml's too: its node, and no new rows
// written by the op.
TEST(FlashStep, LeavesOtherShapesToGgml) {
    blocks_test::Harness h(3);
    ggml_tensor * q = h.random("q", GGML_TYPE_F32, {64, 1, 4}, 1.0f);
    ggml_tensor * q2 = h.random("q2", GGML_TYPE_F32, {64, 2, 4}, 1.0f);
    ggml_tensor * q6 = h.random("q6", GGML_TYPE_F32, {6, 1, 4}, 1.0f);
    ggml_tensor * k = h.random("k", GGML_TYPE_F16, {64, 512, 4}, 1.0f);
    ggml_tensor * v = h.random("v", GGML_TYPE_F16, {64, 512, 4}, 1.0f);
    ggml_tensor * k6 = h.random("k6", GGML_TYPE_F32, {6, 20, 4}, 1.0f);
    ggml_tensor * v6 = h.random("v6", GGML_TYPE_F32, {6, 20, 4}, 1.0f);
    ggml_tensor * kg = h.random("kg", GGML_TYPE_F16, {64, 20, 2}, 1.0f);
    ggml_tensor * row = h.random("row", GGML_TYPE_F32, {256}, 1.0f);
    h.allocate();
    ggml_context * ctx = h.ctx();
    ggml_tensor * k511 = ggml_view_3d(ctx, k, 64, 511, 4, k->nb[1], k->nb[2], 0);
    ggml_tensor * v511 = ggml_view_3d(ctx, v, 64, 511, 4, v->nb[1], v->nb[2], 0);
    if (transcribe::flash_step_supported()) {
        EXPECT_EQ(flash_step_attention(ctx, q, k511, v511, 0.125f, true)->op, GGML_OP_CUSTOM);
    }
    EXPECT_EQ(flash_step_attention(ctx, q, k, v, 0.125f, true)->op, GGML_OP_FLASH_ATTN_EXT);
    EXPECT_EQ(flash_step_attention(ctx, q2, k511, v511, 0.125f, true)->op, GGML_OP_FLASH_ATTN_EXT);
    EXPECT_EQ(flash_step_attention(ctx, q6, k6, v6, 0.125f, true)->op, GGML_OP_FLASH_ATTN_EXT);
    EXPECT_EQ(flash_step_attention(ctx, q, kg, kg, 0.125f, true)->op, GGML_OP_FLASH_ATTN_EXT);
    EXPECT_EQ(flash_step_attention(ctx, q, k511, v511, 0.125f, false)->op, GGML_OP_FLASH_ATTN_EXT);
    EXPECT_EQ(flash_step_attention_after_rows(ctx, q, k, v, row, row, 0.125f, true), nullptr);
    EXPECT_EQ(flash_step_attention_after_rows(ctx, q, k511, v511, row, row, 0.125f, false), nullptr);
}

}  // namespace
