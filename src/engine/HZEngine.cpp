// Rectangles, the layer frame rule, the identity test and render dispatch, with
// the buffer helpers the renderers share.
#include "HZEngine.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace hz {

namespace {

// One hz_copy launch over dst's size; the window (when mode is 1) is in source pixels.
bool launchCopy(Backend& backend, Buf& dst, const Rect& dstRect, const Buf& src,
                const Rect& srcRect, const Rect* window) {
  // Both rectangles share one coordinate space, so their corner difference turns a destination
  // pixel into a source pixel. With dstRect.left 10 and srcRect.left 4 the offset is 6:
  // destination column 0 is column 10 of that space, source column 6.
  HZParams p;
  initParams(p, &dst, &src, nullptr);
  CopyArgs::setOffset(p, static_cast<int32_t>(int64_t{dstRect.left} - srcRect.left),
                      static_cast<int32_t>(int64_t{dstRect.top} - srcRect.top));
  if (window) CopyArgs::setClampWindow(p, window->left, window->top, window->right, window->bottom);
  return backend.launch(KernelId::Copy, &dst, &src, nullptr, nullptr, p, dst.w, dst.h, 2.0);
}

}  // namespace

Rect intersect(const Rect& a, const Rect& b) {
  const Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
  // Rectangles that don't overlap would give crossed edges here; they become the default Rect
  // instead.
  return isEmpty(r) ? Rect{} : r;
}

Rect grow(const Rect& r, int left, int top, int right, int bottom) {
  // An empty rectangle must stay empty, since margins could otherwise turn it into a real area.
  // The sums below run in 64 bits so they can't wrap before clampCoord.
  if (isEmpty(r)) return r;
  return Rect{clampCoord(int64_t{r.left} - left), clampCoord(int64_t{r.top} - top),
              clampCoord(int64_t{r.right} + right), clampCoord(int64_t{r.bottom} + bottom)};
}

Rect layerFrame(const Geometry& geometry, int width, int height) {
  auto extent = [](int n, double scale) {
    // The small subtraction absorbs rounding noise: a product of 640.0000000001 gives 640, not
    // 641, while 640.2 still gives 641. The clamp then keeps at least one pixel.
    const double v = std::ceil(n * scale - 1e-6);
    return static_cast<int32_t>(std::clamp(v, 1.0, static_cast<double>(kCoordLimit)));
  };
  return Rect{0, 0, extent(width, geometry.scaleX), extent(height, geometry.scaleY)};
}

double aspectOf(const Geometry& geometry) {
  // A zero, negative or NaN aspect counts as square pixels, which also protects the division in
  // lengthScale.
  return geometry.pixelAspect > 0.000001 ? geometry.pixelAspect : 1.0;
}

void deletePreData(void* data) {
  delete static_cast<PreData*>(data);
}

double lengthScale(const Geometry& g) {
  // The horizontal scale is compared with the pixel aspect taken out: scaleX 2 with aspect 2 and
  // scaleY 1 gives 1.
  return std::max(g.scaleY, g.scaleX / aspectOf(g));
}

int workingFrames(const Settings& s, bool tracked) {
  // Pyramids of three frames, the flow's fields and the reconstruction's tiles.
  constexpr int kTracked = 20;
  if (tracked) return kTracked;
  const BlurKind* kind = blurKind(s.type);
  return kind ? kind->workingFrames : 0;  // no kind: a copy
}

const BlurKind* blurKind(BlurType type) {
  // By BlurType value, one line per type.
  static constexpr const BlurKind* kKinds[] = {
      &kVectorKind, &kGaussianKind, &kLensKind, &kBoxKind, &kRadialKind, &kDirectionalKind,
  };
  // Stops the build if the table's size and the last type's value part ways. It can't detect
  // entries in the wrong order.
  static_assert(std::size(kKinds) == static_cast<size_t>(BlurType::Motion));
  return isBlurType(type) ? kKinds[static_cast<int>(type) - 1] : nullptr;
}

bool isIdentity(const Settings& s, const Geometry& g) {
  const BlurKind* kind = blurKind(s.type);
  // A type without a kind counts as identity; render relies on this when it dereferences the kind
  // without a check.
  return !kind || kind->isIdentity(s, g);
}

bool copyInto(Backend& backend, Buf& dst, const Rect& dstRect, const Buf& src,
              const Rect& srcRect) {
  return launchCopy(backend, dst, dstRect, src, srcRect, nullptr);
}

bool copyClamped(Backend& backend, Buf& dst, const Rect& dstRect, const Buf& src,
                 const Rect& srcRect, const Rect& clampRect) {
  const Rect i = intersect(srcRect, clampRect);
  if (isEmpty(i)) return launchCopy(backend, dst, dstRect, src, srcRect, nullptr);
  // The window moves from shared coordinates to source pixels: srcRect from 10 to 110 and
  // clampRect from 30 to 200 meet in 30 to 110, giving 20 to 100.
  const Rect window{i.left - srcRect.left, i.top - srcRect.top, i.right - srcRect.left,
                    i.bottom - srcRect.top};
  return launchCopy(backend, dst, dstRect, src, srcRect, &window);
}

// The list holds addresses, so the buffers and the backend must outlive the guard, and a listed
// Buf must not move.
BufGuard::~BufGuard() {
  for (Buf* b : bufs) backend.release(*b);
}

bool BufGuard::make(Buf& b, int w, int h) {
  bufs.reserve(bufs.size() + 1);  // so a full list cannot leave b allocated and unlisted
  if (!backend.alloc(b, std::max(w, 1), std::max(h, 1))) return false;
  bufs.push_back(&b);
  return true;
}

void BufGuard::drop(Buf& b) {
  // Matched by address. Erasing the entry keeps the destructor from releasing the buffer again,
  // and a second drop does nothing.
  const auto it = std::find(bufs.begin(), bufs.end(), &b);
  if (it == bufs.end()) return;
  backend.release(b);
  bufs.erase(it);
}

// Returns scale and offset per axis, x first, taking a position on the working grid (in grid
// pixels) to one in the map's buffer.
std::array<float, 4> mapXform(const Rect& grid, int factor, const Rect& layer, const Source& map,
                              const Rect& mapFrame, bool stretch) {
  double dx = 1, dy = 1, ex, ey;
  if (stretch) {
    if (width(layer) > 0) dx = static_cast<double>(width(mapFrame)) / width(layer);
    if (height(layer) > 0) dy = static_cast<double>(height(mapFrame)) / height(layer);
    // Chosen so that the layer's left edge lands on the map frame's left edge.
    ex = mapFrame.left - dx * layer.left;
    ey = mapFrame.top - dy * layer.top;
  } else {
    // Unstretched, the centres coincide: a layer from 0 to 100 and a map from 0 to 40 give -30, so
    // layer position 50 reads map position 20.
    ex = static_cast<double>((int64_t{mapFrame.left} + mapFrame.right) -
                             (int64_t{layer.left} + layer.right)) /
         2;
    ey = static_cast<double>((int64_t{mapFrame.top} + mapFrame.bottom) -
                             (int64_t{layer.top} + layer.bottom)) /
         2;
  }
  const double sx = dx * factor, sy = dy * factor;
  // The grid's origin is in working pixels, hence the multiplication by sx, which includes factor.
  // Subtracting the map rectangle's corner makes the result relative to its buffer.
  const double ox = grid.left * sx + ex - map.rect.left;
  const double oy = grid.top * sy + ey - map.rect.top;
  return {static_cast<float>(sx), static_cast<float>(ox), static_cast<float>(sy),
          static_cast<float>(oy)};
}

bool render(Backend& backend, const Settings& settings, const Geometry& geometry,
            const Source& source, const Rect& inRect, const Rect& layerRect, const Source* map,
            const Rect& outRect, Buf& out, std::string* error) {
  if (isEmpty(outRect)) return failWith(error, "empty output");
  // Sizes are checked before the narrowing casts to int. From here on out is allocated: on success
  // it stays with the caller, on failure it is released below.
  if (width(outRect) > INT32_MAX || height(outRect) > INT32_MAX ||
      !backend.alloc(out, static_cast<int>(width(outRect)), static_cast<int>(height(outRect))))
    return failWith(error, "out of memory (output)");

  bool ok;
  if (!source.buf || !source.buf->data || isEmpty(source.rect)) {
    HZParams p;
    initParams(p, &out, nullptr, nullptr);
    ok = backend.launch(KernelId::Clear, &out, nullptr, nullptr, nullptr, p, out.w, out.h, 1.0);
  } else if (isIdentity(settings, geometry)) {
    ok = copyInto(backend, out, outRect, *source.buf, source.rect);
  } else {
    // Not identity: the type is one of the six.
    const Rect mapArea = !map ? Rect{} : !isEmpty(map->bounds) ? map->bounds : map->rect;
    const RenderJob job{source, inRect, layerRect, map, mapArea, outRect, out};
    ok = blurKind(settings.type)->render(backend, settings, geometry, job);
  }
  if (ok) return true;
  backend.release(out);
  return failWith(error, backend.aborted() ? "aborted" : "render failed");
}

}  // namespace hz
