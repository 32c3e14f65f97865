// The buffer pool of one tracked render, the choice of pyramid levels and
// search range, and the margin pre-render adds around a tracked frame.
#include <algorithm>
#include <cmath>

#include "HZTrack.h"

namespace hz {

namespace {

// Finest level a detail setting may fall back to keeps at least this many
// pixels on the shorter side.
constexpr int kMinBaseSide = 16;
// A coarser level is only added while its shorter side keeps this many pixels.
constexpr int kMinTopSide = 8;
constexpr int kMaxTopLevel = 12;
// The coarse-to-fine search is deep enough once the coarsest level has at most
// this many pixels left to search.
constexpr float kCoarseSearch = 4.0f;
// Sensitivity 100 % searches (and may blur over) a quarter of the longer side.
constexpr double kSearchFraction = 0.25;
constexpr double kMaxBlurAmount = 4.0;
constexpr double kMaxSensitivity = 100.0;
// Extra margin for the interpolation at the ends of a blur path.
constexpr int kReachSlack = 2;

double clampSensitivity(double s) {
  return std::fmin(std::fmax(s, 0.0), kMaxSensitivity);  // NaN becomes 0
}

}  // namespace

bool present(const Source* source) {
  return source && source->buf && source->buf->data && !isEmpty(source->rect);
}

Pool::~Pool() {
  for (Buf& b : bufs)
    if (b.data) backend.release(b);
}

Buf* Pool::make(int w, int h) {
  Buf& b = bufs.emplace_back();
  if (!backend.alloc(b, std::max(w, 1), std::max(h, 1))) {
    bufs.pop_back();
    return nullptr;
  }
  return &b;
}

Plan choosePlan(const Settings& settings, int width, int height) {
  const int mn = std::min(width, height);
  const int mx = std::max(width, height);
  const int detail = std::clamp(settings.vectorDetail, 1, 3);
  Plan plan;
  plan.baseLevel = detail - 1;
  if (plan.baseLevel > 0 && (mn >> plan.baseLevel) < kMinBaseSide)
    plan.baseLevel = (detail == 3 && (mn >> 1) >= kMinBaseSide) ? 1 : 0;
  plan.searchRange = static_cast<float>(mx * clampSensitivity(settings.motionSensitivity) /
                                        kMaxSensitivity * kSearchFraction);
  plan.topLevel = plan.baseLevel;
  while (plan.searchRange / static_cast<float>(1 << plan.topLevel) > kCoarseSearch) {
    if (plan.topLevel >= kMaxTopLevel || (mn >> (plan.topLevel + 1)) < kMinTopSide) break;
    ++plan.topLevel;
  }
  return plan;
}

int32_t trackReach(const Settings& settings, const Rect& rect) {
  const double b = settings.blurAmount > 0 ? std::min(settings.blurAmount, kMaxBlurAmount) : 0.0;
  const double s = settings.motionSensitivity > 0
                       ? std::min(settings.motionSensitivity, kMaxSensitivity) / kMaxSensitivity *
                             kSearchFraction
                       : 0.0;
  // An empty rectangle has no extent (its negative width must not shrink the margin).
  const double side = static_cast<double>(std::max<int64_t>({width(rect), height(rect), 0}));
  // A margin never exceeds the coordinate range (the widest rectangle's would not fit).
  const double margin = std::ceil(b * side * s * 0.5) + kReachSlack;
  return clampCoord(static_cast<int64_t>(std::min(margin, static_cast<double>(kCoordLimit))));
}

}  // namespace hz
