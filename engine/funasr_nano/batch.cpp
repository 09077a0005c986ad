// FunASR-Nano batches: front ends in parallel, encoder and adaptor one utterance after another,
// then one prefill graph and lock-step greedy steps over all utterances (decoder flash attention
// on, no dumping, two or more utterances); otherwise the utterances run in turn through the
// single run.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "funasr_nano/funasr_nano.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::funasr_nano {
namespace {

// Transcribes several utterances with one shared decoder pass. prepare_slots fills a slot per
// utterance, run_batch sizes the shared key-value cache from the valid ones, prefill_batch writes
// the prompts into that cache and yields the first tokens, and a step graph over the same cache
// decodes the rest. Index j means the same utterance in slots, graph inputs, outputs and results,
// so a failed one keeps its place as an invalid slot. An error in a shared stage ends the call
// before results are added.
struct Slot {
    bool valid = false;
    // Used for the result entry while `valid` is false; a valid slot's entry gets its status from
    // decoding instead.
    int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> features;
    int32_t T_lfr = 0;
    std::vector<float> audio;
    int32_t T_audio = 0;
    std::vector<int32_t> prompt;
    // Position in `prompt` where the T_audio audio rows begin. T_prompt counts text and audio
    // positions together.
    int32_t prefix_len = 0;
    int32_t T_prompt = 0;
};

// Pads every prompt at its end to T_max, runs them as one graph and returns the argmax token after
// each prompt's last real position. An invalid slot still takes up a column of filler, and its
// entry in `first` has no meaning.
transcribe_status prefill_batch(FunAsrNanoSession * s, FunAsrNanoModel & m, const std::vector<Slot> & slots,
                                int32_t n, int32_t T_max, int32_t A_max, std::vector<int32_t> & first) {
    const FunAsrNanoHparams & hp = m.hparams;
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    recreate_compute_ctx(s->compute_ctx, 32);
    const BatchedPrefillGraph g = build_prefill_graph_batched(s->compute_ctx, m.weights, hp, s->kv_cache_batched,
                                                              T_max, A_max, n, s->flash_attn_dec);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, g.graph)) return compute_stage(GGML_STATUS_ALLOC_FAILED);
    const size_t T = static_cast<size_t>(T_max), un = static_cast<size_t>(n), h = static_cast<size_t>(hp.dec_hidden_size);
    std::vector<int32_t> ids(T * un, 0), last(un, 0);
    // Weight 1 marks a position that uses its token, 0 one that uses its audio row. Padding keeps
    // weight 1 with token 0.
    std::vector<float> audio(h * T * un, 0.0f), weights(T * un, 1.0f);
    std::vector<int64_t> rows(T * un);
    for (size_t j = 0; j < un; ++j) {
        // Rows restart for each utterance: two utterances with T = 3 give 0, 1, 2, 0, 1, 2. They
        // are set before the validity test because the graph covers invalid slots too.
        for (size_t t = 0; t < T; ++t) rows[j * T + t] = static_cast<int64_t>(t);
        const Slot & slot = slots[j];
        if (!slot.valid) continue;
        std::copy(slot.prompt.begin(), slot.prompt.end(), ids.begin() + static_cast<std::ptrdiff_t>(j * T));
        for (int32_t i = 0; i < slot.T_audio; ++i) {
            // With T = 8, utterance 1, prefix_len 3 and audio row 2, r is 8 + 5 = 13, and that
            // row's h values start at 13 * h.
            const size_t r = j * T + static_cast<size_t>(slot.prefix_len + i);
            std::copy_n(slot.audio.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * h), h,
                        audio.begin() + static_cast<std::ptrdiff_t>(r * h));
            weights[r] = 0.0f;
        }
        // Prompts of 5 and 8 tokens padded to 8 read their first token at positions 4 and 7, not
        // at the padded end.
        last[j] = slot.T_prompt - 1;
    }
    const std::vector<int32_t> positions = lm_positions(T_max);
    // One mask serves all utterances because the padding follows the prompt: under a causal mask a
    // real position does not look at what comes after it.
    const std::vector<ggml_fp16_t> mask = lm_causal_mask(T_max);
    // Inputs are written after lm_alloc, since the graph's tensors have no memory before it.
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.weights, weights.data(), 0, weights.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    if (const int cs = lm_compute(s->sched, s->n_threads, g.graph); cs != GGML_STATUS_SUCCESS) return compute_stage(cs);
    first.assign(un, 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, un * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

// Front end, encoder, adaptor and prompt of every utterance into its slot; 13 when aborted (the
// callback is asked before the front ends and before each utterance's encoder and adaptor).
transcribe_status prepare_slots(FunAsrNanoSession * s, FunAsrNanoModel & m, const float * const * samples,
                                const int32_t * counts, int32_t n, const transcribe_run_params & params,
                                std::vector<Slot> & slots, int64_t & mel_us, int64_t & enc_us) {
    const FunAsrNanoHparams & hp = m.hparams;
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    const int workers = s->n_threads >= 1 ? s->n_threads : default_thread_count(8);
    const int64_t t0 = ggml_time_us();
    // Each task writes just its own slot and the front end is read-only during compute, so no lock
    // is needed. A refused clip keeps T_lfr at 0 and is passed over below.
    parallel_for(n, workers, [&](int i) {
        Slot & slot = slots[static_cast<size_t>(i)];
        if (samples[i] == nullptr || counts[i] < 1) return true;
        const int32_t rows = m.frontend->compute(samples[i], static_cast<uint64_t>(counts[i]), slot.features);
        if (rows >= 1) slot.T_lfr = rows;
        return true;
    });
    mel_us = ggml_time_us() - t0;
    const int32_t limit = lm_context_limit(hp.dec_max_position_embeddings, s->n_ctx);
    for (int32_t i = 0; i < n; ++i) {
        Slot & slot = slots[static_cast<size_t>(i)];
        if (slot.T_lfr < 1) continue;
        const transcribe_status st = encode_utterance(s, m, slot.features, slot.T_lfr, enc_us, "funasr_nano run_batch");
        // An abort ends the whole batch, while another failure leaves just this slot invalid and
        // the loop goes on.
        if (st == TRANSCRIBE_ERR_ABORTED) return st;
        if (st != TRANSCRIBE_OK) continue;
        slot.T_audio = audio_token_count(slot.T_lfr, hp.use_low_frame_rate);
        // Copied out of the session because the next utterance goes through the encoder on that
        // same session.
        slot.audio = s->audio_rows;
        if (build_prompt(m.tok, m.chat, params.language, params.itn == 2, slot.T_audio, slot.prompt,
                         slot.prefix_len) != TRANSCRIBE_OK)
            continue;
        slot.T_prompt = static_cast<int32_t>(slot.prompt.size());
        // Room for the full generation budget is required up front. If the budget were 200 and the
        // limit 1,000, a prompt of 800 would pass and one of 801 would be refused.
        if (slot.T_prompt + kGenerationBudget > limit) {
            engine_log(LOG_ERROR,
                       "funasr_nano run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens "
                       "leave no room for output within the %d-token context (need %d). Shorten the audio (see "
                       "transcribe_capabilities.max_audio_ms) or split it.",
                       i, slot.T_audio, slot.T_prompt - slot.T_audio, limit, slot.T_prompt + kGenerationBudget);
            slot.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        // Set last, so each early `continue` above leaves the slot out of the decoding.
        slot.valid = true;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch_sequential(FunAsrNanoSession * s, const float * const * samples,
                                       const int32_t * n_samples, int32_t n, const transcribe_run_params & params) {
    return run_batch_in_turn(s, samples, n_samples, n, params, &run);
}

// Appends one entry per utterance to batch_results in input order once decoding has succeeded. The
// return value covers the batch as a whole; an utterance that is too long or truncated shows it in
// its own entry.
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params) {
    auto * s = dynamic_cast<FunAsrNanoSession *>(session);
    auto * m = s != nullptr ? dynamic_cast<FunAsrNanoModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || m == nullptr ||
        m->backend_set.backends.empty() || m->frontend == nullptr)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Must come before dump_enabled, because this call is what reads the dump variable.
    dump_init();
    if (!s->flash_attn_dec || dump_enabled() || n < 2) return run_batch_sequential(s, samples, n_samples, n, params);
    const FunAsrNanoHparams & hp = m->hparams;
    const size_t un = static_cast<size_t>(n);

    std::vector<Slot> slots(un);
    int64_t mel_us = 0, enc_us = 0;
    ORVI_ENGINE_TRY(prepare_slots(s, *m, samples, n_samples, n, params, slots, mel_us, enc_us));
    // A_max starts at 1 so that the graph's audio extent is not zero even if no valid prompt holds
    // audio.
    int32_t T_max = 0, A_max = 1, n_valid = 0;
    for (const Slot & slot : slots) {
        if (!slot.valid) continue;
        T_max = std::max(T_max, slot.T_prompt);
        A_max = std::max(A_max, slot.T_audio);
        ++n_valid;
    }
    s->batch_generated.assign(un, {});
    // Without a valid slot T_max is 0 and there is nothing to build a graph from, so the entries
    // just carry the slots' statuses.
    if (n_valid == 0) {
        for (const Slot & slot : slots) s->batch_results.push_back(empty_entry(slot.status));
        return TRANSCRIBE_OK;
    }

    const int32_t limit = lm_context_limit(hp.dec_max_position_embeddings, s->n_ctx);
    // Each valid prompt plus the budget was checked against this same limit, so the longest one
    // fits as well.
    const int32_t max_n_kv = lm_batch_capacity(T_max, kGenerationBudget, limit);
    // The cache has to be ready before either graph is built, as both refer to it: the prefill
    // fills the rows that the steps go on from.
    ORVI_ENGINE_TRY(prepare_lm_kv_cache_batched(s->kv_cache_batched, s->batched_n, s->batched_ctx, m->primary_backend,
                                                n, max_n_kv, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                                s->kv_type, "funasr_nano"));

    std::vector<int32_t> first;
    ORVI_ENGINE_TRY(prefill_batch(s, *m, slots, n, T_max, A_max, first));

    // This drops the prefill graph, which is why its first tokens were already copied into
    // `first`.
    recreate_compute_ctx(s->compute_ctx, 16);
    const StepGraph sg =
        build_step_graph_batched(s->compute_ctx, m->weights, hp, s->kv_cache_batched, max_n_kv, n, s->flash_attn_dec);
    if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, sg.graph)) return compute_stage(GGML_STATUS_ALLOC_FAILED);
    LmBatchDecode d;
    const int st = decode_lm_batch(
        s, s->sched, sg, max_n_kv, hp.eos_id, kGenerationBudget, hp.dec_vocab_size, slots, first,
        [](const auto & slot) { return slot.valid ? slot.T_prompt : -1; }, d);
    auto & [outputs, steps, loop_us, truncated] = d;
    if (st != TRANSCRIBE_OK) return static_cast<transcribe_status>(st);

    // Shared stages cannot be timed per utterance, so their totals are split evenly: 100,000 us
    // over 3 valid utterances is 33,333 each, the remainder dropped.
    const int64_t v = std::max(1, n_valid);
    for (size_t j = 0; j < un; ++j) {
        if (!slots[j].valid) {
            s->batch_results.push_back(empty_entry(slots[j].status));
            continue;
        }
        BatchResult e;
        e.text = finish_text(*m, outputs[j]);
        SegmentEntry seg;
        seg.text = e.text;
        // 40,000 samples at 16,000 Hz make 2,500 ms. The cast comes before the multiplication,
        // which in 32 bits would overflow from 2,147,484 samples on.
        seg.t1_ms = static_cast<int64_t>(n_samples[j]) * 1000 / hp.fe_sample_rate;
        e.segments.push_back(std::move(seg));
        e.kind = 0;
        e.has_result = true;
        e.status = TRANSCRIBE_OK;
        // A truncated utterance keeps its text and has_result; the session flag records that at
        // least one entry was cut short.
        if (j < truncated.size() && truncated[j] != 0) {
            e.status = TRANSCRIBE_ERR_TRUNCATED;
            s->truncated = true;
        }
        e.mel_us = mel_us / v;
        e.encode_us = enc_us / v;
        e.decode_us = loop_us / v;
        // The stored ids leave out one closing end token, while the text above was made from the
        // full output. Invalid slots keep the empty list assigned earlier.
        std::vector<int32_t> ids = outputs[j];
        if (!ids.empty() && ids.back() == hp.eos_id) ids.pop_back();
        s->batch_generated[j] = std::move(ids);
        s->batch_results.push_back(std::move(e));
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::funasr_nano
