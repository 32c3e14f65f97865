// The basic kernels: clear, copy, and the straight/premultiplied conversions.
#include <cmath>

#include "HZCpuBackendKernels.h"

namespace {
using hz::ConvertArgs;
using hz::CopyArgs;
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
  int sx = x + CopyArgs::dx(p);
  int sy = y + p.rowOffset + CopyArgs::dy(p);
  if (CopyArgs::clamps(p)) {
    sx = sx < CopyArgs::x0(p) ? CopyArgs::x0(p) : std::min(sx, CopyArgs::x1(p) - 1);
    sy = sy < CopyArgs::y0(p) ? CopyArgs::y0(p) : std::min(sy, CopyArgs::y1(p) - 1);
  }
  float4 v = CopyArgs::gain(p) * hz::fetchSrc(src, p, sx, sy);
  if (CopyArgs::has(p, hz::kFlagAccumulate)) v += *d;
  *d = v;
}

void hz_import(int x, int y, float4* dst, const float4* src, const float4*, const float*,
               const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const float4 e =
      hz::fetchSrc(src, p, x + ConvertArgs::dx(p), y + p.rowOffset + ConvertArgs::dy(p));
  float a = (std::isfinite(e[3]) && e[3] >= 0.0f) ? e[3] : 0.0f;
  a = std::min(a, 1.0f);
  const bool swap = ConvertArgs::has(p, hz::kFlagSwapRB);
  const float c0 = finiteOr0(swap ? e[2] : e[0]);
  const float c1 = finiteOr0(e[1]);
  const float c2 = finiteOr0(swap ? e[0] : e[2]);
  float4 v = ConvertArgs::gain(p) * float4{c0 * a, c1 * a, c2 * a, a};
  if (ConvertArgs::has(p, hz::kFlagAccumulate)) v += *d;
  *d = v;
}

void hz_export(int x, int y, float4* dst, const float4* src, const float4*, const float*,
               const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const float4 e =
      hz::fetchSrc(src, p, x + ConvertArgs::dx(p), y + p.rowOffset + ConvertArgs::dy(p));
  const float alpha = std::fmin(std::fmax(e[3], 0.0f), 1.0f);  // NaN alpha becomes 0
  float c[3] = {0, 0, 0};
  if (hz::carriesColour(alpha))
    for (int k = 0; k < 3; ++k) c[k] = e[k] / e[3];
  for (float& v : c) {
    if (ConvertArgs::has(p, hz::kFlagClampColour)) v = std::fmin(std::fmax(v, 0.0f), 1.0f);
    v = finiteOr0(v);
  }
  if (ConvertArgs::has(p, hz::kFlagSwapRB)) std::swap(c[0], c[2]);
  *d = float4{c[0], c[1], c[2], alpha};
}

}  // namespace hzk

namespace hz {
HZ_BAND_INSTANCE(hz_clear)
HZ_BAND_INSTANCE(hz_copy)
HZ_BAND_INSTANCE(hz_import)
HZ_BAND_INSTANCE(hz_export)
}  // namespace hz
