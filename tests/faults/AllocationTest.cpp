// Running out of memory at any allocation the plug-in makes during a frame:
// its engine buffers (mmap), its standard containers (operator new) and the
// host's worlds (a checkout answering out of memory). Every one gives the
// out-of-memory code, leaves nothing held or mapped, and the next frame on
// the same instance renders as before.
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

}  // namespace
}  // namespace hzfault
