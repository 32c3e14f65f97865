// Smart render: its error codes, cancels, a failing host pool, and the copy
// of frames that need no blur.
#include "PluginFixture.h"

namespace hzplug {
namespace {

using hzhost::OutputFault;
using hzhost::RenderOptions;

using SmartRenderTest = PluginTest;

struct ErrorCase {
  const char* what;
  double blurriness;  // 0 is a copy
  OutputFault output;
  int32_t outputFormat;
  const char* failing;  // a host function failing with 513; null: none
  int32_t failKey;
  int32_t expected;
};

TEST_F(SmartRenderTest, ErrorCodes) {
  const ErrorCase cases[] = {
      {"render", 7.2, OutputFault::None, 0, nullptr, -1, PF_Err_NONE},
      {"no output world", 7.2, OutputFault::Null, 0, nullptr, -1, PF_Err_NONE},
      {"output without pixels", 7.2, OutputFault::NoData, 0, nullptr, -1,
       PF_Err_BAD_CALLBACK_PARAM},
      {"output of zero size", 0, OutputFault::ZeroSize, 0, nullptr, -1, PF_Err_BAD_CALLBACK_PARAM},
      {"8-bit BGRA output", 7.2, OutputFault::None, PF_PixelFormat_BGRA32, nullptr, -1,
       PF_Err_BAD_CALLBACK_PARAM},
      {"GPU float output", 0, OutputFault::None, PF_PixelFormat_GPU_BGRA128, nullptr, -1,
       PF_Err_BAD_CALLBACK_PARAM},
      // Rows closer than a row of pixels would overlap: threads would write the same bytes.
      {"output rows overlapping", 7.2, OutputFault::ShortRows, 0, nullptr, -1,
       PF_Err_BAD_CALLBACK_PARAM},
      {"output rows overlapping in a copy", 0, OutputFault::ShortRows, 0, nullptr, -1,
       PF_Err_BAD_CALLBACK_PARAM},
      {"output rows all the first", 7.2, OutputFault::NoRowBytes, 0, nullptr, -1,
       PF_Err_BAD_CALLBACK_PARAM},
      {"input pixels refused", 7.2, OutputFault::None, 0, "checkout_layer_pixels", 1, 513},
      {"output refused", 0, OutputFault::None, 0, "checkout_output", -1, 513},
      {"pool failing in a copy", 0, OutputFault::None, 0, "iterate_generic", -1,
       PF_Err_OUT_OF_MEMORY},
      {"pool failing in a render", 7.2, OutputFault::None, 0, "iterate_generic", -1,
       PF_Err_OUT_OF_MEMORY},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    host.faults() = hzhost::Faults{};
    host.faults().output = c.output;
    host.faults().outputFormat = c.outputFormat;
    if (c.failing) host.faults().calls.push_back({c.failing, c.failKey, 0, 513});
    gaussian(c.blurriness, true, 48, 20, 32);
    RenderOptions o;
    o.poisonOutput = true;
    const auto r = host.render(o);
    EXPECT_TRUE(r.hostError.empty()) << r.hostError;
    EXPECT_EQ(r.err, c.expected);
    EXPECT_TRUE(r.smart.leftHeld.empty()) << joined(r.smart.leftHeld);
    if (c.expected == PF_Err_BAD_CALLBACK_PARAM) {  // refused before any work
      EXPECT_TRUE(hzhost::callsOf(r.smart.calls, hzhost::Call::Iterate).empty());
    }
    if (c.expected == PF_Err_NONE && c.output == OutputFault::None) {
      EXPECT_EQ(r.rect, (hzhost::Rect{0, 0, 48, 20}));
    }
  }
}

TEST_F(SmartRenderTest, MissingPreRenderData) {
  gaussian(7.2, true, 16, 8, 32);
  auto frame = host.frame(RenderOptions{});
  ASSERT_EQ(frame.preRender().err, PF_Err_NONE);
  const auto r = frame.smartRender({false, true});
  EXPECT_EQ(r.err, PF_Err_INTERNAL_STRUCT_DAMAGED);
  EXPECT_FALSE(r.outputCheckedOut);
}

TEST_F(SmartRenderTest, GpuCommandTakesTheCpuPath) {
  gaussian(7.2, true, 40, 24, 16);
  RenderOptions o;
  o.depth = 16;
  auto cpu = host.frame(o), gpu = host.frame(o);
  ASSERT_EQ(cpu.preRender().err, PF_Err_NONE);
  ASSERT_EQ(gpu.preRender().err, PF_Err_NONE);
  const auto a = cpu.smartRender();
  const auto b = gpu.smartRender({true, false});
  ASSERT_EQ(a.err, PF_Err_NONE);
  ASSERT_EQ(b.err, PF_Err_NONE);
  EXPECT_EQ(a.output.bytes, b.output.bytes);
}

// A buffer of more than 2^30 pixels is refused: the frame fails with 4 and
// nothing is left allocated (the layer's world is one row repeated).
TEST_F(SmartRenderTest, InputTooLargeForABuffer) {
  set(kBlurType, popup(BlurType::Gaussian));
  set(kBlurriness, 7.2);
  const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
  ASSERT_TRUE(host.bindLayer(0, hzhost::LayerSource::solid(1, 300000000, grey)));
  RenderOptions o;
  o.request = hzhost::Rect{0, 0, 1, 300000000};
  const auto r = host.render(o);
  EXPECT_EQ(r.err, PF_Err_OUT_OF_MEMORY);
  EXPECT_EQ(r.failedCommand, PF_Cmd_SMART_RENDER);
  // The promise was cut to the largest world.
  EXPECT_EQ(r.pre.resultRect.height(), 29990);
}

// A pixel-format query that fails leaves a world's format unknown: reading a
// float world as 8 bits would give every value wrong. The frame fails with the
// query's error, for the output (the first query) and for the input.
TEST_F(SmartRenderTest, FailedPixelFormatQueryFailsTheFrame) {
  gaussian(3.6, true, 16, 12, 32);
  constexpr int32_t kQueryError = PF_Err_BAD_CALLBACK_PARAM;
  for (int32_t nth : {1, 2}) {
    SCOPED_TRACE(nth);
    host.faults() = hzhost::Faults{};
    host.faults().calls.push_back({"PF_GetPixelFormat", -1, nth, kQueryError});
    RenderOptions o;
    o.depth = 32;
    const auto r = host.render(o);
    EXPECT_EQ(r.err, kQueryError);
    EXPECT_EQ(r.failedCommand, PF_Cmd_SMART_RENDER);
  }
}

// A cancel seen by any poll of the call makes it 517, also when it comes at
// the very last poll, after the blur itself has succeeded.
TEST_F(SmartRenderTest, CancelIsReportedEvenAfterASuccessfulRender) {
  host.config().threads = 1;  // every poll on one thread: a repeatable count
  for (double blurriness : {7.2, 0.0}) {
    SCOPED_TRACE(blurriness);
    gaussian(blurriness, true, 64, 48, 8);
    RenderOptions o;
    o.depth = 8;
    host.faults() = hzhost::Faults{};
    const auto clean = host.render(o);
    ASSERT_EQ(clean.err, PF_Err_NONE);
    const int32_t polls = clean.smart.abortPolls;
    ASSERT_GT(polls, 0);
    for (int32_t after : {0, polls / 2, polls - 1}) {
      SCOPED_TRACE(after);
      host.faults().cancelAfterPolls = after;
      const auto r = host.render(o);
      EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
      EXPECT_EQ(r.failedCommand, PF_Cmd_SMART_RENDER);
      EXPECT_TRUE(r.smart.leftHeld.empty()) << joined(r.smart.leftHeld);
    }
    host.faults().cancelAfterPolls = polls;  // one poll too late: no cancel seen
    EXPECT_EQ(host.render(o).err, PF_Err_NONE);
  }
}

// Without the abort callback, the iterate suite or the world suite the frame
// still renders (serially; the world's depth from its flags) to the same pixels.
TEST_F(SmartRenderTest, RendersWithoutOptionalHostServices) {
  gaussian(7.2, false, 40, 24, 16);
  RenderOptions o;
  o.depth = 16;
  const auto reference = host.render(o);
  ASSERT_EQ(reference.err, PF_Err_NONE);
  struct Case {
    const char* what;
    const char* suite;
    hzhost::SuiteFault fault;
    bool noAbort;
  } cases[] = {
      {"no abort callback", nullptr, {}, true},
      {"no iterate suite", kPFIterate8Suite, hzhost::SuiteFault::Missing, false},
      {"hollow iterate suite", kPFIterate8Suite, hzhost::SuiteFault::Hollow, false},
      {"no world suite", kPFWorldSuite, hzhost::SuiteFault::Missing, false},
      {"null world suite", kPFWorldSuite, hzhost::SuiteFault::Null, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.faults() = hzhost::Faults{};
    if (c.suite) host.faults().suites[c.suite] = c.fault;
    host.faults().noAbortCallback = c.noAbort;
    const auto r = host.render(o);
    ASSERT_EQ(r.err, PF_Err_NONE);
    EXPECT_EQ(r.rect, reference.rect);
    EXPECT_EQ(r.image.bytes, reference.image.bytes);
  }
}

// A copy frame writes the overlap of input and output byte for byte and
// clears the rest of a larger output world.
TEST_F(SmartRenderTest, CopyFrameClearsWhatTheInputDoesNotCover) {
  for (int depth : {8, 16, 32}) {
    SCOPED_TRACE(depth);
    const hzhost::Image input = picture(24, 10, depth, 1, true);
    gaussian(0, true, 24, 10, depth);
    bindInput(input);
    host.faults().output = OutputFault::OtherSize;  // one column wider
    RenderOptions o;
    o.depth = depth;
    o.poisonOutput = true;
    const auto r = host.render(o);
    ASSERT_EQ(r.err, PF_Err_NONE);
    ASSERT_EQ(r.rect, (hzhost::Rect{0, 0, 25, 10}));
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 25; ++x)
        for (int c = 0; c < 4; ++c) {
          const float want = x < 24 ? input.at(x, y, c) : 0.0f;
          ASSERT_EQ(r.image.at(x, y, c), want) << x << "," << y << "," << c;
        }
  }
}

TEST_F(SmartRenderTest, CopyBetweenDifferentFormatsClearsTheOutput) {
  host.faults().layerFormat = PF_PixelFormat_GPU_BGRA128;
  gaussian(0, true, 12, 6, 32);
  RenderOptions o;
  o.poisonOutput = true;
  const auto r = host.render(o);
  ASSERT_EQ(r.err, PF_Err_NONE);
  ASSERT_FALSE(r.image.empty());
  for (uint8_t b : r.image.bytes) ASSERT_EQ(b, 0);
}

// Layers of no pixels render without error to nothing.
TEST_F(SmartRenderTest, EmptyInputLayer) {
  for (double blurriness : {0.0, 7.2}) {
    for (bool bound : {false, true}) {
      SCOPED_TRACE(std::to_string(blurriness) + (bound ? " empty image" : " no layer"));
      gaussian(blurriness, false, 8, 8, 32);
      ASSERT_TRUE(host.bindLayer(
          0, bound ? hzhost::LayerSource::still(hzhost::Image{}) : hzhost::LayerSource{}));
      const auto r = host.render(RenderOptions{});
      EXPECT_EQ(r.err, PF_Err_NONE);
      EXPECT_EQ(r.pre.resultRect, hzhost::Rect{});
      EXPECT_EQ(r.pre.maxResultRect, hzhost::Rect{});
    }
  }
}

}  // namespace
}  // namespace hzplug
