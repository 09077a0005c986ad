// Conformer blocks and layer against the PyTorch/NumPy reference in oracle_conformer.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "api.hpp"
#include "blocks/conformer.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/simd_math.hpp"
#include "blocks/subsampling_op.hpp"
#include "harness.hpp"
#include "support/python_oracle.hpp"

using namespace blocks_test;
using namespace transcribe;

namespace {

void write_cfg(const orvi::testing::TempDir & dir, const std::string & json) {
    std::ofstream(dir.path() / "cfg.json") << json;
}

#define EXPECT_CLOSE(actual, expected, atol, rtol)                 \
    do {                                                           \
        Closeness c_ = close_to((actual), (expected), atol, rtol); \
        EXPECT_TRUE(c_.ok) << c_.message;                          \
    } while (0)

// One computed case waiting for the oracle: its folder and the builder's outputs.
struct Pending {
    explicit Pending(std::string name) : label(std::move(name)) {}
    std::string label;
    std::unique_ptr<orvi::testing::TempDir> dir = std::make_unique<orvi::testing::TempDir>();
    std::vector<std::vector<float>> got;
};

std::vector<OracleCase> oracle_cases(const std::vector<Pending> & pending, const char * name) {
    std::vector<OracleCase> out;
    for (const Pending & p : pending) out.push_back({p.dir->path(), name});
    return out;
}

std::vector<float> expected(const Pending & p, const std::string & name) {
    return read_npy(p.dir->path() / ("expected_" + name + ".npy"));
}


struct LayerShape {
    int d = 8, d_ff = 16, H = 2, K = 5;
    ggml_type wtype = GGML_TYPE_F32;
    bool conv_ln = false;
};

ConformerLayer make_layer(Harness & h, const LayerShape & s) {
    const int d = s.d, f = s.d_ff, hd = s.d / s.H;
    const ggml_type w = s.wtype;
    ConformerLayer l;
    auto norm = [&](const std::string & p, ggml_tensor *& wt, ggml_tensor *& bt) {
        std::vector<float> ones(d);
        for (int i = 0; i < d; ++i) ones[i] = 1.0f + 0.3f * std::sin(1.7f * i + p.size());
        wt = h.values(p + "_w", GGML_TYPE_F32, {d}, ones);
        bt = h.random(p + "_b", GGML_TYPE_F32, {d}, 0.1f);
    };
    norm("norm_ff1", l.norm_ff1_w, l.norm_ff1_b);
    l.ff1_linear1_w = h.random("ff1_linear1_w", w, {d, f});
    l.ff1_linear1_b = h.random("ff1_linear1_b", GGML_TYPE_F32, {f}, 0.1f);
    l.ff1_linear2_w = h.random("ff1_linear2_w", w, {f, d});
    l.ff1_linear2_b = h.random("ff1_linear2_b", GGML_TYPE_F32, {d}, 0.1f);
    norm("norm_attn", l.norm_attn_w, l.norm_attn_b);
    l.linear_q_w = h.random("linear_q_w", w, {d, d});
    l.linear_q_b = h.random("linear_q_b", GGML_TYPE_F32, {d}, 0.1f);
    l.linear_k_w = h.random("linear_k_w", w, {d, d});
    l.linear_k_b = h.random("linear_k_b", GGML_TYPE_F32, {d}, 0.1f);
    l.linear_v_w = h.random("linear_v_w", w, {d, d});
    l.linear_v_b = h.random("linear_v_b", GGML_TYPE_F32, {d}, 0.1f);
    l.linear_out_w = h.random("linear_out_w", w, {d, d});
    l.linear_out_b = h.random("linear_out_b", GGML_TYPE_F32, {d}, 0.1f);
    l.linear_pos_w = h.random("linear_pos_w", w, {d, d});
    l.pos_bias_u = h.random("pos_bias_u", GGML_TYPE_F32, {hd, s.H});
    l.pos_bias_v = h.random("pos_bias_v", GGML_TYPE_F32, {hd, s.H});
    norm("norm_conv", l.norm_conv_w, l.norm_conv_b);
    l.pointwise1_w = h.random("pointwise1_w", w, {1, d, 2 * d});
    l.pointwise1_b = h.random("pointwise1_b", GGML_TYPE_F32, {2 * d}, 0.1f);
    l.depthwise_w = h.random("depthwise_w", w, {s.K, 1, d});
    l.depthwise_b = h.random("depthwise_b", GGML_TYPE_F32, {d}, 0.1f);
    l.pointwise2_w = h.random("pointwise2_w", w, {1, d, d});
    l.pointwise2_b = h.random("pointwise2_b", GGML_TYPE_F32, {d}, 0.1f);
    if (s.conv_ln) {
        norm("conv_ln", l.conv_ln_w, l.conv_ln_b);
    } else {
        l.bn_scale = h.random("bn_scale", GGML_TYPE_F32, {d});
        l.bn_shift = h.random("bn_shift", GGML_TYPE_F32, {d}, 0.1f);
    }
    norm("norm_ff2", l.norm_ff2_w, l.norm_ff2_b);
    l.ff2_linear1_w = h.random("ff2_linear1_w", w, {d, f});
    l.ff2_linear1_b = h.random("ff2_linear1_b", GGML_TYPE_F32, {f}, 0.1f);
    l.ff2_linear2_w = h.random("ff2_linear2_w", w, {f, d});
    l.ff2_linear2_b = h.random("ff2_linear2_b", GGML_TYPE_F32, {d}, 0.1f);
    norm("norm_out", l.norm_out_w, l.norm_out_b);
    return l;
}

struct Stages {
    ggml_tensor * after_ff1 = nullptr;
    ggml_tensor * after_attn = nullptr;
    ggml_tensor * out = nullptr;
    std::vector<std::string> order;
};

void record_stage(void * user, const char * stage, ggml_tensor * t) {
    auto * s = static_cast<Stages *>(user);
    s->order.emplace_back(stage);
    if (s->order.back() == "after_ff1") s->after_ff1 = t;
    if (s->order.back() == "after_attn") s->after_attn = t;
    if (s->order.back() == "out") s->out = t;
}

struct BlockCase {
    const char * name;
    int T, N;
    bool flash, direct_pw, direct_dw, conv_ln;
    int left, right;  // attention window, -1 unlimited
    int conv_left, conv_right;
    bool pad_mask;  // last two frames of utterance 1 padded
    ggml_type wtype;
    float tol;
};

}  // namespace

TEST(ConformerLayer, MatchesReferenceAcrossModes) {
    const BlockCase cases[] = {
        {"plain", 5, 1, false, true, true, false, -1, -1, -1, -1, false, GGML_TYPE_F32, 2e-4f},
        {"single frame", 1, 1, false, true, true, false, -1, -1, -1, -1, false, GGML_TYPE_F32, 2e-4f},
        {"flash, padded batch, LN conv", 6, 2, true, true, true, true, -1, -1, -1, -1, true, GGML_TYPE_F32, 2e-3f},
        {"padded batch, explicit attention", 6, 2, false, true, false, false, -1, -1, -1, -1, true, GGML_TYPE_F32, 2e-4f},
        {"padded batch, batch-norm conv", 6, 2, false, true, true, false, -1, -1, -1, -1, true, GGML_TYPE_F32, 2e-4f},
        {"im2col convolutions", 5, 1, false, false, false, false, -1, -1, -1, -1, false, GGML_TYPE_F32, 2e-4f},
        {"window left 2 right 0", 6, 1, false, true, true, false, 2, 0, -1, -1, false, GGML_TYPE_F32, 2e-4f},
        {"window 1/1 flash", 5, 1, true, true, true, false, 1, 1, -1, -1, false, GGML_TYPE_F32, 2e-3f},
        {"causal conv, zero history", 6, 1, false, true, true, false, -1, -1, 4, 0, false, GGML_TYPE_F32, 2e-4f},
        {"F16 weights, flash", 4, 1, true, true, true, false, -1, -1, -1, -1, false, GGML_TYPE_F16, 1e-2f},
    };
    std::vector<Pending> pending;
    for (const BlockCase & bc : cases) {
        SCOPED_TRACE(bc.name);
        Harness h(7);
        LayerShape shape;
        shape.wtype = bc.wtype;
        shape.conv_ln = bc.conv_ln;
        ConformerLayer layer = make_layer(h, shape);
        const bool windowed = bc.left >= 0;
        const int P = windowed ? bc.left + bc.right + 1 : 2 * bc.T - 1;
        ggml_tensor * x = h.random("x", GGML_TYPE_F32, {shape.d, bc.T, bc.N}, 1.0f);
        ggml_tensor * pos = h.random("pos_emb", GGML_TYPE_F32, {shape.d, P}, 1.0f);
        ConformerContext cc;
        cc.d_model = shape.d;
        cc.n_head = shape.H;
        cc.conv_kernel = shape.K;
        cc.use_flash = bc.flash;
        cc.direct_pw = bc.direct_pw;
        cc.direct_dw = bc.direct_dw;
        cc.conv_norm_ln = bc.conv_ln;
        cc.att_context_left = bc.left;
        cc.att_context_right = bc.right;
        cc.conv_pad_left = bc.conv_left;
        cc.conv_pad_right = bc.conv_right;
        if (bc.pad_mask) {
            std::vector<float> m(bc.T * bc.N, 0.0f), cm(bc.T * bc.N, 1.0f);
            m[bc.T + bc.T - 1] = m[bc.T + bc.T - 2] = -INFINITY;
            cm[bc.T + bc.T - 1] = cm[bc.T + bc.T - 2] = 0.0f;
            cc.pad_mask = h.values("pad_mask", GGML_TYPE_F32, {bc.T, 1, 1, bc.N}, m);
            cc.conv_mask = h.values("conv_mask", GGML_TYPE_F32, {bc.T, 1, bc.N, 1}, cm);
        }
        // Weights are in place before a graph is built, as in the engine (the CPU's own ops
        // depend on where they live).
        h.allocate();
        Stages stages;
        TensorHook hook{record_stage, &stages};
        ggml_tensor * out = build_conformer_block(h.ctx(), x, pos, layer, cc, &hook);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->ne[0], shape.d);
        ASSERT_EQ(out->ne[1], bc.T);
        ASSERT_EQ(out->ne[2], bc.N);
        ASSERT_NE(stages.after_attn, nullptr);
        EXPECT_EQ(stages.order, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
        EXPECT_EQ(stages.out, out);
        Pending p{bc.name};
        p.got = h.compute({out, stages.after_ff1, stages.after_attn});
        h.export_all(p.dir->path());
        write_cfg(*p.dir, "{\"d\": 8, \"H\": 2, \"K\": 5, \"N\": " + std::to_string(bc.N) +
                              ", \"left\": " + std::to_string(bc.left) + ", \"right\": " + std::to_string(bc.right) +
                              ", \"conv_left\": " + std::to_string(bc.conv_left) +
                              ", \"conv_right\": " + std::to_string(bc.conv_right) +
                              ", \"conv_norm_ln\": " + (bc.conv_ln ? "true" : "false") + "}");
        pending.push_back(std::move(p));
    }
    ASSERT_EQ(pending.size(), std::size(cases));
    ASSERT_TRUE(run_oracle("oracle_conformer.py", oracle_cases(pending, "block")));
    for (size_t i = 0; i < pending.size(); ++i) {
        const Pending & p = pending[i];
        SCOPED_TRACE(p.label);
        const float tol = cases[i].tol;
        EXPECT_CLOSE(p.got[1], expected(p, "after_ff1"), tol, tol);
        EXPECT_CLOSE(p.got[2], expected(p, "after_attn"), tol, tol);
        EXPECT_CLOSE(p.got[0], expected(p, "out"), tol, tol);
    }
}

// Streaming: queries from the chunk, keys over the cached frames and the chunk; the layer
// writes the updated attention and convolution caches into the graph.
TEST(ConformerLayer, StreamingCachesMatchReference) {
    struct Case {
        const char * name;
        bool kv_cache;
    } cases[] = {{"input cache", false}, {"projected key/value cache", true}};
    std::vector<Pending> pending;
    for (const Case & sc : cases) {
        SCOPED_TRACE(sc.name);
        Harness h(11);
        LayerShape shape;
        ConformerLayer layer = make_layer(h, shape);
        const int T = 4, L = 8, d = shape.d, K = shape.K;
        ggml_tensor * x = h.random("x", GGML_TYPE_F32, {d, T, 1}, 1.0f);
        ggml_tensor * pos = h.random("pos_emb", GGML_TYPE_F32, {d, T + L + T - 1}, 1.0f);
        ConformerContext cc;
        cc.d_model = d;
        cc.n_head = shape.H;
        cc.conv_kernel = K;
        cc.use_flash = true;  // rectangular calls take the explicit path regardless
        cc.conv_pad_left = K - 1;
        cc.conv_pad_right = 0;
        cc.graph = h.graph();
        cc.att_cache_in = h.random("att_cache_in", GGML_TYPE_F32, {d, L, 1}, 1.0f);
        cc.att_cache_out = ggml_new_tensor_3d(h.ctx(), GGML_TYPE_F32, d, L, 1);
        if (sc.kv_cache) {
            cc.k_cache_in = h.random("k_cache_in", GGML_TYPE_F32, {d, L, 1}, 1.0f);
            cc.v_cache_in = h.random("v_cache_in", GGML_TYPE_F32, {d, L, 1}, 1.0f);
            cc.k_cache_out = ggml_new_tensor_3d(h.ctx(), GGML_TYPE_F32, d, L, 1);
            cc.v_cache_out = ggml_new_tensor_3d(h.ctx(), GGML_TYPE_F32, d, L, 1);
        }
        cc.conv_cache_in = h.random("conv_cache_in", GGML_TYPE_F32, {K - 1, d, 1}, 1.0f);
        cc.conv_cache_out = ggml_new_tensor_3d(h.ctx(), GGML_TYPE_F32, K - 1, d, 1);
        ggml_tensor * out = build_conformer_block(h.ctx(), x, pos, layer, cc, nullptr);
        ASSERT_NE(out, nullptr);
        std::vector<ggml_tensor *> outs = {out, cc.conv_cache_out};
        if (sc.kv_cache) {
            outs.push_back(cc.k_cache_out);
            outs.push_back(cc.v_cache_out);
        }
        Pending p{sc.name};
        p.got = h.compute(outs);
        h.export_all(p.dir->path());
        write_cfg(*p.dir, "{\"d\": 8, \"H\": 2, \"K\": 5, \"conv_left\": 4, \"conv_right\": 0}");
        pending.push_back(std::move(p));
    }
    ASSERT_EQ(pending.size(), std::size(cases));
    ASSERT_TRUE(run_oracle("oracle_conformer.py", oracle_cases(pending, "block")));
    for (const Pending & p : pending) {
        SCOPED_TRACE(p.label);
        EXPECT_CLOSE(p.got[0], expected(p, "out"), 2e-4f, 2e-4f);
        EXPECT_CLOSE(p.got[1], expected(p, "conv_cache_out"), 1e-5f, 1e-5f);
        if (p.got.size() > 2) {
            EXPECT_CLOSE(p.got[2], expected(p, "k_cache_out"), 1e-4f, 1e-4f);
            EXPECT_CLOSE(p.got[3], expected(p, "v_cache_out"), 1e-4f, 1e-4f);
        }
    }
}

TEST(ConformerLayer, AttentionCacheUpdateKeepsTheLastFrames) {
    // Shorter and longer chunks than the cache: old frames shift out, the newest L stay.
    for (int T : {3, 8, 11}) {
        SCOPED_TRACE(T);
        Harness h(3);
        const int L = 8, d = 2;
        std::vector<float> old_v, new_v;
        for (int t = 0; t < L; ++t) old_v.insert(old_v.end(), {float(t), -float(t)});
        for (int t = 0; t < T; ++t) new_v.insert(new_v.end(), {100.0f + t, -100.0f - t});
        ggml_tensor * old_c = h.values("old", GGML_TYPE_F32, {d, L, 1}, old_v);
        ggml_tensor * fresh = h.values("fresh", GGML_TYPE_F32, {d, T, 1}, new_v);
        ggml_tensor * dst = ggml_new_tensor_3d(h.ctx(), GGML_TYPE_F32, d, L, 1);
        ConformerContext cc;
        cc.graph = h.graph();
        update_attention_cache(h.ctx(), cc, old_c, fresh, dst);
        auto got = h.compute({dst})[0];
        std::vector<float> all = old_v;
        all.insert(all.end(), new_v.begin(), new_v.end());
        std::vector<float> want(all.end() - L * d, all.end());
        EXPECT_EQ(got, want);
    }
}

TEST(ConformerLayer, RectangularCallWithWrongPositionalLengthIsRejected) {
    Harness h;
    LayerShape shape;
    ConformerLayer layer = make_layer(h, shape);
    ConformerContext cc;
    cc.d_model = shape.d;
    cc.n_head = shape.H;
    ggml_tensor * q = h.random("q", GGML_TYPE_F32, {shape.d, 4, 1});
    ggml_tensor * kv = h.random("kv", GGML_TYPE_F32, {shape.d, 12, 1});
    ggml_tensor * pos = h.random("pos", GGML_TYPE_F32, {shape.d, 14});
    testing::internal::CaptureStderr();
    ggml_tensor * r = build_rel_pos_mhsa(h.ctx(), kv, pos, layer, cc, q, nullptr, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(err.find("conformer rel_pos_mhsa: rectangular pos_emb length 14 != T_q + T_kv - 1 = 15"),
              std::string::npos)
        << err;

    // A positional table too short for the relative shift is refused rather than handed to ggml.
    {
        EngineLogCapture log;
        ggml_tensor * x4 = h.random("x4", GGML_TYPE_F32, {shape.d, 4, 1});
        ggml_tensor * pos3 = h.random("pos3", GGML_TYPE_F32, {shape.d, 3});
        EXPECT_EQ(build_rel_pos_mhsa(h.ctx(), x4, pos3, layer, cc, nullptr, nullptr, nullptr), nullptr);
        ConformerContext window = cc;
        window.att_context_left = 5;
        window.att_context_right = 0;
        ggml_tensor * x2 = h.random("x2", GGML_TYPE_F32, {shape.d, 2, 1});
        EXPECT_EQ(build_rel_pos_mhsa(h.ctx(), x2, pos3, layer, window, nullptr, nullptr, nullptr), nullptr);
        EXPECT_TRUE(log.contains("conformer rel_pos_mhsa: pos_emb length 3 too short for 4 key frames"));
        EXPECT_EQ(ggml_graph_n_nodes(h.graph()), 0);
    }

    // The whole layer in input-cache mode fails the same way.
    cc.att_cache_in = h.random("cache", GGML_TYPE_F32, {shape.d, 8, 1});
    testing::internal::CaptureStderr();
    EXPECT_EQ(build_conformer_block(h.ctx(), q, pos, layer, cc, nullptr), nullptr);
    testing::internal::GetCapturedStderr();
}

TEST(ConformerLayer, FlashKeyValueTypeFollowsTheSetting) {
    struct Case {
        ggml_type weight;
        int kv_type;
        ggml_type expected;
    } cases[] = {
        {GGML_TYPE_F32, kFlashKvAuto, GGML_TYPE_F32},
        {GGML_TYPE_F16, kFlashKvAuto, GGML_TYPE_F16},
        {GGML_TYPE_F32, kFlashKvF16, GGML_TYPE_F16},
        {GGML_TYPE_F16, kFlashKvKeep, GGML_TYPE_F32},
    };
    for (const Case & c : cases) {
        Harness h;
        LayerShape shape;
        shape.wtype = c.weight;
        ConformerLayer layer = make_layer(h, shape);
        ConformerContext cc;
        cc.d_model = shape.d;
        cc.n_head = shape.H;
        cc.use_flash = true;
        cc.flash_kv_type = c.kv_type;
        ggml_tensor * x = h.random("x", GGML_TYPE_F32, {shape.d, 3, 1});
        ggml_tensor * pos = h.random("pos", GGML_TYPE_F32, {shape.d, 5});
        ggml_tensor * r = build_rel_pos_mhsa(h.ctx(), x, pos, layer, cc, nullptr, nullptr, nullptr);
        ASSERT_NE(r, nullptr);
        ggml_build_forward_expand(h.graph(), r);
        const ggml_tensor * fa = nullptr;
        for (int i = 0; i < ggml_graph_n_nodes(h.graph()); ++i) {
            if (ggml_graph_node(h.graph(), i)->op == GGML_OP_FLASH_ATTN_EXT) fa = ggml_graph_node(h.graph(), i);
        }
        ASSERT_NE(fa, nullptr);
        EXPECT_EQ(fa->src[1]->type, c.expected);
        EXPECT_EQ(fa->src[2]->type, c.expected);
        EXPECT_EQ(fa->src[3]->type, GGML_TYPE_F16);  // the positional scores ride in as the mask
    }
}

TEST(ConformerBlocks, ConvolutionsFeedForwardAndAffineMatchTorch) {
    std::vector<Pending> pending;
    for (int N : {1, 2}) {
        SCOPED_TRACE(N);
        Harness h(5);
        const int T = 9, Cin = 3, Cout = 4, K = 3, C = 4;
        ggml_tensor * c1k = h.random("c1_k", GGML_TYPE_F32, {K, Cin, Cout});
        ggml_tensor * c1in = h.random("c1_in", GGML_TYPE_F32, {T, Cin, N}, 1.0f);
        ggml_tensor * c1 = conv1d_im2col(h.ctx(), c1k, c1in, 2, 1, 2);
        ggml_tensor * dwk = h.random("dw_k", GGML_TYPE_F32, {K, 1, C});
        ggml_tensor * dwin = h.random("dw_in", GGML_TYPE_F32, {T, C, N}, 1.0f);
        ggml_tensor * dw = conv1d_depthwise(h.ctx(), dwk, dwin, 2, 1, 2);
        ggml_tensor * dw2k = h.random("dw2_k", GGML_TYPE_F32, {3, 3, 1, C});
        ggml_tensor * dw2in = h.random("dw2_in", GGML_TYPE_F32, {7, 6, C, N}, 1.0f);
        ggml_tensor * dw2 = conv2d_dw_im2col(h.ctx(), dw2k, dw2in, 2, 2, 1, 1, 1, 1);
        ggml_tensor * fx = h.random("ffn_x", GGML_TYPE_F32, {6, 5, N}, 1.0f);
        ggml_tensor * fn = h.random("ffn_nw", GGML_TYPE_F32, {6}, 1.0f);
        ggml_tensor * f1 = h.random("ffn_w1", GGML_TYPE_F32, {6, 10});
        ggml_tensor * fb1 = h.random("ffn_b1", GGML_TYPE_F32, {10});
        ggml_tensor * f2 = h.random("ffn_w2", GGML_TYPE_F32, {10, 6});
        ggml_tensor * ffn = build_conformer_ffn(h.ctx(), fx, fn, nullptr, f1, fb1, f2, nullptr);
        ggml_tensor * ax = h.random("aff_x", GGML_TYPE_F32, {T, C}, 1.0f);
        ggml_tensor * as = h.random("aff_s", GGML_TYPE_F32, {C});
        ggml_tensor * ab = h.random("aff_b", GGML_TYPE_F32, {C});
        ggml_tensor * aff = apply_channel_affine(h.ctx(), ax, as, ab);
        // T_out = (9 + 2 - 2·2 - 1) / 2 + 1 = 4, laid out [T_out, C, N] for one and two utterances.
        EXPECT_EQ(c1->ne[0], 4);
        EXPECT_EQ(c1->ne[1], Cout);
        EXPECT_EQ(c1->ne[2], N);
        EXPECT_EQ(dw->ne[0], 4);
        EXPECT_EQ(dw->ne[2], N);
        Pending p{"N=" + std::to_string(N)};
        p.got = h.compute({c1, dw, dw2, ffn, aff});
        h.export_all(p.dir->path());
        write_cfg(*p.dir, "{\"stride\": 2, \"pad\": 1, \"dil\": 2, \"C\": 4}");
        pending.push_back(std::move(p));
    }
    ASSERT_TRUE(run_oracle("oracle_conformer.py", oracle_cases(pending, "convs")));
    for (const Pending & p : pending) {
        SCOPED_TRACE(p.label);
        EXPECT_CLOSE(p.got[0], expected(p, "conv1d"), 1e-5f, 1e-5f);
        EXPECT_CLOSE(p.got[1], expected(p, "dw1d"), 1e-5f, 1e-5f);
        EXPECT_CLOSE(p.got[2], expected(p, "dw2d"), 1e-5f, 1e-5f);
        EXPECT_CLOSE(p.got[3], expected(p, "ffn"), 1e-5f, 1e-5f);
        EXPECT_CLOSE(p.got[4], expected(p, "affine"), 1e-6f, 1e-6f);
    }
}

namespace {

SubsamplingWeights make_subsampling(Harness & h, int C, int f_out, int d) {
    SubsamplingWeights w;
    w.conv0_w = h.random("conv0_w", GGML_TYPE_F32, {3, 3, 1, C});
    w.conv0_b = h.random("conv0_b", GGML_TYPE_F32, {C}, 0.1f);
    w.conv2_w = h.random("conv2_w", GGML_TYPE_F32, {3, 3, 1, C});
    w.conv2_b = h.random("conv2_b", GGML_TYPE_F32, {C}, 0.1f);
    w.conv3_w = h.random("conv3_w", GGML_TYPE_F32, {1, 1, C, C});
    w.conv3_b = h.random("conv3_b", GGML_TYPE_F32, {C}, 0.1f);
    w.conv5_w = h.random("conv5_w", GGML_TYPE_F32, {3, 3, 1, C});
    w.conv5_b = h.random("conv5_b", GGML_TYPE_F32, {C}, 0.1f);
    w.conv6_w = h.random("conv6_w", GGML_TYPE_F32, {1, 1, C, C});
    w.conv6_b = h.random("conv6_b", GGML_TYPE_F32, {C}, 0.1f);
    w.out_w = h.random("out_w", GGML_TYPE_F32, {f_out * C, d});
    w.out_b = h.random("out_b", GGML_TYPE_F32, {d}, 0.1f);
    return w;
}

}  // namespace

TEST(ConformerBlocks, SubsamplingMatchesTorch) {
    struct Case {
        bool causal, direct_dw, fused;
        int f_out, t_out, C;
    } cases[] = {// 16 mel bins: 8, 4, 2 (symmetric) or 9, 5, 3 (causal); 20 frames: 10, 5, 3 or 11, 6, 4.
                 {false, true, true, 2, 3, 4},  {false, true, false, 2, 3, 4}, {false, false, false, 2, 3, 4},
                 {true, true, true, 3, 4, 4},   {true, true, false, 3, 4, 4},  {true, false, false, 3, 4, 4},
                 {false, true, true, 2, 3, 20}, {true, true, true, 3, 4, 20}};
    std::vector<Pending> pending;
    for (const Case & c : cases) {
        const std::string label = std::string(c.causal ? "causal" : "symmetric") +
                                  (c.fused       ? " fused"
                                   : c.direct_dw ? " direct"
                                                 : " im2col") +
                                  " C" + std::to_string(c.C);
        SCOPED_TRACE(label);
        Harness h(9);
        const int C = c.C, d = 6, n_mels = 16, T = 20, N = 2;
        SubsamplingWeights w = make_subsampling(h, C, c.f_out, d);
        ggml_tensor * mel = h.random("mel", GGML_TYPE_F32, {T, n_mels, 1, N}, 1.0f);
        h.allocate();  // the CPU ops take weights in host memory
        ConvOptions opt;
        opt.causal_subsampling = c.causal;
        opt.direct_dw_subsampling = c.direct_dw;
        opt.fused_subsampling = c.fused;
        SubsamplingMasks masks;
        ggml_tensor * y = build_conformer_subsampling(h.ctx(), w, mel, opt, "enc.pre_encode", "test", &masks);
        ASSERT_NE(y, nullptr);
        EXPECT_STREQ(ggml_get_name(y), "enc.pre_encode.out");
        ASSERT_EQ(y->ne[0], d);
        ASSERT_EQ(y->ne[1], c.t_out);
        ASSERT_EQ(y->ne[2], N);
        ASSERT_NE(masks.s3, nullptr);
        EXPECT_STREQ(ggml_get_name(masks.s2), "pre_encode.valid_mask.s2");
        Pending p{label};
        p.got = h.compute({y}, [&] {
            for (ggml_tensor * m : {masks.s1, masks.s2, masks.s3}) {
                set_tensor(m, std::vector<float>(ggml_nelements(m), 1.0f));
            }
        });
        h.export_all(p.dir->path());
        write_cfg(*p.dir, "{\"C\": " + std::to_string(C) + ", \"causal\": " + (c.causal ? "true" : "false") + "}");
        pending.push_back(std::move(p));
    }
    ASSERT_EQ(pending.size(), std::size(cases));
    ASSERT_TRUE(run_oracle("oracle_conformer.py", oracle_cases(pending, "subsampling")));
    for (const Pending & p : pending) {
        SCOPED_TRACE(p.label);
        EXPECT_CLOSE(p.got[0], expected(p, "sub"), 1e-4f, 1e-4f);
    }
}

// The subsampling's CPU ops against ggml's nodes for it: channels in whole and partial blocks of
// 16, odd lengths, half-precision kernels, utterances cut short by the stage masks, 1 and 3
// threads. The comparison with the torch oracle above holds them to single precision.
TEST(ConformerBlocks, FusedSubsamplingMatchesGgmlsNodes) {
    if (!transcribe::simd::have_avx2()) GTEST_SKIP() << "the ops need AVX2/FMA";
    struct Case {
        int C, n_mels, T, N;
        bool causal, half, masked;
    } cases[] = {{16, 16, 20, 1, false, false, false},
                 {20, 17, 23, 2, false, true, true},
                 {32, 24, 41, 2, true, false, true},
                 {5, 9, 7, 1, true, true, false},
                 {48, 128, 64, 1, false, false, false}};
    for (const Case & c : cases) {
        SCOPED_TRACE(::testing::Message() << "C " << c.C << " mels " << c.n_mels << " T " << c.T << " N " << c.N
                                          << (c.causal ? " causal" : "") << (c.half ? " F16" : ""));
        Harness h(13);
        const ggml_type k = c.half ? GGML_TYPE_F16 : GGML_TYPE_F32;
        SubsamplingWeights w;
        w.conv0_w = h.random("conv0_w", k, {3, 3, 1, c.C});
        w.conv0_b = h.random("conv0_b", GGML_TYPE_F32, {c.C}, 0.2f);
        w.conv2_w = h.random("conv2_w", k, {3, 3, 1, c.C});
        w.conv2_b = h.random("conv2_b", GGML_TYPE_F32, {c.C}, 0.2f);
        w.conv3_w = h.random("conv3_w", GGML_TYPE_F32, {1, 1, c.C, c.C});
        w.conv3_b = h.random("conv3_b", GGML_TYPE_F32, {c.C}, 0.2f);
        w.conv5_w = h.random("conv5_w", k, {3, 3, 1, c.C});
        w.conv5_b = nullptr;  // a stage without its bias
        w.conv6_w = h.random("conv6_w", GGML_TYPE_F32, {1, 1, c.C, c.C});
        w.conv6_b = h.random("conv6_b", GGML_TYPE_F32, {c.C}, 0.2f);
        const int before = c.causal ? 2 : 1;
        int64_t f3 = c.n_mels;
        for (int i = 0; i < 3; ++i) f3 = transcribe::subsampling_length(f3, before, 1);
        w.out_w = h.random("out_w", GGML_TYPE_F32, {f3 * c.C, 8});
        ggml_tensor * mel = h.random("mel", GGML_TYPE_F32, {c.T, c.n_mels, 1, c.N}, 1.0f);
        h.allocate();
        std::vector<ggml_tensor *> outputs;
        SubsamplingMasks masks[2];
        // Both paths into the current graph: ours first.
        auto build = [&] {
            outputs.clear();
            for (const bool fused : {true, false}) {
                ConvOptions opt;
                opt.causal_subsampling = c.causal;
                opt.fused_subsampling = fused;
                outputs.push_back(build_conformer_subsampling(h.ctx(), w, mel, opt, nullptr, "test",
                                                              c.masked ? &masks[fused] : nullptr));
            }
            return outputs[0] != nullptr && outputs[1] != nullptr && ggml_are_same_shape(outputs[0], outputs[1]);
        };
        // The second utterance keeps about its first half at every stage.
        auto set_masks = [&] {
            for (const SubsamplingMasks & m : masks)
                for (ggml_tensor * s : {m.s1, m.s2, m.s3}) {
                    if (s == nullptr) continue;
                    std::vector<float> v(static_cast<size_t>(ggml_nelements(s)), 1.0f);
                    for (int64_t t = s->ne[1] / 2; s->ne[3] > 1 && t < s->ne[1]; ++t)
                        v[static_cast<size_t>(s->ne[1] + t)] = 0.0f;
                    set_tensor(s, v);
                }
        };
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(threads);
            h.new_graph();
            ASSERT_TRUE(build());
            // ggml's pointwise convolutions round their inputs to half precision (im2col).
            const auto got = h.compute(outputs, set_masks, threads);
            EXPECT_CLOSE(got[0], got[1], 5e-3f, 2e-3f);
        }
    }
}

TEST(ConformerBlocks, SubsamplingShapesAndWidthMismatch) {
    struct Case {
        bool causal;
        int f_out, t_out;
    } cases[] = {{false, 10, 13}, {true, 11, 14}};  // 80 bins, 100 frames
    for (const Case & c : cases) {
        Harness h;
        SubsamplingWeights w = make_subsampling(h, 2, c.f_out, 4);
        ggml_tensor * mel = h.random("mel", GGML_TYPE_F32, {100, 80, 1, 1});
        ConvOptions opt;
        opt.causal_subsampling = c.causal;
        ggml_tensor * y = build_conformer_subsampling(h.ctx(), w, mel, opt, nullptr, nullptr, nullptr);
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(y->ne[1], c.t_out);
    }
    Harness h;
    SubsamplingWeights w = make_subsampling(h, 2, 9, 4);  // expects 18 features, gets 20
    ggml_tensor * mel = h.random("mel", GGML_TYPE_F32, {100, 80, 1, 1});
    testing::internal::CaptureStderr();
    EXPECT_EQ(build_conformer_subsampling(h.ctx(), w, mel, ConvOptions{}, nullptr, "parakeet", nullptr), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("parakeet encoder: pre_encode_in mismatch: F'*C=20 but out_w expects 18"), std::string::npos)
        << err;
}

TEST(ConformerBlocks, DirectPointwiseSwitchAndNaming) {
    struct Case {
        const char * on;
        const char * off;
        const char * backend;
        bool expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, true}, {nullptr, nullptr, "CPU", true},  {nullptr, nullptr, "Vulkan0", false},
        {"1", nullptr, "Vulkan0", true},   {"0", nullptr, "Vulkan0", false}, {"", "1", "CPU", false},
        {nullptr, "yes", "CPU", false},    {"1", "1", "CPU", true},
    };
    for (const Case & c : cases) {
        if (c.on)
            setenv("TRANSCRIBE_CONV_DIRECT_PW", c.on, 1);
        else
            unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
        if (c.off)
            setenv("TRANSCRIBE_CONV_NO_DIRECT_PW", c.off, 1);
        else
            unsetenv("TRANSCRIBE_CONV_NO_DIRECT_PW");
        EXPECT_EQ(use_direct_pw_conv(c.backend), c.expected)
            << (c.on ? c.on : "-") << " " << (c.off ? c.off : "-") << " " << (c.backend ? c.backend : "null");
    }
    unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
    unsetenv("TRANSCRIBE_CONV_NO_DIRECT_PW");

    EXPECT_EQ(name_tensor(nullptr, "x"), nullptr);
    Harness h;
    ggml_tensor * t = h.random("t", GGML_TYPE_F32, {2});
    EXPECT_EQ(name_tensor(t, "enc.out"), t);
    EXPECT_STREQ(ggml_get_name(t), "enc.out");
}

// Chunked attention (a block-diagonal chunk mask instead of a window), on both attention
// paths, and positional keys handed in already projected (the embedding is then not read).
TEST(ConformerLayer, ChunkedAttentionAndProjectedPositions) {
    struct Case {
        const char * name;
        bool flash, projected;
    } cases[] = {{"chunked", false, false}, {"chunked, flash", true, false}, {"projected positions", false, true}};
    const int T = 6, chunk = 2, P = 2 * T - 1;
    std::vector<Pending> pending;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(13);
        LayerShape shape;
        ConformerLayer layer = make_layer(h, shape);
        const int d = shape.d, H = shape.H, hd = d / H;
        ggml_tensor * x = h.random("x", GGML_TYPE_F32, {d, T, 1}, 1.0f);
        ggml_tensor * pos = h.random("pos_emb", GGML_TYPE_F32, {d, P}, 1.0f);
        ConformerContext cc;
        cc.d_model = d;
        cc.n_head = H;
        cc.use_flash = c.flash;
        if (!c.projected) {
            std::vector<float> m(T * T, -INFINITY);
            for (int i = 0; i < T; ++i) {
                for (int j = 0; j < T; ++j) {
                    if (i / chunk == j / chunk) m[i * T + j] = 0.0f;
                }
            }
            cc.chunked = 1;
            cc.chunk_mask = h.values("chunk_mask", GGML_TYPE_F32, {T, T}, m);
        } else {
            // proj[h][p][i] = Σ_k W[h·hd + i][k] · pos[p][k], laid out [hd, P, H, 1].
            const std::vector<float> & w = h.host("linear_pos_w");
            const std::vector<float> & pe = h.host("pos_emb");
            std::vector<float> proj(static_cast<size_t>(hd) * P * H);
            for (int hh = 0; hh < H; ++hh) {
                for (int p = 0; p < P; ++p) {
                    for (int i = 0; i < hd; ++i) {
                        double s = 0;
                        for (int k = 0; k < d; ++k) s += w[(hh * hd + i) * d + k] * pe[p * d + k];
                        proj[(hh * P + p) * hd + i] = static_cast<float>(s);
                    }
                }
            }
            cc.pos_proj = h.values("pos_proj_given", GGML_TYPE_F32, {hd, P, H, 1}, proj);
        }
        ggml_tensor * unused = h.values("pos_unused", GGML_TYPE_F32, {d, P}, std::vector<float>(d * P, 0.0f));
        ggml_tensor * out = build_conformer_block(h.ctx(), x, c.projected ? unused : pos, layer, cc, nullptr);
        ASSERT_NE(out, nullptr);
        Pending p{c.name};
        p.got = h.compute({out});
        h.export_all(p.dir->path());
        write_cfg(*p.dir,
                  std::string("{\"d\": 8, \"H\": 2, \"K\": 5, \"chunked\": ") + (c.projected ? "0" : "1") + "}");
        pending.push_back(std::move(p));
    }
    ASSERT_EQ(pending.size(), std::size(cases));
    ASSERT_TRUE(run_oracle("oracle_conformer.py", oracle_cases(pending, "block")));
    for (const Pending & p : pending) {
        SCOPED_TRACE(p.label);
        EXPECT_CLOSE(p.got[0], expected(p, "out"), 2e-3f, 2e-3f);
    }
}
