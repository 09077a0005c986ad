// Voxtral sessions, the prompts and the single-utterance run: the audio padded to whole chunks,
// one encoder graph per chunk, the prompt with the audio rows in place of the audio tokens, the
// prefill, and greedy steps through one step graph built per run.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "voxtral/voxtral.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace transcribe::voxtral {
namespace {

// Transcribes or translates one utterance on a session whose KV cache and buffers are reused
// between runs. chunk_plan fixes the samples, mel frames and tokens of a chunk, and the buffers,
// prompt and context check in run follow from it. Data flows from padded audio to mel frames, to
// encoder rows in audio_embeds, into the prefill together with the prompt, and then token by token
// through the step graph. The stages share one compute context that is recreated for each of them,
// so a graph's results must be read out before the next stage starts. Input that cannot fit is
// refused before any audio is analysed.
const char * const kLanguageNames[][2] = {{"en", "English"}, {"fr", "French"},     {"de", "German"},
                                          {"es", "Spanish"}, {"it", "Italian"},    {"pt", "Portuguese"},
                                          {"nl", "Dutch"},   {"hi", "Hindi"}};

// Largest chunk a run pads and analyses, in samples and in mel values: a model file that asks
// for more is refused rather than allocated.
constexpr int64_t kMaxChunkSamples = int64_t{1} << 24;
// Both limits equal 16777216. A 30 second chunk at 16000 Hz has 480000 samples, and 3000 frames of
// 128 bins make 384000 values, so ordinary settings stay far below them.
constexpr int64_t kMaxChunkMelValues = int64_t{1} << 24;

// Common start of both prompts. It replaces the contents of out, then adds one placeholder id per
// audio token; the prefill puts the encoder's rows in their place.
void open_prompt(const VoxtralModel & m, int32_t n_audio, std::vector<int32_t> & out, int32_t & prefix) {
    out = {m.control.bos, m.control.inst, m.control.begin_audio};
    // kPrefixLen must equal the number of tokens placed before the audio, three here. The suffix
    // length is found by subtracting it, and the prefill graph is given it to locate the audio.
    prefix = kPrefixLen;
    out.insert(out.end(), static_cast<size_t>(n_audio), m.hparams.audio_token_id);
}

ggml_fp16_t half(float v) { return ggml_fp32_to_fp16(v); }

// Row q holds what position q may attend to: 0 leaves a column visible, minus infinity hides it.
// For T = 3 the rows are (0, -inf, -inf), (0, 0, -inf) and (0, 0, 0). The size grows with the
// square of the prompt, about 2 MB for 1000 tokens.
std::vector<ggml_fp16_t> causal_mask(int32_t T) {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T, half(0.0f));
    for (int32_t q = 0; q < T; ++q)
        for (int32_t k = q + 1; k < T; ++k) mask[static_cast<size_t>(q) * T + k] = half(-INFINITY);
    return mask;
}

}  // namespace

VoxtralSession::~VoxtralSession() { free_lm_session(*this); }

// Null or empty means English. An unknown code is returned unchanged, so a caller can also pass a
// full language name; the result is then the caller's own pointer and lives no longer than that
// string.
const char * language_name(const char * code) {
    if (code == nullptr || *code == '\0') return "English";
    for (const auto & row : kLanguageNames)
        if (std::strcmp(row[0], code) == 0) return row[1];
    return code;
}

// Builds the opening, the audio, [/INST], an optional language hint and [TRANSCRIBE]. On an
// encoding failure out is left incomplete and suffix is not set.
transcribe_status build_transcribe_prompt(const VoxtralModel & m, const char * language, int32_t n_audio,
                                          std::vector<int32_t> & out, int32_t & prefix, int32_t & suffix) {
    open_prompt(m, n_audio, out, prefix);
    out.push_back(m.control.inst_end);
    // Without a language the hint is left out altogether, and the suffix is just the two control
    // tokens.
    if (language != nullptr && *language != '\0') {
        const std::string hint = std::string("lang:") + language;
        std::vector<int32_t> ids;
        if (const transcribe_status st = m.tok.encode(hint, ids); st != TRANSCRIBE_OK) {
            engine_log(LOG_ERROR, "voxtral: failed to encode \"%s\"", hint.c_str());
            return st;
        }
        out.insert(out.end(), ids.begin(), ids.end());
    }
    out.push_back(m.control.transcribe);
    // Everything after the audio. With a prefix of 3, 375 audio tokens and a hint of 3 tokens the
    // prompt has 383 entries, so the suffix is 383 - 3 - 375 = 5.
    suffix = static_cast<int32_t>(out.size()) - prefix - n_audio;
    return TRANSCRIBE_OK;
}

// Here the text stands inside the instruction block, before [/INST], whereas the language hint of
// a transcription follows it. No [TRANSCRIBE] token is added, so the model answers the
// instruction.
transcribe_status build_translate_prompt(const VoxtralModel & m, const std::string & instruction, int32_t n_audio,
                                         std::vector<int32_t> & out, int32_t & prefix, int32_t & suffix) {
    open_prompt(m, n_audio, out, prefix);
    std::vector<int32_t> ids;
    if (const transcribe_status st = m.tok.encode(instruction, ids); st != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "voxtral: failed to encode instruction text");
        return st;
    }
    out.insert(out.end(), ids.begin(), ids.end());
    out.push_back(m.control.inst_end);
    suffix = static_cast<int32_t>(out.size()) - prefix - n_audio;
    return TRANSCRIBE_OK;
}

transcribe_status build_prompt(const VoxtralModel & m, const transcribe_run_params & params, int32_t n_audio,
                               std::vector<int32_t> & out, int32_t & prefix, int32_t & suffix) {
    // Task 1 is translation and reads target_language; other values transcribe and read language.
    // A target of "fr" gives "Translate this to French."
    if (params.task == 1)
        return build_translate_prompt(m, std::string("Translate this to ") + language_name(params.target_language) + ".",
                                      n_audio, out, prefix, suffix);
    return build_transcribe_prompt(m, params.language, n_audio, out, prefix, suffix);
}

// Builds the real prompt with zero audio tokens, so the cost is measured by the same code that
// later produces it. The result holds for any audio length, because the audio adds nothing but its
// own placeholders.
transcribe_status prompt_overhead(const VoxtralModel & m, const transcribe_run_params & params, int32_t & out) {
    std::vector<int32_t> ids;
    int32_t prefix = 0, suffix = 0;
    ORVI_ENGINE_TRY(build_prompt(m, params, 0, ids, prefix, suffix));
    out = prefix + suffix;
    return TRANSCRIBE_OK;
}

// Sizes given in the model file win; missing ones are derived. The caller must test usable before
// allocating from the plan, since the fields are filled even when they are out of range.
ChunkPlan chunk_plan(const VoxtralHParams & hp) {
    ChunkPlan p;
    // With no n_samples and no chunk_length, a rate of 16000 gives 30 * 16000 = 480000 samples. A
    // negative rate is raised to 0, which makes the plan unusable.
    p.samples_per_chunk = hp.n_samples >= 1 ? hp.n_samples
                                            : static_cast<int64_t>(hp.chunk_length >= 1 ? hp.chunk_length : 30) *
                                                  std::max(hp.sample_rate, 0);
    // 480000 samples at a hop of 160 give 3000 frames. The quotient is clamped before it is
    // narrowed to 32 bits, and a hop below 1 gives 0 frames instead of a division by zero.
    p.frames_per_chunk = hp.nb_max_frames >= 1 ? hp.nb_max_frames
                         : hp.hop_length >= 1  ? static_cast<int32_t>(std::min<int64_t>(
                                                    p.samples_per_chunk / hp.hop_length, INT32_MAX))
                                               : 0;
    p.tokens_per_chunk = hp.proj_downsample >= 1 ? hp.enc_max_source_positions / hp.proj_downsample : 0;
    // num_mels is raised to at least 1 so that a zero or negative count cannot shrink the product
    // and let a huge frame count pass.
    p.usable = p.samples_per_chunk >= 1 && p.samples_per_chunk <= kMaxChunkSamples && p.frames_per_chunk >= 1 &&
               static_cast<int64_t>(p.frames_per_chunk) * std::max(hp.num_mels, 1) <= kMaxChunkMelValues &&
               p.tokens_per_chunk >= 1;
    return p;
}

// Rounds up, so a partly filled chunk counts as a whole one: at 480000 samples per chunk, 480000
// samples need 1 and 480001 need 2. Empty input still gives 1, and a plan without samples does not
// reach the division.
int32_t chunk_count(int64_t n_samples, const ChunkPlan & plan) {
    if (plan.samples_per_chunk < 1) return 1;
    return static_cast<int32_t>(std::max<int64_t>(1, (n_samples + plan.samples_per_chunk - 1) / plan.samples_per_chunk));
}

// A session can lower the context but not raise it: 0, a negative value or one beyond the model's
// positions falls back to the model's own limit.
int32_t decoder_context(const VoxtralSession & s, const VoxtralHParams & hp) {
    return s.n_ctx >= 1 && s.n_ctx < hp.dec_max_positions ? s.n_ctx : hp.dec_max_positions;
}

// Doubles from 1024 until the need fits, then applies the cap: a need of 1500 gives 2048, or 1800
// with a cap of 1800. The coarse steps let runs of similar length share one cache. The result
// covers the need just as long as the need is within the cap, which callers must ensure. The
// 64-bit counter keeps the doubling from overflowing.
int32_t kv_width(int32_t need, int32_t cap) {
    int64_t w = 1024;
    while (w < need) w *= 2;
    return static_cast<int32_t>(std::min<int64_t>(w, cap));
}

// Takes the ids by value because it removes a trailing end-of-stream id from its own copy.
// Whitespace is trimmed at both ends, and text made of nothing else becomes empty.
std::string finish_text(const VoxtralModel & m, std::vector<int32_t> ids) {
    if (!ids.empty() && ids.back() == m.hparams.eos_id) ids.pop_back();
    const std::string text = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    const char * ws = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(ws);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

// Recreating the context invalidates the tensors and graphs of the previous stage. op and stage
// are used for the log line alone.
transcribe_status new_compute_ctx(VoxtralSession & s, size_t mib, const char * op, const char * stage) {
    if (recreate_compute_ctx(s.compute_ctx, mib) == TRANSCRIBE_OK) return TRANSCRIBE_OK;
    engine_log(LOG_ERROR, "voxtral %s: ggml_init (%s) failed — out of memory.", op, stage);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

transcribe_status ensure_scheduler(VoxtralSession & s, VoxtralModel & m, const char * op) {
    if (lm_scheduler(s.sched, m.backend_set)) return TRANSCRIBE_OK;
    engine_log(LOG_ERROR, "voxtral %s: ggml_backend_sched_new failed", op);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

// The session is held by a unique_ptr until the end, so an error return frees it and leaves *out
// untouched.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    // The descriptor has a single address, so this comparison turns away models of other families
    // before the cast is tried.
    if (model == nullptr || out == nullptr || model->descriptor != &descriptor()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto * m = dynamic_cast<VoxtralModel *>(model);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<VoxtralSession>(model);
    s->n_threads = params.n_threads;
    s->kv_type = params.kv_type;
    // n_ctx is read when the caller's struct is large enough to contain it. Otherwise it stays 0,
    // which decoder_context takes as the model's full context.
    s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
    s->flash_attn_enc = true;
    s->flash_attn_dec = true;
    // Comes after both flags are set to true, so that it can change the defaults.
    flash_attn_override(s->flash_attn_enc, s->flash_attn_dec);
    const VoxtralHParams & hp = m->hparams;
    // The cache starts at a fixed small size; run enlarges it when an utterance needs more.
    if (!causal_lm::kv_init(s->kv_cache, m->primary_backend, kInitialKvCtx, hp.dec_n_kv_heads, hp.dec_head_dim,
                            hp.dec_n_layers, lm_kv_type(s->kv_type))) {
        engine_log(LOG_ERROR,
                   "voxtral init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d "
                   "layers) — out of memory.",
                   kInitialKvCtx, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    *out = s.release();
    return TRANSCRIBE_OK;
}

// Runs the whole utterance and leaves the text, token ids and timings in the session. A truncated
// decode returns an error status but still stores its result, so a caller should look at
// has_result as well as the status. The abort flag is polled at the start, before each encoder
// chunk and before each decoder step.
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params) {
    auto * s = dynamic_cast<VoxtralSession *>(session);
    auto * m = s != nullptr ? dynamic_cast<VoxtralModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples < 1 || m == nullptr || m->backend_set.backends.empty())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    dump_init();
    if (!m->frontend.has_value()) {
        engine_log(LOG_ERROR, "voxtral run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const VoxtralHParams & hp = m->hparams;
    const ChunkPlan plan = chunk_plan(hp);
    if (!plan.usable) {
        engine_log(LOG_ERROR, "voxtral run: chunk of %lld samples and %d mel frames is out of range",
                   static_cast<long long>(plan.samples_per_chunk), plan.frames_per_chunk);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int32_t n_chunks = chunk_count(n_samples, plan);
    const int32_t tpc = plan.tokens_per_chunk, fpc = plan.frames_per_chunk;
    // The prompt and its room in the context are known before the audio is analysed.
    const int32_t context = decoder_context(*s, hp);
    int32_t overhead = 0;
    ORVI_ENGINE_TRY(prompt_overhead(*m, params, overhead));
    const int64_t n_audio64 = static_cast<int64_t>(n_chunks) * tpc;
    // Summed in 64 bits, as chunks times tokens may exceed 32. Passing this test makes the
    // narrowing of n_audio below valid and guarantees that at least kGenerationReserve positions
    // remain after the prompt, which keeps the budget positive.
    if (n_audio64 + overhead + kGenerationReserve > context) {
        engine_log(LOG_ERROR,
                   "voxtral run: input too long — %lld audio tokens + %d prompt exceed the %d-token context (need "
                   "%lld incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) or "
                   "split it into segments.",
                   static_cast<long long>(n_audio64), overhead, context,
                   static_cast<long long>(n_audio64 + overhead + kGenerationReserve));
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    const int32_t n_audio = static_cast<int32_t>(n_audio64);
    std::vector<int32_t> prompt;
    int32_t prefix = 0, suffix = 0;
    ORVI_ENGINE_TRY(build_prompt(*m, params, n_audio, prompt, prefix, suffix));
    const int32_t T = static_cast<int32_t>(prompt.size());

    // Front end on the audio padded with silence to whole chunks.
    int64_t t0 = ggml_time_us();
    int32_t bins = 0, frames = 0;
    {
        // chunk_count rounds up, so the copy always fits: 500000 samples at 480000 per chunk fill
        // a buffer of 960000. Padding also means that a one second clip costs a full chunk of
        // audio tokens. The buffer ends with this block, before the encoder allocates.
        std::vector<float> padded(static_cast<size_t>(n_chunks) * static_cast<size_t>(plan.samples_per_chunk), 0.0f);
        std::copy_n(samples, n_samples, padded.begin());
        if (const transcribe_status st =
                m->frontend->compute(padded.data(), padded.size(), s->mel, bins, frames, s->n_threads);
            st != TRANSCRIBE_OK) {
            engine_log(LOG_ERROR, "voxtral run: MelFrontend::compute failed (%s)", transcribe_status_str(st));
            return st;
        }
    }
    s->mel_us = ggml_time_us() - t0;
    // The encoder's input was shaped from enc_num_mel_bins, while the rows copied into it are
    // sized from bins; the two have to agree.
    if (bins != hp.enc_num_mel_bins) {
        engine_log(LOG_ERROR, "voxtral run: mel bins %d != %d", bins, hp.enc_num_mel_bins);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Surplus frames are allowed and simply not read. Too few would send the last chunk past the
    // end of the mel data. The test also shows that i * fpc in the loop below fits in 32 bits.
    if (static_cast<int64_t>(frames) < static_cast<int64_t>(n_chunks) * fpc) {
        engine_log(LOG_ERROR, "voxtral run: mel frames %d < %d*%d", frames, n_chunks, fpc);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    {
        const int64_t shape[2] = {bins, frames};
        dump_host_f32("enc.mel.in", s->mel.data(), static_cast<int64_t>(s->mel.size()), shape, 2, "frontend.mel.norm");
    }

    // Encoder, chunk by chunk: every chunk has the same shape, so one graph built and allocated
    // once serves them all.
    const size_t h = static_cast<size_t>(hp.dec_hidden);
    s->audio_embeds.assign(static_cast<size_t>(n_audio) * h, 0.0f);
    ORVI_ENGINE_TRY(ensure_scheduler(*s, *m, "run"));
    t0 = ggml_time_us();
    ORVI_ENGINE_TRY(new_compute_ctx(*s, 32, "run", "encoder"));
    const VoxtralEncoderGraph eg = build_encoder_graph(s->compute_ctx, m->weights, hp, fpc, s->flash_attn_enc);
    if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Allocation has to precede the tensor writes, because the graph's inputs have no memory until
    // then.
    if (!s->allocate(s->sched, eg.graph)) {
        engine_log(LOG_ERROR, "voxtral run: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    std::vector<float> rows(static_cast<size_t>(fpc) * static_cast<size_t>(bins));
    for (int32_t i = 0; i < n_chunks; ++i) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        // Chunk i starts at frame i * fpc, so with 3000 frames per chunk the second one covers
        // frames 3000 to 5999. The input is written anew for each compute and rows is reused.
        frames_to_rows(s->mel, bins, frames, i * fpc, fpc, rows.data());
        ggml_backend_tensor_set(eg.mel_in, rows.data(), 0, rows.size() * sizeof(float));
        if (const int cs = lm_compute(s->sched, s->n_threads, eg.graph); cs != GGML_STATUS_SUCCESS) {
            engine_log(LOG_ERROR, "voxtral run: encoder compute failed (%d)", cs);
            return compute_stage(cs);
        }
        // Dumps cover the first chunk alone; later chunks would write under the same names.
        if (i == 0 && dump_enabled()) {
            for (ggml_tensor * t : eg.block_outs) dump_tensor(ggml_get_name(t), t, "enc.block");
            dump_tensor("enc.out", eg.enc_out, "enc");
            dump_tensor("proj.out", eg.output, "proj");
        }
        // Each chunk lands behind the previous one, keeping the rows in audio order: with 375
        // tokens per chunk, chunk 1 begins at row 375. They must be copied out here, since the
        // next compute overwrites the output tensor.
        ggml_backend_tensor_get(eg.output, s->audio_embeds.data() + static_cast<size_t>(i) * tpc * h, 0,
                                static_cast<size_t>(tpc) * h * sizeof(float));
    }
    s->encode_us = ggml_time_us() - t0;

    // Budget and cache.
    const int32_t budget = std::min(std::max(kGenerationReserve, n_audio), context - T);
    const int32_t target = kv_width(T + budget, context);
    causal_lm::KvCache & c = s->kv_cache;
    // The cache grows but is not shrunk, so it may be wider than target after a longer run. The
    // old one is freed first, so that both never have to fit in memory together.
    if (c.buffer == nullptr || c.n_ctx < target) {
        causal_lm::kv_free(c);
        if (!causal_lm::kv_init(c, m->primary_backend, target, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                lm_kv_type(s->kv_type))) {
            engine_log(LOG_ERROR,
                       "voxtral run: KV cache allocation failed (grow to n_ctx=%d) — out of memory. Lower "
                       "transcribe_session_params.n_ctx or shorten the audio.",
                       target);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    const int64_t decode_start = ggml_time_us();
    // Each utterance starts from an empty cache; nothing carries over from the session's last run.
    ggml_backend_buffer_clear(c.buffer, 0);
    c.n_filled = c.next_row = 0;
    const bool dumping = dump_enabled();

    // Prefill.
    ORVI_ENGINE_TRY(new_compute_ctx(*s, 64, "run", "prefill"));
    // prefix + n_audio + suffix equals T by construction in build_prompt, and the graph splits the
    // prompt by these lengths.
    const VoxtralPrefillGraph pg = build_decoder_graph(s->compute_ctx, m->weights, hp, c, T, n_audio, prefix, suffix,
                                                       s->flash_attn_dec, !dumping);
    if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!s->allocate(s->sched, pg.graph)) {
        engine_log(LOG_ERROR,
                   "voxtral run: prefill graph allocation failed — out of memory. Lower "
                   "transcribe_session_params.n_ctx or shorten the audio.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    {
        std::vector<int32_t> positions(static_cast<size_t>(T));
        for (int32_t i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
        const std::vector<ggml_fp16_t> mask = causal_mask(T);
        ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.enc_out, s->audio_embeds.data(), 0, s->audio_embeds.size() * sizeof(float));
        ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }
    if (const int cs = lm_compute(s->sched, s->n_threads, pg.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "voxtral run: prefill compute failed (%d)", cs);
        return compute_stage(cs);
    }
    // The prompt now fills rows 0 to T - 1, so the first step writes row T.
    c.n_filled = c.next_row = T;
    if (dumping) {
        char mid[48], last[48];
        std::snprintf(mid, sizeof mid, "dec.block.%d.out", hp.dec_n_layers / 2);
        std::snprintf(last, sizeof last, "dec.block.%d.out", hp.dec_n_layers - 1);
        dump_tensor("dec.token_emb", pg.token_emb, "dec.token_emb");
        dump_tensor("dec.audio_injected", pg.audio_injected, "dec.audio_injected");
        dump_tensor("dec.block.0.out", pg.block_first, "dec.block.0");
        if (pg.block_mid != nullptr) dump_tensor(mid, pg.block_mid, "dec.block.mid");
        if (pg.block_last != nullptr) dump_tensor(last, pg.block_last, "dec.block.last");
        dump_tensor("dec.out_before_head", pg.out_before_head, "dec.out_before_head");
        dump_tensor("dec.logits_raw", pg.logits, "dec.logits_raw");
    }
    const int32_t V = hp.dec_vocab_size;
    std::vector<float> logits(static_cast<size_t>(V));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    // Picks the highest score; ties keep the lower id. Comparisons with NaN are false, so a NaN at
    // index 0 would otherwise win against everything: it gives way to the first real number, and
    // later NaNs are skipped. If every value is NaN the result is 0.
    int32_t last = 0;
    for (int32_t i = 1; i < V; ++i) {
        const float v = logits[static_cast<size_t>(i)], best = logits[static_cast<size_t>(last)];
        if (!std::isnan(v) && (std::isnan(best) || v > best)) last = i;
    }
    std::vector<int32_t> tokens = {last};

    // Greedy steps through one graph. The end of stream is the tokenizer's eos id, whatever type
    // the tokenizer gives that token.
    if (last != hp.eos_id) {
        // Sized for this run, not for the cache: in a cache of 4096 rows left by a longer run, a
        // need of 1500 gives S = 2048. S still covers T + budget, because the cache is at least as
        // wide as target.
        const int32_t S = kv_width(T + budget, c.n_ctx);
        ORVI_ENGINE_TRY(new_compute_ctx(*s, 16, "run", "step"));
        const VoxtralStepGraph sg = build_step_graph(s->compute_ctx, m->weights, hp, c, S, s->flash_attn_dec);
        if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (!s->allocate(s->sched, sg.graph)) {
            engine_log(LOG_ERROR,
                       "voxtral run: step graph allocation failed — out of memory. Lower "
                       "transcribe_session_params.n_ctx or shorten the audio.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        // A single mask row serves the steps. The prompt's columns are opened here and each step
        // opens one more, so unwritten cache rows stay hidden.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(S), half(-INFINITY));
        std::fill_n(mask.begin(), T, half(0.0f));
        // p is both the position of the token being fed and its cache row. With T = 758 the first
        // pass feeds the prefill's token at row 758 and obtains the second token, so tokens.size()
        // is p - T + 1 at the top of each pass.
        for (int32_t p = T; last != hp.eos_id; ++p) {
            // The second test keeps p inside the mask and the graph's window. Breaking here leaves
            // a last token other than end-of-stream, which is how truncation is detected below.
            if (static_cast<int32_t>(tokens.size()) >= budget || p + 1 > S) break;
            if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
            // kv_idx is written as a 64-bit index and position as a 32-bit one, so the same number
            // is needed in two widths.
            const int64_t row = p;
            mask[static_cast<size_t>(p)] = half(0.0f);
            ggml_backend_tensor_set(sg.input_id, &last, 0, sizeof last);
            ggml_backend_tensor_set(sg.position, &p, 0, sizeof p);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            if (const int cs = lm_compute(s->sched, s->n_threads, sg.graph); cs != GGML_STATUS_SUCCESS) {
                engine_log(LOG_ERROR, "voxtral run: step compute failed (%d)", cs);
                return compute_stage(cs);
            }
            if (dumping && p == T + 7) dump_tensor("dec.logits_raw.gen8", sg.logits, "dec.step");
            // The maximum is taken inside the graph, so one id is copied back per step instead of
            // a whole row of logits.
            ggml_backend_tensor_get(sg.argmax, &last, 0, sizeof last);
            tokens.push_back(last);
            c.n_filled = c.next_row = p + 1;
        }
    }
    s->decode_us = ggml_time_us() - decode_start;

    const bool cut = tokens.back() != hp.eos_id;
    if (cut) {
        s->truncated = true;
        engine_log(LOG_WARN,
                   "voxtral run: output truncated at %d tokens — decode reached the generation budget before "
                   "end-of-stream; the transcript may be incomplete.",
                   static_cast<int>(tokens.size()));
    }
    // The stored ids leave out the end-of-stream token, which is present exactly when the decode
    // was not cut. finish_text gets the full list and drops that token itself.
    s->generated = tokens;
    if (!cut) s->generated.pop_back();
    s->text = finish_text(*m, tokens);
    SegmentEntry seg;
    seg.text = s->text;
    // The end time uses the caller's sample count, not the padded one: 500000 samples at 16000 Hz
    // end at 31250 ms. The product is formed in 64 bits, as 500000 * 1000 nears the 32-bit limit
    // and longer audio passes it.
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / (hp.sample_rate > 0 ? hp.sample_rate : 16000);
    s->segments.push_back(std::move(seg));
    s->kind = 0;
    s->has_result = true;
    return cut ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
