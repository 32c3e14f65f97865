// A cancel at every abort poll of a frame in turn, for every blur type and
// mode, whole and as a tile: always the cancel code, nothing left held, and
// an output that is untouched or whole, never half written.
#include "FaultRows.h"

namespace hzfault {
namespace {

class Cancel : public FaultTest {
 protected:
  // Cancels `request` at poll 1, 2, ... of a clean render's count; returns
  // how many polls were tried. On several threads a render may poll fewer
  // times than the clean one did: a cancel it never saw leaves it whole.
  int32_t cancelAtEveryPoll(const hzhost::Rect& request, bool samePolls) {
    RenderOptions o = optionsFor(request);
    host.faults() = hzhost::Faults{};
    const hzhost::RenderResult clean = host.render(o);
    EXPECT_TRUE(clean.ok()) << clean.err;
    const int32_t polls = clean.pre.abortPolls + clean.smart.abortPolls;
    EXPECT_GT(polls, 0);
    for (int32_t after = 0; after < polls; ++after) {
      SCOPED_TRACE(::testing::Message() << "cancel after " << after << " of " << polls);
      host.faults().cancelAfterPolls = after;
      const hzhost::RenderResult r = host.render(o);
      if (samePolls || r.err != PF_Err_NONE) {
        EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
      } else {
        EXPECT_TRUE(r.image.bytes == clean.image.bytes);
      }
      EXPECT_TRUE(r.pre.leftHeld.empty() && r.smart.leftHeld.empty())
          << joined(r.pre.leftHeld) << joined(r.smart.leftHeld);
      expectWholeOrUntouched(r, clean.image.bytes);
      if (::testing::Test::HasFailure()) break;
    }
    host.faults().cancelAfterPolls = -1;
    const hzhost::RenderResult again = host.render(o);
    EXPECT_TRUE(again.ok() && again.image.bytes == clean.image.bytes);
    return polls;
  }
};

TEST_P(Cancel, AtEveryPollOfAFrame) {
  start(1);  // one thread: every poll in the same order each time
  for (const Request& q : kRequests) {
    SCOPED_TRACE(q.name);
    const int32_t polls = cancelAtEveryPoll(q.rect, true);
    std::printf("[ figures  ] %s %s: cancelled at each of %d polls\n", GetParam().name, q.name,
                polls);
  }
}

// On several threads the polls interleave differently each time; each cancel
// still gives the cancel code and a frame never half written.
TEST_P(Cancel, AtEveryPollOfAFrameOnThreads) {
  start(4);
  cancelAtEveryPoll(kRequests[0].rect, false);
}

INSTANTIATE_TEST_SUITE_P(Rows, Cancel, ::testing::ValuesIn(faultRows()), rowName);

}  // namespace
}  // namespace hzfault
