// Canary-Qwen sessions and the single-utterance run: features, the conformer encoder and its
// projection, the chat prompt with one audio locator per encoder frame, the prefill with the
// audio frames spliced in, and greedy steps through one step graph built per run.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "canary_qwen/canary_qwen.hpp"
#include "debug.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace transcribe::canary_qwen {
namespace {

// Carries audio from samples to text. run computes mel features, encodes them, copies the frames
// to host memory, wraps them in a chat prompt, prefills the key/value cache and then picks the
// highest-scoring token step by step until end-of-stream or the token budget. The session holds
// what the stages share: compute context, scheduler, cache and scratch vectors. Encoder, prefill
// and step graph each rebuild the one compute context, so results needed later have to be copied
// out before the next graph is made.
double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// Ops are printed in enum order and the list stops after 12 kinds, so it shows the first 12
// present, not the 12 most frequent. The ggml accessors take a non-const graph, hence the casts.
void log_op_histogram(const ggml_cgraph * gf) {
    const int n = ggml_graph_n_nodes(const_cast<ggml_cgraph *>(gf));
    engine_log(LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
    std::vector<int> counts(GGML_OP_COUNT, 0);
    for (int i = 0; i < n; ++i) ++counts[static_cast<size_t>(ggml_graph_node(const_cast<ggml_cgraph *>(gf), i)->op)];
    int lines = 0;
    for (int op = 0; op < GGML_OP_COUNT && lines < 12; ++op) {
        if (counts[static_cast<size_t>(op)] == 0) continue;
        engine_log(LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)),
                   counts[static_cast<size_t>(op)]);
        ++lines;
    }
}

// names and taps are matched by index, so an entry added to one needs its partner at the same
// place in the other. With 32 layers the middle and last names carry 16 and 31.
void dump_encoder(const CanaryQwenHParams & hp, const CanaryQwenEncoderGraph & g) {
    if (!dump_enabled()) return;
    char mid[48], last[48];
    std::snprintf(mid, sizeof mid, "enc.block.%d.out", hp.enc.n_layers / 2);
    std::snprintf(last, sizeof last, "enc.block.%d.out", hp.enc.n_layers - 1);
    const std::pair<const char *, const char *> names[] = {
        {"enc.pre_encode.out", "encoder.pre_encode"}, {"enc.block.0.out", "encoder.block0"},
        {mid, "encoder.block_mid"},                   {last, "encoder.block_last"},
        {"enc.final", "encoder.final"},               {"perception.proj.out", "perception.proj.out"}};
    const ggml_tensor * taps[] = {g.tap_subsampling, g.tap_first, g.tap_middle, g.tap_last, g.tap_final, g.output};
    for (size_t i = 0; i < std::size(taps); ++i)
        if (taps[i] != nullptr) dump_tensor(names[i].first, taps[i], names[i].second);
}

// Has to run before the compute context is rebuilt for the step graph, because the tapped tensors
// belong to the prefill graph.
void dump_prefill(const CanaryQwenHParams & hp, const CanaryQwenDecoderGraph & g) {
    if (!dump_enabled()) return;
    char mid[48], last[48];
    std::snprintf(mid, sizeof mid, "dec.block.%d.out", hp.dec_n_layers / 2);
    std::snprintf(last, sizeof last, "dec.block.%d.out", hp.dec_n_layers - 1);
    const std::pair<const char *, const char *> names[] = {
        {"dec.audio_injected", "decoder.audio_injected"}, {"dec.block.0.out", "decoder.block0"},
        {mid, "decoder.block_mid"},                       {last, "decoder.block_last"},
        {"dec.out_before_head", "decoder.out_before_head"}, {"dec.logits_raw.gen0", "decoder.logits.gen0"}};
    const ggml_tensor * taps[] = {g.audio_injected, g.block_first, g.block_middle, g.block_last, g.out_before_head,
                                  g.logits};
    for (size_t i = 0; i < std::size(taps); ++i)
        if (taps[i] != nullptr) dump_tensor(names[i].first, taps[i], names[i].second);
}

}  // namespace

// Takes a copy, so sorting leaves the caller's step order alone. The result is mean, p50, p90,
// p99, minimum and maximum, or empty for empty input, which callers have to rule out before
// indexing.
std::vector<double> step_statistics(std::vector<double> t) {
    if (t.empty()) return {};
    std::sort(t.begin(), t.end());
    const size_t N = t.size();
    double total = 0;
    for (double v : t) total += v;
    // Quantiles are existing samples without interpolation, at index (N - 1) * p rounded down. For
    // N = 10, p = 0.5 gives 4.5 and takes index 4; p = 0.9 gives 8.1 and takes index 8.
    auto q = [&](double p) {
        size_t i = static_cast<size_t>(static_cast<double>(N - 1) * p);
        return t[std::min(i, N - 1)];
    };
    return {total / static_cast<double>(N), q(0.5), q(0.9), q(0.99), t.front(), t.back()};
}

// Sinusoidal embeddings for relative offsets from T - 1 down to -(T - 1), one row of d floats
// each: T = 3 gives rows for 2, 1, 0, -1, -2. T = 0 leaves an empty table. The caller owns both
// vectors, so their storage can be reused.
void fill_rel_pos_table(std::vector<float> & table, std::vector<float> & inv_freq, int32_t d, int32_t T) {
    const int32_t rows = 2 * T - 1;
    table.assign(static_cast<size_t>(std::max(rows, 0)) * static_cast<size_t>(d), 0.0f);
    inv_freq.resize(static_cast<size_t>(d / 2));
    // Frequency j is 10000^(-2j/d), worked out in double and then narrowed; d = 4 gives 1 and
    // 0.01.
    for (int32_t j = 0; j < d / 2; ++j)
        inv_freq[static_cast<size_t>(j)] =
            static_cast<float>(std::exp(-2.0 * j * std::log(10000.0) / static_cast<double>(d)));
    for (int32_t r = 0; r < rows; ++r) {
        const float p = static_cast<float>(T - 1 - r);
        for (int32_t j = 0; j < d / 2; ++j) {
            const float a = p * inv_freq[static_cast<size_t>(j)];
            table[static_cast<size_t>(r) * d + 2 * j] = std::sin(a);
            table[static_cast<size_t>(r) * d + 2 * j + 1] = std::cos(a);
        }
    }
}

// The locators form one unbroken span right after the prefix, matching the lengths run passes to
// the decoder graph. A prefix of 5, 100 frames and a suffix of 4 make 109 tokens with locators at
// 5 to 104. A negative count is clamped, since as size_t it would be huge.
std::vector<int32_t> build_prompt(const CanaryQwenModel & m, int32_t T_audio) {
    std::vector<int32_t> p = m.chat.prompt_prefix;
    p.insert(p.end(), static_cast<size_t>(std::max(T_audio, 0)), m.hparams.audio_locator_id);
    p.insert(p.end(), m.chat.prompt_suffix.begin(), m.chat.prompt_suffix.end());
    return p;
}

// Rounds up to 1024 times a power of two, so inputs of similar length share a cache size, then
// applies cap: need 1500 gives 2048, or 1800 under a cap of 1800. The result covers need only when
// need <= cap, which run checks first.
int32_t cache_window(int32_t need, int32_t cap) {
    int32_t g = 1024;
    while (g < need) g *= 2;
    return std::min(cap, g);
}

CanaryQwenSession::~CanaryQwenSession() { free_lm_session(*this); }

// Models of another family are turned away by descriptor address before the cast. If
// init_lm_session fails, the unique_ptr destroys the session and *out stays unwritten.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    if (model == nullptr || out == nullptr || model->descriptor != &descriptor()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto * m = dynamic_cast<CanaryQwenModel *>(model);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<CanaryQwenSession>(model);
    const auto & hp = m->hparams;
    ORVI_ENGINE_TRY(init_lm_session(*s, params, m->primary_backend, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                    "canary_qwen"));
    *out = s.release();
    return TRANSCRIBE_OK;
}

// Follows the encoder stage of run for one utterance and leaves T_audio rows of dec_hidden floats
// in out. encode_us is added to, not set, so calls can be totalled. On failure out and T_audio are
// untouched, but the session's compute context has been rebuilt.
transcribe_status encode_one_to_host(CanaryQwenSession * s, CanaryQwenModel * m, const float * features,
                                     int32_t n_frames, std::vector<float> & out, int32_t & T_audio,
                                     int64_t & encode_us) {
    const CanaryQwenHParams & hp = m->hparams;
    if (recreate_compute_ctx(s->compute_ctx, 32) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    const CanaryQwenEncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, hp, n_frames, kFlashKvAuto,
                                                         s->flash_attn_enc, m->backend_name.c_str());
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Graph tensors have no memory until lm_alloc succeeds, so the inputs are set after this. A
    // scheduler that cannot be made is reported like a failed allocation.
    if (!lm_scheduler(s->sched, m->backend_set) || !lm_alloc(s->sched, g.graph))
        return compute_stage(GGML_STATUS_ALLOC_FAILED);
    ggml_backend_tensor_set(g.mel_in, features, 0, static_cast<size_t>(n_frames) * hp.num_mels * sizeof(float));
    if (g.pos_in != nullptr) {
        // The table has 2T - 1 rows, so (rows + 1) / 2 recovers T: 5 rows give 3.
        fill_rel_pos_table(s->pos_table, s->inv_freq, hp.enc.d_model, static_cast<int32_t>((g.pos_in->ne[1] + 1) / 2));
        ggml_backend_tensor_set(g.pos_in, s->pos_table.data(), 0, s->pos_table.size() * sizeof(float));
    }
    const int64_t t0 = ggml_time_us();
    if (const int cs = lm_compute(s->sched, s->n_threads, g.graph); cs != GGML_STATUS_SUCCESS) return compute_stage(cs);
    encode_us += ggml_time_us() - t0;
    T_audio = static_cast<int32_t>(g.output->ne[1]);
    out.resize(static_cast<size_t>(T_audio) * hp.dec_hidden);
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params &) {
    auto * s = dynamic_cast<CanaryQwenSession *>(session);
    auto * m = s != nullptr ? dynamic_cast<CanaryQwenModel *>(s->model) : nullptr;
    // A null session, a session without a model and a model of another type all end up as null
    // pointers here.
    if (s == nullptr || samples == nullptr || n_samples < 1 || m == nullptr || m->backend_set.backends.empty() ||
        !m->frontend.has_value())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    dump_init();
    clear_session_result(s);
    s->generated.clear();
    const CanaryQwenHParams & hp = m->hparams;

    // Front end.
    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    if (transcribe_status st = m->frontend->compute(samples, static_cast<uint64_t>(n_samples), s->features, n_mels,
                                                    n_frames, s->n_threads);
        st != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)", transcribe_status_str(st));
        return st;
    }
    s->mel_us = ggml_time_us() - t0;

    // Encoder.
    if (recreate_compute_ctx(s->compute_ctx, 32) != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "canary_qwen run: ggml_init failed (encoder)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const CanaryQwenEncoderGraph eg = build_encoder_graph(s->compute_ctx, m->weights, hp, n_frames, kFlashKvAuto,
                                                          s->flash_attn_enc, m->backend_name.c_str());
    if (eg.graph == nullptr || eg.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_scheduler(s->sched, m->backend_set)) {
        engine_log(LOG_ERROR, "canary_qwen run: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!lm_alloc(s->sched, eg.graph)) {
        engine_log(LOG_ERROR, "canary_qwen run: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(eg.mel_in, s->features.data(), 0, s->features.size() * sizeof(float));
    const int64_t mel_shape[2] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", s->features.data(), static_cast<int64_t>(s->features.size()), mel_shape, 2,
                  "frontend.mel.norm");
    if (eg.pos_in != nullptr) {
        fill_rel_pos_table(s->pos_table, s->inv_freq, hp.enc.d_model, static_cast<int32_t>((eg.pos_in->ne[1] + 1) / 2));
        ggml_backend_tensor_set(eg.pos_in, s->pos_table.data(), 0, s->pos_table.size() * sizeof(float));
        dump_tensor("enc.pos_emb", eg.pos_in, "encoder.pos_emb");
    }
    t0 = ggml_time_us();
    if (const int cs = lm_compute(s->sched, s->n_threads, eg.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "canary_qwen run: encoder compute failed (%d)", cs);
        return compute_stage(cs);
    }
    s->encode_us = ggml_time_us() - t0;
    dump_encoder(hp, eg);
    const int32_t T_audio = static_cast<int32_t>(eg.output->ne[1]);
    // The prefill rebuilds the compute context and reallocates on the same scheduler, after which
    // eg's tensors can no longer be read. Hence the host copy, and the encoder dump before it.
    s->enc_host.resize(static_cast<size_t>(T_audio) * hp.dec_hidden);
    ggml_backend_tensor_get(eg.output, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));

    // Prompt and context.
    const std::vector<int32_t> prompt = build_prompt(*m, T_audio);
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    const int32_t prefix_len = static_cast<int32_t>(m->chat.prompt_prefix.size());
    const int32_t suffix_len = static_cast<int32_t>(m->chat.prompt_suffix.size());
    const int32_t cap = lm_context_limit(hp.dec_max_positions, s->n_ctx);
    // Room for the whole generation budget is demanded up front, so an accepted input cannot run
    // out of cache rows while decoding.
    const int32_t need = T_prompt + kGenerationBudget;
    if (need > cap) {
        engine_log(LOG_ERROR,
                   "canary_qwen run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                   "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
                   "it into segments.",
                   T_audio, T_prompt - T_audio, cap, need);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    const int32_t n_ctx = cache_window(need, cap);
    causal_lm::KvCache & c = s->kv_cache;
    // A cache that is too small is dropped and made again. One that is large enough is kept, so
    // c.n_ctx can exceed n_ctx from here on.
    if (c.buffer != nullptr && c.n_ctx < n_ctx) causal_lm::kv_free(c);
    if (c.buffer != nullptr) {
        // A kept cache still holds the previous utterance's rows, so it is zeroed and both cursors
        // go back to the start.
        ggml_backend_buffer_clear(c.buffer, 0);
        c.n_filled = c.next_row = 0;
    } else if (!causal_lm::kv_init(c, m->primary_backend, n_ctx, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                   lm_kv_type(s->kv_type))) {
        engine_log(LOG_ERROR,
                   "canary_qwen run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — "
                   "out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                   n_ctx, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Taken after the cache set-up, so decode_us covers prefill, steps and detokenizing but not
    // that allocation.
    const int64_t decode_start = ggml_time_us();

    // Prefill.
    if (recreate_compute_ctx(s->compute_ctx, 32) != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "canary_qwen run: prefill compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const bool dumping = dump_enabled();
    const CanaryQwenDecoderGraph pg = build_decoder_graph(s->compute_ctx, m->weights, hp, c, T_prompt, T_audio,
                                                          prefix_len, suffix_len, s->flash_attn_dec, !dumping);
    if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, pg.graph)) {
        engine_log(LOG_ERROR,
                   "canary_qwen run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                   "transcribe_session_params.n_ctx or shorten the audio.",
                   T_prompt);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    {
        std::vector<int32_t> positions(static_cast<size_t>(T_prompt));
        for (int32_t i = 0; i < T_prompt; ++i) positions[static_cast<size_t>(i)] = i;
        // Causal mask with one row per query position: 0 lets a column be seen, minus infinity
        // hides it. Three tokens give (0, -inf, -inf), (0, 0, -inf), (0, 0, 0).
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(T_prompt) * T_prompt, ggml_fp32_to_fp16(0.0f));
        for (int32_t r = 0; r < T_prompt; ++r)
            for (int32_t k = r + 1; k < T_prompt; ++k)
                mask[static_cast<size_t>(r) * T_prompt + k] = ggml_fp32_to_fp16(-INFINITY);
        ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        if (pg.audio_in != nullptr)
            ggml_backend_tensor_set(pg.audio_in, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
        ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }
    const bool perf = env_flag("TRANSCRIBE_PERF_DEBUG");
    t0 = ggml_time_us();
    if (const int cs = lm_compute(s->sched, s->n_threads, pg.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "canary_qwen run: prefill compute failed (%d)", cs);
        return compute_stage(cs);
    }
    const int64_t prefill_us = ggml_time_us() - t0;
    c.n_filled = c.next_row = T_prompt;
    dump_prefill(hp, pg);
    const int32_t V = static_cast<int32_t>(pg.logits->ne[0]);
    std::vector<float> logits(static_cast<size_t>(V));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    // The prefill logits already yield the first token, picked here on the host; later ones come
    // from the step graph's argmax. The strict comparison keeps the lower id on a tie.
    int32_t last = 0;
    for (int32_t i = 1; i < V; ++i)
        if (logits[static_cast<size_t>(i)] > logits[static_cast<size_t>(last)]) last = i;
    std::vector<int32_t> tokens = {last};

    // Steps through one graph.
    const int32_t max_n_kv = std::min(c.n_ctx, cache_window(need, c.n_ctx));
    if (recreate_compute_ctx(s->compute_ctx, 16) != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "canary_qwen step: compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Built and allocated once, while each step changes only the inputs. That works because the
    // width is fixed at max_n_kv and the mask tells which rows count.
    const CanaryQwenStepGraph sg = build_step_graph(s->compute_ctx, m->weights, hp, c, max_n_kv, s->flash_attn_dec);
    if (perf && sg.graph != nullptr) log_op_histogram(sg.graph);
    if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, sg.graph)) {
        engine_log(LOG_ERROR,
                   "canary_qwen step: decode graph allocation failed — out of memory. Lower "
                   "transcribe_session_params.n_ctx or shorten the audio.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
    int64_t set_us = 0, compute_us = 0, get_us = 0;
    std::vector<double> step_ms;
    // L is the cache row and position of the token about to be fed. At the top of the loop it
    // equals T_prompt + tokens.size() - 1.
    int32_t L = T_prompt;
    bool first = true;
    while (last != hp.eos_id) {
        // The budget test fires first: with k tokens, L + 1 is T_prompt + k, which stays below
        // need while k is under the budget, and max_n_kv is at least need. The second test keeps
        // the mask and cache index in range should the sizing change.
        if (static_cast<int32_t>(tokens.size()) >= kGenerationBudget || L + 1 > max_n_kv) {
            s->truncated = true;
            engine_log(LOG_WARN,
                       "canary_qwen run: output truncated at %d tokens — decode reached the generation budget before "
                       "end-of-stream; the transcript may be incomplete.",
                       static_cast<int>(tokens.size()));
            break;
        }
        int64_t t1 = ggml_time_us();
        // The cache row is sent as 64 bits and the position as 32. Each set call copies the size
        // of its variable, so these types have to match the graph's inputs.
        const int64_t row = L;
        if (first) {
            // The first step opens the prompt's rows and its own, later steps one more each: a
            // prompt of 100 tokens opens 0 to 100, then 101.
            for (int32_t i = 0; i <= L; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
            first = false;
        } else {
            mask[static_cast<size_t>(L)] = ggml_fp32_to_fp16(0.0f);
        }
        ggml_backend_tensor_set(sg.input_id, &last, 0, sizeof last);
        ggml_backend_tensor_set(sg.position, &L, 0, sizeof L);
        ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        set_us += ggml_time_us() - t1;
        t1 = ggml_time_us();
        if (const int cs = lm_compute(s->sched, s->n_threads, sg.graph); cs != GGML_STATUS_SUCCESS) {
            engine_log(LOG_ERROR, "canary_qwen run: step compute failed (%d)", cs);
            return compute_stage(cs);
        }
        const int64_t step_us = ggml_time_us() - t1;
        compute_us += step_us;
        step_ms.push_back(ms(step_us));
        t1 = ggml_time_us();
        ggml_backend_tensor_get(sg.argmax, &last, 0, sizeof last);
        get_us += ggml_time_us() - t1;
        tokens.push_back(last);
        // gen0 came from the prefill, so the eighth step produces gen8, the logits behind the
        // ninth token.
        if (step_ms.size() == 8 && dumping) dump_tensor("dec.logits_raw.gen8", sg.logits, "decoder.logits.gen8");
        c.n_filled = c.next_row = ++L;
    }
    if (perf) {
        const int steps = static_cast<int>(step_ms.size());
        engine_log(LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T_prompt, max_n_kv,
                   steps, s->flash_attn_dec ? 1 : 0);
        engine_log(LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", ms(prefill_us));
        engine_log(LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
                   ms(set_us), ms(compute_us), ms(get_us));
        // No step runs when the prefill already picked end-of-stream; the means would then divide
        // by zero and the statistics would be empty.
        if (steps > 0) {
            const std::vector<double> st = step_statistics(step_ms);
            engine_log(LOG_DEBUG,
                       "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
                       st[0], st[1], st[2], st[3], st[4], st[5]);
            engine_log(LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", ms(set_us) / steps);
            engine_log(LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", ms(get_us) / steps);
        }
    }

    // Result.
    if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
    s->generated = tokens;
    std::string text = m->tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    s->decode_us = ggml_time_us() - decode_start;
    // Widened before multiplying, since 32 bits would overflow past about 2.1 million samples.
    // 48000 samples at 16000 Hz give 3000 ms.
    const int64_t end_ms = static_cast<int64_t>(n_samples) * 1000 / (hp.sample_rate > 0 ? hp.sample_rate : 16000);
    SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = end_ms;
    s->segments.push_back(std::move(seg));
    s->text = std::move(text);
    s->kind = 0;
    s->has_result = true;
    // A truncated run has still stored its text and set has_result, so callers can read the
    // partial transcript despite the error code.
    return s->truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::canary_qwen
