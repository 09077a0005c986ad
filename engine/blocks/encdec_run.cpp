// The single-utterance run of the attention encoder-decoder families; see encdec_run.hpp.
#include "blocks/encdec_run.hpp"

#include "blocks/conformer_weights.hpp"
#include "blocks/encdec_batch.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace transcribe::encdec {

// Takes audio through encoder, cross-attention, prompt and token steps as a chain of ggml graphs,
// for one utterance or a lock-step batch. A pass replaces the session's compute context, has a
// family hook build a graph in it, allocates that on the shared scheduler, uploads the inputs,
// computes and reads back. Replacing the context drops the previous graph's tensors, so what a
// later pass needs must by then be in host memory or in s->cache. encode_single therefore leaves
// its output in s->enc_host, which decode_single uploads for the cross keys and values before the
// prompt fills the first cache rows and the steps add one row a token. run_lockstep_batch keeps
// the same order over one cache for all utterances, with the prompt handed to
// decode_batched_steps.
bool new_context(EncDecSession * s, size_t bytes) {
    // enc_out points into the context about to be replaced, so it is cleared first rather than
    // left dangling.
    s->enc_out = nullptr;
    return new_compute_ctx(s->compute_ctx, bytes);
}

transcribe_status fresh_context(EncDecSession * s, size_t bytes, const char * text) {
    if (new_context(s, bytes)) return TRANSCRIBE_OK;
    engine_log(LOG_ERROR, "%s \xE2\x80\x94 out of memory.", text);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

transcribe_status compute(EncDecSession * s, ggml_cgraph * gf, const char * what) {
    // The scheduler is kept across runs, so the session's thread count is applied again ahead of
    // the compute.
    set_backend_threads(s->sched, s->n_threads);
    const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, gf);
    if (cs == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
    // Without `what` the failure is silent here and the caller has just the status to go by, as in
    // encode_to_host and the batch's cross pass.
    if (what != nullptr) engine_log(LOG_ERROR, "%s compute failed (%d)", what, static_cast<int>(cs));
    return compute_stage(cs);
}

// Reads element 0 alone, which is enough for the argmax of a single-token graph or of a prompt
// graph in argmax mode.
int32_t read_i32(ggml_tensor * t) {
    int32_t v = -1;
    ggml_backend_tensor_get(t, &v, 0, sizeof v);
    return v;
}

// The set call copies before it returns, so passing the address of the by-value parameter is fine.
void upload_i32(ggml_tensor * t, int32_t v) { ggml_backend_tensor_set(t, &v, 0, sizeof v); }

namespace {

std::string line(const RunTexts & texts, const char * rest) { return std::string(texts.who) + rest; }

// The relative sinusoidal rows of T frames (row r is position T - 1 - r) into the graph.
void upload_positions(EncDecSession * s, ggml_tensor * pos_in, int32_t d_model) {
    // The tensor has 2T - 1 rows, so T is recovered from its shape: 199 rows give T = 100, and the
    // rows run from position 99 down to -99.
    const auto T = static_cast<int32_t>((pos_in->ne[1] + 1) / 2);
    fill_position_rows(s->pos_table, 2 * T - 1, d_model, T - 1);
    ggml_backend_tensor_set(pos_in, s->pos_table.data(), 0, s->pos_table.size() * sizeof(float));
}

// pos_in is left out of the test because a graph may do without relative positions; the callers
// check it separately.
bool encoder_built(const EncoderIO & g) { return g.graph != nullptr && g.mel_in != nullptr && g.output != nullptr; }

}  // namespace

transcribe_status encode_single(EncDecSession * s, transcribe_model * m, const RunTexts & texts, const EncoderHooks & h,
                                const float * samples, int32_t n_samples, int32_t & T_enc) {
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    dump_init();
    if (h.frontend == nullptr) {
        engine_log(LOG_ERROR, "%s", texts.no_frontend);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    if (transcribe_status st =
            h.frontend->compute(samples, static_cast<uint64_t>(n_samples), s->features, n_mels, n_frames, 0);
        st != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "%s: MelFrontend::compute failed (%s)", texts.who, transcribe_status_str(st));
        return st;
    }
    s->mel_us = ggml_time_us() - t0;
    const EncoderLimits & lim = h.limits;
    if (lim.max_frames > 0 && n_frames > 0) {
        // The limit is tested on subsampled frames, before any context or graph exists, so an
        // overlong input costs only its features. A length equal to max_frames still passes.
        const int32_t T = subsampled_length(n_frames, lim.subsampling);
        if (T > lim.max_frames) {
            engine_log(LOG_ERROR,
                       "%s: input too long \xE2\x80\x94 %d encoder frames exceed the %d the model supports (~%.0f s "
                       "max). See transcribe_capabilities.max_audio_ms.",
                       texts.who, T, lim.max_frames, static_cast<double>(lim.max_audio_ms) / 1000.0);
            return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
        }
    }
    // The context has to come before h.build, which creates its tensors in it, and the scheduler
    // before alloc_graph, which resets it.
    ORVI_ENGINE_TRY(fresh_context(s, 8 * kMiB, texts.encoder_context));
    const EncoderIO g = h.build(s->compute_ctx, n_frames);
    if (!encoder_built(g)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m)) {
        engine_log(LOG_ERROR, "%s: ggml_backend_sched_new failed", texts.who);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ORVI_ENGINE_TRY(alloc_graph(s, g.graph, line(texts, ": encoder").c_str()));
    // Inputs can be filled only after allocation, since until then the tensors have no backend
    // memory. The byte count comes from the feature vector, so mel_in must have been built for the
    // same n_frames.
    ggml_backend_tensor_set(g.mel_in, s->features.data(), 0, s->features.size() * sizeof(float));
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    if (g.pos_in != nullptr) {
        upload_positions(s, g.pos_in, h.d_model);
        dump_tensor("enc.pos_emb", g.pos_in, "encoder.pos_emb");
    }
    // The timer restarts here, so encode_us covers the compute alone, not the graph build,
    // allocation or uploads.
    t0 = ggml_time_us();
    ORVI_ENGINE_TRY(compute(s, g.graph, texts.encoder_compute));
    s->encode_us = ggml_time_us() - t0;
    // The taps read tensors of this graph, so they must run before the next pass replaces the
    // context.
    if (dump_enabled() && h.dump) h.dump();
    const int32_t D = static_cast<int32_t>(g.output->ne[0]);
    T_enc = static_cast<int32_t>(g.output->ne[1]);
    if (D < 1 || T_enc < 1) {
        engine_log(LOG_ERROR, "%s: encoder output has degenerate shape [%d, %d]", texts.who, D, T_enc);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s->enc_out = g.output;
    // The copy holds D floats for each frame, for example 1024 x 125 = 128000 floats or 512000
    // bytes. decode_single uploads from it, because g.output does not outlive the next
    // new_context. The cast comes before the product so that it is computed in size_t.
    s->enc_host.resize(static_cast<size_t>(D) * T_enc);
    ggml_backend_tensor_get(g.output, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Differs from encode_single in taking ready features and in checking neither the abort callback
// nor the length limit. `out` and T_enc are written only once the compute succeeded and the shape
// was found valid.
transcribe_status encode_to_host(EncDecSession * s, transcribe_model * m, const char * context_text,
                                 const char * alloc_what, const EncoderHooks & h, const float * features,
                                 int32_t n_frames, std::vector<float> & out, int32_t & T_enc, int64_t & encode_us) {
    if (n_frames < 1 || features == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ORVI_ENGINE_TRY(fresh_context(s, 8 * kMiB, context_text));
    const EncoderIO g = h.build(s->compute_ctx, n_frames);
    if (!encoder_built(g)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(alloc_graph(s, g.graph, alloc_what));
    ggml_backend_tensor_set(g.mel_in, features, 0, static_cast<size_t>(n_frames) * 128 * sizeof(float));
    if (g.pos_in != nullptr) upload_positions(s, g.pos_in, h.d_model);
    const int64_t t0 = ggml_time_us();
    ORVI_ENGINE_TRY(compute(s, g.graph));
    // Added rather than assigned, so the caller's counter sums over several lanes; a failed
    // compute adds nothing.
    encode_us += ggml_time_us() - t0;
    const int32_t D = static_cast<int32_t>(g.output->ne[0]), T = static_cast<int32_t>(g.output->ne[1]);
    if (D < 1 || T < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
    out.resize(static_cast<size_t>(D) * T);
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    s->enc_out = g.output;
    T_enc = T;
    return TRANSCRIBE_OK;
}

namespace {

// Decoding state of the two step loops.
struct Decode {
    EncDecSession * s = nullptr;
    const RunTexts * texts = nullptr;
    const DecoderHooks * h = nullptr;
    int32_t t = 0, budget = 0;
    std::vector<int32_t> generated;
    int32_t last = -1;
    // Starts at 1 because the token chosen from the prompt pass already counts against the budget:
    // a budget of 3 leaves two steps, and a budget of 1 leaves none.
    int32_t produced = 1;
    bool more() const { return last != h->eos_id && produced < budget; }
    // The end-of-stream id counts as produced and stays in `last`, which makes more() stop, but it
    // is kept out of the ids that become text.
    void take(int32_t id) {
        last = id;
        ++produced;
        if (id != h->eos_id) generated.push_back(id);
    }
    void full(bool step_graph, int32_t n_kv, int32_t n_past) const {
        if (h->on_full) h->on_full(step_graph, n_kv, n_past, generated.size());
    }
};

// One step's computation: true when it succeeded; otherwise `st` is what the loop answers (0:
// generation ends).
bool step_computed(Decode & d, ggml_cgraph * gf, int32_t n_past, transcribe_status & st) {
    EncDecSession * s = d.s;
    set_backend_threads(s->sched, s->n_threads);
    const int cs = static_cast<int>(ggml_backend_sched_graph_compute(s->sched, gf));
    if (cs == GGML_STATUS_SUCCESS) return true;
    // With st left at 0 the loop ends as if generation were over. decode_single then still finds
    // `last` short of end-of-stream and handles the ids as a cut transcript.
    st = TRANSCRIBE_OK;
    if (d.h->step_failure_fails) {
        engine_log(LOG_ERROR, "%s: step compute failed (%d, n_past=%d)", d.texts->who, cs, n_past);
        st = compute_stage(cs);
    }
    return false;
}

// Without step_graph_loop: a graph per token attending exactly to the rows written so far.
// Returns 13 when aborted, else 0 or a failed step's status.
transcribe_status loop_per_token(Decode & d) {
    EncDecSession * s = d.s;
    EncDecKvCache & c = s->cache;
    // Builds the token graph with the longest past, n_ctx - 1 rows, so that the scheduler can size
    // its buffers once for the largest step. It is only a preparation: if it fails, the loop goes
    // on and allocates per token.
    if (new_context(s, 4 * kMiB)) {
        const DecoderIO r = d.h->token(s->compute_ctx, c.n_ctx - 1);
        if (r.graph != nullptr) ggml_backend_sched_reserve(s->sched, r.graph);
    }
    while (d.more()) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        const int32_t f = c.n_past;
        if (f + 1 > c.n_ctx) {
            d.full(false, c.n_ctx, f);
            break;
        }
        if (!new_context(s, 4 * kMiB)) break;
        const DecoderIO g = d.h->token(s->compute_ctx, f);
        if (g.graph == nullptr || g.argmax == nullptr || !reset_and_alloc(s, g.graph)) break;
        // The token chosen last is the input now. It takes position f, and its keys and values go
        // to cache row f.
        upload_i32(g.token_ids, d.last);
        upload_i32(g.pos_ids, f);
        if (transcribe_status st = TRANSCRIBE_OK; !step_computed(d, g.graph, f, st)) return st;
        // The count moves on only after a successful compute, so a failed step leaves the cache
        // describing the rows that are complete.
        c.n_past = c.n_filled = f + 1;
        d.take(read_i32(g.argmax));
    }
    return TRANSCRIBE_OK;
}

// With step_graph_loop: one step graph over a fixed window, four small uploads per token.
transcribe_status loop_step_graph(Decode & d) {
    EncDecSession * s = d.s;
    const RunTexts & texts = *d.texts;
    EncDecKvCache & c = s->cache;
    // Doubles from 1024 until prompt and budget fit: t = 10 and budget = 1500 need 1510 rows and
    // give 2048. As decode_single keeps t + budget within n_ctx, the cap below still leaves room
    // for them.
    int32_t window = 1024;
    while (window < d.t + d.budget) window *= 2;
    const int32_t n_kv = std::min(c.n_ctx, window);
    // This context serves the whole loop. Replacing it between steps would invalidate the tensors
    // held in g.
    ORVI_ENGINE_TRY(fresh_context(s, 8 * kMiB, texts.step_context));
    const StepIO g = d.h->step(s->compute_ctx, n_kv);
    if (g.graph == nullptr || g.argmax == nullptr) {
        engine_log(LOG_ERROR, "%s: build_step_graph failed", texts.who);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ORVI_ENGINE_TRY(alloc_graph(s, g.graph, line(texts, ": step").c_str()));
    // Rows start hidden, and those of the prompt are then opened: with t = 10, rows 0 to 9 hold 0
    // and the rest -inf. The vector lives across the steps, so rows opened later stay open.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    for (int32_t i = 0; i < d.t && i < n_kv; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    while (d.more()) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        const int32_t f = c.n_past;
        if (f + 1 > n_kv) {
            d.full(true, n_kv, f);
            break;
        }
        upload_i32(g.token_id, d.last);
        upload_i32(g.pos_id, f);
        // The row index is uploaded as 64 bits, so kv_idx has to be a 64-bit integer tensor.
        const int64_t row = f;
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        // Row f is opened before the compute because the current token also attends to itself. The
        // whole mask is sent again, two bytes a row, so 4096 bytes for 2048 rows.
        mask[static_cast<size_t>(f)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (transcribe_status st = TRANSCRIBE_OK; !step_computed(d, g.graph, f, st)) return st;
        c.n_past = c.n_filled = f + 1;
        d.take(read_i32(g.argmax));
    }
    return TRANSCRIBE_OK;
}

// The greedy choice after the prompt: the graph's argmax, or the largest logit of the last row
// (the first of equals) when the graph keeps every logit for the dumps.
int32_t first_token(const DecoderIO & pg, int32_t t, bool argmax_mode) {
    if (argmax_mode) return read_i32(pg.argmax);
    const int64_t V = pg.logits->ne[0];
    std::vector<float> row(static_cast<size_t>(V));
    // The last prompt token's logits start t - 1 rows in: with t = 10 the read skips nine rows and
    // fetches V floats.
    ggml_backend_tensor_get(pg.logits, row.data(), static_cast<size_t>(t - 1) * pg.logits->nb[1],
                            static_cast<size_t>(V) * sizeof(float));
    int32_t best = 0;
    for (int64_t i = 1; i < V; ++i)
        if (row[static_cast<size_t>(i)] > row[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
    return best;
}

}  // namespace

// Failures in the cross or prompt pass return before the session's previous result is cleared
// here. From the clearing on, every path goes through h.finish.
transcribe_status decode_single(EncDecSession * s, int32_t backend_kind, const RunTexts & texts, const DecoderHooks & h,
                                const std::vector<int32_t> & prompt) {
    EncDecKvCache & c = s->cache;
    const int32_t t = static_cast<int32_t>(prompt.size());
    // Taken before the cross pass, so the time that h.finish receives as its start covers the
    // cross and prompt passes as well as the steps.
    const int64_t decode_start = ggml_time_us();
    ORVI_ENGINE_TRY(fresh_context(s, 4 * kMiB, texts.cross_context));
    const DecoderIO xg = h.cross_kv(s->compute_ctx);
    if (xg.graph == nullptr) {
        engine_log(LOG_ERROR, "%s: build_cross_kv_graph failed", texts.who);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ORVI_ENGINE_TRY(alloc_graph(s, xg.graph, texts.cross_alloc));
    ggml_backend_tensor_set(xg.encoder_out, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
    ORVI_ENGINE_TRY(compute(s, xg.graph, line(texts, ": cross_kv").c_str()));
    // Set only after the compute, so that the flag does not vouch for cross keys and values that
    // were not written.
    c.cross_ready = true;

    // The cross graph's tensors go with the old context, while its results remain in the cache for
    // the prompt and step graphs.
    ORVI_ENGINE_TRY(fresh_context(s, 4 * kMiB, texts.prompt_context));
    const bool argmax_mode = !dump_enabled();
    const DecoderIO pg = h.prompt(s->compute_ctx, t, argmax_mode);
    if (pg.graph == nullptr || pg.logits == nullptr) {
        engine_log(LOG_ERROR, "%s: build_decoder_graph_kv (prompt) failed", texts.who);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ORVI_ENGINE_TRY(alloc_graph(s, pg.graph, texts.prompt_alloc));
    std::vector<int32_t> positions(static_cast<size_t>(t));
    for (int32_t i = 0; i < t; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    if (pg.causal_mask != nullptr) {
        // Row r hides the columns after r. For t = 3 the rows are [0, -1e9, -1e9], [0, 0, -1e9]
        // and [0, 0, 0], so a prompt token sees itself and those before it.
        std::vector<float> mask(static_cast<size_t>(t) * t, 0.0f);
        for (int32_t r = 0; r < t; ++r)
            for (int32_t col = r + 1; col < t; ++col) mask[static_cast<size_t>(r) * t + col] = -1e9f;
        ggml_backend_tensor_set(pg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    ORVI_ENGINE_TRY(compute(s, pg.graph, line(texts, ": decoder prompt").c_str()));
    if (dump_enabled() && h.dump_prompt) h.dump_prompt();
    // The prompt occupies rows 0 to t - 1, so the first step writes row t at position t.
    c.n_past = c.n_filled = t;
    clear_session_result(s);
    s->generated.clear();

    Decode d;
    d.s = s;
    d.texts = &texts;
    d.h = &h;
    d.t = t;
    // Counts the first token too. With n_ctx = 448 and max_new_tokens = 256, a prompt of 10 gets
    // 256 tokens, while one of 300 gets the 148 that are left.
    d.budget = std::min(c.n_ctx - t, h.max_new_tokens);
    // Must be read before either loop starts, since both replace the context that holds the prompt
    // graph's tensors.
    d.last = first_token(pg, t, argmax_mode);
    if (d.last != h.eos_id) d.generated.push_back(d.last);
    const transcribe_status st = step_graph_loop(backend_kind, s->dec_flash) ? loop_step_graph(d) : loop_per_token(d);
    bool cut = false;
    // Ending without an error on an id other than end-of-stream means a cut transcript. With
    // sticky_truncation, a flag already set suppresses the second warning.
    if (st == TRANSCRIBE_OK && d.last != h.eos_id && !(h.sticky_truncation && s->truncated)) {
        cut = true;
        s->truncated = true;
        h.log_truncated(d.generated.size(), c.n_ctx);
    }
    // Called before the status is looked at, so an aborted run or a failed step still stores the
    // ids gathered so far.
    h.finish(d.generated, decode_start);
    if (st != TRANSCRIBE_OK) return st;
    // In the sticky case the session's flag alone gives 18, even when this run itself reached
    // end-of-stream.
    return cut || (h.sticky_truncation && s->truncated) ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

namespace {

// The batched step graph for one window (decode_batched_steps' builder): the cross mask uploaded,
// the tensors bound for the loop.
bool build_batched_step(EncDecSession * s, const BatchHooks & h, int32_t T_max, int32_t n,
                        const std::vector<ggml_fp16_t> & cross, int window, StepGraph & io) {
    // Drops the graph of the previous window along with its tensors, which is why the cross mask
    // is uploaded and `io` bound anew for the window asked for.
    if (!new_context(s, 16 * kMiB)) return false;
    const BatchedStepIO g = h.step(s->compute_ctx, window, T_max, n);
    if (g.graph == nullptr || g.token_ids == nullptr || g.argmax == nullptr) return false;
    if (!reset_and_alloc(s, g.graph)) return false;
    ggml_backend_tensor_set(g.cross_mask, cross.data(), 0, cross.size() * sizeof(ggml_fp16_t));
    set_backend_threads(s->sched, s->n_threads);
    bind_step(io, g.graph, g.token_ids, g.pos_ids, g.kv_idx, g.mask, g.argmax);
    return true;
}

}  // namespace

transcribe_status run_lockstep_batch(EncDecSession * s, const MelFrontend & frontend, const BatchHooks & h,
                                     const float * const * samples, const int32_t * n_samples, int32_t n,
                                     const std::vector<int32_t> & prompt, int32_t n_ctx) {
    const size_t un = static_cast<size_t>(n);
    const int32_t t = static_cast<int32_t>(prompt.size());
    // Same doubling as the single run's step window, but over the full max_new_tokens: a prompt of
    // 10 with 1024 new tokens needs 1034 rows and gives 2048, or n_ctx if that is smaller.
    int32_t capacity = 1024;
    while (capacity < t + h.max_new_tokens) capacity *= 2;
    const int32_t kv_cap = std::min(capacity, n_ctx);
    if (kv_cap < t) {
        engine_log(LOG_ERROR, "%s: session n_ctx (%d) is smaller than the %d-token prompt", h.who, kv_cap, t);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }

    // Features in parallel, each utterance on one thread; the encoders one after another.
    std::vector<Lane> lanes(un);
    BatchTimes times;
    const int workers = s->n_threads >= 1 ? s->n_threads : default_thread_count(h.default_workers);
    times.features_us = compute_lane_features(frontend, samples, n_samples, workers, lanes);
    int32_t T_max = 0;
    // A lane that is too long or whose encoder fails only drops out with its own status; the batch
    // goes on with the others, and an abort ends it.
    ORVI_ENGINE_TRY(encode_lanes(s, lanes, h.limits.subsampling, h.limits.max_frames, h.limits.max_audio_ms, h.who,
                                 h.encode, times.encode_us, T_max));
    int32_t n_active = 0;
    const std::vector<uint8_t> active = active_flags(lanes, n_active);
    // One empty list per utterance, so the indexes match the input order even for lanes that are
    // not decoded.
    s->batch_generated.assign(un, {});
    // With nothing to decode there is no encoder length to shape a cache by, so each utterance
    // just gets an entry with the status that stopped it.
    if (n_active == 0) {
        for (const Lane & lane : lanes) s->batch_results.push_back(empty_entry(lane.status));
        return TRANSCRIBE_OK;
    }

    // One batched cache: kept while the batch shape repeats, cleared rather than remade.
    EncDecKvCache & kv = s->cache;
    if (kv.buffer != nullptr) {
        // All three dimensions are fixed when the cache is made. Four utterances with T_max = 300
        // can reuse the cache of an equal batch, whereas T_max = 280 has it freed and made again.
        // The test below relies on a freed cache having a null buffer.
        if (kv.n_batch != n || kv.T_enc != T_max || kv.n_ctx != kv_cap) kv_cache_free(kv);
        else kv_cache_clear(kv);
    }
    if (kv.buffer == nullptr) ORVI_ENGINE_TRY(h.make_cache(kv, kv_cap, T_max, n));

    // Cross keys and values of every utterance in one pass; padding and inactive slots are zero.
    const int64_t decode_start = ggml_time_us();
    ORVI_ENGINE_TRY(fresh_context(s, 8 * kMiB, h.cross_context));
    const DecoderIO xg = h.cross_kv(s->compute_ctx, T_max, n);
    if (xg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(alloc_graph(s, xg.graph, h.cross_alloc));
    // Inactive lanes keep their slot, so the size is n x T_max x width: 3 utterances of up to 100
    // frames at width 1024 take 307200 floats. A lane's index is thus also its cache slot.
    const std::vector<float> enc_all = stacked_encoder_out(lanes, active, T_max, h.width);
    ggml_backend_tensor_set(xg.encoder_out, enc_all.data(), 0, enc_all.size() * sizeof(float));
    ORVI_ENGINE_TRY(compute(s, xg.graph));
    kv.cross_ready = true;

    // Built once and captured by reference in the builder below, so it must live until
    // decode_batched_steps returns.
    const std::vector<ggml_fp16_t> cross = cross_mask(lanes, active, T_max);
    // Only the starting size: a kv_cap of 448 begins with 64 rows, while kv_cap itself is passed
    // along as the upper bound.
    const int32_t window = first_window(kv_cap);
    // The single run's budget, so that a capped utterance ends where its single run would.
    const int32_t budget = std::max(1, std::min(h.max_new_tokens, kv_cap - t));
    std::vector<std::vector<int32_t>> outputs(un);
    std::vector<uint8_t> truncated;
    const int st = decode_batched_steps(
        s, s->sched,
        [&](int capacity_rows, StepGraph & io) { return build_batched_step(s, h, T_max, n, cross, capacity_rows, io); },
        prompt, t, window, budget, kv_cap, h.eos_id, n, active, outputs, nullptr, &truncated, nullptr, h.vocab_size);
    // A failure here leaves before push_entries, so this call adds no entries for the batch.
    if (st != 0) return st;
    times.decode_us = ggml_time_us() - decode_start;
    push_entries(s, lanes, active, n_active, outputs, truncated, times, h.empty, h.text, s->batch_generated);
    log_batch_times(h.who, n, T_max, kv_cap, t, times);
    return TRANSCRIBE_OK;
}

void store_result(EncDecSession * s, int64_t decode_start, const std::vector<int32_t> & ids,
                  const std::function<std::string(const std::vector<int32_t> &)> & text) {
    // Time and ids are recorded even for an empty decode; the segment, the text and has_result are
    // set only when there is at least one id.
    s->decode_us = ggml_time_us() - decode_start;
    s->generated = ids;
    if (ids.empty()) return;
    std::string joined = text(ids);
    SegmentEntry seg;
    // The segment takes a copy first, because `joined` is moved into s->text afterwards and must
    // not be read after that.
    seg.text = joined;
    s->segments.push_back(std::move(seg));
    s->text = std::move(joined);
    s->kind = 0;
    s->has_result = true;
}

}  // namespace transcribe::encdec
