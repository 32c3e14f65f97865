// CpuBackend: buffers (frame-sized ones from the pool), and launches cut into
// tasks for a Parallel.
#include "HZCpuBackend.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "HZCpuBackendKernels.h"

namespace hz {

namespace {

// One kernel table entry: the band runner of a KernelId.
struct KernelEntry {
  // The defaults match no kernel. Should the table list fewer entries than kKernelCount, the
  // array's tail takes these values and fails inIdOrder at compile time.
  KernelId id = static_cast<KernelId>(-1);
  BandFn band = nullptr;
};

// Every KernelId once, in id order; the check below rejects a missing, extra or
// misplaced entry at compile time.
constexpr std::array<KernelEntry, kKernelCount> kKernelTable = {{
    {KernelId::Clear, &band<hzk::hz_clear>},
    {KernelId::Copy, &band<hzk::hz_copy>},
    {KernelId::Import, &band<hzk::hz_import>},
    {KernelId::Export, &band<hzk::hz_export>},
    {KernelId::BoxRows, &band<hzk::hz_box_rows>},
    {KernelId::BoxCols, &band<hzk::hz_box_cols>},
    {KernelId::ConvRows, &band<hzk::hz_conv_rows>},
    {KernelId::ConvCols, &band<hzk::hz_conv_cols>},
    {KernelId::Group, &groupBand},  // rows tap by tap, the per-pixel kernel's sums
    {KernelId::PrefixRows, &band<hzk::hz_prefix_rows>},
    {KernelId::LensGather, &band<hzk::hz_lens_gather>},
    {KernelId::LensPrep, &band<hzk::hz_lens_prep>},
    {KernelId::LensFinish, &band<hzk::hz_lens_finish>},
    {KernelId::LensRadius, &band<hzk::hz_lens_radius>},
    {KernelId::Down, &band<hzk::hz_down>},
    {KernelId::Up, &band<hzk::hz_up>},
    {KernelId::VecScalar, &band<hzk::hz_vec_scalar>},
    {KernelId::Vector, &band<hzk::hz_vector>},
    {KernelId::Feat, &band<hzk::hz_feat>},
    {KernelId::Half, &band<hzk::hz_half>},
    {KernelId::Tmpl, &band<hzk::hz_tmpl>},
    {KernelId::PatchInit, &band<hzk::hz_patch_init>},
    {KernelId::PatchSearch, &band<hzk::hz_patch_search>},
    {KernelId::Densify, &band<hzk::hz_densify>},
    {KernelId::FlowRefine, &band<hzk::hz_flow_refine>},
    {KernelId::FlowUp, &band<hzk::hz_flow_up>},
    {KernelId::FlowStats, &band<hzk::hz_flow_stats>},
    {KernelId::Mvel, &band<hzk::hz_mvel>},
    {KernelId::TileMax, &band<hzk::hz_tilemax>},
    {KernelId::NeighborMax, &band<hzk::hz_neighbormax>},
    {KernelId::MBlur, &band<hzk::hz_mblur>},
    {KernelId::MvView, &band<hzk::hz_mvview>},
    {KernelId::FlowWarp, &band<hzk::hz_flow_warp>},
    {KernelId::FlowEdges, &band<hzk::hz_flow_edges>},
}};

// launch indexes the table with the id itself and never searches it, so two swapped entries would
// silently run the wrong kernel. A null runner is rejected here too, which lets launch call the
// entry without a test.
constexpr bool inIdOrder(const std::array<KernelEntry, kKernelCount>& table) {
  for (int i = 0; i < kKernelCount; ++i)
    if (static_cast<int>(table[i].id) != i || !table[i].band) return false;
  return true;
}
static_assert(inIdOrder(kKernelTable),
              "kKernelTable lists every KernelId once, in id order, each with its runner");

// Work of the special runners.
constexpr RangeFn kCopyRange = &copyRowsRange;
// The kernels with a special runner keep their entry in kKernelTable as well: launch falls back to
// it when the buffers or the mode do not suit the special runner.
constexpr RangeFn kBoxRowsRange = &boxRowsRange;
constexpr RangeFn kBoxColsRange = &boxColsRange;
constexpr RangeFn kGroupRange = &groupRowsRange;
constexpr RangeFn kGroupTurnRange = &groupTurnRange;
constexpr RangeFn kLensRange = &lensRange;

bool hasData(const Buf* b) {
  return b && b->data;
}

// Rows per task: about four tasks per thread, never more than the cap L.
int64_t rowsPerTask(int64_t extent, int threads, int64_t cap) {
  // With 1080 rows, 8 threads and a cap of 34, 1080 / 32 gives 33 rows. With 4 threads, 1080 / 16
  // gives 67 and the cap cuts it to 34. The result is at least 1 even for an empty extent, so
  // taskCount can divide by it.
  return std::max<int64_t>(1, std::min(std::max<int64_t>(extent / (4 * int64_t{threads}), 1), cap));
}

int64_t taskCount(int64_t extent, int64_t size) {
  // Rounds up so that the remainder gets a task of its own: 1080 rows in tasks of 33 make 33
  // tasks, the last one short.
  return extent <= 0 ? 0 : (extent + size - 1) / size;
}

// Runs one special runner (a RangeFn over a partition of its extent); a runner
// whose kernel is not built fails the launch.
bool runSpecial(CpuBackend& be, RangeFn range, const LaunchData& d, int64_t extent, int64_t chunk) {
  if (!range) return false;
  const int64_t n = taskCount(extent, chunk);
  // An empty extent counts as a completed launch, not as a failure.
  if (n <= 0) return true;
  std::atomic<bool> marker{false};
  auto body = [&](int i) {
    // The product is 64-bit because chunk is. The last task is cut at the extent: with 1080 rows
    // in chunks of 33, task 32 covers 1056 to 1080.
    const int64_t first = i * chunk;
    range(d, static_cast<int>(first), static_cast<int>(std::min(first + chunk, extent)));
  };
  const bool ran =
      runTasks(be.parallel, be.abortCheck, be.abortUser, static_cast<int>(n), body, &marker);
  // A set marker becomes the backend's sticky abort, after which launch refuses further work. A
  // run that fails without the marker returns false but leaves the flag alone.
  if (marker.load()) be.abortedFlag = true;
  return ran && !marker.load();
}

}  // namespace

void initParams(HZParams& p, const Buf* dst, const Buf* src, const Buf* aux) {
  // Wipes the argument words too, so the setters of the argument views have to run after this
  // call. A buffer not given leaves its three header words at zero.
  std::memset(&p, 0, sizeof p);
  if (dst) {
    p.dstW = dst->w;
    p.dstH = dst->h;
    p.dstStride = dst->stride;
  }
  if (src) {
    p.srcW = src->w;
    p.srcH = src->h;
    p.srcStride = src->stride;
  }
  if (aux) {
    p.auxW = aux->w;
    p.auxH = aux->h;
    p.auxStride = aux->stride;
  }
  p.rowOffset = 0;
  p.rowEnd = p.dstH;
  // This is the word GainArgs reads, so a copy or import that sets no gain multiplies by 1, not by
  // 0. Other views use the same word for a scale or a limit and overwrite it.
  p.f6 = 1.0f;
}

bool CpuBackend::alloc(Buf& b, int w, int h) {
  // Checked before any size is computed: at most 2^30 pixels of 16 bytes keeps the byte count
  // within 2^34.
  if (!bufferFits(w, h)) return false;
  // Rounds the width up to a multiple of 4, so 1921 pixels get a stride of 1924.
  const int64_t stride = (int64_t{w} + 3) / 4 * 4;
  const size_t bytes = static_cast<size_t>(stride * h) * sizeof(float4);
  // Rows are multiples of 4 pixels, so bytes is a multiple of the 64-byte alignment.
  void* mem = bytes >= kPooledBytes ? poolTake(*this, bytes) : std::aligned_alloc(64, bytes);
  if (!mem) return false;
  // Written only on success, so a failed call leaves b as it was. The old contents are
  // overwritten, not freed: release a buffer that owns memory before reusing it here.
  b = Buf{static_cast<float4*>(mem), w, h, static_cast<int32_t>(stride), true};
  return true;
}

void CpuBackend::release(Buf& b) {
  if (b.data && b.owned) {
    // Recomputes the size alloc used, and with it the choice between pool and heap. The stride and
    // height of an owned buffer must therefore stay unchanged until its release, or the block goes
    // back to the wrong place.
    const size_t bytes = static_cast<size_t>(b.stride) * static_cast<size_t>(b.h) * sizeof(float4);
    if (bytes >= kPooledBytes) {
      poolGive(*this, b.data, bytes);
    } else {
      std::free(b.data);
    }
  }
  // The reset makes a second release do nothing. A view that owns no memory is merely forgotten.
  b = Buf{};
}

// The thread pool and the user pointer are borrowed, so both must outlive the backend.
CpuBackend::CpuBackend(Parallel& pool, bool (*check)(void*), void* user)
    : parallel(pool), abortCheck(check), abortUser(user) {
  poolOpen();
}

CpuBackend::~CpuBackend() = default;

bool CpuBackend::upload(Table& t, const float* values, size_t count) {
  // Below 2^62 floats the byte count cannot wrap a 64-bit size_t.
  if (count >= (size_t{1} << 62) || (count > 0 && !values)) return false;
  // Asks for at least one float, since malloc(0) may return null and an empty table would then
  // look like a failed allocation.
  auto* mem = static_cast<float*>(std::malloc(std::max<size_t>(count, 1) * sizeof(float)));
  if (!mem) return false;
  if (count > 0) std::memcpy(mem, values, count * sizeof(float));
  t = Table{mem, count};
  return true;
}

void CpuBackend::release(Table& t) {
  // Table has no ownership mark, so only tables filled by upload may come here, never one that
  // views a buffer's pixels.
  std::free(t.data);
  t = Table{};
}

bool CpuBackend::download(const Buf& b, float* out) {
  if (!b.data || !out) return false;
  // out needs room for h * stride * 4 floats, not h * w * 4: a 1921 x 1080 buffer takes 1924 *
  // 1080 * 4.
  std::memcpy(out, b.data, static_cast<size_t>(b.h) * b.stride * sizeof(float4));
  return true;
}

// Tries the special runners first, each under its own conditions, and otherwise cuts the h rows
// into bands for the kernel's table entry.
bool CpuBackend::launch(KernelId id, Buf* dst, const Buf* src, const Buf* aux, const Table* table,
                        HZParams& p, int w, int h, double cost) {
  if (abortedFlag) return false;
  if (w < 1 || h < 1) return true;
  // The unsigned cast turns a negative id into a huge index, so one comparison rejects both ends.
  const auto index = static_cast<uint32_t>(id);
  if (index >= static_cast<uint32_t>(kKernelCount)) return false;
  p.rowOffset = 0;
  int threads = parallel.threads();
  // Keeps the divisor 4 * threads positive in the task sizes below.
  if (threads < 2) threads = 1;
  const LaunchData d{dst ? dst->data : nullptr,
                     src ? src->data : nullptr,
                     aux ? aux->data : nullptr,
                     table ? table->data : nullptr,
                     &p,
                     w,
                     h};
  const bool images = hasData(dst) && hasData(src);
  // The special runners are handed only rows inside the destination, the launch grid and rowEnd,
  // so a rowEnd of 0 means no tasks and success.
  const int64_t rowsExtent = std::min({int64_t{p.dstH}, int64_t{p.rowEnd}, int64_t{h}});
  const int64_t sampleWidth = std::max<int64_t>(p.dstW, 1);

  if (id == KernelId::Copy && hasData(dst)) {
    // Limits a task to about 65536 pixels: 34 rows at a width of 1920.
    const int64_t cap = std::max<int64_t>(65536 / sampleWidth, 1);
    return runSpecial(*this, kCopyRange, d, rowsExtent, rowsPerTask(rowsExtent, threads, cap));
  }
  if (id == KernelId::BoxRows && images) {
    const int64_t cap = std::max<int64_t>(65536 / sampleWidth, 1);
    return runSpecial(*this, kBoxRowsRange, d, rowsExtent, rowsPerTask(rowsExtent, threads, cap));
  }
  if (id == KernelId::BoxCols && images) {
    // The column pass is split across the width, into strips of 8 to 64 columns: 1920 columns on 8
    // threads give strips of 60.
    const int64_t extent = std::min<int64_t>(p.dstW, w);
    const int64_t cols =
        std::min<int64_t>(std::max<int64_t>(extent / (4 * int64_t{threads}), 8), 64);
    return runSpecial(*this, kBoxColsRange, d, extent, cols);
  }
  if (id == KernelId::Group && images && GroupArgs::mode(p) == GroupMode::Shift) {
    const int64_t work = int64_t{p.dstW} * std::max<int64_t>(GroupArgs::count(p), 1) * 4;
    // More taps make shorter tasks: at a width of 1920, 8 taps allow 4 rows and 32 taps only 1.
    // The inner max avoids dividing by zero for an empty destination.
    const int64_t cap = std::max<int64_t>(262144 / std::max<int64_t>(work, 1), 1);
    return runSpecial(*this, kGroupRange, d, rowsExtent, rowsPerTask(rowsExtent, threads, cap));
  }
  // Rotate and Scale: bands of rows that reuse their source patches.
  if (id == KernelId::Group && images)
    return runSpecial(*this, kGroupTurnRange, d, rowsExtent,
                      rowsPerTask(rowsExtent, threads, kGroupBandRows));
  if (id == KernelId::LensGather && table && table->data && images &&
      LensGatherArgs::mode(p) == LensGatherArgs::Spans) {
    // The count is not clamped here; a zero or negative product is raised to 1 before the division
    // below.
    const int64_t work = int64_t{p.dstW} * LensGatherArgs::count(p) * 4;
    const int64_t cap = std::max<int64_t>(262144 / std::max<int64_t>(work, 1), 1);
    return runSpecial(*this, kLensRange, d, rowsExtent, rowsPerTask(rowsExtent, threads, cap));
  }

  const BandFn bandFn = kKernelTable[index].band;
  // A row weighs w * cost; a non-finite cost hint weighs like a plain pass.
  const double weight = std::isfinite(cost) ? std::max(cost, 1.0) : 1.0;
  // A width of 1920 with cost 4 gives 65536 / 7680, so 8 rows. Bounding the result to 1 ... h also
  // keeps the cast to an integer in range.
  const double capRows = std::max(std::min(65536.0 / (w * weight), static_cast<double>(h)), 1.0);
  const int64_t rows = rowsPerTask(h, threads, static_cast<int64_t>(capRows));
  std::atomic<bool> marker{false};
  auto body = [&](int i) {
    const int64_t y0 = i * rows;
    const int64_t y1 = std::min<int64_t>(y0 + rows, h);
    if (y0 < y1)
      bandFn(w, static_cast<int>(y0), static_cast<int>(y1), d.dst, d.src, d.aux, d.table, p);
  };
  if (!runTasks(parallel, abortCheck, abortUser, static_cast<int>(taskCount(h, rows)), body,
                &marker))
    return false;
  if (marker.load()) {
    abortedFlag = true;
    return false;
  }
  return true;
}

}  // namespace hz
