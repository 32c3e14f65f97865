// Exact Gaussian references on crops of the frame, and the error measures.
#include "PeerAccuracy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Bench.h"

namespace hzbench {

// Both crops shrink to the frame when it is smaller than size. For 3840x2160 and size 256 the
// centre crop starts at 1792, 952; for a frame no larger than size the two crops are the same.
std::vector<Crop> accuracyCrops(const hz::Buf& frame, int size) {
  const int w = std::min(size, frame.w), h = std::min(size, frame.h);
  const int x0 = (frame.w - w) / 2, y0 = (frame.h - h) / 2;
  return {Crop{"centre", hz::Rect{x0, y0, x0 + w, y0 + h}}, Crop{"corner", hz::Rect{0, 0, w, h}}};
}

// Blurs along rows first, then down columns, holding only the rows that the crop's columns can
// reach. sigma must be above zero because the weights divide by its square.
std::vector<double> exactGaussian(const hz::Buf& img, double sigma, const hz::Rect& crop) {
  // For sigma 13.9 this is ceil(83.4) = 84, giving 169 taps.
  const int r = static_cast<int>(std::ceil(6 * sigma));
  std::vector<double> wt(2 * static_cast<size_t>(r) + 1);
  double sum = 0;
  for (int k = -r; k <= r; ++k) sum += wt[k + r] = std::exp(-0.5 * k * k / (sigma * sigma));
  // The weights then add up to 1, so a flat area keeps its value despite the cut tails.
  for (double& v : wt) v /= sum;
  auto clampTo = [](int64_t v, int n) {
    return static_cast<int>(std::clamp<int64_t>(v, 0, n - 1));
  };
  const int cw = crop.right - crop.left, ch = crop.bottom - crop.top;
  // The rows the vertical pass reads, blurred horizontally over the crop's columns.
  const int firstRow = clampTo(int64_t{crop.top} - r, img.h);
  // bottom is exclusive, hence the -1. A crop of rows 0 to 255 with r = 84 needs rows 0 to 339 of
  // a tall enough image.
  const int lastRow = clampTo(int64_t{crop.bottom} - 1 + r, img.h);
  const int rows = lastRow - firstRow + 1;
  std::vector<double> across(static_cast<size_t>(rows) * cw * 4);
  // Each task writes just its own row of across, so the tasks need no lock.
  auto rowPass = [&](int i) {
    const hz::float4* line = img.data + static_cast<size_t>(firstRow + i) * img.stride;
    for (int x = 0; x < cw; ++x)
      for (int c = 0; c < 4; ++c) {
        double acc = 0;
        for (int k = -r; k <= r; ++k)
          acc += wt[k + r] * line[clampTo(int64_t{crop.left} + x + k, img.w)][c];
        across[(static_cast<size_t>(i) * cw + x) * 4 + c] = acc;
      }
  };
  parallelFor(rows, rowPass);
  std::vector<double> out(static_cast<size_t>(cw) * ch * 4);
  auto colPass = [&](int y) {
    for (int x = 0; x < cw; ++x)
      for (int c = 0; c < 4; ++c) {
        double acc = 0;
        for (int k = -r; k <= r; ++k) {
          // Clamps in image rows first and shifts to across's rows afterwards. The result always
          // lies between firstRow and lastRow, so the index stays in range.
          const int row = clampTo(int64_t{crop.top} + y + k, img.h) - firstRow;
          acc += wt[k + r] * across[(static_cast<size_t>(row) * cw + x) * 4 + c];
        }
        out[(static_cast<size_t>(y) * cw + x) * 4 + c] = acc;
      }
  };
  parallelFor(ch, colPass);
  return out;
}

Error errorOn(const hz::Buf& got, const hz::Rect& crop, const std::vector<double>& exact) {
  const int cw = crop.right - crop.left, ch = crop.bottom - crop.top;
  Error e;
  double sumSq = 0;
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x)
      for (int c = 0; c < 4; ++c) {
        const double v =
            got.data[static_cast<size_t>(crop.top + y) * got.stride + crop.left + x][c];
        const double d = std::abs(v - exact[(static_cast<size_t>(y) * cw + x) * 4 + c]);
        // std::max would ignore a NaN here and hide a broken pixel, so it counts as an infinite
        // error.
        e.max = std::max(e.max, std::isnan(d) ? INFINITY : d);
        sumSq += d * d;
      }
  // The mean is over all four channels, alpha included.
  e.rms = std::sqrt(sumSq / (4.0 * cw * ch));
  return e;
}

std::string accuracyLine(const std::string& what, const std::string& side, const Crop& crop,
                         const Error& e) {
  char line[256];
  std::snprintf(line, sizeof line,
                "accuracy=%s side=%s crop=%s size=%dx%d max_err=%.3e rms_err=%.3e\n", what.c_str(),
                side.c_str(), crop.name.c_str(), crop.rect.right - crop.rect.left,
                crop.rect.bottom - crop.rect.top, e.max, e.rms);
  return line;
}

}  // namespace hzbench
