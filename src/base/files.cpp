// File helpers over POSIX calls, so that every step of an atomic replacement can be checked
// and undone: a temporary beside the target (created exclusively), written in full, synced,
// renamed over the target, then the folder synced. Until the rename the target is untouched.
#include "base/files.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <csignal>
#include <optional>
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

// Files of this program are its user's alone, whatever the umask: created with 0600 (the umask
// can only take bits away, so they are never more open than that), then set to exactly 0600.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;

int make_private(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errno;
    if ((info.st_mode & 07777) == kPrivateFileMode) return 0;
    return ::fchmod(fd, kPrivateFileMode) == 0 ? 0 : errno;
}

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
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
        if (fd < 0 && errno != EEXIST) return os_fail(errno);
    }
    if (fd < 0) return os_fail(EEXIST);
    Fd file(fd);

    auto abandon = [&](int errno_value) {
        file.close();
        ::unlink(temp.c_str());
        return os_fail(errno_value);
    };
    if (int err = make_private(file.get()); err != 0) return abandon(err);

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

namespace {

// The pid in a temporary's name ".{target}.{pid}.{16 hex digits}.tmp"; none for other names.
std::optional<pid_t> temporary_writer(std::string_view name) {
    if (name.size() < 1 + 1 + 1 + 16 + 4 || name.front() != '.' || !name.ends_with(".tmp")) return std::nullopt;
    std::string_view rest = name.substr(0, name.size() - 4);
    const auto hex_dot = rest.size() - 17;
    if (rest[hex_dot] != '.') return std::nullopt;
    for (char c : rest.substr(hex_dot + 1)) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    rest = rest.substr(0, hex_dot);
    const auto pid_dot = rest.rfind('.');
    if (pid_dot == std::string_view::npos || pid_dot == 0 || pid_dot + 1 == rest.size()) return std::nullopt;
    long pid = 0;
    for (char c : rest.substr(pid_dot + 1)) {
        if (c < '0' || c > '9' || pid > 1'000'000'000) return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid > 0 ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
}

}  // namespace

void remove_stale_temporaries(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto pid = temporary_writer(it->path().filename().string());
        if (!pid || *pid == ::getpid()) continue;
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;  // its writer may still be at work
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::regular) fs::remove(it->path(), type_ec);
    }
}

namespace {

Result<std::string> read_open_file(int fd) {
    Fd file(fd);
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

}  // namespace

Result<std::string> read_file(const fs::path& path) { return read_open_file(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

Result<std::string> read_file_no_follow(const fs::path& path) {
    return read_open_file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

Status create_folders(const fs::path& folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return {};
    // Missing folders are made one by one from the top, each 0700 whatever the umask (mkdir
    // with 0700 is never more open than that; chmod then restores bits the umask took).
    fs::path walked;
    for (const fs::path& part : folder.lexically_normal()) {
        if (part.empty()) continue;
        walked /= part;
        if (::mkdir(walked.c_str(), kPrivateFolderMode) == 0) {
            if (::chmod(walked.c_str(), kPrivateFolderMode) != 0) return os_fail(errno);
            continue;
        }
        const int err = errno;
        if (fs::is_directory(walked, ec)) continue;
        return os_fail(err == EEXIST ? ENOTDIR : err);
    }
    return {};
}

Status write_file(const fs::path& path, std::string_view bytes) {
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
    if (file.get() < 0) return os_fail(errno);
    if (int err = make_private(file.get()); err != 0) return os_fail(err);
    if (auto written = write_all(file.get(), bytes); !written) return fail(std::move(written).error());
    if (int err = file.close(); err != 0) return os_fail(err);
    return {};
}

LineAppender::LineAppender(fs::path path) : path_(std::move(path)) {}

Result<std::size_t> LineAppender::append(std::string_view lines) {
    if (auto created = create_folders(path_.parent_path()); !created) return fail(std::move(created).error());
    Fd file(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode));
    if (file.get() < 0) return fail(os_error_text(errno));
    if (int err = make_private(file.get()); err != 0) return fail(os_error_text(err));
    auto written = write_all(file.get(), lines);
    if (!written) return written;
    if (int err = file.close(); err != 0) return fail(os_error_text(err));
    return written;
}

}  // namespace orvi::files
