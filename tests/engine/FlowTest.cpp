// The optical flow: known motions of a textured scene measured by end-point
// error, the patch search on flat content, determinism across thread counts,
// cancellation and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "EngineFixture.h"
#include "HZTrack.h"
#include "TestPool.h"

using hz::Buf;
using hz::CpuBackend;
using hz::float4;
using hz::HZParams;
using hz::KernelId;
using hz::Plan;
using hz::Pool;
using hz::Rect;
using hz::Settings;
using hz::Source;
using hztest::at;

namespace {

// A smooth texture like a photograph's: plane waves of periods 4 to 64 pixels
// with amplitudes growing with the period, exact at any position.
struct Texture {
  // Draws 16 waves from a seeded generator, so the same seed gives the same texture for both
  // frames of a scene. The exponent runs from 2 to 6, so a drawn 3 makes a period of 8 pixels; the
  // period also serves as the raw amplitude until it is scaled below.
  explicit Texture(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> angle(0, 6.2831853f), octave(2, 6);
    float total = 0;
    for (auto& w : waves) {
      const float a = angle(rng), len = std::exp2(octave(rng));
      w = {std::cos(a) * 6.2831853f / len, std::sin(a) * 6.2831853f / len, angle(rng), len};
      total += len;
    }
    // Scales the amplitudes to a sum of 0.4, so the grey values stay between 0.1 and 0.9 around
    // the mean of 0.5.
    for (auto& w : waves) w[3] *= 0.4f / total;
  }
  float operator()(float x, float y) const {
    float v = 0.5f;
    for (const auto& w : waves) v += w[3] * std::sin(w[0] * x + w[1] * y + w[2]);
    return v;
  }
  std::array<float, 4> waves[16];  // x and y frequency, phase, amplitude
};

// A frame point and where it moves to in the other frame.
using Motion = std::function<void(float x, float y, float& mx, float& my)>;

// One known motion: both frames and the true flow of every pixel of the
// current frame, with a mask of the pixels visible in both frames.
struct Scene {
  // All arrays hold w * h values row by row. `u` and `v` are displacements in pixels from the
  // current frame to the other one, indexed by the current frame's pixel.
  int w, h;
  std::vector<float> cur, other;  // grey values
  std::vector<float> u, v;
  std::vector<bool> visible;
};

// The background moves by `bg`; inside `fg` (a rectangle of the current frame)
// a second texture moves by `fgMove` over it.
Scene makeScene(int w, int h, const Motion& bg, const Motion& bgInverse, Rect fg = {},
                std::array<float, 2> fgMove = {0, 0}) {
  // Different seeds, so the foreground cannot be matched by the background's texture.
  const Texture back(7), front(11);
  Scene s{w, h, {}, {}, {}, {}, {}};
  const size_t n = static_cast<size_t>(w) * h;
  s.cur.resize(n);
  s.other.resize(n);
  s.u.resize(n);
  s.v.resize(n);
  s.visible.resize(n);
  // Tests against the foreground rectangle moved by (dx, dy), right and bottom edges excluded. The
  // default, empty rectangle holds no point, which leaves a scene of background only.
  auto inFg = [&](float x, float y, float dx, float dy) {
    return !hz::isEmpty(fg) && x >= fg.left + dx && x < fg.right + dx && y >= fg.top + dy &&
           y < fg.bottom + dy;
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const float fx = static_cast<float>(x), fy = static_cast<float>(y);
      float mx, my;
      // The current frame is the reference: its pixels sample the textures at their own position,
      // and the motion says where each one goes.
      if (inFg(fx, fy, 0, 0)) {
        s.cur[i] = front(fx, fy);
        mx = fx + fgMove[0];
        my = fy + fgMove[1];
      } else {
        s.cur[i] = back(fx, fy);
        bg(fx, fy, mx, my);
      }
      s.u[i] = mx - fx;
      s.v[i] = my - fy;
      // Landing beyond the last pixel centre counts as outside, because there is no full set of
      // neighbours to interpolate from.
      const bool landsInside = mx >= 0 && my >= 0 && mx <= w - 1 && my <= h - 1;
      // A background point is hidden in the other frame when the foreground covers it.
      s.visible[i] = landsInside && (inFg(fx, fy, 0, 0) || !inFg(mx, my, fgMove[0], fgMove[1]));
      // The other frame is filled backwards: each of its pixels looks up the point that moved
      // there, so there are no holes and no resampling. With a foreground of 40 to 80 moved by
      // -3.2, pixel 37 lies inside 36.8 to 76.8 and shows the foreground texture at 40.2.
      if (inFg(fx, fy, fgMove[0], fgMove[1])) {
        s.other[i] = front(fx - fgMove[0], fy - fgMove[1]);
      } else {
        float bx, by;
        // `bgInverse` must undo `bg` exactly, or the stored true flow no longer describes the two
        // frames.
        bgInverse(fx, fy, bx, by);
        s.other[i] = back(bx, by);
      }
    }
  return s;
}

// Captures by value, so the returned function stays usable after the arguments are gone.
Motion shift(float dx, float dy) {
  return [=](float x, float y, float& mx, float& my) {
    mx = x + dx;
    my = y + dy;
  };
}
// Rotation by `deg` degrees and scaling by `scale` about (cx, cy).
Motion similarity(float cx, float cy, float deg, float scale) {
  // The inverse is the same call with the angle negated and the scale inverted, about the same
  // centre. At 0 degrees and scale 1.03, a point 60 pixels from the centre moves 1.8 pixels
  // outwards.
  const float c = std::cos(deg * 0.017453293f) * scale, s = std::sin(deg * 0.017453293f) * scale;
  return [=](float x, float y, float& mx, float& my) {
    mx = cx + c * (x - cx) - s * (y - cy);
    my = cy + s * (x - cx) + c * (y - cy);
  };
}

// Gives each test a backend on four threads without a cancel callback, and keeps the frames made
// by `frame` until the test ends.
class Flow : public ::testing::Test {
 protected:
  Flow() : threads(4), be(threads, nullptr, nullptr) {}

  // A grey, opaque engine buffer of the scene's size.
  Buf frame(const std::vector<float>& grey, int w, int h) {
    Buf b;
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(be.alloc(b, w, h));
    hztest::fill(b, [&](int x, int y) {
      // Columns at or beyond `w` get transparent black; indexing `grey` there would run into the
      // next row or, on the last row, past its end.
      if (x >= w) return float4{0, 0, 0, 0};
      const float g = grey[static_cast<size_t>(y) * w + x];
      return float4{g, g, g, 1};
    });
    // The destructor releases the buffer through this entry, so a test must not release a frame it
    // got from here.
    owned.push_back(b);
    return b;
  }
  ~Flow() override {
    for (Buf& b : owned) be.release(b);
  }

  // Runs the flow from `a` to `b` with the plan of the settings; false when a
  // stage failed.
  bool run(hz::Backend& backend, Pool& pool, const Buf& a, const Buf& b, const Plan& plan,
           Buf*& flow, Buf*& tmpl) {
    // Runs in two stages: a pyramid of each frame down to the plan's top level, then the flow
    // across the levels. One rectangle, taken from `a`, describes both frames, so `b` must have
    // the same size. The results live in `pool` and can be read only while it exists.
    const Rect r{0, 0, a.w, a.h};
    std::vector<Buf*> pa, pb;
    // A failure here returns before `flow` and `tmpl` are written, so callers set them to null
    // first.
    if (!hz::pyramid(backend, pool, Source{&a, r, {}}, r, plan.topLevel, pa)) return false;
    if (!hz::pyramid(backend, pool, Source{&b, r, {}}, r, plan.topLevel, pb)) return false;
    return hz::flowLevels(backend, pool, pa, pb, plan, flow, tmpl);
  }

  // Average end-point error over the pixels visible in both frames.
  static double epe(const Scene& s, const Buf& flow) {
    // Compares channels 0 and 1 of the flow with the true displacement. The flow is indexed with
    // the scene's coordinates, so it must have full resolution, that is, come from a plan whose
    // base level is 0.
    double sum = 0;
    int count = 0;
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x) {
        const size_t i = static_cast<size_t>(y) * s.w + x;
        // A hidden pixel has no counterpart in the other frame, so its vector cannot be judged.
        if (!s.visible[i]) continue;
        const double e = std::hypot(at(flow, x, y)[0] - s.u[i], at(flow, x, y)[1] - s.v[i]);
        sum += e;
        ++count;
      }
    // Without a visible pixel the result is 0 instead of a division by zero.
    return count ? sum / count : 0;
  }

  // The order of these members matters: `be` is built on `threads`, so the threads must be
  // constructed first and destroyed last.
  hztest::TestPool threads;
  CpuBackend be;
  std::vector<Buf> owned;
};

// Settings for tracked motion, used here only to obtain a plan from `choosePlan`; tests then
// change single fields of that plan.
Settings tracked(double sensitivity, int detail = 1) {
  Settings s;
  s.type = hz::BlurType::Motion;
  s.motionType = 2;
  s.motionSensitivity = sensitivity;
  s.vectorDetail = detail;
  return s;
}

// Compares row by row over `w` pixels only, since a row may be padded and the padding is not part
// of the result. Comparing bytes is stricter than comparing floats: 0 and -0 differ, while
// identical NaN bits are equal.
bool sameBytes(const Buf& a, const Buf& b) {
  if (a.w != b.w || a.h != b.h) return false;
  for (int y = 0; y < a.h; ++y)
    if (std::memcmp(&at(a, 0, y), &at(b, 0, y), static_cast<size_t>(a.w) * sizeof(float4)) != 0)
      return false;
  return true;
}

// Every vector of a flow is finite and no longer than `limit`.
::testing::AssertionResult boundedFlow(const Buf& flow, float limit) {
  for (int y = 0; y < flow.h; ++y)
    for (int x = 0; x < flow.w; ++x) {
      // All four channels must be finite, but only the first two form the vector whose length is
      // limited.
      const float4& f = at(flow, x, y);
      for (int c = 0; c < 4; ++c)
        if (!std::isfinite(f[c]))
          return ::testing::AssertionFailure() << "NaN at " << x << "," << y;
      // The small relative margin allows for rounding. With a limit of 0 it vanishes, so only zero
      // vectors pass; with the largest float the product overflows to infinity and only the check
      // for finite values remains.
      if (std::hypot(f[0], f[1]) > limit * (1 + 1e-5f))
        return ::testing::AssertionFailure() << "too long at " << x << "," << y;
    }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST_F(Flow, IdenticalFramesGiveZeroFlowWithFullConfidence) {
  const Scene s = makeScene(96, 64, shift(0, 0), shift(0, 0));
  const Buf a = frame(s.cur, s.w, s.h);
  const Plan plan = hz::choosePlan(tracked(70), s.w, s.h);
  // Makes sure the plan has several levels, so the path from coarse to fine is exercised and not
  // just a single level.
  ASSERT_GT(plan.topLevel, 1);
  Pool pool(be);
  Buf *flow = nullptr, *tmpl = nullptr;
  ASSERT_TRUE(run(be, pool, a, a, plan, flow, tmpl));
  ASSERT_EQ(flow->w, s.w);
  for (int y = 0; y < s.h; ++y)
    for (int x = 0; x < s.w; ++x) {
      // Zero vector, confidence 1 and residual 0: the confidence is 1 / (64 * residual + 1), which
      // reaches 1 only when the residual vanishes.
      ASSERT_TRUE(hztest::samePixel(at(*flow, x, y), float4{0, 0, 1, 0}, 1e-6f)) << x << "," << y;
      // Channel 0 of the template is the current frame's grey and channel 3 the other frame's, so
      // they agree when a frame is compared with itself.
      const float4& t = at(*tmpl, x, y);
      ASSERT_EQ(t[0], t[3]);
    }
}

TEST_F(Flow, KnownMotionsAreMeasuredWithinTheirEndPointErrors) {
  const int w = 128, h = 96;
  // The centre of a 128 x 96 frame in pixel coordinates, (128 - 1) / 2 and (96 - 1) / 2. A
  // rotation by 2 degrees about it moves the corners, 79.3 pixels away, by about 2.8 pixels.
  const float cx = 63.5f, cy = 47.5f;
  struct Case {
    const char* name;
    Motion motion, inverse;
    Rect fg;
    std::array<float, 2> fgMove;
    // Upper bound on the mean error in pixels over the visible pixels, not on the error of a
    // single pixel.
    double maxEpe;
  } cases[] = {
      {"subpixel shift", shift(0.37f, -0.61f), shift(-0.37f, 0.61f), {}, {0, 0}, 0.08},
      {"shift", shift(5.3f, 2.7f), shift(-5.3f, -2.7f), {}, {0, 0}, 0.12},
      {"rotation 2 degrees", similarity(cx, cy, 2, 1), similarity(cx, cy, -2, 1), {}, {0, 0}, 0.12},
      {"zoom 3 percent",
       similarity(cx, cy, 0, 1.03f),
       similarity(cx, cy, 0, 1 / 1.03f),
       {},
       {0, 0},
       0.1},
      {"foreground over background",
       shift(1.5f, 0.5f),
       shift(-1.5f, -0.5f),
       Rect{40, 30, 80, 66},
       {-3.2f, 2.4f},
       0.35},
  };
  // The plan depends on the settings and the frame size, which the cases share, so it is chosen
  // once.
  const Plan plan = hz::choosePlan(tracked(70), w, h);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scene s = makeScene(w, h, c.motion, c.inverse, c.fg, c.fgMove);
    const Buf a = frame(s.cur, w, h), b = frame(s.other, w, h);
    Pool pool(be);
    Buf *flow = nullptr, *tmpl = nullptr;
    ASSERT_TRUE(run(be, pool, a, b, plan, flow, tmpl));
    EXPECT_LT(epe(s, *flow), c.maxEpe);
    EXPECT_TRUE(boundedFlow(*flow, plan.searchRange));
  }
}

// The clamped bilinear sample of channel c, written out as defined.
float sampleRef(const Buf& b, double px, double py, int c) {
  // Clamping first keeps the cast below equal to a floor and the indices in range. In a buffer 23
  // wide, 25.3 becomes 22, where both columns are 22 and the fraction is 0; 3.25 takes 0.75 of
  // column 3 and 0.25 of column 4.
  px = std::min(std::max(px, 0.0), b.w - 1.0);
  py = std::min(std::max(py, 0.0), b.h - 1.0);
  const int i = static_cast<int>(px), j = static_cast<int>(py);
  const int i1 = std::min(i + 1, b.w - 1), j1 = std::min(j + 1, b.h - 1);
  const double fx = px - i, fy = py - j;
  return static_cast<float>((1 - fy) * ((1 - fx) * at(b, i, j)[c] + fx * at(b, i1, j)[c]) +
                            fy * ((1 - fx) * at(b, i, j1)[c] + fx * at(b, i1, j1)[c]));
}

TEST_F(Flow, DenseKernelsFollowTheirDefinitions) {
  // A 23 x 13 level with a random template, patch grid and flow.
  const int w = 23, h = 13, g = 8, gw = (w - g + 3) / 4 + 1, gh = (h - g + 3) / 4 + 1;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  Buf t, grid, d, lin, edges, next, last;
  for (Buf* b : {&t, &d, &lin, &edges, &next, &last}) ASSERT_TRUE(be.alloc(*b, w, h));
  ASSERT_TRUE(be.alloc(grid, gw, gh));
  // The reference formulas read only channels 0 and 3, the two greys. Channels 1 and 2 hold noise,
  // so a kernel that let them into these results would fail.
  hztest::fill(t, [&](int, int) {
    return float4{0.5f + 0.3f * u(rng), u(rng), u(rng), 0.5f + 0.3f * u(rng)};
  });
  // A patch holds a vector of up to 3 pixels each way, a gain around 1 and an offset around 0.
  // Near the borders such vectors point outside the level, which brings the clamped sampling into
  // play.
  hztest::fill(grid, [&](int, int) {
    return float4{3 * u(rng), 3 * u(rng), 1 + 0.4f * u(rng), 0.1f * u(rng)};
  });
  // The last patch is pulled back to end at the border: the columns start at 0, 4, 8, 12 and 15,
  // the rows at 0, 4 and 5. Every pixel is therefore held by at least one patch.
  auto corner = [&](int i, int n) { return std::min(4 * i, n - g); };
  const float limit = 2.5f;
  // Shortens a vector to the limit and keeps its direction: (3, 4) becomes (1.5, 2). The patches
  // may hold vectors longer than 2.5, so the limit can take effect.
  auto limited = [&](double& x, double& y) {
    const double len = std::hypot(x, y);
    if (len > limit) x *= limit / len, y *= limit / len;
  };
  HZParams p;

  // The launches form a chain and must keep this order: the dense flow `d` feeds the linearisation
  // `lin`, and the refinement reads both together with the edge weights. `initParams` comes before
  // the setters of each launch.
  hz::initParams(p, &d, &grid, &t);
  hz::FlowArgs::setPatches(p, g, 4);
  ASSERT_TRUE(be.launch(KernelId::Densify, &d, &grid, &t, nullptr, p, w, h, 16));
  hz::initParams(p, &lin, &d, &t);
  ASSERT_TRUE(be.launch(KernelId::FlowWarp, &lin, &d, &t, nullptr, p, w, h, 16));
  hz::initParams(p, &edges, &t, nullptr);
  hz::FlowArgs::setSmoothness(p, 0.02f);
  hz::FlowArgs::setEdgeSensitivity(p, 20);
  ASSERT_TRUE(be.launch(KernelId::FlowEdges, &edges, &t, nullptr, nullptr, p, w, h, 6));
  // The refinement reads the edge weights as a flat table of floats, four per pixel. The size
  // counts whole rows with their padding, which is why the kernel is also given the row stride
  // below.
  const hz::Table weights{reinterpret_cast<float*>(edges.data),
                          static_cast<uint64_t>(edges.h) * edges.stride * 4};
  // Both passes start from the same `d` and `lin` and write separate buffers, so they are two
  // output forms of one step, not two steps in sequence.
  for (bool lastStep : {false, true}) {
    Buf& out = lastStep ? last : next;
    hz::initParams(p, &out, &d, &lin);
    hz::FlowArgs::setLastStep(p, lastStep);
    hz::FlowArgs::setWeightStride(p, edges.stride);
    hz::FlowArgs::setLimit(p, limit);
    hz::FlowArgs::setDataWeight(p, 1);
    ASSERT_TRUE(be.launch(KernelId::FlowRefine, &out, &d, &lin, &weights, p, w, h, 8));
  }

  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      SCOPED_TRACE(::testing::Message() << x << "," << y);
      const double i0 = at(t, x, y)[0];
      // Densification: patches holding the pixel, weighted by 1 / max(255 |residual|, 1).
      double sum[4] = {}, wsum = 0;
      for (int py = 0; py < gh; ++py)
        for (int px = 0; px < gw; ++px) {
          const int ox = corner(px, w), oy = corner(py, h);
          if (x < ox || x >= ox + g || y < oy || y >= oy + g) continue;
          const float4& v = at(grid, px, py);
          // The residual is the other frame sampled at the displaced pixel, with gain and offset
          // applied, minus the current grey, in steps of 1/255. A difference of 0.02 gives 5.1 and
          // a weight of 0.196; anything up to 1/255 counts with the full weight of 1.
          const double res = std::abs(sampleRef(t, x + v[0], y + v[1], 3) * v[2] + v[3] - i0) * 255;
          const double wt = 1 / std::max(res, 1.0);
          for (int c = 0; c < 4; ++c) sum[c] += wt * v[c];
          wsum += wt;
        }
      // A pixel without a patch would get zero flow with gain 1 and offset 0. This grid covers
      // every pixel, so the average is what gets compared here.
      const float4 dense = wsum > 0 ? float4{float(sum[0] / wsum), float(sum[1] / wsum),
                                             float(sum[2] / wsum), float(sum[3] / wsum)}
                                    : float4{0, 0, 1, 0};
      ASSERT_TRUE(hztest::samePixel(at(d, x, y), dense, 1e-5f));
      // Linearisation at the dense flow.
      const float4& f = at(d, x, y);
      const double qx = x + f[0], qy = y + f[1];
      // Central differences of the other frame at the displaced position, scaled by the gain so
      // that they match the residual's units.
      const double gx = 0.5 * f[2] * (sampleRef(t, qx + 1, qy, 3) - sampleRef(t, qx - 1, qy, 3));
      const double gy = 0.5 * f[2] * (sampleRef(t, qx, qy + 1, 3) - sampleRef(t, qx, qy - 1, 3));
      // Subtracting the gradient times the current flow moves the expansion point to zero flow, so
      // the residual of any vector is r0 + gx * u + gy * v. With a residual of 0.1 at u = 2 and gx
      // = 0.05, r0 is 0, and u = 2 gives 0.1 again.
      const double r0 = sampleRef(t, qx, qy, 3) * f[2] + f[3] - i0 - f[0] * gx - f[1] * gy;
      ASSERT_TRUE(hztest::samePixel(at(lin, x, y),
                                    float4{float(r0), float(gx), float(gy), float(i0)}, 2e-5f));
      // Edge weights towards right, left, below, above.
      const int nx[4] = {x + 1, x - 1, x, x}, ny[4] = {y, y, y + 1, y - 1};
      double wk[4];
      for (int k = 0; k < 4; ++k) {
        const bool in = nx[k] >= 0 && nx[k] < w && ny[k] >= 0 && ny[k] < h;
        const double e = in ? 20 * (at(t, in ? nx[k] : 0, in ? ny[k] : 0)[0] - i0) : 0;
        // Equal greys get the full 0.02; a step of 0.05 makes e = 1 and halves it to 0.01. A
        // neighbour outside the level gets exactly 0.
        wk[k] = in ? 0.02 / (1 + e * e) : 0;
        ASSERT_NEAR(at(edges, x, y)[k], wk[k], 1e-7);
      }
      // One refinement step, both output forms.
      double sx = 0, sy = 0, ws = 0;
      for (int k = 0; k < 4; ++k)
        if (wk[k] > 0) {
          // The neighbours come from the input flow and not from the output being written, so the
          // result does not depend on the order in which pixels are visited.
          sx += wk[k] * at(d, nx[k], ny[k])[0];
          sy += wk[k] * at(d, nx[k], ny[k])[1];
          ws += wk[k];
        }
      // From the stored linearisation, so that only this step's arithmetic is
      // compared. Where the residual is near 0 the weight c is large and the
      // determinant cancels, so float results differ from double by up to 1e-3.
      const double lr0 = at(lin, x, y)[0], lgx = at(lin, x, y)[1], lgy = at(lin, x, y)[2];
      const double res = lr0 + lgx * f[0] + lgy * f[1];
      // Weight of the data term: it falls as the residual grows, so poor matches pull less. The
      // added 1e-6 keeps it finite, at most 1000.
      const double c = 1 / std::sqrt(res * res + 1e-6);
      // The 2 x 2 normal equations of the weighted squared residual plus the weighted squared
      // differences from the neighbours. The sum `ws` on the diagonal keeps them solvable where
      // the gradient is zero or has only one direction.
      const double a11 = c * lgx * lgx + ws, a22 = c * lgy * lgy + ws, a12 = c * lgx * lgy;
      const double det = a11 * a22 - a12 * a12, bx = sx - c * lgx * lr0, by = sy - c * lgy * lr0;
      double ux = f[0], uy = f[1];
      // Solved by Cramer's rule; a determinant that is practically zero leaves the incoming flow
      // unchanged.
      if (det > 1e-24) ux = (a22 * bx - a12 * by) / det, uy = (a11 * by - a12 * bx) / det;
      limited(ux, uy);
      ASSERT_TRUE(
          hztest::samePixel(at(next, x, y), float4{float(ux), float(uy), f[2], f[3]}, 2e-3f));
      // The last step replaces gain and offset by a confidence and the absolute residual. The
      // residual is that of the flow before this update; at 1/64 the confidence is 0.5.
      const float4 conf{float(ux), float(uy), float(1 / (64 * std::abs(res) + 1)),
                        float(std::abs(res))};
      ASSERT_TRUE(hztest::samePixel(at(last, x, y), conf, 2e-3f));
    }
  for (Buf* b : {&t, &grid, &d, &lin, &edges, &next, &last}) be.release(*b);
}

TEST_F(Flow, FlatPatchesKeepTheirSeed) {
  // Template of a flat level: I0 = 0.3 everywhere, the other frame 0.5.
  Buf t, grid;
  ASSERT_TRUE(be.alloc(t, 20, 12));
  // The grid that fits 20 x 12 pixels: patches of 8 start at columns 0, 4, 8 and 12 and at rows 0
  // and 4.
  ASSERT_TRUE(be.alloc(grid, 4, 2));
  hztest::fill(t, [](int, int) { return float4{0.3f, 0, 0, 0.5f}; });
  // The two sevens are placeholders that must be overwritten; only the vector is a seed.
  hztest::fill(grid, [](int x, int y) { return float4{1.5f - x, 0.25f * y, 7, 7}; });
  HZParams p;
  // The grid is updated in place: it supplies the seeds and receives the result.
  hz::initParams(p, &grid, &t, nullptr);
  hz::FlowArgs::setPatches(p, 8, 4);
  hz::FlowArgs::setIterations(p, 16);
  hz::FlowArgs::setLimit(p, 100);
  ASSERT_TRUE(be.launch(KernelId::PatchSearch, &grid, &t, nullptr, nullptr, p, 4, 2, 512));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_TRUE(hztest::samePixel(at(grid, x, y), float4{1.5f - x, 0.25f * y, 1, -0.2f}, 1e-6f))
          << x << "," << y;
  be.release(t);
  be.release(grid);
}

TEST_F(Flow, VectorsAreShortenedToTheSearchLimit) {
  // A motion of 5 pixels searched up to 1.2: the flow saturates at the limit.
  const Scene s = makeScene(96, 64, shift(4, 3), shift(-4, -3));
  const Buf a = frame(s.cur, s.w, s.h), b = frame(s.other, s.w, s.h);
  Plan plan = hz::choosePlan(tracked(70), s.w, s.h);
  // Set after `choosePlan`, so only the limit changes and the levels stay those chosen for the
  // frame.
  plan.searchRange = 1.2f;
  Pool pool(be);
  Buf *flow = nullptr, *tmpl = nullptr;
  ASSERT_TRUE(run(be, pool, a, b, plan, flow, tmpl));
  EXPECT_TRUE(boundedFlow(*flow, 1.2f));
  int saturated = 0;
  // Counts vectors within 0.01 of the limit. More than half of the 6144 pixels must reach it,
  // which a flow that merely stayed short would not do.
  for (int y = 0; y < s.h; ++y)
    for (int x = 0; x < s.w; ++x)
      saturated += std::hypot(at(*flow, x, y)[0], at(*flow, x, y)[1]) > 1.19f;
  EXPECT_GT(saturated, s.w * s.h / 2);
}

TEST_F(Flow, OneThreadEqualsManyByteForByte) {
  const Scene s = makeScene(100, 70, similarity(50, 35, 3, 1.02f),
                            similarity(50, 35, -3, 1 / 1.02f), Rect{20, 10, 50, 40}, {2.5f, -1.5f});
  const Plan plan = hz::choosePlan(tracked(80), s.w, s.h);
  const Buf a = frame(s.cur, s.w, s.h), b = frame(s.other, s.w, s.h);
  // Both backends read the same two frames, so only the number of threads differs. Equal bytes
  // require that no result depends on how the work is divided, such as the order of a
  // floating-point sum.
  hztest::TestPool one(1), many(7);
  CpuBackend serial(one, nullptr, nullptr), parallel(many, nullptr, nullptr);
  Pool p1(serial), p2(parallel);
  Buf *f1 = nullptr, *t1 = nullptr, *f2 = nullptr, *t2 = nullptr;
  ASSERT_TRUE(run(serial, p1, a, b, plan, f1, t1));
  ASSERT_TRUE(run(parallel, p2, a, b, plan, f2, t2));
  EXPECT_TRUE(sameBytes(*f1, *f2));
  EXPECT_TRUE(sameBytes(*t1, *t2));
}

TEST_F(Flow, OnlyTheResultsOutliveTheCall) {
  const Scene s = makeScene(64, 48, shift(1, 1), shift(-1, -1));
  const Buf a = frame(s.cur, s.w, s.h), b = frame(s.other, s.w, s.h);
  Plan plan = hz::choosePlan(tracked(100), s.w, s.h);
  // Stopping one level above the finest gives results of half the size, 32 for a width of 64.
  plan.baseLevel = 1;
  Pool pool(be);
  Buf *flow = nullptr, *tmpl = nullptr;
  ASSERT_TRUE(run(be, pool, a, b, plan, flow, tmpl));
  EXPECT_EQ(flow->w, 32);
  EXPECT_EQ(tmpl->w, 32);
  // Two pyramids, then the flow and template of the base level.
  size_t alive = 0;
  // An entry whose data is null holds no memory, so only buffers still allocated are counted. With
  // a top level of 3 that is 2 * 4 + 2 = 10.
  for (const Buf& x : pool.bufs) alive += x.data != nullptr;
  EXPECT_EQ(alive, 2 * (static_cast<size_t>(plan.topLevel) + 1) + 2);
}

TEST_F(Flow, CancelDuringTheFlowStopsAtOnce) {
  // A host that cancels after a number of polls, counted over several points
  // in the run so the cancel lands in different kernels.
  struct CancelAfter {
    static bool check(void* self) {
      auto* c = static_cast<CancelAfter*>(self);
      // `fetch_add` returns the count before this poll, hence the + 1: with `after` = 3 the first
      // three polls let the run go on and the fourth cancels it, as do all later ones.
      return c->polls.fetch_add(1) + 1 > c->after;
    }
    int after;
    // Atomic because the backend works with several threads, which may poll at the same time.
    std::atomic<int> polls{0};
  };
  // Counts launches tried after the backend had already seen the cancel.
  const Scene s = makeScene(96, 64, shift(2, 1), shift(-2, -1));
  const Buf a = frame(s.cur, s.w, s.h), b = frame(s.other, s.w, s.h);
  const Plan plan = hz::choosePlan(tracked(70), s.w, s.h);
  // Each value must be smaller than the number of polls in a complete run, otherwise the run
  // succeeds and the test fails.
  for (int after : {3, 40, 120, 300}) {
    SCOPED_TRACE(after);
    // A new host for each round starts its count at 0. It is declared before the backend that
    // keeps its address, so it outlives it.
    CancelAfter host{after};
    CpuBackend cancelling(threads, &CancelAfter::check, &host);
    hztest::RecordingBackend watching(cancelling);
    Pool pool(watching);
    Buf *flow = nullptr, *tmpl = nullptr;
    EXPECT_FALSE(run(watching, pool, a, b, plan, flow, tmpl));
    EXPECT_TRUE(cancelling.aborted());
    // No stage may launch another kernel once the cancel has been seen; failure has to pass
    // straight up through the pyramid and the flow.
    EXPECT_EQ(watching.late, 0);
    EXPECT_EQ(flow, nullptr);
  }
}

TEST_F(Flow, BadInputGivesDefinedResults) {
  struct Case {
    const char* name;
    int w, h;
    // Gives the first frame's pixels; the second frame is derived from them below.
    std::function<float4(int, int)> pixel;
    float searchRange;
  } cases[] = {
      {"1 x 1", 1, 1,
       [](int, int) {
         return float4{0.5f, 0.5f, 0.5f, 1};
       },
       10},
      {"7 x 3", 7, 3,
       [](int x, int y) {
         return float4{0.1f * x, 0.2f * y, 0, 1};
       },
       10},
      {"5000 x 8", 5000, 8,
       [](int x, int y) {
         const float g = 0.5f + 0.4f * std::sin(0.7f * x + y);
         return float4{g, g, g, 1};
       },
       1250},
      {"NaN and infinite", 40, 30,
       [](int x, int y) {
         const float bad[] = {NAN, INFINITY, -INFINITY, 0.5f};
         return float4{bad[(x + y) % 4], bad[x % 4], 0.3f, bad[(x * y) % 4]};
       },
       10},
      {"transparent", 40, 30,
       [](int, int) {
         return float4{0, 0, 0, 0};
       },
       10},
      {"search range at its limit", 40, 30,
       [](int x, int y) {
         const float g = 0.5f + 0.3f * std::sin(0.9f * x) * std::cos(0.8f * y);
         return float4{g, g, g, 1};
       },
       std::numeric_limits<float>::max()},
      {"search range not a number", 40, 30,
       [](int x, int) {
         return float4{0.1f * x, 0, 0, 1};
       },
       NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buf a, b;
    // Allocated directly because `frame` makes only grey, opaque pixels, while these cases need
    // colour and alpha of their own. They are therefore released at the end of each round.
    ASSERT_TRUE(be.alloc(a, c.w, c.h));
    ASSERT_TRUE(be.alloc(b, c.w, c.h));
    hztest::fill(a, c.pixel);
    // The second frame is the first moved one pixel to the left, its first column wrapping round
    // to the right edge. At a width of 1 both frames are equal.
    hztest::fill(b, [&](int x, int y) { return c.pixel((x + 1) % c.w, y); });
    Plan plan = hz::choosePlan(tracked(100), c.w, c.h);
    plan.searchRange = c.searchRange;
    Pool pool(be);
    Buf *flow = nullptr, *tmpl = nullptr;
    ASSERT_TRUE(run(be, pool, a, b, plan, flow, tmpl));
    ASSERT_EQ(flow->w, c.w);
    // A search range that is not a number must behave like 0: every vector has to be exactly zero.
    const float limit = std::isnan(c.searchRange) ? 0 : c.searchRange;
    EXPECT_TRUE(boundedFlow(*flow, limit));
    be.release(a);
    be.release(b);
  }
}

TEST_F(Flow, FramesWhoseContentRectanglesDifferAreComparedOnTheWorkingRectangle) {
  // The other frame covers only part of the working rectangle, offset: the
  // rest reads transparent, and the flow stays defined and bounded.
  const Scene s = makeScene(64, 48, shift(1, 0), shift(-1, 0));
  const Buf a = frame(s.cur, s.w, s.h), b = frame(s.other, s.w, s.h);
  const Rect work{0, 0, 64, 48};
  const Plan plan = hz::choosePlan(tracked(70), 64, 48);
  Pool pool(be);
  std::vector<Buf*> pa, pb;
  ASSERT_TRUE(hz::pyramid(be, pool, Source{&a, work, {}}, work, plan.topLevel, pa));
  // The other frame has the same size but starts at (20, 10), so it covers columns 20 to 63 and
  // rows 10 to 47 of the working rectangle. Both pyramids are built on `work`, which gives their
  // levels matching sizes.
  ASSERT_TRUE(hz::pyramid(be, pool, Source{&b, Rect{20, 10, 84, 58}, {}}, work, plan.topLevel, pb));
  Buf *flow = nullptr, *tmpl = nullptr;
  ASSERT_TRUE(hz::flowLevels(be, pool, pa, pb, plan, flow, tmpl));
  EXPECT_TRUE(boundedFlow(*flow, plan.searchRange));
  // The pyramids of a different plan do not fit.
  Plan deeper = plan;
  // Asks for one level more than the pyramids hold; the call has to refuse instead of reading past
  // them.
  deeper.topLevel += 1;
  EXPECT_FALSE(hz::flowLevels(be, pool, pa, pb, deeper, flow, tmpl));
  Plan inverted = plan;
  // A base level above the top level leaves no level to work on.
  inverted.baseLevel = plan.topLevel + 1;
  EXPECT_FALSE(hz::flowLevels(be, pool, pa, pb, inverted, flow, tmpl));
  // Both pointers were set by the successful call above, so null here shows that a refused call
  // clears them and leaves no earlier result behind.
  EXPECT_EQ(flow, nullptr);
  EXPECT_EQ(tmpl, nullptr);
}
