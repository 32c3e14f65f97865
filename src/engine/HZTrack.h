// The tracked motion blur: the frames smart render hands over, the owner of
// every temporary buffer of one tracked render, the choice of pyramid levels,
// the feature pyramids and the coarse-to-fine optical flow.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "HZCpuBackend.h"
#include "HZEngine.h"

namespace hz {

// The frames of one tracked render. current.rect is the working rectangle of
// the whole render; the neighbours and the matte may be absent (null).
struct TrackFrames {
  Source current;
  const Source* prev = nullptr;
  const Source* next = nullptr;
  const Source* matte = nullptr;  // already positioned by smart render
};

// True when the frame exists: non-null, with a buffer holding data, over a
// non-empty rectangle.
bool present(const Source* source);

// Owns every temporary buffer of one tracked render. Buffers are only appended,
// so a Buf* from make stays valid for the pool's life; one released early keeps
// its (now empty) entry. Destruction releases what is left, front to back.
struct Pool {
  explicit Pool(Backend& be) : backend(be) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();
  // A new buffer of max(w,1) x max(h,1) pixels, or null (the pool unchanged)
  // when the backend cannot allocate it.
  Buf* make(int w, int h);

  Backend& backend;
  std::deque<Buf> bufs;
};

// One optical-flow run: the levels it spans and how far it searches.
struct Plan {
  int32_t baseLevel = 0;  // finest level with flow; 0 = full working resolution
  int32_t topLevel = 0;   // coarsest level, >= baseLevel
  float searchRange = 0;  // largest displacement searched, in level-0 pixels
};

// The plan for a working rectangle of width x height pixels from the settings'
// vector detail and motion sensitivity.
Plan choosePlan(const Settings& settings, int width, int height);

// The margin, on every side, by which the blurred output may reach beyond the
// frame `rect`.
int32_t trackReach(const Settings& settings, const Rect& rect);

// The feature pyramid of source over rect: levels 0 ... top (levels is resized
// to top + 1), level i + 1 half of level i rounded up. False on the first failed
// allocation or launch; what was made stays in the pool.
bool pyramid(Backend& backend, Pool& pool, const Source& source, const Rect& rect, int top,
             std::vector<Buf*>& levels);

// out = a new pool buffer of rect's size holding source at the same layer
// positions, transparent where the source has nothing.
bool placeOn(Backend& backend, Pool& pool, const Source& source, const Rect& rect, Buf*& out);

// Dense flow from the current frame to another, coarse to fine over their
// pyramids (same plan, same sizes). On success flow is the refined flow
// (u, v, confidence, |residual|) at plan.baseLevel and tmpl that level's
// template (I0, Ix, Iy, I1), both pool buffers; everything else made on the way
// has been released. False on failure or a cancel (outputs then may be null).
bool flowLevels(Backend& backend, Pool& pool, const std::vector<Buf*>& cur,
                const std::vector<Buf*>& other, const Plan& plan, Buf*& flow, Buf*& tmpl);

// ---------------------------------------------------------------------------
// Motion blur from the flows: the flow checks, the velocity, the motion-vector
// view and the tile-based reconstruction.

// Diagnostics of one tracked render; all zero until renderTracked fills them.
struct TrackInfo {
  bool usedPrev = false;
  bool usedNext = false;
  bool rejectedPrev = false;  // implausible next to the other direction
  bool rejectedNext = false;
  bool staticPrev = false;  // dropped as a held frame beside a moving one
  bool staticNext = false;
  double maxVelocity = 0;  // the largest tile velocity of the reconstruction
  int32_t baseLevel = 0;
  int32_t topLevel = 0;
};

// The plausibility of one measured flow.
struct FlowCheck {
  bool ok = false;  // the statistics were meaningful
  double corr = 1;  // correlation of the current intensity and the other frame's along the flow
  bool isStatic = false;  // the two frames do not differ at the flow's level
};

// Checks the base-level flow against its template (I0, Ix, Iy, I1). Never
// fails the render: an allocation, launch or download that fails leaves ok false.
FlowCheck checkFlow(Backend& backend, Pool& pool, const Buf& flow, const Buf& tmpl);

// Copies the colour image (covering `working`) into out (covering outRect).
// False with "copy" stored when the launch fails.
bool copyFallback(Backend& backend, const Buf& colour, const Rect& working, Buf& out,
                  const Rect& outRect, std::string* error);

// The blur stage: out (covering outRect) receives the colour image blurred along
// the velocity image (vx, vy, coverage, |v|), both covering `working`; blurLen
// is the longest possible blur. Stores the largest tile velocity in info. False
// with "memory", "tiles", "copy" or "blur" (not stored when cancelled).
bool reconstruct(Backend& backend, Pool& pool, const Buf& colour, const Buf& velocity,
                 const Rect& working, double blurLen, Buf& out, const Rect& outRect,
                 TrackInfo* info, std::string* error);

// The tracked motion blur of frames.current over outRect, or with "Motion
// Vectors" output the velocity as colours. out is allocated here when it has
// no data. False with the failing stage's name in *error; info may be null.
bool renderTracked(Backend& backend, const Settings& settings, const Geometry& geometry,
                   const TrackFrames& frames, const Rect& outRect, Buf& out, std::string* error,
                   TrackInfo* info);

}  // namespace hz
