// Random-weight model files for the engine benchmarks: a streaming GGUF writer that fills each
// tensor as it is added (no copy of the values is kept, so full-size geometries fit), the mel
// front-end keys, and the FastConformer encoder tensors the Parakeet and Canary families share.
#pragma once

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace bench_model {

class ModelWriter {
public:
    explicit ModelWriter(size_t bytes) {
        ggml_init_params p{bytes, nullptr, false};
        ctx_ = ggml_init(p);
        gguf_ = gguf_init_empty();
    }
    ~ModelWriter() {
        gguf_free(gguf_);
        ggml_free(ctx_);
    }
    gguf_context * gguf() { return gguf_; }
    // Quantised matrices are written in single precision, holding the values their type rounds
    // them to (the package's own numbers, computed without its arithmetic).
    bool quantised_as_f32 = false;
    void mat(const std::string & name, std::vector<int64_t> ne, float scale, ggml_type type = GGML_TYPE_F16) {
        mat(name, std::move(ne), scale, type, nullptr);
    }
    // As above, with the first value of each row (row index, drawn value) replaced by `first`.
    void mat(const std::string & name, std::vector<int64_t> ne, float scale, ggml_type type,
             const std::function<float(int64_t, float)> & first) {
        const bool rounded = quantised_as_f32 && ggml_is_quantized(type);
        ggml_tensor * t = ggml_new_tensor(ctx_, rounded ? GGML_TYPE_F32 : type, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(t, name.c_str());
        const int64_t n = ggml_nelements(t);
        std::uniform_real_distribution<float> u(-scale, scale);
        auto draw = [&](int64_t i) {
            const float v = u(rng_);
            return first && i % ne[0] == 0 ? first(i / ne[0], v) : v;
        };
        if (type == GGML_TYPE_F16) {
            auto * dst = static_cast<ggml_fp16_t *>(t->data);
            for (int64_t i = 0; i < n; ++i) dst[i] = ggml_fp32_to_fp16(draw(i));
        } else if (ggml_is_quantized(type)) {
            std::vector<float> values(static_cast<size_t>(n));
            for (int64_t i = 0; i < n; ++i) values[static_cast<size_t>(i)] = draw(i);
            if (rounded) {
                std::vector<uint8_t> q(ggml_row_size(type, n));
                ggml_quantize_chunk(type, values.data(), q.data(), 0, n / ne[0], ne[0], nullptr);
                ggml_get_type_traits(type)->to_float(q.data(), static_cast<float *>(t->data), n);
            } else {
                ggml_quantize_chunk(type, values.data(), t->data, 0, n / ne[0], ne[0], nullptr);
            }
        } else {
            auto * dst = static_cast<float *>(t->data);
            for (int64_t i = 0; i < n; ++i) dst[i] = draw(i);
        }
        gguf_add_tensor(gguf_, t);
    }
    // A float tensor holding `values`.
    void put(const std::string & name, std::vector<int64_t> ne, const std::vector<float> & values) {
        ggml_tensor * t = ggml_new_tensor(ctx_, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(t, name.c_str());
        std::memcpy(t->data, values.data(), std::min(values.size(), static_cast<size_t>(ggml_nelements(t))) * sizeof(float));
        gguf_add_tensor(gguf_, t);
    }
    // n values, the first of them `first`, the rest `value`.
    void vec(const std::string & name, int64_t n, float value, float first) {
        ggml_tensor * t = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, n);
        ggml_set_name(t, name.c_str());
        auto * dst = static_cast<float *>(t->data);
        for (int64_t i = 0; i < n; ++i) dst[i] = value;
        if (n > 0) dst[0] = first;
        gguf_add_tensor(gguf_, t);
    }
    void vec(const std::string & name, int64_t n, float value) { vec(name, n, value, value); }

private:
    ggml_context * ctx_ = nullptr;
    gguf_context * gguf_ = nullptr;
    std::mt19937 rng_{42};
};

// The 128-bin (or `mels`-bin) log-mel front end of 16 kHz audio, 25 ms windows every 10 ms.
inline void add_mel_frontend_keys(gguf_context * k, int mels) {
    auto u32 = [&](const char * key, int v) { gguf_set_val_u32(k, key, static_cast<uint32_t>(v)); };
    gguf_set_val_str(k, "stt.frontend.type", "mel");
    u32("stt.frontend.num_mels", mels);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 512);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    gguf_set_val_str(k, "stt.frontend.window", "hann");
    gguf_set_val_str(k, "stt.frontend.normalize", "per_feature");
    gguf_set_val_f32(k, "stt.frontend.dither", 0.0f);
    gguf_set_val_f32(k, "stt.frontend.pre_emphasis", 0.97f);
    gguf_set_val_f32(k, "stt.frontend.f_min", 0.0f);
    gguf_set_val_f32(k, "stt.frontend.f_max", 8000.0f);
}

struct EncoderShape {
    int layers, d, heads, d_ff, kernel, channels, mels;
    ggml_type matrix = GGML_TYPE_F16;  // the linear layers' weights
};

// Multiply-adds (as 2 operations each) of the encoder's products for t frames after
// subsampling: feed-forwards, attention projections, the positional projection over 2t - 1
// rows, the pointwise convolutions, and the score and value products of the attention.
inline double fastconformer_encoder_flop(const EncoderShape & g, int64_t t) {
    const double d = g.d, ff = g.d_ff, T = static_cast<double>(t);
    const double per_layer = 8 * d * ff * T + 8 * d * d * T + 2 * d * d * (2 * T - 1) + 6 * d * d * T +
                             2 * T * T * d + 2 * T * (2 * T - 1) * d;
    return per_layer * g.layers;
}

// The encoder: 8x convolution subsampling, then `layers` conformer blocks with biases and a
// batch-normalised convolution module.
inline void add_fastconformer_encoder(ModelWriter & w, const EncoderShape & g) {
    const int64_t d = g.d, C = g.channels, ff = g.d_ff, hd = g.d / g.heads;
    int64_t F3 = g.mels;
    for (int i = 0; i < 3; ++i) F3 = (F3 - 1) / 2 + 1;
    const std::string pre = "enc.pre_encode.";
    for (const char * c : {"conv.0", "conv.2", "conv.5"}) {
        w.mat(pre + c + ".weight", {3, 3, 1, C}, 0.3f);
        w.vec(pre + c + ".bias", C, 0.0f);
    }
    for (const char * c : {"conv.3", "conv.6"}) {
        w.mat(pre + c + ".weight", {1, 1, C, C}, 0.06f);
        w.vec(pre + c + ".bias", C, 0.0f);
    }
    w.mat(pre + "out.weight", {C * F3, d}, 0.01f, g.matrix);
    w.vec(pre + "out.bias", d, 0.0f);
    for (int i = 0; i < g.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            w.vec(p + n + ".weight", d, 1.0f);
            w.vec(p + n + ".bias", d, 0.0f);
        }
        for (const char * f : {"ff1", "ff2"}) {
            w.mat(p + f + ".linear1.weight", {d, ff}, 0.03f, g.matrix);
            w.mat(p + f + ".linear2.weight", {ff, d}, 0.015f, g.matrix);
            w.vec(p + f + ".linear1.bias", ff, 0.0f);
            w.vec(p + f + ".linear2.bias", d, 0.0f);
        }
        for (const char * n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
            w.mat(p + "attn." + n + ".weight", {d, d}, 0.03f, g.matrix);
            if (std::string(n) != "linear_pos") w.vec(p + "attn." + n + ".bias", d, 0.0f);
        }
        w.mat(p + "attn.pos_bias_u", {hd, g.heads}, 0.1f, GGML_TYPE_F32);
        w.mat(p + "attn.pos_bias_v", {hd, g.heads}, 0.1f, GGML_TYPE_F32);
        w.mat(p + "conv.pointwise1.weight", {1, d, 2 * d}, 0.03f);
        w.vec(p + "conv.pointwise1.bias", 2 * d, 0.0f);
        w.mat(p + "conv.depthwise.weight", {g.kernel, 1, d}, 0.3f);
        w.vec(p + "conv.depthwise.bias", d, 0.0f);
        w.mat(p + "conv.pointwise2.weight", {1, d, d}, 0.03f);
        w.vec(p + "conv.pointwise2.bias", d, 0.0f);
        w.vec(p + "conv.bn.weight", d, 1.0f);
        w.vec(p + "conv.bn.bias", d, 0.0f);
        w.vec(p + "conv.bn.running_mean", d, 0.0f);
        w.vec(p + "conv.bn.running_var", d, 1.0f);
    }
}

}  // namespace bench_model
