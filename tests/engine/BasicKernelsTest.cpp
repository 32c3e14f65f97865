// Clear, copy, import and export, launched through the backend as the renderers do.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "EngineFixture.h"
#include "HZCpuBackend.h"
#include "HZCpuBackendKernels.h"
#include "TestPool.h"

using hz::Buf;
using hz::float4;
using hz::HZParams;
using hz::KernelId;
using hztest::at;

namespace {

// Runs the Clear, Copy, Import and Export kernels on tiny buffers and compares the pixels with
// values worked out by hand, or with the same kernel run through hz::band. In each test initParams
// fills the parameter block from the buffers, the setters then change single fields, and a launch
// writes the destination that the checks read. Destinations are filled with NaN first where a test
// must tell written pixels from untouched ones. The last test checks the parameter block alone,
// without a backend.
class BasicKernels : public hztest::BackendTest<4> {
 protected:
  // Runs one kernel from a 1-pixel source into a 1-pixel destination.
  float4 onePixel(KernelId id, float4 in, int flags, float gain = 1.0f, float4 before = {}) {
    Buf src, dst;
    EXPECT_TRUE(be.alloc(src, 1, 1));
    EXPECT_TRUE(be.alloc(dst, 1, 1));
    at(src, 0, 0) = in;
    // Gives accumulating kernels a known value to add to; the others overwrite it.
    at(dst, 0, 0) = before;
    HZParams p;
    // Must come before the setters: it resets the whole block, so flags or gain set earlier would
    // be lost.
    hz::initParams(p, &dst, &src, nullptr);
    hz::ConvertArgs::setFlags(p, flags);
    hz::ConvertArgs::setGain(p, gain);
    EXPECT_TRUE(be.launch(id, &dst, &src, nullptr, nullptr, p, 1, 1, 2.0));
    // Copied out by value, because the pixel's memory goes back with the release below.
    const float4 out = at(dst, 0, 0);
    be.release(src);
    be.release(dst);
    return out;
  }
};

}  // namespace

// Import multiplies colour by alpha clamped to 0..1, and Export divides it back. With the red/blue
// swap, Import turns (0.2, 0.4, 0.8, 0.5) into (0.8 * 0.5, 0.4 * 0.5, 0.2 * 0.5, 0.5). Non-finite
// colour channels become 0 on their own, while a NaN alpha clears the whole pixel. Export gives
// zero colour but keeps alpha when alpha is too small to divide by.
TEST_F(BasicKernels, ImportAndExportPixelRules) {
  struct Case {
    KernelId id;
    float4 in;
    int flags;
    float4 out;
  } cases[] = {
      {KernelId::Import, {1, 0.5f, 0.25f, 2}, 0, {1, 0.5f, 0.25f, 1}},  // alpha clamped first
      {KernelId::Import, {1, 1, 1, -0.5f}, 0, {0, 0, 0, 0}},
      {KernelId::Import, {NAN, 0.5f, INFINITY, 0.5f}, 0, {0, 0.25f, 0, 0.5f}},
      {KernelId::Import, {1, 0.5f, 0.25f, NAN}, 0, {0, 0, 0, 0}},
      {KernelId::Import, {0.2f, 0.4f, 0.8f, 0.5f}, hz::kFlagSwapRB, {0.4f, 0.2f, 0.1f, 0.5f}},
      {KernelId::Export, {0.5f, 0.25f, 0, 0.5f}, 0, {1, 0.5f, 0, 0.5f}},
      {KernelId::Export, {0.5f, 0.5f, 0.5f, 1e-8f}, 0, {0, 0, 0, 1e-8f}},
      // Above 1e-7 exactly: 1e-7f is just above it.
      {KernelId::Export, {0.5e-7f, 0.25e-7f, 0, 1e-7f}, 0, {0.5f, 0.25f, 0, 1e-7f}},
      {KernelId::Export, {2, 0, 0, 0.5f}, hz::kFlagClampColour, {1, 0, 0, 0.5f}},
      {KernelId::Export, {2, 0, 0, 0.5f}, 0, {4, 0, 0, 0.5f}},
      {KernelId::Export,
       {0.5f, 0.25f, 0.1f, 2},
       0,
       {0.25f, 0.125f, 0.05f, 1}},  // divides by raw alpha
      {KernelId::Export, {INFINITY, NAN, 1, 0.5f}, 0, {0, 0, 2, 0.5f}},
      {KernelId::Export, {1, 1, 1, NAN}, 0, {0, 0, 0, 0}},
      {KernelId::Export, {0.1f, 0.2f, 0.3f, 0.5f}, hz::kFlagSwapRB, {0.6f, 0.4f, 0.2f, 0.5f}},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(hztest::samePixel(onePixel(c.id, c.in, c.flags), c.out, 1e-6f))
        << "kernel " << int(c.id) << " in (" << c.in[0] << "," << c.in[1] << "," << c.in[2] << ","
        << c.in[3] << ")";
}

TEST_F(BasicKernels, GainAndAccumulate) {
  // Accumulation adds gain times source to what is there, alpha included: 1 + 0.5 * (1, 2, 3, 4).
  EXPECT_TRUE(hztest::samePixel(
      onePixel(KernelId::Copy, {1, 2, 3, 4}, hz::kFlagAccumulate, 0.5f, {1, 1, 1, 1}),
      {1.5f, 2, 2.5f, 3}));
  EXPECT_TRUE(hztest::samePixel(
      onePixel(KernelId::Import, {1, 1, 1, 1}, hz::kFlagAccumulate, 2.0f, {1, 0, 0, 0}),
      {3, 2, 2, 2}));
  // Export has neither gain nor accumulation.
  EXPECT_TRUE(hztest::samePixel(
      onePixel(KernelId::Export, {0.5f, 0.5f, 0.5f, 1}, hz::kFlagAccumulate, 3.0f, {9, 9, 9, 9}),
      {0.5f, 0.5f, 0.5f, 1}));
}

TEST_F(BasicKernels, CopyOffsetAndWindowClamp) {
  Buf src, dst;
  ASSERT_TRUE(be.alloc(src, 10, 3));
  ASSERT_TRUE(be.alloc(dst, 16, 3));
  hztest::fill(src, [](int x, int y) { return float4{float(x), float(y), 0, 1}; });
  HZParams p;
  hz::initParams(p, &dst, &src, nullptr);
  hz::CopyArgs::setOffset(p, -3, 0);  // destination x maps to source x - 3: source -3 .. 12
  // The window is half-open, so columns clamp to 2..4 and rows to 0..2.
  hz::CopyArgs::setClampWindow(p, 2, 0, 5, 3);
  ASSERT_TRUE(be.launch(KernelId::Copy, &dst, &src, nullptr, nullptr, p, 16, 3, 2.0));
  EXPECT_EQ(at(dst, 0, 1)[0], 2.0f);   // source -3 -> 2
  EXPECT_EQ(at(dst, 12, 1)[0], 4.0f);  // source 9 -> 4
  // Destination 6 maps to source 3, inside the window, so it is read unclamped.
  EXPECT_EQ(at(dst, 6, 2)[0], 3.0f);
  EXPECT_EQ(at(dst, 6, 2)[1], 2.0f);

  // Starting afresh drops the clamp window, which would otherwise pull every read back into
  // columns 2..4.
  hz::initParams(p, &dst, &src, nullptr);
  hz::CopyArgs::setOffset(p, 100, 0);  // the source is moved away entirely
  ASSERT_TRUE(be.launch(KernelId::Copy, &dst, &src, nullptr, nullptr, p, 16, 3, 2.0));
  // Reads outside the source write transparent black over the first launch's pixels; they don't
  // leave them standing.
  for (int x = 0; x < 16; ++x) EXPECT_TRUE(hztest::samePixel(at(dst, x, 1), float4{0, 0, 0, 0}));
  be.release(src);
  be.release(dst);
}

// The copy runner moves rows in runs; it must write what the kernel writes,
// to the bit (signalling NaNs quieted alike, -0 from a negative gain), and
// nothing else: offsets, clamp windows, grids wider or narrower than the
// destination, rowEnd, a missing source.
TEST_F(BasicKernels, CopyRunnerWritesWhatTheKernelWrites) {
  struct Case {
    int dx, dy;
    bool clamp;
    int x0, y0, x1, y1;
    float gain;
    int gridW, rowEnd;
    bool noSource;
  };
  // The destination is 13 x 9, so grid width 20 overshoots it, while width 9 with rowEnd 6 leaves
  // columns and rows untouched. The window from (8, 2) to (3, 1) is inverted.
  const Case cases[] = {
      {0, 0, false, 0, 0, 0, 0, 1.0f, 13, 9, false},
      {-3, 2, false, 0, 0, 0, 0, 1.0f, 13, 9, false},
      {4, -1, false, 0, 0, 0, 0, -2.0f, 20, 9, false},
      {-3, 1, true, 2, 1, 7, 4, 1.0f, 13, 9, false},
      {2, 0, true, 3, 0, 4, 6, 0.5f, 9, 6, false},
      {50, 0, false, 0, 0, 0, 0, 1.0f, 13, 9, false},
      {0, 0, true, 8, 2, 3, 1, 1.0f, 13, 9, false},
      {1, 1, false, 0, 0, 0, 0, -1.0f, 13, 9, true},
  };
  Buf src, viaRunner, viaKernel;
  ASSERT_TRUE(be.alloc(src, 10, 6));
  ASSERT_TRUE(be.alloc(viaRunner, 13, 9));
  ASSERT_TRUE(be.alloc(viaKernel, 13, 9));
  hztest::fill(src, [](int x, int y) { return float4{float(x), float(y), -0.0f, 1}; });
  at(src, 4, 2) = float4{NAN, -NAN, INFINITY, std::numeric_limits<float>::signaling_NaN()};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "offset " << c.dx << "," << c.dy << " clamp " << c.clamp << " gain " << c.gain);
    HZParams p;
    // The block is built for viaRunner but also serves viaKernel, which has the same size.
    hz::initParams(p, &viaRunner, c.noSource ? nullptr : &src, nullptr);
    hz::CopyArgs::setOffset(p, c.dx, c.dy);
    if (c.clamp) hz::CopyArgs::setClampWindow(p, c.x0, c.y0, c.x1, c.y1);
    hz::CopyArgs::setGain(p, c.gain);
    p.rowEnd = c.rowEnd;
    // Both start from the same fill, so a pixel written by only one of them shows up in the
    // comparison.
    hztest::fillNaN(viaRunner);
    hztest::fillNaN(viaKernel);
    const Buf* source = c.noSource ? nullptr : &src;
    ASSERT_TRUE(
        be.launch(KernelId::Copy, &viaRunner, source, nullptr, nullptr, p, c.gridW, 9, 2.0));
    hz::band<hzk::hz_copy>(c.gridW, 0, 9, viaKernel.data, source ? src.data : nullptr, nullptr,
                           nullptr, p);
    // Compares bytes, since NaN never equals itself and -0 equals 0 as floats. Whole strides are
    // covered, so stray writes into the row padding count too.
    EXPECT_EQ(std::memcmp(viaRunner.data, viaKernel.data,
                          static_cast<size_t>(viaRunner.h) * viaRunner.stride * sizeof(float4)),
              0);
  }
  be.release(src);
  be.release(viaRunner);
  be.release(viaKernel);
}

TEST_F(BasicKernels, GridLargerThanDestinationWritesOnlyTheDestination) {
  Buf dst;
  ASSERT_TRUE(be.alloc(dst, 3, 4));  // stride 4: column 3 is padding
  hztest::fillNaN(dst);
  HZParams p;
  hz::initParams(p, &dst, nullptr, nullptr);
  p.rowEnd = 3;  // the last row is cut off by rowEnd
  ASSERT_TRUE(be.launch(KernelId::Clear, &dst, nullptr, nullptr, nullptr, p, 9, 7, 1.0));
  // x runs to 3 to take in the padding column; only the 3 x 3 corner may have been cleared.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(std::isnan(at(dst, x, y)[0]), x == 3 || y == 3) << x << "," << y;

  hz::initParams(p, nullptr, nullptr, nullptr);  // no destination: rowEnd 0, nothing written
  EXPECT_EQ(p.rowEnd, 0);
  EXPECT_EQ(p.f6, 1.0f);
  ASSERT_TRUE(be.launch(KernelId::Clear, &dst, nullptr, nullptr, nullptr, p, 3, 4, 1.0));
  // Row 3 is still NaN from the fill, as the first launch stopped before it, so a write here would
  // show.
  EXPECT_TRUE(std::isnan(at(dst, 0, 3)[0]));
  be.release(dst);
}

TEST(InitParams, FillsTheHeaderAndClearsTheRest) {
  HZParams p;
  // Non-zero bytes everywhere make a field that initParams skips visible.
  std::memset(&p, 0x7f, sizeof p);
  // No pixels are needed, only sizes and strides; all nine numbers differ, so a mixed-up field
  // can't pass unnoticed.
  const Buf dst{nullptr, 5, 6, 8, false}, src{nullptr, 1, 2, 4, false},
      aux{nullptr, 9, 3, 12, false};
  hz::initParams(p, &dst, &src, &aux);
  EXPECT_EQ(p.dstW, 5);
  EXPECT_EQ(p.dstStride, 8);
  EXPECT_EQ(p.srcH, 2);
  EXPECT_EQ(p.auxStride, 12);
  EXPECT_EQ(p.rowEnd, 6);
  EXPECT_EQ(p.f6, 1.0f);
  EXPECT_EQ(p.f5, 0.0f);
  EXPECT_EQ(p.taps[95], 0u);
  EXPECT_EQ(p.mode, 0);
}
