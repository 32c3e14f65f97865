// Directional blur: the average along a segment of Blur Length in Direction,
// centred on each pixel, as a run of grouped Shift passes; with its reach.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "HZEngine.h"

namespace hz {

namespace {

// Up to this length in buffer pixels the samples lie 0.4 pixel apart.
constexpr double kShortLength = 12;
constexpr double kShortSpacing = 0.4;
constexpr double kSpacing = 0.75;
constexpr double kDraftSpacing = 1.5;
// The sample cap of the radial blur: an unbounded length stays bounded work.
constexpr double kMaxSteps = 1048575;
constexpr double kFarReach = 100000000;

struct Vec {
  double x, y;
};

// The blur vector in buffer pixels. A Direction that is not a number (only a
// direct engine call can pass one) counts as 0.
Vec blurVector(const Settings& settings, const Geometry& geometry) {
  double degrees = settings.direction;
  if (!std::isfinite(degrees)) degrees = 0;
  const double theta = degrees * std::numbers::pi / 180;
  const double length = nonNegative(settings.blurLength);
  return Vec{geometry.scaleX / aspectOf(geometry) * std::sin(theta) * length,
             -std::cos(theta) * length * geometry.scaleY};
}

// The reach along one axis of half the vector's component h.
int32_t axisReach(double h) {
  if (!(h > 0)) return 1;
  if (h > kFarReach) return static_cast<int32_t>(kFarReach) + 1;
  return static_cast<int32_t>(std::ceil(h - 1e-9)) + 1;
}

// How far the blur reads and writes beyond a rectangle on each side.
Margins margins(const Settings& settings, const Geometry& geometry) {
  const Vec v = blurVector(settings, geometry);
  const int32_t rx = axisReach(std::abs(v.x) * 0.5), ry = axisReach(std::abs(v.y) * 0.5);
  return Margins{rx, ry, rx, ry};
}

}  // namespace

Rect directionalReach(const Settings& settings, const Geometry& geometry, const Rect& r, ReachOf) {
  const Margins m = margins(settings, geometry);
  return grow(r, m.left, m.top, m.right, m.bottom);
}

bool renderDirectional(Backend& backend, const Settings& settings, const Geometry& geometry,
                       const Source& source, const Rect& inRect, const Rect& outRect, Buf& out) {
  const Vec v = blurVector(settings, geometry);
  const double len = std::sqrt(v.x * v.x + v.y * v.y);
  const double spacing = len <= kShortLength ? kShortSpacing
                         : geometry.draft    ? kDraftSpacing
                                             : kSpacing;
  const double n = std::min(std::ceil(len / spacing), kMaxSteps);
  const int samples = n >= 2 ? static_cast<int>(n) + 1 : 2;

  std::vector<GroupPass> passes;
  planGroupRun(GroupMode::Shift, -0.5, 0.5, samples, passes, false);
  // The parameter t runs over [-0.5, 0.5]: offsets from -v/2 to +v/2.
  for (GroupPass& pass : passes)
    for (size_t k = 0; k + 2 < pass.taps.size(); k += kGroupTapFloats) {
      const double t = pass.taps[k];
      pass.taps[k] = static_cast<float>(v.x * t);
      pass.taps[k + 1] = static_cast<float>(t * v.y);
    }

  const Margins m = margins(settings, geometry);
  const Rect work = intersect(grow(outRect, m.left, m.top, m.right, m.bottom),
                              grow(inRect, m.left, m.top, m.right, m.bottom));
  return runGroupPasses(backend, passes, source, work, outRect, out, 0, 0, 1);
}

namespace {

// The tracked motion blur takes its own road (renderTracked): here it is a copy.
bool directionalIsIdentity(const Settings& s, const Geometry& g) {
  return s.motionType != 1 || !(lengthScale(g) * s.blurLength >= 0.25);
}

bool renderDirectionalJob(Backend& backend, const Settings& settings, const Geometry& geometry,
                          const RenderJob& job) {
  return renderDirectional(backend, settings, geometry, job.source, job.inRect, job.outRect,
                           job.out);
}

}  // namespace

// The grouped passes' two buffers.
const BlurKind kDirectionalKind{&directionalIsIdentity, &directionalReach, nullptr,
                                &renderDirectionalJob, 2};

}  // namespace hz
