// Sixteen frames of every blur type (the tracked blur included), at 8, 16 and
// 32 bits and two downsample factors, rendered at once through one loaded
// plug-in on sixteen host threads: each is byte for byte the frame rendered
// alone. Runs under ThreadSanitizer too (the concurrency label).
#include <memory>
#include <thread>

#include "MixedFrames.h"

namespace hzfault {
namespace {

TEST(Frames, SixteenMixedFramesAtOnceMatchOneAtATime) {
  std::vector<std::unique_ptr<hzhost::Host>> hosts(kKinds);
  for (int k = 0; k < kKinds; ++k) {
    hosts[k] = std::make_unique<hzhost::Host>();
    hosts[k]->config().threads = kFrames;
    configure(*hosts[k], kindOf(k));
  }
  std::vector<hzhost::RenderResult> alone(kFrames), together(kFrames);
  for (int t = 0; t < kFrames; ++t) alone[t] = hosts[t % kKinds]->render(frameOptions(t));
  std::vector<std::thread> threads;
  threads.reserve(kFrames);
  for (int t = 0; t < kFrames; ++t)
    threads.emplace_back([&, t] { together[t] = hosts[t % kKinds]->render(frameOptions(t)); });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kFrames; ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(alone[t].ok()) << alone[t].err;
    ASSERT_TRUE(together[t].ok()) << together[t].err;
    EXPECT_EQ(together[t].rect, alone[t].rect);
    EXPECT_TRUE(together[t].image.bytes == alone[t].image.bytes);
  }
  for (const auto& h : hosts) {
    EXPECT_TRUE(h->unreleased().empty()) << joined(h->unreleased());
    EXPECT_TRUE(h->violations().empty()) << joined(h->violations());
  }
}

}  // namespace
}  // namespace hzfault
