// Tasks: the coroutine type of the async runtime and the result shapes its helpers answer in.
// This header is the one door to Boost.Asio for the runtime. Boost 1.74's awaitable.hpp uses
// std::exchange without including <utility>, so <utility> comes first; g++ 12 with -std=c++20
// then turns on BOOST_ASIO_HAS_CO_AWAIT by itself.
//
// g++ 12 miscompiles aggregate temporaries (lambdas with captures, braced records) written
// inside a co_await expression: their members are destroyed twice. Name them first:
//   auto job = [state] { return state->load(); };   // not: co_await rt.spawn_blocking([state] {...})
//   auto result = co_await rt.spawn_blocking(std::move(job));
#pragma once

#include <utility>  // must precede Boost.Asio (see above)

#include <exception>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"

#if !defined(BOOST_ASIO_HAS_CO_AWAIT)
#error "Boost.Asio coroutine support is off: build with -std=c++20 on g++ 10 or newer"
#endif

namespace orvi::runtime {

// A task: a lazily started coroutine that runs on the runtime's workers once awaited or spawned.
template <class T = void>
using Task = boost::asio::awaitable<T>;

// The result shape a helper answers for a computation of type T:
// void -> Status, Result<U> -> Result<U> (kept flat), anything else -> Result<T>.
template <class T>
struct AsResult {
    using type = Result<T>;
};
template <>
struct AsResult<void> {
    using type = Status;
};
template <class U>
struct AsResult<Result<U, std::string>> {
    using type = Result<U, std::string>;
};
template <class T>
using AsResultT = typename AsResult<T>::type;

// The what() of a caught exception, or a fixed text for anything not derived from std::exception.
inline std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

namespace detail {

// Runs `fn` and folds its outcome into AsResultT; an exception becomes `prefix` + its text.
template <class F>
AsResultT<std::invoke_result_t<F&>> run_folded(F& fn, const char* prefix) {
    using R = std::invoke_result_t<F&>;
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            return Status{};
        } else {
            return AsResultT<R>(fn());
        }
    } catch (...) {
        return fail(std::string(prefix) + exception_text(std::current_exception()));
    }
}

// Awaits `task` and folds its outcome into AsResultT; an escaping exception becomes `prefix` + text.
template <class T>
Task<AsResultT<T>> folded(Task<T> task, const char* prefix) {
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return Status{};
        } else {
            co_return AsResultT<T>(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_return fail(std::string(prefix) + exception_text(error));
}

}  // namespace detail
}  // namespace orvi::runtime
