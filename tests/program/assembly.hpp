// The program as its own `run` assembles it on the headless shell, over simulated folders,
// environment and process in a temporary folder of its own, with a page for each window.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "app/application.hpp"
#include "platform/environment.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "program/run.hpp"
#include "support/temp_dir.hpp"

namespace orvi::test {

struct Assembly {
    testing::TempDir folder;
    platform::SimulatedKnownFolders folders{folder.path()};
    platform::SeededRandom random{7};
    platform::SimulatedEnvironment env;
    platform::SimulatedProcess process{4242, folder / "bin" / "orvi-daruza"};
    // The process-wide clocks: the diagnostics log installed by the first run of a test process
    // keeps reading its clock after that run's assembly is gone.
    const WallClock& wall = system_wall_clock();
    const MonotonicClock& monotonic = system_monotonic_clock();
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

}  // namespace orvi::test
