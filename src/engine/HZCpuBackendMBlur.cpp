// The motion-blur reconstruction kernels: the largest velocity per tile, its
// spread over neighbouring tiles, and the gather along the velocities.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "HZCpuBackendKernels.h"

namespace {

using hz::float4;
using hz::HZParams;
using hz::MBlurArgs;

constexpr float4 kZero = {0, 0, 0, 0};
constexpr float kStill = 0.5f;            // below half a pixel a neighbourhood does not move
constexpr int32_t kFewestSamples = 5;     // small motion still gets a few samples
constexpr float kDepthSharpness = 10.0f;  // how fast coverage differences decide the order
constexpr float kSoftness = 0.5f;         // pixels by which a motion's reach is softened

// [0, 1], NaN giving 0 (inline, unlike fmin and fmax).
inline float clamp01(float v) {
  return v > 0 ? (v < 1 ? v : 1) : 0;
}

// Zero-outside bilinear sample of the source at (sx, sy): nothing unless the
// position is strictly within one pixel of the image, taps outside read 0.
inline float4 sampleZero(const float4* src, const HZParams& p, float sx, float sy) {
  if (!(sx > -1.0f && sx < static_cast<float>(p.srcW) && sy > -1.0f &&
        sy < static_cast<float>(p.srcH)))
    return kZero;
  const float fx0 = std::floor(sx), fy0 = std::floor(sy);
  const int i = static_cast<int>(fx0), j = static_cast<int>(fy0);
  const float fx = sx - fx0, fy = sy - fy0;
  if (i >= 0 && j >= 0 && i + 1 < p.srcW && j + 1 < p.srcH) {
    // All four taps inside: read them directly.
    const float4* r0 = src + static_cast<ptrdiff_t>(j) * p.srcStride + i;
    const float4* r1 = r0 + p.srcStride;
    return (1 - fy) * ((1 - fx) * r0[0] + fx * r0[1]) + fy * ((1 - fx) * r1[0] + fx * r1[1]);
  }
  const float4 top = (1 - fx) * hz::fetchSrc(src, p, i, j) + fx * hz::fetchSrc(src, p, i + 1, j);
  const float4 bottom =
      (1 - fx) * hz::fetchSrc(src, p, i, j + 1) + fx * hz::fetchSrc(src, p, i + 1, j + 1);
  return (1 - fy) * top + fy * bottom;
}

// Bilinear sample of the source at (sx, sy) with its taps clamped into the
// image, so its edge pixels continue beyond it; inside it is sampleZero.
inline float4 sampleEdge(const float4* src, const HZParams& p, float sx, float sy) {
  if (!src || p.srcW < 1 || p.srcH < 1 || !(sx == sx && sy == sy)) return kZero;
  const auto w = static_cast<float>(p.srcW), h = static_cast<float>(p.srcH);
  if (sx >= 0 && sy >= 0 && sx < w - 1 && sy < h - 1) return sampleZero(src, p, sx, sy);
  // Beyond one pixel outside, every tap is the edge's.
  sx = std::min(std::max(sx, -1.0f), w);
  sy = std::min(std::max(sy, -1.0f), h);
  const float fx0 = std::floor(sx), fy0 = std::floor(sy);
  const int i = static_cast<int>(fx0), j = static_cast<int>(fy0);
  const float fx = sx - fx0, fy = sy - fy0;
  auto tap = [&](int u, int v) {
    return src[static_cast<ptrdiff_t>(std::clamp(v, 0, p.srcH - 1)) * p.srcStride +
               std::clamp(u, 0, p.srcW - 1)];
  };
  const float4 top = (1 - fx) * tap(i, j) + fx * tap(i + 1, j);
  const float4 bottom = (1 - fx) * tap(i, j + 1) + fx * tap(i + 1, j + 1);
  return (1 - fy) * top + fy * bottom;
}

// Samples per pixel for a neighbourhood velocity of length len.
int32_t sampleCount(float len, int32_t most) {
  const float twice = std::trunc(2.0f * len);
  if (twice < 4.0f) return kFewestSamples;
  const float k = std::fmin(twice + 1.0f, static_cast<float>(most));
  return std::max(static_cast<int32_t>(k), 1);
}

}  // namespace

namespace hzk {

void hz_tilemax(int x, int y, float4* dst, const float4* src, const float4*, const float*,
                const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int64_t side = MBlurArgs::tileSide(p);
  const int64_t x0 = x * side, y0 = (y + p.rowOffset) * side;
  const int64_t x1 = std::min(x0 + side, int64_t{p.srcW}),
                y1 = std::min(y0 + side, int64_t{p.srcH});
  float bx = 0, by = 0, best = 0;
  if (src) {
    for (int64_t j = y0; j < y1; ++j) {
      const float4* row = src + j * p.srcStride;
      for (int64_t i = x0; i < x1; ++i) {
        const float m = row[i][0] * row[i][0] + row[i][1] * row[i][1];
        if (m > best) {  // strictly larger: the first of equal maxima wins
          best = m;
          bx = row[i][0];
          by = row[i][1];
        }
      }
    }
  }
  *d = float4{bx, by, std::sqrt(best), 0};
}

void hz_neighbormax(int x, int y, float4* dst, const float4* src, const float4*, const float*,
                    const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int r = y + p.rowOffset;
  const int64_t radius = MBlurArgs::radius(p);
  const bool columns = MBlurArgs::alongColumns(p);
  const int64_t centre = columns ? r : x;
  const int64_t last = std::min(centre + radius, int64_t{columns ? p.srcH : p.srcW} - 1);
  float4 best = kZero;
  for (int64_t k = std::max<int64_t>(centre - radius, 0); k <= last; ++k) {
    const float4 c = columns ? hz::fetchSrc(src, p, x, static_cast<int>(k))
                             : hz::fetchSrc(src, p, static_cast<int>(k), r);
    if (c[2] > best[2]) best = c;
  }
  *d = best;
}

void hz_mblur(int x, int y, float4* dst, const float4* src, const float4* aux, const float* table,
              const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int px = x + MBlurArgs::dx(p), py = y + p.rowOffset + MBlurArgs::dy(p);
  const float4 c0 = hz::fetchSrc(src, p, px, py);
  const int32_t tw = MBlurArgs::tilesX(p), th = MBlurArgs::tilesY(p);
  const int32_t side = MBlurArgs::tileSpan(p);
  if (!table || tw < 1 || th < 1 || side < 1) {
    *d = c0;
    return;
  }
  const int tx = px < 0 ? 0 : std::min(px / side, tw - 1);
  const int ty = py < 0 ? 0 : std::min(py / side, th - 1);
  const float* tile = table + (static_cast<ptrdiff_t>(MBlurArgs::tileStride(p)) * ty + tx) * 4;
  const float nx = tile[0], ny = tile[1], lenN = tile[2];
  if (!(lenN >= kStill)) {  // a NaN neighbourhood counts as still
    *d = c0;
    return;
  }
  const float4 v = hz::fetchAux(aux, p, px, py);
  const float kc = v[2], lenC = v[3];
  const int32_t k = sampleCount(lenN, MBlurArgs::maxSamples(p));
  // Inside the frame, samples beyond it repeat its edge pixels: a plate goes
  // on past its frame (transparent content stays so, as its edge is repeated).
  // Beyond the frame nothing is repeated: the frame's content is carried there.
  const bool inFrame = px >= 0 && py >= 0 && px < p.srcW && py < p.srcH;
  const float cx = static_cast<float>(px) + 0.5f, cy = static_cast<float>(py) + 0.5f;
  float4 sum = kZero;
  for (int32_t i = 0; i < k; ++i) {
    const float t = 2.0f * (static_cast<float>(i) + 0.5f) / static_cast<float>(k) - 1.0f;
    // Odd samples follow the pixel's own motion when it has one.
    const bool own = (i & 1) != 0 && lenC >= kStill;
    const float dx = own ? v[0] : nx, dy = own ? v[1] : ny, len = own ? lenC : lenN;
    const float qx = cx + t * dx, qy = cy + t * dy;
    float ks = 0, lenS = 0;
    if (qx >= 0 && qy >= 0 && qx < static_cast<float>(p.auxW) && qy < static_cast<float>(p.auxH)) {
      const float4 vs = aux[static_cast<ptrdiff_t>(qy) * p.auxStride + static_cast<ptrdiff_t>(qx)];
      ks = vs[2];
      lenS = vs[3];
    }
    const float4 s = inFrame ? sampleEdge(src, p, qx - 0.5f, qy - 0.5f)
                             : sampleZero(src, p, qx - 0.5f, qy - 0.5f);
    const float reach = len * std::fabs(t);
    const float front = clamp01((ks - kc) * kDepthSharpness + 1);
    const float back = clamp01((kc - ks) * kDepthSharpness + 1);
    const float reachS = clamp01(lenS - reach + kSoftness);
    const float reachC = clamp01(lenC - reach + kSoftness);
    const float w = clamp01(front * reachS + back * reachC);
    sum += (1 - w) * c0 + w * s;
  }
  const float n = static_cast<float>(k);
  *d = sum / float4{n, n, n, n};
}

}  // namespace hzk

namespace hz {
HZ_BAND_INSTANCE(hz_tilemax)
HZ_BAND_INSTANCE(hz_neighbormax)
HZ_BAND_INSTANCE(hz_mblur)
}  // namespace hz
