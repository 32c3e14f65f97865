// The lens gather family: the blur map turned into a per-pixel radius, and the
// gather that averages the prepared image over the iris through the row
// running sums (one difference per iris row), with its row runner.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "HZCpuBackendKernels.h"

namespace {

using hz::float4;
using hz::HZParams;
using hz::LensGatherArgs;
using hz::LensRadiusArgs;
using hz::PrefixLayout;

constexpr float4 kZero{0, 0, 0, 0};
// Luminance weights of the map's Luminance channel.
constexpr float kLumaR = 0.299f, kLumaG = 0.587f, kLumaB = 0.114f;
// The sharpest radius: half a pixel.
constexpr float kMinRadius = 0.5f;
// Profile rows are interpolated over 256 intervals from v = -1 to +1.
constexpr int kProfileIntervals = 256;
constexpr int kProfileRows = kProfileIntervals + 1;
// Heights of the four samples of a partly covered row, and their share.
constexpr float kEdgeSamples[4] = {-0.375f, -0.125f, 0.125f, 0.375f};
constexpr float kQuarter = 0.25f;
constexpr float kMinArea = 0.000001f;
// Destination pixels one row-runner pass accumulates on the stack.
constexpr int kChunk = 256;

// floor(t) for a finite |t| below 2^62, without a library call: a gather
// takes several per sample.
inline int64_t floorOf(float t) {
  const auto c = static_cast<int64_t>(t);
  return static_cast<float>(c) > t ? c - 1 : c;
}

// The row running sums S of the gather source, restarted per block of
// columns (PrefixLayout), with the edge rule of the launch.
struct Sums {
  // A running sum at a position: its value in the terms of block `block`.
  struct Point {
    int64_t block;
    float4 v;
  };

  const float4* data;
  int64_t stride;
  int64_t last;  // L: the last column of S, the prepared image's width
  int64_t rows;
  bool repeat;
  int64_t x0, x1, y0, y1;  // the valid window (repeat only)

  Sums(const float4* src, const HZParams& p)
      : data(src),
        stride(p.srcStride),
        last(PrefixLayout::pixels(p.srcW)),
        rows(p.srcH),
        repeat(LensGatherArgs::repeat(p)),
        x0(std::max<int64_t>(LensGatherArgs::x0(p), 0)),
        x1(std::min<int64_t>(LensGatherArgs::x1(p), last)),
        y0(std::max<int64_t>(LensGatherArgs::y0(p), 0)),
        y1(std::min<int64_t>(LensGatherArgs::y1(p), p.srcH)) {}

  // The sums of source row `row`, or null when it contributes nothing.
  const float4* row(int64_t r) const {
    if (!data || last < 0) return nullptr;
    if (repeat) {
      if (x1 <= x0 || y1 <= y0) return nullptr;
      r = std::clamp(r, y0, y1 - 1);
    }
    if (r < 0 || r >= rows) return nullptr;
    return data + r * stride;
  }
  // The columns the interior of a row interpolates between without a rule.
  int64_t lo() const { return repeat ? x0 : 0; }
  int64_t hi() const { return repeat ? x1 : last; }

  // Column k of S in the terms of block b.
  static const float4* column(const float4* S, int64_t k, int64_t b) {
    return S + PrefixLayout::index(k, b);
  }
  // P(k + f), 0 <= f < 1: interpolated inside, continued by the first and
  // last valid pixel with repeat, held at the row's ends without.
  Point at(const float4* S, int64_t k, float f) const {
    if (repeat) {
      if (k < x0) {
        const int64_t b = PrefixLayout::blockOf(x0);
        const float4* c = column(S, x0, b);
        return {b, c[0] - (static_cast<float>(x0 - k) - f) * (c[1] - c[0])};
      }
      if (k >= x1) {
        const int64_t b = PrefixLayout::blockOf(x1 - 1);
        const float4* c = column(S, x1, b);
        return {b, c[0] + (static_cast<float>(k - x1) + f) * (c[0] - c[-1])};
      }
    } else {
      if (k < 0) return {0, S[0]};
      if (k >= last) {
        const int64_t b = last > 0 ? PrefixLayout::blockOf(last - 1) : 0;
        return {b, *column(S, last, b)};
      }
    }
    const int64_t b = PrefixLayout::blockOf(k);
    const float4* c = column(S, k, b);
    return {b, c[0] + f * (c[1] - c[0])};
  }

  // What a sum in the terms of block `to` has over one in the terms of
  // block `from`: the totals of the blocks between.
  static float4 shift(const float4* S, int64_t from, int64_t to) {
    float4 d = kZero;
    for (int64_t b = from; b < to; ++b) d += *column(S, (b + 1) * PrefixLayout::kBlock, b);
    for (int64_t b = to; b < from; ++b) d -= *column(S, (b + 1) * PrefixLayout::kBlock, b);
    return d;
  }
};

// A span end relative to the pixel centre as a column offset and a fraction:
// position x + dx + 0.5 + e = (x + dx + column) + frac for every x.
struct End {
  int64_t column;
  float frac;
  explicit End(float e) {
    const float t = e + 0.5f;
    column = floorOf(t);
    frac = t - static_cast<float>(column);
  }
};

// One span's sum over [left, right] on the row S for the pixel at base x + dx.
inline float4 spanSum(const Sums& s, const float4* S, int64_t base, const End& l, const End& r) {
  const Sums::Point right = s.at(S, base + r.column, r.frac);
  const Sums::Point left = s.at(S, base + l.column, l.frac);
  const float4 v = right.v - left.v;
  return right.block == left.block ? v : v + Sums::shift(S, left.block, right.block);
}

// Span ends beyond any row: such a span only clamps to the row's ends.
constexpr float kEndLimit = 1e9f;
float finiteEnd(float e) {
  return e > kEndLimit ? kEndLimit : e < -kEndLimit ? -kEndLimit : e == e ? e : 0.0f;
}

// One pass of the per-pixel radius gather over the iris of radius rho.
void profilePass(const Sums& s, const float* profile, const HZParams& p, int64_t base, int64_t row0,
                 float rho, float w, float4& acc, float& area) {
  rho = std::max(rho, kMinRadius);
  const float H = rho * LensGatherArgs::height(p);
  const float xs = LensGatherArgs::xscale(p) * rho;
  const auto n = static_cast<int64_t>(std::ceil(H + 0.5f));
  auto sample = [&](const float4* S, float h, float sw) {
    const float z = h / rho;
    if (std::abs(z) > 1) return;
    const float q = (z + 1) * 0.5f * kProfileIntervals;
    const int i = static_cast<int>(std::clamp<int64_t>(floorOf(q), 0, kProfileIntervals - 1));
    const float t = q - static_cast<float>(i);
    const float* a = profile + 2 * i;
    const float left = a[0] + t * (a[2] - a[0]);
    const float right = a[1] + t * (a[3] - a[1]);
    if (!(left < right)) return;
    const float el = finiteEnd(left * xs), er = finiteEnd(right * xs);
    // The area counts rows outside the source, so content fades at its edges.
    area += sw * (er - el);
    if (S) acc += sw * spanSum(s, S, base, End(el), End(er));
  };
  for (int64_t j = -n; j <= n; ++j) {
    const auto h = static_cast<float>(j);
    const float4* S = s.row(row0 + j);
    if (static_cast<float>(std::abs(j) + 1) > H) {
      for (const float k : kEdgeSamples) sample(S, h + k, w * kQuarter);
    } else {
      sample(S, h, w);
    }
  }
}

// One span over the pixels [from, to) of a row where both its ends
// interpolate inside the row, each within one block of sums:
// acc[x] += w * (P(right) - P(left)), with kShift the right end's block's
// lead over the left one's added to the difference.
template <bool kShift>
void interior(float4* acc, const float4* S, int64_t from, int64_t to, int64_t ka, int64_t kb,
              float fr, float fl, float w, float4 shift) {
  for (int64_t x = from; x < to; ++x) {
    const float4 right = S[x + ka] + fr * (S[x + ka + 1] - S[x + ka]);
    const float4 left = S[x + kb] + fl * (S[x + kb + 1] - S[x + kb]);
    acc[x] += w * (kShift ? (right - left) + shift : right - left);
  }
}

#if defined(__x86_64__)
// The same two pixels at a time where the processor has AVX: each lane does
// the operations above in the same order (no fused multiply-add), so the
// image does not change.
template <bool kShift>
__attribute__((target("avx"))) void interiorAvx(float4* acc, const float4* S, int64_t from,
                                                int64_t to, int64_t ka, int64_t kb, float fr,
                                                float fl, float w, float4 shift) {
  typedef float v8 __attribute__((vector_size(32)));
  v8 shift2;
  std::memcpy(&shift2, &shift, sizeof shift);
  std::memcpy(reinterpret_cast<char*>(&shift2) + sizeof shift, &shift, sizeof shift);
  int64_t x = from;
  for (; x + 2 <= to; x += 2) {
    v8 a0, a1, b0, b1, sum;
    std::memcpy(&a0, S + x + ka, sizeof a0);
    std::memcpy(&a1, S + x + ka + 1, sizeof a1);
    std::memcpy(&b0, S + x + kb, sizeof b0);
    std::memcpy(&b1, S + x + kb + 1, sizeof b1);
    std::memcpy(&sum, acc + x, sizeof sum);
    const v8 right = a0 + fr * (a1 - a0);
    const v8 left = b0 + fl * (b1 - b0);
    sum += w * (kShift ? (right - left) + shift2 : right - left);
    std::memcpy(acc + x, &sum, sizeof sum);
  }
  interior<kShift>(acc, S, x, to, ka, kb, fr, fl, w, shift);
}
#endif

using InteriorFn = void (*)(float4*, const float4*, int64_t, int64_t, int64_t, int64_t, float,
                            float, float, float4);
struct InteriorFns {
  InteriorFn plain, shifted;
};
const InteriorFns kInterior = [] {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx")) return InteriorFns{&interiorAvx<false>, &interiorAvx<true>};
#endif
  return InteriorFns{&interior<false>, &interior<true>};
}();

}  // namespace

namespace hzk {

void hz_lens_radius(int x, int y, float4* dst, const float4* src, const float4*, const float*,
                    const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int r = y + p.rowOffset;
  const float sx = LensRadiusArgs::scaleX(p) * (static_cast<float>(x) + 0.5f) +
                   LensRadiusArgs::offsetX(p) - 0.5f;
  const float sy = LensRadiusArgs::scaleY(p) * (static_cast<float>(r) + 0.5f) +
                   LensRadiusArgs::offsetY(p) - 0.5f;
  float4 m = kZero;
  if (sx > -1 && sx < static_cast<float>(p.srcW) && sy > -1 && sy < static_cast<float>(p.srcH)) {
    const float fx = std::floor(sx), fy = std::floor(sy);
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    const float tx = sx - fx, ty = sy - fy;
    const float4 top =
        (1 - tx) * hz::fetchSrc(src, p, ix, iy) + tx * hz::fetchSrc(src, p, ix + 1, iy);
    const float4 bottom =
        (1 - tx) * hz::fetchSrc(src, p, ix, iy + 1) + tx * hz::fetchSrc(src, p, ix + 1, iy + 1);
    m = (1 - ty) * top + ty * bottom;
  }
  float v;
  switch (LensRadiusArgs::channel(p)) {
    case LensRadiusArgs::Red: v = m[0]; break;
    case LensRadiusArgs::Green: v = m[1]; break;
    case LensRadiusArgs::Blue: v = m[2]; break;
    case LensRadiusArgs::Alpha: v = m[3]; break;
    default: v = kLumaR * m[0] + kLumaG * m[1] + kLumaB * m[2]; break;
  }
  v = v > 0 ? (v < 1 ? v : 1) : 0;  // a NaN map pixel counts as 0
  if (LensRadiusArgs::invert(p)) v = 1 - v;
  *d = float4{std::abs(v - LensRadiusArgs::focal(p)) * LensRadiusArgs::radiusScale(p) + kMinRadius,
              0, 0, 0};
}

void hz_lens_gather(int x, int y, float4* dst, const float4* src, const float4* aux,
                    const float* table, const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int64_t r = int64_t{y} + p.rowOffset;
  const Sums s(src, p);
  const int64_t base = int64_t{x} + LensGatherArgs::dx(p);
  const int64_t row0 = r + LensGatherArgs::dy(p);
  float4 acc = kZero;
  if (LensGatherArgs::mode(p) == LensGatherArgs::Spans) {
    for (int32_t j = 0; table && j < LensGatherArgs::count(p); ++j) {
      const float* span = table + 4 * static_cast<ptrdiff_t>(j);
      const float4* S = s.row(row0 + static_cast<int64_t>(span[0]));
      if (!S) continue;
      acc += span[3] * spanSum(s, S, base, End(span[1]), End(span[2]));
    }
    *d = acc * LensGatherArgs::norm(p);
    return;
  }
  if (!table || LensGatherArgs::count(p) < kProfileRows) {
    *d = kZero;
    return;
  }
  const float stored = hz::fetchAux(aux, p, x + LensGatherArgs::auxDx(p),
                                    static_cast<int>(r) + LensGatherArgs::auxDy(p))[0];
  const float radius =
      std::min(stored > kMinRadius ? stored : kMinRadius, LensGatherArgs::largest(p));
  float area = 0;
  const bool fringe = LensGatherArgs::fringe(p);
  const float strength = LensGatherArgs::strength(p);
  profilePass(s, table, p, base, row0, radius, fringe ? 1 + strength : 1, acc, area);
  if (fringe) {
    profilePass(s, table, p, base, row0, std::max(kMinRadius, LensGatherArgs::inner(p) * radius),
                -strength, acc, area);
  }
  *d = area > kMinArea ? acc * (1 / area) : kZero;
}

}  // namespace hzk

namespace hz {
HZ_BAND_INSTANCE(hz_lens_radius)
HZ_BAND_INSTANCE(hz_lens_gather)

// The fixed-iris gather row by row: each span's interpolation weights are the
// same along a row, so the interior runs without edge rules; the sums are
// formed as in the per-pixel kernel, so the image is the same.
void lensRange(const LaunchData& d, int first, int last) {
  const HZParams& p = *d.p;
  const Sums s(d.src, p);
  const int32_t count = LensGatherArgs::count(p);
  const float norm = LensGatherArgs::norm(p);
  const int64_t dx = LensGatherArgs::dx(p);
  for (int y = first; y < last; ++y) {
    const int64_t r = int64_t{y} + p.rowOffset;
    if (r < 0 || r >= p.rowEnd || r >= p.dstH) continue;
    float4* out = d.dst + r * p.dstStride;
    const int64_t row0 = r + LensGatherArgs::dy(p);
    const int64_t width = std::min<int64_t>(d.w, p.dstW);
    for (int64_t c0 = 0; c0 < width; c0 += kChunk) {
      const int64_t c1 = std::min<int64_t>(c0 + kChunk, width);
      float4 acc[kChunk];
      std::fill(acc, acc + (c1 - c0), kZero);
      for (int32_t j = 0; j < count; ++j) {
        const float* span = d.table + 4 * static_cast<ptrdiff_t>(j);
        const float4* S = s.row(row0 + static_cast<int64_t>(span[0]));
        if (!S) continue;
        const float w = span[3];
        const End l(span[1]), e(span[2]);
        // Pixels whose both ends and their right neighbours lie in [lo, hi].
        const int64_t from = std::clamp(s.lo() - dx - std::min(l.column, e.column), c0, c1);
        const int64_t to = std::clamp(s.hi() - dx - std::max(l.column, e.column), from, c1);
        for (int64_t x = c0; x < from; ++x) acc[x - c0] += w * spanSum(s, S, x + dx, l, e);
        // Runs of pixels whose ends stay within one block each; in chunk
        // coordinates, pixel x is acc[x - c0].
        for (int64_t x = from; x < to;) {
          const int64_t a = x + dx + e.column, b = x + dx + l.column;
          const int64_t ba = PrefixLayout::blockOf(a), bb = PrefixLayout::blockOf(b);
          const int64_t end = std::min({to, x + (ba + 1) * PrefixLayout::kBlock - a,
                                        x + (bb + 1) * PrefixLayout::kBlock - b});
          const int64_t ka = c0 + dx + e.column + ba, kb = c0 + dx + l.column + bb;
          if (ba == bb)
            kInterior.plain(acc, S, x - c0, end - c0, ka, kb, e.frac, l.frac, w, kZero);
          else
            kInterior.shifted(acc, S, x - c0, end - c0, ka, kb, e.frac, l.frac, w,
                              Sums::shift(S, bb, ba));
          x = end;
        }
        for (int64_t x = to; x < c1; ++x) acc[x - c0] += w * spanSum(s, S, x + dx, l, e);
      }
      for (int64_t x = c0; x < c1; ++x) out[x] = acc[x - c0] * norm;
    }
  }
}

}  // namespace hz
