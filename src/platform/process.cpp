#include "platform/process.hpp"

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

}  // namespace orvi::platform
