// The background maintenance command and the in-memory clean-up after deletions.
#include <gmock/gmock.h>


#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "credentials/credential_store.hpp"
#include "database/deletion_cleanup.hpp"
#include "fixture.hpp"
#include "support/async_reply.hpp"
#include "support/fake_shell.hpp"
#include "support/small_runtime.hpp"

namespace orvi::test {
namespace {

using testing::AsyncReply;

class MaintenanceCommand : public OpenDatabase {
protected:
    testing::FakeShell shell;
    platform::SimulatedPlatform platform{folder / "platform"};
    runtime::Runtime rt{testing::small_runtime()};
    commands::Dispatcher dispatcher{commands::history_commands(), commands::CommandContext{shell, platform.get(), &rt}};

    std::pair<bool, OrderedJson> call(Json args, const std::string& window = "main") {
        AsyncReply reply;
        dispatcher.dispatch(shell::Invocation{"start_background_maintenance", std::move(args), window, reply.make()});
        return reply.wait(std::chrono::seconds(30));
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (const auto& e : shell.events()) out.push_back(e.event);
        return out;
    }
};

TEST_F(MaintenanceCommand, WithoutDatabaseStateItFails) {
    auto [ok, value] = call(Json::object());
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "DatabaseState is not registered.");
}

TEST_F(MaintenanceCommand, ChangesAreAnnouncedAndNothingElse) {
    shell.state().manage(state);
    save(record("old", "x"));
    exec(db(), "UPDATE dictations SET last_activity_at=1");
    auto [quiet_ok, quiet] = call(Json{{"retentionDays", nullptr}});
    EXPECT_TRUE(quiet_ok) << quiet;
    EXPECT_TRUE(event_names().empty());
    auto [ok, value] = call(Json{{"retentionDays", 0}, {"protectUnexportedLab", false}});
    EXPECT_TRUE(ok) << value;
    EXPECT_EQ(value, nullptr);
    EXPECT_THAT(event_names(), ::testing::ElementsAre("dictations-changed", "dictionary-changed"));
    EXPECT_EQ(json::compact(shell.events()[0].payload), R"({"kind":"content","id":null})");
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dictations"), 0);
}

TEST_F(MaintenanceCommand, ArgumentsAndGateAreChecked) {
    shell.state().manage(state);
    EXPECT_FALSE(call(Json{{"retentionDays", -1}}).first);
    EXPECT_FALSE(call(Json{{"retentionDays", 1.5}}).first);
    EXPECT_FALSE(call(Json{{"protectUnexportedLab", "yes"}}).first);
    auto [ok, value] = call(Json::object(), "pill");
    EXPECT_FALSE(ok);
    EXPECT_THAT(value.get<std::string>(), ::testing::HasSubstr("pill"));
}

TEST(DeletionCleanup, ForgetsOneOrAllAndRepublishes) {
    testing::FakeShell shell;
    auto edits = std::make_shared<database::DictationEditsState>();
    shell.state().manage(edits);
    {
        auto pending = std::move(edits->pending.lock()).value();
        (*pending)["a"] = {"text a", false, "inapp", std::nullopt};
        (*pending)["b"] = {"text b", true, "postread", "chat-1"};
        (*pending)["A"] = {"other case", false, "inapp", std::nullopt};
        auto actions = std::move(edits->live_actions.lock()).value();
        (*actions)["k1"] = "a";
        (*actions)["k2"] = "b";
        (*actions)["k3"] = "a";
    }
    ASSERT_TRUE(database::forget_deleted_dictations(shell.state(), shell, std::string("a")).ok());
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].event, "dictation:edits");
    EXPECT_EQ(json::compact(shell.events()[0].payload),
              R"({"A":{"text":"other case","failed":false,"source":"inapp","editing_window":null},)"
              R"("b":{"text":"text b","failed":true,"source":"postread","editing_window":"chat-1"}})");
    EXPECT_EQ(edits->live_actions.lock().value()->size(), 1u);
    // Nothing to forget still republishes.
    ASSERT_TRUE(database::forget_deleted_dictations(shell.state(), shell, std::string("zzz")).ok());
    EXPECT_EQ(shell.events().size(), 2u);
    ASSERT_TRUE(database::forget_deleted_dictations(shell.state(), shell, std::nullopt).ok());
    EXPECT_EQ(json::compact(shell.events()[2].payload), "{}");
    EXPECT_TRUE(edits->live_actions.lock().value()->empty());
}

TEST(DeletionCleanup, PoisonedEditsAreReportedAndTheCacheIsCleared) {
    testing::FakeShell shell;
    auto edits = std::make_shared<database::DictationEditsState>();
    shell.state().manage(edits);
    { edits->pending.lock().value().poison(); }
    EXPECT_EQ(database::forget_deleted_dictations(shell.state(), shell, std::nullopt).error(),
              "poisoned lock: another task failed inside");
    EXPECT_TRUE(shell.events().empty());
    database::clear_credential_lookup_cache(shell.state());  // none registered: nothing happens
    auto credentials = std::make_shared<credentials::CredentialState>();
    shell.state().manage(credentials);
    { (*credentials->cache.lock().value())["provider.x"] = "secret"; }
    database::clear_credential_lookup_cache(shell.state());
    EXPECT_TRUE(credentials->cache.lock().value()->empty());
}

}  // namespace
}  // namespace orvi::test
