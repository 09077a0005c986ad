// Qwen3-ASR family: settings and weight checks, the chat prompt and the language hint against a
// textbook byte-level BPE, the text cleaning, the whole model (chunked encoder and greedy decoder)
// against the PyTorch reference in oracle_qwen3.py, the run's context and failure paths, and
// batches on both paths.
#include <gtest/gtest.h>

#include <ggml-cpu.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "engine_qwen3/tiny_qwen3.hpp"
#include "gguf_writer.hpp"
#include "qwen3_asr/qwen3_asr.hpp"
#include "support/engine_fixture.hpp"
#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "support/python_oracle.hpp"
#include "support/speech_like_audio.hpp"
#include "transcribe.h"

using namespace transcribe;
using namespace transcribe::qwen3_asr;
using orvi::testing::EngineLogCapture;
using orvi::testing::run_audio;
using orvi::testing::speech_like_audio;
using orvi::testing::TempDir;

namespace {

using namespace orvi::testing::qwen3;

// A caller that needs the tensor values or shapes after the write passes keep and shapes, as the
// oracle test does. The file name holds only the seed, so two different specs in one folder need
// different seeds. A failed write is recorded as a test failure, but the path is still returned.
std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s,
                                 gguf_writer::GgufBuilder * keep = nullptr, Shapes * shapes = nullptr) {
    gguf_writer::GgufBuilder local;
    gguf_writer::GgufBuilder & b = keep != nullptr ? *keep : local;
    build_tiny(b, s, shapes);
    const auto path = dir / ("qwen3-" + std::to_string(s.seed) + ".gguf");
    std::string error;
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

// Gives the loaded model and session their family types. Both accessors dereference the cast's
// result, so they may be called only after a load that returned TRANSCRIBE_OK.
struct Loaded : orvi::testing::LoadedModel {
    QwenAsrModel & m() const { return *dynamic_cast<QwenAsrModel *>(model); }
    QwenAsrSession & s() const { return *dynamic_cast<QwenAsrSession *>(session); }
};

// Loads with one thread. An n_ctx of 0 leaves the model's own limit in force, 320 positions for
// the default spec, and a kv_type of 0 gives an F16 cache.
transcribe_status load_file(const std::filesystem::path & path, Loaded & out, int32_t n_ctx = 0, int32_t kv_type = 1,
                            const transcribe_model_params * model_params = nullptr) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    return orvi::testing::load_with_session(path, out, &sp, model_params);
}

// Only the pointer is stored, so the string must outlive the parameters; the tests pass literals,
// or null for no hint.
transcribe_run_params with_language(const char * lang) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = lang;
    return p;
}

// Random weights seldom produce the end token, so a run cut at its output budget counts as a
// success here.
bool usable(transcribe_status st) { return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED; }

// ---------------------------------------------------------------------------------------------

TEST(Qwen3Load, DefaultsLimitsAndChatPieces) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const QwenAsrModel & m = l.m();
    EXPECT_EQ(m.variant, "qwen3-asr");
    EXPECT_EQ(m.sample_rate, 16000);
    EXPECT_EQ(m.timestamp_level, 0);
    EXPECT_FALSE(m.translate);
    EXPECT_NE(m.features & (1u << 3), 0u);
    EXPECT_TRUE(m.has_context_limit);
    EXPECT_EQ(m.n_ctx_max, 320);
    EXPECT_EQ(m.prompt_reserve, 48);
    EXPECT_EQ(m.generation_reserve, 256);
    EXPECT_DOUBLE_EQ(m.audio_ms_per_token, 80.0);
    EXPECT_EQ(m.kv_elements_per_token, 2 * 2 * 8 * 2);
    // The reserves of 48 prompt and 256 output positions take 304 of the 320, which leaves 16
    // audio tokens of 80 ms each: 1280 ms.
    EXPECT_EQ(m.max_audio_ms, 160LL * (320 - 304) * 8000 / 16000);
    EXPECT_TRUE(m.hparams.mrope_interleaved);
    EXPECT_TRUE(m.hparams.tie_word_embeddings);
    // Byte-level BPE spells the newline byte 0x0A as the character U+010A, whose UTF-8 bytes are
    // C4 8A.
    EXPECT_EQ(m.chat.newline, m.tok.token_to_id("\xC4\x8A"));
    // The cache starts with more rows than the 320 positions the model allows; the limit is kept
    // by the run's length check, not by the cache size.
    EXPECT_EQ(l.s().kv_cache.n_ctx, 2048);
    EXPECT_FALSE(l.s().flash_attn_enc);
    EXPECT_TRUE(l.s().flash_attn_dec);
    for (const auto & layer : m.weights.dec_layers) {
        ASSERT_NE(layer.lm.ffn_gate_up, nullptr);
        // Gate and up, 48 rows each, lie in one tensor of 96 rows after the load.
        EXPECT_EQ(layer.lm.ffn_gate_up->ne[1], 2 * 48);
    }
}

// Quantised decoder matrices meet the CPU's faster products at load: Q8_0 ones repacked for the
// 8-bit product (the tied token table too where weights are bytes), Q4_0 ones too where the AVX2
// kernels run (as nibbles) and interleaved in ggml's CPU buffer elsewhere; the transcription
// stays ggml's own.
TEST(Qwen3Load, QuantisedDecoderMatricesTakeTheCpusFasterProducts) {
    for (const ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_Q4_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        TempDir dir;
        TinySpec spec;
        spec.inter = 64;  // every matrix row a whole number of 32-value blocks
        for (int32_t i = 0; i < spec.dec_layers; ++i) {
            const std::string p = "dec.blocks." + std::to_string(i) + ".";
            const int64_t q = spec.n_heads * spec.head_dim, kv = spec.n_kv * spec.head_dim;
            // Seven matrices of each layer are replaced with the quantised type, with the shapes
            // the loader expects: q and o use the width of all heads, k and v that of the fewer
            // key/value heads.
            spec.replaced[p + "attn.q.weight"] = {type, {spec.h, q}};
            spec.replaced[p + "attn.k.weight"] = {type, {spec.h, kv}};
            spec.replaced[p + "attn.v.weight"] = {type, {spec.h, kv}};
            spec.replaced[p + "attn.o.weight"] = {type, {q, spec.h}};
            spec.replaced[p + "ffn.gate.weight"] = {type, {spec.h, spec.inter}};
            spec.replaced[p + "ffn.up.weight"] = {type, {spec.h, spec.inter}};
            spec.replaced[p + "ffn.down.weight"] = {type, {spec.inter, spec.h}};
        }
        // The tied token table: repacked with them when Q8_0 (its rows then read from the copy).
        spec.replaced["dec.token_embd.weight"] = {type, {spec.h, static_cast<int64_t>(vocab().pieces.size())}};
        const auto path = write_tiny(dir.path(), spec);
        // Loads the same file with the faster products on or off and returns the text. The
        // lambda's name does not get in the way of transcribe:: inside it, since a name before ::
        // is looked up among namespaces and types only.
        auto transcribe = [&](bool plain) {
            transcribe_model_params mp;
            transcribe_model_params_init(&mp);
            mp.struct_size = sizeof(mp);
            mp.no_int8 = mp.no_interleave = plain;
            Loaded l;
            // A lambda that returns a string cannot use the ASSERT macros, which return without a
            // value, so a failed load is recorded and ends the lambda by hand.
            const transcribe_status loaded = load_file(path, l, 0, 1, &mp);
            EXPECT_EQ(loaded, TRANSCRIBE_OK);
            if (loaded != TRANSCRIBE_OK) return std::string();
            // Six, not seven, for each layer, because gate and up have been packed into one matrix
            // by the time they are counted.
            const size_t matrices = 6 * static_cast<size_t>(spec.dec_layers);
            const PromotedMatrices & made = l.m().lm_matrices;
            const bool table = transcribe::int8_repacks_heads();
            // Q8_0 is repacked on every CPU, Q4_0 only with AVX2. A Q4_0 matrix that is not
            // repacked is expected in the interleaved buffer instead, so each matrix takes exactly
            // one of the two ways, and neither in the plain load.
            const bool repacked = !plain && (type == GGML_TYPE_Q8_0 || transcribe::int8::avx2_available());
            EXPECT_EQ(made.int8_count, repacked ? matrices + (table ? 1 : 0) : 0u);
            EXPECT_EQ(transcribe::is_int8_weight(l.m().weights.tok_emb), table && repacked);
            EXPECT_EQ(made.interleaved_count, !plain && !repacked ? matrices : 0u);
            for (auto & layer : l.m().weights.dec_layers)
                for (ggml_tensor ** slot : transcribe::causal_lm::product_matrix_slots(layer.lm)) {
                    const ggml_tensor * t = *slot;
                    if (repacked) EXPECT_TRUE(transcribe::is_int8_weight(t)) << t->name;
                    else EXPECT_EQ(t->type, type) << t->name;
                    // The tensor's type does not change when ggml interleaves it; the name of its
                    // buffer type is what tells.
                    const bool interleaved =
                        std::string(ggml_backend_buft_name(ggml_backend_buffer_get_type(t->buffer))) == "CPU_REPACK";
                    EXPECT_EQ(interleaved, !plain && !repacked) << t->name;
                }
            // The random decoder does not end: the whole generation budget is compared.
            EXPECT_EQ(run_audio(l, speech_like_audio(16000)), TRANSCRIBE_ERR_TRUNCATED);
            return l.s().text;
        };
        const std::string fast = transcribe(false), plain = transcribe(true);
        // Makes sure that both comparisons below cover a full 100 bytes and that a run with little
        // or no text cannot pass.
        ASSERT_GT(plain.size(), 100u);
        // ggml's head rounds its input to 8 bits, the 8-bit product to 16, and the 4-bit one keeps
        // its 8-bit inputs' scales in single precision where ggml's are F16: over the random
        // model's flat scores a late near-tie may go the other way.
        EXPECT_EQ(fast.substr(0, 100), plain.substr(0, 100));
    }
}

// The audio encoder's Q8_0 matrices are repacked for the 8-bit product too (with it off they stay
// with ggml's Q8_0 product), and the transcription does not change; so are Q4_0 ones where the
// AVX2 kernels run (as nibbles; with TRANSCRIBE_NO_INT4 they stay with ggml's Q4_0 product).
TEST(Qwen3Load, QuantisedEncoderMatricesTakeTheEightBitProduct) {
    std::vector<ggml_type> types = {GGML_TYPE_Q8_0};
    // Without AVX2 the 4-bit matrices would not be repacked and the counts below would not hold,
    // so that type is tried only where the kernels run.
    if (transcribe::int8::avx2_available()) types.push_back(GGML_TYPE_Q4_0);
    for (const ggml_type type : types) {
        SCOPED_TRACE(ggml_type_name(type));
        TempDir dir;
        TinySpec spec;
        spec.d = 32, spec.ffn = 64, spec.hidden_c = 8;  // rows of whole 32-value blocks (the stem's: 8 x 4)
        const int64_t D = spec.d;
        spec.replaced["enc.conv_out.weight"] = {type, {32, D}};
        spec.replaced["enc.proj1.weight"] = {type, {D, D}};
        spec.replaced["enc.proj2.weight"] = {type, {D, spec.h}};
        for (int32_t i = 0; i < spec.enc_layers; ++i) {
            const std::string p = "enc.blocks." + std::to_string(i) + ".";
            for (const char * n : {"attn.q", "attn.k", "attn.v", "attn.out"})
                spec.replaced[p + n + ".weight"] = {type, {D, D}};
            spec.replaced[p + "ffn.fc1.weight"] = {type, {D, spec.ffn}};
            spec.replaced[p + "ffn.fc2.weight"] = {type, {spec.ffn, D}};
        }
        const auto path = write_tiny(dir.path(), spec);
        auto transcribe = [&](bool plain) {
            // The switch has to be in place before the load, because the matrices are repacked
            // there. It is declared ahead of the model, so it also stays set until the run is over
            // and the model is gone.
            orvi::testing::ScopedEnvVar off(type == GGML_TYPE_Q4_0 ? "TRANSCRIBE_NO_INT4" : "TRANSCRIBE_NO_INT8",
                                            plain ? "1" : nullptr);
            Loaded l;
            if (load_file(path, l) != TRANSCRIBE_OK) {
                ADD_FAILURE() << "the model did not load";
                return std::string();
            }
            const auto & w = l.m().weights;
            // Six matrices in each layer (q, k, v, out, fc1 and fc2) and three outside the layers
            // (conv_out, proj1 and proj2).
            EXPECT_EQ(l.m().enc_matrices.int8_count, plain ? 0u : 6u * static_cast<size_t>(spec.enc_layers) + 3u);
            for (const ggml_tensor * t : {w.conv_out_w, w.proj1_w, w.proj2_w})
                EXPECT_EQ(transcribe::is_int8_weight(t), !plain);
            for (const auto & e : w.enc_layers)
                for (const ggml_tensor * t : {e.q_w, e.k_w, e.v_w, e.out_w, e.fc1_w, e.fc2_w}) {
                    EXPECT_EQ(transcribe::is_int8_weight(t), !plain) << t->name;
                    // The file's type is promised only for the plain load; a repacked tensor is
                    // checked through is_int8_weight alone.
                    if (plain) {
                        EXPECT_EQ(t->type, type) << t->name;
                    }
                }
            EXPECT_EQ(run_audio(l, speech_like_audio(16000)), TRANSCRIBE_ERR_TRUNCATED);
            return l.s().text;
        };
        const std::string fast = transcribe(false), plain = transcribe(true);
        ASSERT_GT(plain.size(), 100u);
        // The 4-bit product keeps its 8-bit inputs' scales in single precision where ggml's are
        // F16: over the random model's flat scores a late near-tie may go the other way.
        if (type == GGML_TYPE_Q4_0) {
            EXPECT_EQ(fast.substr(0, 100), plain.substr(0, 100));
        } else {
            EXPECT_EQ(fast, plain);
        }
    }
}

// One fault put into an otherwise valid tiny model, with a part of the message that must be
// logged. The label becomes the test name, so it may hold only letters, digits and underscores.
struct BadCase {
    const char * label;
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    const char * message;
};

class Qwen3BadModel : public ::testing::TestWithParam<BadCase> {};

// The status is the same for every case, so the message is what shows that the intended check
// refused the file and not another one. The model pointer must stay null after the failure.
TEST_P(Qwen3BadModel, IsRefusedWithItsMessage) {
    TempDir dir;
    TinySpec spec;
    spec.tweak = GetParam().tweak;
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    transcribe_model * model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(write_tiny(dir.path(), spec).c_str(), nullptr, &model),
              TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains(GetParam().message)) << log.all();
}

using B = gguf_writer::GgufBuilder;
// Key prefix of the decoder settings; the lambdas below can use it without a capture because it
// has static storage.
const std::string kDec = "stt.qwen3_asr.decoder.";

// Each case changes a single setting, so only one check has a reason to fail. The numbers in the
// messages come from the default spec: 4 heads do not divide by 3, and raising the w section to 2
// makes the sections add up to 5 where half the head size is 4. The required_type case keeps the
// value 2 and changes only its integer type.
INSTANTIATE_TEST_SUITE_P(
    Checks, Qwen3BadModel,
    ::testing::Values(
        BadCase{"encoder_layers_beyond_the_tensors",
                [](B & b) { b.set_u32("stt.qwen3_asr.encoder.n_layers", 100000000); }, "qwen3_asr: a layer count of 100000000 exceeds the file's"},
        BadCase{"decoder_layers_beyond_the_tensors", [](B & b) { b.set_u32(kDec + "n_layers", 100000000); },
                "qwen3_asr: a layer count of 100000000 exceeds the file's"},
        BadCase{"act", [](B & b) { b.set_string(kDec + "hidden_act", "SiLU"); },
                "unsupported decoder hidden_act \"SiLU\" (only silu/swish)"},
        BadCase{"gqa", [](B & b) { b.set_u32(kDec + "n_kv_heads", 3); }, "n_heads (4) not divisible by n_kv_heads (3)"},
        BadCase{"mrope", [](B & b) { b.set_u32(kDec + "rope_mrope_section_w", 2); },
                "mrope_section t+h+w (5) != head_dim/2 (4)"},
        BadCase{"interleaved", [](B & b) { b.set_bool(kDec + "rope_mrope_interleaved", false); },
                "dec_rope_mrope_interleaved=false is not supported"},
        BadCase{"untied", [](B & b) { b.set_bool(kDec + "tie_word_embeddings", false); },
                "tie_word_embeddings=false is not supported"},
        BadCase{"vocab", [](B & b) { b.set_u32(kDec + "vocab_size", 999); },
                "qwen3_asr: tokenizer vocab (288) != decoder vocab_size (999)"},
        BadCase{"no_eos", [](B & b) { b.remove_key("tokenizer.ggml.eos_token_id"); },
                "qwen3_asr: GGUF tokenizer has no eos_token_id"},
        BadCase{"chat_piece",
                [](B & b) {
                    // A copy, so the vocabulary that other tests use keeps its pieces. One piece
                    // is replaced rather than removed: the count stays at 288 and the vocabulary
                    // size check still passes. The index counts from the end and depends on the
                    // order of the tiny vocabulary.
                    auto p = vocab().pieces;
                    p[p.size() - 5] = "sys";  // "assistant"
                    b.set_string_array("tokenizer.ggml.tokens", p);
                },
                "qwen3_asr: chat-template piece \"assistant\" not in tokenizer"},
        BadCase{"optional_type", [](B & b) { b.set_string("stt.frontend.chunk_length", "30"); },
                "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
        BadCase{"required_type", [](B & b) { b.set_i32(kDec + "n_layers", 2); }, "stt.qwen3_asr.decoder.n_layers"},
        BadCase{"mel_rows", [](B & b) { b.set_u32("stt.frontend.num_mels", 40); },
                "frontend num_mels (40) != encoder num_mel_bins (32)"}),
    [](const ::testing::TestParamInfo<BadCase> & i) { return std::string(i.param.label); });

// Each row replaces one tensor by a wrong type or shape. In the gate/up row the 0 and 1 are ggml's
// numbers for F32 and F16: the two are packed into one tensor and must share a type. The output
// norm keeps its 32 values, a whole Q8_0 block, so only its type is wrong.
TEST(Qwen3Load, WeightTypesAndShapes) {
    TempDir dir;
    const struct {
        const char * tensor;
        ggml_type type;
        std::vector<int64_t> ne;
        const char * message;
    } cases[] = {
        {"dec.token_embd.weight", GGML_TYPE_F32, {16, 288}, "dec.token_embd.weight ne[0]=16, expected 32"},
        {"dec.blocks.1.ffn.up.weight", GGML_TYPE_F16, {32, 48}, "ffn gate/up dtype mismatch at layer 1 (0 vs 1)"},
        {"enc.conv.1.weight", GGML_TYPE_F32, {3, 3, 4, 5}, "enc.conv.1.weight"},
        {"dec.output_norm.weight", GGML_TYPE_Q8_0, {32}, "dec.output_norm.weight"},
        {"dec.blocks.0.attn.k.weight", GGML_TYPE_F32, {32, 32}, "dec.blocks.0.attn.k.weight"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.tensor);
        TinySpec spec;
        spec.replaced[c.tensor] = {c.type, c.ne};
        EngineLogCapture log{LOG_ERROR, LOG_WARN};
        transcribe_model * model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(write_tiny(dir.path(), spec).c_str(), nullptr, &model),
                  TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
}

// ---------------------------------------------------------------------------------------------

TEST(Qwen3Prompt, ChatTurnsAroundThePlaceholders) {
    // Made-up ids, all different, so that the expected sequence shows where each piece goes. Nine
    // tokens come before the audio and six after it, hence 13 placeholders take positions 9 to 21
    // and the total is 28.
    QwenAsrHParams hp;
    hp.audio_token_id = 7;
    hp.audio_start_token_id = 5;
    hp.audio_end_token_id = 6;
    const ChatPieces c{100, 101, 102, 103, 104, 105};
    std::vector<int32_t> ids;
    std::vector<int64_t> at;
    build_prompt(hp, c, 13, nullptr, ids, at);
    ASSERT_EQ(ids.size(), 28u);  // 15 template tokens around the 13 placeholders
    EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 9),
              (std::vector<int32_t>{100, 103, 102, 101, 102, 100, 104, 102, 5}));
    EXPECT_EQ(std::vector<int32_t>(ids.end() - 6, ids.end()), (std::vector<int32_t>{6, 101, 102, 100, 105, 102}));
    ASSERT_EQ(at.size(), 13u);
    EXPECT_EQ(at.front(), 9);
    EXPECT_EQ(at.back(), 21);
    const std::vector<int32_t> hint = {40, 41};
    // The same vectors are passed again and must be refilled, not extended: 15 template tokens, 2
    // placeholders and 2 hint tokens make 19. The hint goes at the very end, where the decoder
    // continues from it.
    build_prompt(hp, c, 2, &hint, ids, at);
    EXPECT_EQ(ids.size(), 15u + 2 + 2);
    EXPECT_EQ(ids.back(), 41);
}

// Without a hint the name before the marker is turned into a language code; an unknown name gives
// an empty code but the text is kept. White space after the name is dropped, while the space that
// begins the text stays. With a hint the marker is still cut off, but no language is reported.
TEST(Qwen3Prompt, TextCleaningAndLanguageDetection) {
    const struct {
        const char * decoded;
        bool hinted;
        const char * text;
        const char * language;
    } cases[] = {
        {"language German<asr_text>Hallo Welt", false, "Hallo Welt", "de"},
        {"language Klingon<asr_text>x", false, "x", ""},
        {"language English \t\n<asr_text> hi", false, " hi", "en"},
        {"no marker in this text", false, "no marker in this text", ""},
        {"language German<asr_text>", false, "", "de"},
        {"language German<asr_text>Hallo", true, "Hallo", ""},
        {"<asr_text>", false, "", ""},  // ten bytes: the marker alone leaves no text
        {"short", false, "short", ""},
    };
    for (const auto & c : cases) {
        std::string text, language;
        clean_text(c.decoded, c.hinted, text, language);
        EXPECT_EQ(text, c.text) << c.decoded;
        EXPECT_EQ(language, c.language) << c.decoded;
    }
}

TEST(Qwen3Prompt, LanguageHintStatuses) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    std::vector<int32_t> ids;
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    // An empty code is an invalid argument, not an unsupported language. The lookup is
    // case-sensitive, so "EN" is refused, and it takes codes of three letters such as "fil".
    EXPECT_EQ(render_language_hint(l.m().tok, "", ids), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(render_language_hint(l.m().tok, "EN", ids), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("no canonical publisher name for language=\"EN\"")) << log.all();
    ASSERT_EQ(render_language_hint(l.m().tok, "fil", ids), TRANSCRIBE_OK);
    // The hint ends with the marker itself, so the decoder goes straight on with the text.
    EXPECT_EQ(ids.back(), l.m().tok.token_to_id("<asr_text>"));
    EXPECT_EQ(l.m().tok.decode(ids.data(), static_cast<int32_t>(ids.size())), "language Filipino<asr_text>");
}

// ---------------------------------------------------------------------------------------------

void write_oracle_cfg(const TempDir & dir, const Shapes & shapes, const TinySpec & s, const char * language_name) {
    const Vocab & v = vocab();
    // Escapes only quotes and backslashes and copies other bytes as they are, so UTF-8 passes
    // through. The strings must hold no control characters, which JSON does not allow inside a
    // string.
    auto quote = [](const std::string & x) {
        std::string o = "\"";
        for (unsigned char c : x) {
            if (c == '"' || c == '\\') o += '\\';
            o += static_cast<char>(c);
        }
        return o + "\"";
    };
    std::string sh = "{";
    for (const auto & [name, ne] : shapes) {
        // The opening brace alone makes the size 1, so a larger size means that an entry is
        // already there and a comma is needed.
        sh += (sh.size() > 1 ? "," : "") + quote(name) + ":[";
        for (size_t i = 0; i < ne.size(); ++i) sh += (i ? "," : "") + std::to_string(ne[i]);
        sh += "]";
    }
    sh += "}";
    std::string pieces = "[", merges = "[";
    for (size_t i = 0; i < v.pieces.size(); ++i) pieces += (i ? "," : "") + quote(v.pieces[i]);
    for (size_t i = 0; i < v.merges.size(); ++i) merges += (i ? "," : "") + quote(v.merges[i]);
    pieces += "]";
    merges += "]";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before Python reads it. The epsilon, the rope base and the budget of 256 are written as
    // constants and must equal what the tiny model and the run use.
    std::ofstream(dir.file("cfg.json")) << "{\"n_window\":" << s.n_window << ",\"bins\":" << s.bins
                                       << ",\"enc_heads\":" << s.heads << ",\"enc_layers\":" << s.enc_layers
                                       << ",\"dec_layers\":" << s.dec_layers << ",\"n_heads\":" << s.n_heads
                                       << ",\"n_kv_heads\":" << s.n_kv << ",\"head_dim\":" << s.head_dim
                                       << ",\"eps\":1e-6,\"rope_theta\":10000.0,\"eos\":" << v.eos
                                       << ",\"budget\":256,\"audio_pad\":" << v.audio_pad
                                       << ",\"audio_start\":" << v.audio_start << ",\"audio_end\":" << v.audio_end
                                       << ",\"language_name\":" << quote(language_name) << ",\"vocab\":" << pieces
                                       << ",\"merges\":" << merges << ",\"shapes\":" << sh << "}";
}

// One run against the reference. language is the code given to the engine and language_name the
// full name the reference puts into its prompt; the two must mean the same language.
struct OracleCase {
    const char * label;
    const char * language;  // null: no hint
    const char * language_name;
    bool no_flash;
};

class Qwen3Oracle : public ::testing::TestWithParam<OracleCase> {};

// Runs the engine first, then hands its weights and features to the Python reference and compares
// the hint, the encoder output, the tokens and the text, in that order. The first step that
// differs shows where to look.
TEST_P(Qwen3Oracle, HintEncoderAndGreedyTokensMatchReference) {
    const OracleCase & c = GetParam();
    // The variable is needed only during the load: the session keeps the choice, as the check
    // after the unset shows. Clearing it right away keeps it from later loads.
    if (c.no_flash) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    TempDir dir;
    TinySpec spec;
    gguf_writer::GgufBuilder builder;
    Shapes shapes;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec, &builder, &shapes), l), TRANSCRIBE_OK);
    if (c.no_flash) unsetenv("TRANSCRIBE_NO_FLASH");
    EXPECT_EQ(l.s().flash_attn_dec, !c.no_flash);
    const transcribe_run_params p = with_language(c.language);
    const transcribe_status st = run_audio(l, speech_like_audio(16000), &p);
    ASSERT_TRUE(usable(st)) << st;

    std::string error;
    ASSERT_TRUE(builder.write_values(dir.path().string(), &error)) << error;
    // The reference starts from the engine's own features, so a difference in the mel front end
    // cannot show up in this test.
    orvi::testing::write_binary(dir.file("mel.f32"), l.s().features);
    write_oracle_cfg(dir, shapes, spec, c.language_name);
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_qwen3.py",
                                          {dir.path().string()}))
        << orvi::testing::oracle_log(dir);
    if (c.language != nullptr) {
        std::vector<int32_t> hint;
        ASSERT_EQ(render_language_hint(l.m().tok, c.language, hint), TRANSCRIBE_OK);
        EXPECT_EQ(hint, orvi::testing::read_binary<int32_t>(dir.file("expected_hint.i32")));
    }
    const auto enc = orvi::testing::read_binary<float>(dir.file("expected_enc.f32"));
    ASSERT_EQ(enc.size(), l.s().enc_host.size());
    // The encoder output is compared with a tolerance because the two sides round differently; the
    // token ids below must be equal.
    EXPECT_LE(orvi::testing::relative_error(l.s().enc_host, enc), 1e-4);
    const auto want = orvi::testing::read_binary<int32_t>(dir.file("expected_tokens.i32"));
    // Keeps an empty or nearly empty output from passing as a match.
    ASSERT_GE(want.size(), 3u);
    EXPECT_EQ(l.s().generated, want);
    // The run reports a cut exactly when the reference used up the whole budget of 256 tokens.
    EXPECT_EQ(st == TRANSCRIBE_ERR_TRUNCATED, want.size() == 256u);
    std::string text, language;
    // The expected text is made from the reference's tokens by the engine's own finish_text, so
    // this checks that the run applies it and not the cleaning rules themselves.
    finish_text(l.m(), want, c.language != nullptr, text, language);
    EXPECT_EQ(l.s().text, text);
    ASSERT_EQ(l.s().segments.size(), 1u);
    // 16000 samples at 16 kHz last one second, and the single segment covers all of it.
    EXPECT_EQ(l.s().segments[0].t1_ms, 1000);
}

// Two cases cover both attention paths and both prompt forms: flash attention with a German hint,
// and the plain path without a hint.
INSTANTIATE_TEST_SUITE_P(Paths, Qwen3Oracle,
                         ::testing::Values(OracleCase{"flash_hint_de", "de", "German", false},
                                           OracleCase{"plain_no_hint", nullptr, "", true}),
                         [](const ::testing::TestParamInfo<OracleCase> & i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

TEST(Qwen3Run, ContextLimitsAndCacheGrowth) {
    TempDir dir;
    const auto audio = speech_like_audio(16000);  // 101 frames: 2 chunks, 14 encoder frames
    {
        // T_prompt 29 + 256 = 285 needs more than an n_ctx of 284, though the model allows it.
        Loaded l;
        // One position fewer than the 285 needed, so an error of one in the length check would let
        // this run through.
        ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l, 284), TRANSCRIBE_OK);
        EngineLogCapture log{LOG_ERROR, LOG_WARN};
        EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains("14 audio + 15 prompt tokens leave no room for output within the 284-token context "
                                 "(need 285)"))
            << log.all();
    }
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l, 0, 0), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().kv_cache.k->type, GGML_TYPE_F16);
    // The handle is kept to show that the run below does not allocate the cache again.
    const ggml_backend_buffer_t buffer = l.s().kv_cache.buffer;
    ASSERT_TRUE(usable(run_audio(l, audio)));
    EXPECT_EQ(l.s().kv_cache.buffer, buffer) << "the 2048-row cache holds a 320-row context";
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    // 5 s: 66 encoder frames, 15 + 66 + 256 > 320.
    EXPECT_EQ(run_audio(l, std::vector<float>(80000, 0.01f)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
}

TEST(Qwen3Run, DumpsTheFeaturesBandByBand) {
    TempDir dir, dumps;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    {
        // The reset after the variable is set makes the dump code take up the new folder; the one
        // after this block, when the variable is gone, keeps later tests from dumping.
        orvi::testing::ScopedEnvVar on("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
        dump_reset_for_tests();
        EXPECT_TRUE(usable(run_audio(l, speech_like_audio(16000))));
    }
    dump_reset_for_tests();
    // 32 bands of 101 frames, each band's frames together as the front end gives them.
    ASSERT_EQ(l.s().features.size(), 32u * 101);
    EXPECT_EQ(orvi::testing::read_binary<float>(dumps.path() / "enc.mel.in.f32"), l.s().features);
    std::ifstream in(dumps.path() / "enc.mel.in.json");
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(json.find("\"shape\": [32, 101]"), std::string::npos) << json;
}

TEST(Qwen3Run, FirstTokenEndOfStreamAndLanguageErrors) {
    TempDir dir;
    TinySpec spec;
    // With this gain the end token wins at the first step. The run is then a normal OK with no
    // tokens and an empty text, not a truncated one.
    spec.eos_gain = 30.0f;
    spec.seed = 32;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    const auto audio = speech_like_audio(16000);
    EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_OK);
    EXPECT_TRUE(l.s().generated.empty());
    EXPECT_EQ(l.s().text, "");
    const transcribe_run_params unknown = with_language("tlh");
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    EXPECT_EQ(run_audio(l, audio, &unknown), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);

    TinySpec no_merges;
    no_merges.merges = false;
    // A second seed gives a second file name, so the file of the first model in this folder is not
    // overwritten.
    no_merges.seed = 33;
    Loaded n;
    ASSERT_EQ(load_file(write_tiny(dir.path(), no_merges), n), TRANSCRIBE_OK);
    const transcribe_run_params de = with_language("de");
    // The model loads without merges, and the lack shows only when a hint has to be encoded. The
    // status blames the file and not the language.
    EXPECT_EQ(run_audio(n, audio, &de), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("tokenizer missing encoder (merges unavailable)")) << log.all();
}

// ---------------------------------------------------------------------------------------------

transcribe_status run_batch_of(Loaded & l, const std::vector<std::vector<float>> & audio,
                               const transcribe_run_params & p = default_run_params()) {
    return orvi::testing::run_batch_audio(&qwen3_asr::run_batch, l, audio, p);
}

// Compares a batch with single runs of the same clips, on the lock-step path and on the one
// without flash attention. The empty clip and the one that is too long stand between and after the
// good ones, so a result stored at the wrong index would be noticed.
TEST(Qwen3Batch, BothPathsGiveEachUtteranceItsSingleRun) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const std::vector<std::vector<float>> audio = {speech_like_audio(20000, 5), {}, speech_like_audio(9000, 3),
                                                   speech_like_audio(80000, 7)};
    // A copy of what a single run left in the session, taken because the next run replaces it.
    // Entries 1 and 3 stay unset and are not compared.
    struct Single {
        transcribe_status status;
        std::vector<int32_t> ids;
        std::string text;
    };
    std::vector<Single> singles(audio.size());
    for (size_t i : {0u, 2u}) {
        singles[i].status = run_audio(l, audio[i]);
        singles[i].ids = l.s().generated;
        singles[i].text = l.s().text;
        ASSERT_TRUE(usable(singles[i].status));
    }
    ASSERT_NE(singles[0].ids, singles[2].ids) << "the fixture should tell the utterances apart";
    for (bool batched : {true, false}) {
        SCOPED_TRACE(batched);
        // Without flash attention the batch does not use the lock-step decoder, which the missing
        // batched cache below confirms.
        if (!batched) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
        Loaded b;
        ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), b), TRANSCRIBE_OK);
        if (!batched) unsetenv("TRANSCRIBE_NO_FLASH");
        // The second round must reuse the batched cache of the first, so the handle is read before
        // each run and compared in round 1.
        for (int round = 0; round < 2; ++round) {
            const ggml_backend_buffer_t buffer = b.s().kv_cache_batched.buffer;
            // Clears the entries of the previous round, so that the size checked below belongs to
            // this one.
            b.s().batch_results.clear();
            ASSERT_EQ(run_batch_of(b, audio), TRANSCRIBE_OK);
            EXPECT_EQ(b.s().kv_cache_batched.buffer != nullptr, batched);
            if (batched && round == 1) {
                EXPECT_EQ(b.s().kv_cache_batched.buffer, buffer);
            }
            const auto & r = b.s().batch_results;
            ASSERT_EQ(r.size(), audio.size());
            for (size_t i : {0u, 2u}) {
                SCOPED_TRACE(i);
                // The token lists of all utterances are compared on the lock-step path only; the
                // other path is checked through its texts.
                if (batched) {
                    EXPECT_EQ(b.s().batch_generated[i], singles[i].ids);
                }
                EXPECT_EQ(r[i].status, singles[i].status);
                // A cut utterance keeps its text on both paths.
                EXPECT_EQ(r[i].text, singles[i].text);
                EXPECT_TRUE(r[i].has_result);
            }
            // A bad clip fails in its own entry: the empty one as an invalid argument, the 5 s one
            // as too long, and neither has a result.
            EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
            EXPECT_EQ(r[3].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
            EXPECT_FALSE(r[1].has_result || r[3].has_result);
        }
    }
}

TEST(Qwen3Batch, HintFailuresKeepTheirOwnStatus) {
    TempDir dir;
    TinySpec no_merges;
    no_merges.merges = false;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), no_merges), l), TRANSCRIBE_OK);
    const std::vector<std::vector<float>> audio = {speech_like_audio(8000), speech_like_audio(8000)};
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    // The hint is shared by the whole batch, so its failure is the status of the call and no
    // entries are made.
    EXPECT_EQ(run_batch_of(l, audio, with_language("de")), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(run_batch_of(l, audio, with_language("tlh")), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(l.s().batch_results.empty());
    // Every utterance too long: only the entries, no decoding.
    Loaded m;
    // The 256 positions kept for output already exceed a context of 200, so no clip can fit. The
    // call itself still answers OK, and no batched cache is allocated.
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), m, 200), TRANSCRIBE_OK);
    ASSERT_EQ(run_batch_of(m, audio), TRANSCRIBE_OK);
    ASSERT_EQ(m.s().batch_results.size(), 2u);
    for (const auto & e : m.s().batch_results) EXPECT_EQ(e.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(m.s().kv_cache_batched.buffer, nullptr);
    // An abort during the lock-step decode returns 13 with no entries.
    Loaded a;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), a), TRANSCRIBE_OK);
    int calls = 0;
    // The callback lets two calls pass and asks for the abort from the third on, so the batch is
    // already under way by then. It has no capture and counts through the user pointer, as a C
    // function pointer requires.
    transcribe_session_set_abort_callback(a.session, [](void * u) { return ++*static_cast<int *>(u) > 2; }, &calls);
    EXPECT_EQ(run_batch_of(a, audio), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(a.s().batch_results.empty());
}

// The CPU backend's abort flag fails every graph computation, as a broken device would: the
// single run and the lock-step batch answer the backend status, not the loading status.
bool fail_every_compute(void *) { return true; }

TEST(Qwen3Run, FailedComputationIsABackendError) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const std::vector<std::vector<float>> audio = {speech_like_audio(8000), speech_like_audio(9000, 3)};
    // This ggml function takes a CPU backend only, which the test expects as the last one in the
    // set. The callback is set after the load, so the load itself is not disturbed.
    ggml_backend_cpu_set_abort_callback(l.m().backend_set.backends.back(), &fail_every_compute, nullptr);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    EXPECT_EQ(run_audio(l, audio[0]), TRANSCRIBE_ERR_BACKEND);
    EXPECT_EQ(run_batch_of(l, audio), TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.contains("compute failed")) << log.all();
    // Takes the callback off again, so the backend does not keep it beyond this test.
    ggml_backend_cpu_set_abort_callback(l.m().backend_set.backends.back(), nullptr, nullptr);
}

TEST(Qwen3Frame, ComputeContextsAreReplaced) {
    ggml_context * ctx = nullptr;
    ASSERT_EQ(recreate_compute_ctx(ctx, 1), TRANSCRIBE_OK);
    ASSERT_NE(ctx, nullptr);
    // The size argument counts MiB: 1 gives 1048576 bytes.
    EXPECT_EQ(ggml_get_mem_size(ctx), size_t{1} << 20);
    // The data of this tensor would take 4 MiB, so it can be created only if the context holds no
    // tensor data.
    ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1 << 20);  // metadata only: fits in 1 MiB
    // The old context is passed in and replaced; an empty tensor list shows that the new one does
    // not carry over the tensor above. The last context belongs to the caller, who frees it.
    ASSERT_EQ(recreate_compute_ctx(ctx, 2), TRANSCRIBE_OK);
    EXPECT_EQ(ggml_get_first_tensor(ctx), nullptr);
    ggml_free(ctx);
}

}  // namespace
