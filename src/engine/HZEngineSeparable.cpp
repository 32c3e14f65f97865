// The separable pass runner shared by the Gaussian and the Box blur: the working
// rectangle, the fill at the reduced size, the passes between two buffers and
// the way back into the output; with the resampling and linear-light steps.
#include <algorithm>
#include <climits>
#include <cmath>

#include "HZEngine.h"

namespace hz {

namespace {

bool fits32(int64_t v) {
  return v >= INT32_MIN && v <= INT32_MAX;
}
int32_t saturate32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - (a % b != 0 && a < 0);
}
int64_t ceilDiv(int64_t a, int64_t b) {
  return -floorDiv(-a, b);
}

// The rectangle on the grid reduced by g that covers r; an empty r is kept.
Rect reduced(const Rect& r, int g) {
  if (isEmpty(r) || g == 1) return r;
  return Rect{static_cast<int32_t>(floorDiv(r.left, g)), static_cast<int32_t>(floorDiv(r.top, g)),
              static_cast<int32_t>(ceilDiv(r.right, g)),
              static_cast<int32_t>(ceilDiv(r.bottom, g))};
}

Rect grownBy(const Rect& r, int64_t mh, int64_t mv) {
  if (isEmpty(r)) return r;
  return Rect{clampCoord(r.left - mh), clampCoord(r.top - mv), clampCoord(r.right + mh),
              clampCoord(r.bottom + mv)};
}

bool clearAll(Backend& backend, Buf& buf) {
  HZParams p;
  initParams(p, &buf, nullptr, nullptr);
  return backend.launch(KernelId::Clear, &buf, nullptr, nullptr, nullptr, p, buf.w, buf.h, 1.0);
}

// Fills a (covering W on the reduced grid) with the input, repeating the input's
// edge pixels outwards for SepEdge::Repeat; `part` holds the reduced input then.
bool fillWork(Backend& backend, BufGuard& guard, Buf& a, Buf& part, const Rect& W, const Rect& I,
              int g, SepEdge edge, const Source& source, const Rect& inRect) {
  static const Buf kNoImage;
  const Buf& image = source.buf ? *source.buf : kNoImage;
  if (edge != SepEdge::Repeat) {
    if (g == 1) return copyInto(backend, a, W, image, source.rect);
    // Renormalised edges: a block the content only partly covers averages the
    // content alone, else the box passes would treat it as fully inside and
    // darken the border (a flat layer would come out dimmed).
    return reduceInto(backend, a, W, g, source, edge == SepEdge::Renormalise, inRect);
  }
  if (g == 1) return copyClamped(backend, a, W, image, source.rect, intersect(inRect, source.rect));
  const Rect sr = reduced(source.rect, g);
  Rect c = intersect(intersect(W, I), sr);
  if (isEmpty(c)) c = intersect(I, sr);
  return guard.make(part, static_cast<int>(width(c)), static_cast<int>(height(c))) &&
         reduceInto(backend, part, c, g, source, true, inRect) &&
         copyClamped(backend, a, W, part, c, c);
}

// The edge rule of the passes: after a Repeat fill the repeated pixels are in
// the buffer, and the passes then treat the outside as transparent, which the
// working rectangle's margin keeps from the output.
LineEdge passEdgeOf(SepEdge edge) {
  return edge == SepEdge::Renormalise ? LineEdge::Window : LineEdge::Source;
}

// How many of the passes from `first` on are the same box pass along the same
// axis, which the CPU box runners then run in one launch, a row or a block of
// columns at a time while it is cached (each run reads the last one's output,
// as separate launches would).
int equalRuns(const Backend& backend, const std::vector<AxisPass>& passes, size_t first) {
  const AxisPass& pass = passes[first];
  if (backend.gpu() || pass.conv) return 1;
  size_t last = first + 1;
  while (last < passes.size() && passes[last].horizontal == pass.horizontal && !passes[last].conv &&
         passes[last].radius == pass.radius && passes[last].frac == pass.frac)
    ++last;
  return static_cast<int>(last - first);
}

}  // namespace

void splitRadius(double m, AxisPass& pass) {
  pass.radius = static_cast<int32_t>(std::floor(m));
  pass.frac = static_cast<float>(m - std::floor(m));
  if (pass.frac < 0.0001f) pass.frac = 0;
  if (pass.frac >= 1.0f) {  // m just below an integer rounds up to a whole pixel
    pass.radius += 1;
    pass.frac = 0;
  }
}

Rect sepReach(const SepPlan& plan, bool repeatEdges, const Rect& r, ReachOf column) {
  if (column == ReachOf::Max && repeatEdges) return r;
  return grow(r, plan.pad.left, plan.pad.top, plan.pad.right, plan.pad.bottom);
}

bool reduceInto(Backend& backend, Buf& dst, const Rect& dstRect, int factor, const Source& source,
                bool clamp, const Rect& clampRect) {
  HZParams p;
  initParams(p, &dst, source.buf, nullptr);
  const int64_t dx = int64_t{factor} * dstRect.left - source.rect.left;
  const int64_t dy = int64_t{factor} * dstRect.top - source.rect.top;
  if (!fits32(dx) || !fits32(dy)) return false;
  DownArgs::setFactor(p, factor);
  DownArgs::setOffset(p, static_cast<int32_t>(dx), static_cast<int32_t>(dy));
  if (clamp)
    DownArgs::setAverageWindow(p, saturate32(int64_t{clampRect.left} - source.rect.left),
                               saturate32(int64_t{clampRect.top} - source.rect.top),
                               saturate32(int64_t{clampRect.right} - source.rect.left),
                               saturate32(int64_t{clampRect.bottom} - source.rect.top));
  return backend.launch(KernelId::Down, &dst, source.buf, nullptr, nullptr, p, dst.w, dst.h,
                        static_cast<double>(factor) * factor);
}

bool enlargeInto(Backend& backend, Buf& dst, const Rect& dstRect, const Buf& src,
                 const Rect& srcRect, int factor) {
  HZParams p;
  initParams(p, &dst, &src, nullptr);
  UpArgs::setScale(p, 1.0f / static_cast<float>(factor));
  UpArgs::setOffset(p, static_cast<float>(int64_t{dstRect.left} - int64_t{factor} * srcRect.left),
                    static_cast<float>(int64_t{dstRect.top} - int64_t{factor} * srcRect.top));
  return backend.launch(KernelId::Up, &dst, &src, nullptr, nullptr, p, dst.w, dst.h, 4.0);
}

bool linearLight(Backend& backend, Buf& buf, bool toLinear) {
  HZParams p;
  initParams(p, &buf, &buf, nullptr);
  LightArgs::setFlags(p, kFlagLinear | kFlagSrgb);
  return backend.launch(toLinear ? KernelId::LensPrep : KernelId::LensFinish, &buf, &buf, nullptr,
                        nullptr, p, buf.w, buf.h, 2.0);
}

bool runAxis(Backend& backend, const AxisPass& pass, Buf& dst, const Buf& src, LineEdge edge,
             int lo, int hi, int runs) {
  HZParams p;
  initParams(p, &dst, &src, nullptr);
  LineArgs::setLine(p, edge, pass.radius, lo, hi);
  BoxArgs::setRuns(p, runs);
  if (pass.conv) {
    if (!ConvArgs::setTaps(p, pass.taps.data(), pass.taps.size())) return false;
    return backend.launch(pass.horizontal ? KernelId::ConvRows : KernelId::ConvCols, &dst, &src,
                          nullptr, nullptr, p, dst.w, dst.h, 2.0 * pass.radius + 1);
  }
  BoxArgs::setFrac(p, pass.frac);
  const int64_t length = pass.horizontal ? dst.w : dst.h;
  int64_t span = length;
  if (backend.gpu()) {
    const int64_t r8 = 8 * int64_t{pass.radius};
    span = std::min<int64_t>(length, r8 >= 256 ? r8 + 4 : 256);
  }
  span = std::max<int64_t>(span, 1);
  const int64_t segments = (length + span - 1) / span;
  BoxArgs::setSpan(p, static_cast<int32_t>(span));
  const double cost = 4.0 * span + 2.0 * pass.radius + 1;
  if (pass.horizontal)
    return backend.launch(KernelId::BoxRows, &dst, &src, nullptr, nullptr, p,
                          static_cast<int>(segments), dst.h, cost);
  p.rowEnd = static_cast<int32_t>(segments);
  return backend.launch(KernelId::BoxCols, &dst, &src, nullptr, nullptr, p, dst.w,
                        static_cast<int>(segments), cost);
}

bool runSeparable(Backend& backend, const SepPlan& plan, SepEdge edge, const Source& source,
                  const Rect& inRect, const Rect& outRect, Buf& out, bool linear) {
  const int g = std::clamp(plan.factor, 1, 64);
  int64_t mh = 0, mv = 0;
  for (const AxisPass& pass : plan.passes)
    (pass.horizontal ? mh : mv) += std::max(passReach(pass), 0);
  mh = std::min<int64_t>(mh, 2 * kCoordLimit);
  mv = std::min<int64_t>(mv, 2 * kCoordLimit);

  const Rect O = reduced(outRect, g), I = reduced(inRect, g);
  Rect W = grownBy(O, mh, mv);
  bool work;
  if (edge != SepEdge::Repeat) {
    W = intersect(W, grownBy(I, mh, mv));
    work = !isEmpty(W);
  } else {
    // Repeated edges fill W wherever it reaches, but never from a distance.
    work = !isEmpty(W) && !isEmpty(intersect(I, O));
  }
  if (!work) return clearAll(backend, out);
  if (width(W) > INT32_MAX || height(W) > INT32_MAX) return false;

  Buf a, b, part;  // declared before the guard, which releases them
  BufGuard guard(backend);
  const int w = static_cast<int>(width(W)), h = static_cast<int>(height(W));
  if (!guard.make(a, w, h) || !guard.make(b, w, h)) return false;
  if (!fillWork(backend, guard, a, part, W, I, g, edge, source, inRect)) return false;
  if (linear && !linearLight(backend, a, true)) return false;

  const LineEdge passEdge = passEdgeOf(edge);
  Buf* cur = &a;
  Buf* next = &b;
  int64_t earlierH = 0, earlierV = 0;
  for (size_t i = 0; i < plan.passes.size();) {
    const AxisPass& pass = plan.passes[i];
    const int runs = equalRuns(backend, plan.passes, i);
    int64_t lo, hi;
    int64_t& earlier = pass.horizontal ? earlierH : earlierV;
    if (pass.horizontal) {
      lo = int64_t{I.left} - W.left;
      hi = int64_t{I.right} - W.left;
    } else {
      lo = int64_t{I.top} - W.top;
      hi = int64_t{I.bottom} - W.top;
    }
    if (edge ==
        SepEdge::Renormalise) {  // each earlier box pass has spread the content by its reach
      lo -= earlier * passReach(pass);
      hi += earlier * passReach(pass);
    }
    earlier += runs;
    if (!runAxis(backend, pass, *next, *cur, passEdge, saturate32(lo), saturate32(hi), runs) ||
        backend.aborted())
      return false;
    // Row runs alternate between the buffers; column runs end in the destination.
    if (!pass.horizontal || runs % 2 == 1) std::swap(cur, next);
    i += static_cast<size_t>(runs);
  }
  if (linear && !linearLight(backend, *cur, false)) return false;
  if (g == 1) return copyInto(backend, out, outRect, *cur, W);
  return enlargeInto(backend, out, outRect, *cur, W, g);
}

Rect separableReach(const SeparableType& type, const Settings& settings, const Geometry& geometry,
                    const Rect& r, ReachOf column) {
  SepPlan plan;
  type.plan(settings, geometry, plan);
  return sepReach(plan, settings.*type.repeatEdges, r, column);
}

bool renderSeparable(const SeparableType& type, Backend& backend, const Settings& settings,
                     const Geometry& geometry, const RenderJob& job) {
  SepPlan plan;
  type.plan(settings, geometry, plan);
  const SepEdge edge = settings.*type.repeatEdges ? type.repeated : SepEdge::Transparent;
  const bool linear = type.linear && settings.*type.linear;
  return runSeparable(backend, plan, edge, job.source, job.inRect, job.outRect, job.out, linear);
}

}  // namespace hz
