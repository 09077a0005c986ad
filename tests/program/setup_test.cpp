// The whole assembly: the program's own run on the headless shell with simulated folders,
// environment and process (the real clocks), checked from the event loop once set-up is done.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "app/application.hpp"
#include "base/time.hpp"
#include "dictation_edits/deletion_cleanup.hpp"
#include "dictation_edits/edits_state.hpp"
#include "platform/environment.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "program/run.hpp"
#include "shell/shell.hpp"
#include "support/temp_dir.hpp"

namespace orvi::test {
namespace {

struct Assembly {
    testing::TempDir folder;
    platform::SimulatedKnownFolders folders{folder.path()};
    platform::SeededRandom random{7};
    platform::SimulatedEnvironment env;
    platform::SimulatedProcess process{4242, folder / "bin" / "orvi-daruza"};
    SystemWallClock wall;
    SystemMonotonicClock monotonic;
    platform::Platform platform{folders, random, env, process, wall, monotonic};

    Assembly() {
        std::filesystem::create_directories(folder / "web");
        std::ofstream(folder / "web" / "index.html") << "<!doctype html><title>app</title>";
        std::ofstream(folder / "web" / "pill.html") << "<!doctype html><title>pill</title>";
    }

    // Runs the program until `check` (on the event loop) has run; answers the exit code.
    int run(std::function<void(app::Application&)> check) {
        std::ostringstream out;
        program::RunOptions options;
        options.args = {"/usr/bin/orvi-daruza", "--hidden"};
        options.web_root = (folder / "web").string();
        options.out = &out;
        options.on_ready = [check = std::move(check)](app::Application& app) {
            check(app);
            app.exit(0);
        };
        const int code = program::run(platform, options);
        output = out.str();
        return code;
    }
    std::string output;
};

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
            (*actions)["k1"] = "d1";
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

}  // namespace
}  // namespace orvi::test
