// The family kit; see family_kit.hpp.
#include "blocks/family_kit.hpp"

#include "backend.hpp"

#include <utility>

namespace transcribe {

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
    static const std::vector<ggml_type> t = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
    return t;
}

ggml_tensor * WeightBinder::bind(const std::string & name, const std::vector<ggml_type> & types,
                                 const std::vector<int64_t> & ne) {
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
    fe.reset();
    fe.emplace();
    if (fe->init(std::move(fc)) != TRANSCRIBE_OK) return load_error("%s: front-end settings are not usable", family);
    return TRANSCRIBE_OK;
}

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
        default: return TRANSCRIBE_ERR_BACKEND;
    }
}

}  // namespace transcribe
