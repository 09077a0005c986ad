// FunASR-Nano family: settings and weight checks, the instruction, chat tokenization and audio
// rows of the prompt, the whole model (SANM encoder, adaptor, greedy decoder) against the PyTorch
// reference in oracle_funasr_nano.py, the run's limits, abort checks and failure paths, and
// batches on both paths.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "api.hpp"
#include "debug.hpp"
#include "engine_funasr_nano/tiny_funasr_nano.hpp"
#include "funasr_nano/funasr_nano.hpp"
#include "gguf_writer.hpp"
#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "support/python_oracle.hpp"
#include "support/speech_like_audio.hpp"
#include "transcribe.h"

using namespace transcribe;
using namespace transcribe::funasr_nano;
using orvi::testing::EngineLogCapture;
using orvi::testing::ok_or_cut;
using orvi::testing::run_audio;
using orvi::testing::speech_like_audio;
using orvi::testing::TempDir;

namespace {

using namespace orvi::testing::funasr_nano;

// OracleCase stores kZh.c_str() as a bare pointer, so the string has to outlive the parameterised
// tests; namespace scope gives it that lifetime.
const std::string kZh = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文

// The file is named by the seed alone, so two specs with the same seed in one directory share a
// path. A caller that later needs the tensor values passes keep, and the model is then built in
// its builder, which stays alive after the return. A failed write is reported by EXPECT because
// ASSERT cannot be used in a function that returns a value; the path is returned either way.
std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s,
                                 gguf_writer::GgufBuilder * keep = nullptr, Shapes * shapes = nullptr) {
    gguf_writer::GgufBuilder local;
    gguf_writer::GgufBuilder & b = keep != nullptr ? *keep : local;
    build_tiny(b, s, shapes);
    const auto path = dir / ("funasr-" + std::to_string(s.seed) + ".gguf");
    std::string error;
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

// The casts give null for a model or session of another family, and the accessors dereference at
// once. Use them after a load that returned TRANSCRIBE_OK, which is why the tests ASSERT the load
// first.
struct Loaded : orvi::testing::LoadedModel {
    FunAsrNanoModel & m() const { return *dynamic_cast<FunAsrNanoModel *>(model); }
    FunAsrNanoSession & s() const { return *dynamic_cast<FunAsrNanoSession *>(session); }
};

// An n_ctx of 0 leaves the cache size to the engine, which the tiny model resolves to 2048 cells.
// A kv_type of 0 gives an F16 cache. The init call must come before the assignments, since it
// fills the whole struct.
transcribe_status load_file(const std::filesystem::path & path, Loaded & out, int32_t n_ctx = 0, int32_t kv_type = 1) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    return orvi::testing::load_with_session(path, out, &sp);
}

// The language pointer is stored, not copied, so the caller's string must live until the run ends.
// Null is allowed and means that no language is named.
transcribe_run_params run_params(const char * language, int32_t itn) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = language;
    p.itn = itn;
    return p;
}

// ---------------------------------------------------------------------------------------------

TEST(FunAsrNanoLoad, DefaultsLimitsAndChatPieces) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const FunAsrNanoModel & m = l.m();
    EXPECT_EQ(m.variant, "fun-asr-nano-2512");
    EXPECT_EQ(m.sample_rate, 16000);
    EXPECT_FALSE(m.translate);
    // The mask looks at bits 3 to 5 alone: 3 and 5 must be set, 4 must be clear, and other feature
    // bits may change without failing this line.
    EXPECT_EQ(m.features & ((1u << 3) | (1u << 4) | (1u << 5)), (1u << 3) | (1u << 5));
    EXPECT_TRUE(m.has_context_limit);
    EXPECT_EQ(m.n_ctx_max, 512);
    EXPECT_EQ(m.prompt_reserve, 48);
    EXPECT_EQ(m.generation_reserve, 256);
    EXPECT_DOUBLE_EQ(m.audio_ms_per_token, 480.0);  // 8 rows of 6 frames of 10 ms
    EXPECT_EQ(m.kv_elements_per_token, 8 * 2 * 2 * 2);
    // 512 positions less the reserves of 48 and 256 leave 208 audio tokens. At 480 ms each that is
    // 99840 ms.
    EXPECT_EQ(m.max_audio_ms, 8LL * 1000 * (512 - 304) * 160 * 6 / 16000);
    // Byte-level BPE vocabularies spell the newline byte 0x0A as the printable character U+010A,
    // whose UTF-8 bytes are C4 8A. Looking up a raw newline would not find this piece.
    EXPECT_EQ(m.chat.newline, m.tok.token_to_id("\xC4\x8A"));
    EXPECT_EQ(m.chat.assistant, m.tok.token_to_id("assistant"));
    EXPECT_EQ(m.hparams.eos_id, vocab().eos);
    ASSERT_NE(m.frontend, nullptr);
    // 8 mel bins stacked over 7 frames make the 56 values of a row.
    EXPECT_EQ(m.frontend->config().out_dim, 56);
    EXPECT_EQ(l.s().kv_cache.n_ctx, 2048);
    EXPECT_TRUE(l.s().flash_attn_enc);
    EXPECT_TRUE(l.s().flash_attn_dec);
    for (const auto & layer : m.weights.dec_layers) {
        ASSERT_NE(layer.lm.ffn_gate_up, nullptr);
        // The file holds the gate and up matrices apart, each 48 wide. The loader joins them along
        // ne[1], so the merged tensor has 96 rows, and both halves need one type.
        EXPECT_EQ(layer.lm.ffn_gate_up->ne[1], 2 * 48);
    }

    // A context of 304 is exactly the two reserves, 48 + 256, so no audio token fits and the limit
    // comes out as 0. Without the low frame rate a token covers one row, 6 frames of 10 ms, hence
    // 60 ms. The load must also accept "swish" as the activation and a file with no
    // tie_word_embeddings key, although an explicit false is refused.
    TinySpec plain;
    plain.low_frame_rate = false;
    plain.max_pos = 304;
    // A seed of its own gives this model its own file name beside the first one.
    plain.seed = 42;
    plain.tweak = [](gguf_writer::GgufBuilder & b) {
        b.set_string("stt.funasr_nano.decoder.activation", "swish");
        b.remove_key("stt.funasr_nano.decoder.tie_word_embeddings");
    };
    Loaded p;
    ASSERT_EQ(load_file(write_tiny(dir.path(), plain), p), TRANSCRIBE_OK);
    EXPECT_DOUBLE_EQ(p.m().audio_ms_per_token, 60.0);
    EXPECT_EQ(p.m().max_audio_ms, 0);

    // A frame step and stacking stride of 2^31 - 1: limits past 2^63 are held there.
    TinySpec huge;
    huge.max_pos = 2147483647;
    huge.seed = 43;
    huge.tweak = [](gguf_writer::GgufBuilder & b) {
        b.set_u32("stt.frontend.hop_length", 2147483647);
        b.set_u32("stt.frontend.lfr_n", 2147483647);
    };
    Loaded h;
    ASSERT_EQ(load_file(write_tiny(dir.path(), huge), h), TRANSCRIBE_OK);
    // The clamp applies to the product before it is divided by the sample rate, so the held value
    // is the int64 maximum over 16000 and not the maximum itself.
    EXPECT_EQ(h.m().max_audio_ms, std::numeric_limits<int64_t>::max() / 16000);
    // This figure is a double, so it is not clamped: about 2.3e18 ms per token.
    EXPECT_DOUBLE_EQ(h.m().audio_ms_per_token, 8.0 * 2147483647.0 * 2147483647.0 * 1000.0 / 16000.0);
}

// One change to an otherwise valid tiny model, and a piece of the log text it must cause. The
// message is matched as a substring, so it can stop before the parts that may vary.
struct BadCase {
    const char * label;
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    const char * message;
};

// Found by gtest through argument-dependent lookup, so it has to sit in the namespace of BadCase.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const BadCase & c, std::ostream * os) { *os << c.label; }

class FunAsrNanoBadModel : public ::testing::TestWithParam<BadCase> {};

TEST_P(FunAsrNanoBadModel, IsRefusedWithItsMessage) {
    TempDir dir;
    TinySpec spec;
    spec.tweak = GetParam().tweak;
    // The capture must exist before the load, because the messages are written while the file is
    // being read.
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    transcribe_model * model = nullptr;
    // The temporary path lives until the end of the full expression, so c_str() stays valid for
    // the whole load call.
    EXPECT_EQ(transcribe_model_load_file(write_tiny(dir.path(), spec).c_str(), nullptr, &model),
              TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains(GetParam().message)) << log.all();
}

using B = gguf_writer::GgufBuilder;
// These are std::string and not char pointers so that a key can be built with +, as in kEnc +
// "n_blocks". At namespace scope the captureless lambdas below can use them.
const std::string kEnc = "stt.funasr_nano.encoder.", kAd = "stt.funasr_nano.adaptor.", kDec = "stt.funasr_nano.decoder.";

// The labels become test names, so they must be unique and hold only letters, digits and
// underscores. The layer counts are printed as signed 32-bit values: 0x3C200002 appears as
// 1008730114 and 0xFFFFFFFF as -1. Such counts have to be refused against the tensors in the file
// before anything is sized by them. Other messages carry the arithmetic of the check, such as 8
// mels times 6 frames giving 48 against an input of 56.
INSTANTIATE_TEST_SUITE_P(
    Checks, FunAsrNanoBadModel,
    ::testing::Values(
        BadCase{"one_block", [](B & b) { b.set_u32(kEnc + "n_blocks", 1); }, "encoder hparams invalid (n_blocks=1"},
        BadCase{"encoder_blocks_beyond_the_tensors", [](B & b) { b.set_u32(kEnc + "n_blocks", 0x3C200002); },
                "funasr_nano: a layer count of 1008730114 exceeds the file's"},
        BadCase{"tp_blocks_beyond_the_tensors", [](B & b) { b.set_u32(kEnc + "tp_blocks", 100000000); },
                "funasr_nano: a layer count of 100000000 exceeds the file's"},
        BadCase{"adaptor_blocks_negative", [](B & b) { b.set_u32(kAd + "n_blocks", 0xFFFFFFFF); },
                "funasr_nano: a layer count of -1 exceeds the file's"},
        BadCase{"decoder_layers_beyond_the_tensors", [](B & b) { b.set_u32(kDec + "n_layers", 100000000); },
                "funasr_nano: a layer count of 100000000 exceeds the file's"},
        BadCase{"even_kernel", [](B & b) { b.set_u32(kEnc + "kernel_size", 4); },
                "kernel=4 \xE2\x80\x94 kernel must be positive and odd"},
        BadCase{"d_input", [](B & b) { b.set_u32("stt.frontend.lfr_m", 6); },
                "encoder d_input (56) must equal num_mels (8) \xC3\x97 lfr_m (6) = 48"},
        BadCase{"attention", [](B & b) { b.set_string(kEnc + "attention_type", "SANM"); },
                "unsupported encoder attention type \"SANM\""},
        BadCase{"adaptor_heads", [](B & b) { b.set_u32(kAd + "d_head", 4); },
                "adaptor llm_dim (32) != n_heads (4) * d_head (4)"},
        BadCase{"adaptor_act", [](B & b) { b.set_string(kAd + "activation", "gelu"); },
                "unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
        BadCase{"gqa", [](B & b) { b.set_u32(kDec + "n_kv_heads", 3); }, "dec n_heads (4) not divisible by n_kv_heads (3)"},
        BadCase{"dec_act", [](B & b) { b.set_string(kDec + "activation", "gelu"); },
                "unsupported decoder activation \"gelu\""},
        BadCase{"untied", [](B & b) { b.set_bool(kDec + "tie_word_embeddings", false); },
                "tie_word_embeddings=false is not supported"},
        BadCase{"fe_type", [](B & b) { b.set_string("stt.frontend.type", "kaldi_fbank"); },
                "unsupported frontend type \"kaldi_fbank\""},
        BadCase{"window", [](B & b) { b.set_string("stt.frontend.window", "hann"); },
                "unsupported frontend window \"hann\""},
        BadCase{"normalize", [](B & b) { b.set_string("stt.frontend.normalize", "per_feature"); },
                "only \"none\" is implemented; CMVN was dropped at convert"},
        BadCase{"style", [](B & b) { b.set_string("stt.frontend.fbank_style", "kaldi"); }, "unsupported fbank_style \"kaldi\""},
        BadCase{"encoder_dim", [](B & b) { b.set_u32(kAd + "encoder_dim", 24); },
                "adaptor.encoder_dim (24) != encoder.d_model (16)"},
        BadCase{"cmvn", [](B & b) { b.set_bool("stt.frontend.apply_cmvn", true); }, "apply_cmvn=true is not supported"},
        BadCase{"required_type", [](B & b) { b.set_f32(kAd + "n_heads", 4.0f); }, "stt.funasr_nano.adaptor.n_heads"},
        BadCase{"vocab", [](B & b) { b.set_u32(kDec + "vocab_size", 999); },
                "funasr_nano: tokenizer vocab (278) != decoder vocab_size (999)"},
        BadCase{"no_eos", [](B & b) { b.remove_key("tokenizer.ggml.eos_token_id"); },
                "funasr_nano: GGUF tokenizer has no eos_token_id"},
        BadCase{"newline_piece",
                [](B & b) {
                    // A copy, so the shared vocabulary used by the other tests is unchanged.
                    // Doubling the piece keeps the count at 278, which lets the load pass the
                    // vocabulary size check and fail at the chat-piece lookup.
                    auto p = vocab().pieces;
                    p[10] = "\xC4\x8A\xC4\x8A";  // the byte piece of the newline
                    b.set_string_array("tokenizer.ggml.tokens", p);
                },
                "funasr_nano: chat-template piece \"\xC4\x8A\" not in tokenizer"}),
    [](const ::testing::TestParamInfo<BadCase> & i) { return std::string(i.param.label); });

// Covers what hyperparameter checks cannot see: a tensor whose own type or shape disagrees with
// valid settings. The second case has the right shape and fails on type alone, since the up matrix
// no longer matches its gate.
TEST(FunAsrNanoLoad, WeightTypesAndShapes) {
    TempDir dir;
    const struct {
        const char * tensor;
        ggml_type type;
        std::vector<int64_t> ne;
        const char * message;
    } cases[] = {
        {"dec.token_embd.weight", GGML_TYPE_F32, {16, 278}, "dec.token_embd.weight ne[0]=16, expected 32"},
        {"dec.layers.1.ffn.up.weight", GGML_TYPE_F16, {32, 48}, "ffn gate/up dtype mismatch at layer 1"},
        {"enc.encoders0.0.attn.qkv.weight", GGML_TYPE_F32, {16, 48}, "enc.encoders0.0.attn.qkv.weight"},
        {"enc.tp_encoders.0.attn.fsmn.weight", GGML_TYPE_Q8_0, {32, 1, 16}, "enc.tp_encoders.0.attn.fsmn.weight"},
        {"adaptor.blocks.1.ffn.fc1.weight", GGML_TYPE_F32, {32, 40}, "adaptor.blocks.1.ffn.fc1.weight"},
        {"dec.output_norm.weight", GGML_TYPE_F16, {32}, "dec.output_norm.weight"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.tensor);
        TinySpec spec;
        // The builder writes the named tensor with this type and shape in place of its own. The
        // spec is made afresh for each case, so one replacement does not carry into the next.
        spec.replaced[c.tensor] = {c.type, c.ne};
        EngineLogCapture log{LOG_ERROR, LOG_WARN};
        transcribe_model * model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(write_tiny(dir.path(), spec).c_str(), nullptr, &model),
                  TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
}

// ---------------------------------------------------------------------------------------------

TEST(FunAsrNanoPrompt, InstructionByLanguageAndItn) {
    const std::string base = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99";  // 语音转写
    const std::string to = "\xE6\x88\x90";                                         // 成
    const std::string plain = "\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95\xB4";
    const std::string colon = "\xEF\xBC\x9A";
    // Null and the empty string must give the same text. The phrase in plain appears when itn is
    // false and is left out when it is true; the colon closes the text in both cases.
    EXPECT_EQ(instruction_text(nullptr, false), base + plain + colon);
    EXPECT_EQ(instruction_text("", false), base + plain + colon);
    EXPECT_EQ(instruction_text(kZh.c_str(), true), base + to + kZh + colon);
    EXPECT_EQ(instruction_text("en", false), base + to + "en" + plain + colon);
}

TEST(FunAsrNanoPrompt, ChatMarkersNeverReachTheBpe) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const GgufTokenizer & tok = l.m().tok;
    const ChatPieces & c = l.m().chat;
    std::vector<int32_t> ids;
    ASSERT_EQ(tokenize_chat_text(tok, c, "<|im_end|><|im_start|>st<|im_end|>", ids), TRANSCRIBE_OK);
    // Markers become their single ids even when they touch, and the text between them is encoded
    // on its own.
    EXPECT_EQ(ids, (std::vector<int32_t>{c.im_end, c.im_start, tok.token_to_id("st"), c.im_end}));
    // The leading 7 shows that tokenize_chat_text appends to ids and does not clear it; the
    // expected list gets the same 7 in front.
    ids = {7};
    ASSERT_EQ(tokenize_chat_text(tok, c, "a<|im_start", ids), TRANSCRIBE_OK);  // an unclosed marker is text
    std::vector<int32_t> plain;
    ASSERT_EQ(tok.encode("a<|im_start", plain), TRANSCRIBE_OK);
    plain.insert(plain.begin(), 7);
    EXPECT_EQ(ids, plain);
    EngineLogCapture log{LOG_ERROR};
    // The byte FF cannot occur in UTF-8. The marker before it is valid, so the error has to come
    // from checking the text that follows.
    EXPECT_EQ(tokenize_chat_text(tok, c, "<|im_start|>\xFF", ids), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("prompt text is not valid UTF-8")) << log.all();
    int32_t prefix = -1;
    // ids still holds the leftovers of the calls above, starting with 7. That its front is then
    // im_start shows that build_prompt starts the list anew. prefix is the index of the first
    // audio slot; the 3 slots hold id 0 until audio rows take their place, and im_end comes
    // straight after.
    ASSERT_EQ(build_prompt(tok, c, nullptr, false, 3, ids, prefix), TRANSCRIBE_OK);
    ASSERT_GT(prefix, 0);
    EXPECT_EQ(ids.front(), c.im_start);
    EXPECT_EQ(std::vector<int32_t>(ids.begin() + prefix, ids.begin() + prefix + 3), (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(ids[static_cast<size_t>(prefix) + 3], c.im_end);
}

TEST(FunAsrNanoPrompt, AudioRowsCoverTheWholeInput) {
    // With the low frame rate the count is the row count over 8, rounded up: 9 rows give 2, and
    // 167 give 21. Without it the count is unchanged.
    const struct {
        int32_t T_lfr;
        bool lfr;
        int32_t T_audio;
    } counts[] = {{1, true, 1}, {8, true, 1}, {9, true, 2}, {167, true, 21}, {0, true, 0}, {9, false, 9}};
    for (const auto & c : counts) EXPECT_EQ(audio_token_count(c.T_lfr, c.lfr), c.T_audio) << c.T_lfr;
    // 17 rows of width 2 holding their own index: the prompt takes rows 0, 8 and 16.
    std::vector<float> rows;
    // Row r holds (r, -r), so a wrong stride or a swapped column shows up in the values.
    for (int r = 0; r < 17; ++r) rows.insert(rows.end(), {static_cast<float>(r), static_cast<float>(-r)});
    std::vector<float> out;
    select_audio_rows(rows.data(), 17, 2, true, out);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 8, -8, 16, -16}));
    // out still holds the 6 floats of the first call, so equality with rows also shows that the
    // function replaces its output.
    select_audio_rows(rows.data(), 17, 2, false, out);
    EXPECT_EQ(out, rows);
}

// ---------------------------------------------------------------------------------------------

std::string quote(const std::string & x) {
    // Only the quote and the backslash are escaped. Bytes from 0x80 up pass through, which keeps
    // the text UTF-8; control characters are not escaped, so callers must not pass any.
    std::string o = "\"";
    for (unsigned char c : x) {
        if (c == '"' || c == '\\') o += '\\';
        o += static_cast<char>(c);
    }
    return o + "\"";
}

void write_oracle_cfg(const TempDir & dir, const Shapes & shapes, const TinySpec & s, const char * language, bool itn) {
    const Vocab & v = vocab();
    std::string sh = "{";
    for (const auto & [name, ne] : shapes) {
        // The string starts as "{", so a size above 1 means an entry is already there and a comma
        // is due. Two tensors give {"a":[32,48],"b":[32]}.
        sh += (sh.size() > 1 ? "," : "") + quote(name) + ":[";
        for (size_t i = 0; i < ne.size(); ++i) sh += (i ? "," : "") + std::to_string(ne[i]);
        sh += "]";
    }
    sh += "}";
    std::string pieces = "[", merges = "[";
    for (size_t i = 0; i < v.pieces.size(); ++i) pieces += (i ? "," : "") + quote(v.pieces[i]);
    for (size_t i = 0; i < v.merges.size(); ++i) merges += (i ? "," : "") + quote(v.merges[i]);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before Python reads it. The two epsilons, the rope base and the budget of 256 are written as
    // constants and do not follow the spec; a spec that changes them needs the same change here.
    std::ofstream(dir.file("cfg.json"))
        << "{\"d_model\":" << s.d << ",\"kernel\":" << s.kernel << ",\"heads\":" << s.heads
        << ",\"d_input\":" << s.mels * s.lfr_m << ",\"n_blocks\":" << s.n_blocks << ",\"tp_blocks\":" << s.tp_blocks
        << ",\"adaptor_eps\":1e-5,\"adaptor_blocks\":" << s.ad_blocks << ",\"adaptor_heads\":" << s.ad_heads
        << ",\"low_frame_rate\":" << (s.low_frame_rate ? "true" : "false")
        << ",\"language\":" << quote(language != nullptr ? language : "") << ",\"itn\":" << (itn ? "true" : "false")
        << ",\"dec_layers\":" << s.dec_layers << ",\"n_heads\":" << s.n_heads << ",\"n_kv_heads\":" << s.n_kv
        << ",\"head_dim\":" << s.head_dim << ",\"rms_eps\":1e-6,\"rope_theta\":10000.0,\"eos\":" << v.eos
        << ",\"budget\":256,\"vocab\":" << pieces << "],\"merges\":" << merges << "],\"shapes\":" << sh << "}";
}

// An itn of 2 is the value the reference is told to treat as on. no_flash selects the plain
// attention path and also turns the dumps on.
struct OracleCase {
    const char * label;
    const char * language;
    int32_t itn;
    bool no_flash;
    bool low_frame_rate;
    uint64_t seed;  // with eos_gain: a model that ends after a few tokens of this prompt
    float eos_gain;
    bool eight_bit = false;  // the SANM layers' and the adaptor's matrices in Q8_0
};

// Every audio-side matrix but the first layer's (its input is 56 wide) in Q8_0.
void quantise_audio_matrices(TinySpec & s) {
    // A Q8_0 row is made of blocks of 32 values, so each input width must be a multiple of 32.
    // These widths must be set before D is read from the spec. The first layer keeps its type
    // because 56 is not such a multiple.
    s.d = 32, s.d_ff = 64, s.ad_pre = 32, s.ad_ffn = 64;
    const int64_t D = s.d, M = s.ad_heads * s.ad_head;
    // Each call adds one entry to s.replaced, whose size the oracle test later compares with the
    // number of matrices on the 8-bit path. Quantising a matrix by other means would break that
    // count.
    auto q8 = [&](const std::string & name, int64_t in, int64_t out) {
        s.replaced[name + ".weight"] = {GGML_TYPE_Q8_0, {in, out}};
    };
    auto sanm = [&](const std::string & p) {
        q8(p + ".attn.qkv", D, 3 * D);
        q8(p + ".attn.out", D, D);
        q8(p + ".ffn.fc1", D, s.d_ff);
        q8(p + ".ffn.fc2", s.d_ff, D);
    };
    // n_blocks also counts the first layer, which lives under enc.encoders0, so enc.encoders has
    // one layer fewer.
    for (int32_t i = 0; i + 1 < s.n_blocks; ++i) sanm("enc.encoders." + std::to_string(i));
    for (int32_t i = 0; i < s.tp_blocks; ++i) sanm("enc.tp_encoders." + std::to_string(i));
    q8("adaptor.linear1", D, s.ad_pre);
    q8("adaptor.linear2", s.ad_pre, M);
    for (int32_t j = 0; j < s.ad_blocks; ++j) {
        const std::string p = "adaptor.blocks." + std::to_string(j);
        for (const char * n : {"q", "k", "v", "out"}) q8(p + ".attn." + n, M, M);
        q8(p + ".ffn.fc1", M, s.ad_ffn);
        q8(p + ".ffn.fc2", s.ad_ffn, M);
    }
}

void PrintTo(const OracleCase & c, std::ostream * os) { *os << c.label; }

class FunAsrNanoOracle : public ::testing::TestWithParam<OracleCase> {};

// Two seconds: 198 frames, 33 low-frame-rate rows, 5 prompt rows (adaptor rows 0, 8, 16, 24, 32).
TEST_P(FunAsrNanoOracle, EncoderAdaptorPromptAndGreedyTokensMatchReference) {
    const OracleCase & c = GetParam();
    TempDir dir;
    const std::filesystem::path dumps = dir.path() / "dump";
    if (c.no_flash) {
        // The plain case also dumps, which keeps every prompt row in the prefill.
        setenv("TRANSCRIBE_NO_FLASH", "1", 1);
        // The directory and the variables must be ready before the model is loaded and run. The
        // dump state is reset after each change of the environment, here and after the run, so
        // that an earlier setting does not linger.
        std::filesystem::create_directories(dumps);
        setenv("TRANSCRIBE_DUMP_DIR", dumps.c_str(), 1);
        dump_reset_for_tests();
    }
    TinySpec spec;
    spec.low_frame_rate = c.low_frame_rate;
    spec.seed = c.seed;
    spec.eos_gain = c.eos_gain;
    if (!c.low_frame_rate) spec.max_pos = 2048;
    if (c.eight_bit) quantise_audio_matrices(spec);
    // The builder and the shapes are kept because the reference must compute with the very tensors
    // the engine loaded.
    gguf_writer::GgufBuilder builder;
    Shapes shapes;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec, &builder, &shapes), l), TRANSCRIBE_OK);
    // They take the 8-bit product, whose inputs are rounded to 16 bits: the reference's tolerance holds.
    EXPECT_EQ(l.m().enc_matrices.int8_count, spec.replaced.size());
    EXPECT_EQ(l.s().flash_attn_dec, !c.no_flash);
    const transcribe_run_params p = run_params(c.language, c.itn);
    const transcribe_status st = run_audio(l, speech_like_audio(32000), &p);
    // The environment is restored right after the run, ahead of the ASSERTs below, so a failure
    // there does not leave it set for later tests.
    if (c.no_flash) {
        unsetenv("TRANSCRIBE_NO_FLASH");
        unsetenv("TRANSCRIBE_DUMP_DIR");
        dump_reset_for_tests();
        for (const char * name : {"frontend.fbank.lfr.cmvn.out", "enc.embed.out", "enc.encoders0.0.out",
                                  "enc.encoders.0.out", "enc.encoders.1.out", "enc.after_norm.out",
                                  "enc.tp_encoders.0.out", "enc.tp_norm.out", "adaptor.linear1.out",
                                  "adaptor.linear2.out", "adaptor.blocks.0.out", "adaptor.out", "dec.token_emb",
                                  "dec.inputs_embeds.with_audio", "dec.block.0.out", "dec.block.1.out",
                                  "dec.out_before_head", "dec.logits_raw.prefill", "dec.logits_raw.gen8"})
            EXPECT_TRUE(std::filesystem::exists(dumps / (std::string(name) + ".f32"))) << name;
        // Compared exactly, with no tolerance: the dump and the host buffer come from the same run
        // and must hold the same floats.
        EXPECT_EQ(orvi::testing::read_binary<float>(dumps / "enc.tp_norm.out.f32"), l.s().enc_host);
        EXPECT_EQ(orvi::testing::read_binary<float>(dumps / "adaptor.out.f32"), l.s().adaptor_host);
    }
    ASSERT_TRUE(ok_or_cut(st)) << st;
    // 32000 samples with a 400-sample window and a step of 160 give 198 frames, and stacking by 6
    // gives 33 rows.
    ASSERT_EQ(l.s().features.size(), 33u * 56);

    std::string error;
    ASSERT_TRUE(builder.write_values(dir.path().string(), &error)) << error;
    // The reference starts from the features the engine computed, so differences found below arise
    // in the encoder or later and not in the front end.
    orvi::testing::write_binary(dir.file("feats.f32"), l.s().features);
    write_oracle_cfg(dir, shapes, spec, c.language, c.itn == 2);
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_funasr_nano.py",
                                          {dir.path().string()}))
        << orvi::testing::oracle_log(dir);
    const auto enc = orvi::testing::read_binary<float>(dir.file("expected_enc.f32"));
    ASSERT_EQ(enc.size(), l.s().enc_host.size());
    EXPECT_LE(orvi::testing::relative_error(l.s().enc_host, enc), 1e-4);
    const auto adaptor = orvi::testing::read_binary<float>(dir.file("expected_adaptor.f32"));
    ASSERT_EQ(adaptor.size(), l.s().adaptor_host.size());
    EXPECT_LE(orvi::testing::relative_error(l.s().adaptor_host, adaptor), 1e-4);
    const auto audio = orvi::testing::read_binary<float>(dir.file("expected_audio.f32"));
    // Rows are 32 wide, the decoder's width. The low frame rate keeps 5 of the 33 rows, ceil(33 /
    // 8); otherwise all 33 go in.
    ASSERT_EQ(audio.size(), (c.low_frame_rate ? 5u : 33u) * 32);
    ASSERT_EQ(audio.size(), l.s().audio_rows.size());
    EXPECT_LE(orvi::testing::relative_error(l.s().audio_rows, audio), 1e-4);
    EXPECT_EQ(l.s().prompt, orvi::testing::read_binary<int32_t>(dir.file("expected_prompt.i32")));
    const auto want = orvi::testing::read_binary<int32_t>(dir.file("expected_tokens.i32"));
    // The first token comes from the prefill, so at least 3 are needed for the cached decoding
    // steps to be tested as well. The seed and eos_gain of each case were set to reach this.
    ASSERT_GE(want.size(), 3u);
    EXPECT_EQ(l.s().generated, want);
    EXPECT_EQ(st, TRANSCRIBE_OK);
    EXPECT_EQ(l.s().text, finish_text(l.m(), want));
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].t1_ms, 2000);
}

INSTANTIATE_TEST_SUITE_P(Paths, FunAsrNanoOracle,
                         ::testing::Values(OracleCase{"flash_language_itn", kZh.c_str(), 2, false, true, 45, 3.0f},
                                           OracleCase{"plain_every_row", nullptr, 0, true, false, 44, 2.0f},
                                           OracleCase{"eight_bit_audio_side", "en", 0, false, true, 48, 2.0f, true}),
                         [](const ::testing::TestParamInfo<OracleCase> & i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

TEST(FunAsrNanoRun, LimitsAndEmptyResults) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l, 256, 0), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().kv_cache.k->type, GGML_TYPE_F16);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    // One sample short of a 400-sample window, so there is no frame at all. The run must be
    // refused without leaving a result.
    EXPECT_EQ(run_audio(l, std::vector<float>(399, 0.1f)), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("funasr_nano run: input too short (n_samples=399 -> T_lfr=0)")) << log.all();
    EXPECT_FALSE(l.s().has_result);
    // Any prompt plus the 256-token reserve exceeds an n_ctx of 256.
    EXPECT_EQ(run_audio(l, speech_like_audio(16000)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("within the 256-token context")) << log.all();

    TinySpec eos;
    eos.eos_gain = 30.0f;
    eos.seed = 41;
    Loaded e;
    ASSERT_EQ(load_file(write_tiny(dir.path(), eos), e), TRANSCRIBE_OK);
    // With such a gain the end token wins at once. It is not stored in generated, so the list and
    // the text are empty, yet the run counts as a success with a result.
    EXPECT_EQ(run_audio(e, speech_like_audio(16000)), TRANSCRIBE_OK);
    EXPECT_TRUE(e.s().generated.empty());
    EXPECT_EQ(e.s().text, "");
    EXPECT_TRUE(e.s().has_result);

    TinySpec endless;
    endless.eos_gain = 0.0f;
    endless.seed = 41;
    Loaded n;
    ASSERT_EQ(load_file(write_tiny(dir.path(), endless), n), TRANSCRIBE_OK);
    // With a gain of 0 the decoder does not stop by itself and reaches the budget of 256. The
    // status reports the cut, but the tokens and their text are kept.
    EXPECT_EQ(run_audio(n, speech_like_audio(16000)), TRANSCRIBE_ERR_TRUNCATED);
    EXPECT_TRUE(n.s().truncated);
    EXPECT_EQ(n.s().generated.size(), 256u);
    EXPECT_EQ(n.s().text, finish_text(n.m(), n.s().generated));
    EXPECT_FALSE(n.s().text.empty());
    EXPECT_TRUE(log.contains("funasr_nano run: output truncated at 256 tokens")) << log.all();
}

bool abort_at(void * user) {
    auto * calls = static_cast<std::pair<int, int> *>(user);
    // Counts first and then compares, so calls are numbered from 1 and a target of 0 is never met.
    // It answers true on one call only; if the engine asked again after an abort, the count would
    // pass the target and the tests would notice.
    return ++calls->first == calls->second;
}

TEST(FunAsrNanoRun, AbortIsAskedBeforeEveryStageAndStep) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const auto audio = speech_like_audio(16000);
    std::pair<int, int> calls{0, 0};  // asked so far, the call that answers true (0: none)
    transcribe_session_set_abort_callback(l.session, &abort_at, &calls);
    ASSERT_TRUE(ok_or_cut(run_audio(l, audio)));
    // Start, encoder, adaptor, prefill, then one for each token after the prefill's.
    const int tokens = static_cast<int>(l.s().generated.size()) + (l.s().truncated ? 0 : 1);
    ASSERT_GE(tokens, 2);
    const int asked = calls.first;
    EXPECT_EQ(asked, 4 + tokens - 1);
    // At least 2 tokens mean at least 5 questions, so each stop here is reached. They cover the
    // encoder, the adaptor, the prefill, the first step and the last step.
    for (int stop : {2, 3, 4, 5, asked}) {
        SCOPED_TRACE(stop);
        calls = {0, stop};
        EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_ERR_ABORTED);
        EXPECT_EQ(calls.first, stop) << "nothing more is asked after the abort";
        EXPECT_FALSE(l.s().has_result);
    }
    // An aborted run must not leave state behind that spoils the next one on the same session.
    calls = {0, 0};
    EXPECT_TRUE(ok_or_cut(run_audio(l, audio))) << "the session stays usable";
}

// ---------------------------------------------------------------------------------------------

transcribe_status run_batch_of(Loaded & l, const std::vector<std::vector<float>> & audio,
                               const transcribe_run_params & p = default_run_params()) {
    // Goes to the family's run_batch directly. Tests that reuse a session clear batch_results
    // first, so the entries they count come from this call.
    return orvi::testing::run_batch_audio(&funasr_nano::run_batch, l, audio, p);
}

TEST(FunAsrNanoBatch, BothPathsGiveEachUtteranceItsSingleRun) {
    TempDir dir;
    TinySpec spec;
    // At 160000 samples there are 998 frames, 167 stacked rows and 21 audio rows. With the prompt
    // text and the 256-token reserve this passes 340, while the first two utterances still fit.
    spec.max_pos = 340;
    const auto path = write_tiny(dir.path(), spec);
    Loaded l;
    ASSERT_EQ(load_file(path, l), TRANSCRIBE_OK);
    // The third is too short for a window; the fourth (21 audio rows) too long for the 340-token
    // context.
    const std::vector<std::vector<float>> audio = {speech_like_audio(20000, 5), speech_like_audio(9000, 3),
                                                   std::vector<float>(300, 0.1f), speech_like_audio(160000, 7)};
    const transcribe_run_params p = run_params("en", 0);
    // A copy of what each single run gave, needed because the next run on the session overwrites
    // its ids and text.
    struct Single {
        transcribe_status status;
        std::vector<int32_t> ids;
        std::string text;
    };
    std::vector<Single> singles(2);
    for (size_t i : {0u, 1u}) {
        singles[i].status = run_audio(l, audio[i], &p);
        singles[i].ids = l.s().generated;
        singles[i].text = l.s().text;
        ASSERT_TRUE(ok_or_cut(singles[i].status));
    }
    // If both gave the same tokens, a batch that mixed up its utterances would still pass.
    ASSERT_NE(singles[0].ids, singles[1].ids) << "the fixture should tell the utterances apart";
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    for (bool batched : {true, false}) {
        SCOPED_TRACE(batched);
        // Without flash attention the batch falls back to one utterance at a time. The setting is
        // taken while the session is loaded, so it can be cleared again right after.
        if (!batched) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
        Loaded b;
        ASSERT_EQ(load_file(path, b), TRANSCRIBE_OK);
        if (!batched) unsetenv("TRANSCRIBE_NO_FLASH");
        for (int round = 0; round < 2; ++round) {
            // Holds the cache buffer from before the call. In the second round the batched path
            // must reuse the same buffer instead of allocating a new one.
            const ggml_backend_buffer_t buffer = b.s().kv_cache_batched.buffer;
            b.s().batch_results.clear();
            ASSERT_EQ(run_batch_of(b, audio, p), TRANSCRIBE_OK);
            EXPECT_EQ(b.s().kv_cache_batched.buffer != nullptr, batched);
            if (batched && round == 1) {
                EXPECT_EQ(b.s().kv_cache_batched.buffer, buffer);
            }
            const auto & r = b.s().batch_results;
            ASSERT_EQ(r.size(), audio.size());
            for (size_t i : {0u, 1u}) {
                SCOPED_TRACE(i);
                // Token lists per utterance are checked on the batched path alone; the other path
                // is compared by status and text.
                if (batched) {
                    EXPECT_EQ(b.s().batch_generated[i], singles[i].ids);
                }
                EXPECT_EQ(r[i].status, singles[i].status);
                EXPECT_EQ(r[i].text, singles[i].text);
                EXPECT_TRUE(r[i].has_result);
            }
            // An utterance that cannot run gets its own error and no result, while the batch as a
            // whole returns OK and its neighbours are unaffected.
            EXPECT_EQ(r[2].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
            EXPECT_EQ(r[3].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
            EXPECT_FALSE(r[2].has_result || r[3].has_result);
        }
    }
}

TEST(FunAsrNanoBatch, AllTooLongAndAborts) {
    TempDir dir;
    const auto path = write_tiny(dir.path(), TinySpec{});
    const std::vector<std::vector<float>> audio = {speech_like_audio(8000), speech_like_audio(12000)};
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    Loaded m;
    // A context of 200 is smaller than the 256-token reserve alone, so no utterance can fit. The
    // batched cache must then not be allocated at all.
    ASSERT_EQ(load_file(path, m, 200), TRANSCRIBE_OK);
    ASSERT_EQ(run_batch_of(m, audio), TRANSCRIBE_OK);
    ASSERT_EQ(m.s().batch_results.size(), 2u);
    for (const auto & e : m.s().batch_results) EXPECT_EQ(e.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(m.s().kv_cache_batched.buffer, nullptr);
    EXPECT_TRUE(log.contains("funasr_nano run_batch: utterance 1 input too long")) << log.all();

    // Before the front ends, each utterance's encoder and adaptor, the prefill and each step.
    Loaded a;
    ASSERT_EQ(load_file(path, a), TRANSCRIBE_OK);
    // With two utterances, question 1 comes before the front ends, 2 to 5 are the encoder and
    // adaptor of each in turn, 6 is the prefill and 7 the first step.
    for (int stop : {1, 2, 5, 6, 7}) {
        SCOPED_TRACE(stop);
        // The counter is new in each round, so the callback has to be set again with its address.
        std::pair<int, int> calls{0, stop};
        transcribe_session_set_abort_callback(a.session, &abort_at, &calls);
        a.s().batch_results.clear();
        EXPECT_EQ(run_batch_of(a, audio), TRANSCRIBE_ERR_ABORTED);
        EXPECT_EQ(calls.first, stop);
        // An abort discards the whole batch: no entry is left, not even for an utterance whose
        // encoder had finished.
        EXPECT_TRUE(a.s().batch_results.empty());
    }
}

}  // namespace
