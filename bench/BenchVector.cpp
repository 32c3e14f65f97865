// Vector blur rows: Natural from the frame itself and Direction Center from a
// map layer, against a brute-force evaluation of the same sampling: the scalar
// map, its Gaussian softening and the samples along the field computed directly
// per pixel in double precision, in plain loops over rows on every core.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "Bench.h"
#include "Bilinear.h"
#include "BlurSettings.h"

namespace {

using hzbench::Metric;
using hzbench::Op;
using hzbench::Operation;
using hzbench::Side;

// The peer tests only for kDirectionCenter; any other mode value falls to its gradient branch.
enum Mode { kNatural = 1, kDirectionCenter = 4 };

// Shared by both rows: a time of at most 30 frame copies, and at least five times the peer's
// speed.
const std::vector<hzbench::Target> kTargets = {{Metric::FrameCopies, Op::AtMost, 30},
                                               {Metric::Speedup, Op::AtLeast, 5}};

// A frame-sized map whose lightness is an angle: the field turns around the
// frame's centre, so every direction occurs.
std::shared_ptr<hz::Buf> swirlMap(std::string& error) {
  const hz::Buf& f = hzbench::frame();
  std::shared_ptr<hz::Buf> map = hzbench::newBuf(f.w, f.h);
  if (!map) {
    error = "out of memory";
    return nullptr;
  }
  auto row = [&](int y) {
    for (int x = 0; x < map->w; ++x) {
      // The angle as a fraction of a turn, from -0.5 to 0.5. Subtracting the floor on the next
      // line wraps the negative half: straight above the centre gives -0.25, stored as 0.75.
      const double a = std::atan2(y - 0.5 * f.h, x - 0.5 * f.w) / (2 * std::numbers::pi);
      const auto v = static_cast<float>(a - std::floor(a));
      // Equal channels make the lightness come out as v itself, since (v + v) / 2 = v.
      map->data[static_cast<size_t>(y) * map->stride + x] = hz::float4{v, v, v, 1};
    }
  };
  if (!hzbench::parallelFor(map->h, row)) {
    error = "pool failed";
    return nullptr;
  }
  return map;
}

// The engine through render, as smart render calls it; `withMap` binds the swirl.
Side oursSide(const hz::Settings& settings, bool withMap) {
  // The map is built while the operation is being made, so its cost stays out of the render calls,
  // and the returned lambda shares ownership of it.
  return Side{"hazeloom", [settings, withMap](std::string& error) -> Operation {
                std::shared_ptr<hz::Buf> map;
                if (withMap && !(map = swirlMap(error))) return {};
                return [settings, map](std::string& err) {
                  const hz::Buf& src = hzbench::frame();
                  const hz::Rect r = hzbench::frameRect();
                  const hz::Source layer{map.get(), r, r};
                  hz::CpuBackend backend(hzbench::pool(), nullptr, nullptr);
                  hz::Buf out;
                  const bool ok =
                      hz::render(backend, settings, hz::Geometry{}, hz::Source{&src, r, {}}, r, r,
                                 map ? &layer : nullptr, r, out, &err);
                  // Released whether or not the render succeeded, while the backend is still
                  // alive.
                  backend.release(out);
                  return ok;
                };
              }};
}

// ---------------------------------------------------------------------------
// The brute-force peer, written from the definition.

struct Plane {
  int w, h;
  // Row-major without padding, unlike hz::Buf, whose rows are stride apart.
  std::vector<double> v;
  double at(int x, int y) const {
    // Clamping repeats the edges, so at(-1, y) reads column 0 and callers can step past the border
    // freely.
    return v[static_cast<size_t>(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)];
  }
};

// Midway between the largest and smallest colour channel, alpha ignored: (0.2, 0.5, 0.8) gives
// 0.5.
double lightness(const hz::float4& p) {
  return (std::max({p[0], p[1], p[2]}) + std::min({p[0], p[1], p[2]})) / 2.0;
}

// One Gaussian pass along rows or columns, edges repeated, taps to 3 sigma.
bool gaussPass(const Plane& in, Plane& out, double sigma, bool horizontal) {
  // Sigma must be positive, as it divides the exponent below. A sigma of 6.25 gives 18.75, rounded
  // up to a radius of 19 and 39 weights.
  const int r = std::max(1, static_cast<int>(std::ceil(3 * sigma)));
  std::vector<double> w(2 * r + 1);
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += w[i + r] = std::exp(-0.5 * i * i / (sigma * sigma));
  // The cut tails would otherwise darken the result; with the weights summing to 1 a flat area
  // keeps its value.
  for (double& t : w) t /= sum;
  auto row = [&](int y) {
    for (int x = 0; x < in.w; ++x) {
      double acc = 0;
      for (int i = -r; i <= r; ++i)
        acc += w[i + r] * (horizontal ? in.at(x + i, y) : in.at(x, y + i));
      // The two planes must be distinct and of one size: rows run in parallel and the vertical
      // pass reads rows that other calls handle.
      out.v[static_cast<size_t>(y) * in.w + x] = acc;
    }
  };
  return hzbench::parallelFor(in.h, row);
}

// Builds the map, output and two scratch planes once, then reuses them on each call, so calls of
// one operation must not overlap.
Side bruteSide(const hz::Settings& s, bool withMap) {
  return Side{
      "brute-force", [s, withMap](std::string& error) -> Operation {
        std::shared_ptr<hz::Buf> map;
        if (withMap && !(map = swirlMap(error))) return {};
        const hz::Buf& f = hzbench::frame();
        std::shared_ptr<hz::Buf> out = hzbench::newBuf(f.w, f.h);
        if (!out) {
          error = "out of memory";
          return {};
        }
        const size_t n = static_cast<size_t>(f.w) * f.h;
        auto planes = std::make_shared<std::array<Plane, 2>>(std::array<Plane, 2>{
            Plane{f.w, f.h, std::vector<double>(n)}, Plane{f.w, f.h, std::vector<double>(n)}});
        return [s, map, out, planes](std::string& err) {
          const hz::Buf& src = hzbench::frame();
          // Without a map the frame drives its own blur. Either way the size is the frame's, which
          // the planes rely on.
          const hz::Buf& m = map ? *map : src;
          Plane& a = (*planes)[0];
          Plane& b = (*planes)[1];
          auto scalar = [&](int y) {
            for (int x = 0; x < m.w; ++x)
              a.v[static_cast<size_t>(y) * m.w + x] =
                  lightness(m.data[static_cast<size_t>(y) * m.stride + x]);
          };
          const double sigma = s.mapSoftness / 2.4;
          // The order matters: lightness fills a, the horizontal pass goes from a to b, and the
          // vertical pass returns to a, which the sampling below reads. A failure stops the chain.
          if (!hzbench::parallelFor(m.h, scalar) || !gaussPass(a, b, sigma, true) ||
              !gaussPass(b, a, sigma, false)) {
            err = "pool failed";
            return false;
          }
          const double amount = s.vectorAmount, ridge = s.ridgeSmoothness / 512;
          // About one sample per pixel of the full length, capped at 512: an amount of 20 gives 21
          // samples, 40 gives 41. The count stays the same where the ridge factor shortens the
          // path.
          const int k = static_cast<int>(std::min(std::ceil(std::abs(amount)), 511.0)) + 1;
          auto row = [&](int y) {
            for (int x = 0; x < src.w; ++x) {
              double dx, dy, length = amount;
              if (s.vectorMode == kDirectionCenter) {
                // The softened lightness is a fraction of a turn, clockwise from up with y growing
                // downwards: 0 gives (0, -1) and 0.25 gives (1, 0).
                const double t = a.at(x, y) * 2 * std::numbers::pi;
                dx = std::sin(t);
                dy = -std::cos(t);
              } else {
                const double gx = (a.at(x + 1, y) - a.at(x - 1, y)) / 2;
                const double gy = (a.at(x, y + 1) - a.at(x, y - 1)) / 2;
                const double g = std::hypot(gx, gy);
                // A flat spot has no direction. Zero here avoids dividing by nothing and puts all
                // its samples on the pixel itself.
                dx = g > 1e-12 ? gx / g : 0;
                dy = g > 1e-12 ? gy / g : 0;
                // Weak gradients blur less: half the ridge value gives half the length, and the
                // full length is reached at the ridge. The 1e-7 floor keeps a zero ridge from
                // dividing by zero.
                length *= std::min(g / std::max(ridge, 1e-7), 1.0);
              }
              const bool centred = s.vectorMode == kDirectionCenter;
              double acc[4] = {0, 0, 0, 0};
              for (int i = 0; i < k; ++i) {
                const double t = static_cast<double>(i) / (k - 1);
                // Centred paths run from -0.5 to 0.5, so a length of 40 spans -20 to 20 pixels;
                // otherwise the path starts at the pixel and runs the whole length against the
                // gradient.
                const double sh = centred ? t - 0.5 : -t;
                const auto v =
                    hztest::bilinearZero(src, x + sh * length * dx, y + sh * length * dy);
                for (int c = 0; c < 4; ++c) acc[c] += v[c];
              }
              hz::float4& o = out->data[static_cast<size_t>(y) * out->stride + x];
              // A plain mean: the samples weigh the same, and alpha is averaged like the colours.
              for (int c = 0; c < 4; ++c) o[c] = static_cast<float>(acc[c] / k);
            }
          };
          if (hzbench::parallelFor(src.h, row)) return true;
          err = "pool failed";
          return false;
        };
      }};
}

// These settings and kTargets must stay above the rows, because namespace-scope objects in a file
// are initialised in order of declaration and the rows copy them.
const hz::Settings kNatural20 = hztest::vectorSettings(kNatural, 20, 15);
const hz::Settings kCenter40 = hztest::vectorSettings(kDirectionCenter, 40, 15);

[[maybe_unused]] const bool kSelfRow = hzbench::add(
    {"vector_natural20_self", oursSide(kNatural20, false), bruteSide(kNatural20, false), kTargets});
// Both sides take the same flag and make their own swirl with the same function, so they blur
// along the same field.
[[maybe_unused]] const bool kMapRow = hzbench::add(
    {"vector_center40_map", oursSide(kCenter40, true), bruteSide(kCenter40, true), kTargets});

}  // namespace
