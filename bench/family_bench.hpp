// A family's benchmark at a published geometry with random weights: its test fixture's model
// builder, compiled against the streaming writer of bench/fullsize, writes the file once per
// process into the temporary folder; the vocabulary can be widened to the published size (padding
// pieces after the fixture's own, the embedding and head at the full width); one row runs the
// model over the audio bench_run::runs() times and reports the median (bench_run::run_audio).
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine_bench_run.hpp"
#include "gguf_writer.hpp"
#include "transcribe.h"

namespace family_bench {

// The fixture's pieces followed by padding pieces up to `size`.
inline std::vector<std::string> padded_vocab(std::vector<std::string> pieces, size_t size) {
    for (size_t i = pieces.size(); i < size; ++i) pieces.push_back("<|bench_pad_" + std::to_string(i) + "|>");
    return pieces;
}

// Writes the model `build` fills (a fixture's builder at the geometry) with the linear weights
// in `matrix` (but those whose names hold one of `kept`) to <temp>/orvi-bench-<name>.gguf; the
// path, empty when it could not be written.
inline std::string write_model(const std::string & name, ggml_type matrix,
                               const std::function<void(gguf_writer::GgufBuilder &)> & build,
                               std::vector<std::string> kept = {}) {
    const std::string path = (std::filesystem::temp_directory_path() / ("orvi-bench-" + name + ".gguf")).string();
    gguf_writer::matrix_type() = gguf_writer::linear_weights_as(matrix, std::move(kept));
    bool ok = false;
    try {
        gguf_writer::GgufBuilder b;
        build(b);
        std::string error;
        ok = b.write(path, &error);
        if (!ok) std::fprintf(stderr, "engine bench: %s\n", error.c_str());
    } catch (const std::exception & e) {
        std::fprintf(stderr, "engine bench: %s: %s\n", name.c_str(), e.what());
    }
    gguf_writer::matrix_type() = nullptr;
    gguf_writer::reshaped().clear();
    gguf_writer::reshaped_edits().clear();
    if (!ok) std::filesystem::remove(path);
    return ok ? path : std::string();
}

// Graphs a run of a decoding family may compute before it is stopped: its encoder's few, the
// prompt pass and about 32 decoder steps, a dictation's worth of text. A random decoder seldom
// ends by itself and would run to its generation budget.
constexpr int kDecoderGraphs = 40;

// One row: the loaded model over `seconds` of audio, bench_run::runs() times; counters of
// bench_run::run_audio. `max_graphs` > 0 stops each run through the abort callback once it
// computed that many graphs.
inline void run(benchmark::State & state, bench_run::LoadedSession & loaded, int seconds, int max_graphs = 0,
                bench_run::Truncation truncation = bench_run::Truncation::Accepted) {
    if (!loaded.ok) {
        state.SkipWithError("model load failed");
        return;
    }
    bench_run::run_audio(state, loaded.session, truncation, seconds, max_graphs);
}

}  // namespace family_bench
