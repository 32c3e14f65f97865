// Accuracy of a blurred frame against an exact double-precision Gaussian of
// the same frame, measured on crops so that the exact reference stays quick on
// a 4K frame: shared by the rows that compare peers' errors with ours.
#pragma once

#include <string>
#include <vector>

#include "HZCpuBackend.h"
#include "HZEngine.h"

namespace hzbench {

// A crop of the frame, named for the summary line.
struct Crop {
  std::string name;
  hz::Rect rect;
};
// The crops every accuracy line reports: the centre (no edge in reach) and
// the top-left corner (both edges, where the peers' edge rules differ).
std::vector<Crop> accuracyCrops(const hz::Buf& frame, int size);

// The exact separable Gaussian of `img` with the edge pixels repeated, taps to
// 6 sigma, in double precision, over crop only: RGBA values row by row of the
// crop. Runs on the bench pool.
std::vector<double> exactGaussian(const hz::Buf& img, double sigma, const hz::Rect& crop);

struct Error {
  double max = 0;
  double rms = 0;
};
// Error of `got` (a frame-sized buffer at the origin) on crop against `exact`.
Error errorOn(const hz::Buf& got, const hz::Rect& crop, const std::vector<double>& exact);

// One summary line: accuracy=<what> side=<who> crop=<name> size=WxH max_err= rms_err=.
std::string accuracyLine(const std::string& what, const std::string& side, const Crop& crop,
                         const Error& e);

}  // namespace hzbench
