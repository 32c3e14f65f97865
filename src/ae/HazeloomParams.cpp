// Parameter setup: the controls of the table (HazeloomControls.h), registered in
// order after the host's own input layer.
#include <cstdio>
#include <cstring>

#include "HazeloomControls.h"

namespace {

using namespace hzae;

// The definition of one control as handed to add_param.
PF_ParamDef definition(const Control& c) {
  PF_ParamDef def;
  // Each case below fills only part of the union, so the rest must reach the host as zero rather
  // than stack garbage.
  std::memset(&def, 0, sizeof def);
  std::snprintf(def.name, sizeof def.name, "%s", c.name);  // cut to the host's name length
  // The host matches saved projects to controls by this id, so changing one detaches its stored
  // values.
  def.uu.id = c.diskId;
  def.flags = c.flags;
  // 16.16 fixed point: 50.0 becomes 3276800.
  const auto fixed = [](double v) { return static_cast<PF_Fixed>(v * 65536.0); };
  switch (c.kind) {
    case ControlKind::Popup:
      def.param_type = PF_Param_POPUP;
      // Choices count from 1, matching the clamp in pre-render.
      def.u.pd.value = static_cast<PF_ParamValue>(c.dephault);
      def.u.pd.num_choices = static_cast<A_short>(choiceCount(c));
      def.u.pd.dephault = static_cast<A_short>(c.dephault);
      // Only the pointer is stored, so the text must outlive the add_param call.
      def.u.pd.namesptr = c.text;
      break;
    case ControlKind::Float:
      def.param_type = PF_Param_FLOAT_SLIDER;
      def.u.fs_d.valid_min = static_cast<PF_FpShort>(c.validMin);
      def.u.fs_d.valid_max = static_cast<PF_FpShort>(c.validMax);
      def.u.fs_d.slider_min = static_cast<PF_FpShort>(c.sliderMin);
      def.u.fs_d.slider_max = static_cast<PF_FpShort>(c.sliderMax);
      def.u.fs_d.dephault = static_cast<PF_FpShort>(c.dephault);
      def.u.fs_d.value = c.dephault;
      def.u.fs_d.precision = c.precision;
      def.u.fs_d.display_flags = c.display;
      def.u.fs_d.curve_tolerance = 0.05f;
      break;
    case ControlKind::Angle: def.param_type = PF_Param_ANGLE; break;
    case ControlKind::Layer:
      def.param_type = PF_Param_LAYER;
      def.u.ld.dephault = PF_LayerDefault_NONE;
      break;
    case ControlKind::Checkbox:
      def.param_type = PF_Param_CHECKBOX;
      def.u.bd.value = c.dephault != 0;
      def.u.bd.dephault = c.dephault != 0;
      def.u.bd.nameptr = c.text;
      break;
    case ControlKind::GroupStart: def.param_type = PF_Param_GROUP_START; break;
    case ControlKind::GroupEnd: def.param_type = PF_Param_GROUP_END; break;
    case ControlKind::Slider:
      def.param_type = PF_Param_SLIDER;
      // The casts drop any fraction in the table's doubles: 2.9 would become 2.
      def.u.sd.value = def.u.sd.dephault = static_cast<PF_ParamValue>(c.dephault);
      def.u.sd.valid_min = static_cast<PF_ParamValue>(c.validMin);
      def.u.sd.valid_max = static_cast<PF_ParamValue>(c.validMax);
      def.u.sd.slider_min = static_cast<PF_ParamValue>(c.sliderMin);
      def.u.sd.slider_max = static_cast<PF_ParamValue>(c.sliderMax);
      break;
    case ControlKind::Point:
      def.param_type = PF_Param_POINT;
      // One table number serves both axes. The host takes point defaults as percentages of the
      // layer, so 50 means its centre.
      def.u.td.x_value = def.u.td.y_value = fixed(c.dephault);
      def.u.td.x_dephault = def.u.td.y_dephault = fixed(c.dephault);
      // Lets the point lie outside the layer.
      def.u.td.restrict_bounds = false;
      break;
  }
  return def;
}

}  // namespace

namespace hzae {

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data) {
  if (!in_data || !out_data || !in_data->inter.add_param) return PF_Err_BAD_CALLBACK_PARAM;
  for (const Control& c : kControls) {
    PF_ParamDef def = definition(c);
    // -1 appends, so the order of the table fixes the index that pre-render later passes to
    // checkout_param; moving a row shifts those after it.
    const PF_Err err = in_data->inter.add_param(in_data->effect_ref, -1, &def);
    // Stops at the first refusal, leaving num_params unset.
    if (err != PF_Err_NONE) return err;
  }
  // The host's total includes its own input layer, one more than the controls added here.
  out_data->num_params = kParamCount;
  return PF_Err_NONE;
}

}  // namespace hzae
