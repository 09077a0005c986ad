/*
 * Runs small ggml graphs on the CPU backend for the tests and moves their numbers between host
 * vectors, tensors and .npy files. Data tensors live in data_ctx_ and graph nodes in graph_ctx_,
 * so new_graph() can drop a graph while the weights and their host copies stay. Data tensors are
 * first recorded with their values, then allocate() gives them memory and uploads them. compute()
 * does that itself before it allocates and runs the graph. The free functions at the end serve
 * comparisons: arrays go out to Python scripts, and close_to() judges two results.
 */
#include "harness.hpp"

#include "api.hpp"
#include "support/python_oracle.hpp"

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace blocks_test {

namespace fs = std::filesystem;

Harness::Harness(uint32_t seed) : rng_(seed) {
    backend_ = ggml_backend_cpu_init();
    // Both contexts are created with no_alloc set, so they hold tensor descriptions and no values.
    // The data context has room for 256 tensors over the harness's whole life, since new_graph()
    // doesn't empty it.
    ggml_init_params data_params{256 * ggml_tensor_overhead(), nullptr, true};
    data_ctx_ = ggml_init(data_params);
    ggml_init_params graph_params{8192 * ggml_tensor_overhead() + ggml_graph_overhead_custom(8192, false), nullptr,
                                  true};
    graph_ctx_ = ggml_init(graph_params);
    graph_ = ggml_new_graph_custom(graph_ctx_, 8192, false);
}

// Tensors built in the old graph context are freed here, so pointers to them, and an earlier ctx()
// or graph(), must not be used afterwards. The allocator goes too, because its buffer backed that
// graph; compute() makes another on demand.
void Harness::new_graph() {
    if (galloc_) ggml_gallocr_free(galloc_);
    galloc_ = nullptr;
    ggml_free(graph_ctx_);
    ggml_init_params graph_params{8192 * ggml_tensor_overhead() + ggml_graph_overhead_custom(8192, false), nullptr,
                                  true};
    graph_ctx_ = ggml_init(graph_params);
    graph_ = ggml_new_graph_custom(graph_ctx_, 8192, false);
}

Harness::~Harness() {
    if (galloc_) ggml_gallocr_free(galloc_);
    for (ggml_backend_buffer_t b : data_bufs_) ggml_backend_buffer_free(b);
    ggml_free(graph_ctx_);
    ggml_free(data_ctx_);
    ggml_backend_free(backend_);
}

// Values are drawn from the one generator in rng_, so they depend on the seed and on the order of
// the random() calls: adding a tensor before others changes the numbers of those that follow.
ggml_tensor * Harness::random(const std::string & name, ggml_type type, std::initializer_list<int64_t> ne,
                              float scale) {
    int64_t count = 1;
    for (int64_t e : ne) count *= e;
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> data(static_cast<size_t>(count));
    for (float & v : data) v = dist(rng_);
    return values(name, type, ne, std::move(data));
}

// Takes at most four extents, fastest first. The count must match their product, so {40, 25} needs
// 1000 values; otherwise it throws.
ggml_tensor * Harness::new_data(const std::string & name, ggml_type type, std::initializer_list<int64_t> ne,
                                size_t count) {
    int64_t e[4] = {1, 1, 1, 1};
    int dims = 0;
    for (int64_t v : ne) e[dims++] = v;
    ggml_tensor * t = ggml_new_tensor(data_ctx_, type, dims, e);
    ggml_set_name(t, name.c_str());
    if (static_cast<int64_t>(count) != ggml_nelements(t)) throw std::runtime_error("size of " + name);
    return t;
}

ggml_tensor * Harness::values(const std::string & name, ggml_type type, std::initializer_list<int64_t> ne,
                              std::vector<float> data) {
    ggml_tensor * t = new_data(name, type, ne, data.size());
    if (type == GGML_TYPE_F16) {
        // The host copy goes through half precision and back, so that host() and the exported file
        // hold what the tensor will hold after the upload.
        for (float & v : data) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    }
    // Names are keys: using one again replaces the entry, and the earlier tensor can no longer be
    // looked up or get its values from a later allocate().
    tensors_[name] = Entry{t, std::move(data)};
    return t;
}

ggml_tensor * Harness::ints(const std::string & name, ggml_type type, std::initializer_list<int64_t> ne,
                            std::vector<int64_t> data) {
    ggml_tensor * t = new_data(name, type, ne, data.size());
    ints_[name] = {t, std::move(data)};
    return t;
}

void Harness::allocate() {
    bool fresh = false;
    for (auto & [name, entry] : tensors_) fresh = fresh || entry.tensor->buffer == nullptr;
    for (auto & [name, entry] : ints_) fresh = fresh || entry.first->buffer == nullptr;
    // Needed as well as quick: ggml returns a null buffer when nothing in the context is left to
    // allocate, which the check below would take for a failure.
    if (!fresh) return;
    // Only tensors without data are placed in the new buffer.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(data_ctx_, backend_);
    if (!buf) throw std::runtime_error("data buffer");
    data_bufs_.push_back(buf);
    for (auto & [name, entry] : tensors_) {
        // Tensors from earlier calls sit in other buffers and are not written again, so what a
        // graph stored in them, such as cache rows, survives.
        if (entry.tensor->buffer == buf) set_tensor(entry.tensor, entry.data);
    }
    for (auto & [name, entry] : ints_) {
        if (entry.first->buffer != buf) continue;
        if (entry.first->type == GGML_TYPE_I64) {
            set_tensor_i64(entry.first, entry.second);
        } else {
            set_tensor_i32(entry.first, std::vector<int32_t>(entry.second.begin(), entry.second.end()));
        }
    }
}

std::vector<std::vector<float>> Harness::compute(const std::vector<ggml_tensor *> & outputs,
                                                 const std::function<void()> & set_inputs, int n_threads) {
    // Must come before the graph is allocated: the graph allocator would otherwise place data
    // tensors that have no memory in its own buffer, without their values.
    allocate();
    for (ggml_tensor * t : outputs) {
        // Marked before allocation, so that the allocator doesn't hand an output's memory to a
        // later node before it is read below.
        ggml_set_output(t);
        // The graph keeps the nodes of earlier compute() calls, which run again until new_graph()
        // is called.
        ggml_build_forward_expand(graph_, t);
    }
    if (!galloc_) galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
    if (!ggml_gallocr_alloc_graph(galloc_, graph_)) throw std::runtime_error("graph allocation");
    // Inputs made in the graph context have no memory until the allocation above, so they can't be
    // filled sooner.
    if (set_inputs) set_inputs();
    ggml_backend_cpu_set_n_threads(backend_, n_threads);
    if (ggml_backend_graph_compute(backend_, graph_) != GGML_STATUS_SUCCESS) {
        throw std::runtime_error("graph compute");
    }
    std::vector<std::vector<float>> result;
    for (ggml_tensor * t : outputs) result.push_back(get_tensor(t));
    return result;
}

void Harness::export_all(const fs::path & dir) const {
    for (const auto & [name, entry] : tensors_) {
        std::vector<int64_t> shape;
        // ggml lists the fastest dimension first and NumPy's C order lists it last, so the extents
        // are reversed and the data stays as it is: {40, 25} is written as (25, 40). ggml_n_dims
        // leaves out trailing extents of 1, so {8, 1} becomes (8, ).
        for (int i = ggml_n_dims(entry.tensor) - 1; i >= 0; --i) shape.push_back(entry.tensor->ne[i]);
        write_npy(dir / (name + ".npy"), entry.data, shape);
    }
}

void set_tensor(ggml_tensor * t, const std::vector<float> & values) {
    if (static_cast<int64_t>(values.size()) != ggml_nelements(t)) throw std::runtime_error("set size");
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    } else if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(values.size());
        for (size_t i = 0; i < values.size(); ++i) h[i] = ggml_fp32_to_fp16(values[i]);
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    } else {
        throw std::runtime_error("set_tensor type");
    }
}

// This and the 64-bit form below copy the integers as they are, so the tensor must have that very
// type and as many elements as the vector.
void set_tensor_i32(ggml_tensor * t, const std::vector<int32_t> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(int32_t));
}

void set_tensor_i64(ggml_tensor * t, const std::vector<int64_t> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(int64_t));
}

// Reads one unbroken run of elements from offset 0, hence the demand for a contiguous tensor; a
// strided view throws. I32 values are exact as floats up to 2^24, beyond which 16777217 reads as
// 16777216.
std::vector<float> get_tensor(const ggml_tensor * t) {
    const size_t n = static_cast<size_t>(ggml_nelements(t));
    std::vector<float> out(n);
    if (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t)) {
        ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
    } else if (t->type == GGML_TYPE_F16 && ggml_is_contiguous(t)) {
        std::vector<ggml_fp16_t> h(n);
        ggml_backend_tensor_get(t, h.data(), 0, n * sizeof(ggml_fp16_t));
        for (size_t i = 0; i < n; ++i) out[i] = ggml_fp16_to_fp32(h[i]);
    } else if (t->type == GGML_TYPE_I32 && ggml_is_contiguous(t)) {
        std::vector<int32_t> v(n);
        ggml_backend_tensor_get(t, v.data(), 0, n * sizeof(int32_t));
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(v[i]);
    } else {
        throw std::runtime_error("get_tensor type");
    }
    return out;
}

void write_npy(const fs::path & file, const std::vector<float> & data, const std::vector<int64_t> & shape) {
    std::ostringstream dict;
    dict << "{'descr': '<f4', 'fortran_order': False, 'shape': (";
    // The comma after the last extent is what makes a single one a Python tuple: (5, ).
    for (int64_t s : shape) dict << s << ", ";
    dict << "), }";
    std::string header = dict.str();
    // Pads the 10 leading bytes, the dictionary and the newline to a multiple of 64. For shape (3,
    // 2, ) the dictionary has 61 characters, so 72 bytes get 56 spaces and the data starts at byte
    // 128.
    const size_t unpadded = 10 + header.size() + 1;
    header.append((64 - unpadded % 64) % 64, ' ');
    header.push_back('\n');
    std::ofstream out(file, std::ios::binary);
    // The length is given because the version's second byte is zero, which would end a C string.
    out.write("\x93NUMPY\x01\x00", 8);
    const uint16_t len = static_cast<uint16_t>(header.size());
    out.put(static_cast<char>(len & 0xff));
    out.put(static_cast<char>(len >> 8));
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(float)));
}

// Returns the values flat and ignores the stored shape, so a caller compares element counts and
// order, not dimensions.
std::vector<float> read_npy(const fs::path & file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("missing " + file.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0 || bytes[6] != 1) {
        throw std::runtime_error("not an npy 1.0 file: " + file.string());
    }
    // The length is little-endian; the unsigned casts keep a byte above 127 from turning negative.
    const size_t hlen = static_cast<uint8_t>(bytes[8]) | (static_cast<uint8_t>(bytes[9]) << 8);
    if (bytes.find("'<f4'") == std::string::npos || bytes.find("'fortran_order': False") == std::string::npos) {
        throw std::runtime_error("expected C-order float32: " + file.string());
    }
    const size_t offset = 10 + hlen;
    std::vector<float> out((bytes.size() - offset) / sizeof(float));
    std::memcpy(out.data(), bytes.data() + offset, out.size() * sizeof(float));
    return out;
}

::testing::AssertionResult run_oracle(const std::string & script, const std::vector<OracleCase> & cases) {
    orvi::testing::TempDir log_dir;
    std::vector<std::string> args;
    for (const OracleCase & c : cases) {
        // The script gets a flat list with the folder and name of each case in turn.
        args.push_back(c.dir.string());
        args.push_back(c.name);
    }
    if (orvi::testing::run_python(log_dir, orvi::testing::test_source_dir() / script, args)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << script << " failed:\n" << orvi::testing::oracle_log(log_dir);
}

Closeness close_to(const std::vector<float> & actual, const std::vector<float> & expected, float atol, float rtol) {
    if (actual.size() != expected.size()) {
        return {false, "size " + std::to_string(actual.size()) + " vs expected " + std::to_string(expected.size())};
    }
    double worst = 0;
    size_t bad = 0, bad_at = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        const float a = actual[i], e = expected[i];
        // Infinities are compared on their own: the difference of two equal ones is NaN, and an
        // infinite expected value would make the tolerance infinite and let a finite result pass.
        if (std::isinf(e) || std::isinf(a)) {
            if (a != e) {
                if (bad++ == 0) bad_at = i;
            }
            continue;
        }
        const double err = std::fabs(static_cast<double>(a) - e);
        // Written as a negation so that a NaN error counts as off, even where both sides are NaN.
        // With atol 0.01, rtol 0.1 and an expected 2, the limit is 0.21: 2.2 passes and 2.25
        // doesn't.
        if (!(err <= atol + rtol * std::fabs(e))) {
            if (bad++ == 0) bad_at = i;
        }
        // NaN errors fail this comparison and infinities never reach it, so the reported maximum
        // covers finite pairs; the count of elements off includes the others.
        if (err > worst) worst = err;
    }
    std::ostringstream msg;
    msg << "max abs error " << worst;
    if (bad) {
        msg << "; " << bad << " of " << actual.size() << " elements off, first at " << bad_at << ": " << actual[bad_at]
            << " vs " << expected[bad_at];
    }
    return {bad == 0, msg.str()};
}

}  // namespace blocks_test
