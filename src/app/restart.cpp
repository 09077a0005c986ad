#include "app/detail/restart.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "app/detail/application.hpp"
#include "base/files.hpp"
#include "platform/platform.hpp"

namespace orvi::app {
namespace {

std::atomic<bool> g_restart{false};

}  // namespace

void request_restart(const Application& app) {
    g_restart.store(true);
    app.exit(0);
}

bool restart_requested() { return g_restart.load(); }

std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);
    // The new program starts with its standard streams only (its server binds the same port).
    platform::mark_descriptors_close_on_exec();
    ::execv(program.c_str(), argv.data());
    return "the program could not be started again: " + files::os_error_text(errno);
}

}  // namespace orvi::app
