// Identity of the running process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <spawn.h>

#include "base/result.hpp"

namespace orvi::platform {

class ProcessIdentity {
public:
    virtual ~ProcessIdentity() = default;
    virtual std::uint32_t process_id() const = 0;
    // Full path of the running executable; error: the system's text.
    virtual Result<std::filesystem::path> executable_path() const = 0;
};

class CurrentProcess final : public ProcessIdentity {
public:
    std::uint32_t process_id() const override;
    Result<std::filesystem::path> executable_path() const override;
};

// Names the calling thread (Linux keeps the first 15 bytes).
void set_current_thread_name(const char* name);

// A child gets only its standard streams: every descriptor of this process is close-on-exec,
// and a child closes what is left before its program runs, in case one was opened without.
// For a spawn: adds the close of every descriptor above 2 to `actions`.
int add_close_inherited_descriptors(posix_spawn_file_actions_t* actions);
// For a forked child before exec (async-signal-safe): closes every descriptor above 2.
void close_inherited_descriptors_in_child() noexcept;
// For this process before it execs another program in its place: marks every descriptor above
// 2 close-on-exec.
void mark_descriptors_close_on_exec() noexcept;
// Marks one descriptor close-on-exec; false when the descriptor is not open.
bool set_close_on_exec(int fd) noexcept;

class SimulatedProcess final : public ProcessIdentity {
public:
    SimulatedProcess(std::uint32_t pid, Result<std::filesystem::path> executable)
        : pid_(pid), executable_(std::move(executable)) {}
    std::uint32_t process_id() const override { return pid_; }
    Result<std::filesystem::path> executable_path() const override { return executable_; }

private:
    std::uint32_t pid_;
    Result<std::filesystem::path> executable_;
};

}  // namespace orvi::platform
