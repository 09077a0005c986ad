// Shared test fixture: the tiny multilingual model written once per test program as GGUF and in
// the older format, and helpers that load it and run single graphs on a session.
#pragma once

#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "support/python_oracle.hpp"
#include "tiny_model.hpp"
#include "whisper/whisper.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace whisper_test {

struct ModelFiles {
    orvi::testing::TempDir dir;
    Geometry geometry;
    gguf_writer::GgufBuilder builder;
    std::string gguf_path;
    std::string bin_path;
};

inline ModelFiles * write_model_files(bool scripted, int n_text_ctx) {
    auto * f = new ModelFiles;
    f->geometry.scripted = scripted;
    f->geometry.n_text_ctx = n_text_ctx;
    fill_gguf(f->builder, f->geometry);
    f->gguf_path = f->dir.file("tiny.gguf").string();
    f->bin_path = f->dir.file("tiny.bin").string();
    std::string error;
    if (!f->builder.write(f->gguf_path, &error)) ADD_FAILURE() << error;
    if (!write_legacy(f->bin_path, f->geometry, f->builder)) ADD_FAILURE() << "legacy write failed";
    return f;
}

// Written once per process; the folder goes with the process (each file is about 15 MB).

// Random weights everywhere.
inline ModelFiles & model_files() {
    static const std::unique_ptr<ModelFiles> files(write_model_files(false, Geometry{}.n_text_ctx));
    return *files;
}

// The scripted decoder of Geometry::scripted. A short text context ends every window after a
// few dozen steps.
inline ModelFiles & scripted_files() {
    static const std::unique_ptr<ModelFiles> files(write_model_files(true, 64));
    return *files;
}

// Random weights with that short text context: every window decodes to the end of the context
// (eot rarely wins on random logits), and what it decodes depends on every graph input.
inline ModelFiles & short_context_files() {
    static const std::unique_ptr<ModelFiles> files(write_model_files(false, 64));
    return *files;
}

using orvi::testing::ModelPtr;
using orvi::testing::SessionPtr;

inline ModelPtr load_model(const std::string & path, transcribe_status * out_status = nullptr,
                           const transcribe_model_params * params = nullptr) {
    transcribe_model * m = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), params, &m);
    if (out_status != nullptr) *out_status = st;
    return ModelPtr(m);
}

inline SessionPtr open_session(transcribe_model * m, int kv_type = 0) {
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    p.kv_type = kv_type;
    p.n_threads = 1;  // tiny graphs: one thread, robust on a loaded machine
    transcribe_session * s = nullptr;
    EXPECT_EQ(transcribe_session_init(m, &p, &s), TRANSCRIBE_OK);
    return SessionPtr(s);
}

inline transcribe::whisper::WhisperModel & wmodel(transcribe_model * m) {
    return *dynamic_cast<transcribe::whisper::WhisperModel *>(m);
}
inline transcribe::whisper::WhisperSession & wsession(transcribe_session * s) {
    return *dynamic_cast<transcribe::whisper::WhisperSession *>(s);
}

// Deterministic frame-major features in the normalised log-mel range.
inline std::vector<float> test_features(int frames, int mels) {
    std::vector<float> v = gguf_writer::random_values(99, static_cast<size_t>(frames) * mels, 0.8f);
    return v;
}

// A few seconds of a voiced-sounding test signal at 16 kHz.
inline std::vector<float> test_signal(size_t n) {
    std::vector<float> v(n);
    const std::vector<float> noise = gguf_writer::random_values(5, n, 0.05f);
    for (size_t i = 0; i < n; ++i)
        v[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0)) + noise[i];
    return v;
}

}  // namespace whisper_test
