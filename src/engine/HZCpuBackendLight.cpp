// Light transfer: the decode/encode curves (tables built once per process) and the
// two kernels that move premultiplied pixels into the working form and back.
#include <algorithm>
#include <array>
#include <cmath>

#include "HZCpuBackendKernels.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

using hz::float4;
using hz::HZParams;
using hz::kFlagBoost;
using hz::kFlagLinear;
using hz::kFlagSrgb;
using hz::LightArgs;

constexpr int kSteps = 4096;
constexpr int kEntries = kSteps + 1;

// The four tables, one after the other: decode 2.2, decode sRGB, encode 2.2, encode sRGB.
enum Curve { kDecode22 = 0, kDecodeSrgb = 1, kEncode22 = 2, kEncodeSrgb = 3 };

float decode22(float v) {
  return std::pow(v, 2.2f);
}
float decodeSrgb(float v) {
  return v <= 0.04045f ? v * 0.07739938f : std::pow((v + 0.055f) * 0.94786733f, 2.4f);
}
float encode22(float v) {
  return std::pow(v, 0.45454544f);
}
float encodeSrgb(float v) {
  return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 0.41666666f) - 0.055f;
}

struct Curves {
  std::array<float, 4 * kEntries> values;
  Curves() {
    for (int i = 0; i <= kSteps; ++i) {
      const float t = static_cast<float>(i) / kSteps;
      const float t2 = t * t, t4 = t2 * t2;
      values[kDecode22 * kEntries + i] = i == 0 ? 0.0f : i == kSteps ? 1.0f : decode22(t2);
      values[kDecodeSrgb * kEntries + i] = decodeSrgb(t2);
      values[kEncode22 * kEntries + i] = i == 0 ? 0.0f : i == kSteps ? 1.0f : encode22(t4);
      values[kEncodeSrgb * kEntries + i] = encodeSrgb(t4);
    }
  }
};

bool isDecode(Curve curve) {
  return curve == kDecode22 || curve == kDecodeSrgb;
}

// Table lookup of a value whose root index t (sqrt(c) or sqrt(sqrt(c)) times
// 4096) lies in [0, 4096].
float lookup(const float* tables, Curve curve, float t) {
  const int k = std::min(static_cast<int>(t), kSteps - 1);
  const float* T = tables + curve * kEntries;
  return T[k] + (t - k) * (T[k + 1] - T[k]);
}

// Value c through one curve: table interpolation in [0, 1] (square-root or
// fourth-root indexing), the curve itself on |c| with c's sign elsewhere.
float transfer(const float* tables, Curve curve, float c) {
  if (c >= 0 && c <= 1)
    return lookup(tables, curve,
                  (isDecode(curve) ? std::sqrt(c) : std::sqrt(std::sqrt(c))) * kSteps);
  const float a = std::fabs(c);
  float v;
  switch (curve) {
    case kDecode22: v = decode22(a); break;
    case kDecodeSrgb: v = decodeSrgb(a); break;
    case kEncode22: v = encode22(a); break;
    default: v = encodeSrgb(a); break;
  }
  return std::copysign(v, c);
}

// Per-lane square roots (each lane exactly as the scalar root).
hz::vfloat4 roots(hz::vfloat4 v) {
#if defined(__SSE2__)
  return reinterpret_cast<hz::vfloat4>(_mm_sqrt_ps(reinterpret_cast<__m128>(v)));
#else
  for (int i = 0; i < 4; ++i) v[i] = std::sqrt(v[i]);
  return v;
#endif
}

// The colour channels 0 to 2 of v through one curve; the roots of the common
// case (all three in [0, 1]) are taken together.
inline __attribute__((always_inline)) void transfer3(Curve curve, hz::vfloat4& v) {
  const float* tables = hzk::hz_curves();
  const bool inRange = v[0] >= 0 && v[0] <= 1 && v[1] >= 0 && v[1] <= 1 && v[2] >= 0 && v[2] <= 1;
  if (!inRange) {
    for (int i = 0; i < 3; ++i) v[i] = transfer(tables, curve, v[i]);
    return;
  }
  hz::vfloat4 r = roots(v);
  if (!isDecode(curve)) r = roots(r);
  r *= static_cast<float>(kSteps);
  for (int i = 0; i < 3; ++i) v[i] = lookup(tables, curve, r[i]);
}

}  // namespace

namespace hzk {

// Thread-safe on first use: the tables are built once, and concurrent first
// callers wait for that one construction.
const float* hz_curves() {
  static const Curves curves;
  return curves.values.data();
}

void hz_lens_prep(int x, int y, float4* dst, const float4* src, const float4*, const float*,
                  const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const float4 s = hz::fetchSrc(src, p, x + LightArgs::dx(p), y + p.rowOffset + LightArgs::dy(p));
  const float a = s[3];
  if (!(a > 0)) {  // transparent, or an alpha that is not a number
    *d = float4{0, 0, 0, 0};
    return;
  }
  hz::vfloat4 c = hz::vec(s) / a;
  if (LightArgs::has(p, kFlagBoost)) {
    const float luma = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
    const float threshold = LightArgs::threshold(p);
    if (luma > threshold) {
      // The ramp stops at 1: a highlight gains at most the full gain, on
      // float input as on 8- and 16-bit input.
      const float t = std::min((luma - threshold) / std::max(1 - threshold, 0.0001f), 1.0f);
      const float k = LightArgs::boostGain(p) * LightArgs::gainFactor(p) * t * t;
      const float saturation = LightArgs::saturation(p);
      for (int i = 0; i < 3; ++i) c[i] = c[i] + k * (luma + saturation * (c[i] - luma));
    }
  }
  if (LightArgs::has(p, kFlagLinear))
    transfer3(LightArgs::has(p, kFlagSrgb) ? kDecodeSrgb : kDecode22, c);
  *d = float4{c[0] * a, c[1] * a, c[2] * a, a};
}

void hz_lens_finish(int x, int y, float4* dst, const float4*, const float4*, const float*,
                    const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const float4 s = *d;
  const float a = s[3];
  const float clamped = std::min(std::max(a, 0.0f), 1.0f);
  if (std::isnan(a) || clamped <= 0.0000001f) {
    *d = float4{0, 0, 0, 0};
    return;
  }
  hz::vfloat4 c = hz::vec(s) / std::max(clamped, a);
  if (LightArgs::has(p, kFlagLinear))
    transfer3(LightArgs::has(p, kFlagSrgb) ? kEncodeSrgb : kEncode22, c);
  *d = float4{c[0] * clamped, c[1] * clamped, c[2] * clamped, clamped};
}

}  // namespace hzk

namespace hz {
HZ_BAND_INSTANCE(hz_lens_prep)
HZ_BAND_INSTANCE(hz_lens_finish)
}  // namespace hz
