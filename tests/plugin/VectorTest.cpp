// Vector Blur through the module: the effect's default blur type must blur as
// soon as an Amount is set, with every other control at its default.
#include <algorithm>
#include <cmath>
#include <string>

#include "HZEngine.h"
#include "PluginFixture.h"
#include "TestPool.h"

namespace hzplug {
namespace {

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

TEST_F(VectorTest, DefaultControlsBlurOnceAnAmountIsSet) {
  constexpr int kW = 48, kH = 32;
  constexpr double kAmount = 8;
  const Image in = bars(kW, kH);
  bindInput(in);
  set(kVectorAmount, kAmount);  // Blur Type, Type, Property, softness: all defaults
  const auto r = host.render(hzhost::RenderOptions{});
  ASSERT_TRUE(r.ok()) << r.err << " " << r.hostError;
  ASSERT_EQ(r.image.width, kW);
  ASSERT_EQ(r.image.height, kH);

  // The engine's own render of the same pixels with the documented defaults
  // (Natural, Lightness, Map Softness 15, Ridge Smoothness 1), the input being
  // opaque so that its straight colour is its premultiplied colour.
  hztest::TestPool pool(2);
  hz::CpuBackend be(pool, nullptr, nullptr);
  hz::Buf src, out;
  ASSERT_TRUE(be.alloc(src, kW, kH));
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < 4; ++c) src.data[y * src.stride + x][c] = in.at(x, y, c);
  hz::Settings s;
  s.vectorAmount = kAmount;
  const hz::Rect frame{0, 0, kW, kH};
  std::string error;
  ASSERT_TRUE(hz::render(be, s, hz::Geometry{}, hz::Source{&src, frame, {}}, frame, frame, nullptr,
                         frame, out, &error))
      << error;

  double moved = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const hz::float4 e = out.data[y * out.stride + x];
      const float a = e[3];
      ASSERT_NEAR(r.image.at(x, y, 3), a, 1e-5) << x << "," << y;
      for (int c = 0; c < 3; ++c) {
        ASSERT_NEAR(r.image.at(x, y, c), a > 1e-7f ? e[c] / a : 0, 1e-4) << x << "," << y;
        moved = std::max<double>(moved, std::abs(r.image.at(x, y, c) - in.at(x, y, c)));
      }
    }
  EXPECT_GT(moved, 0.1);  // a blur, not a copy
  be.release(src);
  be.release(out);
}

}  // namespace
}  // namespace hzplug
