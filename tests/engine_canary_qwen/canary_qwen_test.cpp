// Canary-Qwen family: the key, tokenizer and weight checks, the load-time rewrites and context
// limits, the chat template against a textbook byte-level BPE and the whole model (conformer
// encoder, projection and greedy language-model decoding) against the PyTorch reference in
// oracle_canary_qwen.py, the graph builders' refusals, the run's context, end and failure paths,
// and batches on both paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "api.hpp"
#include "support/conformer_q8.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/lm_family.hpp"
#include "canary_qwen/canary_qwen.hpp"
#include "debug.hpp"
#include "engine_canary_qwen/tiny_canary_qwen.hpp"
#include "support/engine_fixture.hpp"
#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "support/python_oracle.hpp"
#include "support/speech_like_audio.hpp"
#include "support/repacked_weights.hpp"
#include "transcribe.h"

using namespace transcribe;
using namespace transcribe::canary_qwen;
using orvi::testing::EngineLogCapture;
using orvi::testing::run_audio;
using orvi::testing::ScopedEnvVar;
using orvi::testing::speech_like_audio;
using orvi::testing::TempDir;

namespace {

using namespace orvi::testing::canary_qwen;
using B = gguf_writer::GgufBuilder;

// The file name depends on the seed alone, so two specs with the same seed in one directory share
// a path and the later write replaces the earlier file. Pass `keep` to hold on to the builder
// after the call: the oracle test writes the same weights out again from it. A failed write is
// reported with EXPECT, since ASSERT cannot be used in a function that returns a value, so the
// path comes back either way.
std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s, B * keep = nullptr,
                                 Shapes * shapes = nullptr) {
    B local;
    B & b = keep != nullptr ? *keep : local;
    build_tiny(b, s, shapes);
    const auto path = dir / ("canary-qwen-" + std::to_string(s.seed) + ".gguf");
    std::string error;
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

// Adds this family's types to the shared fixture. Both accessors dereference the result of a
// dynamic_cast, so they may be used only after a load has succeeded and a session exists.
struct Loaded : orvi::testing::LoadedModel {
    CanaryQwenModel & m() const { return *dynamic_cast<CanaryQwenModel *>(model); }
    CanaryQwenSession & s() const { return *dynamic_cast<CanaryQwenSession *>(session); }
};

// An `n_ctx` of 0 leaves the context to the model: the tests below then see a limit equal to the
// position count and a cache of 2048 rows. `kv_type` 0 gives an F16 cache, which
// ContextRuleAndCacheReuse checks. One thread is used whatever the machine offers.
transcribe_status load_file(const std::filesystem::path & path, Loaded & out, int32_t n_ctx = 0, int32_t kv_type = 1) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    return orvi::testing::load_with_session(path, out, &sp);
}

// Loads without creating a session, for specs whose load is expected to fail. The pointer starts
// out null, so the free call after a refused load never sees an uninitialised value.
transcribe_status load_status(const TinySpec & spec, const TempDir & dir) {
    transcribe_model * model = nullptr;
    const transcribe_status st = transcribe_model_load_file(write_tiny(dir.path(), spec).c_str(), nullptr, &model);
    transcribe_model_free(model);
    return st;
}

// With random weights a decode may never produce the end of stream and then stops at the token
// budget. Such a truncated run still has its tokens and text, so tests that are not about
// truncation accept both outcomes.
bool usable(transcribe_status st) { return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED; }

// A model whose greedy decode meets the end of stream after some tens of tokens, for the tests
// that decode many times.
TinySpec short_spec() {
    TinySpec s;
    s.eos_gain = 4.0f;
    return s;
}

// ---------------------------------------------------------------------------------------------

TEST(CanaryQwenLoad, DefaultsLimitsAndRewrites) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const CanaryQwenModel & m = l.m();
    EXPECT_EQ(m.variant, "canary-qwen-2.5b");
    EXPECT_EQ(m.sample_rate, 16000);
    EXPECT_NE(m.features & (1u << 3), 0u);
    EXPECT_TRUE(m.has_context_limit);
    // The limit is the tiny model's position count, while the cache checked further down has 2048
    // rows, so the two numbers must not be taken for one another.
    EXPECT_EQ(m.n_ctx_max, 400);
    EXPECT_EQ(m.prompt_reserve, 32);
    EXPECT_EQ(m.generation_reserve, 256);
    EXPECT_DOUBLE_EQ(m.audio_ms_per_token, 80.0);
    // Elements per cached position: key and value (2), times 2 layers, times 2 key/value heads,
    // times a head width of 8, which is 64.
    EXPECT_EQ(m.kv_elements_per_token, 2 * 2 * 2 * 8);
    // Positions left for audio are 400 - (32 + 256) = 112. One audio token covers 8 frames of 160
    // samples, or 80 ms at 16 kHz, so the limit is 112 * 80 = 8960 ms.
    EXPECT_EQ(m.max_audio_ms, 8LL * 160 * (400 - 288) * 1000 / 16000);
    EXPECT_EQ(m.hparams.perception_dim, 32);
    EXPECT_EQ(m.chat.im_start, vocab().im_start);
    EXPECT_EQ(m.chat.im_end, vocab().im_end);
    EXPECT_EQ(m.tok.tokens[static_cast<size_t>(m.chat.user)], "user");
    EXPECT_EQ(m.tok.tokens[static_cast<size_t>(m.chat.assistant)], "assistant");
    EXPECT_EQ(l.s().kv_cache.n_ctx, 2048);
    EXPECT_FALSE(l.s().flash_attn_enc);
    EXPECT_TRUE(l.s().flash_attn_dec);
    for (const auto & layer : m.weights.enc_layers) {
        ASSERT_NE(layer.bn_scale, nullptr);
        ASSERT_NE(layer.bn_shift, nullptr);
        // Folded: scale = gamma / sqrt(var + 1e-5), shift = beta - mean * scale.
        std::vector<float> g(16), b(16), mu(16), var(16), sc(16), sh(16);
        // Fetches the stored batch-norm values together with the two folded tensors, 16 floats
        // apiece because the encoder is 16 wide. The file's own four tensors must therefore still
        // be readable after the load-time fold.
        for (auto [t, v] : {std::pair{layer.bn_w, &g}, {layer.bn_b, &b}, {layer.bn_mean, &mu}, {layer.bn_var, &var},
                            {layer.bn_scale, &sc}, {layer.bn_shift, &sh}})
            ggml_backend_tensor_get(t, v->data(), 0, 16 * sizeof(float));
        for (size_t c = 0; c < 16; ++c) {
            // Folding turns gamma * (x - mean) / sqrt(var) + beta into scale * x + shift. With
            // gamma 2, variance 4, mean 3 and beta 1, scale is about 1 and shift about 1 - 3 * 1 =
            // -2. The expected value is worked out in double, so the tolerance covers the engine's
            // float rounding.
            const double scale = g[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
            EXPECT_NEAR(sc[c], scale, 1e-5);
            EXPECT_NEAR(sh[c], b[c] - mu[c] * scale, 1e-5);
        }
    }
    for (const auto & layer : m.weights.dec_layers) {
        ASSERT_NE(layer.lm.ffn_gate_up, nullptr);
        // The gate and up matrices have 48 rows each and are stacked into one tensor of 96 rows,
        // so a single product can give both halves of the feed-forward input.
        EXPECT_EQ(layer.lm.ffn_gate_up->ne[1], 2 * 48);
    }
}

TEST(CanaryQwenLoad, ContextLimitsFollowThePositionCount) {
    TempDir dir;
    const struct {
        int32_t max_pos, hop;
        int64_t max_audio_ms;
    } cases[] = {{4096, 160, 304640},
                 {288, 160, 0},
                 // A product past 2^63 is held there.
                 {2147483647, 2147483647, std::numeric_limits<int64_t>::max() / 16000}};
    // The first case leaves 4096 - 288 = 3808 positions at 80 ms, which is 304640 ms. The second
    // has exactly the reserved 288 positions and so no room for audio: the limit is 0, yet the
    // load succeeds and has_context_limit stays true. In the third the product is held at the
    // largest int64 before the division by the sample rate, hence the maximum divided by 16000.
    for (const auto & c : cases) {
        TinySpec spec;
        spec.max_pos = c.max_pos;
        spec.tweak = [hop = c.hop](B & b) { b.set_u32("stt.frontend.hop_length", static_cast<uint32_t>(hop)); };
        // The seed is part of the file name, so a seed taken from the position count gives every
        // case its own file in the shared directory.
        spec.seed = 50 + static_cast<uint64_t>(c.max_pos);
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
        EXPECT_EQ(l.m().max_audio_ms, c.max_audio_ms);
        EXPECT_TRUE(l.m().has_context_limit);
        EXPECT_EQ(l.m().n_ctx_max, c.max_pos);
    }
}

TEST(CanaryQwenLoad, MissingOutputWidthMeansTheHiddenSize) {
    TempDir dir;
    TinySpec spec;
    // Two keys are left out but a single error line is expected below: the missing width is
    // reported and replaced by the decoder's hidden size, 32, while the missing window adds
    // nothing at error level.
    spec.left_out = {"output_dim", "frontend.window"};
    EngineLogCapture log{LOG_ERROR};
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    EXPECT_EQ(l.m().hparams.perception_dim, 32);
    ASSERT_EQ(log.lines().size(), 1u) << log.all();
    EXPECT_TRUE(log.contains("stt.canary_qwen.perception.output_dim")) << log.all();
}

// One edit to an otherwise valid tiny model, and a piece of the log text that the refusal must
// contain. The label becomes the test's name, so it has to be unique and made of letters, digits
// and underscores.
struct BadCase {
    const char * label;
    std::function<void(B &)> tweak;
    const char * message;
};

class CanaryQwenBadModel : public ::testing::TestWithParam<BadCase> {};

TEST_P(CanaryQwenBadModel, IsRefusedWithItsMessage) {
    TempDir dir;
    TinySpec spec;
    spec.tweak = GetParam().tweak;
    // Captures warnings as well as errors, so a case pins the wording of its message but not which
    // of the two levels carries it.
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    EXPECT_EQ(load_status(spec, dir), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains(GetParam().message)) << log.all();
}

const std::string kDec = "stt.canary_qwen.decoder.";

// Renames the piece instead of removing it. The vocabulary keeps its length and the other ids stay
// put, so the load gets past the vocabulary size check and fails on the chat-template lookup.
std::vector<std::string> pieces_without(const std::string & piece) {
    auto p = vocab().pieces;
    for (auto & x : p)
        if (x == piece) x = "<|gone|>";
    return p;
}

// Since the message is checked along with the status, a case also shows which check caught it, and
// an edit must not trip an earlier check first. In head_product_overflow, 536870912 * 8 is 2^32,
// which a 32-bit int cannot hold. The cases with 100000000 layers expect the count to be refused
// against what the file contains. In required_type the value 2 is right and only its stored
// integer type is wrong.
INSTANTIATE_TEST_SUITE_P(
    Checks, CanaryQwenBadModel,
    ::testing::Values(
        BadCase{"direct_concat", [](B & b) { b.set_u32("stt.canary_qwen.perception.output_dim", 16); },
                "canary_qwen: perception.output_dim(16) must equal dec.hidden(32) for direct concat into LM embedding "
                "stream"},
        BadCase{"locator_negative", [](B & b) { b.set_i32("stt.canary_qwen.perception.audio_locator_id", -1); },
                "canary_qwen: audio_locator_id must be >= 0"},
        BadCase{"locator_string", [](B & b) { b.set_string("stt.canary_qwen.perception.audio_locator_id", "7"); },
                "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        BadCase{"encoder_heads_zero", [](B & b) { b.set_u32("stt.canary_qwen.encoder.n_heads", 0); },
                "canary_qwen: encoder hparams must be positive"},
        BadCase{"kv_heads_zero", [](B & b) { b.set_u32(kDec + "n_kv_heads", 0); }, "dec.n_kv_heads must be positive"},
        BadCase{"gqa", [](B & b) { b.set_u32(kDec + "n_kv_heads", 3); },
                "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
        BadCase{"head_product", [](B & b) { b.set_u32(kDec + "head_dim", 16); },
                "canary_qwen: dec.n_heads(4) * dec.head_dim(16) != dec.hidden(32)"},
        BadCase{"head_product_overflow", [](B & b) { b.set_u32(kDec + "n_heads", 536870912); },
                "canary_qwen: dec.n_heads(536870912) * dec.head_dim(8) != dec.hidden(32)"},
        BadCase{"head_dim_negative",
                [](B & b) {
                    // Minus 4 times minus 8 is 32, exactly the hidden size, so comparing the
                    // product alone would accept this model. The sign has to be checked too. The
                    // keys are written as unsigned values and read back as negative numbers, as
                    // the expected message shows.
                    b.set_u32(kDec + "n_heads", static_cast<uint32_t>(-4));
                    b.set_u32(kDec + "head_dim", static_cast<uint32_t>(-8));
                },
                "canary_qwen: dec.n_heads(-4) * dec.head_dim(-8) != dec.hidden(32)"},
        BadCase{"geometry", [](B & b) { b.set_u32("stt.frontend.num_mels", 80); },
                "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
        BadCase{"no_pad_mode", [](B & b) { b.remove_key("stt.frontend.pad_mode"); }, "stt.frontend.pad_mode"},
        BadCase{"required_type", [](B & b) { b.set_i32(kDec + "n_layers", 2); }, "stt.canary_qwen.decoder.n_layers"},
        BadCase{"vocab", [](B & b) { b.set_u32(kDec + "vocab_size", 293); },
                "canary_qwen: tokenizer vocab (292) != decoder vocab_size (293)"},
        BadCase{"no_eos", [](B & b) { b.remove_key("tokenizer.ggml.eos_token_id"); },
                "canary_qwen: GGUF tokenizer has no eos_token_id"},
        BadCase{"no_im_end", [](B & b) { b.set_string_array("tokenizer.ggml.tokens", pieces_without("<|im_end|>")); },
                "canary_qwen: chat-template piece \"<|im_end|>\" not in tokenizer"},
        BadCase{"no_encoder", [](B & b) { b.remove_key("tokenizer.ggml.merges"); },
                "canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time"},
        BadCase{"encoder_layers_beyond_the_tensors",
                [](B & b) { b.set_u32("stt.canary_qwen.encoder.n_layers", 100000000); }, "exceeds the file's"},
        BadCase{"decoder_layers_beyond_the_tensors", [](B & b) { b.set_u32(kDec + "n_layers", 100000000); },
                "exceeds the file's"},
        BadCase{"window_longer_than_fft", [](B & b) { b.set_u32("stt.frontend.win_length", 600); },
                "canary_qwen: front-end settings are not usable"},
        BadCase{"window_f16", [](B & b) { b.add_random_tensor("frontend.window", GGML_TYPE_F16, {400}, 5, 0.5f); },
                "frontend.window"}),
    [](const ::testing::TestParamInfo<BadCase> & i) { return std::string(i.param.label); });

TEST(CanaryQwenLoad, WeightTypesShapesAndLayerCount) {
    TempDir dir;
    const struct {
        const char * tensor;
        ggml_type type;
        std::vector<int64_t> ne;
        const char * message;
    } cases[] = {
        {"dec.blocks.0.attn.k.weight", GGML_TYPE_F32, {32, 32}, "ne[1]"},
        {"dec.output_norm.weight", GGML_TYPE_F16, {32}, "dec.output_norm.weight"},
        {"enc.proj.weight", GGML_TYPE_F32, {16, 16}, "enc.proj.weight"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.tensor);
        TinySpec spec;
        // Changes the tensor alone and leaves the keys as they were, so the file contradicts its
        // own description. The key matrix should have 2 * 8 = 16 rows and gets 32, the projection
        // should have 32 rows and gets 16, and the norm has the right shape but a type that is
        // refused.
        spec.replaced[c.tensor] = {c.type, c.ne};
        EngineLogCapture log{LOG_ERROR, LOG_WARN};
        EXPECT_EQ(load_status(spec, dir), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
    TinySpec no_layers;
    // Zero decoder layers leave the file consistent with its keys, so this needs a refusal of its
    // own rather than a tensor mismatch. Only the status is checked here.
    no_layers.dec_layers = 0;
    EngineLogCapture log{LOG_ERROR};
    EXPECT_EQ(load_status(no_layers, dir), TRANSCRIBE_ERR_GGUF_LOAD);
}

TEST(CanaryQwenLoad, HalfConvolutionsAndBf16MatricesAreWidenedOnTheCpu) {
    TempDir dir;
    TinySpec spec;
    spec.replaced["enc.blocks.0.conv.depthwise.weight"] = {GGML_TYPE_F16, {3, 1, 16}};
    spec.replaced["enc.blocks.1.conv.pointwise2.weight"] = {GGML_TYPE_F16, {1, 16, 16}};
    // Both halves of layer 1's feed-forward input are BF16, so the tensor merged from them has to
    // come out as F32 too. Together with the projection they make the three BF16 promotions
    // expected in the log; the two convolution kernels above are the F16 ones.
    spec.replaced["dec.blocks.1.ffn.gate.weight"] = {GGML_TYPE_BF16, {32, 48}};
    spec.replaced["dec.blocks.1.ffn.up.weight"] = {GGML_TYPE_BF16, {32, 48}};
    spec.replaced["enc.proj.weight"] = {GGML_TYPE_BF16, {16, 32}};
    EngineLogCapture log{LOG_INFO};
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    const CanaryQwenWeights & w = l.m().weights;
    // The checks go through the model's weight table because the graph builders are given that
    // table: a promoted copy that was not stored back there would have no effect. The run at the
    // end shows that the graphs accept the widened tensors.
    EXPECT_EQ(w.enc_layers[0].depthwise_w->type, GGML_TYPE_F32);
    EXPECT_EQ(w.enc_layers[1].pointwise2_w->type, GGML_TYPE_F32);
    EXPECT_EQ(w.proj_w->type, GGML_TYPE_F32);
    EXPECT_EQ(w.dec_layers[1].gate->type, GGML_TYPE_F32);
    EXPECT_EQ(w.dec_layers[1].lm.ffn_gate_up->type, GGML_TYPE_F32);
    EXPECT_TRUE(log.contains("canary_qwen: promoted 2 F16 conv weights to F32")) << log.all();
    EXPECT_TRUE(log.contains("canary_qwen: promoted 3 BF16 linear weights to F32 for CPU backend")) << log.all();
    EXPECT_TRUE(usable(run_audio(l, speech_like_audio(8000))));
}

// ---------------------------------------------------------------------------------------------

void write_oracle_cfg(const TempDir & dir, const Shapes & shapes, const TinySpec & s) {
    const Vocab & v = vocab();
    // Escapes quotes and backslashes and nothing else, so a raw control character would make the
    // JSON invalid. Byte-level BPE pieces avoid this by spelling bytes such as a newline with
    // printable characters, whose UTF-8 bytes pass through unchanged.
    auto quote = [](const std::string & x) {
        std::string o = "\"";
        for (unsigned char c : x) {
            if (c == '"' || c == '\\') o += '\\';
            o += static_cast<char>(c);
        }
        return o + "\"";
    };
    std::string sh = "{";
    for (const auto & [name, ne] : shapes) {
        // The string already holds its opening brace, so a length above 1 means that an entry came
        // before and a comma is due. Two tensors give {"a":[3,1,16],"b":[32]}.
        sh += (sh.size() > 1 ? "," : "") + quote(name) + ":[";
        for (size_t i = 0; i < ne.size(); ++i) sh += (i ? "," : "") + std::to_string(ne[i]);
        sh += "]";
    }
    sh += "}";
    std::string pieces = "[", merges = "[";
    for (size_t i = 0; i < v.pieces.size(); ++i) pieces += (i ? "," : "") + quote(v.pieces[i]);
    for (size_t i = 0; i < v.merges.size(); ++i) merges += (i ? "," : "") + quote(v.merges[i]);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the Python process opens it. The epsilon, rope base and budget are written as
    // constants here and have to agree with what the tiny model and the engine use; a change to
    // any of them must be made in both places.
    std::ofstream(dir.file("cfg.json")) << "{\"channels\":" << s.channels << ",\"d\":" << s.d << ",\"heads\":" << s.heads
                                       << ",\"kernel\":" << s.kernel << ",\"enc_layers\":" << s.enc_layers
                                       << ",\"dec_layers\":" << s.dec_layers << ",\"n_heads\":" << s.n_heads
                                       << ",\"n_kv_heads\":" << s.n_kv << ",\"head_dim\":" << s.head_dim
                                       << ",\"eps\":1e-6,\"rope_theta\":10000.0,\"eos\":" << v.eos
                                       << ",\"budget\":256,\"locator\":" << v.locator << ",\"vocab\":" << pieces
                                       << "],\"merges\":" << merges << "],\"shapes\":" << sh << "}";
}

// The length of the difference divided by the length of the reference. Want {3, 4} and got {3,
// 4.5} give 0.5 / 5 = 0.1. Values beyond the shorter vector are ignored, so callers compare the
// sizes first. An empty or all-zero reference gives 0 / 0, a NaN, which fails the less-than checks
// rather than passing them.
double rel_error(const std::vector<float> & got, const std::vector<float> & want) {
    double num = 0, den = 0;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        num += std::pow(static_cast<double>(got[i]) - want[i], 2);
        den += std::pow(static_cast<double>(want[i]), 2);
    }
    return std::sqrt(num / den);
}

// Q8_0 encoder matrices take the 8-bit product, whose 16-bit inputs keep the encoder output
// within ggml's own Q8_0 product's rounding of the same weights.
TEST(CanaryQwenLoad, QuantisedEncoderMatricesTakeTheEightBitProduct) {
    TempDir dir;
    TinySpec spec;
    spec.d = 32, spec.d_ff = 64;  // rows of whole 32-value blocks
    const int64_t d = spec.d, f = spec.d_ff;
    orvi::testing::quantise_conformer_matrices(spec.replaced, spec.enc_layers, spec.channels, d, f);
    spec.replaced["enc.proj.weight"] = {GGML_TYPE_Q8_0, {d, spec.D}};
    const auto path = write_tiny(dir.path(), spec);
    // Both calls load the same file, so the two outputs differ by the environment variable alone.
    // The variable stays in force for the load and for the run.
    auto encode = [&](bool plain) {
        ScopedEnvVar off("TRANSCRIBE_NO_INT8", plain ? "1" : nullptr);
        Loaded l;
        EXPECT_EQ(load_file(path, l), TRANSCRIBE_OK);
        const CanaryQwenWeights & w = l.m().weights;
        // What the file stores in Q8_0; the pointwise kernels, stored in F32, keep their precision.
        EXPECT_EQ(l.m().enc_matrices.int8_count, plain ? 0u : spec.replaced.size());
        // Counts again from the file itself rather than from the spec, so a matrix that the spec
        // and the loader both left out would still show up as a difference.
        EXPECT_EQ(orvi::testing::expect_repacked_as_stored(path, {&l.m().enc_matrices}),
                  plain ? 0u : orvi::testing::stored_q8_0_count(path));
        for (const ggml_tensor * t : {w.pre_encode.out_w, w.proj_w}) EXPECT_EQ(is_int8_weight(t), !plain);
        for (const auto & e : w.enc_layers) {
            for (const ggml_tensor * t : {e.ff1_linear1_w, e.ff1_linear2_w, e.linear_q_w, e.linear_k_w, e.linear_v_w,
                                          e.linear_out_w, e.linear_pos_w, e.ff2_linear1_w, e.ff2_linear2_w})
                EXPECT_EQ(is_int8_weight(t), !plain) << t->name;
            for (const ggml_tensor * t : {e.pointwise1_w, e.pointwise2_w}) EXPECT_EQ(t->type, GGML_TYPE_F32) << t->name;
        }
        EXPECT_TRUE(usable(run_audio(l, speech_like_audio(16000))));
        // Returned by value: the session that owns this buffer is destroyed along with `l` when
        // the lambda ends.
        return l.s().enc_host;
    };
    const std::vector<float> fast = encode(false), plain = encode(true);
    ASSERT_FALSE(plain.empty());
    // The sizes must match before the error is taken, because rel_error would silently skip the
    // tail of the longer vector.
    ASSERT_EQ(fast.size(), plain.size());
    // ggml's product rounds its inputs to 8 bits (about 1 % here); weights read wrongly would be
    // as far as the output is long.
    EXPECT_LT(rel_error(fast, plain), 3e-2);
}

// The flash case runs the prefill with its last layer trimmed to one row; the other one dumps,
// which keeps every row, and checks the dumped first logits against the reference fed with the
// engine's own audio rows. The encoder is held to 5e-4: its convolutional subsampling alone
// differs from float64 by about 4e-4, while the conformer layers, the projection and the
// language model agree to about 1e-7.
class CanaryQwenOracle : public ::testing::TestWithParam<bool> {};

TEST_P(CanaryQwenOracle, PromptEncoderAndGreedyTokensMatchReference) {
    const bool no_flash = GetParam();
    TempDir dir;
    const std::filesystem::path dumps = dir.path() / "dump";
    if (no_flash) {
        // Set before the load because the session fixes its attention path when it is created,
        // which the flash_attn_dec check below relies on. The dump state is reset after each
        // change of its variable, here and after the run, so that dumping starts with this case
        // and does not carry over into the next.
        setenv("TRANSCRIBE_NO_FLASH", "1", 1);
        std::filesystem::create_directories(dumps);
        setenv("TRANSCRIBE_DUMP_DIR", (dumps.string() + "/").c_str(), 1);
        dump_reset_for_tests();
    }
    TinySpec spec;
    B builder;
    Shapes shapes;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec, &builder, &shapes), l), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().flash_attn_dec, !no_flash);
    const transcribe_status st = run_audio(l, speech_like_audio(16000));
    // Undone before the status is asserted: a failing ASSERT returns from the test at once and
    // would leave the variables set for the tests that follow.
    if (no_flash) {
        unsetenv("TRANSCRIBE_NO_FLASH");
        unsetenv("TRANSCRIBE_DUMP_DIR");
        dump_reset_for_tests();
    }
    ASSERT_TRUE(usable(st)) << st;

    std::string error;
    ASSERT_TRUE(builder.write_values(dir.path().string(), &error)) << error;
    orvi::testing::write_binary(dir.file("mel.f32"), l.s().features);
    // With the engine's own audio rows as input, the reference decoder does not inherit the
    // encoder's error. Otherwise a permitted encoder difference of 5e-4 could hide behind, or
    // break, the tighter 1e-4 bound on the logits.
    if (no_flash) orvi::testing::write_binary(dir.file("engine_enc.f32"), l.s().enc_host);
    write_oracle_cfg(dir, shapes, spec);
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_canary_qwen.py",
                                          {dir.path().string()}))
        << orvi::testing::oracle_log(dir);
    const auto enc = orvi::testing::read_binary<float>(dir.file("expected_enc.f32"));
    ASSERT_EQ(enc.size(), l.s().enc_host.size());
    EXPECT_LE(rel_error(l.s().enc_host, enc), 5e-4);
    // Rows are 32 wide after the projection. One second at a hop of 160 gives 101 frames, and
    // three halvings that round up give 51, 26 and then 13 rows.
    const int32_t T_audio = static_cast<int32_t>(enc.size() / 32);
    EXPECT_EQ(T_audio, 13);
    EXPECT_EQ(build_prompt(l.m(), T_audio), orvi::testing::read_binary<int32_t>(dir.file("expected_prompt.i32")));
    const auto want = orvi::testing::read_binary<int32_t>(dir.file("expected_tokens.i32"));
    // Guards against an empty comparison: with three or more tokens, the match below also covers
    // steps that read back the cache and not just the prefill.
    ASSERT_GE(want.size(), 3u);
    EXPECT_EQ(l.s().generated, want);
    // Truncation must be reported exactly when the reference used up its budget of 256 tokens, so
    // the status is checked in both directions.
    EXPECT_EQ(st == TRANSCRIBE_ERR_TRUNCATED, want.size() == 256u);
    EXPECT_EQ(l.s().text, l.m().tok.decode(want.data(), static_cast<int32_t>(want.size())));
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].t0_ms, 0);
    EXPECT_EQ(l.s().segments[0].t1_ms, 1000);
    if (no_flash) {
        const auto logits = orvi::testing::read_binary<float>(dumps / "dec.logits_raw.gen0.f32");
        const auto expected = orvi::testing::read_binary<float>(dir.file("expected_logits0.f32"));
        ASSERT_EQ(logits.size(), expected.size());
        EXPECT_LE(rel_error(logits, expected), 1e-4);
        const auto before_head = orvi::testing::read_binary<float>(dumps / "dec.out_before_head.f32");
        // One row of 32 values for each prompt position. A prefill trimmed to its last row would
        // dump just 32 values.
        EXPECT_EQ(before_head.size(), build_prompt(l.m(), T_audio).size() * 32) << "no trimming while dumping";
        EXPECT_TRUE(std::filesystem::exists(dumps / "dec.logits_raw.gen8.f32"));
        // The features as the front end gives them: 128 bands, each band's frames together.
        ASSERT_EQ(l.s().features.size(), 128u * 101);
        EXPECT_EQ(orvi::testing::read_binary<float>(dumps / "enc.mel.in.f32"), l.s().features);
        std::ifstream in(dumps / "enc.mel.in.json");
        const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(json.find("\"shape\": [128, 101]"), std::string::npos) << json;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CanaryQwenOracle, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> & i) { return i.param ? "no_flash_dump" : "flash"; });

TEST(CanaryQwenPrompt, ChatTemplatePieces) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const CanaryQwenModel & m = l.m();
    const auto & pre = m.chat.prompt_prefix;
    const auto & suf = m.chat.prompt_suffix;
    ASSERT_FALSE(pre.empty());
    EXPECT_EQ(pre.front(), m.chat.im_start);
    // The prefix opens with the im_start control token followed by the user role. The text
    // comparison on the next line starts at index 1 to leave the control token out of the decoded
    // string.
    EXPECT_EQ(pre[1], m.chat.user);
    EXPECT_EQ(m.tok.decode(pre.data() + 1, static_cast<int32_t>(pre.size() - 1)), kPrefixText);
    // The suffix closes the user turn and opens the assistant's: im_end, newline, im_start,
    // assistant, newline. The newline is looked up in its byte-level spelling, because the
    // vocabulary does not hold the raw character.
    EXPECT_EQ(suf, (std::vector<int32_t>{m.chat.im_end, m.tok.token_to_id(orvi::testing::chars("\n")), m.chat.im_start,
                                         m.chat.assistant, m.tok.token_to_id(orvi::testing::chars("\n"))}));
    const auto p = build_prompt(m, 3);
    EXPECT_EQ(p.size(), pre.size() + 3 + suf.size());
    // Index pre.size() + 2 is the last of the three audio positions, so the locator is repeated
    // once per audio row and not placed just once.
    EXPECT_EQ(p[pre.size() + 2], vocab().locator);
}

// ---------------------------------------------------------------------------------------------

TEST(CanaryQwenGraphs, BuildersRefuseWhatWouldNotFit) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const CanaryQwenModel & m = l.m();
    const causal_lm::KvCache & cache = l.s().kv_cache;  // 2048 rows
    ggml_context * ctx = nullptr;
    ASSERT_EQ(recreate_compute_ctx(ctx, 16), TRANSCRIBE_OK);
    EngineLogCapture log{LOG_ERROR};
    // 5 + 100 + 7 is 112, one more than the stated prompt length. The next call corrects the
    // length and leaves the other arguments alone, so the length is what was refused.
    EXPECT_EQ(build_decoder_graph(ctx, m.weights, m.hparams, cache, 111, 100, 5, 7, true, true).graph, nullptr);
    EXPECT_TRUE(log.contains("canary_qwen decoder: prefix_len(5) + T_audio(100) + suffix_len(7) != T_prompt(111)"));
    const CanaryQwenDecoderGraph ok = build_decoder_graph(ctx, m.weights, m.hparams, cache, 112, 100, 5, 7, true, true);
    EXPECT_NE(ok.graph, nullptr);
    EXPECT_EQ(ok.out_before_head->ne[1], 1);
    // A new context takes the place of the old one and its tensors, so everything read from the
    // previous graph has to be checked before this line.
    ASSERT_EQ(recreate_compute_ctx(ctx, 16), TRANSCRIBE_OK);
    // A prompt without audio has no audio input, but the audio_injected tap must still exist under
    // its name for readers of the dumps. The last argument decides about trimming: false keeps all
    // 9 rows here, where true left a single row above.
    const CanaryQwenDecoderGraph text = build_decoder_graph(ctx, m.weights, m.hparams, cache, 9, 0, 9, 0, true, false);
    ASSERT_NE(text.graph, nullptr);
    EXPECT_EQ(text.audio_in, nullptr);
    EXPECT_STREQ(ggml_get_name(text.audio_injected), "dec.audio_injected");
    EXPECT_EQ(text.out_before_head->ne[1], 9);
    EXPECT_NE(text.block_middle, nullptr) << "two layers: layer 1 is the middle tap";
    EXPECT_EQ(text.block_last, nullptr);
    ASSERT_EQ(recreate_compute_ctx(ctx, 16), TRANSCRIBE_OK);
    const CanaryQwenDecoderGraph audio_only = build_decoder_graph(ctx, m.weights, m.hparams, cache, 4, 4, 0, 0, true, true);
    ASSERT_NE(audio_only.graph, nullptr);
    // With neither prefix nor suffix there is nothing to join, so the audio input itself serves as
    // the injected embedding.
    EXPECT_EQ(audio_only.audio_injected, audio_only.audio_in);
    // The bound is inclusive: a step may see all 2048 cache rows, and 2049 is the first refused
    // value.
    EXPECT_NE(build_step_graph(ctx, m.weights, m.hparams, cache, 2048, true).graph, nullptr);
    EXPECT_EQ(build_step_graph(ctx, m.weights, m.hparams, cache, 2049, true).graph, nullptr);
    EXPECT_TRUE(log.contains("canary_qwen step: max_n_kv=2049 exceeds kv_cache.n_ctx=2048"));
    EXPECT_EQ(build_prefill_graph_batched(ctx, m.weights, m.hparams, cache, 8, 2, 1, false).graph, nullptr);
    // This call and the next differ in the final flag alone: the batched step graph exists for
    // flash attention and is refused without it. That is why a session with flash turned off has
    // to decode a batch one utterance at a time.
    EXPECT_EQ(build_step_graph_batched(ctx, m.weights, m.hparams, cache, 64, 1, false).step.graph, nullptr);
    EXPECT_NE(build_step_graph_batched(ctx, m.weights, m.hparams, cache, 64, 1, true).step.graph, nullptr);
    ggml_free(ctx);
}

// ---------------------------------------------------------------------------------------------

TEST(CanaryQwenRun, ContextRuleAndCacheReuse) {
    TempDir dir;
    const auto audio = speech_like_audio(16000);  // 13 encoder frames
    Loaded probe;
    ASSERT_EQ(load_file(write_tiny(dir.path(), short_spec()), probe), TRANSCRIBE_OK);
    // The prompt length is measured on a loaded model rather than written down, so the context
    // limits below follow any change to the template or the tiny vocabulary.
    const int32_t T_prompt = static_cast<int32_t>(build_prompt(probe.m(), 13).size());
    {
        // One position short of the prompt plus the budget.
        Loaded l;
        // The run needs T_prompt + 256 positions and gets one fewer. The load itself succeeds,
        // since the prompt's length is known only once there is audio; the refusal comes from the
        // run and leaves no result behind.
        ASSERT_EQ(load_file(write_tiny(dir.path(), short_spec()), l, T_prompt + 255), TRANSCRIBE_OK);
        EngineLogCapture log{LOG_ERROR, LOG_WARN};
        EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        const std::string want = "13 audio + " + std::to_string(T_prompt - 13) +
                                 " prompt tokens leave no room for output within the " +
                                 std::to_string(T_prompt + 255) + "-token context (need " +
                                 std::to_string(T_prompt + 256) + ")";
        EXPECT_TRUE(log.contains(want)) << log.all();
        EXPECT_FALSE(l.s().has_result);
    }
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), short_spec()), l, 0, 0), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().kv_cache.k->type, GGML_TYPE_F16);
    // The buffer handle identifies the allocation. If it is unchanged after two runs, the cache
    // was neither replaced nor enlarged.
    const ggml_backend_buffer_t buffer = l.s().kv_cache.buffer;
    ASSERT_TRUE(usable(run_audio(l, audio)));
    ASSERT_TRUE(usable(run_audio(l, audio)));
    EXPECT_EQ(l.s().kv_cache.buffer, buffer) << "the 2048-row cache holds a 400-row context";
}

TEST(CanaryQwenRun, FirstTokenEndOfStreamAbortAndStatistics) {
    TempDir dir;
    TinySpec spec;
    // A gain this high makes the end of stream the very first token. The run then counts as
    // complete, not truncated: no tokens, empty text, and one segment that still spans the full
    // 2000 ms.
    spec.eos_gain = 30.0f;
    spec.seed = 43;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
    EngineLogCapture log{LOG_DEBUG};
    const transcribe_status st = run_audio(l, speech_like_audio(32000));
    unsetenv("TRANSCRIBE_PERF_DEBUG");
    EXPECT_EQ(st, TRANSCRIBE_OK);
    EXPECT_TRUE(l.s().generated.empty());
    EXPECT_EQ(l.s().text, "");
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].t1_ms, 2000);
    // The only token comes from the prefill, so no step graph runs. The statistics must report
    // zero steps and leave out the per-step line, which would have no samples to summarise.
    EXPECT_TRUE(log.contains("steps=0 use_flash=1")) << log.all();
    EXPECT_FALSE(log.contains("per-step compute")) << log.all();

    // Asks for a stop at every poll. The run must return the aborted status and also set the
    // session's flag.
    l.s().abort_callback = [](void *) { return true; };
    EXPECT_EQ(run_audio(l, speech_like_audio(16000)), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(l.s().aborted);

    // The samples are out of order on purpose. Their mean, 15 / 5, and their middle value are both
    // 3, and the last two entries are the smallest and the largest sample.
    const std::vector<double> stats = step_statistics({5, 1, 4, 2, 3});
    EXPECT_EQ(stats, (std::vector<double>{3, 3, 4, 4, 1, 5}));
}

// ---------------------------------------------------------------------------------------------

transcribe_status run_batch_of(Loaded & l, const std::vector<std::vector<float>> & audio) {
    std::vector<const float *> arrays;
    std::vector<int32_t> counts;
    for (const auto & a : audio) {
        // An empty utterance is passed as a null pointer with a count of 0, the input that the
        // batch must refuse for that entry alone. The pointers borrow from `audio`, which outlives
        // the call.
        arrays.push_back(a.empty() ? nullptr : a.data());
        counts.push_back(static_cast<int32_t>(a.size()));
    }
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    return canary_qwen::run_batch(l.session, arrays.data(), counts.data(), static_cast<int32_t>(audio.size()), p);
}

TEST(CanaryQwenBatch, BothPathsGiveEachUtteranceItsSingleRun) {
    TempDir dir;
    // The lengths differ and are not in order, so results that were swapped or padded wrongly
    // would not match the single runs. Entry 1 is empty and is skipped wherever singles are
    // compared.
    const std::vector<std::vector<float>> audio = {speech_like_audio(20000, 5), {}, speech_like_audio(9000, 3),
                                                   speech_like_audio(14000, 7)};
    struct Single {
        transcribe_status status;
        std::vector<int32_t> ids;
        std::string text;
    };
    std::vector<Single> singles(audio.size());
    {
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), short_spec()), l), TRANSCRIBE_OK);
        for (size_t i : {0u, 2u, 3u}) {
            singles[i].status = run_audio(l, audio[i]);
            ASSERT_TRUE(usable(singles[i].status));
            singles[i] = {singles[i].status, l.s().generated, l.s().text};
        }
    }
    // Flash attention selects the lock-step path, and turning it off selects decoding in turn. The
    // choice is stored in the session at load, so the variable can be unset before the batches
    // run.
    for (const bool no_flash : {false, true}) {
        SCOPED_TRACE(no_flash ? "in turn" : "lock-step");
        if (no_flash) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), short_spec()), l), TRANSCRIBE_OK);
        if (no_flash) unsetenv("TRANSCRIBE_NO_FLASH");
        // The second round reuses the session and its caches, so anything left over from the first
        // would show up as different tokens. Clearing the results first lets the size check count
        // this round's entries alone.
        for (int round = 0; round < 2; ++round) {
            l.s().batch_results.clear();
            ASSERT_EQ(run_batch_of(l, audio), TRANSCRIBE_OK);
            ASSERT_EQ(l.s().batch_results.size(), audio.size());
            EXPECT_EQ(l.s().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
            EXPECT_FALSE(l.s().batch_results[1].has_result);
            for (size_t i : {0u, 2u, 3u}) {
                const BatchResult & e = l.s().batch_results[i];
                EXPECT_EQ(e.status, singles[i].status) << i;
                EXPECT_EQ(l.s().batch_generated[i], singles[i].ids) << i;
                EXPECT_EQ(e.text, singles[i].text) << i;
                ASSERT_EQ(e.segments.size(), 1u);
                // Sixteen samples make a millisecond and the division drops the remainder: 9000
                // samples give 562 ms, not 563. The end follows the utterance's own length, not
                // the longest in the batch.
                EXPECT_EQ(e.segments[0].t1_ms, static_cast<int64_t>(audio[i].size()) / 16);
            }
        }
        if (!no_flash) {
            // The refused empty utterance is counted too: 4, not 3.
            EXPECT_EQ(l.s().batched_n, 4);
        }
    }
}

TEST(CanaryQwenBatch, TooLongUtterancesAndCacheShape) {
    TempDir dir;
    Loaded l;
    // 1 s of audio: 13 frames; a context of 300 leaves no room for 256 more after a prompt of 30+.
    ASSERT_EQ(load_file(write_tiny(dir.path(), short_spec()), l, 280), TRANSCRIBE_OK);
    EngineLogCapture log{LOG_ERROR};
    // A context of 280 less the budget of 256 leaves 24 positions, too few for 13 audio rows plus
    // the template. The call as a whole still returns OK, and the refusal is recorded for each
    // utterance.
    ASSERT_EQ(run_batch_of(l, {speech_like_audio(16000), speech_like_audio(16000, 4)}), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    for (const auto & e : l.s().batch_results) EXPECT_EQ(e.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("canary_qwen run_batch: utterance 1 input too long")) << log.all();
    EXPECT_EQ(l.s().kv_cache_batched.buffer, nullptr) << "no cache for a batch with nothing to decode";

    Loaded ok;
    ASSERT_EQ(load_file(write_tiny(dir.path(), short_spec()), ok), TRANSCRIBE_OK);
    ASSERT_EQ(run_batch_of(ok, {speech_like_audio(8000), speech_like_audio(8000, 4)}), TRANSCRIBE_OK);
    // The batched cache is shaped by the number of utterances. The next batch has other audio
    // lengths but again two utterances, so it must keep this buffer; the batch of three after it
    // has to end up with a cache of three sequences.
    const ggml_backend_buffer_t two = ok.s().kv_cache_batched.buffer;
    ASSERT_EQ(run_batch_of(ok, {speech_like_audio(9000), speech_like_audio(6000, 4)}), TRANSCRIBE_OK);
    EXPECT_EQ(ok.s().kv_cache_batched.buffer, two) << "same shape: the batched cache is reused";
    ASSERT_EQ(run_batch_of(ok, {speech_like_audio(8000), speech_like_audio(8000, 4), speech_like_audio(7000, 2)}),
              TRANSCRIBE_OK);
    EXPECT_EQ(ok.s().batched_n, 3);
    EXPECT_EQ(ok.s().kv_cache_batched.n_seq, 3);
}

// The plain tiny model never meets the end of stream: every utterance runs into the budget.
TEST(CanaryQwenBatch, TruncatedUtterancesKeepTheirTextOnBothPaths) {
    TempDir dir;
    const auto audio = speech_like_audio(8000, 6);
    std::string single_text;
    {
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
        EngineLogCapture log{LOG_WARN};
        // The single run fixes the expected text: the budget of 256 tokens is used up and the
        // status is truncated, yet the tokens and text stay in the session.
        ASSERT_EQ(run_audio(l, audio), TRANSCRIBE_ERR_TRUNCATED);
        EXPECT_TRUE(log.contains("canary_qwen run: output truncated at 256 tokens")) << log.all();
        EXPECT_EQ(l.s().generated.size(), 256u);
        single_text = l.s().text;
        ASSERT_FALSE(single_text.empty());
    }
    for (const bool no_flash : {false, true}) {
        SCOPED_TRACE(no_flash ? "in turn" : "lock-step");
        if (no_flash) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
        if (no_flash) unsetenv("TRANSCRIBE_NO_FLASH");
        // The same audio twice, so both rows must reproduce the single run's text. Truncation is
        // recorded per utterance with its result kept, while the call itself returns OK.
        ASSERT_EQ(run_batch_of(l, {audio, audio}), TRANSCRIBE_OK);
        ASSERT_EQ(l.s().batch_results.size(), 2u);
        for (const BatchResult & e : l.s().batch_results) {
            EXPECT_EQ(e.status, TRANSCRIBE_ERR_TRUNCATED);
            EXPECT_TRUE(e.has_result);
            EXPECT_EQ(e.text, single_text);
        }
        // Besides the per-utterance statuses, the session's own flag must show that output was cut
        // short.
        EXPECT_TRUE(l.s().truncated);
    }
}

}  // namespace
