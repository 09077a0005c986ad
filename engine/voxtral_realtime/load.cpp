// Voxtral real-time: settings and their checks, weight binding, load, the descriptor.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/lm_family.hpp"
#include "gguf_kv.hpp"
#include "voxtral_realtime/voxtral_realtime.hpp"

#include <memory>

namespace transcribe::voxtral_realtime {
namespace {

// Loads a voxtral_realtime model from a GGUF file and publishes the family's entry points. load
// hands load_steps to the shared loader, which reads the tokenizer and settings, checks them
// against each other, sets up the mel frontend, binds and loads the weights, and packs the
// matrices last. Each stage leans on earlier ones: tensor shapes come from the checked settings,
// and packing works on tensors that are already bound and filled. descriptor gives the engine one
// static table of functions, which also ties in the streaming calls. The destructors release what
// loading and sessions have allocated.
constexpr const char * kFamily = "voxtral_realtime";

// Norms, biases and the time frequencies must be stored as F32. compute_ada_scale copies inv_freq
// and the FFN norms straight into float arrays, so a narrower type would be misread there.
const std::vector<ggml_type> kNorm = {GGML_TYPE_F32};
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> & kMatrix = weight_matrix_types();

// The value lands in an int32_t whatever the helper's name says, so validate can test for numbers
// below 1.
transcribe_status u32(const gguf_context * g, const std::string & key, int32_t & out) {
    return kv_require_i32(g, key.c_str(), kFamily, out);
}

transcribe_status f32(const gguf_context * g, const std::string & key, float & out) {
    return kv_require_f32(g, key.c_str(), kFamily, out);
}

transcribe_status str(const gguf_context * g, const std::string & key, std::string & out) {
    return kv_require_string(g, key.c_str(), kFamily, out);
}

// Both spellings name the same function, x * sigmoid(x), so a file may use either.
bool silu(const std::string & act) { return act == "silu" || act == "swish"; }

// Runs at the end of read_hparams, before a tensor is bound, so a bad setting is reported by name
// and value and not as a puzzling shape mismatch later. The first rule that fails ends the check.
transcribe_status validate(const HParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 ||
        hp.enc_ffn_dim < 1 || hp.enc_num_mel_bins < 1 || hp.enc_sliding_window < 1)
        return load_error("voxtral_realtime: encoder hparams must be positive");
    // The encoder's q, k and v matrices are all bound with the width n_heads * head_dim, so
    // grouped key and value heads would not fit those shapes. The decoder has separate widths and
    // may group them.
    if (hp.enc_n_heads != hp.enc_n_kv_heads)
        return load_error("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    // Rotary position embedding turns the channels of a head in pairs, which is why an odd
    // head_dim is refused.
    if (hp.downsample_factor < 1 || hp.audio_length_per_tok < 1 || hp.enc_head_dim % 2 != 0)
        return load_error("voxtral_realtime: projector downsample (%d), audio_length_per_tok (%d) or encoder head_dim "
                          "(%d) not usable",
                          hp.downsample_factor, hp.audio_length_per_tok, hp.enc_head_dim);
    // The projector takes downsample_factor neighbouring encoder frames joined into one vector.
    // With enc_d_model 1000 and a factor of 4, input_dim has to be 4000. The product is taken in
    // 64 bits so that large settings cannot overflow and match by accident.
    if (static_cast<int64_t>(hp.proj_input_dim) != static_cast<int64_t>(hp.enc_d_model) * hp.downsample_factor)
        return load_error("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                          hp.proj_input_dim, static_cast<long long>(hp.enc_d_model) * hp.downsample_factor);
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1)
        return load_error("voxtral_realtime: decoder hparams must be positive");
    // Each key/value head serves a whole number of query heads: 32 query heads over 8 gives groups
    // of 4, while 32 over 6 leaves a remainder and is refused.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return load_error("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                          hp.dec_n_kv_heads);
    // No separate output matrix is bound for the decoder, so a file with an untied head would lose
    // that matrix without notice if it were let through.
    if (!hp.tie_word_embeddings) return load_error("voxtral_realtime: decoder expects tied lm_head");
    if (!silu(hp.dec_hidden_act))
        return load_error("voxtral_realtime: unsupported decoder hidden_act \"%s\"", hp.dec_hidden_act.c_str());
    if (!silu(hp.enc_hidden_act))
        return load_error("voxtral_realtime: unsupported encoder hidden_act \"%s\"", hp.enc_hidden_act.c_str());
    if (hp.proj_hidden_act != "gelu")
        return load_error("voxtral_realtime: unsupported projector hidden_act \"%s\"", hp.proj_hidden_act.c_str());
    // The delay sets the prompt and the silent tail of every clip; the streams allow at most 30.
    if (hp.default_num_delay_tokens < 0 || hp.default_num_delay_tokens > 30)
        return load_error("voxtral_realtime: default_num_delay_tokens (%d) outside 0 to 30", hp.default_num_delay_tokens);
    // compute_ada_scale writes embed_dim / 2 cosines and as many sines into a vector of dec_hidden
    // floats. A larger embed_dim would run past its end, and a smaller one would leave channels at
    // zero.
    if (hp.embed_dim != hp.dec_hidden)
        return load_error("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.embed_dim, hp.dec_hidden);
    if (hp.frontend_type != "mel")
        return load_error("voxtral_realtime: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    return TRANSCRIBE_OK;
}

// global_log_mel_max is set on top of what frontend_config returns. A failure has to stop the
// load, because transcribe refuses to work while m.frontend is empty.
transcribe_status read_frontend(ModelLoadContext & ctx, Model & m) {
    const HParams & hp = m.hparams;
    MelFrontendConfig fc = frontend_config(hp);
    fc.global_log_mel_max = hp.global_log_mel_max;
    return init_mel_frontend(ctx, std::move(fc), m.frontend, kFamily);
}

// Has to follow load_gguf_weights, since it works on the contents of the bound tensors. The token
// embedding goes in with the decoder's matrices because it doubles as the output head.
transcribe_status pack(Model & m) {
    ORVI_ENGINE_TRY(causal_lm::pack_decoder_matrices(m, m.hparams.dec_hidden, m.hparams.dec_intermediate,
                                                     m.weights.dec_layers, m.packed, m.lm_matrices, kFamily,
                                                     &m.weights.tok_emb));
    // The encoder's and projector's Q8_0 and Q4_0 matrices take the 8-bit product.
    std::vector<ggml_tensor **> encoder = {&m.weights.proj_1, &m.weights.proj_2};
    // The list holds the addresses of the slots, not the tensors, so that the repacker can put
    // another tensor in a slot. Those addresses point into enc_layers, which must not be resized
    // while the list is in use.
    for (EncoderLayer & l : m.weights.enc_layers)
        for (ggml_tensor ** slot : {&l.q_w, &l.k_w, &l.v_w, &l.out_w, &l.gate, &l.up, &l.down_w})
            encoder.push_back(slot);
    return repack_int8_matrices(m.backend_set, encoder, kFamily, m.enc_matrices);
}

transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params, Model & m) {
    // The tokenizer must be in m.tok before the checks below, because the vocabulary size and the
    // bos and eos ids come from it and not from the model's own settings.
    ORVI_ENGINE_TRY(
        begin_family_model(ctx, m, descriptor(), "voxtral-mini-4b-realtime-2602", &set_model_defaults, m.tok, kFamily));
    HParams & hp = m.hparams;
    ORVI_ENGINE_TRY(read_hparams(ctx.gguf, hp));
    m.max_audio_ms = 0;
    hp.vocab_size = static_cast<int32_t>(m.tok.tokens.size());
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    // dec_vocab_size fixes the width of the logits, and the tokenizer's size fixes which ids have
    // text. With 1000 logits and 990 tokens, the decoder could pick id 995 and tokens_to_text
    // would have nothing to look up.
    if (hp.vocab_size != hp.dec_vocab_size)
        return load_error("voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.vocab_size,
                          hp.dec_vocab_size);
    // The decoding code reads these copies on the model: prompt_ids takes bos_id and pad_id, and
    // the token loops compare each prediction with eos_id.
    m.bos_id = hp.bos_id;
    m.pad_id = hp.streaming_pad_token_id;
    m.eos_id = hp.eos_id;
    if (m.bos_id < 0 || m.eos_id < 0) return load_error("voxtral_realtime: tokenizer missing bos/eos id");
    // read_hparams casts the pad id from unsigned to signed, so a stored value of 2^31 or more
    // arrives here as a negative number.
    if (m.pad_id < 0) return load_error("voxtral_realtime: invalid streaming_pad token id");
    // Ids outside the vocabulary would be read past the embedding table.
    if (m.bos_id >= hp.vocab_size || m.eos_id >= hp.vocab_size || m.pad_id >= hp.vocab_size ||
        kProposalId >= hp.vocab_size)
        return load_error("voxtral_realtime: special token ids outside the vocabulary (%d tokens)", hp.vocab_size);
    ORVI_ENGINE_TRY(read_frontend(ctx, m));
    // The callback gets the context that holds the file's tensors and binds names and shapes in
    // it. hp is a reference to m.hparams, so the settings must be final by this point.
    ORVI_ENGINE_TRY(load_gguf_weights(ctx, params, kFamily, m, m.weights_ctx, m.weights_buffer,
                                      [&](ggml_context * t) { return build_voxtral_realtime_weights(t, hp, m.weights); }));
    return pack(m);
}

}  // namespace

// The repacked matrices and the loaded weights live in separate contexts and buffers, so each pair
// needs its own release.
Model::~Model() {
    release_ctx_and_buffer(packed);
    free_ctx_buffer(weights_ctx, weights_buffer);
}

// begin_family_model receives this function as a callback. The feature bit is or-ed in, so bits
// that are already set survive.
void set_model_defaults(transcribe_model & model) {
    model.sample_rate = 16000;
    model.timestamp_level = 0;
    model.translate = false;
    model.streaming = true;
    model.features |= (1u << 3);
}

// Ends with validate, so TRANSCRIBE_OK means the settings were both found and checked. On an error
// hp may be filled only in part and must not be used.
transcribe_status read_hparams(const gguf_context * g, HParams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const std::string p = "stt.voxtral_realtime.";
    const std::string e = p + "encoder.", j = p + "projector.", d = p + "decoder.", t = p + "time.";
    const std::pair<const char *, int32_t *> enc[] = {
        {"n_layers", &hp.enc_n_layers},         {"d_model", &hp.enc_d_model},
        {"n_heads", &hp.enc_n_heads},           {"n_kv_heads", &hp.enc_n_kv_heads},
        {"head_dim", &hp.enc_head_dim},         {"ffn_dim", &hp.enc_ffn_dim},
        {"num_mel_bins", &hp.enc_num_mel_bins}, {"max_position_embeddings", &hp.enc_max_position},
        {"sliding_window", &hp.enc_sliding_window}};
    // Each row pairs a key's last part with the field it fills, so n_layers is read from
    // stt.voxtral_realtime.encoder.n_layers. A new integer setting needs one more row here and, if
    // it has a limit, a rule in validate.
    for (const auto & [k, slot] : enc) ORVI_ENGINE_TRY(u32(g, e + k, *slot));
    ORVI_ENGINE_TRY(f32(g, e + "rope_theta", hp.enc_rope_theta));
    ORVI_ENGINE_TRY(kv_require_eps(g, (e + "rms_norm_eps").c_str(), kFamily, hp.enc_rms_eps));
    ORVI_ENGINE_TRY(str(g, e + "hidden_act", hp.enc_hidden_act));
    ORVI_ENGINE_TRY(u32(g, j + "downsample_factor", hp.downsample_factor));
    ORVI_ENGINE_TRY(u32(g, j + "input_dim", hp.proj_input_dim));
    ORVI_ENGINE_TRY(str(g, j + "hidden_act", hp.proj_hidden_act));
    ORVI_ENGINE_TRY(u32(g, j + "audio_length_per_tok", hp.audio_length_per_tok));
    const std::pair<const char *, int32_t *> dec[] = {{"n_layers", &hp.dec_n_layers},
                                                      {"hidden_size", &hp.dec_hidden},
                                                      {"intermediate_size", &hp.dec_intermediate},
                                                      {"n_heads", &hp.dec_n_heads},
                                                      {"n_kv_heads", &hp.dec_n_kv_heads},
                                                      {"head_dim", &hp.dec_head_dim}};
    for (const auto & [k, slot] : dec) ORVI_ENGINE_TRY(u32(g, d + k, *slot));
    ORVI_ENGINE_TRY(str(g, d + "hidden_act", hp.dec_hidden_act));
    ORVI_ENGINE_TRY(kv_require_eps(g, (d + "rms_norm_eps").c_str(), kFamily, hp.dec_rms_eps));
    ORVI_ENGINE_TRY(f32(g, d + "rope_theta", hp.dec_rope_theta));
    ORVI_ENGINE_TRY(u32(g, d + "sliding_window", hp.dec_sliding_window));
    ORVI_ENGINE_TRY(u32(g, d + "max_position_embeddings", hp.dec_max_position));
    // A file without this key counts as tied, so validate turns away only a file that says false
    // outright.
    ORVI_ENGINE_TRY(kv_optional_bool(g, (d + "tie_word_embeddings").c_str(), kFamily, true, hp.tie_word_embeddings));
    ORVI_ENGINE_TRY(u32(g, d + "vocab_size", hp.dec_vocab_size));
    ORVI_ENGINE_TRY(u32(g, t + "default_num_delay_tokens", hp.default_num_delay_tokens));
    ORVI_ENGINE_TRY(f32(g, t + "embed_theta", hp.embed_theta));
    ORVI_ENGINE_TRY(u32(g, t + "embed_dim", hp.embed_dim));
    ORVI_ENGINE_TRY(u32(g, t + "ada_hidden", hp.ada_hidden));
    uint32_t pad = 0;
    // A missing key and a wrong type are kept apart: the first falls back to id 32, the second
    // fails the load. load_steps later checks the id against the vocabulary in either case.
    const int found = kv_find_u32(g, (p + "streaming_pad_token_id").c_str(), pad);
    if (found == KV_WRONG_TYPE) return load_error("voxtral_realtime: streaming_pad_token_id wrong type");
    hp.streaming_pad_token_id = found == KV_FOUND ? static_cast<int32_t>(pad) : 32;
    ORVI_ENGINE_TRY(str(g, "stt.frontend.type", hp.frontend_type));
    ORVI_ENGINE_TRY(u32(g, "stt.frontend.num_mels", hp.num_mels));
    ORVI_ENGINE_TRY(u32(g, "stt.frontend.sample_rate", hp.sample_rate));
    ORVI_ENGINE_TRY(u32(g, "stt.frontend.n_fft", hp.n_fft));
    ORVI_ENGINE_TRY(u32(g, "stt.frontend.win_length", hp.win_length));
    ORVI_ENGINE_TRY(u32(g, "stt.frontend.hop_length", hp.hop_length));
    ORVI_ENGINE_TRY(str(g, "stt.frontend.window", hp.window));
    ORVI_ENGINE_TRY(str(g, "stt.frontend.normalize", hp.normalize));
    ORVI_ENGINE_TRY(f32(g, "stt.frontend.global_log_mel_max", hp.global_log_mel_max));
    ORVI_ENGINE_TRY(f32(g, "stt.frontend.dither", hp.dither));
    ORVI_ENGINE_TRY(f32(g, "stt.frontend.pre_emphasis", hp.pre_emphasis));
    ORVI_ENGINE_TRY(f32(g, "stt.frontend.f_min", hp.f_min));
    ORVI_ENGINE_TRY(f32(g, "stt.frontend.f_max", hp.f_max));
    // Files may leave out these last three keys. The fallbacks are reflect padding, slaney mel
    // normalization and centred frames.
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.frontend.pad_mode", kFamily, "reflect", hp.pad_mode));
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.frontend.mel_norm", kFamily, "slaney", hp.mel_norm));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.frontend.center", kFamily, true, hp.center));
    return validate(hp);
}

// Shapes are in ggml order, with the fastest-moving dimension first, so a linear weight reads
// {inputs, outputs}. The binder remembers a failure in b.ok, and the last line turns that into one
// load error.
transcribe_status build_voxtral_realtime_weights(ggml_context * ctx, const HParams & hp, Weights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Checked before the layer vectors are sized, so a count that does not fit the file is not
    // used for an allocation.
    ORVI_ENGINE_TRY(check_layer_counts(ctx, kFamily, {hp.enc_n_layers, hp.dec_n_layers}));
    WeightBinder b{ctx, kFamily};
    // The head products are widened to 64 bits before the multiplication, because both factors
    // come from the file and could overflow 32 bits.
    const int64_t D = hp.enc_d_model, Q = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim, F = hp.enc_ffn_dim;
    const int64_t M = hp.enc_num_mel_bins, P = hp.proj_input_dim, H = hp.dec_hidden, I = hp.dec_intermediate;
    const int64_t Qd = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim;
    const int64_t Kd = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim;
    const int64_t A = hp.ada_hidden, V = hp.dec_vocab_size, E = hp.embed_dim;
    // Convolution weights read {kernel width, input channels, output channels}: the first layer
    // takes the mel bins to the model width, and the second keeps that width.
    w.conv0_w = b.bind("enc.conv.0.weight", kConv, {3, M, D});
    w.conv0_b = b.bind("enc.conv.0.bias", kNorm, {D});
    w.conv1_w = b.bind("enc.conv.1.weight", kConv, {3, D, D});
    w.conv1_b = b.bind("enc.conv.1.bias", kNorm, {D});
    w.enc_final_norm = b.bind("enc.final_norm.weight", kNorm, {D});
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
    // b.ok in the loop condition stops at the first bad layer, so a broken file does not produce
    // an error for each layer after it.
    for (int32_t i = 0; i < hp.enc_n_layers && b.ok; ++i) {
        EncoderLayer & l = w.enc_layers[static_cast<size_t>(i)];
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        l.norm_attn = b.bind(p + "norm_attn.weight", kNorm, {D});
        l.q_w = b.bind(p + "attn.q.weight", kMatrix, {D, Q});
        l.q_b = b.bind(p + "attn.q.bias", kNorm, {Q});
        // Keys have no bias tensor in this layout, unlike q, v and out, so none is bound.
        l.k_w = b.bind(p + "attn.k.weight", kMatrix, {D, Q});
        l.v_w = b.bind(p + "attn.v.weight", kMatrix, {D, Q});
        l.v_b = b.bind(p + "attn.v.bias", kNorm, {Q});
        l.out_w = b.bind(p + "attn.out.weight", kMatrix, {Q, D});
        l.out_b = b.bind(p + "attn.out.bias", kNorm, {D});
        l.norm_ffn = b.bind(p + "norm_ffn.weight", kNorm, {D});
        l.gate = b.bind(p + "ffn.gate.weight", kMatrix, {D, F});
        l.up = b.bind(p + "ffn.up.weight", kMatrix, {D, F});
        l.down_w = b.bind(p + "ffn.down.weight", kMatrix, {F, D});
        l.down_b = b.bind(p + "ffn.down.bias", kNorm, {D});
        // b.ok comes first so that the two tensors are looked into only when their binds have
        // worked.
        if (b.ok && l.gate->type != l.up->type)
            return load_error("voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", i);
    }
    w.proj_1 = b.bind("proj.linear_1.weight", kMatrix, {P, H});
    w.proj_2 = b.bind("proj.linear_2.weight", kMatrix, {H, H});
    w.tok_emb = b.bind("dec.token_embd.weight", kMatrix, {H, V});
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayer{});
    for (int32_t i = 0; i < hp.dec_n_layers && b.ok; ++i) {
        DecoderLayer & l = w.dec_layers[static_cast<size_t>(i)];
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        l.lm.norm_attn = b.bind(p + "norm_attn.weight", kNorm, {H});
        l.lm.norm_ffn = b.bind(p + "norm_ffn.weight", kNorm, {H});
        // With 32 query heads, 8 key/value heads and a head_dim of 128, q is 4096 wide while k and
        // v are 1024. The output matrix takes the query width back to H.
        l.lm.attn_q = b.bind(p + "attn.q.weight", kMatrix, {H, Qd});
        l.lm.attn_k = b.bind(p + "attn.k.weight", kMatrix, {H, Kd});
        l.lm.attn_v = b.bind(p + "attn.v.weight", kMatrix, {H, Kd});
        l.lm.attn_o = b.bind(p + "attn.o.weight", kMatrix, {Qd, H});
        l.gate = b.bind(p + "ffn.gate.weight", kMatrix, {H, I});
        l.up = b.bind(p + "ffn.up.weight", kMatrix, {H, I});
        l.lm.ffn_down = b.bind(p + "ffn.down.weight", kMatrix, {I, H});
        // This pair narrows the time vector to A channels and widens it again to H, which gives
        // compute_ada_scale one factor for each decoder channel.
        l.ada_1 = b.bind(p + "ada.linear_1.weight", kMatrix, {H, A});
        l.ada_2 = b.bind(p + "ada.linear_2.weight", kMatrix, {A, H});
        if (b.ok && l.gate->type != l.up->type)
            return load_error("voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d", i);
    }
    w.out_norm = b.bind("dec.output_norm.weight", kNorm, {H});
    // Half of embed_dim is enough, because each frequency yields one cosine and one sine.
    w.inv_freq = b.bind("dec.time_embed.inv_freq", kNorm, {E / 2});
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    return load_family<Model>(ctx, params, out, load_steps);
}

// The streaming ring cache and the conditioning table belong to this family, so they are released
// here; free_lm_session takes the part shared with other language-model sessions.
Session::~Session() {
    causal_lm::kv_free(stream_st.enc_kv_ring);
    release_ctx_and_buffer(ada);
    free_lm_session(*this);
}

// The answer does not depend on the model: the stream kind and this family's tag must both match.
bool supports_extension(const transcribe_model *, int32_t kind, uint32_t tag) {
    return kind == TRANSCRIBE_EXT_KIND_STREAM && tag == TRANSCRIBE_TAG_VRST;
}

namespace {

// The descriptor's slots have no room for the last argument of stream_push and stream_finish, so
// these two wrappers pass null for it.
transcribe_status slot_push(transcribe_session * session, const float * samples, int32_t n) {
    return stream_push(session, samples, n, nullptr);
}
transcribe_status slot_finish(transcribe_session * session) { return stream_finish(session, nullptr); }

}  // namespace

const FamilyDescriptor & descriptor() {
    // Built once, on first use, and then returned by reference. The address matters as well as the
    // contents: init_context accepts a model only if its descriptor pointer equals &descriptor().
    static const FamilyDescriptor d = [] {
        FamilyDescriptor f = make_descriptor("voxtral_realtime", &load, &init_context, &run, &run_batch);
        f.stream_check_params = &voxtral_realtime::stream_check_params;
        f.stream_begin = &voxtral_realtime::stream_begin;
        f.stream_push = &slot_push;
        f.stream_finish = &slot_finish;
        f.stream_reset = &voxtral_realtime::stream_reset;
        f.supports_extension = &voxtral_realtime::supports_extension;
        return f;
    }();
    return d;
}

}  // namespace transcribe::voxtral_realtime
