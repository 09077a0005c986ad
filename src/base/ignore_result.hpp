// Dropping a result on purpose. `ignore_result(expr, "why")` takes the value of a call whose
// result is marked [[nodiscard]] (a `Result`, a `Status`, a task's outcome) and says at the call
// site why nothing is lost when it goes unread: the failure was logged where it happened, the
// step is a best-effort cleanup, a window that is gone misses an event. A failure a user would
// need is handled or logged instead, never passed here.
#pragma once

#include <cstddef>

namespace orvi {

template <class T, std::size_t N>
constexpr void ignore_result(T&& /*value*/, const char (&/*why*/)[N]) noexcept {
    static_assert(N > 1, "say why the result may be dropped");
}

}  // namespace orvi
