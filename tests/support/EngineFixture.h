// Helpers shared by the engine tests: buffers filled with known values and
// read back pixel by pixel.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "HZCpuBackend.h"
#include "HZEngine.h"
#include "TestPool.h"

namespace hztest {

// The engine tests' fixture: a CPU backend `be` over a real pool of `Workers`
// threads (a few, so every launch is cut into tasks that run at once).
template <int Workers>
class BackendTest : public ::testing::Test {
 protected:
  TestPool pool{Workers};
  hz::CpuBackend be{pool, nullptr, nullptr};
};

// A backend that hands everything to another and records each launch: its
// kernel, and how many came after the other had seen a cancel.
struct RecordingBackend final : hz::Backend {
  explicit RecordingBackend(hz::Backend& b) : inner(b) {}
  bool alloc(hz::Buf& b, int w, int h) override { return inner.alloc(b, w, h); }
  void release(hz::Buf& b) override { inner.release(b); }
  bool upload(hz::Table& t, const float* v, size_t n) override { return inner.upload(t, v, n); }
  void release(hz::Table& t) override { inner.release(t); }
  bool launch(hz::KernelId id, hz::Buf* d, const hz::Buf* s, const hz::Buf* a, const hz::Table* t,
              hz::HZParams& p, int w, int h, double cost) override {
    kernels.push_back(id);
    if (inner.aborted()) ++late;
    return inner.launch(id, d, s, a, t, p, w, h, cost);
  }
  bool gpu() const override { return false; }
  bool download(const hz::Buf& b, float* out) override { return inner.download(b, out); }
  bool aborted() override { return inner.aborted(); }

  hz::Backend& inner;
  std::vector<hz::KernelId> kernels;
  int late = 0;
};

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
