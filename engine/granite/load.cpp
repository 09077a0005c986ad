// Granite speech: settings and their checks, weight binding, load, the instruction prompt and
// the language table.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/lm_family.hpp"
#include "gguf_kv.hpp"
#include "granite/granite.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>

namespace transcribe::granite {
namespace {

// Passed to the loading helpers called below, alongside the keys and tensors they handle.
constexpr const char * kFamily = "granite";

const std::vector<ggml_type> kV = {GGML_TYPE_F32};
const std::vector<ggml_type> kC = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> & kM = weight_matrix_types();

// One output language: the English name that goes into the translate instruction, and the
// spellings a caller may use for it.
struct LanguageRow {
    const char * name;
    std::vector<const char *> spellings;
};

// Spellings must be in lower case, because language_name lowers only the caller's text before
// comparing; an entry such as "DE" here could not match.
const LanguageRow kLanguages[] = {
    {"German", {"de", "ger", "deu", "german"}},
    {"French", {"fr", "fra", "fre", "french"}},
    {"Spanish", {"es", "spa", "spanish"}},
    {"Portuguese", {"pt", "por", "portuguese"}},
    {"Japanese", {"ja", "jpn", "japanese"}},
    {"Italian", {"it", "ita", "italian"}},
    {"Mandarin", {"zh", "zh-cn", "cmn", "mandarin", "chinese"}},
    {"English", {"en", "eng", "english"}},
};

// Reads a required integer key into a signed 32-bit slot, despite the short name. Callers wrap it
// in ORVI_ENGINE_TRY, so a key that fails to read ends the header read there.
transcribe_status u32(const gguf_context * g, const std::string & key, int32_t & out) {
    return kv_require_i32(g, key.c_str(), kFamily, out);
}

// Checks the header values against each other before a tensor is looked at. The order matters:
// signs are checked before the products, ranges and remainders that build on them, so the divisors
// in the modulo tests are at least 1. The first failed rule is the one reported.
transcribe_status validate(const Hparams & hp) {
    if (hp.n_layers <= 0 || hp.hidden <= 0 || hp.n_heads <= 0 || hp.head_dim <= 0 || hp.input_dim <= 0 ||
        hp.output_dim <= 0 || hp.feedforward_mult <= 0 || hp.conv_kernel_size <= 0 || hp.conv_expansion <= 0 ||
        hp.max_pos_emb <= 0 || hp.context_size <= 0)
        return load_error("granite: encoder hparams must be positive");
    // The product is formed in 64 bits, so large header values cannot wrap around into an
    // accidental match.
    if (hp.hidden != static_cast<int64_t>(hp.n_heads) * hp.head_dim)
        return load_error("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.n_heads, hp.head_dim,
                          hp.hidden);
    if (hp.context_size > hp.max_pos_emb)
        return load_error("granite: context_size (%d) > max_pos_emb (%d)", hp.context_size, hp.max_pos_emb);
    const int32_t n_cat = static_cast<int32_t>(hp.cat_hidden_layers.size());
    // The projector reads the final encoder output joined with one copy per listed layer. With
    // hidden 1024 and two listed layers the width must be 1024 * 3 = 3072; with an empty list it
    // must equal hidden.
    const int64_t cat_width = static_cast<int64_t>(hp.hidden) * (1 + static_cast<int64_t>(n_cat));
    if (hp.prj_encoder_hidden_size != cat_width)
        return load_error(
            "granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %d) = %lld",
            hp.prj_encoder_hidden_size, hp.hidden, n_cat, static_cast<long long>(cat_width));
    // Here 0 is still in range; check_graph_limits narrows the list further, to distinct entries
    // from 1 to n_layers - 1.
    for (int32_t e : hp.cat_hidden_layers)
        if (e < 0 || e >= hp.n_layers)
            return load_error("granite: cat_hidden_layers entry %d out of range [0, %d)", e, hp.n_layers);
    if (hp.prj_n_layers < 1 || hp.prj_hidden < 1 || hp.prj_intermediate < 1 || hp.prj_n_heads < 1 ||
        hp.prj_encoder_hidden_size < 1)
        return load_error("granite: projector hparams must be positive");
    if (hp.prj_hidden % hp.prj_n_heads != 0)
        return load_error("granite: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden,
                          hp.prj_n_heads);
    if (hp.prj_hidden_act != "gelu")
        return load_error("granite: unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_hidden_act.c_str());
    if (hp.prj_position_embedding_type != "absolute")
        return load_error("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                          hp.prj_position_embedding_type.c_str());
    if (hp.dec_n_layers <= 0 || hp.dec_hidden_size <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
        hp.dec_head_dim <= 0 || hp.dec_intermediate_size <= 0)
        return load_error("granite: decoder hparams must be positive");
    // The key/value heads are shared by equal groups of query heads: 16 heads with 4 key/value
    // heads make groups of 4, while 16 with 5 would leave a remainder.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return load_error("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                          hp.dec_n_kv_heads);
    if (hp.dec_hidden_size != static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim)
        return load_error("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_n_heads, hp.dec_head_dim,
                          hp.dec_hidden_size);
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
        return load_error("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
    // Written as a negated "greater than" so that NaN fails too; a plain "<= 0" test would let NaN
    // through.
    if (!(hp.embedding_multiplier > 0) || !(hp.logits_scaling > 0) || !(hp.attention_multiplier > 0) ||
        !(hp.residual_multiplier > 0))
        return load_error("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                          static_cast<double>(hp.embedding_multiplier), static_cast<double>(hp.logits_scaling),
                          static_cast<double>(hp.attention_multiplier), static_cast<double>(hp.residual_multiplier));
    if (hp.frontend_type != "mel")
        return load_error("granite: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    if (hp.normalize != "per_utterance")
        return load_error("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                          hp.normalize.c_str());
    if (hp.mel_norm != "htk")
        return load_error("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
    return TRANSCRIBE_OK;
}

// What the graphs need beyond the reader's checks: a stacked row as wide as the input layer, a
// depthwise kernel that keeps the length, window arithmetic that gives whole query groups, and a
// concatenated encoder output as wide as the projector reads.
transcribe_status check_graph_limits(const Hparams & hp) {
    // Each encoder step takes two mel frames side by side, so 80 mel bands need an input_dim of
    // 160. The same factor of two returns in the time arithmetic of fill_limits.
    if (hp.input_dim != 2LL * hp.num_mels)
        return load_error("granite: encoder input_dim (%d) != 2 * frontend num_mels (%d)", hp.input_dim, hp.num_mels);
    // An odd kernel has a centre, so equal padding on both sides keeps the length: size 15 takes 7
    // on each side.
    if (hp.conv_kernel_size % 2 == 0)
        return load_error("granite: conv_kernel_size (%d) must be odd", hp.conv_kernel_size);
    // The rate is tested first, which keeps the divisions after it from dividing by zero. The
    // quotient is the number of decoder positions one window produces, and it must come in groups
    // of three because proj.query is bound with three rows. A window of 15 at rate 5 gives 3 and
    // passes; at rate 3 it gives 5 and is refused.
    if (hp.downsample_rate < 1 || hp.window_size < 1 || hp.window_size / hp.downsample_rate < 1 ||
        (hp.window_size / hp.downsample_rate) % 3 != 0)
        return load_error("granite: window_size (%d) / downsample_rate (%d) must be a positive multiple of 3",
                          hp.window_size, hp.downsample_rate);
    std::vector<int32_t> seen;
    // Each entry has to add a layer output of its own. The list 3, 3 would satisfy the width rule
    // in validate, which only counts entries, but is stopped here by the search through those
    // already seen.
    for (int32_t e : hp.cat_hidden_layers) {
        if (e == 0 || std::find(seen.begin(), seen.end(), e) != seen.end())
            return load_error("granite: cat_hidden_layers entry %d selects no layer output of its own", e);
        seen.push_back(e);
    }
    return TRANSCRIBE_OK;
}

// Derives the audio length limit and the context accounting from header values alone, so it can
// run before the frontend and the weights exist, but only after read_hparams has filled the
// settings.
void fill_limits(GraniteModel & m) {
    const Hparams & hp = m.hparams;
    const int64_t D = hp.downsample_rate, W = hp.window_size, H = hp.hop_length, R = hp.sample_rate;
    const int64_t C = hp.dec_max_position_embeddings;
    // P is the number of decoder positions per window of W encoder steps. The fallback of 3 avoids
    // a division by zero when D or W is below 1.
    const int64_t P = D >= 1 && W >= 1 ? W / D : 3;
    // Holds back 320 positions, counts the whole windows that fit in the rest and turns them into
    // milliseconds; 2000 is 1000 ms times the two mel frames per encoder step. With C 4096, P 3, W
    // 15, H 160 and R 16000, (4096 - 320) / 3 = 1258 windows of 300 ms, or 377400 ms. The product
    // saturates instead of overflowing, and a context of 320 or less gives 0.
    m.max_audio_ms = P > 0 && W > 0 && H > 0 && R > 0 && C > 0 && C - 320 > 0 ? saturating_product({(C - 320) / P, W, H, 2000}) / R : 0;
    if (P >= 1 && W >= 1 && H >= 1 && R >= 1 && C >= 1) {
        // With the same numbers one token stands for 15 / 3 = 5 encoder steps, or 10 hops of 10
        // ms, so 100 ms of audio. The leading 2 in the cache size counts keys and values
        // separately, and it uses the key/value head count, not the query head count.
        set_context_limit(m, {.n_ctx = static_cast<int32_t>(C),
                              .prompt_reserve = 64,
                              .generation_reserve = kGenerationBudget,
                              .audio_ms_per_token = (static_cast<double>(W) / static_cast<double>(P)) * 2.0 *
                                                    static_cast<double>(H) * 1000.0 / static_cast<double>(R),
                              .kv_elements_per_token =
                                  saturating_product({2, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers})});
    }
}

transcribe_status read_frontend(ModelLoadContext & ctx, GraniteModel & m) {
    const Hparams & hp = m.hparams;
    MelFrontendConfig fc = frontend_config(hp);
    return init_mel_frontend(ctx, std::move(fc), m.frontend, kFamily);
}

// The audio side's matrices: the encoder's input map, layer matrices and CTC pair, the Q-Former's
// and the projection to the decoder.
std::vector<ggml_tensor **> audio_matrix_slots(Weights & w) {
    // The slots are addresses of the tensor pointers inside w, not the tensors, so a callee can
    // replace what the model refers to. Those for the blocks point into w.enc and w.qformer;
    // resizing either vector while the list is in use would leave them dangling.
    std::vector<ggml_tensor **> slots{&w.input_linear_w, &w.ctc_proj_w, &w.ctc_bypass_w};
    for (EncoderBlock & b : w.enc) append_encoder_matrix_slots(b, slots);
    // Only the weights of these maps are taken. Their biases, the Q-Former norms and the learned
    // queries are left out of the list.
    for (QFormerBlock & q : w.qformer)
        for (Affine * a : {&q.self_q, &q.self_k, &q.self_v, &q.self_out, &q.cross_q, &q.cross_k, &q.cross_v,
                           &q.cross_out, &q.ffn_up, &q.ffn_down})
            slots.push_back(&a->w);
    slots.push_back(&w.proj_linear_w);
    return slots;
}

// Repacks the decoder matrices, then the audio side's. Both work on pointers in m.weights, so the
// tensors must be bound and loaded first, which is why load_steps ends with this call.
transcribe_status pack(GraniteModel & m) {
    // A model with its own output matrix passes that one. With tied embeddings head is not bound,
    // and the token embedding takes its place as the output matrix.
    ORVI_ENGINE_TRY(causal_lm::pack_decoder_matrices(m, m.hparams.dec_hidden_size, m.hparams.dec_intermediate_size,
                                                     m.weights.dec, m.packed, m.lm_matrices, kFamily,
                                                     m.weights.head != nullptr ? &m.weights.head : &m.weights.tok_emb));
    // The encoder's pointwise kernels, stored in F32 or F16, keep their precision.
    return repack_int8_matrices(m.backend_set, audio_matrix_slots(m.weights), kFamily, m.enc_matrices);
}

// Runs the whole load in dependency order: tokenizer and defaults, prompt tokens, settings and
// limits, frontend, weights, batch-norm fusion, repacking. Each step reads what earlier ones left
// in m, and the first failure ends the load with its status. load passes this function to
// load_family.
transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params, GraniteModel & m) {
    ORVI_ENGINE_TRY(begin_family_model(ctx, m, descriptor(), "granite-speech", &set_model_defaults, m.tok, kFamily));
    bool words = false;
    ORVI_ENGINE_TRY(kv_optional_bool(ctx.gguf, "stt.capability.word_timestamps", kFamily, false, words));
    // Word timestamps are opt-in: set_model_defaults names level 3, and a model whose header lacks
    // the capability, or sets it to false, goes down to 0 here.
    if (!words) m.timestamp_level = 0;
    // A template that cannot be read does not stop the load. It is cleared, and build_prompt then
    // uses its plain USER/ASSISTANT form.
    if (kv_optional_string(ctx.gguf, "tokenizer.chat_template", kFamily, "", m.chat_template) != TRANSCRIBE_OK)
        m.chat_template.clear();
    // Must come before tok_pad is copied into the settings below.
    ORVI_ENGINE_TRY(lookup_prompt_tokens(m.tok, m));
    Hparams & hp = m.hparams;
    ORVI_ENGINE_TRY(read_hparams(ctx.gguf, hp));
    ORVI_ENGINE_TRY(check_graph_limits(hp));
    fill_limits(m);
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    hp.tok_pad = m.tok_pad;
    // The count comes from the tokenizer's own list and must equal the decoder's vocab_size, which
    // sizes the rows of the token embedding. Otherwise a token id could lie beyond the embedding,
    // or an output index could have no piece.
    hp.vocab_size = static_cast<int32_t>(m.tok.tokens.size());
    if (hp.vocab_size != hp.dec_vocab_size)
        return load_error("granite: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.vocab_size,
                          hp.dec_vocab_size);
    if (hp.eos_id < 0) return load_error("granite: tokenizer has no eos_token_id");
    ORVI_ENGINE_TRY(read_frontend(ctx, m));
    // The callback receives the tensor context and fills m.weights with pointers into it. It
    // captures hp and m by reference, so it works on the settings completed above.
    ORVI_ENGINE_TRY(load_gguf_weights(ctx, params, kFamily, m, m.weights_ctx, m.weights_buffer,
                                      [&](ggml_context * t) { return build_granite_weights(t, hp, m.weights); }));
    // At inference the batch-norm statistics are fixed, so the four tensors of a block reduce to
    // one scale and one shift per channel. The list carries addresses of fields inside
    // m.weights.enc, which must not be resized before the fusion has written its results there.
    std::vector<BatchNormSlots> bn;
    for (EncoderBlock & b : m.weights.enc)
        bn.push_back({b.bn_w, b.bn_b, b.bn_mean, b.bn_var, &b.fused_bn_scale, &b.fused_bn_shift});
    // The channel count is the convolution's expanded width: hidden 1024 with expansion 2 gives
    // 2048.
    ORVI_ENGINE_TRY(fuse_batch_norm(m.backend_set.backends.back(), static_cast<int64_t>(hp.hidden) * hp.conv_expansion,
                                    bn, m.fused, kFamily));
    return pack(m);
}

}  // namespace

// Frees the contexts and buffers behind the model's tensor pointers. A destructor body runs before
// members and bases are destroyed, so backend_set still exists while the buffers go.
GraniteModel::~GraniteModel() {
    release_ctx_and_buffer(fused);
    release_ctx_and_buffer(packed);
    free_ctx_buffer(weights_ctx, weights_buffer);
}

// Starting values handed to begin_family_model as a callback. Level 3 is the value build_prompt
// compares with for word timestamps, and load_steps may lower it from the header. Translation is
// on for all models of this family.
void set_model_defaults(transcribe_model & model) {
    model.sample_rate = 16000;
    model.timestamp_level = 3;
    model.translate = true;
    model.features |= (1u << 3);
}

// Fills hp from the header and validates it at the end. On failure hp may be partly filled, so its
// contents count only after an OK status.
transcribe_status read_hparams(const gguf_context * g, Hparams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.variant", kFamily, "", hp.variant));
    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
    // Each row pairs a key suffix with its destination, and the loop below treats them all as
    // required. A new required encoder integer needs a row here, and a check in validate if its
    // range matters.
    const std::pair<const char *, int32_t *> enc[] = {
        {"n_layers", &hp.n_layers},         {"hidden", &hp.hidden},
        {"n_heads", &hp.n_heads},           {"head_dim", &hp.head_dim},
        {"input_dim", &hp.input_dim},       {"output_dim", &hp.output_dim},
        {"feedforward_mult", &hp.feedforward_mult}, {"conv_kernel_size", &hp.conv_kernel_size},
        {"conv_expansion", &hp.conv_expansion}, {"max_pos_emb", &hp.max_pos_emb},
        {"context_size", &hp.context_size}};
    for (const auto & [k, slot] : enc) ORVI_ENGINE_TRY(u32(g, e + k, *slot));
    std::vector<int32_t> cat;
    // Only a wrong type is an error. If the list is empty, the projector reads the final encoder
    // output alone, and validate expects its width to equal hidden.
    if (kv_get_i32_array(g, (e + "cat_hidden_layers").c_str(), cat) == KV_WRONG_TYPE)
        return load_error("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
    hp.cat_hidden_layers = cat;
    const std::pair<const char *, int32_t *> prj[] = {{"n_layers", &hp.prj_n_layers},
                                                      {"hidden", &hp.prj_hidden},
                                                      {"intermediate", &hp.prj_intermediate},
                                                      {"n_heads", &hp.prj_n_heads},
                                                      {"encoder_hidden_size", &hp.prj_encoder_hidden_size},
                                                      {"cross_attn_frequency", &hp.prj_cross_attn_frequency}};
    for (const auto & [k, slot] : prj) ORVI_ENGINE_TRY(u32(g, p + k, *slot));
    ORVI_ENGINE_TRY(kv_require_string(g, (p + "hidden_act").c_str(), kFamily, hp.prj_hidden_act));
    ORVI_ENGINE_TRY(kv_require_eps(g, (p + "layer_norm_eps").c_str(), kFamily, hp.prj_layer_norm_eps));
    ORVI_ENGINE_TRY(u32(g, p + "max_pos_emb", hp.prj_max_pos_emb));
    ORVI_ENGINE_TRY(kv_require_string(g, (p + "position_embedding_type").c_str(), kFamily,
                                      hp.prj_position_embedding_type));
    const std::pair<const char *, int32_t *> dec[] = {{"n_layers", &hp.dec_n_layers},
                                                      {"hidden_size", &hp.dec_hidden_size},
                                                      {"intermediate_size", &hp.dec_intermediate_size},
                                                      {"n_heads", &hp.dec_n_heads},
                                                      {"n_kv_heads", &hp.dec_n_kv_heads},
                                                      {"head_dim", &hp.dec_head_dim}};
    for (const auto & [k, slot] : dec) ORVI_ENGINE_TRY(u32(g, d + k, *slot));
    ORVI_ENGINE_TRY(kv_require_string(g, (d + "hidden_act").c_str(), kFamily, hp.dec_hidden_act));
    ORVI_ENGINE_TRY(kv_require_eps(g, (d + "rms_norm_eps").c_str(), kFamily, hp.dec_rms_norm_eps));
    ORVI_ENGINE_TRY(kv_require_f32(g, (d + "rope_theta").c_str(), kFamily, hp.dec_rope_theta));
    ORVI_ENGINE_TRY(u32(g, d + "max_position_embeddings", hp.dec_max_position_embeddings));
    // Without this key the model counts as untied, and build_granite_weights then asks for a
    // separate dec.output.weight.
    ORVI_ENGINE_TRY(
        kv_optional_bool(g, (d + "tie_word_embeddings").c_str(), kFamily, false, hp.dec_tie_word_embeddings));
    ORVI_ENGINE_TRY(u32(g, d + "vocab_size", hp.dec_vocab_size));
    const std::pair<const char *, float *> mult[] = {{"embedding_multiplier", &hp.embedding_multiplier},
                                                     {"logits_scaling", &hp.logits_scaling},
                                                     {"attention_multiplier", &hp.attention_multiplier},
                                                     {"residual_multiplier", &hp.residual_multiplier}};
    for (const auto & [k, slot] : mult) ORVI_ENGINE_TRY(kv_require_f32(g, (d + k).c_str(), kFamily, *slot));
    ORVI_ENGINE_TRY(u32(g, "stt.granite.audio_token_id", hp.audio_token_id));
    ORVI_ENGINE_TRY(u32(g, "stt.granite.downsample_rate", hp.downsample_rate));
    ORVI_ENGINE_TRY(u32(g, "stt.granite.window_size", hp.window_size));
    ORVI_ENGINE_TRY(read_frontend_keys(g, kFamily, hp));
    // These three keys may be missing and have defaults. The mel_norm default is the one value
    // validate accepts, so a header fails on it only by naming another.
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.frontend.pad_mode", kFamily, "reflect", hp.pad_mode));
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.frontend.mel_norm", kFamily, "htk", hp.mel_norm));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.frontend.center", kFamily, true, hp.center));
    // Comes last because its rules compare values from different sections, such as the projector's
    // input width with the encoder's hidden size.
    return validate(hp);
}

// Binds each expected tensor by name, allowed types and shape, and stores the pointers in w.
// Shapes follow ggml order, with the input width of a matrix first and its output width second.
// Failures collect in b.ok, which ends the block loops and decides the final status.
transcribe_status build_granite_weights(ggml_context * ctx, const Hparams & hp, Weights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ORVI_ENGINE_TRY(check_layer_counts(ctx, kFamily, {hp.n_layers, hp.prj_n_layers, hp.dec_n_layers}));
    WeightBinder b{ctx, kFamily};
    // The widths are 64-bit so the products cannot overflow on large settings. Hidden 1024 with
    // feedforward_mult 4 gives Fe 4096. A equals H once validate has passed.
    const int64_t H = hp.hidden, Din = hp.input_dim, O = hp.output_dim, Fe = H * hp.feedforward_mult;
    const int64_t A = static_cast<int64_t>(hp.n_heads) * hp.head_dim, C = H * hp.conv_expansion;
    w.input_linear_w = b.bind("enc.input_linear.weight", kM, {Din, H});
    w.input_linear_b = b.bind("enc.input_linear.bias", kV, {H});
    w.ctc_proj_w = b.bind("enc.ctc_proj.weight", kM, {H, O});
    w.ctc_proj_b = b.bind("enc.ctc_proj.bias", kV, {O});
    // The reverse shape of ctc_proj: it maps the CTC output from output_dim back to the hidden
    // width.
    w.ctc_bypass_w = b.bind("enc.ctc_bypass.weight", kM, {O, H});
    w.ctc_bypass_b = b.bind("enc.ctc_bypass.bias", kV, {H});
    // Sized once before binding, so block addresses stay put afterwards. Assigning fresh blocks
    // also drops pointers from an earlier call.
    w.enc.assign(static_cast<size_t>(hp.n_layers), EncoderBlock{});
    for (int32_t i = 0; i < hp.n_layers && b.ok; ++i) {
        // Adapts the binder to the callable the shared encoder code expects, so failures in there
        // also show up in b.ok.
        bind_encoder_block([&](const std::string & n, const std::vector<ggml_type> & t, std::vector<int64_t> ne) {
            return b.bind(n, t, std::move(ne));
        }, "enc.blocks." + std::to_string(i) + ".", false, H, Fe, A, hp.head_dim, hp.max_pos_emb, C,
                           hp.conv_kernel_size, w.enc[static_cast<size_t>(i)]);
    }
    const int64_t ph = hp.prj_hidden, E = hp.prj_encoder_hidden_size, I = hp.prj_intermediate;
    const int64_t dh = hp.dec_hidden_size;
    // Three learned queries of the projector's width. The 3 is fixed here, and the window check in
    // check_graph_limits depends on it.
    w.query = b.bind("proj.query", kM, {ph, 3, 1});
    w.proj_linear_w = b.bind("proj.linear.weight", kM, {ph, dh});
    w.proj_linear_b = b.bind("proj.linear.bias", kV, {dh});
    w.final_norm_w = b.bind("proj.qformer.final_norm.weight", kV, {ph});
    w.final_norm_b = b.bind("proj.qformer.final_norm.bias", kV, {ph});
    w.qformer.assign(static_cast<size_t>(hp.prj_n_layers), QFormerBlock{});
    for (int32_t i = 0; i < hp.prj_n_layers && b.ok; ++i) {
        QFormerBlock & q = w.qformer[static_cast<size_t>(i)];
        const std::string p = "proj.qformer.blocks." + std::to_string(i) + ".";
        // Binds a weight and its bias under one name; the bias length is the output width. The
        // norm helper below does the same for a layer norm, where both have the projector's width.
        auto mat = [&](Affine & a, const std::string & n, int64_t in, int64_t out) {
            a.w = b.bind(p + n + ".weight", kM, {in, out});
            a.b = b.bind(p + n + ".bias", kV, {out});
        };
        auto norm = [&](Affine & a, const std::string & n) {
            a.w = b.bind(p + n + ".weight", kV, {ph});
            a.b = b.bind(p + n + ".bias", kV, {ph});
        };
        mat(q.self_q, "self_attn.q", ph, ph);
        mat(q.self_k, "self_attn.k", ph, ph);
        mat(q.self_v, "self_attn.v", ph, ph);
        mat(q.self_out, "self_attn.out", ph, ph);
        norm(q.norm_self, "norm_self_attn");
        mat(q.cross_q, "cross_attn.q", ph, ph);
        // Keys and values come from the encoder, so they start from the concatenated width E. The
        // queries come from the Q-Former itself and start from ph.
        mat(q.cross_k, "cross_attn.k", E, ph);
        mat(q.cross_v, "cross_attn.v", E, ph);
        mat(q.cross_out, "cross_attn.out", ph, ph);
        norm(q.norm_cross, "norm_cross_attn");
        mat(q.ffn_up, "ffn.up", ph, I);
        mat(q.ffn_down, "ffn.down", I, ph);
        norm(q.norm_ffn, "norm_ffn");
    }
    const int64_t V = hp.dec_vocab_size, nq = hp.dec_n_heads, nkv = hp.dec_n_kv_heads, hd = hp.dec_head_dim;
    const int64_t DI = hp.dec_intermediate_size;
    w.tok_emb = b.bind("dec.token_embd.weight", kM, {dh, V});
    w.dec.assign(static_cast<size_t>(hp.dec_n_layers), DecoderBlock{});
    for (int32_t i = 0; i < hp.dec_n_layers && b.ok; ++i) {
        DecoderBlock & l = w.dec[static_cast<size_t>(i)];
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        l.lm.norm_attn = b.bind(p + "norm_attn.weight", kV, {dh});
        l.lm.norm_ffn = b.bind(p + "norm_ffn.weight", kV, {dh});
        // Queries use all heads, keys and values only the key/value heads. With 16 heads of 128
        // and 4 key/value heads, attn.q gives 2048 and attn.k and attn.v give 512 each.
        l.lm.attn_q = b.bind(p + "attn.q.weight", kM, {dh, nq * hd});
        l.lm.attn_k = b.bind(p + "attn.k.weight", kM, {dh, nkv * hd});
        l.lm.attn_v = b.bind(p + "attn.v.weight", kM, {dh, nkv * hd});
        l.lm.attn_o = b.bind(p + "attn.o.weight", kM, {nq * hd, dh});
        l.gate = b.bind(p + "ffn.gate.weight", kM, {dh, DI});
        l.up = b.bind(p + "ffn.up.weight", kM, {dh, DI});
        l.lm.ffn_down = b.bind(p + "ffn.down.weight", kM, {DI, dh});
        // b.ok is tested first because the types are read through pointers that are only good if
        // both binds succeeded. Gate and up must then share one type.
        if (b.ok && l.gate->type != l.up->type)
            return load_error("granite: ffn gate/up dtype mismatch at dec layer %d", i);
    }
    w.out_norm = b.bind("dec.output_norm.weight", kV, {dh});
    // With tied embeddings head is left alone, and pack falls back on tok_emb.
    if (!hp.dec_tie_word_embeddings) w.head = b.bind("dec.output.weight", kM, {dh, V});
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Resolves the special pieces to ids once, at load, so build_prompt can push them directly. Audio,
// end-of-text and pad are required; a negative id for one of them fails the load.
transcribe_status lookup_prompt_tokens(const GgufTokenizer & tok, GraniteModel & m) {
    const std::pair<const char *, int32_t *> required[] = {
        {"<|audio|>", &m.tok_audio}, {"<|end_of_text|>", &m.tok_end_of_text}, {"<|pad|>", &m.tok_pad}};
    for (const auto & [piece, slot] : required) {
        *slot = tok.token_to_id(piece);
        if (*slot < 0) return load_error("granite: tokenizer missing required piece \"%s\"", piece);
    }
    // The role markers are optional. A negative id is kept, and build_prompt reads it as a sign to
    // use the plain prompt.
    m.tok_start_of_role = tok.token_to_id("<|start_of_role|>");
    m.tok_end_of_role = tok.token_to_id("<|end_of_role|>");
    return TRANSCRIBE_OK;
}

// Maps a language code or name to the English name used in the prompt, ignoring case. The whole
// text must match: "DE" gives German and "zh-CN" gives Mandarin, but "pt-BR" gives null, as do
// null and empty input. The result points to a string literal, so callers need not free or copy
// it.
const char * language_name(const char * text) {
    if (text == nullptr || *text == '\0') return nullptr;
    std::string lower(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of non-ASCII text can be where char is signed.
    for (char & c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const LanguageRow & row : kLanguages)
        for (const char * s : row.spellings)
            if (lower == s) return row.name;
    return nullptr;
}

// Builds the token ids that go before and after the audio. The instruction is chosen first, then
// wrapped in the role-marked chat form or the plain one. Null params mean ordinary transcription.
transcribe_status build_prompt(const GraniteModel & m, const transcribe_run_params * params,
                               std::vector<int32_t> & prefix, std::vector<int32_t> & suffix) {
    const std::string & variant = m.hparams.variant;
    // The variant must match exactly, and other names get the last wording. The leading space in
    // the plus text is part of what is tokenized, so trimming it could change the ids.
    std::string instruction = variant == "granite-speech-4.1-2b"
                                  ? "transcribe the speech with proper punctuation and capitalization."
                              : variant == "granite-speech-4.1-2b-plus"
                                  ? " can you transcribe the speech into a written format?"
                                  : "can you transcribe the speech into a written format?";
    // Translation is tested before timestamps, so a request for both gets the translate
    // instruction only. A missing or unlisted target language is an invalid argument, and the
    // output vectors are then still untouched.
    if (params != nullptr && params->task == 1) {
        if (params->target_language == nullptr || *params->target_language == '\0') {
            engine_log(LOG_ERROR, "granite: translate task requires --target-language");
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        const char * name = language_name(params->target_language);
        if (name == nullptr) {
            engine_log(LOG_ERROR, "granite: target_language '%s' is not advertised", params->target_language);
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        instruction = std::string("can you translate the speech into ") + name + "?";
    } else if (params != nullptr && params->timestamps == 3) {
        instruction =
            " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
            "centiseconds, e.g. hello [T:45] world [T:82]";
    }
    // Both vectors are emptied, so a caller may reuse them between runs.
    prefix.clear();
    suffix.clear();
    const GgufTokenizer & tok = m.tok;
    // The template is only a switch: its text is searched for the role marker but not rendered,
    // and the layout is fixed in the code below. 17 is the length of that marker. If either marker
    // id is missing, the plain form is used even when the template names it.
    const bool chat = m.chat_template.size() >= 17 && m.chat_template.find("<|start_of_role|>") != std::string::npos &&
                      m.tok_start_of_role >= 0 && m.tok_end_of_role >= 0;
    if (chat) {
        // The system text is a constant, dates included; it does not follow the clock.
        const char * system = variant == "granite-speech-4.1-2b-plus"
                                  ? "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are "
                                    "Granite, developed by IBM. You are a helpful AI assistant"
                                  : "You are a helpful assistant. Please ensure responses are professional, accurate, "
                                    "and safe.";
        // Encodes into a temporary and appends, so tokens already in the output stay, whatever
        // encode does with the vector it is given.
        auto text = [&](std::vector<int32_t> & out, const std::string & piece) {
            std::vector<int32_t> ids;
            const transcribe_status st = tok.encode(piece, ids);
            out.insert(out.end(), ids.begin(), ids.end());
            return st;
        };
        // Markers go in as ids and only the words between them are encoded. The prefix is a
        // complete system turn closed by end-of-text and a newline, then the opening of the user
        // turn, where the audio follows.
        prefix.push_back(m.tok_start_of_role);
        ORVI_ENGINE_TRY(text(prefix, "system"));
        prefix.push_back(m.tok_end_of_role);
        ORVI_ENGINE_TRY(text(prefix, system));
        prefix.push_back(m.tok_end_of_text);
        ORVI_ENGINE_TRY(text(prefix, "\n"));
        prefix.push_back(m.tok_start_of_role);
        ORVI_ENGINE_TRY(text(prefix, "user"));
        prefix.push_back(m.tok_end_of_role);
        // The suffix continues the same user turn after the audio: instruction, end-of-text,
        // newline. It ends with an opened assistant role, so what the decoder generates next is
        // the reply.
        ORVI_ENGINE_TRY(text(suffix, instruction));
        suffix.push_back(m.tok_end_of_text);
        ORVI_ENGINE_TRY(text(suffix, "\n"));
        suffix.push_back(m.tok_start_of_role);
        ORVI_ENGINE_TRY(text(suffix, "assistant"));
        suffix.push_back(m.tok_end_of_role);
        return TRANSCRIBE_OK;
    }
    // The plain form puts the audio between "USER: " and the instruction, and ends in "ASSISTANT:"
    // for the reply. No system text is used here.
    if (const transcribe_status st = tok.encode("USER: ", prefix); st != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "granite: tokenize(prefix) failed");
        return st;
    }
    if (const transcribe_status st = tok.encode(instruction + "\n ASSISTANT:", suffix); st != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "granite: tokenize(suffix) failed");
        return st;
    }
    return TRANSCRIBE_OK;
}

// Entry point named in the descriptor. load_family receives the model type and load_steps, which
// holds the work specific to this family.
transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    return load_family<GraniteModel>(ctx, params, out, load_steps);
}

const FamilyDescriptor & descriptor() {
    // A function-local static is built once, on first use, even with several threads, and the
    // reference stays valid until the program ends. load_steps fetches the descriptor through this
    // function too.
    static const FamilyDescriptor d = make_descriptor("granite_speech", &load, &init_context, &run, &run_batch);
    return d;
}

}  // namespace transcribe::granite
