// The vector blur kernels: a scalar property of an image on the working grid,
// and the smear of the input along the field that map describes.
#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "HZCpuBackendKernels.h"

namespace {

using hz::float4;
using hz::HZParams;
using hz::VecScalarArgs;
using hz::VectorArgs;

constexpr float4 kZero = {0, 0, 0, 0};
// Alpha and colour spreads at or below this count as none.
constexpr float kTiny = 1e-6f;
// A gradient at or below this has no direction.
constexpr float kNoGradient = 1e-12f;
constexpr float kMinRidge = 1e-7f;
constexpr float kTwoPi = 6.2831855f;

constexpr int kRed = 1, kGreen = 2, kBlue = 3, kAlpha = 4, kLuminance = 5, kLightness = 6,
              kSaturation = 8;
constexpr int kConstantLength = 2, kPerpendicular = 3, kDirectionCenter = 4, kDirectionFading = 5;

// A source-sized view, so one sampler serves the source and the map.
struct Plane {
  const float4* data;
  int w, h, stride;

  float4 at(int x, int y) const {
    if (!data || x < 0 || y < 0 || x >= w || y >= h) return kZero;
    return data[static_cast<ptrdiff_t>(y) * stride + x];
  }
};

// floor for the positions a sample can have (|v| below 2^31): a truncation
// corrected below zero, which the compiler keeps inline.
inline int floorIndex(float v) {
  const int i = static_cast<int>(v);
  return v < static_cast<float>(i) ? i - 1 : i;
}

inline float4 lerp2(const float4& p00, const float4& p10, const float4& p01, const float4& p11,
                    float fx, float fy) {
  return (1 - fy) * ((1 - fx) * p00 + fx * p10) + fy * ((1 - fx) * p01 + fx * p11);
}

// Bilinear sample at (px, py) in pixel-index coordinates: nothing unless
// -1 < px < w and -1 < py < h, taps outside the plane read transparent.
inline float4 sampleZero(const Plane& s, float px, float py) {
  if (!(px > -1.0f && px < static_cast<float>(s.w) && py > -1.0f && py < static_cast<float>(s.h)))
    return kZero;
  const int x0 = floorIndex(px), y0 = floorIndex(py);
  const float fx = px - static_cast<float>(x0), fy = py - static_cast<float>(y0);
  if (s.data && x0 >= 0 && y0 >= 0 && x0 + 1 < s.w && y0 + 1 < s.h) {
    const float4* q = s.data + static_cast<ptrdiff_t>(y0) * s.stride + x0;
    return lerp2(q[0], q[1], q[s.stride], q[s.stride + 1], fx, fy);
  }
  return lerp2(s.at(x0, y0), s.at(x0 + 1, y0), s.at(x0, y0 + 1), s.at(x0 + 1, y0 + 1), fx, fy);
}

// The same sample where all four taps are known to be inside the plane.
inline float4 sampleInside(const Plane& s, float px, float py) {
  const int x0 = static_cast<int>(px), y0 = static_cast<int>(py);
  const float fx = px - static_cast<float>(x0), fy = py - static_cast<float>(y0);
  const float4* q = s.data + static_cast<ptrdiff_t>(y0) * s.stride + x0;
  return lerp2(q[0], q[1], q[s.stride], q[s.stride + 1], fx, fy);
}

// Inside the plane with the right and lower neighbour: no check needed.
inline bool tapsInside(const Plane& s, float px, float py) {
  return s.data && px >= 0 && py >= 0 && px < static_cast<float>(s.w - 1) &&
         py < static_cast<float>(s.h - 1);
}

// One pixel's line of samples: sample i lies at (x + s_i dx, y + s_i dy) with
// s_i = sign * t_i + shift, t_i = i * step, for i below `used`; fading weighs
// it by 1 - t_i, else all weigh 1.
struct Line {
  float x, y, dx, dy, sign, shift, step;
  int used;
  bool fading;
};

// The weighted mean of the line's samples, in order, through `sample`.
template <class Sample>
float4 meanAlong(const Plane& s, const Line& l, Sample sample) {
  float4 sum = kZero;
  float weights = 0;
  for (int i = 0; i < l.used; ++i) {
    const float t = static_cast<float>(i) * l.step;
    const float si = l.sign * t + l.shift;
    const float4 v = sample(s, l.x + si * l.dx, l.y + si * l.dy);
    if (l.fading) {
      sum += (1 - t) * v;
      weights += 1 - t;
    } else {
      sum += v;
    }
  }
  return hz::pix(hz::vec(sum) / (l.fading ? weights : static_cast<float>(l.used)));
}

#if defined(__x86_64__)
// meanAlong(sampleInside) with 256-bit vectors: the positions of 8 samples at
// a time, and each sample's two rows of taps in one load each. Every lane does
// the scalar loop's operations in the same order (and no fused multiply-add),
// so both paths give the same bits.
__attribute__((target("avx2"))) float4 meanAlongInsideWide(const Plane& s, const Line& l) {
  alignas(32) int32_t at[8];
  alignas(32) float ax[8], ay[8], tv[8];
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i stride = _mm256_set1_epi32(s.stride);
  __m128 sum = _mm_setzero_ps();
  float weights = 0;
  for (int i0 = 0; i0 < l.used; i0 += 8) {
    const __m256 i = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(i0), lanes));
    const __m256 t = _mm256_mul_ps(i, _mm256_set1_ps(l.step));
    const __m256 si =
        _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(l.sign), t), _mm256_set1_ps(l.shift));
    const __m256 px = _mm256_add_ps(_mm256_set1_ps(l.x), _mm256_mul_ps(si, _mm256_set1_ps(l.dx)));
    const __m256 py = _mm256_add_ps(_mm256_set1_ps(l.y), _mm256_mul_ps(si, _mm256_set1_ps(l.dy)));
    // Inside the plane positions are not negative: truncation is the floor.
    const __m256i xi = _mm256_cvttps_epi32(px), yi = _mm256_cvttps_epi32(py);
    _mm256_store_si256(reinterpret_cast<__m256i*>(at),
                       _mm256_add_epi32(_mm256_mullo_epi32(yi, stride), xi));
    _mm256_store_ps(ax, _mm256_sub_ps(px, _mm256_cvtepi32_ps(xi)));
    _mm256_store_ps(ay, _mm256_sub_ps(py, _mm256_cvtepi32_ps(yi)));
    _mm256_store_ps(tv, t);
    const int m = std::min(8, l.used - i0);
    for (int j = 0; j < m; ++j) {
      // (1 - fx) p00 + fx p10 is the sum of the two halves of row * weights.
      const float* q = s.data[at[j]].c;
      const __m256 wx = _mm256_set_m128(_mm_set1_ps(ax[j]), _mm_set1_ps(1 - ax[j]));
      const __m256 r0 = _mm256_mul_ps(_mm256_loadu_ps(q), wx);
      const __m256 r1 =
          _mm256_mul_ps(_mm256_loadu_ps(q + 4 * static_cast<ptrdiff_t>(s.stride)), wx);
      const __m128 a = _mm_add_ps(_mm256_castps256_ps128(r0), _mm256_extractf128_ps(r0, 1));
      const __m128 b = _mm_add_ps(_mm256_castps256_ps128(r1), _mm256_extractf128_ps(r1, 1));
      const __m128 v =
          _mm_add_ps(_mm_mul_ps(_mm_set1_ps(1 - ay[j]), a), _mm_mul_ps(_mm_set1_ps(ay[j]), b));
      if (l.fading) {
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(1 - tv[j]), v));
        weights += 1 - tv[j];
      } else {
        sum = _mm_add_ps(sum, v);
      }
    }
  }
  sum = _mm_div_ps(sum, _mm_set1_ps(l.fading ? weights : static_cast<float>(l.used)));
  float4 r;
  std::memcpy(r.c, &sum, sizeof r.c);
  return r;
}

constexpr int kWideLanes = 8;
const bool kWide = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// The unpremultiplied colour and its largest and smallest channel; `grey`
// when it has no alpha or no spread, so neither hue nor saturation.
struct Chroma {
  float r, g, b, hi, lo;
  bool grey;
};
Chroma chromaOf(const float4& v) {
  if (v[3] <= kTiny) return Chroma{0, 0, 0, 0, 0, true};
  const float r = v[0] / v[3], g = v[1] / v[3], b = v[2] / v[3];
  const float hi = std::max({r, g, b}), lo = std::min({r, g, b});
  return Chroma{r, g, b, hi, lo, hi - lo <= kTiny};
}

// Hue in [0, 1) of the unpremultiplied colour.
float hueOf(const float4& v) {
  const Chroma c = chromaOf(v);
  if (c.grey) return 0;
  const float d = c.hi - c.lo;
  if (c.hi == c.r) return ((c.g - c.b) / d + (c.g < c.b ? 6.0f : 0.0f)) / 6;
  if (c.hi == c.g) return ((c.b - c.r) / d + 2) / 6;
  return ((c.r - c.g) / d + 4) / 6;
}

// HSL saturation in [0, 1] of the unpremultiplied colour.
float saturationOf(const float4& v) {
  const Chroma c = chromaOf(v);
  if (c.grey) return 0;
  const float lightness = (c.hi + c.lo) / 2;
  const float denominator = lightness < 0.5f ? c.hi + c.lo : 2 - c.hi - c.lo;
  return denominator > kTiny ? std::min((c.hi - c.lo) / denominator, 1.0f) : 0;
}

float propertyOf(const float4& v, int property) {
  switch (property) {
    case kRed: return v[0];
    case kGreen: return v[1];
    case kBlue: return v[2];
    case kAlpha: return v[3];
    case kLuminance: return 0.299f * v[0] + 0.587f * v[1] + 0.114f * v[2];
    case kLightness: return (std::max({v[0], v[1], v[2]}) + std::min({v[0], v[1], v[2]})) / 2;
    case kSaturation: return saturationOf(v);
    default: return hueOf(v);
  }
}

// Position kept in [lo + 0.5, hi - 0.5]; the lower bound wins for a window
// narrower than a pixel, and a position that is not a number stays one.
float clampToWindow(float v, int lo, int hi) {
  return std::max(std::min(v, static_cast<float>(hi) - 0.5f), static_cast<float>(lo) + 0.5f);
}

int clampIndex(int64_t v, int size) {
  return static_cast<int>(std::max<int64_t>(std::min<int64_t>(v, int64_t{size} - 1), 0));
}

}  // namespace

namespace hzk {

void hz_vec_scalar(int x, int y, float4* dst, const float4* src, const float4*, const float*,
                   const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int r = y + p.rowOffset;
  float px = VecScalarArgs::ox(p) + VecScalarArgs::sx(p) * (static_cast<float>(x) + 0.5f);
  float py = VecScalarArgs::oy(p) + VecScalarArgs::sy(p) * (static_cast<float>(r) + 0.5f);
  if (VecScalarArgs::clamps(p)) {
    px = clampToWindow(px, VecScalarArgs::x0(p), VecScalarArgs::x1(p));
    py = clampToWindow(py, VecScalarArgs::y0(p), VecScalarArgs::y1(p));
  }
  const Plane source{src, p.srcW, p.srcH, p.srcStride};
  const float4 v = sampleZero(source, px - 0.5f, py - 0.5f);
  *d = float4{propertyOf(v, VecScalarArgs::property(p)), 0, 0, 0};
}

void hz_vector(int x, int y, float4* dst, const float4* src, const float4* aux, const float*,
               const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int r = y + p.rowOffset;
  const Plane input{src, p.srcW, p.srcH, p.srcStride};
  const Plane map{aux, p.auxW, p.auxH, p.auxStride};
  const int col = clampIndex(int64_t{x} + VectorArgs::mapDx(p), map.w);
  const int row = clampIndex(int64_t{r} + VectorArgs::mapDy(p), map.h);
  const int mode = VectorArgs::mode(p);
  const float xs = VectorArgs::scaleX(p), ys = VectorArgs::scaleY(p);
  const float c = VectorArgs::offsetCos(p), s = VectorArgs::offsetSin(p);

  float dx, dy, length = VectorArgs::amount(p);
  if (mode == kDirectionCenter || mode == kDirectionFading) {
    // Value 0 points up, 0.25 to the right (rows grow downwards).
    const float a = map.at(col, row)[0] * kTwoPi;
    const float sa = std::sin(a), ca = std::cos(a);
    dx = sa * c + ca * s;
    dy = sa * s - ca * c;
  } else {
    const int cp = std::min(col + 1, map.w - 1), cm = std::max(col - 1, 0);
    const int rp = std::min(row + 1, map.h - 1), rm = std::max(row - 1, 0);
    const float gx =
        xs * (map.at(cp, row)[0] - map.at(cm, row)[0]) / static_cast<float>(std::max(cp - cm, 1));
    const float gy =
        ys * (map.at(col, rp)[0] - map.at(col, rm)[0]) / static_cast<float>(std::max(rp - rm, 1));
    const float g = std::sqrt(gx * gx + gy * gy);
    // A gradient that is not a number has no direction either.
    if (!(g > kNoGradient)) {
      *d = input.at(x, r);
      return;
    }
    float nx = gx / g, ny = gy / g;
    if (mode == kPerpendicular) {
      const float t = nx;
      nx = -ny;
      ny = t;
    }
    dx = nx * c - ny * s;
    dy = nx * s + ny * c;
    length *= std::min(g / std::max(VectorArgs::ridge(p), kMinRidge), 1.0f);
  }
  const float Dx = length * dx * xs, Dy = length * dy * ys;
  // A field that is not finite here (infinite or undefined map values) would
  // place every sample nowhere; the pixel stays as it is instead.
  if (!std::isfinite(Dx) || !std::isfinite(Dy)) {
    *d = input.at(x, r);
    return;
  }

  // Sample i sits at s_i = sign * t_i + shift: centred (t - 0.5) or one-sided
  // (-t), t_i = i / (k - 1). The fading weight 1 - t is 0 at the last sample,
  // which is skipped.
  const bool centred =
      mode == kConstantLength || mode == kPerpendicular || mode == kDirectionCenter;
  const bool fading = mode == kDirectionFading;
  const float sign = centred ? 1.0f : -1.0f, shift = centred ? -0.5f : 0.0f;
  const int k = std::max(VectorArgs::samples(p), 2);
  const int used = fading ? k - 1 : k;
  const float step = 1.0f / static_cast<float>(k - 1);
  const float fx = static_cast<float>(x), fy = static_cast<float>(r);
  const Line l{fx, fy, Dx, Dy, sign, shift, step, used, fading};
  // Positions are monotonic in i, so when both ends of the line have all their
  // taps inside the input, every sample has.
  const float endS = sign * (static_cast<float>(used - 1) * step) + shift;
  if (!tapsInside(input, fx + shift * Dx, fy + shift * Dy) ||
      !tapsInside(input, fx + endS * Dx, fy + endS * Dy)) {
    *d = meanAlong(input, l, sampleZero);
    return;
  }
#if defined(__x86_64__)
  // Below a full vector of samples the wide path's setup costs more than it saves.
  if (kWide && used >= kWideLanes) {
    *d = meanAlongInsideWide(input, l);
    return;
  }
#endif
  *d = meanAlong(input, l, sampleInside);
}

}  // namespace hzk

namespace hz {
HZ_BAND_INSTANCE(hz_vec_scalar)
HZ_BAND_INSTANCE(hz_vector)
}  // namespace hz
