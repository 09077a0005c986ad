// A real full disk for one test: a tmpfs of a few pages mounted on a folder, a filler file that
// takes all but a given number of bytes, and the space given back on demand. Mounting needs the
// right to mount (root in the test sandbox); without it `mounted()` is false and the test skips.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace orvi::testing {

class SmallDisk {
public:
    SmallDisk(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            why_ = std::string("tmpfs cannot be mounted here: ") + std::strerror(errno);
        }
    }
    ~SmallDisk() { unmount(); }
    // The folder is the one of the larger disk below again.
    void unmount() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
        mounted_ = false;
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Bytes a new file can still take.
    std::uint64_t available() const {
        struct statvfs info{};
        if (::statvfs(folder_.c_str(), &info) != 0) return 0;
        return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    }

    // Fills the disk with a hidden filler file until at most `leave` bytes are free.
    void fill(std::uint64_t leave = 0) {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        static const std::string block(4096, 'f');
        while (available() > leave) {
            const std::uint64_t room = available() - leave;
            const std::size_t n = room < block.size() ? static_cast<std::size_t>(room) : block.size();
            if (::write(fd, block.data(), n) <= 0) break;
        }
        ::close(fd);
    }
    // Gives the filler's space back.
    void free_up() {
        std::error_code ec;
        std::filesystem::remove(filler(), ec);
    }
    std::filesystem::path filler() const { return folder_ / ".filler"; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace orvi::testing
