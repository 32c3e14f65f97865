// Small helpers shared by the host tests: a host with the probe effect set up,
// and deterministic test images.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HZHost.h"

namespace hosttest {

// Error codes of the host interface the tests look for.
inline constexpr int32_t kErrNone = 0;
inline constexpr int32_t kErrOutOfMemory = 4;
inline constexpr int32_t kErrStructDamaged = 512;
inline constexpr int32_t kErrBadCallbackParam = 516;
inline constexpr int32_t kInterruptCancel = 517;

// Probe parameter indices, as its parameter setup registers them.
enum ProbeParam {
  kAmount = 1,
  kMode = 2,
  kCount = 3,
  kAngle = 4,
  kCenter = 5,
  kOther = 6,
  kFlag = 7
};

inline std::unique_ptr<hzhost::Host> probeHost() {
  auto host = std::make_unique<hzhost::Host>();
  std::string error;
  EXPECT_TRUE(host->load(HZ_PROBE_MODULE, &error)) << error;
  EXPECT_TRUE(host->setup(&error)) << error;
  return host;
}

// An image whose every channel differs from its neighbours', alpha included.
inline hzhost::Image pattern(int32_t w, int32_t h, int32_t depth, int32_t seed = 0) {
  hzhost::Image img = hzhost::Image::make(w, h, depth);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      for (int32_t c = 0; c < 4; ++c) {
        const int32_t v = (x * 37 + y * 101 + c * 53 + seed * 7) % 256;
        img.set(
            x, y, c,
            depth == 32 ? static_cast<float>(v) / 200.0f - 0.1f : static_cast<float>(v) / 255.0f);
      }
    }
  }
  return img;
}

}  // namespace hosttest
