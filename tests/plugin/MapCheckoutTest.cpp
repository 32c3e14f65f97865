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
