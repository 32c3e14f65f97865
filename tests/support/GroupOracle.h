// The brute-force counterpart of the radial and directional blurs, shared by
// their tests and the bench: every one of the N evenly spaced transforms that
// the grouped passes visit, sampled bilinearly from the source in one go.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "HZEngine.h"

namespace hztest {

// N: the values a run of grouped passes visits for `samples` (the product of
// its pass sizes: passes of the remainder up to 32, else 16).
inline int64_t valuesVisited(int samples) {
  int64_t total = 1;
  for (int64_t k = samples; k > 1;) {
    const int64_t f = k <= 32 ? k : 16;
    total *= f;
    k = (k + f - 1) / f;
  }
  return total;
}

// One transform of the average: Shift by (a, b); Rotate by the angle whose
// cosine and sine are (a, b); Scale by a. Weights sum to 1.
struct Transform {
  double a, b, weight;
};

struct Average {
  hz::GroupMode mode = hz::GroupMode::Shift;
  double cx = 0, cy = 0, aspect = 1;  // centre and horizontal factor of Rotate and Scale
  std::vector<Transform> transforms;
};

// The radial blur's average for the input content inRect, by the renderer's
// rule for the sample count.
inline Average radialAverage(const hz::Settings& s, const hz::Geometry& g, const hz::Rect& inRect) {
  const hz::RadialSpec range = hz::radialRange(s);
  const hz::Rect reach = hz::radialReach(s, g, inRect, hz::ReachOf::Output);
  const double q = g.scaleY / g.scaleX * g.pixelAspect;
  double radius = 0;
  for (double x : {double(reach.left), double(reach.right)})
    for (double y : {double(reach.top), double(reach.bottom)}) {
      const double dx = (x - range.centerX) * q, dy = y - range.centerY;
      radius = std::max(radius, std::sqrt(dx * dx + dy * dy));
    }
  const double extent = range.zoom ? radius * (std::exp(range.hi) - std::exp(range.lo))
                                   : radius * (range.hi - range.lo);
  double n = std::ceil(extent / ((s.radialQuality == 2 ? 0.5 : 1.0) * (g.draft ? 2 : 1)));
  if (!(n >= 2)) n = 1;
  const int64_t count = valuesVisited(static_cast<int>(std::min(n, 1048575.0)) + 1);
  Average avg;
  avg.mode = range.zoom ? hz::GroupMode::Scale : hz::GroupMode::Rotate;
  avg.cx = range.centerX;
  avg.cy = range.centerY;
  avg.aspect = q;
  const double step = count > 1 ? (range.hi - range.lo) / static_cast<double>(count - 1) : 0;
  double norm = 0;
  for (int64_t k = 0; k < count; ++k) {
    const double v = range.lo + static_cast<double>(k) * step;
    // Zoom: even in the scale factor itself, so in proportion to exp(v).
    const double w = range.zoom ? std::exp(v - range.lo) : 1.0;
    avg.transforms.push_back(range.zoom ? Transform{std::exp(v), 0, w}
                                        : Transform{std::cos(v), std::sin(v), w});
    norm += w;
  }
  for (Transform& t : avg.transforms) t.weight /= norm;
  return avg;
}

// The directional blur's average: offsets from -v/2 to +v/2 in buffer pixels.
inline Average directionalAverage(const hz::Settings& s, const hz::Geometry& g) {
  const double theta = s.direction * std::numbers::pi / 180;
  const double p = g.pixelAspect > 0.000001 ? g.pixelAspect : 1;
  const double vx = g.scaleX / p * std::sin(theta) * s.blurLength;
  const double vy = -std::cos(theta) * s.blurLength * g.scaleY;
  const double len = std::sqrt(vx * vx + vy * vy);
  const double spacing = len <= 12 ? 0.4 : g.draft ? 1.5 : 0.75;
  const int n = static_cast<int>(std::ceil(len / spacing));
  const int64_t count = valuesVisited(n >= 2 ? n + 1 : 2);
  Average avg;
  for (int64_t k = 0; k < count; ++k) {
    const double t = -0.5 + static_cast<double>(k) / static_cast<double>(count - 1);
    avg.transforms.push_back(Transform{t * vx, t * vy, 1.0 / static_cast<double>(count)});
  }
  return avg;
}

// The average at output pixel (x, y), in layer pixels, of an image `src`
// covering `srcRect`: each transform samples bilinearly (pixel centres at
// integer + 0.5), nothing outside (-1, size), transparent neighbours outside.
// T is the precision of the positions and the sums.
template <class T>
void averageAt(const hz::Buf& src, const hz::Rect& srcRect, const Average& avg, int x, int y,
               T out[4]) {
  out[0] = out[1] = out[2] = out[3] = 0;
  const T px = static_cast<T>(x) + T(0.5), py = static_cast<T>(y) + T(0.5);
  const T dx = px - static_cast<T>(avg.cx), dy = py - static_cast<T>(avg.cy);
  const T q = static_cast<T>(avg.aspect);
  for (const Transform& t : avg.transforms) {
    const T a = static_cast<T>(t.a), b = static_cast<T>(t.b);
    T sx, sy;
    if (avg.mode == hz::GroupMode::Shift) {
      sx = px + a;
      sy = py + b;
    } else if (avg.mode == hz::GroupMode::Rotate) {
      sx = static_cast<T>(avg.cx) + a * dx - b * dy / q;
      sy = static_cast<T>(avg.cy) + b * dx * q + a * dy;
    } else {
      sx = static_cast<T>(avg.cx) + a * dx;
      sy = static_cast<T>(avg.cy) + a * dy;
    }
    sx -= static_cast<T>(srcRect.left) + T(0.5);
    sy -= static_cast<T>(srcRect.top) + T(0.5);
    if (!(sx > -1 && sx < src.w && sy > -1 && sy < src.h)) continue;
    const T fi = std::floor(sx), fj = std::floor(sy), fx = sx - fi, fy = sy - fj;
    const int i = static_cast<int>(fi), j = static_cast<int>(fj);
    const T w = static_cast<T>(t.weight);
    const T wx[2] = {1 - fx, fx}, wy[2] = {(1 - fy) * w, fy * w};
    for (int r = 0; r < 2; ++r) {
      if (j + r < 0 || j + r >= src.h) continue;
      const hz::float4* row = src.data + static_cast<ptrdiff_t>(j + r) * src.stride;
      for (int c = 0; c < 2; ++c) {
        if (i + c < 0 || i + c >= src.w) continue;
        const T k = wx[c] * wy[r];
        for (int ch = 0; ch < 4; ++ch) out[ch] += k * static_cast<T>(row[i + c][ch]);
      }
    }
  }
}

}  // namespace hztest
