// Moonshine streaming family: raw 16 kHz samples pass a sliding-window transformer encoder over
// short sample frames (per-frame normalisation, learned asinh compression, a linear layer, two
// causal stride-2 convolutions), an adapter adds learned position rows (and optionally projects
// to the decoder's width), and a rotary transformer decoder with cross-attention and its own
// output head is decoded greedily. Every encoder frame depends on a bounded stretch of samples,
// so a stream encodes overlapping slices of growing audio and keeps each committed frame's
// cross-attention keys and values on the host.
// Lifecycle: the model is read-only after load. A session owns its graph context (replaced per
// graph), its scheduler and cache (made on first need and kept) and its stream state:
//   idle --begin--> begun --push*--> begun --finish--> finished (push continues, finish again)
//   begun/finished --reset--> begun without audio or commits (pushes go on; begin starts over
//   with new parameters). A reset of an idle session leaves it idle.
#pragma once

#include "blocks/encdec_attention.hpp"
#include "blocks/rotary_transformer.hpp"
#include "model.hpp"
#include "tokenizer.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace transcribe::moonshine_streaming {

struct MoonshineStreamingHParams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_head_dim = 0, enc_ffn_dim = 0;
    std::string enc_activation;
    float frame_ms = 0.0f;
    int32_t frame_len = 0;
    std::vector<int32_t> sliding_windows;  // (left, right) per encoder layer
    int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_n_kv_heads = 0, dec_head_dim = 0, dec_ffn_dim = 0;
    int32_t max_position_embeddings = 0, vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = false;
    int32_t bos_id = -1, eos_id = -1, pad_id = -1, decoder_start_id = -1;
    float partial_rotary_factor = 0.8f, rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::string frontend_type;
    int32_t sample_rate = 0;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;
    bool lang_detect = false, translate = false, timestamps = false, streaming = true;
};

using MoonshineStreamingEncoderLayerWeights = rotary_transformer::EncoderLayerWeights;

using MoonshineStreamingDecoderLayerWeights = rotary_transformer::DecoderLayerWeights;

struct MoonshineStreamingWeights {
    ggml_tensor * comp_log_k = nullptr;
    ggml_tensor * linear = nullptr;
    ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
    ggml_tensor * enc_final_norm = nullptr;
    std::vector<MoonshineStreamingEncoderLayerWeights> enc_layers;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * adapter_proj = nullptr;
    ggml_tensor * token_embd = nullptr;
    ggml_tensor * dec_final_norm = nullptr;
    ggml_tensor * lm_head = nullptr;
    std::vector<MoonshineStreamingDecoderLayerWeights> dec_layers;
};

class MoonshineStreamingModel final : public transcribe_model {
public:
    MoonshineStreamingModel() = default;
    ~MoonshineStreamingModel() override;
    GgufTokenizer * tokenizer() override { return &tok; }

    GgufTokenizer tok;
    MoonshineStreamingHParams hparams;
    MoonshineStreamingWeights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    PromotedMatrices matrices;  // the Q8_0 matrices repacked for the 8-bit product
    // The decoder as blocks/rotary_transformer sees it (same tensors, own output head).
    rotary_transformer::DecoderHParams dec_hp;
    rotary_transformer::DecoderWeights dec_w;
};

using MoonshineKvCache = encdec::EncDecKvCache;

// The family's stream extension block (tag "MSST").
struct StreamExt {
    uint64_t struct_size = sizeof(StreamExt);
    uint32_t tag = TRANSCRIBE_TAG_MSST;
    uint32_t reserved = 0;
    int32_t decode_interval_ms = -1;  // -1: 240 ms
    int32_t reserved2 = 0;
};
static_assert(sizeof(StreamExt) == 24, "stream extension layout");

// The status record push and finish write (the first eight bytes are the caller's).
struct StreamStatus {
    uint64_t struct_size = sizeof(StreamStatus);
    uint8_t updated = 0;
    uint8_t reserved[3] = {0, 0, 0};
    int32_t revision = 0;
    int64_t received_ms = 0;
    int64_t processed_ms = 0;
    int64_t lag_ms = 0;
};
static_assert(sizeof(StreamStatus) == 40, "stream status layout");

class MoonshineStreamingSession final : public transcribe_session {
public:
    explicit MoonshineStreamingSession(transcribe_model * m) : transcribe_session(m) {}
    ~MoonshineStreamingSession() override;

    ggml_context * compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    int32_t last_T_enc = 0;
    MoonshineKvCache kv;
    bool flash_enc = true;
    bool flash_dec = true;
    std::vector<int32_t> generated;                     // ids of the last decode, end token excluded
    std::vector<std::vector<int32_t>> batch_generated;  // per utterance of the last batched decode

    // Stream state.
    bool begun = false;
    std::vector<float> pcm;
    int64_t pcm_start = 0;
    std::vector<std::vector<float>> k_host, v_host;
    int32_t committed_frames = 0, decoded_frames = 0;
    std::deque<std::vector<int32_t>> hypotheses;
    int32_t left_context_frames = 0, lookahead_frames = 0, extra_left_frames = 0, samples_per_frame = 0;
    int32_t decode_interval_frames = 0;
    transcribe_run_params run_params{};  // scalars only: the caller's pointers are not kept
};

struct EncoderGraph {
    ggml_tensor * audio_in = nullptr;
    std::vector<ggml_tensor *> masks;
    ggml_tensor *cmvn = nullptr, *comp = nullptr, *linear = nullptr, *conv1 = nullptr, *conv2 = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_tensor * output = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t T = 0;
};

struct AdapterGraph {
    ggml_tensor * encoder_in = nullptr;
    ggml_tensor * pos_ids = nullptr;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * output = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct CrossKvGraph {
    ggml_tensor * input = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct CrossKvProjGraph {
    ggml_tensor * input = nullptr;
    std::vector<ggml_tensor *> k, v;
    ggml_cgraph * graph = nullptr;
};

struct CrossKvCommitGraph {
    std::vector<ggml_tensor *> k_in, v_in;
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
transcribe_status run_batch_sequential(transcribe_session * session, const float * const * samples,
                                       const int32_t * n_samples, int32_t n, const transcribe_run_params & params);
bool supports_extension(const transcribe_model * model, int32_t kind, uint32_t tag);
transcribe_status stream_check_params(const transcribe_model * model, const void * block);
// run_params may be null; it is read only up to its struct_size, and no pointer of it is kept.
transcribe_status stream_begin(transcribe_session * session, const transcribe_run_params * run_params,
                               const void * block);
transcribe_status stream_push(transcribe_session * session, const float * samples, int32_t n_samples,
                              StreamStatus * status);
transcribe_status stream_finish(transcribe_session * session, StreamStatus * status);
transcribe_status stream_reset(transcribe_session * session);
const FamilyDescriptor & descriptor();

// Loading.
void set_model_defaults(transcribe_model & model);
transcribe_status read_hparams(const gguf_context * gguf, MoonshineStreamingHParams & hp);
transcribe_status build_moonshine_streaming_weights(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                                    MoonshineStreamingWeights & w);

// Graphs.
EncoderGraph build_encoder_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int32_t n_samples, bool flash);
// Encoder frames for n samples (a multiple of frame_len), 0 when too short.
int32_t encoder_frames(int32_t n_samples, int32_t frame_len);
void fill_swa_mask(int32_t T, int32_t left, int32_t right, float * mask);
bool should_dump_block(int32_t i, int32_t n);
AdapterGraph build_adapter_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int32_t T);
bool kv_cache_init(MoonshineKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t D, int32_t L,
                   int32_t type);
bool kv_cache_init_batched(MoonshineKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t D,
                           int32_t L, int32_t B, int32_t type);
CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const MoonshineStreamingModel & m, const MoonshineKvCache & cache,
                                  int32_t T);
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineStreamingModel & m,
                                          const MoonshineKvCache & cache, int32_t T, int32_t B);
CrossKvProjGraph build_cross_kv_proj_graph(ggml_context * ctx, const MoonshineStreamingModel & m, int32_t n);
CrossKvCommitGraph build_cross_kv_commit_graph(ggml_context * ctx, const MoonshineStreamingModel & m,
                                               const MoonshineKvCache & cache, int32_t T);

// Session pieces shared by the run, the batch and the stream.
transcribe_status ensure_scheduler(MoonshineStreamingSession * s, MoonshineStreamingModel * m);
transcribe_status ensure_kv_cache(MoonshineStreamingSession * s, MoonshineStreamingModel * m, int32_t T);
std::vector<float> pad_to_frame_len(const float * samples, int32_t n, int32_t frame_len);
transcribe_status encode_window(MoonshineStreamingSession * s, MoonshineStreamingModel * m, const float * samples,
                                int32_t n, bool dump, std::vector<float> & out, int32_t & T);
transcribe_status run_adapter(MoonshineStreamingSession * s, MoonshineStreamingModel * m,
                              const std::vector<float> & frames, int32_t T, int32_t first_pos, bool dump,
                              std::vector<float> & out);
transcribe_status greedy_decode(MoonshineStreamingSession * s, MoonshineStreamingModel * m, int32_t T, bool dump);
transcribe_status run_utterance(MoonshineStreamingSession * s, MoonshineStreamingModel * m, const float * samples,
                                int32_t n);
// The decode budget for T encoder frames.
int32_t decode_budget(const MoonshineStreamingHParams & hp, int32_t T);

// Stream pieces.
transcribe_status flush(MoonshineStreamingSession * s, MoonshineStreamingModel * m, int32_t a, int32_t b, int32_t c,
                        int32_t d);
transcribe_status cross_kv_proj(MoonshineStreamingSession * s, MoonshineStreamingModel * m,
                                const std::vector<float> & adapted, int32_t n);
transcribe_status cross_kv_commit(MoonshineStreamingSession * s, MoonshineStreamingModel * m, int32_t T);
transcribe_status decode_committed(MoonshineStreamingSession * s, MoonshineStreamingModel * m, bool dump);
int32_t stable_prefix_length(MoonshineStreamingSession * s, const std::vector<int32_t> & ids);

}  // namespace transcribe::moonshine_streaming
