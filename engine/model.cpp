// Model loading and the run core: file magic dispatch, GGUF architecture and variant, family
// lookup, the run parameter checks in their fixed order, and the session result record.
#include "model.hpp"

#include "debug.hpp"
#include "gguf_kv.hpp"

#include <ggml-alloc.h>
#include <ggml.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

namespace transcribe {
namespace {

// A plain pointer with no lock around it, so a loader has to be registered before other threads
// start loading. While it is null, files in the older format are refused with NOT_IMPLEMENTED.
LegacyLoadFn g_legacy_loader = nullptr;
std::once_flag g_time_once;

// Building the path from char8_t makes the library read the bytes as UTF-8 whatever the locale.
// strlen needs a non-null string, which load_model_file checks first.
std::filesystem::path path_from_utf8(const char * utf8) {
    const auto * begin = reinterpret_cast<const char8_t *>(utf8);
    return std::filesystem::path(std::u8string(begin, begin + std::strlen(utf8)));
}

bool path_exists(const std::filesystem::path & p) {
    // The error_code form reports a failed query through ec and not by an exception; the callers
    // need only a yes or no.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(p, ec));
}

// Publishes a list of strings as a C array. The pointers are taken only after the move, because a
// short string may keep its characters inside the object itself. Replacing or changing storage
// later leaves the old table's pointers dangling, so the two must be set together. An empty list
// gives a null pointer and a count of 0.
void install_list(std::vector<std::string> list, std::vector<std::string> & storage,
                  std::vector<const char *> & table, int32_t & count, const char * const *& pointer) {
    storage = std::move(list);
    table.clear();
    table.reserve(storage.size());
    for (const std::string & s : storage) table.push_back(s.c_str());
    count = static_cast<int32_t>(table.size());
    pointer = table.empty() ? nullptr : table.data();
}

// Null entries are skipped and the comparison is byte for byte, so "EN" does not match "en".
bool list_contains(int32_t count, const char * const * table, const char * value) {
    for (int32_t i = 0; i < count; ++i)
        if (table[i] != nullptr && std::strcmp(table[i], value) == 0) return true;
    return false;
}

// Puts the levels on a scale that can be compared. Level 1 has no rank and gives -1 like an
// unknown value, so validate_run_params exempts a request for it before comparing.
int timestamp_rank(int32_t level) {
    switch (level) {
        case 0: return 0;
        case 2: return 1;
        case 3: return 2;
        case 4: return 3;
        default: return -1;
    }
}

// Guards the %s arguments of the warning text against null and keeps an empty name visible.
const char * name_or_unknown(const char * s) { return (s == nullptr || *s == '\0') ? "(unknown)" : s; }

}  // namespace

// The context owns the GGUF header, so every early return during a load frees it.
ModelLoadContext::~ModelLoadContext() {
    if (gguf != nullptr) gguf_free(gguf);
}

void set_legacy_whisper_loader(LegacyLoadFn fn) { g_legacy_loader = fn; }

transcribe_status load_gguf_weights(const ModelLoadContext & ctx, const transcribe_model_params & params,
                                    const char * family, transcribe_model & model, ggml_context *& weights_ctx,
                                    ggml_backend_buffer_t & weights_buffer, const BindWeightsFn & bind) {
    // With no_alloc and a ctx to fill, ggml creates the tensors' descriptions without memory for
    // their data. The header that load_gguf_model opened asked for no tensor context, so the file
    // is opened again here.
    gguf_init_params gp{};
    gp.no_alloc = true;
    gp.ctx = &weights_ctx;
    gguf_context * tensors = gguf_init_from_file(ctx.path.c_str(), gp);
    if (tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The guard frees only the GGUF header. weights_ctx and weights_buffer are the caller's
    // references, so whatever has been created by the time of a failure is left for the caller to
    // release.
    const std::unique_ptr<gguf_context, void (*)(gguf_context *)> guard(tensors, gguf_free);
    // The family picks out its tensors before a backend is chosen or memory reserved, so a failed
    // bind comes before any weight allocation.
    ORVI_ENGINE_TRY(bind(weights_ctx));
    ORVI_ENGINE_TRY(select_backend(params.backend, params.gpu_device, family, model.backend_set));
    model.primary_backend = model.backend_set.primary;
    model.backend_name = model.primary_backend != nullptr ? ggml_backend_name(model.primary_backend) : "";
    // Allocates every tensor in weights_ctx on the primary backend, so the backend must be
    // selected first and the data can be read only afterwards.
    weights_buffer = ggml_backend_alloc_ctx_tensors(weights_ctx, model.primary_backend);
    if (weights_buffer == nullptr) return load_error("%s: ggml_backend_alloc_ctx_tensors failed", family);
    // Marks the buffer as weights, which ggml's scheduler uses when it decides which backend runs
    // an operation.
    ggml_backend_buffer_set_usage(weights_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // The header is still needed here to find each tensor in the file; the guard frees it once
    // this returns.
    return load_tensor_data(ctx.path, tensors, weights_ctx, family);
}

void set_model_languages(transcribe_model & m, std::vector<std::string> list) {
    install_list(std::move(list), m.language_list, m.language_table, m.n_languages, m.languages);
}

void set_model_target_languages(transcribe_model & m, std::vector<std::string> list) {
    install_list(std::move(list), m.target_language_list, m.target_language_table, m.n_target_languages,
                 m.target_languages);
}

// Each entry is one string of the form "en>de", the same form that translation_pair_allowed builds
// for its lookup. No C table is made for this list.
void set_model_translation_pairs(transcribe_model & m, std::vector<std::string> list) {
    m.translation_pairs = std::move(list);
}

transcribe_status load_gguf_model(ModelLoadContext & ctx, const std::string & path) {
    ctx.path = path;
    if (!path_exists(path_from_utf8(path.c_str()))) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    // ggml's reader trusts the counts in the file; check them against limits and the file first.
    transcribe_status st = gguf_check_file(path, "transcribe_model_load_file");
    if (st != TRANSCRIBE_OK) return st;
    // Only the keys and the tensor list are wanted at this point, so no tensor context is created.
    gguf_init_params params{};
    params.no_alloc = true;
    params.ctx = nullptr;
    ctx.gguf = gguf_init_from_file(path.c_str(), params);
    if (ctx.gguf == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The architecture is required, since it selects the family; missing and wrongly typed are
    // both refused.
    if (kv_find_string(ctx.gguf, "general.architecture", ctx.architecture) != KV_FOUND)
        return TRANSCRIBE_ERR_GGUF_LOAD;
    std::string variant;
    // The variant is optional: an absent key leaves it empty, but a key of the wrong type means a
    // malformed file and is refused.
    int found = kv_find_string(ctx.gguf, "stt.variant", variant);
    if (found == KV_WRONG_TYPE) return TRANSCRIBE_ERR_GGUF_LOAD;
    ctx.variant = found == KV_FOUND ? variant : std::string();
    return TRANSCRIBE_OK;
}

namespace {

// The first layout of transcribe_model_params: struct_size, backend and gpu_device.
constexpr uint64_t kModelParamsMin = 16;

transcribe_status load_with_options(const char * path, const transcribe_model_params & p, transcribe_model ** out_model) {
    // Lives until the function returns, so it spans both the older format's loader and the
    // family's load.
    const OptionsScope scope({p, TRANSCRIBE_FLASH_DEFAULT});
    const std::filesystem::path fs_path = path_from_utf8(path);
    // Tested ahead of the regular-file check, so that a missing path is reported as not found and
    // a directory as a load error.
    if (!path_exists(fs_path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    // Directories, pipes and devices are no model files (opening a pipe would block).
    std::error_code ec;
    if (!std::filesystem::is_regular_file(fs_path, ec)) return TRANSCRIBE_ERR_GGUF_LOAD;

    std::FILE * f = std::fopen(fs_path.c_str(), "rb");
    if (f == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    unsigned char magic[4] = {0, 0, 0, 0};
    size_t got = std::fread(magic, 1, 4, f);
    std::fclose(f);
    if (got < 4) {
        engine_log(LOG_ERROR, "transcribe_model_load_file: short read on file magic for %s", path);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The first four bytes alone choose the route. Anything that does not match goes on to the
    // GGUF path, which does its own checking.
    if (std::memcmp(magic, "lmgg", 4) == 0) {
        if (g_legacy_loader == nullptr) {
            engine_log(LOG_ERROR, "transcribe_model_load_file: no loader for the older Whisper format (%s)", path);
            return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
        }
        return g_legacy_loader(path, p, out_model);
    }

    // The context, and the GGUF header in it, is gone when this function returns, so a family's
    // load must copy whatever the model is to keep.
    ModelLoadContext ctx;
    transcribe_status st = load_gguf_model(ctx, path);
    if (st != TRANSCRIBE_OK) return st;
    const FamilyDescriptor * family = find_family(ctx.architecture.c_str());
    // An unknown architecture and a known family without a loader get different statuses, so the
    // caller can tell them apart.
    if (family == nullptr) return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
    if (family->load == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    return family->load(ctx, p, out_model);
}

}  // namespace

transcribe_status load_model_file(const char * path, const transcribe_model_params * params,
                                  transcribe_model ** out_model) {
    // Comes before every check, so ggml's clock is ready whatever the outcome, and runs once even
    // if several threads load at the same time.
    std::call_once(g_time_once, [] { ggml_time_init(); });
    if (out_model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out_model = nullptr;
    if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Fields past the caller's struct_size keep their defaults.
    transcribe_model_params p;
    transcribe_model_params_init(&p);
    if (params != nullptr) {
        // struct_size is the caller's statement of how much memory is there, so it is checked
        // before anything else is read from the record.
        if (params->struct_size < kModelParamsMin) return TRANSCRIBE_ERR_STRUCT_SIZE;
        // Copies the smaller of the two sizes. A caller with the 16-byte layout sets only backend
        // and gpu_device, and a caller with a larger record than this one has its extra tail
        // ignored.
        std::memcpy(&p, params, std::min<uint64_t>(params->struct_size, sizeof(p)));
    }
    // From here on the record is whole.
    p.struct_size = sizeof(p);
    if (p.backend < 0 || p.backend > 5) {
        engine_log(LOG_ERROR, "transcribe_model_load_file: invalid backend request %d", p.backend);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    for (const int32_t conv : {p.conv_pointwise, p.conv_depthwise}) {
        if (conv < TRANSCRIBE_CONV_DEFAULT || conv > TRANSCRIBE_CONV_DIRECT) {
            engine_log(LOG_ERROR, "transcribe_model_load_file: invalid convolution path %d", conv);
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
    }
    // Applied after the caller's own values are checked and before the load, so the options scope
    // and the stored load_params both see the final settings.
    apply_env_overrides(p);
    const transcribe_status st = load_with_options(path, p, out_model);
    // Remembered because transcribe_run_core opens its options scope from the same settings on
    // every run. A loader may return OK without a model, hence the null test.
    if (st == TRANSCRIBE_OK && *out_model != nullptr) (*out_model)->load_params = p;
    return st;
}

// Empties the result and the stream's progress. The timings and the aborted and truncated flags
// are not touched; transcribe_run_core resets those itself. Of the stream's texts only entries 2
// and 3 are cleared.
void clear_session_result(transcribe_session * s) {
    if (s == nullptr) return;
    s->tokens.clear();
    s->words.clear();
    s->segments.clear();
    s->text.clear();
    s->language.clear();
    s->kind = 0;
    s->has_result = false;
    StreamWork & w = s->stream;
    w.revision = 0;
    w.stable_segments = 0;
    w.stable_words = 0;
    w.stable_tokens = 0;
    w.audio_received_us = 0;
    w.audio_processed_us = 0;
    w.commits = 0;
    w.audio_us = 0;
    w.committed_us = 0;
    w.texts[2].clear();
    w.texts[3].clear();
    w.queue.clear();
}

void snapshot_batch_result(const transcribe_session * s, BatchResult & out, int32_t status) {
    // Resetting first drops whatever the record held before, so a null session yields an empty
    // result that carries only the status.
    out = BatchResult{};
    out.status = status;
    if (s == nullptr) return;
    // These are full copies, so the next run on the session can clear its own result without
    // changing the batch entry.
    out.tokens = s->tokens;
    out.words = s->words;
    out.segments = s->segments;
    out.text = s->text;
    out.language = s->language;
    out.kind = s->kind;
    out.has_result = s->has_result;
    out.mel_us = s->mel_us;
    out.encode_us = s->encode_us;
    out.decode_us = s->decode_us;
}

// Multiplies sizes taken from a file without wrapping: {2^40, 2^30} gives the int64 maximum, not a
// small or negative number.
int64_t saturating_product(std::initializer_list<int64_t> factors) {
    bool negative = false;
    for (const int64_t f : factors) {
        // Zeros are looked for before any multiplication, so {2^62, 4, 0} is 0 although its first
        // two factors already overflow. The same pass works out the sign of the whole product,
        // which picks the end to saturate at.
        if (f == 0) return 0;
        negative = negative != (f < 0);
    }
    int64_t product = 1;
    // No factor is zero by now, so a magnitude that has overflowed cannot shrink back into range
    // and stopping at the first overflow is enough.
    for (const int64_t f : factors)
        if (__builtin_mul_overflow(product, f, &product))
            return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return product;
}

SessionCapabilities session_capabilities(const transcribe_session * s) {
    SessionCapabilities c;
    const transcribe_model * m = s != nullptr ? s->model : nullptr;
    if (m == nullptr) return c;
    if (m->has_context_limit && m->n_ctx_max > 0) {
        c.n_ctx = m->n_ctx_max;
        // A session can only lower the model's limit; zero or a larger value leaves it as it is.
        if (s->n_ctx > 0 && s->n_ctx < c.n_ctx) c.n_ctx = s->n_ctx;
        if (m->max_audio_fixed) {
            c.max_audio_ms = m->max_audio_ms;
        } else {
            // Tokens left for audio once the output and the prompt have their share, widened to 64
            // bits before the subtraction. A context of 2048 with reserves of 256 and 16 leaves
            // 1776; at 80 ms per token that is 142080 ms. When nothing is left the limit is
            // reported as 0.
            const int64_t room = int64_t{c.n_ctx} - m->generation_reserve - m->prompt_reserve;
            // Held below 2^63: a file's widths can make the period per token arbitrarily long.
            const double ms = static_cast<double>(room) * m->audio_ms_per_token;
            c.max_audio_ms = !(room > 0 && m->audio_ms_per_token > 0.0) ? 0
                             : ms < 0x1p63 ? static_cast<int64_t>(ms)
                                           : std::numeric_limits<int64_t>::max();
        }
        // The first factor is the bytes per cache element, 4 for kv_type 1 and otherwise 2. The
        // product uses the session's lowered n_ctx, not the model's maximum.
        c.kv_cache_bytes = saturating_product({s->kv_type == 1 ? 4 : 2, m->kv_elements_per_token, c.n_ctx});
    } else {
        // Without a context limit the model's own audio figure is passed on, and n_ctx and
        // kv_cache_bytes keep their defaults.
        c.max_audio_ms = m->max_audio_ms;
    }
    return c;
}

// An empty list means the model states no restriction, so everything is allowed. Once there is a
// list, both languages must be named, and direction counts: "en>de" does not allow "de>en".
bool translation_pair_allowed(const transcribe_model * m, const char * source, const char * target) {
    if (m == nullptr || m->translation_pairs.empty()) return true;
    if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
    const std::string pair = std::string(source) + ">" + target;
    for (const std::string & p : m->translation_pairs)
        if (p == pair) return true;
    return false;
}

// Only logs; the run goes ahead with the model's default. A control left at 0 asks for nothing and
// gives no message.
void warn_unsupported_pnc_itn(const transcribe_model * m, const transcribe_run_params & p) {
    if (m == nullptr) return;
    const char * family = name_or_unknown(m->descriptor != nullptr ? m->descriptor->name : nullptr);
    const char * variant = name_or_unknown(m->variant.c_str());
    const struct {
        const char * name;
        int32_t value;
        uint32_t bit;
        const char * feature;
    } controls[] = {{"pnc", p.pnc, TRANSCRIBE_FEATURE_PNC, "TRANSCRIBE_FEATURE_PNC"},
                    {"itn", p.itn, TRANSCRIBE_FEATURE_ITN, "TRANSCRIBE_FEATURE_ITN"}};
    for (const auto & c : controls) {
        // bit is a position, not a mask, so the feature word is shifted down to it.
        if (c.value == 0 || ((m->features >> c.bit) & 1u)) continue;
        char buf[512];
        // snprintf cuts the message at the buffer's size and still terminates it, so a long
        // variant name only shortens the text.
        std::snprintf(buf, sizeof(buf),
                      "transcribe_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s "
                      "control; output will use the model's default behavior. Use transcribe_model_supports(model, "
                      "%s) to pre-check.",
                      c.name, c.value == 2 ? "ON" : "OFF", family, variant, c.name, c.feature);
        // The finished text goes through "%s" because it contains the model's names, and a percent
        // sign in one must not be read as a format.
        engine_log(LOG_WARN, "%s", buf);
    }
}

// The order of the checks decides which status a request with several problems gets: value ranges,
// then timestamps, language, target language and finally the pair. Without a model only the ranges
// can be checked.
transcribe_status validate_run_params(const transcribe_session * s, const transcribe_run_params & p) {
    if (p.task < 0 || p.task > 1 || p.timestamps < 0 || p.timestamps > 4 || p.pnc < 0 || p.pnc > 2 || p.itn < 0 ||
        p.itn > 2)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const transcribe_model * m = s != nullptr ? s->model : nullptr;
    if (m == nullptr) return TRANSCRIBE_OK;
    // Compares ranks, not raw levels: a request for 3 (rank 2) is refused by a model at level 2
    // (rank 1).
    if (p.timestamps != 1 && timestamp_rank(p.timestamps) > timestamp_rank(m->timestamp_level))
        return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
    // A null language passes, and so does any language when the model publishes no list.
    if (p.language != nullptr && m->n_languages > 0 && m->languages != nullptr &&
        !list_contains(m->n_languages, m->languages, p.language))
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    if (p.task == 1) {
        if (p.target_language != nullptr && m->n_target_languages > 0 && m->target_languages != nullptr &&
            !list_contains(m->n_target_languages, m->target_languages, p.target_language))
            return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
        // Both languages may be listed on their own and still not form a supported pair, so the
        // pair is checked separately.
        if (p.language != nullptr && p.target_language != nullptr &&
            !translation_pair_allowed(m, p.language, p.target_language))
            return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    return TRANSCRIBE_OK;
}

namespace {

// A run whose graphs took fewer threads than the session's ceiling says so: the timings show the
// counts, the log why a run was slower than its setting promised.
void log_threads_cut(const transcribe_session & s) {
    const int available = available_processors();
    // The ceiling assumes that every processor is free, so the comparison shows what was lost to
    // other work and not what the session's own setting limits.
    const int ceiling = graph_threads_for(s.n_threads, available, available);
    const RunThreads & used = s.threads_used;
    // Below 1 means that no graph count was recorded, so there is nothing to compare.
    if (used.graphs < 1 || used.graphs >= ceiling) return;
    // Dereferences model and descriptor without a test; transcribe_run_core calls this only after
    // finding both non-null.
    const char * family = s.model->descriptor->name != nullptr ? s.model->descriptor->name : "";
    engine_log(LOG_INFO, "transcribe_run: %s ran on %d of %d threads (other work keeps processors busy); steps on %d",
               family, used.graphs, ceiling, used.steps > 0 ? used.steps : used.graphs);
}

}  // namespace

transcribe_status transcribe_run_core(transcribe_session * s, const float * samples, int32_t n_samples,
                                      const transcribe_run_params * caller) {
    if (s == nullptr || samples == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Families get a full-size record: what lies past the caller's struct_size keeps its default.
    transcribe_run_params p = default_run_params();
    if (caller != nullptr) {
        // 56 bytes is the smallest record accepted; the check precedes the copy, which reads that
        // many bytes or more.
        if (caller->struct_size < 56) return TRANSCRIBE_ERR_STRUCT_SIZE;
        const size_t n = caller->struct_size < sizeof(p) ? static_cast<size_t>(caller->struct_size) : sizeof(p);
        std::memcpy(&p, caller, n);
        // The record keeps the caller's own size, unlike the load path, which sets the full size.
        p.struct_size = caller->struct_size;
    }
    if (s->stream_state == 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const transcribe_model * m = s->model;
    const FamilyDescriptor * d = m != nullptr ? m->descriptor : nullptr;
    if (p.ext != nullptr && d != nullptr) {
        // An extension's size is read first, and the whole header only once that size is known to
        // cover it. memcpy avoids assuming anything about the alignment of the caller's pointer.
        uint64_t ext_size = 0;
        std::memcpy(&ext_size, p.ext, sizeof(ext_size));
        if (ext_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
        if (d->supports_extension == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        transcribe_ext_header header;
        std::memcpy(&header, p.ext, sizeof(header));
        if (!d->supports_extension(m, TRANSCRIBE_EXT_KIND_RUN, header.tag)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (m != nullptr) {
        // Runs before validation, so the warning is logged even when the request is then refused.
        warn_unsupported_pnc_itn(m, p);
        transcribe_status st = validate_run_params(s, p);
        if (st != TRANSCRIBE_OK) return st;
        // Comes after validate_run_params, so an unlisted language is reported ahead of a model
        // that cannot translate.
        if (p.task == 1 && !m->translate) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
        if (d != nullptr && d->validate_run_ext != nullptr) {
            st = d->validate_run_ext(s, p);
            if (st != TRANSCRIBE_OK) return st;
        }
    }
    // From here on the previous result is gone. Every refusal above returns before this line and
    // leaves the session's last result readable.
    clear_session_result(s);
    s->mel_us = 0;
    s->encode_us = 0;
    s->decode_us = 0;
    s->aborted = false;
    s->truncated = false;
    s->stream_state = 0;
    s->threads_used = RunThreads{};
    // Tested after the reset, so a session without a runnable family ends with an empty result and
    // not an old one.
    if (m == nullptr || d == nullptr || d->run == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    transcribe_status st = TRANSCRIBE_OK;
    {
        // The block ends the note and the options scope before log_threads_cut reads threads_used.
        // Both must be alive during the family's run, so neither can be a temporary.
        const RunThreadsNote note(s->threads_used);
        const OptionsScope scope({m->load_params, s->flash_attn});
        st = d->run(s, samples, n_samples, p);
    }
    // Logged whatever status the family returned.
    log_threads_cut(*s);
    return st;
}

}  // namespace transcribe

// The body runs after a derived model's own destructor and before the members here are destroyed,
// so anything released in a derived destructor still has its backends.
transcribe_model::~transcribe_model() { transcribe::release_backend_set(backend_set); }

transcribe_session::~transcribe_session() = default;
