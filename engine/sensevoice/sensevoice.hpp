// SenseVoice family: Kaldi filter-bank features stacked at a low frame rate and normalised,
// four learned query rows in front (language, event, emotion, text normalisation), a stack of
// SANM encoder layers and a linear CTC head decoded greedily; no decoder, no KV cache.
// Lifecycle: load reads and checks the keys, binds and uploads the weights and builds the front
// end from the stored CMVN vectors; the model is read-only afterwards. A session owns its
// compute context (replaced per graph), its scheduler (made by the first run) and host arrays.
#pragma once

#include "backend.hpp"
#include "blocks/sanm.hpp"
#include "fbank.hpp"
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

namespace transcribe::sensevoice {

inline constexpr int32_t kQueryRows = 16;   // rows of enc.embed.weight
inline constexpr int32_t kPrefix = 4;       // query positions in front of the features
inline constexpr int64_t kMaxAudioMs = 30000;

struct SenseVoiceHParams {
    int32_t n_blocks = 0, tp_blocks = 0, d_model = 0, d_input = 0, n_heads = 0, d_ff = 0, kernel_size = 0;
    int32_t sanm_shift = 0;
    std::string attention_type;
    bool normalize_before = true;
    int32_t lang_auto = 0, lang_zh = 0, lang_en = 0, lang_yue = 0, lang_ja = 0, lang_ko = 0, lang_nospeech = 0;
    int32_t withitn = 0, woitn = 0;
    std::string frontend_type;
    int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string window, normalize, fbank_style;
    float dither = 0.0f;
    bool upscale_samples = true, snip_edges = true;
    int32_t lfr_m = 0, lfr_n = 0;
    int32_t vocab_size = 0;  // tokenizer entries; set by load
};

struct SenseVoiceWeights {
    ggml_tensor *cmvn_shift = nullptr, *cmvn_scale = nullptr;
    ggml_tensor * embed = nullptr;  // [d_input, 16]
    SanmLayerWeights encoders0;
    std::vector<SanmLayerWeights> encoders;
    ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr;
    std::vector<SanmLayerWeights> tp_encoders;
    ggml_tensor *tp_norm_w = nullptr, *tp_norm_b = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

class SenseVoiceModel final : public transcribe_model {
public:
    SenseVoiceModel() = default;
    ~SenseVoiceModel() override;
    GgufTokenizer * tokenizer() override { return &tok; }

    GgufTokenizer tok;
    SenseVoiceHParams hparams;
    SenseVoiceWeights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    PromotedMatrices matrices;  // the Q8_0 matrices repacked for the 8-bit product
    std::optional<FbankFrontend> frontend;
};

class SenseVoiceSession final : public transcribe_session {
public:
    explicit SenseVoiceSession(transcribe_model * m) : transcribe_session(m) {}
    ~SenseVoiceSession() override;

    ggml_context * compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    std::vector<float> features;
    std::vector<float> pos_table;
    std::vector<float> log_probs;
    std::vector<int32_t> collapsed;
};

struct SenseVoiceEncoderGraph {
    ggml_tensor * features = nullptr;  // "frontend.fbank.lfr.cmvn.out" [d_input, T, B]
    ggml_tensor * lid_idx = nullptr;
    ggml_tensor * event_emo_idx = nullptr;
    ggml_tensor * textnorm_idx = nullptr;
    ggml_tensor * pos = nullptr;        // "pe.in" [d_input, T + 4]
    ggml_tensor * attn_mask = nullptr;  // "batch.attn_pad_mask", padded batches only
    ggml_tensor * conv_mask = nullptr;  // "batch.conv_pad_mask", padded batches only
    ggml_tensor * log_probs = nullptr;  // "ctc.log_probs" [vocab, T + 4, B]
    std::vector<std::pair<ggml_tensor *, std::string>> taps;  // debug taps and their stages, in dump order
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
const FamilyDescriptor & descriptor();

// Loading.
void set_model_defaults(transcribe_model & model);
transcribe_status read_hparams(const gguf_context * gguf, SenseVoiceHParams & hp);
transcribe_status build_sensevoice_weights(ggml_context * ctx, const SenseVoiceHParams & hp, SenseVoiceWeights & w);

// Graph: T low-frame-rate frames (the longest in a batch), B utterances.
SenseVoiceEncoderGraph build_encoder_graph(ggml_context * ctx, const SenseVoiceWeights & w,
                                           const SenseVoiceHParams & hp, int32_t T, int32_t B, bool padded);

// Run helpers.
int32_t language_query_row(const SenseVoiceHParams & hp, const char * language);
// Greedy CTC over n_frames rows of vocab log-probabilities into the session's result.
transcribe_status finish_result(SenseVoiceSession * s, const SenseVoiceModel & m, const transcribe_run_params * params,
                                const float * log_probs, int32_t n_frames, int32_t vocab, const char * language,
                                int64_t n_samples);

}  // namespace transcribe::sensevoice
