#include "platform/detail/desktop_windows.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace orvi::platform {

std::optional<std::filesystem::path> proc_executable(std::uint32_t process_id) {
    if (process_id == 0) return std::nullopt;
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(process_id) + "/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

Elevation proc_elevation(std::uint32_t process_id) {
    if (process_id == 0) return Elevation::Unknown;
    std::ifstream status("/proc/" + std::to_string(process_id) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0;
        unsigned long effective = 0;
        if (!(fields >> real >> effective)) return Elevation::Unknown;
        return effective == 0 ? Elevation::Elevated : Elevation::NotElevated;
    }
    return Elevation::Unknown;
}

}  // namespace orvi::platform
