// Helpers shared by the engine tests: buffers filled with known values and
// read back pixel by pixel.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "HZCpuBackend.h"

namespace hztest {

inline hz::float4& at(const hz::Buf& b, int x, int y) {
  return b.data[y * b.stride + x];
}

// Fills every pixel of b (row padding included) with f(x, y).
inline void fill(hz::Buf& b, const std::function<hz::float4(int, int)>& f) {
  for (int y = 0; y < b.h; ++y)
    for (int x = 0; x < b.stride; ++x) at(b, x, y) = f(x, y);
}

inline void fillNaN(hz::Buf& b) {
  fill(b, [](int, int) { return hz::float4{NAN, NAN, NAN, NAN}; });
}

inline ::testing::AssertionResult samePixel(const hz::float4& a, const hz::float4& b,
                                            float tol = 0) {
  for (int c = 0; c < 4; ++c) {
    const bool same = (std::isnan(a[c]) && std::isnan(b[c])) || std::abs(a[c] - b[c]) <= tol;
    if (!same)
      return ::testing::AssertionFailure()
             << "(" << a[0] << "," << a[1] << "," << a[2] << "," << a[3] << ") vs (" << b[0] << ","
             << b[1] << "," << b[2] << "," << b[3] << ")";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace hztest
