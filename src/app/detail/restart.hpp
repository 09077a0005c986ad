// Restarting the program in place: a window asks for it (after an update has replaced the
// program's file), the event loop ends through the orderly exit path, and the process entry then
// replaces the process with the program file and the same arguments.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvi::app {

class Application;

// Marks the restart and asks the event loop to exit.
void request_restart(const Application& app);
bool restart_requested();

// Runs `program` with `args` (program path first) in place of this process. Returns only on
// failure, with the reason.
std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace orvi::app
