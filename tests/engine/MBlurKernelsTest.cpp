// The reconstruction kernels (tile maxima, neighbourhood maxima, the gather)
// against brute-force evaluations of their definitions on small images.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "EngineFixture.h"
#include "HZCpuBackend.h"
#include "TestPool.h"

using hz::Buf;
using hz::float4;
using hz::HZParams;
using hz::KernelId;
using hz::MBlurArgs;
using hztest::at;

namespace {

// Tile edge in pixels, shared by the kernels and by gatherAt's tile lookup. A tile grid is the
// image size divided by 16, rounded up: 90 x 70 pixels need 6 x 5 tiles.
constexpr int kSide = 16;

// The helpers form a chain through the shared buffers: makeScene fills velocity, tileMax reduces
// it into tiles, neighbourMax widens tiles in place, and the gather reads the result. Each step
// needs the one before it. A test may allocate only some of the buffers; TearDown releases all
// five.
class MBlurKernels : public hztest::BackendTest<4> {
 protected:
  void TearDown() override {
    for (Buf* b : {&colour, &velocity, &tiles, &spread, &out}) be.release(*b);
  }

  // A random colour image and a velocity field: a still background with a
  // moving block (coverage 1) and a slower, differently moving band (coverage 0.3).
  void makeScene(int w, int h) {
    ASSERT_TRUE(be.alloc(colour, w, h));
    ASSERT_TRUE(be.alloc(velocity, w, h));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0, 1);
    hztest::fill(colour, [&](int, int) {
      // Colour is premultiplied, so no channel exceeds alpha.
      const float a = u(rng);
      return float4{a * u(rng), a * u(rng), a * u(rng), a};
    });
    hztest::fill(velocity, [&](int x, int y) {
      // A velocity pixel holds the x and y motion, the coverage and the length, here about 8.08.
      // The background's values stay below 0.1, under the half-pixel thresholds in gatherAt.
      if (x >= 10 && x < 22 && y >= 6 && y < 14) return float4{7.5f, -3, 1, std::hypot(7.5f, -3.f)};
      if (y >= 18 && y < 22) return float4{0, 2.2f, 0.3f, 2.2f};
      return float4{0.1f * u(rng), 0, 0, 0.1f * u(rng)};
    });
  }

  void tileMax(int tw, int th) {
    ASSERT_TRUE(be.alloc(tiles, tw, th));
    HZParams p;
    hz::initParams(p, &tiles, &velocity, nullptr);
    MBlurArgs::setTileSide(p, kSide);
    ASSERT_TRUE(be.launch(KernelId::TileMax, &tiles, &velocity, nullptr, nullptr, p, tw, th, 256));
  }

  // Spreads the maxima in two passes, tiles to spread and back, with the flag switched between
  // them. The result replaces the tile maxima, so a caller that still needs those must copy them
  // first.
  void neighbourMax(int radius) {
    ASSERT_TRUE(be.alloc(spread, tiles.w, tiles.h));
    HZParams p;
    hz::initParams(p, &spread, &tiles, nullptr);
    MBlurArgs::setNeighbours(p, false, radius);
    ASSERT_TRUE(be.launch(KernelId::NeighborMax, &spread, &tiles, nullptr, nullptr, p, tiles.w,
                          tiles.h, 3));
    hz::initParams(p, &tiles, &spread, nullptr);
    MBlurArgs::setNeighbours(p, true, radius);
    ASSERT_TRUE(be.launch(KernelId::NeighborMax, &tiles, &spread, nullptr, nullptr, p, tiles.w,
                          tiles.h, 3));
  }

  Buf colour, velocity, tiles, spread, out;
};

// The gather of one output pixel, written out from the definition.
float4 gatherAt(const Buf& c, const Buf& v, const Buf& tiles, int px, int py) {
  auto inside = [](const Buf& b, long x, long y) { return x >= 0 && y >= 0 && x < b.w && y < b.h; };
  const float4 zero{0, 0, 0, 0};
  const float4 c0 = inside(c, px, py) ? at(c, px, py) : zero;
  // Pixels beyond the frame use the nearest edge tile, so pixel -3 reads tile 0.
  const int tx = std::clamp(px < 0 ? 0 : px / kSide, 0, tiles.w - 1);
  const int ty = std::clamp(py < 0 ? 0 : py / kSide, 0, tiles.h - 1);
  const float4 n = at(tiles, tx, ty);
  // If the neighbourhood's longest motion is under half a pixel, the colour passes through
  // unchanged.
  if (n[2] < 0.5f) return c0;
  const float4 own = inside(v, px, py) ? at(v, px, py) : zero;
  // About two samples per pixel of motion, between 5 and 95: length 0.6 gives 5, 10 gives 21, and
  // 47.5 would give 96 but is capped.
  const int twice = static_cast<int>(2 * n[2]);
  const int k = twice < 4 ? 5 : std::min(twice + 1, 95);
  auto clamp01 = [](float x) { return std::clamp(x, 0.0f, 1.0f); };
  // Inside the frame its edge pixels continue beyond it; beyond the frame,
  // taps outside it read nothing.
  const bool inFrame = inside(c, px, py);
  auto colourAt = [&](long x, long y) {
    if (inFrame) return at(c, std::clamp<long>(x, 0, c.w - 1), std::clamp<long>(y, 0, c.h - 1));
    return inside(c, x, y) ? at(c, x, y) : zero;
  };
  float4 sum = zero;
  for (int i = 0; i < k; ++i) {
    // Sample midpoints lie symmetrically in (-1, 1); five samples give -0.8, -0.4, 0, 0.4 and 0.8.
    const float t = 2.0f * (i + 0.5f) / k - 1;
    // Odd samples follow the pixel's own motion if it is at least half a pixel long; the others
    // follow the neighbourhood's.
    const bool mine = i % 2 == 1 && own[3] >= 0.5f;
    const float dx = mine ? own[0] : n[0], dy = mine ? own[1] : n[1], len = mine ? own[3] : n[2];
    const float qx = px + 0.5f + t * dx, qy = py + 0.5f + t * dy;
    const long fx = static_cast<long>(std::floor(qx)), fy = static_cast<long>(std::floor(qy));
    const float4 vs = inside(v, fx, fy) ? at(v, fx, fy) : zero;
    float4 s = zero;
    // Velocity is read from the pixel containing the point, but colour is interpolated between
    // pixel centres, hence the half-pixel shift.
    const float sx = qx - 0.5f, sy = qy - 0.5f;
    if (inFrame || (sx > -1 && sy > -1 && sx < c.w && sy < c.h)) {
      const long i0 = static_cast<long>(std::floor(sx)), j0 = static_cast<long>(std::floor(sy));
      const float ax = sx - i0, ay = sy - j0;
      s = (1 - ay) * ((1 - ax) * colourAt(i0, j0) + ax * colourAt(i0 + 1, j0)) +
          ay * ((1 - ax) * colourAt(i0, j0 + 1) + ax * colourAt(i0 + 1, j0 + 1));
    }
    // Equal coverages set both factors to 1. A difference of 0.1 or more leaves one: with 1 at the
    // sample and 0.3 here, front is 1 and back is 0, so only the sample's own length decides
    // whether it reaches this pixel.
    const float front = clamp01((vs[2] - own[2]) * 10 + 1);
    const float back = clamp01((own[2] - vs[2]) * 10 + 1);
    const float w = clamp01(front * clamp01(vs[3] - len * std::fabs(t) + 0.5f) +
                            back * clamp01(own[3] - len * std::fabs(t) + 0.5f));
    // Whatever weight a sample lacks goes to the pixel's own colour, so each sample adds a total
    // weight of 1 and dividing by k normalises the sum.
    sum += (1 - w) * c0 + w * s;
  }
  return sum * (1.0f / k);
}

}  // namespace

TEST_F(MBlurKernels, TileMaximaKeepTheFirstLargestAndCoverShortEdgeTiles) {
  // 17 x 17 pixels make 2 x 2 tiles, the last row and column one pixel wide.
  ASSERT_TRUE(be.alloc(velocity, 17, 17));
  hztest::fill(velocity, [](int, int) { return float4{0, 0, 0, 0}; });
  at(velocity, 3, 2) = float4{3, 4, 1, 5};
  at(velocity, 9, 9) = float4{-4, 3, 0, 5};  // as long, later: loses
  at(velocity, 16, 0) = float4{0, -2, 0, 2};
  at(velocity, 16, 16) = float4{NAN, 1, 0, 0};  // a NaN never wins
  tileMax(2, 2);
  // Tiles store the length third and zero fourth, unlike velocity pixels, which keep the length
  // fourth.
  EXPECT_TRUE(hztest::samePixel(at(tiles, 0, 0), float4{3, 4, 5, 0}));
  EXPECT_TRUE(hztest::samePixel(at(tiles, 1, 0), float4{0, -2, 2, 0}));
  EXPECT_TRUE(hztest::samePixel(at(tiles, 0, 1), float4{0, 0, 0, 0}));
  EXPECT_TRUE(hztest::samePixel(at(tiles, 1, 1), float4{0, 0, 0, 0}));
}

TEST_F(MBlurKernels, NeighbourMaximaSpanTheSquareOfTheRadius) {
  makeScene(90, 70);  // 6 x 5 tiles
  tileMax(6, 5);
  std::vector<float4> before(tiles.w * tiles.h);
  for (int y = 0; y < tiles.h; ++y)
    for (int x = 0; x < tiles.w; ++x) before[y * tiles.w + x] = at(tiles, x, y);
  neighbourMax(2);
  for (int y = 0; y < tiles.h; ++y)
    for (int x = 0; x < tiles.w; ++x) {
      // The block lies in tile columns 0 and 1 of row 0, so radius 2 carries it to columns 0 to 3
      // of rows 0 to 2. Tiles tied through the block or the band hold the same vector, so scan
      // order does not matter there.
      float4 best{0, 0, 0, 0};
      for (int j = std::max(y - 2, 0); j <= std::min(y + 2, tiles.h - 1); ++j)
        for (int i = std::max(x - 2, 0); i <= std::min(x + 2, tiles.w - 1); ++i)
          if (before[j * tiles.w + i][2] > best[2]) best = before[j * tiles.w + i];
      EXPECT_TRUE(hztest::samePixel(at(tiles, x, y), best)) << x << "," << y;
    }
}

TEST_F(MBlurKernels, GatherMatchesItsDefinitionInsideAndBeyondTheFrame) {
  makeScene(40, 30);
  tileMax(3, 2);
  neighbourMax(1);
  // The output reaches three pixels beyond the frame on the left and top.
  ASSERT_TRUE(be.alloc(out, 46, 36));
  // A pixel the kernel fails to write stays NaN instead of holding leftover memory.
  hztest::fillNaN(out);
  HZParams p;
  hz::initParams(p, &out, &colour, &velocity);
  // Output pixel (0, 0) is frame pixel (-3, -3) and (45, 35) is (42, 32), so the right and bottom
  // margins are covered too.
  MBlurArgs::setOffset(p, -3, -3);
  MBlurArgs::setTiles(p, tiles.stride, kSide, tiles.w, tiles.h);
  MBlurArgs::setMaxSamples(p, 95);
  // The table borrows the memory of tiles, counted in floats, so it is not released separately.
  const hz::Table table{reinterpret_cast<float*>(tiles.data),
                        static_cast<uint64_t>(tiles.h) * tiles.stride * 4};
  ASSERT_TRUE(be.launch(KernelId::MBlur, &out, &colour, &velocity, &table, p, out.w, out.h, 64));
  int blurred = 0;
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x) {
      const float4 want = gatherAt(colour, velocity, tiles, x - 3, y - 3);
      ASSERT_TRUE(hztest::samePixel(at(out, x, y), want, 2e-6f)) << x << "," << y;
      const bool inside = x >= 3 && y >= 3 && x < 43 && y < 33;
      if (inside && !hztest::samePixel(want, at(colour, x - 3, y - 3), 1e-4f)) ++blurred;
    }
  // Without this, a scene where both sides merely return the input colour would pass.
  EXPECT_GT(blurred, 200);  // the scene really moves
}

TEST_F(MBlurKernels, SampleCountFollowsTheNeighbourhoodVelocity) {
  // A ramp C(x) = x moving uniformly along x: every sample counts fully, the
  // samples behind pixel 0 read nothing and those ahead read t * len, so pixel
  // 0 shows len * m (m + 1) / k^2 for k = 2m + 1 samples.
  struct Case {
    float len;
    // Length 2 is where the formula meets the minimum (4 + 1 = 5); 47.5 and 80 both hit the cap.
    int samples;
  } cases[] = {{0.6f, 5}, {2.0f, 5}, {10.0f, 21}, {47.5f, 95}, {80.0f, 95}};
  ASSERT_TRUE(be.alloc(colour, 200, 1));
  ASSERT_TRUE(be.alloc(velocity, 200, 1));
  ASSERT_TRUE(be.alloc(out, 1, 1));
  hztest::fill(colour, [](int x, int) { return float4{static_cast<float>(x), 0, 0, 1}; });
  for (const Case& c : cases) {
    hztest::fill(velocity, [&](int, int) { return float4{c.len, 0, 1, c.len}; });
    // One handwritten tile in the tile layout (x, y, length, 0) stands in for the two maxima
    // passes.
    const float tile[4] = {c.len, 0, c.len, 0};
    HZParams p;
    hz::initParams(p, &out, &colour, &velocity);
    MBlurArgs::setTiles(p, 1, kSide, 1, 1);
    MBlurArgs::setMaxSamples(p, 95);
    const hz::Table table{const_cast<float*>(tile), 4};
    ASSERT_TRUE(be.launch(KernelId::MBlur, &out, &colour, &velocity, &table, p, 1, 1, 8));
    // For length 10 and 21 samples, m is 10 and the expected value is 10 * 110 / 441, about 2.494.
    // The longest reach, 80, stays within the 200-pixel ramp, so its far edge never matters.
    const double m = (c.samples - 1) / 2;
    EXPECT_NEAR(at(out, 0, 0)[0],
                c.len * m * (m + 1) / (static_cast<double>(c.samples) * c.samples), 1e-4)
        << c.len;
  }
}
