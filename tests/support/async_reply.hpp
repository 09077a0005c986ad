// The one answer of an invocation, delivered from whichever thread answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <utility>

#include "shell/detail/invocation.hpp"

namespace orvi::testing {

// Turns a reply callback into a future: make() gives out the callback that fulfils the promise,
// and wait() blocks for its value.
struct AsyncReply {
    std::promise<std::pair<bool, OrderedJson>> promise;
    std::future<std::pair<bool, OrderedJson>> future = promise.get_future();
    shell::Reply make() {
        // The callback holds a bare `this`, so this object must outlive it; a second answer makes
        // set_value throw.
        return shell::Reply([this](bool ok, OrderedJson v) { promise.set_value({ok, std::move(v)}); });
    }
    std::pair<bool, OrderedJson> wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
        if (future.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {false, OrderedJson("no answer")};
        }
        return future.get();
    }
};

}  // namespace orvi::testing
