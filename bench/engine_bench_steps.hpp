// The decoding phase of an engine run and its floor, seen from the graphs the engine computes:
// every graph is recorded with its compute span, the widest input of its weights' products and
// the bytes of weights it reads. A step is a graph whose products of weights all take one column
// (one new token of a greedy decoder, a transducer's predictor or joint evaluation); graphs on
// more columns (encoders, cross keys and values, prompt passes) end a phase of steps. The floor of
// a step is the weights it reads over the read bandwidth of the same threads; the attention's
// reads of the key and value caches are counted beside it.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "blocks/int8_product.hpp"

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
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            const ggml_tensor * s = node->src[j];
            if (is_cache(s) && node->op != GGML_OP_CPY) cached[s->data] = std::max(cached[s->data], ggml_nbytes(s));
            if (!is_weight(s)) continue;
            if ((node->op == GGML_OP_GET_ROWS || transcribe::is_int8_rows(node)) && j == 0 && node->src[1] != nullptr) {
                const int64_t ids = ggml_nelements(node->src[1]);
                const size_t bytes =
                    std::min(ggml_nbytes(s), ggml_row_size(s->type, s->ne[0]) * static_cast<size_t>(ids));
                fetched[s->data] = std::max(fetched[s->data], bytes);
                out.columns = std::max(out.columns, ids);
            } else {
                whole[s->data] = std::max(whole[s->data], ggml_nbytes(s));
            }
        }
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
inline void record(const GraphWeights & w, Clock::time_point t0, Clock::time_point t1) {
    const std::lock_guard<std::mutex> lock(records_mutex());
    records().push_back({t0, t1, w});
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
