// The delivery test kit: a simulated flow host over a manual clock, the real history database
// in a fresh folder, the pending edits with their write lock and a small runtime, joined in a
// delivery context.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "database/fixture.hpp"
#include "delivery/detail/context.hpp"
#include "dictation_edits/detail/edits_state.hpp"
#include "dictation_flow/flow_host.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/small_runtime.hpp"

namespace orvi::delivery::testing {

// Runs `task` on the runtime; its result lands in `out`.
template <class T>
void spawn_into(runtime::Runtime& rt, runtime::Task<Result<T>> task, std::promise<Result<T>>& out) {
    rt.spawn([](runtime::Task<Result<T>> t, std::promise<Result<T>>* p) -> runtime::Task<void> {
        p->set_value(co_await std::move(t));
    }(std::move(task), &out));
}

struct DeliveryFixture : test::OpenDatabase {
    dictation_flow::testing::TestHost host;
    dictation_edits::State edits;
    runtime::Runtime rt{orvi::testing::small_runtime(2, 2)};
    DeliveryContext ctx;

    void SetUp() override {
        test::OpenDatabase::SetUp();
        host.settings = Json{{"dictionary", {{"learningEnabled", true}}}};
        ctx.host = &host;
        ctx.edits = &edits;
        ctx.runtime = &rt;
        auto db = state;
        ctx.database = [db] { return db; };
        ctx.account_epoch = [this] { return host.epoch.load(); };
    }

    // The task's value (a failure fails the test and answers a default value).
    template <class T>
    T run(runtime::Task<Result<T>> task) {
        Result<T> out = rt.block_on(std::move(task));
        EXPECT_TRUE(out.ok()) << "task failed: " << out.error();
        if (!out) return T{};
        return std::move(out).value();
    }
    void run(runtime::Task<Status> task) {
        Status out = rt.block_on(std::move(task));
        EXPECT_TRUE(out.ok()) << "task failed: " << out.error();
    }

    // The current run shows `id` in phase "ready".
    void show(const std::string& id, const std::string& text, std::uint64_t run = 1) {
        host.edit([&](dictation_flow::FlowInner& inner) {
            inner.current.run = run;
            inner.current.state["phase"] = "ready";
            inner.current.state["dictationId"] = id;
            inner.current.state["text"] = text;
            inner.current.state["textOriginal"] = text;
            inner.current.state["dictation"] = Json{{"id", id}, {"text", text}};
        });
    }

    // Holds the edit write lock while `ops` queue behind it in their order, then lets them run.
    void queue_in_order(const std::vector<std::function<void()>>& ops) {
        auto held = rt.block_on(edits.write_lock.lock());
        ASSERT_TRUE(held.ok());
        for (std::size_t i = 0; i < ops.size(); ++i) {
            ops[i]();
            ASSERT_TRUE(orvi::testing::eventually([&] { return edits.write_lock.waiting() == i + 1; }));
        }
        { auto release = std::move(held).value(); }
    }

    Json state_now() {
        Json out;
        host.edit([&](dictation_flow::FlowInner& inner) { out = inner.current.state; });
        return out;
    }
};

}  // namespace orvi::delivery::testing
