// Opening a link or a folder with the desktop's default program ("open" verb). The real one
// runs xdg-open with the target as its only argument, never through a shell.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orvi::platform {

class LinkOpener {
public:
    virtual ~LinkOpener() = default;
    // Error: why the desktop did not open it.
    virtual Status open(const std::string& target) = 0;
};

// Runs `xdg-open <target>` and waits for it. Refuses a target that begins with "-" (it would
// be read as an option). Errors: "xdg-open failed with code {}" with its exit status, or the
// system's text when it cannot be started.
class XdgOpener final : public LinkOpener {
public:
    explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
    Status open(const std::string& target) override;

private:
    std::string program_;
};

class SimulatedOpener final : public LinkOpener {
public:
    Status open(const std::string& target) override {
        std::lock_guard<std::mutex> lk(mutex_);
        opened_.push_back(target);
        if (error_) return fail(*error_);
        return {};
    }
    void fail_with(std::optional<std::string> error) {
        std::lock_guard<std::mutex> lk(mutex_);
        error_ = std::move(error);
    }
    std::vector<std::string> opened() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return opened_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
    std::vector<std::string> opened_;
};

}  // namespace orvi::platform
