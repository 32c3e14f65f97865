// Settings of the separable blurs as tests and the bench build them; every
// other field keeps its default (a 32-bit render, both dimensions).
#pragma once

#include "HZEngine.h"

namespace hztest {

inline hz::Settings gaussianSettings(double blurriness, bool repeatEdges = true) {
  hz::Settings s;
  s.type = hz::BlurType::Gaussian;
  s.blurriness = blurriness;
  s.gaussRepeatEdges = repeatEdges;
  return s;
}

inline hz::Settings boxSettings(double radius, int iterations, bool repeatEdges = true) {
  hz::Settings s;
  s.type = hz::BlurType::Box;
  s.boxRadius = radius;
  s.boxIterations = iterations;
  s.boxRepeatEdges = repeatEdges;
  return s;
}

}  // namespace hztest
