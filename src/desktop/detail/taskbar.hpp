// Taskbar pinning. The status query never fails (an unsupported system answers why); a pin
// request needs the calling window visible, starts the system's request on the main thread,
// waits at most 5 seconds for it to start and then, without a limit, for the user's answer.
// This platform has no taskbar manager: `system_taskbar_manager` answers that it is missing,
// so the status says "unavailable" and a request fails with the same text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace orvi::desktop {

inline constexpr const char* kTaskbarUnavailableText = "Windows taskbar pinning is unavailable on this system.";
inline constexpr const char* kPinningNotAllowedText = "Windows does not currently allow taskbar pinning.";
inline constexpr const char* kPinWindowHiddenText = "Orvi Daruza must be visible before requesting a taskbar pin.";
inline constexpr const char* kPinNotStartedText = "Windows did not start the taskbar pin request.";
inline constexpr const char* kPinGateRefusedText = "Window is not allowed to inspect taskbar pinning.";
inline constexpr std::chrono::milliseconds kPinStartLimit{5000};

struct TaskbarPinStatus {
    bool supported = false;
    bool pinned = false;
    std::optional<std::string> reason;
    OrderedJson to_json() const;
};

// A started pin request; waiting answers whether the program was pinned.
using PendingPin = std::function<Result<bool>()>;

class TaskbarManager {
public:
    virtual ~TaskbarManager() = default;
    virtual Result<bool> is_pinning_allowed() = 0;
    virtual Result<bool> is_current_app_pinned() = 0;
    virtual Result<PendingPin> request_pin_current_app() = 0;
};

using TaskbarManagerSource = std::function<Result<std::shared_ptr<TaskbarManager>>()>;

// This system's manager: none.
Result<std::shared_ptr<TaskbarManager>> system_taskbar_manager();

TaskbarPinStatus query_taskbar_pin_status(const TaskbarManagerSource& source);

// Blocking: run it off the main thread. `window` is the calling window's label.
Result<bool> request_taskbar_pin(shell::Shell& shell, const std::string& window, const TaskbarManagerSource& source,
                                 std::chrono::milliseconds start_limit = kPinStartLimit);

}  // namespace orvi::desktop
