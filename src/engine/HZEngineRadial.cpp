// Radial blur: the spin or zoom range from the settings, the sweep that bounds
// where a rectangle's points travel under it (for the working area and for
// region planning), and the renderer, a run of grouped Rotate or Scale passes.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "HZEngine.h"

namespace hz {

namespace {

// The largest Amount the parameter accepts; an unbounded (infinite) Amount
// reaching the engine counts as this, so its range stays finite.
constexpr double kMaxAmount = 1000;
constexpr double kFullTurn = 6.283185306179586;     // 2 pi less 1e-9
constexpr double kSweepStep = 0.03490658503988659;  // 2 degrees
constexpr double kSweepLimit = 1e9;
constexpr double kUnbounded = 1e18;
constexpr double kMaxSteps = 1048575;  // samples are at most one more: five passes of 16

// Horizontal distances times this are in vertical-pixel units.
double sweepAspect(const Geometry& g) {
  if (g.scaleX > 0 && g.scaleY > 0) return g.pixelAspect * g.scaleY / g.scaleX;
  return g.pixelAspect;
}

struct Box {
  double x0 = kUnbounded, y0 = kUnbounded, x1 = -kUnbounded, y1 = -kUnbounded;
  void add(double x, double y) {
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  }
};

// The four corners of r with its exclusive right and bottom bounds.
struct Corners {
  double x[4], y[4];
  explicit Corners(const Rect& r)
      : x{double(r.left), double(r.right), double(r.right), double(r.left)},
        y{double(r.top), double(r.top), double(r.bottom), double(r.bottom)} {}
};

// The largest distance from the centre to a corner of r in the corrected space.
double cornerRadius(const RadialSpec& range, const Rect& r, double aspect) {
  const Corners c(r);
  double radius = 0;
  for (int i = 0; i < 4; ++i) {
    const double dx = (c.x[i] - range.centerX) * aspect, dy = c.y[i] - range.centerY;
    radius = std::max(radius, std::sqrt(dx * dx + dy * dy));
  }
  return radius;
}

// Outward rounding into the coordinate range; a NaN bound opens to the limit.
int32_t lowEdge(double v) {
  return static_cast<int32_t>(
             std::floor(v >= -kSweepLimit ? std::min(v, kSweepLimit) : -kSweepLimit)) -
         1;
}
int32_t highEdge(double v) {
  return static_cast<int32_t>(
             std::ceil(v <= kSweepLimit ? std::max(v, -kSweepLimit) : kSweepLimit)) +
         1;
}

Rect bounding(const Rect& a, const Rect& b) {
  if (isEmpty(a)) return b;
  if (isEmpty(b)) return a;
  return Rect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
              std::max(a.bottom, b.bottom)};
}

}  // namespace

RadialSpec radialRange(const Settings& settings) {
  RadialSpec range;
  range.zoom = settings.radialType == 2;
  range.centerX = settings.centerX;
  range.centerY = settings.centerY;
  const double amount = std::min(nonNegative(settings.radialAmount), kMaxAmount);
  if (range.zoom) {
    const double a = std::min(amount / 100, 1.0);
    range.lo = std::log(1 - 0.5 * a);
    range.hi = std::log(1 + 0.5 * a);
  } else {
    const double r = amount * std::numbers::pi / 180;
    range.lo = -0.5 * r;
    range.hi = 0.5 * r;
  }
  return range;
}

Rect radialSweep(const RadialSpec& range, const Rect& rect, bool forward,
                 const Geometry& geometry) {
  if (isEmpty(rect)) return rect;
  const double j = sweepAspect(geometry);
  const double cx = range.centerX, cy = range.centerY;
  const Corners c(rect);
  Box box;
  if (range.zoom) {
    const double sign = forward ? -1 : 1;
    const double e1 = std::exp(sign * range.lo), e2 = std::exp(sign * range.hi);
    for (int i = 0; i < 4; ++i) {
      box.add(cx + (c.x[i] - cx) * e2, cy + (c.y[i] - cy) * e2);
      box.add(c.x[i], c.y[i]);
      box.add(cx + (c.x[i] - cx) * e1, cy + (c.y[i] - cy) * e1);
    }
  } else {
    const double span = range.hi - range.lo;
    const double radius = cornerRadius(range, rect, j);
    if (span >= kFullTurn) {
      box.add(cx - radius / j, cy - radius);
      box.add(cx + radius / j, cy + radius);
    } else {
      const int k = std::max(2, static_cast<int>(std::ceil(span / kSweepStep)));
      for (int i = 0; i <= k; ++i) {
        double theta = span * i / k + range.lo;
        if (forward) theta = -theta;
        const double cs = std::cos(theta), sn = std::sin(theta);
        for (int n = 0; n < 4; ++n) {
          const double dx = (c.x[n] - cx) * j, dy = c.y[n] - cy;
          box.add(cx + (cs * dx - sn * dy) / j, cy + sn * dx + cs * dy);
        }
      }
      // The sagitta of one step, plus a pixel: the arcs between the steps.
      const double m = (1 - std::cos(span * 0.5 / k)) * radius + 1;
      box.x0 -= m;
      box.y0 -= m;
      box.x1 += m;
      box.y1 += m;
    }
  }
  return Rect{lowEdge(box.x0), lowEdge(box.y0), highEdge(box.x1), highEdge(box.y1)};
}

Rect radialReach(const Settings& settings, const Geometry& geometry, const Rect& r,
                 ReachOf column) {
  const bool forward = column != ReachOf::Input;
  return bounding(r, radialSweep(radialRange(settings), r, forward, geometry));
}

bool renderRadial(Backend& backend, const Settings& settings, const Geometry& geometry,
                  const Source& source, const Rect& inRect, const Rect& outRect, Buf& out) {
  const RadialSpec range = radialRange(settings);
  const Rect reachOfInput = bounding(inRect, radialSweep(range, inRect, true, geometry));
  const Rect needOfOutput = bounding(outRect, radialSweep(range, outRect, false, geometry));
  const Rect x = intersect(reachOfInput, needOfOutput);
  const Rect y = intersect(inRect, outRect);
  // An empty working rectangle: runGroupPasses clears out.
  const Rect work = isEmpty(y) ? x : isEmpty(x) ? y : bounding(x, y);

  const double q = geometry.scaleY / geometry.scaleX * geometry.pixelAspect;
  const double radius = cornerRadius(range, reachOfInput, q);
  const double extent = range.zoom ? radius * (std::exp(range.hi) - std::exp(range.lo))
                                   : radius * (range.hi - range.lo);
  double spacing = settings.radialQuality == 2 ? 0.5 : 1.0;
  if (geometry.draft) spacing *= 2;
  double n = std::ceil(extent / spacing);
  if (!(n >= 2)) n = 1;
  n = std::min(n, kMaxSteps);

  std::vector<GroupPass> passes;
  planGroupRun(range.zoom ? GroupMode::Scale : GroupMode::Rotate, range.lo, range.hi,
               static_cast<int>(n) + 1, passes, range.zoom);
  return runGroupPasses(backend, passes, source, work, outRect, out,
                        static_cast<float>(range.centerX), static_cast<float>(range.centerY),
                        static_cast<float>(q));
}

namespace {

bool radialIsIdentity(const Settings& s, const Geometry&) {
  return !(s.radialAmount >= 0.0001);
}

bool renderRadialJob(Backend& backend, const Settings& settings, const Geometry& geometry,
                     const RenderJob& job) {
  return renderRadial(backend, settings, geometry, job.source, job.inRect, job.outRect, job.out);
}

}  // namespace

// The grouped passes' two buffers.
const BlurKind kRadialKind{&radialIsIdentity, &radialReach, nullptr, &renderRadialJob, 2};

}  // namespace hz
