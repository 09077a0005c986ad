// Small process runners for tests: a shell command with its exit code and output, whether a
// tool is installed, and python3 over a script with its output kept in a log file.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::testing {

// `s` as one word for /bin/sh.
inline std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

enum class Streams { StdoutOnly, StdoutAndStderr };

struct ToolRun {
    int exit_code = -1;  // -1 when the command could not start or did not exit by itself
    std::string output;
};

// Runs `command` with /bin/sh and collects what it writes.
inline ToolRun run_tool(const std::string& command, Streams streams = Streams::StdoutAndStderr) {
    ToolRun run;
    const std::string line = streams == Streams::StdoutAndStderr ? command + " 2>&1" : command;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
    const int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline bool have_tool(const std::string& name) { return run_tool("command -v " + shell_quote(name)).exit_code == 0; }

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs /usr/bin/python3 <script> <args...> with stdout and stderr in `log`; true on exit code 0.
inline bool run_python(const std::filesystem::path& script, const std::vector<std::string>& args,
                       const std::filesystem::path& log) {
    std::string command = "/usr/bin/python3 " + shell_quote(script.string());
    for (const auto& a : args) command += " " + shell_quote(a);
    command += " >" + shell_quote(log.string()) + " 2>&1";
    return run_tool(command).exit_code == 0;
}

}  // namespace orvi::testing
