// Moonshine streaming stream operations: received samples accumulate in a trimmed buffer;
// encoder frames are committed once their look-ahead has arrived, encoded inside a slice that
// also holds their left context, adapted at their absolute positions and projected into
// per-layer cross-attention keys and values kept on the host. Every decode interval the whole
// committed audio is decoded again; the prefix the last few transcripts agree on is stable.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "debug.hpp"
#include "moonshine_streaming/moonshine_streaming.hpp"

#include <algorithm>
#include <cstring>

namespace transcribe::moonshine_streaming {
namespace {

constexpr size_t kMiB = 1u << 20;

transcribe_status oom(const char * what) { return out_of_memory(what); }

bool reset_and_alloc(MoonshineStreamingSession * s, ggml_cgraph * gf) { return sched_alloc(s->sched, gf); }

// A null session, or one that belongs to another family, gives null here because dynamic_cast
// yields null for both. The stream entry points turn that into an invalid-argument error.
MoonshineStreamingSession * session_of(transcribe_session * s) { return dynamic_cast<MoonshineStreamingSession *>(s); }

// Gives null for a null model, a model of another type or one with no backends, so a single check
// covers the three cases. The const_cast is there because the helpers in this file take the model
// through a non-const pointer.
MoonshineStreamingModel * loaded(const transcribe_model * model) {
    auto * m = dynamic_cast<const MoonshineStreamingModel *>(model);
    if (m == nullptr || m->backend_set.backends.empty()) return nullptr;
    return const_cast<MoonshineStreamingModel *>(m);
}

// On success ext points into the caller's block, so it is valid only as long as that block is. A
// decode interval of -1 passes and stands for the default that stream_begin picks, 0 passes too,
// and anything below -1 is refused.
transcribe_status check_block(const void * block, const StreamExt *& ext) {
    ext = nullptr;
    ORVI_ENGINE_TRY(check_struct_size(block, TRANSCRIBE_TAG_MSST, sizeof(StreamExt)));
    ext = static_cast<const StreamExt *>(block);
    if (ext != nullptr && ext->decode_interval_ms < -1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return TRANSCRIBE_OK;
}

// A stream call on a session whose stream was never begun, or whose last begin was refused.
transcribe_status not_begun(const char * op) {
    engine_log(LOG_ERROR, "moonshine_streaming %s: no stream has begun on this session (call stream_begin first)", op);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

// Status is optional: the slot wrappers pass null and nothing is written. Times are kept in
// microseconds and divided down to whole milliseconds here. With lag false, the reported lag is 0
// whatever the two counters hold.
void write_status(const MoonshineStreamingSession * s, StreamStatus * st, bool updated, bool lag) {
    if (st == nullptr) return;
    const StreamWork & w = s->stream;
    st->updated = updated ? 1 : 0;
    st->revision = w.revision;
    st->received_ms = w.audio_received_us / 1000;
    st->processed_ms = w.audio_processed_us / 1000;
    st->lag_ms = lag ? (w.audio_received_us - w.audio_processed_us) / 1000 : 0;
}

// Converts encoder frames to microseconds of 16 kHz audio. With 320 samples per frame, 50 frames
// are 16000 samples, which gives 1000000. The 64-bit cast comes first so that the product is not
// formed in 32 bits.
int64_t frames_to_us(const MoonshineStreamingSession * s, int64_t frames) {
    return static_cast<int64_t>(s->samples_per_frame) * frames * 1000000 / 16000;
}

std::vector<int32_t> collect_token_ids(const MoonshineStreamingSession * s) {
    std::vector<int32_t> ids;
    ids.reserve(s->tokens.size());
    for (const TokenEntry & t : s->tokens) ids.push_back(t.id);
    return ids;
}

// Drops the last transcript but leaves the audio, the host keys and values, the frame counters and
// the hypotheses alone, so the committed audio can be decoded again from the start.
void clear_result_keep_stream(MoonshineStreamingSession * s) {
    s->tokens.clear();
    s->words.clear();
    s->segments.clear();
    s->text.clear();
    s->kind = 0;
    s->has_result = false;
}

// Empties the host keys and values together with committed_frames, because cross_kv_commit
// requires each layer to hold exactly that many frames. The layer count must match the decoder's,
// since cross_kv_proj refuses any other number of buffers.
void clear_stream(MoonshineStreamingSession * s, size_t layers) {
    s->pcm.clear();
    s->pcm_start = 0;
    s->k_host.assign(layers, {});
    s->v_host.assign(layers, {});
    s->committed_frames = s->decoded_frames = 0;
    s->hypotheses.clear();
}

}  // namespace

bool supports_extension(const transcribe_model *, int32_t kind, uint32_t tag) {
    return kind == TRANSCRIBE_EXT_KIND_STREAM && tag == TRANSCRIBE_TAG_MSST;
}

transcribe_status stream_check_params(const transcribe_model * model, const void * block) {
    if (loaded(model) == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const StreamExt * ext = nullptr;
    return check_block(block, ext);
}

transcribe_status stream_begin(transcribe_session * session, const transcribe_run_params * run_params,
                               const void * block) {
    MoonshineStreamingSession * s = session_of(session);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Cleared before any check that can fail, so a refused begin leaves the session unable to push
    // or finish until a later begin succeeds.
    s->begun = false;
    MoonshineStreamingModel * m = loaded(s->model);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const StreamExt * ext = nullptr;
    ORVI_ENGINE_TRY(check_block(block, ext));
    // A missing block or a value of -1 gives 240 ms. An explicit 0 is kept and ends up as an
    // interval of one frame after the clamp below.
    const int64_t interval = ext != nullptr && ext->decode_interval_ms >= 0 ? ext->decode_interval_ms : 240;
    dump_init();
    const MoonshineStreamingHParams & hp = m->hparams;
    clear_stream(s, static_cast<size_t>(hp.dec_n_layers));
    s->left_context_frames = s->lookahead_frames = 0;
    // Reach adds up over the layers, since each layer looks at frames that already depend on their
    // neighbours in the layer beneath. The window sizes are stored as left, right pairs and count
    // the current frame, hence the minus one. Two layers with windows of 5 and 3 would need 8
    // frames of left context and 4 of look-ahead.
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        const int32_t left = hp.sliding_windows[2 * static_cast<size_t>(i)];
        const int32_t right = hp.sliding_windows[2 * static_cast<size_t>(i) + 1];
        if (left >= 2) s->left_context_frames += left - 1;
        if (right >= 1) s->lookahead_frames += right - 1;
    }
    s->extra_left_frames = 4;
    s->samples_per_frame = 4 * hp.frame_len;
    // Only the part of the caller's record its size covers is read; its pointers are not kept.
    s->run_params = default_run_params();
    if (run_params != nullptr) {
        // Starting from the defaults and copying no more than the smaller of the two sizes lets a
        // caller with a shorter record keep defaults for the fields it lacks, while a longer
        // record cannot write past ours.
        const size_t n = std::min<uint64_t>(run_params->struct_size, sizeof(transcribe_run_params));
        std::memcpy(&s->run_params, run_params, n);
        s->run_params.struct_size = n;
    }
    s->run_params.language = nullptr;
    s->run_params.target_language = nullptr;
    s->run_params.ext = nullptr;
    const int64_t spf = s->samples_per_frame > 0 ? s->samples_per_frame : 1;
    // Rounds the interval up to whole encoder frames. At 320 samples per frame, 240 ms gives
    // exactly 12 frames and 250 ms gives 12.5, rounded up to 13. The next line keeps the result
    // between 1 and INT32_MAX.
    const int64_t frames = (interval * 16000 + spf * 1000 - 1) / (spf * 1000);
    s->decode_interval_frames = static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(frames, INT32_MAX)));
    s->kv.n_past = s->kv.n_filled = 0;
    s->kv.cross_ready = false;
    s->mel_us = s->encode_us = s->decode_us = 0;
    // Set last, once the window sizes, the interval and the cleared buffers are in place, because
    // push and finish rely on those values after testing this flag.
    s->begun = true;
    return TRANSCRIBE_OK;
}

// Counts the leading tokens shared by the last few hypotheses, and stores the new one as a side
// effect, so call it once per decode. A depth of 1 trusts the newest transcript in full and stores
// nothing; zero or less means 3. With depth 3, the lists 5 8 9, then 5 8 2, then 5 8 9 4 give 2.
int32_t stable_prefix_length(MoonshineStreamingSession * s, const std::vector<int32_t> & ids) {
    int32_t depth = s->stream.agreement_depth;
    if (depth == 1) return static_cast<int32_t>(ids.size());
    if (depth <= 0) depth = 3;
    s->hypotheses.push_back(ids);
    while (s->hypotheses.size() > static_cast<size_t>(depth)) s->hypotheses.pop_front();
    // Until enough decodes have been gathered there is nothing to agree on, so no token counts as
    // stable.
    if (s->hypotheses.size() < static_cast<size_t>(depth)) return 0;
    const std::vector<int32_t> & oldest = s->hypotheses.front();
    size_t stable = oldest.size();
    for (const auto & h : s->hypotheses) {
        size_t common = 0;
        while (common < h.size() && common < oldest.size() && h[common] == oldest[common]) ++common;
        stable = std::min(stable, common);
    }
    return static_cast<int32_t>(stable);
}

// Encodes frames a to b but commits only c to d, both ends exclusive; the rest is context. Up to
// extra_left_frames more are put in front of a. With a=12, b=30, c=20, d=27 and 4 extra frames,
// the slice covers frames 8 to 30, which is 22 frames, and the 7 frames at offsets 12 to 19 within
// it are kept.
transcribe_status flush(MoonshineStreamingSession * s, MoonshineStreamingModel * m, int32_t a, int32_t b, int32_t c,
                        int32_t d) {
    if (!(0 <= a && a <= c && c < d && d <= b)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t spf = s->samples_per_frame;
    // Near the start of the stream there may be fewer earlier frames than wanted, so the extra
    // context shrinks to what exists and the slice never starts before sample 0.
    const int32_t x = std::min(a, s->extra_left_frames);
    const int64_t slice_start = spf * (a - x);
    // Positions here are absolute from the start of the stream, while the buffer starts at
    // pcm_start. A slice that begins earlier would need samples that stream_push has already
    // erased.
    if (slice_start < s->pcm_start) {
        engine_log(LOG_ERROR, "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                   static_cast<long long>(slice_start), static_cast<long long>(s->pcm_start));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t slice_end = static_cast<int64_t>(b) * spf;
    if (slice_end > s->pcm_start + static_cast<int64_t>(s->pcm.size())) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t n = static_cast<int64_t>(b - a + x) * spf;
    if (n <= 0 || n > INT32_MAX || n % m->hparams.frame_len != 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> enc, adapted;
    int32_t T = 0;
    ORVI_ENGINE_TRY(encode_window(s, m, s->pcm.data() + (slice_start - s->pcm_start), static_cast<int32_t>(n), false,
                                  enc, T));
    // The offsets used to cut out the committed frames assume one output frame per
    // samples_per_frame input samples, so any other count would select the wrong frames.
    if (T != b - a + x) {
        engine_log(LOG_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", T, b - a + x);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const size_t E = static_cast<size_t>(m->hparams.enc_d_model);
    const std::vector<float> part(enc.begin() + static_cast<int64_t>(c - a + x) * static_cast<int64_t>(E),
                                  enc.begin() + static_cast<int64_t>(d - a + x) * static_cast<int64_t>(E));
    // The adapter gets c, the absolute index of the first new frame, rather than its offset in the
    // slice, so positions carry on from the previous flush.
    ORVI_ENGINE_TRY(run_adapter(s, m, part, d - c, c, false, adapted));
    if (adapted.size() != static_cast<size_t>(d - c) * m->hparams.dec_d_model) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(cross_kv_proj(s, m, adapted, d - c));
    // Advanced only after the projection has been appended. A flush that fails earlier leaves the
    // counter and the host buffers in step, and the same frames can be tried again.
    s->committed_frames = d;
    return TRANSCRIBE_OK;
}

// Projects n adapted frames into keys and values for each decoder layer and appends them to the
// host copies, which therefore grow by n times dec_d_model floats per layer. Nothing is appended
// until the graph has been computed, so an error return leaves the copies as they were.
transcribe_status cross_kv_proj(MoonshineStreamingSession * s, MoonshineStreamingModel * m,
                                const std::vector<float> & adapted, int32_t n) {
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    if (n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int32_t L = m->hparams.dec_n_layers, D = m->hparams.dec_d_model;
    if (s->k_host.size() != static_cast<size_t>(L) || s->v_host.size() != static_cast<size_t>(L)) {
        engine_log(LOG_ERROR, "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
                   s->k_host.size(), s->v_host.size(), L);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    ORVI_ENGINE_TRY(ensure_scheduler(s, m));
    const int64_t t0 = ggml_time_us();
    if (!encdec::new_compute_ctx(s->compute_ctx, 8 * kMiB))
        return oom("moonshine_streaming cross_kv_proj: compute context allocation failed");
    const CrossKvProjGraph g = build_cross_kv_proj_graph(s->compute_ctx, *m, n);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!reset_and_alloc(s, g.graph)) return oom("moonshine_streaming cross_kv_proj: graph allocation failed");
    ggml_backend_tensor_set(g.input, adapted.data(), 0, static_cast<size_t>(n) * D * sizeof(float));
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "moonshine_streaming cross_kv_proj: compute failed");
        return compute_stage(cs);
    }
    const size_t count = static_cast<size_t>(n) * D;
    std::vector<float> buf(count);
    // One scratch buffer serves both reads, so the keys must be appended before the values
    // overwrite it.
    for (size_t l = 0; l < static_cast<size_t>(L); ++l) {
        ggml_backend_tensor_get(g.k[l], buf.data(), 0, count * sizeof(float));
        s->k_host[l].insert(s->k_host[l].end(), buf.begin(), buf.end());
        ggml_backend_tensor_get(g.v[l], buf.data(), 0, count * sizeof(float));
        s->v_host[l].insert(s->v_host[l].end(), buf.begin(), buf.end());
    }
    s->decode_us += ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

// Uploads the host copies of all T committed frames into the session's cross-attention cache. It
// must run after ensure_kv_cache, as decode_committed does, because the graph is built against
// s->kv.
transcribe_status cross_kv_commit(MoonshineStreamingSession * s, MoonshineStreamingModel * m, int32_t T) {
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    if (T <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int32_t L = m->hparams.dec_n_layers, D = m->hparams.dec_d_model;
    if (s->k_host.size() != static_cast<size_t>(L) || s->v_host.size() != static_cast<size_t>(L))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const size_t want = static_cast<size_t>(T) * D;
    // Each layer must hold exactly T frames. A shorter buffer would make the uploads below read
    // past its end, and a longer one would mean the frame counter and the host data have drifted
    // apart.
    for (int32_t l = 0; l < L; ++l) {
        const size_t k = s->k_host[static_cast<size_t>(l)].size(), v = s->v_host[static_cast<size_t>(l)].size();
        if (k != want || v != want) {
            engine_log(LOG_ERROR, "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                       l, k, v, want);
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
    }
    ORVI_ENGINE_TRY(ensure_scheduler(s, m));
    const int64_t t0 = ggml_time_us();
    if (!encdec::new_compute_ctx(s->compute_ctx, 8 * kMiB))
        return oom("moonshine_streaming cross_kv_commit: compute context allocation failed");
    const CrossKvCommitGraph g = build_cross_kv_commit_graph(s->compute_ctx, *m, s->kv, T);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!reset_and_alloc(s, g.graph)) return oom("moonshine_streaming cross_kv_commit: graph allocation failed");
    for (size_t l = 0; l < static_cast<size_t>(L); ++l) {
        ggml_backend_tensor_set(g.k_in[l], s->k_host[l].data(), 0, want * sizeof(float));
        ggml_backend_tensor_set(g.v_in[l], s->v_host[l].data(), 0, want * sizeof(float));
    }
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "moonshine_streaming cross_kv_commit: compute failed");
        return compute_stage(cs);
    }
    // Marked ready only once the compute has succeeded, so a failed copy is not announced as
    // usable.
    s->kv.cross_ready = true;
    s->decode_us += ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

// Decodes the whole committed audio from the beginning. The order is fixed: the cache is made
// ready for T frames, then filled, then read by the greedy decoder. The old transcript is cleared
// first, so an error in a later step does not leave it standing as the current result.
transcribe_status decode_committed(MoonshineStreamingSession * s, MoonshineStreamingModel * m, bool dump) {
    const int32_t T = s->committed_frames;
    if (T < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    clear_result_keep_stream(s);
    ORVI_ENGINE_TRY(ensure_kv_cache(s, m, T));
    ORVI_ENGINE_TRY(cross_kv_commit(s, m, T));
    ORVI_ENGINE_TRY(greedy_decode(s, m, T, dump));
    s->decoded_frames = T;
    s->last_T_enc = T;
    return TRANSCRIBE_OK;
}

// Takes any number of samples, including zero. New audio is buffered first; frames are then
// committed if their look-ahead is present, the buffer is trimmed, and a decode runs if enough
// frames have gathered. If a later step fails, the samples stay in the buffer and should not be
// pushed a second time.
transcribe_status stream_push(transcribe_session * session, const float * samples, int32_t n, StreamStatus * status) {
    MoonshineStreamingSession * s = session_of(session);
    MoonshineStreamingModel * m = s != nullptr ? loaded(s->model) : nullptr;
    if (m == nullptr || n < 0 || (samples == nullptr && n > 0)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (!s->begun || s->samples_per_frame < 1) return not_begun("push");
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    StreamWork & w = s->stream;
    s->pcm.insert(s->pcm.end(), samples, samples + n);
    w.audio_received_us += static_cast<int64_t>(n) * 1000000 / 16000;
    const int64_t available64 = (s->pcm_start + static_cast<int64_t>(s->pcm.size())) / s->samples_per_frame;
    const auto available = static_cast<int32_t>(std::min<int64_t>(available64, INT32_MAX));
    // Negative while less audio than the look-ahead has arrived; the test below then fails and the
    // call just reports status.
    const int32_t limit = available - s->lookahead_frames;
    bool updated = false;
    if (limit > s->committed_frames) {
        const int32_t a = std::max(0, s->committed_frames - s->left_context_frames);
        ORVI_ENGINE_TRY(flush(s, m, a, available, s->committed_frames, limit));
        w.audio_processed_us = frames_to_us(s, s->committed_frames);
        // This is the first frame the next flush can ask for: its left context plus the extra
        // frames. With 27 committed, 8 of left context and 4 extra, k is 15, and the next slice
        // starts at 27 - 8 - 4 = 15. Trimming any further would make that flush fail its underrun
        // check.
        const int64_t k = static_cast<int64_t>(s->committed_frames) - s->extra_left_frames - s->left_context_frames;
        if (k > 0) {
            const int64_t cut = k * s->samples_per_frame;
            if (cut > s->pcm_start && cut - s->pcm_start < static_cast<int64_t>(s->pcm.size())) {
                s->pcm.erase(s->pcm.begin(), s->pcm.begin() + (cut - s->pcm_start));
                // The start must move by exactly the number of samples erased, since the available
                // frame count and the slice positions are both computed from it.
                s->pcm_start = cut;
            }
        }
        if (s->committed_frames > s->decoded_frames &&
            s->committed_frames - s->decoded_frames >= s->decode_interval_frames) {
            // Copied before the decode because decode_committed clears the text. The revision goes
            // up only when the new transcript differs from this copy.
            const std::string before = s->text;
            ORVI_ENGINE_TRY(decode_committed(s, m, false));
            const int32_t stable = stable_prefix_length(s, collect_token_ids(s));
            // Taking the maximum keeps the count from going backwards when a later hypothesis
            // disagrees with tokens already reported as stable.
            w.stable_tokens = std::max(w.stable_tokens, stable);
            if (s->text != before) {
                w.revision += 1;
                updated = true;
            }
        }
    }
    write_status(s, status, updated, true);
    return TRANSCRIBE_OK;
}

transcribe_status stream_finish(transcribe_session * session, StreamStatus * status) {
    MoonshineStreamingSession * s = session_of(session);
    MoonshineStreamingModel * m = s != nullptr ? loaded(s->model) : nullptr;
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (!s->begun || s->samples_per_frame < 1) return not_begun("finish");
    StreamWork & w = s->stream;
    // Ends a stream that has no committed frame to decode: the audio counts as processed and the
    // revision still goes up, but updated is reported as false.
    auto empty_end = [&]() {
        w.audio_processed_us = w.audio_received_us;
        w.revision += 1;
        write_status(s, status, false, false);
        return TRANSCRIBE_OK;
    };
    // An empty buffer alone is not enough, since trimming moves pcm_start forward; both together
    // mean that no audio has been kept since begin or reset.
    if (s->pcm.empty() && s->pcm_start == 0) return empty_end();
    const int32_t N = m->hparams.frame_len;
    const int64_t total = s->pcm_start + static_cast<int64_t>(s->pcm.size());
    // Pads with silence to a multiple of frame_len, after which the frame count is rounded down to
    // whole encoder frames. With a frame_len of 80, 1250 samples become 1280, which makes four
    // frames of 320 instead of three.
    if (total % N != 0) s->pcm.resize(s->pcm.size() + static_cast<size_t>(N - total % N), 0.0f);
    const int64_t available64 = (s->pcm_start + static_cast<int64_t>(s->pcm.size())) / s->samples_per_frame;
    const auto available = static_cast<int32_t>(std::min<int64_t>(available64, INT32_MAX));
    if (available > s->committed_frames) {
        const int32_t a = std::max(0, s->committed_frames - s->left_context_frames);
        // No more audio will come, so the end of the commit range equals the end of the window and
        // the frames held back for look-ahead are committed too.
        const transcribe_status st = flush(s, m, a, available, s->committed_frames, available);
        if (st != TRANSCRIBE_OK) {
            write_status(s, status, s->has_result, true);
            return st;
        }
    }
    if (s->committed_frames == 0) return empty_end();
    // Skips the decode when the last push already decoded every committed frame and its result is
    // still there.
    if (s->committed_frames > s->decoded_frames || !s->has_result) {
        const transcribe_status st = decode_committed(s, m, true);
        if (st != TRANSCRIBE_OK) {
            write_status(s, status, s->has_result, true);
            return st;
        }
    }
    w.audio_processed_us = w.audio_received_us;
    // The transcript is final now, so everything in it counts as stable without waiting for
    // hypotheses to agree.
    w.stable_segments = static_cast<int32_t>(s->segments.size());
    w.stable_words = static_cast<int32_t>(s->words.size());
    w.stable_tokens = static_cast<int32_t>(s->tokens.size());
    s->hypotheses.clear();
    w.revision += 1;
    write_status(s, status, s->has_result, false);
    return TRANSCRIBE_OK;
}

transcribe_status stream_reset(transcribe_session * session) {
    MoonshineStreamingSession * s = session_of(session);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The stream stays begun with the values begin set: the next push starts from no audio.
    clear_stream(s, s->k_host.size());
    return TRANSCRIBE_OK;
}

namespace {

// Adapts stream_begin to the descriptor's slot, which has no run parameters; the session then runs
// with the defaults. The push and finish wrappers likewise drop the status argument.
transcribe_status slot_begin(transcribe_session * session, const void * block) {
    return stream_begin(session, nullptr, block);
}
transcribe_status slot_push(transcribe_session * session, const float * samples, int32_t n) {
    return stream_push(session, samples, n, nullptr);
}
transcribe_status slot_finish(transcribe_session * session) { return stream_finish(session, nullptr); }

}  // namespace

const FamilyDescriptor & descriptor() {
    // A function-local static is built once, on the first call, and C++ makes that safe across
    // threads. The reference stays valid for the rest of the program.
    static const FamilyDescriptor d = [] {
        FamilyDescriptor f = make_descriptor("moonshine_streaming", &load, &init_context, &run, &run_batch);
        f.stream_check_params = &moonshine_streaming::stream_check_params;
        f.stream_begin = &slot_begin;
        f.stream_push = &slot_push;
        f.stream_finish = &slot_finish;
        f.stream_reset = &moonshine_streaming::stream_reset;
        f.supports_extension = &moonshine_streaming::supports_extension;
        return f;
    }();
    return d;
}

}  // namespace transcribe::moonshine_streaming
