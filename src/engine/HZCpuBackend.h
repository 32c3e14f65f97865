// The compute frame: image buffers, the kernel parameter block, the kernel ids,
// the abstract backend and thread pool, and the CPU backend that runs kernels in
// bands of rows on a thread pool.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
  // This render's share of the buffer pool: pooled bytes it holds now and at most.
  uint64_t pooledLive = 0;
  uint64_t pooledPeak = 0;
  bool pooledRender = false;  // counted among the pool's running renders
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
// Called once a render that took pooled blocks ends.
void poolRenderEnded(CpuBackend& render);

}  // namespace hz
