// Small GGUF test models: metadata of any type, tokenizer arrays, and tensors of given shapes
// filled with seeded random values. The values are kept (as the stored type rounds them) so a
// test or a Python oracle can compute the expected output from exactly what the file holds.
#pragma once

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gguf_writer {

// Reproducible uniform values in [-scale, scale] from a seed (splitmix64), the same on every
// platform and standard library.
std::vector<float> random_values(uint64_t seed, size_t count, float scale);

class GgufBuilder {
public:
    GgufBuilder();
    ~GgufBuilder();
    GgufBuilder(const GgufBuilder &) = delete;
    GgufBuilder & operator=(const GgufBuilder &) = delete;

    GgufBuilder & set_u32(const std::string & key, uint32_t v);
    GgufBuilder & set_i32(const std::string & key, int32_t v);
    GgufBuilder & set_u64(const std::string & key, uint64_t v);
    GgufBuilder & set_f32(const std::string & key, float v);
    GgufBuilder & set_bool(const std::string & key, bool v);
    GgufBuilder & set_string(const std::string & key, const std::string & v);
    GgufBuilder & set_string_array(const std::string & key, const std::vector<std::string> & v);
    GgufBuilder & set_i32_array(const std::string & key, const std::vector<int32_t> & v);
    GgufBuilder & set_f32_array(const std::string & key, const std::vector<float> & v);
    GgufBuilder & remove_key(const std::string & key);

    // A tensor of extents ne (fastest first) and type F32, F16, BF16, Q8_0 or Q4_0 (quantised rows
    // must be a multiple of 32), filled with values; returns the values as stored (rounded by the type).
    const std::vector<float> & add_tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                                          const std::vector<float> & values);
    const std::vector<float> & add_random_tensor(const std::string & name, ggml_type type,
                                                 const std::vector<int64_t> & ne, uint64_t seed, float scale = 1.0f);
    // An I32 tensor (index tables and the like).
    void add_i32_tensor(const std::string & name, const std::vector<int64_t> & ne, const std::vector<int32_t> & values);

    // The stored values of a tensor added above, or null.
    const std::vector<float> * values(const std::string & name) const;

    // Writes the file; false (and *error) on failure.
    bool write(const std::string & path, std::string * error = nullptr) const;
    // Writes every float tensor as <dir>/<name>.f32 (raw little-endian floats).
    bool write_values(const std::string & dir, std::string * error = nullptr) const;

private:
    ::gguf_context * gguf_ = nullptr;
    std::vector<::ggml_context *> contexts_;
    std::map<std::string, std::vector<float>> values_;
};

}  // namespace gguf_writer
