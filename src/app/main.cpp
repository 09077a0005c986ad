// Process entry: prepares the web engine's environment and starts the program on the
// headless shell (this build has no desktop window backend yet).
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "app/headless_app.hpp"
#include "platform/environment.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto& platform = orvi::platform::system_platform();
    orvi::platform::extend_web_engine_arguments(platform.env);
    // Writes to a closed pipe (a browser that went away) must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    orvi::app::HeadlessOptions options;
    options.args = std::move(args);
    options.out = &std::cout;
    return orvi::app::run_headless(platform, options);
}
