// A tiny random-weight Granite speech model for the tests and the load fuzzer: a byte-level BPE
// vocabulary (the 256 byte pieces, a few merges, the role and audio specials), widths set by
// TinySpec, and every weight the family binds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gguf_writer.hpp"
#include "support/byte_level_vocab.hpp"

namespace orvi::testing::granite {

// A token's id is its index in pieces, so the order of the pushes fixes every id: 256 single
// bytes, then 12 merged pieces, then 5 specials, 273 in all. Inserting a piece anywhere but at the
// end shifts the ids behind it, and the expected messages that quote 273 change with any addition.
struct Vocab {
    std::vector<std::string> pieces, merges;
    int32_t eos = 0, audio = 0, pad = 0, start_role = 0, end_role = 0;
};

// The table is built once, on the first call, and handed out by reference, so the key writers, the
// weight builders and the tests all read the same ids.
inline const Vocab & vocab() {
    static const Vocab v = [] {
        Vocab x;
        for (int b = 0; b < 256; ++b) x.pieces.push_back(byte_char(b));
        // Each pair may only join pieces that already exist, either bytes or the results of
        // earlier pairs: "us" has to come before "use", and "te" before "sys" + "te". The position
        // in the list is also the merge's rank in byte-level BPE. The space goes through chars()
        // because a merge line uses a plain space as the separator between its two halves.
        const std::vector<std::pair<std::string, std::string>> merges = {
            {"u", "s"}, {"us", "e"}, {"use", "r"}, {"s", "y"}, {"sy", "s"}, {"t", "e"}, {"sys", "te"},
            {"syste", "m"}, {chars(" "), "t"}, {chars(" t"), "h"}, {chars(" th"), "e"}, {"a", "n"}};
        for (const auto & [a, b] : merges) {
            x.merges.push_back(a + " " + b);
            x.pieces.push_back(a + b);
        }
        // Appends the piece and returns its index, which is the size after the push minus one.
        const auto special = [&](const std::string & p) {
            x.pieces.push_back(p);
            return static_cast<int32_t>(x.pieces.size() - 1);
        };
        // With 268 pieces in front, eos becomes 268, audio 269, pad 270, start_role 271 and
        // end_role 272.
        x.eos = special("<|end_of_text|>");
        x.audio = special("<|audio|>");
        x.pad = special("<|pad|>");
        x.start_role = special("<|start_of_role|>");
        x.end_role = special("<|end_of_role|>");
        return x;
    }();
    return v;
}

using Shapes = std::map<std::string, std::vector<int64_t>>;
using Replaced = std::map<std::string, std::pair<ggml_type, std::vector<int64_t>>>;

// The defaults give a model that is small but consistent in its widths. A test changes single
// fields before calling build_tiny, which derives the dependent sizes from them: head widths,
// feed-forward widths and the projector's input width.
struct TinySpec {
    int32_t enc_layers = 3, hidden = 8, heads = 2, bins = 16, ctc = 6, ff_mult = 2, kernel = 3, expansion = 2;
    int32_t max_pos_emb = 6, context = 5;
    // Each entry adds one more encoder width to what the projector's cross-attention reads: one
    // entry with hidden = 8 makes it 8 * (1 + 1) = 16. An empty list leaves the key out of the
    // file and the width at 8.
    std::vector<int32_t> cat = {2};
    int32_t prj_layers = 1, prj_hidden = 8, prj_inter = 16, prj_heads = 2, window = 6, downsample = 2;
    // The head width is h / n_heads in integer division, here 16 / 4 = 4, so h should stay a
    // multiple of n_heads. With n_kv = 2 the key and value matrices are 2 * 4 = 8 wide.
    int32_t dec_layers = 2, h = 16, inter = 24, n_heads = 4, n_kv = 2, max_pos = 640;
    float emb_mult = 2.0f, logits_scaling = 1.5f, attn_mult = 0.3f, residual_mult = 0.7f;
    bool tied = false;
    bool chat = true;       // a chat template with the role markers
    bool word_timestamps = true;
    std::string variant;    // stt.variant, none when empty
    // Called at the very end of build_tiny with the filled builder, so a test's own settings come
    // after all the regular ones. An empty function is skipped.
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    // Keyed by the full tensor name, including ".weight" or ".bias". A name the builder doesn't
    // write has no effect, since entries are only looked up when a tensor is added.
    Replaced replaced;
    // The rows are multiplied by 1 + eos_gain, so 0 leaves them as drawn and 1 doubles them.
    float eos_gain = 0.0f;  // scales the eos rows of the embedding and the head
    uint64_t seed = 41;
};

// Writes the tensors of a tiny model: random values from a running seed, a replaced entry
// written with its own type and shape, the written shapes kept for the reference program.
struct TensorWriter {
    gguf_writer::GgufBuilder & b;
    // A reference to the spec's map, not a copy: the spec has to outlive the writer.
    const Replaced & replaced;
    // May be null, in which case no shapes are recorded.
    Shapes * shapes;
    uint64_t seed;

    // The seed is raised before each draw, so no two tensors share values and the same spec gives
    // the same file again. The values therefore depend on the order of the calls: adding or moving
    // a tensor changes the ones after it.
    std::vector<float> values(size_t n, float scale) { return gguf_writer::random_values(++seed, n, scale); }
    void add(const std::string & name, std::vector<int64_t> ne, std::vector<float> vals) {
        // A replaced tensor drops the values passed in and draws its own under a further seed.
        // That uses up one seed more than a plain tensor, so all later tensors get other values
        // than in the model without the replacement.
        if (auto it = replaced.find(name); it != replaced.end()) {
            b.add_random_tensor(name, it->second.first, it->second.second, ++seed, 0.3f);
            // The replacement's shape is recorded, not the requested one, so the map describes
            // what the file really holds.
            if (shapes != nullptr) (*shapes)[name] = it->second.second;
            return;
        }
        b.add_tensor(name, GGML_TYPE_F32, ne, vals);
        if (shapes != nullptr) (*shapes)[name] = ne;
    }
    // The element count is the product of the dimensions; ggml order puts the fastest-running one
    // first.
    void rnd(const std::string & name, std::vector<int64_t> ne, float scale) {
        size_t n = 1;
        for (int64_t x : ne) n *= static_cast<size_t>(x);
        add(name, ne, values(n, scale));
    }
    // Values around one, for scales and variances: drawn around zero they would wipe out or flip a
    // normalised signal, and a variance could turn negative.
    void ones_plus(const std::string & name, int64_t n) {
        std::vector<float> vals = values(static_cast<size_t>(n), 0.2f);
        for (float & x : vals) x += 1.0f;
        add(name, {n}, vals);
    }
    void norm(const std::string & name, int64_t n) {
        ones_plus(name + ".weight", n);
        rnd(name + ".bias", {n}, 0.1f);
    }
    // A matrix is stored as {in, out}: one row of `in` values for each output, which is the order
    // ggml's matrix product expects.
    void linear(const std::string & name, int64_t in, int64_t out, float scale) {
        rnd(name + ".weight", {in, out}, scale);
        rnd(name + ".bias", {out}, 0.1f);
    }
};

// The vocabulary keys both Granite families write.
inline void write_vocab(gguf_writer::GgufBuilder & b) {
    const Vocab & v = vocab();
    b.set_string("tokenizer.ggml.model", "gpt2");
    b.set_string("tokenizer.ggml.pre", "granite");
    b.set_string_array("tokenizer.ggml.tokens", v.pieces);
    b.set_string_array("tokenizer.ggml.merges", v.merges);
    // Only the eos id is written here; a family that needs the audio token's id writes it under
    // its own key.
    b.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(v.eos));
}

// The front-end keys both Granite families write.
inline void write_frontend(gguf_writer::GgufBuilder & b, int32_t bins) {
    b.set_string("stt.frontend.type", "mel");
    b.set_u32("stt.frontend.num_mels", static_cast<uint32_t>(bins));
    b.set_u32("stt.frontend.sample_rate", 16000);
    b.set_u32("stt.frontend.n_fft", 512);
    // At 16 kHz the window of 400 samples is 25 ms and the hop of 160 is 10 ms, so the encoder's
    // stacked pair of mel frames covers a step of 20 ms.
    b.set_u32("stt.frontend.win_length", 400);
    b.set_u32("stt.frontend.hop_length", 160);
    b.set_string("stt.frontend.window", "hann");
    b.set_string("stt.frontend.normalize", "per_utterance");
}

// One conformer block under prefix q (ending in '.'); with `underscores` the sub-layer names
// join with '_' ("ff1_up") as the non-autoregressive family names them, else with '.'.
inline void write_encoder_block(TensorWriter & w, const std::string & q, int64_t H, int64_t F, int64_t C, int64_t ehd,
                                int32_t kernel, int32_t max_pos_emb, bool underscores) {
    // Only the first dot is replaced, so "attn.rel_pos_emb" becomes "attn_rel_pos_emb" and
    // "conv.bn" becomes "conv_bn". The name passed in must contain a dot, as find() would
    // otherwise return npos and the index would be out of range. The suffixes ".weight" and
    // ".bias" are added afterwards and keep their dot.
    const auto n = [&](std::string sub) {
        if (underscores) sub[sub.find('.')] = '_';
        return q + sub;
    };
    w.norm(q + "norm_ff1", H);
    w.linear(n("ff1.up"), H, F, 0.4f);
    w.linear(n("ff1.down"), F, H, 0.4f);
    w.norm(q + "norm_attn", H);
    w.rnd(n("attn.q") + ".weight", {H, H}, 0.5f);
    // One matrix yields keys and values together, hence twice the width.
    w.rnd(n("attn.kv") + ".weight", {H, 2 * H}, 0.5f);
    w.linear(n("attn.out"), H, H, 0.4f);
    // One row per clipped relative distance from -max_pos_emb to +max_pos_emb: 13 rows for 6.
    w.rnd(n("attn.rel_pos_emb") + ".weight", {ehd, 2LL * max_pos_emb + 1}, 0.5f);
    w.norm(q + "norm_conv", H);
    // Twice the channels the depthwise step takes, because the gated linear unit between them
    // halves the count.
    w.rnd(n("conv.pointwise1") + ".weight", {1, H, 2 * C}, 0.4f);
    w.rnd(n("conv.pointwise1") + ".bias", {2 * C}, 0.1f);
    // The middle dimension is 1 because each depthwise filter sees a single channel.
    w.rnd(n("conv.depthwise") + ".weight", {kernel, 1, C}, 0.5f);
    w.ones_plus(n("conv.bn") + ".weight", C);
    w.rnd(n("conv.bn") + ".bias", {C}, 0.1f);
    w.rnd(n("conv.bn") + ".running_mean", {C}, 0.2f);
    // A variance is divided by, under a root, so it is drawn around one instead of around zero.
    w.ones_plus(n("conv.bn") + ".running_var", C);
    w.rnd(n("conv.pointwise2") + ".weight", {1, C, H}, 0.4f);
    w.rnd(n("conv.pointwise2") + ".bias", {H}, 0.1f);
    w.norm(q + "norm_ff2", H);
    w.linear(n("ff2.up"), H, F, 0.4f);
    w.linear(n("ff2.down"), F, H, 0.4f);
    w.norm(q + "norm_post", H);
}

// The decoder blocks and the output norm of both families.
inline void write_decoder_blocks(TensorWriter & w, int32_t layers, int64_t h, int64_t n_heads, int64_t n_kv, int64_t hd,
                                 int64_t inter) {
    for (int32_t i = 0; i < layers; ++i) {
        const std::string q = "dec.blocks." + std::to_string(i) + ".";
        // The decoder's norms have a scale and no bias, as RMS norms do.
        w.ones_plus(q + "norm_attn.weight", h);
        w.ones_plus(q + "norm_ffn.weight", h);
        w.rnd(q + "attn.q.weight", {h, n_heads * hd}, 0.4f);
        // With fewer key and value heads than query heads, these two are narrower than q: 2 * 4 =
        // 8 against 4 * 4 = 16 at the defaults.
        w.rnd(q + "attn.k.weight", {h, n_kv * hd}, 0.4f);
        w.rnd(q + "attn.v.weight", {h, n_kv * hd}, 0.4f);
        w.rnd(q + "attn.o.weight", {n_heads * hd, h}, 0.4f);
        w.rnd(q + "ffn.gate.weight", {h, inter}, 0.4f);
        w.rnd(q + "ffn.up.weight", {h, inter}, 0.4f);
        w.rnd(q + "ffn.down.weight", {inter, h}, 0.4f);
    }
    w.ones_plus("dec.output_norm.weight", h);
}

// Writes the keys first and then the tensors, both from the same spec, so that the sizes announced
// in the keys match the shapes stored. The caller still has to write the builder to a file.
inline void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s, Shapes * shapes = nullptr) {
    const Vocab & v = vocab();
    const int32_t V = static_cast<int32_t>(v.pieces.size());
    b.set_string("general.architecture", "granite_speech");
    if (!s.variant.empty()) b.set_string("stt.variant", s.variant);
    write_vocab(b);
    if (s.chat)
        b.set_string("tokenizer.chat_template",
                     "{% for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>{{ m.content }}"
                     "<|end_of_text|>\n{% endfor %}");
    b.set_bool("stt.capability.word_timestamps", s.word_timestamps);
    b.set_string_array("stt.translation.target_languages", {"de", "de-DE", "fr"});
    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
    for (const auto & [k, val] : std::vector<std::pair<std::string, int32_t>>{
             {"n_layers", s.enc_layers}, {"hidden", s.hidden}, {"n_heads", s.heads},
             {"head_dim", s.hidden / s.heads}, {"input_dim", 2 * s.bins}, {"output_dim", s.ctc},
             {"feedforward_mult", s.ff_mult}, {"conv_kernel_size", s.kernel}, {"conv_expansion", s.expansion},
             {"max_pos_emb", s.max_pos_emb}, {"context_size", s.context}})
        b.set_u32(e + k, static_cast<uint32_t>(val));
    if (!s.cat.empty()) b.set_i32_array(e + "cat_hidden_layers", s.cat);
    // The final encoder output plus one captured layer per cat entry, joined along the width; the
    // projector's k and v matrices below take this as their input size.
    const int32_t E = s.hidden * (1 + static_cast<int32_t>(s.cat.size()));
    for (const auto & [k, val] : std::vector<std::pair<std::string, int32_t>>{
             {"n_layers", s.prj_layers}, {"hidden", s.prj_hidden}, {"intermediate", s.prj_inter},
             {"n_heads", s.prj_heads}, {"encoder_hidden_size", E}, {"cross_attn_frequency", 1}, {"max_pos_emb", 2048}})
        b.set_u32(p + k, static_cast<uint32_t>(val));
    b.set_string(p + "hidden_act", "gelu");
    b.set_f32(p + "layer_norm_eps", 1e-12f);
    b.set_string(p + "position_embedding_type", "absolute");
    const int32_t hd = s.h / s.n_heads;
    for (const auto & [k, val] : std::vector<std::pair<std::string, int32_t>>{
             {"n_layers", s.dec_layers}, {"hidden_size", s.h}, {"intermediate_size", s.inter},
             {"n_heads", s.n_heads}, {"n_kv_heads", s.n_kv}, {"head_dim", hd},
             {"max_position_embeddings", s.max_pos}, {"vocab_size", V}})
        b.set_u32(d + k, static_cast<uint32_t>(val));
    b.set_string(d + "hidden_act", "silu");
    b.set_f32(d + "rms_norm_eps", 1e-5f);
    b.set_f32(d + "rope_theta", 10000.0f);
    b.set_bool(d + "tie_word_embeddings", s.tied);
    b.set_f32(d + "embedding_multiplier", s.emb_mult);
    b.set_f32(d + "logits_scaling", s.logits_scaling);
    b.set_f32(d + "attention_multiplier", s.attn_mult);
    b.set_f32(d + "residual_multiplier", s.residual_mult);
    b.set_u32("stt.granite.audio_token_id", static_cast<uint32_t>(v.audio));
    b.set_u32("stt.granite.downsample_rate", static_cast<uint32_t>(s.downsample));
    b.set_u32("stt.granite.window_size", static_cast<uint32_t>(s.window));
    write_frontend(b, s.bins);
    b.set_f32("stt.frontend.dither", 0.0f);
    b.set_f32("stt.frontend.pre_emphasis", 0.0f);
    b.set_f32("stt.frontend.f_min", 0.0f);
    b.set_f32("stt.frontend.f_max", 8000.0f);

    // Everything from here on draws from this one writer's running seed, so the order of the calls
    // is part of the fixture.
    TensorWriter w{b, s.replaced, shapes, s.seed};
    const auto rnd = [&](const std::string & name, std::vector<int64_t> ne, float scale) { w.rnd(name, ne, scale); };
    const auto norm = [&](const std::string & name, int64_t n) { w.norm(name, n); };
    const auto linear = [&](const std::string & name, int64_t in, int64_t out, float scale) {
        w.linear(name, in, out, scale);
    };
    const int64_t H = s.hidden, F = H * s.ff_mult, C = H * s.expansion, ehd = H / s.heads;
    linear("enc.input_linear", 2 * s.bins, H, 0.3f);
    linear("enc.ctc_proj", H, s.ctc, 0.5f);
    linear("enc.ctc_bypass", s.ctc, H, 0.5f);
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        write_encoder_block(w, "enc.blocks." + std::to_string(i) + ".", H, F, C, ehd, s.kernel, s.max_pos_emb, false);
    }
    const int64_t ph = s.prj_hidden;
    // Three queries, equal to window / downsample = 6 / 2 at the defaults. The 3 is a literal and
    // doesn't follow the spec.
    rnd("proj.query", {ph, 3, 1}, 1.0f);
    linear("proj.linear", ph, s.h, 0.5f);
    norm("proj.qformer.final_norm", ph);
    for (int32_t i = 0; i < s.prj_layers; ++i) {
        const std::string q = "proj.qformer.blocks." + std::to_string(i) + ".";
        for (const char * n : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out"}) linear(q + n, ph, ph, 0.5f);
        norm(q + "norm_self_attn", ph);
        linear(q + "cross_attn.q", ph, ph, 0.5f);
        // Keys and values read the encoder's joined width E, while the queries stay in the
        // projector's own width.
        linear(q + "cross_attn.k", E, ph, 0.5f);
        linear(q + "cross_attn.v", E, ph, 0.5f);
        linear(q + "cross_attn.out", ph, ph, 0.5f);
        norm(q + "norm_cross_attn", ph);
        linear(q + "ffn.up", ph, s.prj_inter, 0.4f);
        linear(q + "ffn.down", s.prj_inter, ph, 0.4f);
        norm(q + "norm_ffn", ph);
    }
    // Drawn by hand rather than through rnd(), because the eos row is scaled before the tensor is
    // added.
    std::vector<float> emb = w.values(static_cast<size_t>(s.h * V), 1.0f);
    // Token t's row starts at t * h: for eos 268 and h = 16 these are the values 4288 to 4303.
    for (int64_t c = 0; c < s.h; ++c) emb[static_cast<size_t>(v.eos * s.h + c)] *= 1.0f + s.eos_gain;
    w.add("dec.token_embd.weight", {s.h, V}, emb);
    write_decoder_blocks(w, s.dec_layers, s.h, s.n_heads, s.n_kv, hd, s.inter);
    // A tied model has no output matrix in the file; the embedding serves as the head, and its eos
    // row is already scaled.
    if (!s.tied) {
        std::vector<float> out = w.values(static_cast<size_t>(s.h * V), 1.0f);
        for (int64_t c = 0; c < s.h; ++c) out[static_cast<size_t>(v.eos * s.h + c)] *= 1.0f + s.eos_gain;
        w.add("dec.output.weight", {s.h, V}, out);
    }
    if (s.tweak) s.tweak(b);
}

}  // namespace orvi::testing::granite
