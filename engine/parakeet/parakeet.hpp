// Parakeet family: a FastConformer encoder (eight-fold convolutional subsampling, conformer
// layers with relative-position attention) followed by one of three heads: a token-and-duration
// transducer (tdt), a plain transducer (rnnt) or a CTC head (ctc).
// Lifecycle: load reads the hyperparameters, binds and uploads the weights, folds the batch
// norms, promotes half-precision pointwise convolutions for the CPU and builds the decoder; the
// model is read-only afterwards and may serve several sessions. A session owns its compute
// context (replaced per graph), its scheduler (created at the first graph) and host buffers.
// Decoding runs on the CPU, one step at a time, on per-call predictor and joint graphs.
#pragma once

#include "blocks/conformer.hpp"
#include "blocks/conformer_blocks.hpp"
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
#include <utility>
#include <vector>

namespace transcribe {

// One emitted token: vocabulary id, confidence, encoder frame and duration in frames.
struct DecodedToken {
    int32_t id = 0;
    float confidence = 0.0f;
    int32_t frame = 0;
    int32_t duration = 1;
};

// h and c of every LSTM layer.
struct LstmState {
    std::vector<std::vector<float>> h;
    std::vector<std::vector<float>> c;
};

namespace parakeet {

enum HeadKind : int32_t { HEAD_TDT = 0, HEAD_RNNT = 1, HEAD_CTC = 2 };
enum AttStyle : int32_t { ATT_REGULAR = 0, ATT_CHUNKED_LIMITED = 1, ATT_CHUNKED_LIMITED_WITH_RC = 2 };
enum ConvNorm : int32_t { CONV_NORM_BATCH = 0, CONV_NORM_LAYER = 1 };

struct ParakeetHParams : ConformerEncoderKeys, ConformerFrontendKeys {
    int32_t head_kind = HEAD_TDT;
    bool xscaling = false;
    int32_t att_context_left = -1, att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
    std::vector<int32_t> att_chunk_left_choices, att_chunk_chunk_choices, att_chunk_right_choices;
    int32_t att_style = ATT_REGULAR;
    int32_t conv_context_left = -1, conv_context_right = -1;
    int32_t conv_norm = CONV_NORM_BATCH;
    int32_t pre_encode_cache_size = 0, drop_extra_pre_encoded = 0, sampling_frames_first = 0;
    int32_t pred_hidden = 0, pred_layers = 0, pred_vocab = 0;
    int32_t joint_hidden = 0, joint_extra = 0;
    std::string joint_activation;
    std::vector<int32_t> durations;
    int32_t max_symbols = 10;
    int32_t ctc_classes = 0;
    bool has_prompt = false;
    int32_t num_prompts = 0, prompt_hidden = 0;
    std::string prompt_field, prompt_activation;
    std::vector<std::string> dict_locales;
    std::vector<int32_t> dict_indices;
    int32_t auto_id = -1;
};

struct LstmLayerWeights {
    ggml_tensor * wx = nullptr;    // [H, 4H]
    ggml_tensor * wh = nullptr;    // [H, 4H]
    ggml_tensor * bias = nullptr;  // [4H], input and recurrent biases summed
};

struct ParakeetWeights {
    SubsamplingWeights pre_encode;
    std::vector<ConformerLayerWeights> layers;
    ggml_tensor * pred_embed = nullptr;  // [H, V]
    std::vector<LstmLayerWeights> lstm;
    ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr;
    ggml_tensor *joint_pred_w = nullptr, *joint_pred_b = nullptr;
    ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
    ggml_tensor *prompt_w0 = nullptr, *prompt_b0 = nullptr, *prompt_w2 = nullptr, *prompt_b2 = nullptr;
};

// LSTM predictor: host embedding table, F32 layer weights on a CPU backend of its own.
struct Predictor {
    int32_t H = 0, V = 0, n_layers = 0;
    std::vector<float> embed;  // V rows of H
    struct HostLayer {
        std::vector<float> wx, wh, bias;
    };
    std::vector<HostLayer> host;  // released after upload
    struct Layer {
        ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
    };
    std::vector<Layer> layers;
    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    bool half = false;  // the layers' matrices kept in half precision, as the model stores them
    bool uploaded = false;
};

// Joint network: enc and pred projections into J, activation, output layer to N logits.
struct Joint {
    int32_t d_enc = 0, H = 0, J = 0, N = 0;
    std::string activation;
    std::vector<float> enc_w, enc_b, pred_w, pred_b, out_b;  // released after upload
    ggml_tensor *t_enc_w = nullptr, *t_enc_b = nullptr, *t_pred_w = nullptr, *t_pred_b = nullptr;
    ggml_tensor *t_out_w = nullptr, *t_out_b = nullptr;
    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    bool uploaded = false;
};

struct ParakeetDecoder {
    ParakeetDecoder() = default;
    ParakeetDecoder(const ParakeetDecoder &) = delete;
    ParakeetDecoder & operator=(const ParakeetDecoder &) = delete;
    ~ParakeetDecoder();

    int32_t head_kind = HEAD_TDT;
    Predictor pred;
    Joint joint;
    int32_t ctc_classes = 0, ctc_d_enc = 0;
    std::vector<float> ctc_w;  // K rows of d_enc
    std::vector<float> ctc_b;
    std::vector<int32_t> durations;
    int32_t max_symbols = 0;
    int32_t blank_id = 0;
};

// Per-call predictor step graph on a private CPU backend.
struct PredictorGraph {
    PredictorGraph() = default;
    PredictorGraph(const PredictorGraph &) = delete;
    PredictorGraph & operator=(const PredictorGraph &) = delete;
    ~PredictorGraph();

    ggml_backend_t backend = nullptr;
    void * threadpool = nullptr;
    void (*threadpool_free)(void *) = nullptr;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph * graph = nullptr;
    ggml_tensor * x = nullptr;
    std::vector<ggml_tensor *> h_in, c_in, h_out, c_out;
    int32_t H = 0, n_layers = 0;
    bool ready = false;
};

struct JointGraph {
    JointGraph() = default;
    JointGraph(const JointGraph &) = delete;
    JointGraph & operator=(const JointGraph &) = delete;
    ~JointGraph();

    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph * graph = nullptr;
    ggml_tensor *pred = nullptr, *enc = nullptr, *logits = nullptr;
    ggml_backend_t backend = nullptr;  // borrowed from the predictor graph
    bool ready = false;
};

class ParakeetModel final : public transcribe_model {
public:
    ParakeetModel() = default;
    ~ParakeetModel() override;
    GgufTokenizer * tokenizer() override { return &tok; }

    GgufTokenizer tok;
    ParakeetHParams hparams;
    ParakeetWeights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    ggml_context * bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context * promo_ctx = nullptr;
    ggml_backend_buffer_t promo_buffer = nullptr;
    PromotedMatrices matrices;
    std::optional<MelFrontend> frontend;
    ParakeetDecoder decoder;
};

enum StreamMode : int32_t { STREAM_NONE = 0, STREAM_CACHE_AWARE = 1, STREAM_BUFFERED = 2 };

// Cache tensors of one streaming chunk graph, one entry per layer in every list.
struct StreamCacheIO {
    std::vector<ggml_tensor *> channel_in, time_in, k_in, v_in;
    std::vector<ggml_tensor *> channel_out, time_out, k_out, v_out;
    std::vector<ggml_tensor *> pos_proj;
    int32_t pos_len = -1;
};

// Cache-aware streaming: per-layer caches on the primary backend and the chunk geometry.
struct CacheAwareStream {
    ggml_context * cache_ctx = nullptr;
    ggml_backend_buffer_t cache_buffer = nullptr;
    std::vector<ggml_tensor *> last_channel, last_time, last_k, last_v;
    ggml_context * pos_ctx = nullptr;
    ggml_backend_buffer_t pos_buffer = nullptr;
    std::vector<ggml_tensor *> pos_proj;
    int32_t pos_len = -1;
    int32_t channel_len = 0;
    int64_t mel_consumed = 0;
    int64_t samples_dropped = 0;
    int32_t left = 0, right = 0;
    int32_t first_new = 0, first_total = 0, later_new = 0, later_total = 0;
    int32_t drop_first = 0, drop_later = 0;
    bool first_chunk = true;
    int32_t chunks = 0;
};

// Buffered (left, chunk, right) streaming: the window arithmetic in samples.
struct BufferedStream {
    int32_t L = 0, C = 0, R = 0;  // encoder frames
    int64_t L_s = 0, C_s = 0, R_s = 0;
    int64_t consumed = 0;
    int64_t left_held = 0, chunk_held = 0, right_held = 0;
    bool first_done = false;
    int32_t chunks = 0;
};

// The status record a stream push or finish writes for its caller (little-endian, 40 bytes).
struct StreamStatus {
    uint64_t struct_size = sizeof(StreamStatus);  // not written
    uint8_t changed = 0;
    uint8_t reserved[3] = {0, 0, 0};
    uint32_t update_count = 0;
    int64_t received_ms = 0;
    int64_t committed_ms = 0;
    int64_t pending_ms = 0;
};
static_assert(sizeof(StreamStatus) == 40, "stream status layout");

class ParakeetSession final : public transcribe_session {
public:
    explicit ParakeetSession(transcribe_model * m) : transcribe_session(m) {}
    ~ParakeetSession() override;

    ggml_context * compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    ggml_tensor * enc_out = nullptr;
    std::vector<float> mel;
    std::vector<float> pos_rows;
    std::vector<float> enc_host;
    std::vector<DecodedToken> emitted;

    // Streaming: the mode of the current stream, its audio, the run parameters copied at begin,
    // the carried transducer state and the counters of the status record.
    int32_t stream_mode = STREAM_NONE;
    std::vector<float> stream_audio;
    transcribe_run_params stream_params{};
    LstmState lstm;
    int32_t last_token = -1;
    int32_t frame_offset = 0;
    BufferedStream buffered;
    CacheAwareStream cache;
    uint32_t stream_updates = 0;
    int64_t stream_received_us = 0;
    int64_t stream_committed_us = 0;
};

// The chunk configuration of buffered streaming (encoder frames).
struct ChunkConfig {
    int32_t left = 0, chunk = 0, right = 0, valid_frames = 0;
};

struct EncoderGraph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * pos_in = nullptr;
    ggml_tensor * chunk_mask = nullptr;
    ggml_tensor * conv_mask = nullptr;
    ggml_tensor * att_pad_mask = nullptr;
    ggml_tensor * prompt_in = nullptr;
    SubsamplingMasks stage_masks;
    ggml_tensor * output = nullptr;
    ggml_tensor * final_out = nullptr;
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * block0[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    ggml_tensor * mid_out = nullptr;
    int32_t mid_index = -1;
    ggml_tensor * last_out = nullptr;
    int32_t last_index = -1;
    std::vector<ggml_tensor *> layer_outs;
    std::vector<std::pair<std::string, ggml_tensor *>> taps;
    int32_t n_frames = 0;  // T
};

// Family entry points.
transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out);
bool supports_extension(const transcribe_model * model, int32_t kind, uint32_t tag);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params);
transcribe_status run_single(ParakeetSession * session, ParakeetModel * model, const float * samples,
                             int32_t n_samples, const transcribe_run_params & params);
transcribe_status assemble_result(ParakeetSession * session, ParakeetModel * model,
                                  const transcribe_run_params * params, const float * enc, int32_t T, int32_t D,
                                  int32_t batch_index, const char * dump_name);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_utterances, const transcribe_run_params & params);
// Session helpers shared by the run paths.
bool reset_compute_context(ParakeetSession * s);
bool ensure_scheduler(ParakeetSession * s, ParakeetModel * m);
void upload_position_and_mask(ParakeetSession * s, const ParakeetHParams & hp, const EncoderGraph & g);
void log_language_missing(const char * op, const char * language);
void upload_stage_masks(int32_t B, const std::vector<int32_t> & frames, ggml_tensor * mask, int halvings);
bool build_batch_prompt(std::vector<float> & out, int32_t P, int32_t R, int32_t B, const std::vector<int32_t> & ids);
int32_t lookup_prompt_id(const ParakeetHParams & hp, const char * language);
bool is_hidden_token(const GgufTokenizer & tok, int32_t id);
// The attention K/V type code of the encoder graphs for a session KV type.
int kv_code(int32_t kv_type);
// Writes the encoder graph's debug taps when dumping is on.
void dump_graph_taps(const EncoderGraph & g);
int64_t round_ms(double v);
// Appends a token record (piece, confidence, times) for every emitted token not hidden, and its id.
void append_emitted_tokens(ParakeetSession * s, ParakeetModel * m, bool keep_special, std::vector<int32_t> & ids);
// Writes the per-frame one-hot prompt of the run's language; 10 when the language has no entry.
transcribe_status upload_prompt(const EncoderGraph & g, const ParakeetHParams & hp, const char * language,
                                const char * op);

// Hyperparameters and weights.
void set_model_defaults(transcribe_model & model);
transcribe_status read_hparams(const gguf_context * gguf, ParakeetHParams & hp);
transcribe_status read_choice_array(const gguf_context * gguf, const char * key, std::vector<int32_t> & out);
transcribe_status build_parakeet_weights(ggml_context * ctx, ParakeetHParams & hp, ParakeetWeights & w);

// Encoder graph.
EncoderGraph build_encoder_graph(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                                 int32_t n_mel_frames, int32_t kv_type_code, const char * backend_name,
                                 const ChunkConfig * chunk, int32_t batch, bool batched);
// The chunked attention mask of a limited context: S x S, 0 visible, -inf hidden.
void fill_chunked_mask(std::vector<float> & mask, int32_t S, int32_t left, int32_t right);


// Decoder runtime.
transcribe_status init_decoder(ParakeetModel & model, ParakeetDecoder & dec);
bool read_tensor_to_f32(const ggml_tensor * t, std::vector<float> & out);
bool upload_predictor_weights(Predictor & p);
bool upload_joint_weights(Joint & j, const ggml_tensor * out_w);
bool build_predictor_graph(PredictorGraph & g, const Predictor & p, int n_threads);
bool build_joint_graph(JointGraph & g, const Joint & j, ggml_backend_t backend);
bool project_encoder(const Joint & j, ggml_backend_t backend, const float * enc, int32_t T, int32_t d_enc,
                     std::vector<float> & out);
// One LSTM layer step as a CPU op of ours: the gates wx·x + wh·h + bias in the order input,
// forget, cell, output, then the cell; [H, 2], the new h then the new c. wx [K, 4H] and wh
// [H, 4H] F16 or F32, the rest F32 vectors. Null when they do not fit or the processor lacks
// AVX2, FMA or F16C (lstm_step_available).
bool lstm_step_available();
ggml_tensor * lstm_step(ggml_context * ctx, ggml_tensor * wx, ggml_tensor * wh, ggml_tensor * bias, ggml_tensor * x,
                        ggml_tensor * h, ggml_tensor * c);
// Returns the top layer's h of `out`, or null when the step's computation failed.
const std::vector<float> * predictor_step(const Predictor & p, PredictorGraph & g, int32_t token,
                                          const LstmState & in, LstmState & out, std::vector<float> & scratch);
bool joint_step(const Joint & j, JointGraph & g, const float * enc_row, const std::vector<float> & pred_out,
                std::vector<float> & logits);
void reset_lstm_state(LstmState & s, int32_t n_layers, int32_t H);

// Greedy decoders.
int32_t argmax_first(const float * row, int32_t n);
float entropy_confidence(const float * logits, int32_t n, std::vector<float> & scratch);
transcribe_status decode_ctc(const ParakeetDecoder & dec, const float * enc, int32_t T, int32_t d_enc,
                             int n_threads, std::vector<DecodedToken> & out);
transcribe_status decode_rnnt(const ParakeetDecoder & dec, const float * enc, int32_t T, int32_t d_enc,
                              int n_threads, std::vector<DecodedToken> & out);
transcribe_status decode_tdt(const ParakeetDecoder & dec, const float * enc, int32_t T, int32_t d_enc,
                             int n_threads, std::vector<DecodedToken> & out);
transcribe_status decode_rnnt_stream(const ParakeetDecoder & dec, const float * enc, int32_t T, int32_t d_enc,
                                     LstmState & state, int32_t & last_token, int32_t frame_offset,
                                     int n_threads, std::vector<DecodedToken> & out);

// Streaming (operations of the family's registry entry and the helpers both modes share).
transcribe_status stream_check_params(const transcribe_model * model, const void * block);
transcribe_status stream_begin(transcribe_session * session, const transcribe_run_params * params, const void * block);
transcribe_status stream_push(transcribe_session * session, const float * samples, int32_t n_samples,
                              StreamStatus * status);
transcribe_status stream_finish(transcribe_session * session, StreamStatus * status);
transcribe_status stream_reset(transcribe_session * session);
transcribe_status check_cache_aware_params(const ParakeetHParams & hp, const void * block, int32_t & left,
                                           int32_t & right);
transcribe_status check_buffered_params(const ParakeetHParams & hp, const void * block, int32_t & L, int32_t & C,
                                        int32_t & R);
transcribe_status stream_buffered_chunk(ParakeetSession * session, ParakeetModel * model, int64_t c, bool final_chunk);
void build_stream_result(ParakeetSession * session, ParakeetModel * model);
void reset_stream_decoder(ParakeetSession * session, ParakeetModel * model);
// The buffered window's attention mask: S x S, row i of chunk i / C sees its chunk, L frames
// before and R after, within the first `valid` frames.
void fill_buffered_mask(std::vector<float> & mask, int32_t S, int32_t valid, int32_t L, int32_t C, int32_t R);
int32_t max_of(const std::vector<int32_t> & list);
// Cache-aware streaming.
transcribe_status init_stream_caches(ParakeetSession * session, ParakeetModel * model);
transcribe_status begin_cache_aware(ParakeetSession * session, ParakeetModel * model, int32_t left, int32_t right);
transcribe_status push_cache_aware(ParakeetSession * session, ParakeetModel * model, bool & changed);
transcribe_status finish_cache_aware(ParakeetSession * session, ParakeetModel * model);
transcribe_status stream_cache_chunk(ParakeetSession * session, ParakeetModel * model, const std::vector<float> & input,
                                     int32_t F, int32_t drop, int32_t N);
void upload_stream_mask(ggml_tensor * mask, int32_t right, int32_t left, int32_t T_cache, int32_t channel_len);
transcribe_status fill_pos_proj_cache(ParakeetSession * session, ParakeetModel * model, int32_t P);
std::vector<int32_t> dump_layer_set(int32_t n_layers);
void free_stream_caches(CacheAwareStream & c);
EncoderGraph build_stream_encoder_graph(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                                        int32_t n_mel_frames, int32_t drop, StreamCacheIO & io, int32_t kv_type_code,
                                        const char * backend_name);
// Fills the descriptor's five stream slots.
void install_stream_slots(FamilyDescriptor & f);

const FamilyDescriptor & descriptor();

}  // namespace parakeet

// Replaces every run of spaces by one space and trims both ends.
void collapse_spaces(std::string & text);

}  // namespace transcribe
