/*
 * Builds a GGUF model in memory and writes it out, together with the float values a reader of that
 * file will see. Setters put metadata into one gguf context. Each added tensor gets its own ggml
 * context holding its bytes, and float tensors also leave a decoded copy in a map keyed by name.
 * Writing the model reads those tensor bytes, so the contexts live until the builder is destroyed.
 * The raw value dump uses only the map.
 */
#include "gguf_writer.hpp"

#include <gguf.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace gguf_writer {

// Each output depends only on the seed and its index, so a larger count extends the same sequence.
// A count of 0 gives an empty vector.
std::vector<float> random_values(uint64_t seed, size_t count, float scale) {
    std::vector<float> out(count);
    uint64_t state = seed;
    for (size_t i = 0; i < count; ++i) {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // Keeps the top 53 bits, which a double holds exactly, and divides by 2^53. For example, z
        // >> 11 equal to 2^52 gives 0.5, which the next line maps to 0.
        const double unit = static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);  // [0, 1)
        out[i] = static_cast<float>((unit * 2.0 - 1.0) * scale);
    }
    return out;
}

GgufBuilder::GgufBuilder() : gguf_(gguf_init_empty()) {
    if (gguf_ == nullptr) throw std::runtime_error("gguf_init_empty failed");
}

GgufBuilder::~GgufBuilder() {
    gguf_free(gguf_);
    for (ggml_context * c : contexts_) ggml_free(c);
}

// Setters return the builder so calls can be chained; setting a key again replaces its value.
GgufBuilder & GgufBuilder::set_u32(const std::string & k, uint32_t v) { gguf_set_val_u32(gguf_, k.c_str(), v); return *this; }
GgufBuilder & GgufBuilder::set_i32(const std::string & k, int32_t v) { gguf_set_val_i32(gguf_, k.c_str(), v); return *this; }
GgufBuilder & GgufBuilder::set_u64(const std::string & k, uint64_t v) { gguf_set_val_u64(gguf_, k.c_str(), v); return *this; }
GgufBuilder & GgufBuilder::set_f32(const std::string & k, float v) { gguf_set_val_f32(gguf_, k.c_str(), v); return *this; }
GgufBuilder & GgufBuilder::set_bool(const std::string & k, bool v) { gguf_set_val_bool(gguf_, k.c_str(), v); return *this; }
GgufBuilder & GgufBuilder::set_string(const std::string & k, const std::string & v) {
    // Passed as a C string, so the value ends at its first null byte.
    gguf_set_val_str(gguf_, k.c_str(), v.c_str());
    return *this;
}
GgufBuilder & GgufBuilder::set_string_array(const std::string & k, const std::vector<std::string> & v) {
    // These pointers borrow from v and are needed only during the call below, since gguf copies
    // the strings.
    std::vector<const char *> ptrs;
    ptrs.reserve(v.size());
    for (const std::string & s : v) ptrs.push_back(s.c_str());
    gguf_set_arr_str(gguf_, k.c_str(), ptrs.data(), ptrs.size());
    return *this;
}
GgufBuilder & GgufBuilder::set_i32_array(const std::string & k, const std::vector<int32_t> & v) {
    gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_INT32, v.data(), v.size());
    return *this;
}
GgufBuilder & GgufBuilder::set_f32_array(const std::string & k, const std::vector<float> & v) {
    gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_FLOAT32, v.data(), v.size());
    return *this;
}
GgufBuilder & GgufBuilder::remove_key(const std::string & k) {
    gguf_remove_key(gguf_, k.c_str());
    return *this;
}

namespace {

// Makes a context sized for a single tensor. With no_alloc false, ggml places the data inside the
// context, so t->data is writable as soon as the tensor exists.
ggml_context * tensor_context(size_t data_bytes) {
    ggml_init_params p{};
    p.mem_size = ggml_tensor_overhead() + data_bytes + 64;
    p.mem_buffer = nullptr;
    p.no_alloc = false;
    ggml_context * c = ggml_init(p);
    if (c == nullptr) throw std::runtime_error("ggml_init failed");
    return c;
}

int64_t element_count(const std::vector<int64_t> & ne) {
    if (ne.empty() || ne.size() > GGML_MAX_DIMS) throw std::invalid_argument("tensor rank must be 1 to 4");
    int64_t n = 1;
    for (int64_t d : ne) {
        // Rejecting zero here also lets add_tensor divide by ne[0].
        if (d < 1) throw std::invalid_argument("tensor extents must be positive");
        n *= d;
    }
    return n;
}

ggml_tensor * new_tensor(ggml_context * c, ggml_type type, const std::vector<int64_t> & ne, const std::string & name) {
    ggml_tensor * t = ggml_new_tensor(c, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name.c_str());
    return t;
}

}  // namespace

const std::vector<float> & GgufBuilder::add_tensor(const std::string & name, ggml_type type,
                                                   const std::vector<int64_t> & ne, const std::vector<float> & values) {
    const int64_t n = element_count(ne);
    if (static_cast<int64_t>(values.size()) != n) throw std::invalid_argument("value count differs from the extents");
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16 && type != GGML_TYPE_BF16 && type != GGML_TYPE_Q8_0 &&
        type != GGML_TYPE_Q4_0)
        throw std::invalid_argument("supported tensor types: F32, F16, BF16, Q8_0, Q4_0");
    // Blocks cannot span rows: with Q8_0's block of 32, a row of 64 passes and one of 48 throws.
    // F32, F16 and BF16 have a block size of 1 and always pass.
    if (ne[0] % ggml_blck_size(type) != 0) throw std::invalid_argument("row length not a multiple of the block size");
    // Sizes the whole tensor as one long row, which works because n is a multiple of the block
    // size too. Q8_0 with extents {32, 2} has n = 64, so 2 blocks of 34 bytes, 68 in all.
    ggml_context * c = tensor_context(ggml_row_size(type, n));
    // Handed to the builder at once, so the destructor frees it whatever happens later.
    contexts_.push_back(c);
    ggml_tensor * t = new_tensor(c, type, ne, name);
    std::vector<float> stored(values.size());
    if (type == GGML_TYPE_F32) {
        std::memcpy(t->data, values.data(), values.size() * sizeof(float));
        stored = values;
    } else {
        // Store through ggml's own conversion, then read back what the file will hold.
        const ggml_type_traits * traits = ggml_get_type_traits(type);
        // Converts n / ne[0] rows of ne[0] values, starting at 0 and without importance weights;
        // {32, 2} gives 2 rows of 32.
        ggml_quantize_chunk(type, values.data(), t->data, 0, n / ne[0], ne[0], nullptr);
        traits->to_float(t->data, stored.data(), n);
    }
    gguf_add_tensor(gguf_, t);
    // Map entries do not move, so the returned reference stays valid as other tensors are added.
    return values_[name] = std::move(stored);
}

const std::vector<float> & GgufBuilder::add_random_tensor(const std::string & name, ggml_type type,
                                                          const std::vector<int64_t> & ne, uint64_t seed, float scale) {
    return add_tensor(name, type, ne, random_values(seed, static_cast<size_t>(element_count(ne)), scale));
}

// Nothing goes into values_, so values() returns null for these tensors and write_values skips
// them.
void GgufBuilder::add_i32_tensor(const std::string & name, const std::vector<int64_t> & ne,
                                 const std::vector<int32_t> & values) {
    const int64_t n = element_count(ne);
    if (static_cast<int64_t>(values.size()) != n) throw std::invalid_argument("value count differs from the extents");
    ggml_context * c = tensor_context(static_cast<size_t>(n) * sizeof(int32_t));
    contexts_.push_back(c);
    ggml_tensor * t = new_tensor(c, GGML_TYPE_I32, ne, name);
    std::memcpy(t->data, values.data(), values.size() * sizeof(int32_t));
    gguf_add_tensor(gguf_, t);
}

const std::vector<float> * GgufBuilder::values(const std::string & name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
}

bool GgufBuilder::write(const std::string & path, std::string * error) const {
    // The false asks for tensor data as well as metadata.
    if (gguf_write_to_file(gguf_, path.c_str(), false)) return true;
    if (error != nullptr) *error = "cannot write " + path;
    return false;
}

// Goes in name order and stops at the first failure, leaving files already written in place. The
// directory must exist, as fopen does not create it.
bool GgufBuilder::write_values(const std::string & dir, std::string * error) const {
    for (const auto & [name, vals] : values_) {
        if (name.find('/') != std::string::npos || name == "." || name == "..") {
            if (error != nullptr) *error = "tensor name is not a file name: " + name;
            return false;
        }
        const std::string path = dir + "/" + name + ".f32";
        std::FILE * f = std::fopen(path.c_str(), "wb");
        bool ok = f != nullptr && std::fwrite(vals.data(), sizeof(float), vals.size(), f) == vals.size();
        // fclose comes first in the condition so the file is closed even after a short write, and
        // buffered data that fails to flush counts as an error.
        if (f != nullptr) ok = std::fclose(f) == 0 && ok;
        if (!ok) {
            if (error != nullptr) *error = "cannot write " + path;
            return false;
        }
    }
    return true;
}

}  // namespace gguf_writer
