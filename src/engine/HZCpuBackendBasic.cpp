// The basic kernels: clear, copy, and the straight/premultiplied conversions.
#include <cmath>

#include "HZCpuBackendKernels.h"

namespace {
using hz::float4;
using hz::HZParams;

float finiteOr0(float v) {
  return std::isfinite(v) ? v : 0.0f;
}
}  // namespace

namespace hzk {

void hz_clear(int x, int y, float4* dst, const float4*, const float4*, const float*,
              const HZParams& p) {
  if (float4* d = hz::dstPixel(dst, p, x, y)) *d = float4{0, 0, 0, 0};
}

void hz_copy(int x, int y, float4* dst, const float4* src, const float4*, const float*,
             const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  int sx = x + p.srcDx;
  int sy = y + p.rowOffset + p.srcDy;
  if (p.mode == 1) {
    sx = sx < p.x0 ? p.x0 : std::min(sx, p.x1 - 1);
    sy = sy < p.y0 ? p.y0 : std::min(sy, p.y1 - 1);
  }
  float4 v = p.f6 * hz::fetchSrc(src, p, sx, sy);
  if (p.flags & hz::kFlagAccumulate) v += *d;
  *d = v;
}

void hz_import(int x, int y, float4* dst, const float4* src, const float4*, const float*,
               const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const float4 e = hz::fetchSrc(src, p, x + p.srcDx, y + p.rowOffset + p.srcDy);
  float a = (std::isfinite(e[3]) && e[3] >= 0.0f) ? e[3] : 0.0f;
  a = std::min(a, 1.0f);
  const bool swap = p.flags & hz::kFlagSwapRB;
  const float c0 = finiteOr0(swap ? e[2] : e[0]);
  const float c1 = finiteOr0(e[1]);
  const float c2 = finiteOr0(swap ? e[0] : e[2]);
  float4 v = p.f6 * float4{c0 * a, c1 * a, c2 * a, a};
  if (p.flags & hz::kFlagAccumulate) v += *d;
  *d = v;
}

void hz_export(int x, int y, float4* dst, const float4* src, const float4*, const float*,
               const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const float4 e = hz::fetchSrc(src, p, x + p.srcDx, y + p.rowOffset + p.srcDy);
  const float alpha = std::fmin(std::fmax(e[3], 0.0f), 1.0f);  // NaN alpha becomes 0
  float c[3] = {0, 0, 0};
  if (alpha > 1e-7f)
    for (int k = 0; k < 3; ++k) c[k] = e[k] / e[3];
  for (float& v : c) {
    if (p.flags & hz::kFlagClampColour) v = std::fmin(std::fmax(v, 0.0f), 1.0f);
    v = finiteOr0(v);
  }
  if (p.flags & hz::kFlagSwapRB) std::swap(c[0], c[2]);
  *d = float4{c[0], c[1], c[2], alpha};
}

}  // namespace hzk

namespace hz {
HZ_BAND_INSTANCE(hz_clear)
HZ_BAND_INSTANCE(hz_copy)
HZ_BAND_INSTANCE(hz_import)
HZ_BAND_INSTANCE(hz_export)
}  // namespace hz
