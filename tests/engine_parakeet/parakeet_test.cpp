// Parakeet family: loading and its checks, the encoder and greedy decoders against the PyTorch
// reference in oracle_parakeet.py, result assembly and the decoder loops' limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api.hpp"
#include "debug.hpp"
#include "parakeet/parakeet.hpp"
#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "support/python_oracle.hpp"
#include "support/speech_like_audio.hpp"
#include "tiny_model.hpp"
#include "transcribe.h"

using namespace transcribe;
using namespace transcribe::parakeet;
using orvi::testing::EngineLogCapture;
using orvi::testing::speech_like_audio;
using orvi::testing::TempDir;
using parakeet_test::TinySpec;

namespace {

// m() and s() downcast the base pointers and dereference the result, so they may be called only
// once a load has succeeded with a Parakeet file. The tests assert the status of load_file first
// for that reason.
struct Loaded : orvi::testing::LoadedModel {
    ParakeetModel & m() const { return *dynamic_cast<ParakeetModel *>(model); }
    ParakeetSession & s() const { return *dynamic_cast<ParakeetSession *>(session); }
};

// Loads the file and opens a session on it in one step, with a single thread so that runs do not
// depend on the machine's core count.
transcribe_status load_file(const std::filesystem::path & path, Loaded & out) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    return orvi::testing::load_with_session(path, out, &sp);
}

transcribe_status run_audio(Loaded & l, const std::vector<float> & audio, int timestamps = 4,
                            bool specials = false) {
    // The init call fills in the defaults, so it has to come before the two fields set here; the
    // reverse order would lose them.
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = timestamps;
    rp.include_special_tokens = specials;
    return transcribe_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), &rp);
}

// cfg.json for the oracle: the spec, the weight shapes from the loaded model's context.
void write_cfg(const TempDir & dir, const TinySpec & s, const ParakeetModel & m, bool mel, bool enc) {
    // Writes the JSON by hand. Sizes and styles come from the spec, but max_symbols and durations
    // come from the loaded model, because the loader may replace an unset value with a default (an
    // unset symbol limit loads as 10 for a transducer) and the oracle has to decode with the
    // values in force.
    std::ofstream out(dir.file("cfg.json"));
    out << "{\"d\":" << s.d << ",\"heads\":" << s.heads << ",\"kernel\":" << s.kernel << ",\"channels\":" << s.channels
        << ",\"mels\":" << s.mels << ",\"n_layers\":" << s.n_layers << ",\"H\":" << s.H << ",\"V\":" << s.V
        << ",\"style\":\"" << s.style << "\",\"att_left\":" << s.att_left << ",\"att_right\":" << s.att_right
        << ",\"conv_norm\":\"" << s.conv_norm << "\",\"xscaling\":" << (s.xscaling ? "true" : "false")
        << ",\"head\":\"" << s.head << "\",\"max_symbols\":" << m.hparams.max_symbols << ",\"durations\":[";
    for (size_t i = 0; i < m.hparams.durations.size(); ++i) out << (i ? "," : "") << m.hparams.durations[i];
    out << "]";
    if (mel) out << ",\"mel\":true";
    if (enc) out << ",\"enc\":true";
    out << ",\"shapes\":{";
    bool first = true;
    for (ggml_tensor * t = ggml_get_first_tensor(m.weights_ctx); t != nullptr; t = ggml_get_next_tensor(m.weights_ctx, t)) {
        out << (first ? "" : ",") << "\"" << t->name << "\":[";
        // Shapes are written in ggml's order, fastest dimension first, which is the reverse of
        // PyTorch's. ggml_n_dims drops trailing dimensions of size 1, so a 16 x 1 tensor is
        // written as [16].
        int rank = ggml_n_dims(t);
        for (int i = 0; i < rank; ++i) out << (i ? "," : "") << t->ne[i];
        out << "]";
        first = false;
    }
    out << "}}";
}

// An element passes within atol + rtol * |want|: at 2e-3 for both, a wanted 4.0 allows a
// difference of 0.01. Misses are counted and reported once with the largest difference, which
// keeps a failing encoder output from printing thousands of lines. The size assertion returns from
// this helper only, not from the calling test.
void expect_close(const std::vector<float> & got, const std::vector<float> & want, float atol, float rtol) {
    ASSERT_EQ(got.size(), want.size());
    size_t bad = 0;
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double diff = std::fabs(static_cast<double>(got[i]) - want[i]);
        worst = std::max(worst, diff);
        if (diff > atol + rtol * std::fabs(want[i])) ++bad;
    }
    EXPECT_EQ(bad, 0u) << "largest difference " << worst;
}

// ---------------------------------------------------------------------------------------------

struct OracleCase {
    // Also becomes the suffix of the test's name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char * label;
    // Edits a default spec in place before the model file is written from it.
    std::function<void(TinySpec &)> tweak;
};

class ParakeetOracle : public ::testing::TestWithParam<OracleCase> {};

// The whole offline path: the encoder output of a run equals the reference encoder over the same
// log-mel features, and the emitted tokens equal the reference greedy decoder over that output.
TEST_P(ParakeetOracle, EncoderAndGreedyDecoderMatchReference) {
    TinySpec spec;
    GetParam().tweak(spec);
    TempDir dir;
    // Kept beyond the writing of the file: the same builder later dumps the tensor values for the
    // oracle, so both sides work from identical weights.
    gguf_writer::GgufBuilder builder;
    const auto path = parakeet_test::write_tiny(dir.path(), spec, &builder);
    Loaded l;
    ASSERT_EQ(load_file(path, l), TRANSCRIBE_OK);
    const auto audio = speech_like_audio(16000);
    ASSERT_EQ(run_audio(l, audio), TRANSCRIBE_OK);

    // The run does not hand back its features, so they are computed again with the model's own
    // front end over the same audio. The oracle starts from these, which leaves the mel
    // computation itself out of the comparison.
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    ASSERT_EQ(l.m().frontend->compute(audio.data(), audio.size(), mel, n_mels, frames, 1), TRANSCRIBE_OK);
    std::string error;
    ASSERT_TRUE(builder.write_values(dir.path().string(), &error)) << error;
    orvi::testing::write_binary(dir.file("mel.f32"), mel);
    // The oracle's decoder gets the engine's encoder output rather than its own. A difference
    // inside the 2e-3 tolerance could otherwise flip a close argmax and make the token comparison
    // fail for a reason that is not in the decoder.
    orvi::testing::write_binary(dir.file("enc.f32"), l.s().enc_host);
    write_cfg(dir, spec, l.m(), true, true);
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_parakeet.py",
                                          {dir.path().string()}))
        << orvi::testing::oracle_log(dir);

    expect_close(l.s().enc_host, orvi::testing::read_binary<float>(dir.file("expected_enc.f32")), 2e-3f, 2e-3f);

    // Three integers per token: id, frame and duration. Token i therefore sits at 3 * i to 3 * i +
    // 2, while conf has one float per token.
    const auto want = orvi::testing::read_binary<int32_t>(dir.file("expected_tokens.i32"));
    const auto conf = orvi::testing::read_binary<float>(dir.file("expected_conf.f32"));
    const auto & got = l.s().emitted;
    ASSERT_EQ(got.size() * 3, want.size());
    // With no tokens the loop below would check nothing and the test would pass on silence.
    ASSERT_FALSE(got.empty()) << "the fixture should emit tokens";
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[3 * i]) << "token " << i;
        EXPECT_EQ(got[i].frame, want[3 * i + 1]) << "token " << i;
        EXPECT_EQ(got[i].duration, want[3 * i + 2]) << "token " << i;
        EXPECT_NEAR(got[i].confidence, conf[i], 1e-3) << "token " << i;
    }
    // The text is the decoded retained tokens.
    std::vector<int32_t> ids;
    for (const auto & t : got)
        if (!is_hidden_token(l.m().tok, t.id)) ids.push_back(t.id);
    std::string text = l.m().tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    // The engine's text has its spaces collapsed after decoding, so the expected string needs the
    // same step before it can be compared.
    collapse_spaces(text);
    EXPECT_EQ(std::string(transcribe_result_text(l.session)), text);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, ParakeetOracle,
    ::testing::Values(OracleCase{"tdt_batchnorm",
                                 [](TinySpec & s) {
                                     // One bias per joint output: 12 vocabulary entries, the last
                                     // of which is the blank, then 4 duration entries. Index 11 is
                                     // thus the blank and index 15 the last duration.
                                     s.joint_out_bias = gguf_writer::random_values(13, 16, 0.5f);
                                     // Blanks and tokens, durations 1 to 3 both ways.
                                     s.joint_out_bias[11] = 4.5f;
                                     // Pushes the last duration down so that it does not win on
                                     // most steps and leave the shorter ones untested.
                                     s.joint_out_bias[15] = -4.0f;
                                 }},
                      OracleCase{"rnnt_layernorm_chunked",
                                 [](TinySpec & s) {
                                     // Without a duration part the joint has 12 outputs, so the
                                     // bias vector has 12 entries and back() is the blank.
                                     s.head = "rnnt";
                                     s.conv_norm = "layer_norm";
                                     s.style = "chunked_limited";
                                     s.att_left = 8;
                                     s.att_right = 3;
                                     s.use_bias = false;
                                     s.seed = 11;
                                     // A blank that wins often enough that frames end in blanks.
                                     s.joint_out_bias = gguf_writer::random_values(5, 12, 0.3f);
                                     s.joint_out_bias.back() = 6.0f;
                                 }},
                      OracleCase{"ctc_no_xscaling",
                                 [](TinySpec & s) {
                                     // A CTC head has no joint network, so this case sets no joint
                                     // bias and relies on the seed to give frames that are not
                                     // blank.
                                     s.head = "ctc";
                                     s.xscaling = false;
                                     s.seed = 23;
                                 }}),
    [](const auto & info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------

struct LoadCase {
    const char * label;
    std::function<void(TinySpec &)> spec;
    // Runs on the finished builder, after the tensors exist. A key changed here can therefore
    // contradict the tensors, which a change to the spec could not do, since the spec shapes both.
    std::function<void(gguf_writer::GgufBuilder &)> keys;
    transcribe_status status;
    const char * message;  // expected in the error log (refusals)
};

class ParakeetLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ParakeetLoad, AcceptsOrRefusesTheFile) {
    const LoadCase & c = GetParam();
    TinySpec spec;
    // Cases may leave either hook empty as {}. Calling an empty std::function throws, so both are
    // tested before use.
    if (c.spec) c.spec(spec);
    TempDir dir;
    gguf_writer::GgufBuilder b;
    parakeet_test::build_tiny(b, spec);
    if (c.keys) c.keys(b);
    const auto path = dir.file("m.gguf");
    ASSERT_TRUE(b.write(path.string()));
    // Must exist before the load, because the refusal is logged while the file is being read.
    EngineLogCapture log{LOG_ERROR};
    transcribe_model * model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), c.status) << log.all();
    // A refused load has to leave the caller's pointer null, so there is nothing to free, and the
    // log must contain the expected fragment. The fragment pins down which check fired, since the
    // refusals in the table share one status.
    if (c.status != TRANSCRIBE_OK) {
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
    if (model) transcribe_model_free(model);
}

// Refusals mostly change one thing in a file that is otherwise valid, so the named check is the
// one that must catch it. The cases expecting OK have an empty message, which is never looked at.
// In the layer-count cases the tensors stay those of the tiny model and only the key claims
// 100000000, so the count has to be compared with the file.
INSTANTIATE_TEST_SUITE_P(
    Files, ParakeetLoad,
    ::testing::Values(
        LoadCase{"layers_beyond_the_tensors", {},
                 [](auto & b) { b.set_u32("stt.parakeet.encoder.n_layers", 100000000); }, TRANSCRIBE_ERR_GGUF_LOAD,
                 "parakeet: a layer count of 100000000 exceeds the file's"},
        LoadCase{"predictor_layers_beyond_the_tensors", {},
                 [](auto & b) { b.set_u32("stt.parakeet.predictor.n_layers", 100000000); },
                 TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: a layer count of 100000000 exceeds the file's"},
        // A chunked model whose right context is -1 would divide by a window of zero frames.
        LoadCase{"chunked_without_right_context", [](TinySpec & s) { s.style = "chunked_limited"; s.att_left = 8; }, {},
                 TRANSCRIBE_ERR_GGUF_LOAD, "requires att_context_right >= 0 (got -1)"},
        LoadCase{"menu_odd_length", {},
                 [](auto & b) { b.set_i32_array("stt.parakeet.encoder.att_context_size_choices", {-1, -1, 70}); },
                 TRANSCRIBE_ERR_GGUF_LOAD, "has odd length 3 (expected pairs)"},
        LoadCase{"menu_inconsistent", {},
                 [](auto & b) { b.set_i32_array("stt.parakeet.encoder.att_context_size_choices", {70, 6}); },
                 TRANSCRIBE_ERR_GGUF_LOAD, "att_context_size_choices[0] = (70, 6) but att_context_left/right = (-1, -1)"},
        LoadCase{"context_as_uint32", {}, [](auto & b) { b.set_u32("stt.parakeet.encoder.att_context_left", 4); },
                 TRANSCRIBE_ERR_GGUF_LOAD, "optional KV \"stt.parakeet.encoder.att_context_left\" has wrong type"},
        LoadCase{"rnnt_with_durations", [](TinySpec & s) { s.head = "rnnt"; },
                 [](auto & b) { b.set_u32("stt.parakeet.joint.num_extra_outputs", 5); }, TRANSCRIBE_ERR_GGUF_LOAD,
                 "head_kind=rnnt requires joint.num_extra_outputs=0 (got 5)"},
        LoadCase{"tdt_durations_count", {}, [](auto & b) { b.set_i32_array("stt.parakeet.tdt.durations", {0, 1}); },
                 TRANSCRIBE_ERR_GGUF_LOAD, "durations length (2) must equal joint.num_extra_outputs (4)"},
        LoadCase{"n_fft_not_pow2", [](TinySpec & s) { s.win = 60; },
                 [](auto & b) { b.set_u32("stt.frontend.n_fft", 400); }, TRANSCRIBE_ERR_GGUF_LOAD,
                 "frontend n_fft (400) must be a power of 2"},
        LoadCase{"prompt_dictionary_mismatch", {},
                 [](auto & b) {
                     // The other prompt keys are filled in so that the dictionary is the part that
                     // disagrees: three locales against two indices.
                     b.set_u32("stt.parakeet.prompt.num_prompts", 4);
                     b.set_u32("stt.parakeet.prompt.hidden", 8);
                     b.set_string("stt.parakeet.prompt.field", "target_lang");
                     b.set_string("stt.parakeet.prompt.activation", "relu");
                     b.set_string_array("stt.parakeet.prompt.dictionary.locales", {"en-US", "de-DE", "fr-FR"});
                     b.set_i32_array("stt.parakeet.prompt.dictionary.indices", {0, 1});
                 },
                 TRANSCRIBE_ERR_GGUF_LOAD, "prompt dictionary locales/indices length mismatch (3 vs 2)"},
        LoadCase{"joint_out_too_wide", [](TinySpec & s) { s.head = "rnnt"; },
                 [](auto & b) {
                     b.remove_key("stt.parakeet.joint.num_extra_outputs");
                     b.set_u32("stt.parakeet.joint.num_extra_outputs", 0);
                     // The tensors keep the shapes they were built with, so a vocabulary of 11 no
                     // longer fits the predictor's embedding, and that is the tensor the refusal
                     // names.
                     b.set_u32("stt.parakeet.predictor.vocab", 11);
                 },
                 TRANSCRIBE_ERR_GGUF_LOAD, "tensor \"pred.embed.weight\" shape mismatch"},
        LoadCase{"missing_ctc_head", [](TinySpec & s) { s.head = "ctc"; },
                 [](auto & b) { b.set_string("stt.parakeet.head_kind", "ctc"); }, TRANSCRIBE_OK, ""},
        LoadCase{"no_biases_layer_norm", [](TinySpec & s) { s.use_bias = false; s.conv_norm = "layer_norm"; }, {},
                 TRANSCRIBE_OK, ""},
        // A layer's weights and running statistics are bound before its biases: a file short of
        // both is refused for the statistics.
        LoadCase{"statistics_before_biases", [](TinySpec & s) { s.use_bias = false; s.conv_norm = "layer_norm"; },
                 [](auto & b) {
                     // The tensors were built without biases and with a layer norm. The keys now
                     // claim biases and a batch norm, so the file lacks both kinds of tensor, and
                     // the order of binding decides which one is reported.
                     b.remove_key("stt.parakeet.encoder.use_bias");
                     b.set_bool("stt.parakeet.encoder.use_bias", true);
                     b.remove_key("stt.parakeet.encoder.conv_norm_type");
                     b.set_string("stt.parakeet.encoder.conv_norm_type", "batch_norm");
                 },
                 TRANSCRIBE_ERR_GGUF_LOAD, "missing tensor \"enc.blocks.0.conv.bn.running_mean\""}),
    [](const auto & info) { return std::string(info.param.label); });

TEST(ParakeetLoadDefaults, VariantSymbolLimitStreamingAndExtensions) {
    struct Case {
        std::function<void(TinySpec &)> spec;
        // The limit after loading: 10 when a transducer file leaves it unset, 0 when the file says
        // 0, which the greedy decoder treats as unlimited, and 0 for CTC.
        int32_t max_symbols;
        bool streaming;
        // Which stream extension the model accepts. The cache-aware model takes PKST; none of
        // these files carries the buffered menus, so PKBS is refused throughout.
        bool pkst, pkbs;
    };
    const std::vector<Case> cases = {
        {[](TinySpec &) {}, 10, false, false, false},
        {[](TinySpec & s) { s.max_symbols = 0; }, 0, false, false, false},
        {[](TinySpec & s) { s.head = "rnnt"; s.style = "chunked_limited"; s.att_left = 8; s.att_right = 1; }, 10, true,
         true, false},
        {[](TinySpec & s) { s.head = "ctc"; }, 0, false, false, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        TinySpec spec;
        cases[i].spec(spec);
        TempDir dir;
        Loaded l;
        ASSERT_EQ(load_file(parakeet_test::write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
        // The same for the TDT, RNN-T and CTC files, so the variant does not follow the head kind.
        EXPECT_EQ(l.m().variant, "tdt-0.6b-v2");
        EXPECT_EQ(l.m().hparams.max_symbols, cases[i].max_symbols);
        EXPECT_EQ(l.m().streaming, cases[i].streaming);
        // The tag as a little-endian integer: the first letter goes in the lowest byte, so PKST is
        // 0x54534B50 and its bytes read P, K, S, T in memory. The stream tests write the same tags
        // as plain characters.
        const uint32_t pkst = 'P' | ('K' << 8) | ('S' << 16) | (static_cast<uint32_t>('T') << 24);
        const uint32_t pkbs = 'P' | ('K' << 8) | ('B' << 16) | (static_cast<uint32_t>('S') << 24);
        // The second argument is the slot being asked about: 1 for a stream, 0 for a run.
        EXPECT_EQ(supports_extension(l.model, 1, pkst), cases[i].pkst);
        EXPECT_EQ(supports_extension(l.model, 1, pkbs), cases[i].pkbs);
        EXPECT_FALSE(supports_extension(l.model, 0, pkst));  // never on a run
        // The folded batch norm exists only for batch-norm models.
        EXPECT_EQ(l.m().weights.layers[0].bn_scale != nullptr, l.m().hparams.conv_norm == CONV_NORM_BATCH);
    }
}

TEST(ParakeetSessions, RefusesAModelOfAnotherFamily) {
    // An empty subclass is enough: the session constructor has to notice the type before it
    // touches any Parakeet member, and must leave out null.
    struct Other : transcribe_model {};
    Other other;
    transcribe_session_params sp{};
    transcribe_session * out = nullptr;
    EXPECT_EQ(init_context(&other, sp, &out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
}

// ---------------------------------------------------------------------------------------------

TEST(ParakeetResult, TimestampLevelsShapeTheResult) {
    TinySpec spec;
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(parakeet_test::write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    const auto audio = speech_like_audio(12000);
    // The run at level 4 gives the fullest result. It is checked in detail first and then serves
    // as the reference for the coarser levels.
    ASSERT_EQ(run_audio(l, audio, 4), TRANSCRIBE_OK);
    ASSERT_TRUE(l.s().has_result);
    // Refers to the live session, so the runs further down overwrite what it shows. Whatever is
    // needed after them is copied, as full and n_words are.
    const auto & s = l.s();
    ASSERT_FALSE(s.tokens.empty());
    // Frame length 8 * 1000 * 32 / 16000 = 16 ms; each token's word index grows monotonically.
    size_t retained = 0;
    for (const auto & e : s.emitted) {
        if (is_hidden_token(l.m().tok, e.id)) continue;
        // tokens holds only the retained entries, so it has its own index, which advances when a
        // token is not hidden. With 16 ms frames a token at frame 5 with duration 2 spans 80 to
        // 112 ms.
        const auto & t = s.tokens[retained++];
        EXPECT_EQ(t.t0_ms, e.frame * 16);
        EXPECT_EQ(t.t1_ms, (e.frame + e.duration) * 16);
    }
    EXPECT_EQ(retained, s.tokens.size());
    // Counts the tokens claimed by the words so far. Each word must start exactly there, so the
    // words split the token list without gaps or overlaps, and the total must equal the number of
    // tokens.
    int32_t covered = 0;
    for (size_t w = 0; w < s.words.size(); ++w) {
        EXPECT_EQ(s.words[w].first_token, covered);
        for (int32_t k = 0; k < s.words[w].n_tokens; ++k) EXPECT_EQ(s.tokens[covered + k].word, static_cast<int32_t>(w));
        covered += s.words[w].n_tokens;
        if (w > 0) {
            // The bytes are U+2581, the SentencePiece mark for a word start, and rfind with
            // position 0 returning 0 is a starts-with test. Word 0 is exempt, since the text may
            // begin with a piece that lacks the mark.
            EXPECT_EQ(l.m().tok.id_to_piece(s.tokens[s.words[w].first_token].id).rfind("\xE2\x96\x81", 0), 0u);
        }
    }
    EXPECT_EQ(covered, static_cast<int32_t>(s.tokens.size()));
    ASSERT_EQ(s.segments.size(), 1u);
    const SegmentEntry full = s.segments[0];
    const size_t n_words = s.words.size();

    struct Level {
        // The flags say what each level keeps: tokens, words, and times on the segment. The
        // segment and its text are there at every level in the table.
        int level;
        bool tokens, words, times;
    };
    for (const Level & lv : {Level{0, false, false, false}, Level{1, true, true, true}, Level{2, false, false, true},
                             Level{3, false, true, true}}) {
        SCOPED_TRACE(lv.level);
        ASSERT_EQ(run_audio(l, audio, lv.level), TRANSCRIBE_OK);
        // Level 1 is reported back as 4, the finest level; the others come back as asked.
        EXPECT_EQ(l.s().kind, lv.level == 1 ? 4 : lv.level);
        EXPECT_EQ(l.s().tokens.empty(), !lv.tokens);
        EXPECT_EQ(l.s().words.size(), lv.words ? n_words : 0u);
        ASSERT_EQ(l.s().segments.size(), 1u);
        EXPECT_EQ(l.s().segments[0].text, full.text);
        // Without times the segment's end is 0 rather than the real one, so a caller cannot take
        // it from level 0.
        EXPECT_EQ(l.s().segments[0].t1_ms, lv.times ? full.t1_ms : 0);
        EXPECT_EQ(l.s().segments[0].n_tokens, lv.tokens ? full.n_tokens : 0);
        if (lv.level == 3) {
            // At level 3 the token list is empty, so a word must not claim any tokens in it.
            for (const auto & w : l.s().words) EXPECT_EQ(w.n_tokens, 0);
        }
    }
}

TEST(ParakeetResult, HiddenTokensSpacesAndPromptLookup) {
    GgufTokenizer tok;
    // The position in the list is the token id. The pieces mark out the pattern for a hidden
    // locale tag: two or three letters, a dash and two letters in either case are hidden, while a
    // missing region, a region of five letters, a language of one letter and plain text are kept.
    tok.set_vocab({"<en-US>", "<en-us>", "<en>", "<en-ABCDE>", "<xyz-Ab>", "a", "<e-US>"}, {});
    const std::vector<std::pair<int32_t, bool>> hidden = {{0, true},  {1, true},  {2, false}, {3, false},
                                                          {4, true},  {5, false}, {6, false}};
    for (const auto & [id, want] : hidden) EXPECT_EQ(is_hidden_token(tok, id), want) << tok.id_to_piece(id);

    const std::vector<std::pair<std::string, std::string>> spaces = {
        {"  hello   world ", "hello world"}, {"a  b", "a b"}, {"", ""}, {"   ", ""}, {"x", "x"}};
    // Bound by value, because collapse_spaces edits its argument in place and the table is const.
    for (auto [in, want] : spaces) {
        collapse_spaces(in);
        EXPECT_EQ(in, want);
    }

    ParakeetHParams hp;
    // Without a prompt the answer is -1 whatever the language, even for one that would be valid
    // elsewhere.
    EXPECT_EQ(lookup_prompt_id(hp, "en-US"), -1);  // no prompt
    hp.has_prompt = true;
    hp.dict_locales = {"en-US", "de-DE"};
    // Parallel to dict_locales: the position of the locale gives the index, so de-DE at position 1
    // maps to 5. An unknown locale gives -1 and does not fall back.
    hp.dict_indices = {3, 5};
    hp.auto_id = 1;
    EXPECT_EQ(lookup_prompt_id(hp, "de-DE"), 5);
    EXPECT_EQ(lookup_prompt_id(hp, "xx"), -1);
    // A null language means automatic and takes auto_id when there is one.
    EXPECT_EQ(lookup_prompt_id(hp, nullptr), 1);
    hp.auto_id = -1;
    // An empty string counts as no language too. With auto_id at -1 the answer is 3, the index of
    // en-US, which is also the first entry.
    EXPECT_EQ(lookup_prompt_id(hp, ""), 3);
    hp.dict_indices.clear();
    hp.dict_locales.clear();
    // With neither an auto id nor a dictionary nothing is left to fall back on.
    EXPECT_EQ(lookup_prompt_id(hp, nullptr), -1);
}

TEST(ParakeetDecoderMath, ArgmaxAndConfidence) {
    const float row[] = {1.0f, 3.0f, 3.0f, 2.0f};
    EXPECT_EQ(argmax_first(row, 4), 1);  // the first of equal maxima
    EXPECT_EQ(argmax_first(row, 1), 0);
    std::vector<float> scratch;
    // Four equal scores give the largest entropy, ln 4, and so the lowest confidence, 0. A lead of
    // 60 leaves the other classes about e^-60 each, so the entropy is all but 0 and the confidence
    // 1.
    const float flat[] = {0.5f, 0.5f, 0.5f, 0.5f};
    EXPECT_NEAR(entropy_confidence(flat, 4, scratch), 0.0f, 1e-6);
    const float peaked[] = {0.0f, 60.0f, 0.0f, 0.0f};
    EXPECT_NEAR(entropy_confidence(peaked, 4, scratch), 1.0f, 1e-5);
    // With one class the largest possible entropy is ln 1 = 0, so a ratio to it is undefined. The
    // result has to be exactly 1 here.
    EXPECT_EQ(entropy_confidence(peaked, 1, scratch), 1.0f);
}

// ---------------------------------------------------------------------------------------------

// Joint biases that make one token and one duration win every step.
std::vector<float> forcing_bias(const TinySpec & s, int32_t token, int32_t duration_index) {
    // The joint's outputs are the V vocabulary scores followed by one score per duration, the
    // latter for TDT only. Token 4 with duration index 0 in a vocabulary of 12 sets entries 4 and
    // 12. A duration_index of 0 or more needs a TDT head, because for other heads the vector ends
    // at V; -1 sets no duration.
    const size_t E = s.head == "tdt" ? s.durations.size() : 0;
    std::vector<float> bias(static_cast<size_t>(s.V) + E, 0.0f);
    // Large enough to outweigh anything the tiny network's weights contribute, so the outcome does
    // not depend on the audio.
    bias[static_cast<size_t>(token)] = 1000.0f;
    if (duration_index >= 0) bias[static_cast<size_t>(s.V) + static_cast<size_t>(duration_index)] = 1000.0f;
    return bias;
}

TEST(ParakeetGreedyLimits, SymbolLimitDurationZeroAndIterationCap) {
    struct Case {
        const char * label;
        std::string head;
        // -1 leaves the limit unset in the file, and the loader then makes it 10, which is the
        // number of tokens per frame expected of the RNN-T case.
        int32_t max_symbols;
        int32_t token;  // V - 1 is the blank
        int32_t duration_index;
        transcribe_status status;
        int per_frame;  // tokens emitted on every frame (when status 0)
    };
    // Left at its defaults; used for the vocabulary size and for turning a duration index into a
    // number of frames.
    const TinySpec base;
    const int32_t blank = base.V - 1;
    const std::vector<Case> cases = {
        // A blank of duration 0 repeats: with a symbol limit the steps are charged and the frame advances.
        {"tdt_blank_dur0_limit10", "tdt", 10, blank, 0, TRANSCRIBE_OK, 0},
        // Without a limit nothing ever advances: the cap ends the call.
        {"tdt_blank_dur0_unlimited", "tdt", 0, blank, 0, TRANSCRIBE_ERR_BACKEND, 0},
        // A token of duration 0 stays on its frame until the limit moves on.
        {"tdt_token_dur0_limit3", "tdt", 3, 4, 0, TRANSCRIBE_OK, 3},
        {"tdt_token_dur1", "tdt", 10, 4, 1, TRANSCRIBE_OK, 1},
        {"rnnt_token_limit10", "rnnt", -1, 4, -1, TRANSCRIBE_OK, 10},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        TinySpec spec;
        spec.head = c.head;
        spec.max_symbols = c.max_symbols;
        // Needs spec.head to be set already, since the length of the vector depends on it.
        spec.joint_out_bias = forcing_bias(spec, c.token, c.duration_index);
        TempDir dir;
        Loaded l;
        ASSERT_EQ(load_file(parakeet_test::write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
        EngineLogCapture log{LOG_ERROR};
        EXPECT_EQ(run_audio(l, speech_like_audio(8000)), c.status);
        if (c.status != TRANSCRIBE_OK) {
            // A call ended by the cap counts as failed: it logs the reason and publishes no
            // result, not even a partial one.
            EXPECT_TRUE(log.contains("hit iteration cap")) << log.all();
            EXPECT_FALSE(l.s().has_result);
            continue;
        }
        // enc_host is a flat array of d floats per encoder frame, so its size gives the frame
        // count.
        const int32_t T = static_cast<int32_t>(l.s().enc_host.size() / static_cast<size_t>(spec.d));
        ASSERT_EQ(l.s().emitted.size(), static_cast<size_t>(c.per_frame) * T);
        // For a blank case the assertion above has shown emitted to be empty, so the division by
        // per_frame = 0 in the loop is never reached.
        for (size_t i = 0; i < l.s().emitted.size(); ++i) {
            const auto & e = l.s().emitted[i];
            EXPECT_EQ(e.id, c.token);
            // Integer division groups the tokens by frame: at 3 per frame, token 7 belongs to
            // frame 2.
            EXPECT_EQ(e.frame, static_cast<int32_t>(i) / c.per_frame);
            // An RNN-T token has no duration output and is recorded as lasting one frame.
            EXPECT_EQ(e.duration, c.head == "tdt" ? base.durations[static_cast<size_t>(c.duration_index)] : 1);
        }
    }
}

// Decoding an RNN-T encoder output chunk by chunk with the carried state gives the tokens of the
// whole-utterance decoder; the chunk decoder refuses other heads and mismatched widths.
TEST(ParakeetStreamDecoder, ChunksEqualWholeUtterance) {
    // The encoder is run once and its output cut up afterwards, so any difference between the two
    // decodes comes from the carried state and not from the encoder.
    TinySpec spec;
    spec.head = "rnnt";
    spec.seed = 11;
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(parakeet_test::write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    ASSERT_EQ(run_audio(l, speech_like_audio(16000)), TRANSCRIBE_OK);
    // A copy, so the test's input does not depend on what the session does with its buffer later.
    const std::vector<float> enc = l.s().enc_host;
    const int32_t d = spec.d, T = static_cast<int32_t>(enc.size() / static_cast<size_t>(d));
    const auto & dec = l.m().decoder;

    std::vector<DecodedToken> whole;
    ASSERT_EQ(decode_rnnt(dec, enc.data(), T, d, 2, whole), TRANSCRIBE_OK);
    ASSERT_FALSE(whole.empty());

    LstmState state;
    reset_lstm_state(state, 5, 3);  // the wrong size: reset before decoding
    // A stale token id to go with the wrongly sized state. The tokens are still expected to equal
    // those of the whole-utterance call, which takes neither.
    int32_t last = 7;
    std::vector<DecodedToken> chunked;
    // Ten frames at a time, with a shorter last chunk when T is not a multiple of 10. start is
    // passed along as the frame offset, which makes the frames in chunked global, and each call
    // appends to chunked instead of replacing it.
    for (int32_t start = 0; start < T; start += 10) {
        const int32_t n = std::min(10, T - start);
        ASSERT_EQ(decode_rnnt_stream(dec, enc.data() + static_cast<size_t>(start) * d, n, d, state, last, start, 2, chunked),
                  TRANSCRIBE_OK);
    }
    ASSERT_EQ(chunked.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(chunked[i].id, whole[i].id);
        EXPECT_EQ(chunked[i].frame, whole[i].frame);
        EXPECT_NEAR(chunked[i].confidence, whole[i].confidence, 1e-6);
    }
    // After the last chunk the carried token is the last one emitted. Blanks at the end do not
    // change it.
    EXPECT_EQ(last, whole.back().id);

    EngineLogCapture log{LOG_ERROR};
    std::vector<DecodedToken> none;
    // The claimed width is 8 against the model's 16, so the rows would be read at the wrong
    // stride. The call is refused before it decodes.
    EXPECT_EQ(decode_rnnt(dec, enc.data(), T, d / 2, 2, none), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("enc d_model mismatch (got 8, expected 16)")) << log.all();

    TinySpec tdt;
    Loaded other;
    ASSERT_EQ(load_file(parakeet_test::write_tiny(dir.path(), tdt), other), TRANSCRIBE_OK);
    // A TDT head is refused for its kind, although the width matches, and the output stays empty.
    EXPECT_EQ(decode_rnnt_stream(other.m().decoder, enc.data(), T, d, state, last, 0, 2, none),
              TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(none.empty());
}

// Calls the family's run directly for the bad inputs. Each refusal must leave the session able to
// take the ordinary run at the end.
TEST(ParakeetRun, RefusesMissingInputAndKeepsTheSessionUsable) {
    TinySpec spec;
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(parakeet_test::write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    const transcribe_run_params rp = default_run_params();
    const float one = 0.0f;
    EXPECT_EQ(run(l.session, nullptr, 10, rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(run(l.session, &one, 0, rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // Too little audio for one encoder frame is the front end's refusal, logged under the family.
    EngineLogCapture log{LOG_ERROR};
    // One sample is valid as an argument but too short for the front end, so the failure comes
    // from a later stage than the two above. The check asks only that the status is not OK.
    EXPECT_NE(run(l.session, &one, 1, rp), TRANSCRIBE_OK);
    EXPECT_FALSE(l.s().has_result);
    EXPECT_EQ(run_audio(l, speech_like_audio(8000)), TRANSCRIBE_OK);
    EXPECT_TRUE(l.s().has_result);
}

}  // namespace

namespace {

// A padded batch decodes each utterance as a run of it alone would; a batch with an empty
// utterance takes the one-by-one path, where only that utterance fails.
TEST(ParakeetBatch, MatchesSingleRunsAndFallsBackOnAnEmptyUtterance) {
    // Runs each utterance alone first and keeps the tokens and texts as the reference for the
    // batches below.
    TinySpec spec;
    spec.head = "rnnt";
    spec.seed = 11;
    spec.joint_out_bias = gguf_writer::random_values(5, 12, 0.3f);
    spec.joint_out_bias.back() = 1.8f;  // the blank ends some frames early and not others
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(parakeet_test::write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    // Two lengths, so that a batch holding the 9000-sample utterance next to a 16000-sample one
    // needs padding, while members 0 and 2 together need none.
    const std::vector<std::vector<float>> audio = {speech_like_audio(16000, 1), speech_like_audio(9000, 2),
                                                   speech_like_audio(16000, 3)};
    std::vector<std::vector<DecodedToken>> single;
    std::vector<std::string> texts;
    for (const auto & a : audio) {
        ASSERT_EQ(run_audio(l, a), TRANSCRIBE_OK);
        // Copied, since the next run replaces the session's tokens.
        single.push_back(l.s().emitted);
        ASSERT_FALSE(single.back().empty()) << "the fixture should emit tokens";
        texts.emplace_back(transcribe_result_text(l.session));
    }
    const transcribe_run_params rp = default_run_params();
    struct Case {
        std::vector<int> members;  // indices into audio; -1 an empty utterance
    };
    // In order: a padded batch, an equal-length batch, a batch of one, and one with an empty
    // utterance in the middle. The last also shows that a failure does not disturb the entries
    // before and after it.
    for (const Case & c : {Case{{0, 1, 2}}, Case{{0, 2}}, Case{{1}}, Case{{0, -1, 1}}}) {
        SCOPED_TRACE(c.members.size());
        std::vector<const float *> ptrs;
        std::vector<int32_t> counts;
        for (int i : c.members) {
            ptrs.push_back(i >= 0 ? audio[static_cast<size_t>(i)].data() : nullptr);
            counts.push_back(i >= 0 ? static_cast<int32_t>(audio[static_cast<size_t>(i)].size()) : 0);
        }
        // Emptied before each batch, so the size check below counts this batch's entries only.
        l.s().batch_results.clear();
        // The call as a whole returns OK even when a member fails; the failure is in that member's
        // own status.
        ASSERT_EQ(run_batch(l.session, ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), rp), TRANSCRIBE_OK);
        ASSERT_EQ(l.s().batch_results.size(), c.members.size());
        for (size_t k = 0; k < c.members.size(); ++k) {
            const BatchResult & r = l.s().batch_results[k];
            if (c.members[k] < 0) {
                EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
                EXPECT_FALSE(r.has_result);
                continue;
            }
            // Results come back in the order of the members, not of the audio list, so k has to be
            // mapped back to the utterance.
            const size_t i = static_cast<size_t>(c.members[k]);
            EXPECT_EQ(r.status, TRANSCRIBE_OK);
            EXPECT_EQ(r.text, texts[i]);
            ASSERT_EQ(r.tokens.size(), single[i].size());  // the fixture keeps every emitted token
            for (size_t t = 0; t < r.tokens.size(); ++t) {
                EXPECT_EQ(r.tokens[t].id, single[i][t].id);
                EXPECT_EQ(r.tokens[t].t0_ms, single[i][t].frame * 16);
            }
        }
    }
    std::vector<float> rows;
    // The first 4 is the width of a one-hot row. No ids at all is refused, and so is id 4, which
    // lies outside 0 to 3.
    EXPECT_FALSE(build_batch_prompt(rows, 4, 2, 2, {}));
    EXPECT_FALSE(build_batch_prompt(rows, 4, 2, 2, {1, 4}));
    // A single id serves the whole batch: 2 * 2 = 4 rows of 4 values, each with its 1 at position
    // 3.
    ASSERT_TRUE(build_batch_prompt(rows, 4, 2, 2, {3}));
    EXPECT_EQ(rows, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Streaming.

namespace {

// Raw bytes of a stream extension block: its size in bytes 0 to 7, the tag in 8 to 11, zeros in 12
// to 15, then 32-bit fields from byte 16. In {-1, 160, 80} the 160 thus lands at byte 20.
struct ExtBlock {
    std::vector<uint8_t> bytes;
    // The buffer has at least 32 bytes even when the declared size is smaller, so a block that
    // claims 24 is judged by its claim while the memory behind it still exists. There is room for
    // four fields at a size of 32.
    ExtBlock(uint64_t size, const char * tag, std::vector<int32_t> fields) : bytes(std::max<uint64_t>(size, 32), 0) {
        std::memcpy(bytes.data(), &size, 8);
        std::memcpy(bytes.data() + 8, tag, 4);
        for (size_t i = 0; i < fields.size(); ++i) std::memcpy(bytes.data() + 16 + 4 * i, &fields[i], 4);
    }
    const void * data() const { return bytes.data(); }
};

ParakeetHParams buffered_hparams() {
    ParakeetHParams hp;
    hp.hop_length = 160;
    hp.subsampling_factor = 8;
    hp.sample_rate = 16000;  // 80 ms per encoder frame
    // The menus are in encoder frames, and the chunk menu has its largest entry first, so a
    // default found by position instead of by size would show up.
    hp.att_chunk_left_choices = {70, 140};
    hp.att_chunk_chunk_choices = {10, 2};
    hp.att_chunk_right_choices = {0, 1, 10};
    return hp;
}

}  // namespace

TEST(ParakeetStreamParams, BufferedMenuAndMilliseconds) {
    struct Case {
        const char * label;
        // An absent block is passed as a null pointer, which means the model's defaults.
        std::optional<ExtBlock> block;
        transcribe_status status;
        // Expected contexts in encoder frames, though the block gives milliseconds: 5600, 800 and
        // 0 ms at 80 ms per frame are 70, 10 and 0.
        int32_t L, C, R;
        const char * log;
    };
    // The two kinds of refusal have separate messages. Values that are below -1 or no multiple of
    // 80 are reported in milliseconds; {0, 240, -1} converts cleanly to (0, 3, 10) and is then
    // reported in frames, because 0 and 3 are not in their menus.
    const std::vector<Case> cases = {
        {"no block: largest of each menu", std::nullopt, TRANSCRIBE_OK, 140, 10, 10, nullptr},
        {"defaults by -1", ExtBlock(32, "PKBS", {-1, -1, -1}), TRANSCRIBE_OK, 140, 10, 10, nullptr},
        {"160 ms chunk, 80 ms right", ExtBlock(32, "PKBS", {-1, 160, 80}), TRANSCRIBE_OK, 140, 2, 1, nullptr},
        {"0 ms right is a multiple", ExtBlock(32, "PKBS", {5600, 800, 0}), TRANSCRIBE_OK, 70, 10, 0, nullptr},
        {"100 ms is no multiple", ExtBlock(32, "PKBS", {-1, 100, -1}), TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0, 0,
         "requested (L, C, R)_ms = (-1, 100, -1) is invalid. Use -1 on any field to select the model default; "
         "otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame."},
        {"below -1", ExtBlock(32, "PKBS", {-2, -1, -1}), TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0, 0, "_ms = (-2, -1, -1) is invalid"},
        {"frames outside the menu", ExtBlock(32, "PKBS", {0, 240, -1}), TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0, 0,
         "requested (L, C, R) = (0, 3, 10) encoder frames not in model menu. Allowed L=70,140, C=10,2, R=0,1,10,"},
        {"short block", ExtBlock(24, "PKBS", {-1, -1}), TRANSCRIBE_ERR_STRUCT_SIZE, 0, 0, 0, nullptr},
        {"other tag", ExtBlock(32, "PKST", {-1, -1, -1}), TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0, 0, nullptr},
    };
    const ParakeetHParams hp = buffered_hparams();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        EngineLogCapture log{LOG_ERROR};
        int32_t L = 0, C = 0, R = 0;
        EXPECT_EQ(check_buffered_params(hp, c.block ? c.block->data() : nullptr, L, C, R), c.status);
        // The outputs mean something only on success, so they are not compared for a refused
        // block.
        if (c.status == TRANSCRIBE_OK) {
            EXPECT_EQ(L, c.L);
            EXPECT_EQ(C, c.C);
            EXPECT_EQ(R, c.R);
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << log.all();
        }
    }
    // A chunk of 0 frames taken from the menu is refused without a message.
    ParakeetHParams zero = hp;
    zero.att_chunk_chunk_choices = {0};
    EngineLogCapture log{LOG_ERROR};
    int32_t L = 0, C = 0, R = 0;
    EXPECT_EQ(check_buffered_params(zero, nullptr, L, C, R), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.lines().empty()) << log.all();
    // Never below 0: an empty menu and one with only negative entries both give 0, which the chunk
    // check then rejects.
    EXPECT_EQ(max_of({}), 0);
    EXPECT_EQ(max_of({-3, -1}), 0);
    EXPECT_EQ(max_of({4, 9, 2}), 9);
}

TEST(ParakeetStreamParams, CacheAwareContextMenu) {
    ParakeetHParams hp;
    hp.att_context_left = 70;
    hp.att_context_right = 13;
    // Pairs of left and right context. The block names only the right one and the left comes from
    // the entry found, so 1 gives (35, 1) and not (70, 1).
    hp.att_context_size_choices = {{70, 13}, {70, 6}, {35, 1}, {70, 0}};
    struct Case {
        const char * label;
        std::optional<ExtBlock> block;
        transcribe_status status;
        int32_t left, right;
        const char * log;
    };
    // The minimum size is 24 although the one field ends at byte 20: a block that declares 20 is
    // refused for its size. The list of available values in the message keeps the menu's order.
    const std::vector<Case> cases = {
        {"no block", std::nullopt, TRANSCRIBE_OK, 70, 13, nullptr},
        {"model default", ExtBlock(24, "PKST", {-1}), TRANSCRIBE_OK, 70, 13, nullptr},
        {"menu entry", ExtBlock(24, "PKST", {1}), TRANSCRIBE_OK, 35, 1, nullptr},
        {"zero right", ExtBlock(24, "PKST", {0}), TRANSCRIBE_OK, 70, 0, nullptr},
        {"below -1", ExtBlock(24, "PKST", {-2}), TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0,
         "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
         "model's training menu"},
        {"not in the menu", ExtBlock(24, "PKST", {5}), TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0,
         "parakeet: requested att_context_right=5 not in model's training menu; available: 13 6 1 0 "},
        {"short block", ExtBlock(20, "PKST", {5}), TRANSCRIBE_ERR_STRUCT_SIZE, 0, 0, nullptr},
        {"other tag", ExtBlock(24, "PKBS", {5}), TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0, nullptr},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        EngineLogCapture log{LOG_ERROR};
        int32_t left = 0, right = 0;
        EXPECT_EQ(check_cache_aware_params(hp, c.block ? c.block->data() : nullptr, left, right), c.status);
        if (c.status == TRANSCRIBE_OK) {
            EXPECT_EQ(left, c.left);
            EXPECT_EQ(right, c.right);
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << log.all();
        }
    }
}

// Row i of chunk i / C sees from max(b*C - L, 0) to min((b+1)*C + R, S) - 1 within the valid
// frames; a padding row sees only itself.
TEST(ParakeetStreamMask, BufferedWindowRows) {
    std::vector<float> mask;
    const int32_t S = 7, valid = 6;
    // Seven rows, six of them valid, with L = 2, C = 2 and R = 1. Row 4 is in chunk 2, which
    // starts at 4: it sees from 4 - 2 = 2, and its upper end of 6 is cut to 5, the last valid
    // frame.
    fill_buffered_mask(mask, S, valid, 2, 2, 1);
    const int32_t lo[S] = {0, 0, 0, 0, 2, 2, 6};
    // Row 6 is padding and keeps itself. A row with nothing but minus infinity would come out of a
    // softmax as NaN.
    const int32_t hi[S] = {2, 2, 4, 4, 5, 5, 6};
    for (int32_t i = 0; i < S; ++i)
        for (int32_t j = 0; j < S; ++j) {
            const float v = mask[static_cast<size_t>(i) * S + j];
            // The mask is added to the attention scores: 0 leaves a score alone and minus infinity
            // removes it.
            if (j >= lo[i] && j <= hi[i])
                EXPECT_EQ(v, 0.0f) << i << "," << j;
            else
                EXPECT_TRUE(std::isinf(v) && v < 0) << i << "," << j;
        }
}

namespace {

// A tiny transducer with a buffered-streaming menu: 256 samples (16 ms) per encoder frame.
std::filesystem::path write_buffered(const TempDir & dir, const std::string & style = "chunked_limited_with_rc",
                                     const std::string & head = "rnnt") {
    // Also makes the cache-aware model when the style is chunked_limited. Both kinds carry the
    // buffered menus, so it is the style that decides how the model streams.
    TinySpec spec;
    spec.head = head;
    spec.style = style;
    spec.seed = 19;
    if (style == "chunked_limited") {
        spec.att_left = 8;
        spec.att_right = 2;
    }
    gguf_writer::GgufBuilder b;
    parakeet_test::build_tiny(b, spec);
    if (style == "chunked_limited") {  // causal convolution: two frames of history
        b.set_i32("stt.parakeet.encoder.conv_context_left", 2);
        b.set_i32("stt.parakeet.encoder.conv_context_right", 0);
    }
    // The largest entries, 8, 4 and 2, are the contexts a stream gets when it is begun without a
    // block.
    b.set_i32_array("stt.parakeet.encoder.att_chunk_left_choices", {4, 8});
    b.set_i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", {2, 4});
    b.set_i32_array("stt.parakeet.encoder.att_chunk_right_choices", {0, 2});
    // Style and head are part of the name, so several models can share one directory without
    // overwriting each other.
    const auto path = dir.path() / (style + "-" + head + ".gguf");
    std::string error;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a path.
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

bool all_finite(const std::vector<float> & v) {
    for (float x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

}  // namespace

// Defaults L = 8, C = 4, R = 2 frames: the first chunk needs 6 frames of audio and decodes 4,
// each later one needs 4 more and decodes 4; finish decodes the rest without look-ahead. Run on
// both attention paths: the window's padding frame must not turn the encoder output into NaN.
class ParakeetBufferedStream : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Set before the test body loads the model and opens its session, so the whole stream runs
        // with the variable in place.
        if (!GetParam()) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    }
    // The environment belongs to the process, so the variable is removed again to keep it out of
    // the tests that follow.
    void TearDown() override { unsetenv("TRANSCRIBE_NO_FLASH"); }
};

INSTANTIATE_TEST_SUITE_P(AttentionPaths, ParakeetBufferedStream, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> & i) { return i.param ? "Flash" : "SoftMax"; });

// Follows one stream push by push. frame_offset counts the encoder frames decoded so far, while
// consumed counts samples and includes the look-ahead, so the two are R = 2 frames apart while the
// stream is running.
TEST_P(ParakeetBufferedStream, ChunksDecodeTheirOwnFramesAndFinishCommitsAll) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_buffered(dir), l), TRANSCRIBE_OK);
    ParakeetSession & s = l.s();
    const auto & slots = descriptor();
    ASSERT_NE(slots.stream_begin, nullptr);
    EXPECT_EQ(slots.stream_check_params(l.model, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(slots.stream_begin(l.session, nullptr), TRANSCRIBE_OK);
    // The chunk length in samples: 4 frames of 256.
    EXPECT_EQ(s.buffered.C_s, 4 * 256);
    // 4196 samples, which is 16 whole encoder frames and 100 samples more, so the end of the
    // stream falls neither on a chunk nor on a frame.
    const std::vector<float> audio = speech_like_audio(16 * 256 + 100);

    StreamStatus st;
    // 5 frames of audio: not enough for the first chunk.
    ASSERT_EQ(stream_push(l.session, audio.data(), 5 * 256, &st), TRANSCRIBE_OK);
    EXPECT_EQ(st.changed, 0);
    // 1280 samples at 16 kHz are 80 ms. Nothing is committed yet, so all of it is pending.
    EXPECT_EQ(st.received_ms, 5 * 256 * 1000 / 16000);
    EXPECT_EQ(st.committed_ms, 0);
    EXPECT_EQ(st.pending_ms, st.received_ms);
    EXPECT_EQ(s.frame_offset, 0);
    // The sixth frame completes C + R: four frames are decoded.
    ASSERT_EQ(stream_push(l.session, audio.data() + 5 * 256, 256, &st), TRANSCRIBE_OK);
    EXPECT_EQ(s.frame_offset, 4);
    // Four frames are decoded, but six have been read: the two of look-ahead count as consumed and
    // become part of the next chunk.
    EXPECT_EQ(s.buffered.consumed, 6 * 256);
    EXPECT_TRUE(all_finite(s.enc_host));
    // Exactly C more frames decode the next C.
    ASSERT_EQ(stream_push(l.session, audio.data() + 6 * 256, 4 * 256, &st), TRANSCRIBE_OK);
    EXPECT_EQ(s.frame_offset, 8);
    EXPECT_EQ(s.buffered.left_held, 4 * 256);  // left context grows up to L
    // The rest in one push: one more chunk (the held look-ahead waits); the audio stays whole.
    ASSERT_EQ(stream_push(l.session, audio.data() + 10 * 256, static_cast<int32_t>(audio.size()) - 10 * 256, &st),
              TRANSCRIBE_OK);
    // The third chunk ends at frame 12 and needs audio up to 14. A fourth would need 18 frames,
    // and only 16 and a part have arrived.
    EXPECT_EQ(s.frame_offset, 12);
    EXPECT_EQ(s.buffered.consumed, 14 * 256);
    // Now at its limit of L = 8 frames: the 8 decoded before the chunk of frames 8 to 11.
    EXPECT_EQ(s.buffered.left_held, 8 * 256);
    EXPECT_EQ(s.stream_audio.size(), audio.size());
    EXPECT_TRUE(all_finite(s.enc_host));

    ASSERT_EQ(stream_finish(l.session, &st), TRANSCRIBE_OK);
    // The held look-ahead and the 2 frames and 100 samples left are decoded at finish.
    EXPECT_GE(s.frame_offset, 16);
    EXPECT_EQ(s.buffered.consumed, static_cast<int64_t>(audio.size()));
    EXPECT_EQ(st.pending_ms, 0);
    EXPECT_EQ(st.committed_ms, st.received_ms);
    // 4196 * 1000 / 16000 is 262.25, and the integer division gives 262.
    EXPECT_EQ(st.received_ms, static_cast<int64_t>(audio.size()) * 1000 / 16000);
    EXPECT_EQ(st.update_count, s.stream_updates);
    ASSERT_FALSE(s.emitted.empty()) << "the fixture should emit tokens";
    EXPECT_EQ(st.changed, 1);
    EXPECT_TRUE(s.has_result);
    // The level reads 4, but a stream delivers tokens and text only: no words, no segments, and -1
    // as each token's word index.
    EXPECT_EQ(s.kind, 4);
    EXPECT_TRUE(s.words.empty());
    EXPECT_TRUE(s.segments.empty());
    std::vector<int32_t> ids;
    for (const auto & t : s.tokens) {
        EXPECT_EQ(t.word, -1);
        EXPECT_LE(t.t0_ms, t.t1_ms);
        ids.push_back(t.id);
    }
    std::string text = l.m().tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    collapse_spaces(text);
    EXPECT_EQ(s.text, text);
    for (size_t i = 1; i < s.emitted.size(); ++i) EXPECT_LE(s.emitted[i - 1].frame, s.emitted[i].frame);
    // Frames are numbered over the whole stream. A chunk that forgot to add its offset would break
    // the order checked above or, with too large an offset, this bound.
    EXPECT_LT(s.emitted.back().frame, s.frame_offset);

    // reset empties the audio only; a new begin starts from an empty stream and result.
    ASSERT_EQ(slots.stream_reset(l.session), TRANSCRIBE_OK);
    EXPECT_TRUE(s.stream_audio.empty());
    EXPECT_TRUE(s.has_result);
    ASSERT_EQ(stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
    // Finishing a stream that got no audio succeeds and counts as one update, which shows that
    // begin set the counter back to 0.
    ASSERT_EQ(stream_finish(l.session, &st), TRANSCRIBE_OK);
    EXPECT_EQ(st.changed, 0);
    EXPECT_FALSE(s.has_result);
    EXPECT_EQ(st.pending_ms, 0);
    EXPECT_EQ(st.update_count, 1u);
}

// The first chunk of a stream sees the same encoder rows whether the stream is fed in one push or
// in many small ones; a chosen (L, C, R) of (4, 2, 0) frames decodes two frames per chunk.
TEST(ParakeetBufferedStreamPushes, PushSizesDoNotChangeTheResult) {
    // Two sessions on the same file get the same audio, one in a single push and one in pieces,
    // and have to agree on tokens, frames and text.
    TempDir dir;
    Loaded a, b;
    const auto path = write_buffered(dir);
    ASSERT_EQ(load_file(path, a), TRANSCRIBE_OK);
    ASSERT_EQ(load_file(path, b), TRANSCRIBE_OK);
    // At 16 ms per encoder frame, 64, 32 and 0 ms are the 4, 2 and 0 frames.
    const ExtBlock block(32, "PKBS", {64, 32, 0});
    ASSERT_EQ(stream_begin(a.session, nullptr, block.data()), TRANSCRIBE_OK);
    ASSERT_EQ(stream_begin(b.session, nullptr, block.data()), TRANSCRIBE_OK);
    const std::vector<float> audio = speech_like_audio(9000, 5);
    ASSERT_EQ(stream_push(a.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);
    // With no look-ahead each 512 samples make a chunk: 9000 / 512 gives 17 chunks and 34 frames.
    // The 296 samples left over wait for finish.
    EXPECT_EQ(a.s().frame_offset, 2 * (9000 / 512));
    // 700 is no multiple of the 512-sample chunk or the 256-sample frame, so the pushes keep
    // ending in the middle of both. The last one has 600 samples.
    for (size_t at = 0; at < audio.size(); at += 700) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(700, audio.size() - at));
        ASSERT_EQ(stream_push(b.session, audio.data() + at, n, nullptr), TRANSCRIBE_OK);
    }
    ASSERT_EQ(stream_finish(a.session, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(stream_finish(b.session, nullptr), TRANSCRIBE_OK);
    ASSERT_FALSE(a.s().emitted.empty());
    ASSERT_EQ(a.s().emitted.size(), b.s().emitted.size());
    for (size_t i = 0; i < a.s().emitted.size(); ++i) {
        EXPECT_EQ(a.s().emitted[i].id, b.s().emitted[i].id);
        EXPECT_EQ(a.s().emitted[i].frame, b.s().emitted[i].frame);
    }
    EXPECT_EQ(a.s().text, b.s().text);
}

TEST(ParakeetStreamDispatch, StylesAndRefusals) {
    TempDir dir;
    Loaded regular, cache_aware, tdt;
    // The default style has no streaming mode, so the parameter check and begin both answer that
    // it is not implemented.
    TinySpec plain;
    ASSERT_EQ(load_file(parakeet_test::write_tiny(dir.path(), plain), regular), TRANSCRIBE_OK);
    EXPECT_EQ(descriptor().stream_check_params(regular.model, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(stream_begin(regular.session, nullptr, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(descriptor().stream_check_params(nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    // A cache-aware model's parameters are checked before anything is allocated.
    ASSERT_EQ(load_file(write_buffered(dir, "chunked_limited"), cache_aware), TRANSCRIBE_OK);
    // The file was built with a right context of 2, so 5 is not a value this model offers.
    const ExtBlock bad(24, "PKST", {5});
    EXPECT_EQ(descriptor().stream_check_params(cache_aware.model, bad.data()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(stream_begin(cache_aware.session, nullptr, bad.data()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // Still null after the refused begin, and the push that follows is refused as well, since no
    // stream was started.
    EXPECT_EQ(cache_aware.s().cache.cache_buffer, nullptr);
    EXPECT_EQ(stream_push(cache_aware.session, nullptr, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    // A push without a begun stream keeps its samples and is refused; the abort callback stops a push.
    ASSERT_EQ(load_file(write_buffered(dir, "chunked_limited_with_rc", "tdt"), tdt), TRANSCRIBE_OK);
    const std::vector<float> audio = speech_like_audio(4000);
    EXPECT_EQ(stream_push(tdt.session, audio.data(), 100, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tdt.s().stream_audio.size(), 100u);
    // The transducer state is carried only for an RNN-T head: a TDT model's first chunk fails.
    ASSERT_EQ(stream_begin(tdt.session, nullptr, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(stream_push(tdt.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr),
              TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    // A chunk that fails is not counted as consumed, so the position still says that nothing was
    // processed.
    EXPECT_EQ(tdt.s().buffered.consumed, 0);
    // The callback asks to stop at once. Even a push of 10 samples must return as aborted and mark
    // the session as such.
    tdt.s().abort_callback = [](void *) { return true; };
    EXPECT_EQ(stream_push(tdt.session, audio.data(), 10, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(tdt.s().aborted);
}

namespace {

struct CacheRun {
    std::vector<DecodedToken> emitted;
    std::vector<int32_t> offsets;  // frame offset after each push
    std::string text;
};

// Streams `audio` in pushes of `piece` samples through a begun cache-aware session.
CacheRun stream_cache_aware(Loaded & l, const std::vector<float> & audio, size_t piece) {
    // Begins the stream itself, so it can be called again on a session that has already streamed.
    // piece must be greater than 0, or the loop would not advance.
    CacheRun r;
    EXPECT_EQ(stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
    for (size_t at = 0; at < audio.size(); at += piece) {
        const int32_t n = static_cast<int32_t>(std::min(piece, audio.size() - at));
        EXPECT_EQ(stream_push(l.session, audio.data() + at, n, nullptr), TRANSCRIBE_OK);
        r.offsets.push_back(l.s().frame_offset);
    }
    StreamStatus st;
    EXPECT_EQ(stream_finish(l.session, &st), TRANSCRIBE_OK);
    EXPECT_EQ(st.pending_ms, 0);
    // Copied out of the session, so that the result of one stream survives the next begin and can
    // be compared with it.
    r.emitted = l.s().emitted;
    r.text = l.s().text;
    return r;
}

// Stops at a difference in length, since the loop indexes both lists by the length of the first.
// Ids, frames and text must match exactly; the confidences may differ by 1e-4.
void expect_same_tokens(const CacheRun & a, const CacheRun & b) {
    ASSERT_EQ(a.emitted.size(), b.emitted.size());
    for (size_t i = 0; i < a.emitted.size(); ++i) {
        EXPECT_EQ(a.emitted[i].id, b.emitted[i].id) << i;
        EXPECT_EQ(a.emitted[i].frame, b.emitted[i].frame) << i;
        EXPECT_NEAR(a.emitted[i].confidence, b.emitted[i].confidence, 1e-4) << i;
    }
    EXPECT_EQ(a.text, b.text);
}

}  // namespace

// Model: s = 8, right context 2, left 8, n_fft 64, hop 32. The first chunk takes 8 + 8 * 2 = 24
// new mel frames and waits for one frame of look-ahead (768 samples in all) and yields 4 encoder
// frames (causal subsampling); later chunks take 8 * (2 + 1) = 24 more with 9 frames of
// pre-encode context, of which 2 encoder frames are dropped, leaving R + 1 = 3.
TEST(ParakeetCacheAwareStream, ChunkGeometryTrimmingAndCarriedCaches) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_buffered(dir, "chunked_limited"), l), TRANSCRIBE_OK);
    ParakeetSession & s = l.s();
    ASSERT_EQ(descriptor().stream_begin(l.session, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(s.cache.first_new, 24);
    // 24 new mel frames plus 9 of pre-encode context. Those 9 produce the 2 encoder frames that
    // drop_later removes.
    EXPECT_EQ(s.cache.later_total, 33);
    EXPECT_EQ(s.cache.drop_later, 2);
    const std::vector<float> audio = speech_like_audio(8000, 9);
    StreamStatus st;
    // One sample short of the first chunk, so that the single sample pushed next shows the
    // threshold to be exactly 768.
    ASSERT_EQ(stream_push(l.session, audio.data(), 767, &st), TRANSCRIBE_OK);
    EXPECT_EQ(s.frame_offset, 0);
    EXPECT_EQ(st.changed, 0);
    EXPECT_EQ(st.received_ms, 767 * 1000 / 16000);
    ASSERT_EQ(stream_push(l.session, audio.data() + 767, 1, &st), TRANSCRIBE_OK);
    EXPECT_EQ(s.frame_offset, 4);
    EXPECT_EQ(s.cache.mel_consumed, 24);
    // The attention cache holds as many frames as have been produced, until it reaches the left
    // context of 8.
    EXPECT_EQ(s.cache.channel_len, 4);
    EXPECT_EQ(st.committed_ms, 32 * 24 * 1000 / 16000);
    // Audio older than the next chunk's pre-encode context is gone, in whole hops.
    EXPECT_EQ(s.cache.samples_dropped, 32 * (24 - 9) - 32);
    // 32 * 15 - 32 = 448 samples are gone, so 320 of the 768 are left. Positions in the stream and
    // in this buffer differ by samples_dropped from here on.
    EXPECT_EQ(s.stream_audio.size(), 768u - s.cache.samples_dropped);
    // The second chunk waits for global mel frame 48 plus look-ahead: 1536 samples.
    ASSERT_EQ(stream_push(l.session, audio.data() + 768, 1535 - 768, &st), TRANSCRIBE_OK);
    EXPECT_EQ(s.frame_offset, 4);
    ASSERT_EQ(stream_push(l.session, audio.data() + 1535, 1, &st), TRANSCRIBE_OK);
    // The 4 frames of the first chunk plus the 3 that are left of the second after its drop.
    EXPECT_EQ(s.frame_offset, 7);
    EXPECT_EQ(s.cache.mel_consumed, 48);
    EXPECT_EQ(s.cache.channel_len, 7);
    EXPECT_TRUE(all_finite(s.enc_host));
    // The remaining 6464 samples hold many chunks, so one push has to go on until no whole chunk
    // is left.
    ASSERT_EQ(stream_push(l.session, audio.data() + 1536, static_cast<int32_t>(audio.size()) - 1536, &st),
              TRANSCRIBE_OK);
    EXPECT_EQ(s.cache.channel_len, 8);  // capped at the left context
    ASSERT_EQ(stream_finish(l.session, &st), TRANSCRIBE_OK);
    EXPECT_EQ(st.committed_ms, st.received_ms);
    ASSERT_FALSE(s.emitted.empty()) << "the fixture should emit tokens";
    EXPECT_TRUE(s.has_result);
    EXPECT_EQ(s.kind, 4);

    // A second begin reuses the caches and zeroes them: the same stream as on a fresh session.
    ggml_backend_buffer_t buffer = s.cache.cache_buffer;
    // 333 samples is no multiple of the 32-sample hop. The used session and a fresh one get
    // identical pushes, so a cache that was not cleared would show up as different tokens.
    const CacheRun again = stream_cache_aware(l, audio, 333);
    // The same handle as before, so the second begin did not allocate a new buffer.
    EXPECT_EQ(s.cache.cache_buffer, buffer);
    Loaded fresh;
    ASSERT_EQ(load_file(write_buffered(dir, "chunked_limited"), fresh), TRANSCRIBE_OK);
    expect_same_tokens(again, stream_cache_aware(fresh, audio, 333));
}

// With dumping on the graph keeps the attention inputs (channel mode) instead of the projected
// keys and values: both caches must give the same stream.
TEST(ParakeetCacheAwareStream, ChannelAndKeyValueCachesAgree) {
    TempDir dir, dumps;
    Loaded kv, channel;
    const auto path = write_buffered(dir, "chunked_limited");
    ASSERT_EQ(load_file(path, kv), TRANSCRIBE_OK);
    ASSERT_EQ(load_file(path, channel), TRANSCRIBE_OK);
    const std::vector<float> audio = speech_like_audio(6000, 4);
    // Streamed while dumping is off, so this one uses the key and value caches. It has to run
    // before the variable is set.
    const CacheRun a = stream_cache_aware(kv, audio, 1000);
    // The reset comes after the change of the variable, here and again below. Undoing both at the
    // end leaves dumping off for the tests that follow.
    setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
    dump_reset_for_tests();
    const CacheRun b = stream_cache_aware(channel, audio, 1000);
    unsetenv("TRANSCRIBE_DUMP_DIR");
    dump_reset_for_tests();
    EXPECT_FALSE(std::filesystem::is_empty(dumps.path()));  // the second stream ran with dumping on
    ASSERT_FALSE(a.emitted.empty());
    expect_same_tokens(a, b);
}

// The memoized positional projections equal linear_pos times the position rows of the last chunk
// (T new frames after 8 cached: P = 2T + 7 rows centred on 8 + T - 1), laid out [d/h, P, h].
TEST(ParakeetCacheAwareStream, PositionProjectionCacheMatchesTheProjection) {
    // Streams first, so the cache holds the projections for the last chunk's length, then
    // recomputes them with plain loops from the weights.
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_buffered(dir, "chunked_limited"), l), TRANSCRIBE_OK);
    const std::vector<float> audio = speech_like_audio(4000, 6);
    stream_cache_aware(l, audio, 4000);
    const CacheAwareStream & c = l.s().cache;
    // d and h repeat the tiny model's sizes: 16 values in 2 heads of 8 each. P is read from the
    // cache, because it depends on the size of the last chunk.
    const int32_t d = 16, h = 2, hd = d / h, P = c.pos_len;
    ASSERT_GT(P, 8);
    // Solves P = 2T + 7 for T: 13 rows mean T = 3, and the centre is then row 8 + 3 - 1 = 10.
    const int32_t T = (P + 1 - 8) / 2;
    std::vector<float> rows;
    fill_position_rows(rows, P, d, 8 + T - 1);
    for (int32_t layer = 0; layer < 2; ++layer) {
        SCOPED_TRACE(layer);
        std::vector<float> w, got;
        ASSERT_TRUE(read_tensor_to_f32(l.m().weights.layers[static_cast<size_t>(layer)].linear_pos_w, w));
        ASSERT_TRUE(read_tensor_to_f32(c.pos_proj[static_cast<size_t>(layer)], got));
        ASSERT_EQ(got.size(), static_cast<size_t>(d) * P);
        std::vector<float> want(got.size());
        // Element e of head hh comes from weight row hh * hd + e. In the result e runs fastest,
        // then p, then hh: with P = 13, e = 1, p = 2 and hh = 1 the index is 1 + 8 * (2 + 13) =
        // 121, computed from weight row 9.
        for (int32_t hh = 0; hh < h; ++hh)
            for (int32_t p = 0; p < P; ++p)
                for (int32_t e = 0; e < hd; ++e) {
                    double acc = 0;
                    for (int32_t k = 0; k < d; ++k)
                        acc += static_cast<double>(w[static_cast<size_t>(hh * hd + e) * d + k]) * rows[static_cast<size_t>(p) * d + k];
                    want[static_cast<size_t>(e) + static_cast<size_t>(hd) * (p + static_cast<size_t>(P) * hh)] =
                        static_cast<float>(acc);
                }
        expect_close(got, want, 1e-4f, 1e-4f);
    }
}

namespace {

struct ConvContextCase {
    const char * label;
    // Written to the file as they are. -1 asks the loader for its default context on that side.
    int32_t left, right;
    double bound;  // relative L2 of the stream's encoder frames to the offline run's
};

class ParakeetCacheAwareConvContext : public ::testing::TestWithParam<ConvContextCase> {};

}  // namespace

// A cache-aware model of depthwise kernel 9 streams with any convolution context: the causal one
// (8, 0), and those whose padding is the symmetric (4, 4), where the time cache of 8 frames (4 for
// (4, 4)) gives each chunk its left context and the frames after the chunk count as zeros. Every
// push and the finish succeed, and the stream's encoder frames follow the offline run of the same
// file (features without normalisation, which a stream cannot share): the causal one up to the
// chunks' attention and subsampling edges, the symmetric ones also up to their missing right
// context at each chunk's end (nearer than a stream whose left context were zeros, 0.16 here).
TEST_P(ParakeetCacheAwareConvContext, StreamsAndFollowsTheOfflineRun) {
    // Compares encoder frames rather than tokens, which shows how close the chunked encoder stays
    // and not just whether the decoder happened to agree.
    const ConvContextCase & c = GetParam();
    TempDir dir;
    TinySpec spec;
    spec.head = "rnnt";
    spec.style = "chunked_limited";
    spec.seed = 19;
    spec.att_left = 8;
    spec.att_right = 2;
    // A kernel of 9 needs 8 frames of padding in all, split as (8, 0) or (4, 4).
    spec.kernel = 9;
    gguf_writer::GgufBuilder b;
    parakeet_test::build_tiny(b, spec);
    b.set_i32("stt.parakeet.encoder.conv_context_left", c.left);
    b.set_i32("stt.parakeet.encoder.conv_context_right", c.right);
    b.set_string("stt.frontend.normalize", "none");
    const auto path = dir.path() / "model.gguf";
    std::string error;
    ASSERT_TRUE(b.write(path.string(), &error)) << error;
    const std::vector<float> audio = speech_like_audio(16000, 4);

    Loaded offline, stream;
    ASSERT_EQ(load_file(path, offline), TRANSCRIBE_OK);
    ASSERT_EQ(run_audio(offline, audio), TRANSCRIBE_OK);
    // The offline run covers all frames at once and is the reference for the stream.
    const std::vector<float> want = offline.s().enc_host;
    ASSERT_EQ(load_file(path, stream), TRANSCRIBE_OK);
    EngineLogCapture log{LOG_ERROR};
    ASSERT_EQ(stream_begin(stream.session, nullptr, nullptr), TRANSCRIBE_OK);
    // The time cache is as long as the left context. When that is -1 the length is 8, the kernel
    // less one.
    EXPECT_EQ(stream.s().cache.last_time[0]->ne[0], c.left >= 0 ? c.left : 8);
    // Pushes of 128 samples (4 mel frames): at most one chunk each, whose frames are kept.
    std::vector<float> got;
    int32_t chunks = 0;
    for (size_t at = 0; at < audio.size(); at += 128) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(128, audio.size() - at));
        ASSERT_EQ(stream_push(stream.session, audio.data() + at, n, nullptr), TRANSCRIBE_OK) << at << log.all();
        // enc_host keeps the rows of the latest chunk, so they are appended when the chunk counter
        // moves and skipped otherwise. Without this test a push that completed no chunk would
        // append the same rows again.
        if (stream.s().cache.chunks == chunks) continue;
        chunks = stream.s().cache.chunks;
        got.insert(got.end(), stream.s().enc_host.begin(), stream.s().enc_host.end());
    }
    StreamStatus st;
    ASSERT_EQ(stream_finish(stream.session, &st), TRANSCRIBE_OK) << log.all();
    // The audio has about 500 mel frames and a chunk takes 24, so around 20 chunks are expected.
    // More than 10 makes sure that the caches have been full for a good part of the stream.
    EXPECT_GT(chunks, 10);
    EXPECT_FALSE(stream.s().emitted.empty());
    EXPECT_FALSE(log.contains("builder bug")) << log.all();
    // The frames decoded by finish are not collected, so got is somewhat shorter than the offline
    // output; nine tenths is the least accepted.
    ASSERT_GT(got.size(), want.size() * 9 / 10);
    // Has to hold before the next statement, which takes got.size() elements from the front of
    // want.
    ASSERT_LE(got.size(), want.size());
    const std::vector<float> head(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(got.size()));
    const double l2 = orvi::testing::relative_error(got, head);
    std::printf("%s: stream encoder frames relative L2 to offline %.3g\n", c.label, l2);
    EXPECT_LT(l2, c.bound);
}

// The causal case gets the tighter bound, because its convolution needs no frames after the chunk.
// 0.15 for the others is just under the 0.16 of a stream without left context, so losing the time
// cache would fail them.
INSTANTIATE_TEST_SUITE_P(ConvContexts, ParakeetCacheAwareConvContext,
                         ::testing::Values(ConvContextCase{"causal", 8, 0, 0.05},
                                           ConvContextCase{"default", -1, -1, 0.15},
                                           ConvContextCase{"left_default", -1, 0, 0.15},
                                           ConvContextCase{"right_default", 8, -1, 0.15},
                                           ConvContextCase{"symmetric", 4, 4, 0.15}),
                         [](const ::testing::TestParamInfo<ConvContextCase> & i) { return std::string(i.param.label); });
