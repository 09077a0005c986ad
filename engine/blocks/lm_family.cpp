// Model defaults and graph contexts of the language-model decoder families.
#include "blocks/lm_family.hpp"

#include "blocks/fused_ops.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/step_attention.hpp"
#include "debug.hpp"
#include "encoder_family.hpp"
#include "gguf_kv.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe {

// Binds a decoder's weights by name and shape, keeps its KV caches ready, and builds and runs the
// graphs that turn one token per utterance into the next. Binding comes first, packing may then
// replace matrices, and the step builders read the result through an LmDecoder, which points to
// the layers and does not own them. A step graph is tied to the cache it was built over, so the
// cache has to be prepared before the graph. To run a graph, lm_scheduler supplies the scheduler,
// lm_alloc places the tensors, the caller writes the inputs, and lm_compute executes.
void set_model_defaults_lm(transcribe_model & model) {
    model.sample_rate = 16000;
    model.timestamp_level = 0;
    model.translate = false;
    model.features |= (1u << 3);
}

transcribe_status recreate_compute_ctx(ggml_context *& ctx, size_t mib) {
    // Freeing the old context invalidates every tensor and graph built in it, so pointers kept
    // from an earlier graph must not be used after this call.
    if (ctx != nullptr) ggml_free(ctx);
    ggml_init_params p{};
    // The shift turns MiB into bytes: 8 becomes 8388608. With no_alloc this space holds only
    // tensor and graph records; the data gets its memory later, from lm_alloc.
    p.mem_size = mib << 20;
    p.no_alloc = true;
    ctx = ggml_init(p);
    return ctx != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

bool lm_scheduler(ggml_backend_sched_t & sched, BackendSet & backends) {
    // An existing scheduler is kept as it is, so the backend list matters only on the first call.
    // The list's order is the scheduler's priority order, and ggml expects the CPU backend last.
    if (sched == nullptr) {
        auto & bs = backends.backends;
        sched = ggml_backend_sched_new(bs.data(), nullptr, static_cast<int>(bs.size()), 16384, false, true);
    }
    return sched != nullptr;
}

bool lm_alloc(ggml_backend_sched_t sched, ggml_cgraph * gf) {
    // The reset drops the previous graph's placement; ggml refuses to allocate a second graph on a
    // scheduler that still holds one. Input data can be written only after this call, since the
    // tensors have no memory before it.
    ggml_backend_sched_reset(sched);
    return ggml_backend_sched_alloc_graph(sched, gf);
}

int lm_compute(ggml_backend_sched_t sched, int32_t n_threads, ggml_cgraph * gf) {
    set_backend_threads(sched, n_threads);
    return static_cast<int>(ggml_backend_sched_graph_compute(sched, gf));
}

ggml_tensor * graph_input(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    // The input flag has to be set before allocation: it makes the allocator give the tensor
    // memory of its own, which the caller can fill before computing.
    ggml_set_input(t);
    return t;
}

ggml_tensor * graph_linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    // Weights that own_product accepts take the int8 path, which adds the bias itself. Note the
    // argument order: the bias comes before x here and after it in int8_linear.
    if (own_product(w, x)) return int8_linear(ctx, w, x, b);
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    // Without F32 precision a backend may compute the product in half precision, where values
    // above 65504 overflow. The setting belongs to the product node, so it is made before the bias
    // is added.
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor * graph_tap(ggml_tensor * t, const char * name) {
    if (name != nullptr) ggml_set_name(t, name);
    dump_mark_output(t);
    return t;
}

namespace {

const std::vector<ggml_type> kLmVector = {GGML_TYPE_F32};

}  // namespace

bool bind_pre_norm_block(ggml_context * ctx, const std::string & p, int64_t M, int64_t ffn, const char * family,
                         PreNormBlockWeights & w) {
    WeightBinder binder{ctx, family};
    // A reference, not a copy: it follows the binder's flag through all the calls below, so the
    // final return reports a failure in any of them.
    const bool & ok = binder.ok;
    auto bind = [&](ggml_tensor *& slot, const std::string & name, const std::vector<ggml_type> & types,
                    const std::vector<int64_t> & ne) { binder.bind(slot, name, types, ne); };
    const std::vector<ggml_type> & mt = weight_matrix_types();
    bind(w.norm_attn_w, p + "norm_attn.weight", kLmVector, {M});
    bind(w.norm_attn_b, p + "norm_attn.bias", kLmVector, {M});
    // Weights sit at even places and biases at odd ones, in the order of names: j = 2 takes
    // attn[4] and attn[5], which are v_w and v_b.
    ggml_tensor ** attn[8] = {&w.q_w, &w.q_b, &w.k_w, &w.k_b, &w.v_w, &w.v_b, &w.out_w, &w.out_b};
    const char * const names[4] = {"q", "k", "v", "out"};
    for (int j = 0; j < 4; ++j) {
        bind(*attn[2 * j], p + "attn." + names[j] + ".weight", mt, {M, M});
        bind(*attn[2 * j + 1], p + "attn." + names[j] + ".bias", kLmVector, {M});
    }
    bind(w.norm_ffn_w, p + "norm_ffn.weight", kLmVector, {M});
    bind(w.norm_ffn_b, p + "norm_ffn.bias", kLmVector, {M});
    // ggml puts the input width first, because ggml_mul_mat contracts over ne[0]. So fc1 is {M,
    // ffn} and fc2, which maps back, is {ffn, M}.
    bind(w.fc1_w, p + "ffn.fc1.weight", mt, {M, ffn});
    bind(w.fc1_b, p + "ffn.fc1.bias", kLmVector, {ffn});
    bind(w.fc2_w, p + "ffn.fc2.weight", mt, {ffn, M});
    bind(w.fc2_b, p + "ffn.fc2.bias", kLmVector, {M});
    return ok;
}

std::vector<int32_t> lm_positions(int32_t T) {
    // A negative T gives an empty vector; cast to size_t unclamped, it would ask for a huge one.
    std::vector<int32_t> positions(static_cast<size_t>(std::max(T, 0)));
    for (int32_t i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
    return positions;
}

std::vector<ggml_fp16_t> lm_causal_mask(int32_t T) {
    const size_t n = static_cast<size_t>(std::max(T, 0));
    std::vector<ggml_fp16_t> mask(n * n, ggml_fp32_to_fp16(0.0f));
    // Each query is a row of n keys, and k starts at q + 1 so that a position still sees itself.
    // For T = 3 the rows are 0 -inf -inf, then 0 0 -inf, then 0 0 0. Added to the attention
    // scores, -inf becomes a weight of zero after the softmax.
    for (size_t q = 0; q < n; ++q)
        for (size_t k = q + 1; k < n; ++k) mask[q * n + k] = ggml_fp32_to_fp16(-INFINITY);
    return mask;
}

transcribe_status lookup_chat_pieces(const GgufTokenizer & tok, const char * family, LmChatPieces & c) {
    const std::pair<const char *, int32_t *> pieces[] = {{"<|im_start|>", &c.im_start}, {"<|im_end|>", &c.im_end},
                                                         {"\xC4\x8A", &c.newline},      {"system", &c.system},
                                                         {"user", &c.user},             {"assistant", &c.assistant}};
    for (const auto & [piece, slot] : pieces) {
        *slot = tok.token_to_id(piece);
        // On failure the slots before this piece hold their ids, this one is negative and the
        // later ones are untouched, so c is usable only after an OK.
        if (*slot < 0) return load_error("%s: chat-template piece \"%s\" not in tokenizer", family, piece);
    }
    return TRANSCRIBE_OK;
}

transcribe_status bind_lm_decoder(ggml_context * ctx, const char * family, const std::string & layer_prefix,
                                  const LmDecoderDims & d, ggml_tensor *& tok_emb,
                                  std::vector<LmDecoderLayer> & layers, ggml_tensor *& out_norm) {
    tok_emb = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (tok_emb == nullptr) return load_error("%s: missing tensor \"dec.token_embd.weight\"", family);
    // The table holds one row of hidden values per token. Both sizes are checked here because the
    // row lookup and the tied head both depend on them.
    if (tok_emb->ne[0] != d.hidden)
        return load_error("%s: dec.token_embd.weight ne[0]=%lld, expected %lld", family,
                          static_cast<long long>(tok_emb->ne[0]), static_cast<long long>(d.hidden));
    if (tok_emb->ne[1] != d.vocab)
        return load_error("%s: dec.token_embd.weight ne[1]=%lld, expected %lld", family,
                          static_cast<long long>(tok_emb->ne[1]), static_cast<long long>(d.vocab));
    WeightBinder binder{ctx, family};
    const bool & ok = binder.ok;
    auto bind = [&](const std::string & name, const std::vector<ggml_type> & types, const std::vector<int64_t> & ne) {
        return binder.bind(name, types, ne);
    };
    const std::vector<ggml_type> & kLmMatrix = weight_matrix_types();
    const int64_t h = d.hidden, I = d.intermediate, hd = d.head_dim, nq = d.n_heads, nkv = d.n_kv_heads;
    // The count is checked before it sizes the vector and drives the loop below.
    ORVI_ENGINE_TRY(check_layer_counts(ctx, family, {d.n_layers}));
    layers.assign(static_cast<size_t>(d.n_layers), LmDecoderLayer{});
    // The loop stops at the layer after a failed bind, and the return at the end turns the same
    // flag into the error status.
    for (int32_t i = 0; i < d.n_layers && ok; ++i) {
        LmDecoderLayer & l = layers[static_cast<size_t>(i)];
        const std::string p = layer_prefix + std::to_string(i) + ".";
        l.lm.norm_attn = bind(p + "norm_attn.weight", kLmVector, {h});
        l.lm.norm_ffn = bind(p + "norm_ffn.weight", kLmVector, {h});
        // The head size is given separately, so nq * hd need not equal h. With h = 1024, 16 query
        // heads, 8 key/value heads and hd = 128, q maps 1024 to 2048, k and v map 1024 to 1024,
        // and o maps 2048 back to 1024.
        l.lm.attn_q = bind(p + "attn.q.weight", kLmMatrix, {h, nq * hd});
        l.lm.attn_k = bind(p + "attn.k.weight", kLmMatrix, {h, nkv * hd});
        l.lm.attn_v = bind(p + "attn.v.weight", kLmMatrix, {h, nkv * hd});
        l.lm.attn_o = bind(p + "attn.o.weight", kLmMatrix, {nq * hd, h});
        // The query and key norms have head_dim entries, not the full projection width, so one
        // vector serves all heads of the layer.
        l.lm.attn_q_norm = bind(p + "attn.q_norm.weight", kLmVector, {hd});
        l.lm.attn_k_norm = bind(p + "attn.k_norm.weight", kLmVector, {hd});
        l.gate = bind(p + "ffn.gate.weight", kLmMatrix, {h, I});
        l.up = bind(p + "ffn.up.weight", kLmMatrix, {h, I});
        l.lm.ffn_down = bind(p + "ffn.down.weight", kLmMatrix, {I, h});
        // The two matrices are later packed into a single tensor, which can have only one element
        // type. Testing ok first keeps a failed bind from being dereferenced.
        if (ok && l.gate->type != l.up->type)
            return load_error("%s: ffn gate/up dtype mismatch at layer %d (%d vs %d)", family, i,
                              static_cast<int>(l.gate->type), static_cast<int>(l.up->type));
    }
    out_norm = bind("dec.output_norm.weight", kLmVector, {h});
    return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status pack_lm_decoder(const transcribe_model & m, const LmDecoderDims & dims,
                                  std::vector<LmDecoderLayer> & layers, ggml_tensor *& tok_emb, OwnedTensors & packed,
                                  PromotedMatrices & interleaved, const char * family) {
    // The embedding goes in by address so that packing can repoint it. An LmDecoder holds its own
    // copy of that pointer and should therefore be filled after this call.
    return causal_lm::pack_decoder_matrices(m, static_cast<int>(dims.hidden), static_cast<int>(dims.intermediate),
                                            layers, packed, interleaved, family, &tok_emb);
}

ggml_tensor * lm_tied_head(ggml_context * ctx, const LmDecoder & dec, ggml_tensor * x) {
    // The output norm's hidden values scale every column of x. Multiplying by the [hidden, vocab]
    // table then makes each logit the dot product of one token's embedding row with the normalized
    // state.
    return int8_mul_mat(ctx, dec.tok_emb, ggml_mul(ctx, ggml_rms_norm(ctx, x, dec.hp.rms_eps), dec.out_norm));
}

LmStepGraph build_lm_step_graph(ggml_context * ctx, const LmDecoder & dec, const causal_lm::KvCache & cache,
                                int32_t max_n_kv, bool flash, const char * family) {
    LmStepGraph g;
    if (ctx == nullptr || max_n_kv <= 0) {
        engine_log(LOG_ERROR, "%s step: invalid arg (max_n_kv=%d)", family, max_n_kv);
        return g;
    }
    if (cache.k == nullptr) {
        engine_log(LOG_ERROR, "%s step: kv_cache not initialized", family);
        return g;
    }
    // The step attends over max_n_kv rows of the cache, so a wider graph would reach past its end.
    if (max_n_kv > cache.n_ctx) {
        engine_log(LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", family, max_n_kv, cache.n_ctx);
        return g;
    }
    g.input_id = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    g.position = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    g.kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // The width is fixed when the graph is built, however many rows are filled, so the caller's
    // mask has to close the rows that hold nothing yet.
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "%s step: ggml_new_graph_custom failed", family);
        // A fresh struct is returned because g already carries input tensors; the caller sees
        // either a complete graph or none.
        return LmStepGraph{};
    }
    ggml_tensor * x = int8_get_rows(ctx, dec.tok_emb, g.input_id);
    for (size_t i = 0; i < dec.layers->size(); ++i) {
        x = causal_lm::block_step(ctx, gf, x, (*dec.layers)[i].lm, dec.hp, cache, static_cast<int>(i), max_n_kv,
                                  g.mask, g.position, g.kv_idx, flash);
        if (x == nullptr) return LmStepGraph{};
    }
    g.logits = ggml_reshape_1d(ctx, lm_tied_head(ctx, dec, x), dec.tok_emb->ne[1]);
    ggml_set_name(g.logits, "step.logits");
    ggml_set_output(g.logits);
    // The logits were flattened to [vocab] for the caller, and argmax_rows works row by row, so
    // they are viewed again as one row of vocab values.
    g.argmax = argmax_rows(ctx, ggml_reshape_2d(ctx, g.logits, g.logits->ne[0], 1), stored_on_host(dec.tok_emb));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    // The argmax depends on the logits, so this call already brings in the whole decoder; the next
    // one adds only what is not yet in the graph. Both tensors are marked as outputs so that their
    // memory is not reused before they are read.
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.max_n_kv = max_n_kv;
    g.graph = gf;
    return g;
}

StepGraph build_lm_step_graph_batched(ggml_context * ctx, const LmDecoder & dec, const causal_lm::KvCache & cache,
                                      int32_t max_n_kv, int32_t n, bool flash, int32_t * failed_block) {
    StepGraph g;
    ggml_tensor * ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.input_ids");
    ggml_tensor * pos = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.position");
    ggml_tensor * rows = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
    // The last dimension is the utterance: each has its own mask, since prompts of different
    // lengths leave different rows filled.
    ggml_tensor * mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n), "step.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    // Returning g is enough here, because its fields are set only at the end and it is still
    // empty.
    if (gf == nullptr) return g;
    ggml_tensor * x = int8_get_rows(ctx, dec.tok_emb, ids);
    for (size_t i = 0; i < dec.layers->size(); ++i) {
        x = causal_lm::block_step_batched(ctx, gf, x, (*dec.layers)[i].lm, dec.hp, cache, static_cast<int>(i),
                                          max_n_kv, n, mask, pos, rows, flash);
        if (x == nullptr) {
            if (failed_block != nullptr) *failed_block = static_cast<int32_t>(i);
            return StepGraph{};
        }
    }
    // Unlike in the single step, the logits are not marked as an output, so their memory may be
    // reused during the computation; only the argmax can be read afterwards.
    ggml_tensor * logits = lm_tied_head(ctx, dec, x);
    ggml_set_name(logits, "step.logits");
    ggml_tensor * argmax = argmax_rows(ctx, logits, stored_on_host(dec.tok_emb));
    ggml_set_name(argmax, "step.argmax");
    ggml_set_output(argmax);
    ggml_build_forward_expand(gf, argmax);
    g.tokens = ids;
    g.positions = pos;
    g.kv_rows = rows;
    g.kq_mask = mask;
    g.next_tokens = argmax;
    g.graph = gf;
    return g;
}

transcribe_status prepare_lm_kv_cache(causal_lm::KvCache & c, ggml_backend_t backend, int32_t need, int32_t limit,
                                      int32_t kv_heads, int32_t head_dim, int32_t layers, int32_t kv_type,
                                      const char * family) {
    int32_t size = 1024;
    while (size < need) size *= 2;
    // A need of 3000 gives 4096 rows, or 3500 if that is the limit. The limit wins even over need,
    // so the caller must have made sure that the prompt fits.
    size = std::min(size, limit);
    if (c.buffer != nullptr && c.n_ctx < size) causal_lm::kv_free(c);
    // A cache freed just above no longer has a buffer and falls through to kv_init. One that is
    // kept may have more rows than size, and it retains the element type it was made with.
    if (c.buffer != nullptr) {
        ggml_backend_buffer_clear(c.buffer, 0);
        // The fill counters are reset along with the data, so the new run writes from row 0.
        c.n_filled = c.next_row = 0;
        return TRANSCRIBE_OK;
    }
    if (causal_lm::kv_init(c, backend, size, kv_heads, head_dim, layers, lm_kv_type(kv_type))) return TRANSCRIBE_OK;
    engine_log(LOG_ERROR,
               "%s run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) \xE2\x80\x94 out "
               "of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
               family, size, kv_heads, head_dim, layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

transcribe_status prepare_lm_kv_cache_batched(causal_lm::KvCache & kv, int32_t & cached_n, int32_t & cached_ctx,
                                              ggml_backend_t backend, int32_t n, int32_t n_ctx, int32_t kv_heads,
                                              int32_t head_dim, int32_t layers, int32_t kv_type, const char * family) {
    // The match must be exact, while the single cache may be larger than needed: the number of
    // utterances is part of this cache's layout.
    if (kv.buffer != nullptr && cached_n == n && cached_ctx == n_ctx) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        return TRANSCRIBE_OK;
    }
    causal_lm::kv_free(kv);
    // The remembered sizes are cleared before the attempt and set only after it succeeds, so a
    // failed allocation is never taken for a cache that can be reused.
    cached_n = cached_ctx = 0;
    if (!causal_lm::kv_init_batched(kv, backend, n_ctx, kv_heads, head_dim, layers, n, lm_kv_type(kv_type))) {
        engine_log(LOG_ERROR,
                   "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 out of "
                   "memory. Lower transcribe_session_params.n_ctx or the batch size.",
                   family, n_ctx, n);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    cached_n = n;
    cached_ctx = n_ctx;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
