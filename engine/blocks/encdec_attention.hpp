// Encoder-decoder attention shared by the Cohere, Canary and Moonshine families: the decoder's
// key/value cache (self part for generated positions, cross part for encoder frames), its
// allocation and release, the four attention operations that read and write it, and the
// batched cross attention that Whisper's lock-step batch takes too. The operations take every
// weight, size and cache as arguments and keep no state.
// Cache layout, in elements (D decoder width): self, layer l, position p at (l*n_ctx + p)*D;
// batched self, utterance u at ((l*U + u)*n_ctx + p)*D; cross likewise with T_enc for n_ctx.
#pragma once

#include "blocks/int8_product.hpp"
#include "model.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe::encdec {

struct EncDecKvCache {
    ggml_tensor * kv_self_k = nullptr;
    ggml_tensor * kv_self_v = nullptr;
    ggml_tensor * kv_cross_k = nullptr;
    ggml_tensor * kv_cross_v = nullptr;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;
    int32_t n_past = 0;
    int32_t n_filled = 0;  // always equal to n_past
    int32_t T_enc = 0;
    int32_t n_batch = 1;
    bool cross_ready = false;
};

// The session of the conformer encoder-decoder families (Canary, Cohere): the compute context
// (replaced per graph), the scheduler, the encoder output, the decoder cache and the host
// buffers of the last run.
class EncDecSession : public transcribe_session {
public:
    explicit EncDecSession(transcribe_model * m) : transcribe_session(m) {}
    ~EncDecSession() override;

    ggml_context * compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    ggml_tensor * enc_out = nullptr;
    EncDecKvCache cache;
    std::vector<float> features;
    std::vector<float> pos_table;
    std::vector<float> enc_host;
    std::vector<int32_t> generated;                     // ids of the last run, end of stream excluded
    std::vector<std::vector<int32_t>> batch_generated;  // per utterance of the last batch, likewise
    bool enc_flash = true;
    bool dec_flash = true;
};

// Allocates and zeroes a single-utterance cache. type: 0 F32, 1 F16; family prefixes the log.
bool kv_cache_init(EncDecKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                   int32_t n_layers, int32_t type, const char * family = "cohere");
// n <= 1: kv_cache_init with n_batch 1; else every tensor n times larger, silent on failure.
bool kv_cache_init_batched(EncDecKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                           int32_t n_layers, int32_t n, int32_t type, const char * family = "cohere");
// Frees the buffer and context; n_ctx and T_enc keep their last values.
void kv_cache_free(EncDecKvCache & cache);
// Zeroes the whole buffer and resets n_past and cross_ready.
void kv_cache_clear(EncDecKvCache & cache);

// Replaces *ctx by a new context of `bytes` without tensor data; false when that fails.
bool new_compute_ctx(ggml_context *& ctx, size_t bytes);
// Encoder frames for n mel frames at subsampling factor s (repeated halving for powers of two).
int32_t subsampled_length(int32_t n, int32_t s);

// x [D, n] -> [D, n]: attention over layer l's T cross rows, no mask.
ggml_tensor * cross_attention(ggml_context * ctx, ggml_tensor * x, const EncDecKvCache & cache, ggml_tensor * wq,
                              ggml_tensor * bq, ggml_tensor * wo, ggml_tensor * bo, int n_heads, int D, int layer,
                              int T, bool flash);
// Writes the n new keys and values at rows n_past.. of layer l, attends over n_past + n rows.
// mask: F16 [n_past + n, n] or null.
ggml_tensor * self_attention_kv(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const EncDecKvCache & cache,
                                ggml_tensor * mask, ggml_tensor * wq, ggml_tensor * bq, ggml_tensor * wk,
                                ggml_tensor * bk, ggml_tensor * wv, ggml_tensor * bv, ggml_tensor * wo,
                                ggml_tensor * bo, int n_heads, int D, int layer, int n_past, int n, bool flash);
// One token: set_rows at row_index (I64 [1]) of layer l, attention over the first n_kv rows
// under mask (F16 [n_kv, 1]). bqkv, where not null, is the q, k and v biases joined at load
// (join_int8_biases): the three projections are then one product.
ggml_tensor * self_attention_step(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const EncDecKvCache & cache,
                                  ggml_tensor * mask, ggml_tensor * row_index, ggml_tensor * wq, ggml_tensor * bq,
                                  ggml_tensor * wk, ggml_tensor * bk, ggml_tensor * wv, ggml_tensor * bv,
                                  ggml_tensor * wo, ggml_tensor * bo, int n_heads, int D, int layer, int n_kv,
                                  bool flash, ggml_tensor * bqkv = nullptr);
// Each decoder layer's sa_qkv_b: its self q, k and v biases joined (join_int8_biases), where
// every layer's 8-bit or half-precision self q, k and v matrices join (the latter laid out to
// by join_half_matrices); left null otherwise.
template <class Layer>
transcribe_status join_self_biases(const BackendSet & set, std::vector<Layer> & layers, const char * family,
                                   PromotedMatrices & out) {
    std::vector<std::vector<ggml_tensor **>> halves;
    for (Layer & l : layers) halves.push_back({&l.sa_q_w, &l.sa_k_w, &l.sa_v_w});
    if (const transcribe_status st = join_half_matrices(set, halves, family, out); st != TRANSCRIBE_OK) return st;
    std::vector<std::vector<BiasedWeight>> groups;
    for (const Layer & l : layers) groups.push_back({{l.sa_q_w, l.sa_q_b}, {l.sa_k_w, l.sa_k_b}, {l.sa_v_w, l.sa_v_b}});
    std::vector<ggml_tensor *> rows;
    const transcribe_status st = join_int8_biases(set, groups, family, out, rows);
    for (size_t i = 0; i < rows.size(); ++i) layers[i].sa_qkv_b = rows[i];
    return st;
}

// U utterances, one token each: x [D, U], rows I64 [1, U], mask F16 [n_kv, 1, 1, U]; flash only
// (null without it).
ggml_tensor * self_attention_step_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x,
                                          const EncDecKvCache & cache, ggml_tensor * mask, ggml_tensor * rows,
                                          ggml_tensor * wq, ggml_tensor * bq, ggml_tensor * wk, ggml_tensor * bk,
                                          ggml_tensor * wv, ggml_tensor * bv, ggml_tensor * wo, ggml_tensor * bo,
                                          int n_heads, int D, int layer, int n_kv, int U, bool flash);

// x [D, B] -> [D, B]: one query row an utterance over layer l's cross keys and values in the
// batched layout (layer block of t_cross·B rows of D, utterance b's rows at b·t_cross), always
// fused; mask F16 [t_cross, 1, 1, B]. Whisper, Canary and Cohere take it for a lock-step batch.
ggml_tensor * build_mha_with_kv(ggml_context * ctx, ggml_tensor * x, ggml_tensor * cross_k, ggml_tensor * cross_v,
                                ggml_tensor * mask, ggml_tensor * q_w, ggml_tensor * q_b, ggml_tensor * out_w,
                                ggml_tensor * out_b, int n_heads, int d_model, int layer, int t_cross, int n_batch);

}  // namespace transcribe::encdec
