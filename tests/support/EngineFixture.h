// Helpers shared by the engine tests: buffers filled with known values and
// read back pixel by pixel.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "HZCpuBackend.h"
#include "HZEngine.h"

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

// Same size and the same bytes in every pixel of every row (padding aside).
inline bool sameBytes(const hz::Buf& a, const hz::Buf& b) {
  if (a.w != b.w || a.h != b.h || a.stride != b.stride) return false;
  for (int y = 0; y < a.h; ++y)
    if (std::memcmp(&at(a, 0, y), &at(b, 0, y), a.w * sizeof(hz::float4)) != 0) return false;
  return true;
}

// An image covering `rect`: f gives each layer pixel.
struct Image {
  Image(hz::Backend& backend, const hz::Rect& r, const std::function<hz::float4(int, int)>& f)
      : be(backend), rect(r) {
    EXPECT_TRUE(be.alloc(buf, static_cast<int>(hz::width(r)), static_cast<int>(hz::height(r))));
    fill(buf, [&](int x, int y) { return f(x + r.left, y + r.top); });
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image() { be.release(buf); }
  hz::Source source() const { return hz::Source{&buf, rect, hz::Rect{}}; }
  const hz::float4& operator()(int x, int y) const { return at(buf, x - rect.left, y - rect.top); }

  hz::Backend& be;
  hz::Rect rect;
  hz::Buf buf;
};

}  // namespace hztest
