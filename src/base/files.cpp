// File helpers over POSIX calls, so that every step of an atomic replacement can be checked
// and undone: a temporary beside the target (created exclusively), written in full, synced,
// renamed over the target, then the folder synced. Until the rename the target is untouched.
#include "base/files.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvi::files {
namespace {

namespace fs = std::filesystem;

// Closes the descriptor on every path out of a function.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, answering close(2)'s errno (0 on success).
    int close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

Status os_fail(int errno_value) { return fail(os_error_text(errno_value)); }

// Writes all of `bytes`, going on after short writes and interruptions.
Result<std::size_t> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// A file name that no other writer picks: process id, a per-process counter and random bits.
std::string temporary_name(const fs::path& target) {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device() ^
               static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }();
    std::mt19937_64 mix(seed ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull));
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%d.%016llx.tmp", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(mix()));
    return "." + target.filename().string() + suffix;
}

}  // namespace

std::string os_error_text(int errno_value) {
    char buffer[256];
    const char* text = ::strerror_r(errno_value, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errno_value) + ")";
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

Status write_atomic(const fs::path& target, std::string_view bytes) {
    if (target.filename().empty()) return os_fail(EISDIR);
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = folder / temporary_name(target);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return os_fail(errno);
    }
    if (fd < 0) return os_fail(EEXIST);
    Fd file(fd);

    auto abandon = [&](int errno_value) {
        file.close();
        ::unlink(temp.c_str());
        return os_fail(errno_value);
    };

    if (auto written = write_all(file.get(), bytes); !written) {
        file.close();
        ::unlink(temp.c_str());
        return fail(std::move(written).error());
    }
    if (::fsync(file.get()) != 0) return abandon(errno);
    if (int err = file.close(); err != 0) {
        ::unlink(temp.c_str());
        return os_fail(err);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return os_fail(err);
    }
    // The new content is in place; syncing the folder makes the rename itself durable. Some
    // file systems refuse fsync on folders, which does not undo the replacement.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

Result<std::string> read_file(const fs::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return fail(os_error_text(errno));
    std::string out;
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    while (true) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

Status create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec));
    return {};
}

Status write_file(const fs::path& path, std::string_view bytes) {
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) return os_fail(errno);
    if (auto written = write_all(file.get(), bytes); !written) return fail(std::move(written).error());
    if (int err = file.close(); err != 0) return os_fail(err);
    return {};
}

LineAppender::LineAppender(fs::path path) : path_(std::move(path)) {}

Result<std::size_t> LineAppender::append(std::string_view lines) {
    if (fs::path parent = path_.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return fail(os_error_text(ec));
    }
    Fd file(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (file.get() < 0) return fail(os_error_text(errno));
    auto written = write_all(file.get(), lines);
    if (!written) return written;
    if (int err = file.close(); err != 0) return fail(os_error_text(err));
    return written;
}

}  // namespace orvi::files
