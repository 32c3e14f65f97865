// Frames rendered end to end through the module: pixel transfer between the
// host's formats and the engine, a Gaussian against a slow reference, and
// concurrent frames against the same frames one at a time.
#include <cmath>
#include <limits>
#include <thread>

#include "Affinity.h"
#include "PluginFixture.h"

namespace hzplug {
namespace {

using hzhost::Image;
using hzhost::RenderOptions;

using RenderTest = PluginTest;

// Blurriness 0.216 is a standard deviation of 0.06 pixels: not an identity,
// so the frame goes through import, blur and export, but its neighbour taps
// round to 0 and every pixel keeps its own value exactly.
constexpr double kNoBlur = 0.216;

struct TransferCase {
  const char* what;
  int depth;                 // of the render and the input layer
  int32_t layerFormat;       // 32-bit layer worlds only; 0 default
  int32_t outputFormat;      // 0: the depth's own
  std::array<float, 4> in;   // straight R, G, B, A as the layer holds it (raw channel values)
  std::array<float, 4> out;  // R, G, B, A read back, in the output's raw channel values
};

TEST_F(RenderTest, WorldTransferRoundTrips) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float below = std::nextafter(1e-7f, 0.0f);
  const TransferCase cases[] = {
      {"8-bit opaque red", 8, 0, 0, {255, 0, 0, 255}, {255, 0, 0, 255}},
      {"8-bit half alpha", 8, 0, 0, {255, 255, 255, 128}, {255, 255, 255, 128}},
      {"8-bit clear keeps no colour", 8, 0, 0, {200, 100, 50, 0}, {0, 0, 0, 0}},
      {"16-bit", 16, 0, 0, {16384, 0, 32768, 32768}, {16384, 0, 32768, 32768}},
      {"float to 8-bit",
       32,
       0,
       PF_PixelFormat_ARGB32,
       {0.5f, 0.5f, 0.5f, 0.5f},
       {128, 128, 128, 128}},
      {"float to 16-bit",
       32,
       0,
       PF_PixelFormat_ARGB64,
       {0.5f, 0.5f, 0.5f, 0.5f},
       {16384, 16384, 16384, 16384}},
      {"bright float to 16-bit",
       32,
       0,
       PF_PixelFormat_ARGB64,
       {1.7f, 0, 0, 1},
       {32768, 0, 0, 32768}},
      {"bright float kept", 32, 0, 0, {1.7f, -0.25f, 0, 1}, {1.7f, -0.25f, 0, 1}},
      {"nearly clear to 8-bit", 32, 0, PF_PixelFormat_ARGB32, {1, 1, 1, 5e-8f}, {0, 0, 0, 0}},
      {"nearly clear float", 32, 0, 0, {1, 1, 1, 5e-8f}, {0, 0, 0, 5e-8f}},
      // Colour is kept above 10^-7 exactly: 1e-7f is just above it, its predecessor is not.
      {"alpha 1e-7f keeps colour", 32, 0, 0, {0.5f, 0.25f, 1, 1e-7f}, {0.5f, 0.25f, 1, 1e-7f}},
      {"alpha just below 1e-7", 32, 0, 0, {1, 1, 1, below}, {0, 0, 0, below}},
      {"alpha above 1", 32, 0, 0, {0.25f, 0.5f, 0.75f, 1.5f}, {0.25f, 0.5f, 0.75f, 1}},
      {"negative alpha", 32, 0, 0, {0.25f, 0.5f, 0.75f, -0.2f}, {0, 0, 0, 0}},
      {"NaN colour", 32, 0, 0, {nan, 0.5f, 0.25f, 1}, {0, 0.5f, 0.25f, 1}},
      {"infinite colour and alpha", 32, 0, 0, {inf, 0.5f, 0.25f, inf}, {0, 0, 0, 0}},
      {"GPU float layer",
       32,
       PF_PixelFormat_GPU_BGRA128,
       0,
       {0.1f, 0.2f, 0.3f, 0.4f},
       {0.1f, 0.2f, 0.3f, 0.4f}},
  };
  for (const TransferCase& c : cases) {
    SCOPED_TRACE(c.what);
    host.faults() = hzhost::Faults{};
    host.faults().layerFormat = c.layerFormat;
    host.faults().outputFormat = c.outputFormat;
    // Three copies of the pixel between opaque grey neighbours.
    Image img = Image::make(5, 1, c.depth);
    const float full = c.depth == 8 ? 255 : c.depth == 16 ? 32768 : 1;
    for (int x = 0; x < 5; ++x)
      for (int ch = 0; ch < 4; ++ch) {
        const float raw = x == 0 || x == 4 ? (ch == 3 ? full : full / 2) : c.in[ch];
        if (c.depth == 32) {
          std::memcpy(&img.bytes[(x * 4 + ch) * 4], &raw, 4);
        } else {
          img.set(x, 0, ch, raw / full);
        }
      }
    gaussian(kNoBlur, true, 5, 1, c.depth);
    bindInput(img);
    RenderOptions o;
    o.depth = c.depth;
    o.poisonOutput = true;
    const auto r = host.render(o);
    ASSERT_EQ(r.err, PF_Err_NONE);
    ASSERT_EQ(r.rect, (hzhost::Rect{0, 0, 5, 1}));
    const float outFull = r.image.depth == 8 ? 255 : r.image.depth == 16 ? 32768 : 1;
    for (int x = 1; x < 4; ++x)
      for (int ch = 0; ch < 4; ++ch)
        EXPECT_NEAR(r.image.at(x, 0, ch) * outFull, c.out[ch], r.image.depth == 32 ? 1e-6 : 0)
            << "pixel " << x << " channel " << ch;
  }
}

// The sRGB curves of the light conversion, evaluated directly.
double decodeSrgb(double c) {
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double encodeSrgb(double c) {
  return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
}

// A Gaussian of standard deviation sigma with repeated edges, premultiplied,
// in linear light when asked: straight R, G, B, A per pixel.
std::vector<std::array<double, 4>> referenceGauss(const Image& in, double sigma, bool linear) {
  const int w = in.width, h = in.height, r = static_cast<int>(std::ceil(3 * sigma));
  std::vector<double> taps(2 * r + 1);
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += taps[i + r] = std::exp(-0.5 * i * i / (sigma * sigma));
  for (double& t : taps) t /= sum;
  std::vector<std::array<double, 4>> a(w * h), b(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double alpha = in.at(x, y, 3);
      for (int c = 0; c < 3; ++c) {
        const double v = in.at(x, y, c);
        a[y * w + x][c] = (linear ? decodeSrgb(v) : v) * alpha;
      }
      a[y * w + x][3] = alpha;
    }
  const auto pass = [&](const auto& src, auto& dst, int dx, int dy) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::array<double, 4> acc{};
        for (int i = -r; i <= r; ++i) {
          const int sx = std::clamp(x + i * dx, 0, w - 1), sy = std::clamp(y + i * dy, 0, h - 1);
          for (int c = 0; c < 4; ++c) acc[c] += taps[i + r] * src[sy * w + sx][c];
        }
        dst[y * w + x] = acc;
      }
  };
  pass(a, b, 1, 0);
  pass(b, a, 0, 1);
  for (auto& p : a) {
    for (int c = 0; c < 3; ++c) {
      const double v = p[c] / p[3];
      p[c] = linear ? encodeSrgb(v) : v;
    }
    p[3] = std::min(p[3], 1.0);
  }
  return a;
}

struct GaussCase {
  int depth;
  int downsample;
  bool translucent;
  double tolerance;  // in the output's channel units (1.0 = full): rounding to the depth's steps
};

// Blurriness 7.2: a standard deviation of 2 layer pixels, one exact
// convolution per axis. 8- and 16-bit frames blur in linear light.
TEST_F(RenderTest, GaussianEndToEnd) {
  const GaussCase cases[] = {
      {8, 1, false, 1.01 / 255}, {16, 1, false, 3.0 / 32768}, {32, 1, true, 2e-6},
      {8, 2, true, 1.01 / 255},  {16, 2, false, 3.0 / 32768}, {32, 2, false, 2e-6},
  };
  for (const GaussCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + " bits at 1/" + std::to_string(c.downsample));
    // Blocks of the downsample's size, so the host's downsampled layer is known.
    const Image full = picture(64, 40, c.depth, c.downsample, c.translucent);
    const Image small = picture(64 / c.downsample, 40 / c.downsample, c.depth, 1, c.translucent);
    gaussian(7.2, true, 64, 40, c.depth);
    bindInput(full);
    RenderOptions o;
    o.depth = c.depth;
    o.downsample(c.downsample);
    o.poisonOutput = true;
    const auto r = host.render(o);
    ASSERT_EQ(r.err, PF_Err_NONE);
    ASSERT_EQ(r.rect, (hzhost::Rect{0, 0, small.width, small.height}));
    const auto want = referenceGauss(small, 2.0 / c.downsample, c.depth < 32);
    double worst = 0;
    for (int y = 0; y < small.height; ++y)
      for (int x = 0; x < small.width; ++x)
        for (int ch = 0; ch < 4; ++ch) {
          const double got = r.image.at(x, y, ch);
          ASSERT_FALSE(std::isnan(got)) << x << "," << y;
          worst = std::max(worst, std::abs(got - want[y * small.width + x][ch]));
        }
    EXPECT_LE(worst, c.tolerance);
  }
}

// The plug-in cuts its work for the CPUs the process may run on, not the
// machine's; the pixels do not depend on it.
TEST_F(RenderTest, TasksFollowTheCpusTheProcessMayRunOn) {
  host.config().threads = 2;  // the host's own pool stays the same
  gaussian(7.2, true, 64, 256, 32);
  int most[3] = {0, 0, 0};
  Image images[3];
  for (int n : {1, 2}) {
    const bool ran = hztest::onCpus(static_cast<size_t>(n), [&] {
      const auto r = host.render(RenderOptions{});
      ASSERT_TRUE(r.ok()) << r.err;
      for (const auto& c : hzhost::callsOf(r.smart.calls, hzhost::Call::Iterate))
        most[n] = std::max(most[n], c.count);
      images[n] = r.image;
    });
    if (!ran) GTEST_SKIP() << "needs two CPUs";
  }
  EXPECT_LT(most[1], most[2]);
  EXPECT_EQ(images[1].bytes, images[2].bytes);
}

// Frames of different times (a keyframed Blurriness) rendered on several
// threads at once give exactly the pixels they give one at a time.
TEST_F(RenderTest, ConcurrentFramesMatchSerialFrames) {
  set(kBlurType, popup(BlurType::Gaussian));
  ASSERT_TRUE(host.setKeys(kBlurriness, {{0, 2}, {7, 40}}));
  bindInput(picture(120, 80, 32, 1, true));
  constexpr int kFrames = 8;
  std::vector<hzhost::RenderResult> serial(kFrames), parallel(kFrames);
  const auto options = [](int t) {
    RenderOptions o;
    o.time = t;
    o.depth = t % 2 ? 16 : 32;
    return o;
  };
  for (int t = 0; t < kFrames; ++t) serial[t] = host.render(options(t));
  std::vector<std::thread> threads;
  threads.reserve(kFrames);
  for (int t = 0; t < kFrames; ++t)
    threads.emplace_back([&, t] { parallel[t] = host.render(options(t)); });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kFrames; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(serial[t].err, PF_Err_NONE);
    ASSERT_EQ(parallel[t].err, PF_Err_NONE);
    EXPECT_EQ(parallel[t].rect, serial[t].rect);
    EXPECT_EQ(parallel[t].image.bytes, serial[t].image.bytes);
  }
  // Different times really are different frames.
  EXPECT_NE(serial[0].image.bytes, serial[2].image.bytes);
}

}  // namespace
}  // namespace hzplug
