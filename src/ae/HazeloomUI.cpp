// The parameter UI: every control always exists; only those of the chosen blur
// type, motion type and output are shown, through the HIDDEN flag of each
// control's stream.
#include "HZPlatform.h"
#include "HazeloomControls.h"

namespace {

using namespace hzae;

using hz::BlurType;

struct Controls {
  BlurType blurType = BlurType::Vector;
  int motionType = kDirectional;
  bool vectors = false;
};

// A popup's value, or 0 when the host passed no such parameter.
A_long popupValue(PF_InData* in_data, PF_ParamDef* params[], int index) {
  if (index >= in_data->num_params || !params[index]) return 0;
  return params[index]->u.pd.value;
}

A_long clampTo(A_long v, A_long lo, A_long hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

// An absent popup reads as 0, which the clamps turn into the first choice.
Controls readControls(PF_InData* in_data, PF_ParamDef* params[]) {
  Controls c;
  c.blurType = static_cast<BlurType>(
      clampTo(popupValue(in_data, params, kBlurType), 1, choiceCount(control(kBlurType))));
  c.motionType =
      clampTo(popupValue(in_data, params, kMotionType), 1, choiceCount(control(kMotionType)));
  c.vectors = popupValue(in_data, params, kOutput) == kOutputVectors;
  return c;
}

// The Blur Type popup and the group ends (which carry no control of their own)
// are left as the host keeps them.
bool touched(const Control& c) {
  return c.type != kEveryType && c.kind != ControlKind::GroupEnd;
}

bool visible(const Control& row, const Controls& c) {
  if (row.type != c.blurType) return false;
  const bool tracked = c.motionType == kTrackedMotion;
  switch (row.shown) {
    case Shown::Always: return true;
    case Shown::Directional: return !tracked;
    case Shown::Tracked: return tracked;
    case Shown::TrackedVectors: return tracked && c.vectors;
  }
  return false;
}

bool isControlling(int index) {
  return index == kBlurType || index == kMotionType || index == kOutput;
}

// The suites one update holds, acquired in this order and released in the
// reverse order by their guards.
struct StreamSuites {
  explicit StreamSuites(SPBasicSuite* basic)
      : pfi(basic, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1),
        streams(basic, kAEGPStreamSuite, kAEGPStreamSuiteVersion11),
        flags(basic, kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion5),
        effects(basic, kAEGPEffectSuite, kAEGPEffectSuiteVersion4) {}

  bool usable() const {
    return pfi && pfi->AEGP_GetNewEffectForEffect && streams &&
           streams->AEGP_GetNewEffectStreamByIndex && streams->AEGP_DisposeStream && flags &&
           flags->AEGP_GetDynamicStreamFlags && flags->AEGP_SetDynamicStreamFlag && effects &&
           effects->AEGP_DisposeEffect;
  }

  const Suite<AEGP_PFInterfaceSuite1> pfi;
  const Suite<AEGP_StreamSuite11> streams;
  const Suite<AEGP_DynamicStreamSuite5> flags;
  const Suite<AEGP_EffectSuite4> effects;
};

// Disposes of an AEGP handle at the end of its scope, also when an exception passes.
template <class H>
class Disposer {
 public:
  Disposer(H handle, A_Err (*dispose)(H)) : handle_(handle), dispose_(dispose) {}
  ~Disposer() { dispose_(handle_); }
  Disposer(const Disposer&) = delete;
  Disposer& operator=(const Disposer&) = delete;

 private:
  H handle_;
  A_Err (*dispose_)(H);
};

bool hiddenBit(AEGP_DynStreamFlags flags) {
  return (flags & AEGP_DynStreamFlag_HIDDEN) != 0;
}

// Sets one stream's HIDDEN flag; in normal mode only when it differs, and a
// hide that does not read back marks the host as not reporting HIDDEN.
// True when the flag was set.
bool applyHidden(const StreamSuites& s, AEGP_StreamRefH stream, bool hide, bool blind) {
  if (blind) {
    s.flags->AEGP_SetDynamicStreamFlag(stream, AEGP_DynStreamFlag_HIDDEN, false, hide);
    return true;
  }
  AEGP_DynStreamFlags flags = AEGP_DynStreamFlag_NONE;
  if (s.flags->AEGP_GetDynamicStreamFlags(stream, &flags) != A_Err_NONE) return false;
  if (hiddenBit(flags) == hide) return false;
  s.flags->AEGP_SetDynamicStreamFlag(stream, AEGP_DynStreamFlag_HIDDEN, false, hide);
  if (hide) {
    AEGP_DynStreamFlags after = AEGP_DynStreamFlag_NONE;
    if (s.flags->AEGP_GetDynamicStreamFlags(stream, &after) == A_Err_NONE && !hiddenBit(after) &&
        !g_hiddenUnreadable.exchange(true)) {
      logLine(
          "AEGP_GetDynamicStreamFlags does not report HIDDEN: controls are set on type changes "
          "only");
    }
  }
  return true;
}

// Brings the HIDDEN flag of every control's stream in line with the controls;
// true when any flag was set. The effect handle is disposed of before returning.
bool setStreams(const StreamSuites& suites, PF_ProgPtr effect_ref, const Controls& controls,
                bool blind) {
  AEGP_EffectRefH effect = nullptr;
  if (suites.pfi->AEGP_GetNewEffectForEffect(g_aegpId, effect_ref, &effect) != A_Err_NONE ||
      !effect) {
    return false;
  }
  const Disposer<AEGP_EffectRefH> effectGuard(effect, suites.effects->AEGP_DisposeEffect);

  bool changed = false;
  for (const Control& row : kControls) {
    if (!touched(row)) continue;
    const bool hide = !visible(row, controls);
    AEGP_StreamRefH stream = nullptr;
    if (suites.streams->AEGP_GetNewEffectStreamByIndex(g_aegpId, effect, row.index, &stream) !=
            A_Err_NONE ||
        !stream) {
      continue;
    }
    const Disposer<AEGP_StreamRefH> streamGuard(stream, suites.streams->AEGP_DisposeStream);
    if (applyHidden(suites, stream, hide, blind)) changed = true;
  }
  return changed;
}

}  // namespace

namespace hzae {

void UpdateUI(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], bool userChanged,
              int changedIndex) {
  if (!in_data || !params || in_data->appl_id == PF_APPL_ID_PREMIERE) return;
  const Controls controls = readControls(in_data, params);

  const Suite<PF_ParamUtilsSuite3> paramUtils(in_data->pica_basicP, kPFParamUtilsSuite,
                                              kPFParamUtilsSuiteVersion3);
  if (!g_aegpOk) return;

  bool blind = false;
  if (userChanged && isControlling(changedIndex)) {
    blind = g_hiddenUnreadable.load();
  } else if (g_hiddenUnreadable.load()) {
    // Without a readable flag only a change of a controlling popup is acted on.
    return;
  }

  const StreamSuites suites(in_data->pica_basicP);
  if (!suites.usable()) return;

  if (!setStreams(suites, in_data->effect_ref, controls, blind)) return;
  if (paramUtils && paramUtils->PF_UpdateParamUI && in_data->num_params > kBlurType &&
      params[kBlurType]) {
    PF_ParamDef def = *params[kBlurType];
    paramUtils->PF_UpdateParamUI(in_data->effect_ref, kBlurType, &def);
  }
  if (userChanged && out_data) out_data->out_flags |= PF_OutFlag_REFRESH_UI;
}

}  // namespace hzae
