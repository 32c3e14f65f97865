// The Gaussian of Blurriness 50 against ffmpeg's gblur, the speed peer, run in
// process through libavfilter on all cores and on one, with gblur's error
// against the exact Gaussian on crops of the same frame.
#include <ostream>

#include "Bench.h"
#include "BlurSettings.h"
#include "FfmpegPeer.h"
#include "PeerAccuracy.h"

namespace {

using hzbench::Metric;
using hzbench::Op;
using hzbench::Operation;
using hzbench::Side;

constexpr double kBlurriness = 50;
constexpr int kCropSize = 512;

// The engine's rule: sigma = Blurriness / 3.6 layer pixels. gblur keeps its
// default of one step, the form ffmpeg users get.
std::string gblurChain() {
  return "gblur=sigma=" + std::to_string(kBlurriness / 3.6);
}

std::unique_ptr<hzbench::FfmpegFilter> gblurOnFrame(int threads, std::string& error) {
  const hz::Buf& f = hzbench::frame();
  auto filter = hzbench::FfmpegFilter::make(gblurChain(), f.w, f.h, threads, error);
  if (filter && !filter->load(f)) {
    error = "cannot load the frame";
    return nullptr;
  }
  return filter;
}

Side gblurSide(const std::string& name, int threads) {
  return Side{name, [threads](std::string& error) -> Operation {
                std::shared_ptr<hzbench::FfmpegFilter> filter = gblurOnFrame(threads, error);
                if (!filter) return {};
                return [filter](std::string& err) { return filter->run(err); };
              }};
}

bool gblurAccuracy(std::ostream& out) {
  std::string error;
  auto filter = gblurOnFrame(hzbench::pool().threads(), error);
  const hz::Buf& f = hzbench::frame();
  std::shared_ptr<hz::Buf> blurred = hzbench::newBuf(f.w, f.h);
  if (!filter || !blurred || !filter->run(error) || !filter->store(*blurred)) {
    out << "accuracy=gaussian50 side=ffmpeg_gblur failed error=" << error << "\n";
    return false;
  }
  for (const hzbench::Crop& crop : hzbench::accuracyCrops(f, kCropSize)) {
    const auto exact = hzbench::exactGaussian(f, kBlurriness / 3.6, crop.rect);
    out << hzbench::accuracyLine("gaussian50", "ffmpeg_gblur", crop,
                                 hzbench::errorOn(*blurred, crop.rect, exact));
  }
  return true;
}

#ifdef HZ_BENCH_FFMPEG
[[maybe_unused]] const bool kRows = [] {
  hzbench::add({"gaussian50_gblur_allcores",
                hzbench::renderSide(hztest::gaussianSettings(kBlurriness)),
                gblurSide("ffmpeg_gblur", hzbench::pool().threads()),
                {{Metric::Ratio, Op::AtMost, 0.6}}});
  hzbench::add({"gaussian50_gblur_onecore",
                hzbench::renderSide(hztest::gaussianSettings(kBlurriness), {}, hzbench::onePool()),
                gblurSide("ffmpeg_gblur_1thread", 1),
                {{Metric::Ratio, Op::AtMost, 1.0}}});
  hzbench::addCheck("gblur_accuracy", gblurAccuracy);
  return true;
}();
#endif

}  // namespace
