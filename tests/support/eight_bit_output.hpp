// The check that an 8-bit path's encoder output is as close to the single-precision model's as
// the F16 copies' output is.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "support/relative_l2.hpp"

namespace orvi::test {

// At the tiny models' widths the package's own Q8_0 rounding moves the output by about 1 % (the
// F16 copies as much); the 8-bit product adds the pointwise weights' 8-bit rounding and the
// inputs' 16-bit rounding, a small part of that.
inline void expect_eight_bit_output_close(const std::vector<float>& int8, const std::vector<float>& f16,
                                          const std::vector<float>& f32) {
    const double l2 = relative_l2(int8, f32), l2_f16 = relative_l2(f16, f32), between = relative_l2(int8, f16);
    std::printf("encoder relative L2: 8-bit vs F32 %.5f, F16 copies vs F32 %.5f, 8-bit vs F16 copies %.5f\n", l2,
                l2_f16, between);
    EXPECT_LT(l2, 0.015);
    EXPECT_LT(l2, 1.05 * l2_f16);
    EXPECT_LT(between, 0.25 * l2_f16);
}

}  // namespace orvi::test
