// The conformer weights the conformer families share (Parakeet, Canary, Cohere, Canary-Qwen):
// the per-layer tensor slots, the front-end and encoder keys, the weight tables with their
// binding, the load-time transforms of the layer weights, the graph view of a layer, the
// relative-position rows and the encoder graph record of Cohere and Canary-Qwen. Messages name
// the family; every load failure is 4.
#pragma once

#include "backend.hpp"
#include "blocks/conformer.hpp"
#include "blocks/conformer_blocks.hpp"
#include "mel.hpp"
#include "model.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

// Per-layer weights of the conformer families (41 slots, bound from the model file).
struct ConformerLayerWeights {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_linear1_w = nullptr, *ff1_linear1_b = nullptr;
    ggml_tensor *ff1_linear2_w = nullptr, *ff1_linear2_b = nullptr;
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *linear_q_w = nullptr, *linear_q_b = nullptr;
    ggml_tensor *linear_k_w = nullptr, *linear_k_b = nullptr;
    ggml_tensor *linear_v_w = nullptr, *linear_v_b = nullptr;
    ggml_tensor *linear_out_w = nullptr, *linear_out_b = nullptr;
    ggml_tensor * linear_pos_w = nullptr;
    ggml_tensor * pos_bias_u = nullptr;
    ggml_tensor * pos_bias_v = nullptr;
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *pointwise1_w = nullptr, *pointwise1_b = nullptr;
    ggml_tensor *depthwise_w = nullptr, *depthwise_b = nullptr;
    ggml_tensor *pointwise2_w = nullptr, *pointwise2_b = nullptr;
    ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
    ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;  // folded at load (batch norm only)
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_linear1_w = nullptr, *ff2_linear1_b = nullptr;
    ggml_tensor *ff2_linear2_w = nullptr, *ff2_linear2_b = nullptr;
    ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

// The stt.frontend.* keys the conformer families require (read_frontend_keys).
struct ConformerFrontendKeys {
    std::string frontend_type, window, normalize;
    int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
};
// Log-mel settings from those keys with the symmetric Hann window; the family sets the pad mode
// and the normalisation.
MelFrontendConfig conformer_mel_config(const ConformerFrontendKeys & keys);

// The stt.<family>.encoder.* keys both families read.
struct ConformerEncoderKeys {
    int32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0;
    int32_t subsampling_factor = 0, subsampling_channels = 0, pos_emb_max_len = 0;
    bool use_bias = false;
};
transcribe_status read_conformer_encoder_keys(const gguf_context * gguf, const char * family,
                                              ConformerEncoderKeys & keys);
// Sizes all positive (the positional length aside), d_model a multiple of n_heads.
transcribe_status check_conformer_encoder(const char * family, const ConformerEncoderKeys & keys);

// Weight type sets: norms and biases, convolution kernels, matrices.
extern const std::vector<ggml_type> kConformerNormTypes;
extern const std::vector<ggml_type> kConformerConvTypes;
extern const std::vector<ggml_type> kConformerMatrixTypes;

// The twelve enc.pre_encode.* tensors; the output weight is [channels * feature_width, d_model].
transcribe_status bind_subsampling_weights(ggml_context * ctx, const char * family, int64_t channels,
                                           int64_t feature_width, int64_t d_model, SubsamplingWeights & out);

// Where the linear and convolution biases of a layer are bound: each after its weight, all after
// norm_out, or not at all.
enum class ConformerBiases { InSlotOrder, AfterWeights, None };
struct ConformerLayerBinding {
    int64_t d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0;
    bool batch_norm_stats = true;  // conv.bn.running_mean and running_var
    ConformerBiases biases = ConformerBiases::InSlotOrder;
};
// The tensors "enc.blocks.<index>.*" of one layer; the first that fails the check ends it.
transcribe_status bind_conformer_layer(ggml_context * ctx, const char * family, int32_t index,
                                       const ConformerLayerBinding & binding, ConformerLayerWeights & layer);

// The encoder's tensors: the subsampling (over num_mels / subsampling_factor features) and every
// layer at the keys' sizes, biases in slot order, batch-norm statistics bound.
transcribe_status bind_conformer_encoder(ggml_context * ctx, const char * family, const ConformerEncoderKeys & enc,
                                         int32_t num_mels, SubsamplingWeights & pre_encode,
                                         std::vector<ConformerLayerWeights> & layers);

// Folds each layer's batch norm into a per-channel scale and shift (new F32 tensors on the last
// backend, kept in *out_ctx / *out_buffer); 8 when they cannot be made.
transcribe_status fold_conformer_batch_norm(std::vector<ConformerLayerWeights> & layers, int64_t d,
                                            const BackendSet & backends, ggml_context ** out_ctx,
                                            ggml_backend_buffer_t * out_buffer);
// Hands the F16 pointwise-convolution weights of every layer and of the subsampling to
// promote_conv_pw_to_f32.
transcribe_status promote_conformer_pointwise(std::vector<ConformerLayerWeights> & layers,
                                              SubsamplingWeights & pre_encode, const BackendSet & backends,
                                              const char * family, ggml_context ** out_ctx,
                                              ggml_backend_buffer_t * out_buffer);
// The slots of the encoder's matrix weights: the subsampling's output, every layer's linear and
// pointwise weights.
std::vector<ggml_tensor **> conformer_matrix_slots(std::vector<ConformerLayerWeights> & layers,
                                                   SubsamplingWeights & pre_encode);
// Hands the matrix weights of the encoder (conformer_matrix_slots and `extra`) to the 8-bit
// product, or else to promote_quantised_matrices; those of eight_bit_only only to the 8-bit
// product.
transcribe_status promote_conformer_matrices(std::vector<ConformerLayerWeights> & layers,
                                             SubsamplingWeights & pre_encode, std::vector<ggml_tensor **> extra,
                                             const BackendSet & backends, const char * family, PromotedMatrices & out,
                                             const std::vector<ggml_tensor **> & eight_bit_only = {});

// The graph view of a layer's weights: the folded batch norm, or with layer_norm the
// convolution's layer norm in the batch-norm slots.
ConformerLayer conformer_view(const ConformerLayerWeights & w, bool layer_norm);
// Position rows [P][d] for centre c (sin at even, cos at odd columns).
void fill_position_rows(std::vector<float> & rows, int32_t P, int32_t d, int32_t centre);
// conformer_view with the folded batch norm: the layer of the Cohere encoder, which Canary-Qwen
// takes whole.
ConformerLayer to_conformer_block_weights(const ConformerLayerWeights & layer);

// The graph of the Cohere encoder, which Canary-Qwen builds too: its inputs, its output (the
// projection into the decoder's width) and the stages' taps.
struct CohereEncoderGraph {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * pos_in = nullptr;
    ggml_tensor * output = nullptr;  // "enc_dec_proj.out" [D, T]
    ggml_tensor * tap_mel = nullptr;
    ggml_tensor * tap_subsampling = nullptr;
    ggml_tensor * tap_pos = nullptr;
    ggml_tensor * tap_first = nullptr;
    ggml_tensor * tap_middle = nullptr;
    ggml_tensor * tap_last = nullptr;
    ggml_tensor * tap_final = nullptr;
    ggml_tensor * tap_proj = nullptr;
    ggml_cgraph * graph = nullptr;
};

}  // namespace transcribe
