// The render core: resolved settings and geometry, rectangles, region planning,
// render dispatch and the renderers of the blur types.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "HZCpuBackend.h"

namespace hz {

// Every coordinate the engine computes stays within +-kCoordLimit, so sums and
// differences of two coordinates fit in 32 bits.
inline constexpr int64_t kCoordLimit = 1000000000;
// v limited to +-kCoordLimit.
inline int32_t clampCoord(int64_t v) {
  return static_cast<int32_t>(v < -kCoordLimit ? -kCoordLimit : v > kCoordLimit ? kCoordLimit : v);
}

// Half-open integer rectangle in layer pixels of the current render.
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// A rectangle that stands for no limit: 2^29 pixels each way from the origin.
inline constexpr Rect kHugeRect{-536870912, -536870912, 536870912, 536870912};

// Stores message for the caller (when it asked for one) and returns false, the
// engine's way of failing.
inline bool failWith(std::string* error, const char* message) {
  if (error) *error = message;
  return false;
}

inline bool isEmpty(const Rect& r) {
  return r.right <= r.left || r.bottom <= r.top;
}
inline int64_t width(const Rect& r) {
  return int64_t{r.right} - r.left;
}
inline int64_t height(const Rect& r) {
  return int64_t{r.bottom} - r.top;
}
inline bool operator==(const Rect& a, const Rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The overlap of a and b, or {0,0,0,0} when it is empty.
Rect intersect(const Rect& a, const Rect& b);
// r with its sides moved outwards, each coordinate kept within +-kCoordLimit; an empty
// r is returned unchanged.
Rect grow(const Rect& r, int left, int top, int right, int bottom);

// The value of the Blur Type control.
enum class BlurType : int32_t {
  Vector = 1,
  Gaussian = 2,
  Lens = 3,
  Box = 4,
  Radial = 5,
  Motion = 6
};

// True for the six values above; any other type renders as a copy.
inline bool isBlurType(BlurType type) {
  return type >= BlurType::Vector && type <= BlurType::Motion;
}

// Every parameter of every blur type, resolved to plain numbers, in the units
// the user set them (full-resolution layer pixels, degrees, percent).
struct Settings {
  BlurType type = BlurType::Vector;
  int32_t vectorMode = 1;
  double vectorAmount = 0;
  double angleOffset = 0;
  double ridgeSmoothness = 1;
  int32_t mapProperty = 6;
  double mapSoftness = 15;
  double blurriness = 0;
  int32_t gaussDimensions = 1;
  bool gaussRepeatEdges = true;
  bool gaussLinear = false;
  double lensRadius = 5;
  bool lensUseMap = false;
  int32_t irisShape = 4;
  double irisRoundness = 0;
  double irisAspect = 1;
  double irisRotation = 0;
  double diffractionFringe = 100;
  int32_t mapChannel = 1;
  int32_t mapPlacement = 1;
  double focalDistance = 0;
  bool invertMap = false;
  double highlightGain = 0;
  double highlightThreshold = 0.8;
  double highlightSaturation = 0;
  bool lensRepeatEdges = true;
  bool linearWorking = true;
  double boxRadius = 0;
  int32_t boxIterations = 3;
  int32_t boxDimensions = 1;
  bool boxRepeatEdges = true;
  double radialAmount = 10;
  double centerX = 0;  // render pixels, unlike every other length
  double centerY = 0;
  int32_t radialType = 1;
  int32_t radialQuality = 1;
  int32_t motionType = 1;
  double direction = 0;
  double blurLength = 0;
  double blurAmount = 0.5;
  double motionSensitivity = 70;
  int32_t tracking = 1;
  int32_t vectorDetail = 1;
  int32_t motionOutput = 1;
  double maxDisplacement = 32;
  int32_t depth = 32;
};

// Downsampling, pixel aspect and quality of the current render.
struct Geometry {
  double scaleX = 1;
  double scaleY = 1;
  double pixelAspect = 1;
  bool draft = false;
};

// The layer's frame at the current downsample for a layer w x h pixels at full
// resolution: {0, 0, max(1, ceil(w*scaleX - 1e-6)), max(1, ceil(h*scaleY - 1e-6))}.
Rect layerFrame(const Geometry& geometry, int width, int height);

// An image handed to the engine; buffer pixel (0,0) is layer pixel rect's top-left.
struct Source {
  const Buf* buf = nullptr;
  Rect rect;
  Rect bounds;  // a map layer's frame; empty for the input layer
};

enum RenderMode : int32_t { Render = 1, Copy = 2, Tracked = 4 };

// What pre-render settles and smart render reads back.
struct PreData {
  Settings settings;
  Geometry geometry;
  int32_t mode = RenderMode::Render;
  int32_t bitDepth = 8;
  Rect inRect;
  Rect sourceRect;
  Rect layerRect;
  bool hasMap = false;
  Rect mapBounds;
  Rect mapRect;
  bool hasPrev = false;
  bool hasNext = false;
  Rect prevRect;
  Rect nextRect;
  Rect resultRect;
  Rect maxResultRect;
};

// The host's delete callback for a PreData; does nothing for null.
void deletePreData(void* data);

// True when the settings leave the image unchanged.
bool isIdentity(const Settings& settings, const Geometry& geometry);
// The larger of the two factors that turn a length in layer pixels into render
// pixels: scaleY, or scaleX over the pixel aspect.
double lengthScale(const Geometry& geometry);

// Frame-sized buffers a render holds at once besides its input, map, output
// (and a tracked blur's neighbours), at most: the working memory estimate of a
// frame before anything is allocated. Generous rather than tight.
int workingFrames(const Settings& settings, bool tracked);

// Produces outRect into a new buffer `out` (owned by the caller). On failure
// `out` is empty and *error (when given) holds "empty output",
// "out of memory (output)", "aborted" or "render failed".
bool render(Backend& backend, const Settings& settings, const Geometry& geometry,
            const Source& source, const Rect& inRect, const Rect& layerRect, const Source* map,
            const Rect& outRect, Buf& out, std::string* error);

// dst (covering dstRect) receives src (covering srcRect) at the same layer
// positions, transparent where src has none.
bool copyInto(Backend& backend, Buf& dst, const Rect& dstRect, const Buf& src, const Rect& srcRect);
// Like copyInto, but positions outside srcRect ∩ clampRect repeat its edge pixels.
bool copyClamped(Backend& backend, Buf& dst, const Rect& dstRect, const Buf& src,
                 const Rect& srcRect, const Rect& clampRect);

// Scope owner of temporary buffers: releases them, first to last, on destruction.
struct BufGuard {
  explicit BufGuard(Backend& be) : backend(be) {}
  BufGuard(const BufGuard&) = delete;
  BufGuard& operator=(const BufGuard&) = delete;
  ~BufGuard();
  // Allocates max(w,1) x max(h,1) pixels into b and lists it.
  bool make(Buf& b, int w, int h);
  // Releases b when it is listed; an unlisted buffer is left alone.
  void drop(Buf& b);

  Backend& backend;
  std::vector<Buf*> bufs;
};

// Affine map (sx, ox, sy, oy) from a working grid `factor` times coarser than
// the layer to the map buffer: map x = ox + sx * p.
std::array<float, 4> mapXform(const Rect& grid, int factor, const Rect& layerFrame,
                              const Source& map, const Rect& mapFrame, bool stretch);

// ---------------------------------------------------------------------------
// Separable blurs (Gaussian and Box): plans, the pass runner and its steps.

// Four side amounts in pixels.
struct Margins {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// One pass along one axis of a separable blur, in pixels of the reduced image.
struct AxisPass {
  bool horizontal = true;   // along rows (x); false: along columns (y)
  bool conv = false;        // convolution with taps; false: box pass
  int32_t radius = 0;       // neighbours read (conv) or full pixels covered (box) per side
  float frac = 0;           // box: weight of the two pixels at +-(radius + 1)
  std::vector<float> taps;  // conv: 2 * radius + 1 normalised weights
};

// How the separable runner treats the input's edges.
enum class SepEdge : int32_t {
  Transparent = 0,  // pixels outside the input are transparent
  Repeat = 1,       // the input's edge pixels repeat outwards
  Renormalise = 2,  // box passes leave pixels outside the input out of their divisor
};

// Blurriness to standard deviation: sigma = Blurriness * 5 / 18.
inline constexpr double kSigmaPerBlurriness = 0.2777777777777778;

// How far a pass's output depends on neighbours: radius, plus 1 for a box with
// fractional ends.
int passReach(const AxisPass& pass);

// A separable blur: passes run in order at 1/factor of the size.
struct SepPlan {
  std::vector<AxisPass> passes;
  int32_t factor = 1;  // 1, 2, 4, ... 64
  Margins pad;         // reach beyond a pixel in render pixels, resampling included
};

// max(v, 0), with NaN counting as 0.
inline double nonNegative(double v) {
  return v > 0 ? v : 0;
}
// The pixel aspect lengths are divided by: pixelAspect, or 1 when it is not above 1e-6.
double aspectOf(const Geometry& geometry);
// A box pass's radius m as whole pixels and the weight of the two end pixels:
// a fraction below 1e-4 counts as none, one that rounds to 1 as a whole pixel.
void splitRadius(double m, AxisPass& pass);
// The first of 1, 2, 4, ... 32 at which reach / factor <= 512; 64 beyond.
int reductionFactor(double reach);
// One side of a plan's pad: the resampling margin (2 * factor when reduced)
// plus factor * reach, the reach in reduced pixels.
int32_t padOf(int factor, double reach);

// Which rectangle a reach function grows: the input an output reads, the output
// an input reaches, or the largest output of the content.
enum class ReachOf { Input, Output, Max };

// What render hands a blur type's renderer: the input (its content inRect, its
// layer frame layerRect), the map layer (null when none; mapArea its frame)
// and the output rectangle, with `out` allocated to its size.
struct RenderJob {
  const Source& source;
  const Rect& inRect;
  const Rect& layerRect;
  const Source* map;
  const Rect& mapArea;
  const Rect& outRect;
  Buf& out;
};

// A blur type's functions, defined in the type's own file. Render dispatch and
// region planning read them through blurKind: a new type is its files and one
// line of that table.
struct BlurKind {
  // The settings leave the image unchanged.
  bool (*isIdentity)(const Settings& settings, const Geometry& geometry);
  // r grown by how far the type reads (Input) or writes (Output, Max).
  Rect (*reach)(const Settings& settings, const Geometry& geometry, const Rect& r, ReachOf column);
  // The part of the map layer (in mapFrame) that rendering outRect reads; null
  // for a type that reads no map layer.
  Rect (*mapNeeded)(const Settings& settings, const Geometry& geometry, const Rect& outRect,
                    const Rect& content, const Rect& layerFrame, const Rect& mapFrame);
  bool (*render)(Backend& backend, const Settings& settings, const Geometry& geometry,
                 const RenderJob& job);
  // Frame-sized buffers the renderer holds at once beside the output (the
  // memory estimate before a render allocates).
  int workingFrames;
};

extern const BlurKind kVectorKind;       // HZEngineVector.cpp
extern const BlurKind kGaussianKind;     // HZEngineGauss.cpp
extern const BlurKind kLensKind;         // HZEngineLens.cpp
extern const BlurKind kBoxKind;          // HZEngineBox.cpp
extern const BlurKind kRadialKind;       // HZEngineRadial.cpp
extern const BlurKind kDirectionalKind;  // HZEngineDirectional.cpp (the Motion type)

// The record of a blur type; null for a value outside 1 ... 6 (rendered as a copy).
const BlurKind* blurKind(BlurType type);

// Gaussian blur (HZEngineGauss.cpp).
bool gaussianIsIdentity(const Settings& settings, const Geometry& geometry);
// Blurriness -> reduction factor and per-axis passes (horizontal ones first).
void planGaussian(const Settings& settings, const Geometry& geometry, SepPlan& plan);
// Appends the passes of a Gaussian of standard deviation sigma (reduced pixels):
// one exact convolution up to sigma 3, four equal-variance boxes beyond;
// nothing when sigma <= 0.05 or not a number.
void planGaussAxis(double sigma, bool horizontal, std::vector<AxisPass>& passes);

// Box blur (HZEngineBox.cpp).
bool boxIsIdentity(const Settings& settings, const Geometry& geometry);
// Box radius and iterations -> alternating horizontal and vertical box passes.
void planBox(const Settings& settings, const Geometry& geometry, SepPlan& plan);

// Vector blur (HZEngineVector.cpp): the input smeared along a field read from
// a scalar map (a map layer, or the input itself), optionally softened first.
bool vectorIsIdentity(const Settings& settings, const Geometry& geometry);
// How far beyond an output rectangle renderVector reads the input: (rx, ry,
// rx, ry); with includeSoftness also the reach of the map's softening, which
// reads further when the map is made from the input.
Margins vectorReach(const Settings& settings, const Geometry& geometry, bool includeSoftness);
// r grown by how far the Vector blur reads (Input) or writes (Output, Max).
Rect vectorRegionReach(const Settings& settings, const Geometry& geometry, const Rect& r,
                       ReachOf column);
// The part of the map layer (in mapFrame, stretched onto layerFrame) that
// rendering outRect reads.
Rect vectorMapNeeded(const Settings& settings, const Geometry& geometry, const Rect& outRect,
                     const Rect& content, const Rect& layerFrame, const Rect& mapFrame);
// Renders outRect into `out` (allocated with outRect's size). `map` is the map
// layer (null or without a buffer: the map is made from the input), mapArea
// its frame, onto which layerRect is stretched. False when an allocation or a
// launch failed; an output beyond the input's reach is cleared.
bool renderVector(Backend& backend, const Settings& settings, const Geometry& geometry,
                  const Source& source, const Rect& inRect, const Rect& layerRect,
                  const Source* map, const Rect& mapArea, const Rect& outRect, Buf& out);

// The separable blurs' common reach: r grown by the plan's pad, except the
// Max column with repeated edges, which does not grow.
Rect sepReach(const SepPlan& plan, bool repeatEdges, const Rect& r, ReachOf column);

// A separable blur type (Gaussian, Box): its planner, the Settings flag that
// repeats the edge pixels and the edge rule that flag chooses (else
// Transparent), and the flag that blurs in linear light (null: never).
struct SeparableType {
  void (*plan)(const Settings& settings, const Geometry& geometry, SepPlan& plan);
  bool Settings::*repeatEdges;
  SepEdge repeated;
  bool Settings::*linear;
};
// The shared reach and renderer of a separable type: plan, then sepReach or
// runSeparable with the type's edge rule.
Rect separableReach(const SeparableType& type, const Settings& settings, const Geometry& geometry,
                    const Rect& r, ReachOf column);
bool renderSeparable(const SeparableType& type, Backend& backend, const Settings& settings,
                     const Geometry& geometry, const RenderJob& job);
// The record of a separable type: its identity test, with the shared reach and
// renderer over `type`.
// The passes' two work buffers.
inline constexpr int kSeparableWorkingFrames = 2;

template <const SeparableType& type>
constexpr BlurKind separableKind(bool (*isIdentity)(const Settings&, const Geometry&)) {
  return BlurKind{isIdentity,
                  [](const Settings& s, const Geometry& g, const Rect& r, ReachOf column) {
                    return separableReach(type, s, g, r, column);
                  },
                  nullptr,
                  [](Backend& backend, const Settings& s, const Geometry& g, const RenderJob& job) {
                    return renderSeparable(type, backend, s, g, job);
                  },
                  kSeparableWorkingFrames};
}

// Runs a plan from `source` into `out` (already allocated, covering outRect)
// with the given edge rule at the input's edges. linear: blur in linear light.
bool runSeparable(Backend& backend, const SepPlan& plan, SepEdge edge, const Source& source,
                  const Rect& inRect, const Rect& outRect, Buf& out, bool linear);
// One pass from src into dst (same size); [lo, hi) is the valid window along
// the pass's axis in buffer pixels. Refuses a convolution of more than kMaxTaps taps.
// runs > 1 (a box pass on the CPU): the pass `runs` times, as BoxArgs::setRuns
// describes; the result is in src when a horizontal pass runs an even count.
bool runAxis(Backend& backend, const AxisPass& pass, Buf& dst, const Buf& src, LineEdge edge,
             int lo, int hi, int runs = 1);
// dst (covering dstRect on the grid reduced by factor) receives factor x factor
// block averages of source; with clamp only pixels inside clampRect count.
bool reduceInto(Backend& backend, Buf& dst, const Rect& dstRect, int factor, const Source& source,
                bool clamp, const Rect& clampRect);
// dst (covering dstRect) receives the bilinear enlargement of src, which covers
// srcRect on the grid reduced by factor.
bool enlargeInto(Backend& backend, Buf& dst, const Rect& dstRect, const Buf& src,
                 const Rect& srcRect, int factor);
// Converts buf in place into linear light with the sRGB curves, or back.
bool linearLight(Backend& backend, Buf& buf, bool toLinear);

// ---------------------------------------------------------------------------
// Grouped line passes (HZEngineGroup.cpp): an average of the image under an
// evenly sampled family of shifts, rotations or scalings, factored into passes
// of at most 32 taps.

// One pass: taps of three floats (a, b, weight) whose weights sum to 1.
struct GroupPass {
  GroupMode mode = GroupMode::Shift;
  std::vector<float> taps;
};

// Appends the passes that average the transform over the parameter range
// [lo, hi] with at least `samples` evenly spaced values (an angle in radians for
// Rotate, the log of the scale for Scale, a position for Shift). expWeights
// weights a value v in proportion to exp(v - lo) instead of equally.
void planGroupRun(GroupMode mode, double lo, double hi, int samples, std::vector<GroupPass>& passes,
                  bool expWeights);
// Runs the passes over `work` starting from the source, then copies the part
// inside outRect into out (transparent outside work). (cx, cy) is the centre of
// Rotate and Scale passes and aspect the horizontal factor of the corrected
// space, in the rectangles' coordinates. False on allocation failure, a failed
// launch or an abort.
bool runGroupPasses(Backend& backend, const std::vector<GroupPass>& passes, const Source& source,
                    const Rect& work, const Rect& outRect, Buf& out, float cx, float cy,
                    float aspect);

// Radial blur (HZEngineRadial.cpp): spin (rotations) or zoom (scalings) about
// the Center.

// The transform range of a radial blur, the same for rendering and planning.
struct RadialSpec {
  bool zoom = false;
  double lo = 0;       // first angle (Spin, radians) or log scale (Zoom)
  double hi = 0;       // last one
  double centerX = 0;  // buffer coordinates of the rectangles
  double centerY = 0;
};

RadialSpec radialRange(const Settings& settings);
// A rectangle holding every position a point of rect takes under the range's
// transforms: where it lands (forward) or where it reads from (backward). An
// empty rect is returned unchanged.
Rect radialSweep(const RadialSpec& range, const Rect& rect, bool forward, const Geometry& geometry);
// r together with the positions it reads from (Input) or lands on (Output, Max).
Rect radialReach(const Settings& settings, const Geometry& geometry, const Rect& r, ReachOf column);
// Renders outRect of a radial blur of the input whose content is inRect.
bool renderRadial(Backend& backend, const Settings& settings, const Geometry& geometry,
                  const Source& source, const Rect& inRect, const Rect& outRect, Buf& out);

// Directional blur (HZEngineDirectional.cpp): an average along a segment of
// Blur Length in Direction.

// r grown on each side by how far the blur reads and writes (the same in all
// three columns).
Rect directionalReach(const Settings& settings, const Geometry& geometry, const Rect& r,
                      ReachOf column);
// Renders outRect of a directional blur of the input whose content is inRect.
bool renderDirectional(Backend& backend, const Settings& settings, const Geometry& geometry,
                       const Source& source, const Rect& inRect, const Rect& outRect, Buf& out);

// ---------------------------------------------------------------------------
// Camera lens blur: the iris, its rasterisation, the plan and the renderer.

// The aperture: a regular polygon of `blades` sides whose corners round
// towards a circle, stretched across its vertex axis and rotated.
struct Iris {
  int32_t blades = 6;    // 3 ... 10
  double roundness = 0;  // 0 straight sides, 1 a circle
  double aspect = 1;     // 0.01 ... 100
  double rotation = 0;   // radians, clockwise on screen

  // Whether the point u to the right and dy below the centre lies inside the
  // iris of the given radius (vertical pixels); the half-pixel disc always does.
  bool inside(double u, double dy, double radius) const;
  // The horizontal extent (x0 < x1) of the row dy below the centre; false when
  // the row misses the shape.
  bool rowPx(double dy, double radius, double* x0, double* x1) const;

 private:
  struct Frame;
};

// The iris of the settings' Shape, Roundness, Aspect Ratio and Rotation.
Iris irisOf(const Settings& settings);
// Appends the iris of `radius` as horizontal spans (row offset, left, right,
// weight; ends times xscale) and adds their weighted area to *area.
void irisSpans(const Iris& iris, double radius, double xscale, double weight,
               std::vector<float>& spans, double* area);
// The iris as 257 (left, right) rows from v = -1 to +1 in units of its radius;
// returns the largest |v| of a row the iris reaches.
inline constexpr int kProfileRows = 257;
double irisProfile(const Iris& iris, std::vector<float>& profile);
// A gather sums the image over its kernel placed on each pixel, so a bright
// pixel spreads into the kernel turned through 180 degrees. These turn spans
// or a profile so, and the bokeh has the iris's own orientation; an iris that
// is its own turned image (even blades, or fully round) is left as it is.
void turnSpansForGather(const Iris& iris, std::vector<float>& spans);
void turnProfileForGather(const Iris& iris, std::vector<float>& profile);

// The lens blur planned in buffer pixels.
struct LensPlan {
  Iris iris;
  double radius = 0;    // iris radius in vertical buffer pixels, before the working factor
  double xscale = 1;    // horizontal buffer pixels per vertical pixel of the iris
  uint32_t factor = 1;  // working downsampling: 1, 2, 4, ... 64
  int32_t marginLeft = 0;
  int32_t marginTop = 0;
  int32_t marginRight = 0;
  int32_t marginBottom = 0;
  double fringe = 0;   // diffraction fringe strength
  double ring = 0.06;  // the fringe's inner iris is this much smaller
};

void planLens(const Settings& settings, const Geometry& geometry, LensPlan& plan);
// Renders the lens blur of source into `out` (allocated, covering outRect);
// map (with mapFrame, its frame) varies the radius per pixel when given.
bool renderLens(Backend& backend, const Settings& settings, const Geometry& geometry,
                const Source& source, const Rect& inRect, const Rect& layerRect, const Source* map,
                const Rect& mapFrame, const Rect& outRect, Buf& out);
// r grown by the lens plan's margins (no growth for the largest output when
// the edge pixels repeat).
Rect lensReach(const Settings& settings, const Geometry& geometry, const Rect& r, ReachOf column);
// The part of the blur map (in mapFrame) that rendering outRect reads.
Rect lensMapNeeded(const Settings& settings, const Geometry& geometry, const Rect& outRect,
                   const Rect& content, const Rect& layerFrame, const Rect& mapFrame);

// ---------------------------------------------------------------------------
// Region planning: which rectangles a blur reads and produces. Each blur type's
// reach function lives beside its renderer; HZEngineRegion.cpp combines them.

// The input that the output `request` reads, limited to bounds; an empty
// request is returned unchanged.
Rect inputNeeded(const Settings& settings, const Geometry& geometry, const Rect& request,
                 const Rect& bounds);
// The output the input pixels in available ∩ content can reach, within
// maxOutput(content).
Rect outputOfContent(const Settings& settings, const Geometry& geometry, const Rect& available,
                     const Rect& content);
// The largest output content can produce, within capWorld's size limit.
Rect maxOutput(const Settings& settings, const Geometry& geometry, const Rect& content);
// r cut down, per axis, to at most floor(29990 * scale) pixels centred on ref
// (on r when ref is empty), never starting left of (above) r.
Rect capWorld(const Rect& r, const Rect& ref, const Geometry& geometry);
// capWorld under the name the host glue uses.
Rect limitWorld(const Rect& r, const Rect& ref, const Geometry& geometry);
// The part of the map layer (in mapFrame) that rendering outRect reads.
Rect mapNeeded(const Settings& settings, const Geometry& geometry, const Rect& outRect,
               const Rect& content, const Rect& layerFrame, const Rect& mapFrame);
// The map-layer rectangle under the layer rectangle area, grown by margin and
// cut to mapFrame; stretch places layerFrame onto mapFrame, else centres meet.
Rect mapRegion(const Rect& area, const Rect& layerFrame, const Rect& mapFrame, bool stretch,
               int margin);

}  // namespace hz
