// Cohere family: keys and their checks, weight binding, load and the load-time weight rewrites.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/int8_product.hpp"
#include "cohere/cohere.hpp"

#include "blocks/lm_family.hpp"
#include "gguf_kv.hpp"

#include <memory>

namespace transcribe::cohere {
namespace {

// Turns an opened GGUF file into a ready Cohere model. The exported load hands load_steps to
// load_family; load_steps reads and checks the keys, binds tensors by name to the fields of the
// weight structs and has their data loaded. The rewrites come after that because they work on
// loaded data: batch norm and Q bias are folded away, pointwise convolutions are promoted and
// matrices are repacked for the 8-bit product. They change the weight structs in place, so graphs
// have to be built from those structs once loading is done. Contexts and buffers made on the way
// belong to CohereModel, whose destructor frees them.
constexpr const char * kFamily = "cohere";

// Element types accepted by the binds below: kN goes with norms, biases and the position table, kM
// with the weight matrices.
const std::vector<ggml_type> & kN = kConformerNormTypes;
const std::vector<ggml_type> & kM = kConformerMatrixTypes;

// A power of two has a single set bit, so n and n - 1 share none: 512 & 511 is 0, while 400 & 399
// is 384. The n > 0 test is needed because 0 & -1 is also 0.
bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Checks run after every key was read; the first failure is logged and answers 4.
transcribe_status validate(const CohereHParams & hp) {
    const ConformerEncoderKeys & e = hp.enc;
    // Positivity comes first because the divisibility test below takes a remainder by n_heads,
    // which is undefined for zero.
    if (e.n_layers <= 0 || e.d_model <= 0 || e.n_heads <= 0 || e.d_ff <= 0 || e.conv_kernel <= 0 ||
        e.subsampling_factor <= 0 || e.subsampling_channels <= 0)
        return load_error("cohere: encoder hparams must be positive");
    // Heads split the model width evenly: 1280 over 8 heads gives 160 channels each, while 1280
    // over 7 is refused.
    if (e.d_model % e.n_heads != 0)
        return load_error("cohere: encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_inner < 1 || hp.dec_max_seq_len < 1)
        return load_error("cohere: decoder hparams must be positive");
    if (hp.dec_hidden % hp.dec_n_heads != 0)
        return load_error("cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.dec_hidden, hp.dec_n_heads);
    if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish")
        return load_error("cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                          hp.activation.c_str());
    if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0)
        return load_error("cohere: frontend dimensions must be positive");
    if (hp.win_length > hp.n_fft)
        return load_error("cohere: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    // Written as a negated conjunction so that a NaN edge fails too: comparisons with NaN are
    // false. An empty band with f_min equal to f_max is refused as well.
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max))
        return load_error("cohere: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.f_min),
                          static_cast<double>(hp.f_max));
    if (hp.frontend_type != "mel")
        return load_error("cohere: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    if (hp.window != "hann")
        return load_error("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                          hp.window.c_str());
    if (hp.normalize != "per_feature")
        return load_error("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                          hp.normalize.c_str());
    if (!is_power_of_two(hp.n_fft)) return load_error("cohere: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
        return load_error(
            "cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
            hp.pad_mode.c_str());
    return TRANSCRIBE_OK;
}

// Binds one decoder block under the prefix "dec.blocks.<i>.". A failed bind is not reported from
// here; it shows in b.ok, which build_cohere_weights tests.
void bind_decoder_layer(WeightBinder & b, int32_t i, int64_t D, int64_t I, CohereDecoderLayerWeights & l) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    auto vec = [&](const std::string & n, int64_t len) { return b.bind(p + n, kN, {len}); };
    // Fills eight slots in the order q, k, v, out, with the weight at 2j and its bias at 2j + 1,
    // so v (j = 2) lands in slots 4 and 5. The assignments after each call depend on this order.
    auto attention = [&](const char * block, ggml_tensor ** slots) {
        const char * const proj[4] = {"q", "k", "v", "out"};
        for (int j = 0; j < 4; ++j) {
            const std::string n = std::string(block) + "." + proj[j];
            slots[2 * j] = b.bind(p + n + ".weight", kM, {D, D});
            slots[2 * j + 1] = vec(n + ".bias", D);
        }
    };
    l.norm_self_w = vec("norm_self.weight", D);
    l.norm_self_b = vec("norm_self.bias", D);
    ggml_tensor * sa[8] = {};
    attention("self_attn", sa);
    l.sa_q_w = sa[0], l.sa_q_b = sa[1], l.sa_k_w = sa[2], l.sa_k_b = sa[3];
    l.sa_v_w = sa[4], l.sa_v_b = sa[5], l.sa_o_w = sa[6], l.sa_o_b = sa[7];
    l.norm_cross_w = vec("norm_cross.weight", D);
    l.norm_cross_b = vec("norm_cross.bias", D);
    ggml_tensor * ca[8] = {};
    attention("cross_attn", ca);
    l.ca_q_w = ca[0], l.ca_q_b = ca[1], l.ca_k_w = ca[2], l.ca_k_b = ca[3];
    l.ca_v_w = ca[4], l.ca_v_b = ca[5], l.ca_o_w = ca[6], l.ca_o_b = ca[7];
    l.norm_ff_w = vec("norm_ff.weight", D);
    l.norm_ff_b = vec("norm_ff.bias", D);
    // ggml lists the input width first, so the widening matrix is {D, I} and the narrowing one {I,
    // D}. A bias has the length of its matrix's output.
    l.ff_in_w = b.bind(p + "ff.dense_in.weight", kM, {D, I});
    l.ff_in_b = vec("ff.dense_in.bias", I);
    l.ff_out_w = b.bind(p + "ff.dense_out.weight", kM, {I, D});
    l.ff_out_b = vec("ff.dense_out.bias", D);
}

// The ten prompt positions plus the generation budget, per encoder frame of audio.
void fill_limits(CohereModel & m) {
    // With 5000 positions, factor 8, hop 160 and 16000 Hz, the longest audio is 5000 * 8 * 160 *
    // 1000 / 16000 = 400000 ms. The product, 6.4e9, does not fit 32 bits, hence the 64-bit locals
    // and the saturating multiply.
    const CohereHParams & hp = m.hparams;
    const int64_t positions = hp.enc.pos_emb_max_len, factor = hp.enc.subsampling_factor;
    m.max_audio_fixed = true;
    m.max_audio_ms = positions > 0 && factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0
                         ? saturating_product({positions, factor, hp.hop_length, 1000}) / hp.sample_rate
                         : 0;
    if (hp.dec_max_seq_len > 0 && factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0) {
        // With the same numbers one encoder frame covers 8 * 160 * 1000 / 16000 = 80 ms. The cache
        // cost per token counts a key and a value row in each decoder layer: 2 * 1024 * 8 = 16384
        // elements for width 1024 and 8 layers.
        set_context_limit(m, {.n_ctx = hp.dec_max_seq_len,
                              .prompt_reserve = kPromptLength,
                              .generation_reserve = kMaxNewTokens,
                              .audio_ms_per_token = static_cast<double>(factor) * hp.hop_length * 1000.0 / hp.sample_rate,
                              .kv_elements_per_token = saturating_product({2, hp.dec_hidden, hp.dec_n_layers})});
    }
}

transcribe_status read_frontend(ModelLoadContext & ctx, CohereModel & m) {
    const CohereHParams & hp = m.hparams;
    // The shared helper fills the configuration first, and the two fields below are then set on
    // top of it. The fixed "per_feature" agrees with validate, which admits no other value.
    MelFrontendConfig fc = conformer_mel_config(hp);  // symmetric Hann unless the file has a window
    fc.pad_mode = hp.pad_mode;
    fc.normalize = "per_feature";
    return init_mel_frontend(ctx, std::move(fc), m.frontend, kFamily);
}

transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params, CohereModel & m) {
    ORVI_ENGINE_TRY(begin_family_model(ctx, m, descriptor(), "cohere-asr", &set_model_defaults_lm, m.tok, kFamily));
    // A reference into the model, so the values read here are the ones that the tensor binding,
    // the rewrites and later the sessions see.
    CohereHParams & hp = m.hparams;
    ORVI_ENGINE_TRY(read_hparams(ctx.gguf, hp));
    fill_limits(m);
    // Vocabulary size and the special ids come from the tokenizer, not from cohere keys, so
    // begin_family_model has to fill m.tok before this point.
    hp.vocab_size = static_cast<int32_t>(m.tok.tokens.size());
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    // Checked before the weights are loaded, so a file without an end token fails early.
    if (hp.eos_id < 0)
        return load_error("cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
    ORVI_ENGINE_TRY(read_frontend(ctx, m));
    ORVI_ENGINE_TRY(load_gguf_weights(ctx, params, kFamily, m, m.weights_ctx, m.weights_buffer,
                                      [&](ggml_context * tensors) { return build_cohere_weights(tensors, hp, m.weights); }));
    // The folds use weight values, so they must follow load_gguf_weights.
    ORVI_ENGINE_TRY(fuse_conv_batch_norm(m));
    ORVI_ENGINE_TRY(fuse_q_bias(m));
    ORVI_ENGINE_TRY(promote_conv_weights(m));
    // The decoder's matrices take the 8-bit product (with it off they stay quantised); the head
    // is the token table, whose rows the embedding then reads from the copy (int8_get_rows).
    std::vector<ggml_tensor **> decoder;
    // Slots are addresses of the struct's pointers, which lets the repacking put another tensor in
    // place of the loaded one. The vector dec_layers must not be resized while these addresses are
    // in use.
    for (CohereDecoderLayerWeights & l : m.weights.dec_layers)
        for (ggml_tensor ** slot : {&l.sa_q_w, &l.sa_k_w, &l.sa_v_w, &l.sa_o_w, &l.ca_q_w, &l.ca_k_w, &l.ca_v_w,
                                    &l.ca_o_w, &l.ff_in_w, &l.ff_out_w})
            decoder.push_back(slot);
    if (int8_repacks_heads()) decoder.push_back(&m.weights.tok_emb);
    ORVI_ENGINE_TRY(repack_int8_matrices(m.backend_set, decoder, kFamily, m.matrices));
    ORVI_ENGINE_TRY(encdec::join_self_biases(m.backend_set, m.weights.dec_layers, kFamily, m.matrices));
    // So do the encoder's; its pointwise convolutions keep their precision.
    std::vector<ggml_tensor **> encoder = conformer_matrix_slots(m.weights.enc_layers, m.weights.pre_encode);
    // The projection from encoder width to decoder width is repacked along with the encoder, into
    // enc_matrices rather than matrices.
    encoder.push_back(&m.weights.proj_w);
    return repack_int8_matrices(m.backend_set, encoder, kFamily, m.enc_matrices);
}

}  // namespace

CohereModel::~CohereModel() {
    // Tensor pointers in the weight structs may refer to any of these three contexts. They dangle
    // once the contexts are freed, so nothing may follow them from here on; dropping the layers
    // only discards the pointers.
    free_ctx_buffer(bn_ctx, bn_buffer);
    free_ctx_buffer(promo_ctx, promo_buffer);
    free_ctx_buffer(weights_ctx, weights_buffer);
    drop_decoder_layer_weights(weights.dec_layers);
}

void drop_decoder_layer_weights(std::vector<CohereDecoderLayerWeights> & layers) {
    // Swapping with an empty vector releases the storage at once, whereas clear() would keep the
    // capacity.
    std::vector<CohereDecoderLayerWeights>().swap(layers);
}

// Required keys stop the load when they are absent; the optional ones carry their default in the
// call, such as true for log_softmax and "reflect" for pad_mode. The null test makes it callable
// with no file.
transcribe_status read_hparams(const gguf_context * g, CohereHParams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ORVI_ENGINE_TRY(read_conformer_encoder_keys(g, kFamily, hp.enc));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.cohere.encoder.use_bias", kFamily, true, hp.enc.use_bias));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.cohere.decoder.n_layers", kFamily, hp.dec_n_layers));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.cohere.decoder.hidden_size", kFamily, hp.dec_hidden));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.cohere.decoder.n_heads", kFamily, hp.dec_n_heads));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.cohere.decoder.inner_size", kFamily, hp.dec_inner));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.cohere.decoder.max_seq_len", kFamily, hp.dec_max_seq_len));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.cohere.decoder.activation", kFamily, hp.activation));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.cohere.decoder_start_token_id", kFamily, hp.decoder_start_id));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.cohere.head.log_softmax", kFamily, true, hp.log_softmax));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.cohere.head.tied_weights", kFamily, true, hp.tied_weights));
    ORVI_ENGINE_TRY(read_frontend_keys(g, kFamily, hp));
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.frontend.pad_mode", kFamily, "reflect", hp.pad_mode));
    return validate(hp);
}

// Resolves tensor names to pointers and checks shapes against hp. It copies no weight data, so ctx
// must outlive w.
transcribe_status build_cohere_weights(ggml_context * ctx, const CohereHParams & hp, CohereWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t d = hp.enc.d_model;
    const int64_t D = hp.dec_hidden, I = hp.dec_inner, L = hp.dec_max_seq_len;
    // Runs before dec_n_layers is used to size the layer vector.
    ORVI_ENGINE_TRY(check_layer_counts(ctx, kFamily, {hp.enc.n_layers, hp.dec_n_layers}));
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), CohereDecoderLayerWeights{});
    ORVI_ENGINE_TRY(bind_conformer_encoder(ctx, kFamily, hp.enc, hp.num_mels, w.pre_encode, w.enc_layers));
    WeightBinder b{ctx, kFamily};
    w.proj_w = b.bind("enc_dec_proj.weight", kM, {d, D});
    w.proj_b = b.bind("enc_dec_proj.bias", kN, {D});
    if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Fetched by hand rather than bound, because the number of rows is not known from the keys.
    // The width is checked against D, then the row count V sets the length that head.bias must
    // have.
    w.tok_emb = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (w.tok_emb == nullptr) return load_error("cohere: missing tensor \"dec.embed.token.weight\"");
    if (w.tok_emb->ne[0] != D)
        return load_error("cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
                          static_cast<long long>(w.tok_emb->ne[0]), static_cast<long long>(D));
    const int64_t V = w.tok_emb->ne[1];
    w.pos_enc = b.bind("dec.embed.pos_enc", kN, {D, L});
    w.emb_norm_w = b.bind("dec.embed.norm.weight", kN, {D});
    w.emb_norm_b = b.bind("dec.embed.norm.bias", kN, {D});
    // Testing b.ok in the condition ends the loop at the first layer with a failed bind instead of
    // going through the rest.
    for (int32_t i = 0; i < hp.dec_n_layers && b.ok; ++i)
        bind_decoder_layer(b, i, D, I, w.dec_layers[static_cast<size_t>(i)]);
    w.final_norm_w = b.bind("dec.final_norm.weight", kN, {D});
    w.final_norm_b = b.bind("dec.final_norm.bias", kN, {D});
    w.head_b = b.bind("head.bias", kN, {V});
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// The new tensors live in bn_ctx and bn_buffer, which the model owns.
transcribe_status fuse_conv_batch_norm(CohereModel & m) {
    return fold_conformer_batch_norm(m.weights.enc_layers, m.hparams.enc.d_model, m.backend_set, &m.bn_ctx,
                                     &m.bn_buffer);
}

// Relative attention adds u and v to the query, so (q + b) + u equals q + (u + b), and likewise
// for v. Moving the bias b into both leaves the scores unchanged and saves one addition per block
// in the graph.
transcribe_status fuse_q_bias(CohereModel & m) {
    const int64_t d = m.hparams.enc.d_model;
    size_t fused = 0;
    std::vector<float> q(static_cast<size_t>(d)), u(q.size()), v(q.size());
    const size_t bytes = q.size() * sizeof(float);
    for (CohereEncoderLayerWeights & l : m.weights.enc_layers) {
        // Blocks without a Q bias have nothing to fold. The same test makes a second call
        // harmless, since a fused block has its linear_q_b set to null.
        if (l.linear_q_b == nullptr || l.pos_bias_u == nullptr || l.pos_bias_v == nullptr) continue;
        ggml_backend_tensor_get(l.linear_q_b, q.data(), 0, bytes);
        ggml_backend_tensor_get(l.pos_bias_u, u.data(), 0, bytes);
        ggml_backend_tensor_get(l.pos_bias_v, v.data(), 0, bytes);
        // With a Q bias of 0.5, u = 0.1 becomes 0.6 and v = -0.2 becomes 0.3. The sums are written
        // back in place, so each block needs its own u and v; a shared pair would collect the bias
        // of several blocks.
        for (size_t i = 0; i < q.size(); ++i) {
            u[i] += q[i];
            v[i] += q[i];
        }
        ggml_backend_tensor_set(l.pos_bias_u, u.data(), 0, bytes);
        ggml_backend_tensor_set(l.pos_bias_v, v.data(), 0, bytes);
        // Must be cleared once folded, or the bias would count twice in the attention scores.
        l.linear_q_b = nullptr;
        ++fused;
    }
    if (fused > 0) engine_log(LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", fused);
    return TRANSCRIBE_OK;
}

transcribe_status promote_conv_weights(CohereModel & m) {
    return promote_conformer_pointwise(m.weights.enc_layers, m.weights.pre_encode, m.backend_set, kFamily, &m.promo_ctx,
                                       &m.promo_buffer);
}

transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    return load_family<CohereModel>(ctx, params, out, load_steps);
}

const FamilyDescriptor & descriptor() {
    // A function-local static is built once, on first use, so callers may keep the reference.
    static const FamilyDescriptor d = make_descriptor("cohere_asr", &load, &init_context, &run, &run_batch);
    return d;
}

}  // namespace transcribe::cohere
