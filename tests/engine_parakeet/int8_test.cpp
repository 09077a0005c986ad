// The Q8_0 package on the CPU: its Q8_0 matrices take the 8-bit product, which gives the tokens
// of the F16 copies the engine made before and an encoder output as close to the
// single-precision model's as theirs; pointwise convolutions stored in F32 or F16 keep their
// precision.
#include <gtest/gtest.h>

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "blocks/conformer_weights.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/simd_math.hpp"
#include "parakeet/parakeet.hpp"
#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "support/speech_like_audio.hpp"
#include "support/temp_dir.hpp"
#include "tiny_model.hpp"
#include "transcribe.h"
#include "support/eight_bit_output.hpp"
#include "support/relative_l2.hpp"
#include "support/repacked_weights.hpp"

namespace {

struct EightBitRun {
    std::vector<float> enc;
    std::vector<int32_t> ids;
    size_t int8_weights = 0;
    size_t stored_q8_0 = 0;  // the file's Q8_0 encoder tensors
    // Each layer's convolution module over the same input (conv_module_outputs).
    std::vector<std::vector<float>> conv_modules;
};

// Every layer's convolution module, as the encoder builds it on the CPU, over one input of
// random frames [d, 37]: the stage the pointwise convolutions make.
std::vector<std::vector<float>> conv_module_outputs(const transcribe::parakeet::ParakeetModel & m) {
    const auto & hp = m.hparams;
    const int64_t d = hp.d_model, t = 37;
    const std::vector<float> input = gguf_writer::random_values(91, static_cast<size_t>(d * t), 1.0f);
    ggml_backend_t cpu = m.backend_set.primary;
    std::vector<std::vector<float>> out;
    for (const transcribe::ConformerLayerWeights & w : m.weights.layers) {
        ggml_init_params ip{};
        ip.mem_size = 4u << 20;
        ip.no_alloc = true;
        ggml_context * ctx = ggml_init(ip);
        ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, t, 1);
        ggml_set_input(x);
        transcribe::ConformerContext cc;
        cc.d_model = static_cast<int>(d);
        cc.n_head = hp.n_heads;
        cc.conv_kernel = hp.conv_kernel;
        ggml_tensor * y = transcribe::build_conformer_conv_module(ctx, x, transcribe::conformer_view(w, false), cc);
        ggml_set_output(y);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        EXPECT_TRUE(ggml_gallocr_alloc_graph(alloc, gf));
        ggml_backend_tensor_set(x, input.data(), 0, input.size() * sizeof(float));
        EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
        std::vector<float> v(static_cast<size_t>(ggml_nelements(y)));
        ggml_backend_tensor_get(y, v.data(), 0, v.size() * sizeof(float));
        out.push_back(std::move(v));
        ggml_gallocr_free(alloc);
        ggml_free(ctx);
    }
    return out;
}

// Loads the file (with `env` set while loading) and runs the audio; the encoder output and the
// emitted token ids.
EightBitRun run_file(const std::filesystem::path & path, const char * env, const std::vector<float> & audio) {
    EightBitRun out;
    orvi::testing::LoadedModel l;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    if (env != nullptr) setenv(env, "1", 1);
    const transcribe_status st = orvi::testing::load_with_session(path, l, &sp);
    if (env != nullptr) unsetenv(env);
    EXPECT_EQ(st, TRANSCRIBE_OK);
    if (st != TRANSCRIBE_OK) return out;
    const auto & m = *dynamic_cast<transcribe::parakeet::ParakeetModel *>(l.model);
    out.int8_weights = orvi::testing::expect_repacked_as_stored(path, {&m.matrices});
    out.stored_q8_0 = orvi::testing::stored_q8_0_count(path, "enc.");
    out.conv_modules = conv_module_outputs(m);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = 4;
    EXPECT_EQ(orvi::testing::run_audio(l, audio, &rp), TRANSCRIBE_OK);
    const auto & s = *dynamic_cast<transcribe::parakeet::ParakeetSession *>(l.session);
    out.enc = s.enc_host;
    for (const auto & t : s.emitted) out.ids.push_back(t.id);
    return out;
}

// Widths that Q8_0 blocks divide: the model, feed-forward, subsampling output and the predictor
// and joint.
parakeet_test::TinySpec eight_bit_spec() {
    parakeet_test::TinySpec spec;
    spec.d = 64;
    spec.d_ff = 128;
    spec.channels = 16;
    spec.H = 32;
    spec.J = 32;
    spec.n_layers = 3;
    spec.joint_out_bias = gguf_writer::random_values(13, 16, 0.5f);
    spec.joint_out_bias[11] = 4.5f;  // blanks and tokens both
    return spec;
}

}  // namespace

TEST(ParakeetEightBit, Q8PackageKeepsTheHalfPrecisionTokens) {
    orvi::testing::SilentEngineLog quiet;
    orvi::testing::TempDir dir;
    parakeet_test::TinySpec spec = eight_bit_spec();
    std::filesystem::path paths[2];
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
        spec.matrix_type = type;
        const std::filesystem::path sub = dir.path() / ggml_type_name(type);
        std::filesystem::create_directories(sub);
        paths[type == GGML_TYPE_Q8_0] = parakeet_test::write_tiny(sub, spec);
    }
    const std::vector<float> audio = orvi::testing::speech_like_audio(32000);
    const EightBitRun f32 = run_file(paths[0], nullptr, audio);
    const EightBitRun int8 = run_file(paths[1], nullptr, audio);
    const EightBitRun f16 = run_file(paths[1], "TRANSCRIBE_NO_INT8", audio);
    // Nine matrices per layer and the subsampling output: what the file stores in Q8_0.
    EXPECT_EQ(int8.int8_weights, static_cast<size_t>(9 * spec.n_layers + 1));
    EXPECT_EQ(int8.int8_weights, int8.stored_q8_0);
    EXPECT_EQ(f16.int8_weights, 0u);
    ASSERT_FALSE(f16.ids.empty()) << "the fixture should emit tokens";
    EXPECT_EQ(int8.ids, f16.ids);
    ASSERT_EQ(int8.enc.size(), f32.enc.size());
    orvi::test::expect_eight_bit_output_close(int8.enc, f16.enc, f32.enc);
}

// A Q8_0 package whose pointwise convolutions are stored in F16: only its Q8_0 matrices take the
// 8-bit product. Each layer's convolution module, where the pointwise convolutions are, gives
// what the package's own values give (a file of the same values in F32) within single
// precision's rounding, and the encoder output is no further from them than the output with the
// F16 copies.
TEST(ParakeetEightBit, HalfPrecisionPointwiseConvolutionsKeepTheirPrecision) {
    orvi::testing::SilentEngineLog quiet;
    orvi::testing::TempDir dir;
    parakeet_test::TinySpec spec = eight_bit_spec();
    spec.matrix_type = GGML_TYPE_Q8_0;
    spec.pointwise_type = GGML_TYPE_F16;
    gguf_writer::GgufBuilder package;
    std::filesystem::create_directories(dir.path() / "q8");
    std::filesystem::create_directories(dir.path() / "exact");
    const std::filesystem::path q8 = parakeet_test::write_tiny(dir.path() / "q8", spec, &package);
    parakeet_test::TinySpec exact = spec;
    exact.matrix_type = GGML_TYPE_F32;
    exact.pointwise_type = GGML_TYPE_F32;
    exact.values_from = &package;
    const std::filesystem::path f32 = parakeet_test::write_tiny(dir.path() / "exact", exact);
    const std::vector<float> audio = orvi::testing::speech_like_audio(32000);
    const EightBitRun reference = run_file(f32, nullptr, audio);
    const EightBitRun on = run_file(q8, nullptr, audio);
    const EightBitRun off = run_file(q8, "TRANSCRIBE_NO_INT8", audio);
    EXPECT_EQ(on.int8_weights, static_cast<size_t>(9 * spec.n_layers + 1));  // the Q8_0 encoder matrices
    EXPECT_EQ(on.int8_weights, on.stored_q8_0);
    ASSERT_EQ(on.conv_modules.size(), static_cast<size_t>(spec.n_layers));
    ASSERT_EQ(reference.conv_modules.size(), on.conv_modules.size());
    for (size_t i = 0; i < on.conv_modules.size(); ++i) {
        const double l2 = orvi::test::relative_l2(on.conv_modules[i], reference.conv_modules[i]);
        std::printf("layer %zu convolution module relative L2 to the package's values: %.2e\n", i, l2);
        EXPECT_LT(l2, 1e-6) << "layer " << i;
    }
    ASSERT_EQ(on.enc.size(), reference.enc.size());
    ASSERT_EQ(off.enc.size(), reference.enc.size());
    const double l2_on = orvi::test::relative_l2(on.enc, reference.enc);
    const double l2_off = orvi::test::relative_l2(off.enc, reference.enc);
    std::printf("encoder relative L2 to the package's values: 8-bit path %.2e, F16 copies %.2e\n", l2_on, l2_off);
    EXPECT_LE(l2_on, l2_off);
    ASSERT_FALSE(reference.ids.empty()) << "the fixture should emit tokens";
    EXPECT_EQ(on.ids, reference.ids);
}

// Attention keeps the file's precision: a file of F32 matrices gives the encoder output of the
// single-precision attention, while a Q8_0 file's takes the integer products.
TEST(ParakeetEightBit, SinglePrecisionFilesKeepSinglePrecisionAttention) {
    orvi::testing::SilentEngineLog quiet;
    orvi::testing::TempDir dir;
    parakeet_test::TinySpec spec = eight_bit_spec();
    const std::vector<float> audio = orvi::testing::speech_like_audio(32000);
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        spec.matrix_type = type;
        const std::filesystem::path sub = dir.path() / ggml_type_name(type);
        std::filesystem::create_directories(sub);
        const std::filesystem::path path = parakeet_test::write_tiny(sub, spec);
        const EightBitRun plain = run_file(path, nullptr, audio);
        setenv("TRANSCRIBE_F32_ATTENTION", "1", 1);
        const EightBitRun single = run_file(path, nullptr, audio);
        unsetenv("TRANSCRIBE_F32_ATTENTION");
        ASSERT_FALSE(plain.enc.empty());
        if (type == GGML_TYPE_F32) {
            EXPECT_EQ(plain.enc, single.enc);
        } else if (transcribe::simd::have_avx2()) {
            EXPECT_NE(plain.enc, single.enc);
        }
    }
}
