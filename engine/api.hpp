// Engine-wide helpers behind the C interface: the engine log, the extension-block check, the
// abort check and the guard that turns exceptions into statuses at the interface.
#pragma once

#include "transcribe.h"

#include <cstdarg>
#include <cstdint>

struct transcribe_session;

// Returns a non-zero status of the expression from the enclosing function.
#define ORVI_ENGINE_TRY(expr)                                   \
    do {                                                        \
        const transcribe_status orvi_try_status_ = (expr);      \
        if (orvi_try_status_ != TRANSCRIBE_OK) return orvi_try_status_; \
    } while (0)

namespace transcribe {

// Log levels of engine_log.
enum LogLevel : int { LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3, LOG_DEBUG = 4 };

// One log line (at most 1023 characters) to the sink, by default the standard error stream.
void engine_log(int level, const char * fmt, ...) __attribute__((format(printf, 2, 3)));

// Formats into a 1024-byte buffer (longer text is cut; always NUL-terminated).
void format_line(char (&buf)[1024], const char * fmt, va_list args);

// One error line, then 4: the answer of a load step that finds the model file unusable.
transcribe_status load_error(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

// The process-wide log sink. Null sends lines to stderr; engine_silent_log_sink drops them.
// The C interface offers no setter; tests and embedders inside the process use this one.
using LogSink = void (*)(int level, const char * text, void * user);
void engine_set_log_sink(LogSink sink, void * user);
void engine_silent_log_sink(int level, const char * text, void * user);

// 0 for a null block; 14 when its struct_size < 16; 1 for another tag; 14 below min_size.
transcribe_status check_struct_size(const void * ext, uint32_t tag, uint64_t min_size);

// Calls the session's abort callback; true (and the session marked aborted) asks to stop.
bool check_abort(transcribe_session * session);

// Runs body(), turning std::bad_alloc into 7 and any other exception into 8, logged under name.
template <class F> transcribe_status run_api_guarded(const char * name, F && body);

// Runs a destruction under a guard; exceptions are logged as teardown warnings.
template <class F> void run_teardown_guarded(const char * name, F && body);

void log_guard_bad_alloc(const char * name);
void log_guard_exception(const char * name, const char * what);
void log_guard_unknown(const char * name);
void log_teardown_exception(const char * name, const char * what);
void log_teardown_unknown(const char * name);

}  // namespace transcribe

#include <exception>
#include <new>

template <class F> transcribe_status transcribe::run_api_guarded(const char * name, F && body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        log_guard_bad_alloc(name);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    } catch (const std::exception & e) {
        log_guard_exception(name, e.what());
        return TRANSCRIBE_ERR_BACKEND;
    } catch (...) {
        log_guard_unknown(name);
        return TRANSCRIBE_ERR_BACKEND;
    }
}

template <class F> void transcribe::run_teardown_guarded(const char * name, F && body) {
    try {
        body();
    } catch (const std::exception & e) {
        log_teardown_exception(name, e.what());
    } catch (...) {
        log_teardown_unknown(name);
    }
}
