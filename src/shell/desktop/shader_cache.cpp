// Mesa's shader cache kept from a full disk (see shader_cache.hpp): the cache index's blocks
// taken up front, or the cache switched off for the run.
#include "shell/desktop/detail/shader_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "diagnostics/diagnostics.hpp"

namespace orvi::shell::desktop {

namespace fs = std::filesystem;

namespace {

// The index's length as Mesa makes it: the cache's size (8 bytes) and 65536 keys of 20 bytes.
constexpr off_t kShaderIndexBytes = 8 + (off_t(1) << 16) * 20;

std::string text_of_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool env_says_yes(const char* name) {
    const std::string v = text_of_env(name);
    return !v.empty() && v != "0" && v != "false" && v != "no";
}

// The index of the cache this process would use, or empty when it uses none or no mapped index.
fs::path shader_cache_index() {
    if (env_says_yes("MESA_SHADER_CACHE_DISABLE") || env_says_yes("MESA_GLSL_CACHE_DISABLE")) return {};
    // These keep their entries in plain files, written without a mapping.
    if (env_says_yes("MESA_DISK_CACHE_SINGLE_FILE") || env_says_yes("MESA_DISK_CACHE_DATABASE")) return {};
    fs::path base;
    if (const std::string dir = text_of_env("MESA_SHADER_CACHE_DIR"); !dir.empty()) {
        base = dir;
    } else if (const std::string old = text_of_env("MESA_GLSL_CACHE_DIR"); !old.empty()) {
        base = old;
    } else if (const std::string cache = text_of_env("XDG_CACHE_HOME"); !cache.empty()) {
        base = cache;
    } else if (const std::string home = text_of_env("HOME"); !home.empty()) {
        base = fs::path(home) / ".cache";
    } else {
        return {};
    }
    return base / "mesa_shader_cache" / "index";
}

// Empty when the index has its blocks (or there is none to care for); else why not.
std::string give_shader_index_its_blocks(const fs::path& index) {
    std::error_code ec;
    fs::create_directories(index.parent_path(), ec);
    if (ec) return "its folder could not be made: " + ec.message();
    const int fd = ::open(index.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::string("it could not be opened: ") + std::strerror(errno);
    struct stat info {};
    std::string failure;
    if (::fstat(fd, &info) != 0) {
        failure = std::string("it could not be read: ") + std::strerror(errno);
    } else {
        const off_t length = info.st_size > 0 ? info.st_size : kShaderIndexBytes;
        if (static_cast<off_t>(info.st_blocks) * 512 < length) {
            if (const int error = ::posix_fallocate(fd, 0, length); error != 0) {
                failure = std::string("its blocks could not be taken: ") + std::strerror(error);
            }
        }
    }
    ::close(fd);
    return failure;
}

// Why the cache was switched off, for the diagnostics log once it is open.
std::string& shader_cache_note() {
    static std::string note;
    return note;
}

}  // namespace

void keep_shader_cache_from_full_disk() {
    const fs::path index = shader_cache_index();
    if (index.empty()) return;
    const std::string failure = give_shader_index_its_blocks(index);
    if (failure.empty()) return;
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    const std::string what = "the shader cache is off for this run (" + index.string() + ": " + failure + ")";
    std::fprintf(stderr, "orvi-daruza: %s\n", what.c_str());
    shader_cache_note() = what;
}

void log_shader_cache_note() {
    if (shader_cache_note().empty()) return;
    diagnostics::log_event(diagnostics::LogCategory::Window, diagnostics::LogLevel::Warn, "window",
                           std::exchange(shader_cache_note(), {}), diagnostics::WindowFields{"shader-cache-off", "app"});
}

}  // namespace orvi::shell::desktop
