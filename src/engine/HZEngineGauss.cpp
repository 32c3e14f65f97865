// The Gaussian blur: its identity test, its plan (an exact short convolution
// for narrow blurs, four boxes of the same variance for wide ones, at a reduced
// size when the reach is large), its reach and its renderer.
#include <algorithm>
#include <cmath>

#include "HZEngine.h"

namespace hz {

namespace {

// Beyond this (reduced pixels) every buffer the engine can hold is flat under the
// blur; the cap keeps radii and reaches inside 32-bit integers.
constexpr double kMaxSigma = 1e8;
// Variance of a box of 2d + 1 unit weights and two end weights f.
double boxVariance(double d, double f) {
  const double q = d < 1 ? 0 : d * (d + 1) * (2 * d + 1) / 3;  // 2 * (1^2 + ... + d^2)
  return (q + 2 * f * (d + 1) * (d + 1)) / (2 * d + 1 + 2 * f);
}

}  // namespace

int reductionFactor(double reach) {
  int factor = 1;
  while (factor < 64 && !(reach / factor <= 512)) factor *= 2;
  return factor;
}

int32_t padOf(int factor, double reach) {
  constexpr double kMaxPad = 2e9;  // reaches beyond the coordinate range behave alike
  const double v = (factor >= 2 ? 2.0 * factor : 0.0) + factor * reach;
  return static_cast<int32_t>(std::min(v, kMaxPad));
}

int passReach(const AxisPass& pass) {
  return !pass.conv && pass.frac > 0 ? pass.radius + 1 : pass.radius;
}

void planGaussAxis(double sigma, bool horizontal, std::vector<AxisPass>& passes) {
  if (!(sigma > 0.05)) return;
  sigma = std::min(sigma, kMaxSigma);
  AxisPass pass;
  pass.horizontal = horizontal;
  if (sigma <= 3) {
    pass.conv = true;
    pass.radius = std::max(1, static_cast<int32_t>(std::ceil(3 * sigma)));
    pass.taps.resize(2 * pass.radius + 1);
    double sum = 0;
    for (int k = 0; k <= 2 * pass.radius; ++k) {
      const double i = k - pass.radius;
      const double w = std::exp(-0.5 * i * i / (sigma * sigma));
      pass.taps[k] = static_cast<float>(w);
      sum += w;
    }
    for (float& t : pass.taps) t = static_cast<float>(static_cast<double>(t) / sum);
    passes.push_back(std::move(pass));
    return;
  }
  const double v = sigma * sigma / 4;
  double lo = 0, hi = std::sqrt(3 * v) + 2;
  for (int it = 0; it < 60; ++it) {
    const double a = (lo + hi) / 2;
    const double d = std::floor(a);
    if (v > boxVariance(d, a - d))
      lo = a;
    else
      hi = a;
  }
  splitRadius((lo + hi) / 2, pass);
  for (int i = 0; i < 4; ++i) passes.push_back(pass);
}

void planGaussian(const Settings& settings, const Geometry& geometry, SepPlan& plan) {
  const double sigma = nonNegative(settings.blurriness) * kSigmaPerBlurriness;
  const double aspect = aspectOf(geometry);
  const int dims = settings.gaussDimensions;
  const double sx = dims == 1 || dims == 2 ? nonNegative(geometry.scaleX / aspect * sigma) : 0;
  const double sy = dims == 1 || dims == 3 ? nonNegative(sigma * geometry.scaleY) : 0;
  const int factor = reductionFactor(3.2 * std::max(sx, sy));

  plan.passes.clear();
  plan.factor = factor;
  planGaussAxis(sx / factor, true, plan.passes);
  planGaussAxis(sy / factor, false, plan.passes);
  double reachX = 0, reachY = 0;
  for (const AxisPass& p : plan.passes) (p.horizontal ? reachX : reachY) += passReach(p);
  const int32_t padX = padOf(factor, reachX), padY = padOf(factor, reachY);
  plan.pad = Margins{padX, padY, padX, padY};
}

bool gaussianIsIdentity(const Settings& settings, const Geometry& geometry) {
  return !(lengthScale(geometry) * settings.blurriness * kSigmaPerBlurriness > 0.05);
}

namespace {

constexpr SeparableType kGaussianSeparable{&planGaussian, &Settings::gaussRepeatEdges,
                                           SepEdge::Repeat, &Settings::gaussLinear};

}  // namespace

constinit const BlurKind kGaussianKind = separableKind<kGaussianSeparable>(&gaussianIsIdentity);

}  // namespace hz
