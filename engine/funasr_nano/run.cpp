// FunASR-Nano sessions and the single-utterance run: filter-bank features, the SANM encoder, the
// adaptor, the chat prompt with the audio rows in place of the placeholders, the prefill and
// greedy steps through one step graph built per run. The abort callback is asked before every
// stage and every step.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "funasr_nano/funasr_nano.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace transcribe::funasr_nano {
namespace {

// Turns one utterance's samples into text held on the session. `run` goes through features,
// `encode_utterance` and the prompt, then hands over to `decode`, which fills the key/value cache
// and picks tokens greedily. The stages pass data through session buffers (`features`, `enc_host`,
// `audio_rows`, `prompt`) and share one scheduler and one compute context, which is rebuilt for
// each graph. Anything needed later must therefore be copied out before the next graph is built,
// and `encode_utterance` must come before `decode`, as it sets up the scheduler.
void dump_taps(const std::vector<GraphTap> & taps) {
    if (!dump_enabled()) return;
    for (const GraphTap & t : taps) dump_tensor(t.name.c_str(), t.tensor, t.stage.c_str());
}

// The graph's compute, logged under `who` with its ggml status; 4 on failure.
transcribe_status compute(FunAsrNanoSession * s, ggml_cgraph * gf, const char * who, const char * what) {
    if (const int cs = lm_compute(s->sched, s->n_threads, gf); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "%s: %s graph compute failed (%d)", who, what, cs);
        return compute_stage(cs);
    }
    return TRANSCRIBE_OK;
}

// Gives the abort answer as a status rather than a bool, so that callers can wrap it in
// ORVI_ENGINE_TRY like any other stage.
transcribe_status aborted(FunAsrNanoSession * s) {
    return check_abort(s) ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_OK;
}

// The single run's decoder stages from the session's prompt and audio rows; fills the result.
transcribe_status decode(FunAsrNanoSession * s, const FunAsrNanoModel & m, int32_t prefix_len, int32_t T_audio,
                         int32_t n_samples) {
    const FunAsrNanoHparams & hp = m.hparams;
    const std::vector<int32_t> & prompt = s->prompt;
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    // The prompt is laid out as prefix, audio placeholders, suffix. With 60 prompt tokens, a
    // prefix of 20 and 30 audio rows, the suffix is the remaining 10.
    const int32_t suffix_len = T_prompt - prefix_len - T_audio;
    const int32_t limit = lm_context_limit(hp.dec_max_position_embeddings, s->n_ctx);
    // The whole generation budget is reserved up front, so an input that fits the context but
    // leaves too little room for output is refused here, before cache or graph memory is
    // requested.
    const int32_t need = T_prompt + kGenerationBudget;
    if (need > limit) {
        engine_log(LOG_ERROR,
                   "funasr_nano run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                   "within the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
                   "or split it into segments.",
                   T_audio, T_prompt - T_audio, limit, need);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    causal_lm::KvCache & c = s->kv_cache;
    ORVI_ENGINE_TRY(prepare_lm_kv_cache(c, m.primary_backend, need, limit, hp.dec_n_kv_heads, hp.dec_head_dim,
                                        hp.dec_n_layers, s->kv_type, "funasr_nano"));
    // The decode time starts after the cache is prepared, so that setup is not counted in
    // `decode_us`.
    const int64_t decode_start = ggml_time_us();

    // Prefill.
    ORVI_ENGINE_TRY(aborted(s));
    const bool dumping = dump_enabled();
    recreate_compute_ctx(s->compute_ctx, 16);
    const PrefillGraph pg = build_decoder_graph(s->compute_ctx, m.weights, hp, c, T_prompt, T_audio, prefix_len,
                                                suffix_len, s->flash_attn_dec, !dumping);
    if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Allocation has to come before the uploads below: until then the graph's input tensors have
    // no backend memory to write into.
    if (!lm_alloc(s->sched, pg.graph)) {
        engine_log(LOG_ERROR,
                   "funasr_nano run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
                   "transcribe_session_params.n_ctx or shorten the audio.",
                   T_prompt);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    {
        const std::vector<int32_t> positions = lm_positions(T_prompt);
        const std::vector<ggml_fp16_t> mask = lm_causal_mask(T_prompt);
        // The ids cover the full prompt, placeholders included, so positions, mask and ids all
        // describe the same T_prompt rows.
        ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        // The byte count comes from T_audio, not from the size of `audio_rows`, so
        // `audio_token_count` and `select_audio_rows` must agree on the number of rows or this
        // reads past the vector.
        if (pg.audio_in != nullptr)
            ggml_backend_tensor_set(pg.audio_in, s->audio_rows.data(), 0,
                                    static_cast<size_t>(T_audio) * hp.adaptor_llm_dim * sizeof(float));
        ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }
    ORVI_ENGINE_TRY(compute(s, pg.graph, "funasr_nano run", "prefill"));
    // The cursors move only after the compute has succeeded. Rows 0 to T_prompt - 1 now hold the
    // prompt and the next token goes into row T_prompt.
    c.n_filled = c.next_row = T_prompt;
    dump_taps(pg.taps);
    const int32_t V = hp.dec_vocab_size;
    std::vector<float> logits(static_cast<size_t>(V));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    // Greedy choice on the host; when several logits tie for the maximum, the lowest token id
    // wins.
    int32_t last = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    // The token picked by the prefill already counts against the generation budget, and it keeps
    // `tokens` from being empty further down.
    std::vector<int32_t> tokens = {last};

    // Steps through one graph.
    int32_t window = 1024;
    while (window < need) window *= 2;
    // The window is 1024 doubled until it holds `need`, then capped by the cache. A need of 1500
    // gives 2048, or 1800 if the cache has only 1800 rows.
    const int32_t max_n_kv = std::min(c.n_ctx, window);
    // An end token straight from the prefill skips the step graph altogether; the text is then
    // decoded from no ids and the run is not counted as cut.
    if (last != hp.eos_id) {
        recreate_compute_ctx(s->compute_ctx, 8);
        // The graph is built once with a fixed width of max_n_kv rows and reused for every step.
        // Only its inputs change, and the mask hides the rows that are not filled yet.
        const SingleStepGraph sg = build_step_graph(s->compute_ctx, m.weights, hp, c, max_n_kv, s->flash_attn_dec);
        if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (!lm_alloc(s->sched, sg.graph)) {
            engine_log(LOG_ERROR,
                       "funasr_nano step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                       "transcribe_session_params.n_ctx or shorten the audio.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        // Minus infinity blocks a cache row and zero opens it. The prompt's rows start open, and
        // each step opens one more.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
        std::fill_n(mask.begin(), T_prompt, ggml_fp32_to_fp16(0.0f));
        // `p` counts the rows visible in a step, the new token's own row included. After a
        // 60-token prompt the first step has p = 61 and writes row 60.
        int32_t p = T_prompt + 1;
        // Two limits end the loop: the token budget and the window width. The second also keeps
        // `pos` inside the mask, since pos is at most max_n_kv - 1.
        for (int32_t step = 0; static_cast<int32_t>(tokens.size()) < kGenerationBudget && p <= max_n_kv; ++step, ++p) {
            ORVI_ENGINE_TRY(aborted(s));
            const int32_t pos = p - 1;
            const int64_t row = pos;
            // The row is opened before the compute because the new token must attend to itself as
            // well as to everything before it.
            mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
            // `last` is the input here and is overwritten by the step's own choice below, so the
            // upload has to come first.
            ggml_backend_tensor_set(sg.input_id, &last, 0, sizeof last);
            ggml_backend_tensor_set(sg.position, &pos, 0, sizeof pos);
            // The row index is uploaded as 64-bit and the position as 32-bit, although both hold
            // the same number; each size must match its tensor's type.
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            ORVI_ENGINE_TRY(compute(s, sg.graph, "funasr_nano run", "step"));
            ggml_backend_tensor_get(sg.argmax, &last, 0, sizeof last);
            // Steps count from 0, so this is the eighth pass through the graph. The token it
            // selects ends up in tokens[8], because tokens[0] came from the prefill.
            if (step == 7 && dumping) dump_tensor("dec.logits_raw.gen8", sg.logits, "decoder.logits.gen8");
            tokens.push_back(last);
            if (last == hp.eos_id) break;
        }
    }
    // Without an end token in last place, one of the loop's limits stopped the output.
    const bool cut = tokens.back() != hp.eos_id;
    if (cut) {
        s->truncated = true;
        engine_log(LOG_WARN,
                   "funasr_nano run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget "
                   "before end-of-stream; the transcript may be incomplete.",
                   static_cast<int>(tokens.size()));
    }
    s->generated = tokens;
    // `generated` drops the end token, while `tokens` keeps it; `finish_text` strips it again from
    // its own copy.
    if (!s->generated.empty() && s->generated.back() == hp.eos_id) s->generated.pop_back();
    std::string text = finish_text(m, tokens);
    SegmentEntry seg;
    // The segment takes a copy of the text, which must happen before `text` is moved into the
    // session below.
    seg.text = text;
    // Widened to 64 bits before multiplying, since n_samples * 1000 leaves the 32-bit range above
    // 2147483 samples. At a rate of 16000, 48000 samples give 3000 ms.
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / hp.fe_sample_rate;
    s->segments.push_back(std::move(seg));
    s->text = std::move(text);
    s->language.clear();
    s->kind = 0;
    s->has_result = true;
    s->decode_us = ggml_time_us() - decode_start;
    // A cut run still stores its text, segment and timing; the status only tells the caller that
    // the result may be incomplete.
    return cut ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace

// The ids are taken by value so that one trailing end token can be removed without touching the
// caller's list. An empty list is passed on as zero ids.
std::string finish_text(const FunAsrNanoModel & m, std::vector<int32_t> ids) {
    if (!ids.empty() && ids.back() == m.hparams.eos_id) ids.pop_back();
    return m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

FunAsrNanoSession::~FunAsrNanoSession() { free_lm_session(*this); }

transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    if (model == nullptr || out == nullptr || model->descriptor != &descriptor()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto * m = dynamic_cast<FunAsrNanoModel *>(model);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The unique_ptr owns the session until the release at the end. If the setup below fails, the
    // session is destroyed on return and `*out` is left untouched.
    auto s = std::make_unique<FunAsrNanoSession>(model);
    const FunAsrNanoHparams & hp = m->hparams;
    ORVI_ENGINE_TRY(init_lm_session(*s, params, m->primary_backend, hp.dec_n_kv_heads, hp.dec_head_dim,
                                    hp.dec_n_layers, "funasr_nano"));
    // Both on before the environment's say; only the decoder's changes anything here.
    s->flash_attn_enc = true;
    s->flash_attn_dec = true;
    flash_attn_override(s->flash_attn_enc, s->flash_attn_dec);
    *out = s.release();
    return TRANSCRIBE_OK;
}

// Runs two graphs in turn, the encoder and the adaptor, carrying the data between them through
// host memory, and leaves the chosen rows in `audio_rows`. `encode_us` is added to, not set, so
// the caller must start it at a known value. Only the computes are timed, not graph building or
// uploads. `who` prefixes the log lines.
transcribe_status encode_utterance(FunAsrNanoSession * s, FunAsrNanoModel & m, const std::vector<float> & features,
                                   int32_t T_lfr, int64_t & encode_us, const char * who) {
    const FunAsrNanoHparams & hp = m.hparams;
    // Encoder.
    ORVI_ENGINE_TRY(aborted(s));
    if (recreate_compute_ctx(s->compute_ctx, 32) != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "%s: ggml_init for compute_ctx failed", who);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const EncoderGraph eg = build_encoder_graph(s->compute_ctx, m.weights, hp, T_lfr);
    if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The scheduler is readied here, before the first allocation; the adaptor and both decoder
    // graphs then use the same one.
    if (!lm_scheduler(s->sched, m.backend_set)) {
        engine_log(LOG_ERROR, "%s: ggml_backend_sched_new failed", who);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!lm_alloc(s->sched, eg.graph)) {
        engine_log(LOG_ERROR, "%s: encoder graph allocation failed \xE2\x80\x94 out of memory.", who);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const size_t rows = static_cast<size_t>(T_lfr);
    // Reads T_lfr rows of enc_d_input floats, so `features` must hold at least that many whatever
    // its own size says.
    ggml_backend_tensor_set(eg.features, features.data(), 0, rows * hp.enc_d_input * sizeof(float));
    sinusoid_position_table(s->pos_table, hp.enc_d_input, T_lfr);
    ggml_backend_tensor_set(eg.pos, s->pos_table.data(), 0, s->pos_table.size() * sizeof(float));
    int64_t t0 = ggml_time_us();
    ORVI_ENGINE_TRY(compute(s, eg.graph, who, "encoder"));
    encode_us += ggml_time_us() - t0;
    dump_taps(eg.taps);
    // The encoder output goes to host memory because the next step rebuilds the compute context
    // that its tensor lives in.
    s->enc_host.resize(rows * hp.enc_d_model);
    ggml_backend_tensor_get(eg.output, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));

    // Adaptor.
    ORVI_ENGINE_TRY(aborted(s));
    recreate_compute_ctx(s->compute_ctx, 8);
    const AdaptorGraph ag = build_adaptor_graph(s->compute_ctx, m.weights, hp, T_lfr);
    if (ag.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, ag.graph)) {
        engine_log(LOG_ERROR, "%s: adaptor graph allocation failed \xE2\x80\x94 out of memory.", who);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(ag.input, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
    t0 = ggml_time_us();
    ORVI_ENGINE_TRY(compute(s, ag.graph, who, "adaptor"));
    encode_us += ggml_time_us() - t0;
    dump_taps(ag.taps);
    s->adaptor_host.resize(rows * hp.adaptor_llm_dim);
    ggml_backend_tensor_get(ag.output, s->adaptor_host.data(), 0, s->adaptor_host.size() * sizeof(float));
    select_audio_rows(s->adaptor_host.data(), T_lfr, hp.adaptor_llm_dim, hp.use_low_frame_rate, s->audio_rows);
    return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params) {
    auto * s = dynamic_cast<FunAsrNanoSession *>(session);
    // The model is looked up only when the session cast succeeded. A null session also ends up as
    // null here and is refused by the check below.
    auto * m = s != nullptr ? dynamic_cast<FunAsrNanoModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples < 1 || m == nullptr || m->backend_set.backends.empty() ||
        m->frontend == nullptr)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Asked before the old result is cleared, so a run aborted at this point, like one refused for
    // bad arguments, leaves the previous result in place.
    ORVI_ENGINE_TRY(aborted(s));
    dump_init();
    clear_session_result(s);
    const FunAsrNanoHparams & hp = m->hparams;

    int64_t t0 = ggml_time_us();
    const int32_t T_lfr = m->frontend->compute(samples, static_cast<uint64_t>(n_samples), s->features);
    s->mel_us = ggml_time_us() - t0;
    if (T_lfr < 1) {
        engine_log(LOG_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int64_t shape[2] = {T_lfr, hp.enc_d_input};
    dump_host_f32("frontend.fbank.lfr.cmvn.out", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2,
                  "frontend.lfr.cmvn");

    // Reset because `encode_utterance` adds to it.
    s->encode_us = 0;
    ORVI_ENGINE_TRY(encode_utterance(s, *m, s->features, T_lfr, s->encode_us, "funasr_nano run"));
    // Computed from the same frame count and flag that `select_audio_rows` was given, so the
    // placeholders in the prompt match the rows uploaded in the prefill.
    const int32_t T_audio = audio_token_count(T_lfr, hp.use_low_frame_rate);
    const char * language = params.language;
    int32_t prefix_len = 0;
    // Only an `itn` of exactly 2 passes true; every other value passes false. `prefix_len` comes
    // back as the index of the first audio row in the prompt.
    ORVI_ENGINE_TRY(build_prompt(m->tok, m->chat, language, params.itn == 2, T_audio, s->prompt, prefix_len));
    return decode(s, *m, prefix_len, T_audio, n_samples);
}

}  // namespace transcribe::funasr_nano
