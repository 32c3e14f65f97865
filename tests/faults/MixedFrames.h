// Frames of every blur type (the tracked blur included) at 8, 16 and 32 bits
// and two downsample factors, each kind on an effect instance of its own, all
// of the one loaded module (the Blur Type cannot vary in time).
#pragma once

#include <map>
#include <string>
#include <utility>

#include "FaultRows.h"

namespace hzfault {

// Frames at times 0 ... kFrames - 1 (the layer holds one more on each side).
constexpr int kFrames = 16;
constexpr int kW = 48, kH = 32;

// The blur type of frame t, and whether its motion blur is tracked.
struct FrameKind {
  BlurType type;
  bool tracked;
};
constexpr FrameKind kKindList[] = {
    {BlurType::Vector, false}, {BlurType::Gaussian, false}, {BlurType::Lens, false},
    {BlurType::Box, false},    {BlurType::Radial, false},   {BlurType::Motion, false},
    {BlurType::Motion, true},
};
constexpr int kKinds = static_cast<int>(std::size(kKindList));
inline FrameKind kindOf(int k) {
  return kKindList[k];
}

inline RenderOptions frameOptions(int t) {
  RenderOptions o;
  o.time = t;
  o.depth = t % 3 == 0 ? 8 : t % 3 == 1 ? 16 : 32;
  o.downsample(t % 2 ? 2 : 1);
  return o;
}

// One effect instance per kind of frame, all of the one loaded module (the
// Blur Type cannot vary in time), set up as a user would.
inline void configure(hzhost::Host& host, const FrameKind& k) {
  std::string error;
  ASSERT_TRUE(host.load(HZ_PLUGIN_MODULE, &error) && host.setup(&error)) << error;
  ASSERT_TRUE(host.setValue(kBlurType, popup(k.type), &error)) << error;
  ASSERT_TRUE(
      host.setValue(kMotionType, k.tracked ? hzae::kTrackedMotion : hzae::kDirectional, &error))
      << error;
  const std::pair<int32_t, double> controls[] = {
      {kVectorAmount, 5},  {kBlurriness, 9},    {kLensRadius, 4}, {kBoxRadius, 2.5},
      {kBoxIterations, 2}, {kRadialAmount, 30}, {kBlurLength, 7}, {kBlurAmount, 2},
  };
  for (const auto& [index, value] : controls) ASSERT_TRUE(host.setValue(index, value, &error));
  ASSERT_TRUE(host.bindLayer(kBlurMapLayer, hzhost::LayerSource::still(picture(20, 14, 8))));
  // At every time a frame or a tracked neighbour asks for.
  ASSERT_TRUE(
      host.bindLayer(0, hzhost::LayerSource::perTime(movingFrames(kW, kH, 16, -1, kFrames))));
}

}  // namespace hzfault
