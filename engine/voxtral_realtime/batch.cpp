// Voxtral real-time batches. With decoder flash attention, dumping off and more than one
// utterance, every stage runs as one graph over all utterances: the encoder over the clips
// padded to the longest, one prefill of the shared prompt, and lock-step positions, each
// utterance ending at its last audio position or at end-of-stream. Otherwise the utterances run
// in turn through the single run.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "threads.hpp"
#include "voxtral_realtime/voxtral_realtime.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::voxtral_realtime {
namespace {

// One utterance's state through all stages. An invalid slot keeps its place in every batched
// tensor, so index i means the same utterance everywhere. `status` is what an utterance that
// yields no text reports: clearing `valid` alone reports an invalid argument, and another reason
// has to be stored as well.
struct Slot {
    bool valid = true;
    int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t n_mel = 0;
    int32_t n_audio = 0;
    std::vector<float> embeds;  // H x n_audio
    // `last` is the newest token, fed back in at `position`; `position` is also the cache row and
    // the audio row of the next step.
    int32_t last = 0;
    int32_t position = 0;
    std::vector<int32_t> ids;
};

// One status per slot in input order. Used when the batch ends before decoding, so a slot that is
// still valid reports its initial status too.
std::vector<int32_t> statuses(const std::vector<Slot> & slots) {
    std::vector<int32_t> out;
    for (const Slot & s : slots) out.push_back(s.status);
    return out;
}

transcribe_status graph_oom(const char * what) {
    engine_log(LOG_ERROR, "voxtral_realtime run_batch: %s graph allocation failed — out of memory.", what);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Fills `n_audio` and `embeds` of each valid slot from one encoder run over B clips of v mel
// frames, v being the longest clip. Needs the scheduler to exist. A clip too short for a single
// audio token becomes invalid here without failing the others.
transcribe_status encode_batch(Session * s, Model * m, std::vector<Slot> & slots, int32_t v) {
    const HParams & hp = m->hparams;
    const int32_t B = static_cast<int32_t>(slots.size()), M = hp.enc_num_mel_bins, H = hp.dec_hidden;
    ORVI_ENGINE_TRY(new_compute_ctx(s, 64));
    const EncoderGraph g = build_encoder_graph_batched(s->compute_ctx, m->weights, hp, v, B, s->flash_attn_enc);
    if (g.graph == nullptr || g.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, g.graph)) return graph_oom("encoder");
    // Utterance i starts at float i * M * v. Frames past its own n_mel, and the whole block of an
    // invalid slot, stay zero as padding.
    std::vector<float> mel(static_cast<size_t>(M) * v * B, 0.0f);
    for (int32_t i = 0; i < B; ++i) {
        const Slot & slot = slots[static_cast<size_t>(i)];
        if (slot.valid)
            frames_major(slot.mel, M, slot.n_mel, 0, slot.n_mel, mel.data() + static_cast<size_t>(i) * M * v);
    }
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    // One position list and one mask serve the whole batch, because all clips are padded to the
    // same T_enc.
    std::vector<int32_t> pos(static_cast<size_t>(g.T_enc));
    for (int32_t i = 0; i < g.T_enc; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    const std::vector<ggml_fp16_t> mask = band_mask(g.T_enc, hp.enc_sliding_window);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (const int cs = lm_compute(s->sched, s->n_threads, g.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "voxtral_realtime run_batch: encoder compute failed");
        return compute_stage(cs);
    }
    const size_t per = static_cast<size_t>(H) * g.n_audio;
    std::vector<float> out(per * B);
    ggml_backend_tensor_get(g.proj_out, out.data(), 0, out.size() * sizeof(float));
    for (int32_t i = 0; i < B; ++i) {
        Slot & slot = slots[static_cast<size_t>(i)];
        if (!slot.valid) continue;
        // Counted from the clip's own frames, not the padded length, so rows that come from
        // padding are left out. The division drops a partial group: 103 encoder frames with a
        // factor of 4 give 25 tokens.
        const int32_t a = encoder_frames(slot.n_mel) / hp.downsample_factor;
        if (a <= 0) {
            slot.valid = false;
            continue;
        }
        slot.n_audio = std::min(g.n_audio, a);
        // The stride between utterances is the padded size `per`, while only the first n_audio
        // rows of H floats are kept. They are copied to host memory because the prefill and each
        // step pick their rows from there.
        const auto first = out.begin() + static_cast<std::ptrdiff_t>(per * i);
        slot.embeds.assign(first, first + static_cast<std::ptrdiff_t>(static_cast<size_t>(H) * slot.n_audio));
    }
    return TRANSCRIBE_OK;
}

// Runs the shared prompt for all utterances at once, filling cache rows 0 to T-1 of each, and
// takes the first generated token. It needs the batched cache and the time conditioning to be
// ready, and n_audio > T for every valid slot, since T rows of its embeddings are copied without a
// further check.
transcribe_status prefill_batch(Session * s, Model * m, std::vector<Slot> & slots, const std::vector<int32_t> & prompt) {
    const HParams & hp = m->hparams;
    const int32_t B = static_cast<int32_t>(slots.size()), T = static_cast<int32_t>(prompt.size()), H = hp.dec_hidden;
    ORVI_ENGINE_TRY(new_compute_ctx(s, 64));
    const BatchedPrefillGraph g = build_prefill_graph_batched(s->compute_ctx, m->weights, hp, s->kv_cache_batched,
                                                              s->ada_scale, T, B, s->flash_attn_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, g.graph)) return graph_oom("prefill");
    // The prompt has the same length for everyone, so the logits row to read is T - 1 in each
    // utterance.
    std::vector<int32_t> ids, pos(static_cast<size_t>(T)), last(static_cast<size_t>(B), T - 1);
    std::vector<int64_t> rows;
    std::vector<float> audio(static_cast<size_t>(H) * T * B, 0.0f);
    for (int32_t i = 0; i < B; ++i) {
        ids.insert(ids.end(), prompt.begin(), prompt.end());
        // Row numbers restart at 0 for each utterance: with T = 3 and B = 2 the list is 0 1 2 0 1
        // 2.
        for (int32_t t = 0; t < T; ++t) rows.push_back(t);
        const Slot & slot = slots[static_cast<size_t>(i)];
        if (slot.valid)
            std::copy_n(slot.embeds.begin(), static_cast<size_t>(H) * T, audio.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(H) * T * i));
    }
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    for (int32_t r = 0; r < T; ++r) {
        pos[static_cast<size_t>(r)] = r;
        // Causal mask: row r sees columns up to and including r. For T = 3 the rows are open at
        // {0}, {0, 1} and {0, 1, 2}.
        for (int32_t c = 0; c < T; ++c) mask[static_cast<size_t>(r) * T + c] = ggml_fp32_to_fp16(c <= r ? 0.0f : -INFINITY);
    }
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_dense, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    if (const int cs = lm_compute(s->sched, s->n_threads, g.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "voxtral_realtime run_batch: prefill compute failed");
        return compute_stage(cs);
    }
    std::vector<int32_t> first(static_cast<size_t>(B));
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    for (int32_t i = 0; i < B; ++i) {
        Slot & slot = slots[static_cast<size_t>(i)];
        slot.last = first[static_cast<size_t>(i)];
        // Kept even when it is end-of-stream, which ends the utterance before the first step.
        if (slot.valid) slot.ids.push_back(slot.last);
    }
    return TRANSCRIBE_OK;
}

// Lock-step positions over the batched step graph: 0, 4 or 13.
transcribe_status decode_steps_batched(Session * s, const BatchedStepGraph & g, int32_t B, int32_t K, int32_t eos,
                                       int32_t H, std::vector<Slot> & slots) {
    // These buffers are reused by every step. With T = 4 and n_audio = 6, the prefill gives one
    // token and the steps at positions 4 and 5 give two more, so an utterance that never meets
    // end-of-stream yields n_audio - T + 1 tokens.
    std::vector<int32_t> ids(static_cast<size_t>(B)), pos(static_cast<size_t>(B)), next(static_cast<size_t>(B));
    std::vector<int64_t> rows(static_cast<size_t>(B));
    std::vector<float> audio(static_cast<size_t>(H) * B);
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(K) * B, ggml_fp32_to_fp16(-INFINITY));
    // Starts as done so that invalid slots never hold the loop open.
    std::vector<uint8_t> done(static_cast<size_t>(B), 1);
    for (int32_t i = 0; i < B; ++i) {
        const Slot & slot = slots[static_cast<size_t>(i)];
        if (!slot.valid) continue;
        // The prefill's token may already be end-of-stream, in which case no step is counted for
        // this utterance.
        done[static_cast<size_t>(i)] = slot.last == eos || slot.position >= slot.n_audio;
        // The row at `position` itself is opened too: the step writes the incoming token there and
        // that token must attend to itself.
        for (int32_t r = 0; r <= slot.position && r < K; ++r) mask[static_cast<size_t>(i) * K + r] = zero;
    }
    // Runs until the slowest utterance is done. Finished and invalid ones still pass through the
    // graph, whose batch size is fixed, but their results are ignored.
    while (std::find(done.begin(), done.end(), 0) != done.end()) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        for (int32_t i = 0; i < B; ++i) {
            const Slot & slot = slots[static_cast<size_t>(i)];
            const size_t ui = static_cast<size_t>(i);
            ids[ui] = slot.last;
            // An utterance that used all its audio stands at position n_audio, which equals K for
            // the longest one. The clamp keeps its idle steps inside the cache; the row it
            // overwrites is no longer needed.
            pos[ui] = std::min(slot.position, K - 1);
            rows[ui] = pos[ui];
            float * a = audio.data() + ui * H;
            if (!slot.valid || slot.n_audio <= 0) {
                std::fill_n(a, H, 0.0f);
                continue;
            }
            // A finished utterance repeats its last audio row, so the copy stays within `embeds`.
            const int32_t row = slot.position < slot.n_audio ? slot.position : slot.n_audio - 1;
            std::copy_n(slot.embeds.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(row) * H), H, a);
        }
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio_in, audio.data(), 0, audio.size() * sizeof(float));
        ggml_backend_tensor_set(g.position, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS) {
            engine_log(LOG_ERROR, "voxtral_realtime run_batch: step compute failed");
            return compute_stage(cs);
        }
        ggml_backend_tensor_get(g.argmax, next.data(), 0, next.size() * sizeof(int32_t));
        for (int32_t i = 0; i < B; ++i) {
            Slot & slot = slots[static_cast<size_t>(i)];
            // Skipping finished slots freezes their position and ids, whatever the idle steps
            // produce.
            if (!slot.valid || done[static_cast<size_t>(i)]) continue;
            const int32_t t = next[static_cast<size_t>(i)];
            slot.last = t;
            slot.position += 1;
            // Unlike the prefill's token, an end-of-stream met here is not added to the ids.
            if (t == eos) {
                done[static_cast<size_t>(i)] = 1;
                continue;
            }
            slot.ids.push_back(t);
            if (slot.position < slot.n_audio) {
                // Opens just the row the next step will write; earlier rows stay open, so the mask
                // grows by one entry per step and is never rebuilt.
                if (slot.position < K) mask[static_cast<size_t>(i) * K + slot.position] = zero;
            } else {
                done[static_cast<size_t>(i)] = 1;
            }
        }
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// An utterance that cannot be processed gets its own status in its result entry while the call
// still returns OK. A failure of a shared stage (graph, memory, compute, abort) ends the call
// before any result of this batch is stored.
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params) {
    auto * s = dynamic_cast<Session *>(session);
    auto * m = s != nullptr ? dynamic_cast<Model *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || m == nullptr ||
        m->backend_set.backends.empty() || !m->frontend.has_value())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    dump_init();
    if (!s->flash_attn_dec || dump_enabled() || n == 1) return run_batch_sequential(s, samples, n_samples, n, params);
    const HParams & hp = m->hparams;
    const int32_t D = hp.default_num_delay_tokens, M = hp.enc_num_mel_bins, H = hp.dec_hidden;
    const size_t un = static_cast<size_t>(n);
    std::vector<Slot> slots(un);

    int64_t t0 = ggml_time_us();
    int32_t v = 0;
    for (size_t i = 0; i < un; ++i) {
        Slot & slot = slots[i];
        if (samples[i] == nullptr || n_samples[i] <= 0) {
            slot.valid = false;
            continue;
        }
        const std::vector<float> clip = padded_clip(hp, samples[i], n_samples[i], D);
        int32_t bins = 0;
        if (m->frontend->compute(clip.data(), clip.size(), slot.mel, bins, slot.n_mel, s->n_threads) != TRANSCRIBE_OK ||
            bins != M) {
            slot.valid = false;
            continue;
        }
        v = std::max(v, slot.n_mel);
    }
    const int64_t mel_us = ggml_time_us() - t0;
    // Nothing is encoded when even the longest clip has four mel frames or fewer; all utterances
    // then report their slot's status.
    if (v <= 4) {
        push_status_results(n, statuses(slots), s);
        return TRANSCRIBE_OK;
    }
    if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
    t0 = ggml_time_us();
    ORVI_ENGINE_TRY(encode_batch(s, m, slots, v));
    // The time conditioning keeps its own status: out of memory stays out of memory.
    ORVI_ENGINE_TRY(compute_ada_scale(s, m, D));
    const int64_t enc_us = ggml_time_us() - t0;

    const std::vector<int32_t> prompt = prompt_ids(*m, D);
    const int32_t T = static_cast<int32_t>(prompt.size()), Pmax = hp.dec_max_position;
    int32_t t = 0, n_valid = 0;
    for (size_t i = 0; i < un; ++i) {
        Slot & slot = slots[i];
        if (!slot.valid) continue;
        // The prompt consumes the first T audio rows, so at least T + 1 are needed to leave one
        // for a step.
        if (T >= slot.n_audio) {
            slot.valid = false;
            continue;
        }
        // The longest accepted utterance has Pmax - 1 audio tokens. A Pmax of 0 or less means no
        // cap.
        if (Pmax > 0 && slot.n_audio + 1 > Pmax) {
            engine_log(LOG_ERROR,
                       "voxtral_realtime run_batch: utterance %d input too long — %d audio tokens exceed the model's "
                       "%d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                       "transcribe_capabilities.max_audio_ms.",
                       static_cast<int>(i), slot.n_audio, Pmax);
            slot.valid = false;
            slot.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        t = std::max(t, slot.n_audio);
        ++n_valid;
    }
    if (n_valid == 0) {
        push_status_results(n, statuses(slots), s);
        return TRANSCRIBE_OK;
    }
    // Doubling gives stable cache sizes that later batches can reuse: t = 1500 gives C = 2048 and
    // K = 1500. Capping at Pmax still leaves t + 1 rows, because longer utterances were rejected
    // above.
    int64_t C = 1024;
    while (C < t + 1) C *= 2;
    if (Pmax > 0) C = std::min<int64_t>(C, Pmax);
    const int32_t K = static_cast<int32_t>(std::min<int64_t>(C, t));
    causal_lm::KvCache & kv = s->kv_cache_batched;
    // A larger cache will do, but the batch size must match exactly. The old cache is freed before
    // the new one is made, and the counters are zeroed first so that a failed allocation is not
    // mistaken for a usable cache.
    if (!(kv.buffer != nullptr && s->batched_n == n && s->batched_rows >= C)) {
        causal_lm::kv_free(kv);
        s->batched_n = s->batched_rows = 0;
        if (!causal_lm::kv_init_batched(kv, m->primary_backend, static_cast<int>(C), hp.dec_n_kv_heads,
                                        hp.dec_head_dim, hp.dec_n_layers, n, lm_kv_type(s->kv_type))) {
            engine_log(LOG_ERROR, "voxtral_realtime run_batch: batched KV cache allocation failed — out of memory.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        s->batched_n = n;
        s->batched_rows = static_cast<int32_t>(C);
    }
    // A reused cache still holds the previous batch's rows.
    ggml_backend_buffer_clear(kv.buffer, 0);
    for (Slot & slot : slots) {
        slot.last = 0;
        // Rows 0 to T-1 belong to the prompt, so the first step runs at T.
        slot.position = T;
        slot.ids.clear();
    }

    t0 = ggml_time_us();
    ORVI_ENGINE_TRY(prefill_batch(s, m, slots, prompt));
    ORVI_ENGINE_TRY(new_compute_ctx(s, 32));
    const BatchedStepGraph g =
        build_step_graph_batched(s->compute_ctx, m->weights, hp, kv, s->ada_scale, K, n, s->flash_attn_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, g.graph)) return graph_oom("step");
    // Set once here because the step loop calls the scheduler directly, without passing a thread
    // count.
    set_backend_threads(s->sched, s->n_threads);
    ORVI_ENGINE_TRY(decode_steps_batched(s, g, n, K, m->eos_id, H, slots));
    const int64_t dec_us = ggml_time_us() - t0;

    // The stages ran jointly, so each valid utterance is given an equal share: 900 ms of decoding
    // over 3 utterances is reported as 300 ms each.
    const int64_t per = std::max(1, n_valid);
    const int32_t rate = hp.sample_rate > 0 ? hp.sample_rate : 16000;
    s->batch_generated.assign(un, {});
    for (size_t i = 0; i < un; ++i) {
        const Slot & slot = slots[i];
        if (!slot.valid) {
            s->batch_results.push_back(empty_entry(slot.status));
            continue;
        }
        BatchResult e;
        e.text = tokens_to_text(*m, slot.ids);
        SegmentEntry seg;
        seg.text = e.text;
        // Uses the caller's sample count, not the padded clip: 40000 samples at 16000 Hz end at
        // 2500 ms. Widening to 64 bits before multiplying avoids overflow above about 2.1 million
        // samples.
        seg.t1_ms = static_cast<int64_t>(n_samples[i]) * 1000 / rate;
        e.segments.push_back(std::move(seg));
        e.kind = 0;
        e.has_result = true;
        e.status = TRANSCRIBE_OK;
        e.mel_us = mel_us / per;
        e.encode_us = enc_us / per;
        e.decode_us = dec_us / per;
        s->batch_generated[i] = slot.ids;
        s->batch_results.push_back(std::move(e));
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
