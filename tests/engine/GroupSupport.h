// Shared by the grouped-pass tests: an image over a layer rectangle, a plain
// bilinear sampler with the kernels' edge rule, and render with its promise
// checked.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "EngineFixture.h"
#include "GroupOracle.h"
#include "HZEngine.h"

namespace hztest {

// An engine buffer covering `rect`; f gives each layer pixel.
struct LayerImage {
  LayerImage(hz::Backend& backend, const hz::Rect& r, const std::function<hz::float4(int, int)>& f)
      : be(backend), rect(r) {
    EXPECT_TRUE(be.alloc(buf, static_cast<int>(hz::width(r)), static_cast<int>(hz::height(r))));
    fill(buf, [&](int x, int y) { return f(x + r.left, y + r.top); });
  }
  ~LayerImage() { be.release(buf); }
  LayerImage(const LayerImage&) = delete;
  LayerImage& operator=(const LayerImage&) = delete;
  hz::Source source() const { return hz::Source{&buf, rect, hz::Rect{}}; }

  hz::Backend& be;
  hz::Rect rect;
  hz::Buf buf;
};

// A smooth field with a little structure, premultiplied, alpha below 1 in places.
inline hz::float4 soft(int x, int y) {
  const float a = 0.6f + 0.4f * std::sin(x * 0.11f + y * 0.07f);
  const float v = 0.5f + 0.3f * std::sin(x * 0.23f) * std::cos(y * 0.19f);
  return hz::float4{v * a, (1 - v) * a, 0.5f * a, a};
}

// soft() faded to transparent over the outer `fade` pixels of r: without a
// hard edge, the passes' resampling of intermediate images stays far below
// the differences an error in the sampling would make.
inline std::function<hz::float4(int, int)> faded(const hz::Rect& r, double fade) {
  return [r, fade](int x, int y) {
    auto ramp = [fade](double d) {
      const double t = std::min(std::max(d / fade, 0.0), 1.0);
      return t * t * (3 - 2 * t);
    };
    const double w = ramp(std::min(x + 0.5 - r.left, r.right - x - 0.5)) *
                     ramp(std::min(y + 0.5 - r.top, r.bottom - y - 0.5));
    return static_cast<float>(w) * soft(x, y);
  };
}

// An output of render, released with the object.
struct Rendered {
  Rendered(hz::Backend& backend, const hz::Buf& b) : be(backend), buf(b) {}
  ~Rendered() { be.release(buf); }
  Rendered(const Rendered&) = delete;
  Rendered& operator=(const Rendered&) = delete;
  const hz::float4& operator()(int x, int y) const { return at(buf, x, y); }

  hz::Backend& be;
  hz::Buf buf;
};

// Renders through the engine's entry and checks success and the output size.
inline Rendered renderOf(hz::Backend& be, const hz::Settings& s, const hz::Geometry& g,
                         const hz::Source& in, const hz::Rect& inRect, const hz::Rect& out) {
  hz::Buf o;
  std::string error;
  EXPECT_TRUE(hz::render(be, s, g, in, inRect, inRect, nullptr, out, o, &error)) << error;
  EXPECT_EQ(o.w, hz::width(out));
  EXPECT_EQ(o.h, hz::height(out));
  return Rendered(be, o);
}

// Renders `out` and holds it to `avg`, the brute-force average of `in` (the
// oracle of GroupOracle.h): the largest channel error below tolerance, the
// mean one below a fifth of it.
inline void expectTheAverage(hz::Backend& be, const hz::Settings& s, const hz::Geometry& g,
                             const LayerImage& in, const Average& avg, const hz::Rect& out,
                             double tolerance) {
  const Rendered o = renderOf(be, s, g, in.source(), in.rect, out);
  double worst = 0, sum = 0;
  for (int y = 0; y < o.buf.h; ++y)
    for (int x = 0; x < o.buf.w; ++x) {
      double want[4];
      averageAt(in.buf, in.rect, avg, x + out.left, y + out.top, want);
      for (int ch = 0; ch < 4; ++ch) {
        const double e = std::abs(o(x, y)[ch] - want[ch]);
        worst = std::max(worst, e);
        sum += e;
      }
    }
  EXPECT_LT(worst, tolerance);
  EXPECT_LT(sum / (4.0 * o.buf.w * o.buf.h), tolerance / 5);
}

}  // namespace hztest
