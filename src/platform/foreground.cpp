#include "platform/detail/foreground.hpp"

namespace orvi::platform {

std::optional<std::uint32_t> current_foreground_target(const ForegroundWindows& windows) {
    auto window = windows.foreground_window();
    if (!window) return std::nullopt;
    auto owner = windows.owner_of(*window);
    if (owner.thread_id == 0 || owner.process_id == 0) return std::nullopt;
    return owner.process_id;
}

}  // namespace orvi::platform
