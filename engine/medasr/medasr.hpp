// MedASR family: the shared log-mel front end (window and filterbank from the model file), a
// conformer encoder (a dense projection, two stride-2 convolutions and a second projection,
// then blocks of weighted feed-forward, rotary self-attention, a convolution module with a
// batch norm folded at load, a second feed-forward and a layer norm) and a CTC head decoded
// greedily on the host.
// Lifecycle: load reads and checks the keys, binds and uploads the weights, folds each layer's
// batch norm into host scale and shift tables and sets the front end up; the model is read-only
// afterwards. A session owns its compute context (replaced per graph), its scheduler (made by
// the first run) and its host buffers.
#pragma once

#include "backend.hpp"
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

namespace transcribe::medasr {

struct MedAsrHParams {
    int32_t n_layers = 0, hidden = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, intermediate = 0;
    std::string hidden_act;
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 1.0f, conv_residual_w1 = 1.0f, ff_residual_w0 = 1.0f, ff_residual_w1 = 0.5f;
    float layer_norm_eps = 1e-5f;
    int32_t max_pos_emb = 0;
    float batch_norm_momentum = 0.0f, rope_theta = 10000.0f;
    std::string rope_type;
    int32_t num_mel_bins = 0, sub_kernel = 0, sub_stride = 0, sub_channels = 0, sub_n_layers = 0;
    int32_t vocab_size = 0, blank_id = 0;
    std::string frontend_type;
    int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string window, normalize, pad_mode, mel_norm;
    float log_clamp_min = 0.0f, mel_lower_hz = 0.0f, mel_upper_hz = 0.0f;
};

struct MedAsrLayerWeights {
    ggml_tensor *norm_ff1 = nullptr, *ff1_up = nullptr, *ff1_down = nullptr;
    ggml_tensor *norm_attn = nullptr, *attn_q = nullptr, *attn_k = nullptr, *attn_v = nullptr, *attn_o = nullptr;
    ggml_tensor *norm_conv = nullptr, *conv_pointwise1 = nullptr, *conv_depthwise = nullptr, *conv_pointwise2 = nullptr;
    ggml_tensor *norm_ff2 = nullptr, *ff2_up = nullptr, *ff2_down = nullptr, *norm_post = nullptr;
};

// One layer's batch norm as stored: weight, bias, running mean, running variance.
struct RawBatchNorm {
    ggml_tensor *weight = nullptr, *bias = nullptr, *mean = nullptr, *var = nullptr;
};

struct MedAsrWeights {
    ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
    ggml_tensor *dense0_w = nullptr, *dense0_b = nullptr, *conv0_w = nullptr, *conv0_b = nullptr;
    ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *dense1_w = nullptr, *dense1_b = nullptr;
    std::vector<MedAsrLayerWeights> layers;
    ggml_tensor * out_norm = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
    std::vector<std::vector<float>> bn_scale, bn_shift;  // folded, per layer
};

class MedAsrModel final : public transcribe_model {
public:
    MedAsrModel() = default;
    ~MedAsrModel() override;
    GgufTokenizer * tokenizer() override { return &tok; }
    MelFrontend * mel_frontend() override { return frontend ? &*frontend : nullptr; }

    GgufTokenizer tok;
    MedAsrHParams hparams;
    MedAsrWeights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    PromotedMatrices matrices;  // the Q8_0 matrices repacked for the 8-bit product
    std::optional<MelFrontend> frontend;
};

class MedAsrSession final : public transcribe_session {
public:
    explicit MedAsrSession(transcribe_model * m) : transcribe_session(m) {}
    ~MedAsrSession() override;

    ggml_context * compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    ggml_tensor * last_output = nullptr;
    std::vector<float> features;  // frame-major
    std::vector<float> enc_out;   // filled only while dumping
    std::vector<float> logits;    // V values a frame
    std::vector<int32_t> ids, frames;
};

struct MedAsrEncoderGraph {
    ggml_tensor * mel_in = nullptr;     // {num_mels, T, 1, B}
    ggml_tensor * positions = nullptr;  // I32 {T_enc}
    std::vector<ggml_tensor *> bn_scale, bn_shift;
    ggml_tensor * attn_pad_mask = nullptr;  // {T_enc, 1, 1, B}
    ggml_tensor * conv_pad_mask = nullptr;  // {T_enc, 1, B, 1}
    ggml_tensor * output = nullptr;
    ggml_cgraph * graph = nullptr;
    ggml_tensor * subsampling_out = nullptr;
    ggml_tensor * sub_taps[3] = {nullptr, nullptr, nullptr};
    ggml_tensor * block0_taps[4] = {nullptr, nullptr, nullptr, nullptr};
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor * out_norm = nullptr;
    ggml_tensor * logits_raw = nullptr;  // {V, T_enc, B}
    ggml_tensor * logits = nullptr;      // {T_enc, V, B}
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
void set_model_defaults(transcribe_model & model);
transcribe_status read_hparams(const gguf_context * gguf, MedAsrHParams & hp);
transcribe_status bind_weights(ggml_context * ctx, const MedAsrHParams & hp, MedAsrWeights & w,
                               std::vector<RawBatchNorm> & raw_bn);
transcribe_status build_medasr_weights(ggml_context * ctx, const MedAsrHParams & hp, int32_t layer,
                                       MedAsrLayerWeights & w, RawBatchNorm & bn);
transcribe_status fuse_batch_norm(const MedAsrHParams & hp, std::vector<RawBatchNorm> & raw_bn, MedAsrWeights & w);
// Milliseconds per encoder frame, truncated (the maximum audio length and the long-audio warning).
int64_t ms_per_encoder_frame(const MedAsrHParams & hp);
// The same period unrounded (token times).
double encoder_frame_period_ms(const MedAsrHParams & hp);
// Encoder frames of t mel frames: two stride-2 convolutions without padding (0 when too short).
int32_t encoder_length(const MedAsrHParams & hp, int32_t t);
// Encoder frames the graph makes of t mel frames: the convolutions' output lengths with their
// divisions truncated toward zero. A convolution whose input is one frame short of its kernel
// still makes one frame (the missing frame reads as zeros), which encoder_length counts as none;
// 0 when too short.
int32_t graph_encoder_length(const MedAsrHParams & hp, int32_t t);

// Graph.
MedAsrEncoderGraph build_encoder_graph(ggml_context * ctx, const MedAsrWeights & w, const MedAsrHParams & hp,
                                       int32_t T, const char * backend_name, int32_t B, bool padded);

// Decoding.
void ctc_greedy(const float * logits, int32_t V, int32_t T, int32_t blank_id, std::vector<int32_t> & ids,
                std::vector<int32_t> & frames);
transcribe_status decode_and_assemble(MedAsrSession * s, const MedAsrModel & m, const float * logits, int32_t t,
                                      int32_t V);

}  // namespace transcribe::medasr
