// The test-model writer's interface (tools/gguf_writer) over a writer that streams each tensor to
// disk as it is added, for the engine benchmarks: the test fixtures' model builders, compiled
// against this header instead of the tools' one, write models of full size. Nothing of a tensor
// stays in memory once it is added, and the matrices the benchmark chooses (`matrix_type`) are
// stored in its weight type with values rescaled to a trained model's range (uniform with the
// variance 1 / input width), so activations stay finite through dozens of layers.
// add_tensor answers the values written (before rounding to the stored type), valid until the next
// tensor; values() keeps nothing and answers null; write() can be called once.
#pragma once

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace gguf_writer {

// Reproducible uniform values in [-scale, scale] (splitmix64), as the tools' writer draws them.
inline std::vector<float> random_values(uint64_t seed, size_t count, float scale) {
    std::vector<float> out(count);
    uint64_t state = seed;
    for (size_t i = 0; i < count; ++i) {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        const double unit = static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
        out[i] = static_cast<float>((unit * 2.0 - 1.0) * scale);
    }
    return out;
}

// The stored type of a tensor the fixture asks for as `requested`: GGML_TYPE_COUNT keeps it.
using TypeRule =
    std::function<ggml_type(const std::string & name, const std::vector<int64_t> & ne, ggml_type requested)>;

inline TypeRule & matrix_type() {
    static TypeRule rule;
    return rule;
}

// Two-dimensional weights whose rows fit `type`'s blocks, named ".weight" and not a norm, an
// embedding of positions, a convolution or a name holding one of `kept`; the rest as asked.
inline TypeRule linear_weights_as(ggml_type type, std::vector<std::string> kept = {}) {
    return [type, kept](const std::string & name, const std::vector<int64_t> & ne, ggml_type requested) {
        const bool weight = name.size() > 7 && name.compare(name.size() - 7, 7, ".weight") == 0;
        bool excluded = name.find("norm") != std::string::npos || name.find("pos") != std::string::npos ||
                        name.find("conv") != std::string::npos || name.find("ln") != std::string::npos;
        for (const std::string & k : kept) excluded = excluded || name.find(k) != std::string::npos;
        if (ne.size() == 2 && weight && !excluded && ne[0] % ggml_blck_size(type) == 0 && ne[0] >= 64) return type;
        return requested == GGML_TYPE_F32 || requested == GGML_TYPE_F16 ? requested : GGML_TYPE_COUNT;
    };
}

// Tensors written at another shape than the fixture's (name -> extents), with random values: the
// embedding and head at a published vocabulary where the fixture's own is small.
inline std::map<std::string, std::vector<int64_t>> & reshaped() {
    static std::map<std::string, std::vector<int64_t>> shapes;
    return shapes;
}

// Changes made to a reshaped tensor's random values before they are written (name -> edit): a
// row's bias lifted, say. Cleared with reshaped() by the writer's callers.
inline std::map<std::string, std::function<void(std::vector<float> &)>> & reshaped_edits() {
    static std::map<std::string, std::function<void(std::vector<float> &)>> edits;
    return edits;
}

class GgufBuilder {
public:
    GgufBuilder() : gguf_(gguf_init_empty()) {
        ggml_init_params p{ggml_tensor_overhead() * kMaxTensors, nullptr, true};
        meta_ = ggml_init(p);
        data_path_ = (std::filesystem::temp_directory_path() /
                      ("orvi-bench-tensors-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".bin"))
                         .string();
        data_ = std::fopen(data_path_.c_str(), "wb");
        if (gguf_ == nullptr || meta_ == nullptr || data_ == nullptr)
            throw std::runtime_error("model writer: no memory or temp file");
    }
    ~GgufBuilder() {
        if (data_ != nullptr) std::fclose(data_);
        std::filesystem::remove(data_path_);
        gguf_free(gguf_);
        ggml_free(meta_);
    }
    GgufBuilder(const GgufBuilder &) = delete;
    GgufBuilder & operator=(const GgufBuilder &) = delete;

    GgufBuilder & set_u32(const std::string & k, uint32_t v) {
        gguf_set_val_u32(gguf_, k.c_str(), v);
        return *this;
    }
    GgufBuilder & set_i32(const std::string & k, int32_t v) {
        gguf_set_val_i32(gguf_, k.c_str(), v);
        return *this;
    }
    GgufBuilder & set_u64(const std::string & k, uint64_t v) {
        gguf_set_val_u64(gguf_, k.c_str(), v);
        return *this;
    }
    GgufBuilder & set_f32(const std::string & k, float v) {
        gguf_set_val_f32(gguf_, k.c_str(), v);
        return *this;
    }
    GgufBuilder & set_bool(const std::string & k, bool v) {
        gguf_set_val_bool(gguf_, k.c_str(), v);
        return *this;
    }
    GgufBuilder & set_string(const std::string & k, const std::string & v) {
        gguf_set_val_str(gguf_, k.c_str(), v.c_str());
        return *this;
    }
    GgufBuilder & set_string_array(const std::string & k, const std::vector<std::string> & v) {
        std::vector<const char *> ptrs;
        for (const std::string & s : v) ptrs.push_back(s.c_str());
        gguf_set_arr_str(gguf_, k.c_str(), ptrs.data(), ptrs.size());
        return *this;
    }
    GgufBuilder & set_i32_array(const std::string & k, const std::vector<int32_t> & v) {
        gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_INT32, v.data(), v.size());
        return *this;
    }
    GgufBuilder & set_f32_array(const std::string & k, const std::vector<float> & v) {
        gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_FLOAT32, v.data(), v.size());
        return *this;
    }
    GgufBuilder & remove_key(const std::string & k) {
        gguf_remove_key(gguf_, k.c_str());
        return *this;
    }

    const std::vector<float> & add_tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                                          const std::vector<float> & values) {
        if (const auto it = reshaped().find(name); it != reshaped().end() && it->second != ne) {
            int64_t n = 1;
            for (int64_t d : it->second) n *= d;
            const std::vector<int64_t> shape = it->second;
            std::vector<float> v = random_values(std::hash<std::string>{}(name), static_cast<size_t>(n), 1.0f);
            if (const auto edit = reshaped_edits().find(name); edit != reshaped_edits().end()) edit->second(v);
            return add_tensor(name, type, shape, v);
        }
        ggml_type stored = type;
        if (matrix_type()) {
            const ggml_type chosen = matrix_type()(name, ne, type);
            if (chosen != GGML_TYPE_COUNT) stored = chosen;
        }
        ggml_tensor * t = describe(name, stored, ne);
        const int64_t n = ggml_nelements(t);
        if (static_cast<int64_t>(values.size()) < n)
            throw std::invalid_argument("model writer: too few values for " + name);
        std::vector<float> scaled;
        const std::vector<float> * src = &values;
        if (stored != type && ne.size() == 2) {
            // A trained model's range for a matrix: uniform with variance 1 / input width.
            float peak = 0;
            for (int64_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(values[static_cast<size_t>(i)]));
            const float want = std::sqrt(3.0f / static_cast<float>(ne[0]));
            scaled.assign(values.begin(), values.begin() + n);
            if (peak > 0)
                for (float & v : scaled) v *= want / peak;
            src = &scaled;
        }
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        if (stored == GGML_TYPE_F32) {
            std::copy(src->begin(), src->begin() + n, reinterpret_cast<float *>(bytes.data()));
        } else if (stored == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(src->data(), reinterpret_cast<ggml_fp16_t *>(bytes.data()), n);
        } else if (stored == GGML_TYPE_BF16) {
            ggml_fp32_to_bf16_row(src->data(), reinterpret_cast<ggml_bf16_t *>(bytes.data()), n);
        } else {
            ggml_quantize_chunk(stored, src->data(), bytes.data(), 0, n / ne[0], ne[0], nullptr);
        }
        put(t, bytes);
        last_.assign(src->begin(), src->begin() + n);
        return last_;
    }
    const std::vector<float> & add_random_tensor(const std::string & name, ggml_type type,
                                                 const std::vector<int64_t> & ne, uint64_t seed, float scale = 1.0f) {
        int64_t n = 1;
        for (int64_t d : ne) n *= d;
        return add_tensor(name, type, ne, random_values(seed, static_cast<size_t>(n), scale));
    }
    void add_i32_tensor(const std::string & name, const std::vector<int64_t> & ne, const std::vector<int32_t> & values) {
        ggml_tensor * t = describe(name, GGML_TYPE_I32, ne);
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        std::copy(values.begin(), values.begin() + ggml_nelements(t), reinterpret_cast<int32_t *>(bytes.data()));
        put(t, bytes);
    }

    const std::vector<float> * values(const std::string &) const { return nullptr; }

    // The header and tensor table, then the tensors' data as streamed.
    bool write(const std::string & path, std::string * error = nullptr) {
        if (data_ == nullptr || std::fclose(data_) != 0) {
            data_ = nullptr;
            if (error != nullptr) *error = "tensor data not written";
            return false;
        }
        data_ = nullptr;
        if (!gguf_write_to_file(gguf_, path.c_str(), true)) {
            if (error != nullptr) *error = "cannot write " + path;
            return false;
        }
        FILE * out = std::fopen(path.c_str(), "ab");
        FILE * in = std::fopen(data_path_.c_str(), "rb");
        bool ok = out != nullptr && in != nullptr;
        if (ok) {
            // The data section starts at the next multiple of the alignment.
            const long meta = std::ftell(out);
            const long pad = (kAlign - meta % kAlign) % kAlign;
            for (long i = 0; i < pad; ++i) ok = ok && std::fputc(0, out) != EOF;
            std::vector<char> chunk(size_t{8} << 20);
            size_t got = 0;
            while (ok && (got = std::fread(chunk.data(), 1, chunk.size(), in)) > 0)
                ok = std::fwrite(chunk.data(), 1, got, out) == got;
        }
        if (in != nullptr) std::fclose(in);
        if (out != nullptr && std::fclose(out) != 0) ok = false;
        std::filesystem::remove(data_path_);
        if (!ok && error != nullptr) *error = "cannot write " + path;
        return ok;
    }

private:
    static constexpr size_t kMaxTensors = 16384;
    static constexpr long kAlign = GGUF_DEFAULT_ALIGNMENT;

    ggml_tensor * describe(const std::string & name, ggml_type type, const std::vector<int64_t> & ne) {
        if (ne.empty() || ne.size() > GGML_MAX_DIMS) throw std::invalid_argument("model writer: rank of " + name);
        ggml_tensor * t = ggml_new_tensor(meta_, type, static_cast<int>(ne.size()), ne.data());
        if (t == nullptr) throw std::runtime_error("model writer: too many tensors");
        ggml_set_name(t, name.c_str());
        return t;
    }
    // Adds the tensor to the table and its bytes, padded to the alignment, to the data file; the
    // table's offsets follow the same order and padding.
    void put(ggml_tensor * t, const std::vector<uint8_t> & bytes) {
        gguf_add_tensor(gguf_, t);
        bool ok = std::fwrite(bytes.data(), 1, bytes.size(), data_) == bytes.size();
        const size_t pad = (kAlign - bytes.size() % kAlign) % kAlign;
        for (size_t i = 0; i < pad; ++i) ok = ok && std::fputc(0, data_) != EOF;
        if (!ok) throw std::runtime_error("model writer: cannot write tensor data");
    }

    gguf_context * gguf_ = nullptr;
    ggml_context * meta_ = nullptr;
    std::vector<float> last_;  // the values of the tensor added last, as add_tensor answers them
    std::string data_path_;
    FILE * data_ = nullptr;
};

}  // namespace gguf_writer
