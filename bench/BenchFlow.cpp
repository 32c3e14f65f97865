// Optical-flow rows: the tracked blur's flow against OpenCV's DIS (fast and
// medium presets) and Farneback, on photographs moved by known motions at
// 1920 x 1080, by average end-point error and time, all in one run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Bench.h"
#include "HZTrack.h"

#ifdef HZ_BENCH_OPENCV_FLOW
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

#ifdef HZ_BENCH_OPENCV_FLOW

// Photographs of the mate-backgrounds package (scripts/deps.sh): a leaf with
// water drops as the background, a flower as the foreground layer.
constexpr const char* kBackPhoto = "/usr/share/backgrounds/mate/nature/RainDrops.jpg";
constexpr const char* kFrontPhoto = "/usr/share/backgrounds/mate/nature/YellowFlower.jpg";
// Photo pixels per frame pixel: a slight enlargement leaves room around the
// frame for the motions.
constexpr float kPhotoStep = 0.9f;
constexpr double kRadPerDeg = 0.017453292519943295;

// Where a point of the current frame lies in the other frame, and back.
struct Motion {
  std::function<cv::Point2f(cv::Point2f)> forward, inverse;
};

Motion shiftBy(cv::Point2f t) {
  return {[t](cv::Point2f p) { return p + t; }, [t](cv::Point2f p) { return p - t; }};
}
// Rotation by deg degrees and scaling by scale about c.
Motion similarity(cv::Point2f c, double deg, double scale) {
  auto map = [c](double a, double s) {
    const auto cs = static_cast<float>(std::cos(a * kRadPerDeg) * s);
    const auto sn = static_cast<float>(std::sin(a * kRadPerDeg) * s);
    return [c, cs, sn](cv::Point2f p) {
      const cv::Point2f d = p - c;
      return c + cv::Point2f(cs * d.x - sn * d.y, sn * d.x + cs * d.y);
    };
  };
  return {map(deg, scale), map(-deg, 1 / scale)};
}

// Two frames and the true flow of the current one, with the pixels visible in
// both frames marked.
struct FlowScene {
  std::string name;
  cv::Mat cur, other;  // CV_32FC3, R G B in [0, 1]
  cv::Mat truth;       // CV_32FC2
  cv::Mat visible;     // CV_8U, 1 where the flow is judged
};

cv::Mat loadPhoto(const char* path, std::string& error) {
  cv::Mat img = cv::imread(path, cv::IMREAD_COLOR);
  if (img.empty()) {
    error = std::string("cannot read ") + path;
    return img;
  }
  cv::cvtColor(img, img, cv::COLOR_BGR2RGB);
  img.convertTo(img, CV_32FC3, 1.0 / 255);
  return img;
}

// Samples the photo at frame positions given by where(frame pixel), centred.
cv::Mat render(const cv::Mat& photo, cv::Size size,
               const std::function<cv::Point2f(cv::Point2f)>& where) {
  cv::Mat mx(size, CV_32F), my(size, CV_32F);
  const cv::Point2f frameCentre(0.5f * (size.width - 1), 0.5f * (size.height - 1));
  const cv::Point2f photoCentre(0.5f * (photo.cols - 1), 0.5f * (photo.rows - 1));
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const cv::Point2f q =
          photoCentre +
          kPhotoStep *
              (where(cv::Point2f{static_cast<float>(x), static_cast<float>(y)}) - frameCentre);
      mx.at<float>(y, x) = q.x;
      my.at<float>(y, x) = q.y;
    }
  cv::Mat out;
  cv::remap(photo, out, mx, my, cv::INTER_CUBIC, cv::BORDER_REFLECT101);
  return out;
}

// The background moves by `back`; when `layer` is given, the pixels of the
// ellipse `layer` (of the current frame) show the front photo moving by `front`.
FlowScene makeScene(const std::string& name, const cv::Mat& backPhoto, const cv::Mat& frontPhoto,
                    cv::Size size, const Motion& back, const cv::RotatedRect* layer = nullptr,
                    cv::Point2f front = {}) {
  FlowScene s{name, {}, {}, cv::Mat(size, CV_32FC2), cv::Mat(size, CV_8U)};
  auto identity = [](cv::Point2f p) { return p; };
  s.cur = render(backPhoto, size, identity);
  s.other = render(backPhoto, size, back.inverse);
  cv::Mat mask0 = cv::Mat::zeros(size, CV_8U), mask1 = cv::Mat::zeros(size, CV_8U);
  if (layer) {
    cv::ellipse(mask0, *layer, cv::Scalar(1), cv::FILLED);
    cv::RotatedRect moved = *layer;
    moved.center += front;
    cv::ellipse(mask1, moved, cv::Scalar(1), cv::FILLED);
    render(frontPhoto, size, identity).copyTo(s.cur, mask0);
    render(frontPhoto, size, [front](cv::Point2f p) { return p - front; }).copyTo(s.other, mask1);
  }
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const cv::Point2f p{static_cast<float>(x), static_cast<float>(y)};
      const bool onLayer = mask0.at<uint8_t>(y, x) != 0;
      const cv::Point2f q = onLayer ? p + front : back.forward(p);
      s.truth.at<cv::Vec2f>(y, x) = cv::Vec2f(q.x - p.x, q.y - p.y);
      const int qx = static_cast<int>(std::lround(q.x)), qy = static_cast<int>(std::lround(q.y));
      const bool inside = q.x >= 0 && q.y >= 0 && q.x <= size.width - 1 && q.y <= size.height - 1;
      // A background point is hidden in the other frame under the moved layer.
      const bool hidden = inside && !onLayer && mask1.at<uint8_t>(qy, qx) != 0;
      s.visible.at<uint8_t>(y, x) = inside && !hidden;
    }
  return s;
}

std::vector<FlowScene> makeScenes(std::string& error) {
  const cv::Mat backPhoto = loadPhoto(kBackPhoto, error);
  const cv::Mat frontPhoto = loadPhoto(kFrontPhoto, error);
  if (backPhoto.empty() || frontPhoto.empty()) return {};
  const bool quick = hzbench::quickMode();
  const cv::Size size = quick ? cv::Size(480, 270) : cv::Size(1920, 1080);
  // Motions are given at 1080p and scale with the frame.
  const float k = size.width / 1920.0f;
  const cv::Point2f centre(0.5f * (size.width - 1), 0.5f * (size.height - 1));
  const cv::RotatedRect layer(centre + k * cv::Point2f(-150, 40), cv::Size2f(760 * k, 520 * k), 20);
  std::vector<FlowScene> scenes;
  scenes.push_back(
      makeScene("translate", backPhoto, frontPhoto, size, shiftBy(k * cv::Point2f(7.3f, -3.6f))));
  scenes.push_back(makeScene("rotate", backPhoto, frontPhoto, size, similarity(centre, 1.0, 1.0)));
  scenes.push_back(makeScene("zoom", backPhoto, frontPhoto, size, similarity(centre, 0.0, 1.02)));
  scenes.push_back(makeScene("layers", backPhoto, frontPhoto, size,
                             shiftBy(k * cv::Point2f(5.5f, -2.25f)), &layer,
                             k * cv::Point2f(-14.5f, 8.25f)));
  return scenes;
}

// Average end-point error over the visible pixels of a full-resolution flow
// given by flowAt(x, y).
double endPointError(const FlowScene& s, const std::function<cv::Vec2f(int, int)>& flowAt) {
  double sum = 0;
  int64_t count = 0;
  for (int y = 0; y < s.truth.rows; ++y)
    for (int x = 0; x < s.truth.cols; ++x) {
      if (!s.visible.at<uint8_t>(y, x)) continue;
      const cv::Vec2f d = flowAt(x, y) - s.truth.at<cv::Vec2f>(y, x);
      sum += std::hypot(d[0], d[1]);
      ++count;
    }
  return count ? sum / static_cast<double>(count) : 0;
}

// Median wall time of `runs` calls, in milliseconds; false when a call failed.
bool medianMs(int runs, const std::function<bool()>& call, double& ms) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!call()) return false;
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  ms = times[times.size() / 2];
  return true;
}

// A frame as an engine buffer: opaque, premultiplied RGBA.
std::shared_ptr<hz::Buf> engineFrame(const cv::Mat& rgb) {
  std::shared_ptr<hz::Buf> b = hzbench::newBuf(rgb.cols, rgb.rows);
  if (!b) return b;
  for (int y = 0; y < rgb.rows; ++y)
    for (int x = 0; x < rgb.cols; ++x) {
      const cv::Vec3f& c = rgb.at<cv::Vec3f>(y, x);
      b->data[static_cast<size_t>(y) * b->stride + x] = hz::float4{c[0], c[1], c[2], 1};
    }
  return b;
}

// The peers' input: the same luminance as the engine's feature, in 8 bits.
cv::Mat grey8(const cv::Mat& rgb) {
  cv::Mat g(rgb.size(), CV_8U);
  for (int y = 0; y < rgb.rows; ++y)
    for (int x = 0; x < rgb.cols; ++x) {
      const cv::Vec3f& c = rgb.at<cv::Vec3f>(y, x);
      const float v = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
      g.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(v * 255.0f);
    }
  return g;
}

struct Result {
  double epe = 0;
  double ms = 0;
};

// One direction of the tracked blur's flow with the default settings: both
// feature pyramids and the coarse-to-fine flow. The flow of the base level is
// read at full resolution by bilinear interpolation and scaled to its pixels.
bool runOurs(const FlowScene& s, int runs, Result& r, std::string& error) {
  const std::shared_ptr<hz::Buf> a = engineFrame(s.cur), b = engineFrame(s.other);
  if (!a || !b) {
    error = "out of memory";
    return false;
  }
  hz::Settings settings;
  settings.type = hz::BlurType::Motion;
  settings.motionType = 2;
  const hz::Rect rect{0, 0, a->w, a->h};
  const hz::Plan plan = hz::choosePlan(settings, a->w, a->h);
  cv::Mat flow;
  // One flow as the tracked render runs it: a backend and a pool of its own.
  // With readout, the flow is copied out afterwards (untimed: the timed calls
  // leave it alone).
  auto call = [&](bool readout) {
    hz::CpuBackend backend(hzbench::pool(), nullptr, nullptr);
    hz::Pool pool(backend);
    std::vector<hz::Buf*> pa, pb;
    hz::Buf *f = nullptr, *t = nullptr;
    if (!hz::pyramid(backend, pool, hz::Source{a.get(), rect, {}}, rect, plan.topLevel, pa) ||
        !hz::pyramid(backend, pool, hz::Source{b.get(), rect, {}}, rect, plan.topLevel, pb) ||
        !hz::flowLevels(backend, pool, pa, pb, plan, f, t))
      return false;
    if (!readout) return true;
    flow.create(f->h, f->w, CV_32FC2);
    for (int y = 0; y < f->h; ++y)
      for (int x = 0; x < f->w; ++x) {
        const hz::float4& v = f->data[static_cast<size_t>(y) * f->stride + x];
        flow.at<cv::Vec2f>(y, x) = cv::Vec2f(v[0], v[1]);
      }
    return true;
  };
  if (!medianMs(
          runs, [&] { return call(false); }, r.ms) ||
      !call(true)) {
    error = "flow failed";
    return false;
  }
  const float scale = static_cast<float>(1 << plan.baseLevel);
  cv::Mat full;
  if (plan.baseLevel == 0) {
    full = flow;
  } else {
    cv::resize(flow, full, s.truth.size(), 0, 0, cv::INTER_LINEAR);
    full *= scale;
  }
  r.epe = endPointError(s, [&](int x, int y) { return full.at<cv::Vec2f>(y, x); });
  return true;
}

using PeerFlow = std::function<void(const cv::Mat& a, const cv::Mat& b, cv::Mat& flow)>;

bool runPeer(const FlowScene& s, const PeerFlow& peer, int runs, Result& r, std::string& error) {
  const cv::Mat a = grey8(s.cur), b = grey8(s.other);
  cv::Mat flow;
  try {
    if (!medianMs(
            runs, [&] { return peer(a, b, flow), true; }, r.ms))
      return false;
  } catch (const cv::Exception& e) {
    error = e.what();
    return false;
  }
  r.epe = endPointError(s, [&](int x, int y) { return flow.at<cv::Vec2f>(y, x); });
  return true;
}

PeerFlow dis(int preset) {
  auto algo = cv::DISOpticalFlow::create(preset);
  return [algo](const cv::Mat& a, const cv::Mat& b, cv::Mat& flow) { algo->calc(a, b, flow); };
}
// The parameters of OpenCV's own example (more levels or a wider window
// change little on these scenes).
void farneback(const cv::Mat& a, const cv::Mat& b, cv::Mat& flow) {
  cv::calcOpticalFlowFarneback(a, b, flow, 0.5, 3, 15, 3, 5, 1.2, 0);
}

std::string fmt(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", v);
  return text;
}

bool flowRows(std::ostream& out) {
  cv::setNumThreads(hzbench::pool().threads());
  std::string error;
  const std::vector<FlowScene> scenes = makeScenes(error);
  if (scenes.empty()) {
    out << "flow: no scenes (" << error << ")\n";
    return false;
  }
  const bool quick = hzbench::quickMode();
  const int runs = quick ? 1 : 7, slowRuns = quick ? 1 : 3;
  const struct {
    const char* name;
    PeerFlow flow;
    int runs;
  } peers[] = {{"dis-fast", dis(cv::DISOpticalFlow::PRESET_FAST), runs},
               {"dis-medium", dis(cv::DISOpticalFlow::PRESET_MEDIUM), runs},
               {"farneback", farneback, slowRuns}};
  bool ok = true;
  std::vector<std::string> lines, verdicts;
  for (const FlowScene& s : scenes) {
    Result ours;
    if (!runOurs(s, runs, ours, error)) {
      lines.push_back("flow=" + s.name + " failed=hazeloom error=" + error);
      ok = false;
      continue;
    }
    for (const auto& peer : peers) {
      Result theirs;
      if (!runPeer(s, peer.flow, peer.runs, theirs, error)) {
        lines.push_back("flow=" + s.name + " failed=" + peer.name + " error=" + error);
        ok = false;
        continue;
      }
      lines.push_back("flow=" + s.name + " ours_epe=" + fmt(ours.epe) + " ours_ms=" + fmt(ours.ms) +
                      " peer=" + peer.name + " peer_epe=" + fmt(theirs.epe) +
                      " peer_ms=" + fmt(theirs.ms));
      if (std::string(peer.name) == "dis-medium") {
        const bool met = ours.ms <= theirs.ms && ours.epe <= theirs.epe;
        verdicts.push_back("target flow " + s.name + ": ms<=dis-medium and epe<=dis-medium " +
                           "measured ms_ratio=" + fmt(ours.ms / theirs.ms) +
                           " epe_ratio=" + fmt(ours.epe / theirs.epe) + (met ? " met" : " missed"));
      }
    }
  }
  for (const std::string& v : verdicts) out << v << "\n";
  for (const std::string& l : lines) out << l << "\n";
  return ok;
}

[[maybe_unused]] const bool kFlowRows = hzbench::addCheck("flow", flowRows);

#endif

}  // namespace
