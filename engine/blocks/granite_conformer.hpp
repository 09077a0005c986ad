// The Granite conformer, shared by the Granite speech families (the autoregressive one and the
// non-autoregressive one): the layer record and its binding from either family's tensor names,
// the block-local attention with learned relative positions, the convolution module over the
// folded batch norm, the batch-norm folding at load, the mel-pair stacking and the encoder's
// uploads, and the Q-Former's per-window attention of their projectors.
#pragma once

#include "backend.hpp"
#include "blocks/causal_lm.hpp"
#include "mel.hpp"
#include "model.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace transcribe::granite_conformer {

// Weights of one block attention: LayerNorm, query, packed key/value, relative-position table
// [head_dim, 2·max_pos_emb + 1], output (biases may be null).
struct AttnWeights {
    ggml_tensor *norm_w = nullptr, *norm_b = nullptr, *q = nullptr, *kv = nullptr, *rel_pos = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
};

// Self-attention within blocks of L frames over x [D, T]; zero_pad [D, n_blocks·L − T] (null
// when T fills the blocks); dists I32 [L·L]; mask F32 [L, L, n_blocks]. Null (logged) when the
// zero pad is missing.
ggml_tensor * shaw_block_attn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * zero_pad, ggml_tensor * dists,
                              ggml_tensor * mask, const AttnWeights & w, int n_heads, int head_dim, int L, int n_blocks,
                              int T, float eps);

// Row i, column j: max_pos_emb + clamp(i − j, −L, L).
std::vector<int32_t> build_attention_dists(int L, int max_pos_emb);
// L·L zeros; −inf at every column j ≥ rem when 0 < rem < L.
std::vector<float> build_last_block_mask(int L, int rem);
// The n_blocks planes of the mask input: zeros, the last plane masked when the last block is short.
std::vector<float> block_mask_planes(int L, int n_blocks, int rem);

// The convolution module's tensors and the folded batch norm.
struct ConvWeights {
    ggml_tensor *norm_w = nullptr, *norm_b = nullptr, *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr;
    ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr, *bn_scale = nullptr, *bn_shift = nullptr;
};

struct EncoderBlock {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr, *ff1_up_w = nullptr, *ff1_up_b = nullptr;
    ggml_tensor *ff1_down_w = nullptr, *ff1_down_b = nullptr;
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr, *attn_q = nullptr, *attn_kv = nullptr;
    ggml_tensor *attn_out_w = nullptr, *attn_out_b = nullptr, *attn_rel_pos = nullptr;
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr, *pw1_w = nullptr, *pw1_b = nullptr;
    ggml_tensor * dw_w = nullptr;
    ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
    ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr;
    ggml_tensor *fused_bn_scale = nullptr, *fused_bn_shift = nullptr;
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr, *ff2_up_w = nullptr, *ff2_up_b = nullptr;
    ggml_tensor *ff2_down_w = nullptr, *ff2_down_b = nullptr;
    ggml_tensor *norm_post_w = nullptr, *norm_post_b = nullptr;
};

// Folds each layer's batch norm (γ, β, μ, σ²) into scale and shift vectors of n_channels,
// created in `store` on `backend`; 0, or 7 (logged with the family name).
struct BatchNormSlots {
    ggml_tensor *gamma, *beta, *mean, *var;
    ggml_tensor **scale, **shift;
};
transcribe_status fuse_batch_norm(ggml_backend_t backend, int64_t n_channels,
                                  const std::vector<BatchNormSlots> & layers, OwnedTensors & store, const char * family);

// Pairs of mel frames side by side: T rows of 2·num_mels floats.
transcribe_status stack_mel_frames(const MelFrontend & fe, const float * samples, int32_t n_samples, int32_t n_threads,
                                   std::vector<float> & out, int32_t & T, const char * family);
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const ConvWeights & w, int kernel, int64_t channels);
// q [D, n_q, B], k and v [D, n_k, B] -> [D, n_q, B]; groups attended separately, no mask.
ggml_tensor * qformer_mha(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, int H, int head_dim);

// One conformer layer of the encoders (half-step feed-forward, block attention, convolution
// module, half-step feed-forward, LayerNorm); post, when given, receives the four intermediate
// sums. Null when the block attention cannot be built.
ggml_tensor * conformer_layer(ggml_context * ctx, ggml_tensor * x, const EncoderBlock & b, ggml_tensor * zero_pad,
                              ggml_tensor * dists, ggml_tensor * mask, int n_heads, int head_dim, int L, int n_blocks,
                              int T, int kernel, int64_t channels, ggml_tensor ** post);
// Uploads the stacked features, the distance table, the block mask planes and the zero pad.
void upload_encoder_inputs(ggml_tensor * mel_in, ggml_tensor * dists, ggml_tensor * mask, ggml_tensor * zero_pad,
                           const std::vector<float> & features, int L, int max_pos_emb, int n_blocks, int rem);
// Binds the 32 file tensors of one encoder layer: the Granite names ("ff1.up", "attn.q",
// "conv.bn") or, with underscores, the non-autoregressive ones ("ff1_up", "attn_q", "conv_bn").
using BindFn = std::function<ggml_tensor *(const std::string &, const std::vector<ggml_type> &, std::vector<int64_t>)>;
void bind_encoder_block(const BindFn & bind, const std::string & prefix, bool underscores, int64_t hidden, int64_t ff,
                        int64_t attn, int64_t head_dim, int64_t max_pos_emb, int64_t channels, int64_t kernel,
                        EncoderBlock & l);

// Appends the slots of a layer's matrix weights (the feed-forwards', the attention's query, joined
// key/value and output) to slots. The relative-position table is read by rows and the pointwise
// convolutions keep their precision, so they are not among them.
void append_encoder_matrix_slots(EncoderBlock & b, std::vector<ggml_tensor **> & slots);

// A graph-building context freed when the stage ends.
struct StageCtx {
    ggml_context * ctx = nullptr;
    StageCtx() = default;
    StageCtx(const StageCtx &) = delete;
    StageCtx & operator=(const StageCtx &) = delete;
    ~StageCtx() {
        if (ctx != nullptr) ggml_free(ctx);
    }
};

}  // namespace transcribe::granite_conformer
