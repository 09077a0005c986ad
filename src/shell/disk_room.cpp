#include "shell/detail/disk_room.hpp"

#include <sys/statvfs.h>

#include <system_error>

namespace orvi::shell {

std::optional<std::uint64_t> disk_room_bytes(const std::filesystem::path& folder) {
    std::filesystem::path at = folder.empty() ? std::filesystem::path("/") : folder;
    for (int depth = 0; depth < 64; ++depth) {
        struct statvfs info {};
        if (::statvfs(at.c_str(), &info) == 0) {
            return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
        }
        if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
        at = at.parent_path();
    }
    return std::nullopt;
}

bool DiskEpisodes::reading(std::uint64_t room_bytes) {
    if (full_) {
        if (room_bytes >= kRoomAgainBytes) full_ = false;
        return false;
    }
    if (room_bytes >= kDiskFullBelowBytes) return false;
    full_ = true;
    return true;
}

}  // namespace orvi::shell
