// GigaAM family: its own log-mel front end (window and filterbank from the model file), a
// conformer encoder with rotary self-attention after a four-fold convolutional subsampling, and
// one of two heads decoded on the host: an RNN transducer (LSTM predictor, joint network,
// greedy search) or CTC (one projection, greedy collapse).
// Lifecycle: load reads and checks the keys (the front end's sizes included), binds and uploads
// the weights, copies the head's weights to host arrays (at their stored types) and sets the
// front end up; the model is read-only afterwards. A session owns its compute context (replaced per graph), its
// scheduler (made by the first run) and its host buffers.
#pragma once

#include "backend.hpp"
#include "model.hpp"
#include "tokenizer.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace transcribe::gigaam {

inline constexpr int32_t kHeadRnnt = 0;
inline constexpr int32_t kHeadCtc = 1;
inline constexpr int64_t kMaxAudioMs = 25000;
inline constexpr int32_t kMaxSymbolsPerFrame = 10;
inline constexpr int32_t kSubsampling = 4;
inline constexpr int32_t kMaxFftLength = 1 << 16;  // front-end sizes beyond this are refused

struct GigaamHParams {
    int32_t head_kind = kHeadRnnt;
    int32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0, subsampling_factor = 0;
    int32_t subs_kernel_size = 0, pos_emb_max_len = 0, feat_in = 0;
    std::string self_attention_model, conv_norm_type;
    int32_t pred_hidden = 0, pred_n_layers = 0, pred_vocab = 0, joint_hidden = 0, joint_num_classes = 0;
    std::string joint_activation;
    int32_t head_feat_in = 0, head_num_classes = 0;
    std::string frontend_type;
    int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string window, normalize;
    float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
    bool center = false;
    std::string mel_norm;
    float log_clamp_min = 1e-9f, log_clamp_max = 1e9f;
};

struct GigaamBlockWeights {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_linear1_w = nullptr, *ff1_linear1_b = nullptr, *ff1_linear2_w = nullptr, *ff1_linear2_b = nullptr;
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *pointwise1_w = nullptr, *pointwise1_b = nullptr;
    ggml_tensor *depthwise_w = nullptr, *depthwise_b = nullptr;
    ggml_tensor *conv_ln_w = nullptr, *conv_ln_b = nullptr;
    ggml_tensor *pointwise2_w = nullptr, *pointwise2_b = nullptr;
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *linear_q_w = nullptr, *linear_q_b = nullptr, *linear_k_w = nullptr, *linear_k_b = nullptr;
    ggml_tensor *linear_v_w = nullptr, *linear_v_b = nullptr, *linear_out_w = nullptr, *linear_out_b = nullptr;
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_linear1_w = nullptr, *ff2_linear1_b = nullptr, *ff2_linear2_w = nullptr, *ff2_linear2_b = nullptr;
    ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct GigaamPredictorLayerWeights {
    ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
};

struct GigaamWeights {
    ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
    std::vector<GigaamBlockWeights> blocks;
    ggml_tensor * pred_embed = nullptr;
    std::vector<GigaamPredictorLayerWeights> pred_layers;
    ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr, *joint_pred_w = nullptr, *joint_pred_b = nullptr;
    ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

// A head matrix on the host, rows of cols values, at the type the file stores it in: F16 rows and
// Q8_0 blocks (rows of whole blocks) kept as they are, F32 and every other type as single
// precision (the others dequantised).
struct HostMatrix {
    ggml_type type = GGML_TYPE_F32;
    int64_t rows = 0, cols = 0;
    std::vector<float> f32;    // F32: rows * cols values
    std::vector<uint8_t> raw;  // F16, Q8_0: the stored bytes

    static HostMatrix of_f32(std::vector<float> values, int64_t cols);
    bool empty() const { return rows == 0; }
    // Row r as single precision, exactly the stored values.
    void row(int64_t r, float * out) const;
    std::vector<float> to_f32() const;
};

// Host copies of the head, row-major (a {in, out} weight is out rows of in values).
struct GigaamHostDecoder {
    HostMatrix embed;
    std::vector<HostMatrix> wx, wh;  // one per predictor layer
    std::vector<std::vector<float>> bias;
    HostMatrix joint_enc_w, joint_pred_w, joint_out_w;
    std::vector<float> joint_enc_b, joint_pred_b, joint_out_b;
    std::vector<float> ctc_w, ctc_b;
};

// Threads of one decode: run(job) calls job(ith, size) on every member, the caller being member 0,
// and returns when all are done. Workers spin a short spell between jobs, then sleep.
class DecodeTeam {
public:
    explicit DecodeTeam(int threads);
    ~DecodeTeam();
    DecodeTeam(const DecodeTeam &) = delete;
    DecodeTeam & operator=(const DecodeTeam &) = delete;
    int size() const { return size_; }
    void run(const std::function<void(int, int)> & job);

private:
    static constexpr int kSpins = 1 << 14;
    static void pause();
    void work(int ith);
    int size_;
    std::vector<std::thread> workers_;
    const std::function<void(int, int)> * job_ = nullptr;
    std::atomic<uint32_t> generation_{0};
    std::atomic<int> pending_{0};
    std::atomic<bool> stop_{false};
};

struct GigaamFrontend {
    int32_t n_bins = 0, n_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::vector<float> window;      // win_length values
    std::vector<float> filterbank;  // n_mels rows of n_bins weights
};

class GigaamModel final : public transcribe_model {
public:
    GigaamModel() = default;
    ~GigaamModel() override;
    GgufTokenizer * tokenizer() override { return &tok; }

    GgufTokenizer tok;
    GigaamHParams hparams;
    GigaamWeights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    GigaamFrontend frontend;
    GigaamHostDecoder host;
    PromotedMatrices enc_matrices;  // the encoder's Q8_0 matrices repacked for the 8-bit product
};

class GigaamSession final : public transcribe_session {
public:
    explicit GigaamSession(transcribe_model * m) : transcribe_session(m) {}
    ~GigaamSession() override;

    ggml_context * compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    ggml_tensor * last_enc_out = nullptr;
    std::vector<float> mel;
    std::vector<float> enc;
    // Ids and encoder frames of the last decoded utterance.
    std::vector<int32_t> ids;
    std::vector<int32_t> frames;
};

struct GigaamEncoderGraph {
    ggml_tensor * mel_in = nullptr;         // "mel.in" {T, num_mels, B}
    ggml_tensor * enc_out = nullptr;        // "enc.out" {T', d, B}
    ggml_tensor * attn_pad_mask = nullptr;  // {T', 1, 1, B}
    ggml_tensor * conv_pad_mask = nullptr;  // {T', 1, B, 1}
    ggml_tensor * mask_s1 = nullptr;        // {(T - 1) / 2 + 1, 1, B}
    ggml_tensor * mask_s2 = nullptr;        // {(T - 1) / 4 + 1, 1, B}
    ggml_tensor * subsample_out = nullptr;  // {d, T', B}
    ggml_tensor * positions = nullptr;      // I32 {T'}
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * mid_out = nullptr;
    ggml_tensor * last_out = nullptr;
    ggml_tensor * rnnt_encoded = nullptr;   // {d, T', B}
    int32_t mid_index = -1, last_index = -1;
    std::vector<ggml_tensor *> layer_outs;
    ggml_tensor * after_attn = nullptr;
    ggml_tensor * after_conv = nullptr;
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
transcribe_status read_hparams(const gguf_context * gguf, GigaamHParams & hp);
transcribe_status bind_weights(ggml_context * ctx, const GigaamHParams & hp, GigaamWeights & w);
transcribe_status build_gigaam_weights(ggml_context * ctx, const GigaamHParams & hp, int32_t layer,
                                       GigaamBlockWeights & w);
transcribe_status extract_decoder_weights(const GigaamWeights & w, const GigaamHParams & hp, GigaamHostDecoder & out);
void tensor_to_host_f32(const ggml_tensor * t, std::vector<float> & out);
HostMatrix host_matrix(const ggml_tensor * t);

// Front end.
void frontend_init(GigaamFrontend & fe, const GigaamHParams & hp, const GigaamWeights & w);
// Output: n_mels rows of n_frames values.
transcribe_status frontend_compute(const GigaamFrontend & fe, const float * samples, int64_t n_samples,
                                   std::vector<float> & out, int32_t & n_frames);
// DFT of n real values; in and out have scratch behind them (2n and 4n entries in all).
void fft(float * in, int n, std::complex<float> * out);

// Encoder.
GigaamEncoderGraph build_encoder_graph(ggml_context * ctx, const GigaamWeights & w, const GigaamHParams & hp,
                                       int32_t n_mel_frames, const char * backend_name, int32_t batch, bool masks);
ggml_tensor * rotary_self_attention(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions,
                                    const GigaamBlockWeights & w, int32_t d_model, int32_t n_heads, bool accelerated,
                                    ggml_tensor * key_mask);

// Batch masks: row b holds 1 for the frames utterance b keeps after the given halvings.
void upload_subsample_mask(int32_t n, const std::vector<int32_t> & frames, ggml_tensor * mask, int halvings);

// Decoding on the host.
void host_matvec(const float * w, const float * bias, const float * x, int rows, int cols, float * out);
// out[r] = (bias ? bias[r] : 0) + row r of w · x for r in [first, last): vector kernels where the
// processor has AVX2, FMA and F16C (sums in their own order), else in k order; scratch holds a row.
void host_rows(const HostMatrix & w, const float * bias, const float * x, int64_t first, int64_t last, float * out,
               float * scratch);
// Units [first, last) of one LSTM cell step (gate blocks input, forget, cell candidate, output):
// their gates into gates (4H values, the rows of those units), then c' and h'.
void lstm_units(const HostMatrix & wx, const HostMatrix & wh, const float * bias, const float * x, const float * h,
                const float * c, int H, int first, int last, float * h_out, float * c_out, float * gates,
                float * scratch);
// The search on `threads` threads (the caller one of them); the ids do not depend on the count.
transcribe_status rnnt_greedy(const GigaamHostDecoder & hd, const GigaamHParams & hp, const float * frames, int32_t T,
                              int32_t max_symbols, std::vector<int32_t> & ids, std::vector<int32_t> & frame_of,
                              int threads = 1);
// Threads worth a search with this head on a session given `requested` threads.
int rnnt_threads(const GigaamHParams & hp, int requested);
transcribe_status ctc_greedy(const GigaamHostDecoder & hd, const GigaamHParams & hp, const float * frames, int32_t T,
                             std::vector<int32_t> & ids, std::vector<int32_t> & frame_of);
// Milliseconds per encoder frame: four hops of the front end at the model's sample rate.
double frame_stride_ms(const GigaamModel & m);
transcribe_status decode_and_assemble(GigaamSession * s, const GigaamModel & m, const float * frames, int32_t T,
                                      int32_t D, int32_t utterance);

}  // namespace transcribe::gigaam
