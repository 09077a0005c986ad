// A tiny random-weight Moonshine model for the tests: a word-piece vocabulary of 20, the
// convolution stem, encoder and decoder widths set by TinySpec, and every weight the family binds.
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
#include "support/engine_fixture.hpp"

namespace orvi::testing::moonshine {

// build_tiny turns these fields into keys and weights, so the widths must agree: the stem's norm
// is sized by D, not by channels[2], and the two have to change together (both are 32 here). D is
// also split among the heads, 32 / 2 = 16 values each.
struct TinySpec {
    int32_t enc_layers = 2, D = 32, enc_heads = 2, enc_ffn = 48;
    int32_t dec_layers = 2, dec_heads = 2, dec_ffn = 40, max_pos = 24;
    std::vector<int32_t> channels = {32, 40, 32}, kernels = {31, 5, 3}, strides = {16, 3, 2};
    int32_t pad_multiple = -1;  // -1: key absent
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type table_type = GGML_TYPE_COUNT;  // the token table's; GGML_TYPE_COUNT: matrix_type
    ggml_type conv_type = GGML_TYPE_F32;
    // Decoder blocks that add nothing and a head whose end row (id 0) matches the normalised
    // start embedding: the end token wins the first step outright, whatever the audio.
    bool eos_first = false;
    bool narrow_fc1 = false;  // layer 0's gated fc1 without its gate half
    // Runs at the very end of build_tiny, when the keys and tensors are already in the builder, so
    // it can override or remove them. An empty function is skipped.
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    // Raised by one before each draw: with 21, the first tensor is drawn from 22. A tensor
    // inserted in the middle of build_tiny therefore changes the values of those drawn after it.
    uint64_t seed = 21;
};

constexpr int32_t kV = 20, kEos = 0, kStart = 1;

inline void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s) {
    b.set_string("general.architecture", "moonshine");
    b.set_string("tokenizer.ggml.model", "unigram");
    b.set_string_array("tokenizer.ggml.tokens", orvi::testing::tiny_word_pieces());
    std::vector<int32_t> types(kV, 1);
    // Ids 0 to 2, which serve as the end, start and padding ids below, get a type of their own;
    // the other 17 stay at 1.
    for (int i = 0; i < 3; ++i) types[i] = 3;
    b.set_i32_array("tokenizer.ggml.token_type", types);
    b.set_u32("tokenizer.ggml.eos_token_id", kEos);
    const std::string p = "stt.moonshine.";
    b.set_u32(p + "encoder.n_layers", s.enc_layers);
    b.set_u32(p + "encoder.d_model", s.D);
    b.set_u32(p + "encoder.n_heads", s.enc_heads);
    b.set_u32(p + "encoder.ffn_dim", s.enc_ffn);
    b.set_string(p + "encoder.activation", "gelu");
    b.set_u32(p + "decoder.n_layers", s.dec_layers);
    b.set_u32(p + "decoder.d_model", s.D);
    b.set_u32(p + "decoder.n_heads", s.dec_heads);
    b.set_u32(p + "decoder.ffn_dim", s.dec_ffn);
    b.set_string(p + "decoder.activation", "silu");
    b.set_u32(p + "decoder.vocab_size", kV);
    b.set_u32(p + "decoder.max_position_embeddings", s.max_pos);
    b.set_u32(p + "bos_token_id", kStart);
    b.set_u32(p + "eos_token_id", kEos);
    b.set_u32(p + "pad_token_id", 2);
    b.set_u32(p + "decoder_start_token_id", kStart);
    // A multiple of 0 is still written, which keeps a stored 0 distinct from an absent key.
    if (s.pad_multiple >= 0) b.set_u32(p + "pad_head_dim_to_multiple_of", s.pad_multiple);
    b.set_i32_array(p + "conv_stem.channels", s.channels);
    b.set_i32_array(p + "conv_stem.kernel_sizes", s.kernels);
    b.set_i32_array(p + "conv_stem.strides", s.strides);
    b.set_string("stt.frontend.type", "raw");
    b.set_u32("stt.frontend.sample_rate", 16000);

    uint64_t seed = s.seed;
    auto rnd = [&](const std::string & name, ggml_type t, std::vector<int64_t> ne, float scale) {
        b.add_random_tensor(name, t, ne, ++seed, scale);
    };
    auto ones_plus = [&](const std::string & name, int64_t n) {
        std::vector<float> v = gguf_writer::random_values(++seed, static_cast<size_t>(n), 0.2f);
        for (float & x : v) x += 1.0f;
        b.add_tensor(name, GGML_TYPE_F32, {n}, v);
    };
    const int64_t D = s.D, c0 = s.channels[0], c1 = s.channels[1], c2 = s.channels[2];
    const ggml_type M = s.matrix_type, C = s.conv_type, F32 = GGML_TYPE_F32;
    const ggml_type E = s.table_type == GGML_TYPE_COUNT ? M : s.table_type;
    // ggml lists the fastest dimension first, so a kernel is {width, channels in, channels out}:
    // {31, 1, 32}, then {5, 32, 40}, then {3, 40, 32}. The input count of a layer must equal the
    // output count of the one before it.
    rnd("enc.conv.0.weight", C, {s.kernels[0], 1, c0}, 0.3f);
    rnd("enc.conv.1.weight", C, {s.kernels[1], c0, c1}, 0.3f);
    rnd("enc.conv.1.bias", F32, {c1}, 0.1f);
    rnd("enc.conv.2.weight", C, {s.kernels[2], c1, c2}, 0.3f);
    rnd("enc.conv.2.bias", F32, {c2}, 0.1f);
    ones_plus("enc.conv.norm.weight", D);
    rnd("enc.conv.norm.bias", F32, {D}, 0.1f);
    ones_plus("enc.final_norm.weight", D);
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        const std::string q = "enc.blocks." + std::to_string(i) + ".";
        ones_plus(q + "norm_attn.weight", D);
        for (const char * n : {"q", "k", "v", "out"}) rnd(q + "attn." + n + ".weight", M, {D, D}, 0.3f);
        ones_plus(q + "norm_ffn.weight", D);
        rnd(q + "ffn.fc1.weight", M, {D, s.enc_ffn}, 0.3f);
        rnd(q + "ffn.fc1.bias", F32, {s.enc_ffn}, 0.1f);
        rnd(q + "ffn.fc2.weight", M, {s.enc_ffn, D}, 0.3f);
        rnd(q + "ffn.fc2.bias", F32, {D}, 0.1f);
    }
    if (s.eos_first) {
        std::vector<float> e = gguf_writer::random_values(++seed, static_cast<size_t>(D * kV), 0.1f);
        // Row 0 alternates +1 and -1, and row 1 is half of it. For an even D the start row has
        // mean 0 and deviation 0.5, so normalising it gives row 0 again: its product with row 0 is
        // D = 32, with row 1 only 16.
        for (int64_t d = 0; d < D; ++d) {
            const float sign = d % 2 == 0 ? 1.0f : -1.0f;
            e[static_cast<size_t>(kEos * D + d)] = sign;
            e[static_cast<size_t>(kStart * D + d)] = 0.5f * sign;
        }
        b.add_tensor("dec.token_embd.weight", E, {D, kV}, e);
        // Exact ones: ones_plus would scale the entries unevenly and disturb the match with row 0.
        b.add_tensor("dec.final_norm.weight", GGML_TYPE_F32, {D}, std::vector<float>(static_cast<size_t>(D), 1.0f));
    } else {
        rnd("dec.token_embd.weight", E, {D, kV}, 1.0f);
        ones_plus("dec.final_norm.weight", D);
    }
    // Output projections scaled to zero when the blocks must add nothing.
    const float out_scale = s.eos_first ? 0.0f : 0.3f, out_bias = s.eos_first ? 0.0f : 0.1f;
    for (int32_t i = 0; i < s.dec_layers; ++i) {
        const std::string q = "dec.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_self", "norm_cross", "norm_ffn"}) ones_plus(q + n + ".weight", D);
        for (const char * a : {"self_attn.", "cross_attn."})
            for (const char * n : {"q", "k", "v", "out"})
                rnd(q + a + n + ".weight", M, {D, D}, std::string(n) == "out" ? out_scale : 0.3f);
        // The gated layer has two halves, 2 * 40 = 80 outputs, of which fc2 takes 40. With
        // narrow_fc1 the weight of layer 0 has 40 outputs while its bias keeps 80, so the two
        // disagree.
        rnd(q + "ffn.fc1.weight", M, {D, (s.narrow_fc1 && i == 0 ? 1 : 2) * s.dec_ffn}, 0.3f);
        rnd(q + "ffn.fc1.bias", F32, {2 * s.dec_ffn}, 0.1f);
        rnd(q + "ffn.fc2.weight", M, {s.dec_ffn, D}, out_scale);
        // The bias has to be zeroed along with the weight, since a bias alone would still add
        // something to the block's output.
        rnd(q + "ffn.fc2.bias", F32, {D}, out_bias);
    }
    if (s.tweak) s.tweak(b);
}

}  // namespace orvi::testing::moonshine
