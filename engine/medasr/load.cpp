// MedASR loading: the keys and their checks, the weight table, the batch-norm folding and the
// front end's settings.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/int8_product.hpp"
#include "encoder_family.hpp"
#include "gguf_kv.hpp"
#include "medasr.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::medasr {
namespace {

// Loads a MedASR model in a fixed order: keys are read and checked, tensors are bound by name,
// type and shape, and then the values derived from them are built. load hands load_steps to the
// shared loader, and each step fills part of the same MedAsrModel, which later steps read. Batch
// norm folding and the front end setup read tensor data back from the backend, so both come after
// the weights are loaded. The frame length helpers depend on the subsampling shape that
// read_hparams enforces, and run.cpp uses them too.
constexpr const char * kFamily = "medasr";

// Types accepted for tensors that must be plain floats: norms, biases, the filterbank and the
// window. init_frontend and fuse_batch_norm copy some of these straight into float vectors, so
// allowing another type here would break their byte counts.
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};

// Adds the family name to bind_weight and passes its bool on, so that callers can chain many binds
// with && or || and stop at the first one that fails.
bool bind(ggml_context * ctx, ggml_tensor *& slot, const std::string & name, const std::vector<ggml_type> & types,
          const std::vector<int64_t> & ne) {
    return bind_weight(ctx, slot, name, types, ne, kFamily);
}

// Builds the front end from hparams and from two tensors of the model file. Both tensors must
// already hold their data, which is why load_steps calls this last.
transcribe_status init_frontend(MedAsrModel & m) {
    const MedAsrHParams & hp = m.hparams;
    MelFrontendConfig fc;
    fc.sample_rate = hp.sample_rate;
    fc.num_mels = hp.num_mels;
    fc.n_fft = hp.n_fft;
    fc.win_length = hp.win_length;
    fc.hop_length = hp.hop_length;
    fc.pre_emphasis = 0.0f;
    fc.f_min = hp.mel_lower_hz;
    fc.f_max = hp.mel_upper_hz;
    fc.pad_mode = "none";
    fc.window = "hann_symmetric";
    fc.normalize = "none";
    fc.global_log_mel_max = 1.5f;
    // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins, for example 257 for n_fft 512.
    // bind_weights demands the same count for the filterbank, so the read below covers exactly the
    // tensor.
    const int64_t bins = hp.n_fft / 2 + 1;
    std::vector<float> stored(static_cast<size_t>(bins) * hp.num_mels);
    ggml_backend_tensor_get(m.weights.mel_filterbank, stored.data(), 0, stored.size() * sizeof(float));
    fc.mel_filterbank.resize(stored.size());
    // Transposes the filterbank. The tensor has num_mels as its first, fastest dimension, while
    // the front end is given one row of bins per band. With 128 bands and 257 bins, band 2 at bin
    // 3 is read from 3 * 128 + 2 = 386 and written to 2 * 257 + 3 = 517.
    for (int64_t b = 0; b < hp.num_mels; ++b)
        for (int64_t i = 0; i < bins; ++i)
            fc.mel_filterbank[static_cast<size_t>(b * bins + i)] = stored[static_cast<size_t>(i * hp.num_mels + b)];
    fc.log_floor = hp.log_clamp_min;
    fc.window_values.resize(static_cast<size_t>(hp.win_length));
    ggml_backend_tensor_get(m.weights.window, fc.window_values.data(), 0, fc.window_values.size() * sizeof(float));
    m.frontend.reset();
    m.frontend.emplace();
    // The configuration is moved into init, so the error message takes its numbers from hp and not
    // from fc.
    if (m.frontend->init(std::move(fc)) != TRANSCRIBE_OK)
        return load_error("medasr: log-mel front end refused its settings (n_fft=%d win_length=%d hop_length=%d)",
                          hp.n_fft, hp.win_length, hp.hop_length);
    return TRANSCRIBE_OK;
}

// Runs the load as a chain in which the first failing step returns its status. The order matters:
// the hparams give the shapes for binding, binding fills raw_bn, folding needs the loaded data,
// and the front end reads the filterbank and window.
transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params, MedAsrModel & m) {
    ORVI_ENGINE_TRY(begin_family_model(ctx, m, descriptor(), "medasr", &set_model_defaults, m.tok, kFamily));
    MedAsrHParams & hp = m.hparams;
    ORVI_ENGINE_TRY(read_hparams(ctx.gguf, hp));
    const int64_t per_frame = ms_per_encoder_frame(hp);
    // The longest audio is the position range times the frame period. With max_pos_emb 512, hop
    // 160 at 16000 Hz and a subsampling factor of 4, a frame is 40 ms and the limit 20480 ms. It
    // is 0 when either factor is below 1.
    m.max_audio_ms = hp.max_pos_emb >= 1 && per_frame >= 1 ? saturating_product({hp.max_pos_emb, per_frame}) : 0;
    // Needed only during loading: the bind callback stores the batch norm tensors here, and
    // fuse_batch_norm turns them into host tables and empties the list.
    std::vector<RawBatchNorm> raw_bn;
    ORVI_ENGINE_TRY(load_gguf_weights(ctx, params, kFamily, m, m.weights_ctx, m.weights_buffer,
                                      [&](ggml_context * t) { return bind_weights(t, hp, m.weights, raw_bn); }));
    ORVI_ENGINE_TRY(fuse_batch_norm(hp, raw_bn, m.weights));
    // The Q8_0 and Q4_0 matrices take the 8-bit product; the convolutions and the CTC head are stored in
    // F32 or F16 and keep their precision.
    std::vector<ggml_tensor **> matrices{&m.weights.dense0_w, &m.weights.dense1_w};
    // The list holds addresses of pointers inside m.weights.layers, so that vector must not be
    // resized between this loop and the repack call.
    for (MedAsrLayerWeights & l : m.weights.layers)
        for (ggml_tensor ** slot :
             {&l.ff1_up, &l.ff1_down, &l.attn_q, &l.attn_k, &l.attn_v, &l.attn_o, &l.ff2_up, &l.ff2_down})
            matrices.push_back(slot);
    ORVI_ENGINE_TRY(repack_int8_matrices(m.backend_set, matrices, kFamily, m.matrices));
    return init_frontend(m);
}

}  // namespace

void set_model_defaults(transcribe_model & model) {
    model.sample_rate = 16000;
    model.lang_detect = false;
    model.translate = false;
    model.streaming = false;
    model.timestamp_level = 4;
    // Sets one bit and keeps the others already present. The 64-bit one keeps the shift valid for
    // feature numbers of 32 and above.
    model.features |= uint64_t{1} << TRANSCRIBE_FEATURE_ABORT;
}

// Computes hop_length * stride^layers * 1000 / sample_rate in integers, dropping the fraction: hop
// 160 at 16000 Hz with two stride-2 layers gives 40, hop 100 at 11025 Hz gives 36. A hop or rate
// below 1 gives 0, which also avoids dividing by zero. The factor falls back to 4 when the stride
// or layer count is below 1.
int64_t ms_per_encoder_frame(const MedAsrHParams & hp) {
    if (hp.hop_length < 1 || hp.sample_rate < 1) return 0;
    int64_t f = 4;
    if (hp.sub_stride >= 1 && hp.sub_n_layers >= 1) {
        f = 1;
        // Stopping once f reaches 2^30 keeps the multiplication within 64 bits, since f is below
        // 2^30 and the stride below 2^31 whenever they are multiplied.
        for (int32_t i = 0; i < hp.sub_n_layers && f < (int64_t{1} << 30); ++i) f *= hp.sub_stride;
    }
    return saturating_product({hp.hop_length, f, 1000}) / hp.sample_rate;
}

// Token times are multiples of this value, so a rounded period would drift. Hop 100 at 11025 Hz
// gives about 36.28 ms here against 36 from ms_per_encoder_frame, a difference of some 281 ms
// after 1000 frames.
double encoder_frame_period_ms(const MedAsrHParams & hp) {
    if (hp.hop_length < 1 || hp.sample_rate < 1) return 0.0;
    return 4.0 * hp.hop_length * 1000.0 / hp.sample_rate;  // two stride-2 convolutions (checked at load)
}

// Applies (t - k) / 2 + 1 twice, testing the length before each subtraction. With a kernel of 5,
// 100 mel frames become 48 and then 22; 12 mel frames become 4, which is shorter than the kernel,
// so the result is 0.
int32_t encoder_length(const MedAsrHParams & hp, int32_t t) {
    const int32_t k = hp.sub_kernel;
    const int32_t t1 = t >= k ? (t - k) / 2 + 1 : 0;
    return t1 >= k ? (t1 - k) / 2 + 1 : 0;
}

// Must agree with the length of the graph's output, because encode_batch sizes its masks and
// logits by it. With a kernel of 5 and 12 mel frames the first length is 4, then (4 - 5) / 2
// truncates to 0 and the result is 1, where encoder_length gives 0. The 64-bit k makes the
// subtractions 64-bit as well.
int32_t graph_encoder_length(const MedAsrHParams & hp, int32_t t) {
    const int64_t k = hp.sub_kernel;
    const int64_t t1 = (t - k) / 2 + 1;
    return static_cast<int32_t>(std::max<int64_t>((t1 - k) / 2 + 1, 0));
}

// Reads the keys in sequence and checks them in between. A failure returns at once and leaves hp
// partly filled, so hp is meaningful only after TRANSCRIBE_OK.
transcribe_status read_hparams(const gguf_context * g, MedAsrHParams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const char * f = kFamily;
    const std::string e = "stt.medasr.encoder.";
    ORVI_ENGINE_TRY(kv_require_i32(g, (e + "n_layers").c_str(), f, hp.n_layers));
    ORVI_ENGINE_TRY(kv_require_i32(g, (e + "hidden").c_str(), f, hp.hidden));
    ORVI_ENGINE_TRY(kv_require_i32(g, (e + "n_heads").c_str(), f, hp.n_heads));
    ORVI_ENGINE_TRY(kv_require_i32(g, (e + "n_kv_heads").c_str(), f, hp.n_kv_heads));
    ORVI_ENGINE_TRY(kv_require_i32(g, (e + "head_dim").c_str(), f, hp.head_dim));
    ORVI_ENGINE_TRY(kv_require_i32(g, (e + "intermediate").c_str(), f, hp.intermediate));
    ORVI_ENGINE_TRY(kv_require_string(g, (e + "hidden_act").c_str(), f, hp.hidden_act));
    ORVI_ENGINE_TRY(kv_require_i32(g, (e + "conv_kernel").c_str(), f, hp.conv_kernel));
    ORVI_ENGINE_TRY(kv_require_f32(g, (e + "conv_residual_w0").c_str(), f, hp.conv_residual_w0));
    ORVI_ENGINE_TRY(kv_require_f32(g, (e + "conv_residual_w1").c_str(), f, hp.conv_residual_w1));
    ORVI_ENGINE_TRY(kv_require_f32(g, (e + "ff_residual_w0").c_str(), f, hp.ff_residual_w0));
    ORVI_ENGINE_TRY(kv_require_f32(g, (e + "ff_residual_w1").c_str(), f, hp.ff_residual_w1));
    ORVI_ENGINE_TRY(kv_require_eps(g, (e + "layer_norm_eps").c_str(), f, hp.layer_norm_eps));
    ORVI_ENGINE_TRY(kv_require_i32(g, (e + "max_pos_emb").c_str(), f, hp.max_pos_emb));
    ORVI_ENGINE_TRY(kv_require_f32(g, (e + "batch_norm_momentum").c_str(), f, hp.batch_norm_momentum));
    ORVI_ENGINE_TRY(kv_require_f32(g, (e + "rope_theta").c_str(), f, hp.rope_theta));
    ORVI_ENGINE_TRY(kv_require_string(g, (e + "rope_type").c_str(), f, hp.rope_type));
    ORVI_ENGINE_TRY(kv_require_i32(g, (e + "num_mel_bins").c_str(), f, hp.num_mel_bins));
    ORVI_ENGINE_TRY(kv_require_i32(g, (e + "sub_kernel").c_str(), f, hp.sub_kernel));
    ORVI_ENGINE_TRY(kv_require_i32(g, (e + "sub_stride").c_str(), f, hp.sub_stride));
    ORVI_ENGINE_TRY(kv_require_i32(g, (e + "sub_channels").c_str(), f, hp.sub_channels));
    ORVI_ENGINE_TRY(kv_require_i32(g, (e + "sub_n_layers").c_str(), f, hp.sub_n_layers));
    // The test for n_heads below 1 comes first, so the remainder never divides by zero. A hidden
    // size of 0 passes here and is refused by the size check further down.
    if (hp.n_heads < 1 || hp.hidden % hp.n_heads != 0)
        return load_error("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
    // encoder_length, graph_encoder_length and encoder_frame_period_ms have two stride-2 steps
    // written into their arithmetic. Accepting another shape here would make their lengths and
    // token times wrong.
    if (hp.sub_n_layers != 2 || hp.sub_stride != 2)
        return load_error("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) \xE2\x80\x94 only 2 stride-2 "
                          "convs implemented",
                          hp.sub_n_layers, hp.sub_stride);
    if (hp.rope_type != "default")
        return load_error("medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.medasr.ctc.vocab_size", f, hp.vocab_size));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.medasr.ctc.blank_id", f, hp.blank_id));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.type", f, hp.frontend_type));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.sample_rate", f, hp.sample_rate));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.num_mels", f, hp.num_mels));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.n_fft", f, hp.n_fft));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.win_length", f, hp.win_length));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.hop_length", f, hp.hop_length));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.window", f, hp.window));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.normalize", f, hp.normalize));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.pad_mode", f, hp.pad_mode));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.mel_norm", f, hp.mel_norm));
    ORVI_ENGINE_TRY(kv_require_f32(g, "stt.frontend.log_clamp_min", f, hp.log_clamp_min));
    ORVI_ENGINE_TRY(kv_require_f32(g, "stt.frontend.mel_lower_hz", f, hp.mel_lower_hz));
    ORVI_ENGINE_TRY(kv_require_f32(g, "stt.frontend.mel_upper_hz", f, hp.mel_upper_hz));
    // Sizes that size tensors and arrays (values of 2^31 and more read as negative), and the
    // front end's width, which the first projection multiplies: a mismatch would abort in ggml.
    if (hp.n_layers < 0 || hp.hidden < 1 || hp.intermediate < 1 || hp.conv_kernel < 1 || hp.sub_kernel < 1 ||
        hp.sub_channels < 1 || hp.num_mel_bins < 1 || hp.vocab_size < 1 || hp.num_mels < 1 || hp.n_fft < 1 ||
        hp.win_length < 1 || hp.hop_length < 1 || hp.sample_rate < 1)
        return load_error("medasr: hparams invalid (n_layers=%d hidden=%d intermediate=%d conv_kernel=%d "
                          "sub_kernel=%d sub_channels=%d num_mel_bins=%d vocab_size=%d num_mels=%d n_fft=%d "
                          "win_length=%d hop_length=%d sample_rate=%d)",
                          hp.n_layers, hp.hidden, hp.intermediate, hp.conv_kernel, hp.sub_kernel, hp.sub_channels,
                          hp.num_mel_bins, hp.vocab_size, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length,
                          hp.sample_rate);
    if (hp.num_mels != hp.num_mel_bins)
        return load_error("medasr: frontend num_mels (%d) != encoder.num_mel_bins (%d)", hp.num_mels,
                          hp.num_mel_bins);
    return TRANSCRIBE_OK;
}

// Binds one block's tensors, stopping at the first mismatch, after which the remaining slots are
// left untouched. Shapes are in ggml order, input width first: ff1_up as {d, F} maps hidden to
// intermediate and ff1_down maps back. Batch norm tensors go to bn instead of w, since only their
// folded form is kept.
transcribe_status build_medasr_weights(ggml_context * ctx, const MedAsrHParams & hp, int32_t layer,
                                       MedAsrLayerWeights & w, RawBatchNorm & bn) {
    // Layer 3, for example, gets the prefix enc.blocks.3. and its first tensor is
    // enc.blocks.3.norm_ff1.weight.
    const std::string p = "enc.blocks." + std::to_string(layer) + ".";
    const int64_t d = hp.hidden, F = hp.intermediate, K = hp.conv_kernel;
    const auto & mt = weight_matrix_types();
    const bool ok = bind(ctx, w.norm_ff1, p + "norm_ff1.weight", kF32, {d}) &&
                    bind(ctx, w.ff1_up, p + "ff1_up.weight", mt, {d, F}) &&
                    bind(ctx, w.ff1_down, p + "ff1_down.weight", mt, {F, d}) &&
                    bind(ctx, w.norm_attn, p + "norm_attn.weight", kF32, {d}) &&
                    bind(ctx, w.attn_q, p + "attn_q.weight", mt, {d, d}) &&
                    bind(ctx, w.attn_k, p + "attn_k.weight", mt, {d, d}) &&
                    bind(ctx, w.attn_v, p + "attn_v.weight", mt, {d, d}) &&
                    bind(ctx, w.attn_o, p + "attn_o.weight", mt, {d, d}) &&
                    bind(ctx, w.norm_conv, p + "norm_conv.weight", kF32, {d}) &&
                    bind(ctx, w.conv_pointwise1, p + "conv_pointwise1.weight", kConv, {1, d, 2 * d}) &&
                    bind(ctx, w.conv_depthwise, p + "conv_depthwise.weight", kConv, {K, 1, d}) &&
                    bind(ctx, w.conv_pointwise2, p + "conv_pointwise2.weight", kConv, {1, d, d}) &&
                    bind(ctx, bn.weight, p + "conv_bn.weight", kF32, {d}) &&
                    bind(ctx, bn.bias, p + "conv_bn.bias", kF32, {d}) &&
                    bind(ctx, bn.mean, p + "conv_bn.running_mean", kF32, {d}) &&
                    bind(ctx, bn.var, p + "conv_bn.running_var", kF32, {d}) &&
                    bind(ctx, w.norm_ff2, p + "norm_ff2.weight", kF32, {d}) &&
                    bind(ctx, w.ff2_up, p + "ff2_up.weight", mt, {d, F}) &&
                    bind(ctx, w.ff2_down, p + "ff2_down.weight", mt, {F, d}) &&
                    bind(ctx, w.norm_post, p + "norm_post.weight", kF32, {d});
    return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status bind_weights(ggml_context * ctx, const MedAsrHParams & hp, MedAsrWeights & w,
                               std::vector<RawBatchNorm> & raw_bn) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Comes before n_layers is used to size the two per-layer vectors below.
    ORVI_ENGINE_TRY(check_layer_counts(ctx, kFamily, {hp.n_layers}));
    const int64_t d = hp.hidden, k = hp.sub_kernel, C = hp.sub_channels;
    const auto & mt = weight_matrix_types();
    // The shapes chain: dense_0 takes mel bins to d, conv_0 keeps d, conv_1 goes from d to C
    // channels, and dense_1 brings C back to d for the blocks.
    if (!bind(ctx, w.mel_filterbank, "frontend.mel_filterbank", kF32, {hp.num_mels, hp.n_fft / 2 + 1}) ||
        !bind(ctx, w.window, "frontend.window", kF32, {hp.win_length}) ||
        !bind(ctx, w.dense0_w, "enc.subsampling.dense_0.weight", mt, {hp.num_mel_bins, d}) ||
        !bind(ctx, w.dense0_b, "enc.subsampling.dense_0.bias", kF32, {d}) ||
        !bind(ctx, w.conv0_w, "enc.subsampling.conv_0.weight", kConv, {k, d, d}) ||
        !bind(ctx, w.conv0_b, "enc.subsampling.conv_0.bias", kF32, {d}) ||
        !bind(ctx, w.conv1_w, "enc.subsampling.conv_1.weight", kConv, {k, d, C}) ||
        !bind(ctx, w.conv1_b, "enc.subsampling.conv_1.bias", kF32, {C}) ||
        !bind(ctx, w.dense1_w, "enc.subsampling.dense_1.weight", mt, {C, d}) ||
        !bind(ctx, w.dense1_b, "enc.subsampling.dense_1.bias", kF32, {d}))
        return TRANSCRIBE_ERR_GGUF_LOAD;
    // Both vectors get their final size before the loop, so the references passed to
    // build_medasr_weights stay valid, and slots left from an earlier call are reset to null.
    w.layers.assign(static_cast<size_t>(hp.n_layers), {});
    raw_bn.assign(static_cast<size_t>(hp.n_layers), {});
    for (int32_t i = 0; i < hp.n_layers; ++i)
        ORVI_ENGINE_TRY(build_medasr_weights(ctx, hp, i, w.layers[static_cast<size_t>(i)], raw_bn[static_cast<size_t>(i)]));
    // The CTC projection is stored as a convolution of width 1 from d channels to vocab_size,
    // hence its three dimensions and the convolution types.
    const bool ok = bind(ctx, w.out_norm, "enc.out_norm.weight", kF32, {d}) &&
                    bind(ctx, w.ctc_w, "ctc.proj.weight", kConv, {1, d, hp.vocab_size}) &&
                    bind(ctx, w.ctc_b, "ctc.proj.bias", kF32, {hp.vocab_size});
    return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Rewrites the batch norm gamma * (x - mean) / sqrt(var + eps) + beta as x * scale + shift, one
// pair per channel. With gamma 2, beta 1, mean 3 and var 4, scale is about 1 and shift about -2,
// so x = 5 gives 3 either way.
transcribe_status fuse_batch_norm(const MedAsrHParams & hp, std::vector<RawBatchNorm> & raw_bn, MedAsrWeights & w) {
    // read_hparams lets n_layers be 0, but folding does not, so a model without blocks fails to
    // load at the latest here.
    if (hp.n_layers < 1 || hp.hidden < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (raw_bn.size() != static_cast<size_t>(hp.n_layers))
        return load_error("medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", raw_bn.size(),
                          hp.n_layers);
    const size_t d = static_cast<size_t>(hp.hidden);
    w.bn_scale.assign(raw_bn.size(), std::vector<float>(d, 0.0f));
    w.bn_shift.assign(raw_bn.size(), std::vector<float>(d, 0.0f));
    std::vector<float> gamma(d), beta(d), mean(d), var(d);
    for (size_t l = 0; l < raw_bn.size(); ++l) {
        const RawBatchNorm & bn = raw_bn[l];
        if (!bn.weight || !bn.bias || !bn.mean || !bn.var)
            return load_error("medasr fuse_batch_norm: missing raw BN tensor at layer %zu", l);
        // The four reads take d floats each, which matches the F32 {d} shape these tensors were
        // bound with.
        ggml_backend_tensor_get(bn.weight, gamma.data(), 0, d * sizeof(float));
        ggml_backend_tensor_get(bn.bias, beta.data(), 0, d * sizeof(float));
        ggml_backend_tensor_get(bn.mean, mean.data(), 0, d * sizeof(float));
        ggml_backend_tensor_get(bn.var, var.data(), 0, d * sizeof(float));
        for (size_t c = 0; c < d; ++c) {
            // The small constant keeps the divisor above zero: a channel with variance 0 and gamma
            // 1 gets a scale of about 316 instead of infinity.
            const float scale = gamma[c] / std::sqrt(var[c] + 1e-5f);
            w.bn_scale[l][c] = scale;
            w.bn_shift[l][c] = beta[c] - mean[c] * scale;
        }
    }
    // Drops only the pointers; the tensors belong to the weights context. A second call with the
    // emptied list fails the size check above.
    raw_bn.clear();
    return TRANSCRIBE_OK;
}

// The context and buffer are raw handles, so they need freeing by hand; the other members release
// themselves.
MedAsrModel::~MedAsrModel() { free_ctx_buffer(weights_ctx, weights_buffer); }

transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    return load_family<MedAsrModel>(ctx, params, out, load_steps);
}

}  // namespace transcribe::medasr
