// Model defaults and graph contexts of the language-model decoder families.
#include "blocks/lm_family.hpp"

#include "debug.hpp"

namespace transcribe {

void set_model_defaults_lm(transcribe_model & model) {
    model.sample_rate = 16000;
    model.timestamp_level = 0;
    model.translate = false;
    model.features |= (1u << 3);
}

transcribe_status recreate_compute_ctx(ggml_context *& ctx, size_t mib) {
    if (ctx != nullptr) ggml_free(ctx);
    ggml_init_params p{};
    p.mem_size = mib << 20;
    p.no_alloc = true;
    ctx = ggml_init(p);
    return ctx != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

ggml_tensor * graph_input(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor * graph_linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor * graph_tap(ggml_tensor * t, const char * name) {
    if (name != nullptr) ggml_set_name(t, name);
    dump_mark_output(t);
    return t;
}

}  // namespace transcribe
