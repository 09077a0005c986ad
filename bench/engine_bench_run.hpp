// Running the engine over a few seconds of audio for the whole-model benchmarks, and the time spent inside
// ggml's graph computations during those runs.
// The compute time comes from wrapping the two ggml entry points the engine computes graphs with
// (the scheduler's and a single backend's): this program's definitions take precedence over
// libggml's for the engine code linked into it, and forward to libggml's through RTLD_NEXT.
// Include this header in exactly one source file of a benchmark program.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backend.hpp"
#include "blocks/f32_product.hpp"
#include "blocks/int8_product.hpp"
#include "engine_bench_peak.hpp"
#include "engine_bench_steps.hpp"
#include "support/relative_l2.hpp"
#include "model.hpp"
#include "threads.hpp"
#include "transcribe.h"

namespace bench_run {

inline std::atomic<int64_t> & compute_ns() {
    static std::atomic<int64_t> total{0};
    return total;
}

template <typename Fn>
Fn next_symbol(const char * name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

template <typename Fn, typename... Args>
ggml_status timed(Fn fn, Args... args) {
    if (fn == nullptr) return GGML_STATUS_FAILED;
    const auto t0 = std::chrono::steady_clock::now();
    const ggml_status st = fn(args...);
    compute_ns() += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    return st;
}

// Worker threads of a run: ORVI_BENCH_THREADS (0: the engine's default), else 3 (the machine
// is shared).
inline int32_t threads() {
    const char * v = std::getenv("ORVI_BENCH_THREADS");
    if (v != nullptr && std::string(v) == "0") return 0;
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n >= 1 ? n : 3;
}

// The machine's one-minute load average, 0 when unknown.
inline double load_average() {
    double load = 0;
    if (FILE * f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    return load;
}

// Resident bytes of this process (VmRSS), 0 when unknown.
inline int64_t resident_bytes() {
    FILE * f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long long kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmRSS: %lld kB", &kb) == 1) break;
    std::fclose(f);
    return static_cast<int64_t>(kb) * 1024;
}

// What loading the model and its session added to the resident size (the last LoadedSession).
inline std::atomic<int64_t> & loaded_resident() {
    static std::atomic<int64_t> bytes{0};
    return bytes;
}
// How long loading that model took, in milliseconds.
inline std::atomic<double> & loaded_ms() {
    static std::atomic<double> ms{0};
    return ms;
}

// A 440 Hz tone in light noise, 16 kHz mono.
inline std::vector<float> test_audio(int seconds) {
    std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f) + noise(rng);
    return audio;
}

// Runs of an engine row whose median it reports: ORVI_BENCH_RUNS, at least 5.
inline int runs() {
    const char * v = std::getenv("ORVI_BENCH_RUNS");
    return std::max(5, v != nullptr ? std::atoi(v) : 0);
}

// Threads of a reference product: those an engine graph asked for threads() takes now, that is
// never more than the processors other work leaves idle (a fixed count on a loaded machine
// waits at every barrier for a preempted thread, which the engine does not).
inline int reference_threads() { return bench_peak::engine_threads(threads()); }

// One warm-up run of the graph, then one per benchmark iteration; the seconds of the timed runs.
inline double timed_graph_runs(benchmark::State & state, ggml_backend_t backend, ggml_cgraph * graph) {
    const bench_peak::PooledWorkers workers(backend, reference_threads());
    if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS) state.SkipWithError("compute failed");
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS) state.SkipWithError("compute failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return seconds;
}

// The counters of a product row (gflops, threads, the FMA peak and its share, load1; an 8-bit
// product's share of its kernel's ceiling, block_share) for
// `products` products of d x f on `frames` columns timed over `seconds`; answers the GFLOPS.
inline double report_product_rate(benchmark::State & state, int64_t d, int64_t f, int64_t frames, int64_t products,
                                  double seconds, int n, bool int8 = false) {
    const double flop = 2.0 * static_cast<double>(d * f * frames * products) * static_cast<double>(state.iterations());
    const double gflops = seconds > 0 ? flop / seconds / 1e9 : 0.0;
    state.counters["gflops"] = gflops;
    state.counters["threads"] = n;
    const double per_run = flop / static_cast<double>(state.iterations());
    const bench_peak::Peak peak = bench_peak::measure(threads());
    bench_peak::report(state, peak, per_run, seconds / static_cast<double>(state.iterations()), int8 ? per_run : 0.0);
    // The 8-bit product's rate against its own kernel's instruction ceiling.
    if (int8 && peak.block_gops > 0) state.counters["block_share"] = gflops / peak.block_gops;
    state.counters["load1"] = load_average();
    return gflops;
}

// ggml's own product as the floor of an engine figure: `products` weights of d x f and `type` on
// `frames` columns, in one graph on the CPU backend with reference_threads(), after one untimed
// pass (the work buffer and the weights' pages in place); with own_f32 the engine's
// single-precision op (f32_mul_mat) in its place. Returns GFLOPS; counters gflops,
// threads, load1 and the FMA peak of those threads with the product's share of it.
inline double product_reference(benchmark::State & state, ggml_type type, int64_t d, int64_t f, int64_t frames,
                                int64_t products, bool own_f32 = false) {
    ggml_init_params ip{ggml_tensor_overhead() * static_cast<size_t>(3 * products + 8) + ggml_graph_overhead(), nullptr,
                        true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, frames);
    std::vector<ggml_tensor *> weights;
    ggml_cgraph * graph = ggml_new_graph(ctx);
    for (int64_t i = 0; i < products; ++i) {
        weights.push_back(ggml_new_tensor_2d(ctx, type, d, f));
        ggml_tensor * y =
            own_f32 ? transcribe::f32_mul_mat(ctx, weights.back(), x, true) : ggml_mul_mat(ctx, weights.back(), x);
        if (!own_f32) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
        ggml_build_forward_expand(graph, y);
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    const int n = reference_threads();
    ggml_backend_cpu_set_n_threads(cpu, n);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    std::vector<float> values(static_cast<size_t>(d * f));
    for (size_t i = 0; i < values.size(); ++i) values[i] = 0.01f * static_cast<float>(i % 7) - 0.03f;
    std::vector<uint8_t> w(ggml_row_size(type, d) * static_cast<size_t>(f));
    ggml_quantize_chunk(type, values.data(), w.data(), 0, f, d, nullptr);
    std::vector<float> in(static_cast<size_t>(d * frames), 0.5f);
    for (ggml_tensor * t : weights) ggml_backend_tensor_set(t, w.data(), 0, ggml_nbytes(t));
    ggml_backend_tensor_set(x, in.data(), 0, ggml_nbytes(x));
    const double seconds = timed_graph_runs(state, cpu, graph);
    const double gflops = report_product_rate(state, d, f, frames, products, seconds, n);
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return gflops;
}

// The engine's 8-bit product at the same shape: `products` Q8_0 weights of d x f repacked as the
// engine repacks them at load, each on its own view of the `frames` columns (so each quantises
// its input, as a product of the encoder does), in one graph on reference_threads(). Counters
// as product_reference.
inline double int8_product_reference(benchmark::State & state, int64_t d, int64_t f, int64_t frames, int64_t products) {
    ggml_init_params wp{ggml_tensor_overhead() * static_cast<size_t>(products + 2), nullptr, true};
    ggml_context * wctx = ggml_init(wp);
    ggml_init_params ip{ggml_tensor_overhead() * static_cast<size_t>(4 * products + 8) + ggml_graph_overhead(), nullptr,
                        true};
    ggml_context * ctx = ggml_init(ip);
    std::vector<ggml_tensor *> weights;
    for (int64_t i = 0; i < products; ++i) weights.push_back(ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, d, f));
    transcribe::BackendSet set;
    set.primary = ggml_backend_cpu_init();
    set.primary_kind = transcribe::BACKEND_KIND_CPU;
    set.backends = {set.primary};
    const int n = reference_threads();
    ggml_backend_cpu_set_n_threads(set.primary, n);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(wctx, set.primary);
    std::vector<float> values(static_cast<size_t>(d * f));
    for (size_t i = 0; i < values.size(); ++i) values[i] = 0.01f * static_cast<float>(i % 7) - 0.03f;
    std::vector<uint8_t> w(ggml_row_size(GGML_TYPE_Q8_0, d) * static_cast<size_t>(f));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), w.data(), 0, f, d, nullptr);
    for (ggml_tensor * t : weights) ggml_backend_tensor_set(t, w.data(), 0, ggml_nbytes(t));
    std::vector<ggml_tensor **> slots;
    for (ggml_tensor *& t : weights) slots.push_back(&t);
    transcribe::PromotedMatrices packed;
    double seconds = 0;
    if (transcribe::repack_int8_matrices(set, slots, "bench", packed) != TRANSCRIBE_OK || packed.int8_count == 0) {
        state.SkipWithError("no 8-bit product on this machine");
    } else {
        ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, frames);
        ggml_cgraph * graph = ggml_new_graph(ctx);
        for (ggml_tensor * t : weights)
            ggml_build_forward_expand(graph,
                                      transcribe::int8_mul_mat(ctx, t, ggml_view_2d(ctx, x, d, frames, x->nb[1], 0)));
        ggml_backend_buffer_t act = ggml_backend_alloc_ctx_tensors(ctx, set.primary);
        std::vector<float> in(static_cast<size_t>(d * frames));
        for (size_t i = 0; i < in.size(); ++i) in[i] = 0.05f * static_cast<float>(i % 13) - 0.3f;
        ggml_backend_tensor_set(x, in.data(), 0, ggml_nbytes(x));
        seconds = timed_graph_runs(state, set.primary, graph);
        ggml_backend_buffer_free(act);
    }
    const double gflops = report_product_rate(state, d, f, frames, products, seconds, n, true);
    ggml_free(ctx);
    ggml_backend_buffer_free(buffer);
    ggml_free(wctx);
    ggml_backend_free(set.primary);
    return gflops;
}

enum class Truncation { Fails, Accepted };

// The abort callback of a run stopped after a number of graphs: graphs computed before it began
// and the limit.
struct GraphLimit {
    int64_t start = 0;
    int64_t limit = 0;
    static bool reached(void * self) {
        const auto * l = static_cast<const GraphLimit *>(self);
        return bench_peak::computed_graphs() - l->start >= l->limit;
    }
};

// What one run of an accuracy row gives: the encoder output and the generated ids.
struct AccuracyRun {
    std::vector<float> enc;
    std::vector<int32_t> ids;
    bool ok = false;
};

// While it lives, the environment flag `name` is set to 1 (none when null). The engine reads its
// TRANSCRIBE_* switches while loading a model.
struct EnvFlag {
    explicit EnvFlag(const char * name) : name(name) {
        if (name != nullptr) setenv(name, "1", 1);
    }
    ~EnvFlag() {
        if (name != nullptr) unsetenv(name);
    }
    EnvFlag(const EnvFlag &) = delete;
    EnvFlag & operator=(const EnvFlag &) = delete;
    const char * name;
};

// Calls `load` with the flag `env` set (none when null) and clears it afterwards.
template <class Load>
auto load_with_flag(const char * env, Load && load) {
    const EnvFlag flag(env);
    return load();
}

// The four runs of an accuracy row, in this order: the single-precision model, the Q8_0 package
// on the 8-bit path, the same with F16 copies (TRANSCRIBE_NO_INT8), and the package's own values
// in single precision. `run(type, env, as_f32)` loads with `env` set and runs once.
template <class Run>
auto accuracy_runs(Run && run) {
    using Out = decltype(run(GGML_TYPE_F32, nullptr, false));
    return std::array<Out, 4>{run(GGML_TYPE_F32, nullptr, false), run(GGML_TYPE_Q8_0, nullptr, false),
                              run(GGML_TYPE_Q8_0, "TRANSCRIBE_NO_INT8", false), run(GGML_TYPE_Q8_0, nullptr, true)};
}

// The accuracy rows' counters: the relative L2 distance of the 8-bit path's encoder output
// (rel_l2) and of the F16 copies' (rel_l2_f16) to the single-precision model's, and the same to
// the package's own rounded values in single precision (own_rel_l2, own_rel_l2_f16).
inline void report_distances(benchmark::State & state, const std::vector<float> & int8, const std::vector<float> & f16,
                             const std::vector<float> & f32, const std::vector<float> & own) {
    state.counters["rel_l2"] = orvi::test::relative_l2(int8, f32);
    state.counters["rel_l2_f16"] = orvi::test::relative_l2(f16, f32);
    state.counters["own_rel_l2"] = orvi::test::relative_l2(int8, own);
    state.counters["own_rel_l2_f16"] = orvi::test::relative_l2(f16, own);
}

// Reports an accuracy row's distances and the 8-bit run's token count; false, with the row
// skipped, when one of its four runs failed.
inline bool report_accuracy(benchmark::State & state, const std::array<AccuracyRun, 4> & runs) {
    for (const AccuracyRun & r : runs) {
        if (!r.ok) {
            state.SkipWithError("a run failed");
            return false;
        }
    }
    const auto & [f32, int8, f16, own] = runs;
    report_distances(state, int8.enc, f16.enc, f32.enc, own.enc);
    state.counters["tokens"] = static_cast<double>(int8.ids.size());
    return true;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// The names of a row's decoder counters: a transducer's steps (predictor and joint evaluations)
// do not each make a token, and a row may have an encoder floor_ms already.
struct DecodeCounting {
    const char * count_name = "decode_tokens";
    const char * time_name = "ms_per_token";
    const char * floor_name = "floor_ms";
};

// A row's decoder counters from its runs' decoding phases, a token a step, each the median over
// the runs: decode_tokens, ms_per_token (the phase's time over its tokens), step_weight_mb (the
// weights one step reads, MiB), floor_ms (those bytes at the read bandwidth of the row's
// threads, read_GBps), step_over_floor (ms_per_token over floor_ms) and step_nodes (the nodes
// one step computes); node_read_ms (a graph that only reads the last step's weights, node for
// node: bench_steps::node_read_ms) and step_over_node_read (ms_per_token over it). None when the
// runs made no step.
inline void report_decode(benchmark::State & state, const bench_peak::Peak & peak,
                          const std::vector<bench_steps::DecodePhase> & phases, const DecodeCounting & counting = {}) {
    std::vector<double> count, ms, step_mb, cache_mb, floor, ratio, ratio_all, nodes;
    for (const bench_steps::DecodePhase & p : phases) {
        if (p.steps == 0) continue;
        const auto steps = static_cast<double>(p.steps);
        count.push_back(steps);
        ms.push_back(p.seconds / steps * 1e3);
        step_mb.push_back(p.weight_bytes / steps / (1 << 20));
        cache_mb.push_back(p.cache_bytes / steps / (1 << 20));
        nodes.push_back(static_cast<double>(p.nodes) / steps);
        const double per_byte = peak.read_gbps > 0 ? 1e3 / (peak.read_gbps * 1e9) : 0.0;
        const double f = p.weight_bytes / steps * per_byte;
        const double f_all = (p.weight_bytes + p.cache_bytes) / steps * per_byte;
        floor.push_back(f);
        ratio.push_back(f > 0 ? ms.back() / f : 0.0);
        ratio_all.push_back(f_all > 0 ? ms.back() / f_all : 0.0);
    }
    if (count.empty()) return;
    state.counters[counting.count_name] = median(count);
    state.counters[counting.time_name] = median(ms);
    state.counters["step_weight_mb"] = median(step_mb);
    state.counters[counting.floor_name] = median(floor);
    state.counters["step_over_floor"] = median(ratio);
    // The floor with the cache rows the step's attention spans: exact for Whisper's cross keys, a
    // bound where a mask hides the rows of a window past the tokens so far (they are not read).
    state.counters["step_cache_mb"] = median(cache_mb);
    state.counters["step_over_floor_all"] = median(ratio_all);
    state.counters["step_nodes"] = median(nodes);
    if (const double read_ms = bench_steps::node_read_ms(bench_steps::last_step_node_bytes(), peak.threads);
        read_ms > 0) {
        state.counters["node_read_ms"] = read_ms;
        state.counters["step_over_node_read"] = median(ms) / read_ms;
    }
}

// Runs the session over `seconds` of audio once per iteration. Counters, each the median over the
// iterations: real-time factor (wall time / audio time), its inverse (times faster than real
// time), the milliseconds inside ggml's graph computations and their share of the wall time, and
// the engine's own front-end, encoder-compute and decoder milliseconds; the load average when the
// run ended and the share of the processors' time the hypervisor took over the runs; the graphs
// a run computed; and bench_peak::report's cores, FMA peak (measured before the runs at the
// threads the engine takes), operations of a run and their share of the peak.
// `max_graphs` > 0 stops each run through the abort callback once it computed that many graphs
// (a decoder that would not end soon), and the stopped run counts as done. A decoder that steps
// adds report_decode's counters (named as `counting` says).
inline void run_audio(benchmark::State & state, transcribe_session * session, Truncation truncation, int kSeconds = 5,
                      int max_graphs = 0, DecodeCounting counting = {}) {
    const std::vector<float> audio = test_audio(kSeconds);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    const bench_peak::Peak peak = bench_peak::measure(threads());
    std::vector<double> mel, enc, dec, wall, compute, flop, int8_flop, graphs;
    std::vector<bench_steps::DecodePhase> phases;
    GraphLimit limit;
    limit.limit = max_graphs;
    if (max_graphs > 0) transcribe_session_set_abort_callback(session, &GraphLimit::reached, &limit);
    const bench_peak::StealMeter steal;
    for (auto _ : state) {
        limit.start = bench_peak::computed_graphs();
        const size_t r0 = bench_steps::record_count();
        const int64_t c0 = compute_ns();
        const double f0 = bench_peak::computed_flop(), i0 = bench_peak::computed_int8_flop();
        const auto t0 = std::chrono::steady_clock::now();
        const transcribe_status st = transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rp);
        const bool stopped = st == TRANSCRIBE_ERR_ABORTED && max_graphs > 0;
        if (st != TRANSCRIBE_OK && !stopped && !(st == TRANSCRIBE_ERR_TRUNCATED && truncation == Truncation::Accepted)) {
            state.SkipWithError("run failed");
            transcribe_session_set_abort_callback(session, nullptr, nullptr);
            return;
        }
        graphs.push_back(static_cast<double>(bench_peak::computed_graphs() - limit.start));
        wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        compute.push_back(static_cast<double>(compute_ns() - c0) / 1e9);
        flop.push_back(bench_peak::computed_flop() - f0);
        int8_flop.push_back(bench_peak::computed_int8_flop() - i0);
        phases.push_back(bench_steps::decode_phase(r0));
        transcribe_timings t{};
        t.struct_size = sizeof t;
        transcribe_result_timings(session, &t);
        mel.push_back(t.mel_ms);
        enc.push_back(t.encode_ms);
        dec.push_back(t.decode_ms);
    }
    transcribe_session_set_abort_callback(session, nullptr, nullptr);
    const double w = median(wall);
    state.counters["graphs"] = median(graphs);
    state.counters["runs"] = static_cast<double>(wall.size());
    state.counters["rtf"] = w / kSeconds;
    state.counters["x_real_time"] = w > 0 ? kSeconds / w : 0.0;
    state.counters["load1"] = load_average();
    state.counters["steal_share"] = steal.share();
    state.counters["ggml_compute_ms"] = median(compute) * 1e3;
    state.counters["ggml_compute_share"] = w > 0 ? median(compute) / w : 0.0;
    state.counters["mel_ms"] = median(mel);
    state.counters["encoder_compute_ms"] = median(enc);
    state.counters["decoder_ms"] = median(dec);
    state.counters["threads"] = threads();
    state.counters["model_resident_mb"] = static_cast<double>(loaded_resident()) / (1 << 20);
    state.counters["model_load_ms"] = loaded_ms().load();
    bench_peak::report(state, peak, median(flop), w, median(int8_flop));
    report_decode(state, peak, phases, counting);
}

// While it lives, models load with their quantised matrices kept quantised instead of promoted
// to F16 (the engine's way before the promotion).
struct KeptQuantised : EnvFlag {
    KeptQuantised() : EnvFlag("TRANSCRIBE_KEEP_QUANTISED") {}
};

// A model loaded from the file at `path` (removed once read) and one session on it; `ok` tells
// whether both came up. `n_ctx` 0 keeps the session's default context.
// Software Vulkan devices (Mesa's lavapipe) join ggml's registry only when named; the first
// device is named before anything reaches the registry, for the device rows. A value set by the
// caller stays. Rows that do not ask for a device load for the CPU.
[[maybe_unused]] inline const int kVulkanVisible = setenv("GGML_VK_VISIBLE_DEVICES", "0", 0);

// The model's compute backend as the row's label ("CPU", "Vulkan0").
inline void label_backend(benchmark::State & state, const transcribe_model * model) {
    state.SetLabel(model != nullptr ? model->backend_name : std::string());
}

struct LoadedSession {
    transcribe_model * model = nullptr;
    transcribe_session * session = nullptr;
    bool ok = false;
    double load_ms = 0;
    // `backend`: a transcribe_backend_request; the CPU unless a row asks for a device.
    explicit LoadedSession(const std::string & path, int32_t n_ctx = 0, int32_t backend = TRANSCRIBE_BACKEND_CPU) {
        const int64_t before = resident_bytes();
        load(path, n_ctx, backend);
        loaded_resident() = resident_bytes() - before;
        loaded_ms() = load_ms;
    }
    void load(const std::string & path, int32_t n_ctx, int32_t backend) {
        const auto t0 = std::chrono::steady_clock::now();
        transcribe_model_params mp;
        transcribe_model_params_init(&mp);
        mp.backend = backend;
        if (path.empty() || transcribe_model_load_file(path.c_str(), &mp, &model) != TRANSCRIBE_OK) {
            std::filesystem::remove(path);
            return;
        }
        load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::filesystem::remove(path);
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        if (n_ctx > 0) sp.n_ctx = n_ctx;
        sp.n_threads = threads();
        ok = transcribe_session_init(model, &sp, &session) == TRANSCRIBE_OK;
    }
    ~LoadedSession() {
        if (session) transcribe_session_free(session);
        if (model) transcribe_model_free(model);
    }
    LoadedSession(const LoadedSession &) = delete;
    LoadedSession & operator=(const LoadedSession &) = delete;
};

}  // namespace bench_run

extern "C" ggml_status ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, ggml_cgraph * graph) {
    using Fn = ggml_status (*)(ggml_backend_sched_t, ggml_cgraph *);
    static const Fn real = bench_run::next_symbol<Fn>("ggml_backend_sched_graph_compute");
    bench_peak::add_graph(graph);
    const bench_steps::GraphWeights weights = bench_steps::graph_weights(graph);
    const auto t0 = bench_steps::Clock::now();
    const ggml_status st = bench_run::timed(real, sched, graph);
    bench_steps::record(weights, t0, bench_steps::Clock::now());
    return st;
}

extern "C" ggml_status ggml_backend_graph_compute(ggml_backend_t backend, ggml_cgraph * graph) {
    using Fn = ggml_status (*)(ggml_backend_t, ggml_cgraph *);
    static const Fn real = bench_run::next_symbol<Fn>("ggml_backend_graph_compute");
    bench_peak::add_graph(graph);
    const bench_steps::GraphWeights weights = bench_steps::graph_weights(graph);
    const auto t0 = bench_steps::Clock::now();
    const ggml_status st = bench_run::timed(real, backend, graph);
    bench_steps::record(weights, t0, bench_steps::Clock::now());
    return st;
}
