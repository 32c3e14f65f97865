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

// A Camera Lens blur of the given radius and Shape (1 triangle ... 8 decagon);
// the rest as the plug-in's defaults (fringe 100, linear working space).
inline hz::Settings lensSettings(double radius, int shape = 4, bool repeatEdges = true) {
  hz::Settings s;
  s.type = hz::BlurType::Lens;
  s.lensRadius = radius;
  s.irisShape = shape;
  s.lensRepeatEdges = repeatEdges;
  return s;
}

// A radial blur about (cx, cy): a spin, or a zoom; quality 2 is "Antialiasing
// (Best Quality)".
inline hz::Settings radialSettings(bool zoom, double amount, double cx, double cy,
                                   int quality = 1) {
  hz::Settings s;
  s.type = hz::BlurType::Radial;
  s.radialType = zoom ? 2 : 1;
  s.radialAmount = amount;
  s.centerX = cx;
  s.centerY = cy;
  s.radialQuality = quality;
  return s;
}

// A directional Motion Blur of Blur Length along Direction (degrees).
inline hz::Settings directionalSettings(double degrees, double length) {
  hz::Settings s;
  s.type = hz::BlurType::Motion;
  s.motionType = 1;
  s.direction = degrees;
  s.blurLength = length;
  return s;
}

}  // namespace hztest
