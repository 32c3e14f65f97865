// The basic kernels: clear, copy, and the straight/premultiplied conversions;
// and the copy runner, which moves whole row runs.
#include <algorithm>
#include <cmath>
#include <cstdint>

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

// Scales one source pixel by the gain into the destination; a null from dstPixel means there is
// nothing to write.
void hz_copy(int x, int y, float4* dst, const float4* src, const float4*, const float*,
             const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  int sx = x + CopyArgs::dx(p);
  int sy = y + p.rowOffset + CopyArgs::dy(p);
  if (CopyArgs::clamps(p)) {
    // The upper bound is exclusive: with x0 = 2 and x1 = 5, sx = 7 reads column 4 and sx = 0 reads
    // column 2.
    sx = sx < CopyArgs::x0(p) ? CopyArgs::x0(p) : std::min(sx, CopyArgs::x1(p) - 1);
    sy = sy < CopyArgs::y0(p) ? CopyArgs::y0(p) : std::min(sy, CopyArgs::y1(p) - 1);
  }
  float4 v = CopyArgs::gain(p) * hz::fetchSrc(src, p, sx, sy);
  // The old destination value is added after the gain, so it is not scaled itself.
  if (CopyArgs::has(p, hz::kFlagAccumulate)) v += *d;
  *d = v;
}

// Turns straight colour into premultiplied colour, cleaning each channel before the multiply so
// that a NaN or infinity cannot spread.
void hz_import(int x, int y, float4* dst, const float4* src, const float4*, const float*,
               const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const float4 e =
      hz::fetchSrc(src, p, x + ConvertArgs::dx(p), y + p.rowOffset + ConvertArgs::dy(p));
  // An infinite alpha becomes 0 here, not 1, because the finite test comes before the cap.
  float a = (std::isfinite(e[3]) && e[3] >= 0.0f) ? e[3] : 0.0f;
  a = std::min(a, 1.0f);
  const bool swap = ConvertArgs::has(p, hz::kFlagSwapRB);
  const float c0 = finiteOr0(swap ? e[2] : e[0]);
  const float c1 = finiteOr0(e[1]);
  const float c2 = finiteOr0(swap ? e[0] : e[2]);
  // The gain scales alpha too: (0.8, 0.4, 0.2, 0.5) with gain 2 gives (0.8, 0.4, 0.2, 1.0).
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
  // Divides by the stored alpha, not the clamped one: colour 1 with alpha 2 gives 0.5, written
  // beside alpha 1. Without the division, colour stays 0.
  if (hz::carriesColour(alpha))
    for (int k = 0; k < 3; ++k) c[k] = e[k] / e[3];
  for (float& v : c) {
    // Clamping has to come before finiteOr0: a positive infinity becomes 1 with the flag set, but
    // 0 without it.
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

namespace {
// Rows [first, last) of a copy with a finite gain and no accumulation: the
// columns whose source column is x + dx itself, inside the source, go in one
// run; the few others take the kernel.
template <bool kStream>
void copyRows(const LaunchData& d, int first, int last) {
  const HZParams& p = *d.p;
  const float gain = CopyArgs::gain(p);
  // Columns are capped at dstW because the loops below index the row directly, with no destination
  // test per pixel.
  const int64_t dx = CopyArgs::dx(p), w = std::min(d.w, p.dstW);
  // With dx = 3, srcW = 10 and w = 12, the run is [0, 7) and columns 7 to 11 go to the kernel.
  int64_t a = std::max<int64_t>(0, -dx), b = std::min<int64_t>(w, p.srcW - dx);
  if (CopyArgs::clamps(p)) {
    a = std::max<int64_t>(a, CopyArgs::x0(p) - dx);
    b = std::min<int64_t>(b, CopyArgs::x1(p) - dx);
  }
  // An empty run collapses to b = a, so the loops before and after it still cover each column
  // exactly once.
  b = std::max(a, b);
  for (int y = first; y < last; ++y) {
    float4* out = dstPixel(d.dst, p, 0, y);
    if (!out) continue;
    int sy = y + p.rowOffset + CopyArgs::dy(p);
    if (CopyArgs::clamps(p))
      sy = sy < CopyArgs::y0(p) ? CopyArgs::y0(p) : std::min(sy, CopyArgs::y1(p) - 1);
    if (!d.src || sy < 0 || sy >= p.srcH) {
      // Multiplying, rather than storing plain zeros, keeps the sign a negative gain gives to
      // zero.
      for (int64_t x = 0; x < w; ++x) out[x] = gain * float4{0, 0, 0, 0};
      continue;
    }
    auto kernelAt = [&](int64_t x) {
      hzk::hz_copy(static_cast<int>(x), y, d.dst, d.src, nullptr, nullptr, p);
    };
    for (int64_t x = 0; x < std::min(a, w); ++x) kernelAt(x);
    const float4* row = d.src + int64_t{sy} * p.srcStride;
    for (int64_t x = a; x < b; ++x) storePixel<kStream>(out + x, gain * row[x + dx]);
    for (int64_t x = b; x < w; ++x) kernelAt(x);
  }
  storeFence<kStream>();
}
}  // namespace

void copyRowsRange(const LaunchData& d, int first, int last) {
  const HZParams& p = *d.p;
  // A NaN gain meeting a NaN pixel, or an accumulation, keeps to the kernel's
  // own operand order.
  if (!std::isfinite(CopyArgs::gain(p)) || CopyArgs::has(p, kFlagAccumulate)) {
    band<hzk::hz_copy>(d.w, first, last, d.dst, d.src, d.aux, d.table, p);
    return;
  }
  // The store kind is picked once per range, so the inner loop carries no test for it.
  if (streamedDst(p))
    copyRows<true>(d, first, last);
  else
    copyRows<false>(d, first, last);
}
}  // namespace hz
