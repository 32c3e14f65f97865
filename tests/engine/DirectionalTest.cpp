// Directional blur: against a brute-force average along the segment, the
// extent under non-square pixels, region planning for the type, tiles against
// the whole frame, and settings that must not break anything.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "BlurSettings.h"
#include "EngineFixture.h"
#include "GroupOracle.h"
#include "GroupSupport.h"
#include "TestPool.h"

using hz::Buf;
using hz::CpuBackend;
using hz::float4;
using hz::Geometry;
using hz::Rect;
using hz::Settings;
using hztest::directionalSettings;

namespace {

class Directional : public hztest::BackendTest<6> {};

}  // namespace

TEST_F(Directional, MatchesTheBruteForceAverageAtThirtyDegrees) {
  const hztest::LayerImage in(be, Rect{0, 0, 56, 40}, hztest::faded(Rect{0, 0, 56, 40}, 8));
  const Rect out{-12, -14, 68, 54};
  // One pass (up to 32 samples) samples the source directly: the same sums.
  // Two passes resample the first's image, a little softer than direct sampling.
  struct Case {
    double length, tolerance;
  } cases[] = {{9, 2e-6}, {26, 0.005}, {60, 0.005}};
  for (const auto [length, tolerance] : cases) {
    SCOPED_TRACE(length);
    const Settings s = directionalSettings(30, length);
    hztest::expectTheAverage(be, s, {}, in, hztest::directionalAverage(s, {}), out, tolerance);
  }
}

TEST_F(Directional, ExtentFollowsPixelAspectAndDirection) {
  // A single pixel blurred at 90 degrees over Blur Length 20 with pixel aspect
  // 2: ten buffer pixels wide, one tall, its energy kept.
  const hztest::LayerImage in(be, Rect{0, 0, 40, 9}, [](int x, int y) {
    return x == 20 && y == 4 ? float4{1, 1, 1, 1} : float4{0, 0, 0, 0};
  });
  Geometry g;
  g.pixelAspect = 2;
  const hztest::Rendered o =
      hztest::renderOf(be, directionalSettings(90, 20), g, in.source(), in.rect, in.rect);
  double total = 0;
  int lo = 40, hi = -1;
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 40; ++x) {
      const float v = o(x, y)[3];
      total += v;
      if (v > 1e-6f) {
        EXPECT_EQ(y, 4);
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
    }
  EXPECT_NEAR(total, 1, 1e-5);
  EXPECT_EQ(lo, 15);
  EXPECT_EQ(hi, 25);
}

TEST(DirectionalRegion, ReachInAllThreePlanners) {
  struct Case {
    Settings s;
    Geometry g;
    int dx, dy;
  } cases[] = {
      {directionalSettings(0, 10), {}, 1, 6},
      {directionalSettings(90, 20), {1, 1, 2, false}, 6, 1},
      {directionalSettings(30, 200), {}, 51, 88},
      {directionalSettings(45, 100), {0.5, 0.25, 1, false}, 19, 10},
      {directionalSettings(10, 1e12), {}, 100000001, 100000001},
  };
  const Rect r{100, 100, 160, 140};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.s.direction << " degrees, length " << c.s.blurLength);
    const Rect grown = hz::grow(r, c.dx, c.dy, c.dx, c.dy);
    for (hz::ReachOf column : {hz::ReachOf::Input, hz::ReachOf::Output, hz::ReachOf::Max})
      EXPECT_EQ(hz::directionalReach(c.s, c.g, r, column), grown);
    EXPECT_EQ(hz::inputNeeded(c.s, c.g, r, hz::kHugeRect), hz::intersect(grown, hz::kHugeRect));
    EXPECT_EQ(hz::maxOutput(c.s, c.g, r), hz::capWorld(grown, r, c.g));
    EXPECT_EQ(hz::outputOfContent(c.s, c.g, Rect{0, 0, 120, 120}, r),
              hz::intersect(hz::grow(Rect{100, 100, 120, 120}, c.dx, c.dy, c.dx, c.dy),
                            hz::maxOutput(c.s, c.g, r)));
  }
  // The tracked kind and a length below a quarter pixel are planned as no blur.
  Settings tracked = directionalSettings(30, 50);
  tracked.motionType = 2;
  EXPECT_EQ(hz::inputNeeded(tracked, {}, r, hz::kHugeRect), r);
  EXPECT_EQ(hz::inputNeeded(directionalSettings(30, 0.2), {}, r, hz::kHugeRect), r);
}

TEST_F(Directional, TilesEqualTheWholeAndTheInputNeededIsEnough) {
  const Rect layer{0, 0, 90, 70};
  const hztest::LayerImage whole(be, layer, hztest::soft);
  Geometry tall;
  tall.pixelAspect = 2;
  struct Case {
    Settings s;
    Geometry g;
  } cases[] = {{directionalSettings(30, 24), {}},
               {directionalSettings(-120, 41), tall},
               {directionalSettings(0, 7), {}}};
  for (const Case& c : cases) {
    const hztest::Rendered full = hztest::renderOf(be, c.s, c.g, whole.source(), layer, layer);
    for (const Rect tile : {Rect{0, 0, 45, 35}, Rect{45, 35, 90, 70}, Rect{20, 50, 77, 70}}) {
      const Rect need = hz::inputNeeded(c.s, c.g, tile, layer);
      const hztest::LayerImage part(be, need, hztest::soft);
      const hztest::Rendered a = hztest::renderOf(be, c.s, c.g, part.source(), layer, tile);
      for (int y = tile.top; y < tile.bottom; ++y)
        for (int x = tile.left; x < tile.right; ++x)
          ASSERT_TRUE(hztest::samePixel(a(x - tile.left, y - tile.top), full(x, y)))
              << x << "," << y;
    }
  }
}

TEST_F(Directional, LengthZeroAndSmallSources) {
  // Length 0 reaching the renderer: two samples at no offset, the source copied.
  const hztest::LayerImage in(be, Rect{10, 10, 20, 16}, hztest::soft);
  const Rect out{0, 0, 40, 30};
  Buf o;
  ASSERT_TRUE(be.alloc(o, 40, 30));
  hztest::fillNaN(o);
  ASSERT_TRUE(
      hz::renderDirectional(be, directionalSettings(0, 0), {}, in.source(), in.rect, out, o));
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const bool inside = x >= 10 && x < 20 && y >= 10 && y < 16;
      ASSERT_TRUE(hztest::samePixel(
          hztest::at(o, x, y), inside ? hztest::at(in.buf, x - 10, y - 10) : float4{0, 0, 0, 0}));
    }
  // A source smaller than the output: beyond the reach it stays transparent.
  const Settings s = directionalSettings(0, 10);  // reach (1, 6)
  hztest::fillNaN(o);
  ASSERT_TRUE(hz::renderDirectional(be, s, {}, in.source(), in.rect, out, o));
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      if (x < 9 || x >= 21 || y < 4 || y >= 22) {
        ASSERT_TRUE(hztest::samePixel(hztest::at(o, x, y), float4{0, 0, 0, 0})) << x << "," << y;
      }
  be.release(o);
}

TEST_F(Directional, BadInputStaysBoundedAndDefined) {
  const hztest::LayerImage in(be, Rect{0, 0, 24, 16}, hztest::soft);
  const hztest::LayerImage column(be, Rect{0, 0, 1, 20000}, hztest::soft);
  struct Case {
    const char* name;
    Settings s;
    const hztest::LayerImage& image;
    Rect out;
  } cases[] = {
      {"length at its maximum", directionalSettings(33, 1000), in, Rect{-4, -4, 28, 20}},
      {"infinite direction", directionalSettings(INFINITY, 30), in, Rect{0, 0, 24, 16}},
      {"NaN direction", directionalSettings(NAN, 30), in, Rect{0, 0, 24, 16}},
      {"one pixel", directionalSettings(60, 9), in, Rect{7, 7, 8, 8}},
      {"a column of 20000", directionalSettings(80, 40), column, Rect{-20, 0, 21, 20000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const hztest::Rendered o = hztest::renderOf(be, c.s, {}, c.image.source(), c.image.rect, c.out);
    for (int y = 0; y < o.buf.h; ++y)
      for (int x = 0; x < o.buf.w; ++x)
        for (int ch = 0; ch < 4; ++ch) ASSERT_TRUE(std::isfinite(o(x, y)[ch]));
  }
  // An unbounded length reaches a hundred million pixels each way: the samples
  // are capped, the working area cannot be allocated and the render fails cleanly.
  Buf o;
  std::string error;
  EXPECT_FALSE(hz::render(be, directionalSettings(33, INFINITY), {}, in.source(), in.rect, in.rect,
                          nullptr, in.rect, o, &error));
  EXPECT_EQ(error, "render failed");
}
