// Cohere sessions: creation, the single-utterance run (features, encoder, cross keys and values,
// the ten-piece prompt, greedy generation) and batches. A batch on a GPU-class backend computes
// features in parallel, encodes utterance by utterance and decodes every utterance in lock step
// through one batched step graph; elsewhere its utterances run in turn through the single run.
#include "api.hpp"
#include "blocks/encdec_run.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "cohere/cohere.hpp"
#include "debug.hpp"
#include "threads.hpp"

#include <cstdio>
#include <string>

namespace transcribe::cohere {
namespace {

using encdec::per_step_backend;

// The wording of a single run's log lines.
constexpr encdec::RunTexts kRunTexts{
    .who = "cohere run",
    .no_frontend = "cohere run: model has no MelFrontend (load skipped?)",
    .encoder_context = "cohere run: ggml_init for compute_ctx failed",
    .encoder_compute = "cohere run: encoder graph",
    .cross_context = "cohere run: ggml_init for cross_kv failed",
    .cross_alloc = "cohere run: cross_kv",
    .prompt_context = "cohere run: ggml_init for decoder prompt failed",
    .prompt_alloc = "cohere run: decoder prompt",
    .step_context = "cohere run: new_compute_ctx failed (step)",
};

// The session setting can only shrink the window: with a decoder maximum of 1024, a request for
// 256 gives 256, while 4096, 0 or a negative value gives 1024.
int32_t effective_n_ctx(const CohereSession * s, const CohereHParams & hp) {
    const int32_t cap = hp.dec_max_seq_len > 0 ? hp.dec_max_seq_len : 1024;
    return s->n_ctx > 0 && s->n_ctx < cap ? s->n_ctx : cap;
}

// Ids of the ten prompt pieces; the first piece without an id is named in *missing.
bool prompt_ids(const GgufTokenizer & tok, const char * language, std::vector<int32_t> & ids, std::string * missing) {
    // On failure ids still holds the pieces found before the missing one, so callers must not use
    // it after a false result.
    ids.clear();
    for (const std::string & piece : prompt_pieces(language)) {
        const int32_t id = tok.token_to_id(piece);
        if (id < 0) {
            // The batch path passes null here because it does not report the piece.
            if (missing != nullptr) *missing = piece;
            return false;
        }
        ids.push_back(id);
    }
    return true;
}

// Removes one leading space at most, so " hello" becomes "hello" while further spaces stay. An
// empty id list passes a count of zero to the tokenizer.
std::string decoded_text(const CohereModel & m, const std::vector<int32_t> & ids) {
    std::string text = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
}

// Gives store_result the ids together with a way to turn them into text. The lambda copies only
// the model pointer, so the model must be alive during the call.
void finish_result(CohereSession * s, const std::vector<int32_t> & generated, const CohereModel * m,
                   int64_t decode_start) {
    encdec::store_result(s, decode_start, generated,
                         [m](const std::vector<int32_t> & ids) { return decoded_text(*m, ids); });
}

// Shared by the full-window hook and the budget hook in run, so both cuts read the same in the
// log.
void log_truncated(size_t n) {
    engine_log(LOG_WARN,
               "cohere run: output truncated at %d tokens — decode reached the context/budget before end-of-stream; "
               "transcript may be incomplete.",
               static_cast<int>(n));
}

void dump_encoder(const CohereEncoderGraph & g, int32_t L) {
    if (!dump_enabled()) return;
    char mid[48], last[48];
    // The numbers are labels only and have to agree with the blocks that build_encoder_graph taps.
    // For 48 layers the middle one is block 23 and the last is block 47.
    std::snprintf(mid, sizeof mid, "enc.block.%d.out", L / 2 - 1);
    std::snprintf(last, sizeof last, "enc.block.%d.out", L - 1);
    dump_tensor("enc.pre_encode.out", g.tap_subsampling, "encoder.pre_encode");
    // Comparing pointers keeps the final tensor from being written a second time under a block
    // name.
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
    // Stops at the first layer without a tap instead of skipping over it, so the taps must fill
    // layer_out from the front.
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

// The encoder as the shared run builds it; `g` keeps the last graph for the dumps.
encdec::EncoderHooks encoder_hooks(CohereSession * s, CohereModel * m, CohereEncoderGraph & g) {
    // The hooks refer to g, so the caller must keep it alive until the encoder has run and been
    // dumped. The layer count is copied into the lambda.
    return encdec::conformer_encoder_hooks(s, m, g, &build_encoder_graph, &CohereEncoderGraph::output,
                                           [&g, L = m->hparams.enc.n_layers] { dump_encoder(g, L); });
}

// The single cache: kept (counters reset) for an equal encoder length, else made anew.
transcribe_status prepare_cache(CohereSession * s, CohereModel * m, int32_t n_ctx, int32_t T_enc) {
    EncDecKvCache & c = s->cache;
    // Batched step graphs use the same s->cache with several lanes, so a cache left by a batch
    // fails the n_batch test and is not reused here. A changed window or encoder length also
    // forces a new one, as both fix its tensor sizes.
    if (c.buffer != nullptr && (c.T_enc != T_enc || c.n_batch != 1 || c.n_ctx != n_ctx)) kv_cache_free(c);
    // Relies on kv_cache_free leaving buffer null: a cache freed just above must fall through to
    // the allocation.
    if (c.buffer != nullptr) {
        c.n_past = c.n_filled = 0;
        // Equal length does not mean equal audio. Two clips with the same T_enc have different
        // encoder output, so the cross keys and values must be computed again.
        c.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    const CohereHParams & hp = m->hparams;
    // A kv_type of 1 selects 32-bit cache entries; any other value gives 16-bit ones at half the
    // memory.
    if (kv_cache_init(c, m->primary_backend, n_ctx, T_enc, hp.dec_hidden, hp.dec_n_layers,
                      s->kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16))
        return TRANSCRIBE_OK;
    engine_log(LOG_ERROR,
               "cohere run: KV cache allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
               "shorten the audio.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

}  // namespace

// Null and "" both mean English, and "de" yields "<|de|>". The language is not checked here: an
// unknown one produces a piece that prompt_ids finds no id for.
std::vector<std::string> prompt_pieces(const char * language) {
    const std::string lang = "<|" + std::string(language != nullptr && *language != '\0' ? language : "en") + "|>";
    // The language piece stands twice, at positions five and six. The list has ten entries and
    // must stay in step with kPromptLength, which run compares with the window and fill_limits
    // reserves.
    return {"\xE2\x96\x81",      "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
            "<|pnc|>",           "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    return encdec::init_session<CohereSession>(model, descriptor(), params, out);
}

// Works in a fixed order: encode the audio, look up the prompt ids, ready the cache, then decode.
// Encoding leads because its frame count T_enc sizes the cache and the cross-attention graphs.
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params) {
    auto * s = dynamic_cast<CohereSession *>(session);
    // The model is looked up only when the session cast succeeded, so a null or foreign session
    // ends in the argument error below without being dereferenced.
    auto * m = s != nullptr ? dynamic_cast<CohereModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples < 1 || m == nullptr || m->backend_set.backends.empty())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const CohereHParams & hp = m->hparams;
    CohereEncoderGraph eg;
    int32_t T_enc = 0;
    ORVI_ENGINE_TRY(encdec::encode_single(s, m, kRunTexts, encoder_hooks(s, m, eg), samples, n_samples, T_enc));

    std::vector<int32_t> prompt;
    std::string missing;
    if (!prompt_ids(m->tok, params.language, prompt, &missing)) {
        engine_log(LOG_ERROR, "cohere run: unknown prompt token '%s'", missing.c_str());
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int32_t n_ctx = effective_n_ctx(s, hp);
    // The bound is exact: a window of 10 passes and 9 is refused.
    if (n_ctx < kPromptLength) {
        // The prompt pass writes ten rows of the self-attention cache.
        engine_log(LOG_ERROR, "cohere run: session n_ctx (%d) is smaller than the %d-token prompt", n_ctx,
                   kPromptLength);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    ORVI_ENGINE_TRY(prepare_cache(s, m, n_ctx, T_enc));

    // Declared before the hooks because they refer to it: set_graph_hooks takes it by reference
    // and dump_prompt reads it.
    CohereDecoderGraph pg;  // the prompt graph, for the dumps
    encdec::DecoderHooks h;
    encdec::set_graph_hooks(h, s, m, T_enc, pg, &build_cross_kv_graph, &build_decoder_graph_kv, &build_step_graph);
    h.max_new_tokens = kMaxNewTokens;
    h.dump_prompt = [&pg] { dump_prompt(pg); };
    // A full window cuts the transcript at once; a failed step is an error, not a cut transcript.
    h.on_full = [s](bool, int32_t, int32_t, size_t n_ids) {
        s->truncated = true;
        log_truncated(n_ids);
    };
    h.step_failure_fails = true;
    h.log_truncated = [](size_t n_ids, int32_t) { log_truncated(n_ids); };
    h.sticky_truncation = true;
    // Captures locals by reference, which holds because decode_single uses the hooks within this
    // call. They must not be stored for later.
    h.finish = [&](const std::vector<int32_t> & ids, int64_t decode_start) { finish_result(s, ids, m, decode_start); };
    return encdec::decode_single(s, m->backend_set.primary_kind, kRunTexts, h, prompt);
}

// ---------------------------------------------------------------------------------------------
// Batches.

namespace {
// Lets tests reach the lockstep path on a CPU-class backend. It lifts only that one condition: a
// single utterance, a decoder without flash attention or active dumps still go through the single
// run. It is a plain bool, so set it while no batch is running.
bool g_force_batched = false;
}  // namespace

void set_force_batched_for_tests(bool on) { g_force_batched = on; }

// The model is not checked here, as run checks it for each utterance.
transcribe_status run_batch_sequential(transcribe_session * session, const float * const * samples,
                                       const int32_t * n_samples, int32_t n, const transcribe_run_params & params) {
    auto * s = dynamic_cast<CohereSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return run_batch_in_turn(s, samples, n_samples, n, params, &run);
}

transcribe_status encode_one_to_host(CohereSession * s, CohereModel * m, const float * features, int32_t n_frames,
                                     std::vector<float> & out, int32_t & T_enc, int64_t & encode_us) {
    // The graph can be a local because the encoder output is copied into out as host floats before
    // returning, so the lanes do not depend on it afterwards.
    CohereEncoderGraph g;
    return encdec::encode_to_host(s, m, "cohere encode_one_to_host: ggml_init failed",
                                  "cohere encode_one_to_host: encoder", encoder_hooks(s, m, g), features, n_frames, out,
                                  T_enc, encode_us);
}

// Either passes the whole batch to the sequential path or fills in the hooks for the lockstep
// decoder. The frontend is tested up front because it is dereferenced in the final call.
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params) {
    auto * s = dynamic_cast<CohereSession *>(session);
    auto * m = s != nullptr ? dynamic_cast<CohereModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || m == nullptr ||
        m->backend_set.backends.empty() || !m->frontend.has_value())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const bool cpu_class = per_step_backend(m->backend_set.primary_kind) && !g_force_batched;
    // Dumping forces the sequential path because the prompt dump is attached only in run.
    if (n == 1 || !s->dec_flash || cpu_class || dump_enabled())
        return run_batch_sequential(s, samples, n_samples, n, params);
    dump_init();
    const CohereHParams & hp = m->hparams;
    std::vector<int32_t> prompt;
    // One prompt serves all utterances, since params holds a single language; a batch cannot mix
    // languages.
    if (!prompt_ids(m->tok, params.language, prompt, nullptr)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

    encdec::BatchHooks h;
    h.who = "cohere run_batch";
    h.cross_context = "cohere run_batch: ggml_init for cross_kv failed";
    h.cross_alloc = "cohere run_batch: cross_kv";
    h.default_workers = 8;
    h.limits = encdec::encoder_limits(*m);
    // Encoder frames reach the decoder after enc_dec_proj, so a host frame is dec_hidden floats
    // wide, not d_model.
    h.width = hp.dec_hidden;
    h.eos_id = hp.eos_id;
    h.vocab_size = hp.vocab_size;
    h.max_new_tokens = kMaxNewTokens;
    h.empty = encdec::EmptyDecode::EmptyResult;
    // Each lane brings its own features and receives its own encoder output and frame count, so
    // utterances of different lengths can be encoded one after another.
    h.encode = [s, m](encdec::Lane & lane, int64_t & encode_us) {
        return encode_one_to_host(s, m, lane.features.data(), lane.frames, lane.enc, lane.T, encode_us);
    };
    // All lanes share one window size and one encoder length T_max. The capture of hp by reference
    // is to the model's own hparams, not to a local of this function.
    h.make_cache = [s, m, &hp](EncDecKvCache & kv, int32_t kv_cap, int32_t T_max, int32_t lanes) {
        if (kv_cache_init_batched(kv, m->primary_backend, kv_cap, T_max, hp.dec_hidden, hp.dec_n_layers, lanes,
                                  s->kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16))
            return TRANSCRIBE_OK;
        engine_log(LOG_ERROR, "cohere run_batch: batched KV cache allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    };
    // Built on s->cache, as is the step graph below, so both see the lanes only if make_cache was
    // given that same cache to fill.
    h.cross_kv = [s, m, &hp](ggml_context * ctx, int32_t T_max, int32_t lanes) {
        return encdec::decoder_io(build_cross_kv_graph_batched(ctx, m->weights, hp, s->cache, T_max, lanes));
    };
    h.step = [s, m, &hp](ggml_context * ctx, int32_t window, int32_t T_max, int32_t lanes) {
        const CohereBatchedStepGraph g =
            build_step_graph_batched(ctx, m->weights, hp, s->cache, window, T_max, lanes, s->dec_flash);
        // Positional initialisation: the order of these members must follow the field order of
        // BatchedStepIO, and swapping two tensors of the same type would still compile.
        return encdec::BatchedStepIO{g.graph, g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.cross_mask, g.argmax};
    };
    h.text = [m](const std::vector<int32_t> & ids) { return decoded_text(*m, ids); };
    // Uses the same window rule as the single run, so n_ctx means the same in both paths.
    return encdec::run_lockstep_batch(s, *m->frontend, h, samples, n_samples, n, prompt, effective_n_ctx(s, hp));
}

}  // namespace transcribe::cohere
