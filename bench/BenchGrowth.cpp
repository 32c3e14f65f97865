// The cost-growth report (--growth): each blur's time on the frame against its
// size, and Gaussian 50's and Lens 20's time against the frame (1080p, 4K,
// 8K). The designs promise a cost flat in the size (running sums, grouped
// passes, a working size that halves as the lens grows) and linear in
// pixels; the report shows where that holds, within 10 %. Times are medians
// of a few renders through the engine's render entry on all cores, measured
// one after another in this run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Bench.h"
#include "BlurSettings.h"

namespace {

constexpr int kRuns = 3;
constexpr double kTolerance = 0.10;

// The median time of kRuns renders of the whole of src, after one untimed
// render; negative when a render fails.
double renderMs(const hz::Settings& settings, const hz::Buf& src) {
  const hz::Rect r{0, 0, src.w, src.h};
  std::vector<double> times;
  for (int i = 0; i <= kRuns; ++i) {
    hz::CpuBackend backend(hzbench::pool(), nullptr, nullptr);
    hz::Buf out;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = hz::render(backend, settings, hz::Geometry{}, hz::Source{&src, r, {}}, r, r,
                               nullptr, r, out, &error);
    const auto end = std::chrono::steady_clock::now();
    backend.release(out);
    if (!ok) return -1;
    if (i > 0) times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Size {
  double value;
  hz::Settings settings;
};

struct Blur {
  std::string name;
  std::vector<Size> sizes;
};

hz::Settings radial(bool zoom, double amount) {
  const hz::Rect r = hzbench::frameRect();
  return hztest::radialSettings(zoom, amount, r.right * 0.5, r.bottom * 0.5);
}

std::vector<Blur> blurs() {
  auto sizes = [](std::initializer_list<double> values, auto make) {
    std::vector<Size> list;
    for (double v : values) list.push_back({v, make(v)});
    return list;
  };
  return {
      {"gaussian", sizes({5, 50, 500}, [](double v) { return hztest::gaussianSettings(v); })},
      {"box_x3", sizes({5, 50, 500}, [](double v) { return hztest::boxSettings(v, 3); })},
      {"lens", sizes({5, 20, 80, 200, 500}, [](double v) { return hztest::lensSettings(v); })},
      {"spin", sizes({5, 30, 90}, [](double v) { return radial(false, v); })},
      {"zoom", sizes({10, 50, 100}, [](double v) { return radial(true, v); })},
      {"directional",
       sizes({20, 200, 2000}, [](double v) { return hztest::directionalSettings(30, v); })},
      {"vector_natural",
       sizes({5, 20, 80}, [](double v) { return hztest::vectorSettings(1, v, 15); })},
  };
}

std::string verdictLine(const std::string& name, const char* what, double spread) {
  char line[200];
  std::snprintf(line, sizeof line, "target growth_%s: %s within %.0f%% measured %.3f %s\n",
                name.c_str(), what, kTolerance * 100, spread,
                spread <= 1 + kTolerance ? "met" : "missed");
  return line;
}

// Each blur at each size on the standard frame: its time and its time over
// the smallest size's; the verdict is the largest over the smallest.
bool sizeGrowth(std::ostream& out) {
  const hz::Buf& f = hzbench::frame();
  bool ok = true;
  for (const Blur& blur : blurs()) {
    double least = 0, most = 0, first = 0;
    for (const Size& size : blur.sizes) {
      const double ms = renderMs(size.settings, f);
      char line[200];
      if (ms < 0) {
        std::snprintf(line, sizeof line, "growth=%s size=%g failed\n", blur.name.c_str(),
                      size.value);
        out << line;
        ok = false;
        continue;
      }
      if (first == 0) first = least = most = ms;
      least = std::min(least, ms);
      most = std::max(most, ms);
      std::snprintf(line, sizeof line, "growth=%s size=%g frame=%dx%d ms=%.2f vs_first=%.3f\n",
                    blur.name.c_str(), size.value, f.w, f.h, ms, ms / first);
      out << line;
    }
    if (least > 0) out << verdictLine(blur.name, "time flat in the size", most / least);
  }
  return ok;
}

// Gaussian 50 and Lens 20 on 1080p, 4K and 8K frames (each a tenth of that
// under --quick): milliseconds per megapixel, and the verdict the largest
// over the smallest of them.
bool frameGrowth(std::ostream& out) {
  const int scale = hzbench::quickMode() ? 10 : 1;
  const struct {
    int w, h;
  } frames[] = {
      {1920 / scale, 1080 / scale}, {3840 / scale, 2160 / scale}, {7680 / scale, 4320 / scale}};
  const Size rows[] = {{50, hztest::gaussianSettings(50)}, {20, hztest::lensSettings(20)}};
  const char* names[] = {"gaussian50", "lens20"};
  std::vector<double> perPixel[2];
  bool ok = true;
  for (const auto& fr : frames) {
    // One frame at a time: an 8K float frame is half a gigabyte.
    std::shared_ptr<hz::Buf> f = hzbench::patternFrame(fr.w, fr.h);
    if (!f) {
      out << "growth=frame " << fr.w << "x" << fr.h << " failed error=out of memory\n";
      ok = false;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      const double ms = renderMs(rows[i].settings, *f);
      const double mpx = static_cast<double>(fr.w) * fr.h / 1e6;
      char line[200];
      if (ms < 0) {
        std::snprintf(line, sizeof line, "growth=%s frame=%dx%d failed\n", names[i], fr.w, fr.h);
        ok = false;
      } else {
        perPixel[i].push_back(ms / mpx);
        std::snprintf(line, sizeof line, "growth=%s frame=%dx%d ms=%.2f ms_per_mpixel=%.3f\n",
                      names[i], fr.w, fr.h, ms, ms / mpx);
      }
      out << line;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (perPixel[i].empty()) continue;
    const auto [least, most] = std::minmax_element(perPixel[i].begin(), perPixel[i].end());
    out << verdictLine(std::string(names[i]) + "_frame", "time per pixel flat in the frame",
                       *most / *least);
  }
  return ok;
}

[[maybe_unused]] const bool kGrowth = hzbench::addCheck("growth", [](std::ostream& out) {
  if (!hzbench::growthMode()) return true;
  const bool sizes = sizeGrowth(out);
  const bool frames = frameGrowth(out);
  return sizes && frames;
});

}  // namespace
