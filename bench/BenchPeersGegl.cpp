// The Gaussian of Blurriness 50 against GEGL's gaussian-blur, the accuracy
// peer, run in process on all cores: its time, and both errors against the
// exact Gaussian on crops of the same frame, ours held to be no worse.
//
// Both sides time one whole frame from their own storage into a new result
// in their own storage: ours is the engine's render entry from the frame in
// memory into an output buffer it allocates (working buffers included);
// GEGL's is a graph from its normal tiled buffer into another (its own
// tiling, format handling and scheduling included).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "Bench.h"
#include "BlurSettings.h"
#include "GeglPeer.h"
#include "PeerAccuracy.h"

namespace {

constexpr double kBlurriness = 50;
constexpr int kCropSize = 512;
const char* const kOp = "gegl:gaussian-blur";

// Edges repeated, as the engine's Repeat Edge Pixels; GEGL picks its filter.
std::vector<hzbench::GeglProperty> geglGaussian() {
  const double sigma = kBlurriness / 3.6;
  return {{"std-dev-x", sigma}, {"std-dev-y", sigma}, {"abyss-policy", std::string("clamp")}};
}

// Our error and GEGL's on the same crops; ours may not be the larger (by RMS).
bool geglAccuracy(std::ostream& out) {
  const hz::Buf& f = hzbench::frame();
  std::string error;
  std::shared_ptr<hz::Buf> ours =
      hzbench::renderedFrame(hztest::gaussianSettings(kBlurriness), error);
  std::shared_ptr<hz::Buf> theirs = hzbench::newBuf(f.w, f.h);
  if (!ours || !theirs ||
      !hzbench::geglRun(kOp, geglGaussian(), f, *theirs, hzbench::pool().threads(), error)) {
    out << "accuracy=gaussian50 side=gegl failed error=" << error << "\n";
    return false;
  }
  double worstRatio = 0;
  for (const hzbench::Crop& crop : hzbench::accuracyCrops(f, kCropSize)) {
    const auto exact = hzbench::exactGaussian(f, kBlurriness / 3.6, crop.rect);
    const hzbench::Error a = hzbench::errorOn(*ours, crop.rect, exact);
    const hzbench::Error b = hzbench::errorOn(*theirs, crop.rect, exact);
    out << hzbench::accuracyLine("gaussian50", "hazeloom", crop, a);
    out << hzbench::accuracyLine("gaussian50", "gegl_gaussian_blur", crop, b);
    worstRatio = std::max(worstRatio, b.rms > 0 ? a.rms / b.rms : a.rms > 0 ? INFINITY : 0);
  }
  char line[160];
  std::snprintf(line, sizeof line,
                "target gaussian50_accuracy: rms_err/gegl_rms_err<=1 measured %.3f %s\n",
                worstRatio, worstRatio <= 1 ? "met" : "missed");
  out << line;
  return true;
}

#ifdef HZ_BENCH_GEGL
[[maybe_unused]] const bool kRows = [] {
  hzbench::add({"gaussian50_gegl",
                hzbench::renderSide(hztest::gaussianSettings(kBlurriness)),
                hzbench::geglSide(kOp, geglGaussian()),
                {}});
  hzbench::addCheck("gegl_accuracy", geglAccuracy);
  return true;
}();
#endif

}  // namespace
