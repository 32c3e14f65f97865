// Region planning: input needed, output reach, the largest output and its size
// limit, and the map layer's rectangles.
#include <gtest/gtest.h>

#include <algorithm>

#include "BlurSettings.h"
#include "HZEngine.h"

using hz::Geometry;
using hz::Rect;
using hz::Settings;

namespace {

using hztest::boxSettings;
using hztest::gaussianSettings;

}  // namespace

// Each row gives one pad that inputNeeded, maxOutput and outputOfContent must all agree on. The
// two zero rows pin the lower end: no blurriness, or a box radius of 0.00001, plans no growth at
// all.
TEST(Region, SeparableReachInAllThreePlanners) {
  // Blurriness 14.4 (sigma 4) reaches 12; a box of 2.25 x 3 reaches 9.
  struct Case {
    Settings s;
    int pad;
  } cases[] = {{gaussianSettings(14.4, true), 12}, {gaussianSettings(14.4, false), 12},
               {boxSettings(2.25, 3, true), 9},    {boxSettings(2.25, 3, false), 9},
               {gaussianSettings(0, false), 0},    {boxSettings(0.00001, 3, false), 0}};
  const Geometry g;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(c.s.type) << " pad " << c.pad);
    // The flag sits in a different field for each type. It decides whether the output may grow
    // past the content, see the expected rectangle below.
    const bool repeat =
        c.s.type == hz::BlurType::Gaussian ? c.s.gaussRepeatEdges : c.s.boxRepeatEdges;
    const int p = c.pad;
    EXPECT_EQ(hz::inputNeeded(c.s, g, Rect{100, 100, 200, 150}, hz::kHugeRect),
              (Rect{100 - p, 100 - p, 200 + p, 150 + p}));
    // The bound cuts only the side that crosses it: with a pad of 12 the right edge 212 becomes
    // 205, while 88 and 162 lie inside and stay.
    EXPECT_EQ(hz::inputNeeded(c.s, g, Rect{100, 100, 200, 150}, Rect{0, 0, 205, 1000}),
              (Rect{100 - p, 100 - p, std::min(200 + p, 205), 150 + p}));
    const Rect content{20, 20, 100, 100};
    const Rect most = repeat ? content : Rect{20 - p, 20 - p, 100 + p, 100 + p};
    EXPECT_EQ(hz::maxOutput(c.s, g, content), most);
    // The part is cut to the content before it grows. For a pad of 12, {0, 0, 50, 50} becomes {20,
    // 20, 50, 50}, then {8, 8, 62, 62}; with repeated edges the last cut brings it to {20, 20, 62,
    // 62}.
    EXPECT_EQ(hz::outputOfContent(c.s, g, Rect{0, 0, 50, 50}, content),
              hz::intersect(Rect{20 - p, 20 - p, 50 + p, 50 + p}, most));
    // This part ends at 10 and the content starts at 20, so there is nothing to spread. Growing
    // first would wrongly reach 22 at a pad of 12.
    EXPECT_EQ(hz::outputOfContent(c.s, g, Rect{0, 0, 10, 10}, content), Rect{});
  }
  // An empty request and an empty content come back as they are.
  const Rect odd{5, 5, 3, 3};
  EXPECT_EQ(hz::inputNeeded(gaussianSettings(50, true), g, odd, hz::kHugeRect), odd);
  EXPECT_EQ(hz::maxOutput(gaussianSettings(50, false), g, odd), odd);
}

// The tracked motion blur plans its reach on its own path, and a radial blur of
// Amount 0 is an identity: neither grows a rectangle here.
TEST(Region, TrackedAndIdentitySettingsReachNothing) {
  Settings tracked;
  tracked.type = hz::BlurType::Motion;
  tracked.motionType = 2;
  Settings still;
  still.type = hz::BlurType::Radial;
  still.radialAmount = 0;
  const Geometry g;
  const Rect request{0, 0, 100, 100};
  for (const Settings& s : {tracked, still}) {
    // The huge bound cuts nothing off, so equality here means zero growth and not a growth that
    // was clipped away.
    EXPECT_EQ(hz::inputNeeded(s, g, request, hz::kHugeRect), request);
    EXPECT_EQ(hz::maxOutput(s, g, request), request);
  }
}

// At full scale a side may hold 29990 pixels, and the limit shrinks with the scale: 14995 at one
// half. The kept span is centred on ref: centre 20000 less 14995 gives 5005, and 5005 + 29990
// gives 34995.
TEST(Region, CapWorld) {
  Geometry full, half, tiny;
  half.scaleX = half.scaleY = 0.5;
  tiny.scaleX = 1e-6;
  struct Case {
    Rect r, ref;
    Geometry g;
    Rect expect;
  } cases[] = {
      {{0, 0, 40000, 10}, {0, 0, 40000, 10}, full, {5005, 0, 34995, 10}},
      {{0, 0, 40000, 10}, {0, 0, 40000, 10}, half, {12503, 0, 27498, 10}},
      {{0, 0, 10, 40000}, {}, full, {0, 5005, 10, 34995}},  // empty ref: centred on r
      {{1000, 0, 50000, 10}, {0, 0, 10, 10}, full, {1000, 0, 30990, 10}},  // never left of r
      {{-40001, 0, 39998, 1}, {}, full, {-14996, 0, 14994, 1}},  // centre sum halved toward zero
      {{0, 0, 100, 100}, {0, 0, 10, 10}, tiny, {5, 0, 6, 100}},  // at least one pixel
      {{0, 0, 29990, 29990}, {}, full, {0, 0, 29990, 29990}},
  };
  for (const Case& c : cases) {
    // Both functions are held to the same table, so a change in the result of one alone fails
    // here.
    EXPECT_EQ(hz::capWorld(c.r, c.ref, c.g), c.expect);
    EXPECT_EQ(hz::limitWorld(c.r, c.ref, c.g), c.expect);
  }
}

TEST(Region, MapRegionPlacement) {
  struct Case {
    // With stretch, area is scaled by map size over layer size: 10 ... 20 doubles to 20 ... 40.
    // Without it the map is centred: a 51 pixel map in a 100 pixel layer starts at 24.5, so 30 ...
    // 60 reads 5.5 ... 35.5 and rounds outwards to 5 ... 36.
    Rect area, layer, map;
    bool stretch;
    // Added on each side in map pixels, after the scaling, then cut to the map: 20 ... 40 with
    // margin 2 becomes 18 ... 42.
    int margin;
    Rect expect;
  } cases[] = {
      {{10, 10, 20, 20}, {0, 0, 100, 50}, {0, 0, 200, 100}, true, 2, {18, 18, 42, 42}},
      {{10, 10, 20, 20}, {5, 5, 5, 5}, {0, 0, 200, 100}, true, 0, {5, 5, 15, 15}},  // scale 1
      {{30, 30, 60, 60}, {0, 0, 100, 100}, {0, 0, 50, 50}, false, 0, {5, 5, 35, 35}},
      {{30, 30, 60, 60}, {0, 0, 100, 100}, {0, 0, 51, 51}, false, 0, {5, 5, 36, 36}},
      {{0, 0, 100, 100}, {0, 0, 100, 100}, {10, 10, 60, 60}, true, 3, {10, 10, 60, 60}},
      {{300, 300, 400, 400}, {0, 0, 100, 100}, {0, 0, 50, 50}, false, 2, {}},
      {{10, 10, 10, 20}, {0, 0, 100, 100}, {0, 0, 50, 50}, false, 2, {}},
      {{10, 10, 20, 20}, {0, 0, 100, 100}, {}, false, 2, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hz::mapRegion(c.area, c.layer, c.map, c.stretch, c.margin), c.expect)
        << c.area.left << " stretch " << c.stretch;
}

TEST(Region, MapNeeded) {
  const Geometry g;
  const Rect out{0, 0, 50, 50}, content{0, 0, 100, 100}, layer{0, 0, 100, 100}, map{0, 0, 80, 60};
  // Gaussian reads no map, so nothing is requested although output and map overlap.
  EXPECT_EQ(hz::mapNeeded(gaussianSettings(20, true), g, out, content, layer, map), Rect{});
  for (const hz::BlurType type : {hz::BlurType::Vector, hz::BlurType::Lens}) {
    Settings s;
    s.type = type;
    // For these types too, an empty output or an empty map must give an empty request.
    EXPECT_EQ(hz::mapNeeded(s, g, Rect{}, content, layer, map), Rect{});
    EXPECT_EQ(hz::mapNeeded(s, g, out, content, layer, Rect{}), Rect{});
  }
}
