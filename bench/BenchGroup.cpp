// Radial and directional blur rows: a spin, a zoom and a directional blur of
// the frame against the brute-force average over the same samples (a plain
// loop on all cores) and against GEGL's operations for the same job. Each
// side times one whole frame on all cores from its own storage into a new
// result: ours the engine's render entry (its working buffers and output
// allocation included), GEGL's a fresh graph from its tiled buffer into
// another, the brute force a loop from the frame into a bench buffer.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bench.h"
#include "BlurSettings.h"
#include "GeglPeer.h"
#include "GroupOracle.h"

namespace {

using hzbench::Metric;
using hzbench::Op;
using hzbench::Operation;
using hzbench::Side;
using hzbench::Target;

// About the frame's centre.
hz::Settings radialAboutCentre(bool zoom, double amount) {
  const hz::Rect r = hzbench::frameRect();
  return hztest::radialSettings(zoom, amount, r.right * 0.5, r.bottom * 0.5);
}

// Every output pixel as the average over all N transforms of the engine's run,
// each sampled from the frame; rows spread over the pool.
Side bruteForceSide(const hz::Settings& settings) {
  return Side{"brute-force", [settings](std::string& error) -> Operation {
                const hz::Buf& src = hzbench::frame();
                const hz::Rect r = hzbench::frameRect();
                const hztest::Average avg = settings.type == hz::BlurType::Radial
                                                ? hztest::radialAverage(settings, {}, r)
                                                : hztest::directionalAverage(settings, {});
                std::shared_ptr<hz::Buf> dst = hzbench::newBuf(src.w, src.h);
                if (!dst) {
                  error = "out of memory";
                  return {};
                }
                return [avg, dst, &src, r](std::string& err) {
                  auto row = [&](int y) {
                    hz::float4* line = dst->data + static_cast<size_t>(y) * dst->stride;
                    for (int x = 0; x < src.w; ++x) {
                      float v[4];
                      hztest::averageAt(src, r, avg, x, y, v);
                      line[x] = hz::float4{v[0], v[1], v[2], v[3]};
                    }
                  };
                  if (hzbench::parallelFor(src.h, row)) return true;
                  err = "pool failed";
                  return false;
                };
              }};
}

// The goals: ten times the brute-force average, thirty times GEGL, and
// at most thirty frame copies.
const Target kCopies{Metric::FrameCopies, Op::AtMost, 30};
const std::vector<Target> kVsBrute{{Metric::Speedup, Op::AtLeast, 10}, kCopies};
const std::vector<Target> kVsGegl{{Metric::Speedup, Op::AtLeast, 30}, kCopies};

// Single calls of a second or more: one iteration per repetition.
bool addRows(const std::string& name, const hz::Settings& s, std::optional<Side> gegl) {
  hzbench::add({name, hzbench::renderSide(s), bruteForceSide(s), kVsBrute, 1});
  if (gegl) hzbench::add({name + "_gegl", hzbench::renderSide(s), std::move(gegl), kVsGegl, 1});
  return true;
}

const bool kRows =
    addRows("radial_spin30", radialAboutCentre(false, 30),
            hzbench::geglSide("gegl:motion-blur-circular",
                              {{"center-x", 0.5}, {"center-y", 0.5}, {"angle", 30.0}})) &&
    addRows("radial_zoom50", radialAboutCentre(true, 50),
            hzbench::geglSide("gegl:motion-blur-zoom",
                              {{"center-x", 0.5}, {"center-y", 0.5}, {"factor", 0.5}})) &&
    addRows("directional200_30", hztest::directionalSettings(30, 200),
            hzbench::geglSide("gegl:motion-blur-linear", {{"length", 200.0}, {"angle", 30.0}}));

}  // namespace
