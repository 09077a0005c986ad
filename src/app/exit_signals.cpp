/*
 * Carries a signal from its handler to the event loop through a pipe. The handler only writes one
 * byte; a watcher thread polls that pipe beside a second one of its own, posts the exit to the
 * main thread and arms a time limit, which loop_ended takes away again. catch_exit_signals has to
 * run before an ExitSignals is built, because the constructor starts no watcher without the pipe.
 */
#include "app/detail/exit_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>

#include "platform/platform.hpp"

namespace orvi::app {

namespace {

constexpr int kExitSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Set once by `catch_exit_signals` (possibly before any constructor ran), then only read.
int g_exit_pipe[2] = {-1, -1};
std::atomic<bool> g_exit_signals_caught{false};
struct sigaction g_exit_signals_before[3];

// Runs in signal context, so it keeps to write, which is async-signal-safe, and puts errno back
// for the code it interrupted.
void on_exit_signal(int sig) {
    const int saved_errno = errno;
    const char byte = static_cast<char>(sig);
    // A full pipe already holds a request.
    if (g_exit_pipe[1] >= 0) (void)!::write(g_exit_pipe[1], &byte, 1);
    errno = saved_errno;
}

}  // namespace

ExitSignals::ExitSignals(shell::Shell& shell, std::function<void(int)> end_process)
    : shell_(shell), end_process_(std::move(end_process)) {
    if (g_exit_pipe[0] < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { watch(); });
}

ExitSignals::~ExitSignals() {
    // Without a thread the constructor opened no stop pipe, so there is nothing to close.
    if (!thread_.joinable()) return;
    const char byte = 0;
    (void)!::write(stop_[1], &byte, 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
}

void ExitSignals::loop_ended() {
    std::lock_guard<std::mutex> lk(mutex_);
    // Set under the same lock as the reset, so a signal read later cannot arm the limit again.
    loop_ended_ = true;
    backstop_.reset();
}

void ExitSignals::watch() {
    platform::set_current_thread_name("orvi-signals");
    pollfd fds[2] = {{g_exit_pipe[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (true) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at first, so that the destructor wins over a signal byte still unread.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        char bytes[16];
        if (::read(g_exit_pipe[0], bytes, sizeof bytes) <= 0) continue;
        // The posted task can run later than this iteration, so it captures the shell itself and
        // not this object.
        shell::Shell& shell = shell_;
        shell.post_to_main_thread([&shell] { shell.exit(0); });
        std::lock_guard<std::mutex> lk(mutex_);
        // A second signal posts another exit but keeps the first limit: signals at 0 s and 2 s
        // still give the loop until 3 s.
        if (!loop_ended_ && !backstop_) {
            backstop_.emplace(0, exit_limits::kEventLoop, end_process_);
            backstop_->begin("event_loop", exit_limits::kEventLoop);
        }
    }
}

void catch_exit_signals() {
    if (g_exit_signals_caught.exchange(true)) return;
    if (::pipe2(g_exit_pipe, O_CLOEXEC) == 0) {
        // Only the write end becomes non-blocking, so a full pipe cannot hang the handler; the
        // read end is read after poll reports data.
        const int flags = ::fcntl(g_exit_pipe[1], F_GETFL);
        if (flags >= 0) ::fcntl(g_exit_pipe[1], F_SETFL, flags | O_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kExitSignals) {
        sigaddset(&action.sa_mask, sig);
        sigaddset(&set, sig);
    }
    for (std::size_t i = 0; i < std::size(kExitSignals); ++i) {
        ::sigaction(kExitSignals[i], nullptr, &g_exit_signals_before[i]);
        // A signal the starter ignores stays ignored (nohup, a background job's SIGINT).
        if (g_exit_signals_before[i].sa_handler == SIG_IGN) continue;
        ::sigaction(kExitSignals[i], &action, nullptr);
    }
    // A starter that blocked them (an older copy that restarted itself) would keep them away.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void release_exit_signals() {
    if (!g_exit_signals_caught.exchange(false)) return;
    for (std::size_t i = 0; i < std::size(kExitSignals); ++i)
        ::sigaction(kExitSignals[i], &g_exit_signals_before[i], nullptr);
}

bool exit_signals_caught() { return g_exit_signals_caught.load(); }

}  // namespace orvi::app
