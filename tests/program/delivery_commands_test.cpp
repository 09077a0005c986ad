// The delivery's commands through the real dispatcher in the assembled program, and the
// insertion with the configured method under the account-session lock.
#include <gtest/gtest.h>

#include "assembly.hpp"

#include "app/detail/application.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "credentials/credential_store.hpp"
#include "database/detail/database.hpp"
#include "database/detail/history.hpp"
#include "dictation_edits/detail/edits_state.hpp"
#include "commands/detail/delivery_commands.hpp"
#include "program/detail/delivery_setup.hpp"
#include "program/detail/flow_host.hpp"
#include "commands/detail/recording_commands.hpp"
#include "program/detail/setup.hpp"
#include "support/async_reply.hpp"

#include <future>
#include <thread>

namespace orvi::test {
namespace {

struct DeliveryAnswer {
    bool ok = false;
    Json value;
};

TEST(DeliveryCommands, GatesIntentsEditsAndTheConfiguredInsertion) {
    Assembly assembly;
    std::vector<std::pair<std::string, DeliveryAnswer>> answers;
    std::string busy, unauthorized;
    const int code = assembly.run([&](app::Application& app) {
        // The delivery's commands beside the core's, which list the pending edits.
        auto table = commands::delivery_commands();
        for (auto& entry : commands::command_table()) table.push_back(std::move(entry));
        commands::Dispatcher dispatcher(std::move(table), commands::CommandContext{app.shell(), app.platform(), app.runtime()});
        auto ask = [&](const std::string& name, const std::string& cmd, Json args, const std::string& label) {
            testing::AsyncReply reply;
            dispatcher.dispatch(shell::Invocation{cmd, std::move(args), label, reply.make()});
            auto [ok, value] = reply.wait();
            answers.emplace_back(name, DeliveryAnswer{ok, json::to_free(value)});
        };
        ask("app kind from the pill", "owner_intent", Json{{"intent", {{"kind", "appStartRecording"}}}}, "pill");
        ask("unknown app kind from the pill", "owner_intent", Json{{"intent", {{"kind", "appWhatever"}}}}, "pill");
        ask("passed on", "owner_intent", Json{{"intent", {{"kind", "openInOrviKi"}}}}, "pill");
        ask("edit from the pill", "update_dictation_text", Json{{"id", "d1"}, {"text", "x"}}, "pill");
        // A fresh folder has no finished settings set-up: the edit fails before anything is kept.
        ask("edit before the settings set-up", "update_dictation_text", Json{{"id", "nowhere"}, {"text", "x"}}, "chat-1");
        ask("pending edits", "pending_dictation_edits", Json::object(), "pill");

        auto credentials = app.try_state<credentials::CredentialStore>();
        delivery::ConfiguredInsertion job;
        job.text = "replacement";
        {
            auto held = credentials->lock_session();
            auto refused = program::inserter(app).insert_with_configured_method(credentials->account_epoch(), job);
            busy = refused ? "inserted" : refused.error();
        }
        auto refused = program::inserter(app).insert_with_configured_method(credentials->account_epoch() + 1, job);
        unauthorized = refused ? "inserted" : refused.error();

    });
    ASSERT_EQ(code, 0) << assembly.output;
    ASSERT_EQ(answers.size(), 6u);
    const std::string pill_refused = "Fenster-Gate: pill darf diesen Command nicht aufrufen (AppOnly)";
    EXPECT_EQ(answers[0].second.value, pill_refused);
    EXPECT_EQ(answers[1].second.value, pill_refused);
    EXPECT_TRUE(answers[2].second.ok) << answers[2].second.value;
    EXPECT_TRUE(answers[2].second.value.is_null());
    EXPECT_EQ(answers[3].second.value, pill_refused);
    EXPECT_FALSE(answers[4].second.ok);
    EXPECT_EQ(answers[4].second.value, "Öffne Orvi Daruza, um die Einrichtung der Einstellungen abzuschließen.");
    EXPECT_EQ(answers[5].second.value, Json::object()) << "nothing was kept";
    EXPECT_EQ(busy, "auth_session_busy");
    EXPECT_EQ(unauthorized, "unauthorized");
}

// The text-action job an owner intent starts runs in the program's runner: the job's entry is
// ended by the runner (here with the failure of a settings load that a fresh folder gives).
TEST(DeliveryCommands, AnIntentsTextActionJobRunsInTheProgramsRunner) {
    Assembly assembly;
    Json before, after;
    bool runner = false;
    const int code = assembly.run([&](app::Application& app) {
        auto host = app.try_state<program::ProgramFlowHost>();
        delivery::DeliveryContext ctx = program::delivery_context(app);
        runner = static_cast<bool>(ctx.run_text_action);
        if (!runner) return;
        {
            auto guard = dictation_flow::lock_flow(host->flow_state());
            (*guard)->delivery_owners["d1"] =
                Json{{"actionId", "improve"}, {"window", "main"}, {"generation", 1}, {"accountEpoch", ctx.account_epoch()}};
            before = (*guard)->delivery_owners["d1"];
        }
        OrderedJson payload{{"kind", "runAction"}, {"actionId", "improve"}, {"dictationId", "d1"},
                            {"ownerRun", nullptr}, {"actionGeneration", 1}, {"scope", "app"}};
        ASSERT_TRUE(ctx.run_text_action(payload).ok());
        for (int i = 0; i < 1000 && after.is_null(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            auto guard = dictation_flow::lock_flow(host->flow_state());
            auto entry = (*guard)->delivery_owners.find("d1");
            if (entry == (*guard)->delivery_owners.end() || !entry->second.contains("actionId")) {
                after = entry == (*guard)->delivery_owners.end() ? Json("removed") : entry->second;
            }
        }
    });
    ASSERT_EQ(code, 0) << assembly.output;
    ASSERT_TRUE(runner) << "the delivery reaches the program's text-action runner";
    EXPECT_TRUE(before.contains("actionId"));
    ASSERT_TRUE(after.is_object()) << after.dump();
    EXPECT_TRUE(after.contains("notice")) << "the runner ended the job with its failure: " << after.dump();
}

// A failed transcription that the transport stores waits for the edit write lock, as every
// other write of a dictation's text does.
TEST(DeliveryCommands, TheTransportsFailedRunWaitsForTheEditWriteLock) {
    Assembly assembly;
    std::string problem;
    const int code = assembly.run([&](app::Application& app) {
        auto& db = app.state<database::DatabaseState>();
        database::Dictation d;
        d.id = "d1";
        d.created_at = d.updated_at = "2026-12-01T10:00:00+00:00";
        d.slot = "transcription";
        if (auto saved = database::insert_dictation_in_transaction(db, d); !saved) {
            problem = saved.error();
            return;
        }
        auto host = app.try_state<program::ProgramFlowHost>();
        auto edits = app.try_state<dictation_edits::State>();
        dictation_flow::StageTraceRegistry traces;
        recording_session::SessionRunSink sink(
            app, std::make_shared<const recording_session::SessionReach>(program::session_reach(app)), *host, traces,
            app.platform().monotonic_clock);
        std::future<Status> saved;
        {
            auto held = edits->write_lock.lock_blocking();
            saved = std::async(std::launch::async, [&] { return sink.save_transcription_run(db, "d1", "network", "offline"); });
            for (int i = 0; i < 2000 && edits->write_lock.waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (edits->write_lock.waiting() != 1) problem = "the save did not wait for the lock";
            auto detail = database::load_dictation_detail(db, "d1");
            if (detail && *detail && (*detail)->runs.size() != 1) problem = "a run was stored while the lock was held";
        }
        if (auto done = saved.get(); !done) problem = done.error();
        auto detail = database::load_dictation_detail(db, "d1");
        if (problem.empty() && (!detail || !*detail || (*detail)->runs.size() != 2)) problem = "the failed run is missing";
    });
    ASSERT_EQ(code, 0) << assembly.output;
    EXPECT_EQ(problem, "");
}

}  // namespace
}  // namespace orvi::test
