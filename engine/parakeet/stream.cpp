// Parakeet streaming: the stream operations of the family entry, their parameter checks, the
// stream result, dispatch to cache-aware streaming (stream_cache.cpp), and buffered (left, chunk, right) streaming, which re-encodes every chunk with
// its left context and look-ahead and carries only the transducer state from chunk to chunk.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "debug.hpp"
#include "parakeet.hpp"
#include "threads.hpp"

#include <ggml-alloc.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace transcribe::parakeet {
namespace {

constexpr uint32_t kTagPkst = 0x54534B50u;  // "PKST"
constexpr uint32_t kTagPkbs = 0x53424B50u;  // "PKBS"

// Reads through memcpy, so the caller's block need not be aligned for int32_t. There is no bounds
// check here: the block's size has to be checked first, as both parameter checks do.
int32_t read_i32(const void * block, size_t offset) {
    int32_t v = 0;
    std::memcpy(&v, static_cast<const uint8_t *>(block) + offset, sizeof v);
    return v;
}

bool contains(const std::vector<int32_t> & list, int32_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// The session and its model, already cast to this family's types. m can be null while s is not, so
// callers check both when they need the model.
struct Bound {
    ParakeetSession * s = nullptr;
    ParakeetModel * m = nullptr;
};

Bound bind(transcribe_session * session) {
    Bound b;
    b.s = dynamic_cast<ParakeetSession *>(session);
    b.m = b.s != nullptr ? dynamic_cast<ParakeetModel *>(b.s->model) : nullptr;
    return b;
}

bool model_usable(const ParakeetModel * m) { return m != nullptr && m->primary_backend != nullptr; }

// Copies the counters to the session's stream record, and to the caller's status when there is
// one. Call it after count_result and after updating the committed time, because it only reports
// what is stored. Example: 1,250,500 us received and 960,000 committed give 1250, 960 and 290 ms
// pending.
void write_status(ParakeetSession * s, StreamStatus * out, bool changed, bool finished) {
    s->stream.revision = static_cast<int32_t>(s->stream_updates);
    s->stream.audio_received_us = s->stream_received_us;
    s->stream.committed_us = s->stream_committed_us;
    if (out == nullptr) return;
    out->changed = changed ? 1 : 0;
    out->update_count = s->stream_updates;
    out->received_ms = s->stream_received_us / 1000;
    out->committed_ms = s->stream_committed_us / 1000;
    // A finished stream has nothing pending, whatever the two counters say.
    out->pending_ms = finished ? 0 : out->received_ms - out->committed_ms;
}

// Counts one more update of the result. While the stream is still running only tokens are reported
// as stable; word and segment counts stay 0 until the finish.
void count_result(ParakeetSession * s, bool final_counts) {
    s->stream.stable_tokens = static_cast<int32_t>(s->tokens.size());
    s->stream.stable_words = final_counts ? static_cast<int32_t>(s->words.size()) : 0;
    s->stream.stable_segments = final_counts ? static_cast<int32_t>(s->segments.size()) : 0;
    ++s->stream_updates;
}


}  // namespace

// Starting from 0 means an empty list, or one with only negative values, yields 0.
int32_t max_of(const std::vector<int32_t> & list) {
    int32_t best = 0;
    for (int32_t v : list) best = std::max(best, v);
    return best;
}

// Chooses the left and right attention context for a cache-aware stream. A null block or a value
// of -1 takes the model's defaults, and any other value must equal the right side of a listed
// pair, which also supplies the left side. Both outputs are left alone on failure.
transcribe_status check_cache_aware_params(const ParakeetHParams & hp, const void * block, int32_t & left,
                                           int32_t & right) {
    if (transcribe_status st = check_struct_size(block, kTagPkst, 24); st != TRANSCRIBE_OK) return st;
    const int32_t want = block != nullptr ? read_i32(block, 16) : -1;
    if (want == -1) {
        left = hp.att_context_left;
        right = hp.att_context_right;
        return TRANSCRIBE_OK;
    }
    if (want < -1) {
        engine_log(LOG_ERROR,
                   "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry "
                   "from the model's training menu",
                   want);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    for (const auto & pair : hp.att_context_size_choices) {
        // If several pairs share the same right context, the first one listed decides the left
        // context.
        if (pair.second == want) {
            left = pair.first;
            right = pair.second;
            return TRANSCRIBE_OK;
        }
    }
    std::string menu;
    for (const auto & pair : hp.att_context_size_choices) menu += std::to_string(pair.second) + " ";
    engine_log(LOG_ERROR, "parakeet: requested att_context_right=%d not in model's training menu; available: %s", want,
               menu.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

// Converts the requested left, chunk and right lengths from milliseconds to encoder frames and
// accepts only lengths the model lists. Fields set to -1 use the largest listed value. L, C and R
// are written only when everything has passed.
transcribe_status check_buffered_params(const ParakeetHParams & hp, const void * block, int32_t & L, int32_t & C,
                                        int32_t & R) {
    const int64_t rate = std::max(hp.sample_rate, 1);
    // Duration of one encoder frame in whole milliseconds: hop 160, subsampling 8 and rate 16000
    // give 160 * 8 * 1000 / 16000 = 80. It is kept at 1 or more because the loop below divides by
    // it.
    const int32_t frame_ms =
        std::max<int32_t>(static_cast<int32_t>(static_cast<int64_t>(hp.hop_length) * hp.subsampling_factor * 1000 / rate), 1);
    int32_t frames[3] = {max_of(hp.att_chunk_left_choices), max_of(hp.att_chunk_chunk_choices),
                         max_of(hp.att_chunk_right_choices)};
    if (transcribe_status st = check_struct_size(block, kTagPkbs, 32); st != TRANSCRIBE_OK) return st;
    int32_t ms[3] = {-1, -1, -1};
    if (block != nullptr)
        for (int i = 0; i < 3; ++i) ms[i] = read_i32(block, 16 + 4 * static_cast<size_t>(i));
    bool valid = true;
    for (int i = 0; i < 3; ++i) {
        if (ms[i] == -1) continue;
        // With 80 ms frames, 400 becomes 5 frames, while 100 leaves a remainder of 20 and is
        // refused. The loop goes on after a bad field, and the message then shows all three
        // values.
        if (ms[i] < -1 || ms[i] % frame_ms != 0) {
            valid = false;
            continue;
        }
        frames[i] = ms[i] / frame_ms;
    }
    if (!valid) {
        engine_log(LOG_ERROR,
                   "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to select "
                   "the model default; otherwise the value must be 0 or a positive exact multiple of the %d ms encoder "
                   "frame.",
                   ms[0], ms[1], ms[2], frame_ms);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // The defaults pass through this test as well. An empty menu makes max_of return 0, which is
    // not in the list, so such a model is refused here.
    if (!contains(hp.att_chunk_left_choices, frames[0]) || !contains(hp.att_chunk_chunk_choices, frames[1]) ||
        !contains(hp.att_chunk_right_choices, frames[2])) {
        std::string allowed = "L=";
        for (int32_t v : hp.att_chunk_left_choices) allowed += std::to_string(v) + ",";
        allowed += " C=";
        for (int32_t v : hp.att_chunk_chunk_choices) allowed += std::to_string(v) + ",";
        allowed += " R=";
        for (int32_t v : hp.att_chunk_right_choices) allowed += std::to_string(v) + ",";
        engine_log(LOG_ERROR,
                   "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s",
                   frames[0], frames[1], frames[2], allowed.c_str());
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // A chunk length of 0 is refused even if the model lists it: fill_buffered_mask divides by C,
    // and the loop in stream_push would take 0 new samples each time and never end.
    if (frames[1] == 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    L = frames[0];
    C = frames[1];
    R = frames[2];
    return TRANSCRIBE_OK;
}

// Builds an S by S attention mask in which 0 allows a pair of frames and -inf forbids it. Row i is
// the looking frame, column j the frame looked at. Frames are grouped into blocks of C, and all
// valid frames of a block see the same range: the block, L frames before it and R after it,
// clipped to the valid frames.
void fill_buffered_mask(std::vector<float> & mask, int32_t S, int32_t valid, int32_t L, int32_t C, int32_t R) {
    const float neg = -std::numeric_limits<float>::infinity();
    mask.assign(static_cast<size_t>(S) * S, neg);
    const int32_t m = std::min(S, valid);
    for (int32_t i = 0; i < S; ++i) {
        if (i >= m) {
            // A padding frame sees only itself: a row of nothing but -inf would turn its softmax
            // into NaN, which the convolution would carry into the valid frames.
            mask[static_cast<size_t>(i) * S + i] = 0.0f;
            continue;
        }
        // With L = 2, C = 2, R = 1 and 8 valid frames, frame 3 is in block 1 and sees frames 0 to
        // 4: lo = 2 - 2 and hi = min(5, 8) - 1. With only 4 valid frames, hi drops to 3.
        const int32_t b = i / C;
        const int32_t lo = std::max(b * C - L, 0);
        const int32_t hi = std::min(std::min((b + 1) * C + R, S) - 1, m - 1);
        for (int32_t j = lo; j <= hi; ++j) mask[static_cast<size_t>(i) * S + j] = 0.0f;
    }
}

// Puts the transducer back to its state before any audio. last_token = -1 stands for no token yet,
// and frame_offset restarts the count of decoded frames.
void reset_stream_decoder(ParakeetSession * s, ParakeetModel * m) {
    reset_lstm_state(s->lstm, m->decoder.pred.n_layers, m->decoder.pred.H);
    s->last_token = -1;
    s->frame_offset = 0;
}

// Rebuilds the running result from every token emitted since the stream began, not just the new
// ones, so the text is decoded and its spaces collapsed as a whole. Only tokens and text are
// filled in; words and segments stay empty.
void build_stream_result(ParakeetSession * s, ParakeetModel * m) {
    s->tokens.clear();
    s->words.clear();
    s->segments.clear();
    s->text.clear();
    // Until something has been emitted there is no result. Once tokens exist has_result becomes
    // true, even if all of them are hidden and the text is empty.
    if (s->emitted.empty()) {
        s->has_result = false;
        s->kind = 0;
        return;
    }
    std::vector<int32_t> ids;
    append_emitted_tokens(s, m, s->stream_params.include_special_tokens, ids);
    s->text = m->tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    collapse_spaces(s->text);
    s->kind = 4;
    s->has_result = true;
}

// Runs the same checks as stream_begin without touching any session; the values found are thrown
// away. Models with other attention styles cannot stream and report not implemented.
transcribe_status stream_check_params(const transcribe_model * model, const void * block) {
    const auto * m = dynamic_cast<const ParakeetModel *>(model);
    if (!model_usable(m)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    int32_t a = 0, b = 0, c = 0;
    switch (m->hparams.att_style) {
        case ATT_CHUNKED_LIMITED: return check_cache_aware_params(m->hparams, block, a, b);
        case ATT_CHUNKED_LIMITED_WITH_RC: return check_buffered_params(m->hparams, block, a, b, c);
        default: return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
}

// Checks the parameters first and resets the session only afterwards, so a refused block leaves
// the previous result in place. The style of the model, not the caller, decides between
// cache-aware and buffered streaming.
transcribe_status stream_begin(transcribe_session * session, const transcribe_run_params * params, const void * block) {
    const Bound b = bind(session);
    if (b.s == nullptr || !model_usable(b.m)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ParakeetSession * s = b.s;
    const ParakeetHParams & hp = b.m->hparams;
    dump_init();
    auto start = [&](int32_t mode) {
        s->stream_mode = mode;
        // A new stream starts from an empty result and zero counters.
        clear_session_result(s);
        s->stream_updates = 0;
        s->stream_received_us = 0;
        s->stream_committed_us = 0;
        s->mel_us = s->encode_us = s->decode_us = 0;
        s->aborted = false;
        s->stream_params = params != nullptr ? *params : default_run_params();
        s->stream_audio.clear();
        s->emitted.clear();
        reset_stream_decoder(s, b.m);
    };
    if (hp.att_style == ATT_CHUNKED_LIMITED) {
        int32_t left = 0, right = 0;
        if (transcribe_status st = check_cache_aware_params(hp, block, left, right); st != TRANSCRIBE_OK) return st;
        // With the mode cleared first, a failure in begin_cache_aware leaves a session that
        // stream_push and stream_finish refuse, not one that continues half set up.
        s->stream_mode = STREAM_NONE;
        if (transcribe_status st = begin_cache_aware(s, b.m, left, right); st != TRANSCRIBE_OK) return st;
        start(STREAM_CACHE_AWARE);
        return TRANSCRIBE_OK;
    }
    if (hp.att_style != ATT_CHUNKED_LIMITED_WITH_RC) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    int32_t L = 0, C = 0, R = 0;
    if (transcribe_status st = check_buffered_params(hp, block, L, C, R); st != TRANSCRIBE_OK) return st;
    // Samples per encoder frame, for example 160 * 8 = 1280. The window lengths are kept both in
    // frames (L, C, R) for the masks and in samples (L_s, C_s, R_s) for cutting the audio.
    const int64_t spf = static_cast<int64_t>(hp.hop_length) * hp.subsampling_factor;
    BufferedStream & bs = s->buffered;
    // Assigning a fresh value also clears the held lengths, the consumed count and first_done, so
    // the first chunk waits for its look-ahead again.
    bs = BufferedStream{};
    bs.L = L;
    bs.C = C;
    bs.R = R;
    bs.L_s = L * spf;
    bs.C_s = C * spf;
    bs.R_s = R * spf;
    start(STREAM_BUFFERED);
    return TRANSCRIBE_OK;
}

// Encodes one window of audio and decodes only the frames of its chunk part. c is the number of
// samples newly taken from stream_audio: C_s + R_s for the first chunk, C_s for later ones, and
// whatever remains for the last. The left context is encoded again each time, while the decoder
// state carries on from the previous chunk.
transcribe_status stream_buffered_chunk(ParakeetSession * s, ParakeetModel * m, int64_t c, bool final_chunk) {
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    if (!m->frontend.has_value()) {
        engine_log(LOG_ERROR, "parakeet buffered: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const ParakeetHParams & hp = m->hparams;
    const int64_t spf = static_cast<int64_t>(hp.hop_length) * hp.subsampling_factor;
    if (spf <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    BufferedStream & bs = s->buffered;

    // Window: [left context | chunk | look-ahead], ending at consumed + c.
    const int64_t prev = bs.chunk_held + bs.left_held;
    int64_t right = bs.right_held + c;
    int64_t chunk = 0;
    if (final_chunk) {
        // No audio follows the last chunk, so the look-ahead held from before and the new samples
        // are all decoded now and nothing is kept back.
        chunk = right;
        right = 0;
    } else {
        chunk = bs.C_s;
        right -= bs.C_s;
    }
    bs.chunk_held = chunk;
    bs.right_held = right;
    // Trims the oldest samples when the window would exceed its full length. With L_s = 4, C_s =
    // 2, R_s = 1, the left part grows 0, 2, 4 over three chunks; at the fourth, prev = 6 and over
    // = 1 + 2 + 6 - 7 = 2, so left stays at 4.
    const int64_t over = right + chunk + prev - (bs.L_s + bs.C_s + bs.R_s);
    const int64_t left = prev - std::max<int64_t>(over, 0);
    bs.left_held = left;
    const int64_t n = left + chunk + right;
    const int64_t F = n / spf;
    // Position of the window's first sample in stream_audio. In the example above, the fourth
    // chunk has consumed = 7, c = 2 and n = 7, so the window covers samples 2 to 8. This needs
    // consumed as it was before this chunk.
    const int64_t v = bs.consumed + c - n;
    // The window starts as silence, so a position outside the received audio reads as 0 and not
    // out of bounds.
    std::vector<float> window(static_cast<size_t>(std::max<int64_t>(n, 0)), 0.0f);
    const int64_t have = static_cast<int64_t>(s->stream_audio.size());
    for (int64_t k = 0; k < n; ++k) {
        const int64_t pos = v + k;
        if (pos >= 0 && pos < have) window[static_cast<size_t>(k)] = s->stream_audio[static_cast<size_t>(pos)];
    }

    char stage[48];
    std::snprintf(stage, sizeof stage, "stream.chunk.%d.", bs.chunks);
    dump_push_stage(stage);
    // Ends the dump stage on every way out of the function, including the many early error returns
    // below.
    struct StagePop {
        ~StagePop() { dump_pop_stage(); }
    } pop;
    if (dump_enabled()) {
        const int64_t shape[1] = {n};
        dump_host_f32("audio_in", window.data(), n, shape, 1, "buffered_streaming.audio_in");
    }

    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, T_mel = 0;
    if (transcribe_status st = m->frontend->compute(window.data(), static_cast<uint64_t>(window.size()), s->mel, n_mels,
                                                    T_mel, 0);
        st != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)", transcribe_status_str(st));
        return st;
    }
    // Timings add up over the stream's chunks, whereas an offline run overwrites them;
    // stream_begin sets them to zero.
    s->mel_us += ggml_time_us() - t0;

    if (!reset_compute_context(s)) {
        engine_log(LOG_ERROR, "parakeet buffered: ggml_init for compute_ctx failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ChunkConfig cfg;
    cfg.left = bs.L;
    cfg.chunk = bs.C;
    cfg.right = bs.R;
    // Only whole encoder frames count as valid. The same F limits the convolution mask and the
    // attention mask below, so all of them must agree on where real audio ends.
    cfg.valid_frames = static_cast<int32_t>(F);
    EncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, hp, T_mel, kv_code(s->kv_type),
                                         m->backend_name.c_str(), &cfg, 1, false);
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The scheduler is shared with earlier chunks and offline runs, so the previous graph has to
    // be dropped before this one is allocated.
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, g.graph)) return compute_stage(GGML_STATUS_ALLOC_FAILED);
    ggml_backend_tensor_set(g.mel_in, s->mel.data(), 0, s->mel.size() * sizeof(float));
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");

    if (g.pos_in != nullptr) {
        const int32_t N = static_cast<int32_t>(g.pos_in->ne[1]);
        fill_position_rows(s->pos_rows, N, hp.d_model, (N - 1) / 2);
        ggml_backend_tensor_set(g.pos_in, s->pos_rows.data(), 0, s->pos_rows.size() * sizeof(float));
    }
    if (g.conv_mask != nullptr) {
        const int64_t W = g.conv_mask->ne[0];
        // Marks real frames with 1 and padding with 0: W = 12 and F = 10 give ten ones and two
        // zeros.
        std::vector<float> valid(static_cast<size_t>(W), 0.0f);
        for (int64_t i = 0; i < std::min(W, F); ++i) valid[static_cast<size_t>(i)] = 1.0f;
        ggml_backend_tensor_set(g.conv_mask, valid.data(), 0, valid.size() * sizeof(float));
        dump_tensor("enc.conv.pad_mask", g.conv_mask, "encoder.conv.pad_mask");
    }
    if (g.chunk_mask != nullptr) {
        const int32_t S = static_cast<int32_t>(g.chunk_mask->ne[0]);
        std::vector<float> mask;
        fill_buffered_mask(mask, S, static_cast<int32_t>(F), bs.L, bs.C, bs.R);
        ggml_backend_tensor_set(g.chunk_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    if (transcribe_status st = upload_prompt(g, hp, s->stream_params.language, "parakeet buffered");
        st != TRANSCRIBE_OK)
        return st;
    set_backend_threads(s->sched, s->n_threads);
    t0 = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(cs));
        return compute_stage(cs);
    }
    s->encode_us += ggml_time_us() - t0;
    dump_graph_taps(g);

    const int32_t D = static_cast<int32_t>(g.output->ne[0]), G = static_cast<int32_t>(g.output->ne[1]);
    if (G <= 0) {
        engine_log(LOG_ERROR, "parakeet buffered: encoder produced %d frames", G);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s->enc_host.resize(static_cast<size_t>(D) * G);
    ggml_backend_tensor_get(g.output, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));

    // Index of the first output frame that belongs to the chunk; the frames before it are left
    // context that was decoded earlier.
    const int32_t I = static_cast<int32_t>(bs.left_held / spf);
    if (I < G) {
        int32_t count = static_cast<int32_t>(bs.chunk_held / spf);
        // With I = 4, G = 7 and a chunk of 2 frames, rows 4 and 5 are decoded. Row 6 is look-ahead
        // and is encoded again with the next chunk, when more audio follows it. The last chunk has
        // no next one, so it takes all 3 rows.
        if (final_chunk || count > G - I) count = G - I;
        if (count > 0) {
            const float * rows = s->enc_host.data() + static_cast<size_t>(I) * D;
            if (dump_enabled()) {
                const int64_t shape[2] = {count, D};
                dump_host_f32("enc_out", rows, static_cast<int64_t>(count) * D, shape, 2, "buffered_streaming.enc_out");
            }
            t0 = ggml_time_us();
            // lstm and last_token are passed in and carried between chunks, which lets a word
            // continue across a chunk border. New tokens are added to the end of s->emitted.
            if (transcribe_status st = decode_rnnt_stream(m->decoder, rows, count, D, s->lstm, s->last_token,
                                                          s->frame_offset, s->n_threads, s->emitted);
                st != TRANSCRIBE_OK)
                return st;
            s->decode_us += ggml_time_us() - t0;
            // Each window numbers its frames from 0, so this running total is what places the next
            // chunk's tokens in the whole stream. It moves only by the frames decoded, not by the
            // context.
            s->frame_offset += count;
        }
    }
    // Look-ahead samples count as consumed once they have been in a window, though their frames
    // are decoded only with the next chunk.
    bs.consumed += c;
    ++bs.chunks;
    bs.first_done = true;
    return TRANSCRIBE_OK;
}

// Stores the new samples and then processes as many full chunks as the audio allows, so one push
// may run several chunks or none. Samples that do not fill a chunk wait for the next push or the
// finish. Pushing 0 samples is allowed, even with a null pointer.
transcribe_status stream_push(transcribe_session * session, const float * samples, int32_t n_samples,
                              StreamStatus * status) {
    const Bound b = bind(session);
    if (b.s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ParakeetSession * s = b.s;
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    if (n_samples < 0 || (n_samples > 0 && samples == nullptr)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Buffered chunks look up audio by its position from the start of the stream, so samples
    // already used must not be removed from the front.
    s->stream_audio.insert(s->stream_audio.end(), samples, samples + n_samples);
    s->stream_received_us += static_cast<int64_t>(n_samples) * 1000000 / 16000;
    if (!model_usable(b.m) || !b.m->frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (s->stream_mode == STREAM_CACHE_AWARE) {
        bool grew = false;
        if (transcribe_status st = push_cache_aware(s, b.m, grew); st != TRANSCRIBE_OK) return st;
        if (grew) {
            build_stream_result(s, b.m);
            count_result(s, false);
        }
        write_status(s, status, grew, false);
        return TRANSCRIBE_OK;
    }
    if (s->stream_mode != STREAM_BUFFERED) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

    const size_t before = s->emitted.size();
    BufferedStream & bs = s->buffered;
    for (;;) {
        // The abort flag is looked at before every chunk, so a long push can be stopped between
        // two of them.
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        // The first chunk has to wait for its look-ahead too; later ones already hold R_s samples.
        // With C_s = 2 and R_s = 1, 8 samples give steps of 3, 2 and 2, and the last sample waits.
        const int64_t need = bs.first_done ? bs.C_s : bs.C_s + bs.R_s;
        if (bs.consumed + need > static_cast<int64_t>(s->stream_audio.size())) break;
        if (transcribe_status st = stream_buffered_chunk(s, b.m, need, false); st != TRANSCRIBE_OK) return st;
    }
    const bool grew = s->emitted.size() > before;
    // The result is rebuilt and counted only when new tokens appeared, so a push over silence
    // leaves the update count as it is and reports changed = 0.
    if (grew) {
        build_stream_result(s, b.m);
        count_result(s, false);
        s->stream_committed_us = bs.consumed * 1000000 / std::max(b.m->hparams.sample_rate, 1);
    }
    write_status(s, status, grew, false);
    return TRANSCRIBE_OK;
}

// Ends the stream: flushes the active mode, makes sure the result matches the emitted tokens, and
// reports all received audio as committed with nothing pending.
transcribe_status stream_finish(transcribe_session * session, StreamStatus * status) {
    const Bound b = bind(session);
    if (b.s == nullptr || !model_usable(b.m) || !b.m->frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ParakeetSession * s = b.s;
    if (s->stream_mode != STREAM_BUFFERED && s->stream_mode != STREAM_CACHE_AWARE) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const size_t before = s->emitted.size();
    BufferedStream & bs = s->buffered;
    const int64_t have = static_cast<int64_t>(s->stream_audio.size());
    if (s->stream_mode == STREAM_CACHE_AWARE) {
        if (transcribe_status st = finish_cache_aware(s, b.m); st != TRANSCRIBE_OK) return st;
    } else if (bs.consumed < have) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        if (transcribe_status st = stream_buffered_chunk(s, b.m, have - bs.consumed, true); st != TRANSCRIBE_OK)
            return st;
    }
    // If the flush added nothing, the result from the last push is still right and is kept. A
    // stream without a result is always rebuilt, which leaves it empty when no token was emitted.
    if (s->emitted.size() > before || !s->has_result) build_stream_result(s, b.m);
    s->stream_committed_us = s->stream_received_us;
    // The finish counts as an update even when no token was added, and it has to come before
    // write_status, which copies the count.
    count_result(s, true);
    write_status(s, status, s->has_result, true);
    return TRANSCRIBE_OK;
}

transcribe_status stream_reset(transcribe_session * session) {
    auto * s = dynamic_cast<ParakeetSession *>(session);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    s->stream_audio.clear();
    return TRANSCRIBE_OK;
}

namespace {

// The engine core's stream slots carry no run parameters and no status record: a stream begun
// through them uses the default run parameters, and its counters go to the session's StreamWork.
transcribe_status slot_begin(transcribe_session * session, const void * block) {
    return stream_begin(session, nullptr, block);
}
transcribe_status slot_push(transcribe_session * session, const float * samples, int32_t n_samples) {
    return stream_push(session, samples, n_samples, nullptr);
}
transcribe_status slot_finish(transcribe_session * session) { return stream_finish(session, nullptr); }

}  // namespace

// Called by descriptor() in run.cpp while the descriptor is being built. Begin, push and finish go
// through the wrappers above because the slots take fewer arguments; the parameter check and the
// reset are installed directly.
void install_stream_slots(FamilyDescriptor & f) {
    f.stream_check_params = &stream_check_params;
    f.stream_begin = &slot_begin;
    f.stream_push = &slot_push;
    f.stream_finish = &slot_finish;
    f.stream_reset = &stream_reset;
}

}  // namespace transcribe::parakeet
