// Qwen3-ASR batches. With decoder flash attention, dumping off and more than one utterance, every
// stage runs as one graph over all utterances: the front ends in parallel, one chunked encoder
// graph under a per-utterance mask, one prefill over the right-padded prompts and lock-step
// greedy steps; otherwise the utterances run in turn through the single run.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "qwen3_asr/qwen3_asr.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transcribe::qwen3_asr {
namespace {

// One utterance's state as it moves through the stages. Slot j stands for utterance j from start
// to end, and an invalid slot keeps its place in each batched graph, so that row offsets computed
// from j stay right for the others.
struct Slot {
    bool valid = false;
    // Reported only when the slot ends up invalid. The default covers a null or empty input, a
    // front end failure and an audio that yields no chunk; run_batch overwrites it when the prompt
    // is too long.
    int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> features;
    int32_t frames = 0;
    QwenAsrChunkLayout layout;
    // Holds T_enc rows of enc_output_dim floats, without the padding rows of the batch.
    std::vector<float> enc;
    int32_t T_enc = 0;
    std::vector<int32_t> prompt;
    int32_t T_prompt = 0;
    std::vector<int32_t> tokens;
};

// Front ends in parallel, then one encoder graph over every slot's chunks.
transcribe_status encode_batch(QwenAsrSession * s, QwenAsrModel * m, const float * const * samples,
                               const int32_t * counts, int32_t n, std::vector<Slot> & slots, int64_t & mel_us,
                               int64_t & enc_us) {
    const QwenAsrHParams & hp = m->hparams;
    // A session thread count below 1 means no choice was made, so the default is used.
    const int workers = s->n_threads >= 1 ? s->n_threads : default_thread_count(8);
    const int64_t t0 = ggml_time_us();
    // Each call writes to slots[i] alone, so the workers need no lock. A bad utterance also
    // returns true: its failure is carried by slot.valid staying false, and the others go on.
    parallel_for(n, workers, [&](int i) {
        Slot & slot = slots[static_cast<size_t>(i)];
        if (samples[i] == nullptr || counts[i] < 1) return true;
        int32_t mels = 0, frames = 0;
        if (m->frontend->compute(samples[i], static_cast<uint64_t>(counts[i]), slot.features, mels, frames, 1) ==
            TRANSCRIBE_OK) {
            slot.frames = frames;
            slot.valid = true;
        }
        return true;
    });
    // Wall time of the whole parallel pass, not the sum of the time spent on each utterance.
    mel_us = ggml_time_us() - t0;
    int32_t chunks_max = 0;
    for (Slot & slot : slots) {
        if (!slot.valid) continue;
        // A layout without chunks, as for zero frames, takes the slot out here, before it can
        // influence chunks_max.
        slot.layout = chunk_layout(slot.frames, hp);
        if (slot.layout.n_chunks <= 0) {
            slot.valid = false;
            continue;
        }
        slot.T_enc = slot.layout.T_enc;
        // The longest utterance sets the chunk count that all slots are padded to.
        chunks_max = std::max(chunks_max, slot.layout.n_chunks);
    }
    // With no usable slot there is nothing to compute, and this is not an error of the call:
    // run_batch then counts no valid slots and pushes an empty entry with each slot's own status.
    if (chunks_max == 0) return TRANSCRIBE_OK;
    // The encoder, prefill and step graphs are built in turn in this one session context, which is
    // recreated before each build. Results therefore have to be copied to host vectors before the
    // next stage starts.
    if (recreate_compute_ctx(s->compute_ctx, 16) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    const QwenAsrEncoderGraph g =
        build_encoder_graph_batched(s->compute_ctx, m->weights, hp, chunks_max, n, s->flash_attn_enc);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The scheduler is set up here and the later stages only allocate on it, so encode_batch has
    // to run first. Allocation also has to come before the uploads below, because graph inputs
    // have no memory until then.
    if (!lm_scheduler(s->sched, m->backend_set) || !lm_alloc(s->sched, g.graph))
        return compute_stage(GGML_STATUS_ALLOC_FAILED);
    const int32_t C = 2 * hp.enc_n_window, rows = hp.enc_num_mel_bins;
    const size_t chunk = static_cast<size_t>(rows) * C;
    // The zeros matter: pack_chunks writes real frames only, so the tail of a last chunk, the
    // chunks a short utterance lacks and the whole block of an invalid slot all rely on this fill.
    std::vector<float> mel(static_cast<size_t>(n) * chunks_max * chunk, 0.0f);
    // Slot j starts at j * chunks_max chunks whatever its own count. With chunks_max 3, slot 1
    // starts at chunk 3 even if slot 0 has a single chunk.
    for (int32_t j = 0; j < n; ++j)
        if (slots[static_cast<size_t>(j)].valid)
            pack_chunks(slots[static_cast<size_t>(j)].features, rows, slots[static_cast<size_t>(j)].layout,
                        mel.data() + static_cast<size_t>(j) * chunks_max * chunk);
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    // Taken from the built graph, so the table has exactly the rows that the input tensor expects.
    // Its P rows serve every chunk, which means that positions restart at 0 in each one.
    const int32_t P = static_cast<int32_t>(g.pos_in->ne[1]);
    const std::vector<float> pos = sinusoid_table(hp.enc_d_model, P, 10000.0);
    ggml_backend_tensor_set(g.pos_in, pos.data(), 0, pos.size() * sizeof(float));
    // Each frame attends to its own utterance's frames; an invalid slot sees its first frame only.
    const int32_t G = chunks_max * P;
    // The mask is added to the attention scores: 0 leaves a column visible and minus infinity
    // hides it. Its size grows with the square of G, once per slot.
    std::vector<float> mask(static_cast<size_t>(n) * G * G, -INFINITY);
    for (int32_t j = 0; j < n; ++j) {
        const Slot & slot = slots[static_cast<size_t>(j)];
        // At least one column stays open, because a softmax over a row of minus infinities gives
        // NaN.
        const int32_t open = slot.valid ? std::max(1, slot.T_enc) : 1;
        // Padding rows get the same open columns as real ones, again to keep NaN out. With P 13
        // and chunks_max 3, G is 39; a slot with T_enc 33 opens columns 0 to 32 in all 39 rows,
        // and columns 33 to 38 stay hidden.
        for (int32_t r = 0; r < G; ++r)
            std::fill_n(mask.begin() + (static_cast<std::ptrdiff_t>(j) * G + r) * G, open, 0.0f);
    }
    // The element type has to match the one build_encoder_graph_batched chose from the same flag:
    // half floats for flash attention, full floats otherwise.
    if (s->flash_attn_enc) {
        std::vector<ggml_fp16_t> half(mask.size());
        for (size_t i = 0; i < mask.size(); ++i) half[i] = ggml_fp32_to_fp16(mask[i]);
        ggml_backend_tensor_set(g.mask_in, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(g.mask_in, mask.data(), 0, mask.size() * sizeof(float));
    }
    // Only the compute call is timed; graph building, uploads and the readback stay out of enc_us.
    const int64_t t1 = ggml_time_us();
    if (const int cs = lm_compute(s->sched, s->n_threads, g.graph); cs != GGML_STATUS_SUCCESS) return compute_stage(cs);
    enc_us += ggml_time_us() - t1;
    const size_t O = static_cast<size_t>(hp.enc_output_dim);
    // The graph returns all G rows for each slot, padding included.
    std::vector<float> out(O * G * n);
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    for (int32_t j = 0; j < n; ++j) {
        Slot & slot = slots[static_cast<size_t>(j)];
        if (!slot.valid) continue;
        const auto first = out.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(j) * G * O);
        // The first T_enc rows are the real ones without gaps, since only an utterance's last
        // chunk can be partly filled and the missing chunks come after it.
        slot.enc.assign(first, first + static_cast<std::ptrdiff_t>(O * slot.T_enc));
    }
    return TRANSCRIBE_OK;
}

// Runs all prompts through the decoder once, filling the batched cache, and returns in first the
// token that follows each prompt. The cache must already be prepared for n sequences and at least
// T_max positions, or the graph builder refuses.
transcribe_status prefill_batch(QwenAsrSession * s, QwenAsrModel * m, std::vector<Slot> & slots, int32_t n,
                                int32_t T_max, std::vector<int32_t> & first) {
    const QwenAsrHParams & hp = m->hparams;
    if (recreate_compute_ctx(s->compute_ctx, 32) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    const QwenAsrBatchedPrefillGraph g =
        build_prefill_graph_batched(s->compute_ctx, m->weights, hp, s->kv_cache_batched, T_max, n, s->flash_attn_dec);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, g.graph)) return compute_stage(GGML_STATUS_ALLOC_FAILED);
    const size_t T = static_cast<size_t>(T_max), un = static_cast<size_t>(n), h = static_cast<size_t>(hp.dec_hidden);
    // Id 0 fills the padding so that the embedding lookup stays in range. Padding follows the real
    // tokens, and the causal mask keeps earlier rows from seeing it.
    std::vector<int32_t> ids(T * un, 0), last(un, 0);
    // The two arrays splice audio into text inside the graph: keep 1 with a zero dense row leaves
    // the token embedding, keep 0 with a filled row replaces it.
    std::vector<float> dense(h * T * un, 0.0f), keep(T * un, 1.0f);
    std::vector<int64_t> rows(T * un);
    for (size_t j = 0; j < un; ++j) {
        const Slot & slot = slots[j];
        // The cache rows restart at 0 for each slot, and invalid slots get them too because the
        // tensor covers the full T_max by n.
        for (size_t t = 0; t < T; ++t) rows[j * T + t] = static_cast<int64_t>(t);
        // An invalid slot points to its own first row, which keeps the row pick in range; the
        // token it yields has no meaning. Its prompt must not be copied either, since one rejected
        // as too long can exceed T_max.
        last[j] = static_cast<int32_t>(j * T);
        if (!slot.valid) continue;
        std::copy(slot.prompt.begin(), slot.prompt.end(), ids.begin() + static_cast<std::ptrdiff_t>(j * T));
        for (int32_t i = 0; i < slot.T_enc; ++i) {
            // Audio starts right after the fixed prefix. With T_max 50, frame 0 of slot 1 goes to
            // row 50 + kPrefixLen. Rows are read with stride h although they were stored
            // enc_output_dim wide, so both widths must be equal.
            const size_t r = j * T + static_cast<size_t>(kPrefixLen + i);
            std::copy_n(slot.enc.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * h), h,
                        dense.begin() + static_cast<std::ptrdiff_t>(r * h));
            keep[r] = 0.0f;
        }
        // Index within the flattened rows of all slots: with T_max 50, slot 1 and a prompt of 40
        // tokens it is 50 + 40 - 1 = 89.
        last[j] = static_cast<int32_t>(j * T) + slot.T_prompt - 1;
    }
    // Padding on the right lets all prompts start at position 0, so one position list and one
    // causal mask serve the whole batch.
    const std::vector<int32_t> positions = lm_positions(T_max);
    const std::vector<ggml_fp16_t> mask = lm_causal_mask(T_max);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    if (const int cs = lm_compute(s->sched, s->n_threads, g.graph); cs != GGML_STATUS_SUCCESS) return compute_stage(cs);
    first.assign(un, 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, un * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

}  // namespace

// Turns one utterance's tokens into a result with a single segment that covers the whole audio.
BatchResult finish_batch_result(const QwenAsrModel & m, const std::vector<int32_t> & tokens, bool hinted,
                                int32_t n_samples) {
    BatchResult e;
    std::string text, language;
    finish_text(m, tokens, hinted, text, language);
    SegmentEntry seg;
    // Copied rather than moved, because the same text is moved into e.text below.
    seg.text = text;
    // Widened before the multiplication, since 3,000,000 samples times 1000 no longer fits 32
    // bits. At 16000 Hz, 48000 samples give 3000 ms. The fallback rate avoids a division by zero.
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / (m.hparams.sample_rate > 0 ? m.hparams.sample_rate : 16000);
    e.segments.push_back(std::move(seg));
    e.text = std::move(text);
    e.language = std::move(language);
    e.kind = 0;
    e.has_result = true;
    e.status = TRANSCRIBE_OK;
    return e;
}

transcribe_status run_batch_sequential(QwenAsrSession * s, const float * const * samples, const int32_t * n_samples,
                                       int32_t n, const transcribe_run_params & params) {
    return run_batch_in_turn(s, samples, n_samples, n, params, &run);
}

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params) {
    auto * s = dynamic_cast<QwenAsrSession *>(session);
    auto * m = s != nullptr ? dynamic_cast<QwenAsrModel *>(s->model) : nullptr;
    // A session or model of another type also ends here, because dynamic_cast returns null for it.
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || m == nullptr ||
        m->backend_set.backends.empty() || !m->frontend.has_value())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    dump_init();
    // The batched prefill and step builders return an empty graph without flash attention, so this
    // test has to come before them. The encoder's flash flag plays no part, as its batched graph
    // has both attention paths.
    if (!s->flash_attn_dec || dump_enabled() || n < 2) return run_batch_sequential(s, samples, n_samples, n, params);
    const QwenAsrHParams & hp = m->hparams;
    const size_t un = static_cast<size_t>(n);

    // The hint's own status (1, 10 or 4), as a single run would answer.
    std::vector<int32_t> hint;
    const bool hinted = params.language != nullptr && *params.language != '\0';
    // Rendered once for all utterances and before any encoding, so a bad hint fails the whole call
    // early.
    if (hinted) ORVI_ENGINE_TRY(render_language_hint(m->tok, params.language, hint));

    std::vector<Slot> slots(un);
    int64_t mel_us = 0, enc_us = 0;
    const int64_t enc_start = ggml_time_us();
    ORVI_ENGINE_TRY(encode_batch(s, m, samples, n_samples, n, slots, mel_us, enc_us));
    const int64_t enc_pass_us = ggml_time_us() - enc_start;

    const int32_t limit = lm_context_limit(hp.dec_max_positions, s->n_ctx);
    int32_t T_max = 0, n_valid = 0;
    for (size_t j = 0; j < un; ++j) {
        Slot & slot = slots[j];
        if (!slot.valid) continue;
        std::vector<int64_t> placeholders;
        build_prompt(hp, m->chat, slot.T_enc, hinted ? &hint : nullptr, slot.prompt, placeholders);
        slot.T_prompt = static_cast<int32_t>(slot.prompt.size());
        // Room for the full generation budget is reserved up front. With a limit of 1000 and a
        // budget of 200, a prompt of 800 tokens passes and one of 801 fails. The slot fails alone,
        // and skipping the lines below keeps its length out of T_max.
        if (slot.T_prompt + kGenerationBudget > limit) {
            engine_log(LOG_ERROR,
                       "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the "
                       "%d-token context. See transcribe_capabilities.max_audio_ms.",
                       static_cast<int>(j), slot.T_enc, slot.T_prompt - slot.T_enc, limit);
            slot.valid = false;
            slot.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        T_max = std::max(T_max, slot.T_prompt);
        ++n_valid;
    }
    s->batch_generated.assign(un, {});
    if (n_valid == 0) {
        for (const Slot & slot : slots) s->batch_results.push_back(empty_entry(slot.status));
        return TRANSCRIBE_OK;
    }

    const int32_t max_n_kv = lm_batch_capacity(T_max, kGenerationBudget, limit);
    causal_lm::KvCache & kv = s->kv_cache_batched;
    // Must come before both decoder graphs, which check that the cache holds exactly n sequences
    // and enough positions.
    ORVI_ENGINE_TRY(prepare_lm_kv_cache_batched(kv, s->batched_n, s->batched_ctx, m->primary_backend, n, max_n_kv,
                                                hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, s->kv_type,
                                                "qwen3_asr"));

    const int64_t prefill_start = ggml_time_us();
    std::vector<int32_t> first;
    ORVI_ENGINE_TRY(prefill_batch(s, m, slots, n, T_max, first));
    const int64_t prefill_us = ggml_time_us() - prefill_start;

    if (recreate_compute_ctx(s->compute_ctx, 16) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Built once; the decode loop gets this one graph for all its steps.
    const StepGraph sg = build_step_graph_batched(s->compute_ctx, m->weights, hp, kv, max_n_kv, n, s->flash_attn_dec);
    if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, sg.graph)) return compute_stage(GGML_STATUS_ALLOC_FAILED);
    LmBatchDecode d;
    // The callback gives the loop each slot's prompt length, where its generation starts, and -1
    // for an invalid slot.
    const int st = decode_lm_batch(
        s, s->sched, sg, max_n_kv, hp.eos_id, kGenerationBudget, hp.vocab_size, slots, first,
        [](const auto & slot) { return slot.valid ? slot.T_prompt : -1; }, d);
    auto & [outputs, steps, loop_us, truncated] = d;
    if (st != 0) return static_cast<transcribe_status>(st);

    // Stage times are split evenly, as a shared graph has no time per utterance: 900 us over 3
    // valid slots are reported as 300 us each.
    const int64_t v = std::max(1, n_valid);
    for (size_t j = 0; j < un; ++j) {
        if (!slots[j].valid) {
            s->batch_results.push_back(empty_entry(slots[j].status));
            continue;
        }
        BatchResult e = finish_batch_result(*m, outputs[j], hinted, n_samples[j]);
        // A truncated utterance keeps its text and times; only the status changes, along with the
        // flag on the session.
        if (j < truncated.size() && truncated[j] != 0) {
            e.status = TRANSCRIBE_ERR_TRUNCATED;
            s->truncated = true;
        }
        e.mel_us = mel_us / v;
        e.encode_us = enc_us / v;
        e.decode_us = loop_us / v;
        // The ids kept on the session leave out a closing end token, while the text above was made
        // from the unstripped list.
        std::vector<int32_t> ids = outputs[j];
        if (!ids.empty() && ids.back() == hp.eos_id) ids.pop_back();
        s->batch_generated[j] = std::move(ids);
        s->batch_results.push_back(std::move(e));
    }
    if (env_flag("TRANSCRIBE_PERF_DEBUG"))
        engine_log(LOG_DEBUG,
                   "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  "
                   "enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched "
                   "graph: build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
                   n, static_cast<int>(v), max_n_kv, steps, static_cast<int>(v),
                   static_cast<double>(enc_pass_us) / 1000.0, static_cast<double>(mel_us) / 1000.0,
                   static_cast<double>(enc_us) / 1000.0, static_cast<double>(prefill_us) / 1000.0,
                   static_cast<double>(loop_us) / 1000.0,
                   steps > 0 ? static_cast<double>(loop_us) / 1000.0 / steps : 0.0);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr
