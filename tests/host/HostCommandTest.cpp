// Commands one at a time: suites acquired and released, parameters as
// registered, values and keyframes as checked out, layer checkouts as the host
// answers them.
#include <cmath>

#include "HostTestSupport.h"

using hzhost::Call;
using hzhost::callsOf;
using hzhost::Host;
using hzhost::Image;
using hzhost::Key;
using hzhost::Rect;
using hzhost::RenderOptions;
using namespace hosttest;

// Global setup must succeed with the same version in all three cases; only the registration
// depends on the suite. Each case builds its own Host, so a fault set for one cannot carry over to
// the next.
TEST(HostSuites, GlobalSetupAcquiresRegistersAndReleasesUnderEachSuiteFault) {
  struct Case {
    const char* what;
    std::optional<hzhost::SuiteFault> fault;
    bool registers;
  };
  const Case cases[] = {
      {"suite available", std::nullopt, true},
      {"suite missing", hzhost::SuiteFault::Missing, false},
      {"suite null", hzhost::SuiteFault::Null, false},
  };
  for (const Case& c : cases) {
    Host host;
    ASSERT_TRUE(host.load(HZ_PROBE_MODULE));
    // Set between load and global setup, because the suite is acquired inside global setup. The
    // case without a fault leaves the host's faults as they were.
    if (c.fault) host.faults().suites["AEGP Utility Suite"] = *c.fault;
    const auto r = host.globalSetup();
    EXPECT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r.out.myVersion, 7u) << c.what;
    const auto acquires = callsOf(r.calls, Call::AcquireSuite);
    ASSERT_EQ(acquires.size(), 1u) << c.what;
    EXPECT_EQ(acquires[0].text, "AEGP Utility Suite");
    EXPECT_EQ(acquires[0].version, 13);
    // A missing suite answers the acquire with an error, while a null one answers with no error
    // and still leads to no registration. A plug-in that checks only the error code would miss the
    // second case.
    EXPECT_EQ(acquires[0].err != 0, c.fault == hzhost::SuiteFault::Missing) << c.what;
    const auto aegp = callsOf(r.calls, Call::Aegp);
    ASSERT_EQ(aegp.size(), c.registers ? 1u : 0u) << c.what;
    if (c.registers) {
      EXPECT_EQ(aegp[0].function, "AEGP_RegisterWithAEGP");
      EXPECT_EQ(aegp[0].text, "Probe");
    }
    EXPECT_TRUE(r.leftHeld.empty()) << c.what;
    EXPECT_TRUE(host.unreleased().empty()) << c.what;
    EXPECT_TRUE(host.violations().empty()) << c.what;
  }
}

// The probe's command 1001 leaves a suite held, 1003 leaves a parameter checked out, and 1002
// releases a suite it does not hold.
TEST(HostSuites, LeftoversAndStrayReleasesAreReported) {
  auto host = probeHost();
  const auto leak = host->command(1001);
  ASSERT_EQ(leak.leftHeld.size(), 1u);
  EXPECT_NE(leak.leftHeld[0].find("PF World Suite"), std::string::npos);
  // The leak shows in two places: in the result of the command that caused it and in the host's
  // own list, which FaultTest checks at the end of a test.
  ASSERT_EQ(host->unreleased().size(), 1u);
  // The host takes the suite back: the next command starts clean.
  EXPECT_TRUE(host->about().leftHeld.empty());

  const auto unpaired = host->command(1003);
  ASSERT_EQ(unpaired.leftHeld.size(), 1u);
  EXPECT_NE(unpaired.leftHeld[0].find("checkout_param"), std::string::npos);

  // Leftovers are not violations, so the list is still empty after both leaks. Checking this
  // before 1002 ties the single entry found below to the stray release alone.
  EXPECT_TRUE(host->violations().empty());
  host->command(1002);
  ASSERT_EQ(host->violations().size(), 1u);
  EXPECT_NE(host->violations()[0].find("ReleaseSuite"), std::string::npos);
}

TEST(HostParams, DefinitionsAreCopiedAsRegistered) {
  auto host = probeHost();
  const auto& p = host->params();
  // The count includes the input layer at index 0, so the probe itself adds seven.
  ASSERT_EQ(p.size(), 8u);
  EXPECT_EQ(p[0].kind, hzhost::ParamKind::Layer);
  EXPECT_EQ(p[kAmount].name, "Amount");
  EXPECT_EQ(p[kAmount].kind, hzhost::ParamKind::FloatSlider);
  EXPECT_EQ(p[kAmount].validMin, -100);
  EXPECT_EQ(p[kAmount].sliderMax, 10);
  // Compared as floats because 0.05 has no exact binary form: a tolerance that has passed through
  // a float differs from the double 0.05.
  EXPECT_FLOAT_EQ(static_cast<float>(p[kAmount].curveTolerance), 0.05f);
  EXPECT_EQ(p[kMode].choices, (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  EXPECT_TRUE(p[kMode].cannotTimeVary());
  // Popup choices count from 1, so the default 2 is Beta.
  EXPECT_EQ(p[kMode].defaultValue, 2);
  // A percentage of the layer's height, not pixels; CheckoutGivesTheValueAtTheRenderTime follows
  // it to 6.25 pixels.
  EXPECT_EQ(p[kCenter].defaultY, 25);
  EXPECT_EQ(p[kFlag].name, "");
  EXPECT_EQ(p[kFlag].label, "Flag");
  EXPECT_EQ(p[kOther].diskId, 6);
  EXPECT_NE(host->registeredDef(kMode), nullptr);
  // Valid indexes run from 0 to 7, so 8 is the first one past the end and gives null.
  EXPECT_EQ(host->registeredDef(8), nullptr);
}

TEST(HostParams, FailingAddParamStopsRegistration) {
  Host host;
  ASSERT_TRUE(host.load(HZ_PROBE_MODULE));
  // The 3 picks the third add_param call: two succeed, the third returns the error, and the probe
  // must pass that error on without trying a fourth.
  host.faults().calls.push_back({"add_param", -1, 3, kErrOutOfMemory, hzhost::Raise::None});
  const auto r = host.paramsSetup();
  EXPECT_EQ(r.err, kErrOutOfMemory);
  EXPECT_EQ(host.params().size(), 3u);  // the input layer and the two added before
  // The failed call is recorded too. This 3 is two successes and one failure, while the 3 above is
  // the input layer and two added parameters.
  EXPECT_EQ(callsOf(r.calls, Call::AddParam).size(), 3u);
}

TEST(HostParams, KeyframesInterpolateOrHoldAndHoldOutside) {
  auto host = probeHost();
  // A key is a time and a value. The host has to order them itself, or the lookups between 0 and
  // 10 below would go wrong.
  ASSERT_TRUE(host->setKeys(kAmount, {{10, 100}, {0, 0}}));  // given out of order
  ASSERT_TRUE(host->setKeys(kCount, {{0, 1}, {4, 2}}));
  ASSERT_TRUE(host->setKeys(kFlag, {{0, 0}, {10, 1}}));
  ASSERT_TRUE(host->setKeys(kAngle, {{0, -90}, {2, 90}}));
  ASSERT_TRUE(host->setKeys(kCenter, {{0, 10, 20}, {10, 30, 0}}));
  struct Case {
    int index;
    double time;
    double value;
    double value2;
  };
  // Between keys the value is linear: the amount at 2.5 is a quarter of the way from 0 to 100, so
  // 25. The count at 1 is 1.25 and rounds to 1, at 3 it is 1.75 and rounds to 2. The angle at 1.5
  // is -90 + 0.75 x 180 = 45, and the centre at 5 is halfway between (10, 20) and (30, 0).
  const Case cases[] = {
      {kAmount, -5, 0, 0},   {kAmount, 2.5, 25, 0}, {kAmount, 10, 100, 0},
      {kAmount, 99, 100, 0}, {kCount, 1, 1, 0},     {kCount, 3, 2, 0},  // integer sliders round
      {kFlag, 9.9, 0, 0},    {kFlag, 10, 1, 0},  // checkboxes hold the earlier key
      {kAngle, 1.5, 45, 0},  {kCenter, 5, 20, 10},
  };
  for (const Case& c : cases) {
    // No case expects -1, so a call that succeeds without writing the value still fails the
    // comparison.
    double v = -1, v2 = -1;
    ASSERT_TRUE(host->valueAt(c.index, c.time, &v, &v2));
    EXPECT_DOUBLE_EQ(v, c.value) << "param " << c.index << " at " << c.time;
    // Only the point has a second coordinate; the 0 in the other rows is filler and is not
    // compared.
    if (c.index == kCenter) {
      EXPECT_DOUBLE_EQ(v2, c.value2) << "at " << c.time;
    }
  }
}

TEST(HostParams, SettersRejectWhatAParameterCannotHold) {
  auto host = probeHost();
  std::string why;
  EXPECT_FALSE(host->setKeys(kMode, {{0, 1}, {5, 3}}, &why));
  EXPECT_NE(why.find("cannot vary in time"), std::string::npos) << why;
  EXPECT_TRUE(host->setKeys(kMode, {{0, 3}}));  // a single key is a constant
  EXPECT_FALSE(host->setValue(kOther, 1, &why)) << "a layer has no value";
  EXPECT_FALSE(host->setValue(kMode, std::nan(""), &why)) << "a popup holds an integer";
  // Signed 16.16 holds whole parts below 32768, so 40000 does not fit.
  EXPECT_FALSE(host->setValue(kAngle, 40000, &why)) << "beyond 16.16 fixed point";
  EXPECT_FALSE(host->setValue(kCenter, 1, &why)) << "points take two coordinates";
  EXPECT_FALSE(host->setPoint(kAmount, 1, 2, &why));
  EXPECT_FALSE(host->setValue(99, 1, &why));
  // Floats take anything, far out of range and NaN included: the plug-in must cope.
  EXPECT_TRUE(host->setValue(kAmount, std::nan("")));
  // A popup is checked for holding an integer, not for its range: -5 is accepted although no
  // choice has that number, and the plug-in will be given it.
  EXPECT_TRUE(host->setValue(kMode, -5));
}

TEST(HostParams, CheckoutGivesTheValueAtTheRenderTime) {
  auto host = probeHost();
  ASSERT_TRUE(host->bindLayer(0, hzhost::LayerSource::still(pattern(101, 50, 8))));
  ASSERT_TRUE(host->setKeys(kAmount, {{0, 0}, {10, 100}}));
  ASSERT_TRUE(host->setValue(kMode, 3));
  RenderOptions opt;
  // Halfway between the keys at 0 and 10, so the amount must read 50.
  opt.time = 5;
  opt.downsample(2);
  const auto pre = host->frame(opt).preRender();
  ASSERT_TRUE(pre.ok()) << pre.hostError;
  const auto reads = callsOf(pre.calls, Call::CheckoutParam);
  ASSERT_EQ(reads.size(), 6u);
  EXPECT_EQ(reads[0].index, kAmount);
  EXPECT_EQ(reads[0].time, 5);
  EXPECT_DOUBLE_EQ(reads[0].value, 50);
  EXPECT_DOUBLE_EQ(reads[1].value, 3);
  // The point's default is a percentage of the layer, given in pixels of the
  // half-resolution render: 50 % of 101 and 25 % of 50, halved.
  EXPECT_EQ(reads[4].index, kCenter);
  // The fractions are kept: 101 x 0.5 / 2 = 25.25 and 50 x 0.25 / 2 = 6.25. Taking the half-size
  // frame rounded up to 51 pixels would give 25.5 instead.
  EXPECT_DOUBLE_EQ(reads[4].value, 25.25);
  EXPECT_DOUBLE_EQ(reads[4].value2, 6.25);
  EXPECT_EQ(callsOf(pre.calls, Call::CheckinParam).size(), 6u);
  EXPECT_TRUE(pre.leftHeld.empty());
}

TEST(HostCheckout, LayersAnswerAsTheHostDoesAtEveryTime) {
  auto host = probeHost();
  // The input exists at times 0 and 1 only; the other layer is not chosen.
  std::map<int64_t, hzhost::Image> frames;
  frames[0] = pattern(101, 50, 8);
  frames[1] = pattern(101, 50, 8, 1);
  ASSERT_TRUE(host->bindLayer(0, hzhost::LayerSource::perTime(std::move(frames))));
  RenderOptions opt;
  opt.downsample(2);
  // The aspect must change nothing below: only the downsample shrinks the rectangles, and the
  // reference size stays 101 x 50.
  opt.pixelAspect = {2, 1};
  // Reaches past the frame on the left and at the bottom, so clipping to 51 x 25 turns it into {0,
  // 5, 30, 25}.
  opt.request = Rect{-10, 5, 30, 100};
  const auto pre = host->frame(opt).preRender();
  ASSERT_TRUE(pre.ok()) << pre.hostError;
  const auto co = callsOf(pre.calls, Call::CheckoutLayer);
  // Fatal on purpose: the loop below indexes expect by the position in this list.
  ASSERT_EQ(co.size(), 4u);
  struct Expect {
    int id;
    int64_t time;
    Rect result, max;
    int refW, refH;
  };
  const Rect frame{0, 0, 51, 25};  // ceil(101 / 2) x 25
  const Expect expect[] = {
      {1, 0, {0, 5, 30, 25}, frame, 101, 50},
      {3, 0, {}, {}, 0, 0},   // no layer chosen: empty, no reference size
      {4, -1, {}, {}, 0, 0},  // the layer does not exist at that time
      {5, 1, {0, 5, 30, 25}, frame, 101, 50},
  };
  for (size_t i = 0; i < co.size(); ++i) {
    const Expect& e = expect[i];
    EXPECT_EQ(co[i].id, e.id);
    EXPECT_EQ(co[i].time, e.time) << "id " << e.id;
    // The call records the request as asked, unclipped, even where the answer is empty.
    EXPECT_EQ(co[i].rect, opt.request) << "id " << e.id;
    EXPECT_EQ(co[i].resultRect, e.result) << "id " << e.id;
    EXPECT_EQ(co[i].maxResultRect, e.max) << "id " << e.id;
    EXPECT_EQ(co[i].refWidth, e.refW) << "id " << e.id;
    EXPECT_EQ(co[i].refHeight, e.refH) << "id " << e.id;
  }
  EXPECT_EQ(pre.guid, (std::vector<uint8_t>{'P', 'R', 'B', 'E'}));
  EXPECT_EQ(pre.resultRect, (Rect{0, 5, 30, 25}));
  EXPECT_TRUE(pre.hasPreRenderData);
}

TEST(HostStreams, HiddenFlagsFollowTheStreamsAndHandlesAreDisposed) {
  auto host = probeHost();
  // The probe hides the multiples of this count: 3 and 6 now, then 2, 4 and 6 with a count of 2.
  // The second update therefore has to show 3 again as well as hide 2 and 4.
  ASSERT_TRUE(host->setValue(kCount, 3));
  auto r = host->updateParamsUI();
  ASSERT_TRUE(r.ok()) << r.err;
  // Starts at 1 because index 0 is the input layer.
  for (int i = 1; i < 8; ++i) EXPECT_EQ(host->hidden(i), i % 3 == 0) << i;
  ASSERT_TRUE(host->setValue(kCount, 2));
  host->faults().hiddenUnreadable = true;
  r = host->updateParamsUI();
  ASSERT_TRUE(r.ok()) << r.err;
  for (int i = 1; i < 8; ++i) EXPECT_EQ(host->hidden(i), i % 2 == 0) << i;
  // This host accepts HIDDEN but never reports it back.
  for (const Call& c : callsOf(r.calls, Call::Aegp)) {
    if (c.function == "AEGP_GetDynamicStreamFlags") {
      // Holds even for parameter 6, hidden by both updates, so the flags read back cannot tell a
      // plug-in what is hidden now.
      EXPECT_EQ(c.flag, 0) << c.index;
    }
  }
  const auto redraws = callsOf(r.calls, Call::UpdateParamUI);
  ASSERT_EQ(redraws.size(), 1u);
  EXPECT_EQ(redraws[0].index, kMode);
  EXPECT_TRUE(r.leftHeld.empty());
  EXPECT_TRUE(host->violations().empty());
}

TEST(HostCheckout, AnImageTooShortForItsSizeIsNoLayer) {
  auto host = probeHost();
  Image broken = pattern(16, 16, 16);
  broken.bytes.pop_back();
  ASSERT_TRUE(host->bindLayer(0, hzhost::LayerSource::still(std::move(broken))));
  RenderOptions opt;
  opt.request = Rect{0, 0, 16, 16};
  const auto pre = host->frame(opt).preRender();
  // The short image is answered as an empty checkout, not as an error, so the pre-render still
  // succeeds.
  ASSERT_TRUE(pre.ok());
  const auto co = callsOf(pre.calls, Call::CheckoutLayer);
  ASSERT_FALSE(co.empty());
  EXPECT_TRUE(co[0].maxResultRect.empty());
  EXPECT_EQ(co[0].refWidth, 0);
}

// Every error code the plug-in can return is named and explained by the host,
// so that no tool keeps its own copy of the table.
TEST(HostErrors, EveryPluginErrorIsNamedAndExplained) {
  const struct {
    int32_t err;
    const char* name;
    const char* says;
  } cases[] = {
      {4, "PF_Err_OUT_OF_MEMORY", "could not render the frame"},
      {512, "PF_Err_INTERNAL_STRUCT_DAMAGED", "failed inside"},
      {513, "PF_Err_INVALID_INDEX", "parameter"},
      {515, "PF_Err_INVALID_CALLBACK", "callback"},
      {516, "PF_Err_BAD_CALLBACK_PARAM", "output world"},
      {517, "PF_Interrupt_CANCEL", "cancelled"},
      {9999, "", "does not know"},
  };
  for (const auto& c : cases) {
    const std::string text = hzhost::describeError(c.err);
    // Searching backwards from position 0 can match only at the start, so the text must begin with
    // the name.
    EXPECT_EQ(text.rfind(c.name, 0), 0u) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}
