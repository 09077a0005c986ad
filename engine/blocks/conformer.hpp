// Conformer layer: a macaron of two half-step feed-forward modules around multi-head
// self-attention with relative positions (Transformer-XL, learned biases u and v) and a
// convolution module (pointwise, GLU, depthwise, normalisation, SiLU, pointwise), closed by a
// LayerNorm. One builder serves whole utterances, padded batches, limited-context and chunked
// attention, and cache-aware streaming: the caller passes cache tensors, the layer adds the
// copies that write their updates into ConformerContext::graph.
// Builders only add graph nodes. Shapes are ggml extents, fastest first.
#pragma once

#include <ggml.h>

namespace transcribe {

// Weights of one layer; biases and the unused normalisation variant may be null.
struct ConformerLayer {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_linear1_w = nullptr, *ff1_linear1_b = nullptr;
    ggml_tensor *ff1_linear2_w = nullptr, *ff1_linear2_b = nullptr;
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *linear_q_w = nullptr, *linear_q_b = nullptr;
    ggml_tensor *linear_k_w = nullptr, *linear_k_b = nullptr;
    ggml_tensor *linear_v_w = nullptr, *linear_v_b = nullptr;
    ggml_tensor *linear_out_w = nullptr, *linear_out_b = nullptr;
    ggml_tensor * linear_pos_w = nullptr;                      // [d, d], no bias
    ggml_tensor *pos_bias_u = nullptr, *pos_bias_v = nullptr;  // [head_dim, n_head]
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *pointwise1_w = nullptr, *pointwise1_b = nullptr;  // [1, d, 2d], [2d]
    ggml_tensor *depthwise_w = nullptr, *depthwise_b = nullptr;    // [K, 1, d], [d]
    ggml_tensor *pointwise2_w = nullptr, *pointwise2_b = nullptr;  // [1, d, d], [d]
    ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;          // folded batch norm
    ggml_tensor *conv_ln_w = nullptr, *conv_ln_b = nullptr;        // LayerNorm variant
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_linear1_w = nullptr, *ff2_linear1_b = nullptr;
    ggml_tensor *ff2_linear2_w = nullptr, *ff2_linear2_b = nullptr;
    ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

// flash_kv_type: element type K and V take on the flash path.
inline constexpr int kFlashKvKeep = 0;
inline constexpr int kFlashKvF16 = 1;
inline constexpr int kFlashKvAuto = 42;  // F16 unless linear_k_w is F32

// Per-graph settings and optional inputs shared by all layers of one graph.
struct ConformerContext {
    int d_model = 0;
    int n_head = 0;
    int conv_kernel = 0;
    int flash_kv_type = kFlashKvAuto;
    bool use_flash = false;
    bool direct_pw = true;
    bool direct_dw = true;
    int att_context_left = -1;  // frames; -1 unlimited
    int att_context_right = -1;
    int chunked = 0;                     // 1: chunk_mask instead of the left/right window
    ggml_tensor * chunk_mask = nullptr;  // F32 [T, T], additive
    ggml_tensor * pad_mask = nullptr;    // F32 [T_kv, 1, 1, N], additive
    int conv_pad_left = -1;              // -1: symmetric (K - 1) / 2
    int conv_pad_right = -1;
    ggml_tensor * conv_mask = nullptr;  // F32 [T, 1, 1, 1] or [T, 1, N, 1], multiplicative
    bool conv_norm_ln = false;          // LayerNorm in the convolution module, else batch norm
    ggml_tensor *att_cache_in = nullptr, *att_cache_out = nullptr;    // [d, L, N]
    ggml_tensor *conv_cache_in = nullptr, *conv_cache_out = nullptr;  // [L_conv, d, N]
    ggml_tensor *k_cache_in = nullptr, *v_cache_in = nullptr;         // [d, L, N]
    ggml_tensor *k_cache_out = nullptr, *v_cache_out = nullptr;
    ggml_tensor * pos_proj = nullptr;  // [head_dim, P, n_head, 1], already projected
    ggml_cgraph * graph = nullptr;     // where cache updates go; none written without it
};

// Observer called after each stage: "after_ff1", "after_attn", "after_conv", "after_ff2", "out".
struct TensorHook {
    void (*fn)(void * user, const char * stage, ggml_tensor * tensor) = nullptr;
    void * user = nullptr;
};

// x [d, T, N], pos_emb [d, P] -> [d, T, N], or null when the attention rejects P.
ggml_tensor * build_conformer_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos_emb,
                                    const ConformerLayer & layer, const ConformerContext & cc, const TensorHook * hook);

// Relative-position multi-head self-attention -> [d, T_q, N], or null (message on stderr) when
// a rectangular call's positional length is not T_q + T_kv - 1. query_in, keys and values may
// be null; keys and values ([d, T_kv, N]) are used as given, already projected.
ggml_tensor * build_rel_pos_mhsa(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos_emb,
                                 const ConformerLayer & layer, const ConformerContext & cc, ggml_tensor * query_in,
                                 ggml_tensor * keys, ggml_tensor * values);

// Convolution module of an already normalised x [d, T, N] -> [d, T, N].
ggml_tensor * build_conformer_conv_module(ggml_context * ctx, ggml_tensor * x, const ConformerLayer & layer,
                                          const ConformerContext & cc);

// Copies the last L frames (axis 1) of old [·, L, …] followed by fresh [·, T, …] into dst and
// adds the copy to cc.graph.
void update_attention_cache(ggml_context * ctx, const ConformerContext & cc, ggml_tensor * old_cache,
                            ggml_tensor * fresh, ggml_tensor * dst);

}  // namespace transcribe
