// The lock-step batch of the attention encoder-decoder families; see encdec_batch.hpp.
#include "blocks/encdec_batch.hpp"

#include "api.hpp"
#include "blocks/encdec_attention.hpp"
#include "blocks/step_attention.hpp"
#include "debug.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::encdec {

namespace {
// Shared by the whole process; kChosen leaves the decision to step_graph_loop.
StepGraphs g_step_graphs = StepGraphs::kChosen;
}  // namespace

void set_step_graphs_for_tests(StepGraphs choice) { g_step_graphs = choice; }

// True means one graph serves a whole window of positions, false a new graph for each token. A
// forced choice wins over backend and flash. Otherwise backends outside per_step_backend use
// windows, and a CPU backend does so too when flash is on and step_attention is supported.
bool step_graph_loop(int32_t kind, bool flash) {
    switch (g_step_graphs) {
        case StepGraphs::kOnePerWindow: return true;
        case StepGraphs::kOnePerToken: return false;
        case StepGraphs::kChosen: break;
    }
    return !per_step_backend(kind) || (kind == BACKEND_KIND_CPU && flash && step_attention_supported());
}

// Each worker writes only the lane of its own index, so no lock is needed. The returned time is
// the wall time of the whole parallel section, not a sum over workers.
int64_t compute_lane_features(const MelFrontend & frontend, const float * const * samples, const int32_t * n_samples,
                              int workers, std::vector<Lane> & lanes) {
    const int64_t start = ggml_time_us();
    parallel_for(static_cast<int>(lanes.size()), workers, [&](int i) {
        Lane & lane = lanes[static_cast<size_t>(i)];
        // Missing or failed input is not reported through the return value: the lane just stays
        // inactive, and the later stages skip it.
        if (samples[i] == nullptr || n_samples[i] < 1) return true;
        int32_t mels = 0, frames = 0;
        if (frontend.compute(samples[i], static_cast<uint64_t>(n_samples[i]), lane.features, mels, frames, 1) ==
                TRANSCRIBE_OK &&
            frames >= 1) {
            lane.frames = frames;
            lane.active = true;
        }
        return true;
    });
    return ggml_time_us() - start;
}

// Encodes one lane after another. A lane that is too long or fails keeps its own status and drops
// out while the rest go on; only an abort ends the whole call. T_max covers only lanes that were
// encoded, and stays 0 when there are none.
transcribe_status encode_lanes(transcribe_session * s, std::vector<Lane> & lanes, int32_t subsampling,
                               int32_t max_frames, int64_t max_audio_ms, const char * who, const EncodeLaneFn & encode,
                               int64_t & encode_us, int32_t & T_max) {
    T_max = 0;
    for (size_t i = 0; i < lanes.size(); ++i) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        Lane & lane = lanes[i];
        if (!lane.active) continue;
        const int32_t frames = encdec::subsampled_length(lane.frames, subsampling);
        // The length is predicted from the mel frames, so an oversized utterance is refused before
        // any encoding. 3001 mel frames at subsampling 8 give 1501, 751 and then 376, one too many
        // for a limit of 375. A max_frames of 0 or less turns the check off.
        if (max_frames > 0 && frames > max_frames) {
            engine_log(LOG_ERROR,
                       "%s: utterance %d too long \xE2\x80\x94 %d encoder frames exceed the %d the model supports "
                       "(~%.0f s max). See transcribe_capabilities.max_audio_ms.",
                       who, static_cast<int>(i), frames, max_frames, static_cast<double>(max_audio_ms) / 1000.0);
            lane.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            lane.active = false;
            continue;
        }
        if (const transcribe_status st = encode(lane, encode_us); st != TRANSCRIBE_OK) {
            lane.status = st;
            lane.active = false;
            continue;
        }
        T_max = std::max(T_max, lane.T);
        // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
        std::vector<float>().swap(lane.features);  // only the encoder output is needed from here on
    }
    return TRANSCRIBE_OK;
}

std::vector<uint8_t> active_flags(const std::vector<Lane> & lanes, int32_t & n_active) {
    std::vector<uint8_t> active(lanes.size());
    n_active = 0;
    for (size_t i = 0; i < lanes.size(); ++i) {
        active[i] = lanes[i].active ? 1 : 0;
        n_active += active[i];
    }
    return active;
}

std::vector<float> stacked_encoder_out(const std::vector<Lane> & lanes, const std::vector<uint8_t> & active,
                                       int32_t T_max, int32_t width) {
    // Every lane gets a slot of equal size, inactive ones too, so lane i is always found at i *
    // slot. With T_max = 100 and width 512, lane 2 starts at value 102400. Shorter outputs leave
    // zeros behind them, and an output must not exceed its slot.
    const size_t slot = static_cast<size_t>(T_max) * static_cast<size_t>(width);
    std::vector<float> all(lanes.size() * slot, 0.0f);
    for (size_t i = 0; i < lanes.size(); ++i)
        if (active[i] != 0)
            std::copy(lanes[i].enc.begin(), lanes[i].enc.end(), all.begin() + static_cast<std::ptrdiff_t>(i * slot));
    return all;
}

std::vector<ggml_fp16_t> cross_mask(const std::vector<Lane> & lanes, const std::vector<uint8_t> & active, int32_t T_max) {
    std::vector<ggml_fp16_t> mask(lanes.size() * static_cast<size_t>(T_max), ggml_fp32_to_fp16(-INFINITY));
    for (size_t i = 0; i < lanes.size(); ++i) {
        // An inactive lane keeps one open frame, because a softmax over nothing but minus infinity
        // yields NaN. The min keeps the writes inside the lane's row, also when T_max is 0.
        const int32_t open = std::min(T_max, active[i] != 0 ? lanes[i].T : 1);
        for (int32_t f = 0; f < open; ++f)
            mask[i * static_cast<size_t>(T_max) + static_cast<size_t>(f)] = ggml_fp32_to_fp16(0.0f);
    }
    return mask;
}

// The largest power of two that fits kv_cap, at most 64: a capacity of 448 gives 64 and 50 gives
// 32. A capacity below 1 still gives 1.
int32_t first_window(int32_t kv_cap) {
    for (int32_t w : {64, 32, 16, 8, 4, 2, 1})
        if (w <= kv_cap) return w;
    return 1;
}

void bind_step(StepGraph & io, ggml_cgraph * graph, ggml_tensor * tokens, ggml_tensor * positions,
               ggml_tensor * kv_rows, ggml_tensor * kq_mask, ggml_tensor * next_tokens) {
    io.tokens = tokens;
    io.positions = positions;
    io.kv_rows = kv_rows;
    io.kq_mask = kq_mask;
    io.next_tokens = next_tokens;
    io.graph = graph;
}

// Appends one result per lane in input order, failed lanes included, so results line up with the
// inputs. batch_generated is indexed, not grown, and must already have an entry for every active
// lane.
void push_entries(transcribe_session * s, const std::vector<Lane> & lanes, const std::vector<uint8_t> & active,
                  int32_t n_active, std::vector<std::vector<int32_t>> & outputs, const std::vector<uint8_t> & truncated,
                  const BatchTimes & times, EmptyDecode empty,
                  const std::function<std::string(const std::vector<int32_t> &)> & text,
                  std::vector<std::vector<int32_t>> & batch_generated) {
    // Batch times are split evenly over the active lanes: 900000 us over 3 lanes is 300000 each.
    // The lower bound of 1 avoids dividing by zero when no lane is active.
    const int64_t v = std::max<int32_t>(1, n_active);
    for (size_t i = 0; i < lanes.size(); ++i) {
        BatchResult entry;
        if (active[i] == 0) {
            entry.status = lanes[i].status;
            s->batch_results.push_back(std::move(entry));
            continue;
        }
        // truncated may be shorter than lanes; a missing entry counts as not cut. A cut lane still
        // gets its text below, along with the truncated status.
        const bool cut = i < truncated.size() && truncated[i] != 0;
        entry.status = cut ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
        if (cut) s->truncated = true;
        // An empty decode becomes a result with empty text only if the caller asked for that;
        // otherwise the entry keeps its status and times but gets no segment.
        if (!outputs[i].empty() || empty == EmptyDecode::EmptyResult) {
            entry.text = text(outputs[i]);
            SegmentEntry seg;
            seg.text = entry.text;
            entry.segments.push_back(std::move(seg));
            entry.kind = 0;
            entry.has_result = true;
        }
        entry.mel_us = times.features_us / v;
        entry.encode_us = times.encode_us / v;
        entry.decode_us = times.decode_us / v;
        // The ids are moved out, so this has to come after text() has read them.
        batch_generated[i] = std::move(outputs[i]);
        s->batch_results.push_back(std::move(entry));
    }
}

void log_batch_times(const char * who, int32_t n, int32_t T_max, int32_t kv_cap, int32_t prompt,
                     const BatchTimes & times) {
    // The times are for the whole batch, converted from microseconds, unlike the per-lane shares
    // in push_entries.
    if (!env_flag("TRANSCRIBE_PERF_DEBUG")) return;
    engine_log(LOG_DEBUG,
               "%s: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
               "(serial x%d)  decode=%.1fms (batched)",
               who, n, T_max, kv_cap, prompt, static_cast<double>(times.features_us) / 1000.0,
               static_cast<double>(times.encode_us) / 1000.0, n, static_cast<double>(times.decode_us) / 1000.0);
}

}  // namespace transcribe::encdec
