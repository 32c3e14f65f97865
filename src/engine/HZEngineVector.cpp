// Vector blur: the reach region planning combines, and the renderer: the input
// copy, the scalar map (from a map layer or the input), its softening, the smear
// along the field and the copy into the output.
#include <algorithm>
#include <climits>
#include <cmath>
#include <numbers>

#include "HZEngine.h"

namespace hz {

namespace {

// Map Softness is 2.4 standard deviations.
constexpr double kSoftnessToSigma = 0.4166666666666667;
// Ridge Smoothness is in 1/512 steps of the gradient.
constexpr double kRidgeUnit = 0.001953125;
// Beyond this displacement (render pixels) every sample lies outside any buffer.
constexpr double kMaxDisplacement = 1e8;
constexpr int kMaxSampleSteps = 511;
constexpr int kModes = 5;
// Below this |Amount| the blur leaves the image as it is.
constexpr double kMinAmount = 0.0001;

// The two render-pixel scales of every length: x divided by the pixel aspect.
struct Scales {
  double x, y;
};
Scales scalesOf(const Geometry& g) {
  return Scales{g.scaleX / aspectOf(g), g.scaleY};
}

// How far the smear reaches along one axis, with 2 pixels for the bilinear
// taps and the gradient's neighbours.
int32_t smearReach(double amount, double scale) {
  const double h = std::abs(amount) * scale;
  if (!(h > 0)) return 2;  // not a number reaches as little as none
  if (h > kMaxDisplacement) return static_cast<int32_t>(kMaxDisplacement) + 2;
  return static_cast<int32_t>(std::ceil(h - 1e-9)) + 2;
}

// The softening passes, horizontal ones first; sigma is per axis in render pixels.
std::vector<AxisPass> softnessPasses(const Settings& s, const Scales& k) {
  const double sigma = nonNegative(s.mapSoftness) * kSoftnessToSigma;
  std::vector<AxisPass> passes;
  planGaussAxis(sigma * k.x, true, passes);
  planGaussAxis(sigma * k.y, false, passes);
  return passes;
}

// Equal margins left and right (x) and top and bottom (y), each at most INT32_MAX.
Margins symmetric(int64_t x, int64_t y) {
  const int32_t mx = static_cast<int32_t>(std::min<int64_t>(x, INT32_MAX));
  const int32_t my = static_cast<int32_t>(std::min<int64_t>(y, INT32_MAX));
  return Margins{mx, my, mx, my};
}

// Sum of the pass reaches per axis.
Margins passesReach(const std::vector<AxisPass>& passes) {
  int64_t h = 0, v = 0;
  for (const AxisPass& p : passes) (p.horizontal ? h : v) += passReach(p);
  return symmetric(h, v);
}

Rect grownBy(const Rect& r, const Margins& m) {
  return grow(r, m.left, m.top, m.right, m.bottom);
}

int sizeOf(int64_t extent) {
  return static_cast<int>(std::clamp<int64_t>(extent, 0, INT32_MAX));
}

// Samples along the smear: one per render pixel of the longest displacement
// plus one, 2 to 512.
int sampleCount(double amount, const Scales& k) {
  const double c = std::ceil(std::max(k.x, k.y) * std::abs(amount));
  const int steps = c >= kMaxSampleSteps ? kMaxSampleSteps : c >= 1 ? static_cast<int>(c) : 1;
  return steps + 1;
}

// A buffer covering `rect` that is exactly R's size and place.
bool fitsExactly(const Buf* b, const Rect& rect, const Rect& R) {
  return b && b->data && rect == R && b->w == width(R) && b->h == height(R);
}

bool launchScalar(Backend& backend, Buf& dst, const Buf& src, int property, const Rect* window,
                  const std::array<float, 4>& placement) {
  HZParams p;
  initParams(p, &dst, &src, nullptr);
  VecScalarArgs::setProperty(p, property);
  if (window)
    VecScalarArgs::setClampWindow(p, window->left, window->top, window->right, window->bottom);
  VecScalarArgs::setPlacement(p, placement[0], placement[1], placement[2], placement[3]);
  return backend.launch(KernelId::VecScalar, &dst, &src, nullptr, nullptr, p, dst.w, dst.h, 4.0);
}

// The scalar map over M into mapBuf: the property of the map layer stretched
// onto the layer, or of the input copy (covering R) with its edges repeated.
bool buildMap(Backend& backend, BufGuard& guard, Buf& mapBuf, const Rect& M, const Buf& input,
              const Rect& R, const Settings& s, const Rect& layerRect, const Source* map,
              const Rect& mapArea) {
  if (!map) {
    Buf scalar;
    if (!guard.make(scalar, input.w, input.h)) return false;
    const bool ok = launchScalar(backend, scalar, input, s.mapProperty, nullptr, {1, 0, 1, 0}) &&
                    copyClamped(backend, mapBuf, M, scalar, R, R);
    guard.drop(scalar);
    return ok;
  }
  const Rect& at = map->rect;
  const Rect window{static_cast<int32_t>(int64_t{mapArea.left} - at.left),
                    static_cast<int32_t>(int64_t{mapArea.top} - at.top),
                    static_cast<int32_t>(int64_t{mapArea.right} - at.left),
                    static_cast<int32_t>(int64_t{mapArea.bottom} - at.top)};
  return launchScalar(backend, mapBuf, *map->buf, s.mapProperty, &window,
                      mapXform(M, 1, layerRect, *map, mapArea, true));
}

}  // namespace

Margins vectorReach(const Settings& settings, const Geometry& geometry, bool includeSoftness) {
  const Scales k = scalesOf(geometry);
  int64_t rx = smearReach(settings.vectorAmount, k.x), ry = smearReach(settings.vectorAmount, k.y);
  if (includeSoftness) {
    const Margins soft = passesReach(softnessPasses(settings, k));
    rx += 1 + soft.left;
    ry += 1 + soft.top;
  }
  return symmetric(rx, ry);
}

bool vectorIsIdentity(const Settings& settings, const Geometry&) {
  return !(std::abs(settings.vectorAmount) >= kMinAmount);
}

Rect vectorRegionReach(const Settings& settings, const Geometry& geometry, const Rect& r,
                       ReachOf column) {
  // The output reaches as far as the smear; the input read also covers the
  // gradient's neighbours and the softening of a map made from the input.
  if (column == ReachOf::Max) return r;
  return grownBy(r, vectorReach(settings, geometry, column == ReachOf::Input));
}

Rect vectorMapNeeded(const Settings& settings, const Geometry& geometry, const Rect& outRect,
                     const Rect& content, const Rect& layerFrame, const Rect& mapFrame) {
  // The map layer is always stretched onto the layer; 2 map pixels cover the
  // bilinear taps of the placement.
  constexpr int kMapMargin = 2;
  Rect R = intersect(content, grownBy(outRect, vectorReach(settings, geometry, false)));
  R = grownBy(R, passesReach(softnessPasses(settings, scalesOf(geometry))));
  return mapRegion(R, layerFrame, mapFrame, true, kMapMargin);
}

bool renderVector(Backend& backend, const Settings& settings, const Geometry& geometry,
                  const Source& source, const Rect& inRect, const Rect& layerRect,
                  const Source* map, const Rect& mapArea, const Rect& outRect, Buf& out) {
  const Source* layer = map && map->buf && map->buf->data ? map : nullptr;
  // 1. The working rectangle; nothing of the input within reach clears the output.
  const Rect R = intersect(grownBy(outRect, vectorReach(settings, geometry, !layer)), inRect);
  if (isEmpty(R)) {
    HZParams p;
    initParams(p, &out, nullptr, nullptr);
    return backend.launch(KernelId::Clear, &out, nullptr, nullptr, nullptr, p, out.w, out.h, 1.0);
  }

  Buf copy, mapBuf, scratch, result;  // declared before the guard, which releases them
  BufGuard guard(backend);
  static const Buf kNoImage;
  // 2. The input copy over R, transparent where the source has no pixels. A
  // source that covers exactly R is that copy already.
  const Buf* inputBuf = &copy;
  if (fitsExactly(source.buf, source.rect, R)) {
    inputBuf = source.buf;
  } else if (!guard.make(copy, sizeOf(width(R)), sizeOf(height(R))) ||
             !copyInto(backend, copy, R, source.buf ? *source.buf : kNoImage, source.rect)) {
    return false;
  }
  const Buf& input = *inputBuf;

  // 3-4. The softening passes and the map rectangle M they need.
  const Scales k = scalesOf(geometry);
  const std::vector<AxisPass> passes = softnessPasses(settings, k);
  const Rect M = grownBy(R, passesReach(passes));
  if (width(M) > INT32_MAX || height(M) > INT32_MAX) return false;
  if (!guard.make(mapBuf, sizeOf(width(M)), sizeOf(height(M)))) return false;

  // 5. The scalar map over M.
  if (!buildMap(backend, guard, mapBuf, M, input, R, settings, layerRect, layer, mapArea))
    return false;

  // 6. Softening, between the map buffer and a scratch buffer. Beyond M the
  // map continues with M's edge pixels: read as transparent, the softened map
  // would fall off towards M's edge, and where the input's content ends (R cut
  // by inRect) that fall-off reaches the gradient at the content's last pixel
  // and smears it even under a constant map.
  const Buf* finalMap = &mapBuf;
  if (!passes.empty()) {
    if (!guard.make(scratch, mapBuf.w, mapBuf.h)) return false;
    Buf* cur = &mapBuf;
    Buf* next = &scratch;
    for (const AxisPass& pass : passes) {
      if (!runAxis(backend, pass, *next, *cur, LineEdge::Repeat, 0,
                   pass.horizontal ? next->w : next->h))
        return false;
      std::swap(cur, next);
    }
    finalMap = cur;
  }

  // 7. The smear along the field, straight into the output when that covers R.
  const bool direct = fitsExactly(&out, outRect, R);
  if (!direct && !guard.make(result, input.w, input.h)) return false;
  Buf& dst = direct ? out : result;
  const int n = sampleCount(settings.vectorAmount, k);
  const double offset = settings.angleOffset * std::numbers::pi / 180;
  HZParams p;
  initParams(p, &dst, &input, finalMap);
  VectorArgs::setMode(p, std::clamp(settings.vectorMode, 1, kModes));
  VectorArgs::setSamples(p, n);
  VectorArgs::setMapOffset(p, R.left - M.left, R.top - M.top);
  VectorArgs::setAmount(p, static_cast<float>(settings.vectorAmount));
  VectorArgs::setScale(p, static_cast<float>(k.x), static_cast<float>(k.y));
  VectorArgs::setAngleOffset(p, static_cast<float>(std::cos(offset)),
                             static_cast<float>(std::sin(offset)));
  VectorArgs::setRidge(p, static_cast<float>(nonNegative(settings.ridgeSmoothness) * kRidgeUnit));
  if (!backend.launch(KernelId::Vector, &dst, &input, finalMap, nullptr, p, dst.w, dst.h,
                      n * 4.0 + 8))
    return false;

  // 8. Into the output.
  return direct || copyInto(backend, out, outRect, result, R);
}

namespace {

bool renderVectorJob(Backend& backend, const Settings& settings, const Geometry& geometry,
                     const RenderJob& job) {
  return renderVector(backend, settings, geometry, job.source, job.inRect, job.layerRect, job.map,
                      job.mapArea, job.outRect, job.out);
}

}  // namespace

// The field, its softening and the smear's sums.
const BlurKind kVectorKind{&vectorIsIdentity, &vectorRegionReach, &vectorMapNeeded,
                           &renderVectorJob, 5};

}  // namespace hz
