// Private to the CPU backend module: the kernel function form, the band runner,
// the kernel declarations and the task runner shared by the launch runners.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "HZCpuBackend.h"

namespace hz {

using KernelFn = void (*)(int x, int y, float4* dst, const float4* src, const float4* aux,
                          const float* table, const HZParams& p);
using BandFn = void (*)(int w, int y0, int y1, float4* dst, const float4* src, const float4* aux,
                        const float* table, const HZParams& p);

// Calls the kernel for every grid point of rows [y0, y1), rows outermost, each in
// increasing order; a template so the kernel inlines into the loop.
template <KernelFn kernel>
void band(int w, int y0, int y1, float4* dst, const float4* src, const float4* aux,
          const float* table, const HZParams& p) {
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < w; ++x) kernel(x, y, dst, src, aux, table, p);
}

// Destinations of at least this size are written past the caches: they cannot
// stay cached for the next pass anyway, and a streamed store needs no read of
// the line it fills.
inline constexpr int64_t kStreamBytes = int64_t{16} << 20;
inline bool streamedDst(const HZParams& p) {
  return int64_t{p.dstH} * p.dstStride * int64_t{sizeof(float4)} >= kStreamBytes;
}
template <bool kStream>
inline void storePixel(float4* d, const float4& v) {
#if defined(__SSE2__)
  if (kStream) {
    _mm_stream_ps(d->c, _mm_load_ps(v.c));
    return;
  }
#endif
  *d = v;
}
// Streamed stores are weakly ordered: fence them before the task reports done.
template <bool kStream>
inline void storeFence() {
#if defined(__SSE2__)
  if (kStream) _mm_sfence();
#endif
}

// Source and auxiliary fetches: the stored pixel inside the buffer, transparent
// black outside it (or when the launch passed no buffer).
inline float4 fetchSrc(const float4* src, const HZParams& p, int sx, int sy) {
  if (!src || sx < 0 || sy < 0 || sx >= p.srcW || sy >= p.srcH) return float4{0, 0, 0, 0};
  return src[static_cast<ptrdiff_t>(sy) * p.srcStride + sx];
}
inline float4 fetchAux(const float4* aux, const HZParams& p, int ax, int ay) {
  if (!aux || ax < 0 || ay < 0 || ax >= p.auxW || ay >= p.auxH) return float4{0, 0, 0, 0};
  return aux[static_cast<ptrdiff_t>(ay) * p.auxStride + ax];
}

// The destination pixel of grid point (x, y), or null when the common rules say
// it is not written (beyond dstW, rowEnd or dstH).
inline float4* dstPixel(float4* dst, const HZParams& p, int x, int y) {
  const int r = y + p.rowOffset;
  if (!dst || x >= p.dstW || r >= p.rowEnd || r >= p.dstH || x < 0 || r < 0) return nullptr;
  return dst + static_cast<ptrdiff_t>(r) * p.dstStride + x;
}

// One buffer as the kernels read it.
struct Plane {
  const float4* data;
  int w;
  int h;
  int stride;
  const float4& at(int x, int y) const { return data[static_cast<ptrdiff_t>(y) * stride + x]; }
};

inline Plane srcPlane(const float4* src, const HZParams& p) {
  return Plane{src, p.srcW, p.srcH, p.srcStride};
}
inline Plane auxPlane(const float4* aux, const HZParams& p) {
  return Plane{aux, p.auxW, p.auxH, p.auxStride};
}
inline bool usable(const Plane& b) {
  return b.data && b.w > 0 && b.h > 0;
}

// Clamped bilinear sample at (px, py): the position is clamped into the buffer
// (a negative or NaN coordinate becomes 0), then the four pixels around it are
// interpolated. The buffer must be usable.
inline float4 sampleClamped(const Plane& b, float px, float py) {
  const float maxX = static_cast<float>(b.w - 1), maxY = static_cast<float>(b.h - 1);
  if (px >= 0 && py >= 0 && px < maxX && py < maxY) {
    // Inside: no clamp applies, the four pixels are read directly.
    const int i = static_cast<int>(px), j = static_cast<int>(py);
    const float fx = px - static_cast<float>(i), fy = py - static_cast<float>(j);
    const float4* r0 = b.data + static_cast<ptrdiff_t>(j) * b.stride + i;
    const float4* r1 = r0 + b.stride;
    return (1 - fy) * ((1 - fx) * r0[0] + fx * r0[1]) + fy * ((1 - fx) * r1[0] + fx * r1[1]);
  }
  px = px > 0 ? (px < maxX ? px : maxX) : 0;
  py = py > 0 ? (py < maxY ? py : maxY) : 0;
  const int i = static_cast<int>(px), j = static_cast<int>(py);
  const int i1 = std::min(i + 1, b.w - 1), j1 = std::min(j + 1, b.h - 1);
  const float fx = px - static_cast<float>(i), fy = py - static_cast<float>(j);
  const float4* r0 = b.data + static_cast<ptrdiff_t>(j) * b.stride;
  const float4* r1 = b.data + static_cast<ptrdiff_t>(j1) * b.stride;
  return (1 - fy) * ((1 - fx) * r0[i] + fx * r0[i1]) + fy * ((1 - fx) * r1[i] + fx * r1[i1]);
}

// Everything a task of one launch needs to find its data.
struct LaunchData {
  float4* dst;
  const float4* src;
  const float4* aux;
  const float* table;
  const HZParams* p;
  int w;
  int h;
};

// Work of a special runner over its part [first, last) of the extent (rows, or
// columns for the box-columns runner). Defined beside the kernel it serves.
using RangeFn = void (*)(const LaunchData& d, int first, int last);

// Hands n tasks to the pool; each first runs the abort protocol against the
// shared marker, then body(i). Returns what the pool returned.
template <class Body>
bool runTasks(Parallel& parallel, bool (*abortCheck)(void*), void* abortUser, int n, Body& body,
              std::atomic<bool>* aborted) {
  struct Context {
    Body* body;
    bool (*check)(void*);
    void* user;
    std::atomic<bool>* marker;
  } ctx{&body, abortCheck, abortUser, aborted};
  auto task = [](void* c, int i) {
    auto* x = static_cast<Context*>(c);
    if (x->marker->load(std::memory_order_relaxed)) return;
    if (x->check && x->check(x->user)) {
      x->marker->exchange(true);
      return;
    }
    (*x->body)(i);
  };
  return parallel.run(n, &ctx, task);
}

}  // namespace hz

// Kernel declarations and the band instantiations their family files provide.
// A kernel is listed here once its family file defines it.
#define HZ_KERNEL(name)                                                                      \
  namespace hzk {                                                                            \
  void name(int x, int y, hz::float4* dst, const hz::float4* src, const hz::float4* aux,     \
            const float* table, const hz::HZParams& p);                                      \
  }                                                                                          \
  namespace hz {                                                                             \
  extern template void band<hzk::name>(int, int, int, float4*, const float4*, const float4*, \
                                       const float*, const HZParams&);                       \
  }

HZ_KERNEL(hz_clear)
HZ_KERNEL(hz_copy)
HZ_KERNEL(hz_import)
HZ_KERNEL(hz_export)
HZ_KERNEL(hz_box_rows)
HZ_KERNEL(hz_box_cols)
HZ_KERNEL(hz_conv_rows)
HZ_KERNEL(hz_conv_cols)
HZ_KERNEL(hz_group)
HZ_KERNEL(hz_prefix_rows)
HZ_KERNEL(hz_lens_gather)
HZ_KERNEL(hz_lens_prep)
HZ_KERNEL(hz_lens_finish)
HZ_KERNEL(hz_lens_radius)
HZ_KERNEL(hz_down)
HZ_KERNEL(hz_up)
HZ_KERNEL(hz_vec_scalar)
HZ_KERNEL(hz_vector)
HZ_KERNEL(hz_feat)
HZ_KERNEL(hz_half)
HZ_KERNEL(hz_tmpl)
HZ_KERNEL(hz_patch_init)
HZ_KERNEL(hz_patch_search)
HZ_KERNEL(hz_densify)
HZ_KERNEL(hz_flow_refine)
HZ_KERNEL(hz_flow_warp)
HZ_KERNEL(hz_flow_edges)
HZ_KERNEL(hz_flow_up)
HZ_KERNEL(hz_flow_stats)
HZ_KERNEL(hz_mvel)
HZ_KERNEL(hz_tilemax)
HZ_KERNEL(hz_neighbormax)
HZ_KERNEL(hz_mblur)
HZ_KERNEL(hz_mvview)

// Interfaces of the kernel files beyond the kernels themselves.
namespace hzk {
// One box line segment with the full edge rules (HZCpuBackendBox.cpp): sample i
// is src[srcOffset + i * srcStep] for 0 <= i < length; outputs begin ... end - 1
// go to dst[dstOffset + k * dstStep]; [lo, hi) is the window.
void hz_box_run(hz::float4* dst, const hz::float4* src, long long dstOffset, long long dstStep,
                long long srcOffset, long long srcStep, int length, int begin, int end, int radius,
                float frac, int mode, int lo, int hi);
// The four transfer tables (HZCpuBackendLight.cpp), built once on first use:
// decode 2.2, decode sRGB, encode 2.2, encode sRGB, 4097 entries each.
const float* hz_curves();
}  // namespace hzk

// The copy runner's work (HZCpuBackendBasic.cpp): a band of rows of one copy,
// the values of hz_copy with each row's run of source pixels moved at once.
namespace hz {
void copyRowsRange(const LaunchData& d, int first, int last);
}  // namespace hz

// The box runners' work (HZCpuBackendBox.cpp): a band of rows, or a range of
// adjacent columns, of one box launch.
namespace hz {
void boxRowsRange(const LaunchData& d, int first, int last);
void boxColsRange(const LaunchData& d, int first, int last);
}  // namespace hz

// The group runner's work (HZCpuBackendGroup.cpp): a band of rows of one Shift
// pass, each row's taps fixed once. And hz_group's band for the other passes:
// rows computed tap by tap in tiles of columns, equal to the per-pixel kernel,
// which the Rotate and Scale runner gives bands of kGroupBandRows rows.
namespace hz {
inline constexpr int64_t kGroupBandRows = 16;
void groupRowsRange(const LaunchData& d, int first, int last);
void groupTurnRange(const LaunchData& d, int first, int last);
void groupBand(int w, int y0, int y1, float4* dst, const float4* src, const float4* aux,
               const float* table, const HZParams& p);
}  // namespace hz

// The lens runner's work (HZCpuBackendGather.cpp): a band of rows of one
// fixed-iris gather.
namespace hz {
void lensRange(const LaunchData& d, int first, int last);
}  // namespace hz

#undef HZ_KERNEL

// The explicit instantiation a family file writes (inside namespace hz) for each
// kernel it defines, so the kernel table can point at an inlined band.
#define HZ_BAND_INSTANCE(name)                                                        \
  template void band<hzk::name>(int, int, int, float4*, const float4*, const float4*, \
                                const float*, const HZParams&);
