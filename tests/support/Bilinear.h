// A slow, plainly correct bilinear sample for oracles, shared by the tests and
// the bench: double precision, pixel-index coordinates, transparent outside.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "HZCpuBackend.h"

namespace hztest {

inline std::array<double, 4> bilinearZero(const hz::Buf& b, double px, double py) {
  std::array<double, 4> r{0, 0, 0, 0};
  if (!(px > -1 && px < b.w && py > -1 && py < b.h)) return r;
  const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
  const double fx = px - x0, fy = py - y0;
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) {
      const int x = x0 + i, y = y0 + j;
      if (x < 0 || y < 0 || x >= b.w || y >= b.h) continue;
      const double w = (i ? fx : 1 - fx) * (j ? fy : 1 - fy);
      const hz::float4& p = b.data[static_cast<size_t>(y) * b.stride + x];
      for (int c = 0; c < 4; ++c) r[c] += w * p[c];
    }
  return r;
}

}  // namespace hztest
