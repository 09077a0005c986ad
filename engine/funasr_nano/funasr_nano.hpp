// FunASR-Nano family ("funasr_nano"): Kaldi filter-bank features stacked at a low frame rate, a
// SANM encoder (first layer, main layers, after_norm, tp layers, tp_norm), an adaptor (two linear
// layers, then pre-norm transformer blocks with full attention) into the width of a causal
// language model (grouped-query attention with per-head query and key norms, rotary positions,
// SwiGLU, head tied to the token embedding) that writes the transcript behind a chat prompt with
// a Chinese transcription instruction, audio rows standing in place of placeholder ids.
// Audio rows: with the low frame rate switch on, one prompt row stands for 8 adaptor rows
// (480 ms at 10 ms hops and lfr_n 6); the prompt takes adaptor rows 0, 8, 16, … over the whole
// input, so every 480 ms of the audio reaches the decoder.
// Lifecycle: load reads and checks the keys, looks up the chat pieces, binds and uploads the
// weights, packs each layer's gate and up matrices and builds the front end; the model is
// read-only afterwards. A session owns its graph context (re-created per stage), its scheduler
// (made by the first run), a KV cache made at creation and grown on demand, and a batched cache
// kept while the batch shape repeats.
#pragma once

#include "blocks/causal_lm.hpp"
#include "blocks/lm_family.hpp"
#include "blocks/sanm.hpp"
#include "fbank.hpp"
#include "model.hpp"
#include "tokenizer.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace transcribe::funasr_nano {

inline constexpr int32_t kGenerationBudget = 256;
inline constexpr int32_t kLowFrameRateFactor = 8;  // adaptor rows per prompt row

struct FunAsrNanoHparams {
    int32_t enc_n_blocks = 0, enc_tp_blocks = 0, enc_d_model = 0, enc_d_input = 0, enc_n_heads = 0, enc_d_ff = 0;
    int32_t enc_kernel_size = 0, enc_sanm_shift = 0;
    std::string enc_attention_type;
    bool normalize_before = true;
    int32_t adaptor_n_blocks = 0, adaptor_encoder_dim = 0, adaptor_llm_dim = 0, adaptor_pre_ffn_dim = 0;
    int32_t adaptor_block_ffn_dim = 0, adaptor_n_heads = 0, adaptor_d_head = 0;
    float adaptor_layer_norm_eps = 1e-12f;
    std::string adaptor_activation;
    int32_t adaptor_downsample_rate = 0;
    bool use_low_frame_rate = true;
    int32_t dec_n_layers = 0, dec_hidden_size = 0, dec_intermediate_size = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0, dec_vocab_size = 0, dec_max_position_embeddings = 0;
    float dec_rms_norm_eps = 0.0f, dec_rope_theta = 0.0f;
    bool tie_word_embeddings = true;
    std::string dec_activation;
    int32_t bos_id = -1, eos_id = -1, tokenizer_n_tokens = 0;  // from the tokenizer
    std::string fe_type;
    int32_t fe_num_mels = 0, fe_sample_rate = 0, fe_n_fft = 0, fe_win_length = 0, fe_hop_length = 0;
    std::string fe_window, fe_normalize, fe_fbank_style;
    float fe_dither = 0.0f;
    bool upscale_samples = true, snip_edges = true;
    int32_t fe_lfr_m = 0, fe_lfr_n = 0;
    bool apply_cmvn = false;
};

// Ids of the chat pieces, in lookup order; only the two markers reach prompts.
using ChatPieces = LmChatPieces;

using AdaptorBlockWeights = PreNormBlockWeights;

struct FunAsrNanoWeights {
    SanmLayerWeights encoders0;
    std::vector<SanmLayerWeights> encoders;
    ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr;
    std::vector<SanmLayerWeights> tp_encoders;
    ggml_tensor *tp_norm_w = nullptr, *tp_norm_b = nullptr;
    ggml_tensor *linear1_w = nullptr, *linear1_b = nullptr, *linear2_w = nullptr, *linear2_b = nullptr;
    std::vector<AdaptorBlockWeights> adaptor_blocks;
    ggml_tensor * tok_emb = nullptr;  // also the output head
    std::vector<LmDecoderLayer> dec_layers;  // ffn_gate_up packed after the data is loaded
    ggml_tensor * out_norm = nullptr;
};

class FunAsrNanoModel final : public transcribe_model {
public:
    FunAsrNanoModel() = default;
    ~FunAsrNanoModel() override;
    GgufTokenizer * tokenizer() override { return &tok; }

    GgufTokenizer tok;
    FunAsrNanoHparams hparams;
    FunAsrNanoWeights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    OwnedTensors packed;
    PromotedMatrices lm_matrices;   // the decoder's matrices interleaved for the CPU
    PromotedMatrices enc_matrices;  // the encoder's and adaptor's Q8_0 matrices repacked for the 8-bit product
    std::unique_ptr<FbankFrontend> frontend;
    std::string chat_template;
    ChatPieces chat;
};

class FunAsrNanoSession final : public transcribe_session {
public:
    explicit FunAsrNanoSession(transcribe_model * m) : transcribe_session(m) {}
    ~FunAsrNanoSession() override;

    ggml_context * compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    causal_lm::KvCache kv_cache;
    causal_lm::KvCache kv_cache_batched;
    int32_t batched_n = 0, batched_ctx = 0;
    std::vector<float> features;     // T_lfr x enc_d_input
    std::vector<float> pos_table;    // T_lfr x enc_d_input
    std::vector<float> enc_host;     // T_lfr x enc_d_model
    std::vector<float> adaptor_host; // T_lfr x adaptor_llm_dim
    std::vector<float> audio_rows;   // T_audio x adaptor_llm_dim, the rows the prompt takes
    std::vector<int32_t> prompt;     // ids of the last prompt
    std::vector<int32_t> generated;  // ids of the last run, final eos dropped
    std::vector<std::vector<int32_t>> batch_generated;  // per utterance of the last batch
    bool flash_attn_enc = true;
    bool flash_attn_dec = true;
};

// A tensor kept for the debug dumps: its file name and its stage.
struct GraphTap {
    ggml_tensor * tensor = nullptr;
    std::string name, stage;
};

struct EncoderGraph {
    ggml_tensor * features = nullptr;  // "frontend.in" [enc_d_input, T_lfr]
    ggml_tensor * pos = nullptr;       // "pe.in" [enc_d_input, T_lfr]
    ggml_tensor * output = nullptr;    // "enc.tp_norm.out" [enc_d_model, T_lfr, 1]
    std::vector<GraphTap> taps;        // in dump order
    ggml_cgraph * graph = nullptr;
};

struct AdaptorGraph {
    ggml_tensor * input = nullptr;   // "adaptor.enc_in"
    ggml_tensor * output = nullptr;  // "adaptor.out" [adaptor_llm_dim, T_in]
    std::vector<GraphTap> taps;
    ggml_cgraph * graph = nullptr;
};

struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;
    ggml_tensor * audio_in = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * logits = nullptr;
    std::vector<GraphTap> taps;
    ggml_cgraph * graph = nullptr;
    int32_t T_prompt = 0, T_audio = 0, prefix_len = 0, suffix_len = 0;
};

using SingleStepGraph = LmStepGraph;

struct BatchedPrefillGraph {
    ggml_tensor * input_ids = nullptr;  // I32 [T, B]
    ggml_tensor * audio = nullptr;      // F32 [hidden, T·B]
    ggml_tensor * weights = nullptr;    // F32 [1, T·B]: 1 for a token, 0 for an audio row
    ggml_tensor * positions = nullptr;  // I32 [T]
    ggml_tensor * mask = nullptr;       // F16 [T, T]
    ggml_tensor * kv_idx = nullptr;     // I64 [T, B]
    ggml_tensor * last_idx = nullptr;   // I32 [1, B]: each utterance's last prompt position
    ggml_tensor * logits = nullptr;     // [vocab, B]
    ggml_tensor * argmax = nullptr;     // I32 [B]
    ggml_cgraph * graph = nullptr;
    int32_t T = 0, audio_rows = 0, n = 0;
};

// Family entry points.
transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params);
transcribe_status run_batch_sequential(FunAsrNanoSession * s, const float * const * samples,
                                       const int32_t * n_samples, int32_t n, const transcribe_run_params & params);
const FamilyDescriptor & descriptor();

// Settings, weights, tokenizer and prompt.
void set_model_defaults(transcribe_model & model);
transcribe_status read_hparams(const gguf_context * gguf, FunAsrNanoHparams & hp);
transcribe_status build_funasr_nano_weights(ggml_context * ctx, const FunAsrNanoHparams & hp, FunAsrNanoWeights & w);
transcribe_status bind_sanm_layer(ggml_context * ctx, const std::string & prefix, int64_t in, int64_t d_model,
                                  int64_t d_ff, int64_t kernel, SanmLayerWeights & w);
transcribe_status bind_adaptor_block(ggml_context * ctx, const std::string & prefix, int64_t width, int64_t ffn,
                                     AdaptorBlockWeights & w);
std::string instruction_text(const char * language, bool itn_on);
transcribe_status tokenize_chat_text(const GgufTokenizer & tok, const ChatPieces & chat, const std::string & text,
                                     std::vector<int32_t> & out);
transcribe_status build_prompt(const GgufTokenizer & tok, const ChatPieces & chat, const char * language, bool itn_on,
                               int32_t T_audio, std::vector<int32_t> & ids, int32_t & prefix_len);
// ⌈T_lfr / 8⌉ with the low frame rate switch on, else T_lfr.
int32_t audio_token_count(int32_t T_lfr, bool use_low_frame_rate);
// The prompt's audio rows from T_lfr adaptor rows of `width` floats: rows 0, 8, 16, … with the
// low frame rate switch on, else all of them; audio_token_count(T_lfr) rows.
void select_audio_rows(const float * adaptor, int32_t T_lfr, int32_t width, bool use_low_frame_rate,
                       std::vector<float> & out);

// Graphs.
LmDecoder decoder(const FunAsrNanoWeights & w, const FunAsrNanoHparams & hp);
LmDecoderDims decoder_dims(const FunAsrNanoHparams & hp);
EncoderGraph build_encoder_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHparams & hp,
                                 int32_t T_lfr);
AdaptorGraph build_adaptor_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHparams & hp,
                                 int32_t T_in);
ggml_tensor * build_adaptor_attention(ggml_context * ctx, ggml_tensor * h, const AdaptorBlockWeights & w,
                                      int32_t n_heads, int32_t d_head, int32_t width);
PrefillGraph build_decoder_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHparams & hp,
                                 const causal_lm::KvCache & cache, int32_t T_prompt, int32_t T_audio,
                                 int32_t prefix_len, int32_t suffix_len, bool flash, bool last_row_only);
SingleStepGraph build_step_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHparams & hp,
                                 const causal_lm::KvCache & cache, int32_t max_n_kv, bool flash);
BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const FunAsrNanoWeights & w,
                                                const FunAsrNanoHparams & hp, const causal_lm::KvCache & cache,
                                                int32_t T, int32_t audio_rows, int32_t n, bool flash);
StepGraph build_step_graph_batched(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHparams & hp,
                                   const causal_lm::KvCache & cache, int32_t max_n_kv, int32_t n, bool flash);

// Shared by the runs: the encoder and adaptor stages of one utterance's features into the
// session's adaptor rows (checking the abort callback before each), and the text of a run.
transcribe_status encode_utterance(FunAsrNanoSession * s, FunAsrNanoModel & m, const std::vector<float> & features,
                                   int32_t T_lfr, int64_t & encode_us, const char * who);
std::string finish_text(const FunAsrNanoModel & m, std::vector<int32_t> ids);

}  // namespace transcribe::funasr_nano
