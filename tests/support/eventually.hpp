// A wait for another thread or a peer to make progress: polls a condition until it holds or a
// generous limit passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orvi::testing {

// Answers whether `condition` held before `limit` ran out.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace orvi::testing
