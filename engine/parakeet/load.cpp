// Parakeet loading: hyperparameters (stt.parakeet.* and stt.frontend.* keys), weight binding,
// the load-time transforms and the decoder set-up.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "gguf_kv.hpp"
#include "parakeet.hpp"

#include <algorithm>
#include <cstdio>

namespace transcribe::parakeet {
namespace {

// Builds a ready ParakeetModel from an open GGUF file. load hands load_steps to the shared family
// loader; the steps then read the hyperparameters, set up the mel front end, bind the weights,
// transform them and finally start the decoder. Each step relies on fields of the model that
// earlier ones filled, so the order is part of the contract. Keys, checks and layer bindings
// common to conformer encoders come from shared helpers, while the attention menus, heads and
// prompt are handled here. The transforms keep their tensors in separate contexts and buffers,
// which the destructor frees with the weights.
constexpr const char * kFamily = "parakeet";

// References to the shared conformer type lists, not copies, so the head and prompt tensors bound
// here follow the same type rules as the encoder layers.
const std::vector<ggml_type> & kNormSet = kConformerNormTypes;
const std::vector<ggml_type> & kMatrixSet = kConformerMatrixTypes;

// Reads a required integer and adds the family name, so the calls below need just the key and the
// destination.
transcribe_status req_int(const gguf_context * g, const char * key, int32_t & out) {
    return kv_require_i32(g, key, kFamily, out);
}

}  // namespace

// Passed to begin_family_model as a callback. It touches the common model fields only; settings
// specific to this family come from read_hparams.
void set_model_defaults(transcribe_model & model) {
    model.sample_rate = 16000;
    model.timestamp_level = 4;
    model.translate = false;
    model.features |= (1u << 3);
}

// Separates a list that is absent, which is fine and yields an empty vector, from one stored with
// the wrong type, which ends the load. Callers that need entries have to test for empty
// themselves.
transcribe_status read_choice_array(const gguf_context * gguf, const char * key, std::vector<int32_t> & out) {
    out.clear();
    const int found = kv_get_i32_array(gguf, key, out);
    if (found == KV_WRONG_TYPE) return load_error("parakeet: %s has wrong type (expected int32 array)", key);
    if (found == KV_ABSENT) out.clear();
    return TRANSCRIBE_OK;
}

// Fills hp from the file and refuses combinations that the later steps could not work with.
// Encoder and front-end keys are read by shared helpers; the rest follows here, with most range
// checks gathered in section 9. Since it returns at the first error, hp is complete only when the
// result is TRANSCRIBE_OK.
transcribe_status read_hparams(const gguf_context * g, ParakeetHParams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ORVI_ENGINE_TRY(read_conformer_encoder_keys(g, kFamily, hp));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.parakeet.encoder.xscaling", kFamily, false, hp.xscaling));
    // Both scalars have to be in place before the menu below, which either copies them or is
    // compared with them.
    ORVI_ENGINE_TRY(kv_optional_i32(g, "stt.parakeet.encoder.att_context_left", kFamily, -1, hp.att_context_left));
    ORVI_ENGINE_TRY(kv_optional_i32(g, "stt.parakeet.encoder.att_context_right", kFamily, -1, hp.att_context_right));

    // 1. The context menu: (left, right) pairs, the first one in force.
    hp.att_context_size_choices.clear();
    {
        std::vector<int32_t> flat;
        const int found = kv_get_i32_array(g, "stt.parakeet.encoder.att_context_size_choices", flat);
        if (found == KV_WRONG_TYPE)
            return load_error(
                "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)");
        if (found == KV_ABSENT) {
            // Keeps the menu non-empty for files without one, so its first pair can be used with
            // no special case.
            hp.att_context_size_choices.emplace_back(hp.att_context_left, hp.att_context_right);
        } else {
            if (flat.empty() || flat.size() % 2 != 0)
                return load_error(
                    "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length %zu (expected pairs)",
                    flat.size());
            // Each step takes two values: [56, 3, 56, 0] gives the choices (56, 3) and (56, 0).
            for (size_t i = 0; i + 1 < flat.size(); i += 2)
                hp.att_context_size_choices.emplace_back(flat[i], flat[i + 1]);
            const auto first = hp.att_context_size_choices.front();
            // The first choice and the two scalars describe the same context. With a first pair of
            // (56, 3) the scalars must be 56 and 3, or the load ends here.
            if (first.first != hp.att_context_left || first.second != hp.att_context_right)
                return load_error(
                    "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); "
                    "GGUF is inconsistent",
                    first.first, first.second, hp.att_context_left, hp.att_context_right);
        }
    }
    // 2. Chunk menus.
    ORVI_ENGINE_TRY(read_choice_array(g, "stt.parakeet.encoder.att_chunk_left_choices", hp.att_chunk_left_choices));
    ORVI_ENGINE_TRY(read_choice_array(g, "stt.parakeet.encoder.att_chunk_chunk_choices", hp.att_chunk_chunk_choices));
    ORVI_ENGINE_TRY(read_choice_array(g, "stt.parakeet.encoder.att_chunk_right_choices", hp.att_chunk_right_choices));
    // 3. Attention context style.
    std::string style;
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.parakeet.encoder.att_context_style", kFamily, "regular", style));
    // The chosen style has effects beyond attention: it sets the padding used for the shape of the
    // subsampling output, and it takes part in the decision whether the model can stream.
    if (style == "regular") {
        hp.att_style = ATT_REGULAR;
    } else if (style == "chunked_limited") {
        hp.att_style = ATT_CHUNKED_LIMITED;
    } else if (style == "chunked_limited_with_rc") {
        hp.att_style = ATT_CHUNKED_LIMITED_WITH_RC;
    } else {
        return load_error(
            "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
            "chunked_limited_with_rc)",
            style.c_str());
    }
    // load_steps repeats this condition when it sets the streaming flag, so a model of this style
    // that gets past here is marked as streaming.
    if (hp.att_style == ATT_CHUNKED_LIMITED_WITH_RC &&
        (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() || hp.att_chunk_right_choices.empty()))
        return load_error(
            "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
            "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
            hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(), hp.att_chunk_right_choices.size());
    ORVI_ENGINE_TRY(kv_optional_i32(g, "stt.parakeet.encoder.conv_context_left", kFamily, -1, hp.conv_context_left));
    ORVI_ENGINE_TRY(kv_optional_i32(g, "stt.parakeet.encoder.conv_context_right", kFamily, -1, hp.conv_context_right));
    // 4. Convolution norm.
    std::string conv_norm;
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.parakeet.encoder.conv_norm_type", kFamily, "batch_norm", conv_norm));
    // Batch norm brings stored statistics that load_steps folds after binding. With layer norm
    // both the statistics and that step are left out.
    if (conv_norm == "batch_norm") {
        hp.conv_norm = CONV_NORM_BATCH;
    } else if (conv_norm == "layer_norm") {
        hp.conv_norm = CONV_NORM_LAYER;
    } else {
        return load_error("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)",
                          conv_norm.c_str());
    }
    ORVI_ENGINE_TRY(kv_optional_i32(g, "stt.parakeet.encoder.streaming.pre_encode_cache_size", kFamily, 0,
                                    hp.pre_encode_cache_size));
    ORVI_ENGINE_TRY(kv_optional_i32(g, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", kFamily, 0,
                                    hp.drop_extra_pre_encoded));
    ORVI_ENGINE_TRY(kv_optional_i32(g, "stt.parakeet.encoder.streaming.sampling_frames_first", kFamily, 0,
                                    hp.sampling_frames_first));

    // 5. Head kind, predictor and joint.
    std::string head;
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.parakeet.head_kind", kFamily, "tdt", head));
    if (head == "tdt") {
        hp.head_kind = HEAD_TDT;
    } else if (head == "rnnt") {
        hp.head_kind = HEAD_RNNT;
    } else if (head == "ctc") {
        hp.head_kind = HEAD_CTC;
    } else {
        return load_error("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", head.c_str());
    }
    // For CTC the predictor and joint fields keep whatever they held, since nothing here writes
    // them. Code that uses them has to look at head_kind first.
    if (hp.head_kind != HEAD_CTC) {
        ORVI_ENGINE_TRY(req_int(g, "stt.parakeet.predictor.hidden", hp.pred_hidden));
        ORVI_ENGINE_TRY(req_int(g, "stt.parakeet.predictor.n_layers", hp.pred_layers));
        ORVI_ENGINE_TRY(req_int(g, "stt.parakeet.predictor.vocab", hp.pred_vocab));
        ORVI_ENGINE_TRY(req_int(g, "stt.parakeet.joint.hidden", hp.joint_hidden));
        ORVI_ENGINE_TRY(req_int(g, "stt.parakeet.joint.num_extra_outputs", hp.joint_extra));
        ORVI_ENGINE_TRY(kv_require_string(g, "stt.parakeet.joint.activation", kFamily, hp.joint_activation));
    }
    // 6. Durations and the per-frame symbol limit.
    if (hp.head_kind == HEAD_TDT) {
        hp.durations.clear();
        if (kv_get_i32_array(g, "stt.parakeet.tdt.durations", hp.durations) != KV_FOUND)
            return load_error(
                "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
        uint32_t ms = 10;
        const int found = kv_find_u32(g, "stt.parakeet.tdt.max_symbols", ms);
        if (found == KV_WRONG_TYPE)
            return load_error("parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
        // The limit caps the symbols emitted on one frame. Without a cap, a head that keeps
        // choosing duration 0 would not leave the frame.
        hp.max_symbols = found == KV_FOUND ? static_cast<int32_t>(ms) : 10;
    } else {
        hp.durations.clear();
        // Heads without durations get a fixed limit: 10 for RNNT, and 0 for CTC, which has no
        // inner symbol loop.
        hp.max_symbols = hp.head_kind == HEAD_RNNT ? 10 : 0;
    }
    // 7. Front end.
    ORVI_ENGINE_TRY(read_frontend_keys(g, kFamily, hp));

    // 8. Prompt.
    hp.has_prompt = false;
    // Both prompt fields are cleared up front because the block below is skipped entirely for a
    // file without prompts.
    hp.num_prompts = 0;
    {
        uint32_t np = 0;
        const int found = kv_find_u32(g, "stt.parakeet.prompt.num_prompts", np);
        if (found == KV_WRONG_TYPE)
            return load_error("%s: optional KV \"%s\" has wrong type", kFamily, "stt.parakeet.prompt.num_prompts");
        // The count is compared after the cast, so 0 and values above 2147483647 both leave
        // has_prompt false. Once it is true, a missing hidden size, field, activation or
        // dictionary is an error.
        if (found == KV_FOUND && static_cast<int32_t>(np) > 0) {
            hp.has_prompt = true;
            hp.num_prompts = static_cast<int32_t>(np);
            ORVI_ENGINE_TRY(req_int(g, "stt.parakeet.prompt.hidden", hp.prompt_hidden));
            ORVI_ENGINE_TRY(kv_require_string(g, "stt.parakeet.prompt.field", kFamily, hp.prompt_field));
            ORVI_ENGINE_TRY(kv_require_string(g, "stt.parakeet.prompt.activation", kFamily, hp.prompt_activation));
            const int loc = kv_get_string_array(g, "stt.parakeet.prompt.dictionary.locales", hp.dict_locales);
            if (loc == KV_ABSENT)
                return load_error(
                    "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
            if (loc == KV_WRONG_TYPE)
                return load_error(
                    "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
            const int idx = kv_get_i32_array(g, "stt.parakeet.prompt.dictionary.indices", hp.dict_indices);
            if (idx == KV_ABSENT)
                return load_error(
                    "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
            if (idx == KV_WRONG_TYPE)
                return load_error(
                    "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
            // Locale and index are matched by position, so ten locales need ten indices.
            if (hp.dict_locales.size() != hp.dict_indices.size())
                return load_error("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                                  hp.dict_locales.size(), hp.dict_indices.size());
            uint32_t auto_id = 0;
            const int af = kv_find_u32(g, "stt.parakeet.prompt.auto_id", auto_id);
            if (af == KV_WRONG_TYPE)
                return load_error("%s: optional KV \"%s\" has wrong type", kFamily, "stt.parakeet.prompt.auto_id");
            // A missing key becomes -1, so later code can tell "no automatic prompt" from prompt
            // 0, which is a valid choice.
            hp.auto_id = af == KV_FOUND ? static_cast<int32_t>(auto_id) : -1;
            if (hp.prompt_activation != "relu")
                return load_error("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                                  hp.prompt_activation.c_str());
            if (hp.prompt_hidden <= 0)
                return load_error("parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
            // The valid range follows from the prompt layer, which has exactly num_prompts inputs
            // besides the encoder frame. An index outside it would address an encoder value or run
            // past the input.
            for (int32_t index : hp.dict_indices)
                if (index < 0 || index >= hp.num_prompts)
                    return load_error("parakeet: prompt dictionary index %d out of range [0, %d)", index, hp.num_prompts);
            if (hp.auto_id >= 0 && hp.auto_id >= hp.num_prompts)
                return load_error("parakeet: prompt.auto_id %d out of range [0, %d)", hp.auto_id, hp.num_prompts);
        }
    }

    // 9. Checks.
    ORVI_ENGINE_TRY(check_conformer_encoder(kFamily, hp));
    if (hp.head_kind != HEAD_CTC) {
        if (hp.pred_hidden < 1 || hp.pred_layers < 1 || hp.pred_vocab < 2)
            return load_error("parakeet: predictor hparams must be positive");
        if (hp.joint_hidden < 1 || hp.joint_extra < 0) return load_error("parakeet: joint hparams invalid");
        if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh")
            return load_error("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                              hp.joint_activation.c_str());
    }
    if (hp.head_kind == HEAD_TDT) {
        if (hp.durations.empty())
            return load_error("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
        // Ties the list to the output layer, which is bound as vocabulary plus joint_extra. With
        // four durations and joint_extra = 5, one output would have no duration to stand for.
        if (static_cast<int64_t>(hp.durations.size()) != hp.joint_extra)
            return load_error("parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                              hp.durations.size(), hp.joint_extra);
        for (int32_t d : hp.durations)
            if (d < 0) return load_error("parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
        if (hp.max_symbols < 0)
            return load_error("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.max_symbols);
    }
    // Any extra output would have no meaning for an RNNT head, which advances by blank symbols and
    // not by predicted durations.
    if (hp.head_kind == HEAD_RNNT && hp.joint_extra != 0)
        return load_error("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", hp.joint_extra);
    if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0)
        return load_error("parakeet: frontend dimensions must be positive");
    if (hp.win_length > hp.n_fft)
        return load_error("parakeet: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    // The band must start at 0 or above and have a width: 0 to 8000 passes, 8000 to 8000 does not.
    // NaN in either value makes the inner condition false and is refused.
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max))
        return load_error("parakeet: frontend mel band invalid: f_min=%f f_max=%f", hp.f_min, hp.f_max);
    if (!(hp.dither >= 0.0f)) return load_error("parakeet: frontend dither must be >= 0 (got %f)", hp.dither);
    if (hp.frontend_type != "mel")
        return load_error("parakeet: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    if (hp.window != "hann")
        return load_error("parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                          hp.window.c_str());
    if (hp.normalize != "per_feature" && hp.normalize != "none")
        return load_error(
            "parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
            hp.normalize.c_str());
    // Clearing the lowest set bit leaves 0 for a power of 2: 1024 & 1023 is 0, but 480 & 479 is
    // 448. The positivity check above has to come first, because 0 would pass.
    if ((hp.n_fft & (hp.n_fft - 1)) != 0)
        return load_error("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", hp.n_fft);
    // The chunked mask and the streaming chunk arithmetic divide by att_context_right + 1: a
    // chunked_limited model needs a right context of at least 0.
    if (hp.att_style == ATT_CHUNKED_LIMITED && hp.att_context_right < 0)
        return load_error("parakeet: att_context_style=chunked_limited requires att_context_right >= 0 (got %d)",
                          hp.att_context_right);
    return TRANSCRIBE_OK;
}

// Checks the tensors in ctx against hp and stores their pointers in w; no tensor data is copied
// here. Runs as a callback of load_gguf_weights, after read_hparams. A failure leaves some slots
// filled, so w should not be used then.
transcribe_status build_parakeet_weights(ggml_context * ctx, ParakeetHParams & hp, ParakeetWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Comes before the layer vectors are sized, so the counts taken from the file are checked
    // before memory is allocated for them.
    ORVI_ENGINE_TRY(check_layer_counts(ctx, kFamily, {hp.n_layers, hp.pred_layers}));
    WeightBinder binder{ctx, kFamily};
    // Wraps the shared binder so that names can be passed as literals or character buffers and the
    // result can be chained with ||, which stops at the first tensor that fails.
    auto bind = [&](ggml_tensor *& slot, const std::string & name, const std::vector<ggml_type> & set,
                    const std::vector<int64_t> & ne) { return binder.bind(slot, name, set, ne); };
    const int64_t d = hp.d_model, C = hp.subsampling_channels;
    // The padding sum along the mel axis is one larger for chunked_limited, which can leave one
    // more bin after the three halvings.
    const int P = hp.att_style == ATT_CHUNKED_LIMITED ? 3 : 2;
    int64_t F3 = hp.num_mels;
    // Each round is (F3 + P - 3) / 2 + 1 in integer arithmetic. Starting from 80 bins, padding 2
    // gives 40, 20, 10 and padding 3 gives 41, 21, 11. The result sets the input width of the
    // projection to d_model.
    for (int i = 0; i < 3; ++i) F3 = (F3 + P - 3) / 2 + 1;

    ORVI_ENGINE_TRY(bind_subsampling_weights(ctx, kFamily, C, F3, d, w.pre_encode));

    // One description serves all encoder layers, since they share the same sizes; the layer index
    // passed in the loop tells them apart.
    ConformerLayerBinding layer;
    layer.d_model = d;
    layer.n_heads = hp.n_heads;
    layer.d_ff = hp.d_ff;
    layer.conv_kernel = hp.conv_kernel;
    // Running statistics are asked for with batch norm alone, which matches the condition for
    // fold_batch_norm in load_steps.
    layer.batch_norm_stats = hp.conv_norm == CONV_NORM_BATCH;
    layer.biases = hp.use_bias ? ConformerBiases::AfterWeights : ConformerBiases::None;
    // Sized once before the loop, so the references handed to the binding calls stay valid and old
    // entries are dropped.
    w.layers.assign(static_cast<size_t>(hp.n_layers), ConformerLayerWeights{});
    for (int32_t i = 0; i < hp.n_layers; ++i)
        ORVI_ENGINE_TRY(bind_conformer_layer(ctx, kFamily, i, layer, w.layers[static_cast<size_t>(i)]));

    if (hp.head_kind == HEAD_CTC) {
        ggml_tensor * t = ggml_get_tensor(ctx, "head.ctc.weight");
        if (t == nullptr) return load_error("parakeet: missing tensor \"head.ctc.weight\"");
        // The class count is taken from the third dimension of the weight, as there is no key for
        // it. The value includes one entry beyond the vocabulary, so a count of 1 would leave no
        // real symbol.
        const int64_t n = t->ne[2];
        if (n <= 1)
            return load_error("parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(n));
        if (!bind(w.ctc_w, "head.ctc.weight", kMatrixSet, {1, d, n}) || !bind(w.ctc_b, "head.ctc.bias", kNormSet, {n}))
            return TRANSCRIBE_ERR_GGUF_LOAD;
        // Written into the hp of the caller, which in load_steps is the model's own struct. This
        // is why hp is not const here.
        hp.ctc_classes = static_cast<int32_t>(n);
    } else {
        const int64_t H = hp.pred_hidden, V = hp.pred_vocab, J = hp.joint_hidden, E = hp.joint_extra;
        if (!bind(w.pred_embed, "pred.embed.weight", kMatrixSet, {H, V})) return TRANSCRIBE_ERR_GGUF_LOAD;
        w.lstm.assign(static_cast<size_t>(hp.pred_layers), LstmLayerWeights{});
        // Each layer has two matrices of 4 * H rows, one for the input and one for the previous
        // state, and a single bias of 4 * H. The factor 4 covers the three gates and the cell
        // candidate, so H = 512 means 2048.
        for (int32_t j = 0; j < hp.pred_layers; ++j) {
            char name[128];
            LstmLayerWeights & l = w.lstm[static_cast<size_t>(j)];
            std::snprintf(name, sizeof name, "pred.lstm.%d.Wx", j);
            if (!bind(l.wx, name, kMatrixSet, {H, 4 * H})) return TRANSCRIBE_ERR_GGUF_LOAD;
            std::snprintf(name, sizeof name, "pred.lstm.%d.Wh", j);
            if (!bind(l.wh, name, kMatrixSet, {H, 4 * H})) return TRANSCRIBE_ERR_GGUF_LOAD;
            std::snprintf(name, sizeof name, "pred.lstm.%d.bias", j);
            if (!bind(l.bias, name, kNormSet, {4 * H})) return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // Both sides meet at width J: the encoder comes in with d values and the predictor with H.
        // The last matrix yields V + E scores, with the duration scores counted on top of the
        // vocabulary.
        if (!bind(w.joint_enc_w, "joint.enc.weight", kMatrixSet, {d, J}) ||
            !bind(w.joint_enc_b, "joint.enc.bias", kNormSet, {J}) ||
            !bind(w.joint_pred_w, "joint.pred.weight", kMatrixSet, {H, J}) ||
            !bind(w.joint_pred_b, "joint.pred.bias", kNormSet, {J}) ||
            !bind(w.joint_out_w, "joint.out.weight", kMatrixSet, {J, V + E}) ||
            !bind(w.joint_out_b, "joint.out.bias", kNormSet, {V + E}))
            return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (hp.has_prompt) {
        const int64_t ph = hp.prompt_hidden;
        // The prompt positions are added to the width of the encoder frame at the input and are
        // gone at the output, which has width d again. The joint or CTC weights therefore have the
        // same shapes with and without a prompt.
        if (!bind(w.prompt_w0, "prompt.mlp.0.weight", kMatrixSet, {d + hp.num_prompts, ph}) ||
            !bind(w.prompt_b0, "prompt.mlp.0.bias", kNormSet, {ph}) ||
            !bind(w.prompt_w2, "prompt.mlp.2.weight", kMatrixSet, {ph, d}) ||
            !bind(w.prompt_b2, "prompt.mlp.2.bias", kNormSet, {d}))
            return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

namespace {

// Hands the batch norm work to the shared helper. The context and buffer it returns go into the
// model, whose destructor frees them.
transcribe_status fold_batch_norm(ParakeetModel & m) {
    return fold_conformer_batch_norm(m.weights.layers, m.hparams.d_model, m.backend_set, &m.bn_ctx, &m.bn_buffer);
}

// Covers the pointwise weights of the encoder layers and of the subsampling block. Its context and
// buffer are separate from those of fold_batch_norm, so each pair is freed once.
transcribe_status promote_pointwise(ParakeetModel & m) {
    return promote_conformer_pointwise(m.weights.layers, m.weights.pre_encode, m.backend_set, "parakeet", &m.promo_ctx,
                                       &m.promo_buffer);
}

// Runs the load in its required order and returns at the first failure. Storage already created
// hangs on m, so its destructor is what releases it. Settings come before weights, which lets an
// unusable configuration fail before tensors are loaded.
transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params, ParakeetModel & m) {
    ORVI_ENGINE_TRY(begin_family_model(ctx, m, descriptor(), "tdt-0.6b-v2", &set_model_defaults, m.tok, kFamily));
    ParakeetHParams & hp = m.hparams;
    if (transcribe_status st = read_hparams(ctx.gguf, hp); st != TRANSCRIBE_OK) return st;
    // Marks models that can be run in chunks. chunked_limited needs a bounded left context as
    // well: with left = -1 and right = 3 the model still loads, but the flag is not set here.
    // Regular attention does not set it either.
    if ((hp.att_style == ATT_CHUNKED_LIMITED && hp.att_context_left >= 0 && hp.att_context_right >= 0) ||
        (hp.att_style == ATT_CHUNKED_LIMITED_WITH_RC && !hp.att_chunk_left_choices.empty() &&
         !hp.att_chunk_chunk_choices.empty() && !hp.att_chunk_right_choices.empty()))
        m.streaming = true;

    // Starts from the shared conformer settings and then sets padding and normalisation for this
    // family; both must be in fc before init is called.
    MelFrontendConfig fc = conformer_mel_config(hp);
    fc.pad_mode = "constant";
    fc.normalize = hp.normalize;
    m.frontend.reset();
    // Builds a new front end in place, so init starts from an object without earlier state.
    m.frontend.emplace();
    if (m.frontend->init(fc) != TRANSCRIBE_OK) return load_error("parakeet: front-end settings are not usable");

    // The lambda is called with the context that holds the tensors and fills m.weights from it. It
    // captures hp by reference, so the CTC class count found during binding ends up in m.hparams.
    if (transcribe_status st =
            load_gguf_weights(ctx, params, "parakeet", m, m.weights_ctx, m.weights_buffer,
                              [&](ggml_context * tensors) { return build_parakeet_weights(tensors, hp, m.weights); });
        st != TRANSCRIBE_OK)
        return st;
    // Needs the running mean and variance, which are bound for batch norm models alone; a layer
    // norm model has nothing to fold.
    if (hp.conv_norm == CONV_NORM_BATCH) {
        if (transcribe_status st = fold_batch_norm(m); st != TRANSCRIBE_OK) return st;
    }
    if (transcribe_status st = promote_pointwise(m); st != TRANSCRIBE_OK) return st;
    // The last of the weight transforms. Its results are kept in m.matrices, apart from the two
    // context and buffer pairs used before.
    if (transcribe_status st = promote_conformer_matrices(m.weights.layers, m.weights.pre_encode, {}, m.backend_set,
                                                          "parakeet", m.matrices);
        st != TRANSCRIBE_OK)
        return st;
    // Comes last because the decoder is set up from the model, whose weights have by now been
    // bound and transformed.
    return init_decoder(m, m.decoder);
}

}  // namespace

// The body of a destructor runs before members and base classes are destroyed. The three buffers
// are thus released while the backends they were allocated from still exist; moving this work into
// the base after backend_set is gone would break that.
ParakeetModel::~ParakeetModel() {
    free_ctx_buffer(bn_ctx, bn_buffer);
    free_ctx_buffer(promo_ctx, promo_buffer);
    free_ctx_buffer(weights_ctx, weights_buffer);
    // The decoder's own backends go with the decoder member; the base releases backend_set.
}

// Entry point of the family. The template argument fixes the concrete model type, and load_steps
// does the work specific to it; the caller gets the result through the common base pointer.
transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    return load_family<ParakeetModel>(ctx, params, out, load_steps);
}

}  // namespace transcribe::parakeet
