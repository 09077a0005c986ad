// The runs of the attention encoder-decoder families (Canary, Cohere). The single run: features
// and the encoder into the session's host copy, then the cross keys and values, the prompt pass,
// the greedy first token, the autoregressive steps through the session's cache (one step graph a
// window, or a graph a token, as step_graph_loop says), the stop rules and the stored result. The
// family gives its graph builders (as views of the tensors the run fills and reads), its texts
// and its stop behaviour. The lock-step batch: the same passes for many utterances at once over
// the pieces of encdec_batch.hpp.
//
// A decode moves: cross keys and values -> prompt pass -> steps, until the end-of-stream id, the
// budget or a full window -> result stored (aborts and step failures store the ids so far).
#pragma once

#include "api.hpp"
#include "blocks/encdec_attention.hpp"
#include "blocks/encdec_batch.hpp"
#include "debug.hpp"
#include "mel.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace transcribe::encdec {

inline constexpr size_t kMiB = size_t{1} << 20;

// Replaces the session's compute context (the encoder output tensor is forgotten with it).
bool new_context(EncDecSession * s, size_t bytes);
// A fresh compute context, else "<text> — out of memory." and 7.
transcribe_status fresh_context(EncDecSession * s, size_t bytes, const char * text);
// Computes on the session's threads; a failure answers compute_stage, logged as
// "<what> compute failed (%d)" when `what` is given.
transcribe_status compute(EncDecSession * s, ggml_cgraph * gf, const char * what = nullptr);
int32_t read_i32(ggml_tensor * t);
void upload_i32(ggml_tensor * t, int32_t v);

// The tensors of an encoder graph that the run fills and reads.
struct EncoderIO {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * pos_in = nullptr;  // relative positions, when the graph takes them
    ggml_tensor * output = nullptr;
};

// The tensors of a cross-KV or decoder graph that the run fills and reads.
struct DecoderIO {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * encoder_out = nullptr;  // cross-KV graphs
    ggml_tensor * token_ids = nullptr;
    ggml_tensor * pos_ids = nullptr;
    ggml_tensor * causal_mask = nullptr;  // prompt graphs that take one
    ggml_tensor * logits = nullptr;
    ggml_tensor * argmax = nullptr;
};

template <class Graph>
DecoderIO decoder_io(const Graph & g) {
    return {g.graph, g.encoder_out, g.token_ids, g.pos_ids, g.causal_mask, g.logits, g.argmax};
}

// The tensors of a single step graph over a window of the cache.
struct StepIO {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * token_id = nullptr;
    ggml_tensor * pos_id = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * argmax = nullptr;
};

template <class Graph>
StepIO step_io(const Graph & g) {
    return {g.graph, g.token_id, g.pos_id, g.kv_idx, g.mask, g.argmax};
}

// A family's own wording of the run's log lines. `who` ("canary run") prefixes the lines both
// word alike; the context texts are whole lines before " — out of memory.", the allocation texts
// what stands before " graph allocation failed — out of memory.".
struct RunTexts {
    const char * who = nullptr;
    const char * no_frontend = nullptr;
    const char * encoder_context = nullptr;
    const char * encoder_compute = nullptr;  // before " compute failed (%d)"
    const char * cross_context = nullptr;
    const char * cross_alloc = nullptr;
    const char * prompt_context = nullptr;
    const char * prompt_alloc = nullptr;
    const char * step_context = nullptr;
};

// The input length a conformer encoder takes: frames after subsampling up to its positions.
struct EncoderLimits {
    int32_t subsampling = 0, max_frames = 0;  // max_frames 0: no limit
    int64_t max_audio_ms = 0;                 // for the message
};

template <class Model>
EncoderLimits encoder_limits(const Model & m) {
    return {m.hparams.enc.subsampling_factor, m.hparams.enc.pos_emb_max_len, m.max_audio_ms};
}

// What a family gives the encoder of a single run.
struct EncoderHooks {
    const MelFrontend * frontend = nullptr;  // null: the model has none
    int32_t d_model = 0;                     // the relative-position table's width
    EncoderLimits limits;
    // Builds the encoder graph for n mel frames in the session's compute context.
    std::function<EncoderIO(ggml_context * ctx, int32_t n_frames)> build;
    // The family's encoder taps, after the graph computed with dumps on.
    std::function<void()> dump;
};

// The encoder hooks of a conformer family: `build` is its encoder builder (context, weights,
// hparams, frames, cache code, flash, backend name), `output` the graph's output member; `g`
// keeps the last graph for `dump`.
template <class Session, class Model, class Graph, class Build>
EncoderHooks conformer_encoder_hooks(Session * s, Model * m, Graph & g, Build build, ggml_tensor * Graph::*output,
                                     std::function<void()> dump) {
    EncoderHooks h;
    h.frontend = m->frontend.has_value() ? &*m->frontend : nullptr;
    h.d_model = m->hparams.enc.d_model;
    h.limits = encoder_limits(*m);
    h.build = [s, m, &g, build, output](ggml_context * ctx, int32_t n_frames) {
        g = build(ctx, m->weights, m->hparams, n_frames, kv_code(s->kv_type), s->enc_flash, m->backend_name.c_str());
        return EncoderIO{g.graph, g.mel_in, g.pos_in, g.*output};
    };
    h.dump = std::move(dump);
    return h;
}

// The start of a single run: the abort callback, the dump switch, the frontend ("<no_frontend>"
// and 1 without one), then features, the length check and the encoder of one utterance into
// s->enc_host, with the frontend and encoder times; T_enc receives the encoder frames.
transcribe_status encode_single(EncDecSession * s, transcribe_model * m, const RunTexts & texts, const EncoderHooks & h,
                                const float * samples, int32_t n_samples, int32_t & T_enc);

// The encoder of one prepared utterance into `out` (the batch's encoders), its time added to
// encode_us; of its failures only the context and the allocation log a line.
transcribe_status encode_to_host(EncDecSession * s, transcribe_model * m, const char * context_text,
                                 const char * alloc_what, const EncoderHooks & h, const float * features,
                                 int32_t n_frames, std::vector<float> & out, int32_t & T_enc, int64_t & encode_us);

// What a family gives the decoder of a single run.
struct DecoderHooks {
    int32_t eos_id = -1;
    int32_t max_new_tokens = 0;
    // The cross-KV graph over the encoder frames into the session's cache.
    std::function<DecoderIO(ggml_context * ctx)> cross_kv;
    // The decoder graph of the prompt's n_tokens at position 0 (argmax_mode: the last row's argmax
    // only, else every logit).
    std::function<DecoderIO(ggml_context * ctx, int32_t n_tokens, bool argmax_mode)> prompt;
    // The decoder graph of one token written at n_past, in argmax mode.
    std::function<DecoderIO(ggml_context * ctx, int32_t n_past)> token;
    // The step graph over the first n_kv cache rows.
    std::function<StepIO(ggml_context * ctx, int32_t n_kv)> step;
    // The family's prompt taps, after the prompt pass computed (dumps on).
    std::function<void()> dump_prompt;
    // Generation stopped at a full window (n_kv rows) at n_past with n_ids ids; may be empty.
    std::function<void(bool step_graph, int32_t n_kv, int32_t n_past, size_t n_ids)> on_full;
    // Whether a failed step computation ends the run with its status ("<who>: step compute failed
    // (%d, n_past=%d)"); otherwise it ends generation quietly.
    bool step_failure_fails = false;
    // The warning of a transcript cut before end-of-stream: the ids kept and the cache's n_ctx.
    std::function<void(size_t n_ids, int32_t n_ctx)> log_truncated;
    // Whether the cut follows the session's truncated flag (which on_full or an earlier utterance
    // of a batch in turn may have set): no second warning, and 18 while it is set.
    bool sticky_truncation = false;
    // Stores the run's result from its ids (the family's finish_result).
    std::function<void(const std::vector<int32_t> & ids, int64_t decode_start)> finish;
};

// The graph hooks of a single run over a family's builders, which take (context, weights, hparams,
// cache) first: cross(…, T_enc), decoder(…, n_tokens, n_past, T_enc, argmax_mode, flash),
// step(…, n_kv, T_enc, flash); the end-of-stream id is the model's. `prompt_graph` keeps the
// prompt's graph for the dumps.
template <class Model, class PromptGraph, class Cross, class Decoder, class Step>
void set_graph_hooks(DecoderHooks & h, EncDecSession * s, const Model * m, int32_t T_enc, PromptGraph & prompt_graph,
                     Cross cross, Decoder decoder, Step step) {
    h.eos_id = m->hparams.eos_id;
    h.cross_kv = [=](ggml_context * ctx) { return decoder_io(cross(ctx, m->weights, m->hparams, s->cache, T_enc)); };
    h.prompt = [=, &prompt_graph](ggml_context * ctx, int32_t n_tokens, bool argmax_mode) {
        prompt_graph = decoder(ctx, m->weights, m->hparams, s->cache, n_tokens, 0, T_enc, argmax_mode, s->dec_flash);
        return decoder_io(prompt_graph);
    };
    h.token = [=](ggml_context * ctx, int32_t n_past) {
        return decoder_io(decoder(ctx, m->weights, m->hparams, s->cache, 1, n_past, T_enc, true, s->dec_flash));
    };
    h.step = [=](ggml_context * ctx, int32_t n_kv) {
        return step_io(step(ctx, m->weights, m->hparams, s->cache, n_kv, T_enc, s->dec_flash));
    };
}

// The decoder of a single run over s->enc_host with the session's cache ready for it: cross
// pass, prompt pass (the session's last result cleared after it), greedy steps up to
// min(n_ctx - prompt, max_new_tokens) tokens in all, the truncation flag and 18 when the last id
// is not end-of-stream. 13 when aborted.
transcribe_status decode_single(EncDecSession * s, int32_t backend_kind, const RunTexts & texts, const DecoderHooks & h,
                                const std::vector<int32_t> & prompt);

// The tensors of a batched step graph: one entry per utterance in every input.
struct BatchedStepIO {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * token_ids = nullptr;
    ggml_tensor * pos_ids = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * cross_mask = nullptr;
    ggml_tensor * argmax = nullptr;
};

// What a family gives the lock-step batch.
struct BatchHooks {
    const char * who = nullptr;            // "canary run_batch"
    const char * cross_context = nullptr;  // the whole line before " — out of memory."
    const char * cross_alloc = nullptr;    // before " graph allocation failed — out of memory."
    int default_workers = 0;               // default_thread_count's request without a session thread count
    EncoderLimits limits;
    int32_t width = 0;  // the decoder width of the encoder outputs
    int32_t eos_id = -1, vocab_size = 0, max_new_tokens = 0;
    EmptyDecode empty = EmptyDecode::NoResult;
    EncodeLaneFn encode;
    // A batched cache of n slots, kv_cap rows and T_max cross frames, with the family's line when
    // it cannot be made.
    std::function<transcribe_status(EncDecKvCache & kv, int32_t kv_cap, int32_t T_max, int32_t n)> make_cache;
    // The batched cross-KV graph over T_max frames of n utterances.
    std::function<DecoderIO(ggml_context * ctx, int32_t T_max, int32_t n)> cross_kv;
    // The batched step graph over a window of the cache.
    std::function<BatchedStepIO(ggml_context * ctx, int32_t window, int32_t T_max, int32_t n)> step;
    std::function<std::string(const std::vector<int32_t> &)> text;
};

// The lock-step batch of n utterances behind one prompt: the cache capacity (the window that
// holds prompt and budget, within n_ctx), features in parallel, the encoders in turn, one
// batched cross pass, decode_batched_steps from the first window with the single run's budget,
// and the entries. Every utterance gets the ids of its own single run.
transcribe_status run_lockstep_batch(EncDecSession * s, const MelFrontend & frontend, const BatchHooks & h,
                                     const float * const * samples, const int32_t * n_samples, int32_t n,
                                     const std::vector<int32_t> & prompt, int32_t n_ctx);

// A family's session (Canary, Cohere) for its model: threads, cache type, n_ctx (from sessions
// of struct_size 20 on), flash attention in the decoder and, but on Metal, in the encoder.
template <class Session>
transcribe_status init_session(transcribe_model * model, const FamilyDescriptor & family,
                               const transcribe_session_params & params, transcribe_session ** out) {
    if (model == nullptr || out == nullptr || model->descriptor != &family) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<Session>(model);
    s->n_threads = params.n_threads;
    s->kv_type = params.kv_type;
    s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
    s->enc_flash = model->backend_set.primary_kind != BACKEND_KIND_METAL;
    s->dec_flash = true;
    flash_attn_override(s->enc_flash, s->dec_flash);
    *out = s.release();
    return TRANSCRIBE_OK;
}

// The session's result of a run from its ids: decode time, ids, and (for at least one id) the
// text in one segment, kind 0.
void store_result(EncDecSession * s, int64_t decode_start, const std::vector<int32_t> & ids,
                  const std::function<std::string(const std::vector<int32_t> &)> & text);

}  // namespace transcribe::encdec
