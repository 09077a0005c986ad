// Moonshine streaming family: hyperparameters, weight binding, load and the registry entry.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/int8_product.hpp"
#include "gguf_kv.hpp"
#include "moonshine_streaming/moonshine_streaming.hpp"

#include <memory>

namespace transcribe::moonshine_streaming {
namespace {

constexpr const char * kFamily = "moonshine_streaming";

// These three lists are the element types accepted when a tensor is bound: the shared matrix list
// for linear weights and tables, F32 or F16 for convolution kernels, and F32 alone for norms,
// biases and the compression gain.
const std::vector<ggml_type> & kMatrix = weight_matrix_types();
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};

// Adds the family prefix to a key. The string is a temporary, but it lives until the end of the
// full expression, so taking c_str() inside the call that reads it is fine; storing that pointer
// would not be.
std::string key(const char * k) { return std::string("stt.moonshine_streaming.") + k; }

transcribe_status req(const gguf_context * g, const char * k, int32_t & out) {
    return kv_require_i32(g, key(k).c_str(), kFamily, out);
}

// Like req, but a missing key gives def. Callers may pass a value read earlier as the default,
// which ties them to the order of the reads.
transcribe_status opt(const gguf_context * g, const char * k, int32_t def, int32_t & out) {
    return kv_optional_u32(g, key(k).c_str(), kFamily, def, out);
}

// The decoder as blocks/rotary_transformer sees it.
void fill_decoder_view(MoonshineStreamingModel & m) {
    const MoonshineStreamingHParams & hp = m.hparams;
    rotary_transformer::DecoderHParams & d = m.dec_hp;
    d.dec_d_model = hp.dec_d_model;
    d.dec_n_heads = hp.dec_n_heads;
    d.dec_ffn_dim = hp.dec_ffn_dim;
    d.partial_rotary_factor = hp.partial_rotary_factor;
    d.rope_theta = hp.rope_theta;
    d.pad_head_dim_to_multiple_of = hp.pad_head_dim_to_multiple_of;
    d.log_name = kFamily;
    // These are copies of tensor pointers, not of the data. A slot in m.weights that is replaced
    // after this point would not show up in the decoder view.
    m.dec_w.token_embd = m.weights.token_embd;
    m.dec_w.dec_final_norm = m.weights.dec_final_norm;
    m.dec_w.dec_layers = m.weights.dec_layers;
    m.dec_w.lm_head = m.weights.lm_head;
}

// The order matters: the hyperparameters give the shapes for binding, binding fills the slots that
// repacking may replace, and the decoder view copies the final slots.
transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params,
                             MoonshineStreamingModel & m) {
    ORVI_ENGINE_TRY(begin_family_model(ctx, m, descriptor(), "moonshine-streaming", &set_model_defaults, m.tok, kFamily));
    ORVI_ENGINE_TRY(read_hparams(ctx.gguf, m.hparams));
    const int32_t P = m.hparams.max_position_embeddings;
    // Allows 250 ms of audio per decoder position, so 4096 positions give 1,024,000 ms. The cast
    // comes first because a 32-bit product would overflow above 8,589,934 positions.
    m.max_audio_ms = P > 0 ? static_cast<int64_t>(P) * 250 : 0;
    ORVI_ENGINE_TRY(load_gguf_weights(ctx, params, kFamily, m, m.weights_ctx, m.weights_buffer,
                                      [&](ggml_context * tensors) {
                                          return build_moonshine_streaming_weights(tensors, m.hparams, m.weights);
                                      }));
    // The Q8_0 and Q4_0 matrices take the 8-bit product, before the decoder view copies their slots; the
    // output head with them where heads are. The token table and the adapter's position rows
    // are only looked up.
    MoonshineStreamingWeights & w = m.weights;
    // The list holds addresses of the slots, so repacking can swap the tensor behind a name. The
    // adapter slot is null when the model has no projection.
    std::vector<ggml_tensor **> matrices{&w.linear, &w.adapter_proj};
    // These addresses point into the elements of enc_layers and dec_layers, so neither vector may
    // be resized until the repacking is done.
    for (MoonshineStreamingEncoderLayerWeights & l : w.enc_layers) rotary_transformer::append_matrix_slots(l, matrices);
    for (MoonshineStreamingDecoderLayerWeights & l : w.dec_layers) rotary_transformer::append_matrix_slots(l, matrices);
    if (int8_repacks_heads()) matrices.push_back(&w.lm_head);
    ORVI_ENGINE_TRY(repack_int8_matrices(m.backend_set, matrices, kFamily, m.matrices));
    fill_decoder_view(m);
    return TRANSCRIBE_OK;
}

}  // namespace

// The bound tensor pointers refer to this context and buffer, so the model has to outlive any
// graph built from its weights.
MoonshineStreamingModel::~MoonshineStreamingModel() { free_ctx_buffer(weights_ctx, weights_buffer); }

// Sets fixed capabilities of the family. The capability flags that read_hparams takes from the
// file are not consulted here, and the sample rate is the only one read_hparams accepts.
void set_model_defaults(transcribe_model & model) {
    model.sample_rate = 16000;
    model.timestamp_level = 0;
    model.translate = false;
    model.streaming = true;
    // The constant is used as a bit position, not as a mask, and the OR keeps bits that were set
    // before.
    model.features |= 1u << TRANSCRIBE_FEATURE_ABORT;
}

// Works in two stages: first it reads all the keys, stopping at the first failure, then it checks
// the values against each other and against what the graphs support. A model that passes can be
// bound and built without repeating these checks.
transcribe_status read_hparams(const gguf_context * g, MoonshineStreamingHParams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ORVI_ENGINE_TRY(req(g, "encoder.n_layers", hp.enc_n_layers));
    ORVI_ENGINE_TRY(req(g, "encoder.d_model", hp.enc_d_model));
    ORVI_ENGINE_TRY(req(g, "encoder.n_heads", hp.enc_n_heads));
    // The default is the head count read just above, so this line has to stay below it. The same
    // holds for the decoder and for encoder_hidden_size.
    ORVI_ENGINE_TRY(opt(g, "encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads));
    ORVI_ENGINE_TRY(req(g, "encoder.head_dim", hp.enc_head_dim));
    ORVI_ENGINE_TRY(req(g, "encoder.ffn_dim", hp.enc_ffn_dim));
    ORVI_ENGINE_TRY(kv_require_string(g, key("encoder.activation").c_str(), kFamily, hp.enc_activation));
    ORVI_ENGINE_TRY(kv_require_f32(g, key("encoder.frame_ms").c_str(), kFamily, hp.frame_ms));
    ORVI_ENGINE_TRY(req(g, "encoder.frame_len", hp.frame_len));
    ORVI_ENGINE_TRY(kv_require_int_array(g, key("encoder.sliding_windows").c_str(), kFamily, hp.sliding_windows));
    ORVI_ENGINE_TRY(req(g, "decoder.n_layers", hp.dec_n_layers));
    ORVI_ENGINE_TRY(req(g, "decoder.d_model", hp.dec_d_model));
    ORVI_ENGINE_TRY(req(g, "decoder.n_heads", hp.dec_n_heads));
    ORVI_ENGINE_TRY(opt(g, "decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads));
    ORVI_ENGINE_TRY(req(g, "decoder.head_dim", hp.dec_head_dim));
    ORVI_ENGINE_TRY(req(g, "decoder.ffn_dim", hp.dec_ffn_dim));
    ORVI_ENGINE_TRY(kv_require_string(g, key("decoder.activation").c_str(), kFamily, hp.dec_activation));
    ORVI_ENGINE_TRY(req(g, "decoder.vocab_size", hp.vocab_size));
    ORVI_ENGINE_TRY(req(g, "decoder.max_position_embeddings", hp.max_position_embeddings));
    ORVI_ENGINE_TRY(kv_optional_bool(g, key("decoder.tie_word_embeddings").c_str(), kFamily, false,
                                     hp.tie_word_embeddings));
    ORVI_ENGINE_TRY(req(g, "bos_token_id", hp.bos_id));
    ORVI_ENGINE_TRY(req(g, "eos_token_id", hp.eos_id));
    ORVI_ENGINE_TRY(req(g, "pad_token_id", hp.pad_id));
    ORVI_ENGINE_TRY(req(g, "decoder_start_token_id", hp.decoder_start_id));
    ORVI_ENGINE_TRY(kv_optional_f32(g, key("partial_rotary_factor").c_str(), kFamily, 0.8f, hp.partial_rotary_factor));
    ORVI_ENGINE_TRY(kv_optional_f32(g, key("rope_theta").c_str(), kFamily, 10000.0f, hp.rope_theta));
    ORVI_ENGINE_TRY(kv_optional_bool(g, key("attention_bias").c_str(), kFamily, false, hp.attention_bias));
    ORVI_ENGINE_TRY(opt(g, "pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of));
    ORVI_ENGINE_TRY(kv_optional_eps(g, key("cmvn_eps").c_str(), kFamily, 1e-6f, hp.cmvn_eps));
    ORVI_ENGINE_TRY(opt(g, "encoder_hidden_size", hp.enc_d_model, hp.encoder_hidden_size));
    ORVI_ENGINE_TRY(kv_optional_bool(g, key("adapter_has_proj").c_str(), kFamily, false, hp.adapter_has_proj));
    // The frontend and capability keys lie outside the family prefix, so they are read by their
    // full names instead of through req and opt.
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.type", kFamily, hp.frontend_type));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.sample_rate", kFamily, hp.sample_rate));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.capability.lang_detect", kFamily, false, hp.lang_detect));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.capability.translate", kFamily, false, hp.translate));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.capability.timestamps", kFamily, false, hp.timestamps));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.capability.streaming", kFamily, true, hp.streaming));

    // Signs are checked before anything is multiplied or cast to an unsigned type, so the
    // comparisons below work on positive numbers.
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
        hp.enc_ffn_dim <= 0)
        return load_error("moonshine_streaming: encoder hparams must be positive");
    // The encoder may be wider than its heads together, since its output matrix maps back to
    // d_model: 512 with 8 heads of 62 (496) passes, while 8 heads of 66 (528) fail. The product is
    // taken in 64 bits so that large values from the file cannot wrap.
    if (static_cast<int64_t>(hp.enc_d_model) < static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim)
        return load_error("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                          hp.enc_n_heads, hp.enc_head_dim);
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_head_dim <= 0 ||
        hp.dec_ffn_dim <= 0 || hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
        return load_error("moonshine_streaming: decoder hparams must be positive");
    // The decoder needs an exact match, such as 512 = 8 * 64. fill_decoder_view hands over only
    // the width and the head count, so the head size has to follow from those two.
    if (static_cast<int64_t>(hp.dec_d_model) != static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim)
        return load_error("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                          hp.dec_n_heads, hp.dec_head_dim);
    // The encoder graph has GELU built in, so another activation would load and then compute wrong
    // results.
    if (hp.enc_activation != "gelu")
        return load_error("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                          hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return load_error("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                          hp.dec_activation.c_str());
    // The output head is bound as its own tensor, apart from the token table, so a file that ties
    // the two is refused.
    if (hp.tie_word_embeddings)
        return load_error("moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a "
                          "separate proj_out.weight)");
    // The attention projections are applied without a bias term, so a model that has them cannot
    // be represented.
    if (hp.attention_bias) return load_error("moonshine_streaming: attention_bias=true is not supported");
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
        return load_error("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                          static_cast<double>(hp.partial_rotary_factor));
    // The encoder graph starts from raw samples and does its own normalisation and compression, so
    // it cannot take precomputed features.
    if (hp.frontend_type != "raw")
        return load_error("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")",
                          hp.frontend_type.c_str());
    if (hp.sample_rate != 16000)
        return load_error("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    // frame_len divides the sample count in encoder_frames and is the row length of the first
    // reshape, so zero has to be stopped here.
    if (hp.frame_len <= 0) return load_error("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
    // Two window values per layer: 12 layers need 24 entries.
    if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers))
        return load_error("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                          hp.sliding_windows.size(), hp.enc_n_layers);
    // A missing key took the value of encoder.d_model above, so this can fail only when the file
    // states a different number.
    if (hp.encoder_hidden_size != hp.enc_d_model)
        return load_error("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                          hp.encoder_hidden_size, hp.enc_d_model);
    if (hp.bos_id < 0 || hp.eos_id < 0 || hp.pad_id < 0 || hp.decoder_start_id < 0)
        return load_error("moonshine_streaming: special token IDs must be set");
    // The decode feeds these ids to the embedding rows.
    if (hp.eos_id >= hp.vocab_size || hp.decoder_start_id >= hp.vocab_size)
        return load_error("moonshine_streaming: special token IDs must be below vocab_size (%d)", hp.vocab_size);
    // Four samples frames make one encoder frame, and sample counts are 32-bit.
    if (hp.frame_len > (1 << 20)) return load_error("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
    // Heads are padded to this multiple inside every attention graph.
    if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > 1024)
        return load_error("moonshine_streaming: invalid pad_head_dim_to_multiple_of=%d (expected 0 to 1024)",
                          hp.pad_head_dim_to_multiple_of);
    return TRANSCRIBE_OK;
}

transcribe_status build_moonshine_streaming_weights(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                                    MoonshineStreamingWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The layer counts come from the file and are checked before they are used to size the vectors
    // below.
    ORVI_ENGINE_TRY(check_layer_count(ctx, kFamily, "encoder", hp.enc_n_layers, 10));
    ORVI_ENGINE_TRY(check_layer_count(ctx, kFamily, "decoder", hp.dec_n_layers, 15));
    // Failures are collected in b.ok, so the single binds need no test of their own; the flag is
    // looked at before a layer is bound and once at the end.
    WeightBinder b{ctx, kFamily};
    // Q is the width of all encoder heads together. It is kept apart from E because it may be
    // smaller.
    const int64_t N = hp.frame_len, E = hp.enc_d_model, Q = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
    const int64_t Fe = hp.enc_ffn_dim, D = hp.dec_d_model, F = hp.dec_ffn_dim, V = hp.vocab_size,
                  P = hp.max_position_embeddings;
    // Shapes are in ggml order, with the fastest axis first, so {N, E} is a matrix that takes N
    // inputs to E outputs.
    w.comp_log_k = b.bind("enc.embedder.comp.log_k", kF32, {1});
    w.linear = b.bind("enc.embedder.linear.weight", kMatrix, {N, E});
    // The kernel width of 5 belongs with the 4 zeros that causal_conv puts in front; changing one
    // without the other breaks causality and the frame count of encoder_frames. With E=320 the
    // channels go from 320 to 640 and back.
    w.conv1_w = b.bind("enc.embedder.conv1.weight", kConv, {5, E, 2 * E});
    w.conv1_b = b.bind("enc.embedder.conv1.bias", kF32, {2 * E});
    w.conv2_w = b.bind("enc.embedder.conv2.weight", kConv, {5, 2 * E, E});
    w.conv2_b = b.bind("enc.embedder.conv2.bias", kF32, {E});
    w.enc_final_norm = b.bind("enc.final_norm.weight", kF32, {E});
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), MoonshineStreamingEncoderLayerWeights{});
    // The test of b.ok is needed because the body assigns it: without the test, a later layer that
    // binds well would hide an earlier failure, including one from the binds above.
    for (int i = 0; i < hp.enc_n_layers && b.ok; ++i)
        b.ok = rotary_transformer::bind_encoder_layer(ctx, kFamily, i, E, Q, Fe, w.enc_layers[static_cast<size_t>(i)]);
    // One row per position in the encoder width, because the adapter adds the rows before it
    // projects.
    w.pos_emb = b.bind("adapter.pos_emb.weight", kMatrix, {E, P});
    // Null when there is no projection; build_adapter_graph tests the same flag before it uses the
    // tensor.
    w.adapter_proj = hp.adapter_has_proj ? b.bind("adapter.proj.weight", kMatrix, {E, D}) : nullptr;
    w.token_embd = b.bind("dec.token_embd.weight", kMatrix, {D, V});
    w.dec_final_norm = b.bind("dec.final_norm.weight", kF32, {D});
    w.lm_head = b.bind("dec.lm_head.weight", kMatrix, {D, V});
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), MoonshineStreamingDecoderLayerWeights{});
    // Same guard as for the encoder layers, and it also skips this loop if any bind before it
    // failed.
    for (int i = 0; i < hp.dec_n_layers && b.ok; ++i)
        b.ok = rotary_transformer::bind_decoder_layer(ctx, kFamily, i, D, F, w.dec_layers[static_cast<size_t>(i)]);
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// The entry point only supplies the model type and load_steps; the family-specific order of work
// is all in that function.
transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    return load_family<MoonshineStreamingModel>(ctx, params, out, load_steps);
}

}  // namespace transcribe::moonshine_streaming
