// Region planning: combines the reach of each blur type (defined beside its
// renderer, from the same plan it runs) into the rectangles the host glue asks
// for, and the size limit of the output.
#include <algorithm>
#include <cmath>

#include "HZEngine.h"

namespace hz {

namespace {

// r grown by the reach of the settings' blur type.
Rect reach(const Settings& settings, const Geometry& geometry, const Rect& r, ReachOf column) {
  if (isIdentity(settings, geometry)) return r;  // also every value outside the six types
  // The dereference relies on the check above, which has already returned for a type without a
  // kind.
  return blurKind(settings.type)->reach(settings, geometry, r, column);
}

// One axis of capWorld: [lo, hi) cut to at most d, centred on the sum m / 2.
void capAxis(int32_t& lo, int32_t& hi, int64_t d, int64_t m) {
  // Widened to 64 bits, as the distance between two int32 edges can overflow 32. With d = 29990
  // and m = 1000, [-20000, 21000) starts at 500 - 14995 = -14495 and ends at 15495.
  if (int64_t{hi} - lo <= d) return;
  const int64_t start = std::max<int64_t>(lo, m / 2 - d / 2);
  lo = static_cast<int32_t>(std::clamp(start, int64_t{INT32_MIN}, int64_t{INT32_MAX}));
  hi = static_cast<int32_t>(std::clamp(start + d, int64_t{INT32_MIN}, int64_t{INT32_MAX}));
}

// Longest side allowed at this scale, at least 1: a scale of 0.5 gives 14995, while zero, a
// negative or NaN gives 1. The upper bound is applied before the cast, which is undefined for a
// double too large for int64_t.
int64_t worldLimit(double scale) {
  const double d = std::floor(29990 * scale);
  if (!(d >= 1)) return 1;
  return d > 4 * kCoordLimit ? 4 * kCoordLimit : static_cast<int64_t>(d);
}

}  // namespace

Rect inputNeeded(const Settings& settings, const Geometry& geometry, const Rect& request,
                 const Rect& bounds) {
  if (isEmpty(request)) return request;
  return intersect(reach(settings, geometry, request, ReachOf::Input), bounds);
}

Rect outputOfContent(const Settings& settings, const Geometry& geometry, const Rect& available,
                     const Rect& content) {
  const Rect c = intersect(available, content);
  if (isEmpty(c)) return Rect{};
  // Only the available part spreads, but the limit comes from the whole content, so a partial
  // input can't yield a rectangle outside maxOutput.
  return intersect(reach(settings, geometry, c, ReachOf::Output),
                   maxOutput(settings, geometry, content));
}

Rect maxOutput(const Settings& settings, const Geometry& geometry, const Rect& content) {
  if (isEmpty(content)) return content;
  // The content is the reference, so a cut centres on the content even where the reach is
  // lopsided, as a spin about a distant centre makes it.
  return capWorld(reach(settings, geometry, content, ReachOf::Max), content, geometry);
}

Rect capWorld(const Rect& r, const Rect& ref, const Geometry& geometry) {
  Rect out = r;
  const bool useRef = !isEmpty(ref);
  capAxis(out.left, out.right, worldLimit(geometry.scaleX),
          useRef ? int64_t{ref.left} + ref.right : int64_t{r.left} + r.right);
  capAxis(out.top, out.bottom, worldLimit(geometry.scaleY),
          useRef ? int64_t{ref.top} + ref.bottom : int64_t{r.top} + r.bottom);
  return out;
}

Rect limitWorld(const Rect& r, const Rect& ref, const Geometry& geometry) {
  return capWorld(r, ref, geometry);
}

Rect mapRegion(const Rect& area, const Rect& layerFrame, const Rect& mapFrame, bool stretch,
               int margin) {
  if (isEmpty(area) || isEmpty(mapFrame)) return Rect{};
  auto axis = [&](int32_t aLo, int32_t aHi, int32_t lLo, int32_t lHi, int32_t mLo, int32_t mHi,
                  int32_t& outLo, int32_t& outHi) {
    // Each axis maps v to k * v + o. Stretching layer [0, 100) onto map [0, 200) gives k = 2, so
    // area [10, 20) becomes [20, 40), or [18, 42) with a margin of 2.
    double k = 1, o;
    if (stretch) {
      const int64_t layerSize = int64_t{lHi} - lLo;
      // A layer without size keeps k = 1, which avoids dividing by zero.
      if (layerSize > 0) k = static_cast<double>(int64_t{mHi} - mLo) / layerSize;
      o = mLo - k * lLo;
    } else {
      // Unstretched, the two centres coincide: layer [0, 100) and map [0, 60) give o = -20.
      o = static_cast<double>((int64_t{mLo} + mHi) - (int64_t{lLo} + lHi)) / 2;
    }
    constexpr auto kLimit = static_cast<double>(kCoordLimit);
    const double lo = std::floor(std::max(k * aLo + o, -kLimit)) - margin;
    const double hi = std::ceil(std::min(k * aHi + o, kLimit)) + margin;
    outLo = static_cast<int32_t>(std::max<double>(lo, mLo));
    outHi = static_cast<int32_t>(std::min<double>(hi, mHi));
  };
  Rect r;
  axis(area.left, area.right, layerFrame.left, layerFrame.right, mapFrame.left, mapFrame.right,
       r.left, r.right);
  axis(area.top, area.bottom, layerFrame.top, layerFrame.bottom, mapFrame.top, mapFrame.bottom,
       r.top, r.bottom);
  // An area wholly beside the map comes out of the clipping with crossed bounds; it's returned as
  // the plain empty rectangle.
  return isEmpty(r) ? Rect{} : r;
}

Rect mapNeeded(const Settings& settings, const Geometry& geometry, const Rect& outRect,
               const Rect& content, const Rect& layerFrame, const Rect& mapFrame) {
  if (isEmpty(outRect) || isEmpty(mapFrame)) return Rect{};
  const BlurKind* kind = blurKind(settings.type);
  // Kinds that read no map, such as the radial one, leave this hook null.
  if (!kind || !kind->mapNeeded) return Rect{};
  return kind->mapNeeded(settings, geometry, outRect, content, layerFrame, mapFrame);
}

}  // namespace hz
