// A tiny random-weight SenseVoice model for the tests: a SANM encoder of the widths TinySpec
// sets over low-frame-rate filter-bank features, a CTC head, the control tags and language
// pieces of the family, and every weight it binds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gguf_writer.hpp"

namespace orvi::testing::sensevoice {

// Writes a complete small model, metadata first and tensors after, into a GGUF builder that the
// caller owns. The caller sets shapes, types and seed in a TinySpec, and build_tiny derives each
// tensor shape from it, so header keys and weights agree unless a test makes them differ. The
// vocabulary comes from pieces(), whose order fixes the token ids. A single running seed makes the
// weights repeatable for a given spec. The optional tweak runs last, on the finished content.
inline const std::vector<std::string> & pieces() {
    // The word mark is a separate literal because a hex escape takes every hex digit after it:
    // "\x81a" would be read as one oversized escape.
    static const std::vector<std::string> p = {"<blank>",
                                               "<|zh|>",
                                               "<|en|>",
                                               "<|ja|>",
                                               "<|nospeech|>",
                                               "<|HAPPY|>",
                                               "<|Speech|>",
                                               "<|withitn|>",
                                               "\xE2\x96\x81"
                                               "he",
                                               "llo",
                                               "\xE2\x96\x81"
                                               "wor",
                                               "ld",
                                               "\xE2\x96\x81"
                                               "a",
                                               "s"};
    return p;
}
// kV must equal the number of pieces, and the first kControl pieces must be the control ones; a
// piece added above means changing these by hand.
inline constexpr int32_t kV = 14, kControl = 8;

struct TinySpec {
    int32_t n_blocks = 3, tp_blocks = 1, d = 16, heads = 2, d_ff = 32, kernel = 5;
    int32_t mels = 8, lfr_m = 3, lfr_n = 2;
    ggml_type fsmn_type = GGML_TYPE_F32;
    ggml_type matrix_type = GGML_TYPE_F32;
    // Kept apart from kV so that a test can give the CTC head a row count that disagrees with the
    // vocabulary.
    int32_t ctc_rows = kV;
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    uint64_t seed = 5;
};

inline void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s) {
    const int32_t din = s.mels * s.lfr_m;
    b.set_string("general.architecture", "sensevoice");
    b.set_string("tokenizer.ggml.model", "unigram");
    b.set_string_array("tokenizer.ggml.tokens", pieces());
    std::vector<int32_t> types(kV, 1);
    // Ids 0 to 7 get type 3 (control), and ids 8 to 13 keep type 1 (normal).
    for (int i = 0; i < kControl; ++i) types[static_cast<size_t>(i)] = 3;
    b.set_i32_array("tokenizer.ggml.token_type", types);
    b.set_string_array("general.languages", {"auto", "zh", "en", "yue", "ja", "ko"});
    const std::string e = "stt.sensevoice.encoder.";
    b.set_u32(e + "n_blocks", s.n_blocks);
    b.set_u32(e + "tp_blocks", s.tp_blocks);
    b.set_u32(e + "d_model", s.d);
    b.set_u32(e + "d_input", din);
    b.set_u32(e + "n_heads", s.heads);
    b.set_u32(e + "d_ff", s.d_ff);
    b.set_u32(e + "kernel_size", s.kernel);
    b.set_u32(e + "sanm_shift", 0);
    b.set_string(e + "attention_type", "sanm");
    const std::string q = "stt.sensevoice.special.";
    // These ids run from 0 to 15 and fit the 16 rows of enc.embed.weight; they are not piece ids,
    // which end at 13.
    b.set_u32(q + "lang_auto", 0);
    b.set_u32(q + "lang_zh", 3);
    b.set_u32(q + "lang_en", 4);
    b.set_u32(q + "lang_yue", 5);
    b.set_u32(q + "lang_ja", 6);
    b.set_u32(q + "lang_ko", 7);
    b.set_u32(q + "lang_nospeech", 13);
    b.set_u32(q + "withitn", 14);
    b.set_u32(q + "woitn", 15);
    b.set_string("stt.frontend.type", "kaldi_fbank_lfr");
    b.set_u32("stt.frontend.num_mels", s.mels);
    b.set_u32("stt.frontend.sample_rate", 16000);
    b.set_u32("stt.frontend.n_fft", 512);
    b.set_u32("stt.frontend.win_length", 400);
    b.set_u32("stt.frontend.hop_length", 160);
    b.set_string("stt.frontend.window", "hamming");
    b.set_string("stt.frontend.normalize", "per_feature");
    b.set_string("stt.frontend.fbank_style", "kaldi_htk");
    b.set_f32("stt.frontend.dither", 0.0f);
    b.set_u32("stt.frontend.lfr_m", s.lfr_m);
    b.set_u32("stt.frontend.lfr_n", s.lfr_n);

    // Each random tensor takes the next seed, so with seed 5 the cmvn shift uses 6, the scale 7
    // and the embedding 8. Adding or moving a tensor changes the values of those after it.
    uint64_t seed = s.seed;
    auto rnd = [&](const std::string & name, std::vector<int64_t> ne, float scale, ggml_type t = GGML_TYPE_F32) {
        b.add_random_tensor(name, t, ne, ++seed, scale);
    };
    auto ones_plus = [&](const std::string & name, int64_t n) {
        std::vector<float> v = gguf_writer::random_values(++seed, static_cast<size_t>(n), 0.2f);
        for (float & x : v) x += 1.0f;
        b.add_tensor(name, GGML_TYPE_F32, {n}, v);
    };
    std::vector<float> shift = gguf_writer::random_values(++seed, static_cast<size_t>(din), 1.0f);
    // With a shift near -14, energies of 10..18 land around -4..4, and the scale near 0.3 brings
    // them to about -1.2..1.2.
    for (float & x : shift) x -= 14.0f;  // log energies of the test audio lie around 10..18
    b.add_tensor("frontend.cmvn.shift", GGML_TYPE_F32, {din}, shift);
    std::vector<float> scale = gguf_writer::random_values(++seed, static_cast<size_t>(din), 0.05f);
    for (float & x : scale) x += 0.3f;
    b.add_tensor("frontend.cmvn.scale", GGML_TYPE_F32, {din}, scale);
    rnd("enc.embed.weight", {din, 16}, 0.5f);
    const int64_t d = s.d, f = s.d_ff;
    // Only the attention norm and the qkv input use the incoming width. The defaults give 8 * 3 =
    // 24 for the first layer and 16 for later ones, while the output is d wide in both cases.
    auto layer = [&](const std::string & p, int64_t in) {
        ones_plus(p + ".norm_attn.weight", in);
        rnd(p + ".norm_attn.bias", {in}, 0.1f);
        rnd(p + ".attn.qkv.weight", {in, 3 * d}, 0.4f, s.matrix_type);
        rnd(p + ".attn.qkv.bias", {3 * d}, 0.1f);
        rnd(p + ".attn.out.weight", {d, d}, 0.4f, s.matrix_type);
        rnd(p + ".attn.out.bias", {d}, 0.1f);
        // The integer kernel is filled with ones and draws no seed, so the tensors after it differ
        // from those of a float build with the same spec.
        if (s.fsmn_type == GGML_TYPE_I32)
            b.add_i32_tensor(p + ".attn.fsmn.weight", {s.kernel, 1, d}, std::vector<int32_t>(s.kernel * d, 1));
        else rnd(p + ".attn.fsmn.weight", {s.kernel, 1, d}, 0.4f, s.fsmn_type);
        ones_plus(p + ".norm_ffn.weight", d);
        rnd(p + ".norm_ffn.bias", {d}, 0.1f);
        rnd(p + ".ffn.fc1.weight", {d, f}, 0.4f, s.matrix_type);
        rnd(p + ".ffn.fc1.bias", {f}, 0.1f);
        rnd(p + ".ffn.fc2.weight", {f, d}, 0.4f, s.matrix_type);
        rnd(p + ".ffn.fc2.bias", {d}, 0.1f);
    };
    layer("enc.encoders0.0", din);
    // The layer in encoders0 counts towards n_blocks: 3 blocks give encoders0.0, encoders.0 and
    // encoders.1.
    for (int32_t i = 0; i + 1 < s.n_blocks; ++i) layer("enc.encoders." + std::to_string(i), d);
    ones_plus("enc.after_norm.weight", d);
    rnd("enc.after_norm.bias", {d}, 0.1f);
    for (int32_t i = 0; i < s.tp_blocks; ++i) layer("enc.tp_encoders." + std::to_string(i), d);
    ones_plus("enc.tp_norm.weight", d);
    rnd("enc.tp_norm.bias", {d}, 0.1f);
    rnd("ctc.head.weight", {d, s.ctc_rows}, 1.0f);
    rnd("ctc.head.bias", {s.ctc_rows}, 0.5f);
    // Runs after all keys and tensors are in place, so a test can change or add to a finished
    // model.
    if (s.tweak) s.tweak(b);
}

}  // namespace orvi::testing::sensevoice
