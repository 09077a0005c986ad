// What share of the processors' arithmetic an engine benchmark reached, measured in the same
// run: the fused multiply-add peak of the cores this process may run on, at the thread count the
// engine's graphs take at that moment, and the floating-point operations of the graphs the
// engine computed (its matrix products, attention and convolutions, counted from the graphs'
// nodes). A figure taken on a loaded machine shows as a low peak beside a normal share, or as a
// share far below the one of a quiet run.
#pragma once

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <sched.h>

#include <ggml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blocks/int8_product.hpp"
#include "threads.hpp"

namespace bench_peak {

// Operations (a multiply-add counting 2) of one node of a graph: products, attention and the
// convolutions computed directly; element-wise work is left out.
inline double node_flop(const ggml_tensor * t) {
    const ggml_tensor * a = t->src[0];
    const ggml_tensor * b = t->src[1];
    switch (t->op) {
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_ID:
            return a != nullptr ? 2.0 * static_cast<double>(a->ne[0]) * static_cast<double>(ggml_nelements(t)) : 0.0;
        case GGML_OP_OUT_PROD:
            return a != nullptr ? 2.0 * static_cast<double>(a->ne[1]) * static_cast<double>(ggml_nelements(t)) : 0.0;
        case GGML_OP_FLASH_ATTN_EXT: {
            const ggml_tensor * v = t->src[2];
            if (a == nullptr || b == nullptr || v == nullptr) return 0.0;
            // q [dk, queries, heads, batch] against n_kv keys and values of width dv.
            const double rows =
                static_cast<double>(a->ne[1]) * static_cast<double>(a->ne[2]) * static_cast<double>(a->ne[3]);
            return 2.0 * rows * static_cast<double>(b->ne[1]) * static_cast<double>(a->ne[0] + v->ne[0]);
        }
        case GGML_OP_CONV_2D:
            return a != nullptr ? 2.0 * static_cast<double>(ggml_nelements(t)) *
                                      static_cast<double>(a->ne[0] * a->ne[1] * a->ne[2])
                                : 0.0;
        case GGML_OP_CONV_2D_DW:
            return a != nullptr ? 2.0 * static_cast<double>(ggml_nelements(t)) * static_cast<double>(a->ne[0] * a->ne[1])
                                : 0.0;
        case GGML_OP_CUSTOM: return transcribe::int8_product_flop(t);
        default: return 0.0;
    }
}

inline double graph_flop(ggml_cgraph * graph) {
    double total = 0;
    if (graph == nullptr) return total;
    const int n = ggml_graph_n_nodes(graph);
    for (int i = 0; i < n; ++i) total += node_flop(ggml_graph_node(graph, i));
    return total;
}

// Operations of every graph computed so far in this process (the benchmark's compute hooks add
// to it).
inline std::atomic<double> & computed_flop() {
    static std::atomic<double> total{0};
    return total;
}
// Graphs computed so far in this process.
inline std::atomic<int64_t> & computed_graphs() {
    static std::atomic<int64_t> total{0};
    return total;
}
inline void add_graph(ggml_cgraph * graph) {
    ++computed_graphs();
    const double f = graph_flop(graph);
    double cur = computed_flop().load();
    while (!computed_flop().compare_exchange_weak(cur, cur + f)) {}
}

// The processors of this process's affinity mask, as "10-13" or "0,2,5".
inline std::string cpu_list() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        int end = c;
        while (end + 1 < CPU_SETSIZE && CPU_ISSET(end + 1, &set)) ++end;
        if (!out.empty()) out += ',';
        out += end > c ? std::to_string(c) + "-" + std::to_string(end) : std::to_string(c);
        c = end;
    }
    return out;
}

// Threads an engine graph runs on now when it was asked for `requested` (0: its default): the
// engine's own rule over this process's processors and those other work leaves idle.
inline int engine_threads(int requested) {
    return transcribe::graph_threads_for(requested, transcribe::available_processors(), transcribe::idle_processors());
}

constexpr int kChains = 12;  // independent accumulators: more than latency x pipes of the cores

// One thread's FMA loop for about `seconds`; returns its operations.
__attribute__((target("avx2,fma"))) inline double fma_loop(double seconds) {
    __m256 acc[kChains];
    for (int i = 0; i < kChains; ++i) acc[i] = _mm256_set1_ps(0.001f * static_cast<float>(i));
    const __m256 mul = _mm256_set1_ps(0.999999f), add = _mm256_set1_ps(1e-7f);
    constexpr int64_t kInner = 1 << 16;
    int64_t rounds = 0;
    const auto t0 = std::chrono::steady_clock::now();
    do {
        for (int64_t r = 0; r < kInner; ++r)
            for (int i = 0; i < kChains; ++i) acc[i] = _mm256_fmadd_ps(acc[i], mul, add);
        ++rounds;
    } while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds);
    __m256 sum = acc[0];
    for (int i = 1; i < kChains; ++i) sum = _mm256_add_ps(sum, acc[i]);
    float lanes[8];
    _mm256_storeu_ps(lanes, sum);
    benchmark::DoNotOptimize(lanes);
    return static_cast<double>(rounds) * kInner * kChains * 8 * 2;
}

// The FMA peak of `threads` threads running together on this process's processors, GFLOPS (single
// precision, 256-bit): all start at once, and the total is divided by the slowest one's time.
inline double fma_peak_gflops(int threads, double seconds = 0.25) {
    threads = std::max(1, threads);
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return 0.0;
    std::vector<double> flop(static_cast<size_t>(threads), 0.0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    double wall = 0;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            flop[static_cast<size_t>(i)] = fma_loop(seconds);
        });
    while (ready.load() < threads) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    go = true;
    for (auto & t : pool) t.join();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double total = 0;
    for (double f : flop) total += f;
    return wall > 0 ? total / wall / 1e9 : 0.0;
}

// The peak measured for a row: how many threads it ran and what they reached.
struct Peak {
    int threads = 0;
    double gflops = 0;
};

// Measures the peak at the thread count the engine takes now for `requested` threads, and says
// once per process on which processors.
inline Peak measure(int requested) {
    Peak p;
    p.threads = engine_threads(requested);
    p.gflops = fma_peak_gflops(p.threads);
    static std::once_flag said;
    std::call_once(said, [&] {
        std::fprintf(stderr, "engine bench: processors %s (%d), FMA peak of %d threads %.1f GFLOPS\n",
                     cpu_list().c_str(), transcribe::available_processors(), p.threads, p.gflops);
    });
    return p;
}

// The counters of a row: cores (processors this process may use), peak_threads and peak_gflops
// (the peak above), gflop (operations of one run), engine_gflops (those over the run's wall time)
// and peak_share (engine_gflops over peak_gflops).
inline void report(benchmark::State & state, const Peak & peak, double flop_per_run, double seconds_per_run) {
    state.counters["cores"] = transcribe::available_processors();
    state.counters["peak_threads"] = peak.threads;
    state.counters["peak_gflops"] = peak.gflops;
    state.counters["gflop"] = flop_per_run / 1e9;
    const double reached = seconds_per_run > 0 ? flop_per_run / seconds_per_run / 1e9 : 0.0;
    state.counters["engine_gflops"] = reached;
    state.counters["peak_share"] = peak.gflops > 0 ? reached / peak.gflops : 0.0;
}

}  // namespace bench_peak
