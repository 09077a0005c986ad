// Canary family: hyperparameters, special and language tokens, weight binding and load.
#include "api.hpp"
#include "backend.hpp"
#include "canary/canary.hpp"
#include "gguf_kv.hpp"

#include <ggml-alloc.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>

namespace transcribe::canary {
namespace {

constexpr const char * kFamily = "canary";

transcribe_status fail(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
transcribe_status fail(const char * fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    format_line(buf, fmt, args);
    va_end(args);
    engine_log(LOG_ERROR, "%s", buf);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

#define CANARY_TRY(expr)                          \
    do {                                          \
        const transcribe_status st_ = (expr);     \
        if (st_ != TRANSCRIBE_OK) return st_;     \
    } while (0)

transcribe_status req_int(const gguf_context * g, const char * key, int32_t & out) {
    uint32_t v = 0;
    CANARY_TRY(kv_require_u32(g, key, kFamily, v));
    out = static_cast<int32_t>(v);
    return TRANSCRIBE_OK;
}

transcribe_status special(const gguf_context * g, const char * name, bool required, int32_t & out) {
    const std::string key = std::string("stt.canary.special.") + name;
    int32_t v = -1;
    const int found = kv_find_int(g, key.c_str(), v);
    if (found == KV_WRONG_TYPE)
        return required ? fail("%s: special-token KV %s has wrong type", kFamily, key.c_str())
                        : fail("%s: optional special-token KV %s has wrong type", kFamily, key.c_str());
    if (found == KV_ABSENT) {
        if (required) return fail("%s: required special-token KV missing: %s", kFamily, key.c_str());
        out = -1;
        return TRANSCRIBE_OK;
    }
    out = v;
    return TRANSCRIBE_OK;
}

void free_ctx(ggml_context *& ctx, ggml_backend_buffer_t & buffer) {
    release_backend_buffer(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

const std::vector<ggml_type> kN = {GGML_TYPE_F32};
const std::vector<ggml_type> kW = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kL = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                   GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                   GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

struct Binder {
    ggml_context * ctx;
    bool ok = true;
    ggml_tensor * bind(const std::string & name, const std::vector<ggml_type> & types, const std::vector<int64_t> & ne) {
        if (!ok) return nullptr;
        ggml_tensor * t = check_weight_tensor(ctx, name.c_str(), types, ne, kFamily);
        if (t == nullptr) ok = false;
        return t;
    }
};

transcribe_status fold_conv_batchnorm(CanaryModel & m) {
    return fold_conformer_batch_norm(m.weights.enc_layers, m.hparams.enc_d_model, m.backend_set, &m.bn_ctx,
                                     &m.bn_buffer);
}

transcribe_status collect_pointwise_weights(CanaryModel & m) {
    return promote_conformer_pointwise(m.weights.enc_layers, m.backend_set, kFamily, &m.promo_ctx, &m.promo_buffer);
}

transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params, CanaryModel & m) {
    m.descriptor = &descriptor();
    m.variant = ctx.variant.empty() ? "canary" : ctx.variant;
    m.backend_name.clear();
    m.sample_rate = 16000;
    m.translate = true;
    m.timestamp_level = 0;
    m.features |= (1u << TRANSCRIBE_FEATURE_ABORT) | (1u << TRANSCRIBE_FEATURE_PNC);
    set_model_languages(m, {});
    CANARY_TRY(read_capability_flags(ctx.gguf, m));
    CANARY_TRY(read_language_lists(ctx.gguf, m));
    CANARY_TRY(m.tok.load(ctx.gguf));
    CanaryHParams & hp = m.hparams;
    CANARY_TRY(read_hparams(ctx.gguf, hp));

    m.max_audio_fixed = true;
    if (hp.pos_emb_max_len >= 1 && hp.subsampling_factor >= 1 && hp.hop_length >= 1 && hp.sample_rate >= 1)
        m.max_audio_ms = static_cast<int64_t>(hp.pos_emb_max_len) * hp.subsampling_factor * hp.hop_length * 1000 /
                         hp.sample_rate;
    else
        m.max_audio_ms = 0;
    m.has_context_limit = true;
    m.n_ctx_max = hp.max_position;
    m.kv_elements_per_token = 2LL * hp.dec_n_layers * hp.dec_d_model;

    const int32_t n_tok = static_cast<int32_t>(m.tok.tokens.size());
    if (n_tok >= 1 && n_tok != hp.vocab_size)
        return fail("canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", n_tok, hp.vocab_size);
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id >= 0 ? m.tok.eos_id : hp.endoftext_id;
    if (hp.eos_id < 0)
        return fail("canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF");

    MelFrontendConfig fc;
    fc.sample_rate = hp.sample_rate;
    fc.num_mels = hp.num_mels;
    fc.n_fft = hp.n_fft;
    fc.win_length = hp.win_length;
    fc.hop_length = hp.hop_length;
    fc.pre_emphasis = hp.pre_emphasis;
    fc.f_min = hp.f_min;
    fc.f_max = hp.f_max;
    fc.pad_mode = hp.pad_mode;
    fc.window = "hann_symmetric";
    fc.normalize = "per_feature";
    const size_t n_bins = static_cast<size_t>(hp.n_fft / 2 + 1);
    int r = read_host_f32_tensor(ctx.gguf, ctx.path, "frontend.mel_filterbank", n_bins * hp.num_mels, kFamily,
                                 fc.mel_filterbank);
    if (r != HOST_READ_OK && r != HOST_READ_ABSENT) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (r == HOST_READ_ABSENT) fc.mel_filterbank.clear();
    r = read_host_f32_tensor(ctx.gguf, ctx.path, "frontend.window", static_cast<size_t>(hp.win_length), kFamily,
                             fc.window_values);
    if (r != HOST_READ_OK && r != HOST_READ_ABSENT) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (r == HOST_READ_ABSENT) fc.window_values.clear();
    m.frontend.reset();
    m.frontend.emplace();
    if (m.frontend->init(fc) != TRANSCRIBE_OK) return fail("canary: front-end settings are not usable");

    gguf_init_params gp{};
    gp.no_alloc = true;
    gp.ctx = &m.weights_ctx;
    gguf_context * second = gguf_init_from_file(ctx.path.c_str(), gp);
    if (second == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    struct GgufCloser {
        gguf_context * g;
        ~GgufCloser() { gguf_free(g); }
    } closer{second};
    CANARY_TRY(build_canary_weights(m.weights_ctx, hp, m.weights));
    CANARY_TRY(select_backend(params.backend, params.gpu_device, kFamily, m.backend_set));
    m.primary_backend = m.backend_set.primary;
    m.backend_name = m.primary_backend != nullptr ? ggml_backend_name(m.primary_backend) : "";
    m.weights_buffer = ggml_backend_alloc_ctx_tensors(m.weights_ctx, m.primary_backend);
    if (m.weights_buffer == nullptr) return fail("canary: ggml_backend_alloc_ctx_tensors failed");
    ggml_backend_buffer_set_usage(m.weights_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    CANARY_TRY(load_tensor_data(ctx.path, second, m.weights_ctx, kFamily));
    CANARY_TRY(fold_conv_batchnorm(m));
    return collect_pointwise_weights(m);
}

}  // namespace

CanaryModel::~CanaryModel() {
    free_ctx(bn_ctx, bn_buffer);
    free_ctx(promo_ctx, promo_buffer);
    free_ctx(weights_ctx, weights_buffer);
}

transcribe_status read_hparams(const gguf_context * g, CanaryHParams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    CANARY_TRY(req_int(g, "stt.canary.encoder.n_layers", hp.enc_n_layers));
    CANARY_TRY(req_int(g, "stt.canary.encoder.d_model", hp.enc_d_model));
    CANARY_TRY(req_int(g, "stt.canary.encoder.n_heads", hp.enc_n_heads));
    CANARY_TRY(req_int(g, "stt.canary.encoder.d_ff", hp.enc_d_ff));
    CANARY_TRY(req_int(g, "stt.canary.encoder.conv_kernel", hp.enc_conv_kernel));
    CANARY_TRY(req_int(g, "stt.canary.encoder.subsampling_factor", hp.subsampling_factor));
    CANARY_TRY(req_int(g, "stt.canary.encoder.subsampling_channels", hp.subsampling_channels));
    CANARY_TRY(req_int(g, "stt.canary.encoder.pos_emb_max_len", hp.pos_emb_max_len));
    CANARY_TRY(kv_optional_bool(g, "stt.canary.encoder.use_bias", kFamily, false, hp.enc_use_bias));
    CANARY_TRY(req_int(g, "stt.canary.decoder.n_layers", hp.dec_n_layers));
    CANARY_TRY(req_int(g, "stt.canary.decoder.d_model", hp.dec_d_model));
    CANARY_TRY(req_int(g, "stt.canary.decoder.n_heads", hp.dec_n_heads));
    CANARY_TRY(req_int(g, "stt.canary.decoder.d_ff", hp.dec_d_ff));
    CANARY_TRY(req_int(g, "stt.canary.decoder.max_position", hp.max_position));
    CANARY_TRY(req_int(g, "stt.canary.decoder.vocab_size", hp.vocab_size));
    CANARY_TRY(kv_require_string(g, "stt.canary.decoder.activation", kFamily, hp.activation));
    CANARY_TRY(kv_optional_bool(g, "stt.canary.decoder.pre_ln", kFamily, true, hp.pre_ln));
    CANARY_TRY(kv_optional_bool(g, "stt.canary.decoder.learn_positional_encodings", kFamily, false, hp.learn_pos));
    CANARY_TRY(kv_optional_bool(g, "stt.canary.decoder.encoder_decoder_proj", kFamily, false, hp.encoder_decoder_proj));
    CANARY_TRY(kv_require_string(g, "stt.canary.tokenizer.prompt_format", kFamily, hp.prompt_format));
    CANARY_TRY(kv_optional_bool(g, "stt.canary.tokenizer.single_sp", kFamily, false, hp.single_sp));

    CANARY_TRY(special(g, "startoftranscript_id", true, hp.startoftranscript_id));
    CANARY_TRY(special(g, "endoftext_id", true, hp.endoftext_id));
    CANARY_TRY(special(g, "pad_id", true, hp.pad_id));
    const std::pair<const char *, int32_t *> optional[] = {
        {"startofcontext_id", &hp.startofcontext_id}, {"nospeech_id", &hp.nospeech_id},
        {"pnc_id", &hp.pnc_id},                       {"nopnc_id", &hp.nopnc_id},
        {"itn_id", &hp.itn_id},                       {"noitn_id", &hp.noitn_id},
        {"timestamp_id", &hp.timestamp_id},           {"notimestamp_id", &hp.notimestamp_id},
        {"diarize_id", &hp.diarize_id},               {"nodiarize_id", &hp.nodiarize_id},
        {"spkchange_id", &hp.spkchange_id},           {"audioseparator_id", &hp.audioseparator_id},
        {"transcribe_id", &hp.transcribe_id},         {"translate_id", &hp.translate_id}};
    for (const auto & [name, slot] : optional) CANARY_TRY(special(g, name, false, *slot));

    std::vector<std::string> codes, list;
    if (kv_get_string_array(g, "stt.canary.tokenizer.lang_codes", list) == KV_FOUND) codes = list;
    list.clear();
    if (kv_get_string_array(g, "general.languages", list) == KV_FOUND) codes.insert(codes.end(), list.begin(), list.end());
    hp.languages.clear();
    for (const std::string & code : codes) {
        bool seen = false;
        for (const auto & e : hp.languages) seen = seen || e.first == code;
        if (seen) continue;
        const std::string key = "stt.canary.special.lang." + code + "_id";
        int32_t id = -1;
        const int found = kv_find_int(g, key.c_str(), id);
        if (found == KV_WRONG_TYPE) return fail("%s: %s wrong type", kFamily, key.c_str());
        if (found == KV_FOUND) hp.languages.emplace_back(code, id);
    }
    hp.pairs.clear();
    if (kv_get_string_array(g, "stt.translation.pairs", hp.pairs) == KV_WRONG_TYPE)
        return fail("%s: stt.translation.pairs wrong type", kFamily);

    CANARY_TRY(kv_require_string(g, "stt.frontend.type", kFamily, hp.frontend_type));
    CANARY_TRY(req_int(g, "stt.frontend.num_mels", hp.num_mels));
    CANARY_TRY(req_int(g, "stt.frontend.sample_rate", hp.sample_rate));
    CANARY_TRY(req_int(g, "stt.frontend.n_fft", hp.n_fft));
    CANARY_TRY(req_int(g, "stt.frontend.win_length", hp.win_length));
    CANARY_TRY(req_int(g, "stt.frontend.hop_length", hp.hop_length));
    CANARY_TRY(kv_require_string(g, "stt.frontend.window", kFamily, hp.window));
    CANARY_TRY(kv_require_string(g, "stt.frontend.normalize", kFamily, hp.normalize));
    CANARY_TRY(kv_require_f32(g, "stt.frontend.dither", kFamily, hp.dither));
    CANARY_TRY(kv_require_f32(g, "stt.frontend.pre_emphasis", kFamily, hp.pre_emphasis));
    CANARY_TRY(kv_require_f32(g, "stt.frontend.f_min", kFamily, hp.f_min));
    CANARY_TRY(kv_require_f32(g, "stt.frontend.f_max", kFamily, hp.f_max));
    CANARY_TRY(kv_optional_string(g, "stt.frontend.pad_mode", kFamily, "reflect", hp.pad_mode));

    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_d_ff <= 0 ||
        hp.enc_conv_kernel <= 0 || hp.subsampling_factor <= 0 || hp.subsampling_channels <= 0)
        return fail("canary: encoder hparams must be positive");
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return fail("canary: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_d_ff <= 0 ||
        hp.max_position <= 0 || hp.vocab_size <= 0)
        return fail("canary: decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return fail("canary: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish")
        return fail("canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                    hp.activation.c_str());
    if (hp.frontend_type != "mel") return fail("canary: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    if (hp.window != "hann") return fail("canary: unsupported frontend window \"%s\" (only \"hann\")", hp.window.c_str());
    if (hp.normalize != "per_feature") return fail("canary: unsupported frontend normalize \"%s\"", hp.normalize.c_str());
    if (hp.n_fft <= 0 || (hp.n_fft & (hp.n_fft - 1)) != 0)
        return fail("canary: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
        return fail("canary: unsupported frontend pad_mode \"%s\"", hp.pad_mode.c_str());
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2")
        return fail("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")", hp.prompt_format.c_str());
    // Without the projection the encoder output feeds the decoder as it is.
    if (!hp.encoder_decoder_proj && hp.enc_d_model != hp.dec_d_model)
        return fail("canary: encoder d_model (%d) != decoder d_model (%d) and the model has no encoder_decoder_proj",
                    hp.enc_d_model, hp.dec_d_model);
    return TRANSCRIBE_OK;
}

transcribe_status build_canary_weights(ggml_context * ctx, const CanaryHParams & hp, CanaryWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    Binder b{ctx};
    const int64_t d = hp.enc_d_model, h = d / hp.enc_n_heads, H = hp.enc_n_heads, f = hp.enc_d_ff;
    const int64_t K = hp.enc_conv_kernel, C = hp.subsampling_channels, D = hp.dec_d_model, F = hp.dec_d_ff;
    const int64_t V = hp.vocab_size, P = hp.max_position;
    SubsamplingWeights & pe = w.pre_encode;
    pe.conv0_w = b.bind("enc.pre_encode.conv.0.weight", kW, {3, 3, 1, C});
    pe.conv0_b = b.bind("enc.pre_encode.conv.0.bias", kN, {C});
    pe.conv2_w = b.bind("enc.pre_encode.conv.2.weight", kW, {3, 3, 1, C});
    pe.conv2_b = b.bind("enc.pre_encode.conv.2.bias", kN, {C});
    pe.conv3_w = b.bind("enc.pre_encode.conv.3.weight", kW, {1, 1, C, C});
    pe.conv3_b = b.bind("enc.pre_encode.conv.3.bias", kN, {C});
    pe.conv5_w = b.bind("enc.pre_encode.conv.5.weight", kW, {3, 3, 1, C});
    pe.conv5_b = b.bind("enc.pre_encode.conv.5.bias", kN, {C});
    pe.conv6_w = b.bind("enc.pre_encode.conv.6.weight", kW, {1, 1, C, C});
    pe.conv6_b = b.bind("enc.pre_encode.conv.6.bias", kN, {C});
    pe.out_w = b.bind("enc.pre_encode.out.weight", kL, {C * (hp.num_mels / hp.subsampling_factor), d});
    pe.out_b = b.bind("enc.pre_encode.out.bias", kN, {d});
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), ConformerLayerWeights{});
    for (int32_t i = 0; i < hp.enc_n_layers && b.ok; ++i) {
        ConformerLayerWeights & l = w.enc_layers[static_cast<size_t>(i)];
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        auto vec = [&](const char * n, int64_t len) { return b.bind(p + n, kN, {len}); };
        auto mat = [&](const char * n, std::vector<int64_t> ne) { return b.bind(p + n, kL, ne); };
        l.norm_ff1_w = vec("norm_ff1.weight", d);
        l.norm_ff1_b = vec("norm_ff1.bias", d);
        l.ff1_linear1_w = mat("ff1.linear1.weight", {d, f});
        l.ff1_linear1_b = vec("ff1.linear1.bias", f);
        l.ff1_linear2_w = mat("ff1.linear2.weight", {f, d});
        l.ff1_linear2_b = vec("ff1.linear2.bias", d);
        l.norm_attn_w = vec("norm_attn.weight", d);
        l.norm_attn_b = vec("norm_attn.bias", d);
        l.linear_q_w = mat("attn.linear_q.weight", {d, d});
        l.linear_q_b = vec("attn.linear_q.bias", d);
        l.linear_k_w = mat("attn.linear_k.weight", {d, d});
        l.linear_k_b = vec("attn.linear_k.bias", d);
        l.linear_v_w = mat("attn.linear_v.weight", {d, d});
        l.linear_v_b = vec("attn.linear_v.bias", d);
        l.linear_out_w = mat("attn.linear_out.weight", {d, d});
        l.linear_out_b = vec("attn.linear_out.bias", d);
        l.linear_pos_w = mat("attn.linear_pos.weight", {d, d});
        l.pos_bias_u = b.bind(p + "attn.pos_bias_u", kN, {h, H});
        l.pos_bias_v = b.bind(p + "attn.pos_bias_v", kN, {h, H});
        l.norm_conv_w = vec("norm_conv.weight", d);
        l.norm_conv_b = vec("norm_conv.bias", d);
        l.pointwise1_w = b.bind(p + "conv.pointwise1.weight", kW, {1, d, 2 * d});
        l.pointwise1_b = vec("conv.pointwise1.bias", 2 * d);
        l.depthwise_w = b.bind(p + "conv.depthwise.weight", kW, {K, 1, d});
        l.depthwise_b = vec("conv.depthwise.bias", d);
        l.pointwise2_w = b.bind(p + "conv.pointwise2.weight", kW, {1, d, d});
        l.pointwise2_b = vec("conv.pointwise2.bias", d);
        l.bn_w = vec("conv.bn.weight", d);
        l.bn_b = vec("conv.bn.bias", d);
        l.bn_mean = vec("conv.bn.running_mean", d);
        l.bn_var = vec("conv.bn.running_var", d);
        l.norm_ff2_w = vec("norm_ff2.weight", d);
        l.norm_ff2_b = vec("norm_ff2.bias", d);
        l.ff2_linear1_w = mat("ff2.linear1.weight", {d, f});
        l.ff2_linear1_b = vec("ff2.linear1.bias", f);
        l.ff2_linear2_w = mat("ff2.linear2.weight", {f, d});
        l.ff2_linear2_b = vec("ff2.linear2.bias", d);
        l.norm_out_w = vec("norm_out.weight", d);
        l.norm_out_b = vec("norm_out.bias", d);
    }
    if (hp.encoder_decoder_proj) {
        w.proj_w = b.bind("enc.proj.weight", kL, {d, D});
        w.proj_b = b.bind("enc.proj.bias", kN, {D});
    }
    if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    w.tok_emb = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (w.tok_emb == nullptr) return fail("canary: missing tensor \"dec.embed.token.weight\"");
    if (w.tok_emb->ne[0] != D || w.tok_emb->ne[1] != V)
        return fail("canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                    static_cast<long long>(w.tok_emb->ne[0]), static_cast<long long>(w.tok_emb->ne[1]),
                    static_cast<long long>(D), static_cast<long long>(V));
    w.pos_enc = b.bind("dec.embed.pos_enc", kN, {D, P});
    w.emb_norm_w = b.bind("dec.embed.norm.weight", kN, {D});
    w.emb_norm_b = b.bind("dec.embed.norm.bias", kN, {D});
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), CanaryDecoderLayer{});
    for (int32_t i = 0; i < hp.dec_n_layers && b.ok; ++i) {
        CanaryDecoderLayer & l = w.dec_layers[static_cast<size_t>(i)];
        const std::string p = "dec.layer." + std::to_string(i) + ".";
        auto vec = [&](const char * n, int64_t len) { return b.bind(p + n, kN, {len}); };
        auto mat = [&](const char * n, std::vector<int64_t> ne) { return b.bind(p + n, kL, ne); };
        l.norm1_w = vec("norm1.weight", D);
        l.norm1_b = vec("norm1.bias", D);
        ggml_tensor ** sa[8] = {&l.sa_q_w, &l.sa_q_b, &l.sa_k_w, &l.sa_k_b, &l.sa_v_w, &l.sa_v_b, &l.sa_o_w, &l.sa_o_b};
        ggml_tensor ** ca[8] = {&l.ca_q_w, &l.ca_q_b, &l.ca_k_w, &l.ca_k_b, &l.ca_v_w, &l.ca_v_b, &l.ca_o_w, &l.ca_o_b};
        const char * const proj[4] = {"q", "k", "v", "o"};
        for (int j = 0; j < 4; ++j) {
            *sa[2 * j] = mat((std::string("self_attn.") + proj[j] + ".weight").c_str(), {D, D});
            *sa[2 * j + 1] = vec((std::string("self_attn.") + proj[j] + ".bias").c_str(), D);
        }
        l.norm2_w = vec("norm2.weight", D);
        l.norm2_b = vec("norm2.bias", D);
        for (int j = 0; j < 4; ++j) {
            *ca[2 * j] = mat((std::string("cross_attn.") + proj[j] + ".weight").c_str(), {D, D});
            *ca[2 * j + 1] = vec((std::string("cross_attn.") + proj[j] + ".bias").c_str(), D);
        }
        l.norm3_w = vec("norm3.weight", D);
        l.norm3_b = vec("norm3.bias", D);
        l.up_w = mat("ffn.up.weight", {D, F});
        l.up_b = vec("ffn.up.bias", F);
        l.down_w = mat("ffn.down.weight", {F, D});
        l.down_b = vec("ffn.down.bias", D);
    }
    w.norm_w = b.bind("dec.norm.weight", kN, {D});
    w.norm_b = b.bind("dec.norm.bias", kN, {D});
    w.head_w = b.bind("dec.head.weight", kL, {D, V});
    w.head_b = b.bind("dec.head.bias", kN, {V});
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

int32_t language_token_id(const CanaryHParams & hp, const char * code) {
    if (code == nullptr) return -1;
    for (const auto & e : hp.languages)
        if (e.first == code) return e.second;
    return -1;
}

bool translation_pair_advertised(const CanaryHParams & hp, const char * source, const char * target) {
    if (hp.pairs.empty()) return true;
    if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
    const std::string want = std::string(source) + ">" + target;
    for (const auto & p : hp.pairs)
        if (p == want) return true;
    return false;
}

transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    if (out == nullptr || ctx.gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<CanaryModel>();
    if (transcribe_status st = load_steps(ctx, params, *model); st != TRANSCRIBE_OK) return st;
    model->load_us = ggml_time_us() - start;
    *out = model.release();
    return TRANSCRIBE_OK;
}

const FamilyDescriptor & descriptor() {
    static const FamilyDescriptor d = [] {
        FamilyDescriptor f;
        f.name = "canary";
        f.load = &canary::load;
        f.init_context = &canary::init_context;
        f.run = &canary::run;
        f.run_batch = &canary::run_batch;
        return f;
    }();
    return d;
}

}  // namespace transcribe::canary
