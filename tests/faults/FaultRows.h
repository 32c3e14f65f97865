// The blur types and modes the fault tests drive, one row each, on a small
// layer (every row renders in a few milliseconds, so a test can render it once
// per poll or per allocation), and a host set up with a row.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "PluginFixture.h"

namespace hzfault {

using namespace hzplug;
using hzhost::Image;
using hzhost::RenderOptions;

constexpr int kWidth = 32, kHeight = 24;

struct FaultRow {
  const char* name;
  BlurType type;
  std::vector<std::pair<int32_t, double>> controls;
  bool tracked = false;   // a sequence at times -1, 0 and 1, rendered at 0
  int32_t mapParam = -1;  // the layer control a map is bound to
};

inline const std::vector<FaultRow>& faultRows() {
  static const std::vector<FaultRow> rows = {
      {"VectorSelf", BlurType::Vector, {{kVectorAmount, 5}, {kMapSoftness, 4}}},
      {"VectorMap", BlurType::Vector, {{kVectorAmount, -6}}, false, kVectorMap},
      {"Gaussian", BlurType::Gaussian, {{kBlurriness, 11}}},
      {"GaussianReduced", BlurType::Gaussian, {{kBlurriness, 90}}},
      // Repeated runs of one pass: the box runner's cached column rings.
      {"Box", BlurType::Box, {{kBoxRadius, 3.5}, {kBoxIterations, 3}}},
      {"Lens", BlurType::Lens, {{kLensRadius, 4}, {kHighlightGain, 5}}},
      {"LensMap", BlurType::Lens, {{kLensRadius, 5}, {kFocalDistance, 0.3}}, false, kBlurMapLayer},
      {"Spin", BlurType::Radial, {{kRadialType, 1}, {kRadialAmount, 35}}},
      {"Zoom", BlurType::Radial, {{kRadialType, 2}, {kRadialAmount, 45}}},
      {"Directional",
       BlurType::Motion,
       {{kMotionType, hzae::kDirectional}, {kDirection, 30}, {kBlurLength, 9}}},
      {"Tracked", BlurType::Motion, {{kMotionType, hzae::kTrackedMotion}, {kBlurAmount, 2}}, true},
      {"TrackedVectors",
       BlurType::Motion,
       {{kMotionType, hzae::kTrackedMotion}, {kOutput, hzae::kOutputVectors}},
       true},
  };
  return rows;
}

inline std::string rowName(const ::testing::TestParamInfo<FaultRow>& info) {
  return info.param.name;
}

inline void PrintTo(const FaultRow& row, std::ostream* os) {
  *os << row.name;
}

// Sets a host's controls and layers for a row.
inline void configure(hzhost::Host& host, const FaultRow& row) {
  std::string error;
  ASSERT_TRUE(host.setValue(kBlurType, popup(row.type), &error)) << error;
  for (const auto& [index, value] : row.controls)
    ASSERT_TRUE(host.setValue(index, value, &error)) << error;
  if (row.mapParam >= 0) {
    ASSERT_TRUE(host.bindLayer(
        row.mapParam, hzhost::LayerSource::still(picture(kWidth / 2 + 3, kHeight / 2, 8)), &error))
        << error;
  }
  if (!row.tracked) {
    ASSERT_TRUE(
        host.bindLayer(0, hzhost::LayerSource::still(picture(kWidth, kHeight, 8, 1, true)), &error))
        << error;
    return;
  }
  ASSERT_TRUE(host.bindLayer(
      0, hzhost::LayerSource::perTime(movingFrames(kWidth, kHeight, 8, -1, 1)), &error))
      << error;
}

// The requests every fault test renders: the whole frame, and a tile inside it.
struct Request {
  const char* name;
  hzhost::Rect rect;
};
inline constexpr Request kRequests[] = {
    {"whole", {0, 0, kWidth, kHeight}},
    {"tile", {5, 4, 21, 15}},
};

inline RenderOptions optionsFor(const hzhost::Rect& request) {
  RenderOptions o;
  o.depth = 8;
  o.request = request;
  o.poisonOutput = true;  // unwritten bytes stay 0xAB
  return o;
}

// A loaded, set-up host on `threads` host threads (0: every core).
class FaultTest : public ::testing::TestWithParam<FaultRow> {
 protected:
  void start(int threads) {
    host.config().threads = threads;
    std::string error;
    ASSERT_TRUE(host.load(HZ_PLUGIN_MODULE, &error)) << error;
    ASSERT_TRUE(host.setup(&error)) << error;
    configure(host, GetParam());
  }
  void TearDown() override {
    EXPECT_TRUE(host.unreleased().empty()) << joined(host.unreleased());
    EXPECT_TRUE(host.violations().empty()) << joined(host.violations());
  }
  hzhost::Host host;
};

// The output of a failed or cancelled frame: never written in part. It is
// either untouched (all poison) or the whole frame the clean render gave.
inline void expectWholeOrUntouched(const hzhost::RenderResult& r,
                                   const std::vector<uint8_t>& clean) {
  const std::vector<uint8_t>& out = r.image.bytes;
  if (out.empty() || out == clean) return;
  for (size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(out[i], 0xAB) << "byte " << i << " of the output is written, the frame is not whole";
}

}  // namespace hzfault
