// A tiny random-weight Voxtral real-time model for the tests and the load fuzzer: a byte-level
// vocabulary behind four specials (unknown, bos, eos, streaming pad), encoder, projector and
// decoder widths set by TinySpec, and every weight the family binds.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gguf_writer.hpp"
#include "support/byte_level_vocab.hpp"

namespace orvi::testing::voxtral_realtime {

// Writes a small but complete GGUF model into a builder, so that the real loader can be run on it.
// build_tiny turns one TinySpec into metadata, a 260-piece vocabulary and seeded random weights,
// and takes the widths of the tensors from the same fields that fill the metadata. A caller can
// make the model differ in two places: replaced swaps a tensor's type and shape while the weights
// are made, and tweak edits the builder after everything else is in it. One seed counter runs
// through the weights in order, so equal specs give equal models.
inline constexpr int32_t kBos = 1, kEos = 2, kPad = 3;

// A piece's index is its token id, so the four specials must stay in front in this order to agree
// with kBos, kEos and kPad. Byte b gets id 4 + b, for example byte 65 is id 69.
inline std::vector<std::string> vocab() {
    std::vector<std::string> pieces = {"<unk>", "<s>", "</s>", "[STREAMING_PAD]"};
    for (int b = 0; b < 256; ++b) pieces.push_back(byte_char(b));
    return pieces;
}

struct TinySpec {
    int32_t enc_layers = 2, d = 16, enc_heads = 2, enc_head_dim = 8, ffn = 32, bins = 16, enc_window = 8;
    // The encoder halves the mel frames and the projector joins ds of its frames, so per_tok
    // should be 2 * ds for padding and encoder to agree on the position count. By default 4 mel
    // frames of 160 samples make one position of 640 samples, or 40 ms.
    int32_t ds = 2, per_tok = 4;
    int32_t dec_layers = 2, h = 32, inter = 48, n_heads = 4, n_kv = 2, head_dim = 8, dec_window = 2048;
    int32_t max_pos = 1024, delay = 2, ada = 8;
    int32_t n_fft = 512, win = 400, hop = 160;
    bool control_specials = true;  // token types mark the four specials as control tokens
    // The output head is tied to the embedding, so the default of -1 zeroes the eos row and gives
    // eos a score of 0, which loses to a positive score of any other piece. A gain of -42
    // multiplies the row by -41 instead.
    float eos_gain = -1.0f;        // the eos embedding row is scaled by 1 + eos_gain
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    std::map<std::string, std::pair<ggml_type, std::vector<int64_t>>> replaced;
    uint64_t seed = 41;
};

inline void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s) {
    const std::vector<std::string> pieces = vocab();
    const int32_t V = static_cast<int32_t>(pieces.size());
    b.set_string("general.architecture", "voxtral_realtime");
    b.set_string("tokenizer.ggml.model", "gpt2");
    b.set_string_array("tokenizer.ggml.tokens", pieces);
    if (s.control_specials) {
        std::vector<int32_t> types(pieces.size(), 1);
        for (int i = 0; i < 4; ++i) types[static_cast<size_t>(i)] = 3;
        b.set_i32_array("tokenizer.ggml.token_type", types);
    }
    b.set_u32("tokenizer.ggml.bos_token_id", kBos);
    b.set_u32("tokenizer.ggml.eos_token_id", kEos);
    const std::string p = "stt.voxtral_realtime.";
    auto u = [&](const std::string & k, int32_t v) { b.set_u32(p + k, static_cast<uint32_t>(v)); };
    u("encoder.n_layers", s.enc_layers);
    u("encoder.d_model", s.d);
    u("encoder.n_heads", s.enc_heads);
    u("encoder.n_kv_heads", s.enc_heads);
    u("encoder.head_dim", s.enc_head_dim);
    u("encoder.ffn_dim", s.ffn);
    u("encoder.num_mel_bins", s.bins);
    u("encoder.max_position_embeddings", 4096);
    u("encoder.sliding_window", s.enc_window);
    b.set_f32(p + "encoder.rope_theta", 10000.0f);
    b.set_f32(p + "encoder.rms_norm_eps", 1e-5f);
    b.set_string(p + "encoder.hidden_act", "silu");
    u("projector.downsample_factor", s.ds);
    // Must equal the encoder width times the downsample factor, 16 * 2 = 32 by default, or the
    // load is refused.
    u("projector.input_dim", s.d * s.ds);
    b.set_string(p + "projector.hidden_act", "gelu");
    u("projector.audio_length_per_tok", s.per_tok);
    u("decoder.n_layers", s.dec_layers);
    u("decoder.hidden_size", s.h);
    u("decoder.intermediate_size", s.inter);
    u("decoder.n_heads", s.n_heads);
    u("decoder.n_kv_heads", s.n_kv);
    u("decoder.head_dim", s.head_dim);
    b.set_string(p + "decoder.hidden_act", "silu");
    b.set_f32(p + "decoder.rms_norm_eps", 1e-5f);
    b.set_f32(p + "decoder.rope_theta", 1000000.0f);
    u("decoder.sliding_window", s.dec_window);
    u("decoder.max_position_embeddings", s.max_pos);
    u("decoder.vocab_size", V);
    u("time.default_num_delay_tokens", s.delay);
    b.set_f32(p + "time.embed_theta", 10000.0f);
    u("time.embed_dim", s.h);
    u("time.ada_hidden", s.ada);
    u("streaming_pad_token_id", kPad);
    b.set_string("stt.frontend.type", "mel");
    b.set_u32("stt.frontend.num_mels", static_cast<uint32_t>(s.bins));
    b.set_u32("stt.frontend.sample_rate", 16000);
    b.set_u32("stt.frontend.n_fft", static_cast<uint32_t>(s.n_fft));
    b.set_u32("stt.frontend.win_length", static_cast<uint32_t>(s.win));
    b.set_u32("stt.frontend.hop_length", static_cast<uint32_t>(s.hop));
    b.set_string("stt.frontend.window", "hann");
    b.set_string("stt.frontend.normalize", "global");
    b.set_f32("stt.frontend.global_log_mel_max", 1.5f);
    b.set_f32("stt.frontend.dither", 0.0f);
    b.set_f32("stt.frontend.pre_emphasis", 0.0f);
    b.set_f32("stt.frontend.f_min", 0.0f);
    b.set_f32("stt.frontend.f_max", 8000.0f);

    uint64_t seed = s.seed;
    // A replaced tensor gets fresh random values in its own type and shape, and the vals passed in
    // are dropped. It also advances the seed once more, so the weights made after it differ from
    // those of the unreplaced model.
    auto add = [&](const std::string & name, std::vector<int64_t> ne, std::vector<float> vals) {
        if (auto it = s.replaced.find(name); it != s.replaced.end()) {
            b.add_random_tensor(name, it->second.first, it->second.second, ++seed, 0.3f);
            return;
        }
        b.add_tensor(name, GGML_TYPE_F32, ne, vals);
    };
    auto rnd = [&](const std::string & name, std::vector<int64_t> ne, float scale) {
        size_t n = 1;
        for (int64_t x : ne) n *= static_cast<size_t>(x);
        add(name, ne, gguf_writer::random_values(++seed, n, scale));
    };
    // Norm weights are scattered around 1 and not around 0, so that a norm passes its input on at
    // about its own size.
    auto ones_plus = [&](const std::string & name, int64_t n) {
        std::vector<float> vals = gguf_writer::random_values(++seed, static_cast<size_t>(n), 0.2f);
        for (float & x : vals) x += 1.0f;
        add(name, {n}, vals);
    };
    // Q is the width of all encoder heads together, 2 * 8 = 16 by default. It is computed apart
    // from D because heads times head width need not equal the model width.
    const int64_t D = s.d, Q = static_cast<int64_t>(s.enc_heads) * s.enc_head_dim, H = s.h, I = s.inter;
    rnd("enc.conv.0.weight", {3, s.bins, D}, 0.4f);
    rnd("enc.conv.0.bias", {D}, 0.1f);
    rnd("enc.conv.1.weight", {3, D, D}, 0.3f);
    rnd("enc.conv.1.bias", {D}, 0.1f);
    ones_plus("enc.final_norm.weight", D);
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        const std::string l = "enc.blocks." + std::to_string(i) + ".";
        ones_plus(l + "norm_attn.weight", D);
        rnd(l + "attn.q.weight", {D, Q}, 0.4f);
        rnd(l + "attn.q.bias", {Q}, 0.1f);
        rnd(l + "attn.k.weight", {D, Q}, 0.4f);
        rnd(l + "attn.v.weight", {D, Q}, 0.4f);
        rnd(l + "attn.v.bias", {Q}, 0.1f);
        rnd(l + "attn.out.weight", {Q, D}, 0.4f);
        rnd(l + "attn.out.bias", {D}, 0.1f);
        ones_plus(l + "norm_ffn.weight", D);
        rnd(l + "ffn.gate.weight", {D, s.ffn}, 0.3f);
        rnd(l + "ffn.up.weight", {D, s.ffn}, 0.3f);
        rnd(l + "ffn.down.weight", {s.ffn, D}, 0.3f);
        rnd(l + "ffn.down.bias", {D}, 0.1f);
    }
    rnd("proj.linear_1.weight", {D * s.ds, H}, 0.3f);
    rnd("proj.linear_2.weight", {H, H}, 0.5f);
    std::vector<float> emb = gguf_writer::random_values(++seed, static_cast<size_t>(H * V), 0.25f);
    // Row kEos starts at kEos * H, so with H = 32 this scales values 64 to 95.
    for (int64_t c = 0; c < H; ++c) emb[static_cast<size_t>(kEos * H + c)] *= 1.0f + s.eos_gain;
    add("dec.token_embd.weight", {H, V}, emb);
    const int64_t hd = s.head_dim;
    for (int32_t i = 0; i < s.dec_layers; ++i) {
        const std::string l = "dec.blocks." + std::to_string(i) + ".";
        ones_plus(l + "norm_attn.weight", H);
        ones_plus(l + "norm_ffn.weight", H);
        rnd(l + "attn.q.weight", {H, s.n_heads * hd}, 0.4f);
        rnd(l + "attn.k.weight", {H, s.n_kv * hd}, 0.4f);
        rnd(l + "attn.v.weight", {H, s.n_kv * hd}, 0.4f);
        rnd(l + "attn.o.weight", {s.n_heads * hd, H}, 0.4f);
        rnd(l + "ffn.gate.weight", {H, I}, 0.4f);
        rnd(l + "ffn.up.weight", {H, I}, 0.4f);
        rnd(l + "ffn.down.weight", {I, H}, 0.4f);
        rnd(l + "ada.linear_1.weight", {H, s.ada}, 0.4f);
        rnd(l + "ada.linear_2.weight", {s.ada, H}, 0.3f);
    }
    ones_plus("dec.output_norm.weight", H);
    // One frequency per pair of time-embedding values, falling from 1 towards 1/10000. With H = 32
    // there are 16 entries, and entry 8 is 10000 to the power -0.5, or 0.01.
    std::vector<float> inv(static_cast<size_t>(H / 2));
    for (size_t i = 0; i < inv.size(); ++i)
        inv[i] = static_cast<float>(std::pow(10000.0, -static_cast<double>(i) / static_cast<double>(inv.size())));
    add("dec.time_embed.inv_freq", {H / 2}, inv);
    // Runs last so that it can overwrite or remove keys set above and add further tensors.
    if (s.tweak) s.tweak(b);
}

}  // namespace orvi::testing::voxtral_realtime
