// Canary family: hyperparameters, special and language tokens, weight binding and load.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/family_kit.hpp"
#include "canary/canary.hpp"
#include "gguf_kv.hpp"

#include <cmath>
#include <cstring>
#include <memory>

namespace transcribe::canary {
namespace {

// Turns a GGUF file into a ready model and answers language questions from what was read.
// Hyperparameters come first, because the expected shape of the weights is computed from them.
// Once the weights are bound and loaded, later steps fold, promote and join them, and each of
// these relies on the ones before it. Every step returns a status, and the first failure ends the
// load. What the steps allocate belongs to the model and is released with it.
constexpr const char * kFamily = "canary";

transcribe_status req_int(const gguf_context * g, const char * key, int32_t & out) {
    return kv_require_i32(g, key, kFamily, out);
}

// Reads one id from "stt.canary.special." plus the name, so "pad_id" becomes
// "stt.canary.special.pad_id". An absent optional id becomes -1, which callers can tell from a
// real token. A value of the wrong type fails even for an optional id, because it means a
// malformed file and not a model without that token.
transcribe_status special(const gguf_context * g, const char * name, bool required, int32_t & out) {
    const std::string key = std::string("stt.canary.special.") + name;
    int32_t v = -1;
    const int found = kv_find_int(g, key.c_str(), v);
    if (found == KV_WRONG_TYPE)
        return required ? load_error("%s: special-token KV %s has wrong type", kFamily, key.c_str())
                        : load_error("%s: optional special-token KV %s has wrong type", kFamily, key.c_str());
    if (found == KV_ABSENT) {
        if (required) return load_error("%s: required special-token KV missing: %s", kFamily, key.c_str());
        out = -1;
        return TRANSCRIBE_OK;
    }
    out = v;
    return TRANSCRIBE_OK;
}

// Accepted element types for the binder: kN for vectors and the position table, kL for matrices
// that enter products. Both are references to the shared lists, so a change there applies here
// too.
const std::vector<ggml_type> & kN = kConformerNormTypes;
const std::vector<ggml_type> & kL = kConformerMatrixTypes;

// The folded values get a context and buffer of their own, which the model owns beside the loaded
// weights. It needs the weights' values, not just their shapes, so it can run only after they are
// loaded.
transcribe_status fold_conv_batchnorm(CanaryModel & m) {
    return fold_conformer_batch_norm(m.weights.enc_layers, m.hparams.enc.d_model, m.backend_set, &m.bn_ctx,
                                     &m.bn_buffer);
}

// Covers the encoder layers and the subsampling together, since both contain pointwise
// convolutions, and puts the results in one context and buffer owned by the model.
transcribe_status collect_pointwise_weights(CanaryModel & m) {
    return promote_conformer_pointwise(m.weights.enc_layers, m.weights.pre_encode, m.backend_set, kFamily, &m.promo_ctx,
                                       &m.promo_buffer);
}

// Handed to begin_family_model as a callback. The feature bits are added with an or, so bits set
// before stay set.
void set_model_defaults(transcribe_model & model) {
    model.sample_rate = 16000;
    model.translate = true;
    model.timestamp_level = 0;
    model.features |= (1u << TRANSCRIBE_FEATURE_ABORT) | (1u << TRANSCRIBE_FEATURE_PNC);
}

// The order matters: hp is complete before the limits, the frontend and the weight shapes are
// derived from it, and the passes that rewrite weights run only after loading.
transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params, CanaryModel & m) {
    ORVI_ENGINE_TRY(begin_family_model(ctx, m, descriptor(), "canary", &set_model_defaults, m.tok, kFamily));
    CanaryHParams & hp = m.hparams;
    ORVI_ENGINE_TRY(read_hparams(ctx.gguf, hp));

    // The longest audio follows from the encoder's position table. With 5000 positions, factor 8,
    // hop 160 and 16000 Hz it is 5000 * 8 * 160 * 1000 / 16000 = 400000 ms. The product reaches
    // 6400000000, too much for 32 bits, so it is taken in 64 bits and saturates. Dividing last
    // avoids losing fractions early. If one of the values is not positive the limit is 0, which
    // also avoids a division by zero.
    m.max_audio_fixed = true;
    const int64_t positions = hp.enc.pos_emb_max_len, factor = hp.enc.subsampling_factor;
    if (positions >= 1 && factor >= 1 && hp.hop_length >= 1 && hp.sample_rate >= 1)
        m.max_audio_ms = saturating_product({positions, factor, hp.hop_length, 1000}) / hp.sample_rate;
    else
        m.max_audio_ms = 0;
    // Each cached token stores a key and a value of width d_model in every decoder layer: 4 layers
    // of width 1024 need 2 * 4 * 1024 = 8192 elements.
    set_context_limit(m, {.n_ctx = hp.max_position,
                          .kv_elements_per_token = saturating_product({2, hp.dec_n_layers, hp.dec_d_model})});

    // The head yields ids below vocab_size, and the tokenizer has to know each of them. A
    // tokenizer without tokens is let through this comparison.
    const int32_t n_tok = static_cast<int32_t>(m.tok.tokens.size());
    if (n_tok >= 1 && n_tok != hp.vocab_size)
        return load_error("canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", n_tok, hp.vocab_size);
    hp.bos_id = m.tok.bos_id;
    // The tokenizer's own end token wins, and the special token from the file is the fallback.
    // Greedy decoding needs this id to recognise the end of the text, so a load without either one
    // fails.
    hp.eos_id = m.tok.eos_id >= 0 ? m.tok.eos_id : hp.endoftext_id;
    if (hp.eos_id < 0)
        return load_error("canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF");

    // The shared config does not carry the padding mode, which is set from a key read separately.
    // The normalisation is a constant because read_hparams has already rejected other values.
    MelFrontendConfig fc = conformer_mel_config(hp);
    fc.pad_mode = hp.pad_mode;
    fc.normalize = "per_feature";
    ORVI_ENGINE_TRY(init_mel_frontend(ctx, std::move(fc), m.frontend, kFamily));

    // Binding happens inside the loader through this callback, so a missing tensor or a wrong
    // shape fails the load. It captures hp by reference, which is why hp must be complete by now.
    ORVI_ENGINE_TRY(load_gguf_weights(ctx, params, kFamily, m, m.weights_ctx, m.weights_buffer,
                                      [&](ggml_context * tensors) { return build_canary_weights(tensors, hp, m.weights); }));
    ORVI_ENGINE_TRY(fold_conv_batchnorm(m));
    ORVI_ENGINE_TRY(collect_pointwise_weights(m));
    // The decoder's matrices take the 8-bit product too (with it off they stay quantised).
    std::vector<ggml_tensor **> decoder;
    // Collects the addresses of the pointers, not the tensors, so that the promotion can put a new
    // tensor in the slot the graphs read. The addresses point into dec_layers, which must not be
    // resized while they are in use. The embedding tables are left out because they are read by
    // row lookup and not by a matrix product.
    for (CanaryDecoderLayer & l : m.weights.dec_layers)
        for (ggml_tensor ** slot : {&l.sa_q_w, &l.sa_k_w, &l.sa_v_w, &l.sa_o_w, &l.ca_q_w, &l.ca_k_w, &l.ca_v_w,
                                    &l.ca_o_w, &l.up_w, &l.down_w})
            decoder.push_back(slot);
    decoder.push_back(&m.weights.head_w);
    ORVI_ENGINE_TRY(promote_conformer_matrices(m.weights.enc_layers, m.weights.pre_encode, {&m.weights.proj_w},
                                               m.backend_set, kFamily, m.matrices, decoder));
    // Has to come last: a layer's q, k and v can be joined only once they are in 8-bit form, which
    // the step before decides.
    return encdec::join_self_biases(m.backend_set, m.weights.dec_layers, kFamily, m.matrices);
}

}  // namespace

// Releases what the folding and the promotion allocated, then the loaded weights. The members
// matrices and frontend are destroyed by the language after this body has run.
CanaryModel::~CanaryModel() {
    free_ctx_buffer(bn_ctx, bn_buffer);
    free_ctx_buffer(promo_ctx, promo_buffer);
    free_ctx_buffer(weights_ctx, weights_buffer);
}

// Reads all keys first and checks how they fit together at the end. On failure hp may be partly
// filled, so the caller has to discard it.
transcribe_status read_hparams(const gguf_context * g, CanaryHParams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ORVI_ENGINE_TRY(read_conformer_encoder_keys(g, kFamily, hp.enc));
    ORVI_ENGINE_TRY(req_int(g, "stt.canary.decoder.n_layers", hp.dec_n_layers));
    ORVI_ENGINE_TRY(req_int(g, "stt.canary.decoder.d_model", hp.dec_d_model));
    ORVI_ENGINE_TRY(req_int(g, "stt.canary.decoder.n_heads", hp.dec_n_heads));
    ORVI_ENGINE_TRY(req_int(g, "stt.canary.decoder.d_ff", hp.dec_d_ff));
    ORVI_ENGINE_TRY(req_int(g, "stt.canary.decoder.max_position", hp.max_position));
    ORVI_ENGINE_TRY(req_int(g, "stt.canary.decoder.vocab_size", hp.vocab_size));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.canary.decoder.activation", kFamily, hp.activation));
    // The flags may be absent from a file and then take the default given here: true for pre_ln,
    // false for the others.
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.canary.decoder.pre_ln", kFamily, true, hp.pre_ln));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.canary.decoder.learn_positional_encodings", kFamily, false, hp.learn_pos));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.canary.decoder.encoder_decoder_proj", kFamily, false, hp.encoder_decoder_proj));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.canary.tokenizer.prompt_format", kFamily, hp.prompt_format));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.canary.tokenizer.single_sp", kFamily, false, hp.single_sp));

    ORVI_ENGINE_TRY(special(g, "startoftranscript_id", true, hp.startoftranscript_id));
    ORVI_ENGINE_TRY(special(g, "endoftext_id", true, hp.endoftext_id));
    ORVI_ENGINE_TRY(special(g, "pad_id", true, hp.pad_id));
    // Pairs each optional key with the field it fills, so a new optional token needs one entry
    // here and a field in the struct.
    const std::pair<const char *, int32_t *> optional[] = {
        {"startofcontext_id", &hp.startofcontext_id}, {"nospeech_id", &hp.nospeech_id},
        {"pnc_id", &hp.pnc_id},                       {"nopnc_id", &hp.nopnc_id},
        {"itn_id", &hp.itn_id},                       {"noitn_id", &hp.noitn_id},
        {"timestamp_id", &hp.timestamp_id},           {"notimestamp_id", &hp.notimestamp_id},
        {"diarize_id", &hp.diarize_id},               {"nodiarize_id", &hp.nodiarize_id},
        {"spkchange_id", &hp.spkchange_id},           {"audioseparator_id", &hp.audioseparator_id},
        {"transcribe_id", &hp.transcribe_id},         {"translate_id", &hp.translate_id}};
    for (const auto & [name, slot] : optional) ORVI_ENGINE_TRY(special(g, name, false, *slot));

    // The tokenizer's list comes before the general one, which decides the order in hp.languages.
    // A list that is absent or of another type simply adds nothing.
    std::vector<std::string> codes, list;
    if (kv_get_string_array(g, "stt.canary.tokenizer.lang_codes", list) == KV_FOUND) codes = list;
    list.clear();
    if (kv_get_string_array(g, "general.languages", list) == KV_FOUND) codes.insert(codes.end(), list.begin(), list.end());
    hp.languages.clear();
    // Keeps the first appearance of each code that has a token: the lists en, de and de, fr give
    // en, de, fr. A code without a token id in the file is dropped without an error, since no
    // prompt could name it. An id of the wrong type fails the load.
    for (const std::string & code : codes) {
        bool seen = false;
        for (const auto & e : hp.languages) seen = seen || e.first == code;
        if (seen) continue;
        const std::string key = "stt.canary.special.lang." + code + "_id";
        int32_t id = -1;
        const int found = kv_find_int(g, key.c_str(), id);
        if (found == KV_WRONG_TYPE) return load_error("%s: %s wrong type", kFamily, key.c_str());
        if (found == KV_FOUND) hp.languages.emplace_back(code, id);
    }
    // An absent key leaves the list empty, which translation_pair_advertised takes as no
    // restriction. A wrong type must therefore fail here, or it would quietly allow every pair.
    hp.pairs.clear();
    if (kv_get_string_array(g, "stt.translation.pairs", hp.pairs) == KV_WRONG_TYPE)
        return load_error("%s: stt.translation.pairs wrong type", kFamily);

    ORVI_ENGINE_TRY(read_frontend_keys(g, kFamily, hp));
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.frontend.pad_mode", kFamily, "reflect", hp.pad_mode));

    ORVI_ENGINE_TRY(check_conformer_encoder(kFamily, hp.enc));
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_d_ff <= 0 ||
        hp.max_position <= 0 || hp.vocab_size <= 0)
        return load_error("canary: decoder hparams must be positive");
    // Every head takes an equal share of the width: 1024 with 8 heads gives 128 each, while 1000
    // with 16 heads leaves a remainder and is refused.
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return load_error("canary: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish")
        return load_error("canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                    hp.activation.c_str());
    if (hp.frontend_type != "mel") return load_error("canary: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    if (hp.window != "hann") return load_error("canary: unsupported frontend window \"%s\" (only \"hann\")", hp.window.c_str());
    if (hp.normalize != "per_feature") return load_error("canary: unsupported frontend normalize \"%s\"", hp.normalize.c_str());
    // A power of two has a single bit set, so n & (n - 1) is 0: 512 & 511 gives 0, while 400 & 399
    // gives 384 and is refused. Zero would pass the bit test, hence the sign check before it.
    if (hp.n_fft <= 0 || (hp.n_fft & (hp.n_fft - 1)) != 0)
        return load_error("canary: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
        return load_error("canary: unsupported frontend pad_mode \"%s\"", hp.pad_mode.c_str());
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2")
        return load_error("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")", hp.prompt_format.c_str());
    // Without the projection the encoder output feeds the decoder as it is.
    if (!hp.encoder_decoder_proj && hp.enc.d_model != hp.dec_d_model)
        return load_error("canary: encoder d_model (%d) != decoder d_model (%d) and the model has no encoder_decoder_proj",
                    hp.enc.d_model, hp.dec_d_model);
    return TRANSCRIBE_OK;
}

// Only stores pointers; the tensors belong to ctx, which must outlive w. Shapes are in ggml order
// with the input width first, so {d, D} maps width d to width D. The binder records a failure in
// b.ok, which lets a run of bindings be checked once at its end.
transcribe_status build_canary_weights(ggml_context * ctx, const CanaryHParams & hp, CanaryWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ORVI_ENGINE_TRY(check_layer_counts(ctx, kFamily, {hp.enc.n_layers, hp.dec_n_layers}));
    WeightBinder b{ctx, kFamily};
    const int64_t d = hp.enc.d_model;
    const int64_t D = hp.dec_d_model, F = hp.dec_d_ff;
    const int64_t V = hp.vocab_size, P = hp.max_position;
    ORVI_ENGINE_TRY(bind_conformer_encoder(ctx, kFamily, hp.enc, hp.num_mels, w.pre_encode, w.enc_layers));
    if (hp.encoder_decoder_proj) {
        w.proj_w = b.bind("enc.proj.weight", kL, {d, D});
        w.proj_b = b.bind("enc.proj.bias", kN, {D});
    }
    if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Looked up directly and not through the binder, so its element type is not compared with a
    // list and only the shape is checked. Each of the V rows holds one token's vector of width D,
    // as the row lookup in the graphs needs it.
    w.tok_emb = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (w.tok_emb == nullptr) return load_error("canary: missing tensor \"dec.embed.token.weight\"");
    if (w.tok_emb->ne[0] != D || w.tok_emb->ne[1] != V)
        return load_error("canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                    static_cast<long long>(w.tok_emb->ne[0]), static_cast<long long>(w.tok_emb->ne[1]),
                    static_cast<long long>(D), static_cast<long long>(V));
    w.pos_enc = b.bind("dec.embed.pos_enc", kN, {D, P});
    w.emb_norm_w = b.bind("dec.embed.norm.weight", kN, {D});
    w.emb_norm_b = b.bind("dec.embed.norm.bias", kN, {D});
    // Starts from entries full of null pointers, and gives the vector its final size before
    // references to its elements are taken in the loop.
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), CanaryDecoderLayer{});
    for (int32_t i = 0; i < hp.dec_n_layers && b.ok; ++i) {
        CanaryDecoderLayer & l = w.dec_layers[static_cast<size_t>(i)];
        const std::string p = "dec.layer." + std::to_string(i) + ".";
        // The two helpers join the layer prefix to the name, so layer 3 with "norm1.weight" reads
        // "dec.layer.3.norm1.weight".
        auto vec = [&](const char * n, int64_t len) { return b.bind(p + n, kN, {len}); };
        auto mat = [&](const char * n, std::vector<int64_t> ne) { return b.bind(p + n, kL, ne); };
        l.norm1_w = vec("norm1.weight", D);
        l.norm1_b = vec("norm1.bias", D);
        // Weights sit at even places and biases at odd ones, in the order of proj: j = 1 fills
        // entries 2 and 3, the weight and bias of k. Changing the order of one array without the
        // others would bind tensors to the wrong slots, and the equal shapes would not reveal it.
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
        // The feed-forward pair widens from D to F and comes back, so the two shapes mirror each
        // other and the biases have lengths F and D.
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

// The code must match exactly, including case. A null or unknown code gives -1, which no listed
// language should be confused with.
int32_t language_token_id(const CanaryHParams & hp, const char * code) {
    if (code == nullptr) return -1;
    for (const auto & e : hp.languages)
        if (e.first == code) return e.second;
    return -1;
}

// A model that lists no pairs allows all of them. Otherwise the match is exact and has a
// direction: "en>de" in the list does not allow de to en. A missing or empty code never matches a
// list.
bool translation_pair_advertised(const CanaryHParams & hp, const char * source, const char * target) {
    if (hp.pairs.empty()) return true;
    if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
    const std::string want = std::string(source) + ">" + target;
    for (const auto & p : hp.pairs)
        if (p == want) return true;
    return false;
}

transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    return load_family<CanaryModel>(ctx, params, out, load_steps);
}

// Built on the first call and kept for the life of the program, so the reference stays valid. C++
// makes this first construction safe when several threads call at once.
const FamilyDescriptor & descriptor() {
    static const FamilyDescriptor d = make_descriptor("canary", &load, &init_context, &run, &run_batch);
    return d;
}

}  // namespace transcribe::canary
