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

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
// Arguments of the tracked motion blur's velocity kernels: hz_flow_up, hz_mvel
// and hz_mvview (hz_flow_stats reads the header only). Offsets are the
// header's srcDx/srcDy.
struct VelocityArgs {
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
// hz_mblur (whose offset is the header's srcDx/srcDy).
struct MBlurArgs {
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
  CpuBackend(Parallel& pool, bool (*check)(void*), void* user)
      : parallel(pool), abortCheck(check), abortUser(user) {}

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
};

}  // namespace hz
