// Granite speech sessions and the single-utterance run: stacked features, encoder, projector,
// the instruction prompt around the audio rows, the prefill and greedy steps through one step
// graph built per run; and the end-time tags of the answer turned into word timestamps.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "granite/granite.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace transcribe::granite {
namespace {

// Four ASCII blanks only, whatever the locale. Bytes of multi-byte UTF-8 characters never match,
// so trimming cannot cut a character in two.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Narrows a half-open range [a, b) from both ends. A string of blanks alone ends with a == b and
// gives an empty result, which the timestamp parser uses to tell that no word is pending.
std::string trim(const std::string & s) {
    size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// A fresh metadata-only context of mib MiB, or a logged 7.
transcribe_status fresh_ctx(ggml_context *& ctx, size_t mib, const char * what) {
    // Whatever status the helper fails with, the caller sees out of memory; what serves only as
    // the log text.
    if (recreate_compute_ctx(ctx, mib) == TRANSCRIBE_OK) return TRANSCRIBE_OK;
    engine_log(LOG_ERROR, "%s — out of memory.", what);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Additive attention mask, one row of T keys per query: 0 keeps a key and minus infinity removes
// it in the softmax. For T = 3 the rows are (0, -inf, -inf), (0, 0, -inf), (0, 0, 0). The elements
// are half precision because the prefill uploads the vector byte for byte into the graph's mask
// tensor.
std::vector<ggml_fp16_t> causal_mask(int32_t T) {
    // One factor is widened before the product; T = 50000 would already overflow a 32-bit T * T.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T, ggml_fp32_to_fp16(0.0f));
    for (int32_t q = 0; q < T; ++q)
        for (int32_t k = q + 1; k < T; ++k) mask[static_cast<size_t>(q) * T + k] = ggml_fp32_to_fp16(-INFINITY);
    return mask;
}

// Creates the session's scheduler on first use and keeps it, so the encoder, projector, prefill
// and step graphs all go through the same one. Each new graph allocated on it may take over the
// memory of the one before, so results must be read back first.
bool scheduler(GraniteSession * s, const GraniteModel & m, const char * op) {
    if (s->sched == nullptr) {
        auto & bs = const_cast<GraniteModel &>(m).backend_set.backends;
        // The null argument selects each backend's default buffer type, and 32768 is the graph
        // size the scheduler is dimensioned for.
        s->sched = ggml_backend_sched_new(bs.data(), nullptr, static_cast<int>(bs.size()), 32768, false, true);
    }
    // After a failure the pointer stays null, so the next call tries to create the scheduler
    // again.
    if (s->sched == nullptr) engine_log(LOG_ERROR, "granite %s: ggml_backend_sched_new failed", op);
    return s->sched != nullptr;
}

}  // namespace

// Splits the decoded answer at its [T:n] tags. A tag closes the word in front of it, and the word
// starts where the previous tag ended. With "hi [T:45] there [T:90]" the words are hi at 0 to 450
// ms and there at 450 to 900 ms. Both vectors are appended to and the returned text joins
// everything in words, so the caller must pass them empty.
std::string parse_word_timestamps(const std::string & text, int64_t duration_ms, std::vector<WordEntry> & words,
                                  std::vector<SegmentEntry> & segments) {
    std::string word;
    // prev_tag = -1 means that no tag has been seen, which keeps the first tag from counting as a
    // wrap.
    int64_t wraps = 0, prev_tag = -1, prev_end = 0;
    const size_t n = text.size();
    auto emit = [&](int64_t end) {
        const std::string w = trim(word);
        // A lone underscore gives no entry, but its tag still moves prev_end, so the stretch it
        // covers becomes a gap between the neighbouring words.
        if (!w.empty() && w != "_") {
            WordEntry e;
            e.text = w;
            e.t0_ms = prev_end;
            e.t1_ms = end;
            words.push_back(std::move(e));
        }
    };
    for (size_t i = 0; i < n;) {
        if (text[i] == '[' && i + 2 < n && text[i + 1] == 'T' && text[i + 2] == ':') {
            size_t j = i + 3;
            while (j < n && is_space(text[j])) ++j;
            int64_t value = 0;
            size_t digits = 0;
            // Values beyond nine digits are text, not tags.
            while (j < n && text[j] >= '0' && text[j] <= '9' && digits < 10) {
                // At most ten digits are accumulated, so value stays below 10^10 and cannot
                // overflow 64 bits.
                value = value * 10 + (text[j] - '0');
                ++j;
                ++digits;
            }
            const bool too_long = j < n && text[j] >= '0' && text[j] <= '9';
            while (j < n && is_space(text[j])) ++j;
            if (digits > 0 && digits <= 9 && !too_long && j < n && text[j] == ']') {
                // Tag values restart after 999, so a value lower than the previous one means
                // another 1000 units have passed. An equal value is no wrap and yields a word of
                // zero length.
                if (prev_tag >= 0 && value < prev_tag) ++wraps;
                prev_tag = value;
                // One unit is 10 ms. Tags 990 and then 12 give 9900 ms and (1 * 1000 + 12) * 10 =
                // 10120 ms.
                const int64_t t = (wraps * 1000 + value) * 10;
                emit(t);
                prev_end = t;
                word.clear();
                i = j + 1;
                continue;
            }
        }
        // Also reached by a bracket that turned out not to be a tag: only this one character is
        // consumed, and the scan resumes right after it, so the malformed tag stays in the word as
        // plain text.
        word += text[i];
        ++i;
    }
    // Words after the last tag have no end time of their own and run to the end of the audio. If
    // the last tag already lies beyond it, say 950 ms in a 900 ms clip, the maximum keeps the end
    // from falling before the start.
    emit(std::max(prev_end, duration_ms));
    std::string joined;
    // Emitted words are never empty, so joined is empty only ahead of the first one and no leading
    // space appears.
    for (const WordEntry & w : words) joined += (joined.empty() ? "" : " ") + w.text;
    if (!words.empty()) {
        SegmentEntry seg;
        seg.text = joined;
        seg.t0_ms = words.front().t0_ms;
        seg.t1_ms = words.back().t1_ms;
        seg.first_word = 0;
        seg.n_words = static_cast<int32_t>(words.size());
        segments.push_back(std::move(seg));
    }
    return joined;
}

// Decodes the token ids and fills the result in one of two shapes. With word timestamps requested
// and at least one word parsed, kind is 3 and the text is the words joined without tags. Otherwise
// kind is 0, words is empty and one segment carries the whole text up to the audio's end.
void finish_result(const GraniteModel & m, const std::vector<int32_t> & ids, int32_t n_samples, bool word_timestamps,
                   std::string & text, int32_t & kind, std::vector<WordEntry> & words,
                   std::vector<SegmentEntry> & segments) {
    const std::string decoded = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    // The fallback rate also keeps the division below from seeing a zero.
    const int32_t sr = m.hparams.sample_rate > 0 ? m.hparams.sample_rate : 16000;
    // Widened before the multiplication: at 16 kHz a 32-bit product would overflow after about 134
    // seconds. The division rounds down to whole milliseconds.
    const int64_t duration = static_cast<int64_t>(n_samples) * 1000 / sr;
    // Cleared before parsing, since the parser appends and would otherwise join in words of an
    // earlier run.
    words.clear();
    segments.clear();
    kind = 0;
    if (word_timestamps) {
        std::string joined = parse_word_timestamps(decoded, duration, words, segments);
        if (!words.empty()) {
            text = std::move(joined);
            kind = 3;
            return;
        }
    }
    // Also the path for a timestamp request that produced no word. The parser adds a segment only
    // when there are words, so the one pushed here is the only one.
    text = decoded;
    SegmentEntry seg;
    seg.text = decoded;
    seg.t1_ms = duration;
    segments.push_back(std::move(seg));
}

GraniteSession::~GraniteSession() { free_lm_session(*this); }

transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    // The model must belong to this family, checked by descriptor address and then by dynamic
    // type. On either failure *out is left untouched.
    if (model == nullptr || out == nullptr || model->descriptor != &descriptor()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (dynamic_cast<GraniteModel *>(model) == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<GraniteSession>(model);
    s->n_threads = params.n_threads;
    s->kv_type = params.kv_type;
    // The caller states the size of its own struct, and n_ctx is read only when that size reaches
    // 20 bytes; a shorter struct yields 0 instead of a read past its end.
    s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
    // The defaults are assigned before the override call, since the reverse order would discard
    // whatever the override sets.
    s->flash_attn_enc = false;
    s->flash_attn_dec = true;
    flash_attn_override(s->flash_attn_enc, s->flash_attn_dec);
    *out = s.release();
    return TRANSCRIBE_OK;
}

// Runs the encoder for T stacked frames, copies its output to the host, then runs the projector on
// that copy and leaves n_audio rows of dec_hidden_size floats in emb. The two graphs are allocated
// one after the other on the session's scheduler. compute_us may be null. emb and n_audio are
// written only at the end, so a failed call leaves them as they were.
transcribe_status encode_one(GraniteSession * s, const GraniteModel & m, const std::vector<float> & features,
                             int32_t T, std::vector<float> & emb, int32_t & n_audio, int64_t * compute_us,
                             const char * op) {
    const Hparams & hp = m.hparams;
    if (T < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
    char what[96];
    std::snprintf(what, sizeof what, "granite %s: compute context allocation failed", op);
    // Graph shapes depend on T, so the metadata context is rebuilt for every utterance.
    ORVI_ENGINE_TRY(fresh_ctx(s->compute_ctx, 32, what));
    const EncoderGraph eg = build_encoder_graph(s->compute_ctx, m.weights, hp, T, s->flash_attn_enc);
    if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!scheduler(s, m, op)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, eg.graph)) {
        engine_log(LOG_ERROR, "granite %s: encoder graph allocation failed — out of memory.", op);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The input tensors have memory only after lm_alloc, so the upload has to sit between the
    // allocation and the compute.
    upload_encoder_inputs(eg.mel_in, eg.dists, eg.mask, eg.zero_pad, features, hp.context_size, hp.max_pos_emb,
                          eg.n_blocks, eg.rem);
    int64_t t0 = ggml_time_us();
    if (const int cs = lm_compute(s->sched, s->n_threads, eg.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "granite %s: encoder graph compute failed (%d)", op, cs);
        return compute_stage(cs);
    }
    const int64_t enc_us = ggml_time_us() - t0;
    // Added rather than assigned, so one counter can gather the time of several calls.
    if (compute_us != nullptr) *compute_us += enc_us;
    // op is more than a log label: the exact string "run" turns on the stage dumps, the abort
    // check between the graphs, and the copies of time and encoder output kept in the session.
    const bool single = std::string(op) == "run";
    if (single) {
        s->encode_us = enc_us;
        if (dump_enabled()) {
            dump_tensor("enc.input_linear.out", eg.input_linear, "encoder");
            dump_tensor("enc.block.0.out", eg.block_first, "encoder");
            char name[48];
            if (eg.block_mid != nullptr) {
                std::snprintf(name, sizeof name, "enc.block.%d.out", hp.n_layers / 2);
                dump_tensor(name, eg.block_mid, "encoder");
            }
            if (eg.block_last != nullptr) {
                std::snprintf(name, sizeof name, "enc.block.%d.out", hp.n_layers - 1);
                dump_tensor(name, eg.block_last, "encoder");
            }
            dump_tensor("enc.out", eg.out, "encoder");
        }
    }
    // The rows must reach the host before the projector graph is allocated, because that
    // allocation may reuse the memory behind eg.out.
    std::vector<float> enc(static_cast<size_t>(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, enc.data(), 0, enc.size() * sizeof(float));
    // A copy and not a move, as enc is still uploaded to the projector below.
    if (single) s->enc_host = enc;

    if (single && check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    StageCtx pctx;
    std::snprintf(what, sizeof what, "granite %s: projector compute context allocation failed", op);
    ORVI_ENGINE_TRY(fresh_ctx(pctx.ctx, 16, what));
    const ProjectorGraph pg = build_projector_graph(pctx.ctx, m.weights, hp, T);
    if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, pg.graph)) {
        engine_log(LOG_ERROR, "granite %s: projector graph allocation failed — out of memory.", op);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(pg.enc_in, enc.data(), 0, enc.size() * sizeof(float));
    // The padding input exists only when the graph builder needed one. Its buffer starts with
    // arbitrary contents, so the zeros have to be written explicitly.
    if (pg.enc_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.enc_pad)), 0.0f);
        ggml_backend_tensor_set(pg.enc_pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
    t0 = ggml_time_us();
    if (const int cs = lm_compute(s->sched, s->n_threads, pg.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "granite %s: projector graph compute failed (%d)", op, cs);
        return compute_stage(cs);
    }
    // In a single run encode_us holds the encoder's compute alone; the projector's time is added
    // only for other callers.
    if (compute_us != nullptr && !single) *compute_us += ggml_time_us() - t0;
    if (single && dump_enabled()) {
        dump_tensor("proj.qformer.out", pg.qformer_out, "projector");
        dump_tensor("proj.out", pg.out, "projector");
    }
    n_audio = pg.n_audio;
    // The byte count read below follows from this size, so n_audio and dec_hidden_size must
    // describe pg.out exactly.
    emb.resize(static_cast<size_t>(n_audio) * hp.dec_hidden_size);
    ggml_backend_tensor_get(pg.out, emb.data(), 0, emb.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Takes one utterance through features, encode_one, prompt assembly, cache sizing, prefill and
// token steps, then finish_result. Aborts are polled between stages and once per generated token.
// A truncated answer is still stored with has_result set, so TRANSCRIBE_ERR_TRUNCATED comes with a
// readable transcript, unlike the other error returns here.
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params) {
    auto * s = dynamic_cast<GraniteSession *>(session);
    auto * m = s != nullptr ? dynamic_cast<GraniteModel *>(s->model) : nullptr;
    // The casts give null for a session or model of another family, and m is tested before its
    // backends are looked at.
    if (s == nullptr || samples == nullptr || n_samples < 1 || m == nullptr || m->backend_set.backends.empty())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    dump_init();
    if (!m->frontend.has_value()) {
        engine_log(LOG_ERROR, "granite run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const Hparams & hp = m->hparams;
    // Cleared before the first abort check, so a run that stops early does not show the previous
    // run's tokens.
    s->generated.clear();
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;

    // Front end.
    int64_t t0 = ggml_time_us();
    if (const transcribe_status st =
            stack_mel_frames(*m->frontend, samples, n_samples, s->n_threads, s->features, s->n_frames, "granite");
        st != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "granite run: mel/stack failed (%s)", transcribe_status_str(st));
        return st;
    }
    s->mel_us = ggml_time_us() - t0;
    if (dump_enabled()) {
        const int64_t shape[2] = {s->n_frames, hp.input_dim};
        dump_host_f32("enc.mel.in", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2, "encoder");
    }

    // Encoder and projector.
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    ORVI_ENGINE_TRY(encode_one(s, *m, s->features, s->n_frames, s->audio_emb, s->n_audio, nullptr, "run"));

    // Prompt and context.
    std::vector<int32_t> prefix, suffix;
    ORVI_ENGINE_TRY(build_prompt(*m, &params, prefix, suffix));
    const int32_t n_audio = s->n_audio, n_prefix = static_cast<int32_t>(prefix.size());
    const int32_t n_suffix = static_cast<int32_t>(suffix.size());
    const int32_t T_prompt = n_prefix + n_audio + n_suffix;
    std::vector<int32_t> ids(prefix);
    // The audio rows get id 0 as a placeholder; the decoder graph receives their embeddings
    // separately through dg.audio. With 5 prefix, 100 audio and 8 suffix tokens, T_prompt is 113
    // and ids 5 to 104 are placeholders.
    ids.resize(static_cast<size_t>(n_prefix + n_audio), 0);
    ids.insert(ids.end(), suffix.begin(), suffix.end());
    const int32_t limit = lm_context_limit(hp.dec_max_position_embeddings, s->n_ctx);
    // The whole generation budget is reserved up front, so an overlong input is refused before any
    // cache memory is claimed.
    const int32_t need = T_prompt + kGenerationBudget;
    if (need > limit) {
        engine_log(LOG_ERROR,
                   "granite run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                   "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
                   "it into segments.",
                   n_audio, n_prefix + n_suffix, limit, need);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    // Rounds T_prompt + 256 up to a multiple of 256, leaving 256 to 511 rows for output. A prompt
    // of 300 gives 811 / 256 = 3, so 768 rows; a prompt of 256 gives 512.
    const int32_t kv_size = ((T_prompt + 511) / 256) * 256;
    causal_lm::KvCache & c = s->kv_cache;
    // The cache outlives the run and is replaced only when too small. It can therefore be larger
    // than kv_size, which is why the code below works with c.n_ctx. The init that follows depends
    // on kv_free leaving buffer null.
    if (c.buffer != nullptr && c.n_ctx < kv_size) causal_lm::kv_free(c);
    if (c.buffer == nullptr && !causal_lm::kv_init(c, m->primary_backend, kv_size, hp.dec_n_kv_heads, hp.dec_head_dim,
                                                   hp.dec_n_layers, lm_kv_type(s->kv_type))) {
        engine_log(LOG_ERROR,
                   "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out "
                   "of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                   kv_size, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    if (T_prompt > c.n_ctx) {
        engine_log(LOG_ERROR, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", T_prompt, c.n_ctx);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }

    // Prefill.
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    int32_t current = 0;
    {
        // This block bounds the prefill's graph, mask and logits; only current and the filled
        // cache carry over to the steps.
        StageCtx dctx;
        ORVI_ENGINE_TRY(fresh_ctx(dctx.ctx, 64, "granite run: decoder compute context allocation failed"));
        const DecoderGraph dg =
            build_decoder_graph(dctx.ctx, m->weights, hp, c, T_prompt, n_audio, n_prefix, n_suffix, s->flash_attn_dec);
        if (dg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (!lm_alloc(s->sched, dg.graph)) {
            engine_log(LOG_ERROR, "granite run: decoder prefill graph allocation failed — out of memory.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        std::vector<int32_t> positions(static_cast<size_t>(T_prompt));
        for (int32_t i = 0; i < T_prompt; ++i) positions[static_cast<size_t>(i)] = i;
        const std::vector<ggml_fp16_t> mask = causal_mask(T_prompt);
        ggml_backend_tensor_set(dg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(dg.audio, s->audio_emb.data(), 0, s->audio_emb.size() * sizeof(float));
        ggml_backend_tensor_set(dg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(dg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        t0 = ggml_time_us();
        if (const int cs = lm_compute(s->sched, s->n_threads, dg.graph); cs != GGML_STATUS_SUCCESS) {
            engine_log(LOG_ERROR, "granite run: decoder prefill compute failed (%d)", cs);
            return compute_stage(cs);
        }
        s->decode_us = ggml_time_us() - t0;
        // Recorded only after a successful compute: rows 0 to T_prompt - 1 now hold the prompt,
        // and the first step writes row T_prompt.
        c.n_filled = c.next_row = T_prompt;
        if (dump_enabled()) {
            char name[48];
            dump_tensor("dec.token_emb", dg.token_emb, "decoder");
            dump_tensor("dec.audio_injected", dg.audio_injected, "decoder");
            dump_tensor("dec.block.0.out", dg.block_first, "decoder");
            if (dg.block_mid != nullptr) {
                std::snprintf(name, sizeof name, "dec.block.%d.out", hp.dec_n_layers / 2);
                dump_tensor(name, dg.block_mid, "decoder");
            }
            if (dg.block_last != nullptr) {
                std::snprintf(name, sizeof name, "dec.block.%d.out", hp.dec_n_layers - 1);
                dump_tensor(name, dg.block_last, "decoder");
            }
            dump_tensor("dec.out_before_head", dg.out_before_head, "decoder");
            dump_tensor("dec.logits_raw", dg.logits, "decoder");
        }
        // A single row of vocabulary scores is read, the one that predicts the first output token.
        std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
        ggml_backend_tensor_get(dg.logits, logits.data(), 0, logits.size() * sizeof(float));
        // Starts from id 0 as the candidate; the strict comparison keeps the lowest id on a tie.
        for (int32_t i = 1; i < hp.dec_vocab_size; ++i)
            if (logits[static_cast<size_t>(i)] > logits[static_cast<size_t>(current)]) current = i;
    }

    // Steps through one graph over the whole cache.
    std::vector<int32_t> & out = s->generated;
    // If the prefill already predicts the end token, no step graph is built and the result is
    // empty text.
    if (current != hp.eos_id) {
        StageCtx sctx;
        if (recreate_compute_ctx(sctx.ctx, 32) != TRANSCRIBE_OK) {
            engine_log(LOG_ERROR, "granite step: compute context allocation failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // Built once over all rows of the cache, so its shape is the same for each token and only
        // the four inputs change between steps.
        const StepGraphSingle sg = build_step_graph(sctx.ctx, m->weights, hp, c, c.n_ctx, s->flash_attn_dec);
        if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (!lm_alloc(s->sched, sg.graph)) {
            engine_log(LOG_ERROR, "granite run: decode step graph allocation failed — out of memory.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        // Rows not yet written in this run stay at minus infinity, since a reused cache may still
        // hold keys of an earlier utterance there.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(c.n_ctx), ggml_fp32_to_fp16(-INFINITY));
        for (int32_t i = 0; i < T_prompt; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
        // Each step writes one row, so the cache's free rows bound the count as well: with 768
        // rows and a prompt of 300 at most 468 steps fit, the last one writing row 767.
        const int32_t budget = std::min({kGenerationBudget, c.n_ctx - T_prompt, limit - T_prompt});
        int32_t p = T_prompt;
        while (current != hp.eos_id) {
            // Stored before the step that consumes it, so the end token, which stops the loop,
            // never enters the output.
            out.push_back(current);
            if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
            const int64_t row = p;
            // Opened before the upload so that the token can attend to its own row; the rows
            // opened earlier stay open.
            mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(sg.input_id, &current, 0, sizeof current);
            ggml_backend_tensor_set(sg.position, &p, 0, sizeof p);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            if (const int cs = lm_compute(s->sched, s->n_threads, sg.graph); cs != GGML_STATUS_SUCCESS) {
                engine_log(LOG_ERROR, "granite run: step compute failed (%d)", cs);
                return compute_stage(cs);
            }
            // The graph takes the maximum itself, so each step brings back one id instead of a
            // whole vocabulary row.
            ggml_backend_tensor_get(sg.argmax, &current, 0, sizeof current);
            c.n_filled = c.next_row = p + 1;
            ++p;
            // Tested after the compute, when current is already the following prediction. If that
            // is the end token the answer is complete despite the spent budget; if not, the
            // prediction is dropped and the check below reports truncation.
            if (static_cast<int32_t>(out.size()) >= budget) break;
        }
    }
    bool cut = false;
    if (!out.empty() && current != hp.eos_id) {
        cut = true;
        s->truncated = true;
        engine_log(LOG_WARN,
                   "granite run: output truncated at %d tokens — decode reached the generation budget before "
                   "end-of-stream; the transcript may be incomplete.",
                   static_cast<int>(out.size()));
    }
    finish_result(*m, out, n_samples, params.timestamps == 3, s->text, s->kind, s->words, s->segments);
    s->has_result = true;
    return cut ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::granite
