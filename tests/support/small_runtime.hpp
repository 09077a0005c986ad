// A runtime sized for tests: few workers and blocking threads.
#pragma once

#include <cstddef>

#include "runtime/runtime.hpp"

namespace orvi::testing {

inline runtime::RuntimeOptions small_runtime(std::size_t workers = 2, std::size_t blocking = 1) {
    runtime::RuntimeOptions options;
    options.worker_threads = workers;
    options.blocking_threads = blocking;
    return options;
}

}  // namespace orvi::testing
