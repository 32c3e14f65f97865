// The map layer's checkouts at pre-render: a probe for its extent under id 2,
// then the part the blur reads under id 3, from the layer parameter of the
// chosen blur type.
#include "PluginFixture.h"

namespace hzplug {
namespace {

using hzhost::Call;
using hzhost::Rect;
using hzhost::RenderOptions;

class MapCheckoutTest : public PluginTest {
 protected:
  hzhost::PreRenderResult preRender(const RenderOptions& options = {}) {
    auto frame = host.frame(options);
    return frame.preRender();
  }
  // A blur of each map-reading type that is not an identity.
  void blurOfType(BlurType type) {
    set(kBlurType, popup(type));
    if (type == BlurType::Vector) set(kVectorAmount, 10);
    if (type == BlurType::Lens) set(kLensRadius, 5);
    bindInput(picture(64, 32, 32));
  }
  void bindMap(int32_t index, int w, int h) {
    std::string error;
    ASSERT_TRUE(host.bindLayer(index, hzhost::LayerSource::still(picture(w, h, 32)), &error))
        << error;
  }
};

Call checkoutOf(const hzhost::PreRenderResult& r, int32_t id) {
  for (const Call& c : hzhost::callsOf(r.calls, Call::CheckoutLayer))
    if (c.id == id) return c;
  return Call{};
}

TEST_F(MapCheckoutTest, ProbeThenCheckoutFromTheTypesLayer) {
  struct Case {
    BlurType type;
    int32_t layer;
  };
  for (const Case c : {Case{BlurType::Vector, kVectorMap}, Case{BlurType::Lens, kBlurMapLayer}}) {
    SCOPED_TRACE(popup(c.type));
    blurOfType(c.type);
    bindMap(c.layer, 40, 20);
    const auto r = preRender();
    ASSERT_EQ(r.err, PF_Err_NONE);
    EXPECT_EQ(checkoutIds(r.calls, Call::CheckoutLayer), (std::vector<int32_t>{1, 2, 3}));
    const Call probe = checkoutOf(r, kCheckoutMapProbe);
    EXPECT_EQ(probe.index, c.layer);
    EXPECT_EQ(probe.rect, (Rect{0, 0, 0, 0}));
    EXPECT_EQ(probe.channelMask, PF_ChannelMask_ARGB);
    EXPECT_EQ(probe.refWidth, 40);
    const Call map = checkoutOf(r, kCheckoutMap);
    EXPECT_EQ(map.index, c.layer);
    EXPECT_FALSE(map.preserveRgbOfZeroAlpha);
    // Never beyond the extent the probe reported.
    const Rect& m = probe.maxResultRect;
    EXPECT_TRUE(map.rect.left >= m.left && map.rect.top >= m.top && map.rect.right <= m.right &&
                map.rect.bottom <= m.bottom);
    EXPECT_FALSE(map.rect.empty());
  }
}

TEST_F(MapCheckoutTest, NoMapWhenThereIsNoUsableLayer) {
  struct Case {
    const char* what;
    bool bound;
    const char* failing;  // host function failing with 513
    int32_t failKey;
  };
  const Case cases[] = {
      {
          "no layer chosen",
          false,
          nullptr,
          -1,
      },
      {"probe refused", true, "checkout_layer", 2},
      {"map refused", true, "checkout_layer", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.faults() = hzhost::Faults{};
    if (c.failing) host.faults().calls.push_back({c.failing, c.failKey, 0, 513});
    blurOfType(BlurType::Lens);
    if (c.bound)
      bindMap(kBlurMapLayer, 64, 32);
    else
      ASSERT_TRUE(host.bindLayer(kBlurMapLayer, hzhost::LayerSource{}));
    const auto r = preRender();
    // A map that cannot be had is not an error of the frame.
    ASSERT_EQ(r.err, PF_Err_NONE);
    const auto ids = checkoutIds(r.calls, Call::CheckoutLayer);
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.size(), c.failKey == 3 ? 3u : 2u);
  }
}

// The Blur Map rectangle is the lens reach around the output, placed on the
// map layer (centred or stretched) and grown by the working factor + 2.
// Blur Radius 5 reaches 8 pixels at full resolution and 6 at half.
TEST_F(MapCheckoutTest, BlurMapRectangles) {
  struct Case {
    const char* what;
    int mapW, mapH, placement, downsample;
    Rect request, expected;
  };
  const Case cases[] = {
      {"same size", 64, 32, 1, 1, {20, 10, 30, 20}, {9, 0, 41, 31}},
      {"smaller, centred", 32, 16, 1, 1, {20, 10, 30, 20}, {0, 0, 25, 16}},
      {"smaller, stretched", 32, 16, 2, 1, {20, 10, 30, 20}, {3, 0, 22, 16}},
      {"larger, centred", 96, 48, 1, 1, {0, 0, 10, 10}, {13, 5, 37, 29}},
      {"half resolution, stretched", 32, 16, 2, 2, {10, 5, 15, 10}, {0, 0, 14, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    blurOfType(BlurType::Lens);
    set(kMapPlacement, c.placement);
    bindMap(kBlurMapLayer, c.mapW, c.mapH);
    RenderOptions o;
    o.request = c.request;
    o.downsample(c.downsample);
    const auto r = preRender(o);
    ASSERT_EQ(r.err, PF_Err_NONE);
    EXPECT_EQ(checkoutOf(r, 3).rect, c.expected);
  }
}

// Smart render imports the map: a missing map world becomes one transparent
// pixel (as far from the focal value as a map can be), and a map at the focal
// value everywhere keeps the picture sharp.
TEST_F(MapCheckoutTest, SmartRenderUsesTheMap) {
  blurOfType(BlurType::Lens);
  set(kLensRadius, 4);
  set(kFocalDistance, 0.5);
  const auto sharpOf = [&](const hzhost::Image& img) {
    double diff = 0;
    const auto in = picture(64, 32, 32);
    for (int y = 4; y < 28; ++y)
      for (int x = 4; x < 60; ++x) diff += std::abs(img.at(x, y, 0) - in.at(x, y, 0));
    return diff / (24 * 56);
  };
  const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
  ASSERT_TRUE(host.bindLayer(kBlurMapLayer, hzhost::LayerSource::solid(64, 32, grey)));
  const auto focused = host.render(RenderOptions{});
  ASSERT_TRUE(focused.ok()) << focused.hostError;
  EXPECT_EQ(checkoutIds(focused.smart.calls, Call::CheckoutPixels), (std::vector<int32_t>{1, 3}));
  EXPECT_LT(sharpOf(focused.image), 0.01);

  host.faults().calls.push_back({"checkout_layer_pixels", 3, 0, PF_Err_NONE});
  const auto fallback = host.render(RenderOptions{});
  ASSERT_TRUE(fallback.ok()) << fallback.hostError;
  EXPECT_GT(sharpOf(fallback.image), 0.02);
  host.faults() = hzhost::Faults{};

  // Without a map layer the fixed iris blurs.
  ASSERT_TRUE(host.bindLayer(kBlurMapLayer, hzhost::LayerSource{}));
  const auto plain = host.render(RenderOptions{});
  ASSERT_TRUE(plain.ok()) << plain.hostError;
  EXPECT_EQ(checkoutIds(plain.smart.calls, Call::CheckoutPixels), std::vector<int32_t>{1});
  EXPECT_GT(sharpOf(plain.image), 0.02);
}

// Types that read no map never probe one, even with a layer bound.
TEST_F(MapCheckoutTest, OtherTypesProbeNothing) {
  bindMap(kBlurMapLayer, 64, 32);
  bindMap(kVectorMap, 64, 32);
  gaussian(7.2, true, 64, 32, 32);
  const auto r = preRender();
  ASSERT_EQ(r.err, PF_Err_NONE);
  EXPECT_EQ(checkoutIds(r.calls, Call::CheckoutLayer), std::vector<int32_t>{1});
}

}  // namespace
}  // namespace hzplug
