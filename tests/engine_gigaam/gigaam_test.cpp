// GigaAM family: the front end against NumPy's FFT, the encoder and both greedy decoders against
// the PyTorch reference in oracle_gigaam.py, loading and its checks (the front end's sizes
// among them), result assembly with the model's frame stride, the run's failure paths and
// batches.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api.hpp"
#include "blocks/int8_product.hpp"
#include "gguf_writer.hpp"
#include "engine_gigaam/tiny_gigaam.hpp"
#include "gigaam/gigaam.hpp"
#include "support/engine_log.hpp"
#include "support/engine_family_test.hpp"
#include "support/engine_model.hpp"
#include "support/python_oracle.hpp"
#include "support/speech_like_audio.hpp"
#include "support/repacked_weights.hpp"
#include "transcribe.h"

using namespace transcribe;
using namespace transcribe::gigaam;
using orvi::testing::EngineLogCapture;
using orvi::testing::speech_like_audio;
using orvi::testing::TempDir;

using namespace orvi::testing::gigaam;

namespace {

// The seed alone names the file, so two models in one folder need different seeds or the second
// overwrites the first; that is why later tests set 22 and 23. A non-null keep holds on to the
// builder, from which a test can read the tensor values back.
std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s,
                                 gguf_writer::GgufBuilder * keep = nullptr) {
    return orvi::testing::write_tiny_model(dir / ("gigaam-" + std::to_string(s.seed) + ".gguf"), s, &build_tiny, keep);
}

using Loaded = orvi::testing::FamilyLoaded<GigaamModel, GigaamSession>;

transcribe_status load_file(const std::filesystem::path & path, Loaded & out) {
    return orvi::testing::load_on_one_thread(path, out);
}

using orvi::testing::expect_all_close;

// Writes the sizes the Python reference needs to rebuild the model. The weight shapes come from
// the loaded model's own tensors, and weight_shapes_json supplies them as a member of this object,
// hence the comma before it and the brace after it.
void write_cfg(const TempDir & dir, const TinySpec & s, const GigaamModel & m) {
    std::ofstream out(dir.file("cfg.json"));
    out << "{\"d_model\":" << s.d << ",\"n_heads\":" << s.heads << ",\"conv_kernel\":" << s.conv_kernel
        << ",\"subs_kernel\":" << s.subs_kernel << ",\"n_layers\":" << s.n_layers << ",\"num_mels\":" << s.mels
        << ",\"n_fft\":" << s.n_fft << ",\"win_length\":" << s.win << ",\"hop_length\":" << s.hop << ",\"head\":\""
        << s.head << "\",\"pred_hidden\":" << s.pred_hidden << ",\"pred_layers\":" << s.pred_layers
        << "," << orvi::testing::weight_shapes_json(m.weights_ctx) << "}";
}

// ---------------------------------------------------------------------------------------------

struct FrontCase {
    // Becomes the test's name, where GoogleTest accepts only letters, digits and underscores.
    const char * label;
    // All in samples. The window must not be longer than the FFT, and samples must cover at least
    // one window, since the test expects success.
    int32_t n_fft, win, hop, samples;
};

class GigaamFrontendRef : public ::testing::TestWithParam<FrontCase> {};

// The mixed-radix FFT and the framing against NumPy's real FFT, for even, power-of-two, odd and
// window-shorter-than-FFT sizes.
TEST_P(GigaamFrontendRef, MatchesNumpy) {
    const FrontCase & c = GetParam();
    GigaamFrontend fe;
    fe.n_fft = c.n_fft;
    fe.win_length = c.win;
    fe.hop_length = c.hop;
    fe.n_mels = 6;
    // A real FFT of n points has n / 2 + 1 distinct bins: 201 for 400, and also 201 for the odd
    // 401.
    fe.n_bins = c.n_fft / 2 + 1;
    fe.window = hann(c.win);
    // The reference reads this same filterbank from a file, so random weights do as well as real
    // mel filters and also catch a bin or mel index that is swapped.
    fe.filterbank = gguf_writer::random_values(9, static_cast<size_t>(fe.n_bins * fe.n_mels), 0.5f);
    for (float & x : fe.filterbank) x = (x + 0.5f) * 0.1f;
    auto audio = speech_like_audio(c.samples);
    // The whole first window is zero, so its energy is zero in every band and only the clamp keeps
    // the logarithm finite. The min keeps the fill inside the audio when it is shorter than a
    // window.
    std::fill(audio.begin(), audio.begin() + std::min<int>(c.win, c.samples), 0.0f);  // a silent first frame
    std::vector<float> out;
    int32_t frames = 0;
    ASSERT_EQ(frontend_compute(fe, audio.data(), static_cast<int64_t>(audio.size()), out, frames), TRANSCRIBE_OK);
    // Only whole windows count and nothing is padded: 4000 samples with a window of 400 and a hop
    // of 160 give 3600 / 160 = 22, plus 1, so 23 frames.
    EXPECT_EQ(frames, (c.samples - c.win) / c.hop + 1);
    TempDir dir;
    {
        // The stream lives in its own block so that it is flushed and closed before Python opens
        // the file.
        std::ofstream cfg(dir.file("cfg.json"));
        cfg << "{\"n_fft\":" << c.n_fft << ",\"win_length\":" << c.win << ",\"hop_length\":" << c.hop
            << ",\"num_mels\":" << fe.n_mels << "}";
    }
    orvi::testing::write_binary(dir.file("samples.f32"), audio);
    orvi::testing::write_binary(dir.file("window.f32"), fe.window);
    orvi::testing::write_binary(dir.file("filterbank.f32"), fe.filterbank);
    // Mode "mel" makes the script compute the log-mel frames from the three binary files and leave
    // them in expected_mel.f32. A failed run ends the test here and prints the script's log.
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_gigaam.py",
                                          {"mel", dir.path().string()}))
        << orvi::testing::oracle_log(dir);
    expect_all_close(out, orvi::testing::read_binary<float>(dir.file("expected_mel.f32")), 1e-4f, 1e-4f);
    EXPECT_NEAR(out[0], std::log(1e-9f), 1e-5);  // the silent frame sits on the lower clamp
}

// 400 is 16 * 25, so halving stops at an odd 25; 512 halves down to 1; 401 is odd from the start.
// The last case has 63 samples for a window of 48 and a hop of 16: the 15 left over are one short
// of a second frame.
INSTANTIATE_TEST_SUITE_P(Sizes, GigaamFrontendRef,
                         ::testing::Values(FrontCase{"radix2_over_odd_25", 400, 400, 160, 4000},
                                           FrontCase{"power_of_two", 512, 400, 160, 4000},
                                           FrontCase{"odd_direct", 401, 320, 100, 3000},
                                           FrontCase{"one_frame_partial_hop", 64, 48, 16, 48 + 15}),
                         [](const auto & info) { return std::string(info.param.label); });

// Covers the limits that the comparison with NumPy does not reach: the upper clamp, audio of
// exactly one window, audio one sample shorter, and a null pointer.
TEST(GigaamFrontend, FrameCountsAndRefusals) {
    GigaamFrontend fe;
    fe.n_fft = 8;
    fe.win_length = 8;
    fe.hop_length = 4;
    fe.n_mels = 1;
    fe.n_bins = 5;
    fe.window.assign(8, 1.0f);
    // One mel band over the five bins of an 8-point FFT. The constant signal puts its energy in
    // bin 0, and the weight of 1e12 lifts it far above the clamp at 1e9.
    fe.filterbank.assign(5, 1e12f);  // energies beyond the upper clamp
    std::vector<float> a(8, 1.0f), out;
    int32_t frames = 0;
    ASSERT_EQ(frontend_compute(fe, a.data(), 8, out, frames), TRANSCRIBE_OK);
    EXPECT_EQ(frames, 1);
    EXPECT_NEAR(out[0], std::log(1e9f), 1e-5);
    // Seven samples do not fill the window of eight, which is refused rather than answered with
    // zero frames.
    EXPECT_EQ(frontend_compute(fe, a.data(), 7, out, frames), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(frontend_compute(fe, nullptr, 8, out, frames), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// ---------------------------------------------------------------------------------------------

struct OracleCase {
    const char * label;
    // Called without a check for an empty function, so a case that keeps the default model still
    // passes a lambda with no body.
    std::function<void(TinySpec &)> tweak;
    // The encoder keeps one frame in four, so this is 4 * hop / 16 at 16 kHz: 40 ms for a hop of
    // 160, and 80 ms for 320.
    double stride_ms;  // milliseconds per encoder frame
    float tolerance = 1e-4f;  // of the encoder frames, absolute and relative
};

class GigaamOracle : public ::testing::TestWithParam<OracleCase> {};

// A whole run: the encoder frames equal the reference over the same log-mel input, the emitted
// ids and frames equal the reference's greedy search, and token times follow the frame stride.
TEST_P(GigaamOracle, RunMatchesReference) {
    TinySpec spec;
    GetParam().tweak(spec);
    TempDir dir;
    // Kept beyond the writing of the file because the reference later needs the same tensor
    // values.
    gguf_writer::GgufBuilder builder;
    const auto path = write_tiny(dir.path(), spec, &builder);
    Loaded l;
    ASSERT_EQ(load_file(path, l), TRANSCRIBE_OK);
    const bool eight_bit = spec.matrix_type == GGML_TYPE_Q8_0;
    // Eight matrices a layer: what the file stores in Q8_0, the pointwise kernels not among them.
    EXPECT_EQ(l.m().enc_matrices.int8_count, eight_bit ? 8u * static_cast<size_t>(spec.n_layers) : 0u);
    // The helper returns how many matrices it compared, and setting that against the file's own
    // count of Q8_0 tensors shows that none was passed over.
    EXPECT_EQ(orvi::testing::expect_repacked_as_stored(path, {&l.m().enc_matrices}),
              eight_bit ? orvi::testing::stored_q8_0_count(path) : 0u);
    for (const GigaamBlockWeights & b : l.m().weights.blocks) {
        // These are the eight matrices counted above: two in each of the two feed-forward parts
        // and four in attention.
        for (const ggml_tensor * t : {b.ff1_linear1_w, b.ff1_linear2_w, b.linear_q_w, b.linear_k_w, b.linear_v_w,
                                      b.linear_out_w, b.ff2_linear1_w, b.ff2_linear2_w})
            EXPECT_EQ(is_int8_weight(t), eight_bit) << t->name;
        for (const ggml_tensor * t : {b.pointwise1_w, b.pointwise2_w}) EXPECT_FALSE(is_int8_weight(t)) << t->name;
    }
    // Loudness changing every 120 ms, so the frames differ and the heads emit several tokens.
    auto audio = speech_like_audio(24000);
    // 1920 samples are 120 ms at 16 kHz. The gain steps through 0.05, 0.65, 1.25 and 1.85 and then
    // starts again.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] *= 0.05f + static_cast<float>((i / 1920) % 4) * 0.6f;
    ASSERT_EQ(transcribe_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);

    std::vector<float> mel;
    int32_t frames = 0;
    // The reference is fed the mel frames of the model's own front end, so a difference found
    // below can only come from the encoder or the decoder. The front end has its own comparison
    // above.
    ASSERT_EQ(frontend_compute(l.m().frontend, audio.data(), static_cast<int64_t>(audio.size()), mel, frames),
              TRANSCRIBE_OK);
    std::string error;
    // Puts the tensor values in the folder where the script looks for them, next to mel.f32 and
    // cfg.json.
    ASSERT_TRUE(builder.write_values(dir.path().string(), &error)) << error;
    orvi::testing::write_binary(dir.file("mel.f32"), mel);
    write_cfg(dir, spec, l.m());
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_gigaam.py",
                                          {"model", dir.path().string()}))
        << orvi::testing::oracle_log(dir);
    const auto want_enc = orvi::testing::read_binary<float>(dir.file("expected_enc.f32"));
    // Two halvings that round up: the 24000 samples give 148 mel frames, then 74, then 37, and
    // (148 - 1) / 4 + 1 is 37 as well. Multiplied by the width, this is the number of floats.
    EXPECT_EQ(static_cast<int32_t>(want_enc.size()), ((frames - 1) / 4 + 1) * spec.d);
    // The session still holds the encoder frames of the run above. The same tolerance serves as
    // the absolute and the relative bound.
    expect_all_close(l.s().enc, want_enc, GetParam().tolerance, GetParam().tolerance);

    const auto want = orvi::testing::read_binary<int32_t>(dir.file("expected_tokens.i32"));
    // The script writes pairs of id and frame, so six numbers are three tokens. Without this check
    // a model that emits nothing would pass the loop below untested.
    ASSERT_GE(want.size(), 6u) << "the fixture should emit tokens";
    ASSERT_EQ(l.session->tokens.size() * 2, want.size());
    std::vector<int32_t> ids;
    for (size_t i = 0; i < l.session->tokens.size(); ++i) {
        const TokenEntry & t = l.session->tokens[i];
        EXPECT_EQ(t.id, want[2 * i]) << "token " << i;
        // A token lasts exactly one encoder frame. At 40 ms a frame, a token on frame 3 runs from
        // 120 to 160 ms.
        EXPECT_EQ(t.t0_ms, std::llround(want[2 * i + 1] * GetParam().stride_ms)) << "token " << i;
        EXPECT_EQ(t.t1_ms, std::llround((want[2 * i + 1] + 1) * GetParam().stride_ms)) << "token " << i;
        // A token keeps its raw piece, word-start mark included; only the joined text is decoded.
        EXPECT_EQ(t.text, pieces()[static_cast<size_t>(t.id)]);
        ids.push_back(t.id);
    }
    std::string text = l.m().tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    // Decoding turns the first piece's word mark into a blank, and the session's text is expected
    // without it. One blank is removed, no more.
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    EXPECT_EQ(l.session->text, text);
    EXPECT_EQ(l.session->kind, 4);
}

// Each case changes a part of the model that the shapes or the search depend on, and is compared
// with the reference on the same audio.
INSTANTIATE_TEST_SUITE_P(Heads, GigaamOracle,
                         ::testing::Values(OracleCase{"rnnt", [](TinySpec &) {}, 40.0},
                                           // Every layer of a stacked predictor takes part in the search.
                                           OracleCase{"rnnt_two_predictor_layers",
                                                      [](TinySpec & s) { s.pred_layers = 2; }, 40.0},
                                           // Times follow the model's hop: four hops of 320 samples are 80 ms.
                                           OracleCase{"rnnt_hop_320_one_layer",
                                                      [](TinySpec & s) {
                                                          // The stride doubles with the hop, which catches
                                                          // token times worked out from a fixed 40 ms.
                                                          s.hop = 320;
                                                          s.n_layers = 1;
                                                          s.n_fft = 512;
                                                      },
                                                      80.0},
                                           OracleCase{"ctc", [](TinySpec & s) { s.head = "ctc"; }, 40.0},
                                           OracleCase{"ctc_three_layers_kernel_3",
                                                      [](TinySpec & s) {
                                                          s.head = "ctc";
                                                          s.n_layers = 3;
                                                          s.conv_kernel = 3;
                                                          s.subs_kernel = 3;
                                                          s.seed = 31;
                                                      },
                                                      40.0},
                                           // Q8_0 matrices take the 8-bit product, whose inputs are rounded to 16 bits
                                           // (ggml's own product, rounding them to 8, is about 1 % off).
                                           OracleCase{"rnnt_eight_bit_matrices",
                                                      [](TinySpec & s) {
                                                          // ggml stores Q8_0 in blocks of 32 values, and a row
                                                          // that is not a multiple of 32 cannot be quantised.
                                                          // The error texts further down show the default
                                                          // width of 16, which would not do.
                                                          s.d = 32, s.d_ff = 64;  // rows of whole 32-value blocks
                                                          s.matrix_type = GGML_TYPE_Q8_0;
                                                      },
                                                      40.0, 1e-3f}),
                         [](const auto & info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------

using LoadCase = orvi::testing::LoadCaseOf<TinySpec>;

class GigaamLoad : public ::testing::TestWithParam<LoadCase> {};

// Builds a model from the case, loads it and compares status and message. spec changes sizes and
// types before the tensors are made, while tweak changes the finished builder, which is how a key
// can be made to contradict the tensors.
TEST_P(GigaamLoad, AcceptsOrRefusesTheFile) {
    TinySpec spec;
    if (GetParam().spec) GetParam().spec(spec);
    // Assigned after the spec function has run, so a tweak set in there would be replaced.
    spec.tweak = GetParam().tweak;
    TempDir dir;
    orvi::testing::expect_load_outcome(write_tiny(dir.path(), spec), GetParam().status, GetParam().message);
}

const auto kErr = TRANSCRIBE_ERR_GGUF_LOAD;
// The lambda keeps the pointer, not a copy of the text, and runs only when the model is built. The
// key must therefore outlive this call, as a string literal does.
auto set_fe(const char * key, uint32_t v) {
    return [key, v](gguf_writer::GgufBuilder & b) { b.set_u32(std::string("stt.frontend.") + key, v); };
}

// Each refused case changes one thing in a loadable model, so the expected message belongs to that
// check alone. With 7 heads a width of 16 leaves a remainder of 2; with 0 heads the remainder
// itself is undefined, so that value has to be caught before dividing. 0x80000000 turns into
// -2147483648 once read as a signed 32-bit number, and 1 << 20 is positive but beyond the cap.
INSTANTIATE_TEST_SUITE_P(
    Cases, GigaamLoad,
    ::testing::Values(
        LoadCase{"ctc_without_predictor_keys", [](TinySpec & s) { s.head = "ctc"; }, nullptr, TRANSCRIBE_OK, ""},
        LoadCase{"head_kind_in_capitals", nullptr, [](auto & b) { b.set_string("stt.gigaam.head_kind", "RNNT"); },
                 kErr, "gigaam: unsupported stt.gigaam.head_kind=RNNT"},
        LoadCase{"head_kind_trailing_blank", nullptr, [](auto & b) { b.set_string("stt.gigaam.head_kind", "ctc "); },
                 kErr, "gigaam: unsupported stt.gigaam.head_kind=ctc "},
        LoadCase{"heads_do_not_divide", nullptr, [](auto & b) { b.set_u32("stt.gigaam.encoder.n_heads", 7); }, kErr,
                 "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=7)"},
        LoadCase{"zero_heads", nullptr, [](auto & b) { b.set_u32("stt.gigaam.encoder.n_heads", 0); }, kErr,
                 "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=0)"},
        LoadCase{"relative_attention", nullptr,
                 [](auto & b) { b.set_string("stt.gigaam.encoder.self_attention_model", "rel_pos"); }, kErr,
                 "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
        LoadCase{"batch_norm", nullptr,
                 [](auto & b) { b.set_string("stt.gigaam.encoder.conv_norm_type", "batch_norm"); }, kErr,
                 "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        LoadCase{"ctc_width_mismatch", [](TinySpec & s) { s.head = "ctc"; },
                 [](auto & b) { b.set_u32("stt.gigaam.head.feat_in", 8); }, kErr,
                 "gigaam: ctc head.feat_in (8) != encoder.d_model (16)"},
        LoadCase{"vocabulary_mismatch", nullptr, [](auto & b) { b.set_u32("stt.gigaam.predictor.vocab", 11); }, kErr,
                 "gigaam: pred_vocab (11) != joint_n_classes (10)"},
        LoadCase{"center_as_integer", nullptr, set_fe("center", 1), kErr,
                 "gigaam: optional KV \"stt.frontend.center\" has wrong type"},
        LoadCase{"window_half_precision", [](TinySpec & s) { s.window_type = GGML_TYPE_F16; }, nullptr, kErr,
                 "gigaam: tensor \"frontend.window\" type mismatch"},
        LoadCase{"quantised_joint_output", [](TinySpec & s) {
                     // Widened to 32 so that a row of the joint output matrix fills one whole Q8_0
                     // block.
                     s.joint_hidden = 32;
                     s.joint_out_type = GGML_TYPE_Q8_0;
                 },
                 nullptr, TRANSCRIBE_OK, ""},
        // The front end's sizes: each of these divided by zero, recursed without end in the FFT,
        // wrote past the frame or overflowed its arithmetic.
        LoadCase{"zero_hop", nullptr, set_fe("hop_length", 0), kErr, "gigaam: frontend sizes invalid (n_fft=400"},
        LoadCase{"zero_window", nullptr, set_fe("win_length", 0), kErr, "gigaam: frontend sizes invalid"},
        LoadCase{"zero_fft", nullptr, set_fe("n_fft", 0), kErr, "gigaam: frontend sizes invalid (n_fft=0"},
        LoadCase{"window_longer_than_fft", nullptr, set_fe("win_length", 401), kErr,
                 "gigaam: frontend win_length (401) larger than n_fft (400)"},
        LoadCase{"fft_size_overflowing", nullptr, set_fe("n_fft", 0x80000000u), kErr,
                 "gigaam: frontend sizes invalid (n_fft=-2147483648"},
        LoadCase{"fft_size_beyond_cap", nullptr, set_fe("n_fft", 1u << 20), kErr, "gigaam: frontend sizes invalid"},
        LoadCase{"mels_differ_from_encoder_input", nullptr, set_fe("num_mels", 8), kErr,
                 "gigaam: frontend num_mels (8) != encoder.feat_in (16)"},
        LoadCase{"predictor_without_layers", nullptr,
                 [](auto & b) { b.set_u32("stt.gigaam.predictor.n_layers", 0); }, kErr,
                 "gigaam: predictor hparams invalid"}),
    [](const auto & info) { return std::string(info.param.label); });

// Looks at what load derives and keeps: variant, limits and the decoder matrices held in host
// memory. It does so once for each kind of head, since a model fills only the matrices of its own
// head.
TEST(GigaamLoadDefaults, VariantLimitsAndHostCopies) {
    TempDir dir;
    TinySpec spec;
    spec.joint_hidden = 32;
    spec.joint_out_type = GGML_TYPE_Q8_0;
    gguf_writer::GgufBuilder b;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec, &b), l), TRANSCRIBE_OK);
    EXPECT_EQ(l.m().variant, "gigaam-v3-e2e-rnnt");
    EXPECT_EQ(l.m().max_audio_ms, 25000);
    EXPECT_EQ(l.m().sample_rate, 16000);
    EXPECT_EQ(l.m().timestamp_level, 4);
    // The quantised joint output's host copy holds its dequantised values.
    EXPECT_EQ(l.m().host.joint_out_w.type, GGML_TYPE_Q8_0);
    // Compared exactly, without a tolerance: the host copy has to hold the stored values and not a
    // rounded version of them.
    EXPECT_EQ(l.m().host.joint_out_w.to_f32(), *b.values("joint.out.weight"));
    EXPECT_EQ(l.m().host.embed.to_f32(), *b.values("pred.embed.weight"));
    EXPECT_TRUE(l.m().host.ctc_w.empty());

    TinySpec ctc;
    ctc.head = "ctc";
    // A seed of its own gives this model its own file name, so the first model's file is not
    // overwritten while that model is still loaded.
    ctc.seed = 22;
    ctc.tweak = [](auto & x) { x.set_string("stt.variant", "gigaam-v2-ctc"); };
    Loaded c;
    ASSERT_EQ(load_file(write_tiny(dir.path(), ctc), c), TRANSCRIBE_OK);
    EXPECT_EQ(c.m().variant, "gigaam-v2-ctc");
    EXPECT_TRUE(c.m().host.embed.empty());
    transcribe_session * s = nullptr;
    // A plain base object that is no GigaamModel. init_context has to notice this before it uses
    // any GigaAM field, and report it as a bad argument.
    transcribe_model foreign;
    EXPECT_EQ(init_context(&foreign, transcribe_session_params{}, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// ---------------------------------------------------------------------------------------------

// A CTC head that reproduces the frame's one-hot class: frames are one-hot rows of D = C values.
struct CtcFixture {
    GigaamHParams hp;
    GigaamHostDecoder hd;
    CtcFixture() {
        hp.head_kind = kHeadCtc;
        hp.d_model = 6;
        hp.head_num_classes = 6;
        hd.ctc_w.assign(36, 0.0f);
        // The identity matrix: the score of class i is the frame's value i, so a test chooses the
        // winning class by choosing which value is large.
        for (int i = 0; i < 6; ++i) hd.ctc_w[static_cast<size_t>(i * 6 + i)] = 1.0f;
        hd.ctc_b.assign(6, 0.0f);
    }
    // Builds one row of six values for each entry, 2 at the wanted class and 0 elsewhere. A tie of
    // 0 or more puts the same 2 at that class in every frame, and -1 leaves it out.
    std::vector<float> frames(const std::vector<int> & classes, int tie = -1) const {
        std::vector<float> f(classes.size() * 6, 0.0f);
        for (size_t t = 0; t < classes.size(); ++t) {
            f[t * 6 + static_cast<size_t>(classes[t])] = 2.0f;
            if (tie >= 0) f[t * 6 + static_cast<size_t>(tie)] = 2.0f;
        }
        return f;
    }
};

TEST(GigaamCtcGreedy, CollapseTiesAndShapeCheck) {
    CtcFixture c;
    std::vector<int32_t> ids, at;
    // The blank is the last of the six classes, so 5.
    const int a = 1, b = 3, blank = 5;
    // The repeated a collapses into one token at frame 0. The blank ends that repetition, so the a
    // of frame 3 counts again, and b is taken at frame 4, the first of its two frames.
    auto f = c.frames({a, a, blank, a, b, b});
    ASSERT_EQ(ctc_greedy(c.hd, c.hp, f.data(), 6, ids, at), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{a, a, b}));
    EXPECT_EQ(at, (std::vector<int32_t>{0, 3, 4}));
    f = c.frames({2}, 5 - 0);  // classes 2 and 5 tie: the lower wins (and 5 is the blank)
    ASSERT_EQ(ctc_greedy(c.hd, c.hp, f.data(), 1, ids, at), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{2}));
    EXPECT_EQ(ctc_greedy(c.hd, c.hp, nullptr, 1, ids, at), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // Leaves 35 weights where 6 * 6 = 36 are needed. The check has to fail before the product
    // reads past the end, and the message names both numbers.
    c.hd.ctc_w.pop_back();
    EngineLogCapture log;
    EXPECT_EQ(ctc_greedy(c.hd, c.hp, f.data(), 1, ids, at), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("gigaam decoder (ctc): host head shape mismatch (ctc_w=35 expected=36")) << log.all();
}

// A transducer whose joint always prefers class 0: ten symbols a frame, then the next frame.
TEST(GigaamRnntGreedy, TenSymbolsAFrame) {
    GigaamHParams hp;
    hp.d_model = 2;
    hp.pred_hidden = 2;
    hp.joint_hidden = 2;
    // Classes 0 and 1 are tokens and class 2, the last, is the blank.
    hp.joint_num_classes = 3;
    GigaamHostDecoder hd;
    hd.embed = HostMatrix::of_f32(std::vector<float>(6, 0.1f), 2);
    // Sixteen values in rows of two are eight rows, 4 * pred_hidden, one group for each of the
    // four LSTM parts. The bias below has the matching eight values.
    hd.wx = {HostMatrix::of_f32(std::vector<float>(16, 0.1f), 2)};
    hd.wh = {HostMatrix::of_f32(std::vector<float>(16, 0.1f), 2)};
    hd.bias = {std::vector<float>(8, 0.0f)};
    // With both joint weight matrices at zero, neither the frame nor the predictor's state
    // matters. The biases alone give the same hidden values at every step, so the output matrix
    // decides the winner by itself.
    hd.joint_enc_w = HostMatrix::of_f32(std::vector<float>(4, 0.0f), 2);
    hd.joint_enc_b.assign(2, 1.0f);
    hd.joint_pred_w = HostMatrix::of_f32(std::vector<float>(4, 0.0f), 2);
    hd.joint_pred_b.assign(2, 0.0f);
    // Three rows of two: class 0 adds up the two hidden values, while classes 1 and 2 stay at 0.
    hd.joint_out_w = HostMatrix::of_f32({1, 1, 0, 0, 0, 0}, 2);
    hd.joint_out_b = {0, 0, 0};
    const std::vector<float> frames(6, 0.0f);
    std::vector<int32_t> ids, at;
    ASSERT_EQ(rnnt_greedy(hd, hp, frames.data(), 3, kMaxSymbolsPerFrame, ids, at), TRANSCRIBE_OK);
    // Three frames at the limit of ten symbols. Without that limit the search would never leave
    // the first frame, because the blank never wins.
    ASSERT_EQ(ids.size(), 30u);
    // Symbols 0 to 9 belong to frame 0, 10 to 19 to frame 1 and 20 to 29 to frame 2.
    for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], static_cast<int32_t>(i / 10));
    // The blank winning everywhere emits nothing.
    hd.joint_out_w = HostMatrix::of_f32({0, 0, 0, 0, 1, 1}, 2);
    ASSERT_EQ(rnnt_greedy(hd, hp, frames.data(), 3, kMaxSymbolsPerFrame, ids, at), TRANSCRIBE_OK);
    EXPECT_TRUE(ids.empty());
}

// A head matrix of rows x cols random values at a stored type, as load keeps it.
HostMatrix stored_matrix(ggml_type type, int64_t rows, int64_t cols, uint64_t seed) {
    const std::vector<float> v = gguf_writer::random_values(seed, static_cast<size_t>(rows * cols), 1.0f);
    // F32 values live in the f32 vector and every other type as packed bytes in raw, so the two
    // kinds are filled in different ways.
    if (type == GGML_TYPE_F32) return HostMatrix::of_f32(v, cols);
    HostMatrix m;
    m.type = type;
    m.rows = rows;
    m.cols = cols;
    // cols must be a multiple of the type's block size, 32 for Q8_0; the callers here use 64 and
    // 96. Each row starts on a block of its own, which lets a single row be read without its
    // neighbours.
    m.raw.resize(ggml_row_size(type, cols) * static_cast<size_t>(rows));
    ggml_quantize_chunk(type, v.data(), m.raw.data(), 0, rows, cols, nullptr);
    return m;
}

// Each stored type's rows give the product of their exact values (ggml's dequantisation) within
// single-precision rounding of the sums, tails past the vector width included.
TEST(GigaamHostRows, StoredTypesMatchTheirValues) {
    // The column counts are chosen for the ends of the rows: 100 leaves four values over after
    // vectors of 8 or 16, 96 is three whole Q8_0 blocks, and 7 leaves three over after a vector of
    // four.
    for (const auto & [type, cols] : {std::pair{GGML_TYPE_F32, int64_t{100}}, std::pair{GGML_TYPE_F16, int64_t{100}},
                                      std::pair{GGML_TYPE_Q8_0, int64_t{96}}, std::pair{GGML_TYPE_F16, int64_t{7}}}) {
        const int64_t rows = 37;
        const HostMatrix m = stored_matrix(type, rows, cols, 5);
        std::vector<float> exact(static_cast<size_t>(rows * cols));
        if (type == GGML_TYPE_F32) exact = m.f32;
        else ggml_get_type_traits(type)->to_float(m.raw.data(), exact.data(), rows * cols);
        EXPECT_EQ(m.to_f32(), exact) << ggml_type_name(type);
        const std::vector<float> x = gguf_writer::random_values(6, static_cast<size_t>(cols), 1.0f);
        const std::vector<float> bias = gguf_writer::random_values(7, static_cast<size_t>(rows), 1.0f);
        // The -1 marks entries that were never written, so a write outside the asked range shows
        // up.
        std::vector<float> out(static_cast<size_t>(rows), -1.0f), scratch(static_cast<size_t>(cols));
        // Computes rows 3 to 36 only, as a thread with a share of the rows would. Row r is stored
        // at out[r], not at out[r - 3].
        host_rows(m, bias.data(), x.data(), 3, rows, out.data(), scratch.data());
        EXPECT_EQ(out[2], -1.0f) << "rows before the range stay untouched";
        for (int64_t r = 3; r < rows; ++r) {
            // want is the sum in double precision. size adds up the absolute terms, because the
            // rounding error of a sum grows with them and not with a result in which they may
            // cancel.
            double want = bias[static_cast<size_t>(r)], size = std::fabs(want);
            for (int64_t k = 0; k < cols; ++k) {
                const double p =
                    static_cast<double>(exact[static_cast<size_t>(r * cols + k)]) * x[static_cast<size_t>(k)];
                want += p;
                size += std::fabs(p);
            }
            // The usual bound for a sum of cols terms: number of terms * unit roundoff * sum of
            // absolute terms, where 6e-8 is about 2^-24, the roundoff of single precision.
            EXPECT_NEAR(out[static_cast<size_t>(r)], want, size * static_cast<double>(cols) * 6e-8)
                << ggml_type_name(type) << " row " << r;
        }
    }
}

// A random head large enough to share: the search emits the same ids and frames on one thread
// and on three, blanks and emissions both taking place, with F16 and Q8_0 matrices.
TEST(GigaamRnntGreedy, SameIdsOnAnyThreadCount) {
    GigaamHParams hp;
    hp.d_model = 64;
    hp.pred_hidden = 64;
    // The widths 64 and 96 are multiples of 32, as rows of Q8_0 need. 129 is only ever a number of
    // rows, 128 tokens and the blank, so it is free of that rule.
    hp.joint_hidden = 96;
    hp.joint_num_classes = 129;
    const int64_t D = hp.d_model, H = hp.pred_hidden, J = hp.joint_hidden, V = hp.joint_num_classes;
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        GigaamHostDecoder hd;
        hd.embed = stored_matrix(type, V, H, 11);
        // Two predictor layers. Each matrix and bias takes its own seed, so exchanged layers or
        // matrices would change the scores.
        for (uint64_t l = 0; l < 2; ++l) {
            hd.wx.push_back(stored_matrix(type, 4 * H, H, 12 + l));
            hd.wh.push_back(stored_matrix(type, 4 * H, H, 14 + l));
            hd.bias.push_back(gguf_writer::random_values(16 + l, static_cast<size_t>(4 * H), 0.2f));
        }
        hd.joint_enc_w = stored_matrix(type, J, D, 18);
        hd.joint_enc_b = gguf_writer::random_values(19, static_cast<size_t>(J), 0.1f);
        hd.joint_pred_w = stored_matrix(type, J, H, 20);
        hd.joint_pred_b = gguf_writer::random_values(21, static_cast<size_t>(J), 0.1f);
        hd.joint_out_w = stored_matrix(type, V, J, 22);
        hd.joint_out_b = gguf_writer::random_values(23, static_cast<size_t>(V), 0.3f);
        // The blank is the last class. Raising its bias lets it win often enough to end a frame,
        // where 128 random rivals would otherwise nearly always beat it.
        hd.joint_out_b.back() += 40.0f;  // blanks between emissions
        const int32_t T = 40;
        const std::vector<float> frames = gguf_writer::random_values(24, static_cast<size_t>(T * D), 1.0f);
        std::vector<int32_t> ids1, at1, ids3, at3;
        // The last argument is the number of threads; the two runs differ in nothing else.
        ASSERT_EQ(rnnt_greedy(hd, hp, frames.data(), T, kMaxSymbolsPerFrame, ids1, at1, 1), TRANSCRIBE_OK);
        ASSERT_EQ(rnnt_greedy(hd, hp, frames.data(), T, kMaxSymbolsPerFrame, ids3, at3, 3), TRANSCRIBE_OK);
        // These bounds prove that the comparison means something: at least five tokens were
        // emitted, and fewer than 80 over 40 frames, so the blank ended frames well before the
        // ten-symbol limit.
        EXPECT_GE(ids1.size(), 5u) << ggml_type_name(type);
        EXPECT_LT(ids1.size(), static_cast<size_t>(T) * 2) << ggml_type_name(type);
        EXPECT_EQ(ids1, ids3) << ggml_type_name(type);
        EXPECT_EQ(at1, at3) << ggml_type_name(type);
    }
}

// Skips the encoder and hands made-up frames to the decoding step, so that text and times can be
// worked out by hand.
TEST(GigaamAssemble, TextTimesAndEmptyResult) {
    TempDir dir;
    TinySpec spec;
    spec.head = "ctc";
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    // An identity-like head: frame t's class is the position of its largest value.
    GigaamModel & m = l.m();
    const int D = spec.d;
    m.host.ctc_w.assign(static_cast<size_t>(D) * kV, 0.0f);
    // Row k holds a single one at column k. This needs frames at least as wide as the number of
    // classes, and the frame values beyond the last class are ignored.
    for (int k = 0; k < kV; ++k) m.host.ctc_w[static_cast<size_t>(k * D + k)] = 1.0f;
    m.host.ctc_b.assign(kV, 0.0f);
    std::vector<float> frames(static_cast<size_t>(13) * D, 0.0f);
    for (int t = 0; t < 13; ++t) frames[static_cast<size_t>(t * D + 9)] = 1.0f;  // blank
    // Frames 12 and 3 must lose their blank before the piece is set, or the two values would tie
    // at 1.
    frames[static_cast<size_t>(12 * D + 9)] = 0.0f;
    frames[static_cast<size_t>(12 * D + 2)] = 1.0f;  // "▁cd" at frame 12
    frames[static_cast<size_t>(3 * D + 9)] = 0.0f;
    frames[static_cast<size_t>(3 * D + 0)] = 1.0f;  // "▁a" at frame 3
    // decode_and_assemble is called directly here, so the test itself removes what an earlier run
    // left in the session.
    clear_session_result(l.session);
    ASSERT_EQ(decode_and_assemble(&l.s(), m, frames.data(), 13, D, -1), TRANSCRIBE_OK);
    // Each word mark becomes a blank and the leading one is dropped.
    EXPECT_EQ(l.session->text, "a cd");
    ASSERT_EQ(l.session->tokens.size(), 2u);
    // Frame 12 at 40 ms a frame starts at 480 ms and ends at 520 ms.
    EXPECT_EQ(l.session->tokens[1].t0_ms, 480);
    EXPECT_EQ(l.session->tokens[1].t1_ms, 520);
    // The literal is split because a hex escape takes every hex digit that follows: in "\x81cd"
    // the letters c and d would become part of the number.
    EXPECT_EQ(l.session->tokens[1].text, "\xE2\x96\x81" "cd");
    EXPECT_TRUE(l.session->segments.empty());

    // Turns every frame into a blank again, also clearing the two pieces set above.
    for (int t = 0; t < 13; ++t) {
        std::fill_n(frames.begin() + t * D, D, 0.0f);
        frames[static_cast<size_t>(t * D + 9)] = 1.0f;
    }
    clear_session_result(l.session);
    ASSERT_EQ(decode_and_assemble(&l.s(), m, frames.data(), 13, D, -1), TRANSCRIBE_OK);
    EXPECT_EQ(l.session->text, "");
    EXPECT_TRUE(l.session->tokens.empty());
    // Silence is a valid outcome: the text and the tokens are empty, yet the result is marked as
    // present and keeps its kind.
    EXPECT_EQ(l.session->kind, 4);
    EXPECT_TRUE(l.session->has_result);
}

// ---------------------------------------------------------------------------------------------

TEST(GigaamRun, ShortLongMissingEncoderAndReuse) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    // 25 seconds at 16 kHz are 400000 samples, and 16 more go one millisecond beyond the limit.
    const auto audio = speech_like_audio(400016);
    // One sample less than the window of 400, so there is no frame to encode. The refused run must
    // not leave a result behind.
    EXPECT_EQ(transcribe_run(l.session, audio.data(), 399, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(l.session->has_result);
    {
        EngineLogCapture log({LOG_WARN});
        // Exactly 25 seconds is still within the limit and gives no warning. The next run is over
        // it by a millisecond: it is warned about but still done, and the message shows 25.0
        // because it prints one decimal.
        ASSERT_EQ(transcribe_run(l.session, audio.data(), 400000, nullptr), TRANSCRIBE_OK);
        EXPECT_FALSE(log.contains("gigaam run: audio is")) << log.all();
        ASSERT_EQ(transcribe_run(l.session, audio.data(), 400016, nullptr), TRANSCRIBE_OK);
        EXPECT_TRUE(log.contains("gigaam run: audio is 25.0 s, beyond the ~25 s window")) << log.all();
    }
    // Two runs in a row on one session: the second reuses the scheduler and gives its own result.
    ASSERT_EQ(transcribe_run(l.session, audio.data(), 16000, nullptr), TRANSCRIBE_OK);
    const auto sched = l.s().sched;
    const std::string first = l.session->text;
    // Other audio is run in between, so that the third run, on the first audio again, would show
    // any state carried over from one run to the next.
    ASSERT_EQ(transcribe_run(l.session, audio.data() + 50000, 16000, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().sched, sched);
    ASSERT_EQ(transcribe_run(l.session, audio.data(), 16000, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(l.session->text, first);

    TinySpec none;
    // A model without encoder layers passes the load checks, but its graph has no encoded output.
    // The run has to report this instead of reading a missing tensor.
    none.n_layers = 0;
    none.seed = 23;
    Loaded z;
    ASSERT_EQ(load_file(write_tiny(dir.path(), none), z), TRANSCRIBE_OK);
    EngineLogCapture log;
    EXPECT_EQ(transcribe_run(z.session, audio.data(), 16000, nullptr), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("gigaam: rnnt.encoded missing")) << log.all();
}

// ---------------------------------------------------------------------------------------------

struct Single {
    // A copy of one run's result, needed because the next run on the same session replaces the
    // session's own.
    std::vector<TokenEntry> tokens;
    std::string text;
};

class GigaamBatch : public ::testing::TestWithParam<const char *> {};

// Equal lengths (no masks) and unequal ones (masks on every stage) give the single runs' ids,
// times and texts, utterance by utterance.
TEST_P(GigaamBatch, EqualsSingleRuns) {
    TempDir dir;
    TinySpec spec;
    spec.head = GetParam();
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    // 100 and 60 mel frames: 16240 and 9840 samples.
    for (const std::vector<int> & lengths :
         {std::vector<int>{16000}, std::vector<int>{12000, 12000, 12000}, std::vector<int>{16240, 9840, 20000}}) {
        std::vector<std::vector<float>> audio;
        std::vector<Single> singles;
        for (size_t i = 0; i < lengths.size(); ++i) {
            // The audio seed changes with the position, so utterances of equal length still differ
            // and results in the wrong order are noticed.
            audio.push_back(speech_like_audio(lengths[i], static_cast<uint32_t>(11 + i)));
            ASSERT_EQ(transcribe_run(l.session, audio.back().data(), lengths[i], nullptr), TRANSCRIBE_OK);
            singles.push_back({l.session->tokens, l.session->text});
        }
        std::vector<const float *> ptrs;
        for (const auto & a : audio) ptrs.push_back(a.data());
        // Emptied so that the size check below counts this batch alone.
        l.session->batch_results.clear();
        ASSERT_EQ(run_batch(l.session, ptrs.data(), lengths.data(), static_cast<int32_t>(ptrs.size()),
                            default_run_params()),
                  TRANSCRIBE_OK);
        ASSERT_EQ(l.session->batch_results.size(), lengths.size());
        for (size_t i = 0; i < lengths.size(); ++i) {
            const BatchResult & e = l.session->batch_results[i];
            EXPECT_EQ(e.status, TRANSCRIBE_OK);
            EXPECT_EQ(e.text, singles[i].text) << "utterance " << i;
            // Has to stop the test on a mismatch, because the loop after it indexes both lists
            // with the same k.
            ASSERT_EQ(e.tokens.size(), singles[i].tokens.size()) << "utterance " << i;
            for (size_t k = 0; k < e.tokens.size(); ++k) {
                EXPECT_EQ(e.tokens[k].id, singles[i].tokens[k].id);
                EXPECT_EQ(e.tokens[k].t0_ms, singles[i].tokens[k].t0_ms);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Heads, GigaamBatch, ::testing::Values("rnnt", "ctc"));

// Builds the encoder graph for 100 mel frames without running it and counts its flash attention
// nodes. A graph that could not be built gives -1, which no expected count matches.
int32_t flash_nodes(const GigaamModel & m, const char * backend_name, int32_t batch, bool masks) {
    // The last field is no_alloc: the 4 MiB hold only the descriptions of tensors and graph, never
    // their data.
    ggml_init_params ip{4 * 1024 * 1024, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    const GigaamEncoderGraph g = build_encoder_graph(ctx, m.weights, m.hparams, 100, backend_name, batch, masks);
    int32_t n = g.graph == nullptr ? -1 : 0;
    for (int i = 0; g.graph != nullptr && i < ggml_graph_n_nodes(g.graph); ++i)
        if (ggml_graph_node(g.graph, i)->op == GGML_OP_FLASH_ATTN_EXT) ++n;
    // The graph lives inside this context, so it may be freed only after the nodes have been
    // counted.
    ggml_free(ctx);
    return n;
}

// A backend whose name lacks "CPU" takes flash attention wherever no key mask is needed: the
// encoder frames, single and batched, stay within the reference tolerance of the scores path.
TEST(GigaamFlash, AcceleratedBackendMatchesTheScoresPath) {
    TempDir dir;
    TinySpec spec;
    // Three layers, so a graph that uses flash attention throughout has three such nodes, one a
    // layer.
    spec.n_layers = 3;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    // The runs that serve as the baseline below have to take the scores path, which depends on
    // this name.
    ASSERT_EQ(l.m().backend_name, "CPU");
    const char * accelerated = "TestAccel";
    // The four calls cover the rule: the CPU name gives none, another name gives one a layer for a
    // single run or a batch without masks, and masks bring the count back to none.
    EXPECT_EQ(flash_nodes(l.m(), "CPU", 1, false), 0);
    EXPECT_EQ(flash_nodes(l.m(), accelerated, 1, false), 3);
    EXPECT_EQ(flash_nodes(l.m(), accelerated, 2, false), 3);
    EXPECT_EQ(flash_nodes(l.m(), accelerated, 2, true), 0);

    // Two equal lengths first and a shorter one last, so the first two form a batch without masks
    // and all three a batch with them.
    const std::vector<int> lengths = {16000, 16000, 9840};
    std::vector<std::vector<float>> audio;
    std::vector<std::vector<float>> enc;
    std::vector<Single> singles;
    for (size_t i = 0; i < lengths.size(); ++i) {
        audio.push_back(speech_like_audio(lengths[i], static_cast<uint32_t>(40 + i)));
        ASSERT_EQ(transcribe_run(l.session, audio.back().data(), lengths[i], nullptr), TRANSCRIBE_OK);
        // Copied because the next run overwrites the session's frames.
        enc.push_back(l.s().enc);
        singles.push_back({l.session->tokens, l.session->text});
    }
    ASSERT_GE(singles[0].tokens.size(), 3u) << "the fixture should emit tokens";

    // Only the name changes, while weights and computation stay on the same backend. The graph
    // builder decides by name, so flash attention can be tested without an accelerator.
    l.m().backend_name = accelerated;
    for (size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(transcribe_run(l.session, audio[i].data(), lengths[i], nullptr), TRANSCRIBE_OK);
        expect_all_close(l.s().enc, enc[i], 1e-4f, 1e-4f);
        EXPECT_EQ(l.session->text, singles[i].text);
    }
    // Equal lengths batch without masks (flash); the shorter one adds masks (scores path).
    for (const size_t n : {size_t{2}, size_t{3}}) {
        std::vector<const float *> ptrs;
        for (size_t i = 0; i < n; ++i) ptrs.push_back(audio[i].data());
        l.session->batch_results.clear();
        // lengths has three entries, of which the first n are used.
        ASSERT_EQ(run_batch(l.session, ptrs.data(), lengths.data(), static_cast<int32_t>(n), default_run_params()),
                  TRANSCRIBE_OK);
        ASSERT_EQ(l.session->batch_results.size(), n);
        for (size_t i = 0; i < n; ++i) {
            const BatchResult & e = l.session->batch_results[i];
            EXPECT_EQ(e.status, TRANSCRIBE_OK);
            ASSERT_EQ(e.tokens.size(), singles[i].tokens.size()) << "utterance " << i << " of " << n;
            for (size_t k = 0; k < e.tokens.size(); ++k) EXPECT_EQ(e.tokens[k].id, singles[i].tokens[k].id);
        }
    }
    // Not reached when an ASSERT above fails, which harms no other test because the model belongs
    // to this one.
    l.m().backend_name = "CPU";
}

TEST(GigaamBatchFallback, EmptyUtteranceShortUtteranceAndAbort) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const auto a = speech_like_audio(16000, 3);
    ASSERT_EQ(transcribe_run(l.session, a.data(), 16000, nullptr), TRANSCRIBE_OK);
    const std::string text = l.session->text;
    // All three point to the same audio, so only the sample counts tell the utterances apart, and
    // the first and third must both equal the single run.
    const float * ptrs[3] = {a.data(), a.data(), a.data()};
    // No samples at all, and 300, which is less than one window of 400.
    for (const int32_t bad : {0, 300}) {
        const int32_t counts[3] = {16000, bad, 16000};
        l.session->batch_results.clear();
        // The batch as a whole succeeds; the unusable utterance carries its own error and its
        // neighbours are still transcribed.
        ASSERT_EQ(run_batch(l.session, ptrs, counts, 3, default_run_params()), TRANSCRIBE_OK);
        ASSERT_EQ(l.session->batch_results.size(), 3u);
        EXPECT_EQ(l.session->batch_results[0].text, text);
        EXPECT_EQ(l.session->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_FALSE(l.session->batch_results[1].has_result);
        EXPECT_EQ(l.session->batch_results[2].text, text);
    }
    // A lambda without captures can read a static local, so the counter needs no user pointer. It
    // is set to zero separately because a static keeps its value when the test is repeated in one
    // process.
    static int calls;
    calls = 0;
    // Says no on the first two calls and yes from the third on.
    l.session->abort_callback = [](void *) { return ++calls > 2; };
    const int32_t counts[3] = {16000, 16000, 16000};
    l.session->batch_results.clear();
    EXPECT_EQ(run_batch(l.session, ptrs, counts, 3, default_run_params()), TRANSCRIBE_ERR_ABORTED);
    // The results finished before the abort stay in the list, which is therefore shorter than the
    // batch.
    EXPECT_EQ(l.session->batch_results.size(), 2u);
    // Removed so that the session does not keep a callback that would abort whatever is run on it
    // next.
    l.session->abort_callback = nullptr;
}

}  // namespace
