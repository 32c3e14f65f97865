// A thousand frames of every blur type through one loaded plug-in: the
// memory the process holds stops growing once the pools have filled (by frame
// 100): nothing is kept per frame.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "MixedFrames.h"
#include "SanitizerBuild.h"

namespace hzfault {
namespace {

// Resident memory of this process, in bytes.
int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(LongRun, ThousandMixedFramesKeepResidentMemoryFlat) {
  constexpr int kTotal = 1000, kSettled = 100;
  constexpr double kGrowthAllowed = 0.05;
  std::vector<std::unique_ptr<hzhost::Host>> hosts(kKinds);
  for (int k = 0; k < kKinds; ++k) {
    hosts[k] = std::make_unique<hzhost::Host>();
    hosts[k]->config().threads = 4;
    configure(*hosts[k], kindOf(k));
  }
  int64_t settled = 0, most = 0;
  for (int n = 1; n <= kTotal; ++n) {
    const int t = n % kFrames;
    const hzhost::RenderResult r = hosts[n % kKinds]->render(frameOptions(t));
    ASSERT_TRUE(r.ok()) << "frame " << n << ": " << r.err;
    if (n == kSettled) settled = residentBytes();
    if (n > kSettled) most = std::max(most, residentBytes());
  }
  const double growth = static_cast<double>(most - settled) / static_cast<double>(settled);
  std::printf("[ figures  ] resident after frame %d: %.1f MiB, most after it: %.1f MiB (%+.2f%%)\n",
              kSettled, settled / 1048576.0, most / 1048576.0, 100 * growth);
#if HZ_TEST_ASAN
  (void)kGrowthAllowed;  // the sanitizer's quarantine holds freed memory: leaks are its to find
#else
  EXPECT_LE(growth, kGrowthAllowed);
#endif
}

}  // namespace
}  // namespace hzfault
