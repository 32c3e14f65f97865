// The tracked motion blur's quality tool on a small case: the blur is closer
// to the shutter-averaged ground truth than the sharp frame and than a blend
// of the three frames it sees.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "Hazeloom.h"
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

// PSNR of the colour of a against b over the pixels within `band` of the border.
double bandPsnr(const hzhost::Image& a, const hzhost::Image& b, int band) {
  double sum = 0;
  int n = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      if (std::min({x, y, a.width - 1 - x, a.height - 1 - y}) >= band) continue;
      for (int c = 0; c < 3; ++c) {
        const double d = a.at(x, y, c) - b.at(x, y, c);
        sum += d * d;
      }
      n += 3;
    }
  return 10 * std::log10(n / sum);
}

// A panned photograph: at the frame's border the blur is closer to the
// shutter-averaged ground truth than the sharp frame. Samples that leave the
// frame continue its edge pixels; read as transparent black they darkened the
// border band below the sharp frame's score.
TEST(TrackQuality, BorderBandOfAPanBeatsTheUnblurredFrame) {
  // 3 pixels a frame to the right, 1 down; nothing moves over it. (The outer
  // 4 pixels scored 46.9 dB against the sharp frame's 47.0 with transparent
  // samples, 49.2 with the edge continued.)
  const hzquality::TrackScene scene(320, 180, hzquality::kPhoto, 4, false);
  std::map<int64_t, hzhost::Image> frames;
  for (int f = 1; f <= 3; ++f) frames[f] = scene.frame(f);
  hzhost::Host host;
  std::string error;
  ASSERT_TRUE(host.load(HZ_PLUGIN_MODULE, &error) && host.setup(&error)) << error;
  ASSERT_TRUE(host.setValue(hzae::kBlurType, static_cast<int>(hz::BlurType::Motion), &error) &&
              host.setValue(hzae::kMotionType, hzae::kTrackedMotion, &error) &&
              host.setValue(hzae::kBlurAmount, 1, &error) &&
              host.bindLayer(0, hzhost::LayerSource::perTime(frames), &error))
      << error;
  hzhost::RenderOptions o;
  o.time = 2;
  const hzhost::RenderResult r = host.render(o);
  ASSERT_TRUE(r.ok()) << r.err;
  ASSERT_EQ(r.image.width, scene.width());
  const hzhost::Image truth = scene.shutter(2, 32);
  for (const int band : {4, 8}) {
    const double ours = bandPsnr(r.image, truth, band), sharp = bandPsnr(frames[2], truth, band);
    RecordProperty("band" + std::to_string(band),
                   std::to_string(ours) + " vs unblurred " + std::to_string(sharp));
    EXPECT_GT(ours, sharp) << "band " << band;
  }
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
