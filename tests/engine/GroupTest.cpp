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
