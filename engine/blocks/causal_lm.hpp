// Causal language-model decoder blocks: pre-norm transformer layers with rotary positions
// (NeoX pairing), grouped-query attention over a KV cache and a packed SwiGLU MLP, in five
// variants (prefill, batched prefill, step, batched step, verify); the KV cache records; the
// gate/up packing; and the batched greedy decode loop over a step graph.
// KV layout: one row per position holds all key/value heads (W = n_head_kv·head_dim elements);
// the row of layer l, sequence s, position p starts at element ((l·n_seq + s)·n_ctx + p)·W.
// Keys are stored after the rotary embedding; values exactly like keys (not transposed).
// Blocks only add graph nodes; they return null (logged) for arguments that would not fit the
// cache or the model, so no graph is built that ggml would refuse.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "api.hpp"
#include "backend.hpp"
#include "blocks/int8_product.hpp"
#include "model.hpp"
#include "threads.hpp"

struct transcribe_session;

namespace transcribe {

// A ggml context and the backend buffer holding its tensors.
struct OwnedTensors {
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
};

// Releases the buffer, then the context, and clears both references.
void release_ctx_and_buffer(OwnedTensors & owned);

namespace causal_lm {

struct LmHparams {
    int32_t n_head = 0;
    int32_t n_head_kv = 0;  // n_head is a multiple of it
    int32_t head_dim = 0;   // also the number of rotated dimensions
    int32_t rope_n_ctx_orig = 0;
    float rms_eps = 1e-6f;
    float rope_freq_base = 10000.0f;
    float attn_scale = 0.0f;      // score scale; 0: 1/sqrt(head_dim)
    float residual_scale = 1.0f;  // scales the attention and MLP branches before each residual add
};

struct LmLayer {
    ggml_tensor * norm_attn = nullptr;    // [n_embd]
    ggml_tensor * norm_ffn = nullptr;     // [n_embd]
    ggml_tensor * attn_q = nullptr;       // [n_embd, n_head·head_dim]
    ggml_tensor * attn_k = nullptr;       // [n_embd, n_head_kv·head_dim]
    ggml_tensor * attn_v = nullptr;       // [n_embd, n_head_kv·head_dim]
    ggml_tensor * attn_o = nullptr;       // [n_head·head_dim, n_embd]
    ggml_tensor * attn_q_norm = nullptr;  // [head_dim] or null
    ggml_tensor * attn_k_norm = nullptr;  // [head_dim] or null
    ggml_tensor * ffn_gate_up = nullptr;  // [n_embd, 2·n_ff]: gate rows first, then up
    ggml_tensor * ffn_down = nullptr;     // [n_ff, n_embd]
    ggml_tensor * ffn_scale = nullptr;    // [n_embd] or null: extra scale after the MLP norm
};

// The layer's matrices that only products read: q, k, v, o, the packed gate/up and down.
std::vector<ggml_tensor **> product_matrix_slots(LmLayer & layer);

struct KvCache {
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;     // rows per sequence
    int32_t n_filled = 0;  // free for the family's bookkeeping
    int32_t next_row = 0;  // free for the family's bookkeeping
    int32_t n_seq = 1;     // sequences (utterances)
};

// Options of the single-utterance prefill: the prompt fills rows 0 … T-1 of sequence `seq`.
struct PrefillOptions {
    bool flash = true;
    bool last_only = false;  // keep only the last token's row from the attention residual on
    int32_t seq = 0;
    int64_t n_seq = 1;  // sequences per layer in the cache
};

// Per utterance: active flag, the token to feed next and the position it occupies.
struct BatchDecodeState {
    std::vector<uint8_t> active;
    std::vector<int32_t> tokens;
    std::vector<int32_t> positions;
};

// x [n_embd, T]; mask F16 [T, T] (may be null); positions I32 [T].
ggml_tensor * block_prefill(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LmLayer & layer,
                            const LmHparams & hp, const KvCache & cache, int il, int T, ggml_tensor * mask,
                            ggml_tensor * positions, const PrefillOptions & opt);

// x [n_embd, T, B]; mask F16 [T, T] shared; positions I32 [T] shared; kv_rows I64 [T, B].
// Flash attention only.
ggml_tensor * block_prefill_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LmLayer & layer,
                                    const LmHparams & hp, const KvCache & cache, int il, int T, int B,
                                    ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * kv_rows, bool flash);

// x [n_embd, 1]; attends rows 0 … n_kv-1; mask F16 [n_kv, 1]; positions I32 [1]; kv_row I64 [1].
ggml_tensor * block_step(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LmLayer & layer,
                         const LmHparams & hp, const KvCache & cache, int il, int n_kv, ggml_tensor * mask,
                         ggml_tensor * positions, ggml_tensor * kv_row, bool flash);

// x [n_embd, B]; mask F16 [n_kv, 1, 1, B]; positions I32 [B]; kv_rows I64 [1, B]. Flash only.
ggml_tensor * block_step_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LmLayer & layer,
                                 const LmHparams & hp, const KvCache & cache, int il, int n_kv, int B,
                                 ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * kv_rows, bool flash);

// x [n_embd, t_verify]; mask F16 [n_kv, t_verify]; positions I32 [t_verify]; kv_rows I64 [t_verify].
ggml_tensor * block_verify(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LmLayer & layer,
                           const LmHparams & hp, const KvCache & cache, int il, int t_verify, int n_kv,
                           ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * kv_rows, bool flash);

// Allocates k and v of n_ctx·f1·f2·f3 elements each (type 0 F32, 1 F16), zeroed.
bool kv_init(KvCache & cache, ggml_backend_t backend, int n_ctx, int f1, int f2, int f3, int type);
// As kv_init with n_seq sequences (n_seq ≤ 1: exactly kv_init).
bool kv_init_batched(KvCache & cache, ggml_backend_t backend, int n_ctx, int f1, int f2, int f3, int n_seq, int type);
// Frees buffer and context; n_ctx and n_seq keep their values. Safe on an unallocated cache.
void kv_free(KvCache & cache);

struct GateUpEntry {
    ggml_tensor * gate = nullptr;   // [n_embd, n_ff]
    ggml_tensor * up = nullptr;     // [n_embd, n_ff]
    ggml_tensor ** dest = nullptr;  // receives the packed [n_embd, 2·n_ff] tensor
};

// Packs each entry's gate and up projections into one weight held by store. On failure the
// store keeps what was created; release it with release_ctx_and_buffer.
bool pack_gate_up(ggml_backend_t backend, int n_embd, int n_ff, const std::vector<GateUpEntry> & entries,
                  OwnedTensors & store, const char * name);

// A family's decoder matrices after its weights are loaded: each layer's gate and up (members
// gate, up and lm of Layer) packed into lm.ffn_gate_up, held by `packed`, then every layer's
// product matrices made ready for the CPU into `interleaved`: Q8_0 ones, and Q4_0 ones where the
// AVX2 kernels run, repacked for the 8-bit product (repack_int8_matrices), other Q4_0 ones
// interleaved (interleave_cpu_matrices). The output head (head, may be null: its own matrix or
// the tied token table) is repacked with them when it is Q8_0 or Q4_0 and int8_repacks_heads();
// the graphs take it with int8_mul_mat and read a tied table's rows with int8_get_rows.
template <typename Layer>
transcribe_status pack_decoder_matrices(const transcribe_model & m, int n_embd, int n_ff, std::vector<Layer> & layers,
                                        OwnedTensors & packed, PromotedMatrices & interleaved, const char * family,
                                        ggml_tensor ** head = nullptr) {
    std::vector<GateUpEntry> entries;
    for (Layer & l : layers) entries.push_back({l.gate, l.up, &l.lm.ffn_gate_up});
    if (entries.empty()) engine_log(LOG_ERROR, "%s: no language-model layers to pack", family);
    if (entries.empty() || !pack_gate_up(m.primary_backend, n_embd, n_ff, entries, packed, family)) {
        release_ctx_and_buffer(packed);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::vector<ggml_tensor **> slots;
    for (Layer & l : layers)
        for (ggml_tensor ** slot : product_matrix_slots(l.lm)) slots.push_back(slot);
    std::vector<ggml_tensor **> with_head = slots;
    if (head != nullptr && int8_repacks_heads()) with_head.push_back(head);
    ORVI_ENGINE_TRY(repack_int8_matrices(m.backend_set, with_head, family, interleaved));
    // What was repacked is no longer Q4_0; the token table is read by rows too, so never interleaved.
    return interleave_cpu_matrices(m.backend_set, slots, family, interleaved);
}

// Greedy lock-step decoding over a step graph sized for n utterances and n_ctx rows. The end
// token is appended to an utterance's output. Status 0; 1 for arguments that cannot work
// (sizes that disagree with n, n_ctx < 1, an active utterance's token or position out of
// range); 4 when the step graph does not match n and n_ctx; compute_stage's status when a
// computation fails; 13 when aborted (outputs keep what was appended). n_vocab > 0 also bounds the fed tokens.
int decode_batched(transcribe_session * session, ggml_backend_sched_t sched, const StepGraph & graph, int n, int n_ctx,
                   int32_t eos, int max_new, const BatchDecodeState & state,
                   std::vector<std::vector<int32_t>> & outputs, int32_t * out_steps = nullptr,
                   int64_t * out_elapsed_us = nullptr, std::vector<uint8_t> * out_truncated = nullptr,
                   int32_t n_vocab = 0);

}  // namespace causal_lm
}  // namespace transcribe
