// Parakeet hyperparameters (stt.parakeet.* and stt.frontend.* keys) and weight binding.
#include "api.hpp"
#include "gguf_kv.hpp"
#include "parakeet.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

// Returns the status of a failed step.
#define ORVI_ENGINE_TRY(expr)                                  \
    do {                                                       \
        const transcribe_status st_ = (expr);                  \
        if (st_ != TRANSCRIBE_OK) return st_;                  \
    } while (0)

namespace transcribe::parakeet {
namespace {

// Turns the metadata of a GGUF file into a checked ParakeetHParams, then points the weight slots
// at the tensors those numbers describe. read_hparams has to succeed first, because
// build_parakeet_weights derives the expected shapes from its results: the width of a head, the
// mel bins left after subsampling, the predictor and joint sizes. The head kind, the convolution
// norm, the bias flag and the prompt block decide which tensors are looked up. Both methods stop
// at the first problem and return a status, leaving the struct they were filling partly written.
// One value flows backwards: the CTC class count is read from a tensor and stored in the
// hyperparameters.
constexpr const char * kFamily = "parakeet";

// Accepted for norms, biases, the positional bias tables and the batch norm statistics. A
// quantised or half-precision tensor in one of these places is refused.
const std::vector<ggml_type> kNormSet = {GGML_TYPE_F32};
// Accepted for convolution kernels, which may be half precision but not block-quantised.
const std::vector<ggml_type> kConvSet = {GGML_TYPE_F32, GGML_TYPE_F16};
// Accepted for the large two-dimensional weights, and for the CTC head weight as well. These are
// the tensors for which the loader takes quantised types.
const std::vector<ggml_type> kMatrixSet = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                           GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                           GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// The attribute makes the compiler check the arguments against the format string: parameter 1 is
// the format and the variadic arguments start at 2. It sits on a separate declaration because GCC
// does not take a trailing attribute on a function definition.
transcribe_status fail(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs one formatted error and returns the load status, so a check can be written as a single
// return statement. The text is built in a fixed stack buffer of 1024 bytes.
transcribe_status fail(const char * fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    format_line(buf, fmt, args);
    va_end(args);
    engine_log(LOG_ERROR, "%s", buf);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

// Reads a required key as uint32 and stores it as int32. A value above 2147483647 turns negative,
// for example 4294967295 becomes -1, and the range checks at the end of read_hparams then refuse
// it for the sizes they cover. When the key cannot be read, out keeps its old value.
transcribe_status req_int(const gguf_context * g, const char * key, int32_t & out) {
    uint32_t v = 0;
    ORVI_ENGINE_TRY(kv_require_u32(g, key, kFamily, v));
    out = static_cast<int32_t>(v);
    return TRANSCRIBE_OK;
}

}  // namespace

// Sets the values a model has before its file is read. The feature bit is added with an OR, so
// bits set earlier stay.
void set_model_defaults(transcribe_model & model) {
    model.sample_rate = 16000;
    model.timestamp_level = 4;
    model.translate = false;
    model.features |= (1u << 3);
}

// Reads an optional list of int32 values. A missing key is no error and gives an empty list, so
// the caller decides whether empty is acceptable; a key of another type is an error. Clearing at
// the start keeps values of an earlier read out of the result.
transcribe_status read_choice_array(const gguf_context * gguf, const char * key, std::vector<int32_t> & out) {
    out.clear();
    const int found = kv_get_i32_array(gguf, key, out);
    if (found == KV_WRONG_TYPE) return fail("parakeet: %s has wrong type (expected int32 array)", key);
    if (found == KV_ABSENT) out.clear();
    return TRANSCRIBE_OK;
}

// Reads the keys section by section and checks most ranges at the end, once related values are all
// present. Some order matters: the scalar attention context is read before the menu that must
// agree with it, and the head kind before the keys that depend on it. Fields belonging to a head
// or prompt that the file lacks are not all reset, so test head_kind or has_prompt before using
// them.
transcribe_status read_hparams(const gguf_context * g, ParakeetHParams & hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ORVI_ENGINE_TRY(req_int(g, "stt.parakeet.encoder.n_layers", hp.n_layers));
    ORVI_ENGINE_TRY(req_int(g, "stt.parakeet.encoder.d_model", hp.d_model));
    ORVI_ENGINE_TRY(req_int(g, "stt.parakeet.encoder.n_heads", hp.n_heads));
    ORVI_ENGINE_TRY(req_int(g, "stt.parakeet.encoder.d_ff", hp.d_ff));
    ORVI_ENGINE_TRY(req_int(g, "stt.parakeet.encoder.conv_kernel", hp.conv_kernel));
    ORVI_ENGINE_TRY(req_int(g, "stt.parakeet.encoder.subsampling_factor", hp.subsampling_factor));
    ORVI_ENGINE_TRY(req_int(g, "stt.parakeet.encoder.subsampling_channels", hp.subsampling_channels));
    ORVI_ENGINE_TRY(req_int(g, "stt.parakeet.encoder.pos_emb_max_len", hp.pos_emb_max_len));
    // From here on optional keys are mixed in; the argument before the destination is the value
    // used when the key is absent.
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.parakeet.encoder.use_bias", kFamily, false, hp.use_bias));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.parakeet.encoder.xscaling", kFamily, false, hp.xscaling));
    // The default of -1 matters further down: a chunked_limited model without a right context key
    // ends with -1 and is refused by the last check of this method.
    ORVI_ENGINE_TRY(kv_optional_i32(g, "stt.parakeet.encoder.att_context_left", kFamily, -1, hp.att_context_left));
    ORVI_ENGINE_TRY(kv_optional_i32(g, "stt.parakeet.encoder.att_context_right", kFamily, -1, hp.att_context_right));

    // 1. The context menu: (left, right) pairs, the first one in force.
    hp.att_context_size_choices.clear();
    {
        std::vector<int32_t> flat;
        const int found = kv_get_i32_array(g, "stt.parakeet.encoder.att_context_size_choices", flat);
        if (found == KV_WRONG_TYPE)
            return fail("parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)");
        // Without a menu the scalar pair becomes its one entry. After a successful read the menu
        // therefore has at least one pair, and its front is the context in force.
        if (found == KV_ABSENT) {
            hp.att_context_size_choices.emplace_back(hp.att_context_left, hp.att_context_right);
        } else {
            // An empty array has an even length but is refused too, since front() below needs an
            // element.
            if (flat.empty() || flat.size() % 2 != 0)
                return fail("parakeet: stt.parakeet.encoder.att_context_size_choices has odd length %zu (expected pairs)",
                            flat.size());
            // Pairs up neighbours: the array [70, 13, 70, 6] becomes (70, 13) and (70, 6).
            for (size_t i = 0; i + 1 < flat.size(); i += 2) hp.att_context_size_choices.emplace_back(flat[i], flat[i + 1]);
            const auto first = hp.att_context_size_choices.front();
            // The active context is stored twice in the file, as two scalars and as the first menu
            // pair. A mismatch is refused because code reading one would work with a different
            // context than code reading the other.
            if (first.first != hp.att_context_left || first.second != hp.att_context_right)
                return fail("parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); "
                            "GGUF is inconsistent",
                            first.first, first.second, hp.att_context_left, hp.att_context_right);
        }
    }
    // 2. Chunk menus.
    ORVI_ENGINE_TRY(read_choice_array(g, "stt.parakeet.encoder.att_chunk_left_choices", hp.att_chunk_left_choices));
    // These lists may still be empty here. Whether that is allowed depends on the attention style,
    // which is read next.
    ORVI_ENGINE_TRY(read_choice_array(g, "stt.parakeet.encoder.att_chunk_chunk_choices", hp.att_chunk_chunk_choices));
    ORVI_ENGINE_TRY(read_choice_array(g, "stt.parakeet.encoder.att_chunk_right_choices", hp.att_chunk_right_choices));
    // 3. Attention context style.
    std::string style;
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.parakeet.encoder.att_context_style", kFamily, "regular", style));
    // An unknown style is an error and does not fall back to regular, so a model is not run with a
    // mask it was not built for. The style also changes the padding assumed in
    // build_parakeet_weights.
    if (style == "regular") {
        hp.att_style = ATT_REGULAR;
    } else if (style == "chunked_limited") {
        hp.att_style = ATT_CHUNKED_LIMITED;
    } else if (style == "chunked_limited_with_rc") {
        hp.att_style = ATT_CHUNKED_LIMITED_WITH_RC;
    } else {
        return fail("parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                    "chunked_limited_with_rc)",
                    style.c_str());
    }
    // This style takes its context from the three chunk lists, so each needs at least one entry.
    // For the other styles empty lists are accepted.
    if (hp.att_style == ATT_CHUNKED_LIMITED_WITH_RC &&
        (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() || hp.att_chunk_right_choices.empty()))
        return fail("parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                    "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                    hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
                    hp.att_chunk_right_choices.size());
    ORVI_ENGINE_TRY(kv_optional_i32(g, "stt.parakeet.encoder.conv_context_left", kFamily, -1, hp.conv_context_left));
    ORVI_ENGINE_TRY(kv_optional_i32(g, "stt.parakeet.encoder.conv_context_right", kFamily, -1, hp.conv_context_right));
    // 4. Convolution norm.
    std::string conv_norm;
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.parakeet.encoder.conv_norm_type", kFamily, "batch_norm", conv_norm));
    // Decides whether build_parakeet_weights looks for running mean and variance tensors, which
    // exist for batch norm and have no counterpart in layer norm.
    if (conv_norm == "batch_norm") {
        hp.conv_norm = CONV_NORM_BATCH;
    } else if (conv_norm == "layer_norm") {
        hp.conv_norm = CONV_NORM_LAYER;
    } else {
        return fail("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", conv_norm.c_str());
    }
    ORVI_ENGINE_TRY(kv_optional_i32(g, "stt.parakeet.encoder.streaming.pre_encode_cache_size", kFamily, 0,
                                    hp.pre_encode_cache_size));
    ORVI_ENGINE_TRY(kv_optional_i32(g, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", kFamily, 0,
                                    hp.drop_extra_pre_encoded));
    ORVI_ENGINE_TRY(kv_optional_i32(g, "stt.parakeet.encoder.streaming.sampling_frames_first", kFamily, 0,
                                    hp.sampling_frames_first));

    // 5. Head kind, predictor and joint.
    std::string head;
    // A file without this key counts as tdt, and so must also carry the predictor, joint and
    // duration keys.
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.parakeet.head_kind", kFamily, "tdt", head));
    if (head == "tdt") {
        hp.head_kind = HEAD_TDT;
    } else if (head == "rnnt") {
        hp.head_kind = HEAD_RNNT;
    } else if (head == "ctc") {
        hp.head_kind = HEAD_CTC;
    } else {
        return fail("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", head.c_str());
    }
    // A CTC head has no predictor or joint. Their keys are not read for it, the checks below skip
    // them, and no tensors are bound for them.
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
        // Durations are required for a TDT head. Any result other than KV_FOUND ends the load, so
        // a missing key and one of the wrong type share a message.
        hp.durations.clear();
        if (kv_get_i32_array(g, "stt.parakeet.tdt.durations", hp.durations) != KV_FOUND)
            return fail("parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
        uint32_t ms = 10;
        const int found = kv_find_u32(g, "stt.parakeet.tdt.max_symbols", ms);
        if (found == KV_WRONG_TYPE) return fail("parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
        // Falls back to 10 when the key is absent. The cast can produce a negative number, for
        // example 3000000000 becomes -1294967296, which the check for max_symbols below refuses.
        hp.max_symbols = found == KV_FOUND ? static_cast<int32_t>(ms) : 10;
    } else {
        // The other heads have no duration outputs. RNNT keeps the limit of 10 symbols per frame,
        // without reading a key for it; CTC gets 0.
        hp.durations.clear();
        hp.max_symbols = hp.head_kind == HEAD_RNNT ? 10 : 0;
    }
    // 7. Front end.
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.type", kFamily, hp.frontend_type));
    ORVI_ENGINE_TRY(req_int(g, "stt.frontend.num_mels", hp.num_mels));
    ORVI_ENGINE_TRY(req_int(g, "stt.frontend.sample_rate", hp.sample_rate));
    ORVI_ENGINE_TRY(req_int(g, "stt.frontend.n_fft", hp.n_fft));
    ORVI_ENGINE_TRY(req_int(g, "stt.frontend.win_length", hp.win_length));
    ORVI_ENGINE_TRY(req_int(g, "stt.frontend.hop_length", hp.hop_length));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.window", kFamily, hp.window));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.normalize", kFamily, hp.normalize));
    ORVI_ENGINE_TRY(kv_require_f32(g, "stt.frontend.dither", kFamily, hp.dither));
    ORVI_ENGINE_TRY(kv_require_f32(g, "stt.frontend.pre_emphasis", kFamily, hp.pre_emphasis));
    ORVI_ENGINE_TRY(kv_require_f32(g, "stt.frontend.f_min", kFamily, hp.f_min));
    ORVI_ENGINE_TRY(kv_require_f32(g, "stt.frontend.f_max", kFamily, hp.f_max));

    // 8. Prompt.
    hp.has_prompt = false;
    // Reset before the optional key is looked up, so a struct filled earlier from a model with a
    // prompt does not make build_parakeet_weights look for prompt tensors.
    hp.num_prompts = 0;
    {
        uint32_t np = 0;
        const int found = kv_find_u32(g, "stt.parakeet.prompt.num_prompts", np);
        if (found == KV_WRONG_TYPE) return fail("%s: optional KV \"%s\" has wrong type", kFamily,
                                                "stt.parakeet.prompt.num_prompts");
        // A count of 0 means no prompt, and so does a value that turns negative as int32. Any
        // positive count makes the keys below required, apart from auto_id.
        if (found == KV_FOUND && static_cast<int32_t>(np) > 0) {
            hp.has_prompt = true;
            hp.num_prompts = static_cast<int32_t>(np);
            ORVI_ENGINE_TRY(req_int(g, "stt.parakeet.prompt.hidden", hp.prompt_hidden));
            ORVI_ENGINE_TRY(kv_require_string(g, "stt.parakeet.prompt.field", kFamily, hp.prompt_field));
            ORVI_ENGINE_TRY(kv_require_string(g, "stt.parakeet.prompt.activation", kFamily, hp.prompt_activation));
            const int loc = kv_get_string_array(g, "stt.parakeet.prompt.dictionary.locales", hp.dict_locales);
            if (loc == KV_ABSENT)
                return fail("parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
            if (loc == KV_WRONG_TYPE)
                return fail("parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
            const int idx = kv_get_i32_array(g, "stt.parakeet.prompt.dictionary.indices", hp.dict_indices);
            if (idx == KV_ABSENT)
                return fail("parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
            if (idx == KV_WRONG_TYPE)
                return fail("parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
            // The two arrays are parallel: entry i of the locales belongs to entry i of the
            // indices. Unequal lengths would leave a locale without an index or the reverse.
            if (hp.dict_locales.size() != hp.dict_indices.size())
                return fail("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                            hp.dict_locales.size(), hp.dict_indices.size());
            uint32_t auto_id = 0;
            const int af = kv_find_u32(g, "stt.parakeet.prompt.auto_id", auto_id);
            if (af == KV_WRONG_TYPE)
                return fail("%s: optional KV \"%s\" has wrong type", kFamily, "stt.parakeet.prompt.auto_id");
            // -1 stands for a file that names no automatic prompt. The range check below lets it
            // pass.
            hp.auto_id = af == KV_FOUND ? static_cast<int32_t>(auto_id) : -1;
            if (hp.prompt_activation != "relu")
                return fail("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                            hp.prompt_activation.c_str());
            if (hp.prompt_hidden <= 0) return fail("parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
            // Each index selects one of num_prompts positions, which are extra inputs of the first
            // prompt layer. With 128 prompts, 127 is accepted and 128 refused.
            for (int32_t index : hp.dict_indices)
                if (index < 0 || index >= hp.num_prompts)
                    return fail("parakeet: prompt dictionary index %d out of range [0, %d)", index, hp.num_prompts);
            if (hp.auto_id >= 0 && hp.auto_id >= hp.num_prompts)
                return fail("parakeet: prompt.auto_id %d out of range [0, %d)", hp.auto_id, hp.num_prompts);
        }
    }

    // 9. Checks.
    if (hp.n_layers <= 0 || hp.d_model <= 0 || hp.n_heads <= 0 || hp.d_ff <= 0 || hp.conv_kernel <= 0 ||
        hp.subsampling_factor <= 0 || hp.subsampling_channels <= 0)
        return fail("parakeet: encoder hparams must be positive");
    // The attention splits d_model evenly over the heads: 1024 with 8 heads gives 128 per head,
    // while 1000 with 16 is refused. It has to follow the positivity check, since a head count of
    // 0 would divide by zero.
    if (hp.d_model % hp.n_heads != 0)
        return fail("parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    if (hp.head_kind != HEAD_CTC) {
        // joint_extra may be 0, which is what an RNNT head needs; the remaining sizes must be at
        // least 1, and the vocabulary at least 2.
        if (hp.pred_hidden < 1 || hp.pred_layers < 1 || hp.pred_vocab < 2)
            return fail("parakeet: predictor hparams must be positive");
        if (hp.joint_hidden < 1 || hp.joint_extra < 0) return fail("parakeet: joint hparams invalid");
        if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh")
            return fail("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                        hp.joint_activation.c_str());
    }
    if (hp.head_kind == HEAD_TDT) {
        if (hp.durations.empty()) return fail("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
        // The joint output has one extra entry per duration, so durations [0, 1, 2, 3, 4] need
        // num_extra_outputs = 5. The size is cast to a signed type so that the comparison with an
        // int32 stays signed.
        if (static_cast<int64_t>(hp.durations.size()) != hp.joint_extra)
            return fail("parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                        hp.durations.size(), hp.joint_extra);
        // A duration of 0 is allowed: the decoder may emit a symbol without moving on in time. A
        // negative one would move backwards.
        for (int32_t d : hp.durations)
            if (d < 0) return fail("parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
        if (hp.max_symbols < 0)
            return fail("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.max_symbols);
    }
    // RNNT has no durations, so its joint output must be exactly as wide as the vocabulary.
    if (hp.head_kind == HEAD_RNNT && hp.joint_extra != 0)
        return fail("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", hp.joint_extra);
    if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0)
        return fail("parakeet: frontend dimensions must be positive");
    // The window has to fit into one FFT frame; a shorter window is accepted.
    if (hp.win_length > hp.n_fft) return fail("parakeet: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    // Written as a negated condition so that NaN is refused as well: comparisons with NaN are
    // false, and the negation turns that into an error. The dither check below uses the same form.
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max))
        return fail("parakeet: frontend mel band invalid: f_min=%f f_max=%f", hp.f_min, hp.f_max);
    if (!(hp.dither >= 0.0f)) return fail("parakeet: frontend dither must be >= 0 (got %f)", hp.dither);
    if (hp.frontend_type != "mel")
        return fail("parakeet: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    if (hp.window != "hann")
        return fail("parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.window.c_str());
    if (hp.normalize != "per_feature" && hp.normalize != "none")
        return fail("parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
                    hp.normalize.c_str());
    // A power of 2 shares no bit with the number below it: 512 & 511 is 0, whereas 400 & 399 is
    // 384. Zero would pass this test but has been refused above.
    if ((hp.n_fft & (hp.n_fft - 1)) != 0)
        return fail("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", hp.n_fft);
    // The chunked mask and the streaming chunk arithmetic divide by att_context_right + 1: a
    // chunked_limited model needs a right context of at least 0.
    if (hp.att_style == ATT_CHUNKED_LIMITED && hp.att_context_right < 0)
        return fail("parakeet: att_context_style=chunked_limited requires att_context_right >= 0 (got %d)",
                    hp.att_context_right);
    return TRANSCRIBE_OK;
}

// Finds each tensor by name, checks its type and shape and stores the pointer in w. The tensors
// stay in ctx, so w is usable no longer than ctx is. Expects hyperparameters that passed
// read_hparams, as it divides by n_heads and sizes vectors from the layer counts.
transcribe_status build_parakeet_weights(ggml_context * ctx, ParakeetHParams & hp, ParakeetWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Fills one slot and reports whether that worked, so that the chains below stop at the first
    // tensor that does not fit. Shapes are in ggml order, with the fastest-varying dimension
    // first: a matrix from d inputs to ff outputs is {d, ff}.
    auto bind = [&](ggml_tensor *& slot, const std::string & name, const std::vector<ggml_type> & set,
                    const std::vector<int64_t> & ne) {
        slot = check_weight_tensor(ctx, name.c_str(), set, ne, kFamily);
        return slot != nullptr;
    };
    const int64_t d = hp.d_model, C = hp.subsampling_channels, K = hp.conv_kernel, h = hp.d_model / hp.n_heads;
    const int64_t ff = hp.d_ff;
    // Total padding, both sides added, of each subsampling convolution along the mel axis: 3 for
    // chunked_limited, 2 for the other styles.
    const int P = hp.att_style == ATT_CHUNKED_LIMITED ? 3 : 2;
    int64_t F3 = hp.num_mels;
    // Applies the output size of a convolution with kernel 3 and stride 2 three times. 128 mel
    // bins give 64, 32, 16 with padding 2, and 65, 33, 17 with padding 3. A wrong padding would
    // thus show up as a shape mismatch in the output projection.
    for (int i = 0; i < 3; ++i) F3 = (F3 + P - 3) / 2 + 1;

    SubsamplingWeights & s = w.pre_encode;
    // The {3, 3, 1, C} kernels have one input channel per filter; the {1, 1, C, C} ones mix
    // channels. The output projection takes channels and remaining mel bins flattened together:
    // with C = 256 and 16 bins it has 4096 inputs.
    if (!bind(s.conv0_w, "enc.pre_encode.conv.0.weight", kConvSet, {3, 3, 1, C}) ||
        !bind(s.conv0_b, "enc.pre_encode.conv.0.bias", kNormSet, {C}) ||
        !bind(s.conv2_w, "enc.pre_encode.conv.2.weight", kConvSet, {3, 3, 1, C}) ||
        !bind(s.conv2_b, "enc.pre_encode.conv.2.bias", kNormSet, {C}) ||
        !bind(s.conv3_w, "enc.pre_encode.conv.3.weight", kConvSet, {1, 1, C, C}) ||
        !bind(s.conv3_b, "enc.pre_encode.conv.3.bias", kNormSet, {C}) ||
        !bind(s.conv5_w, "enc.pre_encode.conv.5.weight", kConvSet, {3, 3, 1, C}) ||
        !bind(s.conv5_b, "enc.pre_encode.conv.5.bias", kNormSet, {C}) ||
        !bind(s.conv6_w, "enc.pre_encode.conv.6.weight", kConvSet, {1, 1, C, C}) ||
        !bind(s.conv6_b, "enc.pre_encode.conv.6.bias", kNormSet, {C}) ||
        !bind(s.out_w, "enc.pre_encode.out.weight", kMatrixSet, {C * F3, d}) ||
        !bind(s.out_b, "enc.pre_encode.out.bias", kNormSet, {d}))
        return TRANSCRIBE_ERR_GGUF_LOAD;

    // Replaces all entries with fresh ones, so slots that are not bound for this model, such as
    // biases when use_bias is off, hold nothing from an earlier call. The size is final here,
    // which keeps the references taken in the loop valid.
    w.layers.assign(static_cast<size_t>(hp.n_layers), ConformerLayerWeights{});
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        ConformerLayerWeights & l = w.layers[static_cast<size_t>(i)];
        char prefix[128];
        std::snprintf(prefix, sizeof prefix, "enc.blocks.%d.", i);
        const std::string p = prefix;
        // pointwise1 produces 2 * d channels because the gated linear unit after it halves them
        // again. The positional bias tables are {h, n_heads}, for example {128, 8} for d = 1024.
        // Scale and bias under conv.bn are needed with either norm, the running statistics with
        // batch norm alone.
        const bool ok =
            bind(l.norm_ff1_w, p + "norm_ff1.weight", kNormSet, {d}) && bind(l.norm_ff1_b, p + "norm_ff1.bias", kNormSet, {d}) &&
            bind(l.ff1_linear1_w, p + "ff1.linear1.weight", kMatrixSet, {d, ff}) &&
            bind(l.ff1_linear2_w, p + "ff1.linear2.weight", kMatrixSet, {ff, d}) &&
            bind(l.norm_attn_w, p + "norm_attn.weight", kNormSet, {d}) &&
            bind(l.norm_attn_b, p + "norm_attn.bias", kNormSet, {d}) &&
            bind(l.linear_q_w, p + "attn.linear_q.weight", kMatrixSet, {d, d}) &&
            bind(l.linear_k_w, p + "attn.linear_k.weight", kMatrixSet, {d, d}) &&
            bind(l.linear_v_w, p + "attn.linear_v.weight", kMatrixSet, {d, d}) &&
            bind(l.linear_out_w, p + "attn.linear_out.weight", kMatrixSet, {d, d}) &&
            bind(l.linear_pos_w, p + "attn.linear_pos.weight", kMatrixSet, {d, d}) &&
            bind(l.pos_bias_u, p + "attn.pos_bias_u", kNormSet, {h, hp.n_heads}) &&
            bind(l.pos_bias_v, p + "attn.pos_bias_v", kNormSet, {h, hp.n_heads}) &&
            bind(l.norm_conv_w, p + "norm_conv.weight", kNormSet, {d}) &&
            bind(l.norm_conv_b, p + "norm_conv.bias", kNormSet, {d}) &&
            bind(l.pointwise1_w, p + "conv.pointwise1.weight", kConvSet, {1, d, 2 * d}) &&
            bind(l.depthwise_w, p + "conv.depthwise.weight", kConvSet, {K, 1, d}) &&
            bind(l.pointwise2_w, p + "conv.pointwise2.weight", kConvSet, {1, d, d}) &&
            bind(l.bn_w, p + "conv.bn.weight", kNormSet, {d}) && bind(l.bn_b, p + "conv.bn.bias", kNormSet, {d}) &&
            (hp.conv_norm != CONV_NORM_BATCH ||
             (bind(l.bn_mean, p + "conv.bn.running_mean", kNormSet, {d}) &&
              bind(l.bn_var, p + "conv.bn.running_var", kNormSet, {d}))) &&
            bind(l.norm_ff2_w, p + "norm_ff2.weight", kNormSet, {d}) && bind(l.norm_ff2_b, p + "norm_ff2.bias", kNormSet, {d}) &&
            bind(l.ff2_linear1_w, p + "ff2.linear1.weight", kMatrixSet, {d, ff}) &&
            bind(l.ff2_linear2_w, p + "ff2.linear2.weight", kMatrixSet, {ff, d}) &&
            bind(l.norm_out_w, p + "norm_out.weight", kNormSet, {d}) && bind(l.norm_out_b, p + "norm_out.bias", kNormSet, {d});
        if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
        // These biases belong to the linear and convolution layers. The norms have theirs bound
        // above whatever use_bias says.
        if (hp.use_bias) {
            const bool bias_ok = bind(l.ff1_linear1_b, p + "ff1.linear1.bias", kNormSet, {ff}) &&
                                 bind(l.ff1_linear2_b, p + "ff1.linear2.bias", kNormSet, {d}) &&
                                 bind(l.linear_q_b, p + "attn.linear_q.bias", kNormSet, {d}) &&
                                 bind(l.linear_k_b, p + "attn.linear_k.bias", kNormSet, {d}) &&
                                 bind(l.linear_v_b, p + "attn.linear_v.bias", kNormSet, {d}) &&
                                 bind(l.linear_out_b, p + "attn.linear_out.bias", kNormSet, {d}) &&
                                 bind(l.pointwise1_b, p + "conv.pointwise1.bias", kNormSet, {2 * d}) &&
                                 bind(l.depthwise_b, p + "conv.depthwise.bias", kNormSet, {d}) &&
                                 bind(l.pointwise2_b, p + "conv.pointwise2.bias", kNormSet, {d}) &&
                                 bind(l.ff2_linear1_b, p + "ff2.linear1.bias", kNormSet, {ff}) &&
                                 bind(l.ff2_linear2_b, p + "ff2.linear2.bias", kNormSet, {d});
            if (!bias_ok) return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    }

    if (hp.head_kind == HEAD_CTC) {
        ggml_tensor * t = ggml_get_tensor(ctx, "head.ctc.weight");
        if (t == nullptr) return fail("parakeet: missing tensor \"head.ctc.weight\"");
        // No key gives the number of CTC classes, so it comes from the tensor itself. The weight
        // is stored as a convolution of width 1, {1, d, n}, which puts the class count in
        // dimension 2. The bind that follows still checks the type and the other dimensions.
        const int64_t n = t->ne[2];
        if (n <= 1) return fail("parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(n));
        if (!bind(w.ctc_w, "head.ctc.weight", kMatrixSet, {1, d, n}) || !bind(w.ctc_b, "head.ctc.bias", kNormSet, {n}))
            return TRANSCRIBE_ERR_GGUF_LOAD;
        // Stored after both tensors have passed, for use by code that holds only the
        // hyperparameters.
        hp.ctc_classes = static_cast<int32_t>(n);
    } else {
        const int64_t H = hp.pred_hidden, V = hp.pred_vocab, J = hp.joint_hidden, E = hp.joint_extra;
        if (!bind(w.pred_embed, "pred.embed.weight", kMatrixSet, {H, V})) return TRANSCRIBE_ERR_GGUF_LOAD;
        w.lstm.assign(static_cast<size_t>(hp.pred_layers), LstmLayerWeights{});
        for (int32_t j = 0; j < hp.pred_layers; ++j) {
            char name[128];
            LstmLayerWeights & l = w.lstm[static_cast<size_t>(j)];
            std::snprintf(name, sizeof name, "pred.lstm.%d.Wx", j);
            // An LSTM layer computes four vectors of width H per step, three gates and the cell
            // candidate, and their weights are stacked in one matrix: H = 640 gives 2560 rows.
            // Input and state both have width H, so the layers can be stacked on the embedding.
            if (!bind(l.wx, name, kMatrixSet, {H, 4 * H})) return TRANSCRIBE_ERR_GGUF_LOAD;
            std::snprintf(name, sizeof name, "pred.lstm.%d.Wh", j);
            if (!bind(l.wh, name, kMatrixSet, {H, 4 * H})) return TRANSCRIBE_ERR_GGUF_LOAD;
            std::snprintf(name, sizeof name, "pred.lstm.%d.bias", j);
            if (!bind(l.bias, name, kNormSet, {4 * H})) return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // Encoder and predictor outputs are both projected to width J so that they can be
        // combined. The output then covers vocabulary and durations together: 1025 entries and 5
        // durations make 1030.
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
        // The first layer takes an encoder frame with the prompt positions appended, so d = 1024
        // and 128 prompts need 1152 inputs. The second returns to width d, so what follows the
        // encoder sees the same width with or without a prompt.
        if (!bind(w.prompt_w0, "prompt.mlp.0.weight", kMatrixSet, {d + hp.num_prompts, ph}) ||
            !bind(w.prompt_b0, "prompt.mlp.0.bias", kNormSet, {ph}) ||
            !bind(w.prompt_w2, "prompt.mlp.2.weight", kMatrixSet, {ph, d}) ||
            !bind(w.prompt_b2, "prompt.mlp.2.bias", kNormSet, {d}))
            return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
