// The 8-bit product's load-time work: the Q8_0 (and Q4_0) matrices a family hands over repacked
// one after another into a buffer of their own (their slots repointed, the originals' pages
// released), the half-precision matrices of a step copied to lie one after another, and the
// joined biases of weights that join into one product.
#include "blocks/int8_internal.hpp"

#include "api.hpp"
#include "debug.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace transcribe {

namespace {

// A new buffer of the primary backend holding the copies one after another, each right after the
// previous one's `used` bytes (rounded to the alignment), so that they can be read as one matrix;
// a copy's nominal extent may reach a few bytes into the next copy. Null when it cannot be had.
ggml_backend_buffer_t alloc_one_after_another(const BackendSet & set, const std::vector<ggml_tensor *> & copies,
                                              size_t (*used)(const ggml_tensor *)) {
    const size_t align = std::max<size_t>(1, ggml_backend_get_alignment(set.primary));
    std::vector<size_t> offsets;
    size_t end = 0, extent = 0;
    for (const ggml_tensor * c : copies) {
        offsets.push_back(end);
        extent = std::max(extent, end + ggml_nbytes(c));
        end += (used(c) + align - 1) / align * align;
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_buffer(set.primary, std::max<size_t>({end, extent, 1}));
    auto * base = buf != nullptr ? static_cast<uint8_t *>(ggml_backend_buffer_get_base(buf)) : nullptr;
    for (size_t i = 0; buf != nullptr && i < copies.size(); ++i) {
        if (ggml_backend_tensor_alloc(buf, copies[i], base + offsets[i]) != GGML_STATUS_SUCCESS) {
            release_backend_buffer(buf);
            buf = nullptr;
        }
    }
    if (buf != nullptr && !ggml_backend_buffer_is_host(buf)) {
        release_backend_buffer(buf);
        buf = nullptr;
    }
    if (buf == nullptr) return nullptr;
    advise_huge_pages(buf);
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return buf;
}

}  // namespace

transcribe_status join_half_matrices(const BackendSet & set, const std::vector<std::vector<ggml_tensor **>> & groups,
                                     const char * family, PromotedMatrices & out) {
    if (set.primary == nullptr || set.primary_kind != BACKEND_KIND_CPU || !int8::avx2_available() ||
        !half_products_on() || out.halves_ctx != nullptr || groups.empty())
        return TRANSCRIBE_OK;
    WeightSlotGroups slots;
    for (const auto & group : groups) {
        for (ggml_tensor ** slot : group) {
            const bool taken = slot != nullptr && *slot != nullptr && slots.add(slot, [&](const ggml_tensor * t) {
                return is_half_weight(t) && t->ne[0] == (*group.front())->ne[0];
            });
            if (!taken) return TRANSCRIBE_OK;
        }
    }
    const std::vector<ggml_tensor *> & originals = slots.originals;
    size_t bytes = 0;
    for (const ggml_tensor * t : originals) bytes += ggml_nbytes(t);
    // The copies live beside the originals until all are made, as the 8-bit repacking's do.
    if (const int64_t available = available_memory_bytes();
        available >= 0 && static_cast<int64_t>(bytes) > available / 4) {
        engine_log(LOG_INFO, "%s: half-precision matrices left as stored (%zu MB to copy, %lld MB available)", family,
                   bytes >> 20, static_cast<long long>(available >> 20));
        return TRANSCRIBE_OK;
    }
    ggml_context * ctx = ggml_init({ggml_tensor_overhead() * originals.size() + 256, nullptr, true});
    if (ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
    std::vector<ggml_tensor *> copies;
    for (const ggml_tensor * t : originals) {
        copies.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t->ne[0], t->ne[1]));
        ggml_set_name(copies.back(), t->name);
    }
    ggml_backend_buffer_t buf =
        alloc_one_after_another(set, copies, [](const ggml_tensor * c) { return ggml_nbytes(c); });
    if (buf == nullptr) {
        engine_log(LOG_ERROR, "%s: half-precision matrix buffer alloc failed", family);
        ggml_free(ctx);
        return TRANSCRIBE_ERR_BACKEND;
    }
    size_t released = 0;
    const auto copy = [](const ggml_tensor * from, ggml_tensor * to) {
        std::memcpy(to->data, from->data, ggml_nbytes(from));
        return true;
    };
    ORVI_ENGINE_TRY(
        swap_in_weight_copies(family, "half-precision matrix joining", slots, copies, ctx, buf, copy, released));
    out.halves_ctx = ctx;
    out.halves_buffer = buf;
    engine_log(LOG_INFO, "%s: %zu half-precision matrices laid out to join in %zu products (%zu MB released)", family,
               originals.size(), groups.size(), released >> 20);
    return TRANSCRIBE_OK;
}

transcribe_status join_int8_biases(const BackendSet & set, const std::vector<std::vector<BiasedWeight>> & groups,
                                   const char * family, PromotedMatrices & out, std::vector<ggml_tensor *> & rows) {
    rows.clear();
    auto bias_of_rows = [](const BiasedWeight & p) {
        return p.b == nullptr ||
               (p.b->type == GGML_TYPE_F32 && ggml_is_contiguous(p.b) && ggml_nelements(p.b) == weight_rows(p.w));
    };
    for (const auto & group : groups) {
        std::vector<const ggml_tensor *> ws;
        for (const BiasedWeight & p : group) {
            if (!bias_of_rows(p)) return TRANSCRIBE_OK;
            ws.push_back(p.w);
        }
        if (!int8_weights_join(ws)) return TRANSCRIBE_OK;
    }
    if (groups.empty() || out.joined_ctx != nullptr) return TRANSCRIBE_OK;
    out.joined_ctx = ggml_init({ggml_tensor_overhead() * groups.size() + 256, nullptr, true});
    if (out.joined_ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
    std::vector<ggml_tensor *> made;
    for (const auto & group : groups) {
        int64_t n = 0;
        for (const BiasedWeight & p : group) n += weight_rows(p.w);
        made.push_back(ggml_new_tensor_1d(out.joined_ctx, GGML_TYPE_F32, n));
    }
    out.joined_buffer = ggml_backend_alloc_ctx_tensors(out.joined_ctx, set.primary);
    if (out.joined_buffer == nullptr) {
        engine_log(LOG_ERROR, "%s: joined bias buffer alloc failed", family);
        ggml_free(out.joined_ctx);
        out.joined_ctx = nullptr;
        return TRANSCRIBE_ERR_BACKEND;
    }
    std::vector<float> row;
    for (size_t g = 0; g < groups.size(); ++g) {
        row.assign(static_cast<size_t>(ggml_nelements(made[g])), 0.0f);
        size_t at = 0;
        for (const BiasedWeight & p : groups[g]) {
            if (p.b != nullptr) ggml_backend_tensor_get(p.b, row.data() + at, 0, ggml_nbytes(p.b));
            at += static_cast<size_t>(weight_rows(p.w));
        }
        ggml_backend_tensor_set(made[g], row.data(), 0, row.size() * sizeof(float));
    }
    rows = std::move(made);
    return TRANSCRIBE_OK;
}

namespace {

// A weight's rows: its last dimension of at least two (a matrix of one row has one dimension).
int64_t rows_of(const ggml_tensor * t) { return t->ne[std::max(2, ggml_n_dims(t)) - 1]; }

bool pack_tensor(const ggml_tensor * from, ggml_tensor * to) {
    const int64_t n = rows_of(from), k = ggml_nelements(from) / n;
    if (from->type == GGML_TYPE_Q4_0 && weight_layout(to) == int8::Layout::Nibbles4x8) {
        int8::pack_q4_0(from->data, n, k, to->data);
        return true;
    }
    if (from->type != GGML_TYPE_Q8_0 || weight_layout(to) == int8::Layout::Nibbles4x8) return false;
    int8::pack_q8_0(from->data, n, k, to->data, weight_layout(to));
    return true;
}

// The layout a weight of this type is repacked in.
int8::Layout layout_of(ggml_type type) {
    return type == GGML_TYPE_Q4_0 ? int8::Layout::Nibbles4x8 : int8::default_layout();
}

}  // namespace

bool int8_repacks_heads() { return int8::default_layout() != int8::Layout::Pairs16; }

transcribe_status repack_int8_matrices(const BackendSet & set, const std::vector<ggml_tensor **> & slots,
                                       const char * family, PromotedMatrices & out, bool take_q4_0) {
    const transcribe_model_params options = current_options().load;
    if (set.primary == nullptr || set.primary_kind != BACKEND_KIND_CPU || options.keep_quantised || options.no_int8 ||
        out.int8_ctx != nullptr)
        return TRANSCRIBE_OK;
    WeightSlotGroups groups;
    // Q4_0 only where its AVX2 kernels run: elsewhere ggml's own are faster than the portable one.
    const bool q4_0 = take_q4_0 && int8::avx2_available() && !options.no_int4;
    size_t bytes = 0;
    for (ggml_tensor ** slot : slots) {
        // Only what the file stores in Q8_0 (or Q4_0): a weight stored in F32 or F16 keeps its
        // precision.
        const bool taken = groups.add(slot, [q4_0](const ggml_tensor * t) {
            return (t->type == GGML_TYPE_Q8_0 || (q4_0 && t->type == GGML_TYPE_Q4_0)) && usable_host_weight(t);
        });
        if (!taken) continue;
        const ggml_tensor * t = *slot;
        const int64_t n = rows_of(t);
        bytes += int8::packed_weight_bytes(n, ggml_nelements(t) / n, layout_of(t->type));
    }
    if (groups.originals.empty()) return TRANSCRIBE_OK;
    const std::vector<ggml_tensor *> & originals = groups.originals;
    if (const int64_t available = available_memory_bytes();
        available >= 0 && static_cast<int64_t>(bytes) > available / 4) {
        engine_log(LOG_INFO, "%s: matrix weights left for ggml's product (%zu MB in 8-bit form, %lld MB available)",
                   family, bytes >> 20, static_cast<long long>(available >> 20));
        return TRANSCRIBE_OK;
    }

    ggml_init_params ip{};
    ip.mem_size = ggml_tensor_overhead() * originals.size() + 256;
    ip.no_alloc = true;
    ggml_context * ctx = ggml_init(ip);
    if (ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
    std::vector<ggml_tensor *> copies;
    for (const ggml_tensor * t : originals) {
        // The logical shape stays the original's; the rows' stride is widened so that the
        // tensor's extent covers the repacked bytes.
        const int dims = std::max(2, ggml_n_dims(t));
        const int64_t n = rows_of(t), k = ggml_nelements(t) / n;
        const int8::Layout layout = layout_of(t->type);
        ggml_tensor * c = ggml_new_tensor(ctx, GGML_TYPE_I8, dims, t->ne);
        const size_t packed = int8::packed_weight_bytes(n, k, layout);
        const size_t stride =
            n == 1 ? packed
                   : (packed - static_cast<size_t>(k) + static_cast<size_t>(n) - 2) / static_cast<size_t>(n - 1);
        c->nb[dims - 1] = stride;
        for (int i = dims; i < GGML_MAX_DIMS; ++i) c->nb[i] = c->nb[i - 1] * static_cast<size_t>(c->ne[i - 1]);
        c->op_params[0] = kWeightTag;
        c->op_params[1] = static_cast<int32_t>(n);
        c->op_params[2] = static_cast<int32_t>(k);
        c->op_params[3] = static_cast<int32_t>(layout);
        ggml_set_name(c, t->name);
        copies.push_back(c);
    }
    // Weights repacked one after another can be read as one matrix (int8_mul_mat_joined); the
    // bytes a copy's nominal extent reaches into the next are read by no product.
    ggml_backend_buffer_t buf = alloc_one_after_another(set, copies, packed_bytes);
    if (buf == nullptr) {
        engine_log(LOG_ERROR, "%s: 8-bit matrix buffer alloc failed", family);
        ggml_free(ctx);
        return TRANSCRIBE_ERR_BACKEND;
    }
    size_t released = 0;
    if (const transcribe_status st =
            swap_in_weight_copies(family, "8-bit matrix repacking", groups, copies, ctx, buf, pack_tensor, released);
        st != TRANSCRIBE_OK)
        return st;
    out.int8_ctx = ctx;
    out.int8_buffer = buf;
    out.int8_count = originals.size();
    engine_log(LOG_INFO, "%s: repacked %zu matrix weights for the 8-bit product on the CPU (%zu MB, %zu MB released)",
               family, originals.size(), bytes >> 20, released >> 20);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
