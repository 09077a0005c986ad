// Voxtral batches: with encoder and decoder flash attention, front ends in parallel, every chunk
// of every utterance in one encoder graph, one right-padded prefill and lock-step greedy steps;
// otherwise the utterances run in turn through the single run.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "voxtral/voxtral.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace transcribe::voxtral {
namespace {

// State of one utterance, kept at the utterance's own index from front end to result. While valid
// is false the slot still holds its row in the batch, but it gets an error entry instead of text.
struct Slot {
    bool valid = false;
    bool too_long = false;
    bool out_of_memory = false;  // its audio could not be padded or analysed for want of memory
    int32_t chunks = 0;
    // Stored band by band: value t of band b sits at b * frames + t, which is how frames_to_rows
    // reads it.
    std::vector<float> mel;
    int32_t frames = 0;
    std::vector<float> embeds;
    std::vector<int32_t> prompt;
    int32_t T_prompt = 0, n_audio = 0;
    // Asked only for slots that were not decoded. The fallback covers null or empty audio, a
    // failed front end and a prompt that could not be built.
    int32_t status() const {
        if (too_long) return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
        return out_of_memory ? TRANSCRIBE_ERR_OUT_OF_MEMORY : TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
};

// Pads the audio with silence to whole chunks and computes its features into the slot.
void analyse(const VoxtralModel & m, const ChunkPlan & plan, const float * samples, int32_t count, Slot & slot) {
    const int32_t chunks = chunk_count(count, plan);
    std::vector<float> padded(static_cast<size_t>(chunks) * static_cast<size_t>(plan.samples_per_chunk), 0.0f);
    std::copy_n(samples, count, padded.begin());
    int32_t bins = 0, frames = 0;
    if (m.frontend->compute(padded.data(), padded.size(), slot.mel, bins, frames, 1) != TRANSCRIBE_OK) return;
    // Surplus frames are accepted and too few are refused, since encode_chunks reads chunks *
    // frames_per_chunk of them. The full count is kept below because it is the stride between
    // bands in mel.
    if (bins != m.hparams.enc_num_mel_bins || static_cast<int64_t>(frames) < static_cast<int64_t>(chunks) * plan.frames_per_chunk)
        return;
    slot.frames = frames;
    slot.chunks = chunks;
}

// The front end of utterance u on one thread; it keeps its chunks only when the features fit.
// Runs on a worker thread, so nothing may leave it as an exception.
void mel_worker(const VoxtralModel & m, const ChunkPlan & plan, const float * samples, int32_t count, Slot & slot) {
    if (samples == nullptr || count < 1 || !plan.usable) return;
    try {
        analyse(m, plan, samples, count, slot);
    } catch (const std::bad_alloc &) {
        // The flag makes status() report memory instead of a bad argument, and zero chunks keep
        // the slot out of the later stages while the rest of the batch goes on.
        slot.mel.clear();
        slot.chunks = 0;
        slot.out_of_memory = true;
    }
}

// The batch's graph allocation: the stage's out-of-memory message and 7 when it fails.
transcribe_status allocate(VoxtralSession & s, ggml_cgraph * graph, const char * stage) {
    if (s.allocate(s.sched, graph)) return TRANSCRIBE_OK;
    engine_log(LOG_ERROR, "voxtral run_batch: %s graph allocation failed — out of memory.", stage);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Every chunk of every valid slot through one encoder graph, into each slot's embeddings.
transcribe_status encode_chunks(VoxtralSession & s, VoxtralModel & m, const ChunkPlan & plan, std::vector<Slot> & slots,
                                int64_t & enc_us) {
    const VoxtralHParams & hp = m.hparams;
    const int32_t fpc = plan.frames_per_chunk, tpc = plan.tokens_per_chunk, bins = hp.enc_num_mel_bins;
    // Pairs of slot and chunk in utterance order, used both to fill the input and to scatter the
    // output. Slots with 2 chunks, no valid audio and 1 chunk give (0,0), (0,1), (2,0), so C is 3.
    std::vector<std::pair<size_t, int32_t>> list;
    for (size_t u = 0; u < slots.size(); ++u)
        for (int32_t c = 0; c < (slots[u].valid ? slots[u].chunks : 0); ++c) list.emplace_back(u, c);
    const int32_t C = static_cast<int32_t>(list.size());
    ORVI_ENGINE_TRY(new_compute_ctx(s, 64, "run_batch", "encoder"));
    const VoxtralEncoderGraph g = build_encoder_graph_batched(s.compute_ctx, m.weights, hp, fpc, C, s.flash_attn_enc);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(allocate(s, g.graph, "encoder"));
    const size_t chunk = static_cast<size_t>(fpc) * bins;
    std::vector<float> input(chunk * static_cast<size_t>(C));
    for (int32_t j = 0; j < C; ++j) {
        const Slot & slot = slots[list[static_cast<size_t>(j)].first];
        // Chunk c starts at frame c * fpc: with 3000 frames per chunk, chunk 2 is read from frame
        // 6000. Each frame becomes a row of bins values, the layout of mel_in.
        frames_to_rows(slot.mel, bins, slot.frames, list[static_cast<size_t>(j)].second * fpc, fpc,
                       input.data() + static_cast<size_t>(j) * chunk);
    }
    ggml_backend_tensor_set(g.mel_in, input.data(), 0, input.size() * sizeof(float));
    const int64_t t0 = ggml_time_us();
    if (const int cs = lm_compute(s.sched, s.n_threads, g.graph); cs != GGML_STATUS_SUCCESS) return compute_stage(cs);
    enc_us = ggml_time_us() - t0;
    const size_t per_chunk = static_cast<size_t>(tpc) * static_cast<size_t>(hp.dec_hidden);
    std::vector<float> out(per_chunk * static_cast<size_t>(C));
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    for (int32_t j = 0; j < C; ++j) {
        // Writing at c * per_chunk joins an utterance's chunks into one run of rows that prefill
        // can index by audio token. embeds must already have its full size.
        const auto [u, c] = list[static_cast<size_t>(j)];
        std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(j * per_chunk), per_chunk,
                    slots[u].embeds.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(c) * per_chunk));
    }
    return TRANSCRIBE_OK;
}

// One padded prefill over every prompt; each valid slot's first token.
transcribe_status prefill(VoxtralSession & s, VoxtralModel & m, const std::vector<Slot> & slots, int32_t T, int32_t A,
                          int32_t prefix, std::vector<int32_t> & first) {
    const VoxtralHParams & hp = m.hparams;
    const int32_t n = static_cast<int32_t>(slots.size());
    ORVI_ENGINE_TRY(new_compute_ctx(s, 64, "run_batch", "prefill"));
    const VoxtralBatchedPrefillGraph g =
        build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_cache_batched, T, std::max(1, A), n,
                                    s.flash_attn_dec);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(allocate(s, g.graph, "prefill"));
    const size_t Tn = static_cast<size_t>(T), un = static_cast<size_t>(n), h = static_cast<size_t>(hp.dec_hidden);
    // The defaults describe padding: token 0, text weight 1, audio 0 and last position 0. An
    // invalid slot keeps them throughout, so its entry in first means nothing.
    std::vector<int32_t> ids(Tn * un, 0), last(un, 0), positions(Tn);
    std::vector<float> audio(h * Tn * un, 0.0f), text(Tn * un, 1.0f);
    std::vector<int64_t> rows(Tn * un);
    for (size_t u = 0; u < un; ++u) {
        // Each sequence writes cache rows 0 to T - 1, padding included. This comes before the
        // valid test so that skipped slots have proper indices too.
        for (size_t t = 0; t < Tn; ++t) rows[u * Tn + t] = static_cast<int64_t>(t);
        const Slot & slot = slots[u];
        if (!slot.valid) continue;
        std::copy(slot.prompt.begin(), slot.prompt.end(), ids.begin() + static_cast<std::ptrdiff_t>(u * Tn));
        for (int32_t i = 0; i < slot.n_audio; ++i) {
            // Audio token i sits at prompt position prefix + i of sequence u. With T = 10, u = 1,
            // prefix = 3 and i = 2 that is flat row 15.
            const size_t r = u * Tn + static_cast<size_t>(prefix + i);
            std::copy_n(slot.embeds.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * h), h,
                        audio.begin() + static_cast<std::ptrdiff_t>(r * h));
            // Weight 0 removes the token embedding at this position, so the sum formed in the
            // graph is the audio row alone.
            text[r] = 0.0f;
        }
        // Index of the last real token, not of the padded end, since the next token must be
        // predicted from there.
        last[u] = slot.T_prompt - 1;
    }
    for (size_t t = 0; t < Tn; ++t) positions[t] = static_cast<int32_t>(t);
    // One causal mask serves all sequences: for T = 3, query row 1 is 0, 0, -inf. Padding needs no
    // mask of its own here because it lies to the right, where no real token can look.
    std::vector<ggml_fp16_t> mask(Tn * Tn, ggml_fp32_to_fp16(0.0f));
    for (size_t q = 0; q < Tn; ++q)
        for (size_t k = q + 1; k < Tn; ++k) mask[q * Tn + k] = ggml_fp32_to_fp16(-INFINITY);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.text_mask, text.data(), 0, text.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_pos, last.data(), 0, last.size() * sizeof(int32_t));
    if (const int cs = lm_compute(s.sched, s.n_threads, g.graph); cs != GGML_STATUS_SUCCESS) return compute_stage(cs);
    first.assign(un, 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, un * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

// Runs the stages in order: front ends, prompt limits, encoder, cache, prefill, then steps. The
// caller has checked the arguments and that both flash flags are on. On success one entry per
// utterance is appended in input order, rejected utterances included; an error return comes before
// anything is appended.
transcribe_status batched(VoxtralSession & s, VoxtralModel & m, const float * const * samples, const int32_t * counts,
                          int32_t n, const transcribe_run_params & params) {
    const VoxtralHParams & hp = m.hparams;
    const size_t un = static_cast<size_t>(n);
    const ChunkPlan plan = chunk_plan(hp);
    std::vector<Slot> slots(un);
    const int workers = s.n_threads >= 1 ? s.n_threads : default_thread_count(8);
    int64_t t0 = ggml_time_us();
    // slots is sized beforehand and each worker writes only its own element, so no lock is needed.
    parallel_for(n, workers, [&](int u) {
        mel_worker(m, plan, samples[u], counts[u], slots[static_cast<size_t>(u)]);
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;
    for (Slot & slot : slots) slot.valid = slot.chunks > 0;

    // Prompts and limits: one template, one language and one instruction for the whole batch.
    const int32_t context = decoder_context(s, hp);
    int32_t overhead = 0, T = 0, A = 0, prefix = kPrefixLen;
    const bool prompt_ok = prompt_overhead(m, params, overhead) == TRANSCRIBE_OK;
    for (size_t u = 0; u < un; ++u) {
        Slot & slot = slots[u];
        if (!slot.valid) continue;
        // Withdrawn until every check below has passed, so each continue leaves the slot rejected.
        slot.valid = false;
        const int64_t n_audio = static_cast<int64_t>(plan.tokens_per_chunk) * slot.chunks;
        if (!prompt_ok) continue;
        if (n_audio + overhead + kGenerationReserve > context) {
            engine_log(LOG_ERROR,
                       "voxtral run_batch: utterance %d input too long — %lld audio tokens + %d prompt exceed the "
                       "%d-token context (need %lld incl. generation reserve). Shorten the audio (see "
                       "transcribe_capabilities.max_audio_ms) or split it into segments.",
                       static_cast<int>(u), static_cast<long long>(n_audio), overhead, context,
                       static_cast<long long>(n_audio + overhead + kGenerationReserve));
            slot.too_long = true;
            continue;
        }
        int32_t suffix = 0;
        // prefill takes a single prefix for all slots, which relies on every prompt having the
        // same number of tokens before its audio.
        if (build_prompt(m, params, static_cast<int32_t>(n_audio), slot.prompt, prefix, suffix) != TRANSCRIBE_OK) continue;
        slot.valid = true;
        slot.n_audio = static_cast<int32_t>(n_audio);
        slot.T_prompt = static_cast<int32_t>(slot.prompt.size());
        T = std::max(T, slot.T_prompt);
        A = std::max(A, slot.n_audio);
    }
    if (T == 0) {  // nothing to decode: no audio, or every utterance too long
        for (const Slot & slot : slots) s.batch_results.push_back(empty_entry(slot.status()));
        return TRANSCRIBE_OK;
    }
    ORVI_ENGINE_TRY(ensure_scheduler(s, m, "run_batch"));
    const size_t h = static_cast<size_t>(hp.dec_hidden);
    for (Slot & slot : slots)
        if (slot.valid) slot.embeds.assign(static_cast<size_t>(slot.chunks) * plan.tokens_per_chunk * h, 0.0f);
    int64_t enc_us = 0;
    ORVI_ENGINE_TRY(encode_chunks(s, m, plan, slots, enc_us));

    // Tokens each utterance may generate: the longest audio length, but no less than the reserve
    // and no more than the context has left. With A = 750, T = 770, a reserve of 256 and a context
    // of 1400, the audio asks for 750 and 630 are left, so budget is 630.
    const int32_t budget = std::min(std::max(kGenerationReserve, std::max(1, A)), context - T);
    const int32_t W = kv_width(T + budget, context);

    causal_lm::KvCache & kv = s.kv_cache_batched;
    // A cache of the same shape is cleared and reused. Otherwise the old one is released before
    // the new one is requested, so the two are not held together.
    if (kv.buffer != nullptr && s.batched_n == n && s.batched_ctx == W) {
        ggml_backend_buffer_clear(kv.buffer, 0);
    } else {
        causal_lm::kv_free(kv);
        // Reset before the attempt, so that a failed allocation leaves no size behind that a later
        // batch could match.
        s.batched_n = s.batched_ctx = 0;
        if (!causal_lm::kv_init_batched(kv, m.primary_backend, W, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                        n, lm_kv_type(s.kv_type))) {
            engine_log(LOG_ERROR,
                       "voxtral run_batch: batched KV cache allocation failed — out of memory. Lower "
                       "transcribe_session_params.n_ctx or shorten the audio.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        s.batched_n = n;
        s.batched_ctx = W;
    }

    t0 = ggml_time_us();
    std::vector<int32_t> first;
    ORVI_ENGINE_TRY(prefill(s, m, slots, T, A, prefix, first));
    int64_t decode_us = ggml_time_us() - t0;

    ORVI_ENGINE_TRY(new_compute_ctx(s, 32, "run_batch", "step"));
    // Built once at the full width W and used for every step; what changes from token to token
    // goes in through its input tensors.
    const StepGraph sg = build_step_graph_batched(s.compute_ctx, m.weights, hp, kv, W, n, s.flash_attn_dec);
    if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(allocate(s, sg.graph, "step"));
    set_backend_threads(s.sched, s.n_threads);
    LmBatchDecode d;
    const int st = decode_lm_batch(
        &s, s.sched, sg, W, hp.eos_id, budget, hp.dec_vocab_size, slots, first,
        [](const auto & slot) { return slot.valid ? slot.T_prompt : -1; }, d);
    auto & [outputs, steps, loop_us, truncated] = d;
    if (st != TRANSCRIBE_OK) return static_cast<transcribe_status>(st);
    decode_us += loop_us;

    s.batch_generated.assign(un, {});
    std::vector<BatchResult> entries;
    int32_t n_valid = 0;
    for (const Slot & slot : slots) n_valid += slot.valid ? 1 : 0;
    // Shared stage times are split evenly: 900 us over 3 decoded utterances is 300 us each.
    const int64_t v = std::max(1, n_valid);
    for (size_t u = 0; u < un; ++u) {
        if (!slots[u].valid) {
            entries.push_back(empty_entry(slots[u].status()));
            continue;
        }
        BatchResult e;
        e.text = finish_text(m, outputs[u]);
        SegmentEntry seg;
        seg.text = e.text;
        // The segment ends with the caller's audio, not with the padding: 24000 samples at 16 kHz
        // give 1500 ms. Widening first keeps count * 1000 from overflowing 32 bits.
        seg.t1_ms = static_cast<int64_t>(counts[u]) * 1000 / (hp.sample_rate > 0 ? hp.sample_rate : 16000);
        e.segments.push_back(std::move(seg));
        e.kind = 0;
        e.has_result = true;
        e.status = TRANSCRIBE_OK;
        // A truncated utterance keeps its text and counts as a result; its status and the session
        // flag tell the caller.
        if (u < truncated.size() && truncated[u] != 0) {
            e.status = TRANSCRIBE_ERR_TRUNCATED;
            s.truncated = true;
        }
        e.mel_us = mel_us / v;
        e.encode_us = enc_us / v;
        e.decode_us = decode_us / v;
        std::vector<int32_t> ids = outputs[u];
        if (!ids.empty() && ids.back() == hp.eos_id) ids.pop_back();
        s.batch_generated[u] = std::move(ids);
        entries.push_back(std::move(e));
    }
    for (BatchResult & e : entries) s.batch_results.push_back(std::move(e));
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch_sequential(VoxtralSession * s, const float * const * samples, const int32_t * n_samples,
                                       int32_t n, const transcribe_run_params & params) {
    return run_batch_in_turn(s, samples, n_samples, n, params, &run);
}

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params) {
    // dynamic_cast gives null for a null session and for a session or model of another type, so
    // the test below covers these cases too.
    auto * s = dynamic_cast<VoxtralSession *>(session);
    auto * m = s != nullptr ? dynamic_cast<VoxtralModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || m == nullptr ||
        m->backend_set.backends.empty() || !m->frontend.has_value())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    dump_init();
    // The batched graph builders refuse to work without flash attention and record no block
    // outputs for dumping, so those cases, and a single utterance, are run in turn.
    if (!s->flash_attn_dec || !s->flash_attn_enc || dump_enabled() || n == 1)
        return run_batch_sequential(s, samples, n_samples, n, params);
    return batched(*s, *m, samples, n_samples, n, params);
}

}  // namespace transcribe::voxtral
