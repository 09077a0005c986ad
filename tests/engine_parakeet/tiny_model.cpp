/*
 * Builds small GGUF models with random weights from one TinySpec, so that loading and decoding can
 * be tested without a real model. build_tiny writes the keys first and the tensors after them, and
 * both repeat the same sizes, so a change to a key usually needs the matching change to a shape.
 * The head string chooses between a CTC projection and a predictor with a joint network. One
 * running seed feeds the random tensors, so the order of the calls decides their values.
 * write_tiny stores the result and can leave the filled builder with its caller.
 */
#include "tiny_model.hpp"

#include <gtest/gtest.h>

#include "support/tiny_model_keys.hpp"

namespace parakeet_test {

// The last index is tested first, so it is the blank whatever V is: V = 12 uses all 11 words and
// puts the blank at 11, V = 5 puts it at 4 in place of "s", and V = 14 fills 11 and 12 with "x11"
// and "x12". V must be at least 1 for build_tiny, which writes to the last entry of the type list.
std::vector<std::string> tiny_pieces(int32_t V) {
    // Two literals are split after \x81 because a hex escape takes every hex digit that follows:
    // "a" and the "c" of "cat" would otherwise become part of the escape. The "t", "o" and "m" of
    // the others are not hex digits.
    static const char * const kWords[] = {"\xE2\x96\x81the", "\xE2\x96\x81" "a", "ing", "\xE2\x96\x81" "cat", "s",
                                          "\xE2\x96\x81on", "ed", "\xE2\x96\x81mat", "er", "<en-US>", "<unk>"};
    std::vector<std::string> out;
    for (int32_t i = 0; i < V; ++i) {
        if (i == V - 1) {
            out.push_back("<blank>");
        } else if (i < static_cast<int32_t>(std::size(kWords))) {
            out.push_back(kWords[i]);
        } else {
            out.push_back("x" + std::to_string(i));
        }
    }
    return out;
}

void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s) {
    b.set_string("general.architecture", "parakeet");
    b.set_string("tokenizer.ggml.model", "unigram");
    const auto pieces = tiny_pieces(s.V);
    b.set_string_array("tokenizer.ggml.tokens", pieces);
    std::vector<int32_t> types(pieces.size(), 1);
    types.back() = 3;  // the blank is a control piece
    b.set_i32_array("tokenizer.ggml.token_type", types);

    orvi::testing::set_conformer_encoder(b, "stt.parakeet",
                                         {s.n_layers, s.d, s.heads, s.d_ff, s.kernel, s.channels, 5000});
    b.set_bool("stt.parakeet.encoder.use_bias", s.use_bias);
    b.set_bool("stt.parakeet.encoder.xscaling", s.xscaling);
    b.set_i32("stt.parakeet.encoder.att_context_left", s.att_left);
    b.set_i32("stt.parakeet.encoder.att_context_right", s.att_right);
    b.set_string("stt.parakeet.encoder.att_context_style", s.style);
    b.set_string("stt.parakeet.encoder.conv_norm_type", s.conv_norm);
    b.set_string("stt.parakeet.head_kind", s.head);
    if (s.head != "ctc") {
        b.set_u32("stt.parakeet.predictor.hidden", s.H);
        b.set_u32("stt.parakeet.predictor.n_layers", 2);
        b.set_u32("stt.parakeet.predictor.vocab", s.V);
        b.set_u32("stt.parakeet.joint.hidden", s.J);
        // Must agree with E below, which widens joint.out by the same amount: the default four
        // durations give 4 for tdt, and rnnt gives 0.
        b.set_u32("stt.parakeet.joint.num_extra_outputs", s.head == "tdt" ? static_cast<uint32_t>(s.durations.size()) : 0);
        b.set_string("stt.parakeet.joint.activation", "relu");
        if (s.head == "tdt") b.set_i32_array("stt.parakeet.tdt.durations", s.durations);
        if (s.head == "tdt" && s.max_symbols >= 0) b.set_u32("stt.parakeet.tdt.max_symbols", s.max_symbols);
    }
    orvi::testing::set_per_feature_mel_frontend(b, {s.mels, s.n_fft, s.win, s.hop});

    uint64_t seed = s.seed;
    const float sc = s.scale;
    const int64_t d = s.d, C = s.channels, ff = s.d_ff, hd = s.d / s.heads;
    // The seed advances even when the values come from values_from, so a tensor missing there
    // still gets the seed it would have had without it. Adding or moving a call changes the random
    // values of the tensors after it.
    auto rnd = [&](const std::string & name, ggml_type t, std::vector<int64_t> ne, float scale) {
        ++seed;
        const std::vector<float> * v = s.values_from != nullptr ? s.values_from->values(name) : nullptr;
        if (v != nullptr) {
            b.add_tensor(name, t, ne, *v);
        } else {
            b.add_random_tensor(name, t, ne, seed, scale);
        }
    };
    // Shares the seed counter with rnd and shifts the random values up by base, so scales and
    // variances do not lie around zero as the other weights may.
    auto ones_plus = [&](const std::string & name, int64_t n, float base) {
        std::vector<float> v = gguf_writer::random_values(++seed, static_cast<size_t>(n), 0.2f);
        for (float & x : v) x += base;
        b.add_tensor(name, GGML_TYPE_F32, {n}, v);
    };
    // Follows the mel bands through three convolutions of kernel 3 and stride 2, P being the
    // padding of both sides together. With 16 mels, P = 2 gives 8, 4, 2 and P = 3 gives 9, 5, 3.
    // The result sets the input width of pre_encode.out: 4 channels times 2 is 8, or 12 for the
    // chunked style.
    const int P = s.style == "chunked_limited" ? 3 : 2;
    int64_t F3 = s.mels;
    for (int i = 0; i < 3; ++i) F3 = (F3 + P - 3) / 2 + 1;
    rnd("enc.pre_encode.conv.0.weight", GGML_TYPE_F32, {3, 3, 1, C}, sc);
    rnd("enc.pre_encode.conv.0.bias", GGML_TYPE_F32, {C}, sc);
    rnd("enc.pre_encode.conv.2.weight", GGML_TYPE_F32, {3, 3, 1, C}, sc);
    rnd("enc.pre_encode.conv.2.bias", GGML_TYPE_F32, {C}, sc);
    rnd("enc.pre_encode.conv.3.weight", GGML_TYPE_F32, {1, 1, C, C}, sc);
    rnd("enc.pre_encode.conv.3.bias", GGML_TYPE_F32, {C}, sc);
    rnd("enc.pre_encode.conv.5.weight", GGML_TYPE_F32, {3, 3, 1, C}, sc);
    rnd("enc.pre_encode.conv.5.bias", GGML_TYPE_F32, {C}, sc);
    rnd("enc.pre_encode.conv.6.weight", GGML_TYPE_F32, {1, 1, C, C}, sc);
    rnd("enc.pre_encode.conv.6.bias", GGML_TYPE_F32, {C}, sc);
    rnd("enc.pre_encode.out.weight", s.matrix_type, {C * F3, d}, sc);
    rnd("enc.pre_encode.out.bias", GGML_TYPE_F32, {d}, sc);
    for (int32_t i = 0; i < s.n_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            ones_plus(p + n + ".weight", d, 1.0f);
            rnd(p + n + ".bias", GGML_TYPE_F32, {d}, 0.1f);
        }
        rnd(p + "ff1.linear1.weight", s.matrix_type, {d, ff}, sc);
        rnd(p + "ff1.linear2.weight", s.matrix_type, {ff, d}, sc);
        rnd(p + "ff2.linear1.weight", s.matrix_type, {d, ff}, sc);
        rnd(p + "ff2.linear2.weight", s.matrix_type, {ff, d}, sc);
        for (const char * n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
            rnd(p + "attn." + n + ".weight", s.matrix_type, {d, d}, sc);
        rnd(p + "attn.pos_bias_u", GGML_TYPE_F32, {hd, s.heads}, sc);
        rnd(p + "attn.pos_bias_v", GGML_TYPE_F32, {hd, s.heads}, sc);
        // pointwise1 gives 2 * d channels while the depthwise convolution after it takes d, so the
        // two halves are merged in between.
        rnd(p + "conv.pointwise1.weight", s.pointwise_type, {1, d, 2 * d}, sc);
        rnd(p + "conv.depthwise.weight", GGML_TYPE_F32, {s.kernel, 1, d}, sc);
        rnd(p + "conv.pointwise2.weight", s.pointwise_type, {1, d, d}, sc);
        ones_plus(p + "conv.bn.weight", d, 1.0f);
        rnd(p + "conv.bn.bias", GGML_TYPE_F32, {d}, 0.1f);
        // The running statistics belong to batch norm alone; the bn weight and bias above are
        // written under the same names for the other norm type too.
        if (s.conv_norm == "batch_norm") {
            rnd(p + "conv.bn.running_mean", GGML_TYPE_F32, {d}, 0.1f);
            ones_plus(p + "conv.bn.running_var", d, 1.0f);
        }
        if (s.use_bias) {
            rnd(p + "ff1.linear1.bias", GGML_TYPE_F32, {ff}, 0.1f);
            rnd(p + "ff1.linear2.bias", GGML_TYPE_F32, {d}, 0.1f);
            rnd(p + "ff2.linear1.bias", GGML_TYPE_F32, {ff}, 0.1f);
            rnd(p + "ff2.linear2.bias", GGML_TYPE_F32, {d}, 0.1f);
            // linear_pos is left out here: it has a weight but no bias, even with use_bias on.
            for (const char * n : {"linear_q", "linear_k", "linear_v", "linear_out"})
                rnd(p + "attn." + n + ".bias", GGML_TYPE_F32, {d}, 0.1f);
            rnd(p + "conv.pointwise1.bias", GGML_TYPE_F32, {2 * d}, 0.1f);
            rnd(p + "conv.depthwise.bias", GGML_TYPE_F32, {d}, 0.1f);
            rnd(p + "conv.pointwise2.bias", GGML_TYPE_F32, {d}, 0.1f);
        }
    }
    if (s.head == "ctc") {
        rnd("head.ctc.weight", s.matrix_type, {1, d, s.V}, sc);
        rnd("head.ctc.bias", GGML_TYPE_F32, {s.V}, sc);
    } else {
        const int64_t H = s.H, V = s.V, J = s.J;
        const int64_t E = s.head == "tdt" ? static_cast<int64_t>(s.durations.size()) : 0;
        rnd("pred.embed.weight", s.matrix_type, {H, V}, 1.0f);
        // The two layers are fixed and must match the predictor.n_layers key. Each matrix has 4 *
        // H rows, one group of H for each of the LSTM's three gates and its cell input.
        for (int j = 0; j < 2; ++j) {
            const std::string p = "pred.lstm." + std::to_string(j) + ".";
            rnd(p + "Wx", s.matrix_type, {H, 4 * H}, 0.6f);
            rnd(p + "Wh", s.matrix_type, {H, 4 * H}, 0.6f);
            rnd(p + "bias", GGML_TYPE_F32, {4 * H}, 0.3f);
        }
        rnd("joint.enc.weight", s.matrix_type, {d, J}, 0.8f);
        rnd("joint.enc.bias", GGML_TYPE_F32, {J}, 0.3f);
        rnd("joint.pred.weight", s.matrix_type, {H, J}, 0.8f);
        rnd("joint.pred.bias", GGML_TYPE_F32, {J}, 0.3f);
        rnd("joint.out.weight", s.matrix_type, {J, V + E}, 1.0f);
        // A given bias must hold V + E values, 16 for the default tdt spec, and lets a test favour
        // chosen outputs.
        if (s.joint_out_bias.empty()) {
            rnd("joint.out.bias", GGML_TYPE_F32, {V + E}, 0.3f);
        } else {
            b.add_tensor("joint.out.bias", GGML_TYPE_F32, {V + E}, s.joint_out_bias);
        }
    }
}

std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s, gguf_writer::GgufBuilder * keep) {
    gguf_writer::GgufBuilder local;
    gguf_writer::GgufBuilder & b = keep != nullptr ? *keep : local;
    build_tiny(b, s);
    // The name holds only the head and the seed, as in "tiny-tdt-7.gguf". Two specs that differ
    // elsewhere need different seeds or folders, or the second file replaces the first.
    const auto path = dir / ("tiny-" + s.head + "-" + std::to_string(s.seed) + ".gguf");
    std::string error;
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

}  // namespace parakeet_test
