// Voxtral real-time family: settings and weight checks, the encoder, time conditioning and
// greedy decoder against the PyTorch reference in oracle_voxtral_realtime.py, the run's limits,
// streams in pieces of several sizes against the offline run (with failed and aborted steps in
// between), and batches on both paths against single runs.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api.hpp"
#include "debug.hpp"
#include "engine_voxtral_realtime/tiny_voxtral_realtime.hpp"
#include "gguf_writer.hpp"
#include "support/engine_family_test.hpp"
#include "support/engine_fixture.hpp"
#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "support/python_oracle.hpp"
#include "transcribe.h"
#include "voxtral_realtime/voxtral_realtime.hpp"

using namespace transcribe;
using namespace transcribe::voxtral_realtime;
using orvi::testing::EngineLogCapture;
using orvi::testing::run_audio;

using orvi::testing::TempDir;

namespace {

using namespace orvi::testing::voxtral_realtime;
using Loaded = orvi::testing::FamilyLoaded<Model, Session>;

// Builds tiny models on disk, loads them and compares what the session holds after a call with a
// Python reference or with another path of the engine. write_tiny and load_file supply the models,
// varied_audio the repeatable input, and run_batch_of and stream_through drive the batch and
// stream calls. The offline run is the yardstick: the reference checks it, and streams and batches
// must then give its tokens. Environment switches are set just before the load or run that reads
// them and removed after it. Model files are named by seed alone, so two specs with one seed in
// the same folder share a file.
std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s,
                                 gguf_writer::GgufBuilder * keep = nullptr) {
    gguf_writer::GgufBuilder local;
    // A caller that passes keep gets the filled builder back, which the reference test needs to
    // write the same weight values out for Python. Otherwise the builder lives just for this call.
    gguf_writer::GgufBuilder & b = keep != nullptr ? *keep : local;
    build_tiny(b, s);
    const auto path = dir / ("voxtral-rt-" + std::to_string(s.seed) + ".gguf");
    std::string error;
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

// One compute thread: the tests run two at a time on two cores.
transcribe_status load_file(const std::filesystem::path & path, Loaded & out, int32_t kv_type = 1) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.kv_type = kv_type;
    return orvi::testing::load_with_session(path, out, &sp);
}

// Starts from the library's default run settings, so that the speculative count is the one
// difference between runs. The tests use 0 for plain single steps, and also pass -1 and counts up
// to 20, which must give the same tokens.
transcribe_run_params with_spec(int32_t n_spec) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.speculative_tokens = n_spec;
    return p;
}

// Audio that changes every 80 ms: a tone of its own pitch and loudness per block, some blocks
// silent, so that the transcript of the random model changes along the clip.
std::vector<float> varied_audio(int n, uint32_t seed = 3) {
    std::vector<float> a(static_cast<size_t>(n));
    // Unsigned arithmetic wraps in a defined way, so a seed gives the same clip on every run. The
    // state moves on once per block and does not depend on n, so a shorter clip is the beginning
    // of a longer one with the same seed.
    uint32_t r = seed * 2654435761u + 1;
    double freq = 0, amp = 0;
    for (int i = 0; i < n; ++i) {
        // A block is 1280 samples, 80 ms at 16 kHz. The test also holds at i = 0, which sets the
        // first pitch and loudness before they are used.
        if (i % 1280 == 0) {
            r = r * 1664525u + 1013904223u;
            // The top 12 bits give 0 to 4095, so the pitch lies between 150 and 3149 Hz, well
            // under the 8000 Hz that 16 kHz audio can carry.
            freq = 150.0 + (r >> 20) % 3000;
            const uint32_t k = (r >> 8) % 4;
            amp = k == 0 ? 0.0 : k == 1 ? 0.02 : k == 2 ? 0.1 : 0.4;
        }
        a[static_cast<size_t>(i)] = static_cast<float>(amp * std::sin(2 * M_PI * freq * i / 16000.0));
    }
    return a;
}

// Runs the family's batch call directly on the session. The pointer array borrows the samples of
// audio, which must stay unchanged until the call returns.
transcribe_status run_batch_of(Loaded & l, const std::vector<std::vector<float>> & audio) {
    std::vector<const float *> arrays;
    std::vector<int32_t> counts;
    for (const auto & a : audio) {
        // An empty clip is passed as a null pointer with a count of 0, so that the batch has to
        // refuse that entry by itself and still run the others.
        arrays.push_back(a.empty() ? nullptr : a.data());
        counts.push_back(static_cast<int32_t>(a.size()));
    }
    return voxtral_realtime::run_batch(l.session, arrays.data(), counts.data(), static_cast<int32_t>(audio.size()),
                                       default_run_params());
}

// ---------------------------------------------------------------------------------------------

TEST(VoxtralRealtimeLoad, DefaultsSessionAndExtensions) {
    TempDir dir;
    TinySpec spec;
    // Without its key the pad id must come from the family's own default, which the check for 32
    // below tells apart from the 3 that build_tiny writes. The id 32 is valid here because the
    // vocabulary has 260 pieces.
    spec.tweak = [](gguf_writer::GgufBuilder & b) {
        b.remove_key("stt.voxtral_realtime.streaming_pad_token_id");
        b.remove_key("stt.voxtral_realtime.decoder.tie_word_embeddings");
    };
    Loaded l;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    // Asks for far more context than the model has, to show that the request does not set the
    // cache size: the cache below has 2048 rows.
    sp.n_ctx = 100000;
    ASSERT_EQ(orvi::testing::load_with_session(write_tiny(dir.path(), spec), l, &sp), TRANSCRIBE_OK);
    const Model & m = l.m();
    EXPECT_EQ(m.variant, "voxtral-mini-4b-realtime-2602");
    EXPECT_TRUE(m.streaming);
    EXPECT_FALSE(m.translate);
    EXPECT_EQ(m.timestamp_level, 0);
    EXPECT_NE(m.features & (1u << 3), 0u);
    EXPECT_EQ(m.max_audio_ms, 0);
    EXPECT_FALSE(m.has_context_limit);
    EXPECT_EQ(m.pad_id, 32);
    EXPECT_EQ(m.bos_id, kBos);
    EXPECT_EQ(m.eos_id, kEos);
    for (const auto & layer : m.weights.dec_layers) {
        ASSERT_NE(layer.lm.ffn_gate_up, nullptr);
        // The gate and up matrices, 48 rows each, are packed into one tensor of 96 rows at load.
        EXPECT_EQ(layer.lm.ffn_gate_up->ne[1], 2 * 48);
    }
    EXPECT_EQ(l.s().kv_cache.n_ctx, 2048);
    EXPECT_EQ(l.s().kv_cache.k->type, GGML_TYPE_F16);
    EXPECT_TRUE(l.s().flash_attn_enc);
    EXPECT_TRUE(l.s().flash_attn_dec);
    EXPECT_TRUE(transcribe_model_supports_extension(l.model, TRANSCRIBE_EXT_KIND_STREAM, TRANSCRIBE_TAG_VRST));
    EXPECT_FALSE(transcribe_model_supports_extension(l.model, TRANSCRIBE_EXT_KIND_RUN, TRANSCRIBE_TAG_VRST));
    EXPECT_FALSE(transcribe_model_supports_extension(l.model, TRANSCRIBE_EXT_KIND_STREAM, TRANSCRIBE_TAG_WHRN));
}

using B = gguf_writer::GgufBuilder;
// Must stay the same prefix as the one in build_tiny. With another prefix a tweak would add an
// unrelated key and leave the model valid.
const std::string kP = "stt.voxtral_realtime.";

// Each parameter holds a label, an optional change to the spec, an optional change to the finished
// builder, and the status and message expected from the load.
class VoxtralRealtimeBadModel : public ::testing::TestWithParam<orvi::testing::LoadCaseOf<TinySpec>> {};

TEST_P(VoxtralRealtimeBadModel, IsRefusedWithItsMessage) {
    TempDir dir;
    TinySpec spec;
    // The spec change may be null, as in the cases that only edit metadata. It runs before the
    // model is built and so alters the tensors themselves, while the tweak sees a finished model.
    if (GetParam().spec) GetParam().spec(spec);
    spec.tweak = GetParam().tweak;
    orvi::testing::expect_load_outcome(write_tiny(dir.path(), spec), GetParam().status, GetParam().message);
}

// Cases that edit metadata leave the tensors valid, so the refusal comes from the named check. The
// swish case is the one that must load, as another name for silu. The projector overflow case
// multiplies 16 by 2113929218 and expects 33822867488 in the message, which 32 bits cannot hold,
// so the product has to be formed in a wider type. The pad id 4000000000 is above the signed
// 32-bit range and must be refused, not wrapped. Labels become test names and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Checks, VoxtralRealtimeBadModel,
    ::testing::Values(
        orvi::testing::LoadCaseOf<TinySpec>{"fft_gigabytes", nullptr,
                                            [](B & b) {
                                                // Both lengths grow together, so the window still
                                                // fits the transform and the size itself is what has
                                                // to be refused, before tables of 2^30 entries are
                                                // made.
                                                b.set_u32("stt.frontend.n_fft", 1u << 30);
                                                b.set_u32("stt.frontend.win_length", 1u << 30);
                                            },
                                            TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: front-end settings are not usable"},
        orvi::testing::LoadCaseOf<TinySpec>{"encoder_layers_beyond_the_tensors", nullptr,
                                            [](B & b) { b.set_u32(kP + "encoder.n_layers", 100000000); },
                                            TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: a layer count of 100000000 exceeds the file's"},
        orvi::testing::LoadCaseOf<TinySpec>{"decoder_layers_beyond_the_tensors", nullptr,
                                            [](B & b) { b.set_u32(kP + "decoder.n_layers", 100000000); },
                                            TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: a layer count of 100000000 exceeds the file's"},
        orvi::testing::LoadCaseOf<TinySpec>{"pad_type", nullptr,
                                            [](B & b) { b.set_string(kP + "streaming_pad_token_id", "32"); },
                                            TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: streaming_pad_token_id wrong type"},
        orvi::testing::LoadCaseOf<TinySpec>{"untied", nullptr,
                                            [](B & b) { b.set_bool(kP + "decoder.tie_word_embeddings", false); },
                                            TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: decoder expects tied lm_head"},
        orvi::testing::LoadCaseOf<TinySpec>{"gqa_encoder", nullptr,
                                            [](B & b) { b.set_u32(kP + "encoder.n_kv_heads", 1); },
                                            TRANSCRIBE_ERR_GGUF_LOAD, "encoder expects full MHA (n_heads==n_kv_heads)"},
        orvi::testing::LoadCaseOf<TinySpec>{"gelu_encoder", nullptr,
                                            [](B & b) { b.set_string(kP + "encoder.hidden_act", "gelu"); },
                                            TRANSCRIBE_ERR_GGUF_LOAD, "unsupported encoder hidden_act \"gelu\""},
        orvi::testing::LoadCaseOf<TinySpec>{"swish_encoder", nullptr,
                                            [](B & b) { b.set_string(kP + "encoder.hidden_act", "swish"); },
                                            TRANSCRIBE_OK, ""},
        orvi::testing::LoadCaseOf<TinySpec>{"silu_projector", nullptr,
                                            [](B & b) { b.set_string(kP + "projector.hidden_act", "silu"); },
                                            TRANSCRIBE_ERR_GGUF_LOAD, "unsupported projector hidden_act \"silu\""},
        orvi::testing::LoadCaseOf<TinySpec>{"projector_width", nullptr,
                                            [](B & b) { b.set_u32(kP + "projector.input_dim", 48); },
                                            TRANSCRIBE_ERR_GGUF_LOAD, "projector input_dim (48) != enc_d_model*downsample (32)"},
        orvi::testing::LoadCaseOf<TinySpec>{"projector_width_overflow", nullptr,
                                            [](B & b) { b.set_u32(kP + "projector.downsample_factor", 2113929218); },
                                            TRANSCRIBE_ERR_GGUF_LOAD,
                                            "projector input_dim (32) != enc_d_model*downsample (33822867488)"},
        orvi::testing::LoadCaseOf<TinySpec>{"frontend_type", nullptr,
                                            [](B & b) { b.set_string("stt.frontend.type", "logmel"); },
                                            TRANSCRIBE_ERR_GGUF_LOAD, "unsupported frontend type \"logmel\""},
        orvi::testing::LoadCaseOf<TinySpec>{"vocab", nullptr,
                                            [](B & b) { b.set_u32(kP + "decoder.vocab_size", 259); },
                                            TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer vocab (260) != decoder vocab_size (259)"},
        orvi::testing::LoadCaseOf<TinySpec>{"pad_out_of_vocab", nullptr,
                                            [](B & b) { b.set_u32(kP + "streaming_pad_token_id", 4000000000u); },
                                            TRANSCRIBE_ERR_GGUF_LOAD, "invalid streaming_pad token id"},
        orvi::testing::LoadCaseOf<TinySpec>{"time_width", nullptr, [](B & b) { b.set_u32(kP + "time.embed_dim", 16); },
                                            TRANSCRIBE_ERR_GGUF_LOAD, "time_embed_dim (16) != dec_hidden (32)"},
        orvi::testing::LoadCaseOf<TinySpec>{"delay", nullptr,
                                            [](B & b) { b.set_u32(kP + "time.default_num_delay_tokens", 31); },
                                            TRANSCRIBE_ERR_GGUF_LOAD, "default_num_delay_tokens (31) outside 0 to 30"},
        orvi::testing::LoadCaseOf<TinySpec>{"required_type", nullptr,
                                            [](B & b) { b.set_i32(kP + "decoder.n_layers", 2); },
                                            TRANSCRIBE_ERR_GGUF_LOAD, "stt.voxtral_realtime.decoder.n_layers"},
        orvi::testing::LoadCaseOf<TinySpec>{
            "gate_up_types",
            [](TinySpec & s) {
                // Four layers put the odd tensor in the last one, which shows that the check
                // covers all layers and names the right index.
                s.dec_layers = 4;
                // The shape stays the valid 32 by 48 and only the type differs from the gate's
                // F32, so this reaches the type check of the packing and not the shape check.
                s.replaced["dec.blocks.3.ffn.up.weight"] = {GGML_TYPE_F16, {32, 48}};
            },
            nullptr, TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 3"},
        orvi::testing::LoadCaseOf<TinySpec>{
            "window_table", nullptr,
            [](B & b) { b.add_tensor("frontend.window", GGML_TYPE_F32, {399}, std::vector<float>(399, 1.0f)); },
            TRANSCRIBE_ERR_GGUF_LOAD, "tensor \"frontend.window\" has 399 elements, expected 400"},
        orvi::testing::LoadCaseOf<TinySpec>{
            "shape", [](TinySpec & s) { s.replaced["enc.conv.1.weight"] = {GGML_TYPE_F32, {3, 16, 8}}; }, nullptr,
            TRANSCRIBE_ERR_GGUF_LOAD, "enc.conv.1.weight"}),
    [](const ::testing::TestParamInfo<orvi::testing::LoadCaseOf<TinySpec>> & i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

void write_oracle_cfg(const TempDir & dir, ggml_context * weights, const TinySpec & s) {
    // The eps and theta numbers are literals here because TinySpec has no fields for them. They
    // must match those in build_tiny, or the reference computes another model. The stream is a
    // temporary, so the file is closed and complete before Python is started.
    std::ofstream(dir.file("cfg.json")) << "{\"bins\":" << s.bins << ",\"enc_layers\":" << s.enc_layers
                                       << ",\"enc_heads\":" << s.enc_heads << ",\"enc_head_dim\":" << s.enc_head_dim
                                       << ",\"enc_window\":" << s.enc_window << ",\"enc_eps\":1e-5"
                                       << ",\"enc_theta\":10000.0,\"ds\":" << s.ds << ",\"dec_layers\":" << s.dec_layers
                                       << ",\"hidden\":" << s.h << ",\"n_heads\":" << s.n_heads
                                       << ",\"n_kv_heads\":" << s.n_kv << ",\"head_dim\":" << s.head_dim
                                       << ",\"dec_eps\":1e-5,\"dec_theta\":1000000.0,\"delay\":" << s.delay
                                       << ",\"bos\":" << kBos << ",\"eos\":" << kEos << ",\"pad\":" << kPad
                                       << "," << orvi::testing::weight_shapes_json(weights) << "}";
}

// One way through the engine to hold against the reference: the speculative setting, whether flash
// attention is off, and whether the encoder uses 8-bit matrices. The label ends up in the test's
// name.
struct OracleCase {
    const char * label;
    int32_t n_spec;
    bool no_flash;
    bool eight_bit = false;  // the encoder's and projector's matrices in Q8_0
};

// Rows of whole 32-value blocks; the 8-bit product rounds its inputs to 16 bits, within the
// reference's tolerance.
void quantise_encoder_matrices(TinySpec & s) {
    // Q8_0 stores 32 values per block, so each row length must be a multiple of 32, which the
    // default width of 16 is not. These values give rows of 32 for the attention, 32 and 64 for
    // the feed-forward and 64 and 32 for the projector.
    s.d = 32, s.enc_head_dim = 16, s.ffn = 64;
    const int64_t D = s.d, Q = static_cast<int64_t>(s.enc_heads) * s.enc_head_dim;
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        const std::string l = "enc.blocks." + std::to_string(i) + ".";
        // Replaces three of the seven matrices in a layer. With two layers and the two projector
        // matrices the map ends with 2 * 7 + 2 = 16 entries, the number the test expects the
        // loader to count as 8-bit.
        for (const char * n : {"attn.q", "attn.k", "attn.v"}) s.replaced[l + n + ".weight"] = {GGML_TYPE_Q8_0, {D, Q}};
        s.replaced[l + "attn.out.weight"] = {GGML_TYPE_Q8_0, {Q, D}};
        for (const char * n : {"ffn.gate", "ffn.up"}) s.replaced[l + n + ".weight"] = {GGML_TYPE_Q8_0, {D, s.ffn}};
        s.replaced[l + "ffn.down.weight"] = {GGML_TYPE_Q8_0, {s.ffn, D}};
    }
    s.replaced["proj.linear_1.weight"] = {GGML_TYPE_Q8_0, {D * s.ds, s.h}};
    s.replaced["proj.linear_2.weight"] = {GGML_TYPE_Q8_0, {s.h, s.h}};
}

class VoxtralRealtimeOracle : public ::testing::TestWithParam<OracleCase> {};

// The engine runs first and leaves its mel input, dumps and session state behind. The Python
// reference then computes embeddings, time conditioning, logits and tokens from the same weights
// and the same mel, and the stages are compared in that order, so the first mismatch points at the
// stage that differs.
TEST_P(VoxtralRealtimeOracle, EncoderTimeConditioningAndGreedyIdsMatchReference) {
    const OracleCase & c = GetParam();
    // The switch has to be set before the load, since it decides the session's attention flags. It
    // is removed right after the load, so it does not carry over into other tests.
    if (c.no_flash) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    TempDir dir;
    TinySpec spec;
    if (c.eight_bit) quantise_encoder_matrices(spec);
    gguf_writer::GgufBuilder builder;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec, &builder), l), TRANSCRIBE_OK);
    if (c.no_flash) unsetenv("TRANSCRIBE_NO_FLASH");
    // No matrix is replaced in the two unquantised cases, so the expected count there is 0.
    EXPECT_EQ(l.m().enc_matrices.int8_count, spec.replaced.size());
    EXPECT_EQ(l.s().flash_attn_enc, !c.no_flash);
    const transcribe_run_params p = with_spec(c.n_spec);
    TempDir dumps;
    setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
    // The dump state is reset after each change of the variable, so that the new folder, and later
    // its absence, takes effect.
    dump_reset_for_tests();
    // The status is kept and asserted after the variable is removed. Asserting here would leave
    // dumping on for later tests when the run fails.
    const transcribe_status run = run_audio(l, varied_audio(16000), &p);
    unsetenv("TRANSCRIBE_DUMP_DIR");
    dump_reset_for_tests();
    ASSERT_EQ(run, TRANSCRIBE_OK);

    std::string error;
    ASSERT_TRUE(builder.write_values(dir.path().string(), &error)) << error;
    // The reference starts from the engine's own mel values, so differences in the front end
    // cannot show up as errors of the encoder.
    orvi::testing::write_binary(dir.file("mel.f32"), l.s().mel);
    write_oracle_cfg(dir, l.m().weights_ctx, spec);
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_voxtral_realtime.py",
                                          {dir.path().string()}))
        << orvi::testing::oracle_log(dir);
    const auto embeds = orvi::testing::read_binary<float>(dir.file("expected_embeds.f32"));
    // 70 positions of width 32 give 2240 values.
    const size_t n_embeds = static_cast<size_t>(l.s().n_audio) * spec.h;
    ASSERT_EQ(embeds.size(), n_embeds);
    // 1 s of audio: 32 + 25 + 2 + 11 positions.
    EXPECT_EQ(l.s().n_audio, 70);
    // Takes just the first n_embeds values, so the session's buffer may be longer than this clip
    // needs.
    EXPECT_LE(orvi::testing::max_relative_error(std::vector<float>(l.s().audio_embeds.begin(), l.s().audio_embeds.begin() + n_embeds), embeds),
              1e-4);
    std::vector<float> ada(static_cast<size_t>(spec.h) * spec.dec_layers);
    // The scale lives in a backend buffer and has to be copied out before it can be read. It holds
    // one row of 32 values per decoder layer, 64 in all.
    ggml_backend_tensor_get(l.s().ada_scale, ada.data(), 0, ada.size() * sizeof(float));
    EXPECT_LE(orvi::testing::max_relative_error(ada, orvi::testing::read_binary<float>(dir.file("expected_ada.f32"))), 1e-4);
    const auto want = orvi::testing::read_binary<int32_t>(dir.file("expected_tokens.i32"));
    // The ninth id is compared through its logits below, so the reference must have produced at
    // least that many tokens. It also keeps an early end of stream from making the comparison
    // empty.
    ASSERT_GE(want.size(), 10u);
    EXPECT_EQ(l.s().generated, want);
    // The decoder's logits that chose the first and the ninth id.
    for (const auto & [dumped, expected] : {std::pair{"dec.logits_raw.f32", "expected_logits.f32"},
                                            std::pair{"dec.logits_raw.gen8.f32", "expected_logits_gen8.f32"}}) {
        EXPECT_LE(orvi::testing::max_relative_error(orvi::testing::read_binary<float>(dumps.file(dumped)),
                                                    orvi::testing::read_binary<float>(dir.file(expected))),
                  1e-4)
            << dumped;
    }
    EXPECT_EQ(l.s().text, tokens_to_text(l.m(), want));
    ASSERT_EQ(l.s().segments.size(), 1u);
    // The segment ends with the clip at 1000 ms and does not include the padding: 70 positions of
    // 40 ms would be 2800 ms.
    EXPECT_EQ(l.s().segments[0].t1_ms, 1000);
}

// The three cases cover speculative decoding with flash attention, single steps without it, and
// speculative decoding over an 8-bit encoder.
INSTANTIATE_TEST_SUITE_P(Paths, VoxtralRealtimeOracle,
                         ::testing::Values(OracleCase{"flash_verify", -1, false}, OracleCase{"plain_steps", 0, true},
                                           OracleCase{"eight_bit_encoder", -1, false, true}),
                         [](const ::testing::TestParamInfo<OracleCase> & i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

TEST(VoxtralRealtimeRun, LimitsAndTimeConditioningReuse) {
    TempDir dir;
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    TinySpec capped;
    // The cap is chosen from the clip: 16000 samples make 70 positions and the run asks for one
    // more, 71, so a cap of 70 is the largest that refuses it.
    capped.max_pos = 70;
    capped.seed = 42;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), capped), l), TRANSCRIBE_OK);
    EXPECT_EQ(run_audio(l, varied_audio(16000)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("clip needs 71 positions > model max 70")) << log.all();
    // The buffer's address is remembered to show that the next run reuses the cache and does not
    // allocate another.
    const ggml_backend_buffer_t buffer = l.s().kv_cache.buffer;
    // The count is already 1 although the clip was refused, so the time conditioning is computed
    // before the length check and stays valid for the next run.
    EXPECT_EQ(l.s().ada_computations, 1);
    EXPECT_EQ(run_audio(l, varied_audio(8000)), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().ada_computations, 1) << "the scale of the same delay is kept";
    EXPECT_EQ(l.s().kv_cache.buffer, buffer) << "the 2048-row cache holds the clip";
    // A null sample pointer with a count above 0 is refused.
    EXPECT_EQ(transcribe_run(l.session, nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    // Every plain-step transcript equals the speculative one.
    const auto audio = varied_audio(12000, 9);
    std::vector<int32_t> first;
    // The first pass, with -1, sets the tokens that the others must repeat. The counts include 1
    // and 20, so that short and long drafts both go through verification.
    for (int32_t n_spec : {-1, 0, 1, 3, 8, 20}) {
        SCOPED_TRACE(n_spec);
        const transcribe_run_params p = with_spec(n_spec);
        ASSERT_EQ(run_audio(l, audio, &p), TRANSCRIBE_OK);
        if (first.empty()) first = l.s().generated;
        EXPECT_EQ(l.s().generated, first);
    }
    // The prompt takes 35 positions and its last one already yields a token, hence the + 1. For
    // 12000 samples, 19 positions rounded up, n_audio is 32 + 19 + 2 + 11 = 64, which gives 30
    // tokens.
    EXPECT_EQ(first.size(), static_cast<size_t>(l.s().n_audio - 35 + 1)) << "one token per position without eos";

    // A stream past the position cap decodes up to it, warns once and keeps encoding.
    log.clear();
    const auto longer = varied_audio(19200, 3);  // 32 + 30 + 13 = 75 positions
    StreamProgress progress;
    ASSERT_EQ(stream_begin(l.session, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(stream_push(l.session, longer.data(), static_cast<int32_t>(longer.size()), &progress), TRANSCRIBE_OK);
    ASSERT_EQ(stream_finish(l.session, &progress), TRANSCRIBE_OK);
    // The second finish shows that finishing is repeatable and, through the count below, that it
    // does not warn again.
    ASSERT_EQ(stream_finish(l.session, &progress), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().stream_st.n_audio, 75);
    // The encoder reaches all 75 positions while the decoder stops at the cap, so the last 5 stay
    // undecoded and the result is marked as truncated.
    EXPECT_EQ(l.s().stream_st.dec_pos, 70);
    EXPECT_TRUE(l.s().truncated);
    int warnings = 0;
    for (const auto & [level, text] : log.entries())
        warnings += text.find("output truncated at the 70-token context cap") != std::string::npos && level == LOG_WARN;
    EXPECT_EQ(warnings, 1) << log.all();
}

// With dumping on, the run writes its stages and the teacher-forced pass, the stream keeps every
// audio embedding, and the stream's finish reports its timing when asked to.
TEST(VoxtralRealtimeRun, DumpsAndStreamTiming) {
    TempDir dir, dumps;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
    setenv("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING", "1", 1);
    dump_reset_for_tests();
    EngineLogCapture log;
    const auto audio = varied_audio(8000, 2);
    const transcribe_status run = run_audio(l, audio);
    // The offline tokens are copied before the stream starts on the same session, for the
    // comparison at the end.
    const std::vector<int32_t> ids = l.s().generated;
    StreamProgress progress;
    ASSERT_EQ(stream_begin(l.session, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(stream_push(l.session, audio.data(), static_cast<int32_t>(audio.size()), &progress), TRANSCRIBE_OK);
    // A push must not print the timing line: it belongs to the finish, where the totals are known.
    EXPECT_FALSE(log.contains("[stream-timing]"));
    ASSERT_EQ(stream_finish(l.session, &progress), TRANSCRIBE_OK);
    // Both switches are removed before the remaining assertions, so that a failure there does not
    // leave them set.
    unsetenv("TRANSCRIBE_DUMP_DIR");
    unsetenv("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING");
    dump_reset_for_tests();
    ASSERT_EQ(run, TRANSCRIBE_OK);
    for (const char * name : {"enc.mel.in", "enc.block.1.out", "enc.out", "proj.out", "dec.token_emb", "dec.block.1.out",
                              "dec.out_before_head", "dec.logits_raw", "dec.logits_raw.gen8", "stream.logits_raw",
                              "stream.logits_raw.gen8"})
        EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << name;
    // 32 is the decoder width of the default spec, so this asks for one full embedding per
    // position.
    EXPECT_EQ(l.s().stream_st.embeds.size(), static_cast<size_t>(l.s().stream_st.n_audio) * 32);
    EXPECT_EQ(l.s().stream_st.tokens, ids);
    EXPECT_TRUE(log.contains("[stream-timing] mel=")) << log.all();
    EXPECT_TRUE(log.contains("[stream-mem] retained PCM=")) << log.all();
}

// With two mel frames per audio position instead of four, a short clip yields fewer positions
// than the prompt holds.
TEST(VoxtralRealtimeRun, ClipShorterThanThePromptIsRefused) {
    TempDir dir;
    TinySpec spec;
    // Padding now counts 320 samples per position while the encoder still needs four mel frames
    // for one, so a clip ends with about half the positions it was padded for.
    spec.per_tok = 2;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    // 32 + 1 + 2 + 11 positions of 320 samples give 92 mel frames, 46 encoder frames, 23 positions.
    EXPECT_EQ(run_audio(l, std::vector<float>(1, 0.1f)), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("voxtral_realtime run: prompt 35 >= n_audio 23 (clip too short)")) << log.all();
    EXPECT_FALSE(l.s().has_result);
    // A longer clip gets past the prompt with the same model: 50 + 45 = 95 padded positions give
    // 190 mel frames and about 47 audio positions, more than 35.
    EXPECT_EQ(run_audio(l, varied_audio(16000)), TRANSCRIBE_OK);
    // Removes the message of the single run above, which would otherwise break the last check.
    log.clear();
    ASSERT_EQ(run_batch_of(l, {std::vector<float>(1, 0.1f), varied_audio(16000)}), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    // A short utterance fails on its own entry, while the batch as a whole reports success and the
    // other entry keeps its result.
    EXPECT_EQ(l.s().batch_results[0].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(l.s().batch_results[1].status, TRANSCRIBE_OK);
    EXPECT_EQ(l.s().batch_results[1].text, l.s().text);
    EXPECT_FALSE(log.contains("clip too short")) << "the batch names no reason for a short utterance";
}

// The graph builders check their arguments before building anything.
TEST(VoxtralRealtimeGraphs, BuildersRefuseArgumentsThatCannotWork) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const Weights & w = l.m().weights;
    const HParams & hp = l.m().hparams;
    // The last field turns data allocation off, so the 64 MiB hold just tensor and graph
    // descriptions. The graphs are built and inspected here, not computed.
    ggml_init_params ip{size_t{64} << 20, nullptr, true};
    const std::unique_ptr<ggml_context, void (*)(ggml_context *)> ctx(ggml_init(ip), ggml_free);
    causal_lm::KvCache small, batched, ring;
    // The cache has 34 rows, one fewer than the prompt of 35 that this model uses. A prefill of 35
    // must fail and one of 34 must fit exactly.
    ASSERT_TRUE(causal_lm::kv_init(small, l.m().primary_backend, 34, 2, 8, 2, 0));
    ASSERT_TRUE(causal_lm::kv_init_batched(batched, l.m().primary_backend, 64, 2, 8, 2, 2, 0));
    EngineLogCapture log{LOG_ERROR};
    EXPECT_EQ(build_prefill_graph(ctx.get(), w, hp, small, nullptr, 35, true, false).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral_realtime prefill: invalid arg (T=35)"));
    const PrefillGraph prefill = build_prefill_graph(ctx.get(), w, hp, small, nullptr, 34, true, true);
    ASSERT_NE(prefill.graph, nullptr);
    // With two layers the middle index 2 / 2 and the last index are both 1. The tensor can carry
    // one name, so it is returned as block_mid and block_last stays null.
    EXPECT_EQ(prefill.block_last, nullptr) << "layer 1 of two is the middle one and named once";
    EXPECT_STREQ(ggml_get_name(prefill.block_mid), "dec.block.1.out");
    EXPECT_STREQ(ggml_get_name(prefill.logits), "dec.logits_all");
    // A step that looks at 35 rows of the 34-row cache is refused as well.
    EXPECT_EQ(build_step_graph(ctx.get(), w, hp, small, nullptr, 35, true).graph, nullptr);
    EXPECT_EQ(build_verify_graph(ctx.get(), w, hp, small, nullptr, 0, 10, true).graph, nullptr);
    EXPECT_EQ(build_prefill_graph_batched(ctx.get(), w, hp, batched, nullptr, 35, 2, false).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral_realtime prefill(batched): invalid arg (T_prompt=35, n_batch=2)"));
    // The cache was made for two utterances, so a step for three is refused. The same step for two
    // is accepted below, which shows that the row count of 64 was not the reason.
    EXPECT_EQ(build_step_graph_batched(ctx.get(), w, hp, batched, nullptr, 64, 3, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral_realtime step(batched): invalid arg (max_n_kv=64, n_batch=3)"));
    EXPECT_NE(build_step_graph_batched(ctx.get(), w, hp, batched, nullptr, 64, 2, true).graph, nullptr);

    EXPECT_EQ(build_encoder_graph(ctx.get(), w, hp, 4, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral_realtime encoder: invalid n_mel_frames=4"));
    // The odd 21st mel frame adds nothing: 21 / 2 gives 10 encoder frames and 10 / 2 gives 5
    // positions.
    const EncoderGraph enc = build_encoder_graph(ctx.get(), w, hp, 21, true);  // 10 frames, 5 positions
    EXPECT_EQ(enc.T_enc, 10);
    EXPECT_EQ(enc.n_audio, 5);
    EXPECT_EQ(build_encoder_graph_batched(ctx.get(), w, hp, 8, 0, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral_realtime encoder(batched): invalid arg (n_mel_frames=8, n_batch=0)"));
    // Covers nothing, a single frame and an odd count. The accepted 8 frames below give 4 outputs,
    // one per two mel frames.
    for (int32_t c : {0, 1, 7}) {
        EXPECT_EQ(build_embedder_chunk_graph(ctx.get(), w, hp, c).graph, nullptr);
        EXPECT_TRUE(log.contains("voxtral_realtime embedder chunk: invalid n_new_mel=" + std::to_string(c)));
    }
    EXPECT_EQ(build_embedder_chunk_graph(ctx.get(), w, hp, 8).n_out, 4);
    EXPECT_EQ(build_encoder_chunk_graph(ctx.get(), w, hp, ring, 4, 0, 0, 4, true).graph, nullptr);  // no ring
    ASSERT_TRUE(causal_lm::kv_init(ring, l.m().primary_backend, 64, 2, 8, 2, 0));
    // Three new frames do not divide into groups of the downsample factor 2, so they cannot become
    // whole audio positions.
    EXPECT_EQ(build_encoder_chunk_graph(ctx.get(), w, hp, ring, 3, 0, 0, 3, true).graph, nullptr);
    // Reading 8 rows from 58 would end at row 66 of a ring of 64. Starting at 56, as in the
    // accepted call below, ends exactly at row 64 and takes in the new rows 60 to 63.
    EXPECT_EQ(build_encoder_chunk_graph(ctx.get(), w, hp, ring, 4, 60, 58, 8, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral_realtime enc-chunk: invalid arg (n_new=4 write_slot=60 read_start=58 read_len=8 n_ctx=64)"));
    EXPECT_NE(build_encoder_chunk_graph(ctx.get(), w, hp, ring, 4, 60, 56, 8, true).graph, nullptr);
    // The caches are plain structs freed by hand here, unlike the graph context, which its
    // unique_ptr releases.
    causal_lm::kv_free(small);
    causal_lm::kv_free(batched);
    causal_lm::kv_free(ring);
}

// ---------------------------------------------------------------------------------------------

struct StreamRun {
    std::vector<int32_t> tokens;
    std::string text;
    int32_t n_audio = 0;
    int steps_with_change = 0;
};

// Pushes the audio in pieces of `piece` samples and finishes.
StreamRun stream_through(Loaded & l, const std::vector<float> & audio, size_t piece, const StreamExt * ext,
                         const std::function<void(size_t)> & between = nullptr) {
    StreamRun r;
    EXPECT_EQ(stream_begin(l.session, ext), TRANSCRIBE_OK);
    StreamProgress progress;
    // The last piece is cut to what is left, so a piece as long as the clip gives one push and an
    // uneven size gives a short last one.
    for (size_t at = 0; at < audio.size(); at += piece) {
        const int32_t n = static_cast<int32_t>(std::min(piece, audio.size() - at));
        const transcribe_status st = stream_push(l.session, audio.data() + at, n, &progress);
        // Called after each push and before its status is looked at, so a test can arm an abort
        // for the next push even when this one failed.
        if (between) between(at);
        // A failed push is neither reported nor sent again. The stream has to keep its samples and
        // make up the work later, which the callers check by comparing the final tokens.
        if (st != TRANSCRIBE_OK) continue;
        r.steps_with_change += progress.text_changed;
    }
    EXPECT_EQ(stream_finish(l.session, &progress), TRANSCRIBE_OK);
    // A finish is expected to report a change even when the text is empty, as in the end-of-stream
    // test with control specials.
    EXPECT_EQ(progress.text_changed, 1);
    EXPECT_EQ(progress.committed_ms, progress.audio_ms);
    // Results are copied out of the session, so that they stay valid when the caller starts
    // another stream on it.
    r.tokens = l.s().stream_st.tokens;
    r.text = l.s().text;
    r.n_audio = l.s().stream_st.n_audio;
    return r;
}

TEST(VoxtralRealtimeStream, PiecesOfEverySizeEndInTheOfflineTranscript) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const auto audio = varied_audio(24000, 5);
    // Plain single steps give the tokens to compare with, so the expected value does not depend on
    // speculative decoding.
    const transcribe_run_params plain = with_spec(0);
    ASSERT_EQ(run_audio(l, audio, &plain), TRANSCRIBE_OK);
    const std::vector<int32_t> offline = l.s().generated;
    const int32_t offline_n_audio = l.s().n_audio;
    // Keeps the comparison from passing on a nearly empty transcript. These 24000 samples make 83
    // positions, so a run without eos gives 83 - 35 + 1 = 49 tokens.
    ASSERT_GE(offline.size(), 20u);
    StreamExt every;
    // With an interval of 0 each push runs a step. The 250 ms used below equal 4000 samples, which
    // pushes of 333 samples reach only at the 13th.
    every.step_interval_ms = 0;
    StreamExt quarter;
    quarter.step_interval_ms = 250;
    const struct {
        size_t piece;
        const StreamExt * ext;
    } cases[] = {{1600, &every}, {4000, &quarter}, {7001, nullptr}, {audio.size(), nullptr}, {333, &quarter}};
    // The sizes differ in how they meet the steps: 1600 and 4000 are whole mel hops of 160
    // samples, 7001 and 333 are not, and the full length arrives in one push. A boundary handled
    // wrongly would change the tokens of one of the uneven cases.
    for (const auto & c : cases) {
        SCOPED_TRACE(c.piece);
        const StreamRun r = stream_through(l, audio, c.piece, c.ext);
        EXPECT_EQ(r.n_audio, offline_n_audio);
        EXPECT_EQ(r.tokens, offline);
        EXPECT_EQ(r.text, tokens_to_text(l.m(), offline));
        ASSERT_EQ(l.s().segments.size(), 1u);
        EXPECT_EQ(l.s().segments[0].t1_ms, 1500);
        // Finishing again decodes nothing new.
        StreamProgress progress;
        ASSERT_EQ(stream_finish(l.session, &progress), TRANSCRIBE_OK);
        EXPECT_EQ(l.s().stream_st.tokens, offline);
    }
    // The stream kept only what later steps need.
    EXPECT_LT(l.s().stream_st.pcm.size(), audio.size());
}

TEST(VoxtralRealtimeStream, DelayIntervalsAndCallOrder) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    StreamExt ext;
    // The rows probe the edges of the accepted delays: 1, 15 and 30 pass, while 0, 16 and 31 do
    // not. A delay of -1 is accepted as not set. For the interval, -1 and 0 pass and -2 does not.
    const struct {
        int32_t delay, interval;
        transcribe_status status;
    } checks[] = {{0, -1, 1}, {16, -1, 1}, {31, -1, 1}, {1, -1, 0}, {15, -1, 0}, {30, -1, 0}, {-1, -1, 0},
                  {-1, -2, 1}, {-1, 0, 0}};
    for (const auto & c : checks) {
        ext.num_delay_tokens = c.delay;
        ext.step_interval_ms = c.interval;
        EXPECT_EQ(stream_check_params(l.model, &ext), c.status) << c.delay << " " << c.interval;
    }
    ext = StreamExt{};
    // A struct size that does not match is reported with a status of its own, apart from a wrong
    // value in a field.
    ext.struct_size = 20;
    EXPECT_EQ(stream_check_params(l.model, &ext), TRANSCRIBE_ERR_STRUCT_SIZE);
    ext = StreamExt{};
    // The tag of another kind of extension must be refused, although the rest of the struct is
    // valid.
    ext.tag = TRANSCRIBE_TAG_MSST;
    EXPECT_EQ(stream_check_params(l.model, &ext), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(stream_check_params(l.model, nullptr), TRANSCRIBE_OK);

    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    const auto audio = varied_audio(16000, 2);
    StreamProgress progress;
    // Pushing or finishing before stream_begin is an error and does not start a stream.
    EXPECT_EQ(stream_push(l.session, audio.data(), 4000, &progress), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(stream_finish(l.session, &progress), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    // The default interval of 1000 ms: pushes of 4000 samples run a step on every fourth push.
    ASSERT_EQ(stream_begin(l.session, nullptr), TRANSCRIBE_OK);
    // With no extension the delay comes from the model file, where TinySpec sets 2.
    EXPECT_EQ(l.s().stream_st.delay, 2);
    EXPECT_EQ(l.s().stream_st.step_ms, 1000);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(stream_push(l.session, audio.data() + 4000 * i, 4000, &progress), TRANSCRIBE_OK);
        // Four pushes of 4000 samples add up to the 16000 samples of one interval, so mel frames
        // first appear on the last push. The earlier ones just store audio.
        EXPECT_EQ(l.s().stream_st.mel_frames_done > 0, i == 3) << i;
        EXPECT_EQ(progress.audio_ms, static_cast<int64_t>(l.s().stream_st.pcm.size()) * 1000 / 16000);
    }
    // 1 s of audio holds 32 + 25 positions: the prompt of 35 is prefilled and some decoded.
    EXPECT_TRUE(l.s().stream_st.prefilled);
    // A delay of its own gives another time conditioning and another prompt length.
    ext = StreamExt{};
    ext.num_delay_tokens = 5;
    ext.step_interval_ms = 0;
    // The count is read before the new stream begins, because the delay of 5 must cost exactly one
    // more computation: the kept scale belongs to a delay of 2.
    const int computed = l.s().ada_computations;
    ASSERT_EQ(stream_begin(l.session, &ext), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().ada_computations, computed + 1);
    // Beginning again without a finish drops the progress of the stream before it.
    EXPECT_EQ(l.s().stream_st.mel_frames_done, 0);
    ASSERT_EQ(stream_push(l.session, audio.data(), 0, &progress), TRANSCRIBE_OK);  // nothing to do yet
    ASSERT_EQ(stream_push(l.session, audio.data(), 4000, &progress), TRANSCRIBE_OK);
    // The prompt is 33 positions plus the delay, so 38 here. The 4000 samples give 37, one too
    // few, and the decoder must wait.
    EXPECT_EQ(l.s().stream_st.n_audio, 37);
    EXPECT_FALSE(l.s().stream_st.prefilled) << "a prompt of 38 positions waits for 38 audio positions";
    ASSERT_EQ(stream_reset(l.session), TRANSCRIBE_OK);
    // A reset releases the encoder's ring and ends the stream, so the push that follows is refused
    // as it was before the first begin.
    EXPECT_EQ(l.s().stream_st.enc_kv_ring.buffer, nullptr);
    EXPECT_EQ(stream_push(l.session, audio.data(), 100, &progress), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("no stream has begun")) << log.all();
}

// A stream of more encoder frames than the key/value ring holds moves the ring's last window to
// its front and goes on with the same transcript. Short frames (2.5 ms) and eight encoder frames
// per position keep the clip short and the decoder small.
TEST(VoxtralRealtimeStream, LongStreamShiftsTheEncoderRing) {
    TempDir dir;
    TinySpec spec;
    spec.n_fft = 256;
    spec.win = 160;
    // A hop of 40 samples with 16 mel frames per position still makes 640 samples per position,
    // but each position now holds 8 encoder frames, so the ring fills after fewer positions.
    spec.hop = 40;
    spec.ds = 8;
    spec.per_tok = 16;
    spec.seed = 45;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    const auto audio = varied_audio(128000, 11);
    const transcribe_run_params plain = with_spec(0);
    ASSERT_EQ(run_audio(l, audio, &plain), TRANSCRIBE_OK);
    // The 8 s of audio give 200 positions, and 32 + 200 + 2 + 11 = 245.
    EXPECT_EQ(l.s().n_audio, 245);
    StreamExt ext;
    // A push carries 1000 ms, less than the interval, so the first step waits for the second push
    // and takes in several chunks at once.
    ext.step_interval_ms = 1500;
    const StreamRun r = stream_through(l, audio, 16000, &ext);
    // A base above 0 proves that the ring was shifted. Without this check the test could pass on a
    // clip too short to fill it.
    EXPECT_GT(l.s().stream_st.enc_ring_base, 0);
    // Positions go on counting across the shift: 245 audio positions of 8 encoder frames make
    // 1960.
    EXPECT_EQ(l.s().stream_st.enc_pos_next, 245 * 8);
    EXPECT_EQ(r.n_audio, 245);
    EXPECT_EQ(r.tokens, l.s().generated);
}

// Aborts and failures in the middle of a step lose no audio: the stream ends in the offline
// transcript. The abort callback is asked by the push, before the stem, before each encoder
// chunk, before the prefill and before each decoder position.
TEST(VoxtralRealtimeStream, AbortedAndFailedStepsLoseNoAudio) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const auto audio = varied_audio(24000, 6);
    const transcribe_run_params plain = with_spec(0);
    ASSERT_EQ(run_audio(l, audio, &plain), TRANSCRIBE_OK);
    const std::vector<int32_t> offline = l.s().generated;
    struct Abort {
        int calls = 0;
        int at = -1;
    } abort;
    transcribe_session_set_abort_callback(
        l.session, [](void * u) {
            auto * a = static_cast<Abort *>(u);
            // Answers yes for the single call whose number equals at, so work asked about later
            // goes on. Since calls counts up from 1, the value -1 never matches.
            return ++a->calls == a->at;
        },
        &abort);
    StreamExt ext;
    // Runs a step on each push, so that the abort falls inside a push and not in the finish.
    ext.step_interval_ms = 0;
    // Call 3 of a push is its first encoder chunk (after the push and the stem), call 2 the
    // stem, later ones the decoder.
    for (int at : {2, 3, 5}) {
        SCOPED_TRACE(at);
        int pushes = 0;
        const StreamRun r = stream_through(l, audio, 8000, &ext, [&](size_t) {
            // Arms the abort after the second of three pushes. If 40 calls were made by then, at =
            // 3 stops call 43, the third call of the last push, and the finish has to catch up on
            // what was left.
            if (++pushes == 2) abort.at = abort.calls + at;  // the third push is aborted
        });
        abort.at = -1;
        EXPECT_EQ(r.tokens, offline);
        EXPECT_EQ(r.n_audio, l.s().n_audio);
        // Output of the stem that an aborted encoder chunk left waiting must have been used up by
        // the end, neither lost nor encoded twice.
        EXPECT_TRUE(l.s().stream_st.stem_pending.empty());
    }
}

// ---------------------------------------------------------------------------------------------

TEST(VoxtralRealtimeBatch, BothPathsGiveEachUtteranceItsSingleRun) {
    TempDir dir;
    TinySpec spec;
    // The cap lies between the clips: 20000 samples need 77 positions and fit, while 48000 samples
    // need 120 and must fail.
    spec.max_pos = 90;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    // 1.25 s, none, 0.5 s, 3 s (120 positions, above the cap of 90), 0.8 s.
    const std::vector<std::vector<float>> audio = {varied_audio(20000, 5), {}, varied_audio(8000, 3),
                                                   varied_audio(48000, 7), varied_audio(12800, 8)};
    // Entries 1 and 3 stay empty, since those clips have no valid single run to compare with.
    std::vector<std::vector<int32_t>> singles(audio.size());
    for (size_t i : {0u, 2u, 4u}) {
        ASSERT_EQ(run_audio(l, audio[i]), TRANSCRIBE_OK);
        singles[i] = l.s().generated;
    }
    // The expected tokens must differ, or results handed to the wrong utterance would go
    // unnoticed.
    ASSERT_NE(singles[0], singles[2]);
    for (bool batched : {true, false}) {
        SCOPED_TRACE(batched);
        // Turning flash attention off at load sends the batch down the path that runs utterances
        // one after another, which the absent batched cache below confirms.
        if (!batched) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
        Loaded b;
        ASSERT_EQ(load_file(write_tiny(dir.path(), spec), b), TRANSCRIBE_OK);
        if (!batched) unsetenv("TRANSCRIBE_NO_FLASH");
        EngineLogCapture log{LOG_ERROR, LOG_WARN};
        // The second round repeats the same batch to show that the cache is reused and that no
        // state of the first round changes the result.
        for (int round = 0; round < 2; ++round) {
            const ggml_backend_buffer_t buffer = b.s().kv_cache_batched.buffer;
            b.s().batch_results.clear();
            ASSERT_EQ(run_batch_of(b, audio), TRANSCRIBE_OK);
            EXPECT_EQ(b.s().kv_cache_batched.buffer != nullptr, batched);
            if (batched && round == 1) {
                EXPECT_EQ(b.s().kv_cache_batched.buffer, buffer) << "the same batch shape keeps its cache";
            }
            const auto & r = b.s().batch_results;
            ASSERT_EQ(r.size(), audio.size());
            for (size_t i : {0u, 2u, 4u}) {
                SCOPED_TRACE(i);
                EXPECT_EQ(b.s().batch_generated[i], singles[i]);
                EXPECT_EQ(r[i].status, TRANSCRIBE_OK);
                EXPECT_EQ(r[i].text, tokens_to_text(b.m(), singles[i]));
                ASSERT_EQ(r[i].segments.size(), 1u);
                // At 16 samples per millisecond, 20000 samples end at 1250 ms. Each entry keeps
                // the length of its own clip and not that of the longest in the batch.
                EXPECT_EQ(r[i].segments[0].t1_ms, static_cast<int64_t>(audio[i].size()) / 16);
            }
            // The empty clip and the overlong one fail on their own entries with different
            // statuses, and neither stops the three valid clips around them.
            EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
            EXPECT_EQ(r[3].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
            EXPECT_FALSE(r[1].has_result || r[3].has_result);
        }
        if (batched) {
            EXPECT_TRUE(log.contains("utterance 3 input too long — 120 audio tokens exceed the model's 90-token")) << log.all();
        }
    }
}

// Running out of memory in the time conditioning is reported as out of memory by every path.
TEST(VoxtralRealtimeBatch, OutOfMemoryKeepsItsStatus) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const std::vector<std::vector<float>> audio = {varied_audio(8000, 1), varied_audio(9000, 2)};
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    // The switch has to be on before the first successful run, because a scale that is already
    // computed for this delay would be reused and nothing would be allocated. It outlives the
    // calls and is turned off again below.
    set_ada_alloc_failure_for_tests(true);
    EXPECT_EQ(run_batch_of(l, audio), TRANSCRIBE_ERR_OUT_OF_MEMORY);
    // A failure of the shared time conditioning concerns the whole batch, so no entries are
    // written.
    EXPECT_TRUE(l.s().batch_results.empty());
    EXPECT_EQ(run_audio(l, audio[0]), TRANSCRIBE_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(stream_begin(l.session, nullptr), TRANSCRIBE_ERR_OUT_OF_MEMORY);
    set_ada_alloc_failure_for_tests(false);
    EXPECT_TRUE(log.contains("voxtral_realtime: ada-scale graph allocation failed — out of memory.")) << log.all();
    // The failed attempts must leave no half-made scale behind that a later run could take for a
    // finished one.
    EXPECT_EQ(l.s().ada_scale, nullptr);
    EXPECT_EQ(run_batch_of(l, audio), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().ada_computations, 1) << "a failed computation is made again by the next run";
    // An abort during the lock-step positions returns 13 with no entries.
    l.s().batch_results.clear();
    int calls = 0;
    // Answers yes from the third call on, so the batch gets under way first and is then stopped
    // wherever it next asks.
    transcribe_session_set_abort_callback(l.session, [](void * u) { return ++*static_cast<int *>(u) > 2; }, &calls);
    EXPECT_EQ(run_batch_of(l, audio), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(l.s().batch_results.empty());
}

// A first token equal to end-of-stream ends the utterance on every path, and stays in its token
// list; the text then drops it where the tokenizer calls it a control token and shows its piece
// where it does not.
TEST(VoxtralRealtimeEndOfStream, FirstTokenEndsTheUtteranceOnEveryPath) {
    const auto audio = varied_audio(12000, 4);
    for (bool control : {false, true}) {
        SCOPED_TRACE(control);
        const std::string text = control ? "" : "</s>";
        // The end token stays in the token list whatever the vocabulary calls it. Only the text
        // differs between the two settings.
        const std::vector<int32_t> only_eos = {kEos};
        TempDir dir;
        TinySpec spec;
        // The factor is 1 - 42 = -41, which gives eos a far larger score than the other pieces
        // wherever the product with the row is positive.
        spec.eos_gain = -42.0f;  // a large eos row, turned to win the first position
        spec.control_specials = control;
        spec.seed = 44;
        // Flash attention decides which batch path runs, as in the batch test above, and the model
        // is loaded anew for each setting.
        for (bool batched : {true, false}) {
            SCOPED_TRACE(batched);
            if (!batched) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
            Loaded l;
            ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
            if (!batched) unsetenv("TRANSCRIBE_NO_FLASH");
            ASSERT_EQ(l.m().tok.is_control_token(kEos), control);
            ASSERT_EQ(run_batch_of(l, {audio, varied_audio(10000, 1)}), TRANSCRIBE_OK);
            EXPECT_EQ(l.s().kv_cache_batched.buffer != nullptr, batched);
            ASSERT_EQ(l.s().batch_results.size(), 2u);
            for (size_t i = 0; i < 2; ++i) {
                EXPECT_EQ(l.s().batch_results[i].status, TRANSCRIBE_OK);
                EXPECT_EQ(l.s().batch_results[i].text, text);
                EXPECT_EQ(l.s().batch_generated[i], only_eos);
            }
            // The single runs and the stream are checked once, on the model loaded with flash
            // attention.
            if (!batched) continue;
            // Both plain steps and a draft of one token must stop at the first id, so verification
            // may not add tokens after eos.
            for (int32_t n_spec : {0, 1}) {
                const transcribe_run_params p = with_spec(n_spec);
                ASSERT_EQ(run_audio(l, audio, &p), TRANSCRIBE_OK);
                EXPECT_EQ(l.s().generated, only_eos);
                EXPECT_EQ(l.s().text, text);
                ASSERT_EQ(l.s().segments.size(), 1u);
                // The segment still covers the whole clip, 12000 / 16 = 750 ms, although decoding
                // stopped at the first token.
                EXPECT_EQ(l.s().segments[0].t1_ms, 750);
            }
            // The clip of 750 ms is shorter than the default interval of 1000 ms, so the pushes
            // store audio and the finish does the decoding.
            const StreamRun r = stream_through(l, audio, 3000, nullptr);
            EXPECT_EQ(r.tokens, only_eos);
            EXPECT_EQ(r.text, text);
            EXPECT_TRUE(l.s().stream_st.eos);
        }
    }
}

}  // namespace
