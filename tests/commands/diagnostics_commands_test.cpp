/*
 * Drives the diagnostics commands and app_metadata through the dispatcher as a window would, over
 * a fake shell and a simulated platform in a temporary folder. The fixture starts without a log; a
 * test that needs one calls install_log(), which puts one log object both into the shell's state,
 * where the commands find it, and into log_, where the test sees the effect. Each call names the
 * window it comes from, since the gates decide by that label. Success brings a value, and failure
 * the text that the front end receives.
 */
#include <gtest/gtest.h>

#include "updater/update_service.hpp"

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "account/detail/account_protocol.hpp"
#include "app/detail/build.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "diagnostics/detail/diagnostics_log.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace orvi::commands {
namespace {

namespace fs = std::filesystem;
using testing::CapturedReply;

// Uses the whole command table but gives the context no runtime, which is enough because the
// commands tested here run synchronously.
class DiagnosticsCommandsTest : public ::testing::Test {
protected:
    DiagnosticsCommandsTest() : root_(temp_.path()), platform_(root_), dispatcher_(command_table(), CommandContext{shell_, platform_.get()}) {}

    // Returns void because ASSERT_TRUE needs that. It is a separate step and not part of the
    // constructor, so that tests can also see how commands behave without a log.
    void install_log() {
        // Folders, clocks, random source and environment come from the simulated platform, so the
        // log writes below the temporary folder. With enabled_setting left empty the log still
        // takes records, as the tests below show.
        diagnostics::DiagnosticsConfig config{.folders = platform_.get().folders,
                                              .random = platform_.get().random,
                                              .wall_clock = platform_.get().wall_clock,
                                              .monotonic_clock = platform_.get().monotonic_clock,
                                              .environment = platform_.get().env,
                                              .version = "2.1.0",
                                              .build_date = "2026-10-04T06:08:12.373Z",
                                              .distribution_channel = "direct",
                                              .enabled_setting = std::nullopt};
        auto created = diagnostics::DiagnosticsLog::create(config);
        ASSERT_TRUE(created.ok()) << created.error();
        log_ = *created;
        shell_.state().manage(log_);
    }

    // The answer must be there as soon as dispatch returns; nothing waits for it. A command that
    // answered later from another thread would fail the check on answered. Arguments default to an
    // empty object and the caller to main.
    CapturedReply call(const std::string& cmd, Json args = Json::object(), const std::string& label = "main") {
        CapturedReply r;
        EXPECT_TRUE(dispatcher_.dispatch(shell::Invocation{cmd, std::move(args), label, r.make()})) << cmd;
        EXPECT_TRUE(r.answered) << cmd;
        return r;
    }

    // Removed after everything that writes into it is gone.
    orvi::testing::TempDir temp_;
    // Copied from temp_, so it has to be declared after it; the platform below is built from it in
    // turn.
    fs::path root_;
    // Outlives the shell, whose managed state keeps the log (and its writer) alive.
    platform::SimulatedPlatform platform_;
    testing::FakeShell shell_;
    Dispatcher dispatcher_;
    // Shares the log with the shell's state. It is released first, being declared last, but the
    // log lives on until shell_ goes, while platform_ still exists. Null until install_log() has
    // run.
    std::shared_ptr<diagnostics::DiagnosticsLog> log_;
};

TEST_F(DiagnosticsCommandsTest, TableEntriesHaveTheirGatesAndArguments) {
    struct Expected {
        const char* name;
        WindowGate gate;
        // Compared as a whole list, so number and order of the keys count, not just their
        // presence.
        std::vector<std::string_view> keys;
    };
    const Expected expected[] = {
        {"app_metadata", WindowGate::AppOnly, {}},
        {"diagnostics_export", WindowGate::AppOnly, {}},
        {"diagnostics_get_buffer", WindowGate::AppOnly, {}},
        {"diagnostics_log_frontend", WindowGate::AppOrOverlay, {"source", "message"}},
        {"diagnostics_set_enabled", WindowGate::AppOnly, {"enabled"}},
        {"diagnostics_set_endpoint", WindowGate::AppOnly, {"endpoint"}},
        {"diagnostics_set_log_level", WindowGate::AppOnly, {"level"}},
        {"diagnostics_set_trace", WindowGate::AppOnly, {"trace"}},
    };
    for (const auto& e : expected) {
        const CommandEntry* entry = dispatcher_.find(e.name);
        ASSERT_NE(entry, nullptr) << e.name;
        EXPECT_EQ(entry->gate, e.gate) << e.name;
        // call() relies on this mode, as it expects the answer before dispatch returns.
        EXPECT_EQ(entry->mode, CommandMode::Sync) << e.name;
        EXPECT_EQ(entry->arg_keys, e.keys) << e.name;
    }
}

// The arguments are valid throughout, so that the missing log is the only possible cause of the
// failure.
TEST_F(DiagnosticsCommandsTest, WithoutALogEveryDiagnosticsCommandSaysSo) {
    const std::pair<const char*, Json> calls[] = {
        {"diagnostics_export", Json::object()},
        {"diagnostics_get_buffer", Json::object()},
        {"diagnostics_log_frontend", Json{{"source", "info"}, {"message", "m"}}},
        {"diagnostics_set_enabled", Json{{"enabled", true}}},
        {"diagnostics_set_endpoint", Json{{"endpoint", "x"}}},
        {"diagnostics_set_log_level", Json{{"level", "info"}}},
        {"diagnostics_set_trace", Json{{"trace", false}}},
    };
    for (const auto& [name, args] : calls) {
        auto r = call(name, args);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.value, "Diagnose-Log ist nicht initialisiert.") << name;
    }
    // The level name is checked before the log is looked up.
    EXPECT_EQ(call("diagnostics_set_log_level", Json{{"level", "loud"}}).value, "Unbekannte Log-Stufe: loud");
    // The metadata does not come from the log, so this command works without one.
    EXPECT_TRUE(call("app_metadata").ok);
}

TEST_F(DiagnosticsCommandsTest, LevelNamesAreLowerCasedButNotTrimmed) {
    install_log();
    EXPECT_TRUE(call("diagnostics_set_log_level", Json{{"level", "WARN"}}).ok);
    EXPECT_EQ(log_->max_level(), diagnostics::LogLevel::Warn);
    auto blank = call("diagnostics_set_log_level", Json{{"level", " warn"}});
    // The refused name is repeated untouched, hence two spaces after the colon: one from the
    // message and one from the argument. The level set before stays in force.
    EXPECT_EQ(blank.value, "Unbekannte Log-Stufe:  warn");
    EXPECT_EQ(log_->max_level(), diagnostics::LogLevel::Warn);
}

// The overlay window may write records but the status window may not. The record is then read back
// from main, because reading the buffer is open to application windows only.
TEST_F(DiagnosticsCommandsTest, FrontendRecordsAreGatedToAppAndOverlayWindows) {
    install_log();
    auto pill = call("diagnostics_log_frontend", Json{{"source", "info"}, {"message", "m"}}, "pill");
    EXPECT_EQ(pill.value, "Fenster-Gate: pill darf diesen Command nicht aufrufen (AppOrOverlay)");
    EXPECT_TRUE(call("diagnostics_log_frontend", Json{{"source", "Error"}, {"message", "from overlay"}}, "overlay-1").ok);
    auto buffer = call("diagnostics_get_buffer");
    ASSERT_TRUE(buffer.ok);
    const std::string text = buffer.value.get<std::string>();
    EXPECT_NE(text.find("from overlay"), std::string::npos);
    // The source is kept as sent, capital letter included, and does not become the level: the
    // record is stored as debug. The searched texts have a space after the colon, as the buffer is
    // indented JSON.
    EXPECT_NE(text.find("\"source\": \"Error\""), std::string::npos);
    EXPECT_NE(text.find("\"level\": \"debug\""), std::string::npos);
}

TEST_F(DiagnosticsCommandsTest, SwitchingOffRemovesTheFileAndEndpointIsTrimmed) {
    install_log();
    // Something must be recorded first; otherwise the missing file and the empty buffer further
    // down would prove nothing.
    call("diagnostics_log_frontend", Json{{"source", "warn"}, {"message", "keep me"}}, "chat-1");
    ASSERT_FALSE(call("diagnostics_get_buffer").value.get<std::string>().empty());
    EXPECT_TRUE(fs::exists(log_->log_path()));
    auto off = call("diagnostics_set_enabled", Json{{"enabled", false}});
    EXPECT_TRUE(off.ok);
    // Commands with nothing to report answer null on success.
    EXPECT_TRUE(off.value.is_null());
    EXPECT_FALSE(fs::exists(log_->log_path()));
    EXPECT_EQ(call("diagnostics_get_buffer").value, "");

    EXPECT_TRUE(call("diagnostics_set_endpoint", Json{{"endpoint", "  https://logs.example  "}}).ok);
    EXPECT_EQ(log_->endpoint(), "https://logs.example");
    EXPECT_TRUE(call("diagnostics_set_endpoint", Json{{"endpoint", " \t "}}).ok);
    // An endpoint that is blank after trimming means none at all, not an empty text, so a blank
    // value is the way to clear it.
    EXPECT_EQ(log_->endpoint(), std::nullopt);
}

TEST_F(DiagnosticsCommandsTest, ExportWritesIntoDownloadsAndAnswersThePath) {
    install_log();
    auto r = call("diagnostics_export");
    ASSERT_TRUE(r.ok) << r.value.dump();
    fs::path path = r.value.get<std::string>();
    EXPECT_EQ(path.parent_path(), *platform_.folders().resolve(platform::KnownFolder::Downloads));
    // Searching backwards from position 0 can only match at the very start, so this checks the
    // prefix. The rest of the name is left open.
    EXPECT_EQ(path.filename().string().rfind("orvi-typing-diagnostik-", 0), 0u);
    EXPECT_TRUE(fs::exists(path));

    // Makes the folder lookup fail, to show that an export without a target folder is answered
    // with an error text.
    platform_.folders().fail(platform::KnownFolder::Downloads);
    auto failed = call("diagnostics_export");
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.value.is_string());
}

TEST_F(DiagnosticsCommandsTest, AppMetadataIsAFixedRecord) {
    auto r = call("app_metadata", Json::object(), "chat-3");
    ASSERT_TRUE(r.ok);
    std::vector<std::string> keys;
    // Keys are gathered in the order the object holds them, so the comparison fixes the order as
    // well: version stands before build_date, which sorting would turn round.
    for (auto it = r.value.begin(); it != r.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "build_date", "executable", "distribution_channel", "os",
                                              "updater_enabled", "updates_installable", "diagnostics_upload",
                                              "service_base_url", "service_override"}));
    EXPECT_EQ(r.value["version"], "2.1.0");
    EXPECT_EQ(r.value["distribution_channel"], "direct");
    EXPECT_EQ(r.value["executable"], (root_ / "bin" / "orvi-daruza").string());
    EXPECT_EQ(r.value["diagnostics_upload"], false);
    // This value and the next are compared with the functions that supply them, not with literals,
    // so the test holds for whatever setting the build has.
    EXPECT_EQ(r.value["service_base_url"], account::service_base_url());
    EXPECT_EQ(r.value["service_override"], app::service_override_allowed());
    EXPECT_EQ(call("app_metadata").value, r.value) << "the same object on every call";
    EXPECT_EQ(call("app_metadata", Json::object(), "pill").value,
              "Fenster-Gate: pill darf diesen Command nicht aufrufen (AppOnly)");
}

// Three states: no service, a service without a key, which is created but cannot install, and one
// with a key, which can. Only the last makes the field true.
TEST_F(DiagnosticsCommandsTest, AppMetadataSaysWhetherUpdatesCanBeInstalled) {
    EXPECT_EQ(call("app_metadata").value["updates_installable"], false) << "no update service";
    Json settings = {{"endpoints", Json::array({"http://127.0.0.1:9/latest.json"})}};
    auto keyless = updater::make_update_service(settings, "2.1.0", root_ / "bin" / "orvi-daruza");
    ASSERT_TRUE(keyless) << keyless.error();
    EXPECT_FALSE(keyless.value()->installs());
    settings["pubkey"] = "a-key";
    auto keyed = updater::make_update_service(settings, "2.1.0", root_ / "bin" / "orvi-daruza");
    ASSERT_TRUE(keyed) << keyed.error();
    // The service is added after the first call has answered false, so the true that follows shows
    // that the field is worked out anew on each call.
    shell_.state().manage(std::move(keyed).value());
    EXPECT_EQ(call("app_metadata").value["updates_installable"], true);
}

}  // namespace
}  // namespace orvi::commands
