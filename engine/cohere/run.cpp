// Cohere sessions: creation, the single-utterance run (features, encoder, cross keys and values,
// the ten-piece prompt, greedy generation) and batches. A batch on a GPU-class backend computes
// features in parallel, encodes utterance by utterance and decodes every utterance in lock step
// through one batched step graph; elsewhere its utterances run in turn through the single run.
#include "api.hpp"
#include "blocks/encdec_batch.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "cohere/cohere.hpp"
#include "debug.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace transcribe::cohere {
namespace {

using encdec::alloc_graph;
using encdec::ensure_scheduler;
using encdec::kv_code;
using encdec::per_step_backend;
using encdec::reset_and_alloc;
using encdec::step_graph_loop;

constexpr size_t kMiB = size_t{1} << 20;

bool new_context(CohereSession * s, size_t bytes) {
    s->enc_out = nullptr;
    return new_compute_ctx(s->compute_ctx, bytes);
}

// A fresh graph context, else "<what> — out of memory." and 7.
transcribe_status fresh_context(CohereSession * s, size_t bytes, const char * what) {
    if (new_context(s, bytes)) return TRANSCRIBE_OK;
    engine_log(LOG_ERROR, "%s — out of memory.", what);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Computes on the session's threads: the ggml status (0 on success).
int compute_status(CohereSession * s, ggml_cgraph * gf) {
    set_backend_threads(s->sched, s->n_threads);
    return static_cast<int>(ggml_backend_sched_graph_compute(s->sched, gf));
}

transcribe_status compute(CohereSession * s, ggml_cgraph * gf, const char * what) {
    const int cs = compute_status(s, gf);
    if (cs == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
    if (what != nullptr) engine_log(LOG_ERROR, "%s compute failed (%d)", what, cs);
    return compute_stage(cs);
}

int32_t read_i32(ggml_tensor * t) {
    int32_t v = -1;
    ggml_backend_tensor_get(t, &v, 0, sizeof v);
    return v;
}

void upload_i32(ggml_tensor * t, int32_t v) { ggml_backend_tensor_set(t, &v, 0, sizeof v); }

int32_t effective_n_ctx(const CohereSession * s, const CohereHParams & hp) {
    const int32_t cap = hp.dec_max_seq_len > 0 ? hp.dec_max_seq_len : 1024;
    return s->n_ctx > 0 && s->n_ctx < cap ? s->n_ctx : cap;
}

// Ids of the ten prompt pieces; the first piece without an id is named in *missing.
bool prompt_ids(const GgufTokenizer & tok, const char * language, std::vector<int32_t> & ids, std::string * missing) {
    ids.clear();
    for (const std::string & piece : prompt_pieces(language)) {
        const int32_t id = tok.token_to_id(piece);
        if (id < 0) {
            if (missing != nullptr) *missing = piece;
            return false;
        }
        ids.push_back(id);
    }
    return true;
}

std::string decoded_text(const CohereModel & m, const std::vector<int32_t> & ids) {
    std::string text = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
}

void finish_result(CohereSession * s, const std::vector<int32_t> & generated, const CohereModel * m,
                   int64_t decode_start) {
    s->decode_us = ggml_time_us() - decode_start;
    s->generated = generated;
    if (generated.empty()) return;
    std::string text = decoded_text(*m, generated);
    SegmentEntry seg;
    seg.text = text;
    s->segments.push_back(std::move(seg));
    s->text = std::move(text);
    s->kind = 0;
    s->has_result = true;
}

void log_truncated(size_t n) {
    engine_log(LOG_WARN,
               "cohere run: output truncated at %d tokens — decode reached the context/budget before end-of-stream; "
               "transcript may be incomplete.",
               static_cast<int>(n));
}

// Decoding state shared by the two step loops.
struct Decode {
    CohereSession * s;
    CohereModel * m;
    int32_t T_enc, budget, eos;
    int64_t start;
    std::vector<int32_t> generated;
    int32_t last = -1;
    int32_t produced = 1;
    bool more() const { return last != eos && produced < budget; }
    void take(int32_t id) {
        last = id;
        ++produced;
        if (id != eos) generated.push_back(id);
    }
};

// Without step_graph_loop: a graph per step attending exactly to the rows written so far. Returns 0
// when decoding ended (the caller checks truncation), else the status to answer.
transcribe_status loop_per_step(Decode & d) {
    CohereSession * s = d.s;
    const CohereHParams & hp = d.m->hparams;
    EncDecKvCache & c = s->cache;
    if (new_context(s, 4 * kMiB)) {
        const CohereDecoderGraph r =
            build_decoder_graph_kv(s->compute_ctx, d.m->weights, hp, c, 1, c.n_ctx - 1, d.T_enc, true, s->dec_flash);
        if (r.graph != nullptr) ggml_backend_sched_reserve(s->sched, r.graph);
    }
    while (d.more()) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        const int32_t f = c.n_past;
        if (f + 1 > c.n_ctx) {
            s->truncated = true;
            log_truncated(d.generated.size());
            break;
        }
        if (!new_context(s, 4 * kMiB)) break;
        const CohereDecoderGraph g =
            build_decoder_graph_kv(s->compute_ctx, d.m->weights, hp, c, 1, f, d.T_enc, true, s->dec_flash);
        if (g.graph == nullptr || g.argmax == nullptr || !reset_and_alloc(s, g.graph)) break;
        upload_i32(g.token_ids, d.last);
        upload_i32(g.pos_ids, f);
        if (const int cs = compute_status(s, g.graph); cs != GGML_STATUS_SUCCESS) {
            // A failed computation is an error, not a cut transcript.
            engine_log(LOG_ERROR, "cohere run: step compute failed (%d, n_past=%d)", cs, f);
            return compute_stage(cs);
        }
        c.n_past = c.n_filled = f + 1;
        d.take(read_i32(g.argmax));
    }
    return TRANSCRIBE_OK;
}

// With step_graph_loop: one step graph over a fixed window, four small uploads per token.
transcribe_status loop_step_graph(Decode & d) {
    CohereSession * s = d.s;
    const CohereHParams & hp = d.m->hparams;
    EncDecKvCache & c = s->cache;
    int32_t W = 1024;
    while (W < kPromptLength + d.budget) W *= 2;
    W = std::min(W, c.n_ctx);
    ORVI_ENGINE_TRY(fresh_context(s, 8 * kMiB, "cohere run: new_compute_ctx failed (step)"));
    const CohereStepGraph g = build_step_graph(s->compute_ctx, d.m->weights, hp, c, W, d.T_enc, s->dec_flash);
    if (g.graph == nullptr || g.argmax == nullptr) {
        engine_log(LOG_ERROR, "cohere run: build_step_graph failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ORVI_ENGINE_TRY(alloc_graph(s, g.graph, "cohere run: step"));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(W), ggml_fp32_to_fp16(-INFINITY));
    for (int32_t i = 0; i < kPromptLength && i < W; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    while (d.more()) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        const int32_t f = c.n_past;
        if (f + 1 > W) {
            s->truncated = true;
            log_truncated(d.generated.size());
            break;
        }
        mask[static_cast<size_t>(f)] = ggml_fp32_to_fp16(0.0f);
        upload_i32(g.token_id, d.last);
        upload_i32(g.pos_id, f);
        const int64_t row = f;
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (const int cs = compute_status(s, g.graph); cs != GGML_STATUS_SUCCESS) {
            engine_log(LOG_ERROR, "cohere run: step compute failed (%d, n_past=%d)", cs, f);
            return compute_stage(cs);
        }
        c.n_past = c.n_filled = f + 1;
        d.take(read_i32(g.argmax));
    }
    return TRANSCRIBE_OK;
}

void dump_encoder(const CohereEncoderGraph & g, int32_t L) {
    if (!dump_enabled()) return;
    char mid[48], last[48];
    std::snprintf(mid, sizeof mid, "enc.block.%d.out", L / 2 - 1);
    std::snprintf(last, sizeof last, "enc.block.%d.out", L - 1);
    dump_tensor("enc.pre_encode.out", g.tap_subsampling, "encoder.pre_encode");
    if (g.tap_first != nullptr && g.tap_first != g.tap_final) dump_tensor("enc.block.0.out", g.tap_first, "encoder.block0.out");
    if (g.tap_middle != nullptr) dump_tensor(mid, g.tap_middle, "encoder.block_mid.out");
    if (g.tap_last != nullptr && g.tap_last != g.tap_final) dump_tensor(last, g.tap_last, "encoder.block_last.out");
    dump_tensor("enc.final", g.tap_final, "encoder.final");
    dump_tensor("enc_dec_proj.out", g.output, "encoder.enc_dec_proj");
}

void dump_prompt(const CohereDecoderGraph & g) {
    if (!dump_enabled()) return;
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    dump_tensor("dec.embed_norm", g.embed_norm, "decoder.embed_norm");
    for (size_t i = 0; i < g.layer_out.size() && g.layer_out[i] != nullptr; ++i) {
        char name[48], stage[48];
        std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "decoder.block%zu.out", i);
        dump_tensor(name, g.layer_out[i], stage);
    }
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.out_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", g.logits, "decoder.logits");
}

// Features, length check and the encoder of one utterance into s->enc_host (the single run).
transcribe_status encode_single(CohereSession * s, CohereModel * m, const float * samples, int32_t n_samples,
                                int32_t & T_enc) {
    const CohereHParams & hp = m->hparams;
    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    if (transcribe_status st =
            m->frontend->compute(samples, static_cast<uint64_t>(n_samples), s->features, n_mels, n_frames, 0);
        st != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "cohere run: MelFrontend::compute failed (%s)", transcribe_status_str(st));
        return st;
    }
    s->mel_us = ggml_time_us() - t0;
    if (hp.enc.pos_emb_max_len > 0 && n_frames > 0 && hp.enc.subsampling_factor > 0) {
        const int32_t T = subsampled_length(n_frames, hp.enc.subsampling_factor);
        if (T > hp.enc.pos_emb_max_len) {
            engine_log(LOG_ERROR,
                       "cohere run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). "
                       "See transcribe_capabilities.max_audio_ms.",
                       T, hp.enc.pos_emb_max_len, static_cast<double>(m->max_audio_ms) / 1000.0);
            return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
        }
    }
    ORVI_ENGINE_TRY(fresh_context(s, 8 * kMiB, "cohere run: ggml_init for compute_ctx failed"));
    const CohereEncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, hp, n_frames, kv_code(s->kv_type),
                                                     s->enc_flash, m->backend_name.c_str());
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m)) {
        engine_log(LOG_ERROR, "cohere run: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ORVI_ENGINE_TRY(alloc_graph(s, g.graph, "cohere run: encoder"));
    ggml_backend_tensor_set(g.mel_in, s->features.data(), 0, s->features.size() * sizeof(float));
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    if (g.pos_in != nullptr) {
        fill_relative_positions(s->pos_table, static_cast<int32_t>((g.pos_in->ne[1] + 1) / 2), hp.enc.d_model);
        ggml_backend_tensor_set(g.pos_in, s->pos_table.data(), 0, s->pos_table.size() * sizeof(float));
        dump_tensor("enc.pos_emb", g.pos_in, "encoder.pos_emb");
    }
    t0 = ggml_time_us();
    if (const int cs = compute_status(s, g.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "cohere run: encoder graph compute failed (%d)", cs);
        return compute_stage(cs);
    }
    s->encode_us = ggml_time_us() - t0;
    dump_encoder(g, hp.enc.n_layers);
    const int32_t D = static_cast<int32_t>(g.output->ne[0]);
    T_enc = static_cast<int32_t>(g.output->ne[1]);
    if (D < 1 || T_enc < 1) {
        engine_log(LOG_ERROR, "cohere run: encoder output has degenerate shape [%d, %d]", D, T_enc);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s->enc_out = g.output;
    s->enc_host.resize(static_cast<size_t>(D) * T_enc);
    ggml_backend_tensor_get(g.output, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// The single cache: kept (counters reset) for an equal encoder length, else made anew.
transcribe_status prepare_cache(CohereSession * s, CohereModel * m, int32_t n_ctx, int32_t T_enc) {
    EncDecKvCache & c = s->cache;
    if (c.buffer != nullptr && (c.T_enc != T_enc || c.n_batch != 1 || c.n_ctx != n_ctx)) kv_cache_free(c);
    if (c.buffer != nullptr) {
        c.n_past = c.n_filled = 0;
        c.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    const CohereHParams & hp = m->hparams;
    if (kv_cache_init(c, m->primary_backend, n_ctx, T_enc, hp.dec_hidden, hp.dec_n_layers,
                      s->kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16))
        return TRANSCRIBE_OK;
    engine_log(LOG_ERROR,
               "cohere run: KV cache allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
               "shorten the audio.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

}  // namespace

std::vector<std::string> prompt_pieces(const char * language) {
    const std::string lang = "<|" + std::string(language != nullptr && *language != '\0' ? language : "en") + "|>";
    return {"\xE2\x96\x81",      "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
            "<|pnc|>",           "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    if (model == nullptr || out == nullptr || model->descriptor != &descriptor()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<CohereSession>(model);
    s->n_threads = params.n_threads;
    s->kv_type = params.kv_type;
    s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
    s->enc_flash = model->backend_set.primary_kind != BACKEND_KIND_METAL;
    s->dec_flash = true;
    flash_attn_override(s->enc_flash, s->dec_flash);
    *out = s.release();
    return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params) {
    auto * s = dynamic_cast<CohereSession *>(session);
    auto * m = s != nullptr ? dynamic_cast<CohereModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples < 1 || m == nullptr || m->backend_set.backends.empty())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    dump_init();
    if (!m->frontend.has_value()) {
        engine_log(LOG_ERROR, "cohere run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const CohereHParams & hp = m->hparams;
    int32_t T_enc = 0;
    ORVI_ENGINE_TRY(encode_single(s, m, samples, n_samples, T_enc));

    std::vector<int32_t> prompt;
    std::string missing;
    if (!prompt_ids(m->tok, params.language, prompt, &missing)) {
        engine_log(LOG_ERROR, "cohere run: unknown prompt token '%s'", missing.c_str());
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int32_t n_ctx = effective_n_ctx(s, hp);
    if (n_ctx < kPromptLength) {
        // The prompt pass writes ten rows of the self-attention cache.
        engine_log(LOG_ERROR, "cohere run: session n_ctx (%d) is smaller than the %d-token prompt", n_ctx,
                   kPromptLength);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    ORVI_ENGINE_TRY(prepare_cache(s, m, n_ctx, T_enc));
    EncDecKvCache & c = s->cache;

    const int64_t decode_start = ggml_time_us();
    ORVI_ENGINE_TRY(fresh_context(s, 4 * kMiB, "cohere run: ggml_init for cross_kv failed"));
    const CohereDecoderGraph xg = build_cross_kv_graph(s->compute_ctx, m->weights, hp, c, T_enc);
    if (xg.graph == nullptr) {
        engine_log(LOG_ERROR, "cohere run: build_cross_kv_graph failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ORVI_ENGINE_TRY(alloc_graph(s, xg.graph, "cohere run: cross_kv"));
    ggml_backend_tensor_set(xg.encoder_out, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
    ORVI_ENGINE_TRY(compute(s, xg.graph, "cohere run: cross_kv"));
    c.cross_ready = true;

    ORVI_ENGINE_TRY(fresh_context(s, 4 * kMiB, "cohere run: ggml_init for decoder prompt failed"));
    const bool argmax_only = !dump_enabled();
    const CohereDecoderGraph pg = build_decoder_graph_kv(s->compute_ctx, m->weights, hp, c, kPromptLength, 0, T_enc,
                                                         argmax_only, s->dec_flash);
    if (pg.graph == nullptr || pg.logits == nullptr) {
        engine_log(LOG_ERROR, "cohere run: build_decoder_graph_kv (prompt) failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ORVI_ENGINE_TRY(alloc_graph(s, pg.graph, "cohere run: decoder prompt"));
    std::vector<int32_t> positions(kPromptLength);
    for (int32_t i = 0; i < kPromptLength; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    std::vector<float> mask(static_cast<size_t>(kPromptLength) * kPromptLength, 0.0f);
    for (int32_t r = 0; r < kPromptLength; ++r)
        for (int32_t col = r + 1; col < kPromptLength; ++col) mask[static_cast<size_t>(r) * kPromptLength + col] = -1e9f;
    ggml_backend_tensor_set(pg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    ORVI_ENGINE_TRY(compute(s, pg.graph, "cohere run: decoder prompt"));
    dump_prompt(pg);
    c.n_past = c.n_filled = kPromptLength;
    clear_session_result(s);
    s->generated.clear();

    Decode d{s, m, T_enc, std::min(n_ctx - kPromptLength, kMaxNewTokens), hp.eos_id, decode_start, {}, -1, 1};
    if (argmax_only) {
        d.last = read_i32(pg.argmax);
    } else {
        const int64_t V = pg.logits->ne[0];
        std::vector<float> row(static_cast<size_t>(V));
        ggml_backend_tensor_get(pg.logits, row.data(), static_cast<size_t>(kPromptLength - 1) * pg.logits->nb[1],
                                static_cast<size_t>(V) * sizeof(float));
        d.last = 0;
        for (int64_t i = 1; i < V; ++i)
            if (row[static_cast<size_t>(i)] > row[static_cast<size_t>(d.last)]) d.last = static_cast<int32_t>(i);
    }
    if (d.last != d.eos) d.generated.push_back(d.last);
    const transcribe_status st =
        step_graph_loop(m->backend_set.primary_kind, s->dec_flash) ? loop_step_graph(d) : loop_per_step(d);
    if (st != TRANSCRIBE_OK) {
        finish_result(s, d.generated, m, decode_start);
        return st;
    }
    if (!s->truncated && d.last != d.eos) {
        s->truncated = true;
        log_truncated(d.generated.size());
    }
    finish_result(s, d.generated, m, decode_start);
    return s->truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

// ---------------------------------------------------------------------------------------------
// Batches.

namespace {

bool g_force_batched = false;

struct BatchedDecode {
    CohereSession * s = nullptr;
    CohereModel * m = nullptr;
    int32_t n = 0, T_max = 0;
    std::vector<ggml_fp16_t> cross_mask;  // n rows of T_max
};

bool make_batched_step(BatchedDecode & d, int window, StepGraph & io) {
    CohereSession * s = d.s;
    if (!new_context(s, 16 * kMiB)) return false;
    const CohereBatchedStepGraph g = build_step_graph_batched(s->compute_ctx, d.m->weights, d.m->hparams, s->cache,
                                                              window, d.T_max, d.n, s->dec_flash);
    if (g.graph == nullptr || g.argmax == nullptr || !reset_and_alloc(s, g.graph)) return false;
    ggml_backend_tensor_set(g.cross_mask, d.cross_mask.data(), 0, d.cross_mask.size() * sizeof(ggml_fp16_t));
    set_backend_threads(s->sched, s->n_threads);
    encdec::bind_step(io, g.graph, g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax);
    return true;
}

}  // namespace

void set_force_batched_for_tests(bool on) { g_force_batched = on; }

transcribe_status run_batch_sequential(transcribe_session * session, const float * const * samples,
                                       const int32_t * n_samples, int32_t n, const transcribe_run_params & params) {
    auto * s = dynamic_cast<CohereSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return run_batch_in_turn(s, samples, n_samples, n, params, &run);
}

transcribe_status encode_one_to_host(CohereSession * s, CohereModel * m, const float * features, int32_t n_frames,
                                     std::vector<float> & out, int32_t & T_enc, int64_t & encode_us) {
    if (n_frames < 1 || features == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ORVI_ENGINE_TRY(fresh_context(s, 8 * kMiB, "cohere encode_one_to_host: ggml_init failed"));
    const CohereHParams & hp = m->hparams;
    const CohereEncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, hp, n_frames, kv_code(s->kv_type),
                                                     s->enc_flash, m->backend_name.c_str());
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(alloc_graph(s, g.graph, "cohere encode_one_to_host: encoder"));
    ggml_backend_tensor_set(g.mel_in, features, 0, static_cast<size_t>(n_frames) * 128 * sizeof(float));
    if (g.pos_in != nullptr) {
        std::vector<float> table;
        fill_relative_positions(table, static_cast<int32_t>((g.pos_in->ne[1] + 1) / 2), hp.enc.d_model);
        ggml_backend_tensor_set(g.pos_in, table.data(), 0, table.size() * sizeof(float));
    }
    const int64_t t0 = ggml_time_us();
    if (const int cs = compute_status(s, g.graph); cs != GGML_STATUS_SUCCESS) return compute_stage(cs);
    encode_us += ggml_time_us() - t0;
    const int32_t D = static_cast<int32_t>(g.output->ne[0]), T = static_cast<int32_t>(g.output->ne[1]);
    if (D < 1 || T < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
    out.resize(static_cast<size_t>(D) * T);
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    T_enc = T;
    return TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params) {
    auto * s = dynamic_cast<CohereSession *>(session);
    auto * m = s != nullptr ? dynamic_cast<CohereModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || m == nullptr ||
        m->backend_set.backends.empty() || !m->frontend.has_value())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const bool cpu_class = per_step_backend(m->backend_set.primary_kind) && !g_force_batched;
    if (n == 1 || !s->dec_flash || cpu_class || dump_enabled())
        return run_batch_sequential(s, samples, n_samples, n, params);
    dump_init();
    const CohereHParams & hp = m->hparams;
    const size_t un = static_cast<size_t>(n);

    std::vector<int32_t> prompt;
    if (!prompt_ids(m->tok, params.language, prompt, nullptr)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    int32_t S = 1024;
    while (S < kPromptLength + kMaxNewTokens) S *= 2;
    const int32_t kv_cap = std::min(effective_n_ctx(s, hp), S);
    if (kv_cap < kPromptLength) {
        engine_log(LOG_ERROR, "cohere run_batch: session n_ctx (%d) is smaller than the %d-token prompt", kv_cap,
                   kPromptLength);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }

    std::vector<encdec::Lane> lanes(un);
    encdec::BatchTimes times;
    const int workers = s->n_threads > 0 ? s->n_threads : default_thread_count(8);
    times.features_us = encdec::compute_lane_features(*m->frontend, samples, n_samples, workers, lanes);
    int32_t T_max = 0;
    ORVI_ENGINE_TRY(encdec::encode_lanes(
        s, lanes, hp.enc.subsampling_factor, hp.enc.pos_emb_max_len, m->max_audio_ms, "cohere run_batch",
        [&](encdec::Lane & lane, int64_t & encode_us) {
            return encode_one_to_host(s, m, lane.features.data(), lane.frames, lane.enc, lane.T, encode_us);
        },
        times.encode_us, T_max));
    int32_t n_active = 0;
    const std::vector<uint8_t> active = encdec::active_flags(lanes, n_active);
    s->batch_generated.assign(un, {});
    if (T_max < 1) {
        for (const encdec::Lane & lane : lanes) s->batch_results.push_back(empty_entry(lane.status));
        return TRANSCRIBE_OK;
    }

    EncDecKvCache & kv = s->cache;
    if (kv.buffer != nullptr) {
        if (kv.n_batch != n || kv.T_enc != T_max || kv.n_ctx != kv_cap)
            kv_cache_free(kv);
        else
            kv_cache_clear(kv);
    }
    if (kv.buffer == nullptr && !kv_cache_init_batched(kv, m->primary_backend, kv_cap, T_max, hp.dec_hidden,
                                                       hp.dec_n_layers, n,
                                                       s->kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
        engine_log(LOG_ERROR, "cohere run_batch: batched KV cache allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }

    const int64_t decode_start = ggml_time_us();
    ORVI_ENGINE_TRY(fresh_context(s, 8 * kMiB, "cohere run_batch: ggml_init for cross_kv failed"));
    const CohereDecoderGraph xg = build_cross_kv_graph_batched(s->compute_ctx, m->weights, hp, kv, T_max, n);
    if (xg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(alloc_graph(s, xg.graph, "cohere run_batch: cross_kv"));
    const std::vector<float> enc_all = encdec::stacked_encoder_out(lanes, active, T_max, hp.dec_hidden);
    ggml_backend_tensor_set(xg.encoder_out, enc_all.data(), 0, enc_all.size() * sizeof(float));
    if (const int cs = compute_status(s, xg.graph); cs != GGML_STATUS_SUCCESS) return compute_stage(cs);
    kv.cross_ready = true;

    BatchedDecode d;
    d.s = s;
    d.m = m;
    d.n = n;
    d.T_max = T_max;
    d.cross_mask = encdec::cross_mask(lanes, active, T_max);
    const int32_t window = encdec::first_window(kv_cap);
    // The single run's budget, so that a capped utterance ends where its single run would.
    const int32_t budget = std::max(1, std::min(kMaxNewTokens, kv_cap - kPromptLength));
    std::vector<std::vector<int32_t>> outputs(un);
    std::vector<uint8_t> truncated;
    const int st = decode_batched_steps(
        s, s->sched, [&d](int capacity, StepGraph & io) { return make_batched_step(d, capacity, io); }, prompt,
        kPromptLength, window, budget, kv_cap, hp.eos_id, n, active, outputs, nullptr, &truncated, nullptr,
        hp.vocab_size);
    if (st != 0) return static_cast<transcribe_status>(st);
    times.decode_us = ggml_time_us() - decode_start;
    encdec::push_entries(
        s, lanes, active, n_active, outputs, truncated, times, encdec::EmptyDecode::EmptyResult,
        [m](const std::vector<int32_t> & ids) { return decoded_text(*m, ids); }, s->batch_generated);
    encdec::log_batch_times("cohere run_batch", n, T_max, kv_cap, kPromptLength, times);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::cohere
