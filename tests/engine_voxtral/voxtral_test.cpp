// Voxtral family: the settings, tokenizer and weight checks, the context capability, the prompts,
// the whole model (chunk encoder, projector and greedy decoding) block by block against the
// PyTorch reference in oracle_voxtral.py, the graph builders' refusals, the run's chunking,
// context, end and truncation paths, and batches on both paths with their failures.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "engine_voxtral/tiny_voxtral.hpp"
#include "gguf_writer.hpp"
#include "support/engine_family_test.hpp"
#include "support/engine_fixture.hpp"
#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "support/python_oracle.hpp"
#include "support/relative_l2.hpp"
#include "support/speech_like_audio.hpp"
#include "transcribe.h"
#include "voxtral/voxtral.hpp"

using namespace transcribe;
using namespace transcribe::voxtral;
using orvi::testing::EngineLogCapture;
using orvi::testing::ok_or_cut;
using orvi::testing::run_audio;
using orvi::testing::ScopedEnvVar;
using orvi::testing::speech_like_audio;
using orvi::testing::TempDir;

namespace {

using namespace orvi::testing::voxtral;
using B = gguf_writer::GgufBuilder;

// The builder is the function's own unless the caller passes keep, which leaves the values in its
// hands so that it can write the same tensors out again for the reference. Serial numbers start at
// 1 and grow over the whole process, so several models in one directory get files of their own. A
// failed write is an EXPECT because ASSERT cannot be used in a function that returns a value; the
// load that follows then fails in the test.
std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s, B * keep = nullptr,
                                 Shapes * shapes = nullptr) {
    B local;
    B & b = keep != nullptr ? *keep : local;
    build_tiny(b, s, shapes);
    static int serial = 0;
    const auto path = dir / ("voxtral-" + std::to_string(++serial) + ".gguf");
    std::string error;
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

// Both accessors dereference the result of a dynamic_cast, so they need a load that succeeded; the
// tests ASSERT the status first.
struct Loaded : orvi::testing::LoadedModel {
    VoxtralModel & m() const { return *dynamic_cast<VoxtralModel *>(model); }
    VoxtralSession & s() const { return *dynamic_cast<VoxtralSession *>(session); }
};

// One compute thread, F32 cache unless asked otherwise.
transcribe_status load_file(const std::filesystem::path & path, Loaded & out, int32_t n_ctx = 0, int32_t kv_type = 1) {
    // The init call fills the defaults before single fields are changed. An n_ctx of 0 leaves the
    // limit to the model (640 in the tiny file), and kv_type 1 gives the F32 cache, 0 the F16 one,
    // as the load test checks. One thread keeps the tiny runs comparable with each other.
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    return orvi::testing::load_with_session(path, out, &sp);
}

transcribe_run_params transcribe_in(const char * language) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = language;
    return p;
}

// Task 1 selects translation in build_prompt, which then writes an instruction naming the target
// language instead of a language hint. No source language is set.
transcribe_run_params translate_to(const char * target) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.task = 1;
    p.target_language = target;
    return p;
}

// Gives the ids the model's own tokenizer makes of a text, so that the expected prompts below hold
// no hard-coded text ids.
std::vector<int32_t> ids_of(const VoxtralModel & m, const std::string & text) {
    std::vector<int32_t> ids;
    EXPECT_EQ(m.tok.encode(text, ids), TRANSCRIBE_OK);
    return ids;
}

// ---------------------------------------------------------------------------------------------

TEST(VoxtralLoad, DefaultsLimitsAndSession) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const VoxtralModel & m = l.m();
    EXPECT_EQ(m.variant, "voxtral-mini-3b-2507");
    EXPECT_EQ(m.sample_rate, 16000);
    EXPECT_TRUE(m.translate);
    EXPECT_EQ(m.features & 0x9u, 0x9u);
    EXPECT_TRUE(m.has_context_limit);
    // The limit of 640 positions is split into 16 for the prompt, 448 for the output and the rest,
    // 176, for audio tokens.
    EXPECT_EQ(m.n_ctx_max, 640);
    EXPECT_EQ(m.prompt_reserve, 16);
    EXPECT_EQ(m.generation_reserve, 448);
    EXPECT_DOUBLE_EQ(m.audio_ms_per_token, 40.0);  // 16 frames of 10 ms per 4 tokens
    // Two layers, two key/value heads of 12 values each, and a factor of two for keys and values:
    // 96 elements per position.
    EXPECT_EQ(m.kv_elements_per_token, 2 * 2 * 12 * 2);
    // One chunk lasts 160 ms and gives 4 tokens, so 176 free positions hold 176 / 4 = 44 chunks,
    // or 7040 ms. The session's capability further down reaches the same number as 176 tokens of
    // 40 ms.
    EXPECT_EQ(m.max_audio_ms, 160 * (640 - 464) / 4);
    EXPECT_EQ(m.control.bos, vocab().bos);
    EXPECT_EQ(m.control.eos, vocab().eos);
    EXPECT_EQ(m.control.transcribe, m.tok.token_to_id("[TRANSCRIBE]"));
    // The decoder's gate and up matrices, each 48 rows, end up joined in one tensor of 96 rows.
    // That is why the load check further down refuses a layer whose gate and up have different
    // types.
    for (const auto & layer : m.weights.dec_layers) {
        ASSERT_NE(layer.lm.ffn_gate_up, nullptr);
        EXPECT_EQ(layer.lm.ffn_gate_up->ne[1], 2 * 48);
    }
    // The cache is created with 4096 positions although the model's limit is 640; the limit is
    // reported by the capabilities and enforced by the run, not by the size of this cache.
    EXPECT_EQ(l.s().kv_cache.n_ctx, 4096);
    EXPECT_EQ(l.s().kv_cache.k->type, GGML_TYPE_F32);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_session_capabilities(l.session, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.n_ctx, 640);
    EXPECT_EQ(caps.max_audio_ms, (640 - 448 - 16) * 40);
    // Four bytes per F32 element, 96 elements per position and 640 positions: 245760 bytes. The
    // figure follows the context limit and not the 4096 positions allocated.
    EXPECT_EQ(caps.kv_cache_bytes, 4 * 96 * 640);
    EXPECT_TRUE(l.s().flash_attn_enc && l.s().flash_attn_dec);

    // Without the chunk's frame count the model still loads, but reports no decoder context; the
    // variant is the file's own. A 16-bit cache for kv_type 0.
    TinySpec bare;
    // The tweak edits the builder's keys, so a case can remove or overwrite a value that the spec
    // itself always writes.
    bare.tweak = [](B & b) {
        b.remove_key("stt.frontend.nb_max_frames");
        b.set_string("stt.variant", "voxtral-tiny");
    };
    Loaded n;
    ASSERT_EQ(load_file(write_tiny(dir.path(), bare), n, 0, 0), TRANSCRIBE_OK);
    EXPECT_EQ(n.m().variant, "voxtral-tiny");
    EXPECT_FALSE(n.m().has_context_limit);
    EXPECT_EQ(n.m().max_audio_ms, 0);
    EXPECT_EQ(n.s().kv_cache.k->type, GGML_TYPE_F16);
    // The caps still hold the first model's numbers, so the zeros below show that the call
    // overwrites these fields when there is no context limit.
    ASSERT_EQ(transcribe_session_capabilities(n.session, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.n_ctx, 0);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_EQ(caps.kv_cache_bytes, 0);
    // 2560 samples / 160 = 16 frames: the chunk still fits the encoder.
    EXPECT_TRUE(ok_or_cut(run_audio(n, speech_like_audio(3000))));
}

using LoadCase = orvi::testing::LoadCaseOf<TinySpec>;

}  // namespace
namespace orvi::testing::voxtral {
// Test names in the runner's listing instead of the parameter's bytes.
void PrintTo(const LoadCase & c, std::ostream * os) { *os << c.label; }
}  // namespace orvi::testing::voxtral
namespace {

// Each case is one change to a good file. Most are refused, but some are expected to load, so that
// the checks are also held to what they must accept.
class VoxtralBadModel : public ::testing::TestWithParam<LoadCase> {};

TEST_P(VoxtralBadModel, LoadGivesItsStatusAndMessage) {
    TempDir dir;
    TinySpec spec;
    // The spec change goes first because it alters what is built, such as shapes or omitted
    // tensors; the tweak is then stored and works on the builder's keys. Either may be empty, and
    // calling an empty std::function would throw, hence the test.
    if (GetParam().spec) GetParam().spec(spec);
    spec.tweak = GetParam().tweak;
    orvi::testing::expect_load_outcome(write_tiny(dir.path(), spec), GetParam().status, GetParam().message);
}

// The key prefixes of the encoder's and decoder's settings. Nearly all refusals share one status,
// so it is the expected message that tells which check spoke.
const std::string kEnc = "stt.voxtral.encoder.", kDec = "stt.voxtral.decoder.";
constexpr transcribe_status kRefused = TRANSCRIBE_ERR_GGUF_LOAD;

// The fields of a case are its label, the spec change, the tweak, the status and the message.
// Cases that load give an empty message. The label becomes the test's name, so it may hold only
// letters, digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Checks, VoxtralBadModel,
    ::testing::Values(
        LoadCase{"encoder_layers_beyond_the_tensors", {}, [](B & b) { b.set_u32(kEnc + "n_layers", 100000000); },
                 kRefused, "voxtral: a layer count of 100000000 exceeds the file's"},
        LoadCase{"decoder_layers_beyond_the_tensors", {}, [](B & b) { b.set_u32(kDec + "n_layers", 100000000); },
                 kRefused, "voxtral: a layer count of 100000000 exceeds the file's"},
        LoadCase{"swish_loads", {}, [](B & b) { b.set_string(kDec + "hidden_act", "swish"); }, TRANSCRIBE_OK, ""},
        LoadCase{"gelu_decoder", {}, [](B & b) { b.set_string(kDec + "hidden_act", "gelu"); }, kRefused,
                 "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        LoadCase{"no_dither", {}, [](B & b) { b.remove_key("stt.frontend.dither"); }, kRefused,
                 "voxtral: required KV \"stt.frontend.dither\" missing or wrong type"},
        LoadCase{"optional_type", {}, [](B & b) { b.set_string("stt.frontend.n_samples", "2560"); }, kRefused,
                 "voxtral: \"stt.frontend.n_samples\" has wrong type"},
        LoadCase{"head_dim", {}, [](B & b) { b.set_u32(kEnc + "head_dim", 4); }, kRefused,
                 "voxtral: encoder head_dim (4) != d_model/n_heads (8)"},
        LoadCase{"projector_width", {}, [](B & b) { b.set_u32("stt.voxtral.projector.input_dim", 16); }, kRefused,
                 "voxtral: projector input_dim (16) != enc_d_model*downsample (32)"},
        LoadCase{"positions_split",
                 [](TinySpec & s) {
                     // Eight positions in groups of three would leave two over, so the projector
                     // could not form whole audio tokens.
                     s.downsample = 3;
                 },
                 {}, kRefused, "voxtral: max_source_positions (8) not divisible by downsample (3)"},
        LoadCase{"gqa", {}, [](B & b) { b.set_u32(kDec + "n_kv_heads", 3); }, kRefused,
                 "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
        LoadCase{"vocab_by_one", {}, [](B & b) { b.set_u32(kDec + "vocab_size", 277); }, kRefused,
                 "voxtral: tokenizer vocab (276) != decoder vocab_size (277)"},
        LoadCase{"control_token",
                 {},
                 [](B & b) {
                     // The copy leaves the shared vocabulary untouched. Renaming the piece in
                     // place keeps the count at 276, so the vocabulary size check still passes and
                     // the lookup of the control token is what fails.
                     auto p = vocab().pieces;
                     p[static_cast<size_t>(vocab().audio) - 1] = "[TRANSCRIBE ]";
                     b.set_string_array("tokenizer.ggml.tokens", p);
                 },
                 kRefused, "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
        LoadCase{"no_bos", {}, [](B & b) { b.remove_key("tokenizer.ggml.bos_token_id"); }, kRefused,
                 "voxtral: tokenizer missing bos/eos id"},
        LoadCase{"no_q_bias", [](TinySpec & s) { s.omitted.insert("enc.blocks.1.attn.q.bias"); }, {}, kRefused,
                 "voxtral: missing tensor \"enc.blocks.1.attn.q.bias\""},
        LoadCase{"gate_up",
                 [](TinySpec & s) {
                     // Only the up matrix becomes F16 while its gate stays F32, and the two could
                     // not be joined into one tensor. The message's 0 and 1 are ggml's type
                     // numbers for F32 and F16.
                     s.replaced["dec.blocks.1.ffn.up.weight"] = {GGML_TYPE_F16, {32, 48}};
                 },
                 {}, kRefused, "voxtral: ffn gate/up dtype mismatch at layer 1 (0 vs 1)"},
        LoadCase{"f16_conv_q8_matrix",
                 [](TinySpec & s) {
                     // Kernels may be F16 and matrices quantised. The query matrix maps the width
                     // of 32 to 4 heads of 12 values, and its row of 32 is exactly one Q8_0 block.
                     s.replaced["enc.conv.1.weight"] = {GGML_TYPE_F16, {3, 16, 16}};
                     s.replaced["dec.blocks.0.attn.q.weight"] = {GGML_TYPE_Q8_0, {32, 48}};
                 },
                 {}, TRANSCRIBE_OK, ""},
        LoadCase{"f16_norm",
                 [](TinySpec & s) {
                     // The layer norms accept F32 alone, unlike the kernels and matrices, which
                     // may take smaller types.
                     s.replaced["enc.ln_post.weight"] = {GGML_TYPE_F16, {16}};
                 },
                 {}, kRefused, "voxtral: tensor \"enc.ln_post.weight\" type mismatch: expected one of {f32}, got f16"},
        LoadCase{"filterbank_size",
                 {},
                 [](B & b) { b.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {10}, std::vector<float>(10, 0.1f)); },
                 kRefused, "frontend.mel_filterbank"}),
    [](const ::testing::TestParamInfo<LoadCase> & i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

// A Q8_0 audio encoder (its layers' matrices and the two projections) and output head take the
// 8-bit product (the head where heads are repacked); with it off they stay with ggml's Q8_0
// product, which rounds the activations to 8 bits where the 8-bit product keeps 16: the audio
// embeddings agree to that rounding (the random tiny decoder's text may not).
TEST(VoxtralLoad, QuantisedEncoderAndHeadTakeTheEightBitProduct) {
    TempDir dir;
    TinySpec spec;
    // The tiny encoder's usual width of 16 would be half a Q8_0 block.
    spec.d = 32, spec.ffn = 64;  // rows of whole 32-value blocks
    const int64_t D = spec.d, h = spec.h;
    // Six matrices per encoder layer are replaced: the four of the attention and the two of the
    // feed-forward part. They make up the 6 per layer of the count expected below.
    for (int32_t i = 0; i < spec.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"q", "k", "v", "out"})
            spec.replaced[p + "attn." + n + ".weight"] = {GGML_TYPE_Q8_0, {D, D}};
        spec.replaced[p + "ffn.fc1.weight"] = {GGML_TYPE_Q8_0, {D, spec.ffn}};
        spec.replaced[p + "ffn.fc2.weight"] = {GGML_TYPE_Q8_0, {spec.ffn, D}};
    }
    // The first projection takes downsample = 2 neighbouring encoder frames side by side, so its
    // rows are 2 x 32 = 64 values, again whole blocks.
    spec.replaced["proj.linear_1.weight"] = {GGML_TYPE_Q8_0, {D * spec.downsample, h}};
    spec.replaced["proj.linear_2.weight"] = {GGML_TYPE_Q8_0, {h, h}};
    spec.replaced["dec.output.weight"] = {GGML_TYPE_Q8_0, {h, static_cast<int64_t>(vocab().pieces.size())}};
    const auto path = write_tiny(dir.path(), spec);
    // Whether an output head is repacked depends on the machine, so the test asks the engine and
    // expects the head's count accordingly.
    const bool head = int8_repacks_heads();
    // Loads and runs the same file once per setting and returns a copy of the audio embeddings.
    // The variable must be set before the load, since the weights get their form there; it is
    // declared first and so stays in force until the model is gone.
    auto transcribe = [&](bool plain) {
        ScopedEnvVar off("TRANSCRIBE_NO_INT8", plain ? "1" : nullptr);
        Loaded l;
        EXPECT_EQ(load_file(path, l), TRANSCRIBE_OK);
        const VoxtralModel & m = l.m();
        // With two layers that is 6 x 2 + 2 = 14 matrices: the layers' own and the two
        // projections.
        EXPECT_EQ(m.enc_matrices.int8_count, plain ? 0u : 6u * static_cast<size_t>(spec.enc_layers) + 2u);
        // The decoder's other matrices are not quantised in this file, so the head is the only one
        // that can be counted here.
        EXPECT_EQ(m.lm_matrices.int8_count, !plain && head ? 1u : 0u);
        EXPECT_EQ(is_int8_weight(m.weights.output), !plain && head);
        for (const ggml_tensor * t : {m.weights.proj1_w, m.weights.proj2_w}) EXPECT_EQ(is_int8_weight(t), !plain);
        for (const auto & e : m.weights.enc_layers)
            for (const ggml_tensor * t : {e.q_w, e.k_w, e.v_w, e.o_w, e.fc1_w, e.fc2_w})
                EXPECT_EQ(is_int8_weight(t), !plain) << t->name;
        EXPECT_TRUE(ok_or_cut(run_audio(l, speech_like_audio(8000))));
        EXPECT_FALSE(l.s().text.empty());
        return l.s().audio_embeds;
    };
    const std::vector<float> fast = transcribe(false), plain = transcribe(true);
    // Two empty vectors would have equal sizes, so the length alone would not show that the
    // encoder ran.
    ASSERT_FALSE(plain.empty());
    ASSERT_EQ(fast.size(), plain.size());
    // About 1 % here (two layers and the projector); a product that read its weights wrongly
    // would be as far as the embeddings are long.
    EXPECT_LT(orvi::test::relative_l2(fast, plain), 3e-2);
}

TEST(VoxtralPrompt, LayoutsOfTranscriptionAndTranslation) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const VoxtralModel & m = l.m();
    const VoxtralControlTokens & c = m.control;
    const int32_t a = vocab().audio;
    std::vector<int32_t> ids;
    int32_t prefix = 0, suffix = 0;
    // The three outputs are reused from call to call, so the comparisons also require the builder
    // to replace an earlier prompt and not append to it.
    ASSERT_EQ(build_transcribe_prompt(m, "", 2, ids, prefix, suffix), TRANSCRIBE_OK);
    // The prompt falls into three parts: 3 ids before the audio, one placeholder per audio token,
    // and the rest after it. Here that is 3 + 2 + 2 = 7 ids. The decoder graph relies on this
    // split to put the audio embeddings in the placeholders' place.
    EXPECT_EQ(ids, (std::vector<int32_t>{c.bos, c.inst, c.begin_audio, a, a, c.inst_end, c.transcribe}));
    EXPECT_EQ(prefix, 3);
    EXPECT_EQ(suffix, 2);
    ASSERT_EQ(build_transcribe_prompt(m, "fr", 1, ids, prefix, suffix), TRANSCRIBE_OK);
    // A hint goes between the end of the instruction and the transcribe token, so it lengthens the
    // suffix and leaves the prefix alone.
    std::vector<int32_t> want = {c.bos, c.inst, c.begin_audio, a, c.inst_end};
    for (int32_t id : ids_of(m, "lang:fr")) want.push_back(id);
    want.push_back(c.transcribe);
    EXPECT_EQ(ids, want);
    // All ids but the three of the prefix and the one placeholder belong to the suffix.
    EXPECT_EQ(suffix, static_cast<int32_t>(want.size()) - 4);

    // Known codes give the English name, null and empty fall back to English, and a code without
    // an entry is passed through as it stands. The lookup is case-sensitive, so DE is such a code.
    const struct {
        const char * target;
        const char * name;
    } names[] = {{"de", "German"}, {nullptr, "English"}, {"", "English"}, {"hi", "Hindi"}, {"sv", "sv"}, {"DE", "DE"}};
    for (const auto & n : names) EXPECT_STREQ(language_name(n.target), n.name) << (n.target ? n.target : "null");
    ASSERT_EQ(build_prompt(m, translate_to("de"), 1, ids, prefix, suffix), TRANSCRIBE_OK);
    // In a translation the instruction follows the audio inside the instruction block, and the
    // prompt ends with that block's end; there is no transcribe token.
    want = {c.bos, c.inst, c.begin_audio, a};
    for (int32_t id : ids_of(m, "Translate this to German.")) want.push_back(id);
    want.push_back(c.inst_end);
    EXPECT_EQ(ids, want);
    int32_t overhead = 0;
    ASSERT_EQ(prompt_overhead(m, translate_to("de"), overhead), TRANSCRIBE_OK);
    // The overhead is the prompt without its audio, hence one less than a prompt with a single
    // placeholder. A run adds it to the audio tokens when it checks the context.
    EXPECT_EQ(overhead, static_cast<int32_t>(want.size()) - 1);
}

TEST(VoxtralPrompt, HintNeedsAnEncodingTokenizer) {
    TempDir dir;
    TinySpec spec;
    // Such a file loads, because the control tokens are found by lookup and need no encoding. The
    // failure comes only when a run has to turn the hint into ids, and it must leave no result
    // behind.
    spec.tweak = [](B & b) { b.set_string("tokenizer.ggml.model", "bpe"); };  // SentencePiece: decode only
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    EngineLogCapture log{LOG_ERROR};
    const transcribe_run_params fr = transcribe_in("fr");
    EXPECT_EQ(run_audio(l, speech_like_audio(3000), &fr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(log.contains("voxtral: failed to encode \"lang:fr\"")) << log.all();
    EXPECT_FALSE(l.s().has_result);
}

// ---------------------------------------------------------------------------------------------

std::string quote(const std::string & x) {
    std::string o = "\"";
    for (unsigned char ch : x) {
        if (ch == '"' || ch == '\\') o += '\\';
        o += static_cast<char>(ch);
    }
    return o + "\"";
}

std::string json_list(const std::vector<std::string> & items) {
    std::string o = "[";
    for (size_t i = 0; i < items.size(); ++i) o += (i ? "," : "") + quote(items[i]);
    return o + "]";
}

// Writes the settings the reference needs to rebuild the tiny model. Language and translation name
// exclude each other: the caller leaves one of them empty. The context is passed too, since it can
// bound how many tokens the greedy loop may produce.
void write_oracle_cfg(const TempDir & dir, const Shapes & shapes, const TinySpec & s, int32_t chunks,
                      const std::string & language, const std::string & translate_to_name, int32_t context) {
    std::string sh = "{";
    for (const auto & [name, ne] : shapes) {
        // The text starts as an opening brace, so a length above 1 means an entry is already there
        // and a comma is due.
        sh += (sh.size() > 1 ? "," : "") + quote(name) + ":[";
        for (size_t i = 0; i < ne.size(); ++i) sh += (i ? "," : "") + std::to_string(ne[i]);
        sh += "]";
    }
    sh += "}";
    const Vocab & v = vocab();
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before Python is started.
    std::ofstream(dir.file("cfg.json"))
        << "{\"positions\":" << s.positions << ",\"enc_heads\":" << s.heads << ",\"downsample\":" << s.downsample
        << ",\"enc_layers\":" << s.enc_layers << ",\"bins\":" << s.bins << ",\"chunks\":" << chunks
        << ",\"dec_layers\":" << s.dec_layers << ",\"n_heads\":" << s.n_heads << ",\"n_kv_heads\":" << s.n_kv
        << ",\"head_dim\":" << s.head_dim << ",\"eps\":1e-5,\"rope_theta\":1000000.0,\"bos\":" << v.bos
        << ",\"eos\":" << v.eos << ",\"audio\":" << v.audio << ",\"context\":" << context
        << ",\"language\":" << quote(language) << ",\"translate_to\":" << quote(translate_to_name)
        << ",\"vocab\":" << json_list(v.pieces) << ",\"merges\":" << json_list(v.merges) << ",\"shapes\":" << sh
        << "}";
}

std::vector<float> read_floats(const std::filesystem::path & p) { return orvi::testing::read_binary<float>(p); }

// One path through the model. The target's name is what the prompt spells out, German for de, and
// is empty for a transcription; flash chooses between flash and plain attention.
struct OracleCase {
    const char * label;
    bool translate;
    const char * language;  // the hint, or the translation's target
    const char * target_name;
    bool flash;
};

void PrintTo(const OracleCase & c, std::ostream * os) { *os << c.label; }

class VoxtralOracle : public ::testing::TestWithParam<OracleCase> {};

// The run with dumps on (every prompt row through the last layer) and without (the last row
// only) gives the reference's greedy ids; the dumped blocks of the first chunk and of the
// prefill and the audio rows of every chunk agree with the reference to 1e-4.
TEST_P(VoxtralOracle, BlocksAndGreedyTokensMatchReference) {
    const OracleCase & c = GetParam();
    TempDir dir;
    TinySpec spec;
    B builder;
    Shapes shapes;
    Loaded l;
    {
        // Attention is chosen while the model and session load, so the variable need only cover
        // this block. The runs after it keep the choice.
        ScopedEnvVar no_flash("TRANSCRIBE_NO_FLASH", c.flash ? nullptr : "1");
        ASSERT_EQ(load_file(write_tiny(dir.path(), spec, &builder, &shapes), l), TRANSCRIBE_OK);
    }
    EXPECT_EQ(l.s().flash_attn_enc, c.flash);
    const transcribe_run_params p = c.translate ? translate_to(c.language) : transcribe_in(c.language);
    // 12000 samples fill 4.7 chunks of 2560, so the fifth is padded; at 4 tokens a chunk that
    // makes 20.
    const auto audio = speech_like_audio(12000);  // 5 chunks, 20 audio tokens
    const transcribe_status plain = run_audio(l, audio, &p);
    ASSERT_TRUE(ok_or_cut(plain)) << plain;
    // Copies, because the second run overwrites the session's results.
    const std::vector<int32_t> plain_ids = l.s().generated;
    const std::string plain_text = l.s().text;
    {
        // The reset inside the block comes after the variable is set, and the second one after it
        // is gone, so that dumping is on for exactly one run and does not leak into later tests.
        ScopedEnvVar dump("TRANSCRIBE_DUMP_DIR", dir.path().c_str());
        dump_reset_for_tests();
        EXPECT_EQ(run_audio(l, audio, &p), plain);
    }
    dump_reset_for_tests();
    EXPECT_EQ(l.s().generated, plain_ids);
    EXPECT_EQ(l.s().text, plain_text);

    std::string error;
    // The reference gets the very weights of the file and the engine's own mel spectrogram, so a
    // difference below comes from the model and not from the audio front end.
    ASSERT_TRUE(builder.write_values(dir.path().string(), &error)) << error;
    orvi::testing::write_binary(dir.file("mel.f32"), l.s().mel);
    // The embeddings are 32 wide and each chunk has 4 of them: 640 / 32 / 4 = 5.
    const int32_t chunks = static_cast<int32_t>(l.s().audio_embeds.size() / 32 / 4);
    ASSERT_EQ(chunks, 5);
    write_oracle_cfg(dir, shapes, spec, chunks, c.translate ? "" : c.language, c.translate ? c.target_name : "", 640);
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "oracle_voxtral.py",
                                          {dir.path().string()}))
        << orvi::testing::oracle_log(dir);

    std::vector<int32_t> prompt;
    int32_t prefix = 0, suffix = 0;
    // The prompt is built again for the 20 audio tokens of the run and compared by itself, so that
    // a wrong layout shows up before the numbers that depend on it.
    ASSERT_EQ(build_prompt(l.m(), p, 4 * chunks, prompt, prefix, suffix), TRANSCRIBE_OK);
    EXPECT_EQ(prompt, orvi::testing::read_binary<int32_t>(dir.file("expected_prompt.i32")));
    // Pairs of a file dumped by the engine and its counterpart from the reference, in the order of
    // computation: the first failing pair shows where the two part.
    const struct {
        const char * got;
        const char * want;
    } blocks[] = {{"enc.block.0.out.f32", "expected_block0.f32"},
                  {"enc.out.f32", "expected_enc0.f32"},
                  {"dec.block.0.out.f32", "expected_dec_block0.f32"},
                  {"dec.logits_raw.f32", "expected_logits0.f32"}};
    for (const auto & b : blocks) {
        SCOPED_TRACE(b.got);
        EXPECT_LE(orvi::testing::max_relative_error(read_floats(dir.file(b.got)), read_floats(dir.file(b.want))), 1e-4);
    }
    EXPECT_LE(orvi::testing::max_relative_error(l.s().audio_embeds, read_floats(dir.file("expected_embeds.f32"))), 1e-4);
    const auto want = orvi::testing::read_binary<int32_t>(dir.file("expected_tokens.i32"));
    // With fewer ids the comparison would hardly reach the steps that work from the cache after
    // the prefill.
    ASSERT_GE(want.size(), 3u);
    EXPECT_EQ(plain_ids, want);
    // Both ways round: a run is cut exactly when the reference too spent the whole budget of 448
    // tokens without an end of stream. The 20 audio tokens are fewer than the reserve, so they do
    // not raise it.
    EXPECT_EQ(plain == TRANSCRIBE_ERR_TRUNCATED, want.size() == 448u);
    EXPECT_EQ(plain_text, finish_text(l.m(), want));
    ASSERT_EQ(l.s().segments.size(), 1u);
    // 12000 samples at 16 kHz are 750 ms. The segment ends with the audio and not with the padded
    // chunks, which would give 800.
    EXPECT_EQ(l.s().segments[0].t1_ms, 750);
}

// The two cases between them cover both tasks and both forms of attention.
INSTANTIATE_TEST_SUITE_P(Paths, VoxtralOracle,
                         ::testing::Values(OracleCase{"transcribe_fr_flash", false, "fr", "", true},
                                           OracleCase{"translate_de_plain", true, "de", "German", false}),
                         [](const ::testing::TestParamInfo<OracleCase> & i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------

TEST(VoxtralGraphs, BuildersRefuseWhatCannotWork) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), TinySpec{}), l), TRANSCRIBE_OK);
    const VoxtralModel & m = l.m();
    ggml_context * ctx = nullptr;
    // The builders only lay out graphs in this context; nothing is allocated or computed here. A
    // refusal is a null graph with a logged message.
    ASSERT_EQ(recreate_compute_ctx(ctx, 16), TRANSCRIBE_OK);
    EngineLogCapture log{LOG_ERROR};
    // The encoder halves the frame count, so 14 frames give 7 positions where its position table
    // has 8. An odd count is refused earlier, by a message of its own.
    EXPECT_EQ(build_encoder_graph(ctx, m.weights, m.hparams, 14, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral encoder: T_enc=7 != max_source_positions=8 (mel must be padded to 16 frames)"));
    EXPECT_EQ(build_encoder_graph(ctx, m.weights, m.hparams, 15, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral encoder: invalid n_mel_frames=15 (must be positive even)"));
    EXPECT_NE(build_encoder_graph(ctx, m.weights, m.hparams, 16, false).graph, nullptr);
    EXPECT_EQ(build_encoder_graph_batched(ctx, m.weights, m.hparams, 16, 3, false).graph, nullptr);
    const causal_lm::KvCache & kv = l.s().kv_cache;
    // The three parts add up to 3 + 4 + 1 = 8, one short of the 9 stated. The next call has
    // neither prefix nor suffix, 0 + 4 + 0 = 4, and is accepted.
    EXPECT_EQ(build_decoder_graph(ctx, m.weights, m.hparams, kv, 9, 4, 3, 1, true, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral decoder: prefix(3)+T_enc(4)+suffix(1) != T_prompt(9)"));
    EXPECT_NE(build_decoder_graph(ctx, m.weights, m.hparams, kv, 4, 4, 0, 0, true, true).graph, nullptr);
    // One position more than the cache holds; a step graph may not look past the cache's end.
    EXPECT_EQ(build_step_graph(ctx, m.weights, m.hparams, kv, 4097, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral step: max_n_kv=4097 exceeds kv_cache.n_ctx=4096"));
    ggml_free(ctx);
}

// ---------------------------------------------------------------------------------------------

TEST(VoxtralRun, ChunksContextAndBudget) {
    TempDir dir;
    TinySpec spec;
    // Without a reachable end of stream the decoding stops only at its budget, which makes the
    // token counts below exact.
    spec.eos_unreachable = true;
    const auto path = write_tiny(dir.path(), spec);
    // One sample and 2560 samples make one chunk (4 audio tokens, T_prompt 9); one more makes two.
    {
        // n_ctx 456 = T_prompt + 447: too long, need 457.
        Loaded l;
        // The run needs 4 audio tokens, 5 of prompt and the reserve of 448, together 457. The load
        // itself accepts the smaller context; the check belongs to the run, which knows the
        // audio's length.
        ASSERT_EQ(load_file(path, l, 456), TRANSCRIBE_OK);
        EngineLogCapture log{LOG_ERROR};
        EXPECT_EQ(run_audio(l, std::vector<float>(2560, 0.1f)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains("voxtral run: input too long — 4 audio tokens + 5 prompt exceed the 456-token context "
                                 "(need 457 incl. generation reserve)"))
            << log.all();
        EXPECT_FALSE(l.s().has_result);
        // The extra sample opens a second chunk, so the need grows by a whole chunk's 4 tokens to
        // 461.
        EXPECT_EQ(run_audio(l, std::vector<float>(2561, 0.1f)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains("8 audio tokens + 5 prompt exceed the 456-token context (need 461")) << log.all();
    }
    // n_ctx 457: exactly the budget of 448, spent without an end of stream; the first cache stays.
    Loaded l;
    ASSERT_EQ(load_file(path, l, 457), TRANSCRIBE_OK);
    // Kept to show that the run works in the buffer made at load and does not allocate another.
    const ggml_backend_buffer_t cache = l.s().kv_cache.buffer;
    EngineLogCapture log{LOG_WARN};
    EXPECT_EQ(run_audio(l, {0.25f}), TRANSCRIBE_ERR_TRUNCATED);
    // A single sample is padded to a full chunk, so all 4 embeddings of width 32 are there.
    EXPECT_EQ(l.s().audio_embeds.size(), 4u * 32u);
    EXPECT_EQ(l.s().generated.size(), 448u);
    EXPECT_TRUE(l.s().truncated);
    EXPECT_TRUE(log.contains("voxtral run: output truncated at 448 tokens — decode reached the generation budget before "
                             "end-of-stream; the transcript may be incomplete."))
        << log.all();
    // A truncated run still delivers its text and segment, so callers get the partial transcript
    // together with the status.
    EXPECT_EQ(l.s().text, finish_text(l.m(), l.s().generated));
    EXPECT_FALSE(l.s().text.empty());
    ASSERT_EQ(l.s().segments.size(), 1u);
    // One sample is a sixteenth of a millisecond, which becomes 0 in whole milliseconds.
    EXPECT_EQ(l.s().segments[0].t1_ms, 0);
    EXPECT_EQ(l.s().kv_cache.buffer, cache);
    EXPECT_EQ(l.s().kv_cache.n_ctx, 4096);
}

TEST(VoxtralRun, LongAudioGetsABudgetOfItsLength) {
    TempDir dir;
    TinySpec spec;
    spec.eos_unreachable = true;
    // The usual 640 positions could not hold 452 audio tokens and the output. With 1024 there is
    // room for 452 + 5 + 452 = 909.
    spec.max_pos = 1024;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    // 113 chunks: 452 audio tokens, more than the reserve of 448, and room for them in the context.
    EXPECT_EQ(run_audio(l, std::vector<float>(113 * 2560, 0.02f)), TRANSCRIBE_ERR_TRUNCATED);
    // The budget is the larger of the reserve and the number of audio tokens, so speech longer
    // than the reserve is not cut at 448.
    EXPECT_EQ(l.s().generated.size(), 452u);
}

// A first token equal to the end-of-stream id ends the utterance, though the tokenizer types that
// id as an ordinary piece: the fixture's eos is the plain byte piece the model writes first.
TEST(VoxtralRun, FirstTokenEndOfStreamThatIsAnOrdinaryPiece) {
    TempDir dir;
    const auto audio = speech_like_audio(6000);
    int32_t first = -1;
    {
        // The probe finds out which token the model picks first for this audio; the second file
        // then declares that very id as its end of stream. The 480 positions are enough for 3
        // chunks: 12 + 5 + 448 = 465.
        TinySpec probe;
        probe.eos_unreachable = true;
        Loaded l;
        ASSERT_EQ(load_file(write_tiny(dir.path(), probe), l, 480), TRANSCRIBE_OK);
        ASSERT_TRUE(ok_or_cut(run_audio(l, audio)));
        first = l.s().generated.front();
    }
    // The ids below this bound are the byte pieces and the merged pieces; a control token here
    // would not test the case.
    ASSERT_LT(first, 256 + static_cast<int32_t>(vocab().merges.size()));
    TinySpec spec;
    spec.eos = first;
    Loaded l;
    ASSERT_EQ(load_file(write_tiny(dir.path(), spec), l), TRANSCRIBE_OK);
    ASSERT_FALSE(l.m().tok.is_control_token(first));
    // The end-of-stream id is not kept among the generated ids. An utterance that ends at once is
    // a success with an empty text and one empty segment, not an error or a truncation.
    EXPECT_EQ(run_audio(l, audio), TRANSCRIBE_OK);
    EXPECT_TRUE(l.s().generated.empty());
    EXPECT_EQ(l.s().text, "");
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].text, "");
    EXPECT_FALSE(l.s().truncated);
    // The first pass decodes as a batch, the second runs the utterances in turn because flash
    // attention is off. Two copies of the audio are needed, since a batch of one is run in turn
    // anyway.
    for (int path = 0; path < 2; ++path) {
        SCOPED_TRACE(path);
        ScopedEnvVar no_flash("TRANSCRIBE_NO_FLASH", path == 0 ? nullptr : "1");
        Loaded b;
        ASSERT_EQ(load_file(write_tiny(dir.path(), spec), b), TRANSCRIBE_OK);
        const float * arrays[2] = {audio.data(), audio.data()};
        const int32_t counts[2] = {static_cast<int32_t>(audio.size()), static_cast<int32_t>(audio.size())};
        ASSERT_EQ(voxtral::run_batch(b.session, arrays, counts, 2, default_run_params()), TRANSCRIBE_OK);
        ASSERT_EQ(b.s().batch_results.size(), 2u);
        for (const auto & e : b.s().batch_results) {
            EXPECT_EQ(e.status, TRANSCRIBE_OK);
            EXPECT_EQ(e.text, "");
            EXPECT_TRUE(e.has_result);
        }
    }
}

// ---------------------------------------------------------------------------------------------

transcribe_status run_batch_of(Loaded & l, const std::vector<std::vector<float>> & audio,
                               const transcribe_run_params & p = default_run_params()) {
    // An empty vector becomes a null pointer with a count of 0, the form in which an utterance
    // without audio reaches the engine. The pointers borrow from the caller's vectors, which
    // outlive the call.
    std::vector<const float *> arrays;
    std::vector<int32_t> counts;
    for (const auto & a : audio) {
        arrays.push_back(a.empty() ? nullptr : a.data());
        counts.push_back(static_cast<int32_t>(a.size()));
    }
    return voxtral::run_batch(l.session, arrays.data(), counts.data(), static_cast<int32_t>(audio.size()), p);
}

// The batch of the tests: 1.25 s, no audio, 0.5 s and 3 s (too long for a context of 500).
std::vector<std::vector<float>> batch_audio() {
    // In audio tokens: 8 chunks give 32, 4 chunks give 16 and 19 chunks give 76. With 5 of prompt
    // and 448 in reserve the first needs 485 positions and fits into 500, while the last needs
    // 529.
    return {speech_like_audio(20000, 5), {}, speech_like_audio(8000, 3), speech_like_audio(48000, 7)};
}

// The end of stream is the id 101, one the model can produce in the middle of a text, so
// utterances can stop at different steps of the same batch.
TinySpec batch_spec() {
    TinySpec s;
    s.eos = 'e';
    return s;
}

// The single runs set the expectation; the batch must then give the same ids, text and status
// whichever path it takes. The two utterances that cannot run must leave their neighbours
// undisturbed.
TEST(VoxtralBatch, BothPathsGiveEachUtteranceItsSingleRun) {
    TempDir dir;
    const auto path = write_tiny(dir.path(), batch_spec());
    const auto audio = batch_audio();
    struct Single {
        transcribe_status status;
        std::vector<int32_t> ids;
        std::string text;
    };
    std::vector<Single> singles(audio.size());
    {
        Loaded l;
        ASSERT_EQ(load_file(path, l, 500), TRANSCRIBE_OK);
        for (size_t i : {0u, 2u}) {
            singles[i].status = run_audio(l, audio[i]);
            singles[i].ids = l.s().generated;
            singles[i].text = l.s().text;
            ASSERT_TRUE(ok_or_cut(singles[i].status));
        }
    }
    // If both gave the same ids, a batch that mixed up its utterances would go unnoticed.
    ASSERT_NE(singles[0].ids, singles[2].ids) << "the fixture should tell the utterances apart";
    for (bool batched : {true, false}) {
        SCOPED_TRACE(batched);
        ScopedEnvVar no_flash("TRANSCRIBE_NO_FLASH", batched ? nullptr : "1");
        Loaded b;
        ASSERT_EQ(load_file(path, b, 500), TRANSCRIBE_OK);
        EngineLogCapture log{LOG_ERROR};
        // The second round is for the batched path alone, which has a cache to keep; the runs in
        // turn never create one.
        for (int round = 0; round < (batched ? 2 : 1); ++round) {
            const ggml_backend_buffer_t cache = b.s().kv_cache_batched.buffer;
            // Cleared so that the size check below counts the entries of this round only.
            b.s().batch_results.clear();
            ASSERT_EQ(run_batch_of(b, audio), TRANSCRIBE_OK);
            EXPECT_EQ(b.s().kv_cache_batched.buffer != nullptr, batched);
            if (round == 1) {
                EXPECT_EQ(b.s().kv_cache_batched.buffer, cache) << "the same batch shape keeps its cache";
            }
            const auto & r = b.s().batch_results;
            ASSERT_EQ(r.size(), audio.size());
            for (size_t i : {0u, 2u}) {
                SCOPED_TRACE(i);
                // The ids of each utterance are compared on the batched path; in turn, the status
                // and the text stand for them.
                if (batched) {
                    EXPECT_EQ(b.s().batch_generated[i], singles[i].ids);
                }
                EXPECT_EQ(r[i].status, singles[i].status);
                EXPECT_EQ(r[i].text, singles[i].text);
                EXPECT_TRUE(r[i].has_result);
                ASSERT_EQ(r[i].segments.size(), 1u);
            }
            EXPECT_EQ(r[0].segments[0].t1_ms, 1250);
            // A bad utterance is reported in its own entry, at its own index, while the call as a
            // whole succeeds.
            EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
            EXPECT_EQ(r[3].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
            EXPECT_FALSE(r[1].has_result || r[3].has_result);
        }
        // Utterances are counted from 0 in the message. The runs in turn go through the single run
        // and so log its wording, without an index.
        EXPECT_TRUE(log.contains(batched ? "voxtral run_batch: utterance 3 input too long — 76 audio tokens + 5 prompt"
                                         : "voxtral run: input too long — 76 audio tokens + 5 prompt"))
            << log.all();
    }
    // Another batch size makes the batched cache anew; all too long gives only the entries.
    Loaded b;
    ASSERT_EQ(load_file(path, b, 500), TRANSCRIBE_OK);
    ASSERT_EQ(run_batch_of(b, {audio[0], audio[2]}), TRANSCRIBE_OK);
    EXPECT_EQ(b.s().batched_n, 2);
    ASSERT_EQ(run_batch_of(b, {audio[0], audio[2], audio[0]}), TRANSCRIBE_OK);
    EXPECT_EQ(b.s().batched_n, 3);
    b.s().batch_results.clear();
    EngineLogCapture log{LOG_ERROR};
    // With no utterance left to decode the call still succeeds, and each utterance has its entry.
    ASSERT_EQ(run_batch_of(b, {audio[3], audio[3]}), TRANSCRIBE_OK);
    ASSERT_EQ(b.s().batch_results.size(), 2u);
    for (const auto & e : b.s().batch_results) EXPECT_EQ(e.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
}

// Allocates until the given call, then reports the memory as exhausted.
int g_allocations_left = 0;
bool failing_allocator(ggml_backend_sched_t sched, ggml_cgraph * graph) {
    // The count is tested before it is lowered: with 1 left the first call passes and the second
    // fails. It goes on below zero, so later calls fail as well until it is set again.
    if (g_allocations_left-- <= 0) return false;
    return lm_alloc(sched, graph);
}

TEST(VoxtralBatch, OutOfMemoryIsReportedAsSuch) {
    TempDir dir;
    const auto path = write_tiny(dir.path(), batch_spec());
    const std::vector<std::vector<float>> audio = {speech_like_audio(8000, 3), speech_like_audio(5000, 4)};
    // The batch allocates its graphs in the order encoder, prefill, step, so the number of calls
    // let through picks the stage that fails.
    const struct {
        int allocations;
        const char * message;
    } cases[] = {{0, "voxtral run_batch: encoder graph allocation failed — out of memory."},
                 {1, "voxtral run_batch: prefill graph allocation failed — out of memory."},
                 {2, "voxtral run_batch: step graph allocation failed — out of memory."}};
    // One session serves all the cases, so each case also starts from the state that the previous
    // failure left.
    Loaded b;
    ASSERT_EQ(load_file(path, b), TRANSCRIBE_OK);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.message);
        EngineLogCapture log{LOG_ERROR};
        b.s().allocate = &failing_allocator;
        g_allocations_left = c.allocations;
        EXPECT_EQ(run_batch_of(b, audio), TRANSCRIBE_ERR_OUT_OF_MEMORY);
        EXPECT_TRUE(log.contains(c.message)) << log.all();
        // Running out of memory fails the call as a whole, so no utterance gets an entry, unlike
        // the refusals of single utterances.
        EXPECT_TRUE(b.s().batch_results.empty());
    }
    // The single run too, and a batch of one, which runs in turn and gives the status to its
    // entry; the session works again once memory is there.
    EngineLogCapture log{LOG_ERROR};
    g_allocations_left = 0;
    EXPECT_EQ(run_audio(b, audio[0]), TRANSCRIBE_ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(log.contains("voxtral run: encoder graph allocation failed — out of memory.")) << log.all();
    // The single run above has used up the count, and it is set to 0 again so that this run too
    // fails at its first graph.
    g_allocations_left = 0;
    ASSERT_EQ(run_batch_of(b, {audio[0]}), TRANSCRIBE_OK);
    ASSERT_EQ(b.s().batch_results.size(), 1u);
    EXPECT_EQ(b.s().batch_results[0].status, TRANSCRIBE_ERR_OUT_OF_MEMORY);
    b.s().batch_results.clear();
    // Puts the normal allocator back; from here the count has no effect.
    b.s().allocate = &lm_alloc;
    ASSERT_EQ(run_batch_of(b, audio), TRANSCRIBE_OK);
    EXPECT_EQ(b.s().batch_results.size(), 2u);
}

TEST(VoxtralBatch, AbortsStopTheBatch) {
    TempDir dir;
    const auto path = write_tiny(dir.path(), batch_spec());
    const std::vector<std::vector<float>> audio = {speech_like_audio(8000, 3), speech_like_audio(5000, 4)};
    // The state is made anew for each path, so calls counted on one do not carry over to the
    // other.
    for (bool batched : {true, false}) {
        SCOPED_TRACE(batched);
        ScopedEnvVar no_flash("TRANSCRIBE_NO_FLASH", batched ? nullptr : "1");
        Loaded b;
        ASSERT_EQ(load_file(path, b), TRANSCRIBE_OK);
        // Batched: the callback stops the second decode step, with no entries. In turn: it stops the
        // second utterance, keeping the first one's entry.
        struct Abort {
            int calls = 0;
            int stop_at = 0;
        } state;
        // Answers true at exactly one call, so the engine has to stop at the first such answer.
        // While stop_at is 0 the count, which starts at 1, never meets it and the callback only
        // counts. A lambda without captures converts to the plain function pointer the interface
        // takes.
        auto counting = [](void * u) {
            auto * a = static_cast<Abort *>(u);
            return ++a->calls == a->stop_at;
        };
        if (batched) {
            state.stop_at = 2;
        } else {
            // The single run asks before its encoder chunks and steps: count a whole first run, then
            // stop at the in-turn check before the second utterance.
            transcribe_session_set_abort_callback(b.session, counting, &state);
            ASSERT_TRUE(ok_or_cut(run_audio(b, audio[0])));
            // In the batch, the first utterance costs one check before it and then as many calls
            // as the single run just made; the next call is the check before the second utterance.
            // If the single run asked 10 times, that is call 1 + 10 + 1 = 12.
            state.stop_at = state.calls + 2;
            state.calls = 0;
        }
        transcribe_session_set_abort_callback(b.session, counting, &state);
        EXPECT_EQ(run_batch_of(b, audio), TRANSCRIBE_ERR_ABORTED);
        EXPECT_TRUE(b.s().aborted);
        // The batched path decodes all utterances together and has nothing finished to hand out
        // when it stops. In turn, the first utterance was complete before the abort, and its entry
        // stays.
        ASSERT_EQ(b.s().batch_results.size(), batched ? 0u : 1u);
        if (!batched) {
            EXPECT_TRUE(ok_or_cut(b.s().batch_results[0].status));
        }
    }
}

}  // namespace
