// Canary family: loading and its checks, the decoder against the PyTorch reference in
// oracle_canary.py, the run's prompt, budget and failure paths, batches, and the shared
// encoder-decoder cache helpers.
#include <gtest/gtest.h>

#include <ggml-cpu.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api.hpp"
#include "canary/canary.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "debug.hpp"
#include "gguf_writer.hpp"
#include "tiny_model.hpp"
#include "support/engine_fixture.hpp"
#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "support/python_oracle.hpp"
#include "support/eight_bit_output.hpp"
#include "support/speech_like_audio.hpp"
#include "support/step_graphs.hpp"
#include "support/tiny_model_keys.hpp"
#include "support/repacked_weights.hpp"
#include "transcribe.h"

using namespace transcribe;
using namespace transcribe::canary;
using orvi::testing::EngineLogCapture;
using orvi::testing::run_audio;
using orvi::testing::speech_like_audio;
using orvi::testing::TempDir;

namespace {

using canary_test::kControl;
using canary_test::kEos;
using canary_test::kV;
using canary_test::TinySpec;
using canary_test::write_tiny;

// Typed access to the loaded model and session. Both accessors dereference the result of a
// `dynamic_cast`, so they may be called only after a load that succeeded and gave this family's
// types.
struct Loaded : orvi::testing::LoadedModel {
    CanaryModel & m() const { return *dynamic_cast<CanaryModel *>(model); }
    CanarySession & s() const { return *dynamic_cast<CanarySession *>(session); }
};

// Loads a file and opens a session on one thread. `n_ctx` 0 leaves the context at the model's own
// limit, and `kv_type` is 1 for an F32 cache and 2 for an F16 one. The defaults are set first, so
// the fields not named here keep them.
transcribe_status load_file(const std::filesystem::path & path, Loaded & out, int32_t n_ctx = 0, int32_t kv_type = 1) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    return orvi::testing::load_with_session(path, out, &sp);
}

// Starts from the library's defaults and lets `f` change what a test needs. The struct is returned
// with the string pointers that `f` stored, so those strings must outlive the run; the callers use
// literals.
transcribe_run_params params_with(std::function<void(transcribe_run_params &)> f) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    f(p);
    return p;
}

// The text the engine stores for generated ids: control pieces dropped, one leading blank cut.
std::string expected_text(CanaryModel & m, const std::vector<int32_t> & ids) {
    std::vector<int32_t> kept;
    for (int32_t id : ids)
        if (!m.tok.is_control_token(id)) kept.push_back(id);
    std::string t = m.tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
    // Only one blank goes: " a" becomes "a", while "  a" keeps one blank. An empty text, as when
    // the ids are all control tokens, is left as it is.
    if (!t.empty() && t.front() == ' ') t.erase(0, 1);
    return t;
}

// ---------------------------------------------------------------------------------------------

TEST(CanaryLoad, TinyModelReportsItsLimitsAndTables) {
    TempDir dir;
    TinySpec spec;
    // "fr" is listed without a token key, so it is expected to drop out and to answer -1 from
    // `language_token_id`. "en" is absent from this list, yet still expected with its id 3.
    spec.tweak = [](gguf_writer::GgufBuilder & b) {
        b.set_string_array("stt.canary.tokenizer.lang_codes", {"de", "fr"});  // fr has no token key
        b.set_i32("stt.canary.special.nospeech_id", -1);
    };
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    const CanaryHParams & hp = l.m().hparams;
    ASSERT_EQ(hp.languages.size(), 2u);
    EXPECT_EQ(hp.languages[0], (std::pair<std::string, int32_t>{"de", 4}));
    EXPECT_EQ(hp.languages[1], (std::pair<std::string, int32_t>{"en", 3}));
    EXPECT_EQ(hp.nospeech_id, -1);
    EXPECT_EQ(hp.eos_id, kEos);
    EXPECT_EQ(hp.pad_mode, "reflect");
    // 100 encoder frames of 8 feature frames, 160 samples apiece, at 16,000 samples a second:
    // 128,000 samples, or 8,000 ms.
    EXPECT_EQ(l.m().max_audio_ms, 100LL * 8 * 160 * 1000 / 16000);
    EXPECT_EQ(l.m().n_ctx_max, 24);
    EXPECT_EQ(l.m().kv_elements_per_token, 2 * 2 * 24);
    EXPECT_TRUE(l.m().translate);
    EXPECT_EQ(language_token_id(hp, "fr"), -1);
    EXPECT_FALSE(transcribe_model_supports_extension(l.model, 1, 0x54534b50u));
}

// A model that must not load: `tweak` spoils the default spec, `message` is a part of the log text
// that must appear, and `label` becomes the test's name.
struct BadCase {
    const char * label;
    std::function<void(TinySpec &)> tweak;
    const char * message;
};

class CanaryBadModel : public ::testing::TestWithParam<BadCase> {};

TEST_P(CanaryBadModel, IsRefusedWithItsMessage) {
    TempDir dir;
    TinySpec spec;
    GetParam().tweak(spec);
    // The capture has to exist before the load, since the reason for a refusal reaches the test
    // only through the log; the status is the same for all rows.
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    transcribe_model * model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(write_tiny(dir.path(), spec).c_str(), nullptr, &model),
              TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains(GetParam().message)) << log.all();
}

// Replaces the spec's whole `tweak`, so a second call on the same spec would discard the first
// change.
void set_key(TinySpec & s, std::function<void(gguf_writer::GgufBuilder &)> f) { s.tweak = std::move(f); }

// Each row spoils one setting of a spec that otherwise loads, so the message can be tied to a
// single check. A row with two faults would depend on the order in which the loader checks them.
INSTANTIATE_TEST_SUITE_P(
    Checks, CanaryBadModel,
    ::testing::Values(
        BadCase{"encoder_layers_beyond_the_tensors",
                [](TinySpec & s) { set_key(s, [](auto & b) { b.set_u32("stt.canary.encoder.n_layers", 100000000); }); },
                "canary: a layer count of 100000000 exceeds the file's"},
        BadCase{"decoder_layers_beyond_the_tensors",
                [](TinySpec & s) { set_key(s, [](auto & b) { b.set_u32("stt.canary.decoder.n_layers", 100000000); }); },
                "canary: a layer count of 100000000 exceeds the file's"},
        BadCase{"pad_mode", [](TinySpec & s) { s.pad_mode = "edge"; }, "unsupported frontend pad_mode \"edge\""},
        BadCase{"activation", [](TinySpec & s) { s.activation = "gelu"; }, "unsupported decoder activation \"gelu\""},
        BadCase{"prompt_format", [](TinySpec & s) { s.prompt_format = "canary3"; }, "unsupported prompt_format"},
        BadCase{"widths", [](TinySpec & s) { s.proj = false; }, "encoder d_model (16) != decoder d_model (24)"},
        BadCase{"vocab",
                [](TinySpec & s) { set_key(s, [](auto & b) { b.set_u32("stt.canary.decoder.vocab_size", 21); }); },
                "tokenizer vocab (20) != stt.canary.decoder.vocab_size (21)"},
        BadCase{"pad_id", [](TinySpec & s) { set_key(s, [](auto & b) { b.remove_key("stt.canary.special.pad_id"); }); },
                "required special-token KV missing: stt.canary.special.pad_id"},
        BadCase{"pnc type",
                [](TinySpec & s) { set_key(s, [](auto & b) { b.set_string("stt.canary.special.pnc_id", "7"); }); },
                "optional special-token KV stt.canary.special.pnc_id has wrong type"},
        BadCase{"divisible",
                [](TinySpec & s) { set_key(s, [](auto & b) { b.set_u32("stt.canary.decoder.n_heads", 5); }); },
                "decoder d_model (24) not divisible by n_heads (5)"},
        BadCase{"bias type", [](TinySpec & s) { s.pos_bias_type = GGML_TYPE_F16; },
                "tensor \"enc.blocks.0.attn.pos_bias_u\" type mismatch: expected one of {f32}, got f16"}),
    [](const ::testing::TestParamInfo<BadCase> & i) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "pnc type"
        // becomes "pnc_type". Labels must remain distinct after the replacement. The cast matters
        // because `isalnum` is undefined for negative values.
        std::string n = i.param.label;
        for (char & c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

TEST(CanaryLoad, ConstantPadModeAndSwishLoadWithoutProjectionWhenWidthsAgree) {
    TempDir dir;
    TinySpec spec;
    spec.pad_mode = "constant";
    spec.activation = "swish";
    spec.proj = false;
    // Sets the decoder to the encoder's width of 16. Without this the missing projection would be
    // refused, as the "widths" row above shows for 16 against 24.
    spec.D = 16;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    EXPECT_EQ(l.m().weights.proj_w, nullptr);
    EXPECT_EQ(l.m().hparams.pad_mode, "constant");
    const auto audio = speech_like_audio(16000);
    const transcribe_status st = run_audio(l, audio);
    // The weights are made up, so the decoder may or may not reach its end token within the
    // budget. Both outcomes mean that the run went through.
    EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED) << st;
}

// ---------------------------------------------------------------------------------------------

void write_oracle_cfg(const TempDir & dir, const gguf_writer::GgufBuilder & b, const TinySpec & s,
                      const std::vector<int32_t> & prompt, int32_t budget) {
    // Maps tensor names to their dimensions in ggml's order, fastest first. The reference needs
    // them because the values are written as plain arrays, apart from this file.
    std::string shapes = "{";
    bool first = true;
    // Skips a name for which the builder holds no values, so the lists below may name optional
    // tensors: `enc.proj` is simply left out when the spec has no projection. `first` tracks the
    // comma, and a skipped name must not clear it.
    auto add = [&](const std::string & name, std::vector<int64_t> ne) {
        if (b.values(name) == nullptr) return;
        shapes += std::string(first ? "" : ",") + "\"" + name + "\":[";
        for (size_t i = 0; i < ne.size(); ++i) shapes += (i ? "," : "") + std::to_string(ne[i]);
        shapes += "]";
        first = false;
    };
    const int64_t d = s.d, C = s.channels, f = s.d_ff, D = s.D, F = s.F;
    const std::string pre = "enc.pre_encode.";
    // The 3×3 kernels have one input channel: convolution 0 reads the single feature plane, while
    // 2 and 5 filter channel by channel. The 1×1 kernels 3 and 6 mix the channels in between.
    for (const char * n : {"0", "2", "5"}) add(pre + "conv." + n + ".weight", {3, 3, 1, C});
    for (const char * n : {"3", "6"}) add(pre + "conv." + n + ".weight", {1, 1, C, C});
    for (const char * n : {"0", "2", "3", "5", "6"}) add(pre + "conv." + n + ".bias", {C});
    add(pre + "out.weight", {C * 16, d});
    add(pre + "out.bias", {d});
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out", "conv.bn"}) {
            add(p + n + ".weight", {d});
            add(p + n + ".bias", {d});
        }
        // The running mean and variance belong in the list beside weight and bias, since batch
        // normalisation at inference uses these stored statistics and not those of the batch.
        add(p + "conv.bn.running_mean", {d});
        add(p + "conv.bn.running_var", {d});
        for (const char * n : {"ff1", "ff2"}) {
            add(p + n + ".linear1.weight", {d, f});
            add(p + n + ".linear1.bias", {f});
            add(p + n + ".linear2.weight", {f, d});
            add(p + n + ".linear2.bias", {d});
        }
        for (const char * n : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            add(p + "attn." + n + ".weight", {d, d});
            add(p + "attn." + n + ".bias", {d});
        }
        // The position projection has a weight but no bias, unlike the four projections above. The
        // two position biases hold one vector of `d / heads` values for each head.
        add(p + "attn.linear_pos.weight", {d, d});
        add(p + "attn.pos_bias_u", {d / s.heads, s.heads});
        add(p + "attn.pos_bias_v", {d / s.heads, s.heads});
        // The first pointwise convolution gives `2 * d` channels, while the depthwise one after it
        // takes `d`: a gate between them uses one half to scale the other.
        add(p + "conv.pointwise1.weight", {1, d, 2 * d});
        add(p + "conv.pointwise1.bias", {2 * d});
        add(p + "conv.depthwise.weight", {s.kernel, 1, d});
        add(p + "conv.depthwise.bias", {d});
        add(p + "conv.pointwise2.weight", {1, d, d});
        add(p + "conv.pointwise2.bias", {d});
    }
    add("enc.proj.weight", {d, D});
    add("enc.proj.bias", {D});
    add("dec.embed.token.weight", {D, kV});
    add("dec.embed.pos_enc", {D, s.max_position});
    for (const char * n : {"dec.embed.norm", "dec.norm"}) {
        add(std::string(n) + ".weight", {D});
        add(std::string(n) + ".bias", {D});
    }
    add("dec.head.weight", {D, kV});
    add("dec.head.bias", {kV});
    for (int32_t i = 0; i < s.dec_layers; ++i) {
        const std::string p = "dec.layer." + std::to_string(i) + ".";
        for (const char * n : {"norm1", "norm2", "norm3"}) {
            add(p + n + ".weight", {D});
            add(p + n + ".bias", {D});
        }
        for (const char * a : {"self_attn.", "cross_attn."})
            for (const char * n : {"q", "k", "v", "o"}) {
                add(p + a + n + ".weight", {D, D});
                add(p + a + n + ".bias", {D});
            }
        add(p + "ffn.up.weight", {D, F});
        add(p + "ffn.up.bias", {F});
        add(p + "ffn.down.weight", {F, D});
        add(p + "ffn.down.bias", {D});
    }
    shapes += "}";
    std::string pr = "[";
    for (size_t i = 0; i < prompt.size(); ++i) pr += (i ? "," : "") + std::to_string(prompt[i]);
    pr += "]";
    // The JSON is put together by hand without escaping, so names and the activation must contain
    // no quotes or backslashes. `budget` is the number of tokens the reference may generate after
    // the prompt.
    std::ofstream(dir.file("cfg.json")) << "{\"d\":" << s.d << ",\"heads\":" << s.heads << ",\"kernel\":" << s.kernel
                                       << ",\"channels\":" << s.channels << ",\"enc_layers\":" << s.enc_layers
                                       << ",\"proj\":" << (s.proj ? "true" : "false")
                                       << ",\"D\":" << s.D << ",\"H\":" << s.dec_heads << ",\"L\":" << s.dec_layers
                                       << ",\"activation\":\"" << s.activation << "\",\"eos\":" << kEos
                                       << ",\"budget\":" << budget << ",\"prompt\":" << pr
                                       << ",\"shapes\":" << shapes << "}";
}

// Root of the squared error over the squared reference: got {3, 4} against want {3, 5} gives
// sqrt(1 / 34), about 0.17. Only the common length is compared, so callers check the sizes first.
// An empty pair gives NaN, which fails an upper-bound check.
double rel_error(const std::vector<float> & got, const std::vector<float> & want) {
    double num = 0, den = 0;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        num += std::pow(static_cast<double>(got[i]) - want[i], 2);
        den += std::pow(static_cast<double>(want[i]), 2);
    }
    return std::sqrt(num / den);
}

// The log-probabilities of the token after the prompt, from the decoder graph over the cross
// keys and values the last run left in the cache, read whole (the run reads only its argmax).
std::vector<float> prompt_log_probs(const Loaded & l, const std::vector<int32_t> & prompt) {
    // Needs a finished run on this session, since the graph reads the cross keys and values from
    // its cache. A null graph, a failed allocation or a failed computation leaves the row empty,
    // which the caller's size check reports.
    const int32_t t = static_cast<int32_t>(prompt.size());
    // The last field turns allocation off: the context holds tensor descriptions only, and the
    // graph allocator below supplies memory for the data.
    ggml_init_params ip{8 * 1024 * 1024, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    // Decodes the whole prompt again from position 0, with the encoder length and the flash
    // setting of the run, so the result comes from the same kind of attention as the run's own
    // prompt pass.
    const DecoderGraph g = build_decoder_graph_kv(ctx, l.m().weights, l.m().hparams, l.s().cache, t, 0,
                                                  l.s().cache.T_enc, false, l.s().dec_flash);
    std::vector<float> row;
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(l.m().primary_backend));
    if (g.graph != nullptr && g.causal_mask != nullptr && ggml_gallocr_alloc_graph(galloc, g.graph)) {
        // The inputs can be filled only now: before the graph was allocated its tensors had no
        // memory to write to.
        std::vector<int32_t> positions(prompt.size());
        for (int32_t i = 0; i < t; ++i) positions[static_cast<size_t>(i)] = i;
        std::vector<float> mask(static_cast<size_t>(t) * t, 0.0f);
        // Row r may see columns 0 to r. For five tokens, row 0 hides four keys and row 4 hides
        // none. The value -1e9 is finite, but its exponential is 0 in single precision, so hidden
        // keys get no weight.
        for (int32_t r = 0; r < t; ++r)
            for (int32_t c = r + 1; c < t; ++c) mask[static_cast<size_t>(r) * t + c] = -1e9f;
        ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        if (ggml_backend_graph_compute(l.m().primary_backend, g.graph) == GGML_STATUS_SUCCESS) {
            row.resize(static_cast<size_t>(g.logits->ne[0]));
            // Row `t - 1` belongs to the last prompt token and so predicts the first generated
            // one; for five tokens this skips four rows of `nb[1]` bytes.
            ggml_backend_tensor_get(g.logits, row.data(), static_cast<size_t>(t - 1) * g.logits->nb[1],
                                    row.size() * sizeof(float));
        }
    }
    // There is no early return above, so both objects are released on the failure paths as well.
    ggml_gallocr_free(galloc);
    ggml_free(ctx);
    return row;
}

// One way through the decoder: the cache's type, flash attention on or off, how step graphs are
// built, and the activation of the feed-forward layers.
struct OracleCase {
    const char * label;
    int32_t kv_type;
    bool no_flash;
    encdec::StepGraphs graphs;
    const char * activation;
};

class CanaryOracle : public ::testing::TestWithParam<OracleCase> {};

// The encoder of a run matches the reference over the run's features; its decoder (cross keys
// and values, the prompt pass and every generated step through the cache) gives the reference's
// first-step log-probabilities and greedy tokens for the run's own encoder output.
TEST_P(CanaryOracle, EncoderFirstLogitsAndGreedyTokensMatchReference) {
    const OracleCase & c = GetParam();
    // The variable must be set while the session is created, since that is when the choice is
    // fixed in `dec_flash`. It is removed after the load, and the check below shows that the
    // session kept the choice.
    if (c.no_flash) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    TempDir dir;
    TinySpec spec;
    spec.activation = c.activation;
    // `write_tiny` also hands back the builder, so the reference later gets the very values that
    // were written to the model file.
    gguf_writer::GgufBuilder builder;
    const auto path = write_tiny(dir.path(), spec, &builder);
    Loaded l;
    ASSERT_EQ(load_file(path, l, 0, c.kv_type), TRANSCRIBE_OK);
    if (c.no_flash) unsetenv("TRANSCRIBE_NO_FLASH");
    EXPECT_EQ(l.s().dec_flash, !c.no_flash);
    const auto audio = speech_like_audio(16000);
    // The lambda bounds the life of the scope object: the step graph setting covers this one run
    // and nothing after it.
    const transcribe_status st = [&] {
        const orvi::testing::StepGraphsScope scope(c.graphs);
        return run_audio(l, audio);
    }();
    ASSERT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED) << st;

    std::string error;
    ASSERT_TRUE(builder.write_values(dir.path().string(), &error)) << error;
    // The reference receives the features the run computed and the run's own encoder output. An
    // encoder difference therefore cannot spread into the decoder comparison, and the two are
    // judged apart.
    orvi::testing::write_binary(dir.file("mel.f32"), l.s().features);
    orvi::testing::write_binary(dir.file("enc.f32"), l.s().enc_host);
    // The prompt that default parameters produce: start, source language, transcribe, target
    // language, punctuation. It must follow `build_canary_prompt`, or the reference would decode
    // from another start.
    const std::vector<int32_t> prompt = {1, 3, 5, 3, 7};
    // The five prompt tokens take their places in the context first: with a context of 24
    // positions, 19 remain for generated tokens.
    write_oracle_cfg(dir, builder, spec, prompt, spec.max_position - 5);
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_canary.py",
                                          {dir.path().string()}))
        << orvi::testing::oracle_log(dir);
    const auto enc = orvi::testing::read_binary<float>(dir.file("expected_enc.f32"));
    ASSERT_EQ(enc.size(), l.s().enc_host.size());
    // About 5e-5 (relative) with F32 attention keys and values, 4e-4 with F16 ones.
    EXPECT_LE(rel_error(l.s().enc_host, enc), c.kv_type == 2 ? 1e-3 : 2e-4);

    const auto first = orvi::testing::read_binary<float>(dir.file("expected_first_logits.f32"));
    ASSERT_EQ(first.size(), static_cast<size_t>(kV));
    // Turns the reference's logits into log-probabilities. Subtracting the largest first keeps the
    // exponentials at 1 or below, so they can't overflow. Two equal logits of 2 give a sum of 2
    // and -0.693 for both.
    double top = first[0], sum = 0;
    for (float x : first) top = std::max(top, static_cast<double>(x));
    for (float x : first) sum += std::exp(x - top);
    std::vector<float> want_log_probs;
    for (float x : first) want_log_probs.push_back(static_cast<float>(x - top - std::log(sum)));
    const std::vector<float> got_log_probs = prompt_log_probs(l, prompt);
    ASSERT_EQ(got_log_probs.size(), want_log_probs.size());
    EXPECT_LE(rel_error(got_log_probs, want_log_probs), c.kv_type == 2 ? 2e-3 : 1e-5);  // measured 2e-4, 1e-7
    const auto want = orvi::testing::read_binary<int32_t>(dir.file("expected_tokens.i32"));
    // Guards the comparison itself: with one or two tokens the loop that reads and extends the
    // cache would hardly be exercised.
    ASSERT_GE(want.size(), 3u) << "the fixture should generate several tokens";
    EXPECT_EQ(l.s().generated, want);
    EXPECT_EQ(l.s().text, expected_text(l.m(), want));
    // The reference stops at the budget exactly when the engine reports truncation.
    EXPECT_EQ(st == TRANSCRIBE_ERR_TRUNCATED, static_cast<int32_t>(want.size()) == spec.max_position - 5);
}

// The decode loops: a graph per token, one step graph a window, and the backend's choice (the
// window's graph on a CPU with the step attention op, a graph per token without flash attention).
INSTANTIATE_TEST_SUITE_P(Paths, CanaryOracle,
                         ::testing::Values(OracleCase{"flash_f32", 1, false, encdec::StepGraphs::kOnePerToken, "relu"},
                                           OracleCase{"plain_f32", 1, true, encdec::StepGraphs::kChosen, "silu"},
                                           OracleCase{"flash_f16", 2, false, encdec::StepGraphs::kChosen, "relu"},
                                           OracleCase{"step_graph", 1, false, encdec::StepGraphs::kOnePerWindow, "relu"}),
                         [](const ::testing::TestParamInfo<OracleCase> & i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

TEST(CanaryPrompt, TokensFollowTaskLanguagesAndPunctuation) {
    CanaryHParams hp;
    hp.startoftranscript_id = 1;
    hp.transcribe_id = 5;
    hp.translate_id = 6;
    hp.pnc_id = 7;
    hp.nopnc_id = 8;
    EXPECT_EQ(build_canary_prompt(hp, 3, 3, "asr", true), (std::vector<int32_t>{1, 3, 5, 3, 7}));
    EXPECT_EQ(build_canary_prompt(hp, 3, 3, "asr", false), (std::vector<int32_t>{1, 3, 5, 3, 8}));
    EXPECT_EQ(build_canary_prompt(hp, 3, 4, "translate", true), (std::vector<int32_t>{1, 3, 6, 4, 7}));
    // Without a translate token the prompt falls back to the transcribe token 5 but keeps the
    // target language 4.
    hp.translate_id = -1;
    EXPECT_EQ(build_canary_prompt(hp, 3, 4, "translate", true), (std::vector<int32_t>{1, 3, 5, 4, 7}));
    // The token for "no punctuation" has no substitute: when it is asked for and missing, the
    // result is an empty prompt, which callers must treat as a failure.
    hp.nopnc_id = -1;
    EXPECT_TRUE(build_canary_prompt(hp, 3, 3, "asr", false).empty());
}

TEST(CanaryRun, PromptFollowsRunParameters) {
    // Each run's prompt shows in the first logits: different prompts, different texts; a
    // transcription ignores its target language.
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const auto audio = speech_like_audio(16000);
    // Returns a copy of the text, because the next run on the same session overwrites it. A null
    // `p` runs with the defaults.
    auto text_for = [&](const transcribe_run_params * p) {
        const transcribe_status st = run_audio(l, audio, p);
        EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED) << st;
        return l.s().text;
    };
    const std::string plain = text_for(nullptr);
    const auto target_ignored = params_with([](auto & p) { p.target_language = "de"; });
    EXPECT_EQ(text_for(&target_ignored), plain);
    // Spells out what the defaults mean: English and punctuation on. An equal text shows that both
    // ways lead to the same prompt.
    const auto explicit_en = params_with([](auto & p) {
        p.language = "en";
        p.pnc = 2;
    });
    EXPECT_EQ(text_for(&explicit_en), plain);
    const auto translate = params_with([](auto & p) {
        p.task = 1;
        p.language = "en";
        p.target_language = "de";
    });
    EXPECT_NE(text_for(&translate), plain);
}

TEST(CanaryRun, LanguageAndPairFailures) {
    TempDir dir;
    TinySpec spec;
    // Only one direction is listed, so German to English is refused although both languages have
    // tokens. The refusal concerns the pair and not either language.
    spec.pairs = {"en>de"};
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    const auto audio = speech_like_audio(8000);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    const auto pair = params_with([](auto & p) {
        p.task = 1;
        p.language = "de";
        p.target_language = "en";
    });
    EXPECT_EQ(run_audio(l, audio, &pair), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_FALSE(translation_pair_advertised(l.m().hparams, "de", "en"));
    EXPECT_TRUE(translation_pair_advertised(l.m().hparams, "en", "de"));
    // Default parameters name no pairs, and an empty list restricts nothing.
    CanaryHParams open;
    EXPECT_TRUE(translation_pair_advertised(open, "de", "en"));
}

TEST(CanaryRun, BudgetContextAndEndOfStream) {
    TempDir dir;
    const auto audio = speech_like_audio(16000);
    {
        // n_ctx 6 with a 5-token prompt: one token, from the prompt pass, then truncated.
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l, 6), TRANSCRIBE_OK);
        EngineLogCapture log{LOG_ERROR, LOG_WARN};
        EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_ERR_TRUNCATED);
        // The five prompt tokens are in the cache, but the one generated token is not: a token
        // enters the cache only when it is fed back for a next step, and here there is none.
        EXPECT_EQ(l.s().cache.n_past, 5);
        EXPECT_TRUE(log.contains("output truncated at")) << log.all();
    }
    {
        // A context smaller than the prompt is refused before the prompt pass.
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l, 3), TRANSCRIBE_OK);
        EngineLogCapture log{LOG_ERROR, LOG_WARN};
        EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_ERR_INVALID_ARGUMENT);
        // The cache is still unallocated, which shows that the refusal came before any decoder
        // memory was set aside.
        EXPECT_EQ(l.s().cache.buffer, nullptr);
        EXPECT_TRUE(log.contains("smaller than the 5-token prompt")) << log.all();
    }
    {
        // End of stream as the first token: status 0 and an empty result.
        TinySpec spec;
        // A large bias on the end token's logit outweighs the others, so greedy decoding picks it
        // at once.
        spec.eos_bias = 60.0f;
        spec.seed = 12;
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
        EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_OK);
        EXPECT_EQ(std::string(transcribe_result_text(l.session)), "");
        EXPECT_EQ(transcribe_result_n_segments(l.session), 0);
    }
}

TEST(CanaryRun, AbortKeepsTextAndTooLongAudioIsRefused) {
    TempDir dir;
    const auto audio = speech_like_audio(16000);
    {
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
        int calls = 0;
        // The lambda captures nothing so that it can be passed as a C function pointer; its
        // counter travels through the user pointer and must live until the run ends. It answers
        // true from the fifth call on, late enough for some text to exist, which the abort must
        // not discard.
        transcribe_session_set_abort_callback(
            l.session, [](void * u) { return ++*static_cast<int *>(u) > 4; }, &calls);
        EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_ERR_ABORTED);
        EXPECT_FALSE(l.s().text.empty());
    }
    {
        // 1 s is 13 encoder frames: 13 is accepted, 12 is not.
        TinySpec spec;
        // 16,000 samples give 101 feature frames, and 101 / 8 rounded up is 13. The limit is
        // inclusive, so 13 passes here and 12 is refused below.
        spec.pos_emb_max_len = 13;
        Loaded ok;
        ASSERT_EQ(load_file(write_tiny(dir.path(), spec), ok), TRANSCRIBE_OK);
        const transcribe_status st = run_audio(ok, audio);
        EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED) << st;
        spec.pos_emb_max_len = 12;
        spec.seed = 13;
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
        EngineLogCapture log{LOG_ERROR, LOG_WARN};
        EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains("13 encoder frames exceed the 12")) << log.all();
    }
}

TEST(CanaryRun, DecoderLayerDumpsCarryTheirStageLabels) {
    TempDir dir, dumps;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    {
        orvi::testing::ScopedEnvVar on("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
        // The reset comes after the variable is set, so that the dump code looks at the
        // environment again and does not keep an earlier answer. The second reset, after the scope
        // has restored the variable, does the same for the tests that follow.
        dump_reset_for_tests();
        const transcribe_status st = run_audio(l, speech_like_audio(16000));
        EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED) << st;
    }
    dump_reset_for_tests();
    // File names and stage labels spell the layer differently: `dec.layer.0.` on disk and
    // `decoder.layer0.` inside the JSON. The search covers the blank after the colon too, so a
    // change of JSON formatting fails it.
    for (const char * kind : {"self_attn", "cross_attn", "ffn"}) {
        const std::string file = dumps.file(std::string("dec.layer.0.") + kind + ".out.json");
        std::ifstream in(file);
        ASSERT_TRUE(in) << file;
        const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(json.find(std::string("\"stage\": \"decoder.layer0.") + kind + "\""), std::string::npos) << json;
    }
}

TEST(CanaryRun, CacheIsKeptForEqualLengthsAndRemadeForOthers) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const auto a = speech_like_audio(16000);
    run_audio(l, a);
    const std::string first = l.s().text;
    // The address identifies the allocation: the same value after a second run of equal length
    // means that the cache was reused. The equal text then shows that nothing left from the first
    // run changes the second.
    ggml_backend_buffer_t buffer = l.s().cache.buffer;
    ASSERT_NE(buffer, nullptr);
    run_audio(l, a);
    EXPECT_EQ(l.s().cache.buffer, buffer);
    EXPECT_EQ(l.s().text, first);
    run_audio(l, speech_like_audio(24000));
    // 24,000 samples give 151 feature frames, so 19 encoder frames against 13 before. The check
    // reads the length and not the address, because a new allocation may land where the old one
    // was.
    EXPECT_EQ(l.s().cache.T_enc, encdec::subsampled_length(151, 8));
}

// ---------------------------------------------------------------------------------------------

TEST(CanaryBatch, EntriesMatchSingleRunsAndKeepTruncatedText) {
    TempDir dir;
    TinySpec spec;
    // In encoder frames the clips take 13, 10 and 32, so a limit of 20 refuses only the last.
    spec.pos_emb_max_len = 20;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    const auto a = speech_like_audio(16000, 3), b = speech_like_audio(12000, 5), too_long = speech_like_audio(40000, 7);
    // The single runs come first, as the expected values for the batch; text and status are copied
    // because later runs replace the session's own.
    std::vector<std::string> singles;
    std::vector<transcribe_status> statuses;
    for (const auto * x : {&a, &b}) {
        statuses.push_back(run_audio(l, *x));
        singles.push_back(l.s().text);
    }
    // Entry 1 is a null pointer with a count of 0. The call as a whole still returns OK, and the
    // two unusable entries carry their own status at their own index.
    const float * arrays[4] = {a.data(), nullptr, b.data(), too_long.data()};
    const int32_t counts[4] = {static_cast<int32_t>(a.size()), 0, static_cast<int32_t>(b.size()),
                               static_cast<int32_t>(too_long.size())};
    ASSERT_EQ(canary::run_batch(l.session, arrays, counts, 4, default_run_params()), TRANSCRIBE_OK);
    const auto & r = l.s().batch_results;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].status, statuses[0]);
    EXPECT_EQ(r[0].text, singles[0]);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(r[2].status, statuses[1]);
    EXPECT_EQ(r[2].text, singles[1]);
    EXPECT_EQ(r[3].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(r[3].text.empty());
    // Truncation counts as a result with a warning: the entry must keep the text decoded so far
    // and be marked as having one.
    for (int i : {0, 2})
        if (r[i].status == TRANSCRIBE_ERR_TRUNCATED) {
            EXPECT_FALSE(r[i].text.empty());
            EXPECT_TRUE(r[i].has_result);
        }
}

// The CPU backend runs batches in turn; the hook forces the lock-step decode for one scope.
struct ForcedBatch {
    ForcedBatch() { set_force_batched_for_tests(true); }
    // Sets the hook to false and does not restore an earlier value, so two of these objects must
    // not be nested: the inner one would end the outer one's effect.
    ~ForcedBatch() { set_force_batched_for_tests(false); }
};

transcribe_status run_batch_of(Loaded & l, const std::vector<std::vector<float>> & audio,
                               const transcribe_run_params & p = default_run_params()) {
    // Builds the two parallel arrays the batch call expects. An empty clip becomes a null pointer
    // with a count of 0, the form of a missing utterance. The pointers borrow from `audio`, which
    // must stay unchanged during the call.
    std::vector<const float *> arrays;
    std::vector<int32_t> counts;
    for (const auto & a : audio) {
        arrays.push_back(a.empty() ? nullptr : a.data());
        counts.push_back(static_cast<int32_t>(a.size()));
    }
    return canary::run_batch(l.session, arrays.data(), counts.data(), static_cast<int32_t>(audio.size()), p);
}

TEST(CanaryBatch, LockStepDecodeGivesEachUtteranceItsSingleRun) {
    TempDir dir;
    TinySpec spec;
    spec.eos_bias = -3.5f;
    spec.max_position = 28;  // a budget of 23 tokens after the 5-token prompt
    // 64,000 samples make 51 encoder frames, above this limit of 40, so the last clip is refused;
    // the longest of the others, 20,000 samples, takes 16.
    spec.pos_emb_max_len = 40;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    const std::vector<std::vector<float>> audio = {speech_like_audio(20000, 5), {}, speech_like_audio(12000, 5),
                                                   speech_like_audio(8000, 3), speech_like_audio(64000, 7)};
    struct Single {
        transcribe_status status;
        std::vector<int32_t> ids;
        std::string text;
    };
    // As long as `audio`, with blank entries for the empty clip and the clip that is too long, so
    // that one index serves both the single runs and the batch.
    std::vector<Single> singles(audio.size());
    for (size_t i : {0u, 2u, 3u}) {
        singles[i].status = run_audio(l, audio[i]);
        singles[i].ids = l.s().generated;
        singles[i].text = l.s().text;
    }
    // The fixture's point: lengths differ, the first ends early, the last is cut at the context.
    ASSERT_EQ(singles[0].status, TRANSCRIBE_OK);
    ASSERT_EQ(singles[2].status, TRANSCRIBE_OK);
    ASSERT_EQ(singles[3].status, TRANSCRIBE_ERR_TRUNCATED);
    ASSERT_FALSE(singles[0].ids.empty());
    // Strictly rising token counts mean that the utterances leave the shared decode at different
    // steps, so a finished one has to sit idle while the others go on.
    ASSERT_LT(singles[0].ids.size(), singles[2].ids.size());
    ASSERT_LT(singles[2].ids.size(), singles[3].ids.size());

    ForcedBatch forced;
    // The last single run was truncated and left this flag set. Clearing it means that the check
    // at the end of the first round sees the batch set it.
    l.s().truncated = false;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Read before the call. In the first round this is the cache of the single runs, so the
        // address is compared only in the second, when a batch of the same shape has gone before.
        const ggml_backend_buffer_t buffer = l.s().cache.buffer;
        // Empties the list so that the size check below counts this call's entries alone.
        l.s().batch_results.clear();
        ASSERT_EQ(run_batch_of(l, audio), TRANSCRIBE_OK);
        // The cache is as wide as the call, five, although only three utterances can be decoded;
        // refused entries keep their place, and indices need no translation.
        EXPECT_EQ(l.s().cache.n_batch, 5) << "the lock-step decode ran on the batched cache";
        // A repeated batch shape clears the cache instead of making a new one.
        if (round == 1) {
            EXPECT_EQ(l.s().cache.buffer, buffer);
        }
        const auto & r = l.s().batch_results;
        ASSERT_EQ(r.size(), audio.size());
        for (size_t i : {0u, 2u, 3u}) {
            SCOPED_TRACE(i);
            EXPECT_EQ(r[i].status, singles[i].status);
            // Comparing token ids is stricter than comparing text, from which control tokens are
            // dropped.
            EXPECT_EQ(l.s().batch_generated[i], singles[i].ids);
            EXPECT_EQ(r[i].text, singles[i].text);
            EXPECT_TRUE(r[i].has_result);
            ASSERT_EQ(r[i].segments.size(), 1u);
            EXPECT_EQ(r[i].segments[0].text, singles[i].text);
            EXPECT_GT(r[i].encode_us, 0);
        }
        EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(r[4].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_FALSE(r[1].has_result || r[4].has_result);
        EXPECT_TRUE(l.s().truncated);
    }
}

TEST(CanaryBatch, PathChoiceAndWholeCallFailures) {
    TempDir dir;
    TinySpec spec;
    spec.pos_emb_max_len = 12;  // 1 s is 13 encoder frames
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    // The 8,000-sample clip makes 51 feature frames, so 7 encoder frames, and fits the limit of
    // 12.
    const auto shorter = speech_like_audio(8000), too_long = speech_like_audio(16000);
    const auto unknown = params_with([](auto & p) { p.language = "fr"; });
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    {
        // In turn, every utterance reports the unknown language itself.
        ASSERT_EQ(run_batch_of(l, {shorter, shorter}, unknown), TRANSCRIBE_OK);
        ASSERT_EQ(l.s().batch_results.size(), 2u);
        for (const auto & e : l.s().batch_results) EXPECT_EQ(e.status, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    }
    // The hook stays on until the end of the test, so everything below goes through it, even the
    // single utterance that does not take the lock-step path.
    ForcedBatch forced;
    l.s().batch_results.clear();
    // The lock-step call refuses it as a whole, before any work.
    EXPECT_EQ(run_batch_of(l, {shorter, shorter}, unknown), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(l.s().batch_results.empty());
    // One utterance always takes the single run.
    ASSERT_EQ(run_batch_of(l, {shorter}), TRANSCRIBE_OK);
    // A batch width of 1 is the evidence that the single run was taken in spite of the hook.
    EXPECT_EQ(l.s().cache.n_batch, 1);
    ASSERT_EQ(l.s().batch_results.size(), 1u);
    l.s().batch_results.clear();
    // When no utterance can be decoded, each entry holds only its status.
    ASSERT_EQ(run_batch_of(l, {too_long, {}}), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    EXPECT_EQ(l.s().batch_results[0].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(l.s().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("canary run_batch: utterance 0 too long — 13 encoder frames exceed the 12")) << log.all();
}

// The CPU backend's abort flag fails every graph computation, as a broken device would. The
// run answers the backend status, not the status of a model file that would not load; a batch,
// in turn or in lock step, says it for each utterance.
bool fail_every_compute(void *) { return true; }

TEST(CanaryRun, FailedComputationIsABackendError) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const auto audio = speech_like_audio(8000);
    // Installed after the load, so only the runs meet it. This is the backend's own callback, not
    // the session's: a stop asked for through the session answers `TRANSCRIBE_ERR_ABORTED`, as
    // tested above, whereas a computation that stops by itself is a backend error.
    ggml_backend_cpu_set_abort_callback(l.m().backend_set.backends.back(), &fail_every_compute, nullptr);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_ERR_BACKEND);
    EXPECT_EQ(transcribe_result_n_tokens(l.session), 0);

    // Without the hook the two clips run in turn. The call succeeds and the failure is told per
    // entry; the lock-step call below must report it in the same way.
    ASSERT_EQ(run_batch_of(l, {audio, audio}), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    for (const auto & e : l.s().batch_results) EXPECT_EQ(e.status, TRANSCRIBE_ERR_BACKEND);
    l.s().batch_results.clear();
    ForcedBatch forced;
    ASSERT_EQ(run_batch_of(l, {audio, audio}), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    for (const auto & e : l.s().batch_results) EXPECT_EQ(e.status, TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.contains("compute failed")) << log.all();
    ggml_backend_cpu_set_abort_callback(l.m().backend_set.backends.back(), nullptr, nullptr);
}

// The Q8_0 package on the CPU: the encoder's Q8_0 matrices and projection take the 8-bit product
// (the pointwise convolutions, stored in F32, at half precision's resolution), which gives the
// tokens of the F16 copies and an encoder output as close to the single-precision model's as theirs.
TEST(CanaryEightBit, Q8PackageKeepsTheHalfPrecisionTokens) {
    orvi::testing::SilentEngineLog quiet;
    TempDir dir;
    TinySpec spec;
    // Q8_0 stores rows in blocks of 32 values, so row lengths must be multiples of 32; 64 and 128
    // are.
    spec.d = 64;
    spec.d_ff = 128;
    spec.eos_bias = -8.0f;  // a run that generates up to its budget compares more tokens
    std::filesystem::path paths[2];
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
        spec.matrix_type = type;
        // A directory for each type keeps the second model file from replacing the first.
        const std::filesystem::path sub = dir.path() / ggml_type_name(type);
        std::filesystem::create_directories(sub);
        // The comparison serves as the index: 0 is the F32 model and 1 the Q8_0 one.
        paths[type == GGML_TYPE_Q8_0] = write_tiny(sub, spec);
    }
    struct Out {
        std::vector<float> enc;
        std::vector<int32_t> ids;
        // The number of matrices the model holds for the 8-bit product, and the number the file
        // stores in Q8_0. Both stay 0 when a load fails.
        size_t int8_weights = 0, stored_q8_0 = 0;
    };
    const auto audio = speech_like_audio(32000);
    // Loads and runs one model. The variable `env`, if given, is set only around the load, where
    // the layout of the weights is decided. A failed load returns an empty result, so the checks
    // below fail instead of touching a missing session.
    auto run = [&](const std::filesystem::path & path, const char * env) {
        Out out;
        Loaded l;
        if (env != nullptr) setenv(env, "1", 1);
        const transcribe_status st = load_file(path, l);
        if (env != nullptr) unsetenv(env);
        EXPECT_EQ(st, TRANSCRIBE_OK);
        if (st != TRANSCRIBE_OK) return out;
        const transcribe_status ran = run_audio(l, audio);
        EXPECT_TRUE(ran == TRANSCRIBE_OK || ran == TRANSCRIBE_ERR_TRUNCATED) << ran;
        out.enc = l.s().enc_host;
        out.ids = l.s().generated;
        out.int8_weights = orvi::testing::expect_repacked_as_stored(path, {&l.m().matrices});
        out.stored_q8_0 = orvi::testing::stored_q8_0_count(path);
        return out;
    };
    const Out f32 = run(paths[0], nullptr);
    const Out int8 = run(paths[1], nullptr);
    // The same Q8_0 file as the run before, with the 8-bit path turned off, so the two differ in
    // how the products are computed and not in the weights stored.
    const Out f16 = run(paths[1], "TRANSCRIBE_NO_INT8");
    // Nine matrices per layer, the subsampling output and the projection: what the file stores
    // in Q8_0 (the pointwise convolutions, stored in F32, keep their precision).
    EXPECT_EQ(int8.int8_weights, static_cast<size_t>(9 * spec.enc_layers + 2));
    EXPECT_EQ(int8.int8_weights, int8.stored_q8_0);
    // Confirms that the variable took effect; otherwise the token comparison below would set the
    // 8-bit path against itself.
    EXPECT_EQ(f16.int8_weights, 0u);
    ASSERT_GE(f16.ids.size(), 8u) << "the fixture should generate tokens";
    EXPECT_EQ(int8.ids, f16.ids);
    ASSERT_EQ(int8.enc.size(), f32.enc.size());
    orvi::test::expect_eight_bit_output_close(int8.enc, f16.enc, f32.enc);
}

// With Q8_0 decoder matrices a one-token step reads its self q, k and v from one product, the
// biases joined at load; with F16 ones too, where the halves layout runs, the matrices copied
// one after another at load. Its tokens are those of the three separate products.
TEST(CanaryEightBit, JoinedSelfProjectionsGiveTheSeparateProductsTokens) {
    orvi::testing::SilentEngineLog quiet;
    std::vector<ggml_type> types = {GGML_TYPE_Q8_0};
    if (transcribe::int8::avx2_available()) types.push_back(GGML_TYPE_F16);
    for (const ggml_type type : types) {
        SCOPED_TRACE(ggml_type_name(type));
        TempDir dir;
        TinySpec spec;
        // The decoder's widths must be multiples of 32 here for the same reason as the encoder's
        // above, since the decoder matrices are now the ones stored in Q8_0.
        spec.D = 32;
        spec.F = 64;
        spec.dec_matrix_type = type;
        spec.eos_bias = -8.0f;
        const auto path = write_tiny(dir.path(), spec);
        const auto audio = speech_like_audio(32000);
        // Loads the model afresh for each call, because `separate` changes the loaded weights and
        // would otherwise carry over to the other run.
        auto ids = [&](bool separate) {
            Loaded l;
            EXPECT_EQ(load_file(path, l), TRANSCRIBE_OK);
            for (auto & layer : l.m().weights.dec_layers) {
                EXPECT_EQ(transcribe::is_int8_weight(layer.sa_q_w), type == GGML_TYPE_Q8_0);
                // The joined bias marks a layer whose three projections can be computed as one
                // product. Clearing the pointer before the run sends the decoder to the separate
                // products; the matrices themselves stay as loaded.
                EXPECT_NE(layer.sa_qkv_b, nullptr);
                if (separate) layer.sa_qkv_b = nullptr;
            }
            const transcribe_status ran = run_audio(l, audio);
            EXPECT_TRUE(ran == TRANSCRIBE_OK || ran == TRANSCRIBE_ERR_TRUNCATED) << ran;
            return l.s().generated;
        };
        const std::vector<int32_t> joined = ids(false);
        ASSERT_GE(joined.size(), 8u) << "the fixture should generate tokens";
        EXPECT_EQ(ids(true), joined);
    }
}

// ---------------------------------------------------------------------------------------------

TEST(EncDecKvCache, AllocationTypesAndRelease) {
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(cpu, nullptr);
    encdec::EncDecKvCache c;
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    // A refused type must leave the cache empty, so the same object can be initialised properly
    // right afterwards.
    EXPECT_FALSE(encdec::kv_cache_init(c, cpu, 8, 4, 16, 2, GGML_TYPE_BF16));
    EXPECT_EQ(c.buffer, nullptr);
    EXPECT_TRUE(log.contains("cohere kv_cache: unsupported kv_type=30 (only F16/F32)")) << log.all();
    ASSERT_TRUE(encdec::kv_cache_init_batched(c, cpu, 8, 4, 16, 2, 3, GGML_TYPE_F16));
    EXPECT_EQ(c.n_batch, 3);
    // Self attention holds 8 context positions of width 16 for 2 layers and 3 utterances, 768
    // values; cross attention holds 4 encoder frames in place of the 8, so 384.
    EXPECT_EQ(ggml_nelements(c.kv_self_k), 8 * 16 * 2 * 3);
    EXPECT_EQ(ggml_nelements(c.kv_cross_v), 4 * 16 * 2 * 3);
    // Gives the cache a used state first, so that the checks after the release see these fields
    // reset and not merely untouched.
    c.n_past = c.n_filled = 5;
    c.cross_ready = true;
    encdec::kv_cache_free(c);
    EXPECT_EQ(c.buffer, nullptr);
    EXPECT_EQ(c.kv_self_k, nullptr);
    EXPECT_EQ(c.n_batch, 1);
    EXPECT_EQ(c.n_past, 0);
    EXPECT_FALSE(c.cross_ready);
    // The two lengths survive the release, unlike the batch size, which returns to 1. Code that
    // asks whether a cache exists must therefore look at the buffer and not at these.
    EXPECT_EQ(c.n_ctx, 8);
    EXPECT_EQ(c.T_enc, 4);
    // The backend goes last, after the buffer that was allocated from it.
    ggml_backend_free(cpu);
}

TEST(EncDecKvCache, SubsampledLength) {
    // Columns are frames, factor and expected length. Factor 8 rounds up, so 9 frames give 2 and 1
    // frame gives 1, but 100 frames at factor 6 are expected to give 16, which is 16.67 rounded
    // down. One rounding-up division for all factors would break that row. A factor of 0 answers 0
    // and does not divide.
    const int32_t cases[][3] = {{3000, 8, 375}, {1, 8, 1}, {100, 6, 16}, {0, 8, 0}, {8, 8, 1}, {9, 8, 2}, {5, 0, 0}};
    for (const auto & c : cases) EXPECT_EQ(encdec::subsampled_length(c[0], c[1]), c[2]) << c[0] << "/" << c[1];
}

}  // namespace
