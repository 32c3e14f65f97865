// The vector blur: the scalar map's properties, window and placement; the smear
// along constant, ramp and angle maps against a direct evaluation of the
// sampling in double precision; the map made from the input and softened;
// tiles against the whole frame; region planning; inputs that must not break.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "Bilinear.h"
#include "BlurSettings.h"
#include "EngineFixture.h"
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
using hztest::Image;
using hztest::vectorSettings;

namespace {

using Px = std::array<double, 4>;

enum Mode { kNatural = 1, kConstantLength, kPerpendicular, kDirectionCenter, kDirectionFading };

using hztest::bilinearZero;

// The settings in render pixels, as the sampling reads them.
struct Frame {
  double xs, ys, cosine, sine, ridge;
  int n;
  int mode;
};
Frame frameOf(const Settings& s, const Geometry& g) {
  const double xs = g.scaleX / g.pixelAspect, ys = g.scaleY;
  const double theta = s.angleOffset * std::numbers::pi / 180;
  const double c = std::ceil(std::max(xs, ys) * std::abs(s.vectorAmount));
  const int n = static_cast<int>(std::min(std::max(c, 1.0), 511.0)) + 1;
  return Frame{
      xs, ys,          std::cos(theta), std::sin(theta), std::max(s.ridgeSmoothness, 0.0) / 512,
      n,  s.vectorMode};
}

// One pixel's displacement: unit direction and length; `none` when the
// gradient has no direction.
struct Smear {
  bool none;
  double dx, dy, length;
};
Smear fromGradient(double gx, double gy, double amount, const Frame& f) {
  const double g = std::hypot(gx, gy);
  if (g <= 1e-12) return Smear{true, 0, 0, 0};
  double nx = gx / g, ny = gy / g;
  if (f.mode == kPerpendicular) {
    const double t = nx;
    nx = -ny;
    ny = t;
  }
  return Smear{false, nx * f.cosine - ny * f.sine, nx * f.sine + ny * f.cosine,
               amount * std::min(g / std::max(f.ridge, 1e-7), 1.0)};
}
Smear fromAngle(double m, double amount, const Frame& f) {
  const double a = m * 2 * std::numbers::pi;
  return Smear{false, std::sin(a) * f.cosine + std::cos(a) * f.sine,
               std::sin(a) * f.sine - std::cos(a) * f.cosine, amount};
}

// The blurred pixel (x, y) of `input` (covering the working rectangle).
Px smearAt(const Buf& input, int x, int y, const Smear& sm, const Frame& f) {
  if (sm.none) return bilinearZero(input, x, y);
  const double Dx = sm.length * sm.dx * f.xs, Dy = sm.length * sm.dy * f.ys;
  const bool centred = f.mode >= kConstantLength && f.mode <= kDirectionCenter;
  Px sum{0, 0, 0, 0};
  double weights = 0;
  for (int i = 0; i < f.n; ++i) {
    const double t = static_cast<double>(i) / (f.n - 1);
    const double w = f.mode == kDirectionFading ? 1 - t : 1;
    if (w <= 0) continue;
    const double s = centred ? t - 0.5 : -t;
    const Px v = bilinearZero(input, x + s * Dx, y + s * Dy);
    for (int c = 0; c < 4; ++c) sum[c] += w * v[c];
    weights += w;
  }
  for (double& v : sum) v /= weights;
  return sum;
}

// A mid-grey field with fine detail and varying alpha (premultiplied).
float4 detailed(int x, int y) {
  const float a = 0.6f + 0.4f * static_cast<float>((x * 3 + y * 5) % 7) / 6;
  const float v = 0.3f + 0.05f * static_cast<float>((x * 7 + y * 13) % 11) +
                  (x % 9 < 3 && y % 7 < 4 ? 0.4f : 0.0f);
  return float4{v * a, (1 - v) * a, 0.5f * a, a};
}

class Vector : public hztest::BackendTest<6> {
 protected:
  // Renders outRect and checks the engine's promise.
  Buf render(const Settings& s, const Image& in, const Source* map, const Rect& out,
             const Geometry& g = {}, hz::Backend* backend = nullptr) {
    Buf o;
    std::string error;
    EXPECT_TRUE(hz::render(backend ? *backend : be, s, g, in.source(), in.rect, in.rect, map, out,
                           o, &error))
        << error;
    EXPECT_EQ(o.w, hz::width(out));
    EXPECT_EQ(o.h, hz::height(out));
    return o;
  }

  // Every pixel of the whole-frame render of `in` against the direct
  // evaluation with the given per-pixel smear.
  template <class SmearOf>
  void expectDirect(const Settings& s, const Geometry& g, const Image& in, const Source* map,
                    SmearOf smearOf, double tol = 2e-5) {
    const Frame f = frameOf(s, g);
    Buf o = render(s, in, map, in.rect, g);
    for (int y = 0; y < o.h; ++y)
      for (int x = 0; x < o.w; ++x) {
        const Px e = smearAt(in.buf, x, y, smearOf(x, y, f), f);
        const float4 v = at(o, x, y);
        for (int c = 0; c < 4; ++c)
          ASSERT_NEAR(v[c], e[c], tol) << "mode " << s.vectorMode << " at " << x << "," << y;
      }
    be.release(o);
  }
};

// One pixel's property through hz_vec_scalar at the pixel's own centre.
float propertyOf(CpuBackend& be, const float4& v, int property) {
  Buf src, dst;
  EXPECT_TRUE(be.alloc(src, 1, 1) && be.alloc(dst, 1, 1));
  at(src, 0, 0) = v;
  hz::HZParams p;
  hz::initParams(p, &dst, &src, nullptr);
  hz::VecScalarArgs::setProperty(p, property);
  hz::VecScalarArgs::setPlacement(p, 1, 0, 1, 0);
  EXPECT_TRUE(be.launch(hz::KernelId::VecScalar, &dst, &src, nullptr, nullptr, p, 1, 1, 4.0));
  const float4 r = at(dst, 0, 0);
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(r[3], 0);
  be.release(src);
  be.release(dst);
  return r[0];
}

}  // namespace

TEST_F(Vector, ScalarProperties) {
  // Premultiplied pixels; hue and saturation are of the unpremultiplied colour.
  struct Case {
    float4 v;
    double red, green, blue, alpha, luminance, lightness, hue, saturation;
  } cases[] = {
      // (0.25, 0.5, 0.75) under alpha 0.8: blue highest, L = 0.5
      {{0.2f, 0.4f, 0.6f, 0.8f}, 0.2, 0.4, 0.6, 0.8, 0.363, 0.4, 3.5 / 6, 0.5},
      // red highest with green below blue: the hue wraps past 5/6
      {{0.9f, 0.1f, 0.3f, 1}, 0.9, 0.1, 0.3, 1, 0.362, 0.5, 5.75 / 6, 0.8},
      // green highest, L below one half: the denominator is M + m
      {{0.1f, 0.3f, 0.2f, 1}, 0.1, 0.3, 0.2, 1, 0.2288, 0.2, 2.5 / 6, 0.5},
      {{0.5f, 0.5f, 0.5f, 1}, 0.5, 0.5, 0.5, 1, 0.5, 0.5, 0, 0},  // grey: no hue
      {{0.3f, 0, 0, 0}, 0.3, 0, 0, 0, 0.0897, 0.15, 0, 0},        // no alpha: no colour
      {{1.5f, 0, 0, 1}, 1.5, 0, 0, 1, 0.4485, 0.75, 0, 1},        // saturation capped at 1
      {{2, 0, 0, 1}, 2, 0, 0, 1, 0.598, 1, 0, 0},                 // denominator 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.v[0] << "," << c.v[1] << "," << c.v[2] << "," << c.v[3]);
    const double expect[] = {c.red,       c.green,     c.blue, c.alpha,
                             c.luminance, c.lightness, c.hue,  c.saturation};
    for (int property = 1; property <= 8; ++property)
      EXPECT_NEAR(propertyOf(be, c.v, property), expect[property - 1], 1e-6) << property;
    // Any value outside 1..8 is hue, as 7 is.
    EXPECT_NEAR(propertyOf(be, c.v, 0), c.hue, 1e-6);
    EXPECT_NEAR(propertyOf(be, c.v, 9), c.hue, 1e-6);
  }
}

TEST_F(Vector, ScalarWindowAndPlacement) {
  // A 4 x 3 source whose red is 10 (x + 1) + 100 y.
  Buf src, dst;
  ASSERT_TRUE(be.alloc(src, 4, 3) && be.alloc(dst, 8, 3));
  hztest::fill(src, [](int x, int y) { return float4{10.0f * (x + 1) + 100.0f * y, 0, 0, 1}; });
  struct Case {
    const char* what;
    bool window;
    Rect w;  // x0, y0, x1, y1 in source pixels
    float sx, ox, sy, oy;
    int x, y;
    float expect;
  } cases[] = {
      {"pixel centres", false, {}, 1, 0, 1, 0, 2, 1, 130},
      {"shifted half a pixel", false, {}, 1, 0.5f, 1, 0, 1, 1, 125},
      {"outside the source is transparent", false, {}, 1, -2, 1, 0, 0, 0, 0},
      {"half a pixel beyond the edge fades", false, {}, 1, -0.5f, 1, 0, 0, 0, 5},
      {"half scale", false, {}, 0.5f, 0, 1, 0, 1, 0, 12.5f},
      {"clamped below", true, {1, 0, 3, 3}, 1, -3, 1, 0, 0, 2, 220},
      {"clamped above", true, {1, 0, 3, 3}, 1, 0, 1, 0, 7, 2, 230},
      {"clamped rows", true, {0, 1, 4, 2}, 1, 0, 1, 0, 0, 0, 110},
      {"a window narrower than a pixel keeps its lower bound",
       true,
       {2, 0, 2, 3},
       1,
       0,
       1,
       0,
       7,
       0,
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hztest::fillNaN(dst);
    hz::HZParams p;
    hz::initParams(p, &dst, &src, nullptr);
    hz::VecScalarArgs::setProperty(p, 1);
    if (c.window) hz::VecScalarArgs::setClampWindow(p, c.w.left, c.w.top, c.w.right, c.w.bottom);
    hz::VecScalarArgs::setPlacement(p, c.sx, c.ox, c.sy, c.oy);
    ASSERT_TRUE(be.launch(hz::KernelId::VecScalar, &dst, &src, nullptr, nullptr, p, 8, 3, 4.0));
    EXPECT_NEAR(at(dst, c.x, c.y)[0], c.expect, 1e-4);
  }
  be.release(src);
  be.release(dst);
}

TEST_F(Vector, ConstantMapKeepsTheGradientModesAndSmearsTheAngleModes) {
  const Rect r{0, 0, 40, 28};
  const Image in(be, r, detailed);
  const Image flat(be, r, [](int, int) { return float4{0.3f, 0.6f, 0.9f, 1}; });
  const Source map = flat.source();
  for (double softness : {0.0, 15.0})
    for (int mode = kNatural; mode <= kDirectionFading; ++mode) {
      SCOPED_TRACE(::testing::Message() << "softness " << softness);
      Settings s = vectorSettings(mode, 6, softness);
      s.mapProperty = 1;  // red: an angle of 0.3 turns
      // No gradient anywhere, also at the layer's edges where the softening
      // meets the end of the map: every pixel keeps its own value.
      expectDirect(s, {}, in, &map, [&](int, int, const Frame& f) {
        return mode >= kDirectionCenter ? fromAngle(0.3, s.vectorAmount, f) : Smear{true, 0, 0, 0};
      });
    }
}

TEST_F(Vector, RampMapGivesItsGradientDirectionAndLength) {
  const Rect r{0, 0, 36, 30};
  const Image in(be, r, detailed);
  // Red rises by a per column and b per row, on the layer's own grid.
  const double a = 0.01, b = 0.005;
  const Image ramp(be, r, [&](int x, int y) {
    return float4{static_cast<float>(0.2 + a * x + b * y), 0, 0, 1};
  });
  const Source map = ramp.source();
  Geometry wide, half;
  wide.pixelAspect = 2;
  half.scaleX = half.scaleY = 0.5;
  struct Case {
    int mode;
    double amount, offset, ridge;
    Geometry g;
  } cases[] = {
      {kNatural, 6, 0, 1, {}},           // strong gradient: the full length
      {kConstantLength, 6, 30, 10, {}},  // length 0.57 of Amount, turned 30 degrees
      {kPerpendicular, -5, 0, 1, wide},  // across, reversed, at pixel aspect 2
      {kNatural, -4, -90, 0, half},      // Ridge 0, at half resolution
      {kConstantLength, 9.5, 200, 40, wide},
  };
  for (const Case& c : cases) {
    Settings s = vectorSettings(c.mode, c.amount, 0);
    s.mapProperty = 1;
    s.angleOffset = c.offset;
    s.ridgeSmoothness = c.ridge;
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " amount " << c.amount);
    expectDirect(s, c.g, in, &map, [&](int, int, const Frame& f) {
      return fromGradient(f.xs * a, f.ys * b, s.vectorAmount, f);
    });
  }
}

TEST_F(Vector, AngleMapForTheDirectionModes) {
  const Rect r{0, 0, 34, 26};
  const Image in(be, r, detailed);
  auto angle = [](int x, int y) { return static_cast<float>((x + 2 * y) / 90.0); };
  const Image turns(be, r, [&](int x, int y) { return float4{0, angle(x, y), 0, 1}; });
  const Source map = turns.source();
  Geometry wide;
  wide.pixelAspect = 2;
  struct Case {
    int mode;
    double amount, offset;
    Geometry g;
  } cases[] = {
      {kDirectionCenter, 5, 0, {}},   {kDirectionCenter, -7, 45, wide},
      {kDirectionFading, 8, 0, {}},   {kDirectionFading, -6, 120, wide},
      {kDirectionFading, 0.5, 0, {}},  // two samples: only the pixel itself counts
  };
  for (const Case& c : cases) {
    Settings s = vectorSettings(c.mode, c.amount, 0);
    s.mapProperty = 2;
    s.angleOffset = c.offset;
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " amount " << c.amount);
    expectDirect(s, c.g, in, &map, [&](int x, int y, const Frame& f) {
      return fromAngle(angle(x, y), s.vectorAmount, f);
    });
  }
}

TEST_F(Vector, MapFromTheInputIsSoftenedWithinReach) {
  // The input's red is a ramp, the other channels carry detail: the softened
  // map keeps the ramp wherever the softening stays inside the copied input.
  const Rect r{0, 0, 96, 80};
  const double a = 0.004, b = 0.002;
  const Image in(be, r, [&](int x, int y) {
    const float4 d = detailed(x, y);
    return float4{static_cast<float>(0.1 + a * x + b * y), d[1], d[2], 1};
  });
  for (int mode : {kNatural, kPerpendicular}) {
    Settings s = vectorSettings(mode, 4, 15);
    s.mapProperty = 1;
    const Rect out{30, 28, 66, 52};
    const Frame f = frameOf(s, {});
    Buf o = render(s, in, nullptr, out);
    for (int y = out.top; y < out.bottom; ++y)
      for (int x = out.left; x < out.right; ++x) {
        const Px e = smearAt(in.buf, x, y, fromGradient(a, b, s.vectorAmount, f), f);
        for (int c = 0; c < 4; ++c)
          ASSERT_NEAR(at(o, x - out.left, y - out.top)[c], e[c], 2e-5) << x << "," << y;
      }
    be.release(o);
  }
}

TEST_F(Vector, TilesAndThreadCountsGiveTheWholeFrame) {
  const Rect r{0, 0, 60, 44};
  const Image in(be, r, detailed);
  // A map layer of another size, stretched onto the layer.
  const Image bumps(be, Rect{0, 0, 23, 31}, [](int x, int y) {
    return float4{static_cast<float>(std::sin(x * 0.4) * std::cos(y * 0.3)), 0.2f, 0.1f, 1};
  });
  const Source map{&bumps.buf, bumps.rect, bumps.rect};
  hztest::TestPool one(1);
  CpuBackend serial(one, nullptr, nullptr);
  Geometry wide;
  wide.pixelAspect = 2;
  for (const Source* m : {static_cast<const Source*>(nullptr), &map})
    for (int mode = kNatural; mode <= kDirectionFading; ++mode)
      for (double softness : {0.0, 15.0}) {
        SCOPED_TRACE(::testing::Message() << (m ? "map layer" : "from the input") << " mode "
                                          << mode << " softness " << softness);
        Settings s = vectorSettings(mode, mode == kDirectionFading ? -7 : 7, softness);
        s.mapProperty = 5;
        Buf whole = render(s, in, m, r, wide);
        Buf alone = render(s, in, m, r, wide, &serial);
        EXPECT_TRUE(hztest::sameBytes(whole, alone));
        for (const Rect& t : {Rect{0, 0, 31, 20}, Rect{31, 0, 60, 20}, Rect{7, 20, 45, 44}}) {
          Buf tile = render(s, in, m, t, wide);
          for (int y = t.top; y < t.bottom; ++y)
            for (int x = t.left; x < t.right; ++x)
              ASSERT_TRUE(
                  hztest::samePixel(at(tile, x - t.left, y - t.top), at(whole, x, y), 1e-4f))
                  << x << "," << y;
          be.release(tile);
        }
        be.release(whole);
        be.release(alone);
      }
}

TEST_F(Vector, RegionPlanning) {
  // Amount 10 at pixel aspect 2: the smear reaches 5 + 2 across and 10 + 2
  // down. Map Softness 6 is a sigma of 2.5: one convolution of radius 8 down,
  // of radius 4 across (sigma 1.25 in the squeezed pixels).
  Settings s = vectorSettings(kNatural, -10, 6);
  Geometry g;
  g.pixelAspect = 2;
  const Rect request{100, 100, 200, 150};
  const hz::Margins reach = hz::vectorReach(s, g, true);
  EXPECT_EQ(reach.left, 7 + 1 + 4);
  EXPECT_EQ(reach.top, 12 + 1 + 8);
  EXPECT_EQ(reach.right, reach.left);
  EXPECT_EQ(reach.bottom, reach.top);
  EXPECT_EQ(hz::inputNeeded(s, g, request, hz::kHugeRect), (Rect{88, 79, 212, 171}));
  const hz::Margins smear = hz::vectorReach(s, g, false);
  EXPECT_EQ(smear.left, 7);
  EXPECT_EQ(smear.top, 12);
  const Rect content{0, 0, 300, 160};
  EXPECT_EQ(hz::outputOfContent(s, g, request, content), (Rect{93, 88, 207, 160}));
  EXPECT_EQ(hz::maxOutput(s, g, content), content);
  // The map: R = content ∩ (out grown by the smear), grown by the softening,
  // then under a 2:1 stretched map frame with 2 map pixels more.
  const Rect layer{0, 0, 300, 160}, mapFrame{0, 0, 150, 320};
  EXPECT_EQ(hz::mapNeeded(s, g, Rect{0, 20, 40, 40}, content, layer, mapFrame),
            (Rect{0, 0, 28, 122}));  // x -4..51 -> -2..26, y 0..60 -> 0..120, each +-2, cut
  EXPECT_EQ(hz::mapNeeded(s, g, Rect{}, content, layer, mapFrame), Rect{});
  EXPECT_EQ(hz::mapNeeded(s, g, request, Rect{0, 0, 10, 10}, layer, mapFrame), Rect{});

  struct Reach {
    double amount, softness;
    int x, y;  // inputNeeded's margins at full resolution, square pixels
  } cases[] = {
      {0.5, 0, 1 + 2 + 1, 1 + 2 + 1},  // no softening: only the gradient's extra pixel
      {10, 0, 13, 13},                 // a whole displacement takes no extra pixel
      {1e9, 0, 100000003, 100000003},
      {0.00005, 15, 0, 0},  // identity: nothing grows
  };
  for (const Reach& c : cases) {
    const Settings t = vectorSettings(kDirectionCenter, c.amount, c.softness);
    EXPECT_EQ(hz::inputNeeded(t, Geometry{}, request, hz::kHugeRect),
              (Rect{100 - c.x, 100 - c.y, 200 + c.x, 150 + c.y}))
        << c.amount;
  }
}

TEST_F(Vector, BadMapsAndSettingsGiveDefinedResults) {
  const Rect r{0, 0, 24, 16};
  const Image in(be, r, detailed);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Image broken(be, r, [&](int x, int y) {
    const float odd = (x * 5 + y) % 4 == 0 ? nan : (x + y) % 5 == 0 ? -inf : 0.5f;
    return float4{odd, x % 3 == 0 ? inf : 0.25f, odd, (x + y) % 7 == 0 ? nan : 1};
  });
  const Image dot(be, Rect{0, 0, 1, 1}, [](int, int) { return float4{0.7f, 0.2f, 0.1f, 1}; });
  const Image huge(be, Rect{0, 0, 700, 500}, [](int x, int y) {
    return float4{static_cast<float>(x % 17) / 17, static_cast<float>(y % 13) / 13, 0.4f, 1};
  });
  const Image clear(be, r, [](int, int) { return float4{0, 0, 0, 0}; });
  const Source maps[] = {broken.source(),
                         {&dot.buf, dot.rect, dot.rect},
                         {&huge.buf, huge.rect, huge.rect},
                         clear.source()};
  const double amounts[] = {500, -500, 1e6, -3e38};
  for (const Source& map : maps)
    for (double amount : amounts)
      for (int property = 1; property <= 8; ++property) {
        const int mode = 1 + property % 5;
        Settings s = vectorSettings(mode, amount, property % 2 ? 15 : 0);
        s.mapProperty = property;
        s.ridgeSmoothness = property % 3 ? 0 : 100;
        Buf o = render(s, in, &map, r);
        for (int y = 0; y < o.h; ++y)
          for (int x = 0; x < o.w; ++x)
            for (int c = 0; c < 4; ++c)
              ASSERT_TRUE(std::isfinite(at(o, x, y)[c]))
                  << "map " << map.rect.right << " amount " << amount << " mode " << mode
                  << " property " << property << " at " << x << "," << y;
        // A transparent map has no gradient under any property.
        if (&map == &maps[3] && mode <= kPerpendicular) {
          EXPECT_TRUE(hztest::sameBytes(o, in.buf));
        }
        be.release(o);
      }
  // Outside the input plus the reach, the output is transparent.
  const Settings s = vectorSettings(kDirectionCenter, 3, 15);
  Buf o = render(s, in, nullptr, Rect{200, 0, 205, 4});
  for (int x = 0; x < 5; ++x) EXPECT_TRUE(hztest::samePixel(at(o, x, 3), float4{0, 0, 0, 0}));
  be.release(o);
}
