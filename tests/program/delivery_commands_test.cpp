// The delivery's commands through the real dispatcher in the assembled program, and the
// insertion with the configured method under the account-session lock.
#include <gtest/gtest.h>

#include "assembly.hpp"

#include "app/application.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "credentials/credential_store.hpp"
#include "program/delivery_setup.hpp"
#include "support/async_reply.hpp"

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
        auto table = program::delivery_commands();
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
        program::ConfiguredInsertion job;
        job.text = "replacement";
        {
            auto held = credentials->lock_session();
            auto refused = program::insert_with_configured_method(app, credentials->account_epoch(), job);
            busy = refused ? "inserted" : refused.error();
        }
        auto refused = program::insert_with_configured_method(app, credentials->account_epoch() + 1, job);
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

}  // namespace
}  // namespace orvi::test
