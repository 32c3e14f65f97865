// The effect's controls, one row each: what parameter setup registers (disk id,
// kind, name, ranges, default, flags), which blur type shows the control, and
// the Settings member pre-render fills from it. Registration, readSettings, the
// parameter UI and the plug-in tests all read this table, so a new control is
// one row (and its index name in Hazeloom.h).
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

#include "Hazeloom.h"

namespace hzae {

enum class ControlKind : uint8_t {
  Popup,
  Float,  // float slider
  Angle,  // degrees, as read
  Layer,  // a layer to check out, not stored in Settings
  Checkbox,
  GroupStart,  // a twirl-down of the controls that follow
  GroupEnd,
  Slider,  // integer slider
  Point    // the radial centre, read on its own
};

// When a control of a blur type is shown, beyond its blur type being chosen.
// The motion type also decides whether it is read; the output only whether it
// is shown.
enum class Shown : uint8_t {
  Always,
  Directional,    // Motion Blur Type is Directional Blur
  Tracked,        // Motion Blur Type is Tracked Motion Blur
  TrackedVectors  // tracked, and Output is Motion Vectors
};

// The Settings member a control fills; at most one is set. Popups and integer
// sliders fill an integer (truncated, clamped to their range), float sliders a
// real (clamped to the valid range), angles a real as read, checkboxes a flag.
struct Field {
  int32_t hz::Settings::*integer = nullptr;
  double hz::Settings::*real = nullptr;
  bool hz::Settings::*flag = nullptr;

  constexpr bool any() const { return integer || real || flag; }
};

inline constexpr PF_ParamFlags kCannotTimeVary = PF_ParamFlag_CANNOT_TIME_VARY;
inline constexpr PF_ParamFlags kCollapsed = PF_ParamFlag_START_COLLAPSED;
inline constexpr PF_ParamFlags kSupervise = PF_ParamFlag_SUPERVISE;
inline constexpr PF_ParamFlags kSkipReveal = PF_ParamFlag_SKIP_REVEAL_WHEN_UNHIDDEN;

// Blur type of the controls every type shares (only the Blur Type popup).
inline constexpr hz::BlurType kEveryType{};

struct Control {
  Param index;
  A_long diskId;  // what projects store: never reuse or move one
  ControlKind kind;
  const char* name;
  PF_ParamFlags flags;
  hz::BlurType type;  // the blur type that shows it
  Shown shown = Shown::Always;
  Field field = {};
  const char* text = "";  // popup choices joined by '|', or a checkbox's label
  double dephault = 0;    // a point's in percent of the layer
  double validMin = 0, validMax = 0, sliderMin = 0, sliderMax = 0;
  A_short precision = 0;
  PF_ValueDisplayFlags display = PF_ValueDisplayFlag_NONE;
};

// The number of '|'-separated choices of a popup.
constexpr int choiceCount(const Control& c) {
  int n = 1;
  for (const char ch : std::string_view(c.text)) n += ch == '|';
  return n;
}

namespace controls {

using hz::BlurType;
using hz::Settings;

inline constexpr const char* kBlurTypes =
    "Vector Blur|Gaussian Blur|Camera Lens Blur|Box Blur|Radial Blur|Motion Blur";
inline constexpr const char* kDimensions = "Horizontal and Vertical|Horizontal|Vertical";
inline constexpr PF_ParamFlags kSlider = kSkipReveal + kCollapsed;

constexpr Control popup(Param i, A_long id, const char* name, BlurType type, Shown shown,
                        int32_t Settings::*field, const char* choices, int dephault,
                        PF_ParamFlags flags = kSkipReveal) {
  return {.index = i,
          .diskId = id,
          .kind = ControlKind::Popup,
          .name = name,
          .flags = flags,
          .type = type,
          .shown = shown,
          .field = {.integer = field},
          .text = choices,
          .dephault = double(dephault)};
}
constexpr Control slider(Param i, A_long id, const char* name, BlurType type, Shown shown,
                         double Settings::*field, double vmin, double vmax, double smin,
                         double smax, double dephault, A_short precision,
                         PF_ValueDisplayFlags display = PF_ValueDisplayFlag_NONE) {
  return {.index = i,
          .diskId = id,
          .kind = ControlKind::Float,
          .name = name,
          .flags = kSlider,
          .type = type,
          .shown = shown,
          .field = {.real = field},
          .dephault = dephault,
          .validMin = vmin,
          .validMax = vmax,
          .sliderMin = smin,
          .sliderMax = smax,
          .precision = precision,
          .display = display};
}
constexpr Control angle(Param i, A_long id, const char* name, BlurType type, Shown shown,
                        double Settings::*field) {
  return {.index = i,
          .diskId = id,
          .kind = ControlKind::Angle,
          .name = name,
          .flags = kSlider,
          .type = type,
          .shown = shown,
          .field = {.real = field}};
}
constexpr Control layer(Param i, A_long id, const char* name, BlurType type,
                        Shown shown = Shown::Always) {
  return {.index = i,
          .diskId = id,
          .kind = ControlKind::Layer,
          .name = name,
          .flags = kSkipReveal,
          .type = type,
          .shown = shown};
}
constexpr Control checkbox(Param i, A_long id, const char* name, const char* label, BlurType type,
                           bool Settings::*field, bool on) {
  return {.index = i,
          .diskId = id,
          .kind = ControlKind::Checkbox,
          .name = name,
          .flags = kSkipReveal,
          .type = type,
          .field = {.flag = field},
          .text = label,
          .dephault = on ? 1.0 : 0.0};
}
constexpr Control group(Param i, A_long id, const char* name, BlurType type) {
  return {.index = i,
          .diskId = id,
          .kind = ControlKind::GroupStart,
          .name = name,
          .flags = kCollapsed,
          .type = type};
}
constexpr Control groupEnd(Param i, A_long id, BlurType type) {
  return {.index = i,
          .diskId = id,
          .kind = ControlKind::GroupEnd,
          .name = "",
          .flags = 0,
          .type = type};
}
// The Iterations slider: whole numbers.
constexpr Control integer(Param i, A_long id, const char* name, BlurType type,
                          int32_t Settings::*field, int vmin, int vmax, int smin, int smax,
                          int dephault) {
  return {.index = i,
          .diskId = id,
          .kind = ControlKind::Slider,
          .name = name,
          .flags = kSlider,
          .type = type,
          .field = {.integer = field},
          .dephault = double(dephault),
          .validMin = double(vmin),
          .validMax = double(vmax),
          .sliderMin = double(smin),
          .sliderMax = double(smax)};
}
// The radial centre: its default is a position in percent of the layer.
constexpr Control point(Param i, A_long id, const char* name, BlurType type, double percent) {
  return {.index = i,
          .diskId = id,
          .kind = ControlKind::Point,
          .name = name,
          .flags = kSkipReveal,
          .type = type,
          .dephault = percent};
}

constexpr BlurType V = BlurType::Vector, G = BlurType::Gaussian, L = BlurType::Lens,
                   B = BlurType::Box, Rd = BlurType::Radial, M = BlurType::Motion;
constexpr Shown A = Shown::Always;

}  // namespace controls

// Indices 1 to 51 in registration order. Disk ids: each blur type owns a range
// with room to grow.
inline constexpr Control kControls[] = {
    controls::popup(kBlurType, 1, "Blur Type", kEveryType, controls::A, nullptr,
                    controls::kBlurTypes, 1, kSupervise + kCannotTimeVary),
    // Vector
    controls::popup(kVectorType, 10, "Type", controls::V, controls::A, &hz::Settings::vectorMode,
                    "Natural|Constant Length|Perpendicular|Direction Center|Direction Fading", 1,
                    kSkipReveal + kCannotTimeVary),
    controls::slider(kVectorAmount, 11, "Amount", controls::V, controls::A,
                     &hz::Settings::vectorAmount, -500, 500, -100, 100, 0, 1),
    controls::angle(kAngleOffset, 12, "Angle Offset", controls::V, controls::A,
                    &hz::Settings::angleOffset),
    controls::slider(kRidgeSmoothness, 13, "Ridge Smoothness", controls::V, controls::A,
                     &hz::Settings::ridgeSmoothness, 0, 100, 0, 10, 1, 1),
    controls::layer(kVectorMap, 14, "Vector Map", controls::V),
    controls::popup(kMapProperty, 15, "Property", controls::V, controls::A,
                    &hz::Settings::mapProperty,
                    "Red|Green|Blue|Alpha|Luminance|Lightness|Hue|Saturation", 6),
    controls::slider(kMapSoftness, 16, "Map Softness", controls::V, controls::A,
                     &hz::Settings::mapSoftness, 0, 500, 0, 50, 15, 1),
    // Gaussian
    controls::slider(kBlurriness, 20, "Blurriness", controls::G, controls::A,
                     &hz::Settings::blurriness, 0, 30000, 0, 50, 0, 1),
    controls::popup(kGaussDimensions, 21, "Blur Dimensions", controls::G, controls::A,
                    &hz::Settings::gaussDimensions, controls::kDimensions, 1),
    controls::checkbox(kGaussRepeat, 22, "", "Repeat Edge Pixels", controls::G,
                       &hz::Settings::gaussRepeatEdges, true),
    // Camera Lens
    controls::slider(kLensRadius, 30, "Blur Radius", controls::L, controls::A,
                     &hz::Settings::lensRadius, 0, 500, 0, 100, 5, 1),
    controls::group(kIrisGroup, 31, "Iris Properties", controls::L),
    controls::popup(kIrisShape, 32, "Shape", controls::L, controls::A, &hz::Settings::irisShape,
                    "Triangle|Square|Pentagon|Hexagon|Heptagon|Octagon|Nonagon|Decagon", 4),
    controls::slider(kIrisRoundness, 33, "Roundness", controls::L, controls::A,
                     &hz::Settings::irisRoundness, 0, 100, 0, 100, 0, 0,
                     PF_ValueDisplayFlag_PERCENT),
    controls::slider(kIrisAspect, 34, "Aspect Ratio", controls::L, controls::A,
                     &hz::Settings::irisAspect, 0.01, 100, 0.01, 4, 1, 1),
    controls::angle(kIrisRotation, 35, "Rotation", controls::L, controls::A,
                    &hz::Settings::irisRotation),
    controls::slider(kDiffractionFringe, 36, "Diffraction Fringe", controls::L, controls::A,
                     &hz::Settings::diffractionFringe, 0, 500, 0, 100, 100, 1),
    controls::groupEnd(kIrisGroupEnd, 37, controls::L),
    controls::group(kBlurMapGroup, 38, "Blur Map", controls::L),
    controls::layer(kBlurMapLayer, 39, "Layer", controls::L),
    controls::popup(kMapChannel, 40, "Channel", controls::L, controls::A, &hz::Settings::mapChannel,
                    "Luminance|Red|Green|Blue|Alpha", 1),
    controls::popup(kMapPlacement, 41, "Placement", controls::L, controls::A,
                    &hz::Settings::mapPlacement, "Center Map|Stretch Map to Fit", 1),
    controls::slider(kFocalDistance, 42, "Blur Focal Distance", controls::L, controls::A,
                     &hz::Settings::focalDistance, 0, 1, 0, 1, 0, 0, PF_ValueDisplayFlag_PIXEL),
    controls::checkbox(kInvertMap, 43, "Invert Blur Map", "", controls::L, &hz::Settings::invertMap,
                       false),
    controls::groupEnd(kBlurMapGroupEnd, 44, controls::L),
    controls::group(kHighlightGroup, 45, "Highlight", controls::L),
    controls::slider(kHighlightGain, 46, "Gain", controls::L, controls::A,
                     &hz::Settings::highlightGain, 0, 100, 0, 100, 0, 0),
    controls::slider(kHighlightThreshold, 47, "Threshold", controls::L, controls::A,
                     &hz::Settings::highlightThreshold, 0, 1, 0, 1, 0.8, 0,
                     PF_ValueDisplayFlag_PIXEL),
    controls::slider(kHighlightSaturation, 48, "Saturation", controls::L, controls::A,
                     &hz::Settings::highlightSaturation, 0, 100, 0, 100, 0, 0),
    controls::groupEnd(kHighlightGroupEnd, 49, controls::L),
    controls::checkbox(kLensRepeat, 50, "Edge Behavior", "Repeat Edge Pixels", controls::L,
                       &hz::Settings::lensRepeatEdges, true),
    controls::checkbox(kLinearWorking, 51, "", "Use \"Linear\" Working Space", controls::L,
                       &hz::Settings::linearWorking, true),
    // Box
    controls::slider(kBoxRadius, 60, "Blur Radius", controls::B, controls::A,
                     &hz::Settings::boxRadius, 0, 30000, 0, 127, 0, 1),
    controls::integer(kBoxIterations, 61, "Iterations", controls::B, &hz::Settings::boxIterations,
                      1, 50, 1, 5, 3),
    controls::popup(kBoxDimensions, 62, "Blur Dimensions", controls::B, controls::A,
                    &hz::Settings::boxDimensions, controls::kDimensions, 1),
    controls::checkbox(kBoxRepeat, 63, "", "Repeat Edge Pixels", controls::B,
                       &hz::Settings::boxRepeatEdges, true),
    // Radial
    controls::slider(kRadialAmount, 70, "Amount", controls::Rd, controls::A,
                     &hz::Settings::radialAmount, 0, 1000, 0, 100, 10, 1),
    controls::point(kCenter, 71, "Center", controls::Rd, 50),
    controls::popup(kRadialType, 72, "Type", controls::Rd, controls::A, &hz::Settings::radialType,
                    "Spin|Zoom", 1),
    controls::popup(kRadialQuality, 73, "Antialiasing (Best Quality)", controls::Rd, controls::A,
                    &hz::Settings::radialQuality, "Low|High", 1),
    // Motion: directional, then tracked
    controls::popup(kMotionType, 80, "Motion Blur Type", controls::M, controls::A,
                    &hz::Settings::motionType, "Directional Blur|Tracked Motion Blur", 1,
                    kSkipReveal + kSupervise + kCannotTimeVary),
    controls::angle(kDirection, 81, "Direction", controls::M, Shown::Directional,
                    &hz::Settings::direction),
    controls::slider(kBlurLength, 82, "Blur Length", controls::M, Shown::Directional,
                     &hz::Settings::blurLength, 0, 1000, 0, 20, 0, 1),
    controls::slider(kBlurAmount, 88, "Blur Amount", controls::M, Shown::Tracked,
                     &hz::Settings::blurAmount, 0, 4, 0, 1, 0.5, 2),
    controls::slider(kMotionSensitivity, 89, "Motion Sensitivity", controls::M, Shown::Tracked,
                     &hz::Settings::motionSensitivity, 0, 100, 0, 100, 70, 0),
    controls::popup(kTracking, 90, "Tracking", controls::M, Shown::Tracked, &hz::Settings::tracking,
                    "Previous and Next Frames|Previous Frame|Next Frame", 1),
    controls::popup(kVectorDetail, 91, "Vector Detail", controls::M, Shown::Tracked,
                    &hz::Settings::vectorDetail, "Full|Half|Quarter", 1),
    controls::layer(kMatte, 92, "Foreground Matte", controls::M, Shown::Tracked),
    controls::popup(kOutput, 93, "Output", controls::M, Shown::Tracked, &hz::Settings::motionOutput,
                    "Motion Blur|Motion Vectors", 1, kSkipReveal + kSupervise + kCannotTimeVary),
    controls::slider(kMaxDisplacement, 94, "Max Displacement", controls::M, Shown::TrackedVectors,
                     &hz::Settings::maxDisplacement, 1, 4096, 1, 256, 32, 0),
};

// The row of parameter index i (1 ... kParamCount - 1).
constexpr const Control& control(int i) {
  return kControls[i - 1];
}

namespace controls {

// Every row at its own index, disk ids rising (no id used twice).
constexpr bool rowsInOrder() {
  A_long lastId = 0;
  for (int i = 1; i < kParamCount; ++i) {
    if (control(i).index != i || control(i).diskId <= lastId) return false;
    lastId = control(i).diskId;
  }
  return true;
}

// Settings' defaults are the controls' defaults.
constexpr bool defaultsMatch() {
  constexpr Settings d{};
  if (static_cast<double>(d.type) != control(kBlurType).dephault) return false;
  for (const Control& c : kControls) {
    const Field& f = c.field;
    if (f.integer && d.*f.integer != static_cast<int32_t>(c.dephault)) return false;
    if (f.real && d.*f.real != c.dephault) return false;
    if (f.flag && d.*f.flag != (c.dephault != 0)) return false;
  }
  return true;
}

}  // namespace controls

static_assert(std::size(kControls) == kParamCount - 1, "one row per control");
static_assert(controls::rowsInOrder(), "rows in index order, disk ids rising");
static_assert(controls::defaultsMatch(), "Settings' defaults differ from the controls'");

}  // namespace hzae
