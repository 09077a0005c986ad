// Whisper models at the catalogue's geometries with random weights: whisper-small (12 + 12
// layers of width 768, 12 heads, 80 mel bins, 51,865 tokens) and whisper-large-v3 (32 + 32
// layers of width 1280, 20 heads, 128 mel bins, 51,866 tokens), their linear layers in the
// catalogue packages' quantisation. Every product of the geometry is computed as in a trained
// model; only the decoder's final norm is fixed (weight 0, bias the first unit vector), so each
// step's logits are column 0 of the token embedding: the first step says "a" (end of text is
// suppressed there), the second ends the text. One window costs the encoder over 30 s, the
// prompt and two decoder steps, whatever the audio. (With a random decoder every window's mean
// log-probability lies far below the fallback threshold, so it runs all six temperatures to the
// 256-step cap: longer than the dictation run's local limit of 30 s on two processors.)
#pragma once

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine_bench_model.hpp"
#include "engine_whisper/tiny_model.hpp"

namespace bench_model::whisper {

struct Geometry {
    int layers = 12, d = 768, heads = 12, ffn = 3072, mels = 80, vocab = 51865;
    ggml_type matrix = GGML_TYPE_Q4_K;
};

inline Geometry small_geometry() { return {}; }
inline Geometry large_v3_geometry() { return {32, 1280, 20, 5120, 128, 51866, GGML_TYPE_Q5_K}; }

inline whisper_test::Geometry test_geometry(const Geometry & g) {
    whisper_test::Geometry t;
    t.n_vocab = g.vocab;
    t.d = g.d;
    t.heads = g.heads;
    t.enc_layers = g.layers;
    t.dec_layers = g.layers;
    t.ffn = g.ffn;
    t.mels = g.mels;
    return t;
}

// Bytes of the tensor data with room for the tensors' headers.
inline size_t data_bytes(const Geometry & g) {
    const whisper_test::Geometry t = test_geometry(g);
    size_t total = size_t{64} << 20;
    for (const auto & w : whisper_test::weight_specs(t)) {
        const bool matrix = w.ne.size() == 2 && w.name.find("pos_emb") == std::string::npos;
        const ggml_type type = matrix ? g.matrix : (w.ne.size() == 3 ? GGML_TYPE_F16 : GGML_TYPE_F32);
        size_t rows = 1;
        for (size_t i = 1; i < w.ne.size(); ++i) rows *= static_cast<size_t>(w.ne[i]);
        total += ggml_row_size(type, w.ne[0]) * rows + 1024;
    }
    return total;
}

// Writes the model, its language tokens those of `languages`; false when it could not be written.
inline bool write_model(const Geometry & g, const std::vector<std::string> & languages, const std::string & path) {
    const whisper_test::Geometry t = test_geometry(g);
    const whisper_test::Ids ids = whisper_test::ids_for(t);
    ModelWriter w(data_bytes(g));
    gguf_context * k = w.gguf();
    auto u32 = [&](const char * key, int v) { gguf_set_val_u32(k, key, static_cast<uint32_t>(v)); };
    auto i32s = [&](const char * key, std::vector<int32_t> v) { gguf_set_arr_data(k, key, GGUF_TYPE_INT32, v.data(), v.size()); };
    auto strs = [&](const char * key, const std::vector<std::string> & v) {
        std::vector<const char *> ptrs;
        for (const auto & s : v) ptrs.push_back(s.c_str());
        gguf_set_arr_str(k, key, ptrs.data(), ptrs.size());
    };
    gguf_set_val_str(k, "general.architecture", "whisper");
    strs("general.languages", languages);
    for (const char * side : {"encoder", "decoder"}) {
        const std::string p = std::string("stt.whisper.") + side + ".";
        u32((p + "n_layers").c_str(), g.layers);
        u32((p + "d_model").c_str(), g.d);
        u32((p + "n_heads").c_str(), g.heads);
        u32((p + "ffn_dim").c_str(), g.ffn);
        gguf_set_val_str(k, (p + "activation").c_str(), "gelu");
    }
    u32("stt.whisper.encoder.num_mel_bins", g.mels);
    u32("stt.whisper.encoder.max_source_positions", t.n_audio_ctx);
    u32("stt.whisper.decoder.max_target_positions", t.n_text_ctx);
    u32("stt.whisper.decoder.vocab_size", g.vocab);
    u32("stt.whisper.decoder_start_token_id", ids.sot);
    u32("stt.whisper.no_timestamps_token_id", ids.notimestamps);
    u32("stt.whisper.prev_sot_token_id", ids.prev);
    u32("stt.whisper.transcribe_token_id", ids.transcribe);
    u32("stt.whisper.translate_token_id", ids.translate);
    i32s("stt.whisper.suppress_tokens", {1, 2, 7});
    i32s("stt.whisper.begin_suppress_tokens", {220, ids.eot});
    gguf_set_val_str(k, "stt.frontend.type", "mel");
    u32("stt.frontend.num_mels", g.mels);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 400);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    gguf_set_val_str(k, "stt.frontend.window", "hann_periodic");
    gguf_set_val_str(k, "stt.frontend.normalize", "whisper_logmel");
    u32("stt.frontend.n_samples", 480000);
    u32("stt.frontend.nb_max_frames", 3000);
    gguf_set_val_bool(k, "stt.capability.lang_detect", true);
    gguf_set_val_bool(k, "stt.capability.translate", true);
    gguf_set_val_bool(k, "stt.capability.timestamps", true);
    gguf_set_val_str(k, "tokenizer.ggml.model", "gpt2");
    gguf_set_val_str(k, "tokenizer.ggml.pre", "whisper");
    strs("tokenizer.ggml.tokens", whisper_test::gguf_vocab(t, languages));
    strs("tokenizer.ggml.merges", {"\xC4\xA0 t", "h e", "\xC4\xA0t he"});
    u32("tokenizer.ggml.eos_token_id", ids.eot);

    w.put("frontend.mel_filterbank", {201, g.mels}, transcribe::slaney_mel_filterbank(16000, 400, g.mels, 0.0, 8000.0));
    w.put("frontend.window", {400}, whisper_test::hann_periodic(400));
    // Column 0 of the token embedding: "a" first, end of text above it once allowed.
    auto logit = [&](int64_t id, float) {
        if (id == 97) return 6.0f;
        if (id == ids.eot) return 7.0f;
        return -30.0f;
    };
    for (const auto & spec : whisper_test::weight_specs(t)) {
        const auto & name = spec.name;
        if (name == "dec.final_norm.weight") {
            w.vec(name, g.d, 0.0f);
        } else if (name == "dec.final_norm.bias") {
            w.vec(name, g.d, 0.0f, 1.0f);
        } else if (spec.bias) {
            const bool norm_weight = name.find("norm") != std::string::npos && name.find(".weight") != std::string::npos;
            w.vec(name, spec.ne[0], norm_weight ? 1.0f : 0.0f);
        } else if (name == "dec.token_embd.weight") {
            w.mat(name, spec.ne, 0.03f, g.matrix, logit);
        } else if (spec.ne.size() == 3) {
            w.mat(name, spec.ne, 0.05f, GGML_TYPE_F16);
        } else if (name.find("pos_emb") != std::string::npos) {
            w.mat(name, spec.ne, 0.1f, GGML_TYPE_F32);
        } else {
            w.mat(name, spec.ne, 0.03f, g.matrix);
        }
    }
    return gguf_write_to_file(k, path.c_str(), false);
}

}  // namespace bench_model::whisper
