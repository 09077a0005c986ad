// Granite speech batched run: front ends in parallel, encoder and projector per utterance, then
// one prefill graph and one step graph over all utterances with a batched KV cache; or, when
// batching cannot apply, the utterances in turn through the single run.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "granite/granite.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::granite {
namespace {

// Holds what one utterance gathers on its way through the batch. A slot keeps its index even when
// it fails, so the rows of the graphs and the results stay lined up with the input. `valid` turns
// true once encoding and the length check have both passed. `status` starts as the
// invalid-argument error, which is what a failed front end or encoder reports without setting
// anything.
struct Slot {
    bool valid = false;
    int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> features;
    int32_t frames = 0;
    std::vector<float> emb;
    int32_t n_audio = 0;
    std::vector<int32_t> ids;
    int32_t T_prompt = 0;
};

// Lays the prompts out as B rows of T_max tokens, each starting at column 0 and padded on the
// right, runs them through one graph and returns in `first` the token chosen after each prompt.
// The batched KV cache must already be allocated for B sequences and at least T_max columns, as
// the graph builder refuses anything else.
transcribe_status prefill_batch(GraniteSession * s, const GraniteModel & m, const std::vector<Slot> & slots,
                                const std::vector<int32_t> & prefix, int32_t T_max, int32_t n_audio_max,
                                std::vector<int32_t> & first) {
    const Hparams & hp = m.hparams;
    const int32_t B = static_cast<int32_t>(slots.size());
    if (recreate_compute_ctx(s->compute_ctx, 64) != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "granite run_batch: prefill compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const PrefillBatchGraph g = build_prefill_graph_batched(s->compute_ctx, m.weights, hp, s->kv_cache_batched, T_max,
                                                            n_audio_max, B, s->flash_attn_dec);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, g.graph)) {
        engine_log(LOG_ERROR, "granite run_batch: batched prefill graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const size_t T = static_cast<size_t>(T_max), un = static_cast<size_t>(B);
    const size_t h = static_cast<size_t>(hp.dec_hidden_size), n_prefix = prefix.size();
    // Zero is the padding id, and also the `last` index of an invalid slot, so such a row still
    // reads an existing position.
    std::vector<int32_t> ids(T * un, 0), last(un, 0), positions(T);
    // These defaults describe a text row: selector 1 keeps the token embedding and zero audio adds
    // nothing to it. The loop below overwrites just the audio rows.
    std::vector<float> audio(h * T * un, 0.0f), selector(T * un, 1.0f);
    std::vector<int64_t> rows(T * un);
    for (size_t j = 0; j < un; ++j) {
        // Filled before the validity test, because the graph writes cache rows for the whole batch
        // and an invalid slot needs usable indices too.
        for (size_t t = 0; t < T; ++t) rows[j * T + t] = static_cast<int64_t>(t);
        const Slot & slot = slots[j];
        if (!slot.valid) continue;
        std::copy(slot.ids.begin(), slot.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(j * T));
        for (int32_t a = 0; a < slot.n_audio; ++a) {
            // Row of audio token a in the flattened batch. With T = 10, a prefix of 3, j = 1 and a
            // = 2, this is 10 + 3 + 2 = 15.
            const size_t r = j * T + n_prefix + static_cast<size_t>(a);
            std::copy_n(slot.emb.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(a) * h), h,
                        audio.begin() + static_cast<std::ptrdiff_t>(r * h));
            // Cancels the embedding of the placeholder id, leaving the projector row alone in this
            // place.
            selector[r] = 0.0f;
        }
        // Index within the utterance's own row, not in the flattened batch: a prompt of 7 tokens
        // gives 6, wherever the padding ends.
        last[j] = slot.T_prompt - 1;
    }
    for (size_t t = 0; t < T; ++t) positions[t] = static_cast<int32_t>(t);
    // One causal mask serves the whole batch. Since padding lies to the right, a real token at q
    // sees columns 0 to q and so never a padded one. For T = 3 the first row is 0, -inf, -inf and
    // the last is all zeros. Padding on the left would need a mask and positions per utterance.
    std::vector<ggml_fp16_t> mask(T * T, ggml_fp32_to_fp16(0.0f));
    for (size_t q = 0; q < T; ++q)
        for (size_t k = q + 1; k < T; ++k) mask[q * T + k] = ggml_fp32_to_fp16(-INFINITY);
    // The inputs can be written only now, since the tensors have no backend memory before the
    // scheduler has allocated the graph.
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.selector, selector.data(), 0, selector.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last, last.data(), 0, last.size() * sizeof(int32_t));
    if (const int cs = lm_compute(s->sched, s->n_threads, g.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "granite run_batch: batched prefill compute failed");
        return compute_stage(cs);
    }
    // An entry of an invalid slot is computed from padding and means nothing; the decode loop
    // learns from the slot itself to pass over it.
    first.assign(un, 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, un * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch_sequential(GraniteSession * s, const float * const * samples, const int32_t * n_samples,
                                       int32_t n, const transcribe_run_params & params) {
    return run_batch_in_turn(s, samples, n_samples, n, params, &run);
}

// Errors split in two kinds. Bad arguments, an abort, failed allocation or failed compute end the
// whole call, while an utterance that cannot be read, encoded or fitted gets its own error entry
// and the rest go on. When the batched path succeeds, it has appended one entry per utterance to
// `batch_results`, in input order.
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params) {
    auto * s = dynamic_cast<GraniteSession *>(session);
    auto * m = s != nullptr ? dynamic_cast<GraniteModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || m == nullptr ||
        m->backend_set.backends.empty() || !m->frontend.has_value())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    dump_init();
    // The batched graph builders reject a decoder without flash attention, so that case must leave
    // here.
    if (!s->flash_attn_dec || dump_enabled() || n < 2) return run_batch_sequential(s, samples, n_samples, n, params);
    const Hparams & hp = m->hparams;
    const size_t un = static_cast<size_t>(n);

    std::vector<int32_t> prefix, suffix;
    // The prompt depends on the run parameters and not on the audio, so one prefix and suffix
    // serve all utterances.
    if (build_prompt(*m, &params, prefix, suffix) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int32_t limit = lm_context_limit(hp.dec_max_position_embeddings, s->n_ctx);

    std::vector<Slot> slots(un);
    const int workers = s->n_threads >= 1 ? s->n_threads : default_thread_count(8);
    int64_t t0 = ggml_time_us();
    // Each task writes only to its own slot, so no lock is needed. A failure sets `frames` to 0,
    // which makes the encoder loop skip the slot, and the task still returns true.
    parallel_for(n, workers, [&](int i) {
        Slot & slot = slots[static_cast<size_t>(i)];
        if (samples[i] != nullptr && n_samples[i] > 0 &&
            stack_mel_frames(*m->frontend, samples[i], n_samples[i], 1, slot.features, slot.frames, "granite") !=
                TRANSCRIBE_OK)
            slot.frames = 0;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;

    int64_t enc_us = 0;
    int32_t T_max = 0, n_audio_max = 1, n_valid = 0;
    for (size_t j = 0; j < un; ++j) {
        // Checked before each encoder run; an abort here leaves before any result has been
        // appended.
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        Slot & slot = slots[j];
        if (slot.frames < 1) continue;
        if (encode_one(s, *m, slot.features, slot.frames, slot.emb, slot.n_audio, &enc_us, "encode_one") !=
                TRANSCRIBE_OK ||
            slot.n_audio <= 0)
            continue;
        slot.ids = prefix;
        // The audio places are filled with id 0, whose embedding the selector later cancels. A
        // prefix of 5, 30 audio rows and a suffix of 10 give T_prompt = 45.
        slot.ids.resize(prefix.size() + static_cast<size_t>(slot.n_audio), 0);
        slot.ids.insert(slot.ids.end(), suffix.begin(), suffix.end());
        slot.T_prompt = static_cast<int32_t>(slot.ids.size());
        // The whole generation budget must fit behind the prompt. With a limit of 2048, a prompt
        // of 1792 passes (1792 + 256 = 2048) and one of 1793 is refused.
        if (slot.T_prompt + kGenerationBudget > limit) {
            engine_log(LOG_ERROR,
                       "granite run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                       "output within the %d-token context (need %d). Shorten the audio (see "
                       "transcribe_capabilities.max_audio_ms) or split it.",
                       static_cast<int>(j), slot.n_audio, slot.T_prompt - slot.n_audio, limit,
                       slot.T_prompt + kGenerationBudget);
            slot.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        // Reached only by utterances that will be decoded, so a refused long one does not widen
        // the graphs or the cache for the others.
        slot.valid = true;
        T_max = std::max(T_max, slot.T_prompt);
        n_audio_max = std::max(n_audio_max, slot.n_audio);
        ++n_valid;
    }
    s->batch_generated.assign(un, {});
    if (n_valid == 0) {
        for (const Slot & slot : slots) s->batch_results.push_back(empty_entry(slot.status));
        return TRANSCRIBE_OK;
    }

    const int32_t n_kv = lm_batch_capacity(T_max, kGenerationBudget, limit);
    causal_lm::KvCache & kv = s->kv_cache_batched;
    // The cache is reused only on an exact match of both sizes, as the graphs demand a sequence
    // count equal to the batch. Clearing it removes the keys and values of the previous batch.
    if (kv.buffer != nullptr && s->batched_n == n && s->batched_ctx == n_kv) {
        ggml_backend_buffer_clear(kv.buffer, 0);
    } else {
        causal_lm::kv_free(kv);
        // Reset before the allocation, so that a failure does not leave the session recording the
        // shape of a freed cache.
        s->batched_n = s->batched_ctx = 0;
        if (!causal_lm::kv_init_batched(kv, m->primary_backend, n_kv, hp.dec_n_kv_heads, hp.dec_head_dim,
                                        hp.dec_n_layers, n, lm_kv_type(s->kv_type))) {
            engine_log(LOG_ERROR,
                       "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of memory.",
                       n_kv, n);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        s->batched_n = n;
        s->batched_ctx = n_kv;
    }

    t0 = ggml_time_us();
    std::vector<int32_t> first;
    ORVI_ENGINE_TRY(prefill_batch(s, *m, slots, prefix, T_max, n_audio_max, first));
    const int64_t prefill_us = ggml_time_us() - t0;

    // The prefill graph is finished with: its tokens are in host memory in `first`, and its keys
    // and values live in the cache, outside this context.
    if (recreate_compute_ctx(s->compute_ctx, 32) != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "granite run_batch: step compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const StepGraph sg = build_step_graph_batched(s->compute_ctx, m->weights, hp, kv, n_kv, n, s->flash_attn_dec);
    if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, sg.graph)) {
        engine_log(LOG_ERROR, "granite run_batch: batched step graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    LmBatchDecode d;
    // One step past the budget tells, as in the single run, whether the last kept token ends the answer.
    const int st = decode_lm_batch(
        s, s->sched, sg, n_kv, hp.eos_id, kGenerationBudget + 1, hp.dec_vocab_size, slots, first,
        [](const auto & slot) { return slot.valid ? slot.T_prompt : -1; }, d);
    auto & [outputs, steps, loop_us, truncated] = d;
    if (st != 0) return static_cast<transcribe_status>(st);

    int32_t longest = 0;
    for (const auto & o : outputs) longest = std::max(longest, static_cast<int32_t>(o.size()));
    if (env_flag("TRANSCRIBE_PERF_DEBUG"))
        engine_log(LOG_DEBUG,
                   "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                   "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
                   n, n_kv, longest, T_max, n_audio_max, static_cast<double>(mel_us) / 1000.0,
                   static_cast<double>(enc_us) / 1000.0, n, static_cast<double>(prefill_us) / 1000.0,
                   static_cast<double>(loop_us) / 1000.0,
                   longest >= 1 ? static_cast<double>(loop_us) / 1000.0 / longest : 0.0);

    const bool word_ts = params.timestamps == 3;
    for (size_t j = 0; j < un; ++j) {
        if (!slots[j].valid) {
            s->batch_results.push_back(empty_entry(slots[j].status));
            continue;
        }
        std::vector<int32_t> ids = outputs[j];
        // The end token must go before the cut. If token 257 is the end token, removing it leaves
        // a complete answer of 256; if it is an ordinary token, the resize drops it.
        if (!ids.empty() && ids.back() == hp.eos_id) ids.pop_back();
        if (ids.size() > static_cast<size_t>(kGenerationBudget)) ids.resize(static_cast<size_t>(kGenerationBudget));
        BatchResult e;
        finish_result(*m, ids, n_samples[j], word_ts, e.text, e.kind, e.words, e.segments);
        e.has_result = true;
        e.status = TRANSCRIBE_OK;
        // A truncated utterance keeps its text and still counts as a result; only its status, and
        // the flag of the session, tell that the answer was cut.
        if (j < truncated.size() && truncated[j] != 0) {
            e.status = TRANSCRIBE_ERR_TRUNCATED;
            s->truncated = true;
        }
        // The work was shared, so each decoded utterance is charged an equal part: 900 us over 3
        // valid slots is 300 us each. Failed slots are not counted in the divisor.
        e.mel_us = mel_us / n_valid;
        e.encode_us = enc_us / n_valid;
        e.decode_us = loop_us / n_valid;
        s->batch_generated[j] = std::move(ids);
        s->batch_results.push_back(std::move(e));
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite
