// A tiny random-weight MedASR model for the tests: a conformer encoder of the widths TinySpec
// sets, a CTC head, its front end, and every weight the family binds.
#pragma once

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <map>

#include "gguf_writer.hpp"

namespace orvi::testing::medasr {

// A piece's id is its place in this list, so the order is part of the fixture: the blank must stay
// at 0 to match the blank_id key, and ids 4 and 5 together spell "patient". The three bytes E2 96
// 81 are the UTF-8 word-start mark. They stand in a literal of their own because a hex escape
// takes every hex digit that follows, so "\x81fe" would swallow the "fe"; the compiler joins the
// neighbouring literals again.
inline const std::vector<std::string> & pieces() {
    static const std::vector<std::string> p = {"<blk>",
                                               "<s>",
                                               "</s>",
                                               "<unk>",
                                               "\xE2\x96\x81"
                                               "pat",
                                               "ient",
                                               "\xE2\x96\x81"
                                               "has",
                                               "\xE2\x96\x81"
                                               "fe",
                                               "ver",
                                               "\xE2\x96\x81"
                                               "no",
                                               "\xE2\x96\x81"
                                               "pain",
                                               "s"};
    return p;
}
// Must equal pieces().size(), because it is written as the CTC vocabulary size and gives the
// output projection and its bias their width.
inline constexpr int32_t kV = 12;

// The widths go into both the keys and the tensor extents, so changing one here keeps the file
// consistent. heads must divide d: the head width is an integer quotient, 16 / 2 = 8 by default.
struct TinySpec {
    int32_t n_layers = 2, d = 16, heads = 2, inter = 32, conv_kernel = 5, sub_kernel = 3, sub_channels = 12;
    int32_t mels = 16, n_fft = 512, win = 400, hop = 160, max_pos_emb = 1500;
    float ff_w0 = 1.0f, ff_w1 = 0.5f, conv_w0 = 1.0f, conv_w1 = 1.0f;
    // GGML_TYPE_I32 is a special choice here: the first subsampling convolution alone becomes an
    // integer tensor, and the other convolutions and the CTC projection fall back to F32.
    ggml_type conv_type = GGML_TYPE_F32;    // convolutions and the CTC projection
    ggml_type matrix_type = GGML_TYPE_F32;  // the projections, attentions and feed-forwards
    // Scale 1, bias 0, mean 0 and variance 1, so that the batch norm hands its input on unchanged
    // apart from its epsilon.
    bool identity_bn = false;
    bool indexed_filterbank = false;  // band b, bin i holds b + 1000 i
    // Called last, on a builder that already holds all the keys and tensors below, which lets a
    // test alter a finished model.
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    uint64_t seed = 41;
};

// Fills the builder but writes no file. The random tensors draw from a running seed, so adding,
// dropping or moving a draw changes the values of those that come after it.
inline void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s) {
    b.set_string("general.architecture", "medasr");
    b.set_string("tokenizer.ggml.model", "unigram");
    b.set_string_array("tokenizer.ggml.tokens", pieces());
    const std::string e = "stt.medasr.encoder.";
    b.set_u32(e + "n_layers", s.n_layers);
    b.set_u32(e + "hidden", s.d);
    b.set_u32(e + "n_heads", s.heads);
    b.set_u32(e + "n_kv_heads", s.heads);
    b.set_u32(e + "head_dim", s.d / s.heads);
    b.set_u32(e + "intermediate", s.inter);
    b.set_string(e + "hidden_act", "silu");
    b.set_u32(e + "conv_kernel", s.conv_kernel);
    b.set_f32(e + "conv_residual_w0", s.conv_w0);
    b.set_f32(e + "conv_residual_w1", s.conv_w1);
    b.set_f32(e + "ff_residual_w0", s.ff_w0);
    b.set_f32(e + "ff_residual_w1", s.ff_w1);
    b.set_f32(e + "layer_norm_eps", 1e-5f);
    b.set_u32(e + "max_pos_emb", s.max_pos_emb);
    b.set_f32(e + "batch_norm_momentum", 0.01f);
    b.set_f32(e + "rope_theta", 10000.0f);
    b.set_string(e + "rope_type", "default");
    b.set_u32(e + "num_mel_bins", s.mels);
    b.set_u32(e + "sub_kernel", s.sub_kernel);
    // The stride and the layer count are fixed, unlike the kernel and the channels: exactly two
    // subsampling convolutions are added below.
    b.set_u32(e + "sub_stride", 2);
    b.set_u32(e + "sub_channels", s.sub_channels);
    b.set_u32(e + "sub_n_layers", 2);
    b.set_u32("stt.medasr.ctc.vocab_size", kV);
    b.set_u32("stt.medasr.ctc.blank_id", 0);
    b.set_string("stt.frontend.type", "mel");
    b.set_u32("stt.frontend.sample_rate", 16000);
    b.set_u32("stt.frontend.num_mels", s.mels);
    b.set_u32("stt.frontend.n_fft", s.n_fft);
    b.set_u32("stt.frontend.win_length", s.win);
    b.set_u32("stt.frontend.hop_length", s.hop);
    b.set_string("stt.frontend.window", "hann");
    b.set_string("stt.frontend.normalize", "none");
    b.set_string("stt.frontend.pad_mode", "none");
    b.set_string("stt.frontend.mel_norm", "slaney");
    b.set_f32("stt.frontend.log_clamp_min", 1e-5f);
    b.set_f32("stt.frontend.mel_lower_hz", 125.0f);
    b.set_f32("stt.frontend.mel_upper_hz", 7600.0f);

    // Raised before every draw, so the first one uses seed 42 by default. Options that skip draws
    // shift the later ones: an indexed filterbank saves one, an identity batch norm four in each
    // layer.
    uint64_t seed = s.seed;
    auto rnd = [&](const std::string & name, std::vector<int64_t> ne, float scale, ggml_type t = GGML_TYPE_F32) {
        // Integer tensors are filled with ones and leave the seed as it was.
        if (t == GGML_TYPE_I32) {
            int64_t n = 1;
            for (int64_t x : ne) n *= x;
            b.add_i32_tensor(name, ne, std::vector<int32_t>(static_cast<size_t>(n), 1));
            return;
        }
        b.add_random_tensor(name, t, ne, ++seed, scale);
    };
    // For norm scales and running variances: adding 1 moves the small draws away from 0, where a
    // scale would all but silence its channel.
    auto ones_plus = [&](const std::string & name, int64_t n, float spread = 0.2f) {
        std::vector<float> v = gguf_writer::random_values(++seed, static_cast<size_t>(n), spread);
        for (float & x : v) x += 1.0f;
        b.add_tensor(name, GGML_TYPE_F32, {n}, v);
    };
    // 512 / 2 + 1 = 257 bins by default.
    const int64_t bins = s.n_fft / 2 + 1, d = s.d, F = s.inter, C = s.sub_channels;
    std::vector<float> fb(static_cast<size_t>(bins * s.mels));
    if (s.indexed_filterbank) {
        for (int64_t i = 0; i < bins; ++i)
            for (int64_t m = 0; m < s.mels; ++m)
                fb[static_cast<size_t>(i * s.mels + m)] = static_cast<float>(m + 1000 * i);
    } else {
        // Band m weighs its own stretch of bins, so the bands see different frequencies.
        fb = gguf_writer::random_values(++seed, fb.size(), 0.5f);
        for (int64_t i = 0; i < bins; ++i)
            for (int64_t m = 0; m < s.mels; ++m) {
                float & x = fb[static_cast<size_t>(i * s.mels + m)];
                // The integer quotient gives each bin one band: bin 100 has 100 * 16 / 257 = 6,
                // and the last bin, 256, has 15, so no bin falls past the last band. Band 0 gets
                // bins 0 to 16.
                x = i * s.mels / bins == m ? (x + 0.6f) * 0.05f : 0.0f;
            }
    }
    b.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {s.mels, bins}, fb);
    std::vector<float> window(static_cast<size_t>(s.win));
    // The symmetric form, with both ends at 0: the divisor is win - 1, so i = 399 gives cos(2 pi)
    // = 1. win must be at least 2.
    for (int i = 0; i < s.win; ++i)
        window[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / (s.win - 1)));
    b.add_tensor("frontend.window", GGML_TYPE_F32, {s.win}, window);
    // The first projection's bias takes out the features' common level (log energies around
    // -8), so what passes on is the spectral shape of each frame rather than its loudness.
    const ggml_type M = s.matrix_type;
    const auto & w0 = b.add_random_tensor("enc.subsampling.dense_0.weight", M, {s.mels, d}, ++seed, 0.5f);
    std::vector<float> b0(static_cast<size_t>(d), 0.0f);
    for (int64_t j = 0; j < d; ++j)
        for (int64_t i = 0; i < s.mels; ++i)
            b0[static_cast<size_t>(j)] += 8.0f * w0[static_cast<size_t>(j * s.mels + i)];
    b.add_tensor("enc.subsampling.dense_0.bias", GGML_TYPE_F32, {d}, b0);
    rnd("enc.subsampling.conv_0.weight", {s.sub_kernel, d, d}, 0.3f, s.conv_type);
    rnd("enc.subsampling.conv_0.bias", {d}, 0.02f);
    // This layer narrows d to sub_channels (16 to 12), and dense_1 widens the result to d again.
    rnd("enc.subsampling.conv_1.weight", {s.sub_kernel, d, C}, 0.3f,
        s.conv_type == GGML_TYPE_I32 ? GGML_TYPE_F32 : s.conv_type);
    rnd("enc.subsampling.conv_1.bias", {C}, 0.02f);
    rnd("enc.subsampling.dense_1.weight", {C, d}, 0.4f, M);
    rnd("enc.subsampling.dense_1.bias", {d}, 0.02f);
    const ggml_type ct = s.conv_type == GGML_TYPE_I32 ? GGML_TYPE_F32 : s.conv_type;
    for (int32_t l = 0; l < s.n_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        for (const char * n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"})
            ones_plus(p + n + ".weight", d);
        for (const char * n : {"ff1", "ff2"}) {
            rnd(p + n + "_up.weight", {d, F}, 0.2f, M);
            rnd(p + n + "_down.weight", {F, d}, 0.2f, M);
        }
        for (const char * n : {"attn_q", "attn_k", "attn_v", "attn_o"}) rnd(p + n + ".weight", {d, d}, 0.3f, M);
        // Twice d output channels, since a conformer's gated linear unit halves them again before
        // the depthwise step, whose middle extent of 1 means one input channel per filter.
        rnd(p + "conv_pointwise1.weight", {1, d, 2 * d}, 0.3f, ct);
        rnd(p + "conv_depthwise.weight", {s.conv_kernel, 1, d}, 0.3f, ct);
        rnd(p + "conv_pointwise2.weight", {1, d, d}, 0.3f, ct);
        if (s.identity_bn) {
            b.add_tensor(p + "conv_bn.weight", GGML_TYPE_F32, {d}, std::vector<float>(static_cast<size_t>(d), 1.0f));
            b.add_tensor(p + "conv_bn.bias", GGML_TYPE_F32, {d}, std::vector<float>(static_cast<size_t>(d), 0.0f));
            b.add_tensor(p + "conv_bn.running_mean", GGML_TYPE_F32, {d},
                         std::vector<float>(static_cast<size_t>(d), 0.0f));
            b.add_tensor(p + "conv_bn.running_var", GGML_TYPE_F32, {d}, std::vector<float>(static_cast<size_t>(d), 1.0f));
        } else {
            ones_plus(p + "conv_bn.weight", d);
            rnd(p + "conv_bn.bias", {d}, 0.1f);
            rnd(p + "conv_bn.running_mean", {d}, 0.2f);
            ones_plus(p + "conv_bn.running_var", d, 0.5f);
        }
    }
    ones_plus("enc.out_norm.weight", d);
    // A kernel of width 1, so this is a plain projection of each frame. The scale is far above the
    // other weights', which spreads the class scores further apart.
    rnd("ctc.proj.weight", {1, d, kV}, 3.0f, ct);
    std::vector<float> bias = gguf_writer::random_values(++seed, kV, 0.3f);
    b.add_tensor("ctc.proj.bias", GGML_TYPE_F32, {kV}, bias);
    // An empty std::function tests false; calling it would throw.
    if (s.tweak) s.tweak(b);
}

}  // namespace orvi::testing::medasr
