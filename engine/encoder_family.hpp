// Pieces that encoder-only families (one encoder graph per run, decoding on the host) share:
// the first load steps, the per-run compute context and scheduler with
// their out-of-memory messages, the one-by-one batch fallback and the assembly of a result
// from emitted token ids and encoder frames.
#pragma once

#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "model.hpp"
#include "tokenizer.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace transcribe {

// check_weight_tensor into `slot`; false when the tensor is missing or of the wrong type or shape.
bool bind_weight(ggml_context * ctx, ggml_tensor *& slot, const std::string & name,
                 const std::vector<ggml_type> & types, const std::vector<int64_t> & ne, const char * family);

// A new session of the family's own type for a model of that family, with the thread count and
// KV type of the parameters; 1 for a missing model or out pointer or a model of another family.
template <class Session>
transcribe_status init_encoder_session(transcribe_model * model, const transcribe_session_params & params,
                                       transcribe_session ** out, const FamilyDescriptor & family) {
    if (model == nullptr || out == nullptr || model->descriptor != &family) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<Session>(model);
    s->n_threads = params.n_threads;
    s->kv_type = params.kv_type;
    *out = s.release();
    return TRANSCRIBE_OK;
}

// Replaces ctx with a new metadata-only context of `bytes`; false after "<who>: compute context
// allocation failed — out of memory. ..." when it cannot be made.
bool renew_compute_ctx(ggml_context *& ctx, size_t bytes, const char * who);

// Frees a session's scheduler and compute context (either may be null) and nulls both.
void release_encoder_compute(ggml_backend_sched_t & sched, ggml_context *& compute_ctx);

// Creates the scheduler over the backends when there is none (8192 nodes, op offload on), resets
// it and allocates the graph; 7 after "<who>: scheduler allocation failed — ..." or
// "<who>: encoder graph allocation failed — ...".
transcribe_status alloc_encoder_graph(ggml_backend_sched_t & sched, const BackendSet & backends, ggml_cgraph * graph,
                                      const char * who);

// Uploads 0, 1, ... into an I32 positions input (nothing for null).
void upload_positions(ggml_tensor * positions);

// Every utterance through the family's single run, in order: an entry per utterance (an empty
// one with status 1 for missing or empty audio); 13 when the abort callback stops it, else 0.
transcribe_status run_batch_one_by_one(transcribe_session * session, const float * const * samples,
                                       const int32_t * n_samples, int32_t n, const transcribe_run_params & params,
                                       RunFn run);

// The session's result from emitted ids and their encoder frames: the decoded text with one
// leading space dropped, kind 4, and one token entry per id (its vocabulary piece, frame times at
// period_ms a frame, rounded to whole milliseconds).
void assemble_frame_tokens(transcribe_session * session, const GgufTokenizer & tok, const std::vector<int32_t> & ids,
                           const std::vector<int32_t> & frames, double period_ms);

}  // namespace transcribe
