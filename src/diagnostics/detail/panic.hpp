// Panics: the end of the process when an internal invariant breaks. `panic` runs the installed
// panic hook on the calling thread and then aborts; an exception that escapes to
// std::terminate is treated the same way, with its what() text as the payload.
// Hooks are chained by their installers: `replace_panic_hook` answers the previous hook, which
// the new one calls when it is done. The first hook is the default one, which writes the panic
// message to standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace orvi::diagnostics {

struct PanicInfo {
    std::string_view file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    // The panic's text; absent when the payload is not text (an unknown exception object).
    std::optional<std::string_view> payload;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// "panicked at file:line:column", and ":\n" with the payload when there is one.
std::string panic_message(const PanicInfo& info);

// Installs `hook` and answers the hook it replaces (never empty: the default hook at first).
PanicHook replace_panic_hook(PanicHook hook);
PanicHook default_panic_hook();

// Runs the panic hook, then std::abort(). A panic inside a hook aborts at once.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// Makes std::terminate run the panic hook first. Idempotent.
void install_panic_terminate_handler();

// The calling thread's stack, one frame per line.
std::string capture_backtrace_text();

}  // namespace orvi::diagnostics
