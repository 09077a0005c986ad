// Atomic write of the settings file over POSIX calls, so that each step can be checked and
// undone; see the header.
#include "settings_state/detail/atomic_write.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"

namespace orvi::settings_state {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomChars = 6;

Result<std::string> temporary_name(platform::RandomSource& random) {
    std::array<std::uint8_t, kRandomChars> bytes{};
    ORVI_CHECK(random.fill(bytes));
    std::string name = ".tmp";
    for (auto b : bytes) name.push_back(kNameAlphabet[b % kNameAlphabet.size()]);
    return name;
}

Status write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(files::os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

bool is_settings_temporary_name(std::string_view name) {
    if (name.size() != 4 + kRandomChars || !name.starts_with(".tmp")) return false;
    return name.substr(4).find_first_not_of(kNameAlphabet) == std::string_view::npos;
}

Status write_file_atomically(const fs::path& folder, const Json& value, platform::RandomSource& random) {
    ORVI_CHECK(files::create_folders(folder));
    const std::string text = json::pretty(value);

    fs::path temp;
    int fd = -1;
    for (std::size_t attempt = 0; attempt < kMaxTemporaryNames && fd < 0; ++attempt) {
        ORVI_TRY(std::string name, temporary_name(random));
        temp = folder / name;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return fail(files::os_error_text(errno));
    }
    if (fd < 0) return fail("too many temporary files exist at path " + folder.string());
    // Exactly 0600 whatever the umask (which can only have made it stricter).
    if (::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(files::os_error_text(err));
    }

    auto abandon = [&](std::string error) -> Status {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return fail(std::move(error));
    };
    if (auto written = write_all(fd, text); !written) return abandon(std::move(written).error());
    if (::fsync(fd) != 0) return abandon(files::os_error_text(errno));
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return abandon(files::os_error_text(errno));
    if (::rename(temp.c_str(), (folder / kSettingsFileName).c_str()) != 0)
        return abandon("failed to persist temporary file: " + files::os_error_text(errno));

    // Makes the rename itself durable; a folder that refuses fsync does not undo it.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace orvi::settings_state
