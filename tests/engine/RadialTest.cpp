// Radial blur: spin and zoom against a brute-force average over the same
// samples, circles under non-square pixels, the sweep, region planning for the
// type, and settings that must not break anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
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
using hztest::at;
using hztest::radialSettings;

namespace {

class Radial : public hztest::BackendTest<6> {};

}  // namespace

TEST_F(Radial, MatchesTheBruteForceAverage) {
  const hztest::LayerImage in(be, Rect{0, 0, 48, 40}, hztest::faded(Rect{0, 0, 48, 40}, 8));
  Geometry tall;
  tall.pixelAspect = 2;
  // One pass samples the source directly: the same sums. Several passes
  // resample intermediate images, a little softer than sampling the source.
  const double onePass = 2e-6, passes = 0.012;
  struct Case {
    const char* name;
    Settings s;
    Geometry g;
    Rect out;
    double tolerance;
  } cases[] = {
      {"spin about an off-centre point",
       radialSettings(false, 30, 17.3, 26.6),
       {},
       Rect{-6, -4, 52, 44},
       onePass},
      {"zoom about an off-centre point",
       radialSettings(true, 40, 31.7, 12.2),
       {},
       Rect{-6, -4, 52, 44},
       onePass},
      {"spin, high quality", radialSettings(false, 12, 40, 5, 2), {}, Rect{10, 8, 30, 30}, onePass},
      {"wide spin, two passes",
       radialSettings(false, 95, 30.2, 14.9),
       {},
       Rect{-6, -4, 52, 44},
       passes},
      {"wide zoom, two passes",
       radialSettings(true, 100, 11.5, 30.5),
       {},
       Rect{-6, -4, 52, 44},
       passes},
      {"spin, pixel aspect 2", radialSettings(false, 25, 20, 22), tall, Rect{-6, -4, 52, 44},
       passes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hztest::expectTheAverage(be, c.s, c.g, in, hztest::radialAverage(c.s, c.g, in.rect), c.out,
                             c.tolerance);
  }
}

TEST_F(Radial, PixelAspectTwoTracesCircles) {
  // One bright pixel on the displayed circle of radius 12 about the centre;
  // displayed x is buffer x times 2. A half-turn spin must leave it on that circle.
  const double cx = 32, cy = 32, r = 12;
  const int px = static_cast<int>(cx + r / 2 * std::cos(0.4)),
            py = static_cast<int>(cy + r * std::sin(0.4));
  const double r0 = std::hypot((px + 0.5 - cx) * 2, py + 0.5 - cy);
  const hztest::LayerImage in(be, Rect{0, 0, 64, 64}, [&](int x, int y) {
    return x == px && y == py ? float4{1, 1, 1, 1} : float4{0, 0, 0, 0};
  });
  Geometry g;
  g.pixelAspect = 2;
  const hztest::Rendered o =
      hztest::renderOf(be, radialSettings(false, 180, cx, cy), g, in.source(), in.rect, in.rect);
  // The energy stays on the displayed circle (bilinear resampling spreads it a
  // little, by up to a buffer pixel, two displayed pixels, per pass).
  double total = 0, near = 0, radius = 0, lowY = 64, highY = 0, lowX = 64, highX = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const double v = o(x, y)[3];
      const double d = std::hypot((x + 0.5 - cx) * 2, y + 0.5 - cy);
      total += v;
      radius += v * d;
      if (std::abs(d - r0) < 2.5) near += v;
      if (v < 0.01) continue;
      lowY = std::min(lowY, y + 0.5);
      highY = std::max(highY, y + 0.5);
      lowX = std::min(lowX, x + 0.5);
      highX = std::max(highX, x + 0.5);
    }
  EXPECT_NEAR(total, 1, 0.02);
  EXPECT_NEAR(radius / total, r0, 0.5);
  EXPECT_GT(near / total, 0.95);
  // The arc is far taller in buffer pixels than it is wide.
  EXPECT_GT(highY - lowY, 1.6 * (highX - lowX));
}

TEST_F(Radial, ZoomAmountIsCappedAtOneHundred) {
  const hztest::LayerImage in(be, Rect{0, 0, 40, 30}, hztest::soft);
  const Rect out{-5, -5, 45, 35};
  const hztest::Rendered a =
      hztest::renderOf(be, radialSettings(true, 100, 12, 9), {}, in.source(), in.rect, out);
  const hztest::Rendered b =
      hztest::renderOf(be, radialSettings(true, 250, 12, 9), {}, in.source(), in.rect, out);
  for (int y = 0; y < a.buf.h; ++y)
    for (int x = 0; x < a.buf.w; ++x) ASSERT_TRUE(hztest::samePixel(a(x, y), b(x, y)));
}

TEST(RadialSweep, FullTurnBoxAndSteps) {
  const Geometry g;
  const Rect r{10, 20, 30, 50};
  // A full turn: the circle through the farthest corner.
  const hz::RadialSpec full = hz::radialRange(radialSettings(false, 360, 0, 0));
  const double far = std::hypot(30.0, 50.0);
  const Rect box = hz::radialSweep(full, r, false, g);
  EXPECT_EQ(
      box,
      (Rect{static_cast<int32_t>(std::floor(-far)) - 1, static_cast<int32_t>(std::floor(-far)) - 1,
            static_cast<int32_t>(std::ceil(far)) + 1, static_cast<int32_t>(std::ceil(far)) + 1}));
  // 359 degrees: 180 steps and the sagitta margin; it holds every position
  // any point of r takes.
  const hz::RadialSpec most = hz::radialRange(radialSettings(false, 359, 0, 0));
  for (bool forward : {false, true}) {
    const Rect sweep = hz::radialSweep(most, r, forward, g);
    for (double t = most.lo; t <= most.hi; t += 0.001)
      for (double x : {10.0, 20.0, 30.0})
        for (double y : {20.0, 35.0, 50.0}) {
          const double a = forward ? -t : t;
          const double sx = std::cos(a) * x - std::sin(a) * y,
                       sy = std::sin(a) * x + std::cos(a) * y;
          ASSERT_TRUE(sx >= sweep.left && sx <= sweep.right && sy >= sweep.top &&
                      sy <= sweep.bottom);
        }
  }
  // Zoom by half to one and a half about (0, 0): reading, the output corner
  // at 30 reads from 15 ... 45; landing, content at 30 lands at 20 ... 60.
  const hz::RadialSpec zoom = hz::radialRange(radialSettings(true, 100, 0, 0));
  EXPECT_EQ(hz::radialSweep(zoom, r, false, g), (Rect{4, 9, 46, 76}));
  EXPECT_EQ(hz::radialSweep(zoom, r, true, g), (Rect{5, 12, 61, 101}));
  EXPECT_EQ(hz::radialSweep(zoom, Rect{3, 3, 3, 9}, true, g), (Rect{3, 3, 3, 9}));
}

TEST(RadialRegion, PlannersUseTheSweep) {
  Geometry g;
  g.pixelAspect = 2;
  const Settings s = radialSettings(false, 40, 130.5, -20);
  const Rect request{100, 100, 160, 140};
  const hz::RadialSpec range = hz::radialRange(s);
  const Rect back = hz::radialSweep(range, request, false, g);
  const Rect ahead = hz::radialSweep(range, request, true, g);
  auto bound = [](const Rect& a, const Rect& b) {
    return Rect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom)};
  };
  EXPECT_EQ(hz::inputNeeded(s, g, request, hz::kHugeRect), bound(request, back));
  EXPECT_EQ(hz::inputNeeded(s, g, request, Rect{0, 0, 120, 1000}),
            hz::intersect(bound(request, back), Rect{0, 0, 120, 1000}));
  EXPECT_EQ(hz::maxOutput(s, g, request), bound(request, ahead));
  const Rect part{100, 100, 130, 120};
  EXPECT_EQ(hz::outputOfContent(s, g, Rect{0, 0, 130, 120}, request),
            hz::intersect(bound(part, hz::radialSweep(range, part, true, g)),
                          hz::maxOutput(s, g, request)));
  // Amount below 0.0001 changes nothing: no growth.
  const Settings still = radialSettings(false, 0.00005, 0, 0);
  EXPECT_EQ(hz::inputNeeded(still, g, request, hz::kHugeRect), request);
  EXPECT_EQ(hz::maxOutput(still, g, request), request);
}

TEST_F(Radial, TheInputNeededIsEnough) {
  // Rendering a tile from only the input that planning asks for gives the same
  // tile as from the whole layer.
  const Rect layer{0, 0, 96, 80};
  const hztest::LayerImage whole(be, layer, hztest::soft);
  Geometry tall;
  tall.pixelAspect = 2;
  struct Case {
    Settings s;
    Geometry g;
  } cases[] = {{radialSettings(false, 35, 70.5, 12), {}},
               {radialSettings(true, 60, 20, 66), {}},
               {radialSettings(false, 20, 48, 40), tall}};
  const Rect tile{30, 20, 60, 44};
  for (const Case& c : cases) {
    const Rect need = hz::inputNeeded(c.s, c.g, tile, layer);
    const hztest::LayerImage part(be, need, hztest::soft);
    const hztest::Rendered a = hztest::renderOf(be, c.s, c.g, whole.source(), layer, tile);
    const hztest::Rendered b = hztest::renderOf(be, c.s, c.g, part.source(), layer, tile);
    for (int y = 0; y < a.buf.h; ++y)
      for (int x = 0; x < a.buf.w; ++x) ASSERT_TRUE(hztest::samePixel(a(x, y), b(x, y), 1e-6f));
  }
}

TEST_F(Radial, BadInputStaysBoundedAndDefined) {
  const hztest::LayerImage in(be, Rect{0, 0, 24, 16}, hztest::soft);
  struct Case {
    const char* name;
    Settings s;
    Rect out;
  } cases[] = {
      {"amount at its maximum, spin", radialSettings(false, 1000, 5, 7), Rect{-4, -4, 28, 20}},
      {"amount at its maximum, zoom", radialSettings(true, 1000, 5, 7), Rect{-4, -4, 28, 20}},
      {"infinite amount", radialSettings(false, INFINITY, 12, 8), Rect{0, 0, 24, 16}},
      {"one pixel", radialSettings(false, 90, 3, 3), Rect{7, 7, 8, 8}},
      {"far from each other", radialSettings(true, 10, 12, 8), Rect{5000, 5000, 5010, 5004}},
      {"centre far away", radialSettings(false, 10, 1e4, 8), Rect{0, 0, 24, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const hztest::Rendered o = hztest::renderOf(be, c.s, {}, in.source(), in.rect, c.out);
    for (int y = 0; y < o.buf.h; ++y)
      for (int x = 0; x < o.buf.w; ++x)
        for (int ch = 0; ch < 4; ++ch) ASSERT_TRUE(std::isfinite(o(x, y)[ch]));
  }
  // A centre a billion pixels away: the samples are capped and the working
  // area cannot be allocated; the render fails cleanly.
  for (const double far : {1e9, -1e9}) {
    Buf o;
    std::string error;
    EXPECT_FALSE(hz::render(be, radialSettings(false, 30, far, far), {}, in.source(), in.rect,
                            in.rect, nullptr, in.rect, o, &error));
    EXPECT_EQ(error, "render failed");
    EXPECT_EQ(o.data, nullptr);
  }
  // A layer one pixel wide and 20000 tall, zoomed about its centre.
  const hztest::LayerImage column(be, Rect{0, 0, 1, 20000}, hztest::soft);
  const hztest::Rendered thin =
      hztest::renderOf(be, radialSettings(true, 1, 0.5, 10000), {}, column.source(), column.rect,
                       Rect{-2, 0, 3, 20000});
  for (int y = 0; y < thin.buf.h; ++y)
    for (int x = 0; x < thin.buf.w; ++x) ASSERT_TRUE(std::isfinite(thin(x, y)[0]));
  // A NaN amount is no blur.
  const hztest::Rendered same =
      hztest::renderOf(be, radialSettings(false, NAN, 12, 8), {}, in.source(), in.rect, in.rect);
  for (int y = 0; y < same.buf.h; ++y)
    for (int x = 0; x < same.buf.w; ++x)
      ASSERT_TRUE(hztest::samePixel(same(x, y), at(in.buf, x, y)));
}

namespace {

// Counts what a render asks of its backend: the most pixels its buffers hold
// at once, and the work launched (grid points times the launch's cost hint,
// the measure the backend sizes its tasks by).
class Metered final : public hz::Backend {
 public:
  explicit Metered(hz::Backend& b) : inner(b) {}
  bool alloc(Buf& b, int w, int h) override {
    if (!inner.alloc(b, w, h)) return false;
    held += static_cast<double>(b.stride) * b.h;
    peak = std::max(peak, held);
    return true;
  }
  void release(Buf& b) override {
    if (b.data && b.owned) held -= static_cast<double>(b.stride) * b.h;
    inner.release(b);
  }
  bool upload(hz::Table& t, const float* v, size_t n) override { return inner.upload(t, v, n); }
  void release(hz::Table& t) override { inner.release(t); }
  bool launch(hz::KernelId id, Buf* dst, const Buf* src, const Buf* aux, const hz::Table* table,
              hz::HZParams& p, int w, int h, double cost) override {
    work += static_cast<double>(w) * h * cost;
    return inner.launch(id, dst, src, aux, table, p, w, h, cost);
  }
  bool gpu() const override { return inner.gpu(); }
  bool download(const Buf& b, float* out) override { return inner.download(b, out); }
  bool aborted() override { return inner.aborted(); }

  hz::Backend& inner;
  double held = 0, peak = 0, work = 0;
};

}  // namespace

// The working area follows the output, not the centre's distance: a centre
// one frame width beyond any side costs at most twice the centred render in
// memory and in work.
TEST_F(Radial, AnOffFrameCentreCostsLikeTheCentredOne) {
  const int w = 192, h = 108;
  const hztest::LayerImage in(be, Rect{0, 0, w, h}, hztest::soft);
  struct Kind {
    const char* name;
    bool zoom;
    double amount;
  } kinds[] = {{"spin 30", false, 30},
               {"spin 360", false, 360},
               {"zoom 50", true, 50},
               {"zoom 100", true, 100}};
  struct Centre {
    double x, y;
  } centres[] = {{2.0 * w, h / 2.0}, {-1.0 * w, h / 2.0}, {w / 2.0, -1.0 * w}, {2.0 * w, 2.0 * h}};
  auto cost = [&](const Settings& s) {
    Metered metered(be);
    Buf out;
    std::string error;
    EXPECT_TRUE(
        hz::render(metered, s, {}, in.source(), in.rect, in.rect, nullptr, in.rect, out, &error))
        << error;
    metered.release(out);
    return metered;
  };
  for (const Kind& k : kinds) {
    const Metered centred = cost(radialSettings(k.zoom, k.amount, w / 2.0, h / 2.0));
    for (const Centre& c : centres) {
      SCOPED_TRACE(::testing::Message() << k.name << " about " << c.x << "," << c.y);
      const Metered off = cost(radialSettings(k.zoom, k.amount, c.x, c.y));
      EXPECT_LE(off.peak, 2 * centred.peak);
      EXPECT_LE(off.work, 2 * centred.work);
    }
  }
}

TEST_F(Radial, AmountZeroCopiesTheSourceThrough) {
  // Render dispatch calls Amount 0 identity; the renderer itself gives two
  // samples at no rotation.
  const hztest::LayerImage in(be, Rect{0, 0, 20, 12}, hztest::soft);
  const Rect out{-3, -2, 23, 14};
  Buf o;
  ASSERT_TRUE(be.alloc(o, 26, 16));
  hztest::fillNaN(o);
  ASSERT_TRUE(
      hz::renderRadial(be, radialSettings(false, 0, 4, 4), {}, in.source(), in.rect, out, o));
  for (int y = out.top; y < out.bottom; ++y)
    for (int x = out.left; x < out.right; ++x) {
      const bool inside = x >= 0 && x < 20 && y >= 0 && y < 12;
      ASSERT_TRUE(hztest::samePixel(at(o, x - out.left, y - out.top),
                                    inside ? at(in.buf, x, y) : float4{0, 0, 0, 0}, 1e-6f));
    }
  be.release(o);
}
