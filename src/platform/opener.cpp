#include "platform/detail/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/detail/process.hpp"

extern char** environ;

namespace orvi::platform {

namespace {

// Waits for `pid` on its own thread; see XdgOpener.
void watch_exit(pid_t pid, std::string program, std::chrono::milliseconds limit, XdgOpener::Report report) {
    set_current_thread_name("orvi-opener");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            if (report) report(program + " did not finish within " + std::to_string(limit.count()) + " ms");
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (report) report(program + " failed with code " + std::to_string(code));
}

}  // namespace

Status XdgOpener::open(const std::string& target) {
    if (target.empty() || target.front() == '-') return fail("refusing to open a target that begins with \"-\"");
    std::vector<char*> argv{program_.data(), const_cast<char*>(target.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The sockets of the windows' channels and every other descriptor stay with this process.
    add_close_inherited_descriptors(&actions);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(program_ + " could not be started: " + std::strerror(rc));
    try {
        std::thread(watch_exit, pid, program_, wait_limit_, report_).detach();
    } catch (const std::system_error&) {
        // No thread for a watcher: the target opened all the same; the finished process stays
        // unreaped until this one ends.
    }
    return {};
}

}  // namespace orvi::platform
