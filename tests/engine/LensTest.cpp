// The Camera Lens blur: against brute-force integrations over the same iris
// (fixed, and per pixel from a blur map), uniform images to their edges, a
// bright pixel's footprint, the row runner against the per-pixel kernel, the
// plan and region numbers, cancels and inputs that must not break anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BlurSettings.h"
#include "EngineFixture.h"
#include "HZCpuBackendKernels.h"
#include "HZEngine.h"
#include "TestPool.h"

using hz::Buf;
using hz::CpuBackend;
using hz::float4;
using hz::Geometry;
using hz::Rect;
using hz::Settings;
using hz::Source;
using hztest::at;

namespace {

// An image covering `rect`: f gives each layer pixel.
struct Image {
  Image(CpuBackend& backend, const Rect& r, const std::function<float4(int, int)>& f)
      : be(backend), rect(r) {
    EXPECT_TRUE(be.alloc(buf, static_cast<int>(hz::width(r)), static_cast<int>(hz::height(r))));
    hztest::fill(buf, [&](int x, int y) { return f(x + r.left, y + r.top); });
  }
  ~Image() { be.release(buf); }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  Source source(const Rect& bounds = {}) const { return Source{&buf, rect, bounds}; }
  const float4& operator()(int x, int y) const { return at(buf, x - rect.left, y - rect.top); }

  CpuBackend& be;
  Rect rect;
  Buf buf;
};

float4 structured(int x, int y) {
  std::minstd_rand rng(static_cast<unsigned>(x * 7919 + y * 104729 + 17));
  const float v = 0.2f + 0.5f * std::uniform_real_distribution<float>(0, 1)(rng);
  return float4{v, 0.5f * v, 1 - v, 1};
}

// The integral of row `row` of the image (boxes of one pixel) over [t0, t1]
// in layer x; outside the content transparent, or with repeat the edge
// pixels continued (rows too).
float4 rowIntegral(const Image& in, int row, double t0, double t1, bool repeat) {
  const Rect& c = in.rect;
  if (repeat) row = std::clamp(row, c.top, c.bottom - 1);
  double acc[4] = {0, 0, 0, 0};
  if (row >= c.top && row < c.bottom) {
    for (int k = static_cast<int>(std::floor(t0)); k < t1; ++k) {
      const double overlap = std::min<double>(k + 1, t1) - std::max<double>(k, t0);
      if (overlap <= 0) continue;
      int sx = k;
      if (repeat) sx = std::clamp(sx, c.left, c.right - 1);
      if (sx < c.left || sx >= c.right) continue;
      for (int ch = 0; ch < 4; ++ch) acc[ch] += overlap * in(sx, row)[ch];
    }
  }
  return float4{static_cast<float>(acc[0]), static_cast<float>(acc[1]), static_cast<float>(acc[2]),
                static_cast<float>(acc[3])};
}

class Lens : public hztest::BackendTest<6> {
 protected:
  Buf render(const Settings& s, const Image& in, const Rect& out, const Source* map = nullptr,
             Geometry g = {}) {
    Buf o;
    std::string error;
    EXPECT_TRUE(hz::render(be, s, g, in.source(), in.rect, in.rect, map, out, o, &error)) << error;
    return o;
  }
};

// Settings whose prepare and finish steps change nothing, so the output is
// the plain average over the iris.
Settings plainLens(double radius, int shape, bool repeat) {
  Settings s = hztest::lensSettings(radius, shape, repeat);
  s.linearWorking = false;
  return s;
}

// Every blade count at roundness 0, 0.5 and 1, with the fringe, stretched and
// rotated, against a brute-force integration over the same spans.
TEST_F(Lens, FixedIrisEqualsBruteForceOverTheSpans) {
  const Image in(be, Rect{0, 0, 24, 20}, structured);
  const Rect out{-3, -3, 27, 23};
  for (int shape = 1; shape <= 8; ++shape)
    for (const double roundness : {0.0, 50.0, 100.0}) {
      SCOPED_TRACE(testing::Message() << "shape " << shape << " roundness " << roundness);
      Settings s = plainLens(5, shape, false);
      s.irisRoundness = roundness;
      s.irisAspect = 1.3;
      s.irisRotation = 17;
      hz::LensPlan plan;
      hz::planLens(s, Geometry{}, plan);
      ASSERT_EQ(plan.factor, 1u);
      std::vector<float> spans;
      double area = 0;
      hz::irisSpans(plan.iris, plan.radius, 1, 1 + plan.fringe, spans, &area);
      hz::irisSpans(plan.iris, (1 - plan.ring) * (plan.radius + 0.5) - 0.5, 1, -plan.fringe, spans,
                    &area);
      hz::turnSpansForGather(plan.iris, spans);
      Buf o = render(s, in, out);
      for (int y = out.top; y < out.bottom; ++y)
        for (int x = out.left; x < out.right; ++x) {
          double acc[4] = {0, 0, 0, 0};
          for (size_t i = 0; i < spans.size(); i += 4) {
            const float4 v = rowIntegral(in, y + static_cast<int>(spans[i]), x + 0.5 + spans[i + 1],
                                         x + 0.5 + spans[i + 2], false);
            for (int c = 0; c < 4; ++c) acc[c] += spans[i + 3] * v[c];
          }
          const float4 want{static_cast<float>(acc[0] / area), static_cast<float>(acc[1] / area),
                            static_cast<float>(acc[2] / area), static_cast<float>(acc[3] / area)};
          ASSERT_TRUE(hztest::samePixel(at(o, x - out.left, y - out.top), want, 2e-4f))
              << x << "," << y;
        }
      be.release(o);
    }
}

// Dark detail beside bright or HDR content in the same rows: the gather
// against a double-precision evaluation of the same spans, within 1e-5 of the
// local signal (the largest value the sums hold near the pixel: within the
// iris's reach and one block of sums). A whole-row running sum in single
// precision turns the 0.02 texture right of a 3840-wide row of 50 into 0 and
// stray values up to 0.3, and speckles the detail around an HDR window.
TEST_F(Lens, DarkDetailBesideBrightRowsKeepsItsPrecision) {
  auto texture = [](int x, int y) {
    return 0.02f * (1 + 0.5f * std::sin(0.37f * x + 0.11f * y) * std::cos(0.05f * x - y));
  };
  struct Case {
    const char* name;
    Rect rect;
    std::function<float(int, int)> value;
    int firstRow, lastRow;  // the rows checked
  } cases[] = {
      {"3840 row, 50 | texture", Rect{0, 0, 3840, 25},
       [&](int x, int y) { return x < 1920 ? 50.0f : texture(x, y); }, 12, 13},
      {"photograph with a 50x window", Rect{0, 0, 1100, 41},
       [](int x, int y) {
         const float v = structured(x, y)[0];
         return x >= 300 && x < 380 && y >= 10 && y < 30 ? 50 * v : v;
       },
       8, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image in(be, c.rect, [&](int x, int y) {
      const float v = c.value(x, y);
      return float4{v, 0.5f * v, 0.25f * v, 1};
    });
    Settings s = plainLens(10, 4, true);
    s.diffractionFringe = 0;
    hz::LensPlan plan;
    hz::planLens(s, Geometry{}, plan);
    std::vector<float> spans;
    double area = 0;
    hz::irisSpans(plan.iris, plan.radius, 1, 1, spans, &area);
    const Rect out{c.rect.left, c.firstRow, c.rect.right, c.lastRow + 1};
    Buf o = render(s, in, out);
    const int reach = plan.marginLeft + static_cast<int>(hz::PrefixLayout::kBlock);
    // The largest value of each column over the iris's rows, then of each
    // pixel's neighbourhood.
    std::vector<float> column(static_cast<size_t>(hz::width(c.rect)), 0);
    for (int x = c.rect.left; x < c.rect.right; ++x)
      for (int y = out.top - plan.marginTop; y < out.bottom + plan.marginTop; ++y)
        column[x] = std::max(column[x], std::abs(c.value(x, std::clamp(y, 0, c.rect.bottom - 1))));
    for (int y = out.top; y < out.bottom; ++y)
      for (int x = out.left; x < out.right; ++x) {
        double want = 0;
        for (size_t i = 0; i < spans.size(); i += 4)
          want +=
              spans[i + 3] * rowIntegral(in, y + static_cast<int>(spans[i]), x + 0.5 + spans[i + 1],
                                         x + 0.5 + spans[i + 2], true)[0];
        want /= area;
        const float local =
            *std::max_element(column.begin() + std::max(x - reach, 0),
                              column.begin() + std::min<int64_t>(x + reach + 1, hz::width(c.rect)));
        const double error = std::abs(at(o, x - out.left, y - out.top)[0] - want) / local;
        ASSERT_LE(error, 1e-5) << x << "," << y << " want " << want;
      }
    be.release(o);
  }
}

// An HDR highlight gains at most the full gain: its output energy is at most
// (1 + 0.1 Gain) times its input energy (the boost's ramp stops at 1, as it
// does for any 8- or 16-bit input), in linear light too. A ramp without that
// stop grows with the square of the excess: a 50.0 spot with Gain 10 became
// 4.4e5, with Threshold 1 1.7e12.
TEST_F(Lens, HighlightBoostOfAnHdrSpotIsBounded) {
  struct Case {
    float4 spot;
    double gain, threshold, saturation;
    bool linear;
  } cases[] = {
      {{50, 50, 50, 1}, 10, 0.8, 0, false},  {{50, 50, 50, 1}, 10, 1, 0, false},
      {{60, 5, 2, 1}, 100, 0.5, 100, false}, {{3, 40, 1, 1}, 20, 0.9, 30, false},
      {{50, 50, 50, 1}, 10, 0.8, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gain " << c.gain << " threshold " << c.threshold
                                    << " saturation " << c.saturation << " linear " << c.linear);
    const Image in(be, Rect{0, 0, 33, 33}, [&](int x, int y) {
      return x == 16 && y == 16 ? c.spot : float4{0.1f, 0.1f, 0.1f, 1};
    });
    Settings s = plainLens(6, 4, true);
    s.highlightGain = c.gain;
    s.highlightThreshold = c.threshold;
    s.highlightSaturation = c.saturation;
    s.linearWorking = c.linear;
    Buf o = render(s, in, in.rect);
    // Luma energy in the light the gather works in: the output's, less the
    // grey floor of every pixel but the spot's.
    auto light = [&](float v) { return c.linear ? std::pow(double{v}, 2.2) : double{v}; };
    auto luma = [&](const float4& p) {
      return 0.2126 * light(p[0]) + 0.7152 * light(p[1]) + 0.0722 * light(p[2]);
    };
    double energy = -(33 * 33 - 1) * luma(float4{0.1f, 0.1f, 0.1f, 1});
    for (int y = 0; y < 33; ++y)
      for (int x = 0; x < 33; ++x) energy += luma(at(o, x, y));
    const double bound = c.linear ? std::pow(1 + 0.1 * c.gain, 2.2) : 1 + 0.1 * c.gain;
    EXPECT_GT(energy, luma(c.spot));
    EXPECT_LE(energy, bound * luma(c.spot) * 1.001);
    be.release(o);
  }
}

// With repeat on a uniform image stays uniform up to its edges (also reduced,
// and through the blur map), and at full size nothing appears outside the
// content (reduced, the enlargement continues the edge, which maxOutput never
// lets the host ask for).
TEST_F(Lens, UniformStaysUniformToItsEdges) {
  const float4 colour{0.3f, 0.6f, 0.9f, 1};
  const Image in(be, Rect{0, 0, 30, 20}, [&](int, int) { return colour; });
  const Image map(be, Rect{0, 0, 30, 20}, [](int x, int) { return float4{x / 30.0f, 0, 0, 1}; });
  const Source mapSource = map.source(map.rect);
  struct Case {
    double radius;
    int shape;
    bool withMap;
  };
  for (const Case c :
       {Case{6, 4, false}, Case{6, 1, true}, Case{200, 2, false}, Case{40, 7, true}}) {
    SCOPED_TRACE(testing::Message() << c.radius << " " << c.shape << " " << c.withMap);
    Settings s = hztest::lensSettings(c.radius, c.shape, true);
    s.irisAspect = 1.7;
    s.lensUseMap = c.withMap;
    const Rect out{-4, -4, 34, 24};
    Buf o = render(s, in, out, c.withMap ? &mapSource : nullptr);
    for (int y = out.top; y < out.bottom; ++y)
      for (int x = out.left; x < out.right; ++x) {
        const bool inside = x >= 0 && x < 30 && y >= 0 && y < 20;
        if (!inside && c.radius > 160) continue;
        ASSERT_TRUE(hztest::samePixel(at(o, x - out.left, y - out.top),
                                      inside ? colour : float4{0, 0, 0, 0}, 2e-3f))
            << x << "," << y;
      }
    be.release(o);
  }
}

// What the user sees of the iris is a bright pixel's bokeh: on black it
// spreads into the iris itself, corner up and turned clockwise by Rotation,
// for odd blade counts too (the gather's kernel is the iris turned through
// 180 degrees), with the fixed iris and through a blur map. Pixels well inside
// the shape are lit, pixels well outside stay exactly black.
TEST_F(Lens, BrightPixelSpreadsIntoTheIris) {
  const int q = 20;
  const Image in(be, Rect{0, 0, 41, 41}, [&](int x, int y) {
    return x == q && y == q ? float4{1, 1, 1, 1} : float4{0, 0, 0, 1};
  });
  // White everywhere: with focal distance 0 every pixel's radius is 8.5, the
  // map's equal of the fixed iris of radius 8.
  const Image white(be, in.rect, [](int, int) { return float4{1, 1, 1, 1}; });
  const Source mapSource = white.source(white.rect);
  for (const int shape : {1, 3, 4})  // 3, 5 and 6 blades
    for (const double rotation : {0.0, 17.0})
      for (const bool withMap : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << "shape " << shape << " rotation " << rotation << (withMap ? " map" : ""));
        Settings s = plainLens(8, shape, true);
        s.diffractionFringe = 0;
        s.irisAspect = 1.3;
        s.irisRotation = rotation;
        s.lensUseMap = withMap;
        s.focalDistance = 0;
        const hz::Iris iris = hz::irisOf(s);
        Buf o = render(s, in, in.rect, withMap ? &mapSource : nullptr);
        int lit = 0;
        for (int y = 0; y < 41; ++y)
          for (int x = 0; x < 41; ++x) {
            // The iris centred on the bright pixel reaches (x, y) at (ox, oy).
            const double ox = x - q, oy = y - q;
            bool all = true, any = false;
            for (double dy = -0.45; dy <= 0.451; dy += 0.15)
              for (double dx = -0.65; dx <= 0.651; dx += 0.1625) {
                const bool inside = iris.inside(ox + dx, oy + dy, 8);
                all = all && inside;
                any = any || inside;
              }
            const float v = at(o, x, y)[0];
            if (all) {
              EXPECT_GT(v, 0) << x << "," << y;
              ++lit;
            }
            if (!any) {
              EXPECT_EQ(v, 0) << x << "," << y;
            }
          }
        EXPECT_GT(lit, 60);
        be.release(o);
      }
}

// The per-pixel radius path against a direct evaluation of its rule: the
// radius from the map, the unit profile sampled per row, each span integrated
// over pixel boxes.
TEST_F(Lens, BlurMapEqualsPerPixelBruteForce) {
  const Image in(be, Rect{0, 0, 26, 18}, structured);
  const Image map(be, Rect{0, 0, 26, 18}, [](int x, int y) {
    return float4{std::fmod(0.13f * x + 0.07f * y, 1.0f), 0.5f, 0, 1};
  });
  const Source mapSource = map.source(map.rect);
  for (const bool repeat : {false, true}) {
    SCOPED_TRACE(repeat);
    Settings s = plainLens(6, 3, repeat);
    s.lensUseMap = true;
    s.mapChannel = 2;  // red
    s.focalDistance = 0.31;
    s.invertMap = true;
    s.irisRotation = 33;
    hz::LensPlan plan;
    hz::planLens(s, Geometry{}, plan);
    std::vector<float> profile;
    const double height = std::min(hz::irisProfile(plan.iris, profile) + 0.0078125, 1.0);
    hz::turnProfileForGather(plan.iris, profile);
    const double largest = plan.radius + 1;
    const Rect out{-2, -2, 28, 20};
    Buf o = render(s, in, out, &mapSource);
    for (int y = out.top; y < out.bottom; ++y)
      for (int x = out.left; x < out.right; ++x) {
        double v = 0;
        // The map is the layer's size at the origin: each pixel reads its own.
        if (x >= 0 && x < 26 && y >= 0 && y < 18) v = std::clamp<double>(map(x, y)[0], 0, 1);
        v = 1 - v;  // inverted
        const double r = std::clamp(std::abs(v - 0.31) * plan.radius + 0.5, 0.5, largest);
        // The rule samples rows in steps of the height H: where H sits on a
        // step, float and double may sample differently; such pixels say nothing.
        auto onStep = [&](double rho) {
          const double H = std::max(rho, 0.5) * height;
          return std::abs(H - std::round(H)) < 1e-4 ||
                 std::abs(H + 0.5 - std::round(H + 0.5)) < 1e-4;
        };
        if (onStep(r) || onStep(std::max(0.5, (1 - plan.ring) * r))) continue;
        double acc[4] = {0, 0, 0, 0}, area = 0;
        auto pass = [&](double rho, double w) {
          rho = std::max(rho, 0.5);
          const double H = rho * height;
          const int n = static_cast<int>(std::ceil(H + 0.5));
          auto sample = [&](int j, double h, double sw) {
            const double z = h / rho;
            if (std::abs(z) > 1) return;
            const double qq = (z + 1) * 128;
            const int i = std::clamp(static_cast<int>(std::floor(qq)), 0, 255);
            const double t = qq - i;
            const double left = profile[2 * i] + t * (profile[2 * i + 2] - profile[2 * i]);
            const double right = profile[2 * i + 1] + t * (profile[2 * i + 3] - profile[2 * i + 1]);
            if (left >= right) return;
            area += sw * (right - left) * rho;
            const float4 sum =
                rowIntegral(in, y + j, x + 0.5 + left * rho, x + 0.5 + right * rho, repeat);
            for (int c = 0; c < 4; ++c) acc[c] += sw * sum[c];
          };
          for (int j = -n; j <= n; ++j) {
            if (std::abs(j) + 1 > H) {
              for (const double k : {-0.375, -0.125, 0.125, 0.375}) sample(j, j + k, w / 4);
            } else {
              sample(j, j, w);
            }
          }
        };
        pass(r, 1 + plan.fringe);
        pass(std::max(0.5, (1 - plan.ring) * r), -plan.fringe);
        // With repeat the output stops at the content.
        const bool outside = x < 0 || x >= 26 || y < 0 || y >= 18;
        const float4 want =
            area > 1e-6 && !(repeat && outside)
                ? float4{static_cast<float>(acc[0] / area), static_cast<float>(acc[1] / area),
                         static_cast<float>(acc[2] / area), static_cast<float>(acc[3] / area)}
                : float4{0, 0, 0, 0};
        ASSERT_TRUE(hztest::samePixel(at(o, x - out.left, y - out.top), want, 1e-3f))
            << x << "," << y;
      }
    be.release(o);
  }
}

// The row runner the backend picks for the fixed iris gives the per-pixel
// kernel's image bit for bit, with and without repeat.
TEST_F(Lens, RowRunnerEqualsPerPixelKernel) {
  Buf sums, a, b;
  ASSERT_TRUE(be.alloc(sums, 51, 30));
  ASSERT_TRUE(be.alloc(a, 300, 25));  // wider than one runner chunk
  ASSERT_TRUE(be.alloc(b, 300, 25));
  std::minstd_rand rng(5);
  std::uniform_real_distribution<float> u(0, 1);
  hztest::fill(sums, [&](int, int) { return float4{u(rng), u(rng), u(rng), u(rng)}; });
  std::vector<float> spans;
  double area = 0;
  hz::Iris iris;
  iris.blades = 5;
  iris.rotation = 0.3;
  hz::irisSpans(iris, 7, 1.4, 1.08, spans, &area);
  hz::irisSpans(iris, 6, 1.4, -0.08, spans, &area);
  hz::Table table;
  ASSERT_TRUE(be.upload(table, spans.data(), spans.size()));
  for (const bool repeat : {false, true}) {
    SCOPED_TRACE(repeat);
    hz::HZParams p;
    hz::initParams(p, &a, &sums, nullptr);
    hz::LensGatherArgs::setOffset(p, -120, 2);
    hz::LensGatherArgs::setRepeat(p, repeat, 3, 4, 44, 26);
    hz::LensGatherArgs::setCount(p, static_cast<int32_t>(spans.size() / 4));
    hz::LensGatherArgs::setNorm(p, static_cast<float>(1 / area));
    ASSERT_TRUE(be.launch(hz::KernelId::LensGather, &a, &sums, nullptr, &table, p, a.w, a.h, 8));
    hz::band<hzk::hz_lens_gather>(b.w, 0, b.h, b.data, sums.data, nullptr, table.data, p);
    for (int y = 0; y < a.h; ++y)
      ASSERT_EQ(std::memcmp(&at(a, 0, y), &at(b, 0, y), a.w * sizeof(float4)), 0) << y;
  }
  be.release(table);
  be.release(sums);
  be.release(a);
  be.release(b);
}

TEST(LensPlan, FactorMarginsAndFringe) {
  struct Case {
    double radius, aspect, scale, pixelAspect;
    uint32_t factor;
    int32_t marginX, marginY;
  };
  const Case cases[] = {
      {100, 1, 1, 1, 1, 103, 103},
      {200, 1, 1, 1, 2, 207, 207},
      {100, 2, 1, 1, 2, 207, 207},
      {100, 1, 0.5, 1, 1, 53, 53},
      {100, 1, 1, 2, 1, 53, 103},
      {0, 1, 1, 1, 1, 3, 3},
      {500, 100, 1, 1, 64, 128 + 50003, 128 + 50003},
  };
  for (const Case& c : cases) {
    Settings s = hztest::lensSettings(c.radius);
    s.irisAspect = c.aspect;
    Geometry g;
    g.scaleX = g.scaleY = c.scale;
    g.pixelAspect = c.pixelAspect;
    hz::LensPlan plan;
    hz::planLens(s, g, plan);
    EXPECT_EQ(plan.factor, c.factor) << c.radius << " " << c.aspect;
    EXPECT_EQ(plan.marginLeft, c.marginX);
    EXPECT_EQ(plan.marginRight, c.marginX);
    EXPECT_EQ(plan.marginTop, c.marginY);
    EXPECT_EQ(plan.marginBottom, c.marginY);
    EXPECT_NEAR(plan.fringe, (4.08 - 1) * 0.026, 1e-12);
    EXPECT_EQ(plan.ring, 0.06);
  }
}

TEST(LensRegion, PlannersUseTheLensMargins) {
  Settings s = hztest::lensSettings(5);  // margins 8 on every side
  const Geometry g;
  const Rect content{0, 0, 64, 32};
  EXPECT_EQ(hz::inputNeeded(s, g, Rect{20, 10, 30, 20}, content), (Rect{12, 2, 38, 28}));
  EXPECT_EQ(hz::maxOutput(s, g, content), content);
  EXPECT_EQ(hz::outputOfContent(s, g, Rect{0, 0, 10, 10}, content), (Rect{0, 0, 18, 18}));
  s.lensRepeatEdges = false;
  EXPECT_EQ(hz::maxOutput(s, g, content), (Rect{-8, -8, 72, 40}));
  EXPECT_EQ(hz::outputOfContent(s, g, Rect{0, 0, 10, 10}, content), (Rect{-8, -8, 18, 18}));
}

TEST(LensRegion, MapNeeded) {
  struct Case {
    const char* what;
    bool repeat;
    int placement;
    Rect out, mapFrame, expected;
  };
  const Case cases[] = {
      {"same size", true, 1, {20, 10, 30, 20}, {0, 0, 64, 32}, {9, 0, 41, 31}},
      {"smaller, centred", true, 1, {20, 10, 30, 20}, {0, 0, 32, 16}, {0, 0, 25, 16}},
      {"smaller, stretched", true, 2, {20, 10, 30, 20}, {0, 0, 32, 16}, {3, 0, 22, 16}},
      {"larger, repeat", true, 1, {0, 0, 10, 10}, {0, 0, 96, 48}, {13, 5, 37, 29}},
      {"larger, no repeat", false, 1, {0, 0, 10, 10}, {0, 0, 96, 48}, {5, 0, 37, 29}},
      {"empty output", true, 1, {0, 0, 0, 10}, {0, 0, 96, 48}, {0, 0, 0, 0}},
      {"empty map frame", true, 1, {0, 0, 10, 10}, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  const Rect layer{0, 0, 64, 32};
  for (const Case& c : cases) {
    Settings s = hztest::lensSettings(5, 4, c.repeat);
    s.mapPlacement = c.placement;
    EXPECT_EQ(hz::mapNeeded(s, Geometry{}, c.out, layer, layer, c.mapFrame), c.expected) << c.what;
  }
}

bool cancelAfter(void* user) {
  return static_cast<std::atomic<int>*>(user)->fetch_sub(1) <= 0;
}

// A cancel at any point of the render (the gather included) fails it as an
// abort and leaves nothing allocated but what the caller owns.
TEST(LensCancel, AtAnyPollFailsCleanly) {
  hztest::TestPool pool(4);
  for (int polls = 0; polls < 40; polls += 3) {
    std::atomic<int> left{polls};
    CpuBackend be(pool, &cancelAfter, &left);
    Buf src;
    ASSERT_TRUE(be.alloc(src, 64, 48));
    hztest::fill(src, structured);
    Buf map;
    ASSERT_TRUE(be.alloc(map, 64, 48));
    hztest::fill(map, [](int x, int) { return float4{x / 64.0f, 0, 0, 1}; });
    const Source mapSource{&map, Rect{0, 0, 64, 48}, Rect{0, 0, 64, 48}};
    Settings s = hztest::lensSettings(9);
    s.highlightGain = 20;
    s.lensUseMap = (polls / 3) % 2 == 1;
    Buf out;
    std::string error;
    const Rect r{0, 0, 64, 48};
    const bool ok = hz::render(be, s, Geometry{}, Source{&src, r, {}}, r, r,
                               s.lensUseMap ? &mapSource : nullptr, r, out, &error);
    if (!ok) {
      EXPECT_EQ(error, "aborted");
      EXPECT_EQ(out.data, nullptr);
    }
    be.release(out);
    be.release(src);
    be.release(map);
  }
}

// Maps of any size and content and the parameter limits give finite images.
TEST_F(Lens, BadInputGivesDefinedResults) {
  const Image in(be, Rect{0, 0, 40, 30}, structured);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Image tiny(be, Rect{0, 0, 1, 1}, [](int, int) { return float4{0.7f, 0.7f, 0.7f, 1}; });
  const Image holes(be, Rect{0, 0, 40, 30}, [&](int x, int) {
    return x % 3 ? float4{nan, nan, nan, nan} : float4{0.5f, 0.2f, 1, 1};
  });
  const Image huge(be, Rect{-500, -300, 500, 300}, structured);
  Buf none;
  const Source noPixels{&none, Rect{0, 0, 0, 0}, Rect{0, 0, 40, 30}};
  struct Case {
    const char* what;
    double radius, aspect;
    int shape, placement;
    Source map;
  };
  const Case cases[] = {
      {"1 x 1 map", 12, 1, 4, 2, tiny.source(Rect{0, 0, 1, 1})},
      {"NaN map", 12, 1, 4, 1, holes.source(holes.rect)},
      {"far larger map, centred", 12, 1, 4, 1, huge.source(huge.rect)},
      {"far larger map, stretched", 12, 1, 8, 2, huge.source(huge.rect)},
      {"map without pixels", 12, 1, 4, 1, noPixels},
      {"widest iris", 500, 100, 1, 1, Source{}},
      {"thinnest iris", 500, 0.01, 8, 1, Source{}},
      {"widest iris, mapped", 500, 100, 8, 1, in.source(in.rect)},
  };
  int channel = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s = hztest::lensSettings(c.radius, c.shape, false);
    s.irisAspect = c.aspect;
    s.mapPlacement = c.placement;
    s.mapChannel = 1 + channel++ % 5;  // every channel in turn
    s.invertMap = channel % 2 == 0;
    s.diffractionFringe = 500;
    s.highlightGain = 100;
    s.lensUseMap = c.map.buf != nullptr;
    const Rect out{-5, -5, 45, 35};
    Buf o = render(s, in, out, c.map.buf ? &c.map : nullptr);
    for (int y = 0; y < o.h; ++y)
      for (int x = 0; x < o.w; ++x)
        for (int ch = 0; ch < 4; ++ch) ASSERT_TRUE(std::isfinite(at(o, x, y)[ch])) << x << "," << y;
    be.release(o);
  }
}

}  // namespace

namespace {

// A frame rendered as small requests, each with only the map part region
// planning asks for, equals the frame rendered whole.
TEST_F(Lens, MappedTilesEqualTheWhole) {
  const Rect layer{0, 0, 46, 34}, mapFrame{0, 0, 26, 17};
  const Image in(be, layer, structured);
  const Image map(be, mapFrame, [](int x, int y) {
    return float4{std::fmod(0.13f * x + 0.07f * y, 1.0f), 0.5f, 0, 1};
  });
  Settings s = hztest::lensSettings(5);
  s.lensUseMap = true;
  s.focalDistance = 0.3;
  const Rect all{-5, -5, 51, 39};
  const Source whole = map.source(mapFrame);
  Buf a = render(s, in, all, &whole);
  for (int top = all.top; top < all.bottom; top += 7)
    for (int left = all.left; left < all.right; left += 11) {
      const Rect tile{left, top, std::min(left + 11, all.right), std::min(top + 7, all.bottom)};
      Rect need = hz::mapNeeded(s, Geometry{}, tile, layer, layer, mapFrame);
      // Nothing of the map under the tile: one transparent pixel, as smart render gives.
      const bool none = hz::isEmpty(need);
      if (none) need = Rect{0, 0, 1, 1};
      const Image part(be, need, [&](int x, int y) {
        return none ? float4{0, 0, 0, 0} : map(x, y);
      });
      const Source partSource = part.source(mapFrame);
      // Only the input region planning asks for, too.
      const Image input(be, hz::inputNeeded(s, Geometry{}, tile, layer),
                        [&](int x, int y) { return in(x, y); });
      Buf b;
      std::string error;
      ASSERT_TRUE(hz::render(be, s, Geometry{}, input.source(), layer, layer, &partSource, tile, b,
                             &error));
      for (int y = tile.top; y < tile.bottom; ++y)
        for (int x = tile.left; x < tile.right; ++x)
          ASSERT_TRUE(hztest::samePixel(at(b, x - tile.left, y - tile.top),
                                        at(a, x - all.left, y - all.top), 1e-5f))
              << x << "," << y << " in tile " << left << "," << top;
      be.release(b);
    }
  be.release(a);
}

}  // namespace
