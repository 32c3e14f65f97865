// The tracked motion blur's quality tool: a synthetic sequence with a known
// ground truth (a photograph as the background, a moving and a rotating
// object, a matte for the foreground), the blur rendered through the plug-in,
// and its PSNR against the ground truth next to simpler ways to get a blur.
// Used by hazeloom-bench and by a plug-in test on a small case.
#pragma once

#include <string>
#include <vector>

#include "HZHost.h"

namespace hzquality {

// The scene at any time t (in frames): sharp frames, the matte and the
// ground truth averaged over a one-frame shutter centred on t. Lengths scale
// with the width, so every size shows the same motion relative to the frame.
class TrackScene {
 public:
  // The background is the photograph at `photo` when it can be read, else a
  // procedural texture (photoUsed() tells). It pans `pan` times the
  // reference pan; without `objects` nothing moves over it.
  TrackScene(int width, int height, const std::string& photo, double pan = 1, bool objects = true);

  int width() const { return w_; }
  int height() const { return h_; }
  bool photoUsed() const { return photoUsed_; }

  // Straight RGBA at 32 bits, opaque.
  hzhost::Image frame(double t) const;
  // White where the foreground covers the frame at t, black elsewhere.
  hzhost::Image matte(double t) const;
  // The mean of `subframes` sharp frames spread evenly over [t - 0.5, t + 0.5].
  hzhost::Image shutter(double t, int subframes) const;

 private:
  void pixel(double t, int x, int y, float rgb[3], float* cover) const;
  void texel(double u, double v, float rgb[3]) const;

  int w_, h_;
  double pan_;
  bool objects_;
  double mx_ = 0, my_ = 0;  // texture beyond the frame on each side
  int tw_ = 0, th_ = 0;
  std::vector<float> tex_;  // background texture, RGB
  bool photoUsed_ = false;
};

// One comparison: our PSNR and each peer's, in dB against the ground truth.
struct PeerScore {
  std::string name;
  double psnr = 0;
  bool measured = false;  // false: the peer could not run (note says why)
  std::string note;
};
struct QualityReport {
  std::string scene;
  double oursPsnr = 0;
  std::vector<PeerScore> peers;  // unblurred, blend3, ffmpeg-minterpolate
};

// Renders frame 2 of the scene's sequence with the plug-in at `pluginPath`
// (tracked motion blur, Blur Amount 1: a one-frame shutter, with the matte as
// "Foreground Matte") and scores it and the peers. The ffmpeg peer runs only
// when `ffmpeg` is true and the command is found. False with a reason when the
// plug-in cannot render.
bool measureQuality(const std::string& pluginPath, const TrackScene& scene, bool ffmpeg,
                    QualityReport& report, std::string& error);

// PSNR of the colour of a against b (same size, peak 1), in dB.
double psnr(const hzhost::Image& a, const hzhost::Image& b);

// The photograph the scene uses when it is installed.
extern const char* const kPhoto;

}  // namespace hzquality
