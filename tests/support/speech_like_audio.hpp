// Deterministic speech-like audio at 16 kHz: two moving tones and a little noise.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvi::testing {

inline std::vector<float> speech_like_audio(int n, std::uint32_t seed = 3) {
    std::vector<float> a(static_cast<std::size_t>(n));
    std::uint32_t r = seed;
    for (int i = 0; i < n; ++i) {
        r = r * 1664525u + 1013904223u;
        const double t = i / 16000.0;
        // The phase grows with t squared: pitch is 220 + 600t Hz, 820 after one second.
        a[static_cast<std::size_t>(i)] = static_cast<float>(0.3 * std::sin(2 * M_PI * (220 + 300 * t) * t) +
                                                            0.2 * std::sin(2 * M_PI * 1250 * t) +
                                                            0.05 * ((r >> 8) / 16777216.0 - 0.5));
    }
    return a;
}

}  // namespace orvi::testing
