// Opening a link or a folder with the desktop's default program ("open" verb). The real one
// runs xdg-open with the target as its only argument, never through a shell.
#pragma once

#include <chrono>
#include <functional>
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

// Starts `xdg-open <target>` and answers once it runs: the caller (the thread that delivers
// the pages' commands) never waits for the desktop. A worker reads the exit status, for at most
// `wait_limit`, and hands a failure ("xdg-open failed with code {}", or "xdg-open did not
// finish within {} ms") to `report`; past the limit it still reaps the process, reporting no
// more. Refuses a target that begins with "-" (it would be read as an option). Error: the
// system's text when the program cannot be started.
class XdgOpener final : public LinkOpener {
public:
    using Report = std::function<void(const std::string& failure)>;
    explicit XdgOpener(std::string program = "xdg-open",
                       std::chrono::milliseconds wait_limit = std::chrono::seconds(30), Report report = {})
        : program_(std::move(program)), wait_limit_(wait_limit), report_(std::move(report)) {}
    Status open(const std::string& target) override;

private:
    std::string program_;
    std::chrono::milliseconds wait_limit_;
    Report report_;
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
