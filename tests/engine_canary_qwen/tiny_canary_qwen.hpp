// A tiny random-weight Canary-Qwen model for the tests and the load fuzzer: a byte-level BPE
// vocabulary (the 256 byte pieces, merges that build the chat words, the chat specials and the
// audio locator), encoder and language-model widths set by TinySpec, and every weight the family
// binds. Included by relative path so that the fuzz target needs no extra include folders.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gguf_writer.hpp"
#include "../support/byte_level_vocab.hpp"

namespace orvi::testing::canary_qwen {

// Builds a complete but tiny GGUF model in memory from a fixed vocabulary and a set of sizes. The
// vocabulary is made once and shared, and its ids are positions in the piece list, so they can go
// straight into the file's keys. The builder function writes the keys, then the encoder, the
// projection and the decoder tensors, and last runs the caller's tweak. One running seed feeds the
// random values in that order, so equal specs give equal models. A test breaks a model through the
// spec's omissions, replacements or tweak.
struct Vocab {
    std::vector<std::string> pieces, merges;
    int32_t eos = 0, im_start = 0, im_end = 0, locator = 0;
};

// Built on the first call and shared by reference afterwards. The 256 byte pieces and 32 merge
// results take ids 0 to 287, so the four specials get 288 to 291 and the table has 292 rows.
inline const Vocab & vocab() {
    static const Vocab v = [] {
        Vocab x;
        for (int b = 0; b < 256; ++b) x.pieces.push_back(byte_char(b));
        const std::string sp = chars(" ");
        // List order is the merge rank. A rule applies once both its halves exist, whichever rule
        // made them: "Transcribe" grows from Tr + an and from sc + ri, scri + be, and the last
        // rule joins the two halves.
        const std::vector<std::pair<std::string, std::string>> merges = {
            {"u", "s"}, {"e", "r"}, {"us", "er"}, {"a", "s"}, {"as", "s"}, {"i", "s"}, {"ass", "is"},
            {"t", "a"}, {"n", "t"}, {"ta", "nt"}, {"assis", "tant"}, {sp, "t"}, {sp + "t", "h"}, {sp + "th", "e"},
            {"o", "w"}, {"i", "n"}, {"in", "g"}, {sp, "f"}, {"l", "l"}, {sp + "f", "o"}, {sp + "fo", "ll"},
            {sp + "foll", "ow"}, {sp + "follow", "ing"}, {"T", "r"}, {"Tr", "an"}, {"a", "n"}, {"s", "c"},
            {"r", "i"}, {"b", "e"}, {"sc", "ri"}, {"scri", "be"}, {"Tran", "scribe"}};
        for (const auto & [a, b] : merges) {
            // The file stores a rule as its two halves with one space between them, so a half that
            // begins with a space has to use the converted form in sp. The joined text also
            // becomes a piece, because a merge result needs an id.
            x.merges.push_back(a + " " + b);
            x.pieces.push_back(a + b);
        }
        // The id is the index of the piece just added, so the specials must come after the byte
        // pieces and merges; a piece inserted earlier moves their ids.
        const auto special = [&](const std::string & p) {
            x.pieces.push_back(p);
            return static_cast<int32_t>(x.pieces.size() - 1);
        };
        x.eos = special("<|endoftext|>");
        x.im_start = special("<|im_start|>");
        x.im_end = special("<|im_end|>");
        x.locator = special("<|audio_locator|>");
        return x;
    }();
    return v;
}

// Sizes of the model to write and the ways to spoil it. heads must divide d, because the position
// biases are shaped with the integer quotient d / heads.
struct TinySpec {
    int32_t enc_layers = 2, d = 16, heads = 2, d_ff = 32, kernel = 3, channels = 4;
    // Attention widths are head counts times head_dim, not D itself: here queries are 4 * 8 = 32
    // wide, keys and values 2 * 8 = 16.
    int32_t dec_layers = 2, D = 32, inter = 48, n_heads = 4, n_kv = 2, head_dim = 8, max_pos = 400;
    // Runs after all keys and tensors are written, so it can override them; an empty function is
    // skipped.
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    // Tensors written with another type or shape (random values) in place of the usual one.
    std::map<std::string, std::pair<ggml_type, std::vector<int64_t>>> replaced;
    // Matched by exact name. The short names "output_dim" and "pad_mode" leave out those two keys,
    // and a vocabulary piece is renamed rather than dropped.
    std::vector<std::string> left_out;  // tensors and pieces not written
    // The row is multiplied by 1 + eos_gain, so 0 leaves it as drawn and -1 would clear it.
    float eos_gain = 0.0f;              // scales the eos embedding row
    uint64_t seed = 41;
};

using Shapes = std::map<std::string, std::vector<int64_t>>;

// Fills b without writing a file. When shapes is given it receives the dimensions of the tensors
// written in their usual form; left-out and replaced tensors are not recorded there.
inline void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s, Shapes * shapes = nullptr) {
    const Vocab & v = vocab();
    auto kept = [&](const std::string & name) {
        for (const std::string & n : s.left_out)
            if (n == name) return false;
        return true;
    };
    std::vector<std::string> pieces = v.pieces;
    // A left-out piece keeps its slot under a placeholder name, so later ids and the embedding's
    // row count stay the same. Without "<|im_end|>", for example, entry 290 reads
    // "<|unused_290|>".
    for (std::string & p : pieces)
        if (!kept(p)) p = "<|unused_" + std::to_string(&p - pieces.data()) + "|>";
    const int32_t V = static_cast<int32_t>(pieces.size());
    b.set_string("general.architecture", "canary_qwen");
    b.set_string("tokenizer.ggml.model", "gpt2");
    b.set_string("tokenizer.ggml.pre", "qwen2");
    b.set_string_array("tokenizer.ggml.tokens", pieces);
    b.set_string_array("tokenizer.ggml.merges", v.merges);
    b.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(v.eos));
    b.set_string_array("general.languages", {"en"});
    const std::string e = "stt.canary_qwen.encoder.", d = "stt.canary_qwen.decoder.";
    for (const auto & [k, val] : std::vector<std::pair<std::string, int32_t>>{
             {"n_layers", s.enc_layers}, {"d_model", s.d}, {"n_heads", s.heads}, {"d_ff", s.d_ff},
             {"conv_kernel", s.kernel}, {"subsampling_factor", 8}, {"subsampling_channels", s.channels},
             {"pos_emb_max_len", 5000}})
        b.set_u32(e + k, static_cast<uint32_t>(val));
    if (kept("output_dim")) b.set_u32("stt.canary_qwen.perception.output_dim", static_cast<uint32_t>(s.D));
    b.set_u32("stt.canary_qwen.perception.audio_locator_id", static_cast<uint32_t>(v.locator));
    for (const auto & [k, val] : std::vector<std::pair<std::string, int32_t>>{
             {"n_layers", s.dec_layers}, {"hidden_size", s.D}, {"intermediate_size", s.inter},
             {"n_heads", s.n_heads}, {"n_kv_heads", s.n_kv}, {"head_dim", s.head_dim},
             {"max_position_embeddings", s.max_pos}, {"vocab_size", V}})
        b.set_u32(d + k, static_cast<uint32_t>(val));
    b.set_f32(d + "rms_norm_eps", 1e-6f);
    b.set_f32(d + "rope_theta", 10000.0f);
    b.set_u32("stt.frontend.sample_rate", 16000);
    b.set_u32("stt.frontend.num_mels", 128);
    b.set_u32("stt.frontend.n_fft", 512);
    b.set_u32("stt.frontend.win_length", 400);
    b.set_u32("stt.frontend.hop_length", 160);
    b.set_f32("stt.frontend.pre_emphasis", 0.97f);
    b.set_f32("stt.frontend.f_min", 0.0f);
    b.set_f32("stt.frontend.f_max", 8000.0f);
    if (kept("pad_mode")) b.set_string("stt.frontend.pad_mode", "constant");
    b.set_string("stt.frontend.normalize", "per_feature");

    uint64_t seed = s.seed;
    // The values arrive already drawn, so leaving a tensor out does not change the ones after it.
    // A replacement draws one more seed: if the first tensor is replaced, it uses 42 and 43 and
    // the next one gets 44 instead of 43.
    auto add = [&](const std::string & name, std::vector<int64_t> ne, std::vector<float> vals) {
        if (!kept(name)) return;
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
    // Shifts small random values to lie around one, for norm gains and the batch-norm variance.
    // The variance goes under a square root, so values around zero would not do.
    auto ones_plus = [&](const std::string & name, int64_t n) {
        std::vector<float> vals = gguf_writer::random_values(++seed, static_cast<size_t>(n), 0.2f);
        for (float & x : vals) x += 1.0f;
        add(name, {n}, vals);
    };
    // Dimensions are in ggml order, fastest first, so a matrix {in, out} maps in values to out
    // values.
    const int64_t dm = s.d, C = s.channels, f = s.d_ff, hd_enc = s.d / s.heads, D = s.D, I = s.inter;
    const int64_t hd = s.head_dim;
    // The 3x3 kernels see one input channel per output channel; the 1x1 kernels of stages 3 and 6
    // mix the C channels.
    for (const char * n : {"0", "2", "5"}) rnd(std::string("enc.pre_encode.conv.") + n + ".weight", {3, 3, 1, C}, 0.5f);
    for (const char * n : {"3", "6"}) rnd(std::string("enc.pre_encode.conv.") + n + ".weight", {1, 1, C, C}, 0.5f);
    for (const char * n : {"0", "2", "3", "5", "6"}) rnd(std::string("enc.pre_encode.conv.") + n + ".bias", {C}, 0.2f);
    // Subsampling by 8 leaves 128 / 8 = 16 mel bins for each channel, so the input is 4 * 16 = 64
    // wide by default. The 16 is tied to the num_mels key above.
    rnd("enc.pre_encode.out.weight", {C * 16, dm}, 0.3f);
    rnd("enc.pre_encode.out.bias", {dm}, 0.1f);
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            ones_plus(p + n + ".weight", dm);
            rnd(p + n + ".bias", {dm}, 0.1f);
        }
        for (const char * n : {"ff1", "ff2"}) {
            rnd(p + n + ".linear1.weight", {dm, f}, 0.3f);
            rnd(p + n + ".linear1.bias", {f}, 0.1f);
            rnd(p + n + ".linear2.weight", {f, dm}, 0.3f);
            rnd(p + n + ".linear2.bias", {dm}, 0.1f);
        }
        for (const char * n : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            rnd(p + "attn." + n + ".weight", {dm, dm}, 0.3f);
            rnd(p + "attn." + n + ".bias", {dm}, 0.3f);
        }
        rnd(p + "attn.linear_pos.weight", {dm, dm}, 0.3f);
        rnd(p + "attn.pos_bias_u", {hd_enc, s.heads}, 0.3f);
        rnd(p + "attn.pos_bias_v", {hd_enc, s.heads}, 0.3f);
        // Twice the width, because the gated linear unit that follows in a Conformer block halves
        // it again.
        rnd(p + "conv.pointwise1.weight", {1, dm, 2 * dm}, 0.3f);
        rnd(p + "conv.pointwise1.bias", {2 * dm}, 0.1f);
        rnd(p + "conv.depthwise.weight", {s.kernel, 1, dm}, 0.3f);
        rnd(p + "conv.depthwise.bias", {dm}, 0.1f);
        rnd(p + "conv.pointwise2.weight", {1, dm, dm}, 0.3f);
        rnd(p + "conv.pointwise2.bias", {dm}, 0.1f);
        ones_plus(p + "conv.bn.weight", dm);
        rnd(p + "conv.bn.bias", {dm}, 0.1f);
        rnd(p + "conv.bn.running_mean", {dm}, 0.1f);
        ones_plus(p + "conv.bn.running_var", dm);
    }
    rnd("enc.proj.weight", {dm, D}, 0.4f);
    rnd("enc.proj.bias", {D}, 0.1f);
    std::vector<float> emb = gguf_writer::random_values(++seed, static_cast<size_t>(D * V), 1.0f);
    // Row eos starts at eos * D, which is 288 * 32 = 9216 with the default width. There is no
    // separate output-head tensor in the model, so this table is the one place to make eos more or
    // less likely.
    for (int64_t c = 0; c < D; ++c) emb[static_cast<size_t>(v.eos * D + c)] *= 1.0f + s.eos_gain;
    add("dec.token_embd.weight", {D, V}, emb);
    for (int32_t i = 0; i < s.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        ones_plus(p + "norm_attn.weight", D);
        ones_plus(p + "norm_ffn.weight", D);
        rnd(p + "attn.q.weight", {D, s.n_heads * hd}, 0.4f);
        // With fewer key and value heads than query heads, groups of query heads share one: 4 / 2
        // = 2 by default.
        rnd(p + "attn.k.weight", {D, s.n_kv * hd}, 0.4f);
        rnd(p + "attn.v.weight", {D, s.n_kv * hd}, 0.4f);
        rnd(p + "attn.o.weight", {s.n_heads * hd, D}, 0.4f);
        // One gain per value of a single head, shared by the heads, hence hd and not n_heads * hd.
        ones_plus(p + "attn.q_norm.weight", hd);
        ones_plus(p + "attn.k_norm.weight", hd);
        rnd(p + "ffn.gate.weight", {D, I}, 0.4f);
        rnd(p + "ffn.up.weight", {D, I}, 0.4f);
        rnd(p + "ffn.down.weight", {I, D}, 0.4f);
    }
    ones_plus("dec.output_norm.weight", D);
    if (s.tweak) s.tweak(b);
}

}  // namespace orvi::testing::canary_qwen
