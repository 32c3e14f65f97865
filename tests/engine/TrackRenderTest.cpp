// renderTracked end to end on small moving scenes: the early exits, the
// measured velocity, the choice between the two flows, the blur itself, the
// flow check's statistics against a direct correlation, bad input and cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "HZTrack.h"
#include "TestPool.h"

using hz::Buf;
using hz::CpuBackend;
using hz::float4;
using hz::Rect;
using hz::Settings;
using hz::Source;
using hz::TrackFrames;
using hz::TrackInfo;
using hztest::at;

namespace {

// Tests that skip a border rely on this size: 64 x 48 leaves 48 x 32 pixels inside a border of 8
// and 40 x 24 inside one of 12.
constexpr int kW = 64, kH = 48;

// A smooth opaque colour texture, exact at any position.
float4 texture(float x, float y) {
  // The three amplitudes add up to 0.45, so this channel stays within 0.05 to 0.95, and the next
  // one within 0.25 to 0.75: nothing clips. The waves run in different directions, so the texture
  // varies along both axes.
  const float a = 0.5f + 0.2f * std::sin(0.37f * x + 0.11f * y) +
                  0.15f * std::sin(0.23f * y - 0.05f * x + 1.0f) +
                  0.1f * std::sin(0.71f * x + 0.53f * y + 2.0f);
  const float b = 0.5f + 0.25f * std::cos(0.19f * x - 0.41f * y);
  return float4{a, b, 0.5f * (a + b), 1};
}

// Output 1 renders the blur and 2 the motion vectors; the tests that measure velocity need 2.
Settings trackedSettings(int output = 1) {
  Settings s;
  s.motionType = 2;
  s.motionOutput = output;
  return s;
}

// A test builds its frames with frame() or flat(), calls run() and then reads out, error and info.
// Each run() replaces the results of the one before.
class TrackRender : public hztest::BackendTest<4> {
 protected:
  // This body runs before the base class is destroyed, so be is still there to release the
  // buffers.
  ~TrackRender() override {
    for (Buf& b : owned) be.release(b);
    be.release(out);
  }

  // The texture moved by (dx, dy), over a w x h buffer.
  Buf& frame(float dx, float dy, int w = kW, int h = kH) {
    owned.emplace_back();
    Buf& b = owned.back();
    EXPECT_TRUE(be.alloc(b, w, h));
    // Sampling at x - dx moves the content by +dx: frame(3, 0) shows at x = 3 what frame(0, 0)
    // shows at x = 0. A steady motion of 3 therefore takes frame(-3, 0) as previous and frame(3,
    // 0) as next.
    hztest::fill(b, [&](int x, int y) { return texture(x - dx, y - dy); });
    return b;
  }
  Buf& flat(float4 colour, int w = kW, int h = kH) {
    owned.emplace_back();
    Buf& b = owned.back();
    EXPECT_TRUE(be.alloc(b, w, h));
    hztest::fill(b, [&](int, int) { return colour; });
    return b;
  }

  bool run(const Settings& s, const Buf* cur, const Buf* prev, const Buf* next,
           const Rect& outRect = {0, 0, kW, kH}, hz::Backend* backend = nullptr) {
    // The last result goes first, so a test that compares two runs must copy the pixels out in
    // between.
    be.release(out);
    // A null frame becomes a Source with a null buffer and an empty rectangle. Only the current
    // frame is passed that way; an absent neighbour is passed as a null pointer.
    cSrc = Source{cur, cur ? Rect{0, 0, cur->w, cur->h} : Rect{}, {}};
    pSrc = Source{prev, prev ? Rect{0, 0, prev->w, prev->h} : Rect{}, {}};
    nSrc = Source{next, next ? Rect{0, 0, next->w, next->h} : Rect{}, {}};
    TrackFrames frames{cSrc, prev ? &pSrc : nullptr, next ? &nSrc : nullptr, matte};
    // Cleared so that a message found afterwards belongs to this render.
    error.clear();
    return hz::renderTracked(backend ? *backend : be, s, hz::Geometry{}, frames, outRect, out,
                             &error, &info);
  }

  // Mean velocity over the interior, read from a float "Motion Vectors" view.
  std::array<double, 2> meanVelocity(double maxDisplacement) const {
    // The view holds velocity divided by the maximum displacement, with y negated: at a maximum of
    // 32, (3, -2) is stored as (0.09375, 0.0625). The argument must match the maxDisplacement of
    // the run, and out must be more than 16 pixels wide and high or n stays 0.
    double sx = 0, sy = 0;
    int n = 0;
    for (int y = 8; y < out.h - 8; ++y)
      for (int x = 8; x < out.w - 8; ++x) {
        sx += at(out, x, y)[0] * maxDisplacement;
        sy += -at(out, x, y)[1] * maxDisplacement;
        ++n;
      }
    return {sx / n, sy / n};
  }

  // A deque, because frame() and flat() hand out references that must survive later calls;
  // emplace_back on a vector could move the buffers.
  std::deque<Buf> owned;
  // Members rather than locals of run(), as TrackFrames takes the neighbours by pointer.
  Source cSrc, pSrc, nSrc;
  // Read by run() when it builds the frames, so set it before the call; null means no matte.
  const Source* matte = nullptr;
  Buf out;
  std::string error;
  TrackInfo info;
};

::testing::AssertionResult equalsFrame(const Buf& out, const Buf& frame, int dx, int dy) {
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x) {
      // (dx, dy) is where out's origin lies in the frame. With (-3, 4), output pixel (0, 0) maps
      // to (-3, 4), outside the frame and so expected transparent, while (3, 0) maps to (0, 4).
      const int fx = x + dx, fy = y + dy;
      const bool inside = fx >= 0 && fy >= 0 && fx < frame.w && fy < frame.h;
      const float4 want = inside ? at(frame, fx, fy) : float4{0, 0, 0, 0};
      if (auto r = hztest::samePixel(at(out, x, y), want); !r) return r << " at " << x << "," << y;
    }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST_F(TrackRender, EarlyExitsCopyClearOrDoNothing) {
  const Buf& cur = frame(0, 0);
  const Buf& next = frame(3, 0);
  // Nothing to produce: nothing allocated.
  EXPECT_TRUE(run(trackedSettings(), &cur, nullptr, &next, Rect{5, 5, 5, 9}));
  EXPECT_EQ(out.data, nullptr);
  // No current frame: a cleared output.
  EXPECT_TRUE(run(trackedSettings(), nullptr, nullptr, &next));
  EXPECT_TRUE(equalsFrame(out, flat({0, 0, 0, 0}), 0, 0));
  // Nothing to blur with: the current frame, cut to the output rectangle.
  Settings still = trackedSettings();
  // Starts 3 pixels left of the frame, so the copy must also fill a transparent strip.
  const Rect part{-3, 4, 40, 30};
  EXPECT_TRUE(run(still, &cur, nullptr, nullptr, part));
  EXPECT_TRUE(equalsFrame(out, cur, -3, 4));
  still.blurAmount = 0;
  EXPECT_TRUE(run(still, &cur, nullptr, &next, part));
  EXPECT_TRUE(equalsFrame(out, cur, -3, 4));
  // Fresh settings restore the blur amount, leaving the zero sensitivity as the only reason for
  // the copy.
  still = trackedSettings();
  still.motionSensitivity = 0;
  EXPECT_TRUE(run(still, &cur, nullptr, &next, part));
  EXPECT_TRUE(equalsFrame(out, cur, -3, 4));
}

TEST_F(TrackRender, MotionVectorsWithoutNeighboursAreZeroPerDepth) {
  const Buf& cur = frame(0, 0);
  // Zero velocity is encoded by depth: just under one half at 8, one half at 16, and 0 at 32, the
  // encoding meanVelocity() relies on.
  const float grey8 = 0.49803921580314636f;
  struct Case {
    int depth;
    float4 want;
  } cases[] = {{8, {grey8, grey8, grey8, 1}}, {16, {0.5f, 0.5f, 0.5f, 1}}, {32, {0, 0, 0, 1}}};
  for (const Case& c : cases) {
    Settings s = trackedSettings(2);
    s.depth = c.depth;
    ASSERT_TRUE(run(s, &cur, nullptr, nullptr));
    EXPECT_TRUE(equalsFrame(out, flat(c.want), 0, 0)) << c.depth;
  }
}

TEST_F(TrackRender, TranslationIsMeasuredFromBothNeighbours) {
  const Buf& cur = frame(0, 0);
  // The texture moves by (3, -2) per frame, so the previous frame lies the opposite way.
  const Buf& prev = frame(-3, 2);
  const Buf& next = frame(3, -2);
  Settings s = trackedSettings(2);
  ASSERT_TRUE(run(s, &cur, &prev, &next)) << error;
  EXPECT_TRUE(info.usedNext && info.usedPrev);
  EXPECT_FALSE(info.rejectedNext || info.rejectedPrev || info.staticNext || info.staticPrev);
  const auto v = meanVelocity(s.maxDisplacement);
  EXPECT_NEAR(v[0], 3, 0.15);
  EXPECT_NEAR(v[1], -2, 0.15);
  // Either neighbour alone measures the same motion.
  s.tracking = 3;
  ASSERT_TRUE(run(s, &cur, &prev, &next)) << error;
  EXPECT_TRUE(info.usedNext && !info.usedPrev);
  EXPECT_NEAR(meanVelocity(s.maxDisplacement)[0], 3, 0.15);
  // The previous frame lies at -3, yet the result must still be +3: velocity is reported forward
  // in time whichever neighbour supplies it.
  s.tracking = 2;
  ASSERT_TRUE(run(s, &cur, &prev, &next)) << error;
  EXPECT_TRUE(!info.usedNext && info.usedPrev);
  EXPECT_NEAR(meanVelocity(s.maxDisplacement)[0], 3, 0.15);
}

TEST_F(TrackRender, NextFrameTrackingNeverReadsThePreviousFrame) {
  const Buf& cur = frame(0, 0);
  const Buf& next = frame(3, 0);
  // A NaN read from this frame would spread through the arithmetic and show up in the output.
  const Buf& poisoned = flat({NAN, NAN, NAN, NAN});
  Settings s = trackedSettings();
  s.tracking = 3;
  ASSERT_TRUE(run(s, &cur, nullptr, &next));
  // The next run() releases out, hence the copy. It spans h * stride pixels, so any row padding is
  // compared too.
  std::vector<float4> alone(out.data, out.data + out.h * out.stride);
  ASSERT_TRUE(run(s, &cur, &poisoned, &next));
  EXPECT_EQ(std::memcmp(alone.data(), out.data, alone.size() * sizeof(float4)), 0);
  EXPECT_FALSE(info.usedPrev);
}

TEST_F(TrackRender, HeldPreviousFrameIsDroppedBesideAMovingNextFrame) {
  const Buf& cur = frame(0, 0);
  const Buf& held = frame(0, 0);
  const Buf& next = frame(4, 0);
  ASSERT_TRUE(run(trackedSettings(2), &cur, &held, &next)) << error;
  EXPECT_TRUE(info.staticPrev);
  EXPECT_TRUE(info.usedNext && !info.usedPrev && !info.staticNext);
  // Averaging in the held frame's zero motion would pull this towards 2.
  EXPECT_NEAR(meanVelocity(32)[0], 4, 0.2);
}

TEST_F(TrackRender, UnrelatedPreviousFrameIsRejected) {
  // A cut: the previous frame shows something else, so nothing along its flow
  // correlates with the current frame.
  const Buf& cur = frame(0, 0);
  // flat() only provides the buffer here; the noise below overwrites it. The fixed seed repeats
  // the same noise on each run.
  Buf& other = flat({0, 0, 0, 1});
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0, 1);
  hztest::fill(other, [&](int, int) {
    const float v = u(rng);
    return float4{v, v, v, 1};
  });
  ASSERT_TRUE(run(trackedSettings(2), &cur, &other, &frame(3, 0))) << error;
  EXPECT_TRUE(info.rejectedPrev && !info.usedPrev);
  EXPECT_TRUE(info.usedNext && !info.rejectedNext);
  EXPECT_NEAR(meanVelocity(32)[0], 3, 0.2);
}

TEST_F(TrackRender, StaticSequenceIsCopied) {
  const Buf& cur = frame(0, 0);
  ASSERT_TRUE(run(trackedSettings(), &cur, &frame(0, 0), &frame(0, 0))) << error;
  EXPECT_LT(info.maxVelocity, 0.5);
  EXPECT_TRUE(equalsFrame(out, cur, 0, 0));
}

TEST_F(TrackRender, UniformMotionAveragesAlongTheVelocity) {
  // Blur Amount 2 gives a velocity of the frame step: samples span +-4 pixels.
  const Buf& cur = frame(0, 0);
  Settings s = trackedSettings();
  s.blurAmount = 2;
  ASSERT_TRUE(run(s, &cur, &frame(-4, 0), &frame(4, 0))) << error;
  // Tiles at the frame's edges, where the flow has less to go on, may read more.
  EXPECT_GT(info.maxVelocity, 3.7);
  EXPECT_LT(info.maxVelocity, 5);
  double err = 0, moved = 0;
  int n = 0;
  // Samples reach up to 4 pixels sideways, so a border of 12 keeps them at least 8 pixels from the
  // edge.
  for (int y = 12; y < kH - 12; ++y)
    for (int x = 12; x < kW - 12; ++x) {
      // Nine samples along x over t in (-1, 1), spread evenly.
      float4 want{0, 0, 0, 0};
      // Offsets run from 4 * (1/9 - 1) = -3.56 at i = 0 through 0 at i = 4 to +3.56 at i = 8, the
      // midpoints of nine equal steps.
      for (int i = 0; i < 9; ++i) want += texture(x + 4 * (2 * (i + 0.5f) / 9 - 1), y);
      want *= 1.0f / 9;
      err += std::fabs(at(out, x, y)[0] - want[0]);
      moved += std::fabs(at(cur, x, y)[0] - want[0]);
      ++n;
    }
  EXPECT_LT(err / n, 0.01);
  // An unblurred copy would make err equal to moved and fail here, even if the texture varied too
  // little to fail the limit above.
  EXPECT_GT(moved / n, 4 * err / n);  // far closer to the blur than to the frame
}

TEST_F(TrackRender, BadNeighboursAndMattesStillRender) {
  const Buf& cur = frame(0, 0);
  const Buf& clear = flat({0, 0, 0, 0});
  const Buf& small = frame(2, 0, 30, 20);
  const Buf& matteBuf = flat({1, 1, 1, 1}, 10, 10);
  // The 10 x 10 matte covers only pixels 20 to 29 of the frame on each axis.
  const Source matteSrc{&matteBuf, Rect{20, 20, 30, 30}, {}};
  struct Case {
    const char* what;
    const Buf *prev, *next;
    const Source* matte;
  } cases[] = {
      {"transparent neighbours", &clear, &clear, nullptr},
      {"a smaller neighbour", nullptr, &small, nullptr},
      {"a small matte", nullptr, &frame(2, 0), &matteSrc},
  };
  for (const Case& c : cases) {
    matte = c.matte;
    ASSERT_TRUE(run(trackedSettings(), &cur, c.prev, c.next)) << c.what << ": " << error;
    // Such input has no prescribed picture; the requirement is that the render succeeds and each
    // channel is finite.
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x)
        for (int k = 0; k < 4; ++k) ASSERT_TRUE(std::isfinite(at(out, x, y)[k])) << c.what;
  }
  // matteSrc is a local, so the fixture must not keep pointing at it.
  matte = nullptr;
}

TEST_F(TrackRender, CancelDuringFlowOrReconstructionFailsWithoutAMessage) {
  struct CancelAfter {
    static bool check(void* self) {
      auto* c = static_cast<CancelAfter*>(self);
      // fetch_add returns the old count, so adding 1 gives this poll's number. With after = 1 the
      // first poll continues and the second cancels, as does each later one. The counter is atomic
      // so that polls from several threads are each counted.
      return c->polls.fetch_add(1) + 1 > c->after;
    }
    int after;
    std::atomic<int> polls{0};
  };
  const Buf& cur = frame(0, 0);
  const Buf& prev = frame(-3, 0);
  const Buf& next = frame(3, 0);
  // Count the polls of a whole render to place cancels early, midway and at the end.
  CancelAfter counting{1 << 30};
  CpuBackend countingBe(pool, &CancelAfter::check, &counting);
  ASSERT_TRUE(run(trackedSettings(), &cur, &prev, &next, {0, 0, kW, kH}, &countingBe));
  const int total = counting.polls.load();
  // With a total of 100 the last case has after = 98: poll 99 is the first to cancel, which leaves
  // a margin of one poll before the end.
  for (int after : {1, total / 2, total - 2}) {
    CancelAfter host{after};
    CpuBackend cancelling(pool, &CancelAfter::check, &host);
    EXPECT_FALSE(run(trackedSettings(), &cur, &prev, &next, {0, 0, kW, kH}, &cancelling));
    EXPECT_TRUE(cancelling.aborted());
    // A cancel is not reported as the flow's or the blur's failure.
    EXPECT_NE(error, "flow") << after;
    EXPECT_NE(error, "blur") << after;
  }
}

TEST_F(TrackRender, FlowCheckCorrelationIsThePearsonCorrelationAlongTheFlow) {
  // A random template (I0, Ix, Iy, I1) and flow, checked against a direct
  // correlation over the pixels whose targets lie on or just beside the frame.
  Buf& tmpl = flat({0, 0, 0, 0}, 23, 17);
  Buf& flow = flat({0, 0, 0, 0}, 23, 17);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0, 1), m(-4, 4);
  hztest::fill(tmpl, [&](int, int) {
    const float i0 = u(rng);
    // Mixing in fresh noise keeps I1 within 0 to 1 but different from I0, so the pair must not
    // count as static.
    return float4{i0, 0, 0, 0.6f * i0 + 0.4f * u(rng)};
  });
  // Braced initialisers are evaluated left to right, which fixes the order of the random draws.
  // The reference below uses only the first two components.
  hztest::fill(flow, [&](int, int) { return float4{m(rng), m(rng), 1, u(rng)}; });
  hz::Pool trackPool(be);
  const hz::FlowCheck check = hz::checkFlow(be, trackPool, flow, tmpl);
  auto i1At = [&](float px, float py) {
    // Clamping comes first, so the casts round down and targets beside the frame read its edge. At
    // width 23, px = 22.8 becomes 22, and i1 is held at 22 instead of reading column 23.
    px = std::clamp(px, 0.0f, tmpl.w - 1.0f);
    py = std::clamp(py, 0.0f, tmpl.h - 1.0f);
    const int i = static_cast<int>(px), j = static_cast<int>(py);
    const int i1 = std::min(i + 1, tmpl.w - 1), j1 = std::min(j + 1, tmpl.h - 1);
    const float fx = px - i, fy = py - j;
    return (1 - fy) * ((1 - fx) * at(tmpl, i, j)[3] + fx * at(tmpl, i1, j)[3]) +
           fy * ((1 - fx) * at(tmpl, i, j1)[3] + fx * at(tmpl, i1, j1)[3]);
  };
  std::vector<double> a, b;
  for (int y = 0; y < tmpl.h; ++y)
    for (int x = 0; x < tmpl.w; ++x) {
      const float px = x + at(flow, x, y)[0], py = y + at(flow, x, y)[1];
      // The last pixel centre is at w - 1, so the limits lie 1.5 pixels beyond the outer centres
      // on each side: -1.5 to 23.5 for a width of 23.
      if (px < -1.5f || py < -1.5f || px > tmpl.w + 0.5f || py > tmpl.h + 0.5f) continue;
      a.push_back(at(tmpl, x, y)[0]);
      b.push_back(i1At(px, py));
    }
  // Of 23 * 17 = 391 pixels enough must remain for the comparison to mean something.
  ASSERT_GT(a.size(), 100u);
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= a.size();
  mb /= b.size();
  double saa = 0, sbb = 0, sab = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // The sums are not divided by the count, since it cancels in the ratio.
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
    sab += (a[i] - ma) * (b[i] - mb);
  }
  EXPECT_TRUE(check.ok);
  EXPECT_FALSE(check.isStatic);
  EXPECT_NEAR(check.corr, sab / std::sqrt(saa * sbb), 1e-5);
  // Identical intensities are static; a flat frame says nothing.
  hztest::fill(tmpl, [&](int x, int) { return float4{0.1f * x, 0, 0, 0.1f * x}; });
  EXPECT_TRUE(hz::checkFlow(be, trackPool, flow, tmpl).isStatic);
  // With no variance the correlation would be 0 / 0, so ok must be false.
  hztest::fill(tmpl, [&](int, int) { return float4{0.5f, 0, 0, 0.5f}; });
  EXPECT_FALSE(hz::checkFlow(be, trackPool, flow, tmpl).ok);
}
