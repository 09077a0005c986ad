// Shared pieces of the encoder-only families; see encoder_family.hpp.
#include "encoder_family.hpp"

#include "backend.hpp"
#include "gguf_kv.hpp"

#include <cmath>
#include <numeric>

namespace transcribe {
namespace {

// Carries out the steps around an encoder-only family's own graph. A run gets a fresh compute
// context, the graph built in it receives memory from the scheduler, inputs such as positions are
// then written, and emitted ids with their frames become the session's result. Scheduler and
// context are passed by reference, so the scheduler can serve run after run until
// release_encoder_compute nulls both. Uploads must follow allocation, because tensors of a
// metadata-only context have no data before it.
constexpr const char * kSplit = "Split long audio into shorter segments (see transcribe_capabilities.max_audio_ms).";

}  // namespace

bool bind_weight(ggml_context * ctx, ggml_tensor *& slot, const std::string & name,
                 const std::vector<ggml_type> & types, const std::vector<int64_t> & ne, const char * family) {
    WeightBinder binder{ctx, family};
    return binder.bind(slot, name, types, ne);
}

// The old context is freed first, so tensors and graphs made in it are dead from here on, even
// when the new one fails and ctx ends up null.
bool renew_compute_ctx(ggml_context *& ctx, size_t bytes, const char * who) {
    if (ctx != nullptr) ggml_free(ctx);
    ggml_init_params ip{bytes, nullptr, true};
    ctx = ggml_init(ip);
    if (ctx == nullptr)
        engine_log(LOG_ERROR, "%s: compute context allocation failed \xE2\x80\x94 out of memory. %s", who, kSplit);
    return ctx != nullptr;
}

void release_encoder_compute(ggml_backend_sched_t & sched, ggml_context *& compute_ctx) {
    release_backend_sched(sched);
    sched = nullptr;
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
}

transcribe_status alloc_encoder_graph(ggml_backend_sched_t & sched, const BackendSet & backends, ggml_cgraph * graph,
                                      const char * who) {
    if (sched == nullptr) {
        std::vector<ggml_backend_t> bs = backends.backends;
        sched = ggml_backend_sched_new(bs.data(), nullptr, static_cast<int>(bs.size()), 8192, false, true);
        if (sched == nullptr) {
            engine_log(LOG_ERROR, "%s: scheduler allocation failed \xE2\x80\x94 out of memory. %s", who, kSplit);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    // A kept scheduler still holds the previous run's allocation, which has to be dropped before
    // it can take another graph.
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, graph)) {
        engine_log(LOG_ERROR, "%s: encoder graph allocation failed \xE2\x80\x94 out of memory. %s", who, kSplit);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

void upload_positions(ggml_tensor * positions) {
    if (positions == nullptr) return;
    std::vector<int32_t> p(static_cast<size_t>(ggml_nelements(positions)));
    std::iota(p.begin(), p.end(), 0);
    ggml_backend_tensor_set(positions, p.data(), 0, p.size() * sizeof(int32_t));
}

transcribe_status run_batch_one_by_one(transcribe_session * s, const float * const * samples,
                                       const int32_t * n_samples, int32_t n, const transcribe_run_params & params,
                                       RunFn run) {
    for (int32_t i = 0; i < n; ++i) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        BatchResult entry;
        // A missing or empty clip still gets its entry, so results stay aligned with the inputs:
        // three clips with an empty second one give three entries, the middle one invalid. A
        // failing run is recorded with its status and does not itself end the loop.
        if (samples[i] != nullptr && n_samples[i] >= 1) {
            clear_session_result(s);
            const transcribe_status st = run(s, samples[i], n_samples[i], params);
            snapshot_batch_result(s, entry, st);
        } else {
            entry.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        s->batch_results.push_back(std::move(entry));
    }
    return TRANSCRIBE_OK;
}

void assemble_frame_tokens(transcribe_session * s, const GgufTokenizer & tok, const std::vector<int32_t> & ids,
                           const std::vector<int32_t> & frames, double period_ms) {
    std::string text = ids.empty() ? std::string() : tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    s->text = std::move(text);
    s->has_result = true;
    s->kind = 4;
    s->tokens.clear();
    s->tokens.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        TokenEntry e;
        e.id = ids[i];
        e.text = tok.id_to_piece(e.id);
        // At 12.5 ms a frame, frame 3 runs from 37.5 to 50 ms and is stored as 38 to 50; frame 4
        // starts from the same product, so neighbours meet without a gap. `frames` must be at
        // least as long as `ids`.
        e.t0_ms = std::llround(frames[i] * period_ms);
        e.t1_ms = std::llround((frames[i] + 1) * period_ms);
        e.word = -1;
        s->tokens.push_back(std::move(e));
    }
}

}  // namespace transcribe
