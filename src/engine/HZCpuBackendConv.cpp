// Short one-axis convolutions with the weights in the parameter block, block
// average reduction and bilinear enlargement.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "HZCpuBackendKernels.h"

namespace {

using hz::float4;
using hz::HZParams;

constexpr float4 kZero = {0, 0, 0, 0};

// a / d in each channel (a true division, as the averages are defined).
inline float4 divide(const float4& a, float d) {
  return hz::pix(hz::vec(a) / d);
}
constexpr int kMaxTaps = 96;

float tap(const HZParams& p, int j) {
  float t;
  std::memcpy(&t, &p.taps[j], sizeof t);
  return t;
}

// The stored position that neighbour k reads along a line of `length` samples
// with window [lo, hi), or -1 for zero.
int64_t convIndex(int mode, int64_t k, int64_t lo, int64_t hi, int64_t length) {
  if (mode == 1) {
    k = std::max(std::min(k, hi - 1), lo);
  } else if (mode == 2 && (k < lo || k >= hi)) {
    return -1;
  }
  return k < 0 || k >= length ? -1 : k;
}

// Sum of taps[j] * P(centre - n + j) along a line whose sample i is line[i * step].
float4 convolve(const HZParams& p, const float4* line, int64_t step, int64_t centre,
                int64_t length) {
  const int n = p.n;
  int64_t a = 0, b = length;  // neighbours inside here read unchanged
  if (p.mode == 1 || p.mode == 2) {
    a = std::max<int64_t>(a, p.x0);
    b = std::min<int64_t>(b, p.x1);
  }
  float4 sum = kZero;
  if (centre - n >= a && centre + n < b) {
    const float4* s = line + (centre - n) * step;
    for (int j = 0; j <= 2 * n; ++j) sum += tap(p, j) * s[j * step];
    return sum;
  }
  for (int j = 0; j <= 2 * n; ++j) {
    const int64_t i = convIndex(p.mode, centre - n + j, p.x0, p.x1, length);
    if (i >= 0) sum += tap(p, j) * line[i * step];
  }
  return sum;
}

}  // namespace

namespace hzk {

void hz_conv_rows(int x, int y, float4* dst, const float4* src, const float4*, const float*,
                  const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int64_t r = int64_t{y} + p.rowOffset;
  // A radius whose weights do not fit in the block gives nothing.
  if (p.n < 0 || 2 * int64_t{p.n} + 1 > kMaxTaps || !src || r >= p.srcH) {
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
  if (p.n < 0 || 2 * int64_t{p.n} + 1 > kMaxTaps || !src || x >= p.srcW) {
    *d = kZero;
    return;
  }
  *d = convolve(p, src + x, p.srcStride, r, p.srcH);
}

void hz_down(int x, int y, float4* dst, const float4* src, const float4*, const float*,
             const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int64_t f = p.n;
  if (f < 1) {
    *d = kZero;
    return;
  }
  const int64_t bx = f * x + p.srcDx;
  const int64_t by = f * (int64_t{y} + p.rowOffset) + p.srcDy;
  // Block positions that take part: all, or those inside the window.
  int64_t x0 = bx, x1 = bx + f, y0 = by, y1 = by + f;
  if (p.mode == 1) {
    x0 = std::max<int64_t>(x0, p.x0);
    x1 = std::min<int64_t>(x1, p.x1);
    y0 = std::max<int64_t>(y0, p.y0);
    y1 = std::min<int64_t>(y1, p.y1);
  }
  const int64_t count = std::max<int64_t>(x1 - x0, 0) * std::max<int64_t>(y1 - y0, 0);
  const float divisor = static_cast<float>(p.mode == 1 ? count : f * f);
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
  float sx = p.f6 * (static_cast<float>(x) + 0.5f + p.f7) - 0.5f;
  float sy = p.f6 * (static_cast<float>(r) + 0.5f + p.f8) - 0.5f;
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
