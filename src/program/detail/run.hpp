// The process entry and the application build. `program_main` chooses between the crash
// supervisor and the application; `run` assembles the application on a window backend (the
// desktop one when there is a display and the entry brings it, else the headless one), runs
// the set-up sequence and the event loop, and answers the process's exit code once the
// shutdown path has run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace orvi::app {
class Application;
}
namespace orvi::platform {
class CredentialVault;
}

namespace orvi::program {

struct RunOptions {
    // The process's arguments, program path first.
    std::vector<std::string> args;
    // Where the built front end lies; empty: ORVI_WEB_ROOT, else beside the executable.
    std::string web_root;
    // Gets the window addresses; they carry the windows' secrets.
    std::ostream* out = nullptr;
    // Called once on the event loop's thread after set-up (for tests of the whole assembly).
    std::function<void(app::Application&)> on_ready;
    // The microphones; none: the machine's (PortAudio).
    std::shared_ptr<platform::CaptureHost> capture_host;
    // Runs on the stopping thread once a recording's audio is finished, before it is handed over
    // (for tests of the whole assembly).
    std::function<void(const std::string& id)> before_recording_handover;
    // The desktop the text is inserted into; none: the X11 display's (or unavailable).
    std::optional<platform::InsertionDesktop> insertion_desktop;
    // Plays the audio cues; none: the default output device (PortAudio).
    std::shared_ptr<platform::SoundPlayer> sound_player;
    // Makes the desktop backend; none: always headless.
    shell::DesktopBackendFactory desktop_backend;
    // Ends the process when the exit path overruns its limits; none: std::_Exit with the code.
    std::function<void(int code)> end_process;
    // The exit's time limit also bounds what follows `run` (the entry returns to end the process).
    bool bound_process_end = false;
};

// Keeps the headless backend although a display is there.
inline constexpr std::string_view kHeadlessSwitch = "--headless";

// The arguments a restart after a crash starts the program with: its mode (the headless switch),
// nothing of what the start asked for once.
std::vector<std::string> crash_restart_arguments(const std::vector<std::string>& own_args);

int run(platform::Platform& platform, const RunOptions& options);

class ProgramFlowHost;
// The managed states `run` registers before the runtime starts, in a fixed order: the flow, its
// host and the account, the text actions, the insertion, the recordings, the credentials, the
// pages' fetches and file dialogs, the audio cues and (for copies loaded directly) the updater.
// Answers the flow's host, which the commands and the exit path reach.
std::shared_ptr<ProgramFlowHost> manage_program_states(app::Application& app, const RunOptions& options,
                                                       shell::Backend& backend,
                                                       const platform::InsertionDesktop& insertion_desktop,
                                                       platform::CredentialVault& vault);

// Every command the program answers: the command areas' table and the dictation's groups.
std::vector<commands::CommandEntry> program_command_table(std::shared_ptr<dictation_flow::FlowHost> host);

// argv as the process got it. Never returns to a caller that expects more work: its answer is
// the process's exit code.
int program_main(int argc, char** argv, shell::DesktopBackendFactory desktop_backend = {});

}  // namespace orvi::program
