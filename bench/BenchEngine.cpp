// Engine rows: the copy kernel against memcpy, the Gaussian and the Box blur
// against OpenCV, and the Gaussian's accuracy against an exact convolution.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "Bench.h"
#include "BlurSettings.h"

#ifdef HZ_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using hzbench::Metric;
using hzbench::Op;
using hzbench::Operation;
using hzbench::Side;

// The engine's own rule: sigma = Blurriness / 3.6, in layer pixels.
double gaussSigma(double blurriness) {
  return blurriness * 0.2777777777777778;
}

// Settings keep the defaults of a 32-bit render, so the Gaussian runs without
// linear light; edges are on, as the peers' BORDER_REPLICATE (the box
// renormalises at the frame's border instead; the work per pixel is the same).
using hzbench::renderSide;
using hztest::boxSettings;
using hztest::gaussianSettings;

// One hz_copy launch over the frame into a buffer touched beforehand, like the
// memcpy it is compared with.
Side copyKernelSide() {
  return Side{"hazeloom", [](std::string& error) -> Operation {
                const hz::Buf& src = hzbench::frame();
                std::shared_ptr<hz::Buf> dst = hzbench::newBuf(src.w, src.h);
                if (!dst) {
                  error = "out of memory";
                  return {};
                }
                std::memset(dst->data, 0,
                            static_cast<size_t>(dst->h) * dst->stride * sizeof(hz::float4));
                return [dst, &src](std::string& err) {
                  hz::CpuBackend backend(hzbench::pool(), nullptr, nullptr);
                  hz::HZParams p;
                  hz::initParams(p, dst.get(), &src, nullptr);
                  if (backend.launch(hz::KernelId::Copy, dst.get(), &src, nullptr, nullptr, p,
                                     src.w, src.h, 2.0))
                    return true;
                  err = "launch failed";
                  return false;
                };
              }};
}

#ifdef HZ_BENCH_OPENCV

// The frame itself, seen as a CV_32FC4 image (no copy).
cv::Mat frameMat() {
  const hz::Buf& f = hzbench::frame();
  return cv::Mat(f.h, f.w, CV_32FC4, f.data, static_cast<size_t>(f.stride) * sizeof(hz::float4));
}

// Wraps a peer call: OpenCV reports failure by exception.
template <class Call>
bool cvCall(std::string& error, Call&& call) {
  try {
    call();
    return true;
  } catch (const cv::Exception& e) {
    error = e.what();
    return false;
  }
}

// OpenCV 4.6 runs cv::GaussianBlur and cv::boxFilter on one core whatever
// setNumThreads says; these sides say so themselves. Each times the filter
// from a Mat over the frame into Mats touched beforehand.
std::optional<Side> cvGaussianSide(double blurriness) {
  return Side{"cv::GaussianBlur", [blurriness](std::string&) -> Operation {
                cv::setNumThreads(1);
                const double sigma = gaussSigma(blurriness);
                const int k = static_cast<int>(std::ceil(6 * sigma)) | 1;
                const cv::Mat src = frameMat();
                auto dst = std::make_shared<cv::Mat>(src.size(), CV_32FC4, cv::Scalar::all(0));
                return [src, dst, k, sigma](std::string& error) {
                  return cvCall(error, [&] {
                    cv::GaussianBlur(src, *dst, cv::Size(k, k), sigma, sigma, cv::BORDER_REPLICATE);
                  });
                };
              }};
}

std::optional<Side> cvBoxSide(int radius, int iterations) {
  return Side{"cv::boxFilter", [radius, iterations](std::string&) -> Operation {
                cv::setNumThreads(1);
                const cv::Mat src = frameMat();
                auto a = std::make_shared<cv::Mat>(src.size(), CV_32FC4, cv::Scalar::all(0));
                auto b = std::make_shared<cv::Mat>(src.size(), CV_32FC4, cv::Scalar::all(0));
                const cv::Size k(2 * radius + 1, 2 * radius + 1);
                return [src, a, b, k, iterations](std::string& error) {
                  return cvCall(error, [&] {
                    const cv::Mat* from = &src;
                    for (int i = 0; i < iterations; ++i) {
                      cv::Mat* to = (i % 2 == 0) ? a.get() : b.get();
                      cv::boxFilter(*from, *to, -1, k, cv::Point(-1, -1), true,
                                    cv::BORDER_REPLICATE);
                      from = to;
                    }
                  });
                };
              }};
}

// This peer runs the filters above on all cores through OpenCV's
// own parallel loop: the horizontal pass over bands of rows, the vertical one
// over strips of columns. A band of a larger Mat reads its real neighbours
// across the cut, so the result is the whole-frame one (bit for bit for the
// Gaussian), and neither pass redoes any work of the other.
template <class RowPass, class ColPass>
void splitPasses(const cv::Mat& src, cv::Mat& tmp, cv::Mat& dst, RowPass&& rowPass,
                 ColPass&& colPass) {
  const int parts = 4 * hzbench::pool().threads();
  cv::parallel_for_(cv::Range(0, parts), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      const int y0 = src.rows * i / parts, y1 = src.rows * (i + 1) / parts;
      cv::Mat band = tmp.rowRange(y0, y1);
      rowPass(src.rowRange(y0, y1), band);
    }
  });
  cv::parallel_for_(cv::Range(0, parts), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      const int x0 = src.cols * i / parts, x1 = src.cols * (i + 1) / parts;
      cv::Mat strip = dst.colRange(x0, x1);
      colPass(tmp.colRange(x0, x1), strip);
    }
  });
}

std::optional<Side> cvGaussianAllCoresSide(double blurriness) {
  return Side{
      "cv::sepFilter2D_split", [blurriness](std::string&) -> Operation {
        cv::setNumThreads(hzbench::pool().threads());
        const double sigma = gaussSigma(blurriness);
        const int k = static_cast<int>(std::ceil(6 * sigma)) | 1;
        // The kernel cv::GaussianBlur builds for float images.
        const cv::Mat taps = cv::getGaussianKernel(k, sigma, CV_32F);
        const cv::Mat one = cv::Mat::ones(1, 1, CV_32F);
        const cv::Mat src = frameMat();
        auto tmp = std::make_shared<cv::Mat>(src.size(), CV_32FC4, cv::Scalar::all(0));
        auto dst = std::make_shared<cv::Mat>(src.size(), CV_32FC4, cv::Scalar::all(0));
        return [src, tmp, dst, taps, one](std::string& error) {
          auto pass = [](const cv::Mat& kx, const cv::Mat& ky) {
            return [&kx, &ky](const cv::Mat& from, cv::Mat& to) {
              cv::sepFilter2D(from, to, -1, kx, ky, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
            };
          };
          return cvCall(error,
                        [&] { splitPasses(src, *tmp, *dst, pass(taps, one), pass(one, taps)); });
        };
      }};
}

std::optional<Side> cvBoxAllCoresSide(int radius, int iterations) {
  return Side{"cv::boxFilter_split", [radius, iterations](std::string&) -> Operation {
                cv::setNumThreads(hzbench::pool().threads());
                const cv::Mat src = frameMat();
                auto a = std::make_shared<cv::Mat>(src.size(), CV_32FC4, cv::Scalar::all(0));
                auto b = std::make_shared<cv::Mat>(src.size(), CV_32FC4, cv::Scalar::all(0));
                const int k = 2 * radius + 1;
                return [src, a, b, k, iterations](std::string& error) {
                  auto pass = [](cv::Size size) {
                    return [size](const cv::Mat& from, cv::Mat& to) {
                      cv::boxFilter(from, to, -1, size, cv::Point(-1, -1), true,
                                    cv::BORDER_REPLICATE);
                    };
                  };
                  return cvCall(error, [&] {
                    // src -> a -> b, then b -> a -> b for each further iteration.
                    splitPasses(src, *a, *b, pass({k, 1}), pass({1, k}));
                    for (int i = 1; i < iterations; ++i)
                      splitPasses(*b, *a, *b, pass({k, 1}), pass({1, k}));
                  });
                };
              }};
}

#else

std::optional<Side> cvGaussianSide(double) {
  return std::nullopt;
}
std::optional<Side> cvBoxSide(int, int) {
  return std::nullopt;
}
std::optional<Side> cvGaussianAllCoresSide(double) {
  return std::nullopt;
}
std::optional<Side> cvBoxAllCoresSide(int, int) {
  return std::nullopt;
}

#endif

// Exact separable Gaussian in double precision with the edge pixels repeated:
// the oracle for the engine's plan (convolution or four boxes).
std::vector<double> exactGaussian(const hz::Buf& img, double sigma) {
  const int w = img.w, h = img.h;
  const int r = static_cast<int>(std::ceil(6 * sigma));
  std::vector<double> wt(2 * r + 1);
  double sum = 0;
  for (int k = -r; k <= r; ++k) sum += wt[k + r] = std::exp(-0.5 * k * k / (sigma * sigma));
  for (double& v : wt) v /= sum;
  auto clampTo = [](int v, int n) { return v < 0 ? 0 : v >= n ? n - 1 : v; };
  std::vector<double> rows(static_cast<size_t>(w) * h * 4), out(rows.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        double acc = 0;
        for (int k = -r; k <= r; ++k)
          acc += wt[k + r] * img.data[static_cast<size_t>(y) * img.stride + clampTo(x + k, w)][c];
        rows[(static_cast<size_t>(y) * w + x) * 4 + c] = acc;
      }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        double acc = 0;
        for (int k = -r; k <= r; ++k)
          acc += wt[k + r] * rows[(static_cast<size_t>(clampTo(y + k, h)) * w + x) * 4 + c];
        out[(static_cast<size_t>(y) * w + x) * 4 + c] = acc;
      }
  return out;
}

// Max and RMS error of the engine's Gaussian on random premultiplied content.
bool gaussAccuracy(std::ostream& out) {
  const int n = 256;
  std::shared_ptr<hz::Buf> img = hzbench::newBuf(n, n);
  if (!img) return false;
  std::mt19937 rng(20261218);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const float a = u(rng);
      hz::float4 px{u(rng) * a, u(rng) * a, u(rng) * a, a};
      img->data[static_cast<size_t>(y) * img->stride + x] = px;
    }
  bool ok = true;
  const hz::Rect r{0, 0, n, n};
  for (const double sigma : {1.0, 5.0, 20.0}) {
    const hz::Settings s = gaussianSettings(sigma * 3.6);
    hz::CpuBackend backend(hzbench::pool(), nullptr, nullptr);
    hz::Buf blurred;
    std::string error;
    char line[160];
    if (!hz::render(backend, s, hz::Geometry{}, hz::Source{img.get(), r, {}}, r, r, nullptr, r,
                    blurred, &error)) {
      std::snprintf(line, sizeof line, "accuracy=gaussian sigma=%g failed error=%s\n", sigma,
                    error.c_str());
      out << line;
      ok = false;
      continue;
    }
    const std::vector<double> ref = exactGaussian(*img, gaussSigma(s.blurriness));
    double maxErr = 0, sumSq = 0;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        for (int c = 0; c < 4; ++c) {
          const double e = std::abs(blurred.data[static_cast<size_t>(y) * blurred.stride + x][c] -
                                    ref[(static_cast<size_t>(y) * n + x) * 4 + c]);
          maxErr = std::max(maxErr, e);
          sumSq += e * e;
        }
    backend.release(blurred);
    std::snprintf(line, sizeof line,
                  "accuracy=gaussian sigma=%g size=%dx%d max_err=%.3e rms_err=%.3e\n", sigma, n, n,
                  maxErr, std::sqrt(sumSq / (4.0 * n * n)));
    out << line;
  }
  return ok;
}

[[maybe_unused]] const bool kCopyRow = hzbench::add(
    {"hz_copy", copyKernelSide(), hzbench::frameCopy(), {{Metric::Ratio, Op::AtMost, 1.5}}});

// One core against one: OpenCV's filters above and the engine's render entry
// on a pool of the calling thread alone (its working buffers and output
// allocation included). All-core speed is judged by the _allcores rows.
hz::Parallel& oneCore() {
  return hzbench::onePool();
}
[[maybe_unused]] const bool kGauss50Row =
    hzbench::add({"gaussian50_onecore",
                  renderSide(gaussianSettings(50), {}, oneCore()),
                  cvGaussianSide(50),
                  {{Metric::Speedup, Op::AtLeast, 3}}});
// Targets are set for Blurriness 50; the wide blur is shown for reference.
[[maybe_unused]] const bool kGauss500Row =
    hzbench::add({"gaussian500_onecore",
                  renderSide(gaussianSettings(500), {}, oneCore()),
                  cvGaussianSide(500),
                  {}});
[[maybe_unused]] const bool kBoxOneCoreRow =
    cvBoxSide(50, 3) && hzbench::add({"box50x3_onecore",
                                      renderSide(boxSettings(50, 3), {}, oneCore()),
                                      cvBoxSide(50, 3),
                                      {{Metric::Ratio, Op::AtMost, 1.0}}});

// The same engine rows on every core against a peer that uses every core:
// OpenCV's filters over bands of rows and strips of columns in its parallel
// loop, and the engine's render entry on the bench's pool. Without the peer
// they would only repeat the rows above, so they are left out.
bool addAllCores(const std::string& name, const hz::Settings& settings, std::optional<Side> peer,
                 std::vector<hzbench::Target> targets) {
  return peer && hzbench::add({name, renderSide(settings), std::move(peer), std::move(targets)});
}
[[maybe_unused]] const bool kGauss50AllCoresRow =
    addAllCores("gaussian50_allcores", gaussianSettings(50), cvGaussianAllCoresSide(50),
                {{Metric::FrameCopies, Op::AtMost, 15}});
[[maybe_unused]] const bool kGauss500AllCoresRow =
    addAllCores("gaussian500_allcores", gaussianSettings(500), cvGaussianAllCoresSide(500), {});
// The box blur is held to be faster than OpenCV's on all cores.
[[maybe_unused]] const bool kBoxAllCoresRow =
    addAllCores("box50x3_allcores", boxSettings(50, 3), cvBoxAllCoresSide(50, 3),
                {{Metric::Speedup, Op::Above, 1}});

[[maybe_unused]] const bool kAccuracy = hzbench::addCheck("gaussian_accuracy", gaussAccuracy);

}  // namespace
