// Canary-Qwen batches. With decoder flash attention, dumping off and more than one utterance:
// the front ends in parallel, the encoders one after another, one prefill over the right-padded
// prompts and lock-step greedy steps; otherwise the utterances run in turn through the single run.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "canary_qwen/canary_qwen.hpp"
#include "debug.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::canary_qwen {
namespace {

// The progress of one utterance, kept at the same index as its input. It becomes active only after
// its features, encoding and prompt have all succeeded; until then status says what its empty
// result will report.
struct Slot {
    bool active = false;
    // This default covers null or empty samples, a failed front end and a failed encoder, none of
    // which set a status of their own.
    int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> features;
    int32_t frames = 0;
    std::vector<float> enc;
    int32_t T_audio = 0;
    std::vector<int32_t> prompt;
};

// Runs all prompts through the decoder in one pass and returns the first generated token of each
// utterance. Inactive slots keep their place as rows of padding, so an utterance has the same
// index in slots, graph and cache.
transcribe_status prefill(CanaryQwenSession * s, CanaryQwenModel * m, const std::vector<Slot> & slots, int32_t n,
                          int32_t Tb, int32_t T_audio_max, std::vector<int32_t> & first) {
    const CanaryQwenHParams & hp = m->hparams;
    if (recreate_compute_ctx(s->compute_ctx, 32) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    const CanaryQwenBatchedPrefillGraph g = build_prefill_graph_batched(s->compute_ctx, m->weights, hp,
                                                                        s->kv_cache_batched, Tb, T_audio_max, n,
                                                                        s->flash_attn_dec);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_scheduler(s->sched, m->backend_set) || !lm_alloc(s->sched, g.graph))
        return compute_stage(GGML_STATUS_ALLOC_FAILED);
    const size_t T = static_cast<size_t>(Tb), un = static_cast<size_t>(n), D = static_cast<size_t>(hp.dec_hidden);
    const size_t prefix = m->chat.prompt_prefix.size();
    // Padding is id 0, and an inactive slot keeps last row 0, which is still a valid index. The
    // token it yields is meaningless.
    std::vector<int32_t> ids(T * un, 0), last(un, 0), positions(T);
    // The selector is 1 at token rows and 0 where an audio frame takes the place of a token.
    std::vector<float> audio(D * T * un, 0.0f), selector(T * un, 1.0f);
    std::vector<int64_t> rows(T * un);
    for (size_t u = 0; u < un; ++u) {
        // Cache rows restart at 0 for each utterance and are filled before the active test, so
        // inactive slots carry valid indices too.
        for (size_t t = 0; t < T; ++t) rows[u * T + t] = static_cast<int64_t>(t);
        const Slot & slot = slots[u];
        if (!slot.active) continue;
        std::copy(slot.prompt.begin(), slot.prompt.end(), ids.begin() + static_cast<std::ptrdiff_t>(u * T));
        for (size_t k = 0; k < static_cast<size_t>(slot.T_audio); ++k) {
            // Audio sits right after the prompt prefix. With Tb 10, a prefix of 4 and utterance 1,
            // frame 2 lands in row 10 + 4 + 2 = 16.
            const size_t r = u * T + prefix + k;
            std::copy_n(slot.enc.begin() + static_cast<std::ptrdiff_t>(k * D), D,
                        audio.begin() + static_cast<std::ptrdiff_t>(r * D));
            selector[r] = 0.0f;
        }
        // This is the last real token, not the last padded row: a prompt of 8 in a width of 10
        // gives 7.
        last[u] = static_cast<int32_t>(slot.prompt.size()) - 1;
    }
    for (size_t t = 0; t < T; ++t) positions[t] = static_cast<int32_t>(t);
    // One causal mask serves all utterances. Padding is on the right, so it always lies after the
    // real tokens and is hidden from them without a mask per utterance. With T = 3, row 0 hides
    // columns 1 and 2, and row 2 hides none.
    std::vector<ggml_fp16_t> mask(T * T, ggml_fp32_to_fp16(0.0f));
    for (size_t r = 0; r < T; ++r)
        for (size_t k = r + 1; k < T; ++k) mask[r * T + k] = ggml_fp32_to_fp16(-INFINITY);
    // The uploads must follow the allocation above, which gives the input tensors their storage.
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_rows, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.selector, selector.data(), 0, selector.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_rows, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_rows, last.data(), 0, last.size() * sizeof(int32_t));
    if (const int cs = lm_compute(s->sched, s->n_threads, g.graph); cs != GGML_STATUS_SUCCESS) return compute_stage(cs);
    first.assign(un, 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, un * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch_sequential(CanaryQwenSession * s, const float * const * samples,
                                       const int32_t * n_samples, int32_t n, const transcribe_run_params & params) {
    return run_batch_in_turn(s, samples, n_samples, n, params, &run);
}

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params) {
    auto * s = dynamic_cast<CanaryQwenSession *>(session);
    auto * m = s != nullptr ? dynamic_cast<CanaryQwenModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || m == nullptr ||
        m->backend_set.backends.empty() || !m->frontend.has_value())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (!s->flash_attn_dec || dump_enabled() || n == 1) return run_batch_sequential(s, samples, n_samples, n, params);
    dump_init();
    const CanaryQwenHParams & hp = m->hparams;
    const size_t un = static_cast<size_t>(n);
    const int32_t cap = lm_context_limit(hp.dec_max_positions, s->n_ctx);
    std::vector<Slot> slots(un);

    // Front ends in parallel.
    const int workers = s->n_threads >= 1 ? s->n_threads : default_thread_count(8);
    int64_t t0 = ggml_time_us();
    // Each call writes only to its own slot, so no lock is needed. A failure leaves frames at 0,
    // and the encoder loop skips that slot.
    parallel_for(n, workers, [&](int i) {
        Slot & slot = slots[static_cast<size_t>(i)];
        if (samples[i] == nullptr || n_samples[i] < 1) return true;
        int32_t mels = 0, frames = 0;
        if (m->frontend->compute(samples[i], static_cast<uint64_t>(n_samples[i]), slot.features, mels, frames, 1) ==
            TRANSCRIBE_OK)
            slot.frames = frames;
        return true;
    });
    // This is the elapsed time of the whole parallel stage, not the sum over the workers.
    const int64_t mel_us = ggml_time_us() - t0;

    // Encoders in turn, then the prompts.
    int64_t enc_us = 0;
    // T_audio_max starts at 1 so that the prefill graph is not given a zero audio length.
    int32_t Tb = 0, T_audio_max = 1, n_active = 0;
    for (size_t u = 0; u < un; ++u) {
        // An abort here returns before this call has added any batch result.
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        Slot & slot = slots[u];
        if (slot.frames < 1) continue;
        if (encode_one_to_host(s, m, slot.features.data(), slot.frames, slot.enc, slot.T_audio, enc_us) !=
            TRANSCRIBE_OK)
            continue;
        slot.prompt = build_prompt(*m, slot.T_audio);
        const int32_t T_prompt = static_cast<int32_t>(slot.prompt.size());
        // The full generation budget must fit after the prompt. If the budget were 100 and the cap
        // 1000, a 900-token prompt would pass and a 901-token one would be refused.
        const int32_t need = T_prompt + kGenerationBudget;
        if (need > cap) {
            engine_log(LOG_ERROR,
                       "canary_qwen run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room "
                       "for output within the %d-token context (need %d). Shorten the audio (see "
                       "transcribe_capabilities.max_audio_ms) or split it.",
                       static_cast<int>(u), slot.T_audio, T_prompt - slot.T_audio, cap, need);
            slot.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        slot.active = true;
        // Only accepted utterances widen the batch. Since each passed the check above, Tb plus the
        // budget also stays within cap.
        Tb = std::max(Tb, T_prompt);
        T_audio_max = std::max(T_audio_max, slot.T_audio);
        ++n_active;
    }
    s->batch_generated.assign(un, {});
    if (n_active == 0) {
        // The call itself succeeds even though no utterance did; each failure is reported in its
        // own entry, in input order.
        for (const Slot & slot : slots) s->batch_results.push_back(empty_entry(slot.status));
        return TRANSCRIBE_OK;
    }

    const int32_t n_ctx = cache_window(Tb + kGenerationBudget, cap);
    causal_lm::KvCache & kv = s->kv_cache_batched;
    // The cache is sized by n, inactive slots included, and is reused only if both the batch size
    // and the window match.
    if (kv.buffer != nullptr && s->batched_n == n && s->batched_ctx == n_ctx) {
        ggml_backend_buffer_clear(kv.buffer, 0);
    } else {
        causal_lm::kv_free(kv);
        // The recorded sizes are cleared before allocating and set again only on success, so they
        // do not describe a cache that failed to allocate.
        s->batched_n = s->batched_ctx = 0;
        if (!causal_lm::kv_init_batched(kv, m->primary_backend, n_ctx, hp.dec_n_kv_heads, hp.dec_head_dim,
                                        hp.dec_n_layers, n, lm_kv_type(s->kv_type))) {
            engine_log(LOG_ERROR,
                       "canary_qwen run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
                       "memory. Lower transcribe_session_params.n_ctx or the batch size.",
                       n_ctx, n);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        s->batched_n = n;
        s->batched_ctx = n_ctx;
    }

    std::vector<int32_t> first;
    ORVI_ENGINE_TRY(prefill(s, m, slots, n, Tb, T_audio_max, first));
    // The step graph takes over the compute context, so the prefill graph must not be used after
    // this. Its only output still needed, the first tokens, is already in host memory.
    if (recreate_compute_ctx(s->compute_ctx, 16) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    const CanaryQwenBatchedStepGraph sg =
        build_step_graph_batched(s->compute_ctx, m->weights, hp, kv, n_ctx, n, s->flash_attn_dec);
    if (sg.step.graph == nullptr || sg.step.next_tokens == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The scheduler was set up during prefill, which therefore has to run first.
    if (!lm_alloc(s->sched, sg.step.graph)) return compute_stage(GGML_STATUS_ALLOC_FAILED);
    LmBatchDecode d;
    const int st = decode_lm_batch(
        s, s->sched, sg.step, n_ctx, hp.eos_id, kGenerationBudget, hp.vocab_size, slots, first,
        [](const auto & slot) { return slot.active ? static_cast<int32_t>(slot.prompt.size()) : -1; }, d);
    auto & [outputs, steps, loop_us, truncated] = d;
    if (st != 0) return static_cast<transcribe_status>(st);

    // Stage times are split evenly over the active utterances: 300 us over three gives 100 each.
    // Front-end time spent on a refused utterance is thus carried by the others.
    const int64_t v = std::max(1, n_active);
    for (size_t u = 0; u < un; ++u) {
        if (!slots[u].active) {
            s->batch_results.push_back(empty_entry(slots[u].status));
            continue;
        }
        std::vector<int32_t> ids = outputs[u];
        // At most one closing end token is removed, before decoding, so neither the text nor the
        // stored ids contain it.
        if (!ids.empty() && ids.back() == hp.eos_id) ids.pop_back();
        BatchResult e;
        e.text = m->tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
        SegmentEntry seg;
        seg.text = e.text;
        // One segment spans the whole audio: 48000 samples at 16000 Hz end at 3000 ms. Widening
        // before the multiplication matters, as a 32-bit product would overflow beyond 2147483
        // samples.
        seg.t1_ms = static_cast<int64_t>(n_samples[u]) * 1000 / (hp.sample_rate > 0 ? hp.sample_rate : 16000);
        e.segments.push_back(std::move(seg));
        e.kind = 0;
        e.has_result = true;
        e.status = TRANSCRIBE_OK;
        // A truncated utterance keeps its text and counts as a result, with the status marking it.
        // One such utterance sets the flag for the whole session.
        if (u < truncated.size() && truncated[u] != 0) {
            e.status = TRANSCRIBE_ERR_TRUNCATED;
            s->truncated = true;
        }
        e.mel_us = mel_us / v;
        e.encode_us = enc_us / v;
        e.decode_us = loop_us / v;
        s->batch_generated[u] = std::move(ids);
        s->batch_results.push_back(std::move(e));
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary_qwen
