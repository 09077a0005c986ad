// SANM layers against the PyTorch reference in oracle_sanm.py, and the position table.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>

#include "blocks/sanm.hpp"
#include "harness.hpp"
#include "support/python_oracle.hpp"

using namespace blocks_test;
using namespace transcribe;

namespace {

// One row of the MatchReference table. `wtype` applies to the projection, feed-forward and
// `attn_fsmn_w` weights; norm gains and biases stay in F32 whatever it says.
struct SanmCase {
    const char * name;
    // Chooses the builder. Rows with false also need `d_in` equal to the test's model width of 8,
    // as the rows below have.
    bool first;  // build_sanm_layer_in
    int d_in, kernel, T, B;
    bool flash, masks, norm_bias;
    ggml_type wtype;
    float tol;
};

// Registers a layer's tensors with the harness under fixed names. Without `norm_bias` the two norm
// bias members keep their default, so the builders see a layer that has none.
SanmLayerWeights make_weights(Harness & h, const SanmCase & c, int d, int d_ff) {
    SanmLayerWeights w;
    // Norm gains run from 0.75 to 1.25 and differ by channel: 1.25 at i = 0, about 1.16 at i = 1.
    // A gain that is skipped or applied to the wrong channel therefore changes the output.
    auto gain = [&](const std::string & name, int n) {
        std::vector<float> v(n);
        for (int i = 0; i < n; ++i) v[i] = 1.0f + 0.25f * std::cos(0.9f * i);
        return h.values(name, GGML_TYPE_F32, {n}, v);
    };
    w.norm_attn_w = gain("norm_attn_w", c.d_in);
    if (c.norm_bias) w.norm_attn_b = h.random("norm_attn_b", GGML_TYPE_F32, {c.d_in}, 0.1f);
    // One matrix gives query, key and value together, input width first as ggml orders dimensions:
    // for `d_in` 6 and `d` 8 it is {6, 24}.
    w.attn_qkv_w = h.random("attn_qkv_w", c.wtype, {c.d_in, 3 * d});
    w.attn_qkv_b = h.random("attn_qkv_b", GGML_TYPE_F32, {3 * d}, 0.1f);
    w.attn_out_w = h.random("attn_out_w", c.wtype, {d, d});
    w.attn_out_b = h.random("attn_out_b", GGML_TYPE_F32, {d}, 0.1f);
    w.attn_fsmn_w = h.random("attn_fsmn_w", c.wtype, {c.kernel, 1, d});
    w.norm_ffn_w = gain("norm_ffn_w", d);
    if (c.norm_bias) w.norm_ffn_b = h.random("norm_ffn_b", GGML_TYPE_F32, {d}, 0.1f);
    w.ffn_fc1_w = h.random("ffn_fc1_w", c.wtype, {d, d_ff});
    w.ffn_fc1_b = h.random("ffn_fc1_b", GGML_TYPE_F32, {d_ff}, 0.1f);
    w.ffn_fc2_w = h.random("ffn_fc2_w", c.wtype, {d_ff, d});
    w.ffn_fc2_b = h.random("ffn_fc2_b", GGML_TYPE_F32, {d}, 0.1f);
    return w;
}

}  // namespace

TEST(SanmLayers, MatchReference) {
    const SanmCase cases[] = {
        {"first layer, narrower input, fused attention", true, 6, 3, 5, 1, true, false, true, GGML_TYPE_F32, 1e-4f},
        {"first layer with d_in = d_model, no norm biases", true, 8, 3, 5, 1, false, false, false, GGML_TYPE_F32,
         1e-4f},
        {"layer, kernel 11 over 7 frames", false, 8, 11, 7, 1, false, false, true, GGML_TYPE_F32, 1e-4f},
        {"layer, kernel 1", false, 8, 1, 4, 1, true, false, true, GGML_TYPE_F32, 1e-4f},
        {"padded batch of two with both masks", false, 8, 5, 6, 2, true, true, true, GGML_TYPE_F32, 1e-4f},
        {"batch of two, fused attention", false, 8, 5, 6, 2, true, false, true, GGML_TYPE_F32, 1e-3f},
        {"half-precision weights", false, 8, 5, 6, 1, false, false, true, GGML_TYPE_F16, 2e-3f},
    };
    const int d = 8, d_ff = 12, heads = 2;
    // Holds a case's directory and output until the comparison after the loop. The directory has
    // to outlive the loop body because the oracle reads and writes there later.
    struct Done {
        std::unique_ptr<orvi::testing::TempDir> dir;
        std::vector<float> got;
    };
    std::vector<Done> done;
    std::vector<OracleCase> oracle;
    for (const SanmCase & c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(21);
        SanmLayerWeights w = make_weights(h, c, d, d_ff);
        ggml_tensor * x = h.random("x", GGML_TYPE_F32, {c.d_in, c.T, c.B}, 1.5f);
        SanmAttentionParams p;
        p.n_heads = heads;
        p.d_model = d;
        p.kernel_size = c.kernel;
        p.use_flash = c.flash;
        if (c.masks) {  // utterance 1 has two padded frames
            // Both masks are laid out utterance after utterance, so `c.T + t` addresses utterance
            // 1 and needs B of at least 2. With T = 6 the loop sets entries 10 and 11 of 12.
            std::vector<float> am(c.T * c.B, 0.0f), cm(c.T * c.B, 1.0f);
            for (int t = c.T - 2; t < c.T; ++t) {
                am[c.T + t] = -INFINITY;
                cm[c.T + t] = 0.0f;
            }
            // The dimensions of size 1 let one value per frame serve all heads and queries in
            // attention, and all channels in the convolution.
            p.attn_mask = h.values("attn_mask", GGML_TYPE_F32, {c.T, 1, 1, c.B}, am);
            p.conv_mask = h.values("conv_mask", GGML_TYPE_F32, {1, c.T, c.B}, cm);
        }
        ggml_tensor * y = c.first ? build_sanm_layer_in(h.ctx(), x, w, p) : build_sanm_layer(h.ctx(), x, w, p);
        ASSERT_EQ(y->ne[0], d);
        ASSERT_EQ(y->ne[1], c.T);
        ASSERT_EQ(y->ne[2], c.B);
        // The harness dies at the end of the iteration, so its output is copied out here and its
        // tensors are exported just below.
        Done r{std::make_unique<orvi::testing::TempDir>(), h.compute({y})[0]};
        h.export_all(r.dir->path());
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the oracle starts.
        std::ofstream(r.dir->path() / "cfg.json")
            << "{\"d_model\": " << d << ", \"heads\": " << heads << ", \"kernel\": " << c.kernel << ", \"B\": " << c.B
            << ", \"d_in\": " << c.d_in << "}";
        oracle.push_back({r.dir->path(), c.first ? "layer_in" : "layer"});
        done.push_back(std::move(r));
    }
    ASSERT_EQ(done.size(), std::size(cases));
    // One call covers all cases; the loop below then pairs `done[i]` with `cases[i]` by index.
    ASSERT_TRUE(run_oracle("oracle_sanm.py", oracle));
    for (size_t i = 0; i < done.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Closeness c =
            close_to(done[i].got, read_npy(done[i].dir->path() / "expected_out.npy"), cases[i].tol, cases[i].tol);
        EXPECT_TRUE(c.ok) << c.message;
    }
}

TEST(SanmLayers, HalfAndSinglePrecisionWeightsAgree) {
    // The same (half-representable) weights stored both ways give the same layer output, up to
    // the half-precision rounding of the activations that the CPU product applies.
    std::vector<float> outs[2];
    const ggml_type types[2] = {GGML_TYPE_F32, GGML_TYPE_F16};
    for (int i = 0; i < 2; ++i) {
        Harness h(33);
        // Both rounds draw the weights as F16, so the single-precision round starts from values
        // already rounded to half precision and only the storage type differs.
        SanmCase c{"", false, 8, 5, 6, 1, false, false, true, GGML_TYPE_F16, 0};
        SanmLayerWeights w16 = make_weights(h, c, 8, 12);  // values rounded to half precision
        // Copies the tensor handles, not the data; the loop below redirects the five matrices in
        // `w` to F32 twins, while norms and biases stay shared.
        SanmLayerWeights w = w16;
        if (types[i] == GGML_TYPE_F32) {
            for (ggml_tensor ** t : {&w.attn_qkv_w, &w.attn_out_w, &w.attn_fsmn_w, &w.ffn_fc1_w, &w.ffn_fc2_w}) {
                const std::string name = ggml_get_name(*t);
                std::vector<float> v = h.host(name);
                *t = h.values(name + "_f32", GGML_TYPE_F32, {(*t)->ne[0], (*t)->ne[1], (*t)->ne[2]}, v);
            }
        }
        ggml_tensor * x = h.random("x", GGML_TYPE_F32, {8, 6, 1}, 1.0f);
        SanmAttentionParams p{2, 8, 5, nullptr, nullptr, false};
        outs[i] = h.compute({build_sanm_layer(h.ctx(), x, w, p)})[0];
    }
    Closeness c = close_to(outs[1], outs[0], 3e-3f, 1e-3f);
    EXPECT_TRUE(c.ok) << c.message;
}

TEST(SanmPositionTable, SinesThenCosinesPerPosition) {
    std::vector<float> t;
    // Half of 560 is 280, so a row holds 280 sines, then 280 cosines. Positions count from 1,
    // which is why the first entry is sin(1) and not 0.
    sinusoid_position_table(t, 560, 3);
    ASSERT_EQ(t.size(), 560u * 3);
    EXPECT_NEAR(t[0], 0.841471f, 1e-6f);    // sin(1)
    EXPECT_NEAR(t[280], 0.540302f, 1e-6f);  // cos(1)
    EXPECT_NEAR(t[560], 0.909297f, 1e-6f);  // sin(2)
    // Column i of row r: sin((r + 1) · 10000^(-i / (half - 1))).
    for (int r = 0; r < 3; ++r) {
        for (int i : {1, 17, 139, 279}) {
            const double w = std::pow(10000.0, -static_cast<double>(i) / 279.0);
            EXPECT_NEAR(t[r * 560 + i], std::sin((r + 1) * w), 1e-6) << r << " " << i;
            EXPECT_NEAR(t[r * 560 + 280 + i], std::cos((r + 1) * w), 1e-6) << r << " " << i;
        }
    }

    // Stale contents of another size must be replaced. An odd width of 561 leaves a last column of
    // zeros, and the second row starts at 561, not 560.
    t.assign(5, 9.0f);
    sinusoid_position_table(t, 561, 2);
    ASSERT_EQ(t.size(), 561u * 2);
    EXPECT_EQ(t[560], 0.0f);
    EXPECT_EQ(t[561 + 560], 0.0f);
    EXPECT_NEAR(t[561], std::sin(2.0), 1e-6);

    // Widths 3 and 1 have halves of 1 and 0, for which the divisor `half - 1` is 0 or negative;
    // the table is then all zeros at its full size. A count of 0 gives an empty table.
    struct Degenerate {
        int dim, count;
        size_t size;
    } cases[] = {{3, 4, 12}, {560, 0, 0}, {1, 2, 2}};
    for (const Degenerate & c : cases) {
        // Seven nines match none of the expected sizes, so a call that returned early without
        // touching `t` would fail both checks.
        t.assign(7, 9.0f);
        sinusoid_position_table(t, c.dim, c.count);
        EXPECT_EQ(t.size(), c.size);
        for (float v : t) EXPECT_EQ(v, 0.0f);
    }
}
