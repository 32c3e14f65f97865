// The buffer pool behind the CPU backend's frame-sized allocations: reuse
// across renders, the bound on what it keeps, giving memory back, and renders
// on recycled memory from several threads at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "BlurSettings.h"
#include "EngineFixture.h"
#include "HZCpuBackend.h"
#include "HZEngine.h"
#include "TestPool.h"

using hz::Buf;
using hz::CpuBackend;

namespace {

// 1024 x 512 float RGBA is exactly the smallest pooled size.
constexpr int kW = 1024;
constexpr int kH = 512;
constexpr uint64_t kFrameBytes = uint64_t{kW} * kH * sizeof(hz::float4);
static_assert(kFrameBytes == hz::kPooledBytes);

class BufferPool : public ::testing::Test {
 protected:
  void SetUp() override { hz::releaseBufferPool(); }
  void TearDown() override { hz::releaseBufferPool(); }
  hztest::TestPool pool{4};
};

// A Gaussian of a w x h pattern, rendered into a copy the caller owns.
std::vector<hz::float4> gaussian(CpuBackend& be, int w, int h) {
  Buf src;
  if (!be.alloc(src, w, h)) return {};
  hztest::fill(src, [](int x, int y) {
    return hz::float4{float((x * 7 + y * 3) % 11), float(x % 5), float(y % 3), 1};
  });
  const hz::Rect r{0, 0, w, h};
  Buf out;
  std::string error;
  const bool ok = hz::render(be, hztest::gaussianSettings(4), hz::Geometry{},
                             hz::Source{&src, r, {}}, r, r, nullptr, r, out, &error);
  std::vector<hz::float4> pixels;
  if (ok) pixels.assign(out.data, out.data + static_cast<size_t>(out.stride) * out.h);
  be.release(src);
  be.release(out);
  return pixels;
}

bool samePixels(const std::vector<hz::float4>& a, const std::vector<hz::float4>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
}

}  // namespace

TEST_F(BufferPool, LaterRendersReuseFrameSizedBlocksButNotSmallOnes) {
  hz::float4* first = nullptr;
  {
    CpuBackend be(pool, nullptr, nullptr);
    Buf big, small;
    ASSERT_TRUE(be.alloc(big, kW, kH));
    ASSERT_TRUE(be.alloc(small, 64, 64));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big.data) % 64, 0u);
    EXPECT_EQ(hz::bufferPoolState().renders, 1);
    first = big.data;
    hztest::fillNaN(big);  // what a later render finds there is undefined
    be.release(big);
    be.release(small);
  }
  hz::BufferPoolState s = hz::bufferPoolState();
  EXPECT_EQ(s.renders, 0);
  EXPECT_EQ(s.blocks, 1);
  EXPECT_EQ(s.held, kFrameBytes);

  CpuBackend next(pool, nullptr, nullptr);
  Buf again;
  ASSERT_TRUE(next.alloc(again, kW, kH));
  EXPECT_EQ(again.data, first);
  EXPECT_EQ(hz::bufferPoolState().held, 0u);
  next.release(again);
}

TEST_F(BufferPool, RendersOnRecycledMemoryEqualRendersOnFreshMemory) {
  std::vector<hz::float4> fresh, recycled;
  {
    CpuBackend be(pool, nullptr, nullptr);
    fresh = gaussian(be, kW, kH);
  }
  ASSERT_FALSE(fresh.empty());
  ASSERT_GT(hz::bufferPoolState().blocks, 0);
  {
    // Poison what the pool holds, so any pixel the render reads before it
    // writes shows.
    CpuBackend be(pool, nullptr, nullptr);
    std::vector<Buf> held(static_cast<size_t>(hz::bufferPoolState().blocks));
    for (Buf& b : held) {
      ASSERT_TRUE(be.alloc(b, kW, kH));
      hztest::fillNaN(b);
    }
    for (Buf& b : held) be.release(b);
  }
  {
    CpuBackend be(pool, nullptr, nullptr);
    recycled = gaussian(be, kW, kH);
  }
  EXPECT_TRUE(samePixels(fresh, recycled));
}

TEST_F(BufferPool, HoldsAtMostOneRendersPeakPerConcurrentRender) {
  // One render holding two frames at once sets the bound to two frames.
  {
    CpuBackend be(pool, nullptr, nullptr);
    Buf a, b;
    ASSERT_TRUE(be.alloc(a, kW, kH));
    ASSERT_TRUE(be.alloc(b, kW, kH));
    be.release(a);
    be.release(b);
  }
  hz::BufferPoolState s = hz::bufferPoolState();
  EXPECT_EQ(s.bound, 2 * kFrameBytes);
  EXPECT_EQ(s.held, 2 * kFrameBytes);
  // A later render of another size adds its block and the oldest ones go.
  {
    CpuBackend be(pool, nullptr, nullptr);
    Buf c;
    ASSERT_TRUE(be.alloc(c, kW, 2 * kH));
    be.release(c);
  }
  s = hz::bufferPoolState();
  EXPECT_EQ(s.held, 2 * kFrameBytes);
  EXPECT_EQ(s.blocks, 1);
  // Two renders at once, each holding one frame: the bound is their sum.
  hz::releaseBufferPool();
  {
    CpuBackend one(pool, nullptr, nullptr), two(pool, nullptr, nullptr);
    Buf a, b;
    ASSERT_TRUE(one.alloc(a, kW, kH));
    ASSERT_TRUE(two.alloc(b, kW, kH));
    EXPECT_EQ(hz::bufferPoolState().renders, 2);
    one.release(a);
    two.release(b);
  }
  s = hz::bufferPoolState();
  EXPECT_EQ(s.bound, 2 * kFrameBytes);
  EXPECT_EQ(s.held, 2 * kFrameBytes);
}

TEST_F(BufferPool, GivesMemoryBackOnReleaseAndAfterIdleTime) {
  {
    CpuBackend be(pool, nullptr, nullptr);
    EXPECT_FALSE(gaussian(be, kW, kH).empty());
  }
  ASSERT_GT(hz::bufferPoolState().held, 0u);
  hz::releaseBufferPool();
  hz::BufferPoolState s = hz::bufferPoolState();
  EXPECT_EQ(s.held, 0u);
  EXPECT_EQ(s.blocks, 0);
  EXPECT_EQ(s.bound, 0u);  // with nothing running, the past renders are forgotten

  CpuBackend be(pool, nullptr, nullptr);
  Buf stale, other;
  ASSERT_TRUE(be.alloc(stale, kW, kH));
  be.release(stale);
  std::this_thread::sleep_for(std::chrono::duration<double>(hz::kPoolIdleSeconds + 0.1));
  ASSERT_TRUE(be.alloc(other, kW, 2 * kH));  // a pool call after the idle time
  EXPECT_EQ(hz::bufferPoolState().blocks, 0);
  be.release(other);
}

TEST_F(BufferPool, ConcurrentRendersShareThePoolAndMatchTheSerialRender) {
  std::vector<hz::float4> reference;
  {
    hztest::TestPool one(1);
    CpuBackend serial(one, nullptr, nullptr);
    reference = gaussian(serial, kW, kH);
  }
  ASSERT_FALSE(reference.empty());
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        CpuBackend be(pool, nullptr, nullptr);
        if (!samePixels(gaussian(be, kW, kH), reference)) mismatches[static_cast<size_t>(t)]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << t;
  const hz::BufferPoolState s = hz::bufferPoolState();
  EXPECT_EQ(s.renders, 0);
  EXPECT_LE(s.held, s.bound);
  EXPECT_GT(s.held, 0u);
}
