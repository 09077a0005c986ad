// Canary-Qwen family ("canary_qwen"): the Cohere conformer encoder over 128-band log-mel features,
// a linear projection into the width of a causal language model (RMS norms, grouped-query
// attention with per-head query and key norms, rotary positions, SwiGLU, head tied to the token
// embedding), which writes the transcript behind a chat prompt in which one audio locator token
// stands for each encoder frame.
// Lifecycle: load reads and checks the keys, tokenises the chat template, binds and uploads the
// weights, folds the batch norms, widens F16 convolution kernels (and BF16 matrices on the CPU)
// and packs each layer's gate and up matrices; the model is read-only afterwards. A session owns
// its graph context (re-created per graph), its scheduler (made by the first run), a KV cache
// made at creation and grown on demand, and a batched cache kept while the batch shape repeats.
#pragma once

#include "blocks/causal_lm.hpp"
#include "blocks/conformer_weights.hpp"
#include "mel.hpp"
#include "model.hpp"
#include "tokenizer.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::canary_qwen {

struct CanaryQwenHParams {
    ConformerEncoderKeys enc;
    int32_t perception_dim = 0, audio_locator_id = -1;
    int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0, dec_max_positions = 0, dec_vocab_size = 0;
    float dec_rms_eps = 1e-6f, dec_rope_theta = 10000.0f;
    bool tie_word_embeddings = true;
    int32_t vocab_size = 0, bos_id = -1, eos_id = -1;  // from the tokenizer
    int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
    float pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
    std::string pad_mode, normalize;
};

struct CanaryQwenLmLayerWeights {
    causal_lm::LmLayer lm;  // ffn_gate_up is the packed matrix, filled after the data is loaded
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
};

struct CanaryQwenWeights {
    SubsamplingWeights pre_encode;
    std::vector<ConformerLayerWeights> enc_layers;
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
    ggml_tensor * tok_emb = nullptr;  // also the output head
    std::vector<CanaryQwenLmLayerWeights> dec_layers;
    ggml_tensor * out_norm = nullptr;
};

struct CanaryQwenChatTemplate {
    std::vector<int32_t> prompt_prefix, prompt_suffix;
    int32_t im_start = -1, im_end = -1, user = -1, assistant = -1;
};

class CanaryQwenModel final : public transcribe_model {
public:
    CanaryQwenModel() = default;
    ~CanaryQwenModel() override;
    GgufTokenizer * tokenizer() override { return &tok; }
    MelFrontend * mel_frontend() override { return frontend ? &*frontend : nullptr; }

    GgufTokenizer tok;
    CanaryQwenHParams hparams;
    CanaryQwenWeights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    OwnedTensors bn, conv_f32, bf16_f32, packed;
    PromotedMatrices lm_matrices;   // the decoder's matrices interleaved for the CPU
    PromotedMatrices enc_matrices;  // the encoder's Q8_0 matrices repacked for the 8-bit product
    std::optional<MelFrontend> frontend;
    CanaryQwenChatTemplate chat;
};

class CanaryQwenSession final : public transcribe_session {
public:
    explicit CanaryQwenSession(transcribe_model * m) : transcribe_session(m) {}
    ~CanaryQwenSession() override;

    ggml_context * compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    causal_lm::KvCache kv_cache;
    causal_lm::KvCache kv_cache_batched;
    int32_t batched_n = 0, batched_ctx = 0;
    std::vector<float> features, pos_table, inv_freq, enc_host;
    std::vector<int32_t> generated;                     // ids of the last run, final eos dropped
    std::vector<std::vector<int32_t>> batch_generated;  // per utterance of the last batch
    bool flash_attn_enc = false;
    bool flash_attn_dec = true;
};

// The Cohere encoder record; the output is "perception.proj.out" [D, T].
using CanaryQwenEncoderGraph = CohereEncoderGraph;

struct CanaryQwenDecoderGraph {
    ggml_tensor * input_ids = nullptr;
    ggml_tensor * audio_in = nullptr;  // null when T_audio = 0
    ggml_tensor * positions = nullptr;
    ggml_tensor * attn_mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * token_emb = nullptr;  // stays null
    ggml_tensor * audio_injected = nullptr;
    ggml_tensor * block_first = nullptr;
    ggml_tensor * block_middle = nullptr;
    ggml_tensor * block_last = nullptr;
    ggml_tensor * out_before_head = nullptr;
    ggml_tensor * logits_raw = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t T_prompt = 0, T_audio = 0, prefix_len = 0, suffix_len = 0;
};

struct CanaryQwenBatchedPrefillGraph {
    ggml_tensor * input_ids = nullptr;  // I32 [Tb, U]
    ggml_tensor * audio_rows = nullptr; // F32 [D, Tb * U]
    ggml_tensor * selector = nullptr;   // F32 [1, Tb * U]
    ggml_tensor * positions = nullptr;  // I32 [Tb]
    ggml_tensor * mask = nullptr;       // F16 [Tb, Tb]
    ggml_tensor * kv_rows = nullptr;    // I64 [Tb, U]
    ggml_tensor * last_rows = nullptr;  // I32 [1, U]
    ggml_tensor * logits = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t T_padded = 0, T_audio_max = 0, n_batch = 0;
};

struct CanaryQwenStepGraph {
    ggml_tensor * input_id = nullptr;
    ggml_tensor * position = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t max_n_kv = 0;
};

struct CanaryQwenBatchedStepGraph {
    StepGraph step;  // ids, positions, cache rows, mask, argmax, graph
    ggml_tensor * logits = nullptr;
    int32_t max_n_kv = 0, n_batch = 0;
};

inline constexpr int32_t kGenerationBudget = 256;
inline constexpr const char * kPrefixText = "user\nTranscribe the following: ";

// Family entry points.
transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params);
transcribe_status run_batch_sequential(CanaryQwenSession * s, const float * const * samples,
                                       const int32_t * n_samples, int32_t n, const transcribe_run_params & params);
const FamilyDescriptor & descriptor();

// Model file and loading.
transcribe_status read_hparams(const gguf_context * gguf, CanaryQwenHParams & hp);
transcribe_status build_canary_qwen_weights(ggml_context * ctx, const CanaryQwenHParams & hp, CanaryQwenWeights & w);
transcribe_status tokenize_chat_template(const GgufTokenizer & tok, CanaryQwenChatTemplate & chat);
transcribe_status fuse_conv_batch_norm(CanaryQwenModel & m);
transcribe_status promote_conv_weights(CanaryQwenModel & m);
transcribe_status promote_linear_weights_bf16(CanaryQwenModel & m);

// Graphs.
CanaryQwenEncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryQwenWeights & w,
                                           const CanaryQwenHParams & hp, int32_t n_mel_frames, int32_t kv_type_code,
                                           bool flash, const char * backend_name);
CanaryQwenDecoderGraph build_decoder_graph(ggml_context * ctx, const CanaryQwenWeights & w,
                                           const CanaryQwenHParams & hp, const causal_lm::KvCache & cache,
                                           int32_t T_prompt, int32_t T_audio, int32_t prefix_len, int32_t suffix_len,
                                           bool flash, bool trim_in_last_layer);
CanaryQwenBatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const CanaryQwenWeights & w,
                                                          const CanaryQwenHParams & hp,
                                                          const causal_lm::KvCache & cache, int32_t T_padded,
                                                          int32_t T_audio_max, int32_t n, bool flash);
CanaryQwenStepGraph build_step_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                     const causal_lm::KvCache & cache, int32_t max_n_kv, bool flash);
CanaryQwenBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const CanaryQwenWeights & w,
                                                    const CanaryQwenHParams & hp, const causal_lm::KvCache & cache,
                                                    int32_t max_n_kv, int32_t n, bool flash);

// Session helpers.
// The relative position rows of T encoder frames: row r is position T - 1 - r, (sin, cos) pairs.
void fill_rel_pos_table(std::vector<float> & table, std::vector<float> & inv_freq, int32_t d, int32_t T);
// prompt_prefix, T_audio audio locator ids, prompt_suffix.
std::vector<int32_t> build_prompt(const CanaryQwenModel & m, int32_t T_audio);
// The smallest power of two from 1024 that holds need, capped.
int32_t cache_window(int32_t need, int32_t cap);
transcribe_status encode_one_to_host(CanaryQwenSession * s, CanaryQwenModel * m, const float * features,
                                     int32_t n_frames, std::vector<float> & out, int32_t & T_audio,
                                     int64_t & encode_us);
// Per-step statistics of the decode loop as printed with TRANSCRIBE_PERF_DEBUG: mean, p50, p90,
// p99, min, max of the step compute times in ms.
std::vector<double> step_statistics(std::vector<double> compute_ms);

}  // namespace transcribe::canary_qwen
