// Granite speech non-autoregressive family ("granite_speech_nar"): a conformer encoder (the
// Granite block attention and convolution module) that conditions its upper half on its own
// character CTC posteriors and ends in a BPE CTC head; the pooled BPE read-out is a first
// hypothesis; a windowed projector turns chosen encoder layers into decoder-width audio rows;
// one bidirectional decoder pass over the audio rows and the hypothesis spread over text slots
// predicts each slot, and the predictions, fillers dropped and repeats collapsed, are the text.
// Lifecycle: load reads and checks the settings and the weights and folds the batch norms; the
// model is read-only afterwards. A session keeps its scheduler and the encoder's graph context
// between runs; it has no KV cache and no token loop.
#pragma once

#include "mel.hpp"
#include "model.hpp"
#include "blocks/causal_lm.hpp"
#include "blocks/granite_conformer.hpp"
#include "tokenizer.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::granite_nar {

struct Hparams {
    int32_t n_layers = 0, hidden = 0, n_heads = 0, head_dim = 0, input_dim = 0, output_dim = 0;
    int32_t bpe_output_dim = 0, bpe_pool_window = 0, bpe_blank_id = 0, self_cond_layer = 0;
    int32_t feedforward_mult = 0, conv_kernel_size = 0, conv_expansion = 0, max_pos_emb = 0, context_size = 0;
    std::vector<int32_t> layer_indices;
    int32_t prj_n_layers = 0, prj_hidden = 0, prj_mlp_ratio = 0, prj_n_heads = 0, prj_encoder_dim = 0;
    int32_t prj_num_encoder_layers = 0, prj_block_size = 0, prj_downsample_rate = 0, prj_llm_dim = 0;
    float prj_layernorm_eps = 0.0f;
    bool prj_attn_bias = true, prj_mlp_bias = true, scale_projected_embeddings = true;
    int32_t text_n_layers = 0, text_hidden = 0, text_intermediate = 0, text_n_heads = 0, text_n_kv_heads = 0;
    int32_t text_head_dim = 0;
    std::string text_hidden_act;
    float text_rms_norm_eps = 0.0f, text_rope_theta = 0.0f;
    int32_t text_max_position_embeddings = 0;
    bool text_tie_word_embeddings = true;
    int32_t text_vocab_size = 0;
    float embedding_multiplier = 0.0f, logits_scaling = 0.0f, attention_multiplier = 0.0f, residual_multiplier = 0.0f;
    int32_t bos_id = 0, eos_id = 0, pad_id = 0;
    std::string type;
    int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string window, normalize, pad_mode, mel_norm;
    std::vector<std::string> ctc_chars;
};

// The encoder layer's tensors: the Granite layout (file names with underscores).
using EncoderBlock = granite_conformer::EncoderBlock;

struct ProjectorBlock {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *o_w = nullptr, *o_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct DecoderBlock {
    ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr, *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
    ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
};

struct Weights {
    ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr, *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;
    ggml_tensor *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr, *ctc_bpe_w = nullptr, *ctc_bpe_b = nullptr;
    std::vector<EncoderBlock> enc;
    std::vector<ggml_tensor *> layer_norm_w, layer_norm_b;
    ggml_tensor *layer_projector_w = nullptr, *layer_projector_b = nullptr;
    ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr, *out_linear_w = nullptr, *out_linear_b = nullptr;
    ggml_tensor *query = nullptr, *window_positions = nullptr;
    std::vector<ProjectorBlock> prj;
    ggml_tensor * tok_emb = nullptr;
    std::vector<DecoderBlock> dec;
    ggml_tensor * out_norm = nullptr;
};

class GraniteNarModel final : public transcribe_model {
public:
    GraniteNarModel() = default;
    ~GraniteNarModel() override;
    GgufTokenizer * tokenizer() override { return &tok; }
    MelFrontend * mel_frontend() override { return frontend ? &*frontend : nullptr; }

    GgufTokenizer tok;
    Hparams hparams;
    Weights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    OwnedTensors fused;
    PromotedMatrices enc_matrices;  // the encoder's and projector's Q8_0 matrices repacked for the 8-bit product
    PromotedMatrices dec_matrices;  // the decoder's, and the token table where heads are repacked
    std::optional<MelFrontend> frontend;
};

class GraniteNarSession final : public transcribe_session {
public:
    explicit GraniteNarSession(transcribe_model * m) : transcribe_session(m) {}
    ~GraniteNarSession() override;

    ggml_context * compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    bool flash_attn_enc = false;
    bool flash_attn_dec = false;
    std::vector<float> features;    // stacked mel rows
    std::vector<float> cat_out;     // captured encoder layers, T rows
    std::vector<float> bpe_logits;  // T rows of bpe_output_dim
    std::vector<float> audio_emb;   // n_audio rows of llm_dim, as the projector made them
    int32_t T = 0, n_audio = 0;
    std::vector<int32_t> hypothesis;  // the BPE read-out of the last run
    std::vector<int32_t> final_ids;   // the collapsed slot predictions of the last run
};

struct EncoderGraph {
    ggml_tensor *mel_in = nullptr, *dists = nullptr, *mask = nullptr, *zero_pad = nullptr;
    ggml_tensor *cat_out = nullptr, *ctc_logits = nullptr, *bpe_logits = nullptr, *mid_blank = nullptr;
    ggml_cgraph * graph = nullptr;
    ggml_tensor *input_linear = nullptr, *block0 = nullptr, *before_cond = nullptr, *after_cond = nullptr;
    ggml_tensor * last = nullptr;
    ggml_tensor * post[4] = {nullptr, nullptr, nullptr, nullptr};  // layer 0 after ff1, attn, conv, ff2
    int32_t n_blocks = 0, rem = 0;
};

struct ProjectorGraph {
    ggml_tensor *enc_in = nullptr, *t_pad = nullptr, *out = nullptr, *qformer_out = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_windows = 0, n_audio = 0, pad = 0;
};

struct DecoderGraph {
    ggml_tensor *audio_in = nullptr, *text_ids = nullptr, *positions = nullptr;
    ggml_tensor *logits = nullptr, *flat = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_audio = 0, S = 0, n = 0;
};

transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params);
const FamilyDescriptor & descriptor();

transcribe_status read_hparams(const gguf_context * gguf, Hparams & hp);
transcribe_status build_granite_nar_weights(ggml_context * ctx, const Hparams & hp, Weights & w);

// Greedy CTC over windows of W frames, each window's logits averaged with the frames'
// importance as weights; blank class b (class k is token k − 1 when b is 0). 0, or 4 (logged)
// when the importance list is shorter than T, or 1 for a non-positive window or class count.
transcribe_status bpe_ctc_pool_greedy(const std::vector<float> & importance, const std::vector<float> & logits,
                                      int32_t V, int32_t T, int32_t W, int32_t blank, std::vector<int32_t> & out);
// max(2n + 1, 8) slots of the filler with token i at slot 2i + 1.
void layout_text_slots(const std::vector<int32_t> & tokens, int32_t filler, std::vector<int32_t> & slots);
// Per row the first maximum; the dropped id only resets the run of repeats.
void collapse_slot_argmax(const std::vector<float> & logits, int32_t V, int32_t rows, int32_t dropped,
                          std::vector<int32_t> & out);

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, int32_t T);
ProjectorGraph build_projector_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, int32_t T);
DecoderGraph build_decoder_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, int32_t n_audio, int32_t S);

}  // namespace transcribe::granite_nar
