// Moonshine family: hyperparameters, weight binding, load and the registry entry.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/int8_product.hpp"
#include "gguf_kv.hpp"
#include "moonshine/moonshine.hpp"

#include <memory>

namespace transcribe::moonshine {
namespace {

// Turns an opened GGUF file into a ready Moonshine model and supplies the descriptor through which
// the engine reaches this family. load hands load_steps to the shared load_family helper;
// load_steps reads and checks the hyperparameters, derives each weight's expected shape from them,
// loads the weights, then repacks and joins matrices for faster products. The order matters, since
// each stage uses what the one before left in the model. Each stage returns a status, and the
// first failure ends the load. Contexts and buffers made on the way are stored in the model, whose
// destructor frees them.
constexpr const char * kFamily = "moonshine";

const std::vector<ggml_type> & kMatrix = weight_matrix_types();
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};

transcribe_status req(const gguf_context * g, const char * key, int32_t & out) {
    return kv_require_i32(g, key, kFamily, out);
}

transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params, MoonshineModel & m) {
    ORVI_ENGINE_TRY(begin_family_model(ctx, m, descriptor(), "moonshine", &set_model_defaults, m.tok, kFamily));
    // Must come before the weights are bound: build_moonshine_weights takes its shapes and layer
    // counts from these fields and relies on the checks made here.
    ORVI_ENGINE_TRY(read_hparams(ctx.gguf, m.hparams));
    const int32_t P = m.hparams.max_position_embeddings;
    // Counts 250 ms of audio for each decoder position, so 194 positions give 48,500 ms. The cast
    // widens P before the product, which would no longer fit 32 bits from about 8.6 million
    // positions on.
    m.max_audio_ms = P > 0 ? static_cast<int64_t>(P) * 250 : 0;
    ORVI_ENGINE_TRY(
        load_gguf_weights(ctx, params, kFamily, m, m.weights_ctx, m.weights_buffer, [&](ggml_context * tensors) {
            return build_moonshine_weights(tensors, m.hparams, m.weights);
        }));
    // The encoder's and decoder's Q8_0 and Q4_0 matrices take the 8-bit product. The token table is also
    // the output head: repacked with them where heads are, its rows then read from the copy.
    std::vector<ggml_tensor **> matrices;
    // What is collected is the address of each pointer field, not the tensor, so a later step can
    // swap the tensor a layer uses. The addresses point into enc_layers and dec_layers, which must
    // not be resized until the join below is done.
    for (MoonshineEncoderLayerWeights & l : m.weights.enc_layers) rotary_transformer::append_matrix_slots(l, matrices);
    for (MoonshineDecoderLayerWeights & l : m.weights.dec_layers) rotary_transformer::append_matrix_slots(l, matrices);
    if (int8_repacks_heads()) matrices.push_back(&m.weights.token_embd);
    ORVI_ENGINE_TRY(repack_int8_matrices(m.backend_set, matrices, kFamily, m.matrices));
    // Each decoder layer's half-precision self q, k and v laid out to join: a step's three
    // projections in one product.
    std::vector<std::vector<ggml_tensor **>> self_qkv;
    for (MoonshineDecoderLayerWeights & l : m.weights.dec_layers) self_qkv.push_back({&l.self_q, &l.self_k, &l.self_v});
    // Runs after the repack and through slots again, so it sees whatever tensors the fields hold
    // by then. Both steps are handed m.matrices, so what they make lives with the model.
    ORVI_ENGINE_TRY(join_half_matrices(m.backend_set, self_qkv, kFamily, m.matrices));
    // Their headers as one matrix, made once rather than in every step's graph.
    m.joined_ctx = ggml_init({ggml_tensor_overhead() * (m.weights.dec_layers.size() + 1), nullptr, true});
    // The context has room for one tensor header per decoder layer plus one spare, 7 for 6 layers,
    // and no_alloc is set, so it holds no matrix data.
    if (m.joined_ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
    // The fields are read only now, because the repack and the join were given their addresses and
    // may have changed the tensors they name.
    for (MoonshineDecoderLayerWeights & l : m.weights.dec_layers)
        l.self_qkv = int8_joined_weight(m.joined_ctx, {l.self_q, l.self_k, l.self_v});
    return TRANSCRIBE_OK;
}

}  // namespace

MoonshineModel::~MoonshineModel() {
    if (joined_ctx != nullptr) ggml_free(joined_ctx);
    free_ctx_buffer(weights_ctx, weights_buffer);
}

void set_model_defaults(transcribe_model & model) {
    model.sample_rate = 16000;
    model.translate = false;
    model.timestamp_level = 0;
    // The constant is a bit index, not a mask, so it is shifted: index 3 would set the value 8.
    // The OR keeps feature bits set earlier. The runs back this up by asking check_abort between
    // steps.
    model.features |= 1u << TRANSCRIBE_FEATURE_ABORT;
}

// Works in two passes: the keys are read into hp first, then the values are checked against each
// other and against what the graphs support. A failure returns at once and can leave hp partly
// filled, so use it only after TRANSCRIBE_OK.
transcribe_status read_hparams(const gguf_context * g, MoonshineHParams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ORVI_ENGINE_TRY(req(g, "stt.moonshine.encoder.n_layers", hp.enc_n_layers));
    ORVI_ENGINE_TRY(req(g, "stt.moonshine.encoder.d_model", hp.enc_d_model));
    ORVI_ENGINE_TRY(req(g, "stt.moonshine.encoder.n_heads", hp.enc_n_heads));
    // The head count just read is the default here, so this line must follow it: a file with 8
    // heads and no n_kv_heads key gets 8 key/value heads.
    ORVI_ENGINE_TRY(kv_optional_u32(g, "stt.moonshine.encoder.n_kv_heads", kFamily, hp.enc_n_heads, hp.enc_n_kv_heads));
    ORVI_ENGINE_TRY(req(g, "stt.moonshine.encoder.ffn_dim", hp.enc_ffn_dim));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.moonshine.encoder.activation", kFamily, hp.enc_activation));
    ORVI_ENGINE_TRY(req(g, "stt.moonshine.decoder.n_layers", hp.dec_n_layers));
    ORVI_ENGINE_TRY(req(g, "stt.moonshine.decoder.d_model", hp.dec_d_model));
    ORVI_ENGINE_TRY(req(g, "stt.moonshine.decoder.n_heads", hp.dec_n_heads));
    ORVI_ENGINE_TRY(kv_optional_u32(g, "stt.moonshine.decoder.n_kv_heads", kFamily, hp.dec_n_heads, hp.dec_n_kv_heads));
    ORVI_ENGINE_TRY(req(g, "stt.moonshine.decoder.ffn_dim", hp.dec_ffn_dim));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.moonshine.decoder.activation", kFamily, hp.dec_activation));
    ORVI_ENGINE_TRY(req(g, "stt.moonshine.decoder.vocab_size", hp.vocab_size));
    ORVI_ENGINE_TRY(req(g, "stt.moonshine.decoder.max_position_embeddings", hp.max_position_embeddings));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.moonshine.decoder.tie_word_embeddings", kFamily, true,
                                     hp.tie_word_embeddings));
    ORVI_ENGINE_TRY(req(g, "stt.moonshine.bos_token_id", hp.bos_id));
    ORVI_ENGINE_TRY(req(g, "stt.moonshine.eos_token_id", hp.eos_id));
    ORVI_ENGINE_TRY(req(g, "stt.moonshine.pad_token_id", hp.pad_id));
    ORVI_ENGINE_TRY(req(g, "stt.moonshine.decoder_start_token_id", hp.decoder_start_id));
    ORVI_ENGINE_TRY(kv_optional_f32(g, "stt.moonshine.partial_rotary_factor", kFamily, 0.9f, hp.partial_rotary_factor));
    ORVI_ENGINE_TRY(kv_optional_f32(g, "stt.moonshine.rope_theta", kFamily, 10000.0f, hp.rope_theta));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.moonshine.attention_bias", kFamily, false, hp.attention_bias));
    ORVI_ENGINE_TRY(kv_optional_u32(g, "stt.moonshine.pad_head_dim_to_multiple_of", kFamily, 0,
                                    hp.pad_head_dim_to_multiple_of));
    ORVI_ENGINE_TRY(kv_require_int_array(g, "stt.moonshine.conv_stem.channels", kFamily, hp.conv_channels));
    ORVI_ENGINE_TRY(kv_require_int_array(g, "stt.moonshine.conv_stem.kernel_sizes", kFamily, hp.conv_kernel_sizes));
    ORVI_ENGINE_TRY(kv_require_int_array(g, "stt.moonshine.conv_stem.strides", kFamily, hp.conv_strides));
    ORVI_ENGINE_TRY(kv_optional_u32(g, "stt.moonshine.conv_stem.groupnorm_num_groups", kFamily, 1,
                                    hp.groupnorm_num_groups));
    ORVI_ENGINE_TRY(kv_optional_eps(g, "stt.moonshine.conv_stem.groupnorm_eps", kFamily, 1e-5f, hp.groupnorm_eps));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.type", kFamily, hp.frontend_type));
    ORVI_ENGINE_TRY(req(g, "stt.frontend.sample_rate", hp.sample_rate));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.capability.lang_detect", kFamily, false, hp.lang_detect));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.capability.translate", kFamily, false, hp.translate));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.capability.timestamps", kFamily, false, hp.timestamps));

    // Comes first because the checks after it divide by the head counts, and a zero there would be
    // undefined behaviour.
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0)
        return load_error("moonshine: encoder hparams must be positive");
    // Each head takes an equal share of the width: 288 over 8 heads is 36 each, while 290 leaves 2
    // over and is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return load_error("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
        hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
        return load_error("moonshine: decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return load_error("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    // The session code relies on this equality too: it sizes the buffers for the encoder's output
    // with dec_d_model.
    if (hp.enc_d_model != hp.dec_d_model)
        return load_error("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                          hp.enc_d_model, hp.dec_d_model);
    if (hp.enc_activation != "gelu")
        return load_error("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                          hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return load_error("moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                          hp.dec_activation.c_str());
    if (!hp.tie_word_embeddings)
        return load_error("moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate "
                          "lm_head tensor)");
    if (hp.attention_bias)
        return load_error("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias "
                          "slots)");
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
        return load_error("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                          static_cast<double>(hp.partial_rotary_factor));
    if (hp.frontend_type != "raw")
        return load_error("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    if (hp.sample_rate != 16000) return load_error("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    // Must stand before the channel checks, which index entries 0 to 2.
    if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3)
        return load_error("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                          hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
    // The stem's norm weights are bound with width enc_d_model, and the transformer layers take
    // the last convolution's output at that width. The middle channel count is free as long as it
    // is positive.
    if (hp.conv_channels[0] != hp.enc_d_model || hp.conv_channels[2] != hp.enc_d_model)
        return load_error("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d",
                          hp.conv_channels[0], hp.conv_channels[1], hp.conv_channels[2], hp.enc_d_model);
    // The encoder length rule divides by the strides and the stem's shapes use every entry.
    for (size_t i = 0; i < 3; ++i)
        if (hp.conv_kernel_sizes[i] <= 0 || hp.conv_strides[i] <= 0 || hp.conv_channels[i] <= 0)
            return load_error("moonshine: conv stem entry %zu must be positive (channels=%d, kernel_size=%d, stride=%d)",
                              i, hp.conv_channels[i], hp.conv_kernel_sizes[i], hp.conv_strides[i]);
    if (hp.groupnorm_num_groups != 1)
        return load_error("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
    if (hp.bos_id < 0 || hp.eos_id < 0 || hp.pad_id < 0 || hp.decoder_start_id < 0)
        return load_error("moonshine: special token IDs must be set");
    // Token ids index the embedding rows; one past the vocabulary would read outside it.
    if (hp.eos_id >= hp.vocab_size || hp.decoder_start_id >= hp.vocab_size)
        return load_error("moonshine: special token IDs must be below vocab_size (%d)", hp.vocab_size);
    // Heads are padded to this multiple inside every attention graph.
    if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > 1024)
        return load_error("moonshine: invalid pad_head_dim_to_multiple_of=%d (expected 0 to 1024)",
                          hp.pad_head_dim_to_multiple_of);
    return TRANSCRIBE_OK;
}

// Looks up each tensor by name and stores its pointer in w, giving the types and shape it must
// match. Shapes are in ggml order, fastest-varying dimension first. A failed binding is remembered
// in b.ok and turned into one status at the end.
transcribe_status build_moonshine_weights(ggml_context * ctx, const MoonshineHParams & hp, MoonshineWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ORVI_ENGINE_TRY(check_layer_count(ctx, kFamily, "encoder", hp.enc_n_layers, 10));
    ORVI_ENGINE_TRY(check_layer_count(ctx, kFamily, "decoder", hp.dec_n_layers, 15));
    WeightBinder b{ctx, kFamily};
    const int64_t De = hp.enc_d_model, Dd = hp.dec_d_model, Fe = hp.enc_ffn_dim, Fd = hp.dec_ffn_dim,
                  V = hp.vocab_size;
    const int64_t c0 = hp.conv_channels[0], c1 = hp.conv_channels[1], c2 = hp.conv_channels[2];
    const int64_t k0 = hp.conv_kernel_sizes[0], k1 = hp.conv_kernel_sizes[1], k2 = hp.conv_kernel_sizes[2];
    // Kernel width, input channels, output channels: the single input channel is the raw waveform.
    // Each further kernel takes the channel count before it as input, c0 then c1. This convolution
    // has no bias tensor.
    w.conv0_w = b.bind("enc.conv.0.weight", kConv, {k0, 1, c0});
    w.conv1_w = b.bind("enc.conv.1.weight", kConv, {k1, c0, c1});
    w.conv1_b = b.bind("enc.conv.1.bias", kF32, {c1});
    w.conv2_w = b.bind("enc.conv.2.weight", kConv, {k2, c1, c2});
    w.conv2_b = b.bind("enc.conv.2.bias", kF32, {c2});
    w.norm_w = b.bind("enc.conv.norm.weight", kF32, {De});
    w.norm_b = b.bind("enc.conv.norm.bias", kF32, {De});
    w.enc_final_norm = b.bind("enc.final_norm.weight", kF32, {De});
    // Fills the vector with empty entries at its final size, so no old pointer survives and
    // binding never moves an entry.
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), MoonshineEncoderLayerWeights{});
    // Testing b.ok in the loop condition stops at the first bad layer and keeps a later success
    // from overwriting the failure.
    for (int i = 0; i < hp.enc_n_layers && b.ok; ++i)
        b.ok = rotary_transformer::bind_encoder_layer(ctx, kFamily, i, De, De, Fe, w.enc_layers[static_cast<size_t>(i)]);
    w.token_embd = b.bind("dec.token_embd.weight", kMatrix, {Dd, V});
    w.dec_final_norm = b.bind("dec.final_norm.weight", kF32, {Dd});
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), MoonshineDecoderLayerWeights{});
    for (int i = 0; i < hp.dec_n_layers && b.ok; ++i)
        b.ok = rotary_transformer::bind_decoder_layer(ctx, kFamily, i, Dd, Fd, w.dec_layers[static_cast<size_t>(i)]);
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    return load_family<MoonshineModel>(ctx, params, out, load_steps);
}

// The static is built on first use, and its address is the family's identity: init_context
// compares it with the model's descriptor pointer, so this must keep returning the same object.
const FamilyDescriptor & descriptor() {
    static const FamilyDescriptor d = make_descriptor("moonshine", &load, &init_context, &run, &run_batch);
    return d;
}

}  // namespace transcribe::moonshine
