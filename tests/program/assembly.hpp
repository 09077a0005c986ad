// The program as its own `run` assembles it on the headless shell, over simulated folders,
// environment and process in a temporary folder of its own, with a page for each window.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "../shell_headless/support.hpp"
#include "app/detail/application.hpp"
#include "platform/detail/environment.hpp"
#include "platform/detail/known_folders.hpp"
#include "platform/detail/process.hpp"
#include "platform/detail/random.hpp"
#include "program/detail/run.hpp"
#include "support/temp_dir.hpp"

namespace orvi::test {

// An exit that overran its limits would end this test process with the program's code: it
// fails loudly instead.
[[maybe_unused]] inline void overran_exit(int) {
    std::fputs("the program's exit overran its time limits\n", stderr);
    std::abort();
}

// Connects `client` as the page of the window `label`, past its hello.
inline bool connect_page(app::Application& app, shell::test::WsClient& client, const std::string& label) {
    auto info = app.shell().window(label);
    if (!info) return false;
    const auto port_at = info->address.find("127.0.0.1:") + 10;
    const auto port = static_cast<std::uint16_t>(std::stoi(info->address.substr(port_at)));
    if (client.connect(port, {shell::test::token_of(*info), "http://127.0.0.1:" + std::to_string(port), ""})) return false;
    return client.read_or_end().value("type", "") == "hello";
}

// The pages of the controller and the status window as a started desktop has them: the
// controller sends the pill's appearance (which creates the pill window), the pill's page reports
// ready and then reads whatever the program sends it until the program ends.
class StartedPill {
public:
    void start(app::Application& app) {
        shell::test::WsClient controller;
        if (!connect_page(app, controller, "main")) return;
        invoke(controller, "set_pill_appearance", {{"appearance", {{"enabled", true}}}});
        for (int i = 0; i < 500 && !app.shell().window("pill"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!connect_page(app, pill_, "pill")) return;
        invoke(pill_, "pill_ready", nlohmann::json::object());
        reader_ = std::thread([this] {
            while (!pill_.read_or_end().is_null()) {
            }
        });
    }
    ~StartedPill() {
        if (reader_.joinable()) reader_.join();
    }

private:
    static void invoke(shell::test::WsClient& client, const std::string& command, const nlohmann::json& args) {
        client.send(nlohmann::json{{"type", "invoke"}, {"id", 1}, {"cmd", command}, {"args", args}});
        for (int i = 0; i < 50; ++i) {
            const nlohmann::json message = client.read_or_end();
            if (message.is_null() || (message.value("type", "") == "reply" && message.value("id", 0) == 1)) return;
        }
    }
    shell::test::WsClient pill_;
    std::thread reader_;
};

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
    std::function<void(const std::string& id)> before_recording_handover;
    std::optional<platform::InsertionDesktop> insertion_desktop;
    std::shared_ptr<platform::SoundPlayer> sound_player;

    // Runs the program with `drive` on a thread of its own once set-up is done, until it returns;
    // answers the exit code.
    int drive(std::function<void(app::Application&)> drive) {
        std::ostringstream out;
        program::RunOptions options;
        options.end_process = overran_exit;
        options.args = {"/usr/bin/orvi-daruza", "--hidden"};
        options.web_root = (folder / "web").string();
        options.out = &out;
        options.capture_host = capture_host;
        options.before_recording_handover = before_recording_handover;
        options.insertion_desktop = insertion_desktop;
        options.sound_player = sound_player;
        std::thread driver;
        StartedPill pill;
        options.on_ready = [&driver, &pill, drive = std::move(drive)](app::Application& app) {
            driver = std::thread([&app, &pill, drive] {
                pill.start(app);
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
        options.end_process = overran_exit;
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
