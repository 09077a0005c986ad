#include "platform/detail/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <system_error>

#include "base/files.hpp"

namespace orvi::platform {

std::uint32_t CurrentProcess::process_id() const { return static_cast<std::uint32_t>(::getpid()); }

Result<std::filesystem::path> CurrentProcess::executable_path() const {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(files::os_error_text(ec));
    return path;
}

void set_current_thread_name(const char* name) {
    char short_name[16] = {};
    for (std::size_t i = 0; name[i] != '\0' && i < sizeof short_name - 1; ++i) short_name[i] = name[i];
    pthread_setname_np(pthread_self(), short_name);
}

namespace {

// The highest descriptor number to walk when the kernel has no close_range.
int descriptor_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1 << 20)
        return 1 << 16;
    return static_cast<int>(limit.rlim_cur);
}

}  // namespace

int add_close_inherited_descriptors(posix_spawn_file_actions_t* actions) {
    return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

void close_inherited_descriptors_in_child() noexcept {
    if (::close_range(3, ~0U, 0) == 0) return;
    for (int fd = 3, end = descriptor_limit(); fd < end; ++fd) ::close(fd);
}

void mark_descriptors_close_on_exec() noexcept {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = 3, end = descriptor_limit(); fd < end; ++fd) set_close_on_exec(fd);
}

bool set_close_on_exec(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return false;
    return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace orvi::platform
