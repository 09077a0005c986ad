// Tiny random-weight Parakeet models written with the GGUF test-model writer.
#pragma once

#include "gguf_writer.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace parakeet_test {

struct TinySpec {
    std::string head = "tdt";  // tdt, rnnt, ctc
    std::string style = "regular";
    int32_t att_left = -1, att_right = -1;
    std::string conv_norm = "batch_norm";
    bool use_bias = true;
    bool xscaling = true;
    int32_t n_layers = 2, d = 16, heads = 2, d_ff = 32, kernel = 3, channels = 4, mels = 16;
    int32_t H = 8, V = 12, J = 10;
    std::vector<int32_t> durations = {0, 1, 2, 3};
    int32_t n_fft = 64, win = 64, hop = 32;
    float scale = 0.5f;
    uint64_t seed = 7;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type pointwise_type = GGML_TYPE_F32;  // the layers' two pointwise convolutions
    // When set, each tensor this builder holds is written with its stored values (in this spec's
    // types) in place of the random ones: another file's exact values in other types.
    const gguf_writer::GgufBuilder * values_from = nullptr;
    std::vector<float> joint_out_bias;  // replaces the random joint.out.bias when given
    int32_t max_symbols = -1;          // written when >= 0
};

// Pieces of the tiny vocabulary: V - 1 SentencePiece pieces (the blank is V - 1).
std::vector<std::string> tiny_pieces(int32_t V);

// Fills the builder with the spec's keys and tensors.
void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s);

// Writes a model file; the path lives in `dir`.
std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s,
                                 gguf_writer::GgufBuilder * keep = nullptr);

}  // namespace parakeet_test
