// Voxtral real-time family ("voxtral_realtime"): a causal audio encoder (a left-padded
// convolution stem, rotary transformer layers that see only a sliding window of past frames, a
// two-layer projector over stacked frames) and a causal language-model decoder that writes one
// token per audio position: the projected audio embedding of position p is added to the token
// embedding of position p, and every layer's feed-forward norm is scaled by a vector computed
// from the number of delay tokens (the ada scale). Nothing looks ahead, so the same model runs
// over a whole clip, over several clips at once, or as a stream in pieces of any size.
// Lifecycle: load reads and checks the settings and weights and packs each decoder layer's gate
// and up matrices; the model is read-only afterwards. A session owns its graph context (replaced
// per stage), its scheduler (made on first use), a decoder cache made at creation and grown on
// demand, a batched cache kept while the batch shape repeats, the ada scale of the last delay,
// and the stream state:
//   idle --begin--> streaming --push*--> streaming --finish--> finished (finish again: same text)
//   any --reset--> idle (push and finish refuse until the next begin).
#pragma once

#include "blocks/causal_lm.hpp"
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

namespace transcribe::voxtral_realtime {

inline constexpr int32_t kLeftPad = 32;        // silent lead-in, in decoder positions
inline constexpr int32_t kTailPad = 11;        // silent positions after the delay at the end
inline constexpr int32_t kEncRingRows = 1536;  // encoder key/value ring rows per layer
inline constexpr int32_t kEncChunk = 512;      // encoder frames per streamed chunk graph
inline constexpr int32_t kProposalId = 32;     // filler of the speculative proposals

struct HParams {
    // Encoder.
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_head_dim = 0;
    int32_t enc_ffn_dim = 0, enc_num_mel_bins = 0, enc_max_position = 0, enc_sliding_window = 0;
    float enc_rope_theta = 0.0f, enc_rms_eps = 0.0f;
    std::string enc_hidden_act;
    // Projector.
    int32_t downsample_factor = 0, proj_input_dim = 0, audio_length_per_tok = 0;
    std::string proj_hidden_act;
    // Decoder.
    int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_eps = 0.0f, dec_rope_theta = 0.0f;
    int32_t dec_sliding_window = 0, dec_max_position = 0;
    bool tie_word_embeddings = true;
    int32_t dec_vocab_size = 0;
    // Time conditioning.
    int32_t default_num_delay_tokens = 0;
    float embed_theta = 0.0f;
    int32_t embed_dim = 0, ada_hidden = 0;
    int32_t streaming_pad_token_id = 32;
    // From the tokenizer.
    int32_t bos_id = -1, eos_id = -1, spare_id = -1, vocab_size = 0;
    // Front end.
    std::string frontend_type, window, normalize, pad_mode = "reflect", mel_norm = "slaney";
    int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    float global_log_mel_max = 1.5f, dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 8000.0f;
    bool center = true;
};

struct EncoderLayer {
    ggml_tensor *norm_attn = nullptr, *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr, *norm_ffn = nullptr, *gate = nullptr, *up = nullptr;
    ggml_tensor *down_w = nullptr, *down_b = nullptr;
};

struct DecoderLayer {
    causal_lm::LmLayer lm;  // norm_attn, norm_ffn, q, k, v, o, packed gate_up, down
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
    ggml_tensor * ada_1 = nullptr;  // [H, A]
    ggml_tensor * ada_2 = nullptr;  // [A, H]
};

struct Weights {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor * enc_final_norm = nullptr;
    std::vector<EncoderLayer> enc_layers;
    ggml_tensor *proj_1 = nullptr, *proj_2 = nullptr;
    ggml_tensor * tok_emb = nullptr;  // also the output head
    std::vector<DecoderLayer> dec_layers;
    ggml_tensor * out_norm = nullptr;
    ggml_tensor * inv_freq = nullptr;
};

class Model final : public transcribe_model {
public:
    Model() = default;
    ~Model() override;
    GgufTokenizer * tokenizer() override { return &tok; }
    MelFrontend * mel_frontend() override { return frontend ? &*frontend : nullptr; }

    GgufTokenizer tok;
    HParams hparams;
    Weights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    OwnedTensors packed;
    PromotedMatrices lm_matrices;   // the decoder's matrices interleaved for the CPU
    PromotedMatrices enc_matrices;  // the encoder's Q8_0 matrices repacked for the 8-bit product
    std::optional<MelFrontend> frontend;
    int32_t bos_id = -1, pad_id = -1, eos_id = -1;
};

// The stream extension block (tag "VRST").
struct StreamExt {
    uint64_t struct_size = sizeof(StreamExt);
    uint32_t tag = TRANSCRIBE_TAG_VRST;
    uint32_t reserved = 0;
    int32_t num_delay_tokens = -1;  // -1: the model's default; else 1 to 15 or 30
    int32_t step_interval_ms = -1;  // -1: 1000
};
static_assert(sizeof(StreamExt) == 24, "stream extension layout");

// What push and finish report (the caller sets struct_size; the family does not read it).
struct StreamProgress {
    uint64_t struct_size = sizeof(StreamProgress);
    uint8_t text_changed = 0;
    uint8_t reserved[3] = {0, 0, 0};
    int32_t n_commits = 0;
    int64_t audio_ms = 0;
    int64_t committed_ms = 0;
    int64_t pending_ms = 0;
};
static_assert(sizeof(StreamProgress) == 40, "stream progress layout");

struct StreamState {
    bool begun = false;
    std::vector<float> pcm;
    int32_t delay = -1;
    int32_t step_ms = 1000;
    int64_t pcm_at_step = 0;
    causal_lm::KvCache enc_kv_ring;
    int32_t enc_ring_fill = 0, enc_ring_base = 0, enc_pos_next = 0;
    std::vector<float> conv0_cache, conv1_cache;
    int32_t mel_frames_done = 0;
    // Stem frames whose encoder chunk has not yet succeeded (d_model floats each): a failed or
    // aborted chunk leaves them here and the next step encodes them first.
    std::vector<float> stem_pending;
    int64_t pcm_origin = 0;
    int32_t embeds_origin = 0;
    std::vector<float> embeds;
    int32_t n_audio = 0;
    bool prefilled = false;
    int32_t dec_pos = 0;
    int32_t last_token = 0;
    bool eos = false;
    std::vector<int32_t> tokens;
    int32_t final_n_audio = -1;
    std::vector<float> logits_prefill, logits_gen8;
    int64_t mel_us = 0, conv_us = 0, enc_us = 0, enc_compute_us = 0, dec_us = 0;
};

class Session final : public transcribe_session {
public:
    explicit Session(transcribe_model * m) : transcribe_session(m) {}
    ~Session() override;

    ggml_context * compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    causal_lm::KvCache kv_cache;
    causal_lm::KvCache kv_cache_batched;
    int32_t batched_n = 0, batched_rows = 0;
    std::vector<float> mel;
    std::vector<float> audio_embeds;  // H x n_audio, position-major
    int32_t n_audio = 0;
    OwnedTensors ada;  // "ada.scale_all", H x decoder layers
    ggml_tensor * ada_scale = nullptr;
    int32_t ada_delay = -1;
    int32_t ada_computations = 0;  // how often the scale was computed (for tests)
    bool flash_attn_enc = true;
    bool flash_attn_dec = true;
    std::vector<int32_t> generated;                     // the ids of the last run
    std::vector<std::vector<int32_t>> batch_generated;  // per utterance of the last batched run
    StreamState stream_st;
};

// Graph records. A record without a graph means the build failed (logged).
struct EncoderGraph {
    ggml_tensor *mel_in = nullptr, *positions = nullptr, *mask = nullptr;
    ggml_tensor *embedder_out = nullptr, *enc_out = nullptr, *proj_out = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_cgraph * graph = nullptr;
    int32_t T_enc = 0, n_audio = 0, B = 1;
};

struct EmbedderChunkGraph {
    ggml_tensor *mel_in = nullptr, *conv0_cache = nullptr, *conv1_cache = nullptr;
    ggml_tensor *out = nullptr, *conv1_next = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_out = 0;
};

struct EncoderChunkGraph {
    ggml_tensor *embed_in = nullptr, *positions = nullptr, *mask = nullptr;
    ggml_tensor *enc_out = nullptr, *proj_out = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_new = 0, read_len = 0, n_audio = 0;
};

struct PrefillGraph {
    ggml_tensor *input_ids = nullptr, *audio_in = nullptr, *positions = nullptr, *mask = nullptr;
    ggml_tensor * logits = nullptr;  // [V] (last row) or [V, T]
    ggml_tensor *token_emb = nullptr, *audio_injected = nullptr, *block_first = nullptr, *block_mid = nullptr;
    ggml_tensor *block_last = nullptr, *out_before_head = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct StepGraph {
    ggml_tensor *input_id = nullptr, *audio_in = nullptr, *position = nullptr, *kv_idx = nullptr, *mask = nullptr;
    ggml_tensor *logits = nullptr, *argmax = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct VerifyGraph {
    ggml_tensor *input_ids = nullptr, *audio = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr;
    ggml_tensor *logits = nullptr, *argmax = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct BatchedPrefillGraph {
    ggml_tensor *input_ids = nullptr, *audio_dense = nullptr, *positions = nullptr, *mask = nullptr;
    ggml_tensor *kv_idx = nullptr, *last_idx = nullptr, *logits = nullptr, *argmax = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct BatchedStepGraph {
    ggml_tensor *input_ids = nullptr, *audio_in = nullptr, *position = nullptr, *kv_idx = nullptr, *mask = nullptr;
    ggml_tensor *logits = nullptr, *argmax = nullptr;
    ggml_cgraph * graph = nullptr;
};

// Family entry points.
transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params);
bool supports_extension(const transcribe_model * model, int32_t kind, uint32_t tag);
transcribe_status stream_check_params(const transcribe_model * model, const void * block);
transcribe_status stream_begin(transcribe_session * session, const void * block);
transcribe_status stream_push(transcribe_session * session, const float * samples, int32_t n_samples,
                              StreamProgress * progress);
transcribe_status stream_finish(transcribe_session * session, StreamProgress * progress);
transcribe_status stream_reset(transcribe_session * session);
const FamilyDescriptor & descriptor();

// Settings and weights.
void set_model_defaults(transcribe_model & model);
transcribe_status read_hparams(const gguf_context * gguf, HParams & hp);
transcribe_status build_voxtral_realtime_weights(ggml_context * ctx, const HParams & hp, Weights & w);

// Encoder graphs.
// Encoder frames and audio positions of n mel frames.
inline int32_t encoder_frames(int32_t n_mel) { return (n_mel - 2) / 2 + 1; }
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_mel, bool flash);
EncoderGraph build_encoder_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_mel,
                                         int32_t B, bool flash);
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                              int32_t n_new_mel);
EncoderChunkGraph build_encoder_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                            const causal_lm::KvCache & ring, int32_t n_new, int32_t write_row,
                                            int32_t read_start, int32_t read_len, bool flash);

// Decoder graphs.
PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const causal_lm::KvCache & cache, ggml_tensor * ada_scale, int32_t T, bool flash,
                                 bool all_rows);
StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const causal_lm::KvCache & cache,
                           ggml_tensor * ada_scale, int32_t K, bool flash);
VerifyGraph build_verify_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                               const causal_lm::KvCache & cache, ggml_tensor * ada_scale, int32_t T, int32_t K,
                               bool flash);
BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                const causal_lm::KvCache & cache, ggml_tensor * ada_scale, int32_t T,
                                                int32_t B, bool flash);
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const causal_lm::KvCache & cache, ggml_tensor * ada_scale, int32_t K,
                                          int32_t B, bool flash);

// Shared by the runs and the stream.
// Samples per decoder position.
inline int32_t samples_per_position(const HParams & hp) { return hp.hop_length * hp.audio_length_per_tok; }
// The clip as the decoder reads it: lead-in silence, the samples, silence up to a whole
// position, then delay + 11 silent positions.
std::vector<float> padded_clip(const HParams & hp, const float * samples, int32_t n, int32_t delay);
// bos, then 32 + delay pad ids.
std::vector<int32_t> prompt_ids(const Model & m, int32_t delay);
int32_t speculative_width(const transcribe_run_params & params);
transcribe_status transcribe(Session * s, Model * m, const float * samples, int32_t n, int32_t delay, bool dumping,
                             int32_t n_spec, std::string & text);
transcribe_status compute_ada_scale(Session * s, Model * m, int32_t delay);
std::string tokens_to_text(const Model & m, const std::vector<int32_t> & ids);
void set_text_result(Session * s, const std::string & text, int64_t end_ms);
transcribe_status run_batch_sequential(Session * s, const float * const * samples, const int32_t * n_samples,
                                       int32_t n, const transcribe_run_params & params);
void push_status_results(int32_t n, const std::vector<int32_t> & statuses, Session * s);
void shift_encoder_kv(causal_lm::KvCache & ring, const Model & m, int32_t keep, int32_t current);
int32_t argmax(const std::vector<float> & v);
// The session's scheduler, made on first use; false when it cannot be made.
bool ensure_scheduler(Session * s, Model * m);
// Frees the compute context and makes a metadata-only one of mib MiB; 7 (logged) on failure.
transcribe_status new_compute_ctx(Session * s, size_t mib);
// Frame-major copy of frames [first, first + count) of band-major features of n_frames frames.
void frames_major(const std::vector<float> & features, int32_t bins, int32_t n_frames, int32_t first, int32_t count,
                  float * out);
// F16 mask [n, n]: 0 where 0 <= row - column < window (window < 1: every earlier column).
std::vector<ggml_fp16_t> band_mask(int32_t n, int32_t window);

// Test switch: the ada-scale graph allocation reports failure (as when memory runs out).
void set_ada_alloc_failure_for_tests(bool on);

}  // namespace transcribe::voxtral_realtime
