// Granite speech family: settings and weight checks, the prompt for every form, task and
// variant, the end-time tags, the whole model (encoder, projector, greedy decoder) against the
// PyTorch reference in oracle_granite.py, the run's limits, cache, abort and failure paths, and
// batches on both paths.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "engine_granite/tiny_granite.hpp"
#include "gguf_writer.hpp"
#include "granite/granite.hpp"
#include "support/engine_family_test.hpp"
#include "support/engine_fixture.hpp"
#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "support/python_oracle.hpp"
#include "support/speech_like_audio.hpp"
#include "support/repacked_weights.hpp"
#include "transcribe.h"

using namespace transcribe;
using namespace transcribe::granite;
using orvi::testing::EngineLogCapture;
using orvi::testing::ok_or_cut;
using orvi::testing::run_audio;
using orvi::testing::speech_like_audio;
using orvi::testing::TempDir;

namespace {

using namespace orvi::testing::granite;

// Builds the tiny model and writes it under a name made from its seed, so two specs in one folder
// need different seeds or the second file replaces the first. Pass `keep` to hold on to the
// builder, whose values the reference program needs later, and `shapes` to receive the tensor
// shapes. A failed write is reported with EXPECT because the function returns a value, which
// ASSERT does not allow.
std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s,
                                 gguf_writer::GgufBuilder * keep = nullptr, Shapes * shapes = nullptr) {
    gguf_writer::GgufBuilder local;
    gguf_writer::GgufBuilder & b = keep != nullptr ? *keep : local;
    build_tiny(b, s, shapes);
    const auto path = dir / ("granite-" + std::to_string(s.seed) + ".gguf");
    std::string error;
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

// Views of the loaded model and session as the family's own types. The casts are dereferenced
// unchecked, so call these only after a load that succeeded.
struct Loaded : orvi::testing::LoadedModel {
    GraniteModel & m() const { return *dynamic_cast<GraniteModel *>(model); }
    GraniteSession & s() const { return *dynamic_cast<GraniteSession *>(session); }
};

// Loads with a one-thread session. `n_ctx` and `kv_type` go straight into the session parameters;
// the context case passes `kv_type` 0 and expects a half-precision cache.
transcribe_status load_file(const std::filesystem::path & path, Loaded & out, int32_t n_ctx = 0, int32_t kv_type = 1) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    return orvi::testing::load_with_session(path, out, &sp);
}

// The numbers are those of the public interface: task 1 is translation, which needs a target
// language, and timestamps 3 asks for word times.
transcribe_run_params run_params(int32_t task = 0, int32_t timestamps = 0, const char * target = nullptr) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.task = task;
    p.timestamps = timestamps;
    p.target_language = target;
    return p;
}

// 98 mel frames, 49 stacked frames (a last attention block of 4, a last window of 1).
const std::vector<float> & audio_a() {
    static const std::vector<float> a = speech_like_audio(15700);
    return a;
}

// ---------------------------------------------------------------------------------------------

TEST(GraniteLoad, DefaultsLimitsFusionAndPacking) {
    // Checks what loading derives from the file: limits, token ids, merged batch norms and packed
    // decoder matrices. A second file then checks the values that change with word timestamps off,
    // a tied output matrix and another variant.
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const GraniteModel & m = l.m();
    EXPECT_EQ(m.variant, "granite-speech");
    EXPECT_EQ(m.timestamp_level, 3);
    EXPECT_TRUE(m.translate);
    EXPECT_NE(m.features & (1u << 3), 0u);
    EXPECT_TRUE(m.has_context_limit);
    EXPECT_EQ(m.n_ctx_max, 640);
    EXPECT_EQ(m.prompt_reserve, 64);
    EXPECT_EQ(m.generation_reserve, 256);
    // Three tokens per window of six frames, each frame two mel frames of 10 ms.
    EXPECT_DOUBLE_EQ(m.audio_ms_per_token, 40.0);
    // 320 is the prompt reserve of 64 plus the generation reserve of 256. The 320 positions left
    // hold 106 whole windows of three tokens, since 320 / 3 rounds down. Each window is six frames
    // of 20 ms, so the limit is 106 * 120 = 12720 ms.
    EXPECT_EQ(m.max_audio_ms, ((640 - 320) / 3) * 6LL * 160 * 2000 / 16000);
    EXPECT_EQ(m.kv_elements_per_token, 2 * 2 * 4 * 2);
    EXPECT_EQ(m.hparams.eos_id, vocab().eos);
    EXPECT_EQ(m.hparams.tok_pad, vocab().pad);
    EXPECT_EQ(m.tok_audio, vocab().audio);
    // The default file has an output matrix of its own. The tied one below has none, and its
    // pointer stays null.
    EXPECT_NE(m.weights.head, nullptr);
    for (const auto & b : m.weights.enc) {
        // The unmerged tensors are still in the model, so the merged pair can be worked out again
        // from them. With γ = 2, β = 1, μ = 3 and σ² = 4 the scale is about 1 and the shift about
        // 1 - 3 * 1 = -2. Each read takes four bytes, one float.
        ASSERT_NE(b.fused_bn_scale, nullptr);
        // scale = γ / sqrt(σ² + 1e-5), shift = β − μ · scale, channel 0.
        float g = 0, beta = 0, mu = 0, var = 0, sc = 0, sh = 0;
        ggml_backend_tensor_get(b.bn_w, &g, 0, 4);
        ggml_backend_tensor_get(b.bn_b, &beta, 0, 4);
        ggml_backend_tensor_get(b.bn_mean, &mu, 0, 4);
        ggml_backend_tensor_get(b.bn_var, &var, 0, 4);
        ggml_backend_tensor_get(b.fused_bn_scale, &sc, 0, 4);
        ggml_backend_tensor_get(b.fused_bn_shift, &sh, 0, 4);
        EXPECT_NEAR(sc, g / std::sqrt(var + 1e-5f), 1e-6);
        EXPECT_NEAR(sh, beta - mu * sc, 1e-6);
    }
    for (const auto & d : m.weights.dec) {
        // Gate and up matrices are stacked into one tensor along the output side, so a
        // feed-forward width of 24 gives 48 rows.
        ASSERT_NE(d.lm.ffn_gate_up, nullptr);
        EXPECT_EQ(d.lm.ffn_gate_up->ne[1], 2 * 24);
    }
    EXPECT_EQ(l.s().kv_cache.buffer, nullptr) << "the first run makes the cache";
    EXPECT_FALSE(l.s().flash_attn_enc);
    EXPECT_TRUE(l.s().flash_attn_dec);

    TinySpec plain;
    plain.word_timestamps = false;
    plain.tied = true;
    plain.variant = "granite-speech-4.1-2b";
    // Gives this file a name of its own beside the first one in the same folder.
    plain.seed = 42;
    Loaded p;
    ASSERT_EQ(load_file(write_tiny(dir.path(), plain), p), TRANSCRIBE_OK);
    EXPECT_EQ(p.m().timestamp_level, 0);
    EXPECT_EQ(p.m().variant, "granite-speech-4.1-2b");
    EXPECT_EQ(p.m().weights.head, nullptr);
    // Word timestamps are refused before the family runs.
    const transcribe_run_params words = run_params(0, 3);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    EXPECT_NE(run_audio(p, audio_a(), &words), TRANSCRIBE_OK);
}

// One way to spoil a valid tiny model. `change` edits the spec, either through its fields or by
// installing a tweak on the builder, and `message` is a part of the log line that must explain the
// refusal. The label becomes the test's name.
struct BadCase {
    const char * label;
    std::function<void(TinySpec &)> change;
    const char * message;
};

class GraniteBadModel : public ::testing::TestWithParam<BadCase> {};

// Goes through the public loader, so the whole chain from the file to the returned status is
// covered. A refused file must leave the model pointer null, which means the caller has nothing to
// free.
TEST_P(GraniteBadModel, IsRefusedWithItsMessage) {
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
const std::string kEnc = "stt.granite.encoder.", kDec = "stt.granite.decoder.";

// Installs an edit of the finished builder, for keys that the spec's own fields cannot put out of
// step with the tensors. A spec holds one tweak; a second call replaces the first.
void tweak(TinySpec & s, std::function<void(B &)> f) { s.tweak = std::move(f); }

// Each file is valid but for the one fault its case names. The head counts of 2^30 matter because
// 2^30 * 4 is 2^32, which becomes 0 in 32 bits. In "windows", 8 / 2 = 4 is positive but no
// multiple of 3. In "gate_up" only the up matrix changes its type, so the pair can no longer be
// packed into one tensor.
INSTANTIATE_TEST_SUITE_P(
    Checks, GraniteBadModel,
    ::testing::Values(
        BadCase{"encoder_heads_overflow",
                [](TinySpec & s) { tweak(s, [](B & b) { b.set_u32(kEnc + "n_heads", 1073741824); }); },
                "granite: encoder n_heads * head_dim (1073741824 * 4) != hidden (8)"},
        BadCase{"decoder_heads_overflow",
                [](TinySpec & s) { tweak(s, [](B & b) { b.set_u32(kDec + "n_heads", 1073741824); }); },
                "granite: dec n_heads * head_dim (1073741824 * 4) != hidden (16)"},
        BadCase{"cat_width_overflow",
                [](TinySpec & s) {
                    // The two keys change together: 268435456 heads of width 4 make exactly
                    // 1073741824, so the check of the heads passes and the load gets as far as the
                    // joined width. That width, 3221225472, is beyond a signed 32-bit integer and
                    // must still be printed correctly.
                    tweak(s, [](B & b) {
                        b.set_u32(kEnc + "hidden", 1073741824);
                        b.set_u32(kEnc + "n_heads", 268435456);
                        b.set_i32_array(kEnc + "cat_hidden_layers", {1, 2});
                    });
                },
                "= 1073741824 * (1 + 2) = 3221225472"},
        BadCase{"mels_overflow",
                [](TinySpec & s) { tweak(s, [](B & b) { b.set_u32("stt.frontend.num_mels", 1073741824); }); },
                "!= 2 * frontend num_mels (1073741824)"},
        BadCase{"encoder_layers_beyond_the_tensors",
                [](TinySpec & s) { tweak(s, [](B & b) { b.set_u32(kEnc + "n_layers", 100000000); }); },
                "granite: a layer count of 100000000 exceeds the file's"},
        BadCase{"projector_layers_beyond_the_tensors",
                [](TinySpec & s) { tweak(s, [](B & b) { b.set_u32("stt.granite.projector.n_layers", 100000000); }); },
                "granite: a layer count of 100000000 exceeds the file's"},
        BadCase{"decoder_layers_beyond_the_tensors",
                [](TinySpec & s) { tweak(s, [](B & b) { b.set_u32(kDec + "n_layers", 100000000); }); },
                "granite: a layer count of 100000000 exceeds the file's"},
        BadCase{"context", [](TinySpec & s) { s.context = 7; }, "granite: context_size (7) > max_pos_emb (6)"},
        BadCase{"cat_width",
                [](TinySpec & s) { tweak(s, [](B & b) { b.set_i32_array(kEnc + "cat_hidden_layers", {2, 1}); }); },
                "prj.encoder_hidden_size (16) does not match hidden*(1+|cat_hidden_layers|) = 8 * (1 + 2) = 24"},
        BadCase{"cat_type",
                [](TinySpec & s) { tweak(s, [](B & b) { b.set_string(kEnc + "cat_hidden_layers", "2"); }); },
                "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        BadCase{"cat_range", [](TinySpec & s) { s.cat = {3}; }, "granite: cat_hidden_layers entry 3 out of range [0, 3)"},
        BadCase{"act", [](TinySpec & s) { tweak(s, [](B & b) { b.set_string(kDec + "hidden_act", "SiLU"); }); },
                "unsupported decoder hidden_act \"SiLU\" (only silu/swish)"},
        BadCase{"mult", [](TinySpec & s) { s.attn_mult = 0.0f; },
                "decoder multipliers must be > 0 (emb=2, logits=1.5, attn=0, residual=0.7)"},
        BadCase{"normalize",
                [](TinySpec & s) { tweak(s, [](B & b) { b.set_string("stt.frontend.normalize", "per_feature"); }); },
                "unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        BadCase{"mel_norm",
                [](TinySpec & s) { tweak(s, [](B & b) { b.set_string("stt.frontend.mel_norm", "slaney"); }); },
                "unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        BadCase{"int_type", [](TinySpec & s) { tweak(s, [](B & b) { b.set_i32(kDec + "n_layers", 2); }); },
                "stt.granite.decoder.n_layers"},
        BadCase{"vocab", [](TinySpec & s) { tweak(s, [](B & b) { b.set_u32(kDec + "vocab_size", 999); }); },
                "granite: tokenizer vocab (273) != decoder vocab_size (999)"},
        BadCase{"piece",
                [](TinySpec & s) {
                    // The piece is renamed rather than removed. The vocabulary keeps its size, so
                    // the size check passes and the search for the required piece is what fails.
                    tweak(s, [](B & b) {
                        auto p = vocab().pieces;
                        p[static_cast<size_t>(vocab().pad)] = "<pad>";
                        b.set_string_array("tokenizer.ggml.tokens", p);
                    });
                },
                "granite: tokenizer missing required piece \"<|pad|>\""},
        BadCase{"windows", [](TinySpec & s) { s.window = 8; },
                "window_size (8) / downsample_rate (2) must be a positive multiple of 3"},
        BadCase{"kernel", [](TinySpec & s) { s.kernel = 4; }, "granite: conv_kernel_size (4) must be odd"},
        BadCase{"gate_up",
                [](TinySpec & s) { s.replaced["dec.blocks.1.ffn.up.weight"] = {GGML_TYPE_F16, {16, 24}}; },
                "granite: ffn gate/up dtype mismatch at dec layer 1"},
        BadCase{"query", [](TinySpec & s) { s.replaced["proj.query"] = {GGML_TYPE_F32, {8, 4}}; }, "proj.query"},
        BadCase{"untied_head", [](TinySpec & s) { s.tied = true; tweak(s, [](B & b) {
                                                      // The tied spec leaves the output matrix out of the
                                                      // file while this key claims there is one, so the
                                                      // loader asks for a tensor that is not there.
                                                      b.set_bool(kDec + "tie_word_embeddings", false); }); },
                "dec.output.weight"}),
    [](const ::testing::TestParamInfo<BadCase> & i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

std::string decoded(const GraniteModel & m, const std::vector<int32_t> & ids) {
    return m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

// build_prompt gives two lists of ids: the prefix goes before the audio tokens and the suffix
// after them. Null parameters mean plain transcription. The first part uses one chat model for the
// tasks and the errors, the second loads a model for each variant and template.
TEST(GranitePrompt, FormsTasksAndVariants) {
    TempDir dir;
    Loaded chat;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), chat), TRANSCRIBE_OK);
    std::vector<int32_t> prefix, suffix;
    ASSERT_EQ(build_prompt(chat.m(), nullptr, prefix, suffix), TRANSCRIBE_OK);
    EXPECT_EQ(decoded(chat.m(), prefix),
              "<|start_of_role|>system<|end_of_role|>You are a helpful assistant. Please ensure responses are "
              "professional, accurate, and safe.<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>");
    EXPECT_EQ(decoded(chat.m(), suffix),
              "can you transcribe the speech into a written format?<|end_of_text|>\n<|start_of_role|>assistant"
              "<|end_of_role|>");
    // The text alone would also match if a marker had been spelled out in ordinary pieces.
    // Comparing the ids shows that the role markers are single tokens.
    EXPECT_EQ(prefix.front(), vocab().start_role);
    EXPECT_EQ(suffix.back(), vocab().end_role);

    // Translation together with word times: the suffix must open with the translation question,
    // whose length is the 41 characters compared. The upper-case code is accepted.
    const transcribe_run_params de = run_params(1, 3, "DE");
    ASSERT_EQ(build_prompt(chat.m(), &de, prefix, suffix), TRANSCRIBE_OK);
    EXPECT_EQ(decoded(chat.m(), suffix).substr(0, 41), "can you translate the speech into German?");
    const transcribe_run_params words = run_params(0, 3);
    ASSERT_EQ(build_prompt(chat.m(), &words, prefix, suffix), TRANSCRIBE_OK);
    // A position of 0 means that the suffix begins with the instruction, its leading space
    // included.
    EXPECT_EQ(decoded(chat.m(), suffix).find(" Timestamps: Transcribe the speech. After each word, add a timestamp "
                                             "tag showing the end time in centiseconds, e.g. hello [T:45] world [T:82]"),
              0u);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    // A regional code is not cut down to its language: "de-DE" is refused although "DE" works. An
    // empty string, tried next, counts as no language at all and gets a message of its own.
    const transcribe_run_params regional = run_params(1, 0, "de-DE");
    EXPECT_EQ(build_prompt(chat.m(), &regional, prefix, suffix), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("granite: target_language 'de-DE' is not advertised")) << log.all();
    const transcribe_run_params none = run_params(1, 0, "");
    EXPECT_EQ(build_prompt(chat.m(), &none, prefix, suffix), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("granite: translate task requires --target-language")) << log.all();

    const struct {
        const char * variant;
        bool chat;
        const char * prefix;
        const char * suffix;
    } cases[] = {
        {"granite-speech-4.1-2b", false, "USER: ",
         "transcribe the speech with proper punctuation and capitalization.\n ASSISTANT:"},
        {"granite-speech-4.1-2b-plus", false, "USER: ", " can you transcribe the speech into a written format?\n ASSISTANT:"},
        {"granite-speech-4.1-2b-plus", true,
         "<|start_of_role|>system<|end_of_role|>Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, "
         "2024.\nYou are Granite, developed by IBM. You are a helpful AI assistant<|end_of_text|>\n"
         "<|start_of_role|>user<|end_of_role|>",
         " can you transcribe the speech into a written format?<|end_of_text|>\n<|start_of_role|>assistant"
         "<|end_of_role|>"},
    };
    uint64_t seed = 50;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.variant);
        TinySpec s;
        s.variant = c.variant;
        s.chat = c.chat;
        // Counts up from 51, so each model gets its own file name in the shared folder.
        s.seed = ++seed;
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), s), l), TRANSCRIBE_OK);
        ASSERT_EQ(build_prompt(l.m(), nullptr, prefix, suffix), TRANSCRIBE_OK);
        EXPECT_EQ(decoded(l.m(), prefix), c.prefix);
        EXPECT_EQ(decoded(l.m(), suffix), c.suffix);
    }
    // A template with the role marker but a tokenizer without the end marker: the plain form.
    TinySpec no_end;
    // The end marker is replaced by another piece, which keeps the vocabulary's size and lets the
    // model load. Without that marker the chat form cannot be written, and the prompt must not be
    // left half built.
    no_end.seed = 60;
    no_end.tweak = [](B & b) {
        auto p = vocab().pieces;
        p[static_cast<size_t>(vocab().end_role)] = "<|end_role|>";
        b.set_string_array("tokenizer.ggml.tokens", p);
    };
    Loaded n;
    ASSERT_EQ(load_file(write_tiny(dir.path(), no_end), n), TRANSCRIBE_OK);
    ASSERT_EQ(build_prompt(n.m(), nullptr, prefix, suffix), TRANSCRIBE_OK);
    EXPECT_EQ(decoded(n.m(), prefix), "USER: ");
}

// Two-letter codes, three-letter codes and English names lead to the name used in the prompt,
// whatever their case. Anything else, null included, gives null. "zh-CN" is known while "de-DE" is
// not, so a region is accepted only where it is listed.
TEST(GranitePrompt, LanguageTable) {
    const std::pair<const char *, const char *> cases[] = {
        {"DE", "German"},   {"deu", "German"},     {"German", "German"}, {"fre", "French"}, {"zh-CN", "Mandarin"},
        {"chinese", "Mandarin"}, {"eng", "English"}, {"de-DE", nullptr}, {"", nullptr},      {"xx", nullptr}};
    for (const auto & [in, want] : cases) {
        const char * got = language_name(in);
        // Both sides become strings because two C strings would be compared by address. A dash
        // stands for null, from which no std::string can be made.
        EXPECT_EQ(got == nullptr ? std::string("-") : std::string(got), want == nullptr ? "-" : want) << in;
    }
    EXPECT_EQ(language_name(nullptr), nullptr);
}

TEST(GraniteWords, EndTimeTags) {
    struct Word {
        std::string text;
        int64_t t0, t1;
    };
    // Tags count centiseconds: 45 becomes 450 ms. A value below the previous one has passed a
    // ten-second turn, so 10 after 990 is read as 1010, or 10100 ms. Text after the last tag ends
    // at the duration. A lone "_" gives no word but its tag still moves the next start, here to 30
    // ms. Unclosed, empty or ten-digit tags stay in the text, and a tagged end is not cut to the
    // duration.
    const struct {
        const char * text;
        int64_t duration;
        std::vector<Word> words;
    } cases[] = {
        {"hello [T:45] world [T:82]", 2000, {{"hello", 0, 450}, {"world", 450, 820}}},
        {"no tags at all ", 1234, {{"no tags at all", 0, 1234}}},
        {"a [T:990] b [T:10] c", 12000, {{"a", 0, 9900}, {"b", 9900, 10100}, {"c", 10100, 12000}}},
        {"x [T: 5 ] y[T:7", 300, {{"x", 0, 50}, {"y[T:7", 50, 300}}},
        {"_ [T:3] [T:] z [T:9]", 10, {{"[T:] z", 30, 90}}},
        {"w [T:1234567890]", 50, {{"w [T:1234567890]", 0, 50}}},
        {"", 500, {}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<WordEntry> words;
        std::vector<SegmentEntry> segments;
        const std::string joined = parse_word_timestamps(c.text, c.duration, words, segments);
        // Fatal, since the loop reads the expected list at the same indices.
        ASSERT_EQ(words.size(), c.words.size());
        std::string want;
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, c.words[i].text);
            EXPECT_EQ(words[i].t0_ms, c.words[i].t0);
            EXPECT_EQ(words[i].t1_ms, c.words[i].t1);
            want += (i ? " " : "") + c.words[i].text;
        }
        EXPECT_EQ(joined, want);
        // The words share one segment that runs from the first start to the last end. A text
        // without words gives no segment.
        ASSERT_EQ(segments.size(), words.empty() ? 0u : 1u);
        if (!words.empty()) {
            EXPECT_EQ(segments[0].t0_ms, words.front().t0_ms);
            EXPECT_EQ(segments[0].t1_ms, words.back().t1_ms);
            EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(words.size()));
        }
    }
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

// Two lower-case digits per byte, so "a[" becomes "615b". Hex text has no quotes, commas or
// brackets, which lets the scanner in oracle_words look for those characters without handling
// escapes. The bytes are read as unsigned because a negative char would give a negative index.
std::string hex(const std::string & bytes) {
    static const char * digits = "0123456789abcdef";
    std::string o;
    for (unsigned char c : bytes) {
        o += digits[c >> 4];
        o += digits[c & 15];
    }
    return o;
}

// Joins the items with commas, each written by `f`. An empty vector gives "[]".
template <class T>
std::string json_list(const std::vector<T> & v, const std::function<std::string(const T &)> & f) {
    std::string o = "[";
    for (size_t i = 0; i < v.size(); ++i) o += (i ? "," : "") + f(v[i]);
    return o + "]";
}

// Parsed here and by the reference. The position in this list is also the index of the matching
// entry in expected_words.json, so both sides must keep the order.
const std::vector<std::string> kTagTexts = {"hello [T:45] world [T:82]", "a [T:990] b [T:10] c", "x [T: 5 ] y[T:7",
                                            "_ [T:3] [T:] z [T:9]"};

// Writes cfg.json, from which the reference program learns the model's sizes, multipliers and
// tensor shapes, the prompt's ids and the texts to parse. The budget of 256 must agree with the
// engine's generation reserve, or the two would cut a long answer at different tokens.
void write_oracle_cfg(const TempDir & dir, const Shapes & shapes, const TinySpec & s, const std::vector<int32_t> & prefix,
                      const std::vector<int32_t> & suffix, int64_t duration_ms) {
    std::string sh = "{";
    for (const auto & [name, ne] : shapes) {
        // The string holds only the opening brace before the first entry, so a length above 1
        // means that a comma is due.
        sh += (sh.size() > 1 ? "," : "") + quote(name) + ":[";
        for (size_t i = 0; i < ne.size(); ++i) sh += (i ? "," : "") + std::to_string(ne[i]);
        sh += "]";
    }
    sh += "}";
    // json_list deduces its type from the function argument as well, and a bare lambda would not
    // match there. Hence these named std::function objects.
    const std::function<std::string(const int32_t &)> num = [](const int32_t & x) { return std::to_string(x); };
    const std::function<std::string(const std::string &)> str = [](const std::string & x) { return quote(x); };
    const std::function<std::string(const std::string &)> hx = [](const std::string & x) { return quote(hex(x)); };
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the reference program starts.
    std::ofstream(dir.file("cfg.json"))
        << "{\"enc_heads\":" << s.heads << ",\"context\":" << s.context << ",\"max_pos_emb\":" << s.max_pos_emb
        << ",\"enc_layers\":" << s.enc_layers << ",\"cat\":" << json_list(s.cat, num) << ",\"bins\":" << s.bins
        << ",\"prj_eps\":1e-12,\"window\":" << s.window << ",\"downsample\":" << s.downsample
        << ",\"prj_heads\":" << s.prj_heads << ",\"prj_layers\":" << s.prj_layers << ",\"n_heads\":" << s.n_heads
        << ",\"n_kv_heads\":" << s.n_kv << ",\"head_dim\":" << s.h / s.n_heads << ",\"dec_layers\":" << s.dec_layers
        << ",\"emb_mult\":" << s.emb_mult << ",\"logits_scaling\":" << s.logits_scaling
        << ",\"attn_mult\":" << s.attn_mult << ",\"residual_mult\":" << s.residual_mult << ",\"eos\":" << vocab().eos
        << ",\"budget\":256,\"prefix\":" << json_list(prefix, num) << ",\"suffix\":" << json_list(suffix, num)
        << ",\"duration_ms\":" << duration_ms << ",\"texts\":" << json_list(kTagTexts, hx)
        << ",\"vocab\":" << json_list(vocab().pieces, str) << ",\"shapes\":" << sh << "}";
}

// Length of the difference divided by the length of the reference: {3, 4.4} against {3, 4} gives
// 0.4 / 5 = 0.08. Only the common part is compared, so callers check the sizes first. If both are
// all zero the result is not a number, which fails a less-or-equal check.
double rel_error(const std::vector<float> & got, const std::vector<float> & want) {
    double num = 0, den = 0;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        num += std::pow(static_cast<double>(got[i]) - want[i], 2);
        den += std::pow(static_cast<double>(want[i]), 2);
    }
    return std::sqrt(num / den);
}

// The words of expected_words.json's entry `index` as (hex text, start, end) triples.
std::vector<std::tuple<std::string, int64_t, int64_t>> oracle_words(const TempDir & dir, size_t index) {
    // The file is a list of lists of ["hex", t0, t1]: read it with a small scanner.
    const std::string s = orvi::testing::read_file(dir.file("expected_words.json"));
    std::vector<std::vector<std::tuple<std::string, int64_t, int64_t>>> all;
    size_t i = 0;
    int depth = 0;
    // Depth 1 is the whole file, depth 2 one text's list and depth 3 one word. From
    // [[["6869",0,450]]] the scanner makes one list with the single word ("6869", 0, 450). A text
    // without words still adds its empty list at depth 2, which keeps the indices in step.
    while (i < s.size()) {
        const char c = s[i];
        if (c == '[') {
            ++depth;
            if (depth == 2) all.emplace_back();
            if (depth == 3) {
                const size_t q0 = s.find('"', i), q1 = s.find('"', q0 + 1);
                const std::string text = s.substr(q0 + 1, q1 - q0 - 1);
                size_t p = s.find(',', q1) + 1;
                // stoll skips leading spaces and stops at the first character that is not a digit,
                // so the rest of the line may follow the number.
                const int64_t t0 = std::stoll(s.substr(p));
                p = s.find(',', p) + 1;
                const int64_t t1 = std::stoll(s.substr(p));
                all.back().emplace_back(text, t0, t1);
                // Jumps to the word's closing bracket, and the increment at the end of the loop
                // steps past it. The branch for closing brackets never sees it, so the depth is
                // lowered here.
                i = s.find(']', p);
                --depth;
            }
        } else if (c == ']') {
            --depth;
        }
        ++i;
    }
    // An index past the end gives an empty list, which then shows up as a difference in word
    // counts.
    return index < all.size() ? all[index] : decltype(all)::value_type{};
}

// One path through the model to compare with the reference: prompt form, tied or separate output
// matrix, flash attention on or off, timestamps and audio length. `eos_gain` sets how strongly the
// output leans to the end token: 30 makes it the first token in another case.
struct OracleCase {
    const char * label;
    bool chat, tied, no_flash;
    int32_t timestamps;
    int n_samples;
    float eos_gain;
    bool eight_bit = false;  // the encoder's and projector's matrices in Q8_0
};

// Rows of whole 32-value blocks; the 8-bit product rounds its inputs to 16 bits, within the
// reference's tolerance.
void quantise_audio_matrices(TinySpec & s) {
    // Q8_0 stores a row in blocks of 32 values, so each matrix's input width has to be a multiple
    // of 32. The tiny default encoder width of 8 would not do.
    s.hidden = 32, s.ctc = 32, s.prj_hidden = 32, s.prj_inter = 64;
    const int64_t H = s.hidden, F = H * s.ff_mult, P = s.prj_hidden;
    // The encoder's output joins its final layer with the layers listed in `cat`: with one listed
    // layer, 32 * (1 + 1) = 64 values per frame.
    const int64_t E = H * (1 + static_cast<int64_t>(s.cat.size()));
    // The shape is given input width first, as ggml orders it, and the input width is the row
    // length that must fill whole blocks. Each call adds one entry to `replaced`, so the size of
    // that map is the number of 8-bit matrices the test expects.
    auto q8 = [&](const std::string & name, int64_t in, int64_t out) {
        s.replaced[name + ".weight"] = {GGML_TYPE_Q8_0, {in, out}};
    };
    // The input is two mel frames side by side, hence twice the number of bins.
    q8("enc.input_linear", 2 * s.bins, H);
    q8("enc.ctc_proj", H, s.ctc);
    q8("enc.ctc_bypass", s.ctc, H);
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"ff1", "ff2"}) {
            q8(p + n + ".up", H, F);
            q8(p + n + ".down", F, H);
        }
        q8(p + "attn.q", H, H);
        // Keys and values come from one matrix, so it has twice the outputs.
        q8(p + "attn.kv", H, 2 * H);
        q8(p + "attn.out", H, H);
    }
    for (int32_t i = 0; i < s.prj_layers; ++i) {
        const std::string p = "proj.qformer.blocks." + std::to_string(i) + ".";
        for (const char * n :
             {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out", "cross_attn.q", "cross_attn.out"})
            q8(p + n, P, P);
        // Cross-attention takes its keys and values from the joined encoder output, so these two
        // have the row length E rather than P.
        q8(p + "cross_attn.k", E, P);
        q8(p + "cross_attn.v", E, P);
        q8(p + "ffn.up", P, s.prj_inter);
        q8(p + "ffn.down", s.prj_inter, P);
    }
    // Leads into the decoder's width, which is only the number of rows here and needs no rounding
    // to 32.
    q8("proj.linear", P, s.h);
}

class GraniteOracle : public ::testing::TestWithParam<OracleCase> {};

// Runs the engine first, then hands the same weights, prompt and mel frames to the Python
// reference and compares stage by stage: stacked features, encoder, projector, tokens and words.
// The first stage that differs shows where a fault lies.
TEST_P(GraniteOracle, EncoderProjectorAndGreedyTokensMatchReference) {
    const OracleCase & c = GetParam();
    // The variable is set just for the load, because the session settles there which attention it
    // uses. The run below then keeps that choice with the variable gone.
    if (c.no_flash) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    TempDir dir;
    TinySpec spec;
    spec.chat = c.chat;
    spec.tied = c.tied;
    spec.eos_gain = c.eos_gain;
    if (c.eight_bit) quantise_audio_matrices(spec);
    gguf_writer::GgufBuilder builder;
    Shapes shapes;
    Loaded l;
    const auto path = write_tiny(dir.path(), spec, &builder, &shapes);
    ASSERT_EQ(load_file(path, l), TRANSCRIBE_OK);
    if (c.no_flash) unsetenv("TRANSCRIBE_NO_FLASH");
    EXPECT_EQ(l.s().flash_attn_dec, !c.no_flash);
    const Weights & w = l.m().weights;
    // What the file stores in Q8_0; the pointwise kernels, stored in F32, keep their precision.
    EXPECT_EQ(l.m().enc_matrices.int8_count, spec.replaced.size());
    EXPECT_EQ(orvi::testing::expect_repacked_as_stored(path, {&l.m().enc_matrices}),
              orvi::testing::stored_q8_0_count(path));
    for (const ggml_tensor * t : {w.input_linear_w, w.ctc_proj_w, w.ctc_bypass_w, w.proj_linear_w})
        EXPECT_EQ(is_int8_weight(t), c.eight_bit) << t->name;
    for (const EncoderBlock & b : w.enc) {
        for (const ggml_tensor * t :
             {b.ff1_up_w, b.ff1_down_w, b.attn_q, b.attn_kv, b.attn_out_w, b.ff2_up_w, b.ff2_down_w})
            EXPECT_EQ(is_int8_weight(t), c.eight_bit) << t->name;
        for (const ggml_tensor * t : {b.pw1_w, b.pw2_w}) EXPECT_FALSE(is_int8_weight(t)) << t->name;
        EXPECT_FALSE(is_int8_weight(b.attn_rel_pos));
    }
    for (const QFormerBlock & q : w.qformer)
        for (const Affine * a : {&q.self_q, &q.self_k, &q.self_v, &q.self_out, &q.cross_q, &q.cross_k, &q.cross_v,
                                 &q.cross_out, &q.ffn_up, &q.ffn_down})
            EXPECT_EQ(is_int8_weight(a->w), c.eight_bit) << a->w->name;
    const std::vector<float> audio = speech_like_audio(c.n_samples, 9);
    const transcribe_run_params p = run_params(0, c.timestamps);
    const transcribe_status st = run_audio(l, audio, &p);
    // An answer that used up its budget is as good for the comparison as one that ended by itself.
    // Which of the two it was is compared with the reference further down.
    ASSERT_TRUE(ok_or_cut(st)) << st;

    std::vector<int32_t> prefix, suffix;
    // Built again from the run's own parameters, so the reference decodes from the same ids as the
    // engine.
    ASSERT_EQ(build_prompt(l.m(), &p, prefix, suffix), TRANSCRIBE_OK);
    std::string error;
    ASSERT_TRUE(builder.write_values(dir.path().string(), &error)) << error;
    // The reference stacks the front end's frames itself.
    std::vector<float> mel;
    int32_t n_mels = 0, n_mel_frames = 0;
    // The mel frames come from the model's own front end, so a difference in the features below
    // lies in the stacking and not in the spectrum.
    ASSERT_EQ(l.m().frontend->compute(audio.data(), audio.size(), mel, n_mels, n_mel_frames, 1), TRANSCRIBE_OK);
    ASSERT_EQ(n_mels, spec.bins);
    orvi::testing::write_binary(dir.file("mel.f32"), mel);
    const int64_t duration = static_cast<int64_t>(c.n_samples) * 1000 / 16000;
    write_oracle_cfg(dir, shapes, spec, prefix, suffix, duration);
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_granite.py",
                                          {dir.path().string()}))
        << orvi::testing::oracle_log(dir);
    // The features must be equal bit for bit, while the encoder and projector outputs may differ
    // by a relative error of 1e-4.
    EXPECT_EQ(l.s().features, orvi::testing::read_binary<float>(dir.file("expected_features.f32")));
    const auto enc = orvi::testing::read_binary<float>(dir.file("expected_enc.f32"));
    ASSERT_EQ(enc.size(), l.s().enc_host.size());
    EXPECT_LE(rel_error(l.s().enc_host, enc), 1e-4);
    const auto emb = orvi::testing::read_binary<float>(dir.file("expected_emb.f32"));
    ASSERT_EQ(emb.size(), l.s().audio_emb.size());
    EXPECT_LE(rel_error(l.s().audio_emb, emb), 1e-4);
    auto want = orvi::testing::read_binary<int32_t>(dir.file("expected_tokens.i32"));
    // The reference ends its list with -1 when the budget ran out before the end token. The mark
    // is no token, so it is taken off, and the engine must then have reported a truncated answer.
    const bool cut = !want.empty() && want.back() == -1;
    if (cut) want.pop_back();
    // Equal but nearly empty lists would prove little about the decoder's steps.
    ASSERT_GE(want.size(), 3u);
    EXPECT_EQ(l.s().generated, want);
    EXPECT_EQ(st == TRANSCRIBE_ERR_TRUNCATED, cut);

    // The tag parser against the reference's, on fixed texts and on this answer.
    for (size_t i = 0; i <= kTagTexts.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<WordEntry> words;
        std::vector<SegmentEntry> segments;
        if (i < kTagTexts.size()) {
            parse_word_timestamps(kTagTexts[i], duration, words, segments);
        } else if (c.timestamps == 3) {
            words = l.s().words;
        } else {
            parse_word_timestamps(decoded(l.m(), want), duration, words, segments);
        }
        const auto ref = oracle_words(dir, i);
        ASSERT_EQ(words.size(), ref.size());
        for (size_t k = 0; k < words.size(); ++k) {
            EXPECT_EQ(hex(words[k].text), std::get<0>(ref[k]));
            EXPECT_EQ(words[k].t0_ms, std::get<1>(ref[k]));
            EXPECT_EQ(words[k].t1_ms, std::get<2>(ref[k]));
        }
    }
    // Word level is reported only if words were found. An answer without any falls back to 0 even
    // though word times were asked for.
    EXPECT_EQ(l.s().kind, c.timestamps == 3 && !l.s().words.empty() ? 3 : 0);
    ASSERT_EQ(l.s().segments.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Paths, GraniteOracle,
                         ::testing::Values(OracleCase{"chat_flash", true, false, false, 0, 15700, 1.0f},
                                           // 57 mel frames: the last is left out of the 28 pairs.
                                           OracleCase{"plain_tied_words_no_flash", false, true, true, 3, 9160, 0.0f},
                                           OracleCase{"eight_bit_audio_side", true, false, false, 0, 15700, 1.0f, true}),
                         [](const ::testing::TestParamInfo<OracleCase> & i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

TEST(GraniteRun, ContextLimitCacheGrowthAndEndOfStream) {
    // First checks an answer that ends at once and how large a cache it makes, then loads the
    // model with a context that just fits and with one that is a token too small.
    TempDir dir;
    TinySpec spec;
    spec.eos_gain = 30.0f;  // the first token is the end of the answer
    const auto path = write_tiny(dir.path(), spec);
    Loaded probe;
    ASSERT_EQ(load_file(path, probe), TRANSCRIBE_OK);
    ASSERT_EQ(run_audio(probe, audio_a()), TRANSCRIBE_OK);
    // The end token stops the decoding and is not kept among the generated ids, so the answer is
    // empty and the run still succeeds.
    EXPECT_TRUE(probe.s().generated.empty());
    EXPECT_EQ(probe.s().text, "");
    ASSERT_EQ(probe.s().segments.size(), 1u);
    // An empty answer still has its one segment over the whole audio: 15700 samples at 16 kHz are
    // 981.25 ms, rounded down.
    EXPECT_EQ(probe.s().segments[0].t1_ms, 981);
    EXPECT_EQ(probe.s().n_frames, 49);
    std::vector<int32_t> prefix, suffix;
    ASSERT_EQ(build_prompt(probe.m(), nullptr, prefix, suffix), TRANSCRIBE_OK);
    const int32_t T_prompt = static_cast<int32_t>(prefix.size() + suffix.size()) + probe.s().n_audio;
    EXPECT_EQ(probe.s().n_audio, 27);  // 9 windows of three tokens
    // The prompt plus 256 tokens of answer, rounded up to a multiple of 256. A prompt of 100 needs
    // 356 positions and gets (100 + 511) / 256 = 2 blocks, or 512.
    EXPECT_EQ(probe.s().kv_cache.n_ctx, ((T_prompt + 511) / 256) * 256);
    const ggml_backend_buffer_t buffer = probe.s().kv_cache.buffer;
    ASSERT_EQ(run_audio(probe, speech_like_audio(4000)), TRANSCRIBE_OK);
    // The same buffer address shows that the cache was kept and not made anew. Its size may exceed
    // what the later run needs.
    EXPECT_EQ(probe.s().kv_cache.buffer, buffer) << "a shorter prompt reuses the cache";

    // The two sides of the limit: exactly 256 positions left for the answer are enough, 255 are
    // not.
    for (const int32_t n_ctx : {T_prompt + 256, T_prompt + 255}) {
        SCOPED_TRACE(n_ctx);
        Loaded l;
        ASSERT_EQ(load_file(path, l, n_ctx, 0), TRANSCRIBE_OK);
        EngineLogCapture log{LOG_ERROR, LOG_WARN};
        const transcribe_status st = run_audio(l, audio_a());
        if (n_ctx == T_prompt + 256) {
            EXPECT_EQ(st, TRANSCRIBE_OK);
            EXPECT_EQ(l.s().kv_cache.k->type, GGML_TYPE_F16);
        } else {
            EXPECT_EQ(st, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
            // The message splits the prompt into its 27 audio tokens and the text around them, and
            // names the context that would have been enough.
            const std::string want = "27 audio + " + std::to_string(T_prompt - 27) + " prompt tokens leave no room for " +
                                     "output within the " + std::to_string(n_ctx) + "-token context (need " +
                                     std::to_string(T_prompt + 256) + ")";
            EXPECT_TRUE(log.contains(want)) << log.all();
        }
    }
}

// Generation needs only the last row of the prompt, but a dump has to hold the normed output of
// each position. The case works out those rows from the last layer's dump.
TEST(GraniteRun, DumpsEveryPromptRowBeforeTheHead) {
    TempDir dir, dumps;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    {
        orvi::testing::ScopedEnvVar on("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
        // Called after the variable is set, so that dumping takes up the new folder, and again
        // once the variable is gone, so that later cases write no files.
        dump_reset_for_tests();
        EXPECT_TRUE(ok_or_cut(run_audio(l, audio_a())));
    }
    dump_reset_for_tests();
    std::vector<int32_t> prefix, suffix;
    ASSERT_EQ(build_prompt(l.m(), nullptr, prefix, suffix), TRANSCRIBE_OK);
    const size_t T_prompt = prefix.size() + suffix.size() + static_cast<size_t>(l.s().n_audio);
    const size_t h = static_cast<size_t>(l.m().hparams.dec_hidden_size);
    const auto last_layer = orvi::testing::read_binary<float>(dumps.path() / "dec.block.1.out.f32");
    const auto before_head = orvi::testing::read_binary<float>(dumps.path() / "dec.out_before_head.f32");
    ASSERT_EQ(last_layer.size(), T_prompt * h);
    ASSERT_EQ(before_head.size(), T_prompt * h);
    // Each row is the last layer's row through the output norm.
    ASSERT_EQ(l.m().weights.out_norm->type, GGML_TYPE_F32);
    std::vector<float> gain(h);
    ggml_backend_tensor_get(l.m().weights.out_norm, gain.data(), 0, h * sizeof(float));
    std::vector<float> want(before_head.size());
    for (size_t t = 0; t < T_prompt; ++t) {
        const float * x = &last_layer[t * h];
        double squares = 0;
        for (size_t i = 0; i < h; ++i) squares += static_cast<double>(x[i]) * x[i];
        // Root-mean-square norm: divide by the root of the mean square plus epsilon, then multiply
        // by the learned gain. For {3, 4} with a gain of 1 the mean square is 12.5, and the row
        // becomes about {0.849, 1.131}. The sum is kept in double so that its rounding does not
        // add to the difference being measured.
        const double scale = 1.0 / std::sqrt(squares / static_cast<double>(h) + l.m().hparams.dec_rms_norm_eps);
        for (size_t i = 0; i < h; ++i) want[t * h + i] = static_cast<float>(x[i] * scale * gain[i]);
    }
    orvi::testing::expect_all_close(before_head, want, 1e-5f, 1e-4f);
    std::ifstream in(dumps.path() / "dec.out_before_head.json");
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The written shape has the rows first and the width of 16 second, the reverse of ggml's own
    // order.
    EXPECT_NE(json.find("\"shape\": [" + std::to_string(T_prompt) + ", 16]"), std::string::npos) << json;
}

// The callback counts its calls and answers yes from call number `at` on. Equal counts afterwards
// show that the engine stopped at the first yes and did not ask again.
TEST(GraniteRun, AbortIsAskedBeforeEveryStageAndStep) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    struct Abort {
        int calls = 0, at = 0;
    } a;
    transcribe_session_set_abort_callback(
        l.session, [](void * u) {
            auto * x = static_cast<Abort *>(u);
            return ++x->calls >= x->at;
        },
        &a);
    // Front end, encoder, projector, prefill, then the steps: the fifth and later calls come
    // from the step loop.
    for (const int at : {1, 2, 3, 4, 5, 9}) {
        SCOPED_TRACE(at);
        a = Abort{0, at};
        EXPECT_EQ(run_audio(l, audio_a()), TRANSCRIBE_ERR_ABORTED);
        EXPECT_EQ(a.calls, at);
        EXPECT_TRUE(l.s().aborted);
        EXPECT_FALSE(l.s().has_result);
        if (at == 9) {
            // Calls 1 to 4 belong to the stages, and the prefill already gives the first token.
            // Calls 5 to 8 each let one more step through and call 9 stops the loop, which leaves
            // 1 + 4 = 5 tokens.
            EXPECT_EQ(l.s().generated.size(), 5u);
        }
    }
    // A number that is not reached, so the callback keeps saying no. The session must complete a
    // run after the aborted ones.
    a = Abort{0, 1 << 30};
    EXPECT_TRUE(ok_or_cut(run_audio(l, audio_a())));
    EXPECT_GT(a.calls, 5);
}

// ---------------------------------------------------------------------------------------------

transcribe_status run_batch_of(Loaded & l, const std::vector<std::vector<float>> & audio,
                               const transcribe_run_params & p = default_run_params()) {
    std::vector<const float *> arrays;
    std::vector<int32_t> counts;
    for (const auto & a : audio) {
        arrays.push_back(a.empty() ? nullptr : a.data());
        counts.push_back(static_cast<int32_t>(a.size()));
    }
    return granite::run_batch(l.session, arrays.data(), counts.data(), static_cast<int32_t>(audio.size()), p);
}

// Utterance 1 is empty and utterance 3 too long; the other two must come out of the batch as they
// do alone. The batch runs first in lock step and then, with flash attention off, one utterance
// after the other.
TEST(GraniteBatch, BothPathsGiveEachUtteranceItsSingleRun) {
    TempDir dir;
    TinySpec spec;
    // Taking 256 positions for the answer from 560 leaves the 304 named below. Four seconds of
    // audio make 34 windows, so 102 audio tokens, and the word-time instruction adds enough text
    // to pass that limit.
    spec.max_pos = 560;
    const auto path = write_tiny(dir.path(), spec);
    Loaded l;
    ASSERT_EQ(load_file(path, l), TRANSCRIBE_OK);
    // The last utterance is too long for 560 positions (its prompt needs more than 304).
    const std::vector<std::vector<float>> audio = {audio_a(), {}, speech_like_audio(9000, 3),
                                                   speech_like_audio(64000, 7)};
    struct Single {
        transcribe_status status;
        std::vector<int32_t> ids;
        std::string text;
    };
    const transcribe_run_params words = run_params(0, 3);
    std::vector<Single> singles(audio.size());
    for (size_t i : {0u, 2u}) {
        singles[i].status = run_audio(l, audio[i], &words);
        singles[i].ids = l.s().generated;
        singles[i].text = l.s().text;
        ASSERT_TRUE(ok_or_cut(singles[i].status));
    }
    // If both gave the same tokens, a batch that mixed up its rows would go unnoticed.
    ASSERT_NE(singles[0].ids, singles[2].ids) << "the fixture should tell the utterances apart";
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    for (bool batched : {true, false}) {
        SCOPED_TRACE(batched);
        if (!batched) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
        Loaded b;
        ASSERT_EQ(load_file(path, b), TRANSCRIBE_OK);
        if (!batched) unsetenv("TRANSCRIBE_NO_FLASH");
        // The second round uses the same session, so it shows that nothing of the first batch
        // stays behind in the cache and that the shared buffer is used again.
        for (int round = 0; round < 2; ++round) {
            const ggml_backend_buffer_t buffer = b.s().kv_cache_batched.buffer;
            b.s().batch_results.clear();
            ASSERT_EQ(run_batch_of(b, audio, words), TRANSCRIBE_OK);
            // Only the lock-step path makes the batched cache, so this tells which path ran.
            EXPECT_EQ(b.s().kv_cache_batched.buffer != nullptr, batched);
            if (batched && round == 1) {
            EXPECT_EQ(b.s().kv_cache_batched.buffer, buffer);
        }
            const auto & r = b.s().batch_results;
            ASSERT_EQ(r.size(), audio.size());
            for (size_t i : {0u, 2u}) {
                SCOPED_TRACE(i);
                if (batched) {
            EXPECT_EQ(b.s().batch_generated[i], singles[i].ids);
        }
                EXPECT_EQ(r[i].status, singles[i].status);
                // On the one-by-one path the text is compared only where the single run ended
                // normally. The lock-step path is compared for a cut answer too.
                if (batched || singles[i].status == TRANSCRIBE_OK) {
            EXPECT_EQ(r[i].text, singles[i].text);
        }
            }
            // A bad utterance gets its own status while the call as a whole succeeds and the
            // others keep their results.
            EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
            EXPECT_EQ(r[3].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        }
    }
    EXPECT_TRUE(log.contains("granite run_batch: utterance 3 input too long")) << log.all();
}

// Failures that concern the whole call, unlike those of one utterance: the call returns the error
// itself and leaves no results, not even for utterances already encoded.
TEST(GraniteBatch, AbortAndSharedFailures) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const std::vector<std::vector<float>> audio = {audio_a(), speech_like_audio(9000)};
    // Asked before each utterance's encoder pass: the second answer stops the call.
    int calls = 0;
    transcribe_session_set_abort_callback(l.session, [](void * u) { return ++*static_cast<int *>(u) >= 2; }, &calls);
    EXPECT_EQ(run_batch_of(l, audio), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(l.s().batch_results.empty());
    // During the lock-step decode.
    calls = -3;
    EXPECT_EQ(run_batch_of(l, audio), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(l.s().batch_results.empty());
    // The counter has reached its limit, so the callback would go on saying yes and hide the error
    // tested next.
    transcribe_session_set_abort_callback(l.session, nullptr, nullptr);
    EngineLogCapture log{LOG_ERROR, LOG_WARN};
    // The prompt is the same for the whole batch, so an unknown target language fails the call
    // rather than each utterance.
    EXPECT_EQ(run_batch_of(l, audio, run_params(1, 0, "tlh")), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(l.s().batch_results.empty());
}

}  // namespace
