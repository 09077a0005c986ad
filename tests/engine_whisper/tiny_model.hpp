// Tiny random-weight Whisper models for the tests: one set of seeded weights written as a GGUF
// file and as an older single-file model, so both loaders can be compared against each other
// and against the Python oracle (which reads the stored values).
#pragma once

#include "gguf_writer.hpp"
#include "mel.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace whisper_test {

struct Geometry {
    int n_vocab = 51865;
    int d = 64;
    int heads = 4;
    int enc_layers = 2;
    int dec_layers = 2;
    int ffn = 256;  // 4 x d, as the older format implies
    int n_audio_ctx = 1500;
    int n_text_ctx = 448;
    int mels = 80;
    float scale = 0.08f;
    // Scripted decoder: the final norm outputs a constant unit vector, so every step's raw
    // logits are channel 0 of the token embeddings, set from script_logit (ids it leaves at
    // -30). Greedy decoding then follows the token rules deterministically.
    bool scripted = false;
    ggml_type matrix_type = GGML_TYPE_F32;  // linear weights and the token embedding
    // Writes those matrices in single precision holding the values matrix_type rounds them to.
    bool matrices_as_f32 = false;
};

// Channel-0 embedding values of the scripted decoder: "a" (97) ahead of end of text, a first
// timestamp <|0.00|>, and <|28.00|> strong enough to close a pair.
inline float script_logit(int id, int eot, int ts_begin, int sot) {
    if (id == 97) return 6.0f;
    if (id == eot) return 5.5f;
    if (id == ts_begin) return 1.0f;
    if (id == ts_begin + 1400) return 7.0f;
    if (id == sot + 3) return -1.0f;  // "de" wins language detection
    return -30.0f;
}

inline bool multilingual(const Geometry & g) { return g.n_vocab >= 51865; }

// (file name in the older format, canonical name, ne) for every weight, in writing order.
struct WeightSpec {
    std::string bin_name;
    std::string name;
    std::vector<int64_t> ne;
    bool bias = false;  // norms and biases: small values around 0 (norm weights around 1)
};

inline std::vector<WeightSpec> weight_specs(const Geometry & g) {
    const int64_t D = g.d, F = g.ffn;
    std::vector<WeightSpec> out = {
        {"encoder.positional_embedding", "enc.pos_emb.weight", {D, g.n_audio_ctx}},
        {"encoder.conv1.weight", "enc.conv.0.weight", {3, g.mels, D}},
        {"encoder.conv1.bias", "enc.conv.0.bias", {D}, true},
        {"encoder.conv2.weight", "enc.conv.1.weight", {3, D, D}},
        {"encoder.conv2.bias", "enc.conv.1.bias", {D}, true},
        {"encoder.ln_post.weight", "enc.final_norm.weight", {D}, true},
        {"encoder.ln_post.bias", "enc.final_norm.bias", {D}, true},
        {"decoder.positional_embedding", "dec.pos_emb.weight", {D, g.n_text_ctx}},
        {"decoder.token_embedding.weight", "dec.token_embd.weight", {D, g.n_vocab}},
        {"decoder.ln.weight", "dec.final_norm.weight", {D}, true},
        {"decoder.ln.bias", "dec.final_norm.bias", {D}, true},
    };
    auto add = [&](const std::string & bin, const std::string & can, std::vector<int64_t> ne, bool bias = false) {
        out.push_back({bin, can, std::move(ne), bias});
    };
    for (int i = 0; i < g.enc_layers; ++i) {
        const std::string b = "encoder.blocks." + std::to_string(i) + ".", c = "enc.blocks." + std::to_string(i) + ".";
        add(b + "attn_ln.weight", c + "norm_attn.weight", {D}, true);
        add(b + "attn_ln.bias", c + "norm_attn.bias", {D}, true);
        add(b + "attn.query.weight", c + "attn.q.weight", {D, D});
        add(b + "attn.query.bias", c + "attn.q.bias", {D}, true);
        add(b + "attn.key.weight", c + "attn.k.weight", {D, D});
        add(b + "attn.value.weight", c + "attn.v.weight", {D, D});
        add(b + "attn.value.bias", c + "attn.v.bias", {D}, true);
        add(b + "attn.out.weight", c + "attn.out.weight", {D, D});
        add(b + "attn.out.bias", c + "attn.out.bias", {D}, true);
        add(b + "mlp_ln.weight", c + "norm_ffn.weight", {D}, true);
        add(b + "mlp_ln.bias", c + "norm_ffn.bias", {D}, true);
        add(b + "mlp.0.weight", c + "ffn.fc1.weight", {D, F});
        add(b + "mlp.0.bias", c + "ffn.fc1.bias", {F}, true);
        add(b + "mlp.2.weight", c + "ffn.fc2.weight", {F, D});
        add(b + "mlp.2.bias", c + "ffn.fc2.bias", {D}, true);
    }
    for (int i = 0; i < g.dec_layers; ++i) {
        const std::string b = "decoder.blocks." + std::to_string(i) + ".", c = "dec.blocks." + std::to_string(i) + ".";
        for (const auto & [bp, cp] : {std::pair<std::string, std::string>{"attn", "self_attn"}, {"cross_attn", "cross_attn"}}) {
            const std::string ln = bp == "attn" ? "attn_ln" : "cross_attn_ln";
            const std::string norm = bp == "attn" ? "norm_self" : "norm_cross";
            add(b + ln + ".weight", c + norm + ".weight", {D}, true);
            add(b + ln + ".bias", c + norm + ".bias", {D}, true);
            add(b + bp + ".query.weight", c + cp + ".q.weight", {D, D});
            add(b + bp + ".query.bias", c + cp + ".q.bias", {D}, true);
            add(b + bp + ".key.weight", c + cp + ".k.weight", {D, D});
            add(b + bp + ".value.weight", c + cp + ".v.weight", {D, D});
            add(b + bp + ".value.bias", c + cp + ".v.bias", {D}, true);
            add(b + bp + ".out.weight", c + cp + ".out.weight", {D, D});
            add(b + bp + ".out.bias", c + cp + ".out.bias", {D}, true);
        }
        add(b + "mlp_ln.weight", c + "norm_ffn.weight", {D}, true);
        add(b + "mlp_ln.bias", c + "norm_ffn.bias", {D}, true);
        add(b + "mlp.0.weight", c + "ffn.fc1.weight", {D, F});
        add(b + "mlp.0.bias", c + "ffn.fc1.bias", {F}, true);
        add(b + "mlp.2.weight", c + "ffn.fc2.weight", {F, D});
        add(b + "mlp.2.bias", c + "ffn.fc2.bias", {D}, true);
    }
    return out;
}

// Special ids of the geometry's vocabulary size (English-only or multilingual).
struct Ids {
    int eot, sot, prev, nospeech, notimestamps, translate, transcribe, ts_begin;
};
inline Ids ids_for(const Geometry & g) {
    if (!multilingual(g)) return {50256, 50257, 50360, 50361, 50362, -1, -1, 50363};
    const int v = g.n_vocab;
    return {50257, 50258, v - 1504, v - 1503, v - 1502, v - 1507, v - 1506, v - 1501};
}

// Byte-level vocabulary: the 256 byte pieces, filler pieces up to eot, then the special texts.
inline std::vector<std::string> gguf_vocab(const Geometry & g, const std::vector<std::string> & langs) {
    static const char * kBytes = nullptr;
    (void)kBytes;
    std::vector<std::string> v;
    // Byte-level pieces of bytes 0..255 in the gpt2 mapping.
    for (int b = 0; b < 256; ++b) {
        int cp;
        if ((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255)) {
            cp = b;
        } else {
            int n = 0;
            for (int c = 0; c < b; ++c)
                if (!((c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174 && c <= 255))) ++n;
            cp = 256 + n;
        }
        std::string s;
        if (cp < 0x80) s += static_cast<char>(cp);
        else {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
        v.push_back(s);
    }
    const Ids ids = ids_for(g);
    v.push_back("\xC4\xA0t");  // " t"
    v.push_back("he");
    v.push_back("\xC4\xA0the");
    while (static_cast<int>(v.size()) < ids.eot) v.push_back("<filler" + std::to_string(v.size()) + ">");
    v.resize(static_cast<size_t>(g.n_vocab));
    auto put = [&](int id, const std::string & s) {
        if (id >= 0 && id < g.n_vocab) v[static_cast<size_t>(id)] = s;
    };
    put(ids.eot, "<|endoftext|>");
    put(ids.sot, "<|startoftranscript|>");
    for (size_t i = 0; i < langs.size(); ++i) put(ids.sot + 1 + static_cast<int>(i), "<|" + langs[i] + "|>");
    put(ids.translate, "<|translate|>");
    put(ids.transcribe, "<|transcribe|>");
    put(ids.prev, "<|startofprev|>");
    put(ids.nospeech, "<|nospeech|>");
    put(ids.notimestamps, "<|notimestamps|>");
    for (int i = 0; i <= 1500; ++i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
        put(ids.ts_begin + i, buf);
    }
    for (int i = 0; i < g.n_vocab; ++i)
        if (v[static_cast<size_t>(i)].empty()) v[static_cast<size_t>(i)] = "<unused" + std::to_string(i) + ">";
    return v;
}

inline std::vector<float> hann_periodic(int n) {
    std::vector<float> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(i * (2.0 * M_PI / n))));
    return w;
}

// The hyperparameter, front-end and capability keys of the geometry.
inline void fill_hparam_keys(gguf_writer::GgufBuilder & b, const Geometry & g) {
    const Ids ids = ids_for(g);
    b.set_string("general.architecture", "whisper");
    b.set_u32("stt.whisper.encoder.n_layers", g.enc_layers);
    b.set_u32("stt.whisper.encoder.d_model", g.d);
    b.set_u32("stt.whisper.encoder.n_heads", g.heads);
    b.set_u32("stt.whisper.encoder.ffn_dim", g.ffn);
    b.set_u32("stt.whisper.encoder.num_mel_bins", g.mels);
    b.set_u32("stt.whisper.encoder.max_source_positions", g.n_audio_ctx);
    b.set_string("stt.whisper.encoder.activation", "gelu");
    b.set_u32("stt.whisper.decoder.n_layers", g.dec_layers);
    b.set_u32("stt.whisper.decoder.d_model", g.d);
    b.set_u32("stt.whisper.decoder.n_heads", g.heads);
    b.set_u32("stt.whisper.decoder.ffn_dim", g.ffn);
    b.set_u32("stt.whisper.decoder.max_target_positions", g.n_text_ctx);
    b.set_u32("stt.whisper.decoder.vocab_size", g.n_vocab);
    b.set_string("stt.whisper.decoder.activation", "gelu");
    b.set_u32("stt.whisper.decoder_start_token_id", ids.sot);
    b.set_u32("stt.whisper.no_timestamps_token_id", ids.notimestamps);
    b.set_u32("stt.whisper.prev_sot_token_id", ids.prev);
    if (multilingual(g)) {
        b.set_u32("stt.whisper.transcribe_token_id", ids.transcribe);
        b.set_u32("stt.whisper.translate_token_id", ids.translate);
    }
    b.set_i32_array("stt.whisper.suppress_tokens", {1, 2, 7});
    b.set_i32_array("stt.whisper.begin_suppress_tokens", {220, ids.eot});
    b.set_string("stt.frontend.type", "mel");
    b.set_u32("stt.frontend.num_mels", g.mels);
    b.set_u32("stt.frontend.sample_rate", 16000);
    b.set_u32("stt.frontend.n_fft", 400);
    b.set_u32("stt.frontend.win_length", 400);
    b.set_u32("stt.frontend.hop_length", 160);
    b.set_string("stt.frontend.window", "hann_periodic");
    b.set_string("stt.frontend.normalize", "whisper_logmel");
    b.set_u32("stt.frontend.n_samples", 480000);
    b.set_u32("stt.frontend.nb_max_frames", 3000);
    b.set_bool("stt.capability.lang_detect", multilingual(g));
    b.set_bool("stt.capability.translate", multilingual(g));
    b.set_bool("stt.capability.timestamps", true);
}

// Fills the builder with the keys, the tokenizer and seeded weights of the geometry.
inline void fill_gguf(gguf_writer::GgufBuilder & b, const Geometry & g, uint64_t seed = 7) {
    const Ids ids = ids_for(g);
    std::vector<std::string> langs;
    if (multilingual(g)) langs = {"en", "zh", "de"};
    fill_hparam_keys(b, g);
    if (!langs.empty()) b.set_string_array("general.languages", langs);
    b.set_string("tokenizer.ggml.model", "gpt2");
    b.set_string("tokenizer.ggml.pre", "whisper");
    b.set_string_array("tokenizer.ggml.tokens", gguf_vocab(g, langs));
    b.set_string_array("tokenizer.ggml.merges", {"\xC4\xA0 t", "h e", "\xC4\xA0t he"});
    b.set_u32("tokenizer.ggml.eos_token_id", ids.eot);
    b.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {201, g.mels},
                 transcribe::slaney_mel_filterbank(16000, 400, g.mels, 0.0, 8000.0));
    b.add_tensor("frontend.window", GGML_TYPE_F32, {400}, hann_periodic(400));
    uint64_t s = seed;
    for (const WeightSpec & w : weight_specs(g)) {
        if (g.scripted && (w.name == "dec.final_norm.weight" || w.name == "dec.final_norm.bias")) {
            std::vector<float> v(static_cast<size_t>(g.d), 0.0f);
            if (w.name == "dec.final_norm.bias") v[0] = 1.0f;
            b.add_tensor(w.name, GGML_TYPE_F32, w.ne, v);
            continue;
        }
        if (g.scripted && w.name == "dec.token_embd.weight") {
            std::vector<float> v = gguf_writer::random_values(s++, static_cast<size_t>(g.d) * g.n_vocab, g.scale);
            for (int id = 0; id < g.n_vocab; ++id)
                v[static_cast<size_t>(id) * g.d] = script_logit(id, ids.eot, ids.ts_begin, ids.sot);
            b.add_tensor(w.name, GGML_TYPE_F32, w.ne, v);
            continue;
        }
        const bool norm_weight = w.bias && w.name.find("norm") != std::string::npos &&
                                 w.name.find(".weight") != std::string::npos;
        if (norm_weight) {
            std::vector<float> v = gguf_writer::random_values(s++, static_cast<size_t>(w.ne[0]), 0.1f);
            for (float & x : v) x += 1.0f;
            b.add_tensor(w.name, GGML_TYPE_F32, w.ne, v);
        } else {
            const bool matrix = w.ne.size() == 2 && w.name.find("pos_emb") == std::string::npos;
            const float scale = w.bias ? 0.05f : g.scale;
            if (matrix && g.matrices_as_f32) {
                gguf_writer::GgufBuilder rounded;
                b.add_tensor(w.name, GGML_TYPE_F32, w.ne,
                             rounded.add_random_tensor(w.name, g.matrix_type, w.ne, s++, scale));
            } else {
                b.add_random_tensor(w.name, matrix ? g.matrix_type : GGML_TYPE_F32, w.ne, s++, scale);
            }
        }
    }
}

// The same weights in the older single-file format (raw-bytes vocabulary of eot entries).
inline bool write_legacy(const std::string & path, const Geometry & g, const gguf_writer::GgufBuilder & b) {
    std::ofstream f(path, std::ios::binary);
    auto i32 = [&](int32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    i32(0x67676D6C);
    for (int v : {g.n_vocab, g.n_audio_ctx, g.d, g.heads, g.enc_layers, g.n_text_ctx, g.d, g.heads, g.dec_layers, g.mels, 0})
        i32(v);
    i32(g.mels);
    i32(201);
    const std::vector<float> * fb = b.values("frontend.mel_filterbank");
    f.write(reinterpret_cast<const char *>(fb->data()), static_cast<std::streamsize>(fb->size() * 4));
    const int n_tokens = ids_for(g).eot;
    i32(n_tokens);
    for (int i = 0; i < n_tokens; ++i) {
        std::string t = i < 256 ? std::string(1, static_cast<char>(i)) : "tok" + std::to_string(i);
        i32(static_cast<int32_t>(t.size()));
        f.write(t.data(), static_cast<std::streamsize>(t.size()));
    }
    for (const WeightSpec & w : weight_specs(g)) {
        std::vector<int64_t> ne = w.ne;
        // Convolution biases are stored as [1, D] in this format.
        if (w.bin_name == "encoder.conv1.bias" || w.bin_name == "encoder.conv2.bias") ne = {1, w.ne[0]};
        i32(static_cast<int32_t>(ne.size()));
        i32(static_cast<int32_t>(w.bin_name.size()));
        i32(0);
        for (int64_t e : ne) i32(static_cast<int32_t>(e));
        f.write(w.bin_name.data(), static_cast<std::streamsize>(w.bin_name.size()));
        const std::vector<float> * v = b.values(w.name);
        f.write(reinterpret_cast<const char *>(v->data()), static_cast<std::streamsize>(v->size() * 4));
    }
    return static_cast<bool>(f);
}

}  // namespace whisper_test
