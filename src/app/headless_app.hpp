// Start-up of the program on the headless shell: one instance per user, the diagnostics log,
// the loopback shell with the controller, application and status windows, and the command
// dispatcher. Returns the process exit code.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace orvi::app {

struct HeadlessOptions {
    // The process's arguments, program path first.
    std::vector<std::string> args;
    // Where the built front end lies; empty: ORVI_WEB_ROOT, else beside the executable.
    std::string web_root;
    // Gets the window addresses; they carry the windows' secrets.
    std::ostream* out = nullptr;
};

int run_headless(platform::Platform& platform, const HeadlessOptions& options);

}  // namespace orvi::app
