// The family kit: what every model family writes the same way. The registry record of a family
// with the four usual slots, the load wrapper that hands out a finished model or nothing, the
// log-mel settings copied from the family's front-end keys, the layer-count check and key readers
// and the session helpers (scheduler allocation, the out-of-memory message, the per-token rule)
// of the Moonshine families, and the one rule for the status of a run stage that failed on the
// backend.
#pragma once

#include "api.hpp"
#include "gguf_kv.hpp"
#include "mel.hpp"
#include "model.hpp"
#include "tokenizer.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace transcribe {

// A descriptor with load, init_context, run and (when given) run_batch; no stream or extension
// slots, which a family with streams fills in afterwards.
FamilyDescriptor make_descriptor(const char * name, LoadFn load, InitContextFn init, RunFn run,
                                 RunBatchFn run_batch = nullptr);

// Creates the model, runs the family's load steps on it and hands it out with its load time; on
// failure the half-built model is destroyed and nothing is stored.
template <class Model, class Steps>
transcribe_status load_family(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out,
                              Steps && steps) {
    if (out == nullptr || ctx.gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<Model>();
    ORVI_ENGINE_TRY(steps(ctx, params, *model));
    model->load_us = ggml_time_us() - start;
    *out = model.release();
    return TRANSCRIBE_OK;
}

// The first load steps of a family model: the family and the variant (the file's, else
// `default_variant`), no backend yet, the family's defaults, no languages until the file's
// lists, then the file's capability flags, language lists and tokenizer (a tokenizer the file
// cannot fill logs "<log_name>: tokenizer: " and what failed).
template <class Model, class SetDefaults>
transcribe_status begin_family_model(const ModelLoadContext & ctx, Model & m, const FamilyDescriptor & family,
                                     const char * default_variant, SetDefaults set_defaults, GgufTokenizer & tok,
                                     const char * log_name) {
    m.descriptor = &family;
    m.variant = ctx.variant.empty() ? default_variant : ctx.variant;
    m.backend_name.clear();
    set_defaults(m);
    set_model_languages(m, {});
    ORVI_ENGINE_TRY(read_capability_flags(ctx.gguf, m));
    ORVI_ENGINE_TRY(read_language_lists(ctx.gguf, m));
    std::string why;
    const transcribe_status st = tok.load(ctx.gguf, &why);
    if (st != TRANSCRIBE_OK) engine_log(LOG_ERROR, "%s: tokenizer: %s", log_name, why.c_str());
    return st;
}

// The element types a weight matrix may have, in the order type-mismatch messages list them:
// F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q4_K, Q5_K, Q6_K.
const std::vector<ggml_type> & weight_matrix_types();

// Binds a family's weights one after another with check_weight_tensor: after the first refusal
// (logged under the family's name) ok stays false and every later bind answers null unchecked.
struct WeightBinder {
    ggml_context * ctx;
    const char * family;
    bool ok = true;
    ggml_tensor * bind(const std::string & name, const std::vector<ggml_type> & types, const std::vector<int64_t> & ne);
    // The same into slot; ok afterwards.
    bool bind(ggml_tensor *& slot, const std::string & name, const std::vector<ggml_type> & types,
              const std::vector<int64_t> & ne) {
        slot = bind(name, types, ne);
        return ok;
    }
};

// A model's context: n_ctx positions (a session's n_ctx may lower it), of which the prompt and
// the generation reserve keep their share; each remaining position holds audio_ms_per_token of
// audio and kv_elements_per_token cache elements.
struct ContextLimit {
    int32_t n_ctx = 0;
    int32_t prompt_reserve = 0;
    int32_t generation_reserve = 0;
    double audio_ms_per_token = 0.0;
    int64_t kv_elements_per_token = 0;
};

// Gives the model that context limit; the capabilities derive n_ctx, max_audio_ms (unless the
// family fixed it) and the cache size from it.
void set_context_limit(transcribe_model & m, const ContextLimit & limit);

// Releases a buffer and then its context; both become null.
void free_ctx_buffer(ggml_context *& ctx, ggml_backend_buffer_t & buffer);

// Reads the stt.frontend.* keys every log-mel family requires into the members of the same
// names, in this order: frontend_type ("type"), num_mels, sample_rate, n_fft, win_length,
// hop_length, window, normalize, dither, pre_emphasis, f_min, f_max; 4 after the reader's message
// for the first that is missing or of another type.
template <class Keys>
transcribe_status read_frontend_keys(const gguf_context * g, const char * family, Keys & keys) {
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.type", family, keys.frontend_type));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.num_mels", family, keys.num_mels));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.sample_rate", family, keys.sample_rate));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.n_fft", family, keys.n_fft));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.win_length", family, keys.win_length));
    ORVI_ENGINE_TRY(kv_require_i32(g, "stt.frontend.hop_length", family, keys.hop_length));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.window", family, keys.window));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.normalize", family, keys.normalize));
    ORVI_ENGINE_TRY(kv_require_f32(g, "stt.frontend.dither", family, keys.dither));
    ORVI_ENGINE_TRY(kv_require_f32(g, "stt.frontend.pre_emphasis", family, keys.pre_emphasis));
    ORVI_ENGINE_TRY(kv_require_f32(g, "stt.frontend.f_min", family, keys.f_min));
    return kv_require_f32(g, "stt.frontend.f_max", family, keys.f_max);
}

// Which texts of the front-end keys frontend_config copies besides the numbers.
enum class FrontendModes {
    Defaults,  // pad mode, window and normalisation keep MelFrontendConfig's defaults
    FromKeys,  // pad_mode, window and normalize are taken from the keys that have them
};

// The log-mel settings of a family's front-end keys: sample rate, mel count, FFT, window and hop
// lengths, pre-emphasis and the band edges; the tables stay empty (computed) until the family
// reads its own.
template <class Keys>
MelFrontendConfig frontend_config(const Keys & keys, FrontendModes modes = FrontendModes::FromKeys) {
    MelFrontendConfig fc;
    fc.sample_rate = keys.sample_rate;
    fc.num_mels = keys.num_mels;
    fc.n_fft = keys.n_fft;
    fc.win_length = keys.win_length;
    fc.hop_length = keys.hop_length;
    fc.pre_emphasis = keys.pre_emphasis;
    fc.f_min = keys.f_min;
    fc.f_max = keys.f_max;
    if (modes == FrontendModes::FromKeys) {
        if constexpr (requires { keys.pad_mode; }) fc.pad_mode = keys.pad_mode;
        if constexpr (requires { keys.window; }) fc.window = keys.window;
        if constexpr (requires { keys.normalize; }) fc.normalize = keys.normalize;
    }
    return fc;
}

// The family's log-mel front end from fc: the file's mel filterbank and window tables
// (frontend.mel_filterbank, frontend.window) over the computed ones where it has them; 4 after
// "<family>: front-end settings are not usable" when the sizes or tables make no front end, 4
// when a table cannot be read.
transcribe_status init_mel_frontend(const ModelLoadContext & ctx, MelFrontendConfig fc, std::optional<MelFrontend> & fe,
                                    const char * family);

// The status of a run stage that failed on the backend: 0 for success, 7 when memory ran out
// (GGML_STATUS_ALLOC_FAILED: a graph that could not be allocated on the scheduler), 8 for any
// other failure (a computation the backend did not finish). The loading status says a model
// file is unusable; a failed allocation or computation never answers it.
transcribe_status compute_stage(ggml_status status);

// The same for a ggml status held in an int (as the compute helpers hand it back).
inline transcribe_status compute_stage(int status) { return compute_stage(static_cast<ggml_status>(status)); }

// Refuses a layer count whose layers would need more tensors than the weights context holds
// (before any per-layer array is sized from a count read from the file).
transcribe_status check_layer_count(ggml_context * ctx, const char * family, const char * stack, int32_t n_layers,
                                    int64_t tensors_per_layer);
// Absent: def; UINT32: the value (taken bit for bit); another type: "%s: KV %s has wrong type", 4.
transcribe_status kv_optional_u32(const gguf_context * gguf, const char * key, const char * family, int32_t def,
                                  int32_t & out);
// A required ARRAY of UINT32 or INT32 (taken bit for bit); missing or of another type: logged, 4.
transcribe_status kv_require_int_array(const gguf_context * gguf, const char * key, const char * family,
                                       std::vector<int32_t> & out);

// Resets the scheduler and allocates the graph on it.
bool sched_alloc(ggml_backend_sched_t sched, ggml_cgraph * graph);
// "<what> — out of memory." at level 3, then 7.
transcribe_status out_of_memory(const char * what);
// Whether a decoder on a backend of this kind runs one exact-size graph a token (unknown, CPU and
// accelerator backends) rather than a fixed-window step graph.
bool per_token_backend(int32_t kind);

}  // namespace transcribe
