// The C interface: record inits, status texts, guarded entry points and result accessors.
#include "api.hpp"

#include "debug.hpp"
#include "model.hpp"
#include "threads.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace transcribe {
namespace {

// A null sink means stderr. The sink and its user pointer are one process-wide pair, shared by
// every model and session, so setting it for one caller sets it for all.
LogSink g_log_sink = nullptr;
void * g_log_user = nullptr;

}  // namespace

// Its address is what matters: engine_log compares the installed sink with it and returns before
// any call, so installing it mutes the engine, whereas a null sink would print to stderr.
void engine_silent_log_sink(int, const char *, void *) {}

void engine_set_log_sink(LogSink sink, void * user) {
    g_log_sink = sink;
    g_log_user = user;
}

// The array reference keeps sizeof(buf) at 1024; a plain pointer would give the pointer's size.
// Longer messages are cut to 1023 characters, and a formatting error yields an empty line instead
// of undefined bytes.
void format_line(char (&buf)[1024], const char * fmt, va_list args) {
    if (std::vsnprintf(buf, sizeof(buf), fmt, args) < 0) buf[0] = '\0';
    buf[sizeof(buf) - 1] = '\0';
}

// Returns the status as well as logging, so a loader can fail in one statement: return
// load_error(...).
transcribe_status load_error(const char * fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    format_line(buf, fmt, args);
    va_end(args);
    // The finished text goes through "%s": passed as the format itself, a percent sign in a file
    // name would be read as a conversion a second time.
    engine_log(LOG_ERROR, "%s", buf);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

void engine_log(int level, const char * fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    format_line(buf, fmt, args);
    va_end(args);
    // One local copy, so that the null test, the silent test and the call all see the same
    // pointer.
    LogSink sink = g_log_sink;
    if (sink == nullptr) {
        std::fprintf(stderr, "%s\n", buf);
        return;
    }
    if (sink == &engine_silent_log_sink) return;
    // Exceptions stop here because engine_log is also called from catch handlers, such as the one
    // in transcribe_model_supports_extension, where a second throw would leave through the C
    // interface.
    try {
        sink(level, buf, g_log_user);
    } catch (...) {
        std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", buf);
    }
}

// A null extension is accepted, since extensions are optional. The order of checks decides the
// error: a record too short for a header is a size error, a foreign tag an invalid argument, and
// only a record with the right tag is measured against min_size.
transcribe_status check_struct_size(const void * ext, uint32_t tag, uint64_t min_size) {
    if (ext == nullptr) return TRANSCRIBE_OK;
    transcribe_ext_header header;
    // Only the size field is read at first, because the rest of the header may not exist in the
    // caller's record. Copying with memcpy also asks nothing of the pointer's alignment.
    std::memcpy(&header.struct_size, ext, sizeof(header.struct_size));
    if (header.struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    std::memcpy(&header, ext, sizeof(header));
    if (header.tag != tag) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (header.struct_size < min_size) return TRANSCRIBE_ERR_STRUCT_SIZE;
    return TRANSCRIBE_OK;
}

// Without a session or a callback the work goes on. The aborted flag is set here and never cleared
// here, so it still tells of the abort after the callback's answer is gone.
bool check_abort(transcribe_session * session) {
    if (session == nullptr || session->abort_callback == nullptr) return false;
    if (session->abort_callback(session->abort_user)) {
        session->aborted = true;
        return true;
    }
    return false;
}

// The message is formatted in engine_log's stack buffer, so reporting exhausted memory builds no
// heap string here.
void log_guard_bad_alloc(const char * name) { engine_log(LOG_ERROR, "%s: out of memory", name); }
void log_guard_exception(const char * name, const char * what) {
    engine_log(LOG_ERROR, "%s: caught backend exception: %s", name, what);
}
void log_guard_unknown(const char * name) { engine_log(LOG_ERROR, "%s: caught unknown backend exception", name); }
// Teardown problems are warnings: the free functions return void, so the log is the only place
// they can show.
void log_teardown_exception(const char * name, const char * what) {
    engine_log(LOG_WARN, "%s: caught backend exception during teardown: %s", name, what);
}
void log_teardown_unknown(const char * name) {
    engine_log(LOG_WARN, "%s: caught unknown backend exception during teardown", name);
}

// Every field not named below defaults to zero, so a new field needs a line here only if zero is
// the wrong default for it.
transcribe_run_params default_run_params() {
    transcribe_run_params p;
    std::memset(&p, 0, sizeof(p));
    p.struct_size = sizeof(p);
    p.task = 0;
    p.timestamps = 1;
    p.speculative_tokens = -1;
    return p;
}

}  // namespace transcribe

using namespace transcribe;

namespace {

// Sixteen bytes reach through struct_size, n_threads and kv_type, the fields
// transcribe_session_init reads without a further size check.
constexpr uint64_t kSessionParamsMin = 16;
// One size serves segments, words and tokens, because transcribe_result_entry_init receives an
// untyped pointer and cannot tell which record it clears.
constexpr uint64_t kViewSize = 48;
// The timings record's first layout; the thread counts follow it.
constexpr uint64_t kTimingsMin = 24;

// Must pass before clear_view, which reads through the pointer. The status is written only on
// failure, so callers start it at TRANSCRIBE_OK.
template <class View> bool view_ok(const View * v, transcribe_status & st) {
    if (v == nullptr) {
        st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
        return false;
    }
    if (v->struct_size < kViewSize) {
        st = TRANSCRIBE_ERR_STRUCT_SIZE;
        return false;
    }
    return true;
}

// The caller's struct_size is saved across the memset, so the same view can be passed again for
// the next index without a new init.
template <class View> void clear_view(View * v) {
    uint64_t size = v->struct_size;
    std::memset(static_cast<void *>(v), 0, sizeof(View));
    v->struct_size = size;
}

}  // namespace

extern "C" {

const char * transcribe_version(void) { return TRANSCRIBE_VERSION; }

// The texts are string literals: callers must not free them, and an unknown code gets a text too,
// never null.
const char * transcribe_status_str(transcribe_status status) {
    switch (status) {
        case 0: return "ok";
        case 1: return "invalid argument";
        case 2: return "not implemented";
        case 3: return "file not found";
        case 4: return "gguf load error";
        case 5: return "unsupported architecture";
        case 6: return "unsupported variant";
        case 7: return "out of memory";
        case 8: return "backend error";
        case 9: return "sample rate mismatch";
        case 10: return "unsupported language";
        case 11: return "unsupported task";
        case 12: return "unsupported timestamp granularity";
        case 13: return "aborted by callback";
        case 14: return "caller-owned struct missing or has bad struct_size";
        case 15: return "model does not support runtime PNC control (reserved; not currently returned)";
        case 16: return "model does not support runtime ITN control (reserved; not currently returned)";
        case 17: return "input audio too long for model context";
        case 18: return "output truncated: decode hit the context/generation cap before end-of-stream";
        default: return "unknown status";
    }
}

void transcribe_model_params_init(transcribe_model_params * params) {
    if (params == nullptr) return;
    std::memset(params, 0, sizeof(*params));
    // The first layout's size: a caller that sets a field after gpu_device gives the whole size.
    params->struct_size = 16;
}

transcribe_status transcribe_model_load_file(const char * path, const transcribe_model_params * params,
                                             transcribe_model ** out_model) {
    transcribe_status st = run_api_guarded("transcribe_model_load_file",
                                           [&] { return load_model_file(path, params, out_model); });
    // The loader may have stored a model before it failed. It is freed and the pointer cleared, so
    // that a failing status does not leave the caller owning a half-built model.
    if (st != TRANSCRIBE_OK && out_model != nullptr && *out_model != nullptr) {
        transcribe_model_free(*out_model);
        *out_model = nullptr;
    }
    return st;
}

// The model is deleted without regard to sessions that still point to it.
// transcribe_result_timings reads load_us through session->model, so free the sessions first.
void transcribe_model_free(transcribe_model * model) {
    if (model == nullptr) return;
    run_teardown_guarded("transcribe_model_free", [&] { delete model; });
}

const char * transcribe_model_name(const transcribe_model * model) {
    if (model == nullptr || model->descriptor == nullptr || model->descriptor->name == nullptr) return "";
    return model->descriptor->name;
}

const char * transcribe_model_backend_name(const transcribe_model * model) {
    if (model == nullptr) return "";
    // A live backend names itself; the stored string answers only when there is none. That string
    // belongs to the model and is valid no longer than it.
    if (model->primary_backend != nullptr) return ggml_backend_name(model->primary_backend);
    return model->backend_name.c_str();
}

const char * transcribe_model_device_description(const transcribe_model * model) {
    if (model == nullptr || model->primary_backend == nullptr) return "";
    ggml_backend_dev_t dev = ggml_backend_get_device(model->primary_backend);
    const char * text = dev != nullptr ? ggml_backend_dev_description(dev) : nullptr;
    return text != nullptr ? text : "";
}

bool transcribe_model_supports(const transcribe_model * model, uint32_t feature_bit) {
    // Shifting by the type's width or more is undefined, hence the limit. With features 0b101, bit
    // 2 gives true and bit 1 false.
    if (model == nullptr || feature_bit >= 64) return false;
    return (model->features >> feature_bit) & 1u;
}

bool transcribe_model_supports_extension(const transcribe_model * model, int32_t kind, uint32_t tag) {
    if (model == nullptr || model->descriptor == nullptr || model->descriptor->supports_extension == nullptr)
        return false;
    // A bool leaves no room for a status, so a throwing hook is logged and answers as "not
    // supported".
    try {
        return model->descriptor->supports_extension(model, kind, tag);
    } catch (...) {
        log_guard_unknown("transcribe_model_supports_extension");
        return false;
    }
}

void transcribe_session_params_init(transcribe_session_params * params) {
    if (params == nullptr) return;
    std::memset(params, 0, sizeof(*params));
    params->struct_size = sizeof(transcribe_session_params);
}

transcribe_status transcribe_session_init(transcribe_model * model, const transcribe_session_params * params,
                                          transcribe_session ** out_session) {
    // Checked before everything else because the next step clears *out_session; every later error
    // return then leaves the caller with null.
    if (out_session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out_session = nullptr;
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // A full-size copy: fields beyond the caller's struct_size keep their defaults.
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    if (params != nullptr) {
        if (params->struct_size < kSessionParamsMin) return TRANSCRIBE_ERR_STRUCT_SIZE;
        p.struct_size = params->struct_size;
        p.n_threads = params->n_threads;
        p.kv_type = params->kv_type;
        // Each later field is read only if the caller's record reaches its end: n_ctx ends at byte
        // 20 and flash_attn at 24. A struct_size of 20 thus takes the caller's n_ctx and leaves
        // flash_attn at its initial value.
        if (params->struct_size >= 20) p.n_ctx = params->n_ctx;
        if (params->struct_size >= 24) p.flash_attn = params->flash_attn;
    }
    if (p.n_threads < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (p.kv_type < 0 || p.kv_type > 2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (p.n_ctx < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (p.flash_attn < TRANSCRIBE_FLASH_DEFAULT || p.flash_attn > TRANSCRIBE_FLASH_ON)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (model->descriptor == nullptr || model->descriptor->init_context == nullptr)
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    // The overrides change the local copy, not the caller's record, and come before the scope and
    // init_context so that both see the same final values.
    transcribe::apply_env_overrides(p);
    // A named variable, so the scope lasts through init_context and the cleanup below; an unnamed
    // temporary would end with this statement.
    const transcribe::OptionsScope scope({model->load_params, p.flash_attn});
    transcribe_status st = run_api_guarded("transcribe_session_init", [&] {
        return model->descriptor->init_context(model, p, out_session);
    });
    if (st != TRANSCRIBE_OK && *out_session != nullptr) {
        transcribe_session_free(*out_session);
        *out_session = nullptr;
    }
    // Records the choice after the overrides, which may differ from what the caller asked for. The
    // pointer is null here after a failure.
    if (*out_session != nullptr) (*out_session)->flash_attn = p.flash_attn;
    return st;
}

void transcribe_session_free(transcribe_session * session) {
    if (session == nullptr) return;
    run_teardown_guarded("transcribe_session_free", [&] { delete session; });
}

void transcribe_capabilities_init(transcribe_capabilities * caps) {
    if (caps == nullptr) return;
    std::memset(caps, 0, sizeof(*caps));
    caps->struct_size = sizeof(transcribe_capabilities);
}

transcribe_status transcribe_session_capabilities(const transcribe_session * session, transcribe_capabilities * caps) {
    if (session == nullptr || caps == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The whole record is required; unlike the timings, no shorter layout is accepted.
    if (caps->struct_size < sizeof(transcribe_capabilities)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    SessionCapabilities c = session_capabilities(session);
    caps->n_ctx = c.n_ctx;
    caps->max_audio_ms = c.max_audio_ms;
    caps->kv_cache_bytes = c.kv_cache_bytes;
    return TRANSCRIBE_OK;
}

// A null callback turns aborting off, as check_abort then returns false. The user pointer is kept
// as given and must stay valid while the callback is set.
void transcribe_session_set_abort_callback(transcribe_session * session, transcribe_abort_callback callback,
                                           void * user) {
    if (session == nullptr) return;
    session->abort_callback = callback;
    session->abort_user = user;
}

void transcribe_run_params_init(transcribe_run_params * params) {
    if (params == nullptr) return;
    *params = default_run_params();
}

void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext * ext) {
    if (ext == nullptr) return;
    std::memset(ext, 0, sizeof(*ext));
    ext->struct_size = sizeof(transcribe_whisper_run_ext);
    // check_struct_size rejects a record whose tag differs from the expected one, so zeroing the
    // record by hand is not enough.
    ext->tag = TRANSCRIBE_TAG_WHRN;
    ext->max_prompt_tokens = 223;
    ext->temperature = 0.0f;
    // Starting at 0.0, steps of 0.2 give six temperatures up to 1.0: 0.0, 0.2, 0.4, 0.6, 0.8 and
    // 1.0.
    ext->temperature_increment = 0.2f;
    ext->compression_ratio_threshold = 2.4f;
    ext->logprob_threshold = -1.0f;
    ext->no_speech_threshold = 0.6f;
    ext->seed = 0;
    ext->max_initial_timestamp = 1.0f;
}

transcribe_status transcribe_run(transcribe_session * session, const float * samples, int32_t n_samples,
                                 const transcribe_run_params * params) {
    // Tells an exception from an ordinary error status: it stays false only if the lambda was left
    // before its end. An error returned normally keeps whatever transcribe_run_core left in the
    // session.
    bool returned = false;
    const transcribe_status st = run_api_guarded("transcribe_run", [&] {
        // The CPU backends' worker threads last for the run, not for each graph.
        const CallThreads threads;
        // Earlier batch results are dropped only for usable input; a call with no samples leaves
        // them in place.
        if (session != nullptr && samples != nullptr && n_samples > 0) session->batch_results.clear();
        const transcribe_status inner = transcribe_run_core(session, samples, n_samples, params);
        returned = true;
        return inner;
    });
    // A run cut short by an exception may have filled part of the result: none is readable.
    if (!returned && session != nullptr) clear_session_result(session);
    return st;
}

// The pointer refers to the session's own string: copy the text before the next run or before
// freeing the session.
const char * transcribe_result_text(const transcribe_session * session) {
    if (session == nullptr || !session->has_result) return "";
    return session->text.c_str();
}

const char * transcribe_result_language(const transcribe_session * session) {
    if (session == nullptr || !session->has_result) return "";
    return session->language.c_str();
}

int32_t transcribe_result_kind(const transcribe_session * session) {
    if (session == nullptr || !session->has_result) return 0;
    return session->kind;
}

int32_t transcribe_result_n_segments(const transcribe_session * session) {
    if (session == nullptr || !session->has_result) return 0;
    return static_cast<int32_t>(session->segments.size());
}

int32_t transcribe_result_n_words(const transcribe_session * session) {
    if (session == nullptr || !session->has_result) return 0;
    return static_cast<int32_t>(session->words.size());
}

int32_t transcribe_result_n_tokens(const transcribe_session * session) {
    if (session == nullptr || !session->has_result) return 0;
    return static_cast<int32_t>(session->tokens.size());
}

void transcribe_result_entry_init(void * view) {
    if (view == nullptr) return;
    std::memset(view, 0, kViewSize);
    uint64_t size = kViewSize;
    // The size is copied in as bytes because the record's type is unknown here; struct_size must
    // therefore stay the first field of all three views.
    std::memcpy(view, &size, sizeof(size));
}

transcribe_status transcribe_result_get_segment(const transcribe_session * session, int32_t index,
                                                transcribe_segment * view) {
    transcribe_status st = TRANSCRIBE_OK;
    // The view is checked before the session, so a bad view is the only error this call reports.
    if (!view_ok(view, st)) return st;
    clear_view(view);
    // No result or an index out of range is not an error: with three segments, 3 and -1 both
    // return TRANSCRIBE_OK and a zeroed view, whose text is null. A loop should be bounded by
    // transcribe_result_n_segments.
    if (session == nullptr || !session->has_result || index < 0 ||
        static_cast<size_t>(index) >= session->segments.size())
        return TRANSCRIBE_OK;
    const SegmentEntry & e = session->segments[static_cast<size_t>(index)];
    view->t0_ms = e.t0_ms;
    view->t1_ms = e.t1_ms;
    view->first_word = e.first_word;
    view->n_words = e.n_words;
    view->first_token = e.first_token;
    view->n_tokens = e.n_tokens;
    // Borrowed from the session's entry, not copied for the caller, so it lasts only as long as
    // that entry.
    view->text = e.text.c_str();
    return TRANSCRIBE_OK;
}

transcribe_status transcribe_result_get_word(const transcribe_session * session, int32_t index,
                                             transcribe_word * view) {
    transcribe_status st = TRANSCRIBE_OK;
    if (!view_ok(view, st)) return st;
    clear_view(view);
    // As for segments, a miss returns the cleared view, so the view never keeps values from the
    // previous index.
    if (session == nullptr || !session->has_result || index < 0 ||
        static_cast<size_t>(index) >= session->words.size())
        return TRANSCRIBE_OK;
    const WordEntry & e = session->words[static_cast<size_t>(index)];
    view->t0_ms = e.t0_ms;
    view->t1_ms = e.t1_ms;
    view->segment = e.segment;
    view->first_token = e.first_token;
    view->n_tokens = e.n_tokens;
    view->text = e.text.c_str();
    return TRANSCRIBE_OK;
}

transcribe_status transcribe_result_get_token(const transcribe_session * session, int32_t index,
                                              transcribe_token * view) {
    transcribe_status st = TRANSCRIBE_OK;
    if (!view_ok(view, st)) return st;
    clear_view(view);
    if (session == nullptr || !session->has_result || index < 0 ||
        static_cast<size_t>(index) >= session->tokens.size())
        return TRANSCRIBE_OK;
    const TokenEntry & e = session->tokens[static_cast<size_t>(index)];
    view->id = e.id;
    view->confidence = e.confidence;
    view->t0_ms = e.t0_ms;
    view->t1_ms = e.t1_ms;
    view->segment = e.segment;
    view->word = e.word;
    // Also borrowed from the session; only the numbers in the view outlive the entry.
    view->text = e.text.c_str();
    return TRANSCRIBE_OK;
}

void transcribe_timings_init(transcribe_timings * timings) {
    if (timings == nullptr) return;
    std::memset(timings, 0, sizeof(*timings));
    timings->struct_size = sizeof(transcribe_timings);
}

// has_result is not consulted, so the times can be read even when the session has no readable
// result.
transcribe_status transcribe_result_timings(const transcribe_session * session, transcribe_timings * timings) {
    if (session == nullptr || timings == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The first layout's 24 bytes are the 8-byte struct_size and four 4-byte floats: load, mel,
    // encode and decode.
    if (timings->struct_size < kTimingsMin) return TRANSCRIBE_ERR_STRUCT_SIZE;
    // Dividing by 1000.0 keeps the fraction of a millisecond: 1,234,567 microseconds become about
    // 1234.567 ms.
    timings->load_ms = session->model != nullptr ? static_cast<float>(session->model->load_us / 1000.0) : 0.0f;
    timings->mel_ms = static_cast<float>(session->mel_us / 1000.0);
    timings->encode_ms = static_cast<float>(session->encode_us / 1000.0);
    timings->decode_ms = static_cast<float>(session->decode_us / 1000.0);
    // A caller with the first layout has no memory for the thread counts, so they are written only
    // when the whole record is there.
    if (timings->struct_size >= sizeof(transcribe_timings)) {
        timings->n_threads = session->threads_used.graphs;
        // A step count of zero means no separate figure, and the graphs' count stands in: graphs 8
        // and steps 0 report 8, graphs 8 and steps 4 report 4.
        timings->n_step_threads =
            session->threads_used.steps > 0 ? session->threads_used.steps : session->threads_used.graphs;
    }
    return TRANSCRIBE_OK;
}

}  // extern "C"
