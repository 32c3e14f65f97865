// The velocity kernels of the tracked motion blur: the flow carried up to the
// working resolution, the per-row statistics of the flow checks, the per-pixel
// velocity from the two flows, and the motion-vector view.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "HZCpuBackendKernels.h"

namespace {

using hz::float4;
using hz::HZParams;
using hz::Plane;
using hz::sampleClamped;
using hz::VelocityArgs;

constexpr float4 kZero = {0, 0, 0, 0};
// Rec. 709 luminance weights.
constexpr float kLumaR = 0.2126f, kLumaG = 0.7152f, kLumaB = 0.0722f;

// How far outside the frame a flow target may land and still count in the
// statistics, in pixels before the left/top edge and after the right/bottom one.
constexpr float kStatsBefore = 1.5f, kStatsAfter = 0.5f;

constexpr float kMinWeight = 0.001f;     // a present flow never weighs nothing
constexpr float kReachMargin = 1.0f;     // pixels beyond the frame a vector may end
constexpr float kOppositeSlack = 0.15f;  // relative disagreement two flows may have
constexpr float kOppositeFloor = 0.5f;   // pixels of disagreement always allowed
constexpr float kMinScale = 1e-6f;       // of the view's normalisation
// 8-bit output puts zero motion on code 127.
constexpr float kCode = 127.0f, kCodeMax = 255.0f;
constexpr float kViewGrey8 = 0.49803921580314636f;

// [lo, hi], NaN giving lo (inline, unlike fmin and fmax).
inline float clampTo(float v, float lo, float hi) {
  return v > lo ? (v < hi ? v : hi) : lo;
}

float lengthOf(float x, float y) {
  return std::sqrt(x * x + y * y);
}

// The weight of one flow at its pixel: its confidence (at least kMinWeight),
// or kMinWeight when the vector leaves the frame by more than kReachMargin.
float flowWeight(const float4& f, float cx, float cy, float w, float h) {
  const float weight = f[2] > kMinWeight ? f[2] : kMinWeight;  // NaN: the least
  const float ex = cx + f[0], ey = cy + f[1];
  const bool inside = ex >= -kReachMargin && ex <= w + kReachMargin && ey >= -kReachMargin &&
                      ey <= h + kReachMargin;
  return inside ? weight : kMinWeight;
}

}  // namespace

namespace hzk {

void hz_flow_up(int x, int y, float4* dst, const float4* src, const float4*, const float*,
                const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  if (!hz::usable(hz::srcPlane(src, p))) {
    *d = kZero;
    return;
  }
  const float s = VelocityArgs::upScale(p);
  const float px = (static_cast<float>(x + VelocityArgs::dx(p)) + 0.5f) / s - 0.5f;
  const float py = (static_cast<float>(y + p.rowOffset + VelocityArgs::dy(p)) + 0.5f) / s - 0.5f;
  const float4 f = sampleClamped(hz::srcPlane(src, p), px, py);
  *d = float4{s * f[0], s * f[1], f[2], 0};
}

// One row of the flow checks' statistics, written as two pixels by the launch's
// column 0: (m0, m1, n, sum of |residual|) and (q0, q1, c, largest |I1 - I0|).
void hz_flow_stats(int x, int y, float4* dst, const float4* src, const float4* aux, const float*,
                   const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d || x != 0 || p.dstW < 2) return;
  const int r = y + p.rowOffset;
  const int wt = p.auxW, ht = p.auxH;
  if (!aux || r >= ht) {
    d[0] = d[1] = kZero;
    return;
  }
  const Plane tmpl = hz::auxPlane(aux, p);
  const float4* t = &tmpl.at(0, r);
  float diff = 0;
  for (int i = 0; i < wt; ++i) {
    const float d = std::fabs(t[i][3] - t[i][0]);
    if (d > diff) diff = d;  // a NaN difference is passed over
  }

  // The other frame's intensity along the flow, for the pixels whose target
  // lies on (or just beside) the frame.
  const auto sampled = [&](int i, float& w) {
    const float4 f = hz::fetchSrc(src, p, i, r);
    const float tx = static_cast<float>(i) + f[0], ty = static_cast<float>(r) + f[1];
    if (!(tx >= -kStatsBefore && tx <= wt + kStatsAfter && ty >= -kStatsBefore &&
          ty <= ht + kStatsAfter))
      return false;
    w = sampleClamped(tmpl, tx, ty)[3];
    return true;
  };
  double n = 0, sw = 0, s0 = 0, sres = 0;
  float w = 0;
  for (int i = 0; i < wt; ++i) {
    if (!sampled(i, w)) continue;
    n += 1;
    sw += w;
    s0 += t[i][0];
    sres += hz::fetchSrc(src, p, i, r)[3];
  }
  const double m1 = n > 0 ? sw / n : 0, m0 = n > 0 ? s0 / n : 0;
  double q0 = 0, q1 = 0, c = 0;
  for (int i = 0; i < wt; ++i) {
    if (!sampled(i, w)) continue;
    const double e0 = t[i][0] - m0, e1 = w - m1;
    q0 += e0 * e0;
    q1 += e1 * e1;
    c += e1 * e0;
  }
  d[0] = float4{static_cast<float>(m0), static_cast<float>(m1), static_cast<float>(n),
                static_cast<float>(sres)};
  d[1] = float4{static_cast<float>(q0), static_cast<float>(q1), static_cast<float>(c), diff};
}

void hz_mvel(int x, int y, float4* dst, const float4* src, const float4* aux, const float* table,
             const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int r = y + p.rowOffset;
  const float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(r) + 0.5f;
  const float w = static_cast<float>(p.dstW), h = static_cast<float>(p.dstH);
  // Only present flows are read: a missing one may stand in as the
  // destination itself.
  const float4 next = VelocityArgs::hasNext(p) ? hz::fetchSrc(src, p, x, r) : kZero;
  const float4 prev = VelocityArgs::hasPrev(p) ? hz::fetchAux(aux, p, x, r) : kZero;
  float wN = VelocityArgs::hasNext(p) ? flowWeight(next, cx, cy, w, h) : 0;
  float wP = VelocityArgs::hasPrev(p) ? flowWeight(prev, cx, cy, w, h) : 0;
  if (wN > 0 && wP > 0) {
    // The two flows should be opposite; where they are not, trust one of them.
    const float lenN = lengthOf(next[0], next[1]), lenP = lengthOf(prev[0], prev[1]);
    const float gap = lengthOf(next[0] + prev[0], next[1] + prev[1]);
    const float t =
        clampTo(gap / (kOppositeSlack * std::fmax(lenN, lenP) + kOppositeFloor) - 1, 0, 1);
    const bool lopsided = 2 * wN <= wP || 2 * wP <= wN;
    const bool preferNext = lopsided ? wN > wP : lenN >= lenP;
    const float tN = preferNext ? 1.0f : 0.0f;
    wN = wN + (tN - wN) * t;
    wP = wP + ((1 - tN) - wP) * t;
  }
  float vx = 0, vy = 0;
  if (wN + wP > 0) {
    vx = (wN * next[0] - wP * prev[0]) / (wN + wP);
    vy = (wN * next[1] - wP * prev[1]) / (wN + wP);
  }
  const float scale = VelocityArgs::vectorScale(p), most = VelocityArgs::maxLength(p);
  vx *= scale;
  vy *= scale;
  const float len = lengthOf(vx, vy);
  if (len > most) {
    vx *= most / len;
    vy *= most / len;
  }
  float k = 1;
  const int32_t coverage = VelocityArgs::coverageSource(p);
  if (coverage != hz::kCoverageNone && table) {
    const float* c = table + (static_cast<ptrdiff_t>(VelocityArgs::coverageStride(p)) * r + x) * 4;
    k = coverage == hz::kCoverageLuma ? kLumaR * c[0] + kLumaG * c[1] + kLumaB * c[2] : c[3];
    k = clampTo(k, 0, 1);
  }
  *d = float4{vx, vy, k, lengthOf(vx, vy)};
}

void hz_mvview(int x, int y, float4* dst, const float4*, const float4* aux, const float*,
               const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int qx = x + VelocityArgs::dx(p), qy = y + p.rowOffset + VelocityArgs::dy(p);
  if (!aux || qx < 0 || qy < 0 || qx >= p.auxW || qy >= p.auxH) {
    *d = kZero;
    return;
  }
  const float4 v = aux[static_cast<ptrdiff_t>(qy) * p.auxStride + qx];
  const float sx = std::fmax(VelocityArgs::viewScaleX(p), kMinScale);  // NaN gives the floor
  const float sy = std::fmax(VelocityArgs::viewScaleY(p), kMinScale);
  float ax = v[0] / sx, ay = -v[1] / sy;  // up is positive
  const int32_t depth = VelocityArgs::viewDepth(p);
  if (depth == hz::kViewFloat) {
    *d = float4{ax, ay, 0, 1};
    return;
  }
  ax = clampTo(ax, -1, 1);
  ay = clampTo(ay, -1, 1);
  if (depth == hz::kView16) {
    *d = float4{0.5f + 0.5f * ax, 0.5f + 0.5f * ay, 0.5f, 1};
  } else {
    *d = float4{(kCode + kCode * ax) / kCodeMax, (kCode + kCode * ay) / kCodeMax, kViewGrey8, 1};
  }
}

}  // namespace hzk

namespace hz {
HZ_BAND_INSTANCE(hz_flow_up)
HZ_BAND_INSTANCE(hz_flow_stats)
HZ_BAND_INSTANCE(hz_mvel)
HZ_BAND_INSTANCE(hz_mvview)
}  // namespace hz
