// A tiny random-weight Voxtral model for the tests and the load fuzzer: a byte-level BPE
// vocabulary (the 256 byte pieces, a few merges, the control pieces of the prompt), chunks of
// 2560 samples (16 mel frames, 4 audio tokens), encoder and decoder widths set by TinySpec, and
// every weight the family binds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gguf_writer.hpp"
#include "support/byte_level_vocab.hpp"

namespace orvi::testing::voxtral {

// The index in pieces is the token id, and types runs parallel to it. Each merge is "left right",
// and bos, eos and audio are indices into pieces.
struct Vocab {
    std::vector<std::string> pieces, merges;
    std::vector<int32_t> types;
    int32_t bos = 0, eos = 0, audio = 0;
};

// Built once, on first use, and shared by reference. Ids follow insertion order: bytes at 0-255,
// the 12 merged pieces at 256-267, control pieces from 268, so adding a merge shifts every control
// id.
inline const Vocab & vocab() {
    static const Vocab v = [] {
        Vocab x;
        for (int b = 0; b < 256; ++b) x.pieces.push_back(byte_char(b));
        // Order matters: both halves of a merge must exist by the time it is listed. "lan" + "g"
        // needs "lan" from the entry before, and the last entry needs "hi".
        const std::vector<std::pair<std::string, std::string>> merges = {
            {"l", "a"},  {"la", "n"},           {"lan", "g"},           {"T", "r"}, {"Tr", "a"},
            {"n", "s"},  {chars(" "), "t"},     {chars(" ") + "t", "o"}, {"e", "r"}, {chars(" "), "G"},
            {"h", "i"},  {chars(" ") + "t", "hi"}};
        for (const auto & [a, b] : merges) {
            // The space separates the two halves, so a piece must not contain a raw one; spaces in
            // the text go through chars() first.
            x.merges.push_back(a + " " + b);
            x.pieces.push_back(a + b);
        }
        // Must come after the merges and before the control pieces: it gives type 1 to all 268
        // pieces so far, and control then appends a piece and its type 3 together.
        x.types.assign(x.pieces.size(), 1);
        const auto control = [&](const std::string & p) {
            x.pieces.push_back(p);
            x.types.push_back(3);
            return static_cast<int32_t>(x.pieces.size() - 1);
        };
        control("<unk>");
        x.bos = control("<s>");
        x.eos = control("</s>");
        control("[INST]");
        control("[/INST]");
        control("[BEGIN_AUDIO]");
        control("[TRANSCRIBE]");
        x.audio = control("[AUDIO]");
        return x;
    }();
    return v;
}

// The defaults fit together: 8 positions mean 16 mel frames, and a downsample of 2 leaves 4 audio
// tokens. In the decoder, n_heads * head_dim is 48 while h is 32, so code that takes the head
// width from h / n_heads fails on this model.
struct TinySpec {
    int32_t enc_layers = 2, d = 16, heads = 2, ffn = 32, bins = 16, positions = 8, downsample = 2;
    int32_t dec_layers = 2, h = 32, inter = 48, n_heads = 4, n_kv = 2, head_dim = 12, max_pos = 640;
    int32_t eos = -1;           // another end-of-stream id (a normal piece), -1: "</s>"
    bool eos_unreachable = false;  // the head's eos row is zero, so greedy decoding never ends
    // When false, only the merge list is left out; the merged pieces keep their ids in the token
    // list.
    bool merges = true;
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    // Tensors to write with another type and shape, filled with random values. A name that is also
    // in omitted is left out.
    std::map<std::string, std::pair<ggml_type, std::vector<int64_t>>> replaced;
    std::set<std::string> omitted;  // tensors left out of the file
    uint64_t seed = 41;
};

using Shapes = std::map<std::string, std::vector<int64_t>>;

// Fills the builder with keys first, then tensors. Each tensor draws its values from the next
// seed, so one spec gives the same weights every time, while adding or moving a tensor changes
// those after it. If shapes is given, it receives the tensors written with their normal shape.
inline void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s, Shapes * shapes = nullptr) {
    const Vocab & v = vocab();
    const int32_t V = static_cast<int32_t>(v.pieces.size());
    const int32_t eos = s.eos >= 0 ? s.eos : v.eos;
    b.set_string("general.architecture", "voxtral");
    b.set_string("tokenizer.ggml.model", "gpt2");
    b.set_string("tokenizer.ggml.pre", "qwen2");
    b.set_string_array("tokenizer.ggml.tokens", v.pieces);
    b.set_i32_array("tokenizer.ggml.token_type", v.types);
    if (s.merges) b.set_string_array("tokenizer.ggml.merges", v.merges);
    b.set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(v.bos));
    b.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos));
    const std::string e = "stt.voxtral.encoder.", p = "stt.voxtral.projector.", d = "stt.voxtral.decoder.";
    // The encoder head width is an integer division, 16 / 2 = 8 by default, so heads must be
    // non-zero and should divide d evenly.
    for (const auto & [k, val] : std::vector<std::pair<std::string, int32_t>>{
             {"n_layers", s.enc_layers}, {"d_model", s.d}, {"n_heads", s.heads}, {"head_dim", s.d / s.heads},
             {"ffn_dim", s.ffn}, {"num_mel_bins", s.bins}, {"max_source_positions", s.positions}})
        b.set_u32(e + k, static_cast<uint32_t>(val));
    b.set_string(e + "activation", "gelu");
    b.set_u32(p + "downsample_factor", static_cast<uint32_t>(s.downsample));
    // Must equal the first dimension of proj.linear_1.weight below, 16 * 2 = 32 by default.
    b.set_u32(p + "input_dim", static_cast<uint32_t>(s.d * s.downsample));
    b.set_string(p + "hidden_act", "gelu");
    for (const auto & [k, val] : std::vector<std::pair<std::string, int32_t>>{
             {"n_layers", s.dec_layers}, {"hidden_size", s.h}, {"intermediate_size", s.inter},
             {"n_heads", s.n_heads}, {"n_kv_heads", s.n_kv}, {"head_dim", s.head_dim},
             {"max_position_embeddings", s.max_pos}, {"vocab_size", V}})
        b.set_u32(d + k, static_cast<uint32_t>(val));
    b.set_string(d + "hidden_act", "silu");
    b.set_f32(d + "rms_norm_eps", 1e-5f);
    b.set_f32(d + "rope_theta", 1e6f);
    b.set_u32("stt.voxtral.audio_token_id", static_cast<uint32_t>(v.audio));
    b.set_string("stt.frontend.type", "mel");
    b.set_u32("stt.frontend.num_mels", static_cast<uint32_t>(s.bins));
    b.set_u32("stt.frontend.sample_rate", 16000);
    b.set_u32("stt.frontend.n_fft", 400);
    b.set_u32("stt.frontend.win_length", 400);
    b.set_u32("stt.frontend.hop_length", 160);
    b.set_string("stt.frontend.window", "hann_periodic");
    b.set_string("stt.frontend.normalize", "global");
    b.set_f32("stt.frontend.dither", 0.0f);
    b.set_f32("stt.frontend.pre_emphasis", 0.0f);
    b.set_f32("stt.frontend.f_min", 0.0f);
    b.set_f32("stt.frontend.f_max", 8000.0f);
    // Two mel frames per encoder position and 160 samples per frame: 2 * 8 * 160 = 2560. The 160
    // repeats the hop_length set above, so the two must change together.
    b.set_u32("stt.frontend.n_samples", static_cast<uint32_t>(2 * s.positions * 160));
    b.set_u32("stt.frontend.nb_max_frames", static_cast<uint32_t>(2 * s.positions));

    uint64_t seed = s.seed;
    // Callers have drawn their values before this runs, so omitting a tensor leaves the others
    // unchanged. A replaced one takes one more seed, which alters the random values of the tensors
    // after it.
    auto add = [&](const std::string & name, std::vector<int64_t> ne, std::vector<float> vals) {
        if (s.omitted.count(name) != 0) return;
        if (auto it = s.replaced.find(name); it != s.replaced.end()) {
            b.add_random_tensor(name, it->second.first, it->second.second, ++seed, 0.3f);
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
    // For norm weights: values scattered around one, so that a norm scales its input mildly
    // instead of shrinking it towards zero.
    auto ones_plus = [&](const std::string & name, int64_t n) {
        std::vector<float> vals = gguf_writer::random_values(++seed, static_cast<size_t>(n), 0.2f);
        for (float & x : vals) x += 1.0f;
        add(name, {n}, vals);
    };
    const int64_t D = s.d, h = s.h, I = s.inter, hd = s.head_dim;
    rnd("enc.conv.0.weight", {3, s.bins, D}, 0.4f);
    rnd("enc.conv.0.bias", {D}, 0.1f);
    rnd("enc.conv.1.weight", {3, D, D}, 0.3f);
    rnd("enc.conv.1.bias", {D}, 0.1f);
    rnd("enc.pos_emb.weight", {D, s.positions}, 0.5f);
    ones_plus("enc.ln_post.weight", D);
    rnd("enc.ln_post.bias", {D}, 0.1f);
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        const std::string q = "enc.blocks." + std::to_string(i) + ".";
        ones_plus(q + "norm_attn.weight", D);
        rnd(q + "norm_attn.bias", {D}, 0.1f);
        for (const char * n : {"q", "k", "v", "out"}) rnd(q + "attn." + n + ".weight", {D, D}, 0.4f);
        // No bias for "k": the encoder's key projection has a weight only.
        for (const char * n : {"q", "v", "out"}) rnd(q + "attn." + n + ".bias", {D}, 0.1f);
        ones_plus(q + "norm_ffn.weight", D);
        rnd(q + "norm_ffn.bias", {D}, 0.1f);
        rnd(q + "ffn.fc1.weight", {D, s.ffn}, 0.3f);
        rnd(q + "ffn.fc1.bias", {s.ffn}, 0.1f);
        rnd(q + "ffn.fc2.weight", {s.ffn, D}, 0.3f);
        rnd(q + "ffn.fc2.bias", {D}, 0.1f);
    }
    rnd("proj.linear_1.weight", {D * s.downsample, h}, 0.3f);
    rnd("proj.linear_2.weight", {h, h}, 0.3f);
    rnd("dec.token_embd.weight", {h, V}, 1.0f);
    // Drawn by hand instead of through rnd, because the eos row may have to be cleared before the
    // tensor is added. It uses one seed either way, so the flag leaves the other tensors alone.
    std::vector<float> out = gguf_writer::random_values(++seed, static_cast<size_t>(h * V), 0.5f);
    // The first dimension is h, so a token's row is h consecutive floats. With the default eos 270
    // and h 32, entries 8640 to 8671 become zero and the logit for eos is always 0.
    if (s.eos_unreachable)
        for (int64_t c = 0; c < h; ++c) out[static_cast<size_t>(eos * h + c)] = 0.0f;
    add("dec.output.weight", {h, V}, out);
    for (int32_t i = 0; i < s.dec_layers; ++i) {
        const std::string q = "dec.blocks." + std::to_string(i) + ".";
        ones_plus(q + "norm_attn.weight", h);
        ones_plus(q + "norm_ffn.weight", h);
        rnd(q + "attn.q.weight", {h, s.n_heads * hd}, 0.4f);
        // Keys and values have fewer heads than queries: 2 * 12 = 24 outputs against 4 * 12 = 48,
        // so two query heads share each key/value head.
        rnd(q + "attn.k.weight", {h, s.n_kv * hd}, 0.4f);
        rnd(q + "attn.v.weight", {h, s.n_kv * hd}, 0.4f);
        rnd(q + "attn.o.weight", {s.n_heads * hd, h}, 0.4f);
        rnd(q + "ffn.gate.weight", {h, I}, 0.4f);
        rnd(q + "ffn.up.weight", {h, I}, 0.4f);
        rnd(q + "ffn.down.weight", {I, h}, 0.4f);
    }
    ones_plus("dec.output_norm.weight", h);
    // Runs last, so the callback sees the builder with all keys and tensors in place. An empty
    // function is skipped, since calling it would throw.
    if (s.tweak) s.tweak(b);
}

}  // namespace orvi::testing::voxtral
