// Tracked motion blur through EffectMain: the neighbour checkouts and the pad
// of pre-render, and smart render's tracked frames, missing neighbours, output
// depths and cancel.
#include <cmath>
#include <map>

#include "PluginFixture.h"

namespace hzplug {
namespace {

using hzhost::Call;
using hzhost::Image;
using hzhost::LayerSource;
using hzhost::RenderOptions;

constexpr int kW = 64, kH = 32;

// A smooth opaque texture shifted right by dx pixels, straight colour at `depth`.
Image moving(float dx, int depth = 32) {
  Image img = Image::make(kW, kH, depth);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const float u = x - dx;
      const float v = 0.5f + 0.2f * std::sin(0.37f * u + 0.11f * y) +
                      0.15f * std::sin(0.23f * y - 0.05f * u + 1.0f) +
                      0.1f * std::sin(0.71f * u + 0.53f * y + 2.0f);
      img.set(x, y, 0, v);
      img.set(x, y, 1, 1 - v);
      img.set(x, y, 2, 0.5f);
      img.set(x, y, 3, 1);
    }
  return img;
}

class TrackedTest : public PluginTest {
 protected:
  // Tracked motion blur over frames at times 0, 1, 2 moving 3 pixels a frame;
  // `times` lists the frames that exist.
  void trackedSequence(std::initializer_list<int64_t> times, int depth = 32) {
    set(kBlurType, popup(BlurType::Motion));
    set(kMotionType, hzae::kTrackedMotion);
    std::map<int64_t, Image> frames;
    for (int64_t t : times) frames[t] = moving(3.0f * static_cast<float>(t), depth);
    ASSERT_TRUE(host.bindLayer(0, LayerSource::perTime(std::move(frames))));
  }
  static RenderOptions at(int64_t time, int depth = 32) {
    RenderOptions o;
    o.time = time;
    o.depth = depth;
    o.poisonOutput = true;
    return o;
  }
};

TEST_F(TrackedTest, PreRenderChecksOutTheNeighboursAndPadsTheOutput) {
  trackedSequence({0, 1, 2});
  struct Case {
    int tracking;
    std::vector<int32_t> ids;
    int32_t mask;
  } cases[] = {{1, {1, 4, 5, 2}, 3}, {2, {1, 4, 2}, 1}, {3, {1, 5, 2}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tracking);
    set(kTracking, c.tracking);
    RenderOptions o = at(1);
    o.timeStep = 2;
    o.request = hzhost::Rect{-10, -10, kW + 10, kH + 10};
    hzhost::Frame f = host.frame(o);
    const auto r = f.preRender();
    ASSERT_EQ(r.err, PF_Err_NONE);
    const auto layers = hzhost::callsOf(r.calls, Call::CheckoutLayer);
    EXPECT_EQ(checkoutIds(r.calls, Call::CheckoutLayer), c.ids);
    for (const Call& call : layers) {
      EXPECT_EQ(call.timeStep, 2);
      if (call.id == 4 || call.id == 5) {
        EXPECT_EQ(call.rect, layers[0].rect);
        EXPECT_EQ(call.time, call.id == 4 ? -1 : 3);
      }
    }
    const auto key = cacheKey(r);
    EXPECT_EQ(key[4], 2);
    EXPECT_EQ(key[5], c.mask);
    // trackReach of a 64 x 32 frame at the defaults: ceil(0.5 * 11.2 * 0.5) + 2.
    EXPECT_EQ(r.resultRect, (hzhost::Rect{-5, -5, kW + 5, kH + 5}));
    EXPECT_EQ(r.maxResultRect, (hzhost::Rect{-5, -5, kW + 5, kH + 5}));
  }
  // The motion-vector view shows the frame itself: no pad.
  set(kTracking, 1);
  set(kOutput, 2);
  RenderOptions o = at(1);
  o.request = hzhost::Rect{-10, -10, kW + 10, kH + 10};
  hzhost::Frame f = host.frame(o);
  EXPECT_EQ(f.preRender().resultRect, (hzhost::Rect{0, 0, kW, kH}));
}

TEST_F(TrackedTest, RefusedNeighbourCheckoutHandsNothingOver) {
  trackedSequence({0, 1, 2});
  for (int32_t id : {4, 5}) {
    host.faults() = hzhost::Faults{};
    host.faults().calls.push_back({"checkout_layer", id, 0, 513});
    const auto r = host.render(at(1));
    EXPECT_EQ(r.err, 513);
    EXPECT_FALSE(r.pre.hasPreRenderData);
  }
}

TEST_F(TrackedTest, MotionVectorsShowTheSequenceMotion) {
  trackedSequence({0, 1, 2});
  set(kOutput, 2);
  set(kMaxDisplacement, 8);
  const auto r = host.render(at(1));
  ASSERT_TRUE(r.ok()) << r.err << r.hostError;
  ASSERT_EQ(r.rect, (hzhost::Rect{0, 0, kW, kH}));
  double sum = 0, up = 0;
  int n = 0;
  for (int y = 8; y < kH - 8; ++y)
    for (int x = 8; x < kW - 8; ++x) {
      sum += r.image.at(x, y, 0) * 8;
      up += r.image.at(x, y, 1) * 8;
      ++n;
    }
  EXPECT_NEAR(sum / n, 3, 0.2);
  EXPECT_NEAR(up / n, 0, 0.2);
}

TEST_F(TrackedTest, FirstFrameUsesTheNeighbourThatExists) {
  // No frame before time 0: the host answers the previous frame as an empty
  // layer, and the next frame alone gives the motion.
  trackedSequence({0, 1});
  set(kOutput, 2);
  set(kMaxDisplacement, 8);
  const auto r = host.render(at(0));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_NEAR(r.image.at(kW / 2, kH / 2, 0) * 8, 3, 0.3);
  // A lone frame has no motion at all: grey in every depth.
  const float grey[] = {127.0f / 255, 0.5f, 0};
  const int depths[] = {8, 16, 32};
  for (int i = 0; i < 3; ++i) {
    trackedSequence({5}, depths[i]);
    const auto lone = host.render(at(5, depths[i]));
    ASSERT_TRUE(lone.ok()) << lone.err;
    EXPECT_NEAR(lone.image.at(3, 3, 0), grey[i], 1e-4) << depths[i];
    EXPECT_NEAR(lone.image.at(3, 3, 1), grey[i], 1e-4) << depths[i];
  }
}

TEST_F(TrackedTest, MotionBlurRendersThePaddedRectangleAtEveryDepth) {
  for (int depth : {8, 16, 32}) {
    SCOPED_TRACE(depth);
    trackedSequence({0, 1, 2}, depth);
    set(kVectorDetail, 2);
    set(kBlurAmount, 2);  // a blur over the whole frame step
    RenderOptions o = at(1, depth);
    o.request = hzhost::Rect{-20, -20, kW + 20, kH + 20};
    const auto r = host.render(o);
    ASSERT_TRUE(r.ok()) << r.err;
    // trackReach at Blur Amount 2: ceil(2 * 11.2 * 0.5) + 2.
    ASSERT_EQ(r.rect, (hzhost::Rect{-14, -14, kW + 14, kH + 14}));
    // Every pixel is written, and the moving interior is blurred.
    double changed = 0;
    const Image still = moving(3, depth);
    for (int y = 0; y < r.image.height; ++y)
      for (int x = 0; x < r.image.width; ++x) {
        for (int c = 0; c < 4; ++c) ASSERT_TRUE(std::isfinite(r.image.at(x, y, c)));
        const int sx = x - 14, sy = y - 14;
        if (sx >= 8 && sy >= 8 && sx < kW - 8 && sy < kH - 8)
          changed += std::fabs(r.image.at(x, y, 0) - still.at(sx, sy, 0));
      }
    EXPECT_GT(changed, 0.03 * (kW - 16) * (kH - 16));
  }
}

// The frame's edge pixels continue it only inside it, and only as they are:
// a layer's transparent band stays transparent where its blur does not
// reach, and the padded output beyond the longest blur from the layer stays
// transparent black (nothing is repeated out there).
TEST_F(TrackedTest, TransparencyOfTheLayerIsKept) {
  constexpr int kClear = 16;  // the layer's left columns are transparent
  set(kBlurType, popup(BlurType::Motion));
  set(kMotionType, hzae::kTrackedMotion);
  std::map<int64_t, Image> frames;
  for (int64_t t : {0, 1, 2}) {
    Image img = moving(3.0f * static_cast<float>(t));
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kClear; ++x)
        for (int c = 0; c < 4; ++c) img.set(x, y, c, 0);
    frames[t] = std::move(img);
  }
  ASSERT_TRUE(host.bindLayer(0, LayerSource::perTime(std::move(frames))));
  set(kBlurAmount, 2);  // 3 pixels each way
  RenderOptions o = at(1);
  o.request = hzhost::Rect{-20, -20, kW + 20, kH + 20};
  const auto r = host.render(o);
  ASSERT_TRUE(r.ok()) << r.err;
  const int left = -r.rect.left, top = -r.rect.top;
  int opaque = 0;
  for (int y = 0; y < r.image.height; ++y)
    for (int x = 0; x < r.image.width; ++x) {
      const int lx = x - left, ly = y - top;
      const float alpha = r.image.at(x, y, 3);
      // Blur Amount 2 reaches at most 11.2 pixels (the pad is 14).
      const bool beyond = lx >= kW + 12 || ly < -12 || ly >= kH + 12;
      if (lx < kClear - 5 || beyond) {
        ASSERT_EQ(alpha, 0) << lx << "," << ly;
      }
      if (lx >= kClear + 5 && lx < kW && ly >= 0 && ly < kH && alpha == 1) ++opaque;
    }
  EXPECT_EQ(opaque, (kW - kClear - 5) * kH);  // inside, up to the frame's edges
}

TEST_F(TrackedTest, ForegroundMatteIsCheckedOutWholeAndDecidesTheCoverage) {
  trackedSequence({0, 1, 2});
  set(kBlurAmount, 2);
  const auto plain = host.render(at(1));
  ASSERT_TRUE(plain.ok()) << plain.err;
  // A matte smaller than the layer, white on its left half: smart render puts
  // its centre on the layer's centre.
  Image matte = Image::make(40, 20, 32);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) {
      for (int c = 0; c < 3; ++c) matte.set(x, y, c, x < 20 ? 1.0f : 0.0f);
      matte.set(x, y, 3, 1);
    }
  ASSERT_TRUE(host.bindLayer(kMatte, LayerSource::still(std::move(matte))));
  const auto r = host.render(at(1));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(checkoutIds(r.pre.calls, Call::CheckoutLayer), (std::vector<int32_t>{1, 4, 5, 2, 3}));
  for (const Call& c : hzhost::callsOf(r.pre.calls, Call::CheckoutLayer))
    if (c.id == 3) {
      EXPECT_EQ(c.rect, (hzhost::Rect{0, 0, 40, 20}));
    }
  EXPECT_NE(r.image.bytes, plain.image.bytes);
}

TEST_F(TrackedTest, BadNeighboursAndMattesStillRender) {
  set(kBlurType, popup(BlurType::Motion));
  set(kMotionType, hzae::kTrackedMotion);
  Image small = Image::make(20, 12, 32);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 20; ++x)
      for (int c = 0; c < 4; ++c) small.set(x, y, c, c == 3 ? 1.0f : 0.1f * ((x + y) % 7));
  struct Case {
    const char* what;
    std::map<int64_t, Image> frames;
    bool emptyMatte;
  };
  Case cases[] = {
      {"a smaller previous frame", {{0, small}, {1, moving(3)}, {2, moving(6)}}, false},
      {"a transparent next frame", {{1, moving(3)}, {2, Image::make(kW, kH, 32)}}, false},
      {"an empty matte", {{0, moving(0)}, {1, moving(3)}, {2, moving(6)}}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host.bindLayer(0, LayerSource::perTime(std::move(c.frames))));
    // A matte layer with no image at this time, as the host has for a layer
    // that has ended.
    ASSERT_TRUE(
        host.bindLayer(kMatte, c.emptyMatte ? LayerSource::perTime({{7, small}}) : LayerSource()));
    const auto r = host.render(at(1));
    ASSERT_TRUE(r.ok()) << r.err;
    for (int y = 0; y < r.image.height; ++y)
      for (int x = 0; x < r.image.width; ++x)
        for (int ch = 0; ch < 4; ++ch) ASSERT_TRUE(std::isfinite(r.image.at(x, y, ch)));
  }
}

TEST_F(TrackedTest, CancelDuringTheTrackedRenderIs517) {
  trackedSequence({0, 1, 2});
  for (int polls : {0, 5, 40}) {
    host.faults() = hzhost::Faults{};
    host.faults().cancelAfterPolls = polls;
    const auto r = host.render(at(1));
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL) << polls;
    EXPECT_TRUE(r.smart.leftHeld.empty()) << joined(r.smart.leftHeld);
  }
}

}  // namespace
}  // namespace hzplug
