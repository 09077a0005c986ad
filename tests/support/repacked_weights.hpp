// The weights a load repacked for the 8-bit product, against the types the file stores them in:
// only what the file stores in Q8_0 (or Q4_0) may be repacked; a weight stored in F32 or F16
// keeps its precision.
#pragma once

#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>

#include "backend.hpp"

namespace orvi::testing {

// The file's tensors and the types it stores them in.
inline std::map<std::string, ggml_type> stored_types(const std::filesystem::path& path) {
    std::map<std::string, ggml_type> types;
    gguf_init_params params{};
    params.no_alloc = true;
    gguf_context* g = gguf_init_from_file(path.string().c_str(), params);
    EXPECT_NE(g, nullptr) << path;
    if (g == nullptr) return types;
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) types[gguf_get_tensor_name(g, i)] = gguf_get_tensor_type(g, i);
    gguf_free(g);
    return types;
}

// How many of the file's tensors whose names begin with `prefix` it stores in Q8_0.
inline size_t stored_q8_0_count(const std::filesystem::path& path, const std::string& prefix = "") {
    size_t n = 0;
    for (const auto& [name, type] : stored_types(path))
        n += type == GGML_TYPE_Q8_0 && name.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
}

// Expects every weight repacked into `sets` to be one the file stores in Q8_0 or Q4_0, each
// repacked once; returns how many were repacked.
inline size_t expect_repacked_as_stored(const std::filesystem::path& path,
                                        std::initializer_list<const transcribe::PromotedMatrices*> sets) {
    const std::map<std::string, ggml_type> types = stored_types(path);
    std::map<std::string, int> seen;
    size_t total = 0;
    for (const transcribe::PromotedMatrices* m : sets) {
        size_t in_set = 0;
        if (m->int8_ctx != nullptr)
            for (ggml_tensor* t = ggml_get_first_tensor(m->int8_ctx); t != nullptr;
                 t = ggml_get_next_tensor(m->int8_ctx, t)) {
                ++in_set;
                ++seen[t->name];
                const auto it = types.find(t->name);
                EXPECT_TRUE(it != types.end()) << "repacked weight " << t->name << " is not a tensor of the file";
                if (it == types.end()) continue;
                EXPECT_TRUE(it->second == GGML_TYPE_Q8_0 || it->second == GGML_TYPE_Q4_0)
                    << t->name << " is stored in " << ggml_type_name(it->second) << " but was repacked";
            }
        EXPECT_EQ(in_set, m->int8_count);
        total += in_set;
    }
    for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << name << " repacked " << n << " times";
    return total;
}

}  // namespace orvi::testing
