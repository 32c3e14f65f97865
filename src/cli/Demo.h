// `hazeloom demo`: a sample made by the program itself, rendered with every
// blur type the plug-in renders, and a contact sheet of the results.
#pragma once

#include <string>

#include "ImageIO.h"

namespace hzcli {

struct DemoOptions {
  std::string dir = "hazeloom-demo";
  std::string plugin;  // as --plugin
  int threads = 0;
  int jobs = 1;
  int verbosity = 1;
};

// The still sample, float straight RGBA: a gradient with fine stripes, a
// checkerboard and lettering, hard-edged shapes, small highlights far above
// 1.0, and alpha (a transparent hole and a fading edge). Deterministic.
Image demoScene(int width, int height);

// Frame `frame` of the moving sample: a bright disc crossing a textured
// background, a few pixels further each frame. Deterministic.
Image demoSequenceFrame(int frame, int width, int height);

// Renders the demo into options.dir; returns the exit code.
int runDemo(const DemoOptions& options);

}  // namespace hzcli
