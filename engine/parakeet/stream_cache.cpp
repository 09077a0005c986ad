// Parakeet cache-aware streaming: every chunk is encoded once, with per-layer attention and
// convolution caches carried on the primary backend from chunk to chunk, and decoded with the
// carried transducer state. Old audio is trimmed from the front of the buffer.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/int8_product.hpp"
#include "debug.hpp"
#include "parakeet.hpp"
#include "threads.hpp"

#include <ggml-alloc.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace transcribe::parakeet {
namespace {

// A negative conv_context_left means unset, and the history is then kernel - 1 frames: a kernel of
// 9 gives 8. An explicit 0 is passed through, and init_stream_caches rejects it.
int32_t conv_history(const ParakeetHParams & hp) {
    return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

// A tensor gets a buffer only once something has allocated it, so a graph tensor the scheduler
// never placed still has none; stream_cache_chunk uses this as its test for usable outputs.
bool allocated(const ggml_tensor * t) { return t != nullptr && t->buffer != nullptr; }

// Both formats must take two integers, chunk number first and layer second. Either vector may be
// shorter than the layer count or hold nulls; those layers are skipped.
void dump_caches(const CacheAwareStream & c, const std::vector<int32_t> & layers, const char * lc_fmt,
                 const char * lt_fmt, const std::vector<ggml_tensor *> & channel, const std::vector<ggml_tensor *> & time,
                 const char * stage) {
    char name[64];
    for (int32_t l : layers) {
        const size_t i = static_cast<size_t>(l);
        if (i < channel.size() && channel[i] != nullptr) {
            std::snprintf(name, sizeof name, lc_fmt, c.chunks, l);
            dump_tensor(name, channel[i], stage);
        }
        if (i < time.size() && time[i] != nullptr) {
            std::snprintf(name, sizeof name, lt_fmt, c.chunks, l);
            dump_tensor(name, time[i], stage);
        }
    }
}

// Chunk input: F frames per mel bin, the last N new from `consumed`, the rest before it.
void chunk_input(const ParakeetSession * s, int32_t n_mels, int32_t T, int64_t idx, int32_t F, int32_t N,
                 std::vector<float> & out) {
    const int64_t consumed = s->cache.mel_consumed;
    // Zero fill comes first because skipped positions are never written, so frames before the
    // start of the stream read as silence-like zeros.
    out.assign(static_cast<size_t>(F) * n_mels, 0.0f);
    for (int32_t m = 0; m < n_mels; ++m)
        for (int32_t k = 0; k < F; ++k) {
            // g is a frame number counted from the start of the stream, and at is its column in
            // s->mel, whose first column is frame idx. With consumed = 49, F = 65 and N = 56, k =
            // 0 maps to frame 40 and k = 9 to frame 49, the first new one.
            const int64_t g = consumed - (F - N) + k;
            const int64_t at = g - idx;
            if (g < 0 || at < 0 || at >= T) continue;
            out[static_cast<size_t>(m) * F + k] = s->mel[static_cast<size_t>(m) * T + static_cast<size_t>(at)];
        }
}

}  // namespace

// Picks first, middle and last layer without duplicates: n = 24 gives 0, 12, 23; n = 2 gives 0, 1;
// n = 1 gives 0; n = 0 gives an empty set.
std::vector<int32_t> dump_layer_set(int32_t n) {
    std::vector<int32_t> out;
    for (int32_t l : {0, n / 2, n - 1})
        if (l >= 0 && l < n && std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
}

// The vectors hold plain pointers into the two contexts, so they are cleared together with them.
// Stream counters such as mel_consumed are left alone; begin_cache_aware resets those.
void free_stream_caches(CacheAwareStream & c) {
    free_ctx_buffer(c.pos_ctx, c.pos_buffer);
    free_ctx_buffer(c.cache_ctx, c.cache_buffer);
    c.last_channel.clear();
    c.last_time.clear();
    c.last_k.clear();
    c.last_v.clear();
    c.pos_proj.clear();
    // No real position count equals -1, so the next chunk that has position rows refills the
    // projection cache.
    c.pos_len = -1;
}

// Does nothing when the buffer already exists, and then leaves its old contents in place;
// begin_cache_aware does the clearing. Failures after the context is created release everything,
// so a later call starts afresh.
transcribe_status init_stream_caches(ParakeetSession * s, ParakeetModel * m) {
    CacheAwareStream & c = s->cache;
    if (c.cache_buffer != nullptr) return TRANSCRIBE_OK;
    const ParakeetHParams & hp = m->hparams;
    const int32_t n = hp.n_layers, d = hp.d_model, T = hp.att_context_left, K = conv_history(hp);
    if (n < 1 || d < 1 || T < 1 || K < 1) {
        engine_log(LOG_ERROR,
                   "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", n, d,
                   T, K);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    ggml_init_params p{};
    // The context holds only tensor headers, four per layer plus a few spare. Adding another
    // tensor per layer means raising this factor.
    p.mem_size = ggml_tensor_overhead() * (4 * static_cast<size_t>(n) + 8);
    p.no_alloc = true;
    c.cache_ctx = ggml_init(p);
    if (c.cache_ctx == nullptr) {
        engine_log(LOG_ERROR, "parakeet stream init_caches: ggml_init failed");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    char name[64];
    auto make = [&](int64_t a, int64_t b, const char * fmt, int32_t i) {
        ggml_tensor * t = ggml_new_tensor_2d(c.cache_ctx, GGML_TYPE_F32, a, b);
        if (t != nullptr) {
            std::snprintf(name, sizeof name, fmt, i);
            ggml_set_name(t, name);
        }
        return t;
    };
    for (int32_t i = 0; i < n; ++i) {
        // Attention caches are stored as d_model values per frame over T frames, while the
        // convolution cache has time as its first dimension: K frames per channel.
        ggml_tensor * lc = make(d, T, "stream.cache.last_channel.%d", i);
        ggml_tensor * lt = make(K, d, "stream.cache.last_time.%d", i);
        ggml_tensor * lk = make(d, T, "stream.cache.last_k.%d", i);
        ggml_tensor * lv = make(d, T, "stream.cache.last_v.%d", i);
        if (lc == nullptr || lt == nullptr || lk == nullptr || lv == nullptr) {
            free_stream_caches(c);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        c.last_channel.push_back(lc);
        c.last_time.push_back(lt);
        c.last_k.push_back(lk);
        c.last_v.push_back(lv);
    }
    // Places all cache tensors in one buffer outside the scheduler, which is why their contents
    // survive the scheduler reset made for every chunk.
    c.cache_buffer = ggml_backend_alloc_ctx_tensors(c.cache_ctx, m->primary_backend);
    if (c.cache_buffer == nullptr) {
        engine_log(LOG_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
        free_stream_caches(c);
        return TRANSCRIBE_ERR_BACKEND;
    }
    c.channel_len = 0;
    c.mel_consumed = 0;
    return TRANSCRIBE_OK;
}

// Prepares caches, counters and chunk sizes for a new stream. It does not touch the audio buffer,
// the decoder state, frame_offset or emitted. The pos_proj cache is kept, since it depends on the
// weights and the row count rather than on the audio.
transcribe_status begin_cache_aware(ParakeetSession * s, ParakeetModel * m, int32_t left, int32_t right) {
    if (transcribe_status st = init_stream_caches(s, m); st != TRANSCRIBE_OK) return st;
    CacheAwareStream & c = s->cache;
    // The buffer may have been used by an earlier stream, whose history must not leak into this
    // one.
    ggml_backend_buffer_clear(c.cache_buffer, 0);
    c.channel_len = 0;
    c.mel_consumed = 0;
    c.samples_dropped = 0;
    c.left = left;
    c.right = right;
    const ParakeetHParams & hp = m->hparams;
    const int32_t sf = hp.subsampling_factor;
    const int32_t pre = hp.pre_encode_cache_size > 0 ? hp.pre_encode_cache_size : sf + 1;
    int32_t drop = hp.drop_extra_pre_encoded;
    // Derives how many subsampled frames the re-read mel context yields: pre = 9 with sf = 8 gives
    // (9 - 1) / 8 + 1 = 2.
    if (drop <= 0 && pre > 0) drop = (pre - 1) / std::max(sf, 1) + 1;
    const int32_t first = hp.sampling_frames_first > 0 ? hp.sampling_frames_first : sf;
    // The first chunk has no earlier mel frames, so its new and total counts match and nothing is
    // dropped. With first = 1, sf = 8, right = 6 and pre = 9, it takes 49 frames; later chunks
    // take 56 new ones out of 65.
    c.first_new = c.first_total = first + sf * right;
    c.drop_first = 0;
    c.later_new = sf * (right + 1);
    c.later_total = pre + sf * (right + 1);
    c.drop_later = drop;
    c.first_chunk = true;
    c.chunks = 0;
    return TRANSCRIBE_OK;
}

// Writes 0 for each key a query may see and minus infinity for the rest. Rows are the Q queries,
// columns the W keys: cached frames first, then the current chunk. Frames are grouped in blocks of
// right + 1, and a query sees its whole own block plus left / w blocks before it.
void upload_stream_mask(ggml_tensor * mask, int32_t right, int32_t left, int32_t T_cache, int32_t channel_len) {
    const int32_t W = static_cast<int32_t>(mask->ne[0]), Q = static_cast<int32_t>(mask->ne[1]);
    std::vector<float> v(static_cast<size_t>(W) * Q, -std::numeric_limits<float>::infinity());
    const int32_t w = right + 1;
    if (w > 0) {
        const int32_t k = left / w;
        // The cache fills from its end, so while it is part full its first T_cache - channel_len
        // columns hold no real frames and must stay masked.
        const int32_t hidden = T_cache - channel_len;
        for (int32_t q = 0; q < Q; ++q) {
            // Example with W = 77, Q = 7, left = T_cache = 70, right = 6: w = 7, k = 10 and every
            // query falls in block 10. With channel_len = 7, hidden is 63, so columns 63 to 76
            // open up.
            const int32_t b = (W - Q + q) / w;
            const int32_t lo = std::max({std::max(b - k, 0) * w, hidden, 0});
            // A short final chunk can end inside a block, so the upper bound is cut at W.
            const int32_t hi = std::min((b + 1) * w, W);
            for (int32_t j = lo; j < hi; ++j) v[static_cast<size_t>(q) * W + j] = 0.0f;
        }
    }
    ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
}

// Runs each layer's position projection once and keeps the results, so that later chunks with the
// same P can reuse them. It needs s->pos_rows to hold at least P rows already. It also resets the
// shared scheduler, so callers must first have read everything they need from their own graph.
transcribe_status fill_pos_proj_cache(ParakeetSession * s, ParakeetModel * m, int32_t P) {
    const ParakeetHParams & hp = m->hparams;
    const int32_t d = hp.d_model, h = hp.n_heads, n = hp.n_layers;
    CacheAwareStream & c = s->cache;
    if (s->pos_rows.size() < static_cast<size_t>(P) * d) {
        engine_log(LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)", s->pos_rows.size(), P,
                   d);
        return TRANSCRIBE_ERR_BACKEND;
    }
    free_ctx_buffer(c.pos_ctx, c.pos_buffer);
    c.pos_proj.assign(static_cast<size_t>(n), nullptr);
    // Stays -1 until the computation has succeeded, so tensors from a failed fill are never
    // advertised as valid for some length.
    c.pos_len = -1;
    ggml_init_params p{};
    p.mem_size = ggml_tensor_overhead() * (static_cast<size_t>(n) + 2);
    p.no_alloc = true;
    c.pos_ctx = ggml_init(p);
    if (c.pos_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    char name[64];
    for (int32_t i = 0; i < n; ++i) {
        ggml_tensor * t = ggml_new_tensor_3d(c.pos_ctx, GGML_TYPE_F32, d / h, P, h);
        if (t == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        std::snprintf(name, sizeof name, "stream.pos_proj.%d", i);
        ggml_set_name(t, name);
        c.pos_proj[static_cast<size_t>(i)] = t;
    }
    c.pos_buffer = ggml_backend_alloc_ctx_tensors(c.pos_ctx, m->primary_backend);
    if (c.pos_buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;

    ggml_init_params tp{};
    tp.mem_size = 4u << 20;
    tp.no_alloc = true;
    ggml_context * tmp = ggml_init(tp);
    if (tmp == nullptr) return TRANSCRIBE_ERR_BACKEND;
    // Frees the temporary graph context on every return path; the results live in pos_ctx and
    // outlast it.
    struct Free {
        ggml_context * ctx;
        ~Free() { ggml_free(ctx); }
    } guard{tmp};
    // Room for 512 nodes. Each layer adds a product, a reshape, a permute, a cont and a copy, so a
    // far deeper model would need more.
    ggml_cgraph * graph = ggml_new_graph_custom(tmp, 512, false);
    ggml_tensor * in = ggml_new_tensor_2d(tmp, GGML_TYPE_F32, d, P);
    ggml_set_name(in, "pos_proj.pos_emb.in");
    ggml_set_input(in);
    for (int32_t i = 0; i < n; ++i) {
        ggml_tensor * y = int8_mul_mat(tmp, m->weights.layers[static_cast<size_t>(i)].linear_pos_w, in);
        // Splits d into heads and moves the head dimension last, to match the cache tensor: with d
        // = 512 and h = 8, (512, P) becomes (64, 8, P), then (64, P, 8).
        y = ggml_cont(tmp, ggml_permute(tmp, ggml_reshape_3d(tmp, y, d / h, h, P), 0, 2, 1, 3));
        ggml_build_forward_expand(graph, ggml_cpy(tmp, y, c.pos_proj[static_cast<size_t>(i)]));
    }
    if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_BACKEND;
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, graph)) return TRANSCRIBE_ERR_BACKEND;
    ggml_backend_tensor_set(in, s->pos_rows.data(), 0, static_cast<size_t>(P) * d * sizeof(float));
    if (ggml_backend_sched_graph_compute(s->sched, graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    c.pos_len = P;
    return TRANSCRIBE_OK;
}

// Encodes one chunk of F mel frames, rolls the caches, then decodes. drop is passed to the graph
// builder, and N is how far the mel position advances, which is less than F when the chunk
// re-reads context. On an encoder failure the caches and counters remain as they were.
transcribe_status stream_cache_chunk(ParakeetSession * s, ParakeetModel * m, const std::vector<float> & input,
                                     int32_t F, int32_t drop, int32_t N) {
    CacheAwareStream & c = s->cache;
    const ParakeetHParams & hp = m->hparams;
    if (s->compute_ctx != nullptr) ggml_free(s->compute_ctx);
    // The old output tensor belonged to the context just freed, so the pointer must not survive
    // it.
    s->enc_out = nullptr;
    ggml_init_params ip{};
    ip.mem_size = 16u << 20;
    ip.no_alloc = true;
    s->compute_ctx = ggml_init(ip);
    if (s->compute_ctx == nullptr) {
        engine_log(LOG_ERROR, "parakeet stream: ggml_init compute_ctx failed");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const std::vector<int32_t> layers = dump_layer_set(hp.n_layers);
    char name[64];
    if (dump_enabled()) {
        std::snprintf(name, sizeof name, "stream.chunk.%d.mel_in", c.chunks);
        const int64_t shape[2] = {hp.num_mels, F};
        dump_host_f32(name, input.data(), static_cast<int64_t>(input.size()), shape, 2, "streaming.mel_in");
        dump_caches(c, layers, "stream.chunk.%d.cache_lc_in_%d", "stream.chunk.%d.cache_lt_in_%d", c.last_channel,
                    c.last_time, "streaming.cache_in");
    }
    StreamCacheIO io;
    io.channel_in = c.last_channel;
    io.time_in = c.last_time;
    io.k_in = c.last_k;
    io.v_in = c.last_v;
    io.pos_proj = c.pos_proj;
    io.pos_len = c.pos_len;
    EncoderGraph g = build_stream_encoder_graph(s->compute_ctx, m->weights, hp, F, drop, io, kv_code(s->kv_type),
                                                m->backend_name.c_str());
    if (g.output == nullptr || g.graph == nullptr || g.mel_in == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m)) {
        engine_log(LOG_ERROR, "parakeet stream: sched_new failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, g.graph)) {
        engine_log(LOG_ERROR, "parakeet stream: alloc_graph failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    // Inputs can be written only after the scheduler has allocated the graph, since before that
    // they have no memory.
    ggml_backend_tensor_set(g.mel_in, input.data(), 0, input.size() * sizeof(float));
    const int32_t W = static_cast<int32_t>(g.chunk_mask->ne[0]);
    // The mask width is cache plus chunk, so the difference is the number of encoder frames: 77 -
    // 70 = 7.
    const int32_t E = W - hp.att_context_left;
    // Counts relative offsets from W - 1 down to -(Q - 1): with left = 70 and Q = 7 they run from
    // 76 to -6, which is 83 rows.
    const int32_t P = 2 * static_cast<int32_t>(g.chunk_mask->ne[1]) + hp.att_context_left - 1;
    if (g.pos_in != nullptr) {
        fill_position_rows(s->pos_rows, static_cast<int32_t>(g.pos_in->ne[1]), hp.d_model, W - 1);
        ggml_backend_tensor_set(g.pos_in, s->pos_rows.data(), 0, s->pos_rows.size() * sizeof(float));
    }
    upload_stream_mask(g.chunk_mask, c.right, c.left, hp.att_context_left, c.channel_len);
    if (transcribe_status st = upload_prompt(g, hp, s->stream_params.language, "parakeet stream"); st != TRANSCRIBE_OK)
        return st;
    set_backend_threads(s->sched, s->n_threads);
    const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "parakeet stream: graph_compute failed (%d)", static_cast<int>(cs));
        return compute_stage(cs);
    }
    const int32_t D = static_cast<int32_t>(g.output->ne[0]);
    s->enc_host.resize(static_cast<size_t>(E) * D);
    ggml_backend_tensor_get(g.output, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
    if (dump_enabled()) {
        std::snprintf(name, sizeof name, "stream.chunk.%d.enc_out", c.chunks);
        const int64_t shape[2] = {E, D};
        // A single frame is dumped as a one-dimensional array of D values, hence the step to the
        // second shape entry.
        dump_host_f32(name, s->enc_host.data(), static_cast<int64_t>(s->enc_host.size()), E == 1 ? shape + 1 : shape,
                      E == 1 ? 1 : 2, "streaming.enc_out");
        dump_caches(c, layers, "stream.chunk.%d.cache_lc_out_%d", "stream.chunk.%d.cache_lt_out_%d", io.channel_out,
                    io.time_out, "streaming.cache_out");
    }

    // Roll the caches: every outgoing tensor must have been computed.
    const bool kv = !io.k_out.empty();
    // All layers are checked before any is copied, so a missing output cannot leave some layers a
    // chunk ahead of others.
    for (size_t i = 0; i < static_cast<size_t>(hp.n_layers); ++i) {
        ggml_tensor * a = kv ? io.k_out[i] : io.channel_out[i];
        ggml_tensor * b = kv ? io.v_out[i] : nullptr;
        ggml_tensor * t = io.time_out[i];
        if (!allocated(a) || !allocated(t) || (kv && !allocated(b))) {
            engine_log(LOG_ERROR, "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug",
                       static_cast<int>(i), c.right);
            return TRANSCRIBE_ERR_BACKEND;
        }
    }
    for (size_t i = 0; i < static_cast<size_t>(hp.n_layers); ++i) {
        // When the graph returns keys and values, only those two caches roll and last_channel
        // keeps its old contents; otherwise it is the other way round. The convolution cache rolls
        // in both cases.
        if (kv) {
            ggml_backend_tensor_copy(io.k_out[i], c.last_k[i]);
            ggml_backend_tensor_copy(io.v_out[i], c.last_v[i]);
        } else {
            ggml_backend_tensor_copy(io.channel_out[i], c.last_channel[i]);
        }
        ggml_backend_tensor_copy(io.time_out[i], c.last_time[i]);
    }
    // Grows by E per chunk and stops at the cache size: with E = 7 and a limit of 70 it is full
    // after ten chunks.
    c.channel_len = std::min(c.channel_len + E, hp.att_context_left);
    // Must come after the cache copies, because the fill resets the scheduler that owns the
    // outgoing tensors. A failure is only logged: pos_len is then not P, so a later chunk that
    // supplies position rows tries again.
    if (g.pos_in != nullptr && P != c.pos_len) {
        if (transcribe_status st = fill_pos_proj_cache(s, m, P); st != TRANSCRIBE_OK)
            engine_log(LOG_ERROR, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                       transcribe_status_str(st));
    }
    if (dump_enabled()) {
        std::snprintf(name, sizeof name, "stream.chunk.%d.channel_len", c.chunks);
        const float len = static_cast<float>(c.channel_len);
        const int64_t shape[1] = {1};
        dump_host_f32(name, &len, 1, shape, 1, "streaming.channel_len");
    }
    ++c.chunks;
    const int64_t t0 = ggml_time_us();
    // frame_offset is still the count of encoder frames before this chunk; it moves on only after
    // decoding succeeds.
    if (transcribe_status st = decode_rnnt_stream(m->decoder, s->enc_host.data(), E, D, s->lstm, s->last_token,
                                                  s->frame_offset, s->n_threads, s->emitted);
        st != TRANSCRIBE_OK)
        return st;
    s->decode_us += ggml_time_us() - t0;
    s->frame_offset += E;
    // Advances by N rather than F, because the context frames were already counted by earlier
    // chunks.
    c.mel_consumed += N;
    return TRANSCRIBE_OK;
}

// Recomputes the mel of all buffered audio, then runs as many full chunks as it allows. Leftover
// frames stay buffered for the next push or for finish_cache_aware. changed reports whether this
// call emitted any tokens.
transcribe_status push_cache_aware(ParakeetSession * s, ParakeetModel * m, bool & changed) {
    const ParakeetHParams & hp = m->hparams;
    CacheAwareStream & c = s->cache;
    changed = false;
    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, T = 0;
    const transcribe_status fs = m->frontend->compute(s->stream_audio.data(), s->stream_audio.size(), s->mel, n_mels,
                                                      T, s->n_threads);
    if (fs == TRANSCRIBE_ERR_INVALID_ARGUMENT) return TRANSCRIBE_OK;  // too little audio yet
    if (fs != TRANSCRIBE_OK) return fs;
    s->mel_us += ggml_time_us() - t0;
    const int64_t hop = std::max(hp.hop_length, 1);
    // Stream frame number of the first mel column. The division is exact because audio is dropped
    // in whole hops: 15040 samples at hop 160 give 94.
    const int64_t idx = c.samples_dropped / hop;
    // Half a window, rounded up to frames. The newest frames may still change when more audio
    // arrives, so they are held back: n_fft = 512 and hop = 160 give 2.
    const int64_t ahead = (hp.n_fft / 2 + hop - 1) / hop;
    const size_t before = s->emitted.size();
    std::vector<float> input;
    for (;;) {
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        const int32_t N = c.first_chunk ? c.first_new : c.later_new;
        const int32_t F = c.first_chunk ? c.first_total : c.later_total;
        const int32_t drop = c.first_chunk ? c.drop_first : c.drop_later;
        // Unread frames must cover the chunk and the held-back ones, so 56 new frames with ahead =
        // 2 need 58.
        if (idx + T - c.mel_consumed < N + ahead) break;
        chunk_input(s, n_mels, T, idx, F, N, input);
        c.first_chunk = false;
        t0 = ggml_time_us();
        if (transcribe_status st = stream_cache_chunk(s, m, input, F, drop, N); st != TRANSCRIBE_OK) return st;
        s->encode_us += ggml_time_us() - t0;
    }
    changed = s->emitted.size() > before;
    // Drop audio no later chunk reads, in whole hops.
    const int64_t keep_from = hop * (c.mel_consumed - (c.later_total - c.later_new)) - hp.n_fft / 2;
    // The next chunk starts reading later_total - later_new frames before mel_consumed, and that
    // frame's window starts half an n_fft earlier. With 105 frames consumed, 9 of context, hop 160
    // and n_fft 512, keep_from is 96 * 160 - 256 = 15104, and 94 whole hops, 15040 samples, go.
    // Early in a stream keep_from can be negative and nothing is dropped.
    if (keep_from > c.samples_dropped) {
        const int64_t x = (keep_from - c.samples_dropped) / hop * hop;
        if (x > 0 && x <= static_cast<int64_t>(s->stream_audio.size())) {
            s->stream_audio.erase(s->stream_audio.begin(), s->stream_audio.begin() + x);
            c.samples_dropped += x;
        }
    }
    // Time covered by consumed frames: 105 frames at hop 160 are 16800 samples, or 1050000
    // microseconds at 16 kHz.
    s->stream_committed_us = hop * c.mel_consumed * 1000000 / std::max(hp.sample_rate, 1);
    return TRANSCRIBE_OK;
}

// Encodes what is left as one last chunk of whatever length, now including the frames
// push_cache_aware held back. Calling it again with no new audio finds no unread frames and
// returns OK.
transcribe_status finish_cache_aware(ParakeetSession * s, ParakeetModel * m) {
    CacheAwareStream & c = s->cache;
    if (s->stream_audio.empty()) return TRANSCRIBE_OK;
    int32_t n_mels = 0, T = 0;
    const transcribe_status fs = m->frontend->compute(s->stream_audio.data(), s->stream_audio.size(), s->mel, n_mels,
                                                      T, s->n_threads);
    if (fs == TRANSCRIBE_ERR_INVALID_ARGUMENT) return TRANSCRIBE_OK;
    if (fs != TRANSCRIBE_OK) return fs;
    const int64_t idx = c.samples_dropped / std::max(m->hparams.hop_length, 1);
    // Right after a push this is at most the chunk size plus ahead - 1, so the tail can be
    // slightly longer than a regular chunk as well as shorter.
    const int64_t g = idx + T - c.mel_consumed;
    if (g < 1) return TRANSCRIBE_OK;
    const int32_t N = static_cast<int32_t>(g);
    // The tail keeps the usual context in front: 30 unread frames with 9 of context make F = 39.
    // If no chunk has run yet, there is no context and F equals N.
    const int32_t F = N + (c.first_chunk ? c.first_total - c.first_new : c.later_total - c.later_new);
    const int32_t drop = c.first_chunk ? c.drop_first : c.drop_later;
    std::vector<float> input;
    chunk_input(s, n_mels, T, idx, F, N, input);
    c.first_chunk = false;
    return stream_cache_chunk(s, m, input, F, drop, N);
}

}  // namespace transcribe::parakeet
