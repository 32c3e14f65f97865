// The compute frame: image buffers, the kernel parameter block, the kernel ids,
// the abstract backend and thread pool, and the CPU backend that runs kernels in
// bands of rows on a thread pool.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "HZRecycler.h"

namespace hz {

// Engine pixel: four floats R, G, B, A with colour premultiplied by alpha. A
// plain aggregate (so it works in containers and brace initialisers) whose
// arithmetic runs on the compiler's 4-wide vector type.
struct alignas(16) float4 {
  float c[4];
  float& operator[](int i) { return c[i]; }
  float operator[](int i) const { return c[i]; }
};

typedef float vfloat4 __attribute__((vector_size(16)));
inline vfloat4 vec(const float4& a) {
  vfloat4 v;
  std::memcpy(&v, a.c, sizeof v);
  return v;
}
inline float4 pix(vfloat4 v) {
  float4 a;
  std::memcpy(a.c, &v, sizeof v);
  return a;
}
inline float4 operator+(const float4& a, const float4& b) {
  return pix(vec(a) + vec(b));
}
inline float4 operator-(const float4& a, const float4& b) {
  return pix(vec(a) - vec(b));
}
inline float4 operator*(const float4& a, const float4& b) {
  return pix(vec(a) * vec(b));
}
inline float4 operator/(const float4& a, const float4& b) {
  return pix(vec(a) / vec(b));
}
inline float4 operator*(float s, const float4& a) {
  return pix(s * vec(a));
}
inline float4 operator*(const float4& a, float s) {
  return pix(vec(a) * s);
}
inline float4 operator+(const float4& a, float s) {
  return pix(vec(a) + s);
}
inline float4 operator-(const float4& a, float s) {
  return pix(vec(a) - s);
}
inline float4& operator+=(float4& a, const float4& b) {
  return a = a + b;
}
inline float4& operator-=(float4& a, const float4& b) {
  return a = a - b;
}
inline float4& operator*=(float4& a, float s) {
  return a = a * s;
}

// Engine image buffer. Row y begins y * stride pixels after data; stride is w
// rounded up to a multiple of 4; only an owned buffer is freed by release.
struct Buf {
  float4* data = nullptr;
  int32_t w = 0;
  int32_t h = 0;
  int32_t stride = 0;
  bool owned = false;
};

// The most pixels (rows times stride) one buffer may hold.
inline constexpr int64_t kMaxBufferPixels = int64_t{1} << 30;
// Whether a buffer of w x h pixels may be had (memory aside).
inline bool bufferFits(int64_t w, int64_t h) {
  return w > 0 && h > 0 && w <= std::numeric_limits<int32_t>::max() &&
         h <= std::numeric_limits<int32_t>::max() && (w + 3) / 4 * 4 * h <= kMaxBufferPixels;
}

// Floats uploaded for one kernel (or a view of a buffer's pixel memory).
struct Table {
  float* data = nullptr;
  uint64_t count = 0;
};

// Weights the parameter block holds: the widest convolution is 2 * 47 + 1 taps.
inline constexpr int kMaxTaps = 96;

// The parameter block of every launch: 138 consecutive 32-bit words.
struct HZParams {
  int32_t dstW, dstH, dstStride;
  int32_t srcW, srcH, srcStride;
  int32_t auxW, auxH, auxStride;
  int32_t rowOffset;  // added to a launch row to give the destination row
  int32_t rowEnd;     // destination rows at or beyond it are not written
  int32_t mode;
  int32_t n;
  int32_t span;
  int32_t x0, x1, y0, y1;
  int32_t srcDx, srcDy;
  int32_t auxDx, auxDy;
  int32_t flags;
  int32_t count;
  int32_t option;
  int32_t spare;
  float f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15;
  uint32_t taps[kMaxTaps];  // per-kernel table inside the block
};

static_assert(sizeof(HZParams) == 138 * 4, "the block is 138 words");
static_assert(offsetof(HZParams, rowEnd) == 10 * 4 && offsetof(HZParams, spare) == 25 * 4);
static_assert(offsetof(HZParams, f0) == 26 * 4 && offsetof(HZParams, f6) == 32 * 4);
static_assert(offsetof(HZParams, f15) == 41 * 4 && offsetof(HZParams, taps) == 42 * 4);

// ---------------------------------------------------------------------------
// Kernels.

enum class KernelId : int32_t {
  Clear = 0,
  Copy,
  Import,
  Export,
  BoxRows,
  BoxCols,
  ConvRows,
  ConvCols,
  Group,
  PrefixRows,
  LensGather,
  LensPrep,
  LensFinish,
  LensRadius,
  Down,
  Up,
  VecScalar,
  Vector,
  Feat,
  Half,
  Tmpl,
  PatchInit,
  PatchSearch,
  Densify,
  FlowRefine,
  FlowUp,
  FlowStats,
  Mvel,
  TileMax,
  NeighborMax,
  MBlur,
  MvView,
  FlowWarp,
  FlowEdges,
};
inline constexpr int kKernelCount = 34;
static_assert(static_cast<int>(KernelId::FlowEdges) + 1 == kKernelCount, "one id per kernel");
// Clears the block, copies each given buffer's w/h/stride into its header
// words, sets rowEnd to the destination height (0 without one) and f6 to 1.
void initParams(HZParams& p, const Buf* dst, const Buf* src, const Buf* aux);

// ---------------------------------------------------------------------------
// Kernel arguments. Each kernel family has one view naming the HZParams words
// its kernels read: the engine calls the setters, the kernels call the getters,
// and nothing else reads or writes an argument word by its field name.

// Flag bits of HZParams::flags.
inline constexpr int32_t kFlagAccumulate = 0x01;   // hz_copy, hz_import: add to the destination
inline constexpr int32_t kFlagLinear = 0x02;       // hz_lens_prep/finish: convert to/from linear
inline constexpr int32_t kFlagBoost = 0x04;        // hz_lens_prep: highlight boost
inline constexpr int32_t kFlagClampColour = 0x08;  // hz_export: colour cut to 0..1
inline constexpr int32_t kFlagSwapRB = 0x20;       // hz_import, hz_export: channels 0 and 2 swap
inline constexpr int32_t kFlagSrgb = 0x40;  // hz_lens_prep/finish: sRGB curves, not power 2.2

// Colour is divided out of alpha only when alpha is above 1e-7. That number is
// not a float, and 1e-7f is the first float above it, so in floats the test is
// alpha >= kAlphaFloor (alpha > 1e-7f would drop alpha 1e-7f itself).
inline constexpr float kAlphaFloor = 1e-7f;
static_assert(static_cast<double>(kAlphaFloor) > 1e-7 &&
                  static_cast<double>(std::bit_cast<float>(std::bit_cast<uint32_t>(kAlphaFloor) -
                                                           1)) <= 1e-7,
              "kAlphaFloor is the first float above 1e-7");
inline bool carriesColour(float alpha) {
  return alpha >= kAlphaFloor;
}

// The source offset: destination pixel (x, y) reads source pixel (x + dx, y + dy).
struct OffsetArgs {
  static void setOffset(HZParams& p, int32_t dx, int32_t dy) {
    p.srcDx = dx;
    p.srcDy = dy;
  }
  static int32_t dx(const HZParams& p) { return p.srcDx; }
  static int32_t dy(const HZParams& p) { return p.srcDy; }
};

// A window [x0, x1) x [y0, y1) in source pixels.
struct WindowArgs {
  static void setWindow(HZParams& p, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    p.x0 = x0;
    p.y0 = y0;
    p.x1 = x1;
    p.y1 = y1;
  }
  static int32_t x0(const HZParams& p) { return p.x0; }
  static int32_t y0(const HZParams& p) { return p.y0; }
  static int32_t x1(const HZParams& p) { return p.x1; }
  static int32_t y1(const HZParams& p) { return p.y1; }
};

// The flag word and the gain (initParams presets the gain to 1).
struct FlagArgs {
  static void setFlags(HZParams& p, int32_t flags) { p.flags = flags; }
  static bool has(const HZParams& p, int32_t flag) { return (p.flags & flag) != 0; }
};
struct GainArgs {
  static void setGain(HZParams& p, float gain) { p.f6 = gain; }
  static float gain(const HZParams& p) { return p.f6; }
};

// Arguments of hz_copy (KernelId::Copy): offset, gain, accumulate flag, and
// with a clamp window every source position is clamped into the window.
struct CopyArgs : OffsetArgs, WindowArgs, FlagArgs, GainArgs {
  static void setClampWindow(HZParams& p, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    p.mode = kClamp;
    setWindow(p, x0, y0, x1, y1);
  }
  static bool clamps(const HZParams& p) { return p.mode == kClamp; }

 private:
  static constexpr int32_t kClamp = 1;
};

// Arguments of hz_import and hz_export (KernelId::Import, Export): offset,
// flags (accumulate and swap; export: clamp colour, swap) and import's gain.
struct ConvertArgs : OffsetArgs, FlagArgs, GainArgs {};

// Edge rule of the one-axis kernels (convolution and box) at their window
// [lo, hi) along the filtered axis; outside the buffer every rule reads zero.
enum class LineEdge : int32_t {
  Source = 0,  // the window plays no part
  Repeat = 1,  // positions outside the window read its edge samples
  Window = 2,  // positions outside the window read zero (the box leaves them out of its divisor)
};

// Arguments shared by the one-axis kernels: edge rule, radius, window.
struct LineArgs {
  static void setLine(HZParams& p, LineEdge edge, int32_t radius, int32_t lo, int32_t hi) {
    p.mode = static_cast<int32_t>(edge);
    p.n = radius;
    p.x0 = lo;
    p.x1 = hi;
  }
  static LineEdge edge(const HZParams& p) { return static_cast<LineEdge>(p.mode); }
  static int32_t radius(const HZParams& p) { return p.n; }
  static int32_t lo(const HZParams& p) { return p.x0; }
  static int32_t hi(const HZParams& p) { return p.x1; }
};

// Arguments of hz_conv_rows and hz_conv_cols (KernelId::ConvRows, ConvCols):
// the line, and 2 * radius + 1 weights in the block's table.
struct ConvArgs : LineArgs {
  // False (block unchanged) when the weights do not fit.
  static bool setTaps(HZParams& p, const float* taps, size_t count) {
    if (count > static_cast<size_t>(kMaxTaps)) return false;
    std::memcpy(p.taps, taps, count * sizeof(float));
    return true;
  }
  static float tap(const HZParams& p, int j) {
    float t;
    std::memcpy(&t, &p.taps[j], sizeof t);
    return t;
  }
};

// Arguments of hz_box_rows and hz_box_cols (KernelId::BoxRows, BoxCols): the
// line, the weight of the two samples at +-(radius + 1), and the segment length.
struct BoxArgs : LineArgs {
  static void setFrac(HZParams& p, float frac) { p.f0 = frac; }
  static float frac(const HZParams& p) { return p.f0; }
  static void setSpan(HZParams& p, int32_t span) { p.span = span; }
  static int32_t span(const HZParams& p) { return p.span; }
  // CPU box runners, lines of one segment, a source of the destination's size
  // and no Repeat edge (columns): the pass runs `runs` times along each line
  // while the line is cached, run j on the window widened by j times the
  // pass's reach. Rows: the runs alternate between the destination and the
  // source (which they overwrite), so the result is in the destination after
  // an odd count and in the source after an even one. Columns: the runner
  // keeps the runs between in its own rows; the result is in the destination.
  // 0 or 1: one run.
  static void setRuns(HZParams& p, int32_t runs) { p.count = runs; }
  static int32_t runs(const HZParams& p) { return p.count < 1 ? 1 : p.count; }
};

// The row running sums of hz_prefix_rows, as the lens gather reads them. A
// sum over a long row grows with everything before it, and a difference of
// two such sums loses the detail of dark pixels beside bright ones; so each
// block of kBlock columns restarts the sum: column k of block K = k / kBlock
// holds the sum of the row's pixels from column K * kBlock up to k, and the
// block's last entry (column (K + 1) * kBlock, in its terms) holds its total.
// A sum thus keeps the precision of the pixels near it.
struct PrefixLayout {
  static constexpr int64_t kBlock = 512;
  // Entries of a row of w pixels: the w + 1 sums and one per block boundary.
  static int64_t width(int64_t w) { return w + 1 + w / kBlock; }
  // The pixels w of a row stored in `entries` (width's inverse).
  static int64_t pixels(int64_t entries) { return entries - 1 - (entries - 1) / (kBlock + 1); }
  static int64_t blockOf(int64_t k) { return k / kBlock; }
  // Where column k is stored in the terms of block b (k's own, or the one
  // before for the column that starts a block).
  static int64_t index(int64_t k, int64_t b) { return k + b; }
};

// Arguments of hz_down (KernelId::Down): factor, offset of the block corner,
// and with a window only the pixels inside it are averaged.
struct DownArgs : OffsetArgs, WindowArgs {
  static void setFactor(HZParams& p, int32_t factor) { p.n = factor; }
  static int32_t factor(const HZParams& p) { return p.n; }
  static void setAverageWindow(HZParams& p, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    p.mode = kInside;
    setWindow(p, x0, y0, x1, y1);
  }
  static bool averagesWindow(const HZParams& p) { return p.mode == kInside; }

 private:
  static constexpr int32_t kInside = 1;
};

// Arguments of hz_up (KernelId::Up): destination (x, y) samples the source at
// scale * (x + 0.5 + offsetX) - 0.5 (and likewise in y).
struct UpArgs {
  static void setScale(HZParams& p, float scale) { p.f6 = scale; }
  static float scale(const HZParams& p) { return p.f6; }
  static void setOffset(HZParams& p, float x, float y) {
    p.f7 = x;
    p.f8 = y;
  }
  static float offsetX(const HZParams& p) { return p.f7; }
  static float offsetY(const HZParams& p) { return p.f8; }
};

// Arguments of hz_lens_prep and hz_lens_finish (KernelId::LensPrep,
// LensFinish): conversion flags, and prep's offset and highlight boost.
struct LightArgs : OffsetArgs, FlagArgs {
  static void setBoost(HZParams& p, float gain, float threshold, float saturation, float factor) {
    p.f6 = gain;
    p.f7 = threshold;
    p.f8 = saturation;
    p.f9 = factor;
  }
  static float boostGain(const HZParams& p) { return p.f6; }
  static float threshold(const HZParams& p) { return p.f7; }
  static float saturation(const HZParams& p) { return p.f8; }
  static float gainFactor(const HZParams& p) { return p.f9; }
};

// Grouped line passes (hz_group, KernelId::Group): one pass averages bilinear
// samples of the source under up to 32 shifts, rotations or scalings. How a tap (a, b, weight) of a
// pass is read; any value other than Shift and Rotate reads as Scale.
enum class GroupMode : int32_t { Shift = 0, Rotate = 1, Scale = 2 };
inline constexpr int kGroupTapFloats = 3;
inline constexpr int kGroupMaxTaps = kMaxTaps / kGroupTapFloats;

// Arguments of hz_group (KernelId::Group): mode, tap count, the centre of
// Rotate and Scale (source-buffer pixels) in f2/f3, the aspect pair in f4/f5,
// the taps as three floats each (a, b, weight) in the block's table.
struct GroupArgs {
  static void setMode(HZParams& p, GroupMode m) { p.mode = static_cast<int32_t>(m); }
  static GroupMode mode(const HZParams& p) {
    return p.mode == 0 ? GroupMode::Shift : p.mode == 1 ? GroupMode::Rotate : GroupMode::Scale;
  }
  // Copies count taps (3 * count floats); a count outside 0 ... 32 is cut to it.
  static void setTaps(HZParams& p, const float* taps, int count) {
    p.count = count < 0 ? 0 : count > kGroupMaxTaps ? kGroupMaxTaps : count;
    std::memcpy(p.taps, taps, sizeof(float) * kGroupTapFloats * static_cast<size_t>(p.count));
  }
  static int count(const HZParams& p) {
    return p.count < 0 ? 0 : p.count > kGroupMaxTaps ? kGroupMaxTaps : p.count;
  }
  // Word k of the taps (tap k / 3, field k % 3) as a float.
  static float tapWord(const HZParams& p, int k) {
    float v;
    std::memcpy(&v, &p.taps[k], sizeof v);
    return v;
  }
  static void setCentre(HZParams& p, float cx, float cy) {
    p.f2 = cx;
    p.f3 = cy;
  }
  static float centreX(const HZParams& p) { return p.f2; }
  static float centreY(const HZParams& p) { return p.f3; }
  static void setAspect(HZParams& p, float ax, float ay) {
    p.f4 = ax;
    p.f5 = ay;
  }
  static float aspectX(const HZParams& p) { return p.f4; }
  static float aspectY(const HZParams& p) { return p.f5; }
  // Rotate and Scale passes over part of a larger frame (the working area):
  // positions, the centre and the edge rule are the frame's, the source holds
  // the frame's pixels from (x, y) on (every other pixel of the frame is
  // transparent), and destination pixel (0, 0) is the frame's pixel (tx, ty).
  // Unset (a frame of no width), the frame is the source.
  static void setFrame(HZParams& p, int32_t w, int32_t h, int32_t x, int32_t y, int32_t tx,
                       int32_t ty) {
    p.x1 = w;
    p.y1 = h;
    p.x0 = x;
    p.y0 = y;
    p.srcDx = tx;
    p.srcDy = ty;
  }
  static int32_t frameW(const HZParams& p) { return p.x1 > 0 ? p.x1 : p.srcW; }
  static int32_t frameH(const HZParams& p) { return p.x1 > 0 ? p.y1 : p.srcH; }
  static int32_t sourceX(const HZParams& p) { return p.x1 > 0 ? p.x0 : 0; }
  static int32_t sourceY(const HZParams& p) { return p.x1 > 0 ? p.y0 : 0; }
  static int32_t targetX(const HZParams& p) { return p.x1 > 0 ? p.srcDx : 0; }
  static int32_t targetY(const HZParams& p) { return p.x1 > 0 ? p.srcDy : 0; }
};

// Arguments of hz_feat (KernelId::Feat): destination (x, y) reads the frame at
// (x + dx, y + dy).
struct FeatArgs : OffsetArgs {};

// Arguments of the optical-flow kernels: hz_patch_init, hz_patch_search,
// hz_densify (patch grid), hz_flow_edges and hz_flow_refine.
struct FlowArgs {
  // Patch kernels: side of the square patches and the stride of their grid.
  static void setPatches(HZParams& p, int side, int stride) {
    p.n = side;
    p.span = stride;
  }
  static int patchSide(const HZParams& p) { return p.n; }
  static int patchStride(const HZParams& p) { return p.span; }
  // hz_patch_init: seed the patches from the coarser flow in the source.
  static void setSeeded(HZParams& p, bool seeded) { p.mode = seeded ? 1 : 0; }
  static bool seeded(const HZParams& p) { return p.mode == 1; }
  // hz_patch_init: size of the level the patches lie on.
  static void setLevelSize(HZParams& p, int w, int h) {
    p.x0 = w;
    p.x1 = h;
  }
  static int levelWidth(const HZParams& p) { return p.x0; }
  static int levelHeight(const HZParams& p) { return p.x1; }
  // hz_patch_search: iterations of the search.
  static void setIterations(HZParams& p, int count) { p.count = count; }
  static int iterations(const HZParams& p) { return p.count; }
  // hz_patch_search, hz_flow_refine: longest vector the level may hold.
  static void setLimit(HZParams& p, float limit) { p.f6 = limit; }
  static float limit(const HZParams& p) { return p.f6; }
  // hz_flow_edges: smoothness weight and edge sensitivity.
  static void setSmoothness(HZParams& p, float alpha) { p.f7 = alpha; }
  static float smoothness(const HZParams& p) { return p.f7; }
  static void setEdgeSensitivity(HZParams& p, float beta) { p.f8 = beta; }
  static float edgeSensitivity(const HZParams& p) { return p.f8; }
  // hz_flow_refine: the last step writes confidence and residual instead of
  // gain and bias.
  static void setLastStep(HZParams& p, bool last) { p.mode = last ? 1 : 0; }
  static bool lastStep(const HZParams& p) { return p.mode == 1; }
  // hz_flow_refine: row stride (pixels) of the weight buffer read as the table.
  static void setWeightStride(HZParams& p, int stride) { p.n = stride; }
  static int weightStride(const HZParams& p) { return p.n; }
  // hz_flow_refine: weight of the data term.
  static void setDataWeight(HZParams& p, float lambda) { p.f9 = lambda; }
  static float dataWeight(const HZParams& p) { return p.f9; }
};

// ---------------------------------------------------------------------------
// Arguments of the tracked motion blur's velocity kernels: hz_flow_up, hz_mvel
// and hz_mvview (hz_flow_stats reads the header only); hz_flow_up offsets its
// source, hz_mvview its aux.
struct VelocityArgs : OffsetArgs {
  // hz_flow_up: the factor from the flow's level to the working resolution.
  static void setUpScale(HZParams& p, float s) { p.f6 = s; }
  static float upScale(const HZParams& p) { return p.f6; }
  // hz_mvel: which flows are present (the next one is the source, the previous
  // one the aux).
  static void setFlows(HZParams& p, bool next, bool prev) {
    p.mode = (next ? kNext : 0) | (prev ? kPrev : 0);
  }
  static bool hasNext(const HZParams& p) { return (p.mode & kNext) != 0; }
  static bool hasPrev(const HZParams& p) { return (p.mode & kPrev) != 0; }
  // hz_mvel: the factor applied to the combined vector and its longest length.
  static void setVectorScale(HZParams& p, float s) { p.f6 = s; }
  static float vectorScale(const HZParams& p) { return p.f6; }
  static void setMaxLength(HZParams& p, float length) { p.f7 = length; }
  static float maxLength(const HZParams& p) { return p.f7; }
  // hz_mvel: where coverage comes from (kCoverage*) and the row stride, in
  // pixels, of the coverage image read as the table.
  static void setCoverage(HZParams& p, int32_t source, int32_t stride) {
    p.option = source;
    p.n = stride;
  }
  static int32_t coverageSource(const HZParams& p) { return p.option; }
  static int32_t coverageStride(const HZParams& p) { return p.n; }
  // hz_mvview: the velocity shown at full strength per axis, and the output
  // depth (kView*).
  static void setViewScale(HZParams& p, float sx, float sy) {
    p.f6 = sx;
    p.f7 = sy;
  }
  static float viewScaleX(const HZParams& p) { return p.f6; }
  static float viewScaleY(const HZParams& p) { return p.f7; }
  static void setViewDepth(HZParams& p, int32_t code) { p.mode = code; }
  static int32_t viewDepth(const HZParams& p) { return p.mode; }

  static constexpr int32_t kNext = 1;
  static constexpr int32_t kPrev = 2;
};
// Coverage sources of hz_mvel.
inline constexpr int32_t kCoverageNone = 0;
inline constexpr int32_t kCoverageAlpha = 1;
inline constexpr int32_t kCoverageLuma = 2;
// Output depth codes of hz_mvview.
inline constexpr int32_t kView8 = 0;
inline constexpr int32_t kView16 = 1;
inline constexpr int32_t kViewFloat = 2;

// Arguments of the motion-blur reconstruction: hz_tilemax, hz_neighbormax and
// hz_mblur (whose offset places the output in the working rectangle).
struct MBlurArgs : OffsetArgs {
  // hz_tilemax: the side of a tile in pixels.
  static void setTileSide(HZParams& p, int32_t side) { p.n = side; }
  static int32_t tileSide(const HZParams& p) { return p.n; }
  // hz_neighbormax: along rows or columns, and the radius in tiles.
  static void setNeighbours(HZParams& p, bool columns, int32_t radius) {
    p.mode = columns ? 1 : 0;
    p.n = radius;
  }
  static bool alongColumns(const HZParams& p) { return p.mode == 1; }
  static int32_t radius(const HZParams& p) { return p.n; }
  // hz_mblur: the tile image read as the table (row stride in tiles, tile side
  // in pixels, tiles per row and column) and the most samples per pixel.
  static void setTiles(HZParams& p, int32_t stride, int32_t side, int32_t tilesX, int32_t tilesY) {
    p.n = stride;
    p.span = side;
    p.x0 = tilesX;
    p.x1 = tilesY;
  }
  static int32_t tileStride(const HZParams& p) { return p.n; }
  static int32_t tileSpan(const HZParams& p) { return p.span; }
  static int32_t tilesX(const HZParams& p) { return p.x0; }
  static int32_t tilesY(const HZParams& p) { return p.x1; }
  static void setMaxSamples(HZParams& p, int32_t count) { p.count = count; }
  static int32_t maxSamples(const HZParams& p) { return p.count; }
};

// Arguments of hz_vec_scalar (KernelId::VecScalar): the property, the
// placement (destination pixel (x, y) reads the source at (ox + sx (x + 0.5),
// oy + sy (y + 0.5))) and, with a clamp window, that position clamped into it.
struct VecScalarArgs : WindowArgs {
  static void setClampWindow(HZParams& p, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    p.mode = kClamp;
    setWindow(p, x0, y0, x1, y1);
  }
  static bool clamps(const HZParams& p) { return p.mode == kClamp; }
  static void setProperty(HZParams& p, int32_t v) { p.option = v; }
  static int32_t property(const HZParams& p) { return p.option; }
  static void setPlacement(HZParams& p, float sx, float ox, float sy, float oy) {
    p.f6 = sx;
    p.f7 = ox;
    p.f8 = sy;
    p.f9 = oy;
  }
  static float sx(const HZParams& p) { return p.f6; }
  static float ox(const HZParams& p) { return p.f7; }
  static float sy(const HZParams& p) { return p.f8; }
  static float oy(const HZParams& p) { return p.f9; }

 private:
  static constexpr int32_t kClamp = 1;
};

// Arguments of hz_vector (KernelId::Vector): source the input, aux the scalar
// map, whose pixel (x + dx, y + dy) lies under destination (x, y).
struct VectorArgs {
  static void setMode(HZParams& p, int32_t v) { p.mode = v; }
  static int32_t mode(const HZParams& p) { return p.mode; }
  static void setSamples(HZParams& p, int32_t v) { p.n = v; }
  static int32_t samples(const HZParams& p) { return p.n; }
  static void setMapOffset(HZParams& p, int32_t dx, int32_t dy) {
    p.auxDx = dx;
    p.auxDy = dy;
  }
  static int32_t mapDx(const HZParams& p) { return p.auxDx; }
  static int32_t mapDy(const HZParams& p) { return p.auxDy; }
  static void setAmount(HZParams& p, float v) { p.f6 = v; }
  static float amount(const HZParams& p) { return p.f6; }
  // Render pixels per layer pixel, x already divided by the pixel aspect.
  static void setScale(HZParams& p, float xs, float ys) {
    p.f7 = xs;
    p.f8 = ys;
  }
  static float scaleX(const HZParams& p) { return p.f7; }
  static float scaleY(const HZParams& p) { return p.f8; }
  static void setAngleOffset(HZParams& p, float cosine, float sine) {
    p.f9 = cosine;
    p.f10 = sine;
  }
  static float offsetCos(const HZParams& p) { return p.f9; }
  static float offsetSin(const HZParams& p) { return p.f10; }
  // Ridge Smoothness / 512: the gradient strength of a full-length smear.
  static void setRidge(HZParams& p, float v) { p.f11 = v; }
  static float ridge(const HZParams& p) { return p.f11; }
};

// ---------------------------------------------------------------------------
// Arguments of the lens gather family.

// Flag bit of hz_lens_gather: subtract a smaller iris for a diffraction fringe.
inline constexpr int32_t kFlagFringe = 0x10;

// Arguments of hz_lens_radius (KernelId::LensRadius): the blur map turned into
// a per-pixel radius |v - focal| * scale + 0.5.
struct LensRadiusArgs {
  // Map channel read: 1 red, 2 green, 3 blue, 4 alpha, 5 luminance.
  enum Channel : int32_t { Red = 1, Green = 2, Blue = 3, Alpha = 4, Luminance = 5 };
  static void setInvert(HZParams& p, bool invert) { p.mode = invert ? 1 : 0; }
  static bool invert(const HZParams& p) { return p.mode == 1; }
  static void setChannel(HZParams& p, Channel c) { p.option = c; }
  static int32_t channel(const HZParams& p) { return p.option; }
  // Map buffer x = sx * (x + 0.5) + ox - 0.5, likewise y.
  static void setTransform(HZParams& p, float sx, float ox, float sy, float oy) {
    p.f6 = sx;
    p.f7 = ox;
    p.f8 = sy;
    p.f9 = oy;
  }
  static float scaleX(const HZParams& p) { return p.f6; }
  static float offsetX(const HZParams& p) { return p.f7; }
  static float scaleY(const HZParams& p) { return p.f8; }
  static float offsetY(const HZParams& p) { return p.f9; }
  static void setRadius(HZParams& p, float scale, float focal) {
    p.f10 = scale;
    p.f11 = focal;
  }
  static float radiusScale(const HZParams& p) { return p.f10; }
  static float focal(const HZParams& p) { return p.f11; }
};

// Arguments of hz_lens_gather (KernelId::LensGather): the average of the row
// running sums over the iris, from a span table (fixed iris) or the unit
// profile scaled by a per-pixel radius in the aux buffer.
struct LensGatherArgs {
  enum Mode : int32_t { Spans = 0, Profile = 1 };
  static void setMode(HZParams& p, Mode m) { p.mode = m; }
  static int32_t mode(const HZParams& p) { return p.mode; }
  // With repeat, rows and positions outside the window continue its edge pixels.
  static void setRepeat(HZParams& p, bool repeat, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    p.option = repeat ? 1 : 0;
    p.x0 = x0;
    p.y0 = y0;
    p.x1 = x1;
    p.y1 = y1;
  }
  static bool repeat(const HZParams& p) { return p.option == 1; }
  static int32_t x0(const HZParams& p) { return p.x0; }
  static int32_t y0(const HZParams& p) { return p.y0; }
  static int32_t x1(const HZParams& p) { return p.x1; }
  static int32_t y1(const HZParams& p) { return p.y1; }
  // Destination (x, y) is centred on source (x + dx + 0.5, y + dy); the radius
  // pixel is (x + dx, y + dy) too.
  static void setOffset(HZParams& p, int32_t dx, int32_t dy) {
    p.srcDx = p.auxDx = dx;
    p.srcDy = p.auxDy = dy;
  }
  static int32_t dx(const HZParams& p) { return p.srcDx; }
  static int32_t dy(const HZParams& p) { return p.srcDy; }
  static int32_t auxDx(const HZParams& p) { return p.auxDx; }
  static int32_t auxDy(const HZParams& p) { return p.auxDy; }
  // Spans in the table, or profile rows.
  static void setCount(HZParams& p, int32_t n) { p.count = n; }
  static int32_t count(const HZParams& p) { return p.count; }
  // Spans: the reciprocal of the iris's weighted area.
  static void setNorm(HZParams& p, float norm) { p.f1 = norm; }
  static float norm(const HZParams& p) { return p.f1; }
  // Profile: height limit, horizontal factor and largest radius.
  static void setProfile(HZParams& p, float height, float xscale, float largest) {
    p.f6 = height;
    p.f7 = xscale;
    p.f8 = largest;
  }
  static float height(const HZParams& p) { return p.f6; }
  static float xscale(const HZParams& p) { return p.f7; }
  static float largest(const HZParams& p) { return p.f8; }
  static void setFringe(HZParams& p, float inner, float strength) {
    p.flags |= kFlagFringe;
    p.f9 = inner;
    p.f10 = strength;
  }
  static bool fringe(const HZParams& p) { return (p.flags & kFlagFringe) != 0; }
  static float inner(const HZParams& p) { return p.f9; }
  static float strength(const HZParams& p) { return p.f10; }
};

// The thread pool that runs the tasks of a launch; the engine never creates
// threads itself.
class Parallel {
 public:
  virtual ~Parallel() = default;
  // Workers the pool can use at once; only sizes tasks.
  virtual int threads() const = 0;
  // Runs task(context, i) for every i in [0, n), possibly concurrently, and
  // returns after all have returned; false when the work was abandoned.
  virtual bool run(int n, void* context, void (*task)(void* context, int i)) = 0;
};

// The abstract compute backend every blur reaches memory and kernels through.
class Backend {
 public:
  virtual ~Backend() = default;
  // Fails (b untouched) for non-positive sizes, more than 2^30 pixels or no memory.
  virtual bool alloc(Buf& b, int w, int h) = 0;
  // Frees owned memory and resets b; harmless on an empty buffer.
  virtual void release(Buf& b) = 0;
  virtual bool upload(Table& t, const float* values, size_t count) = 0;
  virtual void release(Table& t) = 0;
  // Runs kernel id over a w x h grid; true when every task completed.
  virtual bool launch(KernelId id, Buf* dst, const Buf* src, const Buf* aux, const Table* table,
                      HZParams& p, int w, int h, double cost) = 0;
  virtual bool gpu() const = 0;
  // Copies h * stride pixels (row padding included) to out.
  virtual bool download(const Buf& b, float* out) = 0;
  virtual bool aborted() = 0;
};

// Runs kernels on a Parallel in bands of rows; carries the render's sticky
// abort state. One instance serves one render.
class CpuBackend final : public Backend {
 public:
  CpuBackend(Parallel& pool, bool (*check)(void*), void* user);
  ~CpuBackend() override;
  CpuBackend(const CpuBackend&) = delete;
  CpuBackend& operator=(const CpuBackend&) = delete;

  bool alloc(Buf& b, int w, int h) override;
  void release(Buf& b) override;
  bool upload(Table& t, const float* values, size_t count) override;
  void release(Table& t) override;
  bool launch(KernelId id, Buf* dst, const Buf* src, const Buf* aux, const Table* table,
              HZParams& p, int w, int h, double cost) override;
  bool gpu() const override { return false; }
  bool download(const Buf& b, float* out) override;
  bool aborted() override { return abortedFlag; }

  Parallel& parallel;
  bool (*abortCheck)(void*);
  void* abortUser;
  bool abortedFlag = false;
  // This render's share of the buffer pool (counted among its renders from its
  // first pooled buffer on).
  hzbase::Recycler::User pooled;
};

// --- Buffer pool (HZCpuBackendPool.cpp) ---------------------------------------
// Frame-sized buffers (kPooledBytes and more) live in blocks that outlive one
// render: faulting a 4K float frame's fresh pages in costs more than a blur
// pass, so a released block goes to the next alloc of the same size. The pool
// holds at most the most one render held at once times the most renders seen
// running at once; when no render runs the blocks it holds are lent back to the
// system (reclaimable under memory pressure), blocks unused for kPoolIdleSeconds
// are unmapped at the next pool call, and releaseBufferPool unmaps them all.
// Contents of a block handed out again are undefined, as for any alloc.
inline constexpr size_t kPooledBytes = size_t{8} << 20;
inline constexpr double kPoolIdleSeconds = 2.0;

struct BufferPoolState {
  uint64_t held = 0;   // bytes in blocks waiting for reuse
  uint64_t bound = 0;  // what it may hold
  int blocks = 0;      // blocks waiting for reuse
  int renders = 0;     // renders holding pooled buffers now
};
BufferPoolState bufferPoolState();
// Unmaps every block waiting for reuse (the plug-in calls it at global
// setdown); blocks in use return to the pool when released.
void releaseBufferPool();
// Makes the pool before the backend being constructed, so that it outlives
// every backend, static ones included.
void poolOpen();
// The alloc path's side: a block of at least `bytes` for `render` (null when
// memory is short), and its return.
void* poolTake(CpuBackend& render, size_t bytes);
void poolGive(CpuBackend& render, void* mem, size_t bytes);

}  // namespace hz
