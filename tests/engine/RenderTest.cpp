// Rectangles, the layer frame, the identity rule and render dispatch with its
// failure messages, plus the buffer helpers the renderers share.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "EngineFixture.h"
#include "HZEngine.h"
#include "TestPool.h"

using hz::Buf;
using hz::float4;
using hz::Geometry;
using hz::Rect;
using hz::Settings;
using hztest::at;

// Rectangles are half-open: right and bottom are the first column and row outside. That is why two
// rectangles sharing only the edge 10 have no pixel in common.
TEST(Rects, IntersectAndGrow) {
  EXPECT_EQ(hz::intersect({0, 0, 10, 10}, {5, -5, 20, 5}), (Rect{5, 0, 10, 5}));
  EXPECT_EQ(hz::intersect({0, 0, 10, 10}, {10, 0, 20, 10}), (Rect{}));  // touching is empty
  // An inverted rectangle (left 3, right 1) counts as empty, and the result is the plain Rect{},
  // not the odd coordinates.
  EXPECT_EQ(hz::intersect({3, 3, 1, 9}, {0, 0, 10, 10}), (Rect{}));
  EXPECT_EQ(hz::grow({0, 0, 10, 10}, 1, 2, 3, 4), (Rect{-1, -2, 13, 14}));
  EXPECT_EQ(hz::grow({5, 5, 5, 9}, 1, 1, 1, 1), (Rect{5, 5, 5, 9}));  // empty stays as it is
  // Grown edges stop at one billion either way: -999999990 - 100 would pass it on the left, 1 +
  // 2000000000 at the bottom.
  EXPECT_EQ(hz::grow({-999999990, 0, 999999990, 1}, 100, 0, 100, 2000000000),
            (Rect{-1000000000, 0, 1000000000, 1000000000}));
  EXPECT_EQ(hz::grow({0, 0, 4, 4}, -1, -1, -1, -1), (Rect{1, 1, 3, 3}));
}

// Sizes are scaled per axis and a part pixel still counts: 1001 * 0.5 = 500.5 gives 501. No side
// drops below one pixel, even for a height of 0.
TEST(Rects, LayerFrameAtADownsample) {
  EXPECT_EQ(hz::layerFrame(Geometry{0.5, 0.5, 1, false}, 1001, 8), (Rect{0, 0, 501, 4}));
  EXPECT_EQ(hz::layerFrame(Geometry{0.25, 0.25, 1, false}, 1, 1), (Rect{0, 0, 1, 1}));
  EXPECT_EQ(hz::layerFrame(Geometry{1.0 / 3, 1, 1, false}, 3, 0), (Rect{0, 0, 1, 1}));
  EXPECT_EQ(hz::layerFrame(Geometry{}, 1920, 1080), (Rect{0, 0, 1920, 1080}));
}

// Choosing a type must leave the fields of the other types at their defaults, so changing a
// default value has to be matched here.
TEST(Settings, DefaultsOfOtherTypesStay) {
  Settings s;
  s.type = hz::BlurType::Box;
  EXPECT_EQ(s.lensRadius, 5);
  EXPECT_EQ(s.highlightThreshold, 0.8);
  EXPECT_EQ(s.mapProperty, 6);
  EXPECT_EQ(s.maxDisplacement, 32);
  EXPECT_EQ(s.depth, 32);
  EXPECT_TRUE(s.gaussRepeatEdges);
  EXPECT_FALSE(s.gaussLinear);
  const hz::PreData d;
  EXPECT_EQ(d.mode, hz::RenderMode::Render);
  EXPECT_EQ(d.bitDepth, 8);
  hz::deletePreData(nullptr);
  hz::deletePreData(new hz::PreData);  // the host's delete path (leak checked under ASan)
}

// Rows sit close to either side of each type's threshold. Gaussian compares sigma, blurriness *
// 0.2778 times the scale, with 0.05 inclusive: 0.18 gives 0.05 and is an identity, 0.19 gives
// 0.053 and is not. Vector compares the magnitude, so -0.0001 already blurs.
TEST(Settings, IsIdentityPerType) {
  // Starts from default settings, sets the type from a plain number so that values outside the
  // enum can be tried, then lets the row change its one or two fields.
  auto with = [](int type, auto set) {
    Settings s;
    s.type = static_cast<hz::BlurType>(type);  // 0 and 9 are no type
    set(s);
    return s;
  };
  // The wide geometry shows that the larger axis decides: 0.1 * 2 * 0.2778 = 0.056 is over the
  // limit, though the other axis gives only 0.028.
  const Geometry full, half{0.5, 0.5, 1, false}, wide{1, 1, 0.5, false};
  struct Case {
    Settings s;
    Geometry g;
    bool identity;
  } cases[] = {
      {with(1, [](Settings& s) { s.vectorAmount = 0.00009; }), full, true},
      {with(1, [](Settings& s) { s.vectorAmount = -0.0001; }), full, false},
      {with(2, [](Settings& s) { s.blurriness = 0.18; }), full, true},  // 0.05 exactly
      {with(2, [](Settings& s) { s.blurriness = 0.19; }), full, false},
      {with(2, [](Settings& s) { s.blurriness = 0.3; }), half, true},   // 0.3 * 0.5 * 0.2778
      {with(2, [](Settings& s) { s.blurriness = 0.1; }), wide, false},  // scaleX / aspect = 2
      {with(3, [](Settings& s) { s.lensRadius = 0.0009; }), full, true},
      {with(3,
            [](Settings& s) {
              // A radius of 0 is not enough for an identity once the lens uses a map.
              s.lensRadius = 0;
              s.lensUseMap = true;
            }),
       full, false},
      {with(4, [](Settings& s) { s.boxRadius = 0.00005; }), full, true},
      {with(4, [](Settings& s) { s.boxRadius = 0.5; }), full, false},
      {with(5, [](Settings& s) { s.radialAmount = 0.00009; }), full, true},
      {with(5, [](Settings&) {}), full, false},  // default amount 10
      {with(6, [](Settings& s) { s.blurLength = 0.24; }), full, true},
      {with(6, [](Settings& s) { s.blurLength = 0.25; }), full, false},
      {with(6,
            [](Settings& s) {
              // With motionType 2 the length does not count: 50 would be a clear blur for the
              // plain motion rows above.
              s.blurLength = 50;
              s.motionType = 2;
            }),
       full, true},
      {with(0, [](Settings& s) { s.blurriness = 50; }), full, true},
      {with(9, [](Settings& s) { s.boxRadius = 50; }), full, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hz::isIdentity(c.s, c.g), c.identity) << "type " << static_cast<int>(c.s.type);
}

namespace {

// Holds a 4 x 3 source whose red and green store each pixel's own column and row. A copied pixel
// therefore tells which source pixel it came from.
class Render : public hztest::BackendTest<4> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(be.alloc(src, 4, 3));
    hztest::fill(src, [](int x, int y) { return float4{float(x), float(y), 1, 1}; });
  }
  void TearDown() override { be.release(src); }

  Buf src;
  // Places the source in layer coordinates; its size must match the 4 x 3 buffer. Layer (12, 20)
  // is source pixel (2, 0).
  const Rect srcRect{10, 20, 14, 23};
};

}  // namespace

// One out buffer serves all the calls, so each successful render is followed by a release before
// the next call fills it again.
TEST_F(Render, TrivialCasesAndMessages) {
  Settings s;
  s.type = hz::BlurType::Gaussian;  // Gaussian, Blurriness 0: identity
  const hz::Source source{&src, srcRect, {}};
  Buf out;
  // A marker text: a successful render must leave the string alone, which is checked after the
  // identity copy.
  std::string error = "untouched";

  EXPECT_FALSE(hz::render(be, s, {}, source, srcRect, srcRect, nullptr, {5, 5, 5, 9}, out, &error));
  EXPECT_EQ(error, "empty output");
  // 1.6 billion pixels of 16 bytes are about 25.6 GB. The refused allocation must come back as a
  // message, with out left without data.
  EXPECT_FALSE(
      hz::render(be, s, {}, source, srcRect, srcRect, nullptr, {0, 0, 40000, 40000}, out, &error));
  EXPECT_EQ(error, "out of memory (output)");
  EXPECT_EQ(out.data, nullptr);

  // Identity: a shifted copy, transparent outside the source.
  error = "untouched";
  ASSERT_TRUE(
      hz::render(be, s, {}, source, srcRect, srcRect, nullptr, {12, 19, 16, 22}, out, &error));
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(out.w, 4);
  EXPECT_EQ(out.h, 3);
  EXPECT_TRUE(hztest::samePixel(at(out, 0, 0), float4{0, 0, 0, 0}));  // layer (12, 19)
  EXPECT_TRUE(hztest::samePixel(at(out, 0, 1), float4{2, 0, 1, 1}));  // layer (12, 20)
  EXPECT_TRUE(hztest::samePixel(at(out, 2, 1), float4{0, 0, 0, 0}));  // layer (14, 20)
  be.release(out);

  // A type outside 1..6 copies as well, even with a blur set.
  s.type = static_cast<hz::BlurType>(7);
  s.blurriness = 50;
  // The error pointer may be null.
  ASSERT_TRUE(hz::render(be, s, {}, source, srcRect, srcRect, nullptr, srcRect, out, nullptr));
  EXPECT_TRUE(hztest::samePixel(at(out, 3, 2), float4{3, 2, 1, 1}));
  be.release(out);

  // No input pixels: transparent whatever the settings.
  s.type = hz::BlurType::Vector;
  // A real amount keeps this from being an identity, so the zeros below come from the missing
  // input and not from a plain copy.
  s.vectorAmount = 10;
  ASSERT_TRUE(
      hz::render(be, s, {}, hz::Source{}, srcRect, srcRect, nullptr, {0, 0, 3, 2}, out, nullptr));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_TRUE(hztest::samePixel(at(out, x, y), float4{0, 0, 0, 0}));
  be.release(out);
  // The buffer is valid here but its rectangle has no width, which must count as no input just
  // like a source without a buffer.
  const hz::Source emptyRect{&src, {3, 3, 3, 9}, {}};
  ASSERT_TRUE(
      hz::render(be, s, {}, emptyRect, srcRect, srcRect, nullptr, {0, 0, 3, 2}, out, nullptr));
  EXPECT_TRUE(hztest::samePixel(at(out, 1, 1), float4{0, 0, 0, 0}));
  be.release(out);
}

TEST_F(Render, AbortIsReportedEvenWhenTheFailingStepWasTheCopy) {
  struct Host {
    // Asks to stop at the first query, so the backend is cancelled before any work completes.
    static bool stop(void*) { return true; }
  };
  hz::CpuBackend cancelled(pool, &Host::stop, nullptr);
  Settings s;
  Buf out;
  std::string error;
  // The caller must see "aborted" and not a general failure text, and must not be left holding a
  // buffer.
  EXPECT_FALSE(hz::render(cancelled, s, {}, {&src, srcRect, {}}, srcRect, srcRect, nullptr, srcRect,
                          out, &error));
  EXPECT_EQ(error, "aborted");
  EXPECT_EQ(out.data, nullptr);  // released
  // The same holds with no source at all, where the output would otherwise just be cleared.
  EXPECT_FALSE(hz::render(cancelled, s, {}, {}, srcRect, srcRect, nullptr, srcRect, out, &error));
  EXPECT_EQ(error, "aborted");
}

TEST_F(Render, CopyHelpers) {
  Buf dst;
  ASSERT_TRUE(be.alloc(dst, 8, 5));
  // Clamp rectangle overlapping the source: edge pixels repeat outwards.
  ASSERT_TRUE(hz::copyClamped(be, dst, {8, 19, 16, 24}, src, srcRect, {11, 0, 100, 22}));
  // The clamp rectangle is first cut to the source, leaving columns 11 ... 13 and rows 20 ... 21.
  // Positions outside take the nearest pixel of that remainder, not of the whole source.
  EXPECT_TRUE(hztest::samePixel(at(dst, 0, 0), float4{1, 0, 1, 1}));  // layer (8,19) -> (11,20)
  EXPECT_TRUE(hztest::samePixel(at(dst, 7, 4), float4{3, 1, 1, 1}));  // layer (15,23) -> (13,21)
  EXPECT_TRUE(hztest::samePixel(at(dst, 4, 2), float4{2, 1, 1, 1}));  // layer (12,21) inside
  // A clamp rectangle that misses the source behaves as copyInto.
  ASSERT_TRUE(hz::copyClamped(be, dst, {8, 19, 16, 24}, src, srcRect, {100, 100, 200, 200}));
  EXPECT_TRUE(hztest::samePixel(at(dst, 0, 0), float4{0, 0, 0, 0}));
  // Row 22 is outside the earlier clamp rectangle, which would have given green 1; reading 2 shows
  // that no clamping took place.
  EXPECT_TRUE(hztest::samePixel(at(dst, 3, 3), float4{1, 2, 1, 1}));  // layer (11,22)
  be.release(dst);
}

TEST_F(Render, BufGuardOwnsWhatItMade) {
  // Declared outside the guard's scope because the guard keeps pointers to them: they must outlive
  // it, and their data is checked after it is gone.
  Buf a, b, outside;
  {
    hz::BufGuard guard(be);
    // Sizes below one are raised to one, so an empty working area still gets a usable buffer.
    ASSERT_TRUE(guard.make(a, 0, -5));
    EXPECT_EQ(a.w, 1);
    EXPECT_EQ(a.h, 1);
    ASSERT_TRUE(guard.make(b, 3, 2));
    // A failed make must not be listed, hence the count of two below.
    EXPECT_FALSE(guard.make(outside, 40000, 40000));
    EXPECT_EQ(guard.bufs.size(), 2u);
    guard.drop(a);
    EXPECT_EQ(a.data, nullptr);
    ASSERT_EQ(guard.bufs.size(), 1u);
    EXPECT_EQ(guard.bufs[0], &b);
    ASSERT_TRUE(be.alloc(outside, 2, 2));
    guard.drop(outside);  // not listed: left alone
    EXPECT_NE(outside.data, nullptr);
  }
  EXPECT_EQ(b.data, nullptr);  // released by the guard
  be.release(outside);
}

TEST(MapXform, StretchAndCentre) {
  // The buffer pointer is null because only the rectangles enter the result. The stored pixels
  // start at (2, 3), which is subtracted from both offsets.
  const hz::Source map{nullptr, {2, 3, 50, 60}, {0, 0, 100, 50}};
  // Stretch 200x100 onto 100x50: half scale, then the grid factor.
  auto m = hz::mapXform({4, 6, 10, 10}, 2, {0, 0, 200, 100}, map, {0, 0, 100, 50}, true);
  // The result is scale and offset for x, then for y: half scale times grid factor 2 is 1. The
  // area's origin counts in grid cells, so 4 cells give 4 * 1 - 2 = 2.
  EXPECT_FLOAT_EQ(m[0], 1.0f);
  EXPECT_FLOAT_EQ(m[1], 4 * 1.0f + 0 - 2);
  EXPECT_FLOAT_EQ(m[2], 1.0f);
  EXPECT_FLOAT_EQ(m[3], 6 * 1.0f - 3);
  // A layer frame of width 0 uses scale 1 along x.
  m = hz::mapXform({0, 0, 1, 1}, 3, {0, 0, 0, 100}, map, {10, 0, 110, 50}, true);
  EXPECT_FLOAT_EQ(m[0], 3.0f);
  EXPECT_FLOAT_EQ(m[1], 10.0f - 2);
  EXPECT_FLOAT_EQ(m[2], 1.5f);
  // Centred at scale 1: odd sums halve in double precision.
  m = hz::mapXform({1, 1, 2, 2}, 1, {0, 0, 11, 10}, map, {0, 0, 100, 50}, false);
  EXPECT_FLOAT_EQ(m[0], 1.0f);
  // The centres lie at 50 and 5.5, so the shift is 44.5; halving the widths as integers would lose
  // the half pixel.
  EXPECT_FLOAT_EQ(m[1], 1 + 44.5f - 2);
  EXPECT_FLOAT_EQ(m[3], 1 + 20.0f - 3);
}
