// Helpers of the engine family tests: loading a tiny model with a two-thread session, the
// weight shapes of a loaded model for an oracle's cfg.json, and comparing float arrays.
#pragma once

#include <gtest/gtest.h>

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "gguf_writer.hpp"
#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "transcribe.h"

namespace orvi::testing {

// A loaded model and session seen as the family's own types.
template <class Model, class Session>
struct FamilyLoaded : LoadedModel {
    Model& m() const { return *dynamic_cast<Model*>(model); }
    Session& s() const { return *dynamic_cast<Session*>(session); }
};

// Builds a tiny model into `keep` (or a builder of its own) and writes it to `path`.
template <class Spec>
std::filesystem::path write_tiny_model(const std::filesystem::path& path, const Spec& spec,
                                       void (*build)(gguf_writer::GgufBuilder&, const Spec&),
                                       gguf_writer::GgufBuilder* keep) {
    gguf_writer::GgufBuilder local;
    gguf_writer::GgufBuilder& b = keep != nullptr ? *keep : local;
    build(b, spec);
    std::string error;
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    return path;
}

// A row of a load table: changes to the tiny model's spec and to its file, the status the load
// must give and a line its log must contain (empty: none asked).
template <class Spec>
struct LoadCaseOf {
    const char* label;
    std::function<void(Spec&)> spec;
    std::function<void(gguf_writer::GgufBuilder&)> tweak;
    transcribe_status status;
    const char* message;
};

// Loads the file through the registry: the status, a model exactly when it succeeds, the message.
inline void expect_load_outcome(const std::filesystem::path& path, transcribe_status status, const char* message) {
    EngineLogCapture log;
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), status) << log.all();
    EXPECT_EQ(model != nullptr, status == TRANSCRIBE_OK);
    transcribe_model_free(model);
    if (*message != '\0') {
        EXPECT_TRUE(log.contains(message)) << log.all();
    }
}

// Tiny test graphs run on one compute thread: the engine's threads wait for each other by
// spinning, so two threads crawl when another test shares the cores.
inline transcribe_status load_on_one_thread(const std::filesystem::path& path, LoadedModel& out) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    return load_with_session(path, out, &sp);
}

// "shapes":{"name":[ne0,ne1,...],...} for every tensor of a weights context.
inline std::string weight_shapes_json(ggml_context* weights) {
    std::ostringstream out;
    out << "\"shapes\":{";
    bool first = true;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
        out << (first ? "" : ",") << "\"" << t->name << "\":[";
        for (int i = 0; i < ggml_n_dims(t); ++i) out << (i ? "," : "") << t->ne[i];
        out << "]";
        first = false;
    }
    out << "}";
    return out.str();
}

// Every value within atol + rtol * |want|; reports how many are not and the largest difference.
inline void expect_all_close(const float* got, const float* want, std::size_t n, float atol, float rtol) {
    std::size_t bad = 0;
    double worst = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double diff = std::fabs(static_cast<double>(got[i]) - want[i]);
        worst = std::max(worst, diff);
        if (diff > atol + rtol * std::fabs(want[i])) ++bad;
    }
    EXPECT_EQ(bad, 0u) << "largest difference " << worst;
}

inline void expect_all_close(const std::vector<float>& got, const std::vector<float>& want, float atol, float rtol) {
    ASSERT_EQ(got.size(), want.size());
    expect_all_close(got.data(), want.data(), got.size(), atol, rtol);
}

}  // namespace orvi::testing
