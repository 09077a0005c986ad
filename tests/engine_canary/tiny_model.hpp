// Tiny random-weight Canary models written with the GGUF test-model writer.
#pragma once

#include "gguf_writer.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace canary_test {

struct TinySpec {
    int32_t enc_layers = 2, d = 16, heads = 2, d_ff = 32, kernel = 3, channels = 4;
    int32_t dec_layers = 2, D = 24, dec_heads = 2, F = 32, max_position = 24;
    bool proj = true;
    std::string activation = "relu";
    std::string pad_mode;  // empty: key absent
    std::string prompt_format = "canary";
    int32_t pos_emb_max_len = 100;
    float eos_bias = -4.0f;  // added to the head bias of the end-of-stream token
    std::vector<std::string> pairs;
    std::function<void(gguf_writer::GgufBuilder &)> tweak;
    uint64_t seed = 11;
    ggml_type pos_bias_type = GGML_TYPE_F32;
    // The encoder's matrices and projection (Q8_0 needs row lengths that 32 divides).
    ggml_type matrix_type = GGML_TYPE_F32;
    // The decoder layers' matrices (Q8_0 needs D and F that 32 divides).
    ggml_type dec_matrix_type = GGML_TYPE_F32;
};

// The tiny vocabulary: 20 pieces, the first nine of them control tokens, end of text first.
inline constexpr int32_t kV = 20, kEos = 0, kControl = 9;
const std::vector<std::string> & pieces();

// Fills the builder with the spec's keys and tensors.
void build_tiny(gguf_writer::GgufBuilder & b, const TinySpec & s);

// Writes a model file; the path lives in `dir`.
std::filesystem::path write_tiny(const std::filesystem::path & dir, const TinySpec & s,
                                 gguf_writer::GgufBuilder * keep = nullptr);

}  // namespace canary_test
