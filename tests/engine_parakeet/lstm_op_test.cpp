// The LSTM step op against a double-precision LSTM cell over the same (half-precision rounded)
// weights: input and hidden widths with and without vector tails, F16 and F32 matrices, one and
// three threads; and the shapes it leaves to ggml's nodes.
#include <gtest/gtest.h>

#include <ggml-cpu.h>
#include <ggml.h>

#include <cmath>
#include <random>
#include <vector>

#include "parakeet/parakeet.hpp"

namespace {

using transcribe::parakeet::lstm_step;

// k and h are the input and hidden widths. type applies to the two weight matrices; the bias,
// input and state vectors are F32 in each case.
struct LstmCase {
    int64_t k, h;
    ggml_type type;
};

class LstmGraph {
public:
    LstmGraph() {
        ggml_init_params p{};
        // Tensor data, the graph and the work buffer of ggml_graph_compute_with_ctx all come out
        // of this pool, and the zeroed p leaves no_alloc false, so t->data can be written right
        // after creation. The largest case holds two 640 x 2560 F16 matrices, 2 * 3,276,800 bytes
        // or 6.25 MiB.
        p.mem_size = 64 << 20;
        ctx_ = ggml_init(p);
    }
    ~LstmGraph() { ggml_free(ctx_); }
    LstmGraph(const LstmGraph &) = delete;
    LstmGraph & operator=(const LstmGraph &) = delete;
    ggml_context * ctx() const { return ctx_; }

    // A tensor of uniform values in [-scale, scale]; `values` gets them as the tensor holds them.
    ggml_tensor * random(ggml_type type, int64_t ne0, int64_t ne1, float scale, std::vector<float> & values) {
        ggml_tensor * t = ggml_new_tensor_2d(ctx_, type, ne0, ne1);
        std::uniform_real_distribution<float> u(-scale, scale);
        values.resize(static_cast<size_t>(ne0 * ne1));
        for (size_t i = 0; i < values.size(); ++i) {
            const float v = u(rng_);
            if (type == GGML_TYPE_F16) {
                static_cast<ggml_fp16_t *>(t->data)[i] = ggml_fp32_to_fp16(v);
                // Read back after rounding, so the reference multiplies by the weights the op
                // sees. With the unrounded v the half-precision error would add up over as many as
                // 1280 products and could swamp the 1e-5 tolerance.
                values[i] = ggml_fp16_to_fp32(static_cast<ggml_fp16_t *>(t->data)[i]);
            } else {
                static_cast<float *>(t->data)[i] = v;
                values[i] = v;
            }
        }
        return t;
    }

private:
    ggml_context * ctx_ = nullptr;
    std::mt19937 rng_{7};
};

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

TEST(LstmStep, MatchesTheCellInDoublePrecision) {
    if (!transcribe::parakeet::lstm_step_available()) GTEST_SKIP() << "the op needs AVX2, FMA and F16C";
    // Against vectors of 8 floats, 5 and 3 are all tail, 13 and 37 are whole vectors plus 5, and
    // 16, 40, 640, 24 and 8 leave no tail.
    const LstmCase cases[] = {{5, 3, GGML_TYPE_F32},
                              {16, 13, GGML_TYPE_F16},
                              {40, 37, GGML_TYPE_F16},
                              {640, 640, GGML_TYPE_F16},
                              {24, 8, GGML_TYPE_F32}};
    for (const LstmCase & c : cases) {
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(::testing::Message()
                         << "k " << c.k << " h " << c.h << " " << ggml_type_name(c.type) << " threads " << threads);
            LstmGraph g;
            std::vector<float> wx, wh, bias, x, h, cell;
            // Large enough inputs that the gates reach both ends of their squashing functions.
            ggml_tensor * twx = g.random(c.type, c.k, 4 * c.h, 1.0f, wx);
            ggml_tensor * twh = g.random(c.type, c.h, 4 * c.h, 1.0f, wh);
            ggml_tensor * tb = g.random(GGML_TYPE_F32, 4 * c.h, 1, 2.0f, bias);
            ggml_tensor * tx = g.random(GGML_TYPE_F32, c.k, 1, 1.0f, x);
            ggml_tensor * th = g.random(GGML_TYPE_F32, c.h, 1, 1.0f, h);
            ggml_tensor * tc = g.random(GGML_TYPE_F32, c.h, 1, 3.0f, cell);
            ggml_tensor * out = lstm_step(g.ctx(), twx, twh, tb, ggml_reshape_1d(g.ctx(), tx, c.k),
                                          ggml_reshape_1d(g.ctx(), th, c.h), ggml_reshape_1d(g.ctx(), tc, c.h));
            ASSERT_NE(out, nullptr);
            ggml_cgraph * graph = ggml_new_graph(g.ctx());
            ggml_build_forward_expand(graph, out);
            ASSERT_EQ(ggml_graph_compute_with_ctx(g.ctx(), graph, threads), GGML_STATUS_SUCCESS);
            const auto * got = static_cast<const float *>(out->data);
            for (int64_t j = 0; j < c.h; ++j) {
                double gate[4];
                for (int q = 0; q < 4; ++q) {
                    // The four gates are stacked as blocks of h rows. With k = 5 and h = 3, gate 2
                    // of unit 1 is row 7, whose input weights start at wx[35].
                    const int64_t r = q * c.h + j;
                    double s = bias[static_cast<size_t>(r)];
                    for (int64_t i = 0; i < c.k; ++i)
                        s += double(wx[static_cast<size_t>(r * c.k + i)]) * x[static_cast<size_t>(i)];
                    for (int64_t i = 0; i < c.h; ++i)
                        s += double(wh[static_cast<size_t>(r * c.h + i)]) * h[static_cast<size_t>(i)];
                    gate[q] = s;
                }
                // Gate order is input, forget, candidate, output. The output gate multiplies tanh
                // of the new cell value, so c_new has to come first.
                const double c_new =
                    sigmoid(gate[1]) * cell[static_cast<size_t>(j)] + sigmoid(gate[0]) * std::tanh(gate[2]);
                const double h_new = sigmoid(gate[3]) * std::tanh(c_new);
                // out holds h new hidden values followed by h new cell values. The bound is
                // absolute near zero and grows with the magnitude: 1e-5 at 0, 3e-5 at 2.
                ASSERT_NEAR(got[j], h_new, 1e-5 * (1 + std::fabs(h_new))) << "h at " << j;
                ASSERT_NEAR(got[c.h + j], c_new, 1e-5 * (1 + std::fabs(c_new))) << "c at " << j;
            }
        }
    }
}

TEST(LstmStep, LeavesOtherShapesAndTypesToGgml) {
    LstmGraph g;
    std::vector<float> v;
    // Used as both matrices, since k and h are both 8: rows of 8, and 4 * 8 = 32 of them.
    ggml_tensor * w = g.random(GGML_TYPE_F32, 8, 32, 1.0f, v);
    ggml_tensor * b = g.random(GGML_TYPE_F32, 32, 1, 1.0f, v);
    ggml_tensor * x = ggml_reshape_1d(g.ctx(), g.random(GGML_TYPE_F32, 8, 1, 1.0f, v), 8);
    ggml_tensor * s = ggml_reshape_1d(g.ctx(), g.random(GGML_TYPE_F32, 8, 1, 1.0f, v), 8);
    ggml_tensor * short_bias = g.random(GGML_TYPE_F32, 31, 1, 1.0f, v);
    ggml_tensor * wide_x = ggml_reshape_1d(g.ctx(), g.random(GGML_TYPE_F32, 9, 1, 1.0f, v), 9);
    EXPECT_EQ(lstm_step(g.ctx(), w, w, short_bias, x, s, s), nullptr);
    EXPECT_EQ(lstm_step(g.ctx(), w, w, b, wide_x, s, s), nullptr);
    // A quantised matrix of the right shape.
    ggml_tensor * q8 = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_Q8_0, 32, 128);
    // The widths are 32 here because Q8_0 stores blocks of 32 values, so a row of 8 could not be
    // quantised. The other inputs fit, which leaves the type of q8 as the reason to refuse.
    ggml_tensor * w32 = g.random(GGML_TYPE_F32, 32, 128, 1.0f, v);
    ggml_tensor * b128 = g.random(GGML_TYPE_F32, 128, 1, 1.0f, v);
    ggml_tensor * s32 = ggml_reshape_1d(g.ctx(), g.random(GGML_TYPE_F32, 32, 1, 1.0f, v), 32);
    EXPECT_EQ(lstm_step(g.ctx(), q8, w32, b128, s32, s32, s32), nullptr);
    // Where the op is unavailable a null result says nothing about shapes. Where it is available,
    // this call shows that w, b, x and s are acceptable together, so the first two nulls above
    // came from the one changed input.
    if (transcribe::parakeet::lstm_step_available()) {
        EXPECT_NE(lstm_step(g.ctx(), w, w, b, x, s, s), nullptr);
    } else {
        EXPECT_EQ(lstm_step(g.ctx(), w, w, b, x, s, s), nullptr);
    }
}

}  // namespace
