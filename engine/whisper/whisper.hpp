// The Whisper family: an encoder-decoder recogniser loaded from GGUF or from the older single-file
// format, its session (graph context, scheduler, encoder output, KV cache), its graphs, the token
// rules and segment building, and the windowed decoding run.
//
// Lifecycle: a loader builds a WhisperModel completely or deletes it; afterwards the model is
// read-only and any number of sessions read it. A session's contexts, scheduler, encoder output
// and caches are created by its first run and reused (rebuilt only on a shape change).
#pragma once

#include "mel.hpp"
#include "model.hpp"
#include "tokenizer.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace transcribe::whisper {

struct WhisperHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t dec_max_target_positions = 0;
    int32_t dec_vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    bool scale_embedding = false;
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t transcribe_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    float fe_dither = 0.0f;
    float fe_pre_emphasis = 0.0f;
    float fe_f_min = 0.0f;
    float fe_f_max = 0.0f;
    std::string fe_pad_mode;
    bool fe_center = true;
    std::string fe_mel_norm;
    int32_t chunk_length = 0;
    int32_t n_samples = 0;
    int32_t nb_max_frames = 0;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
};

struct WhisperEncoderBlock {
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * q_w = nullptr;
    ggml_tensor * q_b = nullptr;
    ggml_tensor * k_w = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    ggml_tensor * out_w = nullptr;
    ggml_tensor * out_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;
    ggml_tensor * fc2_b = nullptr;
};

struct WhisperDecoderBlock {
    ggml_tensor * norm_self_w = nullptr;
    ggml_tensor * norm_self_b = nullptr;
    ggml_tensor * self_q_w = nullptr;
    ggml_tensor * self_q_b = nullptr;
    ggml_tensor * self_k_w = nullptr;
    ggml_tensor * self_v_w = nullptr;
    ggml_tensor * self_v_b = nullptr;
    // The q bias, zeros for the keys, then the v bias, [3 d], where the 8-bit self q, k and v
    // matrices join into one product (int8_mul_mat_joined); null otherwise.
    ggml_tensor * self_qkv_b = nullptr;
    ggml_tensor * self_out_w = nullptr;
    ggml_tensor * self_out_b = nullptr;
    ggml_tensor * norm_cross_w = nullptr;
    ggml_tensor * norm_cross_b = nullptr;
    ggml_tensor * cross_q_w = nullptr;
    ggml_tensor * cross_q_b = nullptr;
    ggml_tensor * cross_k_w = nullptr;
    ggml_tensor * cross_v_w = nullptr;
    ggml_tensor * cross_v_b = nullptr;
    ggml_tensor * cross_out_w = nullptr;
    ggml_tensor * cross_out_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;
    ggml_tensor * fc2_b = nullptr;
};

struct WhisperWeights {
    ggml_tensor * mel_filterbank = nullptr;
    ggml_tensor * window = nullptr;
    ggml_tensor * conv0_w = nullptr;
    ggml_tensor * conv0_b = nullptr;
    ggml_tensor * conv1_w = nullptr;
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * enc_pos_emb = nullptr;
    ggml_tensor * enc_final_norm_w = nullptr;
    ggml_tensor * enc_final_norm_b = nullptr;
    std::vector<WhisperEncoderBlock> enc_blocks;
    ggml_tensor * token_embd = nullptr;
    ggml_tensor * dec_pos_emb = nullptr;
    ggml_tensor * dec_final_norm_w = nullptr;
    ggml_tensor * dec_final_norm_b = nullptr;
    std::vector<WhisperDecoderBlock> dec_blocks;
};

class WhisperModel : public transcribe_model {
public:
    WhisperModel() = default;
    ~WhisperModel() override;
    GgufTokenizer * tokenizer() override { return &tok; }
    MelFrontend * mel_frontend() override { return frontend ? &*frontend : nullptr; }

    GgufTokenizer tok;
    WhisperHParams hparams;
    WhisperWeights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    PromotedMatrices matrices;
    // The front end's convolution kernels in F32, for the CPU's own convolution op.
    ggml_context * conv_ctx = nullptr;
    ggml_backend_buffer_t conv_buffer = nullptr;
    std::vector<std::string> languages;
    std::vector<int32_t> language_token_ids;
    std::optional<MelFrontend> frontend;
};

// The family's registry entry.
const FamilyDescriptor & descriptor();
// The same entry under its former name, for callers not yet moved to descriptor().
extern const FamilyDescriptor & kDescriptor;

// ---- model (geometry, defaults, legacy derivations) ----

// The fields of an older Whisper file that the derivations read.
struct WhisperBinTensor {
    std::string name;
    int32_t n_dims = 0;
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    int32_t ttype = 0;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

struct WhisperBinFile {
    std::string path;
    int32_t n_vocab = 0;
    int32_t n_audio_positions = 0;
    int32_t n_audio_width = 0;
    int32_t n_audio_heads = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_positions = 0;
    int32_t n_text_width = 0;
    int32_t n_text_heads = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t weight_type = 0;
    bool multilingual = false;
    int32_t n_languages = 0;
    std::vector<float> mel_filters;  // n_mels x 201
    std::vector<std::string> vocab;
    std::vector<WhisperBinTensor> tensors;
};

// The 100 language codes in token order.
extern const char * const kLanguageCodes[100];

void set_whisper_defaults(transcribe_model & model);
void hparams_from_bin(const WhisperBinFile & file, WhisperHParams & hp);
transcribe_status add_special_tokens(WhisperModel & model, const WhisperBinFile & file);
void set_bin_languages(WhisperModel & model, const WhisperBinFile & file);
std::string bin_variant_name(int32_t n_audio_layer, int32_t n_text_layer, int32_t n_mels, bool multilingual);

// ---- GGUF load ----
transcribe_status read_hparams(const gguf_context * gguf, WhisperHParams & hp);
transcribe_status build_mel_frontend(const WhisperHParams & hp, std::vector<float> filterbank,
                                     std::vector<float> window, std::optional<MelFrontend> & slot);
transcribe_status build_whisper_weights(ggml_context * ctx, const WhisperHParams & hp, WhisperWeights & w);
// Hands the matrices the encoder and the cross-attention keys and values apply to whole windows
// to promote_quantised_matrices.
transcribe_status promote_whisper_matrices(WhisperModel & m);
transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out);
bool supports_extension(const transcribe_model * model, int32_t kind, uint32_t tag);
transcribe_status validate_run_ext(transcribe_session * session, const transcribe_run_params & params);

// ---- legacy file ----
transcribe_status read_bin_file(const char * path, WhisperBinFile & out);
transcribe_status map_bin_tensors(const WhisperBinFile & file, const WhisperHParams & hp, ggml_context * ctx,
                                  std::vector<StreamSlot> & slots);
transcribe_status load_whisper_bin_model(const char * path, const transcribe_model_params & params,
                                         transcribe_model ** out);

// ---- session ----
struct WhisperKVCache {
    ggml_tensor * kv_self_k = nullptr;
    ggml_tensor * kv_self_v = nullptr;
    ggml_tensor * kv_cross_k = nullptr;
    ggml_tensor * kv_cross_v = nullptr;
    // Single sequence only: the cross values once more, keys contiguous ([capacity, d] per
    // layer), so attention over them is two matrix products instead of a per-key loop.
    ggml_tensor * kv_cross_vt = nullptr;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;
    int32_t n_batch = 1;
    int32_t n_past = 0;
    int32_t head = 0;
    int32_t t_enc = 0;
    int32_t cross_capacity = 0;
    bool cross_ready = false;
};

struct PerfCounter {
    uint64_t total_us = 0;
    int32_t count = 0;
};

enum PerfStage : int {
    PERF_ENC_BUILD, PERF_ENC_ALLOC, PERF_ENC_COMPUTE, PERF_ENC_TGET,
    PERF_CROSS_BUILD, PERF_CROSS_ALLOC, PERF_CROSS_COMPUTE,
    PERF_PROMPT_BUILD, PERF_PROMPT_ALLOC, PERF_PROMPT_COMPUTE, PERF_PROMPT_TGET, PERF_PROMPT_CPU,
    PERF_STEP_BUILD, PERF_STEP_ALLOC, PERF_STEP_COMPUTE, PERF_STEP_TGET, PERF_STEP_CPU,
    PERF_PCPU_SUPPRESS, PERF_PCPU_TS, PERF_PCPU_SAMPLE, PERF_PCPU_LOGPROB,
    PERF_SCPU_SUPPRESS, PERF_SCPU_TS, PERF_SCPU_SAMPLE, PERF_SCPU_LOGPROB,
    PERF_COUNT
};

class WhisperSession : public transcribe_session {
public:
    explicit WhisperSession(transcribe_model * m);
    ~WhisperSession() override;

    ggml_context * compute_ctx = nullptr;
    uint64_t compute_ctx_size = 0;
    ggml_backend_sched_t sched = nullptr;
    ggml_tensor * enc_out = nullptr;
    ggml_context * enc_out_ctx = nullptr;
    ggml_backend_buffer_t enc_out_buffer = nullptr;
    int32_t enc_out_width = 0;
    int32_t enc_out_frames = 0;
    std::vector<float> enc_out_host;
    int32_t n_enc_frames = 0;
    std::vector<float> features;
    WhisperKVCache kv_cache;
    bool flash_enc = true;
    bool flash_dec = true;
    std::array<PerfCounter, PERF_COUNT> perf{};
    int32_t perf_chunks = 0;
    std::vector<double> sample_scratch;
};

bool ensure_compute_ctx(WhisperSession & s, uint64_t n_bytes);
bool reset_compute_ctx(WhisperSession & s, uint64_t n_bytes);
bool kv_cache_init(WhisperKVCache & cache, ggml_backend_t backend, int n_ctx, int t_enc, int d, int l,
                   ggml_type type);
bool kv_cache_init_batched(WhisperKVCache & cache, ggml_backend_t backend, int n_ctx, int t_enc, int d, int l,
                           int n_batch, ggml_type type);
void kv_cache_free(WhisperKVCache & cache);
// Cache element type for the session's KV type (0 automatic, 1 F32, 2 F16).
ggml_type cache_type_for(const WhisperModel & model, int32_t kv_type);
// enc_out of width x frames on the primary backend, reused when the shape matches.
bool enc_out_init(WhisperSession & s, const WhisperModel & model, int width, int frames);
// Creates the scheduler once per session; false (logged) on failure.
bool ensure_sched(WhisperSession & s, const WhisperModel & model);

// ---- graphs ----
struct WhisperEncoderGraph {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * output = nullptr;
    ggml_tensor * dbg_mel = nullptr;
    ggml_tensor * conv1_out = nullptr;
    ggml_tensor * conv2_out = nullptr;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * embed_out = nullptr;
    ggml_tensor * first_block_out = nullptr;
    ggml_tensor * last_block_out = nullptr;
    ggml_tensor * final_out = nullptr;
    std::vector<ggml_tensor *> block_outs;
    ggml_cgraph * graph = nullptr;
};

struct WhisperDecoderGraph {
    ggml_tensor * token_ids = nullptr;
    ggml_tensor * encoder_out = nullptr;
    ggml_tensor * causal_mask = nullptr;
    ggml_tensor * cross_mask = nullptr;
    ggml_tensor * output = nullptr;
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * embed_sum = nullptr;
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor * out_before_head = nullptr;
    ggml_tensor * logits_raw = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct WhisperStepGraph {
    ggml_tensor * token_id = nullptr;
    ggml_tensor * pos_id = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * cross_mask = nullptr;
    ggml_tensor * logits_raw = nullptr;
    int32_t n_kv = 0;
    ggml_cgraph * graph = nullptr;
};

struct WhisperBatchedStepGraph {
    ggml_tensor * token_ids = nullptr;
    ggml_tensor * pos_ids = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * self_mask = nullptr;
    ggml_tensor * cross_mask = nullptr;
    ggml_tensor * logits_raw = nullptr;
    int32_t n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph * graph = nullptr;
};

WhisperEncoderGraph build_encoder_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                        int n_mel_frames, bool flash);
WhisperDecoderGraph build_cross_kv_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                         const WhisperKVCache & kv, ggml_tensor * encoder_out, int t_enc);
WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context * ctx, const WhisperWeights & w,
                                                 const WhisperHParams & hp, const WhisperKVCache & kv, int t_enc,
                                                 int n_batch);
WhisperDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                           const WhisperKVCache & kv, int n_tokens, int n_past, int t_enc, int pad,
                                           bool raw_logits_only, bool flash);
WhisperDecoderGraph build_decoder_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                        int seq_len, int t_enc, bool flash);
WhisperStepGraph build_step_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                  const WhisperKVCache & kv, int max_n_kv, int t_enc, bool flash);WhisperBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const WhisperWeights & w,
                                                 const WhisperHParams & hp, const WhisperKVCache & kv, int max_n_kv,
                                                 int t_cross, int n_batch, bool flash);
// Attention of [D, B] queries over the batched cross cache of one layer (always fused):
// encdec::build_mha_with_kv over the cache's cross keys and values.
ggml_tensor * build_mha_with_kv(ggml_context * ctx, ggml_tensor * x, const WhisperKVCache & kv, ggml_tensor * mask,
                                ggml_tensor * q_w, ggml_tensor * q_b, ggml_tensor * out_w, ggml_tensor * out_b,
                                int n_heads, int d_model, int layer, int t_cross, int n_batch);

// ---- token rules (host) ----
bool is_timestamp_token(int32_t id, int32_t timestamp_begin, int32_t n_vocab);
bool is_text_token(int32_t id, int32_t timestamp_begin, int32_t n_vocab);
void ban_tokens(float * logits, int32_t n_vocab, const std::vector<int32_t> & ids);
void apply_timestamp_rules(float * logits, const std::vector<int32_t> & history, bool timestamps,
                           int32_t no_timestamps_id, int32_t timestamp_begin, int32_t n_vocab, int32_t eot,
                           int32_t max_initial_index);
int32_t pick_greedy(const float * logits, int32_t n_vocab, float * out_logprob);
int32_t sample_token(const float * logits, int32_t n_vocab, float temperature, std::mt19937 & gen,
                     std::vector<double> * scratch);
float token_logprob(const float * logits, int32_t n_vocab, int32_t token, float temperature);
float no_speech_probability(const float * logits, int32_t n_vocab, int32_t no_speech_id);
float token_compression_ratio(const std::vector<int32_t> & tokens, int32_t n_vocab);
int32_t max_initial_index_for(float max_initial_timestamp);
std::vector<float> temperature_schedule(float temperature, float increment);

// ---- segments ----
struct WindowSegments {
    std::vector<SegmentEntry> segments;
    std::vector<std::vector<int32_t>> token_groups;
    int32_t seek_advance = 0;
};
std::string trim_whitespace(const std::string & s);
std::string decode_text_span(const GgufTokenizer & tok, const std::vector<int32_t> & tokens, size_t first,
                             size_t last, int32_t timestamp_begin, int32_t n_vocab);
WindowSegments build_segments(const std::vector<int32_t> & tokens, const GgufTokenizer & tok, int64_t offset_ms,
                              int32_t window_frames, bool timestamps, int32_t timestamp_begin, int32_t n_vocab);

// ---- runs ----
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params);
transcribe_status encode_window(WhisperSession & s, const WhisperModel & model, const float * features,
                                int n_mels, int n_frames, bool first_window, int & out_t_enc);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * counts,
                            int32_t n, const transcribe_run_params & params);

// Prompt ids of the extension block (prompt_tokens win over initial_prompt), the last cap kept.
// Refusals answer 1 (ids outside the vocabulary, <|startofprev|> first, special markup) or 4
// (the prompt cannot be encoded); log reports them as the single run does.
transcribe_status collect_prompt_tokens(const WhisperModel & m, const transcribe_whisper_run_ext & ext, int32_t sot_prev,
                                        int32_t eot, size_t cap, bool log, std::vector<int32_t> & out);
// Language of the encoder output in enc_out_host: the language token with the largest raw logit
// after the start token (ties keep the earlier entry); index -1 when none qualifies.
transcribe_status detect_language(WhisperSession & s, const WhisperModel & m, int t_enc, int32_t & out_token,
                                  int & out_index);
// A batch's base seed where the request's is 0, so that a batch gives the same texts on every run.
constexpr uint32_t kBatchBaseSeed = 1463005566u;
// The run parameters of utterance i of a batch: the request's, with the extension's seed 0 (or
// no extension) replaced by kBatchBaseSeed + i, held in `storage`.
transcribe_run_params batch_utterance_params(const transcribe_run_params & params, transcribe_whisper_run_ext & storage,
                                             int32_t i);
// Decodes the utterances one after another with run, one entry each; 0, or 13 when aborted.
transcribe_status run_batch_serial(WhisperSession & s, const float * const * samples, const int32_t * counts,
                                   int32_t n, const transcribe_run_params & params);
void perf_report(const WhisperSession & s);

// Test hook: lets the lock-step batched decode run on backends where it would take the serial path.
void set_force_batched_for_tests(bool on);
// Test hook: single-sequence caches made while on keep no transposed cross values, so their
// cross attention takes the fused kernel the lock-step batch uses.
void set_fused_cross_attention_for_tests(bool on);

}  // namespace transcribe::whisper
