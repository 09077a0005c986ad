// SenseVoice family: loading and its checks, the encoder and CTC head against the PyTorch
// reference in oracle_sensevoice.py, greedy CTC result assembly with language detection and
// control-tag filtering, the run's failure paths and batches.
#include <gtest/gtest.h>

#include <ggml-cpu.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api.hpp"
#include "blocks/int8_product.hpp"
#include "engine_sensevoice/tiny_sensevoice.hpp"
#include "gguf_writer.hpp"
#include "sensevoice/sensevoice.hpp"
#include "support/engine_log.hpp"
#include "support/engine_family_test.hpp"
#include "support/engine_model.hpp"
#include "support/python_oracle.hpp"
#include "support/speech_like_audio.hpp"
#include "transcribe.h"

using namespace transcribe;
using namespace transcribe::sensevoice;
using orvi::testing::EngineLogCapture;
using orvi::testing::speech_like_audio;
using orvi::testing::TempDir;

namespace {

using namespace orvi::testing::sensevoice;

// Checks the SenseVoice family end to end on tiny models: a spec becomes a GGUF file in a
// temporary directory, the file is loaded on one thread, and the session's tokens, text, segments
// and log-probabilities are compared with expected values. Those come from a Python reference,
// from hand-made frames or from single runs of the same session. Tests that call the family's run
// or run_batch directly bypass the public entry point, so they clear old results themselves. The
// file name holds only the seed, so two models in one directory need different seeds.
std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s,
                                 gguf_writer::GgufBuilder * keep = nullptr) {
    return orvi::testing::write_tiny_model(dir / ("sensevoice-" + std::to_string(s.seed) + ".gguf"), s, &build_tiny, keep);
}

using Loaded = orvi::testing::FamilyLoaded<SenseVoiceModel, SenseVoiceSession>;

transcribe_status load_file(const std::filesystem::path & path, Loaded & out) {
    return orvi::testing::load_on_one_thread(path, out);
}

transcribe_run_params params_with(const char * language, int32_t itn = 0, bool specials = false) {
    transcribe_run_params p;
    // Fills in the defaults first, so that fields not set below hold valid values.
    transcribe_run_params_init(&p);
    p.language = language;
    p.itn = itn;
    p.include_special_tokens = specials;
    return p;
}

using orvi::testing::expect_all_close;

// cfg.json for the oracle: the widths, the query rows and the weight shapes of the model.
void write_cfg(const TempDir & dir, const TinySpec & s, const SenseVoiceModel & m, int32_t lid, int32_t textnorm,
               const std::vector<int32_t> & lengths) {
    // The stream closes when the function returns, so the file is complete before the script is
    // started.
    std::ofstream out(dir.file("cfg.json"));
    out << "{\"d_model\":" << s.d << ",\"heads\":" << s.heads << ",\"kernel\":" << s.kernel
        << ",\"d_input\":" << m.hparams.d_input << ",\"n_blocks\":" << s.n_blocks << ",\"tp_blocks\":" << s.tp_blocks
        << ",\"V\":" << kV << ",\"lid\":" << lid << ",\"textnorm\":" << textnorm << ",\"lengths\":[";
    for (size_t i = 0; i < lengths.size(); ++i) out << (i ? "," : "") << lengths[i];
    // Shapes are taken from the loaded model's tensors rather than from the spec, so the reference
    // reads the weights as the loader laid them out.
    out << "]," << orvi::testing::weight_shapes_json(m.weights_ctx) << "}";
}

std::vector<int32_t> token_ids(const transcribe_session & s) {
    std::vector<int32_t> ids;
    for (const auto & t : s.tokens) ids.push_back(t.id);
    return ids;
}

// ---------------------------------------------------------------------------------------------

struct OracleCase {
    // Also becomes the test's name, so it may hold only letters, digits and underscores.
    const char * label;
    const char * language;
    int32_t itn;
    int32_t lid_row, textnorm_row;  // the rows the run must choose
    // Changes the spec before the file is written; null keeps the default model.
    std::function<void(TinySpec &)> tweak;
    float tolerance = 1e-4f;  // absolute and relative
    bool direct = false;      // call the family's run (a language the engine core would refuse)
};

class SenseVoiceOracle : public ::testing::TestWithParam<OracleCase> {};

// A whole run: the log-probabilities over the four query positions and the feature frames
// equal the reference over the same features, and the collapsed ids equal its greedy CTC.
TEST_P(SenseVoiceOracle, RunMatchesReference) {
    const OracleCase & c = GetParam();
    TinySpec spec;
    if (c.tweak) c.tweak(spec);
    TempDir dir;
    // Kept after the file is written because its tensor values are exported for the reference
    // further down.
    gguf_writer::GgufBuilder builder;
    const auto path = write_tiny(dir.path(), spec, &builder);
    Loaded l;
    ASSERT_EQ(load_file(path, l), TRANSCRIBE_OK);
    const bool eight_bit = spec.matrix_type == GGML_TYPE_Q8_0;
    // With Q8_0 weights, four matrices in each encoder and tp block must take the 8-bit path; with
    // another type none may. Without this check a silent fall back to the float product could
    // still pass the numeric comparison.
    EXPECT_EQ(l.m().matrices.int8_count, eight_bit ? 4u * static_cast<size_t>(spec.n_blocks + spec.tp_blocks) : 0u);
    EXPECT_EQ(is_int8_weight(l.m().weights.encoders0.attn_qkv_w), eight_bit);
    // 16000 samples are one second, which is why the segment must end at 1000 ms.
    const auto audio = speech_like_audio(16000);
    const transcribe_run_params rp = params_with(c.language, c.itn);
    if (c.direct) {
        // The direct call does not go through transcribe_run, so the session is cleared here.
        clear_session_result(l.session);
        ASSERT_EQ(run(l.session, audio.data(), static_cast<int32_t>(audio.size()), rp), TRANSCRIBE_OK);
    } else {
        ASSERT_EQ(transcribe_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);
    }

    std::vector<float> feats;
    // The features are computed again with the model's own front end and handed to the reference.
    // The comparison therefore covers the encoder and the CTC head, not the feature extraction.
    const int32_t T = l.m().frontend->compute(audio.data(), audio.size(), feats);
    ASSERT_GT(T, 0);
    std::string error;
    // Weights, features and configuration must all be on disk before the script starts, since it
    // gets nothing but the directory.
    ASSERT_TRUE(builder.write_values(dir.path().string(), &error)) << error;
    orvi::testing::write_binary(dir.file("feats.f32"), feats);
    write_cfg(dir, spec, l.m(), c.lid_row, c.textnorm_row, {T});
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_sensevoice.py",
                                          {dir.path().string()}))
        << orvi::testing::oracle_log(dir);

    const auto want = orvi::testing::read_binary<float>(dir.file("expected_lp.f32"));
    // Sizes must agree before the element comparison, which reads want.size() values from both
    // buffers.
    ASSERT_EQ(l.s().log_probs.size(), want.size());
    expect_all_close(l.s().log_probs.data(), want.data(), want.size(), c.tolerance, c.tolerance);
    const auto ids = orvi::testing::read_binary<int32_t>(dir.file("expected_ids_0.i32"));
    // An empty id list on both sides would compare equal and prove nothing about the decoding.
    ASSERT_FALSE(ids.empty()) << "the fixture should emit tokens";
    EXPECT_EQ(token_ids(*l.session), ids);
    ASSERT_EQ(l.session->segments.size(), 1u);
    EXPECT_EQ(l.session->segments[0].t1_ms, 1000);
    EXPECT_EQ(l.session->segments[0].n_tokens, static_cast<int32_t>(ids.size()));
}

// Language rows: 0 for auto, 3 for zh, 4 for en, 7 for ko; "fr" has no row and falls back to 0.
// Text normalisation takes row 14 for itn 2 and row 15 for itn 0 or 1.
INSTANTIATE_TEST_SUITE_P(Cases, SenseVoiceOracle,
                         ::testing::Values(OracleCase{"auto_woitn", nullptr, 0, 0, 15, nullptr},
                                           OracleCase{"en_withitn", "en", 2, 4, 14, nullptr},
                                           OracleCase{"fr_falls_back_to_auto_itn_off", "fr", 1, 0, 15,
                                                      [](TinySpec & s) {
                                                          // Two blocks is the smallest count the loader
                                                          // accepts, as one_block below shows. No tp blocks
                                                          // and a kernel of 1 take the other two sizes to
                                                          // their lower limits as well.
                                                          s.n_blocks = 2;
                                                          s.tp_blocks = 0;
                                                          s.kernel = 1;
                                                      },
                                                      1e-4f, true},
                                           OracleCase{"ko_deep_wide_kernel", "ko", 0, 7, 15,
                                                      [](TinySpec & s) {
                                                          s.n_blocks = 5;
                                                          s.tp_blocks = 2;
                                                          s.kernel = 11;
                                                      }},
                                           // Half-precision memory kernels round the convolution's input as well.
                                           OracleCase{"half_precision_weights", "zh", 0, 3, 15,
                                                      [](TinySpec & s) {
                                                          s.fsmn_type = GGML_TYPE_F16;
                                                          s.matrix_type = GGML_TYPE_F16;
                                                      },
                                                      1e-2f},
                                           // Q8_0 matrices take the 8-bit product, whose inputs are rounded to 16 bits.
                                           OracleCase{"eight_bit_weights", "en", 0, 4, 15,
                                                      [](TinySpec & s) {
                                                          // The stacked input becomes 16 * 2 = 32 wide, and 32
                                                          // and 64 are whole Q8_0 blocks as well. The default
                                                          // input width of 8 * 3 = 24 would not fill a block.
                                                          s.mels = 16, s.lfr_m = 2;  // rows of whole 32-value blocks
                                                          s.d = 32, s.d_ff = 64;
                                                          s.matrix_type = GGML_TYPE_Q8_0;
                                                      },
                                                      1e-3f}),
                         [](const auto & info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------

struct LoadCase {
    const char * label;
    // Edits the builder, which lets metadata disagree with the tensors; the spec hook further down
    // changes the model itself.
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    transcribe_status status;
    const char * message;  // a line the log must contain (empty: none asked)
    std::function<void(TinySpec &)> spec = nullptr;
};

class SenseVoiceLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SenseVoiceLoad, AcceptsOrRefusesTheFile) {
    TinySpec spec;
    // The tweak is set before the spec hook runs, so the hook sees it and may still replace it.
    spec.tweak = GetParam().tweak;
    if (GetParam().spec) GetParam().spec(spec);
    TempDir dir;
    orvi::testing::expect_load_outcome(write_tiny(dir.path(), spec), GetParam().status, GetParam().message);
}

// Has static storage, so the lambdas below can name it without a capture, as gtest's table of
// plain cases needs.
const std::string kEnc = "stt.sensevoice.encoder.";

// Most refusals start from the default model and break one thing, and the expected line pins which
// check caught it, numbers included. Stacking: 8 mels * 2 is 16, not the declared input width of
// 24. Heads: 16 does not divide by 3. Query rows: 15 is in use as a valid row, so 16 is the first
// one outside the table. The CTC head gets one row more than the vocabulary. The accepted cases
// guard against checks that are too strict.
INSTANTIATE_TEST_SUITE_P(
    Cases, SenseVoiceLoad,
    ::testing::Values(
        LoadCase{"blocks_beyond_the_tensors", [](auto & b) { b.set_u32(kEnc + "n_blocks", 100000000); },
                 TRANSCRIBE_ERR_GGUF_LOAD, "sensevoice: a layer count of 100000000 exceeds the file's"},
        LoadCase{"tp_blocks_beyond_the_tensors", [](auto & b) { b.set_u32(kEnc + "tp_blocks", 100000000); },
                 TRANSCRIBE_ERR_GGUF_LOAD, "sensevoice: a layer count of 100000000 exceeds the file's"},
        LoadCase{"optional_bools_absent", nullptr, TRANSCRIBE_OK, ""},
        LoadCase{"optional_bool_as_integer",
                 [](auto & b) { b.set_u32("stt.frontend.snip_edges", 1); }, TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: optional KV \"stt.frontend.snip_edges\" has wrong type"},
        LoadCase{"n_blocks_as_int32", [](auto & b) { b.set_i32(kEnc + "n_blocks", 3); }, TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: required KV \"stt.sensevoice.encoder.n_blocks\" missing or wrong type"},
        LoadCase{"one_block", [](auto & b) { b.set_u32(kEnc + "n_blocks", 1); }, TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: encoder hparams invalid (n_blocks=1 tp_blocks=1"},
        LoadCase{"even_kernel", [](auto & b) { b.set_u32(kEnc + "kernel_size", 4); }, TRANSCRIBE_ERR_GGUF_LOAD,
                 "kernel=4 \xE2\x80\x94 kernel must be positive and odd)"},
        LoadCase{"heads_do_not_divide", [](auto & b) { b.set_u32(kEnc + "n_heads", 3); }, TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
        LoadCase{"zero_hop", [](auto & b) { b.set_u32("stt.frontend.hop_length", 0); }, TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: frontend dimensions must be positive"},
        LoadCase{"stacking_mismatch", [](auto & b) { b.set_u32("stt.frontend.lfr_m", 2); },
                 TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: encoder d_input (24) must equal num_mels (8) \xC3\x97 lfr_m (2) = 16"},
        LoadCase{"hann_window_stops_first",
                 [](auto & b) {
                     // Both the window and the filterbank style are changed, yet the log must name
                     // the window. This fixes the order of the two checks.
                     b.set_string("stt.frontend.window", "hann");
                     b.set_string("stt.frontend.fbank_style", "slaney");
                 },
                 TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
        LoadCase{"attention_type", [](auto & b) { b.set_string(kEnc + "attention_type", "mha"); },
                 TRANSCRIBE_ERR_GGUF_LOAD, "sensevoice: unsupported attention type \"mha\""},
        LoadCase{"query_row_outside_table", [](auto & b) { b.set_u32("stt.sensevoice.special.lang_ko", 16); },
                 TRANSCRIBE_ERR_GGUF_LOAD, "sensevoice: query row stt.sensevoice.special.lang_ko = 16"},
        LoadCase{"fsmn_integer_refused", nullptr, TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: tensor \"enc.encoders0.0.attn.fsmn.weight\" type mismatch: expected one of {f32,f16}",
                 [](TinySpec & s) { s.fsmn_type = GGML_TYPE_I32; }},
        LoadCase{"fsmn_f16_and_kernel_11", nullptr, TRANSCRIBE_OK, "",
                 [](TinySpec & s) {
                     s.kernel = 11;
                     s.fsmn_type = GGML_TYPE_F16;
                 }},
        LoadCase{"ctc_head_wider_than_vocabulary", nullptr, TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: tensor \"ctc.head.weight\" shape mismatch",
                 [](TinySpec & s) { s.ctc_rows = kV + 1; }},
        LoadCase{"no_tp_layers_looked_up", nullptr, TRANSCRIBE_OK, "", [](TinySpec & s) { s.tp_blocks = 0; }}),
    [](const auto & info) { return std::string(info.param.label); });

// A file that names no variant gets the default name and capabilities; one with stt.variant keeps
// its own name.
TEST(SenseVoiceLoadDefaults, VariantCapabilitiesAndFrontEnd) {
    TempDir dir;
    Loaded plain;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), plain), TRANSCRIBE_OK);
    EXPECT_EQ(plain.m().variant, "sensevoice-small");
    EXPECT_EQ(plain.m().timestamp_level, 0);
    EXPECT_EQ(plain.m().max_audio_ms, 30000);
    EXPECT_TRUE(transcribe_model_supports(plain.model, TRANSCRIBE_FEATURE_ITN));
    EXPECT_FALSE(transcribe_model_supports(plain.model, TRANSCRIBE_FEATURE_PNC));
    EXPECT_EQ(plain.m().hparams.vocab_size, kV);
    ASSERT_TRUE(plain.m().frontend.has_value());
    // 8 mel bins stacked over 3 frames.
    EXPECT_EQ(plain.m().frontend->config().out_dim, 24);
    EXPECT_TRUE(plain.m().frontend->config().apply_cmvn);

    TinySpec named;
    // Another seed gives another file name; with the same one, the second model would overwrite
    // the first one's file.
    named.seed = 6;
    named.tweak = [](auto & b) { b.set_string("stt.variant", "sensevoice-tiny"); };
    Loaded other;
    ASSERT_EQ(load_file(write_tiny(dir.path(), named), other), TRANSCRIBE_OK);
    EXPECT_EQ(other.m().variant, "sensevoice-tiny");
    // A session of this family refuses a model of another one.
    transcribe_session * s = nullptr;
    // A plain base model does not belong to this family, so the call must fail and leave the
    // output pointer null.
    transcribe_model foreign;
    EXPECT_EQ(init_context(&foreign, transcribe_session_params{}, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
}

// ---------------------------------------------------------------------------------------------

// Log-probabilities whose per-frame maximum is the given id (tied with `tie` when not -1).
std::vector<float> frames_of(const std::vector<int32_t> & best, int32_t tie = -1) {
    // These rows are not normalised probabilities. Greedy decoding looks only at which entry is
    // largest, so -0.1 against -5 is enough.
    std::vector<float> lp(best.size() * kV, -5.0f);
    for (size_t t = 0; t < best.size(); ++t) {
        lp[t * kV + static_cast<size_t>(best[t])] = -0.1f;
        // Gives a second id exactly the same value, so the choice between the two rests on the tie
        // rule alone.
        if (tie >= 0) lp[t * kV + static_cast<size_t>(tie)] = -0.1f;
    }
    return lp;
}

struct ResultCase {
    const char * label;
    // The winning id of each frame, before repeats are collapsed and blanks dropped.
    std::vector<int32_t> argmax;
    int32_t tie;
    const char * language;
    bool specials;
    // Ids left after collapsing. Tags stay in this list even when the text leaves them out.
    std::vector<int32_t> ids;
    const char * text;
    // Expected session language; it stays empty when the caller asked for a language or when no
    // language tag leads the ids.
    const char * detected;
};

class SenseVoiceResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(SenseVoiceResult, GreedyCtcLanguageAndTags) {
    // Shared by the cases of this suite, so the model is written and loaded once. The directory is
    // declared first and therefore destroyed after the loaded model.
    static TempDir dir;
    static Loaded l;
    if (l.model == nullptr) {
        ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    }
    const ResultCase & c = GetParam();
    // The session still holds the previous case's tokens and text; without this they could leak
    // into the next result.
    clear_session_result(l.session);
    const auto lp = frames_of(c.argmax, c.tie);
    const transcribe_run_params rp = params_with(c.language, 0, c.specials);
    // Feeds the made-up frames straight into result assembly, so no encoder runs. The 24000
    // samples stand for 1500 ms, the segment end checked below.
    ASSERT_EQ(finish_result(&l.s(), l.m(), &rp, lp.data(), static_cast<int32_t>(c.argmax.size()), kV, c.language,
                            24000),
              TRANSCRIBE_OK);
    EXPECT_EQ(token_ids(*l.session), c.ids);
    EXPECT_EQ(l.session->text, c.text);
    EXPECT_EQ(l.session->language, c.detected);
    // A run of blanks alone is still a success, but it must leave neither a result nor a segment.
    if (c.ids.empty()) {
        EXPECT_FALSE(l.session->has_result);
        EXPECT_TRUE(l.session->segments.empty());
        return;
    }
    EXPECT_TRUE(l.session->has_result);
    ASSERT_EQ(l.session->segments.size(), 1u);
    EXPECT_EQ(l.session->segments[0].t1_ms, 1500);
    EXPECT_EQ(l.session->segments[0].text, c.text);
    for (const auto & t : l.session->tokens) {
        // A token's text is the decoding of its id alone, whether or not the segment text shows
        // it; word is -1 because tokens are not tied to words here.
        EXPECT_EQ(t.text, l.m().tok.decode(&t.id, 1));
        EXPECT_EQ(t.word, -1);
    }
}

// Id 0 is the blank. Frames 8 8 0 8 collapse to 8 8, since the blank separates the repeats, while
// 8 8 8 9 gives 8 9. With 11 and 9 tied in both frames, the lower id 9 wins twice and collapses to
// one token. Only a language tag in first place sets the language: 3 10 style openings detect
// "ja", but 12 3 detects nothing, and the no-speech tag 4 is dropped from the text without naming
// a language.
INSTANTIATE_TEST_SUITE_P(
    Cases, SenseVoiceResult,
    ::testing::Values(
        ResultCase{"blank_splits_repeats", {8, 8, 0, 8}, -1, nullptr, false, {8, 8}, "he he", ""},
        ResultCase{"repeats_collapse", {8, 8, 8, 9}, -1, nullptr, false, {8, 9}, "hello", ""},
        ResultCase{"all_blank", {0, 0, 0}, -1, nullptr, false, {}, "", ""},
        ResultCase{"tie_goes_to_lower_id", {11, 11}, 9, nullptr, false, {9}, "llo", ""},
        ResultCase{"detects_ja_and_drops_tags", {3, 5, 6, 7, 10, 11}, -1, "auto", false, {3, 5, 6, 7, 10, 11},
                   "world", "ja"},
        ResultCase{"keeps_tags_when_asked", {2, 10, 11}, -1, nullptr, true, {2, 10, 11}, "<|en|> world", "en"},
        ResultCase{"nospeech_is_no_language", {4, 12}, -1, "", false, {4, 12}, "a", ""},
        ResultCase{"requested_language_not_detected", {2, 12, 13}, -1, "en", false, {2, 12, 13}, "as", ""},
        ResultCase{"first_id_not_a_tag", {12, 3}, -1, nullptr, false, {12, 3}, "a", ""}),
    [](const auto & info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------

TEST(SenseVoiceRun, ShortLongAndRefusedInputs) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    // 31 seconds, one beyond the window; the shorter inputs below reuse its first samples.
    const auto audio = speech_like_audio(31 * 16000);
    {
        EngineLogCapture log;
        // One sample less than 25 ms at 16 kHz. The refusal must come with a log line and leave no
        // result behind.
        EXPECT_EQ(transcribe_run(l.session, audio.data(), 399, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains("sensevoice run: input too short for kaldi fbank (n_samples=399")) << log.all();
        EXPECT_FALSE(l.session->has_result);
    }
    {
        // Audio past the window is only warned about: the run succeeds and the segment covers the
        // full 31000 ms, not a clipped 30000.
        EngineLogCapture log({LOG_WARN});
        EXPECT_EQ(transcribe_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr),
                  TRANSCRIBE_OK);
        EXPECT_TRUE(log.contains("sensevoice run: audio is 31.0 s, beyond the ~30 s window")) << log.all();
        EXPECT_EQ(l.session->segments.at(0).t1_ms, 31000);
    }
    // Called directly so that the null pointer meets the family's own check and not the one in
    // front of it.
    EXPECT_EQ(run(l.session, nullptr, 100, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // Asks to stop at the first poll, so the run must end with the aborted status and set the
    // session's flag.
    l.session->abort_callback = [](void *) { return true; };
    EXPECT_EQ(run(l.session, audio.data(), 16000, default_run_params()), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(l.session->aborted);
}

// The CPU backend's abort flag fails every graph computation, as a broken device would: the
// single run and the batch answer the backend status, not that of a model file that would not
// load, and leave no result.
bool fail_every_compute(void *) { return true; }

TEST(SenseVoiceRun, FailedComputationIsABackendError) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const auto audio = speech_like_audio(16000);
    // Returning true makes ggml give up on the graph. The session's own abort_callback stays
    // unset, so the failure must be reported as a backend error and not as a user abort.
    ggml_backend_cpu_set_abort_callback(l.m().backend_set.backends.back(), &fail_every_compute, nullptr);
    EngineLogCapture log;
    EXPECT_EQ(transcribe_run(l.session, audio.data(), 16000, nullptr), TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.contains("sensevoice run: graph compute failed (")) << log.all();
    EXPECT_FALSE(l.session->has_result);
    const float * ptrs[2] = {audio.data(), audio.data()};
    // Different lengths, so the failing batch is a padded one.
    const int32_t counts[2] = {16000, 12000};
    // run_batch is called directly, and the emptiness check below would be meaningless with old
    // entries in the list.
    l.session->batch_results.clear();
    EXPECT_EQ(run_batch(l.session, ptrs, counts, 2, default_run_params()), TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.contains("sensevoice run_batch: graph compute failed (")) << log.all();
    EXPECT_TRUE(l.session->batch_results.empty());
    // Removes the callback again, so the backend does not keep failing after this test.
    ggml_backend_cpu_set_abort_callback(l.m().backend_set.backends.back(), nullptr, nullptr);
}

TEST(SenseVoiceGraph, RecordShapesMasksAndTaps) {
    TempDir dir;
    TinySpec spec;
    // The smallest encoder the loader takes: one block of the first kind, one of the second and no
    // tp block.
    spec.n_blocks = 2;
    spec.tp_blocks = 0;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    // The last field turns off data allocation, so the 8 MiB hold only tensor and graph records.
    // The graphs are inspected, never computed.
    ggml_init_params ip{0x800000, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    const auto & w = l.m().weights;
    const auto & hp = l.m().hparams;
    {
        EngineLogCapture log;
        // Zero frames must give an empty record and a log line instead of a graph.
        EXPECT_EQ(build_encoder_graph(ctx, w, hp, 0, 1, false).graph, nullptr);
        EXPECT_TRUE(log.contains("sensevoice encoder: invalid arg (ctx=")) << log.all();
    }
    const auto one = build_encoder_graph(ctx, w, hp, 1, 1, true);  // padded needs B > 1
    ASSERT_NE(one.graph, nullptr);
    EXPECT_EQ(one.attn_mask, nullptr);
    // One feature frame plus the four query positions.
    EXPECT_EQ(one.log_probs->ne[1], 5);
    std::vector<std::string> names;
    for (const auto & [t, stage] : one.taps) names.push_back(ggml_get_name(t));
    // Counted rather than searched for, so a tap registered twice fails too. The tp_norm tap must
    // be there even though this model has no tp blocks.
    EXPECT_EQ(std::count(names.begin(), names.end(), "enc.encoders.0.out"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "enc.tp_norm.out"), 1);
    const auto three = build_encoder_graph(ctx, w, hp, 7, 3, true);
    ASSERT_NE(three.attn_mask, nullptr);
    // 7 frames plus 4 query positions; both masks span that length, and the batch of 3 is the
    // outermost dimension of the output.
    EXPECT_EQ(three.attn_mask->ne[0], 11);
    EXPECT_EQ(three.conv_mask->ne[1], 11);
    EXPECT_EQ(three.log_probs->ne[2], 3);
    ggml_free(ctx);
}

// ---------------------------------------------------------------------------------------------

struct Single {
    transcribe_status status;
    std::vector<int32_t> ids;
    std::string text;
    std::vector<float> lp;
};

// Copies what the run left in the session, because the next run on the same session overwrites it.
Single run_single(Loaded & l, const std::vector<float> & a, const transcribe_run_params & rp) {
    Single r;
    r.status = transcribe_run(l.session, a.data(), static_cast<int32_t>(a.size()), &rp);
    r.ids = token_ids(*l.session);
    r.text = l.session->text;
    r.lp = l.s().log_probs;
    return r;
}

// Batches of equal and of unequal lengths give, utterance by utterance, the single runs'
// results; the padded batch's log-probabilities over each utterance's own frames equal them.
TEST(SenseVoiceBatch, EqualsSingleRuns) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const transcribe_run_params rp = params_with("ko", 2);
    // A batch of one, a batch without padding and a batch padded to 48000 samples, with the
    // longest utterance in the middle so that results cannot match by order of length.
    for (const std::vector<int> & lengths : {std::vector<int>{16000}, std::vector<int>{12000, 12000, 12000},
                                             std::vector<int>{16000, 48000, 27000}}) {
        std::vector<std::vector<float>> audio;
        std::vector<Single> singles;
        for (size_t i = 0; i < lengths.size(); ++i) {
            // The seed changes with the index, so utterances of equal length still differ and
            // swapped results would show.
            audio.push_back(speech_like_audio(lengths[i], static_cast<uint32_t>(7 + i)));
            // The single runs come first, since log_probs is read from the session after the batch
            // and a later run would replace it.
            singles.push_back(run_single(l, audio.back(), rp));
            ASSERT_EQ(singles.back().status, TRANSCRIBE_OK);
        }
        std::vector<const float *> ptrs;
        std::vector<int32_t> counts;
        for (const auto & a : audio) {
            ptrs.push_back(a.data());
            counts.push_back(static_cast<int32_t>(a.size()));
        }
        // run_batch adds to this list, and the single runs do not go through it, so entries of the
        // previous round are removed here.
        l.session->batch_results.clear();
        ASSERT_EQ(run_batch(l.session, ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), rp),
                  TRANSCRIBE_OK);
        ASSERT_EQ(l.session->batch_results.size(), lengths.size());
        // The batch's log-probabilities lie one utterance after another in slots of equal size, so
        // utterance i starts at i * stride.
        const size_t stride = l.s().log_probs.size() / lengths.size();
        for (size_t i = 0; i < lengths.size(); ++i) {
            const BatchResult & e = l.session->batch_results[i];
            EXPECT_EQ(e.status, TRANSCRIBE_OK);
            std::vector<int32_t> ids;
            for (const auto & t : e.tokens) ids.push_back(t.id);
            EXPECT_EQ(ids, singles[i].ids) << "utterance " << i;
            EXPECT_EQ(e.text, singles[i].text) << "utterance " << i;
            EXPECT_EQ(e.segments.at(0).t1_ms, std::llround(lengths[i] / 16.0));  // 1687.5 ms rounds up
            // Compares only as many values as the single run produced. In a padded batch the rest
            // of the slot belongs to padding and has no counterpart.
            expect_all_close(l.s().log_probs.data() + i * stride, singles[i].lp.data(), singles[i].lp.size(), 1e-4f,
                         1e-4f);
        }
    }
}

TEST(SenseVoiceBatch, FallbackMissingAudioAndAbort) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const auto a = speech_like_audio(16000, 3), b = speech_like_audio(20000, 4);
    // Default parameters for both the references and the batches, so differences can come only
    // from batching.
    const transcribe_run_params rp = default_run_params();
    const Single sa = run_single(l, a, rp), sb = run_single(l, b, rp);
    {
        // One utterance too short for a frame: every utterance runs alone.
        const float * ptrs[3] = {a.data(), b.data(), a.data()};
        const int32_t counts[3] = {16000, 20000, 300};
        EngineLogCapture log;
        l.session->batch_results.clear();
        // One bad utterance does not fail the batch: the call returns OK, the good ones match
        // their single runs, and the bad one carries its own status.
        ASSERT_EQ(run_batch(l.session, ptrs, counts, 3, rp), TRANSCRIBE_OK);
        ASSERT_EQ(l.session->batch_results.size(), 3u);
        EXPECT_EQ(l.session->batch_results[0].text, sa.text);
        EXPECT_EQ(l.session->batch_results[1].text, sb.text);
        EXPECT_EQ(l.session->batch_results[2].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains("input too short for kaldi fbank")) << log.all();
    }
    {
        // A null pointer with a normal sample count; its neighbours must still be transcribed and
        // its entry must hold no result.
        const float * ptrs[3] = {a.data(), b.data(), nullptr};
        const int32_t counts[3] = {16000, 20000, 16000};
        l.session->batch_results.clear();
        ASSERT_EQ(run_batch(l.session, ptrs, counts, 3, rp), TRANSCRIBE_OK);
        ASSERT_EQ(l.session->batch_results.size(), 3u);
        EXPECT_EQ(l.session->batch_results[1].text, sb.text);
        EXPECT_EQ(l.session->batch_results[2].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_FALSE(l.session->batch_results[2].has_result);
    }
    {
        // Abort once the first utterance is decoded.
        static int calls;
        // The counter is static so that a lambda without captures, which converts to a plain
        // function pointer, can reach it. It is reset because it outlives the block.
        calls = 0;
        // The first poll gives 1 > 1, which is false, and the second gives 2 > 1, which stops the
        // batch. One finished utterance is kept.
        l.session->abort_callback = [](void *) { return ++calls > 1; };
        const float * ptrs[3] = {a.data(), b.data(), a.data()};
        const int32_t counts[3] = {16000, 20000, 16000};
        l.session->batch_results.clear();
        EXPECT_EQ(run_batch(l.session, ptrs, counts, 3, rp), TRANSCRIBE_ERR_ABORTED);
        EXPECT_EQ(l.session->batch_results.size(), 1u);
        // Cleared so that the last check meets the argument test and is not cut short by the
        // counter, which is already past 1.
        l.session->abort_callback = nullptr;
    }
    // A count of one with no arrays must be refused before either is read.
    EXPECT_EQ(run_batch(l.session, nullptr, nullptr, 1, rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
