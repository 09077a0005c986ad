// Whisper decoding cost on a model of whisper-small geometry (12 + 12 layers, width 768, 12 heads,
// F16 matrices, random weights) on the CPU backend with bench_run::threads() threads: one 5 s and
// one 30 s utterance (and one 5 s utterance with Q8_0 matrices), and eight
// 5 s utterances through the batch entry against eight single runs; and the encoder alone on one
// 30 s window with half-precision or Q8_0 matrices beside ggml's own product on the encoder's
// main shape (the floor). Counters: compute_ms is the
// time inside ggml graph computation (encoder, cross, prompt and step passes), rtf the wall time
// over the audio length, steps the decoder steps of the run, and bench_run::report_decode's
// ms_per_token, floor_ms and step_over_floor for the step graphs. Random weights decode arbitrary
// tokens, so each window runs to its token cap; one attempt per window.
#include <benchmark/benchmark.h>

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include "engine_bench_run.hpp"
#include "threads.hpp"
#include "tiny_model.hpp"
#include "whisper/whisper.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>

namespace w = transcribe::whisper;

namespace {

struct Bench {
    transcribe_model * model = nullptr;
    transcribe_session * session = nullptr;
};

whisper_test::Geometry small_geometry(ggml_type matrix, bool as_f32 = false) {
    whisper_test::Geometry g;
    g.matrices_as_f32 = as_f32;
    g.d = 768;
    g.heads = 12;
    g.enc_layers = 12;
    g.dec_layers = 12;
    g.ffn = 3072;
    g.scale = 0.03f;
    g.matrix_type = matrix;
    return g;
}

// The whisper-small model loaded for `request` (a transcribe_backend_request).
Bench load_bench(int32_t request, ggml_type matrices = GGML_TYPE_F16) {
    Bench out;
    const whisper_test::Geometry g = small_geometry(matrices);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("orvi-bench-whisper-small-" + std::to_string(matrices) + ".gguf"))
            .string();
    {
        gguf_writer::GgufBuilder builder;
        whisper_test::fill_gguf(builder, g);
        builder.write(path);
    }
    transcribe_model_params mp;
    transcribe_model_params_init(&mp);
    mp.backend = request;
    transcribe_model_load_file(path.c_str(), &mp, &out.model);
    std::filesystem::remove(path);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = bench_run::threads();
    if (out.model != nullptr) transcribe_session_init(out.model, &sp, &out.session);
    return out;
}

Bench & bench() {
    static Bench b = load_bench(TRANSCRIBE_BACKEND_CPU);
    return b;
}

Bench & bench_q8() {
    static Bench b = load_bench(TRANSCRIBE_BACKEND_CPU, GGML_TYPE_Q8_0);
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

// Arguments: the audio's seconds, and 1 for the Q8_0 model (0 half precision).
void BM_Transcribe(benchmark::State & state) {
    Bench & b = state.range(1) == 1 ? bench_q8() : bench();
    if (b.session == nullptr) {
        state.SkipWithError("model load failed");
        return;
    }
    const size_t n = static_cast<size_t>(state.range(0)) * 16000;
    const std::vector<float> x = audio(n);
    Params p;
    auto & s = *dynamic_cast<w::WhisperSession *>(b.session);
    double compute = 0.0, steps = 0.0, encoder = 0.0, step_ms = 0.0;
    const bench_peak::Peak peak = bench_peak::measure(bench_run::threads());
    const double f0 = bench_peak::computed_flop(), i0 = bench_peak::computed_int8_flop();
    std::vector<bench_steps::DecodePhase> phases;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const size_t r0 = bench_steps::record_count();
        if (transcribe_run(b.session, x.data(), static_cast<int32_t>(n), &p.params) != TRANSCRIBE_OK) {
            state.SkipWithError("run failed");
            return;
        }
        phases.push_back(bench_steps::decode_phase(r0));
        compute += compute_ms(s);
        steps += s.perf[w::PERF_STEP_COMPUTE].count;
        encoder += static_cast<double>(s.perf[w::PERF_ENC_COMPUTE].total_us) / 1000.0;
        step_ms += static_cast<double>(s.perf[w::PERF_STEP_COMPUTE].total_us) / 1000.0;
    }
    const double iters = static_cast<double>(state.iterations());
    state.counters["compute_ms"] = compute / iters;
    state.counters["encoder_compute_ms"] = encoder / iters;
    state.counters["step_compute_ms"] = step_ms / iters;
    state.counters["ms_per_step"] = steps > 0 ? step_ms / steps : 0.0;
    state.counters["steps"] = steps / iters;
    state.counters["threads"] = bench_run::threads();
    state.counters["load1"] = bench_run::load_average();
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.range(0)) * iters,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    bench_peak::report(state, peak, (bench_peak::computed_flop() - f0) / iters,
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / iters,
                       (bench_peak::computed_int8_flop() - i0) / iters);
    bench_run::report_decode(state, peak, phases);
}
BENCHMARK(BM_Transcribe)
    ->Args({5, 0})
    ->Args({30, 0})
    ->Args({5, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// One 5 s utterance on each compute device, in one run: the argument is the backend request (1
// the CPU, 3 the Vulkan device, whose single run decodes through its prebuilt step graph; the
// row is skipped without a device). The label names the backend the run used.
void BM_TranscribeDevice(benchmark::State & state) {
    const auto request = static_cast<int32_t>(state.range(0));
    Bench b = load_bench(request);
    if (b.session == nullptr) {
        state.SkipWithError(request == TRANSCRIBE_BACKEND_VULKAN ? "no Vulkan device" : "model load failed");
        if (b.model != nullptr) transcribe_model_free(b.model);
        return;
    }
    bench_run::label_backend(state, b.model);
    const size_t n = 5 * 16000;
    const std::vector<float> x = audio(n);
    Params p;
    auto & s = *dynamic_cast<w::WhisperSession *>(b.session);
    double compute = 0.0, steps = 0.0;
    for (auto _ : state) {
        if (transcribe_run(b.session, x.data(), static_cast<int32_t>(n), &p.params) != TRANSCRIBE_OK) {
            state.SkipWithError("run failed");
            break;
        }
        compute += compute_ms(s);
        steps += s.perf[w::PERF_STEP_COMPUTE].count;
    }
    const double iters = static_cast<double>(state.iterations());
    if (iters > 0) {
        state.counters["compute_ms"] = compute / iters;
        state.counters["steps"] = steps / iters;
        state.counters["rtf"] =
            benchmark::Counter(5.0 * iters, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    state.counters["load1"] = bench_run::load_average();
    transcribe_session_free(b.session);
    transcribe_model_free(b.model);
}
BENCHMARK(BM_TranscribeDevice)
    ->Arg(TRANSCRIBE_BACKEND_CPU)
    ->Arg(TRANSCRIBE_BACKEND_VULKAN)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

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
            // The workers last for the call, as transcribe_run keeps them.
            const transcribe::CallThreads threads;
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

// The encoder of whisper-small on one 30 s window (3000 mel frames, 1500 encoder frames).
constexpr int kWindowFrames = 3000, kEncoderFrames = 1500;

ggml_type weight_type(int64_t arg) { return arg == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16; }

// Products of the encoder for one window: the two convolutions, the attention projections, the
// feed-forwards, and the score and value products.
double encoder_flop(const whisper_test::Geometry & g) {
    const double d = g.d, ff = g.ffn, t = kEncoderFrames;
    const double convs = 2.0 * 3 * g.mels * d * kWindowFrames + 2.0 * 3 * d * d * t;
    return convs + g.enc_layers * (8 * d * d * t + 4 * d * ff * t + 4 * t * t * d);
}

double & reference_gflops(ggml_type type) {
    static double f16 = 0, q8 = 0;
    return type == GGML_TYPE_Q8_0 ? q8 : f16;
}

// ggml's product at the encoder's feed-forward shape (a 768 x 3072 weight of the argument's type
// on 1500 frames), 4 of them in one graph, on the threads the encoder runs with.
void BM_EncoderProductReference(benchmark::State & state) {
    const whisper_test::Geometry g = small_geometry(weight_type(state.range(0)));
    const double gflops = bench_run::product_reference(state, g.matrix_type, g.d, g.ffn, kEncoderFrames, 4);
    reference_gflops(g.matrix_type) = gflops;
    if (gflops > 0) state.counters["floor_ms"] = encoder_flop(g) / 1e9 / gflops * 1e3;
}
BENCHMARK(BM_EncoderProductReference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// The engine's 8-bit product, which the Q8_0 model's encoder matrices take on the CPU, at the
// same shape beside ggml's.
void BM_EncoderInt8ProductReference(benchmark::State & state) {
    const whisper_test::Geometry g = small_geometry(GGML_TYPE_Q8_0);
    const double gflops = bench_run::int8_product_reference(state, g.d, g.ffn, kEncoderFrames, 4);
    if (gflops > 0) state.counters["floor_ms"] = encoder_flop(g) / 1e9 / gflops * 1e3;
}
BENCHMARK(BM_EncoderInt8ProductReference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// A model of whisper-small geometry with matrices of `matrix` and a session on bench_run::threads().
// With `keep_quantised` the engine keeps quantised matrices as they are instead of promoting
// them to F16 at load (the way before the promotion).
struct EncoderBench {
    transcribe_model * model = nullptr;
    transcribe_session * session = nullptr;
    explicit EncoderBench(ggml_type matrix, bool keep_quantised = false, bool as_f32 = false) {
        const std::string path =
            (std::filesystem::temp_directory_path() /
             ("orvi-bench-whisper-small-" + std::string(ggml_type_name(matrix)) + (as_f32 ? "-as-f32" : "") + ".gguf"))
                .string();
        {
            gguf_writer::GgufBuilder builder;
            whisper_test::fill_gguf(builder, small_geometry(matrix, as_f32));
            builder.write(path);
        }
        const int64_t before = bench_run::resident_bytes();
        {
            std::optional<bench_run::KeptQuantised> kept;
            if (keep_quantised) kept.emplace();
            // The CPU, as the program loads its models: the automatic request would take a
            // software Vulkan device where one is installed.
            transcribe_model_params mp;
            transcribe_model_params_init(&mp);
            mp.backend = TRANSCRIBE_BACKEND_CPU;
            const auto t0 = std::chrono::steady_clock::now();
            transcribe_model_load_file(path.c_str(), &mp, &model);
            load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        }
        std::filesystem::remove(path);
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = bench_run::threads();
        if (model != nullptr) transcribe_session_init(model, &sp, &session);
        resident = bench_run::resident_bytes() - before;
    }
    int64_t resident = 0;  // what the model and its session added to the resident size
    double load_ms = 0;    // how long loading the model took
    ~EncoderBench() {
        if (session != nullptr) transcribe_session_free(session);
        if (model != nullptr) transcribe_model_free(model);
    }
    EncoderBench(const EncoderBench &) = delete;
    EncoderBench & operator=(const EncoderBench &) = delete;
};

// The argument: 0 F16, 1 Q8_0, 2 the Q8_0 model with its matrices kept quantised. ORVI_BENCH_RUNS
// windows (at least 5): encoder_compute_ms their mean, encoder_median_ms their median.
void BM_Encoder30s(benchmark::State & state) {
    const int64_t arg = state.range(0);
    const ggml_type type = arg == 0 ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
    EncoderBench * b = nullptr;
    if (arg == 0) {
        static EncoderBench f16(GGML_TYPE_F16);
        b = &f16;
    } else if (arg == 1) {
        static EncoderBench q8(GGML_TYPE_Q8_0);
        b = &q8;
    } else {
        static EncoderBench q8_kept(GGML_TYPE_Q8_0, true);
        b = &q8_kept;
    }
    if (b->session == nullptr) {
        state.SkipWithError("model load failed");
        return;
    }
    auto & s = *dynamic_cast<w::WhisperSession *>(b->session);
    const auto & m = *dynamic_cast<const w::WhisperModel *>(b->model);
    std::vector<float> features(static_cast<size_t>(kWindowFrames) * 80);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float & v : features) v = u(rng);
    double compute = 0;
    std::vector<double> each;
    const bench_peak::Peak peak = bench_peak::measure(bench_run::threads());
    const double f0 = bench_peak::computed_flop(), i0 = bench_peak::computed_int8_flop();
    const bench_peak::StealMeter steal;
    for (auto _ : state) {
        s.perf = {};
        int t_enc = 0;
        if (w::encode_window(s, m, features.data(), 80, kWindowFrames, true, t_enc) != TRANSCRIBE_OK ||
            t_enc != kEncoderFrames) {
            state.SkipWithError("encode failed");
            return;
        }
        each.push_back(static_cast<double>(s.perf[w::PERF_ENC_COMPUTE].total_us) / 1000.0);
        compute += each.back();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["encoder_compute_ms"] = compute / n;
    state.counters["encoder_median_ms"] = bench_run::median(each);
    bench_peak::report(state, peak, (bench_peak::computed_flop() - f0) / n, compute / n / 1e3,
                       (bench_peak::computed_int8_flop() - i0) / n);
    state.counters["model_resident_mb"] = static_cast<double>(b->resident) / (1 << 20);
    state.counters["model_load_ms"] = b->load_ms;
    state.counters["threads"] = bench_run::threads();
    state.counters["load1"] = bench_run::load_average();
    state.counters["steal_share"] = steal.share();
    // Promoted matrices run at the half-precision product's pace.
    const ggml_type products = arg == 2 ? type : GGML_TYPE_F16;
    if (reference_gflops(products) > 0)
        state.counters["floor_ms"] = encoder_flop(small_geometry(type)) / 1e9 / reference_gflops(products) * 1e3;
}
BENCHMARK(BM_Encoder30s)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

// The accuracy of the Q8_0 model's encoder against the same weights in single precision, on one
// window of the same features: rel_l2 the relative L2 distance of the 8-bit products' output,
// rel_l2_f16 that of its F16 copies (TRANSCRIBE_NO_INT8); own_rel_l2 and own_rel_l2_f16 the same
// against the package's own rounded values in single precision (the arithmetic's error alone).
// Not a timing.
void BM_Encoder30s_Accuracy(benchmark::State & state) {
    std::vector<float> features(static_cast<size_t>(kWindowFrames) * 80);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float & v : features) v = u(rng);
    auto encode = [&](ggml_type type, const char * env, bool as_f32 = false) {
        std::vector<float> out;
        const auto b = bench_run::load_with_flag(env, [&] { return EncoderBench(type, false, as_f32); });
        if (b.session == nullptr) return out;
        auto & s = *dynamic_cast<w::WhisperSession *>(b.session);
        const auto & m = *dynamic_cast<const w::WhisperModel *>(b.model);
        int t_enc = 0;
        if (w::encode_window(s, m, features.data(), 80, kWindowFrames, true, t_enc) != TRANSCRIBE_OK) return out;
        out.resize(static_cast<size_t>(ggml_nelements(s.enc_out)));
        ggml_backend_tensor_get(s.enc_out, out.data(), 0, out.size() * sizeof(float));
        return out;
    };
    for (auto _ : state) {
        const auto [f32, int8, f16, own] = bench_run::accuracy_runs(encode);
        if (f32.empty() || int8.empty() || f16.empty() || own.empty()) {
            state.SkipWithError("an encode failed");
            return;
        }
        bench_run::report_distances(state, int8, f16, f32, own);
    }
}
BENCHMARK(BM_Encoder30s_Accuracy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
