// The module's one exported entry: command dispatch, the about text, global
// setup with the AEGP registration, global setdown giving pooled memory back,
// and the turning of exceptions into host error codes.
#include "Hazeloom.h"

#include <cstdio>
#include <new>

namespace hzae {

AEGP_PluginID g_aegpId = 0;
bool g_aegpOk = false;
std::atomic<bool> g_hiddenUnreadable{false};

}  // namespace hzae

namespace {

using namespace hzae;

PF_Err About(PF_OutData* out_data) {
  if (!out_data) return PF_Err_BAD_CALLBACK_PARAM;
  std::snprintf(out_data->return_msg, PF_MAX_RETURN_MSG_LEN,
                "%s v%s\r\r"
                "Vector, Gaussian, Camera Lens, Box, Radial and Motion Blur (directional or "
                "tracked from the footage's own motion) in one GPU-accelerated effect.\r\r"
                "By the Hazeloom developers.\r"
                "Copyright 2026. All rights reserved.",
                kProductName, kVersionText);
  return PF_Err_NONE;
}

// Never fails: without a registration the effect only loses its AEGP-based
// behaviour (rasterized-layer test, hiding of controls).
PF_Err GlobalSetup(PF_InData* in_data, PF_OutData* out_data) {
  if (!out_data) return PF_Err_BAD_CALLBACK_PARAM;
  out_data->my_version = kEffectVersion;
  out_data->out_flags = kOutFlags;
  out_data->out_flags2 = kOutFlags2;
  if (!in_data || in_data->appl_id == PF_APPL_ID_PREMIERE || !in_data->pica_basicP) {
    return PF_Err_NONE;
  }
  const Suite<AEGP_UtilitySuite13> utility(in_data->pica_basicP, kAEGPUtilitySuite,
                                           kAEGPUtilitySuiteVersion13);
  if (utility && utility->AEGP_RegisterWithAEGP) {
    AEGP_PluginID id = 0;
    if (utility->AEGP_RegisterWithAEGP(nullptr, kProductName, &id) == A_Err_NONE) {
      g_aegpId = id;
      g_aegpOk = true;
    }
  }
  return PF_Err_NONE;
}

PF_Err Dispatch(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                void* extra) {
  switch (cmd) {
    case PF_Cmd_ABOUT: return About(out_data);
    case PF_Cmd_GLOBAL_SETUP: return GlobalSetup(in_data, out_data);
    case PF_Cmd_GLOBAL_SETDOWN:
      hz::releaseBufferPool();  // the host may unload the module next
      return PF_Err_NONE;
    case PF_Cmd_PARAMS_SETUP: return ParamsSetup(in_data, out_data);
    case PF_Cmd_USER_CHANGED_PARAM: {
      const auto* changed = static_cast<const PF_UserChangedParamExtra*>(extra);
      UpdateUI(in_data, out_data, params, true, changed ? changed->param_index : -1);
      return PF_Err_NONE;
    }
    case PF_Cmd_UPDATE_PARAMS_UI:
      UpdateUI(in_data, out_data, params, false, -1);
      return PF_Err_NONE;
    case PF_Cmd_SMART_PRE_RENDER:
      return PreRender(in_data, out_data, static_cast<PF_PreRenderExtra*>(extra));
    case PF_Cmd_SMART_RENDER:
    case PF_Cmd_SMART_RENDER_GPU:
      return SmartRender(in_data, static_cast<PF_SmartRenderExtra*>(extra));
    default: return PF_Err_NONE;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data,
                                                                    PF_OutData* out_data,
                                                                    PF_ParamDef* params[],
                                                                    PF_LayerDef* output,
                                                                    void* extra) {
  (void)output;  // smart render checks its output out itself
  try {
    return Dispatch(cmd, in_data, out_data, params, extra);
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  } catch (...) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}
