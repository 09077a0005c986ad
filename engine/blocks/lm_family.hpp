// Services of the families whose transcript comes from a language-model decoder (and of the
// encoder-decoder families with the same model defaults): the model defaults, the re-creation of
// a session's graph-building context, the session's set-up, scheduler and teardown.
#pragma once

#include "api.hpp"
#include "backend.hpp"
#include "blocks/causal_lm.hpp"
#include "debug.hpp"
#include "model.hpp"
#include "tokenizer.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

// Sample rate 16000, timestamp level 0, no translation, feature bit 3 (other bits kept).
void set_model_defaults_lm(transcribe_model & model);

// Frees *ctx and creates a context of mib MiB that holds tensor metadata only; 0, or 4 when the
// new context cannot be made (*ctx is then null).
transcribe_status recreate_compute_ctx(ggml_context *& ctx, size_t mib);

// The session's scheduler over the model's backends, made on first use (16384 graph nodes, op
// offload on); false when it cannot be made.
bool lm_scheduler(ggml_backend_sched_t & sched, BackendSet & backends);
// Resets the scheduler and allocates gf on it.
bool lm_alloc(ggml_backend_sched_t sched, ggml_cgraph * gf);
// Computes gf on the scheduler with the session's thread count; the ggml status.
int lm_compute(ggml_backend_sched_t sched, int32_t n_threads, ggml_cgraph * gf);

// Graph-building helpers shared by these families: a named graph input; w·x (+ b), the product
// kept in F32 for F16 weights; a tensor named (when a name is given) and marked for dumping.
ggml_tensor * graph_input(ggml_tensor * t, const char * name);
ggml_tensor * graph_linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x);
ggml_tensor * graph_tap(ggml_tensor * t, const char * name);

// Ids of the chat-template pieces, in lookup order.
struct LmChatPieces {
    int32_t im_start = -1, im_end = -1, newline = -1, system = -1, user = -1, assistant = -1;
};
// Looks up "<|im_start|>", "<|im_end|>", the byte-level newline "Ċ", "system", "user" and
// "assistant"; 4 after "<family>: chat-template piece \"…\" not in tokenizer" at the first missing.
transcribe_status lookup_chat_pieces(const GgufTokenizer & tok, const char * family, LmChatPieces & out);

// A pre-norm transformer block with biases (audio encoders and adaptors): LayerNorm, q/k/v/out
// projections, LayerNorm, a two-layer feed-forward.
struct PreNormBlockWeights {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr, *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};
// Binds <prefix>{norm_attn, attn.q, attn.k, attn.v, attn.out, norm_ffn, ffn.fc1, ffn.fc2}.{weight,
// bias} for a block of `width` with a feed-forward of `ffn`, in that order; false after the
// checker's message at the first tensor that does not fit.
bool bind_pre_norm_block(ggml_context * ctx, const std::string & prefix, int64_t width, int64_t ffn,
                         const char * family, PreNormBlockWeights & w);

// Positions 0 … T-1, and the F16 causal mask of T queries over T keys (0 where the key is at most
// the query, -inf above).
std::vector<int32_t> lm_positions(int32_t T);
std::vector<ggml_fp16_t> lm_causal_mask(int32_t T);

// One decoder layer as bound from the file: the block's tensors, and the gate and up matrices
// that load packs into lm.ffn_gate_up.
struct LmDecoderLayer {
    causal_lm::LmLayer lm;
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
};

// A tied-head decoder: the token embedding [hidden, vocab] is also the output head.
struct LmDecoder {
    ggml_tensor * tok_emb = nullptr;
    const std::vector<LmDecoderLayer> * layers = nullptr;
    ggml_tensor * out_norm = nullptr;
    causal_lm::LmHparams hp;
};

struct LmDecoderDims {
    int64_t hidden = 0, intermediate = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, vocab = 0;
    int32_t n_layers = 0;
};

// Binds "dec.token_embd.weight" (any type, hidden x vocab), then per layer i the tensors
// <layer_prefix><i>.{norm_attn, norm_ffn, attn.q, attn.k, attn.v, attn.o, attn.q_norm,
// attn.k_norm, ffn.gate, ffn.up, ffn.down}.weight, then "dec.output_norm.weight"; 4 after the
// family's message at the first tensor that is missing or does not fit.
transcribe_status bind_lm_decoder(ggml_context * ctx, const char * family, const std::string & layer_prefix,
                                  const LmDecoderDims & dims, ggml_tensor *& tok_emb,
                                  std::vector<LmDecoderLayer> & layers, ggml_tensor *& out_norm);
// Packs every layer's gate and up matrices, then interleaves the product matrices for the CPU
// (causal_lm::pack_decoder_matrices, the tied token table with them); 4 (the holder released)
// when packing fails.
transcribe_status pack_lm_decoder(const transcribe_model & m, const LmDecoderDims & dims,
                                  std::vector<LmDecoderLayer> & layers, ggml_tensor *& tok_emb, OwnedTensors & packed,
                                  PromotedMatrices & interleaved, const char * family);

// RMSNorm times the output norm, then the tied head: x [hidden, n] -> logits [vocab, n].
ggml_tensor * lm_tied_head(ggml_context * ctx, const LmDecoder & dec, ggml_tensor * x);

// The single-token step graph: inputs "step.input_id" I32 [1], "step.position" I32 [1],
// "step.kv_idx" I64 [1], "step.mask" F16 [max_n_kv, 1]; outputs "step.logits" [vocab] and the
// in-graph "step.argmax" I32 [1]. Refused arguments log "<family> step: ..." and give no graph.
struct LmStepGraph {
    ggml_tensor * input_id = nullptr;
    ggml_tensor * position = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t max_n_kv = 0;
};
LmStepGraph build_lm_step_graph(ggml_context * ctx, const LmDecoder & dec, const causal_lm::KvCache & cache,
                                int32_t max_n_kv, bool flash, const char * family);

// The body of a batched step graph over n utterances, for a caller that has checked its
// arguments: token ids I32 [n], positions I32 [n], KV rows I64 [1, n], mask F16 [max_n_kv, 1, 1, n],
// argmax I32 [n]. No graph when a block cannot be built (its index in *failed_block).
StepGraph build_lm_step_graph_batched(ggml_context * ctx, const LmDecoder & dec, const causal_lm::KvCache & cache,
                                      int32_t max_n_kv, int32_t n, bool flash, int32_t * failed_block = nullptr);

// The single run's cache for a prompt needing `need` rows within `limit`: 1024 doubled while
// below need, at most limit; a smaller cache is made anew, a large enough one cleared and kept.
// 7 after "<family> run: KV cache allocation failed ..." when it cannot be made.
transcribe_status prepare_lm_kv_cache(causal_lm::KvCache & cache, ggml_backend_t backend, int32_t need, int32_t limit,
                                      int32_t kv_heads, int32_t head_dim, int32_t layers, int32_t kv_type,
                                      const char * family);
// The batched cache for n utterances of n_ctx rows: cleared and kept while n and n_ctx repeat
// (*cached_n, *cached_ctx), else made anew; 7 after "<family> run_batch: batched KV cache
// allocation failed ..." when it cannot be made.
transcribe_status prepare_lm_kv_cache_batched(causal_lm::KvCache & cache, int32_t & cached_n, int32_t & cached_ctx,
                                              ggml_backend_t backend, int32_t n, int32_t n_ctx, int32_t kv_heads,
                                              int32_t head_dim, int32_t layers, int32_t kv_type, const char * family);

// The context a run may fill: the model's position limit, lowered to a positive session n_ctx
// but never raised by it (the session capabilities report the same figure).
inline int32_t lm_context_limit(int32_t model_limit, int32_t session_n_ctx) {
    return session_n_ctx > 0 && session_n_ctx < model_limit ? session_n_ctx : model_limit;
}

// The cache element type of transcribe_session_params.kv_type: F32 for 1, else F16.
inline int lm_kv_type(int32_t kv_type) { return kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

// A new session of a language-model family (members compute_ctx, sched, kv_cache,
// kv_cache_batched, flash_attn_enc, flash_attn_dec): thread count, kv_type and n_ctx (blocks of 20
// bytes or more) from the parameters, decoder flash attention on and encoder off before the
// environment overrides, and a KV cache of 2048 rows. 7, logged with the family name, when the
// cache cannot be made.
template <class Session>
transcribe_status init_lm_session(Session & s, const transcribe_session_params & params, ggml_backend_t backend,
                                  int32_t kv_heads, int32_t head_dim, int32_t layers, const char * family) {
    s.n_threads = params.n_threads;
    s.kv_type = params.kv_type;
    s.n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
    s.flash_attn_enc = false;
    s.flash_attn_dec = true;
    flash_attn_override(s.flash_attn_enc, s.flash_attn_dec);
    if (causal_lm::kv_init(s.kv_cache, backend, 2048, kv_heads, head_dim, layers, lm_kv_type(s.kv_type)))
        return TRANSCRIBE_OK;
    engine_log(LOG_ERROR,
               "%s init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d layers) — out "
               "of memory.",
               family, kv_heads, head_dim, layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Frees what init_lm_session and the runs made.
template <class Session>
void free_lm_session(Session & s) {
    causal_lm::kv_free(s.kv_cache);
    causal_lm::kv_free(s.kv_cache_batched);
    release_backend_sched(s.sched);
    s.sched = nullptr;
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx = nullptr;
}

// A batch entry with only its status.
inline BatchResult empty_entry(int32_t status) {
    BatchResult e;
    e.status = status;
    return e;
}

// A batch run one utterance at a time through the family's single run (session members
// `generated` and `batch_generated`). Missing or empty audio gives an entry with status 1; a
// truncated utterance keeps the text decoded before the budget ran out. 13 when aborted.
template <class Session, class Run>
transcribe_status run_batch_in_turn(Session * s, const float * const * samples, const int32_t * n_samples, int32_t n,
                                    const transcribe_run_params & params, Run run) {
    s->batch_generated.assign(static_cast<size_t>(n), {});
    for (int32_t i = 0; i < n; ++i) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        clear_session_result(s);
        s->generated.clear();
        transcribe_status st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
        if (samples[i] != nullptr && n_samples[i] > 0) st = run(s, samples[i], n_samples[i], params);
        BatchResult entry = empty_entry(st);
        if (st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED) {
            snapshot_batch_result(s, entry, st);
            s->batch_generated[static_cast<size_t>(i)] = s->generated;
        }
        s->batch_results.push_back(std::move(entry));
    }
    return TRANSCRIBE_OK;
}

// What the lock-step greedy loop after a batched prefill hands back.
struct LmBatchDecode {
    std::vector<std::vector<int32_t>> outputs;  // per utterance: its first token, then the decoded ones
    int32_t steps = 0;
    int64_t loop_us = 0;
    std::vector<uint8_t> truncated;
};

// The lock-step greedy loop after a batched prefill: every utterance for which prompt_length
// gives a length (not -1) starts from its first token at that position; the others sit idle.
// causal_lm::decode_batched's status.
template <class Slot, class PromptLength>
int decode_lm_batch(transcribe_session * session, ggml_backend_sched_t sched, const StepGraph & step, int32_t n_kv,
                    int32_t eos, int32_t budget, int32_t n_vocab, const std::vector<Slot> & slots,
                    const std::vector<int32_t> & first, PromptLength prompt_length, LmBatchDecode & out) {
    const size_t un = slots.size();
    causal_lm::BatchDecodeState state;
    state.active.assign(un, 0);
    state.tokens.assign(un, 0);
    state.positions.assign(un, 0);
    out.outputs.assign(un, {});
    for (size_t j = 0; j < un; ++j) {
        const int32_t length = prompt_length(slots[j]);
        if (length < 0) continue;
        out.outputs[j].push_back(first[j]);
        state.active[j] = 1;
        state.tokens[j] = first[j];
        state.positions[j] = length;
    }
    return causal_lm::decode_batched(session, sched, step, static_cast<int>(un), n_kv, eos, budget, state, out.outputs,
                                     &out.steps, &out.loop_us, &out.truncated, n_vocab);
}

// The KV rows of a batch: the smallest power of two from 1024 that holds the longest prompt and
// the budget, at most limit.
inline int32_t lm_batch_capacity(int32_t longest_prompt, int32_t budget, int32_t limit) {
    int32_t rows = 1024;
    while (rows < longest_prompt + budget) rows *= 2;
    return std::min(rows, limit);
}

}  // namespace transcribe
