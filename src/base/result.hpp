// Results: a value or an error, passed across module lines instead of exceptions.
// `Result<T, E>` holds exactly one of the two; `E` defaults to a text, the shape in which
// most failures reach the front end. `Result<void, E>` carries only the error side.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvi {

template <class E>
struct Failure {
    E error;
};

// Wraps an error so that it converts into any `Result<T, E>`.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}
inline Failure<std::string> fail(const char* text) { return {std::string(text)}; }

template <class E>
struct is_failure : std::false_type {};
template <class E>
struct is_failure<Failure<E>> : std::true_type {};

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    // Anything a `T` can be made from is a success value (errors only come through `fail`).
    template <class U = T,
              class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                       !std::is_same_v<std::remove_cvref_t<U>, Result> &&
                                       !is_failure<std::remove_cvref_t<U>>::value>>
    Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
    Result(Failure<F> failure) : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
    Result(Failure<F> failure) : error_(E(std::move(failure.error))), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_{};
    bool failed_ = false;
};

using Status = Result<void, std::string>;

}  // namespace orvi

#define ORVI_CONCAT_INNER(a, b) a##b
#define ORVI_CONCAT(a, b) ORVI_CONCAT_INNER(a, b)

// Propagates the error of `expr`; otherwise binds its value to `decl`.
//   ORVI_TRY(auto text, read_file(path));
#define ORVI_TRY(decl, expr)                                                    \
    auto ORVI_CONCAT(orvi_try_, __LINE__) = (expr);                             \
    if (!ORVI_CONCAT(orvi_try_, __LINE__).ok())                                 \
        return ::orvi::fail(std::move(ORVI_CONCAT(orvi_try_, __LINE__)).error()); \
    decl = std::move(ORVI_CONCAT(orvi_try_, __LINE__)).value()

// Propagates the error of a `Result<void, E>` (or ignores the value of any result).
#define ORVI_CHECK(expr)                                                            \
    do {                                                                            \
        auto orvi_check_result = (expr);                                            \
        if (!orvi_check_result.ok()) return ::orvi::fail(std::move(orvi_check_result).error()); \
    } while (0)
