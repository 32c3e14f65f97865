// Feature pyramids of the tracked frames, and layers placed on the working
// rectangle.
#include <algorithm>

#include "HZTrack.h"

namespace hz {

namespace {

constexpr double kFeatCost = 2.0;
constexpr double kHalfCost = 4.0;
constexpr double kCopyCost = 2.0;

// Source pixel of a destination pixel covering rect: its offset along x and y.
int32_t offsetX(const Source& source, const Rect& rect) {
  return static_cast<int32_t>(int64_t{rect.left} - source.rect.left);
}
int32_t offsetY(const Source& source, const Rect& rect) {
  return static_cast<int32_t>(int64_t{rect.top} - source.rect.top);
}

}  // namespace

bool pyramid(Backend& backend, Pool& pool, const Source& source, const Rect& rect, int top,
             std::vector<Buf*>& levels) {
  // A negative top still builds level 0, so the list has a slot for it.
  top = std::max(top, 0);
  levels.assign(static_cast<size_t>(top) + 1, nullptr);
  Buf* base = pool.make(static_cast<int>(width(rect)), static_cast<int>(height(rect)));
  if (!base) return false;
  HZParams p;
  initParams(p, base, source.buf, nullptr);
  FeatArgs::setOffset(p, offsetX(source, rect), offsetY(source, rect));
  if (!backend.launch(KernelId::Feat, base, source.buf, nullptr, nullptr, p, base->w, base->h,
                      kFeatCost))
    return false;
  levels[0] = base;
  for (int i = 0; i < top; ++i) {
    const Buf& fine = *levels[static_cast<size_t>(i)];
    Buf* coarse = pool.make((fine.w + 1) / 2, (fine.h + 1) / 2);
    if (!coarse) return false;
    initParams(p, coarse, &fine, nullptr);
    if (!backend.launch(KernelId::Half, coarse, &fine, nullptr, nullptr, p, coarse->w, coarse->h,
                        kHalfCost))
      return false;
    levels[static_cast<size_t>(i) + 1] = coarse;
  }
  return true;
}

bool placeOn(Backend& backend, Pool& pool, const Source& source, const Rect& rect, Buf*& out) {
  out = pool.make(static_cast<int>(width(rect)), static_cast<int>(height(rect)));
  if (!out) return false;
  HZParams p;
  initParams(p, out, source.buf, nullptr);
  CopyArgs::setOffset(p, offsetX(source, rect), offsetY(source, rect));
  return backend.launch(KernelId::Copy, out, source.buf, nullptr, nullptr, p, out->w, out->h,
                        kCopyCost);
}

}  // namespace hz
