// Non-autoregressive Granite speech family: settings and weight checks, the pooled BPE read-out,
// the slot layout and read-out, the whole model against the PyTorch reference in
// oracle_granite_nar.py, and the run's limits, abort and empty-answer paths.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api.hpp"
#include "blocks/int8_product.hpp"
#include "engine_granite_nar/tiny_granite_nar.hpp"
#include "gguf_writer.hpp"
#include "granite_nar/granite_nar.hpp"
#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "support/python_oracle.hpp"
#include "support/speech_like_audio.hpp"
#include "support/repacked_weights.hpp"
#include "transcribe.h"

using namespace transcribe;
using namespace transcribe::granite_nar;
using orvi::testing::EngineLogCapture;
using orvi::testing::run_audio;
using orvi::testing::speech_like_audio;
using orvi::testing::TempDir;

namespace {

using namespace orvi::testing::granite_nar;

// Builds the spec's model and writes it into dir. A caller that passes `keep` gets the filled
// builder back and can later export the very tensors that went into the file.
std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s,
                                 gguf_writer::GgufBuilder * keep = nullptr, Shapes * shapes = nullptr) {
    gguf_writer::GgufBuilder local;
    gguf_writer::GgufBuilder & b = keep != nullptr ? *keep : local;
    build_tiny(b, s, shapes);
    // The seed is the only part of the name that varies, so two specs with the same seed in one
    // folder overwrite each other.
    const auto path = dir / ("granite-nar-" + std::to_string(s.seed) + ".gguf");
    std::string error;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns a path.
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

// The casts give null for a model of another family, and the accessors dereference at once, so
// they may only be used after a load that returned OK.
struct Loaded : orvi::testing::LoadedModel {
    GraniteNarModel & m() const { return *dynamic_cast<GraniteNarModel *>(model); }
    GraniteNarSession & s() const { return *dynamic_cast<GraniteNarSession *>(session); }
};

// The parameters are initialised before single fields are set, so the rest keep the library's
// defaults. A non-zero n_ctx sets the session's token limit, which the context test moves by one.
transcribe_status load_file(const std::filesystem::path & path, Loaded & out, int32_t n_ctx = 0) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    return orvi::testing::load_with_session(path, out, &sp);
}

// 98 mel frames: 49 stacked frames, a last attention block of 4, a last window of 1.
const std::vector<float> & audio_a() {
    // 15700 samples at a hop of 160 give 98 mel frames and last 981.25 ms, which is where the 981
    // in the segment checks comes from. Made once and shared by the tests.
    static const std::vector<float> a = speech_like_audio(15700, 5);
    return a;
}

// ---------------------------------------------------------------------------------------------

TEST(GraniteNarLoad, DefaultsLimitsAndOptionalKeys) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const GraniteNarModel & m = l.m();
    EXPECT_EQ(m.variant, "granite-speech-nar");
    EXPECT_EQ(m.timestamp_level, 0);
    EXPECT_FALSE(m.translate);
    EXPECT_TRUE(m.has_context_limit);
    EXPECT_EQ(m.n_ctx_max, 512);
    EXPECT_EQ(m.prompt_reserve, 0);
    EXPECT_EQ(m.generation_reserve, 256);
    // One audio token stands for block / downsample = 4 / 2 = 2 stacked frames of two 10 ms mel
    // frames each, so 40 ms.
    EXPECT_DOUBLE_EQ(m.audio_ms_per_token, 4.0 / 2 * 2 * 160 * 1000 / 16000);
    // Half of the 256 tokens left after the reserve gives 128 blocks. Each holds 4 stacked frames
    // of 20 ms, so 80 ms, and the limit is 10240 ms, the same as 256 tokens of 40 ms.
    EXPECT_EQ(m.max_audio_ms, ((512 - 256) / 2) * 4LL * 160 * 2000 / 16000);
    EXPECT_EQ(m.kv_elements_per_token, 2 * 4 * 2 * 2);
    EXPECT_EQ(m.hparams.eos_id, vocab().eos) << "the tokenizer's eos replaces the file's";
    EXPECT_EQ(m.hparams.ctc_chars.size(), 6u);
    // A non-null pointer shows that loading has folded the batch norm of every encoder block.
    for (const auto & b : m.weights.enc) EXPECT_NE(b.fused_bn_scale, nullptr);
    EXPECT_FALSE(l.s().flash_attn_enc);
    EXPECT_FALSE(l.s().flash_attn_dec);

    // Without the blank id and the layer list: blank 0, the last layer, and no error logged.
    TinySpec bare;
    bare.write_blank = false;
    bare.layer_indices = {};
    // Another seed gives another file name, so the first model's file isn't overwritten while that
    // model is still loaded.
    bare.seed = 72;
    // Opened after the first load, so the lines it holds come from the bare model alone.
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    Loaded b;
    ASSERT_EQ(load_file(write_tiny(dir.path(), bare), b), TRANSCRIBE_OK);
    EXPECT_EQ(b.m().hparams.bpe_blank_id, 0);
    EXPECT_EQ(b.m().hparams.layer_indices, std::vector<int32_t>{-1});
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

// One way to spoil a valid model: `change` edits the spec before the file is built, and `message`
// is a part of the log line that must appear. The label becomes the test's name, so it must be
// unique and consist of letters, digits and underscores.
struct BadCase {
    const char * label;
    std::function<void(TinySpec &)> change;
    const char * message;
};

class GraniteNarBadModel : public ::testing::TestWithParam<BadCase> {};

// Checks three things together: the status, that no model pointer is handed out, and the reason.
// The status is the same for every case, so only the message shows that the intended check refused
// the file and not an earlier one.
TEST_P(GraniteNarBadModel, IsRefusedWithItsMessage) {
    TempDir dir;
    TinySpec spec;
    GetParam().change(spec);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    transcribe_model * model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(write_tiny(dir.path(), spec).c_str(), nullptr, &model),
              TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains(GetParam().message)) << log.all();
}

using B = gguf_writer::GgufBuilder;
const std::string kEnc = "stt.granite_nar.encoder.";

INSTANTIATE_TEST_SUITE_P(
    Checks, GraniteNarBadModel,
    ::testing::Values(
        BadCase{"projector_layers_beyond_the_tensors",
                [](TinySpec & s) { s.tweak = [](B & b) { b.set_u32("stt.granite_nar.projector.n_layers", 100000000); }; },
                "granite_nar: a layer count of 100000000 exceeds the file's"},
        BadCase{"text_layers_beyond_the_tensors",
                [](TinySpec & s) { s.tweak = [](B & b) { b.set_u32("stt.granite_nar.text.n_layers", 100000000); }; },
                "granite_nar: a layer count of 100000000 exceeds the file's"},
        BadCase{"no_bpe_head", [](TinySpec & s) { s.bpe = 0; },
                "granite_nar: bpe_output_dim (0) and bpe_pool_window (2) must be positive"},
        BadCase{"no_pool_window", [](TinySpec & s) { s.pool = 0; },
                "granite_nar: bpe_output_dim (20) and bpe_pool_window (0) must be positive"},
        BadCase{"blank_type",
                [](TinySpec & s) {
                    // The regular id is left out, so the string is the only value written for this
                    // key.
                    s.write_blank = false;
                    s.tweak = [](B & b) { b.set_string(kEnc + "bpe_blank_id", "0"); };
                },
                "bpe_blank_id\" has wrong type"},
        BadCase{"indices_type", [](TinySpec & s) { s.tweak = [](B & b) { b.set_string(kEnc + "layer_indices", "-1"); }; },
                "granite_nar: encoder.layer_indices wrong type"},
        BadCase{"captures",
                [](TinySpec & s) {
                    // The layer list keeps its two entries, so the count in the key no longer
                    // agrees with it.
                    s.tweak = [](B & b) { b.set_u32("stt.granite_nar.projector.num_encoder_layers", 3); };
                },
                "granite_nar: prj_num_encoder_layers (3) != len(enc_layer_indices) (2)"},
        BadCase{"llm_dim",
                [](TinySpec & s) { s.tweak = [](B & b) { b.set_u32("stt.granite_nar.projector.llm_dim", 12); }; },
                "granite_nar: dec_hidden (16) != prj_llm_dim (12)"},
        BadCase{"mels_overflow",
                [](TinySpec & s) { s.tweak = [](B & b) { b.set_u32("stt.frontend.num_mels", 1073741824); }; },
                "!= 2 * num_mels (1073741824)"},
        // An entry naming no layer could never be captured: refused at load, with the entry.
        BadCase{"layer_past_the_last",
                [](TinySpec & s) {
                    // The encoder has two layers. Index 3 lies past the end, and in the next case
                    // -3 lies before the start, as counting back from the end only reaches -2. The
                    // valid -1 beside the 3 shows that one bad entry is enough.
                    s.layer_indices = {-1, 3};
                },
                "granite_nar encoder: missing capture for layer index 3"},
        BadCase{"layer_before_the_first", [](TinySpec & s) { s.layer_indices = {-3}; },
                "granite_nar encoder: missing capture for layer index -3"},
        BadCase{"vocab", [](TinySpec & s) { s.tweak = [](B & b) { b.set_u32("stt.granite_nar.text.vocab_size", 300); }; },
                "granite_nar: tokenizer vocab (273) != dec_vocab_size (300)"},
        BadCase{"ctc_chars",
                [](TinySpec & s) { s.tweak = [](B & b) { b.set_string("stt.granite_nar.ctc_chars", "abc"); }; },
                "granite_nar: ctc_chars wrong type"},
        BadCase{"bpe_ids", [](TinySpec & s) { s.bpe = 275; },
                "BPE CTC classes (275, blank 0) exceed the text vocabulary (273)"},
        BadCase{"query",
                [](TinySpec & s) {
                    // The type is at fault here as well as the width: 32 is a whole Q8_0 block, so
                    // the file itself can be written and the refusal is left to the loader's check
                    // of this tensor.
                    s.replaced["prj.query"] = {GGML_TYPE_Q8_0, {32, 2}};
                },
                "prj.query"}),
    [](const ::testing::TestParamInfo<BadCase> & i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

TEST(GraniteNarReadOut, PooledCtcSlotsAndCollapse) {
    // Three frames of four classes; windows of two frames.
    const std::vector<float> logits = {0, 0, 0, 9, 0, 0, 0, 9,   // frames 0, 1: class 3
                                       0, 0, 9, 0};              // frame 2: class 2
    // Reused by all the calls below, so each of them must replace the old content and not append
    // to it.
    std::vector<int32_t> out;
    // Frames 0 and 1 form the first window and give class 3, token 2. Frame 2 is alone in a
    // shorter last window and gives class 2, token 1.
    ASSERT_EQ(bpe_ctc_pool_greedy({1, 1, 1}, logits, 4, 3, 2, 0, out), TRANSCRIBE_OK);
    EXPECT_EQ(out, (std::vector<int32_t>{2, 1})) << "with blank 0, class k is token k - 1";
    // Now class 2 is the blank, so the last window drops out. Class 3 stays token 3, as the shift
    // by one applies only to a blank at 0.
    ASSERT_EQ(bpe_ctc_pool_greedy({1, 1, 1}, logits, 4, 3, 2, 2, out), TRANSCRIBE_OK);
    EXPECT_EQ(out, (std::vector<int32_t>{3})) << "with another blank the class is the token";
    // The importance weights the frames: the second frame's class wins its window.
    const std::vector<float> mixed = {0, 9, 0, 0, 0, 0, 9.5f, 0};
    // The weighted sums are 0.1 * 9 = 0.9 for class 1 and 0.9 * 9.5 = 8.55 for class 2, and class
    // 2 is token 1.
    ASSERT_EQ(bpe_ctc_pool_greedy({0.1f, 0.9f}, mixed, 4, 2, 2, 0, out), TRANSCRIBE_OK);
    EXPECT_EQ(out, (std::vector<int32_t>{1}));
    // A window whose importance sums to nothing is blank, whatever its logits say.
    ASSERT_EQ(bpe_ctc_pool_greedy({0, 0, 1}, logits, 4, 3, 2, 0, out), TRANSCRIBE_OK);
    EXPECT_EQ(out, (std::vector<int32_t>{1}));
    // Repeats collapse; the same token across a blank window stays twice.
    const std::vector<float> rep = {0, 0, 9, 0, 9, 0, 0, 0, 0, 0, 9, 0};
    // Windows of one frame give token 1, blank, token 1. The blank has to be removed after the
    // collapse, otherwise the two would merge into one.
    ASSERT_EQ(bpe_ctc_pool_greedy({1, 1, 1}, rep, 4, 3, 1, 0, out), TRANSCRIBE_OK);
    EXPECT_EQ(out, (std::vector<int32_t>{1, 1}));
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    // Too few importance values for the frames is an error with a message, not a read past the
    // end; a window of zero frames, two lines down, is refused as an invalid argument.
    EXPECT_EQ(bpe_ctc_pool_greedy({1, 1}, logits, 4, 3, 2, 0, out), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("granite_nar BPE CTC: importance has 2 entries, need >= 3")) << log.all();
    EXPECT_EQ(bpe_ctc_pool_greedy({1, 1, 1}, logits, 4, 3, 0, 0, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    std::vector<int32_t> slots;
    // Each token stands between two eos slots, 2n + 1 in all, filled up with eos to at least 8.
    // Two tokens need 5 slots and are padded to 8; five tokens need 11 and get no padding; an
    // empty hypothesis still gets 8.
    layout_text_slots({5, 6}, 1, slots);
    EXPECT_EQ(slots, (std::vector<int32_t>{1, 5, 1, 6, 1, 1, 1, 1}));
    layout_text_slots({10, 11, 12, 13, 14}, 1, slots);
    EXPECT_EQ(slots, (std::vector<int32_t>{1, 10, 1, 11, 1, 12, 1, 13, 1, 14, 1}));
    layout_text_slots({}, 1, slots);
    EXPECT_EQ(slots.size(), 8u);

    // Predictions [e, a, a, e, a, b, b, e] read out as [a, a, b].
    const int32_t e = 0, a = 1, b = 2;
    std::vector<float> rows;
    for (int32_t id : {e, a, a, e, a, b, b, e})
        for (int32_t k = 0; k < 3; ++k) rows.push_back(k == id ? 1.0f : 0.0f);
    // Each row is one-hot, so its argmax is the listed id. Runs are merged first and eos dropped
    // second: the eos between the two a's keeps them apart, while dropping it first would give [a,
    // b].
    collapse_slot_argmax(rows, 3, 8, e, out);
    EXPECT_EQ(out, (std::vector<int32_t>{a, a, b}));
}

// ---------------------------------------------------------------------------------------------

std::string quote(const std::string & x) {
    std::string o = "\"";
    for (unsigned char c : x) {
        if (c == '"' || c == '\\') o += '\\';
        o += static_cast<char>(c);
    }
    return o + "\"";
}

double rel_error(const std::vector<float> & got, const std::vector<float> & want) {
    double num = 0, den = 0;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        num += std::pow(static_cast<double>(got[i]) - want[i], 2);
        den += std::pow(static_cast<double>(want[i]), 2);
    }
    return std::sqrt(num / den);
}

// Rows of whole 32-value blocks; the 8-bit product rounds its inputs to 16 bits, within the
// reference's tolerance. The token table is Q8_0 only where heads are repacked: left to ggml's
// product, its 8-bit inputs would move the logits past the tolerance.
void quantise_matrices(TinySpec & s) {
    // Q8_0 packs a row in blocks of 32 values, so each width that serves as a matrix input must be
    // a multiple of 32. The CTC width counts too, as the bypass matrix reads it. This has to run
    // before the model is built, since the builder looks the names up in `replaced`.
    s.hidden = 32, s.ctc = 32, s.prj_hidden = 32, s.h = 32, s.inter = 64;
    const int64_t H = s.hidden, F = H * s.ff_mult, P = s.prj_hidden, M = P * s.mlp_ratio;
    const int64_t N = static_cast<int64_t>(s.layer_indices.size());
    auto q8 = [&](const std::string & name, int64_t in, int64_t out) {
        // Only the weight is listed, so the bias of the same layer stays in F32.
        s.replaced[name + ".weight"] = {GGML_TYPE_Q8_0, {in, out}};
    };
    q8("enc.input_linear", 2 * s.bins, H);
    q8("enc.ctc_proj", H, s.ctc);
    q8("enc.ctc_bypass", s.ctc, H);
    q8("enc.ctc_bpe", H, s.bpe);
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"ff1", "ff2"}) {
            // The encoder's and projector's sub-layers are joined with an underscore, the
            // decoder's below with a dot. A misspelt name would silently stay in F32, which the
            // count and type checks in the oracle test would show.
            q8(p + n + "_up", H, F);
            q8(p + n + "_down", F, H);
        }
        q8(p + "attn_q", H, H);
        q8(p + "attn_kv", H, 2 * H);
        q8(p + "attn_out", H, H);
    }
    // The projector reads the N captured encoder layers side by side, so its input is N times the
    // encoder width, which is still whole blocks.
    q8("prj.layer_projector", H * N, P);
    for (int32_t i = 0; i < s.prj_layers; ++i) {
        const std::string p = "prj.blocks." + std::to_string(i) + ".";
        for (const char * n : {"cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o"}) q8(p + n, P, P);
        q8(p + "ffn_fc1", P, M);
        q8(p + "ffn_fc2", M, P);
    }
    q8("prj.out_linear", P, s.h);
    const int64_t h = s.h, hd = s.h / s.n_heads;
    for (int32_t i = 0; i < s.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        q8(p + "attn.q", h, s.n_heads * hd);
        for (const char * n : {"attn.k", "attn.v"}) q8(p + n, h, s.n_kv * hd);
        q8(p + "attn.o", s.n_heads * hd, h);
        for (const char * n : {"ffn.gate", "ffn.up"}) q8(p + n, h, s.inter);
        q8(p + "ffn.down", s.inter, h);
    }
    if (int8_repacks_heads()) q8("dec.token_embd", h, static_cast<int64_t>(vocab().pieces.size()));
}

class GraniteNarOracle : public ::testing::TestWithParam<bool> {};

// With the parameter set, the encoder's, projector's and decoder's matrices are stored in Q8_0.
TEST_P(GraniteNarOracle, EncoderReadOutProjectorAndSlotsMatchReference) {
    const bool eight_bit = GetParam();
    TempDir dir;
    TinySpec spec;
    if (eight_bit) quantise_matrices(spec);
    gguf_writer::GgufBuilder builder;
    Shapes shapes;
    Loaded l;
    const auto path = write_tiny(dir.path(), spec, &builder, &shapes);
    ASSERT_EQ(load_file(path, l), TRANSCRIBE_OK);
    const Weights & w = l.m().weights;
    // Seven matrices per decoder block (q, k, v, o, gate, up, down), plus the token table where it
    // is quantised. The rest of `replaced` belongs to the encoder and projector, which is why the
    // next check subtracts this number. In single precision the map is empty and both counts are
    // 0.
    const size_t decoder = eight_bit ? 7u * static_cast<size_t>(spec.dec_layers) + (int8_repacks_heads() ? 1 : 0) : 0u;
    // What the file stores in Q8_0; the pointwise kernels, stored in F32, keep their precision.
    EXPECT_EQ(l.m().enc_matrices.int8_count, spec.replaced.size() - decoder);
    EXPECT_EQ(orvi::testing::expect_repacked_as_stored(path, {&l.m().enc_matrices, &l.m().dec_matrices}),
              orvi::testing::stored_q8_0_count(path));
    EXPECT_EQ(l.m().dec_matrices.int8_count, decoder);
    for (const DecoderBlock & b : w.dec)
        for (const ggml_tensor * t : {b.q, b.k, b.v, b.o, b.gate, b.up, b.down})
            EXPECT_EQ(is_int8_weight(t), eight_bit);
    // The table has its own condition, as it is stored in Q8_0 only where the heads are repacked.
    EXPECT_EQ(is_int8_weight(w.tok_emb), eight_bit && int8_repacks_heads());
    for (const ggml_tensor * t :
         {w.input_linear_w, w.ctc_proj_w, w.ctc_bypass_w, w.ctc_bpe_w, w.layer_projector_w, w.out_linear_w})
        EXPECT_EQ(is_int8_weight(t), eight_bit) << t->name;
    for (const EncoderBlock & b : w.enc)
        for (const ggml_tensor * t :
             {b.ff1_up_w, b.ff1_down_w, b.attn_q, b.attn_kv, b.attn_out_w, b.ff2_up_w, b.ff2_down_w, b.pw1_w, b.pw2_w})
            EXPECT_EQ(is_int8_weight(t), eight_bit && t != b.pw1_w && t != b.pw2_w) << t->name;
    for (const ProjectorBlock & b : w.prj)
        for (const ggml_tensor * t : {b.q_w, b.k_w, b.v_w, b.o_w, b.fc1_w, b.fc2_w})
            EXPECT_EQ(is_int8_weight(t), eight_bit) << t->name;
    ASSERT_EQ(run_audio(l, audio_a()), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().T, 49);
    // With an empty or single-token hypothesis the comparison of slots and edits would prove very
    // little.
    ASSERT_GE(l.s().hypothesis.size(), 2u) << "the fixture should give a hypothesis";

    std::string error;
    // Exports the tensors of the kept builder, so the reference computes with the same weights the
    // engine loaded.
    ASSERT_TRUE(builder.write_values(dir.path().string(), &error)) << error;
    // The reference stacks the front end's frames itself.
    std::vector<float> mel;
    int32_t n_mels = 0, n_mel_frames = 0;
    ASSERT_EQ(l.m().frontend->compute(audio_a().data(), audio_a().size(), mel, n_mels, n_mel_frames, 1),
              TRANSCRIBE_OK);
    ASSERT_EQ(n_mels, spec.bins);
    orvi::testing::write_binary(dir.file("mel.f32"), mel);
    std::string sh = "{";
    // The dimensions are listed in ggml's order, fastest-running first. The map holds the shapes
    // as written, including replaced ones.
    for (const auto & [name, ne] : shapes) {
        // At the first entry the string holds just the opening brace, so a size of 1 means no
        // comma.
        sh += (sh.size() > 1 ? "," : "") + quote(name) + ":[";
        for (size_t i = 0; i < ne.size(); ++i) sh += (i ? "," : "") + std::to_string(ne[i]);
        sh += "]";
    }
    sh += "}";
    std::string indices = "[";
    for (size_t i = 0; i < spec.layer_indices.size(); ++i)
        indices += (i ? "," : "") + std::to_string(spec.layer_indices[i]);
    indices += "]";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // Python starts.
    std::ofstream(dir.file("cfg.json"))
        << "{\"enc_heads\":" << spec.heads << ",\"context\":" << spec.context << ",\"max_pos_emb\":" << spec.max_pos_emb
        << ",\"enc_layers\":" << spec.enc_layers << ",\"layer_indices\":" << indices << ",\"hidden\":" << spec.hidden
        << ",\"bins\":" << spec.bins << ",\"pool\":" << spec.pool << ",\"blank\":" << spec.blank
        << ",\"block\":" << spec.block << ",\"downsample\":" << spec.downsample << ",\"prj_heads\":" << spec.prj_heads
        << ",\"prj_layers\":" << spec.prj_layers << ",\"n_heads\":" << spec.n_heads << ",\"n_kv_heads\":" << spec.n_kv
        << ",\"head_dim\":" << spec.h / spec.n_heads << ",\"dec_layers\":" << spec.dec_layers
        << ",\"emb_mult\":" << spec.emb_mult << ",\"logits_scaling\":" << spec.logits_scaling
        << ",\"attn_mult\":" << spec.attn_mult << ",\"residual_mult\":" << spec.residual_mult
        << ",\"eos\":" << vocab().eos << ",\"shapes\":" << sh << "}";
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_granite_nar.py",
                                          {dir.path().string()}))
        << orvi::testing::oracle_log(dir);
    // The features must agree bit for bit, while the stages behind them are allowed a relative
    // error of 1e-4. A difference here lies in the front end or the stacking, not in the model.
    EXPECT_EQ(l.s().features, orvi::testing::read_binary<float>(dir.file("expected_features.f32")));
    const auto cat = orvi::testing::read_binary<float>(dir.file("expected_cat.f32"));
    // ASSERT, because rel_error would silently compare only the common part of two different
    // lengths.
    ASSERT_EQ(cat.size(), l.s().cat_out.size());
    EXPECT_LE(rel_error(l.s().cat_out, cat), 1e-4);
    EXPECT_EQ(l.s().hypothesis, orvi::testing::read_binary<int32_t>(dir.file("expected_hyp.i32")));
    const auto emb = orvi::testing::read_binary<float>(dir.file("expected_emb.f32"));
    ASSERT_EQ(emb.size(), l.s().audio_emb.size());
    EXPECT_EQ(l.s().n_audio, 24) << "min(13 windows x 2, 49 / 2)";
    EXPECT_LE(rel_error(l.s().audio_emb, emb), 1e-4);
    const auto ids = orvi::testing::read_binary<int32_t>(dir.file("expected_ids.i32"));
    EXPECT_EQ(l.s().final_ids, ids);
    // Decodes the reference's ids and not the session's, so the text is tied to the expected
    // answer.
    EXPECT_EQ(l.s().text, l.m().tok.decode(ids.data(), static_cast<int32_t>(ids.size())));
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].t1_ms, 981);
}

INSTANTIATE_TEST_SUITE_P(Weights, GraniteNarOracle, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> & i) {
                             return std::string(i.param ? "eight_bit_matrices" : "single_precision");
                         });

// ---------------------------------------------------------------------------------------------

TEST(GraniteNarRun, AbortBeforeEveryStage) {
    // The callback is polled once before each of the four stages. Stopping at poll 1, 2, 3 and 4
    // in turn shows that each stage can be prevented and that the same session can run again after
    // an abort.
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    // The callback is a plain function pointer and can't capture, so its state is passed as the
    // user pointer. The object stays at one address for all runs and is reset by assignment.
    struct Abort {
        int calls = 0, at = 0;
    } a;
    transcribe_session_set_abort_callback(
        l.session, [](void * u) {
            auto * x = static_cast<Abort *>(u);
            return ++x->calls >= x->at;
        },
        &a);
    // Front end, encoder, projector, decoder.
    for (const int at : {1, 2, 3, 4}) {
        SCOPED_TRACE(at);
        a = Abort{0, at};
        EXPECT_EQ(run_audio(l, audio_a()), TRANSCRIBE_ERR_ABORTED);
        // Equal counts show that nothing polls again once the callback has said stop.
        EXPECT_EQ(a.calls, at);
        EXPECT_TRUE(l.s().aborted);
        EXPECT_FALSE(l.s().has_result);
    }
    // The limit of 5 is never reached, so the run completes, and the count of 4 confirms that the
    // loop above covered every poll.
    a = Abort{0, 5};
    EXPECT_EQ(run_audio(l, audio_a()), TRANSCRIBE_OK);
    EXPECT_EQ(a.calls, 4);
}

TEST(GraniteNarRun, EmptyHypothesisContextAndShortInput) {
    TempDir dir;
    // A character head that is sure of blank everywhere: no frame matters, the answer is empty.
    TinySpec blank;
    // Only the bias differs from the default spec, so this file has the same seed and the same
    // name as the one written further down.
    blank.blank_bias = 40.0f;
    Loaded b;
    ASSERT_EQ(load_file(write_tiny(dir.path(), blank), b), TRANSCRIBE_OK);
    ASSERT_EQ(run_audio(b, audio_a()), TRANSCRIBE_OK);
    EXPECT_TRUE(b.s().hypothesis.empty());
    EXPECT_EQ(b.s().text, "");
    EXPECT_TRUE(b.s().has_result);
    ASSERT_EQ(b.s().segments.size(), 1u);
    EXPECT_EQ(b.s().segments[0].t1_ms, 981);
    // No decode time shows that the decoder is skipped for an empty hypothesis; the result is
    // still complete, with one empty segment over the whole audio.
    EXPECT_EQ(b.s().decode_us, 0);

    // This overwrites the blank-biased file, whose model has finished its run by now.
    const auto path = write_tiny(dir.path(), TinySpec{});
    Loaded probe;
    ASSERT_EQ(load_file(path, probe), TRANSCRIBE_OK);
    ASSERT_EQ(run_audio(probe, audio_a()), TRANSCRIBE_OK);
    // The decoder's input is the audio tokens plus the text slots, with the same minimum of 8 as
    // in layout_text_slots. For 24 audio tokens, a hypothesis of 2 needs 24 + 8 = 32 and one of 5
    // needs 24 + 11 = 35. The probe run supplies both numbers.
    const int32_t need = probe.s().n_audio + static_cast<int32_t>(std::max<size_t>(2 * probe.s().hypothesis.size() + 1, 8));
    Loaded fits, cut;
    ASSERT_EQ(load_file(path, fits, need), TRANSCRIBE_OK);
    EXPECT_EQ(run_audio(fits, audio_a()), TRANSCRIBE_OK);
    // One token fewer than needed must be refused, so the pair of loads pins the limit exactly.
    ASSERT_EQ(load_file(path, cut, need - 1), TRANSCRIBE_OK);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    EXPECT_EQ(run_audio(cut, audio_a()), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("exceed the " + std::to_string(need - 1) + "-token context")) << log.all();
    // Too short for two mel frames.
    EXPECT_EQ(run_audio(probe, std::vector<float>(200, 0.1f)), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("granite_nar run: mel/stack failed")) << log.all();
}

}  // namespace
