// Qwen3-ASR: settings and their checks, weight binding, load, the language hint, the chat
// prompt and the cleaning of the generated text.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/lm_family.hpp"
#include "gguf_kv.hpp"
#include "qwen3_asr/qwen3_asr.hpp"

#include <cstring>
#include <memory>

namespace transcribe::qwen3_asr {
namespace {

// Turns a GGUF file into a ready QwenAsrModel and handles the text on both sides of a run. load
// hands load_steps to load_family; the steps fill the tokenizer first, then the settings, front
// end and weights, and each step relies on what earlier ones stored in the model. read_hparams
// ends in validate, so the weight shapes are derived only from checked settings. Around a run,
// render_language_hint and build_prompt make the input ids, and clean_text splits the decoded
// output into language and transcript. One language table serves both directions.
constexpr const char * kFamily = "qwen3_asr";

// Tensor types accepted by role: kF for biases and layer norms, kW for convolution kernels, kM for
// the large matrices, which may also use the types weight_matrix_types lists.
const std::vector<ggml_type> kF = {GGML_TYPE_F32};
const std::vector<ggml_type> kW = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> & kM = weight_matrix_types();

// Column 0 is the code callers pass, column 1 the name the model reads and writes. The name goes
// into the prompt letter for letter and is matched letter for letter in the output, so a changed
// spelling affects both. Keep codes and names unique, because both lookups return the first match.
const char * const kLanguages[][2] = {
    {"zh", "Chinese"},    {"en", "English"},   {"yue", "Cantonese"}, {"ar", "Arabic"},   {"de", "German"},
    {"fr", "French"},     {"es", "Spanish"},   {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},     {"ru", "Russian"},   {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},    {"hi", "Hindi"},     {"ms", "Malay"},      {"nl", "Dutch"},    {"sv", "Swedish"},
    {"da", "Danish"},     {"fi", "Finnish"},   {"pl", "Polish"},     {"cs", "Czech"},    {"fil", "Filipino"},
    {"fa", "Persian"},    {"el", "Greek"},     {"ro", "Romanian"},   {"hu", "Hungarian"}, {"mk", "Macedonian"}};

transcribe_status u32(const gguf_context * g, const char * key, int32_t & out) {
    return kv_require_i32(g, key, kFamily, out);
}

// An optional UINT32 that is only type-checked.
transcribe_status optional_u32(const gguf_context * g, const char * key, int32_t & out) {
    // A missing key is no error and gives 0, so 0 stands for both an absent key and a stored zero.
    uint32_t v = 0;
    const int found = kv_find_u32(g, key, v);
    if (found == KV_WRONG_TYPE) return load_error("qwen3_asr: \"%s\" has wrong type", key);
    out = found == KV_FOUND ? static_cast<int32_t>(v) : 0;
    return TRANSCRIBE_OK;
}

// Rejects settings the graphs can't run. The positive checks come before the remainder checks, so
// neither % can divide by zero.
transcribe_status validate(const QwenAsrHParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.enc_downsample_hidden < 1 || hp.enc_output_dim < 1 || hp.enc_num_mel_bins < 1)
        return load_error("qwen3_asr: encoder hparams must be positive");
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return load_error("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                          hp.enc_n_heads);
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1)
        return load_error("qwen3_asr: decoder hparams must be positive");
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return load_error("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                          hp.dec_n_kv_heads);
    // Both names mean the same function, so either is accepted.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
        return load_error("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                          hp.dec_hidden_act.c_str());
    if (hp.enc_activation != "gelu")
        return load_error("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    if (hp.frontend_type != "mel") return load_error("qwen3_asr: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    // The token embedding doubles as the output head, so there is no slot in QwenAsrWeights for a
    // separate head matrix. A file without the key passes, since read_hparams defaults it to true.
    if (!hp.tie_word_embeddings)
        return load_error(
            "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)");
    // Rotary positions turn pairs of values, so a head has head_dim/2 rotations and the three
    // sections must cover them exactly. With head_dim 128, sections of 24, 20 and 20 add up to 64
    // and pass.
    if (hp.mrope_t + hp.mrope_h + hp.mrope_w != hp.dec_head_dim / 2)
        return load_error("qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no "
                          "longer valid",
                          hp.mrope_t + hp.mrope_h + hp.mrope_w, hp.dec_head_dim / 2);
    if (!hp.mrope_interleaved)
        return load_error("qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the "
                          "interleaved MRoPE layout");
    // Encoder frames take the place of placeholder token embeddings, so both rows must have the
    // same width.
    if (hp.enc_output_dim != hp.dec_hidden)
        return load_error("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                          hp.enc_output_dim, hp.dec_hidden);
    // The encoder reads as many mel rows as the front end computes.
    if (hp.num_mels != hp.enc_num_mel_bins)
        return load_error("qwen3_asr: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels,
                          hp.enc_num_mel_bins);
    return TRANSCRIBE_OK;
}

// Derives the context and audio limits from the settings, so it must run after read_hparams. It
// needs neither the tokenizer nor the weights.
void fill_limits(QwenAsrModel & m) {
    const QwenAsrHParams & hp = m.hparams;
    // Widened to 64 bits before the products below are formed.
    const int64_t L = hp.dec_max_positions, hop = hp.hop_length, sr = hp.sample_rate;
    if (L > 0 && hop > 0 && sr > 0) {
        // Three stride-2 convolutions make one token from 8 mel frames. With hop 160 at 16000 Hz
        // that is 160 * 8 * 1000 / 16000 = 80 ms per token. The leading 2 in the cache size counts
        // keys and values.
        set_context_limit(m, {.n_ctx = static_cast<int32_t>(L),
                              .prompt_reserve = 48,
                              .generation_reserve = kGenerationBudget,
                              .audio_ms_per_token = static_cast<double>(hop) * 8.0 * 1000.0 / static_cast<double>(sr),
                              .kv_elements_per_token =
                                  saturating_product({2, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers})});
    }
    // 304 is the 48 prompt tokens plus the 256 of kGenerationBudget, so change it along with
    // either. What remains is audio: L = 65536 leaves 65232 tokens of 80 ms, or 5218560 ms. The
    // result is 0 when L leaves no room for audio or when hop or sr isn't positive.
    m.max_audio_ms = L > 304 && hop > 0 && sr > 0 ? saturating_product({hop, L - 304, 8000}) / sr : 0;
}

transcribe_status read_frontend(ModelLoadContext & ctx, QwenAsrModel & m) {
    const QwenAsrHParams & hp = m.hparams;
    MelFrontendConfig fc = frontend_config(hp);
    return init_mel_frontend(ctx, std::move(fc), m.frontend, kFamily);
}

// The order matters: the chat pieces need the tokenizer, the weight shapes need the checked
// settings, and packing needs loaded weights.
transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params, QwenAsrModel & m) {
    ORVI_ENGINE_TRY(begin_family_model(ctx, m, descriptor(), "qwen3-asr", &set_model_defaults_lm, m.tok, kFamily));
    ORVI_ENGINE_TRY(kv_optional_string(ctx.gguf, "tokenizer.chat_template", kFamily, "", m.chat_template));
    ORVI_ENGINE_TRY(lookup_chat_pieces(m.tok, kFamily, m.chat));
    QwenAsrHParams & hp = m.hparams;
    ORVI_ENGINE_TRY(read_hparams(ctx.gguf, hp));
    fill_limits(m);
    // hp refers to m.hparams, so these tokenizer values are stored in the model itself.
    hp.vocab_size = static_cast<int32_t>(m.tok.tokens.size());
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    // The tied head gives one score per embedding row, so the sizes must agree for each id the
    // decoder picks to have a token.
    if (hp.vocab_size != hp.dec_vocab_size)
        return load_error("qwen3_asr: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.vocab_size,
                          hp.dec_vocab_size);
    // Generation needs an end token to stop on; a missing one is -1, the field's default.
    if (hp.eos_id < 0) return load_error("qwen3_asr: GGUF tokenizer has no eos_token_id");
    ORVI_ENGINE_TRY(read_frontend(ctx, m));
    // The callback binds the tensors into m.weights by name and shape, using hp as already
    // validated.
    ORVI_ENGINE_TRY(load_gguf_weights(ctx, params, kFamily, m, m.weights_ctx, m.weights_buffer,
                                      [&](ggml_context * t) { return build_qwen3_asr_weights(t, hp, m.weights); }));
    ORVI_ENGINE_TRY(pack_lm_decoder(m, decoder_dims(hp), m.weights.dec_layers, m.weights.tok_emb, m.packed,
                                    m.lm_matrices, kFamily));
    // The audio encoder's matrices run over whole windows: the 8-bit product where they are Q8_0 or Q4_0.
    std::vector<ggml_tensor **> encoder = {&m.weights.conv_out_w, &m.weights.proj1_w, &m.weights.proj2_w};
    for (QwenAsrEncoderLayer & l : m.weights.enc_layers)
        for (ggml_tensor ** slot : {&l.q_w, &l.k_w, &l.v_w, &l.out_w, &l.fc1_w, &l.fc2_w}) encoder.push_back(slot);
    return repack_int8_matrices(m.backend_set, encoder, kFamily, m.enc_matrices);
}

}  // namespace

QwenAsrModel::~QwenAsrModel() {
    // The members lm_matrices and enc_matrices are destroyed only after this body, so they outlive
    // both calls.
    release_ctx_and_buffer(packed);
    free_ctx_buffer(weights_ctx, weights_buffer);
}

// Matching is exact and case-sensitive: "en" gives "English", while "EN" and "en-US" give null.
const char * language_name(const char * code) {
    if (code == nullptr) return nullptr;
    for (const auto & row : kLanguages)
        if (std::strcmp(row[0], code) == 0) return row[1];
    return nullptr;
}

// The reverse lookup, for names the model writes. It is just as strict, so callers trim the name
// first.
const char * language_code(const std::string & name) {
    for (const auto & row : kLanguages)
        if (name == row[1]) return row[0];
    return nullptr;
}

// Fills hp from the file's keys. Required keys go through u32 or a kv_require call, while optional
// ones carry their default in the call.
transcribe_status read_hparams(const gguf_context * g, QwenAsrHParams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const std::string e = "stt.qwen3_asr.encoder.", d = "stt.qwen3_asr.decoder.";
    // Pairs each key suffix with the field it fills; a new encoder integer needs only a row here
    // and a field in QwenAsrHParams.
    const std::pair<std::string, int32_t *> enc[] = {
        {"n_layers", &hp.enc_n_layers},          {"d_model", &hp.enc_d_model},
        {"n_heads", &hp.enc_n_heads},            {"ffn_dim", &hp.enc_ffn_dim},
        {"num_mel_bins", &hp.enc_num_mel_bins},  {"downsample_hidden", &hp.enc_downsample_hidden},
        {"output_dim", &hp.enc_output_dim},      {"max_source_positions", &hp.enc_max_source_positions},
        {"n_window", &hp.enc_n_window},          {"n_window_infer", &hp.enc_n_window_infer},
        {"conv_chunksize", &hp.enc_conv_chunksize}};
    for (const auto & [k, slot] : enc) ORVI_ENGINE_TRY(u32(g, (e + k).c_str(), *slot));
    ORVI_ENGINE_TRY(kv_require_string(g, (e + "activation").c_str(), kFamily, hp.enc_activation));
    const std::pair<std::string, int32_t *> dec[] = {{"n_layers", &hp.dec_n_layers},
                                                     {"hidden_size", &hp.dec_hidden},
                                                     {"intermediate_size", &hp.dec_intermediate},
                                                     {"n_heads", &hp.dec_n_heads},
                                                     {"n_kv_heads", &hp.dec_n_kv_heads},
                                                     {"head_dim", &hp.dec_head_dim}};
    for (const auto & [k, slot] : dec) ORVI_ENGINE_TRY(u32(g, (d + k).c_str(), *slot));
    ORVI_ENGINE_TRY(kv_require_string(g, (d + "hidden_act").c_str(), kFamily, hp.dec_hidden_act));
    ORVI_ENGINE_TRY(kv_require_eps(g, (d + "rms_norm_eps").c_str(), kFamily, hp.dec_rms_eps));
    ORVI_ENGINE_TRY(kv_require_f32(g, (d + "rope_theta").c_str(), kFamily, hp.dec_rope_theta));
    ORVI_ENGINE_TRY(u32(g, (d + "rope_mrope_section_t").c_str(), hp.mrope_t));
    ORVI_ENGINE_TRY(u32(g, (d + "rope_mrope_section_h").c_str(), hp.mrope_h));
    ORVI_ENGINE_TRY(u32(g, (d + "rope_mrope_section_w").c_str(), hp.mrope_w));
    ORVI_ENGINE_TRY(kv_optional_bool(g, (d + "rope_mrope_interleaved").c_str(), kFamily, true, hp.mrope_interleaved));
    ORVI_ENGINE_TRY(u32(g, (d + "max_position_embeddings").c_str(), hp.dec_max_positions));
    ORVI_ENGINE_TRY(kv_optional_bool(g, (d + "tie_word_embeddings").c_str(), kFamily, true, hp.tie_word_embeddings));
    ORVI_ENGINE_TRY(u32(g, (d + "vocab_size").c_str(), hp.dec_vocab_size));
    ORVI_ENGINE_TRY(u32(g, "stt.qwen3_asr.audio_token_id", hp.audio_token_id));
    ORVI_ENGINE_TRY(u32(g, "stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id));
    ORVI_ENGINE_TRY(u32(g, "stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id));
    ORVI_ENGINE_TRY(read_frontend_keys(g, kFamily, hp));
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.frontend.pad_mode", kFamily, "reflect", hp.pad_mode));
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.frontend.mel_norm", kFamily, "slaney", hp.mel_norm));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.frontend.center", kFamily, true, hp.center));
    ORVI_ENGINE_TRY(optional_u32(g, "stt.frontend.chunk_length", hp.chunk_length));
    ORVI_ENGINE_TRY(optional_u32(g, "stt.frontend.n_samples", hp.n_samples));
    ORVI_ENGINE_TRY(optional_u32(g, "stt.frontend.nb_max_frames", hp.nb_max_frames));
    // Comes last because it compares values across the encoder, decoder and front end groups.
    return validate(hp);
}

// Looks up each tensor by name with its expected type and shape. Shapes are in ggml order, fastest
// dimension first, so a matrix is {inputs, outputs} and a kernel is {width, height, channels in,
// channels out}.
transcribe_status build_qwen3_asr_weights(ggml_context * ctx, const QwenAsrHParams & hp, QwenAsrWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The layer counts come from the file, so they are checked before the layer vector is sized
    // from them.
    ORVI_ENGINE_TRY(check_layer_counts(ctx, kFamily, {hp.enc_n_layers, hp.dec_n_layers}));
    WeightBinder b{ctx, kFamily};
    const int64_t H = hp.enc_downsample_hidden, D = hp.enc_d_model, Fd = hp.enc_ffn_dim, O = hp.enc_output_dim;
    // Mel rows left after three stride-2 convolutions, each halving and rounding up: 128 gives 64,
    // 32, 16, and an odd 5 gives 3, 2, 1.
    const int64_t F3 = (((hp.enc_num_mel_bins + 1) / 2 + 1) / 2 + 1) / 2;
    w.conv0_w = b.bind("enc.conv.0.weight", kW, {3, 3, 1, H});
    w.conv0_b = b.bind("enc.conv.0.bias", kF, {H});
    w.conv1_w = b.bind("enc.conv.1.weight", kW, {3, 3, H, H});
    w.conv1_b = b.bind("enc.conv.1.bias", kF, {H});
    w.conv2_w = b.bind("enc.conv.2.weight", kW, {3, 3, H, H});
    w.conv2_b = b.bind("enc.conv.2.bias", kF, {H});
    // The H channels of all F3 remaining rows are flattened into one input vector per time step.
    w.conv_out_w = b.bind("enc.conv_out.weight", kM, {H * F3, D});
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), QwenAsrEncoderLayer{});
    // The b.ok condition stops at the first bad layer; without it the assignment below could
    // overwrite an earlier failure with a later success.
    for (int32_t i = 0; i < hp.enc_n_layers && b.ok; ++i) {
        QwenAsrEncoderLayer & l = w.enc_layers[static_cast<size_t>(i)];
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        b.ok = bind_pre_norm_block(ctx, p, D, Fd, kFamily, l);
    }
    w.ln_post_w = b.bind("enc.ln_post.weight", kF, {D});
    w.ln_post_b = b.bind("enc.ln_post.bias", kF, {D});
    w.proj1_w = b.bind("enc.proj1.weight", kM, {D, D});
    w.proj1_b = b.bind("enc.proj1.bias", kF, {D});
    // Outputs O values per frame, which validate has matched to the decoder's hidden size.
    w.proj2_w = b.bind("enc.proj2.weight", kM, {D, O});
    w.proj2_b = b.bind("enc.proj2.bias", kF, {O});
    if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    return bind_lm_decoder(ctx, kFamily, "dec.blocks.", decoder_dims(hp), w.tok_emb, w.dec_layers, w.out_norm);
}

// Builds the ids that open the assistant's answer. For "en" they are the encoding of "language
// English" followed by the <asr_text> id, so the model goes straight on to the transcript.
transcribe_status render_language_hint(const GgufTokenizer & tok, const char * language, std::vector<int32_t> & out) {
    // Cleared before the checks, so a rejected language or tokenizer leaves no ids from an earlier
    // call.
    out.clear();
    if (language == nullptr || *language == '\0') return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const char * name = language_name(language);
    if (name == nullptr) {
        engine_log(LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", language);
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (!tok.can_encode()) {
        engine_log(LOG_ERROR, "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Looked up as one vocabulary id and appended after encoding, so the marker can't be split
    // into ordinary text pieces.
    const int32_t marker = tok.token_to_id("<asr_text>");
    if (marker < 0) {
        engine_log(LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const transcribe_status st = tok.encode(std::string("language ") + name, out);
    if (st == TRANSCRIBE_OK) out.push_back(marker);
    return st;
}

// Writes the chat prompt: an empty system turn, a user turn holding only audio, and an opened
// assistant turn. Without a hint it has 15 + T_enc ids.
void build_prompt(const QwenAsrHParams & hp, const ChatPieces & c, int32_t T_enc, const std::vector<int32_t> * hint,
                  std::vector<int32_t> & ids, std::vector<int64_t> & placeholders) {
    // These nine ids are the prefix that kPrefixLen counts; change both together.
    ids = {c.im_start, c.system, c.newline, c.im_end, c.newline, c.im_start, c.user, c.newline, hp.audio_start_token_id};
    placeholders.clear();
    for (int32_t i = 0; i < T_enc; ++i) {
        // Records the position before the push, so it is the placeholder's own index. With T_enc =
        // 3 the positions are 9, 10 and 11, one unbroken run.
        placeholders.push_back(static_cast<int64_t>(ids.size()));
        ids.push_back(hp.audio_token_id);
    }
    ids.insert(ids.end(), {hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline});
    // The hint goes last, inside the open assistant turn, where it reads as text the model has
    // already written.
    if (hint != nullptr) ids.insert(ids.end(), hint->begin(), hint->end());
}

void clean_text(const std::string & decoded, bool hinted, std::string & text, std::string & language) {
    static const std::string marker = "<asr_text>", lead = "language ";
    language.clear();
    const size_t y = decoded.find(marker);
    // The marker is 10 characters long, so a shorter string can't contain it. Without a marker the
    // whole text is the transcript and language stays empty, which is also the usual case after a
    // hint, since the marker was then in the prompt.
    if (decoded.size() <= 9 || y == std::string::npos) {
        text = decoded;
        return;
    }
    if (!hinted) {
        const size_t z = decoded.find(lead);
        // The lead must start before the marker; the same words inside the transcript don't name a
        // language.
        if (z != std::string::npos && z < y) {
            // For "language English<asr_text>Hello", z is 0 and y is 16, so 16 - 0 - 9 = 7
            // characters give "English". The lead contains no "<", so a match that starts before y
            // also ends by y and the length can't drop below zero.
            std::string name = decoded.substr(z + lead.size(), y - z - lead.size());
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
            // A name outside the table leaves language empty, and the transcript is still
            // returned.
            if (const char * code = name.empty() ? nullptr : language_code(name)) language = code;
        }
    }
    text = decoded.substr(y + marker.size());
}

transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    return load_family<QwenAsrModel>(ctx, params, out, load_steps);
}

const FamilyDescriptor & descriptor() {
    // Built once, on the first call; later calls, including the one in load_steps, get the same
    // object.
    static const FamilyDescriptor d = make_descriptor("qwen3_asr", &load, &init_context, &run, &run_batch);
    return d;
}

}  // namespace transcribe::qwen3_asr
