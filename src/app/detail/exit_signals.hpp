// The orderly exit on SIGINT, SIGTERM and SIGHUP: their handler (installed once per process,
// whichever thread the kernel picks) writes to a pipe, and a watcher thread ends the event loop
// through the loop itself, so that a signal that comes before the loop runs ends it as soon as
// it starts. Once a signal asked for the exit, the loop has a time limit to get there.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/detail/shutdown.hpp"
#include "shell/shell.hpp"

namespace orvi::app {

// Installs the handler and unblocks the signals (a second call does nothing).
void catch_exit_signals();
// The signals' earlier actions again (the crash supervisor ends on them as any process does).
void release_exit_signals();
// Whether the handler is installed.
bool exit_signals_caught();

// Reads the signals' pipe for one event loop.
class ExitSignals {
public:
    ExitSignals(shell::Shell& shell, std::function<void(int)> end_process);
    ~ExitSignals();
    ExitSignals(const ExitSignals&) = delete;
    ExitSignals& operator=(const ExitSignals&) = delete;

    // The event loop has returned: the exit path's own watch takes over.
    void loop_ended();

private:
    void watch();

    shell::Shell& shell_;
    std::function<void(int)> end_process_;
    std::mutex mutex_;
    bool loop_ended_ = false;
    std::optional<ExitWatch> backstop_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace orvi::app
