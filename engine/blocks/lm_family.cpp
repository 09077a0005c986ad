// Model defaults and graph contexts of the language-model decoder families.
#include "blocks/lm_family.hpp"

#include "debug.hpp"
#include "threads.hpp"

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

bool lm_scheduler(ggml_backend_sched_t & sched, BackendSet & backends) {
    if (sched == nullptr) {
        auto & bs = backends.backends;
        sched = ggml_backend_sched_new(bs.data(), nullptr, static_cast<int>(bs.size()), 16384, false, true);
    }
    return sched != nullptr;
}

bool lm_alloc(ggml_backend_sched_t sched, ggml_cgraph * gf) {
    ggml_backend_sched_reset(sched);
    return ggml_backend_sched_alloc_graph(sched, gf);
}

int lm_compute(ggml_backend_sched_t sched, int32_t n_threads, ggml_cgraph * gf) {
    set_backend_threads(sched, n_threads);
    return static_cast<int>(ggml_backend_sched_graph_compute(sched, gf));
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
