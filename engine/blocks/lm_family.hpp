// Services of the families whose transcript comes from a language-model decoder (and of the
// encoder-decoder families with the same model defaults): the model defaults and the
// re-creation of a session's graph-building context.
#pragma once

#include "api.hpp"
#include "model.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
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

}  // namespace transcribe
