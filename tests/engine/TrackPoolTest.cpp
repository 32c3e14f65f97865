// The tracked render's ground: the buffer pool, the flow plan, the margin of
// pre-render, the feature pyramid and placing a layer on the working rectangle.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "EngineFixture.h"
#include "HZTrack.h"
#include "TestPool.h"

using hz::Buf;
using hz::CpuBackend;
using hz::float4;
using hz::Plan;
using hz::Pool;
using hz::Rect;
using hz::Settings;
using hz::Source;
using hztest::at;

namespace {

class Track : public ::testing::Test {
 protected:
  Track() : threads(3), be(threads, nullptr, nullptr) {}
  hztest::TestPool threads;
  CpuBackend be;
};

Settings tracked(double blur, double sensitivity, int detail = 1) {
  Settings s;
  s.type = hz::BlurType::Motion;
  s.motionType = 2;
  s.blurAmount = blur;
  s.motionSensitivity = sensitivity;
  s.vectorDetail = detail;
  return s;
}

// The feature of one frame pixel, written out from its definition.
float4 feature(const float4& c) {
  const double y = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  double v = (std::isfinite(y) && y >= 0) ? y : 0;
  if (v > 1) v = 1 + std::log(v);
  const double a = std::isnan(c[3]) ? 0 : std::min(std::max(double{c[3]}, 0.0), 1.0);
  return float4{static_cast<float>(v + 0.5 * a), static_cast<float>(a), 0, 0};
}

}  // namespace

TEST_F(Track, PoolKeepsEntriesAndReleasesWhatIsLeft) {
  Pool pool(be);
  Buf* a = pool.make(0, 5);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->w, 1);
  EXPECT_EQ(a->h, 5);
  Buf* b = pool.make(7, 3);
  ASSERT_NE(b, nullptr);
  // A failed allocation leaves the pool as it was.
  EXPECT_EQ(pool.make(40000, 40000), nullptr);
  EXPECT_EQ(pool.bufs.size(), 2u);
  // An early release keeps the entry, and earlier addresses stay valid as the pool grows.
  be.release(*a);
  for (int i = 0; i < 100; ++i) ASSERT_NE(pool.make(2, 2), nullptr);
  EXPECT_EQ(pool.bufs.size(), 102u);
  EXPECT_EQ(&pool.bufs[0], a);
  EXPECT_EQ(pool.bufs[0].data, nullptr);
  EXPECT_EQ(&pool.bufs[1], b);
  EXPECT_EQ(b->w, 7);
  // The rest is released by the pool's end (the sanitizer build sees any leak).
}

TEST(TrackPlan, LevelsAndSearchRangeFollowTheFrameAndTheSettings) {
  struct Case {
    int w, h, detail;
    double sensitivity;
    Plan expected;
  } cases[] = {
      {1920, 1080, 1, 70, {0, 7, 336}},
      {1920, 1080, 2, 70, {1, 7, 336}},
      {1920, 1080, 3, 100, {2, 7, 480}},
      {40, 30, 3, 70, {0, 1, 7}},      // 30 >> 2 and 30 >> 1 are below 16
      {40, 40, 3, 70, {1, 1, 7}},      // 40 >> 2 is below 16, 40 >> 1 is not
      {30, 40, 2, 70, {0, 1, 7}},      // 30 >> 1 is below 16
      {1920, 1080, 1, 0, {0, 0, 0}},   // nothing to search
      {1920, 1080, 1, -5, {0, 0, 0}},  // clamped to 0
      {1920, 1080, 9, 250, {2, 7, 480}},
      {5000, 8, 1, 100, {0, 0, 1250}},              // 8 >> 1 is below 8
      {1000000, 1000000, 1, 100, {0, 12, 250000}},  // at most 12 levels
      {1, 1, 1, 100, {0, 0, 0.25f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.w << "x" << c.h << " detail " << c.detail << " at " << c.sensitivity);
    const Plan p = hz::choosePlan(tracked(0.5, c.sensitivity, c.detail), c.w, c.h);
    EXPECT_EQ(p.baseLevel, c.expected.baseLevel);
    EXPECT_EQ(p.topLevel, c.expected.topLevel);
    EXPECT_FLOAT_EQ(p.searchRange, c.expected.searchRange);
  }
}

TEST(TrackPlan, ReachGrowsWithBlurAmountAndSensitivity) {
  const Rect hd{0, 0, 1920, 1080};
  EXPECT_EQ(hz::trackReach(tracked(0.5, 70), hd), 86);
  EXPECT_EQ(hz::trackReach(tracked(0, 70), hd), 2);
  EXPECT_EQ(hz::trackReach(tracked(0.5, 0), hd), 2);
  EXPECT_EQ(hz::trackReach(tracked(4, 100), hd), 962);
  EXPECT_EQ(hz::trackReach(tracked(10, 100), hd), 962);  // blur amounts above 4 count as 4
  EXPECT_EQ(hz::trackReach(tracked(4, 300), hd), 962);
  EXPECT_EQ(hz::trackReach(tracked(NAN, NAN), hd), 2);
  EXPECT_EQ(hz::trackReach(tracked(1, 100), Rect{-50, 10, 50, 1010}), 127);  // the taller side
  EXPECT_EQ(hz::trackReach(tracked(1, 100), Rect{10, 10, 0, 0}), 2);         // an empty frame
  // The widest rectangle's margin stays a coordinate.
  EXPECT_EQ(hz::trackReach(tracked(4, 100), Rect{INT32_MIN, 0, INT32_MAX, 1}), hz::kCoordLimit);
}

TEST_F(Track, PyramidHoldsFeaturesAndTheirHalvings) {
  // A 5 x 3 frame with highlights, negative and NaN colours and odd alphas;
  // its source buffer starts one column left of the working rectangle and ends
  // a row short, so one row of the level reads nothing.
  const float4 px[] = {{4, 4, 4, 1},         {0.25f, 0.5f, 0.75f, 0.5f}, {-1, -1, -1, 1},
                       {NAN, 0.2f, 0.2f, 1}, {0.5f, 0.5f, 0.5f, NAN},    {1, 0, 0, 2},
                       {0, 0, 0, 0}};
  Buf src;
  ASSERT_TRUE(be.alloc(src, 6, 2));
  hztest::fill(src, [&](int x, int y) { return px[(x + 6 + 3 * y) % 7]; });
  const Source source{&src, Rect{9, 20, 15, 22}, {}};
  const Rect work{10, 20, 15, 23};
  Pool pool(be);
  std::vector<Buf*> levels;
  ASSERT_TRUE(hz::pyramid(be, pool, source, work, 2, levels));
  ASSERT_EQ(levels.size(), 3u);
  const int sizes[3][2] = {{5, 3}, {3, 2}, {2, 1}};
  for (int l = 0; l < 3; ++l) {
    EXPECT_EQ(levels[l]->w, sizes[l][0]);
    EXPECT_EQ(levels[l]->h, sizes[l][1]);
  }
  // Level 0 against the definition, then each level as 2 x 2 means of the one below.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      const float4 want = y < 2 ? feature(at(src, x + 1, y)) : float4{0, 0, 0, 0};
      EXPECT_TRUE(hztest::samePixel(at(*levels[0], x, y), want, 1e-6f)) << x << "," << y;
    }
  EXPECT_NEAR(at(*levels[0], 0, 0)[0], 1 + std::log(4.0) + 0.5, 1e-5);  // feature of (4,4,4,1)
  for (int l = 1; l < 3; ++l) {
    const Buf& f = *levels[l - 1];
    for (int y = 0; y < levels[l]->h; ++y)
      for (int x = 0; x < levels[l]->w; ++x) {
        const int x0 = std::min(2 * x, f.w - 1), x1 = std::min(2 * x + 1, f.w - 1);
        const int y0 = std::min(2 * y, f.h - 1), y1 = std::min(2 * y + 1, f.h - 1);
        const float4 want = 0.25f * (at(f, x0, y0) + at(f, x1, y0) + at(f, x0, y1) + at(f, x1, y1));
        EXPECT_TRUE(hztest::samePixel(at(*levels[l], x, y), want, 1e-6f))
            << l << ":" << x << "," << y;
      }
  }
  // top 0 builds level 0 only.
  ASSERT_TRUE(hz::pyramid(be, pool, source, work, 0, levels));
  EXPECT_EQ(levels.size(), 1u);
  be.release(src);
}

TEST_F(Track, PyramidAndPlacementFailOnTheFirstFailedStep) {
  Buf src;
  ASSERT_TRUE(be.alloc(src, 4, 4));
  hztest::fill(src, [](int, int) { return float4{1, 1, 1, 1}; });
  const Source source{&src, Rect{0, 0, 4, 4}, {}};
  Pool pool(be);
  std::vector<Buf*> levels;
  // A working rectangle too large to allocate.
  EXPECT_FALSE(hz::pyramid(be, pool, source, Rect{0, 0, 40000, 40000}, 3, levels));
  Buf* out = nullptr;
  EXPECT_FALSE(hz::placeOn(be, pool, source, Rect{0, 0, 40000, 40000}, out));
  EXPECT_EQ(out, nullptr);
  // An aborted backend fails at the first launch; what was made stays in the pool.
  be.abortedFlag = true;
  EXPECT_FALSE(hz::pyramid(be, pool, source, Rect{0, 0, 4, 4}, 2, levels));
  EXPECT_EQ(pool.bufs.size(), 1u);
  be.abortedFlag = false;
  be.release(src);
}

TEST_F(Track, PlaceOnKeepsLayerPositions) {
  Buf src;
  ASSERT_TRUE(be.alloc(src, 3, 2));
  hztest::fill(src, [](int x, int y) { return float4{float(x), float(y), 0.5f, 1}; });
  const Source source{&src, Rect{5, 7, 8, 9}, {}};
  Pool pool(be);
  Buf* out = nullptr;
  ASSERT_TRUE(hz::placeOn(be, pool, source, Rect{4, 6, 9, 10}, out));
  ASSERT_EQ(out->w, 5);
  ASSERT_EQ(out->h, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      const int sx = x - 1, sy = y - 1;
      const bool inside = sx >= 0 && sx < 3 && sy >= 0 && sy < 2;
      const float4 want = inside ? float4{float(sx), float(sy), 0.5f, 1} : float4{0, 0, 0, 0};
      EXPECT_TRUE(hztest::samePixel(at(*out, x, y), want)) << x << "," << y;
    }
  be.release(src);
}

TEST(TrackFrames, PresenceNeedsBufferDataAndArea) {
  Buf empty, full;
  hz::float4 pixel{};
  full.data = &pixel;
  full.w = full.h = full.stride = 1;
  const Source none{nullptr, Rect{0, 0, 1, 1}, {}};
  const Source noData{&empty, Rect{0, 0, 1, 1}, {}};
  const Source noArea{&full, Rect{0, 0, 0, 1}, {}};
  const Source ok{&full, Rect{0, 0, 1, 1}, {}};
  EXPECT_FALSE(hz::present(nullptr));
  EXPECT_FALSE(hz::present(&none));
  EXPECT_FALSE(hz::present(&noData));
  EXPECT_FALSE(hz::present(&noArea));
  EXPECT_TRUE(hz::present(&ok));
}
