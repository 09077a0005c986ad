/*
 * Turns a fatal signal into one JSON line and lets a second process decide from that line whether
 * to start the program again. start_crash_reporting fixes the report path, installs the handler
 * and spawns the supervisor; crash_signal_handler fills a CrashFacts and formats it with Writer.
 * After the watched process ends, crash_supervisor looks for the stop marker, then for a matching
 * record through recorded_crash, and charges the restart to the budget before it relaunches. The
 * processes share nothing but files in the local folder. Within a process, the handler reads
 * globals that must be set before a signal arrives.
 */
#include "crash_report/crash_report.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "base/ignore_result.hpp"
#include "base/json.hpp"
#include "diagnostics/diagnostics.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace orvi::crash_report {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPathCapacity = 4096;
constexpr std::size_t kMaxParameters = 15;
constexpr std::size_t kMaxFrames = 32;
// Span above the image base, 512 MiB, within which a stack frame is taken to belong to the
// program's own image.
constexpr std::uint64_t kSelfRange = 0x20000000;

// Set once, then only read (also from the signal handler).
char g_report_path[kPathCapacity] = {};
// While this is false the handler writes no record, and the marker functions have no folder to
// work in.
std::atomic<bool> g_path_set{false};
std::atomic<bool> g_installed{false};
// Zero means the base is unknown; the handler then records neither a module nor offsets, just
// absolute addresses.
std::uintptr_t g_image_base = 0;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Appends into a fixed buffer without allocating; output past the end is dropped.
struct Writer {
    char* out;
    std::size_t cap;
    std::size_t len = 0;

    void put(char c) {
        // `len` never passes `cap`, so it is also the number of valid bytes to write out.
        if (len < cap) out[len++] = c;
    }
    void raw(const char* s) {
        while (*s) put(*s++);
    }
    // Digits come out lowest first and are then put in reverse: 120 is stored as '0', '2', '1'.
    // The do-while makes 0 print as "0", and the 20 digits of the largest 64-bit value fit in
    // `tmp`.
    void dec(std::uint64_t v) {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) put(tmp[--n]);
    }
    // A quoted JSON string in lowercase without leading zeros, for example "0xc0000005".
    // recorded_crash relies on the 0x prefix when it reads the code back.
    void hex(std::uint64_t v) {
        put('"');
        raw("0x");
        char tmp[20];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        } while (v != 0);
        while (n > 0) put(tmp[--n]);
        put('"');
    }
    void text(const char* s) {
        put('"');
        for (; s && *s; ++s) {
            auto c = static_cast<unsigned char>(*s);
            if (c == '"' || c == '\\') {
                put('\\');
                put(static_cast<char>(c));
            } else if (c < 0x20 || c > 0x7E) {
                put('?');
            } else {
                put(static_cast<char>(c));
            }
        }
        put('"');
    }
    // Writes the name unescaped, so it must be a literal without quotes or backslashes.
    void key(const char* k) {
        put('"');
        raw(k);
        raw("\":");
    }
};

// Answers a pointer into `path`, not a copy: it lives only as long as the argument does.
const char* base_name(const char* path) {
    if (path == nullptr) return nullptr;
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Nanoseconds are cut, not rounded: 5 s and 250999999 ns give 5250. The wall clock can be set
// back, which take_restart has to allow for.
std::uint64_t unix_ms_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// Takes the interrupted program counter from the saved registers. On other architectures, or
// without a context, the answer is 0, and the record then has no module fields.
std::uint64_t fault_instruction(void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    if (uc == nullptr) return 0;
#if defined(__x86_64__)
    return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uint64_t>(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

// 1 for a write access, 0 for a read, as the access-violation information word says.
std::uint64_t write_flag(void* context) {
#if defined(__x86_64__)
    auto* uc = static_cast<ucontext_t*>(context);
    // Bit 1 of the x86-64 page-fault error code is set when the access was a write.
    if (uc != nullptr && (uc->uc_mcontext.gregs[REG_ERR] & 0x2) != 0) return 1;
#else
    (void)context;
#endif
    return 0;
}

void write_all(const char* path, const char* data, std::size_t size) {
    // O_APPEND places each write at the current end of the file, so the crashing process and a
    // supervisor can add lines without overwriting one another. Mode 0600 applies only when the
    // file is created here.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t written = ::write(fd, data, size);
    ignore_result(written, "a crash handler has nowhere to report a short write");
    ::close(fd);
}

void crash_signal_handler(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    // Static, so that the record does not take 4096 bytes of the small alternate stack.
    static char buffer[kRecordBufferBytes];
    CrashFacts facts;
    facts.at_ms = unix_ms_now();
    facts.pid = static_cast<std::uint32_t>(getpid());
    facts.code = exception_code_for_signal(sig, info ? info->si_code : 0);
    facts.address = fault_instruction(context);
    Dl_info dl{};
    if (facts.address >= g_image_base && g_image_base != 0) {
        facts.has_module = true;
        if (dladdr(reinterpret_cast<void*>(facts.address), &dl) != 0) facts.module = base_name(dl.dli_fname);
        // An offset from the image base stays comparable between runs although the load address
        // changes.
        facts.rva = facts.address - g_image_base;
    }
    std::uint64_t parameters[kMaxParameters] = {};
    std::size_t count = 0;
    // abort() comes here too: it raises SIGABRT with a negative si_code, so its record has the
    // single parameter 0.
    if (info != nullptr && info->si_code <= 0) {
        // Sent by another process: no faulting access to describe.
        parameters[count++] = 0;
    } else if (sig == SIGSEGV || sig == SIGBUS) {
        // Order matters to a reader of the record: first the kind of access, then the address. A
        // write to 0x10 on x86-64 gives 1 and 0x10.
        parameters[count++] = write_flag(context);
        parameters[count++] = info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    } else {
        parameters[count++] = info ? static_cast<std::uint64_t>(static_cast<std::uint32_t>(info->si_code)) : 0;
    }
    facts.parameters = parameters;
    facts.parameter_count = count;
    facts.thread = static_cast<std::uint64_t>(syscall(SYS_gettid));

    void* addresses[kMaxFrames];
    // The trace begins inside this handler; the interrupted code follows after the handler's own
    // frames.
    const int depth = backtrace(addresses, static_cast<int>(kMaxFrames));
    CrashFacts::Frame frames[kMaxFrames];
    for (int i = 0; i < depth; ++i) {
        auto a = reinterpret_cast<std::uintptr_t>(addresses[i]);
        // With the base at 0x500000, a return address of 0x502340 is recorded as self with offset
        // 0x2340. Addresses outside the span keep their absolute value and a module name.
        if (g_image_base != 0 && a >= g_image_base && a < g_image_base + kSelfRange) {
            frames[i] = {true, a - g_image_base, nullptr};
        } else {
            Dl_info frame_info{};
            const char* module = dladdr(addresses[i], &frame_info) != 0 ? base_name(frame_info.dli_fname) : nullptr;
            frames[i] = {false, a, module};
        }
    }
    facts.frames = frames;
    facts.frame_count = depth > 0 ? static_cast<std::size_t>(depth) : 0;

    const std::size_t size = format_exception_record(buffer, sizeof buffer, facts);
    if (g_path_set.load()) write_all(g_report_path, buffer, size);

    // The default action ends the process with the signal once this handler returns.
    signal(sig, SIG_DFL);
    // The signal is blocked while its handler runs, so this one stays pending until the return.
    // Without it, a signal sent by kill would be swallowed, because no faulting instruction runs
    // again.
    raise(sig);
    errno = saved_errno;
}

// Called both by install_crash_handler and by the supervisor. A path longer than 4095 bytes is
// dropped without claiming the slot, so a later, shorter one can still be recorded.
void record_path(const fs::path& path) {
    const std::string text = path.string();
    if (text.size() + 1 > kPathCapacity) return;
    bool expected = false;
    if (!g_path_set.compare_exchange_strong(expected, true)) return;
    std::memcpy(g_report_path, text.c_str(), text.size() + 1);
}

Result<fs::path> report_file(const platform::KnownFolders& folders) {
    ORVI_TRY(auto folder, platform::app_folder(folders, platform::KnownFolder::LocalAppData));
    return folder / kCrashReportFile;
}

}  // namespace

// The numbers are Windows exception codes. All of them, the default included, are at least
// 0xC0000000, which crash_supervisor requires before it restarts anything.
std::uint32_t exception_code_for_signal(int signal, int si_code) {
    switch (signal) {
        case SIGSEGV: return 0xC0000005;
        case SIGBUS: return 0xC0000006;
        case SIGILL: return 0xC000001D;
        case SIGFPE:
            // SIGFPE also covers integer faults: dividing an int by zero arrives as FPE_INTDIV and
            // becomes 0xC0000094.
            switch (si_code) {
                case FPE_INTDIV: return 0xC0000094;
                case FPE_INTOVF: return 0xC0000095;
                case FPE_FLTDIV: return 0xC000008E;
                case FPE_FLTOVF: return 0xC0000091;
                case FPE_FLTUND: return 0xC0000093;
                default: return 0xC0000090;
            }
        // abort(): the fail-fast end of a broken invariant.
        case SIGABRT: return 0xC0000409;
        default: return 0xC0000025;
    }
}

// Answers string literals, so the signal handler can use the name without allocating. The table
// holds more codes than exception_code_for_signal produces.
const char* exception_code_name(std::uint32_t code) {
    switch (code) {
        case 0xC0000005: return "access_violation";
        case 0xC0000006: return "in_page_error";
        case 0xC000001D: return "illegal_instruction";
        case 0xC0000025: return "noncontinuable_exception";
        case 0xC000008E: return "float_divide_by_zero";
        case 0xC0000090: return "float_invalid_operation";
        case 0xC0000091: return "float_overflow";
        case 0xC0000092: return "float_stack_check";
        case 0xC0000093: return "float_underflow";
        case 0xC0000094: return "int_divide_by_zero";
        case 0xC0000095: return "int_overflow";
        case 0xC0000096: return "privileged_instruction";
        case 0xC00000FD: return "stack_overflow";
        case 0xC0000374: return "heap_corruption";
        case 0xC0000409: return "stack_buffer_overrun";
        default: return "unknown";
    }
}

std::size_t format_exception_record(char* buffer, std::size_t capacity, const CrashFacts& f) {
    Writer w{buffer, capacity};
    w.raw("{");
    w.key("kind");
    w.text("unhandled_exception");
    w.raw(",");
    w.key("at_ms");
    w.dec(f.at_ms);
    w.raw(",");
    w.key("pid");
    w.dec(f.pid);
    w.raw(",");
    w.key("code");
    w.hex(f.code);
    w.raw(",");
    w.key("code_name");
    w.text(exception_code_name(f.code));
    w.raw(",");
    w.key("exception_address");
    w.hex(f.address);
    if (f.has_module) {
        w.raw(",");
        w.key("exception_module");
        w.text(f.module ? f.module : "unknown");
        w.raw(",");
        w.key("exception_rva");
        w.hex(f.rva);
    }
    w.raw(",");
    w.key("parameters");
    w.raw("[");
    // Caps the count at the size of the handler's array, whatever the caller passes in.
    const std::size_t count = f.parameter_count < kMaxParameters ? f.parameter_count : kMaxParameters;
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
        // The first parameter is always written, later ones only when not zero. A read at address
        // 0 gives ["0x0"], a write at address 0 ["0x1"], a write at 0x10 ["0x1","0x10"].
        if (i > 0 && f.parameters[i] == 0) continue;
        if (!first) w.put(',');
        w.hex(f.parameters[i]);
        first = false;
    }
    w.raw("],");
    w.key("thread");
    w.dec(f.thread);
    w.raw(",");
    w.key("frames");
    w.raw("[");
    const std::size_t frames = f.frame_count < kMaxFrames ? f.frame_count : kMaxFrames;
    for (std::size_t i = 0; i < frames; ++i) {
        if (i > 0) w.put(',');
        const auto& frame = f.frames[i];
        if (frame.self) {
            w.raw("{");
            w.key("self");
            w.hex(frame.offset_or_address);
            w.raw("}");
        } else {
            w.raw("{");
            w.key("module");
            w.text(frame.module ? frame.module : "unknown");
            w.raw(",");
            w.key("address");
            w.hex(frame.offset_or_address);
            w.raw("}");
        }
    }
    // The newline ends the record: recorded_crash reads the file line by line and parses each line
    // by itself.
    w.raw("]}\n");
    return w.len;
}

// Neither kind equals "unhandled_exception", so recorded_crash passes over these lines although
// they stand in the same file.
std::string format_supervisor_record(bool restarting, std::uint64_t at_ms, std::uint32_t exit_code,
                                     std::uint32_t attempt) {
    char buffer[kRecordBufferBytes];
    Writer w{buffer, sizeof buffer};
    w.raw("{");
    w.key("kind");
    w.text(restarting ? "restarting" : "restart_abandoned");
    w.raw(",");
    w.key("at_ms");
    w.dec(at_ms);
    w.raw(",");
    w.key("exit_code");
    w.hex(exit_code);
    if (restarting) {
        w.raw(",");
        w.key("attempt");
        w.dec(attempt);
    }
    w.raw("}\n");
    return std::string(buffer, w.len);
}

void append_crash_line(const fs::path& file, std::string_view line) {
    write_all(file.c_str(), line.data(), line.size());
}

void install_crash_handler(const std::optional<fs::path>& report_path) {
    // Stands before the once-only check, so a first call without a path can be followed by one
    // that supplies it.
    if (report_path) record_path(*report_path);
    if (g_installed.exchange(true)) return;
    Dl_info self{};
    // Looks up this function's own address to learn where the image that contains this code was
    // loaded.
    if (dladdr(reinterpret_cast<void*>(&install_crash_handler), &self) != 0) {
        g_image_base = reinterpret_cast<std::uintptr_t>(self.dli_fbase);
    }
    // The first backtrace loads the unwinder; do it now rather than inside a handler.
    void* warm[1];
    ignore_result(backtrace(warm, 1), "called only to load the unwinder");

    // After a stack overflow the normal stack has no room left for a handler. The memory must
    // outlive this call, hence static; sigaltstack registers it for the calling thread.
    static char alternate_stack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = crash_signal_handler;
    // SA_SIGINFO passes the siginfo and register context that the handler reads; SA_ONSTACK moves
    // it to the alternate stack.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals) sigaction(sig, &action, nullptr);
}

std::optional<fs::path> crash_report_path() {
    if (!g_path_set.load()) return std::nullopt;
    return fs::path(g_report_path);
}

std::optional<fs::path> supervisor_stop_marker_path() {
    auto path = crash_report_path();
    if (!path) return std::nullopt;
    return path->parent_path() / kStopMarkerFile;
}

// Must be called before an orderly exit ends the process, since the supervisor looks for the
// marker as soon as the process is gone. Only the file's existence counts there, not its content.
void write_supervisor_stop_marker() {
    auto marker = supervisor_stop_marker_path();
    if (!marker) return;
    int fd = ::open(marker->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t written = ::write(fd, "1", 1);
    ignore_result(written, "a crash handler has nowhere to report a short write");
    ::close(fd);
}

// Compares path text without resolving links. /usr/bin/app and /opt/tool/bin/app count as
// installed, /opt/bin/app does not, because its prefix is /opt itself. Without a home, or with an
// empty one, the .local case is left out.
bool is_installed_copy(const fs::path& executable, const std::optional<std::string>& home) {
    const fs::path bin = executable.parent_path();
    if (bin.filename() != "bin") return false;
    const fs::path prefix = bin.parent_path();
    if (prefix == "/usr" || prefix == "/usr/local") return true;
    if (prefix.parent_path() == "/opt" && !prefix.filename().empty()) return true;
    if (home && !home->empty() && prefix == fs::path(*home) / ".local") return true;
    return false;
}

// The first argument must be a path to the program, as posix_spawn does not search PATH.
Result<std::uint32_t> spawn_process(const std::vector<std::string>& argv, const fs::path& output) {
    if (argv.empty()) return fail(std::string("could not start a process: no program given"));
    std::vector<char*> args;
    // The pointers borrow from `argv`, which must stay unchanged until posix_spawn returns.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Opened here, so that a file that cannot be opened leaves the output on /dev/null.
    const int out = output.empty() ? -1 : ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (int fd : {1, 2}) {
        if (out >= 0) {
            // The duplicates on 1 and 2 lose the close-on-exec flag, while `out` itself closes
            // when the new program starts.
            posix_spawn_file_actions_adddup2(&actions, out, fd);
        } else {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
        }
    }
    // File actions run in the order they were added, so this has to come after the dup2 steps that
    // still need `out`.
    platform::add_close_inherited_descriptors(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals survive an exec. An empty mask and default actions keep the
    // child from inheriting this process's settings.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv.front().c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (out >= 0) ::close(out);
    // posix_spawn returns the error number itself and does not report through errno.
    if (rc != 0) return fail("could not start " + argv.front() + ": " + std::strerror(rc));
    // Reaped here so that a child which ends first leaves no zombie behind.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return static_cast<std::uint32_t>(pid);
}

fs::path relaunch_output_path(const fs::path& local_folder) { return local_folder / kRelaunchOutputFile; }

// Compares device and inode, so it holds however the path is spelled. A missing file answers
// false.
bool writes_relaunch_output(const fs::path& local_folder) {
    struct stat file {};
    struct stat out {};
    if (::stat(relaunch_output_path(local_folder).c_str(), &file) != 0 || ::fstat(STDOUT_FILENO, &out) != 0)
        return false;
    return file.st_dev == out.st_dev && file.st_ino == out.st_ino;
}

void forget_relaunch_output(const fs::path& local_folder) {
    // A restarted copy keeps the file, because its own output is still going there.
    if (writes_relaunch_output(local_folder)) return;
    std::error_code ignored;
    fs::remove(relaunch_output_path(local_folder), ignored);
}

Status start_crash_reporting(platform::Platform& platform, const std::vector<std::string>& keep) {
    ORVI_TRY(auto file, report_file(platform.folders));
    std::error_code ec;
    // The handler's open creates the file but no folders, so the folder must exist beforehand.
    fs::create_directories(file.parent_path(), ec);
    install_crash_handler(file);
    // A marker that no supervisor consumed (an exit while none ran) would pass this process's
    // crash off as an orderly exit.
    fs::remove(file.parent_path() / kStopMarkerFile, ec);
    auto exe = platform.process.executable_path();
    // Without the executable's path no supervisor can be started; the crash handler stays
    // installed all the same.
    if (!exe) return {};
    const bool installed = is_installed_copy(*exe, platform.env.get("HOME"));
    // A copy that is not installed gets a supervisor only if the crash file is already there, so
    // its first crash is recorded but not followed by a restart.
    if (!installed && !fs::exists(file, ec)) return {};
    std::vector<std::string> argv{exe->string(), "--crash-supervisor", std::to_string(platform.process.process_id())};
    argv.insert(argv.end(), keep.begin(), keep.end());
    auto started = spawn_process(argv);
    if (!started) {
        diagnostics::log_event(diagnostics::LogCategory::Startup, diagnostics::LogLevel::Warn, "crash_watchdog",
                               "crash watchdog could not be started: " + started.error(),
                               diagnostics::FrontendFields{"watchdog"});
    }
    return {};
}

// --- Supervisor -------------------------------------------------------------------------------

Result<RestartBudget> read_restart_budget(const fs::path& file) {
    // No file means no restart was counted yet. A file that cannot be parsed is an error, which
    // crash_supervisor replaces with a fresh budget.
    std::error_code ec;
    if (!fs::exists(file, ec)) return RestartBudget{};
    ORVI_TRY(auto text, files::read_file(file));
    ORVI_TRY(auto doc, json::parse(text));
    if (!doc.is_object()) return fail(std::string("supervisor state is not an object"));
    RestartBudget budget;
    // A field that is absent or of another type keeps its default and does not fail the read.
    if (auto it = doc.find("windowStartMs"); it != doc.end() && it->is_number_unsigned()) {
        budget.window_start_ms = it->template get<std::uint64_t>();
    }
    if (auto it = doc.find("count"); it != doc.end() && it->is_number_unsigned()) {
        budget.count = std::min<std::uint32_t>(it->template get<std::uint32_t>(), kRestartBudget);
    }
    return budget;
}

Status write_restart_budget(const fs::path& file, const RestartBudget& budget) {
    Json doc = Json::object();
    doc["count"] = budget.count;
    if (budget.window_start_ms) doc["windowStartMs"] = *budget.window_start_ms;
    return files::write_atomic(file, doc.dump());
}

// The window is fixed from its first crash and does not slide. If it began at 1000000, a crash at
// 1600000 still belongs to it and one at 1600001 opens a new one. A clock set back before the
// start also opens a new window, which keeps the unsigned subtraction from wrapping around.
std::optional<std::uint32_t> take_restart(RestartBudget& budget, std::uint64_t now_ms) {
    if (!budget.window_start_ms || now_ms < *budget.window_start_ms ||
        now_ms - *budget.window_start_ms > kRestartWindowMs) {
        budget.window_start_ms = now_ms;
        budget.count = 0;
    }
    // A spent budget is left as it is: the sixth crash in a window gets no attempt, and `count`
    // stays 5.
    if (budget.count >= kRestartBudget) return std::nullopt;
    return ++budget.count;
}

// Scans the whole file and keeps the last match. Lines that do not parse are skipped, and a
// missing file gives no code.
std::optional<std::uint32_t> recorded_crash(const fs::path& report_file, std::uint32_t pid, std::uint64_t since_ms) {
    std::ifstream in(report_file, std::ios::binary);
    std::string line;
    std::optional<std::uint32_t> code;
    while (std::getline(in, line)) {
        auto record = json::parse(line);
        if (!record || !record->is_object()) continue;
        const Json& r = *record;
        if (r.value("kind", "") != "unhandled_exception") continue;
        if (!r.contains("pid") || !r["pid"].is_number_unsigned() || r["pid"].get<std::uint64_t>() != pid) continue;
        // Process ids are reused; the time limit keeps an older process's record from being taken
        // for this one's.
        if (!r.contains("at_ms") || !r["at_ms"].is_number_unsigned() || r["at_ms"].get<std::uint64_t>() < since_ms) {
            continue;
        }
        const std::string hex = r.value("code", "");
        if (!hex.starts_with("0x")) continue;
        code = static_cast<std::uint32_t>(std::strtoul(hex.c_str() + 2, nullptr, 16));
    }
    return code;
}

namespace {

// When the process began, in Unix milliseconds (0 when /proc cannot tell).
std::uint64_t process_start_ms(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself contain spaces and parentheses, as in "12 (my
    // (app)) S", so the last one is searched for, and the fields are counted from there.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    // Field 3 (state) is the first after the name; starttime is field 22.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
    }
    std::ifstream proc_stat("/proc/stat");
    std::string key;
    unsigned long long boot = 0;
    while (proc_stat >> key) {
        if (key == "btime") {
            proc_stat >> boot;
            break;
        }
    }
    if (boot == 0) return 0;
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return 0;
    // btime has whole seconds; allow that much slack.
    const std::uint64_t start = boot * 1000 + start_ticks * 1000 / static_cast<unsigned long long>(ticks);
    return start > 1000 ? start - 1000 : 0;
}

}  // namespace

int crash_supervisor(platform::Platform& platform, std::uint32_t pid, const SupervisorOptions& options) {
    auto file = report_file(platform.folders);
    if (!file) return 2;
    record_path(*file);
    // A pidfd can watch a process that is not a child and stays bound to that process even if its
    // number is reused.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) return 2;
    // Read before waiting, because /proc has no entry for the process once it is gone.
    const std::uint64_t since_ms = process_start_ms(pid);
    pollfd watch{pidfd, POLLIN, 0};
    int rc = 0;
    do {
        // The descriptor becomes readable when the process ends; there is no timeout, and only an
        // interrupted wait is repeated.
        rc = poll(&watch, 1, -1);
    } while (rc < 0 && errno == EINTR);
    ::close(pidfd);
    if (rc < 0) return 3;

    const fs::path marker = file->parent_path() / kStopMarkerFile;
    std::error_code ec;
    if (fs::exists(marker, ec)) {
        // Consumed here, so that it cannot hide a crash of a later process.
        fs::remove(marker, ec);
        return 0;
    }
    auto code = recorded_crash(*file, pid, since_ms);
    // An end without a record, such as one by SIGKILL, is not treated as a crash and starts
    // nothing.
    if (!code) return 0;
    if (!(*code == 0x4000000F || *code >= 0xC0000000u)) return 0;

    const fs::path state_file = file->parent_path() / kSupervisorStateFile;
    RestartBudget budget = read_restart_budget(state_file).value_or(RestartBudget{});
    auto attempt = take_restart(budget, unix_ms_now());
    // Saved before the relaunch, because the new copy may start its own supervisor, which reads
    // the count from this file.
    ignore_result(write_restart_budget(state_file, budget), "an unsaved budget counts this restart again next time");
    if (!attempt) {
        append_crash_line(*file, format_supervisor_record(false, unix_ms_now(), *code, 0));
        return 0;
    }
    std::this_thread::sleep_for(options.restart_delay);
    append_crash_line(*file, format_supervisor_record(true, unix_ms_now(), *code, *attempt));
    std::vector<std::string> relaunch = options.relaunch;
    // An explicit relaunch command is used as it stands; `keep` is added only when this executable
    // is started again.
    if (relaunch.empty()) {
        auto exe = platform.process.executable_path();
        if (!exe) return 0;
        relaunch = {exe->string()};
        relaunch.insert(relaunch.end(), options.keep.begin(), options.keep.end());
    }
    // No terminal is left to the new copy: what it prints (a headless copy's window addresses)
    // goes to a file in the local folder, which a later start names.
    ignore_result(spawn_process(relaunch, relaunch_output_path(file->parent_path())),
                  "the supervisor ends either way; a failed relaunch leaves the program closed");
    return 0;
}

// Runs with the default delay and an empty relaunch command, so it restarts this same executable
// with `keep`.
void run_crash_supervisor(platform::Platform& platform, std::uint32_t pid, const std::vector<std::string>& keep) {
    SupervisorOptions options;
    options.keep = keep;
    const int code = crash_supervisor(platform, pid, options);
    // Give the relaunch's reaper no chance to hold the process: end now.
    std::_Exit(code);
}

}  // namespace orvi::crash_report
