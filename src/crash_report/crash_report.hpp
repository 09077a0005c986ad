// Crash reports and the crash supervisor.
//
// Crash handler: signal handlers for the fatal signals, on an alternate stack, append one JSON
// line to crash-reports.ndjson (local application folder) with raw writes from a fixed
// 4096-byte buffer, then let the default action end the process with the signal.
//
// Supervisor: a second process of the same executable ("--crash-supervisor <pid>", then the
// arguments a restart keeps), detached from the application, watches it through a pidfd. It cannot read a non-child's exit code, so
// it decides from the stop marker (an orderly exit writes it first) and from the crash records
// of that process: a recorded crash is restarted after 4 s, at most 5 times within 600000 ms.
// The budget is kept in supervisor-state.json beside the crash file, so it holds from one
// generation of supervisors to the next. A copy it starts again writes its standard output and
// error to restarted-output.log beside the crash file (appended), where its window addresses stay
// findable; a start that is not such a copy removes that file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace orvi::crash_report {

inline constexpr const char* kCrashReportFile = "crash-reports.ndjson";
inline constexpr const char* kStopMarkerFile = "supervisor-stop.marker";
inline constexpr const char* kSupervisorStateFile = "supervisor-state.json";
inline constexpr const char* kRelaunchOutputFile = "restarted-output.log";
inline constexpr std::size_t kRecordBufferBytes = 4096;
inline constexpr std::uint64_t kRestartWindowMs = 600000;
inline constexpr std::uint32_t kRestartBudget = 5;

// Records the crash-report path when one is given and none is recorded yet (the first wins);
// once per process, takes the image base and installs the handlers.
void install_crash_handler(const std::optional<std::filesystem::path>& report_path);
std::optional<std::filesystem::path> crash_report_path();
// The marker beside the crash file; nothing without a recorded crash-report path.
std::optional<std::filesystem::path> supervisor_stop_marker_path();
// Writes the single byte "1" to the marker; errors are ignored.
void write_supervisor_stop_marker();

// The exception code that a fatal signal stands for, and its name ("unknown" for others).
std::uint32_t exception_code_for_signal(int signal, int si_code);
const char* exception_code_name(std::uint32_t code);

// What one crash record says.
struct CrashFacts {
    std::uint64_t at_ms = 0;
    std::uint32_t pid = 0;
    std::uint32_t code = 0;
    std::uint64_t address = 0;
    // The module holding the address, when the address is not below the image base.
    bool has_module = false;
    const char* module = nullptr;  // file name; null: "unknown"
    std::uint64_t rva = 0;
    const std::uint64_t* parameters = nullptr;
    std::size_t parameter_count = 0;
    std::uint64_t thread = 0;
    struct Frame {
        bool self = false;
        std::uint64_t offset_or_address = 0;
        const char* module = nullptr;
    };
    const Frame* frames = nullptr;
    std::size_t frame_count = 0;
};

// Formats the record into `buffer` without allocating (text past the end is cut); answers the
// bytes written, the final "\n" included when it fits.
std::size_t format_exception_record(char* buffer, std::size_t capacity, const CrashFacts& facts);
// {"kind":"restarting"|"restart_abandoned","at_ms":…,"exit_code":"0x…"[,"attempt":n]}
std::string format_supervisor_record(bool restarting, std::uint64_t at_ms, std::uint32_t exit_code,
                                     std::uint32_t attempt);

// Appends one line to the crash file with one write; errors are ignored.
void append_crash_line(const std::filesystem::path& file, std::string_view line);

// The rule for starting a supervisor: an installed copy (an executable in a bin folder of
// /usr, /usr/local, /opt/*, ~/.local) always; any other only once a crash was recorded.
bool is_installed_copy(const std::filesystem::path& executable, const std::optional<std::string>& home);

// Starts a detached process (own session, no terminal, standard input on /dev/null) from an
// argument list; its standard output and error go to `output` (appended, created 0600), or to
// /dev/null when none is given or it cannot be opened. Error: "could not start {program}: {reason}".
Result<std::uint32_t> spawn_process(const std::vector<std::string>& argv, const std::filesystem::path& output = {});

// The file a copy started again after a crash writes its output to, in the local folder.
std::filesystem::path relaunch_output_path(const std::filesystem::path& local_folder);
// Whether this process's standard output is that file (the supervisor started it again).
bool writes_relaunch_output(const std::filesystem::path& local_folder);
// A start the supervisor did not make removes the file an earlier restarted copy wrote, so that
// it is there only while its copy may still run.
void forget_relaunch_output(const std::filesystem::path& local_folder);

// Resolves the crash path, installs it, and starts the supervisor when the rule says so; a
// failed start is logged as a warning. `keep` are the arguments a restart after a crash starts
// the program with (its mode). Error: the local folder cannot be resolved.
Status start_crash_reporting(platform::Platform& platform, const std::vector<std::string>& keep = {});

// The restart budget as the supervisor keeps it.
struct RestartBudget {
    std::optional<std::uint64_t> window_start_ms;
    std::uint32_t count = 0;
};
Result<RestartBudget> read_restart_budget(const std::filesystem::path& file);
Status write_restart_budget(const std::filesystem::path& file, const RestartBudget& budget);

// One decision after a crash at `now_ms`: answers the new attempt number (1 to 5), or nothing
// when the budget is spent. Opens a new window when none is open or the last began more than
// 600000 ms ago.
std::optional<std::uint32_t> take_restart(RestartBudget& budget, std::uint64_t now_ms);

// The crash code recorded for `pid` since `since_ms`, if any.
std::optional<std::uint32_t> recorded_crash(const std::filesystem::path& report_file, std::uint32_t pid,
                                            std::uint64_t since_ms);

struct SupervisorOptions {
    std::chrono::milliseconds restart_delay{4000};
    // The program started again; empty: this executable with `keep`.
    std::vector<std::string> relaunch;
    // The arguments the restarted program keeps (those after the process id).
    std::vector<std::string> keep;
};

// The whole supervisor mode; answers its exit code: 0 (done), 2 (the process could not be
// opened), 3 (its end could not be observed).
int crash_supervisor(platform::Platform& platform, std::uint32_t pid, const SupervisorOptions& options = {});
// `keep`: the arguments after the process id.
[[noreturn]] void run_crash_supervisor(platform::Platform& platform, std::uint32_t pid,
                                       const std::vector<std::string>& keep = {});

}  // namespace orvi::crash_report
