// Shared helpers of the runtime tests: a runtime whose failure sink records, and condition waits.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace orvi::runtime::testing {

// Records what the runtime reports; safe from any thread.
class Reports {
public:
    FailureSink sink() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            texts_.push_back(text);
        };
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// Polls `condition` until it holds or a generous limit passes; answers whether it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The error text of a result, or "<ok>"; lets coroutines (where ASSERT_* cannot return) check
// results without touching a missing value.
template <class R>
std::string error_of(const R& result) {
    return result.ok() ? std::string("<ok>") : result.error();
}

inline RuntimeOptions small_runtime(Reports& reports) {
    RuntimeOptions options;
    options.worker_threads = 4;
    options.blocking_threads = 4;
    options.failure_sink = reports.sink();
    return options;
}

}  // namespace orvi::runtime::testing
