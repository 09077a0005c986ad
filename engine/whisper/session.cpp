// Whisper session: the graph context, the scheduler, the encoder output buffer and the KV cache
// in its single-sequence or batched layout, each created on first use and rebuilt on a shape
// change.
#include "whisper.hpp"

#include "backend.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/step_attention.hpp"
#include "threads.hpp"

namespace transcribe::whisper {

WhisperSession::WhisperSession(transcribe_model * m) : transcribe_session(m) {}

WhisperSession::~WhisperSession() {
    kv_cache_free(kv_cache);
    free_ctx_buffer(enc_out_ctx, enc_out_buffer);
    enc_out = nullptr;
    enc_out_width = enc_out_frames = 0;
    release_backend_sched(sched);
    sched = nullptr;
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
    compute_ctx_size = 0;
}

namespace {
// Read only by kv_cache_init while it picks a layout, so switching it affects caches built
// afterwards and leaves an existing one as it is.
bool g_fused_cross_attention = false;

// Makes a context that holds only tensor and graph metadata. With no_alloc set, tensor data needs
// a backend buffer from elsewhere, so n_bytes covers bookkeeping and not the tensors' contents.
ggml_context * new_no_alloc_ctx(uint64_t n_bytes) {
    ggml_init_params p{};
    p.mem_size = static_cast<size_t>(n_bytes);
    p.mem_buffer = nullptr;
    p.no_alloc = true;
    return ggml_init(p);
}
}  // namespace

// Grow-only: a context at least n_bytes large is emptied and reused, so tensors built in it
// earlier are invalid after either path. With 8 MB held, a request for 4 MB reuses it and one for
// 16 MB replaces it. On failure the session holds no context and size 0, so the next call starts
// afresh.
bool ensure_compute_ctx(WhisperSession & s, uint64_t n_bytes) {
    if (s.compute_ctx != nullptr && s.compute_ctx_size >= n_bytes) {
        ggml_reset(s.compute_ctx);
        return true;
    }
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx = nullptr;
    s.compute_ctx_size = 0;
    s.compute_ctx = new_no_alloc_ctx(n_bytes);
    if (s.compute_ctx == nullptr) return false;
    s.compute_ctx_size = n_bytes;
    return true;
}

// Unlike ensure_compute_ctx, this replaces the context even when the current one is large enough,
// so the size can also shrink to exactly n_bytes.
bool reset_compute_ctx(WhisperSession & s, uint64_t n_bytes) {
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx = nullptr;
    s.compute_ctx_size = 0;
    s.compute_ctx = new_no_alloc_ctx(n_bytes);
    if (s.compute_ctx != nullptr) s.compute_ctx_size = n_bytes;
    return s.compute_ctx != nullptr;
}

namespace {

// Shared by both layouts. It expects a cache that owns nothing, because ctx and buffer are
// overwritten here. Only the tensors and the buffer are set; shape, batch and position fields are
// left to the caller.
bool create_cache(WhisperKVCache & c, ggml_backend_t backend, int64_t self_elems, int64_t cross_elems,
                  ggml_type type, const char * const names[4], const char * tag, bool transposed_values) {
    // Room for five tensor headers: the four that are always made plus the optional transposed
    // values.
    c.ctx = new_no_alloc_ctx(5 * ggml_tensor_overhead() + 256);
    if (c.ctx == nullptr) {
        engine_log(LOG_ERROR, "whisper kv_cache%s: ggml_init failed", tag);
        return false;
    }
    c.kv_self_k = ggml_new_tensor_1d(c.ctx, type, self_elems);
    c.kv_self_v = ggml_new_tensor_1d(c.ctx, type, self_elems);
    c.kv_cross_k = ggml_new_tensor_1d(c.ctx, type, cross_elems);
    c.kv_cross_v = ggml_new_tensor_1d(c.ctx, type, cross_elems);
    ggml_set_name(c.kv_self_k, names[0]);
    ggml_set_name(c.kv_self_v, names[1]);
    ggml_set_name(c.kv_cross_k, names[2]);
    ggml_set_name(c.kv_cross_v, names[3]);
    if (transposed_values) {
        c.kv_cross_vt = ggml_new_tensor_1d(c.ctx, type, cross_elems);
        ggml_set_name(c.kv_cross_vt, "kv_cross_vt");
    }
    // Every tensor has to exist by now, since this one call places all those in the context in a
    // single buffer. A null backend takes the same path as a failed allocation.
    c.buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(c.ctx, backend) : nullptr;
    if (c.buffer == nullptr) {
        engine_log(LOG_ERROR, "whisper kv_cache%s: buffer alloc failed", tag);
        // Clearing the tensor pointers with the context keeps the cache from pointing into freed
        // metadata.
        ggml_free(c.ctx);
        c.ctx = nullptr;
        c.kv_self_k = c.kv_self_v = c.kv_cross_k = c.kv_cross_v = c.kv_cross_vt = nullptr;
        return false;
    }
    advise_huge_pages(c.buffer);
    // A new buffer has undefined contents, so the cache is zeroed before anything can read it.
    ggml_backend_buffer_clear(c.buffer, 0);
    return true;
}

}  // namespace

void set_fused_cross_attention_for_tests(bool on) { g_fused_cross_attention = on; }

bool kv_cache_init(WhisperKVCache & c, ggml_backend_t backend, int n_ctx, int t_enc, int d, int l, ggml_type type) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        engine_log(LOG_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", static_cast<int>(type));
        return false;
    }
    // Rounds the cross length up to a multiple of 256: 1500 frames give 1755 / 256 = 6, so 1536,
    // while 256 stays 256. The true length is kept in t_enc and the padded one in cross_capacity.
    const int r = (t_enc + 255) / 256 * 256;
    static const char * const kNames[4] = {"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"};
    const int64_t self = int64_t{n_ctx} * d * l, cross = int64_t{r} * d * l;
    // On the CPU the one-token steps spend a third of their time in ggml's fused attention kernel
    // over the window's cross keys (one thread per head, key by key). The step attention op splits
    // the keys over the threads; where this processor lacks it, two products over the transposed
    // values split over every key instead.
    ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    const bool cpu = dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
    const bool transposed = cpu && !g_fused_cross_attention && !step_attention_supported();
    if (!create_cache(c, backend, self, cross, type, kNames, "", transposed)) return false;
    c.n_ctx = n_ctx;
    c.n_batch = 1;
    c.n_past = c.head = 0;
    c.t_enc = t_enc;
    c.cross_capacity = r;
    // The buffer holds only zeros at this point, so the cross keys and values still have to be
    // filled.
    c.cross_ready = false;
    return true;
}

// A batch of one or less falls back to the single-sequence layout, with its padding and possible
// transposed values. Larger batches use neither, so cross_capacity equals t_enc.
bool kv_cache_init_batched(WhisperKVCache & c, ggml_backend_t backend, int n_ctx, int t_enc, int d, int l,
                           int n_batch, ggml_type type) {
    if (n_batch <= 1) return kv_cache_init(c, backend, n_ctx, t_enc, d, l, type);
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        engine_log(LOG_ERROR, "whisper kv_cache(batched): unsupported kv_type=%d", static_cast<int>(type));
        return false;
    }
    // Releases the old tensors and buffer before create_cache overwrites the pointers to them.
    kv_cache_free(c);
    static const char * const kNames[4] = {"kv_self_k_b", "kv_self_v_b", "kv_cross_k_b", "kv_cross_v_b"};
    // Widening the first factor makes the whole product 64-bit. For example, 1500 * 1280 * 32 * 64
    // is 3,932,160,000, which would overflow a 32-bit int.
    const int64_t self = int64_t{n_ctx} * d * l * n_batch, cross = int64_t{t_enc} * d * l * n_batch;
    if (!create_cache(c, backend, self, cross, type, kNames, "(batched)", false)) return false;
    c.n_ctx = n_ctx;
    c.n_past = c.head = 0;
    c.cross_ready = false;
    c.n_batch = n_batch;
    c.t_enc = c.cross_capacity = t_enc;
    return true;
}

// Leaves an empty cache with n_batch back at 1, so a second call finds nothing to release.
void kv_cache_free(WhisperKVCache & c) {
    if (c.buffer != nullptr) release_backend_buffer(c.buffer);
    c.buffer = nullptr;
    if (c.ctx != nullptr) ggml_free(c.ctx);
    c.ctx = nullptr;
    c.kv_self_k = c.kv_self_v = c.kv_cross_k = c.kv_cross_v = c.kv_cross_vt = nullptr;
    c.n_batch = 1;
    c.n_past = c.head = c.t_enc = c.cross_capacity = 0;
    c.cross_ready = false;
}

// Values 1 and 2 force F32 and F16. Any other value follows the first decoder block: F32 weights
// give F32, while quantized, F16 or absent weights give F16. Both results are types that the init
// functions accept.
ggml_type cache_type_for(const WhisperModel & m, int32_t kv_type) {
    if (kv_type == 1) return GGML_TYPE_F32;
    if (kv_type == 2) return GGML_TYPE_F16;
    const auto & blocks = m.weights.dec_blocks;
    if (!blocks.empty() && blocks[0].self_q_w != nullptr && blocks[0].self_q_w->type == GGML_TYPE_F32)
        return GGML_TYPE_F32;
    return GGML_TYPE_F16;
}

// An unchanged shape keeps the tensor along with its contents; a new width or frame count drops
// both and allocates again on the primary backend.
bool enc_out_init(WhisperSession & s, const WhisperModel & m, int width, int frames) {
    if (s.enc_out != nullptr && s.enc_out_width == width && s.enc_out_frames == frames) return true;
    release_backend_buffer(s.enc_out_buffer);
    s.enc_out_buffer = nullptr;
    if (s.enc_out_ctx != nullptr) ggml_free(s.enc_out_ctx);
    s.enc_out_ctx = nullptr;
    s.enc_out = nullptr;
    s.enc_out_width = s.enc_out_frames = 0;
    s.enc_out_ctx = new_no_alloc_ctx(ggml_tensor_overhead() + 256);
    if (s.enc_out_ctx == nullptr) {
        engine_log(LOG_ERROR, "whisper enc_out: ggml_init failed");
        engine_log(LOG_ERROR, "whisper run: enc_out_init failed");
        return false;
    }
    s.enc_out = ggml_new_tensor_2d(s.enc_out_ctx, GGML_TYPE_F32, width, frames);
    ggml_set_name(s.enc_out, "enc_out");
    s.enc_out_buffer = ggml_backend_alloc_ctx_tensors(s.enc_out_ctx, m.backend_set.primary);
    if (s.enc_out_buffer == nullptr) {
        engine_log(LOG_ERROR, "whisper enc_out: buffer alloc failed");
        engine_log(LOG_ERROR, "whisper run: enc_out_init failed");
        ggml_free(s.enc_out_ctx);
        s.enc_out_ctx = nullptr;
        s.enc_out = nullptr;
        return false;
    }
    // The shape is recorded only after the allocation succeeds, so a failed attempt is never taken
    // for a match and the next call tries again.
    s.enc_out_width = width;
    s.enc_out_frames = frames;
    return true;
}

bool ensure_sched(WhisperSession & s, const WhisperModel & m) {
    if (s.sched != nullptr) return true;
    // The model is const and the scheduler takes a mutable array, hence the copy. Order matters:
    // ggml gives backends earlier in the list higher priority.
    std::vector<ggml_backend_t> backends = m.backend_set.backends;
    if (backends.empty()) {
        engine_log(LOG_ERROR, "whisper run: ggml_backend_sched_new failed");
        return false;
    }
    s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
    if (s.sched == nullptr) {
        engine_log(LOG_ERROR, "whisper run: ggml_backend_sched_new failed");
        return false;
    }
    // The thread count is applied only when the scheduler is created; the early return above skips
    // it on later calls.
    set_backend_threads(s.sched, s.n_threads);
    return true;
}

}  // namespace transcribe::whisper
