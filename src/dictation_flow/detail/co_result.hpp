// ORVI_TRY and ORVI_CHECK for coroutines (they end the task with co_return).
#pragma once

#include "base/result.hpp"

#define ORVI_CO_TRY(decl, expr)                                                      \
    auto ORVI_CONCAT(orvi_try_, __LINE__) = (expr);                                  \
    if (!ORVI_CONCAT(orvi_try_, __LINE__).ok())                                      \
        co_return ::orvi::fail(std::move(ORVI_CONCAT(orvi_try_, __LINE__)).error()); \
    decl = std::move(ORVI_CONCAT(orvi_try_, __LINE__)).value()

#define ORVI_CO_CHECK(expr)                                                                        \
    do {                                                                                           \
        auto orvi_check_result = (expr);                                                           \
        if (!orvi_check_result.ok()) co_return ::orvi::fail(std::move(orvi_check_result).error()); \
    } while (0)
