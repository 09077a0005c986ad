/*
 * Wraps the C transcription library in owning handles and outcome values. Text going in is checked
 * for NUL bytes and copied into terminated strings, while text coming out is copied and cleaned to
 * valid UTF-8. A model is loaded first, sessions are then created from the shared model, and run()
 * does one transcription under the lock that the model holds. Library status numbers become
 * EngineError values; an aborted or truncated run also carries the partial result in its error.
 */
#include "local_models/detail/engine_binding.hpp"

#include <climits>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "transcribe.h"

namespace orvi::local_models {

namespace {

// These prefixes are joined to the message by EngineError::text(). OtherStatus has no prefix, so
// its message stands alone, and the return after the switch covers values outside the enum.
std::string_view kind_pattern(EngineErrorKind kind) {
    switch (kind) {
        case EngineErrorKind::InvalidArgument: return "invalid argument: ";
        case EngineErrorKind::NotImplemented: return "not implemented by this model: ";
        case EngineErrorKind::ModelFileNotFound: return "model file not found: ";
        case EngineErrorKind::ModelLoadFailed: return "model load failed: ";
        case EngineErrorKind::OutOfMemory: return "out of memory: ";
        case EngineErrorKind::BackendFailure: return "backend error: ";
        case EngineErrorKind::UnsupportedRequest: return "unsupported request: ";
        case EngineErrorKind::StructSizeMismatch: return "ABI struct-size mismatch: ";
        case EngineErrorKind::InputTooLong: return "input too long: ";
        case EngineErrorKind::Aborted: return "operation aborted: ";
        case EngineErrorKind::OutputTruncated: return "output truncated before end-of-stream: ";
        case EngineErrorKind::VersionMismatch: return "native library version mismatch: ";
        case EngineErrorKind::InteriorNul: return "string contains an interior NUL byte: ";
        case EngineErrorKind::ModelBusy: return "model busy: ";
        case EngineErrorKind::OtherStatus: return "";
    }
    return "";
}

// The leading run of digits and dots, without trailing dots.
std::string_view base_version(std::string_view text) {
    // "1.2.-rc1" is first cut to "1.2." and then to "1.2". A text that starts with a letter, such
    // as "v1.2", gives an empty view.
    std::size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
    std::string_view cut = text.substr(0, n);
    while (!cut.empty() && cut.back() == '.') cut.remove_suffix(1);
    return cut;
}

// Callback handed to the library by set_abort_flag; user is the raw pointer of the session's flag,
// or null when no flag is set, which never asks for an abort. Relaxed order is enough because only
// the flag's own value is read.
bool abort_requested(void* user) {
    if (user == nullptr) return false;
    return static_cast<std::atomic<std::uint8_t>*>(user)->load(std::memory_order_relaxed) != 0;
}

// The numbers are stored by position, so readers of EngineEntry depend on this order, which
// differs between segments, words and tokens. The 0.0f for segments and words fills the confidence
// slot and is not a measured value.
EngineEntry entry_of(const transcribe_segment& v) {
    return {from_engine_text(v.text), {v.t0_ms, v.t1_ms, v.first_word, v.n_words, v.first_token, v.n_tokens}, 0.0f};
}
EngineEntry entry_of(const transcribe_word& v) {
    return {from_engine_text(v.text), {v.t0_ms, v.t1_ms, v.segment, v.first_token, v.n_tokens}, 0.0f};
}
EngineEntry entry_of(const transcribe_token& v) {
    return {from_engine_text(v.text), {v.id, v.t0_ms, v.t1_ms, v.segment, v.word}, v.confidence};
}

// Collects entries through one of the library's getters. An entry whose getter does not return OK
// is skipped, so the vector can be shorter than count and a position in it need not equal the
// library's index. A count of zero or less gives an empty vector.
template <class View, class Get>
std::vector<EngineEntry> read_entries(const transcribe_session* s, std::int32_t count, Get get) {
    std::vector<EngineEntry> out;
    for (std::int32_t i = 0; i < count; ++i) {
        View view;
        transcribe_result_entry_init(&view);
        view.struct_size = 48;
        if (get(s, i, &view) != TRANSCRIBE_OK) continue;
        out.push_back(entry_of(view));
    }
    return out;
}

}  // namespace

// A ModelBusy error with the message "x" reads "model busy: x".
std::string EngineError::text() const { return std::string(kind_pattern(kind)) + message; }

// Several statuses share one kind, for example 4, 5 and 6 all become ModelLoadFailed. The exact
// number survives only in the message built by error_from_status. Numbers outside 1 to 18 become
// OtherStatus.
EngineErrorKind kind_of_status(std::int32_t status) {
    switch (status) {
        case 1:
        case 9: return EngineErrorKind::InvalidArgument;
        case 2: return EngineErrorKind::NotImplemented;
        case 3: return EngineErrorKind::ModelFileNotFound;
        case 4:
        case 5:
        case 6: return EngineErrorKind::ModelLoadFailed;
        case 7: return EngineErrorKind::OutOfMemory;
        case 8: return EngineErrorKind::BackendFailure;
        case 10:
        case 11:
        case 12:
        case 15:
        case 16: return EngineErrorKind::UnsupportedRequest;
        case 13: return EngineErrorKind::Aborted;
        case 14: return EngineErrorKind::StructSizeMismatch;
        case 17: return EngineErrorKind::InputTooLong;
        case 18: return EngineErrorKind::OutputTruncated;
        default: return EngineErrorKind::OtherStatus;
    }
}

// With context "run", status 7 and the library text "no memory", the message is "run: no memory
// (status 7)". If the library gives no text, it becomes "run: status 7 (status 7)".
EngineError error_from_status(std::int32_t status, std::string_view context) {
    const char* raw = transcribe_status_str(status);
    std::string status_text = raw != nullptr && *raw != '\0' ? from_engine_text(raw) : fmt::format("status {}", status);
    std::string message = context.empty() ? fmt::format("{} (status {})", status_text, status)
                                          : fmt::format("{}: {} (status {})", context, status_text, status);
    return EngineError{kind_of_status(status), std::move(message), std::nullopt};
}

// Compares only the base versions, and as text: "0.3.1-dev" matches "0.3.1", but "0.3" does not
// match "0.3.0". The message shows the reported version in full and the expected one shortened.
EngineOutcome<void> check_version_text(std::string_view reported) {
    const std::string_view expected = base_version(kExpectedEngineVersion);
    if (base_version(reported) == expected) return {};
    return fail(EngineError{EngineErrorKind::VersionMismatch,
                            fmt::format("loaded transcribe library is {}, but these bindings were generated for {} "
                                        "(base versions must match pre-1.0)",
                                        reported, expected),
                            std::nullopt});
}

EngineOutcome<void> check_engine_version() {
    // The check runs once, on the first call, and later calls return a copy of that outcome. The
    // temporary string lives until the whole initializer is done, and the outcome keeps no view
    // into it because the message is formatted into its own string.
    static const EngineOutcome<void> outcome = check_version_text(from_engine_text(transcribe_version()));
    return outcome;
}

// Sessions hold a shared pointer to their model, so this runs only after the last session has let
// go of it.
EngineModel::~EngineModel() { transcribe_model_free(model_); }

EngineSession::~EngineSession() {
    // The order matters: the library session was created from the model and holds a raw pointer to
    // the cancel flag, so it must be gone before either of them is released.
    transcribe_session_free(session_);
    model_.reset();
    cancel_.reset();
}

// A C string ends at its first NUL, so passing such text on would silently drop the rest. The
// position in the message counts bytes from zero: for a, b, NUL, c it is 2.
EngineOutcome<std::string> to_engine_text(std::string_view text) {
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        return fail(EngineError{EngineErrorKind::InteriorNul,
                                fmt::format("nul byte found in provided data at position: {}", nul), std::nullopt});
    }
    return std::string(text);
}

// Null and an empty string both come back empty, so callers cannot tell them apart. The result is
// a copy and does not depend on the library's buffer staying valid.
std::string from_engine_text(const char* text) {
    if (text == nullptr) return {};
    return unicode::sanitize_utf8(std::string_view(text, std::strlen(text)));
}

EngineOutcome<std::shared_ptr<EngineModel>> load_model(std::string_view path) {
    if (!unicode::is_valid_utf8(path)) {
        // The rejected path is cleaned before it goes into the message, so that the error text
        // itself is valid UTF-8.
        return fail(EngineError{EngineErrorKind::InvalidArgument,
                                fmt::format("non-UTF-8 path: {}", unicode::sanitize_utf8(path)), std::nullopt});
    }
    ORVI_TRY(std::string c_path, to_engine_text(path));
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    params.backend = TRANSCRIBE_BACKEND_CPU;
    params.gpu_device = 0;
    transcribe_model* model = nullptr;
    const transcribe_status st = transcribe_model_load_file(c_path.c_str(), &params, &model);
    if (st != TRANSCRIBE_OK) return fail(error_from_status(st, fmt::format("load {}", path)));
    // From here the EngineModel owns the handle and its destructor frees it.
    return std::make_shared<EngineModel>(model);
}

std::string model_name(const EngineModel& model) { return from_engine_text(transcribe_model_name(model.raw())); }

EngineDevice model_device(const EngineModel& model) {
    return {from_engine_text(transcribe_model_backend_name(model.raw())),
            from_engine_text(transcribe_model_device_description(model.raw()))};
}

bool model_supports(const EngineModel& model, std::uint32_t feature_bit) {
    return transcribe_model_supports(model.raw(), feature_bit);
}

// The tag is built from exactly four bytes, so any other length is answered with false before the
// indexing below.
bool model_supports_extension(const EngineModel& model, std::int32_t context, std::string_view tag) {
    if (tag.size() != 4) return false;
    return transcribe_model_supports_extension(model.raw(), context, TRANSCRIBE_TAG(tag[0], tag[1], tag[2], tag[3]));
}

// The model must not be null, since it is dereferenced without a check. On success the session
// takes over the shared pointer and so keeps the model alive.
EngineOutcome<std::unique_ptr<EngineSession>> create_session(std::shared_ptr<EngineModel> model) {
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = 0;
    params.kv_type = 0;
    params.n_ctx = 0;
    transcribe_session* session = nullptr;
    const transcribe_status st = transcribe_session_init(model->raw(), &params, &session);
    if (st != TRANSCRIBE_OK) return fail(error_from_status(st, "session init"));
    return std::make_unique<EngineSession>(std::move(model), session);
}

void set_abort_flag(EngineSession& session, CancelFlag flag) {
    // The flag is stored first, because the library gets only a raw pointer and the session has to
    // own the target. Assigning can destroy the previous flag while the library still points to
    // it, so this must not be called during a run of the same session.
    session.cancel_ = std::move(flag);
    transcribe_session_set_abort_callback(session.raw(), abort_requested, session.cancel_.get());
}

EngineOutcome<SessionLimits> session_limits(const EngineSession& session) {
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    const transcribe_status st = transcribe_session_capabilities(session.raw(), &caps);
    if (st != TRANSCRIBE_OK) return fail(error_from_status(st, "session limits"));
    return SessionLimits{caps.n_ctx, caps.max_audio_ms, caps.kv_cache_bytes};
}

EngineResult read_result(const EngineSession& session) {
    const transcribe_session* s = session.raw();
    EngineResult out;
    out.text = from_engine_text(transcribe_result_text(s));
    std::string language = from_engine_text(transcribe_result_language(s));
    // An empty language is left unset, so readers see either a real value or none.
    if (!language.empty()) out.language = std::move(language);
    out.segments = read_entries<transcribe_segment>(s, transcribe_result_n_segments(s), transcribe_result_get_segment);
    out.tokens = read_entries<transcribe_token>(s, transcribe_result_n_tokens(s), transcribe_result_get_token);
    out.words = read_entries<transcribe_word>(s, transcribe_result_n_words(s), transcribe_result_get_word);
    const std::int32_t kind = transcribe_result_kind(s);
    // Values outside 0 to 4 are mapped to 0; a 7, for instance, is reported as 0.
    out.kind = kind >= 0 && kind <= 4 ? kind : 0;
    transcribe_timings timings;
    transcribe_timings_init(&timings);
    // Failing timings do not fail the result; its timings and threads just keep their defaults.
    if (transcribe_result_timings(s, &timings) == TRANSCRIBE_OK) {
        out.timings = {timings.load_ms, timings.mel_ms, timings.encode_ms, timings.decode_ms};
        out.threads = {timings.n_threads, timings.n_step_threads};
    }
    return out;
}

// Checks the input and copies all strings before taking the lock, so bad arguments are refused
// without waiting for another run.
EngineOutcome<EngineResult> run(EngineSession& session, std::span<const float> samples, const RunOptions& options) {
    // The library takes the sample count as a 32-bit signed number, so a longer input must be
    // refused before the cast below.
    if (samples.size() > static_cast<std::size_t>(INT32_MAX)) {
        return fail(EngineError{EngineErrorKind::InvalidArgument,
                                fmt::format("length {} exceeds i32::MAX", samples.size()), std::nullopt});
    }
    // language and prompt are declared at function level because the parameters keep only their
    // c_str() pointers, which have to stay valid until transcribe_run returns.
    std::optional<std::string> language;
    if (options.language) {
        ORVI_TRY(language, to_engine_text(*options.language));
    }
    std::optional<std::string> prompt;
    if (options.whisper && options.whisper->initial_prompt) {
        ORVI_TRY(prompt, to_engine_text(*options.whisper->initial_prompt));
    }
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.task = 0;
    params.timestamps = 0;
    params.pnc = 0;
    params.itn = 0;
    params.language = language ? language->c_str() : nullptr;
    params.target_language = nullptr;
    params.include_special_tokens = false;
    params.speculative_tokens = -1;
    // Declared outside the branch since params.ext may point to it during the run. Without whisper
    // options it stays uninitialized and is not referenced.
    transcribe_whisper_run_ext ext;
    if (options.whisper) {
        transcribe_whisper_run_ext_init(&ext);
        if (prompt) ext.initial_prompt = prompt->c_str();
        params.ext = &ext;
    } else {
        params.ext = nullptr;
    }
    EngineModel& model = session.model();
    transcribe_status st;
    {
        // The stream check and the run share one lock. Runs of different sessions on the same
        // model therefore go one after another, and the answer of stream_active() cannot be
        // changed in between by code that takes this lock.
        std::lock_guard lock(model.run_lock());
        if (model.stream_active()) {
            return fail(EngineError{EngineErrorKind::ModelBusy,
                                    "a stream is active on this model; finish or drop it before run()", std::nullopt});
        }
        st = transcribe_run(session.raw(), samples.data(), static_cast<std::int32_t>(samples.size()), &params);
    }
    // The result is read after the model lock is released, so the same session must not be run by
    // another thread at the same time, or its result could be replaced before it is copied.
    if (st == TRANSCRIBE_OK) return read_result(session);
    EngineError error = error_from_status(st, "run");
    // These two statuses can leave usable text behind, so it travels with the error. Other
    // failures carry no partial result.
    if (st == TRANSCRIBE_ERR_ABORTED || st == TRANSCRIBE_ERR_TRUNCATED) error.partial = read_result(session);
    return fail(std::move(error));
}

}  // namespace orvi::local_models
