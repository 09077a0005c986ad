// SANM encoder layers (self-attention with a memory block): pre-norm transformer layers whose
// attention adds a depthwise convolution over time of its value projection (the FSMN memory).
// The builders only append nodes to the caller's graph; the encoder that calls them names the
// outputs and owns the graph. Activations are F32 [width, frames, batch].
#pragma once

#include "transcribe.h"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

// The thirteen tensors of one layer, in file order (d_in: the layer's input width).
struct SanmLayerWeights {
    ggml_tensor * norm_attn_w = nullptr;  // [d_in]
    ggml_tensor * norm_attn_b = nullptr;  // [d_in], may be null
    ggml_tensor * attn_qkv_w = nullptr;   // [d_in, 3·d_model]: queries, keys, values in that order
    ggml_tensor * attn_qkv_b = nullptr;   // [3·d_model]
    ggml_tensor * attn_out_w = nullptr;   // [d_model, d_model]
    ggml_tensor * attn_out_b = nullptr;   // [d_model]
    ggml_tensor * attn_fsmn_w = nullptr;  // [kernel, 1, d_model], F32 or F16
    ggml_tensor * norm_ffn_w = nullptr;   // [d_model]
    ggml_tensor * norm_ffn_b = nullptr;   // [d_model], may be null
    ggml_tensor * ffn_fc1_w = nullptr;    // [d_model, d_ff]
    ggml_tensor * ffn_fc1_b = nullptr;    // [d_ff]
    ggml_tensor * ffn_fc2_w = nullptr;    // [d_ff, d_model]
    ggml_tensor * ffn_fc2_b = nullptr;    // [d_model]
};

// Binds the thirteen tensors of the layer at `prefix` (d_in `in`, width d_model, feed-forward
// width d_ff, FSMN kernel width): matrices in the types weight_matrix_types allows, the FSMN
// kernel in F32 or F16, the rest F32; 4 (after check_weight_tensor's message, with the family
// name) at the first that does not fit. The SenseVoice and FunASR-Nano encoders bind theirs so.
transcribe_status build_sanm_layer_weights(ggml_context * ctx, const std::string & prefix, int64_t in, int64_t d_model,
                                           int64_t d_ff, int64_t kernel_size, SanmLayerWeights & w, const char * family);

// Attention settings of one encoder, passed through the layers unchanged.
struct SanmAttentionParams {
    int n_heads = 0;
    int d_model = 0;
    int kernel_size = 0;                // FSMN kernel width, odd
    ggml_tensor * attn_mask = nullptr;  // F32 [T, 1, 1, B]: 0 valid, -inf padding (additive)
    ggml_tensor * conv_mask = nullptr;  // F32 [1, T, B]: 1 valid, 0 padding (multiplicative)
    bool use_flash = false;             // fused attention allowed (used only without attn_mask)
};

// Self-attention with the FSMN memory: n [d_in, T, B] (normalised) -> [d_model, T, B].
ggml_tensor * build_sanm_attention(ggml_context * ctx, ggml_tensor * n, const SanmLayerWeights & w,
                                   const SanmAttentionParams & params);

// Appends the slots of a layer's matrix weights (the joined projections, the attention's output
// and the feed-forward's two) to slots.
void append_sanm_matrix_slots(SanmLayerWeights & w, std::vector<ggml_tensor **> & slots);

// LayerNorm with ε = 1e-12, times weight, plus bias when given.
ggml_tensor * layer_norm_eps12(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias);

// fc2 · ReLU(fc1 · x + b1) + b2.
ggml_tensor * build_sanm_ffn(ggml_context * ctx, ggml_tensor * x, const SanmLayerWeights & w);

// First layer: no residual around the attention (its input width differs from d_model).
ggml_tensor * build_sanm_layer_in(ggml_context * ctx, ggml_tensor * x, const SanmLayerWeights & w,
                                  const SanmAttentionParams & params);

// Every further layer: residuals around the attention and the feed-forward.
ggml_tensor * build_sanm_layer(ggml_context * ctx, ggml_tensor * x, const SanmLayerWeights & w,
                               const SanmAttentionParams & params);

// Replaces table with count rows of dim floats; row r holds position r + 1: sin in the first
// dim/2 columns, cos in the next dim/2 (an odd last column stays 0). All zeros when dim < 4
// or count < 1.
void sinusoid_position_table(std::vector<float> & table, int dim, int count);

}  // namespace transcribe
