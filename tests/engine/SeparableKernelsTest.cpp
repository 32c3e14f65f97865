// Convolution, reduction, enlargement and light transfer kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "EngineFixture.h"
#include "HZCpuBackend.h"
#include "TestPool.h"

using hz::Buf;
using hz::CpuBackend;
using hz::float4;
using hz::HZParams;
using hz::KernelId;
using hztest::at;

namespace {

class Kernels : public hztest::BackendTest<4> {
 protected:
  void TearDown() override {
    for (Buf* b : {&src, &dst}) be.release(*b);
  }
  void make(int sw, int sh, int dw, int dh) {
    ASSERT_TRUE(be.alloc(src, sw, sh));
    ASSERT_TRUE(be.alloc(dst, dw, dh));
    hztest::fillNaN(dst);
  }
  bool launch(KernelId id, HZParams& p, double cost = 1.0) {
    return be.launch(id, &dst, &src, nullptr, nullptr, p, dst.w, dst.h, cost);
  }
  HZParams params() {
    HZParams p;
    hz::initParams(p, &dst, &src, nullptr);
    return p;
  }

  Buf src, dst;
};

void setTaps(HZParams& p, const std::vector<float>& taps) {
  ASSERT_TRUE(hz::ConvArgs::setTaps(p, taps.data(), taps.size()));
}

}  // namespace

TEST_F(Kernels, ConvolutionEdgeModesAlongRowsAndColumns) {
  // Weights 1, 10, 100, ... make each neighbour's contribution readable.
  using hz::LineEdge;
  struct Case {
    LineEdge edge;
    int x0, x1, x;
    double expect;  // sum of weight * column index + 1 (0 where transparent)
  } cases[] = {
      {LineEdge::Source, 0, 0, 0,
       0 * 1 + 0 * 10 + 1 * 100 + 2 * 1000 + 3 * 10000},  // left of the line: transparent
      {LineEdge::Source, 0, 0, 4, 3 * 1 + 4 * 10 + 5 * 100 + 6 * 1000 + 7 * 10000},
      // -2 ... 2 all read column 2
      {LineEdge::Repeat, 2, 5, 0, 3 * 1 + 3 * 10 + 3 * 100 + 3 * 1000 + 3 * 10000},
      {LineEdge::Repeat, 2, 5, 6, 5 * 11111},  // 4 ... 8 all read column 4
      {LineEdge::Repeat, 2, 5, 3, 3 * 1 + 3 * 10 + 4 * 100 + 5 * 1000 + 5 * 10000},
      // not renormalised
      {LineEdge::Window, 2, 5, 3, 0 * 1 + 3 * 10 + 4 * 100 + 5 * 1000 + 0 * 10000},
      {LineEdge::Window, 2, 5, 8, 0},
  };
  const std::vector<float> taps = {1, 10, 100, 1000, 10000};
  make(10, 10, 10, 10);
  for (bool rows : {true, false}) {
    hztest::fill(src, [&](int x, int y) {
      const float v = float((rows ? x : y) + 1);
      return float4{v, v, v, 1};
    });
    for (const Case& c : cases) {
      HZParams p = params();
      hz::ConvArgs::setLine(p, c.edge, 2, c.x0, c.x1);
      setTaps(p, taps);
      ASSERT_TRUE(launch(rows ? KernelId::ConvRows : KernelId::ConvCols, p, 5));
      const float got = rows ? at(dst, c.x, 7)[0] : at(dst, 7, c.x)[0];
      EXPECT_FLOAT_EQ(got, c.expect)
          << (rows ? "rows" : "cols") << " edge " << static_cast<int>(c.edge) << " at " << c.x;
    }
  }
  // Repeat reads column 2 for -3 and column 4 for 9 with a single tap.
  HZParams p = params();
  hz::ConvArgs::setLine(p, LineEdge::Repeat, 3, 2, 5);
  hztest::fill(src, [](int x, int) { return float4{float(x), 0, 0, 1}; });
  setTaps(p, {1, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(launch(KernelId::ConvRows, p, 7));
  EXPECT_EQ(at(dst, 0, 0)[0], 2.0f);
  setTaps(p, {0, 0, 0, 0, 0, 0, 1});
  ASSERT_TRUE(launch(KernelId::ConvRows, p, 7));
  EXPECT_EQ(at(dst, 6, 0)[0], 4.0f);
  // An opaque image gets a translucent border with the window playing no part.
  hz::ConvArgs::setLine(p, LineEdge::Source, 3, 2, 5);
  setTaps(p, {0.25f, 0.25f, 0.25f, 0.25f, 0, 0, 0});
  ASSERT_TRUE(launch(KernelId::ConvRows, p, 7));
  EXPECT_FLOAT_EQ(at(dst, 0, 0)[3], 0.25f);
  EXPECT_FLOAT_EQ(at(dst, 5, 0)[3], 1.0f);
  // A radius whose weights cannot be in the block gives nothing.
  hz::ConvArgs::setLine(p, LineEdge::Source, 48, 2, 5);
  ASSERT_TRUE(launch(KernelId::ConvRows, p, 97));
  EXPECT_TRUE(hztest::samePixel(at(dst, 5, 0), float4{0, 0, 0, 0}));
}

TEST_F(Kernels, DownAveragesBlocks) {
  make(3, 3, 2, 2);
  hztest::fill(src, [](int x, int y) { return float4{float(10 * y + x), 1, 0, 1}; });
  HZParams p = params();
  hz::DownArgs::setFactor(p, 2);
  ASSERT_TRUE(launch(KernelId::Down, p, 4));
  EXPECT_TRUE(hztest::samePixel(at(dst, 0, 0), float4{5.5f, 1, 0, 1}));  // (0 + 1 + 10 + 11) / 4
  // Without a window the missing pixels darken: a quarter of pixel (2, 2).
  EXPECT_TRUE(hztest::samePixel(at(dst, 1, 1), float4{5.5f, 0.25f, 0, 0.25f}));
  // With the window on that one pixel, the average is the pixel.
  hz::DownArgs::setAverageWindow(p, 2, 2, 3, 3);
  ASSERT_TRUE(launch(KernelId::Down, p, 4));
  EXPECT_TRUE(hztest::samePixel(at(dst, 1, 1), float4{22, 1, 0, 1}));
  EXPECT_TRUE(hztest::samePixel(at(dst, 0, 0), float4{0, 0, 0, 0}));  // nothing inside
  // An offset block and a factor below 1.
  p = params();
  hz::DownArgs::setFactor(p, 2);
  hz::DownArgs::setOffset(p, 1, 0);
  ASSERT_TRUE(launch(KernelId::Down, p, 4));
  EXPECT_TRUE(hztest::samePixel(at(dst, 0, 0), float4{6.5f, 1, 0, 1}));
  hz::DownArgs::setFactor(p, 0);
  ASSERT_TRUE(launch(KernelId::Down, p, 4));
  EXPECT_TRUE(hztest::samePixel(at(dst, 0, 0), float4{0, 0, 0, 0}));
}

TEST_F(Kernels, UpInterpolatesAndRepeatsTheEdge) {
  make(3, 2, 6, 4);
  hztest::fill(src, [](int x, int y) { return float4{float(x), float(y), 0, 1}; });
  HZParams p = params();
  hz::UpArgs::setScale(p, 0.5f);
  ASSERT_TRUE(launch(KernelId::Up, p, 4));
  for (int y = 0; y < 4; ++y) {
    const float ey = std::min(std::max((y + 0.5f) * 0.5f - 0.5f, 0.0f), 1.0f);
    const float ex[6] = {0, 0.25f, 0.75f, 1.25f, 1.75f, 2};
    for (int x = 0; x < 6; ++x)
      EXPECT_TRUE(hztest::samePixel(at(dst, x, y), float4{ex[x], ey, 0, 1}, 1e-6f))
          << x << "," << y;
  }
  // A position that is not a number, and an empty source, give transparent black.
  hz::UpArgs::setOffset(p, NAN, 0);
  ASSERT_TRUE(launch(KernelId::Up, p, 4));
  EXPECT_TRUE(hztest::samePixel(at(dst, 2, 2), float4{0, 0, 0, 0}));
  hz::UpArgs::setOffset(p, 0, 0);
  p.srcW = 0;
  ASSERT_TRUE(launch(KernelId::Up, p, 4));
  EXPECT_TRUE(hztest::samePixel(at(dst, 2, 2), float4{0, 0, 0, 0}));
}

namespace {

double decodeSrgb(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double encodeSrgb(double v) {
  return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

}  // namespace

TEST_F(Kernels, LightTransferCurves) {
  // A ramp of colours, premultiplied by alpha 0.5, through each curve.
  make(1025, 1, 1025, 1);
  hztest::fill(src, [](int x, int) {
    const float v = float(x) / 1024;
    return float4{0.5f * v, 0.5f * v * v, 0.5f * (1 - v), 0.5f};
  });
  for (int flags : {hz::kFlagLinear, hz::kFlagLinear | hz::kFlagSrgb}) {
    HZParams p = params();
    hz::LightArgs::setFlags(p, flags);
    ASSERT_TRUE(launch(KernelId::LensPrep, p, 2));
    for (int x = 0; x < 1025; ++x) {
      const double v = x / 1024.0;
      const double expect = flags & hz::kFlagSrgb ? decodeSrgb(v) : std::pow(v, 2.2);
      ASSERT_NEAR(at(dst, x, 0)[0], 0.5 * expect, 2e-6) << "flags " << flags << " at " << v;
      ASSERT_EQ(at(dst, x, 0)[3], 0.5f);
    }
    // Back through the encode curve, in place: the ramp again.
    HZParams q;
    hz::initParams(q, &dst, nullptr, nullptr);
    hz::LightArgs::setFlags(q, flags);
    ASSERT_TRUE(be.launch(KernelId::LensFinish, &dst, nullptr, nullptr, nullptr, q, dst.w, 1, 2));
    for (int x = 0; x < 1025; ++x) {
      ASSERT_NEAR(at(dst, x, 0)[0], at(src, x, 0)[0], 2e-4) << x;
      ASSERT_NEAR(at(dst, x, 0)[2], at(src, x, 0)[2], 2e-4) << x;
    }
  }
  // The encode table against the curve itself.
  HZParams q;
  hz::initParams(q, &dst, nullptr, nullptr);
  hz::LightArgs::setFlags(q, hz::kFlagLinear | hz::kFlagSrgb);
  hztest::fill(dst, [](int x, int) { return float4{float(x) / 1024, 0, 0, 1}; });
  ASSERT_TRUE(be.launch(KernelId::LensFinish, &dst, nullptr, nullptr, nullptr, q, dst.w, 1, 2));
  for (int x = 0; x < 1025; ++x) ASSERT_NEAR(at(dst, x, 0)[0], encodeSrgb(x / 1024.0), 1e-4) << x;
}

TEST_F(Kernels, LightTransferPixelRules) {
  constexpr int kLinearSrgb = hz::kFlagLinear | hz::kFlagSrgb;
  struct Case {
    KernelId id;
    int flags;
    float4 in, out;
    float gain = 0, threshold = 0, saturation = 0;
  } cases[] = {
      // A transparent (or not-a-number) alpha leaves prepare as transparent black.
      {KernelId::LensPrep, kLinearSrgb, {0.3f, 0.2f, 0.1f, 0}, {0, 0, 0, 0}},
      {KernelId::LensPrep, kLinearSrgb, {0.3f, 0.2f, 0.1f, NAN}, {0, 0, 0, 0}},
      // Above 1 and below 0 the curves are evaluated directly, with the sign kept.
      {KernelId::LensPrep,
       hz::kFlagLinear,
       {2, -0.5f, 0, 1},
       {std::pow(2.0f, 2.2f), -std::pow(0.5f, 2.2f), 0, 1}},
      // Highlight boost: luma 1 over threshold 0.5 with gain 10 adds neutral light 1.
      {KernelId::LensPrep, hz::kFlagBoost, {0.5f, 0.5f, 0.5f, 0.5f}, {1, 1, 1, 0.5f}, 10, 0.5f, 0},
      // Saturation 1 adds the pixel's own colour; luma 1.86 over threshold 0
      // lies past the ramp's end, so gain 10 gives k = 1, not 1.86^2.
      {KernelId::LensPrep, hz::kFlagBoost, {2, 1, 0.5f, 1}, {4, 2, 1, 1}, 10, 0, 1},
      // Finish cuts alpha to 1 and divides by the raw alpha.
      {KernelId::LensFinish, 0, {1.5f, 0.75f, 0, 1.5f}, {1, 0.5f, 0, 1}},
      {KernelId::LensFinish, kLinearSrgb, {0.5f, 0.5f, 0.5f, NAN}, {0, 0, 0, 0}},
      {KernelId::LensFinish, kLinearSrgb, {0.5f, 0.5f, 0.5f, 1e-8f}, {0, 0, 0, 0}},
  };
  make(1, 1, 1, 1);
  for (const Case& c : cases) {
    HZParams p = params();
    hz::LightArgs::setFlags(p, c.flags);
    hz::LightArgs::setBoost(p, c.gain, c.threshold, c.saturation, 0.1f);
    const bool prep = c.id == KernelId::LensPrep;
    at(prep ? src : dst, 0, 0) = c.in;
    ASSERT_TRUE(be.launch(c.id, &dst, prep ? &src : nullptr, nullptr, nullptr, p, 1, 1, 2));
    EXPECT_TRUE(hztest::samePixel(at(dst, 0, 0), c.out, 2e-5f))
        << "kernel " << int(c.id) << " flags " << c.flags << " in " << c.in[0];
  }
}
