// The velocity kernels of the tracked motion blur: flows carried up, the
// combination of the two flows into one velocity, and the motion-vector view.
#include <gtest/gtest.h>

#include <cmath>

#include "EngineFixture.h"
#include "HZCpuBackend.h"
#include "TestPool.h"

using hz::Buf;
using hz::float4;
using hz::HZParams;
using hz::KernelId;
using hz::VelocityArgs;
using hztest::at;

namespace {

// Each helper runs one kernel on flat inputs: it allocates the shared buffers, fills them, packs
// the parameters, launches and reads a single pixel. It then calls TearDown itself, so a test can
// call the helpers repeatedly without one call's buffers reaching the next. The fixture's own
// TearDown therefore releases buffers already released or, after `view`, never allocated, and
// `release` has to accept that.
class VelocityKernels : public hztest::BackendTest<3> {
 protected:
  void TearDown() override {
    for (Buf* b : {&next, &prev, &cover, &dst}) be.release(*b);
  }

  // hz_mvel over a 10 x 10 frame of uniform flows; the result at (4, 4).
  float4 velocity(const float4* n, const float4* pv, float scale, float most, int coverage,
                  float4 coverColour = {0, 0, 0, 1}) {
    EXPECT_TRUE(be.alloc(next, 10, 10) && be.alloc(prev, 10, 10) && be.alloc(cover, 10, 10) &&
                be.alloc(dst, 10, 10));
    // An absent flow is still allocated and bound, but holds NaN: a kernel that used it despite
    // the `setFlows` flags would carry NaN into the result.
    hztest::fill(next, [&](int, int) { return n ? *n : float4{NAN, NAN, NAN, NAN}; });
    hztest::fill(prev, [&](int, int) { return pv ? *pv : float4{NAN, NAN, NAN, NAN}; });
    hztest::fill(cover, [&](int, int) { return coverColour; });
    HZParams p;
    hz::initParams(p, &dst, &next, &prev);
    VelocityArgs::setFlows(p, n != nullptr, pv != nullptr);
    VelocityArgs::setVectorScale(p, scale);
    VelocityArgs::setMaxLength(p, most);
    VelocityArgs::setCoverage(p, coverage, cover.stride);
    // The matte goes in as a flat float table, four floats per pixel over whole strides, so the
    // kernel needs the stride given to `setCoverage` to find a row.
    const hz::Table table{reinterpret_cast<float*>(cover.data),
                          static_cast<uint64_t>(cover.h) * cover.stride * 4};
    EXPECT_TRUE(be.launch(KernelId::Mvel, &dst, &next, &prev, &table, p, 10, 10, 4));
    // From (4, 4) the short flows of the cases land inside the 10 x 10 frame, while a flow of 100
    // leaves it. The pixel is copied out before the buffers go.
    const float4 v = at(dst, 4, 4);
    TearDown();
    return v;
  }

  float4 view(float4 v, float sx, float sy, int depth, int dx = 0) {
    EXPECT_TRUE(be.alloc(prev, 2, 2) && be.alloc(dst, 1, 1));
    hztest::fill(prev, [&](int, int) { return v; });
    HZParams p;
    hz::initParams(p, &dst, nullptr, &prev);
    VelocityArgs::setOffset(p, dx, 0);
    VelocityArgs::setViewScale(p, sx, sy);
    VelocityArgs::setViewDepth(p, depth);
    EXPECT_TRUE(be.launch(KernelId::MvView, &dst, nullptr, &prev, nullptr, p, 1, 1, 2));
    const float4 out = at(dst, 0, 0);
    TearDown();
    return out;
  }

  Buf next, prev, cover, dst;
};

}  // namespace

TEST_F(VelocityKernels, TwoFlowsCombineIntoOneVelocity) {
  // `n` and `p` hold x, y and confidence. The previous flow points backwards, so it counts
  // negated: {-2, -1} gives {2, 1}. `most` caps the length: {30, 40} is 50 long, and a cap of 10
  // scales it to {6, 8}.
  struct Case {
    const char* what;
    bool hasNext, hasPrev;
    float4 n, p;
    float scale, most;
    float4 want;
  } cases[] = {
      {"next only, scaled", true, false, {2, 1, 0.5f, 0}, {}, 0.5f, 100, {1, 0.5f}},
      {"previous only, reversed", false, true, {}, {-2, -1, 0.5f, 0}, 1, 100, {2, 1}},
      {"opposite flows agree", true, true, {3, 0, 1, 0}, {-3, 0, 0.25f, 0}, 1, 100, {3, 0}},
      {"disagreeing equals: the longer", true, true, {4, 0, 1, 0}, {2, 0, 1, 0}, 1, 100, {4, 0}},
      {"disagreeing equals: ties go next", true, true, {3, 0, 1, 0}, {3, 0, 1, 0}, 1, 100, {3, 0}},
      {"lopsided: the heavier", true, true, {4, 0, 0.2f, 0}, {2, 0, 1, 0}, 1, 100, {-2, 0}},
      {"next leaves the frame", true, true, {100, 0, 1, 0}, {-1, 0, 0.5f, 0}, 1, 100, {1, 0}},
      {"no confidence still counts", true, false, {2, 0, -5, 0}, {}, 1, 100, {2, 0}},
      {"length limited", true, false, {30, 40, 1, 0}, {}, 1, 10, {6, 8}},
      {"nothing present", false, false, {}, {}, 1, 100, {0, 0}},
  };
  for (const Case& c : cases) {
    const float4 v = velocity(c.hasNext ? &c.n : nullptr, c.hasPrev ? &c.p : nullptr, c.scale,
                              c.most, hz::kCoverageNone);
    const float len = std::hypot(c.want[0], c.want[1]);
    // The kernel's third channel is coverage, 1 without a matte, and the fourth is the length of
    // the final vector.
    EXPECT_TRUE(hztest::samePixel(v, float4{c.want[0], c.want[1], 1, len}, 1e-5f)) << c.what;
  }
  // Opposite flows of unequal confidence meet at their weighted mean.
  const float4 n{4, 0, 1, 0}, p{-2, 0, 0.6f, 0};
  const float4 v = velocity(&n, &p, 1, 100, hz::kCoverageNone);
  // The flows, 4 and 2 once reversed, differ by 2 against a tolerance of 0.15 * 4 + 0.5 = 1.1, so
  // t = 2 / 1.1 - 1, about 0.82. The less confident weight fades by t from 0.6 to about 0.11,
  // giving about 3.80. At twice the tolerance it would be gone.
  const float t = std::clamp(2.0f / (0.15f * 4 + 0.5f) - 1, 0.0f, 1.0f);
  const float wN = 1, wP = 0.6f + (0 - 0.6f) * t;
  EXPECT_NEAR(v[0], (wN * 4 + wP * 2) / (wN + wP), 1e-5f);
}

TEST_F(VelocityKernels, CoverageComesFromTheMatteLuminanceOrTheAlpha) {
  const float4 n{1, 0, 1, 0}, colour{1, 0.5f, 0, 0.2f};
  // Rec. 709 weights on {1, 0.5, 0}: 0.2126 + 0.7152 * 0.5. The matte's alpha of 0.2 plays no
  // part.
  EXPECT_NEAR(velocity(&n, nullptr, 1, 9, hz::kCoverageLuma, colour)[2], 0.2126f + 0.3576f, 1e-6f);
  EXPECT_NEAR(velocity(&n, nullptr, 1, 9, hz::kCoverageAlpha, colour)[2], 0.2f, 1e-6f);
  EXPECT_EQ(velocity(&n, nullptr, 1, 9, hz::kCoverageNone, colour)[2], 1.0f);
  // Coverage is clamped to 0..1 at both ends: a luminance of 2 gives 1, and an alpha of -1 gives
  // 0.
  EXPECT_EQ(velocity(&n, nullptr, 1, 9, hz::kCoverageLuma, {2, 2, 2, 1})[2], 1.0f);
  EXPECT_EQ(velocity(&n, nullptr, 1, 9, hz::kCoverageAlpha, {0, 0, 0, -1})[2], 0.0f);
}

TEST_F(VelocityKernels, ViewEncodesVelocityPerOutputDepth) {
  const float4 still{0, 0, 1, 0}, moving{16, 8, 1, 0};
  // This is 127/255: at 8 bits zero velocity sits on a whole code value, not at 0.5.
  const float grey8 = 0.49803921580314636f;
  EXPECT_TRUE(hztest::samePixel(view(still, 32, 32, hz::kView8), {grey8, grey8, grey8, 1}));
  EXPECT_TRUE(hztest::samePixel(view(still, 32, 32, hz::kView16), {0.5f, 0.5f, 0.5f, 1}));
  EXPECT_TRUE(hztest::samePixel(view(still, 32, 32, hz::kViewFloat), {0, 0, 0, 1}));
  // Up is positive; float output is not clamped, the others are.
  EXPECT_TRUE(hztest::samePixel(view(moving, 32, 32, hz::kViewFloat), {0.5f, -0.25f, 0, 1}));
  // 16 / 32 = 0.5 maps to 0.5 + 0.5 / 2 = 0.75, and 8 / 32 = 0.25, with y flipped, to 0.5 - 0.25 /
  // 2 = 0.375.
  EXPECT_TRUE(
      hztest::samePixel(view(moving, 32, 32, hz::kView16), {0.75f, 0.375f, 0.5f, 1}, 1e-7f));
  // 16 / 8 = 2 is clamped to 1, hence 127 + 127 = 254; y gives 127 - 0.25 * 127 = 95.25, left
  // unrounded.
  EXPECT_TRUE(hztest::samePixel(view(moving, 8, 32, hz::kView8),
                                {254.0f / 255, (127 - 31.75f) / 255, grey8, 1}, 1e-6f));
  // A NaN or negative scale acts as 1e-6, so the output stays finite. The tolerance of 8 suits
  // values in the millions.
  EXPECT_TRUE(hztest::samePixel(view(moving, NAN, -1, hz::kViewFloat), {16e6f, -8e6f, 0, 1}, 8));
  // Column 2 lies outside the 2-wide source, so even alpha is 0.
  EXPECT_TRUE(hztest::samePixel(view(moving, 32, 32, hz::kViewFloat, 2), {0, 0, 0, 0}));
}

TEST_F(VelocityKernels, FlowUpSamplesTheCoarseFlowAtPixelCentres) {
  ASSERT_TRUE(be.alloc(prev, 2, 2) && be.alloc(dst, 4, 4));
  // The values equal the coordinates, so each output shows where it was sampled; the 9 must not
  // survive into the fourth channel.
  hztest::fill(prev, [](int x, int y) { return float4{float(x), float(y), 0.5f + x, 9}; });
  HZParams p;
  hz::initParams(p, &dst, &prev, nullptr);
  VelocityArgs::setUpScale(p, 2);
  ASSERT_TRUE(be.launch(KernelId::FlowUp, &dst, &prev, nullptr, nullptr, p, 4, 4, 4));
  // Working x 0..3 sit at coarse x -0.25, 0.25, 0.75, 1.25: clamped to 0 and 1.
  const float coarse[4] = {0, 0.25f, 0.75f, 1};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_TRUE(hztest::samePixel(at(dst, x, y),
                                    {2 * coarse[x], 2 * coarse[y], 0.5f + coarse[x], 0}, 1e-6f))
          << x << "," << y;
}
