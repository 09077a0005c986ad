// A blocking job whose own failure is told apart from the job's ending abnormally.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"

namespace orvi::runtime {

// `fn` on the blocking pool of `rt`: the job's own failure (a `Result` it answers) is handed on as
// it is; a job that ended abnormally (an exception, refused at shutdown) answers `prefix`
// followed by that failure.
template <class F>
Task<AsResultT<std::invoke_result_t<F&>>> spawn_blocking_prefixed(Runtime& rt, std::string prefix, F fn) {
    using Raw = std::invoke_result_t<F&>;
    auto boxed = [fn = std::move(fn)]() mutable { return std::optional<Raw>(fn()); };
    auto done = co_await rt.spawn_blocking(std::move(boxed));
    if (!done) co_return fail(prefix + done.error());
    co_return std::move(**done);
}

}  // namespace orvi::runtime
