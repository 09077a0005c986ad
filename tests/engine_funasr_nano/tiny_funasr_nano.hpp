// A tiny random-weight FunASR-Nano model for the tests and the load fuzzer: a byte-level BPE
// vocabulary (the 256 byte pieces, a few merges, the chat pieces and an end token), SANM encoder,
// adaptor and decoder widths set by TinySpec, the filter-bank front end of the real models (10 ms
// hops, 7 stacked frames every 6), and every weight the family binds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gguf_writer.hpp"
#include "support/byte_level_vocab.hpp"

namespace orvi::testing::funasr_nano {

// A token's id is its position in pieces, so the push order in vocab() fixes every id, eos among
// them. Each entry of merges is "left right" with one blank between, and byte-level BPE ranks
// merges by their position, the earliest first.
struct Vocab {
    std::vector<std::string> pieces, merges;
    int32_t eos = 0;
};

// The static is filled on the first call and shared afterwards, so the returned reference stays
// valid until the program ends and build_tiny can call this for each model at no cost.
inline const Vocab & vocab() {
    static const Vocab v = [] {
        Vocab x;
        // Byte b gets id b, which leaves 256 as the first free id for the merged pieces.
        for (int b = 0; b < 256; ++b) x.pieces.push_back(byte_char(b));
        const std::string yu = chars("\xE8\xAF\xAD");  // 语
        // A merge has to come after those that make its parts: "h" + "el" needs "e" + "l" first.
        // Each byte of the Chinese character is written as a two-byte UTF-8 character here, so
        // substr(0, 2) is its first byte's character, and two merges join all three.
        const std::vector<std::pair<std::string, std::string>> merges = {
            {"s", "t"}, {"a", "n"}, {"e", "l"}, {"h", "el"}, {"p", "f"}, {"u", "l"}, {"a", "s"}, {"as", "s"},
            {"i", "st"}, {"ass", "ist"}, {"assist", "an"}, {chars(" "), "a"}, {"Y", "o"}, {"Yo", "u"},
            {yu.substr(0, 2), yu.substr(2, 2)}, {yu.substr(0, 4), yu.substr(4)}};
        // The 16 merges append their joined texts as ids 256 to 271, in merge order.
        for (const auto & [a, b] : merges) {
            x.merges.push_back(a + " " + b);
            x.pieces.push_back(a + b);
        }
        const auto special = [&](const std::string & p) {
            x.pieces.push_back(p);
            return static_cast<int32_t>(x.pieces.size() - 1);
        };
        // With 256 bytes and 16 merges before it, the end token gets id 272. The chat pieces
        // follow as 273 to 277, which makes 278 pieces in all.
        x.eos = special("<|endoftext|>");
        for (const char * p : {"<|im_start|>", "<|im_end|>", "system", "user", "assistant"}) special(p);
        return x;
    }();
    return v;
}

// The sizes are written as given, without checks, so a caller has to keep them consistent. The
// adaptor's output width is ad_heads * ad_head and the decoder's width is h: the defaults give 4 *
// 8 = 32 for both, and the fuzzer's seed 2 * 8 = 16 for both.
struct TinySpec {
    int32_t n_blocks = 3, tp_blocks = 1, d = 16, heads = 2, d_ff = 32, kernel = 5;
    int32_t mels = 8, lfr_m = 7, lfr_n = 6;
    int32_t ad_blocks = 2, ad_pre = 24, ad_ffn = 48, ad_heads = 4, ad_head = 8;
    int32_t dec_layers = 2, h = 32, inter = 48, n_heads = 4, n_kv = 2, head_dim = 8, max_pos = 512;
    bool low_frame_rate = true;
    // Called with the builder after all keys and tensors are in it; an empty function is skipped.
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    // Tensor name to the type and shape it gets instead of its regular ones. The values are then
    // random as well, and a name that build_tiny does not write has no effect.
    std::map<std::string, std::pair<ggml_type, std::vector<int64_t>>> replaced;
    float eos_gain = 2.0f;  // scales the eos embedding row, which the tied head reads: a few dozen tokens
    uint64_t seed = 43;
};

using Shapes = std::map<std::string, std::vector<int64_t>>;

// Writes keys first, then tensors, with all values drawn from s.seed, so equal specs give equal
// models. Shapes follow ggml's order, the innermost dimension first. A non-null shapes receives
// each tensor's shape as written, replacements included.
inline void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s, Shapes * shapes = nullptr) {
    const Vocab & v = vocab();
    const int32_t V = static_cast<int32_t>(v.pieces.size());
    // din is the width of one stacked input frame: 8 mels * 7 frames = 56 with the defaults.
    const int32_t din = s.mels * s.lfr_m, M = s.ad_heads * s.ad_head;
    b.set_string("general.architecture", "funasr_nano");
    b.set_string("tokenizer.ggml.model", "gpt2");
    b.set_string("tokenizer.ggml.pre", "qwen2");
    b.set_string_array("tokenizer.ggml.tokens", v.pieces);
    b.set_string_array("tokenizer.ggml.merges", v.merges);
    b.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(v.eos));
    b.set_string_array("general.languages", {"\xE4\xB8\xAD\xE6\x96\x87", "en"});  // 中文
    const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.";
    for (const auto & [k, val] : std::vector<std::pair<std::string, int32_t>>{
             {"n_blocks", s.n_blocks}, {"tp_blocks", s.tp_blocks}, {"d_model", s.d}, {"d_input", din},
             {"n_heads", s.heads}, {"d_ff", s.d_ff}, {"kernel_size", s.kernel}, {"sanm_shift", 0}})
        b.set_u32(e + k, static_cast<uint32_t>(val));
    b.set_string(e + "attention_type", "sanm");
    for (const auto & [k, val] : std::vector<std::pair<std::string, int32_t>>{
             {"n_blocks", s.ad_blocks}, {"encoder_dim", s.d}, {"llm_dim", M}, {"pre_ffn_dim", s.ad_pre},
             {"block_ffn_dim", s.ad_ffn}, {"n_heads", s.ad_heads}, {"d_head", s.ad_head}, {"downsample_rate", 1}})
        b.set_u32(a + k, static_cast<uint32_t>(val));
    b.set_f32(a + "layer_norm_eps", 1e-5f);
    b.set_string(a + "activation", "relu");
    b.set_bool(a + "use_low_frame_rate", s.low_frame_rate);
    for (const auto & [k, val] : std::vector<std::pair<std::string, int32_t>>{
             {"n_layers", s.dec_layers}, {"hidden_size", s.h}, {"intermediate_size", s.inter},
             {"n_heads", s.n_heads}, {"n_kv_heads", s.n_kv}, {"head_dim", s.head_dim}, {"vocab_size", V},
             {"max_position_embeddings", s.max_pos}})
        b.set_u32(d + k, static_cast<uint32_t>(val));
    b.set_f32(d + "rms_norm_eps", 1e-6f);
    b.set_f32(d + "rope_theta", 10000.0f);
    b.set_string(d + "activation", "silu");
    b.set_string("stt.frontend.type", "kaldi_fbank_lfr");
    b.set_u32("stt.frontend.num_mels", static_cast<uint32_t>(s.mels));
    b.set_u32("stt.frontend.sample_rate", 16000);
    b.set_u32("stt.frontend.n_fft", 512);
    b.set_u32("stt.frontend.win_length", 400);
    b.set_u32("stt.frontend.hop_length", 160);
    b.set_string("stt.frontend.window", "hamming");
    b.set_string("stt.frontend.normalize", "none");
    b.set_string("stt.frontend.fbank_style", "kaldi_htk");
    b.set_f32("stt.frontend.dither", 0.0f);
    b.set_u32("stt.frontend.lfr_m", static_cast<uint32_t>(s.lfr_m));
    b.set_u32("stt.frontend.lfr_n", static_cast<uint32_t>(s.lfr_n));

    uint64_t seed = s.seed;
    // Every tensor passes through here, so replaced and shapes cover them all. A replacement takes
    // one more seed, and the tensors after it therefore get other values than in the unreplaced
    // model.
    auto add = [&](const std::string & name, std::vector<int64_t> ne, std::vector<float> vals) {
        if (auto it = s.replaced.find(name); it != s.replaced.end()) {
            b.add_random_tensor(name, it->second.first, it->second.second, ++seed, 0.3f);
            if (shapes != nullptr) (*shapes)[name] = it->second.second;
            return;
        }
        b.add_tensor(name, GGML_TYPE_F32, ne, vals);
        if (shapes != nullptr) (*shapes)[name] = ne;
    };
    auto rnd = [&](const std::string & name, std::vector<int64_t> ne, float scale) {
        size_t n = 1;
        for (int64_t x : ne) n *= static_cast<size_t>(x);
        add(name, ne, gguf_writer::random_values(++seed, n, scale));
    };
    // Norm scales are centred on one, so a norm layer roughly keeps the size of its input.
    auto ones_plus = [&](const std::string & name, int64_t n) {
        std::vector<float> vals = gguf_writer::random_values(++seed, static_cast<size_t>(n), 0.2f);
        for (float & x : vals) x += 1.0f;
        add(name, {n}, vals);
    };
    auto norm = [&](const std::string & p, int64_t n) {
        ones_plus(p + ".weight", n);
        rnd(p + ".bias", {n}, 0.1f);
    };
    // The weight is {in, out}: one row of in values for each output, as ggml_mul_mat expects.
    auto linear = [&](const std::string & p, int64_t in, int64_t out, float scale) {
        rnd(p + ".weight", {in, out}, scale);
        rnd(p + ".bias", {out}, 0.1f);
    };
    const int64_t D = s.d;
    auto sanm = [&](const std::string & p, int64_t in) {
        norm(p + ".norm_attn", in);
        // Filter-bank log energies are large: the first layer's inputs are scaled down.
        linear(p + ".attn.qkv", in, 3 * D, in == D ? 0.4f : 0.02f);
        linear(p + ".attn.out", D, D, 0.4f);
        rnd(p + ".attn.fsmn.weight", {s.kernel, 1, D}, 0.4f);
        norm(p + ".norm_ffn", D);
        linear(p + ".ffn.fc1", D, s.d_ff, 0.4f);
        linear(p + ".ffn.fc2", s.d_ff, D, 0.4f);
    };
    // The first layer stands apart because it maps din to D. The loop below therefore writes
    // n_blocks - 1 layers: 3 blocks give encoders0.0, encoders.0 and encoders.1.
    sanm("enc.encoders0.0", din);
    for (int32_t i = 0; i + 1 < s.n_blocks; ++i) sanm("enc.encoders." + std::to_string(i), D);
    norm("enc.after_norm", D);
    for (int32_t i = 0; i < s.tp_blocks; ++i) sanm("enc.tp_encoders." + std::to_string(i), D);
    // Written even when tp_blocks is 0, as in the fuzzer's seed.
    norm("enc.tp_norm", D);
    linear("adaptor.linear1", D, s.ad_pre, 0.4f);
    linear("adaptor.linear2", s.ad_pre, M, 0.4f);
    for (int32_t j = 0; j < s.ad_blocks; ++j) {
        const std::string p = "adaptor.blocks." + std::to_string(j);
        norm(p + ".norm_attn", M);
        for (const char * n : {"q", "k", "v", "out"}) linear(p + ".attn." + n, M, M, 0.3f);
        norm(p + ".norm_ffn", M);
        linear(p + ".ffn.fc1", M, s.ad_ffn, 0.3f);
        linear(p + ".ffn.fc2", s.ad_ffn, M, 0.3f);
    }
    const int64_t h = s.h, I = s.inter, hd = s.head_dim;
    std::vector<float> emb = gguf_writer::random_values(++seed, static_cast<size_t>(h * V), 1.0f);
    // Row eos starts at eos * h. The default gain of 2 multiplies it by 3, and a gain of 0 leaves
    // it as drawn.
    for (int64_t c = 0; c < h; ++c) emb[static_cast<size_t>(v.eos * h + c)] *= 1.0f + s.eos_gain;
    add("dec.token_embd.weight", {h, V}, emb);
    for (int32_t i = 0; i < s.dec_layers; ++i) {
        const std::string p = "dec.layers." + std::to_string(i) + ".";
        ones_plus(p + "norm_attn.weight", h);
        ones_plus(p + "norm_ffn.weight", h);
        // Queries span n_heads * head_dim values and keys and values n_kv * head_dim: 32 against
        // 16 by default, so two query heads share each key and value head.
        rnd(p + "attn.q.weight", {h, s.n_heads * hd}, 0.4f);
        rnd(p + "attn.k.weight", {h, s.n_kv * hd}, 0.4f);
        rnd(p + "attn.v.weight", {h, s.n_kv * hd}, 0.4f);
        rnd(p + "attn.o.weight", {s.n_heads * hd, h}, 0.4f);
        ones_plus(p + "attn.q_norm.weight", hd);
        ones_plus(p + "attn.k_norm.weight", hd);
        rnd(p + "ffn.gate.weight", {h, I}, 0.4f);
        rnd(p + "ffn.up.weight", {h, I}, 0.4f);
        rnd(p + "ffn.down.weight", {I, h}, 0.4f);
    }
    ones_plus("dec.output_norm.weight", h);
    // Last, so that a tweak can override any key set above.
    if (s.tweak) s.tweak(b);
}

}  // namespace orvi::testing::funasr_nano
