// The decoding phase of an engine run and its floor, seen from the graphs the engine computes:
// every graph is recorded with its compute span, the widest input of its weights' products and
// the bytes of weights it reads. A step is a graph whose products of weights all take one column
// (one new token of a greedy decoder, a transducer's predictor or joint evaluation); graphs on
// more columns (encoders, cross keys and values, prompt passes) end a phase of steps. The floor of
// a step is the weights it reads over the read bandwidth of the same threads; the attention's
// reads of the key and value caches are counted beside it.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "blocks/int8_product.hpp"
#include "engine_bench_peak.hpp"

namespace bench_steps {

// A tensor held in a weights buffer, or a view of one.
inline bool is_weight(const ggml_tensor * t) {
    if (t == nullptr) return false;
    const ggml_tensor * base = t->view_src != nullptr ? t->view_src : t;
    return base->buffer != nullptr && ggml_backend_buffer_get_usage(base->buffer) == GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
}

// A view of a tensor kept across graphs outside the weights (a key or value cache).
inline bool is_cache(const ggml_tensor * t) {
    if (t == nullptr || t->view_src == nullptr) return false;
    const ggml_tensor * base = t->view_src;
    return base->buffer != nullptr && ggml_backend_buffer_get_usage(base->buffer) == GGML_BACKEND_BUFFER_USAGE_ANY;
}

// Nodes that only describe their source differently; their consumers read it.
inline bool reads_nothing(ggml_op op) {
    return op == GGML_OP_NONE || op == GGML_OP_VIEW || op == GGML_OP_RESHAPE || op == GGML_OP_PERMUTE ||
           op == GGML_OP_TRANSPOSE;
}

inline bool is_product(ggml_op op) {
    return op == GGML_OP_MUL_MAT || op == GGML_OP_MUL_MAT_ID || op == GGML_OP_OUT_PROD || op == GGML_OP_CUSTOM;
}

struct GraphWeights {
    int64_t columns = 0;     // widest input of a product of a weight, or rows fetched from one; 0: none
    double bytes = 0;        // bytes of weights the graph reads
    double cache_bytes = 0;  // bytes of cache rows the graph reads
    int64_t nodes = 0;       // nodes that compute (each a barrier of every thread)
    // The bytes of weights each node reads that no node before it in the graph read, for the
    // nodes that read any, in order.
    std::vector<size_t> node_bytes;
};

// Every weight tensor a node reads counts once at its stored size (a view at its own span); a
// table that is only fetched from (an embedding) counts the rows fetched.
inline GraphWeights graph_weights(ggml_cgraph * graph) {
    GraphWeights out;
    if (graph == nullptr) return out;
    std::map<const void *, size_t> whole, fetched, cached;
    const int n = ggml_graph_n_nodes(graph);
    for (int i = 0; i < n; ++i) {
        const ggml_tensor * node = ggml_graph_node(graph, i);
        if (reads_nothing(node->op)) continue;
        ++out.nodes;
        size_t first_read = 0;
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            const ggml_tensor * s = node->src[j];
            if (is_cache(s) && node->op != GGML_OP_CPY) cached[s->data] = std::max(cached[s->data], ggml_nbytes(s));
            if (!is_weight(s)) continue;
            if ((node->op == GGML_OP_GET_ROWS || transcribe::is_int8_rows(node)) && j == 0 && node->src[1] != nullptr) {
                const int64_t ids = ggml_nelements(node->src[1]);
                const size_t bytes =
                    std::min(ggml_nbytes(s), ggml_row_size(s->type, s->ne[0]) * static_cast<size_t>(ids));
                if (fetched.count(s->data) == 0 && whole.count(s->data) == 0) first_read += bytes;
                fetched[s->data] = std::max(fetched[s->data], bytes);
                out.columns = std::max(out.columns, ids);
            } else {
                if (whole.count(s->data) == 0) first_read += ggml_nbytes(s);
                whole[s->data] = std::max(whole[s->data], ggml_nbytes(s));
            }
        }
        if (first_read > 0) out.node_bytes.push_back(first_read);
        if (!is_product(node->op) || !is_weight(node->src[0])) continue;
        // The 8-bit product reads its input quantised, as one byte row: its columns are its own.
        if (const int64_t cols = transcribe::int8_product_columns(node); cols > 0) {
            out.columns = std::max(out.columns, cols);
            continue;
        }
        for (int j = 1; j < GGML_MAX_SRC; ++j) {
            const ggml_tensor * x = node->src[j];
            if (x == nullptr || is_weight(x)) continue;
            out.columns = std::max(out.columns, ggml_nrows(x));
            break;
        }
    }
    for (const auto & [data, bytes] : whole) out.bytes += static_cast<double>(bytes);
    for (const auto & [data, bytes] : fetched)
        if (whole.count(data) == 0) out.bytes += static_cast<double>(bytes);
    for (const auto & [data, bytes] : cached) out.cache_bytes += static_cast<double>(bytes);
    return out;
}

using Clock = std::chrono::steady_clock;

struct GraphRecord {
    Clock::time_point t0, t1;
    GraphWeights weights;
};

inline std::mutex & records_mutex() {
    static std::mutex m;
    return m;
}
// Every graph computed so far in this process, in order.
inline std::vector<GraphRecord> & records() {
    static std::vector<GraphRecord> all;
    return all;
}
inline size_t record_count() {
    const std::lock_guard<std::mutex> lock(records_mutex());
    return records().size();
}
// The weights' bytes by node of the last step graph computed (GraphWeights::node_bytes).
inline std::vector<size_t> & last_step_node_bytes() {
    static std::vector<size_t> bytes;
    return bytes;
}
inline void record(GraphWeights w, Clock::time_point t0, Clock::time_point t1) {
    const std::lock_guard<std::mutex> lock(records_mutex());
    if (w.columns == 1) last_step_node_bytes() = std::move(w.node_bytes);
    w.node_bytes.clear();
    records().push_back({t0, t1, std::move(w)});
}

// The time a graph takes that only reads the bytes of weights a step's nodes read, node for node
// (each node's bytes in a region of their own, one after another as a model's weights lie, its
// threads reading an equal share each), on `threads` threads of this process's processors. The
// read bandwidth's floor counts every byte at the rate of long streams without barriers; this
// one reads in nodes of the step's sizes, each ending at a barrier. No strict floor: a step's
// kernels may fetch ahead better than these plain loads. Milliseconds, the median of 15
// computations after two; 0 when there is nothing to read or no room for it. The workers are
// kept from one computation to the next, as the engine keeps them, and each computation gives
// every thread another share than the last: the reads that the caches do not help. A step's
// products give each thread the same part of the weights every time, which where the
// processor's caches are split between groups of cores is read faster than this.
inline void read_node_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * src = dst->src[0];
    const auto share = static_cast<size_t>(
        (ith + static_cast<const std::atomic<int> *>(userdata)->load(std::memory_order_relaxed)) % nth);
    const auto units = ggml_nbytes(src) / 256, begin = units * share / static_cast<size_t>(nth),
               end = units * (share + 1) / static_cast<size_t>(nth);
    const uint64_t sum =
        bench_peak::read_slice(static_cast<const uint8_t *>(src->data) + begin * 256, (end - begin) * 256);
    if (ith < dst->ne[0]) static_cast<uint64_t *>(dst->data)[ith] = sum;
}

// node_read_ms on a CPU backend of `threads` threads, `total` the bytes in all.
inline double node_read_ms_on(ggml_backend_t cpu, const std::vector<size_t> & node_bytes, size_t total, int threads) {
    const bench_peak::PooledWorkers workers(cpu, threads);
    std::atomic<int> rotation{0};
    const size_t nodes = node_bytes.size();
    const ggml_init_params ip{
        ggml_tensor_overhead() * (3 * nodes + 8) + ggml_graph_overhead_custom(2 * nodes + 8, false), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * all = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, static_cast<int64_t>(total));
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    double ms = 0.0;
    if (buf != nullptr) {
        // Other bytes in every line, so that no page is like another.
        auto * words = static_cast<uint64_t *>(all->data);
        uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (size_t i = 0; i < total / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            words[i] = x;
        }
        ggml_context * gctx = ggml_init(ip);
        ggml_cgraph * graph = ggml_new_graph_custom(gctx, 2 * nodes + 8, false);
        size_t offset = 0;
        for (size_t b : node_bytes) {
            ggml_tensor * part = ggml_view_1d(gctx, all, static_cast<int64_t>(b), offset);
            offset += (b + 255) / 256 * 256;
            ggml_tensor * args[] = {part};
            ggml_build_forward_expand(graph, ggml_custom_4d(gctx, GGML_TYPE_I64, 64, 1, 1, 1, args, 1, read_node_op,
                                                            GGML_N_TASKS_MAX, &rotation));
        }
        ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        if (alloc != nullptr && ggml_gallocr_alloc_graph(alloc, graph)) {
            std::vector<double> times;
            for (int i = 0; i < 17; ++i) {
                rotation.store(i % threads, std::memory_order_relaxed);
                const auto t0 = Clock::now();
                // Not through ggml_backend_graph_compute, which the benchmarks count as the engine's.
                if (ggml_backend_graph_compute_async(cpu, graph) != GGML_STATUS_SUCCESS) break;
                ggml_backend_synchronize(cpu);
                if (i >= 2) times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            if (!times.empty()) {
                std::sort(times.begin(), times.end());
                ms = times[times.size() / 2];
            }
        }
        if (alloc != nullptr) ggml_gallocr_free(alloc);
        ggml_free(gctx);
        ggml_backend_buffer_free(buf);
    }
    ggml_free(ctx);
    return ms;
}

inline double node_read_ms(const std::vector<size_t> & node_bytes, int threads) {
    if (node_bytes.empty() || threads < 1 || !__builtin_cpu_supports("avx2")) return 0.0;
    size_t total = 0;
    for (size_t b : node_bytes) total += (b + 255) / 256 * 256;
    if (total == 0 || total > (size_t{4} << 30)) return 0.0;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    if (cpu == nullptr) return 0.0;
    ggml_backend_cpu_set_n_threads(cpu, threads);
    const double ms = node_read_ms_on(cpu, node_bytes, total, threads);
    ggml_backend_free(cpu);
    return ms;
}

// The steps among the graphs recorded since `from`: their count, the seconds from each phase's
// first step to its last one's end (the host's work between steps included), and the weights
// they read. A lone one-column graph between wider ones (a conditioning vector computed once, as
// the real-time Voxtral's time scale) is no decoding phase.
struct DecodePhase {
    int64_t steps = 0;
    double seconds = 0;
    double weight_bytes = 0;
    double cache_bytes = 0;
    int64_t nodes = 0;
};

inline DecodePhase decode_phase(size_t from) {
    DecodePhase out;
    const std::lock_guard<std::mutex> lock(records_mutex());
    const std::vector<GraphRecord> & all = records();
    const GraphRecord * first = nullptr;
    const GraphRecord * last = nullptr;
    DecodePhase phase;
    auto close = [&] {
        if (phase.steps > 1) {
            out.steps += phase.steps;
            out.weight_bytes += phase.weight_bytes;
            out.cache_bytes += phase.cache_bytes;
            out.nodes += phase.nodes;
            out.seconds += std::chrono::duration<double>(last->t1 - first->t0).count();
        }
        first = last = nullptr;
        phase = {};
    };
    for (size_t i = from; i < all.size(); ++i) {
        const GraphRecord & r = all[i];
        if (r.weights.columns > 1) {
            close();
        } else if (r.weights.columns == 1) {
            if (first == nullptr) first = &r;
            last = &r;
            ++phase.steps;
            phase.weight_bytes += r.weights.bytes;
            phase.cache_bytes += r.weights.cache_bytes;
            phase.nodes += r.weights.nodes;
        }
    }
    close();
    return out;
}

}  // namespace bench_steps
