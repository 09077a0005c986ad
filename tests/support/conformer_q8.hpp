// Q8_0 matrices of a conformer encoder under the tensor names the conformer families share, for
// tests of the 8-bit product.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvi::testing {

using TensorReplacements = std::map<std::string, std::pair<ggml_type, std::vector<int64_t>>>;

// The subsampling's output (from `channels` channels) and every layer's feed-forward and
// attention matrices in Q8_0; d and d_ff must be multiples of 32. The pointwise convolutions
// stay as written.
inline void quantise_conformer_matrices(TensorReplacements& replaced, int32_t layers, int64_t channels, int64_t d,
                                        int64_t d_ff) {
    replaced["enc.pre_encode.out.weight"] = {GGML_TYPE_Q8_0, {channels * 16, d}};
    for (int32_t i = 0; i < layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char* n : {"ff1", "ff2"}) {
            replaced[p + n + ".linear1.weight"] = {GGML_TYPE_Q8_0, {d, d_ff}};
            replaced[p + n + ".linear2.weight"] = {GGML_TYPE_Q8_0, {d_ff, d}};
        }
        for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
            replaced[p + "attn." + n + ".weight"] = {GGML_TYPE_Q8_0, {d, d}};
    }
}

}  // namespace orvi::testing
