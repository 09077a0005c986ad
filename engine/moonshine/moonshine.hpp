// Moonshine family: a raw-waveform encoder (three-layer convolution stem, pre-norm transformer
// layers with rotary self-attention) and a pre-norm transformer decoder with rotary
// self-attention, cross-attention and a gated feed-forward network, decoded greedily; the output
// head is the token embedding.
// Lifecycle: load reads and checks the hyperparameters, binds and uploads the weights; the model
// is read-only afterwards. A session owns its graph context (replaced per graph), its scheduler
// (made by the first run) and its key/value cache (kept while the encoder length repeats; a
// batch keeps its batched cache while the batch size, longest encoder length and window repeat).
#pragma once

#include "backend.hpp"
#include "blocks/encdec_attention.hpp"
#include "model.hpp"
#include "tokenizer.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::moonshine {

struct MoonshineHParams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_n_kv_heads = 0, dec_ffn_dim = 0;
    int32_t max_position_embeddings = 0, vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    int32_t bos_id = -1, eos_id = -1, pad_id = -1, decoder_start_id = -1;
    float partial_rotary_factor = 0.9f, rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::vector<int32_t> conv_channels, conv_kernel_sizes, conv_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string frontend_type;
    int32_t sample_rate = 0;
    bool lang_detect = false, translate = false, timestamps = false;
    // Prefix of the decoder graphs' messages (the streaming family shares the builders).
    std::string log_name = "moonshine";
};

struct MoonshineEncoderLayerWeights {
    ggml_tensor *norm_attn = nullptr, *q = nullptr, *k = nullptr, *v = nullptr, *out = nullptr;
    ggml_tensor *norm_ffn = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct MoonshineDecoderLayerWeights {
    ggml_tensor *norm_self = nullptr, *self_q = nullptr, *self_k = nullptr, *self_v = nullptr, *self_out = nullptr;
    ggml_tensor *norm_cross = nullptr, *cross_q = nullptr, *cross_k = nullptr, *cross_v = nullptr,
                *cross_out = nullptr;
    ggml_tensor *norm_ffn = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct MoonshineWeights {
    ggml_tensor * conv0_w = nullptr;
    ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;
    ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
    ggml_tensor * enc_final_norm = nullptr;
    std::vector<MoonshineEncoderLayerWeights> enc_layers;
    ggml_tensor * token_embd = nullptr;
    ggml_tensor * dec_final_norm = nullptr;
    std::vector<MoonshineDecoderLayerWeights> dec_layers;
    ggml_tensor * lm_head = nullptr;  // null: the token embedding is the output head
};

using MoonshineKvCache = encdec::EncDecKvCache;

class MoonshineModel final : public transcribe_model {
public:
    MoonshineModel() = default;
    ~MoonshineModel() override;
    GgufTokenizer * tokenizer() override { return &tok; }

    GgufTokenizer tok;
    MoonshineHParams hparams;
    MoonshineWeights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    PromotedMatrices matrices;  // the Q8_0 matrices repacked for the 8-bit product
};

class MoonshineSession final : public transcribe_session {
public:
    explicit MoonshineSession(transcribe_model * m) : transcribe_session(m) {}
    ~MoonshineSession() override;

    ggml_context * compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    std::vector<float> enc_out;  // D x T_enc of the last utterance, one row of D per frame
    int32_t T_enc = 0;
    MoonshineKvCache kv;
    bool flash_enc = true;
    bool flash_dec = true;
    std::vector<int32_t> generated;                     // ids of the last run, eos excluded
    std::vector<std::vector<int32_t>> batch_generated;  // per utterance of the last batched decode
};

struct MoonshineEncoderGraph {
    ggml_tensor * audio_in = nullptr;
    ggml_tensor * pos_ids = nullptr;
    ggml_tensor * output = nullptr;
    ggml_tensor *conv1 = nullptr, *groupnorm = nullptr, *conv2 = nullptr, *conv3 = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_cgraph * graph = nullptr;
    int32_t T_enc = 0;
};

struct MoonshineCrossKvGraph {
    ggml_tensor * encoder_out = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct MoonshineDecoderGraph {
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

struct MoonshineStepGraph {
    ggml_tensor * token_id = nullptr;
    ggml_tensor * pos_id = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * argmax = nullptr;
    int32_t max_n_kv = 0;
    ggml_cgraph * graph = nullptr;
};

struct MoonshineBatchedStepGraph {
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

// Attention geometry of one stack: head width, padded width and rotary dimensions.
struct HeadGeometry {
    int32_t hd = 0, hp = 0, n_rot = 0;
};
HeadGeometry head_geometry(int32_t D, int32_t H, int32_t pad_multiple, float partial_rotary_factor);
// hd rounded up to a multiple of pad_multiple (when it and hd are positive), else hd.
int32_t padded_head_width(int32_t hd, int32_t pad_multiple);
// floor(hd * factor) with the lowest bit cleared.
int32_t rotary_dims(int32_t hd, float factor);

// Family entry points.
transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params);
transcribe_status run_batch_sequential(transcribe_session * session, const float * const * samples,
                                       const int32_t * n_samples, int32_t n, const transcribe_run_params & params);
const FamilyDescriptor & descriptor();

// Loading and the readers shared with the streaming family.
void set_model_defaults(transcribe_model & model);
transcribe_status read_hparams(const gguf_context * gguf, MoonshineHParams & hp);
transcribe_status build_moonshine_weights(ggml_context * ctx, const MoonshineHParams & hp, MoonshineWeights & w);
// The matrix types a weight table accepts: F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q4_K,
// Q5_K, Q6_K (in the order type-mismatch messages list them).
const std::vector<ggml_type> & matrix_types();
// The ten tensors of encoder layer i (attention widths E -> Q -> E) and the fifteen of decoder
// layer i (gated feed-forward of width Fd), checked and bound; false after the first refusal,
// which check_weight_tensor has logged under the family's name.
bool bind_encoder_layer(ggml_context * ctx, const char * family, int i, int64_t E, int64_t Q, int64_t Fe,
                        MoonshineEncoderLayerWeights & l);
bool bind_decoder_layer(ggml_context * ctx, const char * family, int i, int64_t D, int64_t Fd,
                        MoonshineDecoderLayerWeights & l);
// Appends the slots of a layer's matrix weights (the attention's projections and the
// feed-forward's two; for a decoder layer both attentions') to slots.
void append_matrix_slots(MoonshineEncoderLayerWeights & l, std::vector<ggml_tensor **> & slots);
void append_matrix_slots(MoonshineDecoderLayerWeights & l, std::vector<ggml_tensor **> & slots);
// Refuses a layer count whose layers would need more tensors than the weights context holds
// (before any per-layer array is sized from a count read from the file).
transcribe_status check_layer_count(ggml_context * ctx, const char * family, const char * stack, int32_t n_layers,
                                    int64_t tensors_per_layer);
transcribe_status kv_optional_u32(const gguf_context * gguf, const char * key, const char * family, int32_t def,
                                  int32_t & out);
transcribe_status kv_require_int_array(const gguf_context * gguf, const char * key, const char * family,
                                       std::vector<int32_t> & out);

// Encoder.
// T_enc of the stem for n samples; 0 when the input is too short or the stem arrays are unusable.
int32_t encoder_length(const MoonshineHParams & hp, int64_t n_samples);
MoonshineEncoderGraph build_encoder_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          int32_t n_samples, bool flash);

// Shared graph pieces (also used by the streaming family).
// w · x: the 8-bit product for a repacked w, else accumulated in single precision for
// half-precision weights.
ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x);
// q [hd, n, H, U], K and V [hd, rows, H, U] (views allowed) -> [hd·H, n, U]; zero-padded to hp
// when hp > hd and trimmed back after the attention.
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * K, ggml_tensor * V, ggml_tensor * mask,
                     int32_t hd, int32_t hp, bool flash);
ggml_tensor * build_decoder_ffn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * fc1_w, ggml_tensor * fc1_b,
                                ggml_tensor * fc2_w, ggml_tensor * fc2_b, int32_t Fd);

// Decoder and cache.
bool kv_cache_init(MoonshineKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t D,
                   int32_t L, int32_t type);
bool kv_cache_init_batched(MoonshineKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc_max,
                           int32_t D, int32_t L, int32_t n, int32_t type);
void kv_cache_free(MoonshineKvCache & cache);
MoonshineCrossKvGraph build_cross_kv_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                           const MoonshineKvCache & cache, int32_t T_enc);
MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineWeights & w,
                                                   const MoonshineHParams & hp, const MoonshineKvCache & cache,
                                                   int32_t T_enc_max, int32_t n);
MoonshineDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const MoonshineWeights & w,
                                             const MoonshineHParams & hp, const MoonshineKvCache & cache,
                                             int32_t n_tokens, int32_t n_past, int32_t T_enc, bool want_argmax,
                                             bool flash);
MoonshineStepGraph build_step_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                    const MoonshineKvCache & cache, int32_t max_n_kv, int32_t T_enc, bool flash);
MoonshineBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const MoonshineWeights & w,
                                                   const MoonshineHParams & hp, const MoonshineKvCache & cache,
                                                   int32_t max_n_kv, int32_t T_enc_max, int32_t n, bool flash);

// Session helpers (new_compute_ctx is shared with the streaming family).
bool new_compute_ctx(ggml_context *& ctx, size_t bytes);
// Resets the scheduler and allocates the graph on it.
bool sched_alloc(ggml_backend_sched_t sched, ggml_cgraph * graph);
// "<what> — out of memory." at level 3, then 7.
transcribe_status out_of_memory(const char * what);
transcribe_status encode_utterance(MoonshineSession * s, MoonshineModel * m, const float * samples, int32_t n,
                                   std::vector<float> & out, int32_t & T_enc, int64_t & encode_us);
// Whether decoding runs one exact-size graph per token (CPU-like backends, or dumping on).
bool per_token_backend(int32_t kind);

}  // namespace transcribe::moonshine
