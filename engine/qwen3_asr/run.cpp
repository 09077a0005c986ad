// Qwen3-ASR sessions and the single-utterance run: features, the chunked encoder, the prompt
// with the encoder frames in place of the placeholders, the prefill, and greedy steps through
// one step graph built per run.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "qwen3_asr/qwen3_asr.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace transcribe::qwen3_asr {
namespace {

// Turns one utterance of samples into text in a single call: run computes mel features, encodes
// them in chunks, copies the encoder frames to host memory, uploads them again into the prefill of
// the prompt, then feeds each greedy token back through a step graph. The session carries what the
// stages share: the scheduler, the compute context, the KV cache, the host copy of the frames and
// the result fields. A graph must be allocated on the scheduler before its inputs are uploaded,
// and the prefill must have filled the cache before the first step. The timing helpers only feed a
// debug log.
void log_perf(const double (&ms)[8], int32_t enc_floats, int32_t T_prompt, int32_t vocab, int32_t steps,
              const double (&loop)[4]) {
    auto per = [&](double v) { return steps > 0 ? v / steps : 0.0; };
    double sum = 0;
    // The loop array is left out of the sum because its four times already lie inside ms[7].
    for (double v : ms) sum += v;
    // ctx_reset and sched_alloc print as zero because the step graph is set up once per run; its
    // context, build and allocation are timed together in loop[0] and shown as graph_build. The
    // arguments must stay in step with the format string, %d for the int32_t values and %f for the
    // doubles.
    engine_log(LOG_DEBUG,
               "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + sched + "
               "uploads)\n  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  prefill_build    "
               "%8.2f ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f ms  (T_prompt=%d)\n  "
               "prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        %8.2f ms  (%d steps, %.2f "
               "ms/step)\n    ctx_reset    %8.2f ms  (%.3f ms/step)\n    graph_build  %8.2f ms  (%.3f ms/step)\n    "
               "sched_alloc  %8.2f ms  (%.3f ms/step)\n    tensor_set   %8.2f ms  (%.3f ms/step)\n    compute      "
               "%8.2f ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  (%.3f ms/step)\n  ---\n  sum              %8.2f ms",
               ms[0], ms[1], ms[2], ms[3], enc_floats, ms[4], ms[5], T_prompt, ms[6], vocab, ms[7], steps, per(ms[7]),
               0.0, 0.0, loop[0], per(loop[0]), 0.0, 0.0, loop[1], per(loop[1]), loop[2], per(loop[2]), loop[3],
               per(loop[3]), sum);
}

// Takes a start time in microseconds and returns milliseconds, so 2500 us elapsed gives 2.5.
double ms_since(int64_t t0) { return static_cast<double>(ggml_time_us() - t0) / 1000.0; }

}  // namespace

// Takes ids by value, so dropping the end token here leaves the caller's list as it was. Only one
// trailing end token is removed, and an empty list is decoded as zero tokens. clean_text then
// fills both outputs and is told whether the caller had given a language.
void finish_text(const QwenAsrModel & m, std::vector<int32_t> ids, bool hinted, std::string & text,
                 std::string & language) {
    if (!ids.empty() && ids.back() == m.hparams.eos_id) ids.pop_back();
    const std::string decoded = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    clean_text(decoded, hinted, text, language);
}

QwenAsrSession::~QwenAsrSession() { free_lm_session(*this); }

transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    // The descriptor is compared by address, so a model of another family is turned away before
    // the cast.
    if (model == nullptr || out == nullptr || model->descriptor != &descriptor()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto * m = dynamic_cast<QwenAsrModel *>(model);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The unique_ptr owns the session until set-up has succeeded; an early return destroys it and
    // leaves *out unwritten.
    auto s = std::make_unique<QwenAsrSession>(model);
    const auto & hp = m->hparams;
    ORVI_ENGINE_TRY(init_lm_session(*s, params, m->primary_backend, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                    "qwen3_asr"));
    *out = s.release();
    return TRANSCRIBE_OK;
}

// Stores its result in the session rather than returning it. A truncated run still stores text,
// segment and tokens before it returns its error code, while the other failures return before any
// text is stored. It appends to segments and only ever sets truncated to true, so the caller has
// to present a session with earlier results cleared.
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params) {
    auto * s = dynamic_cast<QwenAsrSession *>(session);
    // A null session gives a null m as well, so the check below can test both without touching
    // s->model.
    auto * m = s != nullptr ? dynamic_cast<QwenAsrModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples < 1 || m == nullptr || m->backend_set.backends.empty())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    const QwenAsrHParams & hp = m->hparams;
    std::vector<int32_t> hint;
    // An empty language string counts the same as null: no hint is rendered and the prompt is
    // built without one.
    const bool hinted = params.language != nullptr && *params.language != '\0';
    if (hinted) ORVI_ENGINE_TRY(render_language_hint(m->tok, params.language, hint));
    dump_init();
    if (!m->frontend.has_value()) {
        engine_log(LOG_ERROR, "qwen3_asr run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // Slots in order: mel, encoder build, encoder compute, encoder read-back, prefill build,
    // prefill compute, first argmax, step loop.
    double ms[8] = {};
    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    if (transcribe_status st = m->frontend->compute(samples, static_cast<uint64_t>(n_samples), s->features, n_mels,
                                                    n_frames, s->n_threads);
        st != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "qwen3_asr run: MelFrontend::compute failed (%s)", transcribe_status_str(st));
        return st;
    }
    s->mel_us = ggml_time_us() - t0;
    ms[0] = static_cast<double>(s->mel_us) / 1000.0;
    const int64_t shape[2] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", s->features.data(), s->features.size(), shape, 2, "frontend.mel.norm");

    // Encoder.
    const QwenAsrChunkLayout layout = chunk_layout(n_frames, hp);
    // Audio too short to give a chunk stops here, before buffers and graphs are sized from the
    // layout.
    if (layout.n_chunks <= 0) {
        engine_log(LOG_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    t0 = ggml_time_us();
    if (recreate_compute_ctx(s->compute_ctx, 16) != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "qwen3_asr run: ggml_init for compute_ctx failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const QwenAsrEncoderGraph eg = build_encoder_graph(s->compute_ctx, m->weights, hp, layout, s->flash_attn_enc);
    if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_scheduler(s->sched, m->backend_set)) {
        engine_log(LOG_ERROR, "qwen3_asr run: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Input tensors have no backend memory until the scheduler has allocated the graph, so the
    // uploads below cannot move above this call.
    if (!lm_alloc(s->sched, eg.graph)) {
        engine_log(LOG_ERROR, "qwen3_asr run: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    {
        // The buffer starts at zero, so whatever pack_chunks does not write stays as zero padding.
        // The cast on the first factor keeps the product in size_t: 3 chunks of 100 frames with
        // 128 mels give 38400 floats.
        std::vector<float> chunks(static_cast<size_t>(layout.n_chunks) * n_mels * layout.chunk_frames, 0.0f);
        pack_chunks(s->features, n_mels, layout, chunks.data());
        ggml_backend_tensor_set(eg.mel_in, chunks.data(), 0, chunks.size() * sizeof(float));
        // The table covers the frames of one chunk, not T_enc, so positions are counted within a
        // chunk.
        const std::vector<float> pos = sinusoid_table(hp.enc_d_model, layout.per_chunk_aftercnn, 10000.0);
        ggml_backend_tensor_set(eg.pos_in, pos.data(), 0, pos.size() * sizeof(float));
        // The mask is added to the attention scores, so all zeros hide nothing. Its element type
        // has to match mask_in, because the upload copies raw bytes: with T_enc = 500 there are
        // 250000 cells, which is 500000 bytes as fp16 and 1000000 as float.
        const size_t cells = static_cast<size_t>(layout.T_enc) * layout.T_enc;
        if (s->flash_attn_enc) {
            const std::vector<ggml_fp16_t> mask(cells, ggml_fp32_to_fp16(0.0f));
            ggml_backend_tensor_set(eg.mask_in, mask.data(), 0, cells * sizeof(ggml_fp16_t));
        } else {
            const std::vector<float> mask(cells, 0.0f);
            ggml_backend_tensor_set(eg.mask_in, mask.data(), 0, cells * sizeof(float));
        }
    }
    ms[1] = ms_since(t0);
    t0 = ggml_time_us();
    if (const int cs = lm_compute(s->sched, s->n_threads, eg.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", cs);
        return compute_stage(cs);
    }
    s->encode_us = ggml_time_us() - t0;
    ms[2] = static_cast<double>(s->encode_us) / 1000.0;
    // The taps are read now because the prefill will be allocated on the same scheduler, which may
    // reuse the memory they sit in.
    if (dump_enabled()) {
        char last[48];
        std::snprintf(last, sizeof last, "enc.block.%d.out", hp.enc_n_layers - 1);
        dump_tensor("enc.subsample.out", eg.subsample, "enc.subsample");
        dump_tensor("enc.pos_add.out", eg.pos_add, "enc.pos_add");
        dump_tensor("enc.block.0.out", eg.block_first, "enc.block.0");
        if (eg.block_last != nullptr) dump_tensor(last, eg.block_last, "enc.block.last");
        dump_tensor("enc.ln_post.out", eg.ln_post, "enc.ln_post");
        dump_tensor("enc.proj.out", eg.output, "enc.proj");
    }
    t0 = ggml_time_us();
    const int32_t T_enc = layout.T_enc;
    // The frames go through host memory for the same reason: they must outlive the encoder graph's
    // allocation, and are uploaded to pg.enc_out later.
    s->enc_host.resize(static_cast<size_t>(T_enc) * hp.enc_output_dim);
    ggml_backend_tensor_get(eg.output, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
    ms[3] = ms_since(t0);
    // decode_us runs from here to the end, so it covers prompt, prefill, steps and text. The
    // read-back just above falls in neither encode_us nor decode_us.
    const int64_t decode_start = ggml_time_us();

    // Prompt and context.
    t0 = ggml_time_us();
    std::vector<int32_t> prompt;
    std::vector<int64_t> placeholders;
    build_prompt(hp, m->chat, T_enc, hinted ? &hint : nullptr, prompt, placeholders);
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    // The split relies on the placeholders forming one unbroken block of T_enc tokens. With 120
    // prompt tokens, T_enc = 100 and the first placeholder at index 9, the prefix is 9 and the
    // suffix 120 - 9 - 100 = 11.
    const int32_t prefix_len = placeholders.empty() ? 0 : static_cast<int32_t>(placeholders.front());
    const int32_t suffix_len = T_prompt - prefix_len - T_enc;
    const int32_t limit = lm_context_limit(hp.dec_max_positions, s->n_ctx);
    // The full generation budget is reserved up front, so an input that fits has room for the
    // whole output; need equal to limit is still accepted.
    const int32_t need = T_prompt + kGenerationBudget;
    if (need > limit) {
        engine_log(LOG_ERROR,
                   "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                   "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
                   "it into segments.",
                   T_enc, T_prompt - T_enc, limit, need);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    causal_lm::KvCache & c = s->kv_cache;
    // The cache has to be ready before the decoder graphs are built, since both are built against
    // it.
    ORVI_ENGINE_TRY(prepare_lm_kv_cache(c, m->primary_backend, need, limit, hp.dec_n_kv_heads, hp.dec_head_dim,
                                        hp.dec_n_layers, s->kv_type, "qwen3_asr"));

    // Prefill.
    const bool dumping = dump_enabled();
    const QwenAsrPrefillGraph pg = build_decoder_graph(s->compute_ctx, m->weights, hp, c, T_prompt, T_enc, prefix_len,
                                                       suffix_len, s->flash_attn_dec, !dumping);
    if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, pg.graph)) {
        engine_log(LOG_ERROR,
                   "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                   "transcribe_session_params.n_ctx or shorten the audio.",
                   T_prompt);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    {
        const std::vector<int32_t> positions = lm_positions(T_prompt);
        const std::vector<ggml_fp16_t> mask = lm_causal_mask(T_prompt);
        ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.enc_out, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
        ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }
    ms[4] = ms_since(t0);
    t0 = ggml_time_us();
    if (const int cs = lm_compute(s->sched, s->n_threads, pg.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "qwen3_asr run: prefill graph compute failed (%d)", cs);
        return compute_stage(cs);
    }
    ms[5] = ms_since(t0);
    // The counters move only after a successful compute. The prompt occupies rows 0 to T_prompt -
    // 1, so the next free row is T_prompt.
    c.n_filled = c.next_row = T_prompt;
    if (dumping) {
        char last[48];
        std::snprintf(last, sizeof last, "dec.block.%d.out", hp.dec_n_layers - 1);
        dump_tensor("dec.token_emb", pg.token_emb, "dec.token_emb");
        dump_tensor("dec.audio_injected", pg.audio_injected, "dec.audio_injected");
        dump_tensor("dec.block.0.out", pg.block_first, "dec.block.0");
        if (pg.block_last != nullptr) dump_tensor(last, pg.block_last, "dec.block.last");
        dump_tensor("dec.out_before_head", pg.out_before_head, "dec.out_before_head");
        dump_tensor("dec.logits_raw", pg.logits, "dec.logits_raw");
    }
    t0 = ggml_time_us();
    const int32_t V = hp.vocab_size;
    std::vector<float> logits(static_cast<size_t>(V));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    int32_t last = 0;
    // The strict comparison keeps the lowest id on a tie: scores 1, 3, 3 pick index 1.
    for (int32_t i = 1; i < V; ++i)
        if (logits[static_cast<size_t>(i)] > logits[static_cast<size_t>(last)]) last = i;
    ms[6] = ms_since(t0);
    // The prefill already yields the first token, so the list is one longer than the number of
    // steps, which is why the log is given tokens.size() - 1.
    std::vector<int32_t> tokens = {last};

    // Steps through one graph.
    const int64_t loop_start = ggml_time_us();
    double loop[4] = {};  // graph set-up, uploads, computes, read-backs
    int32_t steps = 0;
    // The window doubles until it covers prompt plus budget, so a need of 1500 gives 2048. It is
    // then capped by the cache size, and the result fixes the attention width, which lets one
    // graph serve the whole loop.
    int32_t window = 1024;
    while (window < T_prompt + kGenerationBudget) window *= 2;
    const int32_t max_n_kv = std::min(c.n_ctx, window);
    // When the prefill answers with the end token, no step graph is built and the token list holds
    // just that token.
    if (last != hp.eos_id) {
        int64_t t1 = ggml_time_us();
        // Treat the prefill graph's tensors as gone from here on; its logits and dumps have
        // already been read.
        if (recreate_compute_ctx(s->compute_ctx, 8) != TRANSCRIBE_OK) {
            engine_log(LOG_ERROR, "qwen3_asr step: compute context allocation failed — out of memory.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        const QwenAsrStepGraph sg = build_step_graph(s->compute_ctx, m->weights, hp, c, max_n_kv, s->flash_attn_dec);
        if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (!lm_alloc(s->sched, sg.graph)) {
            engine_log(LOG_ERROR,
                       "qwen3_asr step: decode graph allocation failed — out of memory. Lower "
                       "transcribe_session_params.n_ctx or shorten the audio.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        loop[0] += ms_since(t1);
        // Minus infinity hides cache rows that hold nothing yet. The prompt's rows are opened now,
        // and each step opens one more.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
        for (int32_t i = 0; i < T_prompt; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
        // p is the number of filled rows once the step is done, so the step works on row p - 1.
        // With T_prompt = 120 the first step has p = 121, writes row 120 and leaves n_filled at
        // 121.
        int32_t p = T_prompt + 1;
        // The first bound counts the prefill's token too; the second keeps pos inside the mask and
        // the cache.
        while (static_cast<int32_t>(tokens.size()) < kGenerationBudget && p <= max_n_kv) {
            // Polled once per step. An abort drops the tokens so far, since results are stored
            // only after the loop.
            if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
            t1 = ggml_time_us();
            const int32_t pos = p - 1;
            // The cache row has the same value as the position but is uploaded as 64-bit, so it
            // needs a variable of its own width.
            const int64_t row = pos;
            // The token's own row must be open before the compute so that it can attend to itself.
            // Rows opened by earlier steps stay open.
            mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
            // last is both input and output: the read-back below overwrites it with the token that
            // the next step feeds in.
            ggml_backend_tensor_set(sg.input_id, &last, 0, sizeof last);
            ggml_backend_tensor_set(sg.position, &pos, 0, sizeof pos);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            loop[1] += ms_since(t1);
            t1 = ggml_time_us();
            if (const int cs = lm_compute(s->sched, s->n_threads, sg.graph); cs != GGML_STATUS_SUCCESS) {
                engine_log(LOG_ERROR, "qwen3_asr step: graph compute failed (%d)", cs);
                return compute_stage(cs);
            }
            loop[2] += ms_since(t1);
            t1 = ggml_time_us();
            // The graph does the argmax itself, so a step reads back one id instead of the whole
            // vocabulary's scores.
            ggml_backend_tensor_get(sg.argmax, &last, 0, sizeof last);
            loop[3] += ms_since(t1);
            ++steps;
            tokens.push_back(last);
            c.n_filled = c.next_row = p;
            ++p;
            // The end token is stored before the break, so the last entry shows whether decoding
            // stopped by itself or ran into a bound.
            if (last == hp.eos_id) break;
        }
    }
    ms[7] = ms_since(loop_start);
    const bool cut = tokens.back() != hp.eos_id;
    if (cut) {
        s->truncated = true;
        engine_log(LOG_WARN,
                   "qwen3_asr run: output truncated at %d tokens — decode reached the generation budget before "
                   "end-of-stream; the transcript may be incomplete.",
                   static_cast<int>(tokens.size()));
    }
    // The session keeps the ids without the end token, while tokens keeps it for finish_text,
    // which strips its own copy.
    s->generated = tokens;
    if (!s->generated.empty() && s->generated.back() == hp.eos_id) s->generated.pop_back();
    std::string text, language;
    finish_text(*m, tokens, hinted, text, language);
    SegmentEntry seg;
    seg.text = text;
    // The single segment spans the whole input: 24000 samples at 16000 Hz give 1500 ms. The 64-bit
    // cast matters, as a 32-bit product would overflow beyond 2147483 samples, about 134 s at that
    // rate.
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / (hp.sample_rate > 0 ? hp.sample_rate : 16000);
    s->segments.push_back(std::move(seg));
    s->text = std::move(text);
    s->language = std::move(language);
    s->kind = 0;
    s->has_result = true;
    s->decode_us = ggml_time_us() - decode_start;
    if (env_flag("TRANSCRIBE_PERF_DEBUG"))
        log_perf(ms, static_cast<int32_t>(s->enc_host.size()), T_prompt, V, static_cast<int32_t>(tokens.size()) - 1, loop);
    return cut ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr
