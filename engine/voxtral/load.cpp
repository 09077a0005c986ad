// Voxtral: settings and their checks, the control tokens, weight binding and load.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/lm_family.hpp"
#include "gguf_kv.hpp"
#include "voxtral/voxtral.hpp"

#include <memory>
#include <utility>

namespace transcribe::voxtral {
namespace {

// Turns a GGUF file into a ready VoxtralModel. load passes load_steps to load_family, and the
// steps run in a fixed order: settings are read and checked, limits derived, control tokens looked
// up, the mel front end set up, tensors bound by name, type and shape, and the large matrices
// repacked last. The order matters because the checked settings supply the divisors and tensor
// shapes that later steps use without testing them again. A failing step ends the load with its
// status.
constexpr const char * kFamily = "voxtral";

// Accepted types by role: norms, biases and the position table must be F32, convolution kernels
// may also be F16, and the attention, feed-forward, projector, embedding and output matrices take
// the shared list.
const std::vector<ggml_type> kF = {GGML_TYPE_F32};
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> & kM = weight_matrix_types();

// An optional UINT32: absent leaves 0.
transcribe_status optional_u32(const gguf_context * g, const char * key, int32_t & out) {
    // The 0 for an absent key is what chunk_plan reads as "not given", so it derives the value
    // instead. A stored value above INT32_MAX turns negative in the cast (4294967295 becomes -1)
    // and is then treated like an absent one by the same >= 1 tests.
    uint32_t v = 0;
    const int found = kv_find_u32(g, key, v);
    if (found == KV_WRONG_TYPE) return load_error("voxtral: \"%s\" has wrong type", key);
    out = found == KV_FOUND ? static_cast<int32_t>(v) : 0;
    return TRANSCRIBE_OK;
}

// Called at the end of read_hparams, once the fields are filled. Later code divides by several of
// these values and sizes tensors from them, so a setting that passes here is not checked again
// there.
transcribe_status validate(const VoxtralHParams & hp) {
    // Must come before the divisions below: a head count of 0 in the remainder test would be
    // undefined behaviour, not a load error.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.enc_num_mel_bins < 1 || hp.enc_max_source_positions < 1)
        return load_error("voxtral: encoder hparams must be positive");
    // With d_model 1280 and 20 heads the remainder is 0 and head_dim has to be 64; with 1281 the
    // load stops here, before the quotient is compared.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return load_error("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                          hp.enc_n_heads);
    if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads)
        return load_error("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                          hp.enc_d_model / hp.enc_n_heads);
    if (hp.proj_downsample < 1 || hp.proj_input_dim < 1) return load_error("voxtral: projector hparams must be positive");
    // The product is taken in 64 bits so that large settings cannot overflow and match by
    // accident. Example: 1280 * 4 = 5120, which lets 1500 rows of 1280 values regroup exactly into
    // 375 rows of 5120.
    if (static_cast<int64_t>(hp.proj_input_dim) != static_cast<int64_t>(hp.enc_d_model) * hp.proj_downsample)
        return load_error("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                          static_cast<long long>(hp.enc_d_model) * hp.proj_downsample);
    // fill_limits and chunk_plan both compute positions / downsample as an integer. 1500 / 4 gives
    // 375 audio tokens per chunk with nothing left over; a remainder would be dropped silently.
    if (hp.enc_max_source_positions % hp.proj_downsample != 0)
        return load_error("voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                          hp.enc_max_source_positions, hp.proj_downsample);
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1)
        return load_error("voxtral: decoder hparams must be positive");
    // Query heads share key/value heads in equal groups: 32 heads over 8 key/value heads makes
    // groups of 4.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return load_error("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
    // "silu" and "swish" are two names for the same function, so both are accepted.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
        return load_error("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
    if (hp.enc_activation != "gelu")
        return load_error("voxtral: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    if (hp.proj_hidden_act != "gelu")
        return load_error("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", hp.proj_hidden_act.c_str());
    if (hp.frontend_type != "mel") return load_error("voxtral: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    return TRANSCRIBE_OK;
}

// Runs after read_hparams, so the downsample factor is already known to be at least 1 when it
// divides. nb_max_frames is optional and may be 0; in that case the function returns early and
// leaves the model's limits as they were.
void fill_limits(VoxtralModel & m) {
    const VoxtralHParams & hp = m.hparams;
    const int64_t L = hp.dec_max_positions, frames = hp.nb_max_frames, hop = hp.hop_length, sr = hp.sample_rate;
    const int64_t tpc = hp.enc_max_source_positions / hp.proj_downsample;
    if (L <= 0 || tpc <= 0 || frames <= 0 || hop <= 0 || sr <= 0) return;
    // Worked example for the audio rate: hop 160, 3000 frames, 16000 Hz and 375 tokens give 160 *
    // 3000 * 1000 / 16000 = 30000 ms per chunk, so 80 ms per token. The cache cost counts a key
    // and a value, hence the 2: with 8 heads of 128 over 30 layers it is 61440 elements per token.
    set_context_limit(m, {.n_ctx = static_cast<int32_t>(L),
                          .prompt_reserve = 16,
                          .generation_reserve = kGenerationReserve,
                          .audio_ms_per_token = static_cast<double>(hop) * static_cast<double>(frames) * 1000.0 /
                                                static_cast<double>(sr) / static_cast<double>(tpc),
                          .kv_elements_per_token =
                              saturating_product({2, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers})});
    // Multiplies before dividing by the tokens per chunk, to lose less to rounding, and saturates
    // where a plain product could wrap. With 30000 ms chunks, 375 tokens and a context of 131072
    // this is 30000 * 130608 / 375 = 10448640 ms. A context of 464 or less yields 0.
    m.max_audio_ms = L > 464 ? saturating_product({saturating_product({frames, hop, 1000}) / sr, L - 464}) / tpc : 0;
}

transcribe_status read_frontend(ModelLoadContext & ctx, VoxtralModel & m) {
    const VoxtralHParams & hp = m.hparams;
    MelFrontendConfig fc = frontend_config(hp);
    // These two are constants of the family, not settings from hp, and are assigned after
    // frontend_config so that they replace whatever it filled in.
    fc.global_log_mel_max = 1.5f;
    fc.log_floor = 0.0f;
    // Settings that break the front end's geometry would fail every run; they fail the load.
    return init_mel_frontend(ctx, std::move(fc), m.frontend, kFamily);
}

// Runs last in load_steps because it works on tensors that are already bound and loaded. The
// decoder matrices and the output matrix go through one path, the encoder and projector matrices
// through another.
transcribe_status pack(VoxtralModel & m) {
    ORVI_ENGINE_TRY(causal_lm::pack_decoder_matrices(m, m.hparams.dec_hidden, m.hparams.dec_intermediate,
                                                     m.weights.dec_layers, m.packed, m.lm_matrices, kFamily,
                                                     &m.weights.output));
    // The audio encoder's matrices run over whole windows: the 8-bit product where they are Q8_0 or Q4_0.
    std::vector<ggml_tensor **> encoder = {&m.weights.proj1_w, &m.weights.proj2_w};
    // The list holds addresses of the pointer fields, not the tensors, so a field can be
    // redirected to a repacked tensor. They point into enc_layers, which therefore must not be
    // resized while the list is in use.
    for (VoxtralEncoderLayer & l : m.weights.enc_layers)
        for (ggml_tensor ** slot : {&l.q_w, &l.k_w, &l.v_w, &l.o_w, &l.fc1_w, &l.fc2_w}) encoder.push_back(slot);
    return repack_int8_matrices(m.backend_set, encoder, kFamily, m.enc_matrices);
}

transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params, VoxtralModel & m) {
    ORVI_ENGINE_TRY(
        begin_family_model(ctx, m, descriptor(), "voxtral-mini-3b-2507", &set_model_defaults, m.tok, kFamily));
    VoxtralHParams & hp = m.hparams;
    ORVI_ENGINE_TRY(read_hparams(ctx.gguf, hp));
    fill_limits(m);
    // The id fields are copied from the tokenizer, so this has to follow begin_family_model and
    // precede resolve_control_tokens, which takes bos and eos from hp.
    hp.vocab_size = static_cast<int32_t>(m.tok.tokens.size());
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    // An output index is used directly as a token id. If the decoder had more rows than the
    // tokenizer has pieces, the argmax could name an id that cannot be decoded.
    if (hp.vocab_size != hp.dec_vocab_size)
        return load_error("voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.vocab_size, hp.dec_vocab_size);
    // run stops when the chosen token equals eos_id. An argmax is never negative, so with -1 the
    // decode would go on until its budget ran out.
    if (hp.eos_id < 0) return load_error("voxtral: GGUF tokenizer has no eos_token_id");
    ORVI_ENGINE_TRY(resolve_control_tokens(m.tok, hp, m.control));
    ORVI_ENGINE_TRY(read_frontend(ctx, m));
    // The tensor shapes come from hp, which must be complete and validated by now; the lambda
    // borrows hp and m.weights by reference.
    ORVI_ENGINE_TRY(load_gguf_weights(ctx, params, kFamily, m, m.weights_ctx, m.weights_buffer,
                                      [&](ggml_context * t) { return build_voxtral_weights(t, hp, m.weights); }));
    return pack(m);
}

}  // namespace

// The loaded weights and the packed decoder matrices have separate contexts and buffers, so each
// pair is released on its own. Tensor pointers held in weights are invalid afterwards.
VoxtralModel::~VoxtralModel() {
    free_ctx_buffer(weights_ctx, weights_buffer);
    release_ctx_and_buffer(packed);
}

// Handed to begin_family_model as a callback. Timestamp level 0 fits run, which returns one
// segment for the whole input. Features are or-ed in, so bits set earlier survive.
void set_model_defaults(transcribe_model & model) {
    model.sample_rate = 16000;
    model.timestamp_level = 0;
    model.translate = true;
    // Bit 0 is set as well; no caller reads it.
    model.features |= (1u << 0) | (1u << TRANSCRIBE_FEATURE_ABORT);
}

// Required keys go through the three lambdas, which fix the file and family name; optional keys
// carry their default in the call. Reading stops at the first failure, so hp may then be partly
// filled and should not be used.
transcribe_status read_hparams(const gguf_context * g, VoxtralHParams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto u32 = [&](const std::string & key, int32_t & out) { return kv_require_i32(g, key.c_str(), kFamily, out); };
    auto str = [&](const std::string & key, std::string & out) { return kv_require_string(g, key.c_str(), kFamily, out); };
    auto f32 = [&](const std::string & key, float & out) { return kv_require_f32(g, key.c_str(), kFamily, out); };
    const std::string e = "stt.voxtral.encoder.", p = "stt.voxtral.projector.", d = "stt.voxtral.decoder.";
    // Each row pairs a key suffix with its destination, so "n_layers" is read from
    // "stt.voxtral.encoder.n_layers". A further required integer needs just another row.
    const std::pair<const char *, int32_t *> enc[] = {
        {"n_layers", &hp.enc_n_layers},          {"d_model", &hp.enc_d_model},
        {"n_heads", &hp.enc_n_heads},            {"head_dim", &hp.enc_head_dim},
        {"ffn_dim", &hp.enc_ffn_dim},            {"num_mel_bins", &hp.enc_num_mel_bins},
        {"max_source_positions", &hp.enc_max_source_positions}};
    for (const auto & [k, slot] : enc) ORVI_ENGINE_TRY(u32(e + k, *slot));
    ORVI_ENGINE_TRY(str(e + "activation", hp.enc_activation));
    ORVI_ENGINE_TRY(u32(p + "downsample_factor", hp.proj_downsample));
    ORVI_ENGINE_TRY(u32(p + "input_dim", hp.proj_input_dim));
    ORVI_ENGINE_TRY(str(p + "hidden_act", hp.proj_hidden_act));
    const std::pair<const char *, int32_t *> dec[] = {{"n_layers", &hp.dec_n_layers},
                                                      {"hidden_size", &hp.dec_hidden},
                                                      {"intermediate_size", &hp.dec_intermediate},
                                                      {"n_heads", &hp.dec_n_heads},
                                                      {"n_kv_heads", &hp.dec_n_kv_heads},
                                                      {"head_dim", &hp.dec_head_dim}};
    for (const auto & [k, slot] : dec) ORVI_ENGINE_TRY(u32(d + k, *slot));
    ORVI_ENGINE_TRY(str(d + "hidden_act", hp.dec_hidden_act));
    ORVI_ENGINE_TRY(kv_require_eps(g, (d + "rms_norm_eps").c_str(), kFamily, hp.dec_rms_eps));
    ORVI_ENGINE_TRY(f32(d + "rope_theta", hp.dec_rope_theta));
    ORVI_ENGINE_TRY(u32(d + "max_position_embeddings", hp.dec_max_positions));
    ORVI_ENGINE_TRY(kv_optional_bool(g, (d + "tie_word_embeddings").c_str(), kFamily, false, hp.tie_word_embeddings));
    ORVI_ENGINE_TRY(u32(d + "vocab_size", hp.dec_vocab_size));
    ORVI_ENGINE_TRY(u32("stt.voxtral.audio_token_id", hp.audio_token_id));
    ORVI_ENGINE_TRY(read_frontend_keys(g, kFamily, hp));
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.frontend.pad_mode", kFamily, "reflect", hp.pad_mode));
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.frontend.mel_norm", kFamily, "slaney", hp.mel_norm));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.frontend.center", kFamily, true, hp.center));
    // These three sizes may all be missing; chunk_plan then works them out from the sample rate,
    // the hop length and a 30 second default.
    ORVI_ENGINE_TRY(optional_u32(g, "stt.frontend.chunk_length", hp.chunk_length));
    ORVI_ENGINE_TRY(optional_u32(g, "stt.frontend.n_samples", hp.n_samples));
    ORVI_ENGINE_TRY(optional_u32(g, "stt.frontend.nb_max_frames", hp.nb_max_frames));
    return validate(hp);
}

// Each bind looks a tensor up by name and checks its type and shape. ggml lists the
// fastest-varying dimension first, so {D, Fd} is a matrix that takes D inputs to Fd outputs. A
// failed bind clears b.ok, which ends the layer loops and decides the status returned at the end.
transcribe_status build_voxtral_weights(ggml_context * ctx, const VoxtralHParams & hp, VoxtralWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Tests the counts before the two layer vectors are sized from them.
    ORVI_ENGINE_TRY(check_layer_counts(ctx, kFamily, {hp.enc_n_layers, hp.dec_n_layers}));
    WeightBinder b{ctx, kFamily};
    const int64_t D = hp.enc_d_model, Fd = hp.enc_ffn_dim, bins = hp.enc_num_mel_bins, P = hp.enc_max_source_positions;
    const int64_t h = hp.dec_hidden, I = hp.dec_intermediate, hd = hp.dec_head_dim, V = hp.dec_vocab_size;
    // Attention widths come from heads * head_dim and need not equal the hidden size: 32 heads of
    // 128 give 4096 for queries, 8 key/value heads give 1024.
    const int64_t q = static_cast<int64_t>(hp.dec_n_heads) * hd, kv = static_cast<int64_t>(hp.dec_n_kv_heads) * hd;
    w.conv0_w = b.bind("enc.conv.0.weight", kConv, {3, bins, D});
    w.conv0_b = b.bind("enc.conv.0.bias", kF, {D});
    w.conv1_w = b.bind("enc.conv.1.weight", kConv, {3, D, D});
    w.conv1_b = b.bind("enc.conv.1.bias", kF, {D});
    w.pos_emb = b.bind("enc.pos_emb.weight", kF, {D, P});
    w.ln_post_w = b.bind("enc.ln_post.weight", kF, {D});
    w.ln_post_b = b.bind("enc.ln_post.bias", kF, {D});
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), VoxtralEncoderLayer{});
    for (int32_t i = 0; i < hp.enc_n_layers && b.ok; ++i) {
        VoxtralEncoderLayer & l = w.enc_layers[static_cast<size_t>(i)];
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        l.norm_attn_w = b.bind(p + "norm_attn.weight", kF, {D});
        l.norm_attn_b = b.bind(p + "norm_attn.bias", kF, {D});
        l.q_w = b.bind(p + "attn.q.weight", kM, {D, D});
        l.q_b = b.bind(p + "attn.q.bias", kF, {D});
        // The key projection has a weight but no bias, unlike query, value and output; the missing
        // line is part of the layout.
        l.k_w = b.bind(p + "attn.k.weight", kM, {D, D});
        l.v_w = b.bind(p + "attn.v.weight", kM, {D, D});
        l.v_b = b.bind(p + "attn.v.bias", kF, {D});
        l.o_w = b.bind(p + "attn.out.weight", kM, {D, D});
        l.o_b = b.bind(p + "attn.out.bias", kF, {D});
        l.norm_ffn_w = b.bind(p + "norm_ffn.weight", kF, {D});
        l.norm_ffn_b = b.bind(p + "norm_ffn.bias", kF, {D});
        l.fc1_w = b.bind(p + "ffn.fc1.weight", kM, {D, Fd});
        l.fc1_b = b.bind(p + "ffn.fc1.bias", kF, {Fd});
        l.fc2_w = b.bind(p + "ffn.fc2.weight", kM, {Fd, D});
        l.fc2_b = b.bind(p + "ffn.fc2.bias", kF, {D});
    }
    w.proj1_w = b.bind("proj.linear_1.weight", kM, {hp.proj_input_dim, h});
    w.proj2_w = b.bind("proj.linear_2.weight", kM, {h, h});
    w.tok_emb = b.bind("dec.token_embd.weight", kM, {h, V});
    w.output = b.bind("dec.output.weight", kM, {h, V});
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), VoxtralDecoderLayer{});
    for (int32_t i = 0; i < hp.dec_n_layers && b.ok; ++i) {
        VoxtralDecoderLayer & l = w.dec_layers[static_cast<size_t>(i)];
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        l.lm.norm_attn = b.bind(p + "norm_attn.weight", kF, {h});
        l.lm.norm_ffn = b.bind(p + "norm_ffn.weight", kF, {h});
        l.lm.attn_q = b.bind(p + "attn.q.weight", kM, {h, q});
        l.lm.attn_k = b.bind(p + "attn.k.weight", kM, {h, kv});
        l.lm.attn_v = b.bind(p + "attn.v.weight", kM, {h, kv});
        l.lm.attn_o = b.bind(p + "attn.o.weight", kM, {q, h});
        l.gate = b.bind(p + "ffn.gate.weight", kM, {h, I});
        l.up = b.bind(p + "ffn.up.weight", kM, {h, I});
        l.lm.ffn_down = b.bind(p + "ffn.down.weight", kM, {I, h});
        // Comparing the types dereferences both tensors, so b.ok is tested first: after a failed
        // bind the pointers may not be usable.
        if (b.ok && l.gate->type != l.up->type)
            return load_error("voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                              static_cast<int>(l.gate->type), static_cast<int>(l.up->type));
    }
    w.out_norm = b.bind("dec.output_norm.weight", kF, {h});
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Every control token must exist as a single vocabulary entry, since the prompts insert them by id
// and do not encode them as text. On failure some fields of out may already be written.
transcribe_status resolve_control_tokens(const GgufTokenizer & tok, const VoxtralHParams & hp,
                                         VoxtralControlTokens & out) {
    const std::pair<const char *, int32_t *> pieces[] = {{"[INST]", &out.inst},
                                                         {"[BEGIN_AUDIO]", &out.begin_audio},
                                                         {"[/INST]", &out.inst_end},
                                                         {"[TRANSCRIBE]", &out.transcribe}};
    for (const auto & [piece, slot] : pieces) {
        *slot = tok.token_to_id(piece);
        if (*slot < 0) return load_error("voxtral: control token \"%s\" not in tokenizer", piece);
    }
    out.bos = hp.bos_id;
    out.eos = hp.eos_id;
    if (out.bos < 0 || out.eos < 0) return load_error("voxtral: tokenizer missing bos/eos id");
    return TRANSCRIBE_OK;
}

transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    return load_family<VoxtralModel>(ctx, params, out, load_steps);
}

// The function-local static is built on first use and keeps one address for the whole program.
// init_context relies on that: it compares descriptor pointers to recognise a model of this
// family.
const FamilyDescriptor & descriptor() {
    static const FamilyDescriptor d = make_descriptor("voxtral", &load, &init_context, &run, &run_batch);
    return d;
}

}  // namespace transcribe::voxtral
