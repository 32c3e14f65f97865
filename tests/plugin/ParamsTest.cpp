// The parameter set as the host holds it after parameter setup, how values
// beyond a control's range are read, and a failing registration.
#include <limits>

#include "HazeloomControls.h"
#include "PluginFixture.h"

namespace hzplug {
namespace {

using hzae::Control;
using hzae::ControlKind;
using hzae::kControls;
using hzhost::ParamKind;

ParamKind hostKind(ControlKind k) {
  switch (k) {
    case ControlKind::Popup: return ParamKind::Popup;
    case ControlKind::Float: return ParamKind::FloatSlider;
    case ControlKind::Angle: return ParamKind::Angle;
    case ControlKind::Layer: return ParamKind::Layer;
    case ControlKind::Checkbox: return ParamKind::Checkbox;
    case ControlKind::GroupStart: return ParamKind::GroupStart;
    case ControlKind::GroupEnd: return ParamKind::GroupEnd;
    case ControlKind::Slider: return ParamKind::Slider;
    case ControlKind::Point: return ParamKind::Point;
  }
  return ParamKind::Unknown;
}

using ParamsTest = PluginTest;

TEST_F(ParamsTest, TheFiftyTwoParametersAsRegistered) {
  const auto r = host.paramsSetup();
  ASSERT_EQ(r.err, PF_Err_NONE);
  EXPECT_EQ(r.out.numParams, 52);
  const auto adds = hzhost::callsOf(r.calls, hzhost::Call::AddParam);
  ASSERT_EQ(adds.size(), 51u);
  for (size_t k = 0; k < adds.size(); ++k) EXPECT_EQ(adds[k].index, static_cast<int32_t>(k + 1));

  const auto& params = host.params();
  ASSERT_EQ(params.size(), 52u);
  EXPECT_EQ(params[0].kind, ParamKind::Layer);  // the host's own input
  for (const Control& c : kControls) {
    const hzhost::ParamInfo& p = params[c.index];
    SCOPED_TRACE("index " + std::to_string(c.index) + " " + c.name);
    EXPECT_EQ(p.index, c.index);
    EXPECT_EQ(p.diskId, c.diskId);
    EXPECT_EQ(p.kind, hostKind(c.kind));
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.flags, c.flags);
    switch (c.kind) {
      case ControlKind::Float:
        EXPECT_FLOAT_EQ(p.curveTolerance, 0.05f);
        EXPECT_EQ(p.precision, c.precision);
        EXPECT_EQ(p.displayFlags, c.display);
        [[fallthrough]];
      case ControlKind::Slider:
        EXPECT_FLOAT_EQ(p.validMin, c.validMin);
        EXPECT_FLOAT_EQ(p.validMax, c.validMax);
        EXPECT_FLOAT_EQ(p.sliderMin, c.sliderMin);
        EXPECT_FLOAT_EQ(p.sliderMax, c.sliderMax);
        EXPECT_FLOAT_EQ(p.defaultValue, c.dephault);
        break;
      case ControlKind::Popup: {
        std::string choices;
        for (const auto& choice : p.choices) choices += (choices.empty() ? "" : "|") + choice;
        EXPECT_EQ(choices, c.text);
        EXPECT_EQ(p.defaultValue, c.dephault);
        break;
      }
      case ControlKind::Checkbox:
        EXPECT_EQ(p.label, c.text);
        EXPECT_EQ(p.defaultValue, c.dephault);
        break;
      case ControlKind::Point:
        EXPECT_EQ(p.defaultValue, c.dephault);
        EXPECT_EQ(p.defaultY, c.dephault);
        EXPECT_FALSE(p.restrictBounds);
        break;
      case ControlKind::Angle: EXPECT_EQ(p.defaultValue, 0); break;
      default: break;
    }
  }
}

// Projects store values under these ids: a row of the table may gain a
// sibling, but never move an id.
TEST_F(ParamsTest, DiskIdsStayWhatProjectsStored) {
  const int32_t kStored[] = {1,  10, 11, 12, 13, 14, 15, 16, 20, 21, 22, 30, 31, 32, 33, 34, 35,
                             36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 60,
                             61, 62, 63, 70, 71, 72, 73, 80, 81, 82, 88, 89, 90, 91, 92, 93, 94};
  ASSERT_EQ(host.paramsSetup().err, PF_Err_NONE);
  ASSERT_EQ(host.params().size(), std::size(kStored) + 1);
  for (size_t i = 0; i < std::size(kStored); ++i)
    EXPECT_EQ(host.params()[i + 1].diskId, kStored[i]) << "index " << i + 1;
}

TEST_F(ParamsTest, FirstAddParamFailureStopsRegistration) {
  host.faults().calls.push_back({"add_param", -1, 10, PF_Err_INVALID_CALLBACK});
  const auto r = host.paramsSetup();
  EXPECT_EQ(r.err, PF_Err_INVALID_CALLBACK);
  EXPECT_EQ(hzhost::callsOf(r.calls, hzhost::Call::AddParam).size(), 10u);
  EXPECT_EQ(r.out.numParams, 0);
}

// The host hands over whatever was typed (a Box radius ten times its maximum
// once took more than 20 GB): every slider reads as the nearest end of its
// valid range, and a value that is not a number as its default. Each case
// renders a small frame with the slider's blur type chosen and compares it
// with the frame at the value it must read as.
TEST_F(ParamsTest, SlidersReadWithinTheirValidRange) {
  // What makes each type blur at all, so that the slider under test matters.
  const std::vector<std::pair<int32_t, double>> kBlurring[] = {
      {}, {{kVectorAmount, 6}}, {{kBlurriness, 4}}, {}, {{kBoxRadius, 3}, {kBoxRepeat, 0}},
      {}, {{kBlurLength, 6}},
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  bindInput(picture(24, 16, 32, 1, true));
  hzhost::RenderOptions opt;
  opt.depth = 32;
  for (const Control& c : kControls) {
    if (c.kind != ControlKind::Float && c.kind != ControlKind::Slider) continue;
    const double span = c.validMax - c.validMin;
    const struct {
      double typed, read;
    } cases[] = {
        {c.validMax + 10 * span, c.validMax},
        {c.validMin - 10 * span, c.validMin},
        {nan, c.dephault},
        {-inf, c.dephault},
    };
    for (const auto& k : cases) {
      if (c.kind == ControlKind::Slider && !std::isfinite(k.typed)) continue;  // 32-bit integers
      SCOPED_TRACE(std::string(c.name) + " typed " + std::to_string(k.typed));
      const auto frameWith = [&](double value) {
        set(kBlurType, popup(c.type));
        for (const auto& [index, v] : kBlurring[static_cast<int>(c.type)]) set(index, v);
        const bool tracked = c.shown != hzae::Shown::Always && c.shown != hzae::Shown::Directional;
        set(kMotionType, tracked ? hzae::kTrackedMotion : hzae::kDirectional);
        set(kOutput,
            c.shown == hzae::Shown::TrackedVectors ? hzae::kOutputVectors : hzae::kOutputBlur);
        set(c.index, value);
        return host.render(opt);
      };
      const hzhost::RenderResult typed = frameWith(k.typed);
      const hzhost::RenderResult read = frameWith(k.read);
      ASSERT_TRUE(typed.ok()) << typed.err << " " << typed.hostError;
      ASSERT_TRUE(read.ok()) << read.err << " " << read.hostError;
      EXPECT_EQ(typed.rect.left, read.rect.left);
      EXPECT_EQ(typed.rect.right, read.rect.right);
      EXPECT_EQ(typed.image.bytes, read.image.bytes);
      set(c.index, c.dephault);
    }
  }
}

// A centre that is not a number reaches the plug-in as the point's default
// (the layer's centre), never as a corner of the frame.
TEST_F(ParamsTest, ACentreThatIsNoNumberIsTheDefault) {
  bindInput(picture(24, 16, 32, 1, true));
  set(kBlurType, popup(BlurType::Radial));
  set(kRadialAmount, 40);
  const hzhost::RenderResult centred = host.render(hzhost::RenderOptions{});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& [x, y] : {std::pair{nan, nan}, {inf, -inf}}) {
    ASSERT_TRUE(host.setPoint(kCenter, x, y));
    const hzhost::RenderResult r = host.render(hzhost::RenderOptions{});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.image.bytes, centred.image.bytes);
  }
  ASSERT_TRUE(host.setPoint(kCenter, 0, 0));  // a corner is another frame
  EXPECT_NE(host.render(hzhost::RenderOptions{}).image.bytes, centred.image.bytes);
}

}  // namespace
}  // namespace hzplug
