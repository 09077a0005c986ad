// The Parakeet family at the geometry of the 0.6B token-and-duration transducer (24 layers of
// width 1024, 8 heads, feed-forward 4096, depthwise kernel 9, 128 mel bins, a 2-layer LSTM
// predictor of 640, joint 640, 1025 classes and five durations) with random weights, on 10 s of
// audio, CPU backend with bench_run::threads() threads. The argument picks the type of the
// linear layers' weights: 0 half precision, 1 Q8_0 (the convolutions stay half precision), whose
// matrices the engine promotes to half precision at load, 2 the Q8_0 model with them kept
// quantised. Each model file is written once per process to the temporary folder. Counters: those of
// bench_run::run_audio (real-time factor, time inside ggml's computations, front end, encoder
// compute, decoder, load average, the decoder's steps: its predictor and joint graphs, as
// decode_steps, ms_per_step and step_floor_ms), and floor_ms: the encoder's products at
// the throughput of the reference below for the same weight type, measured in the same process.
#include <benchmark/benchmark.h>

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gguf.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifdef ORVI_BENCH_OPENBLAS
#include <cblas.h>
#endif
#ifdef ORVI_BENCH_ONEDNN
#include <omp.h>

#include <dnnl.hpp>
#endif

#include "debug.hpp"
#include "engine_bench_model.hpp"
#include "parakeet_bench_model.hpp"
#include "engine_bench_run.hpp"
#include "parakeet/parakeet.hpp"
#include "threads.hpp"
#include "transcribe.h"

namespace {

using bench_model::ModelWriter;

using bench_model::parakeet::Geometry;
using bench_model::parakeet::encoder_shape;


constexpr int kSeconds = 10;
constexpr int64_t kFrames = 126;  // encoder frames of 10 s after 8x subsampling

ggml_type weight_type(int64_t arg) { return arg == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16; }


// Measured throughput of the reference product per weight type (GFLOPS), 0 before it ran.
double & reference_gflops(ggml_type type) {
    static double f16 = 0, q8 = 0;
    return type == GGML_TYPE_Q8_0 ? q8 : f16;
}

std::string write_model(const Geometry & g, ggml_type matrix, bool as_f32 = false) {
    const auto path =
        (std::filesystem::temp_directory_path() /
         ("orvi-bench-parakeet-tdt-0.6b-" + std::string(ggml_type_name(matrix)) + (as_f32 ? "-as-f32" : "") + ".gguf"))
            .string();
    return bench_model::parakeet::write_model(g, matrix, path, as_f32) ? path : std::string();
}


// The reference: ggml's own product at the encoder's main shape (a 1024 x 4096 weight of the
// argument's type on the 126 frames of 10 s), 24 of them in one graph on the same threads (for
// the engine's default, the count it would take now). Runs first, so the engine's floor_ms can
// use its throughput.
void BM_GgmlProductReference(benchmark::State & state) {
    const ggml_type type = weight_type(state.range(0));
    const double gflops = bench_run::product_reference(state, type, 1024, 4096, kFrames, 24);
    reference_gflops(type) = gflops;
    if (gflops > 0)
        state.counters["floor_ms"] =
            bench_model::fastconformer_encoder_flop(encoder_shape(Geometry{}, type), kFrames) / 1e9 / gflops * 1e3;
}
BENCHMARK(BM_GgmlProductReference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// The engine's 8-bit product, which the Q8_0 package's encoder matrices take on the CPU, at the
// same shape and count beside ggml's (gflops, peak_share); floor_ms as above at its throughput.
void BM_Int8ProductReference(benchmark::State & state) {
    const double gflops = bench_run::int8_product_reference(state, 1024, 4096, kFrames, 24);
    if (gflops > 0)
        state.counters["floor_ms"] =
            bench_model::fastconformer_encoder_flop(encoder_shape(Geometry{}, GGML_TYPE_Q8_0), kFrames) / 1e9 / gflops *
            1e3;
}
BENCHMARK(BM_Int8ProductReference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

#ifdef ORVI_BENCH_ONEDNN
// Debian's oneDNN on the 8-bit reference's shape and count: 8-bit activations (unsigned) against
// the same Q8_0 weights' 8-bit values, 32-bit sums, on the same thread count. 0: its u8s8s32 GEMM
// on the weights as ggml keeps them; 1: its matmul on weights reordered once into its own layout.
// With TRANSCRIBE_INT8_AVX2 set it is held to AVX2 as the engine's kernels are. Its sums have no
// per-block scales, and without VNNI a pair's products add in 16 bits and saturate, so it does
// less work than the engine's product and is not exact: a speed reference only.
void BM_OneDnnInt8ProductReference(benchmark::State & state) {
    constexpr int64_t d = 1024, f = 4096, frames = kFrames, products = 24;
    // Once, before oneDNN's first primitive.
    static const bool capped =
        transcribe::env_flag("TRANSCRIBE_INT8_AVX2") && (dnnl::set_max_cpu_isa(dnnl::cpu_isa::avx2), true);
    (void)capped;
    const int threads = bench_run::reference_threads();
    omp_set_num_threads(threads);
    std::vector<float> values(static_cast<size_t>(d * f));
    for (size_t i = 0; i < values.size(); ++i) values[i] = 0.01f * static_cast<float>(i % 7) - 0.03f;
    std::vector<uint8_t> q8(ggml_row_size(GGML_TYPE_Q8_0, d) * static_cast<size_t>(f));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), q8.data(), 0, f, d, nullptr);
    // A Q8_0 block: its half-precision scale, then its 32 values.
    const size_t block = ggml_type_size(GGML_TYPE_Q8_0), count = static_cast<size_t>(ggml_blck_size(GGML_TYPE_Q8_0));
    std::vector<std::vector<int8_t>> weights(products, std::vector<int8_t>(static_cast<size_t>(d * f)));
    for (auto & w : weights)
        for (size_t b = 0; b < q8.size() / block; ++b)
            std::memcpy(w.data() + b * count, q8.data() + b * block + sizeof(ggml_fp16_t), count);
    std::vector<uint8_t> x(static_cast<size_t>(d * frames));
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<uint8_t>(128 + static_cast<int>(i % 13) * 9 - 54);
    std::vector<int32_t> y(static_cast<size_t>(f * frames));
    const int32_t no_offset = 0;
    using tag = dnnl::memory::format_tag;
    using dt = dnnl::memory::data_type;
    const dnnl::engine cpu(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(cpu);
    const dnnl::memory::desc src_md({frames, d}, dt::u8, tag::ab), dst_md({frames, f}, dt::s32, tag::ab);
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src_md, {{d, f}, dt::s8, tag::any}, dst_md), cpu);
    const dnnl::matmul matmul(pd);
    dnnl::memory src(src_md, cpu, x.data()), dst(dst_md, cpu, y.data());
    std::vector<dnnl::memory> packed;
    const bool use_matmul = state.range(0) == 1;
    if (use_matmul) {
        for (auto & w : weights) {
            dnnl::memory plain({{d, f}, dt::s8, tag::ba}, cpu, w.data());
            packed.emplace_back(pd.weights_desc(), cpu);
            dnnl::reorder(plain, packed.back()).execute(stream, plain, packed.back());
        }
        stream.wait();
    }
    // y[frames x f] = x[frames x d] * weight[f x d]^T, rows contiguous as ggml keeps them.
    const auto run = [&] {
        for (int64_t i = 0; i < products; ++i) {
            if (use_matmul) {
                matmul.execute(stream, {{DNNL_ARG_SRC, src},
                                        {DNNL_ARG_WEIGHTS, packed[static_cast<size_t>(i)]},
                                        {DNNL_ARG_DST, dst}});
            } else {
                dnnl_gemm_u8s8s32('N', 'T', 'F', frames, f, d, 1.0f, x.data(), d, 0,
                                  weights[static_cast<size_t>(i)].data(), d, 0, 0.0f, y.data(), f, &no_offset);
            }
        }
        stream.wait();
    };
    run();
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.SetLabel(use_matmul ? pd.impl_info_str() : "gemm_u8s8s32");
    bench_run::report_product_rate(state, d, f, frames, products, seconds, threads, true);
}
BENCHMARK(BM_OneDnnInt8ProductReference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
#endif

// The product of a pointwise convolution at the encoder's shape (a 1024 x 2048 kernel in single
// precision on the 126 frames of 10 s), 24 in one graph on the same threads: ggml's F32 product
// (0) and the engine's single-precision op (1), with the FMA peak and its share.
void BM_PointwiseProductReference(benchmark::State & state) {
    bench_run::product_reference(state, GGML_TYPE_F32, 1024, 2048, kFrames, 24, state.range(0) == 1);
}
BENCHMARK(BM_PointwiseProductReference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

#ifdef ORVI_BENCH_OPENBLAS
// What ggml's BLAS backend would do for the same 24 products over Debian's OpenBLAS: convert each
// half-precision weight to single precision, then one sgemm, on the same thread count. gflops
// counts the products alone; with_conversion_gflops includes the conversions.
void BM_OpenBlasProductReference(benchmark::State & state) {
    constexpr int64_t d = 1024, f = 4096, frames = kFrames, products = 24;
    const int threads = bench_run::reference_threads();
    openblas_set_num_threads(threads);
    std::vector<ggml_fp16_t> half(static_cast<size_t>(d * f));
    for (size_t i = 0; i < half.size(); ++i) half[i] = ggml_fp32_to_fp16(0.01f * static_cast<float>(i % 7) - 0.03f);
    std::vector<float> weight(half.size()), x(static_cast<size_t>(d * frames), 0.5f), y(static_cast<size_t>(f * frames));
    double product_s = 0, total_s = 0;
    for (auto _ : state) {
        for (int i = 0; i < products; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            ggml_fp16_to_fp32_row(half.data(), weight.data(), d * f);
            const auto t1 = std::chrono::steady_clock::now();
            // y[frames x f] = x[frames x d] * weight[f x d]^T, rows contiguous as ggml keeps them.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, frames, f, d, 1.0f, x.data(), d, weight.data(), d,
                        0.0f, y.data(), f);
            const auto t2 = std::chrono::steady_clock::now();
            product_s += std::chrono::duration<double>(t2 - t1).count();
            total_s += std::chrono::duration<double>(t2 - t0).count();
        }
    }
    const double flop = 2.0 * d * f * frames * products * static_cast<double>(state.iterations());
    state.counters["gflops"] = flop / product_s / 1e9;
    state.counters["with_conversion_gflops"] = flop / total_s / 1e9;
    state.counters["threads"] = threads;
    state.counters["load1"] = bench_run::load_average();
}
BENCHMARK(BM_OpenBlasProductReference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
#endif

// The decoder's steps are its predictor's and its joint's graphs, which do not each make a token
// (random weights seldom emit one): decode_steps, ms_per_step and step_floor_ms (floor_ms stays
// the encoder's).
const bench_run::DecodeCounting kDecodeCounting{"decode_steps", "ms_per_step", "step_floor_ms"};

// The Q8_0 model with its matrices kept quantised instead of promoted to F16 at load.
bench_run::LoadedSession & kept_quantised_q8() {
    const bench_run::KeptQuantised kept;
    static bench_run::LoadedSession q8(write_model(Geometry{}, GGML_TYPE_Q8_0));
    return q8;
}

// The argument: 0 F16, 1 Q8_0 (the catalogue's package), 2 Q8_0 with its matrices kept quantised.
void BM_ParakeetTdt06b_10s(benchmark::State & state) {
    const int64_t arg = state.range(0);
    const ggml_type type = weight_type(arg == 2 ? 1 : arg);
    bench_run::LoadedSession * loaded = nullptr;
    if (arg == 0) {
        static bench_run::LoadedSession f16(write_model(Geometry{}, GGML_TYPE_F16));
        loaded = &f16;
    } else if (arg == 1) {
        static bench_run::LoadedSession q8(write_model(Geometry{}, GGML_TYPE_Q8_0));
        loaded = &q8;
    } else {
        loaded = &kept_quantised_q8();
    }
    if (!loaded->ok) {
        state.SkipWithError("model load failed");
        return;
    }
    bench_run::run_audio(state, loaded->session, bench_run::Truncation::Fails, kSeconds, 0, kDecodeCounting);
    const double gflops = reference_gflops(arg == 1 ? GGML_TYPE_F16 : type);
    if (gflops > 0)
        state.counters["floor_ms"] =
            bench_model::fastconformer_encoder_flop(encoder_shape(Geometry{}, type), kFrames) / 1e9 / gflops * 1e3;
}
BENCHMARK(BM_ParakeetTdt06b_10s)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench_run::runs());

// The accuracy of the Q8_0 package against the same weights in single precision, on the same
// 10 s: rel_l2 is the relative L2 distance of its encoder output (the 8-bit products), rel_l2_f16
// that of its F16 copies (TRANSCRIBE_NO_INT8), same_tokens whether both emit the same ids.
// own_rel_l2 and own_rel_l2_f16 measure the same against the package's own rounded values in
// single precision, so they leave out the package's rounding and show the arithmetic's error.
// Loads four models one after another (an F32 one takes 2.4 GB); not a timing.
void BM_ParakeetTdt06b_Accuracy(benchmark::State & state) {
    const std::vector<float> audio = bench_run::test_audio(kSeconds);
    auto run = [&](ggml_type type, const char * env, bool as_f32 = false) {
        bench_run::AccuracyRun out;
        const auto l = bench_run::load_with_flag(env, [&] {
            return bench_run::LoadedSession(write_model(Geometry{}, type, as_f32));
        });
        if (!l.ok) return out;
        out.ok = transcribe_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr) == TRANSCRIBE_OK;
        const auto & s = *dynamic_cast<transcribe::parakeet::ParakeetSession *>(l.session);
        out.enc = s.enc_host;
        for (const auto & t : s.emitted) out.ids.push_back(t.id);
        return out;
    };
    for (auto _ : state) {
        const auto runs = bench_run::accuracy_runs(run);
        if (!bench_run::report_accuracy(state, runs)) return;
        const auto & [f32, int8, f16, own] = runs;
        state.counters["same_tokens"] = int8.ids == f16.ids ? 1 : 0;
    }
}
BENCHMARK(BM_ParakeetTdt06b_Accuracy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The catalogue's Q8_0 package on each compute device, in one run: the argument is the backend
// request (1 the CPU, 3 the Vulkan device; the row is skipped without one). The label names the
// backend the run used.
void BM_ParakeetTdt06b_10s_Device(benchmark::State & state) {
    const auto request = static_cast<int32_t>(state.range(0));
    bench_run::LoadedSession loaded(write_model(Geometry{}, GGML_TYPE_Q8_0), 0, request);
    if (!loaded.ok) {
        state.SkipWithError(request == TRANSCRIBE_BACKEND_VULKAN ? "no Vulkan device" : "model load failed");
        return;
    }
    bench_run::label_backend(state, loaded.model);
    bench_run::run_audio(state, loaded.session, bench_run::Truncation::Fails, kSeconds, 0, kDecodeCounting);
}
BENCHMARK(BM_ParakeetTdt06b_10s_Device)
    ->Arg(TRANSCRIBE_BACKEND_CPU)
    ->Arg(TRANSCRIBE_BACKEND_VULKAN)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
