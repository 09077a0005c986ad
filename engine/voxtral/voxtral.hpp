// Voxtral family ("voxtral"): an audio encoder run on fixed-length chunks (two 1-D convolutions,
// the second of stride 2, a learned position table added whole, pre-norm transformer layers with
// no mask inside a chunk), a projector that stacks `downsample_factor` consecutive frames into one
// row and applies two linear layers, and a causal language-model decoder (grouped-query attention
// with rotary positions, SwiGLU, a separate output head) that writes the transcript greedily after
// an instruction prompt in which the projected frames take the place of the audio tokens.
// Lifecycle: load reads and checks the settings, the control tokens and the weights and packs
// each layer's gate and up matrices; the model is read-only afterwards. A session owns its graph
// context (re-created per stage), its scheduler (made by the first run), a KV cache made at
// creation and only ever grown, and a batched cache kept while the batch shape repeats.
#pragma once

#include "blocks/causal_lm.hpp"
#include "blocks/lm_family.hpp"
#include "mel.hpp"
#include "model.hpp"
#include "threads.hpp"
#include "tokenizer.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::voxtral {

struct VoxtralHParams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_head_dim = 0, enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0, enc_max_source_positions = 0;
    std::string enc_activation;
    int32_t proj_downsample = 0, proj_input_dim = 0;
    std::string proj_hidden_act;
    int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_eps = 1e-5f, dec_rope_theta = 1e6f;
    int32_t dec_max_positions = 0;
    bool tie_word_embeddings = false;  // read only: the head is always dec.output.weight
    int32_t dec_vocab_size = 0;
    int32_t audio_token_id = 0;
    // Front end.
    std::string frontend_type, window, normalize, pad_mode = "reflect", mel_norm = "slaney";
    int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
    bool center = true;
    int32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;
    // From the tokenizer.
    int32_t vocab_size = 0, bos_id = -1, eos_id = -1;
};

// Ids of the prompt's control pieces.
struct VoxtralControlTokens {
    int32_t bos = -1, inst = -1, begin_audio = -1, inst_end = -1, transcribe = -1, eos = -1;
};

struct VoxtralEncoderLayer {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *o_w = nullptr, *o_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct VoxtralDecoderLayer {
    causal_lm::LmLayer lm;  // ffn_gate_up is the packed matrix, filled after the data is loaded
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
};

struct VoxtralWeights {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
    std::vector<VoxtralEncoderLayer> enc_layers;
    ggml_tensor *proj1_w = nullptr, *proj2_w = nullptr;
    ggml_tensor * tok_emb = nullptr;
    ggml_tensor * output = nullptr;
    std::vector<VoxtralDecoderLayer> dec_layers;
    ggml_tensor * out_norm = nullptr;
};

class VoxtralModel final : public transcribe_model {
public:
    VoxtralModel() = default;
    ~VoxtralModel() override;
    GgufTokenizer * tokenizer() override { return &tok; }
    MelFrontend * mel_frontend() override { return frontend ? &*frontend : nullptr; }

    GgufTokenizer tok;
    VoxtralHParams hparams;
    VoxtralWeights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    OwnedTensors packed;
    PromotedMatrices lm_matrices;   // the decoder's matrices interleaved for the CPU
    PromotedMatrices enc_matrices;  // the audio encoder's Q8_0 matrices repacked for the 8-bit product
    std::optional<MelFrontend> frontend;
    VoxtralControlTokens control;
};

// Resets the scheduler and allocates a graph on it; false when the memory cannot be had.
using GraphAllocator = bool (*)(ggml_backend_sched_t sched, ggml_cgraph * graph);

class VoxtralSession final : public transcribe_session {
public:
    explicit VoxtralSession(transcribe_model * m) : transcribe_session(m) {}
    ~VoxtralSession() override;

    ggml_context * compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    causal_lm::KvCache kv_cache;
    causal_lm::KvCache kv_cache_batched;
    int32_t batched_n = 0, batched_ctx = 0;
    std::vector<float> mel;
    std::vector<float> audio_embeds;                    // hidden floats per audio token
    std::vector<int32_t> generated;                     // ids of the last run, final eos dropped
    std::vector<std::vector<int32_t>> batch_generated;  // per utterance of the last batch
    bool flash_attn_enc = true;
    bool flash_attn_dec = true;
    // Every graph of every stage is allocated through this (the scheduler's own allocation; a
    // test puts an allocator that runs out of memory in its place).
    GraphAllocator allocate = &lm_alloc;
};

// How the audio is cut: every chunk has samples_per_chunk samples (the last padded with
// silence), frames_per_chunk mel frames and tokens_per_chunk audio tokens.
struct ChunkPlan {
    int64_t samples_per_chunk = 0;
    int32_t frames_per_chunk = 0;
    int32_t tokens_per_chunk = 0;
    bool usable = false;  // sizes that a run can allocate
};

struct VoxtralEncoderGraph {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * output = nullptr;   // the projector output
    ggml_tensor * enc_out = nullptr;  // after ln_post
    std::vector<ggml_tensor *> block_outs;
    ggml_cgraph * graph = nullptr;
};

struct VoxtralPrefillGraph {
    ggml_tensor * input_ids = nullptr;
    ggml_tensor * enc_out = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * audio_injected = nullptr;
    ggml_tensor * block_first = nullptr;
    ggml_tensor * block_mid = nullptr;
    ggml_tensor * block_last = nullptr;
    ggml_tensor * out_before_head = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t T_prompt = 0, n_audio = 0, prefix = 0, suffix = 0;
};

struct VoxtralStepGraph {
    ggml_tensor * input_id = nullptr;
    ggml_tensor * position = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t max_n_kv = 0;
};

struct VoxtralBatchedPrefillGraph {
    ggml_tensor * input_ids = nullptr;   // I32 [T, n]
    ggml_tensor * audio = nullptr;       // F32 [h, T * n]
    ggml_tensor * text_mask = nullptr;   // F32 [1, T * n]
    ggml_tensor * positions = nullptr;   // I32 [T]
    ggml_tensor * mask = nullptr;        // F16 [T, T]
    ggml_tensor * kv_idx = nullptr;      // I64 [T, n]
    ggml_tensor * last_pos = nullptr;    // I32 [1, n]
    ggml_tensor * argmax = nullptr;      // I32 [n]
    ggml_cgraph * graph = nullptr;
};

inline constexpr int32_t kGenerationReserve = 448;
inline constexpr int32_t kPrefixLen = 3;
inline constexpr int32_t kInitialKvCtx = 4096;

// Family entry points.
transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params);
transcribe_status run_batch_sequential(VoxtralSession * s, const float * const * samples, const int32_t * n_samples,
                                       int32_t n, const transcribe_run_params & params);
const FamilyDescriptor & descriptor();

// Settings, weights, tokenizer and prompt.
transcribe_status read_hparams(const gguf_context * gguf, VoxtralHParams & hp);
transcribe_status build_voxtral_weights(ggml_context * ctx, const VoxtralHParams & hp, VoxtralWeights & w);
transcribe_status resolve_control_tokens(const GgufTokenizer & tok, const VoxtralHParams & hp,
                                         VoxtralControlTokens & out);
void set_model_defaults(transcribe_model & model);
// The name of a language code ("English" for none); an unknown code is returned as given.
const char * language_name(const char * code);
transcribe_status build_transcribe_prompt(const VoxtralModel & m, const char * language, int32_t n_audio,
                                          std::vector<int32_t> & out, int32_t & prefix, int32_t & suffix);
transcribe_status build_translate_prompt(const VoxtralModel & m, const std::string & instruction, int32_t n_audio,
                                         std::vector<int32_t> & out, int32_t & prefix, int32_t & suffix);

// Shared by the runs.
ChunkPlan chunk_plan(const VoxtralHParams & hp);
int32_t chunk_count(int64_t n_samples, const ChunkPlan & plan);
// The decoder context of a session: its n_ctx when below the model's limit, else the limit.
int32_t decoder_context(const VoxtralSession & s, const VoxtralHParams & hp);
// The smallest of 1024, 2048, ... that is at least need, capped at cap.
int32_t kv_width(int32_t need, int32_t cap);
// The prompt of a run: translation when the task asks for it, else transcription with the hint.
transcribe_status build_prompt(const VoxtralModel & m, const transcribe_run_params & params, int32_t n_audio,
                               std::vector<int32_t> & out, int32_t & prefix, int32_t & suffix);
// The prompt's tokens besides the audio tokens (the same for every audio length).
transcribe_status prompt_overhead(const VoxtralModel & m, const transcribe_run_params & params, int32_t & out);
// Ids to text: one final eos dropped, decoded, white space trimmed at both ends.
std::string finish_text(const VoxtralModel & m, std::vector<int32_t> ids);
// A fresh graph context of mib MiB for the stage; 7 (logged with the operation and stage) when
// it cannot be made.
transcribe_status new_compute_ctx(VoxtralSession & s, size_t mib, const char * op, const char * stage);
// The session's scheduler, made on first use; 4 (logged with the operation) when it cannot be.
transcribe_status ensure_scheduler(VoxtralSession & s, VoxtralModel & m, const char * op);

// Graphs.
VoxtralEncoderGraph build_encoder_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                        int32_t n_mel_frames, bool flash);
VoxtralEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const VoxtralWeights & w,
                                                const VoxtralHParams & hp, int32_t n_mel_frames, int32_t n_chunks,
                                                bool flash);
VoxtralPrefillGraph build_decoder_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                        const causal_lm::KvCache & cache, int32_t T_prompt, int32_t n_audio,
                                        int32_t prefix, int32_t suffix, bool flash, bool last_only);
VoxtralStepGraph build_step_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                  const causal_lm::KvCache & cache, int32_t max_n_kv, bool flash);
VoxtralBatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const VoxtralWeights & w,
                                                       const VoxtralHParams & hp, const causal_lm::KvCache & cache,
                                                       int32_t T, int32_t max_audio, int32_t n, bool flash);
StepGraph build_step_graph_batched(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                   const causal_lm::KvCache & cache, int32_t max_n_kv, int32_t n, bool flash);
// Mel frames [first, first + count) of a bin-major matrix of `frames` columns, frame-major.
void frames_to_rows(const std::vector<float> & mel, int32_t bins, int32_t frames, int32_t first, int32_t count,
                    float * out);

}  // namespace transcribe::voxtral
