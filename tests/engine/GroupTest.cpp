// Grouped line passes: the factorisation and its weights, the kernel's edge
// rule, the Shift row runner against the per-pixel kernel, and the pass runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "EngineFixture.h"
#include "GroupSupport.h"
#include "HZCpuBackendKernels.h"
#include "TestPool.h"

using hz::Buf;
using hz::CpuBackend;
using hz::float4;
using hz::GroupMode;
using hz::GroupPass;
using hz::HZParams;
using hz::Rect;
using hztest::at;

namespace {

// Every combination of one tap per pass: the summed offset and the product of
// the weights, in the order of the combined index k (first pass fastest).
struct Value {
  double offset, weight;
};
std::vector<Value> combine(const std::vector<GroupPass>& passes) {
  std::vector<Value> all{{0, 1}};
  for (const GroupPass& pass : passes) {
    std::vector<Value> next;
    for (size_t t = 0; t < pass.taps.size(); t += 3)
      for (const Value& v : all)
        next.push_back({v.offset + pass.taps[t], v.weight * pass.taps[t + 2]});
    all.swap(next);
  }
  return all;
}

HZParams groupParams(const Buf& dst, const Buf& src, const std::vector<float>& taps,
                     GroupMode mode = GroupMode::Shift, float cx = 0, float cy = 0,
                     float aspect = 1) {
  HZParams p;
  hz::initParams(p, &dst, &src, nullptr);
  hz::GroupArgs::setMode(p, mode);
  hz::GroupArgs::setTaps(p, taps.data(), static_cast<int>(taps.size() / 3));
  hz::GroupArgs::setCentre(p, cx, cy);
  hz::GroupArgs::setAspect(p, aspect, 1);
  return p;
}

// The per-pixel kernel over the whole destination, without the row runner.
void perPixel(Buf& dst, const Buf& src, const HZParams& p) {
  hz::band<hzk::hz_group>(dst.w, 0, dst.h, dst.data, src.data, nullptr, nullptr, p);
}

bool sameBits(const Buf& a, const Buf& b) {
  for (int y = 0; y < a.h; ++y)
    if (std::memcmp(&at(a, 0, y), &at(b, 0, y), sizeof(float4) * a.w) != 0) return false;
  return true;
}

// A host that asks to stop once it has been polled `after` times.
struct CancelAfter {
  static bool check(void* self) {
    auto* c = static_cast<CancelAfter*>(self);
    return c->polls.fetch_add(1) + 1 > c->after;
  }
  int after;
  std::atomic<int> polls{0};
};

class Group : public hztest::BackendTest<4> {};

}  // namespace

TEST(GroupPlan, FactorsVisitEveryValueOnceWithTheRightWeight) {
  struct Case {
    int samples;
    std::vector<int> factors;
  } cases[] = {{0, {1}},
               {1, {1}},
               {2, {2}},
               {32, {32}},
               {33, {16, 3}},
               {100, {16, 7}},
               {1000, {16, 16, 4}},
               {1048576, {16, 16, 16, 16, 16}}};
  const double lo = -0.5, hi = 1.5;
  for (const Case& c : cases)
    for (bool expWeights : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.samples << " samples, exp " << expWeights);
      std::vector<GroupPass> passes;
      hz::planGroupRun(GroupMode::Shift, lo, hi, c.samples, passes, expWeights);
      ASSERT_EQ(passes.size(), c.factors.size());
      int64_t n = 1;
      for (size_t i = 0; i < passes.size(); ++i) {
        ASSERT_EQ(passes[i].taps.size(), 3u * c.factors[i]);
        double sum = 0;
        for (size_t t = 2; t < passes[i].taps.size(); t += 3) sum += passes[i].taps[t];
        EXPECT_NEAR(sum, 1, 1e-6);
        n *= c.factors[i];
      }
      if (n > 5000) continue;  // the small cases prove the composition
      const std::vector<Value> all = combine(passes);
      const double step = n > 1 ? (hi - lo) / static_cast<double>(n - 1) : 0;
      std::vector<Value> sorted = all;
      std::sort(sorted.begin(), sorted.end(),
                [](const Value& a, const Value& b) { return a.offset < b.offset; });
      for (int64_t k = 0; k < n; ++k) {
        EXPECT_NEAR(sorted[k].offset, lo + k * step, 1e-5) << "value " << k;
        const double expected =
            expWeights ? sorted[0].weight * std::exp(k * step) : sorted[0].weight;
        EXPECT_NEAR(sorted[k].weight, expected, 1e-6 * expected + 1e-9) << "weight " << k;
      }
    }
  // 33 samples become 48 values spaced (hi - lo) / 47; the count as asked with lo = hi
  // gives equal values and, with exp weights, equal weights.
  std::vector<GroupPass> same;
  hz::planGroupRun(GroupMode::Shift, 0.25, 0.25, 5, same, true);
  ASSERT_EQ(same.size(), 1u);
  for (size_t t = 0; t < 15; t += 3) {
    EXPECT_EQ(same[0].taps[t], 0.25f);
    EXPECT_FLOAT_EQ(same[0].taps[t + 2], 0.2f);
  }
}

TEST(GroupPlan, RotateAndScaleTaps) {
  std::vector<GroupPass> passes;
  hz::planGroupRun(GroupMode::Rotate, 0.2, 1.2, 3, passes, false);
  hz::planGroupRun(GroupMode::Scale, -0.1, 0.3, 2, passes, true);
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[0].mode, GroupMode::Rotate);
  EXPECT_FLOAT_EQ(passes[0].taps[3], static_cast<float>(std::cos(0.7)));
  EXPECT_FLOAT_EQ(passes[0].taps[4], static_cast<float>(std::sin(0.7)));
  EXPECT_EQ(passes[1].mode, GroupMode::Scale);
  EXPECT_FLOAT_EQ(passes[1].taps[0], static_cast<float>(std::exp(-0.1)));
  EXPECT_EQ(passes[1].taps[1], 0.0f);
  // Weights in proportion to exp(v - lo): e^0.4 : 1.
  EXPECT_NEAR(passes[1].taps[5] / passes[1].taps[2], std::exp(0.4), 1e-6);
}

TEST_F(Group, ShiftEdgeRule) {
  Buf src, dst;
  ASSERT_TRUE(be.alloc(src, 5, 2));
  ASSERT_TRUE(be.alloc(dst, 5, 2));
  hztest::fill(src, [](int x, int y) { return float4{float(x + 1), float(y), 1, 1}; });
  // Half a pixel right: the mean of a pixel and its right neighbour; the last
  // column has a transparent neighbour and keeps half its value.
  HZParams p = groupParams(dst, src, {0.5f, 0, 1});
  ASSERT_TRUE(be.launch(hz::KernelId::Group, &dst, &src, nullptr, nullptr, p, 5, 2, 4));
  for (int x = 0; x < 4; ++x) EXPECT_FLOAT_EQ(at(dst, x, 1)[0], x + 1.5f);
  EXPECT_FLOAT_EQ(at(dst, 4, 1)[0], 2.5f);
  EXPECT_FLOAT_EQ(at(dst, 4, 1)[3], 0.5f);
  // A sample exactly at -1 or at srcW contributes nothing, its weight still counts.
  p = groupParams(dst, src, {-1, 0, 0.5f, 1, 0, 0.5f});
  ASSERT_TRUE(be.launch(hz::KernelId::Group, &dst, &src, nullptr, nullptr, p, 5, 2, 8));
  EXPECT_FLOAT_EQ(at(dst, 0, 0)[0], 1.0f);  // only the +1 tap: pixel 1 (value 2) x 0.5
  EXPECT_FLOAT_EQ(at(dst, 4, 0)[0], 2.0f);  // only the -1 tap: pixel 3 (value 4) x 0.5
  EXPECT_FLOAT_EQ(at(dst, 2, 0)[0], 3.0f);
  be.release(src);
  be.release(dst);
}

// The launch runs Shift passes through the row runner and the others through
// the kernel's row-wise band; both must give the per-pixel kernel's bits.
TEST_F(Group, RowRunnersEqualThePerPixelKernel) {
  std::minstd_rand rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  struct Size {
    int sw, sh, dw, dh;
  } sizes[] = {{37, 23, 37, 23}, {37, 23, 45, 17}, {3, 40, 9, 44}, {1, 1, 6, 3}};
  for (const Size& z : sizes) {
    SCOPED_TRACE(::testing::Message() << z.sw << "x" << z.sh << " -> " << z.dw << "x" << z.dh);
    Buf src, fast, slow;
    ASSERT_TRUE(be.alloc(src, z.sw, z.sh));
    ASSERT_TRUE(be.alloc(fast, z.dw, z.dh));
    ASSERT_TRUE(be.alloc(slow, z.dw, z.dh));
    hztest::fill(src, [&](int, int) {
      return float4{u(rng), u(rng), u(rng), 0.5f + 0.5f * u(rng)};
    });
    at(src, z.sw / 2, z.sh / 2) = float4{INFINITY, 1, NAN, 1};  // what one tap spreads, both spread
    // Shift: fractional, whole and zero offsets, both far sides, the exact
    // edges and values no buffer holds.
    std::vector<float> shifts = {0,     0,      0.1f, 2.5f, -3.25f, 0.05f, -7,   4,    0.05f, 0.75f,
                                 19.5f, 0.1f,   -1,   -1,   0.1f,   1e10f, 0,    0.1f, NAN,   0,
                                 0.1f,  -36.4f, 0.3f, 0.1f, 12.2f,  -8,    0.1f, 0.f,  22.9f, 0.2f};
    std::vector<float> turns = {1, 0, 0.1f, NAN, 0, 0.1f}, scales = {1, 0, 0.1f, 0.5f, 0, 0.1f};
    for (int t = 0; t < 30; ++t) {
      const float angle = u(rng) * 3.2f, w = 0.03f;
      shifts.insert(shifts.end(), {u(rng) * 30, u(rng) * 30, w});
      turns.insert(turns.end(), {std::cos(angle), std::sin(angle), w});
      scales.insert(scales.end(), {1.2f + u(rng), 0, w});
    }
    struct Run {
      GroupMode mode;
      const std::vector<float>& taps;
      float cx, cy, aspect;
    } runs[] = {{GroupMode::Shift, shifts, 0, 0, 1},
                {GroupMode::Rotate, turns, z.sw * 0.4f, z.sh * 0.7f, 1},
                {GroupMode::Rotate, turns, -5.5f, z.sh + 3.0f, 2},
                {GroupMode::Scale, scales, z.sw * 0.5f + 0.3f, 2, 1}};
    for (const Run& run : runs)
      for (int count : {1, 10, 32}) {
        SCOPED_TRACE(::testing::Message()
                     << "mode " << static_cast<int>(run.mode) << ", " << count << " taps");
        std::vector<float> some(run.taps.begin(), run.taps.begin() + 3 * count);
        const HZParams p = groupParams(fast, src, some, run.mode, run.cx, run.cy, run.aspect);
        HZParams launched = p;
        hztest::fillNaN(fast);
        hztest::fillNaN(slow);
        ASSERT_TRUE(be.launch(hz::KernelId::Group, &fast, &src, nullptr, nullptr, launched, fast.w,
                              fast.h, 4.0 * count));
        perPixel(slow, src, p);
        EXPECT_TRUE(sameBits(fast, slow));
      }
    be.release(src);
    be.release(fast);
    be.release(slow);
  }
}

// A Rotate or Scale pass over part of its frame (the source storing a part,
// transparent around it; the destination a part) gives the bits of the pass
// over the whole frame, through the row runner and the per-pixel kernel.
TEST_F(Group, PassOverPartOfItsFrameEqualsTheWholeFrame) {
  std::minstd_rand rng(11);
  std::uniform_real_distribution<float> u(-1, 1);
  const int fw = 41, fh = 29;
  const Rect stored{6, 4, 33, 22};
  Buf whole, part;
  ASSERT_TRUE(be.alloc(whole, fw, fh));
  ASSERT_TRUE(
      be.alloc(part, static_cast<int>(hz::width(stored)), static_cast<int>(hz::height(stored))));
  hztest::fill(whole, [&](int x, int y) {
    const bool in = x >= stored.left && x < stored.right && y >= stored.top && y < stored.bottom;
    return in ? float4{u(rng), u(rng), u(rng), 0.5f + 0.5f * u(rng)} : float4{0, 0, 0, 0};
  });
  hztest::fill(part, [&](int x, int y) {
    return x < part.w ? at(whole, x + stored.left, y + stored.top) : float4{0, 0, 0, 0};
  });
  std::vector<float> turns, scales;
  for (int t = 0; t < 24; ++t) {
    const float angle = u(rng) * 3.2f, w = 0.04f;
    turns.insert(turns.end(), {std::cos(angle), std::sin(angle), w});
    scales.insert(scales.end(), {1.1f + u(rng), 0, w});
  }
  struct Run {
    GroupMode mode;
    const std::vector<float>& taps;
    float cx, cy, aspect;
  } runs[] = {{GroupMode::Rotate, turns, 20.3f, 13.1f, 1},
              {GroupMode::Rotate, turns, -9.5f, 40.0f, 2},
              {GroupMode::Scale, scales, 25.7f, 3.2f, 1},
              {GroupMode::Scale, scales, 60.0f, -20.0f, 1}};
  // Destinations inside the frame, its edges included.
  const Rect targets[] = {{0, 0, fw, fh}, {3, 5, 30, 27}, {17, 0, 41, 9}};
  for (const Run& run : runs)
    for (const Rect& target : targets) {
      SCOPED_TRACE(::testing::Message()
                   << "mode " << static_cast<int>(run.mode) << ", centre " << run.cx << ","
                   << run.cy << ", target " << target.left << "," << target.top);
      Buf full, fast, slow;
      ASSERT_TRUE(be.alloc(full, fw, fh));
      ASSERT_TRUE(be.alloc(fast, static_cast<int>(hz::width(target)),
                           static_cast<int>(hz::height(target))));
      ASSERT_TRUE(be.alloc(slow, fast.w, fast.h));
      perPixel(full, whole,
               groupParams(full, whole, run.taps, run.mode, run.cx, run.cy, run.aspect));
      HZParams p = groupParams(fast, part, run.taps, run.mode, run.cx, run.cy, run.aspect);
      hz::GroupArgs::setFrame(p, fw, fh, stored.left, stored.top, target.left, target.top);
      const HZParams kept = p;
      hztest::fillNaN(fast);
      hztest::fillNaN(slow);
      ASSERT_TRUE(be.launch(hz::KernelId::Group, &fast, &part, nullptr, nullptr, p, fast.w, fast.h,
                            4.0 * 24));
      perPixel(slow, part, kept);
      for (int y = 0; y < fast.h; ++y)
        for (int x = 0; x < fast.w; ++x) {
          const float4& want = at(full, x + target.left, y + target.top);
          ASSERT_EQ(std::memcmp(&at(fast, x, y), &want, sizeof want), 0) << x << "," << y;
          ASSERT_EQ(std::memcmp(&at(slow, x, y), &want, sizeof want), 0) << x << "," << y;
        }
      be.release(full);
      be.release(fast);
      be.release(slow);
    }
  be.release(whole);
  be.release(part);
}

// The runner of Rotate and Scale passes keeps only what reaches the output;
// its result has the bits of every pass run over the whole working area.
TEST_F(Group, BoundedRunEqualsTheWholeArea) {
  const Rect srcRect{0, 0, 60, 34};
  std::minstd_rand rng(5);
  std::uniform_real_distribution<float> u(0, 1);
  const hztest::LayerImage in(be, srcRect, [&](int x, int y) {
    const float a = (x / 7 + y / 5) % 3 == 0 ? 0.0f : u(rng);  // hard edges and holes
    return float4{u(rng) * a, u(rng) * a, 2 * a, a};
  });
  // The old runner: every pass over the whole area, then the output's part.
  auto wholeArea = [&](const std::vector<GroupPass>& passes, const Rect& work, const Rect& outRect,
                       float cx, float cy, float aspect, Buf& out) {
    Buf a, b;
    ASSERT_TRUE(be.alloc(a, static_cast<int>(hz::width(work)), static_cast<int>(hz::height(work))));
    ASSERT_TRUE(be.alloc(b, a.w, a.h));
    ASSERT_TRUE(hz::copyInto(be, a, work, in.buf, srcRect));
    for (const GroupPass& pass : passes) {
      perPixel(b, a,
               groupParams(b, a, pass.taps, pass.mode, cx - work.left, cy - work.top, aspect));
      std::swap(a, b);
    }
    ASSERT_TRUE(hz::copyInto(be, out, outRect, a, work));
    be.release(a);
    be.release(b);
  };
  struct Case {
    const char* name;
    GroupMode mode;
    double lo, hi;
    int samples;
    float cx, cy, aspect;
    Rect work, out;
  } cases[] = {
      {"spin inside", GroupMode::Rotate, -0.3, 0.3, 400, 30, 17, 1, {-8, -12, 68, 46}, srcRect},
      {"spin far outside",
       GroupMode::Rotate,
       -0.2,
       0.2,
       3000,
       150,
       17,
       1,
       {-20, -40, 80, 74},
       {0, 0, 60, 34}},
      {"full turn, a tile of the output",
       GroupMode::Rotate,
       -3.1416,
       3.1416,
       900,
       70,
       -10,
       2,
       {-60, -80, 130, 70},
       {10, 4, 41, 30}},
      {"zoom in the frame",
       GroupMode::Scale,
       std::log(0.5),
       std::log(1.5),
       300,
       12,
       30,
       1,
       {-10, -10, 75, 50},
       srcRect},
      {"zoom from far off",
       GroupMode::Scale,
       std::log(0.6),
       std::log(1.4),
       5000,
       -200,
       140,
       1,
       {-30, -30, 80, 60},
       {-5, -3, 66, 30}},
      {"output beyond the area",
       GroupMode::Scale,
       std::log(0.8),
       std::log(1.2),
       40,
       30,
       17,
       1,
       {5, 5, 50, 30},
       {-10, -10, 70, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GroupPass> passes;
    hz::planGroupRun(c.mode, c.lo, c.hi, c.samples, passes, c.mode == GroupMode::Scale);
    Buf want, got;
    const int w = static_cast<int>(hz::width(c.out)), h = static_cast<int>(hz::height(c.out));
    ASSERT_TRUE(be.alloc(want, w, h));
    ASSERT_TRUE(be.alloc(got, w, h));
    hztest::fillNaN(want);
    hztest::fillNaN(got);
    wholeArea(passes, c.work, c.out, c.cx, c.cy, c.aspect, want);
    ASSERT_TRUE(
        hz::runGroupPasses(be, passes, in.source(), c.work, c.out, got, c.cx, c.cy, c.aspect));
    EXPECT_TRUE(sameBits(got, want));
    be.release(want);
    be.release(got);
  }
}

TEST_F(Group, RunnerEdgeCases) {
  const Rect srcRect{10, 10, 20, 16};
  const hztest::LayerImage in(be, srcRect, [](int x, int y) {
    return float4{float(x), float(y), 1, 1};
  });
  Buf out;
  const Rect outRect{8, 9, 22, 18};
  ASSERT_TRUE(be.alloc(out, 14, 9));
  // An empty working rectangle clears the output.
  hztest::fillNaN(out);
  EXPECT_TRUE(hz::runGroupPasses(be, {}, in.source(), Rect{5, 5, 5, 9}, outRect, out, 0, 0, 1));
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x)
      ASSERT_TRUE(hztest::samePixel(at(out, x, y), float4{0, 0, 0, 0}));
  // No passes: the source through the working rectangle, transparent elsewhere.
  const Rect work{12, 8, 21, 14};
  hztest::fillNaN(out);
  EXPECT_TRUE(hz::runGroupPasses(be, {}, in.source(), work, outRect, out, 0, 0, 1));
  for (int y = outRect.top; y < outRect.bottom; ++y)
    for (int x = outRect.left; x < outRect.right; ++x) {
      const bool inside = x >= 12 && x < 20 && y >= 10 && y < 14;
      const float4 want = inside ? float4{float(x), float(y), 1, 1} : float4{0, 0, 0, 0};
      ASSERT_TRUE(hztest::samePixel(at(out, x - outRect.left, y - outRect.top), want))
          << x << "," << y;
    }
  be.release(out);
}

TEST_F(Group, CancelStopsTheRunBetweenPasses) {
  const Rect r{0, 0, 64, 64};
  const hztest::LayerImage in(be, r, hztest::soft);
  std::vector<GroupPass> passes;
  hz::planGroupRun(GroupMode::Rotate, -0.3, 0.3, 5000, passes, false);  // 16, 16, 20
  ASSERT_EQ(passes.size(), 3u);
  for (int after : {0, 1, 20, 60}) {
    SCOPED_TRACE(after);
    CancelAfter host{after};
    CpuBackend cancelled(pool, &CancelAfter::check, &host);
    Buf out;
    ASSERT_TRUE(cancelled.alloc(out, 64, 64));
    EXPECT_FALSE(hz::runGroupPasses(cancelled, passes, in.source(), r, r, out, 32, 32, 1));
    EXPECT_TRUE(cancelled.aborted());
    cancelled.release(out);
  }
}
