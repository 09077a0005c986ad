#include "platform/process.hpp"

#include <pthread.h>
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

}  // namespace orvi::platform
