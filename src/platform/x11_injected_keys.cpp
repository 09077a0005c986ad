#include "platform/detail/x11_injected_keys.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

namespace orvi::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kEcho = std::chrono::seconds(5);
constexpr std::size_t kKept = 4096;

struct Noted {
    unsigned keycode;
    bool down;
    Clock::time_point at;
};

std::mutex g_mutex;
std::deque<Noted> g_noted;

void forget_old(Clock::time_point now) {
    while (!g_noted.empty() && (now - g_noted.front().at > kEcho || g_noted.size() > kKept)) g_noted.pop_front();
}

}  // namespace

void note_injected_key(unsigned keycode, bool down) {
    std::lock_guard<std::mutex> lk(g_mutex);
    const auto now = Clock::now();
    forget_old(now);
    g_noted.push_back({keycode, down, now});
}

bool take_injected_key(unsigned keycode, bool down) {
    std::lock_guard<std::mutex> lk(g_mutex);
    forget_old(Clock::now());
    auto it = std::find_if(g_noted.begin(), g_noted.end(),
                           [&](const Noted& n) { return n.keycode == keycode && n.down == down; });
    if (it == g_noted.end()) return false;
    g_noted.erase(it);
    return true;
}

}  // namespace orvi::platform::x11
