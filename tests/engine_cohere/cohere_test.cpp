// Cohere family: the key and weight checks, the load-time rewrites, the whole model (encoder and
// greedy decoder) against the PyTorch reference in oracle_cohere.py, the prompt, the run's
// budget, context and failure paths, and batches.
#include <gtest/gtest.h>

#include <ggml-cpu.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api.hpp"
#include "support/conformer_q8.hpp"
#include "blocks/int8_product.hpp"
#include "cohere/cohere.hpp"
#include "gguf_writer.hpp"
#include "engine_cohere/tiny_cohere.hpp"
#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "support/python_oracle.hpp"
#include "support/speech_like_audio.hpp"
#include "support/step_graphs.hpp"
#include "support/tiny_model_keys.hpp"
#include "support/repacked_weights.hpp"
#include "transcribe.h"

using namespace transcribe;
using namespace transcribe::cohere;
using orvi::testing::EngineLogCapture;
using orvi::testing::run_audio;
using orvi::testing::speech_like_audio;
using orvi::testing::TempDir;

using namespace orvi::testing::cohere;

namespace {

// Tests the Cohere family on small random models written to a temporary folder, looking both at
// public results and at the inner state of model and session. The tests go from loading through
// single runs to batches. Expected values come from the builder that wrote the file, from the
// Python reference, or from another path through the same model, as when single runs serve as the
// measure for a batch. Some tests change process-wide state, such as environment variables, the
// forced batch path and the compute-failure flag, and put it back because later tests in the
// process would see it.
std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s,
                                 gguf_writer::GgufBuilder * keep = nullptr, Shapes * shapes = nullptr) {
    gguf_writer::GgufBuilder local;
    // A caller that passes its own builder can read the original tensor values from it after the
    // load and compare them with what the model holds.
    gguf_writer::GgufBuilder & b = keep != nullptr ? *keep : local;
    build_tiny(b, s, shapes);
    // The name depends on the seed alone, so two specs with the same seed in one folder write the
    // same file and the second replaces the first.
    const auto path = dir / ("cohere-" + std::to_string(s.seed) + ".gguf");
    std::string error;
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

// Typed access to the loaded model and session. The casts are dereferenced at once, so m() and s()
// may be used only after load_file has returned TRANSCRIBE_OK, which is why the tests assert that
// first.
struct Loaded : orvi::testing::LoadedModel {
    CohereModel & m() const { return *dynamic_cast<CohereModel *>(model); }
    CohereSession & s() const { return *dynamic_cast<CohereSession *>(session); }
};

// Loads the model and opens a session on it. With n_ctx 0 the session gets the model's own limit,
// 40 positions for the default spec; a positive value sets a smaller context, as the budget tests
// do.
transcribe_status load_file(const std::filesystem::path & path, Loaded & out, int32_t n_ctx = 0, int32_t kv_type = 1,
                            const transcribe_model_params * model_params = nullptr) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    return orvi::testing::load_with_session(path, out, &sp, model_params);
}

// A random model may not choose the end token before its budget runs out, so a cut run with its
// text kept counts as a normal outcome here.
bool usable(transcribe_status st) { return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED; }

// ---------------------------------------------------------------------------------------------

TEST(CohereLoad, DefaultsLimitsAndLoadTimeRewrites) {
    TempDir dir;
    TinySpec spec;
    gguf_writer::GgufBuilder b;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec, &b), l), TRANSCRIBE_OK);
    const CohereHParams & hp = l.m().hparams;
    EXPECT_TRUE(hp.enc.use_bias);
    EXPECT_TRUE(hp.log_softmax);
    EXPECT_TRUE(hp.tied_weights);
    EXPECT_EQ(hp.pad_mode, "reflect");
    EXPECT_EQ(hp.vocab_size, kV);
    EXPECT_EQ(hp.eos_id, kEos);
    EXPECT_EQ(l.m().variant, "cohere-asr");
    EXPECT_EQ(l.m().timestamp_level, 0);
    // 100 encoder frames, each 8 hops of 160 samples, are 128000 samples, or 8000 ms at 16 kHz.
    EXPECT_EQ(l.m().max_audio_ms, 100LL * 8 * 160 * 1000 / 16000);
    EXPECT_TRUE(l.m().has_context_limit);
    EXPECT_EQ(l.m().n_ctx_max, 40);
    // The reserve is the fixed prompt of ten pieces; the context limit of 40 therefore leaves 30
    // tokens for the transcript.
    EXPECT_EQ(l.m().prompt_reserve, 10);
    EXPECT_EQ(l.m().generation_reserve, 512);
    // One encoder frame lasts 8 * 160 = 1280 samples, which is 80 ms at 16 kHz.
    EXPECT_DOUBLE_EQ(l.m().audio_ms_per_token, 80.0);
    // A key and a value, each 24 wide, in each of 2 decoder layers: 96 elements per position.
    EXPECT_EQ(l.m().kv_elements_per_token, 2 * 24 * 2);

    // Batch norm folded into scale and shift; the query bias moved into both position biases.
    const auto & layer = l.m().weights.enc_layers[1];
    EXPECT_EQ(layer.linear_q_b, nullptr);
    // Both tensors hold 16 values: one scale per channel, and the position bias as 2 heads of 8.
    // Read flat, the bias lines up with the 16 values of the query bias.
    std::vector<float> scale(16), u(16);
    ggml_backend_tensor_get(layer.bn_scale, scale.data(), 0, 16 * sizeof(float));
    ggml_backend_tensor_get(layer.pos_bias_u, u.data(), 0, 16 * sizeof(float));
    const auto & gamma = *b.values("enc.blocks.1.conv.bn.weight");
    const auto & var = *b.values("enc.blocks.1.conv.bn.running_var");
    const auto & q = *b.values("enc.blocks.1.attn.linear_q.bias");
    const auto & u0 = *b.values("enc.blocks.1.attn.pos_bias_u");
    for (int c = 0; c < 16; ++c) {
        // Folding takes the square root and division out of the run. A gain of 1.2 with a variance
        // of 1 becomes 1.2 / sqrt(1.00001), about 1.199994.
        EXPECT_NEAR(scale[c], gamma[c] / std::sqrt(var[c] + 1e-5f), 1e-6f);
        // Relative attention uses the query only as q + u and q + v, so a constant added to q can
        // be moved into u and v without changing the scores. This holds only if both are changed,
        // and the separate bias must then be gone.
        EXPECT_NEAR(u[c], u0[c] + q[c], 1e-6f);
    }
}

// Q8_0 encoder and decoder matrices (and the tied head) are repacked for the 8-bit product at
// load, and the transcript is the one ggml's own Q8_0 product gives. A step's self q, k and v
// are one product (the biases joined at load), whose text is the three products' text.
TEST(CohereLoad, QuantisedMatricesTakeTheEightBitProduct) {
    TempDir dir;
    TinySpec spec;
    spec.D = 32;  // every matrix row a whole number of 32-value blocks
    spec.inner = 64;
    spec.d = 32, spec.d_ff = 64;
    const int64_t d = spec.d, f = spec.d_ff;
    // Replaces the usual F32 tensors through the spec, so the file itself holds Q8_0 data and the
    // load has something to repack.
    orvi::testing::quantise_conformer_matrices(spec.replaced, spec.enc_layers, spec.channels, d, f);
    spec.replaced["enc_dec_proj.weight"] = {GGML_TYPE_Q8_0, {d, spec.D}};
    for (int32_t i = 0; i < spec.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        for (const char * a : {"self_attn.", "cross_attn."})
            for (const char * n : {"q", "k", "v", "out"})
                spec.replaced[p + a + n + ".weight"] = {GGML_TYPE_Q8_0, {spec.D, spec.D}};
        spec.replaced[p + "ff.dense_in.weight"] = {GGML_TYPE_Q8_0, {spec.D, spec.inner}};
        spec.replaced[p + "ff.dense_out.weight"] = {GGML_TYPE_Q8_0, {spec.inner, spec.D}};
    }
    // The head is the token table: repacked with them where heads are, its rows then read from the copy.
    spec.replaced["dec.embed.token.weight"] = {GGML_TYPE_Q8_0, {spec.D, kV}};
    const auto path = write_tiny(dir.path(), spec);
    // Whether the output head is repacked depends on the build or machine, so the counts below
    // allow for both cases.
    const bool table = transcribe::int8_repacks_heads();
    // Loads the file afresh, checks which matrices were repacked, and returns the transcript.
    // plain turns the 8-bit product off; separate keeps it but makes self-attention compute q, k
    // and v one by one.
    auto transcribe = [&](bool plain, bool separate = false) {
        transcribe_model_params mp;
        transcribe_model_params_init(&mp);
        mp.struct_size = sizeof(mp);
        mp.no_int8 = plain;
        Loaded l;
        const transcribe_status loaded = load_file(path, l, 0, 1, &mp);
        EXPECT_EQ(loaded, TRANSCRIBE_OK);
        // A lambda that returns a value cannot use ASSERT, so a failed load leaves here by hand
        // before m() is dereferenced.
        if (loaded != TRANSCRIBE_OK) return std::string();
        // Eight attention and two feed-forward matrices a layer: 20 for two layers, 21 with the
        // token table.
        EXPECT_EQ(l.m().matrices.int8_count, plain ? 0u : 10u * static_cast<size_t>(spec.dec_layers) + (table ? 1 : 0));
        // Nine matrices a layer, the subsampling output and the projection: with the decoder's,
        // every tensor the file stores in Q8_0, the pointwise kernels (F32) not among them.
        EXPECT_EQ(l.m().enc_matrices.int8_count, plain ? 0u : 9u * static_cast<size_t>(spec.enc_layers) + 2);
        const size_t repacked = orvi::testing::expect_repacked_as_stored(path, {&l.m().matrices, &l.m().enc_matrices});
        if (!plain) {
            // The file stores 20 encoder-side matrices, 20 decoder matrices and the token table,
            // 41 in all. Where the table is not repacked, the added 1 makes up for it.
            EXPECT_EQ(repacked + (table ? 0 : 1), orvi::testing::stored_q8_0_count(path));
        }
        EXPECT_EQ(transcribe::is_int8_weight(l.m().weights.tok_emb), !plain && table);
        const auto & w = l.m().weights;
        for (const ggml_tensor * t : {w.pre_encode.out_w, w.proj_w}) EXPECT_EQ(transcribe::is_int8_weight(t), !plain);
        for (const auto & e : w.enc_layers) {
            for (const ggml_tensor * t : {e.ff1_linear1_w, e.ff1_linear2_w, e.linear_q_w, e.linear_k_w, e.linear_v_w,
                                          e.linear_out_w, e.linear_pos_w, e.ff2_linear1_w, e.ff2_linear2_w})
                EXPECT_EQ(transcribe::is_int8_weight(t), !plain) << t->name;
            for (const ggml_tensor * t : {e.pointwise1_w, e.pointwise2_w}) EXPECT_EQ(t->type, GGML_TYPE_F32) << t->name;
        }
        for (auto & d : l.m().weights.dec_layers) {
            for (const ggml_tensor * t :
                 {d.sa_q_w, d.sa_k_w, d.sa_v_w, d.sa_o_w, d.ca_q_w, d.ca_k_w, d.ca_v_w, d.ca_o_w, d.ff_in_w, d.ff_out_w})
                EXPECT_EQ(transcribe::is_int8_weight(t), !plain) << t->name;
            // The joined bias exists only along with the repacked matrices, and its presence
            // selects the single product for q, k and v.
            EXPECT_EQ(d.sa_qkv_b != nullptr, !plain);
            // Clearing the pointer after the load sends the steps down the path of three products.
            // The model belongs to this call, so the other transcripts are not affected.
            if (separate) d.sa_qkv_b = nullptr;
        }
        EXPECT_TRUE(usable(run_audio(l, speech_like_audio(16000))));
        return l.s().text;
    };
    const std::string fast = transcribe(false), plain = transcribe(true);
    // Without this, two empty transcripts would pass the comparisons below.
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(fast, plain);
    EXPECT_EQ(transcribe(false, true), fast);
}

TEST(CohereLoad, QueryBiasFusionRunsOnceAndCountsFusedLayersOnly) {
    TempDir dir;
    // The capture must exist before the load, because the fusion message is logged while loading.
    EngineLogCapture log{LOG_INFO, LOG_ERROR};
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    EXPECT_TRUE(log.contains("cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks")) << log.all();
    // A layer without its query bias (now every layer) is left as it is: nothing is added twice.
    std::vector<float> before(16), after(16);
    ggml_backend_tensor_get(l.m().weights.enc_layers[0].pos_bias_v, before.data(), 0, 16 * sizeof(float));
    // Drops the message of the first fusion; otherwise the last check would find it and fail.
    log.clear();
    // The load has already removed the query biases, so this second call finds no layer to fuse,
    // reports success and logs no count.
    EXPECT_EQ(fuse_q_bias(l.m()), TRANSCRIBE_OK);
    ggml_backend_tensor_get(l.m().weights.enc_layers[0].pos_bias_v, after.data(), 0, 16 * sizeof(float));
    EXPECT_EQ(before, after);
    EXPECT_FALSE(log.contains("fused Q bias")) << log.all();
}

// One way to spoil a valid model and the log text expected for it. A case changes keys or adds
// tensors through tweak, or names a tensor to be written differently; an empty tensor name means
// no replacement.
struct BadCase {
    const char * label;
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    const char * message;
    std::string tensor = {};  // written with the type and shape below instead
    ggml_type type = GGML_TYPE_F32;
    std::vector<int64_t> ne = {};
};

class CohereBadModel : public ::testing::TestWithParam<BadCase> {};

// The rest of the model is valid, so the refusal comes from the spoiled part. The status is the
// same for all cases; the log message is what tells that the intended check fired.
TEST_P(CohereBadModel, IsRefusedWithItsMessage) {
    TempDir dir;
    TinySpec spec;
    spec.tweak = GetParam().tweak;
    if (!GetParam().tensor.empty()) spec.replaced[GetParam().tensor] = {GetParam().type, GetParam().ne};
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    transcribe_model * model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(write_tiny(dir.path(), spec).c_str(), nullptr, &model),
              TRANSCRIBE_ERR_GGUF_LOAD);
    // A failed load must hand out no model, or the caller would have to free something after an
    // error.
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains(GetParam().message)) << log.all();
}

using B = gguf_writer::GgufBuilder;

// The cases cover key types, value ranges, unsupported names and tensor layouts. Some bad values
// would pass a weaker check: pos_bias_u as {16, 1} has the same 16 values as the expected {8, 2},
// so a test of the element count alone would accept it. The Q8_0 depthwise kernel has rows of 32
// because that type stores whole blocks of 32 values.
INSTANTIATE_TEST_SUITE_P(
    Checks, CohereBadModel,
    ::testing::Values(
        BadCase{"layers_int32", [](B & b) { b.set_i32("stt.cohere.encoder.n_layers", 2); },
                "stt.cohere.encoder.n_layers"},
        BadCase{"zero_layers", [](B & b) { b.set_u32("stt.cohere.encoder.n_layers", 0); },
                "cohere: encoder hparams must be positive"},
        BadCase{"dec_heads", [](B & b) { b.set_u32("stt.cohere.decoder.n_heads", 5); },
                "cohere: decoder hidden (24) not divisible by n_heads (5)"},
        BadCase{"activation", [](B & b) { b.set_string("stt.cohere.decoder.activation", "gelu"); },
                "unsupported decoder activation \"gelu\""},
        BadCase{"pad_mode", [](B & b) { b.set_string("stt.frontend.pad_mode", "zeros"); },
                "unsupported frontend pad_mode \"zeros\""},
        BadCase{"window", [](B & b) { b.set_string("stt.frontend.window", "hann_periodic"); },
                "unsupported frontend window \"hann_periodic\""},
        BadCase{"win_before_pow2",
                [](B & b) {
                    // These values break two rules, since 400 is also not a power of two. The
                    // expected message is the one about the window being longer than the
                    // transform.
                    b.set_u32("stt.frontend.win_length", 512);
                    b.set_u32("stt.frontend.n_fft", 400);
                },
                "cohere: frontend win_length (512) > n_fft (400)"},
        BadCase{"band", [](B & b) { b.set_f32("stt.frontend.f_min", 9000.0f); }, "frontend mel band invalid"},
        BadCase{"no_eos", [](B & b) { b.remove_key("tokenizer.ggml.eos_token_id"); },
                "cohere: GGUF tokenizer has no eos_token_id"},
        BadCase{"pos_bias_shape", nullptr, "tensor \"enc.blocks.0.attn.pos_bias_u\" shape mismatch: expected ne[0]=8",
                "enc.blocks.0.attn.pos_bias_u", GGML_TYPE_F32, {16, 1}},
        BadCase{"depthwise_q8", nullptr, "tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch",
                "enc.blocks.0.conv.depthwise.weight", GGML_TYPE_Q8_0, {32, 1, 16}},
        BadCase{"third_dim", nullptr, "enc_dec_proj.weight", "enc_dec_proj.weight", GGML_TYPE_F32, {16, 24, 2}},
        BadCase{"embed_width", nullptr, "cohere: dec.embed.token.weight ne[0]=16, expected 24",
                "dec.embed.token.weight", GGML_TYPE_F32, {16, kV}},
        BadCase{"window_tensor", [](B & b) { b.add_random_tensor("frontend.window", GGML_TYPE_F32, {399}, 3, 0.1f); },
                "frontend.window"}),
    [](const ::testing::TestParamInfo<BadCase> & i) { return std::string(i.param.label); });

// Shows that a model can be consistent enough to load and still not fit the encoder graph, in
// which case the first run reports it with a load error.
TEST(CohereLoad, GeometryOutsideTheEncoderIsRefusedWhenTheGraphIsBuilt) {
    TempDir dir;
    TinySpec spec;
    spec.tweak = [](B & b) { b.set_u32("stt.frontend.num_mels", 80); };
    // 80 mel bins subsampled by 8 leave 10, times 4 channels. The matching width lets the weight
    // checks pass, so the geometry check is the one that is reached.
    spec.replaced["enc.pre_encode.out.weight"] = {GGML_TYPE_F32, {4 * 10, 16}};
    spec.pos_emb_max_len = 0;  // no length limit (and a maximum audio length of 0)
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    EXPECT_EQ(l.m().max_audio_ms, 0);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    EXPECT_EQ(run_audio(l, speech_like_audio(8000)), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("unsupported geometry subsampling_factor=8 num_mels=80")) << log.all();
}

// ---------------------------------------------------------------------------------------------

void write_oracle_cfg(const TempDir & dir, const Shapes & shapes, const TinySpec & s, const std::vector<int32_t> & prompt,
                      int32_t budget) {
    // The JSON is put together by hand without escaping, which works because tensor names and the
    // activation contain no quotes or backslashes.
    std::string sh = "{";
    for (const auto & [name, ne] : shapes) {
        // The text is longer than its opening brace from the second entry on, and that decides the
        // comma: {"a":[3,16],"b":[4]}.
        sh += (sh.size() > 1 ? ",\"" : "\"") + name + "\":[";
        for (size_t i = 0; i < ne.size(); ++i) sh += (i ? "," : "") + std::to_string(ne[i]);
        sh += "]";
    }
    sh += "}";
    std::string pr = "[";
    for (size_t i = 0; i < prompt.size(); ++i) pr += (i ? "," : "") + std::to_string(prompt[i]);
    pr += "]";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Python reads it. The keys "d" and "D" are different widths; JSON tells them apart by
    // case.
    std::ofstream(dir.file("cfg.json")) << "{\"d\":" << s.d << ",\"heads\":" << s.heads << ",\"kernel\":" << s.kernel
                                       << ",\"channels\":" << s.channels << ",\"enc_layers\":" << s.enc_layers
                                       << ",\"D\":" << s.D << ",\"dec_heads\":" << s.dec_heads
                                       << ",\"dec_layers\":" << s.dec_layers << ",\"activation\":\"" << s.activation
                                       << "\",\"eos\":" << kEos << ",\"budget\":" << budget << ",\"prompt\":" << pr
                                       << ",\"shapes\":" << sh << "}";
}

// One path through the decoder: attention with or without flash, how step graphs are built, and
// the feed-forward activation.
struct OracleCase {
    const char * label;
    bool no_flash;
    encdec::StepGraphs graphs;
    const char * activation;
};

class CohereOracle : public ::testing::TestWithParam<OracleCase> {};

// The whole model of a run (features → encoder → cross keys and values → prompt → every step
// through the cache) against the reference computed from the same features.
TEST_P(CohereOracle, EncoderAndGreedyTokensMatchReference) {
    const OracleCase & c = GetParam();
    // The switch is read while the session is created, so it has to be set before the load and can
    // be removed right after it.
    if (c.no_flash) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    TempDir dir;
    TinySpec spec;
    spec.activation = c.activation;
    gguf_writer::GgufBuilder builder;
    Shapes shapes;
    const auto path = write_tiny(dir.path(), spec, &builder, &shapes);
    Loaded l;
    ASSERT_EQ(load_file(path, l), TRANSCRIBE_OK);
    if (c.no_flash) unsetenv("TRANSCRIBE_NO_FLASH");
    EXPECT_EQ(l.s().dec_flash, !c.no_flash);
    // The scope limits the choice of step graphs to this run; it ends when the lambda returns.
    const transcribe_status st = [&] {
        const orvi::testing::StepGraphsScope scope(c.graphs);
        return run_audio(l, speech_like_audio(16000));
    }();
    ASSERT_TRUE(usable(st)) << st;

    std::string error;
    // The reference gets the exact weights of the file and, on the next line, the features this
    // run computed. A difference therefore comes from the encoder or decoder, not from the front
    // end.
    ASSERT_TRUE(builder.write_values(dir.path().string(), &error)) << error;
    orvi::testing::write_binary(dir.file("mel.f32"), l.s().features);
    std::vector<int32_t> prompt;
    // The ids come from the model's own tokenizer, in the order of the pieces, so the reference
    // starts from the same prompt.
    for (const std::string & p : prompt_pieces("en")) prompt.push_back(l.m().tok.token_to_id(p));
    // Here 40 - 10 = 30 tokens, the same limit the session applies with its full context.
    const int32_t budget = spec.max_seq_len - kPromptLength;
    write_oracle_cfg(dir, shapes, spec, prompt, budget);
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_cohere.py",
                                          {dir.path().string()}))
        << orvi::testing::oracle_log(dir);

    const auto enc = orvi::testing::read_binary<float>(dir.file("expected_enc.f32"));
    // Equal sizes are required first, because the loop below indexes both arrays with one counter.
    ASSERT_EQ(enc.size(), l.s().enc_host.size());
    // Relative error over the whole output: the root of the summed squared differences over the
    // summed squares of the reference. Small values near zero thus do not dominate as they would
    // in a ratio per element.
    double num = 0, den = 0;
    for (size_t i = 0; i < enc.size(); ++i) {
        num += std::pow(static_cast<double>(l.s().enc_host[i]) - enc[i], 2);
        den += std::pow(static_cast<double>(enc[i]), 2);
    }
    // The shared subsampling stages lose about 2.5e-4 (relative) on the CPU backend; the layers
    // and the projection after them match to 1e-7.
    EXPECT_LE(std::sqrt(num / den), 5e-4);
    const auto want = orvi::testing::read_binary<int32_t>(dir.file("expected_tokens.i32"));
    ASSERT_GE(want.size(), 3u) << "the fixture should generate several tokens";
    EXPECT_EQ(l.s().generated, want);
    // The run is cut exactly when the reference uses up all 30 tokens; a shorter list means that
    // it reached the end token.
    EXPECT_EQ(st == TRANSCRIBE_ERR_TRUNCATED, static_cast<int32_t>(want.size()) == budget);
    std::string text = l.m().tok.decode(want.data(), static_cast<int32_t>(want.size()));
    // The session drops one leading space from the decoded text, so the expected text must lose
    // one too and no more.
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    EXPECT_EQ(l.s().text, text);
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].text, text);
}

// Three cases instead of all combinations: together they cover flash on and off, the three
// step-graph settings and the three activation names. Swish and SiLU are the same function, so
// both names have to be accepted.
INSTANTIATE_TEST_SUITE_P(Paths, CohereOracle,
                         ::testing::Values(OracleCase{"flash_relu", false, encdec::StepGraphs::kOnePerToken, "relu"},
                                           OracleCase{"plain_swish", true, encdec::StepGraphs::kChosen, "swish"},
                                           OracleCase{"step_graph_silu", false, encdec::StepGraphs::kOnePerWindow,
                                                      "silu"}),
                         [](const ::testing::TestParamInfo<OracleCase> & i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

TEST(CoherePrompt, TenPiecesWithTheLanguageTwice) {
    // No language falls back to English, and the language piece fills places 4 and 5. The order
    // matters, since the pieces are turned into ids and fed to the decoder as they stand.
    EXPECT_EQ(prompt_pieces(nullptr),
              (std::vector<std::string>{"\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>",
                                        "<|emo:undefined|>", "<|en|>", "<|en|>", "<|pnc|>", "<|noitn|>",
                                        "<|notimestamp|>", "<|nodiarize|>"}));
    EXPECT_EQ(prompt_pieces("")[4], "<|en|>");
    EXPECT_EQ(prompt_pieces("de")[5], "<|de|>");
}

// Runs one session several times with different languages, so it also shows that the prompt is
// made anew for each run.
TEST(CohereRun, LanguageSelectsThePromptAndAnUnknownPieceIsRefused) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const auto audio = speech_like_audio(16000);
    auto text_for = [&](const char * lang) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.language = lang;
        EXPECT_TRUE(usable(run_audio(l, audio, &p)));
        return l.s().text;
    };
    // A run without a language and one with "en" build the same prompt, so their texts must agree.
    EXPECT_EQ(text_for("en"), (run_audio(l, audio), l.s().text));
    EXPECT_FALSE(text_for("de").empty());
    // "fr" is a model language without a prompt token.
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "fr";
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    EXPECT_EQ(run_audio(l, audio, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("cohere run: unknown prompt token '<|fr|>'")) << log.all();
    // The refused run must not leave the result of the earlier successful one visible.
    EXPECT_FALSE(l.s().has_result);
}

TEST(CohereRun, ContextBudgetAndEndOfStream) {
    TempDir dir;
    const auto audio = speech_like_audio(16000);
    {
        // n_ctx 12: the prompt's first token and one step, then cut with the text kept.
        Loaded l;
        // 12 positions less the 10 of the prompt leave 2 tokens.
        ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l, 12), TRANSCRIBE_OK);
        EngineLogCapture log{LOG_ERROR, LOG_WARN};
        EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_ERR_TRUNCATED);
        EXPECT_EQ(l.s().generated.size(), 2u);
        EXPECT_FALSE(l.s().text.empty());
        // A cut run is reported in three ways: by its status, by this flag and by the log line
        // with the token count.
        EXPECT_TRUE(l.s().truncated);
        EXPECT_TRUE(log.contains("cohere run: output truncated at 2 tokens")) << log.all();
    }
    {
        // A context smaller than the ten-piece prompt is refused before the prompt pass.
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l, 9), TRANSCRIBE_OK);
        EngineLogCapture log{LOG_ERROR, LOG_WARN};
        EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_ERR_INVALID_ARGUMENT);
        // No cache buffer exists yet, which shows that the size check comes before the allocation.
        EXPECT_EQ(l.s().cache.buffer, nullptr);
        EXPECT_TRUE(log.contains("session n_ctx (9) is smaller than the 10-token prompt")) << log.all();
    }
    {
        TinySpec spec;
        // A large bias makes the end token win at once. That is a successful run with empty text
        // and no segments, not an error.
        spec.eos_bias = 60.0f;
        spec.seed = 22;
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
        EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_OK);
        EXPECT_EQ(std::string(transcribe_result_text(l.session)), "");
        EXPECT_EQ(transcribe_result_n_segments(l.session), 0);
    }
}

// The CPU backend's abort flag makes the next graph computation fail, as a broken device would.
struct FailingCompute {
    // Static, and so shared by the tests in this process: a test that sets it must set it back to
    // false, or later graphs with this callback would fail too.
    static bool fail;
    static bool abort_compute(void *) { return fail; }
};
bool FailingCompute::fail = false;

TEST(CohereRun, FailedStepIsAnErrorAndAbortKeepsTheText) {
    TempDir dir;
    const auto audio = speech_like_audio(16000);
    for (bool step_graph : {false, true}) {
        SCOPED_TRACE(step_graph);
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
        const orvi::testing::StepGraphsScope scope(step_graph ? encdec::StepGraphs::kOnePerWindow
                                                              : encdec::StepGraphs::kOnePerToken);
        // The call accepts a CPU backend only, so the code relies on the CPU backend being the
        // last in the set.
        ggml_backend_cpu_set_abort_callback(l.m().backend_set.backends.back(), &FailingCompute::abort_compute, nullptr);
        // The session's abort check before the third step turns the compute failure on.
        int calls = 0;
        transcribe_session_set_abort_callback(
            l.session,
            [](void * u) {
                // Checks 1 to 3 leave the flag off and the fourth turns it on. Returning false
                // keeps the session itself from aborting, so the failure comes from the
                // computation.
                FailingCompute::fail = ++*static_cast<int *>(u) >= 4;
                return false;
            },
            &calls);
        EngineLogCapture log{LOG_ERROR, LOG_WARN};
        EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_ERR_BACKEND);
        FailingCompute::fail = false;
        EXPECT_TRUE(log.contains("cohere run: step compute failed")) << log.all();
        EXPECT_FALSE(log.contains("output truncated")) << log.all();
        // A failed computation must not look like a transcript cut at its budget, because callers
        // keep and use cut text.
        EXPECT_FALSE(l.s().truncated);
        // The prompt pass gives the first token and two steps give one each; the third step fails
        // and adds nothing.
        EXPECT_EQ(l.s().generated.size(), 3u);
        // The compute callback is removed before the next run, which is to be stopped by the
        // session's own callback.
        ggml_backend_cpu_set_abort_callback(l.m().backend_set.backends.back(), nullptr, nullptr);

        // Same session, now with a callback that returns true at the fourth check. The run stops
        // between steps, and the tokens found so far still become text.
        transcribe_session_set_abort_callback(l.session, [](void * u) { return ++*static_cast<int *>(u) > 3; }, &calls);
        // The counter still holds the checks of the failed run; without the reset this run would
        // stop at its first check.
        calls = 0;
        EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_ERR_ABORTED);
        EXPECT_TRUE(l.s().aborted);
        EXPECT_FALSE(l.s().text.empty());
    }
}

TEST(CohereRun, TooLongAudioAndCacheReuse) {
    TempDir dir;
    const auto audio = speech_like_audio(16000);  // 101 mel frames, 13 encoder frames
    {
        TinySpec spec;
        // 101 mel frames halve to 51, 26 and 13, one more than the 12 positions allowed.
        spec.pos_emb_max_len = 12;
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
        EngineLogCapture log{LOG_ERROR, LOG_WARN};
        EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains("cohere run: input too long — 13 encoder frames exceed the 12")) << log.all();
    }
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    ASSERT_TRUE(usable(run_audio(l, audio)));
    const std::string first = l.s().text;
    const ggml_backend_buffer_t buffer = l.s().cache.buffer;
    ASSERT_TRUE(usable(run_audio(l, audio)));
    // Equal audio needs a cache of the same size, so the buffer is kept. The equal text shows that
    // what the first run left in it does not reach the second.
    EXPECT_EQ(l.s().cache.buffer, buffer);
    EXPECT_EQ(l.s().text, first);
    ASSERT_TRUE(usable(run_audio(l, speech_like_audio(24000))));
    // 24000 samples give 24000 / 160 + 1 = 151 mel frames, which halve to 76, 38 and 19. The cache
    // must follow the longer input instead of keeping 13.
    EXPECT_EQ(l.s().cache.T_enc, subsampled_length(151, 8));
}

// ---------------------------------------------------------------------------------------------

struct ForcedBatch {
    // Turns on the lock-step batch path for the life of the object. The destructor turns it off
    // even when a failed ASSERT leaves the test early.
    ForcedBatch() { set_force_batched_for_tests(true); }
    ~ForcedBatch() { set_force_batched_for_tests(false); }
};

// Calls the family's batch function directly. The pointers refer to the caller's vectors, which
// outlive the call; an empty utterance is passed as a null pointer with count 0 to test that
// input.
transcribe_status run_batch_of(Loaded & l, const std::vector<std::vector<float>> & audio) {
    std::vector<const float *> arrays;
    std::vector<int32_t> counts;
    for (const auto & a : audio) {
        arrays.push_back(a.empty() ? nullptr : a.data());
        counts.push_back(static_cast<int32_t>(a.size()));
    }
    return cohere::run_batch(l.session, arrays.data(), counts.data(), static_cast<int32_t>(audio.size()),
                             default_run_params());
}

// What one utterance gives when run alone, kept because the next run overwrites the session's
// fields.
struct Single {
    transcribe_status status;
    std::vector<int32_t> ids;
    std::string text;
};

TEST(CohereBatch, BothPathsGiveEachUtteranceItsSingleRun) {
    TempDir dir;
    TinySpec spec;
    spec.eos_bias = -2.6f;
    spec.max_seq_len = 30;  // a budget of 20 tokens after the prompt
    // The last utterance has 64000 samples, so 401 mel frames and 51 encoder frames: over this
    // limit. The valid ones have 16, 10 and 7.
    spec.pos_emb_max_len = 40;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    const std::vector<std::vector<float>> audio = {speech_like_audio(20000, 5), {}, speech_like_audio(12000, 5),
                                                   speech_like_audio(8000, 3), speech_like_audio(64000, 7)};
    std::vector<Single> singles(audio.size());
    // Utterances 1 (empty) and 4 (too long) have no single run to compare with; their statuses are
    // checked separately below.
    for (size_t i : {0u, 2u, 3u}) {
        singles[i].status = run_audio(l, audio[i]);
        singles[i].ids = l.s().generated;
        singles[i].text = l.s().text;
    }
    // The fixture's point: encoder lengths differ and utterances are cut at the budget.
    ASSERT_EQ(singles[0].status, TRANSCRIBE_ERR_TRUNCATED);
    ASSERT_FALSE(singles[0].text.empty());

    for (bool lock_step : {false, true}) {
        SCOPED_TRACE(lock_step);
        // The optional creates the guard only for the lock-step pass, and destroys it at the end
        // of that pass.
        std::optional<ForcedBatch> forced;
        if (lock_step) forced.emplace();
        // The second lock-step round repeats the batch to check that the cache is reused and that
        // old contents change nothing.
        for (int round = 0; round < (lock_step ? 2 : 1); ++round) {
            const ggml_backend_buffer_t buffer = l.s().cache.buffer;
            // Cleared by hand because the batch function is called directly, so the size checked
            // below counts this batch alone.
            l.s().batch_results.clear();
            ASSERT_EQ(run_batch_of(l, audio), TRANSCRIBE_OK);
            // The lock-step cache has a place for all five utterances, the two refused ones
            // included, so a result's index stays the index of its input. The other path decodes
            // them one at a time.
            EXPECT_EQ(l.s().cache.n_batch, lock_step ? 5 : 1);
            if (round == 1) {
                EXPECT_EQ(l.s().cache.buffer, buffer);
            }
            const auto & r = l.s().batch_results;
            ASSERT_EQ(r.size(), audio.size());
            for (size_t i : {0u, 2u, 3u}) {
                SCOPED_TRACE(i);
                EXPECT_EQ(r[i].status, singles[i].status);
                // Utterances of different length share the lock-step graphs, so equal ids show
                // that padding and neighbours do not influence a result.
                EXPECT_EQ(l.s().batch_generated[i], singles[i].ids);
                // A cut utterance keeps its text on both paths.
                EXPECT_EQ(r[i].text, singles[i].text);
                EXPECT_TRUE(r[i].has_result);
                ASSERT_EQ(r[i].segments.size(), 1u);
            }
            EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
            EXPECT_EQ(r[4].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
            EXPECT_FALSE(r[1].has_result || r[4].has_result);
        }
    }
}

TEST(CohereBatch, AllInvalidAbortAndContextRefusal) {
    TempDir dir;
    TinySpec spec;
    spec.pos_emb_max_len = 12;
    ForcedBatch forced;
    {
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
        EngineLogCapture log{LOG_ERROR, LOG_WARN};
        // The call succeeds although no utterance can be run: a bad utterance is reported in its
        // own entry, not by the batch's status.
        ASSERT_EQ(run_batch_of(l, {speech_like_audio(16000), {}}), TRANSCRIBE_OK);
        ASSERT_EQ(l.s().batch_results.size(), 2u);
        EXPECT_EQ(l.s().batch_results[0].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_EQ(l.s().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains("cohere run_batch: utterance 0 too long — 13 encoder frames exceed the 12"))
            << log.all();
        l.s().batch_results.clear();
        int calls = 0;
        // The second abort check stops the batch. Unlike a bad utterance, an abort is the status
        // of the whole call and leaves no entries behind.
        transcribe_session_set_abort_callback(l.session, [](void * u) { return ++*static_cast<int *>(u) > 1; }, &calls);
        EXPECT_EQ(run_batch_of(l, {speech_like_audio(8000), speech_like_audio(8000)}), TRANSCRIBE_ERR_ABORTED);
        EXPECT_TRUE(l.s().batch_results.empty());
    }
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l, 9), TRANSCRIBE_OK);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    // The prompt has the same length for all utterances, so a context of 9 cannot hold any of them
    // and the call itself is refused.
    EXPECT_EQ(run_batch_of(l, {speech_like_audio(8000), speech_like_audio(8000)}), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(l.s().batch_results.empty());
    EXPECT_TRUE(log.contains("smaller than the 10-token prompt")) << log.all();
}

TEST(CohereBatch, FailedEncoderComputationIsEachUtterancesBackendError) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    ForcedBatch forced;
    // The flag is on before the callback is installed, so the first graph computed fails; the
    // model was loaded earlier and is not affected.
    FailingCompute::fail = true;
    ggml_backend_cpu_set_abort_callback(l.m().backend_set.backends.back(), &FailingCompute::abort_compute, nullptr);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    ASSERT_EQ(run_batch_of(l, {speech_like_audio(8000), speech_like_audio(8000)}), TRANSCRIBE_OK);
    FailingCompute::fail = false;
    ggml_backend_cpu_set_abort_callback(l.m().backend_set.backends.back(), nullptr, nullptr);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    // The failed computation served both utterances, so both entries carry the error while the
    // call returns TRANSCRIBE_OK.
    for (const auto & e : l.s().batch_results) EXPECT_EQ(e.status, TRANSCRIBE_ERR_BACKEND);
}

TEST(CohereSession, WrongFamilyAndFlashSwitches) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    EXPECT_TRUE(l.s().enc_flash);
    EXPECT_TRUE(l.s().dec_flash);
    // A plain base model belongs to no family. Creating a session on it must fail and leave the
    // output pointer null.
    transcribe_model other;
    transcribe_session * s = nullptr;
    EXPECT_EQ(init_context(&other, transcribe_session_params{}, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    // Only the recorded kind is changed, so the session's choices can be tested without such a
    // device. It is set back below, before the model is used or freed.
    l.m().backend_set.primary_kind = BACKEND_KIND_METAL;
    setenv("TRANSCRIBE_NO_FLASH", "0", 1);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    ASSERT_EQ(init_context(l.model, sp, &s), TRANSCRIBE_OK);
    unsetenv("TRANSCRIBE_NO_FLASH");
    l.m().backend_set.primary_kind = BACKEND_KIND_CPU;
    auto * cs = dynamic_cast<CohereSession *>(s);
    EXPECT_FALSE(cs->enc_flash);
    // The value "0" does not count as a request to turn flash attention off, so the decoder keeps
    // it, while this session's encoder goes without.
    EXPECT_TRUE(cs->dec_flash);
    // This session was created directly and is not held by l, so the test frees it, before the
    // model it refers to goes away.
    delete s;
}

}  // namespace
