// Granite speech non-autoregressive: settings, the limits the graphs rely on, weight binding,
// the front end and load.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/lm_family.hpp"
#include "gguf_kv.hpp"
#include "blocks/granite_conformer.hpp"
#include "granite_nar/granite_nar.hpp"

#include <memory>

namespace transcribe::granite_nar {
namespace {

constexpr const char * kFamily = "granite_nar";

// One-dimensional tensors (biases and norm scales) are bound with this list and so must be stored
// as plain F32.
const std::vector<ggml_type> kV = {GGML_TYPE_F32};
// The projector's learned queries and window positions may also be half precision. They are bound
// with this list rather than with the matrix list because they are not repacked after loading.
const std::vector<ggml_type> kTable = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};
const std::vector<ggml_type> & kM = weight_matrix_types();

// Taking the key as a std::string lets callers pass prefix + name directly: the temporary lives
// until the call returns, so c_str() stays valid throughout the read.
transcribe_status u32(const gguf_context * g, const std::string & key, int32_t & out) {
    return kv_require_i32(g, key.c_str(), kFamily, out);
}

// What the graphs and the read-out need, beyond the reader's own checks. A model without a BPE
// head or pooling window would answer every input with an empty text.
transcribe_status check_limits(const Hparams & hp) {
    if (hp.bpe_output_dim < 1 || hp.bpe_pool_window < 1)
        return load_error("granite_nar: bpe_output_dim (%d) and bpe_pool_window (%d) must be positive",
                          hp.bpe_output_dim, hp.bpe_pool_window);
    // The product is widened to 64 bits before the comparison, so large head counts from a file
    // cannot wrap round and match hidden by chance. For example, 8 heads of 128 need hidden =
    // 1024.
    if (hp.n_layers < 2 || hp.hidden < 1 || hp.n_heads < 1 || hp.head_dim < 1 || hp.hidden != static_cast<int64_t>(hp.n_heads) * hp.head_dim ||
        hp.output_dim < 1 || hp.feedforward_mult < 1 || hp.conv_expansion < 1)
        return load_error("granite_nar: encoder needs at least 2 layers and hidden = n_heads * head_dim (%d, %d * %d)",
                          hp.hidden, hp.n_heads, hp.head_dim);
    // The encoder blocks are bound with max_pos_emb as a size, so the attention context may reach
    // that value but not pass it.
    if (hp.context_size < 1 || hp.context_size > hp.max_pos_emb)
        return load_error("granite_nar: context_size (%d) must be in 1 .. max_pos_emb (%d)", hp.context_size,
                          hp.max_pos_emb);
    // An odd kernel has a centre, so equal padding on both sides keeps the sequence length: a
    // kernel of 15 pads 7 on each side, while 16 has no such split.
    if (hp.conv_kernel_size < 1 || hp.conv_kernel_size % 2 == 0)
        return load_error("granite_nar: conv_kernel_size (%d) must be odd", hp.conv_kernel_size);
    // One encoder input frame holds two mel frames side by side, so 80 mels need input_dim 160.
    // The factor 2 in fill_limits rests on the same stacking.
    if (hp.input_dim != 2LL * hp.num_mels)
        return load_error("granite_nar: encoder input_dim (%d) != 2 * num_mels (%d)", hp.input_dim, hp.num_mels);
    if (hp.prj_encoder_dim != hp.hidden)
        return load_error("granite_nar: projector encoder_dim (%d) != encoder hidden (%d)", hp.prj_encoder_dim,
                          hp.hidden);
    // read_hparams has already matched this count to the length of layer_indices, so an array that
    // is present but empty is caught here.
    if (hp.prj_num_encoder_layers < 1) return load_error("granite_nar: no encoder layer is captured");
    for (int32_t v : hp.layer_indices) {
        // Positive indices count layers from 1 and negative ones count back from the end; 0 also
        // selects the first layer. With 16 layers, 16 and -1 both give 15, while 17 gives 16 and
        // -17 gives -1, which the next check rejects.
        const int32_t layer = v >= 1 ? v - 1 : v < 0 ? hp.n_layers + v : 0;
        if (layer < 0 || layer >= hp.n_layers)
            return load_error("granite_nar encoder: missing capture for layer index %d", v);
    }
    // Each window of block_size frames yields block_size / downsample_rate queries, so the
    // division must be exact: 15 and 5 give 3. The tests for values below 1 come first, so the
    // remainder is never taken by zero.
    if (hp.prj_downsample_rate < 1 || hp.prj_block_size < 1 || hp.prj_block_size % hp.prj_downsample_rate != 0)
        return load_error("granite_nar: block_size (%d) must be a positive multiple of downsample_rate (%d)",
                          hp.prj_block_size, hp.prj_downsample_rate);
    if (hp.prj_n_layers < 1 || hp.prj_hidden < 1 || hp.prj_mlp_ratio < 1 || hp.prj_n_heads < 1 ||
        hp.prj_hidden % hp.prj_n_heads != 0)
        return load_error("granite_nar: projector hidden (%d) must be a positive multiple of n_heads (%d)",
                          hp.prj_hidden, hp.prj_n_heads);
    // Each key/value head serves a whole number of query heads, for example 16 query heads over 4
    // key/value heads. Text hidden is not tied to n_heads * head_dim here, since the decoder's
    // attention matrices are bound with separate widths.
    if (hp.text_n_layers < 1 || hp.text_n_heads < 1 || hp.text_n_kv_heads < 1 || hp.text_head_dim < 1 ||
        hp.text_intermediate < 1 || hp.text_n_heads % hp.text_n_kv_heads != 0)
        return load_error("granite_nar: text n_heads (%d) must be a positive multiple of n_kv_heads (%d)",
                          hp.text_n_heads, hp.text_n_kv_heads);
    // With blank at class 0 only the remaining classes have to fit the vocabulary; otherwise the
    // full count is compared. With 101 classes and 100 tokens, blank 0 gives 100 and passes, while
    // blank 100 gives 101 and is refused.
    const int32_t top = hp.bpe_blank_id == 0 ? hp.bpe_output_dim - 1 : hp.bpe_output_dim;
    if (top > hp.text_vocab_size)
        return load_error("granite_nar: BPE CTC classes (%d, blank %d) exceed the text vocabulary (%d)",
                          hp.bpe_output_dim, hp.bpe_blank_id, hp.text_vocab_size);
    return TRANSCRIBE_OK;
}

// Derives the context limit and the longest audio from the window geometry. It relies on
// check_limits having run, so that block size and downsample rate are positive and divide evenly.
// If hop length, sample rate or the position limit is not positive, neither limit is set here.
void fill_limits(GraniteNarModel & m) {
    const Hparams & hp = m.hparams;
    const int32_t B = hp.prj_block_size, ds = hp.prj_downsample_rate;
    const int32_t q = B > 0 && ds > 0 ? B / ds : 3;
    const int64_t L = hp.text_max_position_embeddings, hop = hp.hop_length, sr = hp.sample_rate;
    if (q >= 1 && B > 0 && hop > 0 && sr > 0 && L > 0) {
        // A window of B encoder frames becomes q tokens, and each encoder frame spans two hops.
        // With B = 15, q = 3, hop = 160 and 16000 Hz, a token covers 15 / 3 * 2 * 160 * 1000 /
        // 16000 = 100 ms. The leading 2 in the cache size counts keys and values, which are sized
        // by the key/value heads rather than the query heads.
        set_context_limit(m, {.n_ctx = static_cast<int32_t>(L),
                              .prompt_reserve = 0,
                              .generation_reserve = 256,
                              .audio_ms_per_token = static_cast<double>(B) / q * 2.0 * static_cast<double>(hop) *
                                                    1000.0 / static_cast<double>(sr),
                              .kv_elements_per_token =
                                  saturating_product({2, hp.text_head_dim, hp.text_n_kv_heads, hp.text_n_layers})});
        // After the 256 reserved positions, only whole windows count, hence the integer division
        // before multiplying. The 2000 is two hops per frame times 1000 ms. With L = 4096 and the
        // figures above, (4096 - 256) / 3 = 1280 windows of 300 ms, or 384000 ms. The product
        // before dividing by the rate is about 6.1 billion, beyond 32 bits. At L of 256 or less
        // max_audio_ms keeps its earlier value.
        if (L > 256)
            m.max_audio_ms = saturating_product({(static_cast<int32_t>(L) - 256) / q, B, hop, 2000}) / sr;
    }
}

transcribe_status read_frontend(ModelLoadContext & ctx, GraniteNarModel & m) {
    const Hparams & hp = m.hparams;
    MelFrontendConfig fc;
    fc.sample_rate = hp.sample_rate;
    fc.num_mels = hp.num_mels;
    fc.n_fft = hp.n_fft;
    fc.win_length = hp.win_length;
    fc.hop_length = hp.hop_length;
    fc.pre_emphasis = 0.0f;
    fc.f_min = 0.0f;
    // The mel bands reach up to half the sample rate, the highest frequency the samples can carry:
    // 8000 Hz for 16000 Hz audio.
    fc.f_max = static_cast<float>(hp.sample_rate) * 0.5f;
    fc.pad_mode = hp.pad_mode;
    fc.window = hp.window;
    fc.normalize = hp.normalize;
    // The config is moved from here, so fc must not be read after this call.
    return init_mel_frontend(ctx, std::move(fc), m.frontend, kFamily);
}

// The audio side's matrices: the encoder's input map, layer matrices and CTC heads, the
// projector's. The learned queries and window positions are reshaped, so they stay as stored.
std::vector<ggml_tensor **> audio_matrix_slots(Weights & w) {
    // The list holds addresses of the pointers in Weights, not the tensors, so repacking can
    // redirect each slot to its copy. The block vectors must therefore not be resized while the
    // list is in use.
    std::vector<ggml_tensor **> slots{&w.input_linear_w, &w.ctc_proj_w, &w.ctc_bypass_w};
    // The BPE head is bound only for a positive class count, so the slot is tested before it is
    // listed.
    if (w.ctc_bpe_w != nullptr) slots.push_back(&w.ctc_bpe_w);
    for (EncoderBlock & b : w.enc) granite_conformer::append_encoder_matrix_slots(b, slots);
    slots.push_back(&w.layer_projector_w);
    // Only the attention and feed-forward matrices are listed; the projector's biases and norms
    // keep their stored form.
    for (ProjectorBlock & l : w.prj)
        for (ggml_tensor ** slot : {&l.q_w, &l.k_w, &l.v_w, &l.o_w, &l.fc1_w, &l.fc2_w}) slots.push_back(slot);
    slots.push_back(&w.out_linear_w);
    return slots;
}

// Runs the load in dependency order: tokenizer and settings, then the limits, the front end, the
// weights, and last the tensors derived from them. Each step returns at its first error, so a bad
// setting is reported before weight data is read. Batch-norm fusion and repacking need the bound
// tensors filled with data, so they must stay behind load_gguf_weights.
transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params, GraniteNarModel & m) {
    ORVI_ENGINE_TRY(
        begin_family_model(ctx, m, descriptor(), "granite-speech-nar", &set_model_defaults_lm, m.tok, kFamily));
    Hparams & hp = m.hparams;
    ORVI_ENGINE_TRY(read_hparams(ctx.gguf, hp));
    // The tokenizer's ids replace those read_hparams just took from the text settings, so this
    // must follow that call. A negative eos is refused below; a negative bos is let through.
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    if (hp.eos_id < 0) return load_error("granite_nar: tokenizer has no eos_token_id");
    const int32_t n_tokens = static_cast<int32_t>(m.tok.tokens.size());
    // The token table is bound with text_vocab_size rows, so an equal count gives every tokenizer
    // id exactly one row.
    if (n_tokens != hp.text_vocab_size)
        return load_error("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", n_tokens, hp.text_vocab_size);
    ORVI_ENGINE_TRY(check_limits(hp));
    fill_limits(m);
    ORVI_ENGINE_TRY(read_frontend(ctx, m));
    // The callback binds names and shapes to the tensors of the context it is handed. It captures
    // hp by reference, so the settings must be final by now.
    ORVI_ENGINE_TRY(load_gguf_weights(ctx, params, kFamily, m, m.weights_ctx, m.weights_buffer,
                                      [&](ggml_context * t) { return build_granite_nar_weights(t, hp, m.weights); }));
    std::vector<granite_conformer::BatchNormSlots> bn;
    // Each entry pairs a block's four stored batch-norm tensors with the addresses of two result
    // slots. Those addresses point into m.weights.enc, which must keep its size until fusion is
    // done.
    for (EncoderBlock & b : m.weights.enc)
        bn.push_back({b.bn_w, b.bn_b, b.bn_mean, b.bn_var, &b.fused_bn_scale, &b.fused_bn_shift});
    // With fixed statistics, batch norm is one scale and one shift per channel, so it can be
    // computed once at load. The channel count is the expanded convolution width, for example 2 *
    // 1024 = 2048. The results live in m.fused, which the destructor releases apart from the
    // stored weights.
    ORVI_ENGINE_TRY(granite_conformer::fuse_batch_norm(
        m.backend_set.backends.back(), static_cast<int64_t>(hp.conv_expansion) * hp.hidden, bn, m.fused, kFamily));
    // The encoder's pointwise kernels, stored in F32 or F16, keep their precision.
    ORVI_ENGINE_TRY(repack_int8_matrices(m.backend_set, audio_matrix_slots(m.weights), kFamily, m.enc_matrices));
    // The decoder's too, as a set of its own; the token table, also its head, where heads are
    // repacked (its rows then read from the copy).
    std::vector<ggml_tensor **> decoder;
    // As on the audio side, slot addresses are collected, so m.weights.dec must not be resized
    // before the repacking below returns. The decoder's norms are left out.
    for (DecoderBlock & b : m.weights.dec)
        for (ggml_tensor ** slot : {&b.q, &b.k, &b.v, &b.o, &b.gate, &b.up, &b.down}) decoder.push_back(slot);
    if (int8_repacks_heads()) decoder.push_back(&m.weights.tok_emb);
    return repack_int8_matrices(m.backend_set, decoder, kFamily, m.dec_matrices);
}

}  // namespace

// Frees the fused batch-norm tensors and the stored weights, which have separate contexts and
// buffers. The repacked sets are members with their own destruction, which C++ runs after this
// body.
GraniteNarModel::~GraniteNarModel() {
    release_ctx_and_buffer(fused);
    free_ctx_buffer(weights_ctx, weights_buffer);
}

// Fills hp key by key and stops at the first failure, which leaves hp partly written, so callers
// must discard it on error. Checks here cover the types of values and the agreement between
// sections; numeric ranges are left to check_limits.
transcribe_status read_hparams(const gguf_context * g, Hparams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", t = "stt.granite_nar.text.";
    // Each table pairs a key suffix with the address of its field, so adding a required integer
    // takes one entry. The loop follows table order, which decides which bad key is reported
    // first.
    const std::pair<const char *, int32_t *> enc1[] = {
        {"n_layers", &hp.n_layers},     {"hidden", &hp.hidden},         {"n_heads", &hp.n_heads},
        {"head_dim", &hp.head_dim},     {"input_dim", &hp.input_dim},   {"output_dim", &hp.output_dim},
        {"bpe_output_dim", &hp.bpe_output_dim}, {"bpe_pool_window", &hp.bpe_pool_window}};
    for (const auto & [k, slot] : enc1) ORVI_ENGINE_TRY(u32(g, e + k, *slot));
    // Optional: blank class 0 unless the file names another.
    uint32_t blank = 0;
    // Absent and mistyped are kept apart: a missing key falls back to class 0, while a value of
    // the wrong type stops the load instead of being silently replaced by the default.
    const int found = kv_find_u32(g, (e + "bpe_blank_id").c_str(), blank);
    if (found == KV_WRONG_TYPE) return load_error("granite_nar: optional KV \"%sbpe_blank_id\" has wrong type", e.c_str());
    hp.bpe_blank_id = found == KV_FOUND ? static_cast<int32_t>(blank) : 0;
    const std::pair<const char *, int32_t *> enc2[] = {
        {"self_cond_layer", &hp.self_cond_layer}, {"feedforward_mult", &hp.feedforward_mult},
        {"conv_kernel_size", &hp.conv_kernel_size}, {"conv_expansion", &hp.conv_expansion},
        {"max_pos_emb", &hp.max_pos_emb},         {"context_size", &hp.context_size}};
    for (const auto & [k, slot] : enc2) ORVI_ENGINE_TRY(u32(g, e + k, *slot));
    std::vector<int32_t> indices;
    const int li = kv_get_i32_array(g, (e + "layer_indices").c_str(), indices);
    if (li == KV_WRONG_TYPE) return load_error("%s: encoder.layer_indices wrong type", kFamily);
    // Without the key, the single index -1 is used, which check_limits resolves to the last
    // encoder layer. num_encoder_layers must then be 1 to pass the length check at the end.
    hp.layer_indices = li == KV_FOUND ? indices : std::vector<int32_t>{-1};
    const std::pair<const char *, int32_t *> prj[] = {
        {"n_layers", &hp.prj_n_layers},         {"hidden", &hp.prj_hidden},
        {"mlp_ratio", &hp.prj_mlp_ratio},       {"n_heads", &hp.prj_n_heads},
        {"encoder_dim", &hp.prj_encoder_dim},   {"num_encoder_layers", &hp.prj_num_encoder_layers},
        {"block_size", &hp.prj_block_size},     {"downsample_rate", &hp.prj_downsample_rate},
        {"llm_dim", &hp.prj_llm_dim}};
    for (const auto & [k, slot] : prj) ORVI_ENGINE_TRY(u32(g, p + k, *slot));
    ORVI_ENGINE_TRY(kv_require_eps(g, (p + "layernorm_eps").c_str(), kFamily, hp.prj_layernorm_eps));
    ORVI_ENGINE_TRY(kv_optional_bool(g, (p + "attn_bias").c_str(), kFamily, true, hp.prj_attn_bias));
    ORVI_ENGINE_TRY(kv_optional_bool(g, (p + "mlp_bias").c_str(), kFamily, true, hp.prj_mlp_bias));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.granite_nar.scale_projected_embeddings", kFamily, true,
                                     hp.scale_projected_embeddings));
    const std::pair<const char *, int32_t *> text[] = {
        {"n_layers", &hp.text_n_layers}, {"hidden", &hp.text_hidden},       {"intermediate", &hp.text_intermediate},
        {"n_heads", &hp.text_n_heads},   {"n_kv_heads", &hp.text_n_kv_heads}, {"head_dim", &hp.text_head_dim}};
    for (const auto & [k, slot] : text) ORVI_ENGINE_TRY(u32(g, t + k, *slot));
    ORVI_ENGINE_TRY(kv_require_string(g, (t + "hidden_act").c_str(), kFamily, hp.text_hidden_act));
    ORVI_ENGINE_TRY(kv_require_eps(g, (t + "rms_norm_eps").c_str(), kFamily, hp.text_rms_norm_eps));
    ORVI_ENGINE_TRY(kv_require_f32(g, (t + "rope_theta").c_str(), kFamily, hp.text_rope_theta));
    ORVI_ENGINE_TRY(u32(g, t + "max_position_embeddings", hp.text_max_position_embeddings));
    ORVI_ENGINE_TRY(
        kv_optional_bool(g, (t + "tie_word_embeddings").c_str(), kFamily, true, hp.text_tie_word_embeddings));
    ORVI_ENGINE_TRY(u32(g, t + "vocab_size", hp.text_vocab_size));
    // These four multipliers are required: a file without one fails to load rather than running
    // with a neutral factor.
    const std::pair<const char *, float *> mult[] = {{"embedding_multiplier", &hp.embedding_multiplier},
                                                     {"logits_scaling", &hp.logits_scaling},
                                                     {"attention_multiplier", &hp.attention_multiplier},
                                                     {"residual_multiplier", &hp.residual_multiplier}};
    for (const auto & [k, slot] : mult) ORVI_ENGINE_TRY(kv_require_f32(g, (t + k).c_str(), kFamily, *slot));
    // On the load path bos and eos are overwritten by the tokenizer's ids afterwards; pad_id keeps
    // the value read here.
    ORVI_ENGINE_TRY(u32(g, t + "bos_id", hp.bos_id));
    ORVI_ENGINE_TRY(u32(g, t + "eos_id", hp.eos_id));
    ORVI_ENGINE_TRY(u32(g, t + "pad_id", hp.pad_id));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.type", kFamily, hp.type));
    const std::pair<const char *, int32_t *> fe[] = {{"stt.frontend.sample_rate", &hp.sample_rate},
                                                     {"stt.frontend.num_mels", &hp.num_mels},
                                                     {"stt.frontend.n_fft", &hp.n_fft},
                                                     {"stt.frontend.win_length", &hp.win_length},
                                                     {"stt.frontend.hop_length", &hp.hop_length}};
    for (const auto & [k, slot] : fe) ORVI_ENGINE_TRY(u32(g, k, *slot));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.window", kFamily, hp.window));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.normalize", kFamily, hp.normalize));
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.frontend.pad_mode", kFamily, "reflect", hp.pad_mode));
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.frontend.mel_norm", kFamily, "htk", hp.mel_norm));
    // The character list is optional: only a wrong type is an error, and an absent key passes.
    if (kv_get_string_array(g, "stt.granite_nar.ctc_chars", hp.ctc_chars) == KV_WRONG_TYPE)
        return load_error("%s: ctc_chars wrong type", kFamily);
    // The count sizes both the per-layer norms and the projector's input width, so it must match
    // the captured list: indices {4, 8, 12, -1} require 4.
    if (hp.prj_num_encoder_layers != static_cast<int32_t>(hp.layer_indices.size()))
        return load_error("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kFamily,
                          hp.prj_num_encoder_layers, hp.layer_indices.size());
    // The projector's output goes into the decoder's embedding space, so both widths must be
    // equal.
    if (hp.prj_llm_dim != hp.text_hidden)
        return load_error("%s: dec_hidden (%d) != prj_llm_dim (%d)", kFamily, hp.text_hidden, hp.prj_llm_dim);
    return TRANSCRIBE_OK;
}

// Binds every tensor by name, allowed types and expected shape. Failures gather in the binder's ok
// flag instead of returning at once: the loops stop on it, and the last line turns it into one
// status. Until then w may hold unusable pointers, so nothing here may read through them.
transcribe_status build_granite_nar_weights(ggml_context * ctx, const Hparams & hp, Weights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The layer counts size the vectors below after a cast to size_t, where a negative number
    // would turn into a huge one, so they are checked first.
    ORVI_ENGINE_TRY(check_layer_counts(ctx, kFamily, {hp.n_layers, hp.prj_n_layers, hp.text_n_layers}));
    WeightBinder b{ctx, kFamily};
    // Sizes are held in 64 bits so that the products below are formed without 32-bit overflow. In
    // the shapes, ggml puts the input width first: {Din, H} maps Din values to H.
    const int64_t H = hp.hidden, Din = hp.input_dim, Cc = hp.output_dim, Cb = hp.bpe_output_dim;
    const int64_t Fe = static_cast<int64_t>(hp.feedforward_mult) * H, Ae = static_cast<int64_t>(hp.n_heads) * hp.head_dim;
    const int64_t E = static_cast<int64_t>(hp.conv_expansion) * H, K = hp.conv_kernel_size;
    w.input_linear_w = b.bind("enc.input_linear.weight", kM, {Din, H});
    w.input_linear_b = b.bind("enc.input_linear.bias", kV, {H});
    w.ctc_proj_w = b.bind("enc.ctc_proj.weight", kM, {H, Cc});
    w.ctc_proj_b = b.bind("enc.ctc_proj.bias", kV, {Cc});
    w.ctc_bypass_w = b.bind("enc.ctc_bypass.weight", kM, {Cc, H});
    w.ctc_bypass_b = b.bind("enc.ctc_bypass.bias", kV, {H});
    // The load path has already refused a count below 1, but this function can be called with
    // settings that did not pass check_limits; then the BPE slots are left untouched.
    if (Cb > 0) {
        w.ctc_bpe_w = b.bind("enc.ctc_bpe.weight", kM, {H, Cb});
        w.ctc_bpe_b = b.bind("enc.ctc_bpe.bias", kV, {Cb});
    }
    // The vector gets its full size before any block is bound, since later steps keep addresses of
    // its elements.
    w.enc.assign(static_cast<size_t>(hp.n_layers), EncoderBlock{});
    for (int32_t i = 0; i < hp.n_layers && b.ok; ++i) {
        granite_conformer::bind_encoder_block([&](const std::string & n, const std::vector<ggml_type> & t,
                                                  std::vector<int64_t> ne) { return b.bind(n, t, std::move(ne)); },
                                              "enc.blocks." + std::to_string(i) + ".", true, H, Fe, Ae, hp.head_dim,
                                              hp.max_pos_emb, E, K, w.enc[static_cast<size_t>(i)]);
    }
    const int64_t P = hp.prj_hidden, Bs = hp.prj_block_size, Le = hp.prj_encoder_dim, N = hp.prj_num_encoder_layers;
    // Q is the number of learned queries per window and must agree with the q used in fill_limits:
    // 15 / 5 = 3. The test avoids a division by zero when the settings were not checked
    // beforehand.
    const int64_t Q = hp.prj_downsample_rate > 0 ? Bs / hp.prj_downsample_rate : 0, Mp = hp.prj_mlp_ratio * P;
    const int64_t Lm = hp.prj_llm_dim;
    // The captured encoder layers enter side by side, so the input width is their number times the
    // encoder width: 4 layers of 1024 give 4096.
    w.layer_projector_w = b.bind("prj.layer_projector.weight", kM, {Le * N, P});
    w.layer_projector_b = b.bind("prj.layer_projector.bias", kV, {P});
    w.out_norm_w = b.bind("prj.out_norm.weight", kV, {P});
    w.out_norm_b = b.bind("prj.out_norm.bias", kV, {P});
    w.out_linear_w = b.bind("prj.out_linear.weight", kM, {P, Lm});
    w.out_linear_b = b.bind("prj.out_linear.bias", kV, {Lm});
    w.query = b.bind("prj.query", kTable, {P, Q, 1});
    w.window_positions = b.bind("prj.window_positions", kTable, {P, Bs, 1});
    w.layer_norm_w.assign(static_cast<size_t>(N), nullptr);
    w.layer_norm_b.assign(static_cast<size_t>(N), nullptr);
    // Each captured layer has a norm of its own, with the width of one layer (Le) rather than of
    // the joined input.
    for (int64_t i = 0; i < N && b.ok; ++i) {
        const std::string p = "prj.layer_norms." + std::to_string(i) + ".";
        w.layer_norm_w[static_cast<size_t>(i)] = b.bind(p + "weight", kV, {Le});
        w.layer_norm_b[static_cast<size_t>(i)] = b.bind(p + "bias", kV, {Le});
    }
    w.prj.assign(static_cast<size_t>(hp.prj_n_layers), ProjectorBlock{});
    for (int32_t i = 0; i < hp.prj_n_layers && b.ok; ++i) {
        ProjectorBlock & l = w.prj[static_cast<size_t>(i)];
        const std::string p = "prj.blocks." + std::to_string(i) + ".";
        l.norm_attn_w = b.bind(p + "norm_attn.weight", kV, {P});
        l.norm_attn_b = b.bind(p + "norm_attn.bias", kV, {P});
        // The four projections have the same square shape, so one table of name and slot addresses
        // binds each weight together with its bias.
        const std::pair<const char *, std::pair<ggml_tensor **, ggml_tensor **>> attn[] = {
            {"cross_attn_q", {&l.q_w, &l.q_b}}, {"cross_attn_k", {&l.k_w, &l.k_b}},
            {"cross_attn_v", {&l.v_w, &l.v_b}}, {"cross_attn_o", {&l.o_w, &l.o_b}}};
        for (const auto & [n, slots] : attn) {
            *slots.first = b.bind(p + n + ".weight", kM, {P, P});
            *slots.second = b.bind(p + n + ".bias", kV, {P});
        }
        l.norm_ffn_w = b.bind(p + "norm_ffn.weight", kV, {P});
        l.norm_ffn_b = b.bind(p + "norm_ffn.bias", kV, {P});
        // The feed-forward pair widens P to Mp and returns to P, so a block's output keeps the
        // width of its input.
        l.fc1_w = b.bind(p + "ffn_fc1.weight", kM, {P, Mp});
        l.fc1_b = b.bind(p + "ffn_fc1.bias", kV, {Mp});
        l.fc2_w = b.bind(p + "ffn_fc2.weight", kM, {Mp, P});
        l.fc2_b = b.bind(p + "ffn_fc2.bias", kV, {P});
    }
    const int64_t D = hp.text_hidden, V = hp.text_vocab_size, I = hp.text_intermediate;
    // Queries and keys/values have different widths when key/value heads are shared: 16 and 4
    // heads of 128 give 2048 and 512. Only attn.o leads back to D, so D need not equal Aq.
    const int64_t Aq = static_cast<int64_t>(hp.text_n_heads) * hp.text_head_dim;
    const int64_t Akv = static_cast<int64_t>(hp.text_n_kv_heads) * hp.text_head_dim;
    // This table serves as the output head too, and no separate head tensor is bound. That is why
    // load_steps repacks it only where heads are repacked.
    w.tok_emb = b.bind("dec.token_embd.weight", kM, {D, V});
    w.dec.assign(static_cast<size_t>(hp.text_n_layers), DecoderBlock{});
    for (int32_t i = 0; i < hp.text_n_layers && b.ok; ++i) {
        DecoderBlock & l = w.dec[static_cast<size_t>(i)];
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        l.norm_attn = b.bind(p + "norm_attn.weight", kV, {D});
        l.norm_ffn = b.bind(p + "norm_ffn.weight", kV, {D});
        l.q = b.bind(p + "attn.q.weight", kM, {D, Aq});
        l.k = b.bind(p + "attn.k.weight", kM, {D, Akv});
        l.v = b.bind(p + "attn.v.weight", kM, {D, Akv});
        l.o = b.bind(p + "attn.o.weight", kM, {Aq, D});
        l.gate = b.bind(p + "ffn.gate.weight", kM, {D, I});
        l.up = b.bind(p + "ffn.up.weight", kM, {D, I});
        l.down = b.bind(p + "ffn.down.weight", kM, {I, D});
    }
    w.out_norm = b.bind("dec.output_norm.weight", kV, {D});
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    return load_family<GraniteNarModel>(ctx, params, out, load_steps);
}

const FamilyDescriptor & descriptor() {
    // The descriptor is built on the first call and lives until the program ends, so the returned
    // reference stays valid. A function-local static also avoids depending on the initialisation
    // order of other source files, and C++ makes its first construction thread-safe.
    static const FamilyDescriptor d = make_descriptor("granite_speech_nar", &load, &init_context, &run);
    return d;
}

}  // namespace transcribe::granite_nar
