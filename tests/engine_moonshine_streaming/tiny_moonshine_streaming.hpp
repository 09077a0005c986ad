// A tiny random-weight Moonshine streaming model for the tests: a word-piece vocabulary of 20,
// the frame embedder, sliding-window encoder, adapter and decoder set by TinySpec, and every
// weight the family binds.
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

namespace orvi::testing::moonshine_streaming {

// A test fills in a TinySpec and passes it with a GGUF builder to build_tiny, which writes the
// metadata keys first and then the tensors, taking the shapes from the same fields so that both
// agree. Random values come from one running seed, so equal specs give equal weights, while a
// change that adds or drops a random tensor also changes those drawn after it. The spec's hook
// runs last, on the filled builder.
struct TinySpec {
    int32_t enc_layers = 2, E = 28, enc_heads = 2, enc_head_dim = 12, enc_ffn = 48, frame_len = 80;
    // Written as given, whatever enc_layers is, so a spec that changes the layer count must look
    // after this list too.
    std::vector<int32_t> windows = {3, 2, 4, 1};
    int32_t dec_layers = 2, D = 32, dec_heads = 2, dec_ffn = 40, max_pos = 64;
    bool proj = true;
    // Decoder blocks that add nothing and a head whose end row (id 0) matches the normalised
    // start embedding: the end token wins the first step outright, whatever the audio.
    bool eos_first = false;
    // Read only when eos_first is false.
    float eos_gain = 1.0f;  // scales the head's end row: above 1, answers end sooner
    // Negative leaves the key out of the file; 0 is written as a value.
    int32_t pad_multiple = -1;
    // Norm gains, biases and log_k stay F32 whatever is chosen here. A block-quantised type needs
    // row lengths its blocks divide: Q8_0 blocks hold 32 values, so the default E = 28 does not
    // fit, nor does a convolution kernel's row of 5, which needs its own conv_type.
    ggml_type matrix_type = GGML_TYPE_F32;
    // The embedder's convolutions' and the output head's; GGML_TYPE_COUNT: matrix_type.
    ggml_type conv_type = GGML_TYPE_COUNT, head_type = GGML_TYPE_COUNT;
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    uint64_t seed = 31;
};

// kV sizes the token types, the embedding and the head, so it must equal the number of pieces
// tiny_word_pieces() returns.
constexpr int32_t kV = 20, kEos = 0, kStart = 1;

inline void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s) {
    b.set_string("general.architecture", "moonshine_streaming");
    b.set_string("tokenizer.ggml.model", "unigram");
    b.set_string_array("tokenizer.ggml.tokens", orvi::testing::tiny_word_pieces());
    std::vector<int32_t> types(kV, 1);
    // Ids 0 to 2 are the end, start and padding ids written below; GGUF's token type 3 marks them
    // as control tokens, 1 as normal ones.
    for (int i = 0; i < 3; ++i) types[i] = 3;
    b.set_i32_array("tokenizer.ggml.token_type", types);
    const std::string p = "stt.moonshine_streaming.";
    b.set_u32(p + "encoder.n_layers", s.enc_layers);
    b.set_u32(p + "encoder.d_model", s.E);
    b.set_u32(p + "encoder.n_heads", s.enc_heads);
    b.set_u32(p + "encoder.head_dim", s.enc_head_dim);
    b.set_u32(p + "encoder.ffn_dim", s.enc_ffn);
    b.set_string(p + "encoder.activation", "gelu");
    // 5 ms at 16000 Hz is 80 samples, the default frame_len; a spec with another frame_len still
    // writes 5 ms.
    b.set_f32(p + "encoder.frame_ms", 5.0f);
    b.set_u32(p + "encoder.frame_len", s.frame_len);
    b.set_i32_array(p + "encoder.sliding_windows", s.windows);
    b.set_u32(p + "decoder.n_layers", s.dec_layers);
    b.set_u32(p + "decoder.d_model", s.D);
    b.set_u32(p + "decoder.n_heads", s.dec_heads);
    // The decoder's attention matrices are D by D, so dec_heads must divide D: 32 / 2 gives 16.
    // The encoder's head width is set freely instead, and 2 * 12 = 24 differs from E = 28.
    b.set_u32(p + "decoder.head_dim", s.D / s.dec_heads);
    b.set_u32(p + "decoder.ffn_dim", s.dec_ffn);
    b.set_string(p + "decoder.activation", "silu");
    b.set_u32(p + "decoder.vocab_size", kV);
    b.set_u32(p + "decoder.max_position_embeddings", s.max_pos);
    b.set_u32(p + "bos_token_id", kStart);
    b.set_u32(p + "eos_token_id", kEos);
    b.set_u32(p + "pad_token_id", 2);
    b.set_u32(p + "decoder_start_token_id", kStart);
    if (s.pad_multiple >= 0) b.set_u32(p + "pad_head_dim_to_multiple_of", s.pad_multiple);
    b.set_bool(p + "adapter_has_proj", s.proj);
    b.set_string("stt.frontend.type", "raw");
    b.set_u32("stt.frontend.sample_rate", 16000);

    uint64_t seed = s.seed;
    // Shapes are in ggml order, input width first. The seed is raised before each draw, so with
    // seed 31 the first random tensor uses 32.
    auto rnd = [&](const std::string & name, ggml_type t, std::vector<int64_t> ne, float scale) {
        b.add_random_tensor(name, t, ne, ++seed, scale);
    };
    // Gains near 1 keep the normalised values close to their scale.
    auto ones_plus = [&](const std::string & name, int64_t n) {
        std::vector<float> v = gguf_writer::random_values(++seed, static_cast<size_t>(n), 0.2f);
        for (float & x : v) x += 1.0f;
        b.add_tensor(name, GGML_TYPE_F32, {n}, v);
    };
    const int64_t E = s.E, Q = s.enc_heads * s.enc_head_dim, D = s.D;
    const ggml_type M = s.matrix_type, F32 = GGML_TYPE_F32;
    const ggml_type C = s.conv_type == GGML_TYPE_COUNT ? M : s.conv_type;
    const ggml_type H = s.head_type == GGML_TYPE_COUNT ? M : s.head_type;
    b.add_tensor("enc.embedder.comp.log_k", F32, {1}, {0.3f});
    rnd("enc.embedder.linear.weight", M, {s.frame_len, E}, 0.3f);
    rnd("enc.embedder.conv1.weight", C, {5, E, 2 * E}, 0.2f);
    rnd("enc.embedder.conv1.bias", F32, {2 * E}, 0.1f);
    rnd("enc.embedder.conv2.weight", C, {5, 2 * E, E}, 0.2f);
    rnd("enc.embedder.conv2.bias", F32, {E}, 0.1f);
    ones_plus("enc.final_norm.weight", E);
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        const std::string q = "enc.blocks." + std::to_string(i) + ".";
        ones_plus(q + "norm_attn.weight", E);
        for (const char * n : {"q", "k", "v"}) rnd(q + "attn." + n + ".weight", M, {E, Q}, 0.3f);
        rnd(q + "attn.out.weight", M, {Q, E}, 0.3f);
        ones_plus(q + "norm_ffn.weight", E);
        rnd(q + "ffn.fc1.weight", M, {E, s.enc_ffn}, 0.3f);
        rnd(q + "ffn.fc1.bias", F32, {s.enc_ffn}, 0.1f);
        rnd(q + "ffn.fc2.weight", M, {s.enc_ffn, E}, 0.3f);
        rnd(q + "ffn.fc2.bias", F32, {E}, 0.1f);
    }
    rnd("adapter.pos_emb.weight", M, {E, s.max_pos}, 0.5f);
    // Cross-attention reads keys and values D wide, so a spec without the projection needs E equal
    // to D.
    if (s.proj) rnd("adapter.proj.weight", M, {E, D}, 0.3f);
    if (s.eos_first) {
        std::vector<float> e = gguf_writer::random_values(++seed, static_cast<size_t>(D * kV), 0.1f);
        std::vector<float> head = gguf_writer::random_values(++seed, static_cast<size_t>(D * kV), 0.1f);
        // The start row alternates 0.5 and -0.5. For an even D its mean is 0 and its deviation
        // 0.5, so normalising gives 1 and -1, and the unit gains below keep that. The end row has
        // the same signs, so with D = 32 its score is 32, against small random rows elsewhere.
        for (int64_t d = 0; d < D; ++d) {
            const float sign = d % 2 == 0 ? 1.0f : -1.0f;
            e[static_cast<size_t>(kStart * D + d)] = 0.5f * sign;
            head[static_cast<size_t>(kEos * D + d)] = sign;
        }
        b.add_tensor("dec.token_embd.weight", M, {D, kV}, e);
        b.add_tensor("dec.final_norm.weight", GGML_TYPE_F32, {D}, std::vector<float>(static_cast<size_t>(D), 1.0f));
        b.add_tensor("dec.lm_head.weight", H, {D, kV}, head);
    } else {
        rnd("dec.token_embd.weight", M, {D, kV}, 1.0f);
        ones_plus("dec.final_norm.weight", D);
        std::vector<float> head = gguf_writer::random_values(++seed, static_cast<size_t>(D * kV), 1.0f);
        for (int64_t d = 0; d < D; ++d) head[static_cast<size_t>(kEos * D + d)] *= s.eos_gain;
        b.add_tensor("dec.lm_head.weight", H, {D, kV}, head);
    }
    // Output projections scaled to zero when the blocks must add nothing.
    const float out_scale = s.eos_first ? 0.0f : 0.3f, out_bias = s.eos_first ? 0.0f : 0.1f;
    for (int32_t i = 0; i < s.dec_layers; ++i) {
        const std::string q = "dec.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_self", "norm_cross", "norm_ffn"}) ones_plus(q + n + ".weight", D);
        for (const char * a : {"self_attn.", "cross_attn."})
            for (const char * n : {"q", "k", "v", "out"})
                rnd(q + a + n + ".weight", M, {D, D}, std::string(n) == "out" ? out_scale : 0.3f);
        // fc1 gives twice the width fc2 reads, 80 against 40 by default, because the feed-forward
        // is gated: one half multiplies the other.
        rnd(q + "ffn.fc1.weight", M, {D, 2 * s.dec_ffn}, 0.3f);
        rnd(q + "ffn.fc1.bias", F32, {2 * s.dec_ffn}, 0.1f);
        rnd(q + "ffn.fc2.weight", M, {s.dec_ffn, D}, out_scale);
        rnd(q + "ffn.fc2.bias", F32, {D}, out_bias);
    }
    // Calling an empty std::function throws, hence the test.
    if (s.tweak) s.tweak(b);
}

}  // namespace orvi::testing::moonshine_streaming
