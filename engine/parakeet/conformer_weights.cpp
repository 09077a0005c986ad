// Load-time transforms of conformer layer weights shared by the conformer families.
#include "backend.hpp"
#include "parakeet.hpp"

#include <cmath>

namespace transcribe {

// Prepares conformer layers for inference by replacing arithmetic and storage types ahead of time.
// fold_conformer_batch_norm reduces each layer's four batch norm vectors to a scale and a shift in
// newly allocated tensors, while promote_conformer_pointwise collects the F16 pointwise weights
// and passes them on for conversion to F32. Both return a context and a buffer through out
// parameters, and these must live as long as the layers use the tensors in them.
transcribe_status fold_conformer_batch_norm(std::vector<ConformerLayerWeights> & layers, int64_t d,
                                            const BackendSet & backends, ggml_context ** out_ctx,
                                            ggml_backend_buffer_t * out_buffer) {
    // With no layers, neither out parameter is written, so the caller should initialise both to
    // null.
    if (layers.empty()) return TRANSCRIBE_OK;
    ggml_init_params p{};
    // Room for two tensor headers per layer; the data itself goes into the backend buffer.
    p.mem_size = ggml_tensor_overhead() * 2 * layers.size() + 256;
    p.no_alloc = true;
    *out_ctx = ggml_init(p);
    if (*out_ctx == nullptr || backends.backends.empty()) return TRANSCRIBE_ERR_BACKEND;
    for (auto & l : layers) {
        l.bn_scale = ggml_new_tensor_1d(*out_ctx, GGML_TYPE_F32, d);
        l.bn_shift = ggml_new_tensor_1d(*out_ctx, GGML_TYPE_F32, d);
    }
    *out_buffer = ggml_backend_alloc_ctx_tensors(*out_ctx, backends.backends.back());
    if (*out_buffer == nullptr) return TRANSCRIBE_ERR_BACKEND;
    std::vector<float> g(d), b(d), mu(d), var(d), scale(d), shift(d);
    for (auto & l : layers) {
        ggml_backend_tensor_get(l.bn_w, g.data(), 0, d * sizeof(float));
        ggml_backend_tensor_get(l.bn_b, b.data(), 0, d * sizeof(float));
        ggml_backend_tensor_get(l.bn_mean, mu.data(), 0, d * sizeof(float));
        ggml_backend_tensor_get(l.bn_var, var.data(), 0, d * sizeof(float));
        for (int64_t c = 0; c < d; ++c) {
            // Inference batch norm is (x - mu) / sqrt(var + eps) * g + b, which is linear in x.
            // With g = 2, b = 1, mu = 3 and var = 4, scale is about 1 and shift about -2, so x = 5
            // gives 3 either way.
            scale[c] = g[c] / std::sqrt(var[c] + 1e-5f);
            shift[c] = b[c] - mu[c] * scale[c];
        }
        ggml_backend_tensor_set(l.bn_scale, scale.data(), 0, d * sizeof(float));
        ggml_backend_tensor_set(l.bn_shift, shift.data(), 0, d * sizeof(float));
    }
    return TRANSCRIBE_OK;
}

transcribe_status promote_conformer_pointwise(std::vector<ConformerLayerWeights> & layers, const BackendSet & backends,
                                              const char * family, ggml_context ** out_ctx,
                                              ggml_backend_buffer_t * out_buffer) {
    std::vector<PromotionEntry> list;
    for (auto & l : layers) {
        // An entry carries the address of the layer's pointer besides the tensor, so layers must
        // not be resized before the promotion returns.
        if (l.pointwise1_w->type == GGML_TYPE_F16) list.push_back({&l.pointwise1_w, l.pointwise1_w});
        if (l.pointwise2_w->type == GGML_TYPE_F16) list.push_back({&l.pointwise2_w, l.pointwise2_w});
    }
    return promote_conv_pw_to_f32(backends, list, family, out_ctx, out_buffer);
}

}  // namespace transcribe
