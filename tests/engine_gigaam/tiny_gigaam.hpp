// A tiny random-weight GigaAM model for the tests: its pieces, the front end, a Conformer encoder
// and the decoder head set by TinySpec, and every weight the family binds.
#pragma once

#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gguf_writer.hpp"

namespace orvi::testing::gigaam {

// The list is built once, on the first call, and each caller gets a reference to that same vector.
// A piece's position is its token id, so "<blk>" must stay last: build_tiny adds the blank bias to
// the last id.
inline const std::vector<std::string> & pieces() {
    // A missing comma after "\xE2\x96\x81" is deliberate: the word mark joins the literal below
    // it, giving ten entries. Written as one literal, the hex escape would swallow a following a,
    // c or f as a further digit.
    static const std::vector<std::string> p = {
        "\xE2\x96\x81"
        "a",
        "b",
        "\xE2\x96\x81"
        "cd",
        "e",
        "\xE2\x96\x81"
        "f",
        "g",
        "\xE2\x96\x81"
        "hi",
        "j",
        "\xE2\x96\x81"
        "k",
        "<blk>"};
    return p;
}
// Must equal pieces().size(), since it sizes the output layers and the embedding; the blank is id
// kV - 1 = 9.
constexpr int32_t kV = 10;

struct TinySpec {
    // Only "ctc" selects the CTC head; any other value is written out as it stands and gets the
    // predictor and joint weights.
    std::string head = "rnnt";
    int32_t n_layers = 2, d = 16, heads = 2, d_ff = 32, conv_kernel = 5, subs_kernel = 5;
    int32_t mels = 16, n_fft = 400, win = 400, hop = 160;
    int32_t pred_hidden = 12, pred_layers = 1, joint_hidden = 16;
    float blank_bias = 0.0f;  // added to the blank's output bias
    ggml_type joint_out_type = GGML_TYPE_F32;
    // ggml's block-quantised types need a row length that is a multiple of their block size. Rows
    // here are d or d_ff long, so a type with blocks of 32 fits d_ff = 32 but not the default d =
    // 16.
    ggml_type matrix_type = GGML_TYPE_F32;  // the layers' feed-forward and attention matrices
    ggml_type window_type = GGML_TYPE_F32;
    // Called last, when the builder already holds every key and tensor; may be left empty.
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    uint64_t seed = 21;
};

// Periodic form: it divides by n, not n - 1. For n = 400, entry 0 is 0, entry 200 is 1 and the
// last entry is slightly above 0.
inline std::vector<float> hann(int n) {
    std::vector<float> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / n));
    return w;
}

// Writes the metadata first, then the tensors. Both halves take their sizes from the same spec and
// branch on the same head test, so a change to a shape or head must be made in both.
inline void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s) {
    b.set_string("general.architecture", "gigaam");
    b.set_string("tokenizer.ggml.model", "unigram");
    b.set_string_array("tokenizer.ggml.tokens", pieces());
    b.set_string("stt.gigaam.head_kind", s.head);
    const std::string e = "stt.gigaam.encoder.";
    b.set_u32(e + "n_layers", s.n_layers);
    b.set_u32(e + "d_model", s.d);
    b.set_u32(e + "n_heads", s.heads);
    b.set_u32(e + "d_ff", s.d_ff);
    b.set_u32(e + "conv_kernel", s.conv_kernel);
    b.set_u32(e + "subsampling_factor", 4);
    b.set_u32(e + "subs_kernel_size", s.subs_kernel);
    b.set_u32(e + "pos_emb_max_len", 5000);
    b.set_u32(e + "feat_in", s.mels);
    b.set_string(e + "self_attention_model", "rotary");
    b.set_string(e + "conv_norm_type", "layer_norm");
    if (s.head == "ctc") {
        b.set_u32("stt.gigaam.head.feat_in", s.d);
        b.set_u32("stt.gigaam.head.num_classes", kV);
    } else {
        b.set_u32("stt.gigaam.predictor.hidden", s.pred_hidden);
        b.set_u32("stt.gigaam.predictor.n_layers", s.pred_layers);
        b.set_u32("stt.gigaam.predictor.vocab", kV);
        b.set_u32("stt.gigaam.joint.hidden", s.joint_hidden);
        b.set_u32("stt.gigaam.joint.num_classes", kV);
        b.set_string("stt.gigaam.joint.activation", "relu");
    }
    b.set_string("stt.frontend.type", "gigaam_mel");
    b.set_u32("stt.frontend.num_mels", s.mels);
    b.set_u32("stt.frontend.sample_rate", 16000);
    b.set_u32("stt.frontend.n_fft", s.n_fft);
    b.set_u32("stt.frontend.win_length", s.win);
    b.set_u32("stt.frontend.hop_length", s.hop);
    b.set_string("stt.frontend.window", "hann");
    b.set_string("stt.frontend.normalize", "none");
    b.set_string("stt.frontend.mel_norm", "none");
    for (const char * k : {"dither", "pre_emphasis", "f_min"}) b.set_f32(std::string("stt.frontend.") + k, 0.0f);
    b.set_f32("stt.frontend.f_max", 8000.0f);
    b.set_f32("stt.frontend.log_clamp_min", 1e-9f);
    b.set_f32("stt.frontend.log_clamp_max", 1e9f);

    // Raised before each random draw, so a tensor's values depend on its place in the order of
    // calls. Adding or moving a draw changes every later weight, while changing only a tensor type
    // leaves the seeds as they were.
    uint64_t seed = s.seed;
    // Dimensions are in ggml order, the fastest-varying first: a matrix of {inputs, outputs}.
    auto rnd = [&](const std::string & name, std::vector<int64_t> ne, float scale, ggml_type t = GGML_TYPE_F32) {
        b.add_random_tensor(name, t, ne, ++seed, scale);
    };
    // Normalisation gains scattered around 1, so the layers roughly keep their scale instead of
    // shrinking it towards 0.
    auto ones_plus = [&](const std::string & name, int64_t n) {
        std::vector<float> v = gguf_writer::random_values(++seed, static_cast<size_t>(n), 0.2f);
        for (float & x : v) x += 1.0f;
        b.add_tensor(name, GGML_TYPE_F32, {n}, v);
    };
    // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins: 400 gives 201.
    const int64_t bins = s.n_fft / 2 + 1, d = s.d, f = s.d_ff;
    std::vector<float> fb = gguf_writer::random_values(++seed, static_cast<size_t>(bins * s.mels), 0.5f);
    // A draw of -0.5 becomes 0 and one of 0.5 becomes 0.02.
    for (float & x : fb) x = (x + 0.5f) * 0.02f;  // non-negative weights
    b.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {bins, s.mels}, fb);
    b.add_tensor("frontend.window", s.window_type, {s.win}, hann(s.win));
    rnd("enc.pre_encode.conv.0.weight", {s.subs_kernel, s.mels, d}, 0.1f);
    rnd("enc.pre_encode.conv.0.bias", {d}, 0.1f);
    rnd("enc.pre_encode.conv.2.weight", {s.subs_kernel, d, d}, 0.2f);
    rnd("enc.pre_encode.conv.2.bias", {d}, 0.1f);
    for (int32_t i = 0; i < s.n_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_ff1", "norm_conv", "norm_attn", "norm_ff2", "norm_out", "conv.ln"}) {
            ones_plus(p + n + ".weight", d);
            rnd(p + n + ".bias", {d}, 0.1f);
        }
        for (const char * n : {"ff1", "ff2"}) {
            rnd(p + n + ".linear1.weight", {d, f}, 0.3f, s.matrix_type);
            rnd(p + n + ".linear1.bias", {f}, 0.1f);
            rnd(p + n + ".linear2.weight", {f, d}, 0.3f, s.matrix_type);
            rnd(p + n + ".linear2.bias", {d}, 0.1f);
        }
        // Twice the channels go out, 32 for d = 16, because a Conformer's gated linear unit halves
        // them again before the depthwise step.
        rnd(p + "conv.pointwise1.weight", {1, d, 2 * d}, 0.3f);
        rnd(p + "conv.pointwise1.bias", {2 * d}, 0.1f);
        // The middle 1 is the depthwise layout: each of the d channels has its own kernel over a
        // single input channel.
        rnd(p + "conv.depthwise.weight", {s.conv_kernel, 1, d}, 0.3f);
        rnd(p + "conv.depthwise.bias", {d}, 0.1f);
        rnd(p + "conv.pointwise2.weight", {1, d, d}, 0.3f);
        rnd(p + "conv.pointwise2.bias", {d}, 0.1f);
        for (const char * n : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            rnd(p + "attn." + n + ".weight", {d, d}, 0.4f, s.matrix_type);
            rnd(p + "attn." + n + ".bias", {d}, 0.1f);
        }
    }
    if (s.head == "ctc") {
        rnd("head.ctc.weight", {1, d, kV}, 2.0f);
        std::vector<float> bias = gguf_writer::random_values(++seed, kV, 0.3f);
        // Added after the draw, so changing the blank bias alters no other weight.
        bias[kV - 1] += s.blank_bias;
        b.add_tensor("head.ctc.bias", GGML_TYPE_F32, {kV}, bias);
    } else {
        const int64_t H = s.pred_hidden, J = s.joint_hidden;
        rnd("pred.embed.weight", {H, kV}, 1.0f);
        for (int32_t l = 0; l < s.pred_layers; ++l) {
            const std::string p = "pred.lstm." + std::to_string(l) + ".";
            // The LSTM's four gate blocks are stacked in one matrix: H = 12 gives 48 outputs. The
            // input width is H as well, matching the embedding and the layer below.
            rnd(p + "Wx", {H, 4 * H}, 0.5f);
            rnd(p + "Wh", {H, 4 * H}, 0.5f);
            rnd(p + "bias", {4 * H}, 0.2f);
        }
        // The encoder and predictor outputs are both projected to width J so that they can be
        // combined before the output layer.
        rnd("joint.enc.weight", {d, J}, 0.5f);
        rnd("joint.enc.bias", {J}, 0.1f);
        rnd("joint.pred.weight", {H, J}, 0.8f);
        rnd("joint.pred.bias", {J}, 0.1f);
        rnd("joint.out.weight", {J, kV}, 0.8f, s.joint_out_type);
        std::vector<float> bias = gguf_writer::random_values(++seed, kV, 0.3f);
        bias[kV - 1] += s.blank_bias;
        b.add_tensor("joint.out.bias", GGML_TYPE_F32, {kV}, bias);
    }
    if (s.tweak) s.tweak(b);
}

}  // namespace orvi::testing::gigaam
