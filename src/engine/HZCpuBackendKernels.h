// Private to the CPU backend module: the kernel function form, the band runner,
// the kernel declarations and the task runner shared by the launch runners.
#pragma once

#include <atomic>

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
HZ_KERNEL(hz_prefix_rows)
HZ_KERNEL(hz_lens_prep)
HZ_KERNEL(hz_lens_finish)
HZ_KERNEL(hz_down)
HZ_KERNEL(hz_up)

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

// The box runners' work (HZCpuBackendBox.cpp): a band of rows, or a range of
// adjacent columns, of one box launch.
namespace hz {
void boxRowsRange(const LaunchData& d, int first, int last);
void boxColsRange(const LaunchData& d, int first, int last);
}  // namespace hz

#undef HZ_KERNEL

// The explicit instantiation a family file writes (inside namespace hz) for each
// kernel it defines, so the kernel table can point at an inlined band.
#define HZ_BAND_INSTANCE(name)                                                        \
  template void band<hzk::name>(int, int, int, float4*, const float4*, const float4*, \
                                const float*, const HZParams&);
