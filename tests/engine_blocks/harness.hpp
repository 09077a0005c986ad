// Test harness for the graph builders: weights and inputs with seeded random values live in one
// CPU backend buffer, the builders add nodes to a graph context, the graph runs on the CPU
// backend. Inputs can be exported as .npy files for the Python oracles next to these tests,
// whose results are read back and compared.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/engine_log.hpp"

namespace blocks_test {

class Harness {
public:
    explicit Harness(uint32_t seed = 1);
    ~Harness();
    Harness(const Harness &) = delete;
    Harness & operator=(const Harness &) = delete;

    ggml_backend_t backend() const { return backend_; }
    ggml_context * ctx() const { return graph_ctx_; }
    ggml_cgraph * graph() const { return graph_; }

    // A data tensor (weight or input) with uniform values in [-scale, scale], exported by name.
    ggml_tensor * random(const std::string & name, ggml_type type, std::initializer_list<int64_t> ne,
                         float scale = 0.5f);
    // A data tensor with the given values (ggml order, fastest first).
    ggml_tensor * values(const std::string & name, ggml_type type, std::initializer_list<int64_t> ne,
                         std::vector<float> data);
    // An I32 or I64 data tensor (not exported).
    ggml_tensor * ints(const std::string & name, ggml_type type, std::initializer_list<int64_t> ne,
                       std::vector<int64_t> data);
    // The values a data tensor holds (half precision already rounded).
    const std::vector<float> & host(const std::string & name) const { return tensors_.at(name).data; }

    // Allocates the data tensors made since the last call and uploads their values.
    void allocate();
    // Expands the outputs into the graph, allocates it, runs set_inputs (for graph-context
    // inputs), computes, and returns each output as floats (I32 outputs' integers converted).
    std::vector<std::vector<float>> compute(const std::vector<ggml_tensor *> & outputs,
                                            const std::function<void()> & set_inputs = {}, int n_threads = 1);

    // Starts a new, empty graph (and graph context); data tensors and their values stay.
    void new_graph();

    // Writes every data tensor as <dir>/<name>.npy.
    void export_all(const std::filesystem::path & dir) const;

private:
    ggml_tensor * new_data(const std::string & name, ggml_type type, std::initializer_list<int64_t> ne, size_t count);
    struct Entry {
        ggml_tensor * tensor;
        std::vector<float> data;
    };
    ggml_backend_t backend_ = nullptr;
    ggml_context * data_ctx_ = nullptr;
    std::vector<ggml_backend_buffer_t> data_bufs_;
    ggml_context * graph_ctx_ = nullptr;
    ggml_cgraph * graph_ = nullptr;
    ggml_gallocr_t galloc_ = nullptr;
    std::mt19937 rng_;
    std::map<std::string, Entry> tensors_;
    std::map<std::string, std::pair<ggml_tensor *, std::vector<int64_t>>> ints_;
};

// Uploads floats into a tensor of type F32, F16 or I32 (converted).
void set_tensor(ggml_tensor * t, const std::vector<float> & values);
void set_tensor_i32(ggml_tensor * t, const std::vector<int32_t> & values);
void set_tensor_i64(ggml_tensor * t, const std::vector<int64_t> & values);
std::vector<float> get_tensor(const ggml_tensor * t);

void write_npy(const std::filesystem::path & file, const std::vector<float> & data,
               const std::vector<int64_t> & numpy_shape);
std::vector<float> read_npy(const std::filesystem::path & file);

// Runs tests/engine_blocks/<script> once over (folder, case name) pairs: the script reads each
// folder's inputs and writes expected_<name>.npy there. Fails the test with the script's output
// when it exits with an error.
struct OracleCase {
    std::filesystem::path dir;
    std::string name;
};
::testing::AssertionResult run_oracle(const std::string & script, const std::vector<OracleCase> & cases);

using orvi::testing::EngineLogCapture;

struct Closeness {
    bool ok;
    std::string message;
};
// |a - e| <= atol + rtol·|e| everywhere (infinities must match exactly).
Closeness close_to(const std::vector<float> & actual, const std::vector<float> & expected, float atol, float rtol);

}  // namespace blocks_test
