// The Parakeet token-and-duration transducer at the geometry of the 0.6B model (24 layers of
// width 1024, 8 heads, feed-forward 4096, depthwise kernel 9, 128 mel bins, a 2-layer LSTM
// predictor of 640, joint 640, 1025 classes and five durations), written with random weights.
#pragma once

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine_bench_model.hpp"

namespace bench_model::parakeet {

// The defaults describe the 0.6B model. V includes the blank, which takes the last id, so V = 1025
// leaves ids 0 to 1023 for ordinary pieces.
struct Geometry {
    int layers = 24, d = 1024, heads = 8, d_ff = 4096, kernel = 9, channels = 256, mels = 128;
    int H = 640, V = 1025, J = 640;
    std::vector<int32_t> durations = {0, 1, 2, 3, 4};
};

// The values are matched to the shape's fields by position, so their order matters: two swapped
// ints would still compile.
inline bench_model::EncoderShape encoder_shape(const Geometry & g, ggml_type matrix) {
    return {g.layers, g.d, g.heads, g.d_ff, g.kernel, g.channels, g.mels, matrix};
}

// Writes the model with linear layers of `matrix` to `path` (as_f32: in single precision, rounded
// by `matrix`); false when it could not be written.
inline bool write_model(const Geometry & g, ggml_type matrix, const std::string & path, bool as_f32 = false) {
    // Single precision gets the larger budget of 2800 MiB, also when `matrix` only rounds the
    // values. The shift is done in size_t because 2800 << 20 is 2,936,012,800, past the range of a
    // 32-bit int.
    bench_model::ModelWriter w(matrix == GGML_TYPE_F32 || as_f32 ? size_t{2800} << 20 : size_t{1400} << 20);
    w.quantised_as_f32 = as_f32;
    gguf_context * k = w.gguf();
    gguf_set_val_str(k, "general.architecture", "parakeet");
    gguf_set_val_str(k, "tokenizer.ggml.model", "unigram");
    std::vector<std::string> pieces;
    for (int i = 0; i < g.V; ++i) pieces.push_back(i + 1 == g.V ? "<blank>" : "\xE2\x96\x81w" + std::to_string(i));
    std::vector<const char *> ptrs;
    // The pointers borrow from `pieces`, so they are taken only once it is complete: growing the
    // vector could move the strings.
    for (auto & p : pieces) ptrs.push_back(p.c_str());
    gguf_set_arr_str(k, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
    auto u32 = [&](const char * key, int v) { gguf_set_val_u32(k, key, static_cast<uint32_t>(v)); };
    u32("stt.parakeet.encoder.n_layers", g.layers);
    u32("stt.parakeet.encoder.d_model", g.d);
    u32("stt.parakeet.encoder.n_heads", g.heads);
    u32("stt.parakeet.encoder.d_ff", g.d_ff);
    u32("stt.parakeet.encoder.conv_kernel", g.kernel);
    u32("stt.parakeet.encoder.subsampling_factor", 8);
    u32("stt.parakeet.encoder.subsampling_channels", g.channels);
    u32("stt.parakeet.encoder.pos_emb_max_len", 5000);
    gguf_set_val_bool(k, "stt.parakeet.encoder.use_bias", true);
    gguf_set_val_bool(k, "stt.parakeet.encoder.xscaling", false);
    gguf_set_val_str(k, "stt.parakeet.head_kind", "tdt");
    u32("stt.parakeet.predictor.hidden", g.H);
    u32("stt.parakeet.predictor.n_layers", 2);
    u32("stt.parakeet.predictor.vocab", g.V);
    u32("stt.parakeet.joint.hidden", g.J);
    // Equals E below, the count of outputs that joint.out.weight has beyond the V classes.
    u32("stt.parakeet.joint.num_extra_outputs", static_cast<int>(g.durations.size()));
    gguf_set_val_str(k, "stt.parakeet.joint.activation", "relu");
    gguf_set_arr_data(k, "stt.parakeet.tdt.durations", GGUF_TYPE_INT32, g.durations.data(), g.durations.size());
    bench_model::add_mel_frontend_keys(k, g.mels);

    bench_model::add_fastconformer_encoder(w, encoder_shape(g, matrix));
    const int64_t d = g.d, H = g.H, V = g.V, J = g.J, E = static_cast<int64_t>(g.durations.size());
    // ggml puts the row width first: V rows of H values, one per class.
    w.mat("pred.embed.weight", {H, V}, 0.5f);
    // Two layers, as the predictor.n_layers key above says; change both together. Both take inputs
    // of width H, since the embedding is H wide too.
    for (int j = 0; j < 2; ++j) {
        const std::string p = "pred.lstm." + std::to_string(j) + ".";
        // The four gates of an LSTM share one matrix, hence 4 * H = 2560 rows.
        w.mat(p + "Wx", {H, 4 * H}, 0.04f);
        w.mat(p + "Wh", {H, 4 * H}, 0.04f);
        w.vec(p + "bias", 4 * H, 0.0f);
    }
    w.mat("joint.enc.weight", {d, J}, 0.03f);
    w.vec("joint.enc.bias", J, 0.0f);
    w.mat("joint.pred.weight", {H, J}, 0.04f);
    w.vec("joint.pred.bias", J, 0.0f);
    // Classes and durations share one output layer: 1025 + 5 = 1030 rows.
    w.mat("joint.out.weight", {J, V + E}, 0.04f);
    w.vec("joint.out.bias", V + E, 0.0f);
    // The false asks for the tensor data as well as the metadata.
    return gguf_write_to_file(k, path.c_str(), false);
}

}  // namespace bench_model::parakeet
