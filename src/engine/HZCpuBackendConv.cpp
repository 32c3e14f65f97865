// Short one-axis convolutions with the weights in the parameter block, block
// average reduction and bilinear enlargement.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "HZCpuBackendKernels.h"

namespace {

using hz::ConvArgs;
using hz::DownArgs;
using hz::float4;
using hz::HZParams;
using hz::LineEdge;
using hz::UpArgs;

constexpr float4 kZero = {0, 0, 0, 0};

// a / d in each channel (a true division, as the averages are defined).
inline float4 divide(const float4& a, float d) {
  return hz::pix(hz::vec(a) / d);
}
// The stored position that neighbour k reads along a line of `length` samples
// with window [lo, hi), or -1 for zero.
int64_t convIndex(LineEdge edge, int64_t k, int64_t lo, int64_t hi, int64_t length) {
  if (edge == LineEdge::Repeat) {
    k = std::max(std::min(k, hi - 1), lo);
  } else if (edge == LineEdge::Window && (k < lo || k >= hi)) {
    return -1;
  }
  return k < 0 || k >= length ? -1 : k;
}

// Sum of taps[j] * P(centre - n + j) along a line whose sample i is line[i * step].
float4 convolve(const HZParams& p, const float4* line, int64_t step, int64_t centre,
                int64_t length) {
  const int n = ConvArgs::radius(p);
  const LineEdge edge = ConvArgs::edge(p);
  const int64_t lo = ConvArgs::lo(p), hi = ConvArgs::hi(p);
  int64_t a = 0, b = length;  // neighbours inside here read unchanged
  if (edge == LineEdge::Repeat || edge == LineEdge::Window) {
    a = std::max<int64_t>(a, lo);
    b = std::min<int64_t>(b, hi);
  }
  float4 sum = kZero;
  if (centre - n >= a && centre + n < b) {
    const float4* s = line + (centre - n) * step;
    for (int j = 0; j <= 2 * n; ++j) sum += ConvArgs::tap(p, j) * s[j * step];
    return sum;
  }
  for (int j = 0; j <= 2 * n; ++j) {
    const int64_t i = convIndex(edge, centre - n + j, lo, hi, length);
    if (i >= 0) sum += ConvArgs::tap(p, j) * line[i * step];
  }
  return sum;
}

// A radius whose weights do not fit in the block gives nothing.
bool fits(const HZParams& p) {
  const int n = ConvArgs::radius(p);
  return n >= 0 && 2 * int64_t{n} + 1 <= hz::kMaxTaps;
}

}  // namespace

namespace hzk {

void hz_conv_rows(int x, int y, float4* dst, const float4* src, const float4*, const float*,
                  const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int64_t r = int64_t{y} + p.rowOffset;
  if (!fits(p) || !src || r >= p.srcH) {
    *d = kZero;
    return;
  }
  *d = convolve(p, src + r * p.srcStride, 1, x, p.srcW);
}

void hz_conv_cols(int x, int y, float4* dst, const float4* src, const float4*, const float*,
                  const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int64_t r = int64_t{y} + p.rowOffset;
  if (!fits(p) || !src || x >= p.srcW) {
    *d = kZero;
    return;
  }
  *d = convolve(p, src + x, p.srcStride, r, p.srcH);
}

void hz_down(int x, int y, float4* dst, const float4* src, const float4*, const float*,
             const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int64_t f = DownArgs::factor(p);
  if (f < 1) {
    *d = kZero;
    return;
  }
  const int64_t bx = f * x + DownArgs::dx(p);
  const int64_t by = f * (int64_t{y} + p.rowOffset) + DownArgs::dy(p);
  // Block positions that take part: all, or those inside the window.
  int64_t x0 = bx, x1 = bx + f, y0 = by, y1 = by + f;
  const bool inside = DownArgs::averagesWindow(p);
  if (inside) {
    x0 = std::max<int64_t>(x0, DownArgs::x0(p));
    x1 = std::min<int64_t>(x1, DownArgs::x1(p));
    y0 = std::max<int64_t>(y0, DownArgs::y0(p));
    y1 = std::min<int64_t>(y1, DownArgs::y1(p));
  }
  const int64_t count = std::max<int64_t>(x1 - x0, 0) * std::max<int64_t>(y1 - y0, 0);
  const float divisor = static_cast<float>(inside ? count : f * f);
  // Positions outside the source add zero: sum only the stored ones.
  const int64_t sx0 = std::max<int64_t>(x0, 0), sx1 = std::min<int64_t>(x1, p.srcW);
  const int64_t sy0 = std::max<int64_t>(y0, 0), sy1 = std::min<int64_t>(y1, p.srcH);
  float4 sum = kZero;
  if (src)
    for (int64_t sy = sy0; sy < sy1; ++sy) {
      const float4* row = src + sy * p.srcStride;
      for (int64_t sx = sx0; sx < sx1; ++sx) sum += row[sx];
    }
  *d = divisor > 0 ? divide(sum, divisor) : kZero;
}

void hz_up(int x, int y, float4* dst, const float4* src, const float4*, const float*,
           const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int r = y + p.rowOffset;
  const float scale = UpArgs::scale(p);
  float sx = scale * (static_cast<float>(x) + 0.5f + UpArgs::offsetX(p)) - 0.5f;
  float sy = scale * (static_cast<float>(r) + 0.5f + UpArgs::offsetY(p)) - 0.5f;
  // Comparisons keep a position that is not a number as it is, so it fails below.
  const float maxX = static_cast<float>(p.srcW - 1), maxY = static_cast<float>(p.srcH - 1);
  sx = sx < 0 ? 0 : sx > maxX ? maxX : sx;
  sy = sy < 0 ? 0 : sy > maxY ? maxY : sy;
  if (!src || !(sx > -1 && sx < p.srcW && sy > -1 && sy < p.srcH)) {
    *d = kZero;
    return;
  }
  const int i = static_cast<int>(std::floor(sx)), j = static_cast<int>(std::floor(sy));
  const float fx = sx - i, fy = sy - j;
  float4 p00, p10, p01, p11;
  if (i >= 0 && j >= 0 && i + 1 < p.srcW && j + 1 < p.srcH) {
    const float4* s = src + static_cast<int64_t>(j) * p.srcStride + i;
    p00 = s[0];
    p10 = s[1];
    p01 = s[p.srcStride];
    p11 = s[p.srcStride + 1];
  } else {
    p00 = hz::fetchSrc(src, p, i, j);
    p10 = hz::fetchSrc(src, p, i + 1, j);
    p01 = hz::fetchSrc(src, p, i, j + 1);
    p11 = hz::fetchSrc(src, p, i + 1, j + 1);
  }
  *d = (1 - fy) * ((1 - fx) * p00 + fx * p10) + fy * ((1 - fx) * p01 + fx * p11);
}

}  // namespace hzk

namespace hz {
HZ_BAND_INSTANCE(hz_conv_rows)
HZ_BAND_INSTANCE(hz_conv_cols)
HZ_BAND_INSTANCE(hz_down)
HZ_BAND_INSTANCE(hz_up)
}  // namespace hz
