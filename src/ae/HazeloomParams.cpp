// The effect's parameter table and its registration: one flat list of 51
// controls after the host's own input layer, each with a fixed disk id.
#include <cstdio>
#include <cstring>

#include "Hazeloom.h"

namespace {

using namespace hzae;

constexpr PF_ParamFlags C = PF_ParamFlag_CANNOT_TIME_VARY;
constexpr PF_ParamFlags T = PF_ParamFlag_START_COLLAPSED;
constexpr PF_ParamFlags S = PF_ParamFlag_SUPERVISE;
constexpr PF_ParamFlags R = PF_ParamFlag_SKIP_REVEAL_WHEN_UNHIDDEN;

// Disk ids by parameter index; each blur type owns a range with room to grow.
constexpr A_long kParamDiskId[kParamCount] = {
    0,  1,                                                       // input, Blur Type
    10, 11, 12, 13, 14, 15, 16,                                  // Vector
    20, 21, 22,                                                  // Gaussian
    30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,  // Camera Lens
    45, 46, 47, 48, 49, 50, 51,                                  //
    60, 61, 62, 63,                                              // Box
    70, 71, 72, 73,                                              // Radial
    80, 81, 82,                                                  // Motion, directional
    88, 89, 90, 91, 92, 93, 94,                                  // Motion, tracked
};

constexpr const char* kBlurTypes =
    "Vector Blur|Gaussian Blur|Camera Lens Blur|Box Blur|Radial Blur|Motion Blur";
constexpr const char* kDimensions = "Horizontal and Vertical|Horizontal|Vertical";

enum class Kind { Popup, Float, Angle, Layer, Checkbox, GroupStart, GroupEnd, Slider, Point };

// One row of the table; fields a kind does not use stay zero.
struct ParamSpec {
  Kind kind;
  const char* name;
  PF_ParamFlags flags;
  const char* text = nullptr;  // popup choices or checkbox label
  int choices = 0;
  double dephault = 0;
  float validMin = 0, validMax = 0, sliderMin = 0, sliderMax = 0;
  A_short precision = 0;
  PF_ValueDisplayFlags display = PF_ValueDisplayFlag_NONE;
};

ParamSpec popup(const char* name, int n, int dephault, const char* choices, PF_ParamFlags flags) {
  return ParamSpec{Kind::Popup, name, flags, choices, n, double(dephault)};
}
ParamSpec slider(const char* name, float vmin, float vmax, float smin, float smax, double dephault,
                 A_short precision, PF_ValueDisplayFlags display = PF_ValueDisplayFlag_NONE) {
  return ParamSpec{Kind::Float, name, R + T, nullptr, 0,         dephault,
                   vmin,        vmax, smin,  smax,    precision, display};
}
ParamSpec angle(const char* name) {
  return ParamSpec{Kind::Angle, name, R + T};
}
ParamSpec layer(const char* name) {
  return ParamSpec{Kind::Layer, name, R};
}
ParamSpec checkbox(const char* name, const char* label, bool on) {
  return ParamSpec{Kind::Checkbox, name, R, label, 0, on ? 1.0 : 0.0};
}
ParamSpec group(const char* name) {
  return ParamSpec{Kind::GroupStart, name, T};
}
ParamSpec groupEnd() {
  return ParamSpec{Kind::GroupEnd, "", 0};
}

// Indices 1 to 51, in registration order.
const ParamSpec kParams[kParamCount - 1] = {
    popup("Blur Type", 6, 1, kBlurTypes, S + C),
    // Vector
    popup("Type", 5, 1, "Natural|Constant Length|Perpendicular|Direction Center|Direction Fading",
          R + C),
    slider("Amount", -500, 500, -100, 100, 0, 1),
    angle("Angle Offset"),
    slider("Ridge Smoothness", 0, 100, 0, 10, 1, 1),
    layer("Vector Map"),
    popup("Property", 8, 6, "Red|Green|Blue|Alpha|Luminance|Lightness|Hue|Saturation", R),
    slider("Map Softness", 0, 500, 0, 50, 15, 1),
    // Gaussian
    slider("Blurriness", 0, 30000, 0, 50, 0, 1),
    popup("Blur Dimensions", 3, 1, kDimensions, R),
    checkbox("", "Repeat Edge Pixels", true),
    // Camera Lens
    slider("Blur Radius", 0, 500, 0, 100, 5, 1),
    group("Iris Properties"),
    popup("Shape", 8, 4, "Triangle|Square|Pentagon|Hexagon|Heptagon|Octagon|Nonagon|Decagon", R),
    slider("Roundness", 0, 100, 0, 100, 0, 0, PF_ValueDisplayFlag_PERCENT),
    slider("Aspect Ratio", 0.01f, 100, 0.01f, 4, 1, 1),
    angle("Rotation"),
    slider("Diffraction Fringe", 0, 500, 0, 100, 100, 1),
    groupEnd(),
    group("Blur Map"),
    layer("Layer"),
    popup("Channel", 5, 1, "Luminance|Red|Green|Blue|Alpha", R),
    popup("Placement", 2, 1, "Center Map|Stretch Map to Fit", R),
    slider("Blur Focal Distance", 0, 1, 0, 1, 0, 0, PF_ValueDisplayFlag_PIXEL),
    checkbox("Invert Blur Map", "", false),
    groupEnd(),
    group("Highlight"),
    slider("Gain", 0, 100, 0, 100, 0, 0),
    slider("Threshold", 0, 1, 0, 1, 0.8, 0, PF_ValueDisplayFlag_PIXEL),
    slider("Saturation", 0, 100, 0, 100, 0, 0),
    groupEnd(),
    checkbox("Edge Behavior", "Repeat Edge Pixels", true),
    checkbox("", "Use \"Linear\" Working Space", true),
    // Box
    slider("Blur Radius", 0, 30000, 0, 127, 0, 1),
    ParamSpec{Kind::Slider, "Iterations", R + T, nullptr, 0, 3, 1, 50, 1, 5},
    popup("Blur Dimensions", 3, 1, kDimensions, R),
    checkbox("", "Repeat Edge Pixels", true),
    // Radial
    slider("Amount", 0, 1000, 0, 100, 10, 1),
    ParamSpec{Kind::Point, "Center", R, nullptr, 0, 50},
    popup("Type", 2, 1, "Spin|Zoom", R),
    popup("Antialiasing (Best Quality)", 2, 1, "Low|High", R),
    // Motion
    popup("Motion Blur Type", 2, 1, "Directional Blur|Tracked Motion Blur", R + S + C),
    angle("Direction"),
    slider("Blur Length", 0, 1000, 0, 20, 0, 1),
    slider("Blur Amount", 0, 4, 0, 1, 0.5, 2),
    slider("Motion Sensitivity", 0, 100, 0, 100, 70, 0),
    popup("Tracking", 3, 1, "Previous and Next Frames|Previous Frame|Next Frame", R),
    popup("Vector Detail", 3, 1, "Full|Half|Quarter", R),
    layer("Foreground Matte"),
    popup("Output", 2, 1, "Motion Blur|Motion Vectors", R + S + C),
    slider("Max Displacement", 1, 4096, 1, 256, 32, 0),
};

// The definition of parameter `index` as handed to add_param.
PF_ParamDef definition(const ParamSpec& p, int index) {
  PF_ParamDef def;
  std::memset(&def, 0, sizeof def);
  std::snprintf(def.name, sizeof def.name, "%s", p.name);  // cut to the host's name length
  def.uu.id = kParamDiskId[index];
  def.flags = p.flags;
  const auto fixed = [](double v) { return static_cast<PF_Fixed>(v * 65536.0); };
  switch (p.kind) {
    case Kind::Popup:
      def.param_type = PF_Param_POPUP;
      def.u.pd.value = static_cast<PF_ParamValue>(p.dephault);
      def.u.pd.num_choices = static_cast<A_short>(p.choices);
      def.u.pd.dephault = static_cast<A_short>(p.dephault);
      def.u.pd.namesptr = p.text;
      break;
    case Kind::Float:
      def.param_type = PF_Param_FLOAT_SLIDER;
      def.u.fs_d.valid_min = p.validMin;
      def.u.fs_d.valid_max = p.validMax;
      def.u.fs_d.slider_min = p.sliderMin;
      def.u.fs_d.slider_max = p.sliderMax;
      def.u.fs_d.dephault = static_cast<PF_FpShort>(p.dephault);
      def.u.fs_d.value = p.dephault;
      def.u.fs_d.precision = p.precision;
      def.u.fs_d.display_flags = p.display;
      def.u.fs_d.curve_tolerance = 0.05f;
      break;
    case Kind::Angle: def.param_type = PF_Param_ANGLE; break;
    case Kind::Layer:
      def.param_type = PF_Param_LAYER;
      def.u.ld.dephault = PF_LayerDefault_NONE;
      break;
    case Kind::Checkbox:
      def.param_type = PF_Param_CHECKBOX;
      def.u.bd.value = p.dephault != 0;
      def.u.bd.dephault = p.dephault != 0;
      def.u.bd.nameptr = p.text;
      break;
    case Kind::GroupStart: def.param_type = PF_Param_GROUP_START; break;
    case Kind::GroupEnd: def.param_type = PF_Param_GROUP_END; break;
    case Kind::Slider:
      def.param_type = PF_Param_SLIDER;
      def.u.sd.value = def.u.sd.dephault = static_cast<PF_ParamValue>(p.dephault);
      def.u.sd.valid_min = static_cast<PF_ParamValue>(p.validMin);
      def.u.sd.valid_max = static_cast<PF_ParamValue>(p.validMax);
      def.u.sd.slider_min = static_cast<PF_ParamValue>(p.sliderMin);
      def.u.sd.slider_max = static_cast<PF_ParamValue>(p.sliderMax);
      break;
    case Kind::Point:
      def.param_type = PF_Param_POINT;
      def.u.td.x_value = def.u.td.y_value = fixed(p.dephault);
      def.u.td.x_dephault = def.u.td.y_dephault = fixed(p.dephault);
      def.u.td.restrict_bounds = false;
      break;
  }
  return def;
}

}  // namespace

namespace hzae {

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data) {
  if (!in_data || !out_data || !in_data->inter.add_param) return PF_Err_BAD_CALLBACK_PARAM;
  for (int index = 1; index < kParamCount; ++index) {
    PF_ParamDef def = definition(kParams[index - 1], index);
    const PF_Err err = in_data->inter.add_param(in_data->effect_ref, -1, &def);
    if (err != PF_Err_NONE) return err;
  }
  out_data->num_params = kParamCount;
  return PF_Err_NONE;
}

}  // namespace hzae
