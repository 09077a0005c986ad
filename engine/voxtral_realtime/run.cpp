// Voxtral real-time sessions and the offline run: the padded clip, log-mel features, the
// whole-clip encoder, the time conditioning, the prompt of special ids, the prefill, and one
// token per audio position through plain steps or verify passes over tokens proposed from the
// history.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "threads.hpp"
#include "voxtral_realtime/voxtral_realtime.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace transcribe::voxtral_realtime {
namespace {

// Turns a clip of samples into text on a Session that keeps its buffers between runs.
// run_batch_sequential calls run for each usable clip, and run calls transcribe, whose stages
// leave their results in the session (mel, audio_embeds with n_audio, ada_scale, kv_cache) for
// later stages to read. The graphs share one cycle: build in a compute context, allocate on the
// scheduler, upload, compute, read back. Outputs have to be read before the next graph takes over
// the scheduler. This flag lets a test force the allocation failure in compute_ada_scale.
std::atomic<bool> g_fail_ada_alloc{false};

// Zeroes the stored keys and values and both counters together. The counters have to agree, as the
// code here always sets them as a pair.
void clear_cache(causal_lm::KvCache & c) {
    ggml_backend_buffer_clear(c.buffer, 0);
    c.n_filled = c.next_row = 0;
}

ggml_fp16_t f16(float v) { return ggml_fp32_to_fp16(v); }

// The mask is added to the attention scores, so 0 leaves a pair alone and minus infinity removes
// it. Row q opens columns 0 to q: for T = 3, row 1 reads 0, 0, -inf.
std::vector<ggml_fp16_t> causal_mask(int32_t T) {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T, f16(0.0f));
    for (int32_t q = 0; q < T; ++q)
        for (int32_t k = q + 1; k < T; ++k) mask[static_cast<size_t>(q) * T + k] = f16(-INFINITY);
    return mask;
}

std::vector<int32_t> iota(int32_t n, int32_t first = 0) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = first + i;
    return v;
}

// Copies raw bytes with no conversion, so T must match the tensor's type and the vector its size:
// int32 for ids and positions, int64 for cache rows, half floats for masks. The tensor needs
// backend memory first, which is why uploads come after lm_alloc.
template <class T>
void upload(ggml_tensor * t, const std::vector<T> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
}

// The decoder cache holds at least `need` rows: 2048, doubled until it covers the need.
transcribe_status grow_cache(Session * s, Model * m, int32_t need) {
    // Growing throws the old rows away without copying them, which works because prefill clears
    // and refills the cache. It must run before a decoder graph is built, since those graphs refer
    // to the cache's tensors.
    causal_lm::KvCache & c = s->kv_cache;
    if (c.buffer != nullptr && c.n_ctx >= need) return TRANSCRIBE_OK;
    // A need of 5000 goes 2048, 4096, 8192. The count is 64-bit so that doubling can pass
    // INT32_MAX and be refused below instead of overflowing.
    int64_t rows = 2048;
    while (rows < need) rows *= 2;
    causal_lm::kv_free(c);
    const HParams & hp = m->hparams;
    if (rows > INT32_MAX ||
        !causal_lm::kv_init(c, m->primary_backend, static_cast<int>(rows), hp.dec_n_kv_heads, hp.dec_head_dim,
                            hp.dec_n_layers, lm_kv_type(s->kv_type))) {
        engine_log(LOG_ERROR, "voxtral_realtime run: KV cache allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

// Fills s->mel with one run of n_frames values for each bin; frames_major turns that around for
// the encoder. The what argument names the caller in the log.
transcribe_status mel_features(Session * s, Model * m, const std::vector<float> & clip, int32_t & n_frames,
                               const char * what) {
    int32_t bins = 0;
    const int64_t t0 = ggml_time_us();
    if (const transcribe_status st =
            m->frontend->compute(clip.data(), clip.size(), s->mel, bins, n_frames, s->n_threads);
        st != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "voxtral_realtime %s: mel compute failed (%s)", what, transcribe_status_str(st));
        return st;
    }
    s->mel_us = ggml_time_us() - t0;
    // The frontend and the encoder read their bin counts from different keys of the file. A
    // difference is therefore a fault of the model file, hence the load error code.
    if (bins != m->hparams.enc_num_mel_bins) {
        engine_log(LOG_ERROR, "voxtral_realtime %s: mel bins %d != %d", what, bins, m->hparams.enc_num_mel_bins);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

// The whole-clip encoder into s->audio_embeds.
transcribe_status encode_clip(Session * s, Model * m, int32_t n_frames, bool dumping) {
    const HParams & hp = m->hparams;
    const int64_t t0 = ggml_time_us();
    if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(new_compute_ctx(s, 64));
    const EncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, hp, n_frames, s->flash_attn_enc);
    if (g.graph == nullptr || g.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, g.graph)) {
        engine_log(LOG_ERROR, "voxtral_realtime run: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The features come out bin by bin, but the graph input wants all bins of a frame side by
    // side.
    std::vector<float> frames(static_cast<size_t>(n_frames) * hp.enc_num_mel_bins);
    frames_major(s->mel, hp.enc_num_mel_bins, n_frames, 0, n_frames, frames.data());
    upload(g.mel_in, frames);
    upload(g.positions, iota(g.T_enc));
    // An encoder position sees itself and the positions just before it, enc_sliding_window in
    // total.
    upload(g.mask, band_mask(g.T_enc, hp.enc_sliding_window));
    if (const int cs = lm_compute(s->sched, s->n_threads, g.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "voxtral_realtime run: encoder compute failed");
        return compute_stage(cs);
    }
    // Dumps read the graph's tensors directly, so they have to happen before another graph is
    // allocated on the same scheduler.
    if (dumping) {
        for (size_t i = 0; i < g.blocks.size(); ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            dump_tensor(name, g.blocks[i], "enc.block");
        }
        dump_tensor("enc.embedder.out", g.embedder_out, "enc");
        dump_tensor("enc.out", g.enc_out, "enc");
        dump_tensor("proj.out", g.proj_out, "proj");
    }
    s->n_audio = g.n_audio;
    // One row of dec_hidden floats for each audio position. The decoder code finds the row of
    // position p at offset p * dec_hidden, so this layout must not change on its own.
    s->audio_embeds.resize(static_cast<size_t>(g.n_audio) * hp.dec_hidden);
    ggml_backend_tensor_get(g.proj_out, s->audio_embeds.data(), 0, s->audio_embeds.size() * sizeof(float));
    s->encode_us = ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

// Prefill of the prompt; the first token from the logits of its last position.
transcribe_status prefill(Session * s, Model * m, const std::vector<int32_t> & prompt, int32_t & first) {
    const HParams & hp = m->hparams;
    const int32_t T = static_cast<int32_t>(prompt.size());
    clear_cache(s->kv_cache);
    ORVI_ENGINE_TRY(new_compute_ctx(s, 64));
    // The last argument asks for logits of the final position alone, which is why one row of
    // dec_vocab_size floats is read below. teacher_forced_dump passes true and reads a row for
    // each position.
    const PrefillGraph g =
        build_prefill_graph(s->compute_ctx, m->weights, hp, s->kv_cache, s->ada_scale, T, s->flash_attn_dec, false);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, g.graph)) {
        engine_log(LOG_ERROR, "voxtral_realtime run: prefill graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    upload(g.input_ids, prompt);
    // Each prompt id is paired with the audio row of the same position. The caller has made sure
    // that T is below n_audio, so these T rows exist.
    ggml_backend_tensor_set(g.audio_in, s->audio_embeds.data(), 0, static_cast<size_t>(T) * hp.dec_hidden * sizeof(float));
    upload(g.positions, iota(T));
    upload(g.mask, causal_mask(T));
    if (const int cs = lm_compute(s->sched, s->n_threads, g.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "voxtral_realtime run: prefill compute failed");
        return compute_stage(cs);
    }
    // Rows 0 to T - 1 are now filled, and the first decoding step writes row T.
    s->kv_cache.n_filled = s->kv_cache.next_row = T;
    std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    first = argmax(logits);
    return TRANSCRIBE_OK;
}

// Decodes one token per audio position with a graph that is built and allocated once and then
// rerun with new inputs. It expects a fresh compute context and a cache that prefill has just
// filled.
transcribe_status step_loop(Session * s, Model * m, int32_t T, int32_t first, std::vector<int32_t> & out) {
    const HParams & hp = m->hparams;
    const int32_t K = s->n_audio;
    const StepGraph g = build_step_graph(s->compute_ctx, m->weights, hp, s->kv_cache, s->ada_scale, K, s->flash_attn_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, g.graph)) {
        engine_log(LOG_ERROR, "voxtral_realtime run: step graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Set once here because the loop calls the scheduler directly, without lm_compute and its
    // thread argument.
    set_backend_threads(s->sched, s->n_threads);
    // One column for each cache row the graph can see. The prompt's rows start open, and each step
    // opens its own row just before it is computed.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(K), f16(-INFINITY));
    for (int32_t i = 0; i < T; ++i) mask[static_cast<size_t>(i)] = f16(0.0f);
    int32_t last = first;
    const size_t H = static_cast<size_t>(hp.dec_hidden);
    // Step p feeds the token predicted at p - 1 together with audio row p, and stores its keys and
    // values in cache row p. With T = 40 and 100 audio positions it runs for p = 40 to 99, at most
    // 60 tokens after the first.
    for (int32_t p = T; p < s->n_audio; ++p) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        const int64_t row = p;
        mask[static_cast<size_t>(p)] = f16(0.0f);
        ggml_backend_tensor_set(g.input_id, &last, 0, sizeof last);
        ggml_backend_tensor_set(g.audio_in, s->audio_embeds.data() + static_cast<size_t>(p) * H, 0, H * sizeof(float));
        ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        upload(g.mask, mask);
        if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS) {
            engine_log(LOG_ERROR, "voxtral_realtime run: step compute failed");
            return compute_stage(cs);
        }
        ggml_backend_tensor_get(g.argmax, &last, 0, sizeof last);
        s->kv_cache.n_filled = s->kv_cache.next_row = p + 1;
        // End-of-stream is not added to the output here. Its cache row has already been counted,
        // since the step did run.
        if (last == m->eos_id) break;
        out.push_back(last);
    }
    return TRANSCRIBE_OK;
}

// Runs W + 1 positions per pass: the last known token followed by W guesses. The graph predicts a
// successor for each, and a prediction counts only while the guesses fed before it were right. A
// wrong guess therefore costs speed, not correctness, as the tokens kept are the model's own
// predictions.
transcribe_status verify_loop(Session * s, Model * m, const std::vector<int32_t> & prompt, int32_t first, int32_t W,
                              std::vector<int32_t> & out) {
    const HParams & hp = m->hparams;
    const int32_t K = s->n_audio, TV = W + 1, n_audio = s->n_audio;
    const size_t H = static_cast<size_t>(hp.dec_hidden);
    // A pass that starts near the end still reads W + 1 audio rows. Zero rows are added so that
    // this read stays inside the vector; predictions from them are not kept. encode_clip sets the
    // size afresh on the next run.
    s->audio_embeds.resize(s->audio_embeds.size() + static_cast<size_t>(W) * H, 0.0f);
    const VerifyGraph g =
        build_verify_graph(s->compute_ctx, m->weights, hp, s->kv_cache, s->ada_scale, TV, K, s->flash_attn_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, g.graph)) {
        engine_log(LOG_ERROR, "voxtral_realtime run: verify graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    set_backend_threads(s->sched, s->n_threads);
    // An index in history is also the position in the sequence, so history[cur] is last at the top
    // of each pass.
    std::vector<int32_t> history = prompt;
    history.push_back(first);
    std::unordered_map<int32_t, int32_t> seen;
    for (size_t i = 0; i < prompt.size(); ++i) seen[prompt[i]] = static_cast<int32_t>(i);
    int32_t cur = static_cast<int32_t>(prompt.size()), last = first;
    std::vector<int32_t> ids(static_cast<size_t>(TV)), pos(static_cast<size_t>(TV)), pred(static_cast<size_t>(TV));
    std::vector<int64_t> rows(static_cast<size_t>(TV));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(TV) * K);
    while (cur < n_audio) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        // Slots that history cannot fill keep kProposalId. It goes through the embedding table
        // like a real token, which is why load_steps checks it against the vocabulary.
        std::vector<int32_t> proposal(static_cast<size_t>(W), kProposalId);
        if (const auto it = seen.find(last); it != seen.end())
            for (int32_t k = 0; k < W; ++k) {
                const size_t at = static_cast<size_t>(it->second) + 1 + static_cast<size_t>(k);
                if (at < history.size()) proposal[static_cast<size_t>(k)] = history[at];
            }
        for (int32_t r = 0; r < TV; ++r) {
            const size_t ur = static_cast<size_t>(r);
            ids[ur] = r == 0 ? last : proposal[ur - 1];
            pos[ur] = cur + r;
            rows[ur] = cur + r;
            // Positions past the audio have no column of their own, so their rows open all K
            // columns and no more.
            const int32_t open = std::min(cur + r, n_audio - 1);
            for (int32_t c = 0; c < K; ++c) mask[ur * K + c] = f16(c <= open ? 0.0f : -INFINITY);
        }
        upload(g.input_ids, ids);
        ggml_backend_tensor_set(g.audio, s->audio_embeds.data() + static_cast<size_t>(cur) * H, 0,
                                static_cast<size_t>(TV) * H * sizeof(float));
        upload(g.positions, pos);
        upload(g.kv_idx, rows);
        upload(g.mask, mask);
        if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS) {
            engine_log(LOG_ERROR, "voxtral_realtime run: verify compute failed");
            return compute_stage(cs);
        }
        ggml_backend_tensor_get(g.argmax, pred.data(), 0, pred.size() * sizeof(int32_t));
        // a counts the leading guesses that were right. With W = 2, guesses 7, 9 and predictions
        // 7, 4, 5, a is 1: the 7 was right, so the prediction after it, 4, can be used too, while
        // 5 was computed from the wrong 9. The position test stops the count before a row that has
        // no real audio.
        int32_t a = 0;
        while (a < W && proposal[static_cast<size_t>(a)] == pred[static_cast<size_t>(a)] && cur + 2 + a <= n_audio) ++a;
        bool eos = false;
        int32_t committed = 0;
        // There is one more prediction to keep than there are right guesses, because the first
        // comes from a token already known. The example keeps 7 and 4.
        for (int32_t k = 0; k <= a; ++k) {
            const int32_t q = cur + 1 + k;
            // A token at index n_audio is still allowed: it is the prediction made at the last
            // audio position. This gives the same greatest length as step_loop.
            if (q > n_audio) break;
            const int32_t t = pred[static_cast<size_t>(k)];
            // As in step_loop, end-of-stream is left out of the output. Predictions after it are
            // dropped, but tokens kept earlier in the same pass stay.
            if (t == m->eos_id) {
                eos = true;
                break;
            }
            history.push_back(t);
            out.push_back(t);
            seen[t] = q;
            ++committed;
        }
        seen[last] = cur;
        // From cur = 50 with two tokens kept, this gives 53. Row 52 still holds the rejected
        // guess, but the next pass starts at 52 and writes that row again, so nothing has to be
        // cleared.
        s->kv_cache.n_filled = s->kv_cache.next_row = cur + committed + 1;
        if (committed == 0) {
            if (!eos)
                engine_log(LOG_INFO, "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) — breaking",
                           cur, n_audio, pred[0]);
            break;
        }
        // Moves to the newest kept token, which has been predicted but not yet fed to the decoder.
        cur = static_cast<int32_t>(history.size()) - 1;
        last = history.back();
        if (eos) break;
    }
    return TRANSCRIBE_OK;
}

// With dumping on: the whole sequence again, every row's logits, and the decoder's named tensors.
transcribe_status teacher_forced_dump(Session * s, Model * m, const std::vector<int32_t> & prompt,
                                      const std::vector<int32_t> & generated) {
    const HParams & hp = m->hparams;
    const int32_t n = s->n_audio, T = static_cast<int32_t>(prompt.size());
    std::vector<int32_t> ids = prompt;
    ids.insert(ids.end(), generated.begin(), generated.end());
    // Brings the sequence to exactly n ids. A short output is filled up; one that ran to the end
    // is a single id too long, for example 40 + 61 = 101 ids for 100 positions, and loses its
    // last.
    ids.resize(static_cast<size_t>(n), hp.spare_id >= 0 ? hp.spare_id : 11);
    // The decoding rows are overwritten from here on, so the dump can only come after decoding has
    // finished.
    clear_cache(s->kv_cache);
    ORVI_ENGINE_TRY(new_compute_ctx(s, 256));
    const PrefillGraph g =
        build_prefill_graph(s->compute_ctx, m->weights, hp, s->kv_cache, s->ada_scale, n, s->flash_attn_dec, true);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, g.graph)) {
        engine_log(LOG_ERROR, "voxtral_realtime run: tail-forward graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    upload(g.input_ids, ids);
    ggml_backend_tensor_set(g.audio_in, s->audio_embeds.data(), 0, static_cast<size_t>(n) * hp.dec_hidden * sizeof(float));
    upload(g.positions, iota(n));
    upload(g.mask, causal_mask(n));
    if (const int cs = lm_compute(s->sched, s->n_threads, g.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "voxtral_realtime run: teacher-forced dump compute failed");
        return compute_stage(cs);
    }
    dump_tensor("dec.token_emb", g.token_emb, "dec");
    dump_tensor("dec.audio_injected", g.audio_injected, "dec");
    for (ggml_tensor * t : {g.block_first, g.block_mid, g.block_last})
        if (t != nullptr) dump_tensor(ggml_get_name(t), t, "dec");
    dump_tensor("dec.out_before_head", g.out_before_head, "dec");
    const int64_t V = hp.dec_vocab_size;
    std::vector<float> all(static_cast<size_t>(V) * n);
    ggml_backend_tensor_get(g.logits, all.data(), 0, all.size() * sizeof(float));
    const int64_t shape[1] = {V};
    // Row T - 1 is the one that yields the first generated token. Row T + 7 lies eight rows
    // further on and is skipped when the audio ends before it.
    if (T - 1 >= 0 && T - 1 < n) dump_host_f32("dec.logits_raw", all.data() + (T - 1) * V, V, shape, 1, "dec");
    if (T + 7 < n) dump_host_f32("dec.logits_raw.gen8", all.data() + (T + 7) * V, V, shape, 1, "dec");
    return TRANSCRIBE_OK;
}

}  // namespace

// The flag is shared by the whole process, so a test that turns it on has to turn it off again.
void set_ada_alloc_failure_for_tests(bool on) { g_fail_ada_alloc = on; }

bool ensure_scheduler(Session * s, Model * m) { return lm_scheduler(s->sched, m->backend_set); }

// Replaces s->compute_ctx, so a graph built there earlier must be finished with and its results
// copied out.
transcribe_status new_compute_ctx(Session * s, size_t mib) {
    if (recreate_compute_ctx(s->compute_ctx, mib) == TRANSCRIBE_OK) return TRANSCRIBE_OK;
    engine_log(LOG_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Copies count frames from first onwards and swaps the axes. With 128 bins and 100 frames, bin 1
// of frame 2 moves from index 1 * 100 + 2 = 102 to 2 * 128 + 1 = 257. The range first to first +
// count must lie within n_frames, as nothing here checks it.
void frames_major(const std::vector<float> & features, int32_t bins, int32_t n_frames, int32_t first, int32_t count,
                  float * out) {
    for (int32_t t = 0; t < count; ++t)
        for (int32_t b = 0; b < bins; ++b)
            out[static_cast<size_t>(t) * bins + b] = features[static_cast<size_t>(b) * n_frames + first + t];
}

// Causal mask with limited reach: for window 3, row 4 opens columns 2, 3 and 4. A window below 1
// lifts the limit and leaves a plain causal mask.
std::vector<ggml_fp16_t> band_mask(int32_t n, int32_t window) {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n) * n, f16(-INFINITY));
    for (int32_t r = 0; r < n; ++r)
        for (int32_t c = 0; c <= r; ++c)
            if (window < 1 || r - c < window) mask[static_cast<size_t>(r) * n + c] = f16(0.0f);
    return mask;
}

// On a tie the lowest index wins, because the comparison is strict. An empty vector gives 0.
int32_t argmax(const std::vector<float> & v) {
    int32_t best = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] > v[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
    return best;
}

std::vector<float> padded_clip(const HParams & hp, const float * samples, int32_t n, int32_t delay) {
    const int64_t R = samples_per_position(hp);
    // Rounds up so that a part-filled position counts in full. If R is 1280, 16001 samples give
    // (16001 + 1279) / 1280 = 13 positions. The 64-bit cast keeps the sum from overflowing for
    // very long clips.
    const int64_t positions = (static_cast<int64_t>(n) + R - 1) / R;
    std::vector<float> clip(static_cast<size_t>(R * (kLeftPad + positions + delay + kTailPad)), 0.0f);
    // The samples start after kLeftPad positions of silence, matching the kLeftPad pad ids in
    // prompt_ids. The zeros behind them let the delayed tokens for the end of the speech come out.
    std::copy(samples, samples + n, clip.begin() + kLeftPad * R);
    return clip;
}

// The last prompt index is kLeftPad + delay, while the real audio starts at position kLeftPad. The
// first token is thus predicted delay positions after the speech starts, so this length and the
// padding in padded_clip have to change together.
std::vector<int32_t> prompt_ids(const Model & m, int32_t delay) {
    std::vector<int32_t> ids(static_cast<size_t>(1 + kLeftPad + delay), m.pad_id);
    ids[0] = m.bos_id;
    return ids;
}

int32_t speculative_width(const transcribe_run_params & params) {
    // A caller whose struct is shorter than this does not carry the field, so it is not read and
    // the default of 1 applies.
    if (params.struct_size < 60) return 1;
    const int32_t v = params.speculative_tokens;
    // Zero is kept and selects step_loop. A negative value means the default of 1, and 20 is cut
    // to 8, which bounds the extra cache rows and audio rows.
    return v < 0 ? 1 : std::min(v, 8);
}

// Control tokens go before decoding, so the end-of-stream id that transcribe may keep as the first
// token can be dropped here. Text made of whitespace alone becomes an empty string.
std::string tokens_to_text(const Model & m, const std::vector<int32_t> & ids) {
    std::vector<int32_t> kept;
    for (int32_t id : ids)
        if (!m.tok.is_control_token(id)) kept.push_back(id);
    std::string text = m.tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
    const char * ws = " \t\n\v\f\r";
    const size_t a = text.find_first_not_of(ws);
    if (a == std::string::npos) return {};
    return text.substr(a, text.find_last_not_of(ws) - a + 1);
}

// Replaces earlier segments with a single one for the whole text, also when the text is empty. It
// ends at end_ms.
void set_text_result(Session * s, const std::string & text, int64_t end_ms) {
    s->text = text;
    s->kind = 0;
    s->has_result = true;
    s->segments.clear();
    SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = end_ms;
    s->segments.push_back(std::move(seg));
}

// Builds the table of per-layer, per-channel factors that conditions the decoder on the delay. It
// depends only on the weights and the delay, so a session computes it again only when the delay
// changes.
transcribe_status compute_ada_scale(Session * s, Model * m, int32_t delay) {
    if (s->ada_scale != nullptr && s->ada_delay == delay) return TRANSCRIBE_OK;
    const HParams & hp = m->hparams;
    const int64_t H = hp.dec_hidden, L = hp.dec_n_layers, half = hp.embed_dim / 2;
    std::vector<float> freq(static_cast<size_t>(half));
    ggml_backend_tensor_get(m->weights.inv_freq, freq.data(), 0, freq.size() * sizeof(float));
    std::vector<float> t(static_cast<size_t>(H), 0.0f);
    // Cosines fill the first half of the time vector and sines the second. A delay of 0 gives ones
    // followed by zeros.
    for (int64_t i = 0; i < half; ++i) {
        const double a = static_cast<double>(delay) * static_cast<double>(freq[static_cast<size_t>(i)]);
        t[static_cast<size_t>(i)] = static_cast<float>(std::cos(a));
        t[static_cast<size_t>(half + i)] = static_cast<float>(std::sin(a));
    }
    // ada_scale points into s->ada, so both are reset together before the work starts. If a later
    // step fails, the session holds no stale pointer and the next call computes the table again.
    release_ctx_and_buffer(s->ada);
    s->ada_scale = nullptr;
    s->ada_delay = -1;
    // Room for the description of a single tensor. With no_alloc set, the data goes into the
    // backend buffer allocated below, so a second tensor would need a larger size here.
    ggml_init_params ip{ggml_tensor_overhead() + 256, nullptr, true};
    s->ada.ctx = ggml_init(ip);
    if (s->ada.ctx == nullptr) {
        engine_log(LOG_ERROR, "voxtral_realtime: ada-scale context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_tensor * scale = ggml_new_tensor_2d(s->ada.ctx, GGML_TYPE_F32, H, L);
    ggml_set_name(scale, "ada.scale_all");
    s->ada.buffer = ggml_backend_alloc_ctx_tensors(s->ada.ctx, m->primary_backend);
    if (s->ada.buffer == nullptr) {
        release_ctx_and_buffer(s->ada);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_context * ctx = nullptr;
    if (recreate_compute_ctx(ctx, 16) != TRANSCRIBE_OK) {
        release_ctx_and_buffer(s->ada);
        engine_log(LOG_ERROR, "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Frees the scratch context on each return from here on. It is separate from s->compute_ctx,
    // which this function leaves alone.
    const std::unique_ptr<ggml_context, void (*)(ggml_context *)> guard(ctx, ggml_free);
    ggml_tensor * in = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H), "ada.t");
    ggml_tensor * all = nullptr;
    for (int64_t l = 0; l < L; ++l) {
        const DecoderLayer & dl = m->weights.dec_layers[static_cast<size_t>(l)];
        ggml_tensor * a = graph_linear(ctx, dl.ada_2, nullptr, ggml_gelu_erf(ctx, graph_linear(ctx, dl.ada_1, nullptr, in)));
        a = ggml_reshape_2d(ctx, a, H, 1);
        // Each layer adds one column of H values, so after L layers the result has the H by L
        // shape of the stored table.
        all = all == nullptr ? a : ggml_concat(ctx, all, a, 1);
    }
    all = ggml_cont(ctx, all);
    ggml_set_output(all);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 2048, false);
    ggml_build_forward_expand(gf, all);
    if (!ensure_scheduler(s, m)) {
        release_ctx_and_buffer(s->ada);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The test flag takes the same path as a real failure and skips lm_alloc altogether.
    if (g_fail_ada_alloc || !lm_alloc(s->sched, gf)) {
        release_ctx_and_buffer(s->ada);
        engine_log(LOG_ERROR, "voxtral_realtime: ada-scale graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    upload(in, t);
    if (const int cs = lm_compute(s->sched, s->n_threads, gf); cs != GGML_STATUS_SUCCESS) {
        release_ctx_and_buffer(s->ada);
        return compute_stage(cs);
    }
    std::vector<float> a(static_cast<size_t>(H * L)), norm(static_cast<size_t>(H));
    ggml_backend_tensor_get(all, a.data(), 0, a.size() * sizeof(float));
    // The layer's FFN norm weight is multiplied in, so the table holds both factors at once: an
    // output of 0.25 with a norm weight of 0.8 gives (1 + 0.25) * 0.8 = 1.0. The weights are
    // fetched through the backend because they may not be in host memory.
    for (int64_t l = 0; l < L; ++l) {
        ggml_backend_tensor_get(m->weights.dec_layers[static_cast<size_t>(l)].lm.norm_ffn, norm.data(), 0,
                                norm.size() * sizeof(float));
        for (int64_t j = 0; j < H; ++j) a[static_cast<size_t>(l * H + j)] = (1.0f + a[static_cast<size_t>(l * H + j)]) * norm[static_cast<size_t>(j)];
    }
    ggml_backend_tensor_set(scale, a.data(), 0, a.size() * sizeof(float));
    // Published only after the upload, so a set ada_scale always means a complete table for
    // ada_delay. The counter goes up for real computations, not for reuse.
    s->ada_scale = scale;
    s->ada_delay = delay;
    ++s->ada_computations;
    return TRANSCRIBE_OK;
}

transcribe_status transcribe(Session * s, Model * m, const float * samples, int32_t n, int32_t delay, bool dumping,
                             int32_t n_spec, std::string & text) {
    if (!m->frontend.has_value()) {
        engine_log(LOG_ERROR, "voxtral_realtime run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const HParams & hp = m->hparams;
    const std::vector<float> clip = padded_clip(hp, samples, n, delay);
    int32_t n_frames = 0;
    ORVI_ENGINE_TRY(mel_features(s, m, clip, n_frames, "run"));
    if (dumping) {
        const int64_t shape[2] = {hp.enc_num_mel_bins, n_frames};
        dump_host_f32("enc.mel.in", s->mel.data(), static_cast<int64_t>(s->mel.size()), shape, 2, "frontend.mel");
    }
    ORVI_ENGINE_TRY(encode_clip(s, m, n_frames, dumping));
    ORVI_ENGINE_TRY(compute_ada_scale(s, m, delay));
    const std::vector<int32_t> prompt = prompt_ids(*m, delay);
    const int32_t T = static_cast<int32_t>(prompt.size());
    // Prefill reads T audio rows, and decoding needs at least one position beyond them.
    if (T >= s->n_audio) {
        engine_log(LOG_ERROR, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", T, s->n_audio);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // The longest sequence has n_audio + 1 tokens, one more than the audio positions, because the
    // last position still predicts one. The check comes before the cache grows, so a clip that is
    // too long costs no decoder memory.
    if (static_cast<int64_t>(s->n_audio) + 1 > hp.dec_max_position) {
        engine_log(LOG_ERROR,
                   "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
                   "transcribe_capabilities.max_audio_ms.",
                   s->n_audio + 1, hp.dec_max_position);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    // Verify passes write beyond the audio. With 100 positions and 8 guesses, a pass starting at
    // 99 uses rows 99 to 107 and needs 108 rows; 109 are asked for.
    ORVI_ENGINE_TRY(grow_cache(s, m, s->n_audio + 1 + std::max(n_spec, 0)));
    const int64_t t0 = ggml_time_us();
    int32_t first = 0;
    ORVI_ENGINE_TRY(prefill(s, m, prompt, first));
    // The first token is kept even when it is end-of-stream (whatever the tokenizer calls it),
    // which ends the utterance there.
    s->generated.assign(1, first);
    if (first != m->eos_id) {
        // The prefill graph is no longer needed, as its logits were copied out. Both loops build
        // their graph in this new context.
        ORVI_ENGINE_TRY(new_compute_ctx(s, 128));
        if (n_spec == 0) {
            ORVI_ENGINE_TRY(step_loop(s, m, T, first, s->generated));
        } else {
            ORVI_ENGINE_TRY(verify_loop(s, m, prompt, first, n_spec, s->generated));
        }
    }
    s->decode_us = ggml_time_us() - t0;
    // Runs after decode_us is taken, so the extra pass does not count as decoding time.
    if (dumping) ORVI_ENGINE_TRY(teacher_forced_dump(s, m, prompt, s->generated));
    text = tokens_to_text(*m, s->generated);
    return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params) {
    // The casts give null for a session or model of another family, which is then refused with the
    // other bad arguments.
    auto * s = dynamic_cast<Session *>(session);
    auto * m = s != nullptr ? dynamic_cast<Model *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples < 1 || m == nullptr || m->backend_set.backends.empty())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t n_spec = speculative_width(params);
    dump_init();
    std::string text;
    ORVI_ENGINE_TRY(transcribe(s, m, samples, n_samples, m->hparams.default_num_delay_tokens, dump_enabled(), n_spec, text));
    const int32_t rate = m->hparams.sample_rate > 0 ? m->hparams.sample_rate : 16000;
    // The end time comes from the caller's samples without the padding: 24000 samples at 16000 Hz
    // give 1500 ms. The product is 64-bit because 32 bits would overflow after about 134 seconds
    // at that rate.
    set_text_result(s, text, static_cast<int64_t>(n_samples) * 1000 / rate);
    return TRANSCRIBE_OK;
}

// A clip that fails gets an entry with its own status and the batch goes on, so TRANSCRIBE_OK does
// not mean that each clip worked. An abort seen between clips ends the batch and leaves the
// entries made so far.
transcribe_status run_batch_sequential(Session * s, const float * const * samples, const int32_t * n_samples,
                                       int32_t n, const transcribe_run_params & params) {
    s->batch_generated.assign(static_cast<size_t>(n), {});
    for (int32_t i = 0; i < n; ++i) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        // Cleared before each clip so that a failing one cannot show the text of the clip before
        // it.
        clear_session_result(s);
        transcribe_status st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
        if (samples[i] != nullptr && n_samples[i] > 0) st = run(s, samples[i], n_samples[i], params);
        BatchResult entry = empty_entry(st);
        if (st == TRANSCRIBE_OK) {
            snapshot_batch_result(s, entry, st);
            s->batch_generated[static_cast<size_t>(i)] = s->generated;
        }
        s->batch_results.push_back(std::move(entry));
    }
    return TRANSCRIBE_OK;
}

// Adds one entry without text for each status, in order. statuses must hold at least n values.
void push_status_results(int32_t n, const std::vector<int32_t> & statuses, Session * s) {
    for (int32_t i = 0; i < n; ++i) s->batch_results.push_back(empty_entry(statuses[static_cast<size_t>(i)]));
}

// Moves the newest keep rows of each layer to the front: with current 10 and keep 6, rows 4 to 9
// become rows 0 to 5. Nothing moves when all rows fit within keep. The ring's counters are not
// touched, so the caller has to set them.
void shift_encoder_kv(causal_lm::KvCache & ring, const Model & m, int32_t keep, int32_t current) {
    const HParams & hp = m.hparams;
    const size_t row = static_cast<size_t>(hp.enc_n_heads) * hp.enc_head_dim * ggml_element_size(ring.k);
    if (keep <= 0 || current - keep <= 0) return;
    // The rows pass through a host buffer, so it does not matter that the old and new places can
    // overlap.
    std::vector<uint8_t> buf(row * static_cast<size_t>(keep));
    for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
        // Layers lie one after another, n_ctx rows each. The row size is taken from k and used for
        // v as well, so both must have the same element type and width.
        const size_t base = static_cast<size_t>(l) * static_cast<size_t>(ring.n_ctx) * row;
        for (ggml_tensor * t : {ring.k, ring.v}) {
            ggml_backend_tensor_get(t, buf.data(), base + static_cast<size_t>(current - keep) * row, buf.size());
            ggml_backend_tensor_set(t, buf.data(), base, buf.size());
        }
    }
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    if (model == nullptr || out == nullptr || model->descriptor != &descriptor())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto * m = dynamic_cast<Model *>(model);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<Session>(model);
    s->n_threads = params.n_threads;
    s->kv_type = params.kv_type;
    // n_ctx is read only if the caller's struct is long enough to hold it, and is otherwise 0.
    s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
    s->flash_attn_enc = true;
    s->flash_attn_dec = true;
    flash_attn_override(s->flash_attn_enc, s->flash_attn_dec);
    const HParams & hp = m->hparams;
    // Starts with the same 2048 rows as grow_cache, which replaces the cache when a clip needs
    // more. Until release, the unique_ptr owns the session, so a failure here destroys it and
    // leaves *out untouched.
    if (!causal_lm::kv_init(s->kv_cache, m->primary_backend, 2048, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                            lm_kv_type(s->kv_type))) {
        engine_log(LOG_ERROR, "voxtral_realtime init_context: KV cache allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    *out = s.release();
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
