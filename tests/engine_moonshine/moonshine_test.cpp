// Moonshine family: loading and its checks, the encoder and decoder block by block against the
// float64 reference in oracle_moonshine.py, the run's cache and result rules, and batches (in
// turn on the CPU, in lock step when the backend counts as a GPU).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api.hpp"
#include "blocks/int8_product.hpp"
#include "debug.hpp"
#include "gguf_writer.hpp"
#include "engine_moonshine/tiny_moonshine.hpp"
#include "moonshine/moonshine.hpp"
#include "support/engine_fixture.hpp"
#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "support/python_oracle.hpp"
#include "support/speech_like_audio.hpp"
#include "transcribe.h"

using namespace transcribe;
using namespace transcribe::moonshine;
using orvi::testing::EngineLogCapture;
using orvi::testing::run_audio;
using orvi::testing::ok_or_cut;
using orvi::testing::ScopedEnvVar;
using orvi::testing::speech_like_audio;
using orvi::testing::TempDir;

using namespace orvi::testing::moonshine;

namespace {

// Builds the spec's model and writes it into dir. Pass keep when the tensor values are needed
// after the write, as the oracle test does. The file name carries only the seed, so two specs with
// the same seed in one directory share a path and the later write replaces the earlier file.
std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s,
                                 gguf_writer::GgufBuilder * keep = nullptr) {
    gguf_writer::GgufBuilder local;
    gguf_writer::GgufBuilder & b = keep != nullptr ? *keep : local;
    build_tiny(b, s);
    const auto path = dir / ("moonshine-" + std::to_string(s.seed) + ".gguf");
    std::string error;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function has one to return. The path comes back even when the write failed.
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

// Gives the tests the family's own types behind the public handles. Both accessors dereference the
// cast's result, so use them only after a load that returned TRANSCRIBE_OK.
struct Loaded : orvi::testing::LoadedModel {
    MoonshineModel & m() const { return *dynamic_cast<MoonshineModel *>(model); }
    MoonshineSession & s() const { return *dynamic_cast<MoonshineSession *>(session); }
};

// Loads a file and opens a session on one thread. kv_type 2 asks for a half-precision cache;
// flash_attn turns flash attention off for the cases that need the plain softmax path.
transcribe_status load_file(const std::filesystem::path & path, Loaded & out, int32_t kv_type = 1,
                            int32_t flash_attn = TRANSCRIBE_FLASH_DEFAULT) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.kv_type = kv_type;
    sp.flash_attn = flash_attn;
    return orvi::testing::load_with_session(path, out, &sp);
}

// ---------------------------------------------------------------------------------------------

TEST(MoonshineLoad, DefaultsLimitsAndRegistryEntry) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const MoonshineHParams & hp = l.m().hparams;
    EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.9f);
    EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
    EXPECT_FALSE(hp.attention_bias);
    EXPECT_EQ(hp.pad_head_dim_to_multiple_of, 0);
    EXPECT_TRUE(hp.tie_word_embeddings);
    EXPECT_EQ(hp.groupnorm_num_groups, 1);
    EXPECT_FLOAT_EQ(hp.groupnorm_eps, 1e-5f);
    EXPECT_EQ(hp.enc_n_kv_heads, hp.enc_n_heads);
    // 24 is the fixture's position cap, the same one that cuts the run in RefusalsAndCap, so the
    // limit here is 6000 ms.
    EXPECT_EQ(l.m().max_audio_ms, 24 * 250);
    EXPECT_EQ(std::string(transcribe_model_name(l.model)), "moonshine");
    EXPECT_TRUE(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_ABORT));
    EXPECT_FALSE(l.m().translate);
    // No extension block is accepted for runs.
    EXPECT_FALSE(transcribe_model_supports_extension(l.model, TRANSCRIBE_EXT_KIND_RUN, TRANSCRIBE_TAG_WHRN));
}

// Each unpadded convolution turns n into (n - kernel) / stride + 1, rounded down, or into nothing
// when n is below the kernel. 16000 samples become 249, then 81, then 40 frames.
TEST(MoonshineLoad, EncoderLengthRule) {
    MoonshineHParams hp;
    hp.conv_kernel_sizes = {127, 7, 3};
    hp.conv_strides = {64, 3, 2};
    EXPECT_EQ(encoder_length(hp, 16000), 40);
    // The two sides of the shortest usable input: 895 samples give 13, 3 and 1, while 894 give 12
    // and 2, and 2 is less than the last kernel of 3.
    EXPECT_EQ(encoder_length(hp, 894), 0);
    EXPECT_EQ(encoder_length(hp, 895), 1);
    EXPECT_EQ(encoder_length(hp, 0), 0);
    hp.conv_strides = {64, 0, 2};  // never divides by a zero stride
    EXPECT_EQ(encoder_length(hp, 16000), 0);
    // The share of the head width is rounded down to an even number, as rotary dimensions come in
    // pairs: 36 * 0.9 = 32.4 gives 32, and 15 gives 14.
    EXPECT_EQ(rotary_dims(36, 0.9f), 32);
    EXPECT_EQ(rotary_dims(15, 1.0f), 14);
    // Rounded up to the next multiple, 3 * 16 = 48; a multiple of 0 means no padding.
    EXPECT_EQ(padded_head_width(36, 16), 48);
    EXPECT_EQ(padded_head_width(36, 0), 36);
}

// One way to spoil the fixture. The label becomes part of the gtest name, so it must be unique and
// made of letters, digits and underscores. The message need only be contained in the log, so a
// case may give just the telling part.
struct BadCase {
    const char * label;
    std::function<void(TinySpec &)> tweak;
    const char * message;
};

class MoonshineBadModel : public ::testing::TestWithParam<BadCase> {};

// All cases share one status, so the message is what proves that the intended check refused the
// file and not some other one.
TEST_P(MoonshineBadModel, IsRefusedWithItsMessage) {
    TempDir dir;
    TinySpec spec;
    GetParam().tweak(spec);
    // Must exist before the load, whose messages it collects.
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    transcribe_model * model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(write_tiny(dir.path(), spec).c_str(), nullptr, &model),
              TRANSCRIBE_ERR_GGUF_LOAD);
    // A refused load hands out no model, so there is nothing to free here.
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains(GetParam().message)) << log.all();
}

// For cases that spoil the file's keys instead of the spec's widths. It replaces a tweak set
// earlier rather than adding to it.
void keys(TinySpec & s, std::function<void(gguf_writer::GgufBuilder &)> f) { s.tweak = std::move(f); }

// Several cases sit right on a limit: a start token of 20 is the first id outside a 20-entry
// vocabulary, and 4294967295 is the unsigned form of -1. "got 6" in stem_floats is GGUF's type
// number for a 32-bit float. heads_int32 keeps a sensible value but stores it signed, which counts
// as the wrong type. In fc1_shape the decoder's first feed-forward matrix needs 80 outputs, twice
// the width of 40, because it also carries the gate.
INSTANTIATE_TEST_SUITE_P(
    Checks, MoonshineBadModel,
    ::testing::Values(
        BadCase{"rotary_high", [](TinySpec & s) { keys(s, [](auto & b) { b.set_f32("stt.moonshine.partial_rotary_factor", 1.5f); }); },
                "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        BadCase{"rotary_zero", [](TinySpec & s) { keys(s, [](auto & b) { b.set_f32("stt.moonshine.partial_rotary_factor", 0.0f); }); },
                "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
        BadCase{"heads_int32", [](TinySpec & s) { keys(s, [](auto & b) { b.set_i32("stt.moonshine.encoder.n_heads", 2); }); },
                "moonshine: required KV \"stt.moonshine.encoder.n_heads\" missing or wrong type"},
        BadCase{"channels", [](TinySpec & s) { s.channels = {32, 40, 40}; },
                "moonshine: conv stem channels [32, 40, 40] disagree with enc_d_model=32"},
        BadCase{"stem_entries", [](TinySpec & s) { s.strides = {16, 3}; },
                "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=3, strides=2)"},
        BadCase{"stride_zero", [](TinySpec & s) { s.strides = {16, 0, 2}; }, "moonshine: conv stem entry 1 must be positive"},
        BadCase{"kernel_negative",
                [](TinySpec & s) { keys(s, [](auto & b) { b.set_i32_array("stt.moonshine.conv_stem.kernel_sizes", {31, 5, -3}); }); },
                "moonshine: conv stem entry 2 must be positive"},
        BadCase{"stem_floats", [](TinySpec & s) { keys(s, [](auto & b) { b.set_f32_array("stt.moonshine.conv_stem.strides", {16, 3, 2}); }); },
                "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32 (got 6)"},
        BadCase{"eos_unset", [](TinySpec & s) { keys(s, [](auto & b) { b.set_u32("stt.moonshine.eos_token_id", 4294967295u); }); },
                "moonshine: special token IDs must be set"},
        BadCase{"start_past_vocab", [](TinySpec & s) { keys(s, [](auto & b) { b.set_u32("stt.moonshine.decoder_start_token_id", 20); }); },
                "moonshine: special token IDs must be below vocab_size (20)"},
        BadCase{"layers_past_file",
                [](TinySpec & s) { keys(s, [](auto & b) { b.set_u32("stt.moonshine.decoder.n_layers", 67108865); }); },
                "moonshine: decoder n_layers (67108865) needs more tensors than the file holds"},
        BadCase{"pad_multiple", [](TinySpec & s) { s.pad_multiple = 1 << 20; },
                "moonshine: invalid pad_head_dim_to_multiple_of=1048576 (expected 0 to 1024)"},
        BadCase{"heads_divide", [](TinySpec & s) { s.dec_heads = 5; }, "moonshine: dec d_model (32) not divisible by n_heads (5)"},
        BadCase{"frontend", [](TinySpec & s) { keys(s, [](auto & b) { b.set_string("stt.frontend.type", "mel"); }); },
                "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
        BadCase{"groups", [](TinySpec & s) { keys(s, [](auto & b) { b.set_u32("stt.moonshine.conv_stem.groupnorm_num_groups", 2); }); },
                "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
        BadCase{"untied", [](TinySpec & s) { keys(s, [](auto & b) { b.set_bool("stt.moonshine.decoder.tie_word_embeddings", false); }); },
                "tie_word_embeddings=false is not supported"},
        BadCase{"fc1_shape", [](TinySpec & s) { s.narrow_fc1 = true; },
                "moonshine: tensor \"dec.blocks.0.ffn.fc1.weight\" shape mismatch: expected ne[1]=80, got 40"}),
    [](const ::testing::TestParamInfo<BadCase> & i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

void write_oracle_cfg(const TempDir & dir, const gguf_writer::GgufBuilder & b, const TinySpec & s) {
    // The JSON is put together by hand and tells the reference script the shape of each raw value
    // file. An entry reads "name":[32,40], with the extents in ggml's order, fastest-running
    // first.
    std::string shapes = "{";
    bool first = true;
    // Every tensor of the file, with its extents from the spec's table.
    auto add = [&](const std::string & name, std::vector<int64_t> ne) {
        // Names the builder does not hold are left out. The return comes before first is cleared,
        // so a skipped tensor cannot leave a stray comma at the start of the object.
        if (b.values(name) == nullptr) return;
        shapes += std::string(first ? "" : ",") + "\"" + name + "\":[";
        for (size_t i = 0; i < ne.size(); ++i) shapes += (i ? "," : "") + std::to_string(ne[i]);
        shapes += "]";
        first = false;
    };
    const int64_t D = s.D;
    // Extents are kernel, input channels, output channels; the first layer reads the raw waveform,
    // hence its single input channel.
    add("enc.conv.0.weight", {s.kernels[0], 1, s.channels[0]});
    add("enc.conv.1.weight", {s.kernels[1], s.channels[0], s.channels[1]});
    add("enc.conv.1.bias", {s.channels[1]});
    add("enc.conv.2.weight", {s.kernels[2], s.channels[1], s.channels[2]});
    add("enc.conv.2.bias", {s.channels[2]});
    for (const char * n : {"enc.conv.norm.weight", "enc.conv.norm.bias", "enc.final_norm.weight", "dec.final_norm.weight"})
        add(n, {D});
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        const std::string q = "enc.blocks." + std::to_string(i) + ".";
        add(q + "norm_attn.weight", {D});
        add(q + "norm_ffn.weight", {D});
        for (const char * n : {"q", "k", "v", "out"}) add(q + "attn." + n + ".weight", {D, D});
        add(q + "ffn.fc1.weight", {D, s.enc_ffn});
        add(q + "ffn.fc1.bias", {s.enc_ffn});
        add(q + "ffn.fc2.weight", {s.enc_ffn, D});
        add(q + "ffn.fc2.bias", {D});
    }
    // Listed once although it is used twice: the embedding table is also the output head.
    add("dec.token_embd.weight", {D, kV});
    for (int32_t i = 0; i < s.dec_layers; ++i) {
        const std::string q = "dec.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_self", "norm_cross", "norm_ffn"}) add(q + n + ".weight", {D});
        for (const char * a : {"self_attn.", "cross_attn."})
            for (const char * n : {"q", "k", "v", "out"}) add(q + a + n + ".weight", {D, D});
        // The decoder's first matrix yields two halves of dec_ffn values, one gating the other, so
        // the second matrix takes only dec_ffn inputs. The encoder's feed-forward above has no
        // such doubling.
        add(q + "ffn.fc1.weight", {D, 2 * s.dec_ffn});
        add(q + "ffn.fc1.bias", {2 * s.dec_ffn});
        add(q + "ffn.fc2.weight", {s.dec_ffn, D});
        add(q + "ffn.fc2.bias", {D});
    }
    shapes += "}";
    // The rotary factor, rope base and norm epsilon are written out here and must stay equal to
    // what the model file says. The rotary counts come from the head width before padding: 32 / 2
    // = 16 gives 14.4, so 14. The stream is a temporary that closes at the end of the statement,
    // so the file is complete before the script starts.
    std::ofstream(dir.file("cfg.json")) << "{\"enc_layers\":" << s.enc_layers << ",\"dec_layers\":" << s.dec_layers
                                       << ",\"enc_heads\":" << s.enc_heads << ",\"dec_heads\":" << s.dec_heads
                                       << ",\"dec_ffn\":" << s.dec_ffn << ",\"rope_theta\":10000.0"
                                       << ",\"n_rot_enc\":" << rotary_dims(s.D / s.enc_heads, 0.9f)
                                       << ",\"n_rot_dec\":" << rotary_dims(s.D / s.dec_heads, 0.9f)
                                       << ",\"gn_eps\":1e-5,\"strides\":[" << s.strides[0] << "," << s.strides[1]
                                       << "," << s.strides[2] << "],\"start\":" << kStart << ",\"eos\":" << kEos
                                       << ",\"max_pos\":" << s.max_pos << ",\"shapes\":" << shapes << "}";
}

// One path through the engine: weight type, cache type, attention variant, head layout, and the
// largest relative error a block's output may show against the reference.
struct OracleCase {
    const char * label;
    ggml_type matrix_type;
    int32_t kv_type;
    bool no_flash;
    int32_t dec_heads;
    int32_t pad_multiple;
    double tolerance;
};

class MoonshineOracle : public ::testing::TestWithParam<OracleCase> {};

// A Q8_0 file's layer matrices are repacked for the 8-bit product, and the tied table with them
// where heads are (its rows then read from the copy).
void expect_repacked(const MoonshineModel & m) {
    // Checks both the total and the single tensors: the total would miss a wrong matrix being
    // repacked in place of a right one, and the loops would miss an extra one.
    const MoonshineWeights & w = m.weights;
    const bool table = int8_repacks_heads();
    // Six matrices in an encoder layer (four attention, two feed-forward) and ten in a decoder
    // layer, which has two attentions. Two layers of each would make 12 + 20 = 32, or 33 with the
    // table.
    EXPECT_EQ(m.matrices.int8_count, 6 * w.enc_layers.size() + 10 * w.dec_layers.size() + (table ? 1 : 0));
    EXPECT_EQ(is_int8_weight(w.token_embd), table);
    for (const MoonshineEncoderLayerWeights & e : w.enc_layers)
        for (const ggml_tensor * t : {e.q, e.k, e.v, e.out, e.fc1_w, e.fc2_w})
            EXPECT_TRUE(is_int8_weight(t)) << t->name;
    for (const MoonshineDecoderLayerWeights & d : w.dec_layers)
        for (const ggml_tensor * t :
             {d.self_q, d.self_k, d.self_v, d.self_out, d.cross_q, d.cross_k, d.cross_v, d.cross_out, d.fc1_w, d.fc2_w})
            EXPECT_TRUE(is_int8_weight(t)) << t->name;
}

// Every block's output (stem stages, each encoder layer, the final norm, the first decoder pass
// with each layer and the head) matches the reference, and the cached greedy decode emits the
// reference's uncached greedy ids; the fixed-window step path emits the same ids.
TEST_P(MoonshineOracle, BlocksAndGreedyIdsMatchReference) {
    const OracleCase & c = GetParam();
    // The engine's dumps go to a directory of their own, apart from the model, the reference's
    // inputs and its results.
    TempDir dir, dumps;
    TinySpec spec;
    const bool eight_bit = c.matrix_type == GGML_TYPE_Q8_0;
    spec.matrix_type = c.matrix_type;
    spec.conv_type = eight_bit ? GGML_TYPE_F32 : c.matrix_type;
    if (eight_bit) {
        // The second feed-forward matrix has rows as long as the feed-forward width, and 40 is not
        // a multiple of 32.
        spec.enc_ffn = spec.dec_ffn = 64;  // rows of whole 32-value blocks
        // The head in Q8_0 only where it takes the 8-bit product: ggml's rounds its inputs to 8 bits.
        spec.table_type = int8_repacks_heads() ? GGML_TYPE_Q8_0 : GGML_TYPE_F32;
    }
    spec.dec_heads = c.dec_heads;
    spec.pad_multiple = c.pad_multiple;
    // Kept past the write, because the reference must compute with the very values that went into
    // the model file.
    gguf_writer::GgufBuilder builder;
    const auto path = write_tiny(dir.path(), spec, &builder);
    std::vector<int32_t> dumped_ids;
    const auto audio = speech_like_audio(4000);
    {
        // The dump state is reset after each change of the variable: here once it is set, and
        // again after the block has restored it, so that the later run in this test does not dump.
        ScopedEnvVar dump("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
        dump_reset_for_tests();
        Loaded l;
        ASSERT_EQ(load_file(path, l, c.kv_type, c.no_flash ? TRANSCRIBE_FLASH_OFF : TRANSCRIBE_FLASH_DEFAULT),
                  TRANSCRIBE_OK);
        EXPECT_EQ(l.s().flash_dec, !c.no_flash);
        if (eight_bit) expect_repacked(l.m());
        ASSERT_TRUE(ok_or_cut(run_audio(l, audio)));
        // Copied out because the session ends with this block.
        dumped_ids = l.s().generated;
    }
    dump_reset_for_tests();

    std::string error;
    // The values, the audio and the configuration must all be on disk before the script runs.
    ASSERT_TRUE(builder.write_values(dir.path().string(), &error)) << error;
    orvi::testing::write_binary(dir.file("audio.f32"), audio);
    write_oracle_cfg(dir, builder, spec);
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_moonshine.py",
                                          {dir.path().string()}))
        << orvi::testing::oracle_log(dir);
    // Every name stands for two files: the engine's dump under that name, and the script's result
    // with "ref." in front.
    std::vector<std::string> taps = {"enc.conv1.out", "enc.groupnorm.out", "enc.conv2.out", "enc.conv3.out",
                                     "enc.final", "dec.logits_raw", "dec.logits"};
    for (int i = 0; i < spec.enc_layers; ++i) taps.push_back("enc.block." + std::to_string(i) + ".out");
    for (int i = 0; i < spec.dec_layers; ++i) taps.push_back("dec.block." + std::to_string(i) + ".out");
    for (const std::string & t : taps) {
        const auto got = orvi::testing::read_binary<float>(dumps.file(t + ".f32"));
        const auto want = orvi::testing::read_binary<float>(dir.file("ref." + t + ".f32"));
        EXPECT_LE(orvi::testing::max_relative_error(got, want), c.tolerance) << t << " (" << got.size() << " vs " << want.size() << " values)";
    }
    const auto want = orvi::testing::read_binary<int32_t>(dir.file("expected_tokens.i32"));
    // A run of one token would never read back a cached row, so a short result would prove little
    // about the cache.
    ASSERT_GE(want.size(), 3u) << "the fixture should generate several tokens";
    EXPECT_EQ(dumped_ids, want);

    // The fixed-window step graph (the GPU-class path) gives the same ids.
    {
        Loaded l;
        ASSERT_EQ(load_file(path, l, c.kv_type, c.no_flash ? TRANSCRIBE_FLASH_OFF : TRANSCRIBE_FLASH_DEFAULT),
                  TRANSCRIBE_OK);
        // Changes only which decode path is chosen; the arithmetic still runs on the CPU. It has
        // to follow the load, which creates the model.
        l.m().backend_set.primary_kind = BACKEND_KIND_GPU;
        const transcribe_status st = run_audio(l, audio);
        ASSERT_TRUE(ok_or_cut(st));
        EXPECT_EQ(l.s().generated, want);
        // The run counts as truncated exactly when it filled every position without meeting the
        // end token.
        EXPECT_EQ(st == TRANSCRIBE_ERR_TRUNCATED, static_cast<int32_t>(want.size()) == spec.max_pos);
        // Put back before the model is freed, so that teardown sees the kind it was loaded with.
        l.m().backend_set.primary_kind = BACKEND_KIND_CPU;
    }
}

// The padded cases use four heads, whose width of 32 / 4 = 8 grows to 16. Half precision rounds
// each value by up to about 5e-4 of its size, and that builds up over the layers, hence the far
// wider bound for the F16 case.
INSTANTIATE_TEST_SUITE_P(Paths, MoonshineOracle,
                         ::testing::Values(OracleCase{"flash_f32", GGML_TYPE_F32, 1, false, 2, -1, 1e-4},
                                           OracleCase{"softmax_f32", GGML_TYPE_F32, 1, true, 2, -1, 1e-4},
                                           OracleCase{"padded_heads", GGML_TYPE_F32, 1, false, 4, 16, 1e-4},
                                           OracleCase{"softmax_padded", GGML_TYPE_F32, 1, true, 4, 16, 1e-4},
                                           OracleCase{"f16_weights_and_cache", GGML_TYPE_F16, 2, false, 2, -1, 2e-2},
                                           // The 8-bit product rounds its inputs to 16 bits only.
                                           OracleCase{"eight_bit_matrices", GGML_TYPE_Q8_0, 1, false, 2, -1, 1e-4}),
                         [](const ::testing::TestParamInfo<OracleCase> & i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

TEST(MoonshineRun, CacheIsKeptForTheSameLengthAndRenewedForAnother) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l, 2), TRANSCRIBE_OK);
    const auto a = speech_like_audio(4000), b = speech_like_audio(6000, 5);
    ASSERT_TRUE(ok_or_cut(run_audio(l, a)));
    EXPECT_EQ(l.s().kv.kv_self_k->type, GGML_TYPE_F16) << "kv_type 2 gives a half-precision cache";
    // 4000 samples pass kernels 31, 5 and 3 with strides 16, 3 and 2 as 249, 82 and 40 frames.
    EXPECT_EQ(l.s().kv.T_enc, 40);
    EXPECT_EQ(l.s().kv.n_ctx, 24);
    // Copies, since the next run overwrites the session's ids and text.
    const std::vector<int32_t> first = l.s().generated;
    const std::string text = l.s().text;
    // The address serves as identity: if it is the same after the second run, that run took over
    // the existing cache.
    ggml_backend_buffer_t buffer = l.s().kv.buffer;
    ASSERT_TRUE(ok_or_cut(run_audio(l, a)));
    EXPECT_EQ(l.s().kv.buffer, buffer) << "same encoder length: the cache is reused";
    EXPECT_EQ(l.s().generated, first) << "stale cache rows are never read";
    EXPECT_EQ(l.s().text, text);
    ASSERT_TRUE(ok_or_cut(run_audio(l, b)));
    // The longer audio needs more encoder frames than the kept cache was laid out for, so the
    // cache must follow the new length.
    EXPECT_EQ(l.s().kv.T_enc, encoder_length(l.m().hparams, 6000));
    // The text is the decoded ids with one leading blank cut.
    ASSERT_FALSE(l.s().generated.empty());
    std::string want = l.m().tok.decode(l.s().generated.data(), static_cast<int32_t>(l.s().generated.size()));
    ASSERT_FALSE(want.empty());
    // Only one blank goes, the one that the first piece's word-start mark decodes to.
    if (want.front() == ' ') want.erase(0, 1);
    EXPECT_EQ(std::string(transcribe_result_text(l.session)), want);
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].text, want);
}

// A factor that leaves fewer than two rotary dimensions rotates nothing; the run ends (it used
// to spin for ever in the rotation).
TEST(MoonshineRun, RotaryFactorBelowOnePair) {
    TempDir dir;
    TinySpec spec;
    spec.tweak = [](gguf_writer::GgufBuilder & b) { b.set_f32("stt.moonshine.partial_rotary_factor", 0.05f); };
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    // 16 * 0.05 = 0.8, which leaves no whole pair.
    EXPECT_EQ(rotary_dims(16, 0.05f), 0);
    EXPECT_TRUE(ok_or_cut(run_audio(l, speech_like_audio(4000))));
}

// An utterance whose first token is the end token: an empty result in a single run and in
// turn, one segment with empty text in the lock step.
TEST(MoonshineRun, EndTokenFirstGivesAnEmptyResult) {
    TempDir dir;
    TinySpec spec;
    spec.eos_first = true;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    const auto audio = speech_like_audio(4000);
    EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_OK);
    // The status is still TRANSCRIBE_OK, so a caller tells silence from text by has_result, not by
    // the status.
    EXPECT_FALSE(l.s().has_result);
    EXPECT_TRUE(l.s().segments.empty());
    const float * arrays[2] = {audio.data(), audio.data()};
    const int32_t counts[2] = {4000, 4000};
    // The model still counts as a CPU model here, so the two utterances are decoded one after the
    // other.
    ASSERT_EQ(moonshine::run_batch(l.session, arrays, counts, 2, default_run_params()), TRANSCRIBE_OK);
    for (const BatchResult & e : l.s().batch_results) {
        EXPECT_EQ(e.status, TRANSCRIBE_OK);
        EXPECT_FALSE(e.has_result);
        EXPECT_TRUE(e.segments.empty());
    }
    // Emptied so that the loop below can only see entries of the lock-step call.
    l.s().batch_results.clear();
    l.m().backend_set.primary_kind = BACKEND_KIND_GPU;
    ASSERT_EQ(moonshine::run_batch(l.session, arrays, counts, 2, default_run_params()), TRANSCRIBE_OK);
    for (const BatchResult & e : l.s().batch_results) {
        EXPECT_EQ(e.status, TRANSCRIBE_OK);
        // Unlike the decode in turn, the lock step reports a result here, made of one segment
        // without text.
        EXPECT_TRUE(e.has_result);
        ASSERT_EQ(e.segments.size(), 1u);
        EXPECT_EQ(e.segments[0].text, "");
    }
    l.m().backend_set.primary_kind = BACKEND_KIND_CPU;
}

TEST(MoonshineRun, RefusalsAndCap) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    // The fixture never ends by itself: the run stops at the position cap with its text.
    EXPECT_EQ(run_audio(l, speech_like_audio(4000)), TRANSCRIBE_ERR_TRUNCATED);
    // One token for each of the 24 positions.
    EXPECT_EQ(l.s().generated.size(), 24u);
    EXPECT_TRUE(l.s().has_result);
    EXPECT_TRUE(l.s().truncated);
    EXPECT_TRUE(log.contains("moonshine run: output truncated at 24 tokens — decode reached the position cap (24) before "
                             "end-of-stream"))
        << log.all();
    // Too short for the stem: the encoder refuses with a graph status, nothing is stored.
    const auto tiny = speech_like_audio(100);
    // 100 samples shrink to 5, then 1 frame, and 1 is less than the last kernel of 3.
    EXPECT_EQ(run_audio(l, tiny), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("moonshine encoder: input too short (n_samples=100 produces T_enc<=0)")) << log.all();
    // The truncated run before this one left a result, so this also shows that a refused run
    // clears the old one.
    EXPECT_FALSE(l.s().has_result);
    // An abort before the run answers 13 and leaves the result empty.
    transcribe_session_set_abort_callback(l.session, [](void *) { return true; }, nullptr);
    EXPECT_EQ(run_audio(l, speech_like_audio(4000)), TRANSCRIBE_ERR_ABORTED);
    EXPECT_FALSE(l.s().has_result);
    // Removed again, as the callback stays with the session and would stop each later run.
    transcribe_session_set_abort_callback(l.session, nullptr, nullptr);
    // Another family's model is refused by init_context.
    transcribe_session * other = nullptr;
    // A bare base object, so the check on the model's type has to turn it away before any family
    // field is read.
    transcribe_model fake;
    EXPECT_EQ(init_context(&fake, transcribe_session_params{}, &other), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(other, nullptr);
}

// ---------------------------------------------------------------------------------------------

struct Single {
    // A copy of what a single run left in the session, taken before the next run replaces it; the
    // batch results are measured against it.
    transcribe_status status;
    std::vector<int32_t> ids;
    std::string text;
    bool has_result;
};

// Runs a whole batch through the family's entry point. An empty vector stands for a missing
// utterance and is passed as a null pointer with a count of 0. The pointers borrow from audio,
// which must outlive the call.
transcribe_status batch(Loaded & l, const std::vector<std::vector<float>> & audio) {
    std::vector<const float *> arrays;
    std::vector<int32_t> counts;
    for (const auto & a : audio) {
        arrays.push_back(a.empty() ? nullptr : a.data());
        counts.push_back(static_cast<int32_t>(a.size()));
    }
    l.s().batch_results.clear();
    return moonshine::run_batch(l.session, arrays.data(), counts.data(), static_cast<int32_t>(audio.size()),
                                default_run_params());
}

// Every utterance of a batch gets its single run's tokens and text, in lock step on a
// GPU-class backend (forced here on the CPU) and in turn on the CPU; a missing utterance gets
// status 1 without disturbing the others.
TEST(MoonshineBatch, EachUtteranceGetsItsSingleRun) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    // Different lengths and seeds, with a gap at index 1, so that a mix-up of slots, or padding
    // that leaks into a shorter utterance, would change some tokens.
    const std::vector<std::vector<float>> audio = {speech_like_audio(4000, 3), {}, speech_like_audio(7000, 8),
                                                   speech_like_audio(5200, 4)};
    std::vector<Single> singles;
    for (const auto & a : audio) {
        if (a.empty()) {
            // The missing utterance has no single run, so its expected outcome is entered by hand
            // to keep the indices in step.
            singles.push_back({TRANSCRIBE_ERR_INVALID_ARGUMENT, {}, "", false});
            continue;
        }
        const transcribe_status st = run_audio(l, a);
        singles.push_back({st, l.s().generated, l.s().text, l.s().has_result});
    }
    ASSERT_EQ(batch(l, audio), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().batch_results.size(), audio.size());
    for (size_t i = 0; i < audio.size(); ++i) {
        const BatchResult & e = l.s().batch_results[i];
        EXPECT_EQ(e.status, singles[i].status == TRANSCRIBE_ERR_TRUNCATED ? TRANSCRIBE_ERR_TRUNCATED : singles[i].status) << i;
        if (singles[i].status == TRANSCRIBE_OK) {
            EXPECT_EQ(e.text, singles[i].text) << i;
        }
        // In turn, a truncated utterance has an empty entry.
        if (singles[i].status == TRANSCRIBE_ERR_TRUNCATED) {
            // The single run did have a result at the cap, so here the two ways differ and the
            // text is not compared.
            EXPECT_FALSE(e.has_result) << i;
        }
    }

    l.m().backend_set.primary_kind = BACKEND_KIND_GPU;
    ASSERT_EQ(batch(l, audio), TRANSCRIBE_OK);
    // The missing utterance keeps its slot: 4 is the size of the batch, not the number of usable
    // inputs.
    EXPECT_EQ(l.s().kv.n_batch, 4) << "the lock-step decode ran on the batched cache";
    ggml_backend_buffer_t kept = l.s().kv.buffer;
    ASSERT_EQ(batch(l, audio), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().kv.buffer, kept) << "the same batch shape reuses the batched cache";
    ASSERT_EQ(l.s().batch_results.size(), audio.size());
    // -1 means that no time has been seen yet; the first usable entry sets it and the later ones
    // must equal it. The missing utterance is skipped before this check.
    int64_t encode_us = -1;
    for (size_t i = 0; i < audio.size(); ++i) {
        const BatchResult & e = l.s().batch_results[i];
        if (audio[i].empty()) {
            EXPECT_EQ(e.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
            EXPECT_FALSE(e.has_result);
            continue;
        }
        // batch_generated is indexed by the utterance's place in the call. The ids are compared
        // for truncated utterances too, because the lock step keeps their output, which decoding
        // in turn does not.
        EXPECT_EQ(l.s().batch_generated[i], singles[i].ids) << i;
        EXPECT_EQ(e.status, singles[i].status) << i;
        EXPECT_TRUE(e.has_result);
        ASSERT_EQ(e.segments.size(), 1u);
        std::string want = l.m().tok.decode(singles[i].ids.data(), static_cast<int32_t>(singles[i].ids.size()));
        if (!want.empty() && want.front() == ' ') want.erase(0, 1);
        EXPECT_EQ(e.text, want) << i;
        if (encode_us >= 0) {
            EXPECT_EQ(e.encode_us, encode_us) << "times are the call's totals split evenly";
        }
        encode_us = e.encode_us;
    }

    // Nothing to encode: n entries of status 1 and no cache work.
    Loaded fresh;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), fresh), TRANSCRIBE_OK);
    fresh.m().backend_set.primary_kind = BACKEND_KIND_GPU;
    // 100 samples are too few for the stem. In a batch this gives the entry an invalid-argument
    // status, while a single run answers TRANSCRIBE_ERR_GGUF_LOAD; the call itself still succeeds.
    ASSERT_EQ(batch(fresh, {{}, speech_like_audio(100)}), TRANSCRIBE_OK);
    ASSERT_EQ(fresh.s().batch_results.size(), 2u);
    for (const auto & e : fresh.s().batch_results) EXPECT_EQ(e.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(fresh.s().kv.buffer, nullptr);
    fresh.m().backend_set.primary_kind = BACKEND_KIND_CPU;
    l.m().backend_set.primary_kind = BACKEND_KIND_CPU;
}

}  // namespace
