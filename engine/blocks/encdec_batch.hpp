// The lock-step batch of the attention encoder-decoder families (Canary, Cohere): features of
// every utterance in parallel, the encoders one after another into host copies, the encoder
// outputs side by side for one batched cross-attention pass, the cross mask, the first window of
// the batched step, and the entries built from the decoded ids.
//
// A lane moves: inactive (no audio or no frame) | active -> encoded (T frames on the host)
//               -> decoded, or inactive with the status that stopped it (too long, encoder failure).
#pragma once

#include "api.hpp"
#include "backend.hpp"
#include "blocks/conformer.hpp"
#include "mel.hpp"
#include "model.hpp"
#include "threads.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace transcribe::encdec {

// The session passes both families run the same way (sessions with `sched` and `n_threads`,
// models with `backend_set`).

// Backends on which a batch runs its utterances in turn: the per-step decode is faster there.
inline bool per_step_backend(int32_t kind) {
    return kind == BACKEND_KIND_UNKNOWN || kind == BACKEND_KIND_CPU || kind == BACKEND_KIND_ACCEL;
}

// Which step graphs a single run decodes through: one for its window of the cache, the token and
// its position inputs, or one built for each token. kChosen: step_graph_loop's rule.
enum class StepGraphs { kChosen, kOnePerWindow, kOnePerToken };
// Test hook: the choice of every family's single run (Whisper, Canary, Cohere) while set.
void set_step_graphs_for_tests(StepGraphs choice);

// Whether a single run decodes through one step graph a window: on GPU-class backends, and on the
// CPU with the step attention op (`flash`), which does not read the cache rows the mask hides.
bool step_graph_loop(int32_t kind, bool flash);

// The flash-attention cache code of a session's kv_type.
inline int kv_code(int32_t kv_type) { return kv_type == 2 ? kFlashKvF16 : kv_type == 1 ? kFlashKvKeep : kFlashKvAuto; }

// The session's scheduler over the model's backends, made on first use (16384 graph nodes, op
// offload on); false when it cannot be made.
template <class Session, class Model>
bool ensure_scheduler(Session * s, Model * m) {
    if (s->sched == nullptr) {
        auto & bs = m->backend_set.backends;
        s->sched = ggml_backend_sched_new(bs.data(), nullptr, static_cast<int>(bs.size()), 16384, false, true);
    }
    return s->sched != nullptr;
}

template <class Session>
bool reset_and_alloc(Session * s, ggml_cgraph * gf) {
    ggml_backend_sched_reset(s->sched);
    return ggml_backend_sched_alloc_graph(s->sched, gf);
}

// The graph allocated on the reset scheduler, else "<what> graph allocation failed — out of
// memory." and 7.
template <class Session>
transcribe_status alloc_graph(Session * s, ggml_cgraph * gf, const char * what) {
    if (reset_and_alloc(s, gf)) return TRANSCRIBE_OK;
    engine_log(LOG_ERROR, "%s graph allocation failed \xE2\x80\x94 out of memory.", what);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// One utterance of a batched call.
struct Lane {
    std::vector<float> features;
    int32_t frames = 0;
    bool active = false;
    std::vector<float> enc;
    int32_t T = 0;
    int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
};

// The features of every utterance on up to `workers` threads (one utterance a thread); a lane
// is active when its audio gave at least one frame. The elapsed microseconds.
int64_t compute_lane_features(const MelFrontend & frontend, const float * const * samples, const int32_t * n_samples,
                              int workers, std::vector<Lane> & lanes);

// Encodes one lane into lane.enc and lane.T, adding its time to encode_us.
using EncodeLaneFn = std::function<transcribe_status(Lane & lane, int64_t & encode_us)>;

// The encoders of the active lanes one after another. A lane whose subsampled length passes
// `max_frames` (when above 0) stops with 17 after "<who>: utterance %d too long — ...", one
// whose encoder fails keeps that status; both drop out. T_max receives the longest output.
// 13 when the abort callback stops it, else 0.
transcribe_status encode_lanes(transcribe_session * session, std::vector<Lane> & lanes, int32_t subsampling,
                               int32_t max_frames, int64_t max_audio_ms, const char * who, const EncodeLaneFn & encode,
                               int64_t & encode_us, int32_t & T_max);

// 1 for each active lane; n_active receives their count.
std::vector<uint8_t> active_flags(const std::vector<Lane> & lanes, int32_t & n_active);

// The active lanes' encoder outputs in slots of T_max x width, zero elsewhere.
std::vector<float> stacked_encoder_out(const std::vector<Lane> & lanes, const std::vector<uint8_t> & active,
                                       int32_t T_max, int32_t width);

// n rows of T_max: 0 over a lane's encoder frames (one frame for an inactive lane), -inf after.
std::vector<ggml_fp16_t> cross_mask(const std::vector<Lane> & lanes, const std::vector<uint8_t> & active, int32_t T_max);

// The first KV window of the batched step: the largest of 64, 32, ..., 1 within kv_cap.
int32_t first_window(int32_t kv_cap);

// The step graph's tensors as decode_batched_steps reads them.
void bind_step(StepGraph & io, ggml_cgraph * graph, ggml_tensor * tokens, ggml_tensor * positions,
               ggml_tensor * kv_rows, ggml_tensor * kq_mask, ggml_tensor * next_tokens);

// Whether an utterance that decoded no id at all has a (empty) result.
enum class EmptyDecode { NoResult, EmptyResult };

struct BatchTimes {
    int64_t features_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
};

// The entries of the batch in order: an inactive lane's status alone; an active lane 0, or 18
// when it was cut (the session marked truncated), with the text of its ids in one segment,
// kind 0, and the stage times shared evenly over the active lanes. The ids move into
// batch_generated.
void push_entries(transcribe_session * session, const std::vector<Lane> & lanes, const std::vector<uint8_t> & active,
                  int32_t n_active, std::vector<std::vector<int32_t>> & outputs, const std::vector<uint8_t> & truncated,
                  const BatchTimes & times, EmptyDecode empty,
                  const std::function<std::string(const std::vector<int32_t> &)> & text,
                  std::vector<std::vector<int32_t>> & batch_generated);

// The TRANSCRIBE_PERF_DEBUG line of a batch: "<who>: n=.. T_enc_max=.. kv_cap=.. prompt=.." and
// the three stage times.
void log_batch_times(const char * who, int32_t n, int32_t T_max, int32_t kv_cap, int32_t prompt,
                     const BatchTimes & times);

}  // namespace transcribe::encdec
