// Canary sessions: creation, the single-utterance run (features, encoder, cross keys and values,
// prompt pass, greedy generation) and batches. A batch on a GPU-class backend computes features
// in parallel, encodes utterance by utterance, and decodes every utterance in lock step through
// one batched step graph; elsewhere its utterances run in turn through the single run. Either
// way each utterance gets the tokens and text of its own single run.
#include "api.hpp"
#include "blocks/encdec_run.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "canary/canary.hpp"
#include "debug.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace transcribe::canary {
namespace {

using encdec::per_step_backend;

// The single run and the batch both pass this as max_new_tokens, so an utterance has the same
// generation budget on either path.
constexpr int32_t kMaxNewTokens = 512;

// The wording of a single run's log lines.
constexpr encdec::RunTexts kRunTexts{
    .who = "canary run",
    .no_frontend = "canary run: model has no MelFrontend",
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
    // With no buffer there is nothing to reset or free, and run allocates a new cache right after
    // this call.
    if (c.buffer == nullptr) return;
    if (c.n_batch == 1 && c.T_enc == T_enc) {
        // The old rows stay in the buffer and only the counters go back to zero. The cross keys
        // and values belong to the previous audio, so cross_ready must drop even when the new
        // audio has the same frame count.
        c.n_past = c.n_filled = 0;
        c.cross_ready = false;
    } else {
        // A batched cache, or one for another frame count, has the wrong shape. Once it is freed,
        // run's test of the buffer leads to a new allocation.
        encdec::kv_cache_free(c);
    }
}

// The dump label of a decoder layer's output: "dec.layer.3.ffn.out" is "decoder.layer3.ffn".
std::string decoder_dump_label(std::string_view name) {
    constexpr std::string_view prefix = "dec.layer.", suffix = ".out";
    // Names that are not layer outputs only swap their first four characters for "decoder.", so
    // "dec.norm" gives "decoder.norm". The name needs at least four characters, because substr
    // throws past the end.
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return "decoder." + std::string(name.substr(4));
    // For "dec.layer.3.ffn.out" this leaves "3.ffn", which the dot splits into layer number and
    // part.
    const std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const size_t dot = rest.find('.');
    // A layer name without a part, such as "dec.layer.3.out", leaves just "3" here and takes the
    // plain form "decoder.layer.3.out".
    if (dot == std::string_view::npos) return "decoder." + std::string(name.substr(4));
    return "decoder.layer" + std::string(rest.substr(0, dot)) + "." + std::string(rest.substr(dot + 1));
}

// The session can lower the model's limit but not raise it: with max_position 1024, a session
// n_ctx of 4096 gives 1024, 300 gives 300, and zero or less gives 1024.
int32_t effective_n_ctx(const CanarySession * s, const CanaryHParams & hp) {
    const int32_t cap = hp.max_position > 0 ? hp.max_position : 1024;
    return s->n_ctx > 0 ? std::min(s->n_ctx, cap) : cap;
}

// The text of generated ids: control pieces dropped unless asked for, one leading blank cut.
std::string decoded_text(const CanaryModel & m, const std::vector<int32_t> & generated,
                         const transcribe_run_params & params) {
    std::vector<int32_t> ids;
    // Control ids are filtered out before decoding, so the tokenizer sees one unbroken list of the
    // ids that are kept.
    for (int32_t id : generated)
        if (params.include_special_tokens || !m.tok.is_control_token(id)) ids.push_back(id);
    std::string text = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    // Only one blank goes: two leading blanks leave one.
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
}

void finish_result(CanarySession * s, CanaryModel * m, int64_t decode_start, const std::vector<int32_t> & generated,
                   const transcribe_run_params & params) {
    // The text is made through decoded_text, which the batch's text hook also calls, so both paths
    // apply the same filtering and trimming.
    encdec::store_result(s, decode_start, generated,
                         [m, &params](const std::vector<int32_t> & ids) { return decoded_text(*m, ids, params); });
}

void dump_encoder(const EncoderGraph & g) {
    dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    for (const auto & [i, t] : g.layer_outs) {
        // The longer pattern needs 17 fixed characters, at most 11 for an int and the terminator,
        // 29 in all, so 48 leaves room.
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
    // The dump callback holds g by reference, so the caller must keep the graph object alive for
    // as long as the hooks are in use. Both callers declare it as a local ahead of the call that
    // uses the hooks.
    return encdec::conformer_encoder_hooks(s, m, g, &build_encoder_graph, &EncoderGraph::final_out,
                                           [&g] { dump_encoder(g); });
}

// Checks the languages and then fills the prompt, which is left untouched if a language or pair is
// refused. The log flag silences the error messages but does not change the returned status.
transcribe_status resolve_prompt(const CanaryModel * m, const transcribe_run_params & params, bool log,
                                 std::vector<int32_t> & prompt) {
    const CanaryHParams & hp = m->hparams;
    const bool translate = params.task == 1;
    // A null and an empty language both mean English.
    const char * src = params.language != nullptr && *params.language != '\0' ? params.language : "en";
    const char * tgt = src;
    // The target language counts only for task 1. For other tasks the target stays equal to the
    // source, so a target_language left in the parameters has no effect.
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
    // Both languages can have token ids and the pair still be refused. A translation with no
    // target named is checked as a pair of the source with itself, for example en>en.
    if (translate && !translation_pair_advertised(hp, src, tgt)) {
        if (log) engine_log(LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised", src, tgt);
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    // Only the value 1 turns this off; zero and other values leave it on.
    const bool pnc = params.pnc != 1;
    // The canary2 builder takes no task, so there a translation shows only in the two language
    // ids. Formats other than "canary2" go to the builder that names the task.
    prompt = hp.prompt_format == "canary2" ? build_canary2_prompt(hp, m->tok, src_id, tgt_id, pnc)
                                           : build_canary_prompt(hp, src_id, tgt_id, translate ? "translate" : "asr", pnc);
    // Both builders return an empty list when an id they need is negative.
    if (prompt.empty()) {
        if (log) engine_log(LOG_ERROR, "canary run: failed to build prompt for format='%s'", hp.prompt_format.c_str());
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    return encdec::init_session<CanarySession>(model, descriptor(), params, out);
}

// Returns five ids in a fixed order, or an empty list if one of them is negative.
std::vector<int32_t> build_canary_prompt(const CanaryHParams & hp, int32_t src, int32_t tgt, const char * task,
                                         bool pnc) {
    const bool translate = std::strcmp(task, "translate") == 0;
    int32_t task_id = hp.transcribe_id;
    // Differing languages select the translate id even when the task says otherwise. A model
    // without that id falls back to the transcribe id: with translate_id -1 and transcribe_id 7,
    // the result is 7.
    if (translate || tgt != src) task_id = hp.translate_id >= 0 ? hp.translate_id : hp.transcribe_id;
    const int32_t pnc_id = pnc ? hp.pnc_id : hp.nopnc_id;
    if (hp.startoftranscript_id < 0 || src < 0 || tgt < 0 || task_id < 0 || pnc_id < 0) return {};
    return {hp.startoftranscript_id, src, task_id, tgt, pnc_id};
}

std::vector<int32_t> build_canary2_prompt(const CanaryHParams & hp, const GgufTokenizer & tok, int32_t src,
                                          int32_t tgt, bool pnc) {
    std::vector<int32_t> out;
    // This optional piece goes first, making the prompt ten ids long instead of nine.
    if (hp.single_sp) out.push_back(tok.token_to_id("\xE2\x96\x81"));
    out.insert(out.end(), {hp.startofcontext_id, hp.startoftranscript_id, tok.token_to_id("<|emo:undefined|>"), src, tgt,
                           pnc ? hp.pnc_id : hp.nopnc_id, hp.noitn_id, hp.notimestamp_id, hp.nodiarize_id});
    // One negative id, whether from the hyperparameters or looked up in the tokenizer, voids the
    // whole prompt, so no partial prompt reaches the decoder.
    for (int32_t id : out)
        if (id < 0) return {};
    return out;
}

// Runs the encoder alone on features that are already computed and hands the result back in host
// memory. The batch calls it once per utterance through its encode hook.
transcribe_status encode_one_to_host(CanarySession * s, CanaryModel * m, const float * features, int32_t n_frames,
                                     std::vector<float> & out, int32_t & T_enc, int64_t & encode_us) {
    EncoderGraph g;
    return encdec::encode_to_host(s, m, "canary encode_one_to_host: compute context allocation failed",
                                  "canary encode_one_to_host: encoder", encoder_hooks(s, m, g), features, n_frames, out,
                                  T_enc, encode_us);
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params) {
    // A session or model of another family casts to null, and the check below turns that into an
    // invalid-argument status before either is used.
    auto * s = dynamic_cast<CanarySession *>(session);
    auto * m = s != nullptr ? dynamic_cast<CanaryModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples < 1 || m == nullptr || m->backend_set.backends.empty())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const CanaryHParams & hp = m->hparams;
    EncoderGraph eg;
    int32_t T_enc = 0;
    // Encoding comes first because it yields T_enc, which sizes the cache and the cross-attention
    // graphs.
    ORVI_ENGINE_TRY(encdec::encode_single(s, m, kRunTexts, encoder_hooks(s, m, eg), samples, n_samples, T_enc));

    std::vector<int32_t> prompt;
    if (transcribe_status st = resolve_prompt(m, params, true, prompt); st != TRANSCRIBE_OK) return st;
    const int32_t t = static_cast<int32_t>(prompt.size());
    const int32_t n_ctx = effective_n_ctx(s, hp);
    // Equality passes, since a five-token prompt exactly fills five rows.
    if (n_ctx < t) {
        // The prompt pass writes t rows of the self-attention cache.
        engine_log(LOG_ERROR, "canary run: session n_ctx (%d) is smaller than the %d-token prompt", n_ctx, t);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }

    CanaryKvCache & c = s->cache;
    // This must come before the buffer test: it either leaves a matching cache ready or clears the
    // way for a new one.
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
    // T_enc has to be final here, as the graphs set up by this call and the cache above must agree
    // on the frame count.
    encdec::set_graph_hooks(h, s, m, T_enc, pg, &build_cross_kv_graph, &build_decoder_graph_kv, &build_step_graph);
    h.max_new_tokens = kMaxNewTokens;
    // The hook reads pg when it is called, not now, so it sees the layer outputs of the prompt
    // graph built in the meantime.
    h.dump_prompt = [&pg] {
        for (const auto & [name, tensor] : pg.layer_outs)
            dump_tensor(name.c_str(), tensor, decoder_dump_label(name).c_str());
    };
    // The first argument tells whether a step graph hit its limit and picks the message; the last
    // one is ignored.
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
    // This captures locals and the caller's params by reference, which holds because h does not
    // outlive this function.
    h.finish = [&](const std::vector<int32_t> & ids, int64_t decode_start) {
        finish_result(s, m, decode_start, ids, params);
    };
    return encdec::decode_single(s, m->backend_set.primary_kind, kRunTexts, h, prompt);
}

namespace {
// The switch is process-wide, not per session. run_batch reads it when choosing its path, so it
// has no effect on a batch already past that point.
bool g_force_batched = false;
}  // namespace

// This overrides only the backend test. A batch of one, a decoder without flash attention, or
// active dumping still goes in turn.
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
    // The batched step graph is used only with decoder flash attention, and one utterance gains
    // nothing from lock step. Dumping goes through the single run because its hooks include the
    // decoder prompt dump, which the batch hooks do not set.
    if (n == 1 || !s->dec_flash || cpu_class || dump_enabled())
        return run_batch_in_turn(s, samples, n_samples, n, params, &run);
    dump_init();
    const CanaryHParams & hp = m->hparams;
    // The parameters are shared, so one prompt serves all utterances, and a refused language fails
    // the whole call before any audio is processed.
    std::vector<int32_t> prompt;
    if (transcribe_status st = resolve_prompt(m, params, false, prompt); st != TRANSCRIBE_OK) return st;

    encdec::BatchHooks h;
    h.who = "canary run_batch";
    h.cross_context = "canary run_batch: cross-KV compute context allocation failed";
    h.cross_alloc = "canary run_batch: cross-KV";
    h.limits = encdec::encoder_limits(*m);
    h.width = hp.dec_d_model;
    h.eos_id = hp.eos_id;
    h.vocab_size = hp.vocab_size;
    h.max_new_tokens = kMaxNewTokens;
    h.empty = encdec::EmptyDecode::NoResult;  // no ids at all is an empty result, as in the single run
    h.encode = [s, m](encdec::Lane & lane, int64_t & encode_us) {
        return encode_one_to_host(s, m, lane.features.data(), lane.frames, lane.enc, lane.T, encode_us);
    };
    // One cache holds all lanes, so a failed allocation ends in an out-of-memory status for the
    // batch, not for a single utterance.
    h.make_cache = [s, m, &hp](CanaryKvCache & kv, int32_t kv_cap, int32_t T_max, int32_t lanes) {
        if (init_kv_cache_batched(kv, m->primary_backend, kv_cap, T_max, hp.dec_d_model, hp.dec_n_layers, lanes,
                                  s->kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16))
            return TRANSCRIBE_OK;
        engine_log(LOG_ERROR,
                   "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x "
                   "%d batch) — out of memory.",
                   kv_cap, T_max, hp.dec_d_model, hp.dec_n_layers, lanes);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    };
    // The graph is built over s->cache, so the cache that make_cache filled must be in that member
    // by now. The step hook relies on the same thing.
    h.cross_kv = [s, m, &hp](ggml_context * ctx, int32_t T_max, int32_t lanes) {
        return encdec::decoder_io(build_cross_kv_graph_batched(ctx, m->weights, hp, s->cache, T_max, lanes));
    };
    h.step = [s, m, &hp](ggml_context * ctx, int32_t window, int32_t T_max, int32_t lanes) {
        const StepGraph g = build_step_graph_batched(ctx, m->weights, hp, s->cache, window, T_max, lanes, s->dec_flash);
        // The fields are given by position, so their order must follow the members of
        // BatchedStepIO.
        return encdec::BatchedStepIO{g.graph, g.token_id, g.pos_id, g.kv_idx, g.mask, g.cross_mask, g.argmax};
    };
    h.text = [m, &params](const std::vector<int32_t> & ids) { return decoded_text(*m, ids, params); };
    // The frontend can be dereferenced here because the entry check refused a model without one.
    return encdec::run_lockstep_batch(s, *m->frontend, h, samples, n_samples, n, prompt, effective_n_ctx(s, hp));
}

}  // namespace transcribe::canary
