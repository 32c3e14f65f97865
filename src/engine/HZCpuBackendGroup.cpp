// Grouped line passes: the per-pixel kernel (a weighted sum of bilinear samples
// under shift, rotation or scaling taps), the row runner of Shift passes, which
// fixes the rows and weights of a tap once per destination row, and the
// kernel's band for Rotate and Scale passes, which sums a row tap by tap; both
// give the kernel's bits.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "HZCpuBackendKernels.h"

namespace {

using hz::float4;
using hz::GroupArgs;
using hz::GroupMode;
using hz::HZParams;

// Shift offsets at or beyond this many pixels land outside every buffer (at
// most 2^30 pixels); refusing them keeps the integer positions in range.
constexpr float kFarOffset = 1e9f;

// The four bilinear weights of one sample with the tap's weight folded in.
struct Weights {
  float w00, w10, w01, w11;
};

inline Weights weightsOf(float fx, float fy, float w) {
  const float top = (1 - fy) * w, bottom = fy * w;
  return Weights{(1 - fx) * top, fx * top, (1 - fx) * bottom, fx * bottom};
}

// acc += the weighted bilinear sample whose top-left neighbour is (i, j) of
// an image of w x h pixels, at(i, j) reading a pixel; neighbours outside the
// image are transparent and add nothing. The row runners' unchecked interiors
// add the same terms in the same order, so all paths give the same bits.
template <class Pixel>
inline void addSample(float4& acc, int w, int h, int i, int j, const Weights& k, const Pixel& at) {
  const bool in0 = i >= 0 && i < w, in1 = i + 1 >= 0 && i + 1 < w;
  if (j >= 0 && j < h) {
    if (in0) acc += k.w00 * at(i, j);
    if (in1) acc += k.w10 * at(i + 1, j);
  }
  if (j + 1 >= 0 && j + 1 < h) {
    if (in0) acc += k.w01 * at(i, j + 1);
    if (in1) acc += k.w11 * at(i + 1, j + 1);
  }
}

// The sample of a Shift pass, whose frame is its source.
inline void addSample(float4& acc, const float4* src, const HZParams& p, int i, int j,
                      const Weights& k) {
  addSample(acc, p.srcW, p.srcH, i, j, k,
            [&](int a, int b) { return src[static_cast<ptrdiff_t>(b) * p.srcStride + a]; });
}

// A Shift offset split into whole pixels and a fraction in [0, 1] (1 only where
// a tiny negative offset rounds; the weights then take the next pixel). The
// sample of pixel n lies at n + whole + frac: taking the offset apart exactly
// (instead of rounding n + 0.5 + offset - 0.5) makes the fraction the same for
// every pixel of a row, which is what lets the row runner fix it once.
struct Split {
  int whole;
  float frac;
  bool usable;  // finite and not far beyond every buffer
};

inline Split split(float offset) {
  if (!(offset > -kFarOffset && offset < kFarOffset)) return Split{0, 0, false};
  const float whole = std::floor(offset);
  return Split{static_cast<int>(whole), offset - whole, true};
}

// Whether the sample at index + frac lies strictly inside (-1, size).
inline bool inside(int index, float frac, int size) {
  return index < size && (index > -1 || (index == -1 && frac > 0));
}

struct Tap {
  float a, b, w;
};

inline Tap tapOf(const HZParams& p, int t) {
  const int k = t * hz::kGroupTapFloats;
  return Tap{GroupArgs::tapWord(p, k), GroupArgs::tapWord(p, k + 1), GroupArgs::tapWord(p, k + 2)};
}

// The unchecked interior of one Shift tap over columns [x0, x1): both
// horizontal neighbours exist; a row pointer is null where that row is outside.
template <bool kTop, bool kBottom>
void addInterior(float4* acc, const float4* row0, const float4* row1, int dx, int x0, int x1,
                 const Weights& k) {
  for (int x = x0; x < x1; ++x) {
    float4 v = acc[x];
    const int i = x + dx;
    if (kTop) {
      v += k.w00 * row0[i];
      v += k.w10 * row0[i + 1];
    }
    if (kBottom) {
      v += k.w01 * row1[i];
      v += k.w11 * row1[i + 1];
    }
    acc[x] = v;
  }
}

// One destination row of a Shift pass, accumulated in place: the row belongs to
// this task alone, so it serves as the accumulator.
void shiftRow(float4* out, const float4* src, const HZParams& p, int r) {
  for (int x = 0; x < p.dstW; ++x) out[x] = float4{0, 0, 0, 0};
  const int n = GroupArgs::count(p);
  for (int t = 0; t < n; ++t) {
    const Tap tap = tapOf(p, t);
    const Split sx = split(tap.a), sy = split(tap.b);
    if (!sx.usable || !sy.usable) continue;
    const int j = r + sy.whole;
    if (!inside(j, sy.frac, p.srcH)) continue;
    const Weights k = weightsOf(sx.frac, sy.frac, tap.w);
    // Columns whose sample lies inside (-1, srcW), and among them those whose
    // two neighbours are both stored pixels.
    const int64_t dx = sx.whole;
    const int64_t first = std::max<int64_t>(-1 - dx + (sx.frac > 0 ? 0 : 1), 0);
    const int64_t last = std::min<int64_t>(p.srcW - dx, p.dstW);
    if (first >= last) continue;
    const int64_t innerFirst = std::min(std::max<int64_t>(first, -dx), last);
    const int64_t innerLast = std::max(std::min<int64_t>(last, p.srcW - 1 - dx), innerFirst);
    const int i0 = static_cast<int>(first), i1 = static_cast<int>(innerFirst);
    const int i2 = static_cast<int>(innerLast), i3 = static_cast<int>(last);
    for (int x = i0; x < i1; ++x) addSample(out[x], src, p, x + sx.whole, j, k);
    const float4* row0 = j >= 0 ? src + static_cast<ptrdiff_t>(j) * p.srcStride : nullptr;
    const float4* row1 =
        j + 1 < p.srcH ? src + static_cast<ptrdiff_t>(j + 1) * p.srcStride : nullptr;
    if (row0 && row1)
      addInterior<true, true>(out, row0, row1, sx.whole, i1, i2, k);
    else if (row0)
      addInterior<true, false>(out, row0, row1, sx.whole, i1, i2, k);
    else
      addInterior<false, true>(out, row0, row1, sx.whole, i1, i2, k);
    for (int x = i2; x < i3; ++x) addSample(out[x], src, p, x + sx.whole, j, k);
  }
}

// floor(v) for -1 < v < 2^31, by truncation: the sample positions are tested
// against the source before they are split.
inline int floorIndex(float v) {
  const int i = static_cast<int>(v);
  return i - (v < static_cast<float>(i) ? 1 : 0);
}

// One pixel of a Shift pass, as the row runner computes it.
float4 shiftPixel(const float4* src, const HZParams& p, int x, int r) {
  float4 acc{0, 0, 0, 0};
  const int n = GroupArgs::count(p);
  for (int t = 0; t < n; ++t) {
    const Tap tap = tapOf(p, t);
    const Split sx = split(tap.a), sy = split(tap.b);
    if (!sx.usable || !sy.usable) continue;
    const int i = x + sx.whole, j = r + sy.whole;
    if (!inside(i, sx.frac, p.srcW) || !inside(j, sy.frac, p.srcH)) continue;
    addSample(acc, src, p, i, j, weightsOf(sx.frac, sy.frac, tap.w));
  }
  return acc;
}

// Where a Rotate or Scale pass stands in its frame: the frame's size, the
// frame pixels of the source's and of the destination's pixel (0, 0).
struct Placement {
  int w, h;
  int srcX, srcY;
  int dstX, dstY;
};

inline Placement placementOf(const HZParams& p) {
  return Placement{GroupArgs::frameW(p),  GroupArgs::frameH(p),  GroupArgs::sourceX(p),
                   GroupArgs::sourceY(p), GroupArgs::targetX(p), GroupArgs::targetY(p)};
}

// The frame's pixel (i, j): transparent where the source holds none. The
// engine stores every pixel the pass may read that is not transparent.
inline float4 framePixel(const float4* src, const HZParams& p, const Placement& f, int i, int j) {
  const int li = i - f.srcX, lj = j - f.srcY;
  if (li < 0 || lj < 0 || li >= p.srcW || lj >= p.srcH) return float4{0, 0, 0, 0};
  return src[static_cast<ptrdiff_t>(lj) * p.srcStride + li];
}

// One tap's term for destination pixel (x, r) of a Rotate or Scale pass: the
// sample position from the pixel's offset to the centre, in the space
// corrected by the aspect pair, and its bilinear value times the tap's weight,
// all in the frame's coordinates.
template <GroupMode kMode>
float4 samplePixelTap(const float4* src, const HZParams& p, const Placement& f, int x, int r,
                      const Tap& tap) {
  const float cx = GroupArgs::centreX(p), cy = GroupArgs::centreY(p);
  const float ax = GroupArgs::aspectX(p), ay = GroupArgs::aspectY(p);
  const float dx = (x + f.dstX + 0.5f) - cx, dy = (r + f.dstY + 0.5f) - cy;
  const float ox = cx - 0.5f, oy = cy - 0.5f;
  const float srcW = static_cast<float>(f.w), srcH = static_cast<float>(f.h);
  float sx, sy;
  if (kMode == GroupMode::Rotate) {
    sx = ox + tap.a * dx - tap.b * (dy * (ay / ax));
    sy = oy + tap.b * (dx * (ax / ay)) + tap.a * dy;
  } else {
    sx = ox + tap.a * dx;
    sy = oy + tap.a * dy;
  }
  float4 term{0, 0, 0, 0};
  auto at = [&](int i, int j) { return framePixel(src, p, f, i, j); };
  if (sx >= 0 && sy >= 0 && sx < srcW - 1 && sy < srcH - 1) {
    // All four neighbours are in the frame: the four terms summed in pairs,
    // read without tests where the source stores them all.
    const int i = floorIndex(sx), j = floorIndex(sy);
    const Weights k = weightsOf(sx - static_cast<float>(i), sy - static_cast<float>(j), tap.w);
    const int li = i - f.srcX, lj = j - f.srcY;
    if (li >= 0 && lj >= 0 && li < p.srcW - 1 && lj < p.srcH - 1) {
      const float4* row0 = src + static_cast<ptrdiff_t>(lj) * p.srcStride + li;
      const float4* row1 = row0 + p.srcStride;
      term = (k.w00 * row0[0] + k.w10 * row0[1]) + (k.w01 * row1[0] + k.w11 * row1[1]);
    } else {
      term = (k.w00 * at(i, j) + k.w10 * at(i + 1, j)) +
             (k.w01 * at(i, j + 1) + k.w11 * at(i + 1, j + 1));
    }
  } else if (sx > -1 && sy > -1 && sx < srcW && sy < srcH) {
    const int i = floorIndex(sx), j = floorIndex(sy);
    addSample(term, f.w, f.h, i, j,
              weightsOf(sx - static_cast<float>(i), sy - static_cast<float>(j), tap.w), at);
  }
  return term;
}

// One pixel of a Rotate or Scale pass: the taps' terms summed in tap order.
template <GroupMode kMode>
float4 transformedPixel(const float4* src, const HZParams& p, int x, int r) {
  float4 acc{0, 0, 0, 0};
  const Placement f = placementOf(p);
  const int n = GroupArgs::count(p);
  for (int t = 0; t < n; ++t) acc += samplePixelTap<kMode>(src, p, f, x, r, tapOf(p, t));
  return acc;
}

typedef int32_t vint4 __attribute__((vector_size(16)));

// A tap's samples walk a tilted line through the source, a few pixels per
// row, which the memory system does not foresee: ask for the pixels the tap
// reads kAhead pixels further along the row. (sx, sy) and the bounds are in
// frame pixels; the source's pixel (0, 0) is the frame's (x0, y0).
constexpr float kAhead = 32;
inline void prefetchAhead(const float4* src, const HZParams& p, const hz::vfloat4& sx,
                          const hz::vfloat4& sy, float x0, float y0, float lastX, float lastY) {
  const float px = sx[0] + kAhead * (sx[1] - sx[0]), py = sy[0] + kAhead * (sy[1] - sy[0]);
  if (!(px >= x0 && py >= y0 && px < lastX && py < lastY)) return;
  const float4* ahead =
      src + static_cast<ptrdiff_t>(py - y0) * p.srcStride + static_cast<int>(px - x0);
  __builtin_prefetch(ahead);
  __builtin_prefetch(ahead + p.srcStride);
}

// One tap's terms added to destination row r over columns [x0, x1) (x0 a
// multiple of 4) of a Rotate or Scale pass: each pixel receives the same term
// as from samplePixelTap (the positions, weights and sums are the same
// single-precision operations, four pixels at a time where all four samples
// have their four neighbours stored), so a pixel that receives its taps in
// tap order equals the per-pixel kernel's; the pixels of a span are
// independent sums, which keeps the processor busy where one pixel's taps
// wait on each other.
template <GroupMode kMode>
void addTapSpan(float4* out, int x0, int x1, const float4* src, const HZParams& p,
                const Placement& f, int r, const Tap& tap) {
  const float cx = GroupArgs::centreX(p), cy = GroupArgs::centreY(p);
  const float ax = GroupArgs::aspectX(p), ay = GroupArgs::aspectY(p);
  const float dy = (r + f.dstY + 0.5f) - cy;
  const float dyX = dy * (ay / ax), toY = ax / ay;
  const float ox = cx - 0.5f, oy = cy - 0.5f;
  // The samples whose four neighbours the source stores, in frame pixels:
  // inside the frame too, so the four-lane path is the per-pixel one's.
  const float firstX = static_cast<float>(f.srcX), firstY = static_cast<float>(f.srcY);
  const float lastX = static_cast<float>(f.srcX + p.srcW - 1);
  const float lastY = static_cast<float>(f.srcY + p.srcH - 1);
  const vint4 lane = {0, 1, 2, 3};
  int x = x0;
  for (; x + 4 <= x1; x += 4) {
    const hz::vfloat4 dx = (__builtin_convertvector(lane + (x + f.dstX), hz::vfloat4) + 0.5f) - cx;
    hz::vfloat4 sx, sy;
    if (kMode == GroupMode::Rotate) {
      sx = ox + tap.a * dx - tap.b * dyX;
      sy = oy + tap.b * (dx * toY) + tap.a * dy;
    } else {
      const float row = oy + tap.a * dy;
      sx = ox + tap.a * dx;
      sy = hz::vfloat4{row, row, row, row};
    }
    const vint4 ok = (sx >= firstX) & (sy >= firstY) & (sx < lastX) & (sy < lastY);
    if (!(ok[0] & ok[1] & ok[2] & ok[3])) {
      for (int l = 0; l < 4; ++l) out[x + l] += samplePixelTap<kMode>(src, p, f, x + l, r, tap);
      continue;
    }
    // Non-negative positions: truncation is the floor.
    const vint4 i = __builtin_convertvector(sx, vint4) - f.srcX;
    const vint4 j = __builtin_convertvector(sy, vint4) - f.srcY;
    prefetchAhead(src, p, sx, sy, firstX, firstY, lastX, lastY);
    const hz::vfloat4 fx = sx - __builtin_convertvector(i + f.srcX, hz::vfloat4);
    const hz::vfloat4 fy = sy - __builtin_convertvector(j + f.srcY, hz::vfloat4);
    const hz::vfloat4 top = (1.0f - fy) * tap.w, bottom = fy * tap.w;
    const hz::vfloat4 w00 = (1.0f - fx) * top, w10 = fx * top, w01 = (1.0f - fx) * bottom,
                      w11 = fx * bottom;
    for (int l = 0; l < 4; ++l) {
      const float4* row0 = src + static_cast<ptrdiff_t>(j[l]) * p.srcStride + i[l];
      const float4* row1 = row0 + p.srcStride;
      out[x + l] += (w00[l] * row0[0] + w10[l] * row0[1]) + (w01[l] * row1[0] + w11[l] * row1[1]);
    }
  }
  for (; x < x1; ++x) out[x] += samplePixelTap<kMode>(src, p, f, x, r, tap);
}

// Destination rows [first, last) of a Rotate or Scale pass, in tiles of
// columns: within a tile each tap runs over all the rows, so the patch of
// source the tap reads for the tile stays cached from row to row (a whole
// row's taps would walk tilted lines across the frame). Every pixel still
// receives its taps in tap order.
constexpr int kTileColumns = 128;
template <GroupMode kMode>
void transformedRows(float4* dst, int n, const float4* src, const HZParams& p, int first,
                     int last) {
  const Placement f = placementOf(p);
  const int taps = GroupArgs::count(p);
  for (int x0 = 0; x0 < n; x0 += kTileColumns) {
    const int x1 = std::min(x0 + kTileColumns, n);
    for (int r = first; r < last; ++r) {
      float4* out = dst + static_cast<ptrdiff_t>(r) * p.dstStride;
      for (int x = x0; x < x1; ++x) out[x] = float4{0, 0, 0, 0};
    }
    for (int t = 0; t < taps; ++t) {
      const Tap tap = tapOf(p, t);
      for (int r = first; r < last; ++r)
        addTapSpan<kMode>(dst + static_cast<ptrdiff_t>(r) * p.dstStride, x0, x1, src, p, f, r, tap);
    }
  }
}

}  // namespace

namespace hzk {

void hz_group(int x, int y, float4* dst, const float4* src, const float4*, const float*,
              const HZParams& p) {
  float4* d = hz::dstPixel(dst, p, x, y);
  if (!d) return;
  const int r = y + p.rowOffset;
  switch (GroupArgs::mode(p)) {
    case GroupMode::Shift: *d = shiftPixel(src, p, x, r); break;
    case GroupMode::Rotate: *d = transformedPixel<GroupMode::Rotate>(src, p, x, r); break;
    default: *d = transformedPixel<GroupMode::Scale>(src, p, x, r); break;
  }
}

}  // namespace hzk

namespace hz {

HZ_BAND_INSTANCE(hz_group)

void groupRowsRange(const LaunchData& d, int first, int last) {
  const HZParams& p = *d.p;
  for (int y = first; y < last; ++y) {
    const int r = y + p.rowOffset;
    if (r < 0 || r >= p.rowEnd || r >= p.dstH) continue;
    shiftRow(d.dst + static_cast<ptrdiff_t>(r) * p.dstStride, d.src, p, r);
  }
}

void groupBand(int w, int y0, int y1, float4* dst, const float4* src, const float4*, const float*,
               const HZParams& p) {
  const int n = std::min(w, p.dstW);
  // The destination rows of the band that are written, [first, last).
  const int first = std::max(y0 + p.rowOffset, 0);
  const int last = std::min({y1 + p.rowOffset, p.rowEnd, p.dstH});
  if (!dst || n <= 0 || first >= last) return;
  if (!src) {
    band<hzk::hz_group>(w, first - p.rowOffset, last - p.rowOffset, dst, src, nullptr, nullptr, p);
    return;
  }
  switch (GroupArgs::mode(p)) {
    case GroupMode::Shift:
      for (int r = first; r < last; ++r)
        shiftRow(dst + static_cast<ptrdiff_t>(r) * p.dstStride, src, p, r);
      break;
    case GroupMode::Rotate: transformedRows<GroupMode::Rotate>(dst, n, src, p, first, last); break;
    default: transformedRows<GroupMode::Scale>(dst, n, src, p, first, last); break;
  }
}

void groupTurnRange(const LaunchData& d, int first, int last) {
  groupBand(d.w, first, last, d.dst, d.src, nullptr, nullptr, *d.p);
}

}  // namespace hz
