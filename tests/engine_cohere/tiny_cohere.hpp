// A tiny random-weight Cohere model for the tests: its prompt pieces, a Conformer encoder and a
// Transformer decoder set by TinySpec, and every weight the family binds.
#pragma once

#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gguf_writer.hpp"
#include "support/tiny_model_keys.hpp"

namespace orvi::testing::cohere {

// Sizes and switches that build_tiny turns into keys and matching tensor shapes, so a test changes
// one field and both sides follow. The encoder width d must be divisible by heads, because the
// position biases use d / heads (16 / 2 = 8 by default). The vocabulary is not adjustable here: it
// is fixed by pieces() and kV. Encoder and decoder widths differ (16 and 24), so a weight bound
// with swapped sides does not fit by accident.
struct TinySpec {
    int32_t enc_layers = 2, d = 16, heads = 2, d_ff = 32, kernel = 3, channels = 4;
    int32_t dec_layers = 2, D = 24, dec_heads = 2, inner = 32, max_seq_len = 40;
    std::string activation = "relu";
    int32_t pos_emb_max_len = 100;
    float eos_bias = -4.0f;  // added to the head bias of the end-of-stream token
    // Runs at the very end of build_tiny, when the builder already holds the keys and weights;
    // left empty, it is skipped.
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    // Tensors written with another type or shape (random values) in place of the usual one.
    std::map<std::string, std::pair<ggml_type, std::vector<int64_t>>> replaced;
    // Starting point of the counter behind the random weights; the same spec and seed reproduce
    // the same draws.
    uint64_t seed = 21;
};

inline const std::vector<std::string> & pieces() {
    // Built on the first call and shared afterwards, so the returned reference stays valid. The
    // index is the token id. The word mark is a separate literal because a hex escape takes in as
    // many hex digits as follow: written in one literal, "\x81" before "cat" would swallow the c
    // and the a as well.
    static const std::vector<std::string> p = {"<|endoftext|>",
                                               "\xE2\x96\x81",
                                               "<|startofcontext|>",
                                               "<|startoftranscript|>",
                                               "<|emo:undefined|>",
                                               "<|en|>",
                                               "<|de|>",
                                               "<|pnc|>",
                                               "<|noitn|>",
                                               "<|notimestamp|>",
                                               "<|nodiarize|>",
                                               "\xE2\x96\x81"
                                               "the",
                                               "\xE2\x96\x81"
                                               "cat",
                                               "s",
                                               "\xE2\x96\x81"
                                               "sat",
                                               "\xE2\x96\x81"
                                               "on",
                                               "\xE2\x96\x81"
                                               "a",
                                               "\xE2\x96\x81"
                                               "mat",
                                               "ing",
                                               "\xE2\x96\x81"
                                               "dog",
                                               "\xE2\x96\x81"
                                               "ran",
                                               "ed"};
    return p;
}
// kV must equal pieces().size(), as it sizes the token types, the token embedding and the head
// bias. kControl is the id of the first word piece, "the" with its word mark; a prompt piece added
// before it has to raise both numbers.
constexpr int32_t kV = 22, kEos = 0, kControl = 11;

using Shapes = std::map<std::string, std::vector<int64_t>>;

// Writes the keys first and then the weights, drawing values from one running seed. When shapes is
// given, it receives the name and shape of the tensors written in their usual form, but not those
// listed in s.replaced nor what s.tweak does.
inline void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s, Shapes * shapes = nullptr) {
    b.set_string("general.architecture", "cohere_asr");
    b.set_string("tokenizer.ggml.model", "unigram");
    b.set_string_array("tokenizer.ggml.tokens", pieces());
    // Ids 0 and 2 to 10, the pieces in <|...|>, get type 3. The bare word mark at id 1 sits among
    // them but keeps type 1, like the words from 11 on, which is why the loop starts at 2 and id 0
    // is set apart.
    std::vector<int32_t> types(kV, 1);
    for (int i = 2; i < kControl; ++i) types[i] = 3;
    types[0] = 3;
    b.set_i32_array("tokenizer.ggml.token_type", types);
    b.set_u32("tokenizer.ggml.eos_token_id", kEos);
    // "fr" is listed although pieces() has no <|fr|>, so the model names a language that lacks a
    // prompt piece.
    b.set_string_array("general.languages", {"en", "de", "fr"});
    orvi::testing::set_conformer_encoder(b, "stt.cohere",
                                         {s.enc_layers, s.d, s.heads, s.d_ff, s.kernel, s.channels, s.pos_emb_max_len});
    b.set_u32("stt.cohere.decoder.n_layers", s.dec_layers);
    b.set_u32("stt.cohere.decoder.hidden_size", s.D);
    b.set_u32("stt.cohere.decoder.n_heads", s.dec_heads);
    b.set_u32("stt.cohere.decoder.inner_size", s.inner);
    b.set_u32("stt.cohere.decoder.max_seq_len", s.max_seq_len);
    b.set_string("stt.cohere.decoder.activation", s.activation);
    b.set_u32("stt.cohere.decoder_start_token_id", 3);
    orvi::testing::set_per_feature_mel_frontend(b, {128, 512, 400, 160});

    uint64_t seed = s.seed;
    // A replaced tensor ignores the values passed in and draws its own with one more step of the
    // seed. Replacing one therefore shifts the values of the tensors after it: if rnd used seed 22
    // for it, the replacement uses 23 and the next tensor 24 instead of 23.
    auto add = [&](const std::string & name, std::vector<int64_t> ne, std::vector<float> v) {
        if (auto it = s.replaced.find(name); it != s.replaced.end()) {
            b.add_random_tensor(name, it->second.first, it->second.second, ++seed, 0.3f);
            return;
        }
        b.add_tensor(name, GGML_TYPE_F32, ne, v);
        if (shapes != nullptr) (*shapes)[name] = ne;
    };
    // The number of values is the product of the dimensions, so {3, 3, 1, 4} asks for 36.
    auto rnd = [&](const std::string & name, std::vector<int64_t> ne, float scale) {
        size_t n = 1;
        for (int64_t e : ne) n *= static_cast<size_t>(e);
        add(name, ne, gguf_writer::random_values(++seed, n, scale));
    };
    // For norm scales and the batch norm's running variance: one is added to small random values,
    // so they lie around one instead of around zero, where a scale would wipe out its input.
    auto ones_plus = [&](const std::string & name, int64_t n) {
        std::vector<float> v = gguf_writer::random_values(++seed, static_cast<size_t>(n), 0.2f);
        for (float & x : v) x += 1.0f;
        add(name, {n}, v);
    };
    // hd is the width of one attention head, the first dimension of pos_bias_u and pos_bias_v.
    const int64_t d = s.d, C = s.channels, f = s.d_ff, hd = s.d / s.heads, D = s.D, I = s.inner;
    // The third dimension, the input channels of a filter, is 1 here, while the 1x1 weights of 3
    // and 6 below take C channels and mix them.
    for (const char * n : {"0", "2", "5"}) rnd(std::string("enc.pre_encode.conv.") + n + ".weight", {3, 3, 1, C}, 0.5f);
    for (const char * n : {"3", "6"}) rnd(std::string("enc.pre_encode.conv.") + n + ".weight", {1, 1, C, C}, 0.5f);
    for (const char * n : {"0", "2", "3", "5", "6"}) rnd(std::string("enc.pre_encode.conv.") + n + ".bias", {C}, 0.2f);
    rnd("enc.pre_encode.out.weight", {C * 16, d}, 0.3f);
    rnd("enc.pre_encode.out.bias", {d}, 0.1f);
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            ones_plus(p + n + ".weight", d);
            rnd(p + n + ".bias", {d}, 0.1f);
        }
        for (const char * n : {"ff1", "ff2"}) {
            rnd(p + n + ".linear1.weight", {d, f}, 0.3f);
            rnd(p + n + ".linear1.bias", {f}, 0.1f);
            rnd(p + n + ".linear2.weight", {f, d}, 0.3f);
            rnd(p + n + ".linear2.bias", {d}, 0.1f);
        }
        for (const char * n : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            rnd(p + "attn." + n + ".weight", {d, d}, 0.3f);
            rnd(p + "attn." + n + ".bias", {d}, 0.3f);
        }
        rnd(p + "attn.linear_pos.weight", {d, d}, 0.3f);
        rnd(p + "attn.pos_bias_u", {hd, s.heads}, 0.3f);
        rnd(p + "attn.pos_bias_v", {hd, s.heads}, 0.3f);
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
    // Leads from the encoder width to the decoder width; ggml order puts the input side first,
    // hence {16, 24} by default.
    rnd("enc_dec_proj.weight", {d, D}, 0.4f);
    rnd("enc_dec_proj.bias", {D}, 0.1f);
    rnd("dec.embed.token.weight", {D, kV}, 1.0f);
    // One column per position, so its length has to follow the max_seq_len key.
    rnd("dec.embed.pos_enc", {D, s.max_seq_len}, 1.5f);
    ones_plus("dec.embed.norm.weight", D);
    rnd("dec.embed.norm.bias", {D}, 0.1f);
    for (int32_t i = 0; i < s.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_self", "norm_cross", "norm_ff"}) {
            ones_plus(p + n + ".weight", D);
            rnd(p + n + ".bias", {D}, 0.1f);
        }
        for (const char * a : {"self_attn.", "cross_attn."})
            for (const char * n : {"q", "k", "v", "out"}) {
                rnd(p + a + n + ".weight", {D, D}, 0.4f);
                rnd(p + a + n + ".bias", {D}, 0.1f);
            }
        rnd(p + "ff.dense_in.weight", {D, I}, 0.4f);
        rnd(p + "ff.dense_in.bias", {I}, 0.1f);
        rnd(p + "ff.dense_out.weight", {I, D}, 0.4f);
        rnd(p + "ff.dense_out.bias", {D}, 0.1f);
    }
    ones_plus("dec.final_norm.weight", D);
    rnd("dec.final_norm.bias", {D}, 0.1f);
    // Built by hand instead of through rnd because single entries are shifted before it is
    // written.
    std::vector<float> bias = gguf_writer::random_values(++seed, kV, 0.3f);
    bias[kEos] += s.eos_bias;
    // Starts at 1 so that the end-of-stream entry, already moved by eos_bias, is not lowered
    // twice. Ids 1 to 10 lose 4, which takes in the bare word mark; the words from 11 keep their
    // random bias.
    for (int i = 1; i < kControl; ++i) bias[i] -= 4.0f;  // words rather than prompt pieces
    add("head.bias", {kV}, bias);
    // Comes last so that the callback finds the finished model in the builder.
    if (s.tweak) s.tweak(b);
}

}  // namespace orvi::testing::cohere
