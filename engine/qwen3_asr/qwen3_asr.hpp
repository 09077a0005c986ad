// Qwen3-ASR family ("qwen3_asr"): a chunked audio encoder (three stride-2 convolutions per chunk
// of mel frames, sinusoid positions restarting in every chunk, pre-norm transformer layers over
// the whole utterance, a two-layer projector) and a causal language-model decoder (grouped-query
// attention with per-head query and key norms, rotary positions, SwiGLU, head tied to the token
// embedding) that writes the transcript behind a chat prompt in which the encoder frames take
// the place of the audio placeholder tokens.
// Lifecycle: load reads and checks the settings, the chat pieces and the weights and packs each
// layer's gate and up matrices; the model is read-only afterwards. A session owns its graph
// context (re-created per stage), its scheduler (made by the first run), a KV cache made at
// creation and grown on demand, and a batched cache kept while the batch shape repeats.
#pragma once

#include "blocks/causal_lm.hpp"
#include "blocks/lm_family.hpp"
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

namespace transcribe::qwen3_asr {

struct QwenAsrHParams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_ffn_dim = 0, enc_num_mel_bins = 0;
    int32_t enc_downsample_hidden = 0, enc_output_dim = 0, enc_max_source_positions = 0;
    int32_t enc_n_window = 0, enc_n_window_infer = 0, enc_conv_chunksize = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_eps = 1e-6f, dec_rope_theta = 10000.0f;
    int32_t mrope_t = 0, mrope_h = 0, mrope_w = 0;
    bool mrope_interleaved = true;
    int32_t dec_max_positions = 0;
    bool tie_word_embeddings = true;
    int32_t dec_vocab_size = 0;
    int32_t audio_token_id = 0, audio_start_token_id = 0, audio_end_token_id = 0;
    // Front end.
    std::string frontend_type, window, normalize, pad_mode = "reflect", mel_norm = "slaney";
    int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
    bool center = true;
    int32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;
    // From the tokenizer.
    int32_t vocab_size = 0, bos_id = -1, eos_id = -1;
};

// Ids of the chat pieces, in lookup order.
using ChatPieces = LmChatPieces;

using QwenAsrEncoderLayer = PreNormBlockWeights;

using QwenAsrDecoderLayer = LmDecoderLayer;  // ffn_gate_up packed after the data is loaded

struct QwenAsrWeights {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr, *conv_out_w = nullptr;
    std::vector<QwenAsrEncoderLayer> enc_layers;
    ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
    ggml_tensor *proj1_w = nullptr, *proj1_b = nullptr, *proj2_w = nullptr, *proj2_b = nullptr;
    ggml_tensor * tok_emb = nullptr;  // also the output head
    std::vector<QwenAsrDecoderLayer> dec_layers;
    ggml_tensor * out_norm = nullptr;
};

class QwenAsrModel final : public transcribe_model {
public:
    QwenAsrModel() = default;
    ~QwenAsrModel() override;
    GgufTokenizer * tokenizer() override { return &tok; }
    MelFrontend * mel_frontend() override { return frontend ? &*frontend : nullptr; }

    GgufTokenizer tok;
    QwenAsrHParams hparams;
    std::string chat_template;
    ChatPieces chat;
    QwenAsrWeights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    OwnedTensors packed;
    PromotedMatrices lm_matrices;   // the decoder's matrices interleaved for the CPU
    PromotedMatrices enc_matrices;  // the audio encoder's Q8_0 matrices repacked for the 8-bit product
    std::optional<MelFrontend> frontend;
};

class QwenAsrSession final : public transcribe_session {
public:
    explicit QwenAsrSession(transcribe_model * m) : transcribe_session(m) {}
    ~QwenAsrSession() override;

    ggml_context * compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    causal_lm::KvCache kv_cache;
    causal_lm::KvCache kv_cache_batched;
    int32_t batched_n = 0, batched_ctx = 0;
    std::vector<float> features;
    std::vector<float> enc_host;
    std::vector<int32_t> generated;                     // ids of the last run, final eos dropped
    std::vector<std::vector<int32_t>> batch_generated;  // per utterance of the last batch
    bool flash_attn_enc = false;
    bool flash_attn_dec = true;
};

struct QwenAsrChunkLayout {
    int32_t n_frames = 0, chunk_frames = 0, n_chunks = 0, last_chunk_frames = 0;
    int32_t per_chunk_aftercnn = 0, last_chunk_tokens = 0, padded_tokens = 0, T_enc = 0, whole_tokens = 0;
};

struct QwenAsrEncoderGraph {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * pos_in = nullptr;
    ggml_tensor * mask_in = nullptr;
    ggml_tensor * output = nullptr;
    ggml_tensor * subsample = nullptr;
    ggml_tensor * pos_add = nullptr;
    ggml_tensor * block_first = nullptr;
    ggml_tensor * block_last = nullptr;
    ggml_tensor * ln_post = nullptr;
    ggml_cgraph * graph = nullptr;
    QwenAsrChunkLayout layout;
};

struct QwenAsrPrefillGraph {
    ggml_tensor * input_ids = nullptr;
    ggml_tensor * enc_out = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * audio_injected = nullptr;
    ggml_tensor * block_first = nullptr;
    ggml_tensor * block_last = nullptr;
    ggml_tensor * out_before_head = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t T_prompt = 0, T_enc = 0, prefix_len = 0, suffix_len = 0;
};

using QwenAsrStepGraph = LmStepGraph;

struct QwenAsrBatchedPrefillGraph {
    ggml_tensor * input_ids = nullptr;    // I32 [T, n]
    ggml_tensor * audio_dense = nullptr;  // F32 [hidden, T, n]
    ggml_tensor * keep_mask = nullptr;    // F32 [1, T, n]
    ggml_tensor * positions = nullptr;    // I32 [T]
    ggml_tensor * mask = nullptr;         // F16 [T, T]
    ggml_tensor * kv_idx = nullptr;       // I64 [T, n]
    ggml_tensor * last_idx = nullptr;     // I32 [n]
    ggml_tensor * argmax = nullptr;       // I32 [n]
    ggml_cgraph * graph = nullptr;
};

inline constexpr int32_t kGenerationBudget = 256;
inline constexpr int32_t kPrefixLen = 9;

// Family entry points.
transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params);
transcribe_status run_batch_sequential(QwenAsrSession * s, const float * const * samples, const int32_t * n_samples,
                                       int32_t n, const transcribe_run_params & params);
const FamilyDescriptor & descriptor();

// Settings, weights, tokenizer and prompt.
transcribe_status read_hparams(const gguf_context * gguf, QwenAsrHParams & hp);
transcribe_status build_qwen3_asr_weights(ggml_context * ctx, const QwenAsrHParams & hp, QwenAsrWeights & w);
// The language code's name, or null when the table has none.
const char * language_name(const char * code);
const char * language_code(const std::string & name);
transcribe_status render_language_hint(const GgufTokenizer & tok, const char * language, std::vector<int32_t> & out);
void build_prompt(const QwenAsrHParams & hp, const ChatPieces & chat, int32_t T_enc, const std::vector<int32_t> * hint,
                  std::vector<int32_t> & ids, std::vector<int64_t> & placeholders);
// The transcript after the marker and the language named before it (empty when none or hinted).
void clean_text(const std::string & decoded, bool hinted, std::string & text, std::string & language);

// Graphs.
LmDecoder decoder(const QwenAsrWeights & w, const QwenAsrHParams & hp);
LmDecoderDims decoder_dims(const QwenAsrHParams & hp);
QwenAsrChunkLayout chunk_layout(int32_t n_frames, const QwenAsrHParams & hp);
std::vector<float> sinusoid_table(int32_t width, int32_t rows, double max_timescale);
QwenAsrEncoderGraph build_encoder_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                        const QwenAsrChunkLayout & layout, bool flash);
QwenAsrEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const QwenAsrWeights & w,
                                                const QwenAsrHParams & hp, int32_t chunks_max, int32_t n, bool flash);
// The chunked features of one utterance: n_chunks x rows x C floats, zero padded.
void pack_chunks(const std::vector<float> & features, int32_t rows, const QwenAsrChunkLayout & layout, float * out);
QwenAsrPrefillGraph build_decoder_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                        const causal_lm::KvCache & cache, int32_t T_prompt, int32_t T_enc,
                                        int32_t prefix_len, int32_t suffix_len, bool flash, bool last_row_only);
QwenAsrStepGraph build_step_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                  const causal_lm::KvCache & cache, int32_t max_n_kv, bool flash);
QwenAsrBatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const QwenAsrWeights & w,
                                                       const QwenAsrHParams & hp, const causal_lm::KvCache & cache,
                                                       int32_t T_prompt_max, int32_t n, bool flash);
StepGraph build_step_graph_batched(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                   const causal_lm::KvCache & cache, int32_t max_n_kv, int32_t n, bool flash);

// Shared by the runs.
// Decoded ids of an utterance into its text and language.
void finish_text(const QwenAsrModel & m, std::vector<int32_t> ids, bool hinted, std::string & text,
                 std::string & language);
BatchResult finish_batch_result(const QwenAsrModel & m, const std::vector<int32_t> & tokens, bool hinted,
                                int32_t n_samples);

}  // namespace transcribe::qwen3_asr
