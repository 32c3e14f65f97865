// The render core: resolved settings and geometry, rectangles, region planning,
// render dispatch and the renderers of the blur types.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "HZCpuBackend.h"

namespace hz {

// Half-open integer rectangle in layer pixels of the current render.
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

inline bool isEmpty(const Rect& r) { return r.right <= r.left || r.bottom <= r.top; }
inline int64_t width(const Rect& r) { return int64_t{r.right} - r.left; }
inline int64_t height(const Rect& r) { return int64_t{r.bottom} - r.top; }
inline bool operator==(const Rect& a, const Rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The overlap of a and b, or {0,0,0,0} when it is empty.
Rect intersect(const Rect& a, const Rect& b);
// r with its sides moved outwards, each coordinate kept within +-1e9; an empty
// r is returned unchanged.
Rect grow(const Rect& r, int left, int top, int right, int bottom);

// Every parameter of every blur type, resolved to plain numbers, in the units
// the user set them (full-resolution layer pixels, degrees, percent).
struct Settings {
  int32_t type = 1;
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

}  // namespace hz
