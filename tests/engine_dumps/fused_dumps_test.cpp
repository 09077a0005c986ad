// Tensor dumps of the families whose norms the next product takes itself (the 8-bit product of
// Q8_0 matrices, the halves layout of F16 ones): each dump is written on the fused path too, with
// the values of the unfused path's dump (the same file with the fusing product turned off)
// within the rounding that separates the two paths: the 8-bit path against ggml's Q8_0 product
// (inputs rounded to 8 bits) or F16 copies, the halves layout against ggml's F16 product.
#include "blocks/int8_product.hpp"
#include "debug.hpp"
#include "engine_canary/tiny_model.hpp"
#include "engine_cohere/tiny_cohere.hpp"
#include "engine_moonshine_streaming/tiny_moonshine_streaming.hpp"
#include "engine_whisper/tiny_model.hpp"
#include "support/conformer_q8.hpp"
#include "support/engine_fixture.hpp"
#include "support/engine_model.hpp"
#include "support/relative_l2.hpp"
#include "support/speech_like_audio.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orvi::testing::ScopedEnvVar;
using orvi::testing::TempDir;

// The product that takes the norm: switched off for the unfused run.
enum class Fusion { EightBit, HalfSteps };

struct DumpCase {
    const char* label;
    Fusion fusion;
    std::function<fs::path(const fs::path&)> write;  // the model file, written into the folder
    std::vector<std::string> dumps;
    double tolerance;  // relative L2 between the two paths' dumps
    const char* language = nullptr;
    bool whisper = false;  // one greedy attempt a window (a fallback would sample at random)
};

std::vector<float> read_floats(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> v;
    if (!in) return v;
    in.seekg(0, std::ios::end);
    v.resize(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

// One run of the model, with dumps into `dumps` unless it is empty, on the fused path or with its
// product turned off; the transcript.
std::string run_model(const DumpCase& c, const fs::path& model, const fs::path& dumps, bool fused) {
    ScopedEnvVar no_int8("TRANSCRIBE_NO_INT8", !fused && c.fusion == Fusion::EightBit ? "1" : nullptr);
    transcribe::set_half_products(fused || c.fusion != Fusion::HalfSteps);
    ScopedEnvVar dir("TRANSCRIBE_DUMP_DIR", dumps.empty() ? nullptr : dumps.c_str());
    transcribe::dump_reset_for_tests();
    std::string text;
    {
        orvi::testing::LoadedModel l;
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 1;
        EXPECT_EQ(orvi::testing::load_with_session(model, l, &sp), TRANSCRIBE_OK);
        if (l.session != nullptr) {
            transcribe_run_params rp;
            transcribe_run_params_init(&rp);
            rp.language = c.language;
            transcribe_whisper_run_ext ext;
            transcribe_whisper_run_ext_init(&ext);
            ext.temperature_increment = 0.0f;
            if (c.whisper) rp.ext = &ext;
            EXPECT_TRUE(
                orvi::testing::ok_or_cut(orvi::testing::run_audio(l, orvi::testing::speech_like_audio(16000), &rp)));
            text = transcribe_result_text(l.session);
        }
    }
    transcribe::set_half_products(true);
    transcribe::dump_reset_for_tests();
    return text;
}

fs::path write_whisper(const fs::path& dir, ggml_type type) {
    whisper_test::Geometry g;
    g.matrix_type = type;
    g.n_text_ctx = 64;  // a short context ends the window after a few dozen steps
    gguf_writer::GgufBuilder b;
    whisper_test::fill_gguf(b, g);
    const fs::path path = dir / "whisper.gguf";
    std::string error;
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

fs::path write_canary(const fs::path& dir) {
    canary_test::TinySpec s;
    s.d = 64, s.d_ff = 128;  // rows of whole 32-value blocks
    s.matrix_type = GGML_TYPE_Q8_0;
    return canary_test::write_tiny(dir, s);
}

fs::path write_cohere(const fs::path& dir) {
    namespace ch = orvi::testing::cohere;
    ch::TinySpec s;
    s.d = 32, s.d_ff = 64, s.D = 32, s.inner = 64;  // rows of whole 32-value blocks
    orvi::testing::quantise_conformer_matrices(s.replaced, s.enc_layers, s.channels, s.d, s.d_ff);
    s.replaced["enc_dec_proj.weight"] = {GGML_TYPE_Q8_0, {s.d, s.D}};
    for (int32_t i = 0; i < s.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        for (const char* a : {"self_attn.", "cross_attn."})
            for (const char* n : {"q", "k", "v", "out"})
                s.replaced[p + a + n + ".weight"] = {GGML_TYPE_Q8_0, {s.D, s.D}};
        s.replaced[p + "ff.dense_in.weight"] = {GGML_TYPE_Q8_0, {s.D, s.inner}};
        s.replaced[p + "ff.dense_out.weight"] = {GGML_TYPE_Q8_0, {s.inner, s.D}};
    }
    s.replaced["dec.embed.token.weight"] = {GGML_TYPE_Q8_0, {s.D, orvi::testing::cohere::kV}};  // the tied head
    gguf_writer::GgufBuilder b;
    ch::build_tiny(b, s);
    const fs::path path = dir / "cohere.gguf";
    std::string error;
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

fs::path write_moonshine_streaming(const fs::path& dir, ggml_type type) {
    namespace ms = orvi::testing::moonshine_streaming;
    ms::TinySpec s;
    s.matrix_type = type;
    // Rows of whole 32-value blocks; the convolutions in single precision.
    s.E = 32, s.enc_head_dim = 16, s.enc_ffn = 64, s.frame_len = 64, s.dec_ffn = 64;
    s.conv_type = GGML_TYPE_F32;
    if (type == GGML_TYPE_Q8_0 && !transcribe::int8_repacks_heads()) s.head_type = GGML_TYPE_F32;
    gguf_writer::GgufBuilder b;
    ms::build_tiny(b, s);
    const fs::path path = dir / "moonshine_streaming.gguf";
    std::string error;
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

class FusedDumps : public ::testing::TestWithParam<DumpCase> {};

TEST_P(FusedDumps, AreWrittenWithTheUnfusedValues) {
    const DumpCase& c = GetParam();
    if (c.fusion == Fusion::HalfSteps && !transcribe::int8::avx2_available())
        GTEST_SKIP() << "the halves layout runs where the AVX2 kernels do";
    TempDir dir;
    const fs::path model = c.write(dir.path());
    const fs::path fused = dir.path() / "fused", plain = dir.path() / "plain";
    fs::create_directories(fused);
    fs::create_directories(plain);
    const std::string text = run_model(c, model, fused, true);
    run_model(c, model, plain, false);
    // Dumps leave the run's result as it is.
    EXPECT_EQ(run_model(c, model, {}, true), text);
    for (const std::string& name : c.dumps) {
        const std::vector<float> want = read_floats(plain / (name + ".f32"));
        const std::vector<float> got = read_floats(fused / (name + ".f32"));
        ASSERT_FALSE(want.empty()) << name << " is not dumped on the unfused path";
        ASSERT_EQ(got.size(), want.size()) << name << " on the fused path";
        EXPECT_TRUE(fs::exists(fused / (name + ".json"))) << name;
        const double l2 = orvi::test::relative_l2(got, want);
        EXPECT_LE(l2, c.tolerance) << name;
        std::printf("%s %s: relative L2 %.3g\n", c.label, name.c_str(), l2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, FusedDumps,
    ::testing::Values(DumpCase{"whisper_f16_halves",
                               Fusion::HalfSteps,
                               [](const fs::path& d) { return write_whisper(d, GGML_TYPE_F16); },
                               {"dec.out_before_head", "dec.logits_raw"},
                               1e-3,
                               "en",
                               true},
                      DumpCase{"whisper_q8_0",
                               Fusion::EightBit,
                               [](const fs::path& d) { return write_whisper(d, GGML_TYPE_Q8_0); },
                               {"dec.out_before_head", "dec.logits_raw"},
                               2e-2,
                               "en",
                               true},
                      DumpCase{"canary_q8_0",
                               Fusion::EightBit,
                               write_canary,
                               {"enc.block.0.out", "enc.block.1.out", "enc.native", "enc.final"},
                               2e-3,
                               "en"},
                      DumpCase{"cohere_q8_0",
                               Fusion::EightBit,
                               write_cohere,
                               {"enc.block.0.out", "enc.final", "enc_dec_proj.out", "dec.out_before_head"},
                               2e-2,
                               "en"},
                      DumpCase{"moonshine_streaming_f16_halves",
                               Fusion::HalfSteps,
                               [](const fs::path& d) { return write_moonshine_streaming(d, GGML_TYPE_F16); },
                               {"dec.out_before_head", "dec.logits_raw"},
                               1e-3},
                      DumpCase{"moonshine_streaming_q8_0",
                               Fusion::EightBit,
                               [](const fs::path& d) { return write_moonshine_streaming(d, GGML_TYPE_Q8_0); },
                               {"enc.final", "dec.out_before_head", "dec.logits_raw"},
                               2e-2}),
    [](const ::testing::TestParamInfo<DumpCase>& i) { return std::string(i.param.label); });

}  // namespace
