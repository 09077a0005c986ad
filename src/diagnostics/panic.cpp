// Panic hooks, the terminate handler and stack capture.
// Invariant: the hook slot always holds a callable; it is read under its mutex and called
// outside it, so a hook may itself install hooks.
#include "diagnostics/detail/panic.hpp"

#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace orvi::diagnostics {
namespace {

// Allocated once and never freed, so a panic during static destruction can still lock it.
std::mutex& hook_mutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// Filled with the default hook on first use. Callers must hold hook_mutex while they touch the
// returned reference.
PanicHook& hook_slot() {
    static PanicHook* slot = new PanicHook(default_panic_hook());
    return *slot;
}

// Set per thread and not reset, because the process is about to end. If a hook itself panics, the
// second entry on that thread aborts at once instead of recursing.
thread_local bool t_panicking = false;

[[noreturn]] void run_hook_and_abort(const PanicInfo& info) {
    if (t_panicking) std::abort();
    t_panicking = true;
    PanicHook hook;
    {
        std::lock_guard<std::mutex> lk(hook_mutex());
        hook = hook_slot();
    }
    if (hook) hook(info);
    std::abort();
}

std::atomic<bool> g_terminate_installed{false};

[[noreturn]] void on_terminate() {
    std::string payload_text;
    bool has_payload = false;
    if (std::exception_ptr current = std::current_exception()) {
        try {
            // Rethrowing is how the handler reaches the exception's text. Exceptions not derived
            // from std::exception, and a terminate with none active, leave the payload unset.
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            payload_text = e.what();
            has_payload = true;
        } catch (...) {
        }
    }
    // This is the position of the handler itself, not of the throw.
    const std::source_location where = std::source_location::current();
    PanicInfo info{where.file_name(), where.line(), where.column(), std::nullopt};
    if (has_payload) info.payload = payload_text;
    run_hook_and_abort(info);
}

}  // namespace

// Without a payload the text stops after the column, as in "panicked at a.cpp:10:5"; with the
// payload "boom", a colon, a newline and "boom" follow.
std::string panic_message(const PanicInfo& info) {
    std::string out = "panicked at ";
    out += info.file;
    out += ':';
    out += std::to_string(info.line);
    out += ':';
    out += std::to_string(info.column);
    if (info.payload) {
        out += ":\n";
        out += *info.payload;
    }
    return out;
}

PanicHook default_panic_hook() {
    return [](const PanicInfo& info) {
        std::string text = panic_message(info);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        // Flushed explicitly because the abort that follows need not write out buffered output.
        std::fflush(stderr);
    };
}

// An empty hook restores the default. The previous hook is returned so that the caller can chain
// to it or put it back.
PanicHook replace_panic_hook(PanicHook hook) {
    if (!hook) hook = default_panic_hook();
    std::lock_guard<std::mutex> lk(hook_mutex());
    PanicHook previous = std::move(hook_slot());
    hook_slot() = std::move(hook);
    return previous;
}

void panic(std::string_view message, std::source_location where) {
    PanicInfo info{where.file_name(), where.line(), where.column(), message};
    run_hook_and_abort(info);
}

void install_panic_terminate_handler() {
    // Only the first call installs the handler; later ones leave the current terminate handler
    // alone.
    if (g_terminate_installed.exchange(true)) return;
    std::set_terminate(on_terminate);
}

std::string capture_backtrace_text() {
    void* frames[128];
    int count = ::backtrace(frames, 128);
    if (count <= 0) return std::string();
    char** symbols = ::backtrace_symbols(frames, count);
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += '\n';
        out += std::to_string(i);
        out += ": ";
        // backtrace_symbols returns null when it can't allocate, and frames are then printed as
        // raw addresses.
        if (symbols && symbols[i]) {
            out += symbols[i];
        } else {
            char address[32];
            std::snprintf(address, sizeof address, "%p", frames[i]);
            out += address;
        }
    }
    // The array and its strings are one allocation, so a single free releases both, and null is
    // accepted.
    std::free(symbols);
    return out;
}

}  // namespace orvi::diagnostics
