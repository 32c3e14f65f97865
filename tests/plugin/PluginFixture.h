// The plug-in tests drive the built module through EffectMain with the
// embedded host. The fixture loads and sets it up, and after every test
// checks the host's contract reports: nothing left held, no disallowed call.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "HZHost.h"
#include "HZSdk.h"
#include "Hazeloom.h"

namespace hzplug {

// The plug-in's own parameter indices and checkout ids.
using enum hzae::Param;
using enum hzae::Checkout;
using hz::BlurType;

// The Blur Type popup's value for a type.
constexpr int32_t popup(BlurType type) {
  return static_cast<int32_t>(type);
}

inline std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) s += (s.empty() ? "" : "; ") + i;
  return s;
}

// The six words of the cache key, in the order they were mixed in.
inline std::array<int32_t, 6> cacheKey(const hzhost::PreRenderResult& pre) {
  std::array<int32_t, 6> key{};
  if (pre.guid.size() == sizeof key) std::memcpy(key.data(), pre.guid.data(), sizeof key);
  return key;
}

inline std::vector<int32_t> checkoutIds(const std::vector<hzhost::Call>& calls,
                                        hzhost::Call::Kind kind) {
  std::vector<int32_t> ids;
  for (const auto& c : hzhost::callsOf(calls, kind)) ids.push_back(c.id);
  return ids;
}

// An opaque or translucent test picture with straight colour; `block` repeats
// each value over block x block pixels, so any sane downsampling by `block`
// gives the same smaller picture.
inline hzhost::Image picture(int w, int h, int depth, int block = 1, bool translucent = false) {
  hzhost::Image img = hzhost::Image::make(w, h, depth);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int bx = x / block, by = y / block;
      const float v[4] = {static_cast<float>((bx * 37 + by * 11) % 256) / 255.0f,
                          static_cast<float>((bx * 5 + by * 73) % 256) / 255.0f,
                          static_cast<float>(((bx ^ by) * 29) % 256) / 255.0f,
                          translucent ? static_cast<float>(128 + (bx + by) % 128) / 255.0f : 1.0f};
      for (int c = 0; c < 4; ++c) img.set(x, y, c, v[c]);
    }
  return img;
}

// A translucent picture moving right two pixels a frame, one w x h image per
// time first ... last (a layer of a sequence, for the tracked blur).
inline std::map<int64_t, hzhost::Image> movingFrames(int w, int h, int depth, int first, int last) {
  std::map<int64_t, hzhost::Image> frames;
  const hzhost::Image base = picture(w + 2 * (last - first), h, depth, 2, true);
  for (int t = first; t <= last; ++t) {
    hzhost::Image f = hzhost::Image::make(w, h, depth);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c) f.set(x, y, c, base.at(x + 2 * (last - t), y, c));
    frames[t] = std::move(f);
  }
  return frames;
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host.load(HZ_PLUGIN_MODULE, &error)) << error;
    ASSERT_TRUE(host.setup(&error)) << error;
  }
  void TearDown() override {
    EXPECT_TRUE(host.unreleased().empty()) << joined(host.unreleased());
    EXPECT_TRUE(host.violations().empty()) << joined(host.violations());
  }

  void set(int32_t index, double value) {
    std::string error;
    ASSERT_TRUE(host.setValue(index, value, &error)) << index << ": " << error;
  }
  void bindInput(hzhost::Image image) {
    std::string error;
    ASSERT_TRUE(host.bindLayer(0, hzhost::LayerSource::still(std::move(image)), &error)) << error;
  }
  // A Gaussian of the given Blurriness on a w x h picture at `depth`.
  void gaussian(double blurriness, bool repeatEdges, int w, int h, int depth) {
    set(kBlurType, popup(BlurType::Gaussian));
    set(kBlurriness, blurriness);
    set(kGaussRepeat, repeatEdges ? 1 : 0);
    bindInput(picture(w, h, depth));
  }

  hzhost::Host host;
};

}  // namespace hzplug
