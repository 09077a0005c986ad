// The rotary transformer of the Moonshine families (the offline one and the streaming one):
// attention with heads zero-padded to a multiple and rotary positions on part of each head, the
// pre-norm encoder and decoder layer records with their binding, and the decoder (rotary
// self-attention, cross-attention, a gated feed-forward network) over the encoder-decoder
// key/value cache of blocks/encdec_attention: the exact-size graph (dump taps on a first pass),
// the fixed-window step graph and the batched step graph. The builders take every weight and
// size as arguments and keep no state; the family fills the cache's cross keys and values.
#pragma once

#include "blocks/encdec_attention.hpp"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::rotary_transformer {

// Attention geometry of one stack: head width, padded width and rotary dimensions.
struct HeadGeometry {
    int32_t hd = 0, hp = 0, n_rot = 0;
};
HeadGeometry head_geometry(int32_t D, int32_t H, int32_t pad_multiple, float partial_rotary_factor);
// hd rounded up to a multiple of pad_multiple (when it and hd are positive), else hd.
int32_t padded_head_width(int32_t hd, int32_t pad_multiple);
// floor(hd * factor) with the lowest bit cleared.
int32_t rotary_dims(int32_t hd, float factor);

struct EncoderLayerWeights {
    ggml_tensor *norm_attn = nullptr, *q = nullptr, *k = nullptr, *v = nullptr, *out = nullptr;
    ggml_tensor *norm_ffn = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct DecoderLayerWeights {
    ggml_tensor *norm_self = nullptr, *self_q = nullptr, *self_k = nullptr, *self_v = nullptr, *self_out = nullptr;
    // self q, k and v as one matrix (int8_joined_weight) where the family laid them out to join,
    // else null.
    ggml_tensor * self_qkv = nullptr;
    ggml_tensor *norm_cross = nullptr, *cross_q = nullptr, *cross_k = nullptr, *cross_v = nullptr, *cross_out = nullptr;
    ggml_tensor *norm_ffn = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// The decoder's sizes as its builders read them.
struct DecoderHParams {
    int32_t dec_d_model = 0, dec_n_heads = 0, dec_ffn_dim = 0;
    float partial_rotary_factor = 0.9f, rope_theta = 10000.0f;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::string log_name;  // prefix of the builders' messages: the family's name
};

struct DecoderWeights {
    ggml_tensor * token_embd = nullptr;
    ggml_tensor * dec_final_norm = nullptr;
    std::vector<DecoderLayerWeights> dec_layers;
    ggml_tensor * lm_head = nullptr;  // null: the token embedding is the output head
};

struct DecoderGraph {
    ggml_tensor * token_ids = nullptr;
    ggml_tensor * pos_ids = nullptr;
    ggml_tensor * causal_mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_tensor *token_emb = nullptr, *embed_sum = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_tensor *out_before_head = nullptr, *logits_raw = nullptr, *logits_tap = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct StepGraph {
    ggml_tensor * token_id = nullptr;
    ggml_tensor * pos_id = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * argmax = nullptr;
    int32_t max_n_kv = 0;
    ggml_cgraph * graph = nullptr;
};

struct BatchedStepGraph {
    ggml_tensor * token_ids = nullptr;
    ggml_tensor * pos_ids = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * self_mask = nullptr;
    ggml_tensor * cross_mask = nullptr;
    ggml_tensor * argmax = nullptr;
    int32_t max_n_kv = 0;
    int32_t n = 0;
    ggml_cgraph * graph = nullptr;
};

// The ten tensors of encoder layer i (attention widths E -> Q -> E) and the fifteen of decoder
// layer i (gated feed-forward of width Fd), checked and bound; false after the first refusal,
// which check_weight_tensor has logged under the family's name.
bool bind_encoder_layer(ggml_context * ctx, const char * family, int i, int64_t E, int64_t Q, int64_t Fe,
                        EncoderLayerWeights & l);
bool bind_decoder_layer(ggml_context * ctx, const char * family, int i, int64_t D, int64_t Fd, DecoderLayerWeights & l);
// Appends the slots of a layer's matrix weights (the attention's projections and the
// feed-forward's two; for a decoder layer both attentions') to slots.
void append_matrix_slots(EncoderLayerWeights & l, std::vector<ggml_tensor **> & slots);
void append_matrix_slots(DecoderLayerWeights & l, std::vector<ggml_tensor **> & slots);

// Rotates the first n_rot dimensions of every head; with fewer than one pair nothing turns (the
// tensor library's rotation does not end for zero dimensions).
ggml_tensor * rope(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, int32_t n_rot, float theta);
// w · x: the 8-bit product for a repacked w, else accumulated in single precision for
// half-precision weights.
ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x);
// q [hd, n, H, U], K and V [hd, rows, H, U] (views allowed) -> [hd·H, n, U]; zero-padded to hp
// when hp > hd and trimmed back after the attention.
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * K, ggml_tensor * V, ggml_tensor * mask,
                     int32_t hd, int32_t hp, bool flash);
// fc2 · (SiLU(gate) × value) + fc2_b over h = fc1 · x + fc1_b (value h's first Fd values, gate
// the rest), plus residual where it is given; the biases and the residual summed in the
// products' writes where the products are ours.
ggml_tensor * build_decoder_ffn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * fc1_w, ggml_tensor * fc1_b,
                                ggml_tensor * fc2_w, ggml_tensor * fc2_b, int32_t Fd, ggml_tensor * residual = nullptr);

// encdec::kv_cache_free, and T_enc back to 0.
void kv_cache_free(encdec::EncDecKvCache & cache);
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const DecoderWeights & w, const DecoderHParams & hp,
                                    const encdec::EncDecKvCache & cache, int32_t n_tokens, int32_t n_past,
                                    int32_t T_enc, bool want_argmax, bool flash);
StepGraph build_step_graph(ggml_context * ctx, const DecoderWeights & w, const DecoderHParams & hp,
                           const encdec::EncDecKvCache & cache, int32_t max_n_kv, int32_t T_enc, bool flash);
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const DecoderWeights & w, const DecoderHParams & hp,
                                          const encdec::EncDecKvCache & cache, int32_t max_n_kv, int32_t T_enc_max,
                                          int32_t n, bool flash);

}  // namespace transcribe::rotary_transformer
