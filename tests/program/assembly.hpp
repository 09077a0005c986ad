// The program as its own `run` assembles it on the headless shell, over simulated folders,
// environment and process in a temporary folder of its own, with a page for each window.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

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
    platform::SimulatedProcess process;
    // The process-wide clocks: the diagnostics log installed by the first run keeps its clock.
    platform::Platform platform{folders, random, env, process, system_wall_clock(), system_monotonic_clock()};

    explicit Assembly(std::uint32_t process_id = 4242) : process(process_id, folder / "bin" / "orvi-daruza") {
        std::filesystem::create_directories(folder / "web");
        std::ofstream(folder / "web" / "index.html") << "<!doctype html><title>app</title>";
        std::ofstream(folder / "web" / "pill.html") << "<!doctype html><title>pill</title>";
    }

    // What `drive` hands the program: the microphones, the desktop text goes into and the cue
    // player (none: the machine's).
    std::shared_ptr<platform::CaptureHost> capture_host;
    std::optional<platform::InsertionDesktop> insertion_desktop;
    std::shared_ptr<platform::SoundPlayer> sound_player;

    // Runs the program with `drive` on a thread of its own once set-up is done, until it returns;
    // answers the exit code.
    int drive(std::function<void(app::Application&)> drive) {
        std::ostringstream out;
        program::RunOptions options;
        options.args = {"/usr/bin/orvi-daruza", "--hidden"};
        options.web_root = (folder / "web").string();
        options.out = &out;
        options.capture_host = capture_host;
        options.insertion_desktop = insertion_desktop;
        options.sound_player = sound_player;
        std::thread driver;
        options.on_ready = [&driver, drive = std::move(drive)](app::Application& app) {
            driver = std::thread([&app, drive] {
                drive(app);
                app.shell().post_to_main_thread([&app] { app.exit(0); });
            });
        };
        const int code = program::run(platform, options);
        if (driver.joinable()) driver.join();
        output = out.str();
        return code;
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
