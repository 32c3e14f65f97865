// The blur stage of the tracked motion blur: tile maxima of the velocity,
// their spread over the neighbourhood, and the gather along them; frames that
// do not move are copied.
#include <algorithm>
#include <cmath>
#include <vector>

#include "HZTrack.h"

namespace hz {

namespace {

constexpr int32_t kTileSide = 16;
constexpr float kStill = 0.5f;  // largest tile velocity below which the frame is copied
constexpr float kTilesPerPixel = 0.0625f;
constexpr int32_t kMostSamples = 95;
constexpr double kTileCost = kTileSide * kTileSide;
constexpr double kCostPerSample = 8.0;

// The largest tile velocity |v| (channel 2) of the tile image, read back once.
// A failed read-back assumes the longest possible blur.
float largestVelocity(Backend& backend, const Buf& tiles, double blurLen) {
  std::vector<float> host(static_cast<size_t>(tiles.h) * tiles.stride * 4);
  if (!backend.download(tiles, host.data())) return static_cast<float>(blurLen);
  float m = 0;
  for (int y = 0; y < tiles.h; ++y)
    for (int x = 0; x < tiles.w; ++x) m = std::max(m, host[(size_t(y) * tiles.stride + x) * 4 + 2]);
  return m;
}

}  // namespace

bool copyFallback(Backend& backend, const Buf& colour, const Rect& working, Buf& out,
                  const Rect& outRect, std::string* error) {
  return copyInto(backend, out, outRect, colour, working) || failWith(error, "copy");
}

bool reconstruct(Backend& backend, Pool& pool, const Buf& colour, const Buf& velocity,
                 const Rect& working, double blurLen, Buf& out, const Rect& outRect,
                 TrackInfo* info, std::string* error) {
  const int tw = static_cast<int>((width(working) + kTileSide - 1) / kTileSide);
  const int th = static_cast<int>((height(working) + kTileSide - 1) / kTileSide);
  Buf* a = pool.make(tw, th);
  Buf* b = pool.make(tw, th);
  if (!a || !b) return failWith(error, "memory");

  HZParams p;
  initParams(p, a, &velocity, nullptr);
  MBlurArgs::setTileSide(p, kTileSide);
  if (!backend.launch(KernelId::TileMax, a, &velocity, nullptr, nullptr, p, tw, th, kTileCost))
    return failWith(error, "tiles");

  const float m = largestVelocity(backend, *a, blurLen);
  if (info) info->maxVelocity = m;
  if (!(m >= kStill)) return copyFallback(backend, colour, working, out, outRect, error);

  // A radius past the tile grid reads the same tiles as one that just covers it.
  const float reach = std::max(std::ceil(m * kTilesPerPixel), 1.0f);
  const int radius = static_cast<int>(std::min(reach, static_cast<float>(std::max(tw, th))));
  const double neighbourCost = 2.0 * radius + 1;
  initParams(p, b, a, nullptr);
  MBlurArgs::setNeighbours(p, false, radius);
  if (!backend.launch(KernelId::NeighborMax, b, a, nullptr, nullptr, p, tw, th, neighbourCost))
    return failWith(error, "tiles");
  initParams(p, a, b, nullptr);
  MBlurArgs::setNeighbours(p, true, radius);
  if (!backend.launch(KernelId::NeighborMax, a, b, nullptr, nullptr, p, tw, th, neighbourCost))
    return failWith(error, "tiles");
  backend.release(*b);

  const Table tiles{reinterpret_cast<float*>(a->data), static_cast<uint64_t>(a->h) * a->stride * 4};
  initParams(p, &out, &colour, &velocity);
  MBlurArgs::setOffset(p, static_cast<int32_t>(int64_t{outRect.left} - working.left),
                       static_cast<int32_t>(int64_t{outRect.top} - working.top));
  MBlurArgs::setTiles(p, a->stride, kTileSide, tw, th);
  MBlurArgs::setMaxSamples(p, kMostSamples);
  const double cost = std::min(2.0 * m + 1, static_cast<double>(kMostSamples)) * kCostPerSample;
  if (backend.launch(KernelId::MBlur, &out, &colour, &velocity, &tiles, p, out.w, out.h, cost))
    return true;
  return backend.aborted() ? false : failWith(error, "blur");
}

}  // namespace hz
