// A tiny random-weight non-autoregressive Granite speech model for the tests and the load
// fuzzer: the byte-level vocabulary of the Granite test model, widths set by TinySpec, and every
// weight the family binds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine_granite/tiny_granite.hpp"
#include "gguf_writer.hpp"

namespace orvi::testing::granite_nar {

using orvi::testing::granite::vocab;

// Describes and writes a complete random-weight model into a GGUF builder, so that a test changes
// a field and gets metadata and tensors that still agree. The spec's numbers are used twice by
// build_tiny, first as keys and then as tensor shapes. Several widths come from integer divisions,
// so overrides must keep hidden divisible by heads, h by n_heads and block by downsample; the
// defaults give 8/2 = 4, 16/4 = 4 and 4/2 = 2. The tweak hook runs last and can make the file
// contradict itself on purpose.
struct TinySpec {
    int32_t enc_layers = 2, hidden = 8, heads = 2, bins = 16, ctc = 6, bpe = 20, pool = 2, blank = 0;
    bool write_blank = true;
    int32_t ff_mult = 2, kernel = 3, expansion = 2, max_pos_emb = 6, context = 5;
    // The number of entries sets the projector's input width: two entries and hidden 8 give 2 * 8
    // = 16. An empty list leaves the key out and counts as one layer.
    std::vector<int32_t> layer_indices = {-1, 1};
    int32_t prj_layers = 1, prj_hidden = 8, mlp_ratio = 2, prj_heads = 2, block = 4, downsample = 2;
    int32_t dec_layers = 2, h = 16, inter = 24, n_heads = 4, n_kv = 2, max_pos = 512;
    float emb_mult = 2.0f, logits_scaling = 1.5f, attn_mult = 0.3f, residual_mult = 0.7f;
    float blank_bias = 0.0f;  // added to the character head's blank class
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    granite::Replaced replaced;
    uint64_t seed = 71;
};

using orvi::testing::granite::Shapes;

// Writes keys first, then tensors, then applies the tweak. A null shapes pointer is the default
// and is handed on to the tensor writer as it is.
inline void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s, Shapes * shapes = nullptr) {
    const auto & v = vocab();
    // Taken from the vocabulary itself, so the vocab_size key and the embedding's row count cannot
    // drift apart.
    const int32_t V = static_cast<int32_t>(v.pieces.size());
    b.set_string("general.architecture", "granite_speech_nar");
    orvi::testing::granite::write_vocab(b);
    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", t = "stt.granite_nar.text.";
    for (const auto & [k, val] : std::vector<std::pair<std::string, int32_t>>{
             {"n_layers", s.enc_layers}, {"hidden", s.hidden}, {"n_heads", s.heads}, {"head_dim", s.hidden / s.heads},
             {"input_dim", 2 * s.bins}, {"output_dim", s.ctc}, {"bpe_output_dim", s.bpe}, {"bpe_pool_window", s.pool},
             {"self_cond_layer", 1}, {"feedforward_mult", s.ff_mult}, {"conv_kernel_size", s.kernel},
             {"conv_expansion", s.expansion}, {"max_pos_emb", s.max_pos_emb}, {"context_size", s.context}})
        b.set_u32(e + k, static_cast<uint32_t>(val));
    // Leaving the key out lets a test load a file that does not name its blank id.
    if (s.write_blank) b.set_u32(e + "bpe_blank_id", static_cast<uint32_t>(s.blank));
    if (!s.layer_indices.empty()) b.set_i32_array(e + "layer_indices", s.layer_indices);
    const int32_t N = s.layer_indices.empty() ? 1 : static_cast<int32_t>(s.layer_indices.size());
    for (const auto & [k, val] : std::vector<std::pair<std::string, int32_t>>{
             {"n_layers", s.prj_layers}, {"hidden", s.prj_hidden}, {"mlp_ratio", s.mlp_ratio}, {"n_heads", s.prj_heads},
             {"encoder_dim", s.hidden}, {"num_encoder_layers", N}, {"block_size", s.block},
             {"downsample_rate", s.downsample}, {"llm_dim", s.h}})
        b.set_u32(p + k, static_cast<uint32_t>(val));
    b.set_f32(p + "layernorm_eps", 1e-5f);
    const int32_t hd = s.h / s.n_heads;
    for (const auto & [k, val] : std::vector<std::pair<std::string, int32_t>>{
             {"n_layers", s.dec_layers}, {"hidden", s.h}, {"intermediate", s.inter}, {"n_heads", s.n_heads},
             {"n_kv_heads", s.n_kv}, {"head_dim", hd}})
        b.set_u32(t + k, static_cast<uint32_t>(val));
    b.set_string(t + "hidden_act", "silu");
    b.set_f32(t + "rms_norm_eps", 1e-5f);
    b.set_f32(t + "rope_theta", 10000.0f);
    b.set_u32(t + "max_position_embeddings", static_cast<uint32_t>(s.max_pos));
    b.set_u32(t + "vocab_size", static_cast<uint32_t>(V));
    b.set_f32(t + "embedding_multiplier", s.emb_mult);
    b.set_f32(t + "logits_scaling", s.logits_scaling);
    b.set_f32(t + "attention_multiplier", s.attn_mult);
    b.set_f32(t + "residual_multiplier", s.residual_mult);
    b.set_u32(t + "bos_id", 0);
    b.set_u32(t + "eos_id", 1);  // the tokenizer's eos replaces it
    b.set_u32(t + "pad_id", static_cast<uint32_t>(v.pad));
    orvi::testing::granite::write_frontend(b, s.bins);
    // The list is fixed at six entries, as many as the default ctc, and does not follow s.ctc.
    b.set_string_array("stt.granite_nar.ctc_chars", {"_", "a", "b", "c", "d", "e"});

    granite::TensorWriter w{b, s.replaced, shapes, s.seed};
    const auto rnd = [&](const std::string & name, std::vector<int64_t> ne, float scale) { w.rnd(name, ne, scale); };
    const auto norm = [&](const std::string & name, int64_t n) { w.norm(name, n); };
    const auto linear = [&](const std::string & name, int64_t in, int64_t out, float scale) {
        w.linear(name, in, out, scale);
    };
    // With the defaults F = 8 * 2 = 16, C = 8 * 2 = 16 and ehd = 8 / 2 = 4, the last being the
    // head_dim written above.
    const int64_t H = s.hidden, F = H * s.ff_mult, C = H * s.expansion, ehd = H / s.heads;
    linear("enc.input_linear", 2 * s.bins, H, 0.3f);
    rnd("enc.ctc_proj.weight", {H, s.ctc}, 0.5f);
    // Weight and bias are written apart instead of through linear, because blank_bias has to be
    // added to entry 0 before the bias is stored. A large positive value makes the blank win more
    // frames.
    std::vector<float> ctc_b = w.values(static_cast<size_t>(s.ctc), 0.1f);
    ctc_b[0] += s.blank_bias;
    w.add("enc.ctc_proj.bias", {s.ctc}, ctc_b);
    linear("enc.ctc_bypass", s.ctc, H, 0.5f);
    // With bpe at 0 the head's tensors are left out, while the bpe_output_dim key is still
    // written, as 0.
    if (s.bpe > 0) linear("enc.ctc_bpe", H, s.bpe, 1.0f);
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        granite::write_encoder_block(w, "enc.blocks." + std::to_string(i) + ".", H, F, C, ehd, s.kernel, s.max_pos_emb,
                                     true);
    }
    // Q is the number of learned queries for a window of block frames: 4 / 2 = 2, so two outputs
    // stand for four frames.
    const int64_t P = s.prj_hidden, Q = s.block / s.downsample;
    linear("prj.layer_projector", H * N, P, 0.5f);
    norm("prj.out_norm", P);
    linear("prj.out_linear", P, s.h, 0.5f);
    rnd("prj.query", {P, Q, 1}, 0.5f);
    rnd("prj.window_positions", {P, s.block, 1}, 0.5f);
    for (int32_t i = 0; i < N; ++i) norm("prj.layer_norms." + std::to_string(i), H);
    for (int32_t i = 0; i < s.prj_layers; ++i) {
        const std::string q = "prj.blocks." + std::to_string(i) + ".";
        norm(q + "norm_attn", P);
        for (const char * n : {"cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o"}) linear(q + n, P, P, 0.5f);
        norm(q + "norm_ffn", P);
        linear(q + "ffn_fc1", P, P * s.mlp_ratio, 0.4f);
        linear(q + "ffn_fc2", P * s.mlp_ratio, P, 0.4f);
    }
    rnd("dec.token_embd.weight", {s.h, V}, 1.0f);
    granite::write_decoder_blocks(w, s.dec_layers, s.h, s.n_heads, s.n_kv, hd, s.inter);
    // Has to stay last, so that a tweak sees the finished builder and nothing written later undoes
    // its change.
    if (s.tweak) s.tweak(b);
}

}  // namespace orvi::testing::granite_nar
