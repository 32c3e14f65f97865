// Tracked motion blur over a sequence: every frame of a range renders with the
// neighbours that exist on disk, and "Motion Vectors" shows the motion.
#include <cmath>

#include "CliTestSupport.h"

namespace {

using namespace clitest;
using OIIO::TypeDesc;

constexpr int kW = 64, kH = 32;
constexpr float kStep = 3;  // pixels a frame

class Tracked : public CliTest {
 protected:
  // Frames first..last of a smooth texture moving right by kStep a frame.
  void movingFrames(int first, int last) {
    for (int f = first; f <= last; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "in.%04d.exr", f);
      writePicture(path(name), kW, kH, 4, TypeDesc::FLOAT, [f](int x, int y, int c) {
        const float u = x - kStep * f;
        const float v = 0.5f + 0.2f * std::sin(0.37f * u + 0.11f * y) +
                        0.15f * std::sin(0.23f * y - 0.05f * u + 1.0f) +
                        0.1f * std::sin(0.71f * u + 0.53f * y + 2.0f);
        return c == 3 ? 1.0f : c == 1 ? 1 - v : v;
      });
    }
  }
  // The mean horizontal velocity of a float "Motion Vectors" frame's interior,
  // at a Max Displacement of 8.
  double meanVelocity(const std::string& file) {
    const Pixels p = readPixels(path(file));
    EXPECT_TRUE(p.ok) << file;
    double sum = 0;
    int n = 0;
    for (int y = 8; y < p.height - 8; ++y)
      for (int x = 8; x < p.width - 8; ++x, ++n)
        sum += p.v[(static_cast<size_t>(y) * p.width + x) * p.channels] * 8;
    return n ? sum / n : 0;
  }
};

TEST_F(Tracked, EveryFrameOfTheRangeUsesTheNeighboursOnDisk) {
  movingFrames(1, 3);
  Result r = run({"render", path("in.####.exr"), path("blur.####.exr"), "--blur", "motion", "--set",
                  "Motion Blur Type=Tracked Motion Blur", "--set", "Blur Amount=2", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* f : {"blur.0001.exr", "blur.0002.exr", "blur.0003.exr"}) {
    const Pixels p = readPixels(path(f));
    ASSERT_TRUE(p.ok) << f;
    EXPECT_EQ(p.width, kW);
  }
  EXPECT_GT(maxDifference(path("in.0002.exr"), path("blur.0002.exr")), 0.05);

  // A Foreground Matte sequence decides what is in front: white on the left half.
  for (int f = 1; f <= 3; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "matte.%04d.png", f);
    writePicture(path(name), kW, kH, 4, TypeDesc::UINT8,
                 [](int x, int, int c) { return c == 3 || x < kW / 2 ? 1.0f : 0.0f; });
  }
  r = run({"render", path("in.####.exr"), path("matted.####.exr"), "--blur", "motion", "--set",
           "Motion Blur Type=Tracked Motion Blur", "--set", "Blur Amount=2", "--layer",
           "Foreground Matte=" + path("matte.####.png"), "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_GT(maxDifference(path("matted.0002.exr"), path("blur.0002.exr")), 0.0);

  r = run({"render", path("in.####.exr"), path("mv.####.exr"), "--blur", "motion", "--set",
           "Motion Blur Type=Tracked Motion Blur", "--set", "Output=Motion Vectors", "--set",
           "Max Displacement=8", "-d", "float", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The first frame has only a next frame, the last only a previous one.
  for (const char* f : {"mv.0001.exr", "mv.0002.exr", "mv.0003.exr"})
    EXPECT_NEAR(meanVelocity(f), kStep, 0.25) << f;
}

TEST_F(Tracked, ALoneFrameHasNoMotion) {
  movingFrames(5, 5);
  const Result r = run({"render", path("in.0005.exr"), path("mv.png"), "--frames", "5", "--blur",
                        "motion", "--set", "Motion Blur Type=Tracked Motion Blur", "--set",
                        "Output=Motion Vectors", "--depth", "8", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Pixels p = readPixels(path("mv.png"));
  ASSERT_TRUE(p.ok);
  EXPECT_NEAR(p.v[0], 127.0f / 255, 1e-6);
  EXPECT_NEAR(p.v[1], 127.0f / 255, 1e-6);
}

}  // namespace
