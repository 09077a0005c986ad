// What share of the processors' arithmetic an engine benchmark reached, measured in the same
// run: the fused multiply-add peak of the cores this process may run on, at the thread count the
// engine's graphs take at that moment, and the floating-point operations of the graphs the
// engine computed (its matrix products, attention and convolutions, counted from the graphs'
// nodes). A figure taken on a loaded machine shows as a low peak beside a normal share, or as a
// share far below the one of a quiet run. Beside the peak, the read bandwidth of the same threads
// from memory (a buffer far larger than the caches), the floor of a step that streams weights.
#pragma once

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <sched.h>
#include <unistd.h>

#include <ggml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blocks/attention_op.hpp"
#include "blocks/f32_product.hpp"
#include "blocks/int8_product.hpp"
#include "threads.hpp"

namespace bench_peak {

// Keeps a CPU backend's workers from one graph to the next for as long as it lives, as the
// engine keeps them within a call (a CallThreads pool of the same settings): without a pool
// ggml starts and joins its workers for every graph, about 0.4 ms at 8 threads, which a
// reference figure would count as compute. Outermost on its thread; the backend outlives it.
class PooledWorkers {
public:
    PooledWorkers(ggml_backend_t cpu, int threads) {
        if (ggml_threadpool_t pool = transcribe::CallThreads::pool_for(cpu, threads))
            ggml_backend_cpu_set_threadpool(cpu, pool);
    }

private:
    transcribe::CallThreads call_;  // made before pool_for runs in the body
};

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
        case GGML_OP_CUSTOM:
            return transcribe::int8_product_flop(t) + transcribe::attention_ops_flop(t) + transcribe::f32_product_flop(t);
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
// The part of computed_flop() in the engine's 8-bit products.
inline std::atomic<double> & computed_int8_flop() {
    static std::atomic<double> total{0};
    return total;
}
inline void add_to(std::atomic<double> & total, double f) {
    double cur = total.load();
    while (!total.compare_exchange_weak(cur, cur + f)) {}
}
inline void add_graph(ggml_cgraph * graph) {
    ++computed_graphs();
    add_to(computed_flop(), graph_flop(graph));
    double int8 = 0;
    const int n = graph != nullptr ? ggml_graph_n_nodes(graph) : 0;
    for (int i = 0; i < n; ++i) int8 += transcribe::int8_product_flop(ggml_graph_node(graph, i));
    add_to(computed_int8_flop(), int8);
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

// One thread's loop of the exact 8-bit product's instructions for about `seconds`: a 16-bit pair
// multiply (vpmaddwd) and a 32-bit add per 16 multiply-adds, 12 chains, no loads; returns its
// operations (a multiply-add counting 2). The ceiling of that product on these cores. Written in
// assembly: the compiler keeps an array of 12 vector sums partly in memory.
inline double int8_pair_loop(double seconds) {
#define ORVI_PAIR(acc, tmp) \
    "vpmaddwd %%ymm13, %%ymm12, %%ymm" #tmp "\n\tvpaddd %%ymm" #tmp ", %%ymm" #acc ", %%ymm" #acc "\n\t"
    constexpr int64_t kInner = 1 << 16;
    int64_t rounds = 0;
    const auto t0 = std::chrono::steady_clock::now();
    do {
        int64_t count = kInner;
        // The registers' values do not matter: integer additions take the same time for any.
        __asm__ volatile("1:\n\t" ORVI_PAIR(0, 14) ORVI_PAIR(1, 15) ORVI_PAIR(2, 14) ORVI_PAIR(3, 15) ORVI_PAIR(4, 14)
                             ORVI_PAIR(5, 15) ORVI_PAIR(6, 14) ORVI_PAIR(7, 15) ORVI_PAIR(8, 14) ORVI_PAIR(9, 15)
                                 ORVI_PAIR(10, 14) ORVI_PAIR(11, 15) "dec %0\n\tjnz 1b"
                         : "+r"(count)
                         :
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                           "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc");
        ++rounds;
    } while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds);
#undef ORVI_PAIR
    return static_cast<double>(rounds) * kInner * 12 * 16 * 2;
}

// The same loop as the product's kernel runs it a block at a time: per chain a block's 16 pair
// products (the first taken as the sum, 15 added), then its finish: the sums converted to
// floats, their scale formed (weight scales times the activation row's) and added into the
// float sums in the first-level cache. The ceiling of the kernel's instructions on these cores,
// which the pair loop's leaves out.
inline double int8_block_loop(double seconds) {
#define ORVI_FIRST(acc) "vpmaddwd %%ymm13, %%ymm12, %%ymm" #acc "\n\t"
#define ORVI_PAIR(acc, tmp) \
    "vpmaddwd %%ymm13, %%ymm12, %%ymm" #tmp "\n\tvpaddd %%ymm" #tmp ", %%ymm" #acc ", %%ymm" #acc "\n\t"
// clang-format off
#define ORVI_STEP                                                                                              \
    ORVI_PAIR(0, 14) ORVI_PAIR(1, 15) ORVI_PAIR(2, 14) ORVI_PAIR(3, 15) ORVI_PAIR(4, 14) ORVI_PAIR(5, 15)      \
    ORVI_PAIR(6, 14) ORVI_PAIR(7, 15) ORVI_PAIR(8, 14) ORVI_PAIR(9, 15) ORVI_PAIR(10, 14) ORVI_PAIR(11, 15)
// clang-format on
#define ORVI_FINISH(acc, off)                                                                   \
    "vcvtdq2ps %%ymm" #acc ", %%ymm14\n\tvmulps %%ymm12, %%ymm13, %%ymm15\n\tvfmadd213ps " #off \
    "(%1), %%ymm15, %%ymm14\n\tvmovups %%ymm14, " #off "(%1)\n\t"
    constexpr int64_t kInner = 1 << 12;
    alignas(32) float sums[12 * 8] = {};
    // The inputs, as 16-bit pairs and as the scales' floats: a float that is not normal would
    // take the multiplies a slow path of their own.
    const float input = 1.00390625f;
    int64_t rounds = 0;
    const auto t0 = std::chrono::steady_clock::now();
    do {
        int64_t count = kInner;
        __asm__ volatile(
            "vbroadcastss %2, %%ymm12\n\tvbroadcastss %2, %%ymm13\n\t"
            "1:\n\t" ORVI_FIRST(0) ORVI_FIRST(1) ORVI_FIRST(2) ORVI_FIRST(3) ORVI_FIRST(4) ORVI_FIRST(5) ORVI_FIRST(6)
                ORVI_FIRST(7) ORVI_FIRST(8) ORVI_FIRST(9) ORVI_FIRST(10) ORVI_FIRST(11)
                    ORVI_STEP ORVI_STEP ORVI_STEP ORVI_STEP ORVI_STEP ORVI_STEP ORVI_STEP ORVI_STEP ORVI_STEP ORVI_STEP
                        ORVI_STEP ORVI_STEP ORVI_STEP ORVI_STEP ORVI_STEP ORVI_FINISH(0, 0) ORVI_FINISH(1, 32)
                            ORVI_FINISH(2, 64) ORVI_FINISH(3, 96) ORVI_FINISH(4, 128) ORVI_FINISH(5, 160)
                                ORVI_FINISH(6, 192) ORVI_FINISH(7, 224) ORVI_FINISH(8, 256) ORVI_FINISH(9, 288)
                                    ORVI_FINISH(10, 320) ORVI_FINISH(11, 352) "dec %0\n\tjnz 1b"
            : "+r"(count)
            : "r"(sums), "m"(input)
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
              "xmm13", "xmm14", "xmm15", "cc", "memory");
        ++rounds;
    } while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds);
#undef ORVI_FINISH
#undef ORVI_STEP
#undef ORVI_PAIR
#undef ORVI_FIRST
    benchmark::DoNotOptimize(sums);
    return static_cast<double>(rounds) * kInner * 12 * 16 * 16 * 2;
}

// Clock ticks that the hypervisor gave to others while the processors this process may use
// wanted to run (the steal column of /proc/stat), summed over those processors; -1 without it.
inline int64_t stolen_ticks() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    FILE * f = std::fopen("/proc/stat", "r");
    if (f == nullptr) return -1;
    int64_t total = 0;
    bool any = false;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        int cpu = -1;
        long long v[8] = {};
        if (std::sscanf(line, "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4],
                        &v[5], &v[6], &v[7]) != 9 ||
            cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set))
            continue;
        total += v[7];
        any = true;
    }
    std::fclose(f);
    return any ? total : -1;
}

// The share of the processors' time stolen by the hypervisor over a span: from a start taken
// with stolen_ticks() and the span's wall seconds; 0 when unknown. A run on a shared host that
// lost time this way reads slow without any load inside the machine.
class StealMeter {
public:
    StealMeter() : start_(stolen_ticks()), t0_(std::chrono::steady_clock::now()) {}
    double share() const {
        const int64_t now = stolen_ticks();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
        const long hz = sysconf(_SC_CLK_TCK);
        const int cpus = transcribe::available_processors();
        if (start_ < 0 || now < 0 || seconds <= 0 || hz <= 0) return 0.0;
        return static_cast<double>(now - start_) / (seconds * static_cast<double>(hz) * cpus);
    }

private:
    int64_t start_;
    std::chrono::steady_clock::time_point t0_;
};

// `threads` threads running `loop` together on this process's processors: all start at once,
// and the total is divided by the slowest one's time (giga-operations per second).
template <class Loop>
double threads_peak(int threads, double seconds, Loop loop) {
    threads = std::max(1, threads);
    std::vector<double> ops(static_cast<size_t>(threads), 0.0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            ops[static_cast<size_t>(i)] = loop(seconds);
        });
    while (ready.load() < threads) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    go = true;
    for (auto & t : pool) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double total = 0;
    for (double f : ops) total += f;
    return wall > 0 ? total / wall / 1e9 : 0.0;
}

// The FMA peak of `threads` threads (single precision, 256-bit), GFLOPS.
inline double fma_peak_gflops(int threads, double seconds = 0.25) {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return 0.0;
    return threads_peak(threads, seconds, fma_loop);
}

// The same for the product's AVX-512 VNNI kernels: one vpdpwssd (pair multiply and add) per 16
// multiply-adds, 12 chains on 256-bit registers.
inline double int8_vnni_loop(double seconds) {
#define ORVI_DP(acc) "vpdpwssd %%ymm13, %%ymm12, %%ymm" #acc "\n\t"
    constexpr int64_t kInner = 1 << 16;
    int64_t rounds = 0;
    const auto t0 = std::chrono::steady_clock::now();
    do {
        int64_t count = kInner;
        __asm__ volatile("1:\n\t" ORVI_DP(0) ORVI_DP(1) ORVI_DP(2) ORVI_DP(3) ORVI_DP(4) ORVI_DP(5) ORVI_DP(6)
                             ORVI_DP(7) ORVI_DP(8) ORVI_DP(9) ORVI_DP(10) ORVI_DP(11) "dec %0\n\tjnz 1b"
                         : "+r"(count)
                         :
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                           "xmm11", "xmm12", "xmm13", "cc");
        ++rounds;
    } while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds);
#undef ORVI_DP
    return static_cast<double>(rounds) * kInner * 12 * 16 * 2;
}

// The exact 8-bit product's instruction ceiling of `threads` threads, GOPS, for the kernels the
// product runs on this processor.
inline double int8_pair_peak_gops(int threads, double seconds = 0.25) {
    using transcribe::int8::Isa;
    switch (transcribe::int8::default_isa()) {
        case Isa::Vnni: return threads_peak(threads, seconds, int8_vnni_loop);
        case Isa::Avx2: return threads_peak(threads, seconds, int8_pair_loop);
        case Isa::Scalar: break;
    }
    return 0.0;
}

// The AVX2 kernel's ceiling with its block finish (int8_block_loop) of `threads` threads, GOPS;
// 0 where the product runs other kernels.
inline double int8_block_peak_gops(int threads, double seconds = 0.25) {
    if (transcribe::int8::default_isa() != transcribe::int8::Isa::Avx2) return 0.0;
    return threads_peak(threads, seconds, int8_block_loop);
}

// Bytes of the read-bandwidth buffer: eight times the last-level cache, at least 256 MiB and at
// most 1 GiB, so no pass is served from a cache.
inline size_t read_buffer_bytes() {
    const long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
    const size_t eight = llc > 0 ? 8 * static_cast<size_t>(llc) : 0;
    return std::clamp(eight, size_t{256} << 20, size_t{1} << 30);
}

// Sums `bytes` (a multiple of 256) at `p` with 256-bit loads into eight independent sums, so
// every load is kept and none waits on another.
__attribute__((target("avx2"))) inline uint64_t read_slice(const uint8_t * p, size_t bytes) {
    __m256i acc[8];
    for (auto & a : acc) a = _mm256_setzero_si256();
    for (size_t off = 0; off < bytes; off += 256) {
        const auto * v = reinterpret_cast<const __m256i *>(p + off);
        for (int i = 0; i < 8; ++i) acc[i] = _mm256_add_epi64(acc[i], _mm256_load_si256(v + i));
    }
    for (int i = 1; i < 8; ++i) acc[0] = _mm256_add_epi64(acc[0], acc[i]);
    uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes), acc[0]);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// The read bandwidth of `threads` threads on this process's processors, GB/s (1e9 bytes): each
// thread streams its own slice of read_buffer_bytes() (filled by that thread first) four times
// a pass, all start at once and a pass's bytes are divided by the slowest thread's time; the
// best of five passes. The buffer is released afterwards.
inline double read_bandwidth_gbps(int threads) {
    if (!__builtin_cpu_supports("avx2")) return 0.0;
    threads = std::max(1, threads);
    constexpr int kPasses = 5, kRepeats = 4;
    const size_t slice = read_buffer_bytes() / static_cast<size_t>(threads) / 4096 * 4096;
    auto * buffer = static_cast<uint8_t *>(std::aligned_alloc(4096, slice * static_cast<size_t>(threads)));
    if (buffer == nullptr) return 0.0;
    std::vector<uint64_t> sums(static_cast<size_t>(threads), 0);
    std::atomic<int> ready{0}, done{0};
    std::atomic<int> pass{-1};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            uint8_t * mine = buffer + slice * static_cast<size_t>(i);
            std::memset(mine, i + 1, slice);
            ready.fetch_add(1);
            for (int k = 0; k < kPasses; ++k) {
                while (pass.load() < k) std::this_thread::yield();
                for (int r = 0; r < kRepeats; ++r) sums[static_cast<size_t>(i)] += read_slice(mine, slice);
                done.fetch_add(1);
            }
        });
    while (ready.load() < threads) std::this_thread::yield();
    double best = 0;
    for (int k = 0; k < kPasses; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        pass = k;
        while (done.load() < threads * (k + 1)) std::this_thread::yield();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (wall > 0) best = std::max(best, static_cast<double>(slice) * threads * kRepeats / wall / 1e9);
    }
    for (auto & t : pool) t.join();
    benchmark::DoNotOptimize(sums.data());
    std::free(buffer);
    return best;
}

// The peak measured for a row: how many threads it ran and what they reached.
struct Peak {
    int threads = 0;
    double gflops = 0;
    double pair_gops = 0;   // int8_pair_peak_gops of the same threads
    double block_gops = 0;  // int8_block_peak_gops of the same threads
    double read_gbps = 0;   // read_bandwidth_gbps of the same threads
};

// Measures the peak at the thread count the engine takes now for `requested` threads, and says
// once per process on which processors.
inline Peak measure(int requested) {
    Peak p;
    p.threads = engine_threads(requested);
    p.gflops = fma_peak_gflops(p.threads);
    p.pair_gops = int8_pair_peak_gops(p.threads);
    p.block_gops = int8_block_peak_gops(p.threads);
    p.read_gbps = read_bandwidth_gbps(p.threads);
    static std::once_flag said;
    std::call_once(said, [&] {
        std::fprintf(stderr,
                     "engine bench: processors %s (%d), FMA peak of %d threads %.1f GFLOPS, 8-bit pair ceiling %.1f "
                     "GOPS (with the block finish %.1f), read bandwidth %.1f GB/s\n",
                     cpu_list().c_str(), transcribe::available_processors(), p.threads, p.gflops, p.pair_gops,
                     p.block_gops, p.read_gbps);
    });
    return p;
}

// The counters of a row: cores (processors this process may use), peak_threads and peak_gflops
// (the peak above), gflop (operations of one run), engine_gflops (those over the run's wall time)
// and peak_share (engine_gflops over peak_gflops); pair_peak_gops and, for the AVX2 kernels,
// block_peak_gops, and with 8-bit products in the run their int8_gflop, pair_floor_ms and
// block_floor_ms, the milliseconds they would take at those ceilings;
// read_GBps, the read bandwidth of the same threads.
inline void report(benchmark::State & state, const Peak & peak, double flop_per_run, double seconds_per_run,
                   double int8_flop_per_run = 0) {
    state.counters["pair_peak_gops"] = peak.pair_gops;
    if (peak.block_gops > 0) state.counters["block_peak_gops"] = peak.block_gops;
    state.counters["read_GBps"] = peak.read_gbps;
    if (int8_flop_per_run > 0) {
        state.counters["int8_gflop"] = int8_flop_per_run / 1e9;
        state.counters["pair_floor_ms"] = peak.pair_gops > 0 ? int8_flop_per_run / 1e9 / peak.pair_gops * 1e3 : 0.0;
        if (peak.block_gops > 0) state.counters["block_floor_ms"] = int8_flop_per_run / 1e9 / peak.block_gops * 1e3;
    }
    state.counters["cores"] = transcribe::available_processors();
    state.counters["peak_threads"] = peak.threads;
    state.counters["peak_gflops"] = peak.gflops;
    state.counters["gflop"] = flop_per_run / 1e9;
    const double reached = seconds_per_run > 0 ? flop_per_run / seconds_per_run / 1e9 : 0.0;
    state.counters["engine_gflops"] = reached;
    state.counters["peak_share"] = peak.gflops > 0 ? reached / peak.gflops : 0.0;
}

}  // namespace bench_peak
