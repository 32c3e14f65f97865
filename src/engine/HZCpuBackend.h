// The compute frame: image buffers, the kernel parameter block, the kernel ids,
// the abstract backend and thread pool, and the CPU backend that runs kernels in
// bands of rows on a thread pool.
#pragma once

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
  uint32_t taps[96];  // per-kernel table inside the block
};

static_assert(sizeof(HZParams) == 138 * 4, "the block is 138 words");
static_assert(offsetof(HZParams, rowEnd) == 10 * 4 && offsetof(HZParams, spare) == 25 * 4);
static_assert(offsetof(HZParams, f0) == 26 * 4 && offsetof(HZParams, f6) == 32 * 4);
static_assert(offsetof(HZParams, f15) == 41 * 4 && offsetof(HZParams, taps) == 42 * 4);

// Flag bits of HZParams::flags shared by the basic kernels.
inline constexpr int32_t kFlagAccumulate = 0x01;
inline constexpr int32_t kFlagClampColour = 0x08;
inline constexpr int32_t kFlagSwapRB = 0x20;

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

// Clears the block, copies each given buffer's w/h/stride into its header
// words, sets rowEnd to the destination height (0 without one) and f6 to 1.
void initParams(HZParams& p, const Buf* dst, const Buf* src, const Buf* aux);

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
