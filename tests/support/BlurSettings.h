// Settings of the blurs as tests and the bench build them; every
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

// A vector blur; Property, Ridge Smoothness and Angle Offset keep their defaults.
inline hz::Settings vectorSettings(int mode, double amount, double softness) {
  hz::Settings s;
  s.type = hz::BlurType::Vector;
  s.vectorMode = mode;
  s.vectorAmount = amount;
  s.mapSoftness = softness;
  return s;
}

}  // namespace hztest
