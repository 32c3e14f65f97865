// The tracked motion blur's quality tool on a small case: the blur is closer
// to the shutter-averaged ground truth than the sharp frame and than a blend
// of the three frames it sees.
#include <gtest/gtest.h>

#include <cmath>

#include "TrackQuality.h"

namespace {

TEST(TrackQuality, BlurIsCloserToTheShutterThanTheSimplePeers) {
  // Half the quick bench's scene: small enough for the sanitizer build.
  const hzquality::TrackScene scene(96, 54, hzquality::kPhoto);
  hzquality::QualityReport report;
  std::string error;
  ASSERT_TRUE(hzquality::measureQuality(HZ_PLUGIN_MODULE, scene, false, report, error)) << error;
  ASSERT_EQ(report.peers.size(), 3u);
  for (const hzquality::PeerScore& p : report.peers) {
    if (!p.measured) continue;
    EXPECT_GT(report.oursPsnr, p.psnr) << p.name;
  }
  EXPECT_FALSE(report.peers[2].measured);  // ffmpeg was not asked for
}

TEST(TrackQuality, GroundTruthAveragesTheShutter) {
  // One sub-frame is the shutter's centre, the frame itself; 32 of them span
  // the motion and differ from it. Without the photograph the scene still works.
  const hzquality::TrackScene scene(48, 27, "");
  EXPECT_FALSE(scene.photoUsed());
  EXPECT_EQ(hzquality::psnr(scene.shutter(2, 1), scene.frame(2)), INFINITY);
  EXPECT_TRUE(std::isfinite(hzquality::psnr(scene.shutter(2, 32), scene.frame(2))));
}

}  // namespace
