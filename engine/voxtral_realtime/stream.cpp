// Voxtral real-time streams: the clip of the offline run read as a growing line of samples. Each
// processing step recomputes log-mel features from four frames before the first unused one,
// runs the stem over the new frames with its two small caches, the encoder layers in chunks
// whose keys and values stay in a ring, and the decoder one position at a time over a ring of
// the last decoder.sliding_window positions. Nothing is committed before its stage succeeded:
// a failed or aborted step leaves the stream where the next push can go on without losing audio.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "threads.hpp"
#include "voxtral_realtime/voxtral_realtime.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace transcribe::voxtral_realtime {
namespace {

// A null session or one belonging to another engine family comes back as nullptr from the
// dynamic_cast, so the public entry points test the result instead of the argument.
Session * session_of(transcribe_session * s) { return dynamic_cast<Session *>(s); }

// Returns nullptr for a null model, a model of another family or one whose backend set is empty.
// The const is cast away because the entry points receive a const model while the stages below
// take a mutable one.
Model * loaded(const transcribe_model * model) {
    auto * m = dynamic_cast<const Model *>(model);
    if (m == nullptr || m->backend_set.backends.empty()) return nullptr;
    return const_cast<Model *>(m);
}

// Validates the optional extension block and hands it back typed. An absent block is accepted and
// leaves ext null, so callers must test ext before reading it. The delay may be -1 (use the
// model's default), 1 to 15, or 30; 0 and 16, for example, are rejected. For step_interval_ms, -1
// likewise selects the default.
transcribe_status check_block(const void * block, const StreamExt *& ext) {
    ext = nullptr;
    ORVI_ENGINE_TRY(check_struct_size(block, TRANSCRIBE_TAG_VRST, sizeof(StreamExt)));
    ext = static_cast<const StreamExt *>(block);
    if (ext == nullptr) return TRANSCRIBE_OK;
    const int32_t d = ext->num_delay_tokens;
    if (!(d == -1 || (d >= 1 && d <= 15) || d == 30) || ext->step_interval_ms < -1)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return TRANSCRIBE_OK;
}

transcribe_status not_begun(const char * op) {
    engine_log(LOG_ERROR, "voxtral_realtime %s: no stream has begun on this session (call stream_begin first)", op);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

// The result is used as a divisor, so a missing or zero sample rate must still give at least 1.
int32_t rate_of(const HParams & hp) { return hp.sample_rate >= 2 ? hp.sample_rate : 1; }

// Resets positions, buffers and results, but leaves delay, step_ms, the timers, the two stem
// caches and the encoder ring's memory alone; stream_begin and stream_reset handle those
// themselves. Setting enc_ring_fill to 0 is enough to forget old encoder keys, because run_encoder
// reads no row beyond the filled ones and those it is writing.
void clear_state(StreamState & st) {
    st.pcm.clear();
    st.pcm_at_step = 0;
    st.enc_ring_fill = st.enc_ring_base = st.enc_pos_next = 0;
    st.mel_frames_done = 0;
    st.stem_pending.clear();
    st.pcm_origin = 0;
    st.embeds_origin = 0;
    st.embeds.clear();
    st.n_audio = 0;
    st.prefilled = false;
    st.dec_pos = st.last_token = 0;
    st.eos = false;
    st.tokens.clear();
    // -1 means the final length is not known yet; run_steps then falls back to n_audio.
    st.final_n_audio = -1;
    st.logits_prefill.clear();
    st.logits_gen8.clear();
}

// Allocates the graph on the session's scheduler, uploads its inputs and computes it.
bool run_stream_graph(Session * s, Model * m, ggml_cgraph * gf, const std::function<void()> & upload,
                      int64_t * compute_us) {
    if (!ensure_scheduler(s, m)) return false;
    // Allocation has to come before upload(), since the input tensors have no backend memory to
    // write into until the scheduler has placed the graph.
    if (!lm_alloc(s->sched, gf)) {
        engine_log(LOG_ERROR, "voxtral_realtime: stream graph allocation failed — out of memory.");
        return false;
    }
    upload();
    set_backend_threads(s->sched, s->n_threads);
    const int64_t t0 = ggml_time_us();
    const bool ok = ggml_backend_sched_graph_compute(s->sched, gf) == GGML_STATUS_SUCCESS;
    if (compute_us != nullptr) *compute_us = ggml_time_us() - t0;
    return ok;
}

// The stem over n_new_mel new frames of the mel buffer (starting at `first`); its output joins
// the pending stem frames and the caches move on only when the graph ran.
transcribe_status run_stem(Session * s, Model * m, int32_t first, int32_t n_new_mel, int32_t n_frames) {
    StreamState & st = s->stream_st;
    const HParams & hp = m->hparams;
    const int32_t M = hp.enc_num_mel_bins, D = hp.enc_d_model;
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    const int64_t t0 = ggml_time_us();
    ORVI_ENGINE_TRY(new_compute_ctx(s, 64));
    const EmbedderChunkGraph g = build_embedder_chunk_graph(s->compute_ctx, m->weights, hp, n_new_mel);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<float> chunk(static_cast<size_t>(n_new_mel) * M);
    // The new frames are copied out with their bins side by side, one frame after another. That
    // layout also lets the last 2 * M floats of chunk serve as the next conv0 cache.
    frames_major(s->mel, M, n_frames, first, n_new_mel, chunk.data());
    const bool ok = run_stream_graph(s, m, g.graph, [&] {
        ggml_backend_tensor_set(g.mel_in, chunk.data(), 0, chunk.size() * sizeof(float));
        ggml_backend_tensor_set(g.conv0_cache, st.conv0_cache.data(), 0, st.conv0_cache.size() * sizeof(float));
        ggml_backend_tensor_set(g.conv1_cache, st.conv1_cache.data(), 0, st.conv1_cache.size() * sizeof(float));
    }, nullptr);
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    const size_t n_out = static_cast<size_t>(g.n_out) * D;
    // Appending matters: frames from an earlier step may still be pending if the encoder stopped
    // before taking them, and they must stay ahead of the new ones.
    const size_t at = st.stem_pending.size();
    st.stem_pending.resize(at + n_out);
    ggml_backend_tensor_get(g.out, st.stem_pending.data() + at, 0, n_out * sizeof(float));
    // Needs at least two new frames. The caller guarantees this by passing a positive multiple of
    // 2 * downsample_factor.
    std::copy(chunk.end() - 2 * M, chunk.end(), st.conv0_cache.begin());
    ggml_backend_tensor_get(g.conv1_next, st.conv1_cache.data(), 0, st.conv1_cache.size() * sizeof(float));
    // From here on these mel frames count as consumed, so a later encoder or decoder failure does
    // not send them through the stem a second time.
    st.mel_frames_done += n_new_mel;
    st.conv_us += ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

// Encodes the pending stem frames in chunks; each chunk that ran is taken off the pending list.
transcribe_status run_encoder(Session * s, Model * m) {
    StreamState & st = s->stream_st;
    const HParams & hp = m->hparams;
    const int32_t D = hp.enc_d_model, H = hp.dec_hidden, Wenc = hp.enc_sliding_window;
    const int64_t t0 = ggml_time_us();
    // One pass handles at most kEncChunk frames, and the abort flag is tested between passes. The
    // ring satisfies enc_pos_next == enc_ring_base + enc_ring_fill throughout: base is the
    // absolute position of row 0 and fill is the number of valid rows.
    while (!st.stem_pending.empty()) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        const int32_t m_frames = static_cast<int32_t>(st.stem_pending.size() / static_cast<size_t>(D));
        const int32_t n_new = std::min(m_frames, kEncChunk);
        causal_lm::KvCache & ring = st.enc_kv_ring;
        // Makes room by moving the newest rows to the front. With 105 rows, Wenc = 60, fill = 100
        // and 10 new frames, 60 rows are kept, base grows by 40 and fill becomes 60, so base +
        // fill is still 100. Base and fill are updated together with the shift, so the ring stays
        // consistent even if the graph below fails.
        if (st.enc_ring_fill + n_new > ring.n_ctx) {
            const int32_t keep = std::min(Wenc, st.enc_ring_fill);
            shift_encoder_kv(ring, *m, keep, st.enc_ring_fill);
            st.enc_ring_base += st.enc_ring_fill - keep;
            st.enc_ring_fill = keep;
        }
        // A new frame may see itself and the Wenc - 1 frames before it, so older rows are left out
        // of the read. With fill = 60, Wenc = 60 and 10 new frames, reading starts at row 1 and
        // covers 69 rows, the last 10 being those this graph writes.
        const int32_t read_start = std::max(st.enc_ring_fill - Wenc + 1, 0);
        const int32_t read_len = st.enc_ring_fill + n_new - read_start;
        ORVI_ENGINE_TRY(new_compute_ctx(s, 256));
        const EncoderChunkGraph g = build_encoder_chunk_graph(s->compute_ctx, m->weights, hp, ring, n_new,
                                                              st.enc_ring_fill, read_start, read_len, s->flash_attn_enc);
        if (g.graph == nullptr || g.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        std::vector<int32_t> pos(static_cast<size_t>(n_new));
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(read_len) * n_new);
        for (int32_t i = 0; i < n_new; ++i) {
            const int32_t q = st.enc_pos_next + i;
            pos[static_cast<size_t>(i)] = q;
            for (int32_t c = 0; c < read_len; ++c) {
                // Ring columns are turned back into absolute positions before comparing. A column
                // is open when it is not in the future and lies less than Wenc behind the query:
                // with Wenc = 60 and q = 100, keys 41 to 100 are open.
                const int32_t k = st.enc_ring_base + read_start + c;
                mask[static_cast<size_t>(i) * read_len + c] = ggml_fp32_to_fp16(q - k >= 0 && q - k < Wenc ? 0.0f : -INFINITY);
            }
        }
        int64_t compute_us = 0;
        const bool ok = run_stream_graph(s, m, g.graph, [&] {
            ggml_backend_tensor_set(g.embed_in, st.stem_pending.data(), 0, static_cast<size_t>(n_new) * D * sizeof(float));
            ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        }, &compute_us);
        st.enc_compute_us += compute_us;
        if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
        const size_t rows = static_cast<size_t>(g.n_audio) * H;
        // n_audio counts from the start of the stream while embeds may have lost its front, so the
        // write offset is taken relative to embeds_origin.
        const size_t at = static_cast<size_t>(st.n_audio - st.embeds_origin) * H;
        st.embeds.resize(at + rows);
        ggml_backend_tensor_get(g.proj_out, st.embeds.data() + at, 0, rows * sizeof(float));
        st.stem_pending.erase(st.stem_pending.begin(), st.stem_pending.begin() + static_cast<std::ptrdiff_t>(n_new) * D);
        // Fill moves only after a successful run. A chunk that failed partway is retried at the
        // same rows and overwrites whatever it had left there.
        st.enc_ring_fill += n_new;
        st.enc_pos_next += n_new;
        st.n_audio += g.n_audio;
    }
    st.enc_us += ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

// Runs the whole prompt in one graph and picks the first token. The caller must have at least T
// audio positions ready, and embeds must still begin at position 0; that holds because nothing is
// dropped from it until dec_pos moves, which first happens here.
transcribe_status run_prefill(Session * s, Model * m, bool dumping) {
    StreamState & st = s->stream_st;
    const HParams & hp = m->hparams;
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    causal_lm::KvCache & c = s->kv_cache;
    // The cache belongs to the session and may hold rows from an earlier use, so prefill starts
    // from an empty one. This also makes a repeated attempt after a failure start from the same
    // state.
    ggml_backend_buffer_clear(c.buffer, 0);
    c.n_filled = c.next_row = 0;
    const std::vector<int32_t> prompt = prompt_ids(*m, st.delay);
    const int32_t T = static_cast<int32_t>(prompt.size());
    ORVI_ENGINE_TRY(new_compute_ctx(s, 64));
    const PrefillGraph g = build_prefill_graph(s->compute_ctx, m->weights, hp, c, s->ada_scale, T, s->flash_attn_dec, false);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<int32_t> pos(static_cast<size_t>(T));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    for (int32_t r = 0; r < T; ++r) {
        pos[static_cast<size_t>(r)] = r;
        // Lower-triangular mask: row r opens keys 0 to r, so with T = 3 the middle row opens keys
        // 0 and 1 and closes key 2.
        for (int32_t k = 0; k < T; ++k) mask[static_cast<size_t>(r) * T + k] = ggml_fp32_to_fp16(k <= r ? 0.0f : -INFINITY);
    }
    const bool ok = run_stream_graph(s, m, g.graph, [&] {
        ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio_in, st.embeds.data(), 0, static_cast<size_t>(T) * hp.dec_hidden * sizeof(float));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }, nullptr);
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    c.n_filled = c.next_row = T;
    std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    if (dumping) st.logits_prefill = logits;
    const int32_t first = argmax(logits);
    // Kept as the offline run keeps it; end-of-stream ends the stream as it ends that run.
    st.tokens.push_back(first);
    if (first == m->eos_id) st.eos = true;
    st.last_token = first;
    st.dec_pos = T;
    st.prefilled = true;
    return TRANSCRIBE_OK;
}

// Builds and allocates the one-token graph once, then reuses it for the positions that already
// have audio, changing only its inputs. State is committed after each position, so an abort
// between two tokens resumes at dec_pos.
transcribe_status run_steps(Session * s, Model * m, bool finishing, bool dumping) {
    StreamState & st = s->stream_st;
    const HParams & hp = m->hparams;
    causal_lm::KvCache & c = s->kv_cache;
    const int32_t K = c.n_ctx, H = hp.dec_hidden;
    // The attention window cannot exceed the ring; a window below 1 in the model means the whole
    // ring is used.
    const int32_t window = hp.dec_sliding_window >= 1 ? std::min(hp.dec_sliding_window, K) : K;
    ORVI_ENGINE_TRY(new_compute_ctx(s, 64));
    const StepGraph g = build_step_graph(s->compute_ctx, m->weights, hp, c, s->ada_scale, K, s->flash_attn_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!lm_alloc(s->sched, g.graph)) {
        engine_log(LOG_ERROR, "voxtral_realtime: stream step graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    set_backend_threads(s->sched, s->n_threads);
    // While finishing, final_n_audio caps the positions at the length derived from the padded
    // audio, so decoding does not run past it.
    const int32_t avail = finishing && st.final_n_audio >= 0 ? std::min(st.final_n_audio, st.n_audio) : st.n_audio;
    const int32_t stop = std::min(hp.dec_max_position, avail);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(K));
    // The prompt fills positions 0 to T - 1 with T = 1 + kLeftPad + delay, so T + 7 is the eighth
    // position decoded after it. Its logits are kept for the dumps.
    const int32_t gen8 = 1 + kLeftPad + st.delay + 7;
    while (!st.eos && st.dec_pos < stop) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        const int32_t p = st.dec_pos;
        // Rows wrap around the ring while the position input stays absolute. With K = 8, window =
        // 4 and p = 9, the new key goes to row 1 and the open keys 6, 7, 8, 9 sit in rows 6, 7, 0
        // and 1. The mask is refilled each time because the open rows move with p.
        const int64_t row = p % K;
        std::fill(mask.begin(), mask.end(), ggml_fp32_to_fp16(-INFINITY));
        for (int32_t k = std::max(0, p - window + 1); k <= p; ++k) mask[static_cast<size_t>(k % K)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.input_id, &st.last_token, 0, sizeof st.last_token);
        // The audio row is found relative to embeds_origin, which never passes dec_pos, so the
        // offset cannot go negative.
        ggml_backend_tensor_set(g.audio_in, st.embeds.data() + static_cast<size_t>(p - st.embeds_origin) * H, 0,
                                static_cast<size_t>(H) * sizeof(float));
        ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS)
            return compute_stage(cs);
        if (dumping && p == gen8) {
            st.logits_gen8.resize(static_cast<size_t>(hp.dec_vocab_size));
            ggml_backend_tensor_get(g.logits, st.logits_gen8.data(), 0, st.logits_gen8.size() * sizeof(float));
        }
        int32_t token = 0;
        ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
        st.last_token = token;
        st.dec_pos = p + 1;
        c.n_filled = std::min(K, p + 2);
        c.next_row = (p + 1) % K;
        // End-of-stream met here stops the loop without joining the tokens, unlike the first token
        // picked in run_prefill.
        if (token == m->eos_id) st.eos = true;
        else st.tokens.push_back(token);
    }
    // Warns when the model's context cap, not a lack of audio, stopped decoding. The truncated
    // flag keeps later steps from repeating the warning.
    if (hp.dec_max_position < avail && !st.eos && st.dec_pos >= stop && !s->truncated) {
        s->truncated = true;
        engine_log(LOG_WARN,
                   "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript "
                   "may be incomplete.",
                   hp.dec_max_position);
    }
    return TRANSCRIBE_OK;
}

// The stage times are held in microseconds and printed in milliseconds. Overhead is the encoder's
// wall time minus its graph compute time, so it covers graph building, masks, transfers and ring
// shifts.
void timing_report(const Session * s, const Model * m) {
    const StreamState & st = s->stream_st;
    const double mel = st.mel_us / 1000.0, conv = st.conv_us / 1000.0, enc = st.enc_us / 1000.0, dec = st.dec_us / 1000.0;
    const double compute = st.enc_compute_us / 1000.0, sum = mel + conv + enc + dec;
    auto share = [&](double v) { return sum > 0 ? v * 100.0 / sum : 0.0; };
    engine_log(LOG_DEBUG,
               "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
               "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
               mel, share(mel), conv, share(conv), enc, share(enc), compute, enc - compute, dec, share(dec), sum);
    const int32_t rate = rate_of(m->hparams);
    engine_log(LOG_DEBUG, "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
               st.pcm.size(), static_cast<double>(st.pcm.size()) / rate,
               st.embeds.size() / static_cast<size_t>(std::max(m->hparams.dec_hidden, 1)), st.n_audio);
}

// The embeddings can be dumped in full because stream_step drops none of them while dumping is
// enabled.
void final_dumps(const Session * s, const Model * m) {
    const StreamState & st = s->stream_st;
    const HParams & hp = m->hparams;
    if (st.n_audio > 0) {
        const int64_t shape[2] = {hp.dec_hidden, static_cast<int64_t>(st.embeds.size() / static_cast<size_t>(hp.dec_hidden))};
        dump_host_f32("proj.out", st.embeds.data(), static_cast<int64_t>(st.embeds.size()), shape, 2, "proj");
    }
    const int64_t v[1] = {hp.dec_vocab_size};
    if (!st.logits_prefill.empty())
        dump_host_f32("stream.logits_raw", st.logits_prefill.data(), v[0], v, 1, "stream");
    if (!st.logits_gen8.empty()) dump_host_f32("stream.logits_raw.gen8", st.logits_gen8.data(), v[0], v, 1, "stream");
}

// One processing step (finishing: the end of the audio is padded and every position decoded).
transcribe_status stream_step(Session * s, Model * m, bool finishing, uint8_t * text_changed) {
    // Cleared first, so the early returns below report no change. They return OK because too
    // little audio is a normal state: the samples stay buffered for a later step.
    if (text_changed != nullptr) *text_changed = 0;
    StreamState & st = s->stream_st;
    const bool dumping = dump_enabled();
    const std::string before = s->text;
    if (!m->frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (st.pcm.empty() && !finishing) return TRANSCRIBE_OK;
    const HParams & hp = m->hparams;
    // Positions below lie on a padded timeline: Y zero samples, then the X samples received so
    // far, then the tail when finishing. R is the number of samples behind one decoder position.
    const int64_t hop = hp.hop_length, win = hp.win_length, R = samples_per_position(hp), Y = kLeftPad * R;
    const int32_t ds = hp.downsample_factor;
    const int64_t X = st.pcm_origin + static_cast<int64_t>(st.pcm.size());
    // Four already consumed frames are recomputed as left context. With 40 frames done, w0 is 36
    // and the first new frame sits at index 4 of the fresh mel; at the start both are 0.
    const int32_t w0 = std::max(st.mel_frames_done - 4, 0);
    const int64_t Z = static_cast<int64_t>(w0) * hop;
    // Finishing rounds the audio up to whole positions and adds delay + kTailPad positions of
    // silence. With R = 1280, for example, 3000 samples round up to 3 positions, or 3840 samples,
    // before that tail.
    const int64_t E = finishing ? Y + R * ((X + R - 1) / R + st.delay + kTailPad) : X + Y;
    if (E <= Z) return TRANSCRIBE_OK;
    std::vector<float> buffer(static_cast<size_t>(E - Z), 0.0f);
    // Copies just the part that overlaps real audio; the left padding and the tail keep the zeros
    // the buffer was created with.
    for (int64_t v = std::max(Z, Y); v < std::min(X + Y, E); ++v)
        buffer[static_cast<size_t>(v - Z)] = st.pcm[static_cast<size_t>(v - Y - st.pcm_origin)];
    // Samples before Z can go now that they are no longer needed: mel_frames_done never moves back
    // within a stream, so later windows start at Z or after. pcm_origin advances by the same
    // amount, which keeps X, the total received, unchanged.
    if (Z > st.pcm_origin + Y) {
        const int64_t cut = std::min<int64_t>(Z - Y - st.pcm_origin, static_cast<int64_t>(st.pcm.size()));
        st.pcm.erase(st.pcm.begin(), st.pcm.begin() + cut);
        st.pcm_origin += cut;
    }
    int32_t bins = 0, n_frames = 0;
    const int64_t t_mel = ggml_time_us();
    ORVI_ENGINE_TRY(m->frontend->compute(buffer.data(), buffer.size(), s->mel, bins, n_frames, s->n_threads));
    st.mel_us += ggml_time_us() - t_mel;
    if (bins != hp.enc_num_mel_bins) return TRANSCRIBE_ERR_GGUF_LOAD;
    int64_t e = static_cast<int64_t>(w0) + n_frames;
    // Before the end, frames whose window would reach past the available samples are held back, as
    // more audio would change them. With E = 2000, win = 400 and hop = 160, frames 0 to 10 are
    // usable, so e is 11.
    if (!finishing) e = std::min<int64_t>(e, std::max<int64_t>(0, (E - win) / hop + 1));
    if (e <= 4) return TRANSCRIBE_OK;
    if (finishing) st.final_n_audio = static_cast<int32_t>(encoder_frames(static_cast<int32_t>(e)) / ds);
    // Takes whole groups of 2 * ds mel frames. With ds = 4, e = 37 and 16 frames done, the 21 open
    // frames yield 16; the other 5 are recomputed in the next step because mel_frames_done does
    // not cover them.
    const int32_t n_new_mel = 2 * ds * static_cast<int32_t>((e - st.mel_frames_done) / (2 * ds));
    if (n_new_mel > 0) ORVI_ENGINE_TRY(run_stem(s, m, st.mel_frames_done - w0, n_new_mel, n_frames));
    // Called even without new mel frames, since stem output may still be pending from a step that
    // stopped early.
    ORVI_ENGINE_TRY(run_encoder(s, m));

    const int64_t t_dec = ggml_time_us();
    const int32_t T = 1 + kLeftPad + st.delay;
    // Prefill needs audio for the entire prompt, so early steps may only gather embeddings. In the
    // step where it succeeds, run_steps carries on at once with the positions beyond T.
    if (!st.prefilled && st.n_audio >= T) ORVI_ENGINE_TRY(run_prefill(s, m, dumping));
    if (st.prefilled && !st.eos && st.dec_pos < st.n_audio) ORVI_ENGINE_TRY(run_steps(s, m, finishing, dumping));
    st.dec_us += ggml_time_us() - t_dec;
    // Decoded positions are not read again, so their embeddings are released and the origin moves
    // to dec_pos. This bounds memory on long streams.
    if (!dumping && st.dec_pos > st.embeds_origin) {
        const size_t drop = std::min(static_cast<size_t>(st.dec_pos - st.embeds_origin) * hp.dec_hidden, st.embeds.size());
        st.embeds.erase(st.embeds.begin(), st.embeds.begin() + static_cast<std::ptrdiff_t>(drop));
        st.embeds_origin = st.dec_pos;
    }
    if (finishing && env_flag("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING")) timing_report(s, m);
    if (finishing && dumping) final_dumps(s, m);
    // The text is rebuilt from the full token list, not appended to, and then compared with the
    // previous text to decide whether it changed. Finishing reports a change in any case.
    const std::string text = tokens_to_text(*m, st.tokens);
    set_text_result(s, text, X * 1000 / rate_of(hp));
    if (text_changed != nullptr) *text_changed = text != before || finishing ? 1 : 0;
    return TRANSCRIBE_OK;
}

void fill_progress(const Session * s, StreamProgress * p, uint8_t changed, bool finished) {
    // Progress output is optional; callers may pass null.
    if (p == nullptr) return;
    p->text_changed = changed;
    p->n_commits = s->stream.commits;
    if (finished) {
        p->audio_ms = static_cast<int64_t>(s->stream_st.pcm.size()) * 1000 / rate_of(dynamic_cast<const Model *>(s->model)->hparams);
        p->committed_ms = p->audio_ms;
    } else {
        p->audio_ms = s->stream.audio_us / 1000;
        p->committed_ms = s->stream.committed_us / 1000;
    }
    p->pending_ms = 0;
}

}  // namespace

transcribe_status stream_check_params(const transcribe_model * model, const void * block) {
    if (loaded(model) == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const StreamExt * ext = nullptr;
    return check_block(block, ext);
}

// Prepares a session for pushing. begun is dropped first and set again as the last act, so a
// failure anywhere between leaves a session that stream_push and stream_finish refuse.
transcribe_status stream_begin(transcribe_session * session, const void * block) {
    Session * s = session_of(session);
    Model * m = s != nullptr ? loaded(s->model) : nullptr;
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    StreamState & st = s->stream_st;
    st.begun = false;
    const StreamExt * ext = nullptr;
    ORVI_ENGINE_TRY(check_block(block, ext));
    const HParams & hp = m->hparams;
    const int32_t delay = ext != nullptr && ext->num_delay_tokens >= 0 ? ext->num_delay_tokens : hp.default_num_delay_tokens;
    clear_state(st);
    st.delay = delay;
    // An interval of 0 is a valid choice, not the default: the threshold in stream_push becomes 0
    // and each push runs a step. Without a block, or with -1, steps are 1000 ms apart.
    st.step_ms = ext != nullptr && ext->step_interval_ms >= 0 ? ext->step_interval_ms : 1000;
    // Zeroed caches stand for silence before the first frame: two mel frames for the first
    // convolution and one frame of model width for the second.
    st.conv0_cache.assign(2 * static_cast<size_t>(hp.enc_num_mel_bins), 0.0f);
    st.conv1_cache.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
    st.mel_us = st.conv_us = st.enc_us = st.enc_compute_us = st.dec_us = 0;
    causal_lm::kv_free(st.enc_kv_ring);
    if (!causal_lm::kv_init(st.enc_kv_ring, m->primary_backend, kEncRingRows, hp.enc_n_heads, hp.enc_head_dim,
                            hp.enc_n_layers, 0)) {
        engine_log(LOG_ERROR, "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    causal_lm::KvCache & c = s->kv_cache;
    // The decoder cache is kept between streams when it is large enough for the sliding window,
    // and otherwise reallocated with at least 2048 rows.
    if (c.buffer == nullptr || c.n_ctx < hp.dec_sliding_window) {
        causal_lm::kv_free(c);
        if (!causal_lm::kv_init(c, m->primary_backend, std::max(hp.dec_sliding_window, 2048), hp.dec_n_kv_heads,
                                hp.dec_head_dim, hp.dec_n_layers, lm_kv_type(s->kv_type))) {
            engine_log(LOG_ERROR, "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    ggml_backend_buffer_clear(c.buffer, 0);
    c.n_filled = c.next_row = 0;
    // The scale depends on the delay, and both the prefill and the step graph take it, so it must
    // be ready before the first step.
    ORVI_ENGINE_TRY(compute_ada_scale(s, m, delay));
    dump_init();
    st.begun = true;
    return TRANSCRIBE_OK;
}

transcribe_status stream_push(transcribe_session * session, const float * samples, int32_t n, StreamProgress * progress) {
    Session * s = session_of(session);
    Model * m = s != nullptr ? loaded(s->model) : nullptr;
    if (m == nullptr || n < 0 || (samples == nullptr && n > 0)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    StreamState & st = s->stream_st;
    if (!st.begun) return not_begun("stream_push");
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    // Samples join the buffer before any step runs, so a step that fails later still finds them
    // there on the next push.
    if (n > 0) st.pcm.insert(st.pcm.end(), samples, samples + n);
    const int64_t rate = rate_of(m->hparams);
    s->stream.audio_us = static_cast<int64_t>(st.pcm.size()) * 1000000 / rate;
    // The interval converted to samples: 1000 ms at 16000 Hz gives 16000. Smaller pushes are just
    // collected until that many have arrived since the last step.
    const int64_t threshold = rate * st.step_ms / 1000;
    uint8_t changed = 0;
    if (static_cast<int64_t>(st.pcm.size()) - st.pcm_at_step >= threshold) {
        ORVI_ENGINE_TRY(stream_step(s, m, false, &changed));
        // Read after the step, which may have trimmed pcm, so the next difference counts only
        // newly pushed samples.
        st.pcm_at_step = static_cast<int64_t>(st.pcm.size());
    }
    fill_progress(s, progress, changed, false);
    return TRANSCRIBE_OK;
}

transcribe_status stream_finish(transcribe_session * session, StreamProgress * progress) {
    Session * s = session_of(session);
    Model * m = s != nullptr ? loaded(s->model) : nullptr;
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    StreamState & st = s->stream_st;
    if (!st.begun) return not_begun("stream_finish");
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    uint8_t changed = 0;
    // Runs a step regardless of the interval, so audio below the threshold is processed too, and
    // even a stream without samples is padded and decoded.
    ORVI_ENGINE_TRY(stream_step(s, m, true, &changed));
    fill_progress(s, progress, changed, true);
    return TRANSCRIBE_OK;
}

// Works without a loaded model. It frees the encoder ring but keeps the session's decoder cache,
// which the next stream_begin can reuse.
transcribe_status stream_reset(transcribe_session * session) {
    Session * s = session_of(session);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    StreamState & st = s->stream_st;
    clear_state(st);
    st.delay = -1;
    causal_lm::kv_free(st.enc_kv_ring);
    st.conv0_cache.clear();
    st.conv1_cache.clear();
    st.begun = false;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
