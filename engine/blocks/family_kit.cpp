// The family kit; see family_kit.hpp.
#include "blocks/family_kit.hpp"

#include "backend.hpp"

#include <utility>

namespace transcribe {

// Only these five fields are set here; the others stay as FamilyDescriptor's own default
// initialisation leaves them.
FamilyDescriptor make_descriptor(const char * name, LoadFn load, InitContextFn init, RunFn run, RunBatchFn run_batch) {
    FamilyDescriptor f;
    f.name = name;
    f.load = load;
    f.init_context = init;
    f.run = run;
    f.run_batch = run_batch;
    return f;
}

const std::vector<ggml_type> & weight_matrix_types() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and later calls allocate nothing.
    static const std::vector<ggml_type> t = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
    return t;
}

ggml_tensor * WeightBinder::bind(const std::string & name, const std::vector<ggml_type> & types,
                                 const std::vector<int64_t> & ne) {
    // A failure sticks: once one tensor has failed its check, later calls return null without
    // looking anything up. A caller can therefore bind a whole run of tensors and test ok once at
    // the end.
    if (!ok) return nullptr;
    ggml_tensor * t = check_weight_tensor(ctx, name.c_str(), types, ne, family);
    ok = t != nullptr;
    return t;
}

void set_context_limit(transcribe_model & m, const ContextLimit & limit) {
    m.has_context_limit = true;
    m.n_ctx_max = limit.n_ctx;
    m.prompt_reserve = limit.prompt_reserve;
    m.generation_reserve = limit.generation_reserve;
    m.audio_ms_per_token = limit.audio_ms_per_token;
    m.kv_elements_per_token = limit.kv_elements_per_token;
}

transcribe_status init_mel_frontend(const ModelLoadContext & ctx, MelFrontendConfig fc, std::optional<MelFrontend> & fe,
                                    const char * family) {
    // Sizes no front end takes fail before the tables are sized by them.
    if (fc.n_fft < 1 || fc.num_mels < 1 || fc.win_length < 1)
        return load_error("%s: front-end settings are not usable", family);
    ORVI_ENGINE_TRY(read_mel_frontend_tables(ctx.gguf, ctx.path, family, fc));
    // From here fe holds a new front end, even when init then fails. The returned status, not
    // whether fe has a value, tells if it can be used.
    fe.reset();
    fe.emplace();
    if (fe->init(std::move(fc)) != TRANSCRIBE_OK) return load_error("%s: front-end settings are not usable", family);
    return TRANSCRIBE_OK;
}

// Both handles are taken by reference and set to null, so the caller keeps no dangling pointer to
// the buffer or to the context whose tensors used it.
void free_ctx_buffer(ggml_context *& ctx, ggml_backend_buffer_t & buffer) {
    release_backend_buffer(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

transcribe_status compute_stage(ggml_status status) {
    switch (status) {
        case GGML_STATUS_SUCCESS: return TRANSCRIBE_OK;
        case GGML_STATUS_ALLOC_FAILED: return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        // An aborted computation lands here too, along with plain failures.
        default: return TRANSCRIBE_ERR_BACKEND;
    }
}

// Bounds a layer count read from a file before anything is sized by it. The count covers the
// context's tensors of every kind, so passing shows only that the number is possible, not that the
// layers are there. With 10 tensors a layer, 24 layers need 240: a context of 200 fails, one of
// 240 passes.
transcribe_status check_layer_count(ggml_context * ctx, const char * family, const char * stack, int32_t n_layers,
                                    int64_t tensors_per_layer) {
    int64_t n = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) ++n;
    // The product is taken in 64 bits, as a large n_layers could overflow 32.
    if (n_layers < 0 || static_cast<int64_t>(n_layers) * tensors_per_layer > n)
        return load_error("%s: %s n_layers (%d) needs more tensors than the file holds (%lld)", family, stack, n_layers,
                          static_cast<long long>(n));
    return TRANSCRIBE_OK;
}

transcribe_status kv_optional_u32(const gguf_context * g, const char * key, const char * family, int32_t def,
                                  int32_t & out) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t id = gguf_find_key(g, key);
    // Only a missing key gives the default; a key of another type is an error and leaves out
    // untouched.
    if (id < 0) {
        out = def;
        return TRANSCRIBE_OK;
    }
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32) return load_error("%s: KV %s has wrong type", family, key);
    out = static_cast<int32_t>(gguf_get_val_u32(g, id));
    return TRANSCRIBE_OK;
}

transcribe_status kv_require_int_array(const gguf_context * g, const char * key, const char * family,
                                       std::vector<int32_t> & out) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) return load_error("%s: missing required KV %s", family, key);
    // This check must precede the array calls below, since gguf asserts that the value is an
    // array.
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) return load_error("%s: KV %s is not an array", family, key);
    const gguf_type et = gguf_get_arr_type(g, id);
    if (et != GGUF_TYPE_UINT32 && et != GGUF_TYPE_INT32)
        return load_error("%s: KV %s array element type is not u32/i32 (got %d)", family, key, static_cast<int>(et));
    const size_t n = gguf_get_arr_n(g, id);
    out.assign(n, 0);
    // Both accepted element types are four bytes wide, so one int32_t pointer reads either. An
    // empty array succeeds with out empty, and its data is not asked for.
    if (n > 0) {
        const auto * data = static_cast<const int32_t *>(gguf_get_arr_data(g, id));
        out.assign(data, data + n);
    }
    return TRANSCRIBE_OK;
}

bool sched_alloc(ggml_backend_sched_t sched, ggml_cgraph * graph) {
    // The scheduler refuses to allocate while it still holds an earlier graph's allocation. The
    // reset drops that allocation, so results of the earlier graph must be read out before this
    // call.
    ggml_backend_sched_reset(sched);
    return ggml_backend_sched_alloc_graph(sched, graph);
}

// Logs and hands back the status, so a caller can do both in one return statement.
transcribe_status out_of_memory(const char * what) {
    engine_log(LOG_ERROR, "%s — out of memory.", what);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

bool per_token_backend(int32_t kind) {
    // An unknown kind is answered as the CPU is; kinds not listed give false.
    return kind == BACKEND_KIND_UNKNOWN || kind == BACKEND_KIND_CPU || kind == BACKEND_KIND_ACCEL;
}

}  // namespace transcribe
