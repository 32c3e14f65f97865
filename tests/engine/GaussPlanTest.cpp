// Gaussian and Box planning: passes, radii, end weights, reduction factors and pads.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "HZEngine.h"

using hz::AxisPass;
using hz::Geometry;
using hz::SepPlan;
using hz::Settings;

namespace {

// Plans a Gaussian from default settings apart from the three set here. In the tests below dims 1
// blurs both axes, 2 only the horizontal and 3 only the vertical, and at unit geometry 3.6 of
// Blurriness make one pixel of sigma.
SepPlan gaussian(double blurriness, int dims = 1, Geometry g = {}) {
  Settings s;
  s.type = hz::BlurType::Gaussian;
  s.blurriness = blurriness;
  s.gaussDimensions = dims;
  SepPlan plan;
  plan.passes.resize(3);  // planning replaces whatever the plan held
  // A stale factor that no test expects, so a plan that ends without passes must still have put it
  // back to 1.
  plan.factor = 7;
  hz::planGaussian(s, g, plan);
  return plan;
}

SepPlan box(double radius, int iterations = 3, int dims = 1, Geometry g = {}) {
  Settings s;
  s.type = hz::BlurType::Box;
  s.boxRadius = radius;
  s.boxIterations = iterations;
  s.boxDimensions = dims;
  SepPlan plan;
  // Leftover passes make the cases that expect an empty plan fail unless planBox clears them.
  plan.passes.resize(2);
  hz::planBox(s, g, plan);
  return plan;
}

int count(const SepPlan& p, bool horizontal) {
  int n = 0;
  for (const AxisPass& a : p.passes) n += a.horizontal == horizontal;
  return n;
}

// Variance of a box pass (unit weights, two end weights frac) around its centre.
double boxVariance(const AxisPass& p) {
  double w = 0, v = 0;
  // The loop goes one pixel past the radius on each side, where the weight is frac. Radius 3 with
  // frac 0 gives 28 / 7 = 4; with frac 0.81 it gives 53.92 / 8.62, about 6.26, a quarter of sigma
  // 5 squared.
  for (int i = -p.radius - 1; i <= p.radius + 1; ++i) {
    const double wi = std::abs(i) <= p.radius ? 1.0 : p.frac;
    w += wi;
    v += wi * i * i;
  }
  return v / w;
}

}  // namespace

TEST(GaussianPlan, SigmaOneIsOneExactConvolutionPerAxis) {
  const SepPlan p = gaussian(3.6);
  ASSERT_EQ(p.passes.size(), 2u);
  EXPECT_EQ(p.factor, 1);
  for (int k = 0; k < 2; ++k) {
    const AxisPass& a = p.passes[k];
    EXPECT_EQ(a.horizontal, k == 0);  // horizontal passes first
    EXPECT_TRUE(a.conv);
    EXPECT_EQ(a.radius, 3);
    EXPECT_EQ(a.frac, 0.0f);
    // Must stop the test on a wrong size, since the lines below index taps 0 to 6.
    ASSERT_EQ(a.taps.size(), 7u);
    // The 0.0 start value makes the sum run in double; an integer 0 would truncate every partial
    // sum.
    EXPECT_NEAR(std::accumulate(a.taps.begin(), a.taps.end(), 0.0), 1.0, 1e-6);
    EXPECT_NEAR(a.taps[3], 0.399, 0.002);
    for (int i = -3; i <= 3; ++i)
      EXPECT_NEAR(a.taps[i + 3] / a.taps[3], std::exp(-0.5 * i * i), 1e-6);
  }
  EXPECT_EQ(p.pad.left, 3);
  EXPECT_EQ(p.pad.top, 3);
  EXPECT_EQ(p.pad.right, 3);
  EXPECT_EQ(p.pad.bottom, 3);
}

TEST(GaussianPlan, PassShapesBySigma) {
  struct Case {
    double sigma;
    bool conv;
    int radius;
    float frac;  // expected within 0.01
  } cases[] = {
      {0.06, true, 1, 0.0f},  {3.0, true, 9, 0.0f},  // the widest convolution: 19 taps
      {4.0, false, 3, 0.0f},                         // a 7-pixel box has variance 4 exactly
      {5.0, false, 3, 0.81f}, {13.888888888888889, false, 11, 0.507f},  // Blurriness 50
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sigma);
    std::vector<AxisPass> passes;
    hz::planGaussAxis(c.sigma, false, passes);
    ASSERT_EQ(passes.size(), c.conv ? 1u : 4u);
    const AxisPass& a = passes[0];
    EXPECT_FALSE(a.horizontal);
    EXPECT_EQ(a.conv, c.conv);
    EXPECT_EQ(a.radius, c.radius);
    EXPECT_NEAR(a.frac, c.frac, 0.01);
    if (c.conv) {
      EXPECT_EQ(a.taps.size(), 2u * c.radius + 1);
      continue;
    }
    EXPECT_TRUE(a.taps.empty());
    // Four equal boxes carry the Gaussian's variance.
    EXPECT_NEAR(4 * boxVariance(a), c.sigma * c.sigma, 1e-4 * c.sigma * c.sigma);
    // Variances add when blurs follow each other, so four times the first box's variance is the
    // total only if all four boxes are equal.
    for (const AxisPass& b : passes) {
      EXPECT_EQ(b.radius, a.radius);
      EXPECT_EQ(b.frac, a.frac);
    }
  }
  // Blurriness 14.4 is sigma 4: reach 12 per axis, no resampling margin at factor 1.
  const SepPlan p = gaussian(14.4);
  // Four boxes per axis, horizontal ones first: index 3 is the last horizontal pass and index 4
  // the first vertical one. Each reaches 3 pixels, hence the pad of 4 x 3 = 12.
  ASSERT_EQ(p.passes.size(), 8u);
  EXPECT_EQ(p.passes[3].radius, 3);
  EXPECT_TRUE(p.passes[3].horizontal);
  EXPECT_FALSE(p.passes[4].horizontal);
  EXPECT_EQ(p.pad.left, 12);
  EXPECT_EQ(p.pad.top, 12);
  // Blurriness 18 is sigma 5.
  EXPECT_NEAR(gaussian(18).passes[0].frac, 0.81, 0.01);
}

// Blurriness is written here as reach / 3.2 * 3.6, so a reach of 600 is sigma 187.5, or Blurriness
// 675.
TEST(GaussianPlan, FactorsDimensionsAndAspect) {
  // R = 3.2 sigma: 600 needs factor 2, 40000 factor 64.
  EXPECT_EQ(gaussian(600 / 3.2 * 3.6).factor, 2);
  EXPECT_EQ(gaussian(40000 / 3.2 * 3.6).factor, 64);
  EXPECT_EQ(gaussian(500 / 3.2 * 3.6).factor, 1);

  // Horizontal only: no vertical passes; the vertical pad is the resampling margin.
  const SepPlan h = gaussian(600 / 3.2 * 3.6, 2);
  EXPECT_EQ(count(h, false), 0);
  EXPECT_EQ(h.pad.top, 4);
  EXPECT_EQ(h.pad.bottom, 4);
  EXPECT_GT(h.pad.left, 4);
  // At factor 1 nothing is resampled, so the margin of 4 is gone too and the unblurred axis needs
  // no pad.
  EXPECT_EQ(gaussian(3.6, 2).pad.top, 0);
  const SepPlan v = gaussian(3.6, 3);
  ASSERT_EQ(v.passes.size(), 1u);
  EXPECT_FALSE(v.passes[0].horizontal);

  // A pixel aspect of 2 halves the horizontal sigma: 8 becomes 4.
  Geometry wide;
  wide.pixelAspect = 2;
  const SepPlan a = gaussian(8 * 3.6, 1, wide);
  EXPECT_EQ(a.passes.front().radius, 3);
  EXPECT_EQ(a.passes.front().frac, 0.0f);
  // The vertical sigma stays 8, so each of its four boxes needs variance 16, far more than radius
  // 3 can give with any end weight below 1.
  EXPECT_NE(a.passes.back().radius, 3);
  // Half resolution halves both.
  Geometry half;
  half.scaleX = half.scaleY = 0.5;
  // The last pass is vertical, so this reads the effect of scaleY: 8 x 0.5 = 4, the sigma whose
  // box radius is 3.
  EXPECT_EQ(gaussian(8 * 3.6, 1, half).passes.back().radius, 3);
}

TEST(GaussianPlan, NothingToBlur) {
  // 0.17 is sigma 0.047, just under the cutoff: sigma 0.05 gives no pass below, while 0.06 gives a
  // three-tap one in PassShapesBySigma.
  for (double b : {0.0, 1e-9, 0.17, -5.0, double{NAN}}) {
    const SepPlan p = gaussian(b);
    EXPECT_TRUE(p.passes.empty()) << b;
    EXPECT_EQ(p.factor, 1);
    EXPECT_EQ(p.pad.left + p.pad.top + p.pad.right + p.pad.bottom, 0);
  }
  std::vector<AxisPass> passes;
  hz::planGaussAxis(0.05, true, passes);
  hz::planGaussAxis(NAN, true, passes);
  EXPECT_TRUE(passes.empty());
}

TEST(GaussianPlan, HugeBlursStayWithinRange) {
  Geometry thin;
  thin.pixelAspect = 2e-6;  // the horizontal sigma becomes half a million times wider
  for (const SepPlan& p : {gaussian(30000), gaussian(INFINITY), gaussian(30000, 1, thin)}) {
    EXPECT_EQ(p.factor, 64);
    ASSERT_FALSE(p.passes.empty());
    for (const AxisPass& a : p.passes) {
      EXPECT_GT(a.radius, 0);
      EXPECT_GE(a.frac, 0.0f);
      // An end weight of 1 would be the same box as radius + 1 with frac 0, so the half-open range
      // leaves one form for each width.
      EXPECT_LT(a.frac, 1.0f);
    }
    EXPECT_GT(p.pad.left, 0);
    EXPECT_GT(p.pad.top, 0);
  }
  // Blurriness 30000 at full resolution: sigma 8333 at 1/64.
  const SepPlan p = gaussian(30000);
  // The pass is measured in reduced pixels: 8333 / 64 is about 130.2, a variance near 16954, which
  // the four boxes must meet within 1.
  EXPECT_NEAR(4 * boxVariance(p.passes[0]), std::pow(30000 / 3.6 / 64, 2), 1.0);
}

// Passes are iterations times blurred axes, and the pad is the summed reach of one axis, where a
// fractional end weight costs a whole pixel: radius 2.25 reaches 3, so three iterations pad 9. At
// factor 2 the margin of 4 comes on top: 600 + 4 = 604.
TEST(BoxPlan, RadiiIterationsAndPad) {
  struct Case {
    double radius;
    int iterations, dims;
    size_t passes;
    int passRadius;
    float frac;
    int factor, padX, padY;
  } cases[] = {
      {0.5, 1, 1, 2, 0, 0.5f, 1, 1, 1},
      {2.25, 3, 1, 6, 2, 0.25f, 1, 9, 9},
      {5, 0, 1, 2, 5, 0.0f, 1, 5, 5},       // iterations below 1 count as 1
      {1, 80, 1, 100, 1, 0.0f, 1, 50, 50},  // and above 50 as 50
      {5, 2, 2, 2, 5, 0.0f, 1, 10, 0},      // horizontal only
      {5, 2, 3, 2, 5, 0.0f, 1, 0, 10},
      {300, 2, 1, 4, 150, 0.0f, 2, 604, 604},  // reach 600: radius 150 at half size
      {0.00005, 3, 1, 0, 0, 0.0f, 1, 0, 0},
      {0, 3, 1, 0, 0, 0.0f, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.radius);
    const SepPlan p = box(c.radius, c.iterations, c.dims);
    ASSERT_EQ(p.passes.size(), c.passes);
    EXPECT_EQ(p.factor, c.factor);
    EXPECT_EQ(p.pad.left, c.padX);
    EXPECT_EQ(p.pad.right, c.padX);
    EXPECT_EQ(p.pad.top, c.padY);
    EXPECT_EQ(p.pad.bottom, c.padY);
    for (size_t i = 0; i < p.passes.size(); ++i) {
      const AxisPass& a = p.passes[i];
      EXPECT_FALSE(a.conv);
      EXPECT_EQ(a.radius, c.passRadius);
      EXPECT_FLOAT_EQ(a.frac, c.frac);
      // With one axis all passes share a direction. With two they interleave, unlike the Gaussian
      // plan, which finishes the horizontal axis first.
      if (c.dims == 1) {
        EXPECT_EQ(a.horizontal, i % 2 == 0);  // alternating, horizontal first
      }
    }
  }
}

TEST(BoxPlan, BadSettingsGiveBoundedPlans) {
  Geometry thin;
  thin.pixelAspect = 2e-6;
  EXPECT_TRUE(box(NAN).passes.empty());
  EXPECT_TRUE(box(-3).passes.empty());
  for (const SepPlan& p : {box(30000, 50), box(INFINITY, 50), box(30000, 50, 1, thin)}) {
    EXPECT_EQ(p.factor, 64);
    // Limiting the radius leaves the iterations alone: 50 on each of two axes.
    EXPECT_EQ(p.passes.size(), 100u);
    for (const AxisPass& a : p.passes) EXPECT_GT(a.radius, 0);
    EXPECT_GT(p.pad.left, 0);
    EXPECT_GT(p.pad.top, 0);
  }
}
