// The Gaussian and Box blurs through render and the separable runner: against an
// exact Gaussian, reduced against full size, thread counts, edges, linear
// light, cancels, and inputs and settings that must not break anything.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BlurSettings.h"
#include "EngineFixture.h"
#include "HZEngine.h"
#include "TestPool.h"

using hz::Buf;
using hz::CpuBackend;
using hz::float4;
using hz::Geometry;
using hz::Rect;
using hz::SepPlan;
using hz::Settings;
using hz::Source;
using hztest::at;
using hztest::Image;
using hztest::sameBytes;

namespace {

// A Gaussian given by its sigma (Blurriness = 3.6 sigma).
Settings gaussian(double sigma, bool repeat = true) {
  return hztest::gaussianSettings(sigma * 3.6, repeat);
}
using hztest::boxSettings;

// A mid-grey field with noise and a bright square: edges make offsets visible.
float4 structured(int x, int y) {
  std::minstd_rand rng(static_cast<unsigned>(x * 7919 + y * 104729 + 17));
  const float v = 0.2f + 0.1f * std::uniform_real_distribution<float>(0, 1)(rng) +
                  (x % 96 > 30 && x % 96 < 60 && y % 80 > 20 && y % 80 < 50 ? 0.6f : 0.0f);
  return float4{v, 0.5f * v, 1 - v, 1};
}

class Separable : public hztest::BackendTest<6> {
 protected:
  // Renders and checks the engine's promise: success, and out covering outRect.
  Buf render(const Settings& s, const Image& in, const Rect& out, Geometry g = {},
             CpuBackend* backend = nullptr) {
    CpuBackend& b = backend ? *backend : be;
    Buf o;
    std::string error;
    EXPECT_TRUE(hz::render(b, s, g, in.source(), in.rect, in.rect, nullptr, out, o, &error))
        << error;
    EXPECT_EQ(o.w, hz::width(out));
    return o;
  }
};

// Exact separable Gaussian in double precision over `out`, channel 0, with the
// content's edge pixels repeated or transparent outside it; row-major.
std::vector<double> exactGaussian(const Image& in, double sigma, bool repeat, const Rect& out) {
  const int r = static_cast<int>(std::ceil(6 * sigma));
  std::vector<double> w(2 * r + 1);
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += w[i + r] = std::exp(-0.5 * i * i / (sigma * sigma));
  for (double& v : w) v /= sum;
  const Rect& c = in.rect;
  // Input rows that reach the output (clamped into the content when repeating).
  auto rowOf = [&](int y) { return repeat ? std::clamp(y, c.top, c.bottom - 1) : y; };
  const int width = static_cast<int>(hz::width(out));
  std::vector<double> rows(static_cast<size_t>(hz::height(out) + 2 * r) * width, 0.0);
  for (int y = out.top - r; y < out.bottom + r; ++y) {
    const int sy = rowOf(y);
    if (sy < c.top || sy >= c.bottom) continue;
    for (int x = out.left; x < out.right; ++x) {
      double acc = 0;
      for (int i = -r; i <= r; ++i) {
        int sx = x - i;
        if (repeat) sx = std::clamp(sx, c.left, c.right - 1);
        if (sx >= c.left && sx < c.right) acc += w[i + r] * in(sx, sy)[0];
      }
      rows[static_cast<size_t>(y - out.top + r) * width + (x - out.left)] = acc;
    }
  }
  std::vector<double> result(static_cast<size_t>(hz::height(out)) * width, 0.0);
  for (int y = 0; y < hz::height(out); ++y)
    for (int x = 0; x < width; ++x)
      for (int j = -r; j <= r; ++j)
        result[static_cast<size_t>(y) * width + x] +=
            w[j + r] * rows[static_cast<size_t>(y - j + r) * width + x];
  return result;
}

}  // namespace

TEST_F(Separable, GaussianMatchesAnExactConvolution) {
  const Image in(be, Rect{100, 200, 196, 280}, structured);
  // Wider than the input on the left and top, inside it on the right and bottom.
  const Rect out{90, 195, 190, 270};
  struct Case {
    double sigma, maxError, rmsError;
  } cases[] = {{1, 1.5e-3, 4e-4}, {2.5, 1.5e-3, 4e-4}, {5, 1.2e-2, 3.5e-3}, {12, 1.2e-2, 3.5e-3}};
  for (const Case& c : cases)
    for (bool repeat : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "sigma " << c.sigma << (repeat ? " repeat" : " transparent"));
      Buf o = render(gaussian(c.sigma, repeat), in, out);
      const std::vector<double> exact = exactGaussian(in, c.sigma, repeat, out);
      double worst = 0, squares = 0;
      for (int y = 0; y < o.h; ++y)
        for (int x = 0; x < o.w; ++x) {
          const double d = at(o, x, y)[0] - exact[static_cast<size_t>(y) * o.w + x];
          worst = std::max(worst, std::abs(d));
          squares += d * d;
        }
      EXPECT_LT(worst, c.maxError);
      EXPECT_LT(std::sqrt(squares / (hz::width(out) * hz::height(out))), c.rmsError);
      be.release(o);
    }
}

TEST_F(Separable, ReducedSizeBlurStaysCloseToTheFullSizeOne) {
  // Sigma 170 reaches 544 pixels: planned at half size. The same Gaussian run at
  // full size must agree closely, with either edge rule.
  const Image in(be, Rect{-700, 10, 700, 14}, [](int x, int) {
    return float4{0.5f + 0.4f * std::sin(x * 0.01f), x > 0 ? 0.9f : 0.1f, 0.25f, 1};
  });
  const Rect out{-650, 10, 600, 14};
  for (bool repeat : {true, false}) {
    // A one-pixel shift would differ by 0.002 on the blurred step. Repeating
    // the half-size edge pixel (a two-pixel mean) costs up to 0.0006 near it.
    const float tolerance = repeat ? 1e-3f : 1e-4f;
    Settings s = gaussian(170, repeat);
    s.gaussDimensions = 2;
    SepPlan reduced;
    hz::planGaussian(s, Geometry{}, reduced);
    ASSERT_EQ(reduced.factor, 2);
    SepPlan full;
    hz::planGaussAxis(170, true, full.passes);
    Buf a = render(s, in, out), b;
    ASSERT_TRUE(be.alloc(b, a.w, a.h));
    ASSERT_TRUE(hz::runSeparable(be, full, repeat ? hz::SepEdge::Repeat : hz::SepEdge::Transparent,
                                 in.source(), in.rect, out, b, false));
    for (int y = 0; y < a.h; ++y)
      for (int x = 0; x < a.w; ++x)
        ASSERT_TRUE(hztest::samePixel(at(a, x, y), at(b, x, y), tolerance)) << x << "," << y;
    be.release(a);
    be.release(b);
  }
}

TEST_F(Separable, ResultDoesNotDependOnTheThreadCount) {
  hztest::TestPool one(1);
  CpuBackend serial(one, nullptr, nullptr);
  const Image in(be, Rect{0, 0, 150, 90}, structured);
  const Rect out{-20, 5, 170, 80};
  Settings linear = gaussian(20);
  linear.gaussLinear = true;
  Geometry half;
  half.scaleX = half.scaleY = 0.5;
  struct Case {
    Settings s;
    Geometry g;
  } cases[] = {{gaussian(2), {}},        {gaussian(20, false), {}}, {linear, {}},
               {gaussian(300), half},    {boxSettings(7.5, 3), {}}, {boxSettings(3, 2, false), {}},
               {boxSettings(900, 2), {}}};
  for (const Case& c : cases) {
    Buf a = render(c.s, in, out, c.g, &serial);
    Buf b = render(c.s, in, out, c.g);
    EXPECT_TRUE(sameBytes(a, b)) << "type " << static_cast<int>(c.s.type) << " " << c.s.blurriness
                                 << c.s.boxRadius;
    be.release(a);
    be.release(b);
  }
}

TEST_F(Separable, EdgeBehaviours) {
  const Rect content{0, 0, 60, 40};
  const Image opaque(be, content, [](int, int) { return float4{0.5f, 0.25f, 1, 1}; });
  // Transparent edges: output inside a larger opaque input stays opaque ...
  Buf inside = render(gaussian(4, false), opaque, Rect{20, 15, 40, 25});
  for (int x = 0; x < inside.w; ++x) EXPECT_NEAR(at(inside, x, 5)[3], 1, 1e-5) << x;
  // ... and fades across the input's edge, to nothing beyond the reach.
  Buf across = render(gaussian(4, false), opaque, Rect{40, 15, 90, 16});
  EXPECT_NEAR(at(across, 19, 0)[3] + at(across, 20, 0)[3], 1, 0.02);  // symmetric about x = 60
  EXPECT_GT(at(across, 19, 0)[3], at(across, 20, 0)[3]);
  EXPECT_NEAR(at(across, 0, 0)[3], 1, 1e-5);
  EXPECT_EQ(at(across, 49, 0)[3], 0);
  // Repeated edges keep a constant image constant right up to and past its edge.
  Buf repeated = render(gaussian(4, true), opaque, Rect{40, 15, 70, 16});
  for (int x = 0; x < repeated.w; ++x)
    EXPECT_TRUE(hztest::samePixel(at(repeated, x, 0), float4{0.5f, 0.25f, 1, 1}, 1e-5f)) << x;
  // Box renormalisation keeps it constant inside the content, where the
  // transparent rule darkens the border.
  Buf renorm = render(boxSettings(5, 3, true), opaque, content);
  Buf dark = render(boxSettings(5, 3, false), opaque, content);
  for (int x : {0, 1, 30, 59}) {
    EXPECT_TRUE(hztest::samePixel(at(renorm, x, 0), float4{0.5f, 0.25f, 1, 1}, 1e-5f)) << x;
    EXPECT_LT(at(dark, x, 0)[3], 0.8f);
  }
  for (Buf* b : {&inside, &across, &repeated, &renorm, &dark}) be.release(*b);
}

TEST_F(Separable, InputOutOfReachGivesTransparentWithoutBlurring) {
  const Image in(be, Rect{0, 0, 20, 20}, [](int, int) { return float4{1, 1, 1, 1}; });
  struct Case {
    Settings s;
    Rect out;
  } cases[] = {
      {gaussian(2, false), Rect{40, 0, 60, 20}},       // reach 6
      {gaussian(2, true), Rect{21, 0, 30, 20}},        // no repetition from a distance
      {boxSettings(2, 2, true), Rect{0, 30, 20, 35}},  // reach 4
      {gaussian(2, false), Rect{999999000, -999999000, 999999100, -999998900}},
  };
  for (const Case& c : cases) {
    hztest::RecordingBackend counting(be);
    Buf o;
    ASSERT_TRUE(hz::render(counting, c.s, Geometry{}, in.source(), in.rect, in.rect, nullptr, c.out,
                           o, nullptr));
    EXPECT_EQ(counting.kernels, std::vector<hz::KernelId>{hz::KernelId::Clear});
    for (int y = 0; y < o.h; ++y)
      for (int x = 0; x < o.w; ++x) ASSERT_TRUE(hztest::samePixel(at(o, x, y), float4{0, 0, 0, 0}));
    be.release(o);
  }
}

TEST_F(Separable, PlanWithoutPassesCopiesOrResamples) {
  const Image in(be, Rect{3, 2, 40, 30}, [](int x, int y) {
    return float4{float(x), float(y), 0, 1};
  });
  const Rect out{0, 0, 44, 32};
  SepPlan plan;
  Buf o;
  ASSERT_TRUE(be.alloc(o, 44, 32));
  ASSERT_TRUE(
      hz::runSeparable(be, plan, hz::SepEdge::Transparent, in.source(), in.rect, out, o, false));
  EXPECT_TRUE(hztest::samePixel(at(o, 10, 7), float4{10, 7, 0, 1}));
  EXPECT_TRUE(hztest::samePixel(at(o, 1, 7), float4{0, 0, 0, 0}));
  // Reduced and enlarged with repeated edges: a linear ramp stays a ramp
  // inside, and the content's edge pixels continue outwards.
  plan.factor = 4;
  ASSERT_TRUE(hz::runSeparable(be, plan, hz::SepEdge::Repeat, in.source(), in.rect, out, o, false));
  EXPECT_NEAR(at(o, 20, 16)[0], 20, 0.6);
  EXPECT_NEAR(at(o, 20, 16)[1], 16, 0.6);
  EXPECT_NEAR(at(o, 0, 16)[0], 3, 1e-4);  // the content's first column
  EXPECT_NEAR(at(o, 20, 16)[3], 1, 1e-6);
  EXPECT_NEAR(at(o, 0, 0)[3], 1, 1e-6);
  be.release(o);
}

TEST_F(Separable, LinearLightBrightensAStepsMidpoint) {
  const Image step(be, Rect{0, 0, 64, 8}, [](int x, int) {
    const float v = x < 32 ? 0.1f : 0.9f;
    return float4{v, v, v, 1};
  });
  Settings s = gaussian(6);
  Buf plain = render(s, step, step.rect);
  s.gaussLinear = true;
  Buf linear = render(s, step, step.rect);
  EXPECT_NEAR(at(plain, 32, 4)[0], 0.5, 0.05);
  EXPECT_GT(at(linear, 32, 4)[0], at(plain, 32, 4)[0] + 0.1f);
  // Far from the step both keep the flat colours.
  EXPECT_NEAR(at(linear, 2, 4)[0], 0.1, 1e-3);
  EXPECT_NEAR(at(linear, 62, 4)[0], 0.9, 1e-3);
  be.release(plain);
  be.release(linear);
}

TEST_F(Separable, BoxMatchesADirectAverage) {
  // One iteration of radius 2 with transparent edges: the 5 x 5 mean.
  const Image in(be, Rect{5, 5, 45, 35}, structured);
  const Rect out{0, 0, 50, 40};
  Buf o = render(boxSettings(2, 1, false), in, out);
  for (int y = out.top; y < out.bottom; ++y)
    for (int x = out.left; x < out.right; ++x) {
      double sum = 0;
      for (int j = -2; j <= 2; ++j)
        for (int i = -2; i <= 2; ++i)
          if (x + i >= 5 && x + i < 45 && y + j >= 5 && y + j < 35) sum += in(x + i, y + j)[0];
      ASSERT_NEAR(at(o, x, y)[0], sum / 25, 1e-5) << x << "," << y;
    }
  be.release(o);
}

TEST_F(Separable, CancelBetweenPassesStopsTheRun) {
  struct CancelAfter {
    static bool check(void* self) { return ++static_cast<CancelAfter*>(self)->polls > 12; }
    int polls = 0;
  } host;
  hztest::TestPool one(1);
  CpuBackend cancelling(one, &CancelAfter::check, &host);
  const Image in(be, Rect{0, 0, 64, 64}, structured);
  Buf o;
  std::string error;
  EXPECT_FALSE(hz::render(cancelling, gaussian(10), Geometry{}, in.source(), in.rect, in.rect,
                          nullptr, in.rect, o, &error));
  EXPECT_EQ(error, "aborted");
  EXPECT_TRUE(cancelling.aborted());
  EXPECT_EQ(o.data, nullptr);
}

TEST_F(Separable, BadPixelsAndSettingsGiveDefinedResults) {
  const Image bad(be, Rect{0, 0, 48, 32}, [](int x, int y) {
    if (x == 10 && y == 10) return float4{NAN, NAN, NAN, NAN};
    if (x == 30 && y == 20) return float4{INFINITY, -INFINITY, 1, 1};
    return float4{-0.5f, 2, 0.25f, 0.5f};
  });
  hztest::TestPool one(1);
  CpuBackend serial(one, nullptr, nullptr);
  for (const Settings& s :
       {gaussian(1), gaussian(8), boxSettings(3, 2), boxSettings(3, 2, false)}) {
    Buf a = render(s, bad, bad.rect, Geometry{}, &serial);
    Buf b = render(s, bad, bad.rect);
    EXPECT_TRUE(sameBytes(a, b));
    // A short convolution keeps a bad pixel's effect near it.
    if (s.type == hz::BlurType::Gaussian && s.blurriness < 4) {
      EXPECT_TRUE(std::isnan(at(a, 11, 10)[0]));
      EXPECT_TRUE(hztest::samePixel(at(a, 20, 5), float4{-0.5f, 2, 0.25f, 0.5f}, 1e-5f));
    }
    be.release(a);
    be.release(b);
  }

  // Settings that blur nothing copy; huge ones still render a constant image
  // as itself through the 1/64 reduction.
  const Image flat(be, Rect{0, 0, 40, 30}, [](int, int) { return float4{0.5f, 0.5f, 0.5f, 1}; });
  for (const Settings& s : {gaussian(0), gaussian(1e-9), gaussian(NAN), boxSettings(NAN, 3),
                            gaussian(30000 / 3.6), boxSettings(30000, 1)}) {
    Buf o = render(s, flat, flat.rect);
    for (int y = 0; y < o.h; y += 7)
      for (int x = 0; x < o.w; x += 5)
        ASSERT_TRUE(hztest::samePixel(at(o, x, y), float4{0.5f, 0.5f, 0.5f, 1}, 1e-4f))
            << static_cast<int>(s.type) << " " << s.blurriness << s.boxRadius << " at " << x << ","
            << y;
    be.release(o);
  }

  // A reach whose work area exceeds the largest buffer fails cleanly.
  Geometry thin;
  thin.pixelAspect = 2e-6;
  for (const auto& [s, g] :
       {std::pair{boxSettings(30000, 50), Geometry{}}, std::pair{gaussian(30000 / 3.6), thin}}) {
    Buf o;
    std::string error;
    EXPECT_FALSE(
        hz::render(be, s, g, flat.source(), flat.rect, flat.rect, nullptr, flat.rect, o, &error));
    EXPECT_EQ(error, "render failed");
    EXPECT_EQ(o.data, nullptr);
  }

  // No content at all: transparent.
  Buf o;
  ASSERT_TRUE(be.alloc(o, 10, 10));
  ASSERT_TRUE(hz::runSeparable(be, SepPlan{}, hz::SepEdge::Repeat, flat.source(), Rect{},
                               Rect{0, 0, 10, 10}, o, false));
  EXPECT_TRUE(hztest::samePixel(at(o, 3, 3), float4{0, 0, 0, 0}));
  be.release(o);
}
