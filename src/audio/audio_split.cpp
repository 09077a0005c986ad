// Quiet split point search.
#include "audio/detail/audio_split.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvi::audio {

namespace {
constexpr std::uint64_t kMinimumLength = 320'000;  // 20 s
constexpr std::uint64_t kEdge = 160'000;           // 10 s
constexpr std::uint64_t kReach = 32'000;           // 2 s
constexpr std::uint64_t kStep = 800;               // 50 ms
constexpr std::uint64_t kHalfWindow = 1'600;       // 200 ms window
}  // namespace

std::optional<std::uint64_t> find_split_point(std::span<const float> samples) {
    const std::uint64_t n = samples.size();
    if (n < kMinimumLength) return std::nullopt;
    const std::uint64_t mid = n / 2;
    const std::uint64_t half = std::min(kReach, mid - kEdge);
    const std::uint64_t limit = std::min(n - kEdge, mid + half);
    auto loudness = [&](std::uint64_t c) {
        double sum = 0.0;
        for (std::uint64_t i = c - kHalfWindow; i < c + kHalfWindow; ++i) sum += std::abs(samples[i]);
        return sum / static_cast<double>(2 * kHalfWindow);
    };
    std::uint64_t best = mid - half;
    double best_loudness = std::numeric_limits<double>::infinity();
    for (std::uint64_t c = mid - half;; c += kStep) {
        const std::uint64_t candidate = std::min(c, limit);
        const double value = loudness(candidate);
        if (value < best_loudness) {
            best_loudness = value;
            best = candidate;
        }
        if (candidate >= limit) break;
    }
    return best;
}

}  // namespace orvi::audio
