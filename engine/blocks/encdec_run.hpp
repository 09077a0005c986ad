// The single-utterance run of the attention encoder-decoder families (Canary, Cohere): features
// and the encoder into the session's host copy, then the cross keys and values, the prompt pass,
// the greedy first token, the autoregressive steps through the session's cache (one step graph a
// window, or a graph a token, as step_graph_loop says), the stop rules and the stored result. The
// family gives its graph builders (as views of the tensors the run fills and reads), its texts
// and its stop behaviour.
//
// A decode moves: cross keys and values -> prompt pass -> steps, until the end-of-stream id, the
// budget or a full window -> result stored (aborts and step failures store the ids so far).
#pragma once

#include "api.hpp"
#include "blocks/encdec_attention.hpp"
#include "mel.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The tensors of a single step graph over a window of the cache.
struct StepIO {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * token_id = nullptr;
    ggml_tensor * pos_id = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * argmax = nullptr;
};

// A family's own wording of the run's log lines. `who` ("canary run") prefixes the lines both
// word alike; the context texts are whole lines before " — out of memory.", the allocation texts
// what stands before " graph allocation failed — out of memory.".
struct RunTexts {
    const char * who = nullptr;
    const char * encoder_context = nullptr;
    const char * encoder_compute = nullptr;  // before " compute failed (%d)"
    const char * cross_context = nullptr;
    const char * cross_alloc = nullptr;
    const char * prompt_context = nullptr;
    const char * prompt_alloc = nullptr;
    const char * step_context = nullptr;
};

// What a family gives the encoder of a single run.
struct EncoderHooks {
    const MelFrontend * frontend = nullptr;
    int32_t d_model = 0;  // the relative-position table's width
    int32_t subsampling = 0, max_frames = 0;
    int64_t max_audio_ms = 0;
    // Builds the encoder graph for n mel frames in the session's compute context.
    std::function<EncoderIO(ggml_context * ctx, int32_t n_frames)> build;
    // The family's encoder taps, after the graph computed with dumps on.
    std::function<void()> dump;
};

// Features, the length check and the encoder of one utterance into s->enc_host, with the
// frontend, encoder and feature times; T_enc receives the encoder frames.
transcribe_status encode_single(EncDecSession * s, transcribe_model * m, const RunTexts & texts, const EncoderHooks & h,
                                const float * samples, int32_t n_samples, int32_t & T_enc);

// The encoder of one prepared utterance into `out` (the batch's encoders), its time added to
// encode_us; failures answer their status without a line but for the context.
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

// The decoder of a single run over s->enc_host with the session's cache ready
// for it: cross pass, prompt pass (the session's last result cleared after it), greedy steps up
// to min(n_ctx - prompt, max_new_tokens) tokens in all, the truncation flag and 18 when the last
// id is not end-of-stream. 13 when aborted.
transcribe_status decode_single(EncDecSession * s, int32_t backend_kind, const RunTexts & texts, const DecoderHooks & h,
                                const std::vector<int32_t> & prompt);

// The session's result of a run from its ids: decode time, ids, and (for at least one id) the
// text in one segment, kind 0.
void store_result(EncDecSession * s, int64_t decode_start, const std::vector<int32_t> & ids,
                  const std::function<std::string(const std::vector<int32_t> &)> & text);

}  // namespace transcribe::encdec
