// Running out of memory at any allocation the plug-in makes during a frame:
// its engine buffers (mmap), its standard containers (operator new) and the
// host's worlds (a checkout answering out of memory). Every one gives the
// out-of-memory code, leaves nothing held or mapped, and the next frame on
// the same instance renders as before.
#include <unistd.h>

#include "AllocFaults.h"
#include "FaultRows.h"

namespace hzfault {
namespace {

class Allocation : public FaultTest {
 protected:
  // Renders `request` with the k-th watched allocation failing, for every k
  // until a render makes no k-th allocation; returns how many were failed.
  int64_t failEachAllocation(const hzhost::Rect& request) {
    const RenderOptions o = optionsFor(request);
    const hzhost::RenderResult clean = host.render(o);
    EXPECT_TRUE(clean.ok()) << clean.err;
    int64_t failed = 0;
    for (int64_t k = 1;; ++k) {
      hzhost::RenderResult r;
      {
        allocfaults::Arm arm(k);
        r = host.render(o);
        if (!arm.failed()) break;
      }
      ++failed;
      SCOPED_TRACE(::testing::Message() << "allocation " << k);
      EXPECT_EQ(r.err, PF_Err_OUT_OF_MEMORY);
      EXPECT_TRUE(r.pre.leftHeld.empty() && r.smart.leftHeld.empty())
          << joined(r.pre.leftHeld) << joined(r.smart.leftHeld);
      expectWholeOrUntouched(r, clean.image.bytes);
      const hzhost::RenderResult again = host.render(o);
      EXPECT_TRUE(again.ok()) << again.err;
      EXPECT_TRUE(again.image.bytes == clean.image.bytes);
      if (::testing::Test::HasFailure()) break;
    }
    return failed;
  }

  // Sends global setdown: the plug-in gives its kept buffers back, so what the
  // module still has mapped is what a failed frame lost.
  void expectNothingMapped() {
    host.globalSetdown();
    EXPECT_EQ(allocfaults::mappedBytes(), mappedAtStart);
  }

  void SetUp() override {
    start(1);  // one thread: the k-th allocation is the same one every time
    ASSERT_TRUE(allocfaults::watch("Hazeloom.so"));
    mappedAtStart = allocfaults::mappedBytes();
  }

  int64_t mappedAtStart = 0;
};

TEST_P(Allocation, EveryAllocationOfAFrameMayFail) {
  for (const Request& q : kRequests) {
    SCOPED_TRACE(q.name);
    const int64_t failed = failEachAllocation(q.rect);
    EXPECT_GT(failed, 0);
    std::printf("[ figures  ] %s %s: %lld allocations failed in turn\n", GetParam().name, q.name,
                static_cast<long long>(failed));
  }
  expectNothingMapped();
}

INSTANTIATE_TEST_SUITE_P(Rows, Allocation, ::testing::ValuesIn(faultRows()), rowName);

// On several threads an allocation inside a kernel task fails on a host
// worker: the exception must not cross the host's callback (it ended the
// process), and the frame fails with the out-of-memory code.
class AllocationOnThreads : public Allocation {
 protected:
  void SetUp() override {
    start(4);
    ASSERT_TRUE(allocfaults::watch("Hazeloom.so"));
    mappedAtStart = allocfaults::mappedBytes();
  }
};

TEST_P(AllocationOnThreads, EveryAllocationOfAFrameMayFail) {
  EXPECT_GT(failEachAllocation(kRequests[0].rect), 0);
  expectNothingMapped();
}

INSTANTIATE_TEST_SUITE_P(Rows, AllocationOnThreads, ::testing::ValuesIn(faultRows()), rowName);

// A frame whose working memory is beyond what the machine has fails with the
// out-of-memory code before any large allocation, rather than by the system's
// out-of-memory killer halfway through. The input is a solid layer of 9e8
// pixels (one row in the host), handed over whole for a small request.
TEST(MemoryBound, FrameBeyondTheMachineFailsBeforeAllocating) {
  constexpr int kSide = 30000;
  constexpr double kBufferBytes = 16.0 * kSide * kSide;
  const double machine = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  if (3 * kBufferBytes <= machine) GTEST_SKIP() << "the machine could hold the frame";
  hzhost::Host host;
  host.config().wholeLayers = true;
  std::string error;
  ASSERT_TRUE(host.load(HZ_PLUGIN_MODULE, &error) && host.setup(&error)) << error;
  ASSERT_TRUE(allocfaults::watch("Hazeloom.so"));
  ASSERT_TRUE(host.setValue(kBlurType, popup(BlurType::Gaussian)));
  ASSERT_TRUE(host.setValue(kBlurriness, 5));
  const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
  ASSERT_TRUE(host.bindLayer(0, hzhost::LayerSource::solid(kSide, kSide, grey)));
  RenderOptions o;
  o.depth = 8;
  o.request = hzhost::Rect{100, 100, 116, 116};
  hzhost::RenderResult r;
  int64_t largest = 0;
  {
    allocfaults::Arm count(0);
    r = host.render(o);
    largest = count.largestMapping();
  }
  EXPECT_EQ(r.err, PF_Err_OUT_OF_MEMORY);
  EXPECT_LT(largest, int64_t{64} << 20) << "a buffer was mapped before the frame was refused";
  EXPECT_TRUE(host.unreleased().empty()) << joined(host.unreleased());
}

}  // namespace
}  // namespace hzfault
