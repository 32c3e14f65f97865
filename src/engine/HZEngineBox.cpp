// The Box blur: its identity test, its plan (Iterations rounds of a horizontal
// and a vertical box pass with a fractional radius, at a reduced size when the
// total reach is large), its reach and its renderer.
#include <algorithm>
#include <cmath>

#include "HZEngine.h"

namespace hz {

namespace {

// Per-pass radius cap (reduced pixels); the reach estimate below uses the same.
constexpr double kMaxRadius = 100000000;

AxisPass boxPass(bool horizontal, double m) {
  AxisPass pass;
  pass.horizontal = horizontal;
  splitRadius(std::min(m, kMaxRadius), pass);
  return pass;
}

// Reduced pixels the passes of one axis reach: Iterations whole-pixel reaches.
double axisReach(int iterations, double m) {
  if (!(m > 0.0001)) return 0;
  return iterations * (m > kMaxRadius ? kMaxRadius : std::ceil(m - 0.000000001));
}

}  // namespace

void planBox(const Settings& settings, const Geometry& geometry, SepPlan& plan) {
  const double radius = nonNegative(settings.boxRadius);
  const int iterations = std::clamp(settings.boxIterations, 1, 50);
  const double aspect = aspectOf(geometry);
  const int dims = settings.boxDimensions;
  const double rx = dims == 1 || dims == 2 ? nonNegative(geometry.scaleX / aspect * radius) : 0;
  const double ry = dims == 1 || dims == 3 ? nonNegative(radius * geometry.scaleY) : 0;
  const int factor = reductionFactor(std::max(rx, ry) * iterations);

  const double mx = rx / factor, my = ry / factor;
  plan.passes.clear();
  plan.factor = factor;
  for (int i = 0; i < iterations; ++i) {
    if (mx > 0.0001) plan.passes.push_back(boxPass(true, mx));
    if (my > 0.0001) plan.passes.push_back(boxPass(false, my));
  }
  const int32_t padX = padOf(factor, axisReach(iterations, mx));
  const int32_t padY = padOf(factor, axisReach(iterations, my));
  plan.pad = Margins{padX, padY, padX, padY};
}

bool boxIsIdentity(const Settings& settings, const Geometry& geometry) {
  return !(lengthScale(geometry) * settings.boxRadius >= 0.0001);
}

namespace {

// Pixels outside the input leave the divisor when the edges repeat.
constexpr SeparableType kBoxSeparable{&planBox, &Settings::boxRepeatEdges, SepEdge::Renormalise,
                                      nullptr};

}  // namespace

constinit const BlurKind kBoxKind = separableKind<kBoxSeparable>(&boxIsIdentity);

}  // namespace hz
