// Identity of the running process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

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
