// GigaAM loading: the keys and their checks, the weight table, the host copies of the head.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/int8_product.hpp"
#include "encoder_family.hpp"
#include "gguf_kv.hpp"
#include "gigaam.hpp"

namespace transcribe::gigaam {
namespace {

constexpr const char * kFamily = "gigaam";

const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
// Convolution kernels may be F32 or F16. The CTC head uses this list too, because its weight has
// the shape of a kernel of width 1; linear matrices take weight_matrix_types() instead.
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};

// Shapes are in ggml order, innermost dimension first: {d, ff} is a matrix that takes d inputs to
// ff outputs. The bool result lets callers chain calls, so the first mismatch ends the chain and
// leaves the later slots as they were.
bool bind(ggml_context * ctx, ggml_tensor *& slot, const std::string & name, const std::vector<ggml_type> & types,
          const std::vector<int64_t> & ne) {
    return bind_weight(ctx, slot, name, types, ne, kFamily);
}

// Sizes the front end and the graphs index with: zero would divide by zero or recurse without
// end in the FFT, a window longer than the FFT would write past its frame, and sizes beyond the
// caps would overflow the frame and filterbank arithmetic.
transcribe_status check_frontend(const GigaamHParams & hp) {
    if (hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1 || hp.num_mels < 1 || hp.n_fft > kMaxFftLength ||
        hp.num_mels > kMaxFftLength)
        return load_error("gigaam: frontend sizes invalid (n_fft=%d win_length=%d hop_length=%d num_mels=%d; each "
                          "must lie in 1..%d)",
                          hp.n_fft, hp.win_length, hp.hop_length, hp.num_mels, kMaxFftLength);
    if (hp.win_length > hp.n_fft)
        return load_error("gigaam: frontend win_length (%d) larger than n_fft (%d)", hp.win_length, hp.n_fft);
    // The mel bands are the input channels of the first subsampling convolution. bind_weights
    // sizes the filterbank by num_mels and that kernel by feat_in, so unequal values could pass
    // both shape checks and still not fit together.
    if (hp.num_mels != hp.feat_in)
        return load_error("gigaam: frontend num_mels (%d) != encoder.feat_in (%d)", hp.num_mels, hp.feat_in);
    return TRANSCRIBE_OK;
}

// 16 kHz input, timestamp level 4, no translation; the abort callback is asked.
void set_model_defaults(transcribe_model & model) {
    model.sample_rate = 16000;
    model.timestamp_level = 4;
    model.translate = false;
    model.features |= 1u << TRANSCRIBE_FEATURE_ABORT;
}

// Runs the load in the order its data needs: hyperparameters, then the weights whose shapes they
// give, then the host copies and the front end, which read the bound tensors, and last the
// repacking of the encoder matrices.
transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params, GigaamModel & m) {
    ORVI_ENGINE_TRY(begin_family_model(ctx, m, descriptor(), "gigaam-v3-e2e-rnnt", &set_model_defaults, m.tok, kFamily));
    ORVI_ENGINE_TRY(read_hparams(ctx.gguf, m.hparams));
    m.max_audio_ms = kMaxAudioMs;
    // bind_weights runs as a callback of the weight loader and reads m.hparams by reference, so
    // read_hparams must have filled and checked them by now.
    ORVI_ENGINE_TRY(load_gguf_weights(ctx, params, kFamily, m, m.weights_ctx, m.weights_buffer,
                                      [&](ggml_context * t) { return bind_weights(t, m.hparams, m.weights); }));
    ORVI_ENGINE_TRY(extract_decoder_weights(m.weights, m.hparams, m.host));
    frontend_init(m.frontend, m.hparams, m.weights);
    // The layers' linear matrices take the 8-bit product. The subsampling and the pointwise
    // convolutions are convolutions, and the head is decoded from its host copies.
    std::vector<ggml_tensor **> matrices;
    // Collects the addresses of the slots, eight per block, so 16 layers give 128 entries. They
    // point into m.weights.blocks, which must not be resized until repack_int8_matrices has
    // returned.
    for (GigaamBlockWeights & b : m.weights.blocks)
        for (ggml_tensor ** slot : {&b.ff1_linear1_w, &b.ff1_linear2_w, &b.linear_q_w, &b.linear_k_w, &b.linear_v_w,
                                    &b.linear_out_w, &b.ff2_linear1_w, &b.ff2_linear2_w})
            matrices.push_back(slot);
    return repack_int8_matrices(m.backend_set, matrices, kFamily, m.enc_matrices);
}

}  // namespace

// Reads the keys group by group and checks the values that later go into shapes and divisions. The
// head kind comes first because it decides which keys the file must have: a CTC file needs no
// predictor or joint keys.
transcribe_status read_hparams(const gguf_context * g, GigaamHParams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const char * f = kFamily;
    std::string kind;
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.gigaam.head_kind", f, kind));
    if (kind == "rnnt") hp.head_kind = kHeadRnnt;
    else if (kind == "ctc") hp.head_kind = kHeadCtc;
    else return load_error("gigaam: unsupported stt.gigaam.head_kind=%s", kind.c_str());
    const std::pair<const char *, int32_t *> enc[] = {
        {"stt.gigaam.encoder.n_layers", &hp.n_layers},
        {"stt.gigaam.encoder.d_model", &hp.d_model},
        {"stt.gigaam.encoder.n_heads", &hp.n_heads},
        {"stt.gigaam.encoder.d_ff", &hp.d_ff},
        {"stt.gigaam.encoder.conv_kernel", &hp.conv_kernel},
        {"stt.gigaam.encoder.subsampling_factor", &hp.subsampling_factor},
        {"stt.gigaam.encoder.subs_kernel_size", &hp.subs_kernel_size},
        {"stt.gigaam.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
        {"stt.gigaam.encoder.feat_in", &hp.feat_in}};
    for (const auto & [key, slot] : enc) ORVI_ENGINE_TRY(kv_require_i32(g, key, f, *slot));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.gigaam.encoder.self_attention_model", f, hp.self_attention_model));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.gigaam.encoder.conv_norm_type", f, hp.conv_norm_type));
    // n_heads is tested first, because a zero would make the remainder divide by zero. With
    // d_model 768, 16 heads get 48 values each, while 10 heads leave 8 over and are refused. A
    // d_model of 0 passes here and is stopped by the next check.
    if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0)
        return load_error("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model,
                          hp.n_heads);
    // Counts and widths size arrays and tensors; values of 2^31 and more read as negative.
    if (hp.n_layers < 0 || hp.d_model < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 || hp.subs_kernel_size < 1 ||
        hp.feat_in < 1)
        return load_error("gigaam: encoder hparams invalid (n_layers=%d d_model=%d d_ff=%d conv_kernel=%d "
                          "subs_kernel_size=%d feat_in=%d)",
                          hp.n_layers, hp.d_model, hp.d_ff, hp.conv_kernel, hp.subs_kernel_size, hp.feat_in);
    if (hp.self_attention_model != "rotary")
        return load_error("gigaam: unsupported self_attention_model=%s (expected rotary)",
                          hp.self_attention_model.c_str());
    // Each block binds conv.ln.weight and conv.ln.bias, the scale and offset of a layer norm, so
    // another norm type would not match those slots.
    if (hp.conv_norm_type != "layer_norm")
        return load_error("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());
    if (hp.head_kind == kHeadCtc) {
        ORVI_ENGINE_TRY(kv_require_i32(g, "stt.gigaam.head.feat_in", f, hp.head_feat_in));
        ORVI_ENGINE_TRY(kv_require_i32(g, "stt.gigaam.head.num_classes", f, hp.head_num_classes));
        // The CTC head works straight on the encoder output, and bind_weights takes its input
        // width from d_model, so the two must agree.
        if (hp.head_feat_in != hp.d_model)
            return load_error("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.head_feat_in, hp.d_model);
        if (hp.head_num_classes < 1)
            return load_error("gigaam: ctc head.num_classes (%d) must be positive", hp.head_num_classes);
    } else {
        ORVI_ENGINE_TRY(kv_require_i32(g, "stt.gigaam.predictor.hidden", f, hp.pred_hidden));
        ORVI_ENGINE_TRY(kv_require_i32(g, "stt.gigaam.predictor.n_layers", f, hp.pred_n_layers));
        ORVI_ENGINE_TRY(kv_require_i32(g, "stt.gigaam.predictor.vocab", f, hp.pred_vocab));
        ORVI_ENGINE_TRY(kv_require_i32(g, "stt.gigaam.joint.hidden", f, hp.joint_hidden));
        ORVI_ENGINE_TRY(kv_require_i32(g, "stt.gigaam.joint.num_classes", f, hp.joint_num_classes));
        ORVI_ENGINE_TRY(kv_require_string(g, "stt.gigaam.joint.activation", f, hp.joint_activation));
        // The embedding has one row per token and the joint one output per class over the same
        // vocabulary. Since they are equal from here on, the pred_vocab test below covers
        // joint_num_classes too.
        if (hp.joint_num_classes != hp.pred_vocab)
            return load_error("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab, hp.joint_num_classes);
        if (hp.pred_hidden < 1 || hp.pred_n_layers < 1 || hp.joint_hidden < 1 || hp.pred_vocab < 1)
            return load_error("gigaam: predictor hparams invalid (hidden=%d n_layers=%d vocab=%d joint.hidden=%d)",
                              hp.pred_hidden, hp.pred_n_layers, hp.pred_vocab, hp.joint_hidden);
    }
    ORVI_ENGINE_TRY(read_frontend_keys(g, f, hp));
    // A file without this key gets center = false, whereas mel_norm and the two clamp bounds are
    // required. check_frontend comes last because it compares num_mels with the encoder's feat_in.
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.frontend.center", f, false, hp.center));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.mel_norm", f, hp.mel_norm));
    ORVI_ENGINE_TRY(kv_require_f32(g, "stt.frontend.log_clamp_min", f, hp.log_clamp_min));
    ORVI_ENGINE_TRY(kv_require_f32(g, "stt.frontend.log_clamp_max", f, hp.log_clamp_max));
    return check_frontend(hp);
}

transcribe_status build_gigaam_weights(ggml_context * ctx, const GigaamHParams & hp, int32_t layer,
                                       GigaamBlockWeights & w) {
    const std::string p = "enc.blocks." + std::to_string(layer) + ".";
    // Widened to 64 bits, the type of ggml shapes, so that 2 * d below cannot overflow an int.
    const int64_t d = hp.d_model, ff = hp.d_ff, K = hp.conv_kernel;
    const auto & mt = weight_matrix_types();
    // The shapes show how the parts of a block join. Both feed-forward parts widen d to ff and
    // return to d. pointwise1 turns d channels into 2 * d, for example 768 into 1536, yet the
    // depthwise kernel {K, 1, d} filters d channels one by one, so the graph has to halve them in
    // between.
    const bool ok =
        bind(ctx, w.norm_ff1_w, p + "norm_ff1.weight", kF32, {d}) && bind(ctx, w.norm_ff1_b, p + "norm_ff1.bias", kF32, {d}) &&
        bind(ctx, w.ff1_linear1_w, p + "ff1.linear1.weight", mt, {d, ff}) &&
        bind(ctx, w.ff1_linear1_b, p + "ff1.linear1.bias", kF32, {ff}) &&
        bind(ctx, w.ff1_linear2_w, p + "ff1.linear2.weight", mt, {ff, d}) &&
        bind(ctx, w.ff1_linear2_b, p + "ff1.linear2.bias", kF32, {d}) &&
        bind(ctx, w.norm_conv_w, p + "norm_conv.weight", kF32, {d}) &&
        bind(ctx, w.norm_conv_b, p + "norm_conv.bias", kF32, {d}) &&
        bind(ctx, w.pointwise1_w, p + "conv.pointwise1.weight", kConv, {1, d, 2 * d}) &&
        bind(ctx, w.pointwise1_b, p + "conv.pointwise1.bias", kF32, {2 * d}) &&
        bind(ctx, w.depthwise_w, p + "conv.depthwise.weight", kConv, {K, 1, d}) &&
        bind(ctx, w.depthwise_b, p + "conv.depthwise.bias", kF32, {d}) &&
        bind(ctx, w.conv_ln_w, p + "conv.ln.weight", kF32, {d}) && bind(ctx, w.conv_ln_b, p + "conv.ln.bias", kF32, {d}) &&
        bind(ctx, w.pointwise2_w, p + "conv.pointwise2.weight", kConv, {1, d, d}) &&
        bind(ctx, w.pointwise2_b, p + "conv.pointwise2.bias", kF32, {d}) &&
        bind(ctx, w.norm_attn_w, p + "norm_attn.weight", kF32, {d}) &&
        bind(ctx, w.norm_attn_b, p + "norm_attn.bias", kF32, {d}) &&
        bind(ctx, w.linear_q_w, p + "attn.linear_q.weight", mt, {d, d}) &&
        bind(ctx, w.linear_q_b, p + "attn.linear_q.bias", kF32, {d}) &&
        bind(ctx, w.linear_k_w, p + "attn.linear_k.weight", mt, {d, d}) &&
        bind(ctx, w.linear_k_b, p + "attn.linear_k.bias", kF32, {d}) &&
        bind(ctx, w.linear_v_w, p + "attn.linear_v.weight", mt, {d, d}) &&
        bind(ctx, w.linear_v_b, p + "attn.linear_v.bias", kF32, {d}) &&
        bind(ctx, w.linear_out_w, p + "attn.linear_out.weight", mt, {d, d}) &&
        bind(ctx, w.linear_out_b, p + "attn.linear_out.bias", kF32, {d}) &&
        bind(ctx, w.norm_ff2_w, p + "norm_ff2.weight", kF32, {d}) && bind(ctx, w.norm_ff2_b, p + "norm_ff2.bias", kF32, {d}) &&
        bind(ctx, w.ff2_linear1_w, p + "ff2.linear1.weight", mt, {d, ff}) &&
        bind(ctx, w.ff2_linear1_b, p + "ff2.linear1.bias", kF32, {ff}) &&
        bind(ctx, w.ff2_linear2_w, p + "ff2.linear2.weight", mt, {ff, d}) &&
        bind(ctx, w.ff2_linear2_b, p + "ff2.linear2.bias", kF32, {d}) &&
        bind(ctx, w.norm_out_w, p + "norm_out.weight", kF32, {d}) && bind(ctx, w.norm_out_b, p + "norm_out.bias", kF32, {d});
    return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Binds the front end and subsampling, then the encoder blocks, then the head that head_kind
// selects. Slots of the other head are left alone, so code that uses the head must look at
// head_kind first.
transcribe_status bind_weights(ggml_context * ctx, const GigaamHParams & hp, GigaamWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t d = hp.d_model, S = hp.subs_kernel_size;
    // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins, so 320 points give 161 weights
    // per mel filter. The first convolution takes the mel bands as channels, so its kernel of S
    // steps slides along time alone.
    if (!bind(ctx, w.mel_filterbank, "frontend.mel_filterbank", kF32, {hp.n_fft / 2 + 1, hp.num_mels}) ||
        !bind(ctx, w.window, "frontend.window", kF32, {hp.win_length}) ||
        !bind(ctx, w.conv0_w, "enc.pre_encode.conv.0.weight", kConv, {S, hp.feat_in, d}) ||
        !bind(ctx, w.conv0_b, "enc.pre_encode.conv.0.bias", kF32, {d}) ||
        !bind(ctx, w.conv2_w, "enc.pre_encode.conv.2.weight", kConv, {S, d, d}) ||
        !bind(ctx, w.conv2_b, "enc.pre_encode.conv.2.bias", kF32, {d}))
        return TRANSCRIBE_ERR_GGUF_LOAD;
    // The count comes from the file and read_hparams refuses just negative values, so it is
    // checked before it sizes the vector below. Zero layers skip the loop.
    ORVI_ENGINE_TRY(check_layer_counts(ctx, "gigaam", {hp.n_layers}));
    w.blocks.assign(static_cast<size_t>(hp.n_layers), {});
    for (int32_t i = 0; i < hp.n_layers; ++i) ORVI_ENGINE_TRY(build_gigaam_weights(ctx, hp, i, w.blocks[static_cast<size_t>(i)]));
    const auto & mt = weight_matrix_types();
    if (hp.head_kind == kHeadCtc) {
        // Bound as a kernel of width 1: {1, d, classes} gives one score per class from the d
        // values of a single frame.
        const bool ok = bind(ctx, w.ctc_w, "head.ctc.weight", kConv, {1, d, hp.head_num_classes}) &&
                        bind(ctx, w.ctc_b, "head.ctc.bias", kF32, {hp.head_num_classes});
        return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t H = hp.pred_hidden, J = hp.joint_hidden;
    if (!bind(ctx, w.pred_embed, "pred.embed.weight", mt, {H, hp.pred_vocab})) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(check_layer_counts(ctx, "gigaam", {hp.pred_n_layers}));
    w.pred_layers.assign(static_cast<size_t>(hp.pred_n_layers), {});
    for (int32_t i = 0; i < hp.pred_n_layers; ++i) {
        const std::string p = "pred.lstm." + std::to_string(i) + ".";
        auto & l = w.pred_layers[static_cast<size_t>(i)];
        // An LSTM computes three gates and a cell candidate, four vectors of H values, stacked
        // here in one matrix. With H = 320, Wx and Wh each yield 1280 values and share one bias of
        // 1280. The input width is H throughout: layer 0 reads the embedding, a later layer the
        // output of the one below.
        if (!bind(ctx, l.wx, p + "Wx", mt, {H, 4 * H}) || !bind(ctx, l.wh, p + "Wh", mt, {H, 4 * H}) ||
            !bind(ctx, l.bias, p + "bias", kF32, {4 * H}))
            return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The joint network projects the encoder's d values and the predictor's H values to a common
    // width J, where they can be combined, then maps J to one score per class.
    const bool ok = bind(ctx, w.joint_enc_w, "joint.enc.weight", mt, {d, J}) &&
                    bind(ctx, w.joint_enc_b, "joint.enc.bias", kF32, {J}) &&
                    bind(ctx, w.joint_pred_w, "joint.pred.weight", mt, {H, J}) &&
                    bind(ctx, w.joint_pred_b, "joint.pred.bias", kF32, {J}) &&
                    bind(ctx, w.joint_out_w, "joint.out.weight", mt, {J, hp.joint_num_classes}) &&
                    bind(ctx, w.joint_out_b, "joint.out.bias", kF32, {hp.joint_num_classes});
    return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Reads a tensor from its backend's memory into plain host floats. out ends up empty when t is
// null or its type has no converter; as there is no status, emptiness is what a caller can test.
void tensor_to_host_f32(const ggml_tensor * t, std::vector<float> & out) {
    if (t == nullptr) {
        out.clear();
        return;
    }
    const int64_t n = ggml_nelements(t);
    out.assign(static_cast<size_t>(n), 0.0f);
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
        return;
    }
    const ggml_type_traits * traits = ggml_get_type_traits(t->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        engine_log(LOG_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", t->name, ggml_type_name(t->type));
        out.clear();
        return;
    }
    // ggml_nbytes gives the stored size, since block-quantised types have no whole number of bytes
    // per element: Q8_0 packs 32 values in 34 bytes, so 1280 values take 1360 bytes here and 5120
    // as floats.
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    traits->to_float(raw.data(), out.data(), n);
}

// Copies the head to the host, where it is decoded. The slots must be bound already, and the
// fields filled are those of the head in use.
transcribe_status extract_decoder_weights(const GigaamWeights & w, const GigaamHParams & hp, GigaamHostDecoder & out) {
    if (hp.head_kind == kHeadCtc) {
        tensor_to_host_f32(w.ctc_w, out.ctc_w);
        tensor_to_host_f32(w.ctc_b, out.ctc_b);
        return TRANSCRIBE_OK;
    }
    out.embed = host_matrix(w.pred_embed);
    // wx, wh and bias run in parallel: index i in each belongs to the LSTM layer bound from
    // pred.lstm.i.
    const size_t L = w.pred_layers.size();
    out.wx.resize(L);
    out.wh.resize(L);
    out.bias.resize(L);
    for (size_t i = 0; i < L; ++i) {
        out.wx[i] = host_matrix(w.pred_layers[i].wx);
        out.wh[i] = host_matrix(w.pred_layers[i].wh);
        tensor_to_host_f32(w.pred_layers[i].bias, out.bias[i]);
    }
    out.joint_enc_w = host_matrix(w.joint_enc_w);
    tensor_to_host_f32(w.joint_enc_b, out.joint_enc_b);
    out.joint_pred_w = host_matrix(w.joint_pred_w);
    tensor_to_host_f32(w.joint_pred_b, out.joint_pred_b);
    out.joint_out_w = host_matrix(w.joint_out_w);
    tensor_to_host_f32(w.joint_out_b, out.joint_out_b);
    return TRANSCRIBE_OK;
}

// The tensors that weights points to live in this context and buffer, so nothing may use them
// after this call.
GigaamModel::~GigaamModel() { free_ctx_buffer(weights_ctx, weights_buffer); }

transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    return load_family<GigaamModel>(ctx, params, out, load_steps);
}

}  // namespace transcribe::gigaam
