// The simulated global-shortcut service; see global_shortcuts.hpp.
#include "platform/detail/global_shortcuts.hpp"

#include <fmt/core.h>

namespace orvi::platform {

Status SimulatedGlobalShortcuts::check_free_locked(std::string_view accelerator) const {
    if (accelerator.empty()) return fail("empty accelerator");
    if (registered_.count(accelerator)) return fail(fmt::format("{} is already registered", accelerator));
    if (occupied_.count(accelerator)) return fail(fmt::format("{} is held by another program", accelerator));
    return {};
}

Status SimulatedGlobalShortcuts::register_shortcut(std::string_view accelerator, ShortcutHandler handler) {
    std::lock_guard<std::mutex> lk(mutex_);
    ORVI_CHECK(check_free_locked(accelerator));
    registered_.emplace(std::string(accelerator), std::move(handler));
    return {};
}

Status SimulatedGlobalShortcuts::register_all(const std::vector<std::string>& accelerators, ShortcutHandler handler) {
    std::lock_guard<std::mutex> lk(mutex_);
    std::set<std::string, std::less<>> batch;
    for (const auto& accelerator : accelerators) {
        ORVI_CHECK(check_free_locked(accelerator));
        if (!batch.insert(accelerator).second) return fail(fmt::format("{} is already registered", accelerator));
    }
    for (const auto& accelerator : accelerators) registered_.emplace(accelerator, handler);
    return {};
}

Status SimulatedGlobalShortcuts::unregister(std::string_view accelerator) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = registered_.find(accelerator);
    if (it == registered_.end()) return fail(fmt::format("{} is not registered", accelerator));
    registered_.erase(it);
    return {};
}

Status SimulatedGlobalShortcuts::unregister_all() {
    std::lock_guard<std::mutex> lk(mutex_);
    registered_.clear();
    return {};
}

bool SimulatedGlobalShortcuts::is_registered(std::string_view accelerator) const {
    std::lock_guard<std::mutex> lk(mutex_);
    return registered_.count(accelerator) > 0;
}

void SimulatedGlobalShortcuts::occupy(std::string accelerator) {
    std::lock_guard<std::mutex> lk(mutex_);
    occupied_.insert(std::move(accelerator));
}

void SimulatedGlobalShortcuts::vacate(std::string_view accelerator) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (auto it = occupied_.find(accelerator); it != occupied_.end()) occupied_.erase(it);
}

bool SimulatedGlobalShortcuts::fire(std::string_view accelerator, ShortcutState state) {
    ShortcutHandler handler;
    std::string name;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = registered_.find(accelerator);
        if (it == registered_.end()) return false;
        handler = it->second;
        name = it->first;
    }
    if (handler) handler(name, state);
    return true;
}

std::vector<std::string> SimulatedGlobalShortcuts::registered() const {
    std::lock_guard<std::mutex> lk(mutex_);
    std::vector<std::string> out;
    for (const auto& [accelerator, handler] : registered_) out.push_back(accelerator);
    return out;
}

}  // namespace orvi::platform
