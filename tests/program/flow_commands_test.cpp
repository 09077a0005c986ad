// The flow as the program wires it: the two service-state commands through the real dispatcher
// against the flow state and host of the assembled program.
#include <gtest/gtest.h>

#include "assembly.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include "app/detail/application.hpp"
#include "commands/detail/dispatcher.hpp"
#include "dictation_flow/detail/publish.hpp"
#include "dictation_flow/detail/service_memory.hpp"
#include "platform/detail/connectivity.hpp"
#include "platform/detail/environment.hpp"
#include "platform/detail/known_folders.hpp"
#include "platform/detail/process.hpp"
#include "platform/detail/random.hpp"
#include "commands/detail/flow_commands.hpp"
#include "program/detail/flow_host.hpp"
#include "program/detail/run.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace orvi::test {
namespace {

// One reply as the checks see it: value holds the payload when ok is true and the error text as a
// JSON string when it is false, so a refusal compares with a plain string.
struct Answer {
    bool ok = false;
    Json value;
};

TEST(FlowCommands, ServiceStateAndForgetThroughTheDispatcher) {
    if (!platform::network_available()) GTEST_SKIP() << "this machine reports no connection";
    Assembly assembly;
    std::vector<std::pair<std::string, Answer>> answers;
    bool published = false;
    // The callback mostly collects; the answers are checked once run has returned. A failed ASSERT
    // in the lambda leaves only the lambda, so the count of seven below has to hold before the
    // answers are indexed.
    const int code = assembly.run([&](app::Application& app) {
        auto host = app.try_state<program::ProgramFlowHost>();
        ASSERT_TRUE(host);
        commands::Dispatcher dispatcher(commands::flow_commands(host),
                                        commands::CommandContext{app.shell(), app.platform(), app.runtime()});
        // The label names the calling window, which the gate judges; name only tags the answer.
        // Nothing here waits, so a command has to reply before dispatch returns.
        auto ask = [&](const std::string& name, const std::string& cmd, const std::string& label) {
            testing::CapturedReply reply;
            dispatcher.dispatch(shell::Invocation{cmd, Json::object(), label, reply.make()});
            EXPECT_TRUE(reply.answered) << name;
            answers.emplace_back(name, Answer{reply.ok, json::to_free(reply.value)});
        };
        dictation_flow::State& flow = host->flow_state();
        ask("nothing remembered", "dictation_service_state", "chat-1");
        {
            // The block ends the guard's life before the next ask, since both commands need this
            // same lock, as the poisoned answers show.
            auto guard = dictation_flow::lock_flow(flow).value();
            dictation_flow::remember_service_failure(*guard, "internal");
            dictation_flow::remember_service_failure(*guard, "no_credits");
        }
        ask("service down, from the pill", "dictation_service_state", "pill");
        ask("forget from the pill", "dictation_forget_service_failure", "pill");
        // Shows that the refused call from the pill left the remembered failure in place.
        ask("still down", "dictation_service_state", "chat-1");
        // Read directly before the permitted forget, so that changes made by earlier steps can't
        // count as its publication.
        const std::uint64_t changes = flow.change_count();
        ask("forget", "dictation_forget_service_failure", "chat-1");
        published = flow.change_count() > changes;
        {
            auto guard = dictation_flow::lock_flow(flow).value();
            EXPECT_TRUE(dictation_flow::cloud_block_active(*guard)) << "forgetting keeps the cloud block";
            // Comes last because the lock stays failed: both later commands are expected to answer
            // with the lock's error.
            guard.poison();
        }
        ask("poisoned", "dictation_service_state", "chat-1");
        ask("poisoned forget", "dictation_forget_service_failure", "chat-1");
    });
    ASSERT_EQ(code, 0) << assembly.output;
    ASSERT_EQ(answers.size(), 7u) << assembly.output;
    const auto& a = answers;
    EXPECT_TRUE(a[0].second.ok);
    EXPECT_EQ(a[0].second.value, (Json{{"state", "ok"}, {"recheckInMs", nullptr}}));
    ASSERT_TRUE(a[1].second.ok) << a[1].second.value;
    EXPECT_EQ(a[1].second.value["state"], "service_down");
    // The wait runs from the remembered failure, so the range leaves room for a slow machine: with
    // 180,000 ms at the start, an ask 5 ms later gets 179,995 and passes.
    const auto left = a[1].second.value["recheckInMs"].get<std::uint64_t>();
    EXPECT_LE(left, 180'000u);
    EXPECT_GT(left, 120'000u);
    EXPECT_FALSE(a[2].second.ok);
    EXPECT_EQ(a[2].second.value, "Fenster-Gate: pill darf diesen Command nicht aufrufen (AppOnly)");
    EXPECT_EQ(a[3].second.value["state"], "service_down");
    EXPECT_TRUE(a[4].second.ok);
    EXPECT_EQ(a[4].second.value, (Json{{"state", "ok"}, {"recheckInMs", nullptr}}));
    EXPECT_TRUE(published) << "forgetting republishes the flow state";
    for (std::size_t i : {5u, 6u}) {
        EXPECT_FALSE(a[i].second.ok) << a[i].first;
        EXPECT_EQ(a[i].second.value, "poisoned lock: another task failed inside") << a[i].first;
    }
}

}  // namespace
}  // namespace orvi::test
