// Cohere family ("cohere_asr"): a conformer encoder over 128-band log-mel features (eight-fold
// convolutional subsampling, relative-position attention), a projection into the decoder width
// and a pre-norm transformer decoder with cross-attention whose output head is the token
// embedding. The decoder is fed a fixed ten-piece prompt and decodes greedily.
// Lifecycle: load reads and checks the keys, binds and uploads the weights, folds each layer's
// batch norm and query bias and promotes F16 pointwise convolutions for the CPU; the model is
// read-only afterwards. A session owns its compute context (replaced per graph), its scheduler
// (made by the first run) and one key/value cache (kept while the encoder length repeats; a
// batch keeps its batched cache while the batch size, longest encoder length and window repeat).
#pragma once

#include "blocks/encdec_attention.hpp"
#include "mel.hpp"
#include "model.hpp"
#include "blocks/conformer_weights.hpp"
#include "tokenizer.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::cohere {

using encdec::cross_attention;
using encdec::EncDecKvCache;
using encdec::kv_cache_clear;
using encdec::kv_cache_free;
using encdec::kv_cache_init;
using encdec::kv_cache_init_batched;
using encdec::new_compute_ctx;
using encdec::self_attention_kv;
using encdec::self_attention_step;
using encdec::self_attention_step_batched;
using encdec::subsampled_length;

struct CohereHParams : ConformerFrontendKeys {
    ConformerEncoderKeys enc;  // use_bias defaults to true here
    int32_t dec_n_layers = 0, dec_hidden = 0, dec_n_heads = 0, dec_inner = 0, dec_max_seq_len = 0;
    std::string activation;
    int32_t vocab_size = 0, decoder_start_id = 0, bos_id = -1, eos_id = -1;
    bool log_softmax = true, tied_weights = true;
    std::string pad_mode = "reflect";
};

// The encoder layer record is the shared conformer record (41 slots, the folded batch-norm scale
// and shift filled at load).
using CohereEncoderLayerWeights = ConformerLayerWeights;

struct CohereDecoderLayerWeights {
    ggml_tensor *norm_self_w = nullptr, *norm_self_b = nullptr;
    ggml_tensor *sa_q_w = nullptr, *sa_q_b = nullptr, *sa_k_w = nullptr, *sa_k_b = nullptr;
    ggml_tensor *sa_v_w = nullptr, *sa_v_b = nullptr, *sa_o_w = nullptr, *sa_o_b = nullptr;
    // The q, k and v biases in one row where the 8-bit self q, k and v matrices join (a step's
    // three projections one product); null otherwise.
    ggml_tensor * sa_qkv_b = nullptr;
    ggml_tensor *norm_cross_w = nullptr, *norm_cross_b = nullptr;
    ggml_tensor *ca_q_w = nullptr, *ca_q_b = nullptr, *ca_k_w = nullptr, *ca_k_b = nullptr;
    ggml_tensor *ca_v_w = nullptr, *ca_v_b = nullptr, *ca_o_w = nullptr, *ca_o_b = nullptr;
    ggml_tensor *norm_ff_w = nullptr, *norm_ff_b = nullptr;
    ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr, *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct CohereWeights {
    SubsamplingWeights pre_encode;
    std::vector<CohereEncoderLayerWeights> enc_layers;
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
    ggml_tensor * tok_emb = nullptr;  // also the output head
    ggml_tensor * pos_enc = nullptr;
    ggml_tensor *emb_norm_w = nullptr, *emb_norm_b = nullptr;
    std::vector<CohereDecoderLayerWeights> dec_layers;
    ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
    ggml_tensor * head_b = nullptr;
};

class CohereModel final : public transcribe_model {
public:
    CohereModel() = default;
    ~CohereModel() override;
    GgufTokenizer * tokenizer() override { return &tok; }
    MelFrontend * mel_frontend() override { return frontend ? &*frontend : nullptr; }

    GgufTokenizer tok;
    CohereHParams hparams;
    CohereWeights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    ggml_context * bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context * promo_ctx = nullptr;
    ggml_backend_buffer_t promo_buffer = nullptr;
    PromotedMatrices matrices;      // the decoder's matrices repacked for the 8-bit product
    PromotedMatrices enc_matrices;  // the encoder's Q8_0 matrices repacked for the 8-bit product
    std::optional<MelFrontend> frontend;
};

class CohereSession final : public encdec::EncDecSession {
public:
    explicit CohereSession(transcribe_model * m) : EncDecSession(m) {}
};

inline constexpr int kDecoderLayerSlots = 64;

struct CohereDecoderGraph {
    ggml_tensor * token_ids = nullptr;
    ggml_tensor * pos_ids = nullptr;
    ggml_tensor * encoder_out = nullptr;  // cross builders only
    ggml_tensor * causal_mask = nullptr;  // prompt graphs of more than one token
    ggml_tensor * logits = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * embed_norm = nullptr;
    std::array<ggml_tensor *, kDecoderLayerSlots> layer_out{};
    ggml_tensor * out_before_head = nullptr;
    ggml_tensor * logits_raw = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct CohereStepGraph {
    ggml_tensor * token_id = nullptr;
    ggml_tensor * pos_id = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * argmax = nullptr;
    int32_t max_n_kv = 0;
    ggml_cgraph * graph = nullptr;
};

struct CohereBatchedStepGraph {
    ggml_tensor * token_ids = nullptr;
    ggml_tensor * pos_ids = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * self_mask = nullptr;
    ggml_tensor * cross_mask = nullptr;
    ggml_tensor * argmax = nullptr;
    int32_t max_n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph * graph = nullptr;
};

inline constexpr int32_t kPromptLength = 10;
inline constexpr int32_t kMaxNewTokens = 512;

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

// Loading.
transcribe_status read_hparams(const gguf_context * gguf, CohereHParams & hp);
transcribe_status build_cohere_weights(ggml_context * ctx, const CohereHParams & hp, CohereWeights & w);
transcribe_status fuse_conv_batch_norm(CohereModel & m);
// Adds each layer's query bias to both position biases and drops it; the count is logged.
transcribe_status fuse_q_bias(CohereModel & m);
transcribe_status promote_conv_weights(CohereModel & m);
// Releases the storage of a decoder layer array.
void drop_decoder_layer_weights(std::vector<CohereDecoderLayerWeights> & layers);

// Graphs.
// The relative sinusoidal table of T encoder frames: row r is position T - 1 - r.
void fill_relative_positions(std::vector<float> & table, int32_t T, int32_t d);
CohereEncoderGraph build_encoder_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                       int32_t n_mel_frames, int32_t kv_type_code, bool flash,
                                       const char * backend_name);
CohereDecoderGraph build_cross_kv_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                        const EncDecKvCache & cache, int32_t T);
CohereDecoderGraph build_cross_kv_graph_batched(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                                const EncDecKvCache & cache, int32_t T, int32_t U);
CohereDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                          const EncDecKvCache & cache, int32_t n, int32_t n_past, int32_t T,
                                          bool argmax_only, bool flash);
CohereStepGraph build_step_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                 const EncDecKvCache & cache, int32_t max_n_kv, int32_t T, bool flash);
CohereBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                                const EncDecKvCache & cache, int32_t max_n_kv, int32_t T, int32_t U,
                                                bool flash);

// Session helpers.
// The ten prompt pieces for a language code (null or empty: "en").
std::vector<std::string> prompt_pieces(const char * language);
transcribe_status encode_one_to_host(CohereSession * s, CohereModel * m, const float * features, int32_t n_frames,
                                     std::vector<float> & out, int32_t & T_enc, int64_t & encode_us);
// Test hook: lets the lock-step batched decode run on backends where batches go in turn.
void set_force_batched_for_tests(bool on);

}  // namespace transcribe::cohere
