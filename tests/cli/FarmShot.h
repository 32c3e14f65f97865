// A tiny shot for the farm tests: a square moving over a still pattern, so
// that the tracked motion blur has motion to follow across chunk boundaries.
#pragma once

#include <chrono>
#include <thread>

#include "CliTestSupport.h"

namespace clitest {

inline std::string frameName(const std::string& stem, int frame) {
  char name[64];
  std::snprintf(name, sizeof name, "%s.%04d.png", stem.c_str(), frame);
  return name;
}

inline void writeShotFrame(const std::string& file, int frame, int w = 40, int h = 24) {
  writePicture(file, w, h, 4, OIIO::TypeDesc::UINT8, [frame, w](int x, int y, int c) {
    const int left = (frame * 3) % w;
    const bool square = x >= left && x < left + 8 && y >= 6 && y < 14;
    return c == 3 ? 1.0f : square ? 1.0f : pattern(x, y, c) * 0.5f;
  });
}

// The render options every farm test renders with: the tracked motion blur
// (it reads the neighbour frames) with an animated amount.
inline std::vector<std::string> trackedBlur(int last) {
  return {"--blur", "motion",
          "--set",  "Motion Blur Type=Tracked Motion Blur",
          "--set",  "Blur Amount=0.5@1,1.5@" + std::to_string(last)};
}

inline std::vector<std::string> joined(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every output of `frames` is byte for byte the one in `reference`.
inline void expectSameFiles(const fs::path& dir, const std::string& stem,
                            const std::string& reference, int first, int last) {
  for (int f = first; f <= last; ++f) {
    const std::string a = slurp(dir / frameName(stem, f));
    EXPECT_FALSE(a.empty()) << frameName(stem, f);
    EXPECT_EQ(a, slurp(dir / frameName(reference, f))) << frameName(stem, f);
  }
}

}  // namespace clitest
