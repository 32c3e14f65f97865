// The CPU backend: buffers, tables, task sizing, the abort protocol and real
// concurrency on a thread pool.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "HZCpuBackend.h"
#include "TestPool.h"

using hz::Buf;
using hz::CpuBackend;
using hz::float4;
using hz::HZParams;
using hz::KernelId;
using hz::Table;
using hztest::at;

namespace {

// Runs tasks serially and records how a launch was divided.
struct RecordingPool final : hz::Parallel {
  // With ok false, run() still records the task count but executes nothing and reports failure,
  // which imitates a pool that cannot start work. sizes has no lock, so use this pool from one
  // launching thread only.
  explicit RecordingPool(int t, bool ok = true) : count(t), result(ok) {}
  int threads() const override { return count; }
  bool run(int n, void* context, void (*task)(void*, int)) override {
    sizes.push_back(n);
    if (!result) return false;
    for (int i = 0; i < n; ++i) task(context, i);
    return true;
  }
  int count;
  bool result;
  std::vector<int> sizes;
};

// A host that asks to stop once it has been polled `after` times.
struct CancelAfter {
  explicit CancelAfter(int n) : after(n) {}
  // fetch_add returns the count before this poll, hence the + 1. With after = 3, polls 1 to 3 give
  // false and the fourth gives 3 + 1 > 3, true; later polls stay true. The counter is atomic
  // because pool threads may poll at the same time.
  static bool check(void* self) {
    auto* c = static_cast<CancelAfter*>(self);
    return c->polls.fetch_add(1) + 1 > c->after;
  }
  int after;
  std::atomic<int> polls{0};
};

HZParams copyParams(const Buf& dst, const Buf& src) {
  HZParams p;
  hz::initParams(p, &dst, &src, nullptr);
  return p;
}

}  // namespace

// Strides round the width up to a multiple of 4 pixels: 3 gives 4, 4 stays 4, 5 gives 8. The
// refused sizes are zero or negative, or too large: 32769 x 32768 is just over 2^30 pixels, and
// rounding INT_MAX up to a multiple of 4 would overflow an int.
TEST(Backend, AllocRejectsBadSizesAndLeavesBufferUntouched) {
  hztest::TestPool pool(2);
  CpuBackend be(pool, nullptr, nullptr);
  struct Case {
    int w, h;
    bool ok;
    int stride;
  } cases[] = {{3, 1, true, 4},          {4, 2, true, 4},        {5, 1, true, 8},
               {0, 5, false, 0},         {5, 0, false, 0},       {-1, 5, false, 0},
               {32769, 32768, false, 0}, {INT_MAX, 1, false, 0}, {INT_MAX, INT_MAX, false, 0}};
  for (const Case& c : cases) {
    float4 sentinel{};
    // The buffer starts as an unowned view of the sentinel with sizes no case asks for, so a
    // refused alloc that changed the pointer or width shows up. Since the view is not owned, a
    // successful alloc may overwrite it without a leak.
    Buf b{&sentinel, 7, 7, 8, false};
    EXPECT_EQ(be.alloc(b, c.w, c.h), c.ok) << c.w << "x" << c.h;
    if (c.ok) {
      EXPECT_NE(b.data, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data) % 16, 0u);
      EXPECT_EQ(b.w, c.w);
      EXPECT_EQ(b.h, c.h);
      EXPECT_EQ(b.stride, c.stride);
      EXPECT_TRUE(b.owned);
      // Release resets the fields as well as freeing the memory, so no stale pointer or size
      // remains in the buffer.
      be.release(b);
      EXPECT_EQ(b.data, nullptr);
      EXPECT_EQ(b.w, 0);
      EXPECT_EQ(b.stride, 0);
      EXPECT_FALSE(b.owned);
    } else {
      EXPECT_EQ(b.data, &sentinel);
      EXPECT_EQ(b.w, 7);
    }
  }
}

TEST(Backend, ReleaseFreesOnlyOwnedMemory) {
  hztest::TestPool pool(2);
  CpuBackend be(pool, nullptr, nullptr);
  // A default-constructed buffer holds no memory, and releasing it must be harmless.
  Buf empty;
  be.release(empty);
  float4 stack[4];
  Buf view{stack, 4, 1, 4, false};
  be.release(view);  // not owned: must not be freed (ASan would report it)
  EXPECT_EQ(view.data, nullptr);
}

TEST(Backend, UploadAndDownload) {
  hztest::TestPool pool(2);
  CpuBackend be(pool, nullptr, nullptr);
  Table t;
  // An empty table is valid: a null source with count 0 succeeds and still yields a non-null
  // pointer, which then has to be released like any other.
  ASSERT_TRUE(be.upload(t, nullptr, 0));
  EXPECT_NE(t.data, nullptr);
  EXPECT_EQ(t.count, 0u);
  be.release(t);
  EXPECT_EQ(t.data, nullptr);

  const float values[3] = {1.5f, -2.0f, 3.25f};
  ASSERT_TRUE(be.upload(t, values, 3));
  EXPECT_EQ(t.count, 3u);
  EXPECT_EQ(t.data[2], 3.25f);
  Table keep = t;
  // 2^62 floats of 4 bytes are 2^64 bytes, which wraps to 0 in a 64-bit size_t. The count must
  // therefore be checked before it is multiplied, and before the three-element source is read.
  EXPECT_FALSE(be.upload(t, values, size_t{1} << 62));
  EXPECT_EQ(t.data, keep.data);  // a failed upload leaves the table as it was
  be.release(t);

  Buf b;
  ASSERT_TRUE(be.alloc(b, 3, 2));
  hztest::fill(b, [](int x, int y) { return float4{float(x), float(y), 0, 1}; });
  // Download copies whole strides, so the destination needs height x stride x 4 floats: 2 x 4 x 4
  // = 32 for this 3 x 2 buffer. Sizing it by the width would give 24 and be overrun.
  std::vector<float> out(2 * 4 * 4, -1);
  EXPECT_FALSE(be.download(b, nullptr));
  EXPECT_FALSE(be.download(Buf{}, out.data()));
  ASSERT_TRUE(be.download(b, out.data()));
  EXPECT_EQ(out[(1 * 4 + 3) * 4 + 0], 3.0f);  // the row's padding pixel is copied too
  EXPECT_EQ(out[(1 * 4 + 3) * 4 + 1], 1.0f);
  be.release(b);
}

// The order of the checks matters to callers: an aborted backend fails before anything else, an
// empty area succeeds without work, and an unknown kernel id fails.
TEST(Backend, LaunchRejectsWhatItCannotRun) {
  RecordingPool pool(4);
  CpuBackend be(pool, nullptr, nullptr);
  Buf b;
  ASSERT_TRUE(be.alloc(b, 4, 4));
  HZParams p = copyParams(b, b);
  EXPECT_TRUE(be.launch(KernelId::Clear, &b, nullptr, nullptr, nullptr, p, 0, 4, 1.0));
  EXPECT_TRUE(be.launch(KernelId::Clear, &b, nullptr, nullptr, nullptr, p, 4, -1, 1.0));
  EXPECT_FALSE(be.launch(static_cast<KernelId>(34), &b, nullptr, nullptr, nullptr, p, 4, 4, 1.0));
  EXPECT_FALSE(be.launch(static_cast<KernelId>(-1), &b, nullptr, nullptr, nullptr, p, 4, 4, 1.0));
  // None of the four launches above may have reached the pool, neither the empty ones that succeed
  // nor the unknown ids that fail.
  EXPECT_TRUE(pool.sizes.empty());
  // Absent buffers reach the kernel as null pointers: nothing is written, nothing breaks.
  HZParams none;
  hz::initParams(none, nullptr, nullptr, nullptr);
  // Without a destination buffer the extent is set by hand, so that the kernel has 4 x 4 pixels to
  // visit and really meets the null pointers.
  none.dstW = none.dstH = none.rowEnd = 4;
  EXPECT_TRUE(be.launch(KernelId::Copy, nullptr, nullptr, nullptr, nullptr, none, 4, 4, 2.0));
  be.abortedFlag = true;
  EXPECT_FALSE(be.launch(KernelId::Clear, &b, nullptr, nullptr, nullptr, p, 4, 4, 1.0));
  // The same empty launch that succeeds on a running backend fails here, because the abort flag
  // takes precedence over the empty area.
  EXPECT_FALSE(be.launch(KernelId::Clear, &b, nullptr, nullptr, nullptr, p, 0, 0, 1.0));
  be.release(b);
}

// In the formula, T is the thread count, L the row limit from the cost and C the rows per task;
// the pool receives ceil(h / C) tasks. For 4 threads and 100 x 1000, C is 62, so 16 tasks cover
// 992 rows and a 17th takes the last 8.
TEST(Backend, GenericTaskSizing) {
  struct Case {
    int threads, w, h;
    double cost;
    int tasks;
  } cases[] = {
      // C = max(1, min(max(h / 4T, 1), trunc(max(min(65536 / (w * cost), h), 1))))
      {4, 100, 1000, 1.0, 17},   // C = min(62, 655) = 62
      {1, 100, 1000, 1.0, 4},    // one thread counts as 1: C = 250
      {0, 100, 1000, 1.0, 4},    // a pool reporting 0 threads too
      {4, 1000, 1000, 1.0, 17},  // L = 65, C = 62
      {4, 1000, 1000, 2.0, 32},  // L = 32, C = 32 -> ceil(1000/32)
      {4, 100000, 7, 1.0, 7},    // L = 0.65 -> 1 row per task
      {4, 8, 3, 0.25, 3},        // cost below 1 counts as 1; E/4T = 0 -> 1
      {16, 64, 4096, 1.0, 64},   // C = 64, L = 1024
  };
  for (const auto& c : cases) {
    RecordingPool pool(c.threads);
    CpuBackend be(pool, nullptr, nullptr);
    Buf b;
    ASSERT_TRUE(be.alloc(b, c.w, c.h));
    HZParams p;
    hz::initParams(p, &b, nullptr, nullptr);
    ASSERT_TRUE(be.launch(KernelId::Clear, &b, nullptr, nullptr, nullptr, p, c.w, c.h, c.cost));
    // One launch must make exactly one call to the pool. Checking each pixel afterwards proves
    // that the tasks together cover every row, including a short last task.
    ASSERT_EQ(pool.sizes.size(), 1u);
    EXPECT_EQ(pool.sizes[0], c.tasks) << c.threads << " " << c.w << "x" << c.h << " " << c.cost;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) ASSERT_TRUE(hztest::samePixel(at(b, x, y), float4{0, 0, 0, 0}));
    be.release(b);
  }
}

TEST(Backend, KernelNotInThisEngineFailsInsteadOfSucceeding) {
  RecordingPool pool(4);
  CpuBackend be(pool, nullptr, nullptr);
  Buf b;
  ASSERT_TRUE(be.alloc(b, 4, 4));
  HZParams p;
  hz::initParams(p, &b, &b, nullptr);
  // The tracked-motion kernels are not part of this engine yet.
  EXPECT_FALSE(be.launch(KernelId::MBlur, &b, &b, nullptr, nullptr, p, 4, 4, 1.0));
  // The refusal is reported by the return value alone. The abort flag stays clear, so a caller can
  // tell an unavailable kernel from a cancelled render, and the backend remains usable.
  EXPECT_FALSE(be.aborted());
  be.release(b);
}

TEST(Backend, PoolFailureFailsTheLaunchWithoutMarkingAbort) {
  RecordingPool pool(4, false);
  CpuBackend be(pool, nullptr, nullptr);
  Buf b;
  ASSERT_TRUE(be.alloc(b, 8, 8));
  HZParams p;
  hz::initParams(p, &b, nullptr, nullptr);
  // The pool's own false return has to come back through launch; ignoring it would report success
  // for a buffer nobody wrote.
  EXPECT_FALSE(be.launch(KernelId::Clear, &b, nullptr, nullptr, nullptr, p, 8, 8, 1.0));
  EXPECT_FALSE(be.aborted());
  be.release(b);
}

TEST(Backend, CancelDuringALaunchIsStickyAndLeavesLaterRowsUnwritten) {
  hztest::TestPool pool(1);  // one worker: tasks run in order, so the cut is predictable
  CancelAfter host(3);
  CpuBackend be(pool, &CancelAfter::check, &host);
  Buf b;
  ASSERT_TRUE(be.alloc(b, 4096, 64));  // 16 rows per task, 4 tasks; the fourth poll cancels
  // Clear writes zeros, so a NaN left afterwards marks a pixel that no task reached.
  hztest::fillNaN(b);
  HZParams p;
  hz::initParams(p, &b, nullptr, nullptr);
  EXPECT_FALSE(be.launch(KernelId::Clear, &b, nullptr, nullptr, nullptr, p, 4096, 64, 1.0));
  EXPECT_TRUE(be.aborted());
  EXPECT_TRUE(hztest::samePixel(at(b, 0, 0), float4{0, 0, 0, 0}));
  EXPECT_TRUE(std::isnan(at(b, 0, 63)[0]));  // the last task never ran
  // The count is taken after the cancelled launch. If the second launch polled the host again, the
  // number would grow and the comparison below would fail.
  const int polls = host.polls.load();
  EXPECT_FALSE(be.launch(KernelId::Clear, &b, nullptr, nullptr, nullptr, p, 4096, 64, 1.0));
  EXPECT_EQ(host.polls.load(), polls);  // an aborted backend asks nothing more
  be.release(b);
}

TEST(Backend, CancelOnAManyThreadPoolFailsTheLaunch) {
  hztest::TestPool pool(8);
  CancelAfter host(5);
  CpuBackend be(pool, &CancelAfter::check, &host);
  Buf b;
  ASSERT_TRUE(be.alloc(b, 2048, 512));
  hztest::fillNaN(b);
  HZParams p;
  hz::initParams(p, &b, nullptr, nullptr);
  // By the sizing rule, 8 threads give min(512 / 32, 65536 / 2048) = 16 rows per task, or 32
  // tasks. The host cancels from its sixth poll on, well before all of them are done. Which rows
  // stay unwritten depends on scheduling, so the test only asks that some do.
  EXPECT_FALSE(be.launch(KernelId::Clear, &b, nullptr, nullptr, nullptr, p, 2048, 512, 1.0));
  EXPECT_TRUE(be.aborted());
  int unwritten = 0;
  for (int y = 0; y < 512; ++y) unwritten += std::isnan(at(b, 0, y)[0]);
  EXPECT_GT(unwritten, 0);
  be.release(b);
}

// The division into tasks must not show in the pixels. Under the rule in GenericTaskSizing, 613 x
// 419 at cost 2 gives 53 rows per task and 8 tasks for one thread, but 13 rows and 33 tasks for
// eight.
TEST(Backend, BandedResultEqualsOneTaskResult) {
  const int w = 613, h = 419;
  hztest::TestPool one(1), many(8);
  CpuBackend a(one, nullptr, nullptr), b(many, nullptr, nullptr);
  Buf src, outA, outB;
  ASSERT_TRUE(a.alloc(src, w, h));
  hztest::fill(src, [](int x, int y) {
    return float4{x * 0.5f, y * 0.25f, float((x * y) % 7), (x % 3) * 0.5f};
  });
  ASSERT_TRUE(a.alloc(outA, w, h));
  ASSERT_TRUE(b.alloc(outB, w, h));
  HZParams p;
  hz::initParams(p, &outA, &src, nullptr);
  // With an offset, a destination row no longer matches the source row of the same number, so
  // errors in how a band computes its position would become visible at the band borders.
  hz::ConvertArgs::setOffset(p, 3, -2);
  ASSERT_TRUE(a.launch(KernelId::Import, &outA, &src, nullptr, nullptr, p, w, h, 2.0));
  // The parameters were built from outA but serve outB too, which works because both have the same
  // width, height and therefore stride. The source allocated by one backend is likewise readable
  // by the other.
  ASSERT_TRUE(b.launch(KernelId::Import, &outB, &src, nullptr, nullptr, p, w, h, 2.0));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_TRUE(hztest::samePixel(at(outA, x, y), at(outB, x, y)));
  a.release(src);
  a.release(outA);
  b.release(outB);
}

TEST(Backend, ConcurrentLaunchesFromManyThreadsOnOnePool) {
  hztest::TestPool pool(8);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread has its own backend and buffers, so the pool is the only engine object they
      // share. The thread number t goes into the red channel, which exposes pixels that land in
      // another thread's buffer.
      CpuBackend be(pool, nullptr, nullptr);
      Buf src, dst;
      if (!be.alloc(src, 300, 200) || !be.alloc(dst, 300, 200)) {
        failures++;
        return;
      }
      hztest::fill(src, [t](int x, int y) { return float4{float(t), float(x), float(y), 1}; });
      for (int round = 0; round < 20; ++round) {
        HZParams p;
        hz::initParams(p, &dst, &src, nullptr);
        hz::CopyArgs::setGain(p, 2.0f);
        if (!be.launch(KernelId::Copy, &dst, &src, nullptr, nullptr, p, 300, 200, 2.0)) failures++;
        // Steps of 37 and 41 sample 6 x 8 = 48 pixels per round. The gain of 2 applies to all four
        // channels, so the source (t, x, y, 1) must arrive as (2t, 2x, 2y, 2).
        for (int y = 0; y < 200; y += 37)
          for (int x = 0; x < 300; x += 41)
            if (!hztest::samePixel(at(dst, x, y), float4{2.0f * t, 2.0f * x, 2.0f * y, 2}))
              failures++;
      }
      be.release(src);
      be.release(dst);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 20 rounds make 160 launches, and each must have gone through the shared pool.
  // The count is read after the joins, when no launch is still running.
  EXPECT_GE(pool.runs(), 160);
}
