#include "insertion/detail/desktop.hpp"

#include <thread>

namespace orvi::insertion {

void SystemInsertionClock::sleep_until(MonoTime deadline) { std::this_thread::sleep_until(deadline); }

std::uint64_t elapsed_ms(const InsertionClock& clock, MonoTime since) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace orvi::insertion
