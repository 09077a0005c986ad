// The free room on the disk that holds a folder, and the full-disk episodes it goes through.
//
//   room >= kRoomAgainBytes  --(room < kDiskFullBelowBytes)-->  full   (the episode starts: told once)
//   full                     --(room >= kRoomAgainBytes)---->   room   (the next filling is a new episode)
//
// Between the two marks a disk keeps the state it had, so a disk hovering at its last few
// kilobytes is one episode, not one per write that frees or takes a block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace orvi::shell {

// Less free room than this: the disk is full (a web engine's caches, the database's journal
// and a dictation's audio each need more).
inline constexpr std::uint64_t kDiskFullBelowBytes = 1024 * 1024;
// This much free room again ends an episode.
inline constexpr std::uint64_t kRoomAgainBytes = 4 * 1024 * 1024;

// The bytes an unprivileged writer may still use on the disk of `folder` (or of its nearest
// existing parent); none when not even the root can be asked.
std::optional<std::uint64_t> disk_room_bytes(const std::filesystem::path& folder);

class DiskEpisodes {
public:
    // Takes a reading of the free room; true when it starts a full-disk episode.
    bool reading(std::uint64_t room_bytes);
    bool full() const { return full_; }

private:
    bool full_ = false;
};

}  // namespace orvi::shell
