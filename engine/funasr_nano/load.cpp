// FunASR-Nano: settings and their checks, weight binding, load, the chat prompt and the audio
// rows it takes.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/lm_family.hpp"
#include "encoder_family.hpp"
#include "funasr_nano/funasr_nano.hpp"
#include "gguf_kv.hpp"
#include "blocks/sanm.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace transcribe::funasr_nano {
namespace {

// Turns a GGUF file into a ready model and prepares the text and audio sides of the decoder's
// input. Loading runs as a fixed chain: tokenizer and chat pieces, settings and their checks,
// limits, weight binding, repacking, front end; a step that fails ends the chain with its status.
// The settings are checked before a tensor is bound, because their values size the layer vectors
// and give the expected tensor shapes. At run time the prompt builder lays out token ids with a
// gap for the audio, and the row selection supplies exactly as many rows as audio_token_count
// promised for that gap.
constexpr const char * kFamily = "funasr_nano";

// The types accepted for norms and biases: 32-bit floats only. Matrices take the wider list from
// weight_matrix_types().
const std::vector<ggml_type> kVector = {GGML_TYPE_F32};

// Rejects settings that the graphs cannot honour, so that a mismatch becomes a load error with a
// message and not an abort inside ggml during a run. Returns at the first failure. It assumes that
// the required keys have been read.
transcribe_status validate(const FunAsrNanoHparams & hp) {
    // At least two encoder blocks are required because the first is bound on its own as encoders0
    // and the main stack takes the remaining n_blocks - 1. The tp stack may be empty. An odd
    // kernel has a centre frame.
    if (hp.enc_n_blocks < 2 || hp.enc_tp_blocks < 0 || hp.enc_d_model <= 0 || hp.enc_d_input <= 0 ||
        hp.enc_n_heads <= 0 || hp.enc_d_ff <= 0 || hp.enc_kernel_size <= 0 || hp.enc_kernel_size % 2 == 0)
        return load_error("funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
                          "n_heads=%d d_ff=%d kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
                          hp.enc_n_blocks, hp.enc_tp_blocks, hp.enc_d_model, hp.enc_d_input, hp.enc_n_heads,
                          hp.enc_d_ff, hp.enc_kernel_size);
    // The encoder attention splits a row evenly over its heads.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return load_error("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                          hp.enc_n_heads);
    // One stacked row is lfr_m frames of num_mels values: 80 mels and lfr_m = 7 need d_input =
    // 560. The product is taken in 64 bits so that large values from a file cannot wrap and match
    // by accident.
    const int64_t stacked = static_cast<int64_t>(hp.fe_num_mels) * hp.fe_lfr_m;
    if (hp.enc_d_input != stacked)
        return load_error("funasr_nano: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld",
                          hp.enc_d_input, hp.fe_num_mels, hp.fe_lfr_m, static_cast<long long>(stacked));
    if (hp.enc_attention_type != "sanm")
        return load_error("funasr_nano: unsupported encoder attention type \"%s\"", hp.enc_attention_type.c_str());
    // build_adaptor_attention reshapes between rows of llm_dim and heads of d_head, which works
    // only when the product is exact. It is also computed in 64 bits.
    if (hp.adaptor_n_heads <= 0 || hp.adaptor_d_head <= 0 ||
        static_cast<int64_t>(hp.adaptor_n_heads) * hp.adaptor_d_head != hp.adaptor_llm_dim)
        return load_error("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.adaptor_llm_dim,
                          hp.adaptor_n_heads, hp.adaptor_d_head);
    // The adaptor graph has ReLU built in, so any other name would give wrong results without an
    // error.
    if (hp.adaptor_activation != "relu")
        return load_error("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                          hp.adaptor_activation.c_str());
    if (hp.dec_n_layers <= 0 || hp.dec_hidden_size <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
        hp.dec_head_dim <= 0 || hp.dec_intermediate_size <= 0)
        return load_error("funasr_nano: decoder hparams must be positive");
    // In grouped-query attention one key and value head serves n_heads / n_kv_heads query heads,
    // so the division must leave no remainder: 16 and 8 give groups of 2.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return load_error("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                          hp.dec_n_kv_heads);
    // Two names for the same function, x * sigmoid(x).
    if (hp.dec_activation != "silu" && hp.dec_activation != "swish")
        return load_error("funasr_nano: unsupported decoder activation \"%s\"", hp.dec_activation.c_str());
    if (!hp.tie_word_embeddings)
        return load_error("funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses "
                          "dec.token_embd.weight as the lm_head)");
    // Audio rows and token embeddings are joined into one sequence, so their widths must be equal.
    if (hp.dec_hidden_size != hp.adaptor_llm_dim)
        return load_error("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.adaptor_llm_dim,
                          hp.dec_hidden_size);
    if (hp.fe_type != "kaldi_fbank_lfr")
        return load_error("funasr_nano: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    if (hp.fe_window != "hamming")
        return load_error("funasr_nano: unsupported frontend window \"%s\"", hp.fe_window.c_str());
    if (hp.fe_normalize != "none")
        return load_error("funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was "
                          "dropped at convert)",
                          hp.fe_normalize.c_str());
    if (hp.fe_fbank_style != "kaldi_htk")
        return load_error("funasr_nano: unsupported fbank_style \"%s\"", hp.fe_fbank_style.c_str());
    // The adaptor reads the encoder's rows as they are: a file whose widths differ cannot run.
    if (hp.adaptor_encoder_dim != hp.enc_d_model)
        return load_error("funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d)", hp.adaptor_encoder_dim,
                          hp.enc_d_model);
    // The file carries no CMVN statistics to apply.
    if (hp.apply_cmvn)
        return load_error("funasr_nano: stt.frontend.apply_cmvn=true is not supported (the file carries no CMVN "
                          "statistics)");
    return TRANSCRIBE_OK;
}

// Derives the context and audio length limits from the settings. It must run after read_hparams,
// since it uses the position limit, the hop, the sample rate and the low frame rate switch.
void fill_limits(FunAsrNanoModel & m) {
    const FunAsrNanoHparams & hp = m.hparams;
    const int64_t L = hp.dec_max_position_embeddings, hop = hp.fe_hop_length, sr = hp.fe_sample_rate;
    // f * n is the number of filter-bank hops behind one prompt row: 8 * 6 = 48 with the switch on
    // and lfr_n = 6, or 6 with it off.
    const int64_t n = hp.fe_lfr_n, f = hp.use_low_frame_rate ? kLowFrameRateFactor : 1;
    // Guards the division by the sample rate; with a zero or negative setting no context limit is
    // set.
    if (L > 0 && hop > 0 && sr > 0 && n > 0) {
        set_context_limit(m, {.n_ctx = static_cast<int32_t>(L),
                              .prompt_reserve = 48,
                              .generation_reserve = kGenerationBudget,
                              .audio_ms_per_token = static_cast<double>(f) * static_cast<double>(n) *
                                                    static_cast<double>(hop) * 1000.0 / static_cast<double>(sr),
                              .kv_elements_per_token =
                                  saturating_product({2, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers})});
    }
    // 304 is the prompt reserve of 48 plus the generation budget of 256, so the two have to change
    // together. What is left of the context holds audio rows: L = 1304 leaves 1000 rows, and with
    // f = 8, n = 6, a hop of 160 and 16000 Hz that is 480000 ms. Multiplying before dividing keeps
    // the precision, and the saturating product caps an overflow. A context of 304 or less gives
    // 0.
    m.max_audio_ms = L > 304 && hop > 0 && sr > 0 && n > 0 ? saturating_product({f, 1000, L - 304, hop, n}) / sr : 0;
}

// The audio side's matrices: the SANM layers', then the adaptor's.
std::vector<ggml_tensor **> encoder_matrix_slots(FunAsrNanoWeights & w) {
    // Holds the addresses of the pointer fields, not the tensors, so that repacking can put a new
    // tensor in place. The addresses reach into the layer vectors, so those must not be resized
    // while the list is in use.
    std::vector<ggml_tensor **> slots;
    append_sanm_matrix_slots(w.encoders0, slots);
    for (SanmLayerWeights & l : w.encoders) append_sanm_matrix_slots(l, slots);
    for (SanmLayerWeights & l : w.tp_encoders) append_sanm_matrix_slots(l, slots);
    slots.push_back(&w.linear1_w);
    slots.push_back(&w.linear2_w);
    // Only the matrices are listed; the blocks' norms and biases are not repacked.
    for (AdaptorBlockWeights & b : w.adaptor_blocks)
        for (ggml_tensor ** slot : {&b.q_w, &b.k_w, &b.v_w, &b.out_w, &b.fc1_w, &b.fc2_w}) slots.push_back(slot);
    return slots;
}

// Copies the settings into the filter-bank configuration and creates the front end. It is the last
// load step, so a model that loaded has a usable frontend.
transcribe_status build_frontend(FunAsrNanoModel & m) {
    const FunAsrNanoHparams & hp = m.hparams;
    FbankFrontendConfig fc;
    fc.num_mels = hp.fe_num_mels;
    fc.sample_rate = hp.fe_sample_rate;
    fc.win_length = hp.fe_win_length;
    fc.hop_length = hp.fe_hop_length;
    fc.lfr_m = hp.fe_lfr_m;
    fc.lfr_n = hp.fe_lfr_n;
    // Equals num_mels * lfr_m, which validate has already confirmed.
    fc.out_dim = hp.enc_d_input;
    fc.upscale_samples = hp.upscale_samples;
    // Fixed to false because validate refuses files that ask for CMVN.
    fc.apply_cmvn = false;
    m.frontend = std::make_unique<FbankFrontend>();
    if (m.frontend->init(std::move(fc)) != TRANSCRIBE_OK) {
        // Drops the object whose init failed, so frontend is null and not half set up.
        m.frontend.reset();
        return load_error("funasr_nano: filter-bank front end refused its settings");
    }
    return TRANSCRIBE_OK;
}

// The load sequence behind load(). Later steps use what earlier ones left in m: the chat lookup
// needs the tokenizer, binding needs checked settings, and packing needs weights that hold their
// data.
transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params, FunAsrNanoModel & m) {
    ORVI_ENGINE_TRY(begin_family_model(ctx, m, descriptor(), "fun-asr-nano-2512", &set_model_defaults, m.tok, kFamily));
    // The template is kept for reference only; a mistyped one is logged and left empty.
    if (kv_optional_string(ctx.gguf, "tokenizer.chat_template", kFamily, "", m.chat_template) != TRANSCRIBE_OK)
        m.chat_template.clear();
    ORVI_ENGINE_TRY(lookup_chat_pieces(m.tok, kFamily, m.chat));
    FunAsrNanoHparams & hp = m.hparams;
    ORVI_ENGINE_TRY(read_hparams(ctx.gguf, hp));
    fill_limits(m);
    hp.tokenizer_n_tokens = static_cast<int32_t>(m.tok.tokens.size());
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    // Token ids are used directly as row numbers of the embedding, and the head gives one logit
    // per row. Equal sizes ensure that a prompt id has a row and a predicted id has a token.
    if (hp.tokenizer_n_tokens != hp.dec_vocab_size)
        return load_error("funasr_nano: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tokenizer_n_tokens,
                          hp.dec_vocab_size);
    if (hp.eos_id < 0) return load_error("funasr_nano: GGUF tokenizer has no eos_token_id");
    // Binding fills m.weights with tensors that belong to weights_ctx, so they are valid only as
    // long as that context.
    ORVI_ENGINE_TRY(load_gguf_weights(ctx, params, kFamily, m, m.weights_ctx, m.weights_buffer,
                                      [&](ggml_context * t) { return build_funasr_nano_weights(t, hp, m.weights); }));
    // Reads the loaded weight values to build the packed matrices, so it cannot move ahead of the
    // load above. It handles the decoder; the next call handles the audio side's matrices, which
    // are kept in their own store.
    ORVI_ENGINE_TRY(pack_lm_decoder(m, decoder_dims(hp), m.weights.dec_layers, m.weights.tok_emb, m.packed,
                                    m.lm_matrices, kFamily));
    ORVI_ENGINE_TRY(repack_int8_matrices(m.backend_set, encoder_matrix_slots(m.weights), kFamily, m.enc_matrices));
    return build_frontend(m);
}

}  // namespace

// The body runs before the member destructors, so lm_matrices, enc_matrices and the front end are
// destroyed when the weight context and buffer are already gone.
FunAsrNanoModel::~FunAsrNanoModel() {
    release_ctx_and_buffer(packed);
    free_ctx_buffer(weights_ctx, weights_buffer);
}

// Values that hold for the family whatever the file contains; load_steps passes this function to
// begin_family_model.
void set_model_defaults(transcribe_model & model) {
    model.sample_rate = 16000;
    model.timestamp_level = 0;
    model.translate = false;
    // Features are single bits numbered by the enum. The OR keeps bits that were set before.
    model.features |= (uint64_t{1} << TRANSCRIBE_FEATURE_ABORT) | (uint64_t{1} << TRANSCRIBE_FEATURE_ITN);
}

// Reads the settings by key and then validates them together. On an error hp may be partly filled,
// so it must not be used. The token ids and count are not read here; load_steps fills them from
// the tokenizer.
transcribe_status read_hparams(const gguf_context * g, FunAsrNanoHparams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const char * f = kFamily;
    const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.";
    auto u32 = [&](const std::string & key, int32_t & out) { return kv_require_i32(g, key.c_str(), f, out); };
    auto f32 = [&](const std::string & key, float & out) { return kv_require_f32(g, key.c_str(), f, out); };
    auto str = [&](const std::string & key, std::string & out) { return kv_require_string(g, key.c_str(), f, out); };
    // An optional switch: a missing key means true, so a file without use_low_frame_rate gets the
    // low frame rate.
    auto flag = [&](const std::string & key, bool & out) { return kv_optional_bool(g, key.c_str(), f, true, out); };
    // Pairs a key suffix with the field it fills, so a new integer setting needs one entry. These
    // keys are required, and the first one that fails ends the read.
    const std::pair<const char *, int32_t *> enc[] = {
        {"n_blocks", &hp.enc_n_blocks}, {"tp_blocks", &hp.enc_tp_blocks}, {"d_model", &hp.enc_d_model},
        {"d_input", &hp.enc_d_input},   {"n_heads", &hp.enc_n_heads},     {"d_ff", &hp.enc_d_ff},
        {"kernel_size", &hp.enc_kernel_size}, {"sanm_shift", &hp.enc_sanm_shift}};
    for (const auto & [k, slot] : enc) ORVI_ENGINE_TRY(u32(e + k, *slot));
    ORVI_ENGINE_TRY(str(e + "attention_type", hp.enc_attention_type));
    ORVI_ENGINE_TRY(flag(e + "normalize_before", hp.normalize_before));
    const std::pair<const char *, int32_t *> ad[] = {
        {"n_blocks", &hp.adaptor_n_blocks},           {"encoder_dim", &hp.adaptor_encoder_dim},
        {"llm_dim", &hp.adaptor_llm_dim},             {"pre_ffn_dim", &hp.adaptor_pre_ffn_dim},
        {"block_ffn_dim", &hp.adaptor_block_ffn_dim}, {"n_heads", &hp.adaptor_n_heads},
        {"d_head", &hp.adaptor_d_head}};
    for (const auto & [k, slot] : ad) ORVI_ENGINE_TRY(u32(a + k, *slot));
    ORVI_ENGINE_TRY(kv_require_eps(g, (a + "layer_norm_eps").c_str(), f, hp.adaptor_layer_norm_eps));
    ORVI_ENGINE_TRY(str(a + "activation", hp.adaptor_activation));
    ORVI_ENGINE_TRY(u32(a + "downsample_rate", hp.adaptor_downsample_rate));
    ORVI_ENGINE_TRY(flag(a + "use_low_frame_rate", hp.use_low_frame_rate));
    const std::pair<const char *, int32_t *> dec[] = {
        {"n_layers", &hp.dec_n_layers},     {"hidden_size", &hp.dec_hidden_size},
        {"intermediate_size", &hp.dec_intermediate_size}, {"n_heads", &hp.dec_n_heads},
        {"n_kv_heads", &hp.dec_n_kv_heads}, {"head_dim", &hp.dec_head_dim},
        {"vocab_size", &hp.dec_vocab_size}, {"max_position_embeddings", &hp.dec_max_position_embeddings}};
    for (const auto & [k, slot] : dec) ORVI_ENGINE_TRY(u32(d + k, *slot));
    ORVI_ENGINE_TRY(kv_require_eps(g, (d + "rms_norm_eps").c_str(), f, hp.dec_rms_norm_eps));
    ORVI_ENGINE_TRY(f32(d + "rope_theta", hp.dec_rope_theta));
    ORVI_ENGINE_TRY(flag(d + "tie_word_embeddings", hp.tie_word_embeddings));
    ORVI_ENGINE_TRY(str(d + "activation", hp.dec_activation));
    ORVI_ENGINE_TRY(str("stt.frontend.type", hp.fe_type));
    ORVI_ENGINE_TRY(u32("stt.frontend.num_mels", hp.fe_num_mels));
    ORVI_ENGINE_TRY(u32("stt.frontend.sample_rate", hp.fe_sample_rate));
    ORVI_ENGINE_TRY(u32("stt.frontend.n_fft", hp.fe_n_fft));
    ORVI_ENGINE_TRY(u32("stt.frontend.win_length", hp.fe_win_length));
    ORVI_ENGINE_TRY(u32("stt.frontend.hop_length", hp.fe_hop_length));
    ORVI_ENGINE_TRY(str("stt.frontend.window", hp.fe_window));
    ORVI_ENGINE_TRY(str("stt.frontend.normalize", hp.fe_normalize));
    ORVI_ENGINE_TRY(str("stt.frontend.fbank_style", hp.fe_fbank_style));
    ORVI_ENGINE_TRY(f32("stt.frontend.dither", hp.fe_dither));
    ORVI_ENGINE_TRY(flag("stt.frontend.upscale_samples", hp.upscale_samples));
    ORVI_ENGINE_TRY(flag("stt.frontend.snip_edges", hp.snip_edges));
    ORVI_ENGINE_TRY(u32("stt.frontend.lfr_m", hp.fe_lfr_m));
    ORVI_ENGINE_TRY(u32("stt.frontend.lfr_n", hp.fe_lfr_n));
    // Read without the helper because its default is the opposite: a missing key must mean false,
    // or validate would reject the file.
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.frontend.apply_cmvn", f, false, hp.apply_cmvn));
    return validate(hp);
}

// in and d_model are separate because the first encoder layer widens or narrows its rows; for the
// other layers the caller passes the same value twice.
transcribe_status bind_sanm_layer(ggml_context * ctx, const std::string & prefix, int64_t in, int64_t d_model,
                                  int64_t d_ff, int64_t kernel, SanmLayerWeights & w) {
    return build_sanm_layer_weights(ctx, prefix, in, d_model, d_ff, kernel, w, kFamily);
}

// The block binder takes the prefix with its dot, so "adaptor.blocks.0" becomes
// "adaptor.blocks.0." here. It reports a plain bool, which is turned into a status.
transcribe_status bind_adaptor_block(ggml_context * ctx, const std::string & prefix, int64_t width, int64_t ffn,
                                     AdaptorBlockWeights & w) {
    return bind_pre_norm_block(ctx, prefix + ".", width, ffn, kFamily, w) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Finds the tensors by name and checks them against the expected types and shapes. The pointers
// land in w and belong to ctx.
transcribe_status build_funasr_nano_weights(ggml_context * ctx, const FunAsrNanoHparams & hp, FunAsrNanoWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t din = hp.enc_d_input, D = hp.enc_d_model, F = hp.enc_d_ff, K = hp.enc_kernel_size;
    // Comes first because the counts set the sizes of the layer vectors below.
    ORVI_ENGINE_TRY(check_layer_counts(ctx, kFamily,
                                       {hp.enc_n_blocks, hp.enc_tp_blocks, hp.adaptor_n_blocks, hp.dec_n_layers}));
    ORVI_ENGINE_TRY(bind_sanm_layer(ctx, "enc.encoders0.0", din, D, F, K, w.encoders0));
    // n_blocks includes encoders0, so the file numbers the main stack from 0 again: with n_blocks
    // = 50, the names run from enc.encoders.0 to enc.encoders.48.
    w.encoders.assign(static_cast<size_t>(hp.enc_n_blocks - 1), {});
    for (size_t i = 0; i < w.encoders.size(); ++i)
        ORVI_ENGINE_TRY(bind_sanm_layer(ctx, "enc.encoders." + std::to_string(i), D, D, F, K, w.encoders[i]));
    // The binder remembers failure in ok, so several tensors can be bound in a row and checked
    // once. The check must come before the pointers are used.
    WeightBinder b{ctx, kFamily};
    w.after_norm_w = b.bind("enc.after_norm.weight", kVector, {D});
    w.after_norm_b = b.bind("enc.after_norm.bias", kVector, {D});
    if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    w.tp_encoders.assign(static_cast<size_t>(hp.enc_tp_blocks), {});
    for (size_t i = 0; i < w.tp_encoders.size(); ++i)
        ORVI_ENGINE_TRY(bind_sanm_layer(ctx, "enc.tp_encoders." + std::to_string(i), D, D, F, K, w.tp_encoders[i]));
    const auto & mt = weight_matrix_types();
    const int64_t E = hp.adaptor_encoder_dim, H = hp.adaptor_pre_ffn_dim, M = hp.adaptor_llm_dim;
    w.tp_norm_w = b.bind("enc.tp_norm.weight", kVector, {D});
    w.tp_norm_b = b.bind("enc.tp_norm.bias", kVector, {D});
    // Shapes follow ggml's order, input width first: linear1 takes rows of E values and gives H,
    // linear2 goes from H to M.
    w.linear1_w = b.bind("adaptor.linear1.weight", mt, {E, H});
    w.linear1_b = b.bind("adaptor.linear1.bias", kVector, {H});
    w.linear2_w = b.bind("adaptor.linear2.weight", mt, {H, M});
    w.linear2_b = b.bind("adaptor.linear2.bias", kVector, {M});
    if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    w.adaptor_blocks.assign(static_cast<size_t>(hp.adaptor_n_blocks), {});
    for (size_t j = 0; j < w.adaptor_blocks.size(); ++j)
        ORVI_ENGINE_TRY(bind_adaptor_block(ctx, "adaptor.blocks." + std::to_string(j), M, hp.adaptor_block_ffn_dim,
                                           w.adaptor_blocks[j]));
    // No separate output matrix is bound, as tok_emb serves as the head too; this is why validate
    // insists on tied embeddings.
    return bind_lm_decoder(ctx, kFamily, "dec.layers.", decoder_dims(hp), w.tok_emb, w.dec_layers, w.out_norm);
}

// Builds the instruction that ends the user turn. The language is inserted as given: "中文" with
// itn_on gives 语音转写成中文：, and no language with itn_on false gives 语音转写，不进行文本规整：. The text is
// spelled as UTF-8 bytes, so it does not depend on the encoding the compiler assumes for the
// source.
std::string instruction_text(const char * language, bool itn_on) {
    std::string text = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99";  // 语音转写
    if (language != nullptr && *language != '\0') {
        text += "\xE6\x88\x90";  // 成
        text += language;
    }
    if (!itn_on) text += "\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95\xB4";  // ，不进行文本规整
    text += "\xEF\xBC\x9A";  // ：
    return text;
}

// Splits the text at the two chat markers, encodes the stretches between them with the tokenizer
// and writes a marker as its single id. Encoding a marker as plain text could break it into
// several tokens. Ids are appended to out, which is not cleared, and an error can leave part of
// the text there.
transcribe_status tokenize_chat_text(const GgufTokenizer & tok, const ChatPieces & chat, const std::string & text,
                                     std::vector<int32_t> & out) {
    static const std::string start = "<|im_start|>", end = "<|im_end|>";
    std::vector<int32_t> run;
    auto encode_run = [&](size_t from, size_t to) -> transcribe_status {
        // An empty stretch occurs when the text starts with a marker or two markers touch; there
        // is nothing to encode.
        if (to <= from) return TRANSCRIBE_OK;
        try {
            ORVI_ENGINE_TRY(tok.encode(std::string_view(text).substr(from, to - from), run));
        } catch (const std::invalid_argument &) {
            // The tokenizer signals invalid UTF-8 by an exception; it is turned into a status
            // here. The bytes can come from the caller's language string.
            engine_log(LOG_ERROR, "funasr_nano: prompt text is not valid UTF-8");
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        out.insert(out.end(), run.begin(), run.end());
        return TRANSCRIBE_OK;
    };
    size_t c = 0;
    while (c < text.size()) {
        const size_t s = text.find(start, c), e = text.find(end, c);
        if (s == std::string::npos && e == std::string::npos) return encode_run(c, text.size());
        // Picks whichever marker comes first. In "<|im_end|>\n<|im_start|>assistant\n" the end
        // marker is at 0 and the start marker at 11, so the result is the im_end id, the ids of
        // the line break, the im_start id and the ids of "assistant\n".
        const bool is_start = e == std::string::npos || (s != std::string::npos && s < e);
        const size_t at = is_start ? s : e;
        ORVI_ENGINE_TRY(encode_run(c, at));
        out.push_back(is_start ? chat.im_start : chat.im_end);
        c = at + (is_start ? start.size() : end.size());
    }
    return TRANSCRIBE_OK;
}

// Lays out the prompt as prefix, T_audio placeholder ids and suffix. prefix_len tells the caller
// where the audio starts; the suffix length is ids.size() - prefix_len - T_audio, the split that
// build_decoder_graph checks.
transcribe_status build_prompt(const GgufTokenizer & tok, const ChatPieces & chat, const char * language, bool itn_on,
                               int32_t T_audio, std::vector<int32_t> & ids, int32_t & prefix_len) {
    ids.clear();
    prefix_len = 0;
    // The instruction is joined to the "user" line before encoding, so both are tokenized as one
    // stretch; encoding them apart could give different tokens at the seam.
    const std::string prefix = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n" +
                               instruction_text(language, itn_on);
    ORVI_ENGINE_TRY(tokenize_chat_text(tok, chat, prefix, ids));
    prefix_len = static_cast<int32_t>(ids.size());
    // The id 0 never reaches the decoder layers as a token: the single prefill cuts these rows out
    // and the batched one multiplies them by 0. It still has to be a valid row number, because the
    // embedding lookup reads it. A negative count is taken as zero.
    ids.insert(ids.end(), static_cast<size_t>(std::max(T_audio, 0)), 0);
    // The suffix starts with a marker, so no text token can span the audio gap. It opens the
    // assistant turn, and the model continues from there.
    return tokenize_chat_text(tok, chat, "<|im_end|>\n<|im_start|>assistant\n", ids);
}

int32_t audio_token_count(int32_t T_lfr, bool use_low_frame_rate) {
    if (T_lfr <= 0) return 0;
    // Rounds up without adding to T_lfr first, which could overflow near the integer limit: 1 to 8
    // rows give 1, 9 give 2, and 17 give 3.
    return use_low_frame_rate ? (T_lfr - 1) / kLowFrameRateFactor + 1 : T_lfr;
}

// Copies one row out of every stride from the adaptor's output. The rows in between are not
// averaged in; they count only through the attention that has already mixed the frames.
void select_audio_rows(const float * adaptor, int32_t T_lfr, int32_t width, bool use_low_frame_rate,
                       std::vector<float> & out) {
    const int32_t T_audio = audio_token_count(T_lfr, use_low_frame_rate);
    const int32_t stride = use_low_frame_rate ? kLowFrameRateFactor : 1;
    const size_t W = static_cast<size_t>(std::max(width, 0));
    // Sized to fit exactly, so rows of a longer earlier utterance do not remain at the end.
    out.resize(static_cast<size_t>(T_audio) * W);
    // The last row read is (T_audio - 1) * stride, which is at most T_lfr - 1, so the copy stays
    // inside the input: T_lfr = 17 reads rows 0, 8 and 16. The size_t cast comes first, so the
    // offset is computed in the wide type.
    for (int32_t k = 0; k < T_audio; ++k)
        std::memcpy(out.data() + static_cast<size_t>(k) * W, adaptor + static_cast<size_t>(k) * stride * W,
                    W * sizeof(float));
}

// load_family supplies the frame common to the families; what is specific to this one is the model
// type and load_steps.
transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    return load_family<FunAsrNanoModel>(ctx, params, out, load_steps);
}

const FamilyDescriptor & descriptor() {
    // A function-local static is built once, on the first call, even with several threads, and the
    // reference stays valid until the program ends.
    static const FamilyDescriptor d = make_descriptor("funasr_nano", &load, &init_context, &run, &run_batch);
    return d;
}

}  // namespace transcribe::funasr_nano
