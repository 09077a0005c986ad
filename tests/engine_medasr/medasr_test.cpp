// MedASR family: the encoder and CTC head against the PyTorch reference in oracle_medasr.py,
// loading and its checks, the batch-norm folding and the front end's settings, greedy CTC and
// result assembly with the model's frame stride, the run's failure paths and batches.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine_medasr/tiny_medasr.hpp"
#include "api.hpp"
#include "blocks/int8_product.hpp"
#include "gguf_writer.hpp"
#include "medasr/medasr.hpp"
#include "support/engine_log.hpp"
#include "support/engine_family_test.hpp"
#include "support/engine_model.hpp"
#include "support/python_oracle.hpp"
#include "support/speech_like_audio.hpp"
#include "support/repacked_weights.hpp"
#include "transcribe.h"

using namespace transcribe;
using namespace transcribe::medasr;
using orvi::testing::EngineLogCapture;
using orvi::testing::speech_like_audio;
using orvi::testing::TempDir;

namespace {

using namespace orvi::testing::medasr;

// Writes tiny random-weight models to disk, loads them through the family's own entry points and
// compares runs with a Python reference, with hand-made logits or with other runs of the same
// model. The file name carries only the seed, so two specs in one directory need different seeds
// or the second file replaces the first. A caller that passes keep retains the builder, from which
// the same weights are later exported for the reference. Most tests then drive one loaded session
// several times, reading its tokens, text and logits after each run.
std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s,
                                 gguf_writer::GgufBuilder * keep = nullptr) {
    return orvi::testing::write_tiny_model(dir / ("medasr-" + std::to_string(s.seed) + ".gguf"), s, &build_tiny, keep);
}

using Loaded = orvi::testing::FamilyLoaded<MedAsrModel, MedAsrSession>;

transcribe_status load_file(const std::filesystem::path & path, Loaded & out) {
    return orvi::testing::load_on_one_thread(path, out);
}

using orvi::testing::expect_all_close;

// Hands the reference the settings of the spec, while the weight shapes come from the loaded
// model's context, so loading has to come first. The epsilon, the rotary base and the blank id are
// constants here: a tweak that changes those keys in the file would not reach the reference.
void write_cfg(const TempDir & dir, const TinySpec & s, const MedAsrModel & m) {
    std::ofstream out(dir.file("cfg.json"));
    out << "{\"hidden\":" << s.d << ",\"n_heads\":" << s.heads << ",\"conv_kernel\":" << s.conv_kernel
        << ",\"sub_kernel\":" << s.sub_kernel << ",\"n_layers\":" << s.n_layers << ",\"num_mels\":" << s.mels
        << ",\"eps\":1e-5,\"rope_theta\":10000.0,\"ff_w0\":" << s.ff_w0 << ",\"ff_w1\":" << s.ff_w1
        << ",\"conv_w0\":" << s.conv_w0 << ",\"conv_w1\":" << s.conv_w1 << ",\"blank\":0,"
        << orvi::testing::weight_shapes_json(m.weights_ctx) << "}";
}

// Frame-major features of the model's front end.
std::vector<float> features_of(const MedAsrModel & m, const std::vector<float> & audio) {
    std::vector<float> bands;
    int32_t mels = 0, frames = 0;
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. On a failure the
    // function goes on with whatever compute left in its outputs.
    EXPECT_EQ(m.frontend->compute(audio.data(), audio.size(), bands, mels, frames, 1), TRANSCRIBE_OK);
    std::vector<float> out(bands.size());
    // Transposes from one row per band to one row per frame. With 16 bands and 198 frames, band 2
    // of frame 3 moves from index 2 * 198 + 3 = 399 to 3 * 16 + 2 = 50.
    for (int32_t b = 0; b < mels; ++b)
        for (int32_t t = 0; t < frames; ++t) out[static_cast<size_t>(t * mels + b)] = bands[static_cast<size_t>(b * frames + t)];
    return out;
}

// Speech-like audio with a tone whose pitch and loudness change every 120 ms, every third stretch
// silent, so the spectra of the frames differ and the head emits several tokens.
std::vector<float> varied_audio(int n, uint32_t seed = 3) {
    auto a = speech_like_audio(n, seed);
    // These values are in hertz, as the sine divides by the 16000 Hz sample rate. They all stay
    // below the 8000 Hz limit of that rate, so no tone folds back onto another pitch.
    static const double kHz[] = {300, 2400, 900, 5200, 600, 3600, 1500, 7000};
    for (size_t i = 0; i < a.size(); ++i) {
        // 1920 samples are 120 ms at 16 kHz. Adding the seed shifts where the pattern starts: seed
        // 3 opens with stretch 3, which is silent, and goes on with stretch 4 at gain 0.3 and 600
        // Hz, while seed 4 opens with sound.
        const size_t seg = i / 1920 + seed;
        const double gain = seg % 3 == 0 ? 0.0 : 0.3 * (seg % 3);  // every third stretch silent
        a[i] = static_cast<float>(gain * (0.3 * a[i] + std::sin(2 * M_PI * kHz[seg % 8] * i / 16000.0)));
    }
    return a;
}

// ---------------------------------------------------------------------------------------------

struct OracleCase {
    const char * label;
    std::function<void(TinySpec &)> tweak;
    // Length of one encoder frame: the hop times the two stride-2 convolutions, so 160 * 4 = 640
    // samples or 40 ms at 16 kHz.
    double period_ms;
    // Passed for both tolerances of the logit comparison. Cases whose arithmetic rounds more, in
    // half precision or 8 bits, raise it.
    float tolerance = 1e-4f;
};

class MedAsrOracle : public ::testing::TestWithParam<OracleCase> {};

// A Q8_0 file's matrices are repacked for the 8-bit product: what the file stores in Q8_0, never
// its pointwise kernels, stored in F32 or F16.
void expect_repacked(const std::filesystem::path & path, const MedAsrModel & m) {
    const MedAsrWeights & w = m.weights;
    // Two dense matrices plus the eight per layer listed below, so 18 for two layers. An exact
    // count also catches a matrix that was repacked but is not in the list.
    EXPECT_EQ(m.matrices.int8_count, 2 + 8 * w.layers.size());
    // The number of repacked matrices that match the file has to equal the number of Q8_0 tensors
    // stored in it, so a stored one that was passed over fails here.
    EXPECT_EQ(orvi::testing::expect_repacked_as_stored(path, {&m.matrices}), orvi::testing::stored_q8_0_count(path));
    for (const ggml_tensor * t : {w.dense0_w, w.dense1_w}) EXPECT_TRUE(is_int8_weight(t)) << t->name;
    for (const MedAsrLayerWeights & l : w.layers) {
        for (const ggml_tensor * t : {l.ff1_up, l.ff1_down, l.attn_q, l.attn_k, l.attn_v, l.attn_o, l.ff2_up, l.ff2_down})
            EXPECT_TRUE(is_int8_weight(t)) << t->name;
        for (const ggml_tensor * t : {l.conv_pointwise1, l.conv_pointwise2}) EXPECT_FALSE(is_int8_weight(t));
    }
}

// A whole run: the CTC logits equal the reference over the same log-mel features, the emitted
// ids and frames equal its greedy collapse, and token times follow the frame stride.
TEST_P(MedAsrOracle, RunMatchesReference) {
    TinySpec spec;
    GetParam().tweak(spec);
    TempDir dir;
    // Kept beyond the writing of the file, because the reference needs the very same weights
    // exported as plain values.
    gguf_writer::GgufBuilder builder;
    const auto path = write_tiny(dir.path(), spec, &builder);
    Loaded l;
    ASSERT_EQ(load_file(path, l), TRANSCRIBE_OK);
    if (spec.matrix_type == GGML_TYPE_Q8_0) expect_repacked(path, l.m());
    // Two seconds give (32000 - 400) / 160 + 1 = 198 mel frames at the default hop, then 98 and 48
    // frames after the two convolutions.
    const auto audio = varied_audio(32000);
    ASSERT_EQ(transcribe_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);
    std::string error;
    ASSERT_TRUE(builder.write_values(dir.path().string(), &error)) << error;
    // The reference gets the features of the model's own front end. The comparison therefore
    // covers the encoder and the head, and an error in the mel computation would not show here.
    orvi::testing::write_binary(dir.file("mel.f32"), features_of(l.m(), audio));
    write_cfg(dir, spec, l.m());
    // Weights, features and configuration all have to be in the directory by now, as the script is
    // given nothing but its path.
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_medasr.py",
                                          {dir.path().string()}))
        << orvi::testing::oracle_log(dir);
    expect_all_close(l.s().logits, orvi::testing::read_binary<float>(dir.file("expected_logits.f32")),
                 GetParam().tolerance, GetParam().tolerance);
    // The file alternates token id and encoder frame, so entry 2 * i is an id and 2 * i + 1 its
    // frame.
    const auto want = orvi::testing::read_binary<int32_t>(dir.file("expected_tokens.i32"));
    // Six values are three tokens. Without this floor a model that emits only blanks would pass
    // the token checks below with nothing compared.
    ASSERT_GE(want.size(), 6u) << "the fixture should emit tokens";
    ASSERT_EQ(l.session->tokens.size() * 2, want.size());
    std::vector<int32_t> ids;
    for (size_t i = 0; i < l.session->tokens.size(); ++i) {
        const TokenEntry & t = l.session->tokens[i];
        EXPECT_EQ(t.id, want[2 * i]) << "token " << i;
        // A token covers one encoder frame: frame 3 at 40 ms runs from 120 to 160 ms.
        EXPECT_EQ(t.t0_ms, std::llround(want[2 * i + 1] * GetParam().period_ms)) << "token " << i;
        EXPECT_EQ(t.t1_ms, std::llround((want[2 * i + 1] + 1) * GetParam().period_ms)) << "token " << i;
        EXPECT_EQ(t.text, pieces()[static_cast<size_t>(t.id)]);
        ids.push_back(t.id);
    }
    std::string text = l.m().tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    // The assembled text drops one leading space, so the decoded string has to lose it too before
    // they are compared.
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    EXPECT_EQ(l.session->text, text);
    EXPECT_EQ(l.session->kind, 4);
    EXPECT_TRUE(l.session->segments.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, MedAsrOracle,
                         ::testing::Values(OracleCase{"plain", [](TinySpec &) {}, 40.0},
                                           // An even kernel pads one frame more after than before; weighted residuals.
                                           OracleCase{"even_kernel_weighted_residuals",
                                                      [](TinySpec & s) {
                                                          s.conv_kernel = 4;
                                                          s.ff_w0 = 0.9f;
                                                          s.conv_w0 = 0.8f;
                                                          s.conv_w1 = 1.2f;
                                                          s.n_layers = 3;
                                                          s.seed = 47;
                                                      },
                                                      40.0},
                                           // Four hops of 320 samples: 80 ms a frame.
                                           OracleCase{"hop_320", [](TinySpec & s) { s.hop = 320; }, 80.0},
                                           // Half-precision weights round the products' inputs as well.
                                           OracleCase{"half_precision_convolutions",
                                                      [](TinySpec & s) { s.conv_type = GGML_TYPE_F16; }, 40.0, 2e-2f},
                                           // Rows of whole 32-value blocks. The 8-bit product rounds its
                                           // inputs to 16 bits: 1e-4 of the logits' range (about 20),
                                           // where ggml's 8-bit inputs move them 1 %.
                                           OracleCase{"eight_bit_matrices",
                                                      [](TinySpec & s) {
                                                          s.matrix_type = GGML_TYPE_Q8_0;
                                                          s.d = s.mels = s.sub_channels = 32;
                                                          s.inter = 64;
                                                      },
                                                      40.0, 2e-3f}),
                         [](const auto & info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------

using LoadCase = orvi::testing::LoadCaseOf<TinySpec>;

class MedAsrLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(MedAsrLoad, AcceptsOrRefusesTheFile) {
    // The two hooks act at different stages. The spec hook changes what the file is built from, so
    // keys and tensors stay in step; the tweak edits the builder and can set a key against the
    // tensors, such as 3 heads on a width of 16.
    TinySpec spec;
    if (GetParam().spec) GetParam().spec(spec);
    spec.tweak = GetParam().tweak;
    TempDir dir;
    orvi::testing::expect_load_outcome(write_tiny(dir.path(), spec), GetParam().status, GetParam().message);
}

const auto kErr = TRANSCRIBE_ERR_GGUF_LOAD;
// Declared at namespace scope so that the lambdas below, which capture nothing, can use it.
const std::string kE = "stt.medasr.encoder.";

// The expected messages tell which check refused the file, not just that one did. With no layers
// in the spec, keys and tensors agree on zero, so loading gets as far as the batch-norm folding
// and fails there with a different status.
INSTANTIATE_TEST_SUITE_P(
    Cases, MedAsrLoad,
    ::testing::Values(
        LoadCase{"negative_norm_eps", nullptr, [](auto & b) { b.set_f32(kE + "layer_norm_eps", -0.5f); }, kErr,
                 "medasr: stt.medasr.encoder.layer_norm_eps must be a finite value >= 0 (got -0.5)"},
        LoadCase{"layers_beyond_the_tensors", nullptr, [](auto & b) { b.set_u32(kE + "n_layers", 100000000); }, kErr,
                 "medasr: a layer count of 100000000 exceeds the file's"},
        LoadCase{"heads_do_not_divide", nullptr, [](auto & b) { b.set_u32(kE + "n_heads", 3); }, kErr,
                 "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=3)"},
        LoadCase{"three_subsampling_layers_before_vocabulary",
                 nullptr,
                 [](auto & b) {
                     // Two things are wrong in this file, and the expected message names the
                     // subsampling. That pins the order of the checks: the subsampling shape is
                     // tested before the vocabulary size is asked for.
                     b.set_u32(kE + "sub_n_layers", 3);
                     b.remove_key("stt.medasr.ctc.vocab_size");
                 },
                 kErr, "medasr: unsupported subsampling shape (n_layers=3, stride=2)"},
        LoadCase{"stride_one", nullptr, [](auto & b) { b.set_u32(kE + "sub_stride", 1); }, kErr,
                 "medasr: unsupported subsampling shape (n_layers=2, stride=1)"},
        LoadCase{"rope_type_capitalised", nullptr, [](auto & b) { b.set_string(kE + "rope_type", "Default"); }, kErr,
                 "medasr: unsupported rope_type=Default (expected default)"},
        LoadCase{"mel_norm_missing", nullptr, [](auto & b) { b.remove_key("stt.frontend.mel_norm"); }, kErr,
                 "medasr: required KV \"stt.frontend.mel_norm\" missing or wrong type"},
        LoadCase{"front_end_narrower_than_encoder_input", nullptr,
                 [](auto & b) { b.set_u32(kE + "num_mel_bins", 20); }, kErr,
                 "medasr: frontend num_mels (16) != encoder.num_mel_bins (20)"},
        LoadCase{"no_layers_fail_the_folding", [](TinySpec & s) { s.n_layers = 0; }, nullptr,
                 TRANSCRIBE_ERR_INVALID_ARGUMENT, ""},
        LoadCase{"integer_subsampling_convolution", [](TinySpec & s) { s.conv_type = GGML_TYPE_I32; }, nullptr, kErr,
                 "medasr: tensor \"enc.subsampling.conv_0.weight\" type mismatch"},
        LoadCase{"half_precision_weights", [](TinySpec & s) { s.conv_type = GGML_TYPE_F16; }, nullptr, TRANSCRIBE_OK,
                 ""}),
    [](const auto & info) { return std::string(info.param.label); });

// Loads one model with known batch-norm statistics and a filterbank of recognisable values to
// check what loading derives from the file, then a second one without a position range.
TEST(MedAsrLoadDefaults, LimitsFoldingAndFrontEnd) {
    TempDir dir;
    TinySpec spec;
    spec.identity_bn = true;
    spec.indexed_filterbank = true;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    const MedAsrModel & m = l.m();
    EXPECT_EQ(m.variant, "medasr");
    EXPECT_EQ(m.max_audio_ms, 60000);  // 1500 frames of 40 ms
    EXPECT_EQ(m.timestamp_level, 4);
    ASSERT_EQ(m.weights.bn_scale.size(), 2u);
    // Folding turns the normalization into a scale and a shift per channel. With weight 1,
    // variance 1 and epsilon 1e-5 the scale is 1 / sqrt(1 + 1e-5); with mean 0 and bias 0 the
    // shift is 0.
    for (float v : m.weights.bn_scale[1]) EXPECT_FLOAT_EQ(v, 1.0f / std::sqrt(1.00001f));
    for (float v : m.weights.bn_shift[0]) EXPECT_FLOAT_EQ(v, 0.0f);
    const MelFrontendConfig & fc = m.frontend->config();
    EXPECT_EQ(fc.pad_mode, "none");
    EXPECT_EQ(fc.normalize, "none");
    EXPECT_EQ(fc.pre_emphasis, 0.0f);
    EXPECT_FLOAT_EQ(fc.log_floor, 1e-5f);
    EXPECT_FLOAT_EQ(fc.f_min, 125.0f);
    // 257 is the half spectrum of a 512-point transform, 512 / 2 + 1, and the bank holds one row
    // of that length per band.
    const size_t bins = 257;
    ASSERT_EQ(fc.mel_filterbank.size(), bins * 16);
    // The expected value tells band and bin apart, so a bank read in the wrong order would show.
    // Band 5, bin 256 sits at 5 * 257 + 256 = 1541 and holds 5 + 256000 = 256005, which a float
    // represents exactly.
    for (size_t b : {0u, 5u, 15u})
        for (size_t i : {0u, 1u, 256u}) EXPECT_EQ(fc.mel_filterbank[b * bins + i], static_cast<float>(b + 1000 * i));
    EXPECT_EQ(fc.window_values.size(), 400u);

    TinySpec none;
    // Without a position range there is nothing to derive a length from, and the audio limit is
    // reported as 0.
    none.max_pos_emb = 0;
    // A different seed gives a different file name, so the file of the model still loaded above is
    // not overwritten.
    none.seed = 42;
    Loaded z;
    ASSERT_EQ(load_file(write_tiny(dir.path(), none), z), TRANSCRIBE_OK);
    EXPECT_EQ(z.m().max_audio_ms, 0);
    transcribe_session * s = nullptr;
    // A plain base model that is not a MedASR one. The family has to refuse it with a status
    // instead of treating it as its own type.
    transcribe_model foreign;
    EXPECT_EQ(init_context(&foreign, transcribe_session_params{}, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// ---------------------------------------------------------------------------------------------

struct GreedyCase {
    const char * label;
    // The winning id of each frame, from which the test builds the logits.
    std::vector<int> argmax;
    bool flat_first;  // frame 0's logits all equal
    // Parallel lists: frames[i] is the frame at which ids[i] was emitted.
    std::vector<int32_t> ids, frames;
};

class MedAsrGreedy : public ::testing::TestWithParam<GreedyCase> {};

TEST_P(MedAsrGreedy, CollapsesRepeatsAndSkipsReservedIds) {
    const GreedyCase & c = GetParam();
    std::vector<float> logits(c.argmax.size() * kV, 0.0f);
    // One row of kV logits per frame, with 1 at the winning id and 0 elsewhere.
    for (size_t t = 0; t < c.argmax.size(); ++t) logits[t * kV + static_cast<size_t>(c.argmax[t])] = 1.0f;
    // Overwrites the first frame after the loop has set its winner. In a tie the lowest id wins,
    // and that is the blank, 0.
    if (c.flat_first) std::fill_n(logits.begin(), kV, 0.5f);
    std::vector<int32_t> ids, frames;
    // The 0 after the frame count is the blank id.
    ctc_greedy(logits.data(), kV, static_cast<int32_t>(c.argmax.size()), 0, ids, frames);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(frames, c.frames);
}

// In the first case frame 0 emits 5, frame 1 repeats it, the blank at 2 ends the repeat and 3
// emits 5 again. Frame 4 emits 7, frame 5 repeats it, and the reserved id 2 at frame 6 is not
// emitted but still ends the repeat, so frame 7 emits another 7. In the flat case frame 0 counts
// as blank, so the 6 comes from frame 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, MedAsrGreedy,
    ::testing::Values(GreedyCase{"blank_and_reserved_end_repeats", {5, 5, 0, 5, 7, 7, 2, 7}, false, {5, 5, 7, 7}, {0, 3, 4, 7}},
                      GreedyCase{"reserved_never_emitted", {3, 3, 9}, false, {9}, {2}},
                      GreedyCase{"flat_frame_is_blank", {6, 6}, true, {6}, {1}},
                      GreedyCase{"all_blank", {0, 0, 0}, false, {}, {}}),
    [](const auto & info) { return std::string(info.param.label); });

TEST(MedAsrRun, AssemblyShortAudioRangeWarningAndReuse) {
    TempDir dir;
    TinySpec spec;
    // Small enough that one second of audio, 23 encoder frames, goes beyond the range and triggers
    // the warning below.
    spec.max_pos_emb = 20;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    // Frame 12 at 40 ms a frame; one leading space dropped.
    std::vector<float> logits(13 * kV, 0.0f);
    // All frames start as blank; then frames 12 and 2 have their blank cleared and another id set.
    // The order of these writes does not matter, as the tokens come out in frame order.
    for (int t = 0; t < 13; ++t) logits[static_cast<size_t>(t * kV)] = 1.0f;
    logits[static_cast<size_t>(12 * kV)] = 0.0f;
    logits[static_cast<size_t>(12 * kV + 10)] = 1.0f;
    logits[static_cast<size_t>(2 * kV)] = 0.0f;
    logits[static_cast<size_t>(2 * kV + 4)] = 1.0f;
    // The assembly is called directly here, without transcribe_run, so the test itself clears the
    // session's result first.
    clear_session_result(l.session);
    ASSERT_EQ(decode_and_assemble(&l.s(), l.m(), logits.data(), 13, kV), TRANSCRIBE_OK);
    EXPECT_EQ(l.session->text, "pat pain");
    ASSERT_EQ(l.session->tokens.size(), 2u);
    // Frame 12 * 40 ms = 480 ms, and the end is one frame later.
    EXPECT_EQ(l.session->tokens[1].t0_ms, 480);
    EXPECT_EQ(l.session->tokens[1].t1_ms, 520);

    const auto audio = varied_audio(32000);
    // One sample short of the 400-sample window, so there is not a single mel frame to encode.
    EXPECT_EQ(transcribe_run(l.session, audio.data(), 399, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EngineLogCapture log;
    // 1 s: 98 mel frames, 48 after the first convolution, 23 encoder frames; the range is 20.
    ASSERT_EQ(transcribe_run(l.session, audio.data(), 16000, nullptr), TRANSCRIBE_OK);
    // The message counts encoder frames, 23 * 40 ms = 0.92 s, rather than the one second passed
    // in. Going beyond the range is a warning only: the run above still returns OK.
    EXPECT_TRUE(log.contains("medasr run: audio is 0.9 s (23 encoder frames), beyond the 20-frame RoPE range"))
        << log.all();
    // Remembered to show that later runs on this session keep the same scheduler rather than
    // create another.
    const auto sched = l.s().sched;
    const std::string first = l.session->text;
    // Different audio in between, then the first second again. An equal text shows that nothing of
    // the middle run carries over.
    ASSERT_EQ(transcribe_run(l.session, audio.data() + 9000, 16000, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_run(l.session, audio.data(), 16000, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().sched, sched);
    EXPECT_EQ(l.session->text, first);
}

// The shortest audio: the graph's lengths truncate toward zero, so 5 and 6 mel frames still make
// one encoder frame (the second convolution's window reads one frame past its input as zero) and
// are transcribed, with the reference's logits over the same features (the sixth frame lies
// outside every window, so both give the same logits); 4 mel frames make none and are refused
// before any graph is computed. Batches follow the same graph length, each utterance decoding
// its own (clamped) length.
TEST(MedAsrRun, ShortestAudioFollowsTheGraphLengths) {
    TempDir dir;
    TinySpec spec;
    gguf_writer::GgufBuilder builder;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec, &builder), l), TRANSCRIBE_OK);
    std::string error;
    ASSERT_TRUE(builder.write_values(dir.path().string(), &error)) << error;
    write_cfg(dir, spec, l.m());
    // The seed matters: stretch 4 has gain 0.3 and lasts 1920 samples, so the whole clip has
    // sound. The default seed would open with silence.
    const auto audio = varied_audio(2000, 4);
    struct Case {
        int32_t samples, mel_frames, T_enc;
    };
    // Empty until the 5-frame case fills it, so that case has to come before the 6-frame one,
    // which is compared against it and skips the reference.
    std::vector<float> five_logits;
    // Mel frames are (samples - 400) / 160 + 1: 1039 gives 4, 1040 gives 5 and 1359 is the last
    // count that gives 6. A convolution of width 3 and stride 2 makes (n - 3) / 2 + 1 frames,
    // truncated toward zero: 5 becomes 2 and then 0 + 1 = 1, while 4 becomes 1 and then -1 + 1 =
    // 0.
    for (const Case c : {Case{1039, 4, 0}, Case{1040, 5, 1}, Case{1359, 6, 1}}) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> a(audio.begin(), audio.begin() + c.samples);
        const std::vector<float> mel = features_of(l.m(), a);
        ASSERT_EQ(mel.size(), static_cast<size_t>(c.mel_frames * spec.mels));
        EXPECT_EQ(graph_encoder_length(l.m().hparams, c.mel_frames), c.T_enc);
        EngineLogCapture log;
        const transcribe_status st = transcribe_run(l.session, a.data(), c.samples, nullptr);
        if (c.T_enc == 0) {
            // The refusal comes from the shape check on the graph's output, hence a load error
            // although the file itself loaded well.
            EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
            EXPECT_TRUE(log.contains("medasr: ctc_logits shape mismatch (vocab=12 T_enc=0)")) << log.all();
            continue;
        }
        ASSERT_EQ(st, TRANSCRIBE_OK) << log.all();
        ASSERT_NE(l.s().last_output, nullptr);
        // ggml's first dimension is the contiguous one, so the copied logits are rows of kV
        // values, one row per encoder frame.
        EXPECT_EQ(l.s().last_output->ne[0], kV);
        EXPECT_EQ(l.s().last_output->ne[1], c.T_enc);
        ASSERT_EQ(l.s().logits.size(), static_cast<size_t>(kV * c.T_enc));
        if (!five_logits.empty()) {
            EXPECT_EQ(l.s().logits, five_logits);
            continue;
        }
        five_logits = l.s().logits;
        orvi::testing::write_binary(dir.file("mel.f32"), mel);
        ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_medasr.py",
                                              {dir.path().string()}))
            << orvi::testing::oracle_log(dir);
        expect_all_close(l.s().logits, orvi::testing::read_binary<float>(dir.file("expected_logits.f32")), 1e-4f, 1e-4f);
        const auto want = orvi::testing::read_binary<int32_t>(dir.file("expected_tokens.i32"));
        ASSERT_EQ(l.session->tokens.size() * 2, want.size());
        for (size_t i = 0; i < l.session->tokens.size(); ++i) EXPECT_EQ(l.session->tokens[i].id, want[2 * i]);
        EXPECT_EQ(l.session->kind, 4);
    }

    const std::vector<float> five(audio.begin(), audio.begin() + 1040), six(audio.begin(), audio.begin() + 1359);
    const float * ptrs[2] = {five.data(), six.data()};
    const int32_t counts[2] = {1040, 1359};
    // run_batch is called directly, so the list is emptied here for the size check below to count
    // this call's entries alone.
    l.session->batch_results.clear();
    ASSERT_EQ(run_batch(l.session, ptrs, counts, 2, default_run_params()), TRANSCRIBE_OK);
    // One encoder frame for each of the two utterances, although their sample counts differ.
    EXPECT_EQ(l.s().logits.size(), static_cast<size_t>(2 * kV));
    ASSERT_EQ(l.session->batch_results.size(), 2u);
    for (const BatchResult & e : l.session->batch_results) {
        EXPECT_EQ(e.status, TRANSCRIBE_OK);
        // This is where a batch differs from a single run at these lengths: the graph makes a
        // frame, but the utterance's own length does not count it, so nothing is decoded and the
        // status is still OK.
        EXPECT_TRUE(e.tokens.empty()) << "an utterance's own length counts no encoder frame in 5 or 6 mel frames";
    }
    // Both counts now give 4 mel frames, so the graph would have no encoder frame. The whole batch
    // is refused and no entry is added; the buffers are longer than the counts, which is harmless.
    const int32_t four[2] = {1039, 1039};
    l.session->batch_results.clear();
    EXPECT_EQ(run_batch(l.session, ptrs, four, 2, default_run_params()), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(l.session->batch_results.empty());
}

// ---------------------------------------------------------------------------------------------

// Equal lengths (no masks, the fused attention) and unequal ones (masks, the score path) give
// the single runs' ids, times and texts, utterance by utterance.
TEST(MedAsrBatch, EqualsSingleRuns) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    // The last set gives 300, 200 and 100 mel frames, or 74, 49 and 24 encoder frames, so the two
    // shorter utterances are padded and the masks have work to do.
    for (const std::vector<int> & lengths :
         {std::vector<int>{16000}, std::vector<int>{12000, 12000, 12000}, std::vector<int>{48240, 32240, 16240}}) {
        std::vector<std::vector<float>> audio;
        std::vector<std::pair<std::vector<TokenEntry>, std::string>> singles;
        for (size_t i = 0; i < lengths.size(); ++i) {
            // A seed per utterance makes the clips differ, so results returned in the wrong order
            // would be noticed.
            audio.push_back(varied_audio(lengths[i], static_cast<uint32_t>(5 + i)));
            ASSERT_EQ(transcribe_run(l.session, audio.back().data(), lengths[i], nullptr), TRANSCRIBE_OK);
            // Copies the tokens and the text, because the next run on the same session replaces
            // them.
            singles.emplace_back(l.session->tokens, l.session->text);
        }
        std::vector<const float *> ptrs;
        for (const auto & a : audio) ptrs.push_back(a.data());
        l.session->batch_results.clear();
        ASSERT_EQ(run_batch(l.session, ptrs.data(), lengths.data(), static_cast<int32_t>(ptrs.size()),
                            default_run_params()),
                  TRANSCRIBE_OK);
        ASSERT_EQ(l.session->batch_results.size(), lengths.size());
        for (size_t i = 0; i < lengths.size(); ++i) {
            const BatchResult & e = l.session->batch_results[i];
            EXPECT_EQ(e.status, TRANSCRIBE_OK);
            EXPECT_EQ(e.text, singles[i].second) << "utterance " << i;
            ASSERT_EQ(e.tokens.size(), singles[i].first.size()) << "utterance " << i;
            for (size_t k = 0; k < e.tokens.size(); ++k) {
                EXPECT_EQ(e.tokens[k].id, singles[i].first[k].id);
                EXPECT_EQ(e.tokens[k].t0_ms, singles[i].first[k].t0_ms);
            }
        }
    }
}

TEST(MedAsrBatch, FallbackAbortAndRefusals) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const auto a = varied_audio(16000, 3);
    ASSERT_EQ(transcribe_run(l.session, a.data(), 16000, nullptr), TRANSCRIBE_OK);
    const std::string text = l.session->text;
    // A null pointer in the middle: that utterance alone gets an error status, its neighbours
    // still match the single run, and the call as a whole returns OK.
    const float * ptrs[3] = {a.data(), nullptr, a.data()};
    const int32_t counts[3] = {16000, 16000, 16000};
    l.session->batch_results.clear();
    ASSERT_EQ(run_batch(l.session, ptrs, counts, 3, default_run_params()), TRANSCRIBE_OK);
    ASSERT_EQ(l.session->batch_results.size(), 3u);
    EXPECT_EQ(l.session->batch_results[0].text, text);
    EXPECT_EQ(l.session->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(l.session->batch_results[2].text, text);

    // Static so that the lambda can count without capturing anything, and set to 0 apart from its
    // declaration so that a repeated run of the test starts afresh.
    static int calls;
    calls = 0;
    // The first poll lets the work go on and every later one asks to stop.
    l.session->abort_callback = [](void *) { return ++calls > 1; };
    const float * full[3] = {a.data(), a.data(), a.data()};
    l.session->batch_results.clear();
    EXPECT_EQ(run_batch(l.session, full, counts, 3, default_run_params()), TRANSCRIBE_ERR_ABORTED);
    // The abort does not discard what was finished before it: one of the three utterances keeps
    // its entry.
    EXPECT_EQ(l.session->batch_results.size(), 1u);
    EXPECT_TRUE(l.session->aborted);
    // The counter is already past 1, so a callback left in place would go on asking to stop.
    // Without it, the last call fails for its count of 0 alone.
    l.session->abort_callback = nullptr;
    EXPECT_EQ(run_batch(l.session, full, counts, 0, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
