// Moonshine streaming family: loading and its checks, the embedder, encoder, adapter and decoder
// block by block against the float64 reference in oracle_moonshine_streaming.py, the stream
// operations (pushes of 1 to 16000 samples end in the offline run's transcript), the bounds of
// the position table, and batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api.hpp"
#include "blocks/int8_product.hpp"
#include "debug.hpp"
#include "gguf_writer.hpp"
#include "engine_moonshine_streaming/tiny_moonshine_streaming.hpp"
#include "moonshine_streaming/moonshine_streaming.hpp"
#include "support/engine_fixture.hpp"
#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "support/python_oracle.hpp"
#include "support/speech_like_audio.hpp"
#include "transcribe.h"

using namespace transcribe;
using namespace transcribe::moonshine_streaming;
using orvi::testing::EngineLogCapture;
using orvi::testing::run_audio;
using orvi::testing::ok_or_cut;
using orvi::testing::ScopedEnvVar;
using orvi::testing::speech_like_audio;
using orvi::testing::TempDir;

using namespace orvi::testing::moonshine_streaming;

namespace {

// Builds the model in the caller's builder when keep is given, so that the oracle test can later
// write out the values of the very tensors in the file. The file name depends on the seed alone:
// two specs with the same seed in one directory share a path, and the later write replaces the
// earlier.
std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s,
                                 gguf_writer::GgufBuilder * keep = nullptr) {
    gguf_writer::GgufBuilder local;
    gguf_writer::GgufBuilder & b = keep != nullptr ? *keep : local;
    build_tiny(b, s);
    const auto path = dir / ("moonshine-streaming-" + std::to_string(s.seed) + ".gguf");
    std::string error;
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

// The casts give null for a model or session of another family, and the accessors dereference the
// result at once. Call them only after a load that returned TRANSCRIBE_OK.
struct Loaded : orvi::testing::LoadedModel {
    MoonshineStreamingModel & m() const { return *dynamic_cast<MoonshineStreamingModel *>(model); }
    MoonshineStreamingSession & s() const { return *dynamic_cast<MoonshineStreamingSession *>(session); }
};

// Uses a single thread, so the runs being compared do not differ in how work is divided. The init
// call fills the fields that are not set here, so it has to come before the assignments.
transcribe_status load_file(const std::filesystem::path & path, Loaded & out, int32_t kv_type = 1) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.kv_type = kv_type;
    return orvi::testing::load_with_session(path, out, &sp);
}

// ---------------------------------------------------------------------------------------------

TEST(MoonshineStreamingLoad, DefaultsLimitsAndExtensions) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const MoonshineStreamingHParams & hp = l.m().hparams;
    EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.8f);
    EXPECT_FLOAT_EQ(hp.cmvn_eps, 1e-6f);
    // The encoder is 28 wide and the decoder 32, which is why the adapter's projection, checked at
    // the end, has to be bound.
    EXPECT_EQ(hp.encoder_hidden_size, 28);
    EXPECT_EQ(l.m().max_audio_ms, 64 * 250);
    EXPECT_TRUE(l.m().streaming);
    EXPECT_EQ(l.m().variant, "moonshine-streaming");
    // The extension is recognised by kind and tag together: the family's own tag is refused for a
    // run, and another tag is refused for a stream.
    EXPECT_TRUE(transcribe_model_supports_extension(l.model, TRANSCRIBE_EXT_KIND_STREAM, TRANSCRIBE_TAG_MSST));
    EXPECT_FALSE(transcribe_model_supports_extension(l.model, TRANSCRIBE_EXT_KIND_RUN, TRANSCRIBE_TAG_MSST));
    EXPECT_FALSE(transcribe_model_supports_extension(l.model, TRANSCRIBE_EXT_KIND_STREAM, TRANSCRIBE_TAG_VRST));
    EXPECT_NE(l.m().weights.adapter_proj, nullptr);
}

// Checks the arithmetic helpers on their own, without a model, so that a wrong window or budget
// shows up here and not as a differing transcript.
TEST(MoonshineStreamingLoad, GeometryRules) {
    // Whole 80-sample frames are counted, then a quarter of them rounded up: 400 samples are 5
    // frames and give 2, 16000 samples are 200 frames and give 50. One encoder frame thus spans
    // 320 samples, or 20 ms, the unit the stream tests count in.
    EXPECT_EQ(encoder_frames(80, 80), 1);
    EXPECT_EQ(encoder_frames(5 * 80, 80), 2);
    EXPECT_EQ(encoder_frames(79, 80), 0);
    EXPECT_EQ(encoder_frames(16000, 80), 50);
    std::vector<float> m(16);
    // Both window sizes count the frame itself, so 1 and 1 leave just the diagonal open. A zero in
    // the mask means the position may be attended to.
    fill_swa_mask(4, 1, 1, m.data());
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(m[i * 4 + j] == 0.0f, i == j) << i << "," << j;
    std::vector<float> m6(36);
    fill_swa_mask(6, 3, 2, m6.data());
    // Row 3 with a left size of 3 and a right size of 2 sees frames 1 to 4: two back, itself and
    // one ahead. Frame 0 is three back and frame 5 two ahead, both one step outside.
    for (int j = 0; j < 6; ++j) EXPECT_EQ(m6[3 * 6 + j] == 0.0f, j >= 1 && j <= 4) << j;
    // A 24-layer encoder dumps five blocks spread from first to last, whereas with 8 layers every
    // block is dumped.
    std::vector<int> tapped;
    for (int i = 0; i < 24; ++i)
        if (should_dump_block(i, 24)) tapped.push_back(i);
    EXPECT_EQ(tapped, (std::vector<int>{0, 6, 12, 17, 23}));
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(should_dump_block(i, 8));
    MoonshineStreamingHParams hp;
    hp.frame_len = 80;
    hp.max_position_embeddings = 448;
    // The budget grows with the audio and is cut at the position table: 50 frames give 4 * 80 * 50
    // * 13 / 32000 = 6 after truncation, plus 24, which is 30. For 500 frames the same sum gives
    // 65 + 24 = 89, so the cap of 20 decides.
    EXPECT_EQ(decode_budget(hp, 50), 30);
    hp.max_position_embeddings = 20;
    EXPECT_EQ(decode_budget(hp, 500), 20);
}

// One way to spoil the otherwise valid tiny model: tweak edits the spec before the file is built,
// and message is text the loader must log when it refuses the result. The label becomes the test's
// name, so it is limited to letters, digits and underscores.
struct BadCase {
    const char * label;
    std::function<void(TinySpec &)> tweak;
    const char * message;
};

class MoonshineStreamingBadModel : public ::testing::TestWithParam<BadCase> {};

// The log is captured before the load, since the status is the same for each of the cases and the
// message alone shows which check refused the file. The model pointer must still be null
// afterwards, so there is nothing for the caller to free.
TEST_P(MoonshineStreamingBadModel, IsRefusedWithItsMessage) {
    TempDir dir;
    TinySpec spec;
    GetParam().tweak(spec);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    transcribe_model * model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(write_tiny(dir.path(), spec).c_str(), nullptr, &model),
              TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains(GetParam().message)) << log.all();
}

// Stores f as the spec's builder hook, replacing one set earlier. The edits override or remove
// keys, so they depend on the hook running after the ordinary keys are written.
void keys(TinySpec & s, std::function<void(gguf_writer::GgufBuilder &)> f) { s.tweak = std::move(f); }
constexpr const char * kP = "stt.moonshine_streaming.";
std::string k(const char * name) { return std::string(kP) + name; }

// Some cases sit right at a limit. The frontend type is compared whole, so a trailing blank is
// enough to refuse it; in encoder_narrow two heads of 15 need 30 values and the encoder has 28,
// while a head_dim of 14 would just fit.
INSTANTIATE_TEST_SUITE_P(
    Checks, MoonshineStreamingBadModel,
    ::testing::Values(
        BadCase{"frontend_blank", [](TinySpec & s) { keys(s, [](auto & b) { b.set_string("stt.frontend.type", "raw "); }); },
                "moonshine_streaming: unsupported frontend type \"raw \" (only \"raw\")"},
        BadCase{"windows_float", [](TinySpec & s) { keys(s, [](auto & b) { b.set_f32_array(k("encoder.sliding_windows"), {3, 2, 4, 1}); }); },
                "array element type is not u32/i32"},
        BadCase{"windows_count", [](TinySpec & s) { s.windows = {3, 2, 4}; },
                "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
        BadCase{"proj_missing", [](TinySpec & s) {
                    // The spec leaves the tensor out while the hook sets the flag to true, so the
                    // keys promise a projection that the file does not hold.
                    s.proj = false;
                    keys(s, [](auto & b) { b.set_bool(k("adapter_has_proj"), true); });
                },
                "moonshine_streaming: missing tensor \"adapter.proj.weight\""},
        BadCase{"encoder_narrow", [](TinySpec & s) { keys(s, [](auto & b) { b.set_u32(k("encoder.head_dim"), 15); }); },
                "moonshine_streaming: encoder d_model (28) < n_heads (2) * head_dim (15)"},
        BadCase{"start_missing", [](TinySpec & s) { keys(s, [](auto & b) { b.remove_key(k("decoder_start_token_id")); }); },
                "moonshine_streaming: required KV \"stt.moonshine_streaming.decoder_start_token_id\" missing or wrong type"},
        BadCase{"frame_len_zero", [](TinySpec & s) { keys(s, [](auto & b) { b.set_u32(k("encoder.frame_len"), 0); }); },
                "moonshine_streaming: invalid encoder frame_len=0"},
        BadCase{"heads_zero", [](TinySpec & s) { keys(s, [](auto & b) { b.set_u32(k("decoder.n_heads"), 0); }); },
                "moonshine_streaming: decoder hparams must be positive"},
        BadCase{"layers_past_file",
                [](TinySpec & s) {
                    keys(s, [](auto & b) {
                        // The window list has to grow with the layer count, 2 * 4194304 = 8388608
                        // entries, or the length check would refuse the file first. The tensors
                        // themselves stay those of the small model, so the count is what cannot be
                        // met.
                        b.set_u32(k("encoder.n_layers"), 4194304);
                        b.set_i32_array(k("encoder.sliding_windows"), std::vector<int32_t>(8388608, 2));
                    });
                },
                "moonshine_streaming: encoder n_layers (4194304) needs more tensors than the file holds"},
        BadCase{"tied", [](TinySpec & s) { keys(s, [](auto & b) { b.set_bool(k("decoder.tie_word_embeddings"), true); }); },
                "tie_word_embeddings=true is not supported"},
        BadCase{"hidden_size", [](TinySpec & s) { keys(s, [](auto & b) { b.set_u32(k("encoder_hidden_size"), 30); }); },
                "moonshine_streaming: encoder_hidden_size (30) disagrees with encoder.d_model (28)"}),
    [](const ::testing::TestParamInfo<BadCase> & i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

void write_oracle_cfg(const TempDir & dir, const gguf_writer::GgufBuilder & b, const TinySpec & s) {
    // Assembles the JSON by hand: an object from tensor name to dimensions, in ggml's order with
    // the fastest dimension first. The reference has to reverse them for row-major arrays.
    std::string shapes = "{";
    bool first = true;
    auto add = [&](const std::string & name, std::vector<int64_t> ne) {
        // Tensors the builder does not hold are left out, so an optional one, such as the
        // projection, can be listed below without a condition. The shapes are restated here by
        // hand and must follow any change to the tiny model's layout.
        if (b.values(name) == nullptr) return;
        shapes += std::string(first ? "" : ",") + "\"" + name + "\":[";
        for (size_t i = 0; i < ne.size(); ++i) shapes += (i ? "," : "") + std::to_string(ne[i]);
        shapes += "]";
        first = false;
    };
    // Q is the width of all encoder heads together and may differ from E, so the query, key and
    // value matrices map E to Q and the output matrix maps Q back to E.
    const int64_t E = s.E, Q = s.enc_heads * s.enc_head_dim, D = s.D;
    add("enc.embedder.comp.log_k", {1});
    add("enc.embedder.linear.weight", {s.frame_len, E});
    add("enc.embedder.conv1.weight", {5, E, 2 * E});
    add("enc.embedder.conv1.bias", {2 * E});
    add("enc.embedder.conv2.weight", {5, 2 * E, E});
    add("enc.embedder.conv2.bias", {E});
    add("enc.final_norm.weight", {E});
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        const std::string q = "enc.blocks." + std::to_string(i) + ".";
        add(q + "norm_attn.weight", {E});
        add(q + "norm_ffn.weight", {E});
        for (const char * n : {"q", "k", "v"}) add(q + "attn." + n + ".weight", {E, Q});
        add(q + "attn.out.weight", {Q, E});
        add(q + "ffn.fc1.weight", {E, s.enc_ffn});
        add(q + "ffn.fc1.bias", {s.enc_ffn});
        add(q + "ffn.fc2.weight", {s.enc_ffn, E});
        add(q + "ffn.fc2.bias", {E});
    }
    // Positions are stored at the encoder's width E, one row per encoder frame; the projection
    // then maps E to the decoder's width D.
    add("adapter.pos_emb.weight", {E, s.max_pos});
    add("adapter.proj.weight", {E, D});
    add("dec.token_embd.weight", {D, kV});
    add("dec.lm_head.weight", {D, kV});
    add("dec.final_norm.weight", {D});
    for (int32_t i = 0; i < s.dec_layers; ++i) {
        const std::string q = "dec.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_self", "norm_cross", "norm_ffn"}) add(q + n + ".weight", {D});
        for (const char * a : {"self_attn.", "cross_attn."})
            for (const char * n : {"q", "k", "v", "out"}) add(q + a + n + ".weight", {D, D});
        add(q + "ffn.fc1.weight", {D, 2 * s.dec_ffn});
        add(q + "ffn.fc1.bias", {2 * s.dec_ffn});
        add(q + "ffn.fc2.weight", {s.dec_ffn, D});
        add(q + "ffn.fc2.bias", {D});
    }
    shapes += "}";
    std::string windows = "[";
    for (size_t i = 0; i < s.windows.size(); ++i) windows += (i ? "," : "") + std::to_string(s.windows[i]);
    windows += "]";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Python opens it. The epsilon 1e-6 and the rotary factor 0.8 are repeated as literals
    // and must equal what the model loads, which DefaultsLimitsAndExtensions checks.
    std::ofstream(dir.file("cfg.json")) << "{\"enc_layers\":" << s.enc_layers << ",\"dec_layers\":" << s.dec_layers
                                        << ",\"enc_heads\":" << s.enc_heads << ",\"dec_heads\":" << s.dec_heads
                                        << ",\"dec_ffn\":" << s.dec_ffn << ",\"frame_len\":" << s.frame_len
                                        << ",\"cmvn_eps\":1e-6,\"rope_theta\":10000.0,\"n_rot_dec\":"
                                        << rotary_transformer::rotary_dims(s.D / s.dec_heads, 0.8f)
                                        << ",\"windows\":" << windows << ",\"start\":" << kStart << ",\"eos\":" << kEos
                                        << ",\"max_pos\":" << s.max_pos << ",\"shapes\":" << shapes << "}";
}

// One path through the engine. tolerance bounds the largest relative error of each dumped stage,
// while the token ids must match exactly whatever the tolerance is.
struct OracleCase {
    const char * label;
    ggml_type matrix_type;
    int32_t kv_type;
    bool no_flash;
    int32_t pad_multiple;
    double tolerance;
};

class MoonshineStreamingOracle : public ::testing::TestWithParam<OracleCase> {};

// A Q8_0 file's matrices are repacked for the 8-bit product, the head with them where heads are,
// and the decoder view reads the copies.
void expect_repacked(const MoonshineStreamingModel & m) {
    // The 2 stands for the linear layer and the adapter's projection, 6 for an encoder layer's
    // four attention and two feed-forward matrices, and 10 for a decoder layer's two attentions
    // and feed-forward. Two layers of each kind make 2 + 12 + 20 = 34, or 35 with the head.
    const MoonshineStreamingWeights & w = m.weights;
    const bool head = int8_repacks_heads();
    EXPECT_EQ(m.matrices.int8_count, 2 + 6 * w.enc_layers.size() + 10 * w.dec_layers.size() + (head ? 1 : 0));
    EXPECT_EQ(is_int8_weight(w.lm_head), head);
    // Pointers are compared, not values: a view still holding the tensors from before the
    // repacking would have equal contents but take the slower or wrong product.
    EXPECT_EQ(m.dec_w.lm_head, w.lm_head);
    for (const ggml_tensor * t : {w.linear, w.adapter_proj}) EXPECT_TRUE(is_int8_weight(t)) << t->name;
    for (const MoonshineStreamingEncoderLayerWeights & e : w.enc_layers)
        for (const ggml_tensor * t : {e.q, e.k, e.v, e.out, e.fc1_w, e.fc2_w})
            EXPECT_TRUE(is_int8_weight(t)) << t->name;
    // Has to stop the function on a mismatch, because the loop indexes the view by the position of
    // the weights' layers.
    ASSERT_EQ(m.dec_w.dec_layers.size(), w.dec_layers.size());
    for (size_t i = 0; i < w.dec_layers.size(); ++i) {
        const MoonshineStreamingDecoderLayerWeights & d = w.dec_layers[i];
        for (const ggml_tensor * t :
             {d.self_q, d.self_k, d.self_v, d.self_out, d.cross_q, d.cross_k, d.cross_v, d.cross_out, d.fc1_w, d.fc2_w})
            EXPECT_TRUE(is_int8_weight(t)) << t->name;
        EXPECT_EQ(m.dec_w.dec_layers[i].self_q, d.self_q);
        EXPECT_EQ(m.dec_w.dec_layers[i].fc2_w, d.fc2_w);
    }
}

// Every stage (frame normalisation, compression, linear, both convolutions, each windowed
// encoder layer, the final norm, the adapter, each decoder layer of the first pass and its
// log-probabilities) matches the reference, and the cached greedy ids equal the uncached ones.
TEST_P(MoonshineStreamingOracle, BlocksAndGreedyIdsMatchReference) {
    const OracleCase & c = GetParam();
    TempDir dir, dumps;
    TinySpec spec;
    spec.matrix_type = c.matrix_type;
    spec.pad_multiple = c.pad_multiple;
    // Q8_0 packs 32 values to a block and a row must be a whole number of blocks, so the default
    // encoder width of 28 cannot be used and the sizes below are multiples of 32.
    const bool eight_bit = c.matrix_type == GGML_TYPE_Q8_0;
    if (eight_bit) {
        // Rows of whole 32-value blocks; the convolutions stay in single precision, and the head
        // is in Q8_0 only where it takes the 8-bit product (ggml's rounds its inputs to 8 bits).
        spec.E = 32, spec.enc_head_dim = 16, spec.enc_ffn = 64, spec.frame_len = 64, spec.dec_ffn = 64;
        spec.conv_type = GGML_TYPE_F32;
        spec.head_type = int8_repacks_heads() ? GGML_TYPE_Q8_0 : GGML_TYPE_F32;
    }
    // Kept past the load, because the reference later reads its values and its list of tensors.
    gguf_writer::GgufBuilder builder;
    const auto path = write_tiny(dir.path(), spec, &builder);
    const auto audio = speech_like_audio(12345);  // not a multiple of the frame: padded
    // Declared outside the block since the session, and with it the generated ids, is gone when
    // the block ends.
    std::vector<int32_t> ids;
    {
        ScopedEnvVar flash("TRANSCRIBE_NO_FLASH", c.no_flash ? "1" : nullptr);
        ScopedEnvVar dump("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
        // The dump state is reset after the variables are set and before the model is loaded, and
        // again once they are restored, so this test's directory is picked up and later tests do
        // not go on writing to it.
        dump_reset_for_tests();
        Loaded l;
        ASSERT_EQ(load_file(path, l, c.kv_type), TRANSCRIBE_OK);
        if (eight_bit) expect_repacked(l.m());
        // A run cut off at its token budget is accepted too: with random weights nothing
        // guarantees an end token, and the cut ids can still be compared.
        ASSERT_TRUE(ok_or_cut(run_audio(l, audio)));
        ids = l.s().generated;
        ASSERT_EQ(l.s().tokens.size(), ids.size());
        ASSERT_EQ(l.s().segments.size(), 1u);
        EXPECT_EQ(l.s().segments[0].n_tokens, static_cast<int32_t>(ids.size()));
    }
    dump_reset_for_tests();
    std::string error;
    // The reference works from files alone, so the weights, the audio and the configuration must
    // all be in the directory before Python starts. On failure its log is added to the message.
    ASSERT_TRUE(builder.write_values(dir.path().string(), &error)) << error;
    orvi::testing::write_binary(dir.file("audio.f32"), audio);
    write_oracle_cfg(dir, builder, spec);
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_moonshine_streaming.py",
                                          {dir.path().string()}))
        << orvi::testing::oracle_log(dir);
    std::vector<std::string> taps = {"enc.embedder.cmvn.out", "enc.embedder.comp.out",  "enc.embedder.linear.out",
                                     "enc.embedder.conv1.out", "enc.embedder.conv2.out", "enc.final",
                                     "adapter.out",            "dec.logits"};
    // Block taps depend on the layer counts, so they are appended from the spec; the two-layer
    // model dumps each of its blocks.
    for (int i = 0; i < spec.enc_layers; ++i) taps.push_back("enc.block." + std::to_string(i) + ".out");
    for (int i = 0; i < spec.dec_layers; ++i) taps.push_back("dec.block." + std::to_string(i) + ".out");
    // The engine's dumps and the reference's files share the tap name, the latter with the prefix
    // \"ref.\", so a new tap needs the same name on both sides.
    for (const std::string & t : taps) {
        const auto got = orvi::testing::read_binary<float>(dumps.file(t + ".f32"));
        const auto want = orvi::testing::read_binary<float>(dir.file("ref." + t + ".f32"));
        EXPECT_LE(orvi::testing::max_relative_error(got, want), c.tolerance) << t << " (" << got.size() << " vs " << want.size() << " values)";
    }
    const auto want = orvi::testing::read_binary<int32_t>(dir.file("expected_tokens.i32"));
    // Guards against an empty or near-empty reference, with which the comparison of ids would
    // prove little about the cached steps.
    ASSERT_GE(want.size(), 3u);
    EXPECT_EQ(ids, want);
}

// flash_f32 and softmax_f32 differ only in the attention path, so a failure of one alone points
// there. Half-precision weights and cache carry rounding of their own against the float64
// reference, hence the bound of 2e-2 in place of 1e-4.
INSTANTIATE_TEST_SUITE_P(Paths, MoonshineStreamingOracle,
                         ::testing::Values(OracleCase{"flash_f32", GGML_TYPE_F32, 1, false, -1, 1e-4},
                                           OracleCase{"softmax_f32", GGML_TYPE_F32, 1, true, -1, 1e-4},
                                           OracleCase{"padded_heads", GGML_TYPE_F32, 1, false, 16, 1e-4},
                                           OracleCase{"f16_weights_and_cache", GGML_TYPE_F16, 2, false, -1, 2e-2},
                                           // The 8-bit product rounds its inputs to 16 bits only.
                                           OracleCase{"eight_bit_matrices", GGML_TYPE_Q8_0, 1, false, -1, 1e-4}),
                         [](const ::testing::TestParamInfo<OracleCase> & i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

struct Offline {
    std::vector<int32_t> ids;
    std::string text;
};

// Returns copies, because the next run or stream on the same session overwrites its ids and text.
Offline offline(Loaded & l, const std::vector<float> & audio) {
    EXPECT_TRUE(ok_or_cut(run_audio(l, audio)));
    return {l.s().generated, l.s().text};
}

// Pushes of any size end, after finish, in the offline run's transcript of the same audio (a
// whole number of encoder frames here: a trailing part of a frame is not encoded by a stream).
// Along the way frames are committed one look-ahead frame behind the received audio, every
// revision comes with a changed text, and the stable count never shrinks.
TEST(MoonshineStreamingStream, ChunkedPushesEndInTheOfflineTranscript) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const auto audio = speech_like_audio(16000);
    Offline want;
    {
        EngineLogCapture log{LOG_ERROR, LOG_WARN};
        // The offline answer is taken first on the same session, which also shows that a stream
        // can follow a run.
        want = offline(l, audio);
        // 1 s of audio: a budget of 4 * 80 * 50 * 13 / 32000 + 24 = 30 tokens, below the cap.
        EXPECT_LE(want.ids.size(), 30u);
        // The warning is expected only for a full budget; a transcript that ended by itself may be
        // shorter and logs nothing of the kind.
        if (want.ids.size() == 30u) {
            EXPECT_TRUE(log.contains("decode reached the generation budget (30) before end-of-stream")) << log.all();
        }
    }
    ASSERT_GE(want.ids.size(), 3u);
    // From a push far smaller than a frame to the whole audio at once; 160 samples are half a
    // frame and 1600 are five. For the small pushes the buffer check at the end shows real
    // trimming: with 1 sample at a time at most 3521 samples may be left of the 16000 received.
    for (int chunk : {1, 160, 1600, 16000}) {
        SCOPED_TRACE(chunk);
        StreamExt ext;
        ext.decode_interval_ms = chunk == 1 ? 200 : -1;
        ASSERT_EQ(stream_begin(l.session, nullptr, &ext), TRANSCRIBE_OK);
        // An interval is given in milliseconds and kept in 20 ms frames: 200 ms are 10 frames, and
        // -1 selects the default of 12.
        EXPECT_EQ(l.s().decode_interval_frames, chunk == 1 ? 10 : 12);
        EXPECT_EQ(l.s().lookahead_frames, 1);
        // Context adds up over the layers. Windows of (3, 2) and (4, 1), for example, reach 2 + 3
        // = 5 frames back and 1 + 0 = 1 frame ahead.
        EXPECT_EQ(l.s().left_context_frames, 5);
        // Revision and clocks carry on from one stream of the session to the next, so the checks
        // start from the values found here and not from zero.
        const int32_t revision0 = l.s().stream.revision;
        int32_t last_revision = revision0, last_stable = 0, updates = 0;
        int64_t received_us = l.s().stream.audio_received_us;
        const int64_t processed0_ms = l.s().stream.audio_processed_us / 1000;
        StreamStatus st;
        for (size_t at = 0; at < audio.size(); at += static_cast<size_t>(chunk)) {
            const int32_t n = static_cast<int32_t>(std::min<size_t>(chunk, audio.size() - at));
            // Copied before the push, which may rewrite the session's text in place.
            const std::string before = l.s().text;
            ASSERT_EQ(stream_push(l.session, audio.data() + at, n, &st), TRANSCRIBE_OK) << at;
            // A push raises the revision by one exactly when it reports an update, so a caller may
            // watch either of them.
            EXPECT_EQ(st.updated != 0, st.revision == last_revision + 1) << at;
            if (st.updated != 0) {
                ++updates;
                EXPECT_NE(l.s().text, before);
            }
            last_revision = st.revision;
            EXPECT_GE(l.s().stream.stable_tokens, last_stable);
            last_stable = l.s().stream.stable_tokens;
            // Mirrors the session's clock, which truncates each push separately. One sample is
            // 62.5 microseconds and counts as 62, so 16000 single pushes add up to 992000, or 992
            // ms, where one push of 16000 gives 1000 ms.
            received_us += static_cast<int64_t>(n) * 1000000 / 16000;
            EXPECT_EQ(st.received_ms, received_us / 1000);
            // Committed frames stay one frame (20 ms) of look-ahead behind what arrived.
            const int64_t frames = static_cast<int64_t>(at + n) / 320;
            EXPECT_EQ(st.processed_ms, frames > 1 ? (frames - 1) * 20 : processed0_ms);
            EXPECT_EQ(st.lag_ms, st.received_ms - st.processed_ms);
        }
        // A single push can be decoded and reported once at most, while smaller pushes pass
        // several decode intervals on the way through the 50 frames.
        EXPECT_GE(updates, chunk == 16000 ? 1 : 2);
        ASSERT_EQ(stream_finish(l.session, &st), TRANSCRIBE_OK);
        // Finish raises the revision as well and sets the processed time to the received time, so
        // no lag is left even though the two clocks are counted differently.
        EXPECT_EQ(st.revision, last_revision + 1);
        EXPECT_TRUE(st.updated);
        EXPECT_EQ(st.processed_ms, st.received_ms);
        EXPECT_EQ(st.lag_ms, 0);
        // During the pushes 49 frames at most are committed; finish commits the last one, for
        // which no look-ahead can arrive any more.
        EXPECT_EQ(l.s().committed_frames, 50);
        EXPECT_EQ(l.s().generated, want.ids);
        EXPECT_EQ(l.s().text, want.text);
        // No later transcript can disagree after finish, so the whole of it becomes stable,
        // whatever the agreement depth.
        EXPECT_EQ(l.s().stream.stable_tokens, static_cast<int32_t>(l.s().tokens.size()));
        // The buffer keeps only the context the next slice needs.
        EXPECT_LE(l.s().pcm.size(), static_cast<size_t>(4 + 5 + 2) * 320 + static_cast<size_t>(chunk));
        ASSERT_EQ(stream_reset(l.session), TRANSCRIBE_OK);
    }
    // A reset drops the audio and the commits and the stream goes on: pushes after it start from
    // no audio and end in the same transcript.
    ASSERT_EQ(stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
    StreamStatus st;
    // Audio from another offset, 25 frames of it: if the reset left samples or frames behind, the
    // transcript compared at the end would start with the wrong sound.
    ASSERT_EQ(stream_push(l.session, audio.data() + 5000, 8000, &st), TRANSCRIBE_OK);
    ASSERT_GT(l.s().committed_frames, 0);
    ASSERT_EQ(stream_reset(l.session), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().committed_frames, 0);
    EXPECT_TRUE(l.s().pcm.empty());
    ASSERT_EQ(stream_push(l.session, audio.data(), static_cast<int32_t>(audio.size()), &st), TRANSCRIBE_OK);
    ASSERT_EQ(stream_finish(l.session, &st), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().committed_frames, 50);
    EXPECT_EQ(l.s().generated, want.ids);
    EXPECT_EQ(l.s().text, want.text);
}

// Frames committed slice by slice carry the same cross-attention keys and values as the
// offline encoding of the whole audio; the store and the buffer trimming guard themselves.
TEST(MoonshineStreamingStream, IncrementalStoreMatchesTheOfflineCrossCache) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const auto audio = speech_like_audio(16000, 9);
    ASSERT_TRUE(ok_or_cut(run_audio(l, audio)));
    const int32_t D = 32, T = 50;
    // The cross cache holds 50 frames of 32 values per decoder layer, one layer after the other,
    // so layer 1 starts at float 1600, byte 6400. Reading it as floats relies on load_file's
    // default cache type. It is copied out before the stream uses the session.
    std::vector<std::vector<float>> offline_k(2, std::vector<float>(static_cast<size_t>(T) * D));
    for (size_t layer = 0; layer < 2; ++layer)
        ggml_backend_tensor_get(l.s().kv.kv_cross_k, offline_k[layer].data(), layer * T * D * sizeof(float),
                                offline_k[layer].size() * sizeof(float));
    ASSERT_EQ(stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
    StreamStatus st;
    // Five frames arrive per push, so the stored keys are gathered from several slices, each
    // encoded with only its context around it.
    for (size_t at = 0; at < audio.size(); at += 1600)
        ASSERT_EQ(stream_push(l.session, audio.data() + at, 1600, &st), TRANSCRIBE_OK);
    ASSERT_EQ(stream_finish(l.session, &st), TRANSCRIBE_OK);
    // Compared with a tolerance because a slice and the whole audio go through graphs of different
    // sizes, in which rounding may differ.
    for (size_t layer = 0; layer < 2; ++layer) EXPECT_LE(orvi::testing::max_relative_error(l.s().k_host[layer], offline_k[layer]), 1e-4) << layer;

    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    // The store one frame short of what the decode covers.
    l.s().k_host[0].resize(l.s().k_host[0].size() - D);
    // One frame is 32 values, so the keys shrink from 1600 to 1568 while the values keep 1600. The
    // commit has to notice this before it copies 50 frames out of a store that holds 49.
    EXPECT_EQ(cross_kv_commit(&l.s(), &l.m(), T), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("moonshine_streaming cross_kv_commit: layer 0 size mismatch (K=1568 V=1600, expected 1600)"))
        << log.all();
    // A buffer trimmed one frame further than the next slice needs.
    ASSERT_EQ(stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
    for (size_t at = 0; at < 9600; at += 1600)
        ASSERT_EQ(stream_push(l.session, audio.data() + at, 1600, &st), TRANSCRIBE_OK);
    // Makes sure that trimming has begun, otherwise the samples removed next would not be context
    // that the following slice reaches back to.
    ASSERT_GT(l.s().pcm_start, 0);
    // The samples and the start offset move together, so the buffer still describes itself
    // correctly and the push fails for the lack of left context, not for a wrong offset.
    l.s().pcm.erase(l.s().pcm.begin(), l.s().pcm.begin() + 320);
    l.s().pcm_start += 320;
    EXPECT_EQ(stream_push(l.session, audio.data() + 9600, 1600, &st), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("moonshine_streaming flush: slice underruns trimmed PCM")) << log.all();
    // A commit graph over a cache that was never allocated.
    ggml_init_params ip{ggml_tensor_overhead() * 64 + ggml_graph_overhead_custom(4096, false), nullptr, true};
    // The context is created without tensor data, the last field of its parameters, and has room
    // for 64 tensor headers and a graph. The builder must refuse before it touches the empty
    // cache; the context belongs to the test, which frees it.
    ggml_context * ctx = ggml_init(ip);
    EXPECT_EQ(build_cross_kv_commit_graph(ctx, l.m(), MoonshineKvCache{}, 4).graph, nullptr);
    EXPECT_TRUE(log.contains("moonshine_streaming cross_kv_commit: invalid arg")) << log.all();
    EXPECT_TRUE(log.contains("cache=null)")) << log.all();
    ggml_free(ctx);
}

// With the default depth three transcripts must agree; depth 1 makes everything stable at once.
TEST(MoonshineStreamingStream, StablePrefixNeedsAgreeingTranscripts) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    // The helper is called directly on a session without a stream. Each call also records the
    // transcript it is given, so the order of the calls matters.
    MoonshineStreamingSession & s = l.s();
    EXPECT_EQ(stable_prefix_length(&s, {1, 2, 3}), 0);
    EXPECT_EQ(stable_prefix_length(&s, {1, 2, 4}), 0);
    // The third transcript completes the history: {1, 2, 3}, {1, 2, 4} and {1, 2, 4, 5} share {1,
    // 2}. The two calls before it answered 0 because fewer than three were known.
    EXPECT_EQ(stable_prefix_length(&s, {1, 2, 4, 5}), 2);
    EXPECT_EQ(stable_prefix_length(&s, {1, 2, 4, 5, 6}), 3);  // the oldest is now {1, 2, 4}
    // The result may fall, here from 3 to 0, so the count that must not shrink during a stream is
    // not protected by this function.
    EXPECT_EQ(stable_prefix_length(&s, {7}), 0);
    EXPECT_EQ(s.hypotheses.size(), 3u);
    // With a depth of 1 a transcript has to agree only with itself, so its full length of 4 is
    // returned.
    s.stream.agreement_depth = 1;
    EXPECT_EQ(stable_prefix_length(&s, {4, 5, 6, 7}), 4);
    EXPECT_EQ(s.hypotheses.size(), 3u) << "depth 1 remembers nothing";
}

// A first token that is the end token leaves the result empty and the run answers 0; the
// stream's finish says it holds no result.
TEST(MoonshineStreamingStream, EndTokenFirst) {
    TempDir dir;
    TinySpec spec;
    spec.eos_first = true;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    const auto audio = speech_like_audio(8000);
    EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_OK);
    // The status is TRANSCRIBE_OK although there is no transcript, so callers must look at
    // has_result before they read one.
    EXPECT_FALSE(l.s().has_result);
    ASSERT_EQ(stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
    StreamStatus st;
    // 8000 samples are 25 frames, twice the default decode interval of 12, so the push already has
    // enough audio to be decoded.
    ASSERT_EQ(stream_push(l.session, audio.data(), 8000, &st), TRANSCRIBE_OK);
    ASSERT_EQ(stream_finish(l.session, &st), TRANSCRIBE_OK);
    EXPECT_FALSE(st.updated);
    EXPECT_FALSE(l.s().has_result);
}

// Goes through the rules around a stream rather than its transcript: which calls are refused and
// when, how intervals and clocks are rounded, what a reset keeps, and how the caller's run
// parameters are read.
TEST(MoonshineStreamingStream, ParametersClocksAndCallOrder) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    const auto audio = speech_like_audio(16000);
    StreamStatus st;
    // Before any begin there is no stream, also after a reset: an error, never a division by the
    // frame size.
    ASSERT_EQ(stream_reset(l.session), TRANSCRIBE_OK);
    EXPECT_EQ(stream_push(l.session, audio.data(), 500, &st), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(stream_finish(l.session, &st), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("moonshine_streaming push: no stream has begun on this session")) << log.all();

    StreamExt ext;
    // The size is checked as well as the content: 16 bytes are too few for the extension, and 24
    // are enough to reach the next checks.
    ext.struct_size = 16;
    EXPECT_EQ(stream_check_params(l.model, &ext), TRANSCRIBE_ERR_STRUCT_SIZE);
    ext.struct_size = 24;
    ext.tag = TRANSCRIBE_TAG_VRST;
    EXPECT_EQ(stream_check_params(l.model, &ext), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // The right tag is restored first, so that only the interval can cause the next refusal. -1
    // asks for the default; -2 has no meaning and is refused.
    ext.tag = TRANSCRIBE_TAG_MSST;
    ext.decode_interval_ms = -2;
    EXPECT_EQ(stream_check_params(l.model, &ext), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // Milliseconds are divided by the 20 ms frame and raised to at least one frame: 10 / 20 gives
    // 0 and becomes 1, and 1000 gives 50. Beginning again without a finish in between is allowed.
    for (auto [ms, frames] : {std::pair{0, 1}, {10, 1}, {-1, 12}, {1000, 50}}) {
        ext.decode_interval_ms = ms;
        ASSERT_EQ(stream_begin(l.session, nullptr, &ext), TRANSCRIBE_OK);
        EXPECT_EQ(l.s().decode_interval_frames, frames) << ms;
    }
    // A refused begin ends the stream that was begun before it.
    ext.decode_interval_ms = -2;
    EXPECT_EQ(stream_begin(l.session, nullptr, &ext), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // The same push would have been accepted after the last good begin, so the refusal shows that
    // the old stream did not survive.
    EXPECT_EQ(stream_push(l.session, audio.data(), 500, &st), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    // Each push's microseconds are truncated before they are added.
    ASSERT_EQ(stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
    const int32_t r0 = l.s().stream.revision;
    ASSERT_EQ(stream_finish(l.session, &st), TRANSCRIBE_OK);  // nothing pushed yet
    // Finish counts as a revision even when nothing was received; updated stays false because
    // there is no new text.
    EXPECT_EQ(st.revision, r0 + 1);
    EXPECT_FALSE(st.updated);
    EXPECT_EQ(st.lag_ms, 0);
    ASSERT_EQ(stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
    const int64_t received0 = l.s().stream.audio_received_us;
    ASSERT_EQ(stream_push(l.session, audio.data(), 100, &st), TRANSCRIBE_OK);  // less than a frame
    EXPECT_FALSE(st.updated);
    EXPECT_EQ(l.s().committed_frames, 0);
    // 100 samples at 16 kHz are 6250 microseconds. They count as received at once, although they
    // are less than a frame and none is committed.
    EXPECT_EQ(l.s().stream.audio_received_us - received0, 6250);
    ASSERT_EQ(stream_reset(l.session), TRANSCRIBE_OK);
    // A reset keeps the stream begun, and its clocks: pushes go on from no audio.
    EXPECT_EQ(stream_push(l.session, audio.data(), 100, &st), TRANSCRIBE_OK);
    // 100 and not 200: the samples pushed before the reset are gone, while the received time below
    // adds up over both pushes, 2 * 6250.
    EXPECT_EQ(l.s().pcm.size(), 100u);
    EXPECT_EQ(l.s().stream.audio_received_us - received0, 12500);

    // The run parameters are read up to the size their header gives (a 56-byte record here, in
    // a buffer of exactly that size), and none of the caller's pointers is kept.
    Loaded f;  // a fresh session: its clocks start at zero
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), f), TRANSCRIBE_OK);
    const std::string language = "en";
    // Exactly 56 bytes on the heap, so a memory checker would report a read past the size given in
    // the header; a full structure on the stack would hide it.
    auto bytes = std::make_unique<unsigned char[]>(56);
    transcribe_run_params p = default_run_params();
    p.struct_size = 56;
    p.language = language.c_str();
    p.speculative_tokens = 7;
    std::memcpy(bytes.get(), &p, 56);
    ASSERT_EQ(stream_begin(f.session, reinterpret_cast<const transcribe_run_params *>(bytes.get()), nullptr),
              TRANSCRIBE_OK);
    EXPECT_EQ(f.s().run_params.struct_size, 56u);
    EXPECT_EQ(f.s().run_params.language, nullptr);
    EXPECT_EQ(f.s().run_params.ext, nullptr);
    // The 7 set above lies outside the copied record, so the session must hold the default for
    // this field.
    EXPECT_EQ(f.s().run_params.speculative_tokens, default_run_params().speculative_tokens);
    // 15999 samples are 999937 microseconds after truncation, and the last sample adds 62: 999999,
    // still 999 ms. A full second of audio therefore shows as 999 ms here.
    ASSERT_EQ(stream_push(f.session, audio.data(), 15999, &st), TRANSCRIBE_OK);
    EXPECT_EQ(st.received_ms, 999);
    ASSERT_EQ(stream_push(f.session, audio.data() + 15999, 1, &st), TRANSCRIBE_OK);
    EXPECT_EQ(st.received_ms, 999);
}

// The position table has max_position_embeddings rows (64 frames, 1.28 s here): longer audio
// is refused with the too-long status, by the run and by the stream, before any graph reads
// past the table.
TEST(MoonshineStreamingStream, AudioPastThePositionTableIsTooLong) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    // The two inputs lie on either side of the limit: 20480 samples are exactly 64 frames, rows 0
    // to 63, and 320 more need row 64.
    const auto fits = speech_like_audio(64 * 320), longer = speech_like_audio(64 * 320 + 320);
    EXPECT_TRUE(ok_or_cut(run_audio(l, fits)));
    EXPECT_EQ(run_audio(l, longer), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    // The run before this one succeeded, so the check also shows that a refused run clears the
    // earlier result.
    EXPECT_FALSE(l.s().has_result);
    EXPECT_TRUE(log.contains("moonshine_streaming adapter: encoder frames 0..64 are past the position table (64 frames, "
                             "1280 ms of audio)"))
        << log.all();
    ASSERT_EQ(stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
    StreamStatus st;
    transcribe_status last = TRANSCRIBE_OK;
    // Stops at the first refusal, so last keeps the status that matters.
    for (size_t at = 0; at < longer.size() && last == TRANSCRIBE_OK; at += 1600)
        last = stream_push(l.session, longer.data() + at, static_cast<int32_t>(std::min<size_t>(1600, longer.size() - at)), &st);
    // The 13 pushes hold 65 frames, of which look-ahead lets 64 be committed, just as many as the
    // table has. The refusal may therefore come only when finish commits the last frame.
    if (last == TRANSCRIBE_OK) last = stream_finish(l.session, &st);
    EXPECT_EQ(last, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_LE(l.s().committed_frames, 64);
}

// ---------------------------------------------------------------------------------------------

transcribe_status batch(Loaded & l, const std::vector<std::vector<float>> & audio) {
    // The arrays only point into audio, which must stay alive and unchanged until the batch
    // returns.
    std::vector<const float *> arrays;
    std::vector<int32_t> counts;
    for (const auto & a : audio) {
        // An empty utterance is passed as a null pointer with a count of 0, the form the batch has
        // to refuse for that entry alone.
        arrays.push_back(a.empty() ? nullptr : a.data());
        counts.push_back(static_cast<int32_t>(a.size()));
    }
    // Cleared first, so that the sizes and entries checked by the caller come from this call and
    // not from the previous one.
    l.s().batch_results.clear();
    return moonshine_streaming::run_batch(l.session, arrays.data(), counts.data(), static_cast<int32_t>(audio.size()),
                                          default_run_params());
}

// Runs the same utterances singly, then as a batch on the CPU path, then as a lock-step batch, and
// compares both batches with the single runs. An empty and a too-long utterance sit among the
// others to show that one failure does not stop or shift the rest.
TEST(MoonshineStreamingBatch, EachUtteranceGetsItsSingleRun) {
    TempDir dir;
    TinySpec spec;
    spec.max_pos = 40;  // the lock-step window starts at 32 and grows to 40
    spec.eos_gain = 4.0f;  // two answers end, one reaches its budget
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    const std::vector<std::vector<float>> audio = {speech_like_audio(4000, 3), {}, speech_like_audio(9000, 8),
                                                   speech_like_audio(6400, 4), speech_like_audio(64 * 320, 5)};
    std::vector<Offline> singles;
    std::vector<transcribe_status> statuses;
    for (const auto & a : audio) {
        if (a.empty()) {
            // The empty input is not run; a blank answer and the expected status take its place,
            // so that index i means the same utterance in all the lists.
            singles.push_back({});
            statuses.push_back(TRANSCRIBE_ERR_INVALID_ARGUMENT);
            continue;
        }
        statuses.push_back(run_audio(l, a));
        singles.push_back({l.s().generated, l.s().text});
    }
    // 64 frames against the 40 rows of this model's position table.
    EXPECT_EQ(statuses[4], TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    ASSERT_EQ(batch(l, audio), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().batch_results.size(), audio.size());
    size_t compared = 0;
    for (size_t i = 0; i < audio.size(); ++i) {
        const BatchResult & e = l.s().batch_results[i];
        EXPECT_EQ(e.status, statuses[i]) << i;
        // On this path an utterance that was cut at its budget also has no result, unlike on the
        // lock-step path below.
        EXPECT_EQ(e.has_result, statuses[i] == TRANSCRIBE_OK) << i;
        if (statuses[i] != TRANSCRIBE_OK) {
            EXPECT_TRUE(e.tokens.empty() && e.text.empty()) << i;
            continue;
        }
        std::vector<int32_t> ids;
        for (const TokenEntry & t : e.tokens) ids.push_back(t.id);
        EXPECT_EQ(ids, singles[i].ids) << i;
        EXPECT_EQ(e.text, singles[i].text) << i;
        compared += singles[i].ids.empty() ? 0 : 1;
    }
    // Entries without tokens agree trivially, so at least two real transcripts are required.
    EXPECT_GE(compared, 2u) << "the fixture should give several transcripts";

    // Only the recorded kind is changed, to make run_batch choose its lock-step path; the weights
    // stay where they were loaded. It is set back at the end, before the model is torn down.
    l.m().backend_set.primary_kind = BACKEND_KIND_GPU;
    ASSERT_EQ(batch(l, audio), TRANSCRIBE_OK);
    // The cache has a row for each of the five inputs, including the two that fail.
    EXPECT_EQ(l.s().kv.n_batch, 5) << "the lock-step decode ran on the batched cache";
    EXPECT_EQ(l.s().kv.n_ctx, 40);
    ASSERT_EQ(l.s().batch_results.size(), audio.size());
    for (size_t i = 0; i < audio.size(); ++i) {
        const BatchResult & e = l.s().batch_results[i];
        if (!ok_or_cut(statuses[i])) {
            EXPECT_EQ(e.status, statuses[i]) << i;
            EXPECT_FALSE(e.has_result);
            continue;
        }
        // The lock step runs to the position cap, the single run to its budget: they agree on
        // the budget's prefix.
        const auto & got = l.s().batch_generated[i];
        // Must hold before the next line, which takes that many ids from the start of got. A
        // budget here is 25 to 27 tokens, so an utterance without an end token goes on past it, up
        // to 40.
        ASSERT_GE(got.size(), singles[i].ids.size()) << i;
        EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + static_cast<int64_t>(singles[i].ids.size())),
                  singles[i].ids)
            << i;
        EXPECT_TRUE(e.has_result);
        // 40 ids mean that the position cap ended the decode, which is reported as truncated but
        // still with a result.
        EXPECT_EQ(e.status, got.size() == 40u ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK);
        if (statuses[i] == TRANSCRIBE_OK) {  // ended before the budget: the same answer whole
            EXPECT_EQ(got, singles[i].ids) << i;
            EXPECT_EQ(e.text, singles[i].text) << i;
        }
    }
    // The teardown should see the kind the model was loaded with.
    l.m().backend_set.primary_kind = BACKEND_KIND_CPU;
}

}  // namespace
