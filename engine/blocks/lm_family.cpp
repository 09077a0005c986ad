// Model defaults and graph contexts of the language-model decoder families.
#include "blocks/lm_family.hpp"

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

}  // namespace transcribe
