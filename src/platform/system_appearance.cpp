#include "platform/detail/system_appearance.hpp"

namespace orvi::platform {

AppearanceValues SimulatedAppearance::read() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return values_;
}

bool SimulatedAppearance::wait_for_change(AppearanceGroup group) {
    std::unique_lock<std::mutex> lk(mutex_);
    const auto index = static_cast<std::size_t>(group);
    const std::uint64_t seen = changes_[index];
    cv_.wait(lk, [&] { return ended_ || changes_[index] != seen; });
    return !ended_;
}

void SimulatedAppearance::change(AppearanceValues values, AppearanceGroup group) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        values_ = values;
        ++changes_[static_cast<std::size_t>(group)];
    }
    cv_.notify_all();
}

void SimulatedAppearance::set(AppearanceValues values) {
    std::lock_guard<std::mutex> lk(mutex_);
    values_ = values;
}

void SimulatedAppearance::end_waits() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        ended_ = true;
    }
    cv_.notify_all();
}

}  // namespace orvi::platform
