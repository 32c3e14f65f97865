// renderTracked: the flows to the neighbouring frames, their checks and the
// choice of the plausible ones, the per-pixel velocity, and then the blur
// along it or the velocity shown as colours.
#include <algorithm>
#include <cmath>

#include "HZTrack.h"

namespace hz {

namespace {

constexpr int32_t kNextFrameOnly = 3;  // `tracking` choices that leave one neighbour out
constexpr int32_t kPrevFrameOnly = 2;
constexpr int32_t kMotionVectors = 2;  // `motionOutput`
// Half a pixel less 2^-26: shorter searches or blurs cannot move a pixel.
constexpr double kNoMotion = 0.4999999850988388;
// trackReach caps the amount at 4 as well. Both caps must stay equal, or the blur could reach past
// the margin that trackReach computes.
constexpr double kMaxBlurAmount = 4;
constexpr double kMinDisplacement = 0.001;
constexpr double kLowCorrelation = 0.5;    // below it a flow is rejected outright
constexpr double kMisfitSlack = 0.15;      // misfit (1 - corr) a flow may always have
constexpr double kMisfitAgainstOther = 4;  // beyond that, times the other flow's misfit

// One direction of the flow: its frame, the measured flow and its check, and
// the flow at the working resolution when it survives the selection.
struct Direction {
  const Source* frame = nullptr;
  // At plan.baseLevel and owned by the pool. The pointer remains set after selectFlow has released
  // the buffer, so test it only to learn whether a flow was measured.
  Buf* flow = nullptr;
  FlowCheck check;
  // Null unless selectFlow kept the flow; the velocity stage takes its inputs from this field
  // alone.
  Buf* up = nullptr;
  // These three point into the render's TrackInfo and must be set before selectFlow, which writes
  // through them without a null check.
  bool* used = nullptr;
  bool* rejected = nullptr;
  bool* dropped = nullptr;
};

// Builds the neighbour's pyramid over the same rectangle and top level as cur, since flowLevels
// refuses pyramids whose level sizes differ. On success d.flow and d.check are filled, and the
// neighbour's pyramid and the template are released before the other direction needs memory.
bool measure(Backend& backend, Pool& pool, const std::vector<Buf*>& cur, const Rect& working,
             const Plan& plan, Direction& d, std::string* error) {
  std::vector<Buf*> other;
  if (!pyramid(backend, pool, *d.frame, working, plan.topLevel, other))
    return failWith(error, "pyramid");
  Buf* tmpl = nullptr;
  if (!flowLevels(backend, pool, cur, other, plan, d.flow, tmpl)) {
    // A cancelled render returns false without storing a stage name.
    if (!backend.aborted()) failWith(error, "flow");
    return false;
  }
  d.check = checkFlow(backend, pool, *d.flow, *tmpl);
  backend.release(*tmpl);
  for (Buf* level : other) backend.release(*level);
  return true;
}

// Keeps, rejects or drops one measured flow given the other direction's check;
// a kept flow is carried up to the working resolution.
bool selectFlow(Backend& backend, Pool& pool, const Plan& plan, int w, int h, Direction& d,
                const Direction& other, std::string* error) {
  // Example: corr 0.8 gives misfit 0.2, above the slack of 0.15. Beside a flow with corr 0.96 the
  // bound is 4 * 0.04 = 0.16, so this one is rejected; beside corr 0.9 it is 0.4 and the flow
  // stays.
  const double misfit = 1 - d.check.corr;
  // A flow whose check is not ok is kept unless it is static beside a moving one: missing
  // statistics are no reason to reject it.
  bool keep = true;
  // other.flow stays set once the other direction produced a flow, released or not.
  if (d.check.isStatic && other.flow && !other.check.isStatic) {
    keep = false;
    *d.dropped = true;
  } else if (d.check.ok && (d.check.corr < kLowCorrelation ||
                            (misfit > kMisfitSlack && other.check.ok &&
                             misfit > kMisfitAgainstOther * (1 - other.check.corr)))) {
    keep = false;
    *d.rejected = true;
  }
  if (keep) {
    d.up = pool.make(w, h);
    if (!d.up) return failWith(error, "memory");
    HZParams p;
    initParams(p, d.up, d.flow, nullptr);
    // Flow is measured in pixels of its own level, so base level 2 needs a factor of 4 at working
    // resolution.
    VelocityArgs::setUpScale(p, std::ldexp(1.0f, plan.baseLevel));
    if (!backend.launch(KernelId::FlowUp, d.up, d.flow, nullptr, nullptr, p, w, h, 4.0))
      return failWith(error, "flow up");
    *d.used = true;
  }
  backend.release(*d.flow);
  return true;
}

}  // namespace

bool renderTracked(Backend& backend, const Settings& settings, const Geometry& geometry,
                   const TrackFrames& frames, const Rect& outRect, Buf& out, std::string* error,
                   TrackInfo* info) {
  TrackInfo scratch;
  TrackInfo& ti = info ? *info : scratch;
  ti = TrackInfo{};
  if (isEmpty(outRect)) return true;
  // A buffer that already has data is used as it is, without comparing its size to outRect. The
  // size tests come before the casts, which would otherwise cut off a 64-bit extent.
  if (!out.data &&
      (width(outRect) > INT32_MAX || height(outRect) > INT32_MAX ||
       !backend.alloc(out, static_cast<int>(width(outRect)), static_cast<int>(height(outRect)))))
    return failWith(error, "memory");
  HZParams p;
  if (!present(&frames.current)) {
    initParams(p, &out, nullptr, nullptr);
    return backend.launch(KernelId::Clear, &out, nullptr, nullptr, nullptr, p, out.w, out.h, 1.0) ||
           failWith(error, "clear");
  }

  // Every return from here on releases the temporaries through the pool's destructor; out is not
  // part of the pool and survives.
  Pool pool(backend);
  const Rect& working = frames.current.rect;
  if (width(working) > INT32_MAX || height(working) > INT32_MAX) return failWith(error, "memory");
  const int w = static_cast<int>(width(working)), h = static_cast<int>(height(working));
  const Buf* colour = frames.current.buf;
  // Later stages address colour by its position in the working rectangle, so a buffer of another
  // size is first copied to exactly w x h.
  if (colour->w != w || colour->h != h) {
    Buf* c = pool.make(w, h);
    if (!c || !copyInto(backend, *c, working, *colour, working)) return failWith(error, "memory");
    colour = c;
  }

  Direction next, prev;
  // A tracking value other than 2 or 3 admits both neighbours.
  if (settings.tracking != kPrevFrameOnly && present(frames.next)) next.frame = frames.next;
  if (settings.tracking != kNextFrameOnly && present(frames.prev)) prev.frame = frames.prev;
  next.used = &ti.usedNext;
  next.rejected = &ti.rejectedNext;
  next.dropped = &ti.staticNext;
  prev.used = &ti.usedPrev;
  prev.rejected = &ti.rejectedPrev;
  prev.dropped = &ti.staticPrev;

  const Plan plan = choosePlan(settings, w, h);
  ti.baseLevel = plan.baseLevel;
  ti.topLevel = plan.topLevel;
  const double amount = std::clamp(settings.blurAmount, 0.0, kMaxBlurAmount);
  // Example: 1920 x 1080 at sensitivity 50 searches 240 pixels, so amount 1 gives 120. trackReach
  // computes the same 120 and adds its slack.
  const double blurLen = amount * plan.searchRange * 0.5;
  const bool vectors = settings.motionOutput == kMotionVectors;
  const bool any = next.frame || prev.frame;
  // The vector view never takes this shortcut, because it has to draw its colours even when
  // nothing moves.
  if (!vectors && (plan.searchRange < kNoMotion || !any || blurLen < kNoMotion))
    return copyFallback(backend, *colour, working, out, outRect, error);

  if (any) {
    std::vector<Buf*> cur;
    // Built once and read by both directions, hence released only after the loop.
    if (!pyramid(backend, pool, frames.current, working, plan.topLevel, cur))
      return failWith(error, "pyramid");
    for (Direction* d : {&next, &prev})
      if (d->frame && !measure(backend, pool, cur, working, plan, *d, error)) return false;
    for (Buf* level : cur) backend.release(*level);
  }
  // Both directions must be measured before either is selected, since each decision reads the
  // other's check. Both flows may be turned down, which leaves both up pointers null.
  if (next.flow && !selectFlow(backend, pool, plan, w, h, next, prev, error)) return false;
  if (prev.flow && !selectFlow(backend, pool, plan, w, h, prev, next, error)) return false;

  Buf* v = pool.make(w, h);
  if (!v) return failWith(error, "memory");
  // With one flow, src and aux are the same buffer; with none, v stands in for both so that the
  // launch has valid images. setFlows tells the kernel which directions are real.
  const Buf* src = next.up ? next.up : prev.up ? prev.up : v;
  const Buf* aux = prev.up ? prev.up : src;
  initParams(p, v, src, aux);
  VelocityArgs::setFlows(p, next.up != nullptr, prev.up != nullptr);
  if (vectors) {
    VelocityArgs::setVectorScale(p, 1);
    VelocityArgs::setMaxLength(p, plan.searchRange);
  } else {
    // The length cap carries the same factor as the scale: a displacement at the search limit of
    // 240 becomes 120 at amount 1, which is exactly blurLen.
    VelocityArgs::setVectorScale(p, static_cast<float>(amount * 0.5));
    VelocityArgs::setMaxLength(p, static_cast<float>(std::max(blurLen, 0.0)));
  }
  const Buf* coverage = colour;
  int32_t coverageSource = kCoverageAlpha;
  if (present(frames.matte)) {
    Buf* placed = nullptr;
    // Placing the matte on the working rectangle lets coverage be read at the same pixel positions
    // as the velocity.
    if (!placeOn(backend, pool, *frames.matte, working, placed)) return failWith(error, "memory");
    coverage = placed;
    coverageSource = kCoverageLuma;
  }
  VelocityArgs::setCoverage(p, coverageSource, coverage->stride);
  // A view that owns nothing, sized in floats: four per pixel, with the stride counted in pixels.
  const Table cover{reinterpret_cast<float*>(coverage->data),
                    static_cast<uint64_t>(coverage->h) * coverage->stride * 4};
  if (!backend.launch(KernelId::Mvel, v, src, aux, &cover, p, w, h, 4.0))
    return failWith(error, "velocity");
  if (next.up) backend.release(*next.up);
  if (prev.up) backend.release(*prev.up);

  if (vectors) {
    const double m = std::max(settings.maxDisplacement, kMinDisplacement);
    initParams(p, &out, nullptr, v);
    // Turns an output pixel into a velocity pixel. The subtraction is done in 64 bits because two
    // far-apart 32-bit edges could overflow.
    VelocityArgs::setOffset(p, static_cast<int32_t>(int64_t{outRect.left} - working.left),
                            static_cast<int32_t>(int64_t{outRect.top} - working.top));
    VelocityArgs::setViewScale(p, static_cast<float>(geometry.scaleX * m),
                               static_cast<float>(m * geometry.scaleY));
    VelocityArgs::setViewDepth(p, settings.depth >= 32   ? kViewFloat
                                  : settings.depth >= 16 ? kView16
                                                         : kView8);
    return backend.launch(KernelId::MvView, &out, nullptr, v, nullptr, p, out.w, out.h, 2.0) ||
           failWith(error, "vectors");
  }
  // reconstruct stores its own stage name in error, so none is added here.
  return reconstruct(backend, pool, *colour, *v, working, blurLen, out, outRect, &ti, error);
}

}  // namespace hz
