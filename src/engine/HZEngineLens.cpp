// Camera lens blur: the plan (iris, radius, working factor, margins), its
// reach for region planning, and the renderer: reduce, prepare, running sums,
// gather over the iris (fixed, or per pixel from the blur map), finish, enlarge.
#include <algorithm>
#include <cmath>

#include "HZEngine.h"

namespace hz {

namespace {

// The working factor keeps the iris's extent within this many working pixels.
constexpr double kMaxWorkingExtent = 160;
constexpr uint32_t kMaxFactor = 64;
// The iris's extent beyond its radius (the half-pixel disc and a margin).
constexpr double kExtentSlack = 0.6;
constexpr double kMarginLimit = 1e8;
constexpr int32_t kMarginSlack = 2;
constexpr double kMinFringe = 0.000001;
constexpr double kMinArea = 1e-9;
// Diffraction fringe strength (base^(d / 100) - 1) * scale.
constexpr double kFringeBase = 4.08;
constexpr double kFringeScale = 0.026;
// Highlight boost factor of hz_lens_prep.
constexpr float kGainFactor = 0.1f;
// The profile's height limit reaches one profile step past its last row.
constexpr double kProfileStep = 0.0078125;

// A margin of length v: 2 when v is not above 0, ceil(v) + 2 otherwise, capped.
int32_t marginOf(double v) {
  if (!(v > 0)) return kMarginSlack;
  if (v > kMarginLimit) return static_cast<int32_t>(kMarginLimit) + kMarginSlack;
  return static_cast<int32_t>(std::ceil(v - 1e-9)) + kMarginSlack;
}

// r on the grid `factor` times coarser: floor of left and top, ceiling of
// right and bottom; an empty r is left unchanged.
Rect coarser(const Rect& r, int64_t factor) {
  if (isEmpty(r)) return r;
  auto down = [factor](int32_t v) {
    return static_cast<int32_t>(v >= 0 ? v / factor : -((-int64_t{v} + factor - 1) / factor));
  };
  auto up = [factor](int32_t v) {
    return static_cast<int32_t>(v >= 0 ? (int64_t{v} + factor - 1) / factor
                                       : -(-int64_t{v} / factor));
  };
  return Rect{down(r.left), down(r.top), up(r.right), up(r.bottom)};
}

int sizeOf(int64_t extent) {
  return static_cast<int>(std::clamp<int64_t>(extent, 0, INT32_MAX));
}

bool clear(Backend& backend, Buf& out) {
  HZParams p;
  initParams(p, &out, nullptr, nullptr);
  return backend.launch(KernelId::Clear, &out, nullptr, nullptr, nullptr, p, out.w, out.h, 1.0);
}

// An uploaded table released on every exit.
struct TableGuard {
  explicit TableGuard(Backend& be) : backend(be) {}
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;
  ~TableGuard() { backend.release(table); }
  Backend& backend;
  Table table;
};

LensRadiusArgs::Channel channelOf(int32_t mapChannel) {
  switch (mapChannel) {
    case 2: return LensRadiusArgs::Red;
    case 3: return LensRadiusArgs::Green;
    case 4: return LensRadiusArgs::Blue;
    case 5: return LensRadiusArgs::Alpha;
    default: return LensRadiusArgs::Luminance;
  }
}

}  // namespace

void planLens(const Settings& s, const Geometry& g, LensPlan& plan) {
  plan = LensPlan{};
  plan.iris = irisOf(s);
  plan.radius = nonNegative(s.lensRadius) * g.scaleY;
  plan.xscale = (g.scaleX / aspectOf(g)) / g.scaleY;
  const double d = std::fmin(std::fmax(s.diffractionFringe, 0.0), 500.0);
  plan.fringe = (std::pow(kFringeBase, d / 100) - 1) * kFringeScale;
  const double ey = std::max(plan.iris.aspect, 1.0) * plan.radius + kExtentSlack;
  const double ex = plan.xscale * ey;
  const double m = std::max(ey, ex);
  plan.factor = 1;
  while (plan.factor < kMaxFactor && m / plan.factor > kMaxWorkingExtent) plan.factor *= 2;
  const int32_t extra = plan.factor == 1 ? 0 : static_cast<int32_t>(2 * plan.factor);
  plan.marginLeft = plan.marginRight = extra + marginOf(ex);
  plan.marginTop = plan.marginBottom = extra + marginOf(ey);
}

Rect lensReach(const Settings& settings, const Geometry& geometry, const Rect& r, ReachOf column) {
  if (column == ReachOf::Max && settings.lensRepeatEdges) return r;
  LensPlan plan;
  planLens(settings, geometry, plan);
  return grow(r, plan.marginLeft, plan.marginTop, plan.marginRight, plan.marginBottom);
}

Rect lensMapNeeded(const Settings& settings, const Geometry& geometry, const Rect& outRect,
                   const Rect& content, const Rect& layerFrame, const Rect& mapFrame) {
  if (isEmpty(outRect) || isEmpty(mapFrame)) return Rect{};
  LensPlan plan;
  planLens(settings, geometry, plan);
  const Rect G =
      grow(outRect, plan.marginLeft, plan.marginTop, plan.marginRight, plan.marginBottom);
  const Rect R = settings.lensRepeatEdges ? intersect(content, G)
                                          : intersect(grow(content, plan.marginLeft, plan.marginTop,
                                                           plan.marginRight, plan.marginBottom),
                                                      G);
  return mapRegion(R, layerFrame, mapFrame, settings.mapPlacement == 2,
                   static_cast<int>(plan.factor) + 2);
}

bool renderLens(Backend& backend, const Settings& settings, const Geometry& geometry,
                const Source& source, const Rect& inRect, const Rect& layerRect, const Source* map,
                const Rect& mapFrame, const Rect& outRect, Buf& out) {
  if (!source.buf) return false;
  LensPlan plan;
  planLens(settings, geometry, plan);
  const auto D = static_cast<int>(plan.factor);
  const double rD = plan.radius / D;
  const bool repeat = settings.lensRepeatEdges;
  const double ey = std::max(plan.iris.aspect, 1.0) * rD + kExtentSlack;
  const int32_t reachX = marginOf(plan.xscale * ey), reachY = marginOf(ey);

  const Rect O = coarser(outRect, D), I = coarser(inRect, D);
  const Rect grownO = grow(O, reachX, reachY, reachX, reachY);
  const Rect W =
      repeat ? intersect(grownO, I) : intersect(grownO, grow(I, reachX, reachY, reachX, reachY));
  if (isEmpty(W)) return clear(backend, out);
  const int ww = sizeOf(width(W)), wh = sizeOf(height(W));

  Buf A, B, C, E, F;  // declared first: the guard releases them when it goes
  BufGuard guard(backend);
  if (!guard.make(A, ww, wh) || !guard.make(B, ww, wh) ||
      !guard.make(C, sizeOf(PrefixLayout::width(ww)), wh))
    return false;
  const bool loaded = D == 1 ? copyInto(backend, A, W, *source.buf, source.rect)
                             : reduceInto(backend, A, W, D, source, repeat, inRect);
  if (!loaded) return false;

  HZParams p;
  initParams(p, &B, &A, nullptr);
  LightArgs::setFlags(p, (settings.linearWorking ? kFlagLinear : 0) |
                             (settings.highlightGain > 0 ? kFlagBoost : 0));
  LightArgs::setBoost(p, static_cast<float>(settings.highlightGain),
                      static_cast<float>(std::clamp(settings.highlightThreshold, 0.0, 1.0)),
                      static_cast<float>(std::clamp(settings.highlightSaturation / 100, 0.0, 1.0)),
                      kGainFactor);
  if (!backend.launch(KernelId::LensPrep, &B, &A, nullptr, nullptr, p, B.w, B.h, 2.0)) return false;
  initParams(p, &C, &B, nullptr);
  if (!backend.launch(KernelId::PrefixRows, &C, &B, nullptr, nullptr, p, 1, wh, 2.0 * ww))
    return false;

  const Rect G = D == 1 ? intersect(O, W) : intersect(grow(O, 1, 1, 1, 1), W);
  if (isEmpty(G)) return clear(backend, out);
  // The running sums hold all the gather needs: free the frame-sized inputs first.
  guard.drop(A);
  guard.drop(B);
  if (!guard.make(E, sizeOf(width(G)), sizeOf(height(G)))) return false;

  TableGuard table(backend);
  const bool withMap = map && map->buf && map->buf->data;
  if (withMap && !guard.make(F, ww, wh)) return false;
  initParams(p, &E, &C, withMap ? &F : nullptr);
  LensGatherArgs::setOffset(p, G.left - W.left, G.top - W.top);
  if (repeat) {
    LensGatherArgs::setRepeat(p, true, std::max(I.left - W.left, 0), std::max(I.top - W.top, 0),
                              std::min(I.right - W.left, ww), std::min(I.bottom - W.top, wh));
  } else {
    LensGatherArgs::setRepeat(p, false, 0, 0, ww, wh);
  }
  const bool fringe = plan.fringe > kMinFringe;
  double cost;
  if (withMap) {
    HZParams r;
    initParams(r, &F, map->buf, nullptr);
    const auto xf = mapXform(W, D, layerRect, *map, mapFrame, settings.mapPlacement == 2);
    LensRadiusArgs::setTransform(r, xf[0], xf[1], xf[2], xf[3]);
    LensRadiusArgs::setInvert(r, settings.invertMap);
    LensRadiusArgs::setChannel(r, channelOf(settings.mapChannel));
    LensRadiusArgs::setRadius(r, static_cast<float>(rD),
                              static_cast<float>(std::clamp(settings.focalDistance, 0.0, 1.0)));
    if (!backend.launch(KernelId::LensRadius, &F, map->buf, nullptr, nullptr, r, ww, wh, 4.0))
      return false;
    std::vector<float> profile;
    const double largest = irisProfile(plan.iris, profile);
    turnProfileForGather(plan.iris, profile);
    if (!backend.upload(table.table, profile.data(), profile.size())) return false;
    LensGatherArgs::setMode(p, LensGatherArgs::Profile);
    LensGatherArgs::setCount(p, kProfileRows);
    LensGatherArgs::setProfile(p, static_cast<float>(std::min(largest + kProfileStep, 1.0)),
                               static_cast<float>(plan.xscale),
                               static_cast<float>((plan.radius + 0.5) / D + 0.5));
    if (fringe)
      LensGatherArgs::setFringe(p, static_cast<float>(1 - plan.ring),
                                static_cast<float>(plan.fringe));
    cost = ((2 * plan.radius) / D + 3) * 8 * (fringe ? 2 : 1);
  } else {
    std::vector<float> spans;
    double area = 0;
    if (fringe) {
      irisSpans(plan.iris, rD, plan.xscale, 1 + plan.fringe, spans, &area);
      // The full iris minus a slightly smaller one: a bright rim, net weight 1.
      irisSpans(plan.iris, std::max((1 - plan.ring) * (rD + 0.5) - 0.5, 0.0), plan.xscale,
                -plan.fringe, spans, &area);
    } else {
      irisSpans(plan.iris, rD, plan.xscale, 1, spans, &area);
    }
    if (spans.empty() || !(area > kMinArea))
      return copyInto(backend, out, outRect, *source.buf, source.rect);
    turnSpansForGather(plan.iris, spans);
    if (!backend.upload(table.table, spans.data(), spans.size())) return false;
    const auto count = static_cast<int32_t>(spans.size() / 4);
    LensGatherArgs::setMode(p, LensGatherArgs::Spans);
    LensGatherArgs::setCount(p, count);
    LensGatherArgs::setNorm(p, static_cast<float>(1 / area));
    cost = 4.0 * count;
  }
  if (!backend.launch(KernelId::LensGather, &E, &C, withMap ? &F : nullptr, &table.table, p, E.w,
                      E.h, cost))
    return false;

  initParams(p, &E, nullptr, nullptr);
  LightArgs::setFlags(p, settings.linearWorking ? kFlagLinear : 0);
  if (!backend.launch(KernelId::LensFinish, &E, nullptr, nullptr, nullptr, p, E.w, E.h, 2.0))
    return false;
  return D == 1 ? copyInto(backend, out, outRect, E, G)
                : enlargeInto(backend, out, outRect, E, G, D);
}

namespace {

// Without a blur map, a radius below a thousandth of a render pixel.
bool lensIsIdentity(const Settings& s, const Geometry& g) {
  return !s.lensUseMap && !(s.lensRadius * g.scaleY >= 0.001);
}

bool renderLensJob(Backend& backend, const Settings& settings, const Geometry& geometry,
                   const RenderJob& job) {
  return renderLens(backend, settings, geometry, job.source, job.inRect, job.layerRect, job.map,
                    job.mapArea, job.outRect, job.out);
}

}  // namespace

// Light, radii and the gather's sums.
const BlurKind kLensKind{&lensIsIdentity, &lensReach, &lensMapNeeded, &renderLensJob, 4};

}  // namespace hz
