// Canary sessions: creation, the single-utterance run (features, encoder, cross keys and values,
// prompt pass, greedy generation) and batches. A batch on a GPU-class backend computes features
// in parallel, encodes utterance by utterance, and decodes every utterance in lock step through
// one batched step graph; elsewhere its utterances run in turn through the single run. Either
// way each utterance gets the tokens and text of its own single run.
#include "api.hpp"
#include "blocks/encdec_batch.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "canary/canary.hpp"
#include "debug.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace transcribe::canary {
namespace {

using encdec::alloc_graph;
using encdec::ensure_scheduler;
using encdec::kv_code;
using encdec::per_step_backend;
using encdec::reset_and_alloc;
using encdec::step_graph_loop;

constexpr int32_t kMaxNewTokens = 512;
constexpr size_t kMiB = 1u << 20;

bool new_context(CanarySession * s, size_t bytes) {
    s->enc_out = nullptr;
    return encdec::new_compute_ctx(s->compute_ctx, bytes);
}

// Frees a cache that cannot serve a single utterance of T_enc frames, else readies it for reuse.
void prepare_single_cache(CanaryKvCache & c, int32_t T_enc) {
    if (c.buffer == nullptr) return;
    if (c.n_batch == 1 && c.T_enc == T_enc) {
        c.n_past = c.n_filled = 0;
        c.cross_ready = false;
    } else {
        encdec::kv_cache_free(c);
    }
}

// The dump label of a decoder layer's output: "dec.layer.3.ffn.out" is "decoder.layer3.ffn".
std::string decoder_dump_label(std::string_view name) {
    constexpr std::string_view prefix = "dec.layer.", suffix = ".out";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return "decoder." + std::string(name.substr(4));
    const std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return "decoder." + std::string(name.substr(4));
    return "decoder.layer" + std::string(rest.substr(0, dot)) + "." + std::string(rest.substr(dot + 1));
}

int32_t effective_n_ctx(const CanarySession * s, const CanaryHParams & hp) {
    const int32_t cap = hp.max_position > 0 ? hp.max_position : 1024;
    return s->n_ctx > 0 ? std::min(s->n_ctx, cap) : cap;
}

// The text of generated ids: control pieces dropped unless asked for, one leading blank cut.
std::string decoded_text(const CanaryModel & m, const std::vector<int32_t> & generated,
                         const transcribe_run_params & params) {
    std::vector<int32_t> ids;
    for (int32_t id : generated)
        if (params.include_special_tokens || !m.tok.is_control_token(id)) ids.push_back(id);
    std::string text = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
}

void finish_result(CanarySession * s, CanaryModel * m, int64_t decode_start, const std::vector<int32_t> & generated,
                   const transcribe_run_params & params) {
    s->decode_us = ggml_time_us() - decode_start;
    s->generated = generated;
    if (generated.empty()) return;
    std::string text = decoded_text(*m, generated, params);
    SegmentEntry seg;
    seg.text = text;
    s->segments.push_back(std::move(seg));
    s->text = std::move(text);
    s->kind = 0;
    s->has_result = true;
}

// The passes of a run. Each step that can fail logs under the pass's name, `what`.

// A fresh compute context, else "<what> compute context allocation failed — out of memory." and 7.
transcribe_status fresh_context(CanarySession * s, size_t bytes, const char * what) {
    if (new_context(s, bytes)) return TRANSCRIBE_OK;
    engine_log(LOG_ERROR, "%s compute context allocation failed — out of memory.", what);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Computes on the session's threads; a failure answers compute_stage, logged as
// "<what> compute failed (%d)" when the pass has a name.
transcribe_status compute(CanarySession * s, ggml_cgraph * gf, const char * what = nullptr) {
    set_backend_threads(s->sched, s->n_threads);
    const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, gf);
    if (cs == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
    if (what != nullptr) engine_log(LOG_ERROR, "%s compute failed (%d)", what, static_cast<int>(cs));
    return compute_stage(cs);
}

int32_t read_i32(ggml_tensor * t) {
    int32_t v = -1;
    ggml_backend_tensor_get(t, &v, 0, sizeof v);
    return v;
}

void upload_i32(ggml_tensor * t, int32_t v) { ggml_backend_tensor_set(t, &v, 0, sizeof v); }

// The per-token loop (step_graph_loop says where): a fresh one-token decoder graph per step.
// Returns 13 when aborted, else 0 (failures inside the loop end generation quietly).
transcribe_status generate_per_step(CanarySession * s, CanaryModel * m, int32_t budget, int32_t T_enc,
                                    std::vector<int32_t> & out, int32_t & last) {
    const CanaryHParams & hp = m->hparams;
    CanaryKvCache & c = s->cache;
    int32_t produced = 1;
    if (new_context(s, 4 * kMiB)) {
        DecoderGraph r = build_decoder_graph_kv(s->compute_ctx, m->weights, hp, c, 1, c.n_ctx - 1, T_enc, true,
                                                s->dec_flash);
        if (r.graph != nullptr) ggml_backend_sched_reserve(s->sched, r.graph);
    }
    while (produced < budget && last != hp.eos_id) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        if (c.n_past + 1 > c.n_ctx) {
            engine_log(LOG_WARN, "canary run: KV cache full at n_past=%d", c.n_past);
            break;
        }
        if (!new_context(s, 4 * kMiB)) break;
        DecoderGraph g = build_decoder_graph_kv(s->compute_ctx, m->weights, hp, c, 1, c.n_past, T_enc, true,
                                                s->dec_flash);
        if (g.graph == nullptr || g.argmax == nullptr || !reset_and_alloc(s, g.graph)) break;
        upload_i32(g.token_ids, last);
        upload_i32(g.pos_ids, c.n_past);
        if (compute(s, g.graph) != TRANSCRIBE_OK) break;
        c.n_past = c.n_filled = c.n_past + 1;
        last = read_i32(g.argmax);
        ++produced;
        if (last != hp.eos_id) out.push_back(last);
    }
    return TRANSCRIBE_OK;
}

// The step-graph loop: one graph, four small inputs per token.
transcribe_status generate_with_step_graph(CanarySession * s, CanaryModel * m, int32_t budget, int32_t t,
                                           int32_t T_enc, std::vector<int32_t> & out, int32_t & last) {
    const CanaryHParams & hp = m->hparams;
    CanaryKvCache & c = s->cache;
    int32_t window = 1024;
    while (window < t + budget) window *= 2;
    const int32_t n_kv = std::min(c.n_ctx, window);
    ORVI_ENGINE_TRY(fresh_context(s, 8 * kMiB, "canary run: step"));
    StepGraph g = build_step_graph(s->compute_ctx, m->weights, hp, c, n_kv, T_enc, s->dec_flash);
    if (g.graph == nullptr) {
        engine_log(LOG_ERROR, "canary run: build_step_graph failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ORVI_ENGINE_TRY(alloc_graph(s, g.graph, "canary run: step"));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    for (int32_t i = 0; i < t && i < n_kv; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    int32_t produced = 1;
    while (produced < budget && last != hp.eos_id) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        if (c.n_past + 1 > n_kv) {
            engine_log(LOG_WARN, "canary run: hit max_n_kv=%d at n_past=%d", n_kv, c.n_past);
            break;
        }
        upload_i32(g.token_id, last);
        upload_i32(g.pos_id, c.n_past);
        const int64_t row = c.n_past;
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        mask[static_cast<size_t>(c.n_past)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (compute(s, g.graph) != TRANSCRIBE_OK) break;
        c.n_past = c.n_filled = c.n_past + 1;
        last = read_i32(g.argmax);
        ++produced;
        if (last != hp.eos_id) out.push_back(last);
    }
    return TRANSCRIBE_OK;
}

transcribe_status resolve_prompt(const CanaryModel * m, const transcribe_run_params & params, bool log,
                                 std::vector<int32_t> & prompt) {
    const CanaryHParams & hp = m->hparams;
    const bool translate = params.task == 1;
    const char * src = params.language != nullptr && *params.language != '\0' ? params.language : "en";
    const char * tgt = src;
    if (translate && params.target_language != nullptr && *params.target_language != '\0') tgt = params.target_language;
    const int32_t src_id = language_token_id(hp, src);
    if (src_id < 0) {
        if (log)
            engine_log(LOG_ERROR, "canary run: source language '%s' has no token id (model supports %zu langs)", src,
                       hp.languages.size());
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    const int32_t tgt_id = language_token_id(hp, tgt);
    if (tgt_id < 0) {
        if (log)
            engine_log(LOG_ERROR, "canary run: target language '%s' has no token id (model supports %zu langs)", tgt,
                       hp.languages.size());
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (translate && !translation_pair_advertised(hp, src, tgt)) {
        if (log) engine_log(LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised", src, tgt);
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    const bool pnc = params.pnc != 1;
    prompt = hp.prompt_format == "canary2" ? build_canary2_prompt(hp, m->tok, src_id, tgt_id, pnc)
                                           : build_canary_prompt(hp, src_id, tgt_id, translate ? "translate" : "asr", pnc);
    if (prompt.empty()) {
        if (log) engine_log(LOG_ERROR, "canary run: failed to build prompt for format='%s'", hp.prompt_format.c_str());
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    if (model == nullptr || out == nullptr || model->descriptor != &descriptor()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<CanarySession>(model);
    s->n_threads = params.n_threads;
    s->kv_type = params.kv_type;
    s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
    s->enc_flash = model->backend_set.primary_kind != BACKEND_KIND_METAL;
    s->dec_flash = true;
    flash_attn_override(s->enc_flash, s->dec_flash);
    *out = s.release();
    return TRANSCRIBE_OK;
}

std::vector<int32_t> build_canary_prompt(const CanaryHParams & hp, int32_t src, int32_t tgt, const char * task,
                                         bool pnc) {
    const bool translate = std::strcmp(task, "translate") == 0;
    int32_t task_id = hp.transcribe_id;
    if (translate || tgt != src) task_id = hp.translate_id >= 0 ? hp.translate_id : hp.transcribe_id;
    const int32_t pnc_id = pnc ? hp.pnc_id : hp.nopnc_id;
    if (hp.startoftranscript_id < 0 || src < 0 || tgt < 0 || task_id < 0 || pnc_id < 0) return {};
    return {hp.startoftranscript_id, src, task_id, tgt, pnc_id};
}

std::vector<int32_t> build_canary2_prompt(const CanaryHParams & hp, const GgufTokenizer & tok, int32_t src,
                                          int32_t tgt, bool pnc) {
    std::vector<int32_t> out;
    if (hp.single_sp) out.push_back(tok.token_to_id("\xE2\x96\x81"));
    out.insert(out.end(), {hp.startofcontext_id, hp.startoftranscript_id, tok.token_to_id("<|emo:undefined|>"), src, tgt,
                           pnc ? hp.pnc_id : hp.nopnc_id, hp.noitn_id, hp.notimestamp_id, hp.nodiarize_id});
    for (int32_t id : out)
        if (id < 0) return {};
    return out;
}

transcribe_status encode_one_to_host(CanarySession * s, CanaryModel * m, const float * features, int32_t n_frames,
                                     std::vector<float> & out, int32_t & T_enc, int64_t & encode_us) {
    if (n_frames < 1 || features == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ORVI_ENGINE_TRY(fresh_context(s, 8 * kMiB, "canary encode_one_to_host:"));
    const CanaryHParams & hp = m->hparams;
    EncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, hp, n_frames, kv_code(s->kv_type), s->enc_flash,
                                         m->backend_name.c_str());
    if (g.graph == nullptr || g.final_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(alloc_graph(s, g.graph, "canary encode_one_to_host: encoder"));
    ggml_backend_tensor_set(g.mel_in, features, 0, static_cast<size_t>(n_frames) * 128 * sizeof(float));
    if (g.pos_in != nullptr) {
        fill_relative_positions(s->pos_table, static_cast<int32_t>((g.pos_in->ne[1] + 1) / 2), hp.enc.d_model);
        ggml_backend_tensor_set(g.pos_in, s->pos_table.data(), 0, s->pos_table.size() * sizeof(float));
    }
    const int64_t t0 = ggml_time_us();
    ORVI_ENGINE_TRY(compute(s, g.graph));
    encode_us += ggml_time_us() - t0;
    const int32_t D = static_cast<int32_t>(g.final_out->ne[0]), T = static_cast<int32_t>(g.final_out->ne[1]);
    if (D < 1 || T < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
    out.resize(static_cast<size_t>(D) * T);
    ggml_backend_tensor_get(g.final_out, out.data(), 0, out.size() * sizeof(float));
    s->enc_out = g.final_out;
    T_enc = T;
    return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params) {
    auto * s = dynamic_cast<CanarySession *>(session);
    auto * m = s != nullptr ? dynamic_cast<CanaryModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples < 1 || m == nullptr || m->backend_set.backends.empty())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    dump_init();
    if (!m->frontend.has_value()) {
        engine_log(LOG_ERROR, "canary run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const CanaryHParams & hp = m->hparams;
    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    if (transcribe_status st = m->frontend->compute(samples, static_cast<uint64_t>(n_samples), s->features, n_mels,
                                                    n_frames, 0);
        st != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "canary run: MelFrontend::compute failed (%s)", transcribe_status_str(st));
        return st;
    }
    s->mel_us = ggml_time_us() - t0;
    if (hp.enc.pos_emb_max_len > 0 && n_frames > 0) {
        const int32_t T = encdec::subsampled_length(n_frames, hp.enc.subsampling_factor);
        if (T > hp.enc.pos_emb_max_len) {
            engine_log(LOG_ERROR,
                       "canary run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). "
                       "See transcribe_capabilities.max_audio_ms.",
                       T, hp.enc.pos_emb_max_len, static_cast<double>(m->max_audio_ms) / 1000.0);
            return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
        }
    }

    // Encoder (the messages of a single run).
    ORVI_ENGINE_TRY(fresh_context(s, 8 * kMiB, "canary run:"));
    EncoderGraph eg = build_encoder_graph(s->compute_ctx, m->weights, hp, n_frames, kv_code(s->kv_type), s->enc_flash,
                                          m->backend_name.c_str());
    if (eg.graph == nullptr || eg.final_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m)) {
        engine_log(LOG_ERROR, "canary run: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ORVI_ENGINE_TRY(alloc_graph(s, eg.graph, "canary run: encoder"));
    ggml_backend_tensor_set(eg.mel_in, s->features.data(), 0, s->features.size() * sizeof(float));
    dump_tensor("enc.mel.in", eg.mel_in, "encoder.mel");
    if (eg.pos_in != nullptr) {
        fill_relative_positions(s->pos_table, static_cast<int32_t>((eg.pos_in->ne[1] + 1) / 2), hp.enc.d_model);
        ggml_backend_tensor_set(eg.pos_in, s->pos_table.data(), 0, s->pos_table.size() * sizeof(float));
        dump_tensor("enc.pos_emb", eg.pos_in, "encoder.pos_emb");
    }
    t0 = ggml_time_us();
    ORVI_ENGINE_TRY(compute(s, eg.graph, "canary run: encoder"));
    s->encode_us = ggml_time_us() - t0;
    if (dump_enabled()) {
        dump_tensor("enc.pre_encode.out", eg.pre_encode_out, "encoder.pre_encode");
        for (const auto & [i, t] : eg.layer_outs) {
            char name[48], label[48];
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            std::snprintf(label, sizeof label, "encoder.block%d.out", i);
            dump_tensor(name, t, label);
        }
        dump_tensor("enc.native", eg.native, "encoder.native_out");
        dump_tensor("enc.final", eg.final_out, "encoder.final");
    }
    const int32_t D = static_cast<int32_t>(eg.final_out->ne[0]), T_enc = static_cast<int32_t>(eg.final_out->ne[1]);
    if (D < 1 || T_enc < 1) {
        engine_log(LOG_ERROR, "canary run: encoder output has degenerate shape [%d, %d]", D, T_enc);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s->enc_out = eg.final_out;
    s->enc_host.resize(static_cast<size_t>(D) * T_enc);
    ggml_backend_tensor_get(eg.final_out, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));

    std::vector<int32_t> prompt;
    if (transcribe_status st = resolve_prompt(m, params, true, prompt); st != TRANSCRIBE_OK) return st;
    const int32_t t = static_cast<int32_t>(prompt.size());
    const int32_t n_ctx = effective_n_ctx(s, hp);
    if (n_ctx < t) {
        // The prompt pass writes t rows of the self-attention cache.
        engine_log(LOG_ERROR, "canary run: session n_ctx (%d) is smaller than the %d-token prompt", n_ctx, t);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }

    CanaryKvCache & c = s->cache;
    prepare_single_cache(c, T_enc);
    if (c.buffer == nullptr &&
        !init_kv_cache(c, m->primary_backend, n_ctx, T_enc, hp.dec_d_model, hp.dec_n_layers,
                       s->kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
        engine_log(LOG_ERROR,
                   "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of "
                   "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                   n_ctx, T_enc, hp.dec_d_model, hp.dec_n_layers);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }

    const int64_t decode_start = ggml_time_us();
    ORVI_ENGINE_TRY(fresh_context(s, 4 * kMiB, "canary run: cross-KV"));
    DecoderGraph xg = build_cross_kv_graph(s->compute_ctx, m->weights, hp, c, T_enc);
    if (xg.graph == nullptr) {
        engine_log(LOG_ERROR, "canary run: build_cross_kv_graph failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ORVI_ENGINE_TRY(alloc_graph(s, xg.graph, "canary run: cross-KV"));
    ggml_backend_tensor_set(xg.encoder_out, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
    ORVI_ENGINE_TRY(compute(s, xg.graph, "canary run: cross_kv"));
    c.cross_ready = true;

    ORVI_ENGINE_TRY(fresh_context(s, 4 * kMiB, "canary run: decoder-prompt"));
    const bool argmax_mode = !dump_enabled();
    DecoderGraph pg = build_decoder_graph_kv(s->compute_ctx, m->weights, hp, c, t, 0, T_enc, argmax_mode, s->dec_flash);
    if (pg.graph == nullptr || pg.logits == nullptr) {
        engine_log(LOG_ERROR, "canary run: build_decoder_graph_kv (prompt) failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ORVI_ENGINE_TRY(alloc_graph(s, pg.graph, "canary run: decoder-prompt"));
    std::vector<int32_t> positions(static_cast<size_t>(t));
    for (int32_t i = 0; i < t; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    if (pg.causal_mask != nullptr) {
        std::vector<float> mask(static_cast<size_t>(t) * t, 0.0f);
        for (int32_t r = 0; r < t; ++r)
            for (int32_t col = r + 1; col < t; ++col) mask[static_cast<size_t>(r) * t + col] = -1e9f;
        ggml_backend_tensor_set(pg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    ORVI_ENGINE_TRY(compute(s, pg.graph, "canary run: decoder prompt"));
    c.n_past = c.n_filled = t;
    clear_session_result(s);
    s->generated.clear();
    for (const auto & [name, tensor] : pg.layer_outs) {
        dump_tensor(name.c_str(), tensor, decoder_dump_label(name).c_str());
    }

    const int32_t budget = std::min(c.n_ctx - t, kMaxNewTokens);
    int32_t last;
    if (argmax_mode) {
        last = read_i32(pg.argmax);
    } else {
        const int64_t V = pg.logits->ne[0];
        std::vector<float> row(static_cast<size_t>(V));
        ggml_backend_tensor_get(pg.logits, row.data(), static_cast<size_t>(t - 1) * pg.logits->nb[1], V * sizeof(float));
        last = 0;
        for (int64_t i = 1; i < V; ++i)
            if (row[static_cast<size_t>(i)] > row[static_cast<size_t>(last)]) last = static_cast<int32_t>(i);
    }
    std::vector<int32_t> generated;
    if (last != hp.eos_id) generated.push_back(last);
    const transcribe_status gen = step_graph_loop(m->backend_set.primary_kind, s->dec_flash)
                                      ? generate_with_step_graph(s, m, budget, t, T_enc, generated, last)
                                      : generate_per_step(s, m, budget, T_enc, generated, last);
    if (gen != TRANSCRIBE_OK) {
        finish_result(s, m, decode_start, generated, params);
        return gen;
    }
    bool cut = false;
    if (last != hp.eos_id) {
        cut = true;
        s->truncated = true;
        engine_log(LOG_WARN,
                   "canary run: output truncated at %d tokens — decode reached the generation budget / decoder "
                   "context (%d) before end-of-stream; the transcript may be incomplete.",
                   static_cast<int32_t>(generated.size()), c.n_ctx);
    }
    finish_result(s, m, decode_start, generated, params);
    return cut ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

namespace {

bool g_force_batched = false;

// The state that the step callback needs while the window grows.
struct BatchedDecode {
    CanarySession * s = nullptr;
    CanaryModel * m = nullptr;
    int32_t n = 0, T_max = 0;
    std::vector<ggml_fp16_t> cross_mask;  // n rows of T_max
};

bool build_batched_step(BatchedDecode & d, int window, transcribe::StepGraph & io) {
    CanarySession * s = d.s;
    if (!new_context(s, 16 * kMiB)) return false;
    const StepGraph g = build_step_graph_batched(s->compute_ctx, d.m->weights, d.m->hparams, s->cache, window, d.T_max,
                                                 d.n, s->dec_flash);
    if (g.graph == nullptr || g.token_id == nullptr || g.argmax == nullptr) return false;
    if (!reset_and_alloc(s, g.graph)) return false;
    ggml_backend_tensor_set(g.cross_mask, d.cross_mask.data(), 0, d.cross_mask.size() * sizeof(ggml_fp16_t));
    set_backend_threads(s->sched, s->n_threads);
    encdec::bind_step(io, g.graph, g.token_id, g.pos_id, g.kv_idx, g.mask, g.argmax);
    return true;
}

}  // namespace

void set_force_batched_for_tests(bool on) { g_force_batched = on; }

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params) {
    auto * s = dynamic_cast<CanarySession *>(session);
    auto * m = s != nullptr ? dynamic_cast<CanaryModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || m == nullptr ||
        m->backend_set.backends.empty() || !m->frontend.has_value())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The lock-step decoder pays off only on GPU-class backends.
    const bool cpu_class = per_step_backend(m->backend_set.primary_kind) && !g_force_batched;
    if (n == 1 || !s->dec_flash || cpu_class || dump_enabled())
        return run_batch_in_turn(s, samples, n_samples, n, params, &run);
    dump_init();
    const CanaryHParams & hp = m->hparams;
    const size_t un = static_cast<size_t>(n);

    std::vector<int32_t> prompt;
    if (transcribe_status st = resolve_prompt(m, params, false, prompt); st != TRANSCRIBE_OK) return st;
    const int32_t t = static_cast<int32_t>(prompt.size());
    int32_t c = 1024;
    while (c < t + kMaxNewTokens) c *= 2;
    const int32_t kv_cap = std::min(c, effective_n_ctx(s, hp));
    if (kv_cap < t) {
        engine_log(LOG_ERROR, "canary run_batch: session n_ctx (%d) is smaller than the %d-token prompt", kv_cap, t);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }

    // Features in parallel, each utterance on one thread; the encoders one after another.
    std::vector<encdec::Lane> lanes(un);
    encdec::BatchTimes times;
    const int workers = s->n_threads >= 1 ? s->n_threads : default_thread_count(0);
    times.features_us = encdec::compute_lane_features(*m->frontend, samples, n_samples, workers, lanes);
    int32_t T_max = 0;
    ORVI_ENGINE_TRY(encdec::encode_lanes(
        s, lanes, hp.enc.subsampling_factor, hp.enc.pos_emb_max_len, m->max_audio_ms, "canary run_batch",
        [&](encdec::Lane & lane, int64_t & encode_us) {
            return encode_one_to_host(s, m, lane.features.data(), lane.frames, lane.enc, lane.T, encode_us);
        },
        times.encode_us, T_max));
    int32_t n_active = 0;
    const std::vector<uint8_t> active = encdec::active_flags(lanes, n_active);
    s->batch_generated.assign(un, {});
    if (n_active == 0) {
        for (const encdec::Lane & lane : lanes) s->batch_results.push_back(empty_entry(lane.status));
        return TRANSCRIBE_OK;
    }

    // One batched cache: kept while the batch shape repeats, cleared rather than remade.
    CanaryKvCache & kv = s->cache;
    if (kv.buffer != nullptr) {
        if (kv.n_batch != n || kv.T_enc != T_max || kv.n_ctx != kv_cap) encdec::kv_cache_free(kv);
        else encdec::kv_cache_clear(kv);
    }
    if (kv.buffer == nullptr && !init_kv_cache_batched(kv, m->primary_backend, kv_cap, T_max, hp.dec_d_model,
                                                       hp.dec_n_layers, n, s->kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
        engine_log(LOG_ERROR,
                   "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x "
                   "%d batch) — out of memory.",
                   kv_cap, T_max, hp.dec_d_model, hp.dec_n_layers, n);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }

    // Cross keys and values of every utterance in one pass; padding and inactive slots are zero.
    const int64_t decode_start = ggml_time_us();
    ORVI_ENGINE_TRY(fresh_context(s, 8 * kMiB, "canary run_batch: cross-KV"));
    const DecoderGraph xg = build_cross_kv_graph_batched(s->compute_ctx, m->weights, hp, kv, T_max, n);
    if (xg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(alloc_graph(s, xg.graph, "canary run_batch: cross-KV"));
    const std::vector<float> enc_all = encdec::stacked_encoder_out(lanes, active, T_max, hp.dec_d_model);
    ggml_backend_tensor_set(xg.encoder_out, enc_all.data(), 0, enc_all.size() * sizeof(float));
    ORVI_ENGINE_TRY(compute(s, xg.graph));
    kv.cross_ready = true;

    BatchedDecode d;
    d.s = s;
    d.m = m;
    d.n = n;
    d.T_max = T_max;
    d.cross_mask = encdec::cross_mask(lanes, active, T_max);
    const int32_t window = encdec::first_window(kv_cap);
    // The single run's budget, so that a capped utterance ends where its single run would.
    const int32_t budget = std::max(1, std::min(kMaxNewTokens, kv_cap - t));
    std::vector<std::vector<int32_t>> outputs(un);
    std::vector<uint8_t> truncated;
    const int st = decode_batched_steps(
        s, s->sched, [&d](int capacity, transcribe::StepGraph & io) { return build_batched_step(d, capacity, io); },
        prompt, t, window, budget, kv_cap, hp.eos_id, n, active, outputs, nullptr, &truncated, nullptr, hp.vocab_size);
    if (st != 0) return st;
    times.decode_us = ggml_time_us() - decode_start;
    // No ids at all is an empty result, as in the single run.
    encdec::push_entries(
        s, lanes, active, n_active, outputs, truncated, times, encdec::EmptyDecode::NoResult,
        [m, &params](const std::vector<int32_t> & ids) { return decoded_text(*m, ids, params); }, s->batch_generated);
    encdec::log_batch_times("canary run_batch", n, T_max, kv_cap, t, times);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary
