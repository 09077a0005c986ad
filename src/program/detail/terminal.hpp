// What the program prints in its terminal: the usage and version answers, the one line of a
// later start that handed its arguments over, and the window addresses of the running program.
//
// WindowAddresses states: Holding (start-up: window lines are kept) → Released (every line is
// printed as it comes). Release happens at the first application window, or when the start asked
// for none. On release the application window's address is printed first, on its own line, then
// the other windows, then the closing hint.
#pragma once

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace orvi::program {

enum class InfoSwitch { None, Help, Version };

// "--help"/"-h" or "--version"/"-V" among the arguments (program path excluded); the first wins.
InfoSwitch find_info_switch(const std::vector<std::string>& own_args);
std::string usage_text();
std::string version_text();

// The line a later start prints once the running program has taken its arguments.
std::string handed_over_line(const std::vector<std::string>& own_args);

// The line after it when the running program was started again after a crash: where its output
// (a headless copy's window addresses) is.
std::string restarted_copy_line(const std::string& output_file);

// One line on `out` (none: dropped), flushed at once.
void print_line(std::ostream* out, const std::string& line);

class WindowAddresses {
public:
    WindowAddresses(std::ostream* out, std::string version) : out_(out), version_(std::move(version)) {}

    // Any thread.
    void announce(const shell::WindowInfo& info);
    // Prints what is held; `background` says no application window is coming.
    void release(bool background);

private:
    void release_locked(bool background);

    std::ostream* out_;
    std::string version_;
    std::mutex mutex_;
    bool released_ = false;
    std::optional<std::string> application_;
    std::vector<std::string> held_;
};

}  // namespace orvi::program
