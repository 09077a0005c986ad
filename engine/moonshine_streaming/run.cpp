// Moonshine streaming sessions: creation, the whole-utterance run (encode, adapt, cross keys and
// values, greedy decoding within a budget that grows with the audio) and batches (lock step on
// GPU-class backends with a window that doubles as decoding proceeds, in turn elsewhere).
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "backend.hpp"
#include "debug.hpp"
#include "moonshine_streaming/moonshine_streaming.hpp"
#include "threads.hpp"

#include <algorithm>
#include <limits>
#include <memory>

namespace transcribe::moonshine_streaming {
namespace {

constexpr size_t kMiB = 1u << 20;

transcribe_status oom(const char * what) { return out_of_memory(what); }

// Each graph is allocated on the shared scheduler just before its inputs are written, because
// input tensors have no memory until then. Callers therefore keep the order build, allocate, set
// inputs, compute, read outputs.
bool reset_and_alloc(MoonshineStreamingSession * s, ggml_cgraph * gf) { return sched_alloc(s->sched, gf); }

bool compute(MoonshineStreamingSession * s, ggml_cgraph * gf) {
    return ggml_backend_sched_graph_compute(s->sched, gf) == GGML_STATUS_SUCCESS;
}

// Type 2 selects half-precision cache tensors. Any other value falls through to 32-bit floats, so
// an unknown setting costs memory rather than failing.
int32_t cache_type(int32_t kv_type) { return kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

// Decodes the ids in one call, then drops a single leading space so the transcript starts with its
// first word. An empty id list gives an empty string.
std::string text_of(const MoonshineStreamingModel & m, const std::vector<int32_t> & ids) {
    std::string t = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    if (!t.empty() && t.front() == ' ') t.erase(0, 1);
    return t;
}

// Carries one utterance's decode from step to step. After a successful decode_step, token holds
// the id just predicted and n_past the number of cache rows written, which are exactly the next
// step's inputs.
struct Step {
    MoonshineStreamingSession * s;
    MoonshineStreamingModel * m;
    int32_t T;
    bool dump;
    int32_t token = 0;
    int32_t n_past = 0;
};

// Feeds one token at position n_past, lets the graph append its keys and values to the
// self-attention cache, and leaves the greedy choice in d.token. The graph is rebuilt on every
// call, so tensors from the previous step must not be touched afterwards.
transcribe_status decode_step(Step & d, int32_t n_past, int32_t token, bool dump_step, const char * tap) {
    MoonshineStreamingSession * s = d.s;
    if (!encdec::new_compute_ctx(s->compute_ctx, 4 * kMiB))
        return oom("moonshine_streaming decode: compute context allocation failed (step)");
    // A full dump needs the intermediate tensors, so the graph is then asked for its other form.
    // greedy_decode requests this only for the first step; later steps can dump at most one tap.
    const bool dump_all = dump_step && d.dump;
    const rotary_transformer::DecoderGraph g = rotary_transformer::build_decoder_graph_kv(
        s->compute_ctx, d.m->dec_w, d.m->dec_hp, s->kv, 1, n_past, d.T, !dump_all, s->flash_dec);
    if (g.logits == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!reset_and_alloc(s, g.graph)) return oom("moonshine_streaming decode: step graph allocation failed");
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof(int32_t));
    if (!compute(s, g.graph)) {
        engine_log(LOG_ERROR, "moonshine_streaming decode: decoder compute failed (n_past=%d)", n_past);
        return compute_stage(GGML_STATUS_FAILED);
    }
    if (dump_all) {
        dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
        dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
        char file[64], stage[64];
        const auto L = static_cast<int32_t>(g.blocks.size());
        for (int32_t i = 0; i < L; ++i) {
            if (!should_dump_block(i, L)) continue;
            std::snprintf(file, sizeof file, "dec.block.%d.out", i);
            std::snprintf(stage, sizeof stage, "decoder.block%d.out", i);
            dump_tensor(file, g.blocks[static_cast<size_t>(i)], stage);
        }
        dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
        dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
        dump_tensor("dec.logits", g.logits_tap, "decoder.logits");
    } else if (tap != nullptr && d.dump) {
        dump_tensor(tap, g.logits, "decoder.logits_raw.gen");
    }
    // When the graph has its own argmax node only four bytes come back from the backend. Otherwise
    // the whole logits row is copied and searched here; on equal scores max_element keeps the
    // lowest id.
    if (g.argmax != nullptr) {
        ggml_backend_tensor_get(g.argmax, &d.token, 0, sizeof(int32_t));
    } else {
        std::vector<float> row(static_cast<size_t>(g.logits->ne[0]));
        ggml_backend_tensor_get(g.logits, row.data(), 0, row.size() * sizeof(float));
        d.token = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
    }
    // The counters advance only after compute and readback, so a failed step leaves them at the
    // last good position.
    d.n_past = n_past + 1;
    s->kv.n_past = s->kv.n_filled = d.n_past;
    return TRANSCRIBE_OK;
}

// Gives null for a null session or one of another family, which lets entry points check both cases
// with one test.
MoonshineStreamingSession * session_of(transcribe_session * s) { return dynamic_cast<MoonshineStreamingSession *>(s); }

// Also gives null when the model has no backend, since ensure_scheduler would have nothing to
// build on.
MoonshineStreamingModel * model_of(transcribe_session * s) {
    if (s == nullptr || s->model == nullptr || s->model->backend_set.backends.empty()) return nullptr;
    return dynamic_cast<MoonshineStreamingModel *>(s->model);
}

// The batched lock-step decode's per-call state.
struct Lockstep {
    MoonshineStreamingSession * s = nullptr;
    MoonshineStreamingModel * m = nullptr;
    // n is the number of utterances, T_max the longest encoder length, C the number of cache rows
    // per utterance, and W the rows the current step graph attends over. W never exceeds C and
    // must be above the position being decoded.
    int32_t n = 0, T_max = 0, C = 0, W = 0;
    // Additive attention masks in half precision: 0 lets a column through, minus infinity hides
    // it. self_mask is n rows of W columns, cross_mask n rows of T_max columns.
    std::vector<ggml_fp16_t> self_mask, cross_mask;
    rotary_transformer::BatchedStepGraph g;
    // One entry per utterance: tokens is the input of the next step, argmax the output of the last
    // one.
    std::vector<int32_t> tokens, argmax;
};

// Builds and allocates the step graph for a window of W rows. That graph is then computed again at
// each position until the window grows, unlike the single decode, which rebuilds it per token.
bool build_batched_step(Lockstep & k, int32_t W) {
    MoonshineStreamingSession * s = k.s;
    if (!encdec::new_compute_ctx(s->compute_ctx, 16 * kMiB)) {
        oom("moonshine_streaming run_batch: compute context allocation failed (step)");
        return false;
    }
    k.g = rotary_transformer::build_step_graph_batched(s->compute_ctx, k.m->dec_w, k.m->dec_hp, s->kv, W, k.T_max, k.n,
                                                       true);
    if (k.g.graph == nullptr || k.g.argmax == nullptr) return false;
    if (!reset_and_alloc(s, k.g.graph)) {
        oom("moonshine_streaming run_batch: step graph allocation failed");
        return false;
    }
    // The cross mask does not change during a decode, so it is uploaded once per graph. A rebuilt
    // graph has new input tensors, which is why this belongs here and not in the caller.
    ggml_backend_tensor_set(k.g.cross_mask, k.cross_mask.data(), 0, k.cross_mask.size() * sizeof(ggml_fp16_t));
    return true;
}

// Runs position K for all utterances together. They all started at 0 and move in step, so every
// row gets the same position and the same cache row index.
transcribe_status run_batched_step(Lockstep & k, int32_t K) {
    const auto un = static_cast<size_t>(k.n);
    std::vector<int32_t> pos(un, K);
    std::vector<int64_t> rows(un, K);
    // Opens column K so that each utterance can see the token being written now. Columns opened by
    // earlier steps stay open: at K = 2, columns 0, 1 and 2 are visible. K must be below W, or the
    // write would land in the next utterance's row.
    for (size_t b = 0; b < un; ++b) k.self_mask[b * static_cast<size_t>(k.W) + K] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(k.g.token_ids, k.tokens.data(), 0, un * sizeof(int32_t));
    ggml_backend_tensor_set(k.g.pos_ids, pos.data(), 0, un * sizeof(int32_t));
    ggml_backend_tensor_set(k.g.kv_idx, rows.data(), 0, un * sizeof(int64_t));
    ggml_backend_tensor_set(k.g.self_mask, k.self_mask.data(), 0, k.self_mask.size() * sizeof(ggml_fp16_t));
    if (!compute(k.s, k.g.graph)) return compute_stage(GGML_STATUS_FAILED);
    k.argmax.assign(un, 0);
    ggml_backend_tensor_get(k.g.argmax, k.argmax.data(), 0, un * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

// Makes sure the window covers row K, doubling it so that graph rebuilds stay rare. With W = 64
// and C = 100, K = 63 changes nothing, while K = 64 doubles to 128 and is clamped to 100.
bool grow_step_window(Lockstep & k, int32_t K) {
    if (k.W >= K + 1) return true;
    int32_t W = k.W;
    while (W < K + 1 && W < k.C) W *= 2;
    W = std::min(W, k.C);
    if (W == k.W) return true;
    const ggml_fp16_t neg = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    // The row stride of the mask is W, so the old contents cannot be kept and the mask is laid out
    // afresh. Columns 0 to K-1 are reopened here; run_batched_step opens column K itself.
    k.self_mask.assign(static_cast<size_t>(k.n) * W, neg);
    for (int32_t b = 0; b < k.n; ++b)
        for (int32_t i = 0; i < K; ++i) k.self_mask[static_cast<size_t>(b) * W + i] = ggml_fp32_to_fp16(0.0f);
    k.W = W;
    // Only the graph is replaced. The keys and values already decoded live in the session's cache
    // and stay valid under the wider window.
    return build_batched_step(k, W);
}

}  // namespace

// The scheduler was built over the model's backends, so the model has to outlive its sessions.
MoonshineStreamingSession::~MoonshineStreamingSession() {
    rotary_transformer::kv_cache_free(kv);
    release_backend_sched(sched);
    sched = nullptr;
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    // The descriptor check refuses a model of another family before a session is tied to it.
    if (model == nullptr || out == nullptr || model->descriptor != &descriptor()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<MoonshineStreamingSession>(model);
    s->n_threads = params.n_threads;
    // Consulted only when a cache is allocated. ensure_kv_cache does not compare the type when it
    // reuses one, so a change after the first decode would not take effect until the shape
    // changes.
    s->kv_type = params.kv_type;
    s->flash_enc = s->flash_dec = true;
    // Both flags start on and may be changed here; the graph builders read them later from the
    // session.
    flash_attn_override(s->flash_enc, s->flash_dec);
    *out = s.release();
    return TRANSCRIBE_OK;
}

transcribe_status ensure_scheduler(MoonshineStreamingSession * s, MoonshineStreamingModel * m) {
    if (s->sched != nullptr) return TRANSCRIBE_OK;
    auto & bs = m->backend_set.backends;
    // ggml expects the CPU backend to be last in this list. The null second argument selects each
    // backend's default buffer type, and 16384 is the graph size the scheduler is prepared for.
    s->sched = ggml_backend_sched_new(bs.data(), nullptr, static_cast<int>(bs.size()), 16384, false, true);
    if (s->sched != nullptr) return TRANSCRIBE_OK;
    engine_log(LOG_ERROR, "moonshine_streaming: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

// Prepares a single-utterance cache for T encoder frames. The cross-attention part is sized by T,
// so audio of another length, or a cache left by a batch, forces a new allocation; the same shape
// is reused.
transcribe_status ensure_kv_cache(MoonshineStreamingSession * s, MoonshineStreamingModel * m, int32_t T) {
    if (T < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const MoonshineStreamingHParams & hp = m->hparams;
    const int32_t n_ctx = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : 512;
    if (s->kv.buffer != nullptr && (s->kv.T_enc != T || s->kv.n_batch != 1 || s->kv.n_ctx != n_ctx))
        rotary_transformer::kv_cache_free(s->kv);
    if (s->kv.buffer != nullptr) {
        // Reuse resets the counters without clearing the tensors. Dropping cross_ready makes
        // greedy_decode refuse to run until the cross keys and values of the new audio have been
        // written.
        s->kv.n_past = s->kv.n_filled = 0;
        s->kv.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    if (!moonshine_streaming::kv_cache_init(s->kv, m->primary_backend, n_ctx, T, hp.dec_d_model, hp.dec_n_layers, cache_type(s->kv_type)))
        return oom("moonshine_streaming: KV cache allocation failed");
    s->kv.n_batch = 1;
    return TRANSCRIBE_OK;
}

// Appends zeros up to the next whole frame, as encode_window rejects partial ones. With frame_len
// 80, 1000 samples become 1040 and 960 stay 960.
std::vector<float> pad_to_frame_len(const float * samples, int32_t n, int32_t frame_len) {
    std::vector<float> out(samples, samples + n);
    if (frame_len > 0 && n % frame_len != 0) out.resize(static_cast<size_t>(n / frame_len + 1) * frame_len, 0.0f);
    return out;
}

// Encodes n samples into out as T consecutive rows of enc_d_model floats. It touches neither the
// cache nor any position, so the same code serves whole utterances and slices of a stream.
transcribe_status encode_window(MoonshineStreamingSession * s, MoonshineStreamingModel * m, const float * samples,
                                int32_t n, bool dump, std::vector<float> & out, int32_t & T) {
    const MoonshineStreamingHParams & hp = m->hparams;
    if (n <= 0 || hp.frame_len <= 0 || n % hp.frame_len != 0) {
        engine_log(LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n, hp.frame_len);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    if (!encdec::new_compute_ctx(s->compute_ctx, 16 * kMiB))
        return oom("moonshine_streaming encode_window: compute context allocation failed");
    const EncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, hp, n, s->flash_enc);
    if (g.audio_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(ensure_scheduler(s, m));
    if (!reset_and_alloc(s, g.graph)) return oom("moonshine_streaming encode_window: encoder graph allocation failed");
    ggml_backend_tensor_set(g.audio_in, samples, 0, static_cast<size_t>(n) * sizeof(float));
    // One T by T buffer is refilled for each layer, because every layer has its own left and right
    // reach, stored as a pair at 2i and 2i + 1.
    std::vector<float> mask(static_cast<size_t>(g.T) * g.T);
    for (size_t i = 0; i < g.masks.size(); ++i) {
        fill_swa_mask(g.T, hp.sliding_windows[2 * i], hp.sliding_windows[2 * i + 1], mask.data());
        ggml_backend_tensor_set(g.masks[i], mask.data(), 0, mask.size() * sizeof(float));
    }
    set_backend_threads(s->sched, s->n_threads);
    if (!compute(s, g.graph)) {
        engine_log(LOG_ERROR, "moonshine_streaming encode_window: encoder compute failed");
        return compute_stage(GGML_STATUS_FAILED);
    }
    if (dump) {
        dump_tensor("enc.audio.in", g.audio_in, "encoder.audio.in");
        dump_tensor("enc.embedder.cmvn.out", g.cmvn, "encoder.embedder.cmvn");
        dump_tensor("enc.embedder.comp.out", g.comp, "encoder.embedder.comp");
        dump_tensor("enc.embedder.linear.out", g.linear, "encoder.embedder.linear");
        dump_tensor("enc.embedder.conv1.out", g.conv1, "encoder.embedder.conv1");
        dump_tensor("enc.embedder.conv2.out", g.conv2, "encoder.embedder.conv2");
        char file[64], stage[64];
        const auto L = static_cast<int32_t>(g.blocks.size());
        for (int32_t i = 0; i < L; ++i) {
            if (!should_dump_block(i, L)) continue;
            std::snprintf(file, sizeof file, "enc.block.%d.out", i);
            std::snprintf(stage, sizeof stage, "encoder.block%d.out", i);
            dump_tensor(file, g.blocks[static_cast<size_t>(i)], stage);
        }
        dump_tensor("enc.final", g.output, "encoder.final");
    }
    out.resize(static_cast<size_t>(hp.enc_d_model) * g.T);
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    T = g.T;
    // Added rather than assigned, so several windows sum up. Early returns leave the time
    // uncounted.
    s->encode_us += ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

// Adds the position rows p to p + T - 1 to T encoder frames and writes T rows of the decoder's
// width. A whole utterance starts at p = 0; a caller holding a later piece passes the index of its
// first frame.
transcribe_status run_adapter(MoonshineStreamingSession * s, MoonshineStreamingModel * m,
                              const std::vector<float> & frames, int32_t T, int32_t p, bool dump,
                              std::vector<float> & out) {
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    if (T < 1 || p < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const MoonshineStreamingHParams & hp = m->hparams;
    // The position table has one row per encoder frame of the model's range; audio past it has
    // no position and is refused before the graph reads outside the table.
    if (static_cast<int64_t>(p) + T > hp.max_position_embeddings) {
        // Four sample frames make one encoder frame after the two stride-2 convolutions. With
        // frame_len 80 that is 320 samples or 20 ms, so a table of 4096 rows would cover 81920 ms.
        const int64_t frame_ms = static_cast<int64_t>(4) * hp.frame_len * 1000 / 16000;
        engine_log(LOG_ERROR,
                   "moonshine_streaming adapter: encoder frames %d..%d are past the position table (%d frames, %lld ms "
                   "of audio)",
                   p, p + T - 1, hp.max_position_embeddings,
                   static_cast<long long>(frame_ms * hp.max_position_embeddings));
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    // The upload below reads through a raw pointer, so a short vector has to be caught first.
    // Extra frames at the end are ignored.
    if (frames.size() < static_cast<size_t>(hp.enc_d_model) * T) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ORVI_ENGINE_TRY(ensure_scheduler(s, m));
    const int64_t t0 = ggml_time_us();
    if (!encdec::new_compute_ctx(s->compute_ctx, 4 * kMiB))
        return oom("moonshine_streaming adapter: compute context allocation failed");
    const AdapterGraph g = build_adapter_graph(s->compute_ctx, m->weights, hp, T);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!reset_and_alloc(s, g.graph)) return oom("moonshine_streaming adapter: graph allocation failed");
    ggml_backend_tensor_set(g.encoder_in, frames.data(), 0, static_cast<size_t>(hp.enc_d_model) * T * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = p + i;
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (!compute(s, g.graph)) {
        engine_log(LOG_ERROR, "moonshine_streaming adapter: compute failed");
        return compute_stage(GGML_STATUS_FAILED);
    }
    if (dump) {
        dump_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
        dump_tensor("adapter.out", g.output, "adapter.out");
    }
    out.resize(static_cast<size_t>(hp.dec_d_model) * T);
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    // Adapter time counts as decoding for a single run, although it runs before the decoder.
    s->decode_us += ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

// Allows 6.5 tokens per second of 16 kHz audio plus 24, capped by the position table. With
// frame_len 80 and T = 500 the audio is 160000 samples: 160000 * 13 / 32000 = 65, plus 24 gives
// 89. Unusable inputs fall back to the table size.
int32_t decode_budget(const MoonshineStreamingHParams & hp, int32_t T) {
    const int32_t P = hp.max_position_embeddings;
    if (hp.frame_len <= 0 || T <= 0) return P;
    // Computed in 64 bits because the product of samples and 13 can pass the 32-bit range on long
    // audio.
    const int64_t b = static_cast<int64_t>(4) * hp.frame_len * T * 13 / 32000 + 24;
    if (b <= 0) return P;
    return P > 0 ? static_cast<int32_t>(std::min<int64_t>(b, P)) : static_cast<int32_t>(std::min<int64_t>(b, INT32_MAX));
}

// Decodes until the end token or the budget and stores the text, tokens and one segment in the
// session. It needs cross_ready, so the cross keys and values must have been computed for this
// same T.
transcribe_status greedy_decode(MoonshineStreamingSession * s, MoonshineStreamingModel * m, int32_t T, bool dump) {
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    if (T <= 0 || !s->kv.cross_ready) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ORVI_ENGINE_TRY(ensure_scheduler(s, m));
    const MoonshineStreamingHParams & hp = m->hparams;
    const int64_t t0 = ggml_time_us();
    const int32_t budget = decode_budget(hp, T), P = hp.max_position_embeddings;
    Step d{s, m, T, dump};
    std::vector<int32_t> ids;
    s->generated.clear();
    // The start token fills cache row 0 and yields the first real prediction. It is not added to
    // ids.
    ORVI_ENGINE_TRY(decode_step(d, 0, hp.decoder_start_id, true, nullptr));
    while (d.token != hp.eos_id) {
        ids.push_back(d.token);
        // At this point ids.size() equals n_past, so the cut leaves exactly budget tokens. The end
        // token is tested first, so an utterance that ends right at the budget is not marked
        // truncated.
        if (d.n_past >= budget) {
            s->truncated = true;
            engine_log(LOG_WARN,
                       "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before "
                       "end-of-stream; the transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
                       static_cast<int>(ids.size()), (P <= 0 || budget < P) ? "generation budget" : "position cap",
                       budget);
            break;
        }
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        ORVI_ENGINE_TRY(decode_step(d, d.n_past, d.token, false, d.n_past == 20 ? "dec.logits_raw.gen20" : nullptr));
    }
    s->decode_us += ggml_time_us() - t0;
    s->generated = ids;
    // An immediate end token is a success with no text, and no token or segment entries are made.
    if (ids.empty()) return TRANSCRIBE_OK;
    const std::string text = text_of(*m, ids);
    for (int32_t id : ids) {
        TokenEntry e;
        e.id = id;
        e.text = m->tok.decode(&id, 1);
        // Each token is also decoded on its own for its entry. Joining these pieces need not give
        // the transcript, which is why text comes from the whole sequence.
        e.confidence = 0.0f;
        e.segment = 0;
        e.word = -1;
        s->tokens.push_back(std::move(e));
    }
    SegmentEntry seg;
    seg.text = text;
    seg.n_tokens = static_cast<int32_t>(ids.size());
    s->segments.push_back(std::move(seg));
    s->text = text;
    s->kind = 0;
    s->has_result = true;
    return TRANSCRIBE_OK;
}

// Runs the stages in a fixed order: encode, adapt, size the cache, fill its cross part, decode.
// Each stage replaces the compute context, so results pass between them as host vectors or through
// the cache. Abort is polled between stages, not inside a graph.
transcribe_status run_utterance(MoonshineStreamingSession * s, MoonshineStreamingModel * m, const float * samples,
                                int32_t n) {
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    dump_init();
    s->mel_us = s->encode_us = s->decode_us = 0;
    const std::vector<float> padded = pad_to_frame_len(samples, n, m->hparams.frame_len);
    std::vector<float> enc, adapted;
    int32_t T = 0;
    ORVI_ENGINE_TRY(encode_window(s, m, padded.data(), static_cast<int32_t>(padded.size()), true, enc, T));
    if (T <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    ORVI_ENGINE_TRY(run_adapter(s, m, enc, T, 0, true, adapted));
    s->last_T_enc = T;
    // The cache must exist before the cross graph is built, because that graph writes into the
    // cache's own tensors.
    ORVI_ENGINE_TRY(ensure_kv_cache(s, m, T));
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    const int64_t t0 = ggml_time_us();
    if (!encdec::new_compute_ctx(s->compute_ctx, 4 * kMiB))
        return oom("moonshine_streaming decode: compute context allocation failed (cross_kv)");
    const CrossKvGraph g = build_cross_kv_graph(s->compute_ctx, *m, s->kv, T);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!reset_and_alloc(s, g.graph)) return oom("moonshine_streaming decode: cross_kv graph allocation failed");
    ggml_backend_tensor_set(g.input, adapted.data(), 0, adapted.size() * sizeof(float));
    if (!compute(s, g.graph)) {
        engine_log(LOG_ERROR, "moonshine_streaming decode: cross_kv compute failed");
        return compute_stage(GGML_STATUS_FAILED);
    }
    // Set only after the compute succeeded, so a failed projection can never be decoded from.
    s->kv.cross_ready = true;
    s->decode_us += ggml_time_us() - t0;
    return greedy_decode(s, m, T, true);
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n, const transcribe_run_params &) {
    MoonshineStreamingSession * s = session_of(session);
    MoonshineStreamingModel * m = model_of(session);
    if (s == nullptr || m == nullptr || samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    clear_session_result(s);
    ORVI_ENGINE_TRY(run_utterance(s, m, samples, n));
    // Truncation is reported through the status, but the text decoded so far stays in the session.
    return s->truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

// Runs the utterances one after another and appends one result for each, in input order. A bad
// input or a failed utterance only marks its own entry; an abort seen at the top of the loop ends
// the call and keeps the entries already added.
transcribe_status run_batch_sequential(transcribe_session * session, const float * const * samples,
                                       const int32_t * n_samples, int32_t n, const transcribe_run_params &) {
    MoonshineStreamingSession * s = session_of(session);
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    for (int32_t u = 0; u < n; ++u) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        MoonshineStreamingModel * m = model_of(session);
        transcribe_status st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
        if (samples[u] != nullptr && n_samples[u] > 0 && m != nullptr) {
            clear_session_result(s);
            s->truncated = false;
            st = run_utterance(s, m, samples[u], n_samples[u]);
            if (st == TRANSCRIBE_OK && s->truncated) st = TRANSCRIBE_ERR_TRUNCATED;
        }
        BatchResult e;
        // The snapshot must be taken now, since the next utterance clears the session's result.
        if (st == TRANSCRIBE_OK)
            snapshot_batch_result(s, e, st);
        else
            e.status = st;
        s->batch_results.push_back(std::move(e));
    }
    return TRANSCRIBE_OK;
}

// Encodes and adapts the utterances one by one, then decodes them together in one cache with a
// slot per utterance. Invalid inputs keep their slot, so indexes line up throughout, but they are
// masked and start out as done.
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params) {
    MoonshineStreamingSession * s = session_of(session);
    MoonshineStreamingModel * m = model_of(session);
    if (s == nullptr || m == nullptr || samples == nullptr || n_samples == nullptr || n < 1)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The lock-step path passes dump = false to the encoder and adapter, so a dump has to go
    // through the sequential run.
    if (n == 1 || per_token_backend(m->backend_set.primary_kind) || dump_enabled())
        return run_batch_sequential(session, samples, n_samples, n, params);

    dump_init();
    const MoonshineStreamingHParams & hp = m->hparams;
    const int32_t D = hp.dec_d_model, L = hp.dec_n_layers, start = hp.decoder_start_id, eos = hp.eos_id;
    const auto un = static_cast<size_t>(n);
    std::vector<uint8_t> valid(un, 0);
    std::vector<std::vector<float>> adapted(un);
    std::vector<int32_t> T(un, 0), status(un, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    int32_t T_max = 0;
    // encode_window and run_adapter add to the session's timers. The old values are put back after
    // the loop, because a batch reports its time per result instead.
    const int64_t saved_encode = s->encode_us, saved_decode = s->decode_us;
    const int64_t enc_start = ggml_time_us();
    for (size_t u = 0; u < un; ++u) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        if (samples[u] == nullptr || n_samples[u] <= 0) continue;
        const std::vector<float> padded = pad_to_frame_len(samples[u], n_samples[u], hp.frame_len);
        std::vector<float> enc;
        transcribe_status st = encode_window(s, m, padded.data(), static_cast<int32_t>(padded.size()), false, enc, T[u]);
        if (st == TRANSCRIBE_OK && T[u] >= 1) st = run_adapter(s, m, enc, T[u], 0, false, adapted[u]);
        if (st == TRANSCRIBE_ERR_ABORTED) return st;
        if (st == TRANSCRIBE_OK && T[u] >= 1) {
            valid[u] = 1;
            T_max = std::max(T_max, T[u]);
        } else if (st == TRANSCRIBE_ERR_AUDIO_TOO_LONG) {
            status[u] = st;
        }
    }
    const int64_t encode_us = ggml_time_us() - enc_start;
    s->encode_us = saved_encode;
    s->decode_us = saved_decode;
    // With nothing to decode there is no cache to size, but every input still gets its entry.
    if (T_max == 0) {
        for (size_t u = 0; u < un; ++u) {
            BatchResult e;
            e.status = status[u];
            s->batch_results.push_back(std::move(e));
        }
        return TRANSCRIBE_OK;
    }
    // The decode limit of a batch is this cache length. decode_budget is not applied, so an
    // utterance that never ends runs on to position C.
    const int32_t C = std::min(hp.max_position_embeddings, 2048);
    MoonshineKvCache & kv = s->kv;
    if (kv.buffer != nullptr && (kv.n_batch != n || kv.T_enc != T_max || kv.n_ctx != C))
        rotary_transformer::kv_cache_free(kv);
    if (kv.buffer != nullptr) {
        encdec::kv_cache_clear(kv);
    } else if (!moonshine_streaming::kv_cache_init_batched(kv, m->primary_backend, C, T_max, D, L, n, cache_type(s->kv_type))) {
        return oom("moonshine_streaming run_batch: batched KV cache allocation failed");
    }
    const int64_t dec_start = ggml_time_us();
    if (!encdec::new_compute_ctx(s->compute_ctx, 8 * kMiB))
        return oom("moonshine_streaming run_batch: compute context allocation failed (cross_kv)");
    const CrossKvGraph xg = build_cross_kv_graph_batched(s->compute_ctx, *m, kv, T_max, n);
    if (xg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!reset_and_alloc(s, xg.graph)) return oom("moonshine_streaming run_batch: cross_kv graph allocation failed");
    // Utterance u starts at u * T_max * D. With T_max = 50 and D = 320, the third one starts at
    // 32000. Shorter utterances leave zeros behind them, which the cross mask hides.
    std::vector<float> block(static_cast<size_t>(D) * T_max * un, 0.0f);
    for (size_t u = 0; u < un; ++u)
        if (valid[u] != 0)
            std::copy(adapted[u].begin(), adapted[u].end(), block.begin() + static_cast<int64_t>(u) * T_max * D);
    ggml_backend_tensor_set(xg.input, block.data(), 0, block.size() * sizeof(float));
    if (!compute(s, xg.graph)) return compute_stage(GGML_STATUS_FAILED);
    kv.cross_ready = true;

    Lockstep k;
    k.s = s;
    k.m = m;
    k.n = n;
    k.T_max = T_max;
    k.C = C;
    const ggml_fp16_t neg = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    k.cross_mask.assign(un * static_cast<size_t>(T_max), neg);
    for (size_t u = 0; u < un; ++u) {
        // An invalid slot still opens one column. If a whole row were minus infinity, the softmax
        // would give NaN for it.
        const int32_t len = std::min(T_max, valid[u] != 0 ? T[u] : 1);
        for (int32_t t = 0; t < len; ++t) k.cross_mask[u * static_cast<size_t>(T_max) + t] = ggml_fp32_to_fp16(0.0f);
    }
    int32_t W = 64;
    // For a cache shorter than 64 rows the window starts at the largest power of two that fits: C
    // = 48 starts at 32 and later grows to 48.
    if (C < 64) {
        W = 1;
        while (W * 2 <= C) W *= 2;
    }
    k.W = W;
    if (!build_batched_step(k, W)) return TRANSCRIBE_ERR_GGUF_LOAD;
    // May follow the graph build because the self mask is uploaded at every step, not when the
    // graph is made.
    k.self_mask.assign(un * static_cast<size_t>(W), neg);
    std::vector<uint8_t> done(un, 0);
    std::vector<std::vector<int32_t>> ids(un);
    for (size_t u = 0; u < un; ++u) done[u] = valid[u] == 0 ? 1 : 0;
    k.tokens.assign(un, start);
    // Takes each running utterance's prediction as its next input. The end token marks it done and
    // is not stored; finished slots are skipped, so their later predictions are ignored.
    auto take = [&]() {
        for (size_t u = 0; u < un; ++u) {
            if (done[u] != 0) continue;
            k.tokens[u] = k.argmax[u];
            if (k.argmax[u] == eos)
                done[u] = 1;
            else
                ids[u].push_back(k.argmax[u]);
        }
    };
    if (run_batched_step(k, 0) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    take();
    // K is both the position and the cache row. Position 0 was spent on the start token, so the
    // loop ends at C - 1, the last row the cache has.
    for (int32_t K = 1; K < C; ++K) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        if (std::all_of(done.begin(), done.end(), [](uint8_t d) { return d != 0; })) break;
        if (!grow_step_window(k, K)) return TRANSCRIBE_ERR_GGUF_LOAD;
        // The graph has a fixed batch width, so finished slots must still be fed something. Their
        // output is never read.
        for (size_t u = 0; u < un; ++u)
            if (done[u] != 0) k.tokens[u] = eos;
        if (run_batched_step(k, K) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
        take();
    }
    const int64_t decode_us = ggml_time_us() - dec_start;
    int cut = 0, q = 0;
    for (size_t u = 0; u < un; ++u) {
        q += valid[u];
        // A valid utterance that is not done here ran out of positions before its end token.
        cut += (valid[u] != 0 && done[u] == 0) ? 1 : 0;
    }
    if (cut > 0) {
        s->truncated = true;
        engine_log(LOG_WARN,
                   "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
                   "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. "
                   "See transcribe_capabilities.max_audio_ms.",
                   cut, n, C);
    }
    // Keeps the divisions below defined.
    q = std::max(q, 1);
    s->batch_generated = ids;
    for (size_t u = 0; u < un; ++u) {
        BatchResult e;
        if (valid[u] == 0) {
            e.status = status[u];
            s->batch_results.push_back(std::move(e));
            continue;
        }
        e.text = text_of(*m, ids[u]);
        SegmentEntry seg;
        seg.text = e.text;
        e.segments.push_back(std::move(seg));
        e.kind = 0;
        e.has_result = true;
        // A truncated utterance keeps its text and segment next to the status, so the caller can
        // still use the partial transcript.
        e.status = done[u] != 0 ? TRANSCRIBE_OK : TRANSCRIBE_ERR_TRUNCATED;
        // The shared time is split evenly over the valid utterances: 900 ms for three gives 300 ms
        // each, whatever their lengths. The encode share includes the adapter.
        e.encode_us = encode_us / q;
        e.decode_us = decode_us / q;
        s->batch_results.push_back(std::move(e));
    }
    if (env_flag("TRANSCRIBE_PERF_DEBUG"))
        engine_log(LOG_DEBUG,
                   "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms "
                   "(serial x%d)  decode=%.1fms (batched)",
                   n, T_max, k.W, C, encode_us / 1000.0, n, decode_us / 1000.0);
    // Success here means the batch as a whole ran. Failures and truncation of single utterances
    // are found in their own entries.
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine_streaming
