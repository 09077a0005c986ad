// Canary family: a conformer encoder (eight-fold convolutional subsampling) and a pre-norm
// transformer decoder that attends to the encoder output and emits SentencePiece tokens
// greedily after a short task prompt (source language, target language, punctuation).
// Lifecycle: load reads and checks the hyperparameters, binds and uploads the weights, folds the
// batch norms and promotes half-precision pointwise convolutions for the CPU; the model is
// read-only afterwards. A session owns its compute context (replaced per graph), its scheduler
// (made by the first run) and its key/value cache (kept while the encoder length repeats; a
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

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace transcribe::canary {

struct CanaryHParams : ConformerFrontendKeys {
    ConformerEncoderKeys enc;
    int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_d_ff = 0, max_position = 0, vocab_size = 0;
    std::string activation;
    bool pre_ln = true, learn_pos = false, encoder_decoder_proj = false;
    std::string prompt_format;
    bool single_sp = false;
    std::string pad_mode = "reflect";
    int32_t bos_id = -1, eos_id = -1;
    int32_t startoftranscript_id = -1, endoftext_id = -1, pad_id = -1;
    int32_t startofcontext_id = -1, nospeech_id = -1, pnc_id = -1, nopnc_id = -1, itn_id = -1, noitn_id = -1;
    int32_t timestamp_id = -1, notimestamp_id = -1, diarize_id = -1, nodiarize_id = -1, spkchange_id = -1;
    int32_t audioseparator_id = -1, transcribe_id = -1, translate_id = -1;
    std::vector<std::pair<std::string, int32_t>> languages;  // (code, token id), first appearance
    std::vector<std::string> pairs;                          // "src>dst"
};

struct CanaryDecoderLayer {
    ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
    ggml_tensor *sa_q_w = nullptr, *sa_q_b = nullptr, *sa_k_w = nullptr, *sa_k_b = nullptr;
    ggml_tensor *sa_v_w = nullptr, *sa_v_b = nullptr, *sa_o_w = nullptr, *sa_o_b = nullptr;
    // The q, k and v biases in one row where the 8-bit self q, k and v matrices join (a step's
    // three projections one product); null otherwise.
    ggml_tensor * sa_qkv_b = nullptr;
    ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
    ggml_tensor *ca_q_w = nullptr, *ca_q_b = nullptr, *ca_k_w = nullptr, *ca_k_b = nullptr;
    ggml_tensor *ca_v_w = nullptr, *ca_v_b = nullptr, *ca_o_w = nullptr, *ca_o_b = nullptr;
    ggml_tensor *norm3_w = nullptr, *norm3_b = nullptr;
    ggml_tensor *up_w = nullptr, *up_b = nullptr, *down_w = nullptr, *down_b = nullptr;
};

struct CanaryWeights {
    SubsamplingWeights pre_encode;
    std::vector<ConformerLayerWeights> enc_layers;
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
    ggml_tensor * tok_emb = nullptr;
    ggml_tensor * pos_enc = nullptr;
    ggml_tensor *emb_norm_w = nullptr, *emb_norm_b = nullptr;
    std::vector<CanaryDecoderLayer> dec_layers;
    ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
    ggml_tensor *head_w = nullptr, *head_b = nullptr;
};

using CanaryKvCache = encdec::EncDecKvCache;

class CanaryModel final : public transcribe_model {
public:
    CanaryModel() = default;
    ~CanaryModel() override;
    GgufTokenizer * tokenizer() override { return &tok; }
    MelFrontend * mel_frontend() override { return frontend ? &*frontend : nullptr; }

    GgufTokenizer tok;
    CanaryHParams hparams;
    CanaryWeights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    ggml_context * bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context * promo_ctx = nullptr;
    ggml_backend_buffer_t promo_buffer = nullptr;
    PromotedMatrices matrices;
    std::optional<MelFrontend> frontend;
};

class CanarySession final : public encdec::EncDecSession {
public:
    explicit CanarySession(transcribe_model * m) : EncDecSession(m) {}
};

struct EncoderGraph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * pos_in = nullptr;
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * native = nullptr;
    ggml_tensor * final_out = nullptr;
    std::vector<std::pair<int32_t, ggml_tensor *>> layer_outs;  // dump points
};

struct DecoderGraph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * encoder_out = nullptr;  // cross-KV graphs only
    ggml_tensor * token_ids = nullptr;
    ggml_tensor * pos_ids = nullptr;
    ggml_tensor * causal_mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * argmax = nullptr;
    std::vector<std::pair<std::string, ggml_tensor *>> layer_outs;
};

// One token per utterance over a fixed window of n_kv cache rows; the single form has n_batch 1
// and no cross mask, the batched form one entry per utterance in every input.
struct StepGraph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * token_id = nullptr;    // I32 [n]
    ggml_tensor * pos_id = nullptr;      // I32 [n]
    ggml_tensor * kv_idx = nullptr;      // I64 [1] or [1, n]
    ggml_tensor * mask = nullptr;        // F16 [n_kv, 1] or [n_kv, 1, 1, n]
    ggml_tensor * cross_mask = nullptr;  // F16 [T_enc, 1, 1, n], batched only
    ggml_tensor * argmax = nullptr;      // I32 [n]
    int32_t n_kv = 0;
    int32_t n_batch = 1;
};

// Family entry points.
transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params);
const FamilyDescriptor & descriptor();

// Loading.
transcribe_status read_hparams(const gguf_context * gguf, CanaryHParams & hp);
transcribe_status build_canary_weights(ggml_context * ctx, const CanaryHParams & hp, CanaryWeights & w);
int32_t language_token_id(const CanaryHParams & hp, const char * code);
bool translation_pair_advertised(const CanaryHParams & hp, const char * source, const char * target);

// Graphs.
EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                 int32_t n_mel_frames, int32_t kv_type_code, bool flash, const char * backend_name);
void fill_relative_positions(std::vector<float> & table, int32_t T, int32_t d);
DecoderGraph build_cross_kv_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                  const CanaryKvCache & cache, int32_t T_enc);
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                    const CanaryKvCache & cache, int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                    bool argmax_mode, bool flash);
StepGraph build_step_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                           const CanaryKvCache & cache, int32_t n_kv, int32_t T_enc, bool flash);
DecoderGraph build_cross_kv_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                          const CanaryKvCache & cache, int32_t T_enc, int32_t n);
StepGraph build_step_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                   const CanaryKvCache & cache, int32_t n_kv, int32_t T_enc, int32_t n, bool flash);
bool init_kv_cache(CanaryKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t D, int32_t L,
                   int32_t type);
// n <= 1: init_kv_cache with batch size 1; else n utterance slots per layer, silent on failure.
bool init_kv_cache_batched(CanaryKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t D,
                           int32_t L, int32_t n, int32_t type);

// Session helpers.
std::vector<int32_t> build_canary_prompt(const CanaryHParams & hp, int32_t src, int32_t tgt, const char * task,
                                         bool pnc);
std::vector<int32_t> build_canary2_prompt(const CanaryHParams & hp, const GgufTokenizer & tok, int32_t src,
                                          int32_t tgt, bool pnc);
// Test hook: lets the lock-step batched decode run on backends where batches go in turn.
void set_force_batched_for_tests(bool on);
transcribe_status encode_one_to_host(CanarySession * s, CanaryModel * m, const float * features, int32_t n_frames,
                                     std::vector<float> & out, int32_t & T_enc, int64_t & encode_us);

}  // namespace transcribe::canary
