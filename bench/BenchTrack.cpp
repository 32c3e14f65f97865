// Tracked motion blur rows: a 1920 x 1080 frame with both neighbours rendered
// through EffectMain against OpenCV DIS (medium) computing the same two flows,
// and the quality tool's PSNR against a shutter-averaged ground truth next to
// the unblurred frame, a blend of three frames and ffmpeg's interpolated blur.
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "Bench.h"

#if defined(HZ_BENCH_HOST) && defined(HZ_BENCH_PLUGIN)
#include "HZHost.h"
#include "Hazeloom.h"
#include "TrackQuality.h"
#ifdef HZ_BENCH_OPENCV_FLOW
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

using hzbench::Metric;
using hzbench::Op;
using hzbench::Operation;
using hzbench::Side;

// The timed frame: 1920 x 1080 (320 x 180 under --quick) of the quality scene.
const hzquality::TrackScene& timedScene() {
  static const hzquality::TrackScene scene(hzbench::quickMode() ? 320 : 1920,
                                           hzbench::quickMode() ? 180 : 1080, hzquality::kPhoto);
  return scene;
}

// Frames 1, 2 and 3 of the scene, made once.
const std::map<int64_t, hzhost::Image>& timedFrames() {
  static const std::map<int64_t, hzhost::Image> frames = [] {
    std::map<int64_t, hzhost::Image> f;
    for (int t = 1; t <= 3; ++t) f[t] = timedScene().frame(t);
    return f;
  }();
  return frames;
}

// Pre-render and smart render of frame 2 with both neighbours, each call.
Side trackedSide() {
  return Side{
      "hazeloom", [](std::string& error) -> Operation {
        auto host = std::make_shared<hzhost::Host>();
        if (!host->load(HZ_BENCH_PLUGIN, &error) || !host->setup(&error) ||
            !host->bindLayer(0, hzhost::LayerSource::perTime(timedFrames()), &error) ||
            !host->setValue(hzae::kBlurType, static_cast<int>(hz::BlurType::Motion), &error) ||
            !host->setValue(hzae::kMotionType, hzae::kTrackedMotion, &error))
          return {};
        return [host](std::string& err) {
          hzhost::RenderOptions o;
          o.time = 2;
          o.depth = 32;
          o.keepOutput = false;
          const hzhost::RenderResult r = host->render(o);
          if (r.ok()) return true;
          err = r.hostError.empty() ? "error " + std::to_string(r.err) : r.hostError;
          return false;
        };
      }};
}

#ifdef HZ_BENCH_OPENCV_FLOW
// DIS at its medium preset: the flows from frame 2 to frames 1 and 3, on 8-bit
// grey frames made outside the timing, with OpenCV's own threads.
std::optional<Side> disSide() {
  return Side{"dis-medium-x2", [](std::string&) -> Operation {
                auto grey = std::make_shared<std::map<int64_t, cv::Mat>>();
                for (const auto& [t, img] : timedFrames()) {
                  cv::Mat m(img.height, img.width, CV_8UC1);
                  for (int y = 0; y < img.height; ++y)
                    for (int x = 0; x < img.width; ++x) {
                      const float v = 0.2126f * img.at(x, y, 0) + 0.7152f * img.at(x, y, 1) +
                                      0.0722f * img.at(x, y, 2);
                      m.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(v * 255.0f);
                    }
                  (*grey)[t] = m;
                }
                auto dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
                return [grey, dis](std::string&) {
                  cv::Mat toPrev, toNext;
                  dis->calc(grey->at(2), grey->at(1), toPrev);
                  dis->calc(grey->at(2), grey->at(3), toNext);
                  return !toPrev.empty() && !toNext.empty();
                };
              }};
}
#else
std::optional<Side> disSide() {
  return std::nullopt;
}
#endif

// One line per comparison: quality=SCENE ours_psnr=... peer=NAME peer_psnr=...
bool trackQuality(std::ostream& out) {
  const hzquality::TrackScene scene(hzbench::quickMode() ? 160 : 640,
                                    hzbench::quickMode() ? 90 : 360, hzquality::kPhoto);
  hzquality::QualityReport report;
  std::string error;
  if (!hzquality::measureQuality(HZ_BENCH_PLUGIN, scene, true, report, error)) {
    out << "quality=" << report.scene << " failed error=" << error << "\n";
    return false;
  }
  bool closest = true;
  for (const hzquality::PeerScore& p : report.peers) {
    char line[256];
    if (p.measured) {
      std::snprintf(line, sizeof line, "quality=%s ours_psnr=%.2f peer=%s peer_psnr=%.2f %s\n",
                    report.scene.c_str(), report.oursPsnr, p.name.c_str(), p.psnr,
                    report.oursPsnr > p.psnr ? "met" : "MISSED");
      closest = closest && report.oursPsnr > p.psnr;
    } else {
      std::snprintf(line, sizeof line, "quality=%s ours_psnr=%.2f peer=%s not measured (%s)\n",
                    report.scene.c_str(), report.oursPsnr, p.name.c_str(), p.note.c_str());
    }
    out << line;
  }
  out << "quality=" << report.scene
      << " goal: closer to the ground truth than every peer: " << (closest ? "met" : "MISSED")
      << "\n";
  return true;
}

const bool kTrackRows = [] {
  hzbench::add({"tracked1080", trackedSide(), disSide(), {{Metric::Ratio, Op::AtMost, 2.0}}});
  hzbench::addCheck("track_quality", trackQuality);
  return true;
}();

}  // namespace

#endif
