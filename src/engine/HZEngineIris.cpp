// The lens iris: its inside test, the horizontal extent of one row, the span
// list of a whole iris and the unit profile the per-pixel radius uses. All of
// it runs while planning, a few hundred rows per render, never per pixel.
#include <algorithm>
#include <cmath>

#include "HZEngine.h"

namespace hz {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kHalvings = 48;
constexpr int kCoarseSteps = 64;
constexpr int kFineSteps = 4096;
// Every iris contains the disc of half a pixel.
constexpr double kHalfPixel = 0.5;
// Search half-width beyond the iris's largest extent, in the row scan and in
// the vertical extent search.
constexpr double kRowSlack = 0.601;
constexpr double kHeightSlack = 0.61;
// The profile is the iris rasterised at radius 200 and rescaled to unit radius.
constexpr double kProfileRadius = 200;
constexpr double kProfileScale = 200.5;
constexpr int kProfileHalf = (kProfileRows - 1) / 2;

double reachOf(const Iris& iris, double radius) {
  return std::max(iris.aspect, 1.0) * radius;
}

// Slack on the shortcut bounds of the inside test, far above its rounding.
constexpr double kBoundSlack = 1e-9;

}  // namespace

// The inside test of one iris at one radius with its constants worked out once:
// a rasterisation makes thousands of tests.
struct Iris::Frame {
  Frame(const Iris& iris, double radius)
      : s(std::sin(iris.rotation)),
        c(std::cos(iris.rotation)),
        d(std::max(iris.aspect, 0.000001)),
        g(2 * kPi / iris.blades),
        h(std::cos(g / 2)),
        roundness(iris.roundness),
        radius(radius),
        outer((radius + kHalfPixel) * (1 + kBoundSlack) + kBoundSlack),
        inner(std::min(h, 1.0) * radius + kHalfPixel - kBoundSlack) {}

  bool inside(double u, double dy) const {
    const double a = -dy;  // upwards positive
    // The iris frame: X points up at rotation 0; the aspect divides across it.
    const double X = s * u + c * a;
    const double Y = (s * a - c * u) / d;
    const double r = std::sqrt(X * X + Y * Y);
    if (r <= kHalfPixel) return true;
    // Every side lies between the inscribed and the circumscribed circle, so
    // points outside that ring need no angle.
    if (r > outer) return false;
    if (r <= inner && roundness >= 0) return true;
    double phi = std::fmod(std::atan2(Y, X), g);
    if (phi < 0) phi += g;
    const double p = h / std::cos(phi - g / 2);  // 1 at a corner, h mid-side
    return r <= ((1 - p) * roundness + p) * radius + kHalfPixel;
  }

  double s, c, d, g, h, roundness, radius;
  double outer, inner;  // shortcut bounds
};

Iris irisOf(const Settings& s) {
  Iris iris;
  iris.blades = std::min(std::max(s.irisShape, 1), 8) + 2;
  iris.roundness = std::clamp(s.irisRoundness / 100, 0.0, 1.0);
  iris.aspect = std::clamp(s.irisAspect, 0.01, 100.0);
  iris.rotation = s.irisRotation * kPi / 180;
  return iris;
}

bool Iris::inside(double u, double dy, double radius) const {
  return Frame(*this, radius).inside(u, dy);
}

bool Iris::rowPx(double dy, double radius, double* x0, double* x1) const {
  const Frame frame(*this, radius);
  const double L = reachOf(*this, radius) + kRowSlack;
  bool found = false;
  double in = 0;
  for (int i = 0; i <= kCoarseSteps; ++i) {
    const double u = -L + 2 * L * i / kCoarseSteps;
    if (frame.inside(u, dy) && (!found || std::abs(u) < std::abs(in))) {
      in = u;
      found = true;
    }
  }
  for (int i = 0; !found && i <= kFineSteps; ++i) {
    const double u = -L + 2 * L * i / kFineSteps;
    if (frame.inside(u, dy)) {
      in = u;
      found = true;
    }
  }
  if (!found) return false;
  double out = -L, inner = in;
  for (int i = 0; i < kHalvings; ++i) {
    const double mid = (out + inner) / 2;
    (frame.inside(mid, dy) ? inner : out) = mid;
  }
  *x0 = (out + inner) / 2;
  inner = in;
  out = L;
  for (int i = 0; i < kHalvings; ++i) {
    const double mid = (inner + out) / 2;
    (frame.inside(mid, dy) ? inner : out) = mid;
  }
  *x1 = (inner + out) / 2;
  return *x1 > *x0;
}

void irisSpans(const Iris& iris, double radius, double xscale, double weight,
               std::vector<float>& spans, double* area) {
  double lo = 0, hi = reachOf(iris, radius) + kHeightSlack, x0, x1;
  for (int i = 0; i < kHalvings; ++i) {
    const double mid = (lo + hi) / 2;
    const bool reached = iris.rowPx(mid, radius, &x0, &x1) || iris.rowPx(-mid, radius, &x0, &x1);
    (reached ? lo : hi) = mid;
  }
  const double E = hi;
  const int n = static_cast<int>(std::ceil(0.5 + E));
  auto sample = [&](int row, double h, double w) {
    if (!iris.rowPx(h, radius, &x0, &x1)) return;
    spans.insert(spans.end(), {static_cast<float>(row), static_cast<float>(x0 * xscale),
                               static_cast<float>(x1 * xscale), static_cast<float>(w)});
    *area += (x1 - x0) * xscale * w;
  };
  for (int i = -n; i <= n; ++i) {
    // A row the iris only partly covers is sampled at four heights, so its
    // spans together give that row's coverage.
    if (E < std::abs(i) + 1) {
      for (const double q : {-0.375, -0.125, 0.125, 0.375}) sample(i, i + q, weight / 4);
    } else {
      sample(i, i, weight);
    }
  }
}

double irisProfile(const Iris& iris, std::vector<float>& profile) {
  profile.assign(2 * kProfileRows, 0.0f);
  double largest = 0, x0, x1;
  for (int k = 0; k < kProfileRows; ++k) {
    const double v = static_cast<double>(k) / kProfileHalf - 1;
    if (!iris.rowPx(v * kProfileScale, kProfileRadius, &x0, &x1)) continue;
    profile[2 * k] = static_cast<float>(x0 / kProfileScale);
    profile[2 * k + 1] = static_cast<float>(x1 / kProfileScale);
    largest = std::max(largest, std::abs(v));
  }
  return largest;
}

namespace {
bool turnsIntoItself(const Iris& iris) {
  return iris.blades % 2 == 0 || iris.roundness >= 1;
}
}  // namespace

void turnSpansForGather(const Iris& iris, std::vector<float>& spans) {
  if (turnsIntoItself(iris)) return;
  for (size_t i = 0; i + 3 < spans.size(); i += 4) {
    const float left = spans[i + 1];
    spans[i] = -spans[i];
    spans[i + 1] = -spans[i + 2];
    spans[i + 2] = -left;
  }
}

void turnProfileForGather(const Iris& iris, std::vector<float>& profile) {
  if (turnsIntoItself(iris) || profile.size() != 2 * size_t{kProfileRows}) return;
  // Row k sits at v = k / 128 - 1, so row 256 - k is its mirror image.
  const std::vector<float> was = profile;
  for (size_t k = 0; k < size_t{kProfileRows}; ++k) {
    const size_t m = size_t{kProfileRows} - 1 - k;
    profile[2 * k] = -was[2 * m + 1];
    profile[2 * k + 1] = -was[2 * m];
  }
}

}  // namespace hz
