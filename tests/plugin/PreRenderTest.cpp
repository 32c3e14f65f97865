// Smart pre-render: which parameters are read, the frame's mode, the
// checkout requests, the promised rectangles and the cache key.
#include <limits>

#include "PluginFixture.h"

namespace hzplug {
namespace {

using hzhost::Call;
using hzhost::Rect;
using hzhost::RenderOptions;

// The modes as they stand in the second word of the cache key. They are written out here, so a
// renumbering in the plug-in fails these tests.
constexpr int32_t kRender = 1, kCopy = 2, kTracked = 4;
// First word of the key, 0x485A4C4D. The words after it are the mode, 1 for a rasterized layer, 1
// for 8 and 16 bits or 0 for 32, the time step, and a last word that is 0 throughout these tests.
// cacheKey returns zeros for a key of another size, so comparing the tag also shows that a full
// key was mixed.
constexpr int32_t kTag = ('H' << 24) | ('Z' << 16) | ('L' << 8) | 'M';

// Each test sets parameters and layers on the fixture's host, runs pre-render alone and reads the
// result and the recorded calls. No test here goes on to render pixels.
class PreRenderTest : public PluginTest {
 protected:
  // The frame is local and ends at the return; only the result is handed on.
  hzhost::PreRenderResult preRender(const RenderOptions& options = {}) {
    auto frame = host.frame(options);
    return frame.preRender();
  }
  // Takes in the checkouts of whatever layer, so a test that expects one entry also proves that no
  // second layer was asked for.
  std::vector<Call> inputCheckouts(const hzhost::PreRenderResult& r) {
    return hzhost::callsOf(r.calls, Call::CheckoutLayer);
  }
};

// The depth should match the picture bound for the test, which is why GaussianRectangles passes
// the same value to both.
RenderOptions requesting(Rect r, int depth = 32) {
  RenderOptions o;
  o.request = r;
  o.depth = depth;
  return o;
}

TEST_F(PreRenderTest, BlurrinessZeroIsACopyOfTheRequest) {
  gaussian(0, true, 64, 32, 32);
  // The three requests are the whole layer, one reaching past it on all sides, and one inside it.
  // The maximum and the key are the same for them, so neither depends on the request.
  for (const Rect request : {Rect{0, 0, 64, 32}, Rect{-10, -10, 80, 40}, Rect{5, 6, 20, 30}}) {
    const auto r = preRender(requesting(request));
    ASSERT_EQ(r.err, PF_Err_NONE);
    const auto co = inputCheckouts(r);
    ASSERT_EQ(co.size(), 1u);
    EXPECT_EQ(co[0].index, 0);
    EXPECT_EQ(co[0].id, 1);
    EXPECT_EQ(co[0].rect, request);  // unchanged
    EXPECT_EQ(co[0].channelMask, PF_ChannelMask_ARGB);
    EXPECT_FALSE(co[0].preserveRgbOfZeroAlpha);
    EXPECT_EQ(r.maxResultRect, (Rect{0, 0, 64, 32}));
    // Never more than the host delivers.
    const Rect& got = co[0].resultRect;
    // The overlap of request and delivery: for {-10, -10, 80, 40} and a delivered {0, 0, 64, 32}
    // it is {0, 0, 64, 32}.
    EXPECT_EQ(r.resultRect,
              (Rect{std::max(request.left, got.left), std::max(request.top, got.top),
                    std::min(request.right, got.right), std::min(request.bottom, got.bottom)}));
    EXPECT_EQ(cacheKey(r), (std::array<int32_t, 6>{kTag, kCopy, 0, 0, 0, 0}));
    EXPECT_TRUE(r.hasPreRenderData);
    EXPECT_TRUE(r.hasDeleteFunc);
    EXPECT_FALSE(r.solid);
    EXPECT_EQ(r.flags, 0);
  }
}

// Rectangles are left, top, right, bottom in pixels of the downsampled frame. The checkout is the
// request grown by the reach; the maximum is the layer, grown by the reach only when edges are not
// repeated; the result is the request cut to the maximum.
struct GaussCase {
  const char* what;
  bool repeat;
  int downsample;
  int depth;
  Rect request;
  Rect checkout;  // the input asked for
  Rect result;
  Rect maxResult;
  int32_t linear;  // cache key word
};

// Blurriness 7.2 is a standard deviation of 2 pixels: a reach of 6 at full
// resolution and 3 at half resolution (the layer is 64 x 32).
TEST_F(PreRenderTest, GaussianRectangles) {
  // With a reach of 6, {10, 5, 30, 20} asks for {4, -1, 36, 26}. In the wide case the result is
  // cut from {-20, -20, 100, 100} to the layer plus 6, {-6, -6, 70, 38}. At half resolution the
  // layer is 32 x 16 and the reach 3, hence {-3, -3, 35, 19}.
  const GaussCase cases[] = {
      {"inside, repeat",
       true,
       1,
       32,
       {10, 5, 30, 20},
       {4, -1, 36, 26},
       {10, 5, 30, 20},
       {0, 0, 64, 32},
       0},
      {"whole layer, repeat, 8-bit",
       true,
       1,
       8,
       {0, 0, 64, 32},
       {-6, -6, 70, 38},
       {0, 0, 64, 32},
       {0, 0, 64, 32},
       1},
      {"wide request, transparent edges",
       false,
       1,
       16,
       {-20, -20, 100, 100},
       {-26, -26, 106, 106},
       {-6, -6, 70, 38},
       {-6, -6, 70, 38},
       1},
      {"half resolution",
       false,
       2,
       32,
       {0, 0, 32, 16},
       {-3, -3, 35, 19},
       {0, 0, 32, 16},
       {-3, -3, 35, 19},
       0},
  };
  for (const GaussCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The picture keeps its full 64 x 32 size even for the half resolution case; only the render
    // options are scaled.
    gaussian(7.2, c.repeat, 64, 32, c.depth);
    RenderOptions o = requesting(c.request, c.depth);
    o.downsample(c.downsample);
    const auto r = preRender(o);
    ASSERT_EQ(r.err, PF_Err_NONE);
    const auto co = inputCheckouts(r);
    ASSERT_EQ(co.size(), 1u);
    EXPECT_EQ(co[0].rect, c.checkout);
    EXPECT_EQ(r.resultRect, c.result);
    EXPECT_EQ(r.maxResultRect, c.maxResult);
    // The rectangles and the resolution leave no trace here: the first case and the half
    // resolution one have equal keys.
    EXPECT_EQ(cacheKey(r), (std::array<int32_t, 6>{kTag, kRender, 0, c.linear, 0, 0}));
  }
}

struct LayerCase {
  const char* what;
  int32_t applId;
  int32_t objectType;
  int32_t flags;
  bool rasterized;
};

// Text, shape and collapsed layers have nothing outside their frame: the
// request stays inside it, and the content is the frame itself.
TEST_F(PreRenderTest, RasterizedLayersStayInTheirFrame) {
  // The collapse flag counts for the AV layer but not for the camera, and a text layer counts only
  // under the first of the two hosts.
  const LayerCase cases[] = {
      {"footage", 0x46585443, AEGP_ObjectType_AV, 0, false},
      {"text", 0x46585443, AEGP_ObjectType_TEXT, 0, true},
      {"shape", 0x46585443, AEGP_ObjectType_VECTOR, 0, true},
      {"collapsed", 0x46585443, AEGP_ObjectType_AV, AEGP_LayerFlag_COLLAPSE, true},
      {"collapsed camera", 0x46585443, AEGP_ObjectType_CAMERA, AEGP_LayerFlag_COLLAPSE, false},
      {"text under the other host", PF_APPL_ID_PREMIERE, AEGP_ObjectType_TEXT, 0, false},
  };
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The three settings are written for each case, so nothing is carried over from the one
    // before.
    host.config().applId = c.applId;
    host.config().layerObjectType = c.objectType;
    host.config().layerFlags = c.flags;
    gaussian(7.2, false, 64, 32, 32);
    const auto r = preRender(requesting({-20, -20, 100, 100}));
    ASSERT_EQ(r.err, PF_Err_NONE);
    const auto co = inputCheckouts(r);
    ASSERT_EQ(co.size(), 1u);
    // The request grown by 6 is {-26, -26, 106, 106}. For a rasterized layer that is cut back to
    // the frame, yet the maximum below is the same for both kinds, because the blur still spreads
    // 6 pixels beyond the edge.
    EXPECT_EQ(co[0].rect, c.rasterized ? (Rect{0, 0, 64, 32}) : (Rect{-26, -26, 106, 106}));
    EXPECT_EQ(r.maxResultRect, (Rect{-6, -6, 70, 38}));
    EXPECT_EQ(cacheKey(r)[2], c.rasterized ? 1 : 0);
    // Under this host the layer's type is not even looked up.
    if (c.applId == PF_APPL_ID_PREMIERE) {
      EXPECT_TRUE(hzhost::callsOf(r.calls, Call::Aegp).empty());
    }
    EXPECT_TRUE(r.leftHeld.empty()) << joined(r.leftHeld);
  }
}

TEST_F(PreRenderTest, RasterizedTestWithoutAegpSuites) {
  // A text layer would set the third key word to 1. When either suite fails, the kind cannot be
  // found out, so the layer is treated as an ordinary one and pre-render still succeeds.
  host.config().layerObjectType = AEGP_ObjectType_TEXT;
  for (const char* suite : {kAEGPPFInterfaceSuite, kAEGPLayerSuite}) {
    for (auto fault :
         {hzhost::SuiteFault::Missing, hzhost::SuiteFault::Null, hzhost::SuiteFault::Hollow}) {
      SCOPED_TRACE(std::string(suite) + " " + std::to_string(static_cast<int>(fault)));
      // Clears the suite fault of the round before; otherwise the second suite would be tested
      // with the first still failing.
      host.faults() = hzhost::Faults{};
      host.faults().suites[suite] = fault;
      gaussian(7.2, false, 64, 32, 32);
      const auto r = preRender(requesting({0, 0, 64, 32}));
      ASSERT_EQ(r.err, PF_Err_NONE);
      EXPECT_EQ(cacheKey(r)[2], 0);
      EXPECT_TRUE(r.leftHeld.empty()) << joined(r.leftHeld);
    }
  }
}

// Every rectangle handed to the host is either non-empty or {0,0,0,0}.
TEST_F(PreRenderTest, EmptyRectanglesAreAlwaysZero) {
  // Cutting the far request {1000, 1000, 1100, 1100} to the maximum {-6, -6, 70, 38} gives {1000,
  // 1000, 70, 38}, with its sides crossed. Growing {50, 50, 10, 10} by 6 gives {44, 44, 16, 16},
  // still crossed. Such results must be turned into zeros before the host sees them.
  struct Case {
    const char* what;
    double blurriness;
    Rect request;
    bool bound;
  } cases[] = {
      {"copy far away", 0, {1000, 1000, 1100, 1100}, true},
      {"blur far away", 7.2, {1000, 1000, 1100, 1100}, true},
      {"inverted request", 7.2, {50, 50, 10, 10}, true},
      {"inverted copy", 0, {50, 50, 10, 10}, true},
      {"no input layer", 7.2, {0, 0, 64, 32}, false},
  };
  const Rect zero{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gaussian(c.blurriness, false, 64, 32, 32);
    if (!c.bound) {
      // gaussian has just bound a picture, so it is taken away again here.
      ASSERT_TRUE(host.bindLayer(0, hzhost::LayerSource{}));
    }
    const auto r = preRender(requesting(c.request));
    ASSERT_EQ(r.err, PF_Err_NONE);
    // A missing checkout makes at(0) throw, which fails the test instead of reading past the end.
    for (const Rect& rect : {r.resultRect, r.maxResultRect, inputCheckouts(r).at(0).rect}) {
      if (rect.empty()) {
        EXPECT_EQ(rect, zero);
      }
    }
    // The loop above lets a non-empty maximum or checkout pass; the result itself has to be empty
    // in all five cases.
    EXPECT_EQ(r.resultRect, zero);
  }
}

struct ReadCase {
  const char* what;
  std::vector<std::pair<int32_t, double>> values;
  std::vector<int32_t> read;  // parameter indices checked out, in order
};

// The blur type is read first and clamped; then only its own fields are
// read, in order. Unreadable and out-of-range values fall back or clamp.
TEST_F(PreRenderTest, ReadsOnlyTheChosenTypesParameters) {
  // A type of 2.9 is cut to 2, Gaussian, not rounded up to 3, Camera Lens. -3 reads the same list
  // as Vector and 99 the same as Motion. In Motion, 42 is read before the rest because it decides
  // between 43, 44 and the tracked fields.
  const ReadCase cases[] = {
      {"vector", {{kBlurType, popup(BlurType::Vector)}}, {1, 2, 3, 4, 5, 7, 8}},
      {"type below range", {{kBlurType, -3}}, {1, 2, 3, 4, 5, 7, 8}},
      {"gaussian 2.9", {{kBlurType, 2.9}}, {1, 9, 10, 11}},
      {"lens",
       {{kBlurType, popup(BlurType::Lens)}},
       {1, 12, 14, 15, 16, 17, 18, 22, 23, 24, 25, 28, 29, 30, 32, 33}},
      {"box", {{kBlurType, popup(BlurType::Box)}}, {1, 34, 35, 36, 37}},
      {"radial", {{kBlurType, popup(BlurType::Radial)}}, {1, 38, 39, 40, 41}},
      {"directional", {{kBlurType, popup(BlurType::Motion)}}, {1, 42, 43, 44}},
      {"type above range", {{kBlurType, 99}}, {1, 42, 43, 44}},
      {"tracked",
       {{kBlurType, popup(BlurType::Motion)}, {kMotionType, 2}},
       {1, 42, 45, 46, 47, 48, 50, 51}},
      {"motion type above range",
       {{kBlurType, popup(BlurType::Motion)}, {kMotionType, 7}},
       {1, 42, 45, 46, 47, 48, 50, 51}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    host.paramsSetup();
    bindInput(picture(16, 8, 32));
    for (const auto& [index, value] : c.values) set(index, value);
    const auto r = preRender();
    ASSERT_EQ(r.err, PF_Err_NONE);
    std::vector<int32_t> read;
    for (const auto& call : hzhost::callsOf(r.calls, Call::CheckoutParam))
      read.push_back(call.index);
    // Compares order as well as content, so a parameter read twice or in another place fails.
    EXPECT_EQ(read, c.read);
    // Every checkout is checked in again.
    EXPECT_EQ(hzhost::callsOf(r.calls, Call::CheckinParam).size(), read.size());
  }
}

// failingParam holds the name of the callback to fail and failIndex the parameter it fails for;
// failIndex means nothing while the name is null.
struct ModeCase {
  const char* what;
  std::vector<std::pair<int32_t, double>> values;
  int64_t timeStep, localTimeStep;
  const char* failingParam;  // checkout_param of this index fails; null: none
  int32_t failIndex;
  int32_t mode;
  int32_t step;  // cache key word
};

TEST_F(PreRenderTest, ModeOfTheFrame) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An unreadable type falls back to Vector, whose default amount blurs nothing, so the Blurriness
  // of 5 no longer counts and the frame is a copy. Tracked motion needs a time step: with timeStep
  // 0 the local step of 2 is used, and with both at 0 the frame is a copy. An amount of 0 makes a
  // copy too, unless Output is 2, since the vectors are still to be shown.
  const ModeCase cases[] = {
      {"gaussian",
       {{kBlurType, popup(BlurType::Gaussian)}, {kBlurriness, 5}},
       1,
       1,
       nullptr,
       0,
       kRender,
       0},
      {"NaN blurriness is the default 0",
       {{kBlurType, popup(BlurType::Gaussian)}, {kBlurriness, nan}},
       1,
       1,
       nullptr,
       0,
       kCopy,
       0},
      {"negative blurriness",
       {{kBlurType, popup(BlurType::Gaussian)}, {kBlurriness, -5}},
       1,
       1,
       nullptr,
       0,
       kCopy,
       0},
      {"unreadable blurriness",
       {{kBlurType, popup(BlurType::Gaussian)}, {kBlurriness, 5}},
       1,
       1,
       "checkout_param",
       9,
       kCopy,
       0},
      {"unreadable type is vector",
       {{kBlurType, popup(BlurType::Gaussian)}, {kBlurriness, 5}},
       1,
       1,
       "checkout_param",
       1,
       kCopy,
       0},
      {"huge blurriness",
       {{kBlurType, popup(BlurType::Gaussian)}, {kBlurriness, 1e300}},
       1,
       1,
       nullptr,
       0,
       kRender,
       0},
      {"lens radius 0 with a blur map",
       {{kBlurType, popup(BlurType::Lens)}, {kLensRadius, 0}},
       1,
       1,
       nullptr,
       0,
       kCopy,
       0},
      {"tracked",
       {{kBlurType, popup(BlurType::Motion)}, {kMotionType, 2}},
       1,
       1,
       nullptr,
       0,
       kTracked,
       1},
      {"tracked, local step only",
       {{kBlurType, popup(BlurType::Motion)}, {kMotionType, 2}},
       0,
       2,
       nullptr,
       0,
       kTracked,
       2},
      {"tracked without a step",
       {{kBlurType, popup(BlurType::Motion)}, {kMotionType, 2}},
       0,
       0,
       nullptr,
       0,
       kCopy,
       0},
      {"tracked without amount",
       {{kBlurType, popup(BlurType::Motion)}, {kMotionType, 2}, {kBlurAmount, 0}},
       1,
       1,
       nullptr,
       0,
       kCopy,
       0},
      {"vectors view without amount",
       {{kBlurType, popup(BlurType::Motion)}, {kMotionType, 2}, {kBlurAmount, 0}, {kOutput, 2}},
       1,
       1,
       nullptr,
       0,
       kTracked,
       1},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    host.faults() = hzhost::Faults{};
    host.paramsSetup();
    bindInput(picture(16, 8, 32));
    // Bound in every case, so that Camera Lens with radius 0 is seen to be a copy even with a map
    // at hand.
    ASSERT_TRUE(host.bindLayer(kBlurMapLayer, hzhost::LayerSource::still(picture(16, 8, 32))));
    for (const auto& [index, value] : c.values) set(index, value);
    if (c.failingParam) host.faults().calls.push_back({c.failingParam, c.failIndex, 0, 513});
    RenderOptions o;
    o.timeStep = c.timeStep;
    o.localTimeStep = c.localTimeStep;
    const auto r = preRender(o);
    // Failed reads are no error of the frame: the default stands in and pre-render goes on.
    ASSERT_EQ(r.err, PF_Err_NONE);
    const auto key = cacheKey(r);
    EXPECT_EQ(key[0], kTag);
    EXPECT_EQ(key[1], c.mode);
    EXPECT_EQ(key[4], c.step);
    EXPECT_EQ(key[5], 0);  // no neighbour frame is checked out
    // Holds for the tracked modes as well: the input at the current time is the only layer taken.
    EXPECT_EQ(checkoutIds(r.calls, Call::CheckoutLayer), std::vector<int32_t>{1});
    // The size limit below is checked for blurs only, up to the Blurriness of 1e300, which is read
    // as the end of its range.
    if (c.mode != kRender) continue;
    // However wide the blur, the promise stays within the world size limit.
    EXPECT_LE(r.maxResultRect.width(), 29990);
    EXPECT_LE(r.maxResultRect.height(), 29990);
  }
}

// Map layers are not checked out yet, whatever is bound.
TEST_F(PreRenderTest, NoMapCheckouts) {
  set(kBlurType, popup(BlurType::Vector));
  set(3, 10);  // Amount
  bindInput(picture(16, 8, 32));
  ASSERT_TRUE(host.bindLayer(kVectorMap, hzhost::LayerSource::still(picture(16, 8, 32))));
  const auto r = preRender();
  ASSERT_EQ(r.err, PF_Err_NONE);
  // Without an amount, Vector would be a copy, and finding no map checkout would prove little.
  EXPECT_EQ(cacheKey(r)[1], kRender);
  EXPECT_EQ(checkoutIds(r.calls, Call::CheckoutLayer), std::vector<int32_t>{1});
}

TEST_F(PreRenderTest, FailedInputCheckoutHandsNothingOver) {
  gaussian(7.2, true, 16, 8, 32);
  // The codes are cast because a braced list needs one common type. Whichever code the host
  // answers, a cancel included, comes back unchanged.
  for (int32_t error : {int32_t{PF_Err_OUT_OF_MEMORY}, int32_t{PF_Interrupt_CANCEL}, 513}) {
    host.faults() = hzhost::Faults{};
    // The 1 is the checkout id of the input; its parameter index is 0.
    host.faults().calls.push_back({"checkout_layer", 1, 0, error});
    const auto r = preRender();
    EXPECT_EQ(r.err, error);
    // With no data handed over there is nothing for the host to delete, so whatever was taken must
    // already be given back.
    EXPECT_FALSE(r.hasPreRenderData);
    EXPECT_TRUE(r.leftHeld.empty()) << joined(r.leftHeld);
  }
}

TEST_F(PreRenderTest, WithoutGuidMixing) {
  // A host without this callback costs only the key: pre-render succeeds and the guid stays empty.
  host.faults().noGuidMix = true;
  gaussian(7.2, true, 16, 8, 32);
  const auto r = preRender();
  EXPECT_EQ(r.err, PF_Err_NONE);
  EXPECT_TRUE(r.guid.empty());
}

}  // namespace
}  // namespace hzplug
