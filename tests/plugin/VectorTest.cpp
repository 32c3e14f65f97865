// Vector Blur through the module against the engine's own render of the same
// pixels: the effect's default blur type with its default controls once an
// Amount is set, and Direction Center from a "Vector Map" layer of another
// size, for the whole frame and for a part of it. The invariants of every mode
// are rows of the invariant tables (InvariantsTest.cpp).
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "HZEngine.h"
#include "PluginFixture.h"
#include "TestPool.h"

namespace hzplug {
namespace {

using hzhost::Call;
using hzhost::Image;
using VectorTest = PluginTest;

// Bright bars on a ramp: its lightness has gradients in every direction.
Image bars(int w, int h) {
  Image img = Image::make(w, h, 32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool bar = (x / 5 + y / 7) % 3 == 0;
      const float v = 0.1f + 0.012f * static_cast<float>(x) + (bar ? 0.5f : 0.0f);
      const float rgba[4] = {v, 0.8f - 0.5f * v, 0.3f + 0.01f * static_cast<float>(y), 1};
      for (int c = 0; c < 4; ++c) img.set(x, y, c, rgba[c]);
    }
  return img;
}

// The engine's render of opaque 32-bit images (straight colour is then the
// premultiplied colour), exported to straight colour as the plug-in does.
class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() {
    for (hz::Buf* b : {&in_, &map_, &out_}) be_.release(*b);
  }

  ::testing::AssertionResult render(const hz::Settings& s, const Image& in, const Image* map,
                                    const hz::Rect& outRect) {
    if (!load(in, in_) || (map && !load(*map, map_)))
      return ::testing::AssertionFailure() << "no memory";
    const hz::Rect frame{0, 0, in.width, in.height};
    const hz::Rect mapFrame{0, 0, map ? map->width : 0, map ? map->height : 0};
    const hz::Source layer{&map_, mapFrame, mapFrame};
    std::string error;
    be_.release(out_);
    if (!hz::render(be_, s, hz::Geometry{}, hz::Source{&in_, frame, {}}, frame, frame,
                    map ? &layer : nullptr, outRect, out_, &error))
      return ::testing::AssertionFailure() << error;
    rect_ = outRect;
    return ::testing::AssertionSuccess();
  }
  // Straight colour and alpha of layer pixel (x, y).
  float at(int x, int y, int c) const {
    const hz::float4 v = out_.data[(y - rect_.top) * out_.stride + (x - rect_.left)];
    if (c == 3) return v[3];
    return v[3] > 1e-7f ? v[c] / v[3] : 0;
  }

 private:
  bool load(const Image& img, hz::Buf& b) {
    be_.release(b);
    if (!be_.alloc(b, img.width, img.height)) return false;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x)
        for (int c = 0; c < 4; ++c) b.data[y * b.stride + x][c] = img.at(x, y, c);
    return true;
  }

  hztest::TestPool pool_{2};
  hz::CpuBackend be_{pool_, nullptr, nullptr};
  hz::Buf in_, map_, out_;
  hz::Rect rect_;
};

// Every pixel of the module's output (covering `rect`) against the engine's.
void expectSame(const hzhost::RenderResult& r, const Engine& e, const hzhost::Rect& rect) {
  ASSERT_EQ(r.rect, rect);
  for (int y = rect.top; y < rect.bottom; ++y)
    for (int x = rect.left; x < rect.right; ++x)
      for (int c = 0; c < 4; ++c)
        ASSERT_NEAR(r.image.at(x - rect.left, y - rect.top, c), e.at(x, y, c), 1e-4)
            << x << "," << y << " channel " << c;
}

// A map half the layer's size whose lightness turns once across it.
Image turnMap() {
  Image map = Image::make(24, 16, 32);
  for (int y = 0; y < map.height; ++y)
    for (int x = 0; x < map.width; ++x) {
      const float v = static_cast<float>(x + y) / 40.0f;
      for (int c = 0; c < 3; ++c) map.set(x, y, c, v);
      map.set(x, y, 3, 1);
    }
  return map;
}

TEST_F(VectorTest, DefaultControlsBlurOnceAnAmountIsSet) {
  constexpr int kW = 48, kH = 32;
  constexpr double kAmount = 8;
  const Image in = bars(kW, kH);
  bindInput(in);
  set(kVectorAmount, kAmount);  // Blur Type, Type, Property, softness: all defaults
  const auto r = host.render(hzhost::RenderOptions{});
  ASSERT_TRUE(r.ok()) << r.err << " " << r.hostError;

  // The documented defaults: Natural, Lightness, Map Softness 15, Ridge
  // Smoothness 1, no angle offset.
  hz::Settings s;
  s.vectorAmount = kAmount;
  Engine e;
  ASSERT_TRUE(e.render(s, in, nullptr, {0, 0, kW, kH}));
  expectSame(r, e, {0, 0, kW, kH});
  double moved = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c)
        moved = std::max<double>(moved, std::abs(r.image.at(x, y, c) - in.at(x, y, c)));
  EXPECT_GT(moved, 0.1);  // a blur, not a copy
}

TEST_F(VectorTest, DirectionCenterFromAMapLayer) {
  constexpr int kW = 48, kH = 32;
  const Image in = bars(kW, kH);
  const Image map = turnMap();  // half the layer's size, stretched onto it
  bindInput(in);
  std::string error;
  ASSERT_TRUE(host.bindLayer(kVectorMap, hzhost::LayerSource::still(map), &error)) << error;
  set(kVectorType, 4);  // Direction Center
  set(kVectorAmount, 6);
  hz::Settings s;
  s.vectorMode = 4;
  s.vectorAmount = 6;
  for (const hzhost::Rect& request : {hzhost::Rect{0, 0, kW, kH}, hzhost::Rect{10, 6, 30, 20}}) {
    SCOPED_TRACE(request.left);
    hzhost::RenderOptions o;
    o.request = request;
    const auto r = host.render(o);
    ASSERT_TRUE(r.ok()) << r.err << " " << r.hostError;
    EXPECT_EQ(checkoutIds(r.pre.calls, Call::CheckoutLayer),
              (std::vector<int32_t>{kCheckoutInput, kCheckoutMapProbe, kCheckoutMap}));
    // The engine with the whole map: the part the plug-in checked out must do.
    Engine e;
    ASSERT_TRUE(e.render(s, in, &map, {request.left, request.top, request.right, request.bottom}));
    expectSame(r, e, request);
  }
}

}  // namespace
}  // namespace hzplug
