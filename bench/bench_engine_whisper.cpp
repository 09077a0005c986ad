// Whisper decoding cost on a model of whisper-small geometry (12 + 12 layers, width 768, 12 heads,
// F16 matrices, random weights) on the CPU backend: one 5 s and one 30 s utterance, and eight
// 5 s utterances through the batch entry against eight single runs. Counters: compute_ms is the
// time inside ggml graph computation (encoder, cross, prompt and step passes), rtf the wall time
// over the audio length, steps the decoder steps of the run. Random weights decode arbitrary
// tokens, so each window runs to its token cap; one attempt per window.
#include <benchmark/benchmark.h>

#include "tiny_model.hpp"
#include "whisper/whisper.hpp"

#include <filesystem>

namespace w = transcribe::whisper;

namespace {

struct Bench {
    transcribe_model * model = nullptr;
    transcribe_session * session = nullptr;
};

Bench & bench() {
    static Bench b = [] {
        Bench out;
        whisper_test::Geometry g;
        g.d = 768;
        g.heads = 12;
        g.enc_layers = 12;
        g.dec_layers = 12;
        g.ffn = 3072;
        g.scale = 0.03f;
        g.matrix_type = GGML_TYPE_F16;
        const std::string path = (std::filesystem::temp_directory_path() / "orvi-bench-whisper-small.gguf").string();
        {
            gguf_writer::GgufBuilder builder;
            whisper_test::fill_gguf(builder, g);
            builder.write(path);
        }
        transcribe_model_load_file(path.c_str(), nullptr, &out.model);
        std::filesystem::remove(path);
        if (out.model != nullptr) transcribe_session_init(out.model, nullptr, &out.session);
        return out;
    }();
    return b;
}

std::vector<float> audio(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * i / 16000.0));
    return v;
}

struct Params {
    transcribe_run_params params;
    transcribe_whisper_run_ext ext;
    Params() {
        transcribe_run_params_init(&params);
        transcribe_whisper_run_ext_init(&ext);
        ext.temperature_increment = 0.0f;
        params.ext = &ext;
        params.language = "en";
        params.timestamps = 0;
    }
};

double compute_ms(const w::WhisperSession & s) {
    uint64_t us = 0;
    for (int i : {w::PERF_ENC_COMPUTE, w::PERF_CROSS_COMPUTE, w::PERF_PROMPT_COMPUTE, w::PERF_STEP_COMPUTE})
        us += s.perf[static_cast<size_t>(i)].total_us;
    return static_cast<double>(us) / 1000.0;
}

void BM_Transcribe(benchmark::State & state) {
    Bench & b = bench();
    if (b.session == nullptr) {
        state.SkipWithError("model load failed");
        return;
    }
    const size_t n = static_cast<size_t>(state.range(0)) * 16000;
    const std::vector<float> x = audio(n);
    Params p;
    auto & s = *dynamic_cast<w::WhisperSession *>(b.session);
    double compute = 0.0, steps = 0.0;
    for (auto _ : state) {
        if (transcribe_run(b.session, x.data(), static_cast<int32_t>(n), &p.params) != TRANSCRIBE_OK) {
            state.SkipWithError("run failed");
            return;
        }
        compute += compute_ms(s);
        steps += s.perf[w::PERF_STEP_COMPUTE].count;
    }
    const double iters = static_cast<double>(state.iterations());
    state.counters["compute_ms"] = compute / iters;
    state.counters["steps"] = steps / iters;
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.range(0)) * iters,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Transcribe)->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Eight 5 s utterances: the batch entry (arg 1) against eight single runs (arg 0).
void BM_EightUtterances(benchmark::State & state) {
    Bench & b = bench();
    if (b.session == nullptr) {
        state.SkipWithError("model load failed");
        return;
    }
    const std::vector<float> x = audio(80000);
    const float * samples[8];
    int32_t counts[8];
    for (int i = 0; i < 8; ++i) {
        samples[i] = x.data();
        counts[i] = 80000;
    }
    Params p;
    for (auto _ : state) {
        if (state.range(0) == 1) {
            b.session->batch_results.clear();
            w::kDescriptor.run_batch(b.session, samples, counts, 8, p.params);
        } else {
            for (int i = 0; i < 8; ++i) transcribe_run(b.session, samples[i], counts[i], &p.params);
        }
    }
    state.counters["rtf"] = benchmark::Counter(40.0 * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EightUtterances)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
