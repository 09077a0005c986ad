// The relative L2 distance ‖got − want‖ / ‖want‖ of two outputs; infinite when their sizes
// differ or `want` is all zeros, so that a bound on it fails rather than passes.
#pragma once

#include <cmath>
#include <limits>
#include <vector>

namespace orvi::test {

inline double relative_l2(const std::vector<float>& got, const std::vector<float>& want) {
    double num = 0, den = 0;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        const double diff = static_cast<double>(got[i]) - want[i];
        num += diff * diff;
        den += static_cast<double>(want[i]) * want[i];
    }
    if (got.size() != want.size() || den <= 0) return std::numeric_limits<double>::infinity();
    return std::sqrt(num / den);
}

}  // namespace orvi::test
