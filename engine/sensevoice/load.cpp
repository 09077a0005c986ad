// SenseVoice loading: the keys and their checks, the weight table, the front end.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/int8_product.hpp"
#include "encoder_family.hpp"
#include "gguf_kv.hpp"
#include "sensevoice.hpp"

namespace transcribe::sensevoice {
namespace {

// Builds a ready model from a GGUF file in a fixed order: tokenizer, settings, weights, repacked
// matrices, then the filter-bank front end. Each step uses what an earlier one left in the model:
// the token count sizes the output head, the checked settings give the tensor shapes, and the
// loaded weights supply the front end's normalisation vectors. Settings are checked before any
// tensor is bound, so a file that asks for an unsupported variant is refused with a message of its
// own. The first failing step ends the load with its status.
constexpr const char * kFamily = "sensevoice";

// The list is built on first use and lives until the program ends, so callers may hold the
// reference.
const std::vector<ggml_type> & f32_only() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32};
    return t;
}

// Binds one tensor into slot; false (after check_weight_tensor's message) when it does not fit.
bool bind(ggml_context * ctx, ggml_tensor *& slot, const std::string & name, const std::vector<ggml_type> & types,
          const std::vector<int64_t> & ne, const char * family) {
    return bind_weight(ctx, slot, name, types, ne, family);
}

transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params, SenseVoiceModel & m) {
    ORVI_ENGINE_TRY(begin_family_model(ctx, m, descriptor(), "sensevoice-small", &set_model_defaults, m.tok, kFamily));
    SenseVoiceHParams & hp = m.hparams;
    ORVI_ENGINE_TRY(read_hparams(ctx.gguf, hp));
    // The vocabulary size comes from the tokenizer, not from a key. It must be set before the
    // weights are built, since the shape of the output head depends on it.
    hp.vocab_size = static_cast<int32_t>(m.tok.tokens.size());
    m.max_audio_ms = kMaxAudioMs;
    ORVI_ENGINE_TRY(load_gguf_weights(ctx, params, kFamily, m, m.weights_ctx, m.weights_buffer,
                                      [&](ggml_context * t) { return build_sensevoice_weights(t, hp, m.weights); }));
    // The encoder's and the head's Q8_0 and Q4_0 matrices take the 8-bit product.
    std::vector<ggml_tensor **> matrices{&m.weights.ctc_w};
    // Addresses of the slots are collected, not the tensors, so encoders and tp_encoders must not
    // be resized until the repacking is done.
    append_sanm_matrix_slots(m.weights.encoders0, matrices);
    for (auto * layers : {&m.weights.encoders, &m.weights.tp_encoders})
        for (SanmLayerWeights & l : *layers) append_sanm_matrix_slots(l, matrices);
    ORVI_ENGINE_TRY(repack_int8_matrices(m.backend_set, matrices, kFamily, m.matrices));

    FbankFrontendConfig fc;
    fc.num_mels = hp.num_mels;
    fc.sample_rate = hp.sample_rate;
    fc.win_length = hp.win_length;
    fc.hop_length = hp.hop_length;
    fc.lfr_m = hp.lfr_m;
    fc.lfr_n = hp.lfr_n;
    fc.out_dim = hp.d_input;
    fc.upscale_samples = hp.upscale_samples;
    fc.apply_cmvn = true;
    // The vectors are sized before the copy, which writes straight into them. Their length matches
    // the tensors because both were bound with d_input elements.
    fc.cmvn_shift.resize(static_cast<size_t>(hp.d_input));
    fc.cmvn_scale.resize(static_cast<size_t>(hp.d_input));
    // The weights may sit in backend memory, so they are fetched with a backend call, and only
    // after the weight load has filled them.
    ggml_backend_tensor_get(m.weights.cmvn_shift, fc.cmvn_shift.data(), 0, fc.cmvn_shift.size() * sizeof(float));
    ggml_backend_tensor_get(m.weights.cmvn_scale, fc.cmvn_scale.data(), 0, fc.cmvn_scale.size() * sizeof(float));
    // The front end is created in place first and then set up; fc is moved into init and must not
    // be read afterwards.
    m.frontend.emplace();
    return m.frontend->init(std::move(fc)) == TRANSCRIBE_OK
               ? TRANSCRIBE_OK
               : load_error("sensevoice: filter-bank front end refused its settings");
}

}  // namespace

// Fills in what holds for the family before the file's own settings are read. The feature bits are
// OR-ed in, so bits already set on the model stay.
void set_model_defaults(transcribe_model & model) {
    model.sample_rate = 16000;
    model.timestamp_level = 0;
    model.translate = false;
    model.features |= (uint64_t{1} << TRANSCRIBE_FEATURE_ABORT) | (uint64_t{1} << TRANSCRIBE_FEATURE_ITN);
}

// Reads the keys first and checks them as a group afterwards, so on failure hp may be partly
// filled and should be discarded. vocab_size is not set here; load_steps adds it.
transcribe_status read_hparams(const gguf_context * g, SenseVoiceHParams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const char * f = kFamily;
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.sensevoice.encoder.n_blocks", f, hp.n_blocks));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.sensevoice.encoder.tp_blocks", f, hp.tp_blocks));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.sensevoice.encoder.d_model", f, hp.d_model));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.sensevoice.encoder.d_input", f, hp.d_input));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.sensevoice.encoder.n_heads", f, hp.n_heads));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.sensevoice.encoder.d_ff", f, hp.d_ff));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.sensevoice.encoder.kernel_size", f, hp.kernel_size));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.sensevoice.encoder.sanm_shift", f, hp.sanm_shift));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.sensevoice.encoder.attention_type", f, hp.attention_type));
    // Keys read as optional fall back to the value given in the call, here true, when the file
    // lacks them.
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.sensevoice.encoder.normalize_before", f, true, hp.normalize_before));
    // One table serves twice: it reads each query row into hp through the pointer and later names
    // the key in the range check. A new query row added here gets both.
    const std::pair<const char *, int32_t *> rows[] = {
        {"stt.sensevoice.special.lang_auto", &hp.lang_auto}, {"stt.sensevoice.special.lang_zh", &hp.lang_zh},
        {"stt.sensevoice.special.lang_en", &hp.lang_en},     {"stt.sensevoice.special.lang_yue", &hp.lang_yue},
        {"stt.sensevoice.special.lang_ja", &hp.lang_ja},     {"stt.sensevoice.special.lang_ko", &hp.lang_ko},
        {"stt.sensevoice.special.lang_nospeech", &hp.lang_nospeech},
        {"stt.sensevoice.special.withitn", &hp.withitn},     {"stt.sensevoice.special.woitn", &hp.woitn}};
    for (const auto & [key, slot] : rows) ORVI_ENGINE_TRY(kv_require_i32(g, key, f, *slot));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.type", f, hp.frontend_type));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.num_mels", f, hp.num_mels));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.sample_rate", f, hp.sample_rate));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.n_fft", f, hp.n_fft));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.win_length", f, hp.win_length));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.hop_length", f, hp.hop_length));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.window", f, hp.window));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.normalize", f, hp.normalize));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.fbank_style", f, hp.fbank_style));
    ORVI_ENGINE_TRY(kv_require_f32(g, "stt.frontend.dither", f, hp.dither));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.frontend.upscale_samples", f, true, hp.upscale_samples));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.frontend.snip_edges", f, true, hp.snip_edges));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.lfr_m", f, hp.lfr_m));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.lfr_n", f, hp.lfr_n));

    // n_blocks includes the separate first layer, so the minimum of 2 leaves at least one layer
    // for the main stack. tp_blocks may be zero. An odd kernel has a centre, so it reaches equally
    // far to both sides of a frame.
    if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model <= 0 || hp.d_input <= 0 || hp.n_heads <= 0 ||
        hp.d_ff <= 0 || hp.kernel_size <= 0 || hp.kernel_size % 2 == 0)
        return load_error("sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
                          "n_heads=%d d_ff=%d kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
                          hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
    // Heads split d_model evenly: 512 over 4 heads gives 128 each, while 510 would leave a
    // remainder and is refused. n_heads is known to be positive by now, so the division is
    // defined.
    if (hp.d_model % hp.n_heads != 0)
        return load_error("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0 ||
        hp.lfr_m <= 0 || hp.lfr_n <= 0)
        return load_error("sensevoice: frontend dimensions must be positive");
    // Stacking joins lfr_m frames of num_mels values into one encoder row, so 80 mels and 7 frames
    // need d_input = 560. The product is taken in 64 bits so that large values from the file
    // cannot wrap into a false match.
    const int64_t stacked = static_cast<int64_t>(hp.num_mels) * hp.lfr_m;
    if (hp.d_input != stacked)
        return load_error("sensevoice: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld",
                          hp.d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
    // From here on the text settings are compared exactly, case included. A variant that is not
    // implemented stops the load instead of running with features the weights were not trained on.
    if (hp.attention_type != "sanm")
        return load_error("sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                          hp.attention_type.c_str());
    if (hp.frontend_type != "kaldi_fbank_lfr")
        return load_error("sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                          hp.frontend_type.c_str());
    if (hp.window != "hamming")
        return load_error("sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)",
                          hp.window.c_str());
    if (hp.normalize != "per_feature")
        return load_error("sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                          hp.normalize.c_str());
    if (hp.fbank_style != "kaldi_htk")
        return load_error("sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                          hp.fbank_style.c_str());
    // A query row outside the table would make ggml_get_rows read past it.
    for (const auto & [key, slot] : rows)
        if (*slot < 0 || *slot >= kQueryRows)
            return load_error("sensevoice: query row %s = %d is outside the %d-row query table", key, *slot,
                              kQueryRows);
    return TRANSCRIBE_OK;
}

// Binds each tensor by name and expected shape into w. On failure some slots may already be bound,
// so w is usable only after an OK status. The settings must have passed read_hparams and
// vocab_size must be set.
transcribe_status build_sensevoice_weights(ggml_context * ctx, const SenseVoiceHParams & hp, SenseVoiceWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The layer counts come from the file and size the vectors below, so they are checked first.
    ORVI_ENGINE_TRY(check_layer_counts(ctx, kFamily, {hp.n_blocks, hp.tp_blocks}));
    if (hp.vocab_size <= 0)
        return load_error("sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                          hp.vocab_size);
    const char * f = kFamily;
    const auto & f32 = f32_only();
    const int64_t din = hp.d_input, d = hp.d_model, ff = hp.d_ff, k = hp.kernel_size;
    // The chain stops at the first tensor that does not fit, so later ones are not looked up.
    if (!bind(ctx, w.cmvn_shift, "frontend.cmvn.shift", f32, {din}, f) ||
        !bind(ctx, w.cmvn_scale, "frontend.cmvn.scale", f32, {din}, f) ||
        !bind(ctx, w.embed, "enc.embed.weight", f32, {din, kQueryRows}, f))
        return TRANSCRIBE_ERR_GGUF_LOAD;
    // This layer alone maps d_input to d_model; the others keep d_model on both sides, which is
    // why it has a slot of its own.
    ORVI_ENGINE_TRY(build_sanm_layer_weights(ctx, "enc.encoders0.0", din, d, ff, k, w.encoders0, f));
    // The separate first layer takes one block off the count: n_blocks = 50 gives 49 entries,
    // named enc.encoders.0 to enc.encoders.48. Assigning the full size up front also clears slots
    // from an earlier call.
    w.encoders.assign(static_cast<size_t>(hp.n_blocks - 1), {});
    for (size_t i = 0; i < w.encoders.size(); ++i)
        ORVI_ENGINE_TRY(build_sanm_layer_weights(ctx, "enc.encoders." + std::to_string(i), d, d, ff, k,
                                                 w.encoders[i], f));
    if (!bind(ctx, w.after_norm_w, "enc.after_norm.weight", f32, {d}, f) ||
        !bind(ctx, w.after_norm_b, "enc.after_norm.bias", f32, {d}, f))
        return TRANSCRIBE_ERR_GGUF_LOAD;
    // With tp_blocks = 0 the vector is empty and the loop does nothing, yet the tp_norm tensors
    // below are still required.
    w.tp_encoders.assign(static_cast<size_t>(hp.tp_blocks), {});
    for (size_t i = 0; i < w.tp_encoders.size(); ++i)
        ORVI_ENGINE_TRY(build_sanm_layer_weights(ctx, "enc.tp_encoders." + std::to_string(i), d, d, ff, k,
                                                 w.tp_encoders[i], f));
    // Only the head's matrix may have a type other than F32; its bias and the norms may not. ggml
    // puts the row length first, so {d, vocab_size} means one row of d weights for each token.
    if (!bind(ctx, w.tp_norm_w, "enc.tp_norm.weight", f32, {d}, f) ||
        !bind(ctx, w.tp_norm_b, "enc.tp_norm.bias", f32, {d}, f) ||
        !bind(ctx, w.ctc_w, "ctc.head.weight", weight_matrix_types(), {d, hp.vocab_size}, f) ||
        !bind(ctx, w.ctc_b, "ctc.head.bias", f32, {hp.vocab_size}, f))
        return TRANSCRIBE_ERR_GGUF_LOAD;
    return TRANSCRIBE_OK;
}

SenseVoiceModel::~SenseVoiceModel() { free_ctx_buffer(weights_ctx, weights_buffer); }

// Passes load_steps as the callback, so the steps above stay free of creating the model and
// handing it out.
transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    return load_family<SenseVoiceModel>(ctx, params, out, load_steps);
}

}  // namespace transcribe::sensevoice
