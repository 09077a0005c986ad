// Moonshine family: a raw-waveform encoder (three-layer convolution stem, pre-norm transformer
// layers with rotary self-attention) and a pre-norm transformer decoder with rotary
// self-attention, cross-attention and a gated feed-forward network, decoded greedily; the output
// head is the token embedding.
// Lifecycle: load reads and checks the hyperparameters, binds and uploads the weights; the model
// is read-only afterwards. A session owns its graph context (replaced per graph), its scheduler
// (made by the first run) and its key/value cache (kept while the encoder length repeats; a
// batch keeps its batched cache while the batch size, longest encoder length and window repeat).
#pragma once

#include "backend.hpp"
#include "blocks/encdec_attention.hpp"
#include "blocks/rotary_transformer.hpp"
#include "model.hpp"
#include "tokenizer.hpp"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::moonshine {

// The layers, the decoder and its graphs of blocks/rotary_transformer, under the family's names.
using MoonshineEncoderLayerWeights = rotary_transformer::EncoderLayerWeights;
using MoonshineDecoderLayerWeights = rotary_transformer::DecoderLayerWeights;
using MoonshineKvCache = encdec::EncDecKvCache;
using MoonshineDecoderGraph = rotary_transformer::DecoderGraph;
using MoonshineStepGraph = rotary_transformer::StepGraph;
using MoonshineBatchedStepGraph = rotary_transformer::BatchedStepGraph;
using rotary_transformer::head_geometry;
using rotary_transformer::HeadGeometry;
using rotary_transformer::padded_head_width;
using rotary_transformer::rotary_dims;

// The decoder's sizes (the rotary ones serve the encoder too) and the rest.
struct MoonshineHParams : rotary_transformer::DecoderHParams {
    MoonshineHParams() { log_name = "moonshine"; }
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0, dec_n_kv_heads = 0;
    int32_t max_position_embeddings = 0, vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    int32_t bos_id = -1, eos_id = -1, pad_id = -1, decoder_start_id = -1;
    bool attention_bias = false;
    std::vector<int32_t> conv_channels, conv_kernel_sizes, conv_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string frontend_type;
    int32_t sample_rate = 0;
    bool lang_detect = false, translate = false, timestamps = false;
};

// The decoder's weights and the encoder's.
struct MoonshineWeights : rotary_transformer::DecoderWeights {
    ggml_tensor * conv0_w = nullptr;
    ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;
    ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
    ggml_tensor * enc_final_norm = nullptr;
    std::vector<MoonshineEncoderLayerWeights> enc_layers;
};

class MoonshineModel final : public transcribe_model {
public:
    MoonshineModel() = default;
    ~MoonshineModel() override;
    GgufTokenizer * tokenizer() override { return &tok; }

    GgufTokenizer tok;
    MoonshineHParams hparams;
    MoonshineWeights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    PromotedMatrices matrices;            // the Q8_0 matrices repacked for the 8-bit product
    ggml_context * joined_ctx = nullptr;  // the headers of the decoder layers' joined self q, k and v
};

class MoonshineSession final : public transcribe_session {
public:
    explicit MoonshineSession(transcribe_model * m) : transcribe_session(m) {}
    ~MoonshineSession() override;

    ggml_context * compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    // The decoder steps' graph allocator where the model's only backend is the CPU (made by the
    // first step, kept with the scheduler).
    ggml_gallocr_t step_alloc = nullptr;
    std::vector<float> enc_out;  // D x T_enc of the last utterance, one row of D per frame
    int32_t T_enc = 0;
    MoonshineKvCache kv;
    bool flash_enc = true;
    bool flash_dec = true;
    std::vector<int32_t> generated;                     // ids of the last run, eos excluded
    std::vector<std::vector<int32_t>> batch_generated;  // per utterance of the last batched decode
};

struct MoonshineEncoderGraph {
    ggml_tensor * audio_in = nullptr;
    ggml_tensor * pos_ids = nullptr;
    ggml_tensor * output = nullptr;
    ggml_tensor *conv1 = nullptr, *groupnorm = nullptr, *conv2 = nullptr, *conv3 = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_cgraph * graph = nullptr;
    int32_t T_enc = 0;
};

struct MoonshineCrossKvGraph {
    ggml_tensor * encoder_out = nullptr;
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
const FamilyDescriptor & descriptor();

// Loading.
void set_model_defaults(transcribe_model & model);
transcribe_status read_hparams(const gguf_context * gguf, MoonshineHParams & hp);
transcribe_status build_moonshine_weights(ggml_context * ctx, const MoonshineHParams & hp, MoonshineWeights & w);

// Encoder.
// T_enc of the stem for n samples; 0 when the input is too short or the stem arrays are unusable.
int32_t encoder_length(const MoonshineHParams & hp, int64_t n_samples);
MoonshineEncoderGraph build_encoder_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          int32_t n_samples, bool flash);

// The cache and its cross keys and values (the decoder: blocks/rotary_transformer).
bool kv_cache_init(MoonshineKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t D,
                   int32_t L, int32_t type);
bool kv_cache_init_batched(MoonshineKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc_max,
                           int32_t D, int32_t L, int32_t n, int32_t type);
MoonshineCrossKvGraph build_cross_kv_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                           const MoonshineKvCache & cache, int32_t T_enc);
MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineWeights & w,
                                                   const MoonshineHParams & hp, const MoonshineKvCache & cache,
                                                   int32_t T_enc_max, int32_t n);

// Session helpers.
transcribe_status encode_utterance(MoonshineSession * s, MoonshineModel * m, const float * samples, int32_t n,
                                   std::vector<float> & out, int32_t & T_enc, int64_t & encode_us);

}  // namespace transcribe::moonshine
