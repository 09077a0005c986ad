// The first start's steps that belong to the application: the window lifecycle worker, taking
// the single instance, opening the windows the configuration declares, and the deep links of
// this start and later ones.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace orvi::app {

class Application;

// The window lifecycle worker, kept as a managed state. Error: "Window lifecycle worker could
// not start: <why>".
Status start_window_lifecycle(Application& app);

// One instance per user: a later start hands its arguments (`args`, program path first) to the
// running one, whose event loop then acts on them.
Result<std::unique_ptr<shell::SingleInstance>> acquire_instance(const Application& app,
                                                                const std::vector<std::string>& args,
                                                                const std::filesystem::path& local_folder);

// The windows the configuration declares, after the asset folders of the roaming folder (none
// without one) are allowed; the status window is created by its owner once the controller sends
// the pill's appearance, or at the first recording. Error: "window <label>: <why>".
Status open_start_windows(const Application& app, const Result<std::filesystem::path>& roaming_folder);

// The deep links' listener first, then the links this process was started with; the program's
// link scheme registered last (a failure is logged).
void start_deep_links(Application& app);

}  // namespace orvi::app
