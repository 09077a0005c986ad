// A tiny random-weight Qwen3-ASR model for the tests and the load fuzzer: a byte-level BPE
// vocabulary (the 256 byte pieces, a few merges, the chat and audio specials), encoder and
// decoder widths set by TinySpec, and every weight the family binds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gguf_writer.hpp"
#include "support/byte_level_vocab.hpp"

namespace orvi::testing::qwen3 {

// Produces a small, repeatable model file for tests: a fixed vocabulary first, then metadata and
// weights written into a caller's GgufBuilder. Token ids are positions in the piece list, so the
// order of the pushes decides the eos and audio ids that later reach the metadata and the
// embedding matrix. Weights come from a running seed that starts at the spec's value, so the order
// of the tensors decides their contents too. A test varies the model through the spec: widths,
// tensors swapped by name, or a last hook on the builder.
struct Vocab {
    std::vector<std::string> pieces, merges;
    int32_t eos = 0, audio_pad = 0, audio_start = 0, audio_end = 0;
};

inline const Vocab & vocab() {
    // Built on the first call and shared from then on; callers get a reference to one constant
    // object.
    static const Vocab v = [] {
        Vocab x;
        // Pushed first and in byte order, so byte b has id b.
        for (int b = 0; b < 256; ++b) x.pieces.push_back(byte_char(b));
        // Merges that build "language", " German", " English" and a few other words.
        const std::vector<std::pair<std::string, std::string>> merges = {
            {"a", "n"}, {"g", "u"}, {"l", "an"}, {"lan", "gu"}, {"a", "g"}, {"langu", "ag"}, {"languag", "e"},
            {chars(" "), "G"}, {chars(" ") + "G", "e"}, {"r", "m"}, {chars(" ") + "Ge", "rm"}, {"an", "d"},
            {chars(" "), "E"}, {"n", "g"}, {"l", "i"}, {"s", "h"}, {"i", "sh"}, {"ng", "li"}, {"ngli", "sh"},
            {chars(" ") + "E", "nglish"}, {"t", "h"}, {"th", "e"}};
        // A merge's rank is its place in the list, and its piece lands at id 256 + rank:
        // "language" is merge 6, hence id 262. Both halves must already be pieces. " German" stays
        // two pieces, " Germ" and "an", as no merge joins them.
        for (const auto & [a, b] : merges) {
            x.merges.push_back(a + " " + b);
            x.pieces.push_back(a + b);
        }
        const auto special = [&](const std::string & p) {
            x.pieces.push_back(p);
            return static_cast<int32_t>(x.pieces.size() - 1);
        };
        // With 256 bytes and 22 merges before it, eos gets id 278; audio_pad, pushed last, gets
        // 287, for 288 pieces in all. Another merge would shift these ids, so take them from the
        // struct rather than writing them out.
        x.eos = special("<|endoftext|>");
        special("<|im_start|>");
        special("<|im_end|>");
        special("system");
        special("user");
        special("assistant");
        special("<asr_text>");
        x.audio_start = special("<|audio_start|>");
        x.audio_end = special("<|audio_end|>");
        x.audio_pad = special("<|audio_pad|>");
        return x;
    }();
    return v;
}

struct TinySpec {
    int32_t enc_layers = 2, d = 16, heads = 2, ffn = 32, bins = 32, hidden_c = 4, n_window = 50;
    int32_t dec_layers = 2, h = 32, inter = 48, n_heads = 4, n_kv = 2, head_dim = 8, max_pos = 320;
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    // Tensor name to the type and shape written in place of the usual F32 one, for files whose
    // tensors do not match the metadata.
    std::map<std::string, std::pair<ggml_type, std::vector<int64_t>>> replaced;
    bool merges = true;
    float eos_gain = 0.0f;  // added to the eos embedding row along the output norm's direction
    uint64_t seed = 31;
};

using Shapes = std::map<std::string, std::vector<int64_t>>;

// Writes metadata, then tensors, then applies the tweak. When given, shapes receives the
// dimensions of the tensors written as F32; replaced ones are left out.
inline void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s, Shapes * shapes = nullptr) {
    const Vocab & v = vocab();
    const int32_t V = static_cast<int32_t>(v.pieces.size());
    b.set_string("general.architecture", "qwen3_asr");
    b.set_string("tokenizer.ggml.model", "gpt2");
    b.set_string("tokenizer.ggml.pre", "qwen2");
    b.set_string_array("tokenizer.ggml.tokens", v.pieces);
    if (s.merges) b.set_string_array("tokenizer.ggml.merges", v.merges);
    b.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(v.eos));
    b.set_string_array("general.languages", {"en", "de", "tlh"});
    const std::string e = "stt.qwen3_asr.encoder.", d = "stt.qwen3_asr.decoder.";
    for (const auto & [k, val] : std::vector<std::pair<std::string, int32_t>>{
             {"n_layers", s.enc_layers}, {"d_model", s.d}, {"n_heads", s.heads}, {"ffn_dim", s.ffn},
             {"num_mel_bins", s.bins}, {"downsample_hidden", s.hidden_c}, {"output_dim", s.h},
             {"max_source_positions", 1500}, {"n_window", s.n_window}, {"n_window_infer", 400},
             {"conv_chunksize", 500}})
        b.set_u32(e + k, static_cast<uint32_t>(val));
    b.set_string(e + "activation", "gelu");
    // The three rope sections are fixed and sum to 4, half the default head_dim of 8; a spec with
    // another head_dim does not change them.
    for (const auto & [k, val] : std::vector<std::pair<std::string, int32_t>>{
             {"n_layers", s.dec_layers}, {"hidden_size", s.h}, {"intermediate_size", s.inter},
             {"n_heads", s.n_heads}, {"n_kv_heads", s.n_kv}, {"head_dim", s.head_dim},
             {"rope_mrope_section_t", 2}, {"rope_mrope_section_h", 1}, {"rope_mrope_section_w", 1},
             {"max_position_embeddings", s.max_pos}, {"vocab_size", V}})
        b.set_u32(d + k, static_cast<uint32_t>(val));
    b.set_string(d + "hidden_act", "silu");
    b.set_f32(d + "rms_norm_eps", 1e-6f);
    b.set_f32(d + "rope_theta", 10000.0f);
    b.set_u32("stt.qwen3_asr.audio_token_id", static_cast<uint32_t>(v.audio_pad));
    b.set_u32("stt.qwen3_asr.audio_start_token_id", static_cast<uint32_t>(v.audio_start));
    b.set_u32("stt.qwen3_asr.audio_end_token_id", static_cast<uint32_t>(v.audio_end));
    b.set_string("stt.frontend.type", "mel");
    b.set_u32("stt.frontend.num_mels", static_cast<uint32_t>(s.bins));
    b.set_u32("stt.frontend.sample_rate", 16000);
    b.set_u32("stt.frontend.n_fft", 512);
    // At 16 kHz, 400 samples are a 25 ms window and a hop of 160 is 10 ms; f_max of 8000 is half
    // the sample rate.
    b.set_u32("stt.frontend.win_length", 400);
    b.set_u32("stt.frontend.hop_length", 160);
    b.set_string("stt.frontend.window", "hann");
    b.set_string("stt.frontend.normalize", "per_feature");
    b.set_f32("stt.frontend.dither", 0.0f);
    b.set_f32("stt.frontend.pre_emphasis", 0.0f);
    b.set_f32("stt.frontend.f_min", 0.0f);
    b.set_f32("stt.frontend.f_max", 8000.0f);

    uint64_t seed = s.seed;
    auto add = [&](const std::string & name, std::vector<int64_t> ne, std::vector<float> vals) {
        // The caller has already advanced the seed for the values dropped here, and this path
        // advances it again, so replacing one tensor also changes the weights of those written
        // after it.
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
    // Norm scales sit around 1, so that normalised values keep their size instead of being shrunk
    // or flipped by a zero-centred weight.
    auto ones_plus = [&](const std::string & name, int64_t n) {
        std::vector<float> vals = gguf_writer::random_values(++seed, static_cast<size_t>(n), 0.2f);
        for (float & x : vals) x += 1.0f;
        add(name, {n}, vals);
    };
    // F3 is the mel axis after three halvings that round up: 32 bins give 16, 8, 4, and 33 would
    // give 17, 9, 5. The flattened width H * F3 is then 4 * 4 = 16.
    const int64_t H = s.hidden_c, D = s.d, F3 = (((s.bins + 1) / 2 + 1) / 2 + 1) / 2, h = s.h, I = s.inter;
    const int64_t hd = s.head_dim;
    rnd("enc.conv.0.weight", {3, 3, 1, H}, 0.5f);
    rnd("enc.conv.1.weight", {3, 3, H, H}, 0.4f);
    rnd("enc.conv.2.weight", {3, 3, H, H}, 0.4f);
    for (int k = 0; k < 3; ++k) rnd("enc.conv." + std::to_string(k) + ".bias", {H}, 0.1f);
    // Dimensions follow ggml's order, innermost first, so a matrix is {inputs, outputs}.
    rnd("enc.conv_out.weight", {H * F3, D}, 0.3f);
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_attn", "norm_ffn"}) {
            ones_plus(p + n + ".weight", D);
            rnd(p + n + ".bias", {D}, 0.1f);
        }
        for (const char * n : {"q", "k", "v", "out"}) {
            rnd(p + "attn." + n + ".weight", {D, D}, 0.4f);
            rnd(p + "attn." + n + ".bias", {D}, 0.1f);
        }
        rnd(p + "ffn.fc1.weight", {D, s.ffn}, 0.3f);
        rnd(p + "ffn.fc1.bias", {s.ffn}, 0.1f);
        rnd(p + "ffn.fc2.weight", {s.ffn, D}, 0.3f);
        rnd(p + "ffn.fc2.bias", {D}, 0.1f);
    }
    ones_plus("enc.ln_post.weight", D);
    rnd("enc.ln_post.bias", {D}, 0.1f);
    rnd("enc.proj1.weight", {D, D}, 0.4f);
    rnd("enc.proj1.bias", {D}, 0.1f);
    // The last projection goes from the encoder width to the decoder's, matching output_dim in the
    // metadata.
    rnd("enc.proj2.weight", {D, h}, 0.4f);
    rnd("enc.proj2.bias", {h}, 0.1f);
    std::vector<float> emb = gguf_writer::random_values(++seed, static_cast<size_t>(h * V), 1.0f);
    // Multiplies the eos row by 1 + eos_gain: 0 leaves it alone, 0.5 makes it half as large again.
    // The row starts at eos * h, which is 278 * 32 = 8896 with the default width.
    for (int64_t c = 0; c < h; ++c) emb[static_cast<size_t>(v.eos * h + c)] *= 1.0f + s.eos_gain;
    add("dec.token_embd.weight", {h, V}, emb);
    for (int32_t i = 0; i < s.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        ones_plus(p + "norm_attn.weight", h);
        ones_plus(p + "norm_ffn.weight", h);
        rnd(p + "attn.q.weight", {h, s.n_heads * hd}, 0.4f);
        // Keys and values have n_kv heads against n_heads for queries: 2 * 8 = 16 outputs against
        // 32, so two query heads share one key/value head.
        rnd(p + "attn.k.weight", {h, s.n_kv * hd}, 0.4f);
        rnd(p + "attn.v.weight", {h, s.n_kv * hd}, 0.4f);
        rnd(p + "attn.o.weight", {s.n_heads * hd, h}, 0.4f);
        // Query and key norms cover one head's width, not the whole projection.
        ones_plus(p + "attn.q_norm.weight", hd);
        ones_plus(p + "attn.k_norm.weight", hd);
        rnd(p + "ffn.gate.weight", {h, I}, 0.4f);
        rnd(p + "ffn.up.weight", {h, I}, 0.4f);
        rnd(p + "ffn.down.weight", {I, h}, 0.4f);
    }
    ones_plus("dec.output_norm.weight", h);
    // Runs last, when metadata and tensors are already in the builder.
    if (s.tweak) s.tweak(b);
}

}  // namespace orvi::testing::qwen3
