// Granite speech family ("granite_speech"): a conformer encoder (pairs of mel frames stacked,
// block-local self-attention with learned relative positions, a convolution module whose batch
// norm is folded into a per-channel affine at load, a CTC bypass half-way up), a windowed
// Q-Former projector (three learned queries per group attend to the frames of their window),
// and a causal decoder with four scalar multipliers that writes the answer behind an
// instruction prompt in which the projector rows stand in place of the audio.
// Lifecycle: load reads and checks the settings and the weights, folds the batch norms and
// packs the decoder's gate and up matrices; the model is read-only afterwards. A session owns
// its graph context, its scheduler (made by the first run) and two KV caches made on demand.
// Its conformer layer, batch-norm folding and per-window attention are blocks/granite_conformer's.
#pragma once

#include "blocks/causal_lm.hpp"
#include "blocks/granite_conformer.hpp"
#include "mel.hpp"
#include "model.hpp"
#include "tokenizer.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::granite {

using granite_conformer::append_encoder_matrix_slots;
using granite_conformer::BatchNormSlots;
using granite_conformer::bind_encoder_block;
using granite_conformer::BindFn;
using granite_conformer::conformer_layer;
using granite_conformer::conv_module;
using granite_conformer::ConvWeights;
using granite_conformer::EncoderBlock;
using granite_conformer::fuse_batch_norm;
using granite_conformer::qformer_mha;
using granite_conformer::stack_mel_frames;
using granite_conformer::StageCtx;
using granite_conformer::upload_encoder_inputs;

struct Hparams {
    std::string variant;
    int32_t n_layers = 0, hidden = 0, n_heads = 0, head_dim = 0, input_dim = 0, output_dim = 0;
    int32_t feedforward_mult = 0, conv_kernel_size = 0, conv_expansion = 0, max_pos_emb = 0, context_size = 0;
    std::vector<int32_t> cat_hidden_layers;
    int32_t prj_n_layers = 0, prj_hidden = 0, prj_intermediate = 0, prj_n_heads = 0, prj_encoder_hidden_size = 0;
    int32_t prj_cross_attn_frequency = 0;
    std::string prj_hidden_act;
    float prj_layer_norm_eps = 1e-12f;
    int32_t prj_max_pos_emb = 0;
    std::string prj_position_embedding_type;
    int32_t dec_n_layers = 0, dec_hidden_size = 0, dec_intermediate_size = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 1e-5f, dec_rope_theta = 10000.0f;
    int32_t dec_max_position_embeddings = 0;
    bool dec_tie_word_embeddings = false;
    int32_t dec_vocab_size = 0;
    float embedding_multiplier = 1.0f, logits_scaling = 1.0f, attention_multiplier = 1.0f, residual_multiplier = 1.0f;
    int32_t audio_token_id = 0, downsample_rate = 0, window_size = 0;
    // Filled by load from the tokenizer.
    int32_t bos_id = -1, eos_id = -1, tok_pad = -1, vocab_size = 0;
    // Front end.
    std::string frontend_type;
    int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string window, normalize;
    float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
    std::string pad_mode = "reflect";
    bool center = true;
    std::string mel_norm = "htk";
};

// One linear map of the Q-Former (weight and bias) and one LayerNorm.
struct Affine {
    ggml_tensor *w = nullptr, *b = nullptr;
};

struct QFormerBlock {
    Affine self_q, self_k, self_v, self_out, norm_self;
    Affine cross_q, cross_k, cross_v, cross_out, norm_cross;
    Affine ffn_up, ffn_down, norm_ffn;
};

struct DecoderBlock {
    causal_lm::LmLayer lm;  // ffn_gate_up is the packed matrix, filled after the data is loaded
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
};

struct Weights {
    ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr, *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;
    ggml_tensor *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr;
    std::vector<EncoderBlock> enc;
    ggml_tensor *query = nullptr, *proj_linear_w = nullptr, *proj_linear_b = nullptr;
    ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
    std::vector<QFormerBlock> qformer;
    ggml_tensor * tok_emb = nullptr;
    std::vector<DecoderBlock> dec;
    ggml_tensor * out_norm = nullptr;
    ggml_tensor * head = nullptr;  // null when tied to tok_emb
};

class GraniteModel final : public transcribe_model {
public:
    GraniteModel() = default;
    ~GraniteModel() override;
    GgufTokenizer * tokenizer() override { return &tok; }
    MelFrontend * mel_frontend() override { return frontend ? &*frontend : nullptr; }

    GgufTokenizer tok;
    Hparams hparams;
    std::string chat_template;
    int32_t tok_audio = -1, tok_end_of_text = -1, tok_pad = -1, tok_start_of_role = -1, tok_end_of_role = -1;
    Weights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    OwnedTensors packed;
    PromotedMatrices lm_matrices;   // the decoder's matrices interleaved for the CPU
    PromotedMatrices enc_matrices;  // the encoder's and projector's Q8_0 matrices repacked for the 8-bit product
    OwnedTensors fused;
    std::optional<MelFrontend> frontend;
};

class GraniteSession final : public transcribe_session {
public:
    explicit GraniteSession(transcribe_model * m) : transcribe_session(m) {}
    ~GraniteSession() override;

    ggml_context * compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    causal_lm::KvCache kv_cache;
    causal_lm::KvCache kv_cache_batched;
    int32_t batched_n = 0, batched_ctx = 0;
    std::vector<float> features;  // stacked mel rows of the last single run
    int32_t n_frames = 0;
    std::vector<float> enc_host;  // encoder output of the last single run
    std::vector<float> audio_emb;  // projector rows of the last single run
    int32_t n_audio = 0;
    std::vector<int32_t> generated;                     // ids of the last run, eos not included
    std::vector<std::vector<int32_t>> batch_generated;  // per utterance of the last batch
    bool flash_attn_enc = false;
    bool flash_attn_dec = true;
};

struct EncoderGraph {
    ggml_tensor *mel_in = nullptr, *dists = nullptr, *mask = nullptr, *zero_pad = nullptr;
    ggml_tensor * out = nullptr;
    ggml_cgraph * graph = nullptr;
    ggml_tensor *input_linear = nullptr, *block_first = nullptr, *block_mid = nullptr, *block_last = nullptr;
    int32_t n_blocks = 0, rem = 0;
};

struct ProjectorGraph {
    ggml_tensor *enc_in = nullptr, *enc_pad = nullptr, *out = nullptr, *qformer_out = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_windows = 0, n_audio = 0, pad = 0;
};

struct DecoderGraph {
    ggml_tensor *input_ids = nullptr, *audio = nullptr, *positions = nullptr, *mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor *token_emb = nullptr, *audio_injected = nullptr, *block_first = nullptr, *block_mid = nullptr;
    ggml_tensor *block_last = nullptr, *out_before_head = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t T_prompt = 0, n_audio = 0, prefix = 0, suffix = 0;
};

struct StepGraphSingle {
    ggml_tensor *input_id = nullptr, *position = nullptr, *kv_idx = nullptr, *mask = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_kv = 0;
};

struct PrefillBatchGraph {
    ggml_tensor *ids = nullptr, *audio = nullptr, *selector = nullptr, *positions = nullptr, *mask = nullptr;
    ggml_tensor *kv_idx = nullptr, *last = nullptr, *logits = nullptr, *argmax = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t T = 0, n_audio_max = 0, B = 0;
};

inline constexpr int32_t kGenerationBudget = 256;

// Family entry points.
transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params);
transcribe_status run_batch_sequential(GraniteSession * s, const float * const * samples, const int32_t * n_samples,
                                       int32_t n, const transcribe_run_params & params);
const FamilyDescriptor & descriptor();

// Settings, weights, prompt.
transcribe_status read_hparams(const gguf_context * gguf, Hparams & hp);
void set_model_defaults(transcribe_model & model);
transcribe_status build_granite_weights(ggml_context * ctx, const Hparams & hp, Weights & w);
transcribe_status lookup_prompt_tokens(const GgufTokenizer & tok, GraniteModel & m);
transcribe_status build_prompt(const GraniteModel & m, const transcribe_run_params * params,
                               std::vector<int32_t> & prefix, std::vector<int32_t> & suffix);
const char * language_name(const char * text);
// Words between end-time tags ("word [T:45]"), each wrap of the centisecond counter adding 10 s;
// returns the words joined by one space and fills words and one segment when there are words.
std::string parse_word_timestamps(const std::string & text, int64_t duration_ms, std::vector<WordEntry> & words,
                                  std::vector<SegmentEntry> & segments);

// Graphs.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, int32_t T, bool flash);
ProjectorGraph build_projector_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, int32_t T_enc);
DecoderGraph build_decoder_graph(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                 const causal_lm::KvCache & cache, int32_t T_prompt, int32_t n_audio, int32_t prefix,
                                 int32_t suffix, bool flash);
StepGraphSingle build_step_graph(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                 const causal_lm::KvCache & cache, int32_t n_kv, bool flash);
PrefillBatchGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                              const causal_lm::KvCache & cache, int32_t T, int32_t n_audio_max,
                                              int32_t B, bool flash);
StepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                   const causal_lm::KvCache & cache, int32_t n_kv, int32_t B, bool flash);

// Encoder then projector for one utterance's stacked features (the session's scheduler, graph
// contexts of the sizes the runs use); adds both compute times to *compute_us.
transcribe_status encode_one(GraniteSession * s, const GraniteModel & m, const std::vector<float> & features,
                             int32_t T, std::vector<float> & emb, int32_t & n_audio, int64_t * compute_us,
                             const char * op);
// The text, words and segment of an utterance's generated ids (eos not included).
void finish_result(const GraniteModel & m, const std::vector<int32_t> & ids, int32_t n_samples, bool word_timestamps,
                   std::string & text, int32_t & kind, std::vector<WordEntry> & words,
                   std::vector<SegmentEntry> & segments);

}  // namespace transcribe::granite
