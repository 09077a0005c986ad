// Commands: what the front end calls by name. Every command, whatever its mode, reads its
// arguments first (an argument error ends it before anything else), then asks the window
// gate, then runs its body, and answers exactly once.
//
//   sync_command<std::string>("diagnostics_set_log_level", WindowGate::AppOnly, {"level"},
//       [](const Call& call, std::string level) -> Outcome { ... });
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"
#include "commands/detail/window_gate.hpp"
#include "insertion/insertion.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace orvi::commands {

enum class CommandMode { Inline, Sync, Task };

// What every handler receives from the shell besides the JSON arguments.
struct CommandContext {
    shell::Shell& shell;
    platform::Platform& platform;
    // Runs task commands; without it they answer `kNoRuntimeText`.
    runtime::Runtime* runtime = nullptr;
};

inline constexpr const char* kNoRuntimeText = "the async runtime is not running";
// The texts of a command that finds no application state.
inline constexpr const char* kAppStateMissingText = "AppState fehlt";
inline constexpr const char* kAppStateUnavailableText = "AppState is unavailable.";

// One running invocation as a body sees it.
struct Call {
    CommandContext& context;
    const std::string& command;
    const std::string& window;  // label of the calling window
};

// A body's result: the reply value, or the error value (almost always a text). Free `Json`
// values convert with their keys sorted; fixed records are built as `OrderedJson`.
using Outcome = Result<OrderedJson, OrderedJson>;

// The answer of a command that needs the insertion service while it is not set up.
inline constexpr const char* kNoInsertionText = insertion::kNoInsertionText;
// The answer of a command that needs the history database while it is not set up.
inline constexpr const char* kNoDatabaseText = "DatabaseState is not registered.";

// The managed record of type `T`, or `missing_text` as the command's error. `Optional` for a
// state that set-up may leave out (its service could not be built).
template <class T>
Result<std::shared_ptr<T>, OrderedJson> find_managed(const Call& call, const char* missing_text,
                                                     Presence presence = Presence::Required) {
    auto found = call.context.shell.state().try_get<T>(presence);
    if (!found) return fail(OrderedJson(missing_text));
    return found;
}

// A result as the reply: its value (null for a `Status`), or its error text.
template <class T>
Outcome outcome_of(Result<T> result) {
    if (!result) return fail(OrderedJson(std::move(result).error()));
    if constexpr (std::is_same_v<T, Json>) {
        return json::to_ordered(result.value());
    } else {
        return OrderedJson(std::move(result).value());
    }
}
inline Outcome outcome_of(Status status) {
    if (!status) return fail(OrderedJson(std::move(status).error()));
    return OrderedJson();
}

// Answers with the value serialised as JSON, or with the error value unchanged. A value that
// cannot be serialised is answered with the serialiser's message as the error.
void reply_json_value(const shell::Reply& reply, Outcome outcome);

// "invalid args `{key}` for command `{command}`: {detail}"
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view detail);

// Reads the argument named `key` into `T`. Optional types accept a missing member or null.
template <class T>
Result<T> read_argument(const shell::Invocation& inv, std::string_view key) {
    const Json* member = nullptr;
    if (inv.args.is_object()) {
        auto it = inv.args.find(key);
        if (it != inv.args.end()) member = &*it;
    }
    if (member == nullptr) {
        if constexpr (is_optional<T>::value) {
            return T{};
        } else {
            return fail(argument_error_text(inv.command, key,
                                            "command " + inv.command + " missing required key " + std::string(key)));
        }
    }
    auto value = read_json<T>(*member);
    if (!value) return fail(argument_error_text(inv.command, key, value.error()));
    return std::move(value).value();
}

using Handler = std::function<void(CommandContext&, shell::Invocation&)>;

struct CommandEntry {
    std::string_view name;
    CommandMode mode;
    WindowGate gate;
    std::vector<std::string_view> arg_keys;
    // Performs every step of the command and answers the invocation (or hands it to a task).
    Handler handler;
};

namespace detail {

template <class... A, std::size_t... I>
Result<std::tuple<A...>> read_arguments(const shell::Invocation& inv,
                                        const std::array<std::string_view, sizeof...(A)>& keys,
                                        std::index_sequence<I...>) {
    std::tuple<Result<A>...> read{read_argument<A>(inv, keys[I])...};
    std::string first_error;
    bool failed = false;
    // Arguments are read in declaration order; the first error is the answer.
    [[maybe_unused]] auto check = [&](auto& r) {
        if (!failed && !r.ok()) {
            failed = true;
            first_error = r.error();
        }
    };
    (check(std::get<I>(read)), ...);
    if (failed) return fail(std::move(first_error));
    return std::tuple<A...>(std::move(std::get<I>(read)).value()...);
}

std::string body_failure_text(std::string_view command, const std::exception* e);

// The first two steps of every command: its arguments, then the window gate. On a failure the
// invocation is answered and nothing is returned.
template <class... A>
std::optional<std::tuple<A...>> admit(shell::Invocation& inv, const std::array<std::string_view, sizeof...(A)>& keys,
                                      WindowGate gate) {
    auto args = read_arguments<A...>(inv, keys, std::index_sequence_for<A...>{});
    if (!args) {
        inv.reply.reject(OrderedJson(std::move(args).error()));
        return std::nullopt;
    }
    if (auto gate_check = check_window_gate(inv.window_label, gate); !gate_check) {
        inv.reply.reject(OrderedJson(std::move(gate_check).error()));
        return std::nullopt;
    }
    return std::move(args).value();
}

}  // namespace detail

// A command that runs on the delivering thread and answers before it returns. `body` is
// called as body(const Call&, A...) and returns an `Outcome`.
template <class... A, class F>
CommandEntry sync_command(std::string_view name, WindowGate gate, std::array<std::string_view, sizeof...(A)> keys,
                          F body, CommandMode mode = CommandMode::Sync) {
    Handler handler = [keys, gate, body = std::move(body)](CommandContext& ctx, shell::Invocation& inv) {
        auto args = detail::admit<A...>(inv, keys, gate);
        if (!args) return;
        Call call{ctx, inv.command, inv.window_label};
        try {
            Outcome outcome = std::apply([&](auto&&... a) { return body(call, std::move(a)...); }, std::move(*args));
            reply_json_value(inv.reply, std::move(outcome));
        } catch (const std::exception& e) {
            inv.reply.reject(OrderedJson(detail::body_failure_text(inv.command, &e)));
        } catch (...) {
            inv.reply.reject(OrderedJson(detail::body_failure_text(inv.command, nullptr)));
        }
    };
    return CommandEntry{name, mode, gate, std::vector<std::string_view>(keys.begin(), keys.end()), std::move(handler)};
}

namespace detail {

template <class... A, class F>
runtime::Task<void> run_task_command(CommandContext& ctx, shell::Invocation inv,
                                     std::array<std::string_view, sizeof...(A)> keys, WindowGate gate, F body) {
    auto args = admit<A...>(inv, keys, gate);
    if (!args) co_return;
    Call call{ctx, inv.command, inv.window_label};
    std::string failure;
    try {
        // Named before it is awaited (see runtime/task.hpp).
        auto future = std::apply([&](auto&&... a) { return body(call, std::move(a)...); }, std::move(*args));
        Outcome outcome = co_await std::move(future);
        reply_json_value(inv.reply, std::move(outcome));
        co_return;
    } catch (const std::exception& e) {
        failure = body_failure_text(inv.command, &e);
    } catch (...) {
        failure = body_failure_text(inv.command, nullptr);
    }
    inv.reply.reject(OrderedJson(std::move(failure)));
}

}  // namespace detail

// A command whose handler moves the invocation into a new task on the async runtime and
// returns at once; the task reads the arguments, asks the gate, runs the body and answers.
// `body` is called as body(const Call&, A...) and returns a `runtime::Task<Outcome>`; the
// `Call` it gets lives as long as the task.
template <class... A, class F>
CommandEntry task_command(std::string_view name, WindowGate gate, std::array<std::string_view, sizeof...(A)> keys,
                          F body) {
    Handler handler = [keys, gate, body = std::move(body)](CommandContext& ctx, shell::Invocation& inv) {
        if (ctx.runtime == nullptr) {
            inv.reply.reject(OrderedJson(kNoRuntimeText));
            return;
        }
        auto task = detail::run_task_command<A...>(ctx, std::move(inv), keys, gate, body);
        ctx.runtime->spawn(std::move(task));
    };
    return CommandEntry{name, CommandMode::Task, gate, std::vector<std::string_view>(keys.begin(), keys.end()),
                        std::move(handler)};
}

// As `sync_command`, for the commands the dispatcher handles in its own branch.
template <class... A, class F>
CommandEntry inline_command(std::string_view name, WindowGate gate, std::array<std::string_view, sizeof...(A)> keys,
                            F body) {
    return sync_command<A...>(name, gate, keys, std::move(body), CommandMode::Inline);
}

}  // namespace orvi::commands
