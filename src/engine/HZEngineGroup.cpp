// Grouped line passes: a sample count factored into passes of at most 32 taps
// whose spacings multiply, so that the passes together visit every one of the
// evenly spaced parameter values once; and the runner of such passes.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "HZEngine.h"

namespace hz {

namespace {

// The factor taken while the remaining count does not fit one pass.
constexpr int64_t kSplitFactor = 16;

bool clearAll(Backend& backend, Buf& buf) {
  HZParams p;
  initParams(p, &buf, nullptr, nullptr);
  return backend.launch(KernelId::Clear, &buf, nullptr, nullptr, nullptr, p, buf.w, buf.h, 1.0);
}

// Rotate and Scale passes in the working area's own pixels (the frame, its
// corner at 0, 0). A pass's tap sends the pixel centred at p to the sample at
// c - 0.5 + m (p - c) (pixel-index coordinates), m the tap's matrix.
struct Frame {
  double cx, cy;  // the centre, as the kernel holds it
  float aspect;
  Rect whole;
  // Slack for the kernel's single precision: far above its rounding.
  double slack;
};

struct Matrix {
  double m00, m01, m10, m11;
};

Matrix matrixOf(GroupMode mode, const float* tap, float aspect) {
  const double a = tap[0], b = tap[1];
  if (mode == GroupMode::Rotate) return Matrix{a, -b / aspect, b * aspect, a};
  return Matrix{a, 0, 0, a};
}

// Bounds of mapped points, opened to the whole frame by anything not finite.
struct Bounds {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  void add(double x, double y) {
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  }
  // The pixels [floor(x0 - slack) - grow, floor(x1 + slack) + 1 + grow) and
  // likewise in y, within the frame.
  Rect pixels(const Frame& f, int grow) const {
    const double lim = static_cast<double>(kCoordLimit);
    auto low = [&](double v) { return std::floor(std::max(v - f.slack, -lim)) - grow; };
    auto high = [&](double v) { return std::floor(std::min(v + f.slack, lim)) + 1 + grow; };
    if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1)))
      return f.whole;
    return intersect(f.whole, Rect{static_cast<int32_t>(low(x0)), static_cast<int32_t>(low(y0)),
                                   static_cast<int32_t>(high(x1)), static_cast<int32_t>(high(y1))});
  }
};

// The pixels a pass reads to produce the pixels of r: each tap's samples of
// r's corner pixels and both neighbours of every sample.
Rect readBy(const GroupPass& pass, const Rect& r, const Frame& f) {
  if (isEmpty(r)) return r;
  Bounds b;
  const double xs[2] = {r.left + 0.5, r.right - 0.5}, ys[2] = {r.top + 0.5, r.bottom - 0.5};
  for (size_t t = 0; t + kGroupTapFloats <= pass.taps.size(); t += kGroupTapFloats) {
    const Matrix m = matrixOf(pass.mode, &pass.taps[t], f.aspect);
    for (double x : xs)
      for (double y : ys) {
        const double dx = x - f.cx, dy = y - f.cy;
        b.add(f.cx - 0.5 + m.m00 * dx + m.m01 * dy, f.cy - 0.5 + m.m10 * dx + m.m11 * dy);
      }
  }
  return b.pixels(f, 1);
}

// The pixels of a pass's result that can differ from transparent when only
// the pixels of r of its source do: those with a tap whose sample has a
// neighbour in r, that is a sample in [left - 1, right) x [top - 1, bottom).
Rect reachedFrom(const GroupPass& pass, const Rect& r, const Frame& f) {
  if (isEmpty(r)) return r;
  Bounds b;
  const double xs[2] = {r.left - 1.0, double(r.right)}, ys[2] = {r.top - 1.0, double(r.bottom)};
  for (size_t t = 0; t + kGroupTapFloats <= pass.taps.size(); t += kGroupTapFloats) {
    const Matrix m = matrixOf(pass.mode, &pass.taps[t], f.aspect);
    const double det = m.m00 * m.m11 - m.m01 * m.m10;
    if (!(std::abs(det) > 0)) return f.whole;
    for (double x : xs)
      for (double y : ys) {
        // The pixel whose centre p maps onto the sample: p - c = m^-1 (s + 0.5 - c).
        const double sx = x + 0.5 - f.cx, sy = y + 0.5 - f.cy;
        b.add(f.cx - 0.5 + (m.m11 * sx - m.m01 * sy) / det,
              f.cy - 0.5 + (m.m00 * sy - m.m10 * sx) / det);
      }
  }
  return b.pixels(f, 0);
}

Rect moved(const Rect& r, int64_t dx, int64_t dy) {
  if (isEmpty(r)) return r;
  return Rect{static_cast<int32_t>(r.left + dx), static_cast<int32_t>(r.top + dy),
              static_cast<int32_t>(r.right + dx), static_cast<int32_t>(r.bottom + dy)};
}

// Rotate and Scale passes over the working area, each pass holding only the
// part of its result that both can differ from transparent (what the source
// reaches through the passes so far) and is read on the way to outRect (what
// the later passes need): every pixel the passes read is then stored or
// transparent, so the result is the whole area's, at a cost that follows the
// output instead of the area. The last pass writes into out when out is all
// it stores.
bool runBounded(Backend& backend, const std::vector<GroupPass>& passes, const Source& source,
                const Rect& work, const Rect& outRect, Buf& out, float cx, float cy, float aspect) {
  // The area is the frame of every position: one no buffer could hold fails,
  // as a render holding all of it would.
  if (!bufferFits(width(work), height(work))) return false;
  const auto centreX = static_cast<float>(static_cast<double>(cx) - work.left);
  const auto centreY = static_cast<float>(static_cast<double>(cy) - work.top);
  const Rect whole{0, 0, static_cast<int32_t>(width(work)), static_cast<int32_t>(height(work))};
  constexpr double kRelativeSlack = 1e-5;
  const Frame f{centreX, centreY, aspect, whole,
                1 + kRelativeSlack * (std::abs(double(centreX)) + std::abs(double(centreY)) +
                                      double(whole.right) + double(whole.bottom))};
  const size_t count = passes.size();
  std::vector<Rect> reach(count + 1), kept(count + 1);
  reach[0] = intersect(moved(source.rect, -work.left, -work.top), whole);
  for (size_t k = 0; k < count; ++k)
    reach[k + 1] = intersect(reachedFrom(passes[k], reach[k], f), whole);
  kept[count] = intersect(moved(outRect, -work.left, -work.top), reach[count]);
  for (size_t k = count; k > 0; --k)
    kept[k - 1] = intersect(readBy(passes[k - 1], kept[k], f), reach[k - 1]);
  for (const Rect& r : kept)
    if (isEmpty(r)) return clearAll(backend, out);

  static const Buf kNoImage;
  const Buf& image = source.buf ? *source.buf : kNoImage;
  const bool intoOut = kept[count] == moved(outRect, -work.left, -work.top);
  std::vector<Buf> bufs(count + 1);  // declared before the guard, which releases them
  BufGuard guard(backend);
  auto make = [&](size_t k) {
    return guard.make(bufs[k], static_cast<int>(width(kept[k])), static_cast<int>(height(kept[k])));
  };
  if (!make(0) ||
      !copyInto(backend, bufs[0], moved(kept[0], work.left, work.top), image, source.rect))
    return false;
  for (size_t k = 0; k < count; ++k) {
    const bool last = k + 1 == count;
    Buf& dst = last && intoOut ? out : bufs[k + 1];
    if (&dst != &out && !make(k + 1)) return false;
    const GroupPass& pass = passes[k];
    HZParams p;
    initParams(p, &dst, &bufs[k], nullptr);
    GroupArgs::setMode(p, pass.mode);
    GroupArgs::setTaps(p, pass.taps.data(), static_cast<int>(pass.taps.size() / kGroupTapFloats));
    GroupArgs::setCentre(p, centreX, centreY);
    GroupArgs::setAspect(p, aspect, 1.0f);
    GroupArgs::setFrame(p, whole.right, whole.bottom, kept[k].left, kept[k].top, kept[k + 1].left,
                        kept[k + 1].top);
    const double cost = 4.0 * GroupArgs::count(p);
    if (!backend.launch(KernelId::Group, &dst, &bufs[k], nullptr, nullptr, p, dst.w, dst.h, cost) ||
        backend.aborted())
      return false;
    guard.drop(bufs[k]);
  }
  if (count > 0 && intoOut) return true;
  return copyInto(backend, out, outRect, bufs[count], moved(kept[count], work.left, work.top));
}

}  // namespace

void planGroupRun(GroupMode mode, double lo, double hi, int samples, std::vector<GroupPass>& passes,
                  bool expWeights) {
  std::vector<int64_t> factors;
  if (samples < 2) {
    factors.push_back(1);
  } else {
    for (int64_t k = samples; k > 1;) {
      const int64_t f = k <= kGroupMaxTaps ? k : kSplitFactor;
      factors.push_back(f);
      k = (k + f - 1) / f;
    }
  }
  double total = 1;
  for (int64_t f : factors) total *= static_cast<double>(f);
  double step = total >= 2 ? (hi - lo) / (total - 1) : 0;

  for (size_t i = 0; i < factors.size(); ++i) {
    const int64_t n = factors[i];
    // The last pass carries the range's start; the others spread around 0.
    const double start = i + 1 == factors.size() ? lo : 0;
    std::vector<double> raw(static_cast<size_t>(n));
    double sum = 0;
    for (int64_t j = 0; j < n; ++j) {
      raw[static_cast<size_t>(j)] = expWeights ? std::exp(static_cast<double>(j) * step) : 1.0;
      sum += raw[static_cast<size_t>(j)];
    }
    GroupPass pass;
    pass.mode = mode;
    pass.taps.reserve(static_cast<size_t>(n) * kGroupTapFloats);
    for (int64_t j = 0; j < n; ++j) {
      const double v = start + static_cast<double>(j) * step;
      const auto w = static_cast<float>(raw[static_cast<size_t>(j)] / sum);
      switch (mode) {
        case GroupMode::Scale:
          pass.taps.insert(pass.taps.end(), {static_cast<float>(std::exp(v)), 0.0f, w});
          break;
        case GroupMode::Rotate:
          pass.taps.insert(pass.taps.end(),
                           {static_cast<float>(std::cos(v)), static_cast<float>(std::sin(v)), w});
          break;
        default: pass.taps.insert(pass.taps.end(), {static_cast<float>(v), 0.0f, w}); break;
      }
    }
    passes.push_back(std::move(pass));
    step *= static_cast<double>(n);
  }
}

bool runGroupPasses(Backend& backend, const std::vector<GroupPass>& passes, const Source& source,
                    const Rect& work, const Rect& outRect, Buf& out, float cx, float cy,
                    float aspect) {
  if (isEmpty(work)) return clearAll(backend, out);
  if (!passes.empty() && passes.front().mode != GroupMode::Shift)
    return runBounded(backend, passes, source, work, outRect, out, cx, cy, aspect);
  static const Buf kNoImage;
  const Buf& image = source.buf ? *source.buf : kNoImage;
  Buf a, b;  // declared before the guard, which releases them
  BufGuard guard(backend);
  if (!guard.make(a, static_cast<int>(width(work)), static_cast<int>(height(work))) ||
      !guard.make(b, static_cast<int>(width(work)), static_cast<int>(height(work))) ||
      !copyInto(backend, a, work, image, source.rect))
    return false;
  Buf* current = &a;
  Buf* next = &b;
  const auto centreX = static_cast<float>(static_cast<double>(cx) - work.left);
  const auto centreY = static_cast<float>(static_cast<double>(cy) - work.top);
  for (const GroupPass& pass : passes) {
    HZParams p;
    initParams(p, next, current, nullptr);
    GroupArgs::setMode(p, pass.mode);
    GroupArgs::setTaps(p, pass.taps.data(), static_cast<int>(pass.taps.size() / kGroupTapFloats));
    GroupArgs::setCentre(p, centreX, centreY);
    GroupArgs::setAspect(p, aspect, 1.0f);
    const double cost = 4.0 * GroupArgs::count(p);
    if (!backend.launch(KernelId::Group, next, current, nullptr, nullptr, p, next->w, next->h,
                        cost) ||
        backend.aborted())
      return false;
    std::swap(current, next);
  }
  return copyInto(backend, out, outRect, *current, work);
}

}  // namespace hz
