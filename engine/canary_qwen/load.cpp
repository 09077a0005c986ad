// Canary-Qwen: keys and their checks, weight binding, the chat template, load and the load-time
// weight rewrites (batch-norm folding, F16 convolutions and CPU BF16 matrices widened to F32,
// gate and up packed).
#include "api.hpp"
#include "backend.hpp"
#include "blocks/conformer_weights.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/int8_product.hpp"
#include "blocks/lm_family.hpp"
#include "canary_qwen/canary_qwen.hpp"
#include "gguf_kv.hpp"

#include <memory>

namespace transcribe::canary_qwen {
namespace {

// Turns an open GGUF into a ready model. Control enters at load, which hands load_steps to the
// shared family loader; load_steps reads and checks the hyperparameters, derives limits, prepares
// chat tokens and the mel front end, binds tensors and then rewrites weights. The steps share one
// model object and later ones read what earlier ones filled, so their order matters. The rewrites
// work on the addresses of pointer fields in m.weights and swap in new tensors, whose memory sits
// in separate stores that the model's destructor releases.
constexpr const char * kFamily = "canary_qwen";

const std::vector<ggml_type> & kN = kConformerNormTypes;
const std::vector<ggml_type> & kM = kConformerMatrixTypes;

transcribe_status validate(const CanaryQwenHParams & hp) {
    ORVI_ENGINE_TRY(check_conformer_encoder(kFamily, hp.enc));
    // Has to precede the next test, where a zero kv-head count would make the remainder a division
    // by zero.
    if (hp.dec_n_kv_heads <= 0) return load_error("%s: dec.n_kv_heads must be positive (got %d)", kFamily, hp.dec_n_kv_heads);
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return load_error("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kFamily, hp.dec_n_heads,
                          hp.dec_n_kv_heads);
    // The product is widened so that large counts cannot wrap to a matching value. attn.q and
    // attn.o are bound as {D, D} and depend on this equality: 16 heads of 64 fit a hidden size of
    // 1024, 16 of 128 do not.
    if (hp.dec_n_heads <= 0 || hp.dec_head_dim <= 0 ||
        static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim != hp.dec_hidden)
        return load_error("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kFamily, hp.dec_n_heads,
                          hp.dec_head_dim, hp.dec_hidden);
    // Projected frames take the place of locator embeddings with no further matrix between them.
    // An absent width was already replaced by dec.hidden and passes.
    if (hp.perception_dim != hp.dec_hidden)
        return load_error("%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding "
                          "stream",
                          kFamily, hp.perception_dim, hp.dec_hidden);
    if (hp.audio_locator_id < 0) return load_error("%s: audio_locator_id must be >= 0", kFamily);
    if (hp.enc.subsampling_factor != 8 || hp.num_mels != 128)
        return load_error("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kFamily,
                          hp.enc.subsampling_factor, hp.num_mels);
    return TRANSCRIBE_OK;
}

// Runs after read_hparams. validate does not look at hop_length, sample_rate or the position
// count, so they are tested here; if one is not positive, the audio ceiling is 0 and no context
// limit is set.
void fill_limits(CanaryQwenModel & m) {
    const CanaryQwenHParams & hp = m.hparams;
    const int64_t P = hp.dec_max_positions, S = hp.enc.subsampling_factor, h = hp.hop_length, r = hp.sample_rate;
    m.max_audio_fixed = true;
    // One encoder frame covers S * h samples. With S = 8, h = 160 and r = 16000 that is 80 ms, so
    // P = 1288 leaves 1000 frames, or 80000 ms. Multiplying before dividing keeps the fraction; P
    // of 288 or less yields 0.
    m.max_audio_ms = P > 288 && S > 0 && h > 0 && r > 0 ? saturating_product({S, h, P - 288, 1000}) / r : 0;
    if (P > 0 && S > 0 && h > 0 && r > 0) {
        // The cache figure counts a key and a value vector per layer: 28 layers, 4 kv heads and a
        // head size of 64 give 2 * 28 * 4 * 64 = 14336 elements per token.
        set_context_limit(
            m, {.n_ctx = static_cast<int32_t>(P),
                .prompt_reserve = 32,
                .generation_reserve = kGenerationBudget,
                .audio_ms_per_token = static_cast<double>(h) * static_cast<double>(S) * 1000.0 / static_cast<double>(r),
                .kv_elements_per_token = saturating_product({2, hp.dec_n_layers, hp.dec_n_kv_heads, hp.dec_head_dim})});
    }
}

// Has to succeed before tokenize_chat_template, which copies im_start and im_end straight into the
// prompt; an unknown piece ends the load instead of leaving a negative id there.
transcribe_status chat_pieces(const GgufTokenizer & tok, CanaryQwenChatTemplate & c) {
    const std::pair<const char *, int32_t *> pieces[] = {
        {"<|im_start|>", &c.im_start}, {"<|im_end|>", &c.im_end}, {"user", &c.user}, {"assistant", &c.assistant}};
    for (const auto & [piece, slot] : pieces) {
        *slot = tok.token_to_id(piece);
        if (*slot < 0) return load_error("%s: chat-template piece \"%s\" not in tokenizer", kFamily, piece);
    }
    return TRANSCRIBE_OK;
}

// Three settings are fixed in code and are not among the stt.frontend keys that read_hparams
// reads. They have to be set before init_mel_frontend, which takes the config by move.
transcribe_status read_frontend(ModelLoadContext & ctx, CanaryQwenModel & m) {
    const CanaryQwenHParams & hp = m.hparams;
    MelFrontendConfig fc = frontend_config(hp);
    fc.window = "hann_symmetric";
    fc.global_log_mel_max = 1.5f;
    fc.log_floor = 0.0f;
    return init_mel_frontend(ctx, std::move(fc), m.frontend, kFamily);
}

// New F32 copies of the entries' tensors (all of type from) on backend, the slots repointed.
// 8 when the tensors or their buffer cannot be made; 0 (warned) without a converter.
transcribe_status promote_to_f32(ggml_backend_t backend, ggml_type from, const std::vector<ggml_tensor **> & slots,
                                 OwnedTensors & store, const char * buffer_failure, const char * no_trait,
                                 const char * done) {
    if (slots.empty()) return TRANSCRIBE_OK;
    ggml_init_params ip{};
    // With no_alloc the context holds tensor headers alone, hence one overhead per slot plus
    // slack; the F32 data gets its own backend buffer below.
    ip.mem_size = ggml_tensor_overhead() * slots.size() + 256;
    ip.no_alloc = true;
    ggml_context * ctx = ggml_init(ip);
    if (ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
    std::vector<ggml_tensor *> made;
    for (ggml_tensor ** slot : slots) {
        ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, (*slot)->ne);
        if (t == nullptr) {
            ggml_free(ctx);
            return TRANSCRIBE_ERR_BACKEND;
        }
        ggml_set_name(t, (*slot)->name);
        made.push_back(t);
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buf == nullptr) {
        engine_log(LOG_ERROR, "%s", buffer_failure);
        ggml_free(ctx);
        return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const ggml_type_traits * traits = ggml_get_type_traits(from);
    // No slot has been changed yet, so giving up here only frees the new buffer and context, and
    // the model goes on with its original tensors.
    if (traits == nullptr || traits->to_float == nullptr) {
        engine_log(LOG_WARN, "%s", no_trait);
        release_backend_buffer(buf);
        ggml_free(ctx);
        return TRANSCRIBE_OK;
    }
    std::vector<uint8_t> raw;
    std::vector<float> full;
    // Each tensor passes through host memory: raw bytes out, conversion, F32 bytes in. The two
    // vectors are reused, so host use follows the largest tensor, not the sum. A slot is repointed
    // after its copy is written, and the old tensor stays allocated in its own store.
    for (size_t i = 0; i < slots.size(); ++i) {
        ggml_tensor * src = *slots[i];
        raw.resize(ggml_nbytes(src));
        full.resize(static_cast<size_t>(ggml_nelements(src)));
        ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
        traits->to_float(raw.data(), full.data(), ggml_nelements(src));
        ggml_backend_tensor_set(made[i], full.data(), 0, full.size() * sizeof(float));
        *slots[i] = made[i];
    }
    // store takes ownership here and not earlier, which is why the exits above free ctx
    // themselves.
    store.ctx = ctx;
    store.buffer = buf;
    // done is itself the format string and must hold exactly one %zu, unlike the two failure
    // messages, which are printed through %s.
    engine_log(LOG_INFO, done, slots.size());
    return TRANSCRIBE_OK;
}

// slot is a reference to the pointer field, so &slot is the field's address inside m.weights and
// the promotion can overwrite it. That address holds only while the layer vectors are not resized.
// Null fields are skipped.
void take_if(std::vector<ggml_tensor **> & out, ggml_tensor *& slot, ggml_type type) {
    if (slot != nullptr && slot->type == type) out.push_back(&slot);
}

// Runs last so that it sees the tensors the promotions left in the slots, not those they replaced.
transcribe_status pack(CanaryQwenModel & m) {
    ORVI_ENGINE_TRY(causal_lm::pack_decoder_matrices(m, m.hparams.dec_hidden, m.hparams.dec_intermediate,
                                                     m.weights.dec_layers, m.packed, m.lm_matrices, kFamily,
                                                     &m.weights.tok_emb));
    // The encoder's Q8_0 and Q4_0 matrices take the 8-bit product; its pointwise convolutions keep their precision.
    std::vector<ggml_tensor **> encoder = conformer_matrix_slots(m.weights.enc_layers, m.weights.pre_encode);
    // The projection lies outside the encoder layers and subsampling block from which the list was
    // gathered, so it is added separately.
    encoder.push_back(&m.weights.proj_w);
    return repack_int8_matrices(m.backend_set, encoder, kFamily, m.enc_matrices);
}

// Ordered by dependency: the tokenizer is set up before its vocabulary and ids are read, the
// hyperparameters before the limits, and the weights are bound before the rewrites that edit the
// bound pointers.
transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params, CanaryQwenModel & m) {
    ORVI_ENGINE_TRY(begin_family_model(ctx, m, descriptor(), "canary-qwen-2.5b", &set_model_defaults_lm, m.tok, kFamily));
    CanaryQwenHParams & hp = m.hparams;
    ORVI_ENGINE_TRY(read_hparams(ctx.gguf, hp));
    fill_limits(m);
    hp.vocab_size = static_cast<int32_t>(m.tok.tokens.size());
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    // The embedding has one row per decoder id while text comes from the tokenizer, so unequal
    // counts would produce ids without a matching piece.
    if (hp.vocab_size != hp.dec_vocab_size)
        return load_error("%s: tokenizer vocab (%d) != decoder vocab_size (%d)", kFamily, hp.vocab_size,
                          hp.dec_vocab_size);
    // Generation in run stops on this id; a negative one could never be picked, and decoding would
    // go on to the budget.
    if (hp.eos_id < 0) return load_error("%s: GGUF tokenizer has no eos_token_id", kFamily);
    ORVI_ENGINE_TRY(chat_pieces(m.tok, m.chat));
    ORVI_ENGINE_TRY(tokenize_chat_template(m.tok, m.chat));
    ORVI_ENGINE_TRY(read_frontend(ctx, m));
    ORVI_ENGINE_TRY(load_gguf_weights(ctx, params, kFamily, m, m.weights_ctx, m.weights_buffer,
                                      [&](ggml_context * t) { return build_canary_qwen_weights(t, hp, m.weights); }));
    ORVI_ENGINE_TRY(fuse_conv_batch_norm(m));
    ORVI_ENGINE_TRY(promote_conv_weights(m));
    ORVI_ENGINE_TRY(promote_linear_weights_bf16(m));
    return pack(m);
}

}  // namespace

// Releases in the reverse of the order in which load_steps fills the stores, so derived tensors go
// before the loaded weights.
CanaryQwenModel::~CanaryQwenModel() {
    release_ctx_and_buffer(packed);
    release_ctx_and_buffer(bf16_f32);
    release_ctx_and_buffer(conv_f32);
    release_ctx_and_buffer(bn);
    free_ctx_buffer(weights_ctx, weights_buffer);
}

// Ends with validate, so TRANSCRIBE_OK also means that the relations between fields hold. On
// failure hp may be partly filled.
transcribe_status read_hparams(const gguf_context * g, CanaryQwenHParams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const std::string e = "stt.canary_qwen.encoder.", d = "stt.canary_qwen.decoder.";
    const std::pair<const char *, int32_t *> enc[] = {
        {"n_layers", &hp.enc.n_layers},
        {"d_model", &hp.enc.d_model},
        {"n_heads", &hp.enc.n_heads},
        {"d_ff", &hp.enc.d_ff},
        {"conv_kernel", &hp.enc.conv_kernel},
        {"subsampling_factor", &hp.enc.subsampling_factor},
        {"subsampling_channels", &hp.enc.subsampling_channels},
        {"pos_emb_max_len", &hp.enc.pos_emb_max_len}};
    for (const auto & [k, slot] : enc) ORVI_ENGINE_TRY(kv_require_i32(g, (e + k).c_str(), kFamily, *slot));
    hp.enc.use_bias = true;
    // A missing or mistyped output width is logged and then means the hidden size.
    if (kv_require_i32(g, "stt.canary_qwen.perception.output_dim", kFamily, hp.perception_dim) != TRANSCRIBE_OK)
        hp.perception_dim = 0;
    int32_t locator = -1;
    if (kv_find_int(g, "stt.canary_qwen.perception.audio_locator_id", locator) != KV_FOUND)
        return load_error("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", kFamily);
    hp.audio_locator_id = locator;
    const std::pair<const char *, int32_t *> dec[] = {{"n_layers", &hp.dec_n_layers},
                                                      {"hidden_size", &hp.dec_hidden},
                                                      {"intermediate_size", &hp.dec_intermediate},
                                                      {"n_heads", &hp.dec_n_heads},
                                                      {"n_kv_heads", &hp.dec_n_kv_heads},
                                                      {"head_dim", &hp.dec_head_dim},
                                                      {"max_position_embeddings", &hp.dec_max_positions},
                                                      {"vocab_size", &hp.dec_vocab_size}};
    for (const auto & [k, slot] : dec) ORVI_ENGINE_TRY(kv_require_i32(g, (d + k).c_str(), kFamily, *slot));
    ORVI_ENGINE_TRY(kv_require_eps(g, (d + "rms_norm_eps").c_str(), kFamily, hp.dec_rms_eps));
    ORVI_ENGINE_TRY(kv_require_f32(g, (d + "rope_theta").c_str(), kFamily, hp.dec_rope_theta));
    ORVI_ENGINE_TRY(kv_optional_bool(g, (d + "tie_word_embeddings").c_str(), kFamily, true, hp.tie_word_embeddings));
    // Has to wait until dec_hidden is read. A file that states 0 is treated like one without the
    // key.
    if (hp.perception_dim == 0) hp.perception_dim = hp.dec_hidden;
    const std::pair<const char *, int32_t *> fe[] = {{"stt.frontend.sample_rate", &hp.sample_rate},
                                                     {"stt.frontend.num_mels", &hp.num_mels},
                                                     {"stt.frontend.n_fft", &hp.n_fft},
                                                     {"stt.frontend.win_length", &hp.win_length},
                                                     {"stt.frontend.hop_length", &hp.hop_length}};
    for (const auto & [k, slot] : fe) ORVI_ENGINE_TRY(kv_require_i32(g, k, kFamily, *slot));
    ORVI_ENGINE_TRY(kv_require_f32(g, "stt.frontend.pre_emphasis", kFamily, hp.pre_emphasis));
    ORVI_ENGINE_TRY(kv_require_f32(g, "stt.frontend.f_min", kFamily, hp.f_min));
    ORVI_ENGINE_TRY(kv_require_f32(g, "stt.frontend.f_max", kFamily, hp.f_max));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.pad_mode", kFamily, hp.pad_mode));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.normalize", kFamily, hp.normalize));
    return validate(hp);
}

transcribe_status build_canary_qwen_weights(ggml_context * ctx, const CanaryQwenHParams & hp, CanaryQwenWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t d = hp.enc.d_model, D = hp.dec_hidden, I = hp.dec_intermediate;
    // kv is the joint width of the key/value heads: 4 heads of 64 give 256, so attn.k and attn.v
    // are {D, 256} while attn.q stays {D, D}.
    const int64_t kv = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim, V = hp.dec_vocab_size;
    ORVI_ENGINE_TRY(check_layer_counts(ctx, kFamily, {hp.enc.n_layers, hp.dec_n_layers}));
    // Sized once, after the layer counts were checked. Later steps keep addresses of fields inside
    // these elements, so the vector must not grow after binding.
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), CanaryQwenLmLayerWeights{});
    ORVI_ENGINE_TRY(bind_conformer_encoder(ctx, kFamily, hp.enc, hp.num_mels, w.pre_encode, w.enc_layers));
    WeightBinder b{ctx, kFamily};
    w.proj_w = b.bind("enc.proj.weight", kM, {d, D});
    w.proj_b = b.bind("enc.proj.bias", kN, {D});
    w.tok_emb = b.bind("dec.token_embd.weight", kM, {D, V});
    w.out_norm = b.bind("dec.output_norm.weight", kN, {D});
    // A failed bind among the four tensors above keeps the loop from starting; inside it, the flag
    // is looked at once per layer.
    for (int32_t i = 0; i < hp.dec_n_layers && b.ok; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        CanaryQwenLmLayerWeights & l = w.dec_layers[static_cast<size_t>(i)];
        l.lm.norm_attn = b.bind(p + "norm_attn.weight", kN, {D});
        l.lm.norm_ffn = b.bind(p + "norm_ffn.weight", kN, {D});
        l.lm.attn_q = b.bind(p + "attn.q.weight", kM, {D, D});
        l.lm.attn_k = b.bind(p + "attn.k.weight", kM, {D, kv});
        l.lm.attn_v = b.bind(p + "attn.v.weight", kM, {D, kv});
        l.lm.attn_o = b.bind(p + "attn.o.weight", kM, {D, D});
        l.lm.attn_q_norm = b.bind(p + "attn.q_norm.weight", kN, {hp.dec_head_dim});
        l.lm.attn_k_norm = b.bind(p + "attn.k_norm.weight", kN, {hp.dec_head_dim});
        l.gate = b.bind(p + "ffn.gate.weight", kM, {D, I});
        l.up = b.bind(p + "ffn.up.weight", kM, {D, I});
        l.lm.ffn_down = b.bind(p + "ffn.down.weight", kM, {I, D});
    }
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// The prefix is im_start and the encoded kPrefixText; the suffix is im_end, a newline, im_start
// and "assistant\n". Markers go in by id, and only plain text passes through the encoder.
transcribe_status tokenize_chat_template(const GgufTokenizer & tok, CanaryQwenChatTemplate & c) {
    if (!tok.can_encode())
        return load_error("%s: tokenizer has no BPE encoder — cannot tokenize chat template at load time", kFamily);
    // One vector serves three encode calls and is inserted whole after each, which relies on
    // encode replacing its contents, not adding to them.
    std::vector<int32_t> ids;
    c.prompt_prefix = {c.im_start};
    if (transcribe_status st = tok.encode(kPrefixText, ids); st != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "%s: prefix BPE encode failed", kFamily);
        return st;
    }
    c.prompt_prefix.insert(c.prompt_prefix.end(), ids.begin(), ids.end());
    c.prompt_suffix = {c.im_end};
    ORVI_ENGINE_TRY(tok.encode("\n", ids));
    c.prompt_suffix.insert(c.prompt_suffix.end(), ids.begin(), ids.end());
    c.prompt_suffix.push_back(c.im_start);
    ORVI_ENGINE_TRY(tok.encode("assistant\n", ids));
    c.prompt_suffix.insert(c.prompt_suffix.end(), ids.begin(), ids.end());
    return TRANSCRIBE_OK;
}

// The folded tensors' context and buffer are handed to m.bn, so they live until the model is
// destroyed.
transcribe_status fuse_conv_batch_norm(CanaryQwenModel & m) {
    if (m.weights.enc_layers.empty()) return TRANSCRIBE_OK;
    return fold_conformer_batch_norm(m.weights.enc_layers, m.hparams.enc.d_model, m.backend_set, &m.bn.ctx,
                                     &m.bn.buffer);
}

// Takes the three convolution weights of each encoder layer where they are F16; the subsampling
// block is not collected. Without a primary backend there is nowhere to put copies, and the call
// succeeds unchanged.
transcribe_status promote_conv_weights(CanaryQwenModel & m) {
    if (m.primary_backend == nullptr) return TRANSCRIBE_OK;
    std::vector<ggml_tensor **> slots;
    for (ConformerLayerWeights & l : m.weights.enc_layers) {
        take_if(slots, l.pointwise1_w, GGML_TYPE_F16);
        take_if(slots, l.depthwise_w, GGML_TYPE_F16);
        take_if(slots, l.pointwise2_w, GGML_TYPE_F16);
    }
    return promote_to_f32(m.primary_backend, GGML_TYPE_F16, slots, m.conv_f32,
                          "canary_qwen: conv F16->F32 promotion buffer alloc failed",
                          "canary_qwen: no f16 to_float trait — skipping conv promotion",
                          "canary_qwen: promoted %zu F16 conv weights to F32");
}

// On a primary backend other than the CPU, BF16 matrices stay as loaded. Norms and biases are not
// collected.
transcribe_status promote_linear_weights_bf16(CanaryQwenModel & m) {
    if (m.primary_backend == nullptr || m.backend_set.primary_kind != BACKEND_KIND_CPU) return TRANSCRIBE_OK;
    std::vector<ggml_tensor **> slots;
    const ggml_type bf = GGML_TYPE_BF16;
    take_if(slots, m.weights.pre_encode.out_w, bf);
    // The loop runs over field addresses and passes *t, so the address take_if stores is that of
    // the struct member, not of the loop variable.
    for (ConformerLayerWeights & l : m.weights.enc_layers)
        for (ggml_tensor ** t : {&l.ff1_linear1_w, &l.ff1_linear2_w, &l.linear_q_w, &l.linear_k_w, &l.linear_v_w,
                                 &l.linear_out_w, &l.linear_pos_w, &l.ff2_linear1_w, &l.ff2_linear2_w})
            take_if(slots, *t, bf);
    take_if(slots, m.weights.proj_w, bf);
    take_if(slots, m.weights.tok_emb, bf);
    for (CanaryQwenLmLayerWeights & l : m.weights.dec_layers)
        for (ggml_tensor ** t : {&l.lm.attn_q, &l.lm.attn_k, &l.lm.attn_v, &l.lm.attn_o, &l.gate, &l.up, &l.lm.ffn_down})
            take_if(slots, *t, bf);
    return promote_to_f32(m.primary_backend, bf, slots, m.bf16_f32,
                          "canary_qwen: BF16→F32 linear promotion buffer alloc failed",
                          "canary_qwen: no bf16 to_float trait — skipping linear promotion",
                          "canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend");
}

transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    return load_family<CanaryQwenModel>(ctx, params, out, load_steps);
}

// The static is built once, on first use. Its address identifies the family: init_context compares
// model->descriptor with it, so the same object has to be returned each time.
const FamilyDescriptor & descriptor() {
    static const FamilyDescriptor d = make_descriptor("canary_qwen", &load, &init_context, &run, &run_batch);
    return d;
}

}  // namespace transcribe::canary_qwen
