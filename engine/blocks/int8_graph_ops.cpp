// The 8-bit product in ggml graphs: the custom nodes that quantise an input (after its
// LayerNorm, RMS norm, SwiGLU, SiLU-gated halves, a step attention's join or, in the halves
// layout, a step's flash attention of ours where the node takes those itself) and
// multiply it (by heads, with a bias, GELU, a residual, or quantised for the next product), the
// reads of rows of a repacked table, the sharing of quantised inputs between the products of
// one graph, the joined products of weights that lie one after another, and the switch of the
// halves layout.
#include "blocks/int8_internal.hpp"

#include "api.hpp"
#include "blocks/flash_step.hpp"
#include "blocks/fused_ops.hpp"
#include "blocks/gelu.hpp"
#include "blocks/step_attention.hpp"
#include "debug.hpp"
#include "threads.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace transcribe {
namespace {

// A quantised input: its rows, then one tile counter per product that reads it, each on a
// cache line of its own. The quantising node clears the counters; ggml's barrier after it
// orders that before the products.
constexpr int kReaders = 8;
constexpr size_t kCounterStride = 64;

static_assert(int8::kOwnedCounterStride * sizeof(int64_t) == kCounterStride);

// Each product reader's counters: a line, or for a product whose jobs are owned by the threads
// (int8::gemm_owned), a line a thread.
size_t reader_stride(int64_t rows) {
    return rows <= int8::kOwnedRows ? int8::kOwners * kCounterStride : kCounterStride;
}
size_t counters_bytes(int64_t rows) { return kReaders * reader_stride(rows); }

size_t counters_offset(int64_t k, int64_t rows, int8::Layout layout) {
    const size_t bytes = int8::quantised_row_bytes(k, layout) * static_cast<size_t>(rows);
    return (bytes + kCounterStride - 1) / kCounterStride * kCounterStride;
}

// The quantising node's userdata: its layout, and whether it takes the LayerNorm of its rows
// first (then its sources are those of the fused_layer_norm node it stands for), ggml's RMS norm
// times a weight (its sources: the norm's input and the weight; ε in the upper 32 bits), the
// join of a step attention's spans (its source: the partials; the row length in the upper 32
// bits), ggml's SwiGLU of the halves of its source's rows (the row length in the upper bits),
// ggml's SiLU of the second half of its source's rows times the first half, to the bit (the row
// length in the upper bits), or, for the halves layout, a step's flash attention of ours whose
// place it takes (its sources: the attention's; the row length in the upper bits, the scale in
// its op parameters).
constexpr uintptr_t kNormaliseFlag = uintptr_t{1} << 8;
constexpr uintptr_t kRmsFlag = uintptr_t{1} << 9;
constexpr uintptr_t kJoinFlag = uintptr_t{1} << 10;
constexpr uintptr_t kGluFlag = uintptr_t{1} << 11;
constexpr uintptr_t kSiluFlag = uintptr_t{1} << 12;
constexpr uintptr_t kAttentionFlag = uintptr_t{1} << 13;
constexpr int kEpsShift = 32;

enum class RowNorm { None, Layer, Rms, Join, Glu, SiluGate, Attention };

RowNorm norm_of_params(uintptr_t params) {
    if ((params & kJoinFlag) != 0) return RowNorm::Join;
    if ((params & kGluFlag) != 0) return RowNorm::Glu;
    if ((params & kSiluFlag) != 0) return RowNorm::SiluGate;
    if ((params & kAttentionFlag) != 0) return RowNorm::Attention;
    if ((params & kRmsFlag) != 0) return RowNorm::Rms;
    return (params & kNormaliseFlag) != 0 ? RowNorm::Layer : RowNorm::None;
}

void * layout_param(int8::Layout layout, RowNorm norm, float eps = 0.0f, int64_t k = 0) {
    uint32_t bits = 0;
    std::memcpy(&bits, &eps, sizeof(bits));
    uintptr_t flags = 0;
    switch (norm) {
        case RowNorm::Layer: flags = kNormaliseFlag; break;
        case RowNorm::Rms: flags = kRmsFlag | uintptr_t{bits} << kEpsShift; break;
        case RowNorm::Join: flags = kJoinFlag | static_cast<uintptr_t>(k) << kEpsShift; break;
        case RowNorm::Glu: flags = kGluFlag | static_cast<uintptr_t>(k) << kEpsShift; break;
        case RowNorm::SiluGate: flags = kSiluFlag | static_cast<uintptr_t>(k) << kEpsShift; break;
        case RowNorm::Attention: flags = kAttentionFlag | static_cast<uintptr_t>(k) << kEpsShift; break;
        case RowNorm::None: break;
    }
    return reinterpret_cast<void *>(static_cast<uintptr_t>(layout) | flags);
}

// The rows of k values the join of `parts` gives: each head's values joined and quantised by a
// job of its own, as quantise_rows would quantise the joined rows (a head's values are whole
// blocks).
void quantise_joined(const ggml_tensor * parts, int64_t k, void * dst, int ith, int nth, int8::Layout layout) {
    const int64_t d = parts->ne[0] - 2, hq = k / d, nq = parts->ne[2] / hq, rows = nq * parts->ne[3];
    thread_local std::vector<float> head;
    head.resize(static_cast<size_t>(d));
    for (int64_t id = ith; id < rows * hq; id += nth) {
        const int64_t r = id / hq, h = id % hq;
        step_attention_join_head(parts, r / nq, h, r % nq, hq, head.data());
        int8::quantise_part(head.data(), d, dst, k, r, h * d / int8::kBlock, int8::default_isa(), layout);
    }
}

// A quantising node's rows, kept in its op parameters past ggml's own for a custom op (a
// function, a task count and a pointer): its source need not have them (a join's partials).
constexpr int kRowsParam = 12;
static_assert(3 * sizeof(void *) <= kRowsParam * sizeof(int32_t) &&
              (kRowsParam + 1) * sizeof(int32_t) <= GGML_MAX_OP_PARAMS);

int64_t quantised_rows(const ggml_tensor * xq) { return xq->op_params[kRowsParam]; }

// The scale of the attention a quantising node takes the place of.
constexpr int kAttentionScaleParam = 6;
static_assert(3 * sizeof(void *) <= kAttentionScaleParam * sizeof(int32_t));

// A product node's scale of its sum before the residual is added, in the same way.
constexpr int kScaleParam = kRowsParam;

// Values [c0, c1) (whole blocks but at the row's end) of row r of a quantising node's input,
// after its norm or SwiGLU, quantised into dst.
void quantise_span(ggml_tensor * dst, int64_t r, int64_t k, int64_t c0, int64_t c1, RowNorm norm, uintptr_t params,
                   int8::Layout layout) {
    const ggml_tensor * x = dst->src[0];
    const auto * xd = static_cast<const float *>(x->data);
    const int64_t block = c0 / int8::kBlock;
    if (norm == RowNorm::None) {
        int8::quantise_part(xd + r * k + c0, c1 - c0, dst->data, k, r, block, int8::default_isa(), layout);
        return;
    }
    thread_local std::vector<float> row;
    row.resize(static_cast<size_t>(c1 - c0));
    if (norm == RowNorm::Glu) {
        const float * gate = xd + r * 2 * k;
        swiglu_row(gate + c0, gate + k + c0, row.data(), c1 - c0);
    } else if (norm == RowNorm::SiluGate) {
        const float * value = xd + r * 2 * k;
        ggml_silu_times_row(value + k + c0, value + c0, row.data(), c1 - c0);
    } else {
        const auto * w = static_cast<const float *>(dst->src[1]->data);
        if (norm == RowNorm::Rms) {
            const auto eps_bits = static_cast<uint32_t>(params >> kEpsShift);
            float eps = 0.0f;
            std::memcpy(&eps, &eps_bits, sizeof(eps));
            rms_norm_part(xd + r * k, row.data(), k, w, eps, c0, c1);
        } else {
            const float * b = dst->src[2] != nullptr ? static_cast<const float *>(dst->src[2]->data) : nullptr;
            layer_norm_part(xd + r * k, row.data(), k, w, b, c0, c1);
        }
    }
    int8::quantise_part(row.data(), c1 - c0, dst->data, k, r, block, int8::default_isa(), layout);
}

// A quantising node's row cut across threads: its parts are at least this many blocks, and a
// norm's row is cut only from this many values.
constexpr int64_t kLeastPartBlocks = 4;
constexpr int64_t kLeastNormedRow = 2048;

void quantise_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const auto params = reinterpret_cast<uintptr_t>(userdata);
    const RowNorm norm = norm_of_params(params);
    const int64_t k =
        norm == RowNorm::Join || norm == RowNorm::Glu || norm == RowNorm::SiluGate || norm == RowNorm::Attention
            ? static_cast<int64_t>(params >> kEpsShift)
            : dst->src[0]->ne[0];
    const int64_t m = quantised_rows(dst);
    const auto layout = static_cast<int8::Layout>(params & (kNormaliseFlag - 1));
    if (norm == RowNorm::Join) {
        quantise_joined(dst->src[0], k, dst->data, ith, nth, layout);
    } else if (norm == RowNorm::Attention) {
        // The halves layout's row is the attention's output itself: each thread its heads of it.
        float scale = 0.0f;
        std::memcpy(&scale, dst->op_params + kAttentionScaleParam, sizeof(scale));
        flash_step_compute(dst->src, scale, static_cast<float *>(dst->data), ith, nth);
    } else {
        // Fewer rows than threads are cut into parts of whole blocks, one a thread: a step's one
        // row would leave the other threads waiting. A norm's part reads its whole row for the
        // norm, which for short rows costs more than the part saves (measured: LayerNorms of 768
        // and 1,024 values are quantised sooner by one thread, RMS norms of 2,048 cut).
        const int64_t blocks = (k + int8::kBlock - 1) / int8::kBlock;
        const bool norm_of_row = norm == RowNorm::Layer || norm == RowNorm::Rms;
        const int64_t most = norm_of_row && k < kLeastNormedRow ? 1 : std::max<int64_t>(1, blocks / kLeastPartBlocks);
        const int64_t parts = m >= nth ? 1 : std::clamp<int64_t>(nth / std::max<int64_t>(m, 1), 1, most);
        const int64_t jobs = m * parts;
        for (int64_t id = jobs * ith / nth; id < jobs * (ith + 1) / nth; ++id) {
            const int64_t r = id / parts, p = id % parts;
            const int64_t c0 = blocks * p / parts * int8::kBlock;
            const int64_t c1 = std::min(k, blocks * (p + 1) / parts * int8::kBlock);
            quantise_span(dst, r, k, c0, c1, norm, params, layout);
        }
    }
    if (ith == 0) std::memset(static_cast<uint8_t *>(dst->data) + counters_offset(k, m, layout), 0, counters_bytes(m));
}

// What a product node does besides the product: where it writes (by heads of head_rows, or
// quantised as an input of a product with weights of its layout), a bias row to add, the GELU,
// and a tensor of the output's shape to add the result to (residual + (w · x + bias)).
struct ProductOptions {
    int64_t head_rows = 0;
    ggml_tensor * bias = nullptr;
    bool gelu = false;
    bool quantised = false;
    ggml_tensor * residual = nullptr;
    float residual_scale = 1.0f;
};

// A product's parameters in its userdata: the reader slot of its input, the flags of its options
// and the rows of a head (0 when not by heads). Its sources: the weight, the quantised input,
// then the bias and the residual where it has them.
constexpr int kHeadShift = 16;
constexpr uintptr_t kGeluFlag = uintptr_t{1} << 8;
constexpr uintptr_t kQuantisedFlag = uintptr_t{1} << 9;
constexpr uintptr_t kBiasFlag = uintptr_t{1} << 10;
constexpr uintptr_t kResidualFlag = uintptr_t{1} << 11;

void * product_params(int reader, const ProductOptions & o) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(reader) | (o.gelu ? kGeluFlag : 0) |
                                    (o.quantised ? kQuantisedFlag : 0) | (o.bias != nullptr ? kBiasFlag : 0) |
                                    (o.residual != nullptr ? kResidualFlag : 0) |
                                    static_cast<uintptr_t>(o.head_rows) << kHeadShift);
}

// The activation rows of a product writing quantised outputs: its quantised input's.
int64_t quantised_product_rows(const ggml_tensor * node) { return quantised_rows(node->src[1]); }

void gemm_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * w = dst->src[0];
    const ggml_tensor * xq = dst->src[1];
    const int64_t n = weight_rows(w), k = weight_cols(w);
    const auto params = reinterpret_cast<uintptr_t>(userdata);
    const auto reader = static_cast<size_t>(params & (kGeluFlag - 1));
    const auto head_rows = static_cast<int64_t>(params >> kHeadShift);
    const bool quantised = (params & kQuantisedFlag) != 0;
    const int8::Layout layout = weight_layout(w);
    const bool has_bias = (params & kBiasFlag) != 0;
    const ggml_tensor * residual = (params & kResidualFlag) != 0 ? dst->src[has_bias ? 3 : 2] : nullptr;
    float residual_scale = 1.0f;
    std::memcpy(&residual_scale, dst->op_params + kScaleParam, sizeof(residual_scale));
    const int8::Finish finish{has_bias ? static_cast<const float *>(dst->src[2]->data) : nullptr,
                              (params & kGeluFlag) != 0,
                              quantised ? dst->data : nullptr,
                              layout,
                              residual != nullptr ? static_cast<const float *>(residual->data) : nullptr,
                              residual_scale};
    const int64_t m = quantised       ? quantised_product_rows(dst)
                      : head_rows > 0 ? dst->ne[1]
                                      : dst->ne[1] * dst->ne[2] * dst->ne[3];
    // The next product's job counters; ggml's barrier after this node orders the clearing first.
    if (quantised && ith == 0)
        std::memset(static_cast<uint8_t *>(dst->data) + counters_offset(n, m, layout), 0, counters_bytes(m));
    auto * counters = reinterpret_cast<int64_t *>(static_cast<uint8_t *>(xq->data) + counters_offset(k, m, layout) +
                                                  reader * reader_stride(m));
    int8::gemm_owned(w->data, xq->data, n, k, m, static_cast<float *>(dst->data), static_cast<size_t>(n), ith, nth,
                     counters, int8::default_isa(), layout, head_rows, finish);
}

// Whether x is ggml's RMS norm of contiguous F32 rows times one F32 row of weights, which the
// quantising node can take itself.
bool is_rms_norm_times_weight(const ggml_tensor * x) {
    if (x->op != GGML_OP_MUL || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return false;
    const ggml_tensor * norm = x->src[0];
    const ggml_tensor * w = x->src[1];
    if (norm == nullptr || w == nullptr || norm->op != GGML_OP_RMS_NORM || !ggml_are_same_shape(norm, x)) return false;
    const ggml_tensor * in = norm->src[0];
    return in != nullptr && in->type == GGML_TYPE_F32 && ggml_is_contiguous(in) && w->type == GGML_TYPE_F32 &&
           ggml_is_contiguous(w) && ggml_nelements(w) == x->ne[0];
}

// The partials of a step attention whose joined rows x is, where each head's values are whole
// blocks of 32; null otherwise.
const ggml_tensor * joined_partials(const ggml_tensor * x) {
    const ggml_tensor * join = step_attention_output(x);
    if (join == nullptr || join->ne[0] % int8::kBlock != 0 || x->ne[0] != join->ne[0] * join->ne[1]) return nullptr;
    return join->src[0];
}

// Whether x is ggml's SwiGLU of the two halves of contiguous F32 rows (the silu of the first
// half times the second), which the quantising node can take itself.
bool is_swiglu_of_halves(const ggml_tensor * x) {
    if (x->op != GGML_OP_GLU || ggml_get_glu_op(x) != GGML_GLU_OP_SWIGLU || x->src[1] != nullptr ||
        x->op_params[1] != 0 || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x))
        return false;
    const ggml_tensor * in = x->src[0];
    return in != nullptr && in->type == GGML_TYPE_F32 && ggml_is_contiguous(in) && in->ne[0] == 2 * x->ne[0];
}

// The rows h whose second half's SiLU times the first half x is (ggml_mul(ggml_silu(gate),
// value) of the two halves' views of contiguous F32 rows), where the quantising node takes ggml's
// numbers of it itself; null otherwise.
const ggml_tensor * silu_gated_rows(const ggml_tensor * x) {
    if (x->op != GGML_OP_MUL || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || !ggml_cpu_avx2_build())
        return nullptr;
    const ggml_tensor * silu = x->src[0];
    const ggml_tensor * value = x->src[1];
    if (silu == nullptr || value == nullptr || silu->op != GGML_OP_UNARY ||
        ggml_get_unary_op(silu) != GGML_UNARY_OP_SILU || !ggml_are_same_shape(silu, x) || !ggml_are_same_shape(value, x))
        return nullptr;
    const ggml_tensor * gate = silu->src[0];
    const ggml_tensor * h = value->view_src;
    const size_t half = static_cast<size_t>(x->ne[0]) * sizeof(float);
    const bool halves = gate != nullptr && h != nullptr && gate->view_src == h && h->type == GGML_TYPE_F32 &&
                        ggml_is_contiguous(h) && h->ne[0] == 2 * x->ne[0] && ggml_nrows(h) == ggml_nrows(x) &&
                        value->view_offs == 0 && gate->view_offs == half && value->nb[1] == h->nb[1] &&
                        gate->nb[1] == h->nb[1] && ggml_are_same_shape(gate, x);
    return halves ? h : nullptr;
}

// The step attention of ours whose one row x is, where the halves layout's quantising node takes
// its place (the layout's quantised row is the row as it is); null otherwise.
const ggml_tensor * attention_of_row(const ggml_tensor * x, int8::Layout layout) {
    if (layout != int8::Layout::Halves16 || x->type != GGML_TYPE_F32 || ggml_nrows(x) != 1 || !ggml_is_contiguous(x))
        return nullptr;
    const ggml_tensor * node = flash_step_node(x);
    return node != nullptr && ggml_nelements(node) == x->ne[0] ? node : nullptr;
}

RowNorm row_norm_of(const ggml_tensor * x, int8::Layout layout) {
    if (attention_of_row(x, layout) != nullptr) return RowNorm::Attention;
    if (is_fused_layer_norm(x)) return RowNorm::Layer;
    if (is_rms_norm_times_weight(x)) return RowNorm::Rms;
    if (is_swiglu_of_halves(x)) return RowNorm::Glu;
    if (silu_gated_rows(x) != nullptr) return RowNorm::SiluGate;
    return joined_partials(x) != nullptr ? RowNorm::Join : RowNorm::None;
}

// What a quantising node of x reads: a norm node's input, as it takes the norm itself, or the
// partials a join would read.
const ggml_tensor * quantised_source(const ggml_tensor * x, int8::Layout layout) {
    switch (row_norm_of(x, layout)) {
        case RowNorm::Layer: return x->src[0];
        case RowNorm::Rms: return x->src[0]->src[0];
        case RowNorm::Join: return joined_partials(x);
        case RowNorm::Glu: return x->src[0];
        case RowNorm::SiluGate: return silu_gated_rows(x);
        case RowNorm::Attention: return attention_of_row(x, layout)->src[0];
        case RowNorm::None: break;
    }
    return x;
}

bool is_quantise_of(const ggml_tensor * t, const ggml_tensor * x, int8::Layout layout) {
    return is_custom_op(t, quantise_op) && t->src[0] == quantised_source(x, layout);
}

// The last inputs quantised on this thread; an entry counts only while its tensor lies in the
// used part of the same context and still quantises the same input.
struct QuantisedInput {
    const ggml_context * ctx = nullptr;
    const ggml_tensor * x = nullptr;
    ggml_tensor * xq = nullptr;
    int readers = 0;
    int8::Layout layout = int8::Layout::Bytes8x8;
};
thread_local QuantisedInput g_recent[4];
thread_local int g_recent_next = 0;

QuantisedInput * find_quantised(ggml_context * ctx, const ggml_tensor * x, int8::Layout layout) {
    const auto * base = static_cast<const uint8_t *>(ggml_get_mem_buffer(ctx));
    const size_t used = ggml_used_mem(ctx);
    for (QuantisedInput & e : g_recent) {
        if (e.ctx != ctx || e.x != x || e.xq == nullptr || e.readers >= kReaders || e.layout != layout) continue;
        const auto * p = reinterpret_cast<const uint8_t *>(e.xq);
        if (p >= base && p + sizeof(ggml_tensor) <= base + used && is_quantise_of(e.xq, x, layout)) return &e;
    }
    return nullptr;
}

}  // namespace

bool is_int8_weight(const ggml_tensor * w) {
    return w != nullptr && w->type == GGML_TYPE_I8 && w->op == GGML_OP_NONE && w->op_params[0] == kWeightTag;
}

namespace {

std::atomic<int> & half_products_state() {
    static std::atomic<int> state{1};
    return state;
}

}  // namespace

bool half_products_on() {
    return half_products_state().load(std::memory_order_relaxed) != 0 && !current_options().load.no_half_steps;
}

void set_half_products(bool on) { half_products_state().store(on ? 1 : 0, std::memory_order_relaxed); }

bool takes_half_product(const ggml_tensor * w, const ggml_tensor * x) {
    return is_half_weight(w) && x != nullptr && x->ne[0] == w->ne[0] && ggml_nrows(x) <= int8::kOwnedRows &&
           int8::avx2_available() && half_products_on();
}

bool own_product(const ggml_tensor * w, const ggml_tensor * x) { return is_int8_weight(w) || takes_half_product(w, x); }

int64_t int8_product_columns(const ggml_tensor * node) {
    if (node == nullptr || !is_custom_op(node, gemm_op) ||
        !(is_int8_weight(node->src[0]) || is_half_weight(node->src[0])))
        return 0;
    if (node->type == GGML_TYPE_I8) return quantised_product_rows(node);
    return ggml_nelements(node) / std::max<int64_t>(1, weight_rows(node->src[0]));
}

double int8_product_flop(const ggml_tensor * node) {
    const int64_t columns = node != nullptr && is_int8_weight(node->src[0]) ? int8_product_columns(node) : 0;
    if (columns == 0) return 0.0;
    return 2.0 * static_cast<double>(weight_cols(node->src[0])) * static_cast<double>(weight_rows(node->src[0])) *
           static_cast<double>(columns);
}

namespace {

// The product node of w and xq, a quantised input of x's rows (x gives the output's shape),
// reading xq's counter `reader`.
ggml_tensor * product_of_quantised(ggml_context * ctx, ggml_tensor * w, ggml_tensor * xq, const ggml_tensor * x,
                                   int reader, const ProductOptions & o) {
    ggml_tensor * args[4] = {w, xq, nullptr, nullptr};
    int n_args = 2;
    if (o.bias != nullptr) args[n_args++] = o.bias;
    if (o.residual != nullptr) args[n_args++] = o.residual;
    void * params = product_params(reader, o);
    ggml_tensor * node = nullptr;
    if (o.quantised) {
        const int64_t bytes = static_cast<int64_t>(counters_offset(weight_rows(w), ggml_nrows(x), weight_layout(w)) +
                                                   counters_bytes(ggml_nrows(x)));
        node = ggml_custom_4d(ctx, GGML_TYPE_I8, bytes, 1, 1, 1, args, n_args, gemm_op, GGML_N_TASKS_MAX, params);
    } else if (o.head_rows > 0) {
        node = ggml_custom_4d(ctx, GGML_TYPE_F32, o.head_rows, ggml_nrows(x), weight_rows(w) / o.head_rows, 1, args,
                              n_args, gemm_op, GGML_N_TASKS_MAX, params);
    } else {
        node = ggml_custom_4d(ctx, GGML_TYPE_F32, weight_rows(w), x->ne[1], x->ne[2], x->ne[3], args, n_args, gemm_op,
                              GGML_N_TASKS_MAX, params);
    }
    std::memcpy(node->op_params + kScaleParam, &o.residual_scale, sizeof(o.residual_scale));
    return node;
}

// The product node of an 8-bit weight w and x (F32, its rows w's row length): dst [n, x's rows],
// or by heads [head_rows, x's rows, n / head_rows], or quantised.
ggml_tensor * product_node(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, const ProductOptions & o = {}) {
    const int64_t k = weight_cols(w);
    GGML_ASSERT(x->ne[0] == k);
    if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    const int8::Layout layout = weight_layout(w);
    QuantisedInput * q = find_quantised(ctx, x, layout);
    if (q == nullptr) {
        // The norm before a product is taken by the quantising node: its single-precision output
        // is computed only where another node reads it.
        const RowNorm norm = row_norm_of(x, layout);
        ggml_tensor * args[GGML_MAX_SRC] = {x};
        int n_args = 1;
        float eps = 0.0f;
        if (norm == RowNorm::Layer) {
            args[0] = x->src[0];
            args[1] = x->src[1];
            n_args = 2;
            if (x->src[2] != nullptr) args[n_args++] = x->src[2];
        } else if (norm == RowNorm::Rms) {
            args[0] = x->src[0]->src[0];
            args[1] = x->src[1];
            n_args = 2;
            std::memcpy(&eps, x->src[0]->op_params, sizeof(eps));
        } else if (norm == RowNorm::Join) {
            // The join's node is left out: a node and a barrier fewer.
            args[0] = const_cast<ggml_tensor *>(joined_partials(x));
        } else if (norm == RowNorm::Glu) {
            args[0] = x->src[0];
        } else if (norm == RowNorm::SiluGate) {
            // The SiLU's and the product's nodes are left out: two nodes and barriers fewer.
            args[0] = const_cast<ggml_tensor *>(silu_gated_rows(x));
        } else if (norm == RowNorm::Attention) {
            // The attention's node is left out: this node computes it, a node and a barrier fewer.
            const ggml_tensor * attention = attention_of_row(x, layout);
            for (n_args = 0; n_args < GGML_MAX_SRC && attention->src[n_args] != nullptr; ++n_args)
                args[n_args] = attention->src[n_args];
        }
        const int64_t bytes =
            static_cast<int64_t>(counters_offset(k, ggml_nrows(x), layout) + counters_bytes(ggml_nrows(x)));
        ggml_tensor * xq = ggml_custom_4d(ctx, GGML_TYPE_I8, bytes, 1, 1, 1, args, n_args, quantise_op,
                                          GGML_N_TASKS_MAX, layout_param(layout, norm, eps, k));
        xq->op_params[kRowsParam] = static_cast<int32_t>(ggml_nrows(x));
        if (norm == RowNorm::Attention) {
            const float scale = flash_step_scale(attention_of_row(x, layout));
            std::memcpy(xq->op_params + kAttentionScaleParam, &scale, sizeof(scale));
        }
        q = &g_recent[g_recent_next];
        *q = {ctx, x, xq, 0, layout};
        g_recent_next = (g_recent_next + 1) % 4;
    }
    return product_of_quantised(ctx, w, q->xq, x, q->readers++, o);
}

// Whether b can be added by the product of w itself: F32, one contiguous row of w's rows, in host
// memory (the product reads it from its own threads).
bool bias_fits(const ggml_tensor * w, const ggml_tensor * b) {
    return b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == weight_rows(w) &&
                            b->ne[0] == weight_rows(w) && on_host(b));
}

// Whether r can be added by the product of w and x itself: F32, contiguous, of the output's
// shape, on the CPU backend (or not yet placed: an activation of the graph).
bool residual_fits(const ggml_tensor * w, const ggml_tensor * x, const ggml_tensor * r) {
    return r == nullptr ||
           (r->type == GGML_TYPE_F32 && ggml_is_contiguous(r) && r->ne[0] == weight_rows(w) && r->ne[1] == x->ne[1] &&
            r->ne[2] == x->ne[2] && r->ne[3] == x->ne[3] && (r->buffer == nullptr || on_host(r)));
}

}  // namespace

namespace {

// dst [k, ids' shape] = the rows ids of the 8-bit weight src[0], a share of them a thread.
void rows_op(ggml_tensor * dst, int ith, int nth, void * /*userdata*/) {
    const ggml_tensor * w = dst->src[0];
    const int64_t k = weight_cols(w), n = weight_rows(w), count = ggml_nelements(dst->src[1]);
    const auto * ids = static_cast<const int32_t *>(dst->src[1]->data);
    for (int64_t i = count * ith / nth; i < count * (ith + 1) / nth; ++i) {
        GGML_ASSERT(ids[i] >= 0 && ids[i] < n);  // as ggml_get_rows
        int8::unpack_row(w->data, k, ids[i], static_cast<float *>(dst->data) + i * k, weight_layout(w));
    }
}

}  // namespace

bool is_int8_rows(const ggml_tensor * node) { return is_custom_op(node, rows_op); }

ggml_tensor * int8_get_rows(ggml_context * ctx, ggml_tensor * w, ggml_tensor * ids) {
    if (!is_int8_weight(w)) return ggml_get_rows(ctx, w, ids);
    GGML_ASSERT(ids->type == GGML_TYPE_I32 && ids->ne[3] == 1 && ggml_n_dims(w) == 2);
    if (!ggml_is_contiguous(ids)) ids = ggml_cont(ctx, ids);
    ggml_tensor * args[2] = {w, ids};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, weight_cols(w), ids->ne[0], ids->ne[1], ids->ne[2], args, 2, rows_op,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor * int8_mul_mat(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    if (!own_product(w, x)) return ggml_mul_mat(ctx, w, x);
    return product_node(ctx, w, x);
}

ggml_tensor * int8_linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b, bool gelu) {
    if (own_product(w, x) && bias_fits(w, b)) return product_node(ctx, w, x, {.bias = b, .gelu = gelu});
    ggml_tensor * y = int8_mul_mat(ctx, w, x);
    if (b != nullptr) y = ggml_add(ctx, y, b);
    return gelu ? gelu_erf(ctx, y, on_host(w)) : y;
}

ggml_tensor * int8_linear_residual(ggml_context * ctx, ggml_tensor * residual, ggml_tensor * w, ggml_tensor * x,
                                   ggml_tensor * b, float scale) {
    if (own_product(w, x) && bias_fits(w, b) && residual_fits(w, x, residual))
        return product_node(ctx, w, x, {.bias = b, .residual = residual, .residual_scale = scale});
    ggml_tensor * y = int8_linear(ctx, w, x, b);
    return ggml_add(ctx, residual, scale != 1.0f ? ggml_scale(ctx, y, scale) : y);
}

ggml_tensor * int8_feed_forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w1, ggml_tensor * b1,
                                ggml_tensor * w2, ggml_tensor * b2, ggml_tensor * residual) {
    const bool fused = own_product(w1, x) && (is_int8_weight(w2) || is_half_weight(w2)) &&
                       weight_layout(w1) == weight_layout(w2) && weight_rows(w1) % int8::kBlock == 0 &&
                       weight_cols(w2) == weight_rows(w1) && bias_fits(w1, b1) && bias_fits(w2, b2);
    if (!fused) {
        ggml_tensor * h = int8_linear(ctx, w1, x, b1, true);
        return residual != nullptr ? int8_linear_residual(ctx, residual, w2, h, b2) : int8_linear(ctx, w2, h, b2);
    }
    // The first product's output takes the place of the second's quantising node.
    ggml_tensor * hq = product_node(ctx, w1, x, {.bias = b1, .gelu = true, .quantised = true});
    if (!residual_fits(w2, x, residual))
        return ggml_add(ctx, residual, product_of_quantised(ctx, w2, hq, x, 0, {.bias = b2}));
    return product_of_quantised(ctx, w2, hq, x, 0, {.bias = b2, .residual = residual});
}

ggml_tensor * int8_linear_heads(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b,
                                int64_t head_rows) {
    if (own_product(w, x) && x->ne[2] == 1 && x->ne[3] == 1 && int8::head_rows_fit(weight_rows(w), head_rows) &&
        bias_fits(w, b))
        return product_node(ctx, w, x, {.head_rows = head_rows, .bias = b});
    ggml_tensor * y = int8_mul_mat_heads(ctx, w, x, head_rows);
    return b != nullptr ? ggml_add(ctx, y, ggml_reshape_3d(ctx, b, head_rows, 1, ggml_nelements(b) / head_rows)) : y;
}

bool int8_weights_join(const std::vector<const ggml_tensor *> & ws) {
    if (ws.empty()) return false;
    const ggml_tensor * first = ws.front();
    int64_t rows = 0;
    for (size_t i = 0; i < ws.size(); ++i) {
        const ggml_tensor * w = ws[i];
        if (!(is_int8_weight(w) || is_half_weight(w)) || weight_cols(w) != weight_cols(first) ||
            weight_layout(w) != weight_layout(first) || w->buffer != first->buffer)
            return false;
        const bool whole_groups = weight_layout(w) == int8::Layout::Halves16 || weight_rows(w) % int8::kGroup == 0;
        if (i + 1 < ws.size() &&
            (!whole_groups || static_cast<const uint8_t *>(w->data) + packed_bytes(w) != ws[i + 1]->data))
            return false;
        rows += weight_rows(w);
    }
    return rows <= std::numeric_limits<int32_t>::max();
}

ggml_tensor * int8_joined_weight(ggml_context * ctx, const std::vector<ggml_tensor *> & ws) {
    if (ctx == nullptr || !int8_weights_join({ws.begin(), ws.end()})) return nullptr;
    int64_t rows = 0;
    size_t bytes = 0;
    for (const ggml_tensor * w : ws) {
        rows += weight_rows(w);
        bytes += packed_bytes(w);
    }
    const ggml_tensor * first = ws.front();
    if (weight_layout(first) == int8::Layout::Halves16) {
        // A matrix header over the parts' rows, as for the 8-bit weights below.
        ggml_tensor * rows_of_all = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, weight_cols(first), rows);
        if (rows_of_all == nullptr) return nullptr;
        rows_of_all->data = first->data;
        rows_of_all->buffer = first->buffer;
        ggml_format_name(rows_of_all, "%s (joined)", first->name);
        return rows_of_all;
    }
    // A weight header over the parts' memory: allocated already, so the graph's allocator leaves it.
    ggml_tensor * joined = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, static_cast<int64_t>(bytes));
    if (joined == nullptr) return nullptr;
    joined->data = first->data;
    joined->buffer = first->buffer;
    std::memcpy(joined->op_params, first->op_params, sizeof(joined->op_params));
    joined->op_params[1] = static_cast<int32_t>(rows);
    ggml_format_name(joined, "%s (joined)", first->name);
    return joined;
}

ggml_tensor * int8_mul_mat_joined(ggml_context * ctx, const std::vector<ggml_tensor *> & ws, ggml_tensor * x,
                                  ggml_tensor * bias) {
    if (ctx == nullptr || x == nullptr || !int8_weights_join({ws.begin(), ws.end()}) ||
        x->ne[0] != weight_cols(ws.front()))
        return nullptr;
    ggml_tensor * joined = int8_joined_weight(ctx, ws);
    if (joined == nullptr || !own_product(joined, x) || !bias_fits(joined, bias)) return nullptr;
    return product_node(ctx, joined, x, {.bias = bias});
}

ggml_tensor * int8_mul_mat_heads(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, int64_t head_rows) {
    if (own_product(w, x) && x->ne[2] == 1 && x->ne[3] == 1 && int8::head_rows_fit(weight_rows(w), head_rows))
        return product_node(ctx, w, x, {.head_rows = head_rows});
    ggml_tensor * y = int8_mul_mat(ctx, w, x);  // [n, T]
    return ggml_cont(ctx,
                     ggml_permute(ctx, ggml_reshape_3d(ctx, y, head_rows, y->ne[0] / head_rows, y->ne[1]), 0, 2, 1, 3));
}

}  // namespace transcribe
