// The parameter set as the host holds it after parameter setup, and a failing
// registration.
#include "PluginFixture.h"

namespace hzplug {
namespace {

using hzhost::ParamKind;

constexpr int32_t C = PF_ParamFlag_CANNOT_TIME_VARY, T = PF_ParamFlag_START_COLLAPSED,
                  S = PF_ParamFlag_SUPERVISE, R = PF_ParamFlag_SKIP_REVEAL_WHEN_UNHIDDEN;
constexpr int32_t kPercent = PF_ValueDisplayFlag_PERCENT, kPixel = PF_ValueDisplayFlag_PIXEL;

struct Expected {
  int32_t id;
  ParamKind kind;
  const char* name;
  int32_t flags;
  double validMin = 0, validMax = 0, sliderMin = 0, sliderMax = 0, dephault = 0;
  int32_t precision = 0;
  int32_t display = 0;
  const char* text = "";  // popup choices joined by '|', or checkbox label
};

constexpr const char* kDims = "Horizontal and Vertical|Horizontal|Vertical";

// Indices 1 to 51 in registration order.
const Expected kTable[] = {
    {1, ParamKind::Popup, "Blur Type", S + C, 0, 0, 0, 0, 1, 0, 0,
     "Vector Blur|Gaussian Blur|Camera Lens Blur|Box Blur|Radial Blur|Motion Blur"},
    {10, ParamKind::Popup, "Type", R + C, 0, 0, 0, 0, 1, 0, 0,
     "Natural|Constant Length|Perpendicular|Direction Center|Direction Fading"},
    {11, ParamKind::FloatSlider, "Amount", R + T, -500, 500, -100, 100, 0, 1},
    {12, ParamKind::Angle, "Angle Offset", R + T},
    {13, ParamKind::FloatSlider, "Ridge Smoothness", R + T, 0, 100, 0, 10, 1, 1},
    {14, ParamKind::Layer, "Vector Map", R},
    {15, ParamKind::Popup, "Property", R, 0, 0, 0, 0, 6, 0, 0,
     "Red|Green|Blue|Alpha|Luminance|Lightness|Hue|Saturation"},
    {16, ParamKind::FloatSlider, "Map Softness", R + T, 0, 500, 0, 50, 15, 1},
    {20, ParamKind::FloatSlider, "Blurriness", R + T, 0, 30000, 0, 50, 0, 1},
    {21, ParamKind::Popup, "Blur Dimensions", R, 0, 0, 0, 0, 1, 0, 0, kDims},
    {22, ParamKind::Checkbox, "", R, 0, 0, 0, 0, 1, 0, 0, "Repeat Edge Pixels"},
    {30, ParamKind::FloatSlider, "Blur Radius", R + T, 0, 500, 0, 100, 5, 1},
    {31, ParamKind::GroupStart, "Iris Properties", T},
    {32, ParamKind::Popup, "Shape", R, 0, 0, 0, 0, 4, 0, 0,
     "Triangle|Square|Pentagon|Hexagon|Heptagon|Octagon|Nonagon|Decagon"},
    {33, ParamKind::FloatSlider, "Roundness", R + T, 0, 100, 0, 100, 0, 0, kPercent},
    {34, ParamKind::FloatSlider, "Aspect Ratio", R + T, 0.01, 100, 0.01, 4, 1, 1},
    {35, ParamKind::Angle, "Rotation", R + T},
    {36, ParamKind::FloatSlider, "Diffraction Fringe", R + T, 0, 500, 0, 100, 100, 1},
    {37, ParamKind::GroupEnd, "", 0},
    {38, ParamKind::GroupStart, "Blur Map", T},
    {39, ParamKind::Layer, "Layer", R},
    {40, ParamKind::Popup, "Channel", R, 0, 0, 0, 0, 1, 0, 0, "Luminance|Red|Green|Blue|Alpha"},
    {41, ParamKind::Popup, "Placement", R, 0, 0, 0, 0, 1, 0, 0, "Center Map|Stretch Map to Fit"},
    {42, ParamKind::FloatSlider, "Blur Focal Distance", R + T, 0, 1, 0, 1, 0, 0, kPixel},
    {43, ParamKind::Checkbox, "Invert Blur Map", R, 0, 0, 0, 0, 0, 0, 0, ""},
    {44, ParamKind::GroupEnd, "", 0},
    {45, ParamKind::GroupStart, "Highlight", T},
    {46, ParamKind::FloatSlider, "Gain", R + T, 0, 100, 0, 100, 0, 0},
    {47, ParamKind::FloatSlider, "Threshold", R + T, 0, 1, 0, 1, 0.8, 0, kPixel},
    {48, ParamKind::FloatSlider, "Saturation", R + T, 0, 100, 0, 100, 0, 0},
    {49, ParamKind::GroupEnd, "", 0},
    {50, ParamKind::Checkbox, "Edge Behavior", R, 0, 0, 0, 0, 1, 0, 0, "Repeat Edge Pixels"},
    {51, ParamKind::Checkbox, "", R, 0, 0, 0, 0, 1, 0, 0, "Use \"Linear\" Working Space"},
    {60, ParamKind::FloatSlider, "Blur Radius", R + T, 0, 30000, 0, 127, 0, 1},
    {61, ParamKind::Slider, "Iterations", R + T, 1, 50, 1, 5, 3},
    {62, ParamKind::Popup, "Blur Dimensions", R, 0, 0, 0, 0, 1, 0, 0, kDims},
    {63, ParamKind::Checkbox, "", R, 0, 0, 0, 0, 1, 0, 0, "Repeat Edge Pixels"},
    {70, ParamKind::FloatSlider, "Amount", R + T, 0, 1000, 0, 100, 10, 1},
    {71, ParamKind::Point, "Center", R, 0, 0, 0, 0, 50},
    {72, ParamKind::Popup, "Type", R, 0, 0, 0, 0, 1, 0, 0, "Spin|Zoom"},
    {73, ParamKind::Popup, "Antialiasing (Best Quality)", R, 0, 0, 0, 0, 1, 0, 0, "Low|High"},
    {80, ParamKind::Popup, "Motion Blur Type", R + S + C, 0, 0, 0, 0, 1, 0, 0,
     "Directional Blur|Tracked Motion Blur"},
    {81, ParamKind::Angle, "Direction", R + T},
    {82, ParamKind::FloatSlider, "Blur Length", R + T, 0, 1000, 0, 20, 0, 1},
    {88, ParamKind::FloatSlider, "Blur Amount", R + T, 0, 4, 0, 1, 0.5, 2},
    {89, ParamKind::FloatSlider, "Motion Sensitivity", R + T, 0, 100, 0, 100, 70, 0},
    {90, ParamKind::Popup, "Tracking", R, 0, 0, 0, 0, 1, 0, 0,
     "Previous and Next Frames|Previous Frame|Next Frame"},
    {91, ParamKind::Popup, "Vector Detail", R, 0, 0, 0, 0, 1, 0, 0, "Full|Half|Quarter"},
    {92, ParamKind::Layer, "Foreground Matte", R},
    {93, ParamKind::Popup, "Output", R + S + C, 0, 0, 0, 0, 1, 0, 0, "Motion Blur|Motion Vectors"},
    {94, ParamKind::FloatSlider, "Max Displacement", R + T, 1, 4096, 1, 256, 32, 0},
};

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
  for (int i = 1; i < 52; ++i) {
    const Expected& e = kTable[i - 1];
    const hzhost::ParamInfo& p = params[i];
    SCOPED_TRACE("index " + std::to_string(i) + " " + e.name);
    EXPECT_EQ(p.index, i);
    EXPECT_EQ(p.diskId, e.id);
    EXPECT_EQ(p.kind, e.kind);
    EXPECT_EQ(p.name, e.name);
    EXPECT_EQ(p.flags, e.flags);
    switch (e.kind) {
      case ParamKind::FloatSlider:
        EXPECT_FLOAT_EQ(p.curveTolerance, 0.05f);
        EXPECT_EQ(p.precision, e.precision);
        EXPECT_EQ(p.displayFlags, e.display);
        [[fallthrough]];
      case ParamKind::Slider:
        EXPECT_FLOAT_EQ(p.validMin, e.validMin);
        EXPECT_FLOAT_EQ(p.validMax, e.validMax);
        EXPECT_FLOAT_EQ(p.sliderMin, e.sliderMin);
        EXPECT_FLOAT_EQ(p.sliderMax, e.sliderMax);
        EXPECT_FLOAT_EQ(p.defaultValue, e.dephault);
        break;
      case ParamKind::Popup: {
        std::string choices;
        for (const auto& c : p.choices) choices += (choices.empty() ? "" : "|") + c;
        EXPECT_EQ(choices, e.text);
        EXPECT_EQ(p.defaultValue, e.dephault);
        break;
      }
      case ParamKind::Checkbox:
        EXPECT_EQ(p.label, e.text);
        EXPECT_EQ(p.defaultValue, e.dephault);
        break;
      case ParamKind::Point:
        EXPECT_EQ(p.defaultValue, 50);
        EXPECT_EQ(p.defaultY, 50);
        EXPECT_FALSE(p.restrictBounds);
        break;
      case ParamKind::Angle: EXPECT_EQ(p.defaultValue, 0); break;
      default: break;
    }
  }
}

TEST_F(ParamsTest, FirstAddParamFailureStopsRegistration) {
  host.faults().calls.push_back({"add_param", -1, 10, PF_Err_INVALID_CALLBACK});
  const auto r = host.paramsSetup();
  EXPECT_EQ(r.err, PF_Err_INVALID_CALLBACK);
  EXPECT_EQ(hzhost::callsOf(r.calls, hzhost::Call::AddParam).size(), 10u);
  EXPECT_EQ(r.out.numParams, 0);
}

}  // namespace
}  // namespace hzplug
