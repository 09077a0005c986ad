// Canary sessions: creation, the single-utterance run (features, encoder, cross keys and values,
// prompt pass, greedy generation) and batches. A batch on a GPU-class backend computes features
// in parallel, encodes utterance by utterance, and decodes every utterance in lock step through
// one batched step graph; elsewhere its utterances run in turn through the single run. Either
// way each utterance gets the tokens and text of its own single run.
#include "api.hpp"
#include "blocks/encdec_batch.hpp"
#include "blocks/encdec_run.hpp"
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
using encdec::compute;
using encdec::fresh_context;
using encdec::kMiB;
using encdec::kv_code;
using encdec::new_context;
using encdec::per_step_backend;
using encdec::reset_and_alloc;

constexpr int32_t kMaxNewTokens = 512;

// The wording of a single run's log lines.
constexpr encdec::RunTexts kRunTexts{
    .who = "canary run",
    .encoder_context = "canary run: compute context allocation failed",
    .encoder_compute = "canary run: encoder",
    .cross_context = "canary run: cross-KV compute context allocation failed",
    .cross_alloc = "canary run: cross-KV",
    .prompt_context = "canary run: decoder-prompt compute context allocation failed",
    .prompt_alloc = "canary run: decoder-prompt",
    .step_context = "canary run: step compute context allocation failed",
};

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
    encdec::store_result(s, decode_start, generated,
                         [m, &params](const std::vector<int32_t> & ids) { return decoded_text(*m, ids, params); });
}

void dump_encoder(const EncoderGraph & g) {
    dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    for (const auto & [i, t] : g.layer_outs) {
        char name[48], label[48];
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        std::snprintf(label, sizeof label, "encoder.block%d.out", i);
        dump_tensor(name, t, label);
    }
    dump_tensor("enc.native", g.native, "encoder.native_out");
    dump_tensor("enc.final", g.final_out, "encoder.final");
}

// The encoder as the shared run builds it; `g` keeps the last graph for the dumps.
encdec::EncoderHooks encoder_hooks(CanarySession * s, CanaryModel * m, EncoderGraph & g) {
    const CanaryHParams & hp = m->hparams;
    encdec::EncoderHooks h;
    h.frontend = &*m->frontend;
    h.d_model = hp.enc.d_model;
    h.subsampling = hp.enc.subsampling_factor;
    h.max_frames = hp.enc.pos_emb_max_len;
    h.max_audio_ms = m->max_audio_ms;
    h.build = [s, m, &g](ggml_context * ctx, int32_t n_frames) {
        g = build_encoder_graph(ctx, m->weights, m->hparams, n_frames, kv_code(s->kv_type), s->enc_flash,
                                m->backend_name.c_str());
        return encdec::EncoderIO{g.graph, g.mel_in, g.pos_in, g.final_out};
    };
    h.dump = [&g] { dump_encoder(g); };
    return h;
}

encdec::DecoderIO decoder_io(const DecoderGraph & g) {
    return {g.graph, g.encoder_out, g.token_ids, g.pos_ids, g.causal_mask, g.logits, g.argmax};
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
    EncoderGraph g;
    return encdec::encode_to_host(s, m, "canary encode_one_to_host: compute context allocation failed",
                                  "canary encode_one_to_host: encoder", encoder_hooks(s, m, g), features, n_frames, out,
                                  T_enc, encode_us);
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
    EncoderGraph eg;
    int32_t T_enc = 0;
    ORVI_ENGINE_TRY(encdec::encode_single(s, m, kRunTexts, encoder_hooks(s, m, eg), samples, n_samples, T_enc));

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

    DecoderGraph pg;  // the prompt graph, for the dumps
    encdec::DecoderHooks h;
    h.eos_id = hp.eos_id;
    h.max_new_tokens = kMaxNewTokens;
    h.cross_kv = [&](ggml_context * ctx) { return decoder_io(build_cross_kv_graph(ctx, m->weights, hp, c, T_enc)); };
    h.prompt = [&](ggml_context * ctx, int32_t n_tokens, bool argmax_mode) {
        pg = build_decoder_graph_kv(ctx, m->weights, hp, c, n_tokens, 0, T_enc, argmax_mode, s->dec_flash);
        return decoder_io(pg);
    };
    h.token = [&](ggml_context * ctx, int32_t n_past) {
        return decoder_io(build_decoder_graph_kv(ctx, m->weights, hp, c, 1, n_past, T_enc, true, s->dec_flash));
    };
    h.step = [&](ggml_context * ctx, int32_t n_kv) {
        const StepGraph g = build_step_graph(ctx, m->weights, hp, c, n_kv, T_enc, s->dec_flash);
        return encdec::StepIO{g.graph, g.token_id, g.pos_id, g.kv_idx, g.mask, g.argmax};
    };
    h.dump_prompt = [&pg] {
        for (const auto & [name, tensor] : pg.layer_outs)
            dump_tensor(name.c_str(), tensor, decoder_dump_label(name).c_str());
    };
    h.on_full = [](bool step_graph, int32_t n_kv, int32_t n_past, size_t) {
        if (step_graph) engine_log(LOG_WARN, "canary run: hit max_n_kv=%d at n_past=%d", n_kv, n_past);
        else engine_log(LOG_WARN, "canary run: KV cache full at n_past=%d", n_past);
    };
    h.log_truncated = [](size_t n_ids, int32_t n_kv) {
        engine_log(LOG_WARN,
                   "canary run: output truncated at %d tokens — decode reached the generation budget / decoder "
                   "context (%d) before end-of-stream; the transcript may be incomplete.",
                   static_cast<int32_t>(n_ids), n_kv);
    };
    h.finish = [&](const std::vector<int32_t> & ids, int64_t decode_start) {
        finish_result(s, m, decode_start, ids, params);
    };
    return encdec::decode_single(s, m->backend_set.primary_kind, kRunTexts, h, prompt);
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
