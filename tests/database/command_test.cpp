// The background maintenance command.
#include <gmock/gmock.h>


#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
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

TEST_F(MaintenanceCommand, TheDictionaryExpiryRunsWithTheMaintenance) {
    shell.state().manage(state);
    exec(db(), "INSERT INTO dict_candidates(term_key,display_term,first_seen_at,last_seen_at) VALUES"
               "('stale','Stale','2020-01-01T00:00:00+00:00','2020-01-01T00:00:00+00:00'),"
               "('fresh','Fresh','2020-01-01T00:00:00+00:00','2999-01-01T00:00:00+00:00');"
               "INSERT INTO dict_terms(term_key,term,origin,created_at) VALUES"
               "('learned','Learned','learned','2020-01-01T00:00:00+00:00'),"
               "('manual','Manual','manual','2020-01-01T00:00:00+00:00')");
    auto [ok, value] = call(Json{{"retentionDays", nullptr}});
    EXPECT_TRUE(ok) << value;
    EXPECT_EQ(text_of(db(), "SELECT group_concat(term_key) FROM dict_candidates"), "fresh");
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_terms WHERE archived_at IS NOT NULL"), 1);
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_terms WHERE term_key='learned' AND archived_at IS NOT NULL"), 1);
    EXPECT_THAT(event_names(), ::testing::Contains("dictionary-changed"));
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

}  // namespace
}  // namespace orvi::test
