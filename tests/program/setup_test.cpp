// The whole assembly: the program's own run on the headless shell with simulated folders,
// environment and process (the real clocks), checked from the event loop once set-up is done.
#include <gtest/gtest.h>

#include "assembly.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <optional>
#include <sstream>

#include "app/detail/application.hpp"
#include "base/time.hpp"
#include "database/detail/database.hpp"
#include "database/detail/history.hpp"
#include "diagnostics/detail/diagnostics_log.hpp"
#include "dictation_edits/detail/deletion_cleanup.hpp"
#include "dictation_edits/detail/edits_state.hpp"
#include "platform/detail/environment.hpp"
#include "platform/detail/known_folders.hpp"
#include "platform/detail/process.hpp"
#include "platform/detail/random.hpp"
#include "program/detail/run.hpp"
#include "shell/detail/shell.hpp"
#include "support/temp_dir.hpp"

namespace orvi::test {
namespace {

TEST(ProgramSetup, DeletionCleanUpReachesThePendingEditsSetUpRegistered) {
    Assembly assembly;
    bool sealed = false;
    std::optional<std::vector<std::string>> left;
    Status forgot = fail("not run");
    const int code = assembly.run([&](app::Application& app) {
        sealed = app.shell().state().sealed();
        auto& edits = app.state<dictation_edits::State>();
        {
            auto pending = std::move(edits.pending.lock()).value();
            (*pending)["d1"] = {"changed text", false, "inapp", std::nullopt};
            (*pending)["d2"] = {"kept text", false, "inapp", std::nullopt};
            auto actions = std::move(edits.live_actions.lock()).value();
            (*actions)[{"d1", "r1", "improve", 1, std::nullopt}] = "improved";
        }
        forgot = dictation_edits::forget_deleted_dictations(app.shell().state(), app.shell(), std::string("d1"));
        std::vector<std::string> ids;
        auto pending = std::move(edits.pending.lock()).value();
        for (const auto& [id, edit] : *pending) ids.push_back(id);
        left = ids;
        EXPECT_TRUE(edits.live_actions.lock().value()->empty());
    });
    ASSERT_EQ(code, 0) << assembly.output;
    EXPECT_TRUE(sealed);
    EXPECT_TRUE(forgot.ok()) << forgot.error();
    ASSERT_TRUE(left.has_value()) << assembly.output;
    EXPECT_EQ(*left, std::vector<std::string>{"d2"});
}

// The diagnostics log is installed once per process, in the folders of the first run; these
// checks need it in their own, so each runs in a fresh process (a death-test child) and
// answers its problems, one a line, on stderr and by its exit code.
[[noreturn]] void exit_with(const std::vector<std::string>& problems) {
    for (const auto& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
    std::fflush(stderr);
    std::_Exit(problems.empty() ? 0 : 1);
}

// Every folder the program made is 0700 and every file it wrote 0600 under a usual umask:
// after a start, a saved dictation with its recording (the database's -wal and -shm files
// exist while it is open) and a diagnostics export.
std::vector<std::string> private_modes_problems() {
    namespace fs = std::filesystem;
    Assembly assembly;
    ::umask(022);
    std::vector<std::string> problems;
    std::set<std::string> seen;
    const int code = assembly.run([&](app::Application& app) {
        auto& db = app.state<database::DatabaseState>();
        database::Dictation d;
        d.id = "d1";
        d.created_at = d.updated_at = "2026-12-01T10:00:00+00:00";
        d.text = d.text_original = "hallo";
        d.slot = "transcription";
        d.recipe_id = "direct";
        d.recipe_name = "Direkt";
        d.language = "de";
        auto stored = database::store_audio_file(db, d, std::string("OggS recording bytes"));
        if (!stored) return problems.push_back("audio: " + stored.error());
        if (auto saved = database::save_dictation_record(db, *stored); !saved) problems.push_back("save: " + saved.error());
        auto log = app.try_state<diagnostics::DiagnosticsLog>(Presence::Optional);
        if (!log) return problems.push_back("no diagnostics log");
        auto exported = diagnostics::diagnostics_export(*log);
        if (!exported) return problems.push_back("export: " + exported.error());

        for (auto it = fs::recursive_directory_iterator(assembly.folder.path()); it != fs::recursive_directory_iterator();
             ++it) {
            const fs::path relative = fs::relative(it->path(), assembly.folder.path());
            const std::string top = relative.begin()->string();
            if (top == "web" || top == "bin") {
                it.disable_recursion_pending();
                continue;
            }
            const auto status = it->symlink_status();
            const auto mode = static_cast<unsigned>(status.permissions()) & 0777u;
            char octal[8];
            std::snprintf(octal, sizeof octal, "%03o", mode);
            if (status.type() == fs::file_type::directory && mode != 0700u)
                problems.push_back("folder " + relative.string() + " is " + octal);
            if (status.type() == fs::file_type::regular && mode != 0600u)
                problems.push_back("file " + relative.string() + " is " + octal);
            if (status.type() == fs::file_type::regular) seen.insert(relative.filename().string());
        }
        if (seen.count(fs::path(*exported).filename().string()) == 0) problems.push_back("export not found");
    });
    if (code != 0) problems.push_back("exit code " + std::to_string(code) + ": " + assembly.output);
    for (const char* name : {"orvi-typing.db", "orvi-typing.db-wal", "orvi-typing.db-shm", "diagnostics.ndjson"}) {
        if (seen.count(name) == 0) problems.push_back(std::string("missing ") + name);
    }
    if (std::none_of(seen.begin(), seen.end(), [](const std::string& n) { return n.ends_with(".ogg"); }))
        problems.push_back("no recording");
    return problems;
}

// A start the database refuses says why in the diagnostics log too, not only on the terminal.
std::vector<std::string> refusal_log_problems() {
    namespace fs = std::filesystem;
    Assembly assembly;
    auto data = platform::app_folder(assembly.folders, platform::KnownFolder::RoamingAppData);
    auto local = platform::app_folder(assembly.folders, platform::KnownFolder::LocalAppData);
    if (!data || !local) return {"no folders"};
    fs::create_directories(*data);
    std::ofstream(*data / "orvi-typing.db") << std::string(4096, 'x');
    bool ran = false;
    std::vector<std::string> problems;
    if (int code = assembly.run([&](app::Application&) { ran = true; }); code != 1)
        problems.push_back("exit code " + std::to_string(code));
    if (ran) problems.push_back("the program ran");
    std::ifstream log(*local / "diagnostics.ndjson");
    std::string line, found;
    while (std::getline(log, line)) {
        if (line.find("database could not be opened") != std::string::npos) found = line;
    }
    if (found.find("file is not a database") == std::string::npos)
        problems.push_back("no database record in the log: " + found + " / " + assembly.output);
    return problems;
}

TEST(ProgramSetupAlone, EverythingTheProgramWritesIsItsUsersAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with(private_modes_problems()), ::testing::ExitedWithCode(0), "");
}

TEST(ProgramSetupAlone, ADatabaseThatRefusesTheStartIsLogged) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with(refusal_log_problems()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvi::test
