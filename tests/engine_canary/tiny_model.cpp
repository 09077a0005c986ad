/*
 * Builds a very small random-weight speech model as a GGUF file, so that engine tests can load one
 * without real weights. write_tiny picks a builder, has build_tiny fill it from a TinySpec, then
 * writes it to disk and returns the path. build_tiny puts in the metadata first and the tensors
 * after, with shapes taken from the same spec fields, so the two agree. The token list, the
 * special ids and the output bias all depend on one token order.
 */
#include "tiny_model.hpp"

#include <gtest/gtest.h>

#include "support/tiny_model_keys.hpp"

namespace canary_test {

const std::vector<std::string> & pieces() {
    // A piece's index is its token id, and build_tiny writes ids 0 to 8 as literals, so new pieces
    // belong at the end. The literals are split because a hex escape takes in every hex digit
    // after it: joined up, the "a" or the "ca" of "cat" would become part of the escape.
    static const std::vector<std::string> p = {
        "<|endoftext|>", "<|startoftranscript|>", "<pad>", "<|en|>", "<|de|>", "<|transcribe|>", "<|translate|>",
        "<|pnc|>", "<|nopnc|>", "\xE2\x96\x81" "the", "\xE2\x96\x81" "cat", "s", "\xE2\x96\x81" "sat", "\xE2\x96\x81" "on",
        "\xE2\x96\x81" "a", "\xE2\x96\x81" "mat", "ing", "ed", "\xE2\x96\x81" "dog", "\xE2\x96\x81" "ran"};
    return p;
}

void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s) {
    b.set_string("general.architecture", "canary");
    b.set_string("tokenizer.ggml.model", "unigram");
    b.set_string_array("tokenizer.ggml.tokens", pieces());
    // One entry per token: 3 for the first kControl ids, 1 for the rest. kV has to equal the
    // length of pieces().
    std::vector<int32_t> types(kV, 1);
    for (int i = 0; i < kControl; ++i) types[i] = 3;
    b.set_i32_array("tokenizer.ggml.token_type", types);
    b.set_u32("tokenizer.ggml.eos_token_id", kEos);
    b.set_string_array("general.languages", {"en", "de"});
    // With no pairs the key is left out altogether, not written as an empty array.
    if (!s.pairs.empty()) b.set_string_array("stt.translation.pairs", s.pairs);

    orvi::testing::set_conformer_encoder(
        b, "stt.canary", {s.enc_layers, s.d, s.heads, s.d_ff, s.kernel, s.channels, s.pos_emb_max_len});
    b.set_u32("stt.canary.decoder.n_layers", s.dec_layers);
    b.set_u32("stt.canary.decoder.d_model", s.D);
    b.set_u32("stt.canary.decoder.n_heads", s.dec_heads);
    b.set_u32("stt.canary.decoder.d_ff", s.F);
    b.set_u32("stt.canary.decoder.max_position", s.max_position);
    b.set_u32("stt.canary.decoder.vocab_size", kV);
    b.set_string("stt.canary.decoder.activation", s.activation);
    b.set_bool("stt.canary.decoder.encoder_decoder_proj", s.proj);
    b.set_string("stt.canary.tokenizer.prompt_format", s.prompt_format);
    b.set_u32("stt.canary.special.startoftranscript_id", 1);
    b.set_u32("stt.canary.special.endoftext_id", 0);
    b.set_u32("stt.canary.special.pad_id", 2);
    b.set_u32("stt.canary.special.transcribe_id", 5);
    b.set_u32("stt.canary.special.translate_id", 6);
    b.set_u32("stt.canary.special.pnc_id", 7);
    b.set_u32("stt.canary.special.nopnc_id", 8);
    b.set_u32("stt.canary.special.lang.en_id", 3);
    b.set_u32("stt.canary.special.lang.de_id", 4);
    orvi::testing::set_per_feature_mel_frontend(b, {128, 512, 400, 160});
    if (!s.pad_mode.empty()) b.set_string("stt.frontend.pad_mode", s.pad_mode);

    // The helpers below share this counter and raise it before each draw: with seed 7 the first
    // tensor uses 8, the second 9. Adding, removing or moving a tensor therefore changes the
    // values of all those drawn after it.
    uint64_t seed = s.seed;
    auto rnd = [&](const std::string & name, std::vector<int64_t> ne, float scale) {
        b.add_random_tensor(name, GGML_TYPE_F32, ne, ++seed, scale);
    };
    // For a block-quantised type, ggml needs the first dimension to be a multiple of the block
    // size, here C * 16, d or f.
    auto matrix = [&](const std::string & name, std::vector<int64_t> ne, float scale) {
        b.add_random_tensor(name, s.matrix_type, ne, ++seed, scale);
    };
    auto dec_matrix = [&](const std::string & name, std::vector<int64_t> ne, float scale) {
        b.add_random_tensor(name, s.dec_matrix_type, ne, ++seed, scale);
    };
    // Adding 1 shifts norm scales and running variances away from zero; batch norm divides by the
    // root of the variance.
    auto ones_plus = [&](const std::string & name, int64_t n) {
        std::vector<float> v = gguf_writer::random_values(++seed, static_cast<size_t>(n), 0.2f);
        for (float & x : v) x += 1.0f;
        b.add_tensor(name, GGML_TYPE_F32, {n}, v);
    };
    // heads should divide d: 16 over 4 gives hd 4, and the position biases then hold 4 x 4 = 16
    // values.
    const int64_t d = s.d, C = s.channels, f = s.d_ff, hd = s.d / s.heads, D = s.D, F = s.F;
    rnd("enc.pre_encode.conv.0.weight", {3, 3, 1, C}, 0.5f);
    rnd("enc.pre_encode.conv.2.weight", {3, 3, 1, C}, 0.5f);
    rnd("enc.pre_encode.conv.3.weight", {1, 1, C, C}, 0.5f);
    rnd("enc.pre_encode.conv.5.weight", {3, 3, 1, C}, 0.5f);
    rnd("enc.pre_encode.conv.6.weight", {1, 1, C, C}, 0.5f);
    for (const char * n : {"0", "2", "3", "5", "6"}) rnd(std::string("enc.pre_encode.conv.") + n + ".bias", {C}, 0.2f);
    matrix("enc.pre_encode.out.weight", {C * 16, d}, 0.3f);
    rnd("enc.pre_encode.out.bias", {d}, 0.1f);
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            ones_plus(p + n + ".weight", d);
            rnd(p + n + ".bias", {d}, 0.1f);
        }
        for (const char * n : {"ff1", "ff2"}) {
            matrix(p + n + ".linear1.weight", {d, f}, 0.3f);
            rnd(p + n + ".linear1.bias", {f}, 0.1f);
            matrix(p + n + ".linear2.weight", {f, d}, 0.3f);
            rnd(p + n + ".linear2.bias", {d}, 0.1f);
        }
        for (const char * n : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            matrix(p + "attn." + n + ".weight", {d, d}, 0.3f);
            rnd(p + "attn." + n + ".bias", {d}, 0.1f);
        }
        matrix(p + "attn.linear_pos.weight", {d, d}, 0.3f);
        // Bypasses rnd because this bias has its own type setting, while pos_bias_v stays F32.
        b.add_random_tensor(p + "attn.pos_bias_u", s.pos_bias_type, {hd, s.heads}, ++seed, 0.3f);
        rnd(p + "attn.pos_bias_v", {hd, s.heads}, 0.3f);
        // Twice d outputs, since the gated linear unit of a conformer halves them again before the
        // depthwise step.
        rnd(p + "conv.pointwise1.weight", {1, d, 2 * d}, 0.3f);
        rnd(p + "conv.pointwise1.bias", {2 * d}, 0.1f);
        rnd(p + "conv.depthwise.weight", {s.kernel, 1, d}, 0.3f);
        rnd(p + "conv.depthwise.bias", {d}, 0.1f);
        rnd(p + "conv.pointwise2.weight", {1, d, d}, 0.3f);
        rnd(p + "conv.pointwise2.bias", {d}, 0.1f);
        ones_plus(p + "conv.bn.weight", d);
        rnd(p + "conv.bn.bias", {d}, 0.1f);
        rnd(p + "conv.bn.running_mean", {d}, 0.1f);
        ones_plus(p + "conv.bn.running_var", d);
    }
    // Without the projection, encoder output reaches D-wide cross-attention as it is, so d must
    // equal D. The flag also shifts later seeds by two.
    if (s.proj) {
        matrix("enc.proj.weight", {d, D}, 0.4f);
        rnd("enc.proj.bias", {D}, 0.1f);
    }
    rnd("dec.embed.token.weight", {D, kV}, 1.0f);
    rnd("dec.embed.pos_enc", {D, s.max_position}, 0.5f);
    ones_plus("dec.embed.norm.weight", D);
    rnd("dec.embed.norm.bias", {D}, 0.1f);
    for (int32_t i = 0; i < s.dec_layers; ++i) {
        const std::string p = "dec.layer." + std::to_string(i) + ".";
        for (const char * n : {"norm1", "norm2", "norm3"}) {
            ones_plus(p + n + ".weight", D);
            rnd(p + n + ".bias", {D}, 0.1f);
        }
        for (const char * a : {"self_attn.", "cross_attn."})
            for (const char * n : {"q", "k", "v", "o"}) {
                dec_matrix(p + a + n + ".weight", {D, D}, 0.4f);
                rnd(p + a + n + ".bias", {D}, 0.1f);
            }
        dec_matrix(p + "ffn.up.weight", {D, F}, 0.4f);
        rnd(p + "ffn.up.bias", {F}, 0.1f);
        dec_matrix(p + "ffn.down.weight", {F, D}, 0.4f);
        rnd(p + "ffn.down.bias", {D}, 0.1f);
    }
    ones_plus("dec.norm.weight", D);
    rnd("dec.norm.bias", {D}, 0.1f);
    rnd("dec.head.weight", {D, kV}, 1.0f);
    std::vector<float> bias = gguf_writer::random_values(++seed, kV, 0.3f);
    bias[kEos] += s.eos_bias;
    // Starts at 1, so id 0 keeps its draw. Taking 3 off a logit cuts its odds to about a
    // twentieth.
    for (int i = 1; i < kControl; ++i) bias[i] -= 3.0f;  // words rather than prompt tokens
    b.add_tensor("dec.head.bias", GGML_TYPE_F32, {kV}, bias);
    // Runs last, when every key and tensor is already in the builder.
    if (s.tweak) s.tweak(b);
}

std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s,
                                 gguf_writer::GgufBuilder * keep) {
    gguf_writer::GgufBuilder local;
    // A caller passing keep still has the filled builder after the return.
    gguf_writer::GgufBuilder & b = keep != nullptr ? *keep : local;
    build_tiny(b, s);
    // Only the seed tells files apart: seed 7 gives canary-7.gguf, so specs sharing a directory
    // need different seeds.
    const auto path = dir / ("canary-" + std::to_string(s.seed) + ".gguf");
    std::string error;
    // A failed write marks the test as failed but does not stop it, and the path is still
    // returned.
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

}  // namespace canary_test
