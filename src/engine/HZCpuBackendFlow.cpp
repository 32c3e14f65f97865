// The motion-estimation kernels: feature images and their pyramid, and the
// patch search, densification and variational refinement of the optical flow.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "HZCpuBackendKernels.h"

namespace {

using hz::auxPlane;
using hz::float4;
using hz::FlowArgs;
using hz::HZParams;
using hz::Plane;
using hz::sampleClamped;
using hz::srcPlane;
using hz::usable;

constexpr float4 kZero = {0, 0, 0, 0};
// A vector with unit gain and no bias: the neutral patch and flow pixel.
constexpr float4 kNeutral = {0, 0, 1, 0};

// Rec. 709 luminance weights.
constexpr float kLumaR = 0.2126f, kLumaG = 0.7152f, kLumaB = 0.0722f;
constexpr float kLn2 = 0.6931472f;
constexpr float kSobelScale = 0.125f;

constexpr float kHessianReg = 1e-5f;    // times the patch's pixel count
constexpr float kSingular = 1e-20f;     // patch Hessian determinant
constexpr float kConverged = 1e-4f;     // squared step of the patch search
constexpr float kFlatVariance = 1e-6f;  // no gain estimate below this variance
constexpr float kMinGain = 0.5f, kMaxGain = 2.0f;
constexpr float kResidualScale = 255.0f;  // densification residual in 8-bit steps
constexpr float kRobustEps = 1e-6f;       // of the data term's robust weight
constexpr float kRefineSingular = 1e-24f;
constexpr float kConfidenceSlope = 64.0f;

int clampIndex(int v, int n) {
  return v < 0 ? 0 : (v >= n ? n - 1 : v);
}

// The bilinear blend of four samples, in the order of sampleClamped.
inline float lerp2(float a, float b, float c, float d, float fx, float fy) {
  return (1 - fy) * ((1 - fx) * a + fx * b) + fy * ((1 - fx) * c + fx * d);
}

// The other frame's intensity (channel 3 of the template) at a position, the
// clamped bilinear sample. Inside the buffer no clamp applies, so the four
// pixels are read directly.
inline float sampleI1(const Plane& t, float px, float py) {
  if (px >= 0 && py >= 0 && px < static_cast<float>(t.w - 1) && py < static_cast<float>(t.h - 1)) {
    const int i = static_cast<int>(px), j = static_cast<int>(py);
    const float fx = px - static_cast<float>(i), fy = py - static_cast<float>(j);
    const float4* r0 = t.data + static_cast<ptrdiff_t>(j) * t.stride + i;
    const float4* r1 = r0 + t.stride;
    return lerp2(r0[0][3], r0[1][3], r1[0][3], r1[1][3], fx, fy);
  }
  return sampleClamped(t, px, py)[3];
}

// max(v, 0) and min(max(v, 0), 1), with NaN giving 0 (inline, unlike fmax).
inline float atLeast0(float v) {
  return v > 0 ? v : 0;
}
inline float unit(float v) {
  return v > 0 ? (v < 1 ? v : 1) : 0;
}

// (ux, uy) scaled to length `limit` when it is longer.
[[gnu::noinline]] void shorten(float& ux, float& uy, float limit) {
  const float len = std::sqrt(ux * ux + uy * uy);
  if (len > limit) {
    const float s = limit / len;
    ux *= s;
    uy *= s;
  }
}

// Shortens (ux, uy) to length `limit` when it is longer. Clearly shorter
// vectors, the common case, skip the square root.
inline void limitLength(float& ux, float& uy, float limit) {
  constexpr float kSafelyShorter = 0.999f;
  if (ux * ux + uy * uy > limit * limit * kSafelyShorter) shorten(ux, uy, limit);
}

// Top-left corner of patch i along an axis of n pixels: the grid position,
// pushed inside so the last patch ends at the border.
int patchCorner(int i, int stride, int n, int side) {
  return static_cast<int>(std::min<int64_t>(int64_t{i} * stride, int64_t{n} - side));
}

// The patches along one axis whose span [corner, corner + side) holds pixel v
// (v >= 0), in increasing order. Before the last patch, patch i starts at
// i * stride, so the candidates are those with (v - side) / stride < i <=
// v / stride; the last one, pushed inside, is checked on its own. At most
// kMaxCover of them (side / stride + 1 regular ones and the last).
constexpr int kGridStride = 4;  // the stride flowLevels uses
constexpr int kMaxCover = 10;
int coveringPatches(int v, int count, int stride, int n, int side, int* out) {
  // The grid's own stride divides by a shift.
  auto over = [stride](int a) { return stride == kGridStride ? a >> 2 : a / stride; };
  const int last = count - 1;
  const int lo = v < side ? 0 : over(v - side) + 1;
  const int hi = std::min(over(v), last - 1);
  int found = 0;
  for (int i = lo; i <= hi && found < kMaxCover - 1; ++i) {
    const int c = patchCorner(i, stride, n, side);
    if (c <= v && v < c + side) out[found++] = i;
  }
  const int c = patchCorner(last, stride, n, side);
  if (last >= 0 && c <= v && v < c + side) out[found++] = last;
  return found;
}

// Patches are at most this many pixels on a side.
constexpr int kMaxSide = 8;

// Over a patch of g x g values v (rows of kMaxSide): sum of v, of v², of a·v
// and of b·v. Each sum runs per column first, in independent lanes the
// compiler can vectorise, then over the columns. G > 0 fixes g at compile time.
template <int G>
void patchSumsOf(int g, const float* v, const float* a, const float* b, float& sv, float& svv,
                 float& sav, float& sbv) {
  if (G > 0) g = G;
  float cv[kMaxSide] = {}, cvv[kMaxSide] = {}, cav[kMaxSide] = {}, cbv[kMaxSide] = {};
  for (int j = 0; j < g; ++j)
    for (int i = 0; i < g; ++i) {
      const int k = j * kMaxSide + i;
      cv[i] += v[k];
      cvv[i] += v[k] * v[k];
      cav[i] += a[k] * v[k];
      cbv[i] += b[k] * v[k];
    }
  sv = svv = sav = sbv = 0;
  for (int i = 0; i < g; ++i) {
    sv += cv[i];
    svv += cvv[i];
    sav += cav[i];
    sbv += cbv[i];
  }
}

void patchSums(int g, const float* v, const float* a, const float* b, float& sv, float& svv,
               float& sav, float& sbv) {
  if (g == kMaxSide)
    patchSumsOf<kMaxSide>(g, v, a, b, sv, svv, sav, sbv);
  else
    patchSumsOf<0>(g, v, a, b, sv, svv, sav, sbv);
}

// Displacements beyond this many pixels take the exact path, whose positions
// need no integer conversion of the displacement.
constexpr float kWindowRange = 1 << 20;

// The clamped bilinear samples of I1 at the patch pixels moved by (ux, uy),
// into w (rows of kMaxSide).
void patchSamples(const Plane& t, int ox, int oy, int g, float ux, float uy, float* w) {
  for (int j = 0; j < g; ++j)
    for (int i = 0; i < g; ++i)
      w[j * kMaxSide + i] =
          sampleI1(t, static_cast<float>(ox + i) + ux, static_cast<float>(oy + j) + uy);
}

// The sum of a row of column sums held as two 4-lane halves, column 0 first.
float laneTotal(const hz::vfloat4 (&c)[2]) {
  float sum = 0;
  for (int i = 0; i < kMaxSide; ++i) sum += c[i / 4][i % 4];
  return sum;
}

inline hz::vfloat4 load4(const float* v) {
  hz::vfloat4 r;
  std::memcpy(&r, v, sizeof r);
  return r;
}

// The search sums of a full-size patch (Σw, Σw², Σ Ix·w, Σ Iy·w) when the
// moved patch and its right and lower neighbours lie inside the buffer: all
// pixels then share the fraction of the displacement, so each row of the
// window is read once and blended four columns at a time. The arithmetic and
// the order of the sums are those of patchSamples and patchSums. False when
// the window does not fit.
bool windowSums(const Plane& t, int ox, int oy, float ux, float uy, const float* tx,
                const float* ty, float& sw, float& sww, float& sxw, float& syw) {
  using hz::vfloat4;
  if (!(std::fabs(ux) < kWindowRange && std::fabs(uy) < kWindowRange)) return false;
  const float fx0 = std::floor(ux), fy0 = std::floor(uy);
  const int bx = ox + static_cast<int>(fx0), by = oy + static_cast<int>(fy0);
  if (bx < 0 || by < 0 || bx + kMaxSide > t.w - 1 || by + kMaxSide > t.h - 1) return false;
  const float fx = ux - fx0, fy = uy - fy0;
  const float gx = 1 - fx, gy = 1 - fy;
  // One window row blended along x: lanes 0-3 and 4-7.
  // The vectors are built from registers: reloading a row through memory at
  // an offset of one lane would stall on store forwarding.
  auto blendRow = [&](int j, vfloat4& lo, vfloat4& hi) {
    const float4* px = t.data + static_cast<ptrdiff_t>(by + j) * t.stride + bx;
    const float r0 = px[0][3], r1 = px[1][3], r2 = px[2][3], r3 = px[3][3], r4 = px[4][3];
    const float r5 = px[5][3], r6 = px[6][3], r7 = px[7][3], r8 = px[8][3];
    lo = gx * vfloat4{r0, r1, r2, r3} + fx * vfloat4{r1, r2, r3, r4};
    hi = gx * vfloat4{r4, r5, r6, r7} + fx * vfloat4{r5, r6, r7, r8};
  };
  vfloat4 cw[2] = {}, cww[2] = {}, cxw[2] = {}, cyw[2] = {};
  vfloat4 upper[2], lower[2];
  blendRow(0, upper[0], upper[1]);
  for (int j = 0; j < kMaxSide; ++j) {
    blendRow(j + 1, lower[0], lower[1]);
    for (int h = 0; h < 2; ++h) {
      const vfloat4 v = gy * upper[h] + fy * lower[h];
      cw[h] += v;
      cww[h] += v * v;
      cxw[h] += load4(tx + j * kMaxSide + 4 * h) * v;
      cyw[h] += load4(ty + j * kMaxSide + 4 * h) * v;
      upper[h] = lower[h];
    }
  }
  sw = laneTotal(cw);
  sww = laneTotal(cww);
  sxw = laneTotal(cxw);
  syw = laneTotal(cyw);
  return true;
}

// The template of a full-size patch in one pass: Ix and Iy into tx and ty
// (rows of kMaxSide), and the sums of I0, I0², Ix·I0, Iy·I0, Ix, Ix², Iy·Ix,
// Iy and Iy², per column and then over the columns as patchSums forms them.
void templateSums(const Plane& t, int ox, int oy, float* tx, float* ty, float& s0, float& s00,
                  float& sx0, float& sy0, float& sx, float& sxx, float& sxy, float& sy,
                  float& syy) {
  using hz::vfloat4;
  vfloat4 c0[2] = {}, c00[2] = {}, cx0[2] = {}, cy0[2] = {}, cx[2] = {}, cxx[2] = {}, cxy[2] = {},
          cy[2] = {}, cyy[2] = {};
  for (int j = 0; j < kMaxSide; ++j)
    for (int h = 0; h < 2; ++h) {
      const float4* e = t.data + static_cast<ptrdiff_t>(oy + j) * t.stride + ox + 4 * h;
      const vfloat4 i0{e[0][0], e[1][0], e[2][0], e[3][0]};
      const vfloat4 ix{e[0][1], e[1][1], e[2][1], e[3][1]};
      const vfloat4 iy{e[0][2], e[1][2], e[2][2], e[3][2]};
      std::memcpy(tx + j * kMaxSide + 4 * h, &ix, sizeof ix);
      std::memcpy(ty + j * kMaxSide + 4 * h, &iy, sizeof iy);
      c0[h] += i0;
      c00[h] += i0 * i0;
      cx0[h] += ix * i0;
      cy0[h] += iy * i0;
      cx[h] += ix;
      cxx[h] += ix * ix;
      cxy[h] += iy * ix;
      cy[h] += iy;
      cyy[h] += iy * iy;
    }
  s0 = laneTotal(c0);
  s00 = laneTotal(c00);
  sx0 = laneTotal(cx0);
  sy0 = laneTotal(cy0);
  sx = laneTotal(cx);
  sxx = laneTotal(cxx);
  sxy = laneTotal(cxy);
  sy = laneTotal(cy);
  syy = laneTotal(cyy);
}

// The neighbours' pull on a refined vector: weighted sums of their vectors
// and of the weights, over the neighbours with a positive weight.
struct Smoothness {
  float sx = 0, sy = 0, weight = 0;
  void add(float wk, const float4& nb) {
    if (!(wk > 0)) return;
    sx += wk * nb[0];
    sy += wk * nb[1];
    weight += wk;
  }
};

// Smoothness of a pixel on the border, whose neighbours are read with the
// bounds checks of any fetch (right, left, below, above, as the weights).
[[gnu::noinline]] Smoothness borderSmoothness(int x, int r, const float4* src, const float* w,
                                              const HZParams& p) {
  constexpr int kDx[4] = {1, -1, 0, 0};
  constexpr int kDy[4] = {0, 0, 1, -1};
  Smoothness sm;
  for (int k = 0; k < 4; ++k) sm.add(w[k], hz::fetchSrc(src, p, x + kDx[k], r + kDy[k]));
  return sm;
}

}  // namespace

namespace hzk {

void hz_feat(int x, int y, float4* dst, const float4* src, const float4*, const float*,
             const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const float4 s =
      hz::fetchSrc(src, p, x + hz::FeatArgs::dx(p), y + p.rowOffset + hz::FeatArgs::dy(p));
  const float luma = kLumaR * s[0] + kLumaG * s[1] + kLumaB * s[2];
  float v = (std::isfinite(luma) && luma >= 0) ? luma : 0;
  // Highlights compress logarithmically, joining the linear part with slope 1.
  if (v > 1) v = std::log2(v) * kLn2 + 1;
  const float a = unit(s[3]);  // NaN alpha becomes 0
  *d = float4{v + 0.5f * a, a, 0, 0};
}

void hz_half(int x, int y, float4* dst, const float4* src, const float4*, const float*,
             const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const Plane s = srcPlane(src, p);
  if (!usable(s)) {
    *d = kZero;
    return;
  }
  const int r = y + p.rowOffset;
  const int x0 = std::min(2 * x, s.w - 1), x1 = std::min(2 * x + 1, s.w - 1);
  const int y0 = std::min(2 * r, s.h - 1), y1 = std::min(2 * r + 1, s.h - 1);
  *d = (s.at(x0, y0) + s.at(x1, y0) + s.at(x0, y1) + s.at(x1, y1)) * 0.25f;
}

void hz_tmpl(int x, int y, float4* dst, const float4* src, const float4* aux, const float*,
             const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int r = y + p.rowOffset;
  const float i1 = hz::fetchAux(aux, p, x, r)[0];
  const Plane s = srcPlane(src, p);
  if (!usable(s)) {
    *d = float4{0, 0, 0, i1};
    return;
  }
  const int xc = clampIndex(x, s.w), xm = clampIndex(x - 1, s.w), xp = clampIndex(x + 1, s.w);
  const int yc = clampIndex(r, s.h), ym = clampIndex(r - 1, s.h), yp = clampIndex(r + 1, s.h);
  auto I = [&](int i, int j) { return s.at(i, j)[0]; };
  const float ix =
      (I(xp, ym) + 2 * I(xp, yc) + I(xp, yp) - I(xm, ym) - 2 * I(xm, yc) - I(xm, yp)) * kSobelScale;
  const float iy =
      (I(xm, yp) + 2 * I(xc, yp) + I(xp, yp) - I(xm, ym) - 2 * I(xc, ym) - I(xp, ym)) * kSobelScale;
  *d = float4{I(xc, yc), ix, iy, i1};
}

void hz_patch_init(int x, int y, float4* dst, const float4* src, const float4*, const float*,
                   const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const Plane coarse = srcPlane(src, p);
  if (!FlowArgs::seeded(p) || !usable(coarse)) {
    *d = kNeutral;
    return;
  }
  const int g = FlowArgs::patchSide(p), stride = FlowArgs::patchStride(p);
  const int ox = patchCorner(x, stride, FlowArgs::levelWidth(p), g);
  const int oy = patchCorner(y + p.rowOffset, stride, FlowArgs::levelHeight(p), g);
  // The patch centre on the coarser level, whose pixels are twice as large.
  const float half = 0.5f * static_cast<float>(g);
  const float cx = (static_cast<float>(ox) + half) * 0.5f - 0.5f;
  const float cy = (static_cast<float>(oy) + half) * 0.5f - 0.5f;
  const float4 s = sampleClamped(coarse, cx, cy);
  *d = float4{2 * s[0], 2 * s[1], 1, 0};
}

void hz_patch_search(int x, int y, float4* dst, const float4* src, const float4*, const float*,
                     const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const Plane t = srcPlane(src, p);
  const int g = FlowArgs::patchSide(p), stride = FlowArgs::patchStride(p);
  if (!usable(t) || g < 1 || g > kMaxSide || g > t.w || g > t.h) {
    *d = kNeutral;
    return;
  }
  const int ox = patchCorner(x, stride, t.w, g);
  const int oy = patchCorner(y + p.rowOffset, stride, t.h, g);
  const float n = static_cast<float>(g * g);

  // The template of the patch, kept for the iterations, and its sums. Every
  // sum runs per column first, in the same order as those of the search, so
  // identical frames cancel exactly.
  float tx[kMaxSide * kMaxSide], ty[kMaxSide * kMaxSide];
  float s0, s00, sx0, sy0, sx, sy, sxx, syy, sxy;
  if (g == kMaxSide) {
    templateSums(t, ox, oy, tx, ty, s0, s00, sx0, sy0, sx, sxx, sxy, sy, syy);
  } else {
    float t0[kMaxSide * kMaxSide], unused;
    for (int j = 0; j < g; ++j)
      for (int i = 0; i < g; ++i) {
        const float4& e = t.at(ox + i, oy + j);
        t0[j * kMaxSide + i] = e[0];
        tx[j * kMaxSide + i] = e[1];
        ty[j * kMaxSide + i] = e[2];
      }
    patchSums(g, t0, tx, ty, s0, s00, sx0, sy0);
    patchSums(g, tx, tx, ty, sx, sxx, unused, sxy);
    patchSums(g, ty, ty, ty, sy, syy, unused, unused);
  }
  const float m0 = s0 / n;
  const float hxx = sxx - sx * sx / n + n * kHessianReg;
  const float hyy = syy - sy * sy / n + n * kHessianReg;
  const float hxy = sxy - sx * sy / n;
  const float det = hxx * hyy - hxy * hxy;

  const float u0x = (*d)[0], u0y = (*d)[1];
  float ux = u0x, uy = u0y, gain = 1, mw = m0;
  const int count = FlowArgs::iterations(p);
  if (det > kSingular && count >= 1) {
    const float var0 = atLeast0(s00 / n - m0 * m0);
    for (int it = 0; it < count; ++it) {
      float sw, sww, sxw, syw;
      if (g != kMaxSide || !windowSums(t, ox, oy, ux, uy, tx, ty, sw, sww, sxw, syw)) {
        float w[kMaxSide * kMaxSide];
        patchSamples(t, ox, oy, g, ux, uy, w);
        patchSums(g, w, tx, ty, sw, sww, sxw, syw);
      }
      mw = sw / n;
      gain = 1;
      const float varW = atLeast0(sww / n - mw * mw);
      if (var0 > kFlatVariance && varW > kFlatVariance)
        gain = std::clamp(std::sqrt(var0 / varW), kMinGain, kMaxGain);
      const float bx = (sxw - mw * sx) * gain - (sx0 - m0 * sx);
      const float by = (syw - mw * sy) * gain - (sy0 - m0 * sy);
      const float dx = (hyy * bx - hxy * by) / det;
      const float dy = (hxx * by - hxy * bx) / det;
      ux -= dx;
      uy -= dy;
      if (!std::isfinite(ux) || !std::isfinite(uy) || dx * dx + dy * dy < kConverged) break;
    }
    // A search that diverged or ran further than a patch side keeps its start.
    const float mx = ux - u0x, my = uy - u0y;
    if (!std::isfinite(ux) || !std::isfinite(uy) || mx * mx + my * my > n) {
      ux = u0x;
      uy = u0y;
    }
  }
  limitLength(ux, uy, FlowArgs::limit(p));
  *d = float4{ux, uy, gain, m0 - mw * gain};
}

void hz_densify(int x, int y, float4* dst, const float4* src, const float4* aux, const float*,
                const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const Plane grid = srcPlane(src, p), t = auxPlane(aux, p);
  const int g = FlowArgs::patchSide(p), stride = FlowArgs::patchStride(p);
  const int r = y + p.rowOffset;
  if (!usable(grid) || !usable(t) || g < 1 || stride < 1 || x >= t.w || r >= t.h) {
    *d = kNeutral;
    return;
  }
  int cols[kMaxCover], rows[kMaxCover];
  const int nc = coveringPatches(x, grid.w, stride, t.w, g, cols);
  const int nr = coveringPatches(r, grid.h, stride, t.h, g, rows);
  const float i0 = t.at(x, r)[0];
  float4 sum = kZero;
  float wsum = 0;
  for (int b = 0; b < nr; ++b)
    for (int a = 0; a < nc; ++a) {
      const float4& v = grid.at(cols[a], rows[b]);
      const float w1 = sampleI1(t, static_cast<float>(x) + v[0], static_cast<float>(r) + v[1]);
      const float res = std::fabs(w1 * v[2] + v[3] - i0) * kResidualScale;
      const float weight = 1 / (res > 1 ? res : 1.0f);  // a NaN residual counts as 1
      sum += weight * v;
      wsum += weight;
    }
  *d = wsum > 0 ? sum * (1 / wsum) : kNeutral;
}

void hz_flow_warp(int x, int y, float4* dst, const float4* src, const float4* aux, const float*,
                  const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int r = y + p.rowOffset;
  const float4 f = hz::fetchSrc(src, p, x, r);
  const Plane t = auxPlane(aux, p);
  if (!usable(t) || x >= t.w || r >= t.h) {
    *d = kZero;
    return;
  }
  const float i0 = t.at(x, r)[0];
  const float px = static_cast<float>(x) + f[0], py = static_cast<float>(r) + f[1];
  const float gain = f[2], bias = f[3];
  float centre, right, left, below, above;
  if (px >= 1 && py >= 1 && px < static_cast<float>(t.w - 2) && py < static_cast<float>(t.h - 2)) {
    // All five positions lie inside and share the fraction of p: blend the
    // pixels around p directly.
    const int i = static_cast<int>(px), j = static_cast<int>(py);
    const float fx = px - static_cast<float>(i), fy = py - static_cast<float>(j);
    const float4* c = t.data + static_cast<ptrdiff_t>(j) * t.stride + i;
    auto at = [&](int di, int dj) { return c[dj * t.stride + di][3]; };
    centre = lerp2(at(0, 0), at(1, 0), at(0, 1), at(1, 1), fx, fy);
    right = lerp2(at(1, 0), at(2, 0), at(1, 1), at(2, 1), fx, fy);
    left = lerp2(at(-1, 0), at(0, 0), at(-1, 1), at(0, 1), fx, fy);
    below = lerp2(at(0, 1), at(1, 1), at(0, 2), at(1, 2), fx, fy);
    above = lerp2(at(0, -1), at(1, -1), at(0, 0), at(1, 0), fx, fy);
  } else {
    centre = sampleI1(t, px, py);
    right = sampleI1(t, px + 1, py);
    left = sampleI1(t, px - 1, py);
    below = sampleI1(t, px, py + 1);
    above = sampleI1(t, px, py - 1);
  }
  const float gx = 0.5f * gain * (right - left);
  const float gy = 0.5f * gain * (below - above);
  const float r0 = centre * gain + bias - i0 - f[0] * gx - f[1] * gy;
  *d = float4{r0, gx, gy, i0};
}

void hz_flow_edges(int x, int y, float4* dst, const float4* src, const float4*, const float*,
                   const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int r = y + p.rowOffset;
  const Plane t = srcPlane(src, p);
  if (!usable(t) || x >= t.w || r >= t.h) {
    *d = kZero;
    return;
  }
  const float alpha = FlowArgs::smoothness(p), beta = FlowArgs::edgeSensitivity(p);
  const float i0 = t.at(x, r)[0];
  auto weight = [&](int nx, int ny) {
    if (nx < 0 || ny < 0 || nx >= t.w || ny >= t.h) return 0.0f;
    const float e = beta * (t.at(nx, ny)[0] - i0);
    return alpha / (1 + e * e);
  };
  *d = float4{weight(x + 1, r), weight(x - 1, r), weight(x, r + 1), weight(x, r - 1)};
}

void hz_flow_refine(int x, int y, float4* dst, const float4* src, const float4* aux,
                    const float* table, const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int r = y + p.rowOffset;
  const bool inside = src && x > 0 && r > 0 && x + 1 < p.srcW && r + 1 < p.srcH;
  const float4* at = inside ? src + static_cast<ptrdiff_t>(r) * p.srcStride + x : nullptr;
  const float4 f = inside ? *at : hz::fetchSrc(src, p, x, r);
  const float4 lin = hz::fetchAux(aux, p, x, r);
  Smoothness sm;
  if (table) {
    const float* w = table + (static_cast<ptrdiff_t>(FlowArgs::weightStride(p)) * r + x) * 4;
    if (inside) {
      // Away from the border every neighbour is stored: read them directly.
      sm.add(w[0], at[1]);
      sm.add(w[1], at[-1]);
      sm.add(w[2], at[p.srcStride]);
      sm.add(w[3], at[-p.srcStride]);
    } else {
      sm = borderSmoothness(x, r, src, w, p);
    }
  }
  const float sxv = sm.sx, syv = sm.sy, wsum = sm.weight;
  const float r0 = lin[0], gx = lin[1], gy = lin[2];
  const float res = r0 + gx * f[0] + gy * f[1];
  const float c = FlowArgs::dataWeight(p) / std::sqrt(res * res + kRobustEps);
  // The products of the linearisation come first, so that only one product
  // waits for the robust weight c.
  const float a11 = c * (gx * gx) + wsum, a22 = c * (gy * gy) + wsum, a12 = c * (gx * gy);
  const float det = a11 * a22 - a12 * a12;
  const float bx = sxv - c * (gx * r0), by = syv - c * (gy * r0);
  float ux = f[0], uy = f[1];
  if (det > kRefineSingular) {
    const float nx = (a22 * bx - a12 * by) / det, ny = (a11 * by - a12 * bx) / det;
    if (std::isfinite(nx) && std::isfinite(ny)) {
      ux = nx;
      uy = ny;
    }
  }
  limitLength(ux, uy, FlowArgs::limit(p));
  if (FlowArgs::lastStep(p)) {
    const float mag = std::fabs(res);
    *d = float4{ux, uy, 1 / (kConfidenceSlope * mag + 1), mag};
  } else {
    *d = float4{ux, uy, f[2], f[3]};
  }
}

}  // namespace hzk

namespace hz {
HZ_BAND_INSTANCE(hz_feat)
HZ_BAND_INSTANCE(hz_half)
HZ_BAND_INSTANCE(hz_tmpl)
HZ_BAND_INSTANCE(hz_patch_init)
HZ_BAND_INSTANCE(hz_patch_search)
HZ_BAND_INSTANCE(hz_densify)
HZ_BAND_INSTANCE(hz_flow_warp)
HZ_BAND_INSTANCE(hz_flow_edges)
HZ_BAND_INSTANCE(hz_flow_refine)
}  // namespace hz
