// Moonshine sessions: creation, the single-utterance run (encoder, cross keys and values, greedy
// decoding from the decoder start token) and batches. A batch on a GPU-class backend encodes
// utterance by utterance and decodes every utterance in lock step through one batched step
// graph; elsewhere its utterances run in turn through the single run.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "backend.hpp"
#include "debug.hpp"
#include "moonshine/moonshine.hpp"
#include "threads.hpp"

#include <algorithm>
#include <limits>
#include <memory>

namespace transcribe::moonshine {

using encdec::new_compute_ctx;

namespace {

// Runs speech through a loaded model and turns it into text. For one utterance, run_impl encodes
// the samples, copies the result to host memory, fills the cache's cross keys and values from it,
// then decodes token by token until end of stream or the position cap. run_batch can decode
// several utterances together, padding them to the longest and masking the padding. All graphs
// share the session's single compute context, so building one invalidates the tensors of the one
// before. The session keeps its scheduler, step allocator and cache between runs, so it serves one
// run at a time.
constexpr size_t kMiB = 1u << 20;

int32_t cache_type(int32_t kv_type) { return kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

// Made once and reused for each later graph of the session, with one scheduler over all of the
// model's backends. It must have succeeded before reset_and_alloc, which uses s->sched directly.
bool ensure_scheduler(MoonshineSession * s, MoonshineModel * m) {
    if (s->sched == nullptr) {
        auto & bs = m->backend_set.backends;
        s->sched = ggml_backend_sched_new(bs.data(), nullptr, static_cast<int>(bs.size()), 16384, false, true);
    }
    return s->sched != nullptr;
}

bool reset_and_alloc(MoonshineSession * s, ggml_cgraph * gf) { return sched_alloc(s->sched, gf); }

// The backend a decoder step computes on without the scheduler: the model's one backend where
// that is the CPU, else none. A graph of one backend has nothing to split, and the scheduler's
// passes over every node to find that out are a sizeable part of a small model's token.
ggml_backend_t lone_cpu_backend(const MoonshineModel * m) {
    const auto & bs = m->backend_set.backends;
    if (bs.size() != 1 || bs.front() != m->primary_backend) return nullptr;
    ggml_backend_dev_t dev = ggml_backend_get_device(bs.front());
    return dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU ? bs.front() : nullptr;
}

// Allocates a decoder step's graph: by the session's step allocator on a lone CPU backend, else
// by the scheduler.
bool alloc_step(MoonshineSession * s, const MoonshineModel * m, ggml_cgraph * gf) {
    ggml_backend_t cpu = lone_cpu_backend(m);
    if (cpu == nullptr) return reset_and_alloc(s, gf);
    // Kept across steps, so that the next step's graph can use the same buffer;
    // ggml_gallocr_alloc_graph grows it when needed.
    if (s->step_alloc == nullptr) s->step_alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    return s->step_alloc != nullptr && ggml_gallocr_alloc_graph(s->step_alloc, gf);
}

// Must choose the same way as alloc_step, hence the same test, so that a graph goes to the
// scheduler only if the scheduler placed it.
ggml_status compute_step(MoonshineSession * s, const MoonshineModel * m, ggml_cgraph * gf) {
    ggml_backend_t cpu = lone_cpu_backend(m);
    return cpu != nullptr ? ggml_backend_graph_compute(cpu, gf) : ggml_backend_sched_graph_compute(s->sched, gf);
}

transcribe_status oom(const char * what) { return out_of_memory(what); }

std::string text_of(const MoonshineModel & m, const std::vector<int32_t> & ids) {
    std::string t = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    if (!t.empty() && t.front() == ' ') t.erase(0, 1);
    return t;
}

// The run's decoding state.
struct Decode {
    MoonshineSession * s;
    MoonshineModel * m;
    int32_t T_enc;
    int32_t n_past = 0;
    // The latest greedy choice, which the next step feeds back in. End of stream is stored here
    // too, and that is how the loops and run_impl see it.
    int32_t token = 0;
};

// Builds, allocates and computes a fresh graph for n_tokens positions starting at n_past, then
// leaves the greedy next token in d.token. On an error d and the cache counts stay as they were,
// since they are updated last. The flag first marks the step whose inner layers are dumped and is
// also passed, inverted, to the graph builder.
transcribe_status decode_step(Decode & d, int32_t n_tokens, int32_t n_past, int32_t token, bool first,
                              const char * dump_name) {
    MoonshineSession * s = d.s;
    if (!new_compute_ctx(s->compute_ctx, 4 * kMiB))
        return oom("moonshine run: compute context allocation failed (step)");
    const MoonshineDecoderGraph g = rotary_transformer::build_decoder_graph_kv(
        s->compute_ctx, d.m->weights, d.m->hparams, s->kv, n_tokens, n_past, d.T_enc, !first, s->flash_dec);
    if (g.logits == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!alloc_step(s, d.m, g.graph)) return oom("moonshine run: step graph allocation failed");
    std::vector<int32_t> ids(static_cast<size_t>(n_tokens), 0), pos(static_cast<size_t>(n_tokens));
    ids[0] = token;
    for (int32_t i = 0; i < n_tokens; ++i) pos[static_cast<size_t>(i)] = n_past + i;
    ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    // A lone token may look at every cached position and needs no mask. Otherwise row i allows
    // columns up to n_past + i: with n_past 2 and 2 tokens there are 4 columns, row 0 opens 0 to 2
    // and row 1 opens all 4.
    if (n_tokens > 1) {
        ggml_tensor * mt = ggml_get_tensor(s->compute_ctx, "dec.causal_mask");
        const int32_t n_kv = n_past + n_tokens;
        std::vector<float> mask(static_cast<size_t>(n_kv) * n_tokens);
        for (int32_t i = 0; i < n_tokens; ++i)
            for (int32_t j = 0; j < n_kv; ++j) mask[static_cast<size_t>(i) * n_kv + j] = j <= n_past + i ? 0.0f : -1e9f;
        if (mt != nullptr) ggml_backend_tensor_set(mt, mask.data(), 0, mask.size() * sizeof(float));
    }
    if (const ggml_status cs = compute_step(s, d.m, g.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "moonshine run: decoder compute failed (n_past=%d)", n_past);
        return compute_stage(cs);
    }
    if (first) {
        dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
        dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
        char file[64], stage[64];
        for (size_t i = 0; i < g.blocks.size(); ++i) {
            std::snprintf(file, sizeof file, "dec.block.%zu.out", i);
            std::snprintf(stage, sizeof stage, "decoder.block%zu.out", i);
            dump_tensor(file, g.blocks[i], stage);
        }
        dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
        dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
        dump_tensor("dec.logits", g.logits_tap, "decoder.logits");
    } else if (dump_name != nullptr) {
        dump_tensor(dump_name, g.logits, "decoder.logits_raw.gen");
    }
    if (g.argmax != nullptr) {
        ggml_backend_tensor_get(g.argmax, &d.token, 0, sizeof(int32_t));
    } else {
        // Reads just the last token's row, found by the row stride: with 3 tokens it starts at 2 *
        // nb[1]. On equal logits max_element returns the first, so the lowest id wins.
        const int64_t V = g.logits->ne[0];
        std::vector<float> row(static_cast<size_t>(V));
        ggml_backend_tensor_get(g.logits, row.data(), static_cast<size_t>(n_tokens - 1) * g.logits->nb[1],
                                row.size() * sizeof(float));
        d.token = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
    }
    d.n_past = n_past + n_tokens;
    s->kv.n_past = s->kv.n_filled = d.n_past;
    return TRANSCRIBE_OK;
}

// Fixed-window generation: one step graph allocated once, recomputed per token.
transcribe_status generate_fixed(Decode & d, std::vector<int32_t> & tokens) {
    MoonshineSession * s = d.s;
    const int32_t max_pos = d.m->hparams.max_position_embeddings, eos = d.m->hparams.eos_id;
    // Doubles from 64 to the first power of two that covers max_pos: 194 gives 256. The window is
    // then cut to the cache's rows, which run_impl sets to max_pos, so it ends at 194 again.
    int32_t W = 64;
    while (W < max_pos) W *= 2;
    const int32_t max_n_kv = std::min(W, s->kv.n_ctx);
    if (!new_compute_ctx(s->compute_ctx, 8 * kMiB))
        return oom("moonshine run: compute context allocation failed (step)");
    // The graph has room for max_n_kv positions from the start and the mask says which are in use,
    // so its shape never changes and it need not be rebuilt per token.
    const MoonshineStepGraph g = rotary_transformer::build_step_graph(s->compute_ctx, d.m->weights, d.m->hparams, s->kv,
                                                                      max_n_kv, d.T_enc, s->flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) {
        engine_log(LOG_ERROR, "moonshine run: build_step_graph failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!reset_and_alloc(s, g.graph)) return oom("moonshine run: step graph allocation failed");
    // Minus infinity removes a position from attention in the softmax, 0 leaves it in. The mask
    // starts fully closed.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv),
                                  ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    for (int32_t i = 0; i < d.n_past && i < max_n_kv; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    while (d.token != eos && d.n_past < max_pos && d.n_past < max_n_kv) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        const int32_t pos = d.n_past;
        const int64_t row = d.n_past;
        // Opens the current position before computing, so the token can attend to itself as well
        // as to the past. Earlier entries stay open.
        mask[static_cast<size_t>(d.n_past)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.token_id, &d.token, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(int64_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS) {
            engine_log(LOG_ERROR, "moonshine run: step compute failed (n_past=%d)", d.n_past);
            return compute_stage(cs);
        }
        d.n_past += 1;
        s->kv.n_past = s->kv.n_filled = d.n_past;
        ggml_backend_tensor_get(g.argmax, &d.token, 0, sizeof(int32_t));
        if (d.token != eos) tokens.push_back(d.token);
    }
    return TRANSCRIBE_OK;
}

transcribe_status run_impl(MoonshineSession * s, MoonshineModel * m, const float * samples, int32_t N) {
    const MoonshineHParams & hp = m->hparams;
    const int32_t D = hp.dec_d_model, L = hp.dec_n_layers, max_pos = hp.max_position_embeddings;
    // Asked before the old result is cleared, so an abort here leaves the previous one in place.
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    dump_init();
    clear_session_result(s);
    s->generated.clear();
    s->mel_us = s->encode_us = s->decode_us = 0;
    const int64_t t0 = ggml_time_us();

    if (!new_compute_ctx(s->compute_ctx, 8 * kMiB))
        return oom("moonshine run: compute context allocation failed (encoder)");
    const MoonshineEncoderGraph eg = build_encoder_graph(s->compute_ctx, m->weights, hp, N, s->flash_enc);
    if (eg.audio_in == nullptr || eg.output == nullptr || eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m)) {
        engine_log(LOG_ERROR, "moonshine run: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!reset_and_alloc(s, eg.graph)) return oom("moonshine run: encoder graph allocation failed");
    // Inputs can be written only after allocation, because until then the graph's tensors have no
    // memory.
    ggml_backend_tensor_set(eg.audio_in, samples, 0, static_cast<size_t>(N) * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(eg.T_enc));
    for (int32_t i = 0; i < eg.T_enc; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(eg.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    // The backends belong to the model rather than to this session, so the session's thread count
    // is applied anew in each run.
    set_backend_threads(s->sched, s->n_threads);
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, eg.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "moonshine run: encoder compute failed");
        return compute_stage(cs);
    }
    dump_tensor("enc.audio.in", eg.audio_in, "encoder.audio.in");
    dump_tensor("enc.conv1.out", eg.conv1, "encoder.conv1");
    dump_tensor("enc.groupnorm.out", eg.groupnorm, "encoder.groupnorm");
    dump_tensor("enc.conv2.out", eg.conv2, "encoder.conv2");
    dump_tensor("enc.conv3.out", eg.conv3, "encoder.conv3");
    char file[64], stage[64];
    for (size_t i = 0; i < eg.blocks.size(); ++i) {
        std::snprintf(file, sizeof file, "enc.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "encoder.block%zu.out", i);
        dump_tensor(file, eg.blocks[i], stage);
    }
    dump_tensor("enc.final", eg.output, "encoder.final");
    const int32_t T = eg.T_enc;
    s->T_enc = T;
    // D is the decoder width, equal to the encoder's by read_hparams: 288 by 40 frames is 11,520
    // floats. The copy to host memory is needed because the next graph replaces this context and
    // reuses the scheduler's memory.
    s->enc_out.resize(static_cast<size_t>(D) * T);
    ggml_backend_tensor_get(eg.output, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));

    // A cache is kept only if its shape still fits. One left by a batched decode has more than one
    // batch entry and is freed here. The test below counts on kv_cache_free leaving buffer null.
    if (s->kv.buffer != nullptr && (s->kv.T_enc != T || s->kv.n_batch != 1 || s->kv.n_ctx != max_pos))
        rotary_transformer::kv_cache_free(s->kv);
    if (s->kv.buffer == nullptr) {
        if (!moonshine::kv_cache_init(s->kv, m->primary_backend, max_pos, T, D, L, cache_type(s->kv_type)))
            return oom("moonshine run: KV cache allocation failed");
    } else {
        // Old rows need not be erased: generate_fixed opens a row only in the step that writes it.
        // Dropping cross_ready marks the previous utterance's cross keys and values as stale until
        // new ones are computed.
        s->kv.n_past = s->kv.n_filled = 0;
        s->kv.cross_ready = false;
    }
    if (!new_compute_ctx(s->compute_ctx, 4 * kMiB))
        return oom("moonshine run: compute context allocation failed (cross_kv)");
    const MoonshineCrossKvGraph xg = build_cross_kv_graph(s->compute_ctx, m->weights, hp, s->kv, T);
    if (xg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!reset_and_alloc(s, xg.graph)) return oom("moonshine run: cross_kv graph allocation failed");
    ggml_backend_tensor_set(xg.encoder_out, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, xg.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "moonshine run: cross_kv compute failed");
        return compute_stage(cs);
    }
    s->kv.cross_ready = true;
    s->encode_us = ggml_time_us() - t0;

    const int64_t t1 = ggml_time_us();
    std::vector<int32_t> tokens;
    Decode d{s, m, T};
    // Feeds the start token alone at position 0, after which d.n_past is 1. If the answer is
    // already end of stream, neither loop below runs, no segment is made and the status is still
    // OK.
    ORVI_ENGINE_TRY(decode_step(d, 1, 0, hp.decoder_start_id, true, nullptr));
    if (d.token != hp.eos_id) tokens.push_back(d.token);
    // Dumping forces the per-token path, because only decode_step writes decoder tensors.
    if (per_token_backend(m->backend_set.primary_kind) || dump_enabled()) {
        while (d.token != hp.eos_id) {
            // Leaves d.token at something other than end of stream, which the check after the
            // loops takes as truncation.
            if (d.n_past >= max_pos) break;
            if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
            ORVI_ENGINE_TRY(decode_step(d, 1, d.n_past, d.token, false, d.n_past == 20 ? "dec.logits_raw.gen20" : nullptr));
            if (d.token != hp.eos_id) tokens.push_back(d.token);
        }
    } else {
        ORVI_ENGINE_TRY(generate_fixed(d, tokens));
    }
    // Position 0 holds the start token and each step yields one token, so with a cap of 194 a cut
    // run holds 194 tokens. They are still stored below, and the caller gets both the text and
    // TRANSCRIBE_ERR_TRUNCATED.
    if (d.token != hp.eos_id) {
        s->truncated = true;
        engine_log(LOG_WARN,
                   "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
                   "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
                   "transcribe_capabilities.max_audio_ms.",
                   static_cast<int>(tokens.size()), max_pos);
    }
    s->decode_us = ggml_time_us() - t1;
    s->generated = tokens;
    if (!tokens.empty()) {
        SegmentEntry seg;
        seg.text = text_of(*m, tokens);
        // The session's text is copied before seg is moved into the list, since the move may empty
        // it.
        s->text = seg.text;
        s->segments.push_back(std::move(seg));
        s->kind = 0;
        s->has_result = true;
    }
    return s->truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

MoonshineSession * session_of(transcribe_session * session) { return dynamic_cast<MoonshineSession *>(session); }

bool usable(const transcribe_session * s) {
    return s != nullptr && s->model != nullptr && !s->model->backend_set.backends.empty();
}

}  // namespace

MoonshineSession::~MoonshineSession() {
    rotary_transformer::kv_cache_free(kv);
    // The scheduler was built over the model's backends, so a session has to be destroyed before
    // its model.
    release_backend_sched(sched);
    sched = nullptr;
    if (step_alloc != nullptr) ggml_gallocr_free(step_alloc);
    step_alloc = nullptr;
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    // Comparing descriptor addresses establishes that the model belongs to this family before a
    // session is tied to it.
    if (model == nullptr || out == nullptr || model->descriptor != &descriptor()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<MoonshineSession>(model);
    s->n_threads = params.n_threads;
    s->kv_type = params.kv_type;
    s->flash_enc = true;
    // Flash attention starts on, except for the decoder on Metal; flash_attn_override comes after
    // these defaults so that it can change either.
    s->flash_dec = model->backend_set.primary_kind != BACKEND_KIND_METAL;
    flash_attn_override(s->flash_enc, s->flash_dec);
    *out = s.release();
    return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t N, const transcribe_run_params &) {
    MoonshineSession * s = session_of(session);
    if (s == nullptr || samples == nullptr || N < 1 || !usable(s)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto * m = dynamic_cast<MoonshineModel *>(s->model);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return run_impl(s, m, samples, N);
}

// Does the encoder part of run_impl for a batch, writing to the caller's vector instead of
// s->enc_out and dumping nothing. The output, T_enc and the time are touched only on success; the
// time is added to, so one counter can sum over a batch.
transcribe_status encode_utterance(MoonshineSession * s, MoonshineModel * m, const float * samples, int32_t N,
                                   std::vector<float> & out, int32_t & T_enc, int64_t & encode_us) {
    if (samples == nullptr || N < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (!new_compute_ctx(s->compute_ctx, 8 * kMiB)) return oom("moonshine encode: compute context allocation failed");
    const MoonshineEncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, m->hparams, N, s->flash_enc);
    if (g.audio_in == nullptr || g.output == nullptr || g.graph == nullptr || g.T_enc < 1)
        return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!reset_and_alloc(s, g.graph)) return oom("moonshine encode: encoder graph allocation failed");
    ggml_backend_tensor_set(g.audio_in, samples, 0, static_cast<size_t>(N) * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(g.T_enc));
    for (int32_t i = 0; i < g.T_enc; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    set_backend_threads(s->sched, s->n_threads);
    const int64_t t0 = ggml_time_us();
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS)
        return compute_stage(cs);
    encode_us += ggml_time_us() - t0;
    out.resize(static_cast<size_t>(m->hparams.dec_d_model) * g.T_enc);
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    T_enc = g.T_enc;
    return TRANSCRIBE_OK;
}

transcribe_status run_batch_sequential(transcribe_session * session, const float * const * samples,
                                       const int32_t * n_samples, int32_t n, const transcribe_run_params & params) {
    MoonshineSession * s = session_of(session);
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || !usable(s))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    for (int32_t u = 0; u < n; ++u) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        // Stays in force when the entry is null or has no samples; such an utterance gets its own
        // failed entry and the rest go on.
        transcribe_status st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
        if (samples[u] != nullptr && n_samples[u] > 0) st = run(s, samples[u], n_samples[u], params);
        BatchResult entry;
        // The snapshot has to be taken now, because the next run clears the session's result.
        if (st == TRANSCRIBE_OK)
            snapshot_batch_result(s, entry, st);
        else
            entry.status = st;
        s->batch_results.push_back(std::move(entry));
    }
    return TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params) {
    MoonshineSession * s = session_of(session);
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || !usable(s))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto * m = dynamic_cast<MoonshineModel *>(s->model);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // per_token_backend is the same test that keeps run_impl off the fixed window, so such
    // backends never reach the batched graph. Neither does a dump, since the tensors are dumped
    // only in the single run.
    if (n == 1 || per_token_backend(m->backend_set.primary_kind) || dump_enabled())
        return run_batch_sequential(session, samples, n_samples, n, params);

    dump_init();
    const MoonshineHParams & hp = m->hparams;
    const int32_t D = hp.dec_d_model, L = hp.dec_n_layers, max_pos = hp.max_position_embeddings;
    const auto un = static_cast<size_t>(n);
    std::vector<uint8_t> active(un, 0);
    std::vector<std::vector<float>> enc(un);
    std::vector<int32_t> T(un, 0);
    int32_t T_max = 0, n_active = 0;
    int64_t encode_us = 0;
    for (size_t u = 0; u < un; ++u) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        // A null, empty or failed utterance stays inactive but keeps its slot, so index u means
        // the same utterance in every array below.
        if (samples[u] == nullptr || n_samples[u] <= 0) continue;
        if (encode_utterance(s, m, samples[u], n_samples[u], enc[u], T[u], encode_us) == TRANSCRIBE_OK && T[u] > 0) {
            active[u] = 1;
            T_max = std::max(T_max, T[u]);
            ++n_active;
        }
    }
    // Nothing could be encoded: each utterance gets a failed entry, yet the call itself succeeds,
    // so a caller must look at the entries.
    if (T_max < 1) {
        for (size_t u = 0; u < un; ++u) {
            BatchResult e;
            e.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
            s->batch_results.push_back(std::move(e));
        }
        return TRANSCRIBE_OK;
    }
    int32_t W = 64;
    while (W < max_pos) W *= 2;
    MoonshineKvCache & kv = s->kv;
    // The batched cache has W rows, 256 for a cap of 194, where the single run's has max_pos. As n
    // is at least 2 here, a cache of the single run never matches.
    if (kv.buffer != nullptr && kv.n_batch == n && kv.T_enc == T_max && kv.n_ctx == W) {
        encdec::kv_cache_clear(kv);
    } else {
        rotary_transformer::kv_cache_free(kv);
        if (!moonshine::kv_cache_init_batched(kv, m->primary_backend, W, T_max, D, L, n, cache_type(s->kv_type)))
            return oom("moonshine run_batch: batched KV cache allocation failed");
    }
    const int64_t decode_start = ggml_time_us();
    if (!new_compute_ctx(s->compute_ctx, 8 * kMiB))
        return oom("moonshine run_batch: compute context allocation failed (cross_kv)");
    const MoonshineCrossKvGraph xg = build_cross_kv_graph_batched(s->compute_ctx, m->weights, hp, kv, T_max, n);
    if (xg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!reset_and_alloc(s, xg.graph)) return oom("moonshine run_batch: cross_kv graph allocation failed");
    // One block of D * T_max values per utterance, zero where an utterance is shorter or inactive.
    // With D 288 and T_max 50, utterance 2 starts at 28,800.
    std::vector<float> block(static_cast<size_t>(D) * T_max * un, 0.0f);
    for (size_t u = 0; u < un; ++u)
        if (active[u] != 0) std::copy(enc[u].begin(), enc[u].end(), block.begin() + static_cast<int64_t>(u) * T_max * D);
    ggml_backend_tensor_set(xg.encoder_out, block.data(), 0, block.size() * sizeof(float));
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, xg.graph); cs != GGML_STATUS_SUCCESS)
        return compute_stage(cs);
    kv.cross_ready = true;

    // Keeps the decoder from looking at the padding: for T_max 50 and an utterance of 30 frames,
    // columns 0 to 29 become 0 and 30 to 49 stay at minus infinity.
    std::vector<ggml_fp16_t> cross_mask(un * static_cast<size_t>(T_max),
                                        ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    for (size_t u = 0; u < un; ++u) {
        // An inactive utterance still opens one frame, because a softmax over a row of nothing but
        // minus infinity gives NaN.
        const int32_t len = std::min(T_max, active[u] != 0 ? T[u] : 1);
        for (int32_t t = 0; t < len; ++t) cross_mask[u * static_cast<size_t>(T_max) + t] = ggml_fp32_to_fp16(0.0f);
    }
    // Handed to decode_batched_steps, which supplies the window size and gets back the tensors to
    // fill and read in each step. It captures by reference, so it must not outlive this call.
    auto build = [&](int window, transcribe::StepGraph & io) {
        if (!new_compute_ctx(s->compute_ctx, 16 * kMiB)) {
            oom("moonshine run_batch: compute context allocation failed (step)");
            return false;
        }
        const MoonshineBatchedStepGraph g =
            rotary_transformer::build_step_graph_batched(s->compute_ctx, m->weights, hp, kv, window, T_max, n, true);
        if (g.graph == nullptr || g.argmax == nullptr) return false;
        if (!reset_and_alloc(s, g.graph)) {
            oom("moonshine run_batch: step graph allocation failed");
            return false;
        }
        // Fixed for the batch and not part of io, so each newly built graph has to receive it
        // here.
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        io.tokens = g.token_ids;
        io.positions = g.pos_ids;
        io.kv_rows = g.kv_idx;
        io.kq_mask = g.self_mask;
        io.next_tokens = g.argmax;
        io.graph = g.graph;
        return true;
    };
    std::vector<std::vector<int32_t>> outputs(un);
    std::vector<uint8_t> truncated;
    const int st = decode_batched_steps(s, s->sched, build, {hp.decoder_start_id}, 1, W, max_pos, W, hp.eos_id, n,
                                        active, outputs, nullptr, &truncated, nullptr, hp.vocab_size);
    // No entry has been added to batch_results yet, so an error here ends the call without
    // per-utterance results from it.
    if (st != 0) return static_cast<transcribe_status>(st);
    const int64_t decode_us = ggml_time_us() - decode_start;
    int n_cut = 0;
    for (size_t u = 0; u < un; ++u) n_cut += (u < truncated.size() && truncated[u] != 0) ? 1 : 0;
    if (n_cut > 0) {
        s->truncated = true;
        engine_log(LOG_WARN,
                   "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
                   "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. "
                   "See transcribe_capabilities.max_audio_ms.",
                   n_cut, n, max_pos);
    }
    s->batch_generated = outputs;
    // The batch is timed as a whole and each active utterance is given an equal share: 400,000 us
    // over 4 is 100,000 each.
    const int64_t q = std::max<int32_t>(1, n_active);
    for (size_t u = 0; u < un; ++u) {
        BatchResult e;
        if (active[u] == 0) {
            e.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
            s->batch_results.push_back(std::move(e));
            continue;
        }
        // An utterance that ended at once still gets a segment, with empty text, unlike in
        // run_impl.
        e.text = text_of(*m, outputs[u]);
        SegmentEntry seg;
        seg.text = e.text;
        e.segments.push_back(std::move(seg));
        e.kind = 0;
        e.has_result = true;
        e.status = (u < truncated.size() && truncated[u] != 0) ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
        e.encode_us = encode_us / q;
        e.decode_us = decode_us / q;
        s->batch_results.push_back(std::move(e));
    }
    if (env_flag("TRANSCRIBE_PERF_DEBUG"))
        engine_log(LOG_DEBUG,
                   "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms "
                   "(batched)",
                   n, T_max, W, encode_us / 1000.0, n, decode_us / 1000.0);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine
