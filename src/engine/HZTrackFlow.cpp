// Coarse-to-fine optical flow over two feature pyramids: a patch search per
// level seeded by the coarser result, densified and then refined.
#include <algorithm>
#include <cmath>

#include "HZTrack.h"

namespace hz {

namespace {

constexpr int kPatchSide = 8;
constexpr int kPatchStride = 4;
constexpr int kSearchIterations = 16;
constexpr float kSmoothness = 0.02f;       // alpha of the edge weights
constexpr float kEdgeSensitivity = 20.0f;  // beta of the edge weights
constexpr float kDataWeight = 1.0f;        // lambda of the refinement
constexpr int kRefineSteps = 4;
static_assert(kRefineSteps % 2 == 0, "the last refinement step writes the dense flow back");

constexpr double kTmplCost = 10.0;
constexpr double kInitCost = 4.0;
constexpr double kDenseCost = 16.0;
constexpr double kEdgesCost = 6.0;
constexpr double kRefineCost = 8.0;
// The patch search weighs each grid point by its patch's pixels.
constexpr double kSearchCostPerPixel = 8.0;

// Both pyramids hold every level of the plan, pairwise of the same size.
bool pyramidsFit(const std::vector<Buf*>& cur, const std::vector<Buf*>& other, const Plan& plan) {
  const auto levels = static_cast<size_t>(plan.topLevel) + 1;
  if (plan.baseLevel < 0 || cur.size() < levels || other.size() < levels) return false;
  for (size_t l = static_cast<size_t>(plan.baseLevel); l < levels; ++l) {
    const Buf* a = cur[l];
    const Buf* b = other[l];
    if (!a || !b || !a->data || !b->data || a->w != b->w || a->h != b->h) return false;
  }
  return true;
}

// The level's search limit: searchRange / 2^level. One that is not a number
// searches nothing rather than everything.
float levelLimit(const Plan& plan, int level) {
  const float limit = std::ldexp(plan.searchRange, -level);
  return limit >= 0 ? limit : 0.0f;
}

}  // namespace

bool flowLevels(Backend& backend, Pool& pool, const std::vector<Buf*>& cur,
                const std::vector<Buf*>& other, const Plan& plan, Buf*& flow, Buf*& tmpl) {
  flow = nullptr;
  tmpl = nullptr;
  if (plan.topLevel < plan.baseLevel || !pyramidsFit(cur, other, plan)) return false;
  Buf* coarser = nullptr;
  HZParams p;
  for (int level = plan.topLevel; level >= plan.baseLevel; --level) {
    const Buf* i0 = cur[static_cast<size_t>(level)];
    const Buf* i1 = other[static_cast<size_t>(level)];
    const int w = i0->w, h = i0->h;
    const float limit = levelLimit(plan, level);

    Buf* t = pool.make(w, h);
    if (!t) return false;
    initParams(p, t, i0, i1);
    if (!backend.launch(KernelId::Tmpl, t, i0, i1, nullptr, p, w, h, kTmplCost)) return false;

    const int g = std::min({w, h, kPatchSide});
    const int gw = (w - g + kPatchStride - 1) / kPatchStride + 1;
    const int gh = (h - g + kPatchStride - 1) / kPatchStride + 1;
    Buf* grid = pool.make(gw, gh);
    if (!grid) return false;
    // Without a coarser flow the grid stands in as the (unread) source.
    const Buf* seed = coarser ? coarser : grid;
    initParams(p, grid, seed, nullptr);
    FlowArgs::setSeeded(p, coarser != nullptr);
    FlowArgs::setPatches(p, g, kPatchStride);
    FlowArgs::setLevelSize(p, w, h);
    if (!backend.launch(KernelId::PatchInit, grid, seed, nullptr, nullptr, p, gw, gh, kInitCost))
      return false;

    initParams(p, grid, t, nullptr);
    FlowArgs::setPatches(p, g, kPatchStride);
    FlowArgs::setIterations(p, kSearchIterations);
    FlowArgs::setLimit(p, limit);
    if (!backend.launch(KernelId::PatchSearch, grid, t, nullptr, nullptr, p, gw, gh,
                        static_cast<double>(g) * g * kSearchCostPerPixel))
      return false;

    Buf* dense = pool.make(w, h);
    Buf* next = pool.make(w, h);
    Buf* lin = pool.make(w, h);
    if (!dense || !next || !lin) return false;
    initParams(p, dense, grid, t);
    FlowArgs::setPatches(p, g, kPatchStride);
    if (!backend.launch(KernelId::Densify, dense, grid, t, nullptr, p, w, h, kDenseCost))
      return false;
    backend.release(*grid);

    initParams(p, lin, dense, t);
    if (!backend.launch(KernelId::FlowWarp, lin, dense, t, nullptr, p, w, h, kDenseCost))
      return false;

    Buf* edges = pool.make(w, h);
    if (!edges) return false;
    initParams(p, edges, t, nullptr);
    FlowArgs::setSmoothness(p, kSmoothness);
    FlowArgs::setEdgeSensitivity(p, kEdgeSensitivity);
    if (!backend.launch(KernelId::FlowEdges, edges, t, nullptr, nullptr, p, w, h, kEdgesCost))
      return false;

    // The weights reach the refinement as a view of their pixel memory.
    const Table weights{reinterpret_cast<float*>(edges->data),
                        static_cast<uint64_t>(edges->h) * static_cast<uint64_t>(edges->stride) * 4};
    for (int step = 0; step < kRefineSteps; ++step) {
      Buf* from = step % 2 == 0 ? dense : next;
      Buf* to = step % 2 == 0 ? next : dense;
      initParams(p, to, from, lin);
      FlowArgs::setLastStep(p, step == kRefineSteps - 1);
      FlowArgs::setWeightStride(p, edges->stride);
      FlowArgs::setLimit(p, limit);
      FlowArgs::setDataWeight(p, kDataWeight);
      if (!backend.launch(KernelId::FlowRefine, to, from, lin, &weights, p, w, h, kRefineCost))
        return false;
    }

    backend.release(*edges);
    backend.release(*lin);
    backend.release(*next);
    if (coarser) backend.release(*coarser);
    if (level != plan.baseLevel) backend.release(*t);
    if (backend.aborted()) return false;
    coarser = dense;
    if (level == plan.baseLevel) {
      flow = dense;
      tmpl = t;
    }
  }
  return true;
}

}  // namespace hz
